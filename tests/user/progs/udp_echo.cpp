// /init of the UDP echo archive: configures the board's first Ethernet
// device (10.231.1.1/24) through the address ioctls and serves a UDP echo
// on port 7777: every datagram goes back to its sender. A datagram "call"
// also makes the board the client: it sends "board calling" from a socket
// of its own to the sender's address, port 7778. "quit" powers the board
// off. Two requests change the answer: "cork" comes back as one datagram
// corked from 100 bytes of 'a' and 200 of 'b' (MSG_MORE, then a plain
// send); "nocheck" is echoed without a checksum (SO_NO_CHECK).
//
// UDP-Lite echo sockets (protocol 136) differ by their coverage options:
// port 7777 has none, 7779 takes partial sums of at least 20 bytes, 7780
// set a receive coverage of 0 (whole datagrams only), 7781 and 7782 send
// with a coverage of 16 and of 200 bytes.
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
constexpr int SOL_UDPLITE = 136, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11;
constexpr short POLLIN = 0x1;

struct pollfd {
  int fd;
  short events, revents;
};

struct lite_echo {
  unsigned short port;
  int option, coverage;  // option 0: none
};
constexpr lite_echo LITE_ECHOES[] = {{ECHO_PORT, 0, 0},
                                     {7779, UDPLITE_RECV_CSCOV, 20},
                                     {7780, UDPLITE_RECV_CSCOV, 0},
                                     {7781, UDPLITE_SEND_CSCOV, 16},
                                     {7782, UDPLITE_SEND_CSCOV, 200}};
constexpr unsigned NLITE = sizeof LITE_ECHOES / sizeof LITE_ECHOES[0];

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
  pollfd fds[1 + NLITE] = {{fd, POLLIN, 0}};
  for (unsigned i = 0; i < NLITE; i++) {
    const lite_echo &e = LITE_ECHOES[i];
    int l = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
    long o = e.option ? sys_setsockopt(l, SOL_UDPLITE, e.option, &e.coverage, sizeof e.coverage) : 0;
    sockaddr_in4 at = {AF_INET, e.port, 0, {}};
    long lb = sys_bind(l, &at, sizeof at);
    printf("udp_echo: UDP-Lite port %u (option %d coverage %d): %ld %ld\n", e.port, e.option, e.coverage, o, lb);
    fds[1 + i] = {l, POLLIN, 0};
  }
  printf("udp_echo: ready\n");
  for (;;) {
    if (vu_syscall(NR_poll, (long)fds, 1 + NLITE, -1) <= 0) continue;
    unsigned ready = 0;
    while (ready < 1 + NLITE && !(fds[ready].revents & POLLIN)) ready++;
    if (ready == 1 + NLITE) continue;
    sockaddr_in4 from = {};
    int flen = sizeof from;
    if (ready > 0) {
      // UDP-Lite: a plain echo from the socket it arrived on.
      int l = fds[ready].fd;
      long n = sys_recvfrom(l, buf, sizeof buf, 0, &from, &flen);
      long s = n < 0 ? n : sys_sendto(l, buf, (unsigned)n, 0, &from, sizeof from);
      printf("udp_echo: UDP-Lite %ld bytes on %u, echoed %ld\n", n, LITE_ECHOES[ready - 1].port, s);
      continue;
    }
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
