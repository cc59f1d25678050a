// /init of the AF_INET archive: the socket switch as a program reaches it
// (types and protocols, header-included raw sockets), binding errors, and
// the IPv4 socket options: a table of set and get cases at level 0 on a
// datagram and a raw socket, then the raw ICMP filter.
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

constexpr int SOL_IP = 0, SOL_RAW = 255, ICMP_FILTER = 1;
constexpr int IP_TOS = 1, IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_ROUTER_ALERT = 5, IP_RECVOPTS = 6,
              IP_RETOPTS = 7, IP_PKTINFO = 8, IP_PKTOPTIONS = 9, IP_MTU_DISCOVER = 10, IP_RECVERR = 11,
              IP_RECVTTL = 12, IP_RECVTOS = 13, IP_MTU = 14, IP_FREEBIND = 15, IP_TRANSPARENT = 19,
              IP_ORIGDSTADDR = 20, IP_MINTTL = 21, IP_NODEFRAG = 22, IP_CHECKSUM = 23,
              IP_BIND_ADDRESS_NO_PORT = 24, IP_MULTICAST_TTL = 33, IP_MULTICAST_LOOP = 34,
              IP_MULTICAST_ALL = 49, IP_UNICAST_IF = 50;

// Sixteen bytes without padding (2 + 2 + 4 + 8), the length the tests expect back from getsockname
// and recvfrom.
struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order
  unsigned addr;        // network order (big-endian: as written)
  unsigned char zero[8];
};

// Passes v with a chosen option length, so that callers can also try lengths the kernel must
// refuse, such as 0 or 2. Lengths other than 1 point at the int itself, so len must not exceed 4.
int set_int(int fd, int level, int name, int v, int len = 4) {
  if (len == 1) {
    // On a big-endian machine the first byte of an int is its high byte: passing &v with length 1
    // would send 0 for a value of 9, so the low byte gets its own variable.
    unsigned char b = (unsigned char)v;
    return (int)sys_setsockopt(fd, level, name, &b, 1);
  }
  return (int)sys_setsockopt(fd, level, name, &v, len);
}

// The value of an int option, or the negated error.
long get_int(int fd, int level, int name, int *len_out = nullptr, int len = 4) {
  unsigned char buf[8];
  // The fill makes bytes the kernel did not write show up as 0xee instead of passing for a zero
  // value.
  memset(buf, 0xee, sizeof buf);
  long r = sys_getsockopt(fd, level, name, buf, &len);
  // Stored before the error check, so the caller sees the length after a failed call too.
  if (len_out) *len_out = len;
  if (r < 0) return r;
  // Decided by the length that came back, not the one asked for. The byte is unsigned, so a TTL of
  // 200 reads as 200 and not -56.
  if (len == 1) return buf[0];
  int v;
  memcpy(&v, buf, 4);
  return v;
}

void socket_switch() {
  // One row per socket() call. Rows that want 0 also have their protocol read back; the others
  // must fail with exactly the given error.
  struct {
    int type, protocol, want;  // want: 0 for a socket, else the negated error
    const char *what;
  } cases[] = {
      {SOCK_DGRAM, 0, 0, "(2,1,0) is UDP"},
      {SOCK_DGRAM, IPPROTO_UDP, 0, "(2,1,17) is UDP"},
      {SOCK_DGRAM, IPPROTO_UDPLITE, 0, "(2,1,136) is UDP-Lite"},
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
        // A protocol of 0 is resolved when the socket is created, so the (2,1,0) row must report
        // IPPROTO_UDP (17) and not the 0 that was passed.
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
  // Laid out like the kernel's 32-byte ifreq: a 16-byte name, the flags, then padding up to the
  // full size, since the ioctl copies the whole structure.
  struct {
    char name[16];
    short flags;
    char pad[14];
  } r = {};
  strcpy(r.name, "lo");
  long e = vu_syscall(NR_ioctl, fd, 0x8913, (long)&r);
  // Sets only the "up" bit in the flags just read with 0x8913, so the device's other flags are
  // written back unchanged by 0x8914.
  r.flags |= 1;
  // Skipped when the read failed, which keeps the first error in e for the check below.
  if (!e) e = vu_syscall(NR_ioctl, fd, 0x8914, (long)&r);
  TAP_EQ(e, 0, "lo is up");
}

// The refused binds must leave the socket unbound, because the same socket is then bound
// successfully; only after that does another bind fail with -EINVAL.
void bind_and_names() {
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  loopback_up(fd);
  sockaddr_in4 a = {AF_INET, 0, 0xc0000263u, {}};  // 192.0.2.99: not ours
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EADDRNOTAVAIL, "bind to a foreign address");
  // One byte less than the 16 of a full address.
  TAP_EQ(sys_bind(fd, &a, 15), -EINVAL, "bind with 15 bytes");
  a.family = AF_INET6;
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EAFNOSUPPORT, "bind with family 10");
  // With this option the address that was refused above is accepted, though no device has it.
  TAP_EQ(set_int(fd, SOL_IP, IP_FREEBIND, 1), 0, "IP_FREEBIND on");
  a.family = AF_INET;
  // No byte swap is needed: on this big-endian machine 5000 is already in network order.
  a.port = 5000;
  TAP_EQ(sys_bind(fd, &a, sizeof a), 0, "free bind to a foreign address");
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EINVAL, "a second bind");
  sockaddr_in4 got = {};
  int len = sizeof got;
  TAP_EQ(sys_getsockname(fd, &got, &len), 0, "getsockname");
  tap_ok(got.addr == 0xc0000263u && got.port == 5000 && len == 16, "getsockname reports the bound address");
  // The length is both input and output, so it is set again before each call.
  len = sizeof got;
  TAP_EQ(sys_getpeername(fd, &got, &len), -ENOTCONN, "getpeername without a peer");
  TAP_EQ(sys_shutdown(fd, 3), -EINVAL, "shutdown with how 3");
  sys_close(fd);

  // A fresh socket, since the first one is bound and would refuse any further bind.
  fd = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in4 any = {AF_UNSPEC, 0, 0, {}};
  TAP_EQ(set_int(fd, SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1), 0, "IP_BIND_ADDRESS_NO_PORT on");
  TAP_EQ(sys_bind(fd, &any, sizeof any), 0, "AF_UNSPEC with 0.0.0.0 binds");
  // got still holds port 5000 from the first socket, so the zero expected below also shows that
  // this call filled it in.
  len = sizeof got;
  sys_getsockname(fd, &got, &len);
  TAP_EQ(got.port, 0, "no port was bound");
  sys_close(fd);
}

// Level-0 options: a set value, its result and, when the set took, what a
// get returns.
void ip_option_table() {
  // Both sockets serve the whole table, so settings carry over from row to row. That is why the
  // TTL of -1 follows 32: reading 64 proves a reset and not an untouched default.
  int u = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // Not IPPROTO_RAW, which would start with IP_HDRINCL on and refuse IP_ROUTER_ALERT, tested
  // further down.
  int r = (int)sys_socket(AF_INET, SOCK_RAW, 200);
  // len is the option length handed to set_int, separate from value: {0, IP_TTL, 9, 1, 0, 9} sends
  // the single byte 9 to the datagram socket, expects 0 and then reads 9 as an int. get_want can
  // differ from value where the kernel normalises it, as with IP_RECVTOS, where any non-zero value
  // is stored as a flag and 5 reads back as 1.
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
    // The get is tied to the actual result, not the expected one, so a refused set is not followed
    // by a comparison with a meaningless get_want.
    if (got == 0) TAP_EQ(get_int(fd, SOL_IP, c.name), c.get_want, "get %s", c.what);
  }

  // One-byte reads: one byte and a length of 1.
  int len = 0;
  // The table left the TTL at 9. The new value fits in one byte but has its top bit set, so sign
  // extension would be noticed.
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
  // Option byte 1 is a no-operation, so the contents are valid and only the length can be refused:
  // an IPv4 header has at most 60 bytes, 20 of them fixed, which leaves 40 for options.
  memset(opts, 1, sizeof opts);
  TAP_EQ(sys_setsockopt(u, SOL_IP, IP_OPTIONS, opts, 41), -EINVAL, "IP_OPTIONS of 41 bytes");
  // Four bytes fill one header word exactly, so no padding is added and the length read back
  // equals the length set.
  unsigned char four[4] = {1, 1, 1, 0};
  TAP_EQ(sys_setsockopt(u, SOL_IP, IP_OPTIONS, four, 4), 0, "IP_OPTIONS of four bytes");
  unsigned char back[40] = {};
  len = sizeof back;
  TAP_EQ(sys_getsockopt(u, SOL_IP, IP_OPTIONS, back, &len), 0, "IP_OPTIONS read");
  tap_ok(len == 4 && back[0] == 1 && back[3] == 0, "IP_OPTIONS read back as set (len %d)", len);
  TAP_EQ(sys_setsockopt(u, SOL_IP, IP_OPTIONS, four, 0), 0, "IP_OPTIONS cleared");
  // Reset to 40 so that the 0 expected below has to come from the kernel.
  len = sizeof back;
  sys_getsockopt(u, SOL_IP, IP_OPTIONS, back, &len);
  TAP_EQ(len, 0, "no options after clearing");

  // The multicast interface by address; a membership needs a multicast group.
  unsigned lo_addr = 0x7f000001u, none = 0, back_addr = 0;
  TAP_EQ(sys_setsockopt(u, SOL_IP, 32, &lo_addr, 4), 0, "IP_MULTICAST_IF by 127.0.0.1");
  len = 4;
  sys_getsockopt(u, SOL_IP, 32, &back_addr, &len);
  tap_ok(back_addr == lo_addr && len == 4, "IP_MULTICAST_IF reads back the address");
  unsigned foreign_addr = 0xc0000263u;
  TAP_EQ(sys_setsockopt(u, SOL_IP, 32, &foreign_addr, 4), -EADDRNOTAVAIL, "IP_MULTICAST_IF by a foreign address");
  TAP_EQ(sys_setsockopt(u, SOL_IP, 32, &none, 2), -EINVAL, "IP_MULTICAST_IF with 2 bytes");
  TAP_EQ(sys_setsockopt(u, SOL_IP, 32, &none, 4), 0, "IP_MULTICAST_IF cleared");
  unsigned mreq[3] = {0x0a000001u, 0, 0};
  TAP_EQ(sys_setsockopt(u, SOL_IP, 35, mreq, 12), -EINVAL, "IP_ADD_MEMBERSHIP of a unicast group");

  // The router-alert list: raw sockets only, once each.
  TAP_EQ(set_int(r, SOL_IP, IP_ROUTER_ALERT, 1), 0, "IP_ROUTER_ALERT on a raw socket");
  // The first call entered the socket in the router-alert list, and a socket may be there only
  // once; setting 0 next takes it out again.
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
  // Each bit of the mask stands for an ICMP type to drop, so this one blocks type 8, echo
  // requests.
  unsigned filter = 1u << 8;
  TAP_EQ(sys_setsockopt(icmp, SOL_RAW, ICMP_FILTER, &filter, 4), 0, "ICMP_FILTER on an ICMP socket");
  unsigned back = 0;
  int len = 8;
  TAP_EQ(sys_getsockopt(icmp, SOL_RAW, ICMP_FILTER, &back, &len), 0, "ICMP_FILTER read");
  tap_ok(back == filter && len == 4, "ICMP_FILTER reads back four bytes");
  // The filter belongs to ICMP: a raw socket of another protocol refuses the same option at the
  // same level.
  TAP_EQ(sys_setsockopt(other, SOL_RAW, ICMP_FILTER, &filter, 4), -EOPNOTSUPP, "ICMP_FILTER on a UDP raw socket");
  TAP_EQ(sys_setsockopt(icmp, SOL_RAW, 2, &filter, 4), -ENOPROTOOPT, "another SOL_RAW option");
  sys_close(icmp);
  sys_close(other);
}

constexpr unsigned LOOPBACK = 0x7f000001u;

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. The
// bytes 45 00 00 1c give 0x4500 + 0x001c = 0x451c, so the result is 0xbae3. Over a header that
// already holds its right checksum the sum folds to 0xffff and the result is 0.
unsigned short csum16(const unsigned char *b, unsigned n) {
  unsigned sum = 0;
  // Written as i + 1 < n so that n = 0 does not wrap and an odd last byte is left for the next
  // line, which counts it as the high half of a word.
  for (unsigned i = 0; i + 1 < n; i += 2) sum += (unsigned)(b[i] << 8 | b[i + 1]);
  if (n & 1) sum += (unsigned)b[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (unsigned short)~sum;
}

// Sends one message with a single control message of level 0.
long send_with_cmsg(int fd, const void *buf, unsigned len, const sockaddr_in4 *to, int type, const void *data,
                    unsigned dlen) {
  // Room for the 12-byte header and at most 52 bytes of data; dlen is not checked here.
  unsigned char control[64] = {};
  auto *c = (vu_cmsghdr *)control;
  // The message's own length leaves out the padding, while the control length passed below is
  // rounded up to 4: with dlen 5 they are 17 and 20.
  c->len = 12 + dlen;
  c->level = 0;
  c->type = type;
  memcpy(control + 12, data, dlen);
  vu_iovec iov = {(void *)buf, len};
  vu_msghdr m = {(void *)to, sizeof *to, &iov, 1, control, (12 + dlen + 3) & ~3u, 0};
  return sys_sendmsg(fd, &m, 0);
}

// Raw sockets that write their own IPv4 header, through the loopback
// device: the header's checks, and what the kernel fills in.
void raw_header_included() {
  // The sender supplies complete packets and is never read from; rx receives them because its
  // protocol, 200, matches the one written into byte 9 of the header.
  int tx = (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  int rx = (int)sys_socket(AF_INET, SOCK_RAW, 200);
  // A packet that gets lost then fails the check after two seconds instead of hanging the run.
  vu_timespec32 tv = {2, 0};
  sys_setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in4 lo = {AF_INET, 0, LOOPBACK, {}};
  // Source address, total length, identification and checksum stay zero, which is what the checks
  // on the received copy rely on: any value found there came from the kernel.
  unsigned char pkt[28] = {};
  pkt[0] = 0x46;  // a header length of 24 in a 20-byte send
  pkt[8] = 64;
  pkt[9] = 200;
  memcpy(pkt + 16, &lo.addr, 4);
  TAP_EQ(sys_sendto(tx, pkt, 20, 0, &lo, sizeof lo), -EINVAL, "IP_HDRINCL: IHL 6 in 20 bytes");
  TAP_EQ(sys_sendto(tx, pkt, 0, 0, &lo, sizeof lo), -EINVAL, "IP_HDRINCL: an empty send");
  unsigned char opts[4] = {1, 1, 1, 0};
  // Version 4 and five words, a valid 20-byte header, so the next refusal can only be due to the
  // control message.
  pkt[0] = 0x45;
  TAP_EQ(send_with_cmsg(tx, pkt, sizeof pkt, &lo, IP_RETOPTS, opts, 4), -EINVAL,
         "IP_HDRINCL: IP options in a control message");
  // Eight payload bytes, 20 to 27, each holding its own offset.
  for (unsigned i = 20; i < sizeof pkt; i++) pkt[i] = (unsigned char)i;
  TAP_EQ(sys_sendto(tx, pkt, sizeof pkt, 0, &lo, sizeof lo), (long)sizeof pkt, "IP_HDRINCL: a whole packet");
  unsigned char in[64] = {};
  long n = sys_recv(rx, in, sizeof in, 0);
  TAP_EQ(n, (long)sizeof pkt, "the protocol's raw socket gets it with its header");
  unsigned saddr;
  memcpy(&saddr, in + 12, 4);
  tap_ok(saddr == LOOPBACK, "a zero source became the route's (%08x)", saddr);
  tap_ok((in[2] << 8 | in[3]) == (int)sizeof pkt, "the total length was filled in");
  tap_ok((in[4] | in[5]) != 0, "a zero identification was chosen");
  // Covers all 20 header bytes, the checksum field included, so a correct header yields 0.
  TAP_EQ(csum16(in, 20), 0, "the header checksum was computed");
  tap_ok(memcmp(in + 20, pkt + 20, 8) == 0, "the payload is the caller's");

  // Family 0 is taken (with a note in the log), AF_INET6 is not.
  unsigned char body[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // rx sends to itself here. It does not include headers, so the kernel puts 20 bytes in front of
  // the 8 in body, and 28 arrive.
  sockaddr_in4 unspec = {AF_UNSPEC, 0, LOOPBACK, {}};
  TAP_EQ(sys_sendto(rx, body, sizeof body, 0, &unspec, sizeof unspec), (long)sizeof body, "sendto with family 0");
  n = sys_recv(rx, in, sizeof in, 0);
  TAP_EQ(n, 28, "and it arrives");
  sockaddr_in4 inet6 = {AF_INET6, 0, LOOPBACK, {}};
  TAP_EQ(sys_sendto(rx, body, sizeof body, 0, &inet6, sizeof inet6), -EAFNOSUPPORT, "sendto with family 10");
  TAP_EQ(sys_sendto(rx, body, sizeof body, 0, nullptr, 0), -EDESTADDRREQ, "an unconnected send without a name");
  sockaddr_in4 foreign = {AF_INET, 0, 0xc0000263u, {}};
  TAP_EQ(sys_bind(rx, &foreign, sizeof foreign), -EADDRNOTAVAIL, "raw bind to a foreign address");
  set_int(rx, SOL_IP, IP_FREEBIND, 1);
  // Unlike the datagram socket in bind_and_names, a raw socket is not let through by IP_FREEBIND.
  TAP_EQ(sys_bind(rx, &foreign, sizeof foreign), -EADDRNOTAVAIL, "even with IP_FREEBIND");
  sys_close(tx);
  sys_close(rx);
}

// Returns the number of bytes written or the negated error. The file must exist already, and the
// text goes out in a single write without a newline, as suits a /proc/sys entry.
long write_file(const char *path, const char *text) {
  int fd = (int)sys_open(path, O_WRONLY);
  if (fd < 0) return fd;
  long n = sys_write(fd, text, strlen(text));
  sys_close(fd);
  return n;
}

// Reads until end of file or a full buffer, since a /proc file may arrive in several pieces. size
// must be at least 1, because one byte is kept for the terminator. A read error ends the loop like
// end of file, so the result is the count gathered so far; only a failed open returns an error.
long read_file(const char *path, char *buf, unsigned size) {
  int fd = (int)sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  long total = 0, n;
  while (total < (long)size - 1 && (n = sys_read(fd, buf + total, size - 1 - total)) > 0) total += n;
  buf[total] = 0;
  sys_close(fd);
  return total;
}

// Ping sockets once the group range lets everybody in: binding, the echo
// request checks, an echo through the loopback device and /proc/net/icmp.
void ping_sockets() {
  // Needs /proc, which main mounts. The 12 is the length of the text: one digit, a space and ten
  // digits.
  TAP_EQ(write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"), 12, "ping_group_range opened up");
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  tap_ok(fd >= 0, "(2,1,1) is a ping socket inside the range");
  if (fd < 0) return;
  vu_timespec32 tv = {2, 0};
  sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in4 group = {AF_INET, 0, 0xe0000001u, {}};
  set_int(fd, SOL_IP, IP_FREEBIND, 1);
  TAP_EQ(sys_bind(fd, &group, sizeof group), -EADDRNOTAVAIL, "binding 224.0.0.1 even with IP_FREEBIND");
  sockaddr_in4 lo = {AF_INET, 0, LOOPBACK, {}};
  // Type 13 is a timestamp request. Byte 7 is the low half of the sequence number; it stays 7 when
  // the type changes to 8 and is looked for in the reply.
  unsigned char msg[16] = {13, 0, 0, 0, 0, 0, 0, 7};
  TAP_EQ(sys_sendto(fd, msg, sizeof msg, 0, &lo, sizeof lo), -EINVAL, "a timestamp request is refused");
  msg[0] = 8;
  // One byte short of the 8-byte ICMP header.
  TAP_EQ(sys_sendto(fd, msg, 7, 0, &lo, sizeof lo), -EINVAL, "a 7-byte message is refused");
  for (unsigned i = 8; i < sizeof msg; i++) msg[i] = (unsigned char)(0xa0 + i);
  // The identifier in bytes 4 and 5 is left zero: the kernel writes the socket's own there. No
  // bind has succeeded so far, so this send must also choose one, which getsockname then reports
  // as the port.
  TAP_EQ(sys_sendto(fd, msg, sizeof msg, 0, &lo, sizeof lo), (long)sizeof msg, "an echo request to 127.0.0.1");
  sockaddr_in4 me = {};
  int len = sizeof me;
  sys_getsockname(fd, &me, &len);
  tap_ok(me.port != 0, "the send bound an identifier (%u)", me.port);
  unsigned char in[64] = {};
  sockaddr_in4 from = {};
  int flen = sizeof from;
  long n = sys_recvfrom(fd, in, sizeof in, 0, &from, &flen);
  TAP_EQ(n, (long)sizeof msg, "the echo reply, from its ICMP header on");
  // Type 0 is an echo reply. Comparing bytes 4 and 5 with me.port shows that the identifier sent
  // was the socket's and not the zero in msg.
  tap_ok(in[0] == 0 && (in[4] << 8 | in[5]) == me.port && in[7] == 7, "the reply has the socket's identifier");
  tap_ok(memcmp(in + 8, msg + 8, sizeof msg - 8) == 0, "and the request's data");
  tap_ok(from.addr == LOOPBACK && flen == 16, "from 127.0.0.1");

  char listing[2048];
  read_file("/proc/net/icmp", listing, sizeof listing);
  char want[32];
  // The local address is all zeros as the socket was never bound to one, and the identifier is
  // printed as four hex digits: 5 would give ": 00000000:0005 ".
  snprintf(want, sizeof want, ": 00000000:%04X ", me.port);
  // Comparing with listing itself demands that the header be at the very start, not just somewhere
  // in the text.
  tap_ok(strstr(listing, "  sl  local_address rem_address   st tx_queue") == listing, "/proc/net/icmp header");
  tap_ok(strstr(listing, want) != nullptr, "/proc/net/icmp lists the socket (%s)", want);
  sys_close(fd);
  // A range whose low end is above its high end holds no group, so ping sockets are refused to
  // everybody again.
  write_file("/proc/sys/net/ipv4/ping_group_range", "1 0");
}

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  // The results of these two calls are not checked; without a mounted /proc the failure appears in
  // the ping case, which reads and writes files there.
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  static const tap_case cases[] = {
      {"socket switch", socket_switch},
      {"bind and names", bind_and_names},
      {"IPv4 options", ip_option_table},
      {"raw ICMP filter", raw_icmp_filter},
      {"raw header included", raw_header_included},
      {"ping sockets", ping_sockets},
  };
  return tap_run_cases(cases);
}
