// The epoll benchmark's /init: epoll_wait on an instance holding one ready
// level-triggered pipe among eight watched ones, from before the call until
// it is back with its one event. The best of 64. The cycle counter counts
// one per two emulated instructions; the figure leaves through the restart
// command, which the kernel prints.
#include <vu/notify.h>
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

int main(int, char **, char **) {
  int ep = (int)vu_syscall(NR_epoll_create1, 0);
  if (ep < 0) return 1;
  int fds[8][2];
  for (int i = 0; i < 8; i++) {
    if (vu_syscall(NR_pipe2, (long)fds[i], 0)) return 2;
    epoll_event ev = {1, 0, (unsigned long long)i};
    if (vu_syscall(NR_epoll_ctl, ep, 1, fds[i][0], (long)&ev)) return 3;
  }
  sys_write(fds[5][1], "x", 1);
  unsigned best = ~0u;
  for (int i = 0; i < 64; i++) {
    epoll_event out[8];
    unsigned t0 = cycles();
    long n = vu_syscall(NR_epoll_wait, ep, (long)out, 8, 0);
    unsigned t1 = cycles();
    if (n != 1 || out[0].data != 5) return 4;
    if (t1 - t0 < best) best = t1 - t0;
  }
  char line[80];
  snprintf(line, sizeof line, "bench epoll_wait_ready=%u", best * 2);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 5;
}
