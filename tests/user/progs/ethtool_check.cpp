// /init of the ethtool archive: the interface ioctls and ethtool commands
// over an IPv4 datagram socket, on PB42's eth0 (its PHY bound) and on "lo",
// as a program reaches them: names, the interface list, the queue length,
// hardware addresses, privilege, the refusals before any driver, and
// ethtool's driver information, settings through the PHY, link, features,
// string-set sizes and the administrator-only column.
#include <vu/child.h>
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
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr unsigned SIOCGIFTXQLEN = 0x8942, SIOCSIFTXQLEN = 0x8943, SIOCGIFHWADDR = 0x8927, SIOCSIFMTU = 0x8922,
                   SIOCSIFMAP = 0x8971, SIOCSHWTSTAMP = 0x89b0, SIOCETHTOOL = 0x8946;
constexpr unsigned ETHTOOL_GSET = 0x1, ETHTOOL_GDRVINFO = 0x3, ETHTOOL_GLINK = 0xa, ETHTOOL_GRINGPARAM = 0x10,
                   ETHTOOL_GPERMADDR = 0x20, ETHTOOL_SFLAGS = 0x26, ETHTOOL_GSSET_INFO = 0x37,
                   ETHTOOL_GFEATURES = 0x3a;
constexpr int CAP_NET_ADMIN = 12;

// The interface request with a pointer or a number where the address goes.
struct ifreq_data {
  char name[16];
  union {
    void *data;
    int ivalue;
    unsigned char raw[16];
  };
};
static_assert(sizeof(ifreq_data) == 32);

struct ifconf_req {
  int len;
  void *buf;
};

struct ethtool_cmd {
  unsigned cmd, supported, advertising;
  unsigned short speed;
  unsigned char duplex, port, phy_address, transceiver, autoneg, mdio_support;
  unsigned maxtxpkt, maxrxpkt;
  unsigned short speed_hi;
  unsigned char eth_tp_mdix, eth_tp_mdix_ctrl;
  unsigned lp_advertising, reserved[2];
};
static_assert(sizeof(ethtool_cmd) == 44);
struct ethtool_drvinfo {
  unsigned cmd;
  char driver[32], version[32], fw_version[32], bus_info[32], erom_version[32], reserved2[12];
  unsigned n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);
struct ethtool_value {
  unsigned cmd, data;
};
struct ethtool_sset_info {
  unsigned cmd, reserved;
  unsigned long long mask;
  unsigned counts[3];
};
struct ethtool_features {
  unsigned cmd, size;
  unsigned blocks[2][4];  // available, requested, active, never changed
};
struct ethtool_perm_addr {
  unsigned cmd, size;
  unsigned char data[8];
};

int sock;

long ioctl(unsigned cmd, void *arg) { return sys_ioctl(sock, cmd, arg); }

ifreq_data req(const char *name) {
  ifreq_data r = {};
  memcpy(r.name, name, strlen(name) < sizeof r.name ? strlen(name) : sizeof r.name - 1);
  return r;
}

long ethtool(const char *dev, void *rec) {
  ifreq_data r = req(dev);
  r.data = rec;
  return ioctl(SIOCETHTOOL, &r);
}

void interface_ioctls() {
  ifreq_data r = req("eth0:1");
  TAP_EQ(ioctl(0x8913, &r), 0, "flags of eth0:1 answer for eth0");
  tap_ok(!strcmp(r.name, "eth0:1"), "and give the name back intact");
  // lo up gives it 127.0.0.1: one record of 32 bytes in the list.
  TAP_EQ(if_set_up(sock, "lo", true), 0, "lo up");
  ifconf_req c = {0, nullptr};
  TAP_EQ(ioctl(0x8912, &c), 0, "the interface list with a null buffer");
  TAP_EQ(c.len, 32, "returns the length needed");
  r = req("eth0");
  r.ivalue = -1;
  TAP_EQ(ioctl(SIOCSIFTXQLEN, &r), -EINVAL, "a queue length of -1");
  r.ivalue = 0;
  TAP_EQ(ioctl(SIOCSIFTXQLEN, &r), 0, "a queue length of 0");
  r.ivalue = 7;
  TAP_EQ(ioctl(SIOCGIFTXQLEN, &r), 0, "reads back");
  TAP_EQ(r.ivalue, 0, "as 0");
  r.ivalue = 1000;
  TAP_EQ(ioctl(SIOCSIFTXQLEN, &r), 0, "and 1000 again");
  r = req("lo");
  memset(r.raw, 0x55, sizeof r.raw);
  TAP_EQ(ioctl(SIOCGIFHWADDR, &r), 0, "the hardware address of lo");
  unsigned char zeros[14] = {};
  tap_ok((r.raw[0] << 8 | r.raw[1]) == 772 && !memcmp(r.raw + 2, zeros, 14),
         "is type 772 with 14 zero bytes");
  r = req("eth0");
  TAP_EQ(ioctl(SIOCGIFHWADDR, &r), 0, "the hardware address of eth0");
  const unsigned char mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
  tap_ok((r.raw[0] << 8 | r.raw[1]) == 1 && !memcmp(r.raw + 2, mac, 6), "is Ethernet, from ethaddr=");
  TAP_EQ(ioctl(0x8930, &r), -EINVAL, "0x8930 gives -22");
  TAP_EQ(ioctl(0x89c5, &r), -ENOTTY, "an unknown number gives -25");
  TAP_EQ(ioctl(0x89ff, &r), -EOPNOTSUPP, "a device-private one reaches the driver, which has no such command");
  r = req("eth0");
  TAP_EQ(ioctl(SIOCSIFMAP, &r), -EOPNOTSUPP, "setting the map without a set-config operation");
  unsigned cfg[3] = {1, 0, 0};
  r.data = cfg;
  TAP_EQ(ioctl(SIOCSHWTSTAMP, &r), -EINVAL, "time-stamp flags are checked before the driver");
  cfg[0] = 0;
  cfg[1] = 99;
  TAP_EQ(ioctl(SIOCSHWTSTAMP, &r), -ERANGE, "and so is the transmit type");
  r = req("nosuch0");
  TAP_EQ(ioctl(0x8913, &r), -ENODEV, "an unknown name gives -19");
  TAP_EQ(ioctl(0x8913, (void *)0x10), -EFAULT, "an unmapped request gives -14");
  r = req("eth0");
  r.data = (void *)0x10;
  TAP_EQ(ioctl(SIOCETHTOOL, &r), -EFAULT, "and so does an unmapped ethtool record");
}

int unprivileged() {
  unsigned header[2] = {0x20080522, 0}, data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return 100;
  data[0] &= ~(1u << CAP_NET_ADMIN);
  data[1] &= ~(1u << CAP_NET_ADMIN);
  if (vu_syscall(NR_capset, (long)header, (long)data)) return 101;
  ifreq_data r = req("eth0");
  r.ivalue = 1400;
  long mtu = ioctl(SIOCSIFMTU, &r);
  ethtool_value v = {ETHTOOL_GLINK, 0};
  long link = ethtool("eth0", &v);
  unsigned admin[4] = {0x0d, 0x35, 0x36, 0x4a};
  int refused = 0;
  for (unsigned cmd : admin) {
    unsigned rec[64] = {cmd};
    refused += ethtool("eth0", rec) == -EPERM;
  }
  ethtool_cmd s = {};
  s.cmd = ETHTOOL_GSET;
  long gset = ethtool("eth0", &s);
  // 1: the MTU change refused; 2: get link allowed; 4: the four admin-only
  // commands refused; 8: get settings allowed.
  return (mtu == -EPERM) | (link == 0) << 1 | (refused == 4) << 2 | (gset == 0) << 3;
}

void privilege() { TAP_EQ(run_in_child(unprivileged), 15, "without capability 12 only the reading commands work"); }

void ethtool_commands() {
  TAP_EQ(if_set_up(sock, "eth0", true), 0, "eth0 up");
  ethtool_value v = {ETHTOOL_GLINK, 7};
  for (int i = 0; i < 50 && (ethtool("eth0", &v) != 0 || !v.data); i++) sleep_ms(100);
  TAP_EQ(v.data, 1u, "eth0's link comes up through its PHY");
  ethtool_cmd s = {};
  s.cmd = ETHTOOL_GSET;
  TAP_EQ(ethtool("eth0", &s), 0, "settings of eth0");
  tap_ok(s.phy_address == 20 && s.autoneg == 1 && (s.speed | s.speed_hi << 16) == 1000 && s.duplex == 1,
         "from its PHY: address 20, autonegotiated 1000 full (%u %u %u %u)", s.phy_address, s.autoneg,
         s.speed | s.speed_hi << 16, s.duplex);
  ethtool_drvinfo d = {};
  d.cmd = ETHTOOL_GDRVINFO;
  TAP_EQ(ethtool("eth0", &d), 0, "driver information of eth0");
  tap_ok(!strcmp(d.driver, "ag71xx"), "names the driver (%s, bus %s)", d.driver, d.bus_info);
  unsigned ring[9] = {ETHTOOL_GRINGPARAM};
  TAP_EQ(ethtool("eth0", ring), 0, "ring sizes of eth0");
  tap_ok(ring[1] > 0 && ring[5] > 0 && ring[5] <= ring[1], "the receive ring within its maximum (%u of %u)", ring[5],
         ring[1]);
  unsigned admin[4] = {0x0d, 0x35, 0x36, 0x4a};
  for (unsigned cmd : admin) {
    unsigned rec[64] = {cmd};
    TAP_EQ(ethtool("eth0", rec), -EOPNOTSUPP, "command 0x%02x has no operation on eth0", cmd);
  }
  ethtool_features f = {ETHTOOL_GFEATURES, 2, {}};
  TAP_EQ(ethtool("eth0", &f), 0, "the features in two blocks");
  tap_ok((f.blocks[0][3] & 0x3400) == 0x3400, "with 0x3400 never changeable (0x%08x)", f.blocks[0][3]);
  ethtool_value fl = {ETHTOOL_SFLAGS, 1};
  TAP_EQ(ethtool("eth0", &fl), -EINVAL, "legacy flags with bit 0");
  ethtool_sset_info ss = {ETHTOOL_GSSET_INFO, 0, 0x70ull, {}};
  TAP_EQ(ethtool("eth0", &ss), 0, "the sizes of string sets 4, 5 and 6");
  tap_ok(ss.mask == 0x70 && ss.counts[0] == 44 && ss.counts[1] == 2 && ss.counts[2] == 3,
         "are 44, 2 and 3 (mask 0x%llx: %u %u %u)", ss.mask, ss.counts[0], ss.counts[1], ss.counts[2]);
  ethtool_perm_addr pa = {ETHTOOL_GPERMADDR, 2, {}};
  TAP_EQ(ethtool("eth0", &pa), -ETOOSMALL, "a permanent-address buffer of 2 bytes");
  pa.size = 8;
  TAP_EQ(ethtool("eth0", &pa), 0, "one of 8");
  tap_ok(pa.size == 6 && pa.data[5] == 0x10, "holds the 6-byte address");
  ethtool_value lo = {ETHTOOL_GLINK, 7};
  TAP_EQ(ethtool("lo", &lo), 0, "lo answers get link");
  TAP_EQ(lo.data, 1u, "with its link up");
  ethtool_cmd los = {};
  los.cmd = ETHTOOL_GSET;
  TAP_EQ(ethtool("lo", &los), -EOPNOTSUPP, "and nothing else");
  TAP_EQ(if_set_up(sock, "eth0", false), 0, "eth0 down");
  v = {ETHTOOL_GLINK, 7};
  TAP_EQ(ethtool("eth0", &v), 0, "get link on a stopped device");
  TAP_EQ(v.data, 0u, "answers 0");
}


// Random requests leave the kernel standing and its memory where it was:
// random interface ioctls with random records (names unterminated, words
// and pointers random), random ethtool records (lengths and offsets at any
// size), and random text written to every file of a device's /sys
// directory. All on eth1, which no other case uses; renames are left out
// so the device keeps its name.
unsigned fuzz_state = 0x2545f491;
unsigned fuzz_next() {
  fuzz_state ^= fuzz_state << 13;
  fuzz_state ^= fuzz_state >> 17;
  fuzz_state ^= fuzz_state << 5;
  return fuzz_state;
}

long mem_free_kb() {
  static char text[2048];
  long n = read_file("/proc/meminfo", text, sizeof text - 1);
  if (n <= 0) return -1;
  text[n] = 0;
  const char *p = strstr(text, "MemFree:");
  if (!p) return -1;
  p += 8;
  while (*p == ' ') p++;
  long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return v;
}

unsigned char junk[4096];

void fill_junk(unsigned n) {
  for (unsigned i = 0; i < n; i += 4) {
    unsigned w = fuzz_next();
    memcpy(junk + i, &w, 4);
  }
}

// A pointer the kernel must refuse or may follow: into the junk buffer,
// null, an unmapped user page, or a kernel address.
void *fuzz_pointer() {
  switch (fuzz_next() % 4) {
    case 0: return junk + fuzz_next() % 256;
    case 1: return nullptr;
    case 2: return (void *)0x10000;
    default: return (void *)(0x80000000u | (fuzz_next() & 0x7ffffffc));
  }
}

// One pass of random interface ioctls and ethtool records; the refusals
// of each kind.
void fuzz_pass(int *ioctl_refused, int *ioctl_tried, int *ethtool_refused) {
  *ioctl_refused = *ioctl_tried = *ethtool_refused = 0;
  for (int i = 0; i < 3000; i++) {
    unsigned cmd = 0x8900 + fuzz_next() % 0x100;
    if (cmd == 0x8923) continue;  // a rename
    ifreq_data r;
    unsigned raw[8];
    for (unsigned &w : raw) w = fuzz_next();
    memcpy(&r, raw, sizeof r);
    if (fuzz_next() % 4) memcpy(r.name, "eth1", 5);
    if (fuzz_next() % 2) r.data = fuzz_pointer();
    fill_junk(512);
    long e = ioctl(cmd, fuzz_next() % 8 ? (void *)&r : fuzz_pointer());
    (*ioctl_tried)++;
    *ioctl_refused += e < 0;
  }
  for (int i = 0; i < 3000; i++) {
    fill_junk(sizeof junk);
    unsigned cmd = fuzz_next() % 0x60;
    memcpy(junk, &cmd, 4);
    // Counts, lengths and offsets just past the command word, at any size.
    unsigned big = fuzz_next() % 3 ? fuzz_next() : 0x7fffffff + fuzz_next() % 3;
    memcpy(junk + 4 + 4 * (fuzz_next() % 3), &big, 4);
    *ethtool_refused += ethtool("eth1", fuzz_next() % 8 ? (void *)junk : fuzz_pointer()) < 0;
  }
}

void mount_sys() {
  static bool mounted;
  if (mounted) return;
  sys_mkdir("/sys", 0555);
  mounted = sys_mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

// The names of a directory's entries other than "." and "..", sorted and
// joined by spaces, each followed by ':' and its type.
const char *dir_listing(const char *path, char *out, size_t size) {
  static char ents[2048];
  int dir = (int)sys_open(path, O_RDONLY | O_DIRECTORY, 0);
  if (dir < 0) return "(no directory)";
  long got = sys_getdents64(dir, ents, sizeof ents);
  sys_close(dir);
  const char *names[16];
  unsigned char types[16];
  int n = 0;
  for (long off = 0; off < got && n < 16;) {
    unsigned short reclen = (unsigned short)((unsigned char)ents[off + 16] << 8 | (unsigned char)ents[off + 17]);
    if (reclen == 0) break;
    const char *name = ents + off + 19;
    if (strcmp(name, ".") && strcmp(name, "..")) {
      int i = n++;
      for (; i > 0 && strcmp(names[i - 1], name) > 0; i--) {
        names[i] = names[i - 1];
        types[i] = types[i - 1];
      }
      names[i] = name;
      types[i] = (unsigned char)ents[off + 18];
    }
    off += reclen;
  }
  size_t len = 0;
  out[0] = 0;
  for (int i = 0; i < n; i++)
    len += (size_t)snprintf(out + len, size - len, "%s%s:%u", i ? " " : "", names[i], types[i]);
  return out;
}

const char *link_text(const char *path) {
  static char buf[128];
  long n = sys_readlink(path, buf, sizeof buf - 1);
  if (n < 0) return "(no link)";
  buf[n] = 0;
  return buf;
}

// /sys/class/net as a program sees it: one link per device into the device
// tree, and the virtual devices' own directory.
void sysfs_devices() {
  mount_sys();
  vu_stat64 st;
  char text[256];
  TAP_STREQ(dir_listing("/sys/class/net", text, sizeof text), "eth0:10 eth1:10 lo:10",
            "/sys/class/net holds a link for eth0, eth1 and lo");
  TAP_STREQ(link_text("/sys/class/net/lo"), "../../devices/virtual/net/lo", "lo's link goes to the virtual devices");
  const char *eth0 = link_text("/sys/class/net/eth0");
  size_t n = strlen(eth0);
  tap_ok(strncmp(eth0, "../../devices/", 14) == 0 && n > 9 && strcmp(eth0 + n - 9, "/net/eth0") == 0,
         "eth0's link goes under its parent device (%s)", eth0);
  TAP_STREQ(dir_listing("/sys/devices/virtual/net", text, sizeof text), "lo:4",
            "/sys/devices/virtual/net holds only lo's directory");
  TAP_STREQ(link_text("/sys/class/net/lo/subsystem"), "../../../../class/net", "and lo's subsystem link");
  TAP_EQ(sys_stat64("/sys/class/net/eth0/ifindex", &st), 0, "eth0's files are reached through its link");
  TAP_EQ(sys_stat64("/sys/class/net/eth9", &st), -ENOENT, "an unknown name is not there");
}

void random_requests() {
  mount_sys();
  // The first pass leaves what its requests legitimately made (addresses,
  // routes, neighbours, multicast addresses); the same pass again finds all
  // of it there, so memory must come back to where the first left it.
  unsigned seed = fuzz_state;
  int refused, tried, eth_refused;
  fuzz_pass(&refused, &tried, &eth_refused);
  tap_ok(refused > tried / 2, "random interface ioctls come back, most of them refused (%d of %d)", refused, tried);
  tap_ok(eth_refused > 1500, "random ethtool records come back, most of them refused (%d of 3000)", eth_refused);
  long before = mem_free_kb();
  fuzz_state = seed;
  fuzz_pass(&refused, &tried, &eth_refused);
  long after = mem_free_kb();
  // Slab and page caches settle within a few pages; a leak per request
  // would take hundreds of kilobytes.
  tap_ok(before > 0 && after >= before - 128, "the same pass again keeps free memory (%ld kB, then %ld kB)", before,
         after);
  // Every file of the device's directory, written with random text.
  int dir = (int)sys_open("/sys/class/net/eth1", O_RDONLY | O_DIRECTORY, 0);
  static char names[2048];
  long got = dir >= 0 ? sys_getdents64(dir, names, sizeof names) : -1;
  if (dir >= 0) sys_close(dir);
  int files = 0;
  for (long off = 0; off < got;) {
    // d_ino 8, d_off 8, d_reclen 2, d_type 1, then the name.
    unsigned short reclen = (unsigned short)((unsigned char)names[off + 16] << 8 | (unsigned char)names[off + 17]);
    unsigned char type = (unsigned char)names[off + 18];
    const char *name = names + off + 19;
    off += reclen;
    if (type != 8 || reclen == 0) continue;  // regular files
    char path[96];
    snprintf(path, sizeof path, "/sys/class/net/eth1/%s", name);
    for (int k = 0; k < 20; k++) {
      char text[24];
      unsigned n = 1 + fuzz_next() % (sizeof text - 1);
      for (unsigned j = 0; j < n; j++) text[j] = (char)(fuzz_next() % 2 ? '0' + fuzz_next() % 10 : fuzz_next() % 256);
      int fd = (int)sys_open(path, O_WRONLY, 0);
      if (fd < 0) break;
      sys_write(fd, text, n);
      sys_close(fd);
    }
    files++;
  }
  tap_ok(files >= 20, "random text went to every file of eth1's directory (%d files)", files);
  ifreq_data r = req("eth1");
  TAP_EQ(ioctl(0x8913, &r), 0, "eth1 still answers");
  static char dev_text[4096];
  tap_ok(read_file("/proc/net/dev", dev_text, sizeof dev_text - 1) > 0, "and /proc/net/dev still reads");
}

const tap_case cases[] = {
    {"interface ioctls", interface_ioctls},
    {"privilege", privilege},
    {"ethtool commands", ethtool_commands},
    {"network devices in /sys", sysfs_devices},
    {"random requests", random_requests},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sock = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return 1;
  return tap_run_cases(cases);
}
