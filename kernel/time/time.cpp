// Conversions between ticks, milliseconds, microseconds, nanoseconds and the
// split time forms. Timeouts converted to ticks round up (a sleep must never
// end early) and saturate at MAX_JIFFY_OFFSET.
#include <veska/div64.h>
#include <veska/jiffies.h>
#include <veska/ktime.h>

unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j * (MSEC_PER_SEC / HZ); }

unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)j * (USEC_PER_SEC / HZ); }

unsigned long __msecs_to_jiffies(unsigned int ms) {
  // What reads as a negative int is a caller's "forever".
  if ((int)ms < 0) return MAX_JIFFY_OFFSET;
  return (ms + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int us) {
  // The 32-bit value of MAX_JIFFY_OFFSET ticks in microseconds.
  constexpr unsigned int max_usecs = (unsigned int)(MAX_JIFFY_OFFSET * (USEC_PER_SEC / HZ));
  if (us > max_usecs) return MAX_JIFFY_OFFSET;
  return (us + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

namespace {

// Seconds beyond which a duration no longer fits MAX_JIFFY_OFFSET ticks.
constexpr u64 max_sec_in_jiffies = 10737418;
// Fixed-point factors: ticks = (sec * SEC_CONV + (nsec * NSEC_CONV >> 29)) >> 25,
// SEC_CONV being HZ << 25 and NSEC_CONV 2^54 / TICK_NSEC rounded up.
constexpr u64 sec_conversion = 3355443200ull;
constexpr u64 nsec_conversion = 1801439851ull;
static_assert(sec_conversion == (u64)HZ << 25);

unsigned long split_to_jiffies(u64 sec, u64 nsec) {
  if (sec >= max_sec_in_jiffies) return (unsigned long)(max_sec_in_jiffies * HZ);
  nsec += TICK_NSEC - 1;  // round up to a whole tick; never carried into sec
  return (unsigned long)((sec * sec_conversion + ((nsec * nsec_conversion) >> 29)) >> 25);
}

}  // namespace

unsigned long timespec64_to_jiffies(const timespec64 *ts) {
  return split_to_jiffies((u64)ts->tv_sec, (u64)(u32)ts->tv_nsec);
}

unsigned long timeval_to_jiffies(const timeval *tv) {
  return split_to_jiffies((u64)(u32)tv->tv_sec, (u64)(u32)tv->tv_usec * NSEC_PER_USEC);
}

void jiffies_to_timespec64(unsigned long j, timespec64 *ts) {
  u32 rem;
  ts->tv_sec = (s64)div_u64_rem((u64)j * TICK_NSEC, NSEC_PER_SEC, &rem);
  ts->tv_nsec = (s32)rem;
}

void jiffies_to_timeval(unsigned long j, timeval *tv) {
  u32 rem;
  tv->tv_sec = (s32)div_u64_rem((u64)j * TICK_NSEC, NSEC_PER_SEC, &rem);
  tv->tv_usec = (s32)(rem / NSEC_PER_USEC);
}

// User clock ticks run at the kernel's own rate.
long jiffies_to_clock_t(long x) { return x; }
unsigned long clock_t_to_jiffies(unsigned long x) { return x; }
u64 jiffies_64_to_clock_t(u64 x) { return x; }

u64 nsecs_to_jiffies64(u64 n) { return div_u64(n, TICK_NSEC); }
unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }
// User clock ticks are kernel ticks, so the division is the same.
u64 nsecs_to_clock_ticks(u64 n) { return div_u64(n, TICK_NSEC); }

timespec64 ns_to_timespec64(s64 nsec) {
  if (!nsec) return {0, 0};
  s32 rem;
  s64 sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
  if (rem < 0) {
    sec--;
    rem += NSEC_PER_SEC;
  }
  return {sec, rem};
}

timespec ns_to_timespec(s64 nsec) {
  timespec64 ts = ns_to_timespec64(nsec);
  return {(s32)ts.tv_sec, ts.tv_nsec};
}

timeval ns_to_timeval(s64 nsec) {
  timespec64 ts = ns_to_timespec64(nsec);
  return {(s32)ts.tv_sec, ts.tv_nsec / (s32)NSEC_PER_USEC};
}

void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec) {
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = (s32)nsec;
}

void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec) {
  timespec64 t;
  set_normalized_timespec64(&t, sec, nsec);
  ts->tv_sec = (s32)t.tv_sec;
  ts->tv_nsec = t.tv_nsec;
}

timespec timespec_add_saturating(timespec a, timespec b) {
  // Summed in 64 bits so that overflow is seen rather than wrapped into a
  // time in the past; a deadline that far out means "no deadline".
  s64 sec = (s64)a.tv_sec + b.tv_sec;
  s64 nsec = (s64)a.tv_nsec + b.tv_nsec;
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  if (sec > 0x7fffffff) sec = 0x7fffffff;
  if (sec < -0x7fffffff - 1) sec = -0x7fffffff - 1;
  return {(s32)sec, (s32)nsec};
}
