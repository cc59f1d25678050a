// Calendar conversions for real-time-clock drivers: broken-down UTC time
// (proleptic Gregorian) to and from seconds since 1970-01-01 00:00:00 and
// the timekeeping core's nanosecond values.
#pragma once
#include <veska/types.h>

struct rtc_time {
  s32 tm_sec;    // 0-59
  s32 tm_min;    // 0-59
  s32 tm_hour;   // 0-23
  s32 tm_mday;   // 1-31
  s32 tm_mon;    // 0-11
  s32 tm_year;   // years since 1900
  s32 tm_wday;   // 0 = Sunday
  s32 tm_yday;   // 1-366 as produced here
  s32 tm_isdst;  // always 0
};
static_assert(sizeof(rtc_time) == 36);

static inline bool is_leap_year(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
[[nodiscard]] int rtc_valid_tm(const rtc_time *tm);
void rtc_time64_to_tm(s64 time, rtc_time *tm);
s64 rtc_tm_to_time64(const rtc_time *tm);
ktime_t rtc_tm_to_ktime(rtc_time tm);
rtc_time rtc_ktime_to_tm(ktime_t kt);
