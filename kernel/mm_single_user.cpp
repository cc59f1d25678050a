// Is the current task alone on its address space? A caller may then change
// what the space holds without telling any other user of it.
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/sched/mm.h>
#include <veska/sched/signal.h>

bool current_mm_single_user() {
  task_struct *task = current;
  mm_struct *mm = task->mm;
  if (__atomic_load_n(&task->signal->live, __ATOMIC_RELAXED) != 1) return false;
  // The address-space record does not count its users yet, so every other
  // process is looked at: a thread of another process that shares the
  // space (a clone with CLONE_VM but no CLONE_THREAD) is a second user.
  rcu_read_guard g;
  task_struct *p;
  for_each_process(p) {
    if ((p->task_flags & PF_KTHREAD) || p->tgid == task->tgid) continue;
    task_struct *t;
    for_each_thread_of(p, t) {
      mm_struct *other = __atomic_load_n(&t->mm, __ATOMIC_RELAXED);
      if (!other) continue;
      // All threads of a process share one space: the first one tells.
      if (other == mm) return false;
      break;
    }
  }
  return true;
}
