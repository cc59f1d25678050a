// Cost of an IPv6 output route lookup in emulated instructions (the count
// register ticks once per two): ip6_route_output_flags through the default
// rules into a main table of 1,000 routes (/32 to /64 from a fixed seed)
// and a default route, per-CPU copies already made, over 1,000
// destinations from a fixed seed.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/ipv6.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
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

// Two benchmarks share one shape: add routes on registered test devices, run the path once untimed
// so that state made on first use exists, then read the count register around a loop with bottom
// halves off. Doubled ticks divided by the loop length give the printed cost per operation.
// Expectations are checked outside the timed window. Routes are taken down before their devices
// are destroyed.
constexpr u32 ROUTES = 1000, DESTS = 1000;

// A xorshift step that advances the caller's state in place. The state must not be zero, since
// zero would stay zero for good.
u32 next_rand(u32 *s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

in6_addr rand_addr(u32 *seed) {
  in6_addr a;
  // The top 16 bits are fixed at 0x2001 for routes and destinations alike, so a /32 route matches
  // only if the next 16 random bits agree.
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
  // Held until the insert returns, so callers come without the lock.
  rtnl_guard g;
  return ip6_route_config_add(&cfg);
}

}  // namespace

SELFTEST(ip6_route_bench, output_lookup) {
  if (!init_net.ipv6.route || !ip6_route_net(&init_net)->fib_table_hash) SELFTEST_SKIP("IPv6 routing is not started");
  net_device *dev = test_netdev_register("r6b%d", true);
  ASSERT_TRUE(dev != nullptr);
  inet6_device *own = nullptr;
  // own stays null when the device already has IPv6 state, so the teardown detaches only what was
  // attached here.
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
    // The remainder is 0 to 32, so lengths run from 32 to 64.
    u8 plen = (u8)(32 + next_rand(&seed) % 33);
    in6_addr a = rand_addr(&seed), p;
    rt6_prefix_copy(&p, &a, plen);
    // A repeated prefix is refused as a duplicate, so only successful inserts are counted.
    if (route_add(dev, p, plen, nullptr) == 0) added++;
  }
  in6_addr any = {}, gw = {};
  gw.s6_addr32[0] = cpu_to_be32(0xfe800000);
  gw.s6_addr32[3] = cpu_to_be32(1);
  ASSERT_TRUE(route_add(dev, any, 0, &gw) == 0);
  auto *dests = (in6_addr *)kmalloc(sizeof(in6_addr) * DESTS, GFP_KERNEL);
  ASSERT_TRUE(dests);
  // A separate seed keeps the destinations the same when the number of routes changes.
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
      // The lookup gets fl6 by pointer, so these fields are reset to give each pass the same
      // starting key.
      fl6.saddr = {};
      fl6.flowi6_oif = 0;
      fl6.flowi6_flags = 0;
      dst_entry *d = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
      dst_release(d);
    }
    // Unsigned subtraction stays right if the counter wraps once during the loop.
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(errors, 0);  // the default route catches the rest
  EXPECT_TRUE(added > ROUTES / 2);
  // The doubling is done in 32 bits, so ticks must stay below 2^31. For example, 1,500,000 ticks
  // print as 3000.
  printk("fib6_route_lookup %u instructions\n", ticks * 2 / DESTS);
  kfree(dests);
  ip6_routes_device_down(&init_net, dev);
  if (own) dev->ip6_ptr = nullptr;
  test_netdev_destroy(dev);
}

// Cost of forwarding one 64-byte IPv6 packet: from the forwarding route's
// input function through the router's checks, the forward hook and output
// to a test device's transmit, the next hop resolved.
SELFTEST(ip6_route_bench, forward_packet) {
  if (!init_net.ipv6.route || !ip6_route_net(&init_net)->fib_table_hash) SELFTEST_SKIP("IPv6 routing is not started");
  inet6_device_config *all = ipv6_devconf_all(&init_net);
  ASSERT_TRUE(all);
  net_device *in = test_netdev_register("r6fi%d", true), *out = test_netdev_register("r6fo%d", true);
  ASSERT_TRUE(in && out);
  if (!in->ip6_ptr || !out->ip6_ptr) {
    test_netdev_destroy(in);
    test_netdev_destroy(out);
    SELFTEST_SKIP("the test devices have no IPv6 state");
  }
  int saved_forwarding = all->forwarding;
  // With this off, the forwarding path drops packets with -EINVAL.
  all->forwarding = 1;
  in6_addr p = {}, dst = {}, src = {};
  p.s6_addr32[0] = cpu_to_be32(0x20010db8);
  p.s6_addr32[1] = cpu_to_be32(0x00c00000);
  dst = p;
  dst.s6_addr32[3] = cpu_to_be32(2);
  src.s6_addr32[0] = cpu_to_be32(0x20010db8);
  src.s6_addr32[1] = cpu_to_be32(0x00c10000);
  src.s6_addr32[3] = cpu_to_be32(2);
  ASSERT_TRUE(route_add(out, p, 48, nullptr) == 0);
  flow6 fl6 = {};
  fl6.daddr = dst;
  fl6.saddr = src;
  fl6.flowi6_iif = in->ifindex;
  dst_entry *rt = ip6_route_input_flow(&init_net, in, &fl6, RT6_LOOKUP_F_HAS_SADDR);
  ASSERT_TRUE(rt->error == 0);
  // A permanent entry lets packets leave at once instead of waiting for address resolution.
  neighbour *n = __neigh_create(&nd_tbl, &dst, out, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(n));
  static const u8 mac[6] = {0x02, 0xcc, 0, 0, 0, 0x06};
  EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
  auto packet = [&]() -> skbuff * {
    skbuff *skb = alloc_skb(128 + 64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 128);
    auto *h = (ipv6hdr *)skb_put(skb, 64);
    memset(h, 0, 64);
    h->vtc_flow = cpu_to_be32(0x60000000);
    // 64 bytes in all, less the 40-byte fixed header.
    h->payload_len = cpu_to_be16(24);
    h->nexthdr = 59;
    h->hop_limit = 64;
    h->saddr = src;
    h->daddr = dst;
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->dev = in;
    return skb;
  };
  // One packet first builds the neighbour's cached header.
  skbuff *warm = packet();
  ASSERT_TRUE(warm);
  // The packet takes over this reference; the one from the lookup stays with the test until the
  // end.
  dst_hold(rt);
  skb_dst_set(warm, rt);
  EXPECT_EQ(rt->input(warm), 0);
  // Forget the warm-up frame, so that nsent later counts the batch alone.
  test_netdev_sent_free(out);
  constexpr u32 N = 48;
  static skbuff *batch[N];
  u32 ticks;
  int bad = 0;
  {
    // The packets carry the route without a reference, so this read section must span both
    // attaching it and the timed loop.
    rcu_read_guard g;
    for (u32 i = 0; i < N; i++) {
      batch[i] = packet();
      ASSERT_TRUE(batch[i]);
      skb_dst_set_noref(batch[i], rt);
    }
    bh_guard bh;
    selftest_bench_begin();
    u32 start = read_c0_count();
    // Results are OR-ed together, so one failure anywhere leaves bad non-zero.
    for (u32 i = 0; i < N; i++) bad |= rt->input(batch[i]);
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(bad, 0);
  // A packet dropped early would make the average look too cheap.
  EXPECT_EQ(test_priv(out)->nsent, (int)N);
  printk("ip6_forward_packet %u instructions\n", ticks * 2 / N);
  test_netdev_sent_free(out);
  (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  dst_release(rt);
  all->forwarding = saved_forwarding;
  ip6_routes_device_down(&init_net, out);
  test_netdev_destroy(in);
  test_netdev_destroy(out);
}
