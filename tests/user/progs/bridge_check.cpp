// /init of the bridge archive (PB42, eth0 and eth1): a routing-netlink
// bridge client. Without options it checks the "bridge" link type (new
// bridges with bad addresses, change requests applied in order up to the
// first error, the bridge and port reports), ports joining by the master
// attribute, family-7 set-link, get-link and forwarding-table requests with
// their notifications, multicast-database requests with their group-26
// notifications and the snooping settings, and prints TAP lines. With
// "serve" it makes br0 over
// eth0 and eth1 (10.231.9.1/24) for the host's wire tests and answers
// commands on UDP port 7777: "fdb" prints the forwarding table, "port NAME
// ATTR VALUE" changes a port attribute, "br ATTR VALUE" a bridge attribute,
// "state NAME S" asks for a port state by family-7 set-link, "mdb" prints
// the multicast database, "mdbadd PORT GROUP STATE" and "mdbdel PORT GROUP"
// change it, "events" prints the group-26 messages heard since the last
// time, "join GROUP PORT" makes a board socket on br0 join a group and
// "count" says how many datagrams it has received since; "quit" ends.
// With "vlan" as well, br0's first port is eth0.5 (VLAN 5 on eth0, made by
// the VLAN ioctl) instead of eth0, bridging a tagged segment to eth1's
// untagged one. With "routed" instead, br0's only port is eth0, eth1 is a
// routed port of its own (10.231.10.1/24) and IPv4 forwarding is on: a
// bridged segment routed to another, as a home router's LAN and WAN.
#include <vu/blockdev.h>
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/nr.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/mount.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr unsigned short RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19,
                         RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30;
constexpr unsigned short IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MASTER = 10, IFLA_PROTINFO = 12,
                         IFLA_LINKINFO = 18, IFLA_AF_SPEC = 26;
constexpr unsigned short IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2, IFLA_INFO_SLAVE_DATA = 5;
constexpr unsigned short NLA_F_NESTED = 0x8000;
constexpr unsigned short NLM_F_CREATE = 0x400, NLM_F_EXCL = 0x200;
// Group numbers, not masks: group n is bit n - 1 of the mask that rtnl_socket() takes.
constexpr int RTNLGRP_LINK = 1, RTNLGRP_NEIGH = 3;
constexpr unsigned BR_ADDR = 0x0ae70901u;
constexpr unsigned WAN_ADDR = 0x0ae70a01u;  // 10.231.10.1, eth1's in "routed"

// The one receive buffer of the link, forwarding and multicast readers below. Pointers that
// find_in() or link_data() return into it hold only until the next receive.
unsigned char reply[16384];

// Follows the 16-byte netlink header and is 16 bytes long itself, so a link message's attributes
// start at offset 32.
struct ifinfo {
  unsigned char family, pad;
  unsigned short type;
  int index;
  unsigned flags, change;
};
// The 12-byte header of forwarding-table messages; their attributes start at 16 + 12 = 28.
struct ndmsg_u {
  unsigned char family, pad1;
  unsigned short pad2;
  int ifindex;
  unsigned short state;
  unsigned char flags, type;
};
static_assert(sizeof(ndmsg_u) == 12);

#define say(...)               \
  do {                         \
    printf("bridge_check: ");  \
    printf(__VA_ARGS__);       \
    printf("\n");              \
  } while (0)

// Nested attributes are built in a buffer of their own and added whole.
struct nest {
  // A nest and its padding must fit in these 256 bytes; attr() relies on that.
  unsigned char b[256];
  unsigned len = 0;
  // The stored length counts the 4-byte header and the payload but not the padding, while `len`
  // moves on to the next multiple of 4. A 2-byte value stores length 6 and advances by 8.
  // Returning the nest lets calls be chained, and their order is the order in which the kernel
  // applies them.
  nest &attr(unsigned short type, const void *p, unsigned n) {
    unsigned short l = (unsigned short)(4 + n);
    memcpy(b + len, &l, 2);
    memcpy(b + len + 2, &type, 2);
    memcpy(b + len + 4, p, n);
    len += (l + 3u) & ~3u;
    return *this;
  }
  nest &u8(unsigned short t, unsigned char v) { return attr(t, &v, 1); }
  nest &u16(unsigned short t, unsigned short v) { return attr(t, &v, 2); }
  nest &u32(unsigned short t, unsigned v) { return attr(t, &v, 4); }
  nest &str(unsigned short t, const char *s) { return attr(t, s, (unsigned)strlen(s) + 1); }
  // Copies the inner nest as it is now; attributes added to it later do not show up here.
  nest &sub(unsigned short t, const nest &n) { return attr(t, n.b, n.len); }
};

// `groups` is a bit mask of notification groups to hear. Listeners are separate from the request
// socket, so notices do not mix with acknowledgements.
int rtnl_socket(unsigned groups = 0) {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
  sys_bind(fd, &a, sizeof a);
  return fd;
}

// Starts each request about a link; callers append their attributes behind the header. Family 7
// leads to the bridge's own handlers, family 0 to the general link code. Index 0 names no device,
// as new links and dumps need.
rtnl_request link_request(unsigned short type, unsigned short flags, int index = 0, unsigned char family = 0) {
  rtnl_request r(type, flags);
  ifinfo ifi = {};
  ifi.family = family;
  ifi.index = index;
  r.bytes(&ifi, sizeof ifi);
  return r;
}

// "bridge" link info with the given link data (or none).
nest bridge_info(const nest *data) {
  nest li;
  // The kind is sent with changes too, as it says how the link data is to be read.
  li.str(IFLA_INFO_KIND, "bridge");
  if (data) li.sub(IFLA_INFO_DATA, *data);
  return li;
}

// Create and exclusive together make an existing name an error, where otherwise that device would
// be changed. The address length is a parameter so that a wrong one can be sent. Returns 0 or the
// kernel's negative error, like the other request helpers.
int new_bridge(int fd, const char *name, const void *addr, unsigned alen, const nest *data) {
  rtnl_request r = link_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  r.str(IFLA_IFNAME, name);
  if (addr) r.attr(IFLA_ADDRESS, addr, alen);
  nest li = bridge_info(data);
  r.attr(IFLA_LINKINFO, li.b, li.len);
  return rtnl_ack(fd, r);
}

// The same message type as for a new bridge, but with an index and no create flag, so it can only
// change an existing device.
int change_bridge(int fd, int index, const nest &data) {
  rtnl_request r = link_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  nest li = bridge_info(&data);
  r.attr(IFLA_LINKINFO, li.b, li.len);
  return rtnl_ack(fd, r);
}

// Names the port by its own index and leaves out the kind; the slave data is read by whatever
// bridge the port belongs to.
int change_port(int fd, int index, const nest &data) {
  rtnl_request r = link_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  nest li;
  li.sub(IFLA_INFO_SLAVE_DATA, data);
  r.attr(IFLA_LINKINFO, li.b, li.len);
  return rtnl_ack(fd, r);
}

// A master of 0 takes the port out of its bridge.
int set_master(int fd, int index, int master) {
  rtnl_request r = link_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  r.attr(IFLA_MASTER, &master, 4);
  return rtnl_ack(fd, r);
}

int del_link(int fd, int index) {
  rtnl_request r = link_request(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  return rtnl_ack(fd, r);
}

// A family-7 set-link with a nested port information block.
int af_setlink(int fd, int index, const nest &protinfo) {
  rtnl_request r = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, index, 7);
  // The nested flag marks a block of port attributes. Without it the same attribute is a single
  // state byte, the form fdb_checks() sends by hand.
  r.attr(IFLA_PROTINFO | NLA_F_NESTED, protinfo.b, protinfo.len);
  return rtnl_ack(fd, r);
}

// Sends two VLAN records, each a flag word and a VLAN number. The tests use flag 0x8 for the start
// of a range and 0x10 for its end, so (0x8, 10) and (0x10, 12) mean VLANs 10 to 12. `type` chooses
// between setting and deleting.
int af_vlan(int fd, unsigned short type, int index, unsigned short f1, unsigned short v1, unsigned short f2,
            unsigned short v2) {
  rtnl_request r = link_request(type, NLM_F_REQUEST | NLM_F_ACK, index, 7);
  nest af;
  unsigned short e1[2] = {f1, v1}, e2[2] = {f2, v2};
  af.attr(2, e1, 4).attr(2, e2, 4);
  r.attr(IFLA_AF_SPEC, af.b, af.len);
  return rtnl_ack(fd, r);
}

// The acknowledgement flag is added here, so `flags` carries just create and exclusive. A `vid` of
// 0 leaves the VLAN attribute out. In `ndflags` the callers give 0x04 to reach the bridge through
// its port and 0x02 for br0 itself.
int fdb_request(int fd, unsigned short type, unsigned short flags, int index, const unsigned char *mac,
                unsigned short state, unsigned char ndflags, unsigned short vid = 0) {
  rtnl_request r(type, (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags));
  ndmsg_u nd = {7, 0, 0, index, state, ndflags, 0};
  r.bytes(&nd, sizeof nd);
  r.attr(2, mac, 6);
  if (vid) r.attr(5, &vid, 2);
  return rtnl_ack(fd, r);
}

// The attribute of a type among those at msg + off up to msg + end.
const unsigned char *find_in(const unsigned char *msg, unsigned off, unsigned end, unsigned short type,
                             unsigned *plen) {
  while (off + 4 <= end) {
    unsigned short alen, atype;
    memcpy(&alen, msg + off, 2);
    memcpy(&atype, msg + off + 2, 2);
    // A length below 4 cannot be a valid attribute, and a length of 0 would keep the loop at the
    // same offset for ever.
    if (alen < 4) break;
    // The two top bits are flags such as "nested", not part of the type.
    if ((atype & 0x3fff) == type) {
      // Without a match *plen keeps its old value, so callers test the pointer first or preset the
      // length.
      if (plen) *plen = alen - 4u;
      return msg + off + 4;
    }
    off += (alen + 3u) & ~3u;
  }
  return nullptr;
}

// The types of the attributes inside a nest, in order.
int nest_types(const unsigned char *p, unsigned len, unsigned short *out, int max) {
  // Records at most `max` types and returns how many. It is used to compare the order of a report,
  // which find_in() cannot show.
  int n = 0;
  unsigned off = 0;
  while (off + 4 <= len && n < max) {
    unsigned short alen, atype;
    memcpy(&alen, p + off, 2);
    memcpy(&atype, p + off + 2, 2);
    if (alen < 4) break;
    out[n++] = atype & 0x3fff;
    off += (alen + 3u) & ~3u;
  }
  return n;
}

// Asks for no acknowledgement, so the one message received is the answer itself. It stays in
// `reply` for link_data(), and the return value is its length or an error.
long get_link(int fd, int index) {
  rtnl_request r = link_request(RTM_GETLINK, NLM_F_REQUEST, index);
  r.send(fd);
  return sys_recv(fd, reply, sizeof reply, 0);
}

// The link data (or slave data) nest of a link message in `reply`.
const unsigned char *link_data(unsigned short which, unsigned *len) {
  auto *h = (const nlmsghdr *)reply;
  unsigned lilen;
  // 32 skips the netlink header and the link header. The wanted nest lies one level down, inside
  // the link information, and its offsets count from that payload.
  const unsigned char *li = find_in(reply, 32, h->len, IFLA_LINKINFO, &lilen);
  if (!li) return nullptr;
  return find_in(li, 0, lilen, which, len);
}

// Copies the bytes instead of casting the pointer, so the attribute's alignment does not matter.
unsigned u32_of(const unsigned char *p) {
  unsigned v;
  memcpy(&v, p, 4);
  return v;
}

// `out` needs 18 bytes: six groups of two digits, five colons, and the terminator that takes the
// place of a sixth colon at index 17.
void mac_text(char *out, const unsigned char *m) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 6; i++) {
    out[i * 3] = hex[m[i] >> 4];
    out[i * 3 + 1] = hex[m[i] & 15];
    out[i * 3 + 2] = i == 5 ? 0 : ':';
  }
}

// Interface indexes, looked up once by main(). They stay valid while sysfs_checks() renames eth1.
int eth0, eth1;

// Prints the forwarding-table dump as "fdb MAC dev N state 0xS master M
// [vlan]" lines; the state of `want`'s entry is left in want_state (-1: none).
const unsigned char *want;
int want_state;
int print_fdb(int fd) {
  want_state = -1;
  // The answer to a dump may come in several datagrams, each with several messages. Only a "done"
  // or error message ends it, hence the two nested loops.
  rtnl_request r(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  ndmsg_u nd = {7, 0, 0, 0, 0, 0, 0};
  r.bytes(&nd, sizeof nd);
  r.send(fd);
  int count = 0;
  for (;;) {
    long n = sys_recv(fd, reply, sizeof reply, 0);
    if (n <= 0) return count;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(reply + off);
      if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) return count;
      const unsigned char *msg = reply + off;
      ndmsg_u m;
      memcpy(&m, msg + 16, sizeof m);
      unsigned alen;
      const unsigned char *mac = find_in(msg, 28, h->len, 2, &alen);
      const unsigned char *master = find_in(msg, 28, h->len, 9, nullptr);
      const unsigned char *vlan = find_in(msg, 28, h->len, 5, nullptr);
      char text[18] = "?";
      if (mac && alen == 6) mac_text(text, mac);
      // Compares only while a caller has set `want`. If an address is listed more than once, the
      // last entry's state remains.
      if (want && mac && alen == 6 && !memcmp(mac, want, 6)) want_state = m.state;
      say("fdb %s dev %d state 0x%02x master %d%s", text, m.ifindex, m.state, master ? (int)u32_of(master) : 0,
          vlan ? " vlan" : "");
      count++;
      // A message shorter than its own header would leave the offset where it is, or nearly so,
      // and the walk would not end.
      if (h->len < 16) return count;
      off += (h->len + 3) & ~3u;
    }
  }
}

// Counts the family-7 messages of a type waiting on a listener, and the
// length of the last.
int drain(int fd, unsigned short type, unsigned *lastlen) {
  // Reads without waiting until the socket is empty, so it also serves to throw away earlier
  // notices before a test. Messages of other types or families are consumed but not counted.
  // Callers sleep briefly first so that the expected notice has arrived.
  int n = 0;
  for (;;) {
    long got = sys_recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    if (got <= 0) return n;
    for (long off = 0; off + 16 <= got;) {
      auto *h = (const nlmsghdr *)(reply + off);
      // The byte right after the 16-byte header is the family.
      if (h->type == type && reply[off + 16] == 7) {
        n++;
        if (lastlen) *lastlen = h->len;
      }
      if (h->len < 16) break;
      off += (h->len + 3) & ~3u;
    }
  }
}

// New bridges whose requests fail once their ageing time (and querier)
// are applied: by a refused attribute, or at registration under a name no
// device may have. Each record is freed at once; whatever it left queued
// would run from freed (and soon reused) memory when its timer comes due,
// the ageing timer on the next whole second. So the board waits past that,
// then makes and deletes a bridge as before.
void failed_creation_checks(int fd) {
  static const unsigned char addr[6] = {0x02, 0, 0, 0, 0x0f, 0x01};
  int wrong = 0;
  // Even rounds fail at attribute 7 with -122. Odd rounds turn the querier on and fail at
  // registration, because a device name may not contain a slash, with -22. Each path is taken 12
  // times, with ageing times from 1 to 24.
  for (int i = 0; i < 24; i++) {
    nest data;
    data.u32(4, 1 + (unsigned)i);
    if (i & 1) data.u8(25, 1);
    else data.u8(7, 1);
    int want = (i & 1) ? -22 : -122;
    if (new_bridge(fd, (i & 1) ? "br/bad" : "brq", addr, 6, &data) != want) wrong++;
  }
  TAP_EQ(wrong, 0, "24 new bridges failing after their ageing time give their errors");
  sleep_ms(2500);
  // Uses the name of the even rounds, so it also shows that none of them left a device behind.
  TAP_EQ(new_bridge(fd, "brq", addr, 6, nullptr), 0, "brq made after the timers came due");
  int brq = if_index(fd, "brq");
  TAP_EQ(brq > 0 ? del_link(fd, brq) : -1, 0, "brq deleted");
}

void creation_checks(int fd) {
  static const unsigned char mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  static const unsigned char five[5] = {0x02, 0, 0, 0, 1};
  // The lowest bit of the first byte, 0x01, marks a group address, which no device may have as its
  // own.
  TAP_EQ(new_bridge(fd, "brx", mcast, 6, nullptr), -126, "a multicast bridge address: -EADDRNOTAVAIL");
  TAP_EQ(new_bridge(fd, "brx", five, 5, nullptr), -22, "a 5-byte bridge address: -EINVAL");
  TAP_EQ(new_bridge(fd, "brx", nullptr, 0, nullptr), 0, "brx made");
  int brx = if_index(fd, "brx");
  tap_ok(brx > 0, "brx has an index");

  // One table of change requests, each a nest whose attributes are applied in turn. What was
  // accepted last is read back afterwards: forward delay 500 from a request that failed later on,
  // group_fwd_mask 8 and group address :0e.
  struct {
    const char *what;
    nest data;
    int want;
  } cases[] = {
      {"forward delay 400 then hello 50: -ERANGE", nest().u32(1, 400).u32(2, 50), -34},
      {"attribute 7 after 1-6: -EOPNOTSUPP", nest().u32(1, 500).u8(7, 0), -122},
      {"group address :02: -EINVAL", nest().attr(20, "\x01\x80\xc2\x00\x00\x02", 6), -22},
      {"group address :10: -EINVAL", nest().attr(20, "\x01\x80\xc2\x00\x00\x10", 6), -22},
      {"group address :0e taken", nest().attr(20, "\x01\x80\xc2\x00\x00\x0e", 6), 0},
      {"group_fwd_mask 0x0004: -EINVAL", nest().u16(9, 4), -22},
      {"group_fwd_mask 0x0008 stored", nest().u16(9, 8), 0},
  };
  for (auto &c : cases) TAP_EQ(change_bridge(fd, brx, c.data), c.want, "%s", c.what);

  long n = get_link(fd, brx);
  unsigned dlen = 0;
  const unsigned char *d = n > 0 ? link_data(IFLA_INFO_DATA, &dlen) : nullptr;
  tap_ok(d != nullptr, "brx reports its link data");
  if (d) {
    unsigned short types[64];
    int k = nest_types(d, dlen, types, 64);
    // The order in which the kernel is expected to emit the attributes, which is not numerical. A
    // type that is missing, added or moved makes the comparison fail.
    static const unsigned short order[] = {16, 17, 18, 19, 1, 2, 3, 4, 5, 6, 7, 9, 11, 10, 12, 13, 14, 15,
                                           20, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38};
    bool same = k == (int)(sizeof order / sizeof order[0]);
    for (int i = 0; same && i < k; i++) same = types[i] == order[i];
    tap_ok(same, "bridge attributes in their order (%d)", k);
    const unsigned char *fwd = find_in(d, 0, dlen, 1, nullptr);
    // The failed requests set 400 and then 500 before reaching their bad attribute. Reading 500
    // shows that such a request is not undone.
    TAP_EQ(fwd ? (long)u32_of(fwd) : -1, 500, "the forward delay of the failed requests stays");
    const unsigned char *mask = find_in(d, 0, dlen, 9, nullptr);
    unsigned short m = 0;
    if (mask) memcpy(&m, mask, 2);
    TAP_EQ(m, 8, "group_fwd_mask reads 8");
    unsigned alen = 0;
    const unsigned char *ga = find_in(d, 0, dlen, 20, &alen);
    tap_ok(ga && alen == 6 && ga[5] == 0x0e, "group address reads :0e");
    unsigned tlen = 0;
    const unsigned char *t = find_in(d, 0, dlen, 16, &tlen);
    TAP_EQ(tlen, 8, "timers are 64-bit");
    (void)t;
    // Attribute 30 is one of the 64-bit timers, so 8 bytes are copied; 4 would give only the upper
    // half on this board.
    const unsigned char *iv = find_in(d, 0, dlen, 30, &tlen);
    long long v = 0;
    if (iv) memcpy(&v, iv, 8);
    TAP_EQ(v, 100, "last member interval reads 100");
  }
  // ioctl_checks() expects br0 to be the only bridge, so brx must not outlive this case.
  TAP_EQ(del_link(fd, brx), 0, "brx deleted");
}

void port_checks(int fd, int br0) {
  // Opened before the changes, since a notice goes only to sockets that are already listening.
  int lst = rtnl_socket(1u << (RTNLGRP_LINK - 1));
  // Joining and leaving by the master attribute.
  sleep_ms(50);
  // Drops what came in earlier, so that the count of 1 below belongs to the removal alone.
  drain(lst, RTM_DELLINK, nullptr);
  TAP_EQ(set_master(fd, eth1, 0), 0, "eth1 leaves br0 by master 0");
  sleep_ms(10);
  TAP_EQ(drain(lst, RTM_DELLINK, nullptr), 1, "a removed port sends one family-7 type 17 message");
  TAP_EQ(set_master(fd, eth1, br0), 0, "eth1 joins br0 by the master attribute");
  TAP_EQ(set_master(fd, eth1, br0), 0, "the same master again changes nothing");
  // The carrier events of the rejoined port come from the link watch.
  sleep_ms(100);
  drain(lst, RTM_NEWLINK, nullptr);

  // Port requests by slave data.
  struct {
    const char *what;
    nest data;
    int want;
  } cases[] = {
      {"port priority 64: -ERANGE", nest().u16(2, 64), -34},
      {"port cost 0: -ERANGE", nest().u32(3, 0), -34},
      {"port cost 65536: -ERANGE", nest().u32(3, 65536), -34},
      {"port state 5: -EINVAL", nest().u8(1, 5), -22},
      {"port state 0 taken", nest().u8(1, 0), 0},
      {"port cost 7 taken", nest().u32(3, 7), 0},
  };
  // Four refusals, then state 0 and cost 7. The cost is read back from the slave data at the end
  // of this case.
  for (auto &c : cases) TAP_EQ(change_port(fd, eth1, c.data), c.want, "%s", c.what);
  // A slave change raises the device's change event, whose link check
  // enables the port again: those notices are not the request's own.
  sleep_ms(50);
  unsigned last = 0;
  drain(lst, RTM_NEWLINK, &last);

  // Family-7 set-link: one type-16 message of the port.
  TAP_EQ(af_setlink(fd, eth1, nest().u8(4, 0)), 0, "family-7 set-link of hairpin 0");
  sleep_ms(10);
  int got = drain(lst, RTM_NEWLINK, &last);
  // Exactly one message is expected, which holds only because the earlier notices were drained
  // after a pause.
  TAP_EQ(got, 1, "set-link sends one family-7 link message");
  TAP_EQ(last, 288, "of 288 bytes with the 204-byte port information");
  // A range whose end is not above its start is malformed (-22), while 10..12 is well formed but
  // not supported (-122). Deleting that range succeeds.
  TAP_EQ(af_vlan(fd, RTM_SETLINK, eth1, 0x8, 10, 0x10, 10), -22, "VLAN range 10..10: -EINVAL");
  TAP_EQ(af_vlan(fd, RTM_SETLINK, eth1, 0x8, 10, 0x10, 12), -122, "VLAN range 10..12: -EOPNOTSUPP");
  TAP_EQ(af_vlan(fd, RTM_DELLINK, eth1, 0x8, 10, 0x10, 12), 0, "the same by delete-link: 0");

  // A request failing after its flag attributes keeps the flags.
  TAP_EQ(change_port(fd, eth1, nest().u8(4, 1).u16(2, 64)), -34, "hairpin 1 then priority 64: -ERANGE");
  {
    long got = get_link(fd, eth1);
    unsigned dl = 0;
    const unsigned char *sd = got > 0 ? link_data(IFLA_INFO_SLAVE_DATA, &dl) : nullptr;
    const unsigned char *hp = sd ? find_in(sd, 0, dl, 4, nullptr) : nullptr;
    // The 9 stands for "no attribute found" and can be mistaken for neither 0 nor 1.
    TAP_EQ(hp ? *hp : 9, 1, "hairpin stays set");
  }
  TAP_EQ(change_port(fd, eth1, nest().u8(4, 0)), 0, "hairpin off again");

  // A family-7 dump lists the ports; br0 itself only when VLAN data is asked for.
  {
    // A family-7 dump without an attribute for extra data, the request in which br0 must stay out.
    rtnl_request r = link_request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0, 7);
    r.send(fd);
    int ports = 0, bridge = 0;
    bool done = false;
    while (!done) {
      long got = sys_recv(fd, reply, sizeof reply, 0);
      if (got <= 0) break;
      for (long off = 0; off + 16 <= got;) {
        auto *h = (const nlmsghdr *)(reply + off);
        if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
          done = true;
          break;
        }
        int idx;
        // Offset 20 is the index field: 16 bytes of netlink header, then 4 bytes into the link
        // header.
        memcpy(&idx, reply + off + 20, 4);
        if (idx == br0) bridge++;
        else if (idx == eth0 || idx == eth1) ports++;
        if (h->len < 16) break;
        off += (h->len + 3) & ~3u;
      }
    }
    TAP_EQ(ports, 2, "a family-7 dump lists both ports");
    TAP_EQ(bridge, 0, "and not br0 with an empty filter mask");
  }

  // The slave data report: port attributes in the port order.
  long n = get_link(fd, eth1);
  unsigned dlen = 0;
  const unsigned char *d = n > 0 ? link_data(IFLA_INFO_SLAVE_DATA, &dlen) : nullptr;
  tap_ok(d != nullptr, "eth1 reports slave data");
  if (d) {
    unsigned short types[40];
    int k = nest_types(d, dlen, types, 40);
    // The expected order of the port report, checked position by position like the bridge's list.
    static const unsigned short order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                           23, 25};
    bool same = k == (int)(sizeof order / sizeof order[0]);
    for (int i = 0; same && i < k; i++) same = types[i] == order[i];
    tap_ok(same, "port attributes in their order (%d)", k);
    const unsigned char *cost = find_in(d, 0, dlen, 3, nullptr);
    TAP_EQ(cost ? (long)u32_of(cost) : -1, 7, "port cost reads 7");
  }
  sys_close(lst);
}

void fdb_checks(int fd, int br0) {
  // The forwarding-table group is number 3, so bit 2 of the mask.
  int lst = rtnl_socket(1u << (RTNLGRP_NEIGH - 1));
  static const unsigned char mac[6] = {0x02, 0x00, 0x00, 0x00, 0x0c, 0x01};
  static const unsigned char zero[6] = {};
  // The refusals come first and leave nothing behind, so the notice counted further down belongs
  // to the one entry that is really made.
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth1, mac, 0x01, 0x04), -22, "state 0x1: -EINVAL");
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth1, zero, 0x80, 0x04), -22, "a zero address: -EINVAL");
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, br0, mac, 0x80, 0x02, 5), -22, "VLAN 5 on br0: -EINVAL");
  // Without the create flag a request may only change an entry that exists, and there is none yet.
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, 0, eth1, mac, 0x40, 0x04), -2, "no create flag: -ENOENT");
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth1, mac, 0x40, 0x04), 0, "a static entry on eth1");
  unsigned last = 0;
  sleep_ms(10);
  TAP_EQ(drain(lst, RTM_NEWNEIGH, &last), 1, "one notification");
  // Header, address, master and cache information: no VLAN attribute.
  TAP_EQ(last, 68, "of 68 bytes");
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, eth1, mac, 0x40, 0x04), -17,
         "exclusive on an existing entry: -EEXIST");
  // The address is known on eth1, so looking for it on eth0 fails and the entry stays for the
  // later delete.
  TAP_EQ(fdb_request(fd, RTM_DELNEIGH, 0, eth0, mac, 0, 0x04), -2, "delete on the wrong port: -ENOENT");
  TAP_EQ(fdb_request(fd, RTM_DELNEIGH, 0, br0, mac, 0, 0x02, 5), -22, "delete with VLAN 5 on br0: -EINVAL");
  TAP_EQ(fdb_request(fd, RTM_DELNEIGH, 0, eth1, mac, 0, 0x04), 0, "delete on its port");
  sleep_ms(10);
  TAP_EQ(drain(lst, RTM_DELNEIGH, &last), 1, "one delete notification");
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth1, mac, 0x80, 0x04), 0, "a permanent entry");
  print_fdb(fd);
  TAP_EQ(fdb_request(fd, RTM_DELNEIGH, 0, eth1, mac, 0, 0x04), 0, "and gone again");

  // States of the entries made, "use", flushing, and a port that cannot learn.
  static const unsigned char dyn[6] = {0x02, 0x00, 0x00, 0x00, 0x0c, 0x04};
  // Prints the whole table and returns the state of the entry for `m`, or -1 if there is none.
  // `want` is cleared again so that later dumps do not compare.
  auto state_of = [&](const unsigned char *m) {
    want = m;
    print_fdb(fd);
    want = nullptr;
    return want_state;
  };
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth1, dyn, 0x40, 0x04), 0, "a no-ARP entry");
  TAP_EQ(state_of(dyn), 0x40, "is static (0x40)");
  TAP_EQ(fdb_request(fd, RTM_DELNEIGH, 0, eth1, dyn, 0, 0x04), 0, "deleted");
  // The flags 0x05 combine "use" (0x01) with "master" (0x04). The entry is then made as if a frame
  // from that address had come in, and so is dynamic.
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth1, dyn, 0x02, 0x05), 0, "\"use\" with master on eth1");
  TAP_EQ(state_of(dyn), 0x02, "learns the address (0x02)");
  // Attribute 21 acts by being present and has no payload, so the null pointer is given with
  // length 0.
  TAP_EQ(change_bridge(fd, br0, nest().attr(21, nullptr, 0)), 0, "flush");
  TAP_EQ(state_of(dyn), -1, "empties the dynamic entries");
  tap_ok(state_of(mac) == -1, "and the deleted one stays away");
  // Built by hand because af_setlink() always sends the nested form, and the plain one-byte form
  // is wanted here.
  rtnl_request st = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth1, 7);
  unsigned char listening = 1;
  st.attr(IFLA_PROTINFO, &listening, 1);
  TAP_EQ(rtnl_ack(fd, st), 0, "eth1 listening by a plain protinfo byte");
  // A port that is only listening does not learn, so a reachable entry is refused on it. The next
  // line puts the port back to forwarding for the cases that follow.
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth1, dyn, 0x02, 0x04), -1, "reachable on it: -EPERM");
  TAP_EQ(af_setlink(fd, eth1, nest().u8(1, 3)), 0, "eth1 forwarding again");
  sys_close(lst);
}

// Defined further down with the ioctl checks, but already needed by mdb_checks().
long read_number(const char *path);
long write_text(const char *path, const char *text);

// ---- The multicast database ----
constexpr unsigned short RTM_NEWMDB = 84, RTM_DELMDB = 85, RTM_GETMDB = 86;
constexpr int RTNLGRP_MDB = 26;

// One membership as it travels in requests, dumps and notices. An IPv4 group uses the first four
// bytes of `addr`; `proto` says which kind of address it is.
struct mdb_rec {
  unsigned ifindex;
  unsigned char state, pad;
  unsigned short vid;
  unsigned char addr[16];
  unsigned short proto;  // network order
  unsigned short pad2;
};
static_assert(sizeof(mdb_rec) == 28);

// `group` is in network order, as parse_ip() returns it. State 0 is a temporary membership and 1 a
// permanent one. The defaults give a valid record, so a test alters only the field it is about.
mdb_rec mdb_entry(int port, unsigned group, unsigned char state = 0, unsigned short vid = 0) {
  mdb_rec e = {};
  e.ifindex = (unsigned)port;
  e.state = state;
  e.vid = vid;
  memcpy(e.addr, &group, 4);
  e.proto = 0x0800;
  return e;
}

// An add (84) or delete (85) for bridge `br` with the record in a set-entry
// attribute of `len` bytes (0: no attribute).
int mdb_request(int fd, unsigned short type, int br, const mdb_rec &e, unsigned len = sizeof(mdb_rec)) {
  rtnl_request r(type, NLM_F_REQUEST | NLM_F_ACK);
  // The family byte, three bytes of padding, then the bridge's index. Attributes of these messages
  // therefore start at 16 + 8 = 24.
  unsigned char hdr[8] = {7, 0, 0, 0};
  memcpy(hdr + 4, &br, 4);
  r.bytes(hdr, 8);
  // A length other than 28 sends a shortened record, which the parse checks use; 0 leaves the
  // attribute out altogether.
  if (len) r.attr(1, &e, len);
  return rtnl_ack(fd, r);
}

void ip_text(char *out, const unsigned char *a) {
  snprintf(out, 16, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

// Prints the multicast database dump: "mdb BR port P group G state S vid V
// proto 0xPPPP" per membership and "router BR port P" per router port; the
// number of messages of type 86 is returned, groups in *groups.
int print_mdb(int fd, int *groups = nullptr, bool quiet = false) {
  rtnl_request r(RTM_GETMDB, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char hdr[8] = {7};
  r.bytes(hdr, 8);
  r.send(fd);
  int msgs = 0, g = 0;
  for (;;) {
    long n = sys_recv(fd, reply, sizeof reply, 0);
    if (n <= 0) break;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(reply + off);
      // Leaves both loops at once, where a break would go back to receiving and wait for more.
      if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) goto done;
      const unsigned char *msg = reply + off;
      // Dump messages carry the request's own type, 86, not that of an add notice.
      if (h->type == RTM_GETMDB) {
        msgs++;
        int br;
        memcpy(&br, msg + 20, 4);
        if (!quiet && msgs == 1) say("mdb message family %u flags 0x%x", msg[16], h->flags);
        unsigned mlen = 0, rlen = 0;
        const unsigned char *mdb = find_in(msg, 24, h->len, 1, &mlen);
        const unsigned char *rtr = find_in(msg, 24, h->len, 2, &rlen);
        // Two levels: the table attribute holds one attribute per group, and that one holds a
        // record attribute per port. `eo` steps over groups, `io` over the ports of one group.
        for (unsigned eo = 0; mdb && eo + 4 <= mlen;) {
          unsigned short elen;
          memcpy(&elen, mdb + eo, 2);
          if (elen < 4) break;
          // Groups only the bridge itself joined (its IPv6 groups) carry no
          // port and are not counted.
          unsigned ports = 0;
          // Each record takes 4 + 28 = 32 bytes behind the group's 4-byte header. A group on two
          // ports has elen 68, so `io` takes the values 4 and 36, and 68 ends the loop.
          for (unsigned io = 4; io + 4 + sizeof(mdb_rec) <= elen;) {
            mdb_rec e;
            memcpy(&e, mdb + eo + io + 4, sizeof e);
            char text[48];
            if (e.proto == 0x0800) ip_text(text, e.addr);
            else snprintf(text, sizeof text, "%02x%02x::%02x%02x", e.addr[0], e.addr[1], e.addr[14], e.addr[15]);
            if (!quiet)
              say("mdb %d port %u group %s state %u vid %u proto 0x%04x", br, e.ifindex, text, e.state, e.vid,
                  e.proto);
            io += 4 + sizeof(mdb_rec);
            ports++;
          }
          if (ports) g++;
          eo += (elen + 3u) & ~3u;
        }
        // Router ports are bare 8-byte attributes: a 4-byte header and the port's index.
        for (unsigned ro = 0; rtr && ro + 8 <= rlen; ro += 8)
          if (!quiet) say("router %d port %u", br, u32_of(rtr + ro + 4));
      }
      if (h->len < 16) goto done;
      off += (h->len + 3) & ~3u;
    }
  }
done:
  if (groups) *groups = g;
  return msgs;
}

// Prints each waiting group-26 message: "event TYPE len L flags F port P
// [group G state S]".
int print_events(int lst) {
  // Empties the listener and returns the number of messages, counting also those with neither
  // attribute, for which nothing is printed.
  int n = 0;
  for (;;) {
    long got = sys_recv(lst, reply, sizeof reply, MSG_DONTWAIT);
    if (got <= 0) return n;
    for (long off = 0; off + 16 <= got;) {
      auto *h = (const nlmsghdr *)(reply + off);
      const unsigned char *msg = reply + off;
      unsigned alen = 0;
      const unsigned char *mdb = find_in(msg, 24, h->len, 1, &alen);
      const unsigned char *rtr = find_in(msg, 24, h->len, 2, &alen);
      if (mdb) {
        mdb_rec e;
        // Skips two 4-byte attribute headers, the group's and the record's.
        memcpy(&e, mdb + 8, sizeof e);
        char text[16];
        ip_text(text, e.addr);
        say("event %u len %u flags 0x%x port %u group %s state %u", h->type, h->len, h->flags, e.ifindex, text,
            e.state);
      } else if (rtr) {
        say("event %u len %u flags 0x%x router %u", h->type, h->len, h->flags, u32_of(rtr + 4));
      }
      n++;
      if (h->len < 16) break;
      off += (h->len + 3) & ~3u;
    }
  }
}

// Returns the address as its bytes lie in memory, thus in network order. There is no error result:
// a part without digits becomes 0, and parsing goes on from where the digits stopped.
unsigned parse_ip(const char *s) {
  unsigned char b[4] = {};
  for (int i = 0; i < 4; i++) {
    unsigned v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
    b[i] = (unsigned char)v;
    if (*s == '.') s++;
  }
  unsigned a;
  memcpy(&a, b, 4);
  return a;
}

void mdb_checks(int fd, int br0) {
  int lst = rtnl_socket(1u << (RTNLGRP_MDB - 1));
  unsigned g1 = parse_ip("239.1.1.1");
  // Each row spoils one thing in an otherwise valid add: the group, the bridge index, the record's
  // length, the VLAN, the state or the port. The error then points to that one check.
  struct {
    const char *what;
    int br;
    mdb_rec e;
    unsigned len;
    int want;
  } parse[] = {
      {"224.0.0.5: invalid entry", br0, mdb_entry(eth1, parse_ip("224.0.0.5")), 28, -22},
      {"index 0: invalid ifindex", 0, mdb_entry(eth1, g1), 28, -22},
      {"an unknown index: -ENODEV", 999, mdb_entry(eth1, g1), 28, -19},
      {"eth0 as the bridge: non-bridge", eth0, mdb_entry(eth1, g1), 28, -122},
      {"no record: invalid attr", br0, mdb_entry(eth1, g1), 0, -22},
      {"a 20-byte record: invalid attr", br0, mdb_entry(eth1, g1), 20, -22},
      {"VLAN 4095: invalid entry", br0, mdb_entry(eth1, g1, 0, 4095), 28, -22},
      {"state 2: invalid entry", br0, mdb_entry(eth1, g1, 2), 28, -22},
      {"port index 0: invalid entry", br0, mdb_entry(0, g1), 28, -22},
  };
  for (auto &c : parse) TAP_EQ(mdb_request(fd, RTM_NEWMDB, c.br, c.e, c.len), c.want, "mdb add, %s", c.what);
  // A valid record apart from the protocol, which is neither IPv4 nor IPv6.
  mdb_rec arp = mdb_entry(eth1, g1);
  arp.proto = 0x0806;
  TAP_EQ(mdb_request(fd, RTM_NEWMDB, br0, arp), -22, "protocol 0x0806: invalid entry");
  // ff02::1 is the IPv6 group of all nodes. It is built by hand because mdb_entry() only makes
  // IPv4 records.
  mdb_rec all6 = {};
  all6.ifindex = (unsigned)eth1;
  all6.addr[0] = 0xff;
  all6.addr[1] = 0x02;
  all6.addr[15] = 1;
  all6.proto = 0x86dd;
  TAP_EQ(mdb_request(fd, RTM_NEWMDB, br0, all6), -22, "ff02::1: invalid entry");
  // Also leaves the listener empty for the count after the first accepted add.
  TAP_EQ(print_events(lst), 0, "refused requests send nothing");

  TAP_EQ(mdb_request(fd, RTM_NEWMDB, br0, mdb_entry(eth1, g1)), 0, "239.1.1.1 on eth1");
  TAP_EQ(mdb_request(fd, RTM_NEWMDB, br0, mdb_entry(eth1, g1)), -17, "twice: -EEXIST");
  sleep_ms(10);
  TAP_EQ(print_events(lst), 1, "one notification");
  TAP_EQ(mdb_request(fd, RTM_NEWMDB, br0, mdb_entry(br0, g1)), -22, "br0 itself as the port: -EINVAL");
  int groups = 0;
  TAP_EQ(print_mdb(fd, &groups), 1, "the dump: one message for br0");
  TAP_EQ(groups, 1, "holding one group");
  // eth0 never joined, so the group is found but not the port. The membership of eth1 stays for
  // the next delete.
  TAP_EQ(mdb_request(fd, RTM_DELMDB, br0, mdb_entry(eth0, g1)), -22, "delete for a port not in the group: -EINVAL");
  TAP_EQ(mdb_request(fd, RTM_DELMDB, br0, mdb_entry(eth1, g1)), 0, "delete it");
  sleep_ms(10);
  TAP_EQ(print_events(lst), 1, "one delete notification");
  TAP_EQ(mdb_request(fd, RTM_DELMDB, br0, mdb_entry(eth1, g1)), -22, "deleting it again: -EINVAL");

  // Snooping off: no requests, the dump keeps the router ports only.
  TAP_EQ(write_text("/sys/class/net/eth0/brport/multicast_router", "2"), 1, "eth0 a router port by setting");
  TAP_EQ(write_text("/sys/class/net/eth0/brport/multicast_router", "3"), -22, "multicast_router 3: -EINVAL");
  sleep_ms(10);
  TAP_EQ(print_events(lst), 1, "a router notification");
  // Permanent, because it has to outlast snooping being switched off and on, and later the port
  // going down.
  TAP_EQ(mdb_request(fd, RTM_NEWMDB, br0, mdb_entry(eth1, g1, 1)), 0, "a permanent group");
  TAP_EQ(change_bridge(fd, br0, nest().u8(23, 0)), 0, "snooping off by attribute 23");
  TAP_EQ(read_number("/sys/class/net/br0/bridge/multicast_snooping"), 0, "multicast_snooping reads 0");
  TAP_EQ(mdb_request(fd, RTM_NEWMDB, br0, mdb_entry(eth1, parse_ip("239.1.1.2"))), -22, "an add with snooping off: -EINVAL");
  print_mdb(fd, &groups);
  TAP_EQ(groups, 0, "the dump shows no group with snooping off");
  TAP_EQ(write_text("/sys/class/net/br0/bridge/multicast_snooping", "1"), 1, "snooping on again by its file");
  // It rebuilt the table; until the old one is freed no rebuild can start.
  TAP_EQ(change_bridge(fd, br0, nest().u32(27, 1024)), -17, "a hash maximum at once after: -EEXIST");
  // Gives the old table time to be freed, after which the permanent group must have been carried
  // over.
  sleep_ms(100);
  print_mdb(fd, &groups);
  TAP_EQ(groups, 1, "the permanent group is back in the dump");
  TAP_EQ(write_text("/sys/class/net/eth0/brport/multicast_router", "0"), 1, "eth0 never a router");
  TAP_EQ(change_port(fd, eth0, nest().u8(25, 3)), -22, "port attribute 25 of 3: -EINVAL");
  TAP_EQ(change_port(fd, eth0, nest().u8(25, 1)), 0, "port attribute 25 of 1");
  TAP_EQ(read_number("/sys/class/net/eth0/brport/multicast_router"), 1, "reads 1");
  TAP_EQ(change_bridge(fd, br0, nest().u8(22, 3)), -22, "bridge attribute 22 of 3: -EINVAL");
  TAP_EQ(write_text("/sys/class/net/br0/bridge/multicast_router", "3"), -22, "bridge multicast_router 3: -EINVAL");
  TAP_EQ(change_bridge(fd, br0, nest().u8(22, 2)), 0, "bridge attribute 22 of 2");
  TAP_EQ(read_number("/sys/class/net/br0/bridge/multicast_router"), 2, "reads 2");
  TAP_EQ(change_bridge(fd, br0, nest().u8(22, 1)), 0, "and back to 1");
  // 300 is refused; it is no power of two, while 1024 and 512, both accepted below, are.
  TAP_EQ(change_bridge(fd, br0, nest().u32(27, 300)), -22, "hash maximum 300: -EINVAL");
  TAP_EQ(change_bridge(fd, br0, nest().u32(27, 1024)), 0, "hash maximum 1024");
  TAP_EQ(read_number("/sys/class/net/br0/bridge/hash_max"), 1024, "hash_max reads 1024");
  // The change to 1024 rebuilt the table, and as above a further rebuild must wait until the old
  // one is gone.
  sleep_ms(100);
  TAP_EQ(write_text("/sys/class/net/br0/bridge/hash_max", "512"), 3, "hash_max 512 by its file");
  TAP_EQ(change_bridge(fd, br0, nest().u8(25, 1)), 0, "querier on by attribute 25");
  TAP_EQ(read_number("/sys/class/net/br0/bridge/multicast_querier"), 1, "multicast_querier reads 1");
  TAP_EQ(write_text("/sys/class/net/br0/bridge/multicast_querier", "0"), 1, "and off by its file");
  {
    // Reads over netlink what was partly set through sysfs, so both ways must reach the same
    // settings: 512 and the querier's 0 came from files.
    long n = get_link(fd, br0);
    unsigned dlen = 0;
    const unsigned char *d = n > 0 ? link_data(IFLA_INFO_DATA, &dlen) : nullptr;
    const unsigned char *a22 = d ? find_in(d, 0, dlen, 22, nullptr) : nullptr;
    const unsigned char *a23 = d ? find_in(d, 0, dlen, 23, nullptr) : nullptr;
    const unsigned char *a25 = d ? find_in(d, 0, dlen, 25, nullptr) : nullptr;
    const unsigned char *a27 = d ? find_in(d, 0, dlen, 27, nullptr) : nullptr;
    tap_ok(a22 && *a22 == 1 && a23 && *a23 == 1 && a25 && *a25 == 0 && a27 && u32_of(a27) == 512,
           "the link data reports router 1, snooping 1, querier 0, hash maximum 512");
  }
  // A permanent membership survives the port's STP disable.
  if_set_up(fd, "eth1", false);
  if_set_up(fd, "eth1", true);
  sleep_ms(100);
  print_mdb(fd, &groups);
  TAP_EQ(groups, 1, "the permanent group survives eth1 going down");
  TAP_EQ(mdb_request(fd, RTM_DELMDB, br0, mdb_entry(eth1, g1)), 0, "and is deleted");
  // 500 groups: more than one dump buffer, so the dump resumes in the
  // middle of br0's entries. Long chains would rebuild the table on the
  // way (the self-tests cover that): the elasticity is raised.
  TAP_EQ(change_bridge(fd, br0, nest().u32(26, 64)), 0, "hash elasticity 64");
  int added = 0;
  for (unsigned i = 0; i < 500; i++) {
    unsigned char b[4] = {239, 2, (unsigned char)(i >> 8), (unsigned char)i};
    unsigned a;
    memcpy(&a, b, 4);
    if (mdb_request(fd, RTM_NEWMDB, br0, mdb_entry(eth1, a, 1)) == 0) added++;
  }
  TAP_EQ(added, 500, "500 permanent groups");
  // Quiet, as 500 lines of output would serve nothing; only the counts matter.
  int msgs = print_mdb(fd, &groups, true);
  TAP_EQ(groups, 500, "the dump lists all 500");
  tap_ok(msgs > 1, "in more than one message (%d)", msgs);
  for (unsigned i = 0; i < 500; i++) {
    unsigned char b[4] = {239, 2, (unsigned char)(i >> 8), (unsigned char)i};
    unsigned a;
    memcpy(&a, b, 4);
    (void)mdb_request(fd, RTM_DELMDB, br0, mdb_entry(eth1, a));
  }
  // Empties the listener of the notices that the adds and deletes caused.
  print_events(lst);
  sys_close(lst);
}

// ---- The old ioctls ----
constexpr unsigned SIOCGIFBR = 0x8940, SIOCBRADDBR = 0x89a0, SIOCBRDELBR = 0x89a1, SIOCDEVPRIVATE = 0x89f0;
// A bit number in the capability sets, not a mask.
constexpr int CAP_NET_ADMIN = 12;

// Filled by the kernel byte for byte, so order and widths are fixed. The size check catches a
// field that would shift the rest; the same goes for the two records below.
struct bridge_info_rec {
  unsigned char designated_root[8], bridge_id[8];
  unsigned root_path_cost, max_age, hello_time, forward_delay, bridge_max_age, bridge_hello_time,
      bridge_forward_delay;
  unsigned char topology_change, topology_change_detected, root_port, stp_enabled;
  unsigned ageing_time, gc_interval, hello_timer_value, tcn_timer_value, topology_change_timer_value,
      gc_timer_value;
};
static_assert(sizeof(bridge_info_rec) == 72);
struct port_info_rec {
  unsigned char designated_root[8], designated_bridge[8];
  unsigned short port_id, designated_port;
  unsigned path_cost, designated_cost;
  unsigned char state, top_change_ack, config_pending, unused0;
  unsigned message_age_timer_value, forward_delay_timer_value, hold_timer_value, pad;
};
static_assert(sizeof(port_info_rec) == 48);
struct fdb_rec {
  unsigned char mac[6], port_no, is_local;
  unsigned ageing_timer_value;
  unsigned char port_hi, pad0;
  unsigned short unused;
};
static_assert(sizeof(fdb_rec) == 16);

// The bridge ioctls need only some socket to be called on; nothing is sent through it. Callers
// open and close one for each call.
int sock_fd() { return (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

// The old multiplexed call: the argument is an array of words, the first of which is the command.
// The other words are numbers or addresses, depending on that command.
long global(unsigned a0, unsigned a1 = 0, unsigned a2 = 0) {
  unsigned args[3] = {a0, a1, a2};
  int s = sock_fd();
  long r = sys_ioctl(s, SIOCGIFBR, args);
  sys_close(s);
  return r;
}

// As global(), but for one bridge: the device's name goes into a 32-byte interface request (16 + 4
// + 12) whose data word points to the command array. `name` must fit in 16 bytes with its
// terminator.
long dev_cmd(const char *name, unsigned a0, unsigned a1 = 0, unsigned a2 = 0, unsigned a3 = 0) {
  unsigned args[4] = {a0, a1, a2, a3};
  struct {
    char name[16];
    unsigned data;
    unsigned char pad[12];
  } ifr = {};
  strcpy(ifr.name, name);
  ifr.data = (unsigned)(unsigned long)args;
  int s = sock_fd();
  long r = sys_ioctl(s, SIOCDEVPRIVATE, &ifr);
  sys_close(s);
  return r;
}

long name_ioctl(unsigned cmd, const char *name) {
  char buf[32] = {};
  // Copies up to 31 characters, more than a device name can have, so that the kernel's own cut to
  // 15 can be tested. The zeroed buffer keeps the text terminated.
  memcpy(buf, name, strlen(name) < 31 ? strlen(name) : 31);
  int s = sock_fd();
  long r = sys_ioctl(s, cmd, buf);
  sys_close(s);
  return r;
}

// Version 3 of the capability header uses two groups of three words, hence six. Words 0 and 1 are
// the effective and permitted sets for capabilities 0 to 31. Clearing both means the capability
// cannot be raised again, while the user id stays root.
int drop_net_admin() {
  unsigned header[2] = {0x20080522, 0}, data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return -1;
  data[0] &= ~(1u << CAP_NET_ADMIN);
  data[1] &= ~(1u << CAP_NET_ADMIN);
  return (int)vu_syscall(NR_capset, (long)header, (long)data);
}

// A failed or empty read gives -100000 plus the result, for example -100002 for -2, far from the
// values tested here. It reads decimal digits only, so "0x10" would give 0; files in hexadecimal
// are compared as text instead.
long read_number(const char *path) {
  char text[64];
  long n = read_file(path, text, sizeof text - 1);
  if (n <= 0) return -100000 + n;
  text[n] = 0;
  long v = 0;
  bool neg = text[0] == '-';
  for (const char *p = text + neg; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
  return neg ? -v : v;
}

// Returns the number of bytes written, which is the text's length without a newline, or the error
// of the open or the write.
long write_text(const char *path, const char *text) {
  long fd = sys_open(path, O_WRONLY);
  if (fd < 0) return fd;
  long r = sys_write((int)fd, text, strlen(text));
  sys_close((int)fd);
  return r;
}

// Each check sets one bit, so the exit status shows which of them failed: seven passes make 127.
// The 100 for a failed capability drop is a different value and fails the test too. Runs in a
// child because the capability is gone for good.
int unprivileged_ioctls() {
  if (drop_net_admin()) return 100;
  int bits = 0;
  bits |= (global(0) == 1) << 0;
  bits |= (name_ioctl(SIOCBRADDBR, "brq") == -EPERM) << 1;
  bits |= (dev_cmd("br0", 8, 400) == -EPERM) << 2;
  bits |= (write_text("/sys/class/net/br0/bridge/priority", "100") == -EPERM) << 3;
  bits |= (write_text("/sys/class/net/br0/bridge/flush", "1") == -EPERM) << 4;
  bits |= (write_text("/sys/class/net/eth1/brport/learning", "1") == -EPERM) << 5;
  bits |= (read_number("/sys/class/net/br0/bridge/priority") == 32768) << 6;
  return bits;
}

void ioctl_checks(int fd) {
  TAP_EQ(global(0), 1, "global command 0: version 1");
  // A pattern that no index would have, to show whether the call wrote anything.
  unsigned idx[4] = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
  TAP_EQ(global(1, (unsigned)(unsigned long)idx, 0), 0, "get bridges with capacity 0: 0");
  TAP_EQ(idx[0], 0xdeadbeefu, "and nothing written");
  TAP_EQ(global(1, (unsigned)(unsigned long)idx, 2048), -ENOMEM, "capacity 2048: -ENOMEM");
  // The count is taken as signed, so 0xffffffff is -1. It must be refused, not treated as a huge
  // or an empty list.
  TAP_EQ(global(1, (unsigned)(unsigned long)idx, 0xffffffffu), -ENOMEM, "a negative capacity: -ENOMEM");
  TAP_EQ(global(1, (unsigned)(unsigned long)idx, 4), 1, "one bridge listed");
  TAP_EQ(idx[0], (unsigned)if_index(fd, "br0"), "br0's index");
  TAP_EQ(global(7), -122, "global command 7: -EOPNOTSUPP");
  // name_ioctl() passes the long name whole, and the kernel keeps "br_twenty_chars". The calls
  // after it have to use that shorter name.
  TAP_EQ(name_ioctl(SIOCBRADDBR, "br_twenty_chars_xyz"), 0, "a 20-character name makes a bridge");
  tap_ok(if_index(fd, "br_twenty_chars") > 0, "named with its first 15 characters");
  if_set_up(fd, "br_twenty_chars", true);
  TAP_EQ(name_ioctl(SIOCBRDELBR, "br_twenty_chars"), -EBUSY, "deleting an up bridge: -EBUSY");
  // A bridge must be down before this ioctl deletes it, unlike the netlink delete used for brx.
  if_set_up(fd, "br_twenty_chars", false);
  TAP_EQ(name_ioctl(SIOCBRDELBR, "br_twenty_chars"), 0, "deleted once down");
  TAP_EQ(name_ioctl(SIOCBRDELBR, "lo"), -EPERM, "deleting a non-bridge: -EPERM");
  TAP_EQ(name_ioctl(SIOCBRDELBR, "brnone"), -ENXIO, "deleting a missing bridge: -ENXIO");

  TAP_EQ(dev_cmd("br0", 10, 500), -34, "max age 500: -ERANGE");
  TAP_EQ(dev_cmd("br0", 12), -122, "device command 12: -EOPNOTSUPP");
  TAP_EQ(dev_cmd("br0", 19), -122, "device command 19: -EOPNOTSUPP");
  // Larger than the 1024 words the call gives at most, and filled with -1. The first element still
  // at -1 therefore shows exactly where writing stopped, at 256 and at 1024.
  static int ports[1100];
  for (int &p : ports) p = -1;
  TAP_EQ(dev_cmd("br0", 7, (unsigned)(unsigned long)ports, 0), 256, "port list with count 0: 256 words");
  tap_ok(ports[255] == 0 && ports[256] == -1, "exactly 256 written");
  // The list is indexed by port number. eth0 joined first in make_br0(); eth1 left and rejoined in
  // port_checks() and is number 2 again.
  TAP_EQ(ports[1], eth0, "port 1 is eth0");
  TAP_EQ(ports[2], eth1, "port 2 is eth1");
  TAP_EQ(dev_cmd("br0", 7, (unsigned)(unsigned long)ports, 5000), 1024, "count 5000: 1024 words");
  tap_ok(ports[1023] == 0 && ports[1024] == -1, "exactly 1024 written");

  // Room for 300 records, above the 256 that one call returns at most, whatever maximum is asked
  // for.
  static fdb_rec recs[300];
  long n = dev_cmd("br0", 18, (unsigned)(unsigned long)recs, 1000, 0);
  tap_ok(n >= 2 && n <= 256, "forwarding entries with maximum 1000: %ld", n);
  TAP_EQ(dev_cmd("br0", 18, (unsigned)(unsigned long)recs, 0xffffffffu, 0), n, "a negative maximum is cut to 256");

  bridge_info_rec bi;
  // Filled with ones so that a field the kernel did not write shows up; stp_enabled and
  // gc_interval must really be stored as 0.
  memset(&bi, 0xff, sizeof bi);
  TAP_EQ(dev_cmd("br0", 6, (unsigned)(unsigned long)&bi), 0, "bridge information");
  // Compares two ways to the same setting rather than a fixed number, so the check does not depend
  // on what the default is.
  TAP_EQ(bi.forward_delay, (unsigned)read_number("/sys/class/net/br0/bridge/forward_delay"), "forward delay as sysfs");
  TAP_EQ(bi.ageing_time, 30000u, "ageing time 30000");
  TAP_EQ(bi.stp_enabled, 0, "STP off");
  TAP_EQ(bi.gc_interval, 0u, "gc interval 0");
  TAP_EQ(bi.bridge_id[0], 0x80, "priority byte 0x80");
  port_info_rec pi;
  // The same trick for the port record; here the padding has to come back as 0, not as left-over
  // bytes.
  memset(&pi, 0xff, sizeof pi);
  TAP_EQ(dev_cmd("br0", 13, (unsigned)(unsigned long)&pi, 2), 0, "port 2 information");
  TAP_EQ(pi.path_cost, (unsigned)read_number("/sys/class/net/eth1/brport/path_cost"), "path cost as sysfs");
  TAP_EQ(pi.state, read_number("/sys/class/net/eth1/brport/state"), "state as sysfs");
  TAP_EQ(pi.pad, 0u, "padding zero");
  TAP_EQ(dev_cmd("br0", 13, (unsigned)(unsigned long)&pi, 9), -EINVAL, "port 9: -EINVAL");
  {
    // The command word comes first, then text fields of 32 bytes each, so the strings compared
    // below start at 4, 36, 68 and 100.
    unsigned char info[196] = {};
    unsigned cmd = 3;
    memcpy(info, &cmd, 4);
    struct {
      char name[16];
      unsigned data;
      unsigned char pad[12];
    } ifr = {};
    strcpy(ifr.name, "br0");
    ifr.data = (unsigned)(unsigned long)info;
    int s2 = sock_fd();
    TAP_EQ(sys_ioctl(s2, 0x8946, &ifr), 0, "ethtool driver information of br0");
    sys_close(s2);
    TAP_STREQ((const char *)info + 4, "bridge", "driver bridge");
    TAP_STREQ((const char *)info + 36, "2.3", "version 2.3");
    TAP_STREQ((const char *)info + 68, "N/A", "firmware N/A");
    TAP_STREQ((const char *)info + 100, "N/A", "bus N/A");
  }
  TAP_EQ(run_in_child(unprivileged_ioctls), 127, "without capability 12 every write is refused, reads work");
}

void sysfs_checks(int fd) {
  const char *base = "/sys/class/net/br0/bridge/";
  char path[96];
  // Joins directory and file name in the one `path` buffer. The result lasts until the next call,
  // so no two results may be in use at once.
  auto at = [&](const char *dir, const char *name) {
    strcpy(path, dir);
    strcat(path, name);
    return path;
  };
  // Numbers in hexadecimal are taken as well. The result is the length of the text, 4, and not the
  // value.
  TAP_EQ(write_text(at(base, "group_fwd_mask"), "0x10"), 4, "group_fwd_mask 0x10: the written length");
  char text[64];
  long n = read_file(at(base, "group_fwd_mask"), text, sizeof text - 1);
  // Ends the text at its length, or makes it empty after a failed read, so the comparison never
  // sees the previous contents.
  text[n > 0 ? n : 0] = 0;
  TAP_STREQ(text, "0x10\n", "reads 0x10");
  TAP_EQ(write_text(at(base, "group_fwd_mask"), "4"), -EINVAL, "group_fwd_mask 4: -EINVAL");
  TAP_EQ(write_text(at(base, "group_fwd_mask"), "zz"), -EINVAL, "text without digits: -EINVAL");
  TAP_EQ(write_text(at(base, "group_fwd_mask"), "0"), 1, "back to 0");
  // 65537 is 0x10001 and the priority has 16 bits, so the upper part is dropped and 1 remains.
  TAP_EQ(write_text(at(base, "priority"), "65537"), 5, "priority 65537");
  TAP_EQ(read_number(at(base, "priority")), 1, "reads 1");
  n = read_file(at(base, "bridge_id"), text, sizeof text - 1);
  text[n > 0 ? n : 0] = 0;
  // Four digits of priority, a dot, twelve digits of address and a newline are 18 characters. With
  // priority 1 the text begins with 0001.
  tap_ok(n == 18 && text[4] == '.' && text[0] == '0' && text[3] == '1', "bridge_id reads like 0001.xxxxxxxxxxxx (%s)",
         text);
  // The default again, so that the changed bridge id does not stay with the later cases.
  TAP_EQ(write_text(at(base, "priority"), "32768"), 5, "priority back to 32768");
  TAP_EQ(write_text(at(base, "group_addr"), "01:80:c2:00:00:0e"), 17, "group_addr :0e taken");
  TAP_EQ(write_text(at(base, "group_addr"), "01:80:c2:00:00:02"), -EINVAL, "group_addr :02: -EINVAL");
  TAP_EQ(write_text(at(base, "group_addr"), "01:80:c2:00:01:00"), -EINVAL, "group_addr 01:80:c2:00:01:00: -EINVAL");
  TAP_EQ(write_text(at(base, "group_addr"), "01:80:c2:00:00"), -EINVAL, "five bytes: -EINVAL");
  n = read_file(at(base, "group_addr"), text, sizeof text - 1);
  text[n > 0 ? n : 0] = 0;
  // The file prints each byte without a leading zero, unlike the form it was written in.
  TAP_STREQ(text, "1:80:c2:0:0:e\n", "group_addr reads 1:80:c2:0:0:e");
  TAP_EQ(write_text(at(base, "group_addr"), "01:80:c2:00:00:00"), 17, "group_addr back");
  TAP_EQ(write_text(at(base, "hello_time"), "50"), -34, "hello_time 50: -ERANGE");

  // brforward: whole records only, from a record boundary; a third entry
  // beside the ports' own.
  static const unsigned char third[6] = {0x02, 0x00, 0x00, 0x00, 0x0c, 0x03};
  TAP_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth1, third, 0x40, 0x04), 0, "a third entry");
  long fwd = sys_open("/sys/class/net/br0/brforward", O_RDONLY);
  static unsigned char buf[64];
  // Records are 16 bytes long, so an offset of 8 falls inside one.
  TAP_EQ(sys_pread(fwd, buf, 40, 8), -EINVAL, "brforward at offset 8: -EINVAL");
  long all = sys_pread(fwd, buf, 64, 0);
  // Starts at the second record. 40 bytes have room for two whole records, which makes 32, and the
  // remaining 8 are not filled. That takes three records in the table, hence the extra entry.
  long skipped = sys_pread(fwd, buf + 32, 40, 16);
  tap_ok(all >= 48, "three records or more (%ld)", all);
  TAP_EQ(skipped, 32, "offset 16 with 40 bytes: 32 bytes");
  sys_close((int)fwd);
  TAP_EQ(fdb_request(fd, RTM_DELNEIGH, 0, eth1, third, 0, 0x04), 0, "third entry gone");

  // Port files: a flag already set sends nothing; clearing it sends one notice.
  int lst = rtnl_socket(1u << (RTNLGRP_LINK - 1));
  const char *brport = "/sys/class/net/eth1/brport/";
  // The flag is set already, so the write succeeds without a change and no notice may follow.
  TAP_EQ(write_text(at(brport, "learning"), "1"), 1, "learning 1 on a learning port");
  sleep_ms(10);
  TAP_EQ(drain(lst, RTM_NEWLINK, nullptr), 0, "sends nothing");
  TAP_EQ(write_text(at(brport, "learning"), "0"), 1, "learning 0");
  sleep_ms(10);
  TAP_EQ(drain(lst, RTM_NEWLINK, nullptr), 1, "sends one notice");
  TAP_EQ(read_number(at(brport, "learning")), 0, "reads 0");
  // Restores learning, since the port must behave normally in the cases that follow.
  TAP_EQ(write_text(at(brport, "learning"), "1"), 1, "learning back on");
  TAP_EQ(write_text(at(brport, "priority"), "64"), -34, "port priority 64: -ERANGE");
  n = read_file(at(brport, "port_no"), text, sizeof text - 1);
  text[n > 0 ? n : 0] = 0;
  TAP_STREQ(text, "0x2\n", "port_no reads 0x2");
  sys_close(lst);
  char target[128];
  // The link text comes without a terminator, so one byte is kept back for it.
  n = sys_readlink("/sys/class/net/eth1/brport/bridge", target, sizeof target - 1);
  target[n > 0 ? n : 0] = 0;
  tap_ok(n > 0 && strstr(target, "br0"), "brport/bridge links to br0 (%s)", target);
  tap_ok(sys_readlink("/sys/class/net/br0/brif/eth1", target, sizeof target) > 0, "brif/eth1 is a link");
  // Renaming a port renames its brif link.
  if_set_up(fd, "eth1", false);
  rtnl_request r = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth1);
  r.str(IFLA_IFNAME, "lan1");
  TAP_EQ(rtnl_ack(fd, r), 0, "eth1 renamed lan1");
  tap_ok(sys_readlink("/sys/class/net/br0/brif/lan1", target, sizeof target) > 0, "brif/lan1 is a link");
  tap_ok(sys_readlink("/sys/class/net/br0/brif/eth1", target, sizeof target) < 0, "brif/eth1 is gone");
  rtnl_request back = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth1);
  back.str(IFLA_IFNAME, "eth1");
  TAP_EQ(rtnl_ack(fd, back), 0, "and back to eth1");
  if_set_up(fd, "eth1", true);
}

// Adds VLAN 5 on eth0 with the VLAN ioctl's 56-byte record (command 0)
// and brings eth0.5 up; answers its index, or the error.
int add_eth0_5(int fd) {
  // A fixed 56-byte layout that the ioctl expects, with command 0, the underlying device's name
  // and the VLAN number filled in; all else is zero.
  struct {
    int cmd;
    char device1[24];
    unsigned value;
    char rest[20];
    short qos, pad;
  } a = {};
  static_assert(sizeof a == 56);
  strcpy(a.device1, "eth0");
  a.value = 5;
  int s = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  long r = sys_ioctl(s, 0x8983, &a);
  sys_close(s);
  // `?:` keeps an earlier error and skips the step, so the first failure is what is printed and
  // returned. eth0 has to be up as well, because the VLAN's frames travel over it.
  r = r ?: if_set_up(fd, "eth0", true);
  r = r ?: if_set_up(fd, "eth0.5", true);
  say("eth0.5 %ld", r);
  return r ? (int)r : if_index(fd, "eth0.5");
}

// Prints each step's result instead of testing it, as "serve" uses it too. The order of joining
// gives the first port number 1 and eth1 number 2, which ioctl_checks() relies on.
int make_br0(int fd, bool tagged = false) {
  long made = new_bridge(fd, "br0", nullptr, 0, nullptr);
  int br0 = if_index(fd, "br0");
  int first = tagged ? add_eth0_5(fd) : eth0;
  long m0 = set_master(fd, first, br0), m1 = set_master(fd, eth1, br0);
  // Brings up eth0 itself also when its VLAN device is the port.
  long u = if_set_up(fd, "br0", true), u0 = if_set_up(fd, "eth0", true), u1 = if_set_up(fd, "eth1", true);
  long a = rtnl_addr_add(fd, br0, BR_ADDR, 24, 0);
  say("br0 %ld index %d ports %ld %ld up %ld %ld %ld address %ld", made, br0, m0, m1, u, u0, u1, a);
  return br0;
}

// Text answer of the last command. It stays empty except after "read", and serve() then sends the
// number instead.
char answer[256];
// The multicast listener opened by serve() and the socket made by the first "join"; -1 means not
// open.
int events_fd = -1, member_fd = -1;

// "port NAME ATTR VALUE", "br ATTR VALUE", "state NAME S", "read PATH"
// (the answer is the file's text), "write PATH TEXT" (made if missing), and
// the multicast commands above.
long command(int fd, int br0, char *cmd) {
  // Cuts the command apart in place, so a caller that still needs the text must copy it first.
  // "read" and "write" are handled before the split because their paths and texts are taken whole.
  answer[0] = 0;
  if (!strncmp(cmd, "read ", 5)) {
    long n = read_file(cmd + 5, answer, sizeof answer);
    if (n < 0) answer[0] = 0;
    while (n > 0 && answer[n - 1] == '\n') answer[--n] = 0;
    // The answer is one line on the console, so inner newlines become bars: "a\nb\n" reads "a|b".
    for (char *c = answer; *c; c++)
      if (*c == '\n') *c = '|';
    return n;
  }
  if (!strncmp(cmd, "write ", 6)) {
    // Only the first space separates, so the text to be written may contain spaces itself.
    char *path = cmd + 6, *text = strchr(path, ' ');
    if (!text) return -EINVAL;
    *text++ = 0;
    long f = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0) return f;
    long r = sys_write((int)f, text, strlen(text));
    sys_close((int)f);
    return r;
  }
  // Splits into at most four words: "port eth1 3 7" gives "port", "eth1", "3" and "7". The unused
  // pointers stay null, so `n` must be checked before a word is used.
  char *w[4] = {};
  int n = 0;
  for (char *p = cmd; *p && n < 4;) {
    while (*p == ' ') *p++ = 0;
    if (!*p) break;
    w[n++] = p;
    while (*p && *p != ' ') p++;
  }
  if (n == 0) return -EINVAL;
  // Takes leading digits only; anything else ends the number, and text without digits is 0.
  auto num = [](const char *s) {
    long v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return v;
  };
  if (!strcmp(w[0], "fdb")) return print_fdb(fd);
  if (!strcmp(w[0], "port") && n == 4) {
    int idx = if_index(fd, w[1]);
    long a = num(w[2]), v = num(w[3]);
    nest d;
    // The value must be sent in the width of its attribute: 2 is 16 bits, 3 is 32 bits, and the
    // others are sent as one byte.
    if (a == 2) d.u16((unsigned short)a, (unsigned short)v);
    else if (a == 3) d.u32((unsigned short)a, (unsigned)v);
    else d.u8((unsigned short)a, (unsigned char)v);
    return change_port(fd, idx, d);
  }
  if (!strcmp(w[0], "br") && n == 3) {
    long a = num(w[1]), v = num(w[2]);
    nest d;
    // Same rule for the bridge: 6 and 9 are 16 bits, 22 to 25 and 36 to 38 one byte, 30 to 35 are
    // 64-bit times, and the rest goes as 32 bits.
    if (a == 6 || a == 9) d.u16((unsigned short)a, (unsigned short)v);
    else if ((a >= 22 && a <= 25) || (a >= 36 && a <= 38)) d.u8((unsigned short)a, (unsigned char)v);
    else if (a >= 30 && a <= 35) {
      unsigned long long v64 = (unsigned long long)v;
      d.attr((unsigned short)a, &v64, 8);
    } else d.u32((unsigned short)a, (unsigned)v);
    return change_bridge(fd, br0, d);
  }
  if (!strcmp(w[0], "mdb")) {
    int groups = 0;
    print_mdb(fd, &groups);
    return groups;
  }
  if (!strcmp(w[0], "events")) return print_events(events_fd);
  if ((!strcmp(w[0], "mdbadd") && n == 4) || (!strcmp(w[0], "mdbdel") && n == 3)) {
    mdb_rec e = mdb_entry(if_index(fd, w[1]), parse_ip(w[2]), n == 4 ? (unsigned char)num(w[3]) : 0);
    // The fourth letter tells "mdbadd" from "mdbdel". Only the add has a state; a delete sends 0.
    return mdb_request(fd, w[0][3] == 'a' ? RTM_NEWMDB : RTM_DELMDB, br0, e);
  }
  if (!strcmp(w[0], "join") && n == 3) {
    // A board socket on br0's address joining the group, bound to the port.
    if (member_fd < 0) member_fd = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    struct {
      unsigned short family, port;
      unsigned addr;
      unsigned char zero[8];
    } a = {AF_INET, (unsigned short)num(w[2]), 0, {}};
    long r = sys_bind(member_fd, &a, sizeof a);
    // The group, then the address of the interface to join on, which is br0's. Without it the
    // routing table would pick the interface.
    unsigned m[2] = {parse_ip(w[1]), parse_ip("10.231.9.1")};
    return r ?: sys_setsockopt(member_fd, 0, 35, m, sizeof m);
  }
  if (!strcmp(w[0], "count")) {
    // Reading the waiting datagrams also removes them, so each count starts anew. Without a joined
    // socket it is 0.
    long got = 0;
    char buf[256];
    while (member_fd >= 0 && sys_recv(member_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) got++;
    return got;
  }
  if (!strcmp(w[0], "state") && n == 3) {
    int idx = if_index(fd, w[1]);
    // Goes through the bridge's own set-link, whereas "port NAME 1 S" would send the state as
    // slave data.
    return af_setlink(fd, idx, nest().u8(1, (unsigned char)num(w[2])));
  }
  return -EINVAL;
}

// br0 over eth0 alone, eth1 routed beside it.
int make_routed_br0(int fd) {
  long made = new_bridge(fd, "br0", nullptr, 0, nullptr);
  int br0 = if_index(fd, "br0");
  long m0 = set_master(fd, eth0, br0);
  long u = if_set_up(fd, "br0", true), u0 = if_set_up(fd, "eth0", true), u1 = if_set_up(fd, "eth1", true);
  long a = rtnl_addr_add(fd, br0, BR_ADDR, 24, 0), a1 = rtnl_addr_add(fd, eth1, WAN_ADDR, 24, 0);
  // Works only because main() has mounted /proc already. A failed open is carried on in `w` and
  // printed.
  long f = sys_open("/proc/sys/net/ipv4/ip_forward", O_WRONLY, 0);
  long w = f < 0 ? f : sys_write((int)f, "1", 1);
  if (f >= 0) sys_close((int)f);
  say("br0 %ld index %d port %ld up %ld %ld %ld addresses %ld %ld forwarding %ld", made, br0, m0, u, u0, u1, a, a1, w);
  return br0;
}

// Answers one command at a time and returns only on "quit". If both options are given, "routed"
// wins over "vlan".
void serve(int fd, bool tagged, bool routed) {
  int br0 = routed ? make_routed_br0(fd) : make_br0(fd, tagged);
  // Opened before the first command, so that "events" also reports changes made early on.
  events_fd = rtnl_socket(1u << (RTNLGRP_MDB - 1));
  int ctl = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // The port is stored as it is, since network order is the board's own. `from` has the same type
  // and receives the sender's address for the answer.
  struct {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
  } me = {AF_INET, 7777, 0, {}}, from;
  long b = sys_bind(ctl, &me, sizeof me);
  say("serving (control %ld)", b);
  // Printed only once the control socket is bound, so a host that waits for it can send at once.
  say("ready");
  char cmd[160];
  for (;;) {
    // The call overwrites the length, so it is set again for each datagram.
    int flen = sizeof from;
    // One byte is kept back, because the datagram has no terminator and the command is handled as
    // a string.
    long n = sys_recvfrom(ctl, cmd, sizeof cmd - 1, 0, &from, &flen);
    if (n < 0) continue;
    cmd[n] = 0;
    if (!strcmp(cmd, "quit")) {
      sys_sendto(ctl, "bye", 3, 0, &from, flen);
      return;
    }
    char line[160];
    // command() puts zeros into its argument, so the line to be printed is copied beforehand.
    strcpy(line, cmd);
    long r = command(fd, br0, cmd);
    say("%s: %ld%s%s", line, r, answer[0] ? " " : "", answer);
    char out[300];
    // Sends the text if there is one, otherwise the number, which may be a negative error.
    int k = answer[0] ? snprintf(out, sizeof out, "%s", answer) : snprintf(out, sizeof out, "%ld", r);
    sys_sendto(ctl, out, k, 0, &from, flen);
  }
}

}  // namespace

int main(int argc, char **argv, char **) {
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0);
  int fd = rtnl_open();
  if_set_up(fd, "lo", true);
  // Looked up before either mode starts, as both use the indexes from the start.
  eth0 = if_index(fd, "eth0");
  eth1 = if_index(fd, "eth1");
  bool serving = false, tagged = false, routed = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "serve")) serving = true;
    if (!strcmp(argv[i], "vlan")) tagged = true;
    if (!strcmp(argv[i], "routed")) routed = true;
  }
  if (serving) {
    sys_mkdir("/sys", 0555);
    sys_mount("sysfs", "/sys", "sysfs", 0);
    sys_mkdir("/tmp", 01777);
    serve(fd, tagged, routed);
  } else {
    // Runs before br0 exists. The later cases build on one another: port_checks() and fdb_checks()
    // need br0 with both ports, and ioctl_checks() expects the default ageing time and priority as
    // well as exactly one bridge.
    creation_checks(fd);
    int br0 = make_br0(fd);
    port_checks(fd, br0);
    fdb_checks(fd, br0);
    // The cases from here on read and write files under /sys/class/net, so sysfs must be mounted
    // first.
    sys_mkdir("/sys", 0555);
    sys_mount("sysfs", "/sys", "sysfs", 0);
    ioctl_checks(fd);
    sysfs_checks(fd);
    mdb_checks(fd, br0);
    failed_creation_checks(fd);
    tap_done();
  }
  say("done");
  // Reached in both modes: after the checks, or after "quit" ended serve().
  sys_power_off();
  return 0;
}
