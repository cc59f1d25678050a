// Suspend and resume of time keeping: the tick, the clock sources and the
// clock event devices stopped and restarted in their order around the
// timekeeper; time frozen for the fast readers and not counted while
// suspended, or injected as sleep time when the counter runs on; the
// timekeeper-update chain; the TAI offset; and the tick running again
// afterwards.
#include <veska/clockchips.h>
#include <veska/clocksource.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/notifier.h>
#include <veska/seq_file.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/workqueue.h>
#include <mips/cevt-r4k.h>
#include <mips/mipsregs.h>
#include <mips/setup.h>

#include "thread_helpers.h"

namespace {

void clocksource_boot_levels() {
  if (clocksource_current()) return;
  clocksource_jiffies_init();
  clocksource_done_booting();
}

// One letter a callback, in call order.
char walk_log[32];
unsigned walk_len;
void walk(char c) {
  if (walk_len + 1 < sizeof walk_log) {
    walk_log[walk_len++] = c;
    walk_log[walk_len] = '\0';
  }
}
void walk_reset() {
  walk_len = 0;
  walk_log[0] = '\0';
}

u64 test_cs_read(clocksource *) { return 0; }
void cs_a_suspend(clocksource *) { walk('A'); }
void cs_a_resume(clocksource *) { walk('a'); }
void cs_b_suspend(clocksource *) { walk('B'); }
void cs_b_resume(clocksource *) { walk('b'); }
void cs_cur_suspend(clocksource *) { walk('S'); }
void cs_cur_resume(clocksource *) { walk('s'); }

clocksource cs_a = {.read = test_cs_read, .mask = CLOCKSOURCE_MASK(32), .name = "st_a", .rating = 5,
                    .suspend = cs_a_suspend, .resume = cs_a_resume};
clocksource cs_b = {.read = test_cs_read, .mask = CLOCKSOURCE_MASK(32), .name = "st_b", .rating = 6,
                    .suspend = cs_b_suspend, .resume = cs_b_resume};

int ce_next(unsigned long, clockevents_device *) { return 0; }
void ce_x_suspend(clockevents_device *) { walk('X'); }
void ce_d_suspend(clockevents_device *) { walk('D'); }
void ce_d_resume(clockevents_device *) { walk('d'); }
void tick_dev_suspend(clockevents_device *) { walk('E'); }
void tick_dev_resume(clockevents_device *) { walk('e'); }
int tick_dev_tick_resume(clockevents_device *) {
  walk('R');
  return 0;
}
int tick_dev_shutdown(clockevents_device *) {
  walk('T');
  return 0;
}
int tick_dev_oneshot(clockevents_device *) {
  walk('O');
  return 0;
}

clockevents_device ce_detached = {.set_next_event = ce_next, .features = CLOCK_EVT_FEAT_ONESHOT, .suspend = ce_x_suspend,
                                  .resume = ce_x_suspend, .name = "st_x", .rating = 1, .cpumask = 1};
clockevents_device ce_attached = {.set_next_event = ce_next, .features = CLOCK_EVT_FEAT_ONESHOT, .suspend = ce_d_suspend,
                                  .resume = ce_d_resume, .name = "st_d", .rating = 2, .cpumask = 1};

// Spins for `counts` of the CP0 counter.
// The count on the first bin's line of debugfs "sleep_time" (sleeps under
// a second), 0 when there is none.
unsigned short_sleeps_counted() {
  static char text[2048];
  seq_file m = {};
  m.buf = text;
  m.size = sizeof text;
  tk_debug_show_sleep_time(&m, nullptr);
  text[m.count < sizeof text ? m.count : sizeof text - 1] = 0;
  const char head[] = "         0 - 1          ";
  const char *line = strstr(text, head);
  unsigned n = 0;
  for (const char *p = line ? line + sizeof head - 1 : ""; *p && *p != '\n'; p++)
    if (*p >= '0' && *p <= '9') n = n * 10 + (unsigned)(*p - '0');
  return n;
}

void spin_counts(u32 counts) {
  u32 start = read_c0_count();
  while (read_c0_count() - start < counts) barrier();
}

}  // namespace

SELFTEST(time_suspend, walks_in_order) {
  clocksource_boot_levels();
  clocksource *cur = clocksource_current();
  ASSERT_TRUE(cur != nullptr);
  clockevents_device *tick = tick_device_get()->evtdev;
  ASSERT_TRUE(tick != nullptr);
  ASSERT_TRUE(__clocksource_register_scale(&cs_a, 1, 1000000) == 0);
  ASSERT_TRUE(__clocksource_register_scale(&cs_b, 1, 1000000) == 0);
  EXPECT_TRUE(clocksource_current() == cur);
  clockevents_config_and_register(&ce_detached, 1000000, 16, 0x7fffffff);
  clockevents_config_and_register(&ce_attached, 1000000, 16, 0x7fffffff);
  EXPECT_TRUE(tick_device_get()->evtdev == tick);
  EXPECT_EQ(ce_detached.state, CLOCK_EVT_STATE_DETACHED);
  // Attached to nothing in particular, but not detached.
  ce_attached.state = CLOCK_EVT_STATE_SHUTDOWN;

  clockevents_device saved_tick = *tick;
  auto saved_cs_suspend = cur->suspend;
  auto saved_cs_resume = cur->resume;
  tick->suspend = tick_dev_suspend;
  tick->resume = tick_dev_resume;
  tick->tick_resume = tick_dev_tick_resume;
  tick->set_state_shutdown = tick_dev_shutdown;
  tick->set_state_oneshot = tick_dev_oneshot;
  cur->suspend = cs_cur_suspend;
  cur->resume = cs_cur_resume;

  walk_reset();
  {
    irq_save_guard g;
    EXPECT_EQ(timekeeper_suspend(), 0);
    // The tick device stops first; the sources from the lowest rated up;
    // the event devices in reverse registration order, detached ones left.
    EXPECT_STREQ(walk_log, "TABSED");
    EXPECT_EQ(tick->state, CLOCK_EVT_STATE_SHUTDOWN);
    walk_reset();
    timekeeper_resume();
  }
  // The reverse, then the tick device restarted in its mode.
  EXPECT_STREQ(walk_log, "desbaRO");
  EXPECT_EQ(tick->state, CLOCK_EVT_STATE_ONESHOT);

  tick->suspend = saved_tick.suspend;
  tick->resume = saved_tick.resume;
  tick->tick_resume = saved_tick.tick_resume;
  tick->set_state_shutdown = saved_tick.set_state_shutdown;
  tick->set_state_oneshot = saved_tick.set_state_oneshot;
  cur->suspend = saved_cs_suspend;
  cur->resume = saved_cs_resume;
  ce_attached.state = CLOCK_EVT_STATE_DETACHED;
  EXPECT_EQ(clockevents_unbind_device(&ce_attached, 0), 0);
  EXPECT_EQ(clockevents_unbind_device(&ce_detached, 0), 0);
  EXPECT_EQ(clocksource_unregister(&cs_a), 0);
  EXPECT_EQ(clocksource_unregister(&cs_b), 0);

  // The tick runs again.
  unsigned long j = jiffies;
  EXPECT_TRUE(test_wait_until(jiffies - j >= 2, 10));
}

SELFTEST(time_suspend, time_stands_still_or_is_injected) {
  clocksource_boot_levels();
  clocksource *cur = clocksource_current();
  ASSERT_TRUE(cur != nullptr && (cur->flags & CLOCK_SOURCE_IS_CONTINUOUS));
  const u32 away = counter_frequency_hz / 50;  // 20 ms
  const s64 away_ns = 20 * NSEC_PER_MSEC;
  {
    irq_save_guard g;
    ktime_t mono0 = ktime_get(), boot0 = tk_core.offset_boot;
    u64 fast0 = ktime_get_mono_fast_ns();
    EXPECT_EQ(timekeeper_suspend(), 0);
    EXPECT_EQ(timekeeper_suspended, 1);
    u64 frozen = ktime_get_mono_fast_ns();
    u64 cycle_last = tk_core.mono.cycle_last;
    spin_counts(away);
    // Fast readers see time stand still; the wall clock reader says so;
    // the tick's update does nothing.
    EXPECT_EQ(ktime_get_mono_fast_ns(), frozen);
    EXPECT_TRUE(frozen >= fast0);
    timespec64 ts;
    EXPECT_EQ(__getnstimeofday64(&ts), -EAGAIN);
    timekeeper_tick_update();
    EXPECT_EQ(tk_core.mono.cycle_last, cycle_last);
    // A reader that needs the clock running warns, and answers anyway.
    EXPECT_EQ(ktime_get_seconds(), (s64)tk_core.mono_sec);
    timekeeper_resume();
    EXPECT_EQ(timekeeper_suspended, 0);
    ktime_t mono1 = ktime_get();
    // Nothing says how long it slept: monotonic and boot time go on from
    // where they stopped.
    EXPECT_TRUE(mono1 >= mono0);
    EXPECT_TRUE(mono1 - mono0 < away_ns / 2);
    EXPECT_EQ(tk_core.offset_boot, boot0);
    EXPECT_TRUE(ktime_get_mono_fast_ns() >= frozen);
    EXPECT_EQ(__getnstimeofday64(&ts), 0);

    // A counter that runs on through the sleep measures it: boot time and
    // the wall clock gain it, monotonic time does not.
    unsigned long flags = cur->flags;
    cur->flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
    unsigned counted = short_sleeps_counted();
    mono0 = ktime_get();
    ktime_t real0 = tk_core.offset_real;
    EXPECT_EQ(timekeeper_suspend(), 0);
    spin_counts(away);
    timekeeper_resume();
    cur->flags = flags;
    mono1 = ktime_get();
    ktime_t boot_gain = tk_core.offset_boot - boot0;
    ktime_t real_gain = tk_core.offset_real - real0;
    EXPECT_TRUE(mono1 - mono0 < away_ns / 2);
    EXPECT_TRUE(boot_gain >= away_ns && boot_gain < 2 * away_ns);
    EXPECT_EQ(real_gain, boot_gain);
    // The sleep statistics saw one more sleep of under a second.
    EXPECT_EQ(short_sleeps_counted(), counted + 1);
  }
  // Timers and the tick go on.
  unsigned long j = jiffies;
  EXPECT_TRUE(test_wait_until(jiffies - j >= 2, 10));
}

namespace {

// A counter of the test's own, read as it stands.
u64 wrap_count;
u64 wrap_read(clocksource *) { return wrap_count; }

}  // namespace

// A 32-bit counter that runs on through a sleep and wraps while it does:
// the sleep is its masked advance, added to boot time, and counted.
SELFTEST(time_suspend, sleep_across_a_counter_wrap) {
  clocksource_boot_levels();
  clocksource *mips = clocksource_current();
  ASSERT_TRUE(mips != nullptr);
  clocksource wrap = {};
  wrap.read = wrap_read;
  wrap.mask = CLOCKSOURCE_MASK(32);
  wrap.name = "selftest-wrap";
  wrap.rating = mips->rating + 100;
  wrap.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_SUSPEND_NONSTOP;
  wrap_count = 0xfffffe00u;
  ASSERT_TRUE(__clocksource_register_scale(&wrap, 1, counter_frequency_hz) == 0);
  EXPECT_TRUE(tk_core.mono.clock == &wrap);
  // 2048 counts across the wrap.
  const s64 want_ns = (s64)(2048ull * NSEC_PER_SEC / counter_frequency_hz);
  {
    irq_save_guard g;
    const ktime_t boot0 = tk_core.offset_boot;
    const unsigned counted = short_sleeps_counted();
    EXPECT_EQ(timekeeper_suspend(), 0);
    wrap_count = (wrap_count + 2048) & 0xffffffffu;
    timekeeper_resume();
    const s64 gain = tk_core.offset_boot - boot0;
    EXPECT_TRUE(gain >= want_ns - 2 && gain <= want_ns + 2);
    EXPECT_EQ(short_sleeps_counted(), counted + 1);
  }
  EXPECT_EQ(clocksource_unregister(&wrap), 0);
  EXPECT_TRUE(tk_core.mono.clock == mips);
}

namespace {

unsigned gtod_calls, gtod_was_set;
void *gtod_data;

int gtod_notify(notifier_block *, unsigned long was_set, void *data) {
  gtod_calls++;
  gtod_was_set += was_set;
  gtod_data = data;
  return NOTIFY_DONE;
}
notifier_block gtod_block = {.notifier_call = gtod_notify};

}  // namespace

SELFTEST(time_suspend, update_chain_and_tai) {
  gtod_calls = gtod_was_set = 0;
  EXPECT_EQ(pvclock_gtod_register_notifier(&gtod_block), NOTIFY_DONE);
  EXPECT_EQ(gtod_calls, 1u);
  EXPECT_EQ(gtod_was_set, 1u);
  EXPECT_TRUE(gtod_data == &tk_core);
  // Every tick publishes, without a clock setting.
  unsigned long j = jiffies;
  EXPECT_TRUE(test_wait_until(jiffies - j >= 2, 10));
  EXPECT_TRUE(gtod_calls >= 2);
  EXPECT_EQ(gtod_was_set, 1u);
  // A clock setting says so.
  timespec64 now;
  getnstimeofday64(&now);
  EXPECT_EQ(do_settimeofday64(&now), 0);
  EXPECT_EQ(gtod_was_set, 2u);
  EXPECT_EQ(pvclock_gtod_unregister_notifier(&gtod_block), 0);
  unsigned calls = gtod_calls;
  j = jiffies;
  EXPECT_TRUE(test_wait_until(jiffies - j >= 2, 10));
  EXPECT_EQ(gtod_calls, calls);
  EXPECT_EQ(pvclock_gtod_unregister_notifier(&gtod_block), -ENOENT);

  {
    irq_save_guard g;
    s32 saved = tk_core.tai_seconds;
    timekeeper_store_tai_offset(&tk_core, 37);
    EXPECT_EQ(tk_core.tai_seconds, 37);
    EXPECT_EQ(tk_core.offset_tai, tk_core.offset_real + (ktime_t)37 * NSEC_PER_SEC);
    EXPECT_EQ(ktime_mono_to_any(0, TK_OFFS_TAI) - ktime_mono_to_any(0, TK_OFFS_REAL), (ktime_t)37 * NSEC_PER_SEC);
    timekeeper_store_tai_offset(&tk_core, saved);
    EXPECT_EQ(tk_core.offset_tai, tk_core.offset_real + (ktime_t)saved * NSEC_PER_SEC);
  }
}

SELFTEST(time_suspend, hrtimer_resume_and_delayed_clock_set) {
  // From process context with interrupts on, resume warns (once) and still
  // reprograms; the delayed notification runs from the system workqueue.
  hrtimer_resume();
  hrtimer_clock_was_set_delayed();
  flush_scheduled_work();
  unsigned long j = jiffies;
  EXPECT_TRUE(test_wait_until(jiffies - j >= 2, 10));
}
