// Calendar conversions for real-time-clock drivers.
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/rtc.h>
#include <veska/mktime64.h>

namespace {

constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr int leaps_thru_end_of(int y) { return y / 4 - y / 100 + y / 400; }
static_assert(leaps_thru_end_of(1969) == 477);

}  // namespace

int rtc_month_days(unsigned int month, unsigned int year) {
  return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year) {
  return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}

int rtc_valid_tm(const rtc_time *tm) {
  if (tm->tm_year < 70 || (unsigned)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
      tm->tm_mday > rtc_month_days((unsigned)tm->tm_mon, (unsigned)tm->tm_year + 1900) ||
      (unsigned)tm->tm_hour >= 24 || (unsigned)tm->tm_min >= 60 || (unsigned)tm->tm_sec >= 60)
    return -EINVAL;
  return 0;
}

void rtc_time64_to_tm(s64 time, rtc_time *tm) {
  s32 rem;
  int days = (int)div_s64_rem(time, 86400, &rem);
  // Before the epoch the day starts earlier: a truncated division would
  // leave a negative second of the day.
  if (rem < 0) {
    days--;
    rem += 86400;
  }
  unsigned secs = (unsigned)rem;
  tm->tm_wday = ((days + 4) % 7 + 7) % 7;
  int year = 1970 + days / 365;
  days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969);
  if (days < 0) {
    year -= 1;
    days += 365 + is_leap_year((unsigned)year);
  }
  tm->tm_year = year - 1900;
  tm->tm_yday = days + 1;
  int month = 0;
  for (; month < 11; month++) {
    int newdays = days - rtc_month_days((unsigned)month, (unsigned)year);
    if (newdays < 0) break;
    days = newdays;
  }
  tm->tm_mon = month;
  tm->tm_mday = days + 1;
  tm->tm_hour = (int)(secs / 3600);
  secs -= (unsigned)tm->tm_hour * 3600;
  tm->tm_min = (int)(secs / 60);
  tm->tm_sec = (int)(secs - (unsigned)tm->tm_min * 60);
  tm->tm_isdst = 0;
}

s64 rtc_tm_to_time64(const rtc_time *tm) {
  return (s64)mktime64((unsigned)tm->tm_year + 1900, (unsigned)tm->tm_mon + 1, (unsigned)tm->tm_mday,
                       (unsigned)tm->tm_hour, (unsigned)tm->tm_min, (unsigned)tm->tm_sec);
}

ktime_t rtc_tm_to_ktime(rtc_time tm) {
  s64 s = rtc_tm_to_time64(&tm);
  // The whole seconds of the largest nanosecond value.
  if (s >= 9223372036ll) return 0x7fffffffffffffffll;
  return s * 1000000000ll;
}

rtc_time rtc_ktime_to_tm(ktime_t kt) {
  s32 ns;
  s64 secs = div_s64_rem(kt, 1000000000, &ns);
  // Whole seconds towards minus infinity, the nanoseconds non-negative.
  if (ns < 0) {
    secs--;
    ns += 1000000000;
  }
  // Part of a second counts as a whole one: the clock reads no earlier.
  if (ns) secs++;
  rtc_time ret;
  rtc_time64_to_tm(secs, &ret);
  return ret;
}
