// /init of the time-edge archive, in one of two modes the command line
// names (timecheck=wrap or timecheck=tick).
//
// wrap: as an ordinary user, across the 32-bit wrap of the tick counter
// 300 s after boot. times() is read every 10 ms from 288.55 s to past the
// wrap: each reading must be a success whose value follows the monotonic
// clock, those from -1133 to -1 that look like error numbers included. The
// sleeps between the readings, a child's long sleeps, a POSIX timer and a
// timerfd armed well before the wrap must all end on time.
//
// tick: as root, each tick length adjtimex accepts at its ends and in
// between: CLOCK_MONOTONIC must gain on CLOCK_MONOTONIC_RAW what the tick
// asks, (tick - 10000) in 10,000, within 100 in 10,000, over 30 s.
//
// Powers the board off when every check passed; otherwise exits with the
// number of the first failed check.
#include <vu/child.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr long long MS = 1000000, SEC = 1000 * MS;
// How late a wake-up may be and still count as on time: the tick, twice
// over for a sleep that starts between two ticks, and a little for the
// run back to the program.
constexpr long long LATE = 25 * MS;

// The runtime has no 64-bit division: a shift-and-subtract one, for the
// few divisions here.
long long div64(long long a, long long b) {
  bool neg = (a < 0) != (b < 0);
  unsigned long long n = a < 0 ? -a : a, d = b < 0 ? -b : b, q = 0, r = 0;
  for (int i = 63; i >= 0; i--) {
    r = (r << 1) | ((n >> i) & 1);
    if (r >= d) {
      r -= d;
      q |= 1ull << i;
    }
  }
  return neg ? -(long long)q : (long long)q;
}

// A nanosecond count as the two words of a timespec.
void to_ts(long long ns, long ts[2]) {
  ts[0] = (long)div64(ns, SEC);
  ts[1] = (long)(ns - (long long)ts[0] * SEC);
}

// The tick the monotonic clock is in at `ns`.
long tick_of(long long ns) { return (long)div64(ns, 10 * MS); }

// A call's raw result: v0 as it came and whether a3 flagged an error.
struct raw_result {
  long v0;
  bool error;
};

raw_result raw_call(long nr, long a0, long a1 = 0, long a2 = 0) {
  register long v0 asm("$2") = nr;
  register long r4 asm("$4") = a0;
  register long r5 asm("$5") = a1;
  register long r6 asm("$6") = a2;
  register long a3 asm("$7");
  asm volatile("syscall"
               : "+r"(v0), "=r"(a3), "+r"(r4), "+r"(r5), "+r"(r6)
               :
               : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo",
                 "memory");
  return {v0, a3 != 0};
}

void sleep_until(long long t) {
  long ts[2];
  to_ts(t, ts);
  while (vu_syscall(NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, (long)ts, 0) == -EINTR) {
  }
}

// A relative nanosleep of `ns`; whether it ended on time.
bool nanosleep_on_time(long long ns, long long *late) {
  long long t0 = now_ns();
  long ts[2];
  to_ts(ns, ts);
  long r = vu_syscall(NR_nanosleep, (long)ts, 0);
  *late = now_ns() - t0 - ns;
  return r == 0 && *late >= 0 && *late <= LATE;
}

// poll on nothing for `ms`: the timeout is kept in ticks.
bool poll_on_time(long ms, long long *late) {
  long long t0 = now_ns();
  long r = vu_syscall(NR_poll, 0, 0, ms);
  *late = now_ns() - t0 - ms * MS;
  return r == 0 && *late >= 0 && *late <= LATE;
}

struct sigevent {
  unsigned value;
  int signo, notify, tid;
  unsigned pad[12];
};
static_assert(sizeof(sigevent) == 64);

// ---------------------------------------------------------------------------
// The values that must leave as successes.

void value_results() {
  // A buffer that cannot be written is still an error.
  raw_result r = raw_call(NR_times, 4);
  tap_ok(r.error && r.v0 == EFAULT, "times() into an unwritable buffer: EFAULT");
  r = raw_call(NR_time, 4);
  tap_ok(r.error && r.v0 == EFAULT, "time() into an unwritable word: EFAULT");
  unsigned tms[4] = {~0u, ~0u, ~0u, ~0u};
  r = raw_call(NR_times, (long)tms);
  tap_ok(!r.error && tms[0] < 1000 && tms[1] < 1000 && tms[2] == 0 && tms[3] == 0,
         "times() fills the four counts of a fresh process");
  unsigned t = 0;
  r = raw_call(NR_time, (long)&t);
  tap_ok(!r.error && (unsigned)r.v0 == t, "time() answers what it stores");
  // The old word of an atomic set is returned as it is.
  volatile long word = -5;
  r = raw_call(NR_sysmips, 2001, (long)&word, 7);
  tap_ok(!r.error && r.v0 == -5 && word == 7, "sysmips' atomic set returns an old word of -5 as a value");
}

// ---------------------------------------------------------------------------
// Across the tick counter's wrap.

constexpr long long LOOP_FROM = 288550 * MS, LOOP_TO = 300200 * MS;
constexpr long long CHILD_SLEEP_TO = 299800 * MS, CHILD_CROSS = 400 * MS;
constexpr long long POSIX_AT = 300300 * MS, TIMERFD_AT = 300500 * MS;

// The child: long sleeps and two timers armed early that end across the
// wrap.
void timers_across_wrap() {
  unsigned usr1[4] = {1u << (SIGUSR1 - 1), 0, 0, 0};
  vu_syscall(NR_rt_sigprocmask, SIG_BLOCK, (long)usr1, 0, 16);
  sigevent ev = {0, SIGUSR1, SIGEV_SIGNAL, 0, {}};
  int id = -1;
  tap_ok(vu_syscall(NR_timer_create, CLOCK_MONOTONIC, (long)&ev, (long)&id) == 0, "a POSIX timer");
  long abs_v[4] = {0, 0, 0, 0};
  to_ts(POSIX_AT, abs_v + 2);
  tap_ok(vu_syscall(NR_timer_settime, id, TIMER_ABSTIME, (long)abs_v, 0) == 0, "armed for 300.3 s");
  long tfd = vu_syscall(NR_timerfd_create, CLOCK_MONOTONIC, 0);
  long long rel = TIMERFD_AT - now_ns();
  long rel_v[4] = {0, 0, 0, 0};
  to_ts(rel, rel_v + 2);
  tap_ok(tfd >= 0 && vu_syscall(NR_timerfd_settime, tfd, 0, (long)rel_v, 0) == 0,
         "a timerfd armed relative, for 300.5 s");

  long long late;
  bool ok = nanosleep_on_time(CHILD_SLEEP_TO - now_ns(), &late);
  if (!tap_ok(ok, "a relative sleep of almost 300 s ends on time")) tap_diag("  late by %lld ns", late);
  ok = nanosleep_on_time(CHILD_CROSS, &late);
  if (!tap_ok(ok, "a 400-ms sleep across the wrap ends on time")) tap_diag("  late by %lld ns", late);

  long ts[2] = {2, 0};
  long sig = vu_syscall(NR_rt_sigtimedwait, (long)usr1, 0, (long)ts, 16);
  late = now_ns() - POSIX_AT;
  if (!tap_ok(sig == SIGUSR1 && late >= 0 && late <= LATE, "the POSIX timer fires on time after the wrap"))
    tap_diag("  signal %ld, late by %lld ns", sig, late);
  unsigned long long n = 0;
  long got = sys_read((int)tfd, &n, sizeof n);
  late = now_ns() - TIMERFD_AT;
  if (!tap_ok(got == 8 && n == 1 && late >= 0 && late <= LATE, "the timerfd expires once, on time after the wrap"))
    tap_diag("  read %ld, %llu expirations, late by %lld ns", got, n, late);
}

void times_across_wrap() {
  long long m0 = now_ns();
  raw_result r = raw_call(NR_times, 0);
  // The counter starts 300 s before its wrap and moves once a tick; what
  // start-up took before it began to move is measured here.
  long offset = r.v0 - tick_of(m0);
  if (!tap_ok(!r.error && offset >= -30000 - 5 && offset <= -30000 + 5,
              "times() at boot: 300 s of ticks before the wrap, less the time since boot"))
    tap_diag("  times %ld (error %d) at %lld ns", r.v0, r.error, m0);

  long child = vu_syscall(NR_fork);
  if (child == 0) {
    tap_checks_as_comments();
    timers_across_wrap();
    vu_syscall(NR_exit_group, tap_failures() ? 1 : 0);
  }
  tap_ok(child > 0, "the timers' child");

  sleep_until(LOOP_FROM);
  int readings = 0, errors = 0, off_clock = 0, backwards = 0, late_sleeps = 0;
  bool below = false, low_end = false, high_end = false, above = false;
  long prev = raw_call(NR_times, 0).v0;
  long long worst_late = 0;
  char first_bad[96] = "";
  for (int i = 0; now_ns() < LOOP_TO; i++) {
    long long late;
    bool on_time = (i & 1) ? poll_on_time(10, &late) : nanosleep_on_time(10 * MS, &late);
    if (!on_time) late_sleeps++;
    if (late > worst_late) worst_late = late;
    long long before = now_ns();
    r = raw_call(NR_times, 0);
    long long after = now_ns();
    readings++;
    long lo = offset + tick_of(before) - 2, hi = offset + tick_of(after) + 2;
    if (r.error) errors++;
    else if ((unsigned long)(r.v0 - lo) > (unsigned long)(hi - lo)) off_clock++;
    if ((unsigned long)(r.v0 - prev) > 10) backwards++;
    if ((r.error || (unsigned long)(r.v0 - lo) > (unsigned long)(hi - lo)) && !first_bad[0])
      snprintf(first_bad, sizeof first_bad, "at %lld ms: %ld, error flag %d", div64(before, MS), r.v0, r.error);
    if (!r.error) {
      below |= r.v0 < -1133 && r.v0 >= -1200;
      low_end |= r.v0 >= -1133 && r.v0 <= -1120;
      high_end |= r.v0 >= -10 && r.v0 <= -1;
      above |= r.v0 >= 0 && r.v0 <= 20;
    }
    prev = r.v0;
  }
  tap_diag("%d readings of times() from %lld ms to %lld ms", readings, div64(LOOP_FROM, MS), div64(LOOP_TO, MS));
  if (!tap_ok(errors == 0, "every reading across the wrap is a success")) tap_diag("  %d errors; first %s", errors, first_bad);
  if (!tap_ok(off_clock == 0 && backwards == 0, "every reading is the monotonic clock's tick count"))
    tap_diag("  %d off the clock, %d backwards; first %s", off_clock, backwards, first_bad);
  tap_ok(readings > 1000, "a reading every 10 ms or so");
  tap_ok(below && low_end && high_end && above,
         "readings below the error range, at both its ends and above it");
  if (!tap_ok(late_sleeps == 0, "every 10-ms sleep and poll across the wrap ends on time"))
    tap_diag("  %d late, the latest by %lld ns", late_sleeps, worst_late);
  long status = wait_status(child);
  tap_ok(status == 0, "the child's sleeps and timers across the wrap");
}

void as_ordinary_user() {
  tap_ok(vu_syscall(NR_setresgid, 1000, 1000, 1000) == 0 && vu_syscall(NR_setresuid, 1000, 1000, 1000) == 0,
         "an ordinary user");
  value_results();
  times_across_wrap();
}

// The checks run in a child that gives up root for good; init stays root
// to power the board off.
void wrap_mode() { tap_ok(checks_in_child(as_ordinary_user) == 0, "an ordinary user's checks across the wrap"); }

// ---------------------------------------------------------------------------
// Tick lengths.

constexpr unsigned ADJ_TICK = 0x4000;
// The 32-bit record: the modes word, then 31 more; the tick is the 12th.
struct timex {
  unsigned modes;
  long w[31];
};
static_assert(sizeof(timex) == 128);
constexpr int TX_TICK = 11;

long set_tick(long tick) {
  timex tx = {};
  tx.modes = ADJ_TICK;
  tx.w[TX_TICK - 1] = tick;
  return vu_syscall(NR_adjtimex, (long)&tx);
}

long read_tick() {
  timex tx = {};
  vu_syscall(NR_adjtimex, (long)&tx);
  return tx.w[TX_TICK - 1];
}

void tick_mode() {
  static const long ticks[] = {9000, 10000, 10900, 11000};
  for (long tick : ticks) {
    long r = set_tick(tick);
    tap_ok(r >= 0 && read_tick() == tick, "tick %ld accepted and read back", tick);
    // The multiplier settles within a few ticks; then 30 s of the board's
    // own time are measured, which the monotonic clock, the one a sleep
    // keeps, counts as 3 * tick ms.
    sleep_ms_whole(1000);
    long long m0 = clock_ns(CLOCK_MONOTONIC), r0 = clock_ns(CLOCK_MONOTONIC_RAW);
    sleep_ms_whole(3 * tick);
    long long m1 = clock_ns(CLOCK_MONOTONIC), r1 = clock_ns(CLOCK_MONOTONIC_RAW);
    long long gain = div64(((m1 - m0) - (r1 - r0)) * 10000, r1 - r0), want = tick - 10000;
    tap_ok(gain >= want - 100 && gain <= want + 100,
           "tick %ld: the monotonic clock gains %lld in 10,000 on the raw clock over %lld ms (%lld asked)", tick,
           gain, div64(r1 - r0, MS), want);
  }
  tap_ok(set_tick(10000) >= 0, "tick 10000 again");
}

}  // namespace

int main(int, char **, char **envp) {
  const char *mode = env_value(envp, "timecheck");
  if (!mode) mode = "";
  if (!strcmp(mode, "wrap")) wrap_mode();
  else if (!strcmp(mode, "tick")) tick_mode();
  else tap_ok(false, "a mode: timecheck=wrap or timecheck=tick (got \"%s\")", mode);
  return tap_finish();
}
