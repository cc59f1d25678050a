// /init of the VLAN archive on PB42: VLAN devices made through the VLAN
// ioctl (commands 0-9 with the 56-byte record) and through routing netlink
// (kind "vlan", attributes 1-5, with the link message decoded), their
// names, their errors, their /proc file, and how they follow eth0's state
// and MTU; requests through eth0.5 reach eth0's PHY and ethtool.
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

// Exercises the kernel's VLAN support from user space and compares results, error codes and
// decoded text with fixed expectations. main opens a datagram socket and a routing-netlink socket,
// looks up eth0's index and keeps the three in globals that the helpers use. The ioctl cases go
// through vlan and the ifreq helpers; the netlink case nests attributes with attrs, sends them
// with vlan_new and reads devices back through show. The cases share kernel state and depend on
// their table order: eth0.5 is made in the first and serves later ones until the last deletes it.
constexpr unsigned SIOCSIFNAME = 0x8923, SIOCGIFMTU = 0x8921,
                   SIOCSIFMTU = 0x8922, SIOCGMIIPHY = 0x8947, SIOCGMIIREG = 0x8948, SIOCETHTOOL = 0x8946;
constexpr unsigned short RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18;
constexpr unsigned short IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINK = 5, IFLA_LINKINFO = 18;
constexpr unsigned short IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2;
constexpr unsigned short VLAN_ID = 1, VLAN_FLAGS = 2, VLAN_EGRESS = 3, VLAN_INGRESS = 4, VLAN_PROTOCOL = 5;
constexpr int CAP_NET_ADMIN = 12;

using vlan_args = vu_vlan_request;

struct ifreq_data {
  char name[16];
  union {
    void *data;
    int ivalue;
    short flags;
    unsigned short mii[4];
    unsigned char raw[16];
  };
};
static_assert(sizeof(ifreq_data) == 32);

int sock;
unsigned char reply[8192];

long ioctl(unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, sock, cmd, (long)arg); }

// Builds the command record from zero. value lands in the union u, which also carries the name and
// id that commands 8 and 9 return. dev must fit device1 with its terminator. out is filled even
// when the call failed, so check the result before using it.
long vlan(int cmd, const char *dev, unsigned value = 0, short qos = 0, vlan_args *out = nullptr) {
  vlan_args a = {};
  a.cmd = cmd;
  strcpy(a.device1, dev);
  a.u.value = value;
  a.qos = qos;
  long r = ioctl(SIOCSIFVLAN, &a);
  if (out) *out = a;
  return r;
}

ifreq_data req(const char *name) {
  ifreq_data r = {};
  strcpy(r.name, name);
  return r;
}

int flags_of(const char *name) {
  ifreq_data r = req(name);
  if (ioctl(0x8913, &r)) return -1;
  return r.flags;
}

// Reads the flags first and changes bit 0 alone, because the second request writes the whole flag
// word and would otherwise clear the other settings.
long set_up(const char *name, bool up) {
  ifreq_data r = req(name);
  long e = ioctl(0x8913, &r);
  if (e) return e;
  r.flags = up ? (short)(r.flags | 1) : (short)(r.flags & ~1);
  return ioctl(0x8914, &r);
}

int mtu_of(const char *name) {
  ifreq_data r = req(name);
  return ioctl(SIOCGIFMTU, &r) ? -1 : r.ivalue;
}

long set_mtu(const char *name, int mtu) {
  ifreq_data r = req(name);
  r.ivalue = mtu;
  return ioctl(SIOCSIFMTU, &r);
}

bool exists(const char *path) {
  char b[8];
  return read_file(path, b, sizeof b) >= 0;
}

// --- routing netlink ---

int rtnl;

// Attributes nested by hand: a small stream of (length, type, payload).
struct attrs {
  unsigned char b[256];
  unsigned len = 0;
  // The length field counts the 4-byte header and the payload but not the padding, while len moves
  // on to the next multiple of 4. A 2-byte value gets length 6 and takes 8 bytes; "vlan" with its
  // terminator gets length 9 and takes 12. Callers must keep the sum within b.
  attrs &put(unsigned short type, const void *p, unsigned n) {
    unsigned short l = (unsigned short)(n + 4);
    memcpy(b + len, &l, 2);
    memcpy(b + len + 2, &type, 2);
    memcpy(b + len + 4, p, n);
    len += (n + 7) & ~3u;
    return *this;
  }
  // The value is stored in the machine's byte order. The protocol is a big-endian field, and on
  // this big-endian board 0x88a8 already lies in memory as 88 a8, so no swap is made.
  attrs &u16(unsigned short type, unsigned short v) { return put(type, &v, 2); }
};

// The 16 zero bytes are the interface header that follows the netlink header. Its index stays 0,
// so the kernel finds the device by the name attribute the caller adds.
rtnl_request link_request(unsigned short type, unsigned short flags) {
  rtnl_request r(type, flags);
  unsigned char ifi[16] = {};
  r.bytes(ifi, sizeof ifi);
  return r;
}

// A "vlan" creation with the given data; link 0 leaves the link out.
int vlan_new(const char *name, int link, const attrs &data, int mtu = 0, const unsigned char *mac = nullptr,
             bool with_data = true) {
  rtnl_request r = link_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  r.str(IFLA_IFNAME, name);
  if (link) r.attr(IFLA_LINK, &link, 4);
  if (mtu) r.attr(IFLA_MTU, &mtu, 4);
  if (mac) r.attr(IFLA_ADDRESS, mac, 6);
  attrs info;
  info.put(IFLA_INFO_KIND, "vlan", 5);
  // Leaving the attribute out differs from sending it empty: the "no data" case takes the first
  // way, and "no id" sends a bare 4-byte header.
  if (with_data) info.put(IFLA_INFO_DATA, data.b, data.len);
  r.attr(IFLA_LINKINFO, info.b, info.len);
  return rtnl_ack(rtnl, r);
}

int link_del(const char *name) {
  rtnl_request r = link_request(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
  r.str(IFLA_IFNAME, name);
  return rtnl_ack(rtnl, r);
}

// Returns a pointer into the caller's buffer and sets *plen to the payload length without the
// header; *plen is untouched when nothing is found. Nested attributes have the same layout, so
// show searches the result again: link information, then data, then one map.
const unsigned char *find_attr(const unsigned char *p, unsigned len, unsigned short type, unsigned *plen) {
  unsigned off = 0;
  while (off + 4 <= len) {
    unsigned short alen, atype;
    memcpy(&alen, p + off, 2);
    memcpy(&atype, p + off + 2, 2);
    // A length below 4 cannot cover its own header, and a length of 0 would keep off where it is
    // and loop for ever.
    if (alen < 4) break;
    // The top two bits of the type are flags for nesting and byte order, not part of the number.
    if ((atype & 0x3fff) == type) {
      *plen = alen - 4u;
      return p + off + 4;
    }
    off += (alen + 3u) & ~3u;
  }
  return nullptr;
}

// The "vlan" data of a device's link message, decoded into a line.
long show(const char *name, char *out, size_t size) {
  // No acknowledgement is asked for, so a successful request leaves no second message behind for
  // the next rtnl_ack to mistake for its own.
  rtnl_request r = link_request(RTM_GETLINK, NLM_F_REQUEST);
  r.str(IFLA_IFNAME, name);
  r.send(rtnl);
  long n = sys_recv(rtnl, reply, sizeof reply, 0);
  auto *h = (const nlmsghdr *)reply;
  // 32 is the netlink header plus the interface header. An error reply has another type and ends
  // here; -2 and -3 tell that the link information or its data was absent. out is not written in
  // these three cases.
  if (n < 32 || h->type != RTM_NEWLINK) return -1;
  unsigned len;
  const unsigned char *info = find_attr(reply + 32, h->len - 32, IFLA_LINKINFO, &len);
  if (!info) return -2;
  unsigned dlen;
  const unsigned char *data = find_attr(info, len, IFLA_INFO_DATA, &dlen);
  if (!data) return -3;
  size_t o = 0;
  unsigned alen;
  const unsigned char *a;
  if ((a = find_attr(data, dlen, VLAN_PROTOCOL, &alen)))
    o += snprintf(out + o, size - o, "protocol %02x%02x", a[0], a[1]);
  if ((a = find_attr(data, dlen, VLAN_ID, &alen))) {
    unsigned short id;
    memcpy(&id, a, 2);
    o += snprintf(out + o, size - o, " id %u", id);
  }
  if ((a = find_attr(data, dlen, VLAN_FLAGS, &alen))) {
    unsigned f[2];
    memcpy(f, a, 8);
    o += snprintf(out + o, size - o, " flags %x/%x", f[0], f[1]);
  }
  static const unsigned short maps[] = {VLAN_INGRESS, VLAN_EGRESS};
  for (unsigned short map : maps) {
    unsigned mlen;
    const unsigned char *m = find_attr(data, dlen, map, &mlen);
    if (!m) continue;
    o += snprintf(out + o, size - o, map == VLAN_INGRESS ? " ingress" : " egress");
    // A map entry is an attribute of its own: 4 header bytes, then the two words from and to. Two
    // egress entries make 24 bytes and give two rounds.
    for (unsigned off = 0; off + 12 <= mlen; off += 12) {
      unsigned v[2];
      memcpy(v, m + off + 4, 8);
      o += snprintf(out + o, size - o, " %u:%u", v[0], v[1]);
    }
  }
  // The kind's data as the link message carries it, for the size check.
  o += snprintf(out + o, size - o, " (%u bytes)", dlen);
  return (long)o;
}

int eth0_index;

// --- cases ---

void ioctl_names() {
  TAP_EQ(vlan(0, "eth0", 5), 0, "VLAN 5 on eth0 is added");
  tap_ok(flags_of("eth0.5") >= 0, "under name type 3 it is eth0.5");
  struct {
    unsigned type;
    unsigned vid;
    const char *name;
  } types[] = {{0, 6, "vlan0006"}, {1, 7, "eth0.0007"}, {2, 8, "vlan8"}};
  for (auto &t : types) {
    TAP_EQ(vlan(6, "", t.type), 0, "name type %u is set", t.type);
    TAP_EQ(vlan(0, "eth0", t.vid), 0, "VLAN %u is added", t.vid);
    tap_ok(flags_of(t.name) >= 0, "name type %u gives %s", t.type, t.name);
    TAP_EQ(vlan(1, t.name), 0, "and %s is deleted", t.name);
  }
  TAP_EQ(vlan(6, "", 4), -EINVAL, "name type 4 gives -22");
  // The name type holds for later additions too. The loop leaves it at 2, and deleting expects
  // names such as eth0.0, which type 3 gives.
  TAP_EQ(vlan(6, "", 3), 0, "name type 3 again");
}

void ioctl_errors() {
  TAP_EQ(vlan(0, "eth0", 4095), -ERANGE, "VLAN 4095 gives -34");
  // The low 16 bits are 5, an id already in use. An id cut to 16 bits before the check would give
  // -EEXIST, so -ERANGE shows that the whole value is looked at.
  TAP_EQ(vlan(0, "eth0", 0x80000005u), -ERANGE, "an id with the top bit set gives -34");
  TAP_EQ(vlan(0, "eth0", 5), -EEXIST, "an existing id gives -17");
  TAP_EQ(vlan(0, "nosuch0", 9), -ENODEV, "an unknown device gives -19");
  int not_vlan = 0;
  static const int cmds[] = {1, 2, 3, 7, 8, 9};
  for (int cmd : cmds) not_vlan += vlan(cmd, "eth0") == -EINVAL;
  TAP_EQ(not_vlan, 6, "commands 1-3 and 7-9 on eth0 give -22");
  TAP_EQ(vlan(4, "eth0.5"), -EOPNOTSUPP, "command 4 gives -122");
  TAP_EQ(vlan(5, "eth0.5"), -EOPNOTSUPP, "command 5 gives -122");
  TAP_EQ(ioctl(SIOCSIFVLAN, (void *)0x10), -EFAULT, "a bad record address gives -14");
  vlan_args a;
  TAP_EQ(vlan(8, "eth0.5", 0, 0, &a), 0, "command 8 answers");
  TAP_STREQ(a.u.device2, "eth0", "with the real device's name");
  a = {};
  a.cmd = 9;
  strcpy(a.device1, "eth0.5");
  TAP_EQ(ioctl(SIOCGIFVLAN, &a), 0, "command 9 answers");
  TAP_EQ(a.u.vid, 5, "with the id");
}

// Runs in a child, so the capability it gives up stays available to the later cases. 100 and 101
// mark a failed capability call, apart from the bit results 0 to 7.
int unprivileged() {
  unsigned header[2] = {0x20080522, 0}, data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return 100;
  // Words 0 and 1 are the effective and permitted sets for capabilities 0 to 31. Both lose the
  // bit, because the effective set must stay within the permitted one.
  data[0] &= ~(1u << CAP_NET_ADMIN);
  data[1] &= ~(1u << CAP_NET_ADMIN);
  if (vu_syscall(NR_capset, (long)header, (long)data)) return 101;
  int refused = 0;
  static const int cmds[] = {0, 1, 2, 3, 6, 7};
  for (int cmd : cmds) refused += vlan(cmd, cmd ? "eth0.5" : "eth0", 9) == -EPERM;
  vlan_args a;
  // 1: the six changing commands refused; 2, 4: the two reading ones allowed.
  return (refused == 6) | (vlan(8, "eth0.5", 0, 0, &a) == 0) << 1 | (vlan(9, "eth0.5", 0, 0, &a) == 0) << 2;
}

void privilege() { TAP_EQ(run_in_child(unprivileged), 7, "without capability 12 only commands 8 and 9 work"); }

void proc_file() {
  static char text[1024];
  long n = read_file("/proc/net/vlan/eth0.5", text, sizeof text - 1);
  tap_ok(n > 0, "/proc/net/vlan/eth0.5 reads");
  text[n > 0 ? n : 0] = 0;
  tap_ok(strstr(text, "eth0.5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: ") == text, "its first line: %.40s", text);
  // The 21-character label is padded to 30. The count is still 0 because eth0.5 has not been up
  // yet, so this case has to run before following.
  tap_ok(strstr(text, "         total frames received            0\n") != nullptr, "counters as %%30s %%12llu");
  tap_ok(strstr(text, "\nDevice: eth0\nINGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:0  6:0 7:0\n") !=
             nullptr,
         "the real device and the empty ingress map");
  TAP_EQ(vlan(2, "eth0.5", 5, 5), 0, "ingress 5 -> 5 (command 2)");
  // For the egress map, value is the buffer's priority and qos the tag's, which the file prints as
  // 0:3.
  TAP_EQ(vlan(3, "eth0.5", 0, 3), 0, "egress 0 -> 3 (command 3)");
  n = read_file("/proc/net/vlan/eth0.5", text, sizeof text - 1);
  text[n > 0 ? n : 0] = 0;
  tap_ok(strstr(text, "5:5  6:0 7:0\n EGRESS priority mappings: 0:3 \n") != nullptr, "both maps show: %s",
         strstr(text, "INGRESS") ? strstr(text, "INGRESS") : text);
  tap_ok(!exists("/proc/net/vlan/config"), "there is no config file");

  ifreq_data r = req("eth0.5");
  strcpy((char *)r.raw, "v5");
  TAP_EQ(ioctl(SIOCSIFNAME, &r), 0, "eth0.5 is renamed v5");
  tap_ok(exists("/proc/net/vlan/v5") && !exists("/proc/net/vlan/eth0.5"), "and its /proc file with it");
  r = req("v5");
  strcpy((char *)r.raw, "config");
  TAP_EQ(ioctl(SIOCSIFNAME, &r), -EINVAL, "the name config is refused with -22");
  strcpy((char *)r.raw, "eth0.5");
  TAP_EQ(ioctl(SIOCSIFNAME, &r), 0, "back to eth0.5");
}

void following() {
  TAP_EQ(set_up("eth0", true), 0, "eth0 up");
  TAP_EQ(set_up("eth0.5", true), 0, "eth0.5 up");
  TAP_EQ(set_up("eth0", false), 0, "eth0 down");
  TAP_EQ(flags_of("eth0.5") & 1, 0, "takes eth0.5 down");
  TAP_EQ(set_up("eth0.5", true), -ENETDOWN, "opening eth0.5 while eth0 is down gives -127");
  TAP_EQ(set_up("eth0", true), 0, "eth0 up again");
  TAP_EQ(flags_of("eth0.5") & 1, 1, "brings eth0.5 back");
  // Command 7 takes a mask of flags in value and on or off in qos, so this turns flag 4 on and
  // leaves the others.
  TAP_EQ(vlan(7, "eth0.5", 4, 1), 0, "eth0.5 is bound loosely (flag 4)");
  (void)set_up("eth0", false);
  TAP_EQ(flags_of("eth0.5") & 1, 1, "and stays up while eth0 goes down");
  (void)set_up("eth0.5", false);
  TAP_EQ(set_up("eth0.5", true), 0, "and opens while eth0 is down");
  (void)set_up("eth0", true);
  TAP_EQ(vlan(7, "eth0.5", 4, 0), 0, "the loose binding is cleared");

  TAP_EQ(mtu_of("eth0.5"), 1500, "eth0.5 starts at eth0's MTU");
  // eth0's driver takes a new MTU only while it is down.
  (void)set_up("eth0", false);
  TAP_EQ(set_mtu("eth0", 1400), 0, "eth0 at MTU 1400");
  TAP_EQ(mtu_of("eth0.5"), 1400, "lowers eth0.5 to 1400");
  // Lowering eth0 had to pull eth0.5 along, as it may not exceed eth0's MTU; raising eth0 puts no
  // such demand on eth0.5, which keeps 1400.
  TAP_EQ(set_mtu("eth0", 1500), 0, "eth0 at 1500");
  TAP_EQ(mtu_of("eth0.5"), 1400, "does not raise eth0.5");
  (void)set_up("eth0", true);
  TAP_EQ(set_mtu("eth0.5", 1600), -ERANGE, "eth0.5 above eth0's MTU gives -34");

  char b[16];
  long n = read_file("/sys/class/net/eth0.5/iflink", b, sizeof b - 1);
  b[n > 0 ? n : 0] = 0;
  char want[16];
  snprintf(want, sizeof want, "%d\n", eth0_index);
  TAP_STREQ(b, want, "eth0.5's iflink is eth0's index");
}

void requests_down() {
  ifreq_data r = req("eth0.5");
  TAP_EQ(ioctl(SIOCGMIIPHY, &r), 0, "the MII address request reaches eth0's PHY through eth0.5");
  // r is not rebuilt: the request above left the PHY's address in mii[0], and the read needs it
  // beside the register number.
  r.mii[1] = 2;  // identifier, high word
  TAP_EQ(ioctl(SIOCGMIIREG, &r), 0, "and so does a register read");
  TAP_EQ(r.mii[3], 0x004d, "which returns the PHY's identifier");
  unsigned info[49] = {3};  // driver information
  r = req("eth0.5");
  r.data = info;
  TAP_EQ(ioctl(SIOCETHTOOL, &r), 0, "ethtool's driver information through eth0.5");
  // The block starts with the 4-byte command, followed by 32-byte text fields: driver at word 1,
  // version at word 9, firmware at word 17.
  TAP_STREQ((const char *)&info[1], "802.1Q VLAN Support", "names the VLAN driver");
  TAP_STREQ((const char *)&info[9], "1.8", "its version");
  TAP_STREQ((const char *)&info[17], "N/A", "and no firmware");
  unsigned ts[11] = {0x41};  // timestamping information
  r.data = ts;
  TAP_EQ(ioctl(SIOCETHTOOL, &r), 0, "timestamping information through eth0.5");
  TAP_EQ(ts[1], 0x18u, "software receive and software timestamping");
  TAP_EQ((int)ts[2], -1, "no clock");
  unsigned gset[11] = {1};
  r.data = gset;
  TAP_EQ(ioctl(SIOCETHTOOL, &r), 0, "eth0's link settings through eth0.5");
  r = req("eth0.5");
  TAP_EQ(ioctl(0x89f0, &r), -EOPNOTSUPP, "a private request gives -122");
}

void netlink_links() {
  attrs ad;
  ad.u16(VLAN_ID, 7).u16(VLAN_PROTOCOL, 0x88a8);
  TAP_EQ(vlan_new("eth0.7", eth0_index, ad), 0, "an 802.1ad device with id 7 is made");
  char line[256];
  show("eth0.7", line, sizeof line);
  // 28 bytes are the protocol and id at 8 each and the flags at 12, their two words being value
  // and mask.
  TAP_STREQ(line, "protocol 88a8 id 7 flags 1/ffffffff (28 bytes)", "show: protocol, id and flags");

  // Each row spoils one thing in an otherwise valid request, so the error can be traced to that
  // check. The name bad0 serves for the whole table because no row is expected to leave a device
  // behind.
  struct {
    const char *what;
    attrs data;
    int link, mtu;
    bool mac, with_data;
    int want;
  } bad[] = {
      {"protocol 0x0800", attrs().u16(VLAN_ID, 9).u16(VLAN_PROTOCOL, 0x0800), eth0_index, 0, false, true,
       -EPROTONOSUPPORT},
      {"id 4095", attrs().u16(VLAN_ID, 4095), eth0_index, 0, false, true, -ERANGE},
      {"an MTU above eth0's", attrs().u16(VLAN_ID, 9), eth0_index, 1600, false, true, -EINVAL},
      {"a multicast address", attrs().u16(VLAN_ID, 9), eth0_index, 0, true, true, -EADDRNOTAVAIL},
      {"no id", attrs(), eth0_index, 0, false, true, -EINVAL},
      {"no link", attrs().u16(VLAN_ID, 9), 0, 0, false, true, -EINVAL},
      {"an unknown link", attrs().u16(VLAN_ID, 9), 999, 0, false, true, -ENODEV},
      {"no data", attrs(), eth0_index, 0, false, false, -EINVAL},
  };
  static const unsigned char mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  for (auto &b : bad)
    TAP_EQ(vlan_new("bad0", b.link, b.data, b.mtu, b.mac ? mcast : nullptr, b.with_data), b.want, "%s gives %d",
           b.what, b.want);
  unsigned f[2] = {0x10, 0x10};
  TAP_EQ(vlan_new("bad0", eth0_index, attrs().u16(VLAN_ID, 9).put(VLAN_FLAGS, f, 8)), -EINVAL,
         "a flag bit above 3 gives -22");

  // Maps: one ingress entry, two egress ones; flags 0 leave their attribute out.
  attrs in, eg;
  unsigned m1[2] = {2, 6}, m2[2] = {1, 5}, m3[2] = {9, 7};
  in.put(1, m1, 8);
  eg.put(1, m2, 8).put(1, m3, 8);
  // The first word is the value, the second the mask: bit 0 is changed, to 0.
  unsigned zero[2] = {0, 1};  // reorder header off
  attrs d;
  d.u16(VLAN_ID, 10).put(VLAN_FLAGS, zero, 8).put(VLAN_INGRESS, in.b, in.len).put(VLAN_EGRESS, eg.b, eg.len);
  TAP_EQ(vlan_new("eth0.10", eth0_index, d), 0, "a device with flags 0 and maps is made");
  show("eth0.10", line, sizeof line);
  // The size is 8 for the protocol, 8 for the id, 16 for one ingress entry and 28 for two egress
  // entries.
  TAP_STREQ(line, "protocol 8100 id 10 ingress 2:6 egress 1:5 9:7 (60 bytes)",
            "show leaves the flags out and lists both maps");
  TAP_EQ(link_del("eth0.10"), 0, "eth0.10 is deleted");
  TAP_EQ(link_del("eth0.7"), 0, "eth0.7 is deleted");
  tap_ok(flags_of("eth0.7") < 0, "and is gone");
}

void deleting() {
  TAP_EQ(vlan(0, "eth0", 0), 0, "VLAN 0 on eth0 is added");
  TAP_EQ(vlan(1, "eth0.0"), 0, "and deleted");
  // Adding the same id again works only if the deletion released it.
  TAP_EQ(vlan(0, "eth0", 0), 0, "and can be added again");
  TAP_EQ(vlan(0, "eth0.0", 3), 0, "a VLAN device stacks on it");
  // The upper device goes first, since it rests on eth0.0.
  TAP_EQ(vlan(1, "eth0.0.3"), 0, "which is deleted");
  TAP_EQ(vlan(1, "eth0.0"), 0, "and VLAN 0's device too");
  TAP_EQ(vlan(1, "eth0.5"), 0, "eth0.5 is deleted");
  tap_ok(flags_of("eth0.5") < 0 && !exists("/proc/net/vlan/eth0.5"), "it and its /proc file are gone");
  tap_ok(flags_of("eth0") >= 0, "eth0 stays");
}

const tap_case cases[] = {
    {"ioctl names", ioctl_names},       {"ioctl errors", ioctl_errors},   {"privilege", privilege},
    {"proc file", proc_file},           {"following eth0", following},    {"requests through eth0.5", requests_down},
    {"netlink links", netlink_links},   {"deleting", deleting},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sys_mkdir("/sys", 0555);
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  sock = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  rtnl = rtnl_open();
  eth0_index = if_index(sock, "eth0");
  if (sock < 0 || rtnl < 0 || eth0_index <= 0) return 1;
  return tap_run_cases(cases);
}
