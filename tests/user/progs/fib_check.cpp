// /init of the routing-table archive (on the board with two Ethernet ports):
// route requests over routing netlink with their errors and a listener on
// group 7, routes carrying a tunnel endpoint (encapsulation type 2) dumped
// back, the route ioctls of AF_INET sockets with and without the
// capability, the FIB lookup socket and /proc/net/route.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/mount.h>
#include <vu/nr.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr int CAP_NET_ADMIN = 12, NETLINK_FIB_LOOKUP = 10;
constexpr unsigned SIOCADDRT = 0x890B, SIOCDELRT = 0x890C;

// One receive buffer serves every reader in this program, so each receive overwrites the previous
// message; `text` is shared between dumps and /proc reads in the same way.
unsigned char buf[16384];
unsigned seq = 900;
int eth0;
char text[8192];
char want[512];

unsigned ip(const char *dotted) {
  unsigned a = 0;
  parse_ip(dotted, &a);
  return a;
}

// A route request: the 12-byte route header, then attributes.
struct route_request {
  unsigned char b[256];
  // Starts past the netlink header, whose length field is filled in only when the request is sent.
  unsigned len = 16;
  route_request(unsigned short type, unsigned short flags, unsigned char dst_len, unsigned char table = 254,
                unsigned char rtype = 1, unsigned char scope = 0) {
    memset(b, 0, sizeof b);
    auto *h = (nlmsghdr *)b;
    h->type = type;
    h->flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    h->seq = ++seq;
    // In order: family, destination and source prefix lengths, TOS, table, protocol 3, scope,
    // type, and four bytes of flags. Tests that patch single bytes rely on these offsets.
    unsigned char rtm[12] = {2, dst_len, 0, 0, table, 3, scope, rtype, 0, 0, 0, 0};
    memcpy(b + len, rtm, 12);
    len += 12;
  }
  // Appends without a bounds test, so a request has to fit in 256 bytes; the largest here, a
  // tunnel route, takes 108. The length field leaves out the padding, which is already zero from
  // the constructor: 2 bytes of data give length 6 and advance len by 8.
  route_request &attr(unsigned short type, const void *p, unsigned n) {
    unsigned short hdr[2] = {(unsigned short)(4 + n), type};
    memcpy(b + len, hdr, 4);
    memcpy(b + len + 4, p, n);
    len += (4 + n + 3) & ~3u;
    return *this;
  }
  route_request &addr(unsigned short type, const char *dotted) {
    unsigned a = ip(dotted);
    unsigned char be[4] = {(unsigned char)(a >> 24), (unsigned char)(a >> 16), (unsigned char)(a >> 8),
                           (unsigned char)a};
    return attr(type, be, 4);
  }
  // For values the kernel takes in host order, such as a device index.
  route_request &u32(unsigned short type, unsigned v) { return attr(type, &v, 4); }
  // Sends the request and returns the kernel's verdict, 0 or a negative errno. A failed send or an
  // unexpected reply gives 1000, which no check expects, so it cannot pass for an answer.
  int transact(int fd) {
    ((nlmsghdr *)b)->len = len;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    if (sys_sendto(fd, b, len, 0, &kernel, sizeof kernel) < 0) return 1000;
    long n = sys_recv(fd, buf, sizeof buf, 0);
    // An acknowledgement has at least 36 bytes: its header, the 4-byte error and the header of the
    // request it answers.
    if (n < 36 || ((nlmsghdr *)buf)->type != NLMSG_ERROR) return 1000;
    int err;
    memcpy(&err, buf + 16, 4);
    return err;
  }
};

// What a listener has queued, as lines joined by "|".
void heard(int fd, char *out, size_t size) {
  size_t pos = 0;
  out[0] = 0;
  long n;
  // Does not wait: it reads until the queue is empty, so it also serves to discard old messages.
  // An empty string means nothing was announced.
  while ((n = sys_recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16) break;
      char line[256];
      format_rtnl_message(buf + off, line, sizeof line);
      int k = snprintf(out + pos, size - pos, "%s%s", pos ? "|" : "", line);
      if (k > 0) pos += (size_t)k;
      off += (h->len + 3) & ~3u;
    }
  }
}

// The routes a dump of every table writes, as lines joined by "|"; the
// number of route messages is returned.
int dump(unsigned rtm_flags, char *out, size_t size) {
  int fd = rtnl_open();
  // The constructor also asks for an acknowledgement; the flags are replaced below so that the
  // stream ends with NLMSG_DONE alone. Table 0 selects no particular table.
  route_request r(RTM_GETROUTE, NLM_F_DUMP, 0, 0, 0);
  ((nlmsghdr *)r.b)->flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The flags word of the route header, at offset 8 behind the netlink header.
  memcpy(r.b + 16 + 8, &rtm_flags, 4);
  ((nlmsghdr *)r.b)->len = r.len;
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  sys_sendto(fd, r.b, r.len, 0, &kernel, sizeof kernel);
  size_t pos = 0;
  int count = 0;
  out[0] = 0;
  for (;;) {
    long n = sys_recv(fd, buf, sizeof buf, 0);
    if (n < 16) break;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16 || h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        sys_close(fd);
        // Only NLMSG_DONE yields the count, so 0 means a complete dump without routes and -1 one
        // that broke off.
        return h->type == NLMSG_DONE ? count : -1;
      }
      char line[256];
      format_rtnl_message(buf + off, line, sizeof line);
      int k = snprintf(out + pos, size - pos, "%s%s", pos ? "|" : "", line);
      if (k > 0) pos += (size_t)k;
      count++;
      off += (h->len + 3) & ~3u;
    }
  }
  sys_close(fd);
  return -1;
}

void route_messages() {
  int fd = rtnl_open();
  // The listener has its own socket, so that announcements do not mix with the replies transact()
  // reads on fd.
  int lis = rtnl_open();
  int group = RTNLGRP_IPV4_ROUTE;
  sys_setsockopt(lis, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
  // Empties the queue, so the next read holds only what the request below causes.
  heard(lis, text, sizeof text);

  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE, 16).addr(1, "10.30.0.0").addr(5, "10.20.0.254").transact(fd), 0,
         "10.30.0.0/16 via 10.20.0.254");
  heard(lis, text, sizeof text);
  snprintf(want, sizeof want, "new table 254 unicast 10.30.0.0/16 via 10.20.0.254 dev %d scope 0 proto 3", eth0);
  TAP_STREQ(text, want, "group 7 heard the new route");

  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE, 8).addr(1, "10.0.0.1").transact(fd), -EINVAL,
         "10.0.0.1/8 has host bits: -EINVAL");
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE, 33).addr(1, "10.0.0.0").transact(fd), -EINVAL,
         "prefix length 33: -EINVAL");
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE, 16).addr(1, "10.30.0.0").addr(5, "10.20.0.254").transact(fd),
         -EEXIST, "the identical route again: -EEXIST");
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, 16)
             .addr(1, "10.30.0.0")
             .addr(5, "10.20.0.254")
             .transact(fd),
         -EEXIST, "and with append: -EEXIST");
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 16)
             .addr(1, "10.30.0.0")
             .addr(5, "10.20.0.253")
             .transact(fd),
         -EEXIST, "exclusive with an equal key: -EEXIST");
  // This one succeeds but changes nothing, and the silence checked below covers it as well as the
  // refusals.
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_REPLACE, 16).addr(1, "10.30.0.0").addr(5, "10.20.0.254").transact(fd), 0,
         "replace by the same route, first of its run: 0");
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_REPLACE, 16).addr(1, "10.31.0.0").addr(5, "10.20.0.254").transact(fd),
         -ENOENT, "replace with nothing to replace and no create: -ENOENT");
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE, 24, 254, 13).addr(1, "10.32.0.0").transact(fd), -EINVAL,
         "type 13: -EINVAL");
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE, 24, 254, 6).addr(1, "10.33.0.0").u32(4, (unsigned)eth0).transact(fd),
         -EINVAL, "a blackhole with a device: -EINVAL");
  // Holds only while there is no default route; the one route_ioctls() adds is deleted again
  // there.
  TAP_EQ(route_request(RTM_NEWROUTE, NLM_F_CREATE, 24).addr(1, "10.34.0.0").addr(5, "192.0.2.1").transact(fd),
         -ENETUNREACH, "a gateway with no route to it: -ENETUNREACH");
  TAP_EQ(route_request(RTM_DELROUTE, 0, 8, 77).addr(1, "10.0.0.0").transact(fd), -ESRCH,
         "deleting from table 77, never used: -ESRCH");
  heard(lis, text, sizeof text);
  TAP_STREQ(text, "", "the refused requests announced nothing");

  int n = dump(0, text, sizeof text);
  snprintf(want, sizeof want, "new table 254 unicast 10.30.0.0/16 via 10.20.0.254 dev %d scope 0 proto 3", eth0);
  // Searched for as a substring, because the dump also holds the routes that come with eth0's own
  // addresses.
  tap_ok(n > 0 && strstr(text, want) != nullptr, "the dump lists the route (%d routes)", n);
  TAP_EQ(dump(0x200, text, sizeof text), 0, "a dump asking for cached entries is empty");

  // Delete with scope 255, type 0, protocol 0 and no nexthop data.
  route_request del(RTM_DELROUTE, 0, 16, 254, 0, 255);
  // The constructor always writes protocol 3. Byte 5 of the route header is cleared so that the
  // protocol, like the scope and type above, does not narrow the match.
  del.b[16 + 5] = 0;
  TAP_EQ(del.addr(1, "10.30.0.0").transact(fd), 0, "deleting by prefix alone");
  heard(lis, text, sizeof text);
  snprintf(want, sizeof want, "del table 254 unicast 10.30.0.0/16 via 10.20.0.254 dev %d scope 0 proto 3", eth0);
  TAP_STREQ(text, want, "group 7 heard the deletion");
  sys_close(lis);
  sys_close(fd);
}

// The 84-byte record of the route ioctls.
struct rtentry {
  unsigned pad1;
  unsigned short dst_family, dst_port;
  unsigned char dst[4], dst_zero[8];
  unsigned short gw_family, gw_port;
  unsigned char gw[4], gw_zero[8];
  unsigned short mask_family, mask_port;
  unsigned char mask[4], mask_zero[8];
  unsigned short flags, pad2;
  unsigned pad3, pad4;
  short metric;
  unsigned short pad5;
  unsigned dev;
  unsigned mtu, window;
  unsigned short irtt, pad6;
};
static_assert(sizeof(rtentry) == 84);

void put_be(unsigned char *p, unsigned a) {
  p[0] = (unsigned char)(a >> 24), p[1] = (unsigned char)(a >> 16), p[2] = (unsigned char)(a >> 8),
  p[3] = (unsigned char)a;
}

// Leaves the gateway family 0 and the device null; a caller that wants either sets it afterwards.
rtentry make_rt(const char *dst, const char *mask, unsigned short flags) {
  rtentry rt;
  memset(&rt, 0, sizeof rt);
  rt.dst_family = 2;
  put_be(rt.dst, ip(dst));
  rt.mask_family = 2;
  put_be(rt.mask, ip(mask));
  rt.flags = flags;
  return rt;
}

// Runs in a child, since dropping the capability would otherwise make the later route requests
// fail. The exit status tells a failed capget (10) or capset (11) from a wrong ioctl result (12).
int unprivileged_route_ioctl() {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return 10;
  // The first word is the effective set for capabilities 0 to 31, which is what permission checks
  // consult.
  data[0] &= ~(1u << CAP_NET_ADMIN);
  if (vu_syscall(NR_capset, (long)header, (long)data)) return 11;
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  rtentry rt = make_rt("10.40.0.0", "255.255.0.0", 0x0201);
  return sys_ioctl(fd, SIOCADDRT, &rt) == -EPERM ? 0 : 12;
}

// The line of /proc/net/route that starts with `start`, padded or not.
bool proc_route_line(const char *start, bool *padded) {
  // One byte is kept back for the terminating zero that the string searches need.
  long n = read_file("/proc/net/route", text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = 0;
  for (char *line = text; *line;) {
    char *end = strchr(line, '\n');
    if (!end) break;
    // `padded` is written only when a line matches, so callers set it to false first.
    if (!strncmp(line, start, strlen(start))) {
      *padded = end - line == 127;
      return true;
    }
    line = end + 1;
  }
  return false;
}

void route_ioctls() {
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    tap_skip("no AF_INET sockets: %d", fd);
    return;
  }
  // A mask with a hole in it has no prefix length.
  rtentry rt = make_rt("10.0.0.0", "255.0.255.0", 0x0001);
  TAP_EQ(sys_ioctl(fd, SIOCADDRT, &rt), -EINVAL, "mask 255.0.255.0: -EINVAL");

  rt = make_rt("0.0.0.0", "0.0.0.0", 0x0003);
  rt.mask_family = 0;
  rt.gw_family = 2;
  put_be(rt.gw, ip("10.20.0.254"));
  TAP_EQ(sys_ioctl(fd, SIOCADDRT, &rt), 0, "a default route with mask family 0 and mask 0");
  bool padded = false;
  tap_ok(proc_route_line("eth0\t00000000\t0A1400FE\t0003\t0\t0\t0\t00000000\t0\t0\t0", &padded) && padded,
         "/proc/net/route shows it, padded to 127");
  TAP_EQ(sys_ioctl(fd, SIOCDELRT, &rt), 0, "and deleting it");

  rt = make_rt("10.41.0.0", "255.255.0.0", 0x0201);
  TAP_EQ(sys_ioctl(fd, SIOCADDRT, &rt), 0, "the reject flag");
  // An unreachable route has no device, so its first column is an asterisk.
  tap_ok(proc_route_line("*\t0A290000\t00000000\t0201\t0\t0\t0\tFFFF0000\t0\t0\t0", &padded),
         "gives an unreachable route");
  TAP_EQ(sys_ioctl(fd, SIOCDELRT, &rt), 0, "deleting the reject route");

  char alias[] = "eth0:1", unknown[] = "eth0:9";
  rt = make_rt("10.42.0.0", "255.255.0.0", 0x0003);
  rt.gw_family = 2;
  put_be(rt.gw, ip("10.20.0.254"));
  rt.dev = (unsigned)(unsigned long)unknown;
  TAP_EQ(sys_ioctl(fd, SIOCADDRT, &rt), -ENODEV, "an unknown label: -ENODEV");
  rt.dev = (unsigned)(unsigned long)alias;
  TAP_EQ(sys_ioctl(fd, SIOCADDRT, &rt), 0, "through eth0:1");
  int n = dump(0, text, sizeof text);
  snprintf(want, sizeof want, "new table 254 unicast 10.42.0.0/16 via 10.20.0.254 dev %d src 10.20.1.1", eth0);
  tap_ok(n > 0 && strstr(text, want) != nullptr, "takes its preferred source from the label");
  TAP_EQ(sys_ioctl(fd, SIOCDELRT, &rt), 0, "deleting it");
  TAP_EQ(run_in_child(unprivileged_route_ioctl), 0, "without capability 12: -EPERM");
  sys_close(fd);
}

// The FIB lookup request, answered in place.
struct lookup_request {
  unsigned char addr[4];
  unsigned mark;
  unsigned char tos, scope, table_in, table_out, prefixlen, nh_sel, type, scope_out;
  int err;
};
static_assert(sizeof(lookup_request) == 20);

// Returns whether an answer came (-1 for a failed send, -2 for a short reply); the outcome of the
// lookup itself is in ans->err.
int lookup(int fd, const char *dst, unsigned char table, lookup_request *ans) {
  unsigned char req[36];
  memset(req, 0, sizeof req);
  auto *h = (nlmsghdr *)req;
  h->len = 36;
  h->seq = ++seq;
  auto *q = (lookup_request *)(req + 16);
  put_be(q->addr, ip(dst));
  q->table_in = table;
  // A marker value, so that a table_out the kernel never wrote can be told from a real table.
  q->table_out = 0x55;
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  if (sys_sendto(fd, req, 36, 0, &kernel, sizeof kernel) != 36) return -1;
  long n = sys_recv(fd, buf, sizeof buf, 0);
  if (n < 36) return -2;
  memcpy(ans, buf + 16, sizeof *ans);
  return 0;
}

void lookup_socket() {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_FIB_LOOKUP);
  if (fd < 0) {
    tap_skip("no FIB lookup socket: %d", fd);
    return;
  }
  sockaddr_nl self = {AF_NETLINK, 0, 0, 0};
  sys_bind(fd, &self, sizeof self);
  lookup_request a;
  TAP_EQ(lookup(fd, "10.20.0.77", 0, &a), 0, "a lookup request is answered");
  TAP_EQ(a.err, 0, "found");
  TAP_EQ(a.table_out, 254, "in table 254 (table 0 means main)");
  TAP_EQ(a.prefixlen, 24, "prefix length 24");
  TAP_EQ(a.nh_sel, 0, "nexthop 0");
  TAP_EQ(a.type, 1, "unicast");
  TAP_EQ(a.scope_out, 253, "link scope");
  TAP_EQ(lookup(fd, "10.20.0.77", 7, &a), 0, "a request for table 7");
  TAP_EQ(a.err, -ENOENT, "gives -ENOENT");
  TAP_EQ(a.table_out, 0x55, "with table-out unchanged");
  // A message too short for a request gets no answer.
  unsigned char shortreq[24];
  memset(shortreq, 0, sizeof shortreq);
  ((nlmsghdr *)shortreq)->len = 24;
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  sys_sendto(fd, shortreq, 24, 0, &kernel, sizeof kernel);
  // The kernel handles a netlink request during the send, so an answer would already be queued and
  // a receive without waiting is enough.
  TAP_EQ(sys_recv(fd, buf, sizeof buf, MSG_DONTWAIT), -EAGAIN, "a malformed request is ignored");
  sys_close(fd);
}

void proc_route() {
  long n = read_file("/proc/net/route", text, sizeof text - 1);
  // The header line alone is 127 characters and a newline, so more than 128 bytes means a route
  // line follows.
  tap_ok(n > 128, "/proc/net/route is readable");
  if (n <= 0) return;
  text[n] = 0;
  const char *nl = strchr(text, '\n');
  TAP_EQ(nl ? (int)(nl - text) : -1, 127, "the header is padded to 127 characters");
  tap_ok(!strncmp(text, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT", 69),
         "the header's fields");
  bool padded = false;
  tap_ok(proc_route_line("eth0\t0A140000\t00000000\t0001\t0\t0\t0\tFFFFFF00\t0\t0\t0", &padded) && padded,
         "the connected route, tab-separated and padded");
}

// The nested encapsulation attribute of an IP tunnel endpoint: id,
// destination, source, TTL, TOS and flags, values in network order.
unsigned ip_encap(unsigned char *p, unsigned char ttl) {
  unsigned n = 0;
  auto put = [&](unsigned short type, const unsigned char *v, unsigned len) {
    unsigned short hdr[2] = {(unsigned short)(4 + len), type};
    memcpy(p + n, hdr, 4);
    memcpy(p + n + 4, v, len);
    // The padding is cleared here because the caller's buffer is static and reused.
    memset(p + n + 4 + len, 0, ((len + 3) & ~3u) - len);
    n += 4 + ((len + 3) & ~3u);
  };
  const unsigned char id[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34}, dst[4] = {192, 0, 2, 9}, src[4] = {10, 20, 0, 1},
                      tos = 0x10, flags[2] = {0x20, 0};
  put(1, id, 8);
  put(2, dst, 4);
  put(3, src, 4);
  put(4, &ttl, 1);
  put(5, &tos, 1);
  put(6, flags, 2);
  // The total is 52: 12 bytes for the 8-byte id and 8 for each of the other five attributes.
  return n;
}

// The first route message of a dump for `dst_be` (network order) copied
// into `out`; its length, or 0.
long dumped_route(const unsigned char *dst_be, unsigned char *out, unsigned size) {
  int fd = rtnl_open();
  route_request r(RTM_GETROUTE, NLM_F_DUMP, 0, 0, 0);
  ((nlmsghdr *)r.b)->flags = NLM_F_REQUEST | NLM_F_DUMP;
  ((nlmsghdr *)r.b)->len = r.len;
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  sys_sendto(fd, r.b, r.len, 0, &kernel, sizeof kernel);
  long found = 0;
  for (bool done = false; !done;) {
    long n = sys_recv(fd, buf, sizeof buf, 0);
    if (n < 16) break;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16 || h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // Attributes after the 12-byte route header; RTA_DST is type 1.
      for (unsigned a = 28; !found && a + 4 <= h->len;) {
        unsigned short alen, atype;
        memcpy(&alen, buf + off + a, 2);
        memcpy(&atype, buf + off + a + 2, 2);
        if (alen < 4) break;
        // Length 8 is the 4-byte attribute header with a 4-byte address.
        if (atype == 1 && alen == 8 && !memcmp(buf + off + a + 4, dst_be, 4) && h->len <= size) {
          memcpy(out, buf + off, h->len);
          found = h->len;
        }
        a += (alen + 3u) & ~3u;
      }
      off += (h->len + 3) & ~3u;
    }
  }
  sys_close(fd);
  return found;
}

// A request about a /24 on eth0 whose nexthop carries an endpoint of
// encapsulation `type` (TTL `ttl`).
int tunnel_route(int fd, unsigned short msg, unsigned short flags, const char *dst, unsigned char ttl,
                 unsigned short type) {
  static unsigned char nest[128];
  unsigned n = ip_encap(nest, ttl);
  // Scope 253 is link scope, fitting a route with a device (attribute 4) and no gateway. Attribute
  // 22 holds the nested endpoint and 21 its encapsulation type.
  return route_request(msg, flags, 24, 254, 1, 253)
      .addr(1, dst)
      .u32(4, (unsigned)eth0)
      .attr(22, nest, n)
      .attr(21, &type, 2)
      .transact(fd);
}

void tunnel_routes() {
  int fd = rtnl_open();
  TAP_EQ(tunnel_route(fd, RTM_NEWROUTE, NLM_F_CREATE, "10.40.0.0", 9, 2), 0,
         "10.40.0.0/24 dev eth0 with an IP tunnel endpoint");
  TAP_EQ(tunnel_route(fd, RTM_NEWROUTE, NLM_F_CREATE, "10.41.0.0", 9, 1), -EOPNOTSUPP,
         "an encapsulation type nobody registered: -EOPNOTSUPP");

  static unsigned char msg[1024];
  const unsigned char dst[4] = {10, 40, 0, 0};
  long len = dumped_route(dst, msg, sizeof msg);
  tap_ok(len > 0, "the dump has the route");
  const unsigned char *encap = nullptr;
  unsigned short encap_type = 0;
  for (long a = 28; a + 4 <= len;) {
    unsigned short alen, atype;
    memcpy(&alen, msg + a, 2);
    memcpy(&atype, msg + a + 2, 2);
    if (alen < 4) break;
    // Keeps the attribute's header and not its payload, since its length is read from there below.
    if (atype == 22) encap = msg + a;
    if (atype == 21 && alen == 6) memcpy(&encap_type, msg + a + 4, 2);
    a += (alen + 3) & ~3;
  }
  TAP_EQ(encap_type, 2, "with encapsulation type 2");
  unsigned short elen = 0;
  if (encap) memcpy(&elen, encap, 2);
  TAP_EQ(elen, 4 + 52, "its endpoint in 52 bytes of attributes");
  // Filled as id, destination, source, TOS, TTL, flags.
  static const unsigned short order[] = {1, 2, 3, 5, 4, 6};
  // The request put TTL before TOS and the dump has them the other way round, so this also shows
  // that the attributes are rebuilt from the stored endpoint and not echoed.
  static const unsigned char values[][8] = {{0, 0, 0, 0, 0, 0, 0x12, 0x34}, {192, 0, 2, 9}, {10, 20, 0, 1},
                                            {0x10},                         {9},           {0x20, 0}};
  static const unsigned vlen[] = {8, 4, 4, 1, 1, 2};
  bool ok = encap != nullptr && elen == 56;
  // Starts at 4 to step over the outer attribute header; the six attributes then end exactly at
  // 56.
  for (unsigned i = 0, a = 4; ok && i < 6; i++) {
    unsigned short alen, atype;
    memcpy(&alen, encap + a, 2);
    memcpy(&atype, encap + a + 2, 2);
    ok = atype == order[i] && alen == 4 + vlen[i] && !memcmp(encap + a + 4, values[i], vlen[i]);
    a += (alen + 3u) & ~3u;
  }
  tap_ok(ok, "in the fill order with the values given");

  // Deleting names the endpoint too.
  TAP_EQ(tunnel_route(fd, RTM_DELROUTE, 0, "10.40.0.0", 10, 2), -ESRCH, "another endpoint deletes nothing: -ESRCH");
  // Only the TTL differs from the refused deletion above, 9 against 10, so the endpoint is what
  // decides the match.
  TAP_EQ(tunnel_route(fd, RTM_DELROUTE, 0, "10.40.0.0", 9, 2), 0, "the same endpoint deletes the route");
  TAP_EQ(dumped_route(dst, msg, sizeof msg), 0, "which the dump no longer has");
  sys_close(fd);
}

// Each case deletes the routes it added, so the next finds only those of the addresses set in
// main().
const tap_case cases[] = {
    {"route messages", route_messages},
    {"routes with a tunnel endpoint", tunnel_routes},
    {"route ioctls", route_ioctls},
    {"FIB lookup socket", lookup_socket},
    {"/proc/net/route", proc_route},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  // Device requests go through an AF_INET socket; addresses over netlink.
  int ifd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  // Must be known before the cases run: they put it into requests and into the lines they expect.
  eth0 = if_index(ifd, "eth0");
  int up = if_set_up(ifd, "eth0", true);
  int fd = rtnl_open();
  int err = rtnl_addr_add(fd, eth0, ip("10.20.0.1"), 24, 0);
  sys_close(fd);
  tap_diag("eth0 is %d, up: %d; 10.20.0.1/24: %d", eth0, up, err);
  vu_ifreq r;
  memset(&r, 0, sizeof r);
  // Copies the six characters; the terminating zero comes from the memset.
  memcpy(r.name, "eth0:1", 6);
  r.family = 2;
  put_be(r.addr, ip("10.20.1.1"));
  // Gives eth0 a second address under the label eth0:1, which the route ioctl case uses as a
  // device name.
  long aerr = sys_ioctl(ifd, SIOCSIFADDR, &r);
  tap_diag("eth0:1 10.20.1.1: %ld", aerr);
  sys_close(ifd);
  return tap_run_cases(cases);
}
