// Cost of an IPv6 output route lookup in emulated instructions (the count
// register ticks once per two): ip6_route_output_flags through the default
// rules into a main table of 1,000 routes (/32 to /64 from a fixed seed)
// and a default route, per-CPU copies already made, over 1,000
// destinations from a fixed seed.
#include <veska/bottom_half.h>
#include <veska/ip6_route.h>
#include <veska/irqflags.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <mips/mipsregs.h>

#include "../../net/ipv6/ip6_route_internal.h"
#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

constexpr u32 ROUTES = 1000, DESTS = 1000;

u32 next_rand(u32 *s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

in6_addr rand_addr(u32 *seed) {
  in6_addr a;
  a.s6_addr32[0] = cpu_to_be32(0x20010000u | (next_rand(seed) & 0xffff));
  for (int i = 1; i < 4; i++) a.s6_addr32[i] = cpu_to_be32(next_rand(seed));
  return a;
}

int route_add(net_device *dev, const in6_addr &dst, int plen, const in6_addr *gw) {
  ip6_route_config cfg = {};
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_dst = dst;
  cfg.fc_dst_len = plen;
  cfg.fc_ifindex = dev->ifindex;
  cfg.fc_flags = RTF_UP | (gw ? RTF_GATEWAY : 0);
  if (gw) cfg.fc_gateway = *gw;
  cfg.fc_nlinfo.nl_net = &init_net;
  rtnl_guard g;
  return ip6_route_config_add(&cfg);
}

}  // namespace

SELFTEST(ip6_route_bench, output_lookup) {
  if (!init_net.ipv6.route || !ip6_route_net(&init_net)->fib_table_hash) SELFTEST_SKIP("IPv6 routing is not started");
  net_device *dev = test_netdev_register("r6b%d", true);
  ASSERT_TRUE(dev != nullptr);
  inet6_device *own = nullptr;
  if (!dev->ip6_ptr) {
    own = (inet6_device *)kzalloc(sizeof(inet6_device), GFP_KERNEL);
    ASSERT_TRUE(own);
    own->dev = dev;
    own->refcnt = 1;
    own->cnf.mtu = (int)dev->mtu;
    own->cnf.hop_limit = 64;
    dev->ip6_ptr = own;
  }
  u32 seed = 0x6eed1234;
  unsigned added = 0;
  for (u32 i = 0; i < ROUTES; i++) {
    u8 plen = (u8)(32 + next_rand(&seed) % 33);
    in6_addr a = rand_addr(&seed), p;
    rt6_prefix_copy(&p, &a, plen);
    if (route_add(dev, p, plen, nullptr) == 0) added++;
  }
  in6_addr any = {}, gw = {};
  gw.s6_addr32[0] = cpu_to_be32(0xfe800000);
  gw.s6_addr32[3] = cpu_to_be32(1);
  ASSERT_TRUE(route_add(dev, any, 0, &gw) == 0);
  auto *dests = (in6_addr *)kmalloc(sizeof(in6_addr) * DESTS, GFP_KERNEL);
  ASSERT_TRUE(dests);
  u32 dseed = 0xd357;
  for (u32 i = 0; i < DESTS; i++) dests[i] = rand_addr(&dseed);
  int errors = 0;
  flow6 fl6 = {};
  // The first pass makes the per-CPU copies.
  for (u32 i = 0; i < DESTS; i++) {
    fl6.daddr = dests[i];
    dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
    errors += d->error != 0;
    dst_release(d);
  }
  u32 ticks;
  {
    // Bottom halves stay off, as on the packet paths that look routes up.
    bh_guard bg;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < DESTS; i++) {
      fl6.daddr = dests[i];
      fl6.saddr = {};
      fl6.flowi6_oif = 0;
      fl6.flowi6_flags = 0;
      dst_entry *d = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
      dst_release(d);
    }
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(errors, 0);  // the default route catches the rest
  EXPECT_TRUE(added > ROUTES / 2);
  printk("fib6_route_lookup %u instructions\n", ticks * 2 / DESTS);
  kfree(dests);
  ip6_routes_device_down(&init_net, dev);
  if (own) dev->ip6_ptr = nullptr;
  test_netdev_destroy(dev);
}
