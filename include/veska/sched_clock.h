// The scheduler clock: nanoseconds since boot from a fast free-running
// counter, read without locks from any context. Not steered, so it may drift
// from the timekeeper; the log's time stamps and run-time accounting use it.
#pragma once
#include <veska/types.h>

unsigned long long sched_clock();
// Makes a `bits`-wide counter running at `rate` Hz the clock's source; a
// slower counter never replaces a faster one. Start-up, interrupts off.
void sched_clock_set_source(u64 (*read)(), int bits, unsigned long rate);
// Late start-up: the tick counter stands in when no counter registered, and
// the timer that folds the counter into the 64-bit epoch starts.
void sched_clock_late_init();

static inline u64 local_clock() { return sched_clock(); }
