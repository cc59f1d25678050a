// The I/O-priority calls: a task's priority lives in its I/O context.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/iocontext.h>
#include <veska/ioprio.h>
#include <veska/irqflags.h>
#include <veska/pid.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>

namespace {

// Calls fn on each task the pair names until it returns false; whether
// any matched. Interrupts stay off for the walk, as for the task-list lock.
template <typename Fn> bool for_each_ioprio_target(int which, int who, Fn fn) {
  bool found = false;
  task_struct *p;
  switch (which) {
    case IOPRIO_WHO_PROCESS:
      // Zero stands for the caller in each of the three modes: its own task here, its process
      // group or its user below.
      p = who ? task_find_by_vpid(who) : current;
      if (p) {
        found = true;
        // The callback's verdict is ignored, as there is only one task to visit.
        fn(p);
      }
      break;
    case IOPRIO_WHO_PGRP: {
      struct pid *pg = who ? find_vpid(who) : current->group_leader->pids[PIDTYPE_PGID].pid;
      if (!pg) break;
      // An error ends the walk over one process's threads only.
      do_each_pid_task(pg, PIDTYPE_PGID, p) {
        // A task with no number in the caller's pid namespace is invisible to it and is passed
        // over.
        if (!task_pid_vnr(p)) continue;
        task_struct *t;
        for_each_thread_of(p, t) {
          found = true;
          if (!fn(t)) break;
        }
      }
      while_each_pid_task(pg, PIDTYPE_PGID, p);
      break;
    }
    case IOPRIO_WHO_USER: {
      // As a u32, -1 is the reserved "no user" id, so it matches nobody.
      if (who == -1) break;
      u32 uid = who ? (u32)who : current_cred()->uid;
      task_struct *g;
      for_each_process(g) {
        task_struct *t;
        for_each_thread_of(g, t) {
          if (rcu_dereference(t->real_cred)->uid != uid || !task_pid_vnr(t)) continue;
          found = true;
          // Returns at once because break would leave only the inner loop over threads; the walk
          // over processes would go on.
          if (!fn(t)) return true;
        }
      }
      break;
    }
  }
  return found;
}

// A task that has no I/O context yet reads as class NONE at the normal level; none is allocated
// just to answer.
int get_task_ioprio(task_struct *p) {
  return p->io_context ? p->io_context->ioprio : IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);
}

}  // namespace

// The smaller number wins, by class first and then by level. NONE is mapped to best-effort at
// IOPRIO_NORM beforehand, so an unset priority competes as a default one and not by its raw class
// number.
u16 ioprio_pick_best(u16 a, u16 b) {
  int ac = IOPRIO_PRIO_CLASS(a), bc = IOPRIO_PRIO_CLASS(b);
  if (ac == IOPRIO_CLASS_NONE) a = (u16)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
  if (bc == IOPRIO_CLASS_NONE) b = (u16)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
  ac = IOPRIO_PRIO_CLASS(a);
  bc = IOPRIO_PRIO_CLASS(b);
  if (ac == bc) return a < b ? a : b;
  return ac < bc ? a : b;
}

int set_task_ioprio(task_struct *task, int ioprio) {
  const cred *c = current_cred();
  const cred *tc = rcu_dereference(task->real_cred);
  // The target's real uid must equal the caller's effective or real uid, unless the caller has
  // CAP_SYS_NICE.
  if (tc->uid != c->euid && tc->uid != c->uid && !capable(CAP_SYS_NICE)) return -EPERM;
  int err = cap_task_nice_check(task);
  if (err) return err;
  // GFP_ATOMIC because sys_ioprio_set gets here with interrupts off, where sleeping is forbidden.
  // The reference taken is dropped right after the store.
  io_context *ioc = get_task_io_context(task, GFP_ATOMIC, -1);
  if (ioc) {
    ioc->ioprio = (u16)ioprio;
    put_io_context(ioc);
  }
  return 0;
}

extern "C" long sys_ioprio_set(int which, int who, int ioprio) {
  int cls = IOPRIO_PRIO_CLASS(ioprio), data = IOPRIO_PRIO_DATA(ioprio);
  // The priority is stored as a u16, so anything wider is refused rather than cut.
  if (ioprio < 0 || ioprio > 0xffff) return -EINVAL;
  switch (cls) {
    case IOPRIO_CLASS_RT:
      // Real-time needs privilege and then falls through, as its levels have the same range as
      // best-effort.
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      [[fallthrough]];
    case IOPRIO_CLASS_BE:
      if (data >= IOPRIO_BE_NR) return -EINVAL;
      break;
    case IOPRIO_CLASS_IDLE: break;
    case IOPRIO_CLASS_NONE:
      if (data) return -EINVAL;
      break;
    default: return -EINVAL;
  }
  if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER) return -EINVAL;
  long ret = -ESRCH;
  bool user = which == IOPRIO_WHO_USER;
  bool any_ok = false;
  irq_save_guard g;
  bool found = for_each_ioprio_target(which, who, [&](task_struct *t) {
    int r = set_task_ioprio(t, ioprio);
    // For a user, the first failure stops the whole walk and is returned; tasks already visited
    // keep their new priority.
    if (r && user) {
      ret = r;
      return false;
    }
    if (!r) any_ok = true;
    ret = r;
    return r == 0;
  });
  if (!found) return -ESRCH;
  if (user && ret == 0 && !any_ok) return -ESRCH;
  return ret;
}

extern "C" long sys_ioprio_get(int which, int who) {
  if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER) return -EINVAL;
  long ret = -ESRCH;
  irq_save_guard g;
  for_each_ioprio_target(which, who, [&](task_struct *t) {
    int p = get_task_ioprio(t);
    // -ESRCH doubles as "nothing seen yet". Priorities aren't negative, so the two can't be
    // confused, and it remains the answer if no task matches.
    ret = ret == -ESRCH ? p : ioprio_pick_best((u16)ret, (u16)p);
    return true;
  });
  return ret;
}
