// /init of the IGMP archive: configures eth0 (10.231.1.1/24) and takes
// commands as UDP datagrams on port 7790, answering each with "CMD: ok N"
// (N the call's result) so the host can drive joins and leaves while it
// watches the reports on the wire:
//   "join G" / "leave G"       IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP on eth0
//   "srcjoin G S" / "srcleave G S"  IP_ADD_SOURCE_MEMBERSHIP / IP_DROP_...
//   "block G S" / "unblock G S"     IP_BLOCK_SOURCE / IP_UNBLOCK_SOURCE
//   "llm N"                    writes igmp_link_local_mcast_reports
//   "igmp"                     answers "igmp:" and /proc/net/igmp
//   "uptime"                   answers "uptime:" and /proc/uptime (the
//                              host's measure of the board's own clock;
//                              asked over and over, so not logged)
//   "quit"                     powers the board off
// Every membership lives on one socket, kept open while the board runs.
#include <vu/errno.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

constexpr unsigned BOARD = 0x0ae70101u, MASK = 0xffffff00u;  // 10.231.1.1/24
constexpr unsigned short CTL_PORT = 7790;
constexpr int IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36, IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38,
              IP_ADD_SOURCE_MEMBERSHIP = 39, IP_DROP_SOURCE_MEMBERSHIP = 40;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order, as written on this big-endian board
  unsigned addr;
  unsigned char zero[8];
};
struct ip_mreq {
  unsigned multiaddr, interface;
};
struct ip_mreq_source {
  unsigned multiaddr, interface, sourceaddr;
};

long set_addr(int fd, const char *dev, unsigned cmd, unsigned value) {
  vu_ifreq r = {};
  strcpy(r.name, dev);
  r.family = AF_INET;
  for (int i = 0; i < 4; i++) r.addr[i] = (unsigned char)(value >> (24 - 8 * i));
  return sys_ioctl(fd, cmd, &r);
}

// The words of a command: up to three, split at spaces in place.
int split(char *s, char **w) {
  int n = 0;
  while (*s && n < 3) {
    while (*s == ' ') *s++ = 0;
    if (!*s) break;
    w[n++] = s;
    while (*s && *s != ' ') s++;
  }
  return n;
}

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
  long e1 = if_set_up(ctl, "lo", true);
  long e2 = set_addr(ctl, "eth0", SIOCSIFADDR, BOARD);
  long e3 = set_addr(ctl, "eth0", SIOCSIFNETMASK, MASK);
  long e4 = if_set_up(ctl, "eth0", true);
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
    char cmd[2048];
    memcpy(cmd, buf, (size_t)n + 1);
    char *w[3] = {};
    int nw = split(cmd, w);
    unsigned g = 0, src = 0;
    bool addrs = nw >= 2 && parse_ip(w[1], &g) && (nw < 3 || parse_ip(w[2], &src));
    if (addrs && nw == 2 && (strcmp(w[0], "join") == 0 || strcmp(w[0], "leave") == 0)) {
      ip_mreq m = {g, BOARD};
      rc = sys_setsockopt(mc, IPPROTO_IP, w[0][0] == 'j' ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
    } else if (addrs && nw == 3 && (strcmp(w[0], "srcjoin") == 0 || strcmp(w[0], "srcleave") == 0)) {
      ip_mreq_source m = {g, BOARD, src};
      rc = sys_setsockopt(mc, IPPROTO_IP, w[0][3] == 'j' ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &m,
                          sizeof m);
    } else if (addrs && nw == 3 && (strcmp(w[0], "block") == 0 || strcmp(w[0], "unblock") == 0)) {
      ip_mreq_source m = {g, BOARD, src};
      rc = sys_setsockopt(mc, IPPROTO_IP, w[0][0] == 'b' ? IP_BLOCK_SOURCE : IP_UNBLOCK_SOURCE, &m, sizeof m);
    } else if (nw == 2 && strcmp(w[0], "llm") == 0 && (w[1][0] == '0' || w[1][0] == '1') && !w[1][1]) {
      char v[3] = {w[1][0], '\n', 0};
      rc = write_setting("/proc/sys/net/ipv4/igmp_link_local_mcast_reports", v);
    } else if (strcmp(buf, "igmp") == 0 || strcmp(buf, "uptime") == 0) {
      long fd = sys_open(buf[0] == 'i' ? "/proc/net/igmp" : "/proc/uptime", O_RDONLY);
      rc = fd;
      if (fd >= 0) {
        int head = snprintf(reply, sizeof reply, "%s:\n", buf);
        long got = sys_read((int)fd, reply + head, sizeof reply - (unsigned)head - 1);
        sys_close((int)fd);
        rc = got < 0 ? got : 0;
        len = got < 0 ? head : head + (int)got;
      }
    } else if (strcmp(buf, "quit") == 0) {
      rc = 0;
    }
    if (len < 0) len = snprintf(reply, sizeof reply, "%s: ok %ld\n", buf, rc);
    sys_sendto(ctl, reply, (unsigned)len, 0, &from, sizeof from);
    if (strcmp(buf, "uptime") != 0) printf("igmp_ctl: %s: %ld\n", buf, rc);
    if (strcmp(buf, "quit") == 0) break;
  }
  sys_power_off();
  return 0;
}
