// The local-socket benchmarks' /init: one byte sent to a child over a
// stream socket pair and returned, 256 round trips after 16 to warm up;
// then one 64-byte datagram sent and received by this process over a
// datagram pair, 256 times after 16. Figures are means in emulated
// instructions (the cycle counter counts one per two) and leave through
// the restart command, which the kernel prints.
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

// The profiler's window over the stream loop (tools/profile-bench finds
// them by name); outside the cycle-counter readings, so no figure changes.
extern "C" __attribute__((noinline)) void bench_window_begin() { asm volatile("" ::: "memory"); }
extern "C" __attribute__((noinline)) void bench_window_end() { asm volatile("" ::: "memory"); }

namespace {
constexpr int WARM = 16, ROUNDS = 256;
}  // namespace

int main(int, char **, char **) {
  int sv[2];
  if (sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) return 1;
  long pid = vu_syscall(NR_fork);
  if (pid < 0) return 2;
  char msg[64] = {};
  if (pid == 0) {
    sys_close(sv[0]);
    while (sys_read(sv[1], msg, 1) == 1 && msg[0] != 'q') sys_write(sv[1], msg, 1);
    vu_syscall(NR_exit, 0);
  }
  sys_close(sv[1]);
  unsigned t0 = 0;
  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) {
      bench_window_begin();
      t0 = cycles();
    }
    msg[0] = 'p';
    if (sys_write(sv[0], msg, 1) != 1 || sys_read(sv[0], msg, 1) != 1 || msg[0] != 'p') return 3;
  }
  unsigned t1 = cycles();
  bench_window_end();
  msg[0] = 'q';
  sys_write(sv[0], msg, 1);
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  if (status != 0) return 4;
  sys_close(sv[0]);
  unsigned pingpong = (t1 - t0) * 2 / ROUNDS;

  if (sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv)) return 5;
  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) t0 = cycles();
    if (sys_send(sv[0], msg, 64, 0) != 64 || sys_recv(sv[1], msg, sizeof msg, 0) != 64) return 6;
  }
  t1 = cycles();
  unsigned dgram = (t1 - t0) * 2 / ROUNDS;
  char line[96];
  snprintf(line, sizeof line, "bench unix_stream_pingpong=%u unix_dgram_send_recv=%u", pingpong, dgram);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 7;
}
