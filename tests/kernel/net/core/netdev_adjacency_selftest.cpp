// Stacked test devices: links and their refusals, the notifications, the
// path counts of the closure lists through diamonds above and below, the
// /sys links (read through the kernel's own lookup) across renames, the
// local address mask, nesting, stacked operational state, and the offload
// features an upper device takes away from the devices below it.
#include <veska/errno.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/netdevice.h>
#include <veska/notifier.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

// The upper-change events of one device, with their records; event 26
// can be refused.
struct upper_log {
  notifier_block nb;
  net_device *dev;
  int count;
  struct {
    unsigned long event;
    net_device *upper;
    bool master, linking;
  } ev[8];
  int refuse;  // error for event 26, 0: none
};

int upper_log_call(notifier_block *nb, unsigned long event, void *ptr) {
  auto *log = container_of(nb, upper_log, nb);
  if (event != NETDEV_CHANGEUPPER && event != NETDEV_PRECHANGEUPPER) return NOTIFY_DONE;
  auto *info = (netdev_notifier_changeupper_info *)ptr;
  if (info->info.dev != log->dev) return NOTIFY_DONE;
  if (log->count < 8) log->ev[log->count++] = {event, info->upper_dev, info->master, info->linking};
  if (event == NETDEV_PRECHANGEUPPER && log->refuse) return notifier_from_errno(log->refuse);
  return NOTIFY_DONE;
}

// Where the link `name` in dev's /sys directory points: the device, or
// null when there is no such link.
net_device *sysfs_link_target(net_device *dev, const char *name) {
  kernfs_node *kn = kernfs_find_and_get_ns(dev->dev.kobj.sd, name, nullptr);
  if (!kn) return nullptr;
  net_device *target = nullptr;
  if (kernfs_type(kn) == KERNFS_LINK) {
    auto *kobj = (kobject *)kn->symlink.target_kn->priv;
    target = container_of(kobj, net_device, dev.kobj);
  }
  kernfs_put(kn);
  return target;
}

net_device *link_to(net_device *dev, const char *kind, const net_device *adj) {
  char name[32];
  snprintf(name, sizeof(name), "%s_%s", kind, adj->name);
  return sysfs_link_target(dev, name);
}

// The path count of adj in one of dev's lists; 0 when absent.
int paths(list_head *list, const net_device *adj) {
  netdev_adjacency *a;
  list_for_each_entry (a, list, list)
    if (a->dev == adj) return a->ref_nr;
  return 0;
}
int list_len(list_head *list) {
  int n = 0;
  list_head *p;
  list_for_each (p, list) n++;
  return n;
}

int link(net_device *dev, net_device *upper, bool master = false) {
  rtnl_guard g;
  return master ? netdev_master_upper_dev_link(dev, upper) : netdev_upper_dev_link(dev, upper);
}
void unlink(net_device *dev, net_device *upper) {
  rtnl_guard g;
  netdev_upper_dev_unlink(dev, upper);
}

// Features: every device of these ops may change every bit; the driver's
// answer is set per case, and one device can keep whatever set it has
// (a positive answer).
int set_features_result, set_features_calls;
net_device *lro_stuck_dev;
int feat_set(net_device *dev, netdev_features_t) {
  set_features_calls++;
  return dev == lro_stuck_dev ? 1 : set_features_result;
}
// The driver never offers checksum offload for IPv6 alone.
netdev_features_t feat_fix(net_device *, netdev_features_t f) {
  return (f & (1ull << 4)) && !(f & (1ull << 1)) ? f & ~(1ull << 4) : f;
}
net_device_ops feat_ops;
net_device *feat_register(const char *name) {
  feat_ops = test_netdev_ops;
  feat_ops.ndo_fix_features = feat_fix;
  feat_ops.ndo_set_features = feat_set;
  net_device *dev = test_netdev_register(name, false, true, 1, &feat_ops);
  if (dev) dev->hw_features = (1ull << 44) - 1;
  return dev;
}

bool is_tagged(const net_device *dev) { return dev->priv_flags & IFF_NO_IP_ALIGN; }

}  // namespace

SELFTEST(netdev_adjacency, link_unlink_refusals_and_events) {
  net_device *eth = test_netdev_register("adjl%d", false), *br = test_netdev_register("adjm%d", false),
             *br2 = test_netdev_register("adjm%d", false);
  ASSERT_TRUE(eth && br && br2);
  upper_log log = {};
  log.nb.notifier_call = upper_log_call;
  log.dev = eth;
  ASSERT_TRUE(register_netdevice_notifier(&log.nb) == 0);
  int eth_refs = netdev_refcnt_read(eth), br_refs = netdev_refcnt_read(br);

  // A refused pre-change links nothing and announces nothing more.
  log.refuse = -EPERM;
  EXPECT_EQ(link(eth, br, true), -EPERM);
  EXPECT_EQ(log.count, 1);
  EXPECT_TRUE(list_empty(&eth->adj_list.upper) && list_empty(&eth->all_adj_list.upper));
  EXPECT_TRUE(list_empty(&br->adj_list.lower) && list_empty(&br->all_adj_list.lower));
  EXPECT_FALSE(sysfs_link_target(eth, "master"));
  EXPECT_FALSE(link_to(eth, "upper", br));
  log.refuse = 0;

  // A /sys name already taken fails the link at each of its three links,
  // and whatever the call made is gone again.
  {
    char upper_name[32], lower_name[32];
    snprintf(upper_name, sizeof(upper_name), "upper_%s", br->name);
    snprintf(lower_name, sizeof(lower_name), "lower_%s", eth->name);
    const struct {
      net_device *dir;
      const char *name;
    } taken[] = {{eth, upper_name}, {eth, "master"}, {br, lower_name}};
    for (const auto &t : taken) {
      ASSERT_TRUE(sysfs_create_link(&t.dir->dev.kobj, &br2->dev.kobj, t.name) == 0);
      EXPECT_EQ(link(eth, br, true), -EEXIST);
      sysfs_remove_link(&t.dir->dev.kobj, t.name);
      EXPECT_TRUE(list_empty(&eth->adj_list.upper) && list_empty(&eth->all_adj_list.upper));
      EXPECT_TRUE(list_empty(&br->adj_list.lower) && list_empty(&br->all_adj_list.lower));
      EXPECT_FALSE(sysfs_link_target(eth, upper_name) || sysfs_link_target(eth, "master") ||
                   sysfs_link_target(br, lower_name));
      EXPECT_EQ(netdev_refcnt_read(br), br_refs);
      EXPECT_EQ(netdev_refcnt_read(eth), eth_refs);
    }
  }
  log.count = 0;

  static int cookie;
  {
    rtnl_guard g;
    EXPECT_EQ(netdev_master_upper_dev_link_private(eth, br, &cookie), 0);
  }
  ASSERT_TRUE(log.count == 2);
  EXPECT_EQ(log.ev[0].event, NETDEV_PRECHANGEUPPER);
  EXPECT_EQ(log.ev[1].event, NETDEV_CHANGEUPPER);
  for (int i = 0; i < 2; i++) EXPECT_TRUE(log.ev[i].upper == br && log.ev[i].master && log.ev[i].linking);
  // Every entry holds its adjacent device: a direct and a closure entry each.
  EXPECT_EQ(netdev_refcnt_read(br), br_refs + 2);
  EXPECT_EQ(netdev_refcnt_read(eth), eth_refs + 2);
  EXPECT_EQ(link_to(eth, "upper", br), br);
  EXPECT_EQ(sysfs_link_target(eth, "master"), br);
  EXPECT_EQ(link_to(br, "lower", eth), eth);
  EXPECT_FALSE(sysfs_link_target(br, "master"));
  {
    rtnl_guard g;
    EXPECT_EQ(netdev_master_upper_dev_get(eth), br);
    EXPECT_EQ(netdev_master_upper_dev_get(br), (net_device *)nullptr);
    EXPECT_TRUE(netdev_has_upper_dev(eth, br));
    EXPECT_TRUE(netdev_has_any_upper_dev(eth));
    EXPECT_FALSE(netdev_has_any_upper_dev(br));
    EXPECT_EQ(netdev_lower_dev_get_private(br, eth), (void *)&cookie);
    EXPECT_EQ(netdev_lower_dev_get_private(br, br2), (void *)nullptr);
    list_head *it = &br->adj_list.lower;
    EXPECT_EQ(netdev_lower_get_next(br, &it), eth);
    EXPECT_EQ(netdev_lower_get_next(br, &it), (net_device *)nullptr);
    it = &br->adj_list.lower;
    EXPECT_EQ(netdev_lower_get_next_private(br, &it), (void *)&cookie);
    EXPECT_EQ(netdev_adjacent_get_private(it), (void *)&cookie);
  }
  {
    rcu_read_guard r;
    EXPECT_EQ(netdev_master_upper_dev_get_rcu(eth), br);
    EXPECT_EQ(netdev_lower_get_first_private_rcu(br), (void *)&cookie);
  }

  // Refusals: itself, a loop, twice, a second master. A plain upper link
  // beside the master goes behind it.
  log.count = 0;
  EXPECT_EQ(link(eth, eth), -EBUSY);
  EXPECT_EQ(link(br, eth), -EBUSY);
  EXPECT_EQ(link(eth, br), -EEXIST);
  EXPECT_EQ(link(eth, br, true), -EEXIST);
  EXPECT_EQ(link(eth, br2, true), -EBUSY);
  EXPECT_EQ(log.count, 0);
  EXPECT_EQ(link(eth, br2), 0);
  {
    rcu_read_guard r;
    list_head *it = &eth->adj_list.upper;
    EXPECT_EQ(netdev_upper_get_next_dev_rcu(eth, &it), br);
    EXPECT_EQ(netdev_upper_get_next_dev_rcu(eth, &it), br2);
    EXPECT_EQ(netdev_upper_get_next_dev_rcu(eth, &it), (net_device *)nullptr);
  }
  EXPECT_EQ(sysfs_link_target(eth, "master"), br);
  EXPECT_EQ(link_to(eth, "upper", br2), br2);

  log.count = 0;
  unlink(eth, br);
  ASSERT_TRUE(log.count == 2);
  EXPECT_EQ(log.ev[0].event, NETDEV_PRECHANGEUPPER);
  for (int i = 0; i < 2; i++) EXPECT_TRUE(log.ev[i].upper == br && log.ev[i].master && !log.ev[i].linking);
  EXPECT_FALSE(sysfs_link_target(eth, "master"));
  EXPECT_FALSE(link_to(eth, "upper", br));
  EXPECT_FALSE(link_to(br, "lower", eth));
  EXPECT_EQ(netdev_refcnt_read(br), br_refs);
  {
    rtnl_guard g;
    EXPECT_EQ(netdev_master_upper_dev_get(eth), (net_device *)nullptr);
    EXPECT_FALSE(netdev_has_upper_dev(eth, br));
  }
  // The plain link is no master; the master slot is free again.
  EXPECT_EQ(link(eth, br, true), 0);
  EXPECT_EQ(sysfs_link_target(eth, "master"), br);
  log.count = 0;
  unlink(eth, br2);
  EXPECT_TRUE(log.count == 2 && !log.ev[0].master && !log.ev[1].linking);
  unlink(eth, br);
  EXPECT_EQ(netdev_refcnt_read(eth), eth_refs);
  EXPECT_TRUE(list_empty(&eth->all_adj_list.upper) && list_empty(&br2->all_adj_list.lower));
  (void)unregister_netdevice_notifier(&log.nb);
  test_netdev_destroy(eth);
  test_netdev_destroy(br);
  test_netdev_destroy(br2);
}

SELFTEST(netdev_adjacency, path_counts_through_diamonds) {
  // eth -> v1 -> br and eth -> v2 -> br, then br -> top.
  net_device *eth = test_netdev_register("adje%d", false), *v1 = test_netdev_register("adjv%d", false),
             *v2 = test_netdev_register("adjv%d", false), *br = test_netdev_register("adjb%d", false),
             *top = test_netdev_register("adjt%d", false);
  ASSERT_TRUE(eth && v1 && v2 && br && top);
  int top_refs = netdev_refcnt_read(top), eth_refs = netdev_refcnt_read(eth);
  EXPECT_EQ(link(eth, v1), 0);
  EXPECT_EQ(link(v1, br, true), 0);
  EXPECT_EQ(paths(&br->all_adj_list.lower, v1), 1);
  EXPECT_EQ(paths(&br->all_adj_list.lower, eth), 1);
  EXPECT_EQ(list_len(&br->adj_list.lower), 1);
  EXPECT_EQ(link(eth, v2), 0);
  EXPECT_EQ(link(v2, br, true), 0);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, br), 2);
  EXPECT_EQ(paths(&br->all_adj_list.lower, eth), 2);
  EXPECT_EQ(list_len(&br->all_adj_list.lower), 3);
  EXPECT_EQ(link(br, top), 0);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, top), 2);
  EXPECT_EQ(paths(&top->all_adj_list.lower, eth), 2);
  EXPECT_EQ(paths(&top->all_adj_list.lower, v1), 1);
  // The whole stack is a loop for a link downwards.
  EXPECT_EQ(link(top, eth), -EBUSY);
  EXPECT_EQ(link(br, v2), -EBUSY);
  unlink(v2, br);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, br), 1);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, top), 1);
  EXPECT_EQ(paths(&v2->all_adj_list.upper, top), 0);
  EXPECT_EQ(paths(&top->all_adj_list.lower, v2), 0);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, v2), 1);
  unlink(br, top);
  EXPECT_TRUE(list_empty(&top->all_adj_list.lower));
  EXPECT_EQ(netdev_refcnt_read(top), top_refs);
  unlink(v1, br);
  EXPECT_EQ(list_len(&eth->all_adj_list.upper), 2);
  unlink(eth, v2);

  // A diamond above a link made first: eth -> v1 -> br, then br -> v2 -> top
  // and br -> top directly. Breaking v1 -> br must take away both of eth's
  // paths to top at once.
  EXPECT_EQ(link(v1, br), 0);
  EXPECT_EQ(link(br, v2), 0);
  EXPECT_EQ(link(v2, top), 0);
  EXPECT_EQ(link(br, top), 0);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, top), 2);
  EXPECT_EQ(paths(&top->all_adj_list.lower, br), 2);
  unlink(v1, br);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, top), 0);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, br), 0);
  EXPECT_EQ(list_len(&eth->all_adj_list.upper), 1);  // v1 alone
  EXPECT_EQ(paths(&top->all_adj_list.lower, eth), 0);
  EXPECT_EQ(paths(&top->all_adj_list.lower, br), 2);
  // And back: the same link again gives the same counts.
  EXPECT_EQ(link(v1, br), 0);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, top), 2);
  EXPECT_EQ(paths(&v1->all_adj_list.upper, top), 2);
  unlink(br, top);
  EXPECT_EQ(paths(&eth->all_adj_list.upper, top), 1);
  unlink(v2, top);
  unlink(br, v2);
  unlink(v1, br);
  unlink(eth, v1);
  net_device *all[] = {eth, v1, v2, br, top};
  for (net_device *d : all) {
    EXPECT_TRUE(list_empty(&d->all_adj_list.upper) && list_empty(&d->all_adj_list.lower));
    EXPECT_TRUE(list_empty(&d->adj_list.upper) && list_empty(&d->adj_list.lower));
  }
  EXPECT_EQ(netdev_refcnt_read(top), top_refs);
  EXPECT_EQ(netdev_refcnt_read(eth), eth_refs);
  for (net_device *d : all) test_netdev_destroy(d);
}

SELFTEST(netdev_adjacency, renames_move_sysfs_links) {
  net_device *eth = test_netdev_register("adjr%d", false), *br = test_netdev_register("adjr%d", false);
  ASSERT_TRUE(eth && br);
  ASSERT_TRUE(link(eth, br, true) == 0);
  char old_eth[IFNAMSIZ], old_br[IFNAMSIZ];
  memcpy(old_eth, eth->name, IFNAMSIZ);
  memcpy(old_br, br->name, IFNAMSIZ);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_rename(eth, "adjport"), 0);
  }
  char name[32];
  snprintf(name, sizeof(name), "lower_%s", old_eth);
  EXPECT_FALSE(sysfs_link_target(br, name));
  EXPECT_EQ(sysfs_link_target(br, "lower_adjport"), eth);
  EXPECT_EQ(link_to(eth, "upper", br), br);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_rename(br, "adjbridge"), 0);
  }
  snprintf(name, sizeof(name), "upper_%s", old_br);
  EXPECT_FALSE(sysfs_link_target(eth, name));
  EXPECT_EQ(sysfs_link_target(eth, "upper_adjbridge"), br);
  EXPECT_EQ(sysfs_link_target(eth, "master"), br);
  EXPECT_EQ(sysfs_link_target(br, "lower_adjport"), eth);
  // A refused rename takes the links back with the name.
  {
    event_log log;
    event_log_init(&log, eth);
    log.refuse_event = NETDEV_CHANGENAME;
    log.refuse_value = notifier_from_errno(-EPERM);
    ASSERT_TRUE(event_log_attach(&log) == 0);
    {
      rtnl_guard g;
      EXPECT_EQ(dev_rename(eth, "adjnope"), -EPERM);
    }
    event_log_detach(&log);
  }
  EXPECT_STREQ(eth->name, "adjport");
  EXPECT_EQ(sysfs_link_target(br, "lower_adjport"), eth);
  EXPECT_FALSE(sysfs_link_target(br, "lower_adjnope"));
  unlink(eth, br);
  EXPECT_FALSE(sysfs_link_target(eth, "upper_adjbridge"));
  EXPECT_FALSE(sysfs_link_target(eth, "master"));
  EXPECT_FALSE(sysfs_link_target(br, "lower_adjport"));
  test_netdev_destroy(eth);
  test_netdev_destroy(br);
}

SELFTEST(netdev_adjacency, address_mask_nesting_and_operstate) {
  net_device *eth = test_netdev_register("adja%d", false), *vl = test_netdev_register("adja%d", false),
             *br = test_netdev_register("adja%d", false);
  ASSERT_TRUE(eth && vl && br);
  const u8 a_eth[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, a_vl[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x57},
           a_br[6] = {0x40, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(eth->dev_addr, a_eth, 6);
  memcpy(vl->dev_addr, a_vl, 6);
  memcpy(br->dev_addr, a_br, 6);
  ASSERT_TRUE(link(eth, vl) == 0);
  const u8 m1[6] = {0, 0, 0, 0, 0, 0x02}, zero[6] = {};
  EXPECT_EQ(memcmp(eth->local_addr_mask, m1, 6), 0);
  EXPECT_EQ(memcmp(vl->local_addr_mask, zero, 6), 0);
  // Two levels up count too: br differs from eth in the first byte and
  // from vl in the first and last.
  ASSERT_TRUE(link(vl, br, true) == 0);
  const u8 m2[6] = {0x40, 0, 0, 0, 0, 0x02};
  EXPECT_EQ(memcmp(eth->local_addr_mask, m2, 6), 0);
  EXPECT_EQ(memcmp(vl->local_addr_mask, m2, 6), 0);
  // A new address above reaches every device below.
  sockaddr sa = {};
  sa.sa_family = br->type;
  memcpy(sa.sa_data, a_eth, 6);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_set_mac_address(br, &sa), 0);
  }
  EXPECT_EQ(memcmp(eth->local_addr_mask, m1, 6), 0);
  EXPECT_EQ(memcmp(vl->local_addr_mask, m1, 6), 0);

  // Nesting: only devices that pass the test add a level.
  {
    rtnl_guard g;
    vl->priv_flags |= IFF_NO_IP_ALIGN;
    EXPECT_EQ(dev_get_nest_level(vl, is_tagged), 0);
    EXPECT_EQ(dev_get_nest_level(eth, is_tagged), -1);
    br->priv_flags |= IFF_NO_IP_ALIGN;
    EXPECT_EQ(dev_get_nest_level(br, is_tagged), 1);
    vl->priv_flags &= ~IFF_NO_IP_ALIGN;
    EXPECT_EQ(dev_get_nest_level(br, is_tagged), 0);
    br->priv_flags &= ~IFF_NO_IP_ALIGN;
  }

  // Stacked operational state follows the device below.
  {
    rtnl_guard g;
    netif_carrier_off(eth);
    netif_stacked_transfer_operstate(eth, vl);
    EXPECT_FALSE(netif_carrier_ok(vl));
    netif_carrier_on(eth);
    eth->operstate = IF_OPER_DORMANT;
    netif_stacked_transfer_operstate(eth, vl);
    EXPECT_TRUE(netif_carrier_ok(vl));
    EXPECT_TRUE(netif_dormant(vl));
    eth->operstate = IF_OPER_UP;
    netif_stacked_transfer_operstate(eth, vl);
    EXPECT_FALSE(netif_dormant(vl));
  }

  unlink(vl, br);
  unlink(eth, vl);
  EXPECT_EQ(memcmp(eth->local_addr_mask, zero, 6), 0);
  EXPECT_EQ(memcmp(vl->local_addr_mask, zero, 6), 0);
  test_netdev_destroy(eth);
  test_netdev_destroy(vl);
  test_netdev_destroy(br);
}

SELFTEST(netdev_adjacency, feature_rules_and_driver_refusal) {
  net_device *dev = feat_register("adjf%d");
  ASSERT_TRUE(dev);
  auto b = [](unsigned n) { return 1ull << n; };
  const struct {
    netdev_features_t wanted, want;
  } rules[] = {
      {b(3) | b(1) | b(4), b(3)},                        // mixed checksums: the generic one stays
      {b(3) | b(16) | b(19) | b(20), b(3)},              // segmentation without scatter-gather
      {b(0) | b(4) | b(16) | b(19), b(0)},               // the driver's own rule first, then TCP
                                                         // segmentation without an IPv4 checksum
      {b(0) | b(1) | b(20), b(0) | b(1)},                // TCPv6 segmentation without an IPv6 checksum
      {b(0) | b(3) | b(19), b(0) | b(3)},                // ECN segmentation alone
      {b(3) | b(11), b(3)},                              // software segmentation without scatter-gather
      {b(0) | b(1) | b(17), b(0) | b(1)},                // UDP fragmentation without both checksums
      {b(0) | b(1) | b(4) | b(17), b(0) | b(1) | b(4) | b(17)},
      {b(3) | b(17), b(3)},                              // ... or without scatter-gather
      {b(0) | b(3) | b(16) | b(20) | b(11), b(0) | b(3) | b(16) | b(20) | b(11)},
      {b(0) | b(43), b(0)},                              // no driver here polls
  };
  for (const auto &r : rules) {
    u64 seq = log_seq_now();
    rtnl_guard g;
    dev->wanted_features = r.wanted;
    (void)netdev_features_recompute(dev);
    EXPECT_EQ(dev->features, r.want);
    EXPECT_EQ(logged_since(seq, "mixed HW and IP checksum settings.") > 0, (r.wanted & b(3)) && (r.wanted & b(1)));
  }
  // Unchanged: no driver call. Refused: -1, the old set kept, the message.
  {
    rtnl_guard g;
    set_features_calls = 0;
    EXPECT_EQ(netdev_features_recompute(dev), 0);
    EXPECT_EQ(set_features_calls, 0);
    u64 seq = log_seq_now();
    set_features_result = -EIO;
    dev->wanted_features = b(0) | b(1);
    EXPECT_EQ(netdev_features_recompute(dev), -1);
    EXPECT_EQ(set_features_calls, 1);
    EXPECT_EQ(dev->features, b(0));
    EXPECT_EQ(logged_since(seq, "set_features() failed (-5); wanted "), 1);
    // A positive answer leaves the set to the driver.
    set_features_result = 1;
    EXPECT_EQ(netdev_features_recompute(dev), 1);
    EXPECT_EQ(dev->features, b(0));
    set_features_result = 0;
    EXPECT_EQ(netdev_features_recompute(dev), 1);
    EXPECT_EQ(dev->features, b(0) | b(1));
  }
  // Combining lower devices' sets.
  const struct {
    netdev_features_t all, one, mask, want;
  } inc[] = {
      {0, b(0) | b(1) | b(14), b(0) | b(1) | b(14), b(0) | b(1)},
      {b(1) | b(4), b(3), b(3), b(3)},          // a generic checksum replaces the two
      {b(21) | b(35) | b(0), b(0), ~0ull, b(0)},  // kept only when every lower device has them
      {b(21), b(21), ~0ull, b(21)},
      {0, b(10), 0, b(10)},                     // "vlan-challenged" always goes up
  };
  for (const auto &c : inc) EXPECT_EQ(netdev_increment_features(c.all, c.one, c.mask), c.want);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_adjacency, upper_turns_lro_off_below) {
  constexpr netdev_features_t LRO = 1ull << 15;
  set_features_result = 0;
  net_device *eth = feat_register("adjo%d"), *eth2 = feat_register("adjo%d"), *br = feat_register("adjo%d"),
             *top = feat_register("adjo%d");
  ASSERT_TRUE(eth && eth2 && br && top);
  net_device *all[] = {eth, eth2, br, top}, *stack[] = {top, br, eth};
  {
    rtnl_guard g;
    for (net_device *d : all) {
      d->wanted_features = LRO;
      (void)netdev_features_recompute(d);
    }
  }
  ASSERT_TRUE(link(eth, br, true) == 0 && link(eth2, br, true) == 0);
  EXPECT_TRUE(eth->features & LRO);
  // The bridge stops wanting LRO: its ports give it up.
  {
    rtnl_guard g;
    br->wanted_features = 0;
    netdev_update_features(br);
    EXPECT_FALSE(br->features & LRO);
    EXPECT_FALSE(eth->features & LRO);
    EXPECT_FALSE(eth->wanted_features & LRO);
    EXPECT_FALSE(eth2->features & LRO);
    // A port that asks again stays without it while the bridge does not want it.
    eth->wanted_features |= LRO;
    netdev_update_features(eth);
    EXPECT_FALSE(eth->features & LRO);
  }
  unlink(eth2, br);
  // A port whose driver keeps LRO on is reported.
  {
    rtnl_guard g;
    eth2->wanted_features = LRO;
    netdev_update_features(eth2);
    EXPECT_TRUE(eth2->features & LRO);
    lro_stuck_dev = eth2;
  }
  ASSERT_TRUE(link(eth2, br, true) == 0);
  {
    u64 seq = log_seq_now();
    rtnl_guard g;
    netdev_update_features(br);
    EXPECT_TRUE(eth2->features & LRO);
    EXPECT_FALSE(eth2->wanted_features & LRO);
    char line[64];
    snprintf(line, sizeof(line), "failed to disable 0x0000000000008000 on %s!", eth2->name);
    EXPECT_EQ(logged_since(seq, line), 1);
    lro_stuck_dev = nullptr;
  }
  unlink(eth2, br);
  unlink(eth, br);
  // dev_disable_lro goes all the way down a stack (set up from the top, so
  // that no upper device still refuses LRO to the one below).
  ASSERT_TRUE(link(eth, br) == 0 && link(br, top) == 0);
  {
    rtnl_guard g;
    for (net_device *d : stack) {
      d->wanted_features = LRO;
      (void)netdev_features_recompute(d);
    }
    EXPECT_TRUE(eth->features & LRO);
    dev_disable_lro(top);
    for (net_device *d : stack) EXPECT_FALSE(d->features & LRO);
  }
  unlink(br, top);
  unlink(eth, br);
  for (net_device *d : all) test_netdev_destroy(d);
}
