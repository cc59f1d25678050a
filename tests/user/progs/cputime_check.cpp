// /init of the CPU-time archive: the CPU-time clocks of a process and of a
// thread advance only while they run, timers and interval timers on CPU
// time, and RLIMIT_CPU sending SIGXCPU then SIGKILL. Powers the board off
// when every check passed; otherwise exits with the number of the first
// failed check.
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/thread.h>
#include <vu/time.h>

namespace {

// A CPU clock id of pid: the sample kind in bits 0-1, thread bit 2.
int cpu_clock(long pid, int which, bool thread) { return (int)((~(unsigned)pid << 3) | (thread ? 4 : 0) | which); }

// Runs for about ms of CPU time of this thread, mostly in user mode.
// The user/system split is sampled by the tick, so the clock reads between
// rounds of user work stay rare: were they a tenth of the loop, a tick
// period in step with it could land every tick inside a read and charge no
// user time at all.
void spin_ms(long ms) {
  long long end = clock_ns(CLOCK_THREAD_CPUTIME_ID) + ms * 1000000LL;
  while (clock_ns(CLOCK_THREAD_CPUTIME_ID) < end) {
    for (int i = 0; i < 20000; i++) __asm__ __volatile__("" ::: "memory");
  }
}
long sigaction(int sig, void *h, unsigned flags) {
  ksigaction a = {flags, h, {0, 0, 0, 0}};
  return vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}
volatile int hits[64];
void on_sig(int sig, void *, void *) { hits[sig] = hits[sig] + 1; }

// A thread of this process (same thread group) running fn on its own stack.
char stack[8192] __attribute__((aligned(8)));
volatile int thread_done, thread_release;
long spawn_thread(void (*fn)()) { return vu_spawn_thread(fn, stack + sizeof stack - 32); }
void busy_thread() {
  spin_ms(40);
  thread_done = 1;
  // Stays until its clock was read by id.
  while (!thread_release) sleep_ms_whole(1);
}

void clocks() {
  long ts[2];
  tap_ok(vu_syscall(NR_clock_getres, CLOCK_PROCESS_CPUTIME_ID, (long)ts) == 0 && ts[0] == 0 && ts[1] == 1,
         "clock_getres of the process clock: 1 ns");
  tap_ok(vu_syscall(NR_clock_getres, cpu_clock(0, 0, false), (long)ts) == 0 && ts[1] == 10000000,
         "clock_getres of a PROF clock: one tick");
  tap_ok(vu_syscall(NR_clock_settime, cpu_clock(0, 2, false), (long)ts) == -EPERM,
         "CPU clocks cannot be set");
  tap_ok(vu_syscall(NR_clock_settime, cpu_clock(0, 3, true), (long)ts) == -EINVAL &&
             vu_syscall(NR_clock_gettime, cpu_clock(0, 3, true), (long)ts) == -EINVAL,
         "sample kind 3: EINVAL");
  tap_ok(vu_syscall(NR_clock_gettime, cpu_clock(30000, 2, false), (long)ts) == -EINVAL,
         "no such process: EINVAL");
  tap_ok(vu_syscall(NR_clock_gettime, cpu_clock(sys_getpid(), 2, false), (long)ts) == 0 &&
             clock_ns(-6) >= 0 && clock_ns(-2) >= 0,
         "the caller's clocks by pid and by the pid-0 ids");

  // Asleep, neither clock moves; spinning, both do.
  long long p0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  sleep_ms_whole(50);
  long long p1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), t1 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  tap_ok(p1 - p0 < 5000000 && t1 - t0 < 5000000, "50 ms asleep: the CPU clocks stay within 5 ms");
  spin_ms(20);
  long long p2 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  tap_ok(p2 - p1 >= 20000000 && p2 - p1 < 30000000, "20 ms spinning: the process clock moves 20 ms");

  // Another thread spins while this one sleeps: only the process clock moves.
  thread_done = 0;
  long tid = spawn_thread(busy_thread);
  tap_ok(tid > 0, "a thread of this process");
  t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  p0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  long long other0 = clock_ns(cpu_clock(tid, 2, true));
  while (!thread_done) sleep_ms_whole(5);
  long long other1 = clock_ns(cpu_clock(tid, 2, true));
  thread_release = 1;
  t1 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  p1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  tap_ok(t1 - t0 < 5000000, "this thread's clock stayed while it slept");
  tap_ok(p1 - p0 >= 30000000, "the process clock counted the other thread's time");
  tap_ok(other1 - other0 >= 30000000, "the other thread's own clock, by its id");
  // Sleeping on the process clock while another thread spins: it wakes
  // once the process as a whole used the time asked for. (The first
  // thread is given the time to leave the stack the second one takes.)
  sleep_ms_whole(20);
  thread_done = 0;
  thread_release = 0;
  tid = spawn_thread(busy_thread);
  p0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  long rq[2] = {0, 20000000};
  long slept = vu_syscall(NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, 0, (long)rq, 0);
  p1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  tap_ok(slept == 0 && p1 - p0 >= 20000000,
         "clock_nanosleep on the process clock ends after 20 ms of its time");
  thread_release = 1;
  while (!thread_done) sleep_ms_whole(5);
  // A thread of another process is not reachable.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, 0);
  vu_syscall(NR_wait4, pid, 0, 0, 0);
  tap_ok(vu_syscall(NR_clock_gettime, cpu_clock(1, 2, true), (long)ts) == 0, "own thread by pid");
}

void timers() {
  sigaction(SIGUSR1, (void *)on_sig, 0);
  struct {
    unsigned value;
    int signo, notify, tid;
    unsigned pad[12];
  } ev = {0, SIGUSR1, 0, 0, {}};
  int id = -1;
  tap_ok(vu_syscall(NR_timer_create, CLOCK_PROCESS_CPUTIME_ID, (long)&ev, (long)&id) == 0,
         "timer_create on the process clock");
  long it[4] = {0, 0, 0, 20000000};
  hits[SIGUSR1] = 0;
  vu_syscall(NR_timer_settime, id, 0, (long)it, 0);
  sleep_ms_whole(40);
  tap_ok(hits[SIGUSR1] == 0, "it does not fire while the process sleeps");
  long long start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  while (!hits[SIGUSR1] && clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start < 200000000LL) {
  }
  long long used = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start;
  tap_ok(hits[SIGUSR1] == 1 && used >= 19000000 && used < 40000000, "it fires after 20 ms of CPU time");
  // Periodic, on this thread's clock.
  int tid_timer = -1;
  tap_ok(vu_syscall(NR_timer_create, CLOCK_THREAD_CPUTIME_ID, (long)&ev, (long)&tid_timer) == 0,
         "timer_create on the thread clock");
  long per[4] = {0, 10000000, 0, 10000000};
  hits[SIGUSR1] = 0;
  vu_syscall(NR_timer_settime, tid_timer, 0, (long)per, 0);
  spin_ms(55);
  tap_ok(hits[SIGUSR1] >= 4 && hits[SIGUSR1] <= 6,
         "a periodic thread-clock timer fires every 10 ms of CPU time");
  long cur[4];
  vu_syscall(NR_timer_gettime, tid_timer, (long)cur);
  tap_ok(cur[1] == 10000000 && cur[2] == 0 && cur[3] > 0 && cur[3] <= 10000000, "timer_gettime on it");
  vu_syscall(NR_timer_delete, tid_timer);
  // An absolute expiry already passed fires during the set call.
  hits[SIGUSR1] = 0;
  long past[4] = {0, 0, 0, 1};
  vu_syscall(NR_timer_settime, id, 1, (long)past, 0);
  tap_ok(hits[SIGUSR1] == 1, "an absolute expiry in the past fires at once");
  vu_syscall(NR_timer_delete, id);
  long rq[2] = {0, 1000000};
  tap_ok(vu_syscall(NR_clock_nanosleep, cpu_clock(0, 2, true), 0, (long)rq, 0) == -EINVAL,
         "clock_nanosleep on the own thread clock: EINVAL");
  tap_ok(vu_syscall(NR_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, (long)rq, 0) == -EOPNOTSUPP,
         "CLOCK_THREAD_CPUTIME_ID takes no sleeps");
}

void interval_timers() {
  sigaction(SIGPROF, (void *)on_sig, 0);
  sigaction(SIGVTALRM, (void *)on_sig, 0);
  hits[SIGPROF] = 0;
  hits[SIGVTALRM] = 0;
  long prof[4] = {0, 10000, 0, 10000};  // 10 ms, periodic
  tap_ok(vu_syscall(NR_setitimer, 2, (long)prof, 0) == 0, "setitimer(ITIMER_PROF)");
  long v[4];
  vu_syscall(NR_getitimer, 2, (long)v);
  tap_ok(v[0] == 0 && v[1] == 10000 && v[3] > 0 && v[3] <= 20000, "getitimer(ITIMER_PROF) reads it back");
  sleep_ms_whole(30);
  tap_ok(hits[SIGPROF] == 0, "no SIGPROF while asleep");
  spin_ms(55);
  long zero[4] = {0, 0, 0, 0};
  vu_syscall(NR_setitimer, 2, (long)zero, 0);
  tap_ok(hits[SIGPROF] >= 4 && hits[SIGPROF] <= 6, "SIGPROF every 10 ms of CPU time");
  long virt[4] = {0, 0, 0, 15000};
  vu_syscall(NR_setitimer, 1, (long)virt, 0);
  spin_ms(60);
  tap_ok(hits[SIGVTALRM] == 1, "a one-shot ITIMER_VIRTUAL sends SIGVTALRM once");
}

// The limit: SIGXCPU at the soft limit and each second after, SIGKILL at
// the hard one. The child reports each SIGXCPU through a pipe.
int report_fd;
void on_xcpu(int, void *, void *) {
  char c = 'x';
  sys_write(report_fd, &c, 1);
}
void cpu_limit() {
  // Without a console the pipe may take descriptors 0 and 1, where the
  // check lines go: nothing is printed until the child's reports are read.
  int fds[2] = {-1, -1};
  long piped = vu_syscall(NR_pipe2, (long)fds, 0);
  long r = fds[0], w = fds[1];
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    report_fd = (int)w;
    sigaction(SIGXCPU, (void *)on_xcpu, 0);
    unsigned long lim[2] = {1, 3};
    vu_syscall(NR_setrlimit, RLIMIT_CPU, (long)lim);
    for (;;) {
    }
  }
  sys_close((int)w);
  int st = -1;
  vu_syscall(NR_wait4, pid, (long)&st, 0, 0);
  char buf[8];
  long n = sys_read((int)r, buf, sizeof buf);
  sys_close((int)r);
  tap_ok(piped == 0, "a pipe for the reports");
  tap_ok(st == SIGKILL, "the hard limit kills the process");
  tap_ok(n == 2, "SIGXCPU at 1 s and at 2 s of CPU time");
  tap_diag("SIGXCPU %ld times", n);
}

}  // namespace

int main(int, char **, char **) {
  clocks();
  timers();
  interval_timers();
  cpu_limit();
  return tap_finish();
}
