// /init of the resource-limit checks: process and nice limits of 2^31 or
// more, set by setrlimit or prlimit64, are kept as given and refuse
// nothing: after setresuid to an ordinary user a fork and an exec go
// through and every nice value may be taken. Small limits still refuse:
// a process limit of 1 with the user's one process stops its fork, one of
// 0 its exec, and a nice limit of 30 stops nice -11 but not -10. A
// real-time task under a run-time limit of 0xffffffff us runs on. Each case
// runs in a child of its own (the uid change is for good). Powers the
// board off when every check passed; otherwise exits with the number of
// the first failed check.
#include <vu/child.h>
#include <vu/sched.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr unsigned INFINITY32 = 0x7fffffff;
constexpr long USER = 1000, PRIO_PROCESS = 0;
// The argument that makes /init exit at once with EXECED: what an exec
// must reach. A refused exec exits 100 + its error number instead.
const char *const EXIT_AT_ONCE = "--exit-at-once";
constexpr long EXECED = 42;

long set_limit(int res, unsigned cur, unsigned max) {
  unsigned l[2] = {cur, max};
  return vu_syscall(NR_setrlimit, res, (long)l);
}

long set_limit64(int res, unsigned long long cur, unsigned long long max) {
  unsigned long long l[2] = {cur, max};
  return vu_syscall(NR_prlimit64, 0, res, (long)l, 0);
}

// The current value getrlimit reads, or the error.
long long limit_now(int res) {
  unsigned l[2] = {};
  long r = vu_syscall(NR_getrlimit, res, (long)l);
  return r ? r : (long long)l[0];
}


long become_user() { return vu_syscall(NR_setresuid, USER, USER, USER); }

// A fork whose child exits 0 at once: its exit code, or the fork's error.
long fork_and_wait() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, 0);
  return pid < 0 ? pid : wait_exit_code(pid);
}

// The caller execs /init to exit at once: the exec's error, or 0.
long exec_self() {
  char *argv[] = {(char *)"/init", (char *)EXIT_AT_ONCE, nullptr};
  char *envp[] = {nullptr};
  return sys_execve("/init", argv, envp);
}

// An exec in a fork of the caller: the child's exit code, or the fork's
// error.
long fork_and_exec() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, 100 + (-exec_self() & 0x3f));
  return pid < 0 ? pid : wait_exit_code(pid);
}

// --- limits of 2^31 and more -------------------------------------------------

struct big_case {
  const char *how;
  unsigned long long value;
  bool by_prlimit64;
  long long stored;  // what getrlimit reads back
};

const big_case big_cases[] = {
    {"setrlimit", 0x80000000, false, 0x80000000}, {"setrlimit", 0xfffffffe, false, 0xfffffffe},
    {"setrlimit", 0xffffffff, false, 0xffffffff}, {"prlimit64", 0x80000000, true, 0x80000000},
    {"prlimit64", 0xfffffffe, true, 0xfffffffe},  {"prlimit64", 0xffffffff, true, INFINITY32},
};
const big_case *big_now;

void big_limits() {
  const big_case &c = *big_now;
  static const int resources[] = {RLIMIT_NPROC, RLIMIT_NICE};
  for (int res : resources) {
    long r = c.by_prlimit64 ? set_limit64(res, c.value, c.value) : set_limit(res, (unsigned)c.value, (unsigned)c.value);
    TAP_EQ(r, 0, "%s(%d, %llx) is taken", c.how, res, c.value);
    TAP_EQ(limit_now(res), c.stored, "getrlimit(%d) reads %llx back", res, c.stored);
  }
  // prlimit64 reads infinity as all ones, anything else as it is.
  unsigned long long old[2] = {}, wide = c.stored == INFINITY32 ? ~0ull : (unsigned long long)c.stored;
  TAP_EQ(vu_syscall(NR_prlimit64, 0, RLIMIT_NPROC, 0, (long)old), 0, "prlimit64 reads the process limit");
  tap_ok(old[0] == wide && old[1] == wide, "as %llx (got %llx, %llx)", wide, old[0], old[1]);
  TAP_EQ(become_user(), 0, "setresuid(1000)");
  TAP_EQ(fork_and_wait(), 0, "uid 1000 forks under a process limit of %llx", c.value);
  TAP_EQ(fork_and_exec(), EXECED, "and execs (100 + errno when refused)");
  TAP_EQ(vu_syscall(NR_setpriority, PRIO_PROCESS, 0, -20), 0, "and takes nice -20 under that nice limit");
  TAP_EQ(vu_syscall(NR_getpriority, PRIO_PROCESS, 0), 40, "getpriority reads 20 - nice = 40");
}

// A real-time task under a run-time limit (microseconds) of 0xffffffff,
// 71 minutes, spins for 100 ms without sleeping: the limit, rounded to
// ticks, must not wrap to none and have the watchdog kill it at once.
void rt_time() {
  TAP_EQ(set_limit(RLIMIT_RTTIME, 0xffffffff, 0xffffffff), 0, "run-time limit ffffffff us");
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    int prio = 1;
    if (vu_syscall(NR_sched_setscheduler, 0, SCHED_FIFO, (long)&prio)) vu_syscall(NR_exit, 2);
    for (long long end = now_ms() + 100; now_ms() < end;) {
    }
    vu_syscall(NR_exit, 0);
  }
  long status = wait_status(pid);
  TAP_EQ(status, 0, "a FIFO task spinning 100 ms under it exits 0 (wait status)");
}

// --- small limits still refuse -----------------------------------------------

void one_process() {
  TAP_EQ(set_limit(RLIMIT_NPROC, 1, 1), 0, "process limit 1");
  TAP_EQ(become_user(), 0, "setresuid(1000) as the user's one process");
  TAP_EQ(fork_and_wait(), -EAGAIN, "its fork is refused with -11");
}

void no_process() {
  TAP_EQ(set_limit(RLIMIT_NPROC, 0, 0), 0, "process limit 0");
  TAP_EQ(become_user(), 0, "setresuid(1000) still succeeds");
  // Had the exec gone through, this child would exit EXECED, failing the case.
  TAP_EQ(exec_self(), -EAGAIN, "the exec after it is refused with -11");
}

void nice_thirty() {
  TAP_EQ(set_limit(RLIMIT_NICE, 30, 30), 0, "nice limit 30");
  TAP_EQ(become_user(), 0, "setresuid(1000)");
  TAP_EQ(vu_syscall(NR_setpriority, PRIO_PROCESS, 0, -10), 0, "nice -10 (20 - nice = 30) is allowed");
  TAP_EQ(vu_syscall(NR_setpriority, PRIO_PROCESS, 0, -11), -EACCES, "nice -11 is refused with -13");
}

void in_child(void (*fn)(), const char *what) { tap_ok(checks_in_child(fn) == 0, "%s", what); }

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc > 1 && !strcmp(argv[1], EXIT_AT_ONCE)) return EXECED;
  for (const big_case &c : big_cases) {
    big_now = &c;
    tap_diag("process and nice limits of %llx by %s", c.value, c.how);
    in_child(big_limits, "a limit of 2^31 or more refuses nothing");
  }
  in_child(rt_time, "a run-time limit of ffffffff does not end a real-time task at once");
  in_child(one_process, "process limit 1 refuses a second process");
  in_child(no_process, "process limit 0 refuses the exec after a uid change");
  in_child(nice_thirty, "nice limit 30 refuses nice -11");
  return tap_finish();
}
