// High-resolution timers: a callback at a nanosecond instant of one of four
// clocks. Each clock keeps its timers in a time-ordered queue; once the tick
// device runs in one-shot mode the earliest expiry of all of them is
// programmed into it, before that the queues are run once per tick.
//
// Callbacks run in hard-interrupt context with interrupts disabled and return
// HRTIMER_RESTART after moving their own expiry (hrtimer_forward) to run
// again, or HRTIMER_NORESTART.
#pragma once
#include <veska/interrupt.h>
#include <veska/ktime.h>
#include <veska/timerqueue.h>

// Clock ids.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11

enum hrtimer_mode : int {
  HRTIMER_MODE_ABS = 0,
  HRTIMER_MODE_REL = 1,  // the expiry is added to the clock's current time
  HRTIMER_MODE_ABS_PINNED = 2,
  HRTIMER_MODE_REL_PINNED = 3,  // pinning means nothing on one processor
};

enum hrtimer_restart : int {
  HRTIMER_NORESTART = 0,
  HRTIMER_RESTART = 1,
};

// Base indices, in the order the queues are run.
enum : int {
  HRTIMER_BASE_MONOTONIC = 0,
  HRTIMER_BASE_REALTIME = 1,
  HRTIMER_BASE_BOOTTIME = 2,
  HRTIMER_BASE_TAI = 3,
  HRTIMER_MAX_CLOCK_BASES = 4,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer_base;
struct hrtimer_cpu_state;
struct clockevents_device;

struct hrtimer {
  timerqueue_node node;  // the hard expiry, by which the queue is ordered
  ktime_t softexpires;   // the earliest instant it may run
  hrtimer_restart (*function)(hrtimer *timer);
  hrtimer_base *base;
  u8 state;
};

struct hrtimer_base {
  hrtimer_cpu_state *cpu_state;
  int index;
  int clockid;
  timerqueue active;
  ktime_t (*get_time)();
  ktime_t offset;  // this clock minus the monotonic clock
};

// Locking: every field is changed with interrupts off. `seq` moves by two
// around each change of `running`, so hrtimer_active can read without them.
struct hrtimer_cpu_state {
  u32 seq;
  hrtimer *running;
  u32 cpu;
  u32 active_mask;  // bit i: base i has queued timers
  u32 set_seq;      // the timekeeper's clock-set count the offsets belong to
  bool in_handler;  // the expiry handler is running its passes
  bool hres_active;
  bool hang_mode;        // the last handler run gave up after three passes
  ktime_t expires_next;  // what the tick device is programmed for
  hrtimer *first_timer;  // the timer that defines expires_next
  u32 nr_events, nr_retries, nr_hangs;
  u32 max_hang_time;  // ns
  hrtimer_base bases[HRTIMER_MAX_CLOCK_BASES];
};

extern hrtimer_cpu_state hrtimer_cpu;
// 10 ms (one tick) until the switch to high resolution, 1 ns after it.
extern unsigned int hrtimer_resolution;

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode);
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, unsigned long delta_ns, hrtimer_mode mode);
static inline void hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode) {
  hrtimer_start_range_ns(timer, tim, 0, mode);
}
// 1 removed, 0 was not queued, -1 its callback is running now.
int hrtimer_try_to_cancel(hrtimer *timer);
// As hrtimer_try_to_cancel, waiting out a running callback; a callback must
// not cancel its own timer this way.
int hrtimer_cancel(hrtimer *timer);
// Queued, or its callback running.
bool hrtimer_active(const hrtimer *timer);
static inline bool hrtimer_is_queued(const hrtimer *timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
// Moves both expiries past `now` in steps of `interval`; the number of steps.
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
static inline u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval) {
  return hrtimer_forward(timer, timer->base->get_time(), interval);
}
ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool adjust);

static inline ktime_t hrtimer_get_expires(const hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const hrtimer *timer) { return timer->softexpires; }
static inline void hrtimer_set_expires(hrtimer *timer, ktime_t t) {
  timer->node.expires = timer->softexpires = t;
}
static inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t t, u64 delta) {
  timer->softexpires = t;
  timer->node.expires = ktime_add_safe(t, (ktime_t)delta);
}

// The tick's step while the tick is periodic: runs due timers and switches
// to high resolution when the tick device and the clock source allow it.
void hrtimer_tick_run();
// The tick device's handler in high-resolution mode.
void hrtimer_event_handler(clockevents_device *dev);
// After the wall clock was set: the offsets are fetched again and the device
// reprogrammed, so absolute real-time timers follow the new time.
void hrtimer_clock_was_set();
// The same from the system workqueue, for callers in interrupt context.
void hrtimer_clock_was_set_delayed();
// After resume from suspend, interrupts off: the device is programmed
// again and the clock change announced.
void hrtimer_resume();
// Runs every queue up to `now` (monotonic); the expiry step of the tick and
// of the event handler.
void hrtimer_expire_queues(ktime_t now);
// Start-up: empty queues, low-resolution mode.
void hrtimers_base_init();
// "highres=off|on".
int hrtimer_highres_option(char *value);

// A high-resolution timer whose function runs from the high-priority tasklet
// instead of hard-interrupt context.
struct tasklet_hrtimer {
  hrtimer timer;
  tasklet tasklet;
  hrtimer_restart (*fn)(hrtimer *timer);
};

void tasklet_hrtimer_init(tasklet_hrtimer *tt, hrtimer_restart (*fn)(hrtimer *), int clock_id,
                          hrtimer_mode mode);
static inline void tasklet_hrtimer_start(tasklet_hrtimer *tt, ktime_t time, hrtimer_mode mode) {
  hrtimer_start(&tt->timer, time, mode);
}
static inline void tasklet_hrtimer_cancel(tasklet_hrtimer *tt) {
  hrtimer_cancel(&tt->timer);
  tasklet_kill(&tt->tasklet);
}

// ---------------------------------------------------------------------------
// Sleeping on a high-resolution timer.

struct task_struct;
struct restart_block;
struct timespec64;

// A timer that wakes a task. The callback clears `task` before waking it,
// so a sleeper that still finds its task set was woken by something else.
struct hrtimer_sleeper {
  hrtimer timer;
  task_struct *task;
};

void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task);
hrtimer_restart hrtimer_sleeper_wake(hrtimer *timer);

// Sleeps in the state the caller set until *expires (within delta ns) or
// until woken: 0 when the time passed, -EINTR when woken first. A zero
// expiry returns 0 at once, no expiry sleeps until woken.
[[nodiscard]] int schedule_hrtimeout_clock(ktime_t *expires, unsigned long delta, hrtimer_mode mode,
                                           int clock_id);
// The same on the monotonic clock.
int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode);

// An interruptible sleep on `clock_id` (which must be one of the four): 0
// when it ran out; interrupted by a signal, -ERESTARTNOHAND when absolute,
// else the time left is written to `rmtp` (a user address, 0 for none) and
// the task's restart block set for hrtimer_sleep_restart, with
// -ERESTART_RESTARTBLOCK (or -EFAULT when the time left cannot be written,
// 0 when none is left).
[[nodiscard]] long hrtimer_do_nanosleep(const timespec64 *req, u32 rmtp, hrtimer_mode mode, int clock_id);
// Sleeps on until the hard expiry of the interrupted sleep.
long hrtimer_sleep_restart(restart_block *restart);

extern "C" long sys_nanosleep(u32 rqtp, u32 rmtp);
