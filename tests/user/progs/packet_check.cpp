// /init of the packet-socket archive, on PB42 (eth0 without a wire) and
// "lo": creation and binding, names, frames both ways on "lo" (whose
// transmit comes back as received, so every packet type can be made),
// filters, auxiliary data, statistics, the virtual-net header, sends and
// their errors, the legacy type, ioctls, /proc/net/packet, device events,
// options, memberships, the three ring versions and fanout groups.
#include <vu/bpf_insn.h>
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/mman.h>
#include <vu/notify.h>
#include <vu/nr.h>
#include <vu/packet.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// Passed straight to the poll system call, so the order and sizes of the fields have to stay as
// the kernel expects them.
struct poll_fd {
  int fd;
  short events, revents;
};

constexpr int CAP_NET_RAW = 13, CAP_SYS_RAWIO = 17;
constexpr unsigned short P_TEST = 0x88b6, P_ALL = 0x0003;
// The hardware address of lo is all zeros, so a frame sent to it counts as addressed to this host,
// packet type 0.
const unsigned char LO_MAC[6] = {0, 0, 0, 0, 0, 0};
const unsigned char SRC_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const unsigned char MCAST[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
const unsigned char OTHER[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

// Interface indexes, filled in by main() before any case runs. The cases use them without
// checking.
int lo, eth0;
// Shared by all cases. make_frame() fills `frame`, which keeps its contents until the next call,
// so several sends may follow one make_frame(). Receives go to `buf`, and drain() overwrites it
// too.
unsigned char frame[2048], buf[4096];

// Frames sent on lo are received from the backlog a moment later: reads
// wait up to a second.
int pkt_socket(int type, unsigned short proto) {
  // With protocol 0 the socket receives nothing until it is bound to a protocol, which suits
  // sockets that only send. A failed creation returns the negative error itself, and creation()
  // compares it.
  int fd = (int)sys_socket(AF_PACKET, type, htons(proto));
  if (fd >= 0) {
    long tv[2] = {1, 0};
    sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof tv);
  }
  return fd;
}

// Lets frames already sent reach their sockets.
void settle() { sleep_ms(30); }

// An Ethernet frame of n bytes in `frame`: destination, SRC_MAC, type, then
// a counting payload starting at seed.
unsigned make_frame(const unsigned char *dst, unsigned short type, unsigned n, unsigned char seed = 0) {
  memcpy(frame, dst, 6);
  memcpy(frame + 6, SRC_MAC, 6);
  frame[12] = (unsigned char)(type >> 8);
  frame[13] = (unsigned char)type;
  // Byte i holds seed + i, so a frame can be told by any payload byte. The fanout cases look at
  // byte 20: seed 10 gives 30 there.
  for (unsigned i = 14; i < n; i++) frame[i] = (unsigned char)(seed + i);
  return n;
}

// Sends the first n bytes of `frame`, so make_frame() has to come first. The link header is
// already part of the data; the address mainly names the device to send on.
long send_raw(int fd, int ifindex, unsigned n) {
  sockaddr_ll a{};
  a.family = AF_PACKET;
  a.ifindex = ifindex;
  a.halen = 6;
  memcpy(a.addr, frame, 6);
  return sys_sendto(fd, frame, n, 0, &a, sizeof a);
}

long recv_ll(int fd, void *b, unsigned n, sockaddr_ll *from, int flags = 0) {
  int alen = sizeof *from;
  // Cleared before the call, so after a failed receive the record reads as zeros and not as the
  // previous frame's sender.
  memset(from, 0, sizeof *from);
  return sys_recvfrom(fd, b, n, flags, from, &alen);
}

// Waits first, so frames still on their way are taken as well, then reads until a receive fails.
// The return value is the number of frames removed, which several cases use as their measurement.
long drain(int fd) {
  settle();
  long count = 0;
  while (sys_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) >= 0) count++;
  return count;
}

int sock_error(int fd) {
  // Starts at -1 so that a failed getsockopt cannot pass for "no error". Reading SO_ERROR also
  // clears it, so a second call gives 0.
  int v = -1, len = sizeof v;
  sys_getsockopt(fd, SOL_SOCKET, SO_ERROR, &v, &len);
  return v;
}

// Drops a capability from the effective set of this process.
bool drop_cap(int cap) {
  // The data is two records of three words, with the effective set first in each. Both
  // capabilities used here, 13 and 17, are below 32 and so lie in data[0].
  unsigned header[2] = {0x20080522, 0}, data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return false;
  // Only the effective set changes, and only in the calling process. The callers run this inside
  // run_in_child(), so the main program keeps its rights.
  data[0] &= ~(1u << cap);
  return vu_syscall(NR_capset, (long)header, (long)data) == 0;
}

// Three results: 1 found, 0 not found, -1 unreadable. A check that expects 0 therefore does not
// pass just because the file could not be read.
long file_has(const char *path, const char *needle) {
  static char text[8192];
  if (read_file(path, text, sizeof text) < 0) return -1;
  return strstr(text, needle) != nullptr;
}

unsigned dev_flags(const char *name) {
  char path[64], text[32];
  snprintf(path, sizeof path, "/sys/class/net/%s/flags", name);
  if (read_file(path, text, sizeof text) < 0) return 0;
  unsigned v = 0;
  // Skips the leading "0x" and reads lower-case hex digits up to the end of the line: "0x103" goes
  // through 1, 16 and 259. An unreadable file has already returned 0.
  for (const char *p = text + 2; *p && *p != '\n'; p++)
    v = v * 16 + (unsigned)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
  return v;
}

void creation() {
  const int good[] = {SOCK_DGRAM, SOCK_RAW, SOCK_PACKET};
  for (int type : good) {
    int fd = pkt_socket(type, 0);
    tap_ok(fd >= 0, "type %d is created", type);
    sys_close(fd);
  }
  const int bad[] = {SOCK_STREAM, SOCK_SEQPACKET, 4};
  for (int type : bad) TAP_EQ(pkt_socket(type, 0), -ESOCKTNOSUPPORT, "type %d", type);
  // The capability is given up in a child so that the rest of the run keeps it. The exit code
  // tells the cases apart: 90 means the capability could not be dropped, 91 that the socket call
  // gave another result.
  long st = run_in_child([] {
    if (!drop_cap(CAP_NET_RAW)) return 90;
    long r = sys_socket(AF_PACKET, SOCK_RAW, 0);
    return r == -EPERM ? 0 : 91;
  });
  TAP_EQ(st, 0, "without the raw-network capability creation gives -1");
}

// Each refused bind has one thing wrong, and the field is put right before the next one. The
// socket stays unbound until the first bind that is expected to work.
void binding() {
  int fd = pkt_socket(SOCK_RAW, P_TEST);
  sockaddr_ll a{};
  a.family = AF_PACKET;
  a.ifindex = lo;
  // The full address record has 20 bytes, so 19 is the longest length that must be refused.
  TAP_EQ(sys_bind(fd, &a, 19), -EINVAL, "a record of 19 bytes gives -22");
  a.family = AF_INET;
  TAP_EQ(sys_bind(fd, &a, sizeof a), -EINVAL, "another family gives -22");
  a.family = AF_PACKET;
  a.ifindex = 999;
  TAP_EQ(sys_bind(fd, &a, sizeof a), -ENODEV, "an unknown index gives -19");
  // A protocol of 0 in a bind means "as before", so the socket keeps P_TEST from its creation; the
  // name read back below proves it.
  TAP_EQ(pkt_bind(fd, eth0, 0), 0, "bind to eth0 keeping the protocol");
  sockaddr_ll n{};
  int len = sizeof n;
  TAP_EQ(sys_getsockname(fd, &n, &len), 0, "getsockname");
  // The reported length follows the hardware address: 12 bytes in front of it plus 6 for Ethernet
  // make 18, although the buffer has room for 20.
  TAP_EQ(len, 18, "gives 12 + the address length");
  // The protocol is compared without htons(). The board is big-endian, where network and host
  // order are the same.
  tap_ok(n.family == AF_PACKET && n.ifindex == eth0 && n.protocol == P_TEST && n.halen == 6 &&
             n.hatype == 1 && n.addr[0] == 0x02 && n.addr[5] == 0x10,
         "with family, index, protocol, hardware type and eth0's address");
  TAP_EQ(sys_getpeername(fd, &n, &len), -EOPNOTSUPP, "the peer form gives -122");
  TAP_EQ(pkt_bind(fd, eth0, P_TEST), 0, "binding again to the same device and protocol");
  sys_close(fd);
}

// Frames on lo: every packet type, the address record, the outgoing copy,
// the accepted-types mask and the link or network start by socket type.
void frames_on_lo() {
  // The sender has protocol 0, so it does not collect copies of its own frames. The receivers
  // differ in one respect each: raw or datagram type, one protocol or all.
  int tx = pkt_socket(SOCK_RAW, 0);
  int rx = pkt_socket(SOCK_RAW, P_TEST);
  int all = pkt_socket(SOCK_RAW, P_ALL);
  int dg = pkt_socket(SOCK_DGRAM, P_TEST);
  int idle = pkt_socket(SOCK_RAW, 0);
  TAP_EQ(pkt_bind(rx, lo, P_TEST), 0, "a raw socket on lo for the test type");
  TAP_EQ(pkt_bind(all, lo, P_ALL), 0, "one for all protocols");
  TAP_EQ(pkt_bind(dg, lo, P_TEST), 0, "a datagram socket");
  // A socket created with a protocol listens from that moment, before it is bound to lo. Draining
  // drops whatever came in until then, so the counts below start from empty queues.
  drain(rx);
  drain(all);
  drain(dg);
  // The second member is the packet type the receiver must report for that destination. It also
  // seeds the payload, so the three frames differ in content.
  struct {
    const unsigned char *dst;
    int type;
  } kinds[] = {{LO_MAC, 0}, {MCAST, 2}, {OTHER, 3}};  // lo has no broadcast address: the wire test has type 1
  for (auto &k : kinds) {
    unsigned n = make_frame(k.dst, P_TEST, 60, (unsigned char)k.type);
    TAP_EQ(send_raw(tx, lo, n), 60, "send a frame of type %d", k.type);
    sockaddr_ll from;
    long r = recv_ll(rx, buf, sizeof buf, &from);
    TAP_EQ(r, 60, "the raw socket gets the whole frame");
    tap_ok(memcmp(buf, frame, 60) == 0, "byte for byte");
    tap_ok(from.family == AF_PACKET && from.protocol == P_TEST && from.ifindex == lo &&
               from.pkttype == k.type && from.halen == 6 && memcmp(from.addr, SRC_MAC, 6) == 0,
           "packet type %d with the sender's address", k.type);
    r = recv_ll(dg, buf, sizeof buf, &from);
    // The datagram socket leaves out the 14-byte link header: 60 - 14 = 46 bytes.
    TAP_EQ(r, 46, "the datagram socket gets it from the network header");
    tap_ok(r == 46 && memcmp(buf, frame + 14, 46) == 0, "its bytes");
    // The tap sees the outgoing copy (4), then the received frame.
    r = recv_ll(all, buf, sizeof buf, &from);
    // Every frame sent on lo passes this socket twice, going out and coming in, so two reads are
    // needed per frame to keep the queue in step with the loop.
    TAP_EQ(from.pkttype, 4, "the all-protocol socket sees the outgoing copy first");
    TAP_EQ(r, 60, "from the link header");
    r = recv_ll(all, buf, sizeof buf, &from);
    TAP_EQ(from.pkttype, k.type, "then the received frame");
  }
  // "Nothing received" can only be shown after waiting: a non-blocking read straight after the
  // send could miss a frame still on its way.
  settle();
  TAP_EQ(sys_recvfrom(idle, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN,
         "a socket made with protocol 0 received nothing");
  TAP_EQ(pkt_bind(idle, lo, P_TEST), 0, "until it is bound to a protocol");
  make_frame(LO_MAC, P_TEST, 60);
  send_raw(tx, lo, 60);
  TAP_EQ(sys_recvfrom(idle, buf, sizeof buf, 0, nullptr, nullptr), 60, "then it receives");
  // Option 23: only frames to this host; the outgoing copies are gone too.
  TAP_EQ(pkt_setopt(all, PACKET_ACCEPT_TYPES, 0x1), 0, "accept packet type 0 only");
  drain(all);
  for (auto &k : kinds) {
    make_frame(k.dst, P_TEST, 60);
    send_raw(tx, lo, 60);
  }
  sockaddr_ll from;
  // The three sends offer this socket six frames, three going out and three coming in. The mask
  // lets one through.
  TAP_EQ(recv_ll(all, buf, sizeof buf, &from), 60, "one frame comes");
  TAP_EQ(from.pkttype, 0, "the one to this host");
  settle();
  TAP_EQ(sys_recvfrom(all, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN, "and no other");
  // The datagram socket's outgoing frames also start at the network header.
  int dga = pkt_socket(SOCK_DGRAM, P_ALL);
  pkt_bind(dga, lo, P_ALL);
  make_frame(LO_MAC, P_TEST, 60);
  send_raw(tx, lo, 60);
  // This socket listens to all protocols, so its first frame is the outgoing copy. It is cut to 60
  // - 14 = 46 bytes like a received one.
  TAP_EQ(recv_ll(dga, buf, sizeof buf, &from), 46,
         "an outgoing copy on a datagram socket starts at the network header");
  TAP_EQ(from.pkttype, 4, "and is marked outgoing");
  const int fds[] = {tx, rx, all, dg, idle, dga};
  for (int fd : fds) sys_close(fd);
}

void filters_and_auxdata() {
  int tx = pkt_socket(SOCK_RAW, 0);
  int rx = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(rx, lo, P_TEST);
  // A program of one return instruction. The value it returns is the number of bytes of the frame
  // to keep, and 0 drops the frame.
  const sock_filter_insn cut[] = {{0x06, 0, 0, 20}};
  sock_fprog_user p = {1, 0, cut};
  TAP_EQ(sys_setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof p), 0, "a filter answering 20");
  TAP_EQ(pkt_setopt(rx, PACKET_AUXDATA, 1), 0, "auxiliary data on");
  make_frame(LO_MAC, P_TEST, 100);
  send_raw(tx, lo, 100);
  // Read twice, peeking first: a peek leaves the queued frame as it was.
  const int peek_then_read[] = {MSG_PEEK, 0};
  for (int flags : peek_then_read) {
    const char *how = flags ? "peeked" : "read";
    unsigned char control[64];
    sockaddr_ll from{};
    vu_iovec iov = {buf, sizeof buf};
    vu_msghdr m = {&from, sizeof from, &iov, 1, control, sizeof control, 0};
    TAP_EQ(sys_recvmsg(rx, &m, flags), 20, "%s: the frame is cut to the filter's answer", how);
    // One control message of 32 bytes: a 12-byte header and 20 bytes of data. This is why the
    // record is copied from control + 12.
    auto *c = (vu_cmsghdr *)control;
    tap_ok(m.controllen >= 32 && c->level == SOL_PACKET && c->type == 8 && c->len == 32,
           "%s: one control message 263/8", how);
    tpacket_auxdata aux;
    memcpy(&aux, control + 12, sizeof aux);
    // The filter shortens the data but not the recorded length, so the reader can see that 80 of
    // the 100 bytes are missing.
    TAP_EQ(aux.len, 100, "%s: keeps the original length", how);
    TAP_EQ(aux.snaplen, 20, "%s: and the captured one", how);
    TAP_EQ(aux.status & 1, 1, "%s: status carries 1", how);
    TAP_EQ(aux.net, 14, "%s: network offset 14", how);
    tap_ok(from.family == AF_PACKET && from.protocol == htons(P_TEST) && from.ifindex == lo,
           "%s: from family 17, the frame's protocol and lo", how);
  }
  const sock_filter_insn zero[] = {{0x06, 0, 0, 0}};
  p = {1, 0, zero};
  // Attaching a second filter replaces the first. `frame` still holds the 100-byte frame from
  // above, so it can be sent again as it is.
  sys_setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof p);
  send_raw(tx, lo, 100);
  settle();
  TAP_EQ(sys_recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN,
         "a filter answering 0 drops");
  // The queue is empty here, so -EINVAL instead of -EAGAIN also shows that the flags are checked
  // before the queue.
  TAP_EQ(sys_recvfrom(rx, buf, sizeof buf, MSG_WAITALL | MSG_DONTWAIT, nullptr, nullptr), -EINVAL,
         "recvmsg flags outside the four give -22");
  sys_close(rx);
  sys_close(tx);
}

void statistics() {
  int tx = pkt_socket(SOCK_RAW, 0);
  int rx = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(rx, lo, P_TEST);
  unsigned st[3] = {9, 9, 9};
  int len = sizeof st;
  // Reading the counters resets them. This first read removes whatever arrived between creating
  // and binding the socket, so the check below can expect exactly 8.
  sys_getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, st, &len);
  int small = 1;
  // Asks for the smallest receive buffer, so that eight frames of 1000 bytes cannot all be queued.
  // The check on `got` needs at least one frame queued and at least one dropped.
  sys_setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  make_frame(LO_MAC, P_TEST, 1000);
  for (int i = 0; i < 8; i++) send_raw(tx, lo, 1000);
  settle();
  len = sizeof st;
  TAP_EQ(sys_getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, st, &len), 0, "read the statistics");
  TAP_EQ(len, 8, "8 bytes outside version 2");
  // Drained after the counters are read. Queued and dropped frames have to add up to the 8 that
  // were sent: with 3 queued, drops must be 5.
  long got = drain(rx);
  tap_ok(got > 0 && got < 8, "a full receive buffer dropped some of 8 (%ld queued)", got);
  TAP_EQ(st[0], 8, "packets counts the drops too");
  TAP_EQ(st[1], 8 - got, "drops counts the rest");
  len = sizeof st;
  sys_getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, st, &len);
  tap_ok(st[0] == 0 && st[1] == 0, "a second read gives zeros");
  // The drop count also reaches the socket's overflow report.
  int on = 1;
  sys_setsockopt(rx, SOL_SOCKET, 40, &on, sizeof on);
  for (int i = 0; i < 8; i++) send_raw(tx, lo, 1000);
  unsigned char control[64];
  vu_iovec iov = {buf, sizeof buf};
  vu_msghdr m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
  drain(rx);
  // A dropped frame is not queued and so cannot carry the count itself. The queue is emptied
  // first, then one more frame is sent that gets through and brings the total.
  send_raw(tx, lo, 1000);
  m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
  sys_recvmsg(rx, &m, 0);
  auto *c = (vu_cmsghdr *)control;
  unsigned drops = 0;
  // The message is 12 bytes of header and 4 of count. If it is missing, drops stays 0 and the
  // check fails.
  if (m.controllen >= 16 && c->level == SOL_SOCKET && c->type == 40) memcpy(&drops, control + 12, 4);
  tap_ok(drops > 0, "the socket's drop count is reported (%u)", drops);
  sys_close(rx);
  sys_close(tx);
}

void vnet_header() {
  int dg = pkt_socket(SOCK_DGRAM, 0);
  TAP_EQ(pkt_setopt(dg, PACKET_VNET_HDR, 1), -EINVAL,
         "the virtual-net header on a datagram socket gives -22");
  sys_close(dg);
  int tx = pkt_socket(SOCK_RAW, 0);
  int rx = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(rx, lo, P_TEST);
  TAP_EQ(pkt_setopt(rx, PACKET_VNET_HDR, 1), 0, "on a raw socket");
  make_frame(LO_MAC, P_TEST, 80);
  send_raw(tx, lo, 80);
  settle();
  // Five bytes cannot hold the 10-byte header. The peek leaves the frame in the queue for the read
  // that follows.
  TAP_EQ(sys_recvfrom(rx, buf, 5, MSG_DONTWAIT | MSG_PEEK, nullptr, nullptr), -EINVAL,
         "a 5-byte buffer gives -22");
  // The 30-byte buffer receives 10 header bytes and 20 of the frame, while MSG_TRUNC makes the
  // call return the full 10 + 80 = 90.
  TAP_EQ(sys_recvfrom(rx, buf, 30, MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr), 90,
         "with truncation the result is 10 + the full length");
  vnet_hdr vh;
  memcpy(&vh, buf, sizeof vh);
  tap_ok(vh.gso_type == 0 && vh.gso_size == 0, "an unsegmented header comes first");
  tap_ok(memcmp(buf + 10, frame, 20) == 0, "then the frame");
  // Sends with the header.
  TAP_EQ(pkt_setopt(tx, PACKET_VNET_HDR, 1), 0, "the sender too");
  sockaddr_ll a{};
  a.family = AF_PACKET;
  a.ifindex = lo;
  a.protocol = htons(P_TEST);
  TAP_EQ(sys_sendto(tx, buf, 9, 0, &a, sizeof a), -EINVAL, "below 10 bytes gives -22");
  unsigned char msg[100] = {};
  // The second value is the segmentation type and the fourth the segment size. Here the size is
  // valid and the type is not; the next header has a valid type and a size of 0, so each send
  // breaks one rule.
  vnet_hdr bad = {0, 2, 0, 100, 0, 0};
  memcpy(msg, &bad, 10);
  TAP_EQ(sys_sendto(tx, msg, sizeof msg, 0, &a, sizeof a), -EINVAL, "segmentation type 2 gives -22");
  bad = {0, 1, 0, 0, 0, 0};
  memcpy(msg, &bad, 10);
  TAP_EQ(sys_sendto(tx, msg, sizeof msg, 0, &a, sizeof a), -EINVAL, "no segment size gives -22");
  vnet_hdr good = {};
  memcpy(msg, &good, 10);
  make_frame(LO_MAC, P_TEST, 60);
  memcpy(msg + 10, frame, 60);
  drain(rx);
  // 70 is the 10-byte header and the 60-byte frame. The receiver has the option on as well and
  // gets a header of its own in front, so it reads 70 bytes too.
  TAP_EQ(sys_sendto(tx, msg, 70, 0, &a, sizeof a), 70, "a send counts the 10 header bytes");
  TAP_EQ(sys_recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr), 70, "and arrives");
  sys_close(rx);
  sys_close(tx);
}

// Shares one address record between many sends and changes one field at a time. After a refusal
// the field is restored, so the next error has a single cause.
void sends() {
  int raw = pkt_socket(SOCK_RAW, 0);
  make_frame(LO_MAC, P_TEST, 60);
  // The socket is not bound and the call carries no address, so there is no device to send on.
  TAP_EQ(sys_send(raw, frame, 60, 0), -ENXIO, "no device gives -6");
  sockaddr_ll a{};
  a.family = AF_PACKET;
  a.ifindex = lo;
  TAP_EQ(sys_sendto(raw, frame, 60, 0, &a, 19), -EINVAL, "a short address gives -22");
  a.halen = 9;
  // The length of 20 is enough for the record itself, but a hardware address of 9 bytes would need
  // 12 + 9 = 21.
  TAP_EQ(sys_sendto(raw, frame, 60, 0, &a, 20), -EINVAL, "an address shorter than 12 + its length gives -22");
  a.halen = 6;
  if_set_up(0, "eth0", false);
  a.ifindex = eth0;
  TAP_EQ(sys_sendto(raw, frame, 60, 0, &a, sizeof a), -ENETDOWN, "a device that is down gives -127");
  // Datagram: exactly MTU + 4, on eth0 (up, without a wire).
  int dg = pkt_socket(SOCK_DGRAM, 0);
  a.protocol = htons(P_TEST);
  static unsigned char big[65536 + 8];
  if_set_up(0, "eth0", true);
  a.ifindex = eth0;
  vu_ifreq mr{};
  strcpy(mr.name, "eth0");
  // The answer comes back in the part of the request after the name, where `family` also lies. It
  // is an int, so it is copied out from that place with memcpy.
  sys_ioctl(dg, 0x8921, &mr);  // the MTU
  int mtu;
  memcpy(&mtu, &mr.family, 4);
  // The limit counts the payload without the link header, which the datagram socket builds itself.
  // The 4 bytes above the MTU are the size of a VLAN tag and are accepted only for protocol
  // 0x8100: with an MTU of 1500, 1504 bytes pass with 0x8100 and fail with P_TEST.
  TAP_EQ(sys_sendto(dg, big, (unsigned)mtu + 4, 0, &a, sizeof a), -EMSGSIZE,
         "a datagram of MTU + 4 gives -97");
  a.protocol = htons(0x8100);
  TAP_EQ(sys_sendto(dg, big, (unsigned)mtu + 4, 0, &a, sizeof a), mtu + 4,
         "unless its header carries 0x8100");
  a.protocol = htons(P_TEST);
  TAP_EQ(sys_sendto(dg, big, (unsigned)mtu + 5, 0, &a, sizeof a), -EMSGSIZE,
         "one byte more is refused anyway");
  // Takes eth0 down again, since it was brought up just for the length checks.
  if_set_up(0, "eth0", false);
  a.ifindex = lo;
  TAP_EQ(sys_sendto(dg, big, 65540, 0, &a, sizeof a), -EMSGSIZE,
         "lo, no Ethernet device, refuses it with 0x8100 too");
  // A raw frame shorter than the link header.
  TAP_EQ(sys_sendto(raw, frame, 10, 0, &a, sizeof a), 10, "a short raw frame is zero-filled with raw I/O");
  long st = run_in_child([] {
    if (!drop_cap(CAP_SYS_RAWIO)) return 90;
    // The child opens its own socket after giving up the capability, so the refusal concerns a
    // socket that was made without it.
    int fd = (int)sys_socket(AF_PACKET, SOCK_RAW, 0);
    sockaddr_ll b{};
    b.family = AF_PACKET;
    b.ifindex = lo;
    return sys_sendto(fd, frame, 10, 0, &b, sizeof b) == -EINVAL ? 0 : 91;
  });
  TAP_EQ(st, 0, "and refused with -22 without it");
  sys_close(dg);
  sys_close(raw);
}

void legacy() {
  int fd = pkt_socket(SOCK_PACKET, P_ALL);
  sockaddr_pkt s{};
  s.family = AF_PACKET;
  strcpy(s.device, "lo");
  // The legacy bind takes the family (2 bytes) and the device name (14 bytes), 16 in all. The full
  // record with the protocol has 18 and is refused.
  TAP_EQ(sys_bind(fd, &s, 18), -EINVAL, "legacy bind with 18 bytes gives -22");
  TAP_EQ(sys_bind(fd, &s, 16), 0, "with exactly 16 it binds");
  sockaddr_pkt n{};
  int len = sizeof n;
  TAP_EQ(sys_getsockname(fd, &n, &len), 0, "getsockname");
  tap_ok(len == 16 && strcmp(n.device, "lo") == 0, "gives 16 bytes and the device name");
  drain(fd);
  make_frame(LO_MAC, P_TEST, 60);
  TAP_EQ(sys_send(fd, frame, 60, 0), -ENOTCONN, "a send without an address gives -134");
  TAP_EQ(sys_sendto(fd, frame, 60, 0, &s, 15), -EINVAL, "one shorter than 16 gives -22");
  sockaddr_pkt bad = s;
  // The device is named by a string in this socket type, so an unknown device is an unknown name
  // and not a bad index.
  strcpy(bad.device, "nosuch0");
  TAP_EQ(sys_sendto(fd, frame, 60, 0, &bad, 16), -ENODEV, "an unknown name gives -19");
  s.protocol = htons(P_TEST);
  // The length decides whether the protocol field counts: with 18 bytes it is used, with 17, as in
  // the later send, the frame goes out with protocol 0.
  TAP_EQ(sys_sendto(fd, frame, 60, 0, &s, 18), 60, "18 bytes send with the protocol");
  sockaddr_pkt from{};
  len = sizeof from;
  long r = 0;
  // The outgoing copy is skipped for the sender: the received frame comes.
  r = sys_recvfrom(fd, buf, sizeof buf, 0, &from, &len);
  TAP_EQ(r, 60, "the frame comes back");
  // In a received address the family field holds the device's hardware type, 772 for lo, and not
  // AF_PACKET.
  tap_ok(len == 18 && strcmp(from.device, "lo") == 0 && from.protocol == P_TEST && from.family == 772,
         "with 18 bytes: lo's hardware type, name and protocol");
  drain(fd);
  TAP_EQ(sys_sendto(fd, frame, 60, 0, &s, 17), 60, "17 bytes send with protocol 0");
  r = sys_recvfrom(fd, buf, sizeof buf, 0, &from, &len);
  // The frame was sent with protocol 0, yet the receiver reports the type from the Ethernet
  // header, as the frame has been through the receive path of lo.
  TAP_EQ(from.protocol, P_TEST, "the receiver reads the frame's own type");
  TAP_EQ(pkt_setopt(fd, PACKET_AUXDATA, 1), -EOPNOTSUPP, "the legacy type has no options");
  sys_close(fd);
}

void ioctls_and_proc() {
  int tx = pkt_socket(SOCK_RAW, 0);
  int rx = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(rx, lo, P_TEST);
  int v = -1;
  TAP_EQ(sys_ioctl(rx, 0x467f, &v), 0, "bytes ready");
  TAP_EQ(v, 0, "is 0 when empty");
  make_frame(LO_MAC, P_TEST, 77);
  send_raw(tx, lo, 77);
  send_raw(tx, lo, 60);
  settle();
  sys_ioctl(rx, 0x467f, &v);
  // Two frames are queued, 77 and 60 bytes long. The answer is the length of the next one to be
  // read and not the sum of 137.
  TAP_EQ(v, 77, "then the first frame's length");
  v = -1;
  TAP_EQ(sys_ioctl(tx, 0x7472, &v), 0, "bytes to be sent");
  tap_ok(v >= 0, "is the write allocation minus 1 (%d)", v);
  // A frame has to be read before the time of the last frame can be asked for.
  sys_recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr);
  int tv[2] = {0, 0};
  TAP_EQ(sys_ioctl(rx, 0x8906, tv), 0, "the last frame's time");
  tap_ok(tv[0] > 0, "is set (%d)", tv[0]);
  TAP_EQ(sys_ioctl(rx, 0x8907, tv), 0, "in nanoseconds too");
  vu_ifreq r{};
  strcpy(r.name, "lo");
  TAP_EQ(sys_ioctl(rx, 0x8933, &r), 0, "the generic device ioctls work");
  int idx;
  memcpy(&idx, &r.family, 4);
  TAP_EQ(idx, lo, "and give lo's index");
  // The previous answer was written into the same record behind the name, so it is cleared before
  // the next request.
  memset(&r, 0, sizeof r);
  strcpy(r.name, "lo");
  TAP_EQ(sys_ioctl(rx, 0x8915, &r), 0, "the IPv4 address ioctls too");
  tap_ok(r.addr[0] == 127 && r.addr[3] == 1, "lo's address %u.%u.%u.%u", r.addr[0], r.addr[1], r.addr[2],
         r.addr[3]);
  static char text[8192];
  read_file("/proc/net/packet", text, sizeof text);
  // The header line has 56 characters with its newline, so the first socket's line starts at text
  // + 56.
  tap_ok(strncmp(text, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 56) == 0,
         "/proc/net/packet's header");
  // The newest socket (rx) comes first: raw, protocol 88b6 on lo, running.
  char want[64];
  snprintf(want, sizeof want, " 3    88b6   %-5d 1 ", lo);
  const char *line = text + 56;
  // The position is compared with the first newline after the header, so a match in a later
  // socket's line does not count.
  tap_ok(strstr(line, want) && strstr(line, want) < strchr(line, '\n'), "the newest socket's line first");
  int lines = 0;
  for (const char *p = text; *p; p++) lines += *p == '\n';
  // Closing one socket must remove exactly one line. The comparison with the earlier count works
  // because no other socket is opened or closed in between.
  sys_close(rx);
  read_file("/proc/net/packet", text, sizeof text);
  int after = 0;
  for (const char *p = text; *p; p++) after += *p == '\n';
  TAP_EQ(after, lines - 1, "a closed socket leaves the listing");
  sys_close(tx);
}

void device_events() {
  int tx = pkt_socket(SOCK_RAW, 0);
  if_set_up(0, "eth0", false);
  int fd = pkt_socket(SOCK_RAW, P_TEST);
  TAP_EQ(pkt_bind(fd, eth0, P_TEST), 0, "binding to a device that is down gives 0");
  // The bind itself succeeds and the device's state is left as a pending error, which the first
  // read of SO_ERROR fetches and clears.
  TAP_EQ(sock_error(fd), 127, "and SO_ERROR 127");
  TAP_EQ(sock_error(fd), 0, "once");
  int l = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(l, lo, P_TEST);
  if_set_up(0, "lo", false);
  TAP_EQ(sock_error(l), 127, "a device going down gives 127");
  TAP_EQ(sock_error(l), 0, "once");
  // lo has to come up again for the check below and for the other cases, as nearly all of them
  // send on it.
  if_set_up(0, "lo", true);
  make_frame(LO_MAC, P_TEST, 60);
  send_raw(tx, lo, 60);
  // The socket is not bound again in between: its binding outlives the time the device is down.
  TAP_EQ(sys_recvfrom(l, buf, sizeof buf, 0, nullptr, nullptr), 60, "receiving resumes when it comes up");
  sys_close(l);
  sys_close(fd);
  sys_close(tx);
}

void options() {
  int fd = pkt_socket(SOCK_RAW, P_TEST);
  int v = 1, len = sizeof v;
  TAP_EQ(sys_setsockopt(fd, 0, PACKET_AUXDATA, &v, 4), -ENOPROTOOPT, "level 0 set gives -99");
  TAP_EQ(sys_getsockopt(fd, 0, PACKET_AUXDATA, &v, &len), -ENOPROTOOPT, "level 0 get gives -99");
  const int no_set[] = {3, 4, 6, 11, 16, 21, 99};
  for (int opt : no_set) TAP_EQ(pkt_setopt(fd, opt, 1), -ENOPROTOOPT, "setting option %d gives -99", opt);
  // Length rules: exactly 4 or at least 4.
  struct {
    int opt;
    bool exact;
  } lens[] = {{PACKET_COPY_THRESH, true}, {PACKET_AUXDATA, false},     {PACKET_ORIGDEV, false},
              {PACKET_VERSION, true},     {PACKET_RESERVE, true},      {PACKET_LOSS, true},
              {PACKET_VNET_HDR, false},   {PACKET_TIMESTAMP, true},    {PACKET_FANOUT, true},
              {PACKET_TX_HAS_OFF, true},  {PACKET_QDISC_BYPASS, true}, {PACKET_ACCEPT_TYPES, true}};
  for (auto &l : lens) {
    // The value is zero, so the accepted 8-byte calls switch nothing on and the following checks
    // still find the defaults. Where longer values are allowed, only the first 4 bytes count.
    int two[2] = {0, 0};
    TAP_EQ(sys_setsockopt(fd, SOL_PACKET, l.opt, two, 2), -EINVAL, "option %d with 2 bytes gives -22", l.opt);
    if (l.opt == PACKET_FANOUT) continue;
    TAP_EQ(sys_setsockopt(fd, SOL_PACKET, l.opt, two, 8), l.exact ? -EINVAL : 0, "option %d with 8 bytes",
           l.opt);
  }
  TAP_EQ(pkt_setopt(fd, PACKET_VERSION, 3), -EINVAL, "version 3 gives -22");
  TAP_EQ(pkt_setopt(fd, PACKET_ACCEPT_TYPES, -1), 0, "accepted types all ones");
  TAP_EQ(pkt_getopt(fd, PACKET_ACCEPT_TYPES, &v), 0, "read back");
  // All ones except bit 5, the bit of packet type 5: 0xffffffff - 0x20 = 0xffffffdf. The kernel
  // keeps that one type for itself, whatever the mask asks for.
  TAP_EQ((unsigned)v, 0xffffffdfu, "without looped-back frames");
  const int hdr[][2] = {{0, 24}, {1, 32}, {2, 48}};
  for (auto &h : hdr) {
    // The same variable carries the question and the answer: it goes in as a ring version and
    // comes back as the header size of that version.
    v = h[0];
    len = sizeof v;
    TAP_EQ(sys_getsockopt(fd, SOL_PACKET, PACKET_HDRLEN, &v, &len), 0, "header length of version %d", h[0]);
    TAP_EQ(v, h[1], "is %d", h[1]);
  }
  v = 5;
  len = sizeof v;
  TAP_EQ(sys_getsockopt(fd, SOL_PACKET, PACKET_HDRLEN, &v, &len), -EINVAL, "of version 5 gives -22");
  unsigned st[3];
  len = sizeof st;
  // The buffer has room for 12 bytes in both reads, so the returned length shows the version's
  // record size: two counters in version 0, a third one in version 2.
  sys_getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len);
  TAP_EQ(len, 8, "statistics are 8 bytes for version 0");
  pkt_setopt(fd, PACKET_VERSION, 2);
  len = sizeof st;
  sys_getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len);
  TAP_EQ(len, 12, "and 12 for version 2");
  pkt_setopt(fd, PACKET_VERSION, 0);
  long long rs[3];
  len = sizeof rs;
  TAP_EQ(sys_getsockopt(fd, SOL_PACKET, PACKET_ROLLOVER_STATS, rs, &len), -EINVAL,
         "rollover statistics without a rollover group give -22");
  // Four different bytes, so the part that comes back can be recognised. Big-endian order puts 1
  // and 2 first, and two[2] must keep its 9 because the call may write only 2 bytes.
  pkt_setopt(fd, PACKET_RESERVE, 0x01020304);
  unsigned char two[4] = {9, 9, 9, 9};
  len = 2;
  TAP_EQ(sys_getsockopt(fd, SOL_PACKET, PACKET_RESERVE, two, &len), 0, "a 2-byte read");
  tap_ok(len == 2 && two[0] == 1 && two[1] == 2 && two[2] == 9, "gives the first two big-endian bytes");
  len = -1;
  TAP_EQ(sys_getsockopt(fd, SOL_PACKET, PACKET_RESERVE, two, &len), -EINVAL, "a negative length gives -22");
  // Back to 0, because the reserve counts towards the smallest allowed frame size, and a frame of
  // 2048 could not hold it in the ring made below.
  pkt_setopt(fd, PACKET_RESERVE, 0);
  TAP_EQ(pkt_setopt(fd, PACKET_QDISC_BYPASS, 1), 0, "queueing bypass on");
  TAP_EQ(pkt_getopt(fd, PACKET_QDISC_BYPASS, &v), 0, "reads");
  TAP_EQ(v, 1, "back as 1");
  // A ring makes the ring parameters busy.
  pkt_setopt(fd, PACKET_VERSION, 1);
  // Block size, number of blocks, frame size, number of frames: one block of 4096 holds two frames
  // of 2048.
  tpacket_req req = {4096, 1, 2048, 2};
  TAP_EQ(sys_setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req), 0, "a receive ring");
  const int busy[] = {PACKET_VERSION, PACKET_RESERVE, PACKET_LOSS, PACKET_VNET_HDR, PACKET_TX_HAS_OFF};
  // These options decide where data lies in a ring slot or how slots are treated, so they are
  // fixed while a ring exists. Code that uses a ring has to set them first.
  for (int opt : busy) TAP_EQ(pkt_setopt(fd, opt, 0), -EBUSY, "option %d gives -16 while it exists", opt);
  sys_close(fd);
}

void bypass_without_carrier() {
  // eth0 up without a wire: the PHY reports no link, so no carrier.
  if_set_up(0, "eth0", true);
  int fd = pkt_socket(SOCK_RAW, 0);
  pkt_setopt(fd, PACKET_QDISC_BYPASS, 1);
  char path[] = "/sys/class/net/eth0/statistics/tx_dropped", text[32];
  // The counter is not reset, so the case compares it before and after and expects a difference of
  // exactly 1.
  read_file(path, text, sizeof text);
  long before = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; p++) before = before * 10 + (*p - '0');
  make_frame(OTHER, P_TEST, 60);
  // The bypass goes straight to the device without a queue that could hold the frame, so the
  // failure comes back to the sender at once.
  TAP_EQ(send_raw(fd, eth0, 60), -ENOBUFS, "a bypassing send without carrier gives -132");
  read_file(path, text, sizeof text);
  long after = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; p++) after = after * 10 + (*p - '0');
  TAP_EQ(after, before + 1, "counts the frame as transmit-dropped");
  sys_close(fd);
  if_set_up(0, "eth0", false);
}

// The ifindex default of -2 stands for eth0, which is not known until main() has run. The separate
// len lets a check hand over fewer bytes than the record has.
long mreq(int fd, int opt, unsigned short type, const unsigned char *addr = nullptr, unsigned short alen = 0,
          int ifindex = -2, int len = sizeof(packet_mreq)) {
  packet_mreq m{};
  m.ifindex = ifindex == -2 ? eth0 : ifindex;
  m.type = type;
  m.alen = alen;
  // Copies at most the 8 bytes the record has room for, while m.alen keeps the length asked for.
  // That lets the check with length 9 pass a wrong length without writing past the field.
  if (addr) memcpy(m.address, addr, alen > 8 ? 8 : alen);
  return sys_setsockopt(fd, SOL_PACKET, opt, &m, len);
}

void memberships() {
  int fd = pkt_socket(SOCK_RAW, 0);
  struct {
    unsigned short type;
    unsigned flag;
  } modes[] = {{PACKET_MR_PROMISC, 0x100}, {PACKET_MR_ALLMULTI, 0x200}};
  for (auto &md : modes) {
    TAP_EQ(mreq(fd, PACKET_ADD_MEMBERSHIP, md.type), 0, "add mode %u", md.type);
    TAP_EQ(mreq(fd, PACKET_ADD_MEMBERSHIP, md.type), 0, "twice");
    TAP_EQ(mreq(fd, PACKET_DROP_MEMBERSHIP, md.type), 0, "drop once");
    // Added twice and dropped once, so one use is left and the flag has to stay. The second drop
    // brings the count to 0 and clears it.
    TAP_EQ(dev_flags("eth0") & md.flag, md.flag, "eth0 keeps flag 0x%x", md.flag);
    TAP_EQ(mreq(fd, PACKET_DROP_MEMBERSHIP, md.type), 0, "drop again");
    TAP_EQ(dev_flags("eth0") & md.flag, 0, "the flag is gone");
  }
  TAP_EQ(mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_MULTICAST, MCAST, 6), 0, "a multicast address");
  TAP_EQ(mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_MULTICAST, MCAST, 6), 0, "twice");
  TAP_EQ(mreq(fd, PACKET_DROP_MEMBERSHIP, PACKET_MR_MULTICAST, MCAST, 6), 0, "dropped once");
  TAP_EQ(file_has("/proc/net/dev_mcast", "01005e010203"), 1, "is still in /proc/net/dev_mcast");
  TAP_EQ(mreq(fd, PACKET_DROP_MEMBERSHIP, PACKET_MR_MULTICAST, MCAST, 6), 0, "dropped again");
  TAP_EQ(file_has("/proc/net/dev_mcast", "01005e010203"), 0, "is gone");
  TAP_EQ(mreq(fd, PACKET_DROP_MEMBERSHIP, PACKET_MR_PROMISC), 0, "a drop that matches nothing gives 0");
  // The record has 8 bytes in front of the address, so an address of 9 bytes needs 17, one more
  // than the 16 that are passed.
  TAP_EQ(mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_MULTICAST, MCAST, 9, -2, 16), -EINVAL,
         "16 bytes with address length 9 give -22");
  TAP_EQ(mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_PROMISC, nullptr, 0, 999), -ENODEV,
         "an unknown index gives -19");
  // The length has to match the device's address length, 6 on eth0.
  TAP_EQ(mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_MULTICAST, MCAST, 4), -EINVAL,
         "a multicast address of the wrong length gives -22");
  TAP_EQ(mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_PROMISC, nullptr, 0, -2, 15), -EINVAL,
         "15 bytes give -22");
  // Closing undoes everything once, whatever the counts.
  mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_PROMISC);
  mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_PROMISC);
  mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_ALLMULTI);
  mreq(fd, PACKET_ADD_MEMBERSHIP, PACKET_MR_MULTICAST, MCAST, 6);
  int other = pkt_socket(SOCK_RAW, 0);
  mreq(other, PACKET_ADD_MEMBERSHIP, PACKET_MR_PROMISC);
  sys_close(fd);
  // The mask 0x300 covers both modes. This socket had added the promiscuous mode twice and
  // all-multicast once; what remains, 0x100, belongs to `other`.
  TAP_EQ(dev_flags("eth0") & 0x300, 0x100, "closing undoes the socket's memberships, another's stays");
  TAP_EQ(file_has("/proc/net/dev_mcast", "01005e010203"), 0, "and its address");
  sys_close(other);
  TAP_EQ(dev_flags("eth0") & 0x100, 0, "until that one closes too");
}

long ring_opt(int fd, int opt, const void *req, int len) {
  return sys_setsockopt(fd, SOL_PACKET, opt, req, len);
}

unsigned char *map_ring(int fd, unsigned long size, unsigned long offset = 0) {
  long r = vu_syscall(NR_mmap, 0, (long)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (long)offset);
  // A failed raw call returns a value from -4095 to -1. Testing r < 0 alone would not do, as a
  // high address can also look negative as a long.
  return r < 0 && r > -4096 ? nullptr : (unsigned char *)r;
}

// For mappings that should be refused: gives the error itself. A mapping that succeeds is removed
// again, since a mapped ring cannot be changed, and 0 is returned.
long map_err(int fd, unsigned long size, unsigned long offset) {
  long r = vu_syscall(NR_mmap, 0, (long)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (long)offset);
  if (r < 0 && r > -4096) return r;
  vu_syscall(NR_munmap, r, (long)size);
  return 0;
}

void ring_setup() {
  int fd = pkt_socket(SOCK_RAW, P_TEST);
  // Frames per block times blocks must give the frame count exactly: 4096 / 2048 = 2, times 2
  // blocks is 4, so 3 is refused.
  tpacket_req req = {4096, 2, 2048, 3};
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), -EINVAL,
         "2 blocks of 4096 with 3 frames of 2048 give -22");
  req.frame_nr = 4;
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), 0, "4 frames work");
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), -EBUSY, "a second receive ring gives -16");
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, 15), -EINVAL, "a request shorter than 16 gives -22");
  // The length must be that of the whole ring, here 8192. The next check has the right length and
  // a wrong offset, so each breaks one rule.
  TAP_EQ(map_err(fd, 4096, 0), -EINVAL, "mapping one page short gives -22");
  TAP_EQ(map_err(fd, 8192, 4096), -EINVAL, "and at a non-zero offset");
  unsigned char *ring = map_ring(fd, 8192);
  tap_ok(ring != nullptr, "the whole ring maps");
  tpacket_req none = {0, 0, 0, 0};
  // All zeros asks for the ring to be removed. While the program has it mapped the memory is in
  // use, so the request fails until the munmap below.
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &none, sizeof none), -EBUSY, "a ring change while mapped gives -16");
  vu_syscall(NR_munmap, (long)ring, 8192);
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &none, sizeof none), 0, "after unmapping the ring goes");
  none.frame_nr = 1;
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &none, sizeof none), -EINVAL, "a removal with frames gives -22");
  // In the first three the frame count fits the block, so one rule alone is broken: 2040 is not a
  // multiple of 16, 48 is below the 52-byte minimum, and 4000 is not a whole page. The last block
  // size is negative when taken as an int.
  tpacket_req bad[] = {{4096, 1, 2040, 2}, {4096, 1, 48, 85}, {4000, 1, 2000, 2}, {0x80000000u, 1, 2048, 2}};
  for (auto &b : bad)
    TAP_EQ(ring_opt(fd, PACKET_RX_RING, &b, sizeof b), -EINVAL, "frame %u block %u gives -22", b.frame_size,
           b.block_size);
  // With this reserve a frame needs at least 52 + 2000 = 2052 bytes, 4 more than the 2048 asked
  // for.
  pkt_setopt(fd, PACKET_RESERVE, 2000);
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), -EINVAL, "a frame below 52 + reserve gives -22");
  // A frame of 131072 bytes has room for 52 + 65500, so the refusal below is about the reserve
  // itself and not about the frame size.
  tpacket_req large = {65536 * 2, 1, 65536 * 2, 1};
  pkt_setopt(fd, PACKET_RESERVE, 65500);
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &large, sizeof large), -EINVAL, "a reserve of 65500 is refused");
  pkt_setopt(fd, PACKET_RESERVE, 1000);
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &large, sizeof large), 0, "1000 works");
  sys_close(fd);
  fd = pkt_socket(SOCK_RAW, P_TEST);
  pkt_setopt(fd, PACKET_VERSION, 2);
  tpacket_req3 r3 = {4096, 2, 2048, 4, 10, 0, 0};
  TAP_EQ(ring_opt(fd, PACKET_TX_RING, &r3, sizeof r3), -EINVAL, "a version 2 transmit ring gives -22");
  // Version 2 has a longer request record. The 16 bytes that are enough for versions 0 and 1 do
  // not include its last three fields.
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &r3, 16), -EINVAL, "a version 2 request needs 28 bytes");
  // Block size and frame count are raised along with it: 131072 / 2048 = 64 frames, times 2 blocks
  // is 128. The request is consistent, and the private area is the one thing left to refuse.
  r3.sizeof_priv = 70000;
  r3.block_size = 131072;
  r3.frame_nr = 128;
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &r3, sizeof r3), -EINVAL, "a private area above 65535 gives -22");
  sys_close(fd);
  fd = pkt_socket(SOCK_RAW, P_TEST);
  pkt_setopt(fd, PACKET_VNET_HDR, 1);
  // req still holds the values that were accepted on the first socket, so the refusal comes from
  // the virtual-net header.
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), -EINVAL,
         "a ring with the virtual-net header gives -22");
  TAP_EQ(ring_opt(fd, PACKET_TX_RING, &req, sizeof req), -EINVAL, "for either kind");
  sys_close(fd);
}

// Slot i starts at i * 2048, so this fits only rings with frames of 2048. As two of them fill a
// block of 4096 exactly, there is no gap at the block ends.
tpacket2_hdr *v1_frame(unsigned char *ring, unsigned i) { return (tpacket2_hdr *)(ring + i * 2048); }

// Follows one ring through its states by counting slots: after every step the code knows which
// slot the kernel will fill next, so adding or removing a send shifts all later slot numbers.
void frame_ring() {
  int tx = pkt_socket(SOCK_RAW, 0);
  int fd = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(fd, lo, P_TEST);
  pkt_setopt(fd, PACKET_VERSION, 1);
  tpacket_req req = {4096, 4, 2048, 8};
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), 0, "a version 1 ring of 4 blocks, frames of 2048");
  unsigned char *ring = map_ring(fd, 4 * 4096);
  tap_ok(ring != nullptr, "maps");
  if (!ring) return;
  poll_fd p = {fd, POLLIN | POLLRDNORM, 0};
  TAP_EQ(vu_syscall(NR_poll, (long)&p, 1, 0), 0, "poll: nothing yet");
  for (unsigned i = 0; i < 6; i++) {
    make_frame(LO_MAC, P_TEST, 60 + i, (unsigned char)i);
    send_raw(tx, lo, 60 + i);
  }
  settle();
  p.revents = 0;
  vu_syscall(NR_poll, (long)&p, 1, 0);
  TAP_EQ(p.revents, POLLIN | POLLRDNORM, "poll gives 0x41 with a frame ready");
  bool order = true, offs = true, addr = true;
  for (unsigned i = 0; i < 6; i++) {
    tpacket2_hdr *h = v1_frame(ring, i);
    auto *sll = (sockaddr_ll *)((unsigned char *)h + 32);
    // The results are gathered with &= so that one check speaks for all six slots. Payload byte 14
    // of frame i holds i + 14, because i was the seed.
    order &= (h->status & 1) && h->len == 60 + i && h->snaplen == 60 + i &&
             ((unsigned char *)h)[h->mac + 14] == (unsigned char)(i + 14);
    // The network header is placed at 80, and the 14-byte link header ends right there: 80 - 14 =
    // 66.
    offs &= h->mac == 66 && h->net == 80;
    addr &= sll->family == AF_PACKET && sll->protocol == P_TEST && sll->ifindex == lo && sll->pkttype == 0 &&
            memcmp(sll->addr, SRC_MAC, 6) == 0;
  }
  tap_ok(order, "6 frames in order with their lengths");
  tap_ok(offs, "raw offsets: link 66, network 80");
  tap_ok(addr, "each with its address record at 32");
  // Writing 0 hands a slot back to the kernel, so it comes after the last read of the slot's
  // contents.
  for (unsigned i = 0; i < 6; i++) v1_frame(ring, i)->status = 0;
  // The reader stopped: 8 slots, 10 frames.
  for (unsigned i = 0; i < 10; i++) send_raw(tx, lo, 60);
  settle();
  unsigned used = 0;
  for (unsigned i = 0; i < 8; i++) used += v1_frame(ring, i)->status & 1;
  // Six frames have used slots 0 to 5, so these ten start at slot 6. Eight fill the ring and two
  // are dropped, which brings the next free position round to slot 6 again.
  TAP_EQ(used, 8, "a full ring");
  for (unsigned i = 0; i < 8; i++) v1_frame(ring, i)->status = 0;
  send_raw(tx, lo, 60);
  settle();
  // Bit 0x1 marks the slot as filled and 0x4 tells of frames lost since the statistics were last
  // read.
  TAP_EQ(v1_frame(ring, 6)->status & 0x5, 0x5, "the next frame carries 0x4 after drops");
  unsigned st[2];
  int len = sizeof st;
  sys_getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len);
  // 6 frames, then 8 that fitted and 2 that did not, then 1 more: 17. The first number includes
  // the drops.
  TAP_EQ(st[0], 17, "packets + drops");
  TAP_EQ(st[1], 2, "and the drops");
  len = sizeof st;
  sys_getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len);
  tap_ok(st[0] == 0 && st[1] == 0, "then zeros");
  v1_frame(ring, 6)->status = 0;
  send_raw(tx, lo, 60);
  settle();
  TAP_EQ(v1_frame(ring, 7)->status & 0x4, 0, "without drops since the read, no 0x4");
  v1_frame(ring, 7)->status = 0;
  // Copy threshold: a frame larger than its slot is also queued whole.
  pkt_setopt(fd, PACKET_COPY_THRESH, 1);
  make_frame(LO_MAC, P_TEST, 3000);
  send_raw(tx, lo, 3000);
  settle();
  tpacket2_hdr *h = v1_frame(ring, 0);
  TAP_EQ(h->status & 0x3, 0x3, "an oversized frame's slot shows 0x2");
  // The data begins at 66, which leaves 2048 - 66 = 1982 of the 3000 bytes.
  TAP_EQ(h->snaplen, 2048 - 66, "with what fits");
  TAP_EQ(h->len, 3000, "and its length");
  TAP_EQ(sys_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), 3000,
         "the whole frame is queued too");
  vu_syscall(NR_munmap, (long)ring, 4 * 4096);
  sys_close(fd);
  // A datagram socket's data starts at 80 + reserve, version 0.
  fd = pkt_socket(SOCK_DGRAM, P_TEST);
  pkt_bind(fd, lo, P_TEST);
  // Set before the ring is made, as it cannot be changed afterwards. The new socket is left at
  // version 0, the default.
  pkt_setopt(fd, PACKET_RESERVE, 16);
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), 0, "a version 0 ring on a datagram socket");
  ring = map_ring(fd, 4 * 4096);
  make_frame(LO_MAC, P_TEST, 60);
  send_raw(tx, lo, 60);
  settle();
  auto *h0 = (tpacket_hdr *)ring;
  // A datagram socket has no link header to store, so both offsets are the same: 80 + 16 = 96. The
  // length is 60 - 14 = 46.
  tap_ok((h0->status & 1) && h0->mac == 96 && h0->net == 96 && h0->snaplen == 46,
         "data at 80 + reserve (%u %u %u)", h0->mac, h0->net, h0->snaplen);
  tap_ok(h0->usec < 1000000 && h0->sec > 0, "with seconds and microseconds");
  vu_syscall(NR_munmap, (long)ring, 4 * 4096);
  sys_close(fd);
  sys_close(tx);
}

// Block i starts at i * 4096, so this fits only rings whose blocks have 4096 bytes.
tpacket_block_desc *block(unsigned char *ring, unsigned i) { return (tpacket_block_desc *)(ring + i * 4096); }

void block_ring() {
  int tx = pkt_socket(SOCK_RAW, 0);
  // Not bound to a device: a retire timeout of 0 means 8 ms.
  int fd = pkt_socket(SOCK_RAW, P_TEST);
  pkt_setopt(fd, PACKET_VERSION, 2);
  // The last three values are the timeout for closing a block, the private area and the feature
  // flags.
  tpacket_req3 req = {4096, 4, 2048, 8, 0, 0, 0};
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), 0, "a version 2 ring of 4 blocks");
  unsigned char *ring = map_ring(fd, 4 * 4096);
  tap_ok(ring != nullptr, "maps");
  if (!ring) return;
  for (unsigned i = 0; i < 3; i++) {
    make_frame(LO_MAC, P_TEST, 60, (unsigned char)i);
    send_raw(tx, lo, 60);
  }
  // Far longer than the 8 ms timeout, so the block with three frames has been closed by the timer
  // when it is examined.
  sleep_ms(100);
  tpacket_block_desc *b0 = block(ring, 0);
  TAP_EQ(b0->block_status, TP_STATUS_USER | TP_STATUS_BLK_TMO,
         "the timer closes a partly filled block with 0x21");
  TAP_EQ(b0->num_pkts, 3, "holding 3 frames");
  TAP_EQ(b0->seq_num, 1, "sequence number 1");
  TAP_EQ(b0->offset_to_first_pkt, 48, "frames from 48");
  auto *f = (tpacket3_hdr *)((unsigned char *)b0 + 48);
  // The frame header starts at 48 in the block. From there the network header is at 96 and the
  // link header at 96 - 14 = 82; the frame ends at 82 + 60 = 142, rounded up to 144, where the
  // next one begins.
  tap_ok(f->next_offset == 144 && f->mac == 82 && f->net == 96 && f->snaplen == 60,
         "packed frames (%u %u %u)", f->next_offset, f->mac, f->net);
  // The third frame lies two steps of 144 after the first: 48 + 288.
  auto *last = (tpacket3_hdr *)((unsigned char *)b0 + 48 + 288);
  TAP_EQ(last->next_offset, 0, "the last frame's next offset is 0");
  TAP_EQ(b0->blk_len, 48 + 3 * 144, "bytes used");
  poll_fd p = {fd, POLLIN | POLLRDNORM, 0};
  vu_syscall(NR_poll, (long)&p, 1, 0);
  TAP_EQ(p.revents, POLLIN | POLLRDNORM, "poll gives 0x41 with a block ready");
  sleep_ms(100);
  TAP_EQ(block(ring, 1)->block_status, 0, "an empty block is never closed");
  b0->block_status = 0;
  // A frame whose rounded length ends exactly at the block end goes on.
  make_frame(LO_MAC, P_TEST, 1942);
  send_raw(tx, lo, 1942);
  send_raw(tx, lo, 1942);
  sleep_ms(100);
  TAP_EQ(block(ring, 1)->num_pkts, 1, "the first of two frames alone in its block");
  // Status 1 without 0x20: the block was closed because the next frame needed room, not by the
  // timer.
  TAP_EQ(block(ring, 1)->block_status, 1, "closed when the second did not fit");
  TAP_EQ(block(ring, 2)->num_pkts, 1, "the second in the next");
  // Blocks 0, 1 and 2 were filled in this order and got the numbers 1, 2 and 3. Handing block 0
  // back did not restart the count.
  TAP_EQ(block(ring, 2)->seq_num, 3, "sequence numbers count on");
  // Freeze: blocks 1 and 2 are the program's; fill 3 and 0, then 1 is full.
  for (unsigned i = 0; i < 60; i++) {
    make_frame(LO_MAC, P_TEST, 60);
    send_raw(tx, lo, 60);
  }
  settle();
  // The program returns every block: the ring thaws and the timer closes
  // the next partly filled block with 0x25, drops having occurred.
  for (unsigned i = 0; i < 4; i++) block(ring, i)->block_status = 0;
  // One frame has to arrive after the blocks were returned, so that the ring starts again and the
  // timer has something to close.
  send_raw(tx, lo, 60);
  sleep_ms(100);
  unsigned closed = 0;
  // Counts over all blocks instead of naming one. 0x25 is the 0x21 of a timer close plus the 0x4
  // for lost frames.
  for (unsigned i = 0; i < 4; i++) closed += block(ring, i)->block_status == 0x25;
  TAP_EQ(closed, 1, "after a thaw the timer closes the next block with 0x25");
  unsigned st[3];
  int len = sizeof st;
  sys_getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len);
  TAP_EQ(len, 12, "version 2 statistics are 12 bytes");
  tap_ok(st[1] > 0 && st[2] == 1, "the full ring froze once and dropped (%u drops, %u freezes)", st[1],
         st[2]);
  vu_syscall(NR_munmap, (long)ring, 4 * 4096);
  sys_close(fd);
  // A frame larger than a block is clamped.
  fd = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(fd, lo, P_TEST);
  pkt_setopt(fd, PACKET_VERSION, 2);
  // A timeout of 20 ms, no private area, and 1 in the feature flags, which asks for the flow hash
  // that is checked at the end.
  tpacket_req3 r2 = {4096, 2, 2048, 4, 20, 0, 1};
  ring_opt(fd, PACKET_RX_RING, &r2, sizeof r2);
  ring = map_ring(fd, 2 * 4096);
  make_frame(LO_MAC, P_TEST, 5000);
  send_raw(tx, lo, 5000);
  sleep_ms(100);
  // Clamped to the largest frame, it ends exactly at a block's end, so it
  // goes to the next block.
  TAP_EQ(block(ring, 0)->num_pkts, 0, "the first block is closed empty");
  f = (tpacket3_hdr *)(ring + 4096 + 48);
  // A block has 4096 - 48 = 4048 bytes for frames, and 82 of them lie before the data, which
  // leaves 3966 of the 5000.
  TAP_EQ(f->snaplen, 4048 - 82, "a frame too large for a block is clamped");
  TAP_EQ(f->len, 5000, "keeping its length");
  tap_ok(f->rxhash != 0, "the flow hash is filled on request");
  vu_syscall(NR_munmap, (long)ring, 2 * 4096);
  sys_close(fd);
  sys_close(tx);
}

void transmit_ring() {
  int rx = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(rx, lo, P_TEST);
  int fd = pkt_socket(SOCK_RAW, 0);
  // Bound with protocol 0: the socket knows its device for sending but receives nothing, so the
  // frames are counted on rx alone.
  pkt_bind(fd, lo, 0);
  tpacket_req req = {4096, 4, 2048, 8};
  TAP_EQ(ring_opt(fd, PACKET_TX_RING, &req, sizeof req), 0, "a transmit ring");
  unsigned char *ring = map_ring(fd, 4 * 4096);
  tap_ok(ring != nullptr, "maps");
  if (!ring) return;
  poll_fd p = {fd, POLLOUT, 0};
  vu_syscall(NR_poll, (long)&p, 1, 0);
  TAP_EQ(p.revents & POLLOUT, POLLOUT, "poll gives 4 with the head frame free");
  TAP_EQ(sys_send(fd, nullptr, 0, MSG_DONTWAIT), 0, "a send with nothing marked returns 0 at once");
  drain(rx);
  for (unsigned i = 0; i < 8; i++) {
    auto *h = (tpacket_hdr *)(ring + i * 2048);
    make_frame(LO_MAC, P_TEST, 60, (unsigned char)(i * 16));
    // Without the offset option the data starts 32 bytes into the slot, behind the header.
    memcpy((unsigned char *)h + 32, frame, 60);
    h->len = 60;
    // Written last. The status hands the slot to the kernel, so data and length have to be in
    // place before it changes.
    h->status = TP_STATUS_SEND_REQUEST;
  }
  // One call sends all marked slots and returns their total length: 8 * 60 = 480.
  TAP_EQ(sys_send(fd, nullptr, 0, 0), 480, "one send of 8 marked frames");
  bool order = true;
  for (unsigned i = 0; i < 8; i++) {
    long r = sys_recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr);
    // Byte 20 was seeded with i * 16, so it reads i * 16 + 20 for frame i. A frame out of order or
    // sent twice breaks the match.
    order &= r == 60 && buf[20] == (unsigned char)(i * 16 + 20);
  }
  tap_ok(order, "all 8 arrive in order");
  unsigned back = 0;
  // The two high bits are masked off before the comparison; the remaining bits must be 0, which
  // marks the slot as free for the program.
  for (unsigned i = 0; i < 8; i++) back += (((tpacket_hdr *)(ring + i * 2048))->status & ~0xa0000000u) == 0;
  TAP_EQ(back, 8, "each status returns to 0");
  // A bad length: status 4 and -97, then with the loss option skipped.
  auto *h = (tpacket_hdr *)ring;
  h->len = 0xffffffff;
  h->status = TP_STATUS_SEND_REQUEST;
  auto *h1 = (tpacket_hdr *)(ring + 2048);
  memcpy((unsigned char *)h1 + 32, frame, 60);
  h1->len = 60;
  h1->status = TP_STATUS_SEND_REQUEST;
  TAP_EQ(sys_send(fd, nullptr, 0, 0), -EMSGSIZE, "a length of 0xffffffff gives -97");
  TAP_EQ(h->status, TP_STATUS_WRONG_FORMAT, "and status 4");
  TAP_EQ(ring_opt(fd, PACKET_TX_RING, &req, sizeof req), -EBUSY, "a second transmit ring gives -16");
  vu_syscall(NR_munmap, (long)ring, 4 * 4096);
  sys_close(fd);
  fd = pkt_socket(SOCK_RAW, 0);
  pkt_bind(fd, lo, 0);
  // Both options are refused once a ring exists, so they are set before it is made, on a new
  // socket.
  pkt_setopt(fd, PACKET_LOSS, 1);
  pkt_setopt(fd, PACKET_TX_HAS_OFF, 1);
  ring_opt(fd, PACKET_TX_RING, &req, sizeof req);
  ring = map_ring(fd, 4 * 4096);
  h = (tpacket_hdr *)ring;
  h->len = 0xffffffff;
  h->mac = 32;
  h->status = TP_STATUS_SEND_REQUEST;
  for (unsigned i = 1; i < 3; i++) {
    auto *hi = (tpacket_hdr *)(ring + i * 2048);
    // The two good frames lie at different offsets, 80 and 96. With the offset option on, `mac`
    // tells the kernel where the data starts.
    hi->mac = (unsigned short)(64 + i * 16);
    make_frame(LO_MAC, P_TEST, 60, (unsigned char)(i * 16));
    memcpy((unsigned char *)hi + hi->mac, frame, 60);
    hi->len = 60;
    hi->status = TP_STATUS_SEND_REQUEST;
  }
  drain(rx);
  // Slot 0 is passed over and the two good frames are sent: 2 * 60 = 120. Its status becomes 0
  // here, where it became the wrong-format mark without the loss option.
  TAP_EQ(sys_send(fd, nullptr, 0, 0), 120, "with the loss option the bad frame is skipped");
  TAP_EQ(h->status, 0, "and made available");
  order = true;
  for (unsigned i = 1; i < 3; i++) {
    long r = sys_recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr);
    order &= r == 60 && buf[20] == (unsigned char)(i * 16 + 20);
  }
  tap_ok(order, "the frames after it are sent, each from its own offset");
  vu_syscall(NR_munmap, (long)ring, 4 * 4096);
  sys_close(fd);
  sys_close(rx);
}

// Binds before joining, because a member of a group cannot be bound again. On failure the socket
// is closed and the error returned, so callers can test the result like a descriptor or compare it
// with an error.
int fanout_member(unsigned short proto, int ifindex, int arg) {
  int fd = pkt_socket(SOCK_RAW, proto);
  pkt_bind(fd, ifindex, proto);
  long r = pkt_setopt(fd, PACKET_FANOUT, arg);
  if (r) {
    sys_close(fd);
    return (int)r;
  }
  return fd;
}

// The id takes the low 16 bits, the mode starts at bit 16 and the flags at bit 24. FANOUT(7, 0,
// 0x10) is 0x10000007 and FANOUT(1, 1) is 0x10001.
constexpr int FANOUT(int id, int mode, int flags = 0) { return id | mode << 16 | flags << 24; }

// Which of the sockets holds a frame whose byte 20 is tag; -1 for none.
int holder(const int *fds, int n, unsigned char tag) {
  for (int i = 0; i < n; i++) {
    // Peeks, and removes the frame only when the tag matches, so frames meant for later calls stay
    // queued. As it sees just the first frame of each queue, tags have to be asked for in the
    // order they were sent.
    long r = sys_recvfrom(fds[i], buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK, nullptr, nullptr);
    if (r > 20 && buf[20] == tag) {
      sys_recvfrom(fds[i], buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr);
      return i;
    }
  }
  return -1;
}

void fanout_errors() {
  int a = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(a, lo, P_TEST);
  TAP_EQ(pkt_setopt(a, PACKET_FANOUT, FANOUT(1, 8)), -EINVAL, "mode 8 gives -22");
  TAP_EQ(pkt_setopt(a, PACKET_FANOUT, FANOUT(1, 3, 0x10)), -EINVAL, "mode 3 with flag 0x10 gives -22");
  // Protocol 0, so the socket is not receiving and has nothing it could share with a group.
  int unbound = pkt_socket(SOCK_RAW, 0);
  TAP_EQ(pkt_setopt(unbound, PACKET_FANOUT, FANOUT(1, 1)), -EINVAL, "a socket receiving nothing gives -22");
  sys_close(unbound);
  TAP_EQ(pkt_setopt(a, PACKET_FANOUT, FANOUT(1, 1)), 0, "join group 1 in mode 1");
  TAP_EQ(pkt_setopt(a, PACKET_FANOUT, FANOUT(1, 1)), -EALREADY, "joining twice gives -149");
  int v = 0;
  pkt_getopt(a, PACKET_FANOUT, &v);
  TAP_EQ(v, FANOUT(1, 1), "option 18 reads back id and mode");
  TAP_EQ(pkt_bind(a, lo, P_ALL), -EINVAL, "a member cannot be rebound");
  // Each of these three joins agrees with the existing group except in one point: the device, the
  // mode or the flags. fanout_member() closes its socket on refusal, so none of them stays open.
  TAP_EQ(fanout_member(P_TEST, eth0, FANOUT(1, 1)), -EINVAL, "another device under the id gives -22");
  TAP_EQ(fanout_member(P_TEST, lo, FANOUT(1, 0)), -EINVAL, "another mode gives -22");
  TAP_EQ(fanout_member(P_TEST, lo, FANOUT(1, 1, 0x80)), -EINVAL, "other flags give -22");
  sock_fprog_user p = {0, 0, nullptr};
  TAP_EQ(sys_setsockopt(a, SOL_PACKET, PACKET_FANOUT_DATA, &p, sizeof p), -EINVAL,
         "option 22 on mode 1 gives -22");
  long long rs[3];
  int len = sizeof rs;
  TAP_EQ(sys_getsockopt(a, SOL_PACKET, PACKET_ROLLOVER_STATS, rs, &len), -EINVAL, "no rollover record: -22");
  sys_close(a);
  // 256 members at most; the group lives until the last one leaves.
  static int many[256];
  int joined = 0;
  for (int &fd : many) {
    // Uses a frame type of its own, so the members receive none of the test frames.
    fd = fanout_member(0x88b8, lo, FANOUT(9, 1));
    joined += fd >= 0;
  }
  TAP_EQ(joined, 256, "256 members join");
  TAP_EQ(fanout_member(0x88b8, lo, FANOUT(9, 1)), -ENOSPC, "the 257th gets -28");
  // Leaves one member. The join with another mode that follows must still fail, since the group
  // lives on with mode 1; once the last socket closes, the same join succeeds.
  for (int i = 0; i < 255; i++) sys_close(many[i]);
  TAP_EQ(fanout_member(0x88b8, lo, FANOUT(9, 0)), -EINVAL, "with one member left the group stays");
  sys_close(many[255]);
  int fresh = fanout_member(0x88b8, lo, FANOUT(9, 0));
  tap_ok(fresh >= 0, "after the last leaves, the id is free");
  sys_close(fresh);
}

void fanout_modes() {
  // Each mode gets its own group id, from 2 to 5, and its members are closed before the next group
  // is formed.
  int tx = pkt_socket(SOCK_RAW, 0);
  int m[3];
  for (int &fd : m) fd = fanout_member(P_TEST, lo, FANOUT(2, 1));
  tap_ok(m[0] >= 0 && m[1] >= 0 && m[2] >= 0, "three members in mode 1");
  int got[6];
  for (int i = 0; i < 6; i++) {
    // Seeds 0, 10 up to 50 put the tags 20 to 70 into byte 20. holder() is asked for them in the
    // same order below.
    make_frame(LO_MAC, P_TEST, 60, (unsigned char)(i * 10));
    send_raw(tx, lo, 60);
  }
  settle();
  for (int i = 0; i < 6; i++) got[i] = holder(m, 3, (unsigned char)(i * 10 + 20));
  // The group's counter is raised before it is used, so the first frame goes to slot 1 and slot 0
  // comes third.
  tap_ok(got[0] == 1 && got[1] == 2 && got[2] == 0 && got[3] == 1 && got[4] == 2 && got[5] == 0,
         "round robin gives slots 1, 2, 0, 1, 2, 0 (%d %d %d %d %d %d)", got[0], got[1], got[2], got[3],
         got[4], got[5]);
  for (int fd : m) sys_close(fd);
  // Mode 5: every frame of lo is queue 0, so slot 0 gets it.
  for (int &fd : m) fd = fanout_member(P_TEST, lo, FANOUT(3, 5));
  make_frame(LO_MAC, P_TEST, 60, 1);
  send_raw(tx, lo, 60);
  settle();
  TAP_EQ(holder(m, 3, 21), 0, "queue mapping gives slot 0");
  sys_close(m[0]);
  make_frame(LO_MAC, P_TEST, 60, 2);
  send_raw(tx, lo, 60);
  settle();
  // When slot 0 leaves, the last member takes its place, so frames for slot 0 now reach m[2]. m[0]
  // is closed: reading it fails and holder() goes on to the next one.
  TAP_EQ(holder(m, 3, 22), 2, "after slot 0 leaves, the former slot 2 is slot 0");
  sys_close(m[1]);
  sys_close(m[2]);
  // Mode 6: a classic program chooses member 1.
  for (int &fd : m) fd = fanout_member(P_TEST, lo, FANOUT(4, 6));
  // One instruction that returns 1. In this mode the value is not a length but the number of the
  // member that gets the frame.
  const sock_filter_insn one[] = {{0x06, 0, 0, 1}};
  sock_fprog_user p = {1, 0, one};
  TAP_EQ(sys_setsockopt(m[0], SOL_PACKET, PACKET_FANOUT_DATA, &p, 4), -EINVAL,
         "option 22 of another length: -22");
  TAP_EQ(sys_setsockopt(m[0], SOL_PACKET, PACKET_FANOUT_DATA, &p, sizeof p), 0,
         "a classic program for the group");
  make_frame(LO_MAC, P_TEST, 60, 3);
  send_raw(tx, lo, 60);
  settle();
  TAP_EQ(holder(m, 3, 23), 1, "chooses member 1");
  int on = 1;
  // The lock is set on m[2] alone, and the request below goes through that same socket. The
  // program would be valid otherwise, as m[0] has just installed it.
  sys_setsockopt(m[2], SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on);
  TAP_EQ(sys_setsockopt(m[2], SOL_PACKET, PACKET_FANOUT_DATA, &p, sizeof p), -EPERM,
         "a locked filter gives -1");
  for (int fd : m) sys_close(fd);
  // Mode 7: an extended socket-filter program answering 2; another type is refused.
  for (int &fd : m) fd = fanout_member(P_TEST, lo, FANOUT(5, 7));
  vbpf::insn prog[] = {vbpf::mov64_imm(0, 2), vbpf::exit_insn()};
  // Laid out by hand for a 32-bit big-endian board: program type, number of instructions, then the
  // addresses of the program and of the licence text, each as two words with the high word 0.
  unsigned attr[12] = {1, 2, 0, (unsigned)(long)prog, 0, (unsigned)(long)"GPL"};
  long pfd = vu_syscall(NR_bpf, 5, (long)attr, 48);
  tap_ok(pfd >= 0, "a socket-filter program loads (%ld)", pfd);
  // Here the value is a program descriptor of 4 bytes, while mode 6 takes a classic program
  // record.
  TAP_EQ(sys_setsockopt(m[0], SOL_PACKET, PACKET_FANOUT_DATA, &pfd, 4), 0, "and becomes the group's program");
  make_frame(LO_MAC, P_TEST, 60, 4);
  send_raw(tx, lo, 60);
  settle();
  TAP_EQ(holder(m, 3, 24), 2, "which chooses member 2");
  // The same instructions are loaded again as another program type, so the refusal is about the
  // type and not about the code.
  attr[0] = 3;  // a classifier program
  long other = vu_syscall(NR_bpf, 5, (long)attr, 48);
  tap_ok(other >= 0, "a classifier program loads (%ld)", other);
  TAP_EQ(sys_setsockopt(m[0], SOL_PACKET, PACKET_FANOUT_DATA, &other, 4), -EINVAL, "and is refused with -22");
  sys_close((int)pfd);
  sys_close((int)other);
  for (int fd : m) sys_close(fd);
  sys_close(tx);
}

void fanout_rollover_and_own() {
  int tx = pkt_socket(SOCK_RAW, 0);
  // Mode 3 with small receive buffers: the first member with room gets it.
  int m[2];
  for (int &fd : m) {
    fd = fanout_member(P_TEST, lo, FANOUT(6, 3));
    // Small buffers make members fill up quickly: 16 frames of 1000 bytes are more than both can
    // hold, so frames first roll over to the other member and then fail when neither has room.
    int small = 4096;
    sys_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  make_frame(LO_MAC, P_TEST, 1000);
  for (int i = 0; i < 16; i++) send_raw(tx, lo, 1000);
  settle();
  long a = drain(m[0]), b = drain(m[1]);
  tap_ok(a > 0 && b > 0, "both members got frames (%ld, %ld)", a, b);
  long long rs[3];
  int len = sizeof rs;
  TAP_EQ(sys_getsockopt(m[0], SOL_PACKET, PACKET_ROLLOVER_STATS, rs, &len), 0, "rollover statistics");
  TAP_EQ(len, 24, "are 24 bytes");
  tap_ok(rs[0] > 0 && rs[2] > 0, "count rollovers and, with every member full, failures (%lld %lld %lld)",
         rs[0], rs[1], rs[2]);
  for (int fd : m) sys_close(fd);
  // Mode 0 with the rollover flag: one flow overflows into the other member.
  for (int &fd : m) {
    fd = fanout_member(P_TEST, lo, FANOUT(7, 0, 0x10));
    int small = 4096;
    sys_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // The same frame 16 times is one flow, so mode 0 picks the same member every time. The other one
  // gets frames only through the rollover flag.
  for (int i = 0; i < 16; i++) send_raw(tx, lo, 1000);
  settle();
  a = drain(m[0]);
  b = drain(m[1]);
  tap_ok(a > 0 && b > 0, "a full member passes frames on (%ld, %ld)", a, b);
  long long r0[3], r1[3];
  len = sizeof r0;
  sys_getsockopt(m[0], SOL_PACKET, PACKET_ROLLOVER_STATS, r0, &len);
  len = sizeof r1;
  sys_getsockopt(m[1], SOL_PACKET, PACKET_ROLLOVER_STATS, r1, &len);
  // Which member the flow belongs to is not known beforehand, so the counters of both are added.
  tap_ok(r0[0] + r1[0] > 0 && r0[2] + r1[2] > 0, "counting rollovers and failures");
  for (int fd : m) sys_close(fd);
  // A member's own sends never come back to its group (the received copy does).
  int g[2];
  for (int &fd : g) fd = fanout_member(P_ALL, lo, FANOUT(8, 1));
  drain(g[0]);
  drain(g[1]);
  make_frame(LO_MAC, P_TEST, 60);
  send_raw(tx, lo, 60);
  settle();
  // The group listens to all protocols on lo, so it sees a frame going out and again coming in.
  // The total is taken over both members because round robin may split the two.
  TAP_EQ(drain(g[0]) + drain(g[1]), 2, "another socket's frame reaches the group twice (sent and received)");
  send_raw(g[0], lo, 60);
  settle();
  TAP_EQ(drain(g[0]) + drain(g[1]), 1, "a member's frame once: its outgoing copy stays out");
  for (int fd : g) sys_close(fd);
  sys_close(tx);
}

// The link header is written by make_frame(), which works on the global `frame`, so f has to be
// that buffer. The offset counts units of 8 bytes: 3 means byte 24. Returns the frame length: 24
// data bytes give 14 + 20 + 24 = 58.
unsigned ip_frag(unsigned char *f, unsigned short off8, bool more, const unsigned char *data, unsigned n) {
  make_frame(LO_MAC, 0x0800, 14);
  unsigned char *ip = f + 14;
  memset(ip, 0, 20);
  ip[0] = 0x45;
  unsigned tot = 20 + n;
  ip[2] = (unsigned char)(tot >> 8);
  ip[3] = (unsigned char)tot;
  // The same identification in every fragment, together with equal addresses and protocol, is what
  // lets the receiver put them together.
  ip[4] = 0x12, ip[5] = 0x34;
  unsigned short fo = (unsigned short)(off8 | (more ? 0x2000 : 0));
  ip[6] = (unsigned char)(fo >> 8);
  ip[7] = (unsigned char)fo;
  ip[8] = 64;
  ip[9] = 17;
  const unsigned char src[4] = {10, 99, 0, 1}, dst[4] = {10, 99, 0, 2};
  memcpy(ip + 12, src, 4);
  memcpy(ip + 16, dst, 4);
  // The checksum field is still 0 from the memset while the header is added up, as the IP checksum
  // requires. The loop folds carries back in: 0x1234a becomes 0x234a + 1 = 0x234b.
  unsigned sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (unsigned)(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = (unsigned char)(~sum >> 8);
  ip[11] = (unsigned char)~sum;
  memcpy(ip + 20, data, n);
  return 14 + tot;
}

void fanout_defrag() {
  int tx = pkt_socket(SOCK_RAW, 0);
  int m[3];
  for (int &fd : m) fd = fanout_member(0x0800, lo, FANOUT(10, 0, 0x80));
  drain(m[0]);
  drain(m[1]);
  drain(m[2]);
  unsigned char udp[48];
  for (unsigned i = 0; i < sizeof udp; i++) udp[i] = (unsigned char)i;
  // A UDP header by hand: ports 12345 and 12346, length 48 for header and data, and checksum 0,
  // which in UDP over IPv4 means that none was computed.
  udp[0] = 0x30, udp[1] = 0x39, udp[2] = 0x30, udp[3] = 0x3a, udp[4] = 0, udp[5] = 48, udp[6] = 0, udp[7] = 0;
  // Each fragment carries 24 of the 48 bytes. Except for the last one a fragment's length must be
  // a multiple of 8, and 24 is the offset 3 of the second.
  unsigned n = ip_frag(frame, 0, true, udp, 24);
  send_raw(tx, lo, n);
  n = ip_frag(frame, 3, false, udp + 24, 24);
  send_raw(tx, lo, n);
  settle();
  int where = -1, count = 0;
  long len = 0;
  // Which member gets the datagram depends on its flow, so all three are emptied and the frames
  // counted together. Fragments delivered one by one would give a count of 2.
  for (int i = 0; i < 3; i++) {
    long r;
    while ((r = sys_recvfrom(m[i], buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr)) >= 0) {
      count++;
      where = i;
      len = r;
    }
  }
  TAP_EQ(count, 1, "two fragments reach the group as one datagram");
  TAP_EQ(len, 14 + 68, "reassembled (%d)", where);
  // The IP length is 20 + 48 = 68. The mask 0x3f on byte 6 covers the more-fragments bit and the
  // upper offset bits, and the payload starts at 14 + 20 = 34.
  tap_ok(len == 82 && buf[14 + 3] == 68 && (buf[14 + 6] & 0x3f) == 0 && memcmp(buf + 34, udp, 48) == 0,
         "with its whole payload and no fragment bits");
  for (int fd : m) sys_close(fd);
  sys_close(tx);
}

// A fixed start value, so every run tries the same inputs and a failure can be repeated. It must
// not be 0, because shifting and xoring 0 gives 0 for ever.
unsigned fuzz_state = 0x2545f491;
unsigned fuzz_next() {
  fuzz_state ^= fuzz_state << 13;
  fuzz_state ^= fuzz_state >> 17;
  fuzz_state ^= fuzz_state << 5;
  return fuzz_state;
}

long meminfo_free_kb() {
  static char text[2048];
  if (read_file("/proc/meminfo", text, sizeof text) < 0) return -1;
  const char *p = strstr(text, "MemFree:");
  if (!p) return -1;
  long v = 0;
  // Skips the 8 characters of "MemFree:" and the spaces after it, then reads the digits. A missing
  // file or line gives -1.
  for (p += 8; *p == ' '; p++) {
  }
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
  return v;
}

// Counts lines including the header, which does not matter as the result is only compared with an
// earlier count.
int proc_packet_lines() {
  static char text[16384];
  if (read_file("/proc/net/packet", text, sizeof text) < 0) return -1;
  int n = 0;
  for (const char *p = text; *p; p++) n += *p == '\n';
  return n;
}

// Whether a fresh raw socket on lo still gets a frame.
bool still_receives(int tx) {
  // Opens a new socket, so the answer concerns the receive path as a whole and not a socket that
  // the bad input has been through.
  int fd = pkt_socket(SOCK_RAW, P_TEST);
  pkt_bind(fd, lo, P_TEST);
  make_frame(LO_MAC, P_TEST, 60);
  send_raw(tx, lo, 60);
  bool ok = sys_recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr) == 60;
  sys_close(fd);
  return ok;
}

// Results of single calls are mostly ignored, as any error is a fair answer. What counts is the
// state afterwards: as many sockets as before, a working receive path, and memory given back.
void bad_input() {
  int tx = pkt_socket(SOCK_RAW, 0);
  settle();
  // Taken after tx was opened, which stays open to the end, so it is in both counts.
  int lines = proc_packet_lines();
  long free_kb = meminfo_free_kb();
  const int values[] = {0, 1, 2, 3, -1, 0x7fffffff, (int)0x80000000, 4096, 65536, 0x01000001};
  const int lens[] = {0, 1, 2, 3, 4, 5, 8, 16, 17, 28, 40, 64};
  for (int round = 0; round < 3; round++) {
    int types[] = {SOCK_RAW, SOCK_DGRAM};
    for (int type : types) {
      int fd = pkt_socket(type, P_TEST);
      pkt_bind(fd, lo, P_TEST);
      for (int opt = 0; opt <= 25; opt++) {
        for (int len : lens) {
          unsigned word[16];
          // The index runs over the 10 entries of `values`. The longest option length, 64 bytes,
          // is the size of `word`, so the calls do not read past it.
          for (unsigned &w : word) w = (unsigned)values[fuzz_next() % 10];
          // Clears bits 18 to 23, which limits a fanout request to the modes 0 to 3 and keeps the
          // id and the flags random.
          if (opt == PACKET_FANOUT || opt == PACKET_VERSION) word[0] &= 0xff03ffff;
          sys_setsockopt(fd, SOL_PACKET, opt, word, len);
          int glen = len;
          sys_getsockopt(fd, SOL_PACKET, opt, word, &glen);
        }
      }
      // Address records of every length.
      for (int len = 0; len <= 40; len++) {
        unsigned char a[40];
        for (unsigned char &c : a) c = (unsigned char)fuzz_next();
        // The family is set right, high byte first, so the record gets past the family test and
        // the random bytes reach the checks behind it.
        a[0] = 0, a[1] = AF_PACKET;
        sys_bind(fd, a, len);
        sys_sendto(fd, frame, 60, MSG_DONTWAIT, a, len);
      }
      sys_close(fd);
    }
    // Ring requests, then frame headers written after mapping.
    for (int i = 0; i < 40; i++) {
      int fd = pkt_socket(SOCK_RAW, 0);
      pkt_bind(fd, lo, 0);
      pkt_setopt(fd, PACKET_VERSION, (int)(fuzz_next() % 3));
      pkt_setopt(fd, PACKET_TX_HAS_OFF, (int)(fuzz_next() & 1));
      pkt_setopt(fd, PACKET_LOSS, (int)(fuzz_next() & 1));
      // Blocks of 4096, 8192 or 16384 bytes and 1 to 4 of them, then a random timeout, private
      // size and feature flag. Most requests have a chance to be accepted, so the headers below
      // are tried as well.
      tpacket_req3 r = {4096u << (fuzz_next() % 3), 1 + fuzz_next() % 4, 0, 0, fuzz_next() % 50,
                        fuzz_next() % 64,           fuzz_next() & 1};
      r.frame_size = (fuzz_next() & 1) ? 2048 : (fuzz_next() % 5000);
      // The count that fits the sizes, with 0 for a frame size of 0 so that there is no division
      // by it. One request in four is then made wrong by 1.
      r.frame_nr = r.frame_size ? r.block_size / r.frame_size * r.block_nr : 0;
      if (fuzz_next() % 4 == 0) r.frame_nr += 1;
      int opt = (fuzz_next() & 1) ? PACKET_TX_RING : PACKET_RX_RING;
      if (ring_opt(fd, opt, &r, sizeof r) == 0) {
        unsigned long size = (unsigned long)r.block_size * r.block_nr;
        unsigned char *ring = map_ring(fd, size);
        if (ring) {
          unsigned frames = r.frame_nr;
          for (unsigned f = 0; f < frames && f < 64; f++) {
            // Stays inside the mapping: for an accepted ring the frame count times the frame size
            // is no more than the blocks hold.
            auto *h = (tpacket_hdr *)(ring + f * r.frame_size);
            h->len = (fuzz_next() & 1) ? fuzz_next() : fuzz_next() % 3000;
            h->mac = (unsigned short)fuzz_next();
            h->net = (unsigned short)fuzz_next();
            // Three slots in four ask to be sent, with random lengths and offsets, so the kernel
            // has to check each header before it uses it.
            h->status = (fuzz_next() & 3) ? TP_STATUS_SEND_REQUEST : fuzz_next();
          }
          sys_send(fd, nullptr, 0, MSG_DONTWAIT);
          make_frame(LO_MAC, P_TEST, 60);
          send_raw(tx, lo, 60);
          vu_syscall(NR_munmap, (long)ring, (long)size);
        }
      }
      sys_close(fd);
    }
  }
  settle();
  TAP_EQ(proc_packet_lines(), lines, "after the bad input the socket count is back at its baseline");
  tap_ok(still_receives(tx), "sockets still work");
  long after_kb = meminfo_free_kb();
  // Allows 256 kB of difference, as the system itself takes and frees some memory meanwhile.
  tap_ok(after_kb >= free_kb - 256, "free memory is back near its baseline (%ld kB before, %ld after)",
         free_kb, after_kb);
  sys_close(tx);
}

// The tag is not seen in the data but in the auxiliary record, so the case compares the shortened
// frame with the fields of that record.
void vlan_and_errqueue() {
  int tx = pkt_socket(SOCK_RAW, 0);
  // The tag is seen by the all-protocol taps: later steps drop it from a
  // frame no VLAN device takes.
  int rx = pkt_socket(SOCK_RAW, P_ALL);
  pkt_bind(rx, lo, P_ALL);
  pkt_setopt(rx, PACKET_AUXDATA, 1);
  pkt_setopt(rx, PACKET_ACCEPT_TYPES, 0x1);  // not the outgoing copy
  // A tagged frame: the receive path takes the tag off into the buffer.
  make_frame(LO_MAC, 0x8100, 64);
  // The two bytes make 0x3005: priority 1 is 0x2000, VLAN 5 the low bits, and 0x1000 a bit of its
  // own, which the record is expected to leave out: 0x2005.
  frame[14] = 0x30, frame[15] = 0x05;  // priority 1, VLAN 5
  // The frame's real type follows the tag and takes its place in the header once the 4 tag bytes
  // are removed: 64 - 4 = 60.
  frame[16] = 0x88, frame[17] = 0xb6;
  send_raw(tx, lo, 64);
  unsigned char control[64];
  vu_iovec iov = {buf, sizeof buf};
  vu_msghdr m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
  long r = sys_recvmsg(rx, &m, 0);
  TAP_EQ(r, 60, "a tagged frame arrives without its tag");
  // Starts as zeros, so if the control message is missing the status check fails on 0 and not on a
  // chance value.
  tpacket_auxdata aux{};
  if (m.controllen >= 32) memcpy(&aux, control + 12, sizeof aux);
  TAP_EQ(aux.status & 0x51, 0x51, "the status carries 0x10 and 0x40");
  TAP_EQ(aux.vlan_tci, 0x2005, "the tag control without bit 0x1000");
  TAP_EQ(aux.vlan_tpid, 0x8100, "and the tag protocol");
  TAP_EQ(sys_recvmsg(rx, &m, 0x2000 | MSG_DONTWAIT), -EAGAIN, "an empty error queue gives -11");
  int v = 1;
  TAP_EQ(pkt_setopt(rx, PACKET_ORIGDEV, 1), 0, "original device on");
  TAP_EQ(pkt_getopt(rx, PACKET_ORIGDEV, &v), 0, "reads");
  TAP_EQ(v, 1, "back as 1");
  sys_close(rx);
  sys_close(tx);
}

// The same idea as the rollover case, but with rings, where room is counted in slots: two rings of
// two slots take 4 frames, and 2 of the 6 sent find no place.
void fanout_full_rings() {
  int tx = pkt_socket(SOCK_RAW, 0);
  const int modes[][2] = {{3, 0}, {0, 0x10}};
  for (auto &md : modes) {
    int m[2];
    unsigned char *rings[2];
    for (int i = 0; i < 2; i++) {
      m[i] = pkt_socket(SOCK_RAW, P_TEST);
      pkt_bind(m[i], lo, P_TEST);
      pkt_setopt(m[i], PACKET_VERSION, 1);
      tpacket_req req = {4096, 1, 2048, 2};
      ring_opt(m[i], PACKET_RX_RING, &req, sizeof req);
      rings[i] = map_ring(m[i], 4096);
      // The group id is made from the mode, 14 and 11, so the two rounds do not meet. The socket
      // joins after its ring is in place.
      pkt_setopt(m[i], PACKET_FANOUT, FANOUT(11 + md[0], md[0], md[1]));
    }
    make_frame(LO_MAC, P_TEST, 60);
    for (int i = 0; i < 6; i++) send_raw(tx, lo, 60);
    settle();
    int full = 0;
    for (int i = 0; i < 2; i++)
      if (rings[i]) full += (v1_frame(rings[i], 0)->status & 1) + (v1_frame(rings[i], 1)->status & 1);
    TAP_EQ(full, 4, "mode %d flags 0x%x: a full ring passes frames on until both rings are full", md[0],
           md[1]);
    long long r0[3] = {}, r1[3] = {};
    int len = sizeof r0;
    sys_getsockopt(m[0], SOL_PACKET, PACKET_ROLLOVER_STATS, r0, &len);
    len = sizeof r1;
    sys_getsockopt(m[1], SOL_PACKET, PACKET_ROLLOVER_STATS, r1, &len);
    // Four frames stored in two slots each means that at least two had to go to the member that
    // was not the first choice, and the two left over count as failures. The counters are added,
    // as the first choice may be either member.
    tap_ok(r0[0] + r1[0] >= 2 && r0[2] + r1[2] >= 2, "rollovers (%lld) and failures (%lld) counted",
           r0[0] + r1[0], r0[2] + r1[2]);
    for (int i = 0; i < 2; i++) {
      if (rings[i]) vu_syscall(NR_munmap, (long)rings[i], 4096);
      sys_close(m[i]);
    }
  }
  sys_close(tx);
}


// A device from a module, unregistered by removing the module, under a
// bound socket with a membership and a fanout group.
void module_device() {
  // The module is optional: if it cannot be opened or loaded, the case is reported as skipped and
  // not as failed.
  long mfd = sys_open("/lib/modules/vtest_tunl.ko", O_RDONLY);
  long r = mfd < 0 ? mfd : vu_syscall(NR_finit_module, mfd, (long)"", 0);
  if (mfd >= 0) sys_close((int)mfd);
  if (r) {
    tap_skip("the test tunnel module does not load (%ld)", r);
    return;
  }
  int idx = if_index(0, "tunl0");
  tap_ok(idx > 0, "the module's tunl0 is there");
  if_set_up(0, "tunl0", true);
  int a = pkt_socket(SOCK_RAW, P_ALL), b = pkt_socket(SOCK_DGRAM, P_TEST);
  TAP_EQ(pkt_bind(a, idx, P_ALL), 0, "bind to tunl0");
  // Binding again to the same device must not add a second reference to it. An extra one would
  // keep the device from going away when the module is removed.
  TAP_EQ(pkt_bind(a, idx, P_ALL), 0, "again: one device reference stays");
  TAP_EQ(pkt_bind(b, idx, P_TEST), 0, "a second socket");
  packet_mreq m{};
  m.ifindex = idx;
  m.type = PACKET_MR_PROMISC;
  TAP_EQ(sys_setsockopt(a, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, sizeof m), 0, "promiscuous on tunl0");
  TAP_EQ(pkt_setopt(a, PACKET_FANOUT, FANOUT(20, 0)), 0, "a fanout group on tunl0");
  // Done with two sockets bound, a membership and a fanout group still in place. All of them hold
  // on to the device, so the kernel has to release each before the removal can finish.
  TAP_EQ(vu_syscall(NR_delete_module, (long)"vtest_tunl", 0), 0, "the module goes, and tunl0 with it");
  sockaddr_ll n{};
  int len = sizeof n;
  sys_getsockname(a, &n, &len);
  TAP_EQ(n.ifindex, -1, "the bound socket's index is -1");
  len = sizeof n;
  sys_getsockname(b, &n, &len);
  TAP_EQ(n.ifindex, -1, "the other's too");
  // Starts at -1, so the 0 that is expected must have come from the call.
  int v = -1;
  pkt_getopt(a, PACKET_FANOUT, &v);
  TAP_EQ(v, 0, "the group was left");
  // Works because the socket left its fanout group with the device: a socket that is still a
  // member could not be bound again.
  TAP_EQ(pkt_bind(a, lo, P_ALL), 0, "the socket binds again elsewhere");
  sys_close(a);
  sys_close(b);
}

// The cases share `frame`, `buf` and the state of the two devices, so a case that takes lo down
// has to bring it up again before it ends.
const tap_case cases[] = {
    {"creation", creation},
    {"binding and names", binding},
    {"frames on lo", frames_on_lo},
    {"filters and auxiliary data", filters_and_auxdata},
    {"statistics", statistics},
    {"VLAN tags and the error queue", vlan_and_errqueue},
    {"virtual-net header", vnet_header},
    {"sends", sends},
    {"legacy sockets", legacy},
    {"ioctls and /proc/net/packet", ioctls_and_proc},
    {"device events", device_events},
    {"options", options},
    {"queueing bypass", bypass_without_carrier},
    {"memberships", memberships},
    {"ring set-up and mapping", ring_setup},
    {"frame rings", frame_ring},
    {"block ring", block_ring},
    {"transmit ring", transmit_ring},
    {"fanout errors", fanout_errors},
    {"fanout modes", fanout_modes},
    {"fanout rollover and own frames", fanout_rollover_and_own},
    {"fanout reassembly", fanout_defrag},
    {"fanout with full rings", fanout_full_rings},
    {"a device from a module", module_device},
    {"bad input", bad_input},
};

}  // namespace

int main(int, char **, char **) {
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sys_mkdir("/sys", 0555);
  // Several cases read their results from /proc and /sys: the socket list, the multicast list, the
  // device flags and the drop counter.
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  // lo has to be up, and both indexes known, before the first case runs, since almost all frames
  // travel over it.
  if_set_up(0, "lo", true);
  lo = if_index(0, "lo");
  eth0 = if_index(0, "eth0");
  return tap_run_cases(cases);
}
