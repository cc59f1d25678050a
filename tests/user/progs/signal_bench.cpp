// The signal and futex benchmark's /init: kill(getpid(), SIGUSR1) with a
// handler installed, from before the call until control is back after it
// (the handler and its return through the vDSO included); and one
// uncontended FUTEX_WAKE plus one FUTEX_WAIT that returns EAGAIN. The best
// of 64 each. The cycle counter counts one per two emulated instructions;
// the figures leave through the restart command, which the kernel prints.
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {
volatile int hits;
void on_usr1(int) { hits = hits + 1; }
}  // namespace

int main(int, char **, char **) {
  struct {
    unsigned flags;
    void (*handler)(int);
    unsigned mask[4];
  } act = {0, on_usr1, {0, 0, 0, 0}};
  if (vu_syscall(NR_rt_sigaction, 16, (long)&act, 0, 16)) return 1;
  long me = sys_getpid();
  unsigned best = ~0u;
  for (int i = 0; i < 64; i++) {
    unsigned t0 = cycles();
    vu_syscall(NR_kill, me, 16);
    unsigned t1 = cycles();
    if (t1 - t0 < best) best = t1 - t0;
  }
  if (hits != 64) return 2;
  static unsigned word = 1;
  unsigned fbest = ~0u;
  for (int i = 0; i < 64; i++) {
    unsigned t0 = cycles();
    long w = vu_syscall(NR_futex, (long)&word, 1 | 128, 1);
    long r = vu_syscall(NR_futex, (long)&word, 0 | 128, 0);
    unsigned t1 = cycles();
    if (w != 0 || r != -11) return 4;
    if (t1 - t0 < fbest) fbest = t1 - t0;
  }
  char line[80];
  snprintf(line, sizeof line, "bench signal_roundtrip=%u futex_wake_wait=%u", best * 2, fbest * 2);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 3;
}
