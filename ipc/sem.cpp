// System V semaphore sets: arrays of counters changed all-or-nothing by
// semop, sleepers queued per semaphore (single operations) or per set
// (several operations, and every altering sleeper while one of those
// sleeps), and per-process undo records replayed at exit.
//
// Locking: a set's state changes under its object lock; sleepers are woken
// only after it is released, in two steps (status 1, then the result) so a
// woken sleeper never acts on a half-written hand-over.
#include <veska/ipc.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/ktime.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/timer.h>
#include <mips/uaccess.h>

// The semop path resolves an undo entry, tries the whole operation array in perform_atomic_semop
// and, if it must sleep, queues a sem_waiter that lives on the caller's stack. Whoever later
// changes values runs the sleepers' operations for them through do_smart_update, collects the
// finished ones on a local wake list and hands each its result. Sections that may alter the queue
// layout end with sem_whole_done, and the wake list is flushed after that. Undo entries sit on a
// process list and a set list at once, so both task exit and set removal can find and unlink them.
constexpr unsigned long CLONE_SYSVSEM_ = 0x40000;

struct semundo_list {
  int refcnt;  // atomic; shared by CLONE_SYSVSEM threads
  spinlock_t lock;
  list_head list_proc;  // most recently used first
};

namespace {

constexpr int SEMVMX = 32767;
constexpr int SEM_UNDO = 0x1000;
constexpr int SEMMAP = 1024000000, SEMMNU = 1024000000, SEMUME = 500, SEMUSZ = 20, SEMAEM = SEMVMX;
// Up to 64 operations (64 * 6 = 384 bytes) stay on the kernel stack; longer arrays are allocated.
constexpr int SEMOPM_FAST = 64;

enum : int {
  GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15,
  SETVAL = 16, SETALL = 17, SEM_STAT = 18, SEM_INFO = 19,
};

struct sembuf {
  u16 sem_num;
  s16 sem_op;
  s16 sem_flg;
};
// The operation array is copied from user memory in one piece, so the layout must stay at exactly
// 6 bytes.
static_assert(sizeof(sembuf) == 6);

// Both queues here hold single-operation sleepers only. The altering ones all wait to decrement,
// because an increment either succeeds or fails with -ERANGE and never sleeps.
struct sem_slot {
  int value;
  int last_pid;
  list_head waiters_alter;
  list_head waiters_zero;
  s64 otime;
};

// The slots follow the header in the same allocation, and sems points at them. waiters_alter is
// empty unless a multi-operation sleeper exists or has just left and sem_whole_done has not yet
// run.
struct sem_set {
  ipc_object perm;
  s64 ctime;
  sem_slot *sems;
  list_head waiters_alter;
  list_head waiters_zero;
  list_head undos;
  int nsems;
  // Number of queued waiters with more than one operation, of either kind. While it is non-zero,
  // new altering sleepers go to the set's queue.
  int multi_waiters;
  // Tells sem_whole_done that the queues may need splitting again.
  bool multi_mode;
  sem_slot slots[];
};

// One process's pending corrections for one set. adjust has one element per semaphore and lies
// directly behind the entry; semid turns to -1 when the set is removed.
struct semundo_entry {
  list_head proc_link;
  deferred_callback free_callback;
  semundo_list *owner;
  list_head set_link;
  int semid;
  s16 *adjust;
};

// Stays valid only until the waker stores the final status, since the sleeper may then return and
// drop this stack frame.
struct sem_waiter {
  list_head link;
  task_struct *task;
  semundo_entry *undo;
  int pid;               // becomes the result handed over by a waker
  volatile int status;   // -EINTR asleep, 1 during hand-over, else the result
  sembuf *ops;
  // The operation that stopped the last attempt; count_semcnt uses it to decide which semaphore
  // the sleeper is waiting for.
  sembuf *blocking;
  int nops;
  bool alter;
};

// User records, big-endian 32-bit.
struct semid64_user {
  ipc64_perm perm;
  u32 otime, ctime, nsems, r0, r1;
};
static_assert(sizeof(semid64_user) == 56);
struct semid_old_user {
  ipc_perm_old perm;
  u32 otime, ctime;
  u32 zero[4];
  u16 nsems, pad;
};
static_assert(sizeof(semid_old_user) == 56 && offsetof(semid_old_user, nsems) == 52);
struct seminfo_user {
  s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo_user) == 40);

ipc_registry *sem_ids(ipc_space *ns) { return &ns->ids[IPC_SEM_IDS]; }
sem_set *sma_of(ipc_object *p) { return container_of(p, sem_set, perm); }
s64 now_seconds() { return ktime_get_real_seconds(); }

sem_set *sem_obtain_check(ipc_space *ns, int id) {
  ipc_object *p = ipc_obtain_object_check(sem_ids(ns), id);
  return IS_ERR(p) ? (sem_set *)p : sma_of(p);
}

// --- trying operations ------------------------------------------------------

// 0 done, 1 must sleep, or a negated error; all or nothing.
int perform_atomic_semop(sem_set *sma, sem_waiter *w) {
  sembuf *ops = w->ops;
  int i;
  int result = 0;
  for (i = 0; i < w->nops; i++) {
    sembuf *op = &ops[i];
    sem_slot *s = &sma->sems[op->sem_num];
    int v = s->value + op->sem_op;
    // A zero operation blocks on a non-zero value, a decrement when it would go below 0. The
    // blocking operation's own IPC_NOWAIT flag decides between sleeping and -EAGAIN.
    if ((!op->sem_op && s->value) || v < 0) {
      w->blocking = op;
      result = (op->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
      break;
    }
    if (v > SEMVMX) {
      result = -ERANGE;
      break;
    }
    if (op->sem_flg & SEM_UNDO) {
      // The adjustment moves opposite to the operation: -1 adds 1, to be given back at exit. It
      // must fit s16, so at 32767 a further -1 would need 32768 and fails with -ERANGE before the
      // value is touched.
      int adj = w->undo->adjust[op->sem_num] - op->sem_op;
      if (adj < -32768 || adj > 32767) {
        result = -ERANGE;
        break;
      }
      w->undo->adjust[op->sem_num] = (s16)adj;
    }
    s->value = v;
  }
  if (result) {
    // The operation at i changed nothing, so undoing starts at i - 1 and runs backwards over the
    // ones that were applied.
    while (--i >= 0) {
      sembuf *op = &ops[i];
      sma->sems[op->sem_num].value -= op->sem_op;
      if (op->sem_flg & SEM_UNDO) w->undo->adjust[op->sem_num] += op->sem_op;
    }
    return result;
  }
  // Recorded only on success. w->pid is the sleeper's own id, so an operation completed by a waker
  // is still credited to the sleeper.
  for (i = 0; i < w->nops; i++) sma->sems[ops[i].sem_num].last_pid = w->pid;
  return 0;
}

// Keeps multi_waiters in step with the queues. Splitting the set queue when the count reaches 0 is
// left to sem_whole_done, because callers may still be walking that queue.
void unlink_queue(sem_set *sma, sem_waiter *w) {
  list_del(&w->link);
  if (w->nops > 1) sma->multi_waiters--;
}

// Collected waiters are woken once the set is released.
void wake_up_sem_queue_prepare(list_head *wake, sem_waiter *w, int error) {
  // A sleeper that wakes early, say from a signal, sees 1 and spins until the result arrives. It
  // then does not unlink itself, which matters because link now belongs to the wake list.
  w->status = 1;
  w->pid = error;
  list_add_tail(&w->link, wake);
}

// The safe iterator fetches the next waiter beforehand, and result and task are read first,
// because w may vanish as soon as its status is stored.
void wake_up_sem_queue_do(list_head *wake) {
  sem_waiter *w, *n;
  list_for_each_entry_safe(w, n, wake, link) {
    int result = w->pid;
    task_struct *t = w->task;
    wake_up_process(t);
    w->status = result;
  }
  // The nodes may already be gone, so the head must not keep pointing at them.
  INIT_LIST_HEAD(wake);
}

// Waiters for zero on one semaphore (semnum >= 0) or on the set (-1).
bool wake_const_ops(sem_set *sma, int semnum, list_head *wake) {
  list_head *pending = semnum < 0 ? &sma->waiters_zero : &sma->sems[semnum].waiters_zero;
  bool done = false;
  sem_waiter *w, *n;
  list_for_each_entry_safe(w, n, pending, link) {
    int error = perform_atomic_semop(sma, w);
    if (error > 0) continue;
    unlink_queue(sma, w);
    wake_up_sem_queue_prepare(wake, w, error);
    if (!error) done = true;
  }
  return done;
}

// With sops, only the semaphores named there are checked; null means any value may have changed
// and the whole set is scanned. The set-wide queue is tried once at the end, and only if some
// semaphore is at 0.
bool do_smart_wakeup_zero(sem_set *sma, const sembuf *sops, int nsops, list_head *wake) {
  bool done = false, got_zero = false;
  if (sops) {
    for (int i = 0; i < nsops; i++) {
      int num = sops[i].sem_num;
      if (!sma->sems[num].value) {
        got_zero = true;
        done |= wake_const_ops(sma, num, wake);
      }
    }
  } else {
    for (int i = 0; i < sma->nsems; i++) {
      if (!sma->sems[i].value) {
        got_zero = true;
        done |= wake_const_ops(sma, i, wake);
      }
    }
  }
  if (got_zero) done |= wake_const_ops(sma, -1, wake);
  return done;
}

// Completes altering sleepers in queue order, on one semaphore or, with -1, on the set. Returns
// true if at least one succeeded.
bool update_queue(sem_set *sma, int semnum, list_head *wake) {
  list_head *pending = semnum < 0 ? &sma->waiters_alter : &sma->sems[semnum].waiters_alter;
  bool done = false;
again:
  sem_waiter *w, *n;
  list_for_each_entry_safe(w, n, pending, link) {
    // Nobody waiting to decrement can proceed on a semaphore at 0.
    if (semnum >= 0 && !sma->sems[semnum].value) break;
    int error = perform_atomic_semop(sma, w);
    if (error > 0) continue;
    unlink_queue(sma, w);
    bool restart = false;
    if (!error) {
      // Must run while the sleeper is still asleep, since w->ops is its memory. The operations may
      // have brought a semaphore to 0.
      do_smart_wakeup_zero(sma, w->ops, w->nops, wake);
      done = true;
      // A completed sleeper may have raised a value that an earlier one needs. If A waits for
      // semaphore 0 and B, queued later, does -1 on semaphore 1 and +1 on semaphore 0, finishing B
      // makes A runnable, so the scan starts over. A lone decrement on its own queue only lowers
      // the value and needs no restart.
      restart = !list_empty(&sma->waiters_alter) || w->nops > 1;
    }
    wake_up_sem_queue_prepare(wake, w, error);
    if (restart) goto again;
  }
  return done;
}

// Pass otime as true if the caller itself completed an operation; otherwise the time moves only if
// a sleeper did. Zero waiters go first, before decrementing sleepers are tried.
void do_smart_update(sem_set *sma, const sembuf *sops, int nsops, bool otime, list_head *wake) {
  otime |= do_smart_wakeup_zero(sma, sops, nsops, wake);
  if (!list_empty(&sma->waiters_alter)) {
    otime |= update_queue(sma, -1, wake);
  } else if (!sops) {
    for (int i = 0; i < sma->nsems; i++) otime |= update_queue(sma, i, wake);
  } else {
    // Sleepers on a semaphore's own queue need a higher value, so only increments can release
    // them.
    for (int i = 0; i < nsops; i++)
      if (sops[i].sem_op > 0) otime |= update_queue(sma, sops[i].sem_num, wake);
  }
  // Which slot takes the time does not matter to readers, as get_semotime returns the latest of
  // all slots.
  if (otime) sma->sems[sops ? sops[0].sem_num : 0].otime = now_seconds();
}

// While a multi-operation caller sleeps, every altering sleeper waits on
// the set so that the order between them holds.
void merge_queues(sem_set *sma) {
  // Order within each semaphore is kept; the queues are joined by semaphore index.
  for (int i = 0; i < sma->nsems; i++) list_splice_tail_init(&sma->sems[i].waiters_alter, &sma->waiters_alter);
}

// Correct only when multi_waiters is 0: each remaining sleeper then has a single operation, and
// ops[0] names its semaphore.
void unmerge_queues(sem_set *sma) {
  sem_waiter *w, *n;
  list_for_each_entry_safe(w, n, &sma->waiters_alter, link) {
    list_del(&w->link);
    list_add_tail(&w->link, &sma->sems[w->ops[0].sem_num].waiters_alter);
  }
}

// The end of a section that held the set as a whole.
void sem_whole_done(sem_set *sma) {
  if (sma->multi_mode && !sma->multi_waiters) {
    unmerge_queues(sma);
    sma->multi_mode = false;
  }
}

// --- creation and removal ---------------------------------------------------

int newary(ipc_space *ns, ipc_params *params) {
  int nsems = (int)params->size;
  // A size of 0 is accepted by semget for finding an existing set, but cannot create one.
  if (!nsems) return -EINVAL;
  if (ns->sems_in_use + nsems > ns->sc_semmns) return -ENOSPC;
  auto *sma = (sem_set *)ipc_object_alloc(sizeof(sem_set) + (size_t)nsems * sizeof(sem_slot));
  if (!sma) return -ENOMEM;
  sma->perm.mode = (u16)(params->flg & 0x1FF);
  sma->perm.key = params->key;
  sma->sems = sma->slots;
  for (int i = 0; i < nsems; i++) {
    INIT_LIST_HEAD(&sma->sems[i].waiters_alter);
    INIT_LIST_HEAD(&sma->sems[i].waiters_zero);
  }
  INIT_LIST_HEAD(&sma->waiters_alter);
  INIT_LIST_HEAD(&sma->waiters_zero);
  INIT_LIST_HEAD(&sma->undos);
  sma->nsems = nsems;
  sma->multi_mode = true;
  sma->ctime = now_seconds();
  // Lists, size and mode must be ready by now, because adding the id makes the set reachable.
  int err = ipc_add_id(sem_ids(ns), &sma->perm, ns->sc_semmni);
  if (err < 0) {
    ipc_object_putref(&sma->perm);
    return err;
  }
  sma->multi_mode = false;
  ns->sems_in_use += nsems;
  return sma->perm.id;
}

int sem_more_checks(ipc_object *p, ipc_params *params) {
  // Asking for fewer semaphores than the set has is fine, asking for more is not: for a set of 3,
  // a size of 2 or 0 passes and 5 gives -EINVAL.
  return (unsigned long)sma_of(p)->nsems < params->size ? -EINVAL : 0;
}

constinit const ipc_ops sem_ops = {.getnew = newary, .associate = nullptr, .more_checks = sem_more_checks};

void wake_all_removed(list_head *pending, sem_set *sma, list_head *wake) {
  sem_waiter *w, *n;
  list_for_each_entry_safe(w, n, pending, link) {
    unlink_queue(sma, w);
    wake_up_sem_queue_prepare(wake, w, -EIDRM);
  }
}

// Detaches undo entries, collects all sleepers with -EIDRM, removes the id and only then wakes
// them. Sleepers hold their own references, so the put at the end does not take the set away from
// them.
void freeary(ipc_space *ns, sem_set *sma) {
  semundo_entry *u, *n;
  list_for_each_entry_safe(u, n, &sma->undos, set_link) {
    list_del(&u->set_link);
    semundo_list *ul = u->owner;
    {
      spin_lock_guard g(&ul->lock);
      // A semop that looked this entry up earlier checks for -1 and returns -EIDRM. kfree_rcu
      // keeps the memory in place for RCU readers that still hold the pointer.
      u->semid = -1;
      list_del(&u->proc_link);
    }
    kfree_rcu(u, free_callback);
  }
  LIST_HEAD(wake);
  wake_all_removed(&sma->waiters_zero, sma, &wake);
  wake_all_removed(&sma->waiters_alter, sma, &wake);
  for (int i = 0; i < sma->nsems; i++) {
    wake_all_removed(&sma->sems[i].waiters_zero, sma, &wake);
    wake_all_removed(&sma->sems[i].waiters_alter, sma, &wake);
  }
  ipc_remove_id(sem_ids(ns), &sma->perm);
  wake_up_sem_queue_do(&wake);
  // nsems must be read before the reference is dropped.
  ns->sems_in_use -= sma->nsems;
  ipc_object_putref(&sma->perm);
}

// --- undo records -----------------------------------------------------------

int get_undo_list(semundo_list **out) {
  semundo_list *ul = current->sysvsem_undo;
  if (!ul) {
    ul = (semundo_list *)kzalloc(sizeof *ul, GFP_KERNEL);
    if (!ul) return -ENOMEM;
    ul->refcnt = 1;
    spin_lock_init(&ul->lock);
    INIT_LIST_HEAD(&ul->list_proc);
    current->sysvsem_undo = ul;
  }
  *out = ul;
  return 0;
}

// Call with ul->lock held, since a hit is moved to the front of the list.
semundo_entry *lookup_undo(semundo_list *ul, int semid) {
  semundo_entry *u;
  list_for_each_entry(u, &ul->list_proc, proc_link) {
    if (u->semid == semid) {
      list_del(&u->proc_link);
      list_add(&u->proc_link, &ul->list_proc);
      return u;
    }
  }
  return nullptr;
}

semundo_entry *find_alloc_undo(ipc_space *ns, int semid) {
  semundo_list *ul;
  int err = get_undo_list(&ul);
  if (err) return (semundo_entry *)ERR_PTR(err);
  semundo_entry *u;
  {
    spin_lock_guard g(&ul->lock);
    u = lookup_undo(ul, semid);
  }
  if (u) return u;
  sem_set *sma = sem_obtain_check(ns, semid);
  if (IS_ERR(sma)) return (semundo_entry *)sma;
  int nsems = sma->nsems;
  // The allocation below may sleep, and the set could be removed meanwhile. The reference keeps
  // its memory, and validity is tested before that reference is dropped.
  if (!ipc_object_getref(&sma->perm)) return (semundo_entry *)ERR_PTR(-EIDRM);
  auto *nu = (semundo_entry *)kzalloc(sizeof(semundo_entry) + sizeof(s16) * (size_t)nsems, GFP_KERNEL);
  bool removed = !ipc_valid_object(&sma->perm);
  ipc_object_putref(&sma->perm);
  if (!nu) return (semundo_entry *)ERR_PTR(-ENOMEM);
  if (removed) {
    kfree(nu);
    return (semundo_entry *)ERR_PTR(-EIDRM);
  }
  spin_lock_guard g(&ul->lock);
  // Another thread sharing the list may have added an entry during the allocation. Looking again
  // keeps it to one entry per set; a second would split the adjustments.
  if ((u = lookup_undo(ul, semid))) {
    kfree(nu);
    return u;
  }
  nu->adjust = (s16 *)(nu + 1);
  nu->owner = ul;
  nu->semid = semid;
  list_add(&nu->proc_link, &ul->list_proc);
  list_add(&nu->set_link, &sma->undos);
  return nu;
}

// --- semtimedop -------------------------------------------------------------

long do_semtimedop(int semid, u32 tsops, unsigned nsops, const timespec64 *timeout) {
  ipc_space *ns = &init_ipc_space;
  // The cast rejects both 0 and counts above INT_MAX.
  if ((int)nsops < 1 || semid < 0) return -EINVAL;
  if ((int)nsops > ns->sc_semopm) return -E2BIG;
  sembuf fast[SEMOPM_FAST];
  sembuf *sops = fast;
  if (nsops > SEMOPM_FAST) {
    sops = (sembuf *)kmalloc(sizeof(sembuf) * nsops, GFP_KERNEL);
    if (!sops) return -ENOMEM;
  }
  long error;
  long jiffies_left = 0;
  unsigned max = 0;
  bool undos = false, alter = false;
  sem_set *sma;
  sem_waiter w;
  if (copy_from_user(sops, tsops, (u32)(sizeof(sembuf) * nsops))) {
    error = -EFAULT;
    goto out_free;
  }
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000) {
      error = -EINVAL;
      goto out_free;
    }
    jiffies_left = (long)timespec64_to_jiffies(timeout);
  }
  for (unsigned i = 0; i < nsops; i++) {
    if (sops[i].sem_num >= max) max = sops[i].sem_num;
    if (sops[i].sem_flg & SEM_UNDO) undos = true;
    // One non-zero operation makes the whole call altering, which decides the permission asked for
    // and the queue slept on.
    if (sops[i].sem_op) alter = true;
  }
  w.undo = nullptr;
  if (undos) {
    // Comes before the set lookup because it may sleep while allocating; a set pointer obtained
    // earlier could be stale by then.
    w.undo = find_alloc_undo(ns, semid);
    if (IS_ERR(w.undo)) {
      error = PTR_ERR(w.undo);
      goto out_free;
    }
  }
  sma = sem_obtain_check(ns, semid);
  if (IS_ERR(sma)) {
    error = PTR_ERR(sma);
    goto out_free;
  }
  // Semaphore numbers start at 0, so number 3 on a set of 3 fails here. perform_atomic_semop
  // indexes sems without a check of its own.
  if (max >= (unsigned)sma->nsems) {
    error = -EFBIG;
    goto out_free;
  }
  if (ipc_perms(ns, &sma->perm, alter ? 0222 : 0444)) {
    error = -EACCES;
    goto out_free;
  }
  if (!ipc_valid_object(&sma->perm) || (w.undo && w.undo->semid == -1)) {
    error = -EIDRM;
    goto out_free;
  }
  w.ops = sops;
  w.nops = (int)nsops;
  w.pid = current->tgid;
  w.alter = alter;
  w.task = current;
  {
    LIST_HEAD(wake);
    if (nsops > 1) sma->multi_mode = true;
    error = perform_atomic_semop(sma, &w);
    if (error == 0) {
      if (alter)
        do_smart_update(sma, sops, (int)nsops, true, &wake);
      else
        sma->sems[sops[0].sem_num].otime = now_seconds();
    }
    // Done or failed without sleeping. Sleepers completed by do_smart_update are woken here, after
    // the queues have been put in order.
    if (error <= 0) {
      sem_whole_done(sma);
      wake_up_sem_queue_do(&wake);
      goto out_free;
    }
  }
  // Sleep.
  if (nsops == 1) {
    sem_slot *s = &sma->sems[sops[0].sem_num];
    if (alter) {
      // While a multi-operation sleeper exists, this caller lines up behind it on the set queue
      // instead of on its semaphore.
      if (sma->multi_waiters)
        list_add_tail(&w.link, &sma->waiters_alter);
      else
        list_add_tail(&w.link, &s->waiters_alter);
    } else {
      list_add_tail(&w.link, &s->waiters_zero);
    }
  } else {
    // Merging first keeps those already asleep ahead of this caller. Later multi-operation
    // sleepers find the queues already merged.
    if (!sma->multi_waiters) merge_queues(sma);
    list_add_tail(&w.link, alter ? &sma->waiters_alter : &sma->waiters_zero);
    sma->multi_waiters++;
    sma->multi_mode = true;
  }
  // Keeps the set's memory while asleep, as it is read again after waking even if it was removed.
  if (!ipc_object_getref(&sma->perm)) {
    unlink_queue(sma, &w);
    error = -EIDRM;
    goto out_free;
  }
  for (;;) {
    w.status = -EINTR;
    set_current_state(TASK_INTERRUPTIBLE);
    if (timeout)
      jiffies_left = schedule_timeout(jiffies_left);
    else
      schedule();
    while (w.status == 1) __asm__ __volatile__("" ::: "memory");
    // The wait above has ended, so this is either a waker's final result or still -EINTR, meaning
    // nobody completed the call.
    error = w.status;
    if (error != -EINTR) break;  // handed over by a waker, already unlinked
    if (!ipc_valid_object(&sma->perm)) break;
    // An expired timeout gives -EAGAIN, a signal leaves -EINTR, and a wakeup with neither goes
    // back to sleep for the remaining time.
    if (timeout && !jiffies_left) {
      error = -EAGAIN;
    } else if (!signal_pending(current)) {
      continue;
    }
    // The waiter is still queued and lives on this stack, so it must be unlinked before returning.
    // If it was the last multi-operation sleeper, the next call splits the queues.
    unlink_queue(sma, &w);
    sem_whole_done(sma);
    break;
  }
  ipc_object_putref(&sma->perm);
out_free:
  if (sops != fast) kfree(sops);
  return error;
}

// --- control ----------------------------------------------------------------

s64 get_semotime(sem_set *sma) {
  s64 t = 0;
  for (int i = 0; i < sma->nsems; i++)
    if (sma->sems[i].otime > t) t = sma->sems[i].otime;
  return t;
}

int count_semcnt(sem_set *sma, int semnum, bool count_zero) {
  static bool told;
  if (!told) {
    told = true;
    printk(KERN_INFO "semctl: %s[%d] asked for GETNCNT or GETZCNT: the count follows the Single Unix "
                     "Specification and includes sleepers of multi-operation calls\n",
           current->comm, current->tgid);
  }
  list_head *l = count_zero ? &sma->sems[semnum].waiters_zero : &sma->sems[semnum].waiters_alter;
  int n = 0;
  sem_waiter *w;
  list_for_each_entry(w, l, link) n++;
  // The set queue mixes sleepers for different semaphores, so each is counted only where it is
  // blocked. One that does -1 on semaphores 0 and 1 and is stuck on 1 counts for semaphore 1
  // alone.
  list_for_each_entry(w, &sma->waiters_alter, link) {
    if (w->blocking->sem_num != semnum) continue;
    if (count_zero ? w->blocking->sem_op == 0 : w->blocking->sem_op < 0) n++;
  }
  if (count_zero) {
    list_for_each_entry(w, &sma->waiters_zero, link)
      if (w->blocking->sem_num == semnum && w->blocking->sem_op == 0) n++;
  }
  return n;
}

// Called when values are set outright, so that a later exit does not apply corrections that belong
// to the old value. A negative semnum clears the entire array.
void clear_undo_adjust(sem_set *sma, int semnum) {
  semundo_entry *u;
  list_for_each_entry(u, &sma->undos, set_link) {
    if (semnum < 0)
      memset(u->adjust, 0, sizeof(s16) * (size_t)sma->nsems);
    else
      u->adjust[semnum] = 0;
  }
}

long semctl_stat(ipc_space *ns, int id, int cmd, int version, u32 buf) {
  ipc_object *p = ipc_obtain_for_stat(ns, sem_ids(ns), id, cmd == SEM_STAT);
  if (IS_ERR(p)) return PTR_ERR(p);
  sem_set *sma = sma_of(p);
  ipc64_perm perm;
  ipc_perm_to_user(p, &perm);
  long ret = cmd == SEM_STAT ? p->id : 0;
  if (version == IPC_64) {
    semid64_user u;
    // Clears the reserved words too, since the whole record is copied to user space and would
    // otherwise carry stack contents.
    memset(&u, 0, sizeof u);
    u.perm = perm;
    u.otime = (u32)get_semotime(sma);
    u.ctime = (u32)sma->ctime;
    u.nsems = (u32)sma->nsems;
    return copy_to_user(buf, &u, sizeof u) ? -EFAULT : ret;
  }
  semid_old_user u;
  memset(&u, 0, sizeof u);
  ipc_perm_to_old(&perm, &u.perm);
  u.otime = (u32)get_semotime(sma);
  u.ctime = (u32)sma->ctime;
  u.nsems = (u16)sma->nsems;
  return copy_to_user(buf, &u, sizeof u) ? -EFAULT : ret;
}

long semctl_setval(ipc_space *ns, int semid, int semnum, unsigned long arg) {
  // arg is unsigned, so a negative number from the caller turns into a huge one and is rejected as
  // well.
  if (arg > (unsigned long)SEMVMX) return -ERANGE;
  sem_set *sma = sem_obtain_check(ns, semid);
  if (IS_ERR(sma)) return PTR_ERR(sma);
  if (semnum < 0 || semnum >= sma->nsems) return -EINVAL;
  if (ipc_perms(ns, &sma->perm, 0222)) return -EACCES;
  if (!ipc_valid_object(&sma->perm)) return -EIDRM;
  sma->multi_mode = true;
  clear_undo_adjust(sma, semnum);
  sma->sems[semnum].value = (int)arg;
  sma->sems[semnum].last_pid = current->tgid;
  sma->ctime = now_seconds();
  LIST_HEAD(wake);
  // Setting a value is not a semop, so otime starts as false and changes only if a sleeper
  // completes as a result.
  do_smart_update(sma, nullptr, 0, false, &wake);
  sem_whole_done(sma);
  wake_up_sem_queue_do(&wake);
  return 0;
}

long semctl_main(ipc_space *ns, int semid, int semnum, int cmd, unsigned long arg) {
  sem_set *sma = sem_obtain_check(ns, semid);
  if (IS_ERR(sma)) return PTR_ERR(sma);
  int nsems = sma->nsems;
  if (ipc_perms(ns, &sma->perm, cmd == SETALL ? 0222 : 0444)) return -EACCES;
  if (cmd == GETALL) {
    u16 fast[256];
    u16 *vals = fast;
    if (nsems > 256 && !(vals = (u16 *)kmalloc(sizeof(u16) * (size_t)nsems, GFP_KERNEL))) return -ENOMEM;
    for (int i = 0; i < nsems; i++) vals[i] = (u16)sma->sems[i].value;
    long err = copy_to_user((u32)arg, vals, (u32)(sizeof(u16) * (size_t)nsems)) ? -EFAULT : 0;
    if (vals != fast) kfree(vals);
    return err;
  }
  if (cmd == SETALL) {
    // Copying from user memory may sleep, so the set is pinned and its validity tested again
    // before anything is written.
    if (!ipc_object_getref(&sma->perm)) return -EIDRM;
    u16 fast[256];
    u16 *vals = fast;
    long err = 0;
    if (nsems > 256 && !(vals = (u16 *)kmalloc(sizeof(u16) * (size_t)nsems, GFP_KERNEL))) {
      err = -ENOMEM;
    } else if (copy_from_user(vals, (u32)arg, (u32)(sizeof(u16) * (size_t)nsems))) {
      err = -EFAULT;
    } else {
      // A u16 can hold up to 65535, above the limit of 32767. All values are checked before the
      // first store, so a bad one leaves the set unchanged.
      for (int i = 0; i < nsems && !err; i++)
        if (vals[i] > SEMVMX) err = -ERANGE;
    }
    if (!err && !ipc_valid_object(&sma->perm)) err = -EIDRM;
    if (!err) {
      sma->multi_mode = true;
      for (int i = 0; i < nsems; i++) {
        sma->sems[i].value = vals[i];
        sma->sems[i].last_pid = current->tgid;
      }
      clear_undo_adjust(sma, -1);
      sma->ctime = now_seconds();
      LIST_HEAD(wake);
      do_smart_update(sma, nullptr, 0, false, &wake);
      sem_whole_done(sma);
      wake_up_sem_queue_do(&wake);
    }
    if (vals != fast) kfree(vals);
    ipc_object_putref(&sma->perm);
    return err;
  }
  if (semnum < 0 || semnum >= nsems) return -EINVAL;
  if (!ipc_valid_object(&sma->perm)) return -EIDRM;
  switch (cmd) {
    case GETVAL:
      return sma->sems[semnum].value;
    case GETPID:
      return sma->sems[semnum].last_pid;
    case GETNCNT:
      return count_semcnt(sma, semnum, false);
    case GETZCNT:
      return count_semcnt(sma, semnum, true);
  }
  return -EINVAL;
}

long semctl_down(ipc_space *ns, int semid, int cmd, u32 buf) {
  semid64_user u;
  // Copied before the registry lock is taken, so a page fault is not handled while holding it.
  if (cmd == IPC_SET && copy_from_user(&u, buf, sizeof u)) return -EFAULT;
  rwsem_write_guard g(&sem_ids(ns)->rwsem);
  ipc_object *p = ipc_ctl_owner_check(ns, sem_ids(ns), semid);
  if (IS_ERR(p)) return PTR_ERR(p);
  sem_set *sma = sma_of(p);
  if (cmd == IPC_RMID) {
    freeary(ns, sma);
    return 0;
  }
  if (cmd != IPC_SET) return -EINVAL;
  int err = ipc_set_owner_mode(&u.perm, p);
  if (!err) sma->ctime = now_seconds();
  return err;
}

}  // namespace

void sem_space_init(ipc_space *ns) {
  ns->sc_semmsl = 32000;
  ns->sc_semmns = 1024000000;
  ns->sc_semopm = 500;
  ns->sc_semmni = 32000;
  ns->sems_in_use = 0;
  ipc_registry_init(sem_ids(ns));
}

// A size of 0 is let through for lookups of existing sets; newary refuses it for creation.
long semget(s32 key, int nsems, int semflg) {
  ipc_space *ns = &init_ipc_space;
  if (nsems < 0 || nsems > ns->sc_semmsl) return -EINVAL;
  ipc_params params = {.key = key, .flg = semflg, .size = (unsigned long)nsems};
  return ipc_get(ns, sem_ids(ns), &sem_ops, &params);
}

long semtimedop(int semid, u32 tsops, unsigned nsops, u32 timeout) {
  if (!timeout) return do_semtimedop(semid, tsops, nsops, nullptr);
  s32 raw[2];
  // User space passes two 32-bit words, seconds and nanoseconds; do_semtimedop checks their
  // ranges.
  if (copy_from_user(raw, timeout, sizeof raw)) return -EFAULT;
  timespec64 ts = {.tv_sec = raw[0], .tv_nsec = raw[1]};
  return do_semtimedop(semid, tsops, nsops, &ts);
}

long semop(int semid, u32 tsops, unsigned nsops) { return do_semtimedop(semid, tsops, nsops, nullptr); }

long semctl(int semid, int semnum, int cmd, unsigned long arg) {
  if (semid < 0) return -EINVAL;
  ipc_space *ns = &init_ipc_space;
  // Takes cmd by address and may change it, so it has to come before the switch.
  int version = ipc_cmd_version(&cmd);
  switch (cmd) {
    case IPC_INFO:
    case SEM_INFO: {
      seminfo_user si = {.semmap = SEMMAP, .semmni = ns->sc_semmni, .semmns = ns->sc_semmns,
                         .semmnu = SEMMNU, .semmsl = ns->sc_semmsl, .semopm = ns->sc_semopm,
                         .semume = SEMUME, .semusz = SEMUSZ, .semvmx = SEMVMX, .semaem = SEMAEM};
      int max;
      {
        rwsem_read_guard g(&sem_ids(ns)->rwsem);
        if (cmd == SEM_INFO) {
          // SEM_INFO reuses two limit fields for usage: the number of sets and the total of
          // semaphores in them.
          si.semusz = sem_ids(ns)->count;
          si.semaem = ns->sems_in_use;
        }
        max = ipc_highest_index(sem_ids(ns));
      }
      if (copy_to_user((u32)arg, &si, sizeof si)) return -EFAULT;
      // The result is the highest index in use, not a count; an empty registry also reports 0.
      return max < 0 ? 0 : max;
    }
    case IPC_STAT:
    case SEM_STAT:
      return semctl_stat(ns, semid, cmd, version, (u32)arg);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL:
      return semctl_main(ns, semid, semnum, cmd, arg);
    case SETVAL:
      return semctl_setval(ns, semid, semnum, arg);
    case IPC_RMID:
    case IPC_SET:
      return semctl_down(ns, semid, cmd, (u32)arg);
  }
  return -EINVAL;
}

int sem_undo_share(unsigned long clone_flags, task_struct *tsk) {
  if (clone_flags & CLONE_SYSVSEM_) {
    semundo_list *ul;
    // Creates the parent's list if it has none, so both tasks really point at the same one.
    // Without the flag the child starts with no list.
    int err = get_undo_list(&ul);
    if (err) return err;
    __atomic_add_fetch(&ul->refcnt, 1, __ATOMIC_RELAXED);
    tsk->sysvsem_undo = ul;
  } else {
    tsk->sysvsem_undo = nullptr;
  }
  return 0;
}

void sem_undo_exit(task_struct *tsk) {
  semundo_list *ul = tsk->sysvsem_undo;
  if (!ul) return;
  tsk->sysvsem_undo = nullptr;
  // Only the last task to drop a shared list replays it; earlier exits leave the adjustments
  // pending.
  if (__atomic_sub_fetch(&ul->refcnt, 1, __ATOMIC_ACQ_REL)) return;
  ipc_space *ns = &init_ipc_space;
  while (!list_empty(&ul->list_proc)) {
    auto *u = list_first_entry(&ul->list_proc, semundo_entry, proc_link);
    sem_set *sma = sem_obtain_check(ns, u->semid);
    if (IS_ERR(sma)) {
      // The set's removal already unlinked every entry of it.
      list_del(&u->proc_link);
      kfree_rcu(u, free_callback);
      continue;
    }
    list_del(&u->set_link);
    list_del(&u->proc_link);
    for (int i = 0; i < sma->nsems; i++) {
      if (!u->adjust[i]) continue;
      // Exit cannot sleep or fail on this, so the sum is clamped to 0..SEMVMX: value 2 with
      // adjustment -5 becomes 0, not -3.
      int v = sma->sems[i].value + u->adjust[i];
      sma->sems[i].value = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
      sma->sems[i].last_pid = tsk->tgid;
    }
    LIST_HEAD(wake);
    sma->multi_mode = true;
    // Several semaphores may have changed, so null asks for a scan of the full set.
    do_smart_update(sma, nullptr, 0, true, &wake);
    sem_whole_done(sma);
    wake_up_sem_queue_do(&wake);
    kfree_rcu(u, free_callback);
  }
  kfree(ul);
}
