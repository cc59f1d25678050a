// The delivery loop run on the way back to user mode: default actions,
// group stop and continue with the parent's notifications, and the
// bookkeeping after a handler frame was built.
#include <veska/signal.h>
#include <veska/bug.h>
#include <veska/coredump.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/ptrace.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/task_work.h>
#include <mips/irqflags.h>
#include <mips/thread_info.h>

namespace {

bool in_class(int sig, u32 mask) { return sig >= 1 && sig < SIGRTMIN && ((mask >> (sig - 1)) & 1); }

}  // namespace

void signal_notify_parent_stop(task_struct *tsk, bool for_tracer, int why) {
  task_struct *t = for_tracer ? tsk : tsk->group_leader;
  task_struct *parent = for_tracer ? tsk->parent : t->real_parent;
  if (!parent) return;
  siginfo info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGCHLD;
  info.si_code = why;
  info.f[0] = (u32)__task_pid_nr_ns(t, PIDTYPE_PID, task_active_pid_ns(parent));
  info.f[1] = t->real_cred->uid;
  info.f[2] = why == CLD_CONTINUED_CODE ? SIGCONT : why == CLD_STOPPED_CODE ? (t->signal->group_exit_code & 0x7f)
                                                                               : (t->exit_code & 0x7f);
  irq_save_guard g;
  sighand *sh = parent->sighand;
  if (sh) {
    const k_sigaction &a = sh->action[SIGCHLD - 1];
    if (a.sa_handler != SIG_IGN && !(a.sa_flags & SA_NOCLDSTOP)) signal_send_group_locked(SIGCHLD, &info, parent);
  }
  // The waiter looks for the child it reports (the group leader of a group
  // stop), not for whichever thread happened to complete the stop.
  signal_wake_up_parent(t, parent);
}

bool signal_notify_parent(task_struct *tsk, int sig) {
  task_struct *parent = tsk->parent;
  // A parent that executed another program since does not know the
  // child's own death signal.
  if (sig != SIGCHLD && tsk->parent_exec_id != parent->self_exec_id) sig = SIGCHLD;
  siginfo info;
  memset(&info, 0, 32);
  info.si_signo = sig;
  info.f[0] = (u32)__task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
  info.f[1] = tsk->real_cred->uid;
  u64 ut = tsk->user_ticks + tsk->signal->user_ticks, st = tsk->system_ticks + tsk->signal->system_ticks;
  info.f[3] = (u32)jiffies_64_to_clock_t(ut);
  info.f[4] = (u32)jiffies_64_to_clock_t(st);
  int status = tsk->exit_code & 0x7f;
  if (tsk->exit_code & 0x80) {
    info.si_code = __SI_CHLD | 3;  // dumped
  } else if (status) {
    info.si_code = __SI_CHLD | 2;  // killed
  } else {
    info.si_code = __SI_CHLD | 1;  // exited
    status = tsk->exit_code >> 8;
  }
  info.f[2] = (u32)status;
  bool autoreap = false;
  sighand *psig = parent->sighand;
  if (!tsk->ptrace && sig == SIGCHLD && psig) {
    const k_sigaction &act = psig->action[SIGCHLD - 1];
    if (act.sa_handler == SIG_IGN || (act.sa_flags & SA_NOCLDWAIT)) {
      autoreap = true;
      if (act.sa_handler == SIG_IGN) sig = 0;
    }
  }
  if (sig > 0 && sig <= _NSIG && psig) signal_send_group_locked(sig, &info, parent);
  signal_wake_up_parent(tsk, parent);
  return autoreap;
}

namespace {

// This task's share of a group stop; true when it completed the stop and
// the parent is to be told.
bool group_stop_participate(task_struct *t) {
  signal_group *sg = t->signal;
  bool consume = t->jobctl & JOBCTL_STOP_CONSUME;
  t->jobctl &= ~(JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED);
  if (!consume) return false;
  if (sg->group_stop_count == 0) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "kernel/signal: group stop count already zero\n");
    }
  } else {
    sg->group_stop_count--;
  }
  if (sg->group_stop_count == 0 && !(sg->flags & SIGNAL_STOP_STOPPED)) {
    sg->flags = SIGNAL_STOP_STOPPED;
    return true;
  }
  return false;
}

// Whether t is traced by someone other than its real parent.
bool ptrace_reparented(task_struct *t) { return t->real_parent != t->parent; }

}  // namespace

bool signal_group_stop(int signr) {
  task_struct *t = current;
  signal_group *sg = t->signal;
  if (!(t->jobctl & JOBCTL_STOP_PENDING)) {
    if (!(t->jobctl & JOBCTL_STOP_DEQUEUED) || (sg->flags & SIGNAL_GROUP_EXIT) || sg->group_exit_task) return false;
    if (!(sg->flags & SIGNAL_STOP_STOPPED)) sg->group_exit_code = signr;
    sg->group_stop_count = 0;
    unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | (signr & JOBCTL_STOP_SIGMASK);
    t->jobctl = (t->jobctl & ~JOBCTL_STOP_SIGMASK) | gstop;
    sg->group_stop_count++;
    for (task_struct *o = next_thread(t); o != t; o = next_thread(o)) {
      if (o->exit_state || (o->task_flags & PF_EXITING) || (o->run_state & __TASK_STOPPED)) continue;
      if (sigismember(&o->pending.signal, SIGKILL)) continue;
      o->jobctl = (o->jobctl & ~JOBCTL_STOP_SIGMASK) | gstop;
      sg->group_stop_count++;
      if (o->ptrace & PT_SEIZED) {
        // A seized thread reports the stop as a trap instead.
        o->jobctl |= JOBCTL_TRAP_NOTIFY;
        signal_wake_task(o, (o->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
      } else {
        signal_wake_task(o, 0);
      }
    }
  }
  if (t->ptrace) {
    t->jobctl |= JOBCTL_TRAP_STOP;
    return false;
  }
  bool notify = group_stop_participate(t);
  set_current_state(TASK_STOPPED);
  recalc_sigpending();
  arch_local_irq_enable();
  if (notify) signal_notify_parent_stop(t, false, CLD_STOPPED_CODE);
  schedule();
  arch_local_irq_disable();
  return true;
}

void ptrace_stop_for_trace(int exit_code, int why, bool clear_code, siginfo *info) {
  task_struct *t = current;
  // Interrupts are off (the handler lock). The state is set first so that
  // a resume between here and the switch is not lost.
  set_current_state(TASK_TRACED);
  t->last_siginfo = info;
  t->exit_code = exit_code;
  bool gstop_done = false;
  if (why == CLD_STOPPED_CODE && (t->jobctl & JOBCTL_STOP_PENDING)) gstop_done = group_stop_participate(t);
  t->jobctl &= ~JOBCTL_TRAP_STOP;
  if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP) t->jobctl &= ~JOBCTL_TRAP_NOTIFY;
  t->jobctl &= ~JOBCTL_TRAPPING;
  if (t->ptrace) {
    signal_notify_parent_stop(t, true, why);
    if (gstop_done && ptrace_reparented(t)) signal_notify_parent_stop(t, false, why);
    arch_local_irq_enable();
    schedule();
  } else {
    // The tracer went away meanwhile: only a completed group stop is told.
    if (gstop_done) signal_notify_parent_stop(t, false, why);
    __set_current_state(TASK_RUNNING);
    if (clear_code) t->exit_code = 0;
    arch_local_irq_enable();
  }
  arch_local_irq_disable();
  t->last_siginfo = nullptr;
  t->jobctl &= ~JOBCTL_LISTENING;
  task_recalc_sigpending(t);
  arch_local_irq_enable();
}

void ptrace_report_trap(int exit_code) {
  BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
  task_works_run();
  siginfo info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGTRAP;
  info.si_code = exit_code;
  info.f[0] = (u32)task_pid_vnr(current);
  info.f[1] = current_uid_val();
  arch_local_irq_disable();
  ptrace_stop_for_trace(exit_code, CLD_TRAPPED_CODE, true, &info);
}

namespace {

// The job-control trap of a tracee (trap for stop or notify pending). Kept
// out of line, with the tracee's signal stop below, so that untraced
// delivery does not pay for them.
noinline __attribute__((cold)) void jobctl_trap(task_struct *t) {
  int signr = t->jobctl & JOBCTL_STOP_SIGMASK;
  if (t->ptrace & PT_SEIZED) {
    if (!t->signal->group_stop_count && !(t->signal->flags & SIGNAL_STOP_STOPPED)) signr = SIGTRAP;
    static bool warned;
    if (!signr && !warned) {
      warned = true;
      printk(KERN_WARNING "kernel/signal: trap stop without a signal\n");
    }
    siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = signr;
    info.si_code = signr | (PTRACE_EVENT_STOP << 8);
    info.f[0] = (u32)task_pid_vnr(t);
    info.f[1] = current_uid_val();
    ptrace_stop_for_trace(info.si_code, CLD_STOPPED_CODE, false, &info);
  } else {
    ptrace_stop_for_trace(signr, CLD_STOPPED_CODE, false, nullptr);
    t->exit_code = 0;
  }
}

// A dequeued signal shown to the tracer first: the signal to go on with,
// or 0 when the tracer discarded it or it was queued again.
noinline __attribute__((cold)) int ptrace_signal(int signr, siginfo *info) {
  task_struct *t = current;
  t->jobctl |= JOBCTL_STOP_DEQUEUED;
  ptrace_stop_for_trace(signr, CLD_TRAPPED_CODE, false, info);
  arch_local_irq_disable();
  signr = t->exit_code;
  if (!signr) return 0;
  t->exit_code = 0;
  if (signr != info->si_signo) {
    memset(info, 0, sizeof *info);
    info->si_signo = signr;
    info->si_code = SI_USER;
    task_struct *tracer = t->parent;
    info->f[0] = tracer ? (u32)task_tgid_nr_ns(tracer, task_active_pid_ns(t)) : 0;
    info->f[1] = tracer ? tracer->real_cred->uid : 0;
  }
  if (sigismember(&t->blocked, signr)) {
    signal_send_locked(signr, info, t, false);
    return 0;
  }
  return signr;
}

}  // namespace

namespace {

// The whole loop. `first`, when not 0, is a signal the fast path below has
// already taken, with interrupts still off and nothing else to do first.
noinline bool get_next_slow(signal_delivery *d, int first) {
  task_struct *t = current;
  sighand *sh = t->sighand;
  int signr = first;
  if (first) goto taken;
  // Queued task work runs first; with none queued there is nothing to take.
  if (__atomic_load_n(&t->task_works, __ATOMIC_ACQUIRE)) task_works_run();
relock:
  arch_local_irq_disable();
  if (t->signal->flags & (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)) {
    int why = (t->signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED_CODE : CLD_STOPPED_CODE;
    t->signal->flags &= ~(SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED);
    arch_local_irq_enable();
    signal_notify_parent_stop(t, false, why);
    task_struct *leader = t->group_leader;
    if (leader->ptrace && leader->parent != leader->real_parent) signal_notify_parent_stop(leader, true, why);
    goto relock;
  }
  for (;;) {
    if (__builtin_expect(t->jobctl & (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK), 0)) {
      if ((t->jobctl & JOBCTL_STOP_PENDING) && signal_group_stop(0)) goto relock;
      if (t->jobctl & JOBCTL_TRAP_MASK) {
        jobctl_trap(t);
        goto relock;
      }
    }
    signr = dequeue_signal(t, &t->blocked, &d->info);
    if (!signr) break;
    if (t->ptrace && signr != SIGKILL) {
      signr = ptrace_signal(signr, &d->info);
      if (!signr) continue;
    }
  taken:
    k_sigaction *ka = &sh->action[signr - 1];
    if (ka->sa_handler == SIG_IGN) continue;
    if (ka->sa_handler != SIG_DFL) {
      d->ka = *ka;
      if (ka->sa_flags & SA_RESETHAND) ka->sa_handler = SIG_DFL;
      break;
    }
    if (in_class(signr, SIG_KERNEL_IGNORE_MASK)) continue;
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && signr != SIGKILL && signr != SIGSTOP) continue;
    if (in_class(signr, SIG_KERNEL_STOP_MASK)) {
      if (signr != SIGSTOP) {
        arch_local_irq_enable();
        if (current_pgrp_is_orphaned()) goto relock;
        arch_local_irq_disable();
      }
      if (signal_group_stop(signr)) goto relock;
      continue;
    }
    arch_local_irq_enable();
    t->task_flags |= PF_SIGNALED;
    int code = signr;
    if (in_class(signr, SIG_KERNEL_COREDUMP_MASK)) {
      if (print_fatal_signals) printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
      // A made dump leaves the group exit code with 0x80 set, which the
      // group exit below takes over.
      do_coredump(&d->info);
    }
    group_exit_all(code);
  }
  arch_local_irq_enable();
  d->sig = signr;
  return signr > 0;
}

}  // namespace

bool signal_get_next(signal_delivery *d) {
  task_struct *t = current;
  // The common case in a frame of its own: no task work, no notification,
  // stop or trap waiting, not traced, and the first signal taken has a
  // handler (or none is pending). Anything else goes through the loop.
  if (likely(!__atomic_load_n(&t->task_works, __ATOMIC_ACQUIRE) && !t->ptrace)) {
    arch_local_irq_disable();
    if (likely(!(t->signal->flags & (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)) &&
               !(t->jobctl & (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)))) {
      int signr = dequeue_signal(t, &t->blocked, &d->info);
      if (!signr) {
        arch_local_irq_enable();
        d->sig = 0;
        return false;
      }
      k_sigaction *ka = &t->sighand->action[signr - 1];
      if (ka->sa_handler == SIG_IGN || ka->sa_handler == SIG_DFL) return get_next_slow(d, signr);
      d->ka = *ka;
      if (ka->sa_flags & SA_RESETHAND) ka->sa_handler = SIG_DFL;
      arch_local_irq_enable();
      d->sig = signr;
      return true;
    }
    arch_local_irq_enable();
  }
  return get_next_slow(d, 0);
}

void signal_exit_thread(task_struct *t) {
  signal_group *sg = t->signal;
  if (thread_group_empty(t) || (sg->flags & SIGNAL_GROUP_EXIT)) {
    t->task_flags |= PF_EXITING;
    return;
  }
  bool notify = false;
  {
    irq_save_guard g;
    t->task_flags |= PF_EXITING;
    if (signal_pending(t)) {
      // The shared signals it does not block go to a thread that stays.
      sigset_t unblocked;
      for (int i = 0; i < _NSIG_WORDS; i++) unblocked.sig[i] = ~t->blocked.sig[i];
      signal_retarget_shared(t, &unblocked);
    }
    // Its share of a group stop in progress counts as done.
    if ((t->jobctl & JOBCTL_STOP_PENDING) && (t->jobctl & JOBCTL_STOP_CONSUME)) {
      t->jobctl &= ~(JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED);
      if (sg->group_stop_count && !--sg->group_stop_count && !(sg->flags & SIGNAL_STOP_STOPPED)) {
        sg->flags = SIGNAL_STOP_STOPPED;
        notify = true;
      }
    }
  }
  if (notify) signal_notify_parent_stop(t, false, CLD_STOPPED_CODE);
}
