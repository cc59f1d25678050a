// Counting semaphores.
//
// Every change happens with interrupts off: up() may come from an interrupt
// handler, also between a sleeper's state change and its sleep, where it
// only makes the sleeper running again. up() hands its unit straight to the
// first waiter (units stay 0), so a task calling down() meanwhile cannot
// overtake the waiters.
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/sched.h>
#include <veska/semaphore.h>
#include <veska/timer.h>

namespace {

// Interrupts are off on entry and on return.
int down_common(semaphore *sem, long state, long timeout) {
  task_struct *task = current;
  semaphore_waiter waiter = {.link = LIST_HEAD_INIT(waiter.link), .task = task, .granted = false};
  list_add_tail(&waiter.link, &sem->waiter_list);
  int ret;
  for (;;) {
    if (signal_pending_state(state, task)) {
      ret = -EINTR;
      break;
    }
    if (timeout <= 0) {
      ret = -ETIME;
      break;
    }
    __set_current_state(state);
    local_irq_enable();
    timeout = schedule_timeout(timeout);
    local_irq_disable();
    if (waiter.granted) return 0;
  }
  list_del(&waiter.link);
  return ret;
}

int down_with(semaphore *sem, long state, long timeout) {
  irq_save_guard g;
  if (sem->units > 0) {
    sem->units--;
    return 0;
  }
  return down_common(sem, state, timeout);
}

}  // namespace

void down(semaphore *sem) { (void)down_with(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_interruptible(semaphore *sem) { return down_with(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_killable(semaphore *sem) { return down_with(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

int down_timeout(semaphore *sem, long ticks) { return down_with(sem, TASK_UNINTERRUPTIBLE, ticks); }

int down_trylock(semaphore *sem) {
  irq_save_guard g;
  if (sem->units == 0) return 1;
  sem->units--;
  return 0;
}

void up(semaphore *sem) {
  irq_save_guard g;
  if (list_empty(&sem->waiter_list)) {
    sem->units++;
    return;
  }
  semaphore_waiter *w = list_first_entry(&sem->waiter_list, semaphore_waiter, link);
  list_del(&w->link);
  w->granted = true;
  wake_up_process(w->task);
}
