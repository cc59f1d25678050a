// The classic time calls (time, stime, gettimeofday, settimeofday,
// adjtimex), the kernel's time zone, and the calendar and file-time
// conversions.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/ktime.h>
#include <veska/timekeeping.h>
#include <veska/timex.h>
#include <veska/time.h>
#include <mips/vdso.h>

#include "../sys_uaccess.h"

kernel_tz kernel_timezone;
int rtc_is_local_time;

namespace {
// Consumed by the first settimeofday that carries a time zone.
bool first_tz_setting = true;
}  // namespace

int settime_with_timezone(const timespec64 *ts, const kernel_tz *tz) {
  if (ts && !timespec64_valid_strict(ts)) return -EINVAL;
  int err = cap_settime_check();
  if (err) return err;
  if (tz) {
    if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60) return -EINVAL;
    kernel_timezone = *tz;
    mips_vdso_update_timezone();
    if (first_tz_setting) {
      first_tz_setting = false;
      // A persistent clock that keeps local time: the wall clock, read from
      // it at boot, is off by the zone until now.
      if (!ts && tz->tz_minuteswest) {
        rtc_is_local_time = 1;
        timespec64 delta = {(s64)tz->tz_minuteswest * 60, 0};
        (void)timekeeping_inject_offset(&delta);
        return 0;
      }
    }
  }
  return ts ? do_settimeofday64(ts) : 0;
}

long sys_time(u32 tloc, int *is_value) {
  long t = (long)get_seconds();
  if (tloc && put_user_u32((u32)t, tloc)) return -EFAULT;
  *is_value = 1;
  return t;
}

long sys_stime(u32 tptr) {
  u32 t;
  if (get_user_u32(t, tptr)) return -EFAULT;
  int err = cap_settime_check();
  if (err) return err;
  timespec64 ts = {(s64)(s32)t, 0};
  // The call reports success even when the clock refuses the time.
  (void)do_settimeofday64(&ts);
  return 0;
}

long sys_gettimeofday(u32 tv, u32 tz) {
  if (tv) {
    timeval now;
    do_gettimeofday(&now);
    u32 w[2] = {(u32)now.tv_sec, (u32)now.tv_usec};
    if (sys_copy_to_user(tv, w, 8)) return -EFAULT;
  }
  if (tz && sys_copy_to_user(tz, &kernel_timezone, sizeof kernel_timezone)) return -EFAULT;
  return 0;
}

long sys_settimeofday(u32 tv, u32 tz) {
  timespec64 ts;
  kernel_tz ktz;
  if (tv) {
    s32 w[2];
    if (sys_copy_from_user(w, tv, 8)) return -EFAULT;
    if (w[0] < 0 || w[1] < 0 || w[1] > 999999) return -EINVAL;
    ts = {w[0], w[1] * 1000};
  }
  if (tz && sys_copy_from_user(&ktz, tz, sizeof ktz)) return -EFAULT;
  return settime_with_timezone(tv ? &ts : nullptr, tz ? &ktz : nullptr);
}

long sys_adjtimex(u32 utx) {
  timex txc;
  if (sys_copy_from_user(&txc, utx, sizeof txc)) return -EFAULT;
  int ret = adjtimex_apply(&txc);
  // The record goes back even when the request failed.
  if (sys_copy_to_user(utx, &txc, sizeof txc)) return -EFAULT;
  return ret;
}

timespec timespec_trunc(timespec t, unsigned int gran) {
  if (gran == 1) return t;
  if (gran == NSEC_PER_SEC) {
    t.tv_nsec = 0;
  } else if (gran > 1 && gran < NSEC_PER_SEC) {
    t.tv_nsec -= t.tv_nsec % (s32)gran;
  } else {
    WARN(1, "illegal file time granularity: %u", gran);
  }
  return t;
}
