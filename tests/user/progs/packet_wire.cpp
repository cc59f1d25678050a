// /init of the packet-socket wire archive, the board side of the host's
// packet-socket test on PB42's eth0 (a host tap). In order, each step
// announced by a line the host waits for:
//  - a DHCP-style client: a datagram socket on eth0 for 0x0800 with a
//    classic filter passing only UDP to port 68, then (once the host's
//    closing frame says its other frames are in) a DISCOVER broadcast
//    from a datagram send with its own IPv4 and UDP headers; it prints the
//    offered address and its socket's statistics;
//  - a raw capture on eth0 for every protocol, printing the packet type
//    and sender of each frame of type 0x88b5, the board's own send among
//    them, then the same with only type 0 accepted;
//  - a raw send of a whole frame and a datagram send to the broadcast
//    address, both of type 0x88b6;
//  - a transmit ring of 8 frames sent by one call;
//  - a fanout group of three hashing sockets, printing which member got
//    each TCP frame the host sends (both directions of one flow);
//  - a version 1 receive ring of 8 slots read while the host sends 20
//    frames, four at a time as each four are read.
// Then it powers the board off.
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
#include <vu/time.h>

namespace {

int eth0;
unsigned char mac[6];
unsigned char buf[4096];

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
  char line[256];
  __builtin_va_list ap;
  __builtin_va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  __builtin_va_end(ap);
  printf("packet_wire: %s\n", line);
}

int open_socket(int type, unsigned short proto, long timeout_s) {
  int fd = (int)sys_socket(AF_PACKET, type, htons(proto));
  long tv[2] = {timeout_s, 0};
  sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof tv);
  pkt_bind(fd, eth0, proto);
  return fd;
}

bool wait_carrier() {
  char text[8];
  for (int i = 0; i < 200; i++) {
    if (read_file("/sys/class/net/eth0/carrier", text, sizeof text) > 0 && text[0] == '1') return true;
    sleep_ms(50);
  }
  return false;
}

unsigned short ip_checksum(const unsigned char *p, unsigned n) {
  unsigned sum = 0;
  for (unsigned i = 0; i + 1 < n; i += 2) sum += (unsigned)(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (unsigned short)~sum;
}

void put16(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
void put32(unsigned char *p, unsigned v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

constexpr unsigned XID = 0x5eca0001;

// IPv4 + UDP + BOOTP DISCOVER from 0.0.0.0:68 to 255.255.255.255:67.
unsigned build_discover(unsigned char *p) {
  memset(p, 0, 400);
  unsigned char *ip = p, *udp = p + 20, *b = p + 28;
  b[0] = 1;  // request
  b[1] = 1;  // Ethernet
  b[2] = 6;
  put32(b + 4, XID);
  put16(b + 10, 0x8000);  // answer by broadcast
  memcpy(b + 28, mac, 6);
  unsigned char *o = b + 236;
  put32(o, 0x63825363);
  o += 4;
  *o++ = 53, *o++ = 1, *o++ = 1;            // DISCOVER
  *o++ = 55, *o++ = 2, *o++ = 1, *o++ = 3;  // subnet mask, router
  *o++ = 255;
  unsigned blen = (unsigned)(o - b);
  if (blen < 300) blen = 300;
  unsigned ulen = 8 + blen;
  put16(udp, 68);
  put16(udp + 2, 67);
  put16(udp + 4, ulen);
  ip[0] = 0x45;
  put16(ip + 2, 20 + ulen);
  ip[8] = 64;
  ip[9] = 17;
  put32(ip + 16, 0xffffffff);
  put16(ip + 10, ip_checksum(ip, 20));
  return 20 + ulen;
}

// Reads fd until the host's closing frame (tag 'E') or the bound `ms`.
void wait_closing(int fd, int ms) {
  long end = (long)now_ms() + ms;
  while ((long)now_ms() < end) {
    long got = sys_recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
    if (got > 14 && buf[14] == 'E') return;
  }
  say("no closing frame");
}

void dhcp_client() {
  int fd = open_socket(SOCK_DGRAM, 0x0800, 60);
  // Only UDP to port 68, unfragmented: the datagram socket's data starts at
  // the IPv4 header.
  const sock_filter_insn f[] = {
      {0x30, 0, 0, 9},       // ldb [9]
      {0x15, 0, 6, 17},      // UDP?
      {0x28, 0, 0, 6},       // ldh [6]
      {0x45, 4, 0, 0x1fff},  // fragment: drop
      {0xb1, 0, 0, 0},       // ldxb 4*([0]&0xf)
      {0x48, 0, 0, 2},       // ldh [x+2]
      {0x15, 0, 1, 68},      // port 68?
      {0x06, 0, 0, 0xffff},  // accept
      {0x06, 0, 0, 0},       // drop
  };
  sock_fprog_user prog = {sizeof f / sizeof f[0], 0, f};
  long r = sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
  // The host's other frames end with a closing frame: once this socket
  // has it, the stack has passed every one before it by the filter.
  int closing = open_socket(SOCK_RAW, 0x88b5, 1);
  say("dhcp socket open %ld", r);
  unsigned st[2];
  int len = sizeof st;
  sys_getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len);
  wait_closing(closing, 120000);
  sys_close(closing);
  static unsigned char msg[600];
  unsigned n = build_discover(msg);
  sockaddr_ll to{};
  to.family = AF_PACKET;
  to.protocol = htons(0x0800);
  to.ifindex = eth0;
  to.halen = 6;
  memset(to.addr, 0xff, 6);
  r = sys_sendto(fd, msg, n, 0, &to, sizeof to);
  say("discover sent %ld", r);
  for (;;) {
    sockaddr_ll from{};
    int alen = sizeof from;
    long got = sys_recvfrom(fd, buf, sizeof buf, 0, &from, &alen);
    if (got < 0) {
      say("no offer %ld", got);
      break;
    }
    unsigned ihl = (buf[0] & 15) * 4;
    const unsigned char *b = buf + ihl + 8;
    unsigned xid = (unsigned)(b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]);
    if (got < (long)(ihl + 8 + 240) || xid != XID) continue;
    say("offered %u.%u.%u.%u from %02x:%02x:%02x:%02x:%02x:%02x", b[16], b[17], b[18], b[19], from.addr[0],
        from.addr[1], from.addr[2], from.addr[3], from.addr[4], from.addr[5]);
    break;
  }
  len = sizeof st;
  sys_getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len);
  say("dhcp stats packets %u drops %u", st[0], st[1]);
  sys_close(fd);
}

// Prints the frames of type 0x88b5 until the host's closing frame (tag
// 'E', sent after its others) or the bound `ms`: a loaded host may start
// its sender late, and the board's clock can run behind the host's.
void capture_round(int fd, int round, int ms) {
  long tv[2] = {0, 200000};
  sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof tv);
  long end = (long)now_ms() + ms;
  while ((long)now_ms() < end) {
    sockaddr_ll from{};
    int alen = sizeof from;
    long got = sys_recvfrom(fd, buf, sizeof buf, 0, &from, &alen);
    if (got < 14 || from.protocol != htons(0x88b5)) continue;
    if (got > 14 && buf[14] == 'E') break;
    say("round %d type %u from %02x:%02x:%02x:%02x:%02x:%02x len %ld tag %c", round, from.pkttype,
        from.addr[0], from.addr[1], from.addr[2], from.addr[3], from.addr[4], from.addr[5], got,
        got > 14 ? buf[14] : '?');
  }
}

void send_frame(int fd, const unsigned char *dst, unsigned short type, const char *text) {
  unsigned char f[64] = {};
  memcpy(f, dst, 6);
  memcpy(f + 6, mac, 6);
  put16(f + 12, type);
  memcpy(f + 14, text, strlen(text));
  sockaddr_ll to{};
  to.family = AF_PACKET;
  to.protocol = htons(type);
  to.ifindex = eth0;
  to.halen = 6;
  memcpy(to.addr, dst, 6);
  sys_sendto(fd, f, 60, 0, &to, sizeof to);
}

void capture() {
  int fd = open_socket(SOCK_RAW, 0x0003, 1);
  // A socket never sees its own sends: another one sends the board's frame.
  int tx = open_socket(SOCK_RAW, 0, 1);
  say("capture ready 1");
  const unsigned char host_dst[6] = {0x02, 0x42, 0, 0, 0, 1};
  sleep_ms(500);
  send_frame(tx, host_dst, 0x88b5, "own");
  capture_round(fd, 1, 120000);
  pkt_setopt(fd, PACKET_ACCEPT_TYPES, 1);
  while (sys_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) >= 0) {
  }
  say("capture ready 2");
  send_frame(tx, host_dst, 0x88b5, "own");
  capture_round(fd, 2, 120000);
  sys_close(fd);
  sys_close(tx);
}

void sends() {
  int raw = open_socket(SOCK_RAW, 0, 1);
  const unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  unsigned char f[80];
  memcpy(f, bcast, 6);
  memcpy(f + 6, mac, 6);
  put16(f + 12, 0x88b6);
  for (unsigned i = 14; i < sizeof f; i++) f[i] = (unsigned char)i;
  sockaddr_ll to{};
  to.family = AF_PACKET;
  to.ifindex = eth0;
  long r = sys_sendto(raw, f, sizeof f, 0, &to, sizeof to);
  say("raw send %ld", r);
  int dg = open_socket(SOCK_DGRAM, 0, 1);
  to.protocol = htons(0x88b6);
  to.halen = 6;
  memcpy(to.addr, bcast, 6);
  unsigned char payload[50];
  for (unsigned i = 0; i < sizeof payload; i++) payload[i] = (unsigned char)(0xa0 + i);
  r = sys_sendto(dg, payload, sizeof payload, 0, &to, sizeof to);
  say("datagram send %ld", r);
  sys_close(raw);
  sys_close(dg);
}

void tx_ring() {
  int fd = open_socket(SOCK_RAW, 0, 1);
  pkt_setopt(fd, PACKET_VERSION, 0);
  tpacket_req req = {4096, 4, 2048, 8};
  long r = sys_setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &req, sizeof req);
  auto *ring = (unsigned char *)vu_syscall(NR_mmap, 0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (r || ((long)ring < 0 && (long)ring > -4096)) {
    say("tx ring failed %ld %ld", r, (long)ring);
    return;
  }
  for (unsigned i = 0; i < 8; i++) {
    auto *h = (tpacket_hdr *)(ring + i * 2048);
    unsigned char *d = (unsigned char *)h + 32;
    memset(d, 0xff, 6);
    memcpy(d + 6, mac, 6);
    put16(d + 12, 0x88b7);
    for (unsigned j = 14; j < 64; j++) d[j] = (unsigned char)(i * 16 + j);
    h->len = 64;
    h->status = TP_STATUS_SEND_REQUEST;
  }
  r = sys_send(fd, nullptr, 0, 0);
  sleep_ms(200);
  unsigned back = 0;
  for (unsigned i = 0; i < 8; i++) back += ((tpacket_hdr *)(ring + i * 2048))->status == 0;
  say("tx ring sent %ld, %u frames back to 0", r, back);
  sys_close(fd);
}

void fanout_hash() {
  int fds[3];
  for (int &fd : fds) {
    fd = open_socket(SOCK_RAW, 0x0800, 0);
    long tv[2] = {0, 100000};
    sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof tv);
    pkt_setopt(fd, PACKET_FANOUT, 0x77 | (0 << 16));
  }
  say("fanout ready");
  int seen[3] = {0, 0, 0};
  // The host closes its flow with a UDP datagram to port 9; the frames
  // before it are queued by then, so one more pass over the members reads
  // them all.
  long end = (long)now_ms() + 120000;
  bool closing = false, last = false;
  while ((long)now_ms() < end && !last) {
    last = closing;
    for (int i = 0; i < 3; i++) {
      long got;
      while ((got = sys_recvfrom(fds[i], buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr)) >= 0) {
        if (got >= 14 + 20 + 8 && buf[23] == 17 && (buf[36] << 8 | buf[37]) == 9) closing = true;
        if (got < 34 + 20 || buf[23] != 6) continue;  // TCP only
        seen[i]++;
        say("fanout member %d got tcp %u.%u.%u.%u:%u", i, buf[26], buf[27], buf[28], buf[29],
            (unsigned)(buf[34] << 8 | buf[35]));
      }
    }
    if (!closing) sleep_ms(20);
  }
  say("fanout counts %d %d %d", seen[0], seen[1], seen[2]);
  for (int fd : fds) sys_close(fd);
}


struct poll_fd {
  int fd;
  short events, revents;
};

// A version 1 receive ring of 4 blocks of 4096, frames of 2048, read as
// the host's 20 frames come in bursts of four: their order, offsets and
// address records, and the ring's drops.
void rx_ring() {
  int fd = open_socket(SOCK_RAW, 0x88b5, 1);
  pkt_setopt(fd, PACKET_VERSION, 1);
  tpacket_req req = {4096, 4, 2048, 8};
  long r = sys_setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req);
  long m = vu_syscall(NR_mmap, 0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (r || (m < 0 && m > -4096)) {
    say("rx ring failed %ld %ld", r, m);
    return;
  }
  auto *ring = (unsigned char *)m;
  say("rx ring ready");
  unsigned head = 0, got = 0, in_order = 0, offsets = 0, records = 0;
  long end = (long)now_ms() + 120000;
  while (got < 20 && (long)now_ms() < end) {
    poll_fd p = {fd, 1, 0};
    vu_syscall(NR_poll, (long)&p, 1, 100);
    for (;;) {
      auto *h = (tpacket2_hdr *)(ring + head * 2048);
      if (!(h->status & TP_STATUS_USER)) break;
      const unsigned char *f = (const unsigned char *)h + h->mac;
      auto *sll = (const sockaddr_ll *)((const unsigned char *)h + 32);
      in_order += f[14] == got;
      offsets += h->mac == 66 && h->net == 80 && h->snaplen == 60;
      records += sll->family == AF_PACKET && sll->protocol == htons(0x88b5) && sll->ifindex == eth0 &&
                 sll->pkttype == 0 && sll->halen == 6;
      got++;
      h->status = TP_STATUS_KERNEL;
      head = (head + 1) % 8;
      // The host sends its next four once these are read: a burst never
      // meets a full ring, however slowly this reader is scheduled.
      if (got % 4 == 0 && got < 20) say("rx ring read %u", got);
    }
  }
  unsigned st[2] = {0, 0};
  int len = sizeof st;
  sys_getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len);
  say("rx ring got %u, %u in order, %u offsets, %u records, %u dropped", got, in_order, offsets, records, st[1]);
  vu_syscall(NR_munmap, m, 4 * 4096);
  sys_close(fd);
}

}  // namespace

int main(int, char **, char **) {
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sys_mkdir("/sys", 0555);
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  if_set_up(0, "lo", true);
  if_set_up(0, "eth0", true);
  eth0 = if_index(0, "eth0");
  {
    int fd = (int)sys_socket(AF_PACKET, SOCK_RAW, 0);
    pkt_bind(fd, eth0, 0);
    sockaddr_ll n{};
    int len = sizeof n;
    sys_getsockname(fd, &n, &len);
    memcpy(mac, n.addr, 6);
    sys_close(fd);
  }
  say("carrier %d", wait_carrier());
  dhcp_client();
  capture();
  sends();
  tx_ring();
  fanout_hash();
  rx_ring();
  say("done");
  sys_power_off();
  return 0;
}
