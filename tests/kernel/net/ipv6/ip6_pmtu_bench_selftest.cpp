// Cost of a packet-too-big that makes a clone, in emulated instructions (the
// count register ticks once per two), below the entry limit and at it,
// where the collector has to make room: ip6_update_pmtu for a destination
// of its own each time, through an on-link /48 on a test device. The limit
// and the collection threshold are lowered for the case (256, 128) and put
// back. At the limit the counted entries must stay within it, the latest
// clones kept and the oldest gone.
#include <veska/bottom_half.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/mipsregs.h>

#include "../../net/ipv6/ip6_route_internal.h"
#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

constexpr int LIMIT = 256, THRESH = 128;
constexpr u32 N = 256;

in6_addr dest(u32 i) {
  in6_addr a = {};
  a.s6_addr32[0] = cpu_to_be32(0x20010db8);
  a.s6_addr32[1] = cpu_to_be32(0x00cc0000);
  a.s6_addr32[3] = cpu_to_be32(0x1000 + i);
  return a;
}

// The packet a packet-too-big quotes: the board's, to destination i.
skbuff *quoted(u32 i) {
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  if (!skb) return nullptr;
  auto *h = (ipv6hdr *)skb_put(skb, sizeof(ipv6hdr));
  memset(h, 0, sizeof(*h));
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->nexthdr = 58;
  h->hop_limit = 64;
  h->saddr.s6_addr32[0] = cpu_to_be32(0x20010db8);
  h->saddr.s6_addr32[1] = cpu_to_be32(0x00cc0000);
  h->saddr.s6_addr32[3] = cpu_to_be32(1);
  h->daddr = dest(i);
  return skb;
}

bool has_clone(u32 i) {
  in6_addr d = dest(i);
  ip6_dst *rt = rt6_lookup(&init_net, &d, nullptr, 0, 0);
  if (!rt) return false;
  bool clone = (rt->flags & RTF_CACHE) && rt->dst_key.plen == 128;
  dst_release(&rt->dst);
  return clone;
}

}  // namespace

SELFTEST(ip6_pmtu_bench, clone_at_limit) {
  if (!init_net.ipv6.route || !ip6_route_net(&init_net)->fib_table_hash) SELFTEST_SKIP("IPv6 routing is not started");
  netns_ip6_route *r = ip6_route_net(&init_net);
  net_device *dev = test_netdev_register("r6p%d", true);
  ASSERT_TRUE(dev != nullptr);
  if (!dev->ip6_ptr) {
    test_netdev_destroy(dev);
    SELFTEST_SKIP("the test device has no IPv6 state");
  }
  ip6_route_config cfg = {};
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_dst = dest(0);
  cfg.fc_dst.s6_addr32[3] = cpu_to_be32(0);
  cfg.fc_dst_len = 48;
  cfg.fc_ifindex = dev->ifindex;
  cfg.fc_flags = RTF_UP;
  cfg.fc_nlinfo.nl_net = &init_net;
  {
    rtnl_guard g;
    ASSERT_TRUE(ip6_route_config_add(&cfg) == 0);
  }
  static skbuff *batch[2 * N];
  bool made = true;
  for (u32 i = 0; i < 2 * N; i++) made &= (batch[i] = quoted(i)) != nullptr;
  if (!made) {
    for (u32 i = 0; i < 2 * N; i++) kfree_skb(batch[i]);
    ip6_routes_device_down(&init_net, dev);
    test_netdev_destroy(dev);
    SELFTEST_SKIP("no memory for the quoted packets");
  }
  int saved_max = r->ip6_rt_max_size;
  unsigned saved_thresh = r->ip6_dst_ops.gc_thresh;
  r->ip6_rt_max_size = LIMIT;
  r->ip6_dst_ops.gc_thresh = THRESH;
  u32 below = 0, at = 0;
  {
    bh_guard bh;
    // The first clones, below the collection threshold.
    u32 start = read_c0_count();
    for (u32 i = 0; i < THRESH; i++) ip6_update_pmtu(batch[i], &init_net, cpu_to_be32(1280), 0, 0);
    below = read_c0_count() - start;
    for (u32 i = THRESH; i < N; i++) ip6_update_pmtu(batch[i], &init_net, cpu_to_be32(1280), 0, 0);
    selftest_bench_begin();
    start = read_c0_count();
    for (u32 i = N; i < 2 * N; i++) ip6_update_pmtu(batch[i], &init_net, cpu_to_be32(1280), 0, 0);
    at = read_c0_count() - start;
    selftest_bench_end();
  }
  int counted = dst_entries_get_fast(&r->ip6_dst_ops);
  r->ip6_rt_max_size = saved_max;
  r->ip6_dst_ops.gc_thresh = saved_thresh;
  EXPECT_TRUE(counted <= LIMIT);
  EXPECT_TRUE(has_clone(2 * N - 1));
  EXPECT_TRUE(!has_clone(0));
  printk("ip6_pmtu_clone %u instructions\n", below * 2 / THRESH);
  printk("ip6_pmtu_clone_at_limit %u instructions\n", at * 2 / N);
  for (u32 i = 0; i < 2 * N; i++) kfree_skb(batch[i]);
  ip6_routes_device_down(&init_net, dev);
  test_netdev_destroy(dev);
}
