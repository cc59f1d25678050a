// /init of the IPv6 host archive: brings lo, eth0 and eth1 up, lets address
// configuration run, gives eth0 10.231.1.1/24 beside it (the [::] sockets
// serve IPv4 peers too, as mapped addresses), and serves the host's tools:
//   UDP [::]:7777  echo: every datagram goes back to its sender;
//   TCP [::]:7     echo: what arrives goes back; after the peer's FIN the
//                  rest is sent, then closed;
//   TCP [::]:9     sink: reads to the end, answers "<bytes> <sha256>\n" and
//                  closes;
//   UDP [::]:5000  control, one command a datagram. The answer comes in
//                  datagrams of 1024 bytes, the last one shorter (empty when
//                  the text fills the one before):
//     "read PATH"             the file's text;
//     "write PATH VALUE"      "ok" or "err N";
//     "addr DEV ADDR/PLEN"    the address added through the ioctl: "ok" or
//                             "err N";
//     "ping ADDR SIZE [DEV]"  one echo request of SIZE data bytes from a raw
//                             ICMPv6 socket (DEV: the scope of a link-local
//                             ADDR): "reply BYTES from ADDR", "timeout" or
//                             "err N";
//     "udp ADDR PORT TEXT"    TEXT sent from a socket of its own, and what
//                             comes back within 3 s: "got TEXT" or "timeout";
//     "tcp ADDR PORT N"       a connection to the host: N bytes of a fixed
//                             pseudo-random stream, a half-close, then the
//                             host's answer up to its FIN: "sent N answer
//                             TEXT" or "err N";
//     "quit"                  powers off.
//   ADDR%DEV names a link-local peer's device. A connection the board
//   makes puts its names (getsockname, getpeername) on the console.
// Each served datagram and connection leaves a line on the console.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/inet6.h>
#include <vu/inet_conf.h>
#include <vu/mount.h>
#include <vu/sha256.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

constexpr unsigned short CONTROL_PORT = 5000, UDP_ECHO_PORT = 7777, TCP_ECHO_PORT = 7, TCP_SINK_PORT = 9;
constexpr unsigned SIOCSIFADDR6 = 0x8916;
constexpr short POLLIN = 0x1;
constexpr int WNOHANG = 1, SO_RCVTIMEO_OPT = SO_RCVTIMEO;
constexpr unsigned CHUNK = 1024;

struct pollfd {
  int fd;
  short events, revents;
};
struct in6_ifreq {
  vu_in6 addr;
  unsigned plen;
  int index;
};
static_assert(sizeof(in6_ifreq) == 24);
struct timeval32 {
  int sec, usec;
};

long sys_poll(pollfd *fds, unsigned n, int timeout_ms) { return vu_syscall(NR_poll, (long)fds, n, timeout_ms); }
long sys_fork() { return vu_syscall(NR_fork); }
long sys_reap() { return vu_syscall(NR_wait4, -1, 0, WNOHANG, 0); }
[[noreturn]] void sys_exit(int code) {
  vu_syscall(NR_exit, code);
  for (;;) {
  }
}

unsigned char buf[65536];
char text[16384];
char answer[16384];

sockaddr_in6 any6(unsigned short port) {
  sockaddr_in6 a = {};
  a.family = AF_INET6;
  a.port = port;
  return a;
}

int bound(int type, unsigned short port) {
  int fd = (int)sys_socket(AF_INET6, type, 0);
  int one = 1;
  sys_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a = any6(port);
  long r = sys_bind(fd, &a, sizeof a);
  if (r < 0) printf("ipv6_host: bind %u: %ld\n", port, r);
  if (type == SOCK_STREAM) sys_listen(fd, 8);
  return fd;
}

void set_timeout(int fd, int ms) {
  timeval32 t = {ms / 1000, ms % 1000 * 1000};
  sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO_OPT, &t, sizeof t);
}

void show(const sockaddr_in6 &a, char *out, size_t size) {
  char addr[48];
  format_ip6(a.addr.b, addr, sizeof addr);
  if (a.scope) snprintf(out, size, "[%s%%%u]:%u", addr, a.scope, a.port);
  else snprintf(out, size, "[%s]:%u", addr, a.port);
}

// "ADDR" or "ADDR%DEV", or a device given apart, for a link-local scope.
bool parse_peer(char *addr, const char *dev, unsigned short port, sockaddr_in6 *out) {
  *out = any6(port);
  if (char *pct = strchr(addr, '%')) {
    *pct = 0;
    dev = pct + 1;
  }
  if (!parse_ip6(addr, out->addr.b)) return false;
  if (dev) {
    int index = if_index(0, dev);
    if (index < 0) return false;
    out->scope = (unsigned)index;
  }
  return true;
}

// Splits a command into at most `max` words (the last takes the rest).
int split(char *line, char **words, int max) {
  int n = 0;
  char *p = line;
  while (*p && n < max) {
    while (*p == ' ') p++;
    if (!*p) break;
    words[n++] = p;
    if (n == max) break;
    while (*p && *p != ' ') p++;
    if (*p) *p++ = 0;
  }
  return n;
}

unsigned stream_byte(unsigned long i) { return (unsigned)((i * 2654435761u) >> 13) & 0xff; }

void ping(char **w, int n) {
  sockaddr_in6 to;
  if (n < 3 || !parse_peer(w[1], n > 3 ? w[3] : nullptr, 0, &to)) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  unsigned size = 0;
  for (const char *p = w[2]; *p >= '0' && *p <= '9'; p++) size = size * 10 + (unsigned)(*p - '0');
  if (size > sizeof buf - 8) size = sizeof buf - 8;
  int fd = (int)sys_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) {
    snprintf(answer, sizeof answer, "err %d", fd);
    return;
  }
  static unsigned short seq;
  unsigned short id = 0x7601, sq = ++seq;
  buf[0] = 128;  // echo request; the stack fills in the checksum
  buf[1] = 0;
  buf[2] = buf[3] = 0;
  buf[4] = (unsigned char)(id >> 8);
  buf[5] = (unsigned char)id;
  buf[6] = (unsigned char)(sq >> 8);
  buf[7] = (unsigned char)sq;
  for (unsigned i = 0; i < size; i++) buf[8 + i] = (unsigned char)stream_byte(i);
  long s = sys_sendto(fd, buf, 8 + size, 0, &to, sizeof to);
  if (s < 0) {
    snprintf(answer, sizeof answer, "err %ld", s);
    sys_close(fd);
    return;
  }
  long long end = now_ms() + 3000;
  snprintf(answer, sizeof answer, "timeout");
  while (now_ms() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (sys_poll(&p, 1, (int)(end - now_ms())) <= 0) continue;
    sockaddr_in6 from = {};
    int flen = sizeof from;
    long r = sys_recvfrom(fd, buf, sizeof buf, 0, &from, &flen);
    if (r < 8 || buf[0] != 129 || (buf[4] << 8 | buf[5]) != id || (buf[6] << 8 | buf[7]) != sq) continue;
    bool same = true;
    for (unsigned i = 0; i < size && same; i++) same = buf[8 + i] == (unsigned char)stream_byte(i);
    char addr[48];
    format_ip6(from.addr.b, addr, sizeof addr);
    snprintf(answer, sizeof answer, "reply %ld from %s%s", r - 8, addr, same ? "" : " damaged");
    break;
  }
  sys_close(fd);
}

void udp_call(char **w, int n) {
  sockaddr_in6 to;
  if (n < 4 || !parse_peer(w[1], nullptr, 0, &to)) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  unsigned port = 0;
  for (const char *p = w[2]; *p >= '0' && *p <= '9'; p++) port = port * 10 + (unsigned)(*p - '0');
  to.port = (unsigned short)port;
  int fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  set_timeout(fd, 3000);
  long s = sys_sendto(fd, w[3], (unsigned)strlen(w[3]), 0, &to, sizeof to);
  if (s < 0) {
    snprintf(answer, sizeof answer, "err %ld", s);
  } else {
    long r = sys_recv(fd, buf, sizeof buf - 1, 0);
    if (r < 0) {
      snprintf(answer, sizeof answer, r == -EAGAIN ? "timeout" : "err %ld", r);
    } else {
      buf[r] = 0;
      snprintf(answer, sizeof answer, "got %s", (const char *)buf);
    }
  }
  sys_close(fd);
}

void tcp_call(char **w, int n) {
  sockaddr_in6 to;
  if (n < 4 || !parse_peer(w[1], nullptr, 0, &to)) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  unsigned port = 0;
  unsigned long total = 0;
  for (const char *p = w[2]; *p >= '0' && *p <= '9'; p++) port = port * 10 + (unsigned)(*p - '0');
  for (const char *p = w[3]; *p >= '0' && *p <= '9'; p++) total = total * 10 + (unsigned long)(*p - '0');
  to.port = (unsigned short)port;
  int fd = (int)sys_socket(AF_INET6, SOCK_STREAM, 0);
  long c = sys_connect(fd, &to, sizeof to);
  if (c < 0) {
    snprintf(answer, sizeof answer, "err %ld", c);
    sys_close(fd);
    return;
  }
  set_timeout(fd, 20000);
  sockaddr_in6 self = {}, peer = {};
  int slen = sizeof self, plen = sizeof peer;
  sys_getsockname(fd, &self, &slen);
  sys_getpeername(fd, &peer, &plen);
  char me[80], them[80];
  show(self, me, sizeof me);
  show(peer, them, sizeof them);
  printf("ipv6_host: tcp from %s to %s\n", me, them);
  unsigned long sent = 0;
  while (sent < total) {
    unsigned k = total - sent < 8192 ? (unsigned)(total - sent) : 8192;
    for (unsigned i = 0; i < k; i++) buf[i] = (unsigned char)stream_byte(sent + i);
    long s = sys_send(fd, buf, k, MSG_NOSIGNAL);
    if (s <= 0) break;
    sent += (unsigned long)s;
  }
  sys_shutdown(fd, SHUT_WR);
  unsigned got = 0;
  for (long r; got < 1000 && (r = sys_recv(fd, text + got, 1000 - got, 0)) > 0;) got += (unsigned)r;
  text[got] = 0;
  if (got && text[got - 1] == '\n') text[got - 1] = 0;
  snprintf(answer, sizeof answer, "sent %lu answer %s", sent, text);
  sys_close(fd);
}

void command(char *line) {
  char *w[4];
  int n = split(line, w, 4);
  answer[0] = 0;
  if (n >= 2 && !strcmp(w[0], "read")) {
    long r = read_file(w[1], answer, sizeof answer - 1);
    if (r < 0) snprintf(answer, sizeof answer, "err %ld", r);
    else answer[r] = 0;
  } else if (n >= 3 && !strcmp(w[0], "write")) {
    // The value is the rest of the line.
    char *value = w[2];
    if (n == 4) value[strlen(value)] = ' ';
    long r = write_file(w[1], value);
    snprintf(answer, sizeof answer, r < 0 ? "err %ld" : "ok", r);
  } else if (n >= 3 && !strcmp(w[0], "addr")) {
    in6_ifreq req = {};
    char *slash = strchr(w[2], '/');
    int index = if_index(0, w[1]);
    if (slash) *slash++ = 0;
    if (!slash || index < 0 || !parse_ip6(w[2], req.addr.b)) {
      snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    } else {
      for (const char *p = slash; *p >= '0' && *p <= '9'; p++) req.plen = req.plen * 10 + (unsigned)(*p - '0');
      req.index = index;
      int fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
      long r = sys_ioctl(fd, SIOCSIFADDR6, &req);
      sys_close(fd);
      snprintf(answer, sizeof answer, r < 0 ? "err %ld" : "ok", r);
    }
  } else if (n >= 1 && !strcmp(w[0], "ping")) {
    if (n == 4) {  // the fourth word is the device, not the rest
      char *sp = strchr(w[3], ' ');
      if (sp) *sp = 0;
    }
    ping(w, n);
  } else if (n >= 1 && !strcmp(w[0], "udp")) {
    udp_call(w, n);
  } else if (n >= 1 && !strcmp(w[0], "tcp")) {
    tcp_call(w, n);
  } else if (n >= 1 && !strcmp(w[0], "quit")) {
    snprintf(answer, sizeof answer, "bye");
  } else {
    snprintf(answer, sizeof answer, "unknown");
  }
}

void send_answer(int fd, const sockaddr_in6 &to) {
  unsigned len = (unsigned)strlen(answer), off = 0;
  for (;;) {
    unsigned k = len - off < CHUNK ? len - off : CHUNK;
    sys_sendto(fd, answer + off, k, 0, &to, sizeof to);
    off += k;
    if (k < CHUNK) break;
  }
}

[[noreturn]] void serve_echo(int fd) {
  unsigned long total = 0;
  for (long r; (r = sys_recv(fd, buf, sizeof buf, 0)) > 0;) {
    for (long off = 0; off < r;) {
      long s = sys_send(fd, buf + off, (unsigned)(r - off), MSG_NOSIGNAL);
      if (s <= 0) sys_exit(1);
      off += s;
    }
    total += (unsigned long)r;
  }
  printf("ipv6_host: tcp echo %lu bytes\n", total);
  sys_close(fd);
  sys_exit(0);
}

[[noreturn]] void serve_sink(int fd) {
  sha256_state st;
  sha256_init(&st);
  unsigned long total = 0;
  for (long r; (r = sys_recv(fd, buf, sizeof buf, 0)) > 0;) {
    sha256_update(&st, buf, (size_t)r);
    total += (unsigned long)r;
  }
  unsigned char digest[32];
  char hex[65];
  sha256_final(&st, digest);
  sha256_hex(digest, hex);
  int n = snprintf(text, sizeof text, "%lu %s\n", total, hex);
  sys_send(fd, text, (unsigned)n, MSG_NOSIGNAL);
  printf("ipv6_host: tcp sink %s", text);
  sys_close(fd);
  sys_exit(0);
}

void accept_one(int listener, bool echo) {
  sockaddr_in6 peer = {};
  int plen = sizeof peer;
  int fd = (int)sys_accept4(listener, &peer, &plen, 0);
  if (fd < 0) return;
  char who[80];
  show(peer, who, sizeof who);
  printf("ipv6_host: tcp %s from %s\n", echo ? "echo" : "sink", who);
  long pid = sys_fork();
  if (pid == 0) {
    sys_close(listener);
    if (echo) serve_echo(fd);
    serve_sink(fd);
  }
  sys_close(fd);
}

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sys_mkdir("/sys", 0555);
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  if_set_up(0, "lo", true);
  {
    int ctl = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
    vu_ifreq r = {};
    strcpy(r.name, "eth0");
    r.family = AF_INET;
    parse_ip("10.231.1.1", (unsigned *)r.addr);
    long a = sys_ioctl(ctl, SIOCSIFADDR, &r);
    parse_ip("255.255.255.0", (unsigned *)r.addr);
    long m = sys_ioctl(ctl, SIOCSIFNETMASK, &r);
    if (a < 0 || m < 0) printf("ipv6_host: IPv4 address %ld, mask %ld\n", a, m);
    sys_close(ctl);
  }
  if_set_up(0, "eth0", true);
  if (if_index(0, "eth1") >= 0) if_set_up(0, "eth1", true);
  int control = bound(SOCK_DGRAM, CONTROL_PORT), echo = bound(SOCK_DGRAM, UDP_ECHO_PORT);
  int tcp_echo = bound(SOCK_STREAM, TCP_ECHO_PORT), tcp_sink = bound(SOCK_STREAM, TCP_SINK_PORT);
  printf("ipv6_host: ready\n");
  for (;;) {
    pollfd p[4] = {{control, POLLIN, 0}, {echo, POLLIN, 0}, {tcp_echo, POLLIN, 0}, {tcp_sink, POLLIN, 0}};
    while (sys_reap() > 0) {
    }
    if (sys_poll(p, 4, 1000) <= 0) continue;
    if (p[1].revents & POLLIN) {
      sockaddr_in6 from = {};
      int flen = sizeof from;
      long r = sys_recvfrom(echo, buf, sizeof buf, 0, &from, &flen);
      if (r >= 0) {
        long s = sys_sendto(echo, buf, (unsigned)r, 0, &from, flen);
        char who[80];
        show(from, who, sizeof who);
        printf("ipv6_host: udp %ld bytes from %s, echoed %ld\n", r, who, s);
      }
    }
    if (p[2].revents & POLLIN) accept_one(tcp_echo, true);
    if (p[3].revents & POLLIN) accept_one(tcp_sink, false);
    if (p[0].revents & POLLIN) {
      sockaddr_in6 from = {};
      int flen = sizeof from;
      long r = sys_recvfrom(control, text, sizeof text - 1, 0, &from, &flen);
      if (r < 0) continue;
      text[r] = 0;
      while (r && (text[r - 1] == '\n' || text[r - 1] == ' ')) text[--r] = 0;
      bool quit = !strcmp(text, "quit");
      command(text);
      send_answer(control, from);
      if (quit) break;
    }
  }
  printf("ipv6_host: done\n");
  sys_power_off();
  return 0;
}
