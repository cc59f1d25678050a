// Counting semaphores. down() takes a unit or sleeps in arrival order; up()
// hands its unit straight to the first waiter, so no task can take it in
// between.
//
// Locking: every field changes with interrupts off: up() may be called from
// interrupt handlers.
#pragma once
#include <veska/compiler.h>
#include <veska/list.h>
#include <veska/types.h>

struct task_struct;

struct semaphore {
  unsigned int units;  // available
  list_head waiter_list;
};

// On the sleeper's stack while it waits.
struct semaphore_waiter {
  list_head link;
  task_struct *task;
  bool granted;  // set by up() when it hands the unit over
};

#define __SEMAPHORE_INITIALIZER(name, n) {(n), LIST_HEAD_INIT((name).waiter_list)}
#define DEFINE_SEMAPHORE(name) semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(semaphore *sem, unsigned int units) {
  sem->units = units;
  INIT_LIST_HEAD(&sem->waiter_list);
}

void down(semaphore *sem);
// 0, or -EINTR when a signal (a fatal one for the killable form) ended the
// wait.
[[nodiscard]] int down_interruptible(semaphore *sem);
[[nodiscard]] int down_killable(semaphore *sem);
// 0 when a unit was taken, -ETIME when `ticks` ran out.
[[nodiscard]] int down_timeout(semaphore *sem, long ticks);
// 0 when a unit was taken, 1 otherwise (the inverse of mutex_trylock).
[[nodiscard]] int down_trylock(semaphore *sem);
void up(semaphore *sem);
