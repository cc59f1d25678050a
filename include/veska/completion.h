// Completions: a counted event. complete() adds one signal and wakes one
// waiter; complete_all() signals every present and future waiter (until the
// owner re-initialises it); each wait consumes one signal.
//
// Locking: done_count and the queue change with interrupts off, so complete()
// may be called from interrupt handlers.
#pragma once
#include <veska/wait.h>

struct completion {
  unsigned int done_count;
  waitqueue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, __WAITQUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)
// For completions on the stack, where the static form cannot be used.
#define DECLARE_COMPLETION_ONSTACK(work) \
  completion work;                       \
  init_completion(&work)

static inline void init_completion(completion *x) {
  x->done_count = 0;
  __init_waitqueue_head(&x->wait, "&x->wait", nullptr);
}
// Re-arms a completion whose waiters have all gone.
static inline void reinit_completion(completion *x) { x->done_count = 0; }

void complete(completion *x);
void complete_all(completion *x);

void wait_for_completion(completion *x);
void wait_for_completion_io(completion *x);
// 0, or -ERESTARTSYS when a signal (a fatal one for the killable form) ended
// the wait.
[[nodiscard]] int wait_for_completion_interruptible(completion *x);
[[nodiscard]] int wait_for_completion_killable(completion *x);
// The ticks left (at least 1) once signalled, 0 on timeout, -ERESTARTSYS when
// interrupted.
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);
long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);

// 1 when a signal was taken without sleeping, else 0.
bool try_wait_for_completion(completion *x);
// 1 when a wait would not sleep.
bool completion_done(completion *x);
