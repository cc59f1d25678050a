// The POSIX clock table: the fixed clock ids and their operations, and the
// clock calls that dispatch through it. The per-process timers of
// timer_create run on the high-resolution clocks' entries.
//
// The CPU-time clocks (2, 3 and the negative ids) and the descriptor clocks
// of drivers have operations of their own; the alarm clocks (8, 9) are not
// part of the kernel and are unknown.
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/posix-clock.h>
#include <veska/posix-timers.h>
#include <veska/time.h>
#include <veska/timekeeping.h>
#include <veska/timex.h>

#include "../sys_uaccess.h"

namespace {

// Maps a clock id to a set of operations and runs the clock system calls through it. The init call
// fills the table by way of posix_timers_register_clock, which copies an entry only if it can read
// the time and the resolution. posix_clock_ops_get is the single lookup: ids from 0 up index the
// table, negative ids select the CPU-time or descriptor operations without touching it. The system
// calls look up the operations first, then move the user's structure in or out as two 32-bit
// words, and report an optional operation that is absent as an error.
posix_clock_ops posix_clocks[MAX_CLOCKS];

int hr_getres(int, timespec64 *ts) {
  *ts = {0, (s32)hrtimer_resolution};
  return 0;
}
int coarse_getres(int, timespec64 *ts) {
  *ts = {0, (s32)TICK_NSEC};
  return 0;
}
int realtime_get(int, timespec64 *ts) {
  getnstimeofday64(ts);
  return 0;
}
int realtime_set(int, const timespec64 *ts) { return settime_with_timezone(ts, nullptr); }
int realtime_adjust(int, timex *tx) { return adjtimex_apply(tx); }
int monotonic_get(int, timespec64 *ts) {
  ktime_get_ts64(ts);
  return 0;
}
int monotonic_raw_get(int, timespec64 *ts) {
  getrawmonotonic64(ts);
  return 0;
}
int realtime_coarse_get(int, timespec64 *ts) {
  *ts = current_kernel_time64();
  return 0;
}
int monotonic_coarse_get(int, timespec64 *ts) {
  *ts = monotonic_coarse_get64();
  return 0;
}
int boottime_get(int, timespec64 *ts) {
  *ts = ns_to_timespec64(ktime_get_with_offset(TK_OFFS_BOOT));
  return 0;
}
int tai_get(int, timespec64 *ts) {
  *ts = ns_to_timespec64(ktime_get_with_offset(TK_OFFS_TAI));
  return 0;
}
// Only TIMER_ABSTIME is looked at in flags. The clock id is passed on, so one function serves the
// four clocks that sleep.
int hr_nanosleep(int clock_id, int flags, const timespec64 *req, u32 rmtp) {
  return (int)hrtimer_do_nanosleep(req, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                   clock_id);
}

// The only entry here with set and adjust. For the others in this file clock_settime answers
// -EINVAL and clock_adjtime -EOPNOTSUPP.
constinit const posix_clock_ops clock_realtime = {
    .getres = hr_getres,
    .set = realtime_set,
    .get = realtime_get,
    .adjust = realtime_adjust,
    .timer_create = posix_hr_timer_create,
    .nanosleep = hr_nanosleep,
    .nanosleep_restart = hrtimer_sleep_restart,
    .timer_set = posix_hr_timer_set,
    .timer_delete = posix_hr_timer_del,
    .timer_get = posix_hr_timer_get,
};
// The timer and sleep slots shared by the monotonic, boot-time and TAI clocks.
#define HR_TIMERS                                                                                    \
  .timer_create = posix_hr_timer_create, .nanosleep = hr_nanosleep, .nanosleep_restart = hrtimer_sleep_restart, \
  .timer_set = posix_hr_timer_set, .timer_delete = posix_hr_timer_del, .timer_get = posix_hr_timer_get
constinit const posix_clock_ops clock_monotonic = {.getres = hr_getres, .get = monotonic_get, HR_TIMERS};
// Without a nanosleep slot, as for the two coarse clocks below, sys_clock_nanosleep returns
// -EOPNOTSUPP.
constinit const posix_clock_ops clock_monotonic_raw = {.getres = hr_getres, .get = monotonic_raw_get};
constinit const posix_clock_ops clock_realtime_coarse = {.getres = coarse_getres, .get = realtime_coarse_get};
constinit const posix_clock_ops clock_monotonic_coarse = {.getres = coarse_getres, .get = monotonic_coarse_get};
constinit const posix_clock_ops clock_boottime = {.getres = hr_getres, .get = boottime_get, HR_TIMERS};
constinit const posix_clock_ops clock_tai = {.getres = hr_getres, .get = tai_get, HR_TIMERS};
#undef HR_TIMERS

int __init posix_clocks_init() {
  posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
  posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
  posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
  posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
  posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
  posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
  posix_timers_register_clock(CLOCK_TAI, &clock_tai);
  return 0;
}
device_initcall(posix_clocks_init);

// Seconds are cut to the low 32 bits, the width of the user's field. A nonzero result means the
// copy failed; callers turn it into -EFAULT.
[[nodiscard]] int put_timespec(const timespec64 *ts, u32 uaddr) {
  u32 w[2] = {(u32)ts->tv_sec, (u32)ts->tv_nsec};
  return sys_copy_to_user(uaddr, w, 8);
}

[[nodiscard]] int get_timespec(timespec64 *ts, u32 uaddr) {
  // Signed words, so negative seconds stay negative when widened to timespec64.
  s32 w[2];
  if (sys_copy_from_user(w, uaddr, 8)) return -EFAULT;
  *ts = {w[0], w[1]};
  return 0;
}

}  // namespace

void posix_timers_register_clock(int clock_id, const posix_clock_ops *ops) {
  // The unsigned cast lets one comparison reject negative ids as well.
  if ((unsigned)clock_id >= MAX_CLOCKS) {
    printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
    return;
  }
  if (!ops->get) {
    printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
    return;
  }
  // A non-null getres is also what posix_clock_ops_get takes as the mark of a filled slot, so an
  // entry without it would never be found.
  if (!ops->getres) {
    printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
    return;
  }
  // The structure is copied; registering the same id again replaces the earlier entry.
  posix_clocks[clock_id] = *ops;
}

// Null means an unknown id. For negative ids the low three bits decide: -6 & 7 is 2, a CPU-time
// clock, while -5 & 7 is 3, a descriptor clock.
const posix_clock_ops *posix_clock_ops_get(int clock_id) {
  // Negative ids are CPU-time clocks, except those of descriptor clocks
  // (low bits 3), whose operations find their clock through the file.
  if (clock_id < 0) return (clock_id & 7) == 3 ? &posix_clock_dynamic_ops : &posix_cpu_clock_ops;
  if (clock_id >= MAX_CLOCKS || !posix_clocks[clock_id].getres) return nullptr;
  return &posix_clocks[clock_id];
}

long sys_clock_settime(int clock_id, u32 tp) {
  const posix_clock_ops *ops = posix_clock_ops_get(clock_id);
  // A clock that cannot be set gives -EINVAL, unlike the -EOPNOTSUPP of the sleep and adjust
  // calls, and does so before user memory is read.
  if (!ops || !ops->set) return -EINVAL;
  timespec64 ts;
  if (get_timespec(&ts, tp)) return -EFAULT;
  return ops->set(clock_id, &ts);
}

long sys_clock_gettime(int clock_id, u32 tp) {
  const posix_clock_ops *ops = posix_clock_ops_get(clock_id);
  if (!ops) return -EINVAL;
  timespec64 ts;
  // No null test is needed for table clocks, as registration refuses an entry without get.
  int err = ops->get(clock_id, &ts);
  if (!err && put_timespec(&ts, tp)) return -EFAULT;
  return err;
}

long sys_clock_getres(int clock_id, u32 tp) {
  const posix_clock_ops *ops = posix_clock_ops_get(clock_id);
  if (!ops) return -EINVAL;
  timespec64 ts;
  int err = ops->getres(clock_id, &ts);
  // tp may be 0: the call then only tells whether the clock id is valid.
  if (!err && tp && put_timespec(&ts, tp)) return -EFAULT;
  return err;
}

long sys_clock_nanosleep(int clock_id, int flags, u32 rqtp, u32 rmtp) {
  const posix_clock_ops *ops = posix_clock_ops_get(clock_id);
  if (!ops) return -EINVAL;
  if (!ops->nanosleep) return -EOPNOTSUPP;
  timespec64 ts;
  if (get_timespec(&ts, rqtp)) return -EFAULT;
  // As unsigned, a negative tv_nsec becomes a huge number, so one comparison covers both ends of
  // the range.
  if (ts.tv_sec < 0 || (u32)ts.tv_nsec >= NSEC_PER_SEC) return -EINVAL;
  return ops->nanosleep(clock_id, flags, &ts, rmtp);
}

long sys_clock_adjtime(int clock_id, u32 utx) {
  const posix_clock_ops *ops = posix_clock_ops_get(clock_id);
  if (!ops) return -EINVAL;
  if (!ops->adjust) return -EOPNOTSUPP;
  timex tx;
  if (sys_copy_from_user(&tx, utx, sizeof tx)) return -EFAULT;
  int err = ops->adjust(clock_id, &tx);
  // Success is any value from 0 up, since adjtimex_apply returns the clock state (TIME_OK,
  // TIME_INS and so on). Testing for 0 alone would lose the reply during a leap second.
  if (err >= 0 && sys_copy_to_user(utx, &tx, sizeof tx)) return -EFAULT;
  return err;
}
