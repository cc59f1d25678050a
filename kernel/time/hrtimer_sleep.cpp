// Sleeps on high-resolution timers: an on-stack sleeper timer wakes the task
// at its expiry. nanosleep and its restart sleep interruptibly and report
// the time left; schedule_hrtimeout and usleep_range sleep in whatever state
// their caller chose.
//
// The sleeper's task pointer is the hand-over between the callback (hard
// interrupt) and the sleeping task: the callback clears it before waking,
// so once the timer is cancelled a cleared pointer means "expired" and a set
// one means "woken by someone else".
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/kernel.h>
#include <veska/ktime.h>
#include <veska/sched.h>
#include <mips/uaccess.h>

namespace {

// The o32 timespec in user memory: two 32-bit words.
[[nodiscard]] int timespec_from_user(timespec *ts, u32 uaddr) {
  if (!access_ok(uaddr, sizeof *ts)) return -EFAULT;
  u32 sec, nsec;
  if (__get_user_u32(sec, uaddr) || __get_user_u32(nsec, uaddr + 4)) return -EFAULT;
  ts->tv_sec = (s32)sec;
  ts->tv_nsec = (s32)nsec;
  return 0;
}

[[nodiscard]] int timespec_to_user(u32 uaddr, const timespec *ts) {
  if (!access_ok(uaddr, sizeof *ts)) return -EFAULT;
  if (__put_user_u32((u32)ts->tv_sec, uaddr) || __put_user_u32((u32)ts->tv_nsec, uaddr + 4)) return -EFAULT;
  return 0;
}

// Sleeps interruptibly until the timer fires or a signal is pending; other
// wake-ups go back to sleep. Starts from the timer's own expiries; a
// relative first start fixes them, later rounds are absolute. True when the
// timer expired.
bool hrtimer_sleep_loop(hrtimer_sleeper *t, hrtimer_mode mode) {
  hrtimer_init_sleeper(t, current);
  do {
    set_current_state(TASK_INTERRUPTIBLE);
    hrtimer_start_range_ns(
        &t->timer, hrtimer_get_softexpires(&t->timer),
        (unsigned long)(hrtimer_get_expires(&t->timer) - hrtimer_get_softexpires(&t->timer)), mode);
    if (READ_ONCE(t->task)) schedule();
    hrtimer_cancel(&t->timer);
    mode = HRTIMER_MODE_ABS;
  } while (READ_ONCE(t->task) && !signal_pending(current));
  __set_current_state(TASK_RUNNING);
  return READ_ONCE(t->task) == nullptr;
}

// 1 after writing the time left to `rmtp`, 0 when none is left, -EFAULT.
int hrtimer_update_remaining(const hrtimer *timer, u32 rmtp) {
  ktime_t rem = __hrtimer_get_remaining(timer, false);
  if (rem <= 0) return 0;
  timespec ts = ns_to_timespec(rem);
  if (timespec_to_user(rmtp, &ts)) return -EFAULT;
  return 1;
}

}  // namespace

hrtimer_restart hrtimer_sleeper_wake(hrtimer *timer) {
  hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
  task_struct *task = t->task;
  WRITE_ONCE(t->task, nullptr);
  if (task) wake_up_process(task);
  return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task) {
  sl->timer.function = hrtimer_sleeper_wake;
  sl->task = task;
}

int schedule_hrtimeout_clock(ktime_t *expires, unsigned long delta, hrtimer_mode mode, int clock_id) {
  // Nothing to wait for: do not even give up the processor.
  if (expires && *expires == 0) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  if (!expires) {
    schedule();
    return -EINTR;
  }

  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clock_id, mode);
  hrtimer_init_sleeper(&t, current);
  hrtimer_start_range_ns(&t.timer, *expires, delta, mode);
  if (READ_ONCE(t.task)) schedule();
  hrtimer_cancel(&t.timer);
  __set_current_state(TASK_RUNNING);
  return READ_ONCE(t.task) ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, hrtimer_mode mode) {
  return schedule_hrtimeout_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode) {
  return schedule_hrtimeout_range(expires, 0, mode);
}

void usleep_range(unsigned long min, unsigned long max) {
  // 32-bit products: callers keep both spans below 2^32 ns.
  ktime_t expires = (u32)min * 1000u;
  unsigned long delta = (u32)(max - min) * 1000u;
  __set_current_state(TASK_UNINTERRUPTIBLE);
  (void)schedule_hrtimeout_range(&expires, delta, HRTIMER_MODE_REL);
}

long hrtimer_do_nanosleep(const timespec64 *req, u32 rmtp, hrtimer_mode mode, int clock_id) {
  // Real-time and deadline tasks get the time they asked for.
  u64 slack = rt_task(current) ? 0 : current->timer_slack_ns;
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clock_id, mode);
  hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ktime(*req), slack);
  if (hrtimer_sleep_loop(&t, mode)) return 0;

  // An absolute sleep is simply made again with the same arguments.
  if (!(mode & HRTIMER_MODE_REL)) return -ERESTARTNOHAND;
  if (rmtp) {
    int r = hrtimer_update_remaining(&t.timer, rmtp);
    if (r <= 0) return r;
  }
  // A relative one is continued to the same end, not started afresh.
  restart_block *restart = &current->restart_block;
  restart->fn = hrtimer_sleep_restart;
  restart->nanosleep.clockid = t.timer.base->clockid;
  restart->nanosleep.rmtp = rmtp;
  restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
  return -ERESTART_RESTARTBLOCK;
}

long hrtimer_sleep_restart(restart_block *restart) {
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
  hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
  if (hrtimer_sleep_loop(&t, HRTIMER_MODE_ABS)) return 0;
  u32 rmtp = restart->nanosleep.rmtp;
  if (rmtp) {
    int r = hrtimer_update_remaining(&t.timer, rmtp);
    if (r <= 0) return r;
  }
  // The block still describes this sleep.
  return -ERESTART_RESTARTBLOCK;
}

long sys_nanosleep(u32 rqtp, u32 rmtp) {
  timespec ts;
  if (timespec_from_user(&ts, rqtp)) return -EFAULT;
  if (ts.tv_sec < 0 || (u32)ts.tv_nsec >= (u32)NSEC_PER_SEC) return -EINVAL;
  timespec64 req = {ts.tv_sec, ts.tv_nsec};
  return hrtimer_do_nanosleep(&req, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
