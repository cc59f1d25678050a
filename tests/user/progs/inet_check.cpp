// /init of the AF_INET archive: the socket switch as a program reaches it
// (types and protocols, header-included raw sockets), binding errors, and
// the IPv4 socket options: a table of set and get cases at level 0 on a
// datagram and a raw socket, then the raw ICMP filter.
#include <vu/errno.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr int SOL_IP = 0, SOL_RAW = 255, ICMP_FILTER = 1;
constexpr int IP_TOS = 1, IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_ROUTER_ALERT = 5, IP_RECVOPTS = 6,
              IP_RETOPTS = 7, IP_PKTINFO = 8, IP_PKTOPTIONS = 9, IP_MTU_DISCOVER = 10, IP_RECVERR = 11,
              IP_RECVTTL = 12, IP_RECVTOS = 13, IP_MTU = 14, IP_FREEBIND = 15, IP_TRANSPARENT = 19,
              IP_ORIGDSTADDR = 20, IP_MINTTL = 21, IP_NODEFRAG = 22, IP_CHECKSUM = 23,
              IP_BIND_ADDRESS_NO_PORT = 24, IP_MULTICAST_TTL = 33, IP_MULTICAST_LOOP = 34,
              IP_MULTICAST_ALL = 49, IP_UNICAST_IF = 50;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order
  unsigned addr;        // network order (big-endian: as written)
  unsigned char zero[8];
};

int set_int(int fd, int level, int name, int v, int len = 4) {
  if (len == 1) {
    unsigned char b = (unsigned char)v;
    return (int)sys_setsockopt(fd, level, name, &b, 1);
  }
  return (int)sys_setsockopt(fd, level, name, &v, len);
}

// The value of an int option, or the negated error.
long get_int(int fd, int level, int name, int *len_out = nullptr, int len = 4) {
  unsigned char buf[8];
  memset(buf, 0xee, sizeof buf);
  long r = sys_getsockopt(fd, level, name, buf, &len);
  if (len_out) *len_out = len;
  if (r < 0) return r;
  if (len == 1) return buf[0];
  int v;
  memcpy(&v, buf, 4);
  return v;
}

void socket_switch() {
  struct {
    int type, protocol, want;  // want: 0 for a socket, else the negated error
    const char *what;
  } cases[] = {
      {SOCK_DGRAM, 0, 0, "(2,1,0) is UDP"},
      {SOCK_DGRAM, IPPROTO_UDP, 0, "(2,1,17) is UDP"},
      {SOCK_RAW, IPPROTO_UDP, 0, "(2,3,17) is raw through the wildcard"},
      {SOCK_RAW, IPPROTO_RAW, 0, "(2,3,255) is raw"},
      {SOCK_RAW, 0, -EPROTONOSUPPORT, "(2,3,0) has no protocol"},
      {SOCK_DGRAM, 256, -EINVAL, "protocol 256 is refused"},
      {SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT, "type 5 has no entry"},
  };
  for (auto &c : cases) {
    long fd = sys_socket(AF_INET, c.type, c.protocol);
    if (c.want == 0) {
      tap_ok(fd >= 0, "%s", c.what);
      if (fd >= 0) {
        int proto = (int)get_int((int)fd, SOL_SOCKET, SO_PROTOCOL);
        TAP_EQ(proto, c.protocol ? c.protocol : IPPROTO_UDP, "%s: SO_PROTOCOL", c.what);
        if (c.protocol == IPPROTO_RAW) TAP_EQ(get_int((int)fd, SOL_IP, IP_HDRINCL), 1, "IPPROTO_RAW sets IP_HDRINCL");
        sys_close((int)fd);
      }
    } else {
      TAP_EQ(fd, c.want, "%s", c.what);
    }
  }
  // Nobody is in the default ping group range, root included.
  TAP_EQ(sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), -EACCES, "(2,1,1) refused with the default group range");
}

// Brings "lo" up: its 127.0.0.1 makes the local routing table, through
// which binding classifies addresses.
void loopback_up(int fd) {
  struct {
    char name[16];
    short flags;
    char pad[14];
  } r = {};
  strcpy(r.name, "lo");
  long e = vu_syscall(NR_ioctl, fd, 0x8913, (long)&r);
  r.flags |= 1;
  if (!e) e = vu_syscall(NR_ioctl, fd, 0x8914, (long)&r);
  TAP_EQ(e, 0, "lo is up");
}

void bind_and_names() {
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  loopback_up(fd);
  sockaddr_in4 a = {AF_INET, 0, 0xc0000263u, {}};  // 192.0.2.99: not ours
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EADDRNOTAVAIL, "bind to a foreign address");
  TAP_EQ(sys_bind(fd, &a, 15), -EINVAL, "bind with 15 bytes");
  a.family = AF_INET6;
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EAFNOSUPPORT, "bind with family 10");
  TAP_EQ(set_int(fd, SOL_IP, IP_FREEBIND, 1), 0, "IP_FREEBIND on");
  a.family = AF_INET;
  a.port = 5000;
  TAP_EQ(sys_bind(fd, &a, sizeof a), 0, "free bind to a foreign address");
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EINVAL, "a second bind");
  sockaddr_in4 got = {};
  int len = sizeof got;
  TAP_EQ(sys_getsockname(fd, &got, &len), 0, "getsockname");
  tap_ok(got.addr == 0xc0000263u && got.port == 5000 && len == 16, "getsockname reports the bound address");
  len = sizeof got;
  TAP_EQ(sys_getpeername(fd, &got, &len), -ENOTCONN, "getpeername without a peer");
  TAP_EQ(sys_shutdown(fd, 3), -EINVAL, "shutdown with how 3");
  sys_close(fd);

  fd = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in4 any = {AF_UNSPEC, 0, 0, {}};
  TAP_EQ(set_int(fd, SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1), 0, "IP_BIND_ADDRESS_NO_PORT on");
  TAP_EQ(sys_bind(fd, &any, sizeof any), 0, "AF_UNSPEC with 0.0.0.0 binds");
  len = sizeof got;
  sys_getsockname(fd, &got, &len);
  TAP_EQ(got.port, 0, "no port was bound");
  sys_close(fd);
}

// Level-0 options: a set value, its result and, when the set took, what a
// get returns.
void ip_option_table() {
  int u = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  int r = (int)sys_socket(AF_INET, SOCK_RAW, 200);
  struct {
    int raw;  // on the raw socket
    int name, value, len, set_result;
    long get_want;  // what a get reads afterwards (ignored when set failed)
    const char *what;
  } cases[] = {
      {0, IP_TOS, 0x10, 4, 0, 0x10, "IP_TOS"},
      {0, IP_TTL, 32, 4, 0, 32, "IP_TTL 32"},
      {0, IP_TTL, -1, 4, 0, 64, "IP_TTL -1 reads back the default"},
      {0, IP_TTL, 0, 4, -EINVAL, 0, "IP_TTL 0"},
      {0, IP_TTL, 256, 4, -EINVAL, 0, "IP_TTL 256"},
      {0, IP_TTL, 7, 0, -EINVAL, 0, "IP_TTL with no value"},
      {0, IP_TTL, 9, 1, 0, 9, "IP_TTL as one byte"},
      {0, IP_HDRINCL, 1, 4, -ENOPROTOOPT, 0, "IP_HDRINCL on a datagram socket"},
      {1, IP_HDRINCL, 1, 4, 0, 1, "IP_HDRINCL on a raw socket"},
      {1, IP_HDRINCL, 0, 4, 0, 0, "IP_HDRINCL off"},
      {1, IP_NODEFRAG, 1, 4, 0, 1, "IP_NODEFRAG on a raw socket"},
      {0, IP_NODEFRAG, 1, 4, -ENOPROTOOPT, 0, "IP_NODEFRAG on a datagram socket"},
      {0, IP_RECVOPTS, 1, 4, 0, 1, "IP_RECVOPTS"},
      {0, IP_RETOPTS, 1, 4, 0, 1, "IP_RETOPTS"},
      {0, IP_PKTINFO, 1, 4, 0, 1, "IP_PKTINFO"},
      {0, IP_RECVTTL, 1, 4, 0, 1, "IP_RECVTTL"},
      {0, IP_RECVTOS, 5, 4, 0, 1, "IP_RECVTOS reads back 1"},
      {0, IP_ORIGDSTADDR, 1, 4, 0, 1, "IP_ORIGDSTADDR"},
      {0, IP_CHECKSUM, 1, 4, 0, 1, "IP_CHECKSUM"},
      {0, IP_CHECKSUM, 0, 4, 0, 0, "IP_CHECKSUM off"},
      {0, IP_MTU_DISCOVER, 2, 4, 0, 2, "IP_MTU_DISCOVER do"},
      {0, IP_MTU_DISCOVER, 6, 4, -EINVAL, 0, "IP_MTU_DISCOVER 6"},
      {0, IP_RECVERR, 1, 4, 0, 1, "IP_RECVERR"},
      {0, IP_FREEBIND, 1, 4, 0, 1, "IP_FREEBIND"},
      {0, IP_FREEBIND, 1, 0, -EINVAL, 0, "IP_FREEBIND with no value"},
      {0, IP_TRANSPARENT, 1, 4, 0, 1, "IP_TRANSPARENT as root"},
      {0, IP_MINTTL, 200, 4, 0, 200, "IP_MINTTL"},
      {0, IP_MINTTL, 256, 4, -EINVAL, 0, "IP_MINTTL 256"},
      {0, IP_BIND_ADDRESS_NO_PORT, 1, 4, 0, 1, "IP_BIND_ADDRESS_NO_PORT"},
      {0, IP_MULTICAST_TTL, -1, 4, 0, 1, "IP_MULTICAST_TTL -1 is 1"},
      {0, IP_MULTICAST_TTL, 300, 4, -EINVAL, 0, "IP_MULTICAST_TTL 300"},
      {0, IP_MULTICAST_TTL, 5, 4, 0, 5, "IP_MULTICAST_TTL 5"},
      {0, IP_MULTICAST_LOOP, 0, 4, 0, 0, "IP_MULTICAST_LOOP off"},
      {0, IP_MULTICAST_LOOP, 0, 0, -EINVAL, 0, "IP_MULTICAST_LOOP with no value"},
      {0, IP_MULTICAST_ALL, 0, 4, 0, 0, "IP_MULTICAST_ALL off"},
      {0, IP_MULTICAST_ALL, 2, 4, -EINVAL, 0, "IP_MULTICAST_ALL 2"},
      {0, IP_UNICAST_IF, 0, 4, 0, 0, "IP_UNICAST_IF 0"},
      {0, IP_UNICAST_IF, 0x7fff, 4, -EADDRNOTAVAIL, 0, "IP_UNICAST_IF of no device"},
      {0, IP_UNICAST_IF, 0, 2, -EINVAL, 0, "IP_UNICAST_IF with 2 bytes"},
      {0, IP_ROUTER_ALERT, 1, 4, -EINVAL, 0, "IP_ROUTER_ALERT on a datagram socket"},
      {0, 99, 1, 4, -ENOPROTOOPT, 0, "an unknown option"},
  };
  for (auto &c : cases) {
    int fd = c.raw ? r : u;
    int got = set_int(fd, SOL_IP, c.name, c.value, c.len);
    TAP_EQ(got, c.set_result, "set %s", c.what);
    if (got == 0) TAP_EQ(get_int(fd, SOL_IP, c.name), c.get_want, "get %s", c.what);
  }

  // One-byte reads: one byte and a length of 1.
  int len = 0;
  set_int(u, SOL_IP, IP_TTL, 200);
  TAP_EQ(get_int(u, SOL_IP, IP_TTL, &len, 1), 200, "IP_TTL read as one byte");
  TAP_EQ(len, 1, "the length becomes 1");
  TAP_EQ(get_int(u, SOL_IP, IP_TTL, &len, -1), -EINVAL, "a negative length");
  TAP_EQ(get_int(u, 1, IP_TTL), -EOPNOTSUPP, "get at level 1 of a datagram socket's IP");
  TAP_EQ(get_int(u, SOL_IP, IP_PKTOPTIONS), -ENOPROTOOPT, "IP_PKTOPTIONS on a datagram socket");
  TAP_EQ(get_int(u, SOL_IP, IP_MTU), -ENOTCONN, "IP_MTU without a route");

  // IP options: 41 bytes refused, NOPs and an end of list read back, none
  // after an empty set.
  unsigned char opts[44];
  memset(opts, 1, sizeof opts);
  TAP_EQ(sys_setsockopt(u, SOL_IP, IP_OPTIONS, opts, 41), -EINVAL, "IP_OPTIONS of 41 bytes");
  unsigned char four[4] = {1, 1, 1, 0};
  TAP_EQ(sys_setsockopt(u, SOL_IP, IP_OPTIONS, four, 4), 0, "IP_OPTIONS of four bytes");
  unsigned char back[40] = {};
  len = sizeof back;
  TAP_EQ(sys_getsockopt(u, SOL_IP, IP_OPTIONS, back, &len), 0, "IP_OPTIONS read");
  tap_ok(len == 4 && back[0] == 1 && back[3] == 0, "IP_OPTIONS read back as set (len %d)", len);
  TAP_EQ(sys_setsockopt(u, SOL_IP, IP_OPTIONS, four, 0), 0, "IP_OPTIONS cleared");
  len = sizeof back;
  sys_getsockopt(u, SOL_IP, IP_OPTIONS, back, &len);
  TAP_EQ(len, 0, "no options after clearing");

  // The router-alert list: raw sockets only, once each.
  TAP_EQ(set_int(r, SOL_IP, IP_ROUTER_ALERT, 1), 0, "IP_ROUTER_ALERT on a raw socket");
  TAP_EQ(set_int(r, SOL_IP, IP_ROUTER_ALERT, 1), -EADDRINUSE, "a second IP_ROUTER_ALERT");
  TAP_EQ(set_int(r, SOL_IP, IP_ROUTER_ALERT, 0), 0, "IP_ROUTER_ALERT off");
  int rr = (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  TAP_EQ(set_int(rr, SOL_IP, IP_ROUTER_ALERT, 1), -EINVAL, "IP_ROUTER_ALERT on an IPPROTO_RAW socket");
  sys_close(rr);
  sys_close(u);
  sys_close(r);
}

void raw_icmp_filter() {
  int icmp = (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int other = (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  unsigned filter = 1u << 8;
  TAP_EQ(sys_setsockopt(icmp, SOL_RAW, ICMP_FILTER, &filter, 4), 0, "ICMP_FILTER on an ICMP socket");
  unsigned back = 0;
  int len = 8;
  TAP_EQ(sys_getsockopt(icmp, SOL_RAW, ICMP_FILTER, &back, &len), 0, "ICMP_FILTER read");
  tap_ok(back == filter && len == 4, "ICMP_FILTER reads back four bytes");
  TAP_EQ(sys_setsockopt(other, SOL_RAW, ICMP_FILTER, &filter, 4), -EOPNOTSUPP, "ICMP_FILTER on a UDP raw socket");
  TAP_EQ(sys_setsockopt(icmp, SOL_RAW, 2, &filter, 4), -ENOPROTOOPT, "another SOL_RAW option");
  sys_close(icmp);
  sys_close(other);
}

}  // namespace

int main(int, char **, char **) {
  static const tap_case cases[] = {
      {"socket switch", socket_switch},
      {"bind and names", bind_and_names},
      {"IPv4 options", ip_option_table},
      {"raw ICMP filter", raw_icmp_filter},
  };
  return tap_run_cases(cases);
}
