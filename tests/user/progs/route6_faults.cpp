// /init of the IPv6 route and unregistration regression archive: the short
// request sequences that once broke the board, each followed by proof that
// it is whole again (the device deleted and gone, the routing-netlink lock
// free, the tree without the refused routes).
//  - refused: a source-keyed route of a non-unicast type sent twice with
//    the exclusive flag; the second is refused with -EEXIST, and the refused
//    route must be freed once (a second free closed the garbage list into a
//    ring that the collector walked for ever).
//  - bridge: the same refusal for a route whose interface is a down bridge,
//    then the bridge deleted (the device event walked that ring for ever).
//  - unreg: a socket's route through a down bridge's address kept the
//    bridge's IPv6 state after the loopback device lost its own (MTU below
//    the IPv6 minimum), so deleting the bridge waited for ever.
// "case=NAME" on the kernel command line runs one of them; none runs all.
#include <vu/fsops.h>
#include <vu/file.h>
#include <vu/inet6.h>
#include <vu/inet_conf.h>
#include <vu/mount.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr unsigned short RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19;
constexpr unsigned short IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINKINFO = 18, IFLA_INFO_KIND = 1;
constexpr unsigned short RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6, RTA_EXPIRES = 23;
constexpr unsigned short IFA_LOCAL = 2, IFA_ADDRESS = 1;
constexpr unsigned SIOCBRADDBR = 0x89a0;

int nl;
alignas(4) unsigned char rx[8192];

// The answer to a request: its acknowledgement's error, or 0 when a message
// of another type (a device's record) came first.
int ask(rtnl_request &r) {
  if (r.send(nl) < 0) return -1000;
  for (;;) {
    long n = sys_recv(nl, rx, sizeof rx, 0);
    if (n < 16) return -1001;
    nlmsghdr h;
    memcpy(&h, rx, 16);
    if (h.seq != r.seq()) continue;  // something left from an earlier request
    if (h.type != NLMSG_ERROR) {
      // Drain what else came with it (an acknowledgement follows a record
      // when one was asked for).
      while (sys_recv(nl, rx, sizeof rx, MSG_DONTWAIT) > 0) {
      }
      return 0;
    }
    int err;
    memcpy(&err, rx + 16, 4);
    return err;
  }
}

struct ifinfo {
  unsigned char family, pad;
  unsigned short type;
  int index;
  unsigned flags, change;
};

int link_index(const char *name) {
  rtnl_request r(RTM_GETLINK, NLM_F_REQUEST);
  ifinfo ifi = {};
  r.bytes(&ifi, sizeof ifi).str(IFLA_IFNAME, name);
  if (r.send(nl) < 0) return -1000;
  long n = sys_recv(nl, rx, sizeof rx, 0);
  if (n < 16) return -1001;
  nlmsghdr h;
  memcpy(&h, rx, 16);
  // An error, or the index in the device's record.
  int v;
  memcpy(&v, rx + (h.type == NLMSG_ERROR ? 16 : 20), 4);
  return v;
}

int bridge_new(const char *name) {
  rtnl_request r(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  ifinfo ifi = {};
  r.bytes(&ifi, sizeof ifi).str(IFLA_IFNAME, name);
  // The kind, in its nest.
  unsigned at = r.len;
  unsigned short nest[2] = {4, IFLA_LINKINFO};
  r.bytes(nest, 4).str(IFLA_INFO_KIND, "bridge");
  nest[0] = (unsigned short)(r.len - at);
  memcpy(r.b + at, nest, 4);
  return ask(r);
}

int link_del(int index) {
  rtnl_request r(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfo ifi = {};
  ifi.index = index;
  r.bytes(&ifi, sizeof ifi);
  return ask(r);
}

int link_mtu(int index, unsigned mtu) {
  rtnl_request r(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfo ifi = {};
  ifi.index = index;
  r.bytes(&ifi, sizeof ifi).attr(IFLA_MTU, &mtu, 4);
  return ask(r);
}

vu_in6 ip6(const char *text) {
  vu_in6 a = {};
  if (!parse_ip6(text, a.b)) tap_diag("bad address %s", text);
  return a;
}

// The route message header of the requests below.
struct rtmsg6 {
  unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
  unsigned flags;
};

// The device, once gone, is not found, and the lock the deletion took is
// free again: a bridge can be made and deleted after it.
void device_gone(const char *name) {
  TAP_EQ(link_index(name), -ENODEV, "%s is gone", name);
  int made = bridge_new("brx");
  int idx = link_index("brx");
  int del = idx > 0 ? link_del(idx) : idx;
  tap_ok(made == 0 && del == 0, "another bridge is made (%d) and deleted (%d) after it", made, del);
}

// Lines of /proc/net/ipv6_route whose source prefix length is not 0 (what
// is left of source-keyed routes), or, with a device name, that end in it.
int route_lines(const char *dev = nullptr) {
  static char text[16384];
  long n = read_file("/proc/net/ipv6_route", text, sizeof text - 1);
  if (n < 0) return -1;
  text[n] = 0;
  int count = 0;
  size_t dl = dev ? strlen(dev) : 0;
  for (char *line = text; *line;) {
    char *end = strchr(line, '\n');
    if (!end) end = line + strlen(line);
    if (dev) {
      count += end - line > (long)dl && line[end - line - dl - 1] == ' ' && !strncmp(end - dl, dev, dl);
    } else {
      // destination (32), ' ', length (2), ' ', source (32), ' ', length (2)
      count += end - line > 71 && (line[69] != '0' || line[70] != '0');
    }
    if (!*end) break;
    line = end + 1;
  }
  return count;
}
int source_keyed_lines() { return route_lines(); }

void refused() {
  static const unsigned char types[] = {6, 7, 8, 9};
  int deleted = 0;
  for (int expires = 1; expires >= 0; expires--) {
    for (unsigned char type : types) {
      int answers[2];
      for (int &a : answers) {
        rtnl_request r(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
        rtmsg6 rtm = {AF_INET6, 1, 48, 0, 0, 4, 253, type, 0};
        vu_in6 dst = ip6("2001:db8::1");
        unsigned exp = 4097;
        r.bytes(&rtm, sizeof rtm).attr(RTA_DST, &dst, 16);
        if (expires) r.attr(RTA_EXPIRES, &exp, 4);
        a = ask(r);
      }
      tap_ok(answers[0] == 0 && answers[1] == -EEXIST, "type %u, %s expiry: the first is taken (%d), the second refused (%d)",
             type, expires ? "with" : "without", answers[0], answers[1]);
      rtnl_request d(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
      rtmsg6 rtm = {AF_INET6, 1, 48, 0, 0, 0, 0, type, 0};
      vu_in6 dst = ip6("2001:db8::1");
      d.bytes(&rtm, sizeof rtm).attr(RTA_DST, &dst, 16);
      if (ask(d) == 0) deleted++;
    }
  }
  TAP_EQ(deleted, 8, "each taken route is deleted again");
  // The collector runs a tenth of a second after a free; give it several.
  sleep_ms(500);
  TAP_EQ(source_keyed_lines(), 0, "no source-keyed route is left in the tables");
  device_gone("br-none");
}

void bridge() {
  struct variant {
    unsigned char type, src_len;
  };
  static const variant variants[] = {{133, 128}, {1, 128}, {6, 128}, {133, 48}, {1, 48}};
  int ifd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  for (const variant &v : variants) {
    char name[16] = "br0";
    long made = sys_ioctl(ifd, SIOCBRADDBR, name);
    int idx = link_index("br0");
    tap_ok(made == 0 && idx > 0, "br0 made by the old ioctl (%ld), index %d", made, idx);
    int answers[2];
    for (int &a : answers) {
      // Neither create nor replace: the table and node are made anyway.
      rtnl_request r(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK);
      rtmsg6 rtm = {AF_INET6, 64, v.src_len, 0, 253, 2, 0, v.type, 0x2000};
      vu_in6 dst = ip6("2001:db8::1"), gw = ip6("fe80::1");
      unsigned prio = 1024;
      r.bytes(&rtm, sizeof rtm).attr(RTA_DST, &dst, 16).attr(RTA_GATEWAY, &gw, 16).attr(RTA_OIF, &idx, 4);
      r.attr(RTA_PRIORITY, &prio, 4);
      a = ask(r);
    }
    tap_ok(answers[0] == 0 && answers[1] == -EEXIST,
           "type %u, source length %u on br0: the first is taken (%d), the second refused (%d)", v.type, v.src_len,
           answers[0], answers[1]);
    TAP_EQ(link_del(idx), 0, "br0 is deleted");
    TAP_EQ(route_lines("br0"), 0, "no route names br0 after it");
    // Reject routes sit on the loopback device and stay: they go here.
    rtnl_request d(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
    rtmsg6 rtm = {AF_INET6, 64, v.src_len, 0, 253, 0, 0, v.type, 0};
    vu_in6 dst = ip6("2001:db8::1");
    d.bytes(&rtm, sizeof rtm).attr(RTA_DST, &dst, 16);
    (void)ask(d);
  }
  TAP_EQ(source_keyed_lines(), 0, "no source-keyed route is left in the tables");
  sys_close(ifd);
  device_gone("br0");
}

// Whether the address (32 hexadecimal digits) is listed and not tentative.
bool address_settled(const char *hex) {
  static char text[4096];
  long n = read_file("/proc/net/if_inet6", text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = 0;
  for (char *line = text; *line;) {
    char *end = strchr(line, '\n');
    if (!end) end = line + strlen(line);
    // address, index, prefix length, scope, flags: "%32s %02x %02x %02x %02x"
    if (end - line > 45 && !strncmp(line, hex, 32)) {
      char f = line[42];
      unsigned hi = (unsigned)(f >= 'a' ? f - 'a' + 10 : f - '0');
      return !(hi & 0x4);  // 0x40, tentative
    }
    if (!*end) break;
    line = end + 1;
  }
  return false;
}

void unreg() {
  struct variant {
    unsigned mtu;
    int type, proto;
  };
  static const variant variants[] = {{67, SOCK_DGRAM, 17}, {1279, SOCK_DGRAM, 17}, {67, SOCK_STREAM, 6}};
  for (const variant &v : variants) {
    const char *kind = v.type == SOCK_DGRAM ? "UDP" : "TCP";
    int made = bridge_new("br9");
    int idx = link_index("br9");
    tap_ok(made == 0 && idx > 0, "br9 made (%d), index %d", made, idx);
    int s = (int)sys_socket(AF_INET6, v.type | SOCK_NONBLOCK, v.proto);
    rtnl_request a(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    vu_in6 local = ip6("::7f00:1");
    unsigned char ifa[8] = {AF_INET6, 64, 0xff, 200, 0, 0, 0, 0};  // every flag bit, scope 200
    memcpy(ifa + 4, &idx, 4);
    a.bytes(ifa, 8).attr(IFA_LOCAL, &local, 16).attr(IFA_ADDRESS, &local, 16);
    int added = ask(a);
    // Its duplicate detection is skipped, but in work of its own: the
    // address is usable once that ran.
    bool usable = false;
    for (int i = 0; i < 100 && !usable; i++) {
      usable = address_settled("0000000000000000000000007f000001");
      if (!usable) sleep_ms(20);
    }
    int mtu = link_mtu(1, v.mtu);
    sockaddr_in6 src = {AF_INET6, 0, 0, local, 0}, to = {AF_INET6, (unsigned short)(v.proto == 6 ? 4001 : 0), 0,
                                                         ip6("::1"), 0};
    long bound = sys_bind(s, &src, sizeof src);
    long conn = sys_connect(s, &to, sizeof to);
    // The UDP socket is connected (its route cached); the TCP one has sent
    // its first segment, or found the way shut.
    tap_ok(s >= 0 && added == 0 && usable && mtu == 0 && bound == 0 && (v.proto == 6 || conn == 0),
           "%s socket, ::127.0.0.1/64 on br9 (%d, usable %d), lo's MTU %u (%d); bound %ld, connected %ld", kind,
           added, usable, v.mtu, mtu, bound, conn);
    // The deletion must come back: nothing may keep br9 once it goes.
    TAP_EQ(link_del(idx), 0, "br9 is deleted with the %s socket open", kind);
    TAP_EQ(link_mtu(1, 65536), 0, "lo's MTU back to 65536");
    sys_close(s);
  }
  device_gone("br9");
}


}  // namespace

int main(int, char **, char **envp) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  nl = rtnl_open();
  static const tap_case cases[] = {
      {"refused", refused},
      {"bridge", bridge},
      {"unreg", unreg},
  };
  const char *only = env_value(envp, "case");
  if (!only) return tap_run_cases(cases);
  for (const tap_case &c : cases)
    if (!strcmp(c.name, only)) return tap_run_cases(&c, 1);
  tap_ok(false, "no case named %s", only);
  return tap_finish();
}
