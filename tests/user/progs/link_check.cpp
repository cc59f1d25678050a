// /init of the link-message archive: a routing-netlink client that gets,
// dumps and changes network devices. It checks the get request's errors,
// the attributes of a link message in their order, renaming by index and
// changing by name, the notification on group 1, a refused address, the
// warning of a half-applied change, operational states and the IPv4 part of
// link messages, new-link and group requests validated with no device or
// per member, against the device's own files in /sys and /proc.
#include <vu/errno.h>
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

namespace {

constexpr unsigned short RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_SETLINK = 19;
constexpr unsigned short IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_OPERSTATE = 16, IFLA_IFALIAS = 20,
                         IFLA_AF_SPEC = 26, IFLA_GROUP = 27;

unsigned char reply[16384];

struct ifinfo {
  unsigned char family, pad;
  unsigned short type;
  int index;
  unsigned flags, change;
};

int rtnl_socket(unsigned groups = 0) {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
  sys_bind(fd, &a, sizeof a);
  return fd;
}

// A link request: the routing-netlink header and the interface header.
rtnl_request link_request(unsigned short type, unsigned short flags, int index = 0) {
  rtnl_request r(type, flags);
  ifinfo ifi = {};
  ifi.index = index;
  r.bytes(&ifi, sizeof ifi);
  return r;
}

void put_u32(rtnl_request &r, unsigned short type, unsigned v) { r.attr(type, &v, 4); }
void put_u8(rtnl_request &r, unsigned short type, unsigned char v) { r.attr(type, &v, 1); }

long receive(int fd, int flags = 0) { return sys_recv(fd, reply, sizeof reply, flags); }

int ack_error(long n) {
  auto *h = (const nlmsghdr *)reply;
  if (n < 36 || h->type != NLMSG_ERROR) return 1;
  int err;
  memcpy(&err, reply + 16, 4);
  return err;
}

// The attribute of a type in a link message at `msg`: its payload and length.
const unsigned char *find(const unsigned char *msg, unsigned short type, unsigned *plen) {
  auto *h = (const nlmsghdr *)msg;
  unsigned off = 32;
  while (off + 4 <= h->len) {
    unsigned short alen, atype;
    memcpy(&alen, msg + off, 2);
    memcpy(&atype, msg + off + 2, 2);
    if (alen < 4) break;
    if ((atype & 0x3fff) == type) {
      if (plen) *plen = alen - 4u;
      return msg + off + 4;
    }
    off += (alen + 3u) & ~3u;
  }
  return nullptr;
}

// Gets one device by name into `reply`; the message's length or an error.
long get_link(int fd, const char *name) {
  rtnl_request r = link_request(RTM_GETLINK, NLM_F_REQUEST);
  r.str(IFLA_IFNAME, name);
  r.send(fd);
  long n = receive(fd);
  if (((const nlmsghdr *)reply)->type == NLMSG_ERROR) return ack_error(n);
  return n;
}

char eth[16];
int eth_index;

// The first device with a 6-byte address that is no loopback, from a dump.
bool find_ethernet(int fd) {
  rtnl_request r = link_request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  r.send(fd);
  for (;;) {
    long n = receive(fd);
    if (n <= 0) return false;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(reply + off);
      if (h->type == NLMSG_DONE) return eth_index != 0;
      unsigned alen;
      const unsigned char *name = find(reply + off, IFLA_IFNAME, nullptr);
      unsigned flags;
      memcpy(&flags, reply + off + 24, 4);
      if (!eth_index && !(flags & 0x8) && find(reply + off, IFLA_ADDRESS, &alen) && alen == 6 && name) {
        strcpy(eth, (const char *)name);
        memcpy(&eth_index, reply + off + 20, 4);
      }
      off += (h->len + 3) & ~3u;
      if (h->len < 16) return false;
    }
  }
}

void get_requests() {
  int fd = rtnl_socket();
  rtnl_request none = link_request(RTM_GETLINK, NLM_F_REQUEST);
  TAP_EQ(rtnl_ack(fd, none), -EINVAL, "index 0 and no name: -EINVAL");
  TAP_EQ(get_link(fd, "nosuch0"), -ENODEV, "an absent name: -ENODEV");
  rtnl_request shortreq = link_request(RTM_GETLINK, NLM_F_REQUEST);
  shortreq.len = 20;
  TAP_EQ(rtnl_ack(fd, shortreq), -EINVAL, "a request shorter than its header: -EINVAL");

  long n = get_link(fd, "lo");
  tap_ok(n > 32, "lo is described");
  // The attributes in the order they are written, whatever is optional.
  static const unsigned short order[] = {3, 13, 16, 17, 4, 27, 30, 31, 33, 35, 39, 14, 1, 2, 7, 23, 26};
  unsigned k = 0, off = 32, bad = 0;
  auto *h = (const nlmsghdr *)reply;
  while (off + 4 <= h->len && k < sizeof order / sizeof order[0]) {
    unsigned short alen, atype;
    memcpy(&alen, reply + off, 2);
    memcpy(&atype, reply + off + 2, 2);
    if (atype == order[k]) k++;
    else if (atype != 5 && atype != 10 && atype != 6 && atype != 20) bad++;
    off += (alen + 3u) & ~3u;
  }
  TAP_EQ(k, (unsigned)(sizeof order / sizeof order[0]), "every fixed attribute, in order");
  TAP_EQ(bad, 0u, "and nothing out of place");
  unsigned plen;
  const unsigned char *stats = find(reply, 7, &plen);
  TAP_EQ(plen, 92u, "the 32-bit statistics are 92 bytes");
  const unsigned char *stats64 = find(reply, 23, &plen);
  TAP_EQ(plen, 184u, "the 64-bit ones 184");
  unsigned lo32, hi64[2];
  memcpy(&lo32, stats, 4);
  memcpy(hi64, stats64, 8);
  TAP_EQ(lo32, hi64[1], "the short form holds the low halves");
  sys_close(fd);
}

// The contents of a sysfs or proc file, without the newline.
const char *file_text(const char *path) {
  static char buf[64];
  long n = read_file(path, buf, sizeof buf - 1);
  if (n < 0) n = 0;
  buf[n] = 0;
  if (n && buf[n - 1] == '\n') buf[n - 1] = 0;
  return buf;
}

void set_requests() {
  int fd = rtnl_socket();
  if (!find_ethernet(fd)) {
    tap_skip("no Ethernet device on this board");
    sys_close(fd);
    return;
  }
  int listener = rtnl_socket(1);  // group 1: links

  // By index with a name: renamed. The listener hears of it.
  rtnl_request ren = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  ren.str(IFLA_IFNAME, "wan9");
  TAP_EQ(rtnl_ack(fd, ren), 0, "set link by index with a name");
  TAP_EQ(get_link(fd, "wan9") > 0, true, "renames the device");
  long n = receive(listener, MSG_DONTWAIT);
  tap_ok(n > 32 && ((const nlmsghdr *)reply)->type == RTM_NEWLINK, "group 1 gets a link message");

  // By name only: the name selects, the MTU changes.
  rtnl_request mtu = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  mtu.str(IFLA_IFNAME, "wan9");
  put_u32(mtu, IFLA_MTU, 1400);
  mtu.str(IFLA_IFALIAS, "uplink");
  TAP_EQ(rtnl_ack(fd, mtu), 0, "set link by name");
  TAP_EQ(strcmp(file_text("/sys/class/net/wan9/mtu"), "1400"), 0, "the MTU is 1400");
  TAP_EQ(strcmp(file_text("/sys/class/net/wan9/ifalias"), "uplink"), 0, "and the alias is set");

  // An address shorter than the device's is refused before anything changes.
  unsigned char three[3] = {2, 0, 0};
  rtnl_request addr = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  put_u32(addr, IFLA_MTU, 1300);
  addr.attr(IFLA_ADDRESS, three, 3);
  TAP_EQ(rtnl_ack(fd, addr), -EINVAL, "a 3-byte address: -EINVAL");
  TAP_EQ(strcmp(file_text("/sys/class/net/wan9/mtu"), "1400"), 0, "and the MTU is untouched");

  // A rename that succeeds before a later step fails (a master that does
  // not exist) stays done. MTU 0 fails before the rename, changing nothing.
  rtnl_request zero = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  zero.str(IFLA_IFNAME, "wan7");
  put_u32(zero, IFLA_MTU, 0);
  TAP_EQ(rtnl_ack(fd, zero), -EINVAL, "MTU 0 fails");
  TAP_EQ(get_link(fd, "wan7"), -ENODEV, "before the rename");
  rtnl_request half = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  half.str(IFLA_IFNAME, "wan8");
  put_u32(half, 10, 9999);
  TAP_EQ(rtnl_ack(fd, half), -EINVAL, "an absent master after a rename fails");
  TAP_EQ(get_link(fd, "wan8") > 0, true, "but the new name stays");

  // The IPv4 part: setting 1 (forwarding) through the family attribute.
  unsigned char af[20];
  unsigned short outer[2] = {16, 2}, conf[2] = {12, 1}, one[2] = {8, 1};
  unsigned v = 1;
  memcpy(af, outer, 4);
  memcpy(af + 4, conf, 4);
  memcpy(af + 8, one, 4);
  memcpy(af + 12, &v, 4);
  rtnl_request fwd = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  fwd.attr(IFLA_AF_SPEC, af, 16);
  TAP_EQ(rtnl_ack(fd, fwd), 0, "IPv4 forwarding on through the link message");
  TAP_EQ(strcmp(file_text("/proc/sys/net/ipv4/conf/wan8/forwarding"), "1"), 0, "shows in its file");
  n = get_link(fd, "wan8");
  unsigned plen;
  const unsigned char *families = find(reply, IFLA_AF_SPEC, &plen);
  tap_ok(families && plen >= 4 + 4 + 116, "the link message carries the 29 IPv4 settings");
  unsigned short bogus_hdr[2] = {8, 99};
  unsigned char bogus[8] = {};
  memcpy(bogus, bogus_hdr, 4);
  rtnl_request badaf = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  badaf.attr(IFLA_AF_SPEC, bogus, 8);
  TAP_EQ(rtnl_ack(fd, badaf), -EAFNOSUPPORT, "an unknown family in it: -EAFNOSUPPORT");

  // Operational state: dormant only from up or unknown, back to up.
  rtnl_request dormant = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  put_u8(dormant, IFLA_OPERSTATE, 5);
  TAP_EQ(rtnl_ack(fd, dormant), 0, "asking for dormant");
  const char *state = file_text("/sys/class/net/wan8/operstate");
  tap_ok(!strcmp(state, "dormant") || !strcmp(state, "down"), "dormant when it was up, unchanged when down");
  rtnl_request up = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  put_u8(up, IFLA_OPERSTATE, 6);
  TAP_EQ(rtnl_ack(fd, up), 0, "asking for up again");

  // New link: no create for a missing name, exclusive for a present one.
  rtnl_request nocreate = link_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  nocreate.str(IFLA_IFNAME, "nosuch1");
  TAP_EQ(rtnl_ack(fd, nocreate), -ENODEV, "new link without create: -ENODEV");
  rtnl_request excl = link_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | 0x200, eth_index);
  TAP_EQ(rtnl_ack(fd, excl), -EEXIST, "exclusive for an existing device: -EEXIST");
  // No device, no name, an IPv6 family part: validated without a device.
  unsigned short inet6_hdr[2] = {4, 10};
  static const unsigned short create_flags[] = {0, 0x400};
  for (unsigned short flags : create_flags) {
    rtnl_request nodev = link_request(RTM_NEWLINK, (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags));
    nodev.attr(IFLA_AF_SPEC, inet6_hdr, 4);
    tap_ok(nodev.len == 40, "the request is 40 bytes");
    TAP_EQ(rtnl_ack(fd, nodev), flags ? -EOPNOTSUPP : -ENODEV,
           "an IPv6 part for no device%s: %s", flags ? " with create" : "", flags ? "-EOPNOTSUPP" : "-ENODEV");
  }
  // A group change is validated for each member before it changes.
  rtnl_request group = link_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  put_u32(group, IFLA_GROUP, 0);
  group.attr(IFLA_ADDRESS, "\x02\x01", 2);
  TAP_EQ(rtnl_ack(fd, group), -EINVAL, "a group change with a short address: -EINVAL");

  rtnl_request back = link_request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  back.str(IFLA_IFNAME, eth);
  TAP_EQ(rtnl_ack(fd, back), 0, "the old name back");
  sys_close(listener);
  sys_close(fd);
}

const tap_case cases[] = {
    {"get requests", get_requests},
    {"set requests", set_requests},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sys_mkdir("/sys", 0555);
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  return tap_run_cases(cases);
}
