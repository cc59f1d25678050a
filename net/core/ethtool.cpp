// The ethtool request: one command of a device's driver-level settings,
// run against its ethtool operations under the routing-netlink lock.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/mm.h>
#include <veska/netdevice.h>
#include <veska/random.h>
#include <veska/rtnetlink.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/uaccess.h>

// Carries out one device-settings command whose number and record lie in user memory.
// ethtool_dispatch finds the device, reads the command word, checks the capability and calls run
// between the driver's optional begin and complete calls. run switches on the command number to a
// handler or record template, which moves data with get and put and calls a slot in the device's
// ethtool_ops; an absent slot usually answers -EOPNOTSUPP. Feature commands instead edit
// wanted_features within hw_features and let netdev_update_features settle the result. The
// routing-netlink lock must be held on entry, and phys_id gives it up while it waits, with
// identify_busy keeping a second identify out.
u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// For drivers that stamp packets in software only: 0x1a is 0x02 + 0x08 + 0x10, and index -1 says
// that no hardware clock belongs to the device.
int ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info) {
  info->so_timestamping = 0x1a;  // software transmit, receive and reporting
  info->phc_index = -1;
  return 0;
}

// A name's position is its feature bit number, so an entry put in the middle would rename each
// feature after it. For example "rx-checksum" is at index 34, the bit that legacy_mask returns as
// 1ull << 34.
constinit const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged",
    "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro", "tx-tcp-segmentation",
    "tx-udp-fragmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation", "tx-tcp6-segmentation",
    "tx-fcoe-segmentation", "tx-gre-segmentation", "", "tx-ipip-segmentation", "tx-sit-segmentation",
    "tx-udp_tnl-segmentation", "", "", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu",
    "rx-ntuple-filter", "rx-hashing", "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", "rx-all",
    "tx-vlan-stag-hw-insert", "rx-vlan-stag-hw-parse", "rx-vlan-stag-filter", "l2-fwd-offload", "busy-poll",
};
// The sizes of this table and the next are repeated by hand in builtin_sset_count (2 and 3).
// get_strings allocates from that count while builtin_strings copies the whole table, so a table
// grown alone would be copied past the end of the buffer.
static constinit const char rss_hash_func_strings[2][ETH_GSTRING_LEN] = {"toeplitz", "xor"};
static constinit const char tunable_strings[3][ETH_GSTRING_LEN] = {"Unspec", "rx-copybreak", "tx-copybreak"};

// One key for all callers: whoever fills a buffer gets the same leading bytes, until the system
// restarts.
static u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
static bool netdev_rss_key_made;

// The key is drawn on the first call and reused afterwards. At most NETDEV_RSS_KEY_LEN bytes are
// written, so a longer buffer keeps its old contents past that point.
void netdev_rss_key_fill(void *buffer, size_t len) {
  if (!netdev_rss_key_made) {
    get_random_bytes(netdev_rss_key, sizeof(netdev_rss_key));
    netdev_rss_key_made = true;
  }
  memcpy(buffer, netdev_rss_key, len < sizeof(netdev_rss_key) ? len : sizeof(netdev_rss_key));
}

// Shared by get_settings and by callers that already hold the lock and want the record in kernel
// memory. Returns the driver's own result, or -EOPNOTSUPP with *cmd untouched.
int __ethtool_get_settings(net_device *dev, ethtool_cmd *cmd) {
  ASSERT_RTNL();
  if (!dev->ethtool_ops->get_settings) return -EOPNOTSUPP;
  // Cleared before the driver fills it, because get_settings copies the whole record to the user
  // and a field the driver skips would otherwise carry old stack bytes.
  memset(cmd, 0, sizeof(*cmd));
  cmd->cmd = 1;
  return dev->ethtool_ops->get_settings(dev, cmd);
}

namespace {

// Bits 10, 12 and 13. In the name table these are "vlan-challenged", "tx-lockless" and
// "netns-local"; set_features refuses a request that marks one of them valid.
constexpr netdev_features_t NETIF_F_NEVER_CHANGE = 0x3400;
// Ones in bits 0 to NETDEV_FEATURE_COUNT - 1. The shift is defined only while the count stays
// below 64.
constexpr netdev_features_t FEATURES_VALID = (1ull << NETDEV_FEATURE_COUNT) - 1;

// An identify in progress anywhere: only one at a time.
bool identify_busy;

// copy_to_user returns the number of bytes it could not copy, so a nonzero result becomes -EFAULT.
// Part of the data may already have reached the user by then.
[[nodiscard]] int put(u32 useraddr, const void *p, u32 n) { return copy_to_user(useraddr, p, n) ? -EFAULT : 0; }
[[nodiscard]] int get(void *p, u32 useraddr, u32 n) { return copy_from_user(p, useraddr, n) ? -EFAULT : 0; }

// The three built-in sets are answered before the driver is asked. For other sets both driver
// slots must exist, which is what lets builtin_strings call get_strings without a test of its own.
// The driver's count may be a negative error, so callers check the sign.
int builtin_sset_count(net_device *dev, int sset) {
  const ethtool_ops *ops = dev->ethtool_ops;
  if (sset == (int)ETH_SS_FEATURES) return NETDEV_FEATURE_COUNT;
  if (sset == (int)ETH_SS_RSS_HASH_FUNCS) return 2;
  if (sset == (int)ETH_SS_TUNABLES) return 3;
  if (ops->get_sset_count && ops->get_strings) return ops->get_sset_count(dev, sset);
  return -EOPNOTSUPP;
}

// Call only after builtin_sset_count gave a non-negative count for the same set, with room at data
// for that many names of ETH_GSTRING_LEN bytes.
void builtin_strings(net_device *dev, u32 sset, u8 *data) {
  if (sset == ETH_SS_FEATURES) memcpy(data, netdev_features_strings, sizeof(netdev_features_strings));
  else if (sset == ETH_SS_RSS_HASH_FUNCS) memcpy(data, rss_hash_func_strings, sizeof(rss_hash_func_strings));
  else if (sset == ETH_SS_TUNABLES) memcpy(data, tunable_strings, sizeof(tunable_strings));
  else dev->ethtool_ops->get_strings(dev, sset, data);
}

int get_settings(net_device *dev, u32 useraddr) {
  ethtool_cmd cmd;
  int err = __ethtool_get_settings(dev, &cmd);
  if (err < 0) return err;
  return put(useraddr, &cmd, sizeof(cmd));
}

int set_settings(net_device *dev, u32 useraddr) {
  if (!dev->ethtool_ops->set_settings) return -EOPNOTSUPP;
  ethtool_cmd cmd;
  if (int err = get(&cmd, useraddr, sizeof(cmd))) return err;
  return dev->ethtool_ops->set_settings(dev, &cmd);
}

// Identity comes from the driver's slot or, failing that, from the parent device and its bound
// driver. With neither the command is unsupported, even if the driver could report counts and
// lengths.
int get_drvinfo(net_device *dev, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  ethtool_drvinfo info;
  memset(&info, 0, sizeof(info));
  info.cmd = 3;
  if (ops->get_drvinfo) {
    ops->get_drvinfo(dev, &info);
  } else if (dev->dev.parent && dev->dev.parent->driver) {
    strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
    strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
  } else {
    return -EOPNOTSUPP;
  }
  // The counts are laid over whatever the driver wrote. A negative count means the set is not
  // offered, and the field then keeps its earlier value.
  if (ops->get_sset_count) {
    int rc = ops->get_sset_count(dev, ETH_SS_TEST);
    if (rc >= 0) info.testinfo_len = (u32)rc;
    rc = ops->get_sset_count(dev, ETH_SS_STATS);
    if (rc >= 0) info.n_stats = (u32)rc;
    rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
    if (rc >= 0) info.n_priv_flags = (u32)rc;
  }
  if (ops->get_regs_len) info.regdump_len = (u32)ops->get_regs_len(dev);
  if (ops->get_eeprom_len) info.eedump_len = (u32)ops->get_eeprom_len(dev);
  return put(useraddr, &info, sizeof(info));
}

int get_regs(net_device *dev, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_regs || !ops->get_regs_len) return -EOPNOTSUPP;
  ethtool_regs regs;
  if (int err = get(&regs, useraddr, sizeof(regs))) return err;
  int reglen = ops->get_regs_len(dev);
  if (reglen < 0) return reglen;
  // The length told to the driver is cut to the device's size, but the buffer below has the full
  // size: a request for 100 bytes of a 512-byte dump passes len 100 along with 512 zeroed bytes.
  if (regs.len > (u32)reglen) regs.len = (u32)reglen;
  void *buf = nullptr;
  if (reglen) {
    buf = kzalloc((size_t)reglen, GFP_KERNEL);
    if (!buf) return -ENOMEM;
  }
  ops->get_regs(dev, &regs, buf);
  int ret = put(useraddr, &regs, sizeof(regs));
  if (!ret && regs.len) ret = put(useraddr + sizeof(regs), buf, regs.len);
  kfree(buf);
  return ret;
}

// EEPROM reads and writes move through one page, a chunk at a time.
int eeprom_rw(net_device *dev, u32 useraddr, int (*op)(net_device *, ethtool_eeprom *, u8 *), u32 total, bool write,
              bool copy_header) {
  ethtool_eeprom ee;
  if (int err = get(&ee, useraddr, sizeof(ee))) return err;
  // Refuses a zero length and a sum that wraps in 32 bits. Offset 0xfffffff0 with length 0x20
  // gives 0x10, which is below the offset; without this test it would pass the comparison with
  // total.
  if (ee.offset + ee.len <= ee.offset) return -EINVAL;
  if (ee.offset + ee.len > total) return -EINVAL;
  u8 *data = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!data) return -ENOMEM;
  u32 bytes_remaining = ee.len, userbuf = useraddr + sizeof(ee);
  int ret = 0;
  while (bytes_remaining > 0) {
    // ee is reused as the description of each chunk. With 4096-byte pages, offset 100 and length
    // 5000 become 4096 bytes at 100 and then 904 bytes at 4196.
    ee.len = bytes_remaining < PAGE_SIZE ? bytes_remaining : (u32)PAGE_SIZE;
    // A write fetches the user's bytes before the driver call and a read delivers them after it. A
    // failure leaves the loop before the three advances below, so only finished chunks are
    // counted.
    if (write && (ret = get(data, userbuf, ee.len))) break;
    ret = op(dev, &ee, data);
    if (ret) break;
    if (!write && (ret = put(userbuf, data, ee.len))) break;
    userbuf += ee.len;
    ee.offset += ee.len;
    bytes_remaining -= ee.len;
  }
  // The loop has changed ee, so the header is rebuilt from how far userbuf moved. In the example
  // above the length returns to 5000 and the offset goes from 5100 back to 100. After a failed
  // read the length tells how much did arrive, and the error is still returned.
  if (copy_header) {
    ee.len = (userbuf - (useraddr + sizeof(ee)));
    ee.offset -= ee.len;
    if (put(useraddr, &ee, sizeof(ee))) ret = -EFAULT;
  }
  kfree(data);
  return ret;
}

// The legacy feature switches, each over a fixed mask.
netdev_features_t legacy_mask(u32 cmd) {
  // Each pair is the read and the write command of one switch, and they must share a mask. A mask
  // can cover several features: 0x4000001a is bits 1, 3, 4 and 30, and 0x190000 is bits 16, 19 and
  // 20. The default branch serves 0x2b and 0x2c, so only commands that run sends here may be
  // passed.
  switch (cmd) {
    case 0x14: case 0x15: return 1ull << 34;
    case 0x16: case 0x17: return 0x4000001aull;
    case 0x18: case 0x19: return 1ull << 0;
    case 0x1e: case 0x1f: return 0x190000ull;
    case 0x21: case 0x22: return 1ull << 17;
    case 0x23: case 0x24: return 1ull << 11;
    default: return 1ull << 14;  // 0x2b, 0x2c
  }
}

int legacy_get(net_device *dev, u32 cmd, u32 useraddr) {
  // A group reads as on when at least one of its features is active.
  ethtool_value v = {cmd, (dev->features & legacy_mask(cmd)) ? 1u : 0u};
  return put(useraddr, &v, sizeof(v));
}

int legacy_set(net_device *dev, u32 cmd, u32 useraddr) {
  ethtool_value v;
  if (int err = get(&v, useraddr, sizeof(v))) return err;
  // Only what the device lets users change is touched. If it offers bit 16 out of 0x190000, the
  // switch moves that bit alone; if it offers none of the group, the command is unsupported.
  netdev_features_t mask = legacy_mask(cmd) & dev->hw_features;
  if (!mask) return -EOPNOTSUPP;
  // This records a wish. netdev_update_features works out what becomes active, and the answer is 0
  // even if the feature did not change; a later read shows the outcome.
  if (v.data) dev->wanted_features |= mask;
  else dev->wanted_features &= ~mask;
  netdev_update_features(dev);
  return 0;
}

// Legacy flags: flag bit -> feature bit.
constexpr struct {
  u32 flag;
  // The positions differ for the last two entries: flag bits 27 and 28 stand for feature bits 32
  // and 33, which lie outside a 32-bit word.
  netdev_features_t feature;
} flag_map[] = {{1u << 7, 1ull << 7}, {1u << 8, 1ull << 8}, {1u << 15, 1ull << 15}, {1u << 27, 1ull << 32},
                {1u << 28, 1ull << 33}};

int get_flags(net_device *dev, u32 useraddr) {
  ethtool_value v = {0x25, 0};
  for (auto &m : flag_map)
    if (dev->features & m.feature) v.data |= m.flag;
  return put(useraddr, &v, sizeof(v));
}

// The flag word is a complete state, not a list of changes: a known flag that is left clear asks
// for its feature to be turned off.
int set_flags(net_device *dev, u32 useraddr) {
  ethtool_value v;
  if (int err = get(&v, useraddr, sizeof(v))) return err;
  u32 known = 0;
  netdev_features_t features = 0, all = 0;
  for (auto &m : flag_map) {
    known |= m.flag;
    all |= m.feature;
    if (v.data & m.flag) features |= m.feature;
  }
  if (v.data & ~known) return -EINVAL;
  // Compared with the active features, so a flag that already matches is not a change and passes
  // even where the device cannot switch it.
  netdev_features_t changed = (features ^ dev->features) & all;
  // Nothing is applied if one of the changes is impossible. With bit 7 active, a request holding
  // only flag 8 changes bits 7 and 8; if only 8 is switchable the answer is -EINVAL, and if
  // neither is, -EOPNOTSUPP.
  if (changed & ~dev->hw_features) return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
  dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
  netdev_update_features(dev);
  return 0;
}

int get_features(net_device *dev, u32 useraddr, netdev_features_t active) {
  struct {
    u32 cmd, size;
  } hdr;
  if (int err = get(&hdr, useraddr, sizeof(hdr))) return err;
  // The user gets as many blocks as there is room for, but the size sent back is 2, so a caller
  // that passed 0 or 1 learns how much to ask for.
  u32 copy = hdr.size < 2 ? hdr.size : 2;
  ethtool_get_features_block blocks[2];
  for (int i = 0; i < 2; i++) {
    // Block 0 holds feature bits 0 to 31 and block 1 the rest: bit 34 shows up as bit 2 of block
    // 1.
    blocks[i].available = (u32)(dev->hw_features >> (32 * i));
    blocks[i].requested = (u32)(dev->wanted_features >> (32 * i));
    blocks[i].active = (u32)(active >> (32 * i));
    blocks[i].never_changed = (u32)(NETIF_F_NEVER_CHANGE >> (32 * i));
  }
  hdr.size = 2;
  if (int err = put(useraddr, &hdr, sizeof(hdr))) return err;
  return put(useraddr + sizeof(hdr), blocks, copy * sizeof(blocks[0]));
}

int set_features(net_device *dev, u32 useraddr) {
  struct {
    u32 cmd, size;
  } hdr;
  if (int err = get(&hdr, useraddr, sizeof(hdr))) return err;
  // Unlike the read, a change must bring both blocks; a shorter or longer list is refused before
  // anything is copied.
  if (hdr.size != 2) return -EINVAL;
  ethtool_set_features_block blocks[2];
  if (int err = get(blocks, useraddr + sizeof(hdr), sizeof(blocks))) return err;
  netdev_features_t valid = blocks[0].valid | ((netdev_features_t)blocks[1].valid << 32);
  netdev_features_t wanted = blocks[0].requested | ((netdev_features_t)blocks[1].requested << 32);
  // Bits outside the known range and the fixed bits fail the whole request before any state
  // changes. Only the valid masks are tested; requested bits without a valid bit are ignored.
  if (valid & ~FEATURES_VALID) return -EINVAL;
  if (valid & NETIF_F_NEVER_CHANGE) return -EINVAL;
  int ret = 0;
  // Known features that this device cannot switch do not fail the request. They are dropped from
  // valid, and the result gets bit 0 as a notice.
  if (valid & ~dev->hw_features) {
    valid &= dev->hw_features;
    ret |= 1;
  }
  dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
  netdev_update_features(dev);
  // Bit 1 says that a wish was stored but the active state differs from it. The return value is
  // thus 0 to 3 on success: 3 means some features were dropped and some others did not take
  // effect.
  if ((dev->wanted_features ^ dev->features) & valid) ret |= 2;
  return ret;
}

int get_strings(net_device *dev, u32 useraddr) {
  ethtool_gstrings gs;
  if (int err = get(&gs, useraddr, sizeof(gs))) return err;
  int count = builtin_sset_count(dev, (int)gs.string_set);
  if (count < 0) return count;
  // Keeps the 32-bit product in the second put below from wrapping: with 32-byte names, 0x8000000
  // of them would be 0x100000000 bytes, which truncates to 0.
  if ((u32)count >= 0x8000000u) return -ENOMEM;
  u8 *data = (u8 *)kzalloc((size_t)count * ETH_GSTRING_LEN, GFP_KERNEL);
  // An empty set is valid and gives a header with length 0, so a null buffer is an error only when
  // there is something to store.
  if (count && !data) return -ENOMEM;
  builtin_strings(dev, gs.string_set, data);
  gs.len = (u32)count;
  int ret = put(useraddr, &gs, sizeof(gs));
  if (!ret) ret = put(useraddr + sizeof(gs), data, gs.len * ETH_GSTRING_LEN);
  kfree(data);
  return ret;
}

int get_sset_info(net_device *dev, u32 useraddr) {
  ethtool_sset_info info;
  if (int err = get(&info, useraddr, sizeof(info))) return err;
  u64 mask = info.sset_mask;
  if (!mask) return 0;
  // One slot for each possible mask bit, so the loop cannot run past the end even if all 64 sets
  // are asked for and supported.
  u32 counts[64];
  int n = 0;
  // Rebuilt to hold only the sets that gave a count. The counts are packed in bit order without
  // gaps: if sets 0 and 4 are asked for and only 4 is supported, the mask returns as 0x10 with a
  // single count after it.
  info.sset_mask = 0;
  for (int i = 0; i < 64; i++) {
    if (!(mask & (1ull << i))) continue;
    int rc = builtin_sset_count(dev, i);
    if (rc >= 0) {
      info.sset_mask |= 1ull << i;
      counts[n++] = (u32)rc;
    }
  }
  info.cmd = 0x37;
  info.reserved = 0;
  int ret = put(useraddr, &info, sizeof(info));
  if (!ret) ret = put(useraddr + sizeof(info), counts, (u32)n * 4);
  return ret;
}

// Self-test (set 0) and statistics (set 1): a header and 64-bit values.
int test_or_stats(net_device *dev, u32 useraddr, u32 sset) {
  const ethtool_ops *ops = dev->ethtool_ops;
  bool test = sset == ETH_SS_TEST;
  // The count slot is needed as well as the data slot, because the buffer is sized from it.
  if ((test ? !ops->self_test : !ops->get_ethtool_stats) || !ops->get_sset_count) return -EOPNOTSUPP;
  int n = ops->get_sset_count(dev, (int)sset);
  if (n < 0) return n;
  WARN_ON(n == 0);
  u32 hdr[4];
  // The self-test header has four words with the count in word 3; the statistics header has two
  // with the count in word 1. The values start right after the header in both cases.
  u32 hlen = test ? 16 : 8;
  if (int err = get(hdr, useraddr, hlen)) return err;
  // The user's count is replaced by the device's and never compared with it. The caller must
  // therefore have learned the count beforehand and left room for that many 64-bit values.
  hdr[test ? 3 : 1] = (u32)n;
  u64 *data = (u64 *)kzalloc((size_t)n * sizeof(u64), GFP_KERNEL);
  if (n && !data) return -ENOMEM;
  if (test) ops->self_test(dev, (ethtool_test *)hdr, data);
  else ops->get_ethtool_stats(dev, (ethtool_stats *)hdr, data);
  int ret = put(useraddr, hdr, hlen);
  if (!ret) ret = put(useraddr + hlen, data, (u32)n * sizeof(u64));
  kfree(data);
  return ret;
}

int phys_id(net_device *dev, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->set_phys_id) return -EOPNOTSUPP;
  // Tested and later set with the lock held, so two callers cannot both find it clear.
  if (identify_busy) return -EBUSY;
  ethtool_value id;
  if (int err = get(&id, useraddr, sizeof(id))) return err;
  int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
  if (rc < 0) return rc;
  // The flag and the device reference are both taken before the lock is dropped. The flag turns
  // away a second identify during the wait, and the reference keeps the device structure from
  // being freed meanwhile.
  identify_busy = true;
  dev_hold(dev);
  rtnl_unlock();
  if (rc == 0) {
    // The driver blinks by itself.
    schedule_timeout_interruptible(id.data ? (long)id.data * HZ : MAX_SCHEDULE_TIMEOUT);
  } else {
    // The driver asked for rc on/off cycles a second; we switch it.
    int n = rc * 2, interval = HZ / n;
    // Each outer pass lasts about a second. For rc = 2 there are n = 4 steps of HZ / 4 ticks: on,
    // off, on, off. A duration of 0 goes on until a signal arrives. The lock is held only around
    // each driver call, so other configuration work can run between steps.
    for (u32 sec = 0; id.data == 0 || sec < id.data; sec++) {
      for (int i = 0; i < n; i++) {
        rtnl_lock();
        rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
        rtnl_mutex_release();
        if (rc) break;
        schedule_timeout_interruptible(interval);
      }
      if (signal_pending(current)) break;
    }
  }
  // Taken back before the flag is cleared and the driver is told to stop, and because the caller
  // expects to get the lock back still held.
  rtnl_lock();
  dev_put(dev);
  identify_busy = false;
  (void)ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
  return rc;
}

int get_perm_addr(net_device *dev, u32 useraddr) {
  ethtool_perm_addr epaddr;
  if (int err = get(&epaddr, useraddr, sizeof(epaddr))) return err;
  // Too small a buffer is refused rather than given a shortened address; on success the size field
  // returns the real length.
  if (epaddr.size < dev->addr_len) return -ETOOSMALL;
  epaddr.size = dev->addr_len;
  if (int err = put(useraddr, &epaddr, sizeof(epaddr))) return err;
  return put(useraddr + sizeof(epaddr), dev->perm_addr, epaddr.size);
}

int rxnfc(net_device *dev, u32 cmd, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  // Commands 0x29 and 0x2a use only the first 16 bytes of the record, the others all 192. Exactly
  // that much is copied each way, and the rest of info stays zero from the memset.
  u32 size = (cmd == 0x29 || cmd == 0x2a) ? 16 : 192;
  bool set = cmd == 0x2a || cmd == 0x31 || cmd == 0x32;
  if (set ? !ops->set_rxnfc : !ops->get_rxnfc) return -EOPNOTSUPP;
  ethtool_rxnfc info;
  memset(&info, 0, sizeof(info));
  if (int err = get(&info, useraddr, size)) return err;
  if (set) {
    int ret = ops->set_rxnfc(dev, &info);
    // Of the three set commands only 0x32 sends the record back, so that the caller sees what the
    // driver filled in.
    if (ret || cmd != 0x32) return ret;
    return put(useraddr, &info, size);
  }
  u32 *rule_buf = nullptr;
  if (cmd == 0x30 && info.rule_cnt > 0) {
    // Bounds the allocation at 0x200000 * 4 bytes, which is 8 MiB, and keeps the size computation
    // from overflowing.
    if (info.rule_cnt > 0x200000) return -ENOMEM;
    rule_buf = (u32 *)kzalloc(info.rule_cnt * sizeof(u32), GFP_KERNEL);
    if (!rule_buf) return -ENOMEM;
  }
  int ret = ops->get_rxnfc(dev, &info, rule_buf);
  if (!ret) ret = put(useraddr, &info, size);
  // The rule list starts at byte 188, inside the 192-byte record. It has to be written after the
  // record, which would otherwise overwrite the first entry.
  if (!ret && rule_buf) ret = put(useraddr + 188, rule_buf, info.rule_cnt * 4);
  kfree(rule_buf);
  return ret;
}

// Asks the driver for its number of receive rings, the limit that both table setters check entries
// against. *rings is written even when the driver fails, so callers test the result first.
int ring_count(net_device *dev, u32 *rings) {
  ethtool_rxnfc info;
  memset(&info, 0, sizeof(info));
  info.cmd = 0x2d;
  if (!dev->ethtool_ops->get_rxnfc) return -EOPNOTSUPP;
  int ret = dev->ethtool_ops->get_rxnfc(dev, &info, nullptr);
  *rings = (u32)info.data;
  return ret;
}

int get_rxfh_indir(net_device *dev, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxfh_indir_size || !ops->get_rxfh) return -EOPNOTSUPP;
  u32 dev_size = ops->get_rxfh_indir_size(dev);
  if (!dev_size) return -EOPNOTSUPP;
  u32 user_size;
  // The user's layout is a command word, the table size at byte 4 and the entries from byte 8.
  if (int err = get(&user_size, useraddr + 4, 4)) return err;
  // The device's size goes out before the user's is judged. A size of 0 is therefore a plain query
  // that ends with success, and a caller with too little room gets -EINVAL but also the size it
  // needs. A larger size is accepted, and dev_size entries are written.
  if (int err = put(useraddr + 4, &dev_size, 4)) return err;
  if (user_size < dev_size) return user_size == 0 ? 0 : -EINVAL;
  u32 *indir = (u32 *)kzalloc(dev_size * sizeof(u32), GFP_KERNEL);
  if (!indir) return -ENOMEM;
  int ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
  if (!ret) ret = put(useraddr + 8, indir, dev_size * 4);
  kfree(indir);
  return ret;
}

int set_rxfh_indir(net_device *dev, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc) return -EOPNOTSUPP;
  u32 dev_size = ops->get_rxfh_indir_size(dev);
  if (!dev_size) return -EOPNOTSUPP;
  u32 user_size;
  if (int err = get(&user_size, useraddr + 4, 4)) return err;
  if (user_size != 0 && user_size != dev_size) return -EINVAL;
  u32 rings;
  if (int err = ring_count(dev, &rings)) return err;
  u32 *indir = (u32 *)kzalloc(dev_size * sizeof(u32), GFP_KERNEL);
  if (!indir) return -ENOMEM;
  int ret = 0;
  // Size 0 asks for the default, which deals the entries out over the rings in turn: with 4 rings
  // the table reads 0, 1, 2, 3, 0, 1 and so on. A table from the user must name existing rings
  // only, or nothing reaches the driver.
  if (user_size == 0) {
    for (u32 i = 0; i < dev_size; i++) indir[i] = rings ? i % rings : 0;
  } else if (!(ret = get(indir, useraddr + 8, dev_size * 4))) {
    for (u32 i = 0; i < dev_size; i++)
      if (indir[i] >= rings) ret = -EINVAL;
  }
  if (!ret) ret = ops->set_rxfh(dev, indir, nullptr, 0);
  kfree(indir);
  return ret;
}

int get_rxfh(net_device *dev, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxfh) return -EOPNOTSUPP;
  u32 dev_indir = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
  u32 dev_key = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
  ethtool_rxfh rxfh;
  if (int err = get(&rxfh, useraddr, sizeof(rxfh))) return err;
  // Fields without a meaning here must be zero, so that a request relying on them is refused
  // instead of being half obeyed.
  if (rxfh.rss_context || rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32) return -EINVAL;
  u32 user_indir = rxfh.indir_size, user_key = rxfh.key_size;
  rxfh.indir_size = dev_indir;
  rxfh.key_size = dev_key;
  // Sent before the size check, so a mismatch still tells the caller the right sizes. Zero for
  // either size means that part is not wanted, and the driver then gets a null pointer for it.
  if (int err = put(useraddr, &rxfh, sizeof(rxfh))) return err;
  if ((user_indir && user_indir != dev_indir) || (user_key && user_key != dev_key)) return -EINVAL;
  // Table first, key directly after it, and only the parts that were asked for: 128 entries and a
  // 40-byte key make 552 bytes, with the key at 512. The user sees the same layout from byte 24.
  u32 total = (user_indir ? dev_indir * 4 : 0) + (user_key ? dev_key : 0);
  // Never asks for zero bytes, so a null result can only mean that memory ran out.
  u8 *buf = (u8 *)kzalloc(total ? total : 1, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  u32 *indir = user_indir ? (u32 *)buf : nullptr;
  u8 *key = user_key ? buf + (user_indir ? dev_indir * 4 : 0) : nullptr;
  u8 hfunc = 0;
  int ret = ops->get_rxfh(dev, indir, key, &hfunc);
  // The header went out before the driver was asked, so the hash function is written on its own
  // into byte 16 of it.
  if (!ret) ret = put(useraddr + 16, &hfunc, 1);
  if (!ret && total) ret = put(useraddr + 24, buf, total);
  kfree(buf);
  return ret;
}

int set_rxfh(net_device *dev, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxnfc || !ops->set_rxfh) return -EOPNOTSUPP;
  u32 dev_indir = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
  u32 dev_key = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
  ethtool_rxfh rxfh;
  if (int err = get(&rxfh, useraddr, sizeof(rxfh))) return err;
  if (rxfh.rss_context || rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32) return -EINVAL;
  // Three cases for the table: all ones leaves it alone, 0 restores the default spread, and
  // otherwise the size must equal the device's.
  bool keep_table = rxfh.indir_size == 0xffffffffu;
  if (!keep_table && rxfh.indir_size != 0 && rxfh.indir_size != dev_indir) return -EINVAL;
  if (rxfh.key_size && rxfh.key_size != dev_key) return -EINVAL;
  // With the table kept, no key and no hash function, the request would change nothing, and it is
  // refused.
  if (keep_table && !rxfh.key_size && !rxfh.hfunc) return -EINVAL;
  u32 rings;
  if (int err = ring_count(dev, &rings)) return err;
  u8 *buf = (u8 *)kzalloc(dev_indir * 4 + dev_key + 1, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  u32 *indir = nullptr;
  u8 *key = nullptr;
  int ret = 0;
  if (!keep_table) {
    indir = (u32 *)buf;
    if (rxfh.indir_size == 0) {
      for (u32 i = 0; i < dev_indir; i++) indir[i] = rings ? i % rings : 0;
    } else if (!(ret = get(indir, useraddr + 24, dev_indir * 4))) {
      for (u32 i = 0; i < dev_indir; i++)
        if (indir[i] >= rings) ret = -EINVAL;
    }
  }
  if (!ret && rxfh.key_size) {
    key = buf + dev_indir * 4;
    // The key follows the table in user memory. Only an untouched table takes no room there; a
    // reset to the default still places the key after dev_indir * 4 bytes, although no entries are
    // read.
    ret = get(key, useraddr + 24 + (keep_table ? 0 : dev_indir * 4), rxfh.key_size);
  }
  if (!ret) ret = ops->set_rxfh(dev, indir, key, rxfh.hfunc);
  kfree(buf);
  return ret;
}

int get_dump_data(net_device *dev, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_dump_data || !ops->get_dump_flag) return -EOPNOTSUPP;
  ethtool_dump dump, tmp;
  if (int err = get(&dump, useraddr, sizeof(dump))) return err;
  // The driver's answer goes into a separate record, so the user's own length in dump is still
  // there to compare with it.
  memset(&tmp, 0, sizeof(tmp));
  tmp.cmd = 0x3f;
  if (int err = ops->get_dump_flag(dev, &tmp)) return err;
  u32 len = dump.len < tmp.len ? dump.len : tmp.len;
  if (!len) return -EFAULT;
  dump.len = len;
  u8 *data = (u8 *)kzalloc(len, GFP_KERNEL);
  if (!data) return -ENOMEM;
  int ret = ops->get_dump_data(dev, &dump, data);
  if (!ret) {
    if (dump.len != len && dump.len != tmp.len) WARN(1, "ethtool: dump length changed by the driver\n");
    dump.len = len;
    ret = put(useraddr, &dump, sizeof(dump));
    if (!ret) ret = put(useraddr + sizeof(dump), data, len);
  }
  kfree(data);
  return ret;
}

int tunable(net_device *dev, u32 cmd, u32 useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops;
  bool set = cmd == 0x49;
  if (set ? !ops->set_tunable : !ops->get_tunable) return -EOPNOTSUPP;
  ethtool_tunable t;
  if (int err = get(&t, useraddr, sizeof(t))) return err;
  // The value moves through one u32, so just the two copybreak settings with exactly that type and
  // a length of 4 are let through, whichever direction is used.
  if ((t.id != ETHTOOL_RX_COPYBREAK && t.id != ETHTOOL_TX_COPYBREAK) || t.len != 4 || t.type_id != ETHTOOL_TUNABLE_U32)
    return -EINVAL;
  u32 value;
  if (set) {
    if (int err = get(&value, useraddr + sizeof(t), 4)) return err;
    return ops->set_tunable(dev, &t, &value);
  }
  int ret = ops->get_tunable(dev, &t, &value);
  return ret ? ret : put(useraddr + sizeof(t), &value, 4);
}

// For slots that report failure. The command number is stored over the first word of the record,
// so R has to begin with a u32; the record is cleared first and copied out only if the slot
// returns 0.
template <typename R> int read_rec(net_device *dev, u32 cmd, u32 useraddr, int (*slot)(net_device *, R *)) {
  if (!slot) return -EOPNOTSUPP;
  R r;
  memset(&r, 0, sizeof(r));
  *(u32 *)&r = cmd;
  int ret = slot(dev, &r);
  return ret ? ret : put(useraddr, &r, sizeof(r));
}

// The same exchange for slots that return nothing, where only the copy to the user can fail after
// the slot has been found.
template <typename R> int read_void_rec(net_device *dev, u32 cmd, u32 useraddr, void (*slot)(net_device *, R *)) {
  if (!slot) return -EOPNOTSUPP;
  R r;
  memset(&r, 0, sizeof(r));
  *(u32 *)&r = cmd;
  slot(dev, &r);
  return put(useraddr, &r, sizeof(r));
}

// The record reaches the driver just as the user filled it, first word included; no value is
// checked here.
template <typename R> int write_rec(net_device *dev, u32 useraddr, int (*slot)(net_device *, R *)) {
  if (!slot) return -EOPNOTSUPP;
  R r;
  if (int err = get(&r, useraddr, sizeof(r))) return err;
  return slot(dev, &r);
}

// Commands anyone may run; every other number needs the capability.
bool unprivileged(u32 cmd) {
  // Not every read is open: registers (0x04) and EEPROM contents (0x0b, 0x43) are left out of the
  // list. A new command needs the capability until it is added here.
  switch (cmd) {
    case 0x01: case 0x03: case 0x07: case 0x0a: case 0x0e: case 0x10: case 0x12: case 0x14: case 0x16:
    case 0x18: case 0x1b: case 0x1d: case 0x1e: case 0x20: case 0x21: case 0x23: case 0x25: case 0x27:
    case 0x29: case 0x2b: case 0x2d: case 0x2e: case 0x2f: case 0x30: case 0x37: case 0x38: case 0x3a:
    case 0x3c: case 0x41: case 0x44: case 0x46: case 0x48:
      return true;
    default:
      return false;
  }
}

// old_features is the active set as it was before the command and is used only by 0x3a. The result
// is passed back unchanged, including the positive values of set_features.
int run(net_device *dev, u32 cmd, u32 useraddr, netdev_features_t old_features) {
  const ethtool_ops *ops = dev->ethtool_ops;
  switch (cmd) {
    case 0x01: return get_settings(dev, useraddr);
    case 0x02: return set_settings(dev, useraddr);
    case 0x03: return get_drvinfo(dev, useraddr);
    case 0x04: return get_regs(dev, useraddr);
    case 0x05: return read_void_rec<ethtool_wolinfo>(dev, cmd, useraddr, ops->get_wol);
    case 0x06: return write_rec<ethtool_wolinfo>(dev, useraddr, ops->set_wol);
    case 0x07: {
      if (!ops->get_msglevel) return -EOPNOTSUPP;
      ethtool_value v = {cmd, ops->get_msglevel(dev)};
      return put(useraddr, &v, sizeof(v));
    }
    case 0x08: {
      if (!ops->set_msglevel) return -EOPNOTSUPP;
      ethtool_value v;
      if (int err = get(&v, useraddr, sizeof(v))) return err;
      ops->set_msglevel(dev, v.data);
      return 0;
    }
    case 0x09: return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
    case 0x0a: {
      if (!ops->get_link) return -EOPNOTSUPP;
      // An interface that is not running reports no link, and the driver is not asked in that
      // case.
      ethtool_value v = {cmd, (netif_running(dev) && ops->get_link(dev)) ? 1u : 0u};
      return put(useraddr, &v, sizeof(v));
    }
    case 0x0b:
    case 0x0c: {
      bool write = cmd == 0x0c;
      auto op = write ? ops->set_eeprom : ops->get_eeprom;
      // A length of 0 means the device has no EEPROM, which is reported as unsupported rather than
      // as a bad range.
      if (!op || !ops->get_eeprom_len || ops->get_eeprom_len(dev) == 0) return -EOPNOTSUPP;
      return eeprom_rw(dev, useraddr, op, (u32)ops->get_eeprom_len(dev), write, !write);
    }
    case 0x0e: return read_rec<ethtool_coalesce>(dev, cmd, useraddr, ops->get_coalesce);
    case 0x0f: return write_rec<ethtool_coalesce>(dev, useraddr, ops->set_coalesce);
    case 0x10: return read_void_rec<ethtool_ringparam>(dev, cmd, useraddr, ops->get_ringparam);
    case 0x11: return write_rec<ethtool_ringparam>(dev, useraddr, ops->set_ringparam);
    case 0x12: return read_void_rec<ethtool_pauseparam>(dev, cmd, useraddr, ops->get_pauseparam);
    case 0x13: return write_rec<ethtool_pauseparam>(dev, useraddr, ops->set_pauseparam);
    case 0x14: case 0x16: case 0x18: case 0x1e: case 0x21: case 0x23: case 0x2b:
      return legacy_get(dev, cmd, useraddr);
    case 0x15: case 0x17: case 0x19: case 0x1f: case 0x22: case 0x24: case 0x2c:
      return legacy_set(dev, cmd, useraddr);
    case 0x1a: return test_or_stats(dev, useraddr, ETH_SS_TEST);
    case 0x1b: return get_strings(dev, useraddr);
    case 0x1c: return phys_id(dev, useraddr);
    case 0x1d: return test_or_stats(dev, useraddr, ETH_SS_STATS);
    case 0x20: return get_perm_addr(dev, useraddr);
    case 0x25: return get_flags(dev, useraddr);
    case 0x26: return set_flags(dev, useraddr);
    case 0x27: {
      if (!ops->get_priv_flags) return -EOPNOTSUPP;
      ethtool_value v = {cmd, ops->get_priv_flags(dev)};
      return put(useraddr, &v, sizeof(v));
    }
    case 0x28: {
      if (!ops->set_priv_flags) return -EOPNOTSUPP;
      ethtool_value v;
      if (int err = get(&v, useraddr, sizeof(v))) return err;
      return ops->set_priv_flags(dev, v.data);
    }
    case 0x29: case 0x2a: case 0x2d: case 0x2e: case 0x2f: case 0x30: case 0x31: case 0x32:
      return rxnfc(dev, cmd, useraddr);
    case 0x33: {
      ethtool_flash f;
      if (int err = get(&f, useraddr, sizeof(f))) return err;
      if (!ops->flash_device) return -EOPNOTSUPP;
      // The user's bytes may lack a terminator, so the last one is forced to zero before the
      // driver reads the name.
      f.data[sizeof(f.data) - 1] = '\0';
      return ops->flash_device(dev, &f);
    }
    case 0x34: {
      if (!ops->reset) return -EOPNOTSUPP;
      ethtool_value v;
      if (int err = get(&v, useraddr, sizeof(v))) return err;
      // The driver gets a pointer to the flags and may alter them; the altered word goes back to
      // the user when the reset succeeds.
      int ret = ops->reset(dev, &v.data);
      return ret ? ret : put(useraddr, &v, sizeof(v));
    }
    case 0x37: return get_sset_info(dev, useraddr);
    case 0x38: return get_rxfh_indir(dev, useraddr);
    case 0x39: return set_rxfh_indir(dev, useraddr);
    case 0x3a: return get_features(dev, useraddr, old_features);
    case 0x3b: return set_features(dev, useraddr);
    case 0x3c: return read_void_rec<ethtool_channels>(dev, cmd, useraddr, ops->get_channels);
    case 0x3d: return write_rec<ethtool_channels>(dev, useraddr, ops->set_channels);
    case 0x3e: return write_rec<ethtool_dump>(dev, useraddr, ops->set_dump);
    case 0x3f: {
      if (!ops->get_dump_flag) return -EOPNOTSUPP;
      ethtool_dump d;
      if (int err = get(&d, useraddr, sizeof(d))) return err;
      int ret = ops->get_dump_flag(dev, &d);
      return ret ? ret : put(useraddr, &d, sizeof(d));
    }
    case 0x40: return get_dump_data(dev, useraddr);
    case 0x41: {
      ethtool_ts_info info;
      memset(&info, 0, sizeof(info));
      info.cmd = cmd;
      int ret;
      if (ops->get_ts_info) {
        ret = ops->get_ts_info(dev, &info);
      } else {
        // Fallback without a driver slot: 0x08 + 0x10. It lacks the 0x02 for transmit that
        // ethtool_op_get_ts_info adds, since a driver has to take part in transmit stamping.
        info.so_timestamping = 0x18;  // software receive and reporting
        info.phc_index = -1;
        ret = 0;
      }
      return ret ? ret : put(useraddr, &info, sizeof(info));
    }
    case 0x42: {
      if (!ops->get_module_info) return -EOPNOTSUPP;
      ethtool_modinfo m;
      if (int err = get(&m, useraddr, sizeof(m))) return err;
      int ret = ops->get_module_info(dev, &m);
      return ret ? ret : put(useraddr, &m, sizeof(m));
    }
    case 0x43: {
      if (!ops->get_module_info || !ops->get_module_eeprom) return -EOPNOTSUPP;
      ethtool_modinfo m;
      memset(&m, 0, sizeof(m));
      // Asked anew for each read, because the module's length is the bound that eeprom_rw checks
      // the requested range against.
      if (int ret = ops->get_module_info(dev, &m)) return ret;
      return eeprom_rw(dev, useraddr, ops->get_module_eeprom, m.eeprom_len, false, true);
    }
    case 0x44: return read_rec<ethtool_eee>(dev, cmd, useraddr, ops->get_eee);
    case 0x45: return write_rec<ethtool_eee>(dev, useraddr, ops->set_eee);
    case 0x46: return get_rxfh(dev, useraddr);
    case 0x47: return set_rxfh(dev, useraddr);
    case 0x48: case 0x49: return tunable(dev, cmd, useraddr);
    default: return -EOPNOTSUPP;
  }
}

}  // namespace

int ethtool_dispatch(net_namespace *net, ifreq *ifr) {
  net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
  if (!dev || !netif_device_present(dev)) return -ENODEV;
  u32 useraddr = ifr->u.ifru_data;
  u32 ethcmd;
  if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd))) return -EFAULT;
  // Checked against the user namespace that owns this network namespace, and before begin, so a
  // refused caller does not reach the driver.
  if (!unprivileged(ethcmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  const ethtool_ops *ops = dev->ethtool_ops;
  // A failed begin ends the request without complete. Once begin has succeeded, complete runs
  // whatever the command returned, so handlers must return through run and not skip it.
  if (ops->begin) {
    int rc = ops->begin(dev);
    if (rc < 0) return rc;
  }
  // Taken after begin and compared after complete, so a change of active features is announced
  // whichever command or driver call caused it, even if the command itself failed.
  netdev_features_t old_features = dev->features;
  int rc = run(dev, ethcmd, useraddr, old_features);
  if (ops->complete) ops->complete(dev);
  if (old_features != dev->features) netdev_features_change(dev);
  return rc;
}
