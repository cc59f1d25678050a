// Reference-counted lists. A node's count is the list's own reference plus
// one per iterator standing on it; the node is unlinked only when the count
// reaches 0, which for a live node needs a klist_del first.
#include <veska/klist.h>
#include <veska/bug.h>
#include <veska/kernel.h>
#if !defined(VESKA_HOST)
#include <veska/sched.h>
#endif

namespace {

constexpr uintptr_t KNODE_DEAD = 1;

klist *knode_klist(const klist_node *n) { return (klist *)((uintptr_t)n->n_klist & ~KNODE_DEAD); }
bool knode_dead(const klist_node *n) { return (uintptr_t)n->n_klist & KNODE_DEAD; }

void knode_set_klist(klist_node *n, klist *k) {
  n->n_klist = k;
  // A dead mark on a fresh owner means the list itself is misaligned.
  WARN_ON(knode_dead(n));
}

void knode_kill(klist_node *n) {
  // Killing twice would drop the list's reference twice.
  WARN_ON(knode_dead(n));
  n->n_klist = (void *)((uintptr_t)n->n_klist | KNODE_DEAD);
}

// A task sleeping in klist_remove until its node is released.
struct klist_waiter {
  list_head list;
  klist_node *node;
  void *process;
  volatile int woken;
};

constinit DEFINE_SPINLOCK(klist_remove_lock);
constinit list_head klist_remove_waiters = LIST_HEAD_INIT(klist_remove_waiters);

void klist_wake(void *process) {
#if !defined(VESKA_HOST)
  wake_up_process((task_struct *)process);
#else
  (void)process;
#endif
}

// Called under the list lock when a count reaches 0.
void klist_release(kref *kref) {
  klist_node *n = container_of(kref, klist_node, n_ref);
  WARN_ON(!knode_dead(n));
  list_del(&n->n_node);
  {
    spin_lock_irqsave_guard g(&klist_remove_lock);
    klist_waiter *w, *tmp;
    list_for_each_entry_safe(w, tmp, &klist_remove_waiters, list) {
      if (w->node != n) continue;
      list_del(&w->list);
      w->woken = 1;
      klist_wake(w->process);
    }
  }
  n->n_klist = nullptr;
}

// Drops one reference under the list lock; returns whether the node was
// released, in which case the caller calls the put hook after unlocking.
bool klist_dec_and_del(klist_node *n) { return kref_put(&n->n_ref, klist_release); }

void klist_put(klist_node *n, bool kill) {
  klist *k = knode_klist(n);
  void (*put)(klist_node *) = k->put;
  bool released;
  {
    spin_lock_irqsave_guard g(&k->k_lock);
    if (kill) knode_kill(n);
    released = klist_dec_and_del(n);
  }
  if (released && put) put(n);
}

void klist_node_init(klist *k, klist_node *n) {
  INIT_LIST_HEAD(&n->n_node);
  kref_init(&n->n_ref);
  knode_set_klist(n, k);
  if (k->get) k->get(n);
}

klist_node *to_klist_node(list_head *h) { return container_of(h, klist_node, n_node); }

}  // namespace

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *)) {
  INIT_LIST_HEAD(&k->k_list);
  spin_lock_init(&k->k_lock);
  k->get = get;
  k->put = put;
}

void klist_add_head(klist_node *n, klist *k) {
  klist_node_init(k, n);
  spin_lock_irqsave_guard g(&k->k_lock);
  list_add(&n->n_node, &k->k_list);
}

void klist_add_tail(klist_node *n, klist *k) {
  klist_node_init(k, n);
  spin_lock_irqsave_guard g(&k->k_lock);
  list_add_tail(&n->n_node, &k->k_list);
}

void klist_add_behind(klist_node *n, klist_node *pos) {
  klist *k = knode_klist(pos);
  klist_node_init(k, n);
  spin_lock_irqsave_guard g(&k->k_lock);
  list_add(&n->n_node, &pos->n_node);
}

void klist_add_before(klist_node *n, klist_node *pos) {
  klist *k = knode_klist(pos);
  klist_node_init(k, n);
  spin_lock_irqsave_guard g(&k->k_lock);
  list_add_tail(&n->n_node, &pos->n_node);
}

void klist_del(klist_node *n) { klist_put(n, true); }

#if !defined(VESKA_HOST)
void klist_remove(klist_node *n) {
  klist_waiter waiter;
  waiter.node = n;
  waiter.process = current;
  waiter.woken = 0;
  {
    spin_lock_irqsave_guard g(&klist_remove_lock);
    list_add(&waiter.list, &klist_remove_waiters);
  }
  klist_del(n);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (waiter.woken) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}
#endif

bool klist_node_attached(const klist_node *n) { return n->n_klist != nullptr; }

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n) {
  i->i_klist = k;
  i->i_cur = nullptr;
  if (n && kref_get_unless_zero(&n->n_ref)) i->i_cur = n;
}

void klist_iter_init(klist *k, klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter *i) {
  if (i->i_cur) {
    klist_put(i->i_cur, false);
    i->i_cur = nullptr;
  }
}

namespace {

klist_node *klist_step(klist_iter *i, bool forward) {
  klist *k = i->i_klist;
  void (*put)(klist_node *) = k->put;
  klist_node *last = i->i_cur;
  klist_node *next;
  bool released = false;
  {
    spin_lock_irqsave_guard g(&k->k_lock);
    list_head *pos;
    if (last) {
      pos = forward ? last->n_node.next : last->n_node.prev;
      // Dropping the reference may unlink `last`, so its neighbour is read first.
      released = klist_dec_and_del(last);
    } else {
      pos = forward ? k->k_list.next : k->k_list.prev;
    }
    i->i_cur = nullptr;
    while (pos != &k->k_list) {
      next = to_klist_node(pos);
      if (!knode_dead(next)) {
        kref_get(&next->n_ref);
        i->i_cur = next;
        break;
      }
      pos = forward ? pos->next : pos->prev;
    }
  }
  if (put && released) put(last);
  return i->i_cur;
}

}  // namespace

klist_node *klist_next(klist_iter *i) { return klist_step(i, true); }
klist_node *klist_prev(klist_iter *i) { return klist_step(i, false); }
