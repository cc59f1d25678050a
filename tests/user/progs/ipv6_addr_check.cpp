// /init of the IPv6 address archive (on the PB42 board, eth0 without a link):
// the settings under /proc/sys/net/ipv6/conf with their handlers, the
// addresses in /proc/net/if_inet6, address messages with a listener on
// group 9, the address-label table, netconf and its notifications on group
// 25, the IPv6 part of link messages, the address ioctls of IPv6 sockets,
// peers and the group-joining address flag, the multicast and anycast
// dumps against /proc/net/igmp6 and /proc/net/anycast6, and the anycast
// socket options.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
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

// RTM_NEWNETCONF's number also appears as text: heard() prints messages that are not about
// addresses as "type 80 len N", and settings() searches for that string.
constexpr unsigned short RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_NEWADDR = 20,
                         RTM_DELADDR = 21, RTM_GETADDR = 22, RTM_GETMULTICAST = 58, RTM_GETANYCAST = 62,
                         RTM_NEWADDRLABEL = 72, RTM_DELADDRLABEL = 73,
                         RTM_GETADDRLABEL = 74, RTM_NEWNETCONF = 80, RTM_GETNETCONF = 82;
constexpr int GRP_IFADDR6 = 9, GRP_NETCONF6 = 25;

// One receive buffer for heard(), dump() and the replies read directly. A callback run by dump()
// gets a pointer into it, and dump() reads the message's length again after the callback returns,
// so a callback must not call heard() or dump() itself.
unsigned char buf[32768];
// The last result of heard(); the next call starts it afresh, so check it before draining again.
char text[8192];
char want[2048];
// Interface index of eth0, looked up by main() before the cases run. device_events() relies on it
// staying the same through a rename, when the name no longer leads to the device.
int eth0;

struct request : rtnl_request {
  using rtnl_request::rtnl_request;
  // Sends the request and returns what the kernel answered: 0, or a negated error that the cases
  // compare directly.
  int transact(int fd) { return rtnl_ack(fd, *this); }
};

// Messages queue on this socket from the moment it joins the group. Open it before the change
// under test, and drain it with heard() where earlier events could still be waiting.
int listener(int group) {
  int fd = rtnl_open();
  sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
  return fd;
}

void hex16(const unsigned char *a, char out[33]) {
  // Writes 32 digits and a terminator. Each step's terminator is overwritten by the next pair, so
  // just the last one, at out[32], remains.
  for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", a[i]);
}

// Eight bytes that follow the 16-byte netlink header. The attribute walks over address messages
// therefore start at offset 24.
struct ifaddrmsg6 {
  unsigned char family, plen, flags, scope;
  unsigned index;
};

request &addr_msg(request &r, const char *addr, unsigned char plen, int index, unsigned flags = 0) {
  // The flags byte in the header stays 0 and the flags travel in attribute 8, which has 32 bits:
  // 0x100, 0x400 and 0x800, which the cases send, would not fit in a byte. With flags 0 the
  // attribute is left out. The request comes back so that a caller can chain cacheinfo() or
  // transact().
  ifaddrmsg6 m = {10, plen, 0, 0, (unsigned)index};
  unsigned char a[16];
  parse_ip6(addr, a);
  r.bytes(&m, sizeof m).attr(2, a, 16);
  if (flags) r.attr(8, &flags, 4);
  return r;
}

// An address message as "new|del INDEX ADDR/PLEN scope S flags F" with
// its cache information's lifetimes.
void format_addr(const unsigned char *msg, char *out, size_t size) {
  auto *h = (const nlmsghdr *)msg;
  auto *m = (const ifaddrmsg6 *)(msg + 16);
  char hex[33] = "?";
  // Starts from the header's 8-bit flags; attribute 8, where present, replaces them with the full
  // 32-bit value.
  unsigned valid = 0, pref = 0, flags = m->flags;
  // Walks the attributes. The stored length counts the 4-byte attribute header but not the
  // padding, so the step is rounded up: a 5-byte attribute advances 8. A length under 4 ends the
  // walk, as a length of 0 would otherwise keep it at the same offset for good.
  for (unsigned off = 24; off + 4 <= h->len;) {
    unsigned short alen = *(const unsigned short *)(msg + off), type = *(const unsigned short *)(msg + off + 2);
    if (alen < 4) break;
    // Several attribute types can carry an address, and the last one in the message wins.
    // peers_and_groups() has to tell attribute 1 from attribute 2, so it does its own walk.
    if (type == 1 || type == 2 || type == 5 || type == 7) hex16(msg + off + 4, hex);
    if (type == 6) {
      // Within the cache information the preferred lifetime comes first and the valid one second.
      memcpy(&pref, msg + off + 4, 4);
      memcpy(&valid, msg + off + 8, 4);
    }
    if (type == 8) memcpy(&flags, msg + off + 4, 4);
    off += (alen + 3u) & ~3u;
  }
  // The lifetimes are printed signed, so an unlimited one, with its 32 bits set, shows as -1.
  snprintf(out, size, "%s %u %s/%u scope %u flags 0x%x valid %d pref %d",
           h->type == RTM_NEWADDR ? "new" : h->type == RTM_DELADDR ? "del" : "?", m->index, hex, m->plen, m->scope,
           flags, (int)valid, (int)pref);
}

void heard(int fd, char *out, size_t size) {
  // Drains what is queued and joins the messages with "|", for example "type 80 len 36|type 80 len
  // 44". It does not wait: an event the kernel raises later is missed, so the caller sleeps first
  // where a delay is expected. An empty result means that nothing was pending, which settings()
  // uses to prove silence.
  size_t pos = 0;
  out[0] = 0;
  long n;
  while ((n = sys_recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16) break;
      char line[256];
      if (h->type == RTM_NEWADDR || h->type == RTM_DELADDR)
        format_addr(buf + off, line, sizeof line);
      else
        snprintf(line, sizeof line, "type %u len %u", h->type, h->len);
      int k = snprintf(out + pos, size - pos, "%s%s", pos ? "|" : "", line);
      if (k > 0) pos += (size_t)k;
      // Messages in one datagram start on 4-byte boundaries, while len leaves the padding out.
      off += (h->len + 3) & ~3u;
    }
  }
}

// The messages a dump answers, each handed to fn; 0 at its end.
template <typename F>
int dump(request &r, F fn) {
  // The dump gets a socket of its own, so its messages cannot mix with the acknowledgements on a
  // caller's socket.
  int fd = rtnl_open();
  r.send(fd);
  for (;;) {
    long n = sys_recv(fd, buf, sizeof buf, 0);
    // A receive error or a fragment shorter than a netlink header ends the loop, and the function
    // returns -1. A dump counts as complete only when NLMSG_DONE was seen.
    if (n < 16) break;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      // The type is still readable after the close below, since h points into the static buffer
      // and not into the socket.
      if (h->len < 16 || h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        sys_close(fd);
        return h->type == NLMSG_DONE ? 0 : -1;
      }
      fn(buf + off);
      off += (h->len + 3) & ~3u;
    }
  }
  sys_close(fd);
  return -1;
}

// Leaves out as a terminated string even when the read fails, so callers that skip the result
// search an empty text. The result is passed on for those that check for an error such as -EIO.
long read_text(const char *path, char *out, size_t size) {
  long n = read_file(path, out, size - 1);
  out[n > 0 ? n : 0] = 0;
  return n;
}

// Matches whole lines: the length must agree before the bytes are compared, so a longer line that
// merely begins with the wanted text does not count. A last line without a newline is compared
// too. An unreadable file gives false, which a caller expecting 0 cannot tell from a missing line.
bool file_has_line(const char *path, const char *line) {
  static char f[8192];
  if (read_text(path, f, sizeof f) < 0) return false;
  size_t l = strlen(line);
  for (const char *p = f; *p;) {
    const char *e = strchr(p, '\n');
    size_t len = e ? (size_t)(e - p) : strlen(p);
    if (len == l && !memcmp(p, line, l)) return true;
    if (!e) break;
    p = e + 1;
  }
  return false;
}

// Returns the write's own result. For most settings a success is the length of the text, so
// "1400\n" gives 5.
long conf_write(const char *dev, const char *name, const char *value) {
  char path[96];
  snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/%s", dev, name);
  return write_file(path, value);
}
long conf_read(const char *dev, const char *name, char *out, size_t size) {
  char path[96];
  snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/%s", dev, name);
  return read_text(path, out, size);
}

void settings() {
  char v[64];
  struct {
    const char *name, *value;
  } defaults[] = {{"hop_limit", "64\n"},
                  {"mtu", "1280\n"},
                  {"router_solicitation_interval", "4\n"},
                  {"router_solicitation_delay", "1\n"},
                  {"mldv1_unsolicited_report_interval", "10000\n"},
                  {"mldv2_unsolicited_report_interval", "1000\n"},
                  {"temp_valid_lft", "604800\n"},
                  {"max_addresses", "16\n"},
                  {"accept_dad", "1\n"},
                  {"suppress_frag_ndisc", "1\n"}};
  static const char *const dirs[] = {"all", "default"};
  for (const char *dir : dirs) {
    for (auto &d : defaults) {
      conf_read(dir, d.name, v, sizeof v);
      TAP_STREQ(v, d.value, "%s/%s default", dir, d.name);
    }
  }
  vu_stat64 st;
  TAP_EQ(sys_stat64("/proc/sys/net/ipv6/conf/all/mc_forwarding", &st), 0, "mc_forwarding exists");
  // The mask drops the file-type bits and leaves the permissions.
  TAP_EQ(st.st_mode & 0777, 0444, "mc_forwarding is read-only");
  TAP_EQ(sys_stat64("/proc/sys/net/ipv6/conf/default/stable_secret", &st), 0, "stable_secret exists");
  TAP_EQ(st.st_mode & 0777, 0600, "stable_secret is 0600");
  TAP_EQ(conf_read("default", "stable_secret", v, sizeof v), -EIO, "an unset secret reads -EIO");
  TAP_EQ(conf_read("all", "stable_secret", v, sizeof v), -EIO, "all's secret always -EIO");
  // 12 is the 11 characters of the address and the newline.
  TAP_EQ(conf_write("eth0", "stable_secret", "2001:db8::1\n"), 12, "eth0's secret set");
  conf_read("eth0", "stable_secret", v, sizeof v);
  TAP_STREQ(v, "2001:0db8:0000:0000:0000:0000:0000:0001\n", "read back in full notation");
  TAP_EQ(conf_write("eth0", "stable_secret", "not an address\n"), -EIO, "other text: -EIO");
  conf_read("eth0", "stable_secret", v, sizeof v);
  TAP_STREQ(v, "2001:0db8:0000:0000:0000:0000:0000:0001\n", "and the secret stands");
  TAP_EQ(conf_write("all", "stable_secret", "2001:db8::2\n"), -EIO, "all refuses a secret");

  conf_read("eth0", "mtu", v, sizeof v);
  // For a device the bounds are 1280, the smallest MTU IPv6 allows, and the device's own MTU. With
  // 1500 on eth0, 1279 and 1501 each miss by one. The "all" directory has no device behind it,
  // which is why 9000 passes there.
  TAP_STREQ(v, "1500\n", "eth0's mtu starts at the device MTU");
  TAP_EQ(conf_write("eth0", "mtu", "1279\n"), -EINVAL, "1279 refused");
  TAP_EQ(conf_write("eth0", "mtu", "1501\n"), -EINVAL, "above the device MTU refused");
  TAP_EQ(conf_write("eth0", "mtu", "1400\n"), 5, "1400 taken");
  TAP_EQ(conf_write("all", "mtu", "9000\n"), 5, "all takes any value from 1280");
  conf_write("all", "mtu", "1280\n");
  conf_write("eth0", "mtu", "1500\n");

  // Text that is not a number is refused and changes nothing; blank text
  // is a silent no-op.
  TAP_EQ(conf_write("all", "forwarding", "yes\n"), -EINVAL, "forwarding 'yes': -EINVAL");
  TAP_EQ(conf_write("eth0", "disable_ipv6", "x\n"), -EINVAL, "disable_ipv6 'x': -EINVAL");
  TAP_EQ(conf_write("all", "ignore_routes_with_linkdown", "?\n"), -EINVAL, "linkdown '?': -EINVAL");
  conf_read("all", "forwarding", v, sizeof v);
  TAP_STREQ(v, "0\n", "forwarding unchanged");

  // Opened just before the write, so the first drain below holds what that write caused.
  int lis = listener(GRP_NETCONF6);
  // The result is 1 although two bytes were written. The proxy_ndp write further down returns the
  // usual 2, so the two expectations are not interchangeable.
  TAP_EQ(conf_write("all", "forwarding", "1\n"), 1, "forwarding 1 on all: the handler's result 1");
  conf_read("default", "forwarding", v, sizeof v);
  TAP_STREQ(v, "1\n", "default follows");
  conf_read("eth0", "forwarding", v, sizeof v);
  TAP_STREQ(v, "1\n", "eth0 follows");
  heard(lis, text, sizeof text);
  int devices = 0;
  // Counts the messages by their text. Moving on by one character after a hit makes strstr find
  // the next occurrence and not the same one again.
  for (const char *p = text; (p = strstr(p, "type 80")); p++) devices++;
  tap_diag("netconf messages: %s", text);
  TAP_EQ(devices >= 2, 1, "netconf messages for the changed devices and for all");
  TAP_EQ(conf_write("all", "forwarding", "1\n"), 1, "the same value again");
  heard(lis, text, sizeof text);
  TAP_STREQ(text, "", "no netconf message when nothing changed");
  // Puts forwarding back, then drains the messages this causes. Without the drain they would
  // appear in front of the proxy_ndp message, which is compared as the complete text.
  conf_write("all", "forwarding", "0\n");
  conf_write("default", "forwarding", "0\n");
  heard(lis, text, sizeof text);
  TAP_EQ(conf_write("eth0", "proxy_ndp", "1\n"), 2, "proxy_ndp on eth0");
  heard(lis, text, sizeof text);
  // 36 bytes are the 16-byte netlink header, 4 bytes for the netconf header with its padding, and
  // two 8-byte attributes: the interface index and the one value that changed.
  TAP_STREQ(text, "type 80 len 36", "one netconf message with the proxy attribute");
  conf_write("eth0", "proxy_ndp", "0\n");
  sys_close(lis);
}

void if_inet6() {
  // eth0's EUI-64 link-local address is usable once its probe went
  // unanswered for a second.
  sleep_ms(2500);
  // (The board's MAC address differs from run to run: the identifier's
  // middle is ff:fe.)
  static char f[4096];
  read_text("/proc/net/if_inet6", f, sizeof f);
  // Finds the first link-local address. The pointer is at the start of 32 hex digits, of which the
  // first 16 are the prefix fe80::/64 and the other 16 the interface identifier.
  const char *ll = strstr(f, "fe80000000000000");
  // Digits 22 to 25 are the identifier's fourth and fifth bytes, where EUI-64 puts ff:fe. The
  // columns from digit 32 on are index 2, prefix length 0x40 (64), link scope 0x20 and flags 0x80,
  // permanent and no longer tentative. The index is written out here, so the check needs eth0 to
  // be device 2.
  bool ok = ll && !strncmp(ll + 22, "fffe", 4) && !strncmp(ll + 32, " 02 40 20 80     eth0\n", 22);
  if (!tap_ok(ok, "eth0's EUI-64 link-local address after DAD")) tap_diag("if_inet6:\n%s", f);
  TAP_EQ(file_has_line("/proc/net/if_inet6", "00000000000000000000000000000001 01 80 10 80       lo"), 1,
         "lo's ::1 in /proc/net/if_inet6");
}

void many_addresses() {
  // More lines than one read returns: each address exactly once.
  int fd = rtnl_open();
  // An if_inet6 line takes 54 bytes with its newline, so 90 of them come to 4860 bytes, more than
  // a 4096-byte page.
  constexpr int N = 90;
  int added = 0;
  for (int i = 1; i <= N; i++) {
    char a[48];
    // The number goes in as hex: address 90 is 2001:db8:5::5a. The decoding below reads it back
    // the same way.
    snprintf(a, sizeof a, "2001:db8:5::%x", i);
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    // 0x02 asks for no duplicate address detection. The sum counts the requests answered with 0.
    added += addr_msg(r, a, 64, eth0, 0x02).transact(fd) == 0;
  }
  TAP_EQ(added, N, "90 addresses on eth0");
  static char f[16384];
  read_text("/proc/net/if_inet6", f, sizeof f);
  int seen[N + 1] = {};
  int lines = 0;
  // The search text is the first 29 of the 32 digits, so the last three hold the number: "05a"
  // gives 0, then 5, then 5 * 16 + 10 = 90. The step of 32 moves past the address just read.
  for (const char *p = f; (p = strstr(p, "20010db8000500000000000000000")); p += 32) {
    unsigned v = 0;
    for (int k = 29; k < 32; k++) v = v * 16 + (unsigned)(p[k] >= 'a' ? p[k] - 'a' + 10 : p[k] - '0');
    if (v >= 1 && v <= N) seen[v]++;
    lines++;
  }
  // The total alone would not notice one address shown twice and another lost. Counting the
  // numbers seen exactly once does.
  int once = 0;
  for (int i = 1; i <= N; i++) once += seen[i] == 1;
  TAP_EQ(lines, N, "90 lines");
  TAP_EQ(once, N, "each address once");
  // Removes the addresses again, so that the following cases read short files.
  for (int i = 1; i <= N; i++) {
    char a[48];
    snprintf(a, sizeof a, "2001:db8:5::%x", i);
    request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
    addr_msg(r, a, 64, eth0).transact(fd);
  }
  sys_close(fd);
}

void anycast6() {
  // A router joins the subnet-router anycast address of its link-local
  // prefix.
  TAP_EQ(conf_write("eth0", "forwarding", "1\n"), 1, "forwarding on eth0");
  // The columns of an anycast6 line: index, device name, address, and number of users, padded as
  // the file pads them. The text stays in want for the check after forwarding is turned off.
  snprintf(want, sizeof want, "%-4d %-15s %s %5d", eth0, "eth0", "fe800000000000000000000000000000", 1);
  TAP_EQ(file_has_line("/proc/net/anycast6", want), 1, "anycast6 shows fe80:: on eth0");
  conf_write("eth0", "forwarding", "0\n");
  TAP_EQ(file_has_line("/proc/net/anycast6", want), 0, "and forgets it when forwarding stops");
}

void addresses() {
  int fd = rtnl_open();
  int lis = listener(GRP_IFADDR6);
  // Clears what earlier cases left behind, because the comparisons below expect exactly one
  // message.
  heard(lis, text, sizeof text);
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    TAP_EQ(addr_msg(r, "2001:db8:1::1", 64, eth0, 0x02).transact(fd), 0, "2001:db8:1::1/64 nodad on eth0");
  }
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    // NLM_F_EXCL turns an existing address into an error. Without it and without NLM_F_REPLACE the
    // request would not say which outcome is meant.
    TAP_EQ(addr_msg(r, "2001:db8:1::1", 64, eth0, 0x02).transact(fd), -EEXIST, "again: -EEXIST");
  }
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    // cacheinfo() takes the preferred lifetime first and the valid one second. The next block
    // therefore asks for preferred 100 and valid 50, an address that would be preferred for longer
    // than it is valid.
    addr_msg(r, "2001:db8:1::7", 64, eth0).cacheinfo(0, 0);
    TAP_EQ(r.transact(fd), -EINVAL, "valid 0: -EINVAL");
  }
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    addr_msg(r, "2001:db8:1::7", 64, eth0).cacheinfo(100, 50);
    TAP_EQ(r.transact(fd), -EINVAL, "valid below preferred: -EINVAL");
  }
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    TAP_EQ(addr_msg(r, "2001:db8:1::7", 48, eth0, 0x100).transact(fd), -EINVAL, "0x100 off /64: -EINVAL");
  }
  // The announcement comes when address detection completes, some time after the acknowledgement,
  // so heard() needs this pause. The exact match below also shows that the refused requests
  // announced nothing.
  sleep_ms(100);
  heard(lis, text, sizeof text);
  // Flags 0x82 are permanent (0x80) and no detection (0x02); both lifetimes are unlimited.
  snprintf(want, sizeof want, "new %d 20010db8000100000000000000000001/64 scope 0 flags 0x82 valid -1 pref -1", eth0);
  TAP_STREQ(text, want, "group 9 heard the address at DAD completion");
  snprintf(want, sizeof want, "20010db8000100000000000000000001 %02x 40 00 82     eth0", eth0);
  TAP_EQ(file_has_line("/proc/net/if_inet6", want), 1, "its if_inet6 line");
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE);
    // A finite valid lifetime takes away the permanent flag, and a preferred lifetime of 0 makes
    // the address deprecated at once, so the flags expected below are 0x20 alone.
    addr_msg(r, "2001:db8:1::1", 64, eth0).cacheinfo(0, 300);
    TAP_EQ(r.transact(fd), 0, "replace with valid 300 and preferred 0");
  }
  // Read straight away: the expected text holds the full 300 seconds, and a pause of some seconds
  // here would let the count fall.
  heard(lis, text, sizeof text);
  snprintf(want, sizeof want, "new %d 20010db8000100000000000000000001/64 scope 0 flags 0x20 valid 300 pref 0", eth0);
  TAP_STREQ(text, want, "deprecated, counting down");
  {
    // No NLM_F_ACK is set. The kernel reports an error in any case, and that is the answer
    // transact() picks up.
    request r(RTM_GETADDR, NLM_F_REQUEST);
    addr_msg(r, "2001:db8:1::99", 128, 0);
    TAP_EQ(r.transact(fd), -EADDRNOTAVAIL, "get of an unknown address: -EADDRNOTAVAIL");
  }
  // The dump shows what if_inet6 shows.
  request d(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrmsg6 m = {10, 0, 0, 0, 0};
  d.bytes(&m, sizeof m);
  int lo_seen = 0, ours = 0;
  TAP_EQ(dump(d,
              [&](const unsigned char *msg) {
                char line[256];
                format_addr(msg, line, sizeof line);
                // Netlink numbers host scope 254, while /proc/net/if_inet6 shows the same scope as
                // 10, so the two texts cannot be compared column by column.
                if (strstr(line, "00000000000000000000000000000001/128 scope 254 flags 0x80")) lo_seen++;
                // The match stops after the scope because the valid lifetime is counting down by
                // now.
                if (strstr(line, "20010db8000100000000000000000001/64 scope 0")) ours++;
              }),
         0, "address dump");
  TAP_EQ(lo_seen, 1, "lo's ::1 with host scope 254");
  TAP_EQ(ours, 1, "eth0's address");
  {
    request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
    TAP_EQ(addr_msg(r, "2001:db8:1::1", 64, eth0).transact(fd), 0, "deleted");
  }
  {
    request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
    TAP_EQ(addr_msg(r, "2001:db8:1::1", 64, eth0).transact(fd), -EADDRNOTAVAIL, "deleted again: -EADDRNOTAVAIL");
  }
  heard(lis, text, sizeof text);
  TAP_EQ(strncmp(text, "del ", 4), 0, "group 9 heard the deletion");
  // While eth0 has no carrier an address stays tentative without 0x08.
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    TAP_EQ(addr_msg(r, "2001:db8:2::1", 64, eth0).transact(fd), 0, "2001:db8:2::1/64 with DAD");
  }
  sleep_ms(200);
  // Flags 0xc0 are permanent (0x80) and tentative (0x40). A failed detection would add 0x08 and
  // show c8.
  snprintf(want, sizeof want, "20010db8000200000000000000000001 %02x 40 00 c0     eth0", eth0);
  TAP_EQ(file_has_line("/proc/net/if_inet6", want), 1, "tentative and permanent, not failed");
  {
    request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
    addr_msg(r, "2001:db8:2::1", 64, eth0).transact(fd);
  }
  sys_close(lis);
  sys_close(fd);
}

// The (index, address) pairs of a dump of `type`, each "INDEX HEX", against
// the first and third columns of a /proc file: how many the dump gave and
// how many of them the file lacks (-1: the dump failed); also the count of
// file lines, so that either side having more shows.
struct pairs_match {
  int dumped, missing, lines;
};
pairs_match dump_against_file(unsigned short type, unsigned short attr, const char *path) {
  static char f[8192];
  // The file is read before the dump, so nothing may change the memberships between the two. The
  // text is static and stays in place while the callback searches it.
  read_text(path, f, sizeof f);
  pairs_match m = {0, 0, 0};
  // Counts the lines that end in a newline; the search below skips an unfinished last line in the
  // same way.
  for (const char *p = f; *p; m.lines++) {
    const char *e = strchr(p, '\n');
    if (!e) break;
    p = e + 1;
  }
  request d(type, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrmsg6 body = {10, 0, 0, 0, 0};
  d.bytes(&body, sizeof body);
  int r = dump(d, [&](const unsigned char *msg) {
    auto *h = (const nlmsghdr *)msg;
    auto *b = (const ifaddrmsg6 *)(msg + 16);
    char hex[33] = "";
    for (unsigned off = 24; off + 4 <= h->len;) {
      unsigned short alen = *(const unsigned short *)(msg + off), t = *(const unsigned short *)(msg + off + 2);
      if (alen < 4) break;
      // An attribute must have its 4-byte header and 16 address bytes to be used. If none fits,
      // hex stays empty and the message counts as missing.
      if (t == attr && alen >= 20) hex16(msg + off + 4, hex);
      off += (alen + 3u) & ~3u;
    }
    m.dumped++;
    bool found = false;
    for (const char *p = f; *p && !found;) {
      const char *e = strchr(p, '\n');
      if (!e) break;
      int index = 0;
      const char *q = p;
      while (*q >= '0' && *q <= '9') index = index * 10 + (*q++ - '0');
      while (*q == ' ') q++;
      while (*q && *q != ' ') q++;  // the device's name
      while (*q == ' ') q++;
      // A pair matches on index and on the 32 address digits. The dump's entry must also be a /128
      // with flags 0x80, so an entry with other values is reported as missing even when its
      // address is in the file.
      found = index == (int)b->index && hex[0] && !strncmp(q, hex, 32) && b->plen == 128 && b->flags == 0x80;
      p = e + 1;
    }
    if (!found) {
      tap_diag("%s lacks %u %s", path, b->index, hex);
      m.missing++;
    }
  });
  // A broken-off dump must not look like a match. -1 fails the callers' test for 0, however many
  // entries had arrived.
  if (r) m.missing = -1;
  return m;
}

// An address message with the local address (attribute 2) and a peer
// (attribute 1).
request &peer_msg(request &r, const char *local, const char *peer, unsigned char plen, unsigned flags) {
  ifaddrmsg6 m = {10, plen, 0, 0, (unsigned)eth0};
  unsigned char a[16], b[16];
  parse_ip6(local, a);
  parse_ip6(peer, b);
  // Unlike addr_msg(), this sends the flags attribute even when it is 0, and it sends both ends of
  // the link. The device is eth0 in each use.
  r.bytes(&m, sizeof m).attr(2, a, 16).attr(1, b, 16).attr(8, &flags, 4);
  return r;
}

// Looks for a line that starts with the destination and its prefix length, both in hex as the file
// shows them: "80" means /128. The space at the end of the search text closes the length column.
// Metric, flags and device are not compared.
bool route_line(const char *dst_hex, const char *plen_hex) {
  static char f[8192];
  read_text("/proc/net/ipv6_route", f, sizeof f);
  char want_start[40];
  snprintf(want_start, sizeof want_start, "%s %s ", dst_hex, plen_hex);
  for (const char *p = f; *p;) {
    if (!strncmp(p, want_start, strlen(want_start))) return true;
    const char *e = strchr(p, '\n');
    if (!e) break;
    p = e + 1;
  }
  return false;
}

void peers_and_groups() {
  int fd = rtnl_open();
  // A peer: attribute 2 is the address, attribute 1 the other end, which
  // gets a /128 route of its own.
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    TAP_EQ(peer_msg(r, "2001:db8:7::1", "2001:db8:7::2", 64, 0x02).transact(fd), 0, "2001:db8:7::1 peer 2001:db8:7::2");
  }
  snprintf(want, sizeof want, "20010db8000700000000000000000001 %02x 40 00 82     eth0", eth0);
  TAP_EQ(file_has_line("/proc/net/if_inet6", want), 1, "the local address in if_inet6");
  TAP_EQ(route_line("20010db8000700000000000000000002", "80"), 1, "a /128 route to the peer");
  request d(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrmsg6 m = {10, 0, 0, 0, 0};
  d.bytes(&m, sizeof m);
  int shown = 0;
  // Keeps the two address attributes apart, which format_addr() does not. The checks run inside
  // the callback and are skipped when no message matches, so the count after the dump is what
  // proves they ran.
  dump(d, [&](const unsigned char *msg) {
    auto *h = (const nlmsghdr *)msg;
    char local[33] = "", address[33] = "";
    for (unsigned off = 24; off + 4 <= h->len;) {
      unsigned short alen = *(const unsigned short *)(msg + off), t = *(const unsigned short *)(msg + off + 2);
      if (alen < 4) break;
      if (t == 2) hex16(msg + off + 4, local);
      if (t == 1) hex16(msg + off + 4, address);
      off += (alen + 3u) & ~3u;
    }
    if (!strcmp(local, "20010db8000700000000000000000001")) {
      shown++;
      TAP_STREQ(address, "20010db8000700000000000000000002", "the dump's attribute 1 is the peer");
      TAP_EQ(((const ifaddrmsg6 *)(msg + 16))->plen, 64, "with the prefix length asked for");
    }
  });
  TAP_EQ(shown, 1, "the dump shows the address once, with attribute 2");
  {
    request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
    TAP_EQ(peer_msg(r, "2001:db8:7::1", "2001:db8:7::2", 64, 0).transact(fd), 0, "deleted");
  }
  TAP_EQ(route_line("20010db8000700000000000000000002", "80"), 0, "and the peer's route with it");

  // 0x400 joins the address as a group first: a unicast one is no group,
  // and a group is no address, so the group is left again.
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    TAP_EQ(addr_msg(r, "2001:db8:8::1", 64, eth0, 0x400 | 0x02).transact(fd), -EINVAL, "0x400 on a unicast address: -EINVAL");
  }
  static char f[8192];
  read_text("/proc/net/if_inet6", f, sizeof f);
  // Searches for the bare digits and not a full line, so the address would be noticed whatever its
  // flags.
  TAP_EQ(strstr(f, "20010db8000800000000000000000001") == nullptr, 1, "and no address");
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    TAP_EQ(addr_msg(r, "ff0e::1234", 128, eth0, 0x400).transact(fd), -EADDRNOTAVAIL,
           "0x400 on a group: joined, then -EADDRNOTAVAIL from the add");
  }
  read_text("/proc/net/igmp6", f, sizeof f);
  TAP_EQ(strstr(f, "ff0e0000000000000000000000001234") == nullptr, 1, "and the group left again");
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    // 0x800 is ignored, not refused: the request succeeds, and the line below shows 82, the
    // permanent flag and 0x02.
    TAP_EQ(addr_msg(r, "2001:db8:8::1", 64, eth0, 0x800 | 0x02).transact(fd), 0, "flags outside the five are dropped");
  }
  snprintf(want, sizeof want, "20010db8000800000000000000000001 %02x 40 00 82     eth0", eth0);
  TAP_EQ(file_has_line("/proc/net/if_inet6", want), 1, "the address without them");
  {
    request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
    addr_msg(r, "2001:db8:8::1", 64, eth0).transact(fd);
  }
  // The group dump shows what igmp6 shows.
  pairs_match g = dump_against_file(RTM_GETMULTICAST, 7, "/proc/net/igmp6");
  TAP_EQ(g.missing, 0, "every group of the dump (58) is in igmp6");
  // No entry missing shows that the dump is contained in the file. Equal counts then rule out
  // extra lines on the file's side.
  TAP_EQ(g.dumped, g.lines, "and as many as igmp6 has lines (%d)", g.lines);
  TAP_EQ(g.dumped >= 4, 1, "ff02::1 on lo and eth0 at least");
  sys_close(fd);
}

// Anycast memberships through socket options 27 and 28.
constexpr int IPV6_JOIN_ANYCAST = 27, IPV6_LEAVE_ANYCAST = 28;
// The bytes handed to the socket options: a 16-byte address and the interface index right after
// it. The assertion below fixes the size at 20, without padding.
struct ipv6_mreq6 {
  unsigned char addr[16];
  int ifindex;
};
static_assert(sizeof(ipv6_mreq6) == 20);

// Index 0 names no device and leaves the choice to the kernel, which the cases use for a join by
// route and for a leave.
long anycast_opt(int fd, int opt, const char *addr, int ifindex) {
  ipv6_mreq6 m = {};
  parse_ip6(addr, m.addr);
  m.ifindex = ifindex;
  return sys_setsockopt(fd, IPPROTO_IPV6, opt, &m, sizeof m);
}

// Runs in a child because dropping the user id cannot be undone, and the parent needs its rights
// for the later cases. The error is returned positive since an exit status cannot be negative. 100
// marks a failed setuid and so cannot pass for EPERM. The second socket later joins the same
// address on the same device, so what differs is the privilege.
int unprivileged_join() {
  if (vu_syscall(NR_setuid, 1000) < 0) return 100;
  int s = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  return (int)-anycast_opt(s, IPV6_JOIN_ANYCAST, "2001:db8:6::55", eth0);
}

// Gives the users column when exactly one line has the address, 0 when there is none, and the
// negated number of lines when there are more: two lines give -2. A duplicate entry thus cannot
// pass for a user count.
int anycast_users(const char *hex) {
  static char f[4096];
  read_text("/proc/net/anycast6", f, sizeof f);
  int lines = 0, users = 0;
  for (const char *p = f; (p = strstr(p, hex)); p += 32) {
    lines++;
    users = 0;
    const char *q = p + 32;
    while (*q == ' ') q++;
    while (*q >= '0' && *q <= '9') users = users * 10 + (*q++ - '0');
  }
  return lines == 1 ? users : lines ? -lines : 0;
}

void anycast_options() {
  int s1 = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0), s2 = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  if (s1 < 0) {
    tap_skip("anycast options: no IPv6 datagram socket (%d)", s1);
    return;
  }
  int fd = rtnl_open();
  {
    request r(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    // This address gives eth0 the prefix 2001:db8:6::/64. The join of ::55 with index 0 finds its
    // device through that route, and the join on eth0 needs the address to be inside a prefix of
    // the device.
    TAP_EQ(addr_msg(r, "2001:db8:6::1", 64, eth0, 0x02).transact(fd), 0, "2001:db8:6::1/64 on eth0");
  }
  const char *any = "20010db8000600000000000000000055";
  // The refused joins come first, while s1 holds no membership, so the user counts below start
  // from nothing.
  TAP_EQ(anycast_opt(s1, IPV6_JOIN_ANYCAST, "2001:db8:99::1", 0), -EADDRNOTAVAIL, "no route, a host: -EADDRNOTAVAIL");
  TAP_EQ(anycast_opt(s1, IPV6_JOIN_ANYCAST, "2001:db8:6::1", eth0), -EINVAL, "an own address: -EINVAL");
  TAP_EQ(anycast_opt(s1, IPV6_JOIN_ANYCAST, "ff02::1", eth0), -EINVAL, "ff02::1: -EINVAL");
  TAP_EQ(anycast_opt(s1, IPV6_JOIN_ANYCAST, "2001:db8:77::1", eth0), -EADDRNOTAVAIL,
         "outside every prefix of a device that does not forward: -EADDRNOTAVAIL");
  TAP_EQ(run_in_child(unprivileged_join), EPERM, "an unprivileged caller: -EPERM");
  TAP_EQ(anycast_opt(s1, IPV6_JOIN_ANYCAST, "2001:db8:6::55", 0), 0, "the first socket joins 2001:db8:6::55 by route");
  TAP_EQ(anycast_opt(s2, IPV6_JOIN_ANYCAST, "2001:db8:6::55", eth0), 0, "the second on eth0");
  TAP_EQ(anycast_users(any), 2, "one anycast6 line with users 2");
  snprintf(want, sizeof want, "%-4d %-15s %s %5d", eth0, "eth0", any, 2);
  TAP_EQ(file_has_line("/proc/net/anycast6", want), 1, "in the file's format");
  TAP_EQ(route_line(any, "80"), 1, "a local route for it");
  static char f[8192];
  read_text("/proc/net/igmp6", f, sizeof f);
  // A solicited-node group is ff02::1:ff followed by the low 24 bits of the address. For
  // 2001:db8:6::55 these are 00:00:55, which gives ff02::1:ff00:55.
  TAP_EQ(strstr(f, "ff0200000000000000000001ff000055") != nullptr, 1, "its solicited-node group");
  pairs_match a = dump_against_file(RTM_GETANYCAST, 5, "/proc/net/anycast6");
  TAP_EQ(a.missing, 0, "every entry of the dump (62) is in anycast6");
  TAP_EQ(a.dumped, a.lines, "and as many as anycast6 has lines (%d)", a.lines);
  pairs_match g = dump_against_file(RTM_GETMULTICAST, 7, "/proc/net/igmp6");
  TAP_EQ(g.missing == 0 && g.dumped == g.lines, 1, "the group dump matches igmp6 again");
  // The first socket joined with index 0 and leaves naming eth0; the second does it the other way
  // round. Both forms must find the same membership. The route and the group have to last until
  // the second one has left.
  TAP_EQ(anycast_opt(s1, IPV6_LEAVE_ANYCAST, "2001:db8:6::55", eth0), 0, "the first leaves");
  TAP_EQ(anycast_users(any), 1, "users 1");
  TAP_EQ(route_line(any, "80"), 1, "the route stays");
  TAP_EQ(anycast_opt(s2, IPV6_LEAVE_ANYCAST, "2001:db8:6::55", 0), 0, "the second leaves with index 0");
  TAP_EQ(anycast_users(any), 0, "the line goes");
  TAP_EQ(route_line(any, "80"), 0, "the route goes");
  read_text("/proc/net/igmp6", f, sizeof f);
  TAP_EQ(strstr(f, "ff0200000000000000000001ff000055") == nullptr, 1, "and the solicited-node group");
  TAP_EQ(anycast_opt(s2, IPV6_LEAVE_ANYCAST, "2001:db8:6::55", 0), -ENOENT, "leaving again: -ENOENT");
  // Down keeps the entries; closing the socket drops its memberships.
  TAP_EQ(anycast_opt(s1, IPV6_JOIN_ANYCAST, "2001:db8:6::55", eth0), 0, "joined again");
  TAP_EQ(if_set_up(fd, "eth0", false), 0, "eth0 down");
  TAP_EQ(anycast_users(any), 1, "the entry stays while eth0 is down");
  // eth0 comes up again before the socket is closed, so the entry that then disappears does so
  // because of the close.
  if_set_up(fd, "eth0", true);
  sys_close(s1);
  TAP_EQ(anycast_users(any), 0, "closing the socket leaves");
  sys_close(s2);
  {
    request r(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
    // The answer is not checked: going down removes addresses, as device_events() tests, so this
    // one may be gone already.
    addr_msg(r, "2001:db8:6::1", 64, eth0).transact(fd);
  }
  sys_close(fd);
}

// Twelve bytes after the netlink header. The first attribute then starts at 28 with its data at
// 32, and after a 16-byte address the second starts at 48 with its data at 52. labels() uses these
// offsets directly.
struct ifaddrlblmsg {
  unsigned char family, reserved, plen, flags;
  unsigned index, seq;
};

// A lookup passes with_label as false, which leaves attribute 2 out; label is then unused.
request &label_msg(request &r, const char *prefix, unsigned char plen, unsigned label, bool with_label = true) {
  ifaddrlblmsg m = {10, 0, plen, 0, 0, 0};
  unsigned char a[16];
  parse_ip6(prefix, a);
  r.bytes(&m, sizeof m).attr(1, a, 16);
  if (with_label) r.attr(2, &label, 4);
  return r;
}

void labels() {
  char lines[1024];
  size_t pos = 0;
  lines[0] = 0;
  unsigned seq0 = 0;
  request d(RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrlblmsg m = {10, 0, 0, 0, 0, 0};
  d.bytes(&m, sizeof m);
  TAP_EQ(dump(d,
              [&](const unsigned char *msg) {
                auto *lm = (const ifaddrlblmsg *)(msg + 16);
                char hex[33];
                // Reads the prefix and the label at fixed offsets, not by walking the attributes,
                // so the dump must send the 16-byte prefix first and the label second.
                hex16(msg + 16 + 12 + 4, hex);
                unsigned label;
                memcpy(&label, msg + 16 + 12 + 20 + 4, 4);
                // Each entry carries the table's sequence number. The value kept here is the
                // starting point for the check after the changes.
                seq0 = lm->seq;
                int k = snprintf(lines + pos, sizeof lines - pos, "%s%s/%u %u", pos ? "|" : "", hex, lm->plen, label);
                if (k > 0) pos += (size_t)k;
              }),
         0, "label dump");
  // The entries run from the longest prefix to the shortest, so the first one that covers an
  // address is the most specific. ::1 meets its own /128 with label 0 before ::/0 with label 1.
  TAP_STREQ(lines,
            "00000000000000000000000000000001/128 0|00000000000000000000000000000000/96 3|"
            "00000000000000000000ffff00000000/96 4|20010000000000000000000000000000/32 6|"
            "20010010000000000000000000000000/28 7|3ffe0000000000000000000000000000/16 12|"
            "20020000000000000000000000000000/16 2|fec00000000000000000000000000000/10 11|"
            "fc000000000000000000000000000000/7 5|00000000000000000000000000000000/0 1",
            "the ten built-in entries in table order");
  int fd = rtnl_open();
  {
    request r(RTM_NEWADDRLABEL, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    TAP_EQ(label_msg(r, "2001:db8::", 32, 9).transact(fd), 0, "2001:db8::/32 label 9");
  }
  {
    request r(RTM_NEWADDRLABEL, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    // The label asked for is 10 while 9 is stored. An entry is identified by its prefix, so a
    // different label does not make it a new one.
    TAP_EQ(label_msg(r, "2001:db8::", 32, 10).transact(fd), -EEXIST, "the same entry without replace: -EEXIST");
  }
  {
    request r(RTM_NEWADDRLABEL, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
    TAP_EQ(label_msg(r, "2001:db8::", 32, 10).transact(fd), 0, "with replace");
  }
  unsigned seq1 = 0, got = 0;
  request d2(RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_DUMP);
  d2.bytes(&m, sizeof m);
  dump(d2, [&](const unsigned char *msg) {
    auto *lm = (const ifaddrlblmsg *)(msg + 16);
    seq1 = lm->seq;
    // The built-in 2001::/32 also has length 32 and starts with 0x20. The third byte tells them
    // apart: 0x0d in 2001:db8::, 0 in the built-in one.
    if (lm->plen == 32 && msg[16 + 12 + 4] == 0x20 && msg[16 + 12 + 4 + 2] == 0x0d)
      memcpy(&got, msg + 16 + 12 + 20 + 4, 4);
  });
  TAP_EQ(got, 10, "the label changed");
  // One step for the add and one for the replace. The refused request between them must not move
  // the number.
  TAP_EQ(seq1, seq0 + 2, "the sequence number moved twice");
  {
    request r(RTM_DELADDRLABEL, NLM_F_REQUEST | NLM_F_ACK);
    TAP_EQ(label_msg(r, "2001:db8::", 32, 10).transact(fd), 0, "deleted");
  }
  {
    request r(RTM_DELADDRLABEL, NLM_F_REQUEST | NLM_F_ACK);
    TAP_EQ(label_msg(r, "2001:db8::", 32, 10).transact(fd), -ESRCH, "deleting it again: -ESRCH");
  }
  {
    request r(RTM_NEWADDRLABEL, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    TAP_EQ(label_msg(r, "2001:db8::", 32, 0xFFFFFFFFu).transact(fd), -EINVAL, "label 0xFFFFFFFF: -EINVAL");
  }
  {
    request r(RTM_GETADDRLABEL, NLM_F_REQUEST);
    TAP_EQ(label_msg(r, "2001:db8::1", 64, 0, false).transact(fd), -EINVAL, "get with /64: -EINVAL");
  }
  int q = rtnl_open();
  request g(RTM_GETADDRLABEL, NLM_F_REQUEST);
  // Sent without transact(), because the reply itself is needed here and not just an error code.
  label_msg(g, "::1", 128, 0, false).send(q);
  long n = sys_recv(q, buf, sizeof buf, 0);
  // The expected label is 0, so the variable starts at a value that shows up as a failure if no
  // usable reply arrives.
  unsigned label = 99;
  if (n >= 16 + 12 + 20 + 8 && ((nlmsghdr *)buf)->type == RTM_NEWADDRLABEL) memcpy(&label, buf + 16 + 12 + 24, 4);
  TAP_EQ(label, 0, "get ::1: label 0");
  sys_close(q);
  sys_close(fd);
}

void netconf() {
  int q = rtnl_open();
  request r(RTM_GETNETCONF, NLM_F_REQUEST);
  // The family byte and its padding to 4 bytes, which puts the first attribute at offset 20.
  unsigned char ncm[4] = {10, 0, 0, 0};
  int idx = -1;
  r.bytes(ncm, 4).attr(1, &idx, 4);
  r.send(q);
  long n = sys_recv(q, buf, sizeof buf, 0);
  auto *h = (const nlmsghdr *)buf;
  TAP_EQ(n > 16 && h->type == RTM_NEWNETCONF, 1, "netconf get -1 answers");
  int attrs = 0;
  // Each attribute expected here is a 4-byte header and a 4-byte value, so the loop steps by 8
  // without reading lengths. Five of them make a message of 20 + 40 = 60 bytes.
  for (unsigned off = 20; off + 8 <= h->len; off += 8) attrs++;
  TAP_EQ(attrs, 5, "the index and the four values of all");
  sys_close(q);
  // The dump: the devices with IPv6 state, then all (-1), then default (-2).
  request d(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_DUMP);
  d.bytes(ncm, 4);
  int idx_list[32], n_idx = 0;
  TAP_EQ(dump(d,
              [&](const unsigned char *msg) {
                int v;
                // Takes the index from the first attribute's data at offset 24, so the kernel must
                // send the index before the values.
                memcpy(&v, msg + 20 + 4, 4);
                if (n_idx < 32) idx_list[n_idx++] = v;
              }),
         0, "netconf dump");
  TAP_EQ(n_idx >= 4, 1, "lo, eth0, all and default at least");
  // With too few entries the expression gives 0, which matches neither -1 nor -2, so a short dump
  // fails without an index before the array's start.
  TAP_EQ(n_idx >= 2 ? idx_list[n_idx - 2] : 0, -1, "all next to last");
  TAP_EQ(n_idx >= 1 ? idx_list[n_idx - 1] : 0, -2, "default last");
}

void link_part() {
  int fd = rtnl_open();
  // The IPv6 part of eth0's link message.
  request d(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  // A link message header of 16 bytes whose first byte, 10, is AF_INET6. The interface index is at
  // byte 4 of it, hence offset 20 in the answers, and the attributes begin at 32.
  unsigned char ifi[16] = {10};
  d.bytes(ifi, 16);
  // -1 means that the value was not found, which none of the checks below accepts.
  int conf8 = -1, stats0 = -1, icmp0 = -1, devices = 0;
  dump(d, [&](const unsigned char *msg) {
    auto *h = (const nlmsghdr *)msg;
    devices++;
    int index;
    memcpy(&index, msg + 20, 4);
    if (index != eth0) return;
    for (unsigned off = 32; off + 4 <= h->len;) {
      unsigned short alen, type;
      memcpy(&alen, msg + off, 2);
      memcpy(&type, msg + off + 2, 2);
      if (alen < 4) break;
      // The top two bits of a type are flags, one of them marking nested attributes. The mask
      // drops them before the comparison.
      if ((type & 0x3fff) == 12) {
        // The inner attributes are walked like the outer ones, but the end is that of the
        // enclosing attribute and not of the message.
        for (unsigned in = off + 4; in + 4 <= off + alen;) {
          unsigned short l2, t2;
          memcpy(&l2, msg + in, 2);
          memcpy(&t2, msg + in + 2, 2);
          if (l2 < 4) break;
          // Attribute 2 is an array of 4-byte values, so element 8 is 32 bytes into its data. The
          // two statistics arrays, types 3 and 6, have 8-byte elements.
          if (t2 == 2) memcpy(&conf8, msg + in + 4 + 8 * 4, 4);
          if (t2 == 3) {
            unsigned long long v;
            memcpy(&v, msg + in + 4, 8);
            stats0 = (int)v;
          }
          if (t2 == 6) {
            unsigned long long v;
            memcpy(&v, msg + in + 4, 8);
            icmp0 = (int)v;
          }
          in += (l2 + 3u) & ~3u;
        }
      }
      off += (alen + 3u) & ~3u;
    }
  });
  TAP_EQ(devices > 0, 1, "the link dump lists the devices with IPv6 state");
  // 4000 ms is the 4 seconds that settings() finds in router_solicitation_interval.
  TAP_EQ(conf8, 4000, "configuration index 8: the solicitation interval in ms");
  TAP_EQ(stats0, 36, "IPv6 statistics element 0");
  TAP_EQ(icmp0, 6, "ICMPv6 statistics element 0");
  // Token and mode requests.
  auto setlink = [&](int mode, bool token) {
    // Builds three levels: attribute 26 holds one attribute for the family, and that holds the
    // token (7) and the mode (8). The inner list is filled first, because the outer header needs
    // its final length. With both present it takes 20 + 8 = 28 bytes, and 32 with the family's
    // header, which fits both arrays.
    request r(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
    unsigned char hdr[16] = {0};
    memcpy(hdr + 4, &eth0, 4);
    r.bytes(hdr, 16);
    unsigned char nest[64];
    unsigned pos = 0;
    auto put = [&](unsigned short type, const void *p, unsigned short len) {
      unsigned short l = (unsigned short)(4 + len);
      memcpy(nest + pos, &l, 2);
      memcpy(nest + pos + 2, &type, 2);
      memcpy(nest + pos + 4, p, len);
      pos += (l + 3u) & ~3u;
    };
    unsigned char inner[48];
    unsigned ipos = 0;
    auto iput = [&](unsigned short type, const void *p, unsigned short len) {
      unsigned short l = (unsigned short)(4 + len);
      memcpy(inner + ipos, &l, 2);
      memcpy(inner + ipos + 2, &type, 2);
      memcpy(inner + ipos + 4, p, len);
      ipos += (l + 3u) & ~3u;
    };
    if (token) {
      unsigned char t[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
      iput(7, t, 16);
    }
    // 0 is a mode of its own, so a negative number stands for leaving the attribute out.
    if (mode >= 0) {
      unsigned char mm = (unsigned char)mode;
      iput(8, &mm, 1);
    }
    put(AF_INET6, inner, (unsigned short)ipos);  // the family inside IFLA_AF_SPEC
    r.attr(26, nest, pos);
    return r.transact(fd);
  };
  char v[16];
  conf_write("eth0", "accept_ra", "0\n");
  TAP_EQ(setlink(-1, true), -EINVAL, "a token with accept_ra 0: -EINVAL");
  // With accept_ra back at 1, the refusals below come from the request itself and not from this
  // setting.
  conf_write("eth0", "accept_ra", "1\n");
  conf_read("eth0", "accept_ra", v, sizeof v);
  TAP_EQ(setlink(3, false), -EINVAL, "mode 3: -EINVAL");
  TAP_EQ(setlink(-1, false), -EINVAL, "neither token nor mode: -EINVAL");
  TAP_EQ(setlink(1, false), 0, "mode 1 taken");
  TAP_EQ(setlink(0, false), 0, "mode 0 taken");
  sys_close(fd);
}

void ioctls() {
  int s = (int)sys_socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) {
    tap_skip("address ioctls: no IPv6 stream socket here (%d); the socket family dispatches them", s);
    return;
  }
  struct {
    unsigned char addr[16];
    unsigned plen;
    int index;
  } req = {};
  parse_ip6("2001:db8:9::1", req.addr);
  req.index = eth0;
  req.plen = 129;
  TAP_EQ(sys_ioctl(s, 0x8916, &req), -EINVAL, "add /129: -EINVAL");
  req.plen = 64;
  TAP_EQ(sys_ioctl(s, 0x8916, &req), 0, "add /64");
  req.plen = 48;
  // The address exists but with /64. The prefix length is part of the match, so the delete with
  // /48 finds nothing and the address is still there for the next one.
  TAP_EQ(sys_ioctl(s, 0x8936, &req), -EADDRNOTAVAIL, "delete with /48: -EADDRNOTAVAIL");
  req.plen = 64;
  TAP_EQ(sys_ioctl(s, 0x8936, &req), 0, "delete /64");
  TAP_EQ(sys_ioctl(s, 0x8918, &req), -ENODEV, "set destination: no SIT device, -ENODEV");
  // Address 1 lies in a page that is not mapped, so copying the request from it fails.
  TAP_EQ(sys_ioctl(s, 0x8916, (void *)1), -EFAULT, "a bad pointer: -EFAULT");
  sys_close(s);
}

void disable() {
  char v[16];
  TAP_EQ(conf_write("eth0", "disable_ipv6", "1\n"), 2, "disable_ipv6 on eth0");
  snprintf(want, sizeof want, " %02x ", eth0);
  static char f[8192];
  read_text("/proc/net/if_inet6", f, sizeof f);
  // The device's name appears on each of its lines, so its absence from the whole file covers
  // addresses of any scope.
  TAP_EQ(strstr(f, "eth0") == nullptr, 1, "eth0 holds no address");
  TAP_EQ(conf_write("eth0", "disable_ipv6", "0\n"), 2, "enabled again");
  conf_read("eth0", "disable_ipv6", v, sizeof v);
  TAP_STREQ(v, "0\n", "reads 0");
}

// Changes the name, the MTU or both: a null name or an MTU of 0 leaves that part out of the
// request. The device is given by index, at byte 4 of the header, so the call works whatever the
// device is called at the time.
int set_link(int index, const char *name, unsigned mtu) {
  int fd = rtnl_open();
  request r(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  unsigned char hdr[16] = {0};
  memcpy(hdr + 4, &index, 4);
  r.bytes(hdr, 16);
  if (name) r.str(3, name);
  if (mtu) r.attr(4, &mtu, 4);
  int err = r.transact(fd);
  sys_close(fd);
  return err;
}

void device_events() {
  int fd = rtnl_open();
  // eth0 stays down through the rename, both MTU changes and the rename back. It comes up again at
  // the end under its old name.
  TAP_EQ(if_set_up(fd, "eth0", false), 0, "eth0 down");
  static char f[8192];
  read_text("/proc/net/if_inet6", f, sizeof f);
  TAP_EQ(strstr(f, "eth0") == nullptr, 1, "down removes every address");
  TAP_EQ(exists("/proc/sys/net/ipv6/conf/eth0/mtu"), 1, "and keeps the settings");
  TAP_EQ(set_link(eth0, "wan6", 0), 0, "renamed wan6");
  TAP_EQ(exists("/proc/sys/net/ipv6/conf/wan6/mtu"), 1, "the settings moved to wan6");
  TAP_EQ(exists("/proc/sys/net/ipv6/conf/eth0"), 0, "and left eth0");
  // 1200 is under the 1280 bytes IPv6 needs, so the device loses its IPv6 state along with its
  // settings directory. The state made anew at 1500 takes its mtu from the device.
  TAP_EQ(set_link(eth0, nullptr, 1200), 0, "MTU 1200");
  TAP_EQ(exists("/proc/sys/net/ipv6/conf/wan6"), 0, "below 1280 the IPv6 state goes");
  TAP_EQ(set_link(eth0, nullptr, 1500), 0, "MTU 1500");
  TAP_EQ(exists("/proc/sys/net/ipv6/conf/wan6/mtu"), 1, "and comes back at 1280 or more");
  char v[16];
  conf_read("wan6", "mtu", v, sizeof v);
  TAP_STREQ(v, "1500\n", "with the device MTU");
  // Other cases write "eth0" into their paths, so the name has to be back before they run.
  set_link(eth0, "eth0", 0);
  if_set_up(fd, "eth0", true);
  sys_close(fd);
}

// A value the setting takes other than its current one, and the text it
// then reads.
void other_value(const char *name, const char *dir, const char *cur, char *v, size_t vsize, char *shown,
                 size_t ssize) {
  // Reads leading digits only. A setting that shows "-1" therefore counts as 0, and the value
  // tried for it is 1.
  int n = 0;
  for (const char *p = cur; *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
  if (!strcmp(name, "stable_secret")) {
    snprintf(v, vsize, "2001:db8::5\n");
    // The secret is the one setting whose shown text differs from the text written: it reads back
    // with its zeros filled in.
    snprintf(shown, ssize, "2001:0db8:0000:0000:0000:0000:0000:0005\n");
    return;
  }
  if (!strcmp(name, "mtu")) {
    // Within 1280 and, for a device, its MTU.
    n = n > 1280 ? 1280 : (!strcmp(dir, "all") || !strcmp(dir, "default")) ? 1400 : n;
  } else if (strstr(name, "unsolicited_report_interval")) {
    // Moving by 1 ms could be lost in the rounding. A step of 10 turns 1000 into 1010, which is
    // expected to read back unchanged.
    n += 10;  // milliseconds, kept in whole ticks
  } else {
    n += 1;
  }
  snprintf(v, vsize, "%d\n", n);
  snprintf(shown, ssize, "%d\n", n);
}

// Every writable setting of every directory as a shell script writes it,
// "echo V > FILE": the whole text is taken and V stored, and the old value
// goes back the same way. Last, as it turns IPv6 off and on everywhere.
void echo_writes() {
  // "all" stands last because a write there can reach the others: settings() shows forwarding
  // spreading from it to default and eth0.
  static const char *const dirs[] = {"eth0", "lo", "default", "all"};
  int settings = 0, taken = 0, restored = 0;
  for (const char *dir : dirs) {
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s", dir);
    int fd = (int)sys_open(path, O_RDONLY | O_DIRECTORY);
    static unsigned char d[4096];
    // One call has to return the whole directory, so 4096 bytes must be enough for its entries. If
    // the open failed, n is -1 and the loop is skipped; the count at the end then shows it.
    long n = fd >= 0 ? sys_getdents64(fd, d, sizeof d) : -1;
    sys_close(fd);
    for (long off = 0; off < n;) {
      unsigned short reclen;
      // In a directory entry the record length is at byte 16, after two 8-byte fields, and the
      // name at byte 19, after the type byte. The offset moves on before any continue below, so a
      // skipped entry cannot stall the loop.
      memcpy(&reclen, d + off + 16, 2);
      const char *name = (const char *)d + off + 19;
      off += reclen;
      snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/%s", dir, name);
      vu_stat64 st;
      // Leaves out "." and "..", and files without the owner's write bit, such as mc_forwarding
      // with mode 0444.
      if (name[0] == '.' || sys_stat64(path, &st) || !(st.st_mode & 0200)) continue;
      settings++;
      char old[64] = "", v[64], shown[64], now[64];
      bool secret = !strcmp(name, "stable_secret");
      read_text(path, old, sizeof old);
      other_value(name, dir, old, v, sizeof v, shown, sizeof shown);
      long r = echo_to(path, v);
      // This file is counted as writable but refuses every secret. It is the 1 taken off in the
      // totals below: 4 * 34 = 136 settings, 135 taken and restored.
      if (secret && !strcmp(dir, "all")) {
        TAP_EQ(r, -EIO, "echo to all/stable_secret is refused with -EIO");
        continue;
      }
      read_text(path, now, sizeof now);
      if (r == 0 && !strcmp(now, shown)) {
        taken++;
      } else {
        tap_diag("echo to %s: %ld, reads %s after %s", path, r, now, v);
      }
      // A secret once set stays set.
      if (secret || (r = echo_to(path, old)) == 0) {
        read_text(path, now, sizeof now);
        if (secret || !strcmp(now, old))
          restored++;
        else
          tap_diag("echo back to %s reads %s", path, now);
      } else {
        tap_diag("echo back to %s: %ld", path, r);
      }
    }
  }
  TAP_EQ(settings, 4 * 34, "34 writable settings in each of eth0, lo, default and all");
  TAP_EQ(taken, 4 * 34 - 1, "each takes echo's text whole and stores the value");
  TAP_EQ(restored, 4 * 34 - 1, "and the old value the same way");
  // Out of range stays refused through the same path.
  TAP_EQ(echo_to("/proc/sys/net/ipv6/conf/eth0/mtu", "1279\n"), -EINVAL, "echo 1279 > eth0/mtu: -EINVAL");
  TAP_EQ(echo_to("/proc/sys/net/ipv6/conf/all/forwarding", "yes\n"), -EINVAL,
         "echo yes > all/forwarding: -EINVAL");
}

// The order matters. if_inet6 expects the address eth0 got when main() brought it up, so it comes
// before the cases that take the device down, and echo_writes stays at the end.
const tap_case cases[] = {
    {"settings", settings},   {"if_inet6", if_inet6}, {"anycast6", anycast6},
    {"addresses and their messages", addresses}, {"peers, the group flag and the group dump", peers_and_groups},
    {"anycast memberships of sockets", anycast_options}, {"if_inet6 across reads", many_addresses},
    {"address labels", labels}, {"netconf", netconf}, {"the IPv6 part of link messages", link_part},
    {"address ioctls", ioctls}, {"disable_ipv6", disable}, {"device events", device_events},
    {"settings written as echo writes them", echo_writes},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  int fd = rtnl_open();
  // The index is needed by most cases, so it is found before they start. Bringing the devices up
  // gives them their addresses and starts the detection that if_inet6() waits for.
  eth0 = if_index(fd, "eth0");
  if_set_up(fd, "lo", true);
  if_set_up(fd, "eth0", true);
  sys_close(fd);
  tap_diag("eth0 is %d", eth0);
  return tap_run_cases(cases);
}
