// The pipe benchmark's /init: one byte sent to a child over one pipe and
// returned over another, 256 round trips after 16 to warm up; the figure
// is the mean per round trip, both processes' system calls and the two
// switches included. The cycle counter counts one per two emulated
// instructions; the figure leaves through the restart command, which the
// kernel prints.
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {
constexpr int WARM = 16, ROUNDS = 256;
}  // namespace

int main(int, char **, char **) {
  int to_child[2], to_parent[2];
  if (vu_syscall(NR_pipe2, (long)to_child, 0) || vu_syscall(NR_pipe2, (long)to_parent, 0)) return 1;
  long pid = vu_syscall(NR_fork);
  if (pid < 0) return 2;
  char c = 0;
  if (pid == 0) {
    while (sys_read(to_child[0], &c, 1) == 1 && c != 'q') sys_write(to_parent[1], &c, 1);
    vu_syscall(NR_exit, 0);
  }
  unsigned t0 = 0;
  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) t0 = cycles();
    c = 'p';
    if (sys_write(to_child[1], &c, 1) != 1 || sys_read(to_parent[0], &c, 1) != 1 || c != 'p') return 3;
  }
  unsigned t1 = cycles();
  sys_write(to_child[1], "q", 1);
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  if (status != 0) return 4;
  char line[80];
  snprintf(line, sizeof line, "bench pipe_pingpong=%u", (t1 - t0) * 2 / ROUNDS);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 5;
}
