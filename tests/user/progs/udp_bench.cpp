// The UDP benchmark's /init: "lo" gets 127.0.0.1, then one 64-byte
// datagram is sent and read back by this program, 256 rounds after 16 to
// warm up: once with send() on a connected socket and recv(), once with
// sendmsg() naming the destination and recvmsg() asking for the sender;
// then the first again between two IPv6 sockets on ::1, which "lo" holds
// once it is up.
// Figures are means in emulated instructions (the cycle counter counts one
// per two) and leave through the restart command, which the kernel prints.
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

// The profiler's window over one measured loop (tools/profile-bench finds
// them by name); outside the cycle-counter readings, so no figure changes.
extern "C" __attribute__((noinline)) void bench_window_begin() { asm volatile("" ::: "memory"); }
extern "C" __attribute__((noinline)) void bench_window_end() { asm volatile("" ::: "memory"); }

namespace {
constexpr int WARM = 16, ROUNDS = 256;
constexpr unsigned LOOPBACK = 0x7f000001;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;
  unsigned addr;
  unsigned char zero[8];
};
struct sockaddr_in6 {
  unsigned short family;
  unsigned short port;
  unsigned flowinfo;
  unsigned char addr[16];
  unsigned scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
struct ifreq4 {
  char name[16];
  union {
    sockaddr_in4 addr;
    short flags;
  };
};

long ioctl(int fd, unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, fd, cmd, (long)arg); }

bool loopback_up(int fd) {
  ifreq4 r = {};
  strcpy(r.name, "lo");
  r.addr = sockaddr_in4{2, 0, LOOPBACK, {}};
  if (ioctl(fd, SIOCSIFADDR, &r)) return false;
  memset(&r, 0, sizeof r);
  strcpy(r.name, "lo");
  r.flags = 1;
  return ioctl(fd, SIOCSIFFLAGS, &r) == 0;
}
}  // namespace

int main(int, char **, char **) {
  int srv = (int)sys_socket(AF_INET, SOCK_DGRAM, 0), cli = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  if (srv < 0 || cli < 0 || !loopback_up(srv)) return 1;
  sockaddr_in4 at = {2, 9000, LOOPBACK, {}};
  if (sys_bind(srv, &at, sizeof at) || sys_connect(cli, &at, sizeof at)) return 2;
  char msg[64] = {}, in[64];
  unsigned t0 = 0;
  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) t0 = cycles();
    if (sys_send(cli, msg, 64, 0) != 64 || sys_recv(srv, in, sizeof in, 0) != 64) return 3;
  }
  unsigned t1 = cycles();
  unsigned send_recv = (t1 - t0) * 2 / ROUNDS;

  int free_cli = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  vu_iovec out_iov = {msg, 64}, in_iov = {in, sizeof in};
  sockaddr_in4 from;
  vu_msghdr out = {&at, sizeof at, &out_iov, 1, nullptr, 0, 0};
  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) t0 = cycles();
    vu_msghdr rm = {&from, sizeof from, &in_iov, 1, nullptr, 0, 0};
    if (sys_sendmsg(free_cli, &out, 0) != 64 || sys_recvmsg(srv, &rm, 0) != 64) return 4;
  }
  t1 = cycles();
  unsigned msg_round = (t1 - t0) * 2 / ROUNDS;

  int srv6 = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0), cli6 = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  if (srv6 < 0 || cli6 < 0) return 6;
  sockaddr_in6 at6 = {AF_INET6, 9001, 0, {}, 0};
  at6.addr[15] = 1;
  if (sys_bind(srv6, &at6, sizeof at6) || sys_connect(cli6, &at6, sizeof at6)) return 7;
  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) {
      bench_window_begin();
      t0 = cycles();
    }
    if (sys_send(cli6, msg, 64, 0) != 64 || sys_recv(srv6, in, sizeof in, 0) != 64) return 8;
  }
  t1 = cycles();
  bench_window_end();
  unsigned send_recv6 = (t1 - t0) * 2 / ROUNDS;
  char line[128];
  snprintf(line, sizeof line, "bench udp_send_recv_64=%u udp_sendmsg_recvmsg=%u udp6_send_recv_64=%u", send_recv,
           msg_round, send_recv6);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 9;
}
