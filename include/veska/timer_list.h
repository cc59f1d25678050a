// The timer report, calendar conversion and time counters of the time code.
//
//   time_counter tc;
//   timecounter_init(&tc, &my_cycle_counter, ktime_get_real_ns());
//   u64 ns = timecounter_cyc2time(&tc, hw_stamp);
#pragma once
#include <veska/types.h>

// Writes the high-resolution timer and tick state to the kernel log.
void timer_list_dump();

struct tm {
  int tm_sec;
  int tm_min;
  int tm_hour;
  int tm_mday;
  int tm_mon;
  long tm_year;  // years since 1900
  int tm_wday;   // 0 = Sunday
  int tm_yday;
};

void time_to_tm(s32 totalsecs, int offset, tm *result);

struct cycle_counter {
  u64 (*read)(const cycle_counter *cc);
  u64 mask;
  u32 mult;
  u32 shift;
};

struct time_counter {
  const cycle_counter *cc;
  u64 cycle_last;
  u64 nsec;
  u64 mask;  // the fraction bits: (1 << shift) - 1
  u64 frac;
};

void timecounter_init(time_counter *tc, const cycle_counter *cc, u64 start_tstamp);
u64 timecounter_read(time_counter *tc);
u64 timecounter_cyc2time(const time_counter *tc, u64 cycle_tstamp);
