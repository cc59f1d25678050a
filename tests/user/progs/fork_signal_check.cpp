// A forked child's signal handler returns through the vDSO trampoline of
// the address space it inherited: the handler runs, the interrupted sleep
// ends with EINTR and the child exits normally.
#include <vu/signal.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

struct timespec32 {
  long sec, nsec;
};

volatile int handled;
void on_usr1(int) { handled = 1; }

}  // namespace

int main(int, char **, char **) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    ksigaction a = {0, (void *)on_usr1, {0, 0, 0, 0}};
    vu_syscall(NR_rt_sigaction, SIGUSR1, (long)&a, 0, 16);
    timespec32 ts = {5, 0};
    long r = vu_syscall(NR_nanosleep, (long)&ts, 0);
    vu_syscall(NR_exit, handled == 1 && r == -4 ? 0 : 1);
  }
  timespec32 pause = {0, 100000000};
  vu_syscall(NR_nanosleep, (long)&pause, 0);
  vu_syscall(NR_kill, pid, SIGUSR1);
  int status = -1;
  vu_syscall(NR_waitpid, pid, (long)&status, 0);
  bool ok = tap_ok(status == 0, "the child's handler ran and its sleep ended with EINTR (status %x)", status);
  tap_done();
  if (ok) vu_syscall(NR_reboot, 0xfee1dead, 672274793, 0x4321fedc, 0);
  return 1;
}
