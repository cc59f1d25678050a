// The signal benchmark's /init: kill(getpid(), SIGUSR1) with a handler
// installed, from before the call until control is back after it (the
// handler and its return through the vDSO included), the best of 64. The
// cycle counter counts one per two emulated instructions; the figure
// leaves through the restart command, which the kernel prints.
#include <vu/stdio.h>
#include <vu/syscall.h>

namespace {
unsigned cycles() {
  unsigned v;
  __asm__ __volatile__(".set push\n.set mips32r2\nrdhwr %0, $2\n.set pop" : "=r"(v));
  return v;
}
volatile int hits;
void on_usr1(int) { hits = hits + 1; }
}  // namespace

int main(int, char **, char **) {
  struct {
    unsigned flags;
    void (*handler)(int);
    unsigned mask[4];
  } act = {0, on_usr1, {0, 0, 0, 0}};
  if (vu_syscall(4194, 16, (long)&act, 0, 16)) return 1;
  long me = sys_getpid();
  unsigned best = ~0u;
  for (int i = 0; i < 64; i++) {
    unsigned t0 = cycles();
    vu_syscall(NR_kill, me, 16);
    unsigned t1 = cycles();
    if (t1 - t0 < best) best = t1 - t0;
  }
  if (hits != 64) return 2;
  char line[64];
  snprintf(line, sizeof line, "bench signal_roundtrip=%u", best * 2);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 3;
}
