// Interval timers: ITIMER_REAL on the monotonic clock, sending SIGALRM to
// the process, and alarm() on top of it. The CPU-time timers ITIMER_VIRTUAL
// and ITIMER_PROF count the process's CPU time in ticks; the CPU-time clock
// code checks, reloads and signals them.
#include <veska/itimer.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/kernel.h>
#include <veska/jiffies.h>
#include <veska/posix-timers.h>
#include <veska/printk.h>
#include <veska/sched/rq.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/string.h>
#include <mips/irqflags.h>
#include <mips/uaccess.h>

namespace {

// Runs in the timer interrupt and leaves the timer idle after one expiry; the interval in
// it_real_incr is not applied here.
hrtimer_restart itimer_real_fire(hrtimer *timer) {
  signal_group *sig = container_of(timer, signal_group, real_timer);
  (void)signal_kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
  return HRTIMER_NORESTART;
}

// The unsigned cast rejects negative microseconds with the same comparison: -1 becomes 4294967295.
bool timeval_valid(const timeval &tv) { return tv.tv_sec >= 0 && (u32)tv.tv_usec < 1000000u; }

// Widened before multiplying, since 3 seconds in nanoseconds already exceeds a signed 32-bit
// value.
ktime_t timeval_ns(const timeval &tv) { return (ktime_t)tv.tv_sec * NSEC_PER_SEC + (ktime_t)tv.tv_usec * 1000; }

// Callers keep interrupts off, so the timer cannot expire between reading the time left and
// testing whether it is active.
timeval itimer_real_remaining(signal_group *sig) {
  ktime_t rem = __hrtimer_get_remaining(&sig->real_timer, false);
  if (hrtimer_active(&sig->real_timer)) {
    // Expired but its callback has not finished: still running, just.
    if (rem <= 0) rem = 1000;
  } else {
    // An idle timer keeps its last expiry, so the difference computed above means nothing.
    rem = 0;
  }
  return ns_to_timeval(rem);
}

// Index 0 is ITIMER_PROF, 1 ITIMER_VIRTUAL, as the CPU-time code keeps them.
int cpu_index(int which) { return which == ITIMER_PROF ? 0 : 1; }

void itimer_cpu_get(int which, itimerval *out) {
  int idx = cpu_index(which);
  cpu_itimer *it = &current->signal->it[idx];
  irq_save_guard g;
  u64 v = it->expires, i = it->incr;
  if (v) {
    // The stored expiry is a point on the process's CPU clock, not a span, so the time used so far
    // is subtracted. ITIMER_PROF counts user plus system time, ITIMER_VIRTUAL user time alone.
    task_cputime c;
    group_cputimer_read(current, &c);
    u64 t = idx == 0 ? c.utime + c.stime : c.utime;
    // Unsigned subtraction would wrap once the clock is past the expiry: 100 against 103 gives 1,
    // against 90 gives 10.
    v = v < t ? 1 : v - t;
  }
  jiffies_to_timeval((unsigned long)v, &out->it_value);
  jiffies_to_timeval((unsigned long)i, &out->it_interval);
}

// The nanoseconds by which whole ticks exceed the time asked for.
u32 tick_error(u64 ticks, const timeval &tv) {
  s64 want = timeval_ns(tv), got = (s64)ticks * TICK_NSEC;
  return got > want ? (u32)(got - want) : 0;
}

void itimer_cpu_set(int which, const itimerval *nv, itimerval *old) {
  int idx = cpu_index(which);
  cpu_itimer *it = &current->signal->it[idx];
  u64 v = timeval_to_jiffies(&nv->it_value), i = timeval_to_jiffies(&nv->it_interval);
  u32 err = tick_error(v, nv->it_value), ierr = tick_error(i, nv->it_interval);
  u64 ov, oi;
  {
    irq_save_guard g;
    ov = it->expires;
    oi = it->incr;
    if (ov || v) {
      // The current tick is already partly over, so one more is added to keep the timer from
      // ending early: 2 ticks become 3.
      if (v) v += 1;
      // Takes both values by address, so the new expiry is stored only after this call.
      cpu_itimer_set_process(current, idx, &v, &ov);
    }
    it->expires = v;
    it->incr = i;
    // Computed before the extra tick was added, so it covers the rounding alone.
    it->error = err;
    it->incr_error = ierr;
  }
  if (old) {
    jiffies_to_timeval((unsigned long)ov, &old->it_value);
    jiffies_to_timeval((unsigned long)oi, &old->it_interval);
  }
}

}  // namespace

void itimer_real_init(signal_group *sig) {
  hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  // Must follow hrtimer_init(), which clears the whole timer, callback included.
  sig->real_timer.function = itimer_real_fire;
  sig->it_real_incr = 0;
}

int itimer_get(int which, itimerval *out) {
  signal_group *sig = current->signal;
  if (which == ITIMER_VIRTUAL || which == ITIMER_PROF) {
    itimer_cpu_get(which, out);
    return 0;
  }
  if (which != ITIMER_REAL) return -EINVAL;
  // Held over both reads, so the value and interval belong to the same setting.
  irq_save_guard g;
  out->it_value = itimer_real_remaining(sig);
  out->it_interval = ns_to_timeval((s64)sig->it_real_incr);
  return 0;
}

int itimer_set(int which, const itimerval *nv, itimerval *old) {
  if (!timeval_valid(nv->it_value) || !timeval_valid(nv->it_interval)) return -EINVAL;
  if (which == ITIMER_VIRTUAL || which == ITIMER_PROF) {
    itimer_cpu_set(which, nv, old);
    return 0;
  }
  if (which != ITIMER_REAL) return -EINVAL;
  signal_group *sig = current->signal;
  for (;;) {
    unsigned long flags = arch_local_irq_save();
    // Read before the cancel, after which the timer would report nothing left; a retry reads it
    // again.
    if (old) {
      old->it_value = itimer_real_remaining(sig);
      old->it_interval = ns_to_timeval((s64)sig->it_real_incr);
    }
    if (hrtimer_try_to_cancel(&sig->real_timer) < 0) {
      // The callback is still running; interrupts are let in again before the next try.
      arch_local_irq_restore(flags);
      continue;
    }
    ktime_t expires = timeval_ns(nv->it_value);
    // A zero value disarms the timer and drops the interval, even if the caller gave a nonzero
    // one.
    if (expires) {
      sig->it_real_incr = (u64)timeval_ns(nv->it_interval);
      hrtimer_start(&sig->real_timer, expires, HRTIMER_MODE_REL);
    } else {
      sig->it_real_incr = 0;
    }
    arch_local_irq_restore(flags);
    return 0;
  }
}

unsigned int itimer_alarm_set(unsigned int seconds) {
  // A larger count would turn negative in tv_sec and be refused by itimer_set(), leaving old
  // unfilled.
  if (seconds > 0x7fffffffu) seconds = 0x7fffffffu;
  itimerval nv = {{0, 0}, {(s32)seconds, 0}}, old;
  (void)itimer_set(ITIMER_REAL, &nv, &old);
  // For example, 4.3 seconds left returns 4, 4.6 returns 5 and 0.2 returns 1.
  unsigned int left = (unsigned int)old.it_value.tv_sec;
  // Rounded to the nearest second, and never 0 for a pending alarm.
  if ((!left && old.it_value.tv_usec) || old.it_value.tv_usec >= 500000) left++;
  return left;
}

extern "C" long sys_getitimer(int which, u32 uvalue) {
  if (!uvalue) return -EFAULT;
  itimerval v;
  int r = itimer_get(which, &v);
  if (r) return r;
  return copy_to_user(uvalue, &v, sizeof v) ? -EFAULT : 0;
}

extern "C" long sys_setitimer(int which, u32 unew, u32 uold) {
  itimerval nv, old;
  if (unew) {
    if (copy_from_user(&nv, unew, sizeof nv)) return -EFAULT;
  } else {
    // A null new value acts as all zeros and so disarms the timer.
    memset(&nv, 0, sizeof nv);
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
             current->comm);
    }
  }
  int r = itimer_set(which, &nv, uold ? &old : nullptr);
  if (r || !uold) return r;
  // The new setting is already in force here; a failed copy does not undo it.
  return copy_to_user(uold, &old, sizeof old) ? -EFAULT : 0;
}

extern "C" long sys_alarm(unsigned int seconds) { return (long)itimer_alarm_set(seconds); }
