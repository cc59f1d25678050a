// /init of the IPv6 extension-header archive: hop-by-hop and destination
// options given as sticky options and as control messages on UDP and raw
// sockets, sent over ::1 and captured on "lo" by a packet socket, compared
// byte for byte with what the program gave; then a seeded run of random
// sticky options, control messages and sends ("exthdrseed", "exthdrops"),
// every captured packet's header chain checked against its length.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/fuzz.h>
#include <vu/inet6.h>
#include <vu/inet_conf.h>
#include <vu/packet.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/tap.h>

namespace {

constexpr int IPV6_2292HOPOPTS = 3, IPV6_2292DSTOPTS = 4, IPV6_2292RTHDR = 5, IPV6_HOPLIMIT = 52,
              IPV6_HOPOPTS = 54, IPV6_RTHDRDSTOPTS = 55, IPV6_RTHDR = 57, IPV6_DSTOPTS = 59, IPV6_DONTFRAG = 62,
              IPV6_TCLASS = 67;
constexpr int SOL_UDP = 17, UDP_CORK = 1, MSG_MORE = 0x8000;
constexpr int RAW_PROTO = 253;  // the experimental protocol number: nothing else answers it
constexpr unsigned short ETH_P_IPV6 = 0x86dd;
constexpr unsigned char PACKET_HOST = 0;
constexpr int NH_HOP = 0, NH_ROUTING = 43, NH_FRAGMENT = 44, NH_DEST = 60, NH_UDP = 17;

int lo_index;

// One extension header as a program gives it: length (hdrlen + 1) x 8, an
// option the receiver skips (type 0x1e) filling it. The first byte (next
// header) is the kernel's to set.
struct exthdr {
  unsigned char b[2048];
  unsigned len = 0;
  void make(unsigned units, unsigned char fill) {
    len = units * 8;
    memset(b, fill, len);
    b[0] = 0x11;
    b[1] = (unsigned char)(units - 1);
    // Options of at most 255 data bytes each; a lone byte left is Pad1.
    for (unsigned at = 2; at < len;) {
      const unsigned left = len - at;
      if (left == 1) {
        b[at++] = 0;
        continue;
      }
      const unsigned data = left - 2 > 255 ? 255 : left - 2;
      b[at] = 0x1e;
      b[at + 1] = (unsigned char)data;
      at += 2 + data;
    }
  }
};

struct capture {
  int fd = -1;
  capture() {
    fd = (int)sys_socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IPV6));
    TAP_EQ(fd >= 0, 1, "a packet socket for IPv6 frames");
    TAP_EQ(pkt_bind(fd, lo_index, ETH_P_IPV6), 0, "bound to lo");
    // A packet that is due arrives within the send; the wait only bounds
    // a missing one.
    vu_timespec32 tv = {2, 0};
    sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~capture() { sys_close(fd); }
  // The next packet "lo" received (not the copy seen leaving); its length,
  // or a negative error when none comes.
  long next(unsigned char *buf, unsigned size, int flags = 0) {
    for (;;) {
      sockaddr_ll from{};
      int alen = sizeof from;
      long n = sys_recvfrom(fd, buf, size, flags, &from, &alen);
      if (n < 0 || from.pkttype == PACKET_HOST) return n;
    }
  }
  void drain() {
    unsigned char junk[64];
    while (sys_recv(fd, junk, sizeof junk, MSG_DONTWAIT) >= 0) {
    }
  }
};

sockaddr_in6 loopback(unsigned short port) {
  sockaddr_in6 a{};
  a.family = AF_INET6;
  a.port = port;
  a.addr.b[15] = 1;
  return a;
}

// The socket kinds a program sends options on: a UDP socket to a bound
// receiver, and a raw socket of the experimental protocol.
struct sender {
  bool raw;
  int tx = -1, rx = -1;
  sockaddr_in6 to{};
  explicit sender(bool raw_) : raw(raw_) { open(); }
  ~sender() { close(); }
  void open() {
    if (raw) {
      tx = (int)sys_socket(AF_INET6, SOCK_RAW, RAW_PROTO);
      rx = (int)sys_socket(AF_INET6, SOCK_RAW, RAW_PROTO);
      to = loopback(0);
    } else {
      tx = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
      rx = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
      sockaddr_in6 a = loopback(0);
      int len = sizeof a;
      sys_bind(rx, &a, sizeof a);
      sys_getsockname(rx, &a, &len);
      to = a;
    }
  }
  void close() {
    sys_close(tx);
    sys_close(rx);
  }
  int proto() const { return raw ? RAW_PROTO : NH_UDP; }
  unsigned transport_len() const { return raw ? 0 : 8; }
};

// Appends a control message of level IPv6.
unsigned cmsg_put(unsigned char *buf, unsigned used, int type, const void *data, unsigned len) {
  vu_cmsghdr h = {(unsigned)sizeof(vu_cmsghdr) + len, IPPROTO_IPV6, type};
  memcpy(buf + used, &h, sizeof h);
  memcpy(buf + used + sizeof h, data, len);
  return used + (((unsigned)sizeof h + len + 3) & ~3u);
}

long send_with(sender &s, const void *data, unsigned len, const unsigned char *control, unsigned clen,
               int flags = 0) {
  vu_iovec iov = {(void *)data, len};
  vu_msghdr m = {&s.to, sizeof s.to, &iov, 1, clen ? (void *)control : nullptr, clen, 0};
  return sys_sendmsg(s.tx, &m, flags);
}

unsigned char pkt[70000], payload[4096];

// Checks one captured packet: the fixed header's payload length, then each
// expected header in order (byte for byte but the next-header byte), then
// the transport and the payload.
void check_packet(const char *what, long n, const sender &s, const exthdr *const *want, int nwant,
                  unsigned plen) {
  if (!tap_ok(n >= 40, "%s: a packet is captured", what)) return;
  unsigned total = 40 + s.transport_len() + plen;
  for (int i = 0; i < nwant; i++) total += want[i]->len;
  TAP_EQ(n, total, "%s: its length is the headers given and the payload", what);
  TAP_EQ((pkt[4] << 8 | pkt[5]) + 40, n, "%s: the payload length field covers it", what);
  unsigned off = 40;
  int next = pkt[6];
  bool same = true;
  for (int i = 0; i < nwant && same; i++) {
    if (off + want[i]->len > (unsigned)n) {
      same = false;
      break;
    }
    same = memcmp(pkt + off + 1, want[i]->b + 1, want[i]->len - 1) == 0;
    if (!same) tap_diag("  header %d at %u: %02x %02x %02x %02x %02x %02x %02x %02x", i, off, pkt[off],
                        pkt[off + 1], pkt[off + 2], pkt[off + 3], pkt[off + 4], pkt[off + 5], pkt[off + 6],
                        pkt[off + 7]);
    next = pkt[off];
    off += want[i]->len;
  }
  tap_ok(same, "%s: every header is the one given", what);
  TAP_EQ(next, s.proto(), "%s: the last header names the transport", what);
  if (off + s.transport_len() + plen <= (unsigned)n)
    TAP_EQ(memcmp(pkt + off + s.transport_len(), payload, plen), 0, "%s: the payload follows", what);
}

// What a header chain's next-header values are, the first from the fixed
// header: hop-by-hop first when given, then the destination options.
void check_chain(const char *what, const exthdr *hop, const exthdr *dst) {
  int next = pkt[6];
  unsigned off = 40;
  if (hop) {
    TAP_EQ(next, NH_HOP, "%s: hop-by-hop options first", what);
    next = pkt[off];
    off += hop->len;
  }
  if (dst) TAP_EQ(next, NH_DEST, "%s: then destination options", what);
}

exthdr hop8, hop32, dst32, dst8, dst0_16, dst_big, sticky_hop, sticky_dst;

void set_headers() {
  hop8.make(1, 'h');
  hop32.make(4, 'H');
  dst32.make(4, 0xab);
  dst8.make(1, 'd');
  dst0_16.make(2, 'r');
  dst_big.make(128, 'B');  // 1 KiB
  sticky_hop.make(3, 's');
  sticky_dst.make(2, 't');
}

struct combo {
  const char *name;
  const exthdr *hop, *dst0, *dst1;
};

// The kinds alone and together as control messages; the destination
// options meant for a routing header's hops go out only with one, which no
// program may give.
const combo combos[] = {
    {"IPV6_DSTOPTS 32 bytes", nullptr, nullptr, &dst32},
    {"IPV6_DSTOPTS 1 KiB", nullptr, nullptr, &dst_big},
    {"IPV6_HOPOPTS 8 bytes", &hop8, nullptr, nullptr},
    {"IPV6_HOPOPTS 32 bytes", &hop32, nullptr, nullptr},
    {"IPV6_RTHDRDSTOPTS alone", nullptr, &dst0_16, nullptr},
    {"hop-by-hop and destination options", &hop32, nullptr, &dst8},
    {"all three", &hop8, &dst0_16, &dst32},
};

void send_and_compare(bool raw) {
  const char *kind = raw ? "raw" : "UDP";
  for (unsigned i = 0; i < sizeof payload; i++) payload[i] = (unsigned char)(i * 13 + 5);
  for (const combo &c : combos) {
    for (int sticky = 0; sticky < 3; sticky++) {
      // 0: control messages; 1: sticky options; 2: sticky options that the
      // control messages replace.
      capture cap;
      sender s(raw);
      char what[160];
      static const char *const how[] = {"control messages", "sticky options", "messages over sticky options"};
      snprintf(what, sizeof what, "%s, %s, %s", kind, c.name, how[sticky]);
      unsigned char control[4096];
      unsigned clen = 0;
      if (sticky >= 1) {
        const exthdr *sh = sticky == 1 ? c.hop : &sticky_hop;
        const exthdr *sd0 = sticky == 1 ? c.dst0 : &dst0_16;
        const exthdr *sd1 = sticky == 1 ? c.dst1 : &sticky_dst;
        long r = 0;
        if (sh) r |= sys_setsockopt(s.tx, IPPROTO_IPV6, IPV6_HOPOPTS, sh->b, (int)sh->len);
        if (sd0) r |= sys_setsockopt(s.tx, IPPROTO_IPV6, IPV6_RTHDRDSTOPTS, sd0->b, (int)sd0->len);
        if (sd1) r |= sys_setsockopt(s.tx, IPPROTO_IPV6, IPV6_DSTOPTS, sd1->b, (int)sd1->len);
        TAP_EQ(r, 0, "%s: the sticky options are taken", what);
      }
      if (sticky != 1) {
        if (c.hop) clen = cmsg_put(control, clen, IPV6_HOPOPTS, c.hop->b, c.hop->len);
        if (c.dst0) clen = cmsg_put(control, clen, IPV6_RTHDRDSTOPTS, c.dst0->b, c.dst0->len);
        if (c.dst1) clen = cmsg_put(control, clen, IPV6_DSTOPTS, c.dst1->b, c.dst1->len);
      }
      const unsigned plen = 100;
      // Several sends: a copy pointing at freed or foreign memory shows as
      // different bytes or an oops in one of them.
      for (int k = 0; k < 3; k++) {
        TAP_EQ(send_with(s, payload, plen, control, clen), plen, "%s: sent", what);
        long n = cap.next(pkt, sizeof pkt);
        const exthdr *want[2];
        int nwant = 0;
        if (c.hop) want[nwant++] = c.hop;
        if (c.dst1) want[nwant++] = c.dst1;
        if (k == 0) {
          check_packet(what, n, s, want, nwant, plen);
          check_chain(what, c.hop, c.dst1);
        } else {
          unsigned total = 40 + s.transport_len() + plen;
          for (int j = 0; j < nwant; j++) total += want[j]->len;
          TAP_EQ(n, total, "%s: send %d is the same", what, k + 1);
        }
        long got = sys_recv(s.rx, pkt, sizeof pkt, MSG_DONTWAIT);
        TAP_EQ(got, plen, "%s: the receiving socket reads the payload", what);
      }
    }
  }
}

// Corked: the first send's options go with the whole datagram.
void corked_options(bool raw) {
  const char *kind = raw ? "raw" : "UDP";
  capture cap;
  sender s(raw);
  unsigned char control[256];
  unsigned clen = cmsg_put(control, 0, IPV6_DSTOPTS, dst32.b, dst32.len);
  clen = cmsg_put(control, clen, IPV6_HOPOPTS, hop8.b, hop8.len);
  TAP_EQ(send_with(s, payload, 300, control, clen, MSG_MORE), 300, "%s corked: 300 bytes with options", kind);
  TAP_EQ(send_with(s, payload + 300, 200, nullptr, 0, 0), 200, "%s corked: 200 more end it", kind);
  long n = cap.next(pkt, sizeof pkt);
  const exthdr *want[] = {&hop8, &dst32};
  char what[64];
  snprintf(what, sizeof what, "%s corked", kind);
  check_packet(what, n, s, want, 2, 500);
  // A corked send of nothing queues nothing: the next send sets the
  // datagram up anew, with its own options.
  TAP_EQ(send_with(s, payload, 0, control, clen, MSG_MORE), 0, "%s corked: nothing, more to come", kind);
  clen = cmsg_put(control, 0, IPV6_DSTOPTS, dst8.b, dst8.len);
  TAP_EQ(send_with(s, payload, 40, control, clen, 0), 40, "%s corked: then 40 bytes with other options", kind);
  const exthdr *want2[] = {raw ? &dst8 : &hop8, &dst32};
  snprintf(what, sizeof what, "%s after an empty corked send", kind);
  // A UDP datagram keeps the options of its first send.
  check_packet(what, cap.next(pkt, sizeof pkt), s, want2, raw ? 1 : 2, 40);
}

void refusals() {
  sender s(false);
  exthdr rt;
  rt.make(2, 0);
  rt.b[2] = 0;  // type 0
  rt.b[3] = 1;
  TAP_EQ(sys_setsockopt(s.tx, IPPROTO_IPV6, IPV6_RTHDR, rt.b, (int)rt.len), -EINVAL,
         "a sticky routing header is refused");
  unsigned char control[64];
  unsigned clen = cmsg_put(control, 0, IPV6_RTHDR, rt.b, rt.len);
  TAP_EQ(send_with(s, payload, 10, control, clen), -EINVAL, "a routing header as a control message is refused");
  // A header longer than its message.
  exthdr h;
  h.make(4, 'x');
  clen = cmsg_put(control, 0, IPV6_DSTOPTS, h.b, 16);
  TAP_EQ(send_with(s, payload, 10, control, clen), -EINVAL, "options longer than their message are refused");
  clen = cmsg_put(control, 0, IPV6_HOPOPTS, hop8.b, hop8.len);
  clen = cmsg_put(control, clen, IPV6_HOPOPTS, hop8.b, hop8.len);
  TAP_EQ(send_with(s, payload, 10, control, clen), -EINVAL, "hop-by-hop options twice are refused");
}

// A second destination-options message replaces the first: the room the
// datagram keeps for headers is what goes out.
void repeated_message() {
  for (int raw = 0; raw < 2; raw++) {
    capture cap;
    sender s(raw);
    unsigned char control[512];
    unsigned clen = cmsg_put(control, 0, IPV6_DSTOPTS, dst32.b, dst32.len);
    clen = cmsg_put(control, clen, IPV6_DSTOPTS, dst8.b, dst8.len);
    clen = cmsg_put(control, clen, IPV6_RTHDRDSTOPTS, dst0_16.b, dst0_16.len);
    clen = cmsg_put(control, clen, IPV6_RTHDRDSTOPTS, dst0_16.b, dst0_16.len);
    TAP_EQ(send_with(s, payload, 64, control, clen), 64, "%s: two destination-options messages", raw ? "raw" : "UDP");
    const exthdr *want[] = {&dst8};
    check_packet(raw ? "raw, the second replaces the first" : "UDP, the second replaces the first",
                 cap.next(pkt, sizeof pkt), s, want, 1, 64);
  }
}

// --- the seeded run -------------------------------------------------------

rng gen;
unsigned rnd() { return gen.next(); }
unsigned rnd(unsigned n) { return gen.below(n); }

// A random header: mostly well formed, sometimes with a length field that
// disagrees with the bytes given.
unsigned random_header(unsigned char *b) {
  unsigned units = 1 + (rnd(8) ? rnd(6) : rnd(40));
  unsigned len = units * 8;
  for (unsigned i = 0; i < len; i++) b[i] = (unsigned char)rnd();
  b[1] = (unsigned char)(units - 1);
  if (!rnd(8)) b[1] = (unsigned char)rnd();
  if (!rnd(10)) len = rnd(len + 8);
  return len;
}

// Walks a captured packet's headers: each extension header must lie inside
// the packet and the payload length must be what was captured.
bool chain_sane(long n) {
  if (n < 40) return false;
  if ((pkt[4] << 8 | pkt[5]) + 40 != n) return false;
  unsigned off = 40;
  int next = pkt[6];
  for (int guard = 0; guard < 16; guard++) {
    if (next == NH_HOP || next == NH_DEST || next == NH_ROUTING) {
      if (off + 8 > (unsigned)n) return false;
      unsigned len = (pkt[off + 1] + 1u) * 8;
      if (off + len > (unsigned)n) return false;
      next = pkt[off];
      off += len;
    } else if (next == NH_FRAGMENT) {
      if (off + 8 > (unsigned)n) return false;
      next = pkt[off];
      off += 8;
    } else {
      return true;
    }
  }
  return false;
}

void seeded_run(unsigned seed, unsigned ops) {
  gen.s = seed * 2654435761u + 1;
  capture cap;
  sender udp(false), raw(true);
  sender *socks[2] = {&udp, &raw};
  static unsigned char control[8192], hdr[2048];
  static const int sticky_types[] = {IPV6_HOPOPTS, IPV6_RTHDRDSTOPTS, IPV6_DSTOPTS, IPV6_RTHDR};
  static const int cmsg_types[] = {IPV6_HOPOPTS, IPV6_RTHDRDSTOPTS, IPV6_DSTOPTS, IPV6_RTHDR, IPV6_2292HOPOPTS,
                                   IPV6_2292DSTOPTS, IPV6_2292RTHDR, IPV6_HOPLIMIT, IPV6_TCLASS, IPV6_DONTFRAG};
  unsigned sent = 0, captured = 0, bad = 0;
  for (unsigned op = 0; op < ops; op++) {
    sender *s = socks[rnd(2)];
    const unsigned what = rnd(16);
    if (what < 3) {
      // A sticky option set, replaced or removed.
      unsigned len = rnd(6) ? random_header(hdr) : 0;
      (void)sys_setsockopt(s->tx, IPPROTO_IPV6, sticky_types[rnd(4)], len ? hdr : nullptr, (int)len);
    } else if (what < 13) {
      unsigned clen = 0;
      const unsigned count = rnd(5);
      for (unsigned k = 0; k < count; k++) {
        const int type = cmsg_types[rnd(sizeof cmsg_types / sizeof cmsg_types[0])];
        if (type == IPV6_HOPLIMIT || type == IPV6_TCLASS || type == IPV6_DONTFRAG) {
          int v = (int)rnd(300) - 2;
          clen = cmsg_put(control, clen, type, &v, 4);
        } else {
          unsigned len = random_header(hdr);
          if (clen + len + 16 > sizeof control) break;
          clen = cmsg_put(control, clen, type, hdr, len);
        }
      }
      const unsigned plen = rnd(4) ? rnd(600) : rnd(3000);
      const int flags = !rnd(6) ? MSG_MORE : 0;
      if (send_with(*s, payload, plen, control, clen, flags) >= 0) sent++;
    } else if (what == 13) {
      int v = (int)rnd(2);
      if (!s->raw) (void)sys_setsockopt(s->tx, SOL_UDP, UDP_CORK, &v, sizeof v);
    } else if (what == 14 && !rnd(20)) {
      s->close();
      s->open();
    } else {
      (void)send_with(*s, payload, rnd(200), nullptr, 0, 0);
    }
    // Whatever went out: every header inside its packet.
    for (;;) {
      long n = cap.next(pkt, sizeof pkt, MSG_DONTWAIT);
      if (n < 0) break;
      captured++;
      if (!chain_sane(n)) {
        if (bad++ < 5) tap_diag("  op %u: a packet of %ld bytes whose headers do not add up", op, n);
      }
    }
    for (sender *t : socks) {
      while (sys_recv(t->rx, pkt, sizeof pkt, MSG_DONTWAIT) >= 0) {
      }
    }
  }
  printf("exthdr-fuzz: seed %u: %u operations, %u sends, %u packets\n", seed, ops, sent, captured);
  TAP_EQ(bad, 0, "seed %u: every packet's headers add up to its length", seed);
  TAP_EQ(captured > ops / 4, 1, "seed %u: packets went out", seed);
}

void udp_cases() { send_and_compare(false); }
void raw_cases() { send_and_compare(true); }
void corked_cases() {
  corked_options(false);
  corked_options(true);
}

const tap_case cases[] = {
    {"UDP: each kind alone and together", udp_cases},
    {"raw: each kind alone and together", raw_cases},
    {"corked datagrams", corked_cases},
    {"a repeated message", repeated_message},
    {"refusals", refusals},
};

}  // namespace

int main(int, char **, char **envp) {
  hold_std_descriptors("/", O_RDONLY);
  TAP_EQ(if_set_up(0, "lo", true), 0, "lo is up");
  lo_index = if_index(0, "lo");
  set_headers();
  const unsigned seed = env_number(envp, "exthdrseed", 0);
  if (seed) {
    seeded_run(seed, env_number(envp, "exthdrops", 20000));
    return tap_finish();
  }
  for (const tap_case &c : cases) {
    tap_diag("%s", c.name);
    c.run();
  }
  return tap_finish();
}
