// Network-device records: allocation, registration and the final stage,
// names and lookups, the notifier chain, state changes and the boot table.
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timer.h>

#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

// The core's own lists and counts: no IPv6 group on them.
net_device *registered(const char *name) { return test_netdev_register(name, false, true, 1, &test_netdev_ops, false); }


}  // namespace

SELFTEST(netdev_reg, private_area_and_queue_defaults) {
  net_device *dev = alloc_netdev_mqs(0, "tst%d", NET_NAME_USER, test_netdev_setup, 1, 1);
  ASSERT_TRUE(dev);
  EXPECT_EQ((uintptr_t)dev % 32, 0u);
  EXPECT_TRUE(dev->padded < 32);
  EXPECT_TRUE(ksize((char *)dev - dev->padded) >= sizeof(net_device) + 31);
  // A setup that leaves no queue length gets one slot and the no-queue flag.
  EXPECT_EQ(dev->tx_queue_len, 1u);
  EXPECT_TRUE(dev->priv_flags & IFF_NO_QUEUE);
  EXPECT_EQ(dev->priv_flags & 0x20020u, 0x20020u);
  EXPECT_EQ(dev->gso_max_size, 65536u);
  EXPECT_EQ(dev->gso_max_segs, 65535u);
  EXPECT_EQ(dev->ethtool_ops, &default_ethtool_ops);
  EXPECT_EQ(dev->_tx[0].xmit_lock_owner, -1);
  EXPECT_EQ(dev->_rx[0].dev, dev);
  EXPECT_TRUE(dev->dev_addr != nullptr);
  free_netdev(dev);

  dev = alloc_netdev_mqs(100, "tst%d", NET_NAME_USER, test_netdev_setup, 4, 2);
  ASSERT_TRUE(dev);
  size_t rounded = (sizeof(net_device) + 31) & ~31u;
  EXPECT_EQ((char *)netdev_priv(dev) - (char *)dev, (long)rounded);
  EXPECT_TRUE(ksize((char *)dev - dev->padded) >= rounded + 100 + 31);
  EXPECT_EQ(dev->num_tx_queues, 4u);
  EXPECT_EQ(dev->real_num_rx_queues, 2u);
  free_netdev(dev);
}

SELFTEST(netdev_reg, zero_queues_refused) {
  u64 seq = log_seq_now();
  EXPECT_EQ(alloc_netdev_mqs(0, "tst%d", NET_NAME_USER, test_netdev_setup, 0, 1), (net_device *)nullptr);
  EXPECT_EQ(logged_since(seq, "alloc_netdev: Unable to allocate device with zero queues"), 1);
  EXPECT_EQ(alloc_netdev_mqs(0, "tst%d", NET_NAME_USER, test_netdev_setup, 1, 0), (net_device *)nullptr);
  EXPECT_EQ(logged_since(seq, "alloc_netdev: Unable to allocate device with zero RX queues"), 1);
}

SELFTEST(netdev_reg, indexes_consecutive_and_not_reused) {
  net_device *a = registered("tst%d");
  net_device *b = registered("tst%d");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->ifindex, a->ifindex + 1);
  EXPECT_EQ(a->reg_state, NETREG_REGISTERED);
  EXPECT_TRUE(netif_device_present(a));
  int freed = b->ifindex;
  test_netdev_destroy(b);
  net_device *c = registered("tst%d");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ifindex, freed + 1);

  // A driver's own index that is taken: -EBUSY and the driver undoes its init.
  net_device *d = test_netdev_alloc();
  ASSERT_TRUE(d);
  d->ifindex = a->ifindex;
  {
    rtnl_guard g;
    EXPECT_EQ(register_netdevice(d), -EBUSY);
  }
  EXPECT_EQ(test_priv(d)->uninit_calls, 1);
  EXPECT_EQ(d->reg_state, NETREG_UNINITIALIZED);
  free_netdev(d);
  test_netdev_destroy(a);
  test_netdev_destroy(c);
}

SELFTEST(netdev_reg, init_and_vlan_filter_errors) {
  // A positive init result is not an error number: it becomes -EIO.
  net_device *dev = test_netdev_alloc();
  ASSERT_TRUE(dev);
  test_priv(dev)->init_result = 3;
  EXPECT_EQ(register_netdev(dev), -EIO);
  EXPECT_EQ(test_priv(dev)->uninit_calls, 0);
  free_netdev(dev);

  dev = test_netdev_alloc("vf0");
  ASSERT_TRUE(dev);
  dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
  u64 seq = log_seq_now();
  EXPECT_EQ(register_netdev(dev), -EINVAL);
  EXPECT_EQ(logged_since(seq, "netdevice: vf0 (uninitialized)"), 1);
  EXPECT_EQ(logged_since(seq, "Buggy VLAN acceleration in driver!"), 1);
  EXPECT_EQ(test_priv(dev)->uninit_calls, 1);
  free_netdev(dev);
}

SELFTEST(netdev_reg, refused_events) {
  event_log log;
  event_log_init(&log, nullptr);
  ASSERT_TRUE(!event_log_attach(&log));

  // Post-init refused: its error, the driver undoes its init.
  net_device *dev = test_netdev_alloc();
  log.refuse_event = NETDEV_POST_INIT;
  log.refuse_value = notifier_from_errno(-ENOSPC);
  EXPECT_EQ(register_netdev(dev), -ENOSPC);
  EXPECT_EQ(test_priv(dev)->uninit_calls, 1);
  free_netdev(dev);

  // Register refused: rolled back to unregistered; the caller frees.
  dev = test_netdev_alloc();
  log.count = 0;
  log.refuse_event = NETDEV_REGISTER;
  log.refuse_value = notifier_from_errno(-EPERM);
  {
    rtnl_guard g;
    EXPECT_EQ(register_netdevice(dev), -EPERM);
    EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
    EXPECT_EQ(__dev_get_by_name(&init_net, dev->name), (net_device *)nullptr);
  }
  EXPECT_TRUE(EVENTS(&log, NETDEV_POST_INIT, NETDEV_REGISTER, NETDEV_UNREGISTER));
  EXPECT_EQ(netdev_refcnt_read(dev), 0);
  free_netdev(dev);
  event_log_detach(&log);
}

SELFTEST(netdev_reg, final_stage_runs_at_unlock) {
  net_device *dev = registered("fin0");
  ASSERT_TRUE(dev);
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(!event_log_attach(&log));
  {
    rtnl_guard g;
    unregister_netdevice(dev);
    EXPECT_TRUE(EVENTS(&log, NETDEV_UNREGISTER));
    EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERING);
  }
  EXPECT_TRUE(EVENTS(&log, NETDEV_UNREGISTER, NETDEV_UNREGISTER_FINAL));
  EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
  event_log_detach(&log);
  free_netdev(dev);
}

namespace {
net_device *held_dev;
void drop_held(unsigned long) { dev_put(held_dev); }
}  // namespace

SELFTEST(netdev_reg, reference_held_twelve_seconds) {
  net_device *dev = registered("held0");
  ASSERT_TRUE(dev);
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(!event_log_attach(&log));
  dev_hold(dev);
  held_dev = dev;
  wheel_timer t;
  setup_timer(&t, drop_held, 0);
  u64 seq = log_seq_now();
  unsigned long start = jiffies;
  mod_timer(&t, jiffies + 12 * HZ);
  unregister_netdev(dev);  // returns when the last reference is gone
  EXPECT_TRUE(time_after_eq(jiffies, start + 12 * HZ));
  EXPECT_EQ(logged_since(seq, "unregister_netdevice: waiting for held0 to become free. Usage count = 1"), 1);
  int unreg = 0, fin = 0;
  for (int i = 0; i < log.count; i++) {
    if (log.events[i] == NETDEV_UNREGISTER) unreg++;
    if (log.events[i] == NETDEV_UNREGISTER_FINAL) fin++;
  }
  // The first pair, then one about every second of the twelve.
  EXPECT_TRUE(unreg >= 9 && unreg <= 13);
  EXPECT_TRUE(fin >= 9 && fin <= 13);
  event_log_detach(&log);
  free_netdev(dev);
}

SELFTEST(netdev_reg, dummy_record) {
  auto *dev = (net_device *)kmalloc(sizeof(net_device), GFP_KERNEL);
  ASSERT_TRUE(dev);
  memset(dev, 0x5a, sizeof(*dev));
  EXPECT_EQ(init_dummy_netdev(dev), 0);
  EXPECT_EQ(dev->reg_state, NETREG_DUMMY);
  EXPECT_TRUE(list_empty(&dev->napi_list));
  EXPECT_TRUE(netif_running(dev) && netif_device_present(dev));
  EXPECT_EQ(dev->ifindex, 0);
  kfree(dev);
}

SELFTEST(netdev_name, template_takes_first_free_unit) {
  net_device *e0 = registered("eth0");
  net_device *e2 = registered("eth2");
  net_device *e01 = registered("eth01");
  ASSERT_TRUE(e0 && e2 && e01);
  net_device *dev = test_netdev_alloc("eth%d");
  {
    rtnl_guard g;
    // eth01 scans as 1 but is not what unit 1 prints.
    EXPECT_EQ(dev_alloc_name(dev, "eth%d"), 1);
    EXPECT_STREQ(dev->name, "eth1");
    EXPECT_EQ(dev_alloc_name(dev, "eth%d%d"), -EINVAL);
    EXPECT_EQ(dev_alloc_name(dev, "eth%s"), -EINVAL);
    char buf[IFNAMSIZ];
    EXPECT_EQ(dev_alloc_name_unit(&init_net, "eth2", buf), -ENFILE);
    EXPECT_EQ(dev_name_validate_assign(&init_net, dev, "eth2"), -EEXIST);
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth2"), e2);
    EXPECT_EQ(__dev_get_by_index(&init_net, e2->ifindex), e2);
    EXPECT_EQ(__dev_get_by_index(&init_net, 0x7ffffff0), (net_device *)nullptr);
    EXPECT_EQ(netdev_name_by_index(&init_net, buf, e0->ifindex), 0);
    EXPECT_STREQ(buf, "eth0");
    EXPECT_EQ(netdev_name_by_index(&init_net, buf, 0x7ffffff0), -ENODEV);
    EXPECT_EQ(dev_get_iflink(e0), e0->ifindex);
  }
  // Registration and the device's transmit-queue object hold one each;
  // with IPv4 started its device state and ARP parameters one each more,
  // and so do the IPv6 state and its neighbour-discovery parameters.
  int ipv4_refs = (e0->ip_ptr ? 2 : 0) + (e0->ip6_ptr ? 2 : 0);
  EXPECT_EQ(netdev_refcnt_read(e0), 2 + ipv4_refs);
  net_device *ref = dev_get_by_name(&init_net, "eth0");
  EXPECT_EQ(ref, e0);
  EXPECT_EQ(netdev_refcnt_read(e0), 3 + ipv4_refs);
  dev_put(ref);
  free_netdev(dev);
  test_netdev_destroy(e0);
  test_netdev_destroy(e2);
  test_netdev_destroy(e01);
}

SELFTEST(netdev_name, valid_names) {
  static const struct {
    const char *name;
    bool valid;
  } cases[] = {
      {"abcdefghijklmno", true}, {"abcdefghijklmnop", false}, {"", false},    {".", false},
      {"..", false},             {"a/b", false},              {"a:b", false}, {"a b", false},
      {"a\tb", false},           {"...", true},               {"eth0", true},
  };
  for (auto &c : cases) EXPECT_EQ(dev_valid_name(c.name), c.valid);
}

SELFTEST(netdev_name, lookups_by_type_flags_address) {
  net_device *a = registered("lk%d");
  ASSERT_TRUE(a);
  static const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(a->dev_addr, mac, 6);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_getbyhwaddr_rcu(&init_net, 1, mac), a);
    // Other devices may be up; none of them has the debug flag.
    a->flags |= IFF_UP | IFF_DEBUG;
    EXPECT_EQ(__dev_get_by_flags(&init_net, IFF_UP | IFF_DEBUG, IFF_UP | IFF_DEBUG), a);
    EXPECT_EQ(__dev_get_by_flags(&init_net, IFF_DEBUG, IFF_UP | IFF_DEBUG), (net_device *)nullptr);
    a->flags &= ~(IFF_UP | IFF_DEBUG);
    EXPECT_EQ(__dev_getfirstbyhwtype(&init_net, 0xfff0), (net_device *)nullptr);
  }
  test_netdev_destroy(a);
}

SELFTEST(netdev_name, message_prefixes) {
  net_device *dev = test_netdev_alloc("pfx0");
  ASSERT_TRUE(dev);
  u64 seq = log_seq_now();
  netdev_warn(dev, "one %d\n", 1);
  EXPECT_EQ(logged_since(seq, "pfx0 (uninitialized): one 1"), 1);
  dev->reg_state = NETREG_UNREGISTERING;
  netdev_info(dev, "two\n");
  EXPECT_EQ(logged_since(seq, "pfx0 (unregistering): two"), 1);
  dev->reg_state = 9;
  netdev_err(dev, "three\n");
  netdev_err(dev, "four\n");
  EXPECT_EQ(logged_since(seq, "pfx0 (unknown): three"), 1);
  EXPECT_EQ(logged_since(seq, "pfx0: unknown reg_state 9"), 1);
  dev->reg_state = NETREG_UNINITIALIZED;
  strcpy(dev->name, "x%d");
  netdev_err(dev, "five\n");
  EXPECT_EQ(logged_since(seq, "(unnamed net_device) (uninitialized): five"), 1);
  netdev_err(nullptr, "six\n");
  EXPECT_EQ(logged_since(seq, "(NULL net_device): six"), 1);
  free_netdev(dev);
}

SELFTEST(netdev_notifier, late_notifier_replay_and_removal) {
  net_device *up = registered("up0");
  net_device *down = registered("down0");
  ASSERT_TRUE(up && down);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(up), 0);
  }
  event_log log;
  event_log_init(&log, nullptr);
  ASSERT_TRUE(!register_netdevice_notifier(&log.nb));
  // Other devices may exist; look at ours, in list order.
  int iu = -1, id = -1;
  for (int i = 0; i < log.count; i++) {
    if (log.devs[i] == up && iu < 0) iu = i;
    if (log.devs[i] == down && id < 0) id = i;
  }
  ASSERT_TRUE(iu >= 0 && id > iu);
  EXPECT_EQ(log.events[iu], NETDEV_REGISTER);
  EXPECT_EQ(log.events[iu + 1], NETDEV_UP);
  EXPECT_EQ(log.devs[iu + 1], up);
  EXPECT_EQ(log.events[id], NETDEV_REGISTER);
  EXPECT_TRUE(id + 1 == log.count || log.devs[id + 1] != down);

  log.count = 0;
  log.dev = up;
  EXPECT_EQ(unregister_netdevice_notifier(&log.nb), 0);
  EXPECT_TRUE(EVENTS(&log, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER));
  log.count = 0;
  log.dev = down;
  ASSERT_TRUE(!register_netdevice_notifier(&log.nb));
  log.count = 0;
  EXPECT_EQ(unregister_netdevice_notifier(&log.nb), 0);
  EXPECT_TRUE(EVENTS(&log, NETDEV_UNREGISTER));

  // Refusing the replay of the second device unwinds the first.
  event_log_init(&log, nullptr);
  log.refuse_event = NETDEV_REGISTER;
  log.refuse_dev = down;
  log.refuse_value = notifier_from_errno(-EACCES);
  EXPECT_EQ(register_netdevice_notifier(&log.nb), -EACCES);
  int n = 0;
  for (int i = 0; i < log.count; i++)
    if (log.devs[i] == up) log.events[n++] = log.events[i];
  log.count = n;
  EXPECT_TRUE(EVENTS(&log, NETDEV_REGISTER, NETDEV_UP, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER));
  // It is not on the chain any more.
  log.count = 0;
  {
    rtnl_guard g;
    netdev_state_change(up);
  }
  EXPECT_EQ(log.count, 0);
  test_netdev_destroy(up);
  test_netdev_destroy(down);
}

SELFTEST(netdev_notifier, refused_pre_up_and_state_change) {
  net_device *dev = registered("ref0");
  ASSERT_TRUE(dev);
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(!event_log_attach(&log));
  log.refuse_event = NETDEV_PRE_UP;
  log.refuse_value = 0x8017;
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(dev), -EINVAL);
    EXPECT_FALSE(netif_running(dev));
    EXPECT_EQ(test_priv(dev)->open_calls, 0);
    log.count = 0;
    netdev_state_change(dev);
    EXPECT_EQ(log.count, 0);
    log.refuse_event = 0;
    EXPECT_EQ(dev_open(dev), 0);
    log.count = 0;
    netdev_state_change(dev);
    EXPECT_TRUE(EVENTS(&log, NETDEV_CHANGE));
  }
  event_log_detach(&log);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_state, open_close_and_flags) {
  net_device *dev = registered("st0");
  ASSERT_TRUE(dev);
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(!event_log_attach(&log));
  {
    rtnl_guard g;
    test_priv(dev)->open_result = -ENOMEM;
    EXPECT_EQ(dev_open(dev), -ENOMEM);
    EXPECT_FALSE(netif_running(dev));
    EXPECT_FALSE(dev->flags & IFF_UP);
    test_priv(dev)->open_result = 0;
    log.count = 0;
    EXPECT_EQ(dev_open(dev), 0);
    EXPECT_TRUE(EVENTS(&log, NETDEV_PRE_UP, NETDEV_UP));
    EXPECT_TRUE(netif_running(dev));
    log.count = 0;
    EXPECT_EQ(dev_close(dev), 0);
    EXPECT_TRUE(EVENTS(&log, NETDEV_GOING_DOWN, NETDEV_DOWN));
    EXPECT_EQ(test_priv(dev)->stop_calls, 1);

    log.count = 0;
    EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
    EXPECT_TRUE(dev->flags & IFF_UP);
    EXPECT_TRUE(EVENTS(&log, NETDEV_PRE_UP, NETDEV_UP));
    // Running and lower-up are reported for a started device with carrier.
    dev->operstate = 6;
    EXPECT_EQ(dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP), IFF_RUNNING | IFF_LOWER_UP);
    log.count = 0;
    EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_DEBUG), 0);
    EXPECT_TRUE(EVENTS(&log, NETDEV_CHANGE));
    log.count = 0;
    EXPECT_EQ(dev_change_flags(dev, 0), 0);
    EXPECT_FALSE(dev->flags & IFF_UP);
    EXPECT_TRUE(EVENTS(&log, NETDEV_GOING_DOWN, NETDEV_DOWN));
  }
  event_log_detach(&log);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_state, promiscuity_and_allmulti) {
  net_device *dev = registered("pr0");
  ASSERT_TRUE(dev);
  rtnl_guard g;
  u64 seq = log_seq_now();
  EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
  EXPECT_TRUE(dev->flags & IFF_PROMISC);
  // Only a user's request through the flags shows up to user space.
  EXPECT_FALSE(dev_get_flags(dev) & IFF_PROMISC);
  EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
  EXPECT_FALSE(dev->flags & IFF_PROMISC);
  EXPECT_EQ(logged_since(seq, "device pr0 entered promiscuous mode"), 1);
  EXPECT_EQ(logged_since(seq, "device pr0 left promiscuous mode"), 1);

  dev->promiscuity = 0xffffffffu;
  EXPECT_EQ(dev_set_promiscuity(dev, 1), -EOVERFLOW);
  EXPECT_EQ(dev->promiscuity, 0xffffffffu);
  EXPECT_EQ(logged_since(seq, "pr0: promiscuity touches roof, set promiscuity failed."), 1);
  dev->promiscuity = 0;
  dev->flags &= ~IFF_PROMISC;
  dev->allmulti = 0xffffffffu;
  EXPECT_EQ(dev_set_allmulti(dev, 1), -EOVERFLOW);
  EXPECT_EQ(logged_since(seq, "pr0: allmulti touches roof, set allmulti failed."), 1);
  dev->allmulti = 0;
  dev->flags &= ~IFF_ALLMULTI;

  EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_PROMISC), 0);
  EXPECT_TRUE(dev_get_flags(dev) & IFF_PROMISC);
  EXPECT_EQ(dev->promiscuity, 1u);
  EXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFF_PROMISC), 0);
  EXPECT_EQ(dev->promiscuity, 0u);
}

SELFTEST(netdev_state, mtu_address_alias) {
  net_device *dev = registered("mtu0");
  ASSERT_TRUE(dev);
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(!event_log_attach(&log));
  {
    rtnl_guard g;
    EXPECT_EQ(dev_set_mtu(dev, 1500), 0);
    EXPECT_EQ(log.count, 0);
    log.refuse_event = NETDEV_PRECHANGEMTU;
    log.refuse_value = notifier_from_errno(-EPERM);
    EXPECT_EQ(dev_set_mtu(dev, 1400), -EPERM);
    EXPECT_EQ(dev->mtu, 1500u);
    log.count = 0;
    log.refuse_event = NETDEV_CHANGEMTU;
    EXPECT_EQ(dev_set_mtu(dev, 1400), -EPERM);
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_TRUE(EVENTS(&log, NETDEV_PRECHANGEMTU, NETDEV_CHANGEMTU, NETDEV_CHANGEMTU));
    log.refuse_event = 0;
    EXPECT_EQ(dev_set_mtu(dev, -1), -EINVAL);

    sockaddr sa = {};
    sa.sa_family = 1;
    memcpy(sa.sa_data, "\x02\x00\x00\x00\x00\x09", 6);
    sa.sa_family = 2;
    EXPECT_EQ(dev_set_mac_address(dev, &sa), -EINVAL);
    sa.sa_family = 1;
    log.count = 0;
    EXPECT_EQ(dev_set_mac_address(dev, &sa), 0);
    EXPECT_EQ(dev->dev_addr[5], 9);
    EXPECT_EQ(dev->addr_assign_type, 3);
    EXPECT_TRUE(EVENTS(&log, NETDEV_CHANGEADDR));
    dev->state &= ~(1ul << __LINK_STATE_PRESENT);
    EXPECT_EQ(dev_set_mac_address(dev, &sa), -ENODEV);
    dev->state |= 1ul << __LINK_STATE_PRESENT;

    static char big[300];
    memset(big, 'a', sizeof(big) - 1);
    EXPECT_EQ(dev_alias_set(dev, big, 256), -EINVAL);
    EXPECT_EQ(dev_alias_set(dev, "uplink", 6), 6);
    EXPECT_STREQ(dev->ifalias, "uplink");
    EXPECT_EQ(dev_alias_set(dev, "", 0), 0);
    EXPECT_EQ(dev->ifalias, (char *)nullptr);
  }
  event_log_detach(&log);
  test_netdev_destroy(dev);

  // A driver without the address operation.
  static const net_device_ops bare = {};
  net_device *b = test_netdev_alloc();
  b->netdev_ops = &bare;
  sockaddr sa = {};
  EXPECT_EQ(dev_set_mac_address(b, &sa), -EOPNOTSUPP);
  free_netdev(b);
}

SELFTEST(netdev_state, rename) {
  net_device *dev = registered("old0");
  ASSERT_TRUE(dev);
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(!event_log_attach(&log));
  {
    rtnl_guard g;
    EXPECT_EQ(dev_rename(dev, "old0"), 0);
    EXPECT_EQ(log.count, 0);
    u64 seq = log_seq_now();
    EXPECT_EQ(dev_rename(dev, "wan%d"), 0);
    EXPECT_STREQ(dev->name, "wan0");
    EXPECT_EQ(dev->name_assign_type, NET_NAME_RENAMED);
    EXPECT_EQ(logged_since(seq, "renamed from old0"), 1);
    EXPECT_EQ(__dev_get_by_name(&init_net, "wan0"), dev);
    EXPECT_EQ(__dev_get_by_name(&init_net, "old0"), (net_device *)nullptr);
    EXPECT_TRUE(EVENTS(&log, NETDEV_CHANGENAME));

    // A refusal puts the old name back and says so again.
    log.count = 0;
    log.refuse_event = NETDEV_CHANGENAME;
    log.refuse_value = notifier_from_errno(-EPERM);
    EXPECT_EQ(dev_rename(dev, "new0"), -EPERM);
    EXPECT_STREQ(dev->name, "wan0");
    EXPECT_EQ(__dev_get_by_name(&init_net, "wan0"), dev);
    EXPECT_EQ(__dev_get_by_name(&init_net, "new0"), (net_device *)nullptr);
    EXPECT_EQ(logged_since(seq, "wan0: name change rollback failed: -1"), 1);
    log.refuse_event = 0;

    EXPECT_EQ(dev_open(dev), 0);
    EXPECT_EQ(dev_rename(dev, "other0"), -EBUSY);
  }
  event_log_detach(&log);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_boot, netdev_option_table) {
  netdev_boot_setup saved[8];
  memcpy(saved, netdev_boot_table, sizeof(saved));
  memset(netdev_boot_table, 0, sizeof(saved));
  char opt[] = "5,0x300,eth1";
  EXPECT_EQ(netdev_boot_option(opt), 1);
  EXPECT_STREQ(netdev_boot_table[0].name, "eth1");
  EXPECT_EQ(netdev_boot_table[0].map.irq, 5);
  EXPECT_EQ(netdev_boot_table[0].map.base_addr, 0x300);
  EXPECT_EQ(netdev_boot_table[0].map.mem_start, 0u);
  char nameless[] = "5,0x300";
  EXPECT_EQ(netdev_boot_option(nameless), 0);
  char longname[] = "7,abcdefghijklmnopqrst";
  EXPECT_EQ(netdev_boot_option(longname), 1);
  EXPECT_STREQ(netdev_boot_table[1].name, "abcdefghijklmno");
  for (int i = 2; i < 8; i++) {
    char o[] = "1,2,3,4,ethx";
    EXPECT_EQ(netdev_boot_option(o), 1);
  }
  char ninth[] = "9,eth9";
  EXPECT_EQ(netdev_boot_option(ninth), 0);
  EXPECT_EQ(netdev_boot_table[7].map.mem_end, 4u);

  net_device *dev = test_netdev_alloc("eth1");
  EXPECT_EQ(netdev_boot_setup_check(dev), 1);
  EXPECT_EQ(dev->irq, 5);
  EXPECT_EQ(dev->base_addr, 0x300u);
  free_netdev(dev);

  strcpy(netdev_boot_table[2].name, "bl0");
  EXPECT_EQ(netdev_boot_base_lookup("bl", 0), 2u);
  net_device *bl = registered("bl0");
  ASSERT_TRUE(bl);
  {
    rtnl_guard g;
    EXPECT_EQ(netdev_boot_base_lookup("bl", 0), 1u);
    EXPECT_EQ(netdev_boot_base_lookup("bl", 7), 0u);
  }
  test_netdev_destroy(bl);
  memcpy(netdev_boot_table, saved, sizeof(saved));
}

SELFTEST(netdev_addr, counted_lists) {
  net_device *dev = registered("al%d");
  ASSERT_TRUE(dev);
  static const u8 mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  static const u8 uc[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
  EXPECT_EQ(dev_mc_add(dev, mc), 0);
  EXPECT_EQ(dev_mc_add(dev, mc), 0);
  EXPECT_EQ(dev->mc.count, 1);
  EXPECT_EQ(dev_mc_del(dev, mc), 0);
  EXPECT_EQ(dev->mc.count, 1);
  EXPECT_EQ(dev_mc_del(dev, mc), 0);
  EXPECT_EQ(dev->mc.count, 0);
  EXPECT_EQ(dev_mc_del(dev, mc), -ENOENT);

  EXPECT_EQ(dev_mc_del_global(dev, mc), -ENOENT);
  EXPECT_EQ(dev_mc_add_global(dev, mc), 0);
  EXPECT_EQ(dev_mc_add_global(dev, mc), 0);
  EXPECT_EQ(dev_mc_del_global(dev, mc), 0);
  EXPECT_EQ(dev->mc.count, 0);  // the second global add counted nothing
  EXPECT_EQ(dev_uc_add_excl(dev, uc), 0);
  EXPECT_EQ(dev_uc_add_excl(dev, uc), -EEXIST);
  EXPECT_EQ(dev_uc_del(dev, uc), 0);

  dev->addr_len = 33;
  EXPECT_EQ(dev_mc_add(dev, mc), -EINVAL);
  dev->addr_len = 6;

  // A unicast address on a device that filters none itself: promiscuous.
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(!event_log_attach(&log));
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(dev), 0);
    int modes = test_priv(dev)->rx_mode_calls;
    EXPECT_EQ(dev_uc_add(dev, uc), 0);
    EXPECT_TRUE(dev->uc_promisc && (dev->flags & IFF_PROMISC));
    EXPECT_TRUE(test_priv(dev)->rx_mode_calls > modes);
    EXPECT_EQ(dev_uc_del(dev, uc), 0);
    EXPECT_FALSE(dev->uc_promisc || (dev->flags & IFF_PROMISC));

    // Own addresses: the only one stays; others send event 8.
    log.count = 0;
    EXPECT_EQ(dev_addr_del(dev, dev->dev_addr, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    EXPECT_EQ(dev_addr_add(dev, uc, NETDEV_HW_ADDR_T_LAN), 0);
    EXPECT_EQ(dev->dev_addrs.count, 2);
    EXPECT_EQ(dev_addr_del(dev, uc, NETDEV_HW_ADDR_T_LAN), 0);
    EXPECT_TRUE(EVENTS(&log, NETDEV_CHANGEADDR, NETDEV_CHANGEADDR));
  }
  event_log_detach(&log);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_addr, sync_between_devices) {
  net_device *lower = registered("ls%d");
  net_device *upper = registered("us%d");
  ASSERT_TRUE(lower && upper);
  static const u8 a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x0a};
  static const u8 b[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x0b};
  EXPECT_EQ(dev_mc_add(upper, a), 0);
  EXPECT_EQ(dev_mc_add(upper, b), 0);
  EXPECT_EQ(dev_mc_sync(lower, upper), 0);
  EXPECT_EQ(lower->mc.count, 2);
  // Synchronising again changes nothing.
  EXPECT_EQ(dev_mc_sync(lower, upper), 0);
  EXPECT_EQ(lower->mc.count, 2);
  // Dropped above: gone below at the next synchronisation.
  EXPECT_EQ(dev_mc_del(upper, a), 0);
  EXPECT_EQ(upper->mc.count, 2);  // still held by the synchronisation
  EXPECT_EQ(dev_mc_sync(lower, upper), 0);
  EXPECT_EQ(lower->mc.count, 1);
  EXPECT_EQ(upper->mc.count, 1);
  dev_mc_unsync(lower, upper);
  EXPECT_EQ(lower->mc.count, 0);
  EXPECT_EQ(upper->mc.count, 1);
  upper->addr_len = 4;
  EXPECT_EQ(dev_mc_sync(lower, upper), -EINVAL);
  upper->addr_len = 6;
  test_netdev_destroy(upper);
  test_netdev_destroy(lower);
}
