// /init of the IPv4 echo archive: configures the board's first Ethernet
// device (10.231.1.1/24) and the loopback device through the address
// ioctls, pings 10.231.1.2 over a raw ICMP socket, prints what came back,
// then stays up so that the host can ping the board.
#include <vu/errno.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c, SIOCGIFFLAGS = 0x8913;
constexpr short IFF_UP = 0x1;
constexpr unsigned BOARD = 0x0ae70101u, PEER = 0x0ae70102u, MASK = 0xffffff00u;  // 10.231.1.1, .2, /24
constexpr int ATTEMPTS = 20, WANT = 3;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;
  unsigned addr;  // network order, as written on this big-endian board
  unsigned char zero[8];
};
struct ifreq_addr {
  char name[16];
  sockaddr_in4 addr;
};
static_assert(sizeof(ifreq_addr) == 32);
struct ifreq_flags {
  char name[16];
  short flags;
  char pad[14];
};
static_assert(sizeof(ifreq_flags) == 32);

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

unsigned short checksum(const void *p, unsigned n) {
  const unsigned char *b = (const unsigned char *)p;
  unsigned sum = 0;
  for (unsigned i = 0; i + 1 < n; i += 2) sum += (unsigned)(b[i] << 8 | b[i + 1]);
  if (n & 1) sum += (unsigned)b[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (unsigned short)~sum;
}

// Sends echo request `seq` and waits for its reply; true when it came.
bool echo(int fd, unsigned short seq) {
  unsigned char req[8 + 32];
  memset(req, 0, sizeof req);
  req[0] = 8;  // echo request
  req[4] = 0x12;
  req[5] = 0x34;
  req[6] = (unsigned char)(seq >> 8);
  req[7] = (unsigned char)seq;
  for (unsigned i = 8; i < sizeof req; i++) req[i] = (unsigned char)i;
  unsigned short sum = checksum(req, sizeof req);
  req[2] = (unsigned char)(sum >> 8);
  req[3] = (unsigned char)sum;
  sockaddr_in4 to = {AF_INET, 0, PEER, {}};
  long n = sys_sendto(fd, req, sizeof req, 0, &to, sizeof to);
  if (n != (long)sizeof req) {
    printf("inet_ping: send %u: %ld\n", seq, n);
    return false;
  }
  // The socket sees every ICMP message for this host: skip all but ours.
  for (int tries = 0; tries < 8; tries++) {
    unsigned char in[256];
    sockaddr_in4 from = {};
    int flen = sizeof from;
    n = sys_recvfrom(fd, in, sizeof in, 0, &from, &flen);
    if (n < 0) return false;  // timed out
    if (n < 28) continue;
    unsigned ihl = (in[0] & 15) * 4u;
    if ((unsigned)n < ihl + 8 || in[ihl] != 0 || in[ihl + 4] != 0x12 || in[ihl + 5] != 0x34) continue;
    unsigned short rseq = (unsigned short)(in[ihl + 6] << 8 | in[ihl + 7]);
    if (rseq != seq || from.addr != PEER) continue;
    bool same = (unsigned)n == ihl + sizeof req && memcmp(in + ihl + 8, req + 8, sizeof req - 8) == 0;
    printf("inet_ping: reply %u from 10.231.1.2 ttl %u%s\n", seq, in[8], same ? "" : " (data differs)");
    return same;
  }
  return false;
}

}  // namespace

int main(int, char **, char **) {
  int ctl = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  long e1 = bring_up(ctl, "lo");
  long e2 = set_addr(ctl, "eth0", SIOCSIFADDR, BOARD);
  long e3 = set_addr(ctl, "eth0", SIOCSIFNETMASK, MASK);
  long e4 = bring_up(ctl, "eth0");
  printf("inet_ping: configured (lo %ld, address %ld, mask %ld, up %ld)\n", e1, e2, e3, e4);

  int fd = (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    printf("inet_ping: raw socket: %d\n", fd);
    return 1;
  }
  vu_timespec32 tv = {1, 0};
  sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int got = 0;
  for (int i = 1; i <= ATTEMPTS && got < WANT; i++) {
    if (echo(fd, (unsigned short)i)) got++;
  }
  printf("inet_ping: %d of %d replies from 10.231.1.2\n", got, WANT);

  // A header-included packet larger than eth0's MTU is refused, and the
  // refusal waits on the error queue with the MTU.
  int hdr = (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  int on = 1;
  sys_setsockopt(hdr, 0, 11, &on, 4);  // IP_RECVERR
  static unsigned char big[1600];
  big[0] = 0x45;
  big[8] = 64;
  big[9] = 200;
  unsigned peer = PEER;
  memcpy(big + 16, &peer, 4);
  sockaddr_in4 to = {AF_INET, 0, PEER, {}};
  long sent = sys_sendto(hdr, big, sizeof big, 0, &to, sizeof to);
  unsigned char control[128] = {};
  unsigned char dummy[64];
  vu_iovec iov = {dummy, sizeof dummy};
  vu_msghdr m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
  long q = sys_recvmsg(hdr, &m, 0x2000 | MSG_DONTWAIT);  // MSG_ERRQUEUE
  unsigned ee_errno = 0, ee_info = 0;
  auto *c = (vu_cmsghdr *)control;
  if (q >= 0 && m.controllen >= 12 + 16 && c->level == 0 && c->type == 11) {
    memcpy(&ee_errno, control + 12, 4);
    memcpy(&ee_info, control + 12 + 8, 4);
  }
  printf("inet_ping: oversized header-included send %ld, queued error %u info %u\n", sent, ee_errno, ee_info);
  sys_close(hdr);
  printf("inet_ping: ready\n");
  // Serve the host's pings until the test ends the board.
  for (;;) sleep_ms(1000);
}
