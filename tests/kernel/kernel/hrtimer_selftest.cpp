// High-resolution timers: the expiry order of a randomised set of timers on
// all four clocks checked against a model, cancelling and forwarding, and
// real expiries before and after the switch to one-shot operation.
#include <veska/clockchips.h>
#include <veska/clocksource.h>
#include <veska/delay.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/timekeeping.h>
#include "tick_wait.h"

namespace {

u32 rng_state;
u32 rng() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}
u32 rng_below(u32 n) { return rng() % n; }

// What the core and file-system levels of start-up do for the clock
// sources, once per boot.
void clocksource_boot_levels() {
  if (clocksource_current()) return;
  clocksource_jiffies_init();
  clocksource_done_booting();
}

// The model. Each base's queue is ordered by hard expiry, first queued first
// among equals; a pass over a base runs its queue from the front while the
// front timer's soft expiry has passed, and stops at the first that has not.
constexpr int NR_MODEL = 40;
constexpr int clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};

struct model_timer {
  hrtimer timer;
  bool queued;
  ktime_t soft, hard;
  u32 order;       // queueing order, for ties
  ktime_t period;  // restarts by this much while runs_left > 0
  int runs_left;   // the callback's count
  int model_runs_left;
};
model_timer model[NR_MODEL];
u32 queue_order;
int ran[512];  // the callback sequence the timers produced
int nr_ran;
ktime_t pass_basenow[HRTIMER_MAX_CLOCK_BASES];

hrtimer_restart model_fire(hrtimer *t) {
  model_timer *m = container_of(t, model_timer, timer);
  int i = (int)(m - model);
  if (nr_ran < (int)ARRAY_SIZE(ran)) ran[nr_ran++] = i;
  if (m->period && m->runs_left > 0) {
    m->runs_left--;
    hrtimer_forward(t, pass_basenow[t->base->index], m->period);
    return HRTIMER_RESTART;
  }
  return HRTIMER_NORESTART;
}

int base_of(const model_timer &m) { return m.timer.base->index; }

// The callbacks the model expects from one pass at `now`, appended to `out`.
int model_pass(ktime_t now, int *out, int n) {
  for (int b = 0; b < HRTIMER_MAX_CLOCK_BASES; b++) {
    ktime_t basenow = now + hrtimer_cpu.bases[b].offset;
    for (;;) {
      model_timer *first = nullptr;
      for (model_timer &m : model) {
        if (!m.queued || base_of(m) != b) continue;
        if (!first || m.hard < first->hard || (m.hard == first->hard && m.order < first->order)) first = &m;
      }
      if (!first || basenow < first->soft) break;
      out[n++] = (int)(first - model);
      first->queued = false;
      if (first->period && first->model_runs_left > 0) {
        first->model_runs_left--;
        // Forwarded past the pass's time in whole periods (never below the
        // resolution), unless its hard expiry is still ahead, then queued
        // again behind its equals.
        ktime_t period = max(first->period, (ktime_t)hrtimer_resolution);
        s64 steps = basenow < first->hard ? 0 : (basenow - first->hard) / period + 1;
        first->soft += steps * period;
        first->hard += steps * period;
        first->queued = true;
        first->order = queue_order++;
      }
    }
  }
  return n;
}

void model_start(model_timer *m, ktime_t soft, unsigned long slack) {
  hrtimer_start_range_ns(&m->timer, soft, slack, HRTIMER_MODE_ABS);
  m->queued = true;
  m->soft = soft;
  m->hard = soft + (ktime_t)slack;
  m->order = queue_order++;
}

}  // namespace

// Random starts, restarts, cancels and periodic callbacks on all four
// clocks, expired pass by pass at chosen instants. The instants lie before
// the present, so the system's own timers (all due later) never join in.
SELFTEST(hrtimer, expiry_order_matches_model) {
  // Room for the run's instants between boot and the present, and a wall
  // clock far from the monotonic one, so the clocks' offsets matter; the
  // tick fetches them for the queues.
  timespec64 wall = {1600000000, 0};
  EXPECT_EQ(do_settimeofday64(&wall), 0);
  selftest_idle_until_ns([] { return ktime_get() > 1200 * NSEC_PER_MSEC; }, 2 * (s64)NSEC_PER_SEC);
  irq_save_guard g;
  ASSERT_TRUE(hrtimer_cpu.bases[HRTIMER_BASE_REALTIME].offset > 1500000000 * (s64)NSEC_PER_SEC);
  rng_state = 0x9e3779b9;
  const ktime_t t0 = ktime_get() - NSEC_PER_SEC;
  int expected[512];
  int nr_expected = 0, mismatches = 0, cancels = 0;
  queue_order = 0;
  nr_ran = 0;
  for (int i = 0; i < NR_MODEL; i++) {
    model[i] = {};
    hrtimer_init(&model[i].timer, clocks[i % 4], HRTIMER_MODE_ABS);
    model[i].timer.function = model_fire;
  }
  ktime_t now = t0;
  for (int step = 0; step < 60; step++) {
    for (int op = (int)rng_below(5); op >= 0; op--) {
      model_timer *m = &model[rng_below(NR_MODEL)];
      if (rng_below(4) == 0) {
        int r = hrtimer_try_to_cancel(&m->timer);
        EXPECT_EQ(r, m->queued ? 1 : 0);
        m->queued = false;
        cancels++;
        continue;
      }
      ktime_t base_off = m->timer.base->offset;
      // Equal expiries on purpose now and then: ties go by queueing order.
      ktime_t soft = now + base_off + (ktime_t)(rng_below(4) ? rng_below(20) * 1000000 : 5000000);
      unsigned long slack = rng_below(3) ? 0 : rng_below(8) * 1000000;
      m->period = rng_below(4) == 0 ? (ktime_t)(1 + rng_below(6)) * 1000000 : 0;
      m->runs_left = m->model_runs_left = (int)rng_below(3);
      model_start(m, soft, slack);
    }
    now += (ktime_t)(1 + rng_below(8)) * 1000000;
    ASSERT_TRUE(now < ktime_get() - 100 * NSEC_PER_MSEC);
    for (int b = 0; b < HRTIMER_MAX_CLOCK_BASES; b++) pass_basenow[b] = now + hrtimer_cpu.bases[b].offset;
    int before = nr_expected;
    nr_expected = model_pass(now, expected, nr_expected);
    ASSERT_TRUE(nr_expected < (int)ARRAY_SIZE(expected) - NR_MODEL * 4);
    hrtimer_expire_queues(now);
    for (int k = before; k < nr_expected; k++)
      if (k >= nr_ran || ran[k] != expected[k]) mismatches++;
    if (nr_ran != nr_expected) mismatches++;
    for (model_timer &m : model) {
      EXPECT_EQ(hrtimer_is_queued(&m.timer), m.queued);
      if (m.queued) EXPECT_EQ(hrtimer_get_expires(&m.timer), m.hard);
    }
  }
  for (model_timer &m : model) hrtimer_cancel(&m.timer);
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(nr_expected > 60);
  EXPECT_TRUE(cancels > 10);
}

namespace {

hrtimer self_timer;
int self_cancel;
bool self_active;
hrtimer_restart cancel_self(hrtimer *t) {
  self_cancel = hrtimer_try_to_cancel(t);
  self_active = hrtimer_active(t);
  return HRTIMER_NORESTART;
}

}  // namespace

// A callback cannot cancel its own running timer (-1) and sees it active;
// afterwards it is idle, and cancelling an idle timer gives 0.
SELFTEST(hrtimer, cancel_running_and_idle) {
  irq_save_guard g;
  hrtimer_init(&self_timer, CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
  self_timer.function = cancel_self;
  EXPECT_EQ(hrtimer_try_to_cancel(&self_timer), 0);
  EXPECT_FALSE(hrtimer_active(&self_timer));
  ktime_t past = ktime_get() - NSEC_PER_SEC;
  hrtimer_start(&self_timer, past, HRTIMER_MODE_ABS);
  EXPECT_TRUE(hrtimer_active(&self_timer));
  hrtimer_expire_queues(past);
  EXPECT_EQ(self_cancel, -1);
  EXPECT_TRUE(self_active);
  EXPECT_FALSE(hrtimer_active(&self_timer));
  EXPECT_EQ(hrtimer_cancel(&self_timer), 0);
}

// hrtimer_forward counts the periods it moved over and never steps by less
// than the resolution; a queued timer is left alone.
SELFTEST(hrtimer, forward_counts_overruns) {
  hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  const ktime_t res = hrtimer_resolution;
  const struct {
    ktime_t expires, now, interval, want_expires;
    u64 overruns;
  } cases[] = {
      {1000, 500, res, 1000, 0},                            // not due yet
      {1000, 1000, res, 1000 + res, 1},                     // due exactly
      {0, 10 * res + res / 2, res, 11 * res, 11},           // several periods
      {0, 3 * res, res / 4 > 0 ? res / 4 : 1, 4 * res, 4},  // below the resolution
  };
  for (const auto &c : cases) {
    hrtimer_set_expires(&t, c.expires);
    EXPECT_EQ(hrtimer_forward(&t, c.now, c.interval), c.overruns);
    EXPECT_EQ(hrtimer_get_expires(&t), c.want_expires);
    EXPECT_EQ(hrtimer_get_softexpires(&t), c.want_expires);
  }
  EXPECT_EQ(ktime_add_safe(KTIME_MAX - 5, 10), KTIME_MAX);
  EXPECT_EQ(ktime_add_safe(5, 10), 15);
  EXPECT_EQ(__ktime_divns(-25, 10), -2);
  EXPECT_EQ(__ktime_divns(3 * (1ll << 40) + 7, 1ll << 40), 3);
}

namespace {

ktime_t real_expiry, real_fired_at;
int real_fired;
u32 real_hardirq;
hrtimer_restart real_fire(hrtimer *) {
  real_fired_at = ktime_get();
  real_hardirq = preempt_count() & HARDIRQ_MASK;
  real_fired++;
  return HRTIMER_NORESTART;
}

// Starts a timer `delay` ahead and waits for it; the lateness in ns.
s64 fire_after(s64 delay) {
  hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  t.function = real_fire;
  real_fired = 0;
  {
    irq_save_guard g;
    hrtimer_start(&t, delay, HRTIMER_MODE_REL);
    real_expiry = hrtimer_get_expires(&t);
  }
  selftest_idle_until_ns([] { return READ_ONCE(real_fired) != 0; }, delay + 200 * NSEC_PER_MSEC);
  hrtimer_cancel(&t);
  return real_fired == 1 ? real_fired_at - real_expiry : -1;
}

}  // namespace

// The file-system level of start-up selects the best clock source; the next
// tick sees a one-shot device and a clock source fit for it and switches:
// from then on the device fires for the earliest timer and the tick is a
// timer itself.
SELFTEST(hrtimer, switch_to_high_resolution) {
  clocksource_boot_levels();
  ASSERT_TRUE(clocksource_current() != nullptr);
  EXPECT_STREQ(clocksource_current()->name, "MIPS");
  EXPECT_TRUE(timekeeper_clock_valid_for_hres());
  unsigned long j = jiffies;
  selftest_idle_until_ns([j] { return time_after(jiffies, j + 2); }, 100 * NSEC_PER_MSEC);
  u32 nr_events = hrtimer_cpu.nr_events;
  selftest_idle_until_ns([j] { return time_after(jiffies, j + 4); }, 100 * NSEC_PER_MSEC);
  EXPECT_TRUE(hrtimer_cpu.hres_active);
  EXPECT_EQ(hrtimer_resolution, 1u);
  EXPECT_TRUE(tick_oneshot_active());
  const clockevents_device *dev = tick_device_get()->evtdev;
  ASSERT_TRUE(dev != nullptr);
  EXPECT_STREQ(dev->name, "MIPS");
  EXPECT_EQ(dev->event_handler, hrtimer_event_handler);
  EXPECT_TRUE(hrtimer_cpu.nr_events > nr_events);
  // The emulated tick keeps jiffies going.
  j = jiffies;
  selftest_idle_until_ns([j] { return time_after(jiffies, j + 5); }, 100 * NSEC_PER_MSEC);
  EXPECT_TRUE(time_after(jiffies, j + 5));
}

// In one-shot mode a timer fires at its instant, not at the next tick.
SELFTEST(hrtimer, highres_fires_on_time) {
  ASSERT_TRUE(hrtimer_cpu.hres_active);
  const s64 delays[] = {3 * NSEC_PER_MSEC, 250 * NSEC_PER_USEC, 17 * NSEC_PER_MSEC + 1234};
  for (s64 d : delays) {
    s64 late = fire_after(d);
    EXPECT_TRUE(late >= 0 && late < 50 * NSEC_PER_USEC);
  }
  EXPECT_EQ(real_hardirq, HARDIRQ_OFFSET);
}

// A relative real-time timer measures a duration on the monotonic clock; an
// absolute one follows the wall clock when it is set.
SELFTEST(hrtimer, realtime_follows_clock_setting) {
  hrtimer t;
  hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL);
  EXPECT_EQ(t.base->index, (int)HRTIMER_BASE_MONOTONIC);
  hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
  EXPECT_EQ(t.base->index, (int)HRTIMER_BASE_REALTIME);
  t.function = real_fire;
  real_fired = 0;
  {
    irq_save_guard g;
    hrtimer_start(&t, ktime_get_real() + 5 * (s64)NSEC_PER_SEC, HRTIMER_MODE_ABS);
  }
  selftest_idle_until_ns([] { return READ_ONCE(real_fired) != 0; }, 50 * NSEC_PER_MSEC);
  EXPECT_EQ(real_fired, 0);
  timespec64 ahead = ktime_to_timespec64(ktime_get_real() + 6 * (s64)NSEC_PER_SEC);
  ktime_t set_at = ktime_get();
  EXPECT_EQ(do_settimeofday64(&ahead), 0);
  selftest_idle_until_ns([] { return READ_ONCE(real_fired) != 0; }, 50 * NSEC_PER_MSEC);
  EXPECT_EQ(real_fired, 1);
  EXPECT_TRUE(real_fired_at - set_at < (s64)TICK_NSEC + 100000);
  hrtimer_cancel(&t);
}

namespace {

int hog_runs;
hrtimer_restart hog(hrtimer *t) {
  // Outlasts its own period: every pass finds the next expiry gone.
  udelay(40);
  if (++hog_runs >= 40) return HRTIMER_NORESTART;
  hrtimer_set_expires(t, ktime_get() - 1);
  return HRTIMER_RESTART;
}

}  // namespace

// A timer whose callback always finds itself due again makes the handler
// give up after three passes: it waits as long as the passes took and
// counts the hang, and the system carries on.
SELFTEST(hrtimer, handler_gives_up_after_three_passes) {
  ASSERT_TRUE(hrtimer_cpu.hres_active);
  u32 hangs = hrtimer_cpu.nr_hangs, retries = hrtimer_cpu.nr_retries;
  hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  t.function = hog;
  hog_runs = 0;
  {
    irq_save_guard g;
    hrtimer_start(&t, 100 * NSEC_PER_USEC, HRTIMER_MODE_REL);
  }
  selftest_idle_until_ns([] { return READ_ONCE(hog_runs) >= 40; }, 500 * NSEC_PER_MSEC);
  hrtimer_cancel(&t);
  EXPECT_EQ(hog_runs, 40);
  EXPECT_TRUE(hrtimer_cpu.nr_hangs > hangs);
  EXPECT_TRUE(hrtimer_cpu.nr_retries >= retries + 3);
  EXPECT_TRUE(hrtimer_cpu.max_hang_time > 0);
  // Ticks go on afterwards.
  unsigned long j = jiffies;
  selftest_idle_until_ns([j] { return time_after(jiffies, j + 3); }, 200 * NSEC_PER_MSEC);
  EXPECT_TRUE(time_after(jiffies, j + 3));
  EXPECT_TRUE(fire_after(NSEC_PER_MSEC) >= 0);
}

// With "highres=off" the switch never happens: the tick stays periodic on
// the "MIPS" device.
// Without the switch the queues run from the tick: a 3 ms timer fires at
// the next tick boundary, in hard-interrupt context.
SELFTEST(hrtimer_off, lowres_fires_on_tick) {
  if (!selftest_boot_option("highres=off")) SELFTEST_SKIP("needs highres=off");
  clocksource_boot_levels();
  ASSERT_TRUE(!hrtimer_cpu.hres_active);
  EXPECT_EQ(hrtimer_resolution, (unsigned int)TICK_NSEC);
  s64 late = fire_after(3 * NSEC_PER_MSEC);
  EXPECT_TRUE(late >= 0 && late <= TICK_NSEC + 100000);
  EXPECT_EQ(real_hardirq, HARDIRQ_OFFSET);
}

SELFTEST(hrtimer_off, stays_periodic) {
  if (!selftest_boot_option("highres=off")) SELFTEST_SKIP("needs highres=off");
  clocksource_boot_levels();
  EXPECT_STREQ(clocksource_current()->name, "MIPS");
  unsigned long j = jiffies;
  selftest_idle_until_ns([j] { return time_after(jiffies, j + 3); }, 100 * NSEC_PER_MSEC);
  EXPECT_FALSE(hrtimer_cpu.hres_active);
  EXPECT_FALSE(tick_oneshot_active());
  EXPECT_EQ(hrtimer_resolution, (unsigned int)TICK_NSEC);
  EXPECT_STREQ(tick_device_get()->evtdev->name, "MIPS");
  EXPECT_EQ(tick_device_get()->evtdev->event_handler, tick_periodic_handler);
}
