// The benchmark /init: reads the cycle counter (one count per two emulated
// instructions since reset) as early as it can, then times a fork whose
// child executes /bin/hello, up to the child's status in the parent's
// wait. With no console to print on, the figures leave through the
// restart command, which the kernel prints.
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

int main(int, char **, char **) {
  unsigned at_init = cycles();
  unsigned best = ~0u;
  for (int i = 0; i < 3; i++) {
    unsigned t0 = cycles();
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      char *argv[] = {(char *)"/bin/hello", nullptr};
      char *envp[] = {nullptr};
      sys_execve("/bin/hello", argv, envp);
      vu_syscall(NR_exit, 127);
    }
    int status = -1;
    vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
    unsigned t1 = cycles();
    if (status != 0) return 1;
    if (t1 - t0 < best) best = t1 - t0;
  }
  char line[96];
  snprintf(line, sizeof line, "bench boot_to_init=%u exec_hello=%u", at_init * 2, best * 2);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 2;
}
