// /init of the out-of-memory archive: a child maps anonymous memory and
// touches every page until the kernel runs out; the out-of-memory killer
// must pick it (init can never be chosen), and init sees it die of
// SIGKILL. Then the memory is back: a second child that takes a few pages
// exits normally, and a second hog is killed the same way. A big process
// with a small child loses the child first, then goes itself. With
// vm.oom_kill_allocating_task set, the hog that asks is killed even beside
// a bigger process, and vm.oom_dump_tasks 0 leaves out the task table.
// Powers the board off when every check passed; otherwise exits with the
// number of the first failed check.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/mman.h>
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr long CHUNK = 2 * 1024 * 1024;

// Takes memory until the kernel has none left; never returns on its own.
// Each mapping is granted while memory is still free (the commit check
// looks at one request at a time), and only then touched: together they
// promise far more than there is.
[[noreturn]] void hog() {
  long regions[64];
  for (;;) {
    int n = 0;
    while (n < 64) {
      long addr = vu_syscall(NR_mmap2, 0, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (addr < 0 && addr > -4096) break;
      regions[n++] = addr;
    }
    if (!n) vu_syscall(NR_exit, 3);
    for (int i = 0; i < n; i++)
      for (long off = 0; off < CHUNK; off += 4096) ((volatile char *)regions[i])[off] = 1;
  }
}

// A small, well-behaved user of memory: 16 pages, then a normal exit.
[[noreturn]] void modest() {
  long addr = vu_syscall(NR_mmap2, 0, 16 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (addr < 0 && addr > -4096) vu_syscall(NR_exit, 2);
  for (long off = 0; off < 16 * 4096; off += 4096) ((volatile char *)addr)[off] = (char)off;
  vu_syscall(NR_exit, 0);
  __builtin_unreachable();
}

// A big process with a small child of its own: the killer picks the big
// one and takes the child instead; the parent, still growing, goes next.
[[noreturn]] void parent_of_small_child() {
  // The child comes first, while the parent is still small: a copy of a
  // big writable address space would not pass the commit check.
  if (vu_syscall(NR_fork) == 0) {
    for (;;) {
      long ts[2] = {1, 0};
      vu_syscall(NR_nanosleep, (long)ts, 0);
    }
  }
  hog();
}

// Free memory in bytes.
unsigned long free_bytes() {
  unsigned long si[16] = {};
  vu_syscall(NR_sysinfo, (long)si);
  return si[5] * (si[13] ? si[13] : 1);
}

// Holds `bytes` of touched memory, says so through fd, then only sleeps.
[[noreturn]] void bystander(unsigned long bytes, int fd) {
  for (unsigned long taken = 0; taken + CHUNK <= bytes; taken += CHUNK) {
    long addr = vu_syscall(NR_mmap2, 0, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr < 0 && addr > -4096) vu_syscall(NR_exit, 4);
    for (long off = 0; off < CHUNK; off += 4096) ((volatile char *)addr)[off] = 1;
  }
  sys_write(fd, "r", 1);
  for (;;) {
    long ts[2] = {1, 0};
    vu_syscall(NR_nanosleep, (long)ts, 0);
  }
}

long spawn(void (*fn)()) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) fn();
  return pid;
}

void killed_hog(const char *what) {
  long pid = spawn(hog);
  tap_ok(pid > 0, "fork of a memory hog");
  if (pid <= 0) return;
  long status = wait_status(pid);
  tap_diag("hog %ld ended with status 0x%lx", pid, status);
  // Killed by a signal, not exited; the signal is SIGKILL.
  tap_ok(status >= 0 && (status & 0x7f) == SIGKILL, "%s", what);
}

void allocating_task_is_killed() {
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  tap_ok(vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) == 0 &&
             write_file("/proc/sys/vm/oom_kill_allocating_task", "1") == 1 &&
             write_file("/proc/sys/vm/oom_dump_tasks", "0") == 1,
         "kill the allocating task, without the task table");
  int fds[2];
  tap_ok(vu_syscall(NR_pipe2, (long)fds, 0) == 0, "a pipe to hear from the bystander");
  unsigned long share = free_bytes() / 5 * 3;
  long big = vu_syscall(NR_fork);
  if (big == 0) bystander(share, fds[1]);
  char c = 0;
  tap_ok(big > 0 && sys_read(fds[0], &c, 1) == 1, "a bystander holds most of the free memory");
  long pid = spawn(hog);
  long status = pid > 0 ? wait_status(pid) : -1;
  tap_ok(status >= 0 && (status & 0x7f) == SIGKILL, "the hog that asks for memory is killed");
  int big_status = -1;
  tap_ok(vu_syscall(NR_wait4, big, (long)&big_status, WNOHANG, 0) == 0, "the bigger bystander is spared");
  vu_syscall(NR_kill, big, SIGKILL);
  (void)wait_status(big);
  write_file("/proc/sys/vm/oom_kill_allocating_task", "0");
  write_file("/proc/sys/vm/oom_dump_tasks", "1");
}

}  // namespace

int main(int, char **, char **) {
  killed_hog("the out-of-memory killer ends the hog with SIGKILL");
  long pid = spawn(modest);
  tap_ok(pid > 0 && wait_status(pid) == 0, "after the kill memory is back for a modest program");
  killed_hog("a second hog is killed the same way");

  pid = spawn(parent_of_small_child);
  long status = pid > 0 ? wait_status(pid) : -1;
  tap_ok(status >= 0 && (status & 0x7f) == SIGKILL, "a big parent is killed after its child was sacrificed");
  // The child, killed first, came to init when its parent died.
  int child_status = -1;
  long child = vu_syscall(NR_wait4, -1, (long)&child_status, 0, 0);
  tap_ok(child > 0 && child != pid && (child_status & 0x7f) == SIGKILL,
         "the sacrificed child died of SIGKILL");
  allocating_task_is_killed();
  return tap_finish();
}
