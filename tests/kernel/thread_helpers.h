// Helpers for self-tests that run work in kernel threads and wait for it
// with a bound, so a lost wake-up fails the case instead of hanging the run.
// Thread records are meant to be static: a thread that never finishes must
// not be left pointing into a returned test's stack.
#pragma once
#include <veska/completion.h>
#include <veska/err.h>
#include <veska/kthread.h>
#include <veska/sched.h>

// Sleeps for `ticks` ticks.
static inline void test_sleep(long ticks) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout(ticks);
}

// Checks `cond` once per tick, at most ticks + 1 times; whether it held.
#define test_wait_until(cond, ticks)             \
  ({                                             \
    bool __held = false;                         \
    for (long __i = 0; __i <= (ticks); __i++) {  \
      if (cond) {                                \
        __held = true;                           \
        break;                                   \
      }                                          \
      test_sleep(1);                             \
    }                                            \
    __held;                                      \
  })

struct test_thread {
  int (*fn)(void *arg);
  void *arg;
  completion done;
  task_struct *task;
  int ret;
};

static inline int test_thread_main(void *p) {
  test_thread *t = (test_thread *)p;
  t->ret = t->fn(t->arg);
  complete(&t->done);
  return 0;
}

// Starts fn(arg) in a new kernel thread named `name`.
static inline bool test_thread_start(test_thread *t, int (*fn)(void *), void *arg, const char *name) {
  t->fn = fn;
  t->arg = arg;
  t->ret = 0;
  init_completion(&t->done);
  t->task = kthread_run(test_thread_main, t, "%s", name);
  return !IS_ERR(t->task);
}

// Whether the thread's function returned within `ticks`.
static inline bool test_thread_join(test_thread *t, long ticks) { return wait_for_completion_timeout(&t->done, ticks) != 0; }
