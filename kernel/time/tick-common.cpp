// The tick device and the periodic tick.
//
// The best registered clock event device becomes the tick device. Until
// high-resolution timers take over it delivers a 100 Hz tick; a device that
// can only do one-shot events is reprogrammed one period past the previous
// boundary each time, so the tick does not drift with interrupt latency.
#include <veska/bitops.h>
#include <veska/clockchips.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/cmdline.h>
#include <veska/timekeeping.h>
#include <veska/timer.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>

int tick_owner = TICK_DO_TIMER_BOOT;
ktime_t tick_period;
ktime_t tick_next_period;
ktime_t last_jiffies_update;

namespace {

// Locking: changed with interrupts masked.
tick_device tick_cpu_device;
tick_timer_state tick_cpu_state;
int tick_skew;

// Whether the interrupt being handled came from user mode; false outside
// interrupts.
int tick_user_mode() {
  const trap_frame *regs = current_thread_info()->regs;
  return regs && user_mode(regs);
}

// One tick: jiffies and the wall clock first, then the bookkeeping.
void tick_periodic_step() {
  if (tick_owner == 0) {
    jiffies_seq++;
    barrier();
    tick_next_period += tick_period;
    jiffies_advance(1);
    barrier();
    jiffies_seq++;
    timekeeper_tick_update();
  }
  tick_process_update(tick_user_mode());
}

void tick_start_periodic(clockevents_device *dev) {
  dev->event_handler = tick_periodic_handler;
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) return;
  if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
    clockevent_set_state(dev, CLOCK_EVT_STATE_PERIODIC);
    return;
  }
  ktime_t next;
  u32 seq;
  do {
    while ((seq = READ_ONCE(jiffies_seq)) & 1) {
    }
    barrier();
    next = tick_next_period;
    barrier();
  } while (READ_ONCE(jiffies_seq) != seq);
  clockevent_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
  while (clockevent_program(dev, next, false)) next += tick_period;
}

void tick_device_setup(tick_device *td, clockevents_device *dev) {
  void (*handler)(clockevents_device *) = nullptr;
  ktime_t next_event = KTIME_MAX;
  if (!td->evtdev) {
    if (tick_owner == TICK_DO_TIMER_BOOT) {
      tick_owner = 0;
      tick_next_period = ktime_get();
      tick_period = TICK_NSEC;
    }
    td->mode = TICKDEV_MODE_PERIODIC;
  } else {
    handler = td->evtdev->event_handler;
    next_event = td->evtdev->next_event;
    td->evtdev->event_handler = clockevent_handle_noop;
  }
  td->evtdev = dev;
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_start_periodic(dev);
  else
    tick_oneshot_setup(dev, handler, next_event);
}

}  // namespace

bool tick_device_local_ok(const clockevents_device *dev) { return dev->cpumask & 1; }

bool tick_device_preferred(const clockevents_device *cur, const clockevents_device *dev) {
  if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) {
    if (cur && (cur->features & CLOCK_EVT_FEAT_ONESHOT)) return false;
    if (tick_oneshot_active()) return false;
  }
  // Equal ratings serve the same processor equally well: no change.
  return !cur || dev->rating > cur->rating;
}

void tick_device_install(clockevents_device *dev) {
  tick_device *td = &tick_cpu_device;
  clockevent_exchange(td->evtdev, dev);
  tick_device_setup(td, dev);
  if (dev->features & CLOCK_EVT_FEAT_ONESHOT) tick_clock_changed_notify();
}

void tick_device_offer(clockevents_device *dev) {
  if (!tick_device_local_ok(dev)) return;
  if (!tick_device_preferred(tick_cpu_device.evtdev, dev)) return;
  // Every device is built in, so its owner's reference cannot fail.
  tick_device_install(dev);
}

void tick_periodic_handler(clockevents_device *dev) {
  ktime_t next = dev->next_event;
  tick_periodic_step();
  // Switched to high resolution meanwhile: the new handler programs it.
  if (dev->event_handler != tick_periodic_handler) return;
  // Real periodic hardware needs no reprogramming.
  if (dev->state != CLOCK_EVT_STATE_ONESHOT) return;
  for (;;) {
    next += tick_period;
    if (!clockevent_program(dev, next, false)) return;
    // That boundary already passed. A clock source fine enough for high
    // resolution tells the truth about it: count the missed tick.
    if (timekeeper_clock_valid_for_hres()) tick_periodic_step();
  }
}

bool tick_oneshot_active() { return tick_cpu_device.mode == TICKDEV_MODE_ONESHOT; }

void tick_clock_changed_notify() { set_bit(0, &tick_cpu_state.check_clocks); }

tick_device *tick_device_get() { return &tick_cpu_device; }

void tick_suspend_all() {
  if (clockevents_device *dev = tick_cpu_device.evtdev) clockevent_shutdown(dev);
}

void tick_resume_all() {
  clockevents_device *dev = tick_cpu_device.evtdev;
  if (!dev) return;
  if (dev->tick_resume) dev->tick_resume(dev);
  if (tick_cpu_device.mode == TICKDEV_MODE_PERIODIC) {
    tick_start_periodic(dev);
    return;
  }
  // The handler stays what it was; an event now brings the queues up to
  // date and programs the next one.
  clockevent_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
  clockevent_program(dev, ktime_get(), true);
}
tick_timer_state *tick_timer_state_get() { return &tick_cpu_state; }

// The tick is never stopped in idle here, so the early set-up has no work
// (nor has the interrupt-entry hook, inline in <veska/clockchips.h>).
void tick_early_init() {}

// "skew_tick": the emulation timer of processor n would start n halves of
// a tick divided by the processors later; on processor 0 that is nothing.
int tick_skew_option(char *value) {
  char *cursor = value;
  if (cursor) get_option(&cursor, &tick_skew);
  return 0;
}
