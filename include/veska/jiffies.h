// The tick counter. It advances HZ times a second from the timer interrupt
// and wraps freely, so ticks are compared by signed difference, never by `<`.
#pragma once
#include <veska/types.h>

#define HZ 100

extern volatile unsigned long jiffies;

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
