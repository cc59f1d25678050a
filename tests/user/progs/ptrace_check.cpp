// /init of the tracing archive: a parent traces its children through
// TRACEME, ATTACH and SEIZE; reads and writes their memory and registers;
// sees system-call stops with the number and the result, fork, exec and
// exit events; and is refused where it must be. Run again with an argument
// it is the program a traced child executes. Powers the board off when every
// check passed; otherwise exits with the number of the first failed check.
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

enum : long {
  TRACEME = 0, PEEKDATA = 2, PEEKUSR = 3, POKEDATA = 5, POKEUSR = 6, CONT = 7, KILL = 8, SINGLESTEP = 9,
  GETREGS = 12, SETREGS = 13, GET_WATCH_REGS = 208, SET_WATCH_REGS = 209, ATTACH = 16, DETACH = 17, SYSCALL = 24, SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201,
  GETSIGINFO = 0x4202, GETREGSET = 0x4204, SETREGSET = 0x4205, SEIZE = 0x4206, INTERRUPT = 0x4207,
  LISTEN = 0x4208, PEEKSIGINFO = 0x4209, GETSIGMASK = 0x420a,
};
enum : unsigned { O_SYSGOOD = 1, O_FORK = 2, O_EXEC = 0x10, O_EXIT = 0x40, O_EXITKILL = 1u << 20 };

struct ksiginfo {
  int signo, code, err;
  unsigned w[29];
};

// The block of GETREGS: 38 registers sign-extended to 64 bits.
struct regs64 {
  long long r[32];
  long long lo, hi, epc, badvaddr, status, cause;
};
static_assert(sizeof(regs64) == 304);
static_assert(__builtin_offsetof(regs64, epc) == 272);

long ptrace(long req, long pid, long addr = 0, long data = 0) { return vu_syscall(NR_ptrace, req, pid, addr, data); }
long kill(long pid, int sig) { return vu_syscall(NR_kill, pid, sig); }
long fork() { return vu_syscall(NR_fork); }
[[noreturn]] void exit(int code) {
  vu_syscall(NR_exit, code);
  __builtin_unreachable();
}
// wait4 for pid: its status, or -1.
int waitfor(long pid, long flags = 0) {
  int status = -1;
  return vu_syscall(NR_wait4, pid, (long)&status, flags, 0) == pid ? status : -1;
}
bool stopped_with(int status, int code) { return (status & 0xff) == 0x7f && (status >> 8) == code; }

volatile unsigned peek_me = 0x12345678u, poked;

// TRACEME; the signal it raises stops it for the parent, which reads and
// writes its memory and registers before letting it go on.
void memory_and_registers() {
  long pid = fork();
  if (pid == 0) {
    ptrace(TRACEME, 0);
    long r = kill(sys_getpid(), SIGUSR1);
    // The tracer rewrote kill's result and one word of memory, and
    // discarded SIGUSR1 (whose default would have killed this process).
    exit(r == 77 && poked == 0xcafef00du ? 0 : 1);
  }
  int st = waitfor(pid);
  tap_ok(stopped_with(st, SIGUSR1), "a tracee stops for its tracer on a signal");
  ksiginfo si;
  tap_ok(ptrace(GETSIGINFO, pid, 0, (long)&si) == 0 && si.signo == SIGUSR1 && si.code == 0,
         "GETSIGINFO shows the signal being delivered");
  unsigned w = 0;
  tap_ok(ptrace(PEEKDATA, pid, (long)&peek_me, (long)&w) == 0 && w == 0x12345678u, "PEEKDATA reads a word");
  tap_ok(ptrace(POKEDATA, pid, (long)&poked, 0xcafef00d) == 0, "POKEDATA writes a word");
  tap_ok(ptrace(PEEKDATA, pid, 0x10, (long)&w) == -EIO, "PEEKDATA of an unmapped address: EIO");
  regs64 r;
  memset(&r, 0, sizeof r);
  tap_ok(ptrace(GETREGS, pid, 0, (long)&r) == 0 && r.r[0] == 0 && r.r[2] == 0 && r.r[7] == 0,
         "GETREGS: kill returned 0 without an error");
  unsigned pc = 0, sp = 0, k0 = 1;
  ptrace(PEEKUSR, pid, 64, (long)&pc);
  ptrace(PEEKUSR, pid, 29, (long)&sp);
  ptrace(PEEKUSR, pid, 26, (long)&k0);
  tap_ok(pc == (unsigned)r.epc && sp == (unsigned)r.r[29] && pc >= 0x400000 && k0 == (unsigned)r.r[26],
         "PEEKUSR agrees with GETREGS on EPC, sp and the k0 slot");
  tap_ok(ptrace(PEEKUSR, pid, 90, (long)&w) == -EIO, "PEEKUSR of an unknown number: EIO");
  unsigned gregs[45];
  unsigned iov[2] = {(unsigned)(long)gregs, sizeof gregs};
  memset(gregs, 0xaa, sizeof gregs);
  tap_ok(ptrace(GETREGSET, pid, 1, (long)iov) == 0 && iov[1] == 180 && gregs[6] == 0 && gregs[40] == pc &&
             gregs[35] == sp && gregs[32] == 0 && gregs[33] == 0,
         "the general register set: 180 bytes, EPC at word 40, k0 and k1 read as 0");
  iov[1] = 6;
  tap_ok(ptrace(GETREGSET, pid, 1, (long)iov) == -EINVAL && ptrace(GETREGSET, pid, 3, (long)iov) == -EINVAL,
         "a set length not a multiple of its word, or an unknown set: EINVAL");
  r.r[2] = 77;
  tap_ok(ptrace(SETREGS, pid, 0, (long)&r) == 0, "SETREGS");
  unsigned mask[4];
  tap_ok(ptrace(GETSIGMASK, pid, 16, (long)mask) == 0 && ptrace(GETSIGMASK, pid, 8, (long)mask) == -EINVAL,
         "GETSIGMASK takes 16 bytes only");
  tap_ok(ptrace(CONT, pid, 0, 129) == -EIO && ptrace(SINGLESTEP, pid, 0, 0) == -EIO,
         "CONT with signal 129 and SINGLESTEP: EIO");
  tap_ok(ptrace(SETOPTIONS, pid, 0, 1 << 21) == -EINVAL, "SETOPTIONS with bit 21: EINVAL");
  tap_ok(ptrace(LISTEN, pid) == -EIO && ptrace(INTERRUPT, pid) == -EIO,
         "LISTEN and INTERRUPT need a seized tracee");
  tap_ok(ptrace(CONT, pid, 0, 0) == 0, "CONT discarding the signal");
  tap_ok(waitfor(pid) == 0, "the tracee saw the rewritten result and memory");
}

// System-call stops: the number at entry, the result at exit.
void syscall_stops() {
  long pid = fork();
  if (pid == 0) {
    ptrace(TRACEME, 0);
    kill(sys_getpid(), SIGSTOP);
    long me = sys_getpid();
    exit(me == 4242 ? 0 : 1);
  }
  tap_ok(stopped_with(waitfor(pid), SIGSTOP), "a TRACEME child stops on SIGSTOP for the tracer");
  tap_ok(ptrace(SETOPTIONS, pid, 0, O_SYSGOOD) == 0, "SETOPTIONS with system-call stops marked");
  tap_ok(ptrace(SYSCALL, pid) == 0, "SYSCALL resumes to the next call");
  tap_ok(stopped_with(waitfor(pid), 0x85), "an entry stop reports SIGTRAP | 0x80");
  regs64 r;
  ptrace(GETREGS, pid, 0, (long)&r);
  tap_ok(r.r[2] == NR_getpid, "at entry v0 holds the call number");
  ptrace(SYSCALL, pid);
  tap_ok(stopped_with(waitfor(pid), 0x85), "an exit stop follows");
  ptrace(GETREGS, pid, 0, (long)&r);
  tap_ok(r.r[2] == pid && r.r[7] == 0, "at exit v0 holds the result, a3 no error");
  // The tracer changes the result the program sees.
  unsigned v0 = 4242;
  tap_ok(ptrace(POKEUSR, pid, 2, v0) == 0, "POKEUSR of v0 at the exit stop");
  ptrace(CONT, pid);
  tap_ok(waitfor(pid) == 0, "the program got the rewritten result");
}

// Fork and exit events; the new child is traced from its first instruction,
// and its real parent reaps it after the tracer saw it die.
void fork_and_exit_events() {
  long pid = fork();
  if (pid == 0) {
    ptrace(TRACEME, 0);
    kill(sys_getpid(), SIGSTOP);
    long g = fork();
    if (g == 0) exit(3);
    exit(waitfor(g) == (3 << 8) ? 0 : 1);
  }
  waitfor(pid);
  tap_ok(ptrace(SETOPTIONS, pid, 0, O_FORK | O_EXIT) == 0, "SETOPTIONS for fork and exit events");
  ptrace(CONT, pid);
  int st = waitfor(pid);
  tap_ok(stopped_with(st, SIGTRAP | (1 << 8)), "a fork stops the tracee with the fork event");
  unsigned long g = 0;
  tap_ok(ptrace(GETEVENTMSG, pid, 0, (long)&g) == 0 && g > (unsigned long)pid,
         "GETEVENTMSG gives the new pid");
  tap_ok(stopped_with(waitfor((long)g, __WALL), SIGSTOP), "the new child starts traced, stopped by SIGSTOP");
  ptrace(CONT, (long)g);
  tap_ok(stopped_with(waitfor((long)g, __WALL), SIGTRAP | (6 << 8)), "its exit stops it with the exit event");
  unsigned long code = 0;
  ptrace(GETEVENTMSG, (long)g, 0, (long)&code);
  tap_ok(code == (3 << 8), "the exit event's message is the exit code");
  ptrace(CONT, (long)g);
  tap_ok(waitfor((long)g, __WALL) == (3 << 8), "the tracer sees it exit");
  ptrace(CONT, pid);
  // The child's death is told to its real parent with SIGCHLD, which a
  // tracee shows its tracer too, ignored by default or not.
  st = waitfor(pid);
  tap_ok(stopped_with(st, SIGCHLD), "the real parent's SIGCHLD stops it for the tracer");
  ptrace(CONT, pid);
  tap_ok(stopped_with(waitfor(pid), SIGTRAP | (6 << 8)), "the tracee's own exit event");
  ptrace(CONT, pid);
  tap_ok(waitfor(pid) == 0, "its real parent still reaped the child the tracer saw die");
}

// Exec: with the option an exec event with the old pid, without it SIGTRAP.
void exec_events() {
  for (int opt = 0; opt < 2; opt++) {
    long pid = fork();
    if (pid == 0) {
      ptrace(TRACEME, 0);
      kill(sys_getpid(), SIGSTOP);
      char arg0[] = "/init", arg1[] = "exit42";
      char *argv[] = {arg0, arg1, nullptr};
      char *envp[] = {nullptr};
      sys_execve("/init", argv, envp);
      exit(1);
    }
    waitfor(pid);
    if (opt) ptrace(SETOPTIONS, pid, 0, O_EXEC);
    ptrace(CONT, pid);
    int st = waitfor(pid);
    if (opt) {
      unsigned long m = 0;
      ptrace(GETEVENTMSG, pid, 0, (long)&m);
      tap_ok(stopped_with(st, SIGTRAP | (4 << 8)) && m == (unsigned long)pid,
             "an exec event carries the pid");
    } else {
      tap_ok(stopped_with(st, SIGTRAP), "an exec without the option sends SIGTRAP");
    }
    ptrace(CONT, pid);
    tap_ok(waitfor(pid) == (42 << 8), "the new program runs on");
  }
}

// The watch block of the watch-register requests.
struct watch_block {
  unsigned style, pad;
  unsigned lo[8];
  unsigned short hi[8], masks[8];
  unsigned num_valid;
  unsigned pad2[9];
};
static_assert(sizeof(watch_block) == 112);

volatile unsigned long long watched __attribute__((aligned(8)));

// A hardware watch point on a word of the tracee stops it when it writes
// there; the hit bits tell the tracer which access it was.
void watch_points() {
  long pid = fork();
  if (pid == 0) {
    ptrace(TRACEME, 0);
    kill(sys_getpid(), SIGSTOP);
    watched = 5;
    exit(watched == 5 ? 0 : 1);
  }
  waitfor(pid);
  watch_block b;
  memset(&b, 0xff, sizeof b);
  tap_ok(ptrace(GET_WATCH_REGS, pid, (long)&b) == 0 && b.style == 0 && b.num_valid >= 1 && b.num_valid <= 4,
         "GET_WATCH_REGS: the usable pairs");
  int pair = -1;
  for (unsigned i = 0; i < b.num_valid && i < 8; i++)
    if (pair < 0 && (b.masks[i] & 1)) pair = (int)i;  // a pair that watches stores
  tap_ok(pair >= 0, "a pair that watches stores");
  if (pair < 0) pair = 0;
  watch_block bad = b;
  bad.lo[pair] = 0x80000000u;
  tap_ok(ptrace(SET_WATCH_REGS, pid, (long)&bad) == -EINVAL, "a watch address with bit 31: EINVAL");
  bad = b;
  bad.hi[pair] = 1;
  tap_ok(ptrace(SET_WATCH_REGS, pid, (long)&bad) == -EINVAL, "WatchHi bits outside 3-11: EINVAL");
  watch_block set = b;
  for (unsigned i = 0; i < 8; i++) set.lo[i] = set.hi[i] = 0;
  set.lo[pair] = (unsigned)(long)&watched | 1;  // W
  tap_ok(ptrace(SET_WATCH_REGS, pid, (long)&set) == 0, "SET_WATCH_REGS on the word");
  ptrace(CONT, pid);
  tap_ok(stopped_with(waitfor(pid), SIGTRAP), "the store stops the tracee with SIGTRAP");
  ksiginfo si;
  tap_ok(ptrace(GETSIGINFO, pid, 0, (long)&si) == 0 && si.code == 4, "its code is TRAP_HWBKPT");
  watch_block after;
  ptrace(GET_WATCH_REGS, pid, (long)&after);
  tap_ok(after.lo[pair] == set.lo[pair] && (after.hi[pair] & 7) == 1, "the hit bits show the write");
  // Without the watch point the store goes through.
  for (unsigned i = 0; i < 8; i++) set.lo[i] = 0;
  ptrace(SET_WATCH_REGS, pid, (long)&set);
  ptrace(CONT, pid, 0, 0);
  tap_ok(waitfor(pid) == 0, "the store completed once the watch point was gone");
}

// A child that does nothing until killed, under uid.
long sleeper(long uid) {
  long pid = fork();
  if (pid == 0) {
    if (uid) vu_syscall(NR_setresuid, uid, uid, uid);
    for (;;) sleep_ms(1000);
  }
  return pid;
}

void attach_and_refusals() {
  tap_ok(ptrace(ATTACH, sys_getpid()) == -EPERM, "ATTACH to the own process: EPERM");
  tap_ok(ptrace(ATTACH, 2) == -EPERM, "ATTACH to a kernel thread: EPERM");
  tap_ok(ptrace(ATTACH, 30000) == -ESRCH, "ATTACH to no process: ESRCH");
  long v = sleeper(1000);
  tap_ok(ptrace(CONT, v) == -ESRCH, "a request on an untraced process: ESRCH");
  // Another user's process: refused to a tracer without privilege.
  long t = fork();
  if (t == 0) {
    vu_syscall(NR_setresuid, 1001, 1001, 1001);
    exit(ptrace(ATTACH, v) == -EPERM ? 0 : 1);
  }
  tap_ok(waitfor(t) == 0, "a non-root tracer may not attach to another user's process");
  tap_ok(ptrace(ATTACH, v) == 0, "root attaches to it");
  tap_ok(stopped_with(waitfor(v), SIGSTOP), "ATTACH stops the tracee with SIGSTOP");
  tap_ok(ptrace(ATTACH, v) == -EPERM, "a second ATTACH: EPERM");
  long arg[4] = {0, 0, 0, 0};
  ksiginfo si[2];
  tap_ok(ptrace(PEEKSIGINFO, v, (long)arg, (long)si) == 0, "PEEKSIGINFO of 0 records returns 0");
  arg[2] = 2;
  arg[3] = 1;
  tap_ok(ptrace(PEEKSIGINFO, v, (long)arg, (long)si) == -EINVAL, "PEEKSIGINFO with flags 2: EINVAL");
  tap_ok(ptrace(DETACH, v, 0, 0) == 0, "DETACH");
  tap_ok(ptrace(CONT, v) == -ESRCH, "no requests after DETACH");
  // SEIZE: no stop on attach, argument checks.
  tap_ok(ptrace(SEIZE, v, 4, 0) == -EIO && ptrace(SEIZE, v, 0, 1 << 8) == -EIO,
         "SEIZE with an address or option bit 8: EIO");
  tap_ok(ptrace(SEIZE, v, 0, 0) == 0, "SEIZE");
  tap_ok(ptrace(INTERRUPT, v) == 0, "INTERRUPT a seized tracee");
  int st = waitfor(v, __WALL);
  tap_ok(stopped_with(st, SIGTRAP | (128 << 8)), "it stops with the stop event");
  tap_ok(ptrace(GETSIGINFO, v, 0, (long)si) == 0 && si[0].signo == SIGTRAP &&
             (si[0].code & 0xffff) == (SIGTRAP | (128 << 8)),
         "the stop event's record");
  ptrace(CONT, v);
  kill(v, SIGUSR1);
  tap_ok(stopped_with(waitfor(v, __WALL), SIGUSR1), "a seized tracee stops on a signal");
  tap_ok(ptrace(KILL, v) == 0, "KILL at that stop");
  tap_ok(waitfor(v, __WALL) == SIGKILL, "the tracee dies of SIGKILL");

  // A tracer exiting with the kill-on-exit option takes its tracee along.
  long victim = sleeper(0);
  long tracer = fork();
  if (tracer == 0) {
    if (ptrace(SEIZE, victim, 0, O_EXITKILL)) exit(1);
    exit(0);
  }
  tap_ok(waitfor(tracer) == 0, "a tracer seized with the kill-on-exit option and exited");
  tap_ok(waitfor(victim) == SIGKILL, "its tracee was killed");
}

}  // namespace

int main(int argc, char **, char **) {
  if (argc > 1) return 42;
  memory_and_registers();
  syscall_stops();
  fork_and_exit_events();
  exec_events();
  watch_points();
  attach_and_refusals();
  return tap_finish();
}
