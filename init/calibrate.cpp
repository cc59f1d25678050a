// Delay-loop calibration: how many __delay iterations fit in one tick,
// measured once against the running tick unless "lpj=" presets it.
#include <veska/clockchips.h>
#include <veska/delay.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/panic.h>
#include <veska/kstrtox.h>
#include <veska/printk.h>

unsigned long loops_per_jiffy = 1 << 12;
unsigned long preset_loops_per_tick;

namespace {

// What the one processor measured; 0 until calibrated.
unsigned long cpu_loops_per_tick;
bool calibration_printed;

// A tick takes about a million turns of this loop at these clock rates;
// one that has not come after 2^25 (a third of a second) never will (its interrupt is not
// routed), and waiting on would stop the board without a word.
constexpr unsigned long TICK_WAIT_TURNS = 1ul << 25;

unsigned long tick_edge() {
  unsigned long start = jiffies;
  for (unsigned long turns = 0; jiffies == start; turns++)
    if (turns == TICK_WAIT_TURNS) panic("Calibrating delay loop: the timer tick never came");
  return jiffies;
}

// Coarse: delays in growing bands of 4096 loops until one runs past a tick
// edge. Fine: add halving steps while the delay still fits in one tick.
// All arithmetic is 32-bit unsigned, as the tick count itself.
unsigned long delay_loop_converge() {
  const unsigned long unit = 1 << 12;
  unsigned long trials = 0, band = 0, trial_in_band = 0;

  unsigned long ticks = tick_edge();
  do {
    if (++trial_in_band == (1ul << band)) {
      ++band;
      trial_in_band = 0;
    }
    __delay(unit * band);
    trials += band;
  } while (ticks == jiffies);
  trials -= band;  // the band that crossed the edge does not count

  unsigned long lpj_base = unit * trials;
  unsigned long step_base = unit * band;
  unsigned long lpj, step;
  for (;;) {
    lpj = lpj_base;
    step = step_base;
    unsigned long limit = lpj_base >> 8;
    while (step > limit) {
      unsigned long candidate = lpj + step;
      ticks = tick_edge();
      __delay(candidate);
      if (jiffies == ticks) lpj = candidate;
      step >>= 1;
    }
    // Every candidate fitted: the start was far too low. Go on from here
    // with larger steps.
    if (lpj + step * 2 != lpj_base + step_base * 2) break;
    lpj_base = lpj;
    step_base <<= 2;
  }
  return lpj;
}

}  // namespace

int delay_loop_calibrate_known() { return 0; }
void delay_loop_calibration_done() {}

void delay_loop_calibrate() {
  unsigned long lpj;
  if (cpu_loops_per_tick) {
    lpj = cpu_loops_per_tick;
    if (!calibration_printed) pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
  } else if (preset_loops_per_tick) {
    lpj = preset_loops_per_tick;
    if (!calibration_printed) pr_info("Calibrating delay loop (skipped) preset value.. ");
  } else {
    lpj = (unsigned long)delay_loop_calibrate_known();
    if (!lpj) {
      if (!calibration_printed) pr_info("Calibrating delay loop... ");
      // Without a tick device jiffies never move and the measurement would
      // wait for ever: the unmeasured value stands.
      lpj = tick_device_get()->evtdev ? delay_loop_converge() : loops_per_jiffy;
    }
  }
  cpu_loops_per_tick = lpj;
  // No level marker: the text continues the line opened above.
  if (!calibration_printed)
    printk("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);
  loops_per_jiffy = lpj;
  calibration_printed = true;
  delay_loop_calibration_done();
}

int __init lpj_option(char *value) {
  preset_loops_per_tick = simple_strtoul(value, nullptr, 0);
  return 1;
}
