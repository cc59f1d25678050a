// /init of the TCP probe archive: configures the board's first Ethernet
// device (10.231.1.1/24) and takes one-line commands as UDP datagrams on
// port 7010, answering each to its sender with the result, so the host can
// drive TCP calls whose segments it crafts or answers itself:
//   "connect A.B.C.D PORT"    a blocking connect; answers "connect <rc>"; the
//                             socket stays
//   "nbconnect A.B.C.D PORT"  a non-blocking connect called twice; answers
//                             "nbconnect <rc1> <rc2>"; the socket stays
//   "listen PORT"             a listener with backlog 4; answers "listen <rc>"
//   "close"                   closes every socket kept; answers "closed <n>"
//   "counts"                  answers "counts tcp <lines> slab <kB>": the
//                             entries of /proc/net/tcp (-1 without it) and
//                             the slab size of /proc/meminfo
//   "quit"                    powers the board off.
#include <vu/errno.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

constexpr unsigned BOARD = 0x0ae70101u;  // 10.231.1.1
constexpr unsigned short CONTROL_PORT = 7010;
constexpr int F_GETFL = 3, F_SETFL = 4, O_NONBLOCK_FL = 0x80;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order: this board is big-endian
  unsigned addr;
  unsigned char zero[8];
};

long sys_fcntl(int fd, int cmd, long arg) { return vu_syscall(NR_fcntl, fd, cmd, arg); }

// Sockets stay open until "close": the host compares what TCP holds
// before and after its streams with the same sockets alive.
int kept[32];
int nkept;

void keep(int fd) {
  if (nkept < 32)
    kept[nkept++] = fd;
  else
    sys_close(fd);
}

// "A.B.C.D PORT" into an address; false when malformed.
bool parse_target(const char *s, sockaddr_in4 *to) {
  char ip[16];
  unsigned i = 0;
  while (s[i] && s[i] != ' ' && i < sizeof ip - 1) {
    ip[i] = s[i];
    i++;
  }
  ip[i] = 0;
  if (s[i] != ' ') return false;
  unsigned addr;
  if (!parse_ip(ip, &addr)) return false;
  unsigned port = 0;
  for (const char *p = s + i + 1; *p >= '0' && *p <= '9'; p++) port = port * 10 + (unsigned)(*p - '0');
  if (!port || port > 65535) return false;
  *to = {AF_INET, (unsigned short)port, addr, {}};
  return true;
}

// Entries of /proc/net/tcp (its lines after the header), -1 without it.
long proc_tcp_entries() {
  long fd = sys_open("/proc/net/tcp", 0);
  if (fd < 0) return -1;
  static char text[8192];
  long lines = 0, n;
  while ((n = sys_read((int)fd, text, sizeof text)) > 0)
    for (long i = 0; i < n; i++)
      if (text[i] == '\n') lines++;
  sys_close((int)fd);
  return lines > 0 ? lines - 1 : 0;
}

// The "Slab:" figure of /proc/meminfo in kB, -1 without it.
long slab_kb() {
  long fd = sys_open("/proc/meminfo", 0);
  if (fd < 0) return -1;
  static char text[4096];
  long n = sys_read((int)fd, text, sizeof text - 1);
  sys_close((int)fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char *p = strstr(text, "Slab:");
  if (!p) return -1;
  p += 5;
  while (*p == ' ') p++;
  long kb = 0;
  while (*p >= '0' && *p <= '9') kb = kb * 10 + (*p++ - '0');
  return kb;
}

int command(const char *line, char *answer, unsigned size) {
  sockaddr_in4 to;
  if (!strncmp(line, "connect ", 8) && parse_target(line + 8, &to)) {
    int fd = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    long c = sys_connect(fd, &to, sizeof to);
    keep(fd);
    return snprintf(answer, size, "connect %ld", c);
  }
  if (!strncmp(line, "nbconnect ", 10) && parse_target(line + 10, &to)) {
    int fd = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sys_fcntl(fd, F_SETFL, sys_fcntl(fd, F_GETFL, 0) | O_NONBLOCK_FL);
    long c1 = sys_connect(fd, &to, sizeof to);
    long c2 = sys_connect(fd, &to, sizeof to);
    keep(fd);
    return snprintf(answer, size, "nbconnect %ld %ld", c1, c2);
  }
  if (!strncmp(line, "listen ", 7)) {
    unsigned port = 0;
    for (const char *p = line + 7; *p >= '0' && *p <= '9'; p++) port = port * 10 + (unsigned)(*p - '0');
    int fd = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in4 me = {AF_INET, (unsigned short)port, 0, {}};
    long r = sys_bind(fd, &me, sizeof me);
    if (!r) r = sys_listen(fd, 4);
    keep(fd);
    return snprintf(answer, size, "listen %ld", r);
  }
  if (!strcmp(line, "close")) {
    int n = nkept;
    while (nkept) sys_close(kept[--nkept]);
    return snprintf(answer, size, "closed %d", n);
  }
  if (!strcmp(line, "counts")) return snprintf(answer, size, "counts tcp %ld slab %ld", proc_tcp_entries(), slab_kb());
  if (!strcmp(line, "quit")) return snprintf(answer, size, "quit");
  return snprintf(answer, size, "unknown");
}

}  // namespace

int main(int, char **, char **) {
  sys_mkdir("/proc", 0755);
  long pm = sys_mount("proc", "/proc", "proc", 0);
  int ctl = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  vu_ifreq r = {};
  strcpy(r.name, "eth0");
  r.family = AF_INET;
  unsigned a = BOARD;
  memcpy(r.addr, &a, 4);
  long e1 = sys_ioctl(ctl, SIOCSIFADDR, &r);
  unsigned m = 0xffffff00u;
  memcpy(r.addr, &m, 4);
  long e2 = sys_ioctl(ctl, SIOCSIFNETMASK, &r);
  long e3 = if_set_up(ctl, "eth0", true);
  long e4 = if_set_up(ctl, "lo", true);
  printf("tcp_probe: configured (proc %ld, address %ld, mask %ld, up %ld, lo %ld)\n", pm, e1, e2, e3, e4);

  sockaddr_in4 me = {AF_INET, CONTROL_PORT, 0, {}};
  long b = sys_bind(ctl, &me, sizeof me);
  printf("tcp_probe: control port %u: %ld\n", CONTROL_PORT, b);
  printf("tcp_probe: ready\n");
  for (;;) {
    char line[128], answer[128];
    sockaddr_in4 from = {};
    int flen = sizeof from;
    long n = sys_recvfrom(ctl, line, sizeof line - 1, 0, &from, &flen);
    if (n <= 0) continue;
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
    line[n] = 0;
    int len = command(line, answer, sizeof answer);
    printf("tcp_probe: \"%s\" -> \"%s\"\n", line, answer);
    sys_sendto(ctl, answer, (unsigned)len, 0, &from, sizeof from);
    if (!strcmp(line, "quit")) break;
  }
  sys_power_off();
  return 0;
}
