// The signal system calls of the o32 interface: sending, the blocked set,
// actions, waiting for signals, the alternate stack and the restart call.
#include <veska/signal.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <mips/irqflags.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

namespace {

// A kill-style record. One with a code of 0 or above is only ever read as
// its first 32 bytes; a negative code (tkill's) is copied out whole.
void info_kill(siginfo *info, int sig, int code) {
  // The short form, the common one, is cleared inline.
  if (code < 0) memset(info, 0, sizeof *info);
  else __builtin_memset(info, 0, 32);
  info->si_signo = sig;
  info->si_code = code;
  // The sender is named by its thread group id, not the id of the calling thread, so tkill from a
  // secondary thread reports the whole process as its source.
  info->f[0] = (u32)task_tgid_vnr(current);
  info->f[1] = current_uid_val();
}

// A process group or every process; out of line, so the common kill of one
// process does not carry this walk's frame.
noinline int kill_many(int pid, int sig, siginfo *info) {
  irq_save_guard g;
  if (pid != -1) {
    // A pid of 0 picks the caller's own process group, and anything below -1 names a group by its
    // negated number: -42 signals group 42.
    struct pid *pg = pid ? find_vpid(-pid) : current->group_leader->pids[PIDTYPE_PGID].pid;
    return signal_send_pgrp(sig, info, pg);
  }
  int retval = 0, count = 0;
  task_struct *p;
  for_each_process(p) {
    // The broadcast for pid -1 spares process 1 and the caller's own thread group.
    if (task_pid_vnr(p) > 1 && p->tgid != current->tgid) {
      int err = signal_send_group_checked(sig, info, p);
      ++count;
      // The last result other than -EPERM wins, while refused processes still count as found. With
      // one target refused and another signalled the result is 0; -ESRCH is left for a walk that
      // met no candidate at all.
      if (err != -EPERM) retval = err;
    }
  }
  return count ? retval : -ESRCH;
}

int send_thread(int tgid, int pid, int sig, siginfo *info) {
  struct pid *p = find_vpid(pid);
  task_struct *t = p ? pid_task(p, PIDTYPE_PID) : nullptr;
  // A tgid of 0 skips the group check, which is how tkill calls this. A positive one guards
  // against a thread id that was reused by another process.
  if (!t || (tgid > 0 && t->tgid != tgid)) return -ESRCH;
  int r = signal_permission_check(sig, info, t);
  // Signal 0 ends here: the caller learns whether the thread exists and may be signalled, and
  // nothing is sent.
  if (!r && sig) {
    r = signal_send_info(sig, info, t, false);
    // The thread was found and the permission check passed, so one that can no longer take the
    // signal counts as success, as if it had exited just after delivery.
    if (r == -ESRCH) r = 0;
  }
  return r;
}

int copy_sigset(sigset_t *s, u32 uaddr) { return copy_from_user(s, uaddr, sizeof *s) ? -EFAULT : 0; }

// A user-forged record may not claim to come from the kernel or kill().
int check_queued_info(int pid, int sig, siginfo *info, u32 uinfo) {
  if (copy_from_user(info, uinfo, sizeof *info)) return -EFAULT;
  // SI_TKILL needs its own test because it is negative and would pass the check for kernel and
  // kill codes. A caller queueing to its own process id may use any code.
  if (pid != task_tgid_vnr(current) && (info->si_code >= 0 || info->si_code == SI_TKILL)) return -EPERM;
  info->si_signo = sig;
  return 0;
}

}  // namespace

extern "C" {

long sys_kill(int pid, int sig) {
  if (pid > 0) {
    int r = signal_kill_own_process(pid, sig);
    // A positive result means the shortcut did not handle the call and the general path below
    // must; 0 or an error is final.
    if (r <= 0) return r;
  }
  siginfo info;
  info_kill(&info, sig, SI_USER);
  if (pid > 0) return signal_send_pid_nr(sig, &info, pid);
  return kill_many(pid, sig, &info);
}

long sys_tkill(int pid, int sig) {
  if (pid <= 0) return -EINVAL;
  siginfo info;
  info_kill(&info, sig, SI_TKILL);
  return send_thread(0, pid, sig, &info);
}

long sys_tgkill(int tgid, int pid, int sig) {
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  siginfo info;
  info_kill(&info, sig, SI_TKILL);
  return send_thread(tgid, pid, sig, &info);
}

long sys_rt_sigqueueinfo(int pid, int sig, u32 uinfo) {
  siginfo info;
  if (int r = check_queued_info(pid, sig, &info, uinfo)) return r;
  return signal_send_pid_nr(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, u32 uinfo) {
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  siginfo info;
  if (int r = check_queued_info(pid, sig, &info, uinfo)) return r;
  return send_thread(tgid, pid, sig, &info);
}

long sys_rt_sigaction(int sig, u32 act, u32 oact, u32 size) {
  if (size != sizeof(sigset_t)) return -EINVAL;
  k_sigaction n, o;
  if (act && copy_from_user(&n, act, sizeof n)) return -EFAULT;
  int r = signal_do_sigaction(sig, act ? &n : nullptr, oact ? &o : nullptr);
  // The old action is copied out only after success. By then the new one is installed, and it
  // stays so even when this copy fails.
  if (!r && oact && copy_to_user(oact, &o, sizeof o)) return -EFAULT;
  return r;
}

long sys_rt_sigprocmask(int how, u32 nset, u32 oset, u32 size) {
  if (size != sizeof(sigset_t)) return -EINVAL;
  // Saved before any change, so oset receives the previous mask even if it points to the same
  // memory as nset. A null nset makes the call a plain query.
  sigset_t old = current->blocked;
  if (nset) {
    sigset_t n;
    if (copy_sigset(&n, nset)) return -EFAULT;
    sigdelset(&n, SIGKILL);
    sigdelset(&n, SIGSTOP);
    if (int r = sigprocmask(how, &n, nullptr)) return r;
  }
  if (oset && copy_to_user(oset, &old, sizeof old)) return -EFAULT;
  return 0;
}

long sys_sigprocmask(int how, u32 nset, u32 oset) {
  u32 old = current->blocked.sig[0];
  if (nset) {
    u32 w;
    if (get_user_u32(w, nset)) return -EFAULT;
    w &= ~SIG_KERNEL_ONLY_MASK;
    // Starting from the full current mask keeps the words beyond the first as they are, since this
    // older call carries only 32 bits. With a first word of 0x3, SIG_UNBLOCK of 0x2 leaves 0x1.
    sigset_t n = current->blocked;
    switch (how) {
      case SIG_BLOCK: n.sig[0] |= w; break;
      case SIG_UNBLOCK: n.sig[0] &= ~w; break;
      case SIG_SETMASK: n.sig[0] = w; break;
      default: return -EINVAL;
    }
    signal_set_current_blocked(&n);
  }
  if (oset && put_user_u32(old, oset)) return -EFAULT;
  return 0;
}

long sys_rt_sigpending(u32 uset, u32 size) {
  // Shorter sizes are accepted, unlike in the other calls, because sys_sigpending passes 4 to get
  // just the first word.
  if (size > sizeof(sigset_t)) return -EINVAL;
  sigset_t s;
  {
    // The private and shared sets are read as one snapshot. The copy to user memory waits until
    // the guard is gone, as it may fault.
    irq_save_guard g;
    for (int i = 0; i < _NSIG_WORDS; i++)
      s.sig[i] = (current->pending.signal.sig[i] | current->signal->shared_pending.signal.sig[i]) &
                 current->blocked.sig[i];
  }
  return copy_to_user(uset, &s, size) ? -EFAULT : 0;
}

long sys_sigpending(u32 uset) { return sys_rt_sigpending(uset, 4); }

long sys_rt_sigtimedwait(u32 uset, u32 uinfo, u32 uts, u32 size) {
  if (size != sizeof(sigset_t)) return -EINVAL;
  sigset_t these;
  if (copy_sigset(&these, uset)) return -EFAULT;
  long timeout = 0x7fffffff;
  if (uts) {
    s32 ts[2];
    if (copy_from_user(ts, uts, sizeof ts)) return -EFAULT;
    if (ts[0] < 0 || (u32)ts[1] >= 1000000000u) return -EINVAL;
    u64 ns = (u64)(u32)ts[0] * 1000000000ull + (u32)ts[1];
    u64 tick_ns = 1000000000ull / HZ;
    // Rounds up so the wait is never short, then adds a tick for the one already under way. With
    // HZ at 250 a tick is 4000000 ns, so 5 ms becomes 2 ticks and then 3. A zero time stays 0 and
    // only polls.
    u64 ticks = (ns + tick_ns - 1) / tick_ns;
    timeout = ticks ? (long)(ticks + 1 > 0x7fffffff ? 0x7fffffff : ticks + 1) : 0;
  }
  sigdelset(&these, SIGKILL);
  sigdelset(&these, SIGSTOP);
  sigset_t mask;
  // dequeue_signal takes a set of signals to leave alone, so the wanted set is inverted.
  for (int i = 0; i < _NSIG_WORDS; i++) mask.sig[i] = ~these.sig[i];
  task_struct *t = current;
  siginfo info;
  int sig;
  {
    irq_save_guard g;
    sig = dequeue_signal(t, &mask, &info);
  }
  if (!sig && timeout) {
    {
      irq_save_guard g;
      // The waited-for signals are unblocked during the sleep so that their arrival wakes the
      // task; real_blocked holds the true mask until then.
      t->real_blocked = t->blocked;
      for (int i = 0; i < _NSIG_WORDS; i++) t->blocked.sig[i] &= ~these.sig[i];
      recalc_sigpending();
    }
    set_current_state(TASK_INTERRUPTIBLE);
    timeout = schedule_timeout(timeout);
    irq_save_guard g;
    // The mask is restored and the signal taken under one guard, so a waited-for signal cannot be
    // delivered to a handler in between.
    task_set_blocked(t, &t->real_blocked);
    sigemptyset(&t->real_blocked);
    sig = dequeue_signal(t, &mask, &info);
  }
  if (sig) {
    if (uinfo && siginfo_copy_to_user(uinfo, &info)) return -EFAULT;
    return sig;
  }
  // Time left over means some other signal ended the sleep; none left means the wait expired, or
  // was a poll that found nothing.
  return timeout ? -EINTR : -EAGAIN;
}

long sys_rt_sigsuspend(u32 uset, u32 size) {
  if (size != sizeof(sigset_t)) return -EINVAL;
  sigset_t n;
  if (copy_sigset(&n, uset)) return -EFAULT;
  current->saved_sigmask = current->blocked;
  signal_set_current_blocked(&n);
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  // The temporary mask stays in force on return, so the signal that ended the sleep can still be
  // delivered; the flag has saved_sigmask put back afterwards.
  thread_flag_set(current_thread_info(), TIF_RESTORE_SIGMASK);
  if (!signal_pending(current)) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "include/veska/thread_info: restore-mask flag set without a pending signal\n");
    }
  }
  return -ERESTARTNOHAND;
}

long sys_pause() {
  // A wakeup without a pending signal goes back to sleep.
  while (!signal_pending(current)) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
  return -ERESTARTNOHAND;
}

long sys_sigaltstack(u32 uss, u32 uoss) {
  task_struct *t = current;
  // Register 29 is the MIPS stack pointer, here as user mode left it on entry.
  u32 sp = thread_user_frame(current_thread_info())->regs[29];
  u32 old[3] = {t->sas_ss_sp, t->sas_ss_size,
                !t->sas_ss_size ? (u32)SS_DISABLE : signal_on_altstack(sp) ? (u32)SS_ONSTACK : 0u};
  if (uss) {
    u32 n[3];
    if (copy_from_user(n, uss, sizeof n)) return -EFAULT;
    // The stack cannot be replaced while the caller is running on it; a query with a null uss
    // still works.
    if (signal_on_altstack(sp)) return -EPERM;
    if (n[2] != 0 && n[2] != SS_ONSTACK && n[2] != SS_DISABLE) return -EINVAL;
    if (n[2] == SS_DISABLE) {
      n[0] = 0;
      n[1] = 0;
    } else if (n[1] < MINSIGSTKSZ) {
      return -ENOMEM;
    }
    t->sas_ss_sp = n[0];
    t->sas_ss_size = n[1];
  }
  if (uoss && copy_to_user(uoss, old, sizeof old)) return -EFAULT;
  return 0;
}

long sys_restart_syscall() {
  restart_block *rb = &current->restart_block;
  return rb->fn ? rb->fn(rb) : do_no_restart_syscall(rb);
}

}  // extern "C"

// Unlike sys_sigaltstack, only an unreadable record is an error. Settings that call would refuse
// are skipped and leave the current stack in place.
int signal_restore_altstack(u32 uss, u32 sp) {
  u32 n[3];
  if (copy_from_user(n, uss, sizeof n)) return -EFAULT;
  task_struct *t = current;
  if (signal_on_altstack(sp)) return 0;
  if (n[2] != 0 && n[2] != SS_ONSTACK && n[2] != SS_DISABLE) return 0;
  if (n[2] == SS_DISABLE) {
    t->sas_ss_sp = 0;
    t->sas_ss_size = 0;
  } else if (n[1] >= MINSIGSTKSZ) {
    t->sas_ss_sp = n[0];
    t->sas_ss_size = n[1];
  }
  return 0;
}
