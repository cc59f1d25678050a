// Time values: ktime_t is a signed 64-bit count of nanoseconds (from types.h)
// whose largest value means "never"; timespec64 splits a time into 64-bit
// seconds and nanoseconds. timespec and timeval are the 32-bit o32 layouts
// that user space and the old interfaces use.
#pragma once
#include <veska/types.h>

// The nanosecond and microsecond factors are 64-bit: with a 32-bit long a
// product such as 4 * NSEC_PER_SEC would wrap silently. A constant product
// that overflows even 64 bits is a compile error (-Winteger-overflow under
// -Werror).
#define NSEC_PER_USEC 1000LL
#define NSEC_PER_MSEC 1000000LL
#define NSEC_PER_SEC 1000000000LL
#define USEC_PER_MSEC 1000L
#define USEC_PER_SEC 1000000LL
#define MSEC_PER_SEC 1000L

#define KTIME_MAX ((ktime_t)0x7fffffffffffffffLL)
// The largest seconds value that still converts to a ktime without clamping.
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)

struct timespec64 {
  s64 tv_sec;
  s32 tv_nsec;
};

struct timespec {
  s32 tv_sec;
  s32 tv_nsec;
};

struct timeval {
  s32 tv_sec;
  s32 tv_usec;
};

#if !defined(VESKA_HOST)
static_assert(sizeof(timespec) == 8 && sizeof(timeval) == 8);
#endif

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs) {
  if (unlikely(secs >= KTIME_SEC_MAX)) return KTIME_MAX;
  return secs * NSEC_PER_SEC + (s64)nsecs;
}
static inline ktime_t timespec64_to_ktime(timespec64 ts) {
  return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}
static inline s64 timespec64_to_ns(const timespec64 *ts) { return timespec64_to_ktime(*ts); }
static inline ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + (s64)ns; }
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }

// Seconds >= 0, nanoseconds in 0..999999999 and not beyond what a ktime holds.
static inline bool timespec64_valid_strict(const timespec64 *ts) {
  return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC && ts->tv_sec < KTIME_SEC_MAX;
}
static inline int timespec64_compare(const timespec64 *a, const timespec64 *b) {
  if (a->tv_sec < b->tv_sec) return -1;
  if (a->tv_sec > b->tv_sec) return 1;
  return a->tv_nsec - b->tv_nsec;
}

// The sum, or KTIME_MAX when it overflows.
ktime_t ktime_add_safe(ktime_t a, ktime_t b);
// Signed division by a 64-bit divisor, narrowed to a 32-bit one first.
s64 __ktime_divns(ktime_t kt, s64 div);

// Conversions between nanoseconds and the split forms. A negative time has
// its nanoseconds made positive by borrowing one second.
timespec64 ns_to_timespec64(s64 nsec);
timespec ns_to_timespec(s64 nsec);
timeval ns_to_timeval(s64 nsec);
static inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }
void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec);
void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec);
// The normalised sum; seconds beyond the 32-bit range stay at 0x7fffffff.
timespec timespec_add_saturating(timespec a, timespec b);
static inline timespec64 timespec64_add(timespec64 a, timespec64 b) {
  timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
  return r;
}
static inline timespec64 timespec64_sub(timespec64 a, timespec64 b) {
  timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
  return r;
}
