// Lets the tick run from a self-test: whatever else wants the processor gets
// it first (a pending reschedule makes the idle wait return at once), then
// the processor waits for the next interrupt, so the emulator skips the
// idle time instead of running it.
#pragma once
#include <veska/irqflags.h>
#include <veska/sched.h>
#include <mips/idle.h>

static inline void selftest_idle_once() {
  local_irq_enable();
  _cond_resched();
  mips_idle_wait();
}
