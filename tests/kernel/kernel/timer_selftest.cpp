// The timer wheel: a randomised run against a model across the 32-bit wrap
// of jiffies, the cases at the edges of the levels and of the slack rule,
// deletion of running timers, and timers fired by the real tick.
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/ktime.h>
#include <veska/delay.h>
#include <veska/preempt.h>
#include <veska/sched.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/timekeeping.h>
#include <veska/timer.h>
#include "tick_wait.h"

namespace {

timer_base &wheel = timer_base_cpu0;

// The wheel driven by hand: interrupts off, so no tick moves jiffies under
// the case, and jiffies and the wheel's position set where the case needs
// them. The tick catches up with the time spent here afterwards.
struct [[nodiscard]] manual_wheel {
  unsigned long flags;
  u64 saved;
  explicit manual_wheel(unsigned long start) {
    local_irq_save(flags);
    // jiffies_64 and jiffies are one counter the compiler does not know
    // about: order the accesses by hand.
    saved = READ_ONCE(jiffies_64);
    barrier();
    jiffies = start;
    wheel.timer_jiffies = start;
  }
  ~manual_wheel() {
    barrier();
    WRITE_ONCE(jiffies_64, saved);
    barrier();
    wheel.timer_jiffies = jiffies;
    local_irq_restore(flags);
  }
  void advance_to(unsigned long j) {
    jiffies = j;
    timer_softirq_run(nullptr);
  }
  manual_wheel(const manual_wheel &) = delete;
  manual_wheel &operator=(const manual_wheel &) = delete;
};

u32 rng_state;
u32 rng() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}
u32 rng_below(u32 n) { return rng() % n; }

bool in_bucket(const hlist_head *buckets, int n, const wheel_timer *t) {
  for (int i = 0; i < n; i++)
    for (const hlist_node *p = buckets[i].first; p; p = p->next)
      if (p == &t->entry) return true;
  return false;
}

// The model: what the wheel promises about each timer. A timer runs on the
// tick it expires at, or, when its expiry lies before the wheel's position
// (or 2^31 ticks or more ahead), on the very next tick processed.
constexpr int NR_MODEL = 48;
// Timers below this index are armed once, far ahead, and only re-armed by
// their own callbacks: they ride the cascades of the upper levels.
constexpr int NR_LONG = 12;
struct model_timer {
  wheel_timer timer;
  bool pending;
  unsigned long due;
  int rearms_left;
  int fired;
};
model_timer model[NR_MODEL];
int model_mismatches;
unsigned long model_first_bad;

unsigned long model_due(unsigned long expires) {
  unsigned long tj = wheel.timer_jiffies;
  return (long)(expires - tj) < 0 ? tj : expires;
}

unsigned long random_expiry() {
  unsigned long now = jiffies;
  switch (rng_below(8)) {
    case 0:
      return now - rng_below(6);  // already due
    case 1:
      return now + 0x80000000ul + rng_below(1000);  // reads as past
    case 2:
      return now + 256 + rng_below(16384);  // second level
    case 7:
      return now + 16384 + rng_below(30000);  // third level
    case 3:
      return now + (1ul << 20) + rng_below(1ul << 22);  // beyond the run: stays pending
    default:
      return now + rng_below(600);
  }
}

void model_arm(model_timer *m, unsigned long expires) {
  int was = mod_timer_pinned(&m->timer, expires);
  if (was != (m->pending ? 1 : 0)) {
    model_mismatches++;
    model_first_bad = (unsigned long)(m - model);
  }
  m->pending = true;
  m->due = model_due(expires);
}

void model_fire(unsigned long data) {
  model_timer *m = &model[data];
  unsigned long tick = wheel.timer_jiffies - 1;  // the tick being processed
  if (!m->pending || m->due != tick || timer_pending(&m->timer)) {
    model_mismatches++;
    model_first_bad = data;
  }
  m->pending = false;
  m->fired++;
  if (m->rearms_left > 0) {
    m->rearms_left--;
    // Sometimes for the tick that is running now, which the wheel must
    // treat as due on the next one.
    model_arm(m, rng_below(3) ? jiffies + rng_below(40) : jiffies);
  }
}

// Gives a case the wheel to itself. Short timeouts of other threads
// (kswapd's nap once it has started) run out first; long ones (a worker
// pool's five-minute retirement of idle workers) are taken off the wheel
// for the case and put back, with their own expiry, when it ends (the
// namespace's flow-cache seed renewal among them, and the daily redraw of
// every IPv6 device's random identifier).
struct wheel_to_itself {
  static constexpr int MAX_PARKED = 64;
  wheel_timer *parked[MAX_PARKED];
  unsigned long expires[MAX_PARKED];
  int n = 0;
  bool empty = false;

  wheel_to_itself() {
    (void)selftest_idle_until([] { return wheel.all_timers == 0; }, 200);
    local_irq_enable();
    hlist_head *lists[] = {wheel.tv1, wheel.tv2, wheel.tv3, wheel.tv4, wheel.tv5};
    const int sizes[] = {TVR_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE};
    unsigned long flags;
    local_irq_save(flags);
    for (int l = 0; l < 5; l++)
      for (int i = 0; i < sizes[l]; i++)
        while (lists[l][i].first && n < MAX_PARKED) {
          wheel_timer *t = container_of(lists[l][i].first, wheel_timer, entry);
          parked[n] = t;
          expires[n++] = t->expires;
          (void)del_timer(t);
        }
    empty = wheel.all_timers == 0;
    local_irq_restore(flags);
  }
  ~wheel_to_itself() {
    for (int i = 0; i < n; i++) (void)mod_timer(parked[i], expires[i]);
  }
};

}  // namespace

// Random arming, re-arming (also from the callbacks), deleting and time
// jumps from the initial jiffies value over the wrap, through every
// cascade level's boundary at 0.
SELFTEST(timer, wheel_matches_model) {
  wheel_to_itself own;
  ASSERT_TRUE(own.empty);
  rng_state = 0x2545f491;
  model_mismatches = 0;
  {
    manual_wheel w(INITIAL_JIFFIES);
    for (int i = 0; i < NR_MODEL; i++) {
      model[i] = {};
      setup_timer(&model[i].timer, model_fire, (unsigned long)i);
      model[i].timer.flags |= TIMER_IRQSAFE;
      set_timer_slack(&model[i].timer, 0);
    }
    for (int i = 0; i < NR_LONG; i++) {
      model[i].rearms_left = 2;
      model_arm(&model[i], INITIAL_JIFFIES + 200 + rng_below(i < NR_LONG / 2 ? 16384 : 90000));
    }
    unsigned long j = INITIAL_JIFFIES;
    int steps = 0;
    while (time_before(j, INITIAL_JIFFIES + 150000)) {
      for (int op = rng_below(4); op >= 0; op--) {
        model_timer *m = &model[NR_LONG + rng_below(NR_MODEL - NR_LONG)];
        int r;
        switch (rng_below(5)) {
          case 0:
            r = del_timer(&m->timer);
            EXPECT_EQ(r, m->pending ? 1 : 0);
            m->pending = false;
            break;
          case 1: {
            unsigned long e = random_expiry();
            r = mod_timer_pending(&m->timer, e);
            EXPECT_EQ(r, m->pending ? 1 : 0);
            if (m->pending) m->due = model_due(e);
            EXPECT_EQ(timer_pending(&m->timer), m->pending);
            break;
          }
          default:
            m->rearms_left = (int)rng_below(3);
            model_arm(m, random_expiry());
        }
      }
      j += rng_below(8) ? 1 + rng_below(600) : 1 + rng_below(5000);
      w.advance_to(j);
      unsigned long pending = 0;
      for (model_timer &m : model) {
        if (m.pending && time_before_eq(m.due, j)) {
          model_mismatches++;  // due but not run
          model_first_bad = (unsigned long)(&m - model);
        }
        EXPECT_EQ(timer_pending(&m.timer), m.pending);
        pending += m.pending;
      }
      EXPECT_EQ(wheel.all_timers, pending);
      steps++;
    }
    EXPECT_TRUE(steps > 100);
    int long_fired = 0;
    for (int i = 0; i < NR_LONG; i++) long_fired += model[i].fired;
    EXPECT_TRUE(long_fired >= NR_LONG);
    for (model_timer &m : model) del_timer(&m.timer);
    EXPECT_EQ(wheel.all_timers, 0ul);
  }
  EXPECT_EQ(model_mismatches, 0);
  if (model_mismatches) printk("# first timer off its model: %lu\n", model_first_bad);
}

namespace {

unsigned long fired_at;
int fired_count;
void note_fire(unsigned long) {
  fired_at = wheel.timer_jiffies - 1;
  fired_count++;
}

}  // namespace

// A timer 300 ticks ahead waits on the second level, is cascaded to the
// first when the wheel reaches the next multiple of 256, and runs on its
// exact tick; one due already, or 2^31 ticks away, runs on the next tick.
SELFTEST(timer, levels_cascade_and_past_expiry) {
  wheel_to_itself own;
  ASSERT_TRUE(own.empty);
  manual_wheel w(0x1000);
  wheel_timer t;
  setup_timer(&t, note_fire, 0);
  t.flags |= TIMER_IRQSAFE;

  fired_count = 0;
  EXPECT_EQ(mod_timer_pinned(&t, 0x1000 + 300), 0);
  EXPECT_TRUE(in_bucket(wheel.tv2, TVN_SIZE, &t));
  w.advance_to(0x10ff);
  EXPECT_EQ(fired_count, 0);
  w.advance_to(0x1100);
  EXPECT_TRUE(in_bucket(wheel.tv1, TVR_SIZE, &t));
  w.advance_to(0x1000 + 299);
  EXPECT_EQ(fired_count, 0);
  w.advance_to(0x1000 + 400);
  EXPECT_EQ(fired_count, 1);
  EXPECT_EQ(fired_at, 0x1000ul + 300);

  // Each of these is due on the tick the wheel processes next.
  const unsigned long now = 0x1000 + 400;
  const unsigned long past[] = {now, now - 5, now + 0x80000000ul, now + 0xfffffff0ul};
  for (unsigned long e : past) {
    jiffies = now;
    wheel.timer_jiffies = now;
    fired_count = 0;
    mod_timer_pinned(&t, e);
    EXPECT_TRUE(in_bucket(wheel.tv1, TVR_SIZE, &t));
    w.advance_to(now);
    EXPECT_EQ(fired_count, 1);
    EXPECT_EQ(fired_at, now);
  }
}

// The slack rule moves an expiry to the tick in [expires, expires + slack]
// with the most trailing zero bits; automatic slack is delay / 256 from 256
// ticks on.
SELFTEST(timer, slack_rounds_expiry) {
  wheel_to_itself own;
  ASSERT_TRUE(own.empty);
  manual_wheel w(0);
  const struct {
    int slack;
    unsigned long expires, want;
  } cases[] = {
      {-1, 1000, 1002}, {-1, 255, 255},    {-1, 200, 200},     {7, 1000, 1004},
      {0, 1001, 1001},  {100, 1000, 1024}, {-1, 65539, 65792},
  };
  wheel_timer t;
  setup_timer(&t, note_fire, 0);
  for (const auto &c : cases) {
    set_timer_slack(&t, c.slack);
    EXPECT_EQ(mod_timer(&t, c.expires), 0);
    EXPECT_EQ(t.expires, c.want);
    del_timer(&t);
  }
  // Re-arming a pending timer for the same rounded tick changes nothing.
  set_timer_slack(&t, -1);
  EXPECT_EQ(mod_timer(&t, 1000), 0);
  hlist_node **where = t.entry.pprev;
  EXPECT_EQ(mod_timer(&t, 1000), 1);
  EXPECT_EQ(t.entry.pprev, where);
  EXPECT_EQ(t.expires, 1002ul);
  del_timer(&t);
}

namespace {

wheel_timer self_timer;
int self_del_result;
unsigned int leak_before;
void delete_self(unsigned long) { self_del_result = try_to_del_timer_sync(&self_timer); }
void leak_count(unsigned long) {
  leak_before = preempt_count();
  preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
}
void rearm_now(unsigned long) {
  fired_count++;
  mod_timer(&self_timer, jiffies);
}

}  // namespace

// Deleting: an idle timer gives 0, mod_timer_pending leaves it idle; a
// callback deleting its own running timer is told -1; a callback that
// leaves the preemption count changed gets it repaired.
SELFTEST(timer, delete_running_and_idle) {
  wheel_to_itself own;
  ASSERT_TRUE(own.empty);
  manual_wheel w(500);
  wheel_timer t;
  setup_timer(&t, note_fire, 0);
  EXPECT_EQ(del_timer(&t), 0);
  EXPECT_EQ(try_to_del_timer_sync(&t), 0);
  EXPECT_EQ(mod_timer_pending(&t, 510), 0);
  EXPECT_FALSE(timer_pending(&t));
  EXPECT_EQ(mod_timer(&t, 510), 0);
  EXPECT_EQ(del_timer(&t), 1);
  EXPECT_EQ(t.entry.next, TIMER_ENTRY_POISON);
  EXPECT_EQ(del_timer(&t), 0);

  setup_timer(&self_timer, delete_self, 0);
  self_timer.flags |= TIMER_IRQSAFE;
  self_del_result = 0;
  mod_timer(&self_timer, 501);
  w.advance_to(501);
  EXPECT_EQ(self_del_result, -1);
  EXPECT_EQ(wheel.running_timer, (wheel_timer *)nullptr);

  setup_timer(&self_timer, leak_count, 0);
  self_timer.flags |= TIMER_IRQSAFE;
  unsigned int before = preempt_count();
  mod_timer(&self_timer, 502);
  w.advance_to(502);
  EXPECT_EQ(preempt_count(), before);
  EXPECT_EQ(leak_before, before);
}

// A callback re-arming its timer for the tick being processed, on an
// otherwise empty wheel, runs once per tick, not over and over within one.
SELFTEST(timer, rearm_for_current_tick_runs_next_tick) {
  wheel_to_itself own;
  ASSERT_TRUE(own.empty);
  manual_wheel w(700);
  setup_timer(&self_timer, rearm_now, 0);
  self_timer.flags |= TIMER_IRQSAFE;
  set_timer_slack(&self_timer, 0);
  fired_count = 0;
  mod_timer(&self_timer, 700);
  w.advance_to(700);
  EXPECT_EQ(fired_count, 1);
  for (unsigned long j = 701; j <= 703; j++) w.advance_to(j);
  EXPECT_EQ(fired_count, 4);
  del_timer(&self_timer);
}

// The timeouts that return without sleeping: a negative one is refused, and
// an interruptible sleep with a signal already pending ends before it
// starts, reporting the request rounded up to whole ticks plus one.
SELFTEST(timer, timeouts_without_sleeping) {
  EXPECT_EQ(schedule_timeout(-1), 0l);
  EXPECT_EQ(current->run_state, (long)TASK_RUNNING);
  set_thread_flag(TIF_SIGPENDING);
  EXPECT_EQ(msleep_interruptible(100), 110ul);
  EXPECT_EQ(msleep_interruptible(1), 20ul);
  clear_thread_flag(TIF_SIGPENDING);
}

namespace {

task_struct *sleeper;
void wake_sleeper(unsigned long) { wake_up_process(sleeper); }

}  // namespace

// Sleeps on the wheel: a timeout runs out on its tick and returns 0; a
// sleeper woken early gets the ticks that were left; one without a limit
// sleeps until woken; msleep lasts at least its time, rounded up to ticks.
SELFTEST(timer, schedule_timeout_sleeps) {
  // The idle task must never sleep; self-tests run in a thread of their own.
  ASSERT_TRUE(current != &init_task);
  unsigned long j = jiffies;
  EXPECT_EQ(schedule_timeout_uninterruptible(5), 0l);
  EXPECT_TRUE(time_after_eq(jiffies, j + 5) && time_before(jiffies, j + 8));
  __set_current_state(TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(0), 0l);

  wheel_timer t;
  setup_timer(&t, wake_sleeper, 0);
  sleeper = current;
  j = jiffies;
  mod_timer_pinned(&t, j + 2);
  long left = schedule_timeout_interruptible(50);
  EXPECT_TRUE(left >= 45 && left <= 48);
  mod_timer_pinned(&t, jiffies + 2);
  __set_current_state(TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
  del_timer(&t);

  ktime_t t0 = ktime_get();
  msleep(25);
  s64 slept = ktime_get() - t0;
  EXPECT_TRUE(slept >= 25 * NSEC_PER_MSEC && slept <= 45 * NSEC_PER_MSEC);
}

// round_jiffies rounds to whole seconds, down within the first quarter.
SELFTEST(timer, round_jiffies_to_seconds) {
  manual_wheel w(1000);
  const struct {
    unsigned long j, round, up;
  } cases[] = {
      {1324, 1300, 1400}, {1325, 1400, 1400}, {1399, 1400, 1400}, {1400, 1400, 1500}, {1010, 1010, 1100}};
  for (const auto &c : cases) {
    EXPECT_EQ(round_jiffies(c.j), c.round);
    EXPECT_EQ(round_jiffies_up(c.j), c.up);
    EXPECT_EQ(round_jiffies_relative(c.j - 1000), c.round - 1000);
  }
}

namespace {

unsigned long real_fired_jiffies;
bool real_irqs_on, real_in_softirq;
int real_fired;
void real_fire(unsigned long) {
  real_fired_jiffies = jiffies;
  real_irqs_on = !irqs_disabled();
  real_in_softirq = in_serving_softirq();
  real_fired++;
}

}  // namespace

// The tick raises the timer softirq: a timer five ticks ahead runs on its
// tick, in softirq context with interrupts on.
SELFTEST(timer, fires_from_tick) {
  wheel_timer t;
  setup_timer(&t, real_fire, 0);
  real_fired = 0;
  unsigned long start = jiffies;
  mod_timer(&t, start + 5);
  selftest_idle_until([] { return READ_ONCE(real_fired) != 0; }, 50);
  EXPECT_EQ(real_fired, 1);
  EXPECT_EQ(real_fired_jiffies, start + 5);
  EXPECT_TRUE(real_irqs_on);
  EXPECT_TRUE(real_in_softirq);
  del_timer(&t);
}

namespace {

constexpr int NR_WRAP = 6;
wheel_timer wrap_timers[NR_WRAP];
unsigned long wrap_fired[NR_WRAP];
void wrap_fire(unsigned long i) { wrap_fired[i] = jiffies; }

}  // namespace

// Runs the real tick through the wrap of jiffies, 300 s after boot, with
// timers queued on both sides of it.
SELFTEST(timer_wrap, jiffies_wrap_on_the_tick) {
  const unsigned long expiries[NR_WRAP] = {0xfffffff0ul, 0xfffffffful, 0, 1, 0x20, 0x100};
  // Cases before this one may have slept the counter past its wrap.
  if (!time_before(jiffies, 0xfffffff0ul - 100)) SELFTEST_SKIP("the clock passed the wrap before this case");
  EXPECT_EQ(get_jiffies_64() >> 32, 0ull);
  for (int i = 0; i < NR_WRAP; i++) {
    setup_timer(&wrap_timers[i], wrap_fire, (unsigned long)i);
    wrap_fired[i] = 0x12345678;
    mod_timer_pinned(&wrap_timers[i], expiries[i]);
  }
  selftest_idle_until([] { return jiffies == 0x101; }, 40000);
  barrier();
  EXPECT_EQ(jiffies, 0x101ul);
  for (int i = 0; i < NR_WRAP; i++) EXPECT_EQ(wrap_fired[i], expiries[i]);
  EXPECT_EQ(get_jiffies_64(), 0x100000101ull);
  // 30,257 ticks of 10 ms since boot, on the monotonic clock too.
  s64 secs = ktime_get() / 1000000000;
  EXPECT_TRUE(secs >= 302 && secs <= 303);
}
