// The socket benchmark's /init: a 64-byte netlink message sent to a child
// over the user-socket protocol and returned, 256 round trips after 16 to
// warm up; then socket(16, 3, 2) and close, 256 times after 16. Figures
// are means in emulated instructions (the cycle counter counts one per two)
// and leave through the restart command, which the kernel prints.
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

// The profiler's window over the round trips (tools/profile-bench finds
// them by name); outside the cycle-counter readings, so no figure changes.
extern "C" __attribute__((noinline)) void bench_window_begin() { asm volatile("" ::: "memory"); }
extern "C" __attribute__((noinline)) void bench_window_end() { asm volatile("" ::: "memory"); }

namespace {
constexpr int WARM = 16, ROUNDS = 256;
constexpr unsigned PARENT = 9001, CHILD = 9002;

int bound(unsigned port) {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
  sockaddr_nl a = {AF_NETLINK, 0, port, 0};
  if (fd < 0 || sys_bind(fd, &a, sizeof a)) return -1;
  return fd;
}
}  // namespace

int main(int, char **, char **) {
  int p = bound(PARENT), c = bound(CHILD);
  if (p < 0 || c < 0) return 1;
  sockaddr_nl to_child = {AF_NETLINK, 0, CHILD, 0}, to_parent = {AF_NETLINK, 0, PARENT, 0};
  long pid = vu_syscall(NR_fork);
  if (pid < 0) return 2;
  char msg[64] = {};
  if (pid == 0) {
    while (sys_recv(c, msg, sizeof msg, 0) == 64 && msg[0] != 'q') sys_sendto(c, msg, 64, 0, &to_parent, 12);
    vu_syscall(NR_exit, 0);
  }
  unsigned t0 = 0;
  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) {
      bench_window_begin();
      t0 = cycles();
    }
    msg[0] = 'p';
    if (sys_sendto(p, msg, 64, 0, &to_child, 12) != 64 || sys_recv(p, msg, sizeof msg, 0) != 64 || msg[0] != 'p')
      return 3;
  }
  unsigned t1 = cycles();
  bench_window_end();
  msg[0] = 'q';
  sys_sendto(p, msg, 64, 0, &to_child, 12);
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  if (status != 0) return 4;
  unsigned pingpong = (t1 - t0) * 2 / ROUNDS;

  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) t0 = cycles();
    int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
    if (fd < 0 || sys_close(fd)) return 5;
  }
  t1 = cycles();
  unsigned create_close = (t1 - t0) * 2 / ROUNDS;
  char line[96];
  snprintf(line, sizeof line, "bench netlink_user_pingpong=%u socket_create_close=%u", pingpong, create_close);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 6;
}
