// Real-time mutexes and priority inheritance.
//
// A lock's waiters sit in its waiter_tree ordered by waiter_prio; its top
// waiter also sits in the owner's boosting_waiters, whose top gives the
// owner the priority it inherits. When a waiter's priority changes, the
// change is carried along the chain (waiter -> lock -> owner -> the lock the
// owner waits on -> ...) by the chain walk, which also finds cycles.
//
// Everything below runs with interrupts off around the bookkeeping: on this
// processor that is both the lock's and each task's protection. The chain
// walk still re-validates every step against what its caller saw (the task
// may have stopped waiting, or wait on another lock), and keeps a reference
// on the task it stands on.
//
// Unlock never hands the lock over: it leaves owner_word as the bare waiters
// flag and wakes the top waiter, which takes the lock itself in its wait
// loop. A less urgent newcomer cannot steal it in between (try-to-take
// refuses), a more urgent one can.
#include <veska/rtmutex.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/sched.h>


int max_lock_depth = 1024;

namespace {

rt_mutex_waiter *lock_waiter(rb_node *n) { return container_of(n, rt_mutex_waiter, lock_node); }
rt_mutex_waiter *owner_waiter(rb_node *n) { return container_of(n, rt_mutex_waiter, owner_node); }

bool has_waiters(const rt_mutex *lock) { return !RB_EMPTY_ROOT(&lock->waiter_tree); }
rt_mutex_waiter *top_waiter(const rt_mutex *lock) { return lock->top_waiter; }

bool task_has_boosters(const task_struct *t) { return !RB_EMPTY_ROOT(&t->boosting_waiters); }
rt_mutex_waiter *top_booster_waiter(const task_struct *t) {
  return t->boosting_leftmost ? owner_waiter(t->boosting_leftmost) : nullptr;
}

// The lock the task waits on, or none.
rt_mutex *task_blocked_on(const task_struct *t) { return t->pi_waiting_on ? t->pi_waiting_on->blocked_lock : nullptr; }

bool owner_cmpxchg(rt_mutex *lock, unsigned long old, unsigned long nw) {
  return __atomic_compare_exchange_n(&lock->owner_word, &old, nw, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
void mark_waiters(rt_mutex *lock) { __atomic_fetch_or(&lock->owner_word, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED); }
void set_owner(rt_mutex *lock, task_struct *owner) {
  unsigned long w = (unsigned long)owner | (has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0);
  __atomic_store_n(&lock->owner_word, w, __ATOMIC_RELEASE);
}

// A waiters flag left set on a lock whose tree emptied (a waiter left on an
// error or the last one took it) would keep every later unlock slow.
void fixup_stale_waiters(rt_mutex *lock) {
  unsigned long w = __atomic_load_n(&lock->owner_word, __ATOMIC_RELAXED);
  if ((w & RT_MUTEX_HAS_WAITERS) && !has_waiters(lock))
    __atomic_store_n(&lock->owner_word, w & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// Inserts into a tree ordered by rt_mutex_waiter_before, keeping the
// leftmost cache; equal keys go right, so equals are served FIFO.
void tree_insert(rb_root *root, rb_node **leftmost, rb_node *node, rt_mutex_waiter *(*of)(rb_node *)) {
  rb_node **link = &root->top_node, *parent = nullptr;
  rt_mutex_waiter *w = of(node);
  bool left = true;
  while (*link) {
    parent = *link;
    if (rt_mutex_waiter_before(w, of(parent))) {
      link = &parent->left;
    } else {
      link = &parent->right;
      left = false;
    }
  }
  if (left) *leftmost = node;
  rb_link_node(node, parent, link);
  rb_insert_color(node, parent, root);
}

void tree_erase(rb_root *root, rb_node **leftmost, rb_node *node) {
  if (RB_EMPTY_NODE(node)) return;
  if (*leftmost == node) *leftmost = rb_next(node);
  rb_erase(node, root);
  RB_CLEAR_NODE(node);
}

void enqueue_lock(rt_mutex *lock, rt_mutex_waiter *w) {
  rb_node *lm = lock->top_waiter ? &lock->top_waiter->lock_node : nullptr;
  tree_insert(&lock->waiter_tree, &lm, &w->lock_node, lock_waiter);
  lock->top_waiter = lm ? lock_waiter(lm) : nullptr;
}
void dequeue_lock(rt_mutex *lock, rt_mutex_waiter *w) {
  rb_node *lm = lock->top_waiter ? &lock->top_waiter->lock_node : nullptr;
  tree_erase(&lock->waiter_tree, &lm, &w->lock_node);
  lock->top_waiter = lm ? lock_waiter(lm) : nullptr;
}
void enqueue_booster(task_struct *t, rt_mutex_waiter *w) {
  tree_insert(&t->boosting_waiters, &t->boosting_leftmost, &w->owner_node, owner_waiter);
}
void dequeue_booster(task_struct *t, rt_mutex_waiter *w) {
  tree_erase(&t->boosting_waiters, &t->boosting_leftmost, &w->owner_node);
}

// Takes the lock for task, with its waiter when it has queued one. Called
// with interrupts off; 1 when taken.
int try_to_take(rt_mutex *lock, task_struct *task, rt_mutex_waiter *waiter) {
  // From here on an unlock by the owner comes through the slow path.
  mark_waiters(lock);
  if (rt_mutex_owner(lock)) return 0;
  if (waiter) {
    if (waiter != top_waiter(lock)) return 0;
    dequeue_lock(lock, waiter);
  } else if (has_waiters(lock)) {
    // A task that has not queued may only go before a more urgent one.
    rt_mutex_waiter me = {};
    me.waiting_task = task;
    me.waiter_prio = task->eff_prio;
    if (!rt_mutex_waiter_before(&me, top_waiter(lock))) return 0;
  } else {
    set_owner(lock, task);
    return 1;
  }
  task->pi_waiting_on = nullptr;
  if (has_waiters(lock)) enqueue_booster(task, top_waiter(lock));
  set_owner(lock, task);
  return 1;
}

int rt_mutex_chain_walk(task_struct *task, rt_mutex_walk mode, rt_mutex *orig_lock, rt_mutex *next_lock,
               rt_mutex_waiter *orig_waiter, task_struct *top_task);

// Queues waiter for task on lock and carries the boost to the owner.
// Interrupts are off.
int rt_mutex_block_on(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task, rt_mutex_walk mode) {
  task_struct *owner = rt_mutex_owner(lock);
  if (owner == task) return -EDEADLK;
  rt_mutex_reboost(task);
  waiter->waiting_task = task;
  waiter->blocked_lock = lock;
  waiter->waiter_prio = task->eff_prio;
  rt_mutex_waiter *prev_top = has_waiters(lock) ? top_waiter(lock) : nullptr;
  enqueue_lock(lock, waiter);
  task->pi_waiting_on = waiter;
  if (!owner) return 0;

  bool walk = false;
  if (waiter == top_waiter(lock)) {
    if (prev_top) dequeue_booster(owner, prev_top);
    enqueue_booster(owner, waiter);
    rt_mutex_reboost(owner);
    walk = owner->pi_waiting_on != nullptr;
  } else if (mode == RT_WALK_FULL) {
    walk = true;
  }
  rt_mutex *next_lock = task_blocked_on(owner);
  if (!walk || !next_lock) return 0;
  get_task_struct(owner);
  return rt_mutex_chain_walk(owner, mode, lock, next_lock, waiter, task);
}

// Takes waiter out of lock after an error; interrupts are off.
void remove_waiter(rt_mutex *lock, rt_mutex_waiter *waiter) {
  task_struct *owner = rt_mutex_owner(lock);
  bool was_top = waiter == top_waiter(lock);
  dequeue_lock(lock, waiter);
  waiter->waiting_task->pi_waiting_on = nullptr;
  if (!owner || !was_top) return;
  dequeue_booster(owner, waiter);
  if (has_waiters(lock)) enqueue_booster(owner, top_waiter(lock));
  rt_mutex_reboost(owner);
  rt_mutex *next_lock = task_blocked_on(owner);
  if (!next_lock) return;
  get_task_struct(owner);
  (void)rt_mutex_chain_walk(owner, RT_WALK_MINIMAL, lock, next_lock, nullptr, current);
}

void start_timeout(hrtimer_sleeper *to) {
  hrtimer *t = &to->timer;
  hrtimer_start_range_ns(t, hrtimer_get_softexpires(t),
                         (unsigned long)(hrtimer_get_expires(t) - hrtimer_get_softexpires(t)), HRTIMER_MODE_ABS);
}

// Sleeps until the waiter can take the lock. Called and returns with
// interrupts off (flags holds the caller's state); the state is set.
int wait_loop(rt_mutex *lock, long state, hrtimer_sleeper *timeout, rt_mutex_waiter *waiter, unsigned long *flags) {
  int ret = 0;
  for (;;) {
    if (try_to_take(lock, current, waiter)) break;
    if (state == TASK_INTERRUPTIBLE) {
      if (signal_pending(current)) {
        ret = -EINTR;
        break;
      }
      if (timeout && !READ_ONCE(timeout->task)) {
        ret = -ETIMEDOUT;
        break;
      }
    }
    local_irq_restore(*flags);
    schedule();
    local_irq_save(*flags);
    set_current_state(state);
  }
  __set_current_state(TASK_RUNNING);
  return ret;
}

// A kernel-internal deadlock cannot be undone: the task stops here.
[[noreturn]] void deadlock_stop() {
  WARN(1, "rtmutex deadlock detected\n");
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
}

int slowlock(rt_mutex *lock, long state, hrtimer_sleeper *timeout, rt_mutex_walk mode) {
  rt_mutex_waiter waiter;
  RB_CLEAR_NODE(&waiter.lock_node);
  RB_CLEAR_NODE(&waiter.owner_node);
  waiter.waiting_task = nullptr;
  waiter.blocked_lock = nullptr;
  waiter.waiter_prio = 0;

  unsigned long flags;
  local_irq_save(flags);
  if (try_to_take(lock, current, nullptr)) {
    local_irq_restore(flags);
    return 0;
  }
  set_current_state(state);
  if (timeout) start_timeout(timeout);
  int ret = rt_mutex_block_on(lock, &waiter, current, mode);
  if (!ret) ret = wait_loop(lock, state, timeout, &waiter, &flags);
  if (unlikely(ret)) {
    __set_current_state(TASK_RUNNING);
    if (!RB_EMPTY_NODE(&waiter.lock_node)) remove_waiter(lock, &waiter);
    if (ret == -EDEADLK && mode == RT_WALK_MINIMAL) {
      local_irq_restore(flags);
      deadlock_stop();
    }
  }
  fixup_stale_waiters(lock);
  local_irq_restore(flags);
  if (timeout) hrtimer_cancel(&timeout->timer);
  return ret;
}

// Gives the lock up with interrupts off; the top waiter's task goes on wq.
// Whether the caller may have been boosted.
bool slow_unlock(rt_mutex *lock, wake_queue *wq) {
  irq_save_guard g;
  while (!has_waiters(lock)) {
    __atomic_store_n(&lock->owner_word, (unsigned long)current, __ATOMIC_RELAXED);
    if (owner_cmpxchg(lock, (unsigned long)current, 0)) return false;
  }
  rt_mutex_waiter *w = top_waiter(lock);
  if (w->blocked_lock != lock) BUG();
  dequeue_booster(current, w);
  // No owner until the woken waiter runs: newcomers take the slow path and
  // cannot go before a more urgent waiter.
  __atomic_store_n(&lock->owner_word, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
  wake_queue_add(wq, w->waiting_task);
  return true;
}

void report_depth(task_struct *top_task) {
  static int reported_limit;
  if (reported_limit == max_lock_depth) return;
  reported_limit = max_lock_depth;
  printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
         task_pid_nr(top_task));
}

// Carries a priority change along the chain starting at task (on which the
// caller holds a reference), and finds cycles. Interrupts are off.
int rt_mutex_chain_walk(task_struct *task, rt_mutex_walk mode, rt_mutex *orig_lock, rt_mutex *next_lock,
               rt_mutex_waiter *orig_waiter, task_struct *top_task) {
  rt_mutex_waiter *tracked = orig_waiter;
  bool full = mode == RT_WALK_FULL;
  int depth = 0, ret = 0;
  irq_save_guard g;
  for (;;) {
    bool requeue = true;
    if (++depth > max_lock_depth) {
      report_depth(top_task);
      put_task_struct(task);
      return -EDEADLK;
    }
    rt_mutex_waiter *waiter = task->pi_waiting_on;
    // Each of these means the chain changed under us and whoever changed
    // it carries the change on.
    if (!waiter) break;
    if (orig_waiter && !rt_mutex_owner(orig_lock)) break;
    if (next_lock != waiter->blocked_lock) break;
    if (tracked) {
      if (!task_has_boosters(task)) break;
      if (tracked != top_booster_waiter(task)) {
        if (!full) break;
        requeue = false;
      }
    }
    if (waiter->waiter_prio == task->eff_prio && !dl_prio(task->eff_prio)) {
      if (!full) break;
      requeue = false;
    }
    rt_mutex *lock = waiter->blocked_lock;
    if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
      ret = -EDEADLK;
      break;
    }

    if (!requeue) {
      // Only looking for a cycle: move to the owner without changing.
      put_task_struct(task);
      task = rt_mutex_owner(lock);
      if (!task) return 0;
      get_task_struct(task);
      next_lock = task_blocked_on(task);
      tracked = top_waiter(lock);
      if (!next_lock) break;
      continue;
    }

    rt_mutex_waiter *prev_top = top_waiter(lock);
    dequeue_lock(lock, waiter);
    waiter->waiter_prio = task->eff_prio;
    enqueue_lock(lock, waiter);
    put_task_struct(task);
    task = rt_mutex_owner(lock);
    if (!task) {
      // Released but not yet taken: the new top waiter must get its chance.
      if (prev_top != top_waiter(lock)) wake_up_process(top_waiter(lock)->waiting_task);
      return 0;
    }
    get_task_struct(task);
    if (waiter == top_waiter(lock)) {
      dequeue_booster(task, prev_top);
      enqueue_booster(task, waiter);
      rt_mutex_reboost(task);
    } else if (prev_top == waiter) {
      dequeue_booster(task, waiter);
      waiter = top_waiter(lock);
      enqueue_booster(task, waiter);
      rt_mutex_reboost(task);
    }
    next_lock = task_blocked_on(task);
    tracked = top_waiter(lock);
    if (!next_lock) break;
    if (!full && tracked != waiter) break;
  }
  put_task_struct(task);
  return ret;
}

}  // namespace

bool rt_mutex_waiter_before(const rt_mutex_waiter *a, const rt_mutex_waiter *b) {
  if (a->waiter_prio < b->waiter_prio) return true;
  // Among deadline waiters the earlier absolute deadline goes first.
  if (dl_prio(a->waiter_prio) && a->waiter_prio == b->waiter_prio)
    return (s64)(a->waiting_task->dl_entity.abs_deadline - b->waiting_task->dl_entity.abs_deadline) < 0;
  return false;
}

void __rt_mutex_init(rt_mutex *lock, const char *) {
  lock->waiter_tree = RB_ROOT;
  lock->top_waiter = nullptr;
  lock->owner_word = 0;
}

void rt_mutex_destroy(rt_mutex *lock) { WARN_ON(rt_mutex_is_locked(lock)); }

void rt_mutex_lock(rt_mutex *lock) {
  if (likely(owner_cmpxchg(lock, 0, (unsigned long)current))) return;
  (void)slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, RT_WALK_MINIMAL);
}

int rt_mutex_lock_interruptible(rt_mutex *lock) {
  if (likely(owner_cmpxchg(lock, 0, (unsigned long)current))) return 0;
  return slowlock(lock, TASK_INTERRUPTIBLE, nullptr, RT_WALK_MINIMAL);
}

int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleeper *timeout) {
  if (likely(owner_cmpxchg(lock, 0, (unsigned long)current))) return 0;
  return slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_WALK_MINIMAL);
}

int rt_mutex_trylock(rt_mutex *lock) {
  // The owner could be the interrupted task itself; boosting it from here
  // is impossible.
  if (WARN_ON_ONCE(in_irq() || in_nmi() || in_serving_softirq())) return 0;
  if (likely(owner_cmpxchg(lock, 0, (unsigned long)current))) return 1;
  if (rt_mutex_owner(lock)) return 0;
  irq_save_guard g;
  int ret = try_to_take(lock, current, nullptr);
  fixup_stale_waiters(lock);
  return ret;
}

void rt_mutex_unlock(rt_mutex *lock) {
  if (likely(owner_cmpxchg(lock, (unsigned long)current, 0))) return;
  WAKE_Q(wq);
  bool reboost = slow_unlock(lock, &wq);
  wake_queue_run(&wq);
  if (reboost) rt_mutex_reboost(current);
}

void rt_mutex_reboost(task_struct *task) {
  irq_save_guard g;
  int prio = task->base_prio;
  if (rt_mutex_waiter *top = top_booster_waiter(task))
    if (top->waiter_prio < prio) prio = top->waiter_prio;
  if (task->eff_prio != prio || dl_prio(prio)) sched_rt_mutex_setprio(task, prio);
}

task_struct *rt_mutex_top_booster(task_struct *task) {
  rt_mutex_waiter *top = top_booster_waiter(task);
  return top ? top->waiting_task : nullptr;
}

int rt_mutex_inherited_prio(task_struct *task, int prio) {
  task_struct *top = rt_mutex_top_booster(task);
  return top && top->eff_prio < prio ? top->eff_prio : prio;
}

void rt_mutex_rewalk_blocked(task_struct *task) {
  irq_save_guard g;
  rt_mutex_waiter *waiter = task->pi_waiting_on;
  if (!waiter || (waiter->waiter_prio == task->eff_prio && !dl_prio(task->eff_prio))) return;
  get_task_struct(task);
  (void)rt_mutex_chain_walk(task, RT_WALK_MINIMAL, nullptr, waiter->blocked_lock, nullptr, task);
}

// ---------------------------------------------------------------------------
// Futex support.

void rt_mutex_proxy_init_owned(rt_mutex *lock, task_struct *owner) {
  __rt_mutex_init(lock, nullptr);
  set_owner(lock, owner);
}

void rt_mutex_proxy_release(rt_mutex *lock, task_struct *) {
  __atomic_store_n(&lock->owner_word, has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0, __ATOMIC_RELEASE);
}

int rt_mutex_proxy_start(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task) {
  irq_save_guard g;
  if (try_to_take(lock, task, nullptr)) return 1;
  RB_CLEAR_NODE(&waiter->lock_node);
  RB_CLEAR_NODE(&waiter->owner_node);
  int ret = rt_mutex_block_on(lock, waiter, task, RT_WALK_FULL);
  // Without an owner the waiter is the one to take it: it sorts the rest
  // out when it runs.
  if (ret && !rt_mutex_owner(lock)) ret = 0;
  if (unlikely(ret)) remove_waiter(lock, waiter);
  return ret;
}

int rt_mutex_proxy_finish(rt_mutex *lock, hrtimer_sleeper *timeout, rt_mutex_waiter *waiter) {
  unsigned long flags;
  local_irq_save(flags);
  set_current_state(TASK_INTERRUPTIBLE);
  int ret = wait_loop(lock, TASK_INTERRUPTIBLE, timeout, waiter, &flags);
  if (unlikely(ret) && !RB_EMPTY_NODE(&waiter->lock_node)) remove_waiter(lock, waiter);
  fixup_stale_waiters(lock);
  local_irq_restore(flags);
  return ret;
}

int rt_mutex_futex_lock_timed(rt_mutex *lock, hrtimer_sleeper *timeout) {
  return slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_WALK_FULL);
}

bool rt_mutex_futex_release(rt_mutex *lock, wake_queue *wq) {
  if (owner_cmpxchg(lock, (unsigned long)current, 0)) return false;
  return slow_unlock(lock, wq);
}

task_struct *rt_mutex_top_waiter_task(rt_mutex *lock) {
  irq_save_guard g;
  rt_mutex_waiter *w = has_waiters(lock) ? top_waiter(lock) : nullptr;
  if (!w) return nullptr;
  if (w->blocked_lock != lock) BUG();
  return w->waiting_task;
}
