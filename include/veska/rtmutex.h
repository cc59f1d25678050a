// Real-time mutexes: sleeping locks whose owner inherits the priority of its
// most urgent waiter, along the whole chain of tasks blocked on locks held by
// other blocked tasks. Waiters are served by priority, FIFO among equals.
//
//   rt_mutex_lock(&bus_lock); ... rt_mutex_unlock(&bus_lock);
//
// Locking: the waiter tree, the owner's boosting_waiters and every task's
// pi_waiting_on change with interrupts off (the lock's protection and the
// task's priority-inheritance lock on this processor). owner_word changes by
// compare-and-exchange; its bit 0 says waiters exist and sends every other
// task into the slow paths.
#pragma once
#include <veska/compiler.h>
#include <veska/rbtree.h>
#include <veska/types.h>

struct task_struct;
struct rt_mutex_waiter;
struct hrtimer_sleeper;
struct wake_queue;

struct rt_mutex {
  rb_root waiter_tree;
  rt_mutex_waiter *top_waiter;  // the leftmost of waiter_tree, or none
  unsigned long owner_word;     // owning task | RT_MUTEX_HAS_WAITERS; 0 = free
};

#define RT_MUTEX_HAS_WAITERS 1ul

// On the waiting task's stack from blocking until it takes the lock or is
// removed on error.
struct rt_mutex_waiter {
  rb_node lock_node;   // in the lock's waiter_tree
  rb_node owner_node;  // in the owner's boosting_waiters, while the top waiter
  task_struct *waiting_task;
  rt_mutex *blocked_lock;
  int waiter_prio;  // the task's eff_prio when it was (re)queued
};

// The chain walk's modes: minimal stops as soon as nothing changes; full
// walks to the end, so that a cycle is found.
enum rt_mutex_walk { RT_WALK_MINIMAL, RT_WALK_FULL };

// "max_lock_depth": the longest chain the walk follows.
extern int max_lock_depth;

#define __RT_MUTEX_INITIALIZER(name) {{nullptr}, nullptr, 0}
#define DEFINE_RT_MUTEX(name) rt_mutex name = __RT_MUTEX_INITIALIZER(name)

void __rt_mutex_init(rt_mutex *lock, const char *name);
#define rt_mutex_init(l) __rt_mutex_init((l), #l)
void rt_mutex_destroy(rt_mutex *lock);

static inline task_struct *rt_mutex_owner(const rt_mutex *lock) {
  return (task_struct *)(__atomic_load_n(&lock->owner_word, __ATOMIC_RELAXED) & ~RT_MUTEX_HAS_WAITERS);
}
static inline bool rt_mutex_is_locked(const rt_mutex *lock) { return rt_mutex_owner(lock) != nullptr; }

void rt_mutex_lock(rt_mutex *lock);
// 0, or -EINTR when a signal is pending.
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex *lock);
// Interruptible, with an optional timer the caller has set up (not yet
// started): 0, -EINTR or -ETIMEDOUT.
[[nodiscard]] int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleeper *timeout);
// 1 when the lock was taken, else 0.
[[nodiscard]] int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);

// Priority inheritance, for the scheduler.
void rt_mutex_reboost(task_struct *task);
task_struct *rt_mutex_top_booster(task_struct *task);
int rt_mutex_inherited_prio(task_struct *task, int prio);
void rt_mutex_rewalk_blocked(task_struct *task);
// Orders two waiters: whether a is served before b.
bool rt_mutex_waiter_before(const rt_mutex_waiter *a, const rt_mutex_waiter *b);

// For the priority-inheriting futexes, whose locks are taken and handed on
// for other tasks.
void rt_mutex_proxy_init_owned(rt_mutex *lock, task_struct *owner);
void rt_mutex_proxy_release(rt_mutex *lock, task_struct *owner);
// 1 when taken for task, 0 when queued, or an error.
[[nodiscard]] int rt_mutex_proxy_start(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task);
[[nodiscard]] int rt_mutex_proxy_finish(rt_mutex *lock, hrtimer_sleeper *timeout, rt_mutex_waiter *waiter);
[[nodiscard]] int rt_mutex_futex_lock_timed(rt_mutex *lock, hrtimer_sleeper *timeout);
// Whether the caller's priority must be re-evaluated after the queue ran.
[[nodiscard]] bool rt_mutex_futex_release(rt_mutex *lock, wake_queue *wq);
task_struct *rt_mutex_top_waiter_task(rt_mutex *lock);

struct [[nodiscard]] rt_mutex_guard {
  rt_mutex *lock;
  explicit rt_mutex_guard(rt_mutex *m) : lock(m) { rt_mutex_lock(lock); }
  ~rt_mutex_guard() { rt_mutex_unlock(lock); }
  rt_mutex_guard(const rt_mutex_guard &) = delete;
  rt_mutex_guard &operator=(const rt_mutex_guard &) = delete;
};
