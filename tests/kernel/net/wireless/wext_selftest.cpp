// Wireless-extension requests on a test device with a handler table, made
// through a datagram socket's ioctl as a program makes them: dispatch and
// privilege, variable-length arguments, commits, private requests, the
// statistics request and file, event checks and spy thresholds.
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/net.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/capability.h>
#include <veska/fiemap.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/wireless.h>

#include "file_text.h"
#include "log_search.h"
#include "netdev_test_dev.h"
#include "sysfs_mount.h"

namespace {

struct wl_state {
  int essid_len;          // tokens the last set handed over
  char essid[33];
  int commits;
  int set_result;         // what the ESSID set answers
  u16 get_len;            // what the nickname get claims to return
  iw_statistics stats;
  iw_spy_data spy;
  iw_public_data pub;
  u8 priv_fixed[8];
  char priv_var[40];
  int priv_var_len;
} wl;

int wl_commit(net_device *, iw_request_info *, iwreq_data *, char *) {
  wl.commits++;
  return 0;
}
int wl_name(net_device *, iw_request_info *, iwreq_data *w, char *) {
  strcpy(w->name, "IEEE 802.11bg");
  return 0;
}
int wl_set_essid(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
  wl.essid_len = w->essid.length;
  memcpy(wl.essid, extra, w->essid.length);
  return wl.set_result;
}
int wl_get_nick(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
  w->data.length = wl.get_len;
  memset(extra, 'n', wl.get_len);
  return 0;
}
int wl_set_encodeext(net_device *, iw_request_info *, iwreq_data *, char *) { return 0; }
iw_statistics *wl_stats(net_device *) { return &wl.stats; }

// Private 0x8BE0 sets 8 fixed bytes (inside the record), 0x8BE1 gets up to 40 chars.
int wl_priv_set(net_device *, iw_request_info *, iwreq_data *, char *extra) {
  memcpy(wl.priv_fixed, extra, 8);
  return 0;
}
int wl_priv_get(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
  memcpy(extra, wl.priv_var, sizeof wl.priv_var);
  w->data.length = (u16)wl.priv_var_len;
  return 0;
}

iw_handler wl_standard[0x36];
const iw_handler wl_private[] = {wl_priv_set, wl_priv_get};
const iw_priv_args wl_priv_args[] = {
    {0x8BE0, IW_PRIV_SIZE_FIXED | 0x1000 | 8, 0, "setkey"},
    {0x8BE1, 0, 0x2000 | 40, "getnote"},
};
iw_handler_def wl_def;

net_device *wl_dev() {
  memset(&wl, 0, sizeof wl);
  wl_standard[0] = wl_commit;
  wl_standard[0x01] = wl_name;
  wl_standard[0x10] = iw_handler_set_spy;
  wl_standard[0x11] = iw_handler_get_spy;
  wl_standard[0x12] = iw_handler_set_thrspy;
  wl_standard[0x13] = iw_handler_get_thrspy;
  wl_standard[0x1A] = wl_set_essid;
  wl_standard[0x1D] = wl_get_nick;
  wl_standard[0x34] = wl_set_encodeext;
  wl_def = {wl_standard, 0x36, 2, 2, wl_private, wl_priv_args, wl_stats};
  net_device *dev = test_netdev_alloc("wl%d");
  if (!dev) return nullptr;
  dev->wireless_handlers = &wl_def;
  wl.pub.spy_data = &wl.spy;
  dev->wireless_data = &wl.pub;
  rtnl_guard g;
  if (register_netdevice(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  (void)dev_open(dev);
  return dev;
}

long sock_fd = -1;
long iw(unsigned cmd, iwreq *r) {
  if (sock_fd < 0) sock_fd = sys_socket(AF_INET, SOCK_DGRAM, 0);
  return sys_ioctl((unsigned)sock_fd, cmd, U(r));
}
iwreq req(const char *name) {
  iwreq r = {};
  strcpy(r.ifr_name, name);
  return r;
}

}  // namespace

SELFTEST(wext, dispatch_and_variable_length) {
  net_device *dev = wl_dev();
  ASSERT_TRUE(dev);
  iwreq r = req(dev->name);
  EXPECT_EQ(iw(SIOCGIWNAME, &r), 0);
  EXPECT_STREQ(r.u.name, "IEEE 802.11bg");
  r = req("lo");
  EXPECT_EQ(iw(SIOCGIWNAME, &r), -EOPNOTSUPP);
  r = req("nosuch0");
  EXPECT_EQ(iw(SIOCGIWNAME, &r), -ENODEV);

  // A 32-byte name ending in 0 reaches the handler as 31 tokens.
  static char essid[40];
  memset(essid, 'e', sizeof essid);
  essid[31] = 0;
  r = req(dev->name);
  r.u.essid.pointer = U(essid);
  r.u.essid.length = 32;
  EXPECT_EQ(iw(SIOCSIWESSID, &r), 0);
  EXPECT_EQ(wl.essid_len, 31);
  essid[31] = 'e';
  r.u.essid.length = 33;  // 32 and the terminator
  EXPECT_EQ(iw(SIOCSIWESSID, &r), 0);
  EXPECT_EQ(wl.essid_len, 32);
  r.u.essid.length = 34;
  EXPECT_EQ(iw(SIOCSIWESSID, &r), -EFAULT);
  r.u.essid.pointer = 0;
  r.u.essid.length = 3;
  EXPECT_EQ(iw(SIOCSIWESSID, &r), -EFAULT);

  // A handler asking for a commit gets exactly one, and the commit's result.
  wl.set_result = -EINPROGRESS;
  r.u.essid.pointer = U(essid);
  r.u.essid.length = 4;
  EXPECT_EQ(iw(SIOCSIWESSID, &r), 0);
  EXPECT_EQ(wl.commits, 1);
  wl.set_result = 0;

  // A get whose buffer is smaller than the result: -E2BIG; no buffer: -EFAULT.
  static char nick[64];
  wl.get_len = 20;
  r = req(dev->name);
  r.u.data.pointer = U(nick);
  r.u.data.length = 10;
  EXPECT_EQ(iw(SIOCGIWNICKN, &r), -E2BIG);
  r.u.data.length = 32;
  EXPECT_EQ(iw(SIOCGIWNICKN, &r), 0);
  EXPECT_EQ(r.u.data.length, 20);
  EXPECT_EQ(nick[19], 'n');
  r.u.data.pointer = 0;
  EXPECT_EQ(iw(SIOCGIWNICKN, &r), -EFAULT);

  // The extended key record must hold the key its byte 38 announces.
  static u8 ext[104];
  memset(ext, 0, sizeof ext);
  ext[38] = 0;
  ext[39] = 16;  // 16 key bytes: 56 in all
  r = req(dev->name);
  r.u.data.pointer = U(ext);
  r.u.data.length = 50;
  EXPECT_EQ(iw(SIOCSIWENCODEEXT, &r), -EFAULT);
  r.u.data.length = 56;
  EXPECT_EQ(iw(SIOCSIWENCODEEXT, &r), 0);
  test_netdev_destroy(dev);
}

SELFTEST(wext, privilege_before_lookup) {
  cred *c = prepare_creds();
  ASSERT_TRUE(c);
  cap_lower(c->cap_effective, CAP_NET_ADMIN);
  const cred *saved = override_creds(c);
  iwreq r = req("nosuch0");
  EXPECT_EQ(iw(SIOCSIWESSID, &r), -EPERM);
  EXPECT_EQ(iw(SIOCGIWENCODE, &r), -EPERM);
  EXPECT_EQ(iw(SIOCGIWENCODEEXT, &r), -EPERM);
  EXPECT_EQ(iw(SIOCGIWNAME, &r), -ENODEV);
  revert_creds(saved);
  put_cred(c);
}

SELFTEST(wext, private_requests_and_statistics) {
  net_device *dev = wl_dev();
  ASSERT_TRUE(dev);
  static iw_priv_args got[4];
  iwreq r = req(dev->name);
  r.u.data.pointer = U(got);
  r.u.data.length = 1;
  EXPECT_EQ(iw(SIOCGIWPRIV, &r), -E2BIG);
  EXPECT_EQ(r.u.data.length, 2);
  r.u.data.length = 4;
  EXPECT_EQ(iw(SIOCGIWPRIV, &r), 0);
  EXPECT_EQ(r.u.data.length, 2);
  EXPECT_STREQ(got[1].name, "getnote");

  // A fixed argument that fits travels inside the record itself.
  static u8 key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  r = req(dev->name);
  memcpy(&r.u, key, 8);
  EXPECT_EQ(iw(0x8BE0, &r), 0);
  EXPECT_EQ(memcmp(wl.priv_fixed, key, 8), 0);
  static char note[40];
  strcpy(wl.priv_var, "a note of the driver");
  wl.priv_var_len = 21;
  r = req(dev->name);
  r.u.data.pointer = U(note);
  r.u.data.length = 40;
  EXPECT_EQ(iw(0x8BE1, &r), 0);
  EXPECT_STREQ(note, "a note of the driver");

  wl.stats.qual = {70, 200, 160, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM};
  wl.stats.discard.retries = 3;
  static iw_statistics st;
  r = req(dev->name);
  r.u.data.pointer = U(&st);
  r.u.data.length = 32;
  EXPECT_EQ(iw(SIOCGIWSTATS, &r), 0);
  EXPECT_EQ(r.u.data.length, 32);
  EXPECT_EQ(st.qual.level, 200);

  ASSERT_TRUE(procfs_mount_once() == 0);
  static char text[2048];
  file_text("/proc/net/wireless", text, sizeof text);
  EXPECT_TRUE(strncmp(text,
                      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n",
                      160) == 0);
  char want[128];
  snprintf(want, sizeof want, "%6s: 0000   70.  -56.  -96.       0      0      0      3      0        0\n",
           dev->name);
  EXPECT_TRUE(strstr(text, want) != nullptr);
  file_text("/proc/net/wireless", text, sizeof text);
  snprintf(want, sizeof want, "%6s: 0000   70   -56   -96        0      0      0      3      0        0\n", dev->name);
  EXPECT_TRUE(strstr(text, want) != nullptr);  // the updated marks were cleared
  // A handler table without statistics shows zeros.
  wl_def.get_wireless_stats = nullptr;
  file_text("/proc/net/wireless", text, sizeof text);
  snprintf(want, sizeof want, "%6s: 0000    0     0     0        0      0      0      0      0        0\n", dev->name);
  EXPECT_TRUE(strstr(text, want) != nullptr);
  test_netdev_destroy(dev);
}

SELFTEST(wext, event_checks) {
  net_device *dev = wl_dev();
  ASSERT_TRUE(dev);
  iwreq_data w = {};
  u64 seq = log_seq_now();
  static char big[300];
  w.data.length = 300;
  wireless_send_event(dev, 0x8C02, &w, big);
  EXPECT_EQ(logged_since(seq, "(WE) : Wireless Event (cmd=0x8C02) too big (300)"), 1);
  w.data.length = 10;
  wireless_send_event(dev, 0x8B16, &w, big);
  EXPECT_EQ(logged_since(seq, "(WE) : Wireless Event (cmd=0x8B16) too small (10)"), 1);
  wireless_send_event(dev, 0x8C42, &w, nullptr);
  EXPECT_EQ(logged_since(seq, "(WE) : Invalid/Unknown Wireless Event (0x8C42)"), 1);
  // Scan results never carry their data in an event.
  w.data.length = 10;
  wireless_send_event(dev, 0x8B19, &w, big);
  EXPECT_EQ(logged_since(seq, "(WE) : scan results are never sent with their data"), 1);
  test_netdev_destroy(dev);
}

SELFTEST(wext, spy_and_thresholds) {
  net_device *dev = wl_dev();
  ASSERT_TRUE(dev);
  static sockaddr addrs[3];
  for (int i = 0; i < 3; i++) {
    addrs[i].sa_family = 1;
    memset(addrs[i].sa_data, 0x10 + i, 6);
  }
  iwreq r = req(dev->name);
  r.u.data.pointer = U(addrs);
  r.u.data.length = 3;
  EXPECT_EQ(iw(SIOCSIWSPY, &r), 0);
  u8 a1[6];
  memset(a1, 0x11, 6);
  iw_quality q = {50, 100, 20, IW_QUAL_ALL_UPDATED};
  wireless_spy_update(dev, a1, &q);
  static u8 got[8 * 20];
  r = req(dev->name);
  r.u.data.pointer = U(got);
  r.u.data.length = 8;
  EXPECT_EQ(iw(SIOCGIWSPY, &r), 0);
  EXPECT_EQ(r.u.data.length, 3);
  EXPECT_EQ(got[16 + 2], 0x11);  // second address, family 1 before it
  EXPECT_EQ(got[16 + 1], 1);
  EXPECT_EQ(got[48 + 4 + 1], 100);  // its quality's level
  EXPECT_EQ(wl.spy.spy_stat[1].updated, 0);

  // Thresholds 60 and 120: one event per crossing, none while between.
  static u8 thr[28];
  memset(thr, 0, sizeof thr);
  thr[16 + 4 + 1] = 60;
  thr[16 + 8 + 1] = 120;
  r = req(dev->name);
  r.u.data.pointer = U(thr);
  r.u.data.length = 1;
  EXPECT_EQ(iw(SIOCSIWTHRSPY, &r), 0);
  static const u8 levels[] = {100, 50, 40, 90, 130, 125, 70, 55, 130};
  int under_changes = 0;
  u8 prev = 0;
  for (u8 lv : levels) {
    q.level = lv;
    wireless_spy_update(dev, a1, &q);
    if (wl.spy.spy_thr_under[1] != prev) under_changes++;
    prev = wl.spy.spy_thr_under[1];
  }
  EXPECT_EQ(under_changes, 4);  // down at 50, up at 130, down at 55, up at 130
  test_netdev_destroy(dev);
}
