// Sleeps on high-resolution timers: usleep_range and schedule_hrtimeout end
// inside their window, early wake-ups and zero or missing expiries, the
// nanosleep core with its restart after a pending signal, and nanosleep
// through the real system call from user mode. "hrsleep" runs after the
// switch to one-shot operation, "hrsleep_off" with the tick left periodic.
//
// Signal delivery is not part of the image, so a "signal" here is the
// pending-signal flag set from a timer callback, which is all the sleeps
// look at.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/timekeeping.h>
#include <mips/thread_info.h>

#include "thread_helpers.h"
#include "usermode.h"

namespace {

// How late a wake-up may come after its hard expiry in one-shot mode: the
// interrupt, the wake-up and the switch back.
constexpr s64 LATE = 50 * NSEC_PER_USEC;
constexpr s64 US = NSEC_PER_USEC;
constexpr s64 MS = NSEC_PER_MSEC;

// The mode is switched by the tick once the file-system level of start-up
// has chosen the counter; the first cases may run before that tick.
bool wait_for_mode(bool hres) {
  for (int i = 0; i < 10 && hrtimer_cpu.hres_active != hres; i++) test_sleep(1);
  // The first periodic tick after the clock-source change comes a little
  // late; let it pass so the ticks the cases wait for are regular.
  test_sleep(2);
  return hrtimer_cpu.hres_active == hres;
}

bool within(s64 v, s64 lo, s64 hi) { return v >= lo && v <= hi; }

#define EXPECT_WITHIN(v, lo, hi)                                                                 \
  do {                                                                                           \
    s64 __v = (v), __lo = (lo), __hi = (hi);                                                     \
    if (!within(__v, __lo, __hi)) printk("# %s = %lld, want %lld..%lld\n", #v, __v, __lo, __hi); \
    EXPECT_TRUE(within(__v, __lo, __hi));                                                        \
  } while (0)

// A timer that wakes a task from hard-interrupt context, optionally marking
// a signal pending first; or, with `clear`, takes the mark away again.
struct poke {
  hrtimer timer;
  task_struct *task;
  bool signal, clear;
  ktime_t at;
};

hrtimer_restart poke_fire(hrtimer *t) {
  poke *p = container_of(t, poke, timer);
  p->at = ktime_get();
  thread_info *ti = task_thread_info(p->task);
  if (p->clear) {
    thread_flag_clear(ti, TIF_SIGPENDING);
    return HRTIMER_NORESTART;
  }
  if (p->signal) thread_flag_set(ti, TIF_SIGPENDING);
  wake_up_process(p->task);
  return HRTIMER_NORESTART;
}

void poke_start(poke *p, s64 after, bool signal, bool clear = false) {
  hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  p->timer.function = poke_fire;
  p->task = current;
  p->signal = signal;
  p->clear = clear;
  p->at = 0;
  hrtimer_start(&p->timer, after, HRTIMER_MODE_REL);
}

void poke_stop(poke *p) {
  hrtimer_cancel(&p->timer);
  clear_thread_flag(TIF_SIGPENDING);
}

unsigned long switches() { return current->voluntary_switches + current->involuntary_switches; }

}  // namespace

SELFTEST(hrsleep, usleep_range_window) {
  ASSERT_TRUE(wait_for_mode(true));
  EXPECT_EQ(hrtimer_resolution, 1u);
  const struct { unsigned long min, max; } cases[] = {{100, 200}, {1000, 1000}, {20, 2500}, {3, 7}};
  for (auto c : cases) {
    ktime_t t0 = ktime_get();
    usleep_range(c.min, c.max);
    s64 slept = ktime_get() - t0;
    EXPECT_WITHIN(slept, (s64)c.min * US, (s64)c.max * US + LATE);
    EXPECT_EQ(current->run_state, (long)TASK_RUNNING);
  }
}

SELFTEST(hrsleep, hrtimeout_ends_at_expiry) {
  ASSERT_TRUE(wait_for_mode(true));
  const struct {
    int clock;
    hrtimer_mode mode;
    s64 after, delta;
  } cases[] = {
      {CLOCK_MONOTONIC, HRTIMER_MODE_REL, 300 * US, 0},
      {CLOCK_MONOTONIC, HRTIMER_MODE_ABS, 1 * MS, 0},
      {CLOCK_MONOTONIC, HRTIMER_MODE_REL, 400 * US, 100 * US},
      {CLOCK_REALTIME, HRTIMER_MODE_ABS, 700 * US, 0},
      {CLOCK_BOOTTIME, HRTIMER_MODE_ABS, 2 * MS, 0},
      {CLOCK_TAI, HRTIMER_MODE_REL, 1500 * US, 0},
  };
  for (auto c : cases) {
    ktime_t (*clock_now)() = c.clock == CLOCK_REALTIME ? ktime_get_real : ktime_get;
    if (c.clock == CLOCK_BOOTTIME) clock_now = ktime_get_boottime;
    ktime_t t0 = clock_now();
    ktime_t e = c.mode == HRTIMER_MODE_ABS ? t0 + c.after : c.after;
    set_current_state(TASK_INTERRUPTIBLE);
    int r = schedule_hrtimeout_clock(&e, (unsigned long)c.delta, c.mode, c.clock);
    s64 slept = clock_now() - t0;
    EXPECT_EQ(r, 0);
    EXPECT_WITHIN(slept, c.after, c.after + c.delta + LATE);
    EXPECT_EQ(current->run_state, (long)TASK_RUNNING);
  }
  // The monotonic forms.
  ktime_t e = 250 * US;
  ktime_t t0 = ktime_get();
  set_current_state(TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(schedule_hrtimeout_range(&e, 50 * US, HRTIMER_MODE_REL), 0);
  EXPECT_WITHIN(ktime_get() - t0, 250 * US, 300 * US + LATE);
  e = ktime_get() + 600 * US;
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(schedule_hrtimeout(&e, HRTIMER_MODE_ABS), 0);
  EXPECT_WITHIN(ktime_get() - e, 0, LATE);
}

// A wake-up before the expiry ends the sleep with -EINTR; no expiry (or one
// that never comes) sleeps until then.
SELFTEST(hrsleep, hrtimeout_woken_early) {
  ASSERT_TRUE(wait_for_mode(true));
  ktime_t far = 50 * MS, never = KTIME_MAX;
  const struct {
    const char *what;
    ktime_t *expires;
    long state;
  } cases[] = {
      {"interruptible", &far, TASK_INTERRUPTIBLE},
      {"uninterruptible", &far, TASK_UNINTERRUPTIBLE},
      {"no expiry", nullptr, TASK_INTERRUPTIBLE},
      {"KTIME_MAX", &never, TASK_INTERRUPTIBLE},
  };
  for (auto c : cases) {
    int failures = __st->failures;
    poke p;
    ktime_t t0 = ktime_get();
    set_current_state(c.state);
    poke_start(&p, 1 * MS, false);
    int r = schedule_hrtimeout(c.expires, HRTIMER_MODE_REL);
    s64 slept = ktime_get() - t0;
    poke_stop(&p);
    EXPECT_EQ(r, -EINTR);
    EXPECT_WITHIN(slept, 1 * MS, 1 * MS + LATE);
    EXPECT_EQ(current->run_state, (long)TASK_RUNNING);
    if (__st->failures != failures) printk("# case %s\n", c.what);
  }
  // The cancelled sleeper is gone from the queue: a later sleep is not
  // cut short by it, and nothing fires into the old stack frame.
  ktime_t e = 60 * MS;
  ktime_t t0 = ktime_get();
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(schedule_hrtimeout(&e, HRTIMER_MODE_REL), 0);
  EXPECT_WITHIN(ktime_get() - t0, 60 * MS, 60 * MS + LATE);
}

SELFTEST(hrsleep, hrtimeout_zero_returns_at_once) {
  const hrtimer_mode modes[] = {HRTIMER_MODE_REL, HRTIMER_MODE_ABS};
  for (hrtimer_mode m : modes) {
    ktime_t e = 0;
    unsigned long before = switches();
    set_current_state(TASK_INTERRUPTIBLE);
    EXPECT_EQ(schedule_hrtimeout(&e, m), 0);
    EXPECT_EQ(current->run_state, (long)TASK_RUNNING);
    EXPECT_EQ(switches(), before);
  }
  // usleep_range(0, n) asks for no time at all.
  unsigned long before = switches();
  usleep_range(0, 100);
  EXPECT_EQ(switches(), before);
}

// A sleep that runs out returns 0 and leaves the time-left record alone;
// wake-ups that are not signals do not end it.
SELFTEST(hrsleep, nanosleep_runs_out) {
  ASSERT_TRUE(wait_for_mode(true));
  const s64 slack = (s64)current->timer_slack_ns;
  timespec left = {0x5a5a, 0x5a5a};
  const u32 rmtp = (u32)(uintptr_t)&left;

  timespec64 req = {0, 2 * MS};
  ktime_t t0 = ktime_get();
  EXPECT_EQ(hrtimer_do_nanosleep(&req, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0);
  EXPECT_WITHIN(ktime_get() - t0, 2 * MS, 2 * MS + slack + LATE);

  poke p;
  req = {0, 3 * MS};
  t0 = ktime_get();
  poke_start(&p, 1 * MS, false);
  EXPECT_EQ(hrtimer_do_nanosleep(&req, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0);
  EXPECT_WITHIN(ktime_get() - t0, 3 * MS, 3 * MS + slack + LATE);
  EXPECT_TRUE(p.at != 0);
  poke_stop(&p);

  // Absolute on the wall clock, and a second and a half on the boot clock.
  req = ktime_to_timespec64(ktime_get_real() + 1500 * US);
  EXPECT_EQ(hrtimer_do_nanosleep(&req, rmtp, HRTIMER_MODE_ABS, CLOCK_REALTIME), 0);
  EXPECT_WITHIN(ktime_get_real() - timespec64_to_ktime(req), 0, slack + LATE);
  req = {1, 500 * MS};
  t0 = ktime_get();
  EXPECT_EQ(hrtimer_do_nanosleep(&req, 0, HRTIMER_MODE_REL, CLOCK_BOOTTIME), 0);
  EXPECT_WITHIN(ktime_get() - t0, 1500 * MS, 1500 * MS + slack + LATE);

  EXPECT_EQ(left.tv_sec, 0x5a5a);
  EXPECT_EQ(left.tv_nsec, 0x5a5a);
}

// A pending signal ends the sleep. A relative sleep reports the time left
// and leaves a restart that sleeps on to the first sleep's hard expiry; an
// absolute one is made again as it was, so it needs neither.
SELFTEST(hrsleep, interrupted_sleep_and_restart) {
  ASSERT_TRUE(wait_for_mode(true));
  const s64 slack = (s64)current->timer_slack_ns;
  restart_block *rb = &current->restart_block;
  const struct {
    const char *what;
    int clock;
    hrtimer_mode mode;
    long ret;
    int restart_clock;
  } cases[] = {
      {"monotonic", CLOCK_MONOTONIC, HRTIMER_MODE_REL, -ERESTART_RESTARTBLOCK, CLOCK_MONOTONIC},
      // A duration on the wall clock is measured on the monotonic one.
      {"real-time", CLOCK_REALTIME, HRTIMER_MODE_REL, -ERESTART_RESTARTBLOCK, CLOCK_MONOTONIC},
      {"boot-time", CLOCK_BOOTTIME, HRTIMER_MODE_REL, -ERESTART_RESTARTBLOCK, CLOCK_BOOTTIME},
      {"absolute", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, -ERESTARTNOHAND, 0},
      {"absolute real-time", CLOCK_REALTIME, HRTIMER_MODE_ABS, -ERESTARTNOHAND, 0},
  };
  for (auto c : cases) {
    int failures = __st->failures;
    timespec left = {0x5a5a, 0x5a5a};
    *rb = restart_block{};
    poke p;
    ktime_t t0 = ktime_get();
    timespec64 req = {0, 10 * MS};
    if (c.mode == HRTIMER_MODE_ABS)
      req = ktime_to_timespec64((c.clock == CLOCK_REALTIME ? ktime_get_real() : t0) + 10 * MS);
    poke_start(&p, 3 * MS, true);
    long r = hrtimer_do_nanosleep(&req, (u32)(uintptr_t)&left, c.mode, c.clock);
    ktime_t woke = ktime_get();
    poke_stop(&p);
    EXPECT_EQ(r, c.ret);
    EXPECT_WITHIN(woke - t0, 3 * MS, 3 * MS + LATE);
    if (c.ret == -ERESTARTNOHAND) {
      EXPECT_TRUE(rb->fn == nullptr);
      EXPECT_EQ(left.tv_sec, 0x5a5a);
    } else {
      EXPECT_TRUE(rb->fn == hrtimer_sleep_restart);
      EXPECT_EQ(rb->nanosleep.clockid, c.restart_clock);
      EXPECT_EQ(rb->nanosleep.rmtp, (u32)(uintptr_t)&left);
      // The hard expiry, on the restart's clock.
      ktime_t offset = c.restart_clock == CLOCK_BOOTTIME ? ktime_get_boottime() - ktime_get() : 0;
      s64 end = (s64)rb->nanosleep.expires - offset;
      EXPECT_WITHIN(end - t0, 10 * MS + slack, 10 * MS + slack + 20 * US);
      EXPECT_EQ(left.tv_sec, 0);
      EXPECT_WITHIN(left.tv_nsec, end - woke, end - p.at);
    }
    if (__st->failures != failures) printk("# case %s\n", c.what);
  }

  // The last relative case's restart: interrupted again it reports the new
  // time left and keeps its block; left alone it ends at the same instant.
  timespec left = {0x5a5a, 0x5a5a};
  timespec64 req = {0, 8 * MS};
  poke p;
  poke_start(&p, 1 * MS, true);
  ASSERT_TRUE(hrtimer_do_nanosleep(&req, (u32)(uintptr_t)&left, HRTIMER_MODE_REL, CLOCK_MONOTONIC) ==
              -ERESTART_RESTARTBLOCK);
  poke_stop(&p);
  restart_block saved = *rb;
  poke_start(&p, 2 * MS, true);
  EXPECT_EQ(rb->fn(rb), -ERESTART_RESTARTBLOCK);
  ktime_t woke = ktime_get();
  poke_stop(&p);
  EXPECT_EQ(rb->nanosleep.expires, saved.nanosleep.expires);
  EXPECT_WITHIN(left.tv_nsec, (s64)saved.nanosleep.expires - woke, (s64)saved.nanosleep.expires - p.at);
  EXPECT_EQ(rb->fn(rb), 0);
  EXPECT_WITHIN(ktime_get() - (s64)saved.nanosleep.expires, 0, LATE);
}

// The time left goes to user memory: an address the caller may not write
// fails the call instead of leaving a restart.
SELFTEST(hrsleep, interrupted_sleep_bad_time_left) {
  ASSERT_TRUE(wait_for_mode(true));
  restart_block *rb = &current->restart_block;
  timespec left = {0x5a5a, 0x5a5a};
  *rb = restart_block{};
  timespec64 req = {0, 5 * MS};
  poke p;
  long r;
  {
    addr_limit_guard g(USER_ADDR_LIMIT);
    poke_start(&p, 1 * MS, true);
    r = hrtimer_do_nanosleep(&req, (u32)(uintptr_t)&left, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
    poke_stop(&p);
  }
  EXPECT_EQ(r, -EFAULT);
  EXPECT_TRUE(rb->fn == nullptr);
  EXPECT_EQ(left.tv_sec, 0x5a5a);
  // Without a record to write the restart is still left.
  poke_start(&p, 1 * MS, true);
  r = hrtimer_do_nanosleep(&req, 0, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
  poke_stop(&p);
  EXPECT_EQ(r, -ERESTART_RESTARTBLOCK);
  EXPECT_EQ(rb->nanosleep.rmtp, 0u);
  EXPECT_EQ(rb->fn(rb), 0);
}

namespace {

// Request at UM_DATA, time left at UM_DATA + 8.
UM_PROGRAM(nanosleep_call, "li $2, 4166\n syscall\n" UM_EXIT);

constexpr u32 REQ = UM_DATA, LEFT = UM_DATA + 8;

// A user run of nanosleep(rqtp, rmtp) with the request {sec, nsec}.
um_result run_nanosleep(u32 rqtp, u32 rmtp, u32 sec, u32 nsec) {
  um_setup s{};
  s.regs[4] = rqtp;
  s.regs[5] = rmtp;
  // The program's page is cleared and loaded by the run; its data words
  // are set through the initial stack words, which lie in the same page.
  s.regs[29] = REQ;
  s.stack[0] = sec;
  s.stack[1] = nsec;
  s.stack[2] = 0x5a5a;
  s.stack[3] = 0x5a5a;
  return um_run(UM_CODE(nanosleep_call), &s);
}

}  // namespace

SELFTEST(hrsleep, nanosleep_system_call) {
  ASSERT_TRUE(wait_for_mode(true));
  const s64 slack = (s64)current->timer_slack_ns;
  const struct {
    const char *what;
    u32 rqtp, sec, nsec;
    u32 v0, a3;
    s64 sleeps;
  } cases[] = {
      {"1 ms", REQ, 0, 1000000, 0, 0, 1 * MS},
      {"zero", REQ, 0, 0, 0, 0, 0},
      {"just below a second", REQ, 0, 999999999, 0, 0, 999999999},
      {"a whole second of ns", REQ, 0, 1000000000, EINVAL, 1, -1},
      {"negative seconds", REQ, 0xffffffffu, 0, EINVAL, 1, -1},
      {"negative ns", REQ, 0, 0xffffffffu, EINVAL, 1, -1},
      {"unmapped request", UM_BAD, 0, 1000, EFAULT, 1, -1},
      {"request across the page end", UM_BAD - 4, 0, 1000, EFAULT, 1, -1},
      {"kernel request", 0x80000000u, 0, 1000, EFAULT, 1, -1},
  };
  for (auto c : cases) {
    int failures = __st->failures;
    ktime_t t0 = ktime_get();
    um_result r = run_nanosleep(c.rqtp, LEFT, c.sec, c.nsec);
    s64 took = ktime_get() - t0;
    ASSERT_EXITED(r);
    EXPECT_EQ(r.regs.regs[2], c.v0);
    EXPECT_EQ(r.regs.regs[7], c.a3);
    if (c.sleeps >= 0)
      EXPECT_WITHIN(took, c.sleeps, c.sleeps + slack + 200 * US);
    else
      EXPECT_TRUE(took < 200 * US);
    // The time left is written only when a sleep is cut short.
    EXPECT_EQ(*um_word(LEFT), 0x5a5au);
    EXPECT_EQ(*um_word(LEFT + 4), 0x5a5au);
    if (__st->failures != failures) printk("# case %s\n", c.what);
  }
}

// A user nanosleep cut short writes the time left to the user's record, or
// fails with EFAULT when it cannot. The pending mark carries no signal, so
// the return to user mode makes the call again through restart_syscall,
// which sleeps on to the first expiry; a second timer removes the mark
// meanwhile.
SELFTEST(hrsleep, nanosleep_system_call_interrupted) {
  ASSERT_TRUE(wait_for_mode(true));
  const s64 slack = (s64)current->timer_slack_ns;
  const struct {
    const char *what;
    u32 rmtp;
    bool faults;
  } cases[] = {
      {"time left", LEFT, false},
      {"no record", 0, false},
      {"unmapped record", UM_BAD, true},
  };
  for (auto c : cases) {
    int failures = __st->failures;
    poke sig, clear;
    current->restart_block = restart_block{};
    ktime_t t0 = ktime_get();
    poke_start(&sig, 2 * MS, true);
    poke_start(&clear, 2 * MS + 300 * US, false, true);
    um_result r = run_nanosleep(REQ, c.rmtp, 0, 10 * MS);
    poke_stop(&sig);
    poke_stop(&clear);
    ASSERT_EXITED(r);
    EXPECT_TRUE(sig.at != 0);
    if (c.faults) {
      EXPECT_EQ(r.regs.regs[7], 1u);
      EXPECT_EQ(r.regs.regs[2], (u32)EFAULT);
      EXPECT_TRUE(current->restart_block.fn == nullptr);
    } else {
      // Restarted: the program sees the whole sleep succeed.
      EXPECT_TRUE(clear.at != 0);
      EXPECT_EQ(r.regs.regs[7], 0u);
      EXPECT_EQ(r.regs.regs[2], 0u);
      EXPECT_TRUE(ktime_get() - t0 >= 10 * MS);
      EXPECT_TRUE(current->restart_block.fn == hrtimer_sleep_restart);
      EXPECT_EQ(current->restart_block.nanosleep.rmtp, c.rmtp);
      s64 end = (s64)current->restart_block.nanosleep.expires;
      EXPECT_WITHIN(end - t0, 10 * MS + slack, 10 * MS + slack + 200 * US);
    }
    if (c.rmtp == LEFT) {
      EXPECT_EQ(*um_word(LEFT), 0u);
      s64 end = (s64)current->restart_block.nanosleep.expires;
      EXPECT_WITHIN((s32)*um_word(LEFT + 4), end - (sig.at + LATE), end - sig.at);
    } else {
      EXPECT_EQ(*um_word(LEFT), 0x5a5au);
    }
    if (__st->failures != failures) printk("# case %s\n", c.what);
  }
  current->restart_block = restart_block{};
}

// Without the switch the queues run from the tick: every sleep ends on a
// tick, up to one tick after its soft expiry.
SELFTEST(hrsleep_off, sleeps_end_on_ticks) {
  if (!selftest_boot_option("highres=off")) SELFTEST_SKIP("needs highres=off");
  ASSERT_TRUE(wait_for_mode(false));
  EXPECT_EQ(hrtimer_resolution, (unsigned int)TICK_NSEC);
  const s64 slack = (s64)current->timer_slack_ns;
  for (int i = 0; i < 3; i++) {
    ktime_t t0 = ktime_get();
    unsigned long j = jiffies;
    usleep_range(100, 200);
    EXPECT_WITHIN(ktime_get() - t0, 100 * US, 100 * US + TICK_NSEC + LATE);
    EXPECT_TRUE(jiffies != j);
  }
  ktime_t e = 25 * MS;
  ktime_t t0 = ktime_get();
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(schedule_hrtimeout(&e, HRTIMER_MODE_REL), 0);
  EXPECT_WITHIN(ktime_get() - t0, 25 * MS, 25 * MS + TICK_NSEC + LATE);
  timespec64 req = {0, 1 * MS};
  t0 = ktime_get();
  EXPECT_EQ(hrtimer_do_nanosleep(&req, 0, HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0);
  EXPECT_WITHIN(ktime_get() - t0, 1 * MS, 1 * MS + slack + TICK_NSEC + LATE);
}
