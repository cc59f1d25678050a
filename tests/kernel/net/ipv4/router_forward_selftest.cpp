// The board as a router between its two MACs: eth0 10.97.0.1/24, eth1
// 10.97.1.1/24 with forwarding on, the next hop 10.97.1.2 on eth1 resolved
// to a fixed address. Frames the emulator replays on eth0 for 10.97.1.2 go
// out on eth1 through the receive poll, the input route, forwarding, the
// neighbour's cached header, the default queue and the driver; the
// emulator's instruction counts over two replays give the cost of a frame
// (tests/bench/router.py). The case needs the frames
// (router_test=forward, or router_test=forward_nf for one accepting hook
// on each netfilter chain the frames pass) and machtype=PB42.
#include <veska/arp.h>
#include <veska/delay.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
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
  for (int i = 0; i < 500 && eth0->stats.rx_packets == 0; i++) msleep(10);
  u32 last = eth0->stats.rx_packets;
  for (int quiet = 0; quiet < 100;) {
    msleep(10);
    u32 now = eth0->stats.rx_packets;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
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
