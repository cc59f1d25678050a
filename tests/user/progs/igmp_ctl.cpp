// /init of the IGMP archive: configures eth0 (10.231.1.1/24) and takes
// commands as UDP datagrams on port 7790, answering each with "CMD: ok N"
// (N the call's result) so the host can drive joins and leaves while it
// watches the reports on the wire:
//   "join G" / "leave G"       IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP on eth0
//   "srcjoin G S" / "srcleave G S"  IP_ADD_SOURCE_MEMBERSHIP / IP_DROP_...
//   "llm N"                    writes igmp_link_local_mcast_reports
//   "igmp"                     answers "igmp:" and /proc/net/igmp
//   "quit"                     powers the board off
// Every membership lives on one socket, kept open while the board runs.
#include <vu/errno.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c, SIOCGIFFLAGS = 0x8913;
constexpr short IFF_UP = 0x1;
constexpr unsigned BOARD = 0x0ae70101u, MASK = 0xffffff00u;  // 10.231.1.1/24
constexpr unsigned short CTL_PORT = 7790;
constexpr int IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36, IP_ADD_SOURCE_MEMBERSHIP = 39,
              IP_DROP_SOURCE_MEMBERSHIP = 40;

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
struct ip_mreq {
  unsigned multiaddr, interface;
};
struct ip_mreq_source {
  unsigned multiaddr, interface, sourceaddr;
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

// A dotted address at *p (host order, as stored on this big-endian board);
// *p moves past it. 0 when there is none.
unsigned parse_addr(const char **p) {
  unsigned a = 0;
  for (int part = 0; part < 4; part++) {
    while (**p == ' ') (*p)++;
    unsigned v = 0;
    bool digit = false;
    while (**p >= '0' && **p <= '9') {
      v = v * 10 + (unsigned)(**p - '0');
      (*p)++;
      digit = true;
    }
    if (!digit || v > 255) return 0;
    a = a << 8 | v;
    if (part < 3) {
      if (**p != '.') return 0;
      (*p)++;
    }
  }
  return a;
}

bool starts(const char *s, const char *word) { return strncmp(s, word, strlen(word)) == 0; }

long write_setting(const char *path, const char *value) {
  long fd = sys_open(path, O_WRONLY);
  if (fd < 0) return fd;
  long n = sys_write((int)fd, value, strlen(value));
  sys_close((int)fd);
  return n < 0 ? n : 0;
}

char buf[2048];
char reply[4096];

}  // namespace

int main(int, char **, char **) {
  sys_mkdir("/proc", 0555);
  long m = sys_mount("proc", "/proc", "proc", 0);
  printf("igmp_ctl: /proc mounted: %ld\n", m);
  int ctl = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  long e1 = bring_up(ctl, "lo");
  long e2 = set_addr(ctl, "eth0", SIOCSIFADDR, BOARD);
  long e3 = set_addr(ctl, "eth0", SIOCSIFNETMASK, MASK);
  long e4 = bring_up(ctl, "eth0");
  printf("igmp_ctl: configured (lo %ld, address %ld, mask %ld, up %ld)\n", e1, e2, e3, e4);
  int mc = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in4 me = {AF_INET, CTL_PORT, 0, {}};
  long b = sys_bind(ctl, &me, sizeof me);
  printf("igmp_ctl: bound port %u: %ld\n", CTL_PORT, b);
  printf("igmp_ctl: ready\n");
  for (;;) {
    sockaddr_in4 from = {};
    int flen = sizeof from;
    long n = sys_recvfrom(ctl, buf, sizeof buf - 1, 0, &from, &flen);
    if (n < 0) continue;
    buf[n] = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = 0;
    long rc = -EINVAL;
    int len = -1;
    const char *p = buf;
    if (starts(buf, "join ") || starts(buf, "leave ")) {
      bool join = buf[0] == 'j';
      p += join ? 5 : 6;
      ip_mreq m = {parse_addr(&p), BOARD};
      rc = sys_setsockopt(mc, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
    } else if (starts(buf, "srcjoin ") || starts(buf, "srcleave ")) {
      bool join = buf[3] == 'j';
      p += join ? 8 : 9;
      ip_mreq_source m = {};
      m.multiaddr = parse_addr(&p);
      m.interface = BOARD;
      m.sourceaddr = parse_addr(&p);
      rc = sys_setsockopt(mc, IPPROTO_IP, join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &m,
                          sizeof m);
    } else if (starts(buf, "llm ") && (buf[4] == '0' || buf[4] == '1') && !buf[5]) {
      char v[3] = {buf[4], '\n', 0};
      rc = write_setting("/proc/sys/net/ipv4/igmp_link_local_mcast_reports", v);
    } else if (strcmp(buf, "igmp") == 0) {
      long fd = sys_open("/proc/net/igmp", O_RDONLY);
      rc = fd;
      if (fd >= 0) {
        memcpy(reply, "igmp:\n", 6);
        long got = sys_read((int)fd, reply + 6, sizeof reply - 7);
        sys_close((int)fd);
        rc = got < 0 ? got : 0;
        len = got < 0 ? 6 : 6 + (int)got;
      }
    } else if (strcmp(buf, "quit") == 0) {
      rc = 0;
    }
    if (len < 0) len = snprintf(reply, sizeof reply, "%s: ok %ld\n", buf, rc);
    sys_sendto(ctl, reply, (unsigned)len, 0, &from, sizeof from);
    printf("igmp_ctl: %s: %ld\n", buf, rc);
    if (strcmp(buf, "quit") == 0) break;
  }
  sys_power_off();
  return 0;
}
