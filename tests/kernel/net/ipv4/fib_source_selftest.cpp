// The FIB over real interface addresses: the route ioctls (masks, default
// routes, labels as preferred sources, reject routes, metrics), the
// reverse-path source check with its settings, and the source chosen for a
// route without a preferred source.
#include <veska/netdevice.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "fib_test.h"
#include "netdev_test_dev.h"
#include "vfs_test.h"

namespace {

bool ipv4_ready() { return fib_started() && init_net.ipv4.devconf_all != nullptr; }

struct rt_request {
  rtentry_ioctl rt = {};
  char name[IFNAMSIZ] = {};
  rt_request(const char *dst, const char *mask, u16 flags = RTF_UP) {
    u16 af = 2;
    be32 a = in_aton(dst), m = in_aton(mask);
    memcpy(rt.rt_dst, &af, 2);
    memcpy(rt.rt_dst + 4, &a, 4);
    memcpy(rt.rt_genmask, &af, 2);
    memcpy(rt.rt_genmask + 4, &m, 4);
    rt.rt_flags = flags;
  }
  void gateway(const char *gw) {
    u16 af = 2;
    be32 g = in_aton(gw);
    memcpy(rt.rt_gateway, &af, 2);
    memcpy(rt.rt_gateway + 4, &g, 4);
    rt.rt_flags |= RTF_GATEWAY;
  }
  void device(const char *n) {
    strscpy(name, n, sizeof(name));
    rt.rt_dev = U(name);
  }
  int ioctl(unsigned cmd) {
    kernel_buffers kb;
    return fib_route_ioctl(&init_net, cmd, U(&rt));
  }
};

int main_lookup(const char *dst, fib_result *res) {
  flow4 fl4 = {};
  fl4.daddr = in_aton(dst);
  rcu_read_guard rcu;
  return fib_lookup_flow(&init_net, &fl4, res, 0);
}

}  // namespace

SELFTEST(fib_frontend, route_ioctls) {
  if (!ipv4_ready()) SELFTEST_SKIP("the IPv4 stack is not started");
  net_device *dev = test_netdev_register("fibr%d", true);
  ASSERT_TRUE(dev != nullptr);
  char alias[IFNAMSIZ], unknown[IFNAMSIZ];
  snprintf(alias, sizeof(alias), "%s:1", dev->name);
  snprintf(unknown, sizeof(unknown), "%s:9", dev->name);
  ASSERT_TRUE(fib_test_add_addr(dev, "10.70.0.1", 24) == 0);
  ASSERT_TRUE(fib_test_add_addr(dev, "10.70.1.1", 24, alias) == 0);
  fib_result res;

  // Masks: not contiguous, host bits outside, another family.
  EXPECT_EQ(rt_request("10.0.0.0", "255.0.255.0").ioctl(SIOCADDRT), -EINVAL);
  EXPECT_EQ(rt_request("10.0.0.1", "255.0.0.0").ioctl(SIOCADDRT), -EINVAL);
  rt_request other("10.0.0.0", "255.0.0.0");
  other.rt.rt_dst[1] = AF_INET6;  // the family, big-endian
  EXPECT_EQ(other.ioctl(SIOCADDRT), -EAFNOSUPPORT);
  EXPECT_EQ(rt_request("10.0.0.0", "255.0.0.0").ioctl(SIOCRTMSG), -EINVAL);
  rt_request gwless("10.80.0.0", "255.255.0.0", RTF_UP | RTF_GATEWAY);
  EXPECT_EQ(gwless.ioctl(SIOCADDRT), -EINVAL);

  // A default route with a mask of family 0 and mask 0.
  rt_request dflt("0.0.0.0", "0.0.0.0");
  memset(dflt.rt.rt_genmask, 0, sizeof(dflt.rt.rt_genmask));
  dflt.gateway("10.70.0.254");
  dflt.rt.rt_metric = 5;
  EXPECT_EQ(dflt.ioctl(SIOCADDRT), 0);
  ASSERT_TRUE(main_lookup("198.51.100.7", &res) == 0);
  EXPECT_EQ(res.prefixlen, 0);
  EXPECT_EQ(fib_result_gateway(&res).raw, in_aton("10.70.0.254").raw);
  EXPECT_EQ(fib_result_dev(&res), dev);
  EXPECT_EQ(res.fi->fib_priority, 4u);  // metric - 1
  EXPECT_EQ(res.fi->fib_protocol, 3);
  EXPECT_EQ(res.scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(dflt.ioctl(SIOCDELRT), 0);
  EXPECT_EQ(dflt.ioctl(SIOCDELRT), -ESRCH);

  // The label of an alias gives the preferred source; an unknown label -ENODEV.
  rt_request via_alias("10.81.0.0", "255.255.0.0", RTF_UP | RTF_MTU);
  via_alias.gateway("10.70.1.254");
  via_alias.device(alias);
  via_alias.rt.rt_mtu = 1400;
  EXPECT_EQ(via_alias.ioctl(SIOCADDRT), 0);
  ASSERT_TRUE(main_lookup("10.81.3.3", &res) == 0);
  EXPECT_EQ(res.fi->fib_prefsrc.raw, in_aton("10.70.1.1").raw);
  EXPECT_EQ(fib_info_metric(res.fi, RTAX_ADVMSS), 1360u);
  rt_request bad_label("10.82.0.0", "255.255.0.0");
  bad_label.gateway("10.70.1.254");
  bad_label.device(unknown);
  EXPECT_EQ(bad_label.ioctl(SIOCADDRT), -ENODEV);
  rt_request no_dev("10.82.0.0", "255.255.0.0");
  no_dev.device("nosuchdev0");
  EXPECT_EQ(no_dev.ioctl(SIOCADDRT), -ENODEV);
  EXPECT_EQ(via_alias.ioctl(SIOCDELRT), 0);

  // The reject flag makes an unreachable route.
  rt_request reject("10.99.0.0", "255.255.0.0", RTF_UP | RTF_REJECT);
  EXPECT_EQ(reject.ioctl(SIOCADDRT), 0);
  EXPECT_EQ(main_lookup("10.99.1.1", &res), -EHOSTUNREACH);
  EXPECT_EQ(reject.ioctl(SIOCDELRT), 0);
  EXPECT_EQ(main_lookup("10.99.1.1", &res), -ENETUNREACH);

  test_netdev_destroy(dev);
}

SELFTEST(fib_frontend, source_check_and_reverse_path) {
  if (!ipv4_ready()) SELFTEST_SKIP("the IPv4 stack is not started");
  net_device *a = test_netdev_register("fibs%d", true);
  net_device *b = test_netdev_register("fibs%d", true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(fib_test_add_addr(a, "10.71.0.1", 24) == 0);
  ASSERT_TRUE(fib_test_add_addr(b, "10.72.0.1", 24) == 0);
  in_device *ia = __in_dev_get_rtnl(a);
  inet_devconf *all = ipv4_devconf_all(&init_net);
  int saved_all_rp = ipv4_devconf_get_block(all, IPV4_DEVCONF_RP_FILTER);
  ipv4_devconf_set_block(all, IPV4_DEVCONF_RP_FILTER, 0);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb != nullptr);

  struct {
    int rp, accept_local;
    const char *src;
    int want;
  } cases[] = {
      {1, 0, "10.71.0.5", 1},       // connected through the arrival device
      {1, 0, "10.72.0.5", -EXDEV},  // strict: the way back is the other device
      {2, 0, "10.72.0.5", 0},       // loose: some route back exists
      {1, 0, "10.71.0.255", -EINVAL},  // a broadcast source
      {1, 0, "10.71.0.1", -EINVAL},    // our own address
      {1, 1, "10.71.0.1", 1},          // ... unless local sources are accepted
      {1, 0, "192.0.2.1", -EXDEV},     // no route back at all
      {0, 0, "192.0.2.1", 0},
      {0, 0, "10.72.0.5", 0},          // no filtering
  };
  for (auto &c : cases) {
    ipv4_devconf_set(ia, IPV4_DEVCONF_RP_FILTER, c.rp);
    ipv4_devconf_set(ia, IPV4_DEVCONF_ACCEPT_LOCAL, c.accept_local);
    u32 itag = 0xdead;
    int got;
    {
      rcu_read_guard rcu;
      got = fib_check_source(skb, in_aton(c.src), in_aton("10.71.0.1"), 0, 0, a, ia, &itag);
    }
    if (got != c.want) {
      char what[64];
      snprintf(what, sizeof(what), "rp %d local %d %s: %d", c.rp, c.accept_local, c.src, got);
      selftest_fail_str(__st, __FILE__, __LINE__, "source check", what, "");
    }
  }
  kfree_skb(skb);
  ipv4_devconf_set_block(all, IPV4_DEVCONF_RP_FILTER, saved_all_rp);

  // A route through a gateway without a preferred source: the output path
  // takes the device's address chosen for the gateway.
  fib_table *main_tb = fib_test_table_new(RT_TABLE_MAIN);
  ASSERT_TRUE(main_tb != nullptr);
  fib_route_config cfg =
      fib_test_config({.dst = in_aton("10.83.0.0"), .plen = 16, .scope = 0, .gw = in_aton("10.72.0.254"), .table = 254});
  {
    rtnl_guard lock;
    EXPECT_EQ(fib_trie_insert_route(main_tb, &cfg), 0);
  }
  flow4 fl4 = {};
  fl4.daddr = in_aton("10.83.1.1");
  fib_result res;
  {
    rcu_read_guard rcu;
    ASSERT_TRUE(fib_lookup_flow(&init_net, &fl4, &res, 0) == 0);
    fib_select_path(&init_net, &res, &fl4, -1);
  }
  EXPECT_EQ(fl4.saddr.raw, in_aton("10.72.0.1").raw);
  EXPECT_EQ(fib_result_dev(&res), b);
  cfg.fc_scope = RT_SCOPE_NOWHERE;
  cfg.fc_gw = {};
  {
    rtnl_guard lock;
    EXPECT_EQ(fib_trie_delete_route(main_tb, &cfg), 0);
  }
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}

SELFTEST(fib_info, address_and_device_events) {
  if (!ipv4_ready()) SELFTEST_SKIP("the IPv4 stack is not started");
  net_device *dev = test_netdev_register("fibe%d", true);
  ASSERT_TRUE(dev != nullptr);
  ASSERT_TRUE(fib_test_add_addr(dev, "10.73.0.1", 24) == 0);
  fib_table *tb = fib_test_table_new(303);
  ASSERT_TRUE(tb != nullptr);
  fib_route_config cfg = fib_test_config(
      {.dst = in_aton("10.84.0.0"), .plen = 16, .scope = 0, .gw = in_aton("10.73.0.254"), .table = 303});
  cfg.fc_prefsrc = in_aton("10.73.0.1");
  {
    rtnl_guard lock;
    EXPECT_EQ(fib_trie_insert_route(tb, &cfg), 0);
    // A preferred source that is not a local address is refused.
    fib_route_config bad = cfg;
    bad.fc_dst = in_aton("10.85.0.0");
    bad.fc_prefsrc = in_aton("10.73.0.9");
    EXPECT_EQ(fib_trie_insert_route(tb, &bad), -EINVAL);
  }
  fib_result res;
  ASSERT_TRUE(fib_test_lookup(tb, in_aton("10.84.0.1"), &res) == 0);
  fib_info *fi = res.fi;
  EXPECT_EQ(fib_gateway_check_default(in_aton("10.73.0.254"), dev), 0);
  EXPECT_EQ(fib_gateway_check_default(in_aton("10.73.0.253"), dev), -1);

  // The device going down kills the nexthop and the record; coming up
  // revives them.
  {
    rtnl_guard lock;
    EXPECT_TRUE(fib_sync_down_device(dev, NETDEV_DOWN, false) >= 1);
  }
  EXPECT_TRUE(fi->fib_flags & RTNH_F_DEAD);
  EXPECT_TRUE(fi->fib_nh[0].nh_flags & RTNH_F_DEAD);
  EXPECT_EQ(fib_test_lookup(tb, in_aton("10.84.0.1"), &res), -EAGAIN);
  EXPECT_EQ(fib_gateway_check_default(in_aton("10.73.0.254"), dev), -1);
  {
    rtnl_guard lock;
    EXPECT_TRUE(fib_sync_up_device(dev, RTNH_F_DEAD) >= 1);
  }
  EXPECT_FALSE(fi->fib_flags & RTNH_F_DEAD);
  EXPECT_EQ(fib_test_lookup(tb, in_aton("10.84.0.1"), &res), 0);

  // Losing the preferred source kills the records that name it.
  {
    rtnl_guard lock;
    // Ours and the address's own three routes.
    EXPECT_EQ(fib_sync_down_address(&init_net, in_aton("10.73.0.1")), 4);
    EXPECT_EQ(fib_sync_down_address(&init_net, be32{0}), 0);
  }
  EXPECT_TRUE(fi->fib_flags & RTNH_F_DEAD);
  {
    rtnl_guard lock;
    EXPECT_EQ(fib_trie_flush(tb), 1);
  }
  EXPECT_EQ(fib_test_lookup(tb, in_aton("10.84.0.1"), &res), -EAGAIN);
  fib_test_table_destroy(tb);
  test_netdev_destroy(dev);
}
