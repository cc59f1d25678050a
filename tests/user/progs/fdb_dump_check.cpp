// /init of the forwarding-table dump archive (PB42, eth0 and eth1): three
// bridges over VLAN devices of both ports, with thousands of static
// stations added by family-7 requests; the family-7 neighbour dump, taken
// over many parts, must list every station and every local entry exactly
// once, as each bridge's /sys/class/net/brN/brforward lists them.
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

constexpr unsigned short RTM_NEWLINK = 16, RTM_NEWNEIGH = 28, RTM_GETNEIGH = 30;
constexpr unsigned short IFLA_IFNAME = 3, IFLA_MASTER = 10, IFLA_LINKINFO = 18, IFLA_INFO_KIND = 1;
constexpr unsigned short NDA_LLADDR = 2, NDA_MASTER = 9;
constexpr unsigned short NUD_NOARP = 0x40;
constexpr unsigned char NTF_MASTER = 0x04;
constexpr int BRIDGES = 3, MAX_STATIONS = 30000;

// Written straight into and read straight out of netlink messages behind the 16-byte header, so
// the field order and the explicit padding are the wire layout; the size check below guards it.
struct ndmsg_u {
  unsigned char family, pad1;
  unsigned short pad2;
  int ifindex;
  unsigned short state;
  unsigned char flags, type;
};
static_assert(sizeof(ndmsg_u) == 12);

// One entry of brforward. The file is read directly into an array of these, so the size must stay
// 16 bytes or each later record would be read from the wrong offset.
struct fdb_record {
  unsigned char mac[6], port_no, is_local;
  unsigned ageing;
  unsigned char port_hi, pad[3];
};
static_assert(sizeof(fdb_record) == 16);

// Interface indexes of the bridges and of their eth0 and eth1 VLAN devices, with -1 where creation
// failed. bridges() fills them; adding stations and judging a dump both depend on them.
int br[BRIDGES], ports[BRIDGES][2];

// Station s lives on bridge s % 3, on its port (s / 3) % 2, as
// 02:5a:BRIDGE:s>>16:s>>8:s.
void station_mac(int s, unsigned char mac[6]) {
  // Station 5000 (0x1388) gives 02:5a:02:00:13:88, since 5000 % 3 is 2, and belongs on port 1666 %
  // 2 = 0, the eth0 one.
  mac[0] = 0x02;
  mac[1] = 0x5a;
  mac[2] = (unsigned char)(s % BRIDGES);
  mac[3] = (unsigned char)(s >> 16);
  mac[4] = (unsigned char)(s >> 8);
  mac[5] = (unsigned char)s;
}
// The inverse of station_mac: -1 for a foreign prefix, -2 for our prefix with a number out of
// range or a bridge byte that does not fit it. Callers treat both as a local entry, so a damaged
// station address upsets the comparison of local entries.
int station_of(const unsigned char mac[6]) {
  if (mac[0] != 0x02 || mac[1] != 0x5a) return -1;
  int s = mac[3] << 16 | mac[4] << 8 | mac[5];
  return s < MAX_STATIONS && mac[2] == s % BRIDGES ? s : -2;
}

// Appends one attribute and returns the space it takes. The length field leaves out the padding: a
// 6-byte address has length 10 but takes 12 bytes, and p must have room for those 12.
unsigned put_attr(unsigned char *p, unsigned short type, const void *data, unsigned n) {
  unsigned short l = (unsigned short)(4 + n);
  memcpy(p, &l, 2);
  memcpy(p + 2, &type, 2);
  memcpy(p + 4, data, n);
  unsigned padded = (l + 3u) & ~3u;
  memset(p + l, 0, padded - l);
  return padded;
}

// A VLAN device over a port by the VLAN ioctl (command 0), brought up;
// its index.
int add_vlan(int fd, const char *dev, unsigned vid) {
  struct {
    int cmd;
    char device1[24];
    unsigned value;
    char rest[20];
    short qos, pad;
  } a = {};
  // The record goes to the ioctl as raw bytes, so its size is pinned.
  static_assert(sizeof a == 56);
  strcpy(a.device1, dev);
  a.value = vid;
  int s = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  long r = sys_ioctl(s, 0x8983, &a);
  sys_close(s);
  char name[24];
  // The ioctl hands back no index, so the new device is found by its name, for example eth0.11 for
  // VLAN 11 on eth0.
  snprintf(name, sizeof name, "%s.%u", dev, vid);
  if (r || if_set_up(fd, name, true)) return -1;
  return if_index(fd, name);
}

int make_bridge(int fd, const char *name) {
  // With NLM_F_EXCL an existing device of that name is an error, so the test cannot run on a
  // bridge with old entries.
  rtnl_request r(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  unsigned char ifi[16] = {};
  r.bytes(ifi, sizeof ifi);
  r.str(IFLA_IFNAME, name);
  unsigned char li[16];
  // The kind is nested inside IFLA_LINKINFO. Its 7 bytes are "bridge" with the terminating zero;
  // padded to 12 in all, they fit li.
  unsigned n = put_attr(li, IFLA_INFO_KIND, "bridge", 7);
  r.attr(IFLA_LINKINFO, li, n);
  if (rtnl_ack(fd, r) || if_set_up(fd, name, true)) return -1;
  return if_index(fd, name);
}

int set_master(int fd, int index, int master) {
  rtnl_request r(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  unsigned char ifi[16] = {};
  // The interface index sits at offset 4 of the 16-byte link header.
  memcpy(ifi + 4, &index, 4);
  r.bytes(ifi, sizeof ifi);
  r.attr(IFLA_MASTER, &master, 4);
  return rtnl_ack(fd, r);
}

unsigned char batch[8192];
unsigned char reply[32768];

// Adds stations [from, to) as static entries, a batch of requests a send,
// each batch ended by one that asks for its acknowledgement; the number of
// requests refused.
int add_stations(int fd, int from, int to) {
  int refused = 0;
  unsigned seq = 1000;
  for (int s = from; s < to;) {
    unsigned len = 0;
    unsigned last = 0;
    // A request takes 40 bytes (16 + 12 + 12), so a full batch is 204 requests, 8160 bytes.
    for (; s < to && len + 64 <= sizeof batch; s++) {
      nlmsghdr h = {40, RTM_NEWNEIGH, (unsigned short)(NLM_F_REQUEST | NLM_F_CREATE), ++seq, 0};
      // The last request of a batch must ask for an acknowledgement, or the wait below would never
      // end. In a full batch the last two qualify, at offsets 8080 and 8120; `last` keeps the
      // later one.
      if (s + 1 == to || len + 128 > sizeof batch) h.flags |= NLM_F_ACK;
      last = h.seq;
      ndmsg_u nd = {7, 0, 0, ports[s % BRIDGES][(s / BRIDGES) % 2], NUD_NOARP, NTF_MASTER, 0};
      memcpy(batch + len, &h, 16);
      memcpy(batch + len + 16, &nd, 12);
      unsigned char mac[6];
      station_mac(s, mac);
      len += 28 + put_attr(batch + len + 28, NDA_LLADDR, mac, 6);
    }
    if (sys_send(fd, batch, len, 0) != (long)len) return -1;
    // Requests without NLM_F_ACK are answered only when refused, so everything up to the reply to
    // `last` is read and errors are counted on the way. Reading that far also leaves no stale
    // replies for the next batch or the dump.
    for (bool acked = false; !acked;) {
      long n = sys_recv(fd, reply, sizeof reply, 0);
      if (n < 16) return -1;
      for (long off = 0; off + 16 <= n;) {
        auto *h = (const nlmsghdr *)(reply + off);
        if (h->len < 16) break;
        int err = 0;
        if (h->type == NLMSG_ERROR) memcpy(&err, reply + off + 16, 4);
        if (err) refused++;
        if (h->seq == last) acked = true;
        off += (h->len + 3) & ~3u;
      }
    }
  }
  return refused;
}

// Returns the payload of the first attribute of this type, or null; offsets count from msg. A
// length under 4 ends the walk, which otherwise could stand still.
const unsigned char *find_attr(const unsigned char *msg, unsigned off, unsigned end, unsigned short type) {
  while (off + 4 <= end) {
    unsigned short alen, atype;
    memcpy(&alen, msg + off, 2);
    memcpy(&atype, msg + off + 2, 2);
    if (alen < 4) break;
    // The top two bits of the type are flags, not part of the number.
    if ((atype & 0x3fff) == type) return msg + off + 4;
    off += (alen + 3u) & ~3u;
  }
  return nullptr;
}

// What one dump showed: each station's count, and per bridge the entries
// of no station (the local ones) as addresses with their counts.
unsigned char dumped[MAX_STATIONS], listed[MAX_STATIONS];
// A small set of distinct addresses with a count for each, so a repeated entry shows as a count
// above 1. It keeps eight addresses; further new ones are not recorded.
struct locals {
  unsigned char mac[8][6];
  int count[8];
  int n;
  void add(const unsigned char *m) {
    for (int i = 0; i < n; i++)
      if (!memcmp(mac[i], m, 6)) {
        count[i]++;
        return;
      }
    if (n < 8) {
      memcpy(mac[n], m, 6);
      count[n++] = 1;
    }
  }
};
locals dump_local[BRIDGES], fwd_local[BRIDGES];
int misplaced, parts;

int bridge_of_index(int index) {
  for (int b = 0; b < BRIDGES; b++)
    if (br[b] == index) return b;
  return -1;
}

// Takes the whole family-7 neighbour dump; 0 at its clean end.
int take_dump(int fd) {
  // Both dump cases use these tallies, so each dump starts from zero.
  memset(dumped, 0, sizeof dumped);
  memset(dump_local, 0, sizeof dump_local);
  misplaced = parts = 0;
  rtnl_request r(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  ndmsg_u nd = {7, 0, 0, 0, 0, 0, 0};
  r.bytes(&nd, sizeof nd);
  if (r.send(fd) < 0) return -1;
  for (;;) {
    long n = sys_recv(fd, reply, sizeof reply, 0);
    if (n < 16) return -1;
    parts++;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(reply + off);
      // The end message is the only way to success; a receive error, an error message or a short
      // entry gives -1.
      if (h->type == NLMSG_DONE) return 0;
      if (h->type == NLMSG_ERROR || h->len < 28) return -1;
      const unsigned char *msg = reply + off;
      // Attributes start at 28, after the 16-byte netlink header and the 12-byte neighbour header.
      const unsigned char *mac = find_attr(msg, 28, h->len, NDA_LLADDR);
      const unsigned char *master = find_attr(msg, 28, h->len, NDA_MASTER);
      int b = -1;
      if (master) {
        int m;
        memcpy(&m, master, 4);
        b = bridge_of_index(m);
      }
      // Entries without a master, or under a bridge that is not ours, are left out of the tallies.
      if (mac && b >= 0) {
        ndmsg_u m;
        memcpy(&m, msg + 16, sizeof m);
        int s = station_of(mac);
        if (s >= 0) {
          // The count stops at 255, because a wrap in one byte could make 257 copies look like
          // one.
          if (dumped[s] < 255) dumped[s]++;
          // Station 4 must be under bridge 1 on its second port: 4 % 3 is 1 and (4 / 3) % 2 is 1.
          if (s % BRIDGES != b || m.ifindex != ports[b][(s / BRIDGES) % 2]) misplaced++;
        } else {
          dump_local[b].add(mac);
        }
      }
      off += (h->len + 3) & ~3u;
    }
  }
}

fdb_record records[512];

// Reads every bridge's brforward; the records read, or -1.
long read_brforward() {
  memset(listed, 0, sizeof listed);
  memset(fwd_local, 0, sizeof fwd_local);
  long total = 0;
  for (int b = 0; b < BRIDGES; b++) {
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/br%d/brforward", b);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0) return -1;
    for (long n; (n = sys_read((int)fd, records, sizeof records)) > 0;) {
      for (long i = 0; i < n / (long)sizeof(fdb_record); i++, total++) {
        int s = station_of(records[i].mac);
        if (s >= 0 && listed[s] < 255) listed[s]++;
        if (s < 0) fwd_local[b].add(records[i].mac);
      }
    }
    sys_close((int)fd);
  }
  return total;
}

void check_dump(int fd, int stations) {
  TAP_EQ(take_dump(fd), 0, "the dump of %d stations ends cleanly", stations);
  long records = read_brforward();
  int once = 0, both = 0;
  for (int s = 0; s < stations; s++) {
    once += dumped[s] == 1;
    both += listed[s] == 1;
  }
  int extra = 0;
  // Counts any station not added yet: numbers 5000 to 29999 in the first dump, none in the last.
  for (int s = stations; s < MAX_STATIONS; s++) extra += dumped[s] + listed[s];
  tap_diag("%d stations: %d parts, %ld brforward records", stations, parts, records);
  TAP_EQ(both, stations, "brforward lists each of the %d stations once", stations);
  TAP_EQ(once, stations, "the dump lists each of the %d stations once", stations);
  TAP_EQ(extra, 0, "and no other station");
  TAP_EQ(misplaced, 0, "each on its bridge and port");
  int local_ok = 0;
  for (int b = 0; b < BRIDGES; b++) {
    // Asking for at least two addresses keeps two empty sets from passing as equal. With equal
    // sizes and distinct addresses, finding each brforward address in the dump proves the sets the
    // same.
    bool same = dump_local[b].n == fwd_local[b].n && dump_local[b].n >= 2;
    for (int i = 0; same && i < fwd_local[b].n; i++) {
      same = fwd_local[b].count[i] == 1;
      bool found = false;
      for (int j = 0; j < dump_local[b].n; j++)
        if (!memcmp(dump_local[b].mac[j], fwd_local[b].mac[i], 6)) found = dump_local[b].count[j] == 1;
      same = same && found;
    }
    local_ok += same;
  }
  TAP_EQ(local_ok, BRIDGES, "every bridge's local entries once, as brforward lists them");
}

int fd;

void bridges() {
  static const char *const names[BRIDGES] = {"br0", "br1", "br2"};
  int made = 0;
  for (int b = 0; b < BRIDGES; b++) {
    br[b] = make_bridge(fd, names[b]);
    ports[b][0] = add_vlan(fd, "eth0", 11 + (unsigned)b);
    ports[b][1] = add_vlan(fd, "eth1", 11 + (unsigned)b);
    tap_diag("%s %d ports %d %d", names[b], br[b], ports[b][0], ports[b][1]);
    // The devices are enslaved only when all three exist, and a bridge counts only when both ports
    // joined.
    made += br[b] > 0 && ports[b][0] > 0 && ports[b][1] > 0 && !set_master(fd, ports[b][0], br[b]) &&
            !set_master(fd, ports[b][1], br[b]);
  }
  TAP_EQ(made, BRIDGES, "three bridges, each over VLAN devices of eth0 and eth1");
}

void stations_5000() {
  TAP_EQ(add_stations(fd, 0, 5000), 0, "5000 static stations added");
  check_dump(fd, 5000);
}

// Builds on the 5000 stations already present and expects all 30000, so it must run after
// stations_5000.
void stations_30000() {
  TAP_EQ(add_stations(fd, 5000, MAX_STATIONS), 0, "25000 more");
  check_dump(fd, MAX_STATIONS);
}

const tap_case cases[] = {
    {"bridges", bridges},
    {"a dump of 5000 stations", stations_5000},
    {"a dump of 30000 stations", stations_30000},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sys_mkdir("/sys", 0555);
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  // The cases share this socket, so it is opened before they run.
  fd = rtnl_open();
  if_set_up(fd, "lo", true);
  if_set_up(fd, "eth0", true);
  if_set_up(fd, "eth1", true);
  return tap_run_cases(cases);
}
