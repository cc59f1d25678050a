// Lets the tick run from a self-test: whatever else wants the processor gets
// it first (a pending reschedule makes the idle wait return at once), then
// the processor waits for the next interrupt, so the emulator skips the
// idle time instead of running it.
#pragma once
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/sched.h>
#include <veska/timekeeping.h>
#include <mips/idle.h>

static inline void selftest_idle_once() {
  local_irq_enable();
  _cond_resched();
  mips_idle_wait();
}

// Idles while done() is false and in_time() true. Interrupts are off on
// return, so nothing the tick does changes what the caller checks next;
// the result is done() as it stands then.
template <typename Done, typename InTime>
static inline bool __selftest_idle_until(Done done, InTime in_time) {
  while (!done() && in_time()) selftest_idle_once();
  local_irq_disable();
  return done();
}

// The same, for at most `ticks` ticks.
template <typename Done>
static inline bool selftest_idle_until(Done done, unsigned long ticks) {
  unsigned long start = jiffies;
  return __selftest_idle_until(done, [=] { return time_before(jiffies, start + ticks); });
}

// The same, for at most `ns` on the monotonic clock.
template <typename Done>
static inline bool selftest_idle_until_ns(Done done, s64 ns) {
  ktime_t end = ktime_get() + ns;
  return __selftest_idle_until(done, [=] { return ktime_get() < end; });
}
