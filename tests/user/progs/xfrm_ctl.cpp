// xfrm_ctl: the board's IPsec client. It speaks the test key manager's
// requests (tests/modules/include/xfrm_km_msg.h) over a netlink socket of
// protocol 6, which loads the key manager on first use, and prints one line
// per object. Its words follow the usual IPsec configuration tool:
//   xfrm_ctl state add|update|get|delete|allocspi|flush|list|count ...
//   xfrm_ctl policy add|update|get|delete|flush|list|count ...
//   xfrm_ctl monitor SECONDS: "monitor: listening" once subscribed, then the events
//   xfrm_ctl encap-listen PORT 1|2 SECONDS: a UDP socket on PORT with ESP-in-UDP
//     encapsulation of that type (option 100 of level 17); prints each
//     datagram that reaches it (after "encap-listen: listening" once
//     bound) until the closing one, 00 00 00 00 "END!", or SECONDS, then
//     "encap-listen: N datagrams" (the closing one not counted)
// A failure prints "xfrm_ctl: error -N" and exits 1.
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

#include "../../modules/include/xfrm_km_msg.h"

namespace {

using namespace xkm;

constexpr int AF_NETLINK_ = 16, SOCK_RAW_ = 3, NETLINK_XFRM_ = 6;
constexpr unsigned short F_REQUEST = 1, F_ACK = 4;
constexpr int SOL_NETLINK_ = 270, NETLINK_ADD_MEMBERSHIP_ = 1;

// Takes a negative errno and ends the whole process from any depth, so parsers and request code
// need no error path back to main. The line goes to standard output, where xfrm_check matches it:
// -2 prints "xfrm_ctl: error -2".
[[noreturn]] void fail(long err) {
  printf("xfrm_ctl: error %ld\n", err);
  vu_syscall(NR_exit_group, 1);
  __builtin_unreachable();
}
// A bad command line reports the same -22 as a request that the kernel refuses as invalid.
[[noreturn]] void usage() { fail(-22); }

// Accepts decimal, or hex after 0x, and the entire string must be digits: an empty string, "0x"
// alone and "12a" fail. A leading zero does not mean octal, so "010" is 10. *out is written on
// success only.
bool parse_u32(const char *s, u32 *out) {
  if (!s || !*s) return false;
  u32 base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
    if (!*s) return false;
  }
  unsigned long long v = 0;
  for (; *s; s++) {
    u32 d;
    if (*s >= '0' && *s <= '9')
      d = (u32)(*s - '0');
    else if (base == 16 && *s >= 'a' && *s <= 'f')
      d = (u32)(*s - 'a' + 10);
    else if (base == 16 && *s >= 'A' && *s <= 'F')
      d = (u32)(*s - 'A' + 10);
    else
      return false;
    if (d >= base) return false;
    v = v * base + d;
    // Checked after each digit, so v is at most 0xffffffff before the next step and the 64-bit
    // product cannot overflow. "0xffffffff" passes and "0x100000000" is refused.
    if (v > 0xffffffffull) return false;
  }
  *out = (u32)v;
  return true;
}
// For words that must be numbers: it returns a valid value or does not return at all.
u32 num(const char *s) {
  u32 v;
  if (!parse_u32(s, &v)) usage();
  return v;
}

u32 htonl_(u32 v) { return v; }  // the board is big-endian
u16 htons_(u16 v) { return v; }

// An IPv4 or IPv6 address; its family through *family.
bool parse_addr(const char *s, addr *a, u16 *family) {
  // An IPv4 address fills w[0] only, so the other three words must be cleared here.
  memset(a, 0, sizeof(*a));
  if (!strchr(s, ':')) {
    u32 v = 0;
    int parts = 0;
    const char *p = s;
    while (parts < 4) {
      u32 octet = 0;
      int digits = 0;
      while (*p >= '0' && *p <= '9') {
        octet = octet * 10 + (u32)(*p++ - '0');
        if (++digits > 3 || octet > 255) return false;
      }
      if (!digits) return false;
      v = v << 8 | octet;
      parts++;
      if (parts < 4 && *p++ != '.') return false;
    }
    if (*p) return false;
    a->w[0] = htonl_(v);
    *family = 2;
    return true;
  }
  // IPv6: groups of up to four hex digits, one "::" for a run of zeros.
  u16 head[8], tail[8];
  // Groups before the "::" collect in head and those after it in tail, because the length of the
  // zero run is known only once the whole string has been read.
  int nh = 0, nt = 0;
  bool gap = false;
  const char *p = s;
  // A leading "::" is taken here, since the loop demands at least one digit in each group.
  if (p[0] == ':' && p[1] == ':') {
    gap = true;
    p += 2;
  }
  while (*p) {
    u32 g = 0;
    int digits = 0;
    while (*p && *p != ':') {
      char c = *p++;
      u32 d;
      if (c >= '0' && c <= '9')
        d = (u32)(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = (u32)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = (u32)(c - 'A' + 10);
      else
        return false;
      g = g << 4 | d;
      if (++digits > 4) return false;
    }
    if (!digits) return false;
    if (gap) {
      if (nt >= 8) return false;
      tail[nt++] = (u16)g;
    } else {
      if (nh >= 8) return false;
      head[nh++] = (u16)g;
    }
    if (*p == ':') {
      p++;
      // A second colon marks the gap, which may occur once. A single colon at the end is refused,
      // while "fe80::" is accepted.
      if (*p == ':') {
        if (gap) return false;
        gap = true;
        p++;
      } else if (!*p) {
        return false;
      }
    }
  }
  // Without a gap there must be exactly eight groups. With one there may be at most seven, so that
  // "::" stands for at least one zero group.
  if (nh + nt > 8 || (!gap && nh != 8) || (gap && nh + nt == 8)) return false;
  u16 g[8] = {};
  for (int i = 0; i < nh; i++) g[i] = head[i];
  // The tail is aligned to the end. For "fe80::1", g[0] is 0xfe80 and g[7] is 1, which gives w[0]
  // = 0xfe800000 and w[3] = 1.
  for (int i = 0; i < nt; i++) g[8 - nt + i] = tail[i];
  for (int i = 0; i < 4; i++) a->w[i] = (u32)g[2 * i] << 16 | g[2 * i + 1];
  *family = AF_INET6;
  return true;
}

// IPv6 comes out with all eight groups and no "::", so fe80::1 prints as fe80:0:0:0:0:0:0:1. The
// longest form has 39 characters, which fits the callers' 48 bytes. A family other than AF_INET6
// prints as IPv4.
void format_addr(char *buf, unsigned n, const addr &a, u16 family) {
  if (family == AF_INET6) {
    unsigned off = 0;
    for (int i = 0; i < 8; i++) {
      // Each word holds two groups: an even i takes the upper half, an odd i the lower.
      u32 g = (a.w[i / 2] >> (i % 2 ? 0 : 16)) & 0xffff;
      off += (unsigned)snprintf(buf + off, n - off, i ? ":%x" : "%x", g);
    }
    return;
  }
  u32 v = a.w[0];
  snprintf(buf, n, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// "A/N" or "A" (the whole address).
void parse_prefix(const char *s, addr *a, u8 *plen, u16 *family) {
  char buf[64];
  size_t n = strlen(s);
  if (n >= sizeof buf) usage();
  memcpy(buf, s, n + 1);
  char *slash = strchr(buf, '/');
  if (slash) *slash = 0;
  if (!parse_addr(buf, a, family)) usage();
  u32 max = *family == 2 ? 32 : 128;
  u32 l = max;
  // /0 is valid, while /33 is refused for IPv4 and /129 for IPv6. Address bits beyond the prefix
  // are passed on unmasked.
  if (slash && (!parse_u32(slash + 1, &l) || l > max)) usage();
  *plen = (u8)l;
}

// An unknown word ends in usage(), which does not return, so no value is needed after it. The mode
// and direction parsers work the same way.
u8 parse_proto(const char *s) {
  if (!strcmp(s, "esp")) return 50;
  if (!strcmp(s, "ah")) return 51;
  if (!strcmp(s, "comp")) return 108;
  usage();
}
u8 parse_mode(const char *s) {
  if (!strcmp(s, "transport")) return 0;
  if (!strcmp(s, "tunnel")) return 1;
  if (!strcmp(s, "beet")) return 4;
  usage();
}
const char *mode_name(u8 m) { return m == 0 ? "transport" : m == 1 ? "tunnel" : m == 4 ? "beet" : "?"; }
u8 parse_dir(const char *s) {
  if (!strcmp(s, "in") || !strcmp(s, "0")) return 0;
  if (!strcmp(s, "out") || !strcmp(s, "1")) return 1;
  if (!strcmp(s, "fwd") || !strcmp(s, "2")) return 2;
  usage();
}

// A cursor over the command line that the parsers share by reference. peek() and is() look without
// moving; next() consumes a word and exits with the usage error at the end, so its callers never
// get a null pointer.
struct args {
  int argc;
  char **argv;
  int i;
  const char *peek() const { return i < argc ? argv[i] : nullptr; }
  bool is(const char *w) const { return i < argc && !strcmp(argv[i], w); }
  const char *next() {
    if (i >= argc) usage();
    return argv[i++];
  }
};

// SEL: src P dst P [proto N] [sport N] [dport N] [dev IF]
void parse_sel(args &a, selector *sel) {
  // Fields whose words are left out stay zero, and the port masks tell whether a port was given.
  memset(sel, 0, sizeof(*sel));
  u16 f1 = 0, f2 = 0;
  if (strcmp(a.next(), "src")) usage();
  parse_prefix(a.next(), &sel->saddr, &sel->prefixlen_s, &f1);
  if (strcmp(a.next(), "dst")) usage();
  parse_prefix(a.next(), &sel->daddr, &sel->prefixlen_d, &f2);
  if (f1 != f2) usage();
  sel->family = f1;
  // The optional words may come in any order. The first unknown one ends the selector and stays
  // unconsumed for the caller, such as the "dir" that policy commands require next.
  for (;;) {
    if (a.is("proto")) {
      a.i++;
      sel->proto = (u8)num(a.next());
    } else if (a.is("sport")) {
      a.i++;
      sel->sport = htons_((u16)num(a.next()));
      sel->sport_mask = 0xffff;
    } else if (a.is("dport")) {
      a.i++;
      sel->dport = htons_((u16)num(a.next()));
      sel->dport_mask = 0xffff;
    } else if (a.is("dev")) {
      a.i++;
      char path[64];
      const char *dev = a.next();
      if (strlen(dev) > 16) usage();
      // The interface name is turned into its index through sysfs, so /sys has to be mounted. A
      // name without such a file gives -19. With 16 characters at most, the path needs 40 bytes
      // including its terminator.
      snprintf(path, sizeof path, "/sys/class/net/%s/ifindex", dev);
      long fd = sys_open(path, 0);
      if (fd < 0) fail(-19);
      char b[16] = {};
      long r = sys_read((int)fd, b, sizeof b - 1);
      sys_close((int)fd);
      u32 idx = 0;
      // Stops at the newline that ends the sysfs value; a failed read leaves the index at 0.
      for (long k = 0; k < r && b[k] >= '0' && b[k] <= '9'; k++) idx = idx * 10 + (u32)(b[k] - '0');
      sel->ifindex = (int)idx;
    } else {
      return;
    }
  }
}

// Returns false and consumes nothing when the next word is not "limit", so the option loops can
// try it last and treat false as an unknown word. Values go through num() and so stay within 32
// bits, although the fields are wider.
bool parse_limit(args &a, lifetime *l) {
  if (!a.is("limit")) return false;
  a.i++;
  const char *w = a.next();
  u64 v = num(a.next());
  if (!strcmp(w, "time-soft"))
    l->soft_add = v;
  else if (!strcmp(w, "time-hard"))
    l->hard_add = v;
  else if (!strcmp(w, "time-use-soft"))
    l->soft_use = v;
  else if (!strcmp(w, "time-use-hard"))
    l->hard_use = v;
  else if (!strcmp(w, "packet-soft"))
    l->soft_packets = v;
  else if (!strcmp(w, "packet-hard"))
    l->hard_packets = v;
  else
    usage();
  return true;
}

// Opens and binds the netlink socket for both requests and the monitor; a failure ends the
// program. The address stays zero, so the kernel assigns the port id and no event group is joined
// yet.
int open_socket() {
  long fd = sys_socket(AF_NETLINK_, SOCK_RAW_, NETLINK_XFRM_);
  if (fd < 0) fail(fd);
  sockaddr_nl sa = {};
  sa.family = AF_NETLINK_;
  long r = sys_bind((int)fd, &sa, sizeof sa);
  if (r < 0) fail(r);
  return (int)fd;
}

// Shared by request(), monitor() and encap_listen(). One process runs just one of these commands,
// so they do not disturb each other.
u8 rxbuf[16384];

// xfrm_check compares this line as a whole, so a change to its wording, order or number formats
// must be made there too.
void print_state(const state_info &s) {
  char src[48], dst[48];
  format_addr(src, sizeof src, s.saddr, s.family);
  format_addr(dst, sizeof dst, s.daddr, s.family);
  printf(
      "state src %s dst %s proto %u spi 0x%08x reqid %u mode %s state %u replay-window %u oseq %u iseq %u "
      "replay %u out-of-window %u integrity %u bytes %llu packets %llu\n",
      src, dst, s.proto, s.spi, s.reqid, mode_name(s.mode), s.state, s.replay_window, s.oseq, s.iseq,
      s.replay, s.out_of_window, s.integrity, s.bytes, s.packets);
}

// The direction prints as its number (0 in, 1 out, 2 fwd), and any action other than 0 prints as
// block. This line is also compared whole by xfrm_check.
void print_policy(const policy_info &p) {
  char src[48], dst[48];
  format_addr(src, sizeof src, p.sel.saddr, p.sel.family);
  format_addr(dst, sizeof dst, p.sel.daddr, p.sel.family);
  printf("policy dir %u index %u priority %u action %s src %s/%u dst %s/%u tmpls %u\n", p.dir, p.index,
         p.priority, p.action ? "block" : "allow", src, p.sel.prefixlen_s, dst, p.sel.prefixlen_d, p.ntmpl);
}

// Sends one request and prints its answers until the acknowledgement.
int request(u16 type, const void *payload, unsigned len) {
  int fd = open_socket();
  struct {
    nlmsghdr h;
    u8 body[sizeof(state) + 64];
  } msg = {};
  if (len > sizeof msg.body) usage();
  // The length covers the header and the actual payload, not the whole buffer. The list and count
  // commands have no payload, so their message is the header alone.
  msg.h.len = (u32)(sizeof(nlmsghdr) + len);
  msg.h.type = type;
  // The acknowledgement is requested for successful commands as well, because it is what ends the
  // receive loop below.
  msg.h.flags = F_REQUEST | F_ACK;
  msg.h.seq = 1;
  memcpy(msg.body, payload, len);
  sockaddr_nl kernel = {};
  kernel.family = AF_NETLINK_;
  long r = sys_sendto(fd, &msg, msg.h.len, 0, &kernel, sizeof kernel);
  if (r < 0) fail(r);
  // Answers may come as several messages in one datagram or spread over several datagrams, so the
  // loop ends only at the acknowledgement or at an error.
  for (;;) {
    long n = sys_recv(fd, rxbuf, sizeof rxbuf, 0);
    if (n < 0) fail(n);
    long off = 0;
    while (off + (long)sizeof(nlmsghdr) <= n) {
      auto *h = (nlmsghdr *)(rxbuf + off);
      // A length below the header size would keep the walk from advancing, and one beyond the
      // received bytes would lead it out of the data. Both end the program with -71.
      if (h->len < sizeof(nlmsghdr) || off + (long)h->len > n) fail(-71);
      const u8 *data = rxbuf + off + sizeof(nlmsghdr);
      if (h->type == 2) {  // the acknowledgement: its error first
        int err;
        memcpy(&err, data, sizeof err);
        sys_close(fd);
        return err;
      }
      // An answer carries the type of its request, which selects the structure to read; messages
      // of other types are skipped.
      if (h->type == type) {
        if (type == STATE_GET || type == STATE_LIST || type == STATE_ALLOCSPI) {
          state_info s;
          // Copied into a local object rather than read in place, as the receive buffer is a plain
          // byte array.
          memcpy(&s, data, sizeof s);
          print_state(s);
        } else if (type == POLICY_GET || type == POLICY_LIST) {
          policy_info p;
          memcpy(&p, data, sizeof p);
          print_policy(p);
        } else if (type == SAD_INFO) {
          sad_info s;
          memcpy(&s, data, sizeof s);
          printf("sad count %u hmask %u max %u\n", s.count, s.hmask, s.max);
        } else if (type == SPD_INFO) {
          spd_info s;
          memcpy(&s, data, sizeof s);
          printf("spd in %u out %u fwd %u sin %u sout %u sfwd %u hmask %u max %u\n", s.v[0], s.v[1], s.v[2],
                 s.v[3], s.v[4], s.v[5], s.v[6], s.v[7]);
        }
      }
      // Messages start at multiples of four: a length of 37 moves on by 40.
      off += (long)((h->len + 3) & ~3u);
    }
  }
}

// ID: src A dst B proto esp|ah|comp spi SPI
void parse_id(args &a, addr *src, addr *dst, u16 *family, u8 *proto, u32 *spi) {
  u16 f1, f2;
  // The words are consumed from left to right, and a mismatch stops at once. These are plain
  // addresses without a prefix length, and both must be of one family.
  if (strcmp(a.next(), "src") || !parse_addr(a.next(), src, &f1)) usage();
  if (strcmp(a.next(), "dst") || !parse_addr(a.next(), dst, &f2) || f1 != f2) usage();
  *family = f1;
  if (strcmp(a.next(), "proto")) usage();
  *proto = parse_proto(a.next());
  // allocspi passes a null pointer, since there the SPI is the result and not part of the input.
  if (spi) {
    if (strcmp(a.next(), "spi")) usage();
    *spi = htonl_(num(a.next()));
  }
}

// Writes the key bytes to out and their count to *len. An odd number of digits or more than max
// bytes is refused.
void parse_hex(const char *s, u8 *out, u32 max, u32 *len) {
  if (s[0] == '0' && s[1] == 'x') s += 2;
  size_t n = strlen(s);
  if (n % 2 || n / 2 > max) usage();
  for (size_t i = 0; i < n / 2; i++) {
    // Each pair is made into a small hex number for num(), which also refuses characters that are
    // not hex digits. "0x0a1b" gives the bytes 0x0a and 0x1b and a length of 2.
    char pair[5] = {'0', 'x', s[2 * i], s[2 * i + 1], 0};
    out[i] = (u8)num(pair);
  }
  *len = (u32)(n / 2);
}

int state_cmd(args &a) {
  const char *verb = a.next();
  if (!strcmp(verb, "add") || !strcmp(verb, "update")) {
    // Zeroed first, so an option that is not given goes out as 0; the mode is then transport.
    state m = {};
    parse_id(a, &m.saddr, &m.daddr, &m.family, &m.proto, &m.spi);
    // Options come in any order, and a repeated one overwrites the earlier value. Each branch
    // steps over the keyword and then takes its arguments with next().
    while (a.peek()) {
      if (a.is("reqid")) {
        a.i++;
        m.reqid = num(a.next());
      } else if (a.is("mode")) {
        a.i++;
        m.mode = parse_mode(a.next());
      } else if (a.is("replay-window")) {
        a.i++;
        u32 w = num(a.next());
        if (w > 255) usage();
        m.replay_window = (u8)w;
      } else if (a.is("flag")) {
        a.i++;
        const char *f = a.next();
        if (!strcmp(f, "esn"))
          m.flags |= 0x80;
        else if (!strcmp(f, "wildcard"))
          m.flags |= 8;
        else
          usage();
      } else if (a.is("enc")) {
        a.i++;
        const char *alg = a.next();
        // The name must be shorter than its field. As the structure starts zeroed, at least one
        // zero byte then follows the copied name.
        if (strlen(alg) >= sizeof m.ealg) usage();
        memcpy(m.ealg, alg, strlen(alg));
        parse_hex(a.next(), m.ekey, sizeof m.ekey, &m.ekey_len);
      } else if (a.is("auth-trunc")) {
        a.i++;
        const char *alg = a.next();
        if (strlen(alg) >= sizeof m.aalg) usage();
        memcpy(m.aalg, alg, strlen(alg));
        parse_hex(a.next(), m.akey, sizeof m.akey, &m.akey_len);
        m.atrunc_bits = num(a.next());
      } else if (a.is("encap")) {
        a.i++;
        const char *t = a.next();
        if (!strcmp(t, "espinudp"))
          m.encap_type = 2;
        else if (!strcmp(t, "espinudp-nonike"))
          m.encap_type = 1;
        else
          usage();
        m.encap_sport = htons_((u16)num(a.next()));
        m.encap_dport = htons_((u16)num(a.next()));
        u16 f;
        if (!parse_addr(a.next(), &m.encap_oa, &f)) usage();
        m.has_encap = 1;
      } else if (a.is("sel")) {
        a.i++;
        parse_sel(a, &m.sel);
        m.has_sel = 1;
      } else if (!parse_limit(a, &m.lft)) {
        usage();
      }
    }
    // Add and update share one grammar and one structure; only the message type differs.
    return request(!strcmp(verb, "add") ? STATE_ADD : STATE_UPDATE, &m, sizeof m);
  }
  if (!strcmp(verb, "get") || !strcmp(verb, "delete")) {
    state_id m = {};
    addr src;
    // The source address has to be given but is not sent: the request identifies a state by
    // destination, family, protocol and SPI.
    parse_id(a, &src, &m.daddr, &m.family, &m.proto, &m.spi);
    if (a.peek()) usage();
    return request(!strcmp(verb, "get") ? STATE_GET : STATE_DELETE, &m, sizeof m);
  }
  if (!strcmp(verb, "allocspi")) {
    allocspi m = {};
    parse_id(a, &m.saddr, &m.daddr, &m.family, &m.proto, nullptr);
    // Flags record that the bounds were given, because 0 is a usable value: xfrm_check asks for
    // min 0 max 0xffffffff. Whether min exceeds max is left to the kernel, which answers -22.
    bool lo = false, hi = false;
    while (a.peek()) {
      if (a.is("reqid")) {
        a.i++;
        m.reqid = num(a.next());
      } else if (a.is("mode")) {
        a.i++;
        m.mode = parse_mode(a.next());
      } else if (a.is("min")) {
        a.i++;
        m.min = num(a.next());
        lo = true;
      } else if (a.is("max")) {
        a.i++;
        m.max = num(a.next());
        hi = true;
      } else {
        usage();
      }
    }
    if (!lo || !hi) usage();
    return request(STATE_ALLOCSPI, &m, sizeof m);
  }
  if (!strcmp(verb, "flush")) {
    // 255 stands for any protocol, so "flush" and "flush proto any" send the same request.
    state_flush m = {255, {}};
    if (a.is("proto")) {
      a.i++;
      const char *p = a.next();
      m.proto = !strcmp(p, "any") ? 255 : parse_proto(p);
    }
    if (a.peek()) usage();
    return request(STATE_FLUSH, &m, sizeof m);
  }
  if (a.peek()) usage();
  if (!strcmp(verb, "list")) return request(STATE_LIST, nullptr, 0);
  if (!strcmp(verb, "count")) return request(SAD_INFO, nullptr, 0);
  usage();
}

int policy_cmd(args &a) {
  const char *verb = a.next();
  if (!strcmp(verb, "add") || !strcmp(verb, "update")) {
    policy m = {};
    // The selector and the direction come first and are required; the loop below takes the
    // optional words after them.
    parse_sel(a, &m.sel);
    if (strcmp(a.next(), "dir")) usage();
    m.dir = parse_dir(a.next());
    while (a.peek()) {
      if (a.is("priority")) {
        a.i++;
        m.priority = num(a.next());
      } else if (a.is("index")) {
        a.i++;
        m.index = num(a.next());
      } else if (a.is("action")) {
        a.i++;
        const char *w = a.next();
        if (!strcmp(w, "allow"))
          m.action = 0;
        else if (!strcmp(w, "block"))
          m.action = 1;
        else
          usage();
      } else if (a.is("mark")) {
        a.i++;
        char buf[32];
        const char *w = a.next();
        size_t n = strlen(w);
        if (n >= sizeof buf) usage();
        // "0x1/0xff" is split at the slash into value 1 and mask 0xff. Without a slash the mask is
        // all ones, so the whole mark has to match.
        memcpy(buf, w, n + 1);
        char *slash = strchr(buf, '/');
        if (slash) *slash = 0;
        m.mark_v = num(buf);
        m.mark_m = slash ? num(slash + 1) : 0xffffffff;
      } else if (a.is("tmpl")) {
        a.i++;
        // The limit is tested before a slot is taken, so a seventh template ends in the usage
        // error.
        if (m.ntmpl >= 6) usage();
        tmpl &t = m.t[m.ntmpl++];
        u16 f1, f2;
        if (strcmp(a.next(), "src") || !parse_addr(a.next(), &t.saddr, &f1)) usage();
        if (strcmp(a.next(), "dst") || !parse_addr(a.next(), &t.daddr, &f2)) usage();
        if (strcmp(a.next(), "proto")) usage();
        t.proto = parse_proto(a.next());
        bool mode = false;
        // A template ends at the next "tmpl", at "limit" or at a word it does not know. The outer
        // loop looks at that word again, so "priority 5" may follow a template.
        while (a.peek() && !a.is("tmpl") && !a.is("limit")) {
          if (a.is("spi")) {
            a.i++;
            t.spi = htonl_(num(a.next()));
          } else if (a.is("reqid")) {
            a.i++;
            t.reqid = num(a.next());
          } else if (a.is("mode")) {
            a.i++;
            t.mode = parse_mode(a.next());
            mode = true;
          } else if (a.is("level")) {
            a.i++;
            const char *l = a.next();
            if (!strcmp(l, "use"))
              t.optional = 1;
            else if (strcmp(l, "required"))
              usage();
          } else {
            break;
          }
        }
        // The mode has no default here, unlike for states, and a template without one is refused.
        if (!mode) usage();
      } else if (!parse_limit(a, &m.lft)) {
        usage();
      }
    }
    return request(!strcmp(verb, "add") ? POLICY_ADD : POLICY_UPDATE, &m, sizeof m);
  }
  if (!strcmp(verb, "get") || !strcmp(verb, "delete")) {
    policy_id m = {};
    // by_index tells the key manager which key is filled in, the index or the selector. The
    // direction is required with either.
    if (a.is("index")) {
      a.i++;
      m.index = num(a.next());
      m.by_index = 1;
    } else {
      parse_sel(a, &m.sel);
    }
    if (strcmp(a.next(), "dir")) usage();
    m.dir = parse_dir(a.next());
    if (a.peek()) usage();
    return request(!strcmp(verb, "get") ? POLICY_GET : POLICY_DELETE, &m, sizeof m);
  }
  if (a.peek()) usage();
  if (!strcmp(verb, "flush")) return request(POLICY_FLUSH, nullptr, 0);
  if (!strcmp(verb, "list")) return request(POLICY_LIST, nullptr, 0);
  if (!strcmp(verb, "count")) return request(SPD_INFO, nullptr, 0);
  usage();
}

int monitor(args &a) {
  u32 seconds = num(a.next());
  if (a.peek()) usage();
  int fd = open_socket();
  int group = (int)GROUP_EVENTS;
  // Joining the group is what brings in events; the bind in open_socket subscribed to none.
  long r = sys_setsockopt(fd, SOL_NETLINK_, NETLINK_ADD_MEMBERSHIP_, &group, sizeof group);
  if (r < 0) fail(r);
  struct {
    long sec, usec;
  } tv = {0, 200000};
  (void)sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // look at the clock now and then
  // The caller waits for this line before it makes the events.
  printf("monitor: listening\n");
  // The time starts after the line above. The end is checked between receives, so the run may last
  // up to about 200 ms longer than asked.
  long long end = now_ms() + (long long)seconds * 1000;
  while (now_ms() < end) {
    long n = sys_recv(fd, rxbuf, sizeof rxbuf, 0);
    // A timeout is the usual reason for an error here. All errors are passed over, and the loop
    // goes on until the time is up.
    if (n < 0) continue;
    long off = 0;
    while (off + (long)sizeof(nlmsghdr) <= n) {
      auto *h = (nlmsghdr *)(rxbuf + off);
      // A malformed message drops the rest of its datagram and listening goes on, whereas
      // request() ends the program.
      if (h->len < sizeof(nlmsghdr) || off + (long)h->len > n) break;
      const u8 *data = rxbuf + off + sizeof(nlmsghdr);
      // Event types without a branch here are skipped silently. In the expiry lines, hard is 0 for
      // a soft limit and 1 for a hard one.
      if (h->type == EV_EXPIRE) {
        ev_expire e;
        memcpy(&e, data, sizeof e);
        printf("expire spi 0x%08x hard %u\n", e.spi, e.hard);
      } else if (h->type == EV_POLEXPIRE) {
        ev_polexpire e;
        memcpy(&e, data, sizeof e);
        printf("polexpire index %u dir %u hard %u\n", e.index, e.dir, e.hard);
      } else if (h->type == EV_ACQUIRE) {
        ev_acquire e;
        memcpy(&e, data, sizeof e);
        char src[48], dst[48];
        format_addr(src, sizeof src, e.saddr, e.family);
        format_addr(dst, sizeof dst, e.daddr, e.family);
        printf("acquire src %s dst %s proto %u reqid %u\n", src, dst, e.proto, e.reqid);
      } else if (h->type == EV_REPLAY) {
        ev_replay e;
        memcpy(&e, data, sizeof e);
        printf("replay spi 0x%08x iseq %u oseq %u\n", e.spi, e.iseq, e.oseq);
      }
      off += (long)((h->len + 3) & ~3u);
    }
  }
  sys_close(fd);
  return 0;
}

}  // namespace

int encap_listen(args &a) {
  u32 port = num(a.next()), type = num(a.next()), seconds = num(a.next());
  if (a.peek() || port > 65535 || (type != 1 && type != 2)) usage();
  // Family 2 with type 1 is an IPv4 datagram socket in this platform's numbering.
  long fd = sys_socket(2, 1, 0);
  if (fd < 0) fail(fd);
  struct {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
  } me = {2, htons_((u16)port), 0, {}};
  long r = sys_bind((int)fd, &me, sizeof me);
  if (r < 0) fail(r);
  int t = (int)type;
  // The encapsulation type is set before the listening line, so a sender that waits for that line
  // finds the socket ready.
  r = sys_setsockopt((int)fd, 17, 100, &t, sizeof t);
  if (r < 0) fail(r);
  struct {
    long sec, usec;
  } tv = {0, 200000};
  (void)sys_setsockopt((int)fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  printf("encap-listen: listening\n");
  long long end = now_ms() + (long long)seconds * 1000;
  unsigned count = 0;
  while (now_ms() < end) {
    long n = sys_recv((int)fd, rxbuf, sizeof rxbuf, 0);
    // The receive timeout lands here and leads back to the clock test.
    if (n < 0) continue;
    // The sender's last: all it sent before has been through the socket.
    if (n == 8 && !memcmp(rxbuf, "\0\0\0\0END!", 8)) break;
    count++;
    printf("encap-listen: datagram %ld bytes", n);
    // Prints the full length but at most the first eight bytes, enough to recognise a datagram and
    // keep the line short.
    for (long i = 0; i < n && i < 8; i++) printf(" %02x", rxbuf[i]);
    printf("\n");
  }
  printf("encap-listen: %u datagrams\n", count);
  return 0;
}

int main(int argc, char **argv, char **) {
  // The cursor starts at 1 to pass over the program name. A call without words therefore ends in
  // the usage error at the first next().
  args a = {argc, argv, 1};
  const char *what = a.next();
  int err;
  if (!strcmp(what, "state"))
    err = state_cmd(a);
  else if (!strcmp(what, "policy"))
    err = policy_cmd(a);
  else if (!strcmp(what, "monitor"))
    err = monitor(a);
  else if (!strcmp(what, "encap-listen"))
    err = encap_listen(a);
  else
    usage();
  // The commands return 0 or the error from the acknowledgement, so a kernel refusal is reported
  // in the same form as a local failure and exits with 1.
  if (err) fail(err);
  return 0;
}
