// Time keeping: tick conversions, the clock-source and clock-event scaling,
// the tick device hand-over, the timekeeper's clocks and settings, the
// scheduler clock and the delay loops.
#include <veska/clockchips.h>
#include <veska/clocksource.h>
#include <veska/delay.h>
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/ktime.h>
#include <veska/sched_clock.h>
#include <veska/selftest.h>
#include <veska/timekeeping.h>
#include <mips/cevt-r4k.h>
#include "tick_wait.h"
#include <mips/mipsregs.h>
#include <mips/setup.h>

namespace {

void idle_ticks(unsigned long n) {
  unsigned long j = jiffies;
  while (time_before(jiffies, j + n)) selftest_idle_once();
}

// What the core and file-system levels of start-up do for the clock
// sources, once per boot.
void clocksource_boot_levels() {
  if (clocksource_current()) return;
  clocksource_jiffies_init();
  clocksource_done_booting();
}

}  // namespace

// The time factors take part in 64-bit arithmetic: products of them must
// not wrap at 32 bits, whatever the width of long.
static_assert(sizeof(NSEC_PER_SEC) == 8 && sizeof(NSEC_PER_MSEC) == 8 && sizeof(NSEC_PER_USEC) == 8);
static_assert(sizeof(USEC_PER_SEC) == 8);
static_assert(sizeof(long) == 4, "the case below is about a 32-bit long");
static_assert(4 * NSEC_PER_SEC == 4000000000LL && 3 * USEC_PER_SEC * NSEC_PER_USEC == 3 * NSEC_PER_SEC);

SELFTEST(time, factors_do_not_wrap) {
  // A run-time count of seconds, as a long, times the factor.
  volatile long secs = 5;
  EXPECT_EQ(secs * NSEC_PER_SEC, 5000000000LL);
  volatile unsigned long ms = 4295;
  EXPECT_EQ(ms * NSEC_PER_MSEC, 4295000000LL);
  EXPECT_EQ(ktime_set(secs, 0), 5000000000LL);
}

SELFTEST(time, jiffies_start_before_wrap) {
  // The boot ran for a few ticks, no more, before the cases began.
  unsigned long j = selftest_start_jiffies;
  EXPECT_TRUE(time_after_eq(j, INITIAL_JIFFIES) && time_before(j, INITIAL_JIFFIES + 1000));
  EXPECT_TRUE(time_after_eq(jiffies, j));
  EXPECT_EQ(INITIAL_JIFFIES, 0xffff8ad0ul);
  // Cases before this one may have slept the counter past its wrap.
  EXPECT_EQ(get_jiffies_64() >> 32, jiffies >= INITIAL_JIFFIES ? 0ull : 1ull);
  EXPECT_EQ((unsigned long)get_jiffies_64(), jiffies);
}

SELFTEST(time, tick_conversions) {
  const struct {
    unsigned int ms;
    unsigned long ticks;
  } ms_cases[] = {
      {0, 0}, {1, 1}, {10, 1}, {11, 2}, {1000, 100}, {0x7fffffff, 214748365}, {0x80000000u, 0x3ffffffe}};
  for (const auto &c : ms_cases) EXPECT_EQ(__msecs_to_jiffies(c.ms), c.ticks);
  EXPECT_EQ(__usecs_to_jiffies(1), 1ul);
  EXPECT_EQ(__usecs_to_jiffies(10000), 1ul);
  EXPECT_EQ(__usecs_to_jiffies(10001), 2ul);
  EXPECT_EQ(__usecs_to_jiffies(4294947297u), 0x3ffffffeul);
  EXPECT_EQ(jiffies_to_msecs(110), 1100u);
  EXPECT_EQ(jiffies_to_usecs(3), 30000u);

  const struct {
    s64 sec;
    s32 nsec;
    unsigned long ticks;
  } ts_cases[] = {
      {0, 1, 1},          {1, 0, 100}, {0, 10000000, 1}, {0, 10000001, 2}, {10737418, 0, 1073741800},
      {-1, 0, 1073741800}};
  for (const auto &c : ts_cases) {
    timespec64 ts = {c.sec, c.nsec};
    EXPECT_EQ(timespec64_to_jiffies(&ts), c.ticks);
  }
  timeval tv = {2, 5000};
  EXPECT_EQ(timeval_to_jiffies(&tv), 201ul);

  timespec64 ts;
  jiffies_to_timespec64(250, &ts);
  EXPECT_EQ(ts.tv_sec, 2);
  EXPECT_EQ(ts.tv_nsec, 500000000);
  jiffies_to_timeval(123, &tv);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 230000);
  EXPECT_EQ(nsecs_to_jiffies(25000000), 2ul);
  EXPECT_EQ(jiffies_to_clock_t(77), 77l);

  timespec t = ns_to_timespec(-1);
  EXPECT_EQ(t.tv_sec, -1);
  EXPECT_EQ(t.tv_nsec, 999999999);
  timeval v = ns_to_timeval(1500);
  EXPECT_EQ(v.tv_sec, 0);
  EXPECT_EQ(v.tv_usec, 1);
  timespec64 big = {9223372036, 0};
  EXPECT_EQ(timespec64_to_ktime(big), KTIME_MAX);
}

SELFTEST(time, clock_ticks_and_saturating_sums) {
  EXPECT_EQ(nsecs_to_clock_ticks(0), 0ull);
  EXPECT_EQ(nsecs_to_clock_ticks(9999999), 0ull);
  EXPECT_EQ(nsecs_to_clock_ticks(10000000), 1ull);
  // Past 32 bits of ticks: the count must not be narrowed.
  EXPECT_EQ(nsecs_to_clock_ticks(50000000000000000ull), 5000000000ull);

  const struct {
    s32 a_sec, a_nsec, b_sec, b_nsec, sec, nsec;
  } cases[] = {
      {1, 600000000, 2, 500000000, 4, 100000000},            // carry into the seconds
      {0x7ffffff0, 0, 0x20, 0, 0x7fffffff, 0},               // overflow saturates
      {0x7fffffff, 999999999, 0, 1, 0x7fffffff, 0},          // overflow by the carry alone
      {0x7fffffff, 500000000, 0x7fffffff, 500000000, 0x7fffffff, 0},
      {5, 0, -3, 0, 2, 0},                                   // a negative operand is no overflow
      {-5, 0, 3, 0, -2, 0},
      {1, 0, 0, -1, 0, 999999999},                           // negative nanoseconds borrow
      {-2, 500000000, -1, 600000000, -2, 100000000},
  };
  for (const auto &c : cases) {
    timespec r = timespec_add_saturating({c.a_sec, c.a_nsec}, {c.b_sec, c.b_nsec});
    EXPECT_EQ(r.tv_sec, c.sec);
    EXPECT_EQ(r.tv_nsec, c.nsec);
  }
}

// The worked examples: a 32-bit counter at 200 MHz, the jiffies clock, and
// the scheduler clock's range of an hour.
SELFTEST(time, clocksource_scaling) {
  clocksource cs = {};
  cs.name = "selftest";
  cs.mask = CLOCKSOURCE_MASK(32);
  __clocksource_update_freq_scale(&cs, 1, 200000000);
  EXPECT_EQ(cs.shift, 29u);
  EXPECT_EQ(cs.mult, 2684354560u);
  EXPECT_EQ(cs.maxadj, 295279001u);
  EXPECT_EQ(cs.max_cycles, 0xffffffffull);
  EXPECT_EQ(cs.max_idle_ns, 9556302233ull);

  const clocksource *j = clocksource_jiffies_default();
  u64 max_cycles;
  u32 maxadj = (u32)((u64)j->mult * 11 / 100);
  EXPECT_EQ(maxadj, 281600000u);
  EXPECT_EQ(clocksource_max_nsecs(j->mult, j->shift, maxadj, j->mask, &max_cycles), 19112604462750000ull);
  EXPECT_EQ(max_cycles, 0xffffffffull);

  u32 mult, shift;
  clocksource_calc_mult_shift(&mult, &shift, 200000000, NSEC_PER_SEC, 3600);
  EXPECT_EQ(shift, 21u);
  EXPECT_EQ(mult, 10485760u);
  EXPECT_EQ(clocksource_max_nsecs(mult, shift, 0, CLOCKSOURCE_MASK(32), nullptr), 10737418237ull);

  // Against the scan of every shift from 32 down, over rates far apart,
  // either way round, and ranges that leave no shift or every shift.
  static const u32 rates[] = {1, 3, 100, 32768, 1000000, 3125000, 100000000, 200000000, 400000000, 1000000000u,
                              0x80000000u, 0xffffffffu};
  static const u32 secs[] = {0, 1, 4, 600, 3600, 0xffffffffu};
  for (u32 from : rates)
    for (u32 to : rates)
      for (u32 sec : secs) {
        u64 tmp = ((u64)sec * from) >> 32;
        u32 sftacc = 32;
        for (; tmp; tmp >>= 1) sftacc--;
        u32 sft;
        for (sft = 32; sft > 0; sft--) {
          tmp = ((u64)to << sft) + from / 2;
          do_div(tmp, from);
          if ((tmp >> sftacc) == 0) break;
        }
        clocksource_calc_mult_shift(&mult, &shift, from, to, sec);
        EXPECT_EQ(shift, sft);
        EXPECT_EQ(mult, (u32)tmp);
      }

  // The counter's own source: 200 plus a tenth of its MHz.
  EXPECT_EQ(mips_c0_clocksource.rating, 200 + (int)(counter_frequency_hz / 10000000));
}

namespace {

unsigned long fake_ticks;
int fake_calls;
int fake_result;
int fake_next_event(unsigned long ticks, clockevents_device *) {
  fake_ticks = ticks;
  fake_calls++;
  return fake_result;
}

clockevents_device fake_device(int rating) {
  clockevents_device d = {};
  d.name = "selftest";
  d.features = CLOCK_EVT_FEAT_ONESHOT;
  d.rating = rating;
  d.set_next_event = fake_next_event;
  return d;
}

}  // namespace

// A 200 MHz device: the conversions, clamping, the minimum delta for past
// instants, and -ETIME when not forced.
SELFTEST(time, clockevent_scaling_and_programming) {
  irq_save_guard g;
  clockevents_device d = fake_device(100);
  clockevents_config_and_register(&d, 200000000, 0x300, 0x7fffffff);
  EXPECT_EQ(d.shift, 32u);
  EXPECT_EQ(d.mult, 858993459u);
  EXPECT_EQ(d.min_delta_ns, 3841ull);
  EXPECT_EQ(d.max_delta_ns, 10737418238ull);
  EXPECT_EQ(clockevent_delta2ns(1, &d), 1000ull);
  // Lower rated than the tick device: registered, not taken.
  EXPECT_EQ(d.state, (int)CLOCK_EVT_STATE_DETACHED);
  EXPECT_STREQ(tick_device_get()->evtdev->name, "MIPS");

  EXPECT_EQ(clockevent_set_state(&d, CLOCK_EVT_STATE_ONESHOT), 0);
  fake_result = 0;
  EXPECT_EQ(clockevent_program(&d, ktime_get() + 20 * (s64)NSEC_PER_SEC, false), 0);
  EXPECT_EQ(fake_ticks, (unsigned long)((d.max_delta_ns * d.mult) >> d.shift));
  EXPECT_TRUE(fake_ticks >= 0x7ffffff0ul && fake_ticks <= 0x7ffffffful);
  unsigned long retries = d.retries;
  EXPECT_EQ(clockevent_program(&d, ktime_get() - 1000, true), 0);
  EXPECT_EQ(d.retries, retries + 1);
  EXPECT_TRUE(fake_ticks >= 0x2ff && fake_ticks <= 0x300);
  EXPECT_EQ(clockevent_program(&d, ktime_get() - 1000, false), -ETIME);
  // One-shot stopped needs its callback: without it the device stays.
  EXPECT_EQ(clockevent_set_state(&d, CLOCK_EVT_STATE_ONESHOT_STOPPED), -ENOSYS);
  EXPECT_EQ(d.state, (int)CLOCK_EVT_STATE_ONESHOT);
  EXPECT_EQ(clockevent_set_state(&d, CLOCK_EVT_STATE_DETACHED), 0);
  EXPECT_EQ(clockevents_unbind_device(&d, 0), 0);

  // The tick device itself has no stopped state either.
  EXPECT_EQ(tick_event_program(KTIME_MAX, 0), 0);
  EXPECT_EQ(tick_device_get()->evtdev->state, (int)CLOCK_EVT_STATE_ONESHOT);
  EXPECT_EQ(tick_broadcast_oneshot_control(0), -EBUSY);
}

// A better device takes the tick over; the old one waits detached, and
// comes back when the better one is unbound. The tick keeps running.
SELFTEST(time, tick_device_replaced_and_restored) {
  clockevents_device *mips = tick_device_get()->evtdev;
  ASSERT_TRUE(mips != nullptr);
  clockevents_device better = fake_device(400), same = fake_device(300);
  {
    irq_save_guard g;
    fake_calls = 0;
    fake_result = 0;
    clockevents_config_and_register(&same, 200000000, 0x300, 0x7fffffff);
    EXPECT_EQ(tick_device_get()->evtdev, mips);
    EXPECT_EQ(clockevents_unbind_device(&same, 0), 0);

    clockevents_config_and_register(&better, 200000000, 0x300, 0x7fffffff);
    EXPECT_EQ(tick_device_get()->evtdev, &better);
    EXPECT_EQ(mips->state, (int)CLOCK_EVT_STATE_DETACHED);
    EXPECT_EQ(better.state, (int)CLOCK_EVT_STATE_ONESHOT);
    EXPECT_TRUE(fake_calls > 0);
    // Unbinding the tick device hands the tick back to the best detached
    // device; with none left, the tick device cannot go.
    EXPECT_EQ(clockevents_unbind_device(&better, 0), 0);
    EXPECT_EQ(tick_device_get()->evtdev, mips);
    EXPECT_EQ(mips->state, (int)CLOCK_EVT_STATE_ONESHOT);
    EXPECT_EQ(clockevents_unbind_device(mips, 0), -EBUSY);
  }
  unsigned long j = jiffies;
  idle_ticks(3);
  EXPECT_TRUE(time_after_eq(jiffies, j + 3));
}

// The clocks: monotonic and raw run together without steering; the wall
// clock is set, refused before boot and moved by offsets.
SELFTEST(time, timekeeper_clocks_and_settings) {
  ktime_t a = ktime_get();
  idle_ticks(2);
  ktime_t b = ktime_get();
  EXPECT_TRUE(b - a >= 10 * NSEC_PER_MSEC && b - a <= 40 * NSEC_PER_MSEC);
  s64 skew = ktime_get_raw() - ktime_get();
  EXPECT_TRUE(skew > -(s64)NSEC_PER_MSEC && skew < (s64)NSEC_PER_MSEC);

  timespec64 bad[] = {{-1, 0}, {5, 1000000000}, {5, -1}};
  for (const timespec64 &t : bad) EXPECT_EQ(do_settimeofday64(&t), -EINVAL);
  timespec64 before_boot = {0, 0};
  timespec64 wall_before;
  getnstimeofday64(&wall_before);
  EXPECT_EQ(do_settimeofday64(&before_boot), -EINVAL);
  timespec64 wall_after;
  getnstimeofday64(&wall_after);
  EXPECT_TRUE(timespec64_compare(&wall_after, &wall_before) >= 0);
  EXPECT_TRUE(wall_after.tv_sec - wall_before.tv_sec <= 1);

  timespec64 set = {1500000000, 250000000};
  ktime_t mono = ktime_get();
  EXPECT_EQ(do_settimeofday64(&set), 0);
  EXPECT_EQ(get_seconds(), 1500000000ul);
  EXPECT_EQ(ktime_get_real_seconds(), 1500000000ll);
  EXPECT_TRUE(ktime_get() - mono < (s64)NSEC_PER_MSEC);
  // The wall clock's distance to the monotonic one is the set time less the
  // time since boot, however long the earlier cases took.
  const s64 since_boot = mono / (s64)NSEC_PER_SEC;
  EXPECT_TRUE(ktime_get_real() - ktime_get() > (1500000000 - since_boot - 1) * (s64)NSEC_PER_SEC);
  timespec64 boot;
  getboottime64(&boot);
  EXPECT_TRUE(boot.tv_sec >= 1500000000 - since_boot - 1 && boot.tv_sec <= 1500000000);
  EXPECT_TRUE(ktime_get_boottime() - ktime_get() < 1000);

  timespec64 bad_off = {0, -1};
  EXPECT_EQ(timekeeping_inject_offset(&bad_off), -EINVAL);
  timespec64 back = {-5, 0};
  EXPECT_EQ(timekeeping_inject_offset(&back), 0);
  EXPECT_EQ(get_seconds(), 1499999995ul);
  timespec64 too_far = {-1600000000, 0};
  EXPECT_EQ(timekeeping_inject_offset(&too_far), -EINVAL);
  EXPECT_EQ(get_seconds(), 1499999995ul);
  timeval tv;
  do_gettimeofday(&tv);
  EXPECT_EQ(tv.tv_sec, 1499999995);
}

namespace {

// The counter at half its rate, 31 bits wide: the same time at another
// multiplier and shift.
u64 half_count_read(clocksource *) { return read_c0_count() >> 1; }

}  // namespace

// A better source is switched to at once, keeping the wall clock going (the
// accumulated part of the second is rescaled to the new shift); unbinding it
// switches back; the current source cannot go when nothing else would do;
// a source equal in rating to the current one stays behind it.
SELFTEST(time, clocksource_choice_and_switch) {
  clocksource_boot_levels();
  clocksource *mips = clocksource_current();
  ASSERT_TRUE(mips == &mips_c0_clocksource);
  clocksource half = {};
  half.read = half_count_read;
  half.mask = CLOCKSOURCE_MASK(31);
  half.name = "selftest";
  half.rating = mips->rating + 100;
  half.flags = CLOCK_SOURCE_IS_CONTINUOUS;
  clocksource same = half;
  same.name = "selftest2";
  same.rating = mips->rating;

  timespec64 w0, w1, w2;
  getnstimeofday64(&w0);
  EXPECT_EQ(__clocksource_register_scale(&half, 1, counter_frequency_hz / 2), 0);
  EXPECT_NE(half.shift, mips->shift);
  EXPECT_TRUE(tk_core.mono.clock == &half);
  EXPECT_EQ(clocksource_current(), &half);
  getnstimeofday64(&w1);
  s64 step = timespec64_to_ns(&w1) - timespec64_to_ns(&w0);
  EXPECT_TRUE(step >= 0 && step < (s64)NSEC_PER_MSEC);
  idle_ticks(2);
  EXPECT_EQ(clocksource_unregister(&half), 0);
  EXPECT_TRUE(tk_core.mono.clock == mips);
  getnstimeofday64(&w2);
  step = timespec64_to_ns(&w2) - timespec64_to_ns(&w1);
  EXPECT_TRUE(step >= 9 * NSEC_PER_MSEC && step < 40 * NSEC_PER_MSEC);

  EXPECT_EQ(__clocksource_register_scale(&same, 1, counter_frequency_hz), 0);
  EXPECT_EQ(clocksource_current(), mips);
  EXPECT_EQ(clocksource_unregister(&same), 0);
  EXPECT_EQ(clocksource_unregister(&same), 0);
  if (tick_oneshot_active()) EXPECT_EQ(clocksource_unregister(mips), -EBUSY);
  EXPECT_EQ(clocksource_current(), mips);
  EXPECT_EQ(ktime_get_resolution_ns(), (u32)(mips->mult >> mips->shift));
}

// A tick with less than one interval of cycles changes nothing; a long gap
// is caught up in one update, in chunks, with less than an interval left,
// and monotonic and raw time advance alike.
SELFTEST(time, timekeeper_catch_up) {
  clocksource_boot_levels();
  irq_save_guard g;
  timekeeper_tick_update();
  u32 seq = timekeeper_seq;
  u64 last = tk_core.mono.cycle_last;
  timekeeper_tick_update();
  EXPECT_EQ(timekeeper_seq, seq);
  EXPECT_EQ(tk_core.mono.cycle_last, last);

  ktime_t m0 = ktime_get(), r0 = ktime_get_raw();
  // Six ticks' worth with interrupts off, timed by the counter itself so
  // that a preset lpj= cannot shorten it.
  for (u32 start = read_c0_count(); read_c0_count() - start < counter_frequency_hz / 1000 * 60;) barrier();
  ktime_t m1 = ktime_get(), r1 = ktime_get_raw();
  timekeeper_tick_update();
  u64 left = (tk_core.mono.read(tk_core.mono.clock) - tk_core.mono.cycle_last) & tk_core.mono.mask;
  EXPECT_TRUE(left < tk_core.tick_cycles);
  EXPECT_TRUE(m1 - m0 >= 59 * NSEC_PER_MSEC);
  s64 drift = (ktime_get() - m1) - (ktime_get_raw() - r1);
  EXPECT_TRUE(drift > -1000 && drift < 1000);
  EXPECT_TRUE((r1 - r0) - (m1 - m0) > -1000 && (r1 - r0) - (m1 - m0) < 1000);
}

namespace {

u32 count_offset;
u64 offset_count_read() { return read_c0_count() + count_offset; }
u64 plain_count_read() { return read_c0_count(); }

}  // namespace

// A slower counter never replaces a faster one; one at the same rate
// replaces it and the clock goes on from its value.
SELFTEST(time, sched_clock_source_changes) {
  irq_save_guard g;
  u64 t0 = sched_clock();
  sched_clock_set_source(plain_count_read, 32, 100);
  u64 t1 = sched_clock();
  EXPECT_TRUE(t1 >= t0 && t1 - t0 < 100000);
  count_offset = 0x40000000;
  sched_clock_set_source(offset_count_read, 32, counter_frequency_hz);
  u64 t2 = sched_clock();
  EXPECT_TRUE(t2 >= t1 && t2 - t1 < 100000);
  sched_clock_set_source(plain_count_read, 32, counter_frequency_hz);
  u64 t3 = sched_clock();
  EXPECT_TRUE(t3 >= t2 && t3 - t2 < 100000);
  EXPECT_TRUE(local_clock() >= t3);
}

// The delay loops: loops_per_jiffy of 1,000,000 makes __udelay(10) a
// thousand loops of two instructions, and calibrating again changes nothing.
SELFTEST(time, delay_loops) {
  EXPECT_TRUE(loops_per_jiffy > 4096);
  unsigned long lpj = loops_per_jiffy;
  delay_loop_calibrate();
  EXPECT_EQ(loops_per_jiffy, lpj);
  irq_save_guard g;
  loops_per_jiffy = 1000000;
  u32 c0 = read_c0_count();
  __udelay(10);
  u32 c1 = read_c0_count();
  loops_per_jiffy = lpj;
  // Count runs at half the instruction rate of the emulated core.
  EXPECT_TRUE(c1 - c0 >= 1000 && c1 - c0 < 1100);
}

// With "clocksource=jiffies" the file-system level keeps the jiffies clock,
// and the tick never leaves periodic mode.
SELFTEST(time_override, jiffies_kept) {
  if (!selftest_boot_option("clocksource=jiffies") && !selftest_boot_option("clock=jiffies"))
    SELFTEST_SKIP("needs clocksource=jiffies");
  clocksource_boot_levels();
  ASSERT_TRUE(clocksource_current() != nullptr);
  EXPECT_STREQ(clocksource_current()->name, "jiffies");
  EXPECT_TRUE(tk_core.mono.clock == clocksource_jiffies_default());
  idle_ticks(3);
  EXPECT_FALSE(hrtimer_cpu.hres_active);
  EXPECT_FALSE(tick_oneshot_active());
}
