// /init of the timer archive: per-process timers on every clock that takes
// them, their signals and records, overrun counts, the errors of clocks
// without timers and of bad arguments. Powers the board off when every
// check passed; otherwise exits with the number of the first failed check.
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// Calls the timer system calls directly and judges each result with tap_ok. Signals land in
// on_timer, which counts them in hits and keeps the latest record in last; the checks sleep, then
// compare those two arrays with what they armed. The order in main matters: default_event_and_ids
// expects the process's first ids, 0 and 1, and no_signal_and_thread relies on the SIGUSR1 handler
// that each_clock installed.
struct ksiginfo {
  int signo, code, err;
  int tid, overrun;
  unsigned value;
  // Fills the record up to 32 words, 128 bytes, the size on_timer copies.
  unsigned w[26];
};
struct sigevent {
  unsigned value;
  int signo, notify, tid;
  unsigned pad[12];
};
static_assert(sizeof(sigevent) == 64);
struct itimerspec {
  long interval_s, interval_ns, value_s, value_ns;
};

long timer_create(int clock, sigevent *ev, int *id) { return vu_syscall(NR_timer_create, clock, (long)ev, (long)id); }
long timer_settime(int id, int flags, const itimerspec *nv, itimerspec *old = nullptr) {
  return vu_syscall(NR_timer_settime, id, flags, (long)nv, (long)old);
}
long timer_gettime(int id, itimerspec *cur) { return vu_syscall(NR_timer_gettime, id, (long)cur); }
long timer_delete(int id) { return vu_syscall(NR_timer_delete, id); }
// Splitting into seconds and a remainder keeps the nanoseconds below 10^9: 1500 ms becomes 1 s and
// 500000000 ns. A period of 0 makes a one-shot timer; ms of 0 would disarm it.
long arm_ms(int id, long ms, long period_ms = 0) {
  itimerspec v = {period_ms / 1000, (period_ms % 1000) * 1000000, ms / 1000, (ms % 1000) * 1000000};
  return timer_settime(id, 0, &v);
}
long sigaction(int sig, void *h, unsigned flags) {
  ksigaction a = {flags, h, {0, 0, 0, 0}};
  return vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}
void block(int sig, bool on) {
  // Only the first word is filled, so sig must be 1 to 32; signal 17 sets bit 16.
  unsigned set[4] = {1u << (sig - 1), 0, 0, 0};
  vu_syscall(NR_rt_sigprocmask, on ? 1 : 2, (long)set, 0, 16);
}

// What the handler saw, per signal.
volatile int hits[64];
volatile ksiginfo last[64];
// Runs on top of the sleeping check, so both arrays are volatile. A second signal overwrites the
// first one's record; only the count shows that there were two.
void on_timer(int sig, ksiginfo *info, void *) {
  hits[sig] = hits[sig] + 1;
  memcpy((void *)&last[sig], info, sizeof *info);
}

// Needs a process without live timers: the "no such timer" check uses id 0, which
// default_event_and_ids has deleted by then. Each creation here must fail, so nothing is left to
// clean up.
void clocks_and_errors() {
  int id = -1;
  tap_ok(timer_create(4, nullptr, &id) == -EOPNOTSUPP, "a clock without timers (MONOTONIC_RAW): EOPNOTSUPP");
  tap_ok(timer_create(5, nullptr, &id) == -EOPNOTSUPP, "the coarse clocks take no timers");
  tap_ok(timer_create(10, nullptr, &id) == -EINVAL && timer_create(16, nullptr, &id) == -EINVAL &&
             timer_create(-100, nullptr, &id) == -EINVAL,
         "unknown clocks 10, 16 and a negative id: EINVAL");
  // The alarm clocks need a wake-up device this system lacks.
  long ts0[2] = {0, 1000};
  for (int c = 8; c <= 9; c++)
    tap_ok(vu_syscall(NR_clock_gettime, c, (long)ts0) == -EINVAL &&
               vu_syscall(NR_clock_getres, c, (long)ts0) == -EINVAL &&
               timer_create(c, nullptr, &id) == -524 &&
               vu_syscall(NR_clock_nanosleep, c, 0, (long)ts0, 0) == -524,
           "an alarm clock refuses every operation");
  sigevent ev = {0, 0, SIGEV_SIGNAL, 0, {}};
  tap_ok(timer_create(1, &ev, &id) == -EINVAL, "signal number 0 with a signal kind: EINVAL");
  // One past the 128 signals that a 16-byte mask can hold.
  ev.signo = 129;
  tap_ok(timer_create(1, &ev, &id) == -EINVAL, "signal number 129: EINVAL");
  ev.notify = SIGEV_THREAD_ID;
  // A valid signal number again, so only the thread id can be refused.
  ev.signo = SIGUSR1;
  ev.tid = 30000;
  tap_ok(timer_create(1, &ev, &id) == -EINVAL, "a thread id that does not exist: EINVAL");
  ev.notify = SIGEV_THREAD_ID | SIGEV_NONE;
  // The caller's own id is a real thread, which leaves the combination of kinds as the sole reason
  // to fail.
  ev.tid = (int)vu_syscall(NR_gettid);
  tap_ok(timer_create(1, &ev, &id) == -EINVAL, "the thread bit with a kind other than signal: EINVAL");
  tap_ok(timer_create(1, (sigevent *)16, &id) == -EFAULT, "an unreadable sigevent: EFAULT");
  tap_ok(vu_syscall(NR_timer_gettime, 0, 0) == -EINVAL && timer_delete(0) == -EINVAL &&
             timer_delete(-1) == -EINVAL,
         "no such timer: EINVAL");
  long ts[2];
  tap_ok(vu_syscall(NR_clock_getres, 1, 0) == 0 && vu_syscall(NR_clock_getres, 1, (long)ts) == 0 &&
             ts[0] == 0 && ts[1] > 0,
         "clock_getres with and without a record");
  // ts holds the resolution just read, a well-formed time, so the refusal concerns the clock and
  // not the value.
  tap_ok(vu_syscall(NR_clock_settime, 1, (long)ts) == -EINVAL,
         "clock_settime of the monotonic clock: EINVAL");
  char tx[128] = {};
  tap_ok(vu_syscall(NR_clock_adjtime, 1, (long)tx) == -EOPNOTSUPP,
         "clock_adjtime of the monotonic clock: EOPNOTSUPP");
}

void default_event_and_ids() {
  // Must come before any timer is armed: SIGALRM without a handler would end the process.
  sigaction(SIGALRM, (void *)on_timer, SA_SIGINFO);
  int a = -1, b = -1;
  tap_ok(timer_create(1, nullptr, &a) == 0 && a == 0, "the first timer of a process is 0");
  tap_ok(timer_create(1, nullptr, &b) == 0 && b == 1, "the next is 1");
  itimerspec cur;
  tap_ok(timer_gettime(a, &cur) == 0 && cur.value_s == 0 && cur.value_ns == 0, "a new timer is disarmed");
  tap_ok(arm_ms(b, 5) == 0, "arm a one-shot timer");
  sleep_ms_whole(20);
  // For a timer signal the record's tid word carries the timer id. Using b, which is 1, tells a
  // real id from a zeroed field.
  tap_ok(hits[SIGALRM] == 1 && last[SIGALRM].code == SI_TIMER && last[SIGALRM].tid == b &&
             last[SIGALRM].value == (unsigned)b,
         "without a sigevent: SIGALRM, code SI_TIMER, the id as value");
  tap_ok(timer_gettime(b, &cur) == 0 && cur.value_s == 0 && cur.value_ns == 0,
         "a fired one-shot timer reads 0");
  // Another process does not see these ids.
  long pid = vu_syscall(NR_fork);
  // Forked while both timers still exist in the parent, so a child that found them would exit with
  // 1 and make st nonzero.
  if (pid == 0) vu_syscall(NR_exit, timer_gettime(a, &cur) == -EINVAL && timer_delete(b) == -EINVAL ? 0 : 1);
  int st = -1;
  vu_syscall(NR_wait4, pid, (long)&st, 0, 0);
  tap_ok(st == 0, "another process's timer ids are not found");
  tap_ok(timer_delete(a) == 0 && timer_delete(a) == -EINVAL, "timer_delete, and a deleted id is gone");
  tap_ok(timer_delete(b) == 0, "timer_delete of the other");
}

// Every clock that takes timers: each one's signal arrives with its value.
void each_clock() {
  const int clocks[] = {0, 1, 7, 11};
  int ids[4];
  sigaction(SIGUSR1, (void *)on_timer, SA_SIGINFO);
  hits[SIGUSR1] = 0;
  bool created = true;
  for (int i = 0; i < 4; i++) {
    // Values 100 to 103 identify the timers; expiries at 2, 5, 8 and 11 ms keep the signals apart,
    // since a standard signal already pending is not queued again.
    sigevent ev = {100u + (unsigned)i, SIGUSR1, SIGEV_SIGNAL, 0, {}};
    created &= timer_create(clocks[i], &ev, &ids[i]) == 0 && arm_ms(ids[i], 2 + 3 * i) == 0;
  }
  tap_ok(created, "timers on REALTIME, MONOTONIC, BOOTTIME and TAI");
  unsigned seen = 0;
  // The bound of 100 rounds ends the wait if a signal never arrives.
  for (int n = 0; n < 100 && hits[SIGUSR1] < 4; n++) {
    int before = hits[SIGUSR1];
    sleep_ms_whole(1);
    // Value 103 sets bit 3; all four bits together make 15.
    if (hits[SIGUSR1] != before) seen |= 1u << (last[SIGUSR1].value - 100);
  }
  tap_ok(hits[SIGUSR1] == 4 && seen == 15, "each fires once, with its own value");
  // An absolute expiry on the monotonic clock.
  long now[2];
  vu_syscall(NR_clock_gettime, 1, (long)now);
  itimerspec abs = {0, 0, now[0], now[1] + 3000000};
  // One carry is enough because the clock's nanoseconds are below 10^9: 5 s 998000000 plus 3 ms
  // becomes 6 s 1000000.
  if (abs.value_ns >= 1000000000) {
    abs.value_s++;
    abs.value_ns -= 1000000000;
  }
  tap_ok(timer_settime(ids[1], 1, &abs) == 0, "an absolute expiry");
  sleep_ms_whole(10);
  // The count was not reset, so this is the four earlier signals plus one.
  tap_ok(hits[SIGUSR1] == 5, "fires at it");
  for (int i = 0; i < 4; i++) timer_delete(ids[i]);
}

void settime_and_overruns() {
  sigaction(SIGUSR2, (void *)on_timer, SA_SIGINFO);
  sigevent ev = {7, SIGUSR2, SIGEV_SIGNAL, 0, {}};
  int id;
  timer_create(1, &ev, &id);
  itimerspec bad = {0, 0, 0, 1000000000};
  tap_ok(timer_settime(id, 0, &bad) == -EINVAL, "nanoseconds of 10^9: EINVAL");
  // The first expiry of 1 s is valid, so only the interval can be refused.
  bad = {0, -1, 1, 0};
  tap_ok(timer_settime(id, 0, &bad) == -EINVAL, "a negative interval: EINVAL");
  tap_ok(arm_ms(id, 1000) == 0, "arm for a second");
  itimerspec zero = {0, 0, 0, 0}, old;
  // Allows up to 100 ms to pass between arming and disarming.
  tap_ok(timer_settime(id, 0, &zero, &old) == 0 && old.value_s == 0 && old.value_ns > 900000000,
         "a zero value disarms and returns the old one");
  itimerspec cur;
  timer_gettime(id, &cur);
  tap_ok(cur.value_s == 0 && cur.value_ns == 0, "disarmed");
  // A periodic timer whose signal stays blocked counts the expiries it could
  // not queue; they are reported once the signal is taken.
  block(SIGUSR2, true);
  hits[SIGUSR2] = 0;
  // About 30 expiries fall into the sleep: one is queued and the rest are counted. Asking for only
  // 10 leaves room for late ticks.
  arm_ms(id, 1, 1);
  sleep_ms_whole(30);
  timer_gettime(id, &cur);
  tap_ok(cur.interval_s == 0 && cur.interval_ns == 1000000 && cur.value_ns > 0 && cur.value_ns <= 1000000,
         "timer_gettime of a periodic timer: interval and time to the next expiry");
  tap_ok(hits[SIGUSR2] == 0 && vu_syscall(NR_timer_getoverrun, id) == 0, "nothing reported while blocked");
  block(SIGUSR2, false);
  // Unblocking delivers the pending signal before the call returns, so the handler has already
  // run. Read at once, before a later expiry replaces the count.
  long over = vu_syscall(NR_timer_getoverrun, id);
  tap_ok(hits[SIGUSR2] == 1 && last[SIGUSR2].overrun >= 10 && over == last[SIGUSR2].overrun,
         "the overruns come with the signal and from timer_getoverrun");
  tap_diag("overrun %ld", over);
  sleep_ms_whole(5);
  tap_ok(hits[SIGUSR2] >= 3, "the taken signal re-armed the periodic timer");
  timer_delete(id);
  // Taken after the deletion, so signals that arrived before it do not count.
  int h = hits[SIGUSR2];
  sleep_ms_whole(5);
  tap_ok(hits[SIGUSR2] == h, "no signal after timer_delete");
}

void no_signal_and_thread() {
  sigevent ev = {0, 0, SIGEV_NONE, 0, {}};
  int id;
  tap_ok(timer_create(1, &ev, &id) == 0, "SIGEV_NONE takes any signal number");
  hits[0] = 0;
  arm_ms(id, 2);
  itimerspec cur;
  timer_gettime(id, &cur);
  tap_ok(cur.value_s == 0 && cur.value_ns > 0 && cur.value_ns <= 2000000, "a SIGEV_NONE timer counts down");
  sleep_ms_whole(5);
  timer_gettime(id, &cur);
  tap_ok(cur.value_s == 0 && cur.value_ns == 0 && hits[0] == 0, "expired: 0 and no signal");
  timer_delete(id);
  // Aimed at this thread.
  ev = {55, SIGUSR1, SIGEV_THREAD_ID | SIGEV_SIGNAL, (int)vu_syscall(NR_gettid), {}};
  // each_clock left this count above zero, while its handler is still installed.
  hits[SIGUSR1] = 0;
  tap_ok(timer_create(0, &ev, &id) == 0 && arm_ms(id, 2) == 0, "a timer for one thread");
  sleep_ms_whole(10);
  tap_ok(hits[SIGUSR1] == 1 && last[SIGUSR1].value == 55, "its signal arrives");
  timer_delete(id);
}

}  // namespace

int main(int, char **, char **) {
  default_event_and_ids();
  clocks_and_errors();
  each_clock();
  settime_and_overruns();
  no_signal_and_thread();
  return tap_finish();
}
