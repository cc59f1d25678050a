// Task work. The list head is changed only with compare-and-swap: queueing
// pushes at the head, the runner takes the whole list at once, and cancel
// unlinks entries behind the head with interrupts off. The runner never
// reorders entries, so cancel can work behind it while it only swaps the
// head.
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/sched.h>
#include <veska/task_work.h>

// Closes the list of an exiting task.
static deferred_callback work_exited;

int task_work_queue(task_struct *task, deferred_callback *work, bool notify) {
  deferred_callback *head = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
  do {
    if (head == &work_exited) return -ESRCH;
    work->next = head;
  } while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  if (notify) thread_flag_set(task_thread_info(task), TIF_NOTIFY_RESUME);
  return 0;
}

deferred_callback *task_work_cancel_func(task_struct *task, rcu_callback_t function) {
  irq_save_guard g;
  deferred_callback **pprev = &task->task_works;
  deferred_callback *work;
  while ((work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE))) {
    if (work->function != function || work == &work_exited) {
      pprev = &work->next;
      continue;
    }
    deferred_callback *expected = work;
    if (__atomic_compare_exchange_n(pprev, &expected, work->next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) break;
  }
  return work;
}

void task_works_run() {
  task_struct *task = current;
  for (;;) {
    deferred_callback *work = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE), *head;
    do {
      if (work == &work_exited) return;  // already closed: nothing can be queued
      head = (!work && (task->task_flags & PF_EXITING)) ? &work_exited : nullptr;
    } while (!__atomic_compare_exchange_n(&task->task_works, &work, head, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    if (!work) return;
    do {
      deferred_callback *next = work->next;
      work->function(work);
      work = next;
      cond_resched();
    } while (work);
  }
}
