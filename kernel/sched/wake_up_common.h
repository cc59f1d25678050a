// The walk behind every wake-up of a wait queue, shared by the wait-queue
// and completion code so that each inlines it. Interrupts are off.
#pragma once
#include <veska/sched.h>
#include <veska/wait.h>

// task_try_wake for callers that have interrupts off already (core.cpp).
int task_try_wake_locked(task_struct *p, unsigned int state_mask, int wake_flags);

// Most entries wake their sleeper the default way or the removing way:
// those are done here directly instead of through the entry.
// With `Woken`, so are the entries of wait_woken sleepers (terminal and
// pipe writers, woken from interrupt handlers): the flag, then the wake-up.
template <bool Woken = false>
static __always_inline int wake_entry(wait_queue_entry *e, unsigned mode, int wake_flags, void *key) {
  wait_queue_func_t fn = e->wake_fn;
  if (likely(fn == default_wake_function)) return task_try_wake_locked(e->sleeper, mode, wake_flags);
  if (Woken && fn == woken_wake_function) {
    // The flag must be visible before the sleeper can run and test it.
    __atomic_fetch_or(&e->entry_flags, WQ_FLAG_WOKEN, __ATOMIC_RELEASE);
    return task_try_wake_locked(e->sleeper, mode, wake_flags);
  }
  // The entries of prepare_to_wait sleepers (pipes, and most waits that
  // loop on a condition) leave the queue when they are woken.
  if (fn == autoremove_wake_function) {
    int woke = task_try_wake_locked(e->sleeper, mode, wake_flags);
    if (woke) list_del_init(&e->link);
    return woke;
  }
  return fn(e, mode, wake_flags, key);
}

// A wake function may unlink (and its sleeper free) the entry it was
// called for, so the walk keeps the next entry and the entry's flags
// before each call. nr_exclusive 0 wakes every waiter.
template <bool Woken = false>
static __always_inline void __wake_up_common(waitqueue_head *q, unsigned mode, int nr_exclusive,
                                             int wake_flags, void *key) {
  wait_queue_entry *curr, *next;
  list_for_each_entry_safe(curr, next, &q->task_list, link) {
    unsigned flags = curr->entry_flags;
    if (wake_entry<Woken>(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
  }
}

// A queue with at most one sleeper (a writer waiting on its terminal, a
// completion's waiter) is the common case: that one is woken here, without
// the registers the general walk keeps; `walk`, out of line, takes longer
// queues.
template <bool Woken = false, typename Walk>
static __always_inline void __wake_up_single_or(waitqueue_head *q, unsigned mode, void *key, Walk walk) {
  list_head *first = q->task_list.next;
  if (first == &q->task_list) return;
  if (first->next == &q->task_list)
    (void)wake_entry<Woken>(list_entry(first, wait_queue_entry, link), mode, 0, key);
  else
    walk();
}
