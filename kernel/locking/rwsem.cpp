// Reader-writer semaphores.
//
// holders: 0 free, n readers, -1 one writer. Waiting is strict FIFO: a
// reader is granted at once only when nobody waits. A release wakes the run
// of readers at the head together, granting them before they run (their
// waiter's task field is cleared as the sign), or wakes the first writer,
// which takes the semaphore itself when it finds it free.
//
// Every change happens with interrupts off: releases may come from
// interrupt handlers.
#include <veska/irqflags.h>
#include <veska/rwsem.h>
#include <veska/sched.h>

namespace {

// Interrupts off.
void rwsem_do_wake(rwsem *sem, bool wakewrite) {
  rwsem_waiter *waiter = list_first_entry(&sem->waiter_list, rwsem_waiter, link);
  if (waiter->kind == RWSEM_WAITING_FOR_WRITE) {
    if (wakewrite) wake_up_process(waiter->task);
    return;
  }
  int woken = 0;
  for (;;) {
    list_head *next = waiter->link.next;
    list_del(&waiter->link);
    task_struct *task = waiter->task;
    // Once the field is clear the waiter may return and its record (on its
    // stack) be gone: nothing of it is touched afterwards.
    __atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
    wake_up_process(task);
    put_task_struct(task);
    woken++;
    if (next == &sem->waiter_list) break;
    waiter = list_entry(next, rwsem_waiter, link);
    if (waiter->kind == RWSEM_WAITING_FOR_WRITE) break;
  }
  sem->holders += woken;
}

}  // namespace

void __init_rwsem(rwsem *sem, const char *, void *) {
  sem->holders = 0;
  INIT_LIST_HEAD(&sem->waiter_list);
}

// The waits and wake-ups of the inline read paths. Each is entered with
// interrupts off and restores them.
void down_read_wait(rwsem *sem, unsigned long flags) {
  rwsem_waiter waiter;
  task_struct *task = current;
  set_current_state(TASK_UNINTERRUPTIBLE);
  waiter.task = task;
  waiter.kind = RWSEM_WAITING_FOR_READ;
  // The waker drops it after waking us: the task stays valid for it.
  get_task_struct(task);
  list_add_tail(&waiter.link, &sem->waiter_list);
  arch_local_irq_restore(flags);
  while (__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) {
    schedule();
    set_current_state(TASK_UNINTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
}

// With holders left at 0 the head can only be a writer: readers queue only
// behind a writer or a waiter.
void up_read_wake(rwsem *sem, unsigned long flags) {
  wake_up_process(list_first_entry(&sem->waiter_list, rwsem_waiter, link)->task);
  arch_local_irq_restore(flags);
}

int down_read_trylock(rwsem *sem) {
  irq_save_guard g;
  if (sem->holders >= 0 && list_empty(&sem->waiter_list)) {
    sem->holders++;
    return 1;
  }
  return 0;
}

void down_write(rwsem *sem) {
  irq_save_guard g;
  rwsem_waiter waiter;
  waiter.task = current;
  waiter.kind = RWSEM_WAITING_FOR_WRITE;
  list_add_tail(&waiter.link, &sem->waiter_list);
  while (sem->holders != 0) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    local_irq_enable();
    schedule();
    local_irq_disable();
  }
  __set_current_state(TASK_RUNNING);
  sem->holders = -1;
  list_del(&waiter.link);
}

int down_write_trylock(rwsem *sem) {
  irq_save_guard g;
  if (sem->holders != 0) return 0;
  sem->holders = -1;
  return 1;
}

void up_write(rwsem *sem) {
  irq_save_guard g;
  sem->holders = 0;
  if (!list_empty(&sem->waiter_list)) rwsem_do_wake(sem, true);
}

void downgrade_write(rwsem *sem) {
  irq_save_guard g;
  sem->holders = 1;
  if (!list_empty(&sem->waiter_list)) rwsem_do_wake(sem, false);
}
