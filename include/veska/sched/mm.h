// A task's address space as the task code sees it. Kernel threads have
// none of their own and borrow the active one while they run.
#pragma once
#include <veska/types.h>

struct mm_struct;
struct task_struct;

// Exit and exec: the clear-child-tid word and the release of a vfork
// parent (or of a kernel thread's stopper).
void mm_release_task(task_struct *task, mm_struct *mm);

// True when no task of another thread group, and no other live thread of
// the current one, uses the current address space.
bool current_mm_single_user();
