// The time calls from user mode: time, gettimeofday and settimeofday with
// the time zone, the POSIX clocks' get/getres/set/adjust on every fixed
// clock id, adjtimex's modes and the NTP state it reads back.
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/timex.h>
#include <mips/vdso.h>

#include "thread_helpers.h"
#include "um_syscall.h"

namespace {

enum : u32 {
  NR_time = 4013,
  NR_stime = 4025,
  NR_gettimeofday = 4078,
  NR_settimeofday = 4079,
  NR_adjtimex = 4124,
  NR_clock_settime = 4262,
  NR_clock_gettime = 4263,
  NR_clock_getres = 4264,
  NR_clock_nanosleep = 4265,
  NR_clock_adjtime = 4341,
};
constexpr u32 BUF = UM_DATA;

u32 w(unsigned i) { return *um_word(BUF + 4 * i); }
void set_w(unsigned i, u32 v) { *um_word(BUF + 4 * i) = v; }

// Runs the body without CAP_SYS_TIME in the effective set.
struct [[nodiscard]] no_time_cap {
  no_time_cap() { flip(false); }
  ~no_time_cap() { flip(true); }
  static void flip(bool on) {
    cred *c = prepare_creds();
    if (!c) return;
    if (on) cap_raise(c->cap_effective, CAP_SYS_TIME);
    else cap_lower(c->cap_effective, CAP_SYS_TIME);
    (void)commit_creds(c);
  }
};

// An adjtimex call with `modes` and the given fields; the reply in BUF.
long adjtimex_call(u32 modes, s32 offset = 0, s32 freq = 0, s32 constant = 0, s32 tick = 0, s32 status = 0) {
  memset(um_bytes(BUF), 0, 128);
  set_w(0, modes);
  set_w(1, (u32)offset);
  set_w(2, (u32)freq);
  set_w(5, (u32)status);
  set_w(6, (u32)constant);
  set_w(11, (u32)tick);
  return um_syscall(NR_adjtimex, BUF);
}

}  // namespace

SELFTEST(time_calls, time_and_gettimeofday) {
  long t = um_syscall(NR_time, 0);
  EXPECT_TRUE((u32)t - (u32)get_seconds() + 1 <= 1);
  EXPECT_EQ(um_syscall(NR_time, BUF), (long)w(0));
  EXPECT_EQ(um_syscall(NR_time, UM_BAD), (long)-EFAULT);
  EXPECT_EQ(um_syscall(NR_gettimeofday, BUF, BUF + 8), 0L);
  EXPECT_TRUE(w(0) - (u32)get_seconds() + 1 <= 1);
  EXPECT_TRUE(w(1) < 1000000u);
  EXPECT_EQ(w(2), (u32)kernel_timezone.tz_minuteswest);
  EXPECT_EQ(um_syscall(NR_gettimeofday, 0, 0), 0L);
  EXPECT_EQ(um_syscall(NR_gettimeofday, UM_BAD, 0), (long)-EFAULT);
  EXPECT_EQ(um_syscall(NR_gettimeofday, 0, UM_BAD), (long)-EFAULT);
}

SELFTEST(time_calls, settimeofday_and_time_zone) {
  timespec64 before;
  getnstimeofday64(&before);
  s64 mono_start = ktime_get_seconds();
  // Set the clock, then put it back a moment later.
  set_w(0, 1000000000u);
  set_w(1, 500000);
  EXPECT_EQ(um_syscall(NR_settimeofday, BUF, 0), 0L);
  EXPECT_EQ((u32)get_seconds(), 1000000000u);
  set_w(0, (u32)before.tv_sec);
  set_w(1, 0);
  EXPECT_EQ(um_syscall(NR_settimeofday, BUF, 0), 0L);

  set_w(0, 0);
  set_w(1, 1000000);  // microseconds out of range
  set_w(2, 901);      // minutes west out of range
  set_w(3, 0);
  set_w(4, 5);
  set_w(5, 0xffffffffu);  // a negative time
  const um_case cases[] = {
      {"usec 1000000", NR_settimeofday, {BUF, 0}, -EINVAL},
      {"tz 901", NR_settimeofday, {0, BUF + 8}, -EINVAL},
      {"negative seconds", NR_settimeofday, {BUF + 20, 0}, -EINVAL},
      {"bad tv", NR_settimeofday, {UM_BAD, 0}, -EFAULT},
      {"bad tz", NR_settimeofday, {0, UM_BAD}, -EFAULT},
      {"stime bad", NR_stime, {UM_BAD}, -EFAULT},
  };
  UM_CHECK_CASES(cases);
  {
    no_time_cap drop;
    set_w(0, 1000000000u);
    set_w(1, 0);
    EXPECT_EQ(um_syscall(NR_settimeofday, BUF, 0), (long)-EPERM);
    EXPECT_EQ(um_syscall(NR_stime, BUF), (long)-EPERM);
  }

  // The first zone-only setting moves the clock by the zone: the persistent
  // clock is taken to keep local time. A later one only stores the zone.
  s64 t0 = (s64)get_seconds();
  set_w(2, 60);
  set_w(3, 0);
  EXPECT_EQ(um_syscall(NR_settimeofday, 0, BUF + 8), 0L);
  EXPECT_TRUE((s64)get_seconds() - t0 >= 3600 && (s64)get_seconds() - t0 <= 3601);
  EXPECT_EQ(rtc_is_local_time, 1);
  EXPECT_EQ(kernel_timezone.tz_minuteswest, 60);
  t0 = (s64)get_seconds();
  set_w(2, 0);
  EXPECT_EQ(um_syscall(NR_settimeofday, 0, BUF + 8), 0L);
  EXPECT_TRUE((s64)get_seconds() - t0 <= 1);
  EXPECT_EQ(kernel_timezone.tz_minuteswest, 0);
  // stime reports success even for a time the clock refuses.
  set_w(0, 0xfffffff0u);
  EXPECT_EQ(um_syscall(NR_stime, BUF), 0L);
  // Back to where the clock would be without this case.
  set_w(0, (u32)(before.tv_sec + ktime_get_seconds() - mono_start + 1));
  set_w(1, 0);
  EXPECT_EQ(um_syscall(NR_settimeofday, BUF, 0), 0L);
}

SELFTEST(time_calls, every_posix_clock) {
  struct row {
    u32 id;
    bool known, coarse, settable, cpu = false;
  };
  const row rows[] = {
      {0, true, false, true},   {1, true, false, false},  {2, true, false, false, true}, {3, true, false, false, true},
      {4, true, false, false},  {5, true, true, false},   {6, true, true, false},   {7, true, false, false},
      {8, false, false, false}, {9, false, false, false}, {10, false, false, false}, {11, true, false, false},
      {12, false, false, false}, {16, false, false, false}, {0xffffffffu, false, false, false},
  };
  for (const row &r : rows) {
    int failures = __st->failures;
    long got = um_syscall(NR_clock_gettime, r.id, BUF);
    long res = um_syscall(NR_clock_getres, r.id, BUF + 8);
    if (r.known) {
      EXPECT_EQ(got, 0L);
      EXPECT_TRUE(w(1) < 1000000000u);
      EXPECT_EQ(res, 0L);
      EXPECT_EQ(w(2), 0u);
      EXPECT_EQ(w(3), r.cpu ? 1u : r.coarse ? 10000000u : hrtimer_resolution);
      EXPECT_EQ(um_syscall(NR_clock_getres, r.id, 0), 0L);
      EXPECT_EQ(um_syscall(NR_clock_gettime, r.id, UM_BAD), (long)-EFAULT);
      if (!r.settable) EXPECT_EQ(um_syscall(NR_clock_settime, r.id, BUF), (long)-EINVAL);
    } else {
      EXPECT_EQ(got, (long)-EINVAL);
      EXPECT_EQ(res, (long)-EINVAL);
    }
    if (__st->failures != failures) printk("# clock %d\n", (int)r.id);
  }
  // The clocks agree with the kernel's readers.
  EXPECT_EQ(um_syscall(NR_clock_gettime, 0, BUF), 0L);
  EXPECT_TRUE(w(0) - (u32)get_seconds() + 1 <= 1);
  EXPECT_EQ(um_syscall(NR_clock_gettime, 1, BUF), 0L);
  EXPECT_TRUE(w(0) - (u32)ktime_get_seconds() + 1 <= 1);
  EXPECT_EQ(um_syscall(NR_clock_adjtime, 1, BUF), (long)-EOPNOTSUPP);
  EXPECT_EQ(um_syscall(NR_clock_adjtime, 2, BUF), (long)-EOPNOTSUPP);
  EXPECT_EQ(um_syscall(NR_clock_adjtime, 10, BUF), (long)-EINVAL);
  EXPECT_EQ(um_syscall(NR_clock_nanosleep, 4, 0, BUF, 0), (long)-EOPNOTSUPP);
  set_w(0, 0);
  set_w(1, 1000000000u);
  EXPECT_EQ(um_syscall(NR_clock_nanosleep, 1, 0, BUF, 0), (long)-EINVAL);
  set_w(1, 1000);
  EXPECT_EQ(um_syscall(NR_clock_nanosleep, 1, 0, BUF, 0), 0L);
  // The real-time clock can be set, and adjusted like adjtimex.
  timespec64 now;
  getnstimeofday64(&now);
  set_w(0, (u32)now.tv_sec + 10);
  set_w(1, 0);
  EXPECT_EQ(um_syscall(NR_clock_settime, 0, BUF), 0L);
  EXPECT_TRUE((s64)get_seconds() - now.tv_sec >= 10);
  set_w(0, (u32)now.tv_sec);
  EXPECT_EQ(um_syscall(NR_clock_settime, 0, BUF), 0L);
  memset(um_bytes(BUF), 0, 128);
  EXPECT_TRUE(um_syscall(NR_clock_adjtime, 0, BUF) >= 0);
  EXPECT_EQ(w(11), 10000u);  // tick
}

SELFTEST(time_calls, adjtimex_modes) {
  {
    no_time_cap drop;
    // Reading needs no privilege; the clock is not synchronised.
    EXPECT_EQ(adjtimex_call(0), (long)TIME_ERROR);
    EXPECT_TRUE(w(5) & STA_UNSYNC);
    EXPECT_EQ(w(11), 10000u);
    EXPECT_EQ(w(7), 1u);          // precision
    EXPECT_EQ(w(8), 32768000u);  // tolerance
    EXPECT_EQ(adjtimex_call(ADJ_OFFSET_SS_READ), (long)TIME_ERROR);
    EXPECT_EQ(adjtimex_call(ADJ_FREQUENCY, 0, 100), (long)-EPERM);
    EXPECT_EQ(adjtimex_call(ADJ_OFFSET_SINGLESHOT, 100), (long)-EPERM);
  }
  EXPECT_EQ(adjtimex_call(ADJ_ADJTIME), (long)-EINVAL);
  EXPECT_EQ(adjtimex_call(ADJ_TICK, 0, 0, 0, 8999), (long)-EINVAL);
  EXPECT_EQ(adjtimex_call(ADJ_TICK, 0, 0, 0, 11001), (long)-EINVAL);
  EXPECT_TRUE(adjtimex_call(ADJ_TICK, 0, 0, 0, 9000) >= 0);
  EXPECT_EQ(w(11), 9000u);
  EXPECT_TRUE(adjtimex_call(ADJ_TICK, 0, 0, 0, 10000) >= 0);
  // Frequencies are clamped to 500 ppm.
  EXPECT_TRUE(adjtimex_call(ADJ_FREQUENCY, 0, 33000000) >= 0);
  EXPECT_EQ(w(2), 32768000u);
  EXPECT_TRUE(adjtimex_call(ADJ_FREQUENCY, 0, 0) >= 0);
  EXPECT_EQ(w(2), 0u);
  // The time constant: +4 in microsecond mode, clamped at 10.
  EXPECT_TRUE(adjtimex_call(ADJ_TIMECONST, 0, 0, 20) >= 0);
  EXPECT_EQ(w(6), 10u);
  EXPECT_TRUE(adjtimex_call(ADJ_TIMECONST, 0, 0, 0) >= 0);
  EXPECT_EQ(w(6), 4u);
  EXPECT_TRUE(adjtimex_call(ADJ_TIMECONST, 0, 0, 2 - 4) >= 0);
  // Bad injected offsets.
  memset(um_bytes(BUF), 0, 128);
  set_w(0, ADJ_SETOFFSET);
  set_w(10, 1000000);
  EXPECT_EQ(um_syscall(NR_adjtimex, BUF), (long)-EINVAL);
  EXPECT_EQ(w(0), (u32)ADJ_SETOFFSET);  // the record still comes back
  EXPECT_EQ(um_syscall(NR_adjtimex, UM_BAD), (long)-EFAULT);
}

// An adjtime() slew of 1200 us goes out at 500 us per second; the part
// that went out is then slewed back, so the clock ends where it was.
SELFTEST(time_calls, adjtime_slew_per_second) {
  EXPECT_TRUE(adjtimex_call(ADJ_OFFSET_SINGLESHOT, 1200) >= 0);
  EXPECT_EQ(adjtimex_call(ADJ_OFFSET_SS_READ), (long)TIME_ERROR);
  s32 left = (s32)w(1);
  EXPECT_TRUE(left == 1200 || left == 700);
  test_sleep(HZ + 5);
  adjtimex_call(ADJ_OFFSET_SS_READ);
  left = (s32)w(1);
  EXPECT_TRUE(left == 700 || left == 200);
  EXPECT_TRUE(adjtimex_call(ADJ_OFFSET_SINGLESHOT, (s32)-(1200 - left)) >= 0);
  EXPECT_EQ((s32)w(1), left);  // the old remainder comes back
  test_sleep(2 * HZ + 5);
  adjtimex_call(ADJ_OFFSET_SS_READ);
  EXPECT_EQ((s32)w(1), 0);
}

SELFTEST(time_calls, data_page_follows_the_clock) {
  mips_vdso_data *d = mips_vdso_data_page;
  u32 seq = READ_ONCE(d->seq_count);
  EXPECT_EQ(seq & 1, 0u);
  test_sleep(2);
  EXPECT_TRUE(READ_ONCE(d->seq_count) != seq);
  EXPECT_TRUE(d->xtime_sec - get_seconds() + 1 <= 1);
  EXPECT_EQ(d->cs_shift, tk_core.mono.shift);
}

// The leap-second machine, driven by hand with the tick held off.
SELFTEST(time_calls, leap_second_insertion) {
  irq_save_guard g;
  int status = ntp_status, state = ntp_leap_state;
  constexpr s64 DAY = 86400, T = 100 * DAY + 5;
  ntp_status = STA_INS;
  ntp_leap_state = TIME_OK;
  EXPECT_EQ(ntp_second_boundary(T), 0);
  EXPECT_EQ(ntp_leap_state, TIME_INS);
  EXPECT_EQ(ntp_next_leap_get(), ktime_set(101 * DAY, 0));
  EXPECT_EQ(ntp_second_boundary(T + 1), 0);
  EXPECT_EQ(ntp_second_boundary(101 * DAY), -1);
  EXPECT_EQ(ntp_leap_state, TIME_OOP);
  EXPECT_EQ(ntp_second_boundary(101 * DAY + 1), 0);
  EXPECT_EQ(ntp_leap_state, TIME_WAIT);
  EXPECT_EQ(ntp_second_boundary(101 * DAY + 2), 0);
  EXPECT_EQ(ntp_leap_state, TIME_WAIT);
  ntp_status = 0;
  EXPECT_EQ(ntp_second_boundary(101 * DAY + 3), 0);
  EXPECT_EQ(ntp_leap_state, TIME_OK);
  // A deletion: the last second of the day is skipped.
  ntp_status = STA_DEL;
  EXPECT_EQ(ntp_second_boundary(T), 0);
  EXPECT_EQ(ntp_leap_state, TIME_DEL);
  EXPECT_EQ(ntp_second_boundary(101 * DAY - 1), 1);
  EXPECT_EQ(ntp_leap_state, TIME_WAIT);
  ntp_status = status;
  ntp_leap_state = state;
  EXPECT_EQ(ntp_next_leap_get(), KTIME_MAX);
}
