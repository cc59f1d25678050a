// The scheduler clock: nanoseconds since boot from a fast free-running
// counter, read without locks from any context. Not steered, so it may drift
// from the timekeeper; the log's time stamps and run-time accounting use it.
#pragma once
#include <veska/types.h>

unsigned long long sched_clock();

// The clock's parameters, for a reader that computes it in place (the
// scheduler's queue clock, read on every wake-up and switch): two copies,
// `seq & 1` selecting the one not being written, read as sched_clock() does.
struct sched_clock_copy {
  u64 epoch_ns;   // the clock at epoch_cyc
  u64 epoch_cyc;  // the counter at the last epoch update
  u64 mask;
  u64 (*read)();
  u32 mult;
  u32 shift;
};
struct sched_clock_read_data {
  u32 seq;
  sched_clock_copy copies[2];
};
extern sched_clock_read_data sched_clock_rd;
// Every update of the copies calls this first, interrupts off: the
// scheduler drops the parameters it keeps (it takes them again at its next
// read), so its common read needs no look at the sequence count.
void sched_clock_copies_changing();
// Folds the counter into the epoch now, interrupts off (the epoch timer
// does so every period, before the counter can wrap).
void sched_clock_update_epoch();

// The clock at counter value `now`, from copy k.
static inline u64 sched_clock_at(const sched_clock_copy *k, u64 now) {
  return k->epoch_ns + ((((now - k->epoch_cyc) & k->mask) * k->mult) >> k->shift);
}
// Makes a `bits`-wide counter running at `rate` Hz the clock's source; a
// slower counter never replaces a faster one. Start-up, interrupts off.
void sched_clock_set_source(u64 (*read)(), int bits, unsigned long rate);
// Late start-up: the tick counter stands in when no counter registered, and
// the timer that folds the counter into the 64-bit epoch starts.
void sched_clock_late_init();

static inline u64 local_clock() { return sched_clock(); }
