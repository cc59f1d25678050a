// The initramfs' /init: checks program execution from user space (argument
// and environment vectors, the auxiliary vector, scripts, the error cases,
// close-on-exec descriptors, a shared handler table, exec from a process
// with other threads, queued timer signals, the old address space, page 0
// on request, text shared by running copies that cannot be opened for
// writing), then
// powers the board off when everything passed, or exits with the number of
// the first failed check.
// Its TAP lines need a console on descriptor 1; without one the result is
// the way the boot ends.
#include <vu/child.h>
#include <vu/fsops.h>
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/thread.h>

namespace {

constexpr unsigned long MARKER = 0x10000000;

// Runs path with argv/envp in a child; its wait status.
long run(const char *path, char *const argv[], char *const envp[]) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long r = sys_execve(path, argv, envp);
    vu_syscall(NR_exit, 200 + (int)(-r & 0x3f));
  }
  int status = -1;
  if (pid < 0 || vu_syscall(NR_wait4, pid, (long)&status, 0, 0) != pid) return -1;
  return status;
}

void create_file(const char *path, const void *data, unsigned long n, int mode) {
  long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd >= 0) {
    sys_write((int)fd, data, n);
    sys_close((int)fd);
  }
}

char big_args[1000][2];
char *big_argv[1003];

struct ksigaction {
  unsigned flags;
  unsigned long handler;
  unsigned mask[4];
};

long set_handler(int sig, unsigned long handler) {
  ksigaction a = {0, handler, {}};
  return vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}

unsigned long handler_of(int sig) {
  ksigaction old = {};
  return vu_syscall(NR_rt_sigaction, sig, 0, (long)&old, 16) == 0 ? old.handler : ~0ul;
}

void on_usr1(int) {}

alignas(8) char clone_stacks[3][8192];
char *stack_top(int i) { return clone_stacks[i] + sizeof clone_stacks[i] - 16; }

char *sigs_argv[] = {(char *)"/bin/exec_child", (char *)"sigs", nullptr};
char *no_env[] = {nullptr};

// Runs in the caller's address space with its handler table.
void exec_sigs() {
  long r = sys_execve("/bin/exec_child", sigs_argv, no_env);
  vu_syscall(NR_exit, 200 + (int)(-r & 0x3f));
}

// A child sharing the handler table but not the thread group execs: it
// gets a copy of the actions, and its handler reset leaves the caller's.
void exec_with_shared_handlers() {
  tap_ok(set_handler(SIGUSR1, (unsigned long)on_usr1) == 0 && set_handler(SIGUSR2, 1) == 0,
        "a SIGUSR1 handler and SIGUSR2 ignored");
  long pid = vu_clone_run(CLONE_VM | CLONE_SIGHAND | SIGCHLD, exec_sigs, stack_top(0));
  int status = -1;
  tap_ok(pid > 0 && vu_syscall(NR_wait4, pid, (long)&status, 0, 0) == pid && exit_code(status) == 0,
        "exec with a shared handler table: the new program has the copied actions, reset");
  tap_ok(handler_of(SIGUSR1) == (unsigned long)on_usr1 && handler_of(SIGUSR2) == 1,
        "the other sharer keeps its handlers");
  set_handler(SIGUSR1, 0);
  set_handler(SIGUSR2, 0);
}

volatile int threads_up;

void park() {
  __atomic_fetch_add(&threads_up, 1, __ATOMIC_SEQ_CST);
  long ts[2] = {1, 0};
  for (;;) vu_syscall(NR_nanosleep, (long)ts, 0);
}

void wait_threads_up(int n) {
  long ts[2] = {0, 1000000};
  while (threads_up < n) vu_syscall(NR_nanosleep, (long)ts, 0);
}

// "alone" and the numbers exec_child checks: pid, parent, gone thread ids.
char alone_nums[4][12];
char *alone_argv[] = {(char *)"/bin/exec_child", (char *)"alone", alone_nums[0], alone_nums[1],
                      alone_nums[2], alone_nums[3], nullptr};

[[noreturn]] void exec_alone() {
  long r = sys_execve("/bin/exec_child", alone_argv, no_env);
  vu_syscall(NR_exit_group, 200 + (int)(-r & 0x3f));
  for (;;) {
  }
}

// The status of the child the parent reaps; -1 when the wait fails or a
// second child (a left-over zombie of any kind) is still there.
long reap_only(long pid) {
  int status = -1;
  if (pid < 0 || vu_syscall(NR_wait4, pid, (long)&status, 0, 0) != pid) return -1;
  if (vu_syscall(NR_wait4, -1, 0, WNOHANG | __WALL, 0) != -10) return -1;
  return status;
}

// The main thread of a process with two more threads execs: the threads
// are killed and the new program runs alone under the same process number.
void exec_from_main_thread() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long t1 = vu_spawn_thread(park, stack_top(0)), t2 = vu_spawn_thread(park, stack_top(1));
    if (t1 < 0 || t2 < 0) vu_syscall(NR_exit_group, 150);
    wait_threads_up(2);
    snprintf(alone_nums[0], 12, "%ld", sys_getpid());
    snprintf(alone_nums[1], 12, "%ld", sys_getppid());
    snprintf(alone_nums[2], 12, "%ld", t1);
    snprintf(alone_nums[3], 12, "%ld", t2);
    exec_alone();
  }
  tap_ok(exit_code(reap_only(pid)) == 42, "exec from the main thread of three: same pid, the threads gone");
}

// Runs as the third thread: its own id is one that must be gone too.
void exec_from_thread() {
  snprintf(alone_nums[3], 12, "%ld", vu_syscall(NR_gettid));
  exec_alone();
}

// A thread other than the main one execs while the main thread and one
// more still run: the program takes over the process number, and the
// parent reaps one child with the new program's status. An armed timer on
// the process CPU clock, aimed at the old main thread, goes with the exec.
void exec_from_other_thread() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    int timer = -1;
    long its[4] = {0, 0, 100, 0};  // no interval, 100 s
    if (vu_syscall(NR_timer_create, 2 /* CLOCK_PROCESS_CPUTIME_ID */, 0, (long)&timer) ||
        vu_syscall(NR_timer_settime, timer, 0, (long)its, 0))
      vu_syscall(NR_exit_group, 151);
    long t1 = vu_spawn_thread(park, stack_top(0));
    if (t1 < 0) vu_syscall(NR_exit_group, 150);
    wait_threads_up(1);
    snprintf(alone_nums[0], 12, "%ld", sys_getpid());
    snprintf(alone_nums[1], 12, "%ld", sys_getppid());
    snprintf(alone_nums[2], 12, "%ld", t1);
    if (vu_spawn_thread(exec_from_thread, stack_top(1)) < 0) vu_syscall(NR_exit_group, 150);
    park();
  }
  tap_ok(exit_code(reap_only(pid)) == 42, "exec from a non-main thread: the old pid, one child reaped");
}

// A timer's expiry queued but blocked before the exec goes with the timer;
// another pending signal stays.
void exec_drops_timer_signals() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    unsigned block[4] = {(1u << (SIGUSR1 - 1)) | (1u << (SIGUSR2 - 1)), 0, 0, 0};
    struct {
      unsigned value;
      int signo, notify, tid;
      unsigned pad[12];
    } ev = {0, SIGUSR1, 0 /* SIGEV_SIGNAL */, 0, {}};
    int timer = -1;
    long its[4] = {0, 0, 0, 1000000}, ts[2] = {0, 30000000};  // fires after 1 ms
    unsigned pending[4] = {};
    if (vu_syscall(NR_rt_sigprocmask, 1 /* SIG_BLOCK */, (long)block, 0, 16) ||
        vu_syscall(NR_timer_create, 1 /* CLOCK_MONOTONIC */, (long)&ev, (long)&timer) ||
        vu_syscall(NR_timer_settime, timer, 0, (long)its, 0) || vu_syscall(NR_kill, sys_getpid(), SIGUSR2))
      vu_syscall(NR_exit, 150);
    vu_syscall(NR_nanosleep, (long)ts, 0);
    vu_syscall(NR_rt_sigpending, (long)pending, 16);
    if (pending[0] != block[0]) vu_syscall(NR_exit, 151);
    char *pv[] = {(char *)"/bin/exec_child", (char *)"pending", nullptr};
    long r = sys_execve("/bin/exec_child", pv, no_env);
    vu_syscall(NR_exit, 200 + (int)(-r & 0x3f));
  }
  int status = -1;
  tap_ok(pid > 0 && vu_syscall(NR_wait4, pid, (long)&status, 0, 0) == pid && exit_code(status) == 0,
        "a timer's queued signal is gone after exec, a sent one still pending");
}

}  // namespace

// The layout line exec_child writes, parsed into its four addresses.
struct layout {
  unsigned long a[4];  // mmap, vdso, brk, stack
  char text[80];
};
bool run_layout(layout *l) {
  char *lv[] = {(char *)"/bin/exec_child", (char *)"layout", (char *)"/tmp/layout", nullptr};
  char *none[] = {nullptr};
  if (exit_code(run("/bin/exec_child", lv, none)) != 0) return false;
  long fd = sys_open("/tmp/layout", O_RDONLY);
  long n = fd >= 0 ? sys_read((int)fd, l->text, sizeof l->text - 1) : -1;
  sys_close((int)fd);
  if (n <= 0) return false;
  l->text[n] = 0;
  if (l->text[n - 1] == '\n') l->text[n - 1] = 0;
  const char *p = l->text;
  for (int i = 0; i < 4; i++) {
    p = strchr(p, '=');
    if (!p) return false;
    unsigned long v = 0;
    for (p++; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
      v = v * 16 + (*p <= '9' ? *p - '0' : *p - 'a' + 10);
    l->a[i] = v;
  }
  return true;
}

// Address-space randomisation: execs place the mmap base, the vDSO,
// the heap and the stack differently, unless the personality or
// randomize_va_space turns it off (1 keeps the heap where the program
// ends). The first layout is printed for the two-boot comparison.
void randomised_layouts() {
  constexpr const char *SYSCTL = "/proc/sys/kernel/randomize_va_space";
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  static const struct {
    const char *setting;  // randomize_va_space, or null for ADDR_NO_RANDOMIZE
    unsigned differ;      // which of mmap, vdso, brk, stack must differ (bits 0-3); the rest must match
    const char *what;
  } rows[] = {{"2", 0xf, "randomize_va_space 2: every placement differs between two execs"},
              {"1", 0xb, "randomize_va_space 1: all but the heap differ, the heap stays"},
              {"0", 0x0, "randomize_va_space 0: two execs place everything alike"},
              {nullptr, 0x0, "ADDR_NO_RANDOMIZE: two execs place everything alike"}};
  for (const auto &r : rows) {
    long old_persona = vu_syscall(NR_personality, 0xffffffff);
    if (r.setting) {
      long fd = sys_open(SYSCTL, O_WRONLY);
      sys_write((int)fd, r.setting, 1);
      sys_close((int)fd);
    } else {
      vu_syscall(NR_personality, 0x0040000);
    }
    // Three execs: a randomised placement has 12 bits at most, so two
    // execs alone pick the same one about once in 4096 runs.
    layout a, b, c;
    bool ran = run_layout(&a) && run_layout(&b) && run_layout(&c);
    unsigned differ = 0;
    for (int i = 0; ran && i < 4; i++) differ |= (a.a[i] != b.a[i] || a.a[i] != c.a[i]) << i;
    tap_ok(ran && differ == r.differ, "%s", r.what);
    if (ran && differ != r.differ) tap_diag("  %s  %s  %s", a.text, b.text, c.text);
    if (r.setting && r.setting[0] == '2') tap_diag("layout %s", a.text);
    vu_syscall(NR_personality, old_persona);
  }
  long fd = sys_open(SYSCTL, O_WRONLY);
  sys_write((int)fd, "2", 1);
  sys_close((int)fd);
}

// Free memory in KiB.
long free_kib() {
  unsigned long si[16] = {};
  if (vu_syscall(NR_sysinfo, (long)si) < 0) return -1;
  return (long)(si[5] * (si[13] ? si[13] : 1) / 1024);
}

// Eight copies of a program with 128 KiB of text, each having touched all
// of it, share the page-cache pages of its file: together they cost the
// text at most once beside their own few pages (private copies would cost
// 1 MiB). While they run, the file cannot be opened for writing.
// The held program's file: /bin/text_hold where the root is the initial
// RAM disk; elsewhere a copy on /tmp, since on the firmware's flash root
// opening for writing fails for the mount's sake, and on its overlay root
// it would copy the program up to the flash for good.
const char *text_hold_path() {
  static const char *path = nullptr;
  if (path) return path;
  path = "/bin/text_hold";
  vu_statfs root;
  constexpr unsigned RAMFS_MAGIC = 0x858458f6, TMPFS_MAGIC = 0x01021994;
  if (sys_statfs("/", &root) == 0 && (root.f_type == RAMFS_MAGIC || root.f_type == TMPFS_MAGIC)) return path;
  static char image[256 * 1024];
  long r = sys_open(path, O_RDONLY), n = 0, k;
  while (r >= 0 && (k = sys_read((int)r, image + n, sizeof image - (size_t)n)) > 0) n += k;
  if (r >= 0) sys_close((int)r);
  long c = sys_open("/tmp/text_hold", O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (c >= 0) {
    for (long off = 0; off < n;) {
      long m = sys_write((int)c, image + off, (size_t)(n - off));
      if (m <= 0) break;
      off += m;
    }
    sys_close((int)c);
  }
  return path = "/tmp/text_hold";
}

void shared_text() {
  const char *prog = text_hold_path();
  int ready[2], hold[2];
  if (vu_syscall(NR_pipe2, (long)ready, 0) < 0 || vu_syscall(NR_pipe2, (long)hold, 0) < 0) {
    tap_ok(false, "pipes for the held copies");
    return;
  }
  constexpr int COPIES = 8;
  long before = free_kib();
  long pids[COPIES];
  for (long &pid : pids) {
    pid = vu_syscall(NR_fork);
    if (pid == 0) {
      vu_syscall(NR_dup2, hold[0], 0);
      vu_syscall(NR_dup2, ready[1], 1);
      int fds[] = {ready[0], ready[1], hold[0], hold[1]};
      for (int fd : fds) sys_close(fd);
      char *av[] = {(char *)prog, nullptr};
      sys_execve(prog, av, no_env);
      vu_syscall(NR_exit, 127);
    }
  }
  sys_close(ready[1]);
  sys_close(hold[0]);
  int started = 0;
  char c;
  while (started < COPIES && sys_read(ready[0], &c, 1) == 1) started++;
  long after = free_kib();
  long w = sys_open(prog, O_WRONLY);
  tap_ok(w == -26, "a running program cannot be opened for writing: ETXTBSY");
  if (w >= 0) sys_close((int)w);
  sys_close(hold[1]);
  bool all_exited = true;
  for (long pid : pids) {
    int status = -1;
    vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
    all_exited = all_exited && status == 0;
  }
  sys_close(ready[0]);
  tap_ok(started == COPIES && all_exited, "eight copies of a 128 KiB program ran");
  long cost = before - after;
  if (!tap_ok(cost < 128 + COPIES * 48, "eight copies cost their text at most once (%ld KiB)", cost))
    tap_diag("  free %ld KiB before, %ld KiB with the copies", before, after);
  w = sys_open(prog, O_WRONLY);
  tap_ok(w >= 0, "once they are gone it opens for writing again");
  if (w >= 0) sys_close((int)w);
}

int main(int argc, char **argv, char **envp) {
  tap_ok(sys_getpid() == 1, "the first program is pid 1");
  tap_ok(argc >= 1 && !strcmp(argv[0], "/init"), "argv[0] is /init");
  // Descriptors 0, 1 and 2 are the console: each answers a terminal's TCGETS.
  static unsigned char termios_buf[64];
  int ttys = 0;
  for (int fd = 0; fd < 3; fd++) ttys += vu_syscall(NR_ioctl, fd, 0x540d, (long)termios_buf) == 0;
  tap_ok(ttys == 3, "descriptors 0-2 are the console");
  vu_syscall(NR_mkdir, (long)"/tmp", 0777);

  // Vectors of 0, 1 and 1000 strings reach main.
  char *env1[] = {(char *)"A=1", nullptr};
  char *none[] = {nullptr};
  char *one[] = {(char *)"/bin/exec_child", (char *)"count", nullptr};
  tap_ok(exit_code(run("/bin/exec_child", one, env1)) == ((2 + 7) & 0xff), "argv of 2, envp of 1");
  tap_ok(exit_code(run("/bin/exec_child", one, none)) == 2, "empty environment");
  big_argv[0] = (char *)"/bin/exec_child";
  big_argv[1] = (char *)"count";
  for (int i = 0; i < 1000; i++) {
    big_args[i][0] = 'x';
    big_argv[2 + i] = big_args[i];
  }
  tap_ok(exit_code(run("/bin/exec_child", big_argv, big_argv + 2)) == ((1002 + 7 * 1000) & 0xff),
        "1000 arguments and 1000 environment strings");
  // A program with an interpreter starts at the interpreter's entry, which
  // finds the program's in the auxiliary vector.
  char *iv[] = {(char *)"/bin/interp_main", (char *)"x", nullptr};
  tap_ok(exit_code(run("/bin/interp_main", iv, none)) == 0, "a program started through its interpreter");
  char *aux[] = {(char *)"/bin/exec_child", (char *)"auxv", nullptr};
  tap_ok(exit_code(run("/bin/exec_child", aux, env1)) == 0, "the auxiliary vector");
  // The stack top is randomised per exec, unless the personality says not.
  char *stk[] = {(char *)"/bin/exec_child", (char *)"stack", nullptr};
  long s1 = exit_code(run("/bin/exec_child", stk, none)), s2 = exit_code(run("/bin/exec_child", stk, none)),
       s3 = exit_code(run("/bin/exec_child", stk, none));
  tap_ok(!(s1 == s2 && s2 == s3), "randomised stack tops");
  long old_persona = vu_syscall(NR_personality, 0xffffffff);  // personality: query
  tap_ok(vu_syscall(NR_personality, 0x0040000) >= 0, "ADDR_NO_RANDOMIZE set");
  s1 = exit_code(run("/bin/exec_child", stk, none));
  s2 = exit_code(run("/bin/exec_child", stk, none));
  tap_ok(s1 == s2, "fixed stack top without randomisation");
  (void)vu_syscall(NR_personality, old_persona);
  // MMAP_PAGE_ZERO: the new program finds page 0 mapped; without it, not.
  char *pz[] = {(char *)"/bin/exec_child", (char *)"page0", nullptr};
  tap_ok(exit_code(run("/bin/exec_child", pz, none)) == 1, "page 0 is not mapped");
  (void)vu_syscall(NR_personality, 0x0100000);
  tap_ok(exit_code(run("/bin/exec_child", pz, none)) == 0, "MMAP_PAGE_ZERO maps page 0 for the new program");
  (void)vu_syscall(NR_personality, old_persona);

  // Scripts with and without an argument; a chain too deep; no interpreter.
  create_file("/tmp/s-arg", "#!/bin/exec_child script\n", 25, 0755);
  create_file("/tmp/s-plain", "#!/bin/exec_child  \t\n", 21, 0755);
  char *sa[] = {(char *)"/tmp/s-arg", (char *)"a1", nullptr};
  tap_ok(exit_code(run("/tmp/s-arg", sa, none)) == 0, "script with an argument");
  char *sp[] = {(char *)"/tmp/s-plain", (char *)"a1", nullptr};
  tap_ok(exit_code(run("/tmp/s-plain", sp, none)) == 42, "script without an argument");
  const char *chain[7] = {"/tmp/c0", "/tmp/c1", "/tmp/c2", "/tmp/c3", "/tmp/c4", "/tmp/c5", "/tmp/c6"};
  for (int i = 0; i < 6; i++) {
    char line[32];
    int n = snprintf(line, sizeof line, "#!%s\n", chain[i + 1]);
    create_file(chain[i], line, n, 0755);
  }
  create_file(chain[6], "#!/bin/exec_child\n", 18, 0755);
  char *cv[] = {(char *)"c", nullptr};
  tap_ok(sys_execve(chain[0], cv, none) == -40 || sys_execve(chain[0], cv, none) == -90, "a chain of 7 scripts");
  create_file("/tmp/no-interp", "#!/nonexistent\n", 15, 0755);
  tap_ok(sys_execve("/tmp/no-interp", cv, none) == -2, "missing interpreter: ENOENT");
  tap_ok(sys_execve("/nonexistent", cv, none) == -2, "missing file: ENOENT");
  tap_ok(sys_execve("/tmp", cv, none) == -13, "a directory: EACCES");
  create_file("/tmp/noexec", "#!/bin/exec_child\n", 18, 0644);
  tap_ok(sys_execve("/tmp/noexec", cv, none) == -13, "no execute permission: EACCES");
  // A mount without execution: the same script, executable, refused there.
  vu_syscall(NR_mkdir, (long)"/nx", 0755);
  tap_ok(vu_syscall(NR_mount, (long)"none", (long)"/nx", (long)"tmpfs", 8 /* MS_NOEXEC */, 0) == 0,
        "a no-exec tmpfs");
  create_file("/nx/script", "#!/bin/exec_child\n", 18, 0755);
  tap_ok(sys_execve("/nx/script", cv, none) == -13, "a program on a no-exec mount: EACCES");

  // Broken ELF files: the caller survives each.
  unsigned char elf[52 + 32] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  create_file("/tmp/short-elf", elf, 20, 0755);
  tap_ok(sys_execve("/tmp/short-elf", cv, none) == -8, "truncated ELF header: ENOEXEC");
  elf[16] = 0, elf[17] = 2;             // ET_EXEC
  elf[18] = 0, elf[19] = 8;             // EM_MIPS
  elf[28 + 3] = 52;                     // e_phoff
  elf[42 + 1] = 32;                     // e_phentsize
  elf[44] = 0, elf[45] = 200;           // e_phnum
  create_file("/tmp/many-phdrs", elf, sizeof elf, 0755);
  tap_ok(sys_execve("/tmp/many-phdrs", cv, none) == -8, "too many program headers: ENOEXEC");
  elf[45] = 1;
  unsigned char *ph = elf + 52;
  ph[3] = 1;                                  // PT_LOAD
  ph[8] = 0, ph[9] = 0x40;                    // p_vaddr 0x400000
  ph[16 + 2] = 0x10;                          // p_filesz 0x1000
  ph[20 + 3] = 0x10;                          // p_memsz 0x10
  ph[24 + 3] = 5;
  elf[24] = 0, elf[25] = 0x40;                // e_entry 0x400000
  create_file("/tmp/fsz-elf", elf, sizeof elf, 0755);
  // An ABI-flags record shorter than its 24 bytes is refused before the
  // point of no return.
  static unsigned char abi_elf[52 + 32];
  memcpy(abi_elf, elf, sizeof abi_elf);
  unsigned char *aph = abi_elf + 52;
  aph[0] = 0x70, aph[1] = 0, aph[2] = 0, aph[3] = 3;  // PT_MIPS_ABIFLAGS
  aph[16 + 2] = 0, aph[16 + 3] = 20;                  // p_filesz 20
  create_file("/tmp/abi-elf", abi_elf, sizeof abi_elf, 0755);
  tap_ok(sys_execve("/tmp/abi-elf", cv, none) == -22, "an ABI-flags record of 20 bytes: EINVAL");
  // Interpreter headers are checked before the point of no return: a size
  // outside 2..4096, a missing terminator, a missing file and a file that
  // is not a MIPS ELF each leave the caller running.
  struct {
    const char *path, *interp;
    unsigned size;
    long want;
    const char *what;
  } interps[] = {
      {"/tmp/interp-1", "/", 1, -8, "a one-byte interpreter name: ENOEXEC"},
      {"/tmp/interp-unterminated", "/etc/issue", 10, -8, "an unterminated interpreter name: ENOEXEC"},
      {"/tmp/interp-missing", "/nonexistent", 13, -2, "a missing interpreter: ENOENT"},
      {"/tmp/interp-noexec", "/etc/issue", 11, -13, "an interpreter without execute permission: EACCES"},
      {"/tmp/interp-short", "/tmp/text19", 12, -5, "an interpreter shorter than an ELF header: EIO"},
      {"/tmp/interp-not-elf", "/tmp/text64", 12, -84, "an interpreter that is not ELF: ELIBBAD"},
      {"/tmp/interp-self-dir", "/tmp", 5, -13, "a directory as interpreter: EACCES"},
  };
  static char text64[64];
  memset(text64, 'x', sizeof text64);
  create_file("/tmp/text64", text64, sizeof text64, 0755);
  create_file("/tmp/text19", text64, 19, 0755);
  for (auto &c : interps) {
    static unsigned char ie[52 + 64 + 32];
    memset(ie, 0, sizeof ie);
    memcpy(ie, elf, 52);
    ie[45] = 2;                                    // e_phnum
    memcpy(ie + 52 + 32, elf + 52, 32);            // the PT_LOAD second
    unsigned char *ip = ie + 52;
    ip[3] = 3;                                     // PT_INTERP
    ip[4 + 3] = 52 + 64;                           // p_offset
    ip[16 + 3] = (unsigned char)c.size;            // p_filesz
    memcpy(ie + 52 + 64, c.interp, strlen(c.interp));
    create_file(c.path, ie, sizeof ie, 0755);
    tap_ok(sys_execve(c.path, cv, none) == c.want, "%s", c.what);
  }
  long st = run("/tmp/fsz-elf", cv, none);
  tap_ok((st & 0x7f) == 11, "file size above memory size: killed by SIGSEGV");

  // Close-on-exec descriptors go, others stay.
  long a = sys_open("/etc/issue", O_RDONLY | O_CLOEXEC), b = sys_open("/etc/issue", O_RDONLY);
  tap_ok(a >= 0 && a < 10 && b >= 0 && b < 10, "two descriptors open");
  char fa[2] = {(char)('0' + a), 0}, fb[2] = {(char)('0' + b), 0};
  char *fv[] = {(char *)"/bin/exec_child", (char *)"fds", fa, fb, nullptr};
  tap_ok(exit_code(run("/bin/exec_child", fv, none)) == 0, "close-on-exec descriptor gone, the other kept");
  sys_close((int)a);
  sys_close((int)b);

  exec_with_shared_handlers();
  exec_from_main_thread();
  exec_from_other_thread();
  exec_drops_timer_signals();
  shared_text();

  // The old address space is gone after the exec.
  long m = vu_syscall(NR_mmap, (long)MARKER, 4096, 3, 0x812, -1, 0);  // private anonymous fixed
  tap_ok(m == (long)MARKER, "marker page mapped");
  char *mv[] = {(char *)"/bin/exec_child", (char *)"marker", nullptr};
  tap_ok(exit_code(run("/bin/exec_child", mv, none)) == 0, "the marker page is absent after exec");

  // The stack limit bounds the argument area beyond 128 KiB: 200 strings of
  // 1000 bytes fit under the default limit, not under a quarter of 400 KiB.
  static char long_str[1000];
  memset(long_str, 'y', sizeof long_str - 1);
  static char *long_argv[203];
  long_argv[0] = (char *)"/bin/exec_child";
  long_argv[1] = (char *)"count";
  for (int i = 0; i < 200; i++) long_argv[2 + i] = long_str;
  tap_ok(exit_code(run("/bin/exec_child", long_argv, none)) == (202 & 0xff), "200 KiB of arguments");
  unsigned long stack[2], small[2] = {400 * 1024, 400 * 1024};
  vu_syscall(NR_getrlimit, 3, (long)stack);
  tap_ok(vu_syscall(NR_setrlimit, 3, (long)small) == 0, "stack limit lowered");
  tap_ok(sys_execve("/bin/exec_child", long_argv, none) == -7, "arguments over a quarter of the stack limit: E2BIG");
  vu_syscall(NR_setrlimit, 3, (long)stack);
  // The descriptor limit: no descriptor at or above it. The console's
  // descriptors stay below it.
  long lowest = sys_open("/etc/issue", O_RDONLY);
  sys_close((int)lowest);
  unsigned long files[2], few[2] = {(unsigned long)lowest + 2, (unsigned long)lowest + 2};
  vu_syscall(NR_getrlimit, 5, (long)files);
  tap_ok(vu_syscall(NR_setrlimit, 5, (long)few) == 0, "descriptor limit lowered to 2 above the open ones");
  long fds[3];
  for (int i = 0; i < 3; i++) fds[i] = sys_open("/etc/issue", O_RDONLY);
  tap_ok(fds[0] >= 0 && fds[1] >= 0 && fds[2] == -24, "the third open gives EMFILE");
  for (int i = 0; i < 2; i++) sys_close((int)fds[i]);
  vu_syscall(NR_setrlimit, 5, (long)files);

  randomised_layouts();
  return tap_finish();
}
