// /init of the link-message archive: a routing-netlink client that gets,
// dumps and changes network devices. It checks the get request's errors,
// the attributes of a link message in their order, renaming by index and
// changing by name, the notification on group 1, a refused address, the
// warning of a half-applied change, operational states and the IPv4 part of
// link messages, against the device's own files in /sys and /proc.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/mount.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr unsigned short NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_DUMP = 0x300;
constexpr unsigned short NLMSG_ERROR = 2, NLMSG_DONE = 3;
constexpr unsigned short RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_SETLINK = 19;
constexpr unsigned short IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_OPERSTATE = 16, IFLA_IFALIAS = 20,
                         IFLA_AF_SPEC = 26;

unsigned char reply[16384];
unsigned seq = 300;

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

struct request {
  unsigned char b[512];
  unsigned len = 16;
  request(unsigned short type, unsigned short flags, int index = 0) {
    memset(b, 0, sizeof b);
    auto *h = (nlmsghdr *)b;
    h->type = type;
    h->flags = flags;
    h->seq = ++seq;
    ifinfo ifi = {};
    ifi.index = index;
    bytes(&ifi, sizeof ifi);
  }
  request &bytes(const void *p, unsigned n) {
    memcpy(b + len, p, n);
    len += (n + 3) & ~3u;
    return *this;
  }
  request &attr(unsigned short type, const void *p, unsigned n) {
    unsigned short hdr[2] = {(unsigned short)(4 + n), type};
    bytes(hdr, 4);
    if (n) bytes(p, n);
    return *this;
  }
  request &str(unsigned short type, const char *s) { return attr(type, s, (unsigned)strlen(s) + 1); }
  request &u32(unsigned short type, unsigned v) { return attr(type, &v, 4); }
  request &u8(unsigned short type, unsigned char v) { return attr(type, &v, 1); }
  long send(int fd) {
    ((nlmsghdr *)b)->len = len;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return sys_sendto(fd, b, len, 0, &kernel, sizeof kernel);
  }
};

long receive(int fd, int flags = 0) { return sys_recv(fd, reply, sizeof reply, flags); }

int ack_error(long n) {
  auto *h = (const nlmsghdr *)reply;
  if (n < 36 || h->type != NLMSG_ERROR) return 1;
  int err;
  memcpy(&err, reply + 16, 4);
  return err;
}

int transact(int fd, request &r) {
  if (r.send(fd) < 0) return 1000;
  return ack_error(receive(fd));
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
  request r(RTM_GETLINK, NLM_F_REQUEST);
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
  request r(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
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
  request none(RTM_GETLINK, NLM_F_REQUEST);
  TAP_EQ(transact(fd, none), -EINVAL, "index 0 and no name: -EINVAL");
  TAP_EQ(get_link(fd, "nosuch0"), -ENODEV, "an absent name: -ENODEV");
  request shortreq(RTM_GETLINK, NLM_F_REQUEST);
  shortreq.len = 20;
  TAP_EQ(transact(fd, shortreq), -EINVAL, "a request shorter than its header: -EINVAL");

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
  request ren(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  ren.str(IFLA_IFNAME, "wan9");
  TAP_EQ(transact(fd, ren), 0, "set link by index with a name");
  TAP_EQ(get_link(fd, "wan9") > 0, true, "renames the device");
  long n = receive(listener, MSG_DONTWAIT);
  tap_ok(n > 32 && ((const nlmsghdr *)reply)->type == RTM_NEWLINK, "group 1 gets a link message");

  // By name only: the name selects, the MTU changes.
  request mtu(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  mtu.str(IFLA_IFNAME, "wan9").u32(IFLA_MTU, 1400).str(IFLA_IFALIAS, "uplink");
  TAP_EQ(transact(fd, mtu), 0, "set link by name");
  TAP_EQ(strcmp(file_text("/sys/class/net/wan9/mtu"), "1400"), 0, "the MTU is 1400");
  TAP_EQ(strcmp(file_text("/sys/class/net/wan9/ifalias"), "uplink"), 0, "and the alias is set");

  // An address shorter than the device's is refused before anything changes.
  unsigned char three[3] = {2, 0, 0};
  request addr(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  addr.u32(IFLA_MTU, 1300).attr(IFLA_ADDRESS, three, 3);
  TAP_EQ(transact(fd, addr), -EINVAL, "a 3-byte address: -EINVAL");
  TAP_EQ(strcmp(file_text("/sys/class/net/wan9/mtu"), "1400"), 0, "and the MTU is untouched");

  // A rename that succeeds before a later step fails (a master that does
  // not exist) stays done. MTU 0 fails before the rename, changing nothing.
  request zero(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  zero.str(IFLA_IFNAME, "wan7").u32(IFLA_MTU, 0);
  TAP_EQ(transact(fd, zero), -EINVAL, "MTU 0 fails");
  TAP_EQ(get_link(fd, "wan7"), -ENODEV, "before the rename");
  request half(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  half.str(IFLA_IFNAME, "wan8").u32(10, 9999);
  TAP_EQ(transact(fd, half), -EINVAL, "an absent master after a rename fails");
  TAP_EQ(get_link(fd, "wan8") > 0, true, "but the new name stays");

  // The IPv4 part: setting 1 (forwarding) through the family attribute.
  unsigned char af[20];
  unsigned short outer[2] = {16, 2}, conf[2] = {12, 1}, one[2] = {8, 1};
  unsigned v = 1;
  memcpy(af, outer, 4);
  memcpy(af + 4, conf, 4);
  memcpy(af + 8, one, 4);
  memcpy(af + 12, &v, 4);
  request fwd(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  fwd.attr(IFLA_AF_SPEC, af, 16);
  TAP_EQ(transact(fd, fwd), 0, "IPv4 forwarding on through the link message");
  TAP_EQ(strcmp(file_text("/proc/sys/net/ipv4/conf/wan8/forwarding"), "1"), 0, "shows in its file");
  n = get_link(fd, "wan8");
  unsigned plen;
  const unsigned char *spec = find(reply, IFLA_AF_SPEC, &plen);
  tap_ok(spec && plen >= 4 + 4 + 116, "the link message carries the 29 IPv4 settings");
  unsigned short bogus_hdr[2] = {8, 99};
  unsigned char bogus[8] = {};
  memcpy(bogus, bogus_hdr, 4);
  request badaf(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  badaf.attr(IFLA_AF_SPEC, bogus, 8);
  TAP_EQ(transact(fd, badaf), -EAFNOSUPPORT, "an unknown family in it: -EAFNOSUPPORT");

  // Operational state: dormant only from up or unknown, back to up.
  request dormant(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  dormant.u8(IFLA_OPERSTATE, 5);
  TAP_EQ(transact(fd, dormant), 0, "asking for dormant");
  const char *state = file_text("/sys/class/net/wan8/operstate");
  tap_ok(!strcmp(state, "dormant") || !strcmp(state, "down"), "dormant when it was up, unchanged when down");
  request up(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  up.u8(IFLA_OPERSTATE, 6);
  TAP_EQ(transact(fd, up), 0, "asking for up again");

  // New link: no create for a missing name, exclusive for a present one.
  request nocreate(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  nocreate.str(IFLA_IFNAME, "nosuch1");
  TAP_EQ(transact(fd, nocreate), -ENODEV, "new link without create: -ENODEV");
  request excl(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | 0x200, eth_index);
  TAP_EQ(transact(fd, excl), -EEXIST, "exclusive for an existing device: -EEXIST");

  request back(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, eth_index);
  back.str(IFLA_IFNAME, eth);
  TAP_EQ(transact(fd, back), 0, "the old name back");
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
