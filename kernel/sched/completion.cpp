// Completions: a counted event on a wait queue.
//
// done_count and the queue change with interrupts off, so complete() may
// come from an interrupt handler between a waiter's test and its sleep: the
// waiter has set its state by then and the wake-up only makes it running.
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/sched.h>

#include "wake_up_common.h"

#ifndef MAX_SCHEDULE_TIMEOUT
// A timeout this long never ends: schedule_timeout only sleeps.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL
#endif

// Every present and future waiter passes, for about 2^31 waits.
#define COMPLETE_ALL_COUNT 0x7fffffffu

namespace {

noinline void complete_walk(completion *x) { __wake_up_common(&x->wait, TASK_NORMAL, 1, 0, nullptr); }

}  // namespace

void complete(completion *x) {
  irq_save_guard g;
  x->done_count++;
  __wake_up_single_or(&x->wait, TASK_NORMAL, nullptr, [x] { complete_walk(x); });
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

// Interrupts are off on entry and exit.
template <sleep_kind Kind>
__always_inline long do_wait_for_common(completion *x, long timeout, long state) {
  if (!x->done_count) {
    // Read once: the compiler would load it again after every store.
    task_struct *tsk = current;
    DECLARE_WAITQUEUE(wait, tsk);
    __add_wait_queue_tail_exclusive(&x->wait, &wait);
    // The count as last read with interrupts off: nothing changes it
    // until they come on again.
    unsigned int done;
    for (;;) {
      if (signal_pending_state(state, tsk)) {
        timeout = -ERESTARTSYS;
        done = x->done_count;
        break;
      }
      WRITE_ONCE(tsk->run_state, state);
      local_irq_enable();
      timeout = sleep_for<Kind>(timeout);
      local_irq_disable();
      done = x->done_count;
      if (done || !timeout) break;
    }
    __remove_wait_queue(&x->wait, &wait);
    if (!done) return timeout;
    x->done_count = done - 1;
    return timeout ? timeout : 1;
  }
  x->done_count--;
  return timeout ? timeout : 1;
}

template <sleep_kind Kind>
__always_inline long wait_for_common(completion *x, long timeout, long state) {
  local_irq_disable();
  timeout = do_wait_for_common<Kind>(x, timeout, state);
  local_irq_enable();
  return timeout;
}

}  // namespace

void wait_for_completion(completion *x) {
  wait_for_common<sleep_kind::plain>(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout) {
  return (unsigned long)wait_for_common<sleep_kind::plain>(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(completion *x) {
  wait_for_common<sleep_kind::io>(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout) {
  return (unsigned long)wait_for_common<sleep_kind::io>(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(completion *x) {
  long t = wait_for_common<sleep_kind::plain>(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout) {
  return wait_for_common<sleep_kind::plain>(x, (long)timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion *x) {
  long t = wait_for_common<sleep_kind::plain>(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
  return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout) {
  return wait_for_common<sleep_kind::plain>(x, (long)timeout, TASK_KILLABLE);
}

bool try_wait_for_completion(completion *x) {
  if (!READ_ONCE(x->done_count)) return false;
  irq_save_guard g;
  if (!x->done_count) return false;
  x->done_count--;
  return true;
}

bool completion_done(completion *x) { return READ_ONCE(x->done_count) != 0; }
