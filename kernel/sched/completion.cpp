// Completions: a counted event on a wait queue.
//
// done_count and the queue change with interrupts off, so complete() may
// come from an interrupt handler between a waiter's test and its sleep: the
// waiter has set its state by then and the wake-up only makes it running.
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/sched.h>
#include <veska/timer.h>

#include "wake_up_common.h"

#ifndef MAX_SCHEDULE_TIMEOUT
// A timeout this long never ends: schedule_timeout only sleeps.
#endif

// Every present and future waiter passes, for about 2^31 waits.
#define COMPLETE_ALL_COUNT 0x7fffffffu

namespace {

noinline void complete_walk(completion *x) { __wake_up_common(&x->wait, TASK_NORMAL, 1, 0, nullptr); }

}  // namespace

// A completion's one waiter is the entry of a wait below, with the default
// wake function: that one is woken here, and everything else (more
// waiters, other entries) takes the general walk, so nothing is kept across
// the wake-up but the interrupt state.
void complete(completion *x) {
  irq_save_guard g;
  list_head *first = x->wait.task_list.next;
  // Read before the count's store (interrupts are off: nothing changes
  // either in between), with a compiler barrier between them: the store
  // then fills the empty test's delay slot.
  __asm__ volatile("" : "+r"(first) : : "memory");
  x->done_count++;
  if (first == &x->wait.task_list) return;
  wait_queue_entry *e = list_entry(first, wait_queue_entry, link);
  if (likely(first->next == &x->wait.task_list && e->wake_fn == default_wake_function))
    (void)task_try_wake_locked(e->sleeper, TASK_NORMAL, 0);
  else
    complete_walk(x);
}

void complete_all(completion *x) {
  irq_save_guard g;
  x->done_count += COMPLETE_ALL_COUNT;
  __wake_up_common(&x->wait, TASK_NORMAL, 0, 0, nullptr);
}

namespace {

enum class sleep_kind { plain, io };

// Sleeps for at most `timeout` ticks. Without a timeout schedule_timeout()
// only schedules, so the common untimed wait calls schedule() itself.
template <sleep_kind Kind>
__always_inline long sleep_for(long timeout) {
  if constexpr (Kind == sleep_kind::io) {
    return io_schedule_timeout(timeout);
  } else {
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
      schedule();
      return timeout;
    }
    return schedule_timeout(timeout);
  }
}

// One sleep in `state`, interrupts on around it; returns the count read
// after it. Interrupts are off on entry and exit.
template <sleep_kind Kind, long State>
__always_inline unsigned int sleep_once(completion *x, task_struct *tsk, long *timeout) {
  WRITE_ONCE(tsk->run_state, State);
  local_irq_enable();
  *timeout = sleep_for<Kind>(*timeout);
  local_irq_disable();
  return x->done_count;
}

// The sleeps after the first, with `timeout` left, until the count is up,
// the time is over or a signal ends the wait (-ERESTARTSYS); returns the
// count read last and the time left in *left. Out of line, with the state
// a constant inside it: the common wait keeps nothing but the completion
// across its one sleep.
template <sleep_kind Kind, long State>
noinline unsigned int sleep_again(completion *x, long timeout, long *left) {
  unsigned int done;
  for (;;) {
    task_struct *tsk = current;
    if (signal_pending_state(State, tsk)) {
      timeout = -ERESTARTSYS;
      done = x->done_count;
      break;
    }
    done = sleep_once<Kind, State>(x, tsk, &timeout);
    if (done || !timeout) break;
  }
  *left = timeout;
  return done;
}

// Interrupts are off on entry and exit.
template <sleep_kind Kind, long State>
__always_inline long do_wait_for_common(completion *x, long timeout) {
  constexpr long state = State;
  if (!x->done_count) {
    // Read once: the compiler would load it again after every store.
    task_struct *tsk = current;
    DECLARE_WAITQUEUE(wait, tsk);
    __add_wait_queue_tail_exclusive(&x->wait, &wait);
    // The count as last read with interrupts off: nothing changes it
    // until they come on again. The first sleep stands outside the loop:
    // inside it, the compiler would keep the task and the state in
    // registers across every sleep, though one is the common case.
    unsigned int done;
    if (signal_pending_state(state, tsk)) {
      timeout = -ERESTARTSYS;
      done = x->done_count;
    } else {
      done = sleep_once<Kind, State>(x, tsk, &timeout);
      if (unlikely(!done && timeout)) {
        long left;
        done = sleep_again<Kind, State>(x, timeout, &left);
        timeout = left;
      }
    }
    __remove_wait_queue(&x->wait, &wait);
    if (!done) return timeout;
    x->done_count = done - 1;
    return timeout ? timeout : 1;
  }
  x->done_count--;
  return timeout ? timeout : 1;
}

template <sleep_kind Kind, long State>
__always_inline long wait_for_common(completion *x, long timeout) {
  local_irq_disable();
  timeout = do_wait_for_common<Kind, State>(x, timeout);
  local_irq_enable();
  return timeout;
}

}  // namespace

void wait_for_completion(completion *x) {
  wait_for_common<sleep_kind::plain, TASK_UNINTERRUPTIBLE>(x, MAX_SCHEDULE_TIMEOUT);
}

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout) {
  return (unsigned long)wait_for_common<sleep_kind::plain, TASK_UNINTERRUPTIBLE>(x, (long)timeout);
}

void wait_for_completion_io(completion *x) {
  wait_for_common<sleep_kind::io, TASK_UNINTERRUPTIBLE>(x, MAX_SCHEDULE_TIMEOUT);
}

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout) {
  return (unsigned long)wait_for_common<sleep_kind::io, TASK_UNINTERRUPTIBLE>(x, (long)timeout);
}

int wait_for_completion_interruptible(completion *x) {
  long t = wait_for_common<sleep_kind::plain, TASK_INTERRUPTIBLE>(x, MAX_SCHEDULE_TIMEOUT);
  return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout) {
  return wait_for_common<sleep_kind::plain, TASK_INTERRUPTIBLE>(x, (long)timeout);
}

int wait_for_completion_killable(completion *x) {
  long t = wait_for_common<sleep_kind::plain, TASK_KILLABLE>(x, MAX_SCHEDULE_TIMEOUT);
  return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout) {
  return wait_for_common<sleep_kind::plain, TASK_KILLABLE>(x, (long)timeout);
}

bool try_wait_for_completion(completion *x) {
  if (!READ_ONCE(x->done_count)) return false;
  irq_save_guard g;
  if (!x->done_count) return false;
  x->done_count--;
  return true;
}

bool completion_done(completion *x) { return READ_ONCE(x->done_count) != 0; }
