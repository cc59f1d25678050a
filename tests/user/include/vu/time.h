// Clocks and timers: clock ids and the absolute-time flag; the runtime's
// clock reading and sleeping.
#pragma once

constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_PROCESS_CPUTIME_ID = 2,
              CLOCK_THREAD_CPUTIME_ID = 3, CLOCK_MONOTONIC_RAW = 4, CLOCK_REALTIME_COARSE = 5,
              CLOCK_MONOTONIC_COARSE = 6, CLOCK_BOOTTIME = 7, CLOCK_REALTIME_ALARM = 8,
              CLOCK_BOOTTIME_ALARM = 9;
constexpr int TIMER_ABSTIME = 1;

// The clock's reading in nanoseconds, or -1 when it cannot be read.
long long clock_ns(int clock);
// The monotonic clock in nanoseconds and in milliseconds.
long long now_ns();
long long now_ms();
// One sleep of ms milliseconds; a handled signal ends it early.
void sleep_ms(long ms);
// Sleeps the whole ms milliseconds, going back to sleep after each
// handled signal.
void sleep_ms_whole(long ms);

// The processor's cycle counter, which counts every second instruction.
inline unsigned cycles() {
  unsigned v;
  __asm__ __volatile__(".set push\n.set mips32r2\nrdhwr %0, $2\n.set pop" : "=r"(v));
  return v;
}
