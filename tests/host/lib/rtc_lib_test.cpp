// Calendar conversions: the epoch, leap days in 2000 and their absence in
// 2100, validation, the nanosecond forms with rounding and saturation, and
// a round trip over many years.
#include <gtest/gtest.h>

#include <veska/errno.h>
#include <veska/rtc.h>

namespace {

// Years count from 1900, months from 0, weekdays from Sunday as 0, and yday from 1, so 1 January
// has yday 1.
struct date_case {
  s64 t;
  int year, mon, mday, hour, min, sec, wday, yday;
};

// Day 60 is 29 February in 2000 (31 + 29) but 1 March in 2100 (31 + 28 + 1).
constexpr date_case dates[] = {
    {0, 70, 0, 1, 0, 0, 0, 4, 1},                  // 1970-01-01, a Thursday
    {951782400, 100, 1, 29, 0, 0, 0, 2, 60},       // 2000-02-29
    {951868800, 100, 2, 1, 0, 0, 0, 3, 61},        // 2000-03-01
    {978307199, 100, 11, 31, 23, 59, 59, 0, 366},  // 2000-12-31 23:59:59
    {4107542399, 200, 1, 28, 23, 59, 59, 0, 59},   // 2100-02-28 23:59:59
    {4107542400, 200, 2, 1, 0, 0, 0, 1, 60},       // 2100-03-01: no leap day
    {-1, 69, 11, 31, 23, 59, 59, 3, 365},          // 1969-12-31 23:59:59
};

TEST(RtcLib, SecondsToDateAndBack) {
  for (const date_case &c : dates) {
    rtc_time tm;
    rtc_time64_to_tm(c.t, &tm);
    EXPECT_EQ(tm.tm_year, c.year) << c.t;
    EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
    EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
    EXPECT_EQ(tm.tm_min, c.min) << c.t;
    EXPECT_EQ(tm.tm_sec, c.sec) << c.t;
    EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
    EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
    EXPECT_EQ(tm.tm_isdst, 0);
    // The case before the epoch is checked in one direction only.
    if (c.t >= 0) EXPECT_EQ(rtc_tm_to_time64(&tm), c.t);
  }
}

TEST(RtcLib, RoundTripEveryFewDaysOverTwoCenturies) {
  // The end is 2200-01-01 00:00:00. The extra 3601 seconds in the step shift hour, minute and
  // second from one sample to the next, so the time of day varies as well as the date.
  for (s64 t = 0; t < 7258118400ll; t += 86400 * 3 + 3601) {
    rtc_time tm;
    rtc_time64_to_tm(t, &tm);
    ASSERT_EQ(rtc_valid_tm(&tm), 0) << t;
    ASSERT_EQ(rtc_tm_to_time64(&tm), t);
    // tm_yday counts from 1 and rtc_year_days() from 0, hence the - 1. The helper also takes the
    // full year, hence the + 1900.
    ASSERT_EQ(tm.tm_yday - 1, rtc_year_days(tm.tm_mday, tm.tm_mon, tm.tm_year + 1900)) << t;
  }
}

TEST(RtcLib, MonthAndYearDays) {
  EXPECT_EQ(rtc_month_days(1, 2000), 29);
  EXPECT_EQ(rtc_month_days(1, 2100), 28);
  EXPECT_EQ(rtc_month_days(1, 2024), 29);
  EXPECT_EQ(rtc_month_days(11, 1999), 31);
  EXPECT_EQ(rtc_year_days(1, 0, 2001), 0);
  // The result is the number of days before the given one: 31 + 29 = 60 ahead of 1 March 2000, and
  // 59 in a common year.
  EXPECT_EQ(rtc_year_days(1, 2, 2000), 60);
  EXPECT_EQ(rtc_year_days(1, 2, 2001), 59);
}

TEST(RtcLib, Validation) {
  struct {
    // The initialisers run sec, min, hour, mday, mon, year, wday, yday, isdst. The last three stay
    // 0 even in the accepted cases, so validation does not depend on a correct weekday or day of
    // the year.
    rtc_time tm;
    int want;
  } cases[] = {
      {{0, 0, 0, 31, 11, 69, 0, 0, 0}, -EINVAL},                                       // 1969
      {{0, 0, 0, 1, 0, 70, 0, 0, 0}, 0},         {{0, 0, 0, 29, 1, 100, 0, 0, 0}, 0},  // 2000-02-29
      {{0, 0, 0, 29, 1, 200, 0, 0, 0}, -EINVAL},                                       // 2100-02-29
      {{0, 0, 0, 0, 0, 80, 0, 0, 0}, -EINVAL},                                         // day 0
      {{0, 0, 0, 1, 12, 80, 0, 0, 0}, -EINVAL},                                        // month 12
      {{0, 0, 0, 1, -1, 80, 0, 0, 0}, -EINVAL},  {{0, 0, 24, 1, 0, 80, 0, 0, 0}, -EINVAL},
      {{0, 60, 0, 1, 0, 80, 0, 0, 0}, -EINVAL},  {{60, 0, 0, 1, 0, 80, 0, 0, 0}, -EINVAL},
      {{-1, 0, 0, 1, 0, 80, 0, 0, 0}, -EINVAL},  {{59, 59, 23, 30, 3, 80, 0, 0, 0}, 0},
      {{0, 0, 0, 31, 3, 80, 0, 0, 0}, -EINVAL},  // April 31
  };
  for (auto &c : cases)
    EXPECT_EQ(rtc_valid_tm(&c.tm), c.want) << c.tm.tm_year << "-" << c.tm.tm_mon << "-" << c.tm.tm_mday;
}

TEST(RtcLib, NanosecondsRoundUpAndSaturate) {
  // Any fraction of a second rounds up: 1.5 s becomes 2 s, while exactly 2 s below stays 2.
  rtc_time tm = rtc_ktime_to_tm(1500000000);
  EXPECT_EQ(tm.tm_sec, 2);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_year, 70);
  tm = rtc_ktime_to_tm(2000000000);
  EXPECT_EQ(tm.tm_sec, 2);
  tm = rtc_ktime_to_tm(-1);  // just before the epoch rounds up to it
  EXPECT_EQ(tm.tm_year, 70);
  EXPECT_EQ(tm.tm_sec, 0);
  rtc_time t0 = {0, 0, 0, 1, 0, 70, 0, 0, 0};
  EXPECT_EQ(rtc_tm_to_ktime(t0), 0);
  rtc_time t1;
  // The largest s64 holds 9223372036.85 s in nanoseconds. 9223372035 s still converts exactly;
  // from 9223372036 s on, the result is the maximum value instead of an overflow.
  rtc_time64_to_tm(9223372035, &t1);
  EXPECT_EQ(rtc_tm_to_ktime(t1), 9223372035ll * 1000000000ll);
  rtc_time64_to_tm(9223372036, &t1);
  EXPECT_EQ(rtc_tm_to_ktime(t1), 0x7fffffffffffffffll);
  rtc_time64_to_tm(9223372036 + 86400 * 365, &t1);
  EXPECT_EQ(rtc_tm_to_ktime(t1), 0x7fffffffffffffffll);
}

}  // namespace
