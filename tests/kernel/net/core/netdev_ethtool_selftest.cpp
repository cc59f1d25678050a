// Ethtool through netdev_ioctl (kernel addresses as the user ones) over a
// test device with an ethtool table and a parent bound to a driver, and
// over "lo".
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/jiffies.h>
#include <veska/kthread.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timer.h>

#include "netdev_test_dev.h"

namespace {

// Sends ethtool requests through netdev_ioctl to a registered test device and compares the return
// code, the record written back and the device's state. ethtool_dev builds that device, refills
// the driver callback table and zeroes ops_seen; the callbacks then note their calls in ops_seen,
// so a test can also tell whether and how the driver was asked. ethtool() wraps a record in an
// ifreq that names the device. The table, ops_seen and the parent are shared by the tests, so a
// second ethtool_dev call would reset what a live device is using.
struct [[nodiscard]] without_net_admin {
  // Stays null when prepare_creds fails, which tells the destructor that there is nothing to undo.
  const cred *old = nullptr;
  cred *c;
  without_net_admin() {
    c = prepare_creds();
    if (!c) return;
    cap_lower(c->cap_effective, CAP_NET_ADMIN);
    old = override_creds(c);
  }
  ~without_net_admin() {
    if (!old) return;
    // The old credentials go back first, so that c is no longer the task's active set when its
    // reference is dropped.
    revert_creds(old);
    put_cred(c);
  }
};

// Mostly written by the callbacks and read by the tests. sset_count goes the other way: a test
// sets it and t_sset_count returns it.
struct {
  int link_calls;
  u32 eeprom_chunks[8];
  int neeprom;
  int id_calls[4];
  unsigned long id_times[32];
  int id_states[32];
  int nid;
  int sset_count;
  int tunable_calls;
} ops_seen;

u32 t_get_link(net_device *) {
  ops_seen.link_calls++;
  return 1;
}
int t_eeprom_len(net_device *) { return 16384; }
int t_get_eeprom(net_device *, ethtool_eeprom *ee, u8 *data) {
  // Keeps the length of each piece in which the core asks for the data; both the array and the
  // count stop at 8.
  if (ops_seen.neeprom < 8) ops_seen.eeprom_chunks[ops_seen.neeprom++] = ee->len;
  memset(data, (int)(ee->offset & 0xff), ee->len);
  return 0;
}
int t_set_phys_id(net_device *, int state) {
  if (ops_seen.nid < 32) {
    ops_seen.id_states[ops_seen.nid] = state;
    ops_seen.id_times[ops_seen.nid] = jiffies;
  }
  // Counts on past the 32 recorded entries, so a surplus of calls still shows in the total.
  ops_seen.nid++;
  // The 2 asks for two on/off cycles a second, that is four state changes; identify_blinks expects
  // its timing from this.
  return state == ETHTOOL_ID_ACTIVE ? 2 : 0;
}
int t_sset_count(net_device *, int sset) { return sset == ETH_SS_STATS ? ops_seen.sset_count : -EOPNOTSUPP; }
void t_get_strings(net_device *, u32, u8 *) {}
int t_get_tunable(net_device *, const ethtool_tunable *, void *data) {
  ops_seen.tunable_calls++;
  *(u32 *)data = 256;
  return 0;
}
u32 t_indir_size(net_device *) { return 8; }
int t_get_rxfh(net_device *, u32 *indir, u8 *, u8 *) {
  // indir may be null when the table itself is not wanted. The entries alternate 0 and 1, which
  // fits the 2 that t_get_rxnfc reports.
  if (indir)
    for (int i = 0; i < 8; i++) indir[i] = (u32)i % 2;
  return 0;
}
int t_get_rxnfc(net_device *, ethtool_rxnfc *info, u32 *) {
  info->data = 2;
  return 0;
}

ethtool_ops test_ethtool_ops;
device parent;
device_driver parent_driver;

// Returns a registered device, opened if asked, or null on failure. The caller ends it with
// test_netdev_destroy.
net_device *ethtool_dev(bool open) {
  test_ethtool_ops = {};
  test_ethtool_ops.get_link = t_get_link;
  test_ethtool_ops.get_eeprom_len = t_eeprom_len;
  test_ethtool_ops.get_eeprom = t_get_eeprom;
  test_ethtool_ops.set_phys_id = t_set_phys_id;
  test_ethtool_ops.get_sset_count = t_sset_count;
  test_ethtool_ops.get_strings = t_get_strings;
  test_ethtool_ops.get_tunable = t_get_tunable;
  test_ethtool_ops.get_rxfh_indir_size = t_indir_size;
  test_ethtool_ops.get_rxfh = t_get_rxfh;
  test_ethtool_ops.get_rxnfc = t_get_rxnfc;
  memset(&ops_seen, 0, sizeof(ops_seen));
  net_device *dev = test_netdev_alloc("eth%d");
  if (!dev) return nullptr;
  dev->ethtool_ops = &test_ethtool_ops;
  // The parent is added once and kept for later devices. Its driver pointer is set last and
  // doubles as the mark that this was done.
  if (!parent.driver) {
    // A parent in /sys that stands for a bound bus device: only its name
    // and its driver's name are read.
    device_initialize(&parent);
    if (dev_set_name(&parent, "tstbus.0") || device_add(&parent)) return nullptr;
    parent_driver.name = "tstdrv";
    parent.driver = &parent_driver;
  }
  dev->dev.parent = &parent;
  // Bits 0, 3, 7 and 14 can be changed, and 0 and 3 start active. The features test depends on
  // this choice: bit 2 is absent so that a request for it is turned down, and bit 7 starts off so
  // that it can be switched on.
  dev->hw_features = 0x1 | 0x8 | (1ull << 14) | (1ull << 7);
  dev->features = 0x1 | 0x8;
  dev->wanted_features = dev->features;
  {
    // Registering and opening need the rtnl lock. The block drops it before the return, as the
    // tests call ethtool() without holding it.
    rtnl_guard g;
    if (register_netdevice(dev)) {
      free_netdev(dev);
      return nullptr;
    }
    if (open && dev_open(dev)) {
      unregister_netdevice(dev);
      free_netdev(dev);
      return nullptr;
    }
  }
  return dev;
}

// Returns what the ioctl returns: a negative errno, 0, or a positive answer such as the 1 in the
// features test. Addresses travel as u32, which holds a whole pointer only on a 32-bit kernel.
int ethtool(net_device *dev, void *rec) {
  ifreq r;
  memset(&r, 0, sizeof(r));
  strlcpy(r.ifr_name, dev->name, IFNAMSIZ);
  r.u.ifru_data = (u32)(uintptr_t)rec;
  return netdev_ioctl(&init_net, 0x8946, (u32)(uintptr_t)&r);
}

// Lists the commands that must work without CAP_NET_ADMIN. The rights test expects -EPERM for
// every other number up to 0x4a, so a new open command has to be added here.
bool unprivileged(u32 cmd) {
  static const u32 open_cmds[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b,
                                  0x1d, 0x1e, 0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e,
                                  0x2f, 0x30, 0x37, 0x38, 0x3a, 0x3c, 0x41, 0x44, 0x46, 0x48};
  for (u32 c : open_cmds)
    if (c == cmd) return true;
  return false;
}

}  // namespace

SELFTEST(netdev_ethtool, rights_and_unknown_commands) {
  net_device *dev = ethtool_dev(true);
  ASSERT_TRUE(dev);
  u32 *rec = (u32 *)kzalloc(1024, GFP_KERNEL);
  ASSERT_TRUE(rec);
  // With full rights these get -EOPNOTSUPP. The first four come up again in the loop below and
  // must then give -EPERM, so the rights check has to come before the unknown-command answer.
  const u32 none[] = {0x0d, 0x35, 0x36, 0x4a, 0x1234};
  for (u32 cmd : none) {
    rec[0] = cmd;
    EXPECT_EQ(ethtool(dev, rec), -EOPNOTSUPP);
  }
  {
    without_net_admin g;
    for (u32 cmd = 0; cmd <= 0x4a; cmd++) {
      // A command may have written its reply into the record, so each one starts from zeroes.
      memset(rec, 0, 1024);
      rec[0] = cmd;
      int rc = ethtool(dev, rec);
      // Only -EPERM is ruled out: a zeroed record may well be refused for another reason.
      if (unprivileged(cmd)) EXPECT_NE(rc, -EPERM);
      else EXPECT_EQ(rc, -EPERM);
    }
  }
  kfree(rec);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_ethtool, drvinfo_link_perm_addr) {
  net_device *dev = ethtool_dev(false);
  ASSERT_TRUE(dev);
  ethtool_drvinfo info;
  memset(&info, 0, sizeof(info));
  info.cmd = 3;
  EXPECT_EQ(ethtool(dev, &info), 0);
  EXPECT_TRUE(selftest_streq(info.driver, "tstdrv"));
  EXPECT_TRUE(selftest_streq(info.bus_info, "tstbus.0"));
  EXPECT_EQ(info.eedump_len, 16384u);

  // A stopped device answers 0 without asking the driver.
  ethtool_value v = {0x0a, 7};
  EXPECT_EQ(ethtool(dev, &v), 0);
  EXPECT_EQ(v.data, 0u);
  EXPECT_EQ(ops_seen.link_calls, 0);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(dev), 0);
  }
  v = {0x0a, 7};
  EXPECT_EQ(ethtool(dev, &v), 0);
  EXPECT_EQ(v.data, 1u);
  EXPECT_EQ(ops_seen.link_calls, 1);
  ASSERT_TRUE(loopback_dev);
  v = {0x0a, 7};
  EXPECT_EQ(ethtool(loopback_dev, &v), 0);
  EXPECT_EQ(v.data, (loopback_dev->flags & IFF_UP) ? 1u : 0u);

  struct {
    ethtool_perm_addr h;
    u8 addr[8];
  } pa = {{0x20, 5}, {}};
  // Room for 5 bytes is less than the 6-byte address. With 8 the call succeeds and size comes back
  // as 6, the length really used.
  EXPECT_EQ(ethtool(dev, &pa), -ETOOSMALL);
  dev->perm_addr[0] = 0x02;
  pa.h.size = 8;
  EXPECT_EQ(ethtool(dev, &pa), 0);
  EXPECT_EQ(pa.h.size, 6u);
  EXPECT_EQ(pa.addr[0], 0x02);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_ethtool, eeprom_chunks) {
  net_device *dev = ethtool_dev(true);
  ASSERT_TRUE(dev);
  u8 *buf = (u8 *)kzalloc(16 + 10000, GFP_KERNEL);
  ASSERT_TRUE(buf);
  auto *ee = (ethtool_eeprom *)buf;
  *ee = {0x0b, 0, 100, 0};
  EXPECT_EQ(ethtool(dev, buf), -EINVAL);
  *ee = {0x0b, 0, 16000, 1000};
  // 16000 + 1000 = 17000 runs past the 16384 bytes that t_eeprom_len reports.
  EXPECT_EQ(ethtool(dev, buf), -EINVAL);
  *ee = {0x0b, 0, 100, 10000};
  EXPECT_EQ(ethtool(dev, buf), 0);
  // 10000 bytes go as 4096 + 4096 + 1808. A count of exactly 3 also shows that the two refused
  // requests never reached the driver.
  EXPECT_EQ(ops_seen.neeprom, 3);
  EXPECT_EQ(ops_seen.eeprom_chunks[0], 4096u);
  EXPECT_EQ(ops_seen.eeprom_chunks[1], 4096u);
  EXPECT_EQ(ops_seen.eeprom_chunks[2], 1808u);
  // The driver sees the length of each piece in this field, yet the caller gets back the length
  // and offset of the whole request.
  EXPECT_EQ(ee->len, 10000u);
  EXPECT_EQ(ee->offset, 100u);
  EXPECT_EQ(buf[16], 100);
  EXPECT_EQ(buf[16 + 4096], (u8)(100 + 4096));
  kfree(buf);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_ethtool, features_and_legacy_flags) {
  net_device *dev = ethtool_dev(true);
  ASSERT_TRUE(dev);
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(event_log_attach(&log) == 0);
  struct {
    u32 cmd, size;
    ethtool_get_features_block b[2];
  } gf = {0x3a, 2, {}};
  EXPECT_EQ(ethtool(dev, &gf), 0);
  EXPECT_EQ(gf.size, 2u);
  EXPECT_EQ(gf.b[0].never_changed, 0x3400u);
  EXPECT_EQ(gf.b[1].never_changed, 0u);
  EXPECT_EQ(gf.b[0].available, (u32)dev->hw_features);
  EXPECT_EQ(gf.b[0].active, (u32)dev->features);

  // GRO off (changeable) and bit 2 on (not): the answer is 1 and only GRO
  // moves.
  EXPECT_TRUE(dev->features & (1ull << 14));
  struct {
    u32 cmd, size;
    ethtool_set_features_block b[2];
  } sf = {0x3b, 2, {{(1u << 14) | (1u << 2), 1u << 2}, {0, 0}}};
  EXPECT_EQ(ethtool(dev, &sf), 1);
  EXPECT_FALSE(dev->features & (1ull << 14));
  EXPECT_FALSE(dev->features & (1ull << 2));
  // Sent by the update and again by the request, which saw the set move.
  EXPECT_TRUE(EVENTS(&log, NETDEV_FEAT_CHANGE, NETDEV_FEAT_CHANGE));
  // Never-changeable bits, bits above 43 and a wrong block count.
  sf.b[0] = {0x400, 0x400};
  // 0x400 is bit 10, one of the bits in the 0x3400 reported above as never changed.
  EXPECT_EQ(ethtool(dev, &sf), -EINVAL);
  sf.b[0] = {0, 0};
  // Bit 13 of the second block is feature bit 32 + 13 = 45. The first block was cleared so that
  // this is the only thing wrong.
  sf.b[1] = {1u << 13, 0};
  EXPECT_EQ(ethtool(dev, &sf), -EINVAL);
  sf.size = 1;
  sf.b[1] = {0, 0};
  EXPECT_EQ(ethtool(dev, &sf), -EINVAL);

  ethtool_value v = {0x26, 1};
  EXPECT_EQ(ethtool(dev, &v), -EINVAL);
  v = {0x26, 1u << 7};
  EXPECT_EQ(ethtool(dev, &v), 0);
  EXPECT_TRUE(dev->features & (1ull << 7));
  v = {0x25, 0};
  EXPECT_EQ(ethtool(dev, &v), 0);
  EXPECT_EQ(v.data, 1u << 7);
  // Legacy switches: scatter-gather off takes segmentation-less GSO with it.
  v = {0x18, 0};
  EXPECT_EQ(ethtool(dev, &v), 0);
  EXPECT_EQ(v.data, 1u);
  v = {0x16, 0};
  EXPECT_EQ(ethtool(dev, &v), 0);
  EXPECT_EQ(v.data, 1u);
  v = {0x15, 1};
  EXPECT_EQ(ethtool(dev, &v), -EOPNOTSUPP);
  event_log_detach(&log);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_ethtool, string_sets) {
  net_device *dev = ethtool_dev(true);
  ASSERT_TRUE(dev);
  // A 12-byte header and the largest set, 44 strings of 32 bytes each.
  u8 *buf = (u8 *)kzalloc(12 + 44 * 32, GFP_KERNEL);
  ASSERT_TRUE(buf);
  auto *gs = (ethtool_gstrings *)buf;
  struct {
    u32 set, count;
    const char *first, *last;
  } const sets[] = {{4, 44, "tx-scatter-gather", "busy-poll"},
                    {5, 2, "toeplitz", "xor"},
                    {6, 3, "Unspec", "tx-copybreak"}};
  for (auto &s : sets) {
    *gs = {0x1b, s.set, 0};
    EXPECT_EQ(ethtool(dev, buf), 0);
    EXPECT_EQ(gs->len, s.count);
    EXPECT_TRUE(selftest_streq((const char *)buf + 12, s.first));
    EXPECT_TRUE(selftest_streq((const char *)buf + 12 + 32 * (s.count - 1), s.last));
  }
  *gs = {0x1b, 4, 0};
  EXPECT_EQ(ethtool(dev, buf), 0);
  // An unnamed entry still takes its 32 bytes, which keeps rx-lro at index 15.
  EXPECT_TRUE(selftest_streq((const char *)buf + 12 + 32 * 2, ""));
  EXPECT_TRUE(selftest_streq((const char *)buf + 12 + 32 * 15, "rx-lro"));
  // Driver sets: a count too big to hold is refused.
  ops_seen.sset_count = 0x8000000;
  *gs = {0x1b, 1, 0};
  // 0x8000000 strings of 32 bytes make 2^32 bytes, which would wrap to 0 in a 32-bit size.
  EXPECT_EQ(ethtool(dev, buf), -ENOMEM);

  // Set information: an empty mask writes nothing.
  ethtool_sset_info *si = (ethtool_sset_info *)buf;
  memset(buf, 0xaa, 32);
  si->cmd = 0x37;
  si->sset_mask = 0;
  EXPECT_EQ(ethtool(dev, buf), 0);
  EXPECT_EQ(buf[8 + 8], 0xaa);
  ops_seen.sset_count = 5;
  si->sset_mask = (1ull << 1) | (1ull << 4) | (1ull << 5) | (1ull << 9);
  EXPECT_EQ(ethtool(dev, buf), 0);
  // Bit 9 has no set behind it and is cleared from the mask. The counts are packed in bit order
  // without gaps, so counts[1] belongs to set 4.
  EXPECT_EQ(si->sset_mask, (1ull << 1) | (1ull << 4) | (1ull << 5));
  u32 *counts = (u32 *)(buf + 16);
  EXPECT_EQ(counts[0], 5u);
  EXPECT_EQ(counts[1], 44u);
  EXPECT_EQ(counts[2], 2u);
  kfree(buf);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_ethtool, tunables_indirection_rules) {
  net_device *dev = ethtool_dev(true);
  ASSERT_TRUE(dev);
  struct {
    ethtool_tunable t;
    u32 value;
  } tn;
  struct {
    u32 id, len, type;
    // One wrong field or pairing per case, and the valid case last: tn then still holds its answer
    // after the loop, and a single driver call proves that the others were stopped earlier.
    int want;
  } const cases[] = {{3, 4, 3, -EINVAL}, {1, 8, 3, -EINVAL}, {2, 4, 2, -EINVAL}, {1, 4, 3, 0}};
  for (auto &c : cases) {
    // The record takes the type before the length, the reverse of the order in the cases.
    tn = {{0x48, c.id, c.type, c.len}, 0};
    EXPECT_EQ(ethtool(dev, &tn), c.want);
  }
  EXPECT_EQ(ops_seen.tunable_calls, 1);
  EXPECT_EQ(tn.value, 256u);

  // A size query returns only the size.
  struct {
    u32 cmd, size;
    u32 table[8];
  } ind = {0x38, 0, {0xdead, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(ethtool(dev, &ind), 0);
  EXPECT_EQ(ind.size, 8u);
  EXPECT_EQ(ind.table[0], 0xdeadu);
  ind.size = 4;
  EXPECT_EQ(ethtool(dev, &ind), -EINVAL);
  ind.size = 8;
  EXPECT_EQ(ethtool(dev, &ind), 0);
  EXPECT_EQ(ind.table[1], 1u);

  // Too many rule locations to hold.
  ethtool_rxnfc nfc;
  memset(&nfc, 0, sizeof(nfc));
  nfc.cmd = 0x30;
  nfc.rule_cnt = 0x200001;
  // At 4 bytes a location, 0x200001 of them need 8 MiB and 4 bytes.
  EXPECT_EQ(ethtool(dev, &nfc), -ENOMEM);
  test_netdev_destroy(dev);
}

namespace {

int identify_result;
net_device *identify_dev;
// The request blocks for its two seconds, so it runs in a thread of its own while the test sends a
// second one.
int identify_thread(void *) {
  ethtool_value v = {0x1c, 2};
  identify_result = ethtool(identify_dev, &v);
  return 0;
}

}  // namespace

SELFTEST(netdev_ethtool, identify_blinks) {
  net_device *dev = ethtool_dev(true);
  ASSERT_TRUE(dev);
  identify_dev = dev;
  // 99 stands for "not finished". Both globals must be set before the thread starts, since it
  // reads one and overwrites the other.
  identify_result = 99;
  task_struct *t = kthread_run(identify_thread, nullptr, "tstident");
  ASSERT_TRUE(!IS_ERR(t));
  while (ops_seen.nid == 0) schedule_timeout_uninterruptible(1);
  schedule_timeout_uninterruptible(10);
  ethtool_value v = {0x1c, 1};
  // The first request is still blinking, so a second on the same device is refused.
  EXPECT_EQ(ethtool(dev, &v), -EBUSY);
  while (identify_result == 99) schedule_timeout_uninterruptible(10);
  EXPECT_EQ(identify_result, 0);
  // Active, then on/off four times a second for two seconds, then inactive.
  EXPECT_EQ(ops_seen.nid, 10);
  EXPECT_EQ(ops_seen.id_states[0], (int)ETHTOOL_ID_ACTIVE);
  for (int i = 1; i <= 8; i++) EXPECT_EQ(ops_seen.id_states[i], (int)((i & 1) ? ETHTOOL_ID_ON : ETHTOOL_ID_OFF));
  for (int i = 2; i <= 8; i++) {
    long gap = (long)(ops_seen.id_times[i] - ops_seen.id_times[i - 1]);
    // A quarter of a second is 25 ticks here; up to 2 more are allowed for late wake-ups.
    EXPECT_TRUE(gap >= 25 && gap <= 27);
  }
  EXPECT_EQ(ops_seen.id_states[9], (int)ETHTOOL_ID_INACTIVE);
  test_netdev_destroy(dev);
}
