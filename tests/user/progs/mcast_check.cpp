// /init of the multicast membership archive (PB42: eth0 10.231.1.1/24 and
// eth1, renamed "uplink01", 10.231.2.1/24). Two modes, chosen by the boot
// line:
//  - by default, TAP checks of socket memberships: joins and leaves with
//    their errors, the source options 37-41 and 42-48, filter reads in
//    both forms, closing a socket, /proc/net/igmp and /proc/net/mcfilter
//    (printed as "mcast: igmp| ..." and "mcast: mcfilter| ..." lines for the
//    boot test to compare), address auto-join, and delivery of looped-back
//    datagrams through source filters and the receive-all-groups flag;
//  - with "mcast=host", the board side of the host's tests: sockets R1
//    (joined 239.1.2.3 on eth0, blocking 10.231.1.4) and R2 (no membership)
//    on port 5000 count what arrives per sender (a third socket joins the
//    group without a filter, so the device takes both senders' datagrams
//    and the sockets' own filters decide), and UDP port 5001 takes
//    one command per datagram and answers it:
//      "counts"                 "r1 a=N b=M r2 a=N b=M" (a: from 10.231.1.2,
//                               b: from 10.231.1.4), then zeroes the counts;
//      "mcall 0|1"              R2's IP_MULTICAST_ALL;
//      "join G" / "leave G"     a membership of G on eth0 (its own socket);
//      "block G S" / "unblock G S"   a source of G's exclude filter;
//      "include G S"            a new socket joins G for source S only;
//      "exclude2 G S"           two new sockets join G, both blocking S;
//      "unblock1 G S"           the first of those two unblocks S;
//      "proc igmp|mcfilter|uptime" the file's text;
//      "quit"                   answers "bye" and powers the board off.
//    Answers are the call's result ("0", "-125", ...) unless said above.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/mount.h>
#include <vu/inet_conf.h>
#include <vu/notify.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// Level-0 options.
constexpr int IP_MULTICAST_IF = 32, IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36,
              IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39,
              IP_DROP_SOURCE_MEMBERSHIP = 40, IP_MSFILTER = 41, MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43,
              MCAST_UNBLOCK_SOURCE = 44, MCAST_LEAVE_GROUP = 45, MCAST_JOIN_SOURCE_GROUP = 46,
              MCAST_LEAVE_SOURCE_GROUP = 47, MCAST_MSFILTER = 48, IP_MULTICAST_ALL = 49;
constexpr int SOL_IP = 0;
// The values the kernel expects in a filter's mode word. An exclude filter without sources accepts
// everything, while an include filter without sources accepts nothing and means no membership at
// all.
constexpr unsigned MODE_EXCLUDE = 0, MODE_INCLUDE = 1;
constexpr unsigned SIOCSIFNAME = 0x8923, IFA_F_MCAUTOJOIN = 0x400;

constexpr unsigned BOARD0 = 0x0ae70101u, BOARD0_B = 0x0ae70105u, BOARD1 = 0x0ae70201u;
constexpr unsigned PEER_A = 0x0ae70102u, PEER_A2 = 0x0ae70104u;
constexpr unsigned G = 0xef010203u;  // 239.1.2.3
constexpr unsigned short DATA_PORT = 5000, CONTROL_PORT = 5001, LOOP_PORT = 6000;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;
  unsigned addr;
  unsigned char zero[8];
};
// When ifindex is nonzero it selects the device; with 0 the device is found by the interface
// address. The member_case table exercises both ways.
struct ip_mreqn {
  unsigned group, address;
  int ifindex;
};
struct ip_mreq_source {
  unsigned group, interface, source;
};
// As large as the system's sockaddr_storage. With 4-byte alignment no padding appears after a
// leading ifindex, so group_req is 4 + 128 = 132 bytes and group_source_req 4 + 256 = 260.
struct ss128 {
  unsigned short family;
  unsigned short port;
  unsigned addr;
  unsigned char rest[120];
};
static_assert(sizeof(ss128) == 128);
struct group_req {
  unsigned ifindex;
  ss128 group;
};
static_assert(sizeof(group_req) == 132);
struct group_source_req {
  unsigned ifindex;
  ss128 group, source;
};
static_assert(sizeof(group_source_req) == 260);

// Interface indexes, filled in by main before either mode starts; eth1 is the index of the second
// device whatever its name is by then.
int eth0, eth1;
// Shared by print_file, igmp_users and mcfilter_lines, each of which reads a file into it afresh.
// Nothing may keep a pointer into it across those calls.
char text[8192];

// Zeroes all 128 bytes first, so the port and the unused tail sent to the kernel are defined. A
// check can pass another family to see it refused.
ss128 ss(unsigned addr, unsigned short family = AF_INET) {
  ss128 s;
  memset(&s, 0, sizeof s);
  s.family = family;
  s.addr = addr;
  return s;
}

int udp() { return (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

int join(int fd, unsigned group, int ifindex, unsigned address = 0) {
  ip_mreqn m = {group, address, ifindex};
  return (int)sys_setsockopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}
int drop(int fd, unsigned group, int ifindex, unsigned address = 0) {
  ip_mreqn m = {group, address, ifindex};
  return (int)sys_setsockopt(fd, SOL_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
}
// Covers options 37-40, which share one request layout. The device is named by its address, so a
// request for the second device has to pass BOARD1 instead of the default.
int source_opt(int fd, int opt, unsigned group, unsigned source, unsigned interface = BOARD0) {
  ip_mreq_source m = {group, interface, source};
  return (int)sys_setsockopt(fd, SOL_IP, opt, &m, sizeof m);
}
int group_opt(int fd, int opt, unsigned group, int ifindex, unsigned short family = AF_INET) {
  group_req r = {(unsigned)ifindex, ss(group, family)};
  return (int)sys_setsockopt(fd, SOL_IP, opt, &r, sizeof r);
}
// The group is an AF_INET address in every call; the family of the source alone can be changed.
int group_source_opt(int fd, int opt, unsigned group, unsigned source, int ifindex,
                     unsigned short source_family = AF_INET) {
  group_source_req r = {(unsigned)ifindex, ss(group), ss(source, source_family)};
  return (int)sys_setsockopt(fd, SOL_IP, opt, &r, sizeof r);
}

// IP_MSFILTER: group, interface address, mode, count, sources.
int set_msfilter(int fd, unsigned group, unsigned mode, unsigned n, const unsigned *sources) {
  // The count word carries n as given, while at most 16 sources are copied and counted in the
  // length. For 11 sources that is 16 + 44 = 60 bytes. With n 0 the source pointer is not touched
  // and may be null.
  unsigned b[4 + 16] = {group, BOARD0, mode, n};
  for (unsigned i = 0; i < n && i < 16; i++) b[4 + i] = sources[i];
  return (int)sys_setsockopt(fd, SOL_IP, IP_MSFILTER, b, (int)(16 + 4 * (n < 16 ? n : 16)));
}
// Reads IP_MSFILTER with room for `room` sources into b; the length stored.
int get_msfilter(int fd, unsigned group, unsigned room, unsigned *b, int *len) {
  // The 0xee fill reaches one word past the room asked for, so a check can tell a word the kernel
  // wrote from one it left alone. b therefore needs room + 5 words: 9 for a room of 4.
  memset(b, 0xee, 4 * (4 + room + 1));
  b[0] = group;
  b[1] = BOARD0;
  // 7 is neither of the two modes, so a valid mode found afterwards must have come from the
  // kernel.
  b[2] = 7;
  b[3] = room;
  *len = (int)(16 + 4 * room);
  return (int)sys_getsockopt(fd, SOL_IP, IP_MSFILTER, b, len);
}
// MCAST_MSFILTER: interface, group, mode, count, then 128-byte sources.
unsigned char gf_buf[140 + 128 * 12];
// Offsets are fixed by the request layout: interface at 0, group at 4, mode at 132, count at 136,
// sources from 140 in steps of 128. gf_buf has places for 12 sources, and n has to stay within
// that.
int set_group_filter(int fd, unsigned group, int ifindex, unsigned mode, unsigned n, const unsigned *sources) {
  memset(gf_buf, 0, sizeof gf_buf);
  unsigned word = (unsigned)ifindex;
  memcpy(gf_buf, &word, 4);
  ss128 g = ss(group);
  memcpy(gf_buf + 4, &g, 128);
  memcpy(gf_buf + 132, &mode, 4);
  memcpy(gf_buf + 136, &n, 4);
  for (unsigned i = 0; i < n; i++) {
    ss128 s = ss(sources[i]);
    memcpy(gf_buf + 140 + 128 * i, &s, 128);
  }
  return (int)sys_setsockopt(fd, SOL_IP, MCAST_MSFILTER, gf_buf, (int)(140 + 128 * n));
}

// Every line gets the "mcast: tag| " prefix, so the boot test can pick the file's lines out of the
// log. An unreadable file prints its error in the same form.
void print_file(const char *path, const char *tag) {
  long n = read_file(path, text, sizeof text);
  if (n < 0) {
    printf("mcast: %s| (unreadable: %ld)\n", tag, n);
    return;
  }
  const char *p = text;
  while (*p) {
    const char *e = strchr(p, '\n');
    size_t len = e ? (size_t)(e - p) : strlen(p);
    // The line is still part of the whole text and not terminated, so its length is passed along;
    // a last line without a newline is printed too.
    printf("mcast: %s| %.*s\n", tag, (int)len, p);
    p += len + (e ? 1 : 0);
  }
}

// The users of group on the device with this index in /proc/net/igmp, or
// -1 when it is not listed there.
int igmp_users(int ifindex, unsigned group) {
  // -2 keeps an unreadable file apart from a group that is simply not listed.
  if (read_file("/proc/net/igmp", text, sizeof text) < 0) return -2;
  int dev = -1;
  for (char *p = text; *p;) {
    char *e = strchr(p, '\n');
    // Cuts the text into single lines in place, so the number parsing below cannot run into the
    // next line.
    if (e) *e = 0;
    // A line that starts with a digit names a device by index, and the tab-indented lines after it
    // are that device's groups. dev remembers the latest index; the heading starts with neither
    // and is passed over.
    if (*p != '\t' && *p >= '0' && *p <= '9') {
      dev = 0;
      for (; *p >= '0' && *p <= '9'; p++) dev = dev * 10 + (*p - '0');
    } else if (*p == '\t' && dev == ifindex) {
      while (*p == '\t') p++;
      unsigned g = 0;
      // Eight hex digits, four bits at a time: "EF010203" becomes 0xef010203, which is G. Letters
      // are taken as upper case.
      for (int i = 0; i < 8; i++, p++) g = g << 4 | (unsigned)(*p <= '9' ? *p - '0' : *p - 'A' + 10);
      if (g == group) {
        while (*p == ' ') p++;
        int users = 0;
        for (; *p >= '0' && *p <= '9'; p++) users = users * 10 + (*p - '0');
        return users;
      }
    }
    if (!e) break;
    p = e + 1;
  }
  return -1;
}

int mcfilter_lines() {
  if (read_file("/proc/net/mcfilter", text, sizeof text) < 0) return -1;
  int n = 0;
  for (const char *p = text; *p; p++) n += *p == '\n';
  // The heading takes one line, so 0 means that no source filter is listed, and each source of a
  // group adds one.
  return n - 1;
}

// --- Checks ----------------------------------------------------------------

struct member_case {
  const char *what;
  int op;  // 0 join by mreqn, 1 drop by mreqn, 2 MCAST_JOIN_GROUP, 3 MCAST_LEAVE_GROUP
  unsigned group;
  int ifindex;  // -1 eth0, -2 uplink01, else as given
  unsigned address;
  int want;
};

// Real indexes are known only at run time, so the table uses -1 and -2 for the two devices. Others
// pass unchanged: 0 selects by address, and 99 stands for an index without a device.
int resolve(int ifindex) { return ifindex == -1 ? eth0 : ifindex == -2 ? eth1 : ifindex; }

void check_memberships() {
  static const member_case cases[] = {
      {"join 239.1.2.3 on eth0", 0, G, -1, 0, 0},
      {"the same join again", 0, G, -1, 0, -EADDRINUSE},
      {"the same group on uplink01", 0, G, -2, 0, 0},
      {"a group that is not multicast", 0, 0x0a010203u, -1, 0, -EINVAL},
      {"an interface index without a device", 0, 0xef010204u, 99, 0, -ENODEV},
      {"an interface address nobody has", 0, 0xef010204u, 0, 0x0a090909u, -ENODEV},
      {"join by eth0's address", 0, 0xef010204u, 0, BOARD0, 0},
      {"joined by address, the index is eth0's", 0, 0xef010204u, -1, 0, -EADDRINUSE},
      {"leave by eth0's address", 1, 0xef010204u, 0, BOARD0, 0},
      {"leave a group never joined", 1, 0xef090909u, -1, 0, -EADDRNOTAVAIL},
      {"leave 239.1.2.3 on uplink01", 1, G, -2, 0, 0},
      {"leave it again", 1, G, -2, 0, -EADDRNOTAVAIL},
      {"MCAST_JOIN_GROUP 239.1.2.5 on eth0", 2, 0xef010205u, -1, 0, 0},
      {"MCAST_JOIN_GROUP again", 2, 0xef010205u, -1, 0, -EADDRINUSE},
      {"MCAST_LEAVE_GROUP", 3, 0xef010205u, -1, 0, 0},
      {"MCAST_LEAVE_GROUP again", 3, 0xef010205u, -1, 0, -EADDRNOTAVAIL},
      {"leave 239.1.2.3 on eth0", 1, G, -1, 0, 0},
  };
  int fd = udp();
  for (const member_case &c : cases) {
    int r = 0;
    int ifindex = resolve(c.ifindex);
    switch (c.op) {
      case 0: r = join(fd, c.group, ifindex, c.address); break;
      case 1: r = drop(fd, c.group, ifindex, c.address); break;
      case 2: r = group_opt(fd, MCAST_JOIN_GROUP, c.group, ifindex); break;
      default: r = group_opt(fd, MCAST_LEAVE_GROUP, c.group, ifindex); break;
    }
    TAP_EQ(r, c.want, "%s", c.what);
  }
  // All joins from the table have been undone by now, so the error comes from the family and not
  // from a membership that already exists.
  TAP_EQ(group_opt(fd, MCAST_JOIN_GROUP, G, eth0, AF_INET6), -EINVAL, "MCAST_JOIN_GROUP of another family");
  // The short request form: group and interface address only.
  unsigned short_req[2] = {0xef010206u, BOARD0};
  TAP_EQ(sys_setsockopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, short_req, 8), 0, "the 8-byte request form");
  TAP_EQ(igmp_users(eth0, 0xef010206u), 1, "it joined on eth0");
  TAP_EQ(sys_setsockopt(fd, SOL_IP, IP_DROP_MEMBERSHIP, short_req, 8), 0, "and leaves by the same form");
  sys_close(fd);

  // The membership limit (igmp_max_memberships, 20).
  fd = udp();
  int ok = 0;
  for (unsigned i = 1; i <= 20; i++) ok += join(fd, 0xef020000u + i, eth0) == 0;
  TAP_EQ(ok, 20, "20 joins on one socket");
  TAP_EQ(join(fd, 0xef020000u + 21, eth0), -ENOBUFS, "the 21st join");
  TAP_EQ(drop(fd, 0xef020000u + 20, eth0), 0, "one left");
  TAP_EQ(join(fd, 0xef020000u + 21, eth0), 0, "then the 21st fits");
  // The expected 3 is the number of bytes written, "21" and the newline.
  TAP_EQ(write_file("/proc/sys/net/ipv4/igmp_max_memberships", "21\n"), 3, "igmp_max_memberships 21");
  TAP_EQ(join(fd, 0xef020000u + 20, eth0), 0, "a 21st membership under the larger setting");
  // The socket keeps the 21 memberships it has: lowering the setting throws none out, it only
  // makes the next join fail.
  TAP_EQ(write_file("/proc/sys/net/ipv4/igmp_max_memberships", "20\n"), 3, "igmp_max_memberships 20 again");
  TAP_EQ(join(fd, 0xef020000u + 22, eth0), -ENOBUFS, "and a 22nd is refused");
  int other = udp();
  TAP_EQ(join(other, 0xef020000u + 21, eth0), 0, "another socket has its own limit");
  TAP_EQ(igmp_users(eth0, 0xef020000u + 21), 2, "the device counts both joins");
  sys_close(other);
  sys_close(fd);
  TAP_EQ(igmp_users(eth0, 0xef020000u + 21), -1, "closing the sockets left the groups");
}

void check_source_options() {
  const unsigned S1 = PEER_A2, S2 = 0x0ae70105u;
  int fd = udp();
  TAP_EQ(source_opt(fd, IP_BLOCK_SOURCE, G, S1), -EINVAL, "blocking a source without a membership");
  TAP_EQ(join(fd, G, eth0), 0, "join 239.1.2.3");
  TAP_EQ(mcfilter_lines(), 0, "mcfilter: no source filters yet");
  TAP_EQ(source_opt(fd, IP_BLOCK_SOURCE, G, S1), 0, "IP_BLOCK_SOURCE 10.231.1.4");
  TAP_EQ(source_opt(fd, IP_BLOCK_SOURCE, G, S1), -EADDRNOTAVAIL, "blocking it twice");
  TAP_EQ(source_opt(fd, IP_UNBLOCK_SOURCE, G, 0x0ae70109u), -EADDRNOTAVAIL, "unblocking a source not blocked");
  // The plain join left the membership in exclude mode, and a single-source option of the other
  // mode cannot switch it.
  TAP_EQ(source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, G, S1), -EINVAL, "an include source on an exclude filter");
  TAP_EQ(source_opt(fd, IP_BLOCK_SOURCE, G, S2), 0, "IP_BLOCK_SOURCE 10.231.1.5");
  // A marker in the log for the mcfilter lines that follow, since other checks print the same file
  // under the same tag.
  printf("mcast: two blocked sources\n");
  print_file("/proc/net/mcfilter", "mcfilter");
  unsigned b[32];
  int len;
  TAP_EQ(get_msfilter(fd, G, 4, b, &len), 0, "IP_MSFILTER read");
  // The length reflects what was stored and not the room offered: 16 + 2 * 4 = 24. b[6] must still
  // hold the fill, as only two of the four places were used.
  tap_ok(len == 24 && b[2] == MODE_EXCLUDE && b[3] == 2 && b[4] == S1 && b[5] == S2 && b[6] == 0xeeeeeeeeu,
         "exclude filter of 2 sources, length 24 (len %d mode %u count %u)", len, b[2], b[3]);
  TAP_EQ(source_opt(fd, IP_UNBLOCK_SOURCE, G, S1), 0, "unblock 10.231.1.4");
  TAP_EQ(source_opt(fd, IP_UNBLOCK_SOURCE, G, S2), 0, "unblock 10.231.1.5");
  TAP_EQ(mcfilter_lines(), 0, "mcfilter: header only again");
  TAP_EQ(drop(fd, G, eth0), 0, "leave");

  // One at a time, up to igmp_max_msf (10) sources.
  const unsigned G6 = 0xef010206u;
  int ok = 0;
  // No join comes first: adding a source creates the membership in include mode. The repeated
  // source is tried after three, well under the limit, so that the duplicate is what gets
  // reported.
  for (unsigned i = 1; i <= 3; i++) ok += source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, G6, 0x0a000000u + i) == 0;
  TAP_EQ(source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, G6, 0x0a000002u), -EADDRNOTAVAIL, "a source listed already");
  for (unsigned i = 4; i <= 10; i++) ok += source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, G6, 0x0a000000u + i) == 0;
  TAP_EQ(ok, 10, "10 include sources one at a time");
  // The limit comes first: even a source listed already is refused.
  TAP_EQ(source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, G6, 0x0a00000bu), -ENOBUFS, "the 11th source");
  TAP_EQ(source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, G6, 0x0a000003u), -ENOBUFS, "at the limit, a listed one too");
  // Under a larger setting the list grows past its first 10 places and
  // keeps its order.
  TAP_EQ(write_file("/proc/sys/net/ipv4/igmp_max_msf", "20\n"), 3, "igmp_max_msf 20");
  TAP_EQ(source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, G6, 0x0a00000bu), 0, "then the 11th source fits");
  TAP_EQ(write_file("/proc/sys/net/ipv4/igmp_max_msf", "10\n"), 3, "igmp_max_msf 10 again");
  TAP_EQ(get_msfilter(fd, G6, 12, b, &len), 0, "IP_MSFILTER read with room for 12");
  bool in_order = len == 16 + 44 && b[3] == 11;
  for (unsigned i = 0; i < 11 && in_order; i++) in_order = b[4 + i] == 0x0a000001u + i;
  tap_ok(in_order, "11 include sources in the order added (len %d count %u)", len, b[3]);
  TAP_EQ(source_opt(fd, IP_DROP_SOURCE_MEMBERSHIP, G6, 0x0a00000bu), 0, "the 11th dropped");
  ok = 0;
  for (unsigned i = 1; i <= 9; i++) ok += source_opt(fd, IP_DROP_SOURCE_MEMBERSHIP, G6, 0x0a000000u + i) == 0;
  TAP_EQ(ok, 9, "9 of them dropped");
  TAP_EQ(mcfilter_lines(), 1, "mcfilter: one include source left");
  TAP_EQ(igmp_users(eth0, G6), 1, "still a member");
  TAP_EQ(source_opt(fd, IP_DROP_SOURCE_MEMBERSHIP, G6, 0x0a00000au), 0, "dropping the last source");
  TAP_EQ(igmp_users(eth0, G6), -1, "left the group with it");
  TAP_EQ(drop(fd, G6, eth0), -EADDRNOTAVAIL, "no membership is left to drop");

  // Whole filters.
  const unsigned five[5] = {0x0a000001u, 0x0a000002u, 0x0a000003u, 0x0a000004u, 0x0a000005u};
  TAP_EQ(set_msfilter(fd, G6, MODE_INCLUDE, 5, five), -EINVAL, "IP_MSFILTER without a membership");
  TAP_EQ(join(fd, G6, eth0), 0, "join 239.1.2.6");
  TAP_EQ(set_msfilter(fd, G6, 2, 1, five), -EINVAL, "IP_MSFILTER mode 2");
  // One more than igmp_max_msf, which is back at 10, so the whole filter is refused in one call.
  unsigned eleven[11];
  for (unsigned i = 0; i < 11; i++) eleven[i] = 0x0a000100u + i;
  TAP_EQ(set_msfilter(fd, G6, MODE_INCLUDE, 11, eleven), -ENOBUFS, "IP_MSFILTER with 11 sources");
  TAP_EQ(set_msfilter(fd, G6, MODE_INCLUDE, 5, five), 0, "IP_MSFILTER include 5 sources");
  // The count word reports all 5 sources although 2 fit, so a reader can tell that its buffer was
  // too small; the length covers the two that were copied, 16 + 8 = 24.
  TAP_EQ(get_msfilter(fd, G6, 2, b, &len), 0, "IP_MSFILTER read with room for 2");
  tap_ok(len == 24 && b[2] == MODE_INCLUDE && b[3] == 5 && b[4] == five[0] && b[5] == five[1] &&
             b[6] == 0xeeeeeeeeu,
         "2 of 5 copied, 5 reported, length 24 (len %d mode %u count %u)", len, b[2], b[3]);
  // The socket-address form.
  memset(gf_buf, 0xee, sizeof gf_buf);
  unsigned word = (unsigned)eth0;
  memcpy(gf_buf, &word, 4);
  ss128 g = ss(G6);
  memcpy(gf_buf + 4, &g, 128);
  word = 2;
  memcpy(gf_buf + 136, &word, 4);
  // Room for two sources: 140 + 256 = 396 bytes. The second starts at 140 + 128 = 268, and byte
  // 396 is the first that must keep its fill.
  len = 140 + 2 * 128;
  TAP_EQ(sys_getsockopt(fd, SOL_IP, MCAST_MSFILTER, gf_buf, &len), 0, "MCAST_MSFILTER read with room for 2");
  unsigned mode, count;
  memcpy(&mode, gf_buf + 132, 4);
  memcpy(&count, gf_buf + 136, 4);
  ss128 s0, s1;
  memcpy(&s0, gf_buf + 140, 128);
  memcpy(&s1, gf_buf + 268, 128);
  tap_ok(len == 396 && mode == MODE_INCLUDE && count == 5 && s0.family == AF_INET && s0.addr == five[0] &&
             s1.family == AF_INET && s1.addr == five[1] && s0.port == 0 && s0.rest[0] == 0 && gf_buf[396] == 0xee,
         "2 of 5 socket addresses, 5 reported, length 396 (len %d mode %u count %u)", len, mode, count);
  // A request claiming more room than its buffer has: only what the
  // buffer's length holds is written.
  memset(b, 0xee, sizeof b);
  b[0] = G6;
  b[1] = BOARD0;
  b[3] = 5;
  // 24 bytes hold the 16-byte header and two sources, while the count word claims five, which
  // would take 36. b[6] is the first word past the stated length.
  len = 24;
  TAP_EQ(sys_getsockopt(fd, SOL_IP, IP_MSFILTER, b, &len), 0, "IP_MSFILTER read: room for 5 claimed, 24 bytes given");
  tap_ok(len == 24 && b[3] == 5 && b[5] == five[1] && b[6] == 0xeeeeeeeeu,
         "2 copied, nothing past the buffer (len %d)", len);
  memset(gf_buf, 0xee, sizeof gf_buf);
  word = (unsigned)eth0;
  memcpy(gf_buf, &word, 4);
  memcpy(gf_buf + 4, &g, 128);
  word = 5;
  memcpy(gf_buf + 136, &word, 4);
  len = 396;
  TAP_EQ(sys_getsockopt(fd, SOL_IP, MCAST_MSFILTER, gf_buf, &len), 0,
         "MCAST_MSFILTER read: room for 5 claimed, 396 bytes given");
  tap_ok(len == 396 && gf_buf[396] == 0xee, "2 copied, nothing past the buffer (len %d)", len);
  // Reuses the buffer with nothing but the group's address changed, so the family is what the
  // refusal is about.
  ss128 v6 = ss(G6, AF_INET6);
  memcpy(gf_buf + 4, &v6, 128);
  len = 140;
  TAP_EQ(sys_getsockopt(fd, SOL_IP, MCAST_MSFILTER, gf_buf, &len), -EINVAL, "MCAST_MSFILTER read of another family");
  // Excluding nothing is what a plain join sets up, so the membership stays; including nothing,
  // tried further down, ends it.
  TAP_EQ(set_msfilter(fd, G6, MODE_EXCLUDE, 0, nullptr), 0, "IP_MSFILTER exclude nothing");
  TAP_EQ(get_msfilter(fd, G6, 2, b, &len), 0, "read back");
  tap_ok(len == 16 && b[2] == MODE_EXCLUDE && b[3] == 0, "exclude mode, no sources, length 16 (len %d)", len);
  TAP_EQ(igmp_users(eth0, G6), 1, "an empty exclude filter keeps the membership");
  TAP_EQ(mcfilter_lines(), 0, "and no source is left on the group");
  TAP_EQ(set_msfilter(fd, G6, MODE_INCLUDE, 0, nullptr), 0, "IP_MSFILTER include nothing");
  TAP_EQ(igmp_users(eth0, G6), -1, "left the group");
  TAP_EQ(get_msfilter(fd, G6, 2, b, &len), -EADDRNOTAVAIL, "IP_MSFILTER read without a membership");
  unsigned bad_group[4] = {0x0a000001u, BOARD0, 0, 0};
  len = 16;
  TAP_EQ(sys_getsockopt(fd, SOL_IP, IP_MSFILTER, bad_group, &len), -EINVAL, "IP_MSFILTER read of a unicast group");
  sys_close(fd);
}

void check_group_options() {
  const unsigned G7 = 0xef010207u, S1 = PEER_A2, S2 = 0x0ae70105u;
  int fd = udp();
  // This join creates the membership in include mode with one source, which is why blocking a
  // source is refused two lines on and why removing that source ends the membership.
  TAP_EQ(group_source_opt(fd, MCAST_JOIN_SOURCE_GROUP, G7, S1, eth0), 0, "MCAST_JOIN_SOURCE_GROUP");
  TAP_EQ(group_source_opt(fd, MCAST_JOIN_SOURCE_GROUP, G7, S1, eth0), -EADDRNOTAVAIL, "the same source again");
  TAP_EQ(group_source_opt(fd, MCAST_BLOCK_SOURCE, G7, S2, eth0), -EINVAL, "MCAST_BLOCK_SOURCE on an include filter");
  unsigned b[32];
  int len;
  TAP_EQ(get_msfilter(fd, G7, 4, b, &len), 0, "IP_MSFILTER read");
  tap_ok(b[2] == MODE_INCLUDE && b[3] == 1 && b[4] == S1, "include 10.231.1.4 only");
  TAP_EQ(group_source_opt(fd, MCAST_LEAVE_SOURCE_GROUP, G7, S1, eth0), 0, "MCAST_LEAVE_SOURCE_GROUP");
  TAP_EQ(group_opt(fd, MCAST_LEAVE_GROUP, G7, eth0), -EADDRNOTAVAIL, "its last source took the membership");
  TAP_EQ(group_opt(fd, MCAST_JOIN_GROUP, G7, eth0), 0, "MCAST_JOIN_GROUP");
  TAP_EQ(group_source_opt(fd, MCAST_BLOCK_SOURCE, G7, S2, eth0), 0, "MCAST_BLOCK_SOURCE");
  TAP_EQ(group_source_opt(fd, MCAST_UNBLOCK_SOURCE, G7, S2, eth0), 0, "MCAST_UNBLOCK_SOURCE");
  TAP_EQ(group_source_opt(fd, MCAST_UNBLOCK_SOURCE, G7, S2, eth0), -EADDRNOTAVAIL, "unblocking it again");
  // A wrong family in the source is reported as an address that is not available, unlike a wrong
  // family in the group, which gives EINVAL in check_memberships.
  TAP_EQ(group_source_opt(fd, MCAST_BLOCK_SOURCE, G7, S2, eth0, AF_INET6), -EADDRNOTAVAIL,
         "a source of another family");
  const unsigned two[2] = {S1, S2};
  TAP_EQ(set_group_filter(fd, G7, eth0, MODE_EXCLUDE, 2, two), 0, "MCAST_MSFILTER exclude 2 sources");
  TAP_EQ(get_msfilter(fd, G7, 4, b, &len), 0, "IP_MSFILTER read");
  tap_ok(len == 24 && b[2] == MODE_EXCLUDE && b[3] == 2 && b[4] == S1 && b[5] == S2, "exclude both (len %d)", len);
  // The socket joined this group on eth0 alone, and a filter belongs to a socket, group and device
  // together.
  TAP_EQ(set_group_filter(fd, G7, eth1, MODE_EXCLUDE, 2, two), -EINVAL, "MCAST_MSFILTER on an interface not joined");
  TAP_EQ(group_opt(fd, MCAST_LEAVE_GROUP, G7, eth0), 0, "MCAST_LEAVE_GROUP");
  TAP_EQ(mcfilter_lines(), 0, "leaving took its sources off the group");
  sys_close(fd);
}

// What /proc/net/igmp shows for memberships on eth0 and uplink01, and
// mcfilter's name cut to 6 characters.
void check_proc_files() {
  int a = udp(), b = udp();
  TAP_EQ(join(a, G, eth0), 0, "join 239.1.2.3 on eth0");
  TAP_EQ(join(b, G, eth0), 0, "and from a second socket");
  TAP_EQ(join(a, G, eth1), 0, "join 239.1.2.3 on uplink01");
  // b is a member on eth0 but not on the device that owns BOARD1, so the same group does not help
  // it there.
  TAP_EQ(source_opt(b, IP_BLOCK_SOURCE, G, PEER_A2, BOARD1), -EINVAL, "b has no membership on uplink01");
  TAP_EQ(source_opt(a, IP_BLOCK_SOURCE, G, PEER_A2, BOARD1), 0, "block 10.231.1.4 on uplink01");
  // At this point eth0 has two users of the group and uplink01 has one with a blocked source, so
  // the printed files show both a shared membership and a filter entry.
  printf("mcast: memberships on two devices\n");
  print_file("/proc/net/igmp", "igmp");
  print_file("/proc/net/mcfilter", "mcfilter");
  sys_close(a);
  sys_close(b);
  TAP_EQ(igmp_users(eth0, G), -1, "closing both left eth0's group");
  TAP_EQ(igmp_users(eth1, G), -1, "and uplink01's");
  TAP_EQ(mcfilter_lines(), 0, "and the source filter");

  // An address with the auto-join flag joins its group on its device.
  int nl = rtnl_open();
  TAP_EQ(rtnl_addr_add(nl, eth0, 0xef070707u, 32, IFA_F_MCAUTOJOIN), 0, "239.7.7.7 with auto-join on eth0");
  TAP_EQ(igmp_users(eth0, 0xef070707u), 1, "the group is joined");
  TAP_EQ(rtnl_addr_del(nl, eth0, 0xef070707u, 32), 0, "the address removed");
  TAP_EQ(igmp_users(eth0, 0xef070707u), -1, "the group is left");
  sys_close(nl);
}

// An addr of 0 accepts any local address and a port of 0 lets the kernel choose one. SO_REUSEADDR
// has to be set before the bind, as several receivers share one port. A failed bind closes the
// socket and gives -1.
int bound(unsigned addr, unsigned short port) {
  int fd = udp();
  int one = 1;
  sys_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in4 me = {AF_INET, port, addr, {}};
  if (sys_bind(fd, &me, sizeof me) < 0) {
    sys_close(fd);
    return -1;
  }
  return fd;
}

// Datagrams waiting on fd, by sender: from1 from BOARD0, from5 from BOARD0_B.
void drain(int fd, int *from1, int *from5) {
  *from1 = *from5 = 0;
  char buf[64];
  for (;;) {
    // flen is both input and output of the call, so it is set again for each datagram.
    // MSG_DONTWAIT makes the call fail once the queue is empty, which ends the loop.
    sockaddr_in4 from = {};
    int flen = sizeof from;
    if (sys_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, &from, &flen) < 0) break;
    if (from.addr == BOARD0) ++*from1;
    if (from.addr == BOARD0_B) ++*from5;
  }
}

// Three datagrams from each sender, so a receiver that accepts a sender counts exactly 3 of its
// datagrams and one that filters it counts 0. The pause at the end lets the copies arrive before
// the callers drain.
void send_round(int t1, int t5) {
  sockaddr_in4 to = {AF_INET, LOOP_PORT, G, {}};
  for (int i = 0; i < 3; i++) {
    sys_sendto(t1, "one", 3, 0, &to, sizeof to);
    sys_sendto(t5, "five", 4, 0, &to, sizeof to);
  }
  // Looped-back copies arrive through the receive softirq.
  vu_timespec32 ts = {0, 50000000};
  vu_syscall(NR_nanosleep, (long)&ts, 0);
}

// Looped-back multicast from eth0's two addresses.
void check_receiving() {
  int nl = rtnl_open();
  // The second address comes first, because t5 binds to it and r1 names it as a blocked source.
  TAP_EQ(rtnl_addr_add(nl, eth0, BOARD0_B, 24, 0), 0, "10.231.1.5/24 on eth0");
  sys_close(nl);
  int r1 = bound(0, LOOP_PORT), r2 = bound(0, LOOP_PORT), r3 = bound(0, LOOP_PORT);
  tap_ok(r1 >= 0 && r2 >= 0 && r3 >= 0, "three receivers on port %u", LOOP_PORT);
  TAP_EQ(join(r1, G, eth0), 0, "r1 joins 239.1.2.3");
  TAP_EQ(source_opt(r1, IP_BLOCK_SOURCE, G, BOARD0_B), 0, "r1 blocks 10.231.1.5");
  TAP_EQ(join(r3, G, eth0), 0, "r3 joins without a filter");
  // Each sender is bound to one of the two addresses, which makes that address the source of its
  // datagrams and lets drain tell them apart.
  int t1 = bound(BOARD0, 0), t5 = bound(BOARD0_B, 0);
  // Only the index is set: it fixes the outgoing device for the multicast, whatever the routes
  // say.
  ip_mreqn out = {0, 0, eth0};
  TAP_EQ(sys_setsockopt(t1, SOL_IP, IP_MULTICAST_IF, &out, sizeof out), 0, "sender 10.231.1.1 on eth0");
  TAP_EQ(sys_setsockopt(t5, SOL_IP, IP_MULTICAST_IF, &out, sizeof out), 0, "sender 10.231.1.5 on eth0");
  // Starts at -1 so that a read which stored nothing would not look like the expected 1.
  int flag = -1, flen = sizeof flag;
  sys_getsockopt(r2, SOL_IP, IP_MULTICAST_ALL, &flag, &flen);
  TAP_EQ(flag, 1, "receive-all-groups is on by default");

  send_round(t1, t5);
  int a, b;
  drain(r1, &a, &b);
  tap_ok(a == 3 && b == 0, "r1 gets only 10.231.1.1's datagrams (%d, %d)", a, b);
  drain(r2, &a, &b);
  tap_ok(a == 3 && b == 3, "r2, without a membership, gets both while receive-all is on (%d, %d)", a, b);
  drain(r3, &a, &b);
  tap_ok(a == 3 && b == 3, "r3 gets both (%d, %d)", a, b);

  // The three sockets change roles for the second round. The drains above emptied their queues, so
  // the next counts come from the new filters alone.
  int off = 0;
  TAP_EQ(sys_setsockopt(r2, SOL_IP, IP_MULTICAST_ALL, &off, sizeof off), 0, "r2 clears receive-all");
  TAP_EQ(set_msfilter(r1, G, MODE_EXCLUDE, 0, nullptr), 0, "r1 excludes nothing");
  unsigned only5[1] = {BOARD0_B};
  // r3 goes from exclude to include mode in one step; a whole-filter request may switch the mode,
  // unlike the single-source options.
  TAP_EQ(set_msfilter(r3, G, MODE_INCLUDE, 1, only5), 0, "r3 includes 10.231.1.5 only");
  send_round(t1, t5);
  drain(r1, &a, &b);
  tap_ok(a == 3 && b == 3, "r1 now gets both (%d, %d)", a, b);
  drain(r2, &a, &b);
  tap_ok(a == 0 && b == 0, "r2 gets nothing (%d, %d)", a, b);
  drain(r3, &a, &b);
  tap_ok(a == 0 && b == 3, "r3 gets only 10.231.1.5's (%d, %d)", a, b);
  const int all[] = {r1, r2, r3, t1, t5};
  for (int fd : all) sys_close(fd);
}

// --- The host's tests ------------------------------------------------------

int r1_from[2], r2_from[2];
// A slot counts as free while fd is zero or below, so the zero-initialised array starts out empty.
struct extra_sock {
  unsigned group;
  int fd;
};
extra_sock extras[16];
// -1 until the first "exclude2" creates the sockets; later ones use the same pair again.
int pair_fd[2] = {-1, -1};
int r2_fd = -1;

// Takes one datagram per call. If more are queued, poll reports the socket as readable again and
// serve_host comes back. Senders other than the two peers are read and not counted.
void count(int fd, int *from) {
  char buf[256];
  sockaddr_in4 src = {};
  int flen = sizeof src;
  if (sys_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, &src, &flen) < 0) return;
  if (src.addr == PEER_A) from[0]++;
  if (src.addr == PEER_A2) from[1]++;
}

// Finds the socket that belongs to a group, so separate commands about one group act on the same
// membership. With make set it creates the socket on first use and gives -1 when all 16 slots are
// taken. "leave" keeps the slot, and a later "join" of that group uses the socket again.
int extra_for(unsigned group, bool make) {
  for (extra_sock &e : extras)
    if (e.fd > 0 && e.group == group) return e.fd;
  if (!make) return -1;
  for (extra_sock &e : extras) {
    if (e.fd <= 0) {
      e.group = group;
      e.fd = udp();
      return e.fd;
    }
  }
  return -1;
}

// Two dotted quads after the command word.
bool two_addresses(const char *p, unsigned *a, unsigned *b) {
  // Both copies are zero-filled and take at most 19 characters, so they stay terminated; a longer
  // word is refused. With b null, one address is enough and whatever follows it is ignored.
  char first[20] = {}, second[20] = {};
  const char *sp = strchr(p, ' ');
  size_t n = sp ? (size_t)(sp - p) : strlen(p);
  if (n >= sizeof first) return false;
  memcpy(first, p, n);
  if (!parse_ip(first, a)) return false;
  if (!b) return true;
  if (!sp) return false;
  size_t m = strlen(sp + 1);
  if (m >= sizeof second) return false;
  memcpy(second, sp + 1, m);
  return parse_ip(second, b);
}

// Runs one command and leaves its answer in reply as text. r starts as -EINVAL, so an unknown word
// or an address that does not parse is answered with that error.
void command(const char *cmd, char *reply, size_t size) {
  unsigned g = 0, s = 0;
  int r = -EINVAL;
  if (strcmp(cmd, "counts") == 0) {
    snprintf(reply, size, "r1 a=%d b=%d r2 a=%d b=%d", r1_from[0], r1_from[1], r2_from[0], r2_from[1]);
    // Reading clears the counters, so each "counts" covers the time since the one before it.
    r1_from[0] = r1_from[1] = r2_from[0] = r2_from[1] = 0;
    return;
  }
  if (strncmp(cmd, "proc ", 5) == 0) {
    // Any name other than "igmp" and "uptime" selects mcfilter. The file goes straight into reply,
    // whose size limits what is sent.
    const char *path = strcmp(cmd + 5, "igmp") == 0     ? "/proc/net/igmp"
                       : strcmp(cmd + 5, "uptime") == 0 ? "/proc/uptime"
                                                        : "/proc/net/mcfilter";
    long n = read_file(path, reply, size);
    if (n < 0) snprintf(reply, size, "%ld", n);
    return;
  }
  if (strncmp(cmd, "mcall ", 6) == 0) {
    int v = cmd[6] == '1';
    r = (int)sys_setsockopt(r2_fd, SOL_IP, IP_MULTICAST_ALL, &v, sizeof v);
  } else if (strncmp(cmd, "join ", 5) == 0 && two_addresses(cmd + 5, &g, nullptr)) {
    r = join(extra_for(g, true), g, eth0);
  } else if (strncmp(cmd, "leave ", 6) == 0 && two_addresses(cmd + 6, &g, nullptr)) {
    int fd = extra_for(g, false);
    r = fd < 0 ? -EADDRNOTAVAIL : drop(fd, g, eth0);
  } else if (strncmp(cmd, "block ", 6) == 0 && two_addresses(cmd + 6, &g, &s)) {
    r = source_opt(extra_for(g, true), IP_BLOCK_SOURCE, g, s);
  } else if (strncmp(cmd, "unblock ", 8) == 0 && two_addresses(cmd + 8, &g, &s)) {
    r = source_opt(extra_for(g, true), IP_UNBLOCK_SOURCE, g, s);
  } else if (strncmp(cmd, "include ", 8) == 0 && two_addresses(cmd + 8, &g, &s)) {
    r = source_opt(extra_for(g, true), IP_ADD_SOURCE_MEMBERSHIP, g, s);
  } else if (strncmp(cmd, "exclude2 ", 9) == 0 && two_addresses(cmd + 9, &g, &s)) {
    r = 0;
    // The first error stops the remaining calls and becomes the answer, so 0 means that both
    // sockets joined and both block the source.
    for (int &fd : pair_fd) {
      if (fd < 0) fd = udp();
      if (!r) r = join(fd, g, eth0);
      if (!r) r = source_opt(fd, IP_BLOCK_SOURCE, g, s);
    }
  } else if (strncmp(cmd, "unblock1 ", 9) == 0 && two_addresses(cmd + 9, &g, &s)) {
    // The second socket goes on blocking the source. A device has to take a source as soon as one
    // of its sockets wants it, so this single change is enough to alter the device's filter.
    r = source_opt(pair_fd[0], IP_UNBLOCK_SOURCE, g, s);
  }
  snprintf(reply, size, "%d", r);
}

int serve_host() {
  int r1 = bound(0, DATA_PORT);
  r2_fd = bound(0, DATA_PORT);
  int ctl = bound(BOARD0, CONTROL_PORT);
  long j = join(r1, G, eth0), b = source_opt(r1, IP_BLOCK_SOURCE, G, PEER_A2);
  // Another membership without a filter keeps 10.231.1.4 wanted by the
  // device, so that R1's own filter is what keeps it out.
  int r3 = udp();
  long j3 = join(r3, G, eth0);
  printf("mcast_check: r1 joined %ld, blocked 10.231.1.4 %ld; r3 joined %ld\n", j, b, j3);
  printf("mcast_check: ready\n");
  // The loop uses these by position: 0 is the control socket, 1 and 2 the data sockets whose
  // counters "counts" reports.
  struct pollfd {
    int fd;
    short events, revents;
  } fds[3] = {{ctl, POLLIN, 0}, {r1, POLLIN, 0}, {r2_fd, POLLIN, 0}};
  static char reply[4096];
  for (;;) {
    long n = vu_syscall(NR_poll, (long)fds, 3, -1);
    if (n < 0) continue;
    // Data sockets are served before the control socket, so a datagram found in the same poll is
    // counted before a "counts" command is answered.
    if (fds[1].revents & POLLIN) count(r1, r1_from);
    if (fds[2].revents & POLLIN) count(r2_fd, r2_from);
    if (!(fds[0].revents & POLLIN)) continue;
    char cmd[128];
    sockaddr_in4 from = {};
    int flen = sizeof from;
    // One byte is held back for the terminator written below. A trailing newline is then removed,
    // so commands typed with a line-based tool match as well.
    long got = sys_recvfrom(ctl, cmd, sizeof cmd - 1, 0, &from, &flen);
    if (got <= 0) continue;
    cmd[got] = 0;
    if (got && cmd[got - 1] == '\n') cmd[got - 1] = 0;
    if (strcmp(cmd, "quit") == 0) {
      sys_sendto(ctl, "bye", 3, 0, &from, flen);
      break;
    }
    command(cmd, reply, sizeof reply);
    // The text of a /proc file can run over many lines, so the log gets a placeholder and the full
    // text goes to the sender alone.
    printf("mcast_check: %s -> %s\n", cmd, strncmp(cmd, "proc", 4) == 0 ? "(file)" : reply);
    sys_sendto(ctl, reply, (unsigned)strlen(reply), 0, &from, flen);
  }
  sys_power_off();
  return 0;
}

// Needs /proc to be mounted already; an unreadable command line selects the TAP checks.
bool host_mode() {
  static char line[1024];
  if (read_file("/proc/cmdline", line, sizeof line) < 0) return false;
  return strstr(line, "mcast=host") != nullptr;
}

// The request is 32 bytes, the current name in the first 16 and the new one in the last 16.
// Neither copy checks a length, so both names must fit 15 characters and their terminator. The
// socket serves only to carry the ioctl.
long rename_device(const char *from, const char *to) {
  int fd = udp();
  char r[32] = {};
  strcpy(r, from);
  strcpy(r + 16, to);
  long err = sys_ioctl(fd, SIOCSIFNAME, r);
  sys_close(fd);
  return err;
}

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  int nl = rtnl_open();
  // Decided before any device is touched, because the host's tests keep the name eth1 while the
  // checks need the longer one.
  bool host = host_mode();
  long e1 = if_set_up(0, "lo", true);
  // Done while the device is still down, since Linux may refuse to rename an interface that is up.
  // The lookups below then use the new name.
  long e2 = host ? 0 : rename_device("eth1", "uplink01");
  eth0 = if_index(0, "eth0");
  eth1 = if_index(0, host ? "eth1" : "uplink01");
  long e3 = rtnl_addr_add(nl, eth0, BOARD0, 24, 0);
  long e4 = rtnl_addr_add(nl, eth1, BOARD1, 24, 0);
  long e5 = if_set_up(0, "eth0", true);
  long e6 = if_set_up(0, host ? "eth1" : "uplink01", true);
  sys_close(nl);
  // Setup errors do not stop the run; each result is printed, so a failed step can be found in the
  // log ahead of the checks it upsets.
  printf("mcast_check: configured (lo %ld, rename %ld, addresses %ld %ld, up %ld %ld)\n", e1, e2, e3, e4, e5, e6);
  if (host) return serve_host();

  static const tap_case cases[] = {
      {"memberships", check_memberships},   {"source options 37-41", check_source_options},
      {"options 42-48", check_group_options}, {"/proc files and auto-join", check_proc_files},
      {"receiving", check_receiving},
  };
  return tap_run_cases(cases);
}
