// /init of the AF_INET6 archive: IPv6 sockets as a program reaches them.
// The socket switch's type and protocol cases, binding and names with
// "lo" up, the level-41 option table, what needs a capability (checked in
// a child that dropped it), flow-label leases, the raw ICMPv6 filter and
// checksum option, ping sockets and the group range, the ioctls that reach
// the transport, the /proc/net listings, and TCP sockets.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// An option level is the protocol's number, so the same option can be tried at level 41 and at
// level 255, as raw_sockets does.
constexpr int SOL_IPV6 = 41, SOL_RAW = 255, SOL_ICMPV6 = 58, SOL_UDP = 17;
// The check names in this file quote these numbers instead of the names: "16 = 9" sets
// IPV6_UNICAST_HOPS to 9.
constexpr int IPV6_ADDRFORM = 1, IPV6_CHECKSUM = 7, IPV6_UNICAST_HOPS = 16, IPV6_MULTICAST_IF = 17,
              IPV6_MULTICAST_HOPS = 18, IPV6_MULTICAST_LOOP = 19, IPV6_ROUTER_ALERT = 22, IPV6_MTU_DISCOVER = 23,
              IPV6_MTU = 24, IPV6_RECVERR = 25, IPV6_V6ONLY = 26, IPV6_FLOWLABEL_MGR = 32, IPV6_FLOWINFO_SEND = 33,
              IPV6_IPSEC_POLICY = 34, IPV6_RECVPKTINFO = 49, IPV6_PKTINFO = 50, IPV6_HOPOPTS = 54,
              IPV6_PATHMTU = 61, IPV6_DONTFRAG = 62, IPV6_TCLASS = 67, IPV6_ADDR_PREFERENCES = 72,
              IPV6_MINHOPCOUNT = 73, IPV6_TRANSPARENT = 75, IPV6_UNICAST_IF = 76;
// Bit numbers in the capability sets, as drop_effective takes them.
constexpr int CAP_NET_BIND_SERVICE = 10, CAP_NET_ADMIN = 12, CAP_NET_RAW = 13;

struct in6 {
  unsigned char b[16];
};
// Ports and addresses are stored without a byte swap, which is right only where the native order
// is network order, that is on a big-endian board.
struct sockaddr_in6 {
  unsigned short family;
  unsigned short port;
  unsigned flowinfo;
  in6 addr;
  unsigned scope_id;
};
// 2 + 2 + 4 + 16 + 4 bytes. The checks on name lengths expect 28.
static_assert(sizeof(sockaddr_in6) == 28);
struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;
  unsigned addr;
  unsigned char zero[8];
};
// Action 0, which a zeroed request has, gets a label and 1 puts one back. The flags are 1 for
// create, 2 for exclusive and 4 for reflect. On a create with label 0 the kernel picks the label
// and writes it into this struct.
struct flowlabel_req {
  in6 dst;
  unsigned label;
  unsigned char action, share;
  unsigned short flags, expires, linger;
  unsigned pad;
};
static_assert(sizeof(flowlabel_req) == 32);

// Sets the first and last 16-bit groups and leaves the rest zero: addr6(0x2001, 5) is 2001::5 and
// addr6(0xfe80, 1) is fe80::1.
in6 addr6(unsigned short w0, unsigned short w7) {
  in6 a = {};
  a.b[0] = (unsigned char)(w0 >> 8);
  a.b[1] = (unsigned char)w0;
  a.b[14] = (unsigned char)(w7 >> 8);
  a.b[15] = (unsigned char)w7;
  return a;
}
// Puts an IPv4 address into ::ffff:0:0/96: mapped4(0x7f000001) is ::ffff:127.0.0.1.
in6 mapped4(unsigned v4) {
  in6 a = {};
  a.b[10] = a.b[11] = 0xff;
  a.b[12] = (unsigned char)(v4 >> 24);
  a.b[13] = (unsigned char)(v4 >> 16);
  a.b[14] = (unsigned char)(v4 >> 8);
  a.b[15] = (unsigned char)v4;
  return a;
}
// The flow information is left 0; the checks that need a label or another family change the result
// afterwards.
sockaddr_in6 sa(const in6 &a, unsigned short port, unsigned scope = 0) { return {AF_INET6, port, 0, a, scope}; }

int set_int(int fd, int level, int name, int v) { return (int)sys_setsockopt(fd, level, name, &v, 4); }
// The odd starting value shows up in the check if a call succeeds without storing anything. Errors
// and negative option values share the return value, as with the checksum offset -1 in
// raw_sockets.
long get_int(int fd, int level, int name) {
  int v = 0x5a5a5a5a, len = 4;
  long r = sys_getsockopt(fd, level, name, &v, &len);
  return r < 0 ? r : v;
}

// Clears two capabilities from the calling process's effective set and leaves the permitted set
// alone. The change lasts for the life of the process, so it is called in children only. Passing
// the same number twice clears one capability.
long drop_effective(int a, int b) {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  long r = vu_syscall(NR_capget, (long)header, (long)data);
  if (r) return r;
  // The data is two groups of three words (effective, permitted, inheritable), one group for each
  // 32 capabilities. Capability 12 is word 0, bit 12; a capability 40 would be word 3, bit 8.
  data[a / 32 * 3] &= ~(1u << (a % 32));
  data[b / 32 * 3] &= ~(1u << (b % 32));
  return vu_syscall(NR_capset, (long)header, (long)data);
}

// Reads the interface flags, adds the up bit and writes them back, so the other flags keep their
// values. The struct is padded to 32 bytes, the size the calls exchange.
void loopback_up() {
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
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
  sys_close(fd);
}

// The triples in the names are family, type and protocol; a datagram socket is type 1 here. A want
// of 0 means that a descriptor must come back, anything else is the exact error.
void socket_switch() {
  struct {
    int type, protocol, want;
    const char *what;
  } cases[] = {
      {SOCK_DGRAM, 0, 0, "(10,1,0) is UDP"},
      {SOCK_DGRAM, IPPROTO_UDP, 0, "(10,1,17) is UDP"},
      {SOCK_DGRAM, IPPROTO_UDPLITE, 0, "(10,1,136) is UDP-Lite"},
      {SOCK_RAW, IPPROTO_ICMPV6, 0, "(10,3,58) is raw ICMPv6"},
      {SOCK_RAW, IPPROTO_RAW, 0, "(10,3,255) is raw with its own header"},
      {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT, "(10,1,6) has no protocol"},
      {SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT, "type 5 has no entry"},
      {SOCK_DGRAM, 256, -EINVAL, "protocol 256 is refused"},
  };
  for (auto &c : cases) {
    long fd = sys_socket(AF_INET6, c.type, c.protocol);
    if (c.want) {
      TAP_EQ(fd, c.want, "%s", c.what);
      continue;
    }
    tap_ok(fd >= 0, "%s", c.what);
    if (fd < 0) continue;
    // Protocol 0 must read back as the one the switch chose. The only row that succeeds with 0 is
    // the datagram one, hence UDP.
    TAP_EQ(get_int((int)fd, SOL_SOCKET, SO_PROTOCOL), c.protocol ? c.protocol : IPPROTO_UDP, "%s: SO_PROTOCOL",
           c.what);
    TAP_EQ(get_int((int)fd, SOL_SOCKET, SO_DOMAIN), AF_INET6, "%s: SO_DOMAIN", c.what);
    sys_close((int)fd);
  }
}

// Also raises "lo" for the rest of the run: tcp_sockets connects over it and does not raise it
// itself.
void bind_and_names() {
  loopback_up();
  int fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a = sa(in6{}, 0);
  // The shortest accepted address is 24 bytes, the structure without its scope id, so 23 is one
  // too few.
  TAP_EQ(sys_bind(fd, &a, 23), -EINVAL, "23 bytes");
  a.family = AF_INET;
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EAFNOSUPPORT, "family 2");
  a = sa(mapped4(0xc0000201u), 0);
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EADDRNOTAVAIL, "a foreign mapped address");
  a = sa(addr6(0x2001, 0x99), 0);
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EADDRNOTAVAIL, "a foreign IPv6 address");
  a = sa(addr6(0xfe80, 1), 0);
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EINVAL, "link-local without a scope");
  // A link-local address means something only on a given interface, so the scope is needed, and it
  // must name an interface that exists.
  a.scope_id = 77;
  TAP_EQ(sys_bind(fd, &a, sizeof a), -ENODEV, "an unknown scope");
  a = sa(mapped4(0x7f000001u), 0);
  TAP_EQ(sys_bind(fd, &a, sizeof a), 0, "::ffff:127.0.0.1 binds");
  // The first bind gave the socket a port, and a socket with a port cannot be bound again.
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EINVAL, "a second bind");
  sockaddr_in6 got = {};
  int len = sizeof got;
  TAP_EQ(sys_getsockname(fd, &got, &len), 0, "getsockname");
  TAP_EQ(len, 28, "the name is 28 bytes");
  // Port 0 was asked for, so the kernel chose the number and it can only be checked for not being
  // 0.
  tap_ok(memcmp(&got.addr, &a.addr, 16) == 0 && got.port != 0, "the mapped address and a port");
  // The length goes in as the room available and comes out as the size of the name, so it is set
  // again before each call.
  len = sizeof got;
  TAP_EQ(sys_getpeername(fd, &got, &len), -ENOTCONN, "no peer");
  // Whether the socket covers IPv4 decides which binds clash, so the option is fixed once the
  // socket has a port.
  TAP_EQ(set_int(fd, SOL_IPV6, IPV6_V6ONLY, 1), -EINVAL, "IPV6_V6ONLY after bind");
  sys_close(fd);

  // [::]:P and 0.0.0.0:P clash unless the IPv6 socket is IPv6-only.
  int s6 = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  a = sa(in6{}, 0);
  // Port 0 again: the kernel picks P, and getsockname reads it back for the other two sockets to
  // try.
  sys_bind(s6, &a, sizeof a);
  len = sizeof got;
  sys_getsockname(s6, &got, &len);
  int s4 = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in4 b = {AF_INET, got.port, 0, {}};
  TAP_EQ(sys_bind(s4, &b, sizeof b), -EADDRINUSE, "0.0.0.0:P against [::]:P");
  int s6b = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  set_int(s6b, SOL_IPV6, IPV6_V6ONLY, 1);
  a = sa(in6{}, got.port);
  // Being IPv6-only does not help here, as both sockets want P on the IPv6 side.
  TAP_EQ(sys_bind(s6b, &a, sizeof a), -EADDRINUSE, "[::]:P twice");
  sys_close(s6);
  // With s6 closed, both sockets refused above can bind: s6b holds P for IPv6 alone, which leaves
  // the IPv4 side to s4.
  TAP_EQ(sys_bind(s6b, &a, sizeof a), 0, "an IPv6-only [::]:P");
  TAP_EQ(sys_bind(s4, &b, sizeof b), 0, "0.0.0.0:P beside an IPv6-only [::]:P");
  sys_close(s4);
  sys_close(s6b);

  // Connect rules that need no route.
  fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  set_int(fd, SOL_IPV6, IPV6_V6ONLY, 1);
  a = sa(mapped4(0xc0000201u), 9);
  TAP_EQ(sys_connect(fd, &a, sizeof a), -ENETUNREACH, "IPv6-only to a mapped peer");
  sockaddr_in4 v4 = {AF_INET, 9, 0x7f000001u, {}};
  TAP_EQ(sys_connect(fd, &v4, sizeof v4), -EAFNOSUPPORT, "IPv6-only to family 2");
  sys_close(fd);
  fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  a = sa(mapped4(0x7f000001u), 9);
  // Connecting a UDP socket sends nothing, so port 9 needs no listener.
  TAP_EQ(sys_connect(fd, &a, sizeof a), 0, "a dual-stack socket connects to ::ffff:127.0.0.1");
  len = sizeof got;
  TAP_EQ(sys_getpeername(fd, &got, &len), 0, "getpeername");
  tap_ok(memcmp(&got.addr, &a.addr, 16) == 0 && got.port == 9, "the mapped peer");
  len = sizeof got;
  // The connect also gave the socket a source address and port, so this name is complete and can
  // serve as a destination.
  sys_getsockname(fd, &got, &len);
  tap_ok(got.addr.b[10] == 0xff && got.addr.b[11] == 0xff && got.addr.b[12] == 127, "a mapped source");
  // A datagram to itself through IPv4, read with the mapped source.
  sockaddr_in6 self = got;
  // A UDP socket may be connected again. With its own name as the peer, what it sends comes back
  // to its own queue, and the peer filter lets it in.
  TAP_EQ(sys_connect(fd, &self, sizeof self), 0, "connect to itself");
  TAP_EQ(sys_sendto(fd, "hello", 5, 0, nullptr, 0), 5, "send over IPv4");
  char buf[16];
  sockaddr_in6 from = {};
  len = sizeof from;
  // MSG_DONTWAIT turns a lost datagram into a failed check; a blocking read would hang the run.
  TAP_EQ(sys_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, &from, &len), 5, "receive it");
  tap_ok(len == 28 && memcmp(&from.addr, &self.addr, 16) == 0, "the source is mapped");
  int inq = -1;
  TAP_EQ(sys_sendto(fd, "again", 5, 0, nullptr, 0), 5, "send again");
  // The second datagram stays queued for this call, which reports the length of the next one
  // without taking it. Starting inq at -1 tells an untouched result from an empty queue.
  TAP_EQ(vu_syscall(NR_ioctl, fd, 0x467f, (long)&inq), 0, "0x467f reaches UDP");
  TAP_EQ(inq, 5, "the queued datagram's length");
  // This works because the socket is connected to a mapped peer. Unconnected, the same option
  // gives -ENOTCONN, as option_table checks.
  TAP_EQ(set_int(fd, SOL_IPV6, IPV6_ADDRFORM, AF_INET), 0, "the address form turns it into family 2");
  TAP_EQ(get_int(fd, SOL_SOCKET, SO_DOMAIN), AF_INET, "family 2 now");
  sys_close(fd);
}

// All rows run on one UDP socket, so a value set by one row is still there for the next. The
// preference rows rely on it: 0x2 reads back as 0x402, 0x6 then reads 0x6, and 0x8 is accepted but
// leaves 0x6. Keep their order. A value of -1 restores a default, such as 64 hops.
void option_table() {
  int u = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  struct {
    int level, name, value, len, set_result;
    long get_want;  // -1000: no read back
    const char *what;
  } cases[] = {
      {SOL_IPV6, IPV6_UNICAST_HOPS, 9, 4, 0, 9, "16 = 9"},
      {SOL_IPV6, IPV6_UNICAST_HOPS, -1, 4, 0, 64, "16 = -1 reads 64"},
      {SOL_IPV6, IPV6_UNICAST_HOPS, 256, 4, -EINVAL, -1000, "16 = 256"},
      {SOL_IPV6, IPV6_MULTICAST_HOPS, -1, 4, 0, 1, "18 = -1 reads 1"},
      {SOL_IPV6, IPV6_MULTICAST_LOOP, 2, 4, -EINVAL, -1000, "19 = 2"},
      {SOL_IPV6, IPV6_MTU, 1000, 4, -EINVAL, -1000, "24 = 1000"},
      {SOL_IPV6, IPV6_MTU, 1280, 4, 0, -1000, "24 = 1280"},
      {SOL_IPV6, IPV6_MTU_DISCOVER, 6, 4, -EINVAL, -1000, "23 = 6"},
      {SOL_IPV6, IPV6_MTU_DISCOVER, 2, 4, 0, 2, "23 = 2"},
      {SOL_IPV6, IPV6_TCLASS, -1, 4, 0, 0, "67 = -1 reads 0"},
      {SOL_IPV6, IPV6_TCLASS, 0x28, 4, 0, 0x28, "67 = 0x28"},
      {SOL_IPV6, IPV6_MINHOPCOUNT, 256, 4, -EINVAL, -1000, "73 = 256"},
      {SOL_IPV6, IPV6_ADDR_PREFERENCES, 0x3, 4, -EINVAL, -1000, "72 = 0x3"},
      {SOL_IPV6, IPV6_ADDR_PREFERENCES, 0x102, 4, -EINVAL, -1000, "72 = 0x102"},
      {SOL_IPV6, IPV6_ADDR_PREFERENCES, 0x404, 4, -EINVAL, -1000, "72 = 0x404"},
      {SOL_IPV6, IPV6_ADDR_PREFERENCES, 0x2, 4, 0, 0x402, "72 = 0x2 sets public"},
      {SOL_IPV6, IPV6_ADDR_PREFERENCES, 0x6, 4, 0, 0x6, "72 = 0x6 adds care-of"},
      {SOL_IPV6, IPV6_ADDR_PREFERENCES, 0x8, 4, 0, 0x6, "72 = 0x8 changes nothing"},
      {SOL_IPV6, IPV6_ADDRFORM, AF_INET, 4, -ENOTCONN, -1000, "1 unconnected"},
      {SOL_IPV6, IPV6_ROUTER_ALERT, 0, 4, -ENOPROTOOPT, -1000, "22 on UDP"},
      {SOL_IPV6, IPV6_MULTICAST_IF, 999, 4, -ENODEV, -1000, "17 with an unknown index"},
      {SOL_IPV6, IPV6_UNICAST_IF, 999, 4, -EADDRNOTAVAIL, -1000, "76 with an unknown index"},
      {SOL_IPV6, IPV6_RECVPKTINFO, 7, 4, 0, 1, "49 reads back 1"},
      {SOL_IPV6, IPV6_DONTFRAG, 1, 4, 0, 1, "62"},
      {SOL_UDP, 101, 1, 4, 0, 1, "UDP_NO_CHECK6_TX"},
      {0, 2, 33, 4, 0, 33, "level 0 reaches the IPv4 options"},
      {99, 1, 1, 4, -ENOPROTOOPT, -1000, "level 99"},
  };
  for (auto &c : cases) {
    int v = c.value;
    long r = sys_setsockopt(u, c.level, c.name, &v, c.len);
    TAP_EQ(r, c.set_result, "set %s", c.what);
    // Read back only after a set that worked, so a refused row is not judged a second time on an
    // older value.
    if (!r && c.get_want != -1000) TAP_EQ(get_int(u, c.level, c.name), c.get_want, "get %s", c.what);
  }
  // The read gives the path MTU of the connected route, not the 1280 set in the table, so without
  // a peer there is nothing to report.
  TAP_EQ(get_int(u, SOL_IPV6, IPV6_MTU), -ENOTCONN, "24 read unconnected");
  unsigned char mi[32];
  // The result is a 28-byte address and a 4-byte MTU, 32 in all. With 31 the length is refused
  // first; with 32 the call gets as far as the missing connection.
  int len = 31;
  TAP_EQ(sys_getsockopt(u, SOL_IPV6, IPV6_PATHMTU, mi, &len), -EINVAL, "61 in 31 bytes");
  len = 32;
  TAP_EQ(sys_getsockopt(u, SOL_IPV6, IPV6_PATHMTU, mi, &len), -ENOTCONN, "61 unconnected");
  // The full structure is a 16-byte address and a 4-byte interface index.
  unsigned char pi[16] = {};
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_PKTINFO, pi, sizeof pi), -EINVAL, "50 shorter than 20");
  // Extension headers come in units of 8 bytes, and 12 is not a multiple.
  unsigned char hop[12] = {17, 0, 1, 0};
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_HOPOPTS, hop, sizeof hop), -EINVAL, "54 of 12 bytes");
  // The second byte counts 8-byte units after the first: 2 gives (2 + 1) * 8 = 24, which matches
  // the size passed. So it is not the length that is refused.
  unsigned char rt[24] = {17, 2, 0, 1};
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, 57, rt, sizeof rt), -EINVAL, "57 with a routing header");
  // Length 0 removes the header, and that succeeds even when none was set.
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, 57, nullptr, 0), 0, "57 of length 0");
  TAP_EQ(set_int(u, SOL_IPV6, IPV6_RECVERR, 1), 0, "25");
  sys_close(u);
}

// Each set of checks runs in its own child, since a dropped capability stays dropped. The parent
// keeps its own, which raw_sockets needs later to open raw sockets.
void needs_capabilities() {
  // A child without CAP_NET_RAW and CAP_NET_ADMIN, then one without the
  // bind-service capability.
  long st = checks_in_child([] {
    TAP_EQ(drop_effective(CAP_NET_RAW, CAP_NET_ADMIN), 0, "drop the raw and admin capabilities");
    TAP_EQ(sys_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6), -EPERM, "(10,3,58) without CAP_NET_RAW");
    int u = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
    // A well-formed header: length byte 0 means 8 bytes, and the padding option fills them with 2
    // bytes of its own and 4 of data. Only the missing capability can refuse it.
    unsigned char hop[8] = {17, 0, 1, 4, 0, 0, 0, 0};
    TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_HOPOPTS, hop, sizeof hop), -EPERM, "54 without CAP_NET_RAW");
    // A length of 12 gives -EINVAL to the privileged caller in option_table. Getting -EPERM here
    // shows that the capability is tested before the length.
    TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_HOPOPTS, hop, 12), -EPERM, "the capability is checked first");
    TAP_EQ(set_int(u, SOL_IPV6, IPV6_TRANSPARENT, 1), -EPERM, "75 without privileges");
    int v = 0;
    TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_IPSEC_POLICY, &v, 4), -EPERM, "34 without CAP_NET_ADMIN");
    flowlabel_req r = {};
    r.dst = addr6(0x2001, 5);
    r.flags = 1;  // create
    r.share = 255;
    // Above the longest linger an unprivileged caller may ask for; the request is used again below
    // with 0.
    r.linger = 200;
    TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_FLOWLABEL_MGR, &r, sizeof r), -EPERM, "linger 200 without CAP_NET_ADMIN");
    // 32 labels per socket for an unprivileged owner; joining still works.
    r.linger = 0;
    long last = 0;
    int made = 0;
    unsigned first = 0;
    for (int i = 0; i < 33; i++) {
      // A fresh copy each turn, because the call writes the chosen label into the request. Reusing
      // one struct would name the first label again instead of asking for a new one.
      flowlabel_req c = r;
      last = sys_setsockopt(u, SOL_IPV6, IPV6_FLOWLABEL_MGR, &c, sizeof c);
      if (!last) {
        made++;
        // Any label made here would do for the join below; the first is kept.
        if (!first) first = c.label;
      }
    }
    // The loop makes 33 requests, so last holds the result of the one past the limit.
    TAP_EQ(made, 32, "32 labels");
    TAP_EQ(last, -ENOBUFS, "the 33rd");
    int u2 = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
    // The copy keeps the share mode 255, open to anyone, which has to match that of the existing
    // label. Without the create flag the call can only join.
    flowlabel_req j = r;
    j.label = first;
    j.flags = 0;
    TAP_EQ(sys_setsockopt(u2, SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), 0, "joining a shared label");
    sys_close(u2);
    sys_close(u);
  });
  TAP_EQ(exit_code(st), 0, "the unprivileged child's checks");
  st = checks_in_child([] {
    // Both arguments name the same capability, as only one is to go.
    TAP_EQ(drop_effective(CAP_NET_BIND_SERVICE, CAP_NET_BIND_SERVICE), 0, "drop the bind-service capability");
    int u = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
    // Ports below 1024 need the bind-service capability.
    sockaddr_in6 a = sa(in6{}, 80);
    TAP_EQ(sys_bind(u, &a, sizeof a), -EACCES, "port 80");
    sys_close(u);
  });
  TAP_EQ(exit_code(st), 0, "the child without bind-service");
}

// r keeps the label the kernel assigned. Each refusal starts from a copy of it or of the last one
// and changes what it tests.
void flow_labels() {
  int u = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  flowlabel_req r = {};
  r.dst = addr6(0x2001, 5);
  r.flags = 1;
  r.share = 2;
  r.linger = 3;
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_FLOWLABEL_MGR, &r, sizeof r), 0, "get with create");
  // A flow label has 20 bits, so 0xfffff is the largest.
  tap_ok(r.label != 0 && r.label <= 0xfffff, "a random label came back (%05X)", r.label);
  flowlabel_req x = r;
  // Create and exclusive together. The copy names the label just made, so it cannot be created
  // anew.
  x.flags = 1 | 2;
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_FLOWLABEL_MGR, &x, sizeof x), -EEXIST, "exclusive on an existing label");
  x = r;
  x.label = 0x12345;
  x.flags = 0;
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_FLOWLABEL_MGR, &x, sizeof x), -ENOENT, "missing without create");
  // The first value that no longer fits in 20 bits.
  x.label = 0x100000;
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_FLOWLABEL_MGR, &x, sizeof x), -EINVAL, "more than 20 bits");
  x = r;
  x.action = 1;
  x.label = 0x54321;
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_FLOWLABEL_MGR, &x, sizeof x), -ESRCH, "put of an unknown label");
  x = r;
  x.flags = 4;
  TAP_EQ(sys_setsockopt(u, SOL_IPV6, IPV6_FLOWLABEL_MGR, &x, sizeof x), -EPERM, "reflect with consistency on");
  // A held label is accepted for sending; an unheld one is not.
  TAP_EQ(set_int(u, SOL_IPV6, IPV6_FLOWINFO_SEND, 1), 0, "33");
  sockaddr_in6 to = sa(addr6(0x2001, 5), 9);
  // The label sits in the low 20 bits of the flow information. It is looked up only because
  // sending flow information was switched on above; otherwise the field would be ignored.
  to.flowinfo = 0x54321;
  TAP_EQ(sys_connect(u, &to, sizeof to), -EINVAL, "connect with an unheld label");
  // The unprivileged child's 32 labels may still be listed until the
  // collector's next run: room for them all.
  static char listing[8192];
  read_file("/proc/net/ip6_flowlabel", listing, sizeof listing);
  // Comparing with the start of the buffer requires the header to come first, not just to appear
  // somewhere.
  tap_ok(strstr(listing, "Label S Owner  Users  Linger Expires  Dst                              Opt\n") == listing,
         "/proc/net/ip6_flowlabel header");
  char want[16];
  // The label as five hex digits, then the share mode: 0x1a2b would be looked for as "01A2B 2 ".
  snprintf(want, sizeof want, "%05X 2 ", r.label);
  tap_ok(strstr(listing, want) != nullptr, "the label is listed (%s)", want);
  sys_close(u);
}

// Two raw sockets, one for ICMPv6 and one for protocol 17, so that each rule special to ICMPv6 can
// be set against the general one.
void raw_sockets() {
  int icmp = (int)sys_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  int other = (int)sys_socket(AF_INET6, SOCK_RAW, 17);
  // An ICMPv6 message starts with a type byte and a code byte, so its checksum is at offset 2.
  TAP_EQ(get_int(icmp, SOL_RAW, IPV6_CHECKSUM), 2, "ICMPv6 checksums at offset 2");
  TAP_EQ(set_int(icmp, SOL_IPV6, IPV6_CHECKSUM, 4), -EINVAL, "level 41 on ICMPv6");
  TAP_EQ(set_int(other, SOL_RAW, IPV6_CHECKSUM, 5), -EINVAL, "an odd offset");
  // Set at level 255 and read at level 41 below: both levels reach the same setting.
  TAP_EQ(set_int(other, SOL_RAW, IPV6_CHECKSUM, 6), 0, "offset 6");
  TAP_EQ(get_int(other, SOL_IPV6, IPV6_CHECKSUM), 6, "read at level 41");
  // A negative offset switches the checksum off, and reading it gives -1. Level 255 allows this on
  // ICMPv6, while level 41 refused the option above.
  TAP_EQ(set_int(icmp, SOL_RAW, IPV6_CHECKSUM, -1), 0, "-1 at level 255");
  TAP_EQ(get_int(icmp, SOL_RAW, IPV6_CHECKSUM), -1, "reads -1");
  unsigned filter[8];
  // One bit for each of the 256 types, and a set bit blocks its type. Type 128 is word 128 / 32 =
  // 4, bit 0.
  memset(filter, 0xff, sizeof filter);
  filter[4] &= ~1u;  // type 128 passes
  TAP_EQ(sys_setsockopt(icmp, SOL_ICMPV6, 1, filter, sizeof filter), 0, "the ICMPv6 filter");
  // Zeroed first, so the compare cannot pass unless the call filled it.
  unsigned back[8] = {};
  int len = sizeof back;
  TAP_EQ(sys_getsockopt(icmp, SOL_ICMPV6, 1, back, &len), 0, "read back");
  tap_ok(len == 32 && memcmp(back, filter, 32) == 0, "the same 32 bytes");
  TAP_EQ(set_int(other, SOL_ICMPV6, 1, 0), -EOPNOTSUPP, "the filter on another protocol");
  sockaddr_in6 m = sa(mapped4(0x7f000001u), 0);
  TAP_EQ(sys_bind(other, &m, sizeof m), -EADDRNOTAVAIL, "a mapped bind");
  char buf[12] = {};
  TAP_EQ(sys_sendto(other, buf, 4, 0, nullptr, 0), -EDESTADDRREQ, "unconnected without an address");
  sockaddr_in4 v4 = {AF_INET, 0, 0x7f000001u, {}};
  // 16 bytes are too few for an IPv6 address, so the size is refused before the family is looked
  // at. The next check passes 28 bytes to reach the family test.
  TAP_EQ(sys_sendto(other, buf, 4, 0, &v4, sizeof v4), -EINVAL, "family 2 in 16 bytes");
  sockaddr_in6 v4in6 = sa(addr6(0x2001, 2), 0);
  v4in6.family = AF_INET;
  TAP_EQ(sys_sendto(other, buf, 4, 0, &v4in6, sizeof v4in6), -EAFNOSUPPORT, "family 2");
  // The same bad address as above, yet another error: the flag is tested first.
  TAP_EQ(sys_sendto(other, buf, 4, MSG_OOB, &v4in6, sizeof v4in6), -EOPNOTSUPP, "MSG_OOB");
  char listing[4096];
  read_file("/proc/net/raw6", listing, sizeof listing);
  tap_ok(strstr(listing, "  sl  local_address                         remote_address") == listing, "raw6 header");
  // For raw sockets the port column holds the protocol number in hex: 58 is 3A.
  tap_ok(strstr(listing, ":003A 00000000000000000000000000000000:0000 07") != nullptr, "the ICMPv6 socket");
  read_file("/proc/net/sockstat6", listing, sizeof listing);
  // Both sockets must still be open here, and earlier cases must have closed theirs, or the count
  // is not 2.
  tap_ok(strstr(listing, "RAW6: inuse 2\n") != nullptr, "RAW6 counts both");
  sys_close(icmp);
  sys_close(other);
}

// The group range is a setting of the whole system, so the case opens it for its own checks and
// puts the default back at the end.
void ping_sockets() {
  TAP_EQ(sys_socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6), -EACCES, "(10,1,58) with the default group range");
  // From group 0 to group 0, which lets root in.
  write_file("/proc/sys/net/ipv4/ping_group_range", "0 0");
  int fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
  tap_ok(fd >= 0, "(10,1,58) once the range admits root");
  // Type, code, a checksum left 0, identifier 1 and sequence 1. Only an echo request, type 128
  // with code 0, may be sent. Once both are corrected, the refusals that follow come from the
  // address alone.
  unsigned char req[16] = {129, 0, 0, 0, 0, 1, 0, 1};
  sockaddr_in6 to = sa(addr6(0x2001, 2), 0);
  TAP_EQ(sys_sendto(fd, req, sizeof req, 0, &to, sizeof to), -EINVAL, "type 129");
  req[0] = 128;
  req[1] = 1;
  TAP_EQ(sys_sendto(fd, req, sizeof req, 0, &to, sizeof to), -EINVAL, "code 1");
  req[1] = 0;
  sockaddr_in6 ll = sa(addr6(0xfe80, 1), 0);
  TAP_EQ(sys_sendto(fd, req, sizeof req, 0, &ll, sizeof ll), -EINVAL, "fe80::1 without a scope");
  sockaddr_in6 m = sa(mapped4(0xc0000201u), 0);
  TAP_EQ(sys_sendto(fd, req, sizeof req, 0, &m, sizeof m), -EINVAL, "a mapped destination");
  TAP_EQ(sys_sendto(fd, req, sizeof req, 0, nullptr, 0), -EDESTADDRREQ, "unconnected without an address");
  char listing[2048];
  read_file("/proc/net/icmp6", listing, sizeof listing);
  tap_ok(strstr(listing, "  sl  local_address                         remote_address") == listing, "icmp6 header");
  sys_close(fd);
  // A range whose start is above its end holds no group, so ping sockets are refused again.
  write_file("/proc/sys/net/ipv4/ping_group_range", "1 0");
}

// The port is fixed so that its line can be searched for: 0x1234 is printed as 1234, and the
// unbound peer as zeros.
void listings() {
  int u = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a = sa(in6{}, 0x1234);
  sys_bind(u, &a, sizeof a);
  char listing[4096];
  read_file("/proc/net/udp6", listing, sizeof listing);
  tap_ok(strstr(listing, "  sl  local_address                         remote_address                        st tx_queue "
                         "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n") == listing,
         "udp6 header");
  tap_ok(strstr(listing, "00000000000000000000000000000000:1234 00000000000000000000000000000000:0000 07") != nullptr,
         "the bound socket's line");
  read_file("/proc/net/udplite6", listing, sizeof listing);
  tap_ok(strstr(listing, "  sl  local_address") == listing, "udplite6 header");
  read_file("/proc/net/sockstat6", listing, sizeof listing);
  // Counts the whole system, so an IPv6 UDP socket left open by an earlier case would make this
  // fail.
  tap_ok(strstr(listing, "UDP6: inuse 1\n") != nullptr, "UDP6 counts it");
  sys_close(u);
}


// TCP: connect()'s argument checks, the IPv4-mapped paths over the IPv4
// loopback (a dual-stack listener accepting IPv4, an AF_INET6 client of an
// IPv4 address, the address form of a mapped connection), IPv6-only
// sockets, and the tcp6 listing and count.
void tcp_sockets() {
  struct {
    in6 addr;
    int len, family, flowinfo;
    long want;
    const char *what;
  } cases[] = {
      {addr6(0xff02, 1), 28, AF_INET6, 0, -ENETUNREACH, "connect to ff02::1"},
      {addr6(0x2001, 2), 23, AF_INET6, 0, -EINVAL, "a 23-byte address"},
      {addr6(0x2001, 2), 28, AF_INET, 0, -EAFNOSUPPORT, "family 2"},
      {addr6(0xfe80, 2), 28, AF_INET6, 0, -EINVAL, "link-local without a scope"},
      {addr6(0x2001, 2), 28, AF_INET6, 0x12345, -EINVAL, "an unheld flow label"},
  };
  // None of the refused connects below may spoil this socket: the mapped connect further down uses
  // it again.
  int fd = (int)sys_socket(AF_INET6, SOCK_STREAM, 0);
  tap_ok(fd >= 0, "a stream socket of family 10");
  // Without this the flow label in the last row would be ignored and the row would not test it.
  TAP_EQ(set_int(fd, SOL_IPV6, IPV6_FLOWINFO_SEND, 1), 0, "flow information sending on");
  for (auto &c : cases) {
    sockaddr_in6 a = sa(c.addr, 80);
    // sa() fills in the IPv6 family, and the family 2 row needs it replaced.
    a.family = (unsigned short)c.family;
    a.flowinfo = (unsigned)c.flowinfo;
    TAP_EQ(sys_connect(fd, &a, c.len), c.want, "%s", c.what);
  }

  // A dual-stack listener on [::] takes an IPv4 connection.
  int l = (int)sys_socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 la = sa(in6{}, 0x2345);
  TAP_EQ(sys_bind(l, &la, sizeof la), 0, "bind [::]:0x2345");
  // The backlog must have room: the mapped client further down connects but is not accepted, and
  // waits in this queue until the listener closes.
  TAP_EQ(sys_listen(l, 4), 0, "listen");
  int c4 = (int)sys_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in4 to4 = {AF_INET, 0x2345, 0x7f000001, {}};
  // The kernel completes the handshake into the listener's queue, so one thread can connect first
  // and accept afterwards.
  TAP_EQ(sys_connect(c4, &to4, sizeof to4), 0, "IPv4 connect to the dual-stack listener");
  sockaddr_in6 peer = {};
  int len = sizeof peer;
  int child = (int)sys_accept4(l, &peer, &len, 0);
  tap_ok(child >= 0, "accepted");
  const in6 lo4 = mapped4(0x7f000001);
  tap_ok(len == 28 && peer.family == AF_INET6 && !memcmp(&peer.addr, &lo4, 16) && peer.scope_id == 0,
         "accept gives ::ffff:127.0.0.1");
  sockaddr_in6 self = {};
  len = sizeof self;
  TAP_EQ(sys_getsockname(child, &self, &len), 0, "child getsockname");
  tap_ok(!memcmp(&self.addr, &lo4, 16) && self.port == 0x2345, "the child's mapped local address");

  // The same socket, after its failed connects, reaches the IPv4 listener
  // through the mapped form; getsockname reports the mapped source.
  sockaddr_in6 tom = sa(lo4, 0x2345);
  TAP_EQ(sys_connect(fd, &tom, sizeof tom), 0, "mapped connect after failed ones");
  len = sizeof self;
  TAP_EQ(sys_getsockname(fd, &self, &len), 0, "client getsockname");
  tap_ok(!memcmp(&self.addr, &lo4, 16), "the client's mapped source");
  len = sizeof peer;
  TAP_EQ(sys_getpeername(fd, &peer, &len), 0, "client getpeername");
  tap_ok(peer.scope_id == 0 && peer.port == 0x2345, "a global peer has scope id 0");

  char listing[4096];
  read_file("/proc/net/tcp6", listing, sizeof listing);
  tap_ok(strstr(listing, "  sl  local_address                         remote_address                        st tx_queue "
                         "rx_queue tr tm->when retrnsmt   uid  timeout inode\n") == listing,
         "tcp6 header");
  // State 0A is listening, with no peer and so a remote side of zeros.
  tap_ok(strstr(listing, "00000000000000000000000000000000:2345 00000000000000000000000000000000:0000 0A") != nullptr,
         "the listener's line");
  // The text stops at the remote port because the kernel chose the client's. The accepted child
  // and the queued connection both have a line like this.
  tap_ok(strstr(listing, "00000000000000000000FFFF7F000001:2345 00000000000000000000FFFF7F000001:") != nullptr,
         "an established mapped line");
  // The listener, the accepted child, the mapped client and its queued peer.
  read_file("/proc/net/sockstat6", listing, sizeof listing);
  // The IPv4 client c4 is not among the four. The count has to be taken before the address form
  // below, which moves the child over to IPv4.
  tap_ok(strstr(listing, "TCP6: inuse 4\n") != nullptr, "TCP6 counts the family-10 sockets");

  // The address form turns the accepted mapped child into an IPv4 socket.
  TAP_EQ(set_int(child, SOL_IPV6, IPV6_ADDRFORM, AF_INET), 0, "address form of a mapped connection");
  sockaddr_in4 me4 = {};
  len = sizeof me4;
  TAP_EQ(sys_getsockname(child, &me4, &len), 0, "getsockname after the address form");
  // The name is now the 16-byte IPv4 form, with the plain address in place of the mapped one.
  tap_ok(len == 16 && me4.family == AF_INET && me4.addr == 0x7f000001, "now family 2");
  sys_close(child);
  sys_close(c4);
  sys_close(fd);

  // IPv6-only: no mapped connect, and the listener refuses IPv4.
  fd = (int)sys_socket(AF_INET6, SOCK_STREAM, 0);
  TAP_EQ(set_int(fd, SOL_IPV6, IPV6_V6ONLY, 1), 0, "IPv6-only");
  TAP_EQ(sys_connect(fd, &tom, sizeof tom), -ENETUNREACH, "a mapped connect from an IPv6-only socket");
  sys_close(fd);
  int l6 = (int)sys_socket(AF_INET6, SOCK_STREAM, 0);
  TAP_EQ(set_int(l6, SOL_IPV6, IPV6_V6ONLY, 1), 0, "an IPv6-only listener");
  // Another port, because the first listener still holds 0x2345 on both families.
  la = sa(in6{}, 0x2346);
  TAP_EQ(sys_bind(l6, &la, sizeof la), 0, "bind [::]:0x2346");
  TAP_EQ(sys_listen(l6, 4), 0, "listen IPv6-only");
  c4 = (int)sys_socket(AF_INET, SOCK_STREAM, 0);
  to4.port = 0x2346;
  // Nothing listens on the IPv4 side of 0x2346, so the connect is refused at once. On a dual-stack
  // listener it would succeed, as it did above.
  TAP_EQ(sys_connect(c4, &to4, sizeof to4), -ECONNREFUSED, "IPv4 to the IPv6-only listener");
  sys_close(c4);
  sys_close(l6);
  sys_close(l);
}

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  // The listings and the ping group range are under /proc, so it is mounted before any case runs.
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  // The order matters: "lo" comes up in the second case and the TCP case needs it. The
  // capabilities case can leave labels behind, which is why flow_labels reads into a large buffer.
  static const tap_case cases[] = {
      {"socket switch", socket_switch},
      {"bind, connect and names", bind_and_names},
      {"IPv6 options", option_table},
      {"capabilities", needs_capabilities},
      {"flow labels", flow_labels},
      {"raw sockets", raw_sockets},
      {"ping sockets", ping_sockets},
      {"listings", listings},
      {"TCP sockets", tcp_sockets},
  };
  return tap_run_cases(cases);
}
