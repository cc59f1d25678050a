// The board as a router between its two MACs: eth0 10.97.0.1/24, eth1
// 10.97.1.1/24 with forwarding on, the next hop 10.97.1.2 on eth1 resolved
// to a fixed address. Frames the emulator replays on eth0 for 10.97.1.2 go
// out on eth1 through the receive poll, the input route, forwarding, the
// neighbour's cached header, the default queue and the driver; the
// emulator's instruction counts over two replays give the cost of a frame
// (tests/bench/router.py). The case needs the frames
// (router_test=forward, or router_test=forward_nf for one accepting hook
// on each netfilter chain the frames pass) and machtype=PB42.
//
// The IPv6 case (router_test=forward6) is the same router over IPv6:
// eth0 2001:db8:97::1/64, eth1 2001:db8:97:1::1/64, the next hop
// 2001:db8:97:1::2 on eth1 resolved to the same fixed address.
#include <veska/addrconf.h>
#include <veska/arp.h>
#include <veska/delay.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ipv6.h>
#include <veska/ndisc.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

namespace {

net_device *find(const char *name) {
  rtnl_guard g;
  return __dev_get_by_name(&init_net, name);
}

// Opens the device (when closed), gives it the address and turns
// forwarding on for it. Its IPv6 is off, so the frames that leave are the
// forwarded ones and no address probe or report of the board's own.
bool setup_port(net_device *dev, const char *addr) {
  rtnl_guard g;
  test_netdev_ipv6_off(dev);
  if (!netif_running(dev) && dev_open(dev) != 0) return false;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return false;
  ipv4_devconf_set(in_dev, IPV4_DEVCONF_FORWARDING, 1);
  inet_ifaddr *ifa = inet_ifaddr_alloc();
  if (!ifa) return false;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_local = ifa->ifa_address = in_aton(addr);
  ifa->ifa_prefixlen = 24;
  ifa->ifa_mask = inet_make_mask(24);
  ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
  ifa->ifa_flags = IFA_F_PERMANENT;
  memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  return inet_ifaddr_insert(ifa) == 0;
}

int hooked;
unsigned accept_hook(void *, skbuff *, const nf_hook_point_state *) {
  hooked++;
  return NF_ACCEPT;
}

constexpr nf_hook_ops accepting(unsigned hooknum) {
  return {.list = {},
          .hook = accept_hook,
          .dev = nullptr,
          .priv = nullptr,
          .pf = NFPROTO_IPV4,
          .hooknum = hooknum,
          .priority = 0};
}

// The chains a forwarded packet passes.
nf_hook_ops hook_ops[3] = {accepting(NF_INET_PRE_ROUTING), accepting(NF_INET_FORWARD),
                           accepting(NF_INET_POST_ROUTING)};

// Waits until the frames have come and gone: the first within five
// seconds of eth0's start, then a second with none.
void wait_for_frames(net_device *eth0) {
  for (int i = 0; i < 500 && eth0->stats.rx_packets == 0; i++) msleep(10);
  u32 last = eth0->stats.rx_packets;
  for (int quiet = 0; quiet < 100;) {
    msleep(10);
    u32 now = eth0->stats.rx_packets;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

// The port as an IPv6 router's: forwarding on, so no router solicitation;
// no duplicate address probe, its address ready at once; then opened, and
// its address and the prefix route added. What the port sends of its own
// (the reports of its groups) it sends in its first second.
bool setup_port6(net_device *dev, const char *addr) {
  rtnl_guard g;
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev || idev->cnf.disable_ipv6) return false;
  idev->cnf.forwarding = 1;
  idev->cnf.accept_dad = 0;
  idev->cnf.router_solicitations = 0;
  if (!netif_running(dev) && dev_open(dev) != 0) return false;
  in6_addr a = {};
  if (in6_pton(addr, -1, a.s6_addr, -1, nullptr) != 1) return false;
  return inet6_address_configure(&init_net, dev->ifindex, &a, nullptr, 64, IFA_F_NODAD, INFINITY_LIFE_TIME,
                                 INFINITY_LIFE_TIME) == 0;
}

}  // namespace

SELFTEST(router_bench, forward) {
  bool nf = selftest_boot_option("router_test=forward_nf");
  if (!nf && !selftest_boot_option("router_test=forward"))
    SELFTEST_SKIP("needs frames from the emulator (router_test=forward)");
  net_device *eth0 = find("eth0"), *eth1 = find("eth1");
  if (!eth0 || !eth1 || !eth0->netdev_ops->ndo_open)
    SELFTEST_SKIP("no eth0 and eth1 on this board (machtype=PB42 has them)");
  if (nf) ASSERT_TRUE(nf_register_net_hooks(&init_net, hook_ops, 3) == 0);
  // The next hop first, so that the first frame finds it resolved.
  ASSERT_TRUE(setup_port(eth1, "10.97.1.1"));
  be32 nh = in_aton("10.97.1.2");
  neighbour *n = __neigh_create(&arp_tbl, &nh, eth1, true);
  ASSERT_TRUE(!IS_ERR(n));
  static const u8 mac[6] = {0x02, 0, 0, 0, 0x01, 0xbb};
  EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
  // Frames start two seconds after eth0's receive engine does.
  ASSERT_TRUE(setup_port(eth0, "10.97.0.1"));
  wait_for_frames(eth0);
  if (nf) nf_unregister_net_hooks(&init_net, hook_ops, 3);
  u32 rx = eth0->stats.rx_packets, tx = eth1->stats.tx_packets;
  EXPECT_TRUE(rx > 0);
  // Every frame in went out, none dropped on the way.
  EXPECT_EQ(tx, rx);
  EXPECT_EQ(eth0->stats.rx_dropped, 0u);
  EXPECT_EQ(eth1->stats.tx_dropped, 0u);
  if (nf) EXPECT_EQ(hooked, (int)(3 * rx));
  pr_info("router forward: rx %u tx %u hooked %d\n", rx, tx, hooked);
  (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
}

SELFTEST(router_bench, forward6) {
  if (!selftest_boot_option("router_test=forward6"))
    SELFTEST_SKIP("needs frames from the emulator (router_test=forward6)");
  net_device *eth0 = find("eth0"), *eth1 = find("eth1");
  if (!eth0 || !eth1 || !eth0->netdev_ops->ndo_open)
    SELFTEST_SKIP("no eth0 and eth1 on this board (machtype=PB42 has them)");
  inet6_device_config *all = ipv6_devconf_all(&init_net);
  ASSERT_TRUE(all);
  all->forwarding = 1;
  // The next hop first, so that the first frame finds it resolved; then
  // eth1's own reports are let go by before the count starts.
  ASSERT_TRUE(setup_port6(eth1, "2001:db8:97:1::1"));
  in6_addr nh = {};
  ASSERT_TRUE(in6_pton("2001:db8:97:1::2", -1, nh.s6_addr, -1, nullptr) == 1);
  neighbour *n = __neigh_create(&nd_tbl, &nh, eth1, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(n));
  static const u8 mac[6] = {0x02, 0, 0, 0, 0x01, 0xbb};
  EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
  u32 own = eth1->stats.tx_packets;
  for (int quiet = 0, i = 0; quiet < 150 && i < 1000; i++) {
    msleep(10);
    quiet = eth1->stats.tx_packets == own ? quiet + 1 : 0;
    own = eth1->stats.tx_packets;
  }
  // Frames start two seconds after eth0's receive engine does.
  ASSERT_TRUE(setup_port6(eth0, "2001:db8:97::1"));
  wait_for_frames(eth0);
  u32 rx = eth0->stats.rx_packets, tx = eth1->stats.tx_packets - own;
  EXPECT_TRUE(rx > 0);
  // Every frame in went out, none dropped on the way.
  EXPECT_EQ(tx, rx);
  EXPECT_EQ(eth0->stats.rx_dropped, 0u);
  EXPECT_EQ(eth1->stats.tx_dropped, 0u);
  pr_info("router forward6: rx %u tx %u (and %u of eth1's own)\n", rx, tx, own);
  (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
}
