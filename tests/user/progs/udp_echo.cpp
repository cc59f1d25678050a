// /init of the UDP echo archive: configures the board's first Ethernet
// device (10.231.1.1/24) through the address ioctls and serves a UDP echo
// on port 7777: every datagram goes back to its sender. A datagram "call"
// also makes the board the client: it sends "board calling" from a socket
// of its own to the sender's address, port 7778. "quit" powers the board
// off. Two requests change the answer: "cork" comes back as one datagram
// corked from 100 bytes of 'a' and 200 of 'b' (MSG_MORE, then a plain
// send); "nocheck" is echoed without a checksum (SO_NO_CHECK).
#include <vu/errno.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c, SIOCGIFFLAGS = 0x8913;
constexpr short IFF_UP = 0x1;
constexpr unsigned BOARD = 0x0ae70101u, MASK = 0xffffff00u;  // 10.231.1.1/24
constexpr unsigned short ECHO_PORT = 7777, CALL_PORT = 7778;
constexpr int MSG_MORE = 0x8000, SO_NO_CHECK = 0xb;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order, as written on this big-endian board
  unsigned addr;
  unsigned char zero[8];
};
struct ifreq_addr {
  char name[16];
  sockaddr_in4 addr;
};
struct ifreq_flags {
  char name[16];
  short flags;
  char pad[14];
};

long ioctl(int fd, unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, fd, cmd, (long)arg); }

long set_addr(int fd, const char *dev, unsigned cmd, unsigned value) {
  ifreq_addr r = {};
  strcpy(r.name, dev);
  r.addr.family = AF_INET;
  r.addr.addr = value;
  return ioctl(fd, cmd, &r);
}

long bring_up(int fd, const char *dev) {
  ifreq_flags r = {};
  strcpy(r.name, dev);
  long err = ioctl(fd, SIOCGIFFLAGS, &r);
  if (err) return err;
  r.flags |= IFF_UP;
  return ioctl(fd, SIOCSIFFLAGS, &r);
}

char buf[65536];

}  // namespace

int main(int, char **, char **) {
  int ctl = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  long e1 = bring_up(ctl, "lo");
  long e2 = set_addr(ctl, "eth0", SIOCSIFADDR, BOARD);
  long e3 = set_addr(ctl, "eth0", SIOCSIFNETMASK, MASK);
  long e4 = bring_up(ctl, "eth0");
  printf("udp_echo: configured (lo %ld, address %ld, mask %ld, up %ld)\n", e1, e2, e3, e4);

  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in4 me = {AF_INET, ECHO_PORT, 0, {}};
  long b = sys_bind(fd, &me, sizeof me);
  printf("udp_echo: bound port %u: %ld\n", ECHO_PORT, b);
  printf("udp_echo: ready\n");
  for (;;) {
    sockaddr_in4 from = {};
    int flen = sizeof from;
    long n = sys_recvfrom(fd, buf, sizeof buf, 0, &from, &flen);
    if (n < 0) {
      printf("udp_echo: receive: %ld\n", n);
      continue;
    }
    long s;
    if (n == 4 && memcmp(buf, "cork", 4) == 0) {
      memset(buf, 'a', 100);
      memset(buf + 100, 'b', 200);
      s = sys_sendto(fd, buf, 100, MSG_MORE, &from, sizeof from);
      if (s == 100) s = sys_sendto(fd, buf + 100, 200, 0, &from, sizeof from);
    } else if (n == 7 && memcmp(buf, "nocheck", 7) == 0) {
      int on = 1, off = 0;
      sys_setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
      s = sys_sendto(fd, buf, (unsigned)n, 0, &from, sizeof from);
      sys_setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &off, sizeof off);
    } else {
      s = sys_sendto(fd, buf, (unsigned)n, 0, &from, sizeof from);
    }
    printf("udp_echo: %ld bytes from %u.%u.%u.%u:%u, echoed %ld\n", n, from.addr >> 24, from.addr >> 16 & 255,
           from.addr >> 8 & 255, from.addr & 255, from.port, s);
    if (n == 4 && memcmp(buf, "call", 4) == 0) {
      int out = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      sockaddr_in4 to = {AF_INET, CALL_PORT, from.addr, {}};
      long c = sys_sendto(out, "board calling\n", 14, 0, &to, sizeof to);
      printf("udp_echo: called %u: %ld\n", CALL_PORT, c);
      sys_close(out);
    }
    if (n == 4 && memcmp(buf, "quit", 4) == 0) break;
  }
  sys_power_off();
  return 0;
}
