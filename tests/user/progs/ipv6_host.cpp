// /init of the IPv6 host archive: brings lo, eth0 and eth1 up, lets address
// configuration run, gives eth0 10.231.1.1/24 beside it (the [::] sockets
// serve IPv4 peers too, as mapped addresses), and serves the host's tools:
//   UDP [::]:7777  echo: every datagram goes back to its sender;
//   TCP [::]:7     echo: what arrives goes back; after the peer's FIN the
//                  rest is sent, then closed;
//   TCP [::]:9     sink: reads to the end, answers "<bytes> <sha256>\n" and
//                  closes;
//   UDP [::]:7778  echo on an IPV6_V6ONLY socket;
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
//     "udp6only ADDR PORT TEXT"  the same from an IPV6_V6ONLY socket;
//     "pingsock ADDR COUNT ID [recverr]"  COUNT echo requests, a second
//                             apart, from an ICMPv6 ping socket bound to
//                             identifier ID (the requests written with
//                             identifier 0x1111; IPV6_RECVERR set when
//                             asked): "sent N got M" or "err N";
//     "stamp PORT"            a socket on PORT: SIOCGSTAMP before any
//                             datagram, then the first datagram within 5 s
//                             and both time-stamp ioctls: "before R after R
//                             SEC USEC R SEC NSEC";
//     "mjoin GROUP DEV"       the held member socket joins GROUP on DEV
//                             (IPV6_JOIN_GROUP): "ok" or "err N";
//     "mleave GROUP DEV"      ... and leaves it (IPV6_LEAVE_GROUP);
//     "msrc GROUP DEV SRC"    ... adds SRC to its include filter
//                             (MCAST_JOIN_SOURCE_GROUP);
//     "munsrc GROUP DEV SRC"  ... takes it out (MCAST_LEAVE_SOURCE_GROUP);
//     "route6 DEST/PLEN GW DEV"  a route added over routing netlink: "ok"
//                             or "err N";
//     "proxy ADDR DEV [router]"  a proxy neighbour entry (with the router
//                             flag when asked): "ok" or "err N";
//     "ndopt listen"          a routing-netlink socket of group 20 (ND user
//                             options), held: "ok";
//     "ndopt read"            what it received since, a line a message:
//                             "TYPE LENGTH HEX" ("none" when nothing came);
//     "link6 DEV"             the IPv6 part of DEV's link message (a dump
//                             of family 10): "flags 0x%x cache MAXLEN
//                             REACHABLE_MS RETRANS_MS" or "err N";
//     "token DEV ADDR"        DEV's interface token set by a link message
//                             (the last 8 bytes of ADDR): "ok" or "err N";
//     "mcheck"                the membership cases on sockets of their own,
//                             "NAME=RESULT" a case, space-separated;
//     "quit"                  powers off.
//   ADDR%DEV names a link-local peer's device. A connection the board
//   makes puts its names (getsockname, getpeername) on the console.
// Each served datagram and connection leaves a line on the console (an
// accepted one with both its names).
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

constexpr unsigned short CONTROL_PORT = 5000, UDP_ECHO_PORT = 7777, UDP_V6ONLY_PORT = 7778, TCP_ECHO_PORT = 7, TCP_SINK_PORT = 9;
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
// Room for all of /proc/net/ipv6_route with a few hundred routes.
char answer[65536];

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

constexpr int IPV6_V6ONLY_OPT = 26;
constexpr unsigned SIOCGSTAMP_CMD = 0x8906, SIOCGSTAMPNS_CMD = 0x8907;

void udp_call(char **w, int n, bool v6only = false) {
  sockaddr_in6 to;
  if (n < 4 || !parse_peer(w[1], nullptr, 0, &to)) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  unsigned port = 0;
  for (const char *p = w[2]; *p >= '0' && *p <= '9'; p++) port = port * 10 + (unsigned)(*p - '0');
  to.port = (unsigned short)port;
  int fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  int one = 1;
  if (v6only) sys_setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY_OPT, &one, sizeof one);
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

unsigned number(const char *p) {
  unsigned v = 0;
  if (p[0] == '0' && p[1] == 'x') {
    for (p += 2; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
      v = v * 16 + (unsigned)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    return v;
  }
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + (unsigned)(*p - '0');
  return v;
}

// --- routes, proxy entries and ND user options -------------------------------------

constexpr unsigned short RTM_NEWNEIGH = 28;
constexpr unsigned RTNLGRP_ND_USEROPT_BIT = 1u << (20 - 1);
int ndopt_fd = -1;

void route6_add(char **w, int n) {
  unsigned char dst[16], gw[16];
  char *slash = n >= 4 ? strchr(w[1], '/') : nullptr;
  if (slash) *slash++ = 0;
  int index = n >= 4 ? if_index(0, w[3]) : -1;
  if (!slash || index < 0 || !parse_ip6(w[1], dst) || !parse_ip6(w[2], gw)) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  // family, destination length, source length, tos, main table, boot
  // protocol, universe scope, unicast; no flags
  unsigned char rtm[12] = {AF_INET6, (unsigned char)number(slash), 0, 0, 254, 3, 0, 1};
  rtnl_request r(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  r.bytes(rtm, sizeof rtm).attr(1 /* destination */, dst, 16).attr(5 /* gateway */, gw, 16).attr(4 /* oif */, &index, 4);
  int fd = rtnl_open();
  int err = rtnl_ack(fd, r);
  sys_close(fd);
  snprintf(answer, sizeof answer, err ? "err %d" : "ok", err);
}

void proxy_add(char **w, int n) {
  unsigned char addr[16];
  int index = n >= 3 ? if_index(0, w[2]) : -1;
  if (index < 0 || !parse_ip6(w[1], addr)) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  bool router = n >= 4 && !strcmp(w[3], "router");
  // family, padding, index, state permanent, flags proxy (and router), type
  unsigned char ndm[12] = {AF_INET6, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, (unsigned char)(0x08 | (router ? 0x80 : 0)), 0};
  memcpy(ndm + 4, &index, 4);
  rtnl_request r(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  r.bytes(ndm, sizeof ndm).attr(1 /* destination */, addr, 16);
  int fd = rtnl_open();
  int err = rtnl_ack(fd, r);
  sys_close(fd);
  snprintf(answer, sizeof answer, err ? "err %d" : "ok", err);
}

void nd_useropt(char **w, int n) {
  if (n >= 2 && !strcmp(w[1], "listen")) {
    if (ndopt_fd < 0) {
      ndopt_fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
      sockaddr_nl a = {AF_NETLINK, 0, 0, RTNLGRP_ND_USEROPT_BIT};
      long r = sys_bind(ndopt_fd, &a, sizeof a);
      if (r < 0) {
        sys_close(ndopt_fd);
        ndopt_fd = -1;
        snprintf(answer, sizeof answer, "err %ld", r);
        return;
      }
    }
    snprintf(answer, sizeof answer, "ok");
    return;
  }
  if (n < 2 || strcmp(w[1], "read") || ndopt_fd < 0) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  size_t used = 0;
  for (;;) {
    long r = sys_recv(ndopt_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0) break;
    for (long off = 0; off + 16 <= r;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16 || off + h->len > (unsigned long)r) break;
      used += (size_t)snprintf(answer + used, sizeof answer - used, "%u %u ", h->type, h->len);
      for (unsigned i = 16; i < h->len && used + 3 < sizeof answer; i++)
        used += (size_t)snprintf(answer + used, sizeof answer - used, "%02x", buf[off + i]);
      used += (size_t)snprintf(answer + used, sizeof answer - used, "\n");
      off += (h->len + 3) & ~3u;
    }
  }
  if (!used) snprintf(answer, sizeof answer, "none");
}

constexpr int IPV6_RECVERR_OPT = 25, MSG_ERRQUEUE_FLAG = 0x2000;

void ping_socket(char **w, int n) {
  sockaddr_in6 to;
  if (n < 4 || !parse_peer(w[1], nullptr, 0, &to)) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  unsigned count = number(w[2]), id = number(w[3]);
  int fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
  if (fd < 0) {
    snprintf(answer, sizeof answer, "err %d", fd);
    return;
  }
  if (strstr(w[3], "recverr")) {
    int one = 1;
    sys_setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR_OPT, &one, sizeof one);
  }
  sockaddr_in6 me = any6((unsigned short)id);
  long b = sys_bind(fd, &me, sizeof me);
  if (b < 0) {
    snprintf(answer, sizeof answer, "err %ld", b);
    sys_close(fd);
    return;
  }
  unsigned sent = 0, got = 0;
  long last = 0;
  for (unsigned seq = 1; seq <= count; seq++) {
    unsigned char req[8 + 32] = {128, 0, 0, 0, 0x11, 0x11, (unsigned char)(seq >> 8), (unsigned char)seq};
    for (unsigned i = 0; i < 32; i++) req[8 + i] = (unsigned char)stream_byte(i);
    if (sys_sendto(fd, req, sizeof req, 0, &to, sizeof to) == (long)sizeof req) sent++;
    long long end = now_ms() + 1000;
    bool answered = false;
    while (now_ms() < end) {
      pollfd p = {fd, POLLIN, 0};
      if (sys_poll(&p, 1, (int)(end - now_ms())) <= 0) continue;
      long r = sys_recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == -EAGAIN) {
        // An error queued for IPV6_RECVERR keeps poll reporting it: taken
        // off the queue (its number came with the recv before).
        unsigned char queued[256];
        if (sys_recv(fd, queued, sizeof queued, MSG_ERRQUEUE_FLAG | MSG_DONTWAIT) < 0) sleep_ms(10);
        continue;
      }
      last = r;
      // The reply carries the bound identifier, which is what the socket matched on.
      if (r == (long)sizeof req && buf[0] == 129 && (unsigned)(buf[6] << 8 | buf[7]) == seq && !answered) {
        answered = true;
        got++;
      }
    }
  }
  if (got == count) snprintf(answer, sizeof answer, "sent %u got %u", sent, got);
  else snprintf(answer, sizeof answer, "sent %u got %u last %ld %02x %02x%02x %02x%02x", sent, got, last, buf[0], buf[4],
                buf[5], buf[6], buf[7]);
  sys_close(fd);
}

void stamp(char **w, int n) {
  if (n < 2) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  int fd = bound(SOCK_DGRAM, (unsigned short)number(w[1]));
  timeval32 tv = {};
  struct {
    int sec, nsec;
  } ts = {};
  long before = sys_ioctl(fd, SIOCGSTAMP_CMD, &tv);
  set_timeout(fd, 5000);
  long r = sys_recv(fd, buf, sizeof buf, 0);
  long a = sys_ioctl(fd, SIOCGSTAMP_CMD, &tv), b = sys_ioctl(fd, SIOCGSTAMPNS_CMD, &ts);
  snprintf(answer, sizeof answer, "before %ld after %ld %d %d %ld %d %d", before, r < 0 ? r : a, tv.sec, tv.usec, b,
           ts.sec, ts.nsec);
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

// --- multicast memberships (level 41) ---------------------------------------

constexpr int IPV6_JOIN_GROUP = 20, IPV6_LEAVE_GROUP = 21, MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43,
              MCAST_LEAVE_GROUP = 45, MCAST_JOIN_SOURCE_GROUP = 46, MCAST_LEAVE_SOURCE_GROUP = 47,
              MCAST_MSFILTER = 48;
constexpr unsigned MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1, SS = 128;

struct ipv6_mreq {
  vu_in6 group;
  int ifindex;
};
static_assert(sizeof(ipv6_mreq) == 20);

int member = -1;  // the socket the wire tests' joins are held on
unsigned char gbuf[140 + SS * 70];

// A 128-byte socket address holding an IPv6 address, at p.
void put_ss(unsigned char *p, const unsigned char addr[16]) {
  memset(p, 0, SS);
  sockaddr_in6 a = any6(0);
  memcpy(a.addr.b, addr, 16);
  memcpy(p, &a, sizeof a);
}

int mreq_opt(int fd, int opt, const unsigned char group[16], int ifindex) {
  ipv6_mreq m = {};
  memcpy(m.group.b, group, 16);
  m.ifindex = ifindex;
  return (int)sys_setsockopt(fd, IPPROTO_IPV6, opt, &m, sizeof m);
}

int group_opt(int fd, int opt, const unsigned char group[16], int ifindex) {
  unsigned char r[4 + SS];
  unsigned word = (unsigned)ifindex;
  memcpy(r, &word, 4);
  put_ss(r + 4, group);
  return (int)sys_setsockopt(fd, IPPROTO_IPV6, opt, r, sizeof r);
}

int source_opt(int fd, int opt, const unsigned char group[16], const unsigned char source[16], int ifindex) {
  unsigned char r[4 + 2 * SS];
  unsigned word = (unsigned)ifindex;
  memcpy(r, &word, 4);
  put_ss(r + 4, group);
  put_ss(r + 4 + SS, source);
  return (int)sys_setsockopt(fd, IPPROTO_IPV6, opt, r, sizeof r);
}

void addr6(const char *text, unsigned char out[16]) {
  if (!parse_ip6(text, out)) memset(out, 0, 16);
}

// 2001:db8:1::100 + i
void nth_source(unsigned i, unsigned char out[16]) {
  addr6("2001:db8:1::100", out);
  out[14] = (unsigned char)(1 + (i >> 8));
  out[15] = (unsigned char)i;
}

// Lines of /proc/net/mcfilter6 for the group (as the file writes it, 32
// digits) whose counters end as given.
long filter_lines(const char *group, const char *counts) {
  static char text[16384];
  long n = read_file("/proc/net/mcfilter6", text, sizeof text - 1);
  if (n < 0) return n;
  text[n] = 0;
  long lines = 0;
  size_t tail = strlen(counts);
  for (char *p = text; *p;) {
    char *end = strchr(p, '\n');
    if (!end) break;
    *end = 0;
    bool has = strstr(p, group) != nullptr;
    *end = '\n';
    if (has && (size_t)(end + 1 - p) >= tail && !memcmp(end + 1 - tail, counts, tail)) lines++;
    p = end + 1;
  }
  return lines;
}

// MCAST_MSFILTER set with n sources (2001:db8:1::100 + i without a list), or read with room for n: the result;
// a read leaves the length in *len and the count in *count.
int filter_opt(int fd, bool set, const unsigned char group[16], int ifindex, unsigned mode, unsigned n,
               const unsigned char (*sources)[16], int *len = nullptr, unsigned *count = nullptr) {
  memset(gbuf, 0xee, sizeof gbuf);
  unsigned word = (unsigned)ifindex;
  memcpy(gbuf, &word, 4);
  put_ss(gbuf + 4, group);
  memcpy(gbuf + 132, &mode, 4);
  memcpy(gbuf + 136, &n, 4);
  for (unsigned i = 0; set && i < n; i++) {
    unsigned char src[16];
    if (sources) memcpy(src, sources[i], 16);
    else nth_source(i, src);
    put_ss(gbuf + 140 + SS * i, src);
  }
  int l = (int)(140 + SS * n);
  if (set) return (int)sys_setsockopt(fd, IPPROTO_IPV6, MCAST_MSFILTER, gbuf, l);
  int r = (int)sys_getsockopt(fd, IPPROTO_IPV6, MCAST_MSFILTER, gbuf, &l);
  *len = l;
  memcpy(count, gbuf + 136, 4);
  return r;
}


void mcast_check() {
  int eth0 = if_index(0, "eth0"), eth1 = if_index(0, "eth1");
  unsigned char g[16], h[16], s[16], t[16], unicast[16];
  addr6("ff05::1:3", g);
  addr6("ff05::1:4", h);
  addr6("2001:db8:1::2", s);
  addr6("2001:db8:1::3", t);
  addr6("2001:db8:1::9", unicast);
  int n = 0;
  auto put = [&](const char *name, long v) {
    n += snprintf(answer + n, sizeof answer - (size_t)n, "%s%s=%ld", n ? " " : "", name, v);
  };
  int fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  put("join", mreq_opt(fd, IPV6_JOIN_GROUP, g, eth0));
  put("join_again", mreq_opt(fd, IPV6_JOIN_GROUP, g, eth0));
  put("join_any_device", mreq_opt(fd, IPV6_JOIN_GROUP, g, 0));
  put("join_eth1", mreq_opt(fd, IPV6_JOIN_GROUP, g, eth1));
  put("join_unicast", mreq_opt(fd, IPV6_JOIN_GROUP, unicast, eth0));
  put("mcast_join_unicast", group_opt(fd, MCAST_JOIN_GROUP, unicast, eth0));
  put("leave_missing", mreq_opt(fd, IPV6_LEAVE_GROUP, h, eth0));
  put("mcast_leave_missing", group_opt(fd, MCAST_LEAVE_GROUP, h, eth0));
  put("block_missing", source_opt(fd, MCAST_BLOCK_SOURCE, h, s, eth0));
  put("block", source_opt(fd, MCAST_BLOCK_SOURCE, g, s, eth0));
  put("block_duplicate", source_opt(fd, MCAST_BLOCK_SOURCE, g, s, eth0));
  put("include_on_exclude", source_opt(fd, MCAST_JOIN_SOURCE_GROUP, g, t, eth0));
  put("leave_eth1", group_opt(fd, MCAST_LEAVE_GROUP, g, eth1));
  put("leave", mreq_opt(fd, IPV6_LEAVE_GROUP, g, eth0));
  put("leave_again", mreq_opt(fd, IPV6_LEAVE_GROUP, g, eth0));
  sys_close(fd);

  // Include sources up to the limit, and the filter read back.
  fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  long first_bad = 0, bad_at = -1;
  unsigned char src[16];
  nth_source(0, src);
  put("source_first", source_opt(fd, MCAST_JOIN_SOURCE_GROUP, h, src, eth0));
  put("source_duplicate", source_opt(fd, MCAST_JOIN_SOURCE_GROUP, h, src, eth0));
  for (unsigned i = 1; i < 64; i++) {
    unsigned char src[16];
    nth_source(i, src);
    long r = source_opt(fd, MCAST_JOIN_SOURCE_GROUP, h, src, eth0);
    if (r && bad_at < 0) first_bad = r, bad_at = i;
  }
  put("sources_64", bad_at < 0 ? 0 : first_bad);
  put("sources_64_first_failure", bad_at);
  nth_source(64, src);
  put("source_65", source_opt(fd, MCAST_JOIN_SOURCE_GROUP, h, src, eth0));
  nth_source(0, src);
  int len = 0;
  unsigned count = 0;
  long r = filter_opt(fd, false, h, eth0, 0, 64, nullptr, &len, &count);
  unsigned mode;
  memcpy(&mode, gbuf + 132, 4);
  sockaddr_in6 last;
  memcpy(&last, gbuf + 140 + SS * 63, sizeof last);
  unsigned char want[16];
  nth_source(63, want);
  put("get_64", r);
  put("get_64_len", len);
  put("get_64_count", count);
  put("get_64_mode", mode);
  put("get_64_last_ok", last.family == AF_INET6 && !memcmp(last.addr.b, want, 16));
  r = filter_opt(fd, false, h, eth0, 0, 2, nullptr, &len, &count);
  put("get_2", r);
  put("get_2_len", len);
  put("get_2_count", count);
  put("get_2_untouched", gbuf[140 + 2 * SS] == 0xee);
  // Removing every include source drops the membership.
  for (unsigned i = 0; i < 64; i++) {
    nth_source(i, src);
    long rr = source_opt(fd, MCAST_LEAVE_SOURCE_GROUP, h, src, eth0);
    if (rr) {
      put("unsource_failed_at", i);
      break;
    }
  }
  put("leave_after_last_source", group_opt(fd, MCAST_LEAVE_GROUP, h, eth0));
  // So does an empty include filter; a filter needs a join first.
  put("msfilter_unjoined", filter_opt(fd, true, h, eth0, MCAST_INCLUDE, 1, &s));
  put("msfilter_join", group_opt(fd, MCAST_JOIN_GROUP, h, eth0));
  put("msfilter_include", filter_opt(fd, true, h, eth0, MCAST_INCLUDE, 1, &s));
  put("msfilter_empty", filter_opt(fd, true, h, eth0, MCAST_INCLUDE, 0, nullptr));
  put("leave_after_empty_filter", group_opt(fd, MCAST_LEAVE_GROUP, h, eth0));
  // An exclude filter set wholesale reads back as set.
  put("msfilter_join_again", group_opt(fd, MCAST_JOIN_GROUP, h, eth0));
  put("msfilter_exclude", filter_opt(fd, true, h, eth0, MCAST_EXCLUDE, 1, &s));
  r = filter_opt(fd, false, h, eth0, 0, 4, nullptr, &len, &count);
  memcpy(&mode, gbuf + 132, 4);
  put("get_exclude_len", len);
  put("get_exclude_count", count);
  put("get_exclude_mode", mode);
  // 64 sources set wholesale: the length must cover them all; they read
  // back and reach the device's filter.
  put("msfilter_64", filter_opt(fd, true, h, eth0, MCAST_INCLUDE, 64, nullptr));
  put("msfilter_64_short", sys_setsockopt(fd, IPPROTO_IPV6, MCAST_MSFILTER, gbuf, (int)(140 + SS * 63)));
  r = filter_opt(fd, false, h, eth0, 0, 64, nullptr, &len, &count);
  memcpy(&mode, gbuf + 132, 4);
  memcpy(&last, gbuf + 140 + SS * 63, sizeof last);
  put("msfilter_64_get", r);
  put("msfilter_64_len", len);
  put("msfilter_64_count", count);
  put("msfilter_64_mode", mode);
  put("msfilter_64_last_ok", last.family == AF_INET6 && !memcmp(last.addr.b, want, 16));
  put("msfilter_64_device_sources", filter_lines("ff050000000000000000000000010004", "     1      0\n"));
  put("msfilter_65", filter_opt(fd, true, h, eth0, MCAST_INCLUDE, 65, nullptr));
  // The refused filter left the one set before.
  r = filter_opt(fd, false, h, eth0, 0, 64, nullptr, &len, &count);
  put("msfilter_65_kept", r ? r : (long)count);
  sys_close(fd);
  put("msfilter_closed_device_sources", filter_lines("ff050000000000000000000000010004", "\n"));
}

void member_op(char **w, int n, const char *op) {
  unsigned char group[16], source[16];
  int index = n >= 3 ? if_index(0, w[2]) : -1;
  bool with_source = !strcmp(op, "msrc") || !strcmp(op, "munsrc");
  if (n < 3 || index < 0 || !parse_ip6(w[1], group) || (with_source && (n < 4 || !parse_ip6(w[3], source)))) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  if (member < 0) member = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  long r;
  if (!strcmp(op, "mjoin")) r = mreq_opt(member, IPV6_JOIN_GROUP, group, index);
  else if (!strcmp(op, "mleave")) r = mreq_opt(member, IPV6_LEAVE_GROUP, group, index);
  else if (!strcmp(op, "msrc")) r = source_opt(member, MCAST_JOIN_SOURCE_GROUP, group, source, index);
  else r = source_opt(member, MCAST_LEAVE_SOURCE_GROUP, group, source, index);
  snprintf(answer, sizeof answer, r < 0 ? "err %ld" : "ok", r);
}

// The interface flags and cache information of DEV's IPv6 link part.
void link6(char **w, int n) {
  int index = n >= 2 ? if_index(0, w[1]) : -1;
  if (index < 0) {
    snprintf(answer, sizeof answer, "err %ld", (long)-ENODEV);
    return;
  }
  int fd = rtnl_open();
  rtnl_request d(18, NLM_F_REQUEST | NLM_F_DUMP);  // get link
  unsigned char ifi[16] = {10};
  d.bytes(ifi, 16);
  d.send(fd);
  snprintf(answer, sizeof answer, "err %ld", (long)-ENOENT);
  for (bool done = false; !done;) {
    long got = sys_recv(fd, buf, sizeof buf, 0);
    if (got < 16) break;
    for (long off = 0; off + 16 <= got;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16 || h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const unsigned char *msg = buf + off;
      int this_index;
      memcpy(&this_index, msg + 20, 4);
      for (unsigned a = 32; this_index == index && a + 4 <= h->len;) {
        unsigned short alen, type;
        memcpy(&alen, msg + a, 2);
        memcpy(&type, msg + a + 2, 2);
        if (alen < 4) break;
        if ((type & 0x3fff) == 12) {
          unsigned flags = 0, cache[4] = {};
          for (unsigned in = a + 4; in + 4 <= a + alen;) {
            unsigned short l2, t2;
            memcpy(&l2, msg + in, 2);
            memcpy(&t2, msg + in + 2, 2);
            if (l2 < 4) break;
            if (t2 == 1) memcpy(&flags, msg + in + 4, 4);
            if (t2 == 5) memcpy(cache, msg + in + 4, 16);
            in += (l2 + 3u) & ~3u;
          }
          snprintf(answer, sizeof answer, "flags 0x%x cache %u %u %u", flags, cache[0], cache[2], cache[3]);
        }
        a += (alen + 3u) & ~3u;
      }
      off += (h->len + 3) & ~3u;
    }
  }
  sys_close(fd);
}

// Sets DEV's token: a set-link request whose IPv6 part carries only it.
void token(char **w, int n) {
  int index = n >= 3 ? if_index(0, w[1]) : -1;
  unsigned char t[16];
  if (index < 0 || !parse_ip6(w[2], t)) {
    snprintf(answer, sizeof answer, "err %ld", (long)-EINVAL);
    return;
  }
  rtnl_request r(19, NLM_F_REQUEST | NLM_F_ACK);  // set link
  unsigned char hdr[16] = {};
  memcpy(hdr + 4, &index, 4);
  r.bytes(hdr, 16);
  // IFLA_AF_SPEC (26) { AF_INET6 { token (7) } }
  unsigned char nest[4 + 4 + 16];
  unsigned short inner_len = 4 + 16, inner_type = 7, fam_len = 4 + 4 + 16, fam_type = 10;
  memcpy(nest, &fam_len, 2);
  memcpy(nest + 2, &fam_type, 2);
  memcpy(nest + 4, &inner_len, 2);
  memcpy(nest + 6, &inner_type, 2);
  memcpy(nest + 8, t, 16);
  r.attr(26, nest, sizeof nest);
  int fd = rtnl_open();
  int err = rtnl_ack(fd, r);
  sys_close(fd);
  snprintf(answer, sizeof answer, err < 0 ? "err %d" : "ok", err);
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
  } else if (n >= 1 && !strcmp(w[0], "udp6only")) {
    udp_call(w, n, true);
  } else if (n >= 1 && !strcmp(w[0], "pingsock")) {
    ping_socket(w, n);
  } else if (n >= 1 && !strcmp(w[0], "stamp")) {
    stamp(w, n);
  } else if (n >= 1 && !strcmp(w[0], "tcp")) {
    tcp_call(w, n);
  } else if (n >= 1 && (!strcmp(w[0], "mjoin") || !strcmp(w[0], "mleave") || !strcmp(w[0], "msrc") ||
                        !strcmp(w[0], "munsrc"))) {
    member_op(w, n, w[0]);
  } else if (n >= 1 && !strcmp(w[0], "route6")) {
    route6_add(w, n);
  } else if (n >= 1 && !strcmp(w[0], "proxy")) {
    proxy_add(w, n);
  } else if (n >= 1 && !strcmp(w[0], "ndopt")) {
    nd_useropt(w, n);
  } else if (n >= 1 && !strcmp(w[0], "token")) {
    token(w, n);
  } else if (n >= 1 && !strcmp(w[0], "link6")) {
    link6(w, n);
  } else if (n >= 1 && !strcmp(w[0], "mcheck")) {
    mcast_check();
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
  sockaddr_in6 self = {};
  int slen = sizeof self;
  sys_getsockname(fd, &self, &slen);
  char who[80], at[80];
  show(peer, who, sizeof who);
  show(self, at, sizeof at);
  printf("ipv6_host: tcp %s from %s at %s\n", echo ? "echo" : "sink", who, at);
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
  int v6only = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  {
    int one = 1;
    sys_setsockopt(v6only, IPPROTO_IPV6, IPV6_V6ONLY_OPT, &one, sizeof one);
    sockaddr_in6 a = any6(UDP_V6ONLY_PORT);
    long r = sys_bind(v6only, &a, sizeof a);
    if (r < 0) printf("ipv6_host: bind %u: %ld\n", UDP_V6ONLY_PORT, r);
  }
  printf("ipv6_host: ready\n");
  for (;;) {
    pollfd p[5] = {{control, POLLIN, 0}, {echo, POLLIN, 0}, {tcp_echo, POLLIN, 0}, {tcp_sink, POLLIN, 0},
                   {v6only, POLLIN, 0}};
    while (sys_reap() > 0) {
    }
    if (sys_poll(p, 5, 1000) <= 0) continue;
    const int echoes[2] = {1, 4};  // the dual-stack and the V6ONLY echo
    for (int k : echoes) {
      if (!(p[k].revents & POLLIN)) continue;
      int fd = p[k].fd;
      sockaddr_in6 from = {};
      int flen = sizeof from;
      long r = sys_recvfrom(fd, buf, sizeof buf, 0, &from, &flen);
      if (r >= 0) {
        long s = sys_sendto(fd, buf, (unsigned)r, 0, &from, flen);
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
