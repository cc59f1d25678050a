// The tick in one-shot mode: the tick device fires for the earliest
// high-resolution timer, and the tick itself is one of those timers.
#include <veska/bitops.h>
#include <veska/errno.h>
#include <veska/clockchips.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/timekeeping.h>
#include <veska/timer.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>

namespace {

// Advances jiffies to the tick boundaries that `now` passed. Several may
// have passed when interrupts were off for long; they are counted at once.
void tick_jiffies_update(ktime_t now) {
  if (now - READ_ONCE(last_jiffies_update) < tick_period) return;
  {
    irq_save_guard g;
    jiffies_seq++;
    barrier();
    ktime_t delta = now - last_jiffies_update;
    if (delta >= tick_period) {
      delta -= tick_period;
      last_jiffies_update += tick_period;
      unsigned long ticks = 0;
      if (delta >= tick_period) {
        ticks = (unsigned long)__ktime_divns(delta, tick_period);
        last_jiffies_update += tick_period * (s64)ticks;
      }
      jiffies_advance(ticks + 1);
      tick_next_period = last_jiffies_update + tick_period;
    }
    barrier();
    jiffies_seq++;
  }
  timekeeper_tick_update();
}

hrtimer_restart tick_emulation_fire(hrtimer *timer) {
  ktime_t now = ktime_get();
  if (tick_owner == 0) tick_jiffies_update(now);
  // Only a real interrupt carries a tick to account.
  if (const trap_frame *regs = current_thread_info()->regs) tick_process_update(user_mode(regs));
  hrtimer_forward(timer, now, tick_period);
  return HRTIMER_RESTART;
}

int tick_oneshot_switch(void (*handler)(clockevents_device *)) {
  tick_device *td = tick_device_get();
  clockevents_device *dev = td->evtdev;
  if (!dev) {
    pr_info("Clockevents: could not switch to one-shot mode: no tick device\n");
    return -EINVAL;
  }
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
    pr_info("Clockevents: could not switch to one-shot mode: %s is not functional.\n", dev->name);
    return -EINVAL;
  }
  if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) {
    pr_info("Clockevents: could not switch to one-shot mode: %s does not support one-shot mode.\n",
            dev->name);
    return -EINVAL;
  }
  td->mode = TICKDEV_MODE_ONESHOT;
  dev->event_handler = handler;
  clockevent_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return 0;
}

}  // namespace

void tick_oneshot_setup(clockevents_device *dev, void (*handler)(clockevents_device *), ktime_t next) {
  dev->event_handler = handler;
  clockevent_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
  clockevent_program(dev, next, true);
}

int tick_highres_init() { return tick_oneshot_switch(hrtimer_event_handler); }

int tick_event_program(ktime_t expires, int force) {
  clockevents_device *dev = tick_device_get()->evtdev;
  if (expires == KTIME_MAX) {
    // Nothing to wait for: stop the device where it can be stopped.
    clockevent_set_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    return 0;
  }
  if (dev->state == CLOCK_EVT_STATE_ONESHOT_STOPPED) clockevent_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return clockevent_program(dev, expires, force);
}

bool tick_oneshot_available() {
  const clockevents_device *dev = tick_device_get()->evtdev;
  return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

bool tick_oneshot_change_check(int allow_idle) {
  tick_timer_state *ts = tick_timer_state_get();
  if (!test_and_clear_bit(0, &ts->check_clocks)) return false;
  if (ts->nohz_mode != 0) return false;
  if (!timekeeper_clock_valid_for_hres() || !tick_oneshot_available()) return false;
  // With high resolution disabled the only reason left would be stopping
  // the tick in idle, which this system never does.
  return !allow_idle;
}

void tick_emulation_start() {
  tick_timer_state *ts = tick_timer_state_get();
  ktime_t now = ktime_get();
  hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  ts->sched_timer.function = tick_emulation_fire;
  ktime_t first;
  {
    irq_save_guard g;
    jiffies_seq++;
    barrier();
    if (last_jiffies_update == 0) last_jiffies_update = tick_next_period;
    first = last_jiffies_update;
    barrier();
    jiffies_seq++;
  }
  hrtimer_set_expires(&ts->sched_timer, first);
  hrtimer_forward(&ts->sched_timer, now, tick_period);
  hrtimer_start_range_ns(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), 0, HRTIMER_MODE_ABS_PINNED);
}
