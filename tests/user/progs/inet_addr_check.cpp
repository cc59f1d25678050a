// /init of the IPv4 address archive (on the PB42 board, eth0 without a link):
// addresses over routing netlink with a listener on group 5 checking the
// messages and their order, the kernel routes they bring, the default
// rules, netconf, the per-device settings under /proc/sys/net/ipv4/conf
// with their propagation, and the address ioctls.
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

constexpr int CAP_NET_ADMIN = 12;

// Receive buffer shared by the readers in this program, so a header pointer into it is good until
// the next receive overwrites it.
unsigned char buf[16384];
// Interface index of eth0, looked up once in main before the cases run; requests and the expected
// message texts both use it.
int eth0;

// Requests answered by an acknowledgement: its error.
struct request : rtnl_request {
  using rtnl_request::rtnl_request;
  // Yields 0 or a negative errno, which the cases compare directly. Requests sent this way carry
  // NLM_F_ACK, so that success produces an answer too.
  int transact(int fd) { return rtnl_ack(fd, *this); }
};

// Joins one multicast group by its number, not by a bit mask. Messages are queued from this point
// on, so a case has to open its listener before the change it wants to observe.
int listener(int group) {
  int fd = rtnl_open();
  sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
  return fd;
}

// The lines a listener has queued, joined by "|".
void heard(int fd, char *out, size_t size) {
  size_t pos = 0;
  out[0] = 0;
  long n;
  // MSG_DONTWAIT ends the loop as soon as the queue is empty instead of blocking. The cases rely
  // on a change having queued its messages by the time its acknowledgement or write returns. With
  // nothing queued, out is the empty string, which settings() uses to prove silence.
  while ((n = sys_recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      // A length below the 16-byte header cannot be a message, and a zero length would keep off in
      // place forever.
      if (h->len < 16) break;
      char line[256];
      format_rtnl_message(buf + off, line, sizeof line);
      int k = snprintf(out + pos, size - pos, "%s%s", pos ? "|" : "", line);
      if (k > 0) pos += (size_t)k;
      // Netlink messages start on 4-byte boundaries, so the length is rounded up: 68 stays 68, 69
      // becomes 72.
      off += (h->len + 3) & ~3u;
    }
  }
}

// A dump's lines joined by "|": the address, route or netconf listings.
int dump_lines(request &r, char *out, size_t size, int table = -1) {
  // A socket of its own keeps the parts of the dump apart from acknowledgements on the caller's
  // socket. The request object is not used up, so kernel_routes() can send the same one twice.
  int fd = rtnl_open();
  r.send(fd);
  size_t pos = 0;
  out[0] = 0;
  for (;;) {
    // This read blocks, unlike the one in heard(), because a dump arrives in parts and its end is
    // marked by a message, not by an empty queue.
    long n = sys_recv(fd, buf, sizeof buf, 0);
    if (n < 16) break;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      // NLMSG_DONE is the regular end and gives 0; an error message or a malformed length gives
      // -1. The lines gathered so far stay in out either way. The header is still readable after
      // the close because it lies in buf.
      if (h->len < 16 || h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        sys_close(fd);
        return h->type == NLMSG_DONE ? 0 : -1;
      }
      // Byte 20 is 16 bytes of netlink header plus 4, which in a route message is the table
      // number. Callers pass 254 or 255 for route dumps; the default of -1 turns the filter off
      // for other kinds of message.
      unsigned tb = buf[off + 20];
      if (table < 0 || (unsigned)table == tb) {
        char line[256];
        format_rtnl_message(buf + off, line, sizeof line);
        int k = snprintf(out + pos, size - pos, "%s%s", pos ? "|" : "", line);
        if (k > 0) pos += (size_t)k;
      }
      off += (h->len + 3) & ~3u;
    }
  }
  sys_close(fd);
  return -1;
}

// Sends the address as attribute 2 alone, the local address. NLM_F_EXCL turns a repeated address
// and prefix into -EEXIST instead of an update.
int add(int fd, const char *addr, unsigned char plen, int index, unsigned char scope = 0) {
  request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  r.ifaddr(plen, index, scope).ip(2, addr);
  return r.transact(fd);
}
int del(int fd, const char *addr, unsigned char plen, int index) {
  // With the address attribute the prefix length must match as well.
  request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
  r.ifaddr(plen, index).ip(2, addr).ip(1, addr);
  return r.transact(fd);
}

// Text heard or dumped, shared by the cases; heard(), dump_lines() and listing() start it afresh
// on each call.
char text[8192];
char want[1024];

void addresses() {
  int fd = rtnl_open();
  int lis = listener(RTNLGRP_IPV4_IFADDR);
  TAP_EQ(if_set_up(fd, "eth0", true), 0, "eth0 up");
  // Throws away whatever bringing the device up has queued, so that the next comparison starts
  // from an empty queue.
  heard(lis, text, sizeof text);
  TAP_EQ(add(fd, "10.0.0.1", 24, eth0), 0, "10.0.0.1/24 on eth0");
  TAP_EQ(add(fd, "10.0.0.2", 24, eth0), 0, "10.0.0.2/24 on eth0");
  // Whether an address is secondary is decided per mask and subnet, so under /16 this one finds no
  // earlier address and becomes primary.
  TAP_EQ(add(fd, "10.0.0.1", 16, eth0), 0, "10.0.0.1/16: another mask, a second primary");
  TAP_EQ(add(fd, "10.0.0.1", 24, eth0), -EEXIST, "10.0.0.1/24 again: -EEXIST");
  TAP_EQ(add(fd, "10.0.0.3", 24, eth0, 253), -EINVAL, "the subnet with another scope: -EINVAL");
  heard(lis, text, sizeof text);
  // Three messages for five requests: the exact comparison also proves that the two refused ones
  // announced nothing. Flag 0x80 is a permanent address and 0x01 a secondary one, hence 0x81 for
  // .2.
  snprintf(want, sizeof want,
           "new %d: inet 10.0.0.1/24 scope 0 flags 0x80 label eth0 valid forever preferred forever|"
           "new %d: inet 10.0.0.2/24 scope 0 flags 0x81 label eth0 valid forever preferred forever|"
           "new %d: inet 10.0.0.1/16 scope 0 flags 0x80 label eth0 valid forever preferred forever",
           eth0, eth0, eth0);
  TAP_STREQ(text, want, "group 5 heard the three new addresses, the second one secondary");

  // Deleting the primary without promotion takes its secondary along.
  TAP_EQ(del(fd, "10.0.0.1", 24, eth0), 0, "deleting 10.0.0.1/24");
  heard(lis, text, sizeof text);
  snprintf(want, sizeof want,
           "del %d: inet 10.0.0.2/24 scope 0 flags 0x81 label eth0 valid forever preferred forever|"
           "del %d: inet 10.0.0.1/24 scope 0 flags 0x80 label eth0 valid forever preferred forever",
           eth0, eth0);
  TAP_STREQ(text, want, "two delete messages: the secondary's, then the primary's");

  // The expected 2 is the number of bytes written, the digit and the newline.
  TAP_EQ(write_file("/proc/sys/net/ipv4/conf/eth0/promote_secondaries", "1\n"), 2, "promotion on for eth0");
  add(fd, "10.0.0.1", 24, eth0);
  add(fd, "10.0.0.2", 24, eth0);
  // Drops the messages of the two additions, leaving just those of the deletion to compare.
  heard(lis, text, sizeof text);
  TAP_EQ(del(fd, "10.0.0.1", 24, eth0), 0, "deleting the primary again");
  heard(lis, text, sizeof text);
  snprintf(want, sizeof want,
           "del %d: inet 10.0.0.1/24 scope 0 flags 0x80 label eth0 valid forever preferred forever|"
           "new %d: inet 10.0.0.2/24 scope 0 flags 0x80 label eth0 valid forever preferred forever",
           eth0, eth0);
  // The new message for .2 has flags 0x80 where it had 0x81 before: the secondary bit is gone.
  TAP_STREQ(text, want, "with promotion: a delete for .1, then .2 as a new primary");
  request routes(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char rtm[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  routes.bytes(rtm, 12);
  dump_lines(routes, text, sizeof text, 254);
  snprintf(want, sizeof want, "table 254 unicast 10.0.0.0/24 dev %d src 10.0.0.2 scope 253 proto 2", eth0);
  tap_ok(strstr(text, want) != nullptr, "the subnet route came back with source .2");
  if (!strstr(text, want)) tap_diag("  routes: %s", text);
  // Back to the default before the cleanup, so the later cases see deletion without promotion.
  write_file("/proc/sys/net/ipv4/conf/eth0/promote_secondaries", "0\n");
  del(fd, "10.0.0.2", 24, eth0);
  del(fd, "10.0.0.1", 16, eth0);
  heard(lis, text, sizeof text);

  // Message checks.
  request noloc(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK);
  noloc.ifaddr(24, eth0).ip(1, "10.4.0.1");
  TAP_EQ(noloc.transact(fd), -EINVAL, "a new address without attribute 2: -EINVAL");
  request v0(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
  // cacheinfo takes the preferred lifetime first and the valid one second, as the (0, 100) request
  // below shows with its "valid 100 preferred 0".
  v0.ifaddr(24, eth0).ip(2, "10.4.0.1").cacheinfo(0, 0);
  TAP_EQ(v0.transact(fd), -EINVAL, "valid lifetime 0: -EINVAL");
  request pv(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
  // Preferred 50 with valid 40: an address cannot stay preferred longer than it is valid.
  pv.ifaddr(24, eth0).ip(2, "10.4.0.1").cacheinfo(50, 40);
  TAP_EQ(pv.transact(fd), -EINVAL, "preferred above valid: -EINVAL");
  request life(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
  // Finite lifetimes leave out the permanent bit 0x80, and a preferred lifetime of 0 sets the
  // deprecated bit 0x20, so the message shows flags 0x20.
  life.ifaddr(24, eth0).ip(2, "10.4.0.1").cacheinfo(0, 100);
  TAP_EQ(life.transact(fd), 0, "10.4.0.1/24 with valid 100 and preferred 0");
  heard(lis, text, sizeof text);
  snprintf(want, sizeof want, "new %d: inet 10.4.0.1/24 scope 0 flags 0x20 label eth0 valid 100 preferred 0",
           eth0);
  TAP_STREQ(text, want, "only attribute 2: the address equals it; preferred 0 deprecates at once");
  request excl(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  excl.ifaddr(24, eth0).ip(2, "10.4.0.1");
  TAP_EQ(excl.transact(fd), -EEXIST, "the same address exclusively: -EEXIST");
  request repl(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  // With 300 seconds preferred the address is no longer deprecated, and with 600 valid it is still
  // not permanent, so the flags become 0x0.
  repl.ifaddr(24, eth0).ip(2, "10.4.0.1").cacheinfo(300, 600);
  TAP_EQ(repl.transact(fd), 0, "replacing it with new lifetimes");
  heard(lis, text, sizeof text);
  snprintf(want, sizeof want, "new %d: inet 10.4.0.1/24 scope 0 flags 0x0 label eth0 valid 600 preferred 300",
           eth0);
  TAP_STREQ(text, want, "one type-20 message with the new lifetimes");

  request lab(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
  lab.ifaddr(24, eth0).ip(2, "10.5.0.1").str(3, "eth0:7");
  TAP_EQ(lab.transact(fd), 0, "10.5.0.1/24 labelled eth0:7");
  request bylabel(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
  // Prefix 0 and no address attribute leave the device and the label as the only selectors.
  // Repeating the same request afterwards must find nothing.
  bylabel.ifaddr(0, eth0).str(3, "eth0:7");
  TAP_EQ(bylabel.transact(fd), 0, "deleted by its label alone");
  request nomatch(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
  nomatch.ifaddr(0, eth0).str(3, "eth0:7");
  TAP_EQ(nomatch.transact(fd), -EADDRNOTAVAIL, "no match: -EADDRNOTAVAIL");
  TAP_EQ(del(fd, "10.4.0.1", 24, eth0), 0, "10.4.0.1 removed");
  request nodev(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
  nodev.ifaddr(24, 999).ip(2, "10.6.0.1");
  TAP_EQ(nodev.transact(fd), -ENODEV, "an unknown interface: -ENODEV");
  heard(lis, text, sizeof text);
  sys_close(lis);
  sys_close(fd);
}

void kernel_routes() {
  int fd = rtnl_open();
  request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  // Built by hand because add() sends no broadcast address; attribute 4 carries it, and the .255
  // route below depends on it.
  r.ifaddr(24, eth0).ip(2, "192.168.1.1").ip(4, "192.168.1.255");
  TAP_EQ(r.transact(fd), 0, "192.168.1.1/24 broadcast .255 on eth0");
  request routes(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char rtm[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  routes.bytes(rtm, 12);
  dump_lines(routes, text, sizeof text, 255);
  const char *local[] = {"table 255 broadcast 192.168.1.0/32 dev %d src 192.168.1.1 scope 253 proto 2",
                         "table 255 local 192.168.1.1/32 dev %d src 192.168.1.1 scope 254 proto 2",
                         "table 255 broadcast 192.168.1.255/32 dev %d src 192.168.1.1 scope 253 proto 2"};
  int found = 0;
  // Looks for each line anywhere in the dump, so other routes and the order of the dump do not
  // matter. Each format takes the device index as its one argument.
  for (const char *fmt : local) {
    snprintf(want, sizeof want, fmt, eth0);
    if (strstr(text, want))
      found++;
    else
      tap_diag("  missing: %s", want);
  }
  TAP_EQ(found, 3, "the local table holds the local and two broadcast routes");
  request main_routes(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  main_routes.bytes(rtm, 12);
  dump_lines(main_routes, text, sizeof text, 254);
  snprintf(want, sizeof want, "table 254 unicast 192.168.1.0/24 dev %d src 192.168.1.1 scope 253 proto 2",
           eth0);
  tap_ok(strstr(text, want) != nullptr, "the main table holds the subnet route");
  TAP_EQ(del(fd, "192.168.1.1", 24, eth0), 0, "removing the address");
  dump_lines(main_routes, text, sizeof text, 254);
  tap_ok(strstr(text, "192.168.1.0/24") == nullptr, "takes its subnet route along");
  sys_close(fd);
}

void rules() {
  request r(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  // The leading 2 is AF_INET; the zeros after it select nothing further.
  unsigned char frh[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(frh, 12);
  TAP_EQ(dump_lines(r, text, sizeof text), 0, "the rule dump ends");
  // An exact comparison: a rule left behind by another case would break it. policy_rules()
  // therefore deletes what it adds, and runs later anyway.
  TAP_STREQ(text, "rule 0: action 1 table 255|rule 32766: action 1 table 254|rule 32767: action 1 table 253",
            "the three default rules: local, main, default");
}

void netconf() {
  int fd = rtnl_open();
  struct {
    int index;
    // Index -1 stands for the "all" block and -2 for "default". All values are expected to be 0,
    // so this has to run before settings() starts writing them.
    const char *want;
  } const gets[] = {
      {-1,
       "netconf -1: forwarding 0 rp_filter 0 mc_forwarding 0 proxy_neigh 0 ignore_routes_with_linkdown 0"},
      {-2,
       "netconf -2: forwarding 0 rp_filter 0 mc_forwarding 0 proxy_neigh 0 ignore_routes_with_linkdown 0"},
  };
  for (const auto &g : gets) {
    request r(RTM_GETNETCONF, NLM_F_REQUEST);
    unsigned char ncm[4] = {2, 0, 0, 0};
    r.bytes(ncm, 4).attr(1, &g.index, 4);
    r.send(fd);
    long n = sys_recv(fd, buf, sizeof buf, 0);
    // Stays empty when the answer is too short, so the comparison fails instead of printing what
    // an earlier read left in buf.
    char line[256] = "";
    if (n >= 16) format_rtnl_message(buf, line, sizeof line);
    TAP_STREQ(line, g.want, "netconf get %d gives its five values", g.index);
    // 16 bytes of netlink header, 4 for the family header with its padding, and six attributes of
    // 8 bytes, the index and the five values: 16 + 4 + 48 = 68.
    TAP_EQ(n, 68, "in a 68-byte message");
  }
  request bad(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_ACK);
  unsigned char ncm[4] = {2, 0, 0, 0};
  bad.bytes(ncm, 4);
  TAP_EQ(bad.transact(fd), -EINVAL, "a get without the index: -EINVAL");
  request all(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_DUMP);
  all.bytes(ncm, 4);
  dump_lines(all, text, sizeof text);
  const char *tail =
      "|netconf -1: forwarding 0 rp_filter 0 mc_forwarding 0 proxy_neigh 0 ignore_routes_with_linkdown 0"
      "|netconf -2: forwarding 0 rp_filter 0 mc_forwarding 0 proxy_neigh 0 ignore_routes_with_linkdown 0";
  size_t tl = strlen(tail), l = strlen(text);
  // The tail begins with "|", so at least one device line must stand in front of it. Testing l >
  // tl first keeps text + l - tl from pointing before the buffer.
  tap_ok(l > tl && !strcmp(text + l - tl, tail) && !strncmp(text, "netconf ", 8),
         "the dump lists the devices, then -1 and -2");
  sys_close(fd);
}

// The names of a directory in its listing order, joined by " ".
void listing(const char *path, char *out, size_t size) {
  int fd = (int)sys_open(path, O_RDONLY | O_DIRECTORY);
  size_t pos = 0;
  out[0] = 0;
  long n;
  static unsigned char d[4096];
  while ((n = sys_getdents64(fd, d, sizeof d)) > 0) {
    for (long off = 0; off < n;) {
      unsigned short reclen;
      // A getdents64 record has two 8-byte fields, then the record length at offset 16, a type
      // byte at 18 and the name from 19.
      memcpy(&reclen, d + off + 16, 2);
      const char *name = (const char *)d + off + 19;
      if (strcmp(name, ".") && strcmp(name, "..")) {
        int k = snprintf(out + pos, size - pos, "%s%s", pos ? " " : "", name);
        if (k > 0) pos += (size_t)k;
      }
      off += reclen;
    }
  }
  sys_close(fd);
}

int read_int(const char *path) {
  char t[32];
  // -1000 marks a file that cannot be read or is empty; none of the values expected here comes
  // near it.
  if (read_file(path, t, sizeof t) <= 0) return -1000;
  int v = 0, sign = 1;
  const char *p = t;
  // Parsing stops at the first character that is not a digit, such as the newline: "10000\n" gives
  // 10000 and "-1\n" gives -1.
  if (*p == '-') sign = -1, p++;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return sign * v;
}

void settings() {
  // The sysctl directories list their entries by name.
  const char *names =
      "accept_local accept_redirects accept_source_route arp_accept arp_announce arp_filter arp_ignore "
      "arp_notify bootp_relay disable_policy disable_xfrm force_igmp_version forwarding "
      "igmpv2_unsolicited_report_interval igmpv3_unsolicited_report_interval ignore_routes_with_linkdown "
      "log_martians mc_forwarding medium_id promote_secondaries proxy_arp proxy_arp_pvlan route_localnet "
      "rp_filter secure_redirects send_redirects shared_media src_valid_mark tag";
  const char *dirs[] = {"all", "default", "lo", "eth0"};
  for (const char *dir : dirs) {
    char path[64];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s", dir);
    listing(path, text, sizeof text);
    // The whole string is compared, so an extra, missing or misplaced entry fails in any of the
    // four directories.
    TAP_STREQ(text, names, "conf/%s lists the 29 settings", dir);
  }
  TAP_EQ(read_int("/proc/sys/net/ipv4/conf/all/accept_source_route"), 0, "all accept_source_route 0");
  TAP_EQ(read_int("/proc/sys/net/ipv4/conf/default/accept_source_route"), 1, "default accept_source_route 1");
  TAP_EQ(read_int("/proc/sys/net/ipv4/conf/default/igmpv2_unsolicited_report_interval"), 10000,
         "igmpv2 report interval 10000 ms");
  tap_ok(write_file("/proc/sys/net/ipv4/conf/all/mc_forwarding", "1\n") < 0,
         "mc_forwarding cannot be written");

  // A default value reaches the devices that never set theirs (lo is
  // down and was never configured); eth0 had addresses configured, which
  // froze its settings.
  int lis = listener(RTNLGRP_IPV4_NETCONF);
  TAP_EQ(write_file("/proc/sys/net/ipv4/conf/default/rp_filter", "1\n"), 2, "default rp_filter 1");
  TAP_EQ(read_int("/proc/sys/net/ipv4/conf/lo/rp_filter"), 1, "reaches lo");
  // Depends on the order of the cases: addresses() and kernel_routes() have configured eth0 by
  // now. If this case ran alone, eth0 could still follow the default.
  TAP_EQ(read_int("/proc/sys/net/ipv4/conf/eth0/rp_filter"), 0, "but not eth0, which had addresses");
  heard(lis, text, sizeof text);
  // The text names just the value that changed. lo took the new value as well, yet no message for
  // lo is expected.
  TAP_STREQ(text, "netconf -2: rp_filter 1", "one netconf message for the default block");
  write_file("/proc/sys/net/ipv4/conf/default/rp_filter", "1\n");
  heard(lis, text, sizeof text);
  TAP_STREQ(text, "", "writing the same value again sends nothing");

  TAP_EQ(write_file("/proc/sys/net/ipv4/conf/all/forwarding", "1\n"), 2, "all forwarding 1");
  TAP_EQ(read_int("/proc/sys/net/ipv4/ip_forward"), 1, "ip_forward follows");
  TAP_EQ(read_int("/proc/sys/net/ipv4/conf/default/forwarding"), 1, "and default forwarding");
  // Both values must be 1 to give 2; a failed read would put the sum far below zero.
  TAP_EQ(
      read_int("/proc/sys/net/ipv4/conf/eth0/forwarding") + read_int("/proc/sys/net/ipv4/conf/lo/forwarding"),
      2, "and every device's");
  TAP_EQ(read_int("/proc/sys/net/ipv4/conf/all/accept_redirects"), 0, "all accept_redirects turns 0");
  heard(lis, text, sizeof text);
  // 58 characters are the two 25-character parts, "netconf -1: forwarding 1|" and its -2 twin,
  // plus the 8 of "netconf ". The order of the devices after that is left open.
  tap_ok(!strncmp(text, "netconf -1: forwarding 1|netconf -2: forwarding 1|netconf ", 58),
         "messages for -1, -2, then the devices");
  if (strncmp(text, "netconf -1: forwarding 1|netconf -2: forwarding 1|netconf ", 58))
    tap_diag("  heard: %s", text);
  // Switches forwarding off through the other file, which shows that the link between ip_forward
  // and conf/all works in both directions, and restores the default for the later cases.
  write_file("/proc/sys/net/ipv4/ip_forward", "0\n");
  TAP_EQ(read_int("/proc/sys/net/ipv4/conf/all/accept_redirects"), 1,
         "forwarding 0: accept_redirects back to 1");
  write_file("/proc/sys/net/ipv4/conf/default/rp_filter", "0\n");
  sys_close(lis);
}

// One helper for sets and gets: a set passes addr, a get passes nullptr and receives the result
// through out. The return value is the ioctl's own, 0 or a negative errno. *out is written even
// when the call fails, so the error has to be looked at first.
int ioctl_addr(int fd, unsigned cmd, const char *dev, const char *addr, unsigned *out = nullptr) {
  vu_ifreq r;
  memset(&r, 0, sizeof r);
  // Copies the name without its terminator; the cleared structure supplies it, provided that the
  // name is shorter than the field.
  memcpy(r.name, dev, strlen(dev));
  r.family = 2;
  unsigned a = 0;
  if (addr) parse_ip(addr, &a);
  r.addr[0] = (unsigned char)(a >> 24), r.addr[1] = (unsigned char)(a >> 16),
  r.addr[2] = (unsigned char)(a >> 8), r.addr[3] = (unsigned char)a;
  long err = sys_ioctl(fd, cmd, &r);
  if (out)
    *out = (unsigned)r.addr[0] << 24 | (unsigned)r.addr[1] << 16 | (unsigned)r.addr[2] << 8 | r.addr[3];
  return (int)err;
}

// Meant for run_in_child: the dropped capability is lost for the calling process, and the cases
// that follow still need it. The codes 10 to 13 tell which step failed, 0 means that all passed.
int unprivileged_ioctl() {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return 10;
  // Clears bit 12, mask 0x1000, in the first word, the effective set for capabilities 0 to 31. The
  // other words go back as they were read.
  data[0] &= ~(1u << CAP_NET_ADMIN);
  if (vu_syscall(NR_capset, (long)header, (long)data)) return 11;
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  if (ioctl_addr(fd, SIOCSIFADDR, "eth0", "10.9.9.9") != -EPERM) return 12;
  unsigned got;
  // Reading needs no capability.
  if (ioctl_addr(fd, SIOCGIFADDR, "eth0", nullptr, &got) != 0) return 13;
  return 0;
}

void ioctls() {
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    // Without an IPv4 socket there is nothing to send the ioctls to, so the case counts as
    // skipped, not failed.
    tap_skip("no AF_INET sockets: %d", fd);
    return;
  }
  unsigned got = 0;
  TAP_EQ(ioctl_addr(fd, SIOCSIFADDR, "eth0", "10.1.2.3"), 0, "set address 10.1.2.3 on eth0");
  TAP_EQ(ioctl_addr(fd, SIOCGIFADDR, "eth0", nullptr, &got), 0, "get address");
  TAP_EQ(got, 0x0a010203u, "reads 10.1.2.3");
  ioctl_addr(fd, SIOCGIFNETMASK, "eth0", nullptr, &got);
  // 10 is below 128, a class A address, so setting it without a mask gives /8. The broadcast is
  // then the address with the 24 host bits set: 10.255.255.255.
  TAP_EQ(got, 0xff000000u, "the class gives mask 255.0.0.0");
  ioctl_addr(fd, SIOCGIFBRDADDR, "eth0", nullptr, &got);
  TAP_EQ(got, 0x0affffffu, "and broadcast 10.255.255.255");
  TAP_EQ(ioctl_addr(fd, SIOCSIFADDR, "eth0", "224.0.0.1"), -EINVAL, "224.0.0.1 is refused");
  TAP_EQ(ioctl_addr(fd, SIOCSIFNETMASK, "eth0", "255.255.0.255"), -EINVAL, "a mask with a hole is refused");
  TAP_EQ(ioctl_addr(fd, SIOCSIFNETMASK, "eth0", "255.255.0.0"), 0, "mask 255.255.0.0");
  ioctl_addr(fd, SIOCGIFBRDADDR, "eth0", nullptr, &got);
  TAP_EQ(got, 0x0a01ffffu, "the broadcast follows the mask");
  TAP_EQ(ioctl_addr(fd, SIOCSIFADDR, "eth0:1", "10.7.0.1"), 0, "an alias eth0:1");
  vu_ifreq r;
  memset(&r, 0, sizeof r);
  memcpy(r.name, "eth0:1", 6);
  // The flags share their place in the structure with the address family, so zero here means that
  // the up flag is clear. For an alias name this removes the alias's address and leaves the device
  // running, as the next two checks confirm.
  r.family = 0;  // flags without up
  TAP_EQ(sys_ioctl(fd, SIOCSIFFLAGS, &r), 0, "flags without up on eth0:1");
  TAP_EQ(ioctl_addr(fd, SIOCGIFADDR, "eth0:1", nullptr, &got), -EADDRNOTAVAIL, "deleted the alias");
  TAP_EQ(ioctl_addr(fd, SIOCGIFADDR, "eth0", nullptr, &got), 0, "and kept eth0's address");
  TAP_EQ(ioctl_addr(fd, SIOCGIFADDR, "nosuch0", nullptr, &got), -ENODEV, "an unknown device: -ENODEV");
  struct {
    int len;
    unsigned bufp;
  } ifc = {0, 0};
  // With a null buffer the call reports in len how much room the list needs and writes no records.
  TAP_EQ(sys_ioctl(fd, SIOCGIFCONF, &ifc), 0, "the interface list's size");
  tap_ok(ifc.len > 0 && ifc.len % 32 == 0, "is a whole number of 32-byte records (%d)", ifc.len);
  static unsigned char recs[1024];
  // The field holds the buffer's address in 32 bits, which matches the layout of this structure
  // for 32-bit programs.
  ifc.bufp = (unsigned)(unsigned long)recs;
  ifc.len = sizeof recs;
  sys_ioctl(fd, SIOCGIFCONF, &ifc);
  bool seen = false;
  // A 32-byte record has the name at 0 and a socket address at 16, whose IPv4 address starts at
  // 20. Bytes 20 and 23 are the first and last number of 10.1.2.3.
  for (int off = 0; off + 32 <= ifc.len; off += 32)
    if (!strcmp((const char *)recs + off, "eth0") && recs[off + 20] == 10 && recs[off + 23] == 3) seen = true;
  tap_ok(seen, "eth0 with 10.1.2.3 is listed");
  TAP_EQ(run_in_child(unprivileged_ioctl), 0, "without capability 12 a set gives -EPERM, a get works");
  sys_close(fd);
}

// A dump of many addresses comes in several reads, each address once and
// in order; one that changes midway marks the later messages interrupted.
constexpr unsigned DUMPED = 600;

void address_dump() {
  int fd = rtnl_open();
  char a[16];
  int added = 0;
  for (unsigned i = 1; i <= DUMPED; i++) {
    snprintf(a, sizeof a, "10.60.%u.%u", i >> 8, i & 0xff);
    if (add(fd, a, 32, eth0) == 0) added++;
  }
  TAP_EQ(added, (int)DUMPED, "%u host addresses on eth0", DUMPED);
  // The dump gets its own socket because an address is added on fd while it runs; that
  // acknowledgement must not land among the parts of the dump.
  int dfd = rtnl_open();
  request r(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  r.ifaddr(0, 0);
  r.send(dfd);
  int reads = 0, next = 1, in_order = 0, interrupted_before = 0, interrupted_after = 0;
  bool done = false, changed = false;
  // The bound of 100 reads ends the loop even if a dump never sends its NLMSG_DONE.
  while (!done && reads < 100) {
    long n = sys_recv(dfd, buf, sizeof buf, 0);
    if (n < 16) break;
    reads++;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16) break;
      if (h->type == NLMSG_DONE) {
        done = true;
        break;
      }
      // 0x10 is the flag for an interrupted dump. The messages are counted separately before and
      // after the change, since the flag is wrong in the first group and required in the second.
      if (h->flags & 0x10) (changed ? interrupted_after : interrupted_before)++;
      // The local address attribute follows the address attribute.
      const unsigned char *local = buf + off + 24 + 8 + 4;
      // Counts an address only when it is the next one expected. Other addresses in the dump are
      // passed over, a repeated one no longer matches, and a missing one stops the count for good,
      // so reaching 600 proves both completeness and order.
      if (local[0] == 10 && local[1] == 60 && (unsigned)(local[2] << 8 | local[3]) == (unsigned)next) {
        in_order++;
        next++;
      }
      off += (h->len + 3) & ~3u;
    }
    // The next part of a dump is made when a read takes the previous one,
    // so the change lands between the second and the third part.
    if (!changed && reads == 2) {
      // Set after the second part has been parsed, so its messages still count as before the
      // change and those from the third read on as after it.
      changed = true;
      add(fd, "10.61.0.1", 32, eth0);
    }
  }
  tap_ok(done && reads > 3, "the dump ends after several reads (%d)", reads);
  TAP_EQ(in_order, (int)DUMPED, "every address once, in order");
  TAP_EQ(interrupted_before, 0, "no message is marked before the change");
  tap_ok(interrupted_after > 0, "messages after the change carry the interrupted flag");
  sys_close(dfd);
  for (unsigned i = 1; i <= DUMPED; i++) {
    snprintf(a, sizeof a, "10.60.%u.%u", i >> 8, i & 0xff);
    del(fd, a, 32, eth0);
  }
  del(fd, "10.61.0.1", 32, eth0);
  sys_close(fd);
}

// A rule request: the rule header, then preference, destination and table.
request rule_request(unsigned short type, unsigned pref, const char *dst, unsigned char dst_len,
                     unsigned char tos, unsigned char action, unsigned table) {
  // Only a new rule asks for creation, and exclusively. A delete sends the same selectors without
  // these flags, so the pair of calls differs in little more than its type.
  request r(type, NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0));
  // The table field of the header is one byte. A number below 256 goes there; a larger one, such
  // as 300, leaves it 0 and travels in attribute 15 instead.
  unsigned char frh[12] = {2, dst_len, 0, tos, (unsigned char)(table < 256 ? table : 0), 0, 0, action,
                           0, 0,       0, 0};
  r.bytes(frh, 12).attr(6, &pref, 4);
  // dst is not looked at when dst_len is 0, which is why callers may pass nullptr for a rule to
  // any destination.
  if (dst_len) r.ip(1, dst);
  if (table >= 256) r.attr(15, &table, 4);
  return r;
}

// The get-route answer for a destination: 0 when a route came back, else
// the error.
int get_route(int fd, const char *dst) {
  request r(RTM_GETROUTE, NLM_F_REQUEST);
  // The 32 is the destination's prefix length: the lookup is for a single host.
  unsigned char rtm[12] = {2, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bytes(rtm, 12).ip(1, dst);
  // 1000 stands for a failed exchange. It is positive, so it cannot be mistaken for a negative
  // errno or for the 0 of a found route.
  if (r.send(fd) < 0) return 1000;
  long n = sys_recv(fd, buf, sizeof buf, 0);
  auto *h = (const nlmsghdr *)buf;
  if (n >= 16 && h->type == RTM_NEWROUTE) return 0;
  // An error message is at least 36 bytes: the 16-byte header, a 4-byte error and the 16-byte
  // header of the request it answers. The error, a negative errno, directly follows the first
  // header.
  if (n < 36 || h->type != NLMSG_ERROR) return 1000;
  int err;
  memcpy(&err, buf + 16, 4);
  return err;
}

void policy_rules() {
  int fd = rtnl_open();
  request tos1 = rule_request(RTM_NEWRULE, 200, nullptr, 0, 0x01, 1, 254);
  TAP_EQ(tos1.transact(fd), -EINVAL, "a rule with TOS 0x01: -EINVAL");
  request tos10 = rule_request(RTM_NEWRULE, 200, nullptr, 0, 0x10, 1, 254);
  TAP_EQ(tos10.transact(fd), 0, "TOS 0x10 is accepted");
  request tos10del = rule_request(RTM_DELRULE, 200, nullptr, 0, 0x10, 1, 254);
  TAP_EQ(tos10del.transact(fd), 0, "and deleted");

  struct {
    unsigned char action;
    int want;
    const char *what;
  } const errors[] = {{7, -ENETUNREACH, "unreachable"}, {8, -EACCES, "prohibit"}, {6, -EINVAL, "blackhole"}};
  for (const auto &e : errors) {
    // Preference 100 is tried before the main table's rule at 32766, so this rule decides the
    // lookup. These actions consult no table, hence table 0.
    request add_rule = rule_request(RTM_NEWRULE, 100, "10.200.0.0", 16, 0, e.action, 0);
    TAP_EQ(add_rule.transact(fd), 0, "a %s rule to 10.200.0.0/16", e.what);
    TAP_EQ(get_route(fd, "10.200.0.1"), e.want, "makes get-route fail with %d", e.want);
    request del_rule = rule_request(RTM_DELRULE, 100, "10.200.0.0", 16, 0, e.action, 0);
    // Has to succeed before the next round: a rule left at the same preference and destination
    // could still decide the next lookup.
    TAP_EQ(del_rule.transact(fd), 0, "deleting the %s rule", e.what);
  }
  // A table that does not exist passes the flow on to the next rules.
  request missing = rule_request(RTM_NEWRULE, 400, "10.1.0.0", 16, 0, 1, 100);
  TAP_EQ(missing.transact(fd), 0, "a rule to the missing table 100");
  TAP_EQ(get_route(fd, "10.1.0.9"), 0, "falls through to the main table");
  request missing_del = rule_request(RTM_DELRULE, 400, "10.1.0.0", 16, 0, 1, 100);
  TAP_EQ(missing_del.transact(fd), 0, "deleted");
  request table0 = rule_request(RTM_NEWRULE, 300, nullptr, 0, 0, 1, 0);
  TAP_EQ(table0.transact(fd), 0, "a rule to table 0");
  request dump(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  unsigned char frh[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  dump.bytes(frh, 12);
  dump_lines(dump, text, sizeof text);
  // The closing "|" keeps table 10 or 100 from passing for table 1. It is there because the
  // default rules, with higher preferences, follow in the dump.
  tap_ok(strstr(text, "rule 300: action 1 table 1|") != nullptr, "gets the new table 1");
  if (!strstr(text, "rule 300: action 1 table 1|")) tap_diag("  rules: %s", text);
  // The delete names table 1, the number assigned to the rule, and not the 0 that was sent to
  // create it.
  request table1del = rule_request(RTM_DELRULE, 300, nullptr, 0, 0, 1, 1);
  TAP_EQ(table1del.transact(fd), 0, "deleted");
  sys_close(fd);
}

// The order matters: the default rules and the netconf zeros are checked before other cases change
// them, settings() expects eth0 to have been configured, and policy_rules() uses the address set
// by ioctls().
const tap_case cases[] = {
    {"addresses and their messages", addresses},
    {"routes of an address", kernel_routes},
    {"default rules", rules},
    {"netconf", netconf},
    {"per-device settings", settings},
    {"address ioctls", ioctls},
    {"policy rules", policy_rules},
    {"address dump", address_dump},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  // The settings are read and written under /proc/sys, so proc has to be mounted before any case
  // runs.
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  int fd = rtnl_open();
  eth0 = if_index(fd, "eth0");
  sys_close(fd);
  tap_diag("eth0 is %d", eth0);
  return tap_run_cases(cases);
}
