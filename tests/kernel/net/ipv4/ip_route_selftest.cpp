// IPv4 route entries on two test devices with addresses and a route through
// a gateway: input classification (local, broadcast, forward, error,
// martian, reverse-path), cached entries and generations, output routes and
// their errors, MTU and MSS rules, uncached entries moved to loopback, path
// MTU and redirect exceptions, the redirect sender's back-off and the error
// routes' bucket.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/icmp.h>
#include <veska/igmp.h>
#include <veska/inetdevice.h>
#include <veska/inetpeer.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_output.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/net.h>
#include <veska/netlink.h>
#include <veska/sock.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/sysctl.h>

#include "../../net/ipv4/route_internal.h"
#include <mips/mipsregs.h>
#include <veska/printk.h>

#include "bench_window.h"
#include "file_text.h"
#include "sysfs_mount.h"
#include "netdev_test_dev.h"

namespace {

constexpr be32 net4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// Addresses of the fixture.
constexpr be32 A_ADDR = net4(10, 77, 1, 1), A_HOST = net4(10, 77, 1, 2), A_GW = net4(10, 77, 1, 254);
constexpr be32 B_ADDR = net4(10, 77, 2, 1), B_HOST = net4(10, 77, 2, 9);
constexpr be32 REMOTE = net4(10, 78, 1, 1);  // through A_GW

struct route_env {
  net_device *a, *b;
};

int add_addr(net_device *dev, be32 local, int plen) {
  rtnl_guard lock;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -ENODEV;
  inet_ifaddr *ifa = inet_ifaddr_alloc();
  if (!ifa) return -ENOMEM;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_prefixlen = (u8)plen;
  ifa->ifa_mask = inet_make_mask(plen);
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_broadcast = local | ~ifa->ifa_mask;
  memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  return inet_ifaddr_insert(ifa);
}

int add_gw_route(be32 dst, int plen, be32 gw, net_device *dev, bool del = false) {
  rtnl_guard lock;
  fib_table *tb = fib_table_get_or_create(&init_net, RT_TABLE_MAIN);
  if (!tb) return -ENOBUFS;
  fib_route_config cfg = {};
  cfg.fc_dst = dst;
  cfg.fc_dst_len = (u8)plen;
  cfg.fc_type = RTN_UNICAST;
  cfg.fc_scope = RT_SCOPE_UNIVERSE;
  cfg.fc_protocol = 4;
  cfg.fc_oif = dev->ifindex;
  cfg.fc_gw = gw;
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_nlflags = NLM_F_CREATE;
  cfg.fc_nlinfo.nl_net = &init_net;
  int err = del ? fib_trie_delete_route(tb, &cfg) : fib_trie_insert_route(tb, &cfg);
  ip_route_flush_cache(&init_net);
  return err;
}

// Two devices with addresses and a route through a gateway on the first,
// made once and kept for every case.
route_env *env(selftest_ctx *st) {
  static route_env e;
  static int state;  // 0 not tried, 1 ready, -1 failed
  if (!ip_dst_ops.kmem_cachep || !loopback_dev) {
    st->skip = "IPv4 routing is not started";
    return nullptr;
  }
  if (state == 0) {
    state = -1;
    // IPv4 routes only: the devices' IPv6 stays off.
    e.a = test_netdev_register("rta%d", true, true, 1, &test_netdev_ops, false);
    e.b = test_netdev_register("rtb%d", true, true, 1, &test_netdev_ops, false);
    if (e.a && e.b && !add_addr(e.a, A_ADDR, 24) && !add_addr(e.b, B_ADDR, 24) &&
        !add_gw_route(net4(10, 78, 0, 0), 16, A_GW, e.a))
      state = 1;
  }
  if (state < 0) st->skip = "the routing fixture could not be made";
  return state > 0 ? &e : nullptr;
}

void set_conf(net_device *dev, int i, int v) { ipv4_devconf_set(__in_dev_get_rtnl(dev), i, v); }
void set_conf_all(int i, int v) { ipv4_devconf_set_block(ipv4_devconf_all(&init_net), i, v); }

// A received IPv4 packet on `dev` with only its header.
skbuff *rx_packet(net_device *dev, be32 saddr, be32 daddr, u8 proto = 17) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_mac_header(skb);
  auto *iph = (iphdr *)skb_put(skb, sizeof(iphdr) + 8);
  memset(iph, 0, sizeof(iphdr) + 8);
  iph->version_ihl = 0x45;
  iph->tot_len = cpu_to_be16(28);
  iph->ttl = 64;
  iph->protocol = proto;
  iph->saddr = saddr;
  iph->daddr = daddr;
  skb_reset_network_header(skb);
  skb->transport_header = (u16)(skb->network_header + sizeof(iphdr));
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb->dev = dev;
  return skb;
}

int route_in(skbuff *skb, be32 saddr, be32 daddr, net_device *dev) {
  bh_guard bh;
  return ip_route_input_noref(skb, daddr, saddr, 0, dev);
}

int (*const deliver_local)(skbuff *) = ip_deliver_local;
int (*const forward_packet)(skbuff *) = ip_forward_packet;
int (*const error_input)(skbuff *) = ip_route_error_input;

}  // namespace

SELFTEST(ip_route, input_classification) {
  route_env *e = env(__st);
  if (!e) return;
  enum fwd_state { FWD_OFF, FWD_ON };
  struct input_case {
    const char *what;
    be32 saddr, daddr;
    int dev;  // 0: A, 1: B
    fwd_state fwd;
    int rp_filter;
    int err;
    u16 type;
    u32 flags;
    int (*input)(skbuff *);
    s16 dst_error;
    bool redirect;
  };
  const input_case cases[] = {
      {"DHCP discover", be32{0}, net4(255, 255, 255, 255), 0, FWD_OFF, 0, 0, RTN_BROADCAST,
       RTCF_BROADCAST | RTCF_LOCAL, deliver_local, 0, false},
      {"to this host", A_HOST, A_ADDR, 0, FWD_OFF, 0, 0, RTN_LOCAL, RTCF_LOCAL, deliver_local, 0, false},
      {"subnet broadcast", A_HOST, net4(10, 77, 1, 255), 0, FWD_OFF, 0, 0, RTN_BROADCAST,
       RTCF_BROADCAST | RTCF_LOCAL, deliver_local, 0, false},
      {"to loopback", A_HOST, net4(127, 0, 0, 1), 0, FWD_OFF, 0, -EINVAL, 0, 0, nullptr, 0, false},
      {"from loopback", net4(127, 0, 0, 1), A_ADDR, 0, FWD_OFF, 0, -EINVAL, 0, 0, nullptr, 0, false},
      {"from a group", net4(224, 1, 2, 3), A_ADDR, 0, FWD_OFF, 0, -EINVAL, 0, 0, nullptr, 0, false},
      {"from broadcast", net4(255, 255, 255, 255), A_ADDR, 0, FWD_OFF, 0, -EINVAL, 0, 0, nullptr, 0, false},
      {"from zero network", net4(0, 1, 2, 3), A_ADDR, 0, FWD_OFF, 0, -EINVAL, 0, 0, nullptr, 0, false},
      {"to zero network", A_HOST, net4(0, 1, 2, 3), 0, FWD_OFF, 0, -EINVAL, 0, 0, nullptr, 0, false},
      {"remote, host", A_HOST, REMOTE, 0, FWD_OFF, 0, 0, RTN_UNREACHABLE, 0, error_input, EHOSTUNREACH, false},
      {"no route, host", A_HOST, net4(10, 200, 0, 1), 0, FWD_OFF, 0, 0, RTN_UNREACHABLE, 0, error_input,
       EHOSTUNREACH, false},
      {"no route, router", A_HOST, net4(10, 200, 0, 1), 0, FWD_ON, 0, 0, RTN_UNREACHABLE, 0, error_input,
       ENETUNREACH, false},
      {"forward back out", A_HOST, REMOTE, 0, FWD_ON, 0, 0, RTN_UNICAST, 0, forward_packet, 0, true},
      {"forward across", A_HOST, B_HOST, 0, FWD_ON, 0, 0, RTN_UNICAST, 0, forward_packet, 0, false},
      {"reverse path loose", A_HOST, B_ADDR, 1, FWD_OFF, 0, 0, RTN_LOCAL, RTCF_LOCAL, deliver_local, 0, false},
      {"reverse path strict", A_HOST, B_ADDR, 1, FWD_OFF, 1, -EXDEV, 0, 0, nullptr, 0, false},
  };
  for (const input_case &c : cases) {
    net_device *dev = c.dev ? e->b : e->a;
    {
      rtnl_guard lock;
      set_conf(dev, IPV4_DEVCONF_FORWARDING, c.fwd == FWD_ON);
      set_conf(dev, IPV4_DEVCONF_RP_FILTER, c.rp_filter);
    }
    skbuff *skb = rx_packet(dev, c.saddr, c.daddr);
    if (!skb) continue;
    int err = route_in(skb, c.saddr, c.daddr, dev);
    if (err != c.err) selftest_fail_str(__st, __FILE__, __LINE__, "input route", c.what, "expected result");
    EXPECT_EQ(err, c.err);
    ip_dst *rt = skb_ip_dst(skb);
    if (!c.err && rt) {
      EXPECT_EQ(rt->type, c.type);
      EXPECT_EQ(rt->flags & (RTCF_LOCAL | RTCF_BROADCAST), c.flags);
      EXPECT_TRUE(rt->dst.input == c.input);
      EXPECT_EQ(rt->dst.error, c.dst_error);
      EXPECT_EQ(rt->is_input, 1);
      EXPECT_EQ((ip_params(skb)->flags & IPSKB_DOREDIRECT) != 0, c.redirect);
    } else if (!c.err) {
      EXPECT_TRUE(rt != nullptr);
    }
    kfree_skb(skb);
  }
  rtnl_guard lock;
  set_conf(e->a, IPV4_DEVCONF_FORWARDING, 0);
  set_conf(e->b, IPV4_DEVCONF_FORWARDING, 0);
  set_conf(e->b, IPV4_DEVCONF_RP_FILTER, 0);
}

SELFTEST(ip_route, martian_logging) {
  route_env *e = env(__st);
  if (!e) return;
  // Logged only when asked; the packet is refused either way.
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_LOG_MARTIANS, 1);
  }
  skbuff *skb = rx_packet(e->a, A_HOST, net4(127, 0, 0, 1));
  if (skb) {
    EXPECT_EQ(route_in(skb, A_HOST, net4(127, 0, 0, 1), e->a), -EINVAL);
    kfree_skb(skb);
  }
  // With route_localnet on the device the loopback network is routable.
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_LOG_MARTIANS, 0);
    set_conf(e->a, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
  }
  skb = rx_packet(e->a, A_HOST, net4(127, 0, 0, 1));
  if (skb) {
    EXPECT_EQ(route_in(skb, A_HOST, net4(127, 0, 0, 1), e->a), 0);
    kfree_skb(skb);
  }
  rtnl_guard lock;
  set_conf(e->a, IPV4_DEVCONF_ROUTE_LOCALNET, 0);
}

SELFTEST(ip_route, cached_input_and_generation) {
  route_env *e = env(__st);
  if (!e) return;
  skbuff *skb = rx_packet(e->a, A_HOST, A_ADDR);
  if (!skb) return;
  EXPECT_EQ(route_in(skb, A_HOST, A_ADDR, e->a), 0);
  dst_entry *first = skb_dst(skb);
  kfree_skb(skb);
  // The second packet finds the entry in the nexthop: attached without a
  // count and without allocating.
  skb = rx_packet(e->a, A_HOST, A_ADDR);
  if (!skb) return;
  int entries = dst_entries_get_fast(&ip_dst_ops);
  int refs = dst_refcnt(first);
  EXPECT_EQ(route_in(skb, A_HOST, A_ADDR, e->a), 0);
  EXPECT_TRUE(skb_dst(skb) == first);
  EXPECT_TRUE(skb_dst_is_noref(skb));
  EXPECT_EQ(dst_entries_get_fast(&ip_dst_ops), entries);
  EXPECT_EQ(dst_refcnt(first), refs);
  kfree_skb(skb);
  // A flush makes it stale: the check fails and the next packet gets a new one.
  ip_route_flush_cache(&init_net);
  EXPECT_TRUE(ip_route_check(first, 0) == nullptr);
  skb = rx_packet(e->a, A_HOST, A_ADDR);
  if (!skb) return;
  EXPECT_EQ(route_in(skb, A_HOST, A_ADDR, e->a), 0);
  dst_entry *second = skb_dst(skb);
  EXPECT_TRUE(second != first);
  EXPECT_TRUE(ip_route_check(second, 0) == second);
  kfree_skb(skb);
  // Writing the flush setting (anything) does the same and also bumps the
  // exception generation; reading it is refused.
  int fnhe_gen = ip_exception_generation(&init_net);
  sysctl_table row = {};
  row.extra1 = &init_net;
  char buf[2] = "0";
  size_t len = 1;
  loff_t pos = 0;
  EXPECT_EQ(ip_route_flush_sysctl(&row, 1, buf, &len, &pos), 0);
  EXPECT_TRUE(ip_route_check(second, 0) == nullptr);
  EXPECT_EQ(ip_exception_generation(&init_net), fnhe_gen + 1);
  EXPECT_EQ(ip_route_flush_sysctl(&row, 0, buf, &len, &pos), -EINVAL);
}

// Packets to a joined group share one counted entry; a flush, the
// device's policy setting and leaving the group each decide anew.
SELFTEST(ip_route, multicast_input_shared) {
  route_env *e = env(__st);
  if (!e) return;
  const be32 group = net4(239, 7, 7, 7);
  {
    rtnl_guard lock;
    ip_mc_inc_group(__in_dev_get_rtnl(e->a), group);
  }
  auto route = [&](dst_entry **dst) {
    skbuff *skb = rx_packet(e->a, A_HOST, group);
    if (!skb) return -ENOMEM;
    int err = route_in(skb, A_HOST, group, e->a);
    *dst = skb_dst(skb);
    if (!err) {
      ip_dst *rt = skb_ip_dst(skb);
      EXPECT_FALSE(skb_dst_is_noref(skb));
      EXPECT_EQ(rt->type, RTN_MULTICAST);
      EXPECT_EQ(rt->flags & (RTCF_MULTICAST | RTCF_LOCAL), RTCF_MULTICAST | RTCF_LOCAL);
      EXPECT_TRUE(rt->dst.input == deliver_local);
      EXPECT_EQ(rt->is_input, 1);
      // Counted for this packet and for the next ones.
      EXPECT_TRUE(dst_refcnt(*dst) >= 2);
    }
    kfree_skb(skb);
    return err;
  };
  dst_entry *first = nullptr, *again = nullptr, *fresh = nullptr, *other = nullptr;
  EXPECT_EQ(route(&first), 0);
  int entries = dst_entries_get_fast(&ip_dst_ops);
  int refs = first ? dst_refcnt(first) : 0;
  EXPECT_EQ(route(&again), 0);
  EXPECT_TRUE(again == first);
  EXPECT_EQ(dst_entries_get_fast(&ip_dst_ops), entries);
  if (first) EXPECT_EQ(dst_refcnt(first), refs);
  ip_route_flush_cache(&init_net);
  EXPECT_EQ(route(&fresh), 0);
  EXPECT_TRUE(fresh != first);
  if (fresh) EXPECT_FALSE(fresh->flags & DST_NOPOLICY);
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_DISABLE_POLICY, 1);
  }
  EXPECT_EQ(route(&other), 0);
  EXPECT_TRUE(other != fresh);
  if (other) EXPECT_TRUE(other->flags & DST_NOPOLICY);
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_DISABLE_POLICY, 0);
    ip_mc_dec_group(__in_dev_get_rtnl(e->a), group);
  }
  // Not a member and not a multicast router: refused.
  EXPECT_EQ(route(&other), -EINVAL);
}

// A flow's next packets take the route remembered for it; every change
// that decides differently is seen by the very next packet.
SELFTEST(ip_route, remembered_flows_follow_changes) {
  route_env *e = env(__st);
  if (!e) return;
  // From REMOTE (whose route leads out of A) arriving on B, for A_HOST:
  // forwarded from B to A.
  auto route = [&](dst_entry **dst) {
    skbuff *skb = rx_packet(e->b, REMOTE, A_HOST);
    if (!skb) return -ENOMEM;
    int err = route_in(skb, REMOTE, A_HOST, e->b);
    ip_dst *rt = skb_ip_dst(skb);
    *dst = skb_dst(skb);
    if (!err && rt && rt->dst.input != forward_packet) err = 1;
    kfree_skb(skb);
    return err;
  };
  {
    rtnl_guard lock;
    set_conf(e->b, IPV4_DEVCONF_FORWARDING, 1);
    set_conf(e->b, IPV4_DEVCONF_RP_FILTER, 0);
  }
  dst_entry *first = nullptr, *dst = nullptr;
  EXPECT_EQ(route(&first), 0);
  EXPECT_EQ(route(&dst), 0);
  EXPECT_TRUE(dst == first);
  EXPECT_TRUE(first && first->dev == e->a);
  // Strict reverse-path filtering: REMOTE is not reached through B.
  {
    rtnl_guard lock;
    set_conf(e->b, IPV4_DEVCONF_RP_FILTER, 1);
  }
  EXPECT_EQ(route(&dst), -EXDEV);
  {
    rtnl_guard lock;
    set_conf(e->b, IPV4_DEVCONF_RP_FILTER, 0);
  }
  EXPECT_EQ(route(&dst), 0);
  // Forwarding off on the arrival device: an error route.
  {
    rtnl_guard lock;
    set_conf(e->b, IPV4_DEVCONF_FORWARDING, 0);
  }
  EXPECT_EQ(route(&dst), 1);
  {
    rtnl_guard lock;
    set_conf(e->b, IPV4_DEVCONF_FORWARDING, 1);
  }
  EXPECT_EQ(route(&dst), 0);
  EXPECT_TRUE(dst && dst->dev == e->a);
  // A more specific route through B's host: the flow now leaves by B.
  EXPECT_EQ(add_gw_route(A_HOST, 32, B_HOST, e->b), 0);
  EXPECT_EQ(route(&dst), 0);
  EXPECT_TRUE(dst && dst->dev == e->b);
  EXPECT_EQ(add_gw_route(A_HOST, 32, B_HOST, e->b, true), 0);
  EXPECT_EQ(route(&dst), 0);
  EXPECT_TRUE(dst && dst->dev == e->a);
  // Another mark is another flow, routed on its own.
  skbuff *skb = rx_packet(e->b, REMOTE, A_HOST);
  if (skb) {
    skb->mark = 7;
    EXPECT_EQ(route_in(skb, REMOTE, A_HOST, e->b), 0);
    EXPECT_TRUE(skb_dst(skb) && skb_dst(skb)->dev == e->a);
    kfree_skb(skb);
  }
  rtnl_guard lock;
  set_conf(e->b, IPV4_DEVCONF_FORWARDING, 0);
}

// A reply's output route comes from the remembered lookups as well: each
// lookup right after a route, a device setting or a next hop changes must
// give the new answer, and the same one as the trie.
SELFTEST(ip_route, output_routes_follow_every_change) {
  route_env *e = env(__st);
  if (!e) return;
  // Where `dst` leaves now, or the error; the lookup is made twice so the
  // second one is answered from the slot the first one filled.
  auto out = [](be32 dst, u8 tos, net_device **dev) -> long {
    long errs[2];
    net_device *devs[2] = {};
    for (int i = 0; i < 2; i++) {
      flow4 fl4 = {};
      fl4.daddr = dst;
      fl4.flowi4_tos = tos;
      ip_dst *rt = ip_route_output_key(&init_net, &fl4);
      errs[i] = IS_ERR(rt) ? PTR_ERR(rt) : 0;
      if (!IS_ERR(rt)) {
        devs[i] = rt->dst.dev;
        dst_release(&rt->dst);
      }
    }
    *dev = devs[1];
    return errs[0] == errs[1] && devs[0] == devs[1] ? errs[1] : 1;
  };
  net_device *dev = nullptr;
  EXPECT_EQ(out(A_HOST, 0, &dev), 0);
  EXPECT_TRUE(dev == e->a);
  // A host route for A_HOST of one TOS and type, through B's host for a
  // unicast one, added or removed.
  auto host_route = [&](u8 tos, u8 type, bool del) {
    rtnl_guard lock;
    fib_table *tb = fib_table_get_or_create(&init_net, RT_TABLE_MAIN);
    if (!tb) return -ENOBUFS;
    fib_route_config cfg = {};
    cfg.fc_dst = A_HOST;
    cfg.fc_dst_len = 32;
    cfg.fc_tos = tos;
    cfg.fc_type = type;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_protocol = 4;
    if (type == RTN_UNICAST) {
      cfg.fc_oif = e->b->ifindex;
      cfg.fc_gw = B_HOST;
    }
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
    cfg.fc_nlinfo.nl_net = &init_net;
    return del ? fib_trie_delete_route(tb, &cfg) : fib_trie_insert_route(tb, &cfg);
  };
  // A more specific route through B's host, then the same prefix made
  // unreachable, then removed.
  EXPECT_EQ(host_route(0, RTN_UNICAST, false), 0);
  EXPECT_EQ(out(A_HOST, 0, &dev), 0);
  EXPECT_TRUE(dev == e->b);
  EXPECT_EQ(host_route(0, RTN_UNREACHABLE, false), 0);
  EXPECT_EQ(out(A_HOST, 0, &dev), -EHOSTUNREACH);
  EXPECT_EQ(host_route(0, RTN_UNREACHABLE, true), 0);
  EXPECT_EQ(out(A_HOST, 0, &dev), 0);
  EXPECT_TRUE(dev == e->a);
  // The TOS is part of the key: a route for one TOS leaves the others alone.
  EXPECT_EQ(host_route(8, RTN_UNICAST, false), 0);
  EXPECT_EQ(out(A_HOST, 8, &dev), 0);
  EXPECT_TRUE(dev == e->b);
  EXPECT_EQ(out(A_HOST, 0, &dev), 0);
  EXPECT_TRUE(dev == e->a);
  EXPECT_EQ(host_route(8, RTN_UNICAST, true), 0);
  EXPECT_EQ(out(A_HOST, 8, &dev), 0);
  EXPECT_TRUE(dev == e->a);
  // A third device's route: its carrier lost, it is still taken until the
  // device's setting says to ignore routes whose link is down.
  net_device *c = test_netdev_register("rtc%d", true, true, 1, &test_netdev_ops, false);
  if (!c) return;
  const be32 C_ADDR = net4(10, 79, 1, 1), C_DST = net4(10, 79, 1, 7);
  int added = add_addr(c, C_ADDR, 24);
  EXPECT_EQ(added, 0);
  if (added == 0) {
    EXPECT_EQ(out(C_DST, 0, &dev), 0);
    EXPECT_TRUE(dev == c);
    {
      rtnl_guard lock;
      (void)fib_sync_down_device(c, NETDEV_CHANGE, false);
    }
    EXPECT_EQ(out(C_DST, 0, &dev), 0);
    EXPECT_TRUE(dev == c);
    {
      rtnl_guard lock;
      set_conf(c, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, 1);
    }
    long hidden = out(C_DST, 0, &dev);
    EXPECT_TRUE(hidden != 1);
    EXPECT_TRUE(hidden != 0 || dev != c);
    {
      rtnl_guard lock;
      set_conf(c, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, 0);
    }
    EXPECT_EQ(out(C_DST, 0, &dev), 0);
    EXPECT_TRUE(dev == c);
    // Its next hops dying (as when it goes down) leaves the destination to
    // the other routes.
    {
      rtnl_guard lock;
      (void)fib_sync_down_device(c, NETDEV_DOWN, true);
    }
    long err = out(C_DST, 0, &dev);
    EXPECT_TRUE(err != 1);
    EXPECT_TRUE(err != 0 || dev != c);
  }
  test_netdev_destroy(c);
}

SELFTEST(ip_route, output_routes) {
  route_env *e = env(__st);
  if (!e) return;
  // 0 to 0 is this host on loopback, and the flow says so.
  flow4 fl4 = {};
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  EXPECT_FALSE(IS_ERR(rt));
  if (!IS_ERR(rt)) {
    EXPECT_TRUE(rt->dst.dev == loopback_dev);
    EXPECT_TRUE(rt->flags & RTCF_LOCAL);
    EXPECT_EQ(fl4.daddr.raw, net4(127, 0, 0, 1).raw);
    EXPECT_EQ(fl4.saddr.raw, net4(127, 0, 0, 1).raw);
    dst_release(&rt->dst);
  }
  // A broadcast from a local source leaves through that source's device.
  fl4 = {};
  fl4.saddr = A_ADDR;
  fl4.daddr = net4(255, 255, 255, 255);
  rt = ip_route_output_key(&init_net, &fl4);
  EXPECT_FALSE(IS_ERR(rt));
  if (!IS_ERR(rt)) {
    EXPECT_TRUE(rt->dst.dev == e->a);
    EXPECT_EQ(rt->type, RTN_BROADCAST);
    EXPECT_TRUE(rt->dst.output == ip_mc_output_packet);
    dst_release(&rt->dst);
  }
  // Through the gateway, with the source chosen, and the second lookup
  // served by the nexthop's cached entry.
  fl4 = {};
  fl4.daddr = REMOTE;
  rt = ip_route_output_key(&init_net, &fl4);
  EXPECT_FALSE(IS_ERR(rt));
  if (!IS_ERR(rt)) {
    EXPECT_TRUE(rt->dst.dev == e->a);
    EXPECT_EQ(rt->gateway.raw, A_GW.raw);
    EXPECT_EQ(rt->uses_gateway, 1);
    EXPECT_EQ(fl4.saddr.raw, A_ADDR.raw);
    EXPECT_EQ(fl4.flowi4_oif, e->a->ifindex);
    EXPECT_EQ(rt->table_id, RT_TABLE_MAIN);
    flow4 again = {};
    again.daddr = REMOTE;
    ip_dst *rt2 = ip_route_output_key(&init_net, &again);
    EXPECT_TRUE(rt2 == rt);
    if (!IS_ERR(rt2)) dst_release(&rt2->dst);
    dst_release(&rt->dst);
  }
  // The on-link bit asks for link scope: no route through a gateway.
  fl4 = {};
  fl4.daddr = REMOTE;
  fl4.flowi4_tos = RTO_ONLINK;
  rt = ip_route_output_key(&init_net, &fl4);
  EXPECT_TRUE(IS_ERR(rt));
  // Errors: an unknown interface, one that is down, a foreign source.
  struct err_case {
    int oif;
    be32 saddr;
    long err;
  };
  net_device *down = test_netdev_register("rtd%d", false);
  const err_case errs[] = {
      {9999, be32{0}, -ENODEV},
      {down ? down->ifindex : 9999, be32{0}, down ? -ENETUNREACH : -ENODEV},
      {0, net4(10, 200, 0, 1), -EINVAL},
      {0, net4(224, 0, 0, 9), -EINVAL},
  };
  for (const err_case &c : errs) {
    fl4 = {};
    fl4.daddr = REMOTE;
    fl4.flowi4_oif = c.oif;
    fl4.saddr = c.saddr;
    rt = ip_route_output_key(&init_net, &fl4);
    EXPECT_EQ(IS_ERR(rt) ? PTR_ERR(rt) : 0, c.err);
    if (!IS_ERR(rt)) dst_release(&rt->dst);
  }
  if (down) test_netdev_destroy(down);
  // A group through a default route: no gateway for multicast.
  if (!add_gw_route(be32{0}, 0, A_GW, e->a)) {
    fl4 = {};
    fl4.daddr = net4(239, 1, 1, 1);
    rt = ip_route_output_key(&init_net, &fl4);
    EXPECT_FALSE(IS_ERR(rt));
    if (!IS_ERR(rt)) {
      EXPECT_EQ(rt->type, RTN_MULTICAST);
      EXPECT_EQ(rt->uses_gateway, 0);
      EXPECT_TRUE(rt->dst.dev == e->a);
      dst_release(&rt->dst);
    }
    (void)add_gw_route(be32{0}, 0, A_GW, e->a, true);
  }
}

SELFTEST(ip_route, mtu_and_advmss) {
  route_env *e = env(__st);
  if (!e) return;
  ip_dst *rt = ip_dst_alloc(e->a, 0, RTN_UNICAST, false, false, false);
  if (!rt) return;
  u32 metrics[RTAX_MAX] = {};
  rt->dst._metrics = (unsigned long)metrics | DST_METRICS_READ_ONLY;
  EXPECT_EQ(ip_route_mtu(&rt->dst), 1500u);
  EXPECT_EQ(ip_route_default_advmss(&rt->dst), 1460u);
  // A locked MTU through a gateway keeps to 576.
  metrics[RTAX_LOCK - 1] = 1u << RTAX_MTU;
  rt->uses_gateway = 1;
  EXPECT_EQ(ip_route_mtu(&rt->dst), 576u);
  rt->uses_gateway = 0;
  EXPECT_EQ(ip_route_mtu(&rt->dst), 1500u);
  metrics[RTAX_LOCK - 1] = 0;
  metrics[RTAX_MTU - 1] = 1400;
  EXPECT_EQ(ip_route_mtu(&rt->dst), 1400u);
  // A learned MTU counts only while it has not expired.
  rt->pmtu = 1300;
  rt->dst.expires = jiffies + 100;
  EXPECT_EQ(ip_route_mtu(&rt->dst), 1300u);
  rt->dst.expires = jiffies - 1;
  EXPECT_EQ(ip_route_mtu(&rt->dst), 1400u);
  // The MSS has a floor and a cap.
  unsigned saved = e->a->mtu;
  e->a->mtu = 200;
  EXPECT_EQ(ip_route_default_advmss(&rt->dst), 256u);
  e->a->mtu = 70000;
  metrics[RTAX_MTU - 1] = 0;
  rt->pmtu = 0;
  EXPECT_EQ(ip_route_default_advmss(&rt->dst), 65495u);
  EXPECT_EQ(ip_route_mtu(&rt->dst), 65535u);
  e->a->mtu = saved;
  metrics[RTAX_ADVMSS - 1] = 1000;
  EXPECT_EQ(ip_route_default_advmss(&rt->dst), 1000u);
  rt->dst._metrics = (unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY;
  dst_release(&rt->dst);
}

SELFTEST(ip_route, uncached_entries_move_to_loopback) {
  if (!env(__st)) return;
  net_device *dev = test_netdev_register("rtu%d", true);
  if (!dev) return;
  ip_dst *rt = ip_dst_alloc(dev, 0, RTN_UNICAST, false, false, false);
  if (rt) ip_route_add_uncached(rt);
  // The FIB moves the entry when the device goes; it stays usable.
  test_netdev_destroy(dev);
  if (rt) {
    EXPECT_TRUE(rt->dst.dev == loopback_dev);
    EXPECT_TRUE(rt->uncached_list != nullptr);
    dst_release(&rt->dst);
  }
}

SELFTEST(ip_route, path_mtu_exceptions) {
  route_env *e = env(__st);
  if (!e) return;
  const be32 dst = net4(10, 78, 3, 3);
  flow4 fl4 = {};
  fl4.daddr = dst;
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  if (IS_ERR(rt)) {
    EXPECT_FALSE(IS_ERR(rt));
    return;
  }
  // 300 is below the floor: 552 is learned, and the shared entry is killed
  // so that its users find the exception.
  ip_route_apply_pmtu(rt, &fl4, 300);
  EXPECT_TRUE(ip_route_check(&rt->dst, 0) == nullptr);
  flow4 f2 = {};
  f2.daddr = dst;
  ip_dst *rt2 = ip_route_output_key(&init_net, &f2);
  EXPECT_FALSE(IS_ERR(rt2));
  if (IS_ERR(rt2)) return;
  EXPECT_EQ(rt2->pmtu, 552u);
  EXPECT_EQ(ip_route_mtu(&rt2->dst), 552u);
  fib_result res = {};
  nh_exception *fnhe = nullptr;
  {
    rcu_read_guard rcu;
    if (!ip_route_fib_lookup(&init_net, &f2, &res)) fnhe = nh_exception_find(fib_result_nexthop(&res), dst);
  }
  EXPECT_TRUE(fnhe != nullptr);
  if (!fnhe) return;
  EXPECT_TRUE(fnhe->output_route == rt2);
  // Larger reports never raise it.
  unsigned long expires = fnhe->expires;
  ip_route_apply_pmtu(rt2, &f2, 1400);
  EXPECT_EQ(fnhe->pmtu, 552u);
  // The same report soon after changes nothing; once half the lifetime has
  // gone it refreshes the expiry.
  ip_route_apply_pmtu(rt2, &f2, 552);
  EXPECT_EQ(fnhe->expires, expires);
  rt2->dst.expires = fnhe->expires = jiffies + (unsigned long)ip_rt_mtu_expires / 2 - 10;
  ip_route_apply_pmtu(rt2, &f2, 552);
  EXPECT_TRUE(time_after(fnhe->expires, jiffies + (unsigned long)ip_rt_mtu_expires - 10));
  // Expired: the next lookup drops the exception and uses the nexthop's entry.
  rt2->dst.expires = fnhe->expires = jiffies - 1;
  flow4 f3 = {};
  f3.daddr = dst;
  ip_dst *rt3 = ip_route_output_key(&init_net, &f3);
  EXPECT_FALSE(IS_ERR(rt3));
  if (!IS_ERR(rt3)) {
    EXPECT_EQ(rt3->pmtu, 0u);
    EXPECT_EQ(ip_route_mtu(&rt3->dst), 1500u);
    dst_release(&rt3->dst);
  }
  {
    rcu_read_guard rcu;
    EXPECT_TRUE(nh_exception_find(fib_result_nexthop(&res), dst) == nullptr);
  }
  dst_release(&rt2->dst);
  dst_release(&rt->dst);
}

SELFTEST(ip_route, exception_chain_reuse) {
  route_env *e = env(__st);
  if (!e) return;
  flow4 fl4 = {};
  fl4.daddr = REMOTE;
  fib_result res = {};
  rcu_read_guard rcu;
  if (ip_route_fib_lookup(&init_net, &fl4, &res) || !res.fi) {
    EXPECT_TRUE(false);
    return;
  }
  fib_nexthop *nh = fib_result_nexthop(&res);
  // Seven destinations of one chain.
  be32 d[7];
  int n = 0;
  u32 want = nh_exception_hash(net4(10, 78, 100, 0));
  for (u32 i = 0; n < 7 && i < 65536; i++) {
    be32 a = cpu_to_be32(0x0a4e0000 | i);  // 10.78.x.x
    if (nh_exception_hash(a) == want) d[n++] = a;
  }
  EXPECT_EQ(n, 7);
  if (n < 7) return;
  for (int i = 0; i < 6; i++) {
    nh_exception_update(nh, d[i], be32{0}, 1000, jiffies + 1000);
    nh_exception *f = nh_exception_find(nh, d[i]);
    if (f) f->stamp = jiffies - 100 + (unsigned long)i * 10;  // d[0] the oldest
  }
  nh_exception *oldest = nh_exception_find(nh, d[0]);
  for (int i = 0; i < 6; i++) EXPECT_TRUE(nh_exception_find(nh, d[i]) != nullptr);
  nh_exception_update(nh, d[6], be32{0}, 1000, jiffies + 1000);
  EXPECT_TRUE(nh_exception_find(nh, d[6]) == oldest);
  EXPECT_TRUE(nh_exception_find(nh, d[0]) == nullptr);
  for (int i = 1; i < 7; i++) nh_exception_delete(nh, d[i]);
}

namespace {

// An ICMP redirect as received from `from` about a packet we sent to `dst`.
skbuff *redirect_packet(net_device *dev, be32 from, be32 new_gw, be32 dst, u8 code = ICMP_REDIR_HOST) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  auto *outer = (iphdr *)skb_put(skb, sizeof(iphdr));
  memset(outer, 0, sizeof(*outer));
  outer->version_ihl = 0x45;
  outer->protocol = IPPROTO_ICMP;
  outer->saddr = from;
  outer->daddr = A_ADDR;
  skb_reset_network_header(skb);
  auto *icmph = (icmphdr *)skb_put(skb, sizeof(icmphdr));
  memset(icmph, 0, sizeof(*icmph));
  icmph->type = ICMP_REDIRECT;
  icmph->code = code;
  icmph->un.gateway = new_gw;
  skb->transport_header = (u16)((u8 *)icmph - skb->head);
  auto *quoted = (iphdr *)skb_put(skb, sizeof(iphdr));
  memset(quoted, 0, sizeof(*quoted));
  quoted->version_ihl = 0x45;
  quoted->protocol = IPPROTO_UDP;
  quoted->saddr = A_ADDR;
  quoted->daddr = dst;
  skb_pull(skb, sizeof(iphdr) + sizeof(icmphdr));
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_IP);
  return skb;
}

nh_exception *exception_of(be32 dst) {
  flow4 fl4 = {};
  fl4.daddr = dst;
  fib_result res = {};
  if (ip_route_fib_lookup(&init_net, &fl4, &res) || !res.fi) return nullptr;
  return nh_exception_find(fib_result_nexthop(&res), dst);
}

}  // namespace

SELFTEST(ip_route, redirects_accepted_and_refused) {
  route_env *e = env(__st);
  if (!e) return;
  neigh_table *arp = neigh_tables[NEIGH_ARP_TABLE];
  if (!arp) {
    __st->skip = "no ARP table";
    return;
  }
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_SECURE_REDIRECTS, 0);
    set_conf_all(IPV4_DEVCONF_SECURE_REDIRECTS, 0);
    set_conf(e->a, IPV4_DEVCONF_SHARED_MEDIA, 0);
    set_conf_all(IPV4_DEVCONF_SHARED_MEDIA, 0);
    set_conf(e->a, IPV4_DEVCONF_ACCEPT_REDIRECTS, 1);
    set_conf(e->a, IPV4_DEVCONF_FORWARDING, 0);
  }
  const be32 resolved_gw = net4(10, 77, 1, 253), unresolved_gw = net4(10, 77, 1, 252);
  neighbour *n = __neigh_create(arp, &resolved_gw, e->a, true);
  if (!IS_ERR_OR_NULL(n)) {
    static const u8 mac[6] = {2, 0, 0, 0, 0, 0x53};
    (void)neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE);
    neigh_release(n);
  }
  struct redirect_case {
    const char *what;
    be32 from, new_gw, dst;
    bool accept;
    bool arp = false;  // resolve for real (Ethernet headers) instead of without ARP
  };
  const redirect_case cases[] = {
      {"not our gateway", net4(10, 77, 1, 200), resolved_gw, net4(10, 78, 9, 1), false},
      {"to a group", A_GW, net4(224, 0, 0, 7), net4(10, 78, 9, 2), false},
      {"off link", A_GW, net4(10, 99, 0, 1), net4(10, 78, 9, 3), false},
      {"unresolved gateway", A_GW, unresolved_gw, net4(10, 78, 9, 4), false, true},
      {"accepted", A_GW, resolved_gw, net4(10, 78, 9, 5), true},
  };
  for (const redirect_case &c : cases) {
    flow4 fl4 = {};
    fl4.daddr = c.dst;
    ip_dst *rt = ip_route_output_key(&init_net, &fl4);
    if (IS_ERR(rt)) {
      EXPECT_FALSE(IS_ERR(rt));
      continue;
    }
    skbuff *skb = redirect_packet(e->a, c.from, c.new_gw, c.dst);
    if (c.arp) e->a->header_ops = &eth_header_ops;
    if (skb) {
      ip_route_redirect_op(&rt->dst, nullptr, skb);
      kfree_skb(skb);
    }
    if (c.arp) {
      // Resolution has started, and nothing else happened.
      neighbour *gw = neigh_lookup(arp, &c.new_gw, e->a);
      EXPECT_TRUE(gw != nullptr);
      if (gw) {
        EXPECT_TRUE(gw->nud_state & (NUD_INCOMPLETE | NUD_FAILED));
        neigh_release(gw);
      }
      e->a->header_ops = nullptr;
    }
    rcu_read_guard rcu;
    nh_exception *f = exception_of(c.dst);
    if ((f != nullptr) != c.accept) selftest_fail_str(__st, __FILE__, __LINE__, "redirect", c.what, "as expected");
    if (f) {
      EXPECT_EQ(f->gateway.raw, c.new_gw.raw);
      EXPECT_EQ(rt->dst.obsolete, DST_OBSOLETE_KILL);
    }
    dst_release(&rt->dst);
  }
  // The next route to the accepted destination goes through the new gateway.
  flow4 fl4 = {};
  fl4.daddr = net4(10, 78, 9, 5);
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  EXPECT_FALSE(IS_ERR(rt));
  if (!IS_ERR(rt)) {
    EXPECT_EQ(rt->gateway.raw, resolved_gw.raw);
    EXPECT_TRUE(rt->flags & RTCF_REDIRECTED);
    EXPECT_TRUE(ip_route_negative_advice(&rt->dst) == nullptr);  // releases it
  }
  // Redirects off: refused even from the right router.
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_ACCEPT_REDIRECTS, 0);
    set_conf_all(IPV4_DEVCONF_ACCEPT_REDIRECTS, 0);
  }
  fl4 = {};
  fl4.daddr = net4(10, 78, 9, 6);
  rt = ip_route_output_key(&init_net, &fl4);
  if (!IS_ERR(rt)) {
    skbuff *skb = redirect_packet(e->a, A_GW, resolved_gw, fl4.daddr);
    if (skb) {
      ip_route_redirect_op(&rt->dst, nullptr, skb);
      kfree_skb(skb);
    }
    rcu_read_guard rcu;
    EXPECT_TRUE(exception_of(fl4.daddr) == nullptr);
    dst_release(&rt->dst);
  }
  rtnl_guard lock;
  set_conf(e->a, IPV4_DEVCONF_ACCEPT_REDIRECTS, 1);
  set_conf_all(IPV4_DEVCONF_ACCEPT_REDIRECTS, 1);
  set_conf(e->a, IPV4_DEVCONF_SECURE_REDIRECTS, 1);
  set_conf_all(IPV4_DEVCONF_SECURE_REDIRECTS, 1);
  set_conf(e->a, IPV4_DEVCONF_SHARED_MEDIA, 1);
  set_conf_all(IPV4_DEVCONF_SHARED_MEDIA, 1);
}

SELFTEST(ip_route, redirect_sender_backoff) {
  route_env *e = env(__st);
  if (!e) return;
  const be32 src = net4(10, 77, 1, 50);
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_FORWARDING, 1);
    set_conf(e->a, IPV4_DEVCONF_SEND_REDIRECTS, 1);
  }
  skbuff *skb = rx_packet(e->a, src, REMOTE);
  if (!skb) return;
  EXPECT_EQ(route_in(skb, src, REMOTE, e->a), 0);
  inet_peer *peer = inet_getpeer_v4(init_net.ipv4.peers, src, 1);
  if (!peer) {
    kfree_skb(skb);
    return;
  }
  // The clock is moved by moving the host's last redirect back. A tick
  // landing between setting the gap and the send moves the gap by one, so
  // such a try is undone and made again.
  auto send = [&](unsigned long ago) {
    for (int tries = 0;; tries++) {
      u32 before = peer->rate_tokens;
      unsigned long last = peer->rate_last;
      unsigned long now = jiffies;
      if (ago != ~0ul) peer->rate_last = now - ago;
      ip_route_send_redirect(skb);
      if (jiffies == now || tries == 16) return peer->rate_tokens != before && peer->rate_tokens != 0 ? 1 : 0;
      peer->rate_tokens = before;
      peer->rate_last = last;
    }
  };
  EXPECT_EQ(send(~0ul), 1);  // the first goes out at once
  EXPECT_EQ(send(0), 0);
  int sent = 1;
  for (u32 k = 1; k < 9; k++) {
    unsigned long gap = (unsigned long)ip_rt_redirect_load << k;
    EXPECT_EQ(send(gap), 0);      // not more than the back-off
    EXPECT_EQ(send(gap + 1), 1);  // just past it
    sent++;
  }
  EXPECT_EQ(sent, 9);
  EXPECT_EQ(peer->rate_tokens, 9u);
  // Then silence, kept up by every trigger, until the host stayed quiet.
  EXPECT_EQ(send(1000), 0);
  EXPECT_EQ(peer->rate_tokens, 9u);
  EXPECT_TRUE(jiffies - peer->rate_last < 2);
  peer->rate_last = jiffies - (unsigned long)ip_rt_redirect_silence - 1;
  ip_route_send_redirect(skb);
  EXPECT_EQ(peer->rate_tokens, 1u);
  inet_putpeer(peer);
  kfree_skb(skb);
  rtnl_guard lock;
  set_conf(e->a, IPV4_DEVCONF_FORWARDING, 0);
}

SELFTEST(ip_route, error_route_bucket) {
  route_env *e = env(__st);
  if (!e) return;
  const be32 src = net4(10, 77, 1, 51);
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_FORWARDING, 1);
  }
  // ICMP's own per-host limit out of the way: the bucket here is the
  // error route's alone.
  int saved_mask = init_net.ipv4.sysctl_icmp_ratemask;
  init_net.ipv4.sysctl_icmp_ratemask = 0;
  int sent = 0;
  for (int i = 0; i < 8; i++) {
    skbuff *skb = rx_packet(e->a, src, net4(10, 200, 0, 1));
    if (!skb) break;
    if (route_in(skb, src, net4(10, 200, 0, 1), e->a)) {
      kfree_skb(skb);
      continue;
    }
    inet_peer *peer = inet_getpeer_v4(init_net.ipv4.peers, src, 1);
    u32 before = peer ? peer->rate_tokens : 0;
    unsigned long last = peer ? peer->rate_last : 0;
    if (peer) inet_putpeer(peer);
    // One tick of refill at most between packets; a send costs error_cost.
    (void)skb_dst(skb)->input(skb);
    peer = inet_getpeer_v4(init_net.ipv4.peers, src, 0);
    if (peer) {
      unsigned long refill = i ? peer->rate_last - last : 0;
      u32 expect_full = (u32)(i ? before + refill : (u32)ip_rt_error_burst);
      if (expect_full > (u32)ip_rt_error_burst) expect_full = (u32)ip_rt_error_burst;
      if (peer->rate_tokens + (u32)ip_rt_error_cost == expect_full) sent++;
      inet_putpeer(peer);
    }
  }
  // A burst of error_burst / error_cost, then no more within the tick.
  EXPECT_EQ(sent, ip_rt_error_burst / ip_rt_error_cost);
  init_net.ipv4.sysctl_icmp_ratemask = saved_mask;
  rtnl_guard lock;
  set_conf(e->a, IPV4_DEVCONF_FORWARDING, 0);
}

// The cost of the hit path in emulated instructions (the count register
// ticks once per two): a received packet for this host whose entry is
// cached in the nexthop, 256 times.
SELFTEST(ip_route_bench, input_cached) {
  route_env *e = env(__st);
  if (!e) return;
  skbuff *skb = rx_packet(e->a, A_HOST, A_ADDR);
  if (!skb) return;
  EXPECT_EQ(route_in(skb, A_HOST, A_ADDR, e->a), 0);  // fills the slot
  EXPECT_EQ(route_in(skb, A_HOST, A_ADDR, e->a), 0);
  EXPECT_TRUE(skb_dst_is_noref(skb));
  constexpr u32 N = 256;
  int bad = 0;
  u32 ticks;
  {
    bh_guard bh;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) bad |= ip_route_input_noref(skb, A_ADDR, A_HOST, 0, e->a);
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(skb_dst_is_noref(skb));
  printk("ip_route_input_cached %u instructions\n", ticks * 2 / N);
  kfree_skb(skb);
}

namespace {

// A routing-netlink client of the test's own.
struct rtnl_client {
  socket *s = nullptr;
  explicit rtnl_client(u32 portid) {
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 0, &s)) {
      s = nullptr;
      return;
    }
    sockaddr_nl a = {AF_NETLINK, 0, portid, 0};
    if (kernel_bind(s, (sockaddr *)&a, sizeof a)) {
      sock_release(s);
      s = nullptr;
    }
  }
  ~rtnl_client() {
    if (s) sock_release(s);
  }
  rtnl_client(const rtnl_client &) = delete;
  rtnl_client &operator=(const rtnl_client &) = delete;

  // Sends a get-route request with the given attributes (type, 4-byte
  // value); returns the reply's length in `buf`, or a negative error.
  int get_route(u32 rtm_flags, const u16 *types, const u32 *values, int n, u8 *buf, size_t len, u32 hdr_len = 0) {
    u8 req[128] = {};
    auto *h = (nlmsghdr *)req;
    auto *r = (rtmsg *)(req + NLMSG_HDRLEN);
    r->rtm_family = 2;
    r->rtm_flags = rtm_flags;
    u32 off = NLMSG_HDRLEN + sizeof(rtmsg);
    for (int i = 0; i < n; i++) {
      auto *a = (netlink_attr *)(req + off);
      a->nla_len = 8;
      a->nla_type = types[i];
      memcpy(req + off + 4, &values[i], 4);
      off += 8;
    }
    h->nlmsg_len = hdr_len ? hdr_len : off;
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST;
    h->nlmsg_seq = 7;
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    sock_msg m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    kvec v = {req, h->nlmsg_len};
    int err = kernel_sendmsg(s, &m, &v, 1, h->nlmsg_len);
    if (err < 0) return err;
    sock_msg rm = {};
    kvec rv = {buf, len};
    return kernel_recvmsg(s, &rm, &rv, 1, len, MSG_DONTWAIT);
  }
};

const netlink_attr *find_attr(const u8 *msg, int len, u16 type) {
  int off = NLMSG_HDRLEN + (int)sizeof(rtmsg);
  while (off + 4 <= len) {
    auto *a = (const netlink_attr *)(msg + off);
    if (a->nla_len < 4) break;
    if (a->nla_type == type) return a;
    off += (a->nla_len + 3) & ~3;
  }
  return nullptr;
}

u32 attr_value(const netlink_attr *a) {
  u32 v = 0;
  if (a) memcpy(&v, (const u8 *)a + 4, 4);
  return v;
}

int reply_error(const u8 *buf) { return ((const nlmsghdr *)buf)->nlmsg_type == NLMSG_ERROR ? ((const nlmsgerr *)(buf + NLMSG_HDRLEN))->error : 0; }

}  // namespace

SELFTEST(ip_route, get_route_request) {
  route_env *e = env(__st);
  if (!e) return;
  rtnl_client c(61001);
  if (!c.s) {
    EXPECT_TRUE(c.s != nullptr);
    return;
  }
  static u8 buf[1024];
  // An output route through the gateway: the answer names the device, the
  // chosen source, the gateway and the cache information.
  const u16 t1[] = {RTA_DST};
  const u32 v1[] = {REMOTE.raw};
  int n = c.get_route(0, t1, v1, 1, buf, sizeof buf);
  EXPECT_TRUE(n > (int)(NLMSG_HDRLEN + sizeof(rtmsg)));
  if (n > 0) {
    auto *h = (nlmsghdr *)buf;
    auto *r = (rtmsg *)(buf + NLMSG_HDRLEN);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWROUTE);
    EXPECT_EQ(h->nlmsg_seq, 7u);
    EXPECT_EQ(r->rtm_family, 2);
    EXPECT_EQ(r->rtm_dst_len, 32);
    EXPECT_EQ(r->rtm_type, RTN_UNICAST);
    EXPECT_EQ(r->rtm_table, RT_TABLE_MAIN);
    EXPECT_EQ(r->rtm_flags, RTM_F_CLONED);
    EXPECT_EQ(attr_value(find_attr(buf, n, RTA_TABLE)), RT_TABLE_MAIN);
    EXPECT_EQ(attr_value(find_attr(buf, n, RTA_DST)), REMOTE.raw);
    EXPECT_EQ(attr_value(find_attr(buf, n, RTA_OIF)), (u32)e->a->ifindex);
    EXPECT_EQ(attr_value(find_attr(buf, n, RTA_PREFSRC)), A_ADDR.raw);
    EXPECT_EQ(attr_value(find_attr(buf, n, RTA_GATEWAY)), A_GW.raw);
    EXPECT_TRUE(find_attr(buf, n, RTA_CACHEINFO) != nullptr);
    EXPECT_TRUE(find_attr(buf, n, RTA_IIF) == nullptr);
  }
  // As received on a device: a loopback source is a martian unless the
  // device routes the loopback network.
  const u16 t2[] = {RTA_DST, RTA_SRC, RTA_IIF};
  const u32 v2[] = {REMOTE.raw, net4(127, 0, 0, 1).raw, (u32)e->a->ifindex};
  n = c.get_route(0, t2, v2, 3, buf, sizeof buf);
  EXPECT_TRUE(n > 0);
  if (n > 0) EXPECT_EQ(reply_error(buf), -EINVAL);
  // A received packet for this host, with the look-up-table and notify flags.
  const u32 v3[] = {A_ADDR.raw, A_HOST.raw, (u32)e->a->ifindex};
  n = c.get_route(0x1000 | 0x100, t2, v3, 3, buf, sizeof buf);
  EXPECT_TRUE(n > 0);
  if (n > 0) {
    auto *r = (rtmsg *)(buf + NLMSG_HDRLEN);
    EXPECT_EQ(reply_error(buf), 0);
    EXPECT_EQ(r->rtm_type, RTN_LOCAL);
    // The table is the entry's own (local routes live in the main table's
    // trie until custom rules split them), in the header and the attribute.
    EXPECT_TRUE(r->rtm_table == RT_TABLE_LOCAL || r->rtm_table == RT_TABLE_MAIN);
    EXPECT_EQ(attr_value(find_attr(buf, n, RTA_TABLE)), (u32)r->rtm_table);
    EXPECT_EQ(r->rtm_flags & (RTM_F_CLONED | 0x100 | RTCF_LOCAL), RTM_F_CLONED | 0x100 | RTCF_LOCAL);
    EXPECT_EQ(r->rtm_src_len, 32);
    EXPECT_EQ(attr_value(find_attr(buf, n, RTA_IIF)), (u32)e->a->ifindex);
    EXPECT_TRUE(find_attr(buf, n, RTA_PREFSRC) == nullptr);
  }
  // An unknown input interface, and a request too short for its header.
  const u32 v4[] = {A_ADDR.raw, A_HOST.raw, 9999};
  n = c.get_route(0, t2, v4, 3, buf, sizeof buf);
  if (n > 0) EXPECT_EQ(reply_error(buf), -ENODEV);
  n = c.get_route(0, nullptr, nullptr, 0, buf, sizeof buf, NLMSG_HDRLEN + 4);
  if (n > 0) EXPECT_EQ(reply_error(buf), -EINVAL);
}

SELFTEST(ip_route, route_settings_files) {
  if (!env(__st)) return;
  ASSERT_TRUE(procfs_mount_once() == 0);
  char buf[64];
  // Times in ticks show as seconds and milliseconds.
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/route/gc_timeout", buf, sizeof buf), "300\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/route/mtu_expires", buf, sizeof buf), "600\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/route/gc_min_interval_ms", buf, sizeof buf), "500\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/route/min_pmtu", buf, sizeof buf), "552\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/route/gc_thresh", buf, sizeof buf), "-1\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/route/max_size", buf, sizeof buf), "2147483647\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/route/redirect_silence", buf, sizeof buf), "2048\n");
  EXPECT_EQ(file_put("/proc/sys/net/ipv4/route/gc_timeout", "60"), 2);
  EXPECT_EQ(ip_rt_gc_timeout, 6000);
  EXPECT_EQ(file_put("/proc/sys/net/ipv4/route/gc_timeout", "300"), 3);
  // The flush setting: anything written flushes, reading is refused.
  int gen = ip_route_generation(&init_net);
  EXPECT_EQ(file_put("/proc/sys/net/ipv4/route/flush", "0"), 1);
  EXPECT_EQ(ip_route_generation(&init_net), gen + 1);
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/route/flush", buf, sizeof buf), "error -13");
}

SELFTEST(ip_route, cached_entries_die_with_their_route) {
  route_env *e = env(__st);
  if (!e) return;
  // A gateway of its own, so that no other route shares the information.
  constexpr be32 gw = net4(10, 77, 1, 250);
  ASSERT_TRUE(add_gw_route(net4(10, 79, 0, 0), 16, gw, e->a) == 0);
  flow4 fl4 = {};
  fl4.daddr = net4(10, 79, 1, 1);
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR(rt));
  EXPECT_EQ(dst_refcnt(&rt->dst), 1);
  // Unreferenced, the entry lives on in its nexthop's slot.
  dst_release(&rt->dst);
  rcu_barrier();
  int entries = dst_entries_get_fast(&ip_dst_ops);
  EXPECT_TRUE(entries > 0);
  // The slot holds no count: freeing the route's nexthop frees the entry
  // once, without a count going below zero.
  EXPECT_EQ(add_gw_route(net4(10, 79, 0, 0), 16, gw, e->a, true), 0);
  // The alias goes after one grace period, its route information after another.
  for (int i = 0; i < 3; i++) rcu_barrier();
  EXPECT_EQ(dst_entries_get_fast(&ip_dst_ops), entries - 1);
}

SELFTEST(ip_route, blackhole_and_option_source) {
  route_env *e = env(__st);
  if (!e) return;
  // The blackhole stand-in: same device and next hop, drops everything,
  // never valid; the replaced entry is released.
  flow4 fl4 = {};
  fl4.daddr = REMOTE;
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR(rt));
  int refs = dst_refcnt(&rt->dst);
  dst_hold(&rt->dst);
  dst_entry *bh = ip_route_blackhole(&init_net, &rt->dst);
  EXPECT_FALSE(IS_ERR(bh));
  EXPECT_EQ(dst_refcnt(&rt->dst), refs);
  if (!IS_ERR(bh)) {
    ip_dst *b = dst_to_ip_dst(bh);
    EXPECT_TRUE(bh->dev == e->a);
    EXPECT_EQ(b->gateway.raw, A_GW.raw);
    EXPECT_TRUE(bh->output == dst_discard_out);
    EXPECT_TRUE(bh->input == dst_discard_in);
    EXPECT_TRUE(bh->ops->check(bh, 0) == nullptr);
    EXPECT_EQ(bh->ops->mtu(bh), 1500u);
    dst_release(bh);
  }
  // The address this host records in options: an output route's packet
  // source; an input route's preferred source towards the sender.
  skbuff *skb = rx_packet(e->a, A_HOST, REMOTE);
  if (skb) {
    u8 got[4] = {};
    skb_dst_set(skb, &rt->dst);
    dst_hold(&rt->dst);
    ip_route_get_source(got, skb, rt);
    EXPECT_EQ(memcmp(got, &A_HOST, 4), 0);
    kfree_skb(skb);
  }
  // A forwarded packet records the address the router uses towards the
  // next hop.
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_FORWARDING, 1);
  }
  skb = rx_packet(e->a, A_HOST, REMOTE);
  if (skb) {
    EXPECT_EQ(route_in(skb, A_HOST, REMOTE, e->a), 0);
    u8 got[4] = {};
    ip_route_get_source(got, skb, skb_ip_dst(skb));
    EXPECT_EQ(memcmp(got, &A_ADDR, 4), 0);
    kfree_skb(skb);
  }
  {
    rtnl_guard lock;
    set_conf(e->a, IPV4_DEVCONF_FORWARDING, 0);
  }
  dst_release(&rt->dst);
}

SELFTEST(ip_route, pmtu_from_a_quoted_header) {
  route_env *e = env(__st);
  if (!e) return;
  const be32 dst = net4(10, 78, 4, 4);
  // What ICMP hands over: the data starts at the header it quotes.
  skbuff *skb = alloc_skb(96, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, 32);
  auto *q = (iphdr *)skb_put(skb, sizeof(iphdr));
  memset(q, 0, sizeof(*q));
  q->version_ihl = 0x45;
  q->protocol = IPPROTO_UDP;
  q->saddr = A_ADDR;
  q->daddr = dst;
  skb->dev = e->a;
  ipv4_update_pmtu(skb, &init_net, 1280, 0, 0, IPPROTO_UDP, 0);
  kfree_skb(skb);
  flow4 fl4 = {};
  fl4.daddr = dst;
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR(rt));
  EXPECT_EQ(ip_route_mtu(&rt->dst), 1280u);
  // The link failing makes the entry expire now; negative advice then drops it.
  skb = rx_packet(e->a, A_ADDR, dst);
  if (skb) {
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    ip_route_link_failure(skb);
    EXPECT_TRUE(rt->dst.expires != 0 && !time_after(rt->dst.expires, jiffies));
    kfree_skb(skb);
  }
  EXPECT_TRUE(ip_route_negative_advice(&rt->dst) == nullptr);
}
