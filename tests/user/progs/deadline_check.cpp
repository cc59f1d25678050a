// /init of the deadline archive: deadline reservations set through
// sched_setattr, their parameter errors, admission up to the bandwidth
// limit and refusal beyond it, the fork rules of deadline tasks, a woken
// deadline task taking the processor from a real-time and from a normal
// spinner, throttling at the end of the budget, and yielding the rest of
// it. Powers the board off when every check passed; otherwise exits with
// the number of the first failed check.
#include <vu/child.h>
#include <vu/sched.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr long long MS = 1000000;

struct sched_attr {
  unsigned size;
  unsigned policy;
  unsigned long long flags;
  int nice;
  unsigned priority;
  unsigned long long runtime;
  unsigned long long deadline;
  unsigned long long period;
};
static_assert(sizeof(sched_attr) == 48);

long set_deadline(long pid, long long runtime, long long deadline, long long period,
                  unsigned long long flags = 0, unsigned prio = 0) {
  sched_attr a = {48,
                  SCHED_DEADLINE,
                  flags,
                  0,
                  prio,
                  (unsigned long long)runtime,
                  (unsigned long long)deadline,
                  (unsigned long long)period};
  return vu_syscall(NR_sched_setattr, pid, (long)&a, 0);
}
long set_policy(long pid, int policy, int prio) {
  return vu_syscall(NR_sched_setscheduler, pid, policy, (long)&prio);
}

// What the children report back, in a page shared with them.
struct report {
  volatile int state;
  volatile long long t_ready, t_woke, wall, cpu, max_gap;
  volatile long rc;
};
report *shared;

// Durations below four seconds, in whole milliseconds (no 64-bit division
// in this runtime).
unsigned long ms_of(long long ns) { return (unsigned long)ns / 1000000ul; }

// A child that waits for the end of a pipe, then exits.
long sleeper(int rfd, int wfd) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sys_close(wfd);
    char c;
    sys_read(rfd, &c, 1);
    vu_syscall(NR_exit, 0);
  }
  return pid;
}

void parameters() {
  struct row {
    const char *what;
    long long runtime, deadline, period;
    unsigned long long flags;
    unsigned prio;
  };
  const row bad[] = {
      {"runtime 1023 ns", 1023, 30 * MS, 100 * MS, 0, 0},
      {"deadline 0", 10 * MS, 0, 100 * MS, 0, 0},
      {"period below the deadline", 10 * MS, 30 * MS, 20 * MS, 0, 0},
      {"runtime above the deadline", 40 * MS, 30 * MS, 100 * MS, 0, 0},
      {"deadline with the top bit", 10 * MS, (long long)(1ull << 63), 0, 0, 0},
      {"period with the top bit", 10 * MS, 30 * MS, (long long)(1ull << 63 | 1), 0, 0},
      {"an unknown flag", 10 * MS, 30 * MS, 100 * MS, 2, 0},
      {"a real-time priority", 10 * MS, 30 * MS, 100 * MS, 0, 1},
  };
  for (const row &r : bad) {
    long got = set_deadline(0, r.runtime, r.deadline, r.period, r.flags, r.prio);
    if (got != -EINVAL) tap_diag("  %s: %ld", r.what, got);
    tap_ok(got == -EINVAL, "%s", r.what);
  }
  tap_ok(vu_syscall(NR_sched_getscheduler, 0) == SCHED_NORMAL, "refused parameters leave the policy alone");
  tap_ok(vu_syscall(NR_sched_get_priority_max, SCHED_DEADLINE) == 0, "priority range of deadline: 0");

  // Accepted in a child (a deadline task cannot fork), read back there.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long rc = set_deadline(0, 10 * MS, 30 * MS, 0);
    sched_attr a = {};
    long g = vu_syscall(NR_sched_getattr, 0, (long)&a, 48, 0);
    int bad_read = g || a.policy != SCHED_DEADLINE || a.runtime != 10 * MS || a.deadline != 30 * MS ||
                   a.period != 30 * MS || vu_syscall(NR_sched_getscheduler, 0) != SCHED_DEADLINE;
    // Without reset-on-fork a deadline task may not fork.
    long f = vu_syscall(NR_fork);
    if (f == 0) vu_syscall(NR_exit, 9);
    // With it, the child is a normal task.
    long rc2 = set_deadline(0, 10 * MS, 30 * MS, 100 * MS, 1);
    long f2 = vu_syscall(NR_fork);
    if (f2 == 0) vu_syscall(NR_exit, vu_syscall(NR_sched_getscheduler, 0) == SCHED_NORMAL ? 0 : 1);
    long st = f2 > 0 ? wait_status(f2) : -1;
    vu_syscall(NR_exit,
               (rc ? 1 : 0) | (bad_read ? 2 : 0) | (f == -EAGAIN ? 0 : 4) | (rc2 ? 8 : 0) | (st ? 16 : 0));
  }
  long st = wait_status(pid);
  tap_ok(!(st & 0x100), "a deadline reservation is accepted, period defaulting to the deadline");
  tap_ok(!(st & 0x200), "sched_getattr and sched_getscheduler read it back");
  tap_ok(!(st & 0x400), "a deadline task's fork gives EAGAIN");
  tap_ok(!(st & 0x800), "reset-on-fork as the deadline flag is accepted");
  tap_ok(!(st & 0x1000), "with it, the child of a deadline task is normal");
  if (st) tap_diag("child status %#lx", st);
}

void admission() {
  // The default limit is 95 % of the processor; 30 of every 100 ms is
  // 30 %: three such tasks fit, a fourth does not.
  int fds[2];
  tap_ok(vu_syscall(NR_pipe2, (long)fds, 0) == 0, "a pipe to hold the children");
  long kids[4];
  for (long &k : kids) k = sleeper(fds[0], fds[1]);
  long rc[4];
  for (int i = 0; i < 4; i++) rc[i] = set_deadline(kids[i], 30 * MS, 100 * MS, 100 * MS);
  tap_ok(rc[0] == 0 && rc[1] == 0 && rc[2] == 0, "three tasks of 30 %% are admitted");
  TAP_EQ(rc[3], -EBUSY, "the fourth is refused with EBUSY");
  tap_ok(vu_syscall(NR_sched_getscheduler, kids[3]) == SCHED_NORMAL, "and stays normal");
  TAP_EQ(set_deadline(kids[0], 40 * MS, 100 * MS, 100 * MS), -EBUSY,
         "growing an admitted task past the limit");
  sched_attr a = {};
  vu_syscall(NR_sched_getattr, kids[0], (long)&a, 48, 0);
  tap_ok(a.runtime == 30 * MS, "a refused change keeps the old reservation");
  TAP_EQ(set_deadline(kids[0], 35 * MS, 100 * MS, 100 * MS), 0, "growing within the limit");
  TAP_EQ(set_deadline(kids[0], 30 * MS, 100 * MS, 100 * MS), 0, "and back");
  TAP_EQ(set_policy(kids[1], SCHED_NORMAL, 0), 0, "one leaves the deadline class");
  TAP_EQ(set_deadline(kids[3], 30 * MS, 100 * MS, 100 * MS), 0, "its share admits the fourth");
  TAP_EQ(set_deadline(kids[1], 30 * MS, 100 * MS, 100 * MS), -EBUSY, "and coming back is refused now");
  sys_close(fds[0]);
  sys_close(fds[1]);
  for (long k : kids) wait_status(k);

  // A task that leaves the class keeps its reservation until its current
  // deadline, but not its share: coming back books the share again.
  tap_ok(vu_syscall(NR_pipe2, (long)fds, 0) == 0, "a pipe to hold a returning task");
  shared->state = 0;
  long back = vu_syscall(NR_fork);
  if (back == 0) {
    sys_close(fds[1]);
    long in = set_deadline(0, 300 * MS, 1000 * MS, 1000 * MS);
    long out = set_policy(0, SCHED_NORMAL, 0);
    shared->rc = in || out || set_deadline(0, 300 * MS, 1000 * MS, 1000 * MS);
    shared->state = 1;
    char c;
    sys_read(fds[0], &c, 1);
    vu_syscall(NR_exit, 0);
  }
  while (shared->state != 1) sleep_ms_whole(1);
  tap_ok(shared->rc == 0, "a deadline task leaves the class and comes back");
  long two[3];
  for (long &k : two) k = sleeper(fds[0], fds[1]);
  long r0 = set_deadline(two[0], 30 * MS, 100 * MS, 100 * MS),
       r1 = set_deadline(two[1], 30 * MS, 100 * MS, 100 * MS);
  long r2 = set_deadline(two[2], 30 * MS, 100 * MS, 100 * MS);
  tap_ok(r0 == 0 && r1 == 0 && r2 == -EBUSY,
         "its share counts again: two more tasks of 30 %% fit, not three");
  sys_close(fds[0]);
  sys_close(fds[1]);
  wait_status(back);
  for (long k : two) wait_status(k);

  // Dead deadline tasks gave their shares back: 90 % fits again, 96 % never.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long big = set_deadline(0, 96 * MS, 100 * MS, 100 * MS);
    long fits = set_deadline(0, 90 * MS, 100 * MS, 100 * MS);
    long leave = set_policy(0, SCHED_NORMAL, 0);
    vu_syscall(NR_exit, (big == -EBUSY ? 0 : 1) | (fits ? 2 : 0) | (leave ? 4 : 0));
  }
  long st = wait_status(pid);
  tap_ok(!(st & 0x100), "96 %% is beyond the limit");
  tap_ok(!(st & 0x200), "90 %% fits once the deadline tasks are gone");
  tap_ok(!(st & 0x400), "a deadline task returns to normal");
}

// A deadline child wakes from a 20 ms sleep while its parent spins with
// `policy`: it runs at once and keeps the processor for 10 ms.
void preempts(int policy, const char *what) {
  shared->state = 0;
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    if (set_deadline(0, 20 * MS, 100 * MS, 100 * MS)) vu_syscall(NR_exit, 1);
    long long due = clock_ns(CLOCK_MONOTONIC) + 20 * MS;
    shared->state = 1;
    sleep_ms_whole(20);
    long long woke = clock_ns(CLOCK_MONOTONIC), c0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    while (clock_ns(CLOCK_THREAD_CPUTIME_ID) - c0 < 10 * MS) {
    }
    shared->wall = clock_ns(CLOCK_MONOTONIC) - woke;
    shared->t_woke = woke - due;
    shared->state = 2;
    vu_syscall(NR_exit, 0);
  }
  while (shared->state != 1) sleep_ms_whole(1);
  long rc = set_policy(0, policy, policy == SCHED_FIFO ? 10 : 0);
  long long start = clock_ns(CLOCK_MONOTONIC);
  while (shared->state != 2 && clock_ns(CLOCK_MONOTONIC) - start < 300 * MS) {
  }
  bool done = shared->state == 2;
  set_policy(0, SCHED_NORMAL, 0);
  wait_status(pid);
  char buf[96];
  snprintf(buf, sizeof buf, "over a %s spinner: woken within 3 ms, 10 ms run in one piece", what);
  if (!done || shared->t_woke > 3 * MS || shared->wall > 12 * MS)
    tap_diag("  policy %d: done %d, late %lld ns, 10 ms took %lld ns", policy, done, shared->t_woke,
             shared->wall);
  tap_ok(rc == 0 && done && shared->t_woke <= 3 * MS && shared->wall <= 12 * MS, "%s", buf);
}

// 10 ms every 100 ms (deadline 30 ms), spinning for 600 ms: it gets about
// a tenth of the processor, with long throttled gaps, though nothing else
// wants to run.
void throttles() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    if (set_deadline(0, 10 * MS, 30 * MS, 100 * MS)) vu_syscall(NR_exit, 1);
    long long w0 = clock_ns(CLOCK_MONOTONIC), c0 = clock_ns(CLOCK_THREAD_CPUTIME_ID), last = w0, gap = 0,
              now = w0;
    while ((now = clock_ns(CLOCK_MONOTONIC)) - w0 < 600 * MS) {
      if (now - last > gap) gap = now - last;
      last = now;
    }
    shared->cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - c0;
    shared->max_gap = gap;
    vu_syscall(NR_exit, 0);
  }
  long st = wait_status(pid);
  tap_diag("600 ms at 10 %%: %lu ms run, longest stop %lu ms", ms_of(shared->cpu), ms_of(shared->max_gap));
  tap_ok(st == 0 && shared->cpu >= 40 * MS && shared->cpu <= 110 * MS,
         "a budget overrun is throttled: ~60 ms of 600");
  tap_ok(shared->max_gap >= 60 * MS, "throttled until the replenishment");
}

// Yielding gives up the budget left: the task sleeps until its deadline.
void yields() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    if (set_deadline(0, 20 * MS, 100 * MS, 100 * MS)) vu_syscall(NR_exit, 1);
    long long t0 = clock_ns(CLOCK_MONOTONIC);
    vu_syscall(NR_sched_yield);
    shared->wall = clock_ns(CLOCK_MONOTONIC) - t0;
    vu_syscall(NR_exit, 0);
  }
  long st = wait_status(pid);
  if (shared->wall < 80 * MS || shared->wall > 120 * MS)
    tap_diag("  yield returned after %lld ns", shared->wall);
  tap_ok(st == 0 && shared->wall >= 80 * MS && shared->wall <= 120 * MS,
         "sched_yield returns at the deadline, 100 ms later");
}

}  // namespace

int main(int, char **, char **) {
  long page = vu_syscall(NR_mmap2, 0, 4096, 3, 0x801, -1, 0);  // shared, anonymous
  if (page < 0 && page > -4096) return 100;
  shared = (report *)page;
  parameters();
  admission();
  preempts(SCHED_FIFO, "real-time");
  preempts(SCHED_NORMAL, "normal");
  throttles();
  yields();
  return tap_finish();
}
