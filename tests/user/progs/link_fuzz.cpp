// /init of the link-message fuzzing archive: a seeded stream of routing
// netlink requests with CAP_NET_ADMIN. Link requests (new, set, delete,
// get) carry random headers and attributes, nests for the link kind and
// its data, the per-family part and the virtual-function lists, and bent
// lengths; about a third of the new-link requests are well formed and make
// bridges and VLANs, which later requests enslave, rename, change and
// delete. IPv4 and IPv6 address and route requests on the same devices are
// mixed in, and IPv6 state that holds devices: source-keyed routes of every
// type sent twice, IPv6 addresses on the made devices, the loopback MTU
// below and above the IPv6 minimum, and IPv6 UDP and TCP sockets bound,
// connected and accepted through them. Every answer is read. At the end
// every device the run made is deleted while the sockets are still open, and
// the delete must come back (a device reference left behind makes it wait
// for ever); then only the devices of the start remain.
// Settings from the kernel command line: fuzzseed=N, fuzzops=N,
// fuzzworkers=N for that many processes making requests at once, and
// fuzzunpriv=N for the last N of them to run as uid 1000 (all of them: root
// only makes a few devices first and deletes them at the end).
#include <vu/child.h>
#include <vu/inet6.h>
#include <vu/signal.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr unsigned short RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19,
                         RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22, RTM_NEWROUTE = 24,
                         RTM_DELROUTE = 25, RTM_GETROUTE = 26;
constexpr unsigned short IFLA_ADDRESS = 1, IFLA_BROADCAST = 2, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINK = 5,
                         IFLA_MASTER = 10, IFLA_TXQLEN = 13, IFLA_OPERSTATE = 16, IFLA_LINKMODE = 17,
                         IFLA_LINKINFO = 18, IFLA_IFALIAS = 20, IFLA_VFINFO_LIST = 22, IFLA_VF_PORTS = 24,
                         IFLA_PORT_SELF = 25, IFLA_AF_SPEC = 26, IFLA_GROUP = 27, IFLA_CARRIER = 33,
                         IFLA_PROTO_DOWN = 39;
constexpr unsigned short IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2, IFLA_INFO_SLAVE_KIND = 4,
                         IFLA_INFO_SLAVE_DATA = 5;
constexpr unsigned short NLA_F_NESTED = 0x8000;

struct rng {
  unsigned s;
  unsigned next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  unsigned below(unsigned n) { return n ? next() % n : 0; }
  bool one_in(unsigned n) { return below(n) == 0; }
};
rng r;

unsigned env_number(char **envp, const char *name, unsigned fallback) {
  const char *p = env_value(envp, name);
  if (!p) return fallback;
  unsigned v = 0;
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + (unsigned)(*p - '0');
  return v;
}

// --- building a request --------------------------------------------------------

struct message {
  alignas(4) unsigned char b[2048];
  unsigned len;
  unsigned seq;

  void start(unsigned short type, unsigned short flags) {
    memset(b, 0, 16);
    len = 16;
    nlmsghdr h = {0, type, flags, ++seq, 0};
    memcpy(b, &h, 16);
  }
  bool room(unsigned n) const { return len + ((n + 3) & ~3u) <= sizeof b - 64; }
  void bytes(const void *p, unsigned n) {
    if (!room(n)) return;
    memcpy(b + len, p, n);
    memset(b + len + n, 0, ((n + 3) & ~3u) - n);
    len += (n + 3) & ~3u;
  }
  void attr(unsigned short type, const void *p, unsigned n) {
    if (!room(n + 4)) return;
    unsigned short h[2] = {(unsigned short)(4 + n), type};
    memcpy(b + len, h, 4);
    len += 4;
    bytes(p, n);
  }
  void u8(unsigned short type, unsigned char v) { attr(type, &v, 1); }
  void u16(unsigned short type, unsigned short v) { attr(type, &v, 2); }
  void u32(unsigned short type, unsigned v) { attr(type, &v, 4); }
  void str(unsigned short type, const char *s) { attr(type, s, (unsigned)strlen(s) + 1); }
  unsigned nest() {
    unsigned at = len;
    unsigned short h[2] = {4, 0};
    if (room(4)) {
      memcpy(b + len, h, 4);
      len += 4;
    }
    return at;
  }
  void end(unsigned at, unsigned short type) {
    unsigned short h[2] = {(unsigned short)(len - at), type};
    memcpy(b + at, h, 4);
  }
  void finish() {
    unsigned l = len;
    memcpy(b, &l, 4);
  }
};
message m;

void random_bytes(unsigned char *p, unsigned n) {
  for (unsigned i = 0; i < n; i++) p[i] = (unsigned char)r.next();
}
void random_attr(unsigned short maxtype) {
  unsigned char p[40];
  unsigned n = r.below(r.one_in(4) ? 40 : 9);
  random_bytes(p, n);
  m.attr((unsigned short)(r.below(maxtype + 2) | (r.one_in(8) ? NLA_F_NESTED : 0)), p, n);
}
void random_attrs(unsigned short maxtype, unsigned most) {
  for (unsigned i = r.below(most + 1); i; i--) random_attr(maxtype);
}

// --- the devices seen -------------------------------------------------------------

constexpr int MAX_DEVS = 48;
int devs[MAX_DEVS], ndevs;
int initial[MAX_DEVS], ninitial;
int eth_index;

const char *const names[] = {"fz0", "fz1", "fz2", "br0", "br1", "vl0", "vl1.5", "eth0", "eth1", "lo", "bridge0",
                             "fz%d", "br%d", ""};

int pick_index() {
  switch (r.below(8)) {
    case 0:
      return 0;
    case 1:
      return (int)r.below(64) - 2;
    default:
      return ndevs ? devs[r.below((unsigned)ndevs)] : 1;
  }
}
const char *pick_name() {
  static char odd[24];
  if (!r.one_in(10)) return names[r.below(sizeof names / sizeof names[0])];
  unsigned n = 1 + r.below(20);
  for (unsigned i = 0; i < n; i++) odd[i] = (char)(' ' + r.below(95));
  odd[n] = 0;
  return odd;
}
void name_attr() {
  if (r.one_in(12)) {
    char raw[20];
    random_bytes((unsigned char *)raw, sizeof raw);
    m.attr(IFLA_IFNAME, raw, r.below(21));
  } else {
    m.str(IFLA_IFNAME, pick_name());
  }
}

// --- answers -----------------------------------------------------------------------

int nl;
alignas(4) unsigned char reply[16384];
unsigned answers, errors, made;

// Reads every answer queued for the socket; the last acknowledgement's
// error (1 when none came).
int drain(bool collect_links = false) {
  int last = 1;
  if (collect_links) ndevs = 0;
  for (;;) {
    long n = sys_recv(nl, reply, sizeof reply, MSG_DONTWAIT);
    if (n <= 0) break;
    for (long off = 0; off + 16 <= n;) {
      nlmsghdr h;
      memcpy(&h, reply + off, 16);
      if (h.len < 16) break;
      answers++;
      if (h.type == NLMSG_ERROR && h.len >= 20) {
        memcpy(&last, reply + off + 16, 4);
        if (last) errors++;
      }
      if (collect_links && h.type == RTM_NEWLINK && h.len >= 32 && ndevs < MAX_DEVS)
        memcpy(&devs[ndevs++], reply + off + 20, 4);
      off += (h.len + 3) & ~3u;
    }
  }
  return last;
}

void send_message() {
  m.finish();
  // Now and then a bent length: cut short, or past the end.
  unsigned len = m.len;
  if (r.one_in(40)) {
    unsigned bent = r.one_in(2) ? r.below(len + 1) : len + r.below(64);
    memcpy(m.b, &bent, 4);
  }
  sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
  (void)sys_sendto(nl, m.b, len, 0, &to, sizeof to);
}

void refresh_links() {
  m.start(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char ifi[16] = {};
  m.bytes(ifi, 16);
  m.finish();
  sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
  (void)sys_sendto(nl, m.b, m.len, 0, &to, sizeof to);
  drain(true);
}

// --- link requests ------------------------------------------------------------------

struct ifinfo {
  unsigned char family, pad;
  unsigned short type;
  int index;
  unsigned flags, change;
};

void link_header(int index) {
  static const unsigned flag_bits[] = {0x1, 0x100, 0x200, 0x80, 0x1000};
  ifinfo ifi = {};
  static const unsigned char families[] = {0, 0, 0, AF_INET, 7, AF_INET6};
  ifi.family = r.one_in(10) ? (unsigned char)r.next() : families[r.below(6)];
  ifi.index = index;
  if (!r.one_in(3)) {
    ifi.flags = r.one_in(6) ? r.next() : flag_bits[r.below(5)] & (r.one_in(2) ? ~0u : 0);
    ifi.change = r.one_in(3) ? ~0u : r.one_in(2) ? flag_bits[r.below(5)] : 0;
  }
  m.bytes(&ifi, sizeof ifi);
}

void kind_attr(bool good) {
  unsigned at = m.nest();
  static const char *const kinds[] = {"bridge", "vlan", "bridge", "vlan", "", "veth", "no-such"};
  const char *kind = good ? (r.one_in(2) ? "bridge" : "vlan") : kinds[r.below(r.one_in(20) ? 7 : 5)];
  if (!good && r.one_in(10)) random_attr(6);
  m.str(IFLA_INFO_KIND, kind);
  if (!strcmp(kind, "vlan") && (good || r.one_in(2))) {
    unsigned d = m.nest();
    m.u16(1, (unsigned short)(good ? 1 + r.below(4094) : r.next()));  // the VLAN id
    if (r.one_in(3)) m.u16(5, r.one_in(2) ? 0x0081 : 0xa888);           // the protocol, network order
    if (!good) random_attrs(8, 3);
    m.end(d, IFLA_INFO_DATA);
  } else if (!good || r.one_in(3)) {
    unsigned d = m.nest();
    random_attrs(46, 4);
    m.end(d, IFLA_INFO_DATA);
  }
  if (r.one_in(8)) {
    m.str(IFLA_INFO_SLAVE_KIND, "bridge");
    unsigned d = m.nest();
    random_attrs(34, 3);
    m.end(d, IFLA_INFO_SLAVE_DATA);
  }
  m.end(at, IFLA_LINKINFO);
}

void af_spec_attr() {
  unsigned at = m.nest();
  for (unsigned i = 1 + r.below(2); i; i--) {
    static const unsigned short families[] = {AF_INET, AF_INET6, 7, 0, AF_INET6};
    unsigned short family = r.one_in(10) ? (unsigned short)r.next() : families[r.below(5)];
    unsigned f = m.nest();
    if (family == AF_INET6) {
      if (r.one_in(2)) {
        unsigned char token[16];
        random_bytes(token, 16);
        if (r.one_in(2)) memset(token, 0, 8);
        m.attr(7, token, r.one_in(6) ? r.below(16) : 16);
      }
      if (r.one_in(2)) m.u8(8, (unsigned char)r.below(4));
    } else if (family == 2) {
      unsigned c = m.nest();
      for (unsigned k = r.below(4); k; k--) m.u32((unsigned short)r.below(34), r.below(3));
      m.end(c, 1);
    }
    if (r.one_in(4)) random_attrs(10, 2);
    m.end(f, family);
  }
  m.end(at, IFLA_AF_SPEC);
}

void link_attrs(unsigned short type, bool good) {
  for (unsigned i = r.below(6); i; i--) {
    switch (r.below(22)) {
      case 0:
        name_attr();
        break;
      case 1: {
        static const unsigned mtus[] = {0, 67, 68, 576, 1280, 1500, 1504, 9000, 65536};
        m.u32(IFLA_MTU, r.one_in(8) ? r.next() : mtus[r.below(9)]);
        break;
      }
      case 2:
      case 3: {
        unsigned char a[8];
        random_bytes(a, 8);
        a[0] &= 0xfe;
        m.attr(r.one_in(3) ? IFLA_BROADCAST : IFLA_ADDRESS, a, r.one_in(3) ? r.below(9) : 6);
        break;
      }
      case 4:
      case 5:
        m.u32(IFLA_MASTER, (unsigned)(r.one_in(4) ? 0 : pick_index()));
        break;
      case 6:
        kind_attr(false);
        break;
      case 7:
        af_spec_attr();
        break;
      case 8:
        m.u32(IFLA_GROUP, r.below(3));
        break;
      case 9:
        m.u32(IFLA_TXQLEN, r.below(2000));
        break;
      case 10:
        m.u8(IFLA_OPERSTATE, (unsigned char)r.below(8));
        break;
      case 11:
        m.u8(IFLA_LINKMODE, (unsigned char)r.below(3));
        break;
      case 12:
        m.u8(IFLA_CARRIER, (unsigned char)r.below(2));
        break;
      case 13: {
        char alias[40];
        unsigned n = r.below(sizeof alias);
        for (unsigned k = 0; k < n; k++) alias[k] = (char)('a' + r.below(26));
        m.attr(IFLA_IFALIAS, alias, n);
        break;
      }
      case 14:
        m.u32(IFLA_LINK, (unsigned)pick_index());
        break;
      case 15: {
        unsigned short t = r.one_in(2) ? IFLA_VFINFO_LIST : (r.one_in(2) ? IFLA_VF_PORTS : IFLA_PORT_SELF);
        unsigned at = m.nest();
        for (unsigned k = r.below(3); k; k--) {
          unsigned e = m.nest();
          for (unsigned j = r.below(3); j; j--) {
            unsigned char rec[44];
            random_bytes(rec, sizeof rec);
            m.attr((unsigned short)r.below(11), rec, r.below(45));
          }
          m.end(e, (unsigned short)(r.one_in(5) ? r.below(4) : 1));
        }
        m.end(at, t);
        break;
      }
      case 16:
        m.u8(IFLA_PROTO_DOWN, (unsigned char)r.below(2));
        break;
      case 17:
        m.u32(r.one_in(2) ? 19 : 28, r.one_in(2) ? 1 : r.below(8));  // a namespace by process or descriptor
        break;
      case 18:
        m.u32(r.one_in(2) ? 31 : 32, r.one_in(4) ? r.next() : r.below(4));  // queue counts
        break;
      default:
        random_attr(45);
        break;
    }
  }
  (void)type;
  (void)good;
}

void link_request() {
  static const unsigned short types[] = {RTM_NEWLINK, RTM_NEWLINK, RTM_NEWLINK, RTM_SETLINK, RTM_SETLINK,
                                         RTM_DELLINK, RTM_GETLINK};
  unsigned short type = types[r.below(7)];
  bool good = type == RTM_NEWLINK && r.one_in(3);
  unsigned short flags = NLM_F_REQUEST | NLM_F_ACK;
  if (good) {
    flags |= NLM_F_CREATE | (r.one_in(2) ? NLM_F_EXCL : 0);
  } else {
    if (r.one_in(2)) flags |= NLM_F_CREATE;
    if (r.one_in(4)) flags |= NLM_F_EXCL;
    if (r.one_in(8)) flags |= NLM_F_REPLACE;
    if (type == RTM_GETLINK && r.one_in(3)) flags |= NLM_F_DUMP;
  }
  m.start(type, flags);
  link_header(good ? 0 : pick_index());
  if (good) {
    if (!r.one_in(4)) m.str(IFLA_IFNAME, names[r.below(7)]);
    kind_attr(true);
    m.u32(IFLA_LINK, (unsigned)(r.one_in(4) || !eth_index ? pick_index() : eth_index));
    if (r.one_in(3)) m.u32(IFLA_MTU, 1000 + r.below(600));
    if (r.one_in(4)) m.u32(IFLA_MASTER, (unsigned)pick_index());
  }
  link_attrs(type, good);
  send_message();
  int err = drain();
  if (good && err == 0) made++;
}

// --- address and route requests ---------------------------------------------------------

void ip_bytes(int family, unsigned char *a) {
  memset(a, 0, 16);
  if (family == 2) {
    a[0] = 10;
    a[1] = (unsigned char)r.below(3);
    a[2] = (unsigned char)r.below(3);
    a[3] = (unsigned char)(r.one_in(4) ? r.next() : r.below(4));
  } else {
    a[0] = r.one_in(4) ? 0xfe : 0xfd;
    a[1] = r.one_in(4) ? 0x80 : 0;
    a[15] = (unsigned char)r.below(4);
    a[7] = (unsigned char)r.below(3);
  }
}

void addr_request() {
  static const unsigned short types[] = {RTM_NEWADDR, RTM_NEWADDR, RTM_DELADDR, RTM_GETADDR};
  unsigned short type = types[r.below(4)];
  unsigned short flags = NLM_F_REQUEST | NLM_F_ACK | (r.one_in(2) ? NLM_F_CREATE : 0) |
                         (r.one_in(4) ? NLM_F_EXCL : 0) | (r.one_in(6) ? NLM_F_REPLACE : 0);
  if (type == RTM_GETADDR) flags = NLM_F_REQUEST | NLM_F_DUMP;
  m.start(type, flags);
  int family = r.one_in(2) ? 2 : 10;
  struct {
    unsigned char family, prefixlen, flags, scope;
    int index;
  } ifa = {(unsigned char)family, (unsigned char)(r.one_in(6) ? r.below(256) : family == 2 ? 8 + r.below(25) : 48 + r.below(81)),
           (unsigned char)(r.one_in(3) ? r.next() : 0), (unsigned char)(r.one_in(4) ? r.next() : 0), pick_index()};
  if (r.one_in(20)) ifa.family = (unsigned char)r.next();
  m.bytes(&ifa, 8);
  unsigned alen = family == 2 ? 4 : 16;
  for (unsigned i = r.below(5); i; i--) {
    unsigned char a[16];
    ip_bytes(family, a);
    switch (r.below(8)) {
      case 0:
      case 1:
        m.attr(2, a, r.one_in(10) ? r.below(17) : alen);  // local
        break;
      case 2:
        m.attr(1, a, r.one_in(10) ? r.below(17) : alen);  // address
        break;
      case 3:
        m.str(3, pick_name());  // label
        break;
      case 4:
        m.attr(4, a, alen);  // broadcast
        break;
      case 5: {
        // Lifetimes short enough to run out while the stream goes on.
        unsigned ci[4] = {r.below(4) ? r.below(4) : ~0u, r.below(4) ? r.below(6) : ~0u, 0, 0};
        m.attr(6, ci, r.one_in(8) ? r.below(16) : 16);
        break;
      }
      case 6:
        m.u32(8, r.one_in(2) ? r.next() : 0x100);  // flags
        break;
      default:
        random_attr(12);
        break;
    }
  }
  send_message();
  drain();
}

void route_request() {
  static const unsigned short types[] = {RTM_NEWROUTE, RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE};
  unsigned short type = types[r.below(4)];
  unsigned short flags = NLM_F_REQUEST | NLM_F_ACK | (r.one_in(2) ? NLM_F_CREATE : 0) |
                         (r.one_in(4) ? NLM_F_EXCL : 0) | (r.one_in(4) ? NLM_F_REPLACE : 0) |
                         (r.one_in(6) ? NLM_F_APPEND : 0);
  if (type == RTM_GETROUTE && r.one_in(2)) flags = NLM_F_REQUEST | NLM_F_DUMP;
  m.start(type, flags);
  int family = r.one_in(2) ? 2 : 10;
  unsigned alen = family == 2 ? 4 : 16;
  static const unsigned char tables[] = {254, 254, 255, 0, 1, 253};
  static const unsigned char rtypes[] = {1, 1, 1, 2, 3, 6, 7, 8, 5};
  unsigned char rt[12] = {(unsigned char)family,
                          (unsigned char)(r.one_in(6) ? r.below(256) : r.below(alen * 8 + 1)),
                          0,
                          0,
                          tables[r.below(6)],
                          (unsigned char)(r.one_in(3) ? r.below(20) : 3),
                          (unsigned char)(r.one_in(3) ? r.next() : r.one_in(2) ? 0 : 253),
                          rtypes[r.below(9)],
                          0, 0, 0, 0};
  if (r.one_in(8)) random_bytes(rt + 8, 4);
  m.bytes(rt, 12);
  for (unsigned i = r.below(6); i; i--) {
    unsigned char a[16];
    ip_bytes(family, a);
    switch (r.below(10)) {
      case 0:
      case 1:
        m.attr(1, a, r.one_in(10) ? r.below(17) : alen);  // destination
        break;
      case 2:
        m.attr(5, a, r.one_in(10) ? r.below(17) : alen);  // gateway
        break;
      case 3:
      case 4:
        m.u32(r.one_in(3) ? 3 : 4, (unsigned)pick_index());  // input or output device
        break;
      case 5:
        m.u32(6, r.below(4) ? r.below(5) : r.next());  // priority
        break;
      case 6:
        m.attr(7, a, alen);  // preferred source
        break;
      case 7: {
        unsigned at = m.nest();  // several next hops
        for (unsigned k = r.below(4); k; k--) {
          unsigned start = m.len;
          struct {
            unsigned short len;
            unsigned char flags, hops;
            int index;
          } nh = {8, (unsigned char)(r.one_in(4) ? r.next() : 0), (unsigned char)r.below(3), pick_index()};
          m.bytes(&nh, 8);
          if (r.one_in(2)) {
            ip_bytes(family, a);
            m.attr(5, a, alen);
          }
          unsigned short l = (unsigned short)(r.one_in(10) ? r.next() : m.len - start);
          memcpy(m.b + start, &l, 2);
        }
        m.end(at, 9);
        break;
      }
      case 8: {
        unsigned at = m.nest();  // metrics
        for (unsigned k = r.below(3); k; k--) m.u32((unsigned short)r.below(18), r.below(3000));
        m.end(at, 8);
        break;
      }
      default:
        if (r.one_in(2))
          m.u32(15, r.below(4) ? 254 : r.next());  // table
        else
          random_attr(30);
        break;
    }
  }
  send_message();
  drain();
}

// --- IPv6 state that holds devices ---------------------------------------------------------
// Source-keyed routes whose second copy is refused, addresses and their
// prefix routes on the made devices, the loopback device losing and getting
// back its IPv6 state, and sockets whose cached routes and connections go
// through all of it; the deletes of the link requests (and the end) find
// them there.

// Sends the request as built (no bent length) and reads what it brings:
// the last acknowledgement's error.
int send_exact() {
  m.finish();
  sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
  (void)sys_sendto(nl, m.b, m.len, 0, &to, sizeof to);
  return drain();
}

// The loopback device's MTU: 0 or the error.
int lo_mtu_set(unsigned mtu) {
  m.start(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfo ifi = {};
  ifi.index = 1;
  m.bytes(&ifi, sizeof ifi);
  m.u32(IFLA_MTU, mtu);
  return send_exact();
}

void ip6_pick(unsigned char *a) {
  static const char *const fixed[] = {"::7f00:1", "2001:db8::1", "2001:db8::2", "fe80::1", "::1", "fd00::1"};
  if (r.one_in(3)) {
    ip_bytes(10, a);
    return;
  }
  unsigned char b[16] = {};
  parse_ip6(fixed[r.below(sizeof fixed / sizeof fixed[0])], b);
  memcpy(a, b, 16);
}

// The same route request twice, unbent: the second meets the first (or
// what its refusal left), then now and then a delete of it.
void source_route_twice() {
  static const unsigned char types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 133};
  static const unsigned char tables[] = {0, 253, 254, 255, 1};
  static const unsigned short flagsets[] = {0x605, 0x405, 0x001, 0x005, 0x105, 0x505, 0x205, 0x805};
  static const unsigned char dlens[] = {1, 64, 128, 0, 48};
  static const unsigned char slens[] = {48, 128, 1, 64, 127};
  unsigned short flags = flagsets[r.below(sizeof flagsets / sizeof flagsets[0])];
  m.start(RTM_NEWROUTE, flags);
  unsigned char rt[12] = {10,
                          r.one_in(4) ? (unsigned char)r.below(129) : dlens[r.below(5)],
                          r.one_in(4) ? (unsigned char)(1 + r.below(128)) : slens[r.below(5)],
                          0,
                          tables[r.below(5)],
                          (unsigned char)r.below(5),
                          (unsigned char)(r.one_in(2) ? 253 : r.one_in(2) ? 0 : 200),
                          types[r.below(sizeof types)],
                          0, 0, 0, 0};
  unsigned rflags = r.one_in(3) ? 0x2000 : r.one_in(4) ? r.next() : 0;
  memcpy(rt + 8, &rflags, 4);
  m.bytes(rt, 12);
  unsigned char a[16];
  ip6_pick(a);
  m.attr(1, a, 16);  // destination
  if (r.one_in(4)) {
    ip6_pick(a);
    m.attr(2, a, 16);  // source
  }
  if (r.one_in(2)) {
    parse_ip6("fe80::1", a);
    m.attr(5, a, 16);  // gateway
  }
  if (r.one_in(2)) m.u32(4, (unsigned)pick_index());  // output device
  if (r.one_in(2)) m.u32(6, r.one_in(2) ? 1024 : r.below(5));  // priority
  if (r.one_in(3)) m.u32(23, r.one_in(2) ? 4097 : r.next());   // expiry
  for (int i = 0; i < 2; i++) send_exact();
  if (r.one_in(3)) {
    unsigned short del[2] = {RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK};
    memcpy(m.b + 4, del, 4);
    send_exact();
  }
}

// An IPv6 address on a device, mostly a made one: every flag bit or none,
// odd scopes, the prefix lengths that make prefix routes.
void ip6_address_op() {
  bool add = !r.one_in(4);
  m.start(add ? RTM_NEWADDR : RTM_DELADDR,
          NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE : 0) | (r.one_in(4) ? NLM_F_REPLACE : 0));
  static const unsigned char plens[] = {64, 128, 64, 96, 0};
  static const unsigned char scopes[] = {0, 200, 253, 254};
  int index = pick_index();
  unsigned char ifa[8] = {10, r.one_in(5) ? (unsigned char)r.below(129) : plens[r.below(5)],
                          (unsigned char)(r.one_in(2) ? 0xff : r.one_in(2) ? 0x02 : r.next()), scopes[r.below(4)]};
  memcpy(ifa + 4, &index, 4);
  m.bytes(ifa, 8);
  unsigned char a[16];
  ip6_pick(a);
  m.attr(2, a, 16);  // local
  if (r.one_in(3)) m.attr(1, a, 16);
  if (r.one_in(5)) {
    unsigned ci[4] = {r.below(4) ? ~0u : r.below(5), r.below(4) ? ~0u : r.below(8), 0, 0};
    m.attr(6, ci, 16);
  }
  send_exact();
}

// The loopback MTU: below 1280 takes IPv6 off it, at or above gives it back.
void lo_mtu_op() {
  static const unsigned mtus[] = {67, 1279, 1280, 65536, 65536, 65536};
  lo_mtu_set(mtus[r.below(6)]);
}

constexpr int MAX_SOCKS = 12;
int socks[MAX_SOCKS], nsocks;

void sock_drop(int i) {
  sys_close(socks[i]);
  socks[i] = socks[--nsocks];
}

void sock_addr(sockaddr_in6 *sa) {
  memset(sa, 0, sizeof *sa);
  sa->family = AF_INET6;
  sa->port = (unsigned short)(r.one_in(3) ? 0 : 4001 + r.below(3));
  ip6_pick(sa->addr.b);
  if (sa->addr.b[0] == 0xfe) sa->scope = (unsigned)pick_index();
}

// IPv6 UDP and TCP sockets, non-blocking: opened, bound, connected,
// listened and accepted on, sent on and closed; some stay open to the end.
void inet6_socket_op() {
  sockaddr_in6 sa;
  int i = nsocks ? (int)r.below((unsigned)nsocks) : -1;
  switch (r.below(10)) {
    case 0:
    case 1: {
      if (nsocks == MAX_SOCKS) sock_drop(i);
      bool tcp = r.one_in(2);
      long s = sys_socket(AF_INET6, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, tcp ? 6 : 17);
      if (s >= 0) socks[nsocks++] = (int)s;
      break;
    }
    case 2:
      if (i < 0) break;
      sock_addr(&sa);
      (void)sys_bind(socks[i], &sa, sizeof sa);
      break;
    case 3:
    case 4:
    case 7:
    case 8:
      if (i < 0) break;
      sock_addr(&sa);
      (void)sys_connect(socks[i], &sa, sizeof sa);
      break;
    case 5:
      if (i < 0) break;
      if (sys_listen(socks[i], 4) == 0 || r.one_in(2)) {
        long c = sys_accept4(socks[i], nullptr, nullptr, SOCK_NONBLOCK);
        if (c >= 0) {
          if (nsocks < MAX_SOCKS) socks[nsocks++] = (int)c;
          else sys_close((int)c);
        }
      }
      break;
    case 6: {
      if (i < 0) break;
      char data[64] = "route fuzz";
      (void)sys_send(socks[i], data, 1 + r.below(sizeof data), MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)sys_recv(socks[i], data, sizeof data, MSG_DONTWAIT);
      break;
    }
    default:
      if (i >= 0 && r.one_in(2)) sock_drop(i);
      break;
  }
}

int sockets_connected() {
  int n = 0;
  for (int i = 0; i < nsocks; i++) {
    sockaddr_in6 sa;
    int len = sizeof sa;
    n += sys_getpeername(socks[i], &sa, &len) == 0;
  }
  return n;
}

void ip6_state_request() {
  switch (r.below(8)) {
    case 0:
    case 1:
      source_route_twice();
      break;
    case 2:
    case 3:
      ip6_address_op();
      break;
    case 4:
      lo_mtu_op();
      break;
    default:
      inet6_socket_op();
      break;
  }
}

// --- the run --------------------------------------------------------------------------

void one_request(unsigned i) {
  unsigned what = r.below(14);
  if (what < 6)
    link_request();
  else if (what < 8)
    addr_request();
  else if (what < 10)
    route_request();
  else
    ip6_state_request();
  if (i % 64 == 63) refresh_links();
  // Now and then the timers get time to run: lifetimes end, solicitations
  // and reports go out, collectors and link events run.
  if (i % 1000 == 999) sleep_ms(300);
}

bool in_initial(int index) {
  for (int i = 0; i < ninitial; i++)
    if (initial[i] == index) return true;
  return false;
}

// Deletes every device the run made; the number left over.
int delete_made() {
  int left = 0;
  for (int round = 0; round < 4; round++) {
    refresh_links();
    left = 0;
    int snapshot[MAX_DEVS], n = ndevs;
    memcpy(snapshot, devs, sizeof snapshot);
    for (int i = 0; i < n; i++) {
      if (in_initial(snapshot[i])) continue;
      left++;
      m.start(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
      ifinfo ifi = {};
      ifi.index = snapshot[i];
      m.bytes(&ifi, sizeof ifi);
      m.finish();
      sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
      (void)sys_sendto(nl, m.b, m.len, 0, &to, sizeof to);
      int err = drain();
      if (err) tap_diag("deleting device %d: %d", snapshot[i], err);
    }
    if (!left) break;
  }
  refresh_links();
  left = 0;
  for (int i = 0; i < ndevs; i++) left += !in_initial(devs[i]);
  return left;
}

// Two bridges with IPv6 addresses (and their prefix routes) for workers
// that may not make any themselves; for odd seeds the loopback device
// loses its IPv6 state too (MTU 1279), as only root can make it.
void prepare_for_unprivileged(unsigned seed) {
  static const char *const names2[] = {"br0", "br1"};
  static const char *const addrs[] = {"::7f00:1", "2001:db8::1"};
  for (int k = 0; k < 2; k++) {
    m.start(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    ifinfo ifi = {};
    m.bytes(&ifi, sizeof ifi);
    m.str(IFLA_IFNAME, names2[k]);
    unsigned at = m.nest();
    m.str(IFLA_INFO_KIND, "bridge");
    m.end(at, IFLA_LINKINFO);
    if (send_exact() == 0) made++;
  }
  refresh_links();
  for (int k = 0, d = 0; d < ndevs && k < 2; d++) {
    if (in_initial(devs[d])) continue;
    m.start(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    unsigned char ifa[8] = {10, 64, 0x02, 0};
    memcpy(ifa + 4, &devs[d], 4);
    m.bytes(ifa, 8);
    unsigned char a[16] = {};
    parse_ip6(addrs[k++], a);
    m.attr(2, a, 16);
    if (int err = send_exact()) tap_diag("an address on device %d: %d", devs[d], err);
  }
  if (seed & 1) {
    if (int err = lo_mtu_set(1279)) tap_diag("the loopback MTU 1279: %d", err);
  }
}

}  // namespace

int main(int, char **, char **envp) {
  unsigned seed = env_number(envp, "fuzzseed", 1);
  unsigned ops = env_number(envp, "fuzzops", 20000);
  r.s = seed * 2654435761u + 1;
  nl = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
  tap_ok(nl >= 0 && sys_bind(nl, &me, sizeof me) == 0, "a routing-netlink socket");
  int rcvbuf = 1 << 20;
  (void)sys_setsockopt(nl, SOL_SOCKET, SO_RCVBUF, &rcvbuf, 4);
  refresh_links();
  ninitial = ndevs;
  memcpy(initial, devs, sizeof initial);
  // The first device after the loopback carries the VLANs.
  for (int i = 0; i < ndevs; i++)
    if (devs[i] != 1) {
      eth_index = devs[i];
      break;
    }
  tap_ok(ninitial >= 1, "%d devices at the start", ninitial);
  // Further workers, each with a stream and a socket of its own, so that
  // requests meet where one of them sleeps. The last `unpriv` of them run
  // as uid 1000; when that is all of them, the first runs in a child too,
  // and root makes a few devices with IPv6 addresses for them first. Each
  // child says when its stream is done and then waits with its sockets
  // open, so that the deletes at the end find them.
  unsigned workers = env_number(envp, "fuzzworkers", 1);
  if (workers < 1) workers = 1;
  if (workers > 8) workers = 8;
  unsigned unpriv = env_number(envp, "fuzzunpriv", 0);
  if (unpriv > workers) unpriv = workers;
  bool main_works = unpriv < workers;
  if (!main_works) prepare_for_unprivileged(seed);
  long pids[8];
  int done_fds[8];
  unsigned forked = 0;
  for (unsigned w = main_works ? 1 : 0; w < workers; w++) {
    int p[2];
    if (vu_syscall(NR_pipe2, (long)p, 0) < 0) break;
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      sys_close(p[0]);
      if (w >= workers - unpriv) {
        (void)vu_syscall(NR_setresgid, 1000, 1000, 1000);
        (void)vu_syscall(NR_setresuid, 1000, 1000, 1000);
      }
      r.s = (seed * 8 + w) * 2654435761u + 1;
      sys_close(nl);
      nl = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
      (void)sys_bind(nl, &me, sizeof me);
      (void)sys_setsockopt(nl, SOL_SOCKET, SO_RCVBUF, &rcvbuf, 4);
      for (unsigned i = 0; i < ops; i++) {
        one_request(i);
        if (!main_works && i % 5000 == 4999)
          printf("# seed %u, uid 1000: %u requests, %u answers, %u errors\n", seed, i + 1, answers, errors);
      }
      printf("# worker %u: %d sockets left open, %d of them connected\n", w, nsocks, sockets_connected());
      char c = 1;
      (void)sys_write(p[1], &c, 1);
      for (;;) vu_syscall(NR_pause);
    }
    sys_close(p[1]);
    if (pid > 0) {
      done_fds[forked] = p[0];
      pids[forked++] = pid;
    } else {
      sys_close(p[0]);
    }
  }
  if (main_works) {
    for (unsigned i = 0; i < ops; i++) {
      one_request(i);
      if (i % 5000 == 4999) printf("# seed %u: %u requests, %u answers, %u errors, %u links made\n", seed, i + 1,
                                   answers, errors, made);
    }
  }
  // A worker that died gives an empty read; one that finished, a byte.
  unsigned finished = 0;
  for (unsigned w = 0; w < forked; w++) {
    char c = 0;
    long got = sys_read(done_fds[w], &c, 1);
    if (got != 1) tap_diag("worker %u (pid %ld): read %ld, status %lx", w, pids[w], got, wait_status(pids[w]));
    finished += got == 1;
    sys_close(done_fds[w]);
  }
  TAP_EQ(finished, forked, "every worker finished its stream");
  tap_ok(true, "seed %u: %u requests answered (%u answers, %u errors, %u links made)", seed, ops, answers, errors,
         made);
  TAP_EQ(delete_made(), 0, "every device the run made is deleted and freed");
  for (unsigned w = 0; w < forked; w++) {
    (void)vu_syscall(NR_kill, pids[w], SIGKILL);
    (void)wait_status(pids[w]);
  }
  while (nsocks) sock_drop(nsocks - 1);
  TAP_EQ(lo_mtu_set(65536), 0, "the loopback MTU is set back to 65536");
  return tap_finish();
}
