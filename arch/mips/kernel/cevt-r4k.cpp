// The CP0 Count/Compare pair as the system's programmable tick source:
// Count runs at counter_frequency_hz, Count == Compare raises the timer
// interrupt (Cause.TI, CPU line 7 here), writing Compare acknowledges it.
#include <veska/clockchips.h>
#include <veska/clocksource.h>
#include <veska/errno.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <mips/cevt-r4k.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/setup.h>

int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq, cp0_fdc_irq;


namespace {

// Counts since `start`, as the counter wraps.
u32 counts_since(u32 start) { return read_c0_count() - start; }

bool compare_pending() { return (read_c0_cause() >> cp0_compare_irq_shift) & 0x100; }

// Waits up to `counts` for the pending bit to become `want`.
bool wait_pending(bool want, u32 counts) {
  u32 start = read_c0_count();
  while (compare_pending() != want)
    if (counts_since(start) > counts) return false;
  return true;
}

void ack_compare() { write_c0_compare(read_c0_count()); }

void event_handler_none(clockevents_device *) {}

int c0_set_next(unsigned long delta, clockevents_device *) { return mips_c0_set_next_event(delta); }

// Installed once; the device may be registered again.
bool action_installed;

// Shared (with the performance counter, where the two use one line), timer,
// per-CPU, no-suspend, no-thread.
irq_action c0_compare_irqaction = {
    .handler = mips_c0_compare_interrupt,
    .flags = IRQ_REQ_SHARED | IRQ_REQ_TIMER | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD,
    .name = "timer",
};
static_assert(IRQ_REQ_SHARED + IRQ_REQ_TIMER + IRQ_REQ_PERCPU + IRQ_REQ_NO_SUSPEND + IRQ_REQ_NO_THREAD == 0x14680);

}  // namespace

constinit clockevents_device mips_c0_clockevent = {
    .event_handler = event_handler_none,
    .set_next_event = c0_set_next,
};

int mips_c0_set_next_event(unsigned long delta) {
  u32 cnt = read_c0_count() + (u32)delta;
  write_c0_compare(cnt);
  // Count may already have passed the new Compare: the interrupt would
  // then come only after a full wrap.
  return (s32)(read_c0_count() - cnt) >= 0 ? -ETIME : 0;
}

irq_return_t mips_c0_compare_interrupt(int, void *) {
  if (cp0_perfcount_irq < 0) perf_irq();
  if (!compare_pending()) return IRQ_RET_NONE;
  // Writing Compare with its own value clears the pending bit.
  write_c0_compare(read_c0_compare());
  mips_c0_clockevent.event_handler(&mips_c0_clockevent);
  return IRQ_RET_HANDLED;
}

bool mips_c0_compare_int_usable() {
  constexpr u32 settle = 50;
  if (compare_pending()) {
    ack_compare();
    if (!wait_pending(false, settle)) return false;
  }
  u32 delta = 16, cnt = 0;
  for (int tries = 0; tries < 19; tries++, delta <<= 1) {
    cnt = read_c0_count() + delta;
    write_c0_compare(cnt);
    if ((s32)(read_c0_count() - cnt) < 0) break;
  }
  while ((s32)(read_c0_count() - cnt) <= 0) {
  }
  if (!wait_pending(true, settle)) return false;
  ack_compare();
  return wait_pending(false, settle);
}

int mips_clockevent_setup() {
  if (!counter_frequency_hz || !mips_c0_compare_int_usable()) return -ENXIO;
  clockevents_device *cd = &mips_c0_clockevent;
  cd->name = "MIPS";
  cd->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
  cd->rating = 300;
  cd->irq = ath79_c0_compare_irq();
  clocksource_calc_mult_shift(&cd->mult, &cd->shift, 1000000000u, counter_frequency_hz, 4);
  cd->max_delta_ns = clockevent_delta2ns(0x7fffffff, cd);
  cd->max_delta_ticks = 0x7fffffff;
  cd->min_delta_ns = clockevent_delta2ns(0x300, cd);
  cd->min_delta_ticks = 0x300;
  cd->cpumask = 1;
  cd->event_handler = event_handler_none;
  cd->set_next_event = c0_set_next;
  clockevents_register_device(cd);
  if (!action_installed) {
    action_installed = true;
    setup_irq((unsigned int)cd->irq, &c0_compare_irqaction);
  }
  return 0;
}
