// Clock event devices: programmable timer interrupts. The core keeps the
// registered devices, converts between nanoseconds and device ticks, programs
// an absolute instant, and drives the system tick from the best device:
// periodically first, in one-shot mode once high-resolution timers take over.
#pragma once
#include <veska/hrtimer.h>
#include <veska/list.h>
#include <veska/types.h>

struct module;

enum clock_event_state : int {
  CLOCK_EVT_STATE_DETACHED = 0,
  CLOCK_EVT_STATE_SHUTDOWN = 1,
  CLOCK_EVT_STATE_PERIODIC = 2,
  CLOCK_EVT_STATE_ONESHOT = 3,
  CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x01
#define CLOCK_EVT_FEAT_ONESHOT 0x02
#define CLOCK_EVT_FEAT_KTIME 0x04
#define CLOCK_EVT_FEAT_C3STOP 0x08  // stops in deep idle
#define CLOCK_EVT_FEAT_DUMMY 0x10   // not functional
#define CLOCK_EVT_FEAT_PERCPU 0x40

struct clockevents_device {
  void (*event_handler)(clockevents_device *dev);
  int (*set_next_event)(unsigned long ticks, clockevents_device *dev);
  int (*set_next_ktime)(ktime_t expires, clockevents_device *dev);
  ktime_t next_event;  // monotonic; KTIME_MAX when nothing is programmed
  u64 max_delta_ns;
  u64 min_delta_ns;
  u32 mult;  // ticks = ns * mult >> shift
  u32 shift;
  int state;
  u32 features;
  unsigned long retries;  // times the minimum delta had to be used
  int (*set_state_periodic)(clockevents_device *dev);
  int (*set_state_oneshot)(clockevents_device *dev);
  int (*set_state_oneshot_stopped)(clockevents_device *dev);
  int (*set_state_shutdown)(clockevents_device *dev);
  int (*tick_resume)(clockevents_device *dev);
  void (*broadcast)(const void *mask);
  void (*suspend)(clockevents_device *dev);
  void (*resume)(clockevents_device *dev);
  unsigned long min_delta_ticks;
  unsigned long max_delta_ticks;
  const char *name;
  int rating;
  int irq;
  int bound_on;
  unsigned long cpumask;  // bit n: serves CPU n; 0 on registration means CPU 0
  list_head list;
  module *owner;
};

enum tick_device_mode : int {
  TICKDEV_MODE_PERIODIC = 0,
  TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
  clockevents_device *evtdev;
  int mode;
};

// The tick's own state: the emulation timer of one-shot mode and the flag
// that asks the tick to look at high resolution again.
struct tick_timer_state {
  hrtimer sched_timer;
  unsigned long check_clocks;  // bit 0: a new one-shot device or clock source
  int nohz_mode;               // always 0: the tick is never stopped
};

#define TICK_DO_TIMER_BOOT (-2)

// Device registry.
void clockevents_register_device(clockevents_device *dev);
void clockevents_config_and_register(clockevents_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long ticks, clockevents_device *dev);
int clockevents_unbind_device(clockevents_device *dev, int cpu);
int tick_broadcast_oneshot_control(int state);

// Used by the tick and high-resolution timers.
int clockevent_set_state(clockevents_device *dev, int state);
void clockevent_shutdown(clockevents_device *dev);
int clockevent_program(clockevents_device *dev, ktime_t expires, bool force);
void clockevent_exchange(clockevents_device *old, clockevents_device *dev);
void clockevent_handle_noop(clockevents_device *dev);

// The tick.
extern int tick_owner;
extern ktime_t tick_period;
extern ktime_t tick_next_period;     // guarded by jiffies_seq
extern ktime_t last_jiffies_update;  // guarded by jiffies_seq
void tick_device_offer(clockevents_device *dev);
// Serves processor 0.
bool tick_device_local_ok(const clockevents_device *dev);
// Whether dev would make a better tick device than cur (none: any).
bool tick_device_preferred(const clockevents_device *cur, const clockevents_device *dev);
// Makes dev the tick device in the current mode; the old one is released.
void tick_device_install(clockevents_device *dev);
void tick_periodic_handler(clockevents_device *dev);
int tick_event_program(ktime_t expires, int force);
bool tick_oneshot_change_check(int allow_idle);
int tick_highres_init();
void tick_emulation_start();
bool tick_oneshot_active();
bool tick_oneshot_available();
void tick_oneshot_setup(clockevents_device *dev, void (*handler)(clockevents_device *), ktime_t next);
void tick_clock_changed_notify();
tick_device *tick_device_get();
// Suspend and resume, with interrupts off: the tick device is shut down,
// and restarted in the mode it had.
void tick_suspend_all();
void tick_resume_all();
// Every attached device's suspend callback, in reverse registration
// order; resume in order.
void clockevents_suspend_all();
void clockevents_resume_all();
tick_timer_state *tick_timer_state_get();
// The tick is never stopped in idle here, so an interrupt that finds the
// idle task has nothing to catch up: the hook is empty, and the interrupt
// entry skips the bottom-half section it would run in
// (tick_on_irq_entry_has_work).
static inline void tick_on_irq_entry() {}
inline constexpr bool tick_on_irq_entry_has_work = false;
void tick_early_init();
int tick_skew_option(char *value);
