// /init of the IPv6 multicast routing archive (PB42, eth0 2001:db8:1::1/64
// and eth1 2001:db8:2::1/64, both without DAD): a small routing daemon on
// a raw ICMPv6 socket with interfaces eth0 (0) and eth1 (1). It prints one
// "mroute6_daemon:" line per result for the boot test: the option errors,
// the board's own UDP to ff0e::1:2 out of eth0 reaching it as one type-1
// upcall with four packets queued, the entry it installs forwarding them
// out of eth1 with the hop limit lowered, the counter ioctls, the /proc
// files, family-129 dumps, route queries and group-10 announcements, the
// unresolved entry's expiry after 10 s, and what outlives its socket.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/nr.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

constexpr int SOL_IPV6 = 41;
constexpr int MRT6_INIT = 200, MRT6_DONE = 201, MRT6_ADD_MIF = 202, MRT6_DEL_MIF = 203, MRT6_ADD_MFC = 204,
              MRT6_DEL_MFC = 205, MRT6_VERSION = 206, MRT6_ASSERT = 207, MRT6_PIM = 208;
constexpr int IPV6_MULTICAST_IF = 17, IPV6_MULTICAST_HOPS = 18;
constexpr unsigned SIOCGETMIFCNT_IN6 = 0x89e0, SIOCGETSGCNT_IN6 = 0x89e1;
constexpr int RTNLGRP_IPV6_MROUTE = 10;

struct in6 {
  unsigned char b[16];
};
struct sockaddr6 {
  unsigned short family, port;
  unsigned flowinfo;
  in6 addr;
  unsigned scope;
};
static_assert(sizeof(sockaddr6) == 28);
struct mif6ctl {
  unsigned short mifi;
  unsigned char flags, threshold;
  unsigned short pifi, pad;
  unsigned rate_limit;
};
static_assert(sizeof(mif6ctl) == 12);
struct mf6cctl {
  sockaddr6 origin, group;
  unsigned short parent, pad;
  unsigned ifset[8];
};
static_assert(sizeof(mf6cctl) == 92);
struct mifreq {
  unsigned short mifi, pad;
  unsigned icount, ocount, ibytes, obytes;
};
struct sgreq {
  sockaddr6 src, grp;
  unsigned pkt, bytes, wrong;
};
static_assert(sizeof(sgreq) == 68);

int eth0_index, eth1_index, lo_index;
in6 SRC, GRP, GRP2;

#define say(...)                     \
  do {                               \
    printf("mroute6_daemon: ");      \
    printf(__VA_ARGS__);             \
    printf("\n");                    \
  } while (0)

in6 parse6(const char *s) {
  unsigned short g[8] = {};
  int n = 0, gap = -1;
  const char *p = s;
  if (p[0] == ':' && p[1] == ':') {
    gap = 0;
    p += 2;
  }
  while (*p && n < 8) {
    unsigned v = 0;
    int digits = 0;
    while (*p && *p != ':') {
      char c = *p++;
      v = v * 16 + (unsigned)(c >= 'a' ? c - 'a' + 10 : c - '0');
      digits++;
    }
    if (digits) g[n++] = (unsigned short)v;
    if (*p == ':' && *++p == ':') {
      gap = n;
      p++;
    }
  }
  unsigned short full[8] = {};
  if (gap < 0) gap = n;
  for (int i = 0; i < gap; i++) full[i] = g[i];
  for (int i = gap; i < n; i++) full[8 - (n - i)] = g[i];
  in6 a;
  for (int i = 0; i < 8; i++) {
    a.b[2 * i] = (unsigned char)(full[i] >> 8);
    a.b[2 * i + 1] = (unsigned char)full[i];
  }
  return a;
}

// Short form of the addresses the test uses: the groups of 16 bits in hex.
const char *fmt6(const in6 &a, char out[48]) {
  int k = 0;
  for (int i = 0; i < 8; i++) k += snprintf(out + k, 48 - k, i ? ":%x" : "%x", a.b[2 * i] << 8 | a.b[2 * i + 1]);
  return out;
}

long opt(int fd, int name, const void *v, int len) { return sys_setsockopt(fd, SOL_IPV6, name, v, len); }
long opt_int(int fd, int name, int v) { return opt(fd, name, &v, sizeof v); }
long add_mif(int fd, unsigned short i, int index, unsigned char flags = 0) {
  mif6ctl m = {i, flags, 1, (unsigned short)index, 0, 0};
  return opt(fd, MRT6_ADD_MIF, &m, sizeof m);
}
long del_mif(int fd, unsigned short i) { return opt(fd, MRT6_DEL_MIF, &i, sizeof i); }
long mfc(int fd, int name, const in6 &s, const in6 &g, unsigned short parent, unsigned ifset) {
  mf6cctl m = {};
  m.origin.family = m.group.family = AF_INET6;
  m.origin.addr = s;
  m.group.addr = g;
  m.parent = parent;
  m.ifset[0] = ifset;
  return opt(fd, name, &m, sizeof m);
}

void print_file(const char *path) {
  static char text[4096];
  long n = read_file(path, text, sizeof text - 1);
  if (n < 0) {
    say("%s: %ld", path, n);
    return;
  }
  text[n] = 0;
  char *line = text;
  while (*line) {
    char *end = strchr(line, '\n');
    if (end) *end = 0;
    say("%s| %s", path + 10, line);
    if (!end) break;
    line = end + 1;
  }
}

int upcalls(int fd) {
  int n = 0;
  for (;;) {
    unsigned char m[128];
    long len = sys_recv(fd, m, sizeof m, MSG_DONTWAIT);
    if (len < 0) return n;
    // The socket also hears ordinary ICMPv6 (neighbour discovery, MLD),
    // whose type byte is never 0.
    if (len < 40 || m[0] != 0) continue;
    n++;
    in6 s, g;
    memcpy(s.b, m + 8, 16);
    memcpy(g.b, m + 24, 16);
    char a[48], b[48];
    say("upcall %ld bytes: mbz %u type %u mif %u src %s grp %s", len, m[0], m[1], m[2] << 8 | m[3], fmt6(s, a),
        fmt6(g, b));
  }
}

void print_route_message(const char *what, const unsigned char *msg) {
  auto *h = (const nlmsghdr *)msg;
  if (h->type == 2) {
    int err;
    memcpy(&err, msg + 16, 4);
    say("%s: error %d", what, err);
    return;
  }
  const unsigned char *r = msg + 16;
  char line[320];
  int k = snprintf(line, sizeof line, "%s: type %u family %u dst/src %u/%u table %u protocol %u rtype %u attrs", what,
                   h->type, r[0], r[1], r[2], r[4], r[5], r[7]);
  unsigned off = 16 + 12;
  while (off + 4 <= h->len && k < (int)sizeof line - 60) {
    unsigned short alen, atype;
    memcpy(&alen, msg + off, 2);
    memcpy(&atype, msg + off + 2, 2);
    if (alen < 4) break;
    char a[48];
    unsigned v = 0;
    if (alen == 8) memcpy(&v, msg + off + 4, 4);
    if ((atype == 1 || atype == 2) && alen == 20) {
      in6 x;
      memcpy(x.b, msg + off + 4, 16);
      k += snprintf(line + k, sizeof line - k, " %u=%s", atype, fmt6(x, a));
    } else if (atype == 3) {
      k += snprintf(line + k, sizeof line - k, " 3=%s", v == (unsigned)eth0_index ? "eth0" : v == (unsigned)eth1_index ? "eth1" : "?");
    } else if (atype == 9) {
      k += snprintf(line + k, sizeof line - k, " 9(");
      for (unsigned o = off + 4; o + 8 <= off + alen; o += 8) {
        unsigned idx;
        memcpy(&idx, msg + o + 4, 4);
        k += snprintf(line + k, sizeof line - k, "%s hops %u", idx == (unsigned)eth1_index ? "eth1" : idx == (unsigned)eth0_index ? "eth0" : "?", msg[o + 3]);
      }
      k += snprintf(line + k, sizeof line - k, ")");
    } else if (atype == 17 && alen == 28) {
      unsigned long long c[3];
      memcpy(c, msg + off + 4, 24);
      k += snprintf(line + k, sizeof line - k, " 17(%u %u %u)", (unsigned)c[0], (unsigned)c[1], (unsigned)c[2]);
    } else {
      k += snprintf(line + k, sizeof line - k, " %u", atype);
    }
    off += (alen + 3u) & ~3u;
  }
  say("%s", line);
}

void drain_netlink(int fd, const char *what) {
  static unsigned char buf[8192];
  for (;;) {
    long n = sys_recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16 || h->type == 0) break;
      if (h->type == 3)
        say("%s: done", what);
      else if (h->type == 24 || h->type == 25 || h->type == 2)
        print_route_message(what, buf + off);
      off += (h->len + 3) & ~3u;
    }
  }
}

int listener(int group) {
  int fd = rtnl_open();
  sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
  return fd;
}

long add_addr(int nl, const char *addr, int index) {
  struct {
    unsigned char family, plen, flags, scope;
    unsigned index;
  } m = {10, 64, 0, 0, (unsigned)index};
  in6 a = parse6(addr);
  unsigned nodad = 0x02;
  rtnl_request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  r.bytes(&m, sizeof m).attr(2, a.b, 16).attr(1, a.b, 16).attr(8, &nodad, 4);
  return rtnl_ack(nl, r);
}

void dump_129(int nl) {
  rtnl_request r(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char rtm[12] = {129, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(rtm, sizeof rtm).send(nl);
  sleep_ms(50);
  drain_netlink(nl, "dump");
}

long query(int nl, const in6 &s, const in6 &g, int iif) {
  rtnl_request r(RTM_GETROUTE, NLM_F_REQUEST);
  unsigned char rtm[12] = {10, 128, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(rtm, sizeof rtm).attr(2, s.b, 16).attr(1, g.b, 16).attr(3, &iif, 4);
  return r.send(nl);
}

// UDP from the board to the group out of eth0 with hop limit 5.
int sender() {
  int u = (int)sys_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  opt_int(u, IPV6_MULTICAST_IF, eth0_index);
  opt_int(u, IPV6_MULTICAST_HOPS, 5);
  return u;
}
long send_to(int u, const in6 &g, const char *text) {
  sockaddr6 to = {10, (unsigned short)9999, 0, g, 0};
  return sys_sendto(u, text, strlen(text), 0, &to, sizeof to);
}

void print_counts(int d, int mifs, const in6 &g) {
  for (int i = 0; i < mifs; i++) {
    mifreq v = {};
    v.mifi = (unsigned short)i;
    long e = sys_ioctl(d, SIOCGETMIFCNT_IN6, &v);
    if (e)
      say("mif %d counters: %ld", i, e);
    else
      say("mif %d counters: in %u/%u out %u/%u", i, v.icount, v.ibytes, v.ocount, v.obytes);
  }
  sgreq s = {};
  s.src.addr = SRC;
  s.grp.addr = g;
  long e = sys_ioctl(d, SIOCGETSGCNT_IN6, &s);
  if (e)
    say("entry counters: %ld", e);
  else
    say("entry counters: packets %u bytes %u wrong %u", s.pkt, s.bytes, s.wrong);
}

void read_setting(const char *path) {
  char v[16] = {};
  long n = read_file(path, v, sizeof v - 1);
  if (n > 0 && v[n - 1] == '\n') v[n - 1] = 0;
  say("%s = %s", path + 19, n >= 0 ? v : "?");
}

void run() {
  int nl = rtnl_open(), group10 = listener(RTNLGRP_IPV6_MROUTE);
  int udp = (int)sys_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  say("200 on a udp socket: %ld", opt_int(udp, MRT6_INIT, 1));
  sys_close(udp);
  int d = (int)sys_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  int other = (int)sys_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  say("200: %ld, again from another socket: %ld", opt_int(d, MRT6_INIT, 1), opt_int(other, MRT6_INIT, 1));
  read_setting("/proc/sys/net/ipv6/conf/all/mc_forwarding");
  int v = 0, len = 4;
  long e = sys_getsockopt(d, SOL_IPV6, MRT6_VERSION, &v, &len);
  say("206: %ld 0x%04x, 208: %ld", e, v, opt_int(d, MRT6_PIM, 1));
  say("202 flags 1: %ld, slot 32: %ld", add_mif(d, 0, eth0_index, 1), add_mif(d, 32, eth0_index));
  say("mif 0 eth0: %ld, mif 1 eth1: %ld, mif 1 again: %ld", add_mif(d, 0, eth0_index), add_mif(d, 1, eth1_index),
      add_mif(d, 1, eth1_index));
  read_setting("/proc/sys/net/ipv6/conf/eth1/mc_forwarding");
  say("207: %ld", opt_int(d, MRT6_ASSERT, 1));
  mifreq m = {};
  m.mifi = 2;
  say("counters of slot 2 (count 2): %ld", sys_ioctl(d, SIOCGETMIFCNT_IN6, &m));
  say("mif 3 lo: %ld", add_mif(d, 3, lo_index));
  m.mifi = 2;
  say("counters of free slot 2: %ld", sys_ioctl(d, SIOCGETMIFCNT_IN6, &m));
  say("delete mif 3: %ld, again %ld", del_mif(d, 3), del_mif(d, 3));
  print_file("/proc/net/ip6_mr_vif");

  // The board's own packets to the group reach the daemon: one upcall,
  // four queued, the fifth dropped.
  int u = sender();
  for (int i = 1; i <= 5; i++) send_to(u, GRP, "q");
  sleep_ms(100);
  int n = upcalls(d);
  say("upcalls: %d", n);
  print_file("/proc/net/ip6_mr_cache");
  drain_netlink(group10, "group 10");

  say("204 (parent 0, mif 1): %ld", mfc(d, MRT6_ADD_MFC, SRC, GRP, 0, 0x2));
  sleep_ms(50);
  drain_netlink(group10, "group 10");
  drain_netlink(nl, "query");
  send_to(u, GRP, "later");
  sleep_ms(50);
  print_counts(d, 2, GRP);
  print_file("/proc/net/ip6_mr_vif");
  print_file("/proc/net/ip6_mr_cache");
  dump_129(nl);
  say("query with the entry: %ld", query(nl, SRC, GRP, eth0_index));
  sleep_ms(50);
  drain_netlink(nl, "query");

  // A query for a pair without an entry waits as an unresolved entry with
  // an upcall; after 10 s the entry goes with a delete announcement and the
  // query is answered with a time-out.
  say("query before any entry: %ld", query(nl, SRC, GRP2, eth0_index));
  send_to(u, GRP2, "never");
  sleep_ms(50);
  n = upcalls(d);
  say("upcalls: %d", n);
  drain_netlink(nl, "query");
  drain_netlink(group10, "group 10");
  sleep_ms_whole(10500);
  drain_netlink(nl, "query");
  drain_netlink(group10, "group 10");
  print_file("/proc/net/ip6_mr_cache");

  // What another privileged socket adds outlives the daemon.
  say("static mif 2 lo: %ld, static entry: %ld", add_mif(other, 2, lo_index), mfc(other, MRT6_ADD_MFC, SRC, GRP2, 2, 0x1));
  say("201 from another socket: %ld", opt_int(other, MRT6_DONE, 0));
  drain_netlink(group10, "group 10");
  say("daemon closes: %ld", sys_close(d));
  read_setting("/proc/sys/net/ipv6/conf/all/mc_forwarding");
  read_setting("/proc/sys/net/ipv6/conf/eth1/mc_forwarding");
  print_file("/proc/net/ip6_mr_vif");
  print_file("/proc/net/ip6_mr_cache");
  drain_netlink(group10, "group 10");
  say("cleanup: %ld %ld", mfc(other, MRT6_DEL_MFC, SRC, GRP2, 2, 0), del_mif(other, 2));
  // Without the capability only the routing socket itself may change the
  // table; and no socket is the routing socket now.
  // (The effective user only: the saved one takes the rights back, which
  // powering off needs.)
  long uid = vu_syscall(NR_setresuid, -1, 1000, -1);
  long e202 = add_mif(other, 0, eth0_index), e200 = opt_int(other, MRT6_INIT, 1);
  long back = vu_syscall(NR_setresuid, -1, 0, -1);
  say("unprivileged (setresuid %ld %ld): 202 %ld, 200 %ld", uid, back, e202, e200);
  sys_close(other);
  sys_close(u);
  sys_close(nl);
  sys_close(group10);
}

// The host test's daemon ("serve" on the command line): interfaces eth0
// (0) and eth1 (1), wrong-interface reports on; it prints every upcall and
// answers commands on UDP port 7777: "install" puts in the entry for A's
// packets (from 0 to 1), "report" prints the counters and /proc files,
// "quit" gives up the routing role.
void serve() {
  int d = (int)sys_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  long e1 = opt_int(d, MRT6_INIT, 1), e2 = add_mif(d, 0, eth0_index), e3 = add_mif(d, 1, eth1_index);
  long e4 = opt_int(d, MRT6_ASSERT, 1);
  int ctl = (int)sys_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr6 me = {10, (unsigned short)7777, 0, {}, 0}, from;
  long b = sys_bind(ctl, &me, sizeof me);
  say("serving (200 %ld, mifs %ld %ld, assert %ld, control %ld)", e1, e2, e3, e4, b);
  say("ready");
  const in6 peer_a = parse6("2001:db8:1::2");
  char cmd[64];
  for (;;) {
    upcalls(d);
    int flen = sizeof from;
    long n = sys_recvfrom(ctl, cmd, sizeof cmd - 1, MSG_DONTWAIT, &from, &flen);
    if (n < 0) {
      sleep_ms(10);
      continue;
    }
    cmd[n] = 0;
    if (!strcmp(cmd, "install")) {
      say("installed: %ld", mfc(d, MRT6_ADD_MFC, peer_a, GRP, 0, 0x2));
    } else if (!strcmp(cmd, "report")) {
      SRC = peer_a;
      print_counts(d, 2, GRP);
      print_file("/proc/net/ip6_mr_vif");
      print_file("/proc/net/ip6_mr_cache");
    } else if (!strcmp(cmd, "quit")) {
      say("quit: 201 %ld", opt_int(d, MRT6_DONE, 0));
      read_setting("/proc/sys/net/ipv6/conf/all/mc_forwarding");
      sys_sendto(ctl, "bye", 3, 0, &from, flen);
      return;
    }
    sys_sendto(ctl, "ok", 2, 0, &from, flen);
  }
}

}  // namespace

int main(int argc, char **argv, char **) {
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0);
  SRC = parse6("2001:db8:1::1");
  GRP = parse6("ff0e::1:2");
  GRP2 = parse6("ff0e::1:3");
  int fd = rtnl_open();
  if_set_up(fd, "lo", true);
  lo_index = if_index(fd, "lo");
  eth0_index = if_index(fd, "eth0");
  eth1_index = if_index(fd, "eth1");
  long u0 = if_set_up(fd, "eth0", true), u1 = if_set_up(fd, "eth1", true);
  long a0 = add_addr(fd, "2001:db8:1::1", eth0_index), a1 = add_addr(fd, "2001:db8:2::1", eth1_index);
  say("configured (eth0 %ld %ld, eth1 %ld %ld)", a0, u0, a1, u1);
  sleep_ms(200);
  bool serving = false;
  for (int i = 1; i < argc; i++)
    if (!strcmp(argv[i], "serve")) serving = true;
  if (serving)
    serve();
  else
    run();
  printf("mroute6_daemon: done\n");
  sys_power_off();
  return 0;
}
