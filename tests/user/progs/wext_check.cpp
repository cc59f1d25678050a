// /init of the wireless archive: loads the test wireless driver (wlan0,
// "ticks=10") and makes the wireless-extension requests as a program does,
// over a datagram socket: dispatch, privilege, ESSID, private requests and
// their descriptions, statistics and /proc/net/wireless, spy with
// thresholds. It listens on routing-netlink group 1 and decodes the
// events of attribute 11 that the requests and the driver's ticks send.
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
#include <vu/time.h>

namespace {

// Tests wireless extensions against a loadable test driver, on both the request side and the event
// side. main reads /proc/net/wireless before loading the driver, then opens a datagram socket for
// the requests and a netlink socket for the events. Cases fill an iwreq through req, send it with
// iw and compare the fields the kernel wrote back; drain_events turns the messages queued
// meanwhile into counts and text lines. The two cases that check events drain the socket first, so
// that what they count is their own.
constexpr int CAP_NET_ADMIN = 12;

struct iw_point {
  void *pointer;
  unsigned short length, flags;
};
struct iwreq {
  char name[16];
  union {
    char text[16];
    iw_point data;
    struct {
      int m;
      short e;
      unsigned char i, flags;
    } freq;
    int value;
  };
};
static_assert(sizeof(iwreq) == 32);

int sock, events;
unsigned char buf[8192];

long iw(unsigned cmd, iwreq *r) { return vu_syscall(NR_ioctl, sock, cmd, (long)r); }
iwreq req(const char *name) {
  iwreq r = {};
  strcpy(r.name, name);
  return r;
}

// The wireless events waiting on the group-1 socket, decoded one per line
// into out: "CMD LEN POINT-LENGTH payload-bytes".
int drain_events(char *out, size_t size, int *count_custom, int *count_thr) {
  // Returns the number of events seen, including those that go into a counter and get no line.
  // With a null counter such an event is printed like the others.
  size_t o = 0;
  int n_events = 0;
  for (;;) {
    // Without waiting, an empty queue ends the loop, so callers sleep first to let the events
    // arrive.
    long n = sys_recv(events, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(buf + off);
      if (h->len < 16) break;
      const unsigned char *m = buf + off;
      for (unsigned a = 32; a + 4 <= h->len;) {
        unsigned short alen, atype;
        memcpy(&alen, m + a, 2);
        memcpy(&atype, m + a + 2, 2);
        if (alen < 4) break;
        if ((atype & 0x3fff) == 11) {
          // The event begins at m + a + 4: two bytes of length, two of command, then at offset 4
          // the point's length and from offset 8 the payload. An ESSID of 11 characters gives elen
          // 19, hence 11 payload bytes.
          unsigned short elen, cmd;
          memcpy(&elen, m + a + 4, 2);
          memcpy(&cmd, m + a + 6, 2);
          n_events++;
          if (cmd == 0x8C02 && count_custom) (*count_custom)++;
          else if (cmd == 0x8B13 && count_thr) (*count_thr)++;
          else if (o < size) {
            unsigned short plen = 0;
            memcpy(&plen, m + a + 8, 2);
            o += snprintf(out + o, size - o, "%04x %u %u", cmd, elen, plen);
            for (unsigned i = 8; i < elen && o < size; i++)
              o += snprintf(out + o, size - o, "%c", m[a + 4 + i] >= 32 ? m[a + 4 + i] : '.');
            o += snprintf(out + o, size - o, "\n");
          }
        }
        a += (alen + 3u) & ~3u;
      }
      off += (h->len + 3) & ~3u;
    }
  }
  if (o < size) out[o] = 0;
  return n_events;
}

void dispatch() {
  iwreq r = req("wlan0");
  TAP_EQ(iw(0x8B01, &r), 0, "0x8B01 on wlan0 answers");
  TAP_STREQ(r.text, "IEEE 802.11bg", "with the handler's name");
  r = req("lo");
  TAP_EQ(iw(0x8B01, &r), -EOPNOTSUPP, "on lo it gives -122");
  r = req("nosuch0");
  TAP_EQ(iw(0x8B01, &r), -ENODEV, "on a missing device -19");
}

int unprivileged() {
  unsigned header[2] = {0x20080522, 0}, data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return 100;
  data[0] &= ~(1u << CAP_NET_ADMIN);
  data[1] &= ~(1u << CAP_NET_ADMIN);
  if (vu_syscall(NR_capset, (long)header, (long)data)) return 101;
  iwreq r = req("nosuch0");
  // The three refusals add up to 3, which fills bits 0 and 1; the readable name adds 4. One
  // refusal missing would give 2 | 4 = 6.
  int refused = (iw(0x8B1A, &r) == -EPERM) + (iw(0x8B2B, &r) == -EPERM) + (iw(0x8B35, &r) == -EPERM);
  r = req("wlan0");
  return refused | (iw(0x8B01, &r) == 0) << 2;
}

void privilege() {
  TAP_EQ(run_in_child(unprivileged), 7, "unprivileged: a set, 0x8B2B and 0x8B35 give -1 before the lookup");
}

void essid_and_events() {
  static char out[1024];
  drain_events(out, sizeof out, nullptr, nullptr);
  char essid[] = "router-test";
  iwreq r = req("wlan0");
  r.data.pointer = essid;
  r.data.length = sizeof essid - 1;
  TAP_EQ(iw(0x8B1A, &r), 0, "ESSID set");
  static char got[40];
  r = req("wlan0");
  r.data.pointer = got;
  r.data.length = 32;
  TAP_EQ(iw(0x8B1B, &r), 0, "ESSID get");
  TAP_EQ(r.data.length, 11, "returns its length");
  tap_ok(memcmp(got, "router-test", 11) == 0, "and the name");
  r.data.length = 5;
  TAP_EQ(iw(0x8B1B, &r), -E2BIG, "a get into 5 tokens gives -7");
  static char key[] = "0123456789";
  r = req("wlan0");
  r.data.pointer = key;
  r.data.length = 10;
  TAP_EQ(iw(0x8B2A, &r), 0, "encoding set");
  sleep_ms(100);
  int n = drain_events(out, sizeof out, nullptr, nullptr);
  TAP_EQ(n, 2, "two events on group 1");
  // The gets send no events. 19 is 8 header bytes plus the name; the encoding event is 8 bytes
  // long and gives the key's length, 10, without the key.
  TAP_STREQ(out, "8b1a 19 11router-test\n8b2a 8 10\n",
            "ESSID's with its point and payload, encoding's restricted to the header");
}

void privates_and_stats() {
  static unsigned char desc[16 * 24];
  iwreq r = req("wlan0");
  r.data.pointer = desc;
  r.data.length = 1;
  // The failed call still writes the needed count into length, so a program can retry with enough
  // room.
  TAP_EQ(iw(0x8B0D, &r), -E2BIG, "descriptions into a room of 1 give -7");
  TAP_EQ(r.data.length, 2, "and the count");
  r.data.length = 16;
  TAP_EQ(iw(0x8B0D, &r), 0, "0x8B0D answers");
  TAP_EQ(r.data.length, 2, "with two descriptions");
  TAP_STREQ((const char *)desc + 8, "set_value", "the first named set_value");
  TAP_STREQ((const char *)desc + 24 + 8, "get_value", "the second get_value");
  r = req("wlan0");
  r.value = 4711;
  TAP_EQ(iw(0x8BE0, &r), 0, "a private set of one int");
  // r is rebuilt with value 0, so 4711 can only come from the driver.
  r = req("wlan0");
  TAP_EQ(iw(0x8BE1, &r), 0, "and its get");
  TAP_EQ(r.value, 4711, "returns it");
  static unsigned char stats[32];
  r = req("wlan0");
  r.data.pointer = stats;
  r.data.length = 32;
  TAP_EQ(iw(0x8B0F, &r), 0, "0x8B0F answers");
  TAP_EQ(r.data.length, 32, "with the 32-byte statistics");
  static char text[1024];
  long n = read_file("/proc/net/wireless", text, sizeof text - 1);
  text[n > 0 ? n : 0] = 0;
  tap_ok(strstr(text, "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n") == text,
         "/proc/net/wireless starts with its header");
  tap_ok(strstr(text, " wlan0: 0000 ") != nullptr, "and lists wlan0");
}

void spy_and_ticks() {
  static unsigned char addrs[3 * 16];
  memset(addrs, 0, sizeof addrs);
  for (int i = 0; i < 3; i++) {
    // An address entry is 16 bytes: the family in bytes 0 and 1, high byte first, then the
    // hardware address in bytes 2 to 7. Its last byte becomes a8, a9 and aa.
    addrs[i * 16 + 1] = 1;
    static const unsigned char peer[6] = {0x02, 0, 0, 0, 0, 0xa8};
    memcpy(addrs + i * 16 + 2, peer, 6);
    addrs[i * 16 + 7] = (unsigned char)(0xa8 + i);
  }
  iwreq r = req("wlan0");
  r.data.pointer = addrs;
  r.data.length = 3;
  TAP_EQ(iw(0x8B10, &r), 0, "spy on 3 addresses");
  static unsigned char thr[28];
  memset(thr, 0, sizeof thr);
  // The record is a 16-byte address, then three 4-byte qualities: current, low and high. Byte 1 of
  // a quality is the level, so the low threshold 60 lies at 21 and the high one, 120, at 25.
  thr[16 + 4 + 1] = 60;
  thr[16 + 8 + 1] = 120;
  r = req("wlan0");
  r.data.pointer = thr;
  r.data.length = 1;
  TAP_EQ(iw(0x8B12, &r), 0, "thresholds 60 and 120");
  static char out[2048];
  drain_events(out, sizeof out, nullptr, nullptr);
  TAP_EQ(if_set_up(sock, "wlan0", true), 0, "wlan0 up starts the driver's 10 ticks");
  sleep_ms(500);
  int custom = 0, thr_events = 0;
  drain_events(out, sizeof out, &custom, &thr_events);
  TAP_EQ(custom, 10, "ten custom events");
  TAP_EQ(thr_events, 4, "one threshold event per crossing: 4");
  static unsigned char got[8 * 20];
  r = req("wlan0");
  r.data.pointer = got;
  r.data.length = 8;
  TAP_EQ(iw(0x8B11, &r), 0, "get spy");
  TAP_EQ(r.data.length, 3, "returns the 3 addresses");
  tap_ok(got[1] == 1 && got[16 + 1] == 1 && got[32 + 7] == 0xaa, "as family 1, the third 02:00:00:00:00:aa");
  // The answer holds the 3 addresses first, 48 bytes, then 4 bytes of quality for each. The third
  // quality starts at 48 + 8 = 56, with the level at byte 1 and the updated bits at byte 3.
  TAP_EQ(got[48 + 8 + 1], 80, "whose quality has the last level");
  TAP_EQ(got[48 + 8 + 3] & 7, 7, "updated");
  // The previous get overwrote length with 3, so the room is given again. Reading also reset the
  // updated bits, which this get shows.
  r.data.length = 8;
  TAP_EQ(iw(0x8B11, &r), 0, "a second get");
  TAP_EQ(got[48 + 8 + 3] & 7, 0, "finds the updated bits cleared");
}

const tap_case cases[] = {
    {"dispatch", dispatch},
    {"privilege", privilege},
    {"ESSID and events", essid_and_events},
    {"private requests and statistics", privates_and_stats},
    {"spy and ticks", spy_and_ticks},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  // Before the driver there is no wireless device: the header alone.
  static char text[512];
  // Must come before the driver is loaded, since wlan0 then adds a line. The 162 bytes expected
  // below are the two header lines of 81 characters each.
  long t = read_file("/proc/net/wireless", text, sizeof text - 1);
  text[t > 0 ? t : 0] = 0;
  bool header_only = t == 162;
  long fd = sys_open("/lib/modules/vtest_wlan.ko", O_RDONLY);
  long loaded = vu_syscall(NR_finit_module, fd, (long)"ticks=10", 0);
  if (loaded) {
    printf("wext_check: loading the driver gave %ld\n", loaded);
    return 1;
  }
  sock = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  events = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  // Port 0 lets the kernel choose one, and the group mask 1 selects group 1. Binding comes before
  // the cases, as events sent earlier would be lost.
  sockaddr_nl a = {AF_NETLINK, 0, 0, 1};
  sys_bind(events, &a, sizeof a);
  tap_ok(header_only, "without wireless devices /proc/net/wireless holds its header alone (%ld bytes)", t);
  return tap_run_cases(cases);
}
