// /init of the multicast routing archive (PB42, eth0 10.231.1.1/24 and
// eth1 10.231.2.1/24): a routing daemon on a raw IGMP socket. First it runs
// its checks and prints one "mroute_daemon:" line per result for the boot
// test to compare: the option errors of 200-211, the VIFs and max VIF, the
// counter ioctls, /proc/net/ip_mr_vif and ip_mr_cache, upcalls queued by
// get-route requests, family-128 dumps and announcements, and the daemon's
// exit. With "serve" on the command line it then becomes the daemon of the
// host's forwarding test: VIF 0 on eth0, VIF 1 on eth1, wrong-interface
// reports on; it prints every upcall and answers commands on UDP port 7777
// ("install", "counts", "cache", "quit"). With "bench" it serves with the
// entry installed from the start. The unicast forwarding test uses the
// same daemon as its router: "write PATH VALUE" writes a setting and
// "read PATH" answers with the file's text, "qdisc DEV" with the kind and
// counters of the device's root queue discipline.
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
#include <vu/tc.h>
#include <vu/time.h>

namespace {

constexpr int IPPROTO_IGMP = 2;
constexpr int MRT_INIT = 200, MRT_DONE = 201, MRT_ADD_VIF = 202, MRT_DEL_VIF = 203, MRT_ADD_MFC = 204,
              MRT_DEL_MFC = 205, MRT_VERSION = 206, MRT_ASSERT = 207, MRT_PIM = 208, MRT_TABLE = 209;
constexpr unsigned SIOCGETVIFCNT = 0x89e0, SIOCGETSGCNT = 0x89e1;
constexpr int RTNLGRP_IPV4_MROUTE = 6;
constexpr unsigned ETH0_ADDR = 0x0ae70101u, ETH1_ADDR = 0x0ae70201u, PEER_A = 0x0ae70102u, GROUP = 0xef050505u;

struct vifctl {
  unsigned short vifi;
  unsigned char flags;
  unsigned char threshold;
  unsigned rate_limit;
  unsigned local;  // address, or with flag 8 the interface index
  unsigned remote;
};
static_assert(sizeof(vifctl) == 16);

struct mfcctl {
  unsigned origin;
  unsigned group;
  unsigned short parent;
  unsigned char ttls[32];
  unsigned char pad[2];
  unsigned pkt, bytes, wrong, expire;
};
static_assert(sizeof(mfcctl) == 60);

struct vifreq {
  unsigned short vifi, pad;
  unsigned icount, ocount, ibytes, obytes;
};
struct sgreq {
  unsigned src, grp, pkt, bytes, wrong;
};

int eth0_index, eth1_index;

#define say(...)                    \
  do {                              \
    printf("mroute_daemon: ");      \
    printf(__VA_ARGS__);            \
    printf("\n");                   \
  } while (0)

long opt(int fd, int name, const void *v, int len) { return sys_setsockopt(fd, IPPROTO_IP, name, v, len); }
long opt_int(int fd, int name, int v) { return opt(fd, name, &v, sizeof v); }

long add_vif(int fd, unsigned short i, unsigned char flags, unsigned local, unsigned remote = 0) {
  vifctl v = {i, flags, 1, 0, local, remote};
  return opt(fd, MRT_ADD_VIF, &v, sizeof v);
}
long del_vif(int fd, unsigned short i) {
  vifctl v = {i, 0, 0, 0, 0, 0};
  return opt(fd, MRT_DEL_VIF, &v, sizeof v);
}
long mfc(int fd, int name, unsigned origin, unsigned group, unsigned short parent, int out_vif, unsigned char ttl) {
  mfcctl m = {};
  m.origin = origin;
  m.group = group;
  m.parent = parent;
  if (out_vif >= 0) m.ttls[out_vif] = ttl;
  return opt(fd, name, &m, sizeof m);
}

// The test tunnel driver, which provides "tunl0".
long load_tunnel_driver() {
  long fd = sys_open("/lib/modules/vtest_tunl.ko", O_RDONLY);
  if (fd < 0) return fd;
  long r = vu_syscall(NR_finit_module, fd, (long)"", 0);
  sys_close((int)fd);
  return r;
}

long tunnel_vif(int fd, unsigned short i, unsigned local, unsigned remote) { return add_vif(fd, i, 1, local, remote); }

int raw_igmp() { return (int)sys_socket(AF_INET, SOCK_RAW, IPPROTO_IGMP); }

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

const char *ip(unsigned a, char buf[16]) { return format_ip(a, buf); }

// Reads one upcall, if one waits, and prints its fields.
bool read_upcall(int fd) {
  unsigned char m[128];
  long n = sys_recv(fd, m, sizeof m, MSG_DONTWAIT);
  if (n < 0) return false;
  unsigned src = (unsigned)m[12] << 24 | m[13] << 16 | m[14] << 8 | m[15];
  unsigned grp = (unsigned)m[16] << 24 | m[17] << 16 | m[18] << 8 | m[19];
  char a[16], b[16];
  unsigned ihl = (m[0] & 15) * 4u;
  say("upcall %ld bytes: total %u type %u proto %u vif %u src %s grp %s trailer %u", n, m[2] << 8 | m[3], m[8], m[9],
      m[10], ip(src, a), ip(grp, b), n > (long)ihl ? m[ihl] : 999u);
  return true;
}

void drain_upcalls(int fd) {
  while (read_upcall(fd)) {
  }
}

// Prints a family-128 route message: type, family, table, protocol, then
// its attributes' types in order with the addresses and interfaces.
void print_route_message(const char *what, const unsigned char *msg) {
  auto *h = (const nlmsghdr *)msg;
  if (h->type == 2) {
    int err;
    memcpy(&err, msg + 16, 4);
    say("%s: error %d", what, err);
    return;
  }
  const unsigned char *r = msg + 16;
  char line[256];
  int k = snprintf(line, sizeof line, "%s: type %u family %u table %u protocol %u rtype %u attrs", what, h->type, r[0],
                   r[4], r[5], r[7]);
  unsigned off = 16 + 12;
  while (off + 4 <= h->len && k < (int)sizeof line - 40) {
    unsigned short alen, atype;
    memcpy(&alen, msg + off, 2);
    memcpy(&atype, msg + off + 2, 2);
    if (alen < 4) break;
    unsigned v = 0;
    if (alen == 8) memcpy(&v, msg + off + 4, 4);
    char a[16];
    if (atype == 1 || atype == 2)
      k += snprintf(line + k, sizeof line - k, " %u=%s", atype, ip(v, a));
    else if (atype == 3)
      k += snprintf(line + k, sizeof line - k, " 3=%s", v == (unsigned)eth0_index ? "eth0" : v == (unsigned)eth1_index ? "eth1" : "?");
    else if (atype == 9)
      k += snprintf(line + k, sizeof line - k, " 9(%u hops)", (alen - 4u) / 8u);
    else
      k += snprintf(line + k, sizeof line - k, " %u", atype);
    off += (alen + 3u) & ~3u;
  }
  say("%s", line);
}

// Every message waiting on a netlink socket, printed.
void drain_netlink(int fd, const char *what) {
  static unsigned char buf[8192];
  for (;;) {
    long n = sys_recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      // A reply cut short ends where its header says: what follows is no message.
      if (h->len < 16 || h->type == 0) break;
      if (h->type == 3) {
        say("%s: done", what);
      } else if (h->type == 24 || h->type == 25 || h->type == 2) {
        print_route_message(what, buf + off);
      } else {
        char line[200];
        format_rtnl_message(buf + off, line, sizeof line);
        say("%s: %s", what, line);
      }
      off += (h->len + 3) & ~3u;
    }
  }
}

int listener(int group) {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
  sys_bind(fd, &a, sizeof a);
  sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
  return fd;
}

long get_route(int fd, unsigned src, unsigned dst, int iif) {
  rtnl_request r(RTM_GETROUTE, NLM_F_REQUEST);
  unsigned char rtm[12] = {2, 32, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(rtm, sizeof rtm).attr_ip(2, src).attr_ip(1, dst).attr(3, &iif, 4);
  return r.send(fd);
}

void dump_family_128(int fd) {
  rtnl_request r(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char rtm[12] = {128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(rtm, sizeof rtm).send(fd);
  sleep_ms(50);
  drain_netlink(fd, "dump");
}

void print_counts(int fd, int vifs) {
  for (int i = 0; i < vifs; i++) {
    vifreq v = {};
    v.vifi = (unsigned short)i;
    long e = sys_ioctl(fd, SIOCGETVIFCNT, &v);
    if (e)
      say("vif %d counters: %ld", i, e);
    else
      say("vif %d counters: in %u/%u out %u/%u", i, v.icount, v.ibytes, v.ocount, v.obytes);
  }
  sgreq s = {PEER_A, GROUP, 0, 0, 0};
  long e = sys_ioctl(fd, SIOCGETSGCNT, &s);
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

void checks() {
  int nl = rtnl_open();
  int mroute_group = listener(RTNLGRP_IPV4_MROUTE), netconf_group = listener(RTNLGRP_IPV4_NETCONF);

  // Only raw IGMP sockets take the options.
  const struct {
    const char *what;
    int type, proto;
  } others[] = {{"udp socket", SOCK_DGRAM, IPPROTO_UDP}, {"raw icmp socket", SOCK_RAW, IPPROTO_ICMP}};
  for (auto &o : others) {
    int s = (int)sys_socket(AF_INET, o.type, o.proto);
    char line[160];
    int k = snprintf(line, sizeof line, "%s:", o.what);
    for (int name = MRT_INIT; name <= 211; name++) {
      int len = 4, v = 0;
      k += snprintf(line + k, sizeof line - k, " %ld/%ld", opt_int(s, name, 1),
                    sys_getsockopt(s, IPPROTO_IP, name, &v, &len));
    }
    say("%s", line);
    sys_close(s);
  }
  // The rule family of multicast routing: its default rule.
  {
    rtnl_request r(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
    unsigned char frh[12] = {128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    r.bytes(frh, sizeof frh).send(nl);
    sleep_ms(50);
    drain_netlink(nl, "rules");
  }

  int d = raw_igmp(), other = raw_igmp();
  say("200 with length 2: %ld", opt(d, MRT_INIT, "\1\0", 2));
  say("daemon: 200 %ld", opt_int(d, MRT_INIT, 1));
  read_setting("/proc/sys/net/ipv4/conf/all/mc_forwarding");
  sleep_ms(20);
  drain_netlink(netconf_group, "netconf");
  say("second daemon: 200 %ld", opt_int(other, MRT_INIT, 1));

  unsigned char ver[4] = {0xee, 0xee, 0xee, 0xee};
  int len = 2;
  long e = sys_getsockopt(d, IPPROTO_IP, MRT_VERSION, ver, &len);
  say("206 with length 2: %ld, length %d, bytes %02x %02x %02x", e, len, ver[0], ver[1], ver[2]);
  len = 4;
  say("208: get %ld, set %ld", sys_getsockopt(d, IPPROTO_IP, MRT_PIM, ver, &len), opt_int(d, MRT_PIM, 1));
  unsigned big = 1000000000u, t253 = 253;
  say("209: 1000000000 %ld, from the daemon %ld", opt(other, MRT_TABLE, &big, 4), opt(d, MRT_TABLE, &t253, 4));

  say("vif 0 eth0 by address: %ld", add_vif(d, 0, 0, ETH0_ADDR));
  say("vif 1 eth1 by index: %ld", add_vif(d, 1, 8, (unsigned)eth1_index));
  say("vif 1 again: %ld", add_vif(d, 1, 8, (unsigned)eth1_index));
  say("vif 32: %ld", add_vif(d, 32, 0, ETH0_ADDR));
  say("vif 2 flags 4: %ld, flags 9: %ld", add_vif(d, 2, 4, ETH0_ADDR), add_vif(d, 2, 9, (unsigned)eth0_index));
  say("vif 2 without an address: %ld", add_vif(d, 2, 0, 0x0a0a0a0au));
  say("vif 5 tunnel without tunl0: %ld", tunnel_vif(d, 5, ETH1_ADDR, 0x0ae70202u));
  say("tunnel driver: %ld", load_tunnel_driver());
  say("vif 5 tunnel: %ld, dvmrp5 %s", tunnel_vif(d, 5, ETH1_ADDR, 0x0ae70202u),
      if_index(nl, "dvmrp5") > 0 ? "exists" : "missing");
  print_file("/proc/net/ip_mr_vif");
  say("delete vif 5: %ld, dvmrp5 %s", del_vif(d, 5), if_index(nl, "dvmrp5") > 0 ? "exists" : "gone");
  say("vif 3 eth1 by index: %ld", add_vif(d, 3, 8, (unsigned)eth1_index));
  print_file("/proc/net/ip_mr_vif");
  vifreq v = {};
  v.vifi = 3;
  say("vif 3 counters: %ld", sys_ioctl(d, SIOCGETVIFCNT, &v));
  say("delete vif 3: %ld, again: %ld", del_vif(d, 3), del_vif(d, 3));
  v.vifi = 3;
  say("vif 3 counters after: %ld", sys_ioctl(d, SIOCGETVIFCNT, &v));
  v.vifi = 2;
  say("vif 2 counters (max 2): %ld", sys_ioctl(d, SIOCGETVIFCNT, &v));
  say("207 set: %ld", opt_int(d, MRT_ASSERT, 1));
  len = 4;
  int as = -1;
  say("207 reads %ld: %d", sys_getsockopt(d, IPPROTO_IP, MRT_ASSERT, &as, &len), as);

  say("204 with parent 32: %ld", mfc(d, MRT_ADD_MFC, PEER_A, GROUP, 32, 1, 1));
  say("204 to a unicast group: %ld", mfc(d, MRT_ADD_MFC, PEER_A, 0x0a000001u, 0, 1, 1));
  say("205 of no entry: %ld", mfc(d, MRT_DEL_MFC, PEER_A, GROUP, 0, 1, 1));
  drain_netlink(mroute_group, "group 6");

  // A get-route without an entry waits as an unresolved packet and
  // reaches the daemon as an upcall; the entry answers it.
  say("get-route before the entry: %ld", get_route(nl, PEER_A, GROUP, eth0_index));
  sleep_ms(50);
  drain_upcalls(d);
  drain_netlink(nl, "get-route");
  print_file("/proc/net/ip_mr_cache");
  drain_netlink(mroute_group, "group 6");
  say("204 (parent 0, vif 1 ttl 1): %ld", mfc(d, MRT_ADD_MFC, PEER_A, GROUP, 0, 1, 1));
  sleep_ms(50);
  drain_netlink(nl, "get-route");
  drain_netlink(mroute_group, "group 6");
  say("get-route with the entry: %ld", get_route(nl, PEER_A, GROUP, eth0_index));
  sleep_ms(50);
  drain_netlink(nl, "get-route");
  print_file("/proc/net/ip_mr_cache");
  print_counts(d, 2);
  dump_family_128(nl);

  // A get-route for an (S,G) the daemon never installs: it times out.
  say("get-route never answered: %ld", get_route(nl, 0x0ae70109u, 0xef050506u, eth0_index));
  sleep_ms(50);
  drain_upcalls(d);
  drain_netlink(nl, "get-route");
  drain_netlink(mroute_group, "group 6");
  sleep_ms_whole(10500);
  drain_netlink(nl, "get-route");
  drain_netlink(mroute_group, "group 6");

  // Static settings from another privileged socket outlive the daemon.
  say("static vif 2 on eth1: %ld", add_vif(other, 2, 8, (unsigned)eth1_index));
  say("static entry: %ld", mfc(other, MRT_ADD_MFC, 0x0ae70103u, GROUP, 0, 2, 5));
  say("201 from another socket: %ld", opt_int(other, MRT_DONE, 0));
  drain_netlink(mroute_group, "group 6");
  say("daemon closes: %ld", sys_close(d));
  read_setting("/proc/sys/net/ipv4/conf/all/mc_forwarding");
  print_file("/proc/net/ip_mr_vif");
  print_file("/proc/net/ip_mr_cache");
  drain_netlink(mroute_group, "group 6");
  say("new daemon: 200 %ld, 201 %ld", opt_int(other, MRT_INIT, 1), opt_int(other, MRT_DONE, 0));
  read_setting("/proc/sys/net/ipv4/conf/all/mc_forwarding");
  // Clean up the static settings for the serving daemon.
  say("cleanup: %ld %ld", mfc(other, MRT_DEL_MFC, 0x0ae70103u, GROUP, 0, 2, 5), del_vif(other, 2));
  sys_close(other);
  sys_close(nl);
  sys_close(mroute_group);
  sys_close(netconf_group);
}

void serve(bool bench) {
  int d = raw_igmp();
  long e1 = opt_int(d, MRT_INIT, 1);
  long e2 = add_vif(d, 0, 0, ETH0_ADDR);
  long e3 = add_vif(d, 1, 8, (unsigned)eth1_index);
  long e4 = opt_int(d, MRT_ASSERT, 1);
  // The benchmark's packets find their entry in place.
  if (bench) say("installed: %ld", mfc(d, MRT_ADD_MFC, PEER_A, GROUP, 0, 1, 1));
  int ctl = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  struct {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
  } me = {AF_INET, 7777, 0, {}}, from;
  long b = sys_bind(ctl, &me, sizeof me);
  say("serving (200 %ld, vifs %ld %ld, assert %ld, control %ld)", e1, e2, e3, e4, b);
  say("ready");
  char cmd[160];
  for (;;) {
    drain_upcalls(d);
    int flen = sizeof from;
    long n = sys_recvfrom(ctl, cmd, sizeof cmd - 1, MSG_DONTWAIT, &from, &flen);
    if (n < 0) {
      sleep_ms(10);
      continue;
    }
    cmd[n] = 0;
    long r = 0;
    if (!strcmp(cmd, "install")) {
      r = mfc(d, MRT_ADD_MFC, PEER_A, GROUP, 0, 1, 1);
      say("installed: %ld", r);
    } else if (!strcmp(cmd, "tunnel")) {
      // VIF 5 through a tunnel to B, added to the entry beside VIF 1.
      long l = load_tunnel_driver();
      long v = tunnel_vif(d, 5, ETH1_ADDR, 0x0ae70202u);
      mfcctl m = {};
      m.origin = PEER_A;
      m.group = GROUP;
      m.parent = 0;
      m.ttls[1] = 1;
      m.ttls[5] = 1;
      r = opt(d, MRT_ADD_MFC, &m, sizeof m);
      say("tunnel: driver %ld, vif 5 %ld, entry %ld", l, v, r);
    } else if (!strcmp(cmd, "counts")) {
      print_counts(d, 2);
    } else if (!strcmp(cmd, "cache")) {
      print_file("/proc/net/ip_mr_cache");
      print_file("/proc/net/ip_mr_vif");
    } else if (!strncmp(cmd, "write ", 6) && strchr(cmd + 6, ' ')) {
      char *value = strchr(cmd + 6, ' ');
      *value++ = 0;
      r = write_file(cmd + 6, value);
      say("write %s %s: %ld", cmd + 6, value, r);
      if (r < 0) {
        char text[24];
        int k = snprintf(text, sizeof text, "error %ld", r);
        sys_sendto(ctl, text, (unsigned)k, 0, &from, flen);
        continue;
      }
    } else if (!strncmp(cmd, "read ", 5)) {
      static char text[1400];
      long k = read_file(cmd + 5, text, sizeof text);
      if (k < 0) k = snprintf(text, sizeof text, "error %ld", k);
      sys_sendto(ctl, text, (unsigned)k, 0, &from, flen);
      continue;
    } else if (!strncmp(cmd, "qdisc ", 6)) {
      static char text[128];
      long k = show_root_qdisc(cmd + 6, text, sizeof text);
      if (k < 0) k = snprintf(text, sizeof text, "error %ld", k);
      sys_sendto(ctl, text, (unsigned)k, 0, &from, flen);
      continue;
    } else if (!strcmp(cmd, "quit")) {
      say("quit: 201 %ld", opt_int(d, MRT_DONE, 0));
      read_setting("/proc/sys/net/ipv4/conf/all/mc_forwarding");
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
  int fd = rtnl_open();
  if_set_up(fd, "lo", true);
  eth0_index = if_index(fd, "eth0");
  eth1_index = if_index(fd, "eth1");
  long a0 = rtnl_addr_add(fd, eth0_index, ETH0_ADDR, 24, 0), a1 = rtnl_addr_add(fd, eth1_index, ETH1_ADDR, 24, 0);
  long u0 = if_set_up(fd, "eth0", true), u1 = if_set_up(fd, "eth1", true);
  printf("mroute_daemon: configured (eth0 %ld %ld, eth1 %ld %ld)\n", a0, u0, a1, u1);
  bool serving = false, bench = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "serve")) serving = true;
    if (!strcmp(argv[i], "bench")) serving = bench = true;
  }
  if (!serving) {
    write_file("/proc/sys/net/ipv4/ip_forward", "1\n");
    checks();
  } else {
    sys_mkdir("/sys", 0555);
    sys_mount("sysfs", "/sys", "sysfs", 0);
    serve(bench);
  }
  printf("mroute_daemon: done\n");
  sys_power_off();
  return 0;
}
