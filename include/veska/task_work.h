// Task work: callbacks queued on a task that the task runs itself, on its
// way back to user mode or at exit. Entries are `deferred_callback` records
// embedded in their owners; the most recently queued runs first.
#pragma once
#include <veska/rcupdate.h>

struct task_struct;

// Pushes `work`; -ESRCH once the task's list is closed (it is exiting), in
// which case the caller must run or free the work itself. With `notify`,
// the return to user mode runs the list.
[[nodiscard]] int task_work_queue(task_struct *task, deferred_callback *work, bool notify);
// Removes and returns the first queued entry with `function`, or null.
deferred_callback *task_work_cancel_func(task_struct *task, rcu_callback_t function);
// Runs the current task's list, including entries queued meanwhile; an
// exiting task's empty list is closed.
void task_works_run();
