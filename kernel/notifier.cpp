// Notifier chains of the four kinds, and the die chain.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/notifier.h>
#include <veska/rcupdate.h>
#include <veska/sched/rq.h>

namespace {

// Before the scheduler runs there is only the boot task: nothing can race a
// registration, and the sleeping locks must not be relied on yet.
bool booting() { return !scheduler_running; }

// Past every block of greater or equal priority: later registrations of one
// priority run after earlier ones. Publishing with release order lets
// callers walk the chain without a lock.
void notifier_chain_insert(notifier_block **nl, notifier_block *n) {
  while (*nl && (*nl)->priority >= n->priority) nl = &(*nl)->next;
  n->next = *nl;
  rcu_assign_pointer(*nl, n);
}

int notifier_chain_remove(notifier_block **nl, notifier_block *n) {
  for (; *nl; nl = &(*nl)->next) {
    if (*nl == n) {
      rcu_assign_pointer(*nl, n->next);
      return 0;
    }
  }
  return -ENOENT;
}

bool notifier_chain_contains(notifier_block *nl, const notifier_block *n) {
  for (; nl; nl = nl->next)
    if (nl == n) return true;
  return false;
}

int notifier_chain_call(notifier_block **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls) {
  int ret = NOTIFY_DONE;
  notifier_block *nb = rcu_dereference_raw(*nl);
  while (nb && nr_to_call) {
    // The callback may unregister itself.
    notifier_block *next = rcu_dereference_raw(nb->next);
    ret = nb->notifier_call(nb, val, v);
    if (nr_calls) (*nr_calls)++;
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
    nr_to_call--;
  }
  return ret;
}

}  // namespace

// ---------------------------------------------------------------------------
// Atomic chains.

int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *n) {
  irq_save_guard g;
  notifier_chain_insert(&nh->head, n);
  return 0;
}

int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *n) {
  int ret;
  {
    irq_save_guard g;
    ret = notifier_chain_remove(&nh->head, n);
  }
  // A caller may still be inside the block's callback.
  synchronize_rcu();
  return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                                 int *nr_calls) {
  rcu_read_guard g;
  return notifier_chain_call(&nh->head, val, v, nr_to_call, nr_calls);
}

int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v) {
  return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---------------------------------------------------------------------------
// Blocking chains.

int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *n) {
  if (booting()) {
    notifier_chain_insert(&nh->head, n);
    return 0;
  }
  rwsem_write_guard g(&nh->rwsem);
  notifier_chain_insert(&nh->head, n);
  return 0;
}

int blocking_notifier_chain_cond_register(blocking_notifier_head *nh, notifier_block *n) {
  rwsem_write_guard g(&nh->rwsem);
  if (!notifier_chain_contains(nh->head, n)) notifier_chain_insert(&nh->head, n);
  return 0;
}

int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *n) {
  if (booting()) return notifier_chain_remove(&nh->head, n);
  rwsem_write_guard g(&nh->rwsem);
  return notifier_chain_remove(&nh->head, n);
}

int __blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                                   int *nr_calls) {
  // An empty chain is the common case: the semaphore is not touched.
  if (!rcu_access_pointer(nh->head)) return NOTIFY_DONE;
  rwsem_read_guard g(&nh->rwsem);
  return notifier_chain_call(&nh->head, val, v, nr_to_call, nr_calls);
}

int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v) {
  return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---------------------------------------------------------------------------
// Raw chains: the owner does all the locking.

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *n) {
  notifier_chain_insert(&nh->head, n);
  return 0;
}

int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *n) {
  return notifier_chain_remove(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call, int *nr_calls) {
  return notifier_chain_call(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v) {
  return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---------------------------------------------------------------------------
// SRCU chains.

void srcu_init_notifier_head(srcu_notifier_head *nh) {
  __mutex_init(&nh->mutex, "&nh->mutex", nullptr);
  if (init_srcu_struct(&nh->srcu) < 0) BUG();
  nh->head = nullptr;
}

int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *n) {
  if (booting()) {
    notifier_chain_insert(&nh->head, n);
    return 0;
  }
  mutex_guard g(&nh->mutex);
  notifier_chain_insert(&nh->head, n);
  return 0;
}

int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *n) {
  if (booting()) return notifier_chain_remove(&nh->head, n);
  int ret;
  {
    mutex_guard g(&nh->mutex);
    ret = notifier_chain_remove(&nh->head, n);
  }
  synchronize_srcu(&nh->srcu);
  return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call, int *nr_calls) {
  srcu_read_guard g(&nh->srcu);
  return notifier_chain_call(&nh->head, val, v, nr_to_call, nr_calls);
}

int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v) {
  return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---------------------------------------------------------------------------
// The die chain.

namespace {
ATOMIC_NOTIFIER_HEAD(die_chain);
}

// A listener may run from a fault on a vmalloc address; this architecture
// maps the vmalloc area through the kernel page directory, so no address
// space needs syncing before it is registered.
int register_die_notifier(notifier_block *nb) {
  return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_block *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int die_notify(die_val val, const char *str, trap_frame *regs, long err, int trap, int sig) {
  die_event args = {.regs = regs, .str = str, .err = err, .trapnr = trap, .signr = sig};
  return atomic_notifier_call_chain(&die_chain, val, &args);
}
