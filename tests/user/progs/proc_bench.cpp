// The /proc benchmark's /init: an open, a read and a close of
// /proc/self/stat, the best of 32, from before the open until the close is
// back. The cycle counter counts one per two emulated instructions; the
// figure leaves through the restart command, which the kernel prints.
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {
char buf[1024];
}  // namespace

int main(int, char **, char **) {
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  if (vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) return 1;
  unsigned best = ~0u;
  for (int i = 0; i < 32; i++) {
    unsigned t0 = cycles();
    int fd = (int)sys_open("/proc/self/stat", O_RDONLY);
    long n = sys_read(fd, buf, sizeof buf);
    sys_close(fd);
    unsigned t1 = cycles();
    if (fd < 0 || n < 50) return 2;
    if (t1 - t0 < best) best = t1 - t0;
  }
  char line[80];
  snprintf(line, sizeof line, "bench proc_stat_read=%u", best * 2);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 3;
}
