// The classic time calls, the time zone setting and calendar conversions.
#pragma once
#include <veska/ktime.h>
#include <veska/mktime64.h>
#include <veska/types.h>

constexpr long SECS_PER_DAY = 86400;

struct kernel_tz;

// Sets the wall clock and/or the time zone (either may be none).
[[nodiscard]] int settime_with_timezone(const timespec64 *ts, const kernel_tz *tz);
timespec timespec_trunc(timespec t, unsigned int gran);

extern "C" {
// Sets *is_value when the result is the time in seconds, a value that is
// never an error number whatever it is.
long sys_time(u32 tloc, int *is_value);
long sys_stime(u32 tptr);
long sys_gettimeofday(u32 tv, u32 tz);
long sys_settimeofday(u32 tv, u32 tz);
long sys_adjtimex(u32 utx);
}
