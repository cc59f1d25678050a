// /init of the signal archive: handlers, frames, masks, queues, waits, the
// alternate stack, restarts and stops, the interval timers and job
// control, checked from user space. Powers the board off when every check passed;
// otherwise exits with the number of the first failed check, which the
// kernel's panic line shows.
#include <vu/child.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/thread.h>
#include <vu/time.h>

namespace {

struct ksiginfo {
  int signo, code, err;
  unsigned w[29];
};
// Offsets inside the user context: the alternate-stack record at 8, the
// signal context at 24 (its pc at +8, registers at +16), the mask at 616.
constexpr unsigned UC_STACK = 8, UC_MCONTEXT = 24, UC_SIGMASK = 616, SC_PC = 8, SC_REGS = 16;

unsigned bit(int sig) { return 1u << ((sig - 1) % 32); }
long sigaction(int sig, void *h, unsigned flags, unsigned mask0 = 0, ksigaction *old = nullptr) {
  ksigaction a = {flags, h, {mask0, 0, 0, 0}};
  return vu_syscall(NR_rt_sigaction, sig, (long)&a, (long)old, 16);
}
long procmask(int how, const unsigned *set, unsigned *old) {
  return vu_syscall(NR_rt_sigprocmask, how, (long)set, (long)old, 16);
}
unsigned blocked0() {
  unsigned old[4];
  procmask(1, nullptr, old);
  return old[0];
}
long kill(long pid, int sig) { return vu_syscall(NR_kill, pid, sig); }

// What the handlers saw.
volatile int hits, last_sig, last_code, last_pid;
volatile unsigned last_a1, last_a2, last_blocked, saved_mask0, saved_sp, uc_ssflags, last_addr, handler_sp, altflags;
volatile int order[8];
volatile int norder;

void on_info(int sig, ksiginfo *info, void *uc) {
  // First, before a system call of the handler lets another signal in.
  if (norder < 8) {
    order[norder] = sig * 100 + (sig >= 32 ? (int)info->w[2] : 0);  // kill records end at 20
    norder = norder + 1;
  }
  hits = hits + 1;
  last_sig = sig;
  last_code = info->code;
  last_pid = (int)info->w[0];
  last_a1 = (unsigned)info;
  last_a2 = (unsigned)uc;
  last_blocked = blocked0();
  saved_mask0 = *(unsigned *)((char *)uc + UC_SIGMASK);
  saved_sp = *(unsigned *)((char *)uc + UC_MCONTEXT + SC_REGS + 29 * 8 + 4);
}

void on_plain(int sig, unsigned a1, unsigned a2) {
  hits = hits + 1;
  last_sig = sig;
  last_a1 = a1;
  last_a2 = a2;
  last_blocked = blocked0();
}

void on_stack(int sig, ksiginfo *, void *uc) {
  int local;
  hits = hits + 1;
  handler_sp = (unsigned)&local;
  uc_ssflags = *(unsigned *)((char *)uc + UC_STACK + 8);
  unsigned old[3];
  vu_syscall(NR_sigaltstack, 0, (long)old);
  altflags = old[2];
  unsigned n[3] = {0, 0, 2};
  last_code = (int)vu_syscall(NR_sigaltstack, (long)n, 0);
  (void)uc;
}

// Skips the faulting load: the context's pc is moved past it.
void on_segv(int sig, ksiginfo *info, void *uc) {
  hits = hits + 1;
  last_sig = sig;
  last_code = info->code;
  last_addr = info->w[0];
  unsigned *pc = (unsigned *)((char *)uc + UC_MCONTEXT + SC_PC + 4);
  *pc += 4;
}

void fault_at_16() {
  __asm__ __volatile__(".set push\n\t.set noreorder\n\tlw $t0, 16($zero)\n\tnop\n\t.set pop" ::: "t0", "memory");
}

char altstack[8192] __attribute__((aligned(8)));

void frames_and_info() {
  long me = sys_getpid();
  unsigned usr2 = bit(SIGUSR2);
  procmask(1, &usr2, nullptr);  // SIGUSR2 blocked: the frame saves it
  hits = 0;
  tap_ok(sigaction(SIGUSR1, (void *)on_info, SA_SIGINFO) == 0, "rt_sigaction installs a SA_SIGINFO handler");
  tap_ok(kill(me, SIGUSR1) == 0 && hits == 1, "kill(getpid(), SIGUSR1) runs the handler before kill returns");
  tap_ok(last_sig == SIGUSR1 && last_code == 0 && last_pid == me, "siginfo: signal, SI_USER, the sender's pid");
  tap_ok(last_a2 == last_a1 + 128, "a2 is the user context right after the 128-byte siginfo");
  tap_ok((last_blocked & bit(SIGUSR1)) && (last_blocked & usr2), "the handler runs with its signal blocked");
  tap_ok(saved_mask0 == usr2, "the context saves the interrupted mask");
  tap_ok(saved_sp >= last_a1 + 128 + 632 + 32 && saved_sp - last_a1 < 784 + 64,
        "the context's sp is the interrupted one, 32 bytes and the frame above the siginfo");
  tap_ok(blocked0() == usr2, "the mask is restored after the handler returns");
  procmask(2, &usr2, nullptr);

  hits = 0;
  tap_ok(sigaction(SIGUSR1, (void *)on_plain, 0) == 0 && kill(me, SIGUSR1) == 0 && hits == 1,
        "a handler without SA_SIGINFO runs through the legacy frame");
  tap_ok(last_a1 == 0 && last_a2 != 0, "legacy frame: a1 is 0, a2 the signal context");
  sigaction(SIGUSR1, (void *)on_plain, SA_NODEFER);
  kill(me, SIGUSR1);
  tap_ok(!(last_blocked & bit(SIGUSR1)), "SA_NODEFER leaves the signal unblocked in its handler");
  sigaction(SIGUSR1, (void *)on_plain, SA_RESETHAND);
  kill(me, SIGUSR1);
  ksigaction old;
  vu_syscall(NR_rt_sigaction, SIGUSR1, 0, (long)&old, 16);
  tap_ok(old.handler == nullptr, "SA_RESETHAND resets the action to default on delivery");

  hits = 0;
  sigaction(SIGSEGV, (void *)on_segv, SA_SIGINFO);
  fault_at_16();
  tap_ok(hits == 1 && last_sig == SIGSEGV && last_code == 1 && last_addr == 16,
        "a load from address 16 gives SIGSEGV, SEGV_MAPERR, si_addr 16; sigreturn resumes past it");
  sigaction(SIGSEGV, nullptr, 0);
}

void masks_and_queues() {
  long me = sys_getpid();
  hits = 0;
  norder = 0;
  sigaction(SIGUSR1, (void *)on_info, SA_SIGINFO);
  sigaction(SIGUSR2, (void *)on_info, SA_SIGINFO);
  sigaction(40, (void *)on_info, SA_SIGINFO);
  unsigned set[4] = {bit(SIGUSR1) | bit(SIGUSR2), 1u << (40 - 33), 0, 0};
  procmask(1, set, nullptr);
  kill(me, SIGUSR1);
  kill(me, SIGUSR1);
  ksiginfo qi;
  memset(&qi, 0, sizeof qi);
  qi.code = -1;  // SI_QUEUE
  qi.w[0] = (unsigned)me;
  qi.w[2] = 1;
  tap_ok(vu_syscall(NR_rt_sigqueueinfo, me, 40, (long)&qi) == 0, "rt_sigqueueinfo queues signal 40");
  qi.w[2] = 2;
  vu_syscall(NR_rt_sigqueueinfo, me, 40, (long)&qi);
  tap_ok(hits == 0, "blocked signals stay pending");
  unsigned pend[4] = {0, 0, 0, 0};
  vu_syscall(NR_rt_sigpending, (long)pend, 16);
  tap_ok(pend[0] == bit(SIGUSR1) && pend[1] == (1u << 7), "rt_sigpending shows them");
  tap_ok(vu_syscall(NR_rt_sigpending, (long)pend, 17) == -22, "rt_sigpending with size 17 gives EINVAL");
  procmask(2, set, nullptr);
  tap_ok(hits == 3, "unblocking delivers at once: SIGUSR1 once (merged), signal 40 twice (queued)");
  // SIGUSR1 is taken first; its frame is then covered by the frame of the
  // first 40, so the handlers run as 40 (value 1), 40 (value 2), SIGUSR1.
  tap_ok(norder == 3 && order[0] == 4001 && order[1] == 4002 && order[2] == 1600,
        "the queued values of 40 arrive in order, over the frame of SIGUSR1");

  tap_ok(sigaction(SIGKILL, (void *)on_plain, 0) == -22 && sigaction(SIGSTOP, (void *)on_plain, 0) == -22,
        "SIGKILL and SIGSTOP cannot be caught");
  ksigaction old;
  old.handler = (void *)1;
  tap_ok(vu_syscall(NR_rt_sigaction, SIGKILL, 0, (long)&old, 16) == 0 && old.handler == nullptr,
        "the action of SIGKILL reads as default");
  unsigned ks[4] = {bit(SIGKILL) | bit(SIGSTOP), 0, 0, 0};
  procmask(1, ks, nullptr);
  tap_ok(!(blocked0() & (bit(SIGKILL) | bit(SIGSTOP))), "SIGKILL and SIGSTOP cannot be blocked");
  tap_ok(procmask(1, set, nullptr) == 0 && vu_syscall(NR_rt_sigprocmask, 1, 0, 0, 8) == -22,
        "rt_sigprocmask with size 8 gives EINVAL");
  procmask(2, set, nullptr);
  tap_ok(vu_syscall(NR_kill, me, 129) == -22 && vu_syscall(NR_kill, me, 0) == 0, "kill: 129 is invalid, 0 checks");
  tap_ok(vu_syscall(NR_tgkill, 1, 0x7ff0, SIGUSR1) == -3, "tgkill of a thread that does not exist gives ESRCH");

  // rt_sigtimedwait: a poll, a pending signal taken with its record, a
  // time limit that runs out.
  unsigned w[4] = {bit(SIGUSR2), 0, 0, 0};
  procmask(1, w, nullptr);
  long zero[2] = {0, 0};
  ksiginfo got;
  tap_ok(vu_syscall(NR_rt_sigtimedwait, (long)w, (long)&got, (long)zero, 16) == -11, "a zero wait polls: EAGAIN");
  vu_syscall(NR_tkill, me, SIGUSR2);
  memset(&got, 0, sizeof got);
  tap_ok(vu_syscall(NR_rt_sigtimedwait, (long)w, (long)&got, (long)zero, 16) == SIGUSR2 && got.code == -6,
        "rt_sigtimedwait takes a pending SIGUSR2 with SI_TKILL");
  long ten_ms[2] = {0, 10000000};
  long long t0 = now_ns();
  tap_ok(vu_syscall(NR_rt_sigtimedwait, (long)w, 0, (long)ten_ms, 16) == -11 && now_ns() - t0 >= 10000000,
        "a 10 ms limit runs out with EAGAIN after at least 10 ms");
  long bad[2] = {0, 1000000000};
  tap_ok(vu_syscall(NR_rt_sigtimedwait, (long)w, 0, (long)bad, 16) == -22, "nanoseconds of 10^9 give EINVAL");
  procmask(2, w, nullptr);
}

void alternate_stack() {
  unsigned small[3] = {(unsigned)altstack, 2047, 0};
  tap_ok(vu_syscall(NR_sigaltstack, (long)small, 0) == -12, "sigaltstack below 2048 bytes gives ENOMEM");
  unsigned badflags[3] = {(unsigned)altstack, 8192, 4};
  tap_ok(vu_syscall(NR_sigaltstack, (long)badflags, 0) == -22, "sigaltstack flags 4 give EINVAL");
  unsigned ok[3] = {(unsigned)altstack, sizeof altstack, 0};
  tap_ok(vu_syscall(NR_sigaltstack, (long)ok, 0) == 0, "an 8 KiB alternate stack is accepted");
  hits = 0;
  sigaction(SIGUSR1, (void *)on_stack, SA_SIGINFO | SA_ONSTACK);
  kill(sys_getpid(), SIGUSR1);
  tap_ok(hits == 1 && handler_sp > (unsigned)altstack && handler_sp < (unsigned)altstack + sizeof altstack,
        "SA_ONSTACK runs the handler on the alternate stack");
  tap_ok(uc_ssflags == 0, "the frame records the interrupted sp as off the alternate stack");
  tap_ok(altflags == 1 && last_code == -1, "on it, sigaltstack reports SS_ONSTACK and refuses changes (EPERM)");
  unsigned cur[3];
  vu_syscall(NR_sigaltstack, 0, (long)cur);
  tap_ok(cur[0] == (unsigned)altstack && cur[2] == 0, "after the handler the stack is installed and not in use");
  unsigned off[3] = {0, 0, 2};
  vu_syscall(NR_sigaltstack, (long)off, 0);
  vu_syscall(NR_sigaltstack, 0, (long)cur);
  tap_ok(cur[2] == 2, "SS_DISABLE turns it off");
  sigaction(SIGUSR1, nullptr, 0);
}

// A sigreturn whose context cannot be read (sp 16) gets SIGSEGV, delivered on
// the alternate stack: its context and the registers after it hold the
// callee-saved values the program had at the call.
volatile unsigned segv_regs[8];
void on_bad_sigreturn(int, ksiginfo *, void *uc) {
  hits = hits + 1;
  for (int i = 0; i < 8; i++)
    segv_regs[i] = *(unsigned *)((char *)uc + UC_MCONTEXT + SC_REGS + (16 + i) * 8 + 4);
}

void unreadable_sigreturn_context() {
  unsigned ok[3] = {(unsigned)altstack, sizeof altstack, 0};
  vu_syscall(NR_sigaltstack, (long)ok, 0);
  sigaction(SIGSEGV, (void *)on_bad_sigreturn, SA_SIGINFO | SA_ONSTACK);
  hits = 0;
  unsigned after[8];
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "move $t0, $sp\n\t"
      "li $s0, 0x5a000010\n\tli $s1, 0x5a000011\n\tli $s2, 0x5a000012\n\tli $s3, 0x5a000013\n\t"
      "li $s4, 0x5a000014\n\tli $s5, 0x5a000015\n\tli $s6, 0x5a000016\n\tli $s7, 0x5a000017\n\t"
      "li $sp, 16\n\tli $v0, %1\n\tsyscall\n\t"
      "move $sp, $t0\n\t"
      "sw $s0, 0(%0)\n\tsw $s1, 4(%0)\n\tsw $s2, 8(%0)\n\tsw $s3, 12(%0)\n\t"
      "sw $s4, 16(%0)\n\tsw $s5, 20(%0)\n\tsw $s6, 24(%0)\n\tsw $s7, 28(%0)\n\t"
      ".set pop"
      :
      : "r"(after), "i"(NR_rt_sigreturn)
      : "t0", "v0", "v1", "a3", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "memory");
  bool ctx = true, back = true;
  for (unsigned i = 0; i < 8; i++) {
    ctx = ctx && segv_regs[i] == 0x5a000010 + i;
    back = back && after[i] == 0x5a000010 + i;
  }
  tap_ok(hits == 1, "rt_sigreturn with an unreadable context gives SIGSEGV");
  tap_ok(ctx, "the SIGSEGV context holds s0-s7 as they were at the sigreturn");
  tap_ok(back, "after the handler s0-s7 are back as they were");
  sigaction(SIGSEGV, nullptr, 0);
  unsigned off[3] = {0, 0, 2};
  vu_syscall(NR_sigaltstack, (long)off, 0);
}

// A child that sends sig to the parent after ms milliseconds.
long signal_later(int sig, long ms) {
  long parent = sys_getpid();
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(ms);
    kill(parent, sig);
    vu_syscall(NR_exit, 0);
  }
  return pid;
}

void waiting_for_signals() {
  // sigsuspend: the mask is swapped for the call, the handler runs, the
  // call gives EINTR and the old mask is back afterwards.
  unsigned usr1[4] = {bit(SIGUSR1), 0, 0, 0}, none[4] = {0, 0, 0, 0};
  procmask(1, usr1, nullptr);
  hits = 0;
  sigaction(SIGUSR1, (void *)on_plain, 0);
  long pid = signal_later(SIGUSR1, 20);
  tap_ok(vu_syscall(NR_rt_sigsuspend, (long)none, 16) == -4 && hits == 1, "rt_sigsuspend returns EINTR after the handler");
  tap_ok(last_blocked & bit(SIGUSR1), "the handler runs with the suspended mask's own signal blocked");
  tap_ok(blocked0() == bit(SIGUSR1), "the mask from before rt_sigsuspend is restored");
  wait_status(pid);
  tap_ok(vu_syscall(NR_rt_sigsuspend, (long)none, 8) == -22, "rt_sigsuspend with size 8 gives EINVAL");
  procmask(2, usr1, nullptr);

  // rt_sigtimedwait sleeps until a waited-for signal arrives.
  unsigned usr2[4] = {bit(SIGUSR2), 0, 0, 0};
  procmask(1, usr2, nullptr);
  long sec[2] = {1, 0};
  ksiginfo got;
  memset(&got, 0, sizeof got);
  long long t0 = now_ns();
  pid = signal_later(SIGUSR2, 20);
  tap_ok(vu_syscall(NR_rt_sigtimedwait, (long)usr2, (long)&got, (long)sec, 16) == SIGUSR2 && got.code == 0 &&
            (long)got.w[0] == pid && now_ns() - t0 < 500000000,
        "rt_sigtimedwait wakes for the signal and returns it with the sender");
  wait_status(pid);
  procmask(2, usr2, nullptr);
  sigaction(SIGUSR1, nullptr, 0);
}

// Children for the restart, stop and fatal cases.
void restarts_and_stops() {
  long me = sys_getpid();
  // wait4 interrupted by a handler without SA_RESTART gives EINTR; with it
  // the call is made again and reaps the child.
  for (int restart = 0; restart < 2; restart++) {
    hits = 0;
    sigaction(SIGUSR1, (void *)on_plain, restart ? SA_RESTART : 0);
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      sleep_ms(20);
      kill(me, SIGUSR1);
      sleep_ms(20);
      vu_syscall(NR_exit, 5);
    }
    int status = -1;
    long r = vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
    if (restart) {
      tap_ok(hits == 1 && r == pid && status == (5 << 8), "SA_RESTART: the interrupted wait4 is made again");
    } else {
      tap_ok(hits == 1 && r == -4, "without SA_RESTART the interrupted wait4 gives EINTR");
      wait_status(pid);
    }
  }

  // nanosleep interrupted by a handled signal: EINTR and the time left.
  sigaction(SIGUSR1, (void *)on_plain, SA_RESTART);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(20);
    kill(me, SIGUSR1);
    vu_syscall(NR_exit, 0);
  }
  long req[2] = {0, 300000000}, rem[2] = {-1, -1};
  long r = vu_syscall(NR_nanosleep, (long)req, (long)rem);
  tap_ok(r == -4 && rem[0] == 0 && rem[1] > 100000000 && rem[1] < 300000000,
        "a handled signal ends nanosleep with EINTR and the time left");
  wait_status(pid);

  // Stopped and continued without a handler, the sleep resumes through
  // restart_syscall and ends when the first one would have.
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long long t0 = now_ns();
    long q[2] = {0, 100000000};
    long rr = vu_syscall(NR_nanosleep, (long)q, 0);
    long long dt = now_ns() - t0;
    vu_syscall(NR_exit, rr == 0 && dt >= 100000000 && dt < 160000000 ? 7 : 8);
  }
  sleep_ms(20);
  kill(pid, SIGSTOP);
  sleep_ms(30);
  kill(pid, SIGCONT);
  tap_ok(wait_status(pid) == (7 << 8), "a stopped and continued nanosleep ends at its first expiry");

  // SIGKILL ends a stopped child; an unwritable alternate stack makes the
  // frame fail and the child die of SIGSEGV.
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    for (;;) sleep_ms(1000);
  }
  kill(pid, SIGSTOP);
  kill(pid, SIGKILL);
  tap_ok((wait_status(pid) & 0x7f) == SIGKILL, "SIGKILL kills a stopped child");
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    unsigned bad[3] = {0x7f000000, 8192, 0};
    vu_syscall(NR_sigaltstack, (long)bad, 0);
    sigaction(SIGUSR1, (void *)on_plain, SA_ONSTACK);
    kill(sys_getpid(), SIGUSR1);
    vu_syscall(NR_exit, 0);
  }
  tap_ok((wait_status(pid) & 0x7f) == SIGSEGV, "a handler frame that cannot be written kills with SIGSEGV");

  // Growing a file past RLIMIT_FSIZE raises SIGXFSZ (31 here), whose
  // default ends the process.
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    unsigned long lim[2] = {16, 16};
    vu_syscall(NR_setrlimit, 1 /* RLIMIT_FSIZE */, (long)lim);
    vu_syscall(NR_mkdir, (long)"/tmp", 0777);
    long fd = sys_open("/tmp/fsz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    long r = vu_syscall(NR_ftruncate, fd, 4096);
    vu_syscall(NR_exit, r == -27 ? 50 : 51);  // not reached: SIGXFSZ comes first
  }
  tap_ok((wait_status(pid) & 0x7f) == 31, "ftruncate past RLIMIT_FSIZE ends the process with SIGXFSZ (31)");
  sigaction(SIGUSR1, nullptr, 0);
}

volatile int chld_code, chld_status, chld_pid, chld_hits;
void on_chld(int, ksiginfo *info, void *) {
  chld_hits = chld_hits + 1;
  chld_code = info->code;
  chld_pid = (int)info->w[0];
  chld_status = (int)info->w[2];
}

// Job control seen from the parent: wait4 with WUNTRACED and WCONTINUED,
// and SIGCHLD with the child codes.
void job_control() {
  sigaction(SIGCHLD, (void *)on_chld, SA_SIGINFO | SA_RESTART);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    for (;;) sleep_ms(1000);
  }
  sleep_ms(10);
  chld_hits = 0;
  kill(pid, SIGSTOP);
  int status = -1;
  tap_ok(vu_syscall(NR_wait4, pid, (long)&status, 2 /* WUNTRACED */, 0) == pid && status == ((SIGSTOP << 8) | 0x7f),
        "wait4 with WUNTRACED reports the stop and its signal");
  tap_ok(chld_hits == 1 && chld_code == 5 && chld_status == SIGSTOP && chld_pid == pid,
        "the parent gets SIGCHLD with CLD_STOPPED, the stop signal and the child's pid");
  kill(pid, SIGCONT);
  status = -1;
  tap_ok(vu_syscall(NR_wait4, pid, (long)&status, 8 /* WCONTINUED */, 0) == pid && status == 0xffff,
        "wait4 with WCONTINUED reports the continue");
  sleep_ms(10);
  tap_ok(chld_hits == 2 && chld_code == 6 && chld_status == SIGCONT, "SIGCHLD with CLD_CONTINUED and SIGCONT");
  kill(pid, 15);
  status = -1;
  tap_ok(vu_syscall(NR_wait4, pid, (long)&status, 0, 0) == pid && (status & 0x7f) == 15, "SIGTERM kills the child");
  tap_ok(chld_hits == 3 && chld_code == 2 && chld_status == 15, "SIGCHLD with CLD_KILLED and the signal");
  pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, 3);
  while (chld_hits < 4) sleep_ms(5);
  tap_ok(chld_code == 1 && chld_status == 3 && chld_pid == pid, "SIGCHLD with CLD_EXITED and the exit status");
  tap_ok(vu_syscall(NR_wait4, pid, (long)&status, 0, 0) == pid, "the exited child stays to be reaped");
  // Ignoring SIGCHLD reaps children at once.
  sigaction(SIGCHLD, (void *)1, 0);
  pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, 0);
  tap_ok(vu_syscall(NR_wait4, pid, (long)&status, 0, 0) == -10, "with SIGCHLD ignored the child is reaped at once");
  sigaction(SIGCHLD, nullptr, 0);
}

// A blocking wait4(WUNTRACED) on a process of two threads returns when the
// group stop completes, whichever thread completed it: with the leader
// asleep and the other thread busy, and the other way round.
char stop_stack[4096] __attribute__((aligned(16)));
void spin_forever() {
  for (;;) vu_syscall(NR_getpid);
}
void nap_forever() {
  for (;;) sleep_ms(1000);
}
volatile int alarm_hits;
void on_alarm(int) { alarm_hits = alarm_hits + 1; }
void threaded_group_stop() {
  sigaction(SIGALRM, (void *)on_alarm, 0);
  static const struct {
    void (*leader)(), (*thread)();
    const char *what;
  } rows[] = {{nap_forever, spin_forever, "the leader asleep, its thread busy"},
              {spin_forever, nap_forever, "the leader busy, its thread asleep"}};
  char what[128];
  for (const auto &r : rows) {
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      vu_spawn_thread(r.thread, stop_stack + sizeof stop_stack);
      r.leader();
    }
    sleep_ms(20);
    alarm_hits = 0;
    vu_syscall(NR_alarm, 2);
    kill(pid, SIGSTOP);
    int status = -1;
    long got = vu_syscall(NR_wait4, pid, (long)&status, 2 /* WUNTRACED */, 0);
    vu_syscall(NR_alarm, 0);
    snprintf(what, sizeof what, "wait4(WUNTRACED) returns at the group stop, %s", r.what);
    tap_ok(got == pid && status == ((SIGSTOP << 8) | 0x7f) && alarm_hits == 0, "%s", what);
    if (got != pid || alarm_hits)
      tap_diag("  got %ld, status %#x, woken by the alarm: %d", got, status, alarm_hits);
    kill(pid, SIGKILL);
    wait_status(pid);
  }
  sigaction(SIGALRM, nullptr, 0);
}

// Signals still queued when a process exits are freed and uncharged from
// its user's RLIMIT_SIGPENDING count: after 10,000 such exits sigqueue and
// timer_create still work.
char leak_stack[2048] __attribute__((aligned(16)));
void exit_with_queued_signal() {
  unsigned set[4] = {0, 1u << (40 - 33), 0, 0};
  procmask(1 /* SIG_BLOCK */, set, nullptr);
  ksiginfo qi;
  memset(&qi, 0, sizeof qi);
  qi.code = -1;  // SI_QUEUE
  long me = sys_getpid();
  qi.w[0] = (unsigned)me;
  vu_syscall(NR_rt_sigqueueinfo, me, 40, (long)&qi);
}
void queued_signals_at_exit() {
  int done = 0;
  for (int i = 0; i < 10000; i++) {
    // A process of its own that shares our memory: the loop costs no copy.
    long pid =
        vu_clone_run(0x100 /* CLONE_VM */ | SIGCHLD, exit_with_queued_signal, leak_stack + sizeof leak_stack);
    if (pid > 0 && wait_status(pid) == 0) done++;
  }
  tap_ok(done == 10000, "10,000 processes exit with a signal still queued");
  long me = sys_getpid();
  unsigned set[4] = {0, 1u << (41 - 33), 0, 0}, old[4];
  procmask(1 /* SIG_BLOCK */, set, old);
  ksiginfo qi;
  memset(&qi, 0, sizeof qi);
  qi.code = -1;
  qi.w[0] = (unsigned)me;
  long r = vu_syscall(NR_rt_sigqueueinfo, me, 41, (long)&qi);
  tap_ok(r == 0, "sigqueue still queues a real-time signal after them");
  if (r) tap_diag("  got %ld", r);
  unsigned ev[16] = {};
  ev[1] = 41;  // sigev_signo, SIGEV_SIGNAL
  int id = -1;
  r = vu_syscall(NR_timer_create, 1, (long)ev, (long)&id);
  tap_ok(r == 0, "timer_create still succeeds after them");
  if (r == 0) vu_syscall(NR_timer_delete, id);
  ksigaction ign = {0, (void *)1, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, 41, (long)&ign, 0, 16);  // drops the queued one
  vu_syscall(NR_rt_sigaction, 41, 0, 0, 16);
  procmask(3 /* SIG_SETMASK */, old, nullptr);
}

long setitimer_real(long sec, long usec, long isec = 0, long iusec = 0, long *old = nullptr) {
  long v[4] = {isec, iusec, sec, usec};
  return vu_syscall(NR_setitimer, 0, (long)v, (long)old);
}

void interval_timers() {
  // alarm(0) returns the seconds left, rounded to the nearest, never 0 for
  // a pending alarm.
  setitimer_real(0, 300000);
  tap_ok(vu_syscall(NR_alarm, 0) == 1, "alarm(0) with 0.3 s left returns 1");
  setitimer_real(2, 400000);
  tap_ok(vu_syscall(NR_alarm, 0) == 2, "with 2.4 s left it returns 2");
  vu_syscall(NR_alarm, 3);
  tap_ok(vu_syscall(NR_alarm, 0) == 3, "an alarm of 3 s just set returns 3");
  tap_ok(vu_syscall(NR_alarm, 0) == 0, "with none pending it returns 0");
  vu_syscall(NR_alarm, 0xffffffffL);
  long v[4] = {-1, -1, -1, -1};
  vu_syscall(NR_getitimer, 0, (long)v);
  tap_ok(v[2] >= 0x7ffffffe && v[0] == 0 && v[1] == 0, "alarm(0xffffffff) arms 0x7fffffff seconds");
  long old[4] = {-1, -1, -1, -1};
  tap_ok(setitimer_real(0, 0, 0, 0, old) == 0 && old[2] >= 0x7ffffffe, "a zero value disarms and reports the old time");
  vu_syscall(NR_getitimer, 0, (long)v);
  tap_ok(v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0, "getitimer then reports zeros");
  tap_ok(setitimer_real(0, 1000000) == -22 && setitimer_real(-1, 0) == -22, "microseconds of 10^6, negative seconds: EINVAL");
  long z[4] = {0, 0, 0, 0};
  tap_ok(vu_syscall(NR_setitimer, 3, (long)z, 0) == -22 && vu_syscall(NR_getitimer, 0, 0) == -14,
        "which 3 gives EINVAL; getitimer without a record EFAULT");

  // A periodic timer of 10 ms: its SIGALRM comes again after each delivery.
  hits = 0;
  sigaction(SIGALRM, (void *)on_plain, 0);
  long long t0 = now_ns();
  setitimer_real(0, 10000, 0, 10000);
  while (hits < 3 && now_ns() - t0 < 1000000000LL) sleep_ms(5);
  setitimer_real(0, 0);
  tap_ok(hits >= 3 && last_sig == SIGALRM && now_ns() - t0 >= 30000000, "a periodic ITIMER_REAL sends SIGALRM every period");
  sigaction(SIGALRM, nullptr, 0);
}

// A process signal that the addressed thread (the leader) blocks is taken
// by the other thread, which does not.
volatile long usr1_tid;
volatile int taker_ready;
char taker_stack[4096] __attribute__((aligned(16)));
void on_usr1_tid(int) { usr1_tid = vu_syscall(NR_gettid); }
void take_usr1() {
  const unsigned usr1[4] = {bit(SIGUSR1), 0, 0, 0};
  procmask(2, usr1, nullptr);
  taker_ready = 1;
  while (!usr1_tid) vu_syscall(NR_getpid);
}
void process_signal_to_another_thread() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sigaction(SIGUSR1, (void *)on_usr1_tid, 0);
    const unsigned usr1[4] = {bit(SIGUSR1), 0, 0, 0};
    procmask(1, usr1, nullptr);
    long tid = vu_spawn_thread(take_usr1, taker_stack + sizeof taker_stack);
    for (int i = 0; i < 400 && !taker_ready; i++) sleep_ms(5);
    kill(sys_getpid(), SIGUSR1);
    for (int i = 0; i < 400 && !usr1_tid; i++) sleep_ms(5);
    vu_syscall(NR_exit_group, tid > 0 && usr1_tid == tid ? 0 : 1);
  }
  tap_ok(wait_status(pid) == 0, "a process signal its leader blocks runs the handler in the thread that does not");
}

// A context marked extended (bit 3 of its used-math word) takes the whole
// restore, which reads the word after the frame: the end marker resumes as
// any context does, another word gives SIGSEGV once the context is back.
// The legacy frame: the context at frame + 24, its used-math word at +540,
// the word after the frame at +608.
constexpr unsigned SC_USED_MATH = 540, SC_AFTER_FRAME = 608;
volatile unsigned ext_marker;
volatile int segv_hits;
void on_mark_extended(int, unsigned, unsigned sc) {
  hits = hits + 1;
  *(volatile unsigned *)(sc + SC_USED_MATH) = 8;
  *(volatile unsigned *)(sc + SC_AFTER_FRAME) = ext_marker;
}
void on_segv_count(int) { segv_hits = segv_hits + 1; }
void extended_contexts() {
  long me = sys_getpid();
  sigaction(SIGUSR1, (void *)on_mark_extended, 0);
  sigaction(SIGSEGV, (void *)on_segv_count, 0);
  hits = 0;
  segv_hits = 0;
  ext_marker = 0x78454e44;
  long r = kill(me, SIGUSR1);
  tap_ok(r == 0 && hits == 1 && segv_hits == 0, "a context marked extended, the end marker after it: sigreturn resumes");
  ext_marker = 0x12345678;
  r = kill(me, SIGUSR1);
  tap_ok(r == 0 && hits == 2 && segv_hits == 1, "another word after it: SIGSEGV, then the context resumes");
  sigaction(SIGUSR1, nullptr, 0);
  sigaction(SIGSEGV, nullptr, 0);
}

// A context marked as holding FP state takes the whole restore, which
// gives the task that state; the next signal's context then saves it (the
// FP registers at +272 as 64-bit slots, the control word at +532), and a
// context without it takes it away again.
constexpr unsigned SC_FPREGS = 272, SC_FPC_CSR = 532;
volatile unsigned fp_seen_used, fp_seen_reg2, fp_mode, fp_sc;
void on_fp_context(int, unsigned, unsigned sc) {
  fp_sc = sc;
  volatile unsigned *used = (volatile unsigned *)(sc + SC_USED_MATH);
  volatile unsigned *reg2 = (volatile unsigned *)(sc + SC_FPREGS + 2 * 8);
  fp_seen_used = *used;
  fp_seen_reg2 = reg2[1];
  if (fp_mode == 1) {
    *used = 1;
    reg2[0] = 0;
    reg2[1] = 0x1234;
    *(volatile unsigned *)(sc + SC_FPC_CSR) = 0;
  } else {
    *used = 0;
  }
}
void fp_contexts() {
  long me = sys_getpid();
  sigaction(SIGUSR1, (void *)on_fp_context, 0);
  fp_mode = 1;
  kill(me, SIGUSR1);
  bool none_before = (fp_seen_used & 1) == 0;
  // The next frame lands where this one was: what the handler wrote there
  // goes, so only the kernel can put it back.
  *(volatile unsigned *)(fp_sc + SC_USED_MATH) = 0;
  *(volatile unsigned *)(fp_sc + SC_FPREGS + 2 * 8 + 4) = 0;
  fp_mode = 0;
  kill(me, SIGUSR1);
  tap_ok(none_before && (fp_seen_used & 1) && fp_seen_reg2 == 0x1234,
        "FP state restored from a context is saved in the next signal's context");
  kill(me, SIGUSR1);
  tap_ok((fp_seen_used & 1) == 0, "a context without FP state takes it away again");
  sigaction(SIGUSR1, nullptr, 0);
}

// A thread waiting in a signalfd read is woken by a kill() of its own
// process whose signal every thread blocks, with a handler installed.
volatile int reader_ready;
volatile unsigned read_signo, read_pid;
int reader_fd;
char reader_stack[4096] __attribute__((aligned(16)));
void read_signalfd() {
  unsigned rec[32];
  reader_ready = 1;
  if (sys_read(reader_fd, rec, sizeof rec) == (long)sizeof rec) {
    read_pid = rec[3];
    read_signo = rec[0];
  }
  for (;;) vu_syscall(NR_pause);
}
void signalfd_reader_woken() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sigaction(SIGUSR2, (void *)on_plain, 0);
    const unsigned usr2[4] = {bit(SIGUSR2), 0, 0, 0};
    procmask(1, usr2, nullptr);
    reader_fd = (int)vu_syscall(NR_signalfd4, -1, (long)usr2, 16, 0);
    vu_spawn_thread(read_signalfd, reader_stack + sizeof reader_stack);
    for (int i = 0; i < 400 && !reader_ready; i++) sleep_ms(5);
    sleep_ms(20);
    long me = sys_getpid();
    kill(me, SIGUSR2);
    for (int i = 0; i < 400 && !read_signo; i++) sleep_ms(5);
    vu_syscall(NR_exit_group, reader_fd >= 0 && read_signo == SIGUSR2 && read_pid == (unsigned)me ? 0 : 1);
  }
  tap_ok(wait_status(pid) == 0, "a kill() of its own process wakes a thread that waits in a signalfd read");
}

// rt_sigtimedwait in a process of two threads: the waiter's mask comes
// back with the awaited signal pending for the process, so it is first
// handed to the other thread, which does not block it; the waiter still
// takes it, and the other thread's handler does not run.
volatile int sender_ready;
char sender_stack[4096] __attribute__((aligned(16)));
void send_usr2_unblocked() {
  const unsigned usr2[4] = {bit(SIGUSR2), 0, 0, 0};
  procmask(2, usr2, nullptr);
  sender_ready = 1;
  sleep_ms(20);
  kill(sys_getpid(), SIGUSR2);
  for (;;) vu_syscall(NR_pause);
}
void timedwait_with_another_thread() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    hits = 0;
    sigaction(SIGUSR2, (void *)on_plain, 0);
    const unsigned usr2[4] = {bit(SIGUSR2), 0, 0, 0};
    procmask(1, usr2, nullptr);
    vu_spawn_thread(send_usr2_unblocked, sender_stack + sizeof sender_stack);
    for (int i = 0; i < 400 && !sender_ready; i++) sleep_ms(5);
    long sec[2] = {2, 0};
    ksiginfo got;
    long r = vu_syscall(NR_rt_sigtimedwait, (long)usr2, (long)&got, (long)sec, 16);
    sleep_ms(20);
    vu_syscall(NR_exit_group, r == SIGUSR2 && hits == 0 ? 0 : 1);
  }
  tap_ok(wait_status(pid) == 0, "rt_sigtimedwait in one of two threads takes the process signal it waits for");
}

}  // namespace

int main(int, char **, char **) {
  frames_and_info();
  masks_and_queues();
  alternate_stack();
  unreadable_sigreturn_context();
  waiting_for_signals();
  restarts_and_stops();
  interval_timers();
  job_control();
  threaded_group_stop();
  process_signal_to_another_thread();
  extended_contexts();
  fp_contexts();
  signalfd_reader_woken();
  timedwait_with_another_thread();
  queued_signals_at_exit();
  return tap_finish();
}
