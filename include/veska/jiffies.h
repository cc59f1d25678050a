// The tick counter. It advances HZ times a second from the timer interrupt
// and wraps freely, so ticks are compared by signed difference, never by `<`.
//
// jiffies_64 is the counter; jiffies is its low word and shares its storage
// (the word at the higher address, the machine being big-endian). Both start
// 30,000 ticks below the 32-bit wrap, so every user of the low word meets the
// wrap five minutes after boot instead of after 497 days.
#pragma once
#include <veska/types.h>

#define HZ 100
#define USER_HZ 100
#define TICK_NSEC 10000000L  // nanoseconds per tick
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
// The largest timeout, in ticks, that a conversion hands out.
#define MAX_JIFFY_OFFSET 0x3ffffffeUL

extern volatile unsigned long jiffies;
extern u64 jiffies_64;
// Odd while jiffies_64 (and the tick's period bookkeeping) is being changed.
extern u32 jiffies_seq;

// The 64-bit counter, read consistently on a machine with 32-bit stores.
u64 get_jiffies_64();

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)

struct timespec64;
struct timeval;

// Conversions at HZ = USER_HZ = 100 (10 ms per tick). Durations in ticks are
// rounded up, so a timeout never expires early.
unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int ms);
unsigned long __usecs_to_jiffies(unsigned int us);
static inline unsigned long msecs_to_jiffies(unsigned int ms) { return __msecs_to_jiffies(ms); }
static inline unsigned long usecs_to_jiffies(unsigned int us) { return __usecs_to_jiffies(us); }
unsigned long timespec64_to_jiffies(const timespec64 *ts);
unsigned long timeval_to_jiffies(const timeval *tv);
void jiffies_to_timespec64(unsigned long j, timespec64 *ts);
void jiffies_to_timeval(unsigned long j, timeval *tv);
long jiffies_to_clock_t(long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_clock_ticks(u64 n);
