// IPv4 configuration requests and their listings (vu/inet_conf.h).
#include <vu/errno.h>
#include <vu/inet_conf.h>
#include <vu/nr.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {


// Shared by dump, rtnl_ack and print_netconf. A callback run by dump must not start another
// request, which would overwrite the messages still being walked.
unsigned char rx[16384];
unsigned rtnl_seq = 5000;

void put_be32(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
unsigned get_be32(const unsigned char *p) {
  return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}
unsigned get_u32(const unsigned char *p) {
  unsigned v;
  memcpy(&v, p, 4);
  return v;
}

// Runs a dump, calling fn for every message of it: 0 or a negated error.
int dump(int fd, rtnl_request &r, void (*fn)(const unsigned char *msg)) {
  if (r.send(fd) < 0) return -EIO;
  for (;;) {
    long n = sys_recv(fd, rx, sizeof rx, 0);
    // 16 bytes are a netlink header; anything shorter, an empty read included, cannot be an
    // answer.
    if (n < 16) return n < 0 ? (int)n : -EIO;
    long off = 0;
    // One receive may bring several messages, and a dump may take several receives; only the done
    // or error message ends it.
    while (off + 16 <= n) {
      auto *h = (const nlmsghdr *)(rx + off);
      if (h->len < 16 || off + h->len > (unsigned long)n) return -EIO;
      if (h->type == NLMSG_DONE) return 0;
      if (h->type == NLMSG_ERROR) {
        // The code after the header is already negated.
        int err;
        memcpy(&err, rx + off + 16, 4);
        return err;
      }
      fn(rx + off);
      // Messages start at multiples of 4, so one of 45 bytes is followed by the next at 48.
      off += (h->len + 3) & ~3u;
    }
  }
}

// Calls fn(type, payload, length) for the attributes after a fixed header.
template <typename F>
void for_attrs(const unsigned char *msg, unsigned hdrlen, F fn) {
  auto *h = (const nlmsghdr *)msg;
  // The fixed header is padded to 4 bytes: lengths 4, 8 and 12 put the first attribute at 20, 24
  // and 28.
  unsigned off = 16 + ((hdrlen + 3) & ~3u);
  while (off + 4 <= h->len) {
    unsigned short alen, atype;
    memcpy(&alen, msg + off, 2);
    memcpy(&atype, msg + off + 2, 2);
    // A length that is too small or runs past the message ends the walk quietly; the first test
    // also keeps the loop moving.
    if (alen < 4 || off + alen > h->len) break;
    // The two top bits of the type are flags (nested, network byte order) and are masked off.
    fn((unsigned short)(atype & 0x3fff), msg + off + 4, (unsigned)(alen - 4));
    off += (alen + 3) & ~3u;
  }
}

size_t append(char *out, size_t size, size_t pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Returns the position the whole text would have reached, even if it was cut. With size 10, five
// characters added at 8 give 13, and later calls then add nothing, so callers can chain without
// checks.
size_t append(char *out, size_t size, size_t pos, const char *fmt, ...) {
  if (pos >= size) return pos;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out + pos, size - pos, fmt, ap);
  va_end(ap);
  return n < 0 ? pos : pos + (size_t)n;
}

const char *route_type_name(unsigned t) {
  static const char *names[] = {"unspec",    "unicast",   "local",       "broadcast", "anycast",
                                "multicast", "blackhole", "unreachable", "prohibit",  "throw",
                                "nat",       "xresolve",  "refused"};
  return t < 13 ? names[t] : "?";
}

void format_addr(const unsigned char *msg, char *out, size_t size) {
  const unsigned char *ifm = msg + 16;
  // The header has room for only eight flag bits; attribute 8, when present, replaces them with
  // the full 32.
  unsigned addr = 0, local = 0, brd = 0, flags = ifm[2];
  unsigned ci[4] = {0, 0, 0, 0};
  char label[16] = "";
  for_attrs(msg, 8, [&](unsigned short type, const unsigned char *p, unsigned len) {
    if (type == 1 && len == 4) addr = get_be32(p);
    if (type == 2 && len == 4) local = get_be32(p);
    if (type == 4 && len == 4) brd = get_be32(p);
    // A label of the full 16 bytes loses its last one to the terminator.
    if (type == 3 && len <= 16) memcpy(label, p, len), label[15] = 0;
    if (type == 8 && len == 4) flags = get_u32(p);
    if (type == 6 && len == 16) memcpy(ci, p, 16);
  });
  char a[16], l[16], b[16];
  size_t pos =
      append(out, size, 0, "%s %u: inet %s/%u", ((const nlmsghdr *)msg)->type == RTM_DELADDR ? "del" : "new",
             get_u32(ifm + 4), format_ip(local, l), ifm[1]);
  // Attribute 1 is the address of the other end on a point-to-point link; elsewhere it equals the
  // local address.
  if (addr != local) pos = append(out, size, pos, " peer %s", format_ip(addr, a));
  if (brd) pos = append(out, size, pos, " brd %s", format_ip(brd, b));
  pos = append(out, size, pos, " scope %u flags 0x%x label %s", ifm[3], flags, label);
  // ci[0] is the preferred and ci[1] the valid lifetime in seconds, all ones meaning without end.
  // Both print as 0 when the message has no lifetimes.
  if (ci[1] == 0xffffffff)
    append(out, size, pos, " valid forever preferred forever");
  else
    append(out, size, pos, " valid %u preferred %u", ci[1], ci[0]);
}

void format_route(const unsigned char *msg, char *out, size_t size) {
  const unsigned char *rtm = msg + 16;
  unsigned dst = 0, gw = 0, prefsrc = 0, oif = 0, table = rtm[4], prio = 0;
  bool has_gw = false, has_src = false;
  for_attrs(msg, 12, [&](unsigned short type, const unsigned char *p, unsigned len) {
    if (type == 1 && len == 4) dst = get_be32(p);
    if (type == 4 && len == 4) oif = get_u32(p);
    if (type == 5 && len == 4) gw = get_be32(p), has_gw = true;
    if (type == 6 && len == 4) prio = get_u32(p);
    if (type == 7 && len == 4) prefsrc = get_be32(p), has_src = true;
    if (type == 15 && len == 4) table = get_u32(p);
  });
  char a[16];
  size_t pos = append(out, size, 0, "%s table %u %s %s/%u",
                      ((const nlmsghdr *)msg)->type == RTM_DELROUTE ? "del" : "new", table,
                      route_type_name(rtm[7]), format_ip(dst, a), rtm[1]);
  // The buffer a can be reused because append has copied its text before format_ip runs again.
  if (has_gw) pos = append(out, size, pos, " via %s", format_ip(gw, a));
  if (oif) pos = append(out, size, pos, " dev %u", oif);
  if (has_src) pos = append(out, size, pos, " src %s", format_ip(prefsrc, a));
  if (prio) pos = append(out, size, pos, " metric %u", prio);
  append(out, size, pos, " scope %u proto %u", rtm[6], rtm[5]);
}

void format_rule(const unsigned char *msg, char *out, size_t size) {
  const unsigned char *frh = msg + 16;
  // Header bytes 1 and 2 are the destination and source prefix lengths. A length of 0 matches any
  // address, so that side is not printed.
  unsigned pref = 0, table = frh[4], src = 0, dst = 0;
  for_attrs(msg, 12, [&](unsigned short type, const unsigned char *p, unsigned len) {
    if (type == 6 && len == 4) pref = get_u32(p);
    if (type == 15 && len == 4) table = get_u32(p);
    if (type == 2 && len == 4) src = get_be32(p);
    if (type == 1 && len == 4) dst = get_be32(p);
  });
  char a[16];
  size_t pos = append(out, size, 0, "rule %u:", pref);
  if (frh[2]) pos = append(out, size, pos, " from %s/%u", format_ip(src, a), frh[2]);
  if (frh[1]) pos = append(out, size, pos, " to %s/%u", format_ip(dst, a), frh[1]);
  if (frh[3]) pos = append(out, size, pos, " tos 0x%x", frh[3]);
  append(out, size, pos, " action %u table %u", frh[7], table);
}

void format_netconf(const unsigned char *msg, char *out, size_t size) {
  static const char *names[] = {
      "", "", "forwarding", "rp_filter", "mc_forwarding", "proxy_neigh", "ignore_routes_with_linkdown"};
  int ifindex = 0;
  // Settings are gathered here first, so that the line can begin with the interface index wherever
  // its attribute stands.
  char rest[160] = "";
  size_t rpos = 0;
  for_attrs(msg, 4, [&](unsigned short type, const unsigned char *p, unsigned len) {
    if (len != 4) return;
    int v = (int)get_u32(p);
    if (type == 1)
      ifindex = v;
    else if (type <= 6)
      rpos = append(rest, sizeof rest, rpos, " %s %d", names[type], v);
  });
  snprintf(out, size, "netconf %d:%s", ifindex, rest);
}

void print_message(const unsigned char *msg) {
  char line[256];
  format_rtnl_message(msg, line, sizeof line);
  printf("%s\n", line);
}

}  // namespace

// len starts behind the 16-byte netlink header. The fixed header of the message type must be added
// next, then the attributes, and send fills in the total length.
rtnl_request::rtnl_request(unsigned short type, unsigned short flags) : len(16) {
  memset(b, 0, sizeof b);
  auto *h = (nlmsghdr *)b;
  h->type = type;
  h->flags = flags;
  h->seq = ++rtnl_seq;
}

// Rounds the length up to 4; the padding is zero because the constructor cleared b. The caller
// must keep the total within b.
rtnl_request &rtnl_request::bytes(const void *p, unsigned n) {
  memcpy(b + len, p, n);
  len += (n + 3) & ~3u;
  return *this;
}

rtnl_request &rtnl_request::attr(unsigned short type, const void *p, unsigned n) {
  // The attribute's length counts its own 4-byte header but not the padding: 5 bytes of data give
  // length 9 and take up 12.
  unsigned short hdr[2] = {(unsigned short)(4 + n), type};
  bytes(hdr, 4);
  return bytes(p, n);
}

rtnl_request &rtnl_request::attr_ip(unsigned short type, unsigned addr) {
  unsigned char a[4];
  put_be32(a, addr);
  return attr(type, a, 4);
}

rtnl_request &rtnl_request::ip(unsigned short type, const char *dotted) {
  unsigned a = 0;
  parse_ip(dotted, &a);
  return attr_ip(type, a);
}

rtnl_request &rtnl_request::str(unsigned short type, const char *s) {
  // The terminating null is part of the attribute.
  return attr(type, s, (unsigned)strlen(s) + 1);
}

rtnl_request &rtnl_request::ifaddr(unsigned char plen, int index, unsigned char scope, unsigned char flags) {
  // Address family (2 is IPv4), prefix length, flags and scope, then the interface index.
  unsigned char ifm[8] = {2, plen, flags, scope, 0, 0, 0, 0};
  memcpy(ifm + 4, &index, 4);
  return bytes(ifm, 8);
}

rtnl_request &rtnl_request::cacheinfo(unsigned preferred, unsigned valid) {
  // The two zeros are the timestamps that end the record.
  unsigned ci[4] = {preferred, valid, 0, 0};
  return attr(6, ci, 16);
}

unsigned rtnl_request::seq() const { return ((const nlmsghdr *)b)->seq; }

long rtnl_request::send(int fd) {
  ((nlmsghdr *)b)->len = len;
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return sys_sendto(fd, b, len, 0, &kernel, sizeof kernel);
}

// Takes the next message on fd as the answer, so none may be waiting there from before. The
// request needs NLM_F_ACK, or a success would send nothing back and the receive would block.
int rtnl_ack(int fd, rtnl_request &r) {
  if (r.send(fd) < 0) return -EIO;
  long n = sys_recv(fd, rx, sizeof rx, 0);
  auto *h = (const nlmsghdr *)rx;
  // An acknowledgement is an error message with code 0. It has at least 36 bytes: its header, the
  // code and the header of the request it answers.
  if (n < 36 || h->type != NLMSG_ERROR) return -EIO;
  int err;
  memcpy(&err, rx + 16, 4);
  return err;
}

long sys_ioctl(int fd, unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, fd, (long)cmd, (long)arg); }

int rtnl_open() {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  // Port id 0 lets the kernel choose one.
  sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
  sys_bind(fd, &a, sizeof a);
  return fd;
}

// Device ioctls go through an IPv4 datagram socket, whose family passes
// the ones it does not handle to the device layer.
int ioctl_socket() {
  // Opened at first use and kept for later calls; a failed open is tried again next time.
  static int fd = -1;
  if (fd < 0) fd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  return fd;
}

int if_index(int, const char *name) {
  int fd = ioctl_socket();
  vu_ifreq r;
  memset(&r, 0, sizeof r);
  // At most 15 bytes are copied, so the cleared record keeps the name terminated.
  memcpy(r.name, name, strnlen(name, 15));
  long err = sys_ioctl(fd, SIOCGIFINDEX, &r);
  if (err < 0) return (int)err;
  int index;
  // The kernel returns the index as an int in the union behind the name, whose first field here is
  // family.
  memcpy(&index, &r.family, 4);
  return index;
}

int if_set_up(int, const char *name, bool up) {
  int fd = ioctl_socket();
  vu_ifreq r;
  memset(&r, 0, sizeof r);
  memcpy(r.name, name, strnlen(name, 15));
  long err = sys_ioctl(fd, SIOCGIFFLAGS, &r);
  if (err < 0) return (int)err;
  // The flags come back in the same place as a short, and bit 0 is "up". They are read first so
  // that the other flags are written back unchanged.
  r.family = up ? (unsigned short)(r.family | 1) : (unsigned short)(r.family & ~1u);
  return (int)sys_ioctl(fd, SIOCSIFFLAGS, &r);
}

bool parse_ip(const char *s, unsigned *addr) {
  unsigned v = 0;
  for (int part = 0; part < 4; part++) {
    if (*s < '0' || *s > '9') return false;
    unsigned octet = 0;
    while (*s >= '0' && *s <= '9') octet = octet * 10 + (unsigned)(*s++ - '0');
    if (octet > 255) return false;
    v = v << 8 | octet;
    if (part < 3 && *s++ != '.') return false;
  }
  if (*s && *s != '/') return false;
  *addr = v;
  return true;
}

bool parse_prefix(const char *s, unsigned *addr, int *plen) {
  if (!parse_ip(s, addr)) return false;
  const char *slash = strchr(s, '/');
  *plen = 32;
  if (slash) {
    int n = 0;
    for (const char *p = slash + 1; *p; p++) {
      if (*p < '0' || *p > '9') return false;
      n = n * 10 + (*p - '0');
    }
    *plen = n;
  }
  return *plen <= 32;
}

const char *format_ip(unsigned a, char buf[16]) {
  snprintf(buf, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return buf;
}

int rtnl_addr_add(int fd, int ifindex, unsigned addr, int plen, unsigned flags) {
  rtnl_request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  r.ifaddr((unsigned char)plen, ifindex, 0, (unsigned char)flags).attr_ip(2, addr).attr_ip(1, addr);
  if (plen < 31) {
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    unsigned mask = plen ? ~0u << (32 - plen) : 0;
    r.attr_ip(4, addr | ~mask);
  }
  // Only the low eight flags fit in the header byte written above; with higher ones, the whole set
  // goes in attribute 8.
  if (flags > 0xff) r.attr(8, &flags, 4);
  return rtnl_ack(fd, r);
}

int rtnl_addr_del(int fd, int ifindex, unsigned addr, int plen) {
  rtnl_request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
  r.ifaddr((unsigned char)plen, ifindex).attr_ip(2, addr);
  return rtnl_ack(fd, r);
}

void format_rtnl_message(const unsigned char *msg, char *out, size_t size) {
  switch (((const nlmsghdr *)msg)->type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
      format_addr(msg, out, size);
      break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      format_route(msg, out, size);
      break;
    case RTM_NEWRULE:
    case RTM_DELRULE:
      format_rule(msg, out, size);
      break;
    case RTM_NEWNETCONF:
      format_netconf(msg, out, size);
      break;
    default:
      snprintf(out, size, "message type %u", ((const nlmsghdr *)msg)->type);
  }
}

int print_addresses(int fd) {
  rtnl_request r(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char ifm[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(ifm, 8);
  return dump(fd, r, print_message);
}

// dump passes its callback nothing but the message, so print_routes leaves the wanted table here.
// A negative number prints every table.
int route_table_filter = -1;
void print_route_filtered(const unsigned char *msg) {
  unsigned table = msg[16 + 4];
  for_attrs(msg, 12, [&](unsigned short type, const unsigned char *p, unsigned len) {
    if (type == 15 && len == 4) table = get_u32(p);
  });
  if (route_table_filter < 0 || (unsigned)route_table_filter == table) print_message(msg);
}

int print_routes(int fd, int table) {
  rtnl_request r(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char rtm[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(rtm, 12);
  // Must be set before dump, which calls the filter while it receives.
  route_table_filter = table;
  return dump(fd, r, print_route_filtered);
}

int print_rules(int fd) {
  rtnl_request r(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char frh[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(frh, 12);
  return dump(fd, r, print_message);
}

int print_netconf(int fd, int ifindex, bool all) {
  rtnl_request r(RTM_GETNETCONF, NLM_F_REQUEST | (all ? NLM_F_DUMP : 0));
  unsigned char ncm[4] = {2, 0, 0, 0};
  r.bytes(ncm, 4);
  // A dump sends one message per entry until done. For a single interface the index is added and
  // one reply read: either the settings or an error.
  if (all) return dump(fd, r, print_message);
  r.attr(1, &ifindex, 4);
  if (r.send(fd) < 0) return -EIO;
  long n = sys_recv(fd, rx, sizeof rx, 0);
  auto *h = (const nlmsghdr *)rx;
  if (n < 16) return -EIO;
  if (h->type == NLMSG_ERROR) {
    int err;
    memcpy(&err, rx + 16, 4);
    return err;
  }
  print_message(rx);
  return 0;
}
