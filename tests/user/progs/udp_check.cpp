// /init of the UDP archive: datagram sockets over "lo" (given 127.0.0.1
// and an Ethernet-sized MTU here). Sending and receiving with names and
// truncation, corking with MSG_MORE and UDP_CORK, IP options and the
// control messages of both directions, the error queue with port
// unreachable and too-long datagrams, connect and its errors, binding
// rules, the queue ioctl and /proc/net/udp; and UDP-Lite: its coverage
// options, the coverage of what it sends (seen through a raw socket of
// protocol 136) and the coverage rules on receive, /proc/net/udplite, and a
// connected socket found through its address's secondary chain.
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

constexpr int SOL_IP = 0, SOL_UDP = 17;
constexpr int IP_TOS = 1, IP_TTL = 2, IP_OPTIONS = 4, IP_RECVOPTS = 6, IP_RETOPTS = 7, IP_PKTINFO = 8, IP_MTU_DISCOVER = 10,
              IP_RECVERR = 11, IP_RECVTTL = 12, IP_RECVTOS = 13, IP_RECVORIGDSTADDR = 20;
constexpr int IP_PMTUDISC_DO = 2;
constexpr int UDP_CORK = 1, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11, SOL_UDPLITE = 136;
constexpr int MSG_CONFIRM = 0x800, MSG_PROBE = 0x10, MSG_MORE = 0x8000, MSG_ERRQUEUE = 0x2000;
constexpr int SO_NO_CHECK = 0xb;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFMTU = 0x8922, SIOCINQ = 0x467f;

struct in_addr4 {
  unsigned s_addr;
};
struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order: this machine's own
  in_addr4 addr;
  unsigned char zero[8];
};
// The kernel reads these bytes as its own address structure, so the layout must not change.
// connect_and_bind passes 15 to be one byte short of it.
static_assert(sizeof(sockaddr_in4) == 16);
struct in_pktinfo4 {
  int ifindex;
  unsigned spec_dst;
  unsigned addr;
};
// The members of the union share the bytes after the name, and each request reads the one that
// belongs to it, so a structure used again is cleared first.
struct ifreq4 {
  char name[16];
  union {
    sockaddr_in4 addr;
    short flags;
    int mtu;
  };
};
// These 16 bytes are followed in the control message by the offender's 16-byte address, which
// gives the 32 bytes error_queue expects.
struct sock_extended_err4 {
  unsigned ee_errno;
  unsigned char origin, type, code, pad;
  unsigned info, data;
};

// Network order is this machine's own order, so the value goes into s_addr and is compared with it
// without a swap.
constexpr unsigned LOOPBACK = 0x7f000001;

// Shared by the cases: data to send sits at the start, and most receives go to buf + 4000 so that
// they don't overwrite the bytes they are compared with. The size also lets send_receive offer
// 65536 bytes.
char buf[70000];
// recv_msg fills this and last_controllen, and find_cmsg and cmsg_type_at walk them. A pointer
// they return is good until the next recv_msg, which reuses the same bytes.
char ctl[512];
unsigned last_controllen;

sockaddr_in4 addr(unsigned a, unsigned short port) {
  sockaddr_in4 s = {};
  s.family = AF_INET;
  s.port = port;
  s.addr.s_addr = a;
  return s;
}

int udp_socket() { return (int)sys_socket(AF_INET, SOCK_DGRAM, 0); }

// A failed bind closes the socket and gives -1, so a caller can test for a port in use without
// leaking a descriptor.
int bound(unsigned short port, unsigned a = LOOPBACK) {
  int fd = udp_socket();
  sockaddr_in4 s = addr(a, port);
  if (sys_bind(fd, &s, sizeof s) < 0) {
    sys_close(fd);
    return -1;
  }
  return fd;
}

long ioctl(int fd, unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, fd, cmd, (long)arg); }

long setint(int fd, int level, int name, int v) { return sys_setsockopt(fd, level, name, &v, sizeof v); }

long send_to(int fd, const void *p, unsigned n, unsigned short port, int flags = 0, unsigned a = LOOPBACK) {
  sockaddr_in4 s = addr(a, port);
  return sys_sendto(fd, p, n, flags, &s, sizeof s);
}

// A receive with room for control messages; `from` gets the sender.
long recv_msg(int fd, void *p, unsigned n, int flags, sockaddr_in4 *from = nullptr, int *mflags = nullptr) {
  vu_iovec iov = {p, n};
  sockaddr_in4 dummy;
  // The name falls back to a dummy, so the receive has room for a sender even when the caller
  // doesn't want it.
  vu_msghdr m = {from ? from : &dummy, sizeof(sockaddr_in4), &iov, 1, ctl, sizeof ctl, 0};
  // MSG_DONTWAIT is added to each receive: a missing datagram shows as -EAGAIN and the program
  // never hangs. The cases therefore count on a loopback datagram being queued by the time its
  // send returns.
  long r = sys_recvmsg(fd, &m, flags | MSG_DONTWAIT);
  if (mflags) *mflags = m.flags;
  last_controllen = m.controllen;
  return r;
}

// The control message of level 0 and this type in the last receive.
const vu_cmsghdr *find_cmsg(int type, int nth = 0) {
  unsigned off = 0;
  while (off + sizeof(vu_cmsghdr) <= last_controllen) {
    auto *c = (const vu_cmsghdr *)(ctl + off);
    // A length below the header size cannot be a real message, and a length of 0 would keep the
    // walk at the same offset forever.
    if (c->len < sizeof(vu_cmsghdr)) break;
    // nth is counted down for matching messages alone, because the && stops before it for the
    // others; nth 0 gives the first match.
    if (c->level == SOL_IP && c->type == type && nth-- == 0) return c;
    // Messages start on 4-byte boundaries. The 13-byte TOS message takes (13 + 3) & ~3 = 16 bytes,
    // so the next header is 16 further on.
    off += (c->len + 3) & ~3u;
  }
  return nullptr;
}
// Counts messages of every level and type, so the caller can check their order; -1 means there are
// fewer than index + 1.
int cmsg_type_at(int index) {
  unsigned off = 0;
  while (off + sizeof(vu_cmsghdr) <= last_controllen) {
    auto *c = (const vu_cmsghdr *)(ctl + off);
    if (c->len < sizeof(vu_cmsghdr)) break;
    if (index-- == 0) return c->type;
    off += (c->len + 3) & ~3u;
  }
  return -1;
}
// The data follows the 12-byte header directly, with no padding between them.
const void *cmsg_data(const vu_cmsghdr *c) { return c + 1; }

bool loopback_up() {
  int fd = udp_socket();
  if (fd < 0) return false;
  ifreq4 r = {};
  strcpy(r.name, "lo");
  r.addr = addr(LOOPBACK, 0);
  bool ok = ioctl(fd, SIOCSIFADDR, &r) == 0;
  // The address just set lies under mtu and flags in the union, so its bytes are cleared before
  // the next request.
  memset(&r, 0, sizeof r);
  strcpy(r.name, "lo");
  // Several sizes below depend on this MTU: 1472 bytes of data + 8 of UDP header + 20 of IP header
  // fill it exactly.
  r.mtu = 1500;
  // The ioctl stands before the && so that it runs even when an earlier step failed, while ok
  // still remembers that failure.
  ok = ioctl(fd, SIOCSIFMTU, &r) == 0 && ok;
  memset(&r, 0, sizeof r);
  strcpy(r.name, "lo");
  r.flags = 1;  // up
  ok = ioctl(fd, SIOCSIFFLAGS, &r) == 0 && ok;
  sys_close(fd);
  return ok;
}

void send_receive() {
  int srv = bound(5000), cli = udp_socket();
  tap_ok(srv >= 0 && cli >= 0, "a server on 127.0.0.1:5000 and a client");
  for (unsigned i = 0; i < 2000; i++) buf[i] = (char)(i * 13);
  // An empty datagram, one byte, the largest that fits one packet (1472 + 28 = 1500), one byte
  // more, which needs two fragments, and one that needs many.
  unsigned sizes[] = {0, 1, 1472, 1473, 8000};
  for (unsigned n : sizes) {
    TAP_EQ(send_to(cli, buf, n, 5000), n, "a datagram of %u bytes is sent", n);
    sockaddr_in4 from = {};
    // A buffer of its own, because 8000 bytes received at buf + 4000 would overwrite the second
    // half of the data sent. It is static to keep 9000 bytes off the stack.
    static char in[9000];
    TAP_EQ(recv_msg(srv, in, sizeof in, 0, &from), n, "and received whole");
    // The client was never bound, so a sender port other than 0 shows that the first send gave it
    // one.
    tap_ok(memcmp(in, buf, n) == 0 && from.family == AF_INET && from.addr.s_addr == LOOPBACK && from.port != 0,
           "with its bytes and its sender");
  }
  // A short read: the rest is lost, MSG_TRUNC says so, or asks for the length.
  send_to(cli, buf, 100, 5000);
  int mflags = 0;
  TAP_EQ(recv_msg(srv, buf + 4000, 10, 0, nullptr, &mflags), 10, "a 10-byte read of 100 bytes");
  tap_ok(mflags & MSG_TRUNC, "sets MSG_TRUNC");
  send_to(cli, buf, 100, 5000);
  // Only 10 bytes are copied here too; the flag changes the return value, not the amount written.
  // The rest of the datagram is dropped either way, so the next receive starts on a new one.
  TAP_EQ(recv_msg(srv, buf + 4000, 10, MSG_TRUNC), 100, "with MSG_TRUNC passed it returns the full length");
  // Peeking leaves the datagram queued.
  send_to(cli, buf, 50, 5000);
  int inq = -1;
  TAP_EQ(ioctl(srv, SIOCINQ, &inq), 0, "SIOCINQ");
  // The figure is payload alone: 50, not 58 with the UDP header.
  TAP_EQ(inq, 50, "counts the first datagram's payload");
  TAP_EQ(recv_msg(srv, buf + 4000, 100, MSG_PEEK), 50, "a peek");
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0), 50, "then the read");
  TAP_EQ(ioctl(srv, SIOCINQ, &inq), 0, "SIOCINQ on an empty queue");
  TAP_EQ(inq, 0, "is 0");
  TAP_EQ(recv_msg(srv, buf, 100, 0), -EAGAIN, "nothing more is queued");

  // There is no destination either, so -EMSGSIZE shows that the length is checked first. The
  // 10-byte send below passes that check and then fails for want of a name.
  TAP_EQ(sys_sendto(cli, buf, 65536, 0, nullptr, 0), -EMSGSIZE, "65536 bytes: too long before anything else");
  TAP_EQ(sys_send(cli, buf, 10, 0), -EDESTADDRREQ, "no name on an unconnected socket");
  sockaddr_in4 unspec = addr(LOOPBACK, 5000);
  unspec.family = AF_UNSPEC;
  TAP_EQ(sys_sendto(cli, buf, 10, 0, &unspec, sizeof unspec), 10, "an AF_UNSPEC name is taken as IPv4");
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0), 10, "and arrives");
  // A probe with no data must not be taken for an empty datagram, which is legal and was delivered
  // by the size 0 round above.
  TAP_EQ(send_to(cli, buf, 0, 5000, MSG_CONFIRM | MSG_PROBE), 0, "a zero-length probe with MSG_CONFIRM");
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0), -EAGAIN, "sends nothing");
  TAP_EQ(send_to(cli, buf, 10, 0), -EINVAL, "port 0 is refused");
  sys_close(cli);
  sys_close(srv);
}

void corking() {
  // The client connects below so that it can use sys_send, which takes no destination.
  int srv = bound(5001), cli = udp_socket();
  sockaddr_in4 to = addr(LOOPBACK, 5001);
  sys_connect(cli, &to, sizeof to);
  // MSG_MORE collects; a send without it ends the datagram.
  TAP_EQ(sys_send(cli, buf, 100, MSG_MORE), 100, "100 bytes with MSG_MORE");
  TAP_EQ(recv_msg(srv, buf + 4000, 1000, 0), -EAGAIN, "are held back");
  TAP_EQ(sys_send(cli, buf + 100, 200, 0), 200, "then 200 more");
  TAP_EQ(recv_msg(srv, buf + 4000, 1000, 0), 300, "arrive as one datagram of 300 bytes");
  tap_ok(memcmp(buf + 4000, buf, 300) == 0, "in order");
  // UDP_CORK does the same until it is switched off.
  TAP_EQ(setint(cli, SOL_UDP, UDP_CORK, 1), 0, "UDP_CORK on");
  int v = 0, len = sizeof v;
  // v starts at 0, so a getsockopt that failed would not pass for the expected 1.
  sys_getsockopt(cli, SOL_UDP, UDP_CORK, &v, &len);
  TAP_EQ(v, 1, "reads back 1");
  sys_send(cli, buf, 100, 0);
  sys_send(cli, buf + 100, 200, 0);
  TAP_EQ(recv_msg(srv, buf + 4000, 1000, 0), -EAGAIN, "two corked sends wait");
  // Switching the option off is itself what sends: no further send call follows, and the receive
  // finds 100 + 200 bytes.
  TAP_EQ(setint(cli, SOL_UDP, UDP_CORK, 0), 0, "UDP_CORK off");
  TAP_EQ(recv_msg(srv, buf + 4000, 1000, 0), 300, "pushes one datagram of 300 bytes (UDP length 308)");
  // A corked datagram longer than one MTU leaves in fragments and is
  // reassembled.
  sys_send(cli, buf, 1000, MSG_MORE);
  // With the UDP header there are 2008 bytes to carry and each fragment holds 1500 - 20 = 1480, so
  // they leave as 1480 and 528. The border between the two sends does not fall on the border
  // between the fragments.
  sys_send(cli, buf + 1000, 1000, 0);
  TAP_EQ(recv_msg(srv, buf + 4000, 3000, 0), 2000, "a corked 2000-byte datagram over a 1500-byte MTU");
  tap_ok(memcmp(buf + 4000, buf, 2000) == 0, "with its bytes in order");
  TAP_EQ(setint(cli, SOL_UDP, UDPLITE_SEND_CSCOV, 20), -ENOPROTOOPT, "a UDP-Lite option on a UDP socket");
  TAP_EQ(setint(cli, SOL_UDP, 77, 1), -ENOPROTOOPT, "an unknown UDP option");
  TAP_EQ(setint(cli, SOL_SOCKET, SO_NO_CHECK, 1), 0, "SO_NO_CHECK");
  TAP_EQ(sys_send(cli, buf, 20, 0), 20, "a datagram without checksum");
  // UDP over IPv4 may leave the checksum out. udplite_receive_coverage checks the opposite rule,
  // that a zero checksum is dropped.
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0), 20, "is accepted");
  sys_close(cli);
  sys_close(srv);
}

void control_messages() {
  int srv = bound(5002), cli = udp_socket();
  // These are set before the send because the receiving socket's options decide which messages
  // come with a datagram.
  setint(srv, SOL_IP, IP_PKTINFO, 1);
  setint(srv, SOL_IP, IP_RECVTTL, 1);
  setint(srv, SOL_IP, IP_RECVTOS, 1);
  setint(srv, SOL_IP, IP_RECVORIGDSTADDR, 1);
  // TTL and TOS chosen per send by control messages.
  struct {
    // The structure is the control buffer itself. Each header of 12 bytes with its int makes 16,
    // already a multiple of 4, so the second header stands where the kernel looks for it.
    vu_cmsghdr h1;
    int ttl;
    vu_cmsghdr h2;
    int tos;
  } out = {{16, SOL_IP, IP_TTL}, 5, {16, SOL_IP, IP_TOS}, 0x10};
  sockaddr_in4 to = addr(LOOPBACK, 5002);
  vu_iovec iov = {buf, 40};
  vu_msghdr m = {&to, sizeof to, &iov, 1, &out, sizeof out, 0};
  TAP_EQ(sys_sendmsg(cli, &m, 0), 40, "a send with TTL 5 and TOS 0x10 messages");
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0), 40, "is received");
  TAP_EQ(cmsg_type_at(0), IP_PKTINFO, "packet information comes first");
  TAP_EQ(cmsg_type_at(1), IP_TTL, "then the TTL");
  TAP_EQ(cmsg_type_at(2), IP_TOS, "then the TOS");
  TAP_EQ(cmsg_type_at(3), IP_RECVORIGDSTADDR, "then the destination");
  if (const vu_cmsghdr *c = find_cmsg(IP_PKTINFO)) {
    auto *pi = (const in_pktinfo4 *)cmsg_data(c);
    // Index 1 is lo. spec_dst is the local address for a reply and addr the destination in the
    // packet's header; both are the same here.
    tap_ok(pi->ifindex == 1 && pi->spec_dst == LOOPBACK && pi->addr == LOOPBACK,
           "packet information: lo, 127.0.0.1 and 127.0.0.1 (got %d %x %x)", pi->ifindex, pi->spec_dst, pi->addr);
  }
  if (const vu_cmsghdr *c = find_cmsg(IP_TTL)) TAP_EQ(*(const int *)cmsg_data(c), 5, "the TTL as an int");
  if (const vu_cmsghdr *c = find_cmsg(IP_TOS)) {
    // 12 bytes of header and 1 of data. The TOS went out as an int but comes back as a single
    // byte, so it must not be read as an int.
    TAP_EQ(c->len, 13u, "the TOS as one byte");
    TAP_EQ(*(const unsigned char *)cmsg_data(c), 0x10, "of 0x10");
  }
  if (const vu_cmsghdr *c = find_cmsg(IP_RECVORIGDSTADDR)) {
    auto *d = (const sockaddr_in4 *)cmsg_data(c);
    tap_ok(d->family == AF_INET && d->port == 5002 && d->addr.s_addr == LOOPBACK, "the destination as received");
  }

  // Refused send messages, each a table row.
  struct {
    const char *what;
    // The length the header claims: 13 is a header with 1 byte of data, and 8 is less than a
    // header. The buffer passed stays 16 bytes for each row, so the claim alone varies. For the
    // TTL rows, 0 and 256 lie just outside the accepted 1 to 255.
    unsigned len;
    int type;
    int value;
  } bad[] = {{"a 1-byte TOS", 13, IP_TOS, 0x10}, {"TTL 0", 16, IP_TTL, 0}, {"TTL 256", 16, IP_TTL, 256},
             {"an unknown type", 16, 99, 1},     {"a short header", 8, IP_TTL, 1}};
  for (auto &b : bad) {
    struct {
      vu_cmsghdr h;
      int v;
    } one = {{b.len, SOL_IP, b.type}, b.value};
    vu_msghdr bm = {&to, sizeof to, &iov, 1, &one, sizeof one, 0};
    TAP_EQ(sys_sendmsg(cli, &bm, 0), -EINVAL, "%s is refused", b.what);
  }
  // An empty queue shows that each bad message stopped its send before a datagram left.
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0), -EAGAIN, "and nothing was sent");

  // Socket-held options: record route, filled in on the way out.
  unsigned char rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
  // Type 7, length 7, pointer 4: a record route with one free 4-byte slot. The eighth byte, 0,
  // ends the list and pads it to a multiple of 4, as the IP header needs.
  TAP_EQ(sys_setsockopt(cli, SOL_IP, IP_OPTIONS, rr, sizeof rr), 0, "IP_OPTIONS with a record-route option");
  setint(srv, SOL_IP, IP_RECVOPTS, 1);
  TAP_EQ(send_to(cli, buf, 30, 5002), 30, "a datagram carrying it");
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0), 30, "arrives");
  const vu_cmsghdr *c = find_cmsg(IP_RECVOPTS);
  // The length is 12 for the header plus the 8 option bytes, padding included.
  tap_ok(c && c->len == 12 + 8, "with its 8 option bytes as a control message");
  if (c) {
    auto *o = (const unsigned char *)cmsg_data(c);
    // The pointer counts from 1 and names the next free slot. Recording one address moves it from
    // 4 to 8, which is past the length of 7, so the route is full.
    tap_ok(o[0] == 7 && o[1] == 7 && o[2] == 8, "the record route holds one address (pointer 8)");
  }
  // The options to return: what a reply to this datagram would carry.
  setint(srv, SOL_IP, IP_RECVOPTS, 0);
  TAP_EQ(setint(srv, SOL_IP, IP_RETOPTS, 1), 0, "IP_RETOPTS on");
  send_to(cli, buf, 30, 5002);
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0), 30, "a second datagram with the option");
  c = find_cmsg(IP_RETOPTS);
  // The length must exceed 12 before the first data byte is read, since a message of 12 would
  // carry none.
  tap_ok(c && c->len > 12 && *(const unsigned char *)cmsg_data(c) == 7, "comes with reply options holding a record route");
  sys_close(cli);
  sys_close(srv);
}

void error_queue() {
  int cli = udp_socket();
  // Set before the first send: without it an unconnected socket isn't told of the ICMP error at
  // all, as the quiet socket below shows.
  setint(cli, SOL_IP, IP_RECVERR, 1);
  int mflags = 0;
  TAP_EQ(recv_msg(cli, buf, 100, MSG_ERRQUEUE), -EAGAIN, "an empty error queue");
  // Nobody listens on 5999: the port unreachable comes back to the queue.
  TAP_EQ(send_to(cli, buf, 10, 5999), 10, "a datagram to a closed port");
  // The error is also the socket's pending error until the queue is read.
  int err = 0, len = sizeof err;
  // Reading SO_ERROR also clears it, so the refusal does not come back as the result of a later
  // call on this socket.
  sys_getsockopt(cli, SOL_SOCKET, SO_ERROR, &err, &len);
  TAP_EQ(err, ECONNREFUSED, "the socket error is set as well");
  sockaddr_in4 from = {};
  // The 10 bytes are those of the datagram that failed, and the name is where it was going. Who
  // reported the error stands in the control message instead.
  TAP_EQ(recv_msg(cli, buf, 100, MSG_ERRQUEUE, &from, &mflags), 10, "the error queue returns the datagram's data");
  tap_ok(mflags & MSG_ERRQUEUE, "with MSG_ERRQUEUE set");
  tap_ok(from.addr.s_addr == LOOPBACK && from.port == 5999, "named by the destination it was sent to");
  const vu_cmsghdr *c = find_cmsg(IP_RECVERR);
  tap_ok(c && c->len == 12 + 32, "an extended error message of 32 bytes");
  if (c) {
    auto *ee = (const sock_extended_err4 *)cmsg_data(c);
    TAP_EQ(ee->ee_errno, ECONNREFUSED, "connection refused");
    TAP_EQ(ee->origin, 2, "from ICMP");
    tap_ok(ee->type == 3 && ee->code == 3, "type 3 code 3");
    // The offender's address lies straight after the 16 fixed bytes.
    auto *off = (const sockaddr_in4 *)(ee + 1);
    tap_ok(off->family == AF_INET && off->addr.s_addr == LOOPBACK, "the offender is 127.0.0.1");
  }

  // Too long for the path with "do" discovery: refused, with a local error.
  setint(cli, SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  // 1473 + 28 = 1501, one byte over the MTU. Fragmenting is forbidden now, though send_receive
  // sent the same size in two fragments.
  TAP_EQ(send_to(cli, buf, 1473, 5999), -EMSGSIZE, "1473 bytes on a 1500-byte MTU with don't-fragment");
  // A local error carries no data back, so success here is 0 rather than -EAGAIN; the details are
  // in the control message.
  TAP_EQ(recv_msg(cli, buf, 100, MSG_ERRQUEUE, &from, &mflags), 0, "a local error is queued");
  c = find_cmsg(IP_RECVERR);
  // A missing message has to count as a failure, hence the else branch: skipping the checks would
  // let the case pass.
  if (c) {
    auto *ee = (const sock_extended_err4 *)cmsg_data(c);
    TAP_EQ(ee->ee_errno, EMSGSIZE, "message too long");
    TAP_EQ(ee->origin, 1, "of local origin");
    TAP_EQ(ee->info, 1500u, "with the MTU");
  } else {
    tap_ok(false, "its extended error");
  }
  tap_ok(from.addr.s_addr == LOOPBACK, "addressed to the destination");
  sys_close(cli);

  // Without IP_RECVERR an unconnected socket hears nothing; a connected one
  // gets the refusal as its error.
  int quiet = udp_socket();
  send_to(quiet, buf, 10, 5999);
  TAP_EQ(recv_msg(quiet, buf, 100, 0), -EAGAIN, "an unconnected socket is not told");
  int conn = udp_socket();
  sockaddr_in4 to = addr(LOOPBACK, 5999);
  sys_connect(conn, &to, sizeof to);
  sys_send(conn, buf, 10, 0);
  // The pending error is returned ahead of the -EAGAIN that an empty queue would give.
  TAP_EQ(recv_msg(conn, buf, 100, 0), -ECONNREFUSED, "a connected one gets connection refused");
  sys_close(quiet);
  sys_close(conn);
}

void connect_and_bind() {
  int fd = udp_socket();
  sockaddr_in4 to = addr(LOOPBACK, 5003);
  TAP_EQ(sys_connect(fd, &to, 15), -EINVAL, "connect with a 15-byte address");
  sockaddr_in4 six = to;
  six.family = AF_INET6;
  TAP_EQ(sys_connect(fd, &six, sizeof six), -EAFNOSUPPORT, "connect to family 10");
  sockaddr_in4 bcast = addr(0x7fffffff, 5003);
  TAP_EQ(sys_connect(fd, &bcast, sizeof bcast), -EACCES, "connect to lo's broadcast address without SO_BROADCAST");
  // Nothing is bound to 5003 yet. Connecting a datagram socket just fixes the peer and sends
  // nothing, so it succeeds all the same.
  TAP_EQ(sys_connect(fd, &to, sizeof to), 0, "connect to 127.0.0.1:5003");
  sockaddr_in4 me = {};
  int len = sizeof me;
  sys_getsockname(fd, &me, &len);
  tap_ok(me.addr.s_addr == LOOPBACK && me.port != 0, "takes the route's source and a port");
  // The connected socket is found through its address's chain.
  int srv = bound(5003);
  sys_send(fd, buf, 7, 0);
  sockaddr_in4 from = {};
  TAP_EQ(recv_msg(srv, buf + 4000, 100, 0, &from), 7, "the server receives");
  TAP_EQ(send_to(srv, buf, 9, from.port), 9, "and answers");
  TAP_EQ(recv_msg(fd, buf + 4000, 100, 0), 9, "the connected socket gets the answer");
  sockaddr_in4 unspec = {};
  unspec.family = AF_UNSPEC;
  TAP_EQ(sys_connect(fd, &unspec, sizeof unspec), 0, "connect to AF_UNSPEC disconnects");
  // len is both input and output, so it is set again before each getsockname.
  len = sizeof me;
  sys_getsockname(fd, &me, &len);
  tap_ok(me.addr.s_addr == 0 && me.port == 0, "and frees the automatic address and port");
  sys_close(fd);

  // An explicit bind survives a disconnect.
  fd = bound(5004);
  sys_connect(fd, &to, sizeof to);
  sys_connect(fd, &unspec, sizeof unspec);
  len = sizeof me;
  sys_getsockname(fd, &me, &len);
  // A disconnect gives up what connect chose by itself; an address and port chosen by bind are
  // kept.
  tap_ok(me.addr.s_addr == LOOPBACK && me.port == 5004, "an explicit 127.0.0.1:5004 stays after disconnect");
  sys_close(fd);

  int any = bound(5005, 0);
  TAP_EQ(bound(5005), -1, "0.0.0.0:5005 then 127.0.0.1:5005: in use");
  sys_close(any);
  int a = udp_socket(), b = udp_socket();
  // Both sockets need the option, and before their bind, since that is when the conflict is looked
  // for.
  setint(a, SOL_SOCKET, SO_REUSEADDR, 1);
  setint(b, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in4 s0 = addr(0, 5006), s1 = addr(LOOPBACK, 5006);
  TAP_EQ(sys_bind(a, &s0, sizeof s0), 0, "with SO_REUSEADDR on both");
  TAP_EQ(sys_bind(b, &s1, sizeof s1), 0, "they share the port");
  sys_close(a);
  sys_close(b);
  sys_close(srv);
}

void fan_out() {
  // Three sockets on one port each get a broadcast; 70 get one in a pass
  // of 64 and one of 6.
  static int socks[70];
  for (int &fd : socks) {
    fd = udp_socket();
    // Set before the bind so that 70 sockets can share the port; bound() has no step for it.
    setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in4 any = addr(0, 6000);
    sys_bind(fd, &any, sizeof any);
  }
  int tx = udp_socket();
  TAP_EQ(send_to(tx, buf, 20, 6000, 0, 0x7fffffff), -EACCES, "a broadcast without SO_BROADCAST");
  setint(tx, SOL_SOCKET, SO_BROADCAST, 1);
  TAP_EQ(send_to(tx, buf, 20, 6000, 0, 0x7fffffff), 20, "a broadcast to lo's broadcast address");
  int got = 0;
  // Each comparison adds 1 or 0. The round also empties the queues, so the next one starts clean.
  for (int fd : socks) got += recv_msg(fd, buf + 4000, 100, 0) == 20;
  TAP_EQ(got, 70, "reaches all 70 sockets of the port");
  for (int i = 3; i < 70; i++) sys_close(socks[i]);
  // 21 bytes instead of 20, so a datagram left from the first round could not be counted.
  send_to(tx, buf, 21, 6000, 0, 0x7fffffff);
  got = 0;
  for (int i = 0; i < 3; i++) got += recv_msg(socks[i], buf + 4000, 100, 0) == 21;
  TAP_EQ(got, 3, "and all three once the others closed");
  for (int i = 0; i < 3; i++) sys_close(socks[i]);
  sys_close(tx);
}

void sendfile_corks() {
  // A file sent into a connected socket goes through the page path and
  // leaves as one datagram.
  long f = sys_open("/udp-file", O_RDWR | O_CREAT | O_TRUNC, 0644);
  for (int i = 0; i < 1000; i++) buf[i] = (char)(i * 3 + 1);
  // The file gets the same bytes that stay in buf, which serves as the reference after the
  // receive.
  sys_write((int)f, buf, 1000);
  sys_lseek((int)f, 0, 0);
  int srv = bound(5007), cli = udp_socket();
  sockaddr_in4 to = addr(LOOPBACK, 5007);
  sys_connect(cli, &to, sizeof to);
  long off = 0;
  // The offset passed makes sendfile read from byte 0 of the file, whatever its position. The call
  // has no room for a destination, so the socket must be connected.
  TAP_EQ(vu_syscall(NR_sendfile, cli, f, (long)&off, 1000), 1000, "sendfile of 1000 bytes");
  TAP_EQ(recv_msg(srv, buf + 4000, 2000, 0), 1000, "arrives as one 1000-byte datagram");
  tap_ok(memcmp(buf + 4000, buf, 1000) == 0, "with the file's bytes");
  sys_close((int)f);
  sys_close(cli);
  sys_close(srv);
}

void proc_net_udp() {
  // Port 5000 is 1388 in hexadecimal, which is how the listing below shows it.
  int fd = bound(5000);
  const char *text = read_text("/proc/net/udp");
  static const char header[] =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
      "pointer drops";
  // sizeof counts the closing zero byte, so 1 is taken off to compare the text alone; the padding
  // that follows is not looked at here.
  tap_ok(text && strncmp(text, header, sizeof header - 1) == 0, "/proc/net/udp starts with its header");
  // Addresses are the 32-bit word in network order: big-endian here.
  tap_ok(text && strstr(text, ": 7F000001:1388 00000000:0000 07 ") != nullptr, "127.0.0.1:5000 is listed");
  // Every line is padded to 127 characters.
  bool padded = text != nullptr;
  for (const char *p = text; p && *p;) {
    const char *nl = strchr(p, '\n');
    // The length is measured without the newline. A last line that lacks one counts as badly
    // padded, and p becomes null, which ends the loop.
    if (!nl || nl - p != 127) padded = false;
    p = nl ? nl + 1 : nullptr;
  }
  tap_ok(padded, "lines of 127 characters");
  if (tap_failures()) tap_diag("%.300s", text ? text : "(unreadable)");
  sys_close(fd);
}

// ---------------------------------------------------------------------------
// UDP-Lite

int lite_socket() { return (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE); }

int lite_bound(unsigned short port, unsigned a = LOOPBACK, bool reuse = false) {
  int fd = lite_socket();
  // The option works at bind time, so it has to come before the bind.
  if (reuse) setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in4 s = addr(a, port);
  if (sys_bind(fd, &s, sizeof s) < 0) {
    sys_close(fd);
    return -1;
  }
  return fd;
}

// -1 stands for a failed call; none of the coverages compared below has that value.
int getint(int fd, int level, int name) {
  int v = -1, len = sizeof v;
  return sys_getsockopt(fd, level, name, &v, &len) < 0 ? -1 : v;
}

// The ones'-complement sum of a UDP-Lite datagram `d` of `len` bytes between
// two loopback addresses over its first `cov` bytes, with the pseudo-header
// of the full length: 0 when the checksum in it is right.
unsigned short lite_fold(const unsigned char *d, unsigned len, unsigned cov) {
  // Both addresses are the same, so each half counts twice: 0xfe00 + 2, then protocol 136 and the
  // length. For 108 bytes this starts at 0xfef6. The length is the real one even when the coverage
  // is shorter.
  unsigned long sum = (LOOPBACK >> 16) * 2 + (LOOPBACK & 0xffff) * 2 + IPPROTO_UDPLITE + len;
  for (unsigned i = 0; i + 1 < cov; i += 2) sum += (unsigned)d[i] << 8 | d[i + 1];
  // An odd last byte counts as the high half of a word whose low half is 0. For a coverage of 9
  // the loop takes bytes 0 to 7 and this line takes byte 8.
  if (cov & 1) sum += (unsigned)d[cov - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Serves two ends: with the right checksum in place the sum folds to 0xffff and this gives 0;
  // with the field zeroed it gives the checksum to store.
  return (unsigned short)~sum;
}

void udplite_options_and_send_coverage() {
  int srv = lite_bound(5100), cli = lite_socket();
  tap_ok(srv >= 0 && cli >= 0, "socket(2, 1, 136) makes UDP-Lite sockets");
  TAP_EQ(setint(cli, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 5), 0, "a send coverage of 5");
  // The 8-byte header must be covered, so a smaller coverage other than 0 is raised to 8.
  TAP_EQ(getint(cli, SOL_UDPLITE, UDPLITE_SEND_CSCOV), 8, "reads back as 8");
  TAP_EQ(setint(cli, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 70000), 0, "a receive coverage of 70000");
  // The coverage travels in a 16-bit field, so 65535 is its upper bound.
  TAP_EQ(getint(cli, SOL_UDPLITE, UDPLITE_RECV_CSCOV), 65535, "reads back as 65535");
  int udp = udp_socket();
  TAP_EQ(setint(udp, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 16), -ENOPROTOOPT, "a UDP socket refuses it at level 136 too");
  sys_close(udp);
  sys_close(cli);

  // What leaves, seen by a raw socket of the protocol: the length field
  // carries the coverage and the sum covers that much.
  int raw = (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_UDPLITE);
  tap_ok(raw >= 0, "a raw socket of protocol 136 watches");
  struct {
    int coverage;  // -1: not set
    // The value expected on the wire. A datagram is 100 + 8 = 108 bytes, so 200 is cut to 108, 16
    // goes out as it is, and 0, which means everything, stays 0.
    unsigned field;
  } cases[] = {{-1, 108}, {16, 16}, {200, 108}, {0, 0}};
  for (unsigned i = 0; i < 100; i++) buf[i] = (char)(i * 5 + 1);
  for (auto &c : cases) {
    // A new socket for each row, so that the row with -1 sees the default and not the coverage of
    // the row before.
    cli = lite_socket();
    if (c.coverage >= 0) setint(cli, SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.coverage);
    TAP_EQ(send_to(cli, buf, 100, 5100), 100, "100 bytes with send coverage %d", c.coverage);
    TAP_EQ(recv_msg(srv, buf + 4000, 200, 0), 100, "arrive");
    static unsigned char pkt[300];
    TAP_EQ(recv_msg(raw, pkt, sizeof pkt, 0), 128, "the raw socket sees 20 + 108 bytes");
    // A raw IPv4 socket receives the IP header as well: 20 bytes, as no options are set on the
    // sender.
    const unsigned char *lh = pkt + 20;
    // Bytes 4 and 5, where UDP has its length, hold the coverage in UDP-Lite, high byte first.
    unsigned field = (unsigned)lh[4] << 8 | lh[5];
    TAP_EQ(pkt[9], IPPROTO_UDPLITE, "of protocol 136");
    TAP_EQ(field, c.field, "with length field %u", c.field);
    tap_ok(lh[6] | lh[7], "a checksum is always sent");
    // A field of 0 stands for the whole datagram, so the sum then runs over all 108 bytes rather
    // than none.
    TAP_EQ(lite_fold(lh, 108, field ? field : 108), 0, "that verifies over the covered bytes");
    sys_close(cli);
  }
  sys_close(raw);
  sys_close(srv);
}

void udplite_receive_coverage() {
  // A socket with a receive coverage takes partial sums that wide at least;
  // one that set 0 takes whole sums only.
  int srv20 = lite_bound(5101), srv0 = lite_bound(5102);
  setint(srv20, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20);
  setint(srv0, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 0);
  struct {
    // How the rows come out: 8 is under 20 and also partial, so both sockets drop it; 20 meets the
    // minimum of 20 but is still partial for the other; a whole sum, asked for by default or by 0,
    // satisfies both.
    int send_coverage;  // -1: whole
    bool to20, to0;
  } cases[] = {{8, false, false}, {20, true, false}, {-1, true, true}, {0, true, true}};
  for (auto &c : cases) {
    int cli = lite_socket();
    if (c.send_coverage >= 0) setint(cli, SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.send_coverage);
    send_to(cli, buf, 100, 5101);
    send_to(cli, buf, 100, 5102);
    TAP_EQ(recv_msg(srv20, buf + 4000, 200, 0), c.to20 ? 100 : -EAGAIN, "coverage %d to receive coverage 20",
           c.send_coverage);
    TAP_EQ(recv_msg(srv0, buf + 4000, 200, 0), c.to0 ? 100 : -EAGAIN, "coverage %d to receive coverage 0",
           c.send_coverage);
    sys_close(cli);
  }

  // Hand-made datagrams through a raw socket: the coverage rules that do
  // not depend on the sum (loopback does not verify it).
  int plain = lite_bound(5103);
  int raw = (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_UDPLITE);
  struct {
    const char *what;
    unsigned coverage;
    bool zero_sum, taken;
  } made[] = {{"coverage 8", 8, false, true},
              {"coverage 7", 7, false, false},
              {"coverage 200 on 108 bytes", 200, false, false},
              {"a zero checksum", 0, true, false},
              {"coverage 0 (all)", 0, false, true}};
  for (auto &m : made) {
    // 8 bytes of header and 100 of data; a datagram that is taken therefore reads as 100.
    static unsigned char d[108];
    d[0] = 0x9c, d[1] = 0x40;  // from port 40000
    // 5103 is 0x13ef, stored as 0x13 and 0xef.
    d[2] = 5103 >> 8, d[3] = 5103 & 0xff;
    d[4] = (unsigned char)(m.coverage >> 8), d[5] = (unsigned char)m.coverage;
    // The checksum bytes are cleared because the sum runs over them and must not include the last
    // row's value.
    d[6] = d[7] = 0;
    for (unsigned i = 8; i < sizeof d; i++) d[i] = (unsigned char)i;
    // The bytes really summed: 0 and 200 both become 108, so the sum never reads past d, and 7
    // becomes 8 so that the header is covered. The field sent keeps the row's own number.
    unsigned cov = m.coverage == 0 || m.coverage > sizeof d ? sizeof d : m.coverage < 8 ? 8 : m.coverage;
    unsigned short sum = m.zero_sum ? 0 : lite_fold(d, sizeof d, cov);
    // A stored 0 would mean that there is no checksum. 0xffff is the same value in
    // ones'-complement arithmetic, so it is sent in its place.
    if (!m.zero_sum && !sum) sum = 0xffff;
    d[6] = (unsigned char)(sum >> 8), d[7] = (unsigned char)sum;
    // The port passed is 0 because the UDP-Lite ports are already in d; the kernel adds the IP
    // header alone.
    TAP_EQ(send_to(raw, d, sizeof d, 0), (long)sizeof d, "%s is sent", m.what);
    // A drop is silent: the raw send succeeds for every row, and just the empty queue tells the
    // two outcomes apart.
    TAP_EQ(recv_msg(plain, buf + 4000, 200, 0), m.taken ? 100 : -EAGAIN, "%s is %s", m.what,
           m.taken ? "taken" : "dropped");
  }
  sys_close(raw);
  sys_close(plain);
  sys_close(srv20);
  sys_close(srv0);

  // A closed UDP-Lite port answers with a port unreachable, which reaches
  // the connected sender through UDP-Lite's own table.
  int conn = lite_socket();
  sockaddr_in4 to = addr(LOOPBACK, 5999);
  sys_connect(conn, &to, sizeof to);
  TAP_EQ(sys_send(conn, buf, 10, 0), 10, "a datagram to a closed UDP-Lite port");
  TAP_EQ(recv_msg(conn, buf + 4000, 100, 0), -ECONNREFUSED, "gets connection refused");
  sys_close(conn);
}

void udplite_listing_and_rehash() {
  int fd = lite_bound(5100);
  const char *text = read_text("/proc/net/udplite");
  static const char header[] =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
      "pointer drops";
  tap_ok(text && strncmp(text, header, sizeof header - 1) == 0, "/proc/net/udplite starts with UDP's header");
  // 13EC is 5100 in hexadecimal. The 07 is the state of a socket that isn't connected.
  tap_ok(text && strstr(text, ": 7F000001:13EC 00000000:0000 07 ") != nullptr, "127.0.0.1:5100 is listed");
  bool padded = text != nullptr;
  for (const char *p = text; p && *p;) {
    const char *nl = strchr(p, '\n');
    if (!nl || nl - p != 127) padded = false;
    p = nl ? nl + 1 : nullptr;
  }
  tap_ok(padded, "in lines of 127 characters");
  const char *udp = read_text("/proc/net/udp");
  // The two protocols keep separate tables, so this port must not show up among the UDP sockets.
  tap_ok(udp && !strstr(udp, ":13EC "), "and not in /proc/net/udp");
  if (tap_failures()) tap_diag("%.300s", text ? text : "(unreadable)");
  sys_close(fd);

  // Eleven sockets on one port: lookups go through the secondary chains.
  // The one that connects gets 127.0.0.1 as its address and must move to
  // that address's chain to be found.
  static int any[10];
  // All eleven sockets bind the same wildcard address and port, so each one needs the reuse flag.
  for (int &s : any) s = lite_bound(5200, 0, true);
  int conn = lite_bound(5200, 0, true);
  int peer = lite_bound(5201);
  sockaddr_in4 to = addr(LOOPBACK, 5201);
  TAP_EQ(sys_connect(conn, &to, sizeof to), 0, "the eleventh socket on port 5200 connects to 127.0.0.1:5201");
  TAP_EQ(send_to(peer, buf, 33, 5200), 33, "its peer sends to 127.0.0.1:5200");
  // conn matches on both addresses and both ports, and that beats the ten that match on the local
  // port alone.
  TAP_EQ(recv_msg(conn, buf + 4000, 100, 0), 33, "the connected socket receives it");
  int others = 0;
  // Any length counts here, since whatever one of the ten received would be a wrong delivery.
  for (int s : any) others += recv_msg(s, buf + 4000, 100, 0) > 0;
  TAP_EQ(others, 0, "none of the other ten does");
  int stranger = lite_socket();
  TAP_EQ(send_to(stranger, buf, 34, 5200), 34, "another sender");
  others = 0;
  for (int s : any) others += recv_msg(s, buf + 4000, 100, 0) == 34;
  // The stranger isn't conn's peer, so conn is ruled out. A datagram to one address goes to a
  // single socket, unlike the broadcast in fan_out.
  TAP_EQ(others, 1, "reaches one of the unconnected ten");
  for (int s : any) sys_close(s);
  sys_close(conn);
  sys_close(peer);
  sys_close(stranger);
}

// Cases reuse ports: 5000 is bound by two of them and so is 5100 for UDP-Lite. Each case has to
// close its sockets, or a later bind would fail.
const tap_case cases[] = {
    {"sending and receiving", send_receive},
    {"corking", corking},
    {"control messages", control_messages},
    {"the error queue", error_queue},
    {"connect and bind", connect_and_bind},
    {"broadcast fan-out", fan_out},
    {"sendfile", sendfile_corks},
    {"/proc/net/udp", proc_net_udp},
    {"UDP-Lite options and send coverage", udplite_options_and_send_coverage},
    {"UDP-Lite receive coverage", udplite_receive_coverage},
    {"/proc/net/udplite and the secondary chains", udplite_listing_and_rehash},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  // The two listing cases read files under /proc, so it is mounted before any case runs.
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  // A failure here is reported but does not stop the run; the cases then show what is broken.
  if (!loopback_up()) tap_diag("lo could not be set up");
  return tap_run_cases(cases);
}
