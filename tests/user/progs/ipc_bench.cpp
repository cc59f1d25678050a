// The System V IPC benchmark's /init: a 64-byte message bounced between two
// processes over two queues. Half of one bounce is one msgsnd and its
// msgrcv in the other process, switches included: the best of 64. The cycle
// counter counts one per two emulated instructions; the figure leaves
// through the restart command, which the kernel prints.
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {
long ipc(long call, long first, long second, long third, const void *ptr, long fifth) {
  return vu_syscall(NR_ipc, call, first, second, third, (long)ptr, fifth);
}
struct msgbuf {
  long type;
  char text[64];
};
}  // namespace

int main(int, char **, char **) {
  long ping = ipc(13, 0, 0600, 0, nullptr, 0);
  long pong = ipc(13, 0, 0600, 0, nullptr, 0);
  if (ping < 0 || pong < 0) return 1;
  constexpr int rounds = 64;
  long pid = vu_syscall(NR_fork);
  msgbuf m = {1, {}};
  if (pid == 0) {
    for (int i = 0; i < rounds; i++) {
      if (ipc(12 | 1 << 16, ping, 64, 0, &m, 0) != 64) vu_syscall(NR_exit, 2);
      if (ipc(11, pong, 64, 0, &m, 0)) vu_syscall(NR_exit, 3);
    }
    vu_syscall(NR_exit, 0);
  }
  unsigned best = ~0u;
  for (int i = 0; i < rounds; i++) {
    unsigned t0 = cycles();
    if (ipc(11, ping, 64, 0, &m, 0)) return 4;
    if (ipc(12 | 1 << 16, pong, 64, 0, &m, 0) != 64) return 5;
    unsigned t1 = cycles();
    if (t1 - t0 < best) best = t1 - t0;
  }
  int status = -1;
  if (vu_syscall(NR_wait4, pid, (long)&status, 0, 0) != pid || status) return 6;
  char line[80];
  snprintf(line, sizeof line, "bench sysv_msg_roundtrip=%u", best);  // half of 2 * best
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 7;
}
