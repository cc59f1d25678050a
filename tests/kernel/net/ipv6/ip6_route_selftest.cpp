// IPv6 routing in the image: the tree's node splitting and key holders,
// duplicates and multipath siblings, removal and repair against a
// brute-force longest-prefix model, serial numbers, the special entries
// and route MTU/MSS rules, configuration errors and metrics, the rules'
// table order and throw routes, /proc/net/ipv6_route and rt6_stats.
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/inet_sock.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jiffies.h>
#include <veska/kstrtox.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/neighbour.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "../../net/ipv6/ip6_route_internal.h"
#include "file_text.h"
#include "netdev_test_dev.h"
#include "sysfs_mount.h"

namespace {

bool routing_started() { return init_net.ipv6.route && ip6_route_net(&init_net)->fib_table_hash; }

in6_addr a6(u16 w0, u16 w1 = 0, u16 w2 = 0, u16 w3 = 0, u16 w7 = 0) {
  in6_addr a = {};
  a.s6_addr16[0] = cpu_to_be16(w0);
  a.s6_addr16[1] = cpu_to_be16(w1);
  a.s6_addr16[2] = cpu_to_be16(w2);
  a.s6_addr16[3] = cpu_to_be16(w3);
  a.s6_addr16[7] = cpu_to_be16(w7);
  return a;
}

// IPv6 state for a device the address configuration left without one.
inet6_device *idev_for(net_device *dev) {
  if (dev->ip6_ptr) return nullptr;
  auto *idev = (inet6_device *)kzalloc(sizeof(inet6_device), GFP_KERNEL);
  if (!idev) return nullptr;
  idev->dev = dev;
  idev->refcnt = 1;
  idev->cnf.mtu = (int)dev->mtu;
  idev->cnf.hop_limit = 64;
  dev->ip6_ptr = idev;
  return idev;
}

// A registered, running test device with IPv6 state of its own when the
// address configuration gave it none.
struct route_dev {
  net_device *dev = nullptr;
  inet6_device *own = nullptr;

  bool make(const char *name) {
    dev = test_netdev_register(name, true);
    if (!dev) return false;
    own = idev_for(dev);
    // Reject routes live on the loopback device, which needs IPv6 state too.
    (void)idev_for(loopback_dev);
    return dev->ip6_ptr != nullptr;
  }
  ~route_dev() {
    if (!dev) return;
    ip6_routes_device_down(&init_net, dev);
    rcu_barrier();
    if (own) dev->ip6_ptr = nullptr;
    {
      rtnl_guard g;
      unregister_netdevice(dev);
    }
    free_netdev(dev);
    // Routes freed by the collector drop their references on the state
    // later: free it once they have, keep it when they take too long.
    for (int i = 0; own && i < 200 && __atomic_load_n(&own->refcnt, __ATOMIC_ACQUIRE) != 1; i++) msleep(10);
    if (own && __atomic_load_n(&own->refcnt, __ATOMIC_ACQUIRE) == 1) kfree(own);
  }
};

// An on-link (or gateway) route in `table` through `dev`.
int add_route(const in6_addr &dst, int plen, net_device *dev, u32 table = RT_TABLE_MAIN, u32 metric = 0,
              const in6_addr *gw = nullptr, u16 nlflags = 0, const in6_addr *src = nullptr, int src_len = 0,
              u32 type = 0, u32 flags = 0) {
  ip6_route_config cfg = {};
  nlmsghdr nlh = {};
  nlh.nlmsg_flags = nlflags;
  cfg.fc_table = table;
  cfg.fc_metric = metric;
  cfg.fc_dst = dst;
  cfg.fc_dst_len = plen;
  if (src) cfg.fc_src = *src;
  cfg.fc_src_len = src_len;
  cfg.fc_ifindex = dev ? dev->ifindex : 0;
  cfg.fc_flags = RTF_UP | flags;
  cfg.fc_type = type;
  if (type) cfg.fc_flags |= RTF_REJECT;
  if (gw) {
    cfg.fc_gateway = *gw;
    cfg.fc_flags |= RTF_GATEWAY;
  }
  cfg.fc_nlinfo.nl_net = &init_net;
  cfg.fc_nlinfo.nlh = nlflags ? &nlh : nullptr;
  rtnl_guard g;
  return ip6_route_config_add(&cfg);
}

int del_route(const in6_addr &dst, int plen, net_device *dev, u32 table = RT_TABLE_MAIN, u32 metric = 0,
              const in6_addr *src = nullptr, int src_len = 0) {
  ip6_route_config cfg = {};
  cfg.fc_table = table;
  cfg.fc_metric = metric;
  cfg.fc_dst = dst;
  cfg.fc_dst_len = plen;
  if (src) cfg.fc_src = *src;
  cfg.fc_src_len = src_len;
  cfg.fc_ifindex = dev ? dev->ifindex : 0;
  cfg.fc_nlinfo.nl_net = &init_net;
  rtnl_guard g;
  return ip6_route_config_del(&cfg);
}

fib6_node *locate(u32 table, const in6_addr &dst, int plen) {
  fib6_table *t = fib6_get_table(&init_net, table);
  return t ? fib6_node_locate(&t->tb6_root, &dst, plen, nullptr, 0) : nullptr;
}

// The route an output lookup for `dst` gives, released.
ip6_dst *lookup_out(const in6_addr &dst, int oif = 0, int *err = nullptr) {
  flow6 fl6 = {};
  fl6.daddr = dst;
  fl6.flowi6_oif = oif;
  dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
  if (err) *err = d->error;
  ip6_dst *rt = to_ip6_dst(d);
  ip6_dst *from = ip6_dst_origin(rt);
  dst_release(d);
  return from ? from : rt;
}

}  // namespace

SELFTEST(ip6_route, special_entries_and_mtu_rules) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  netns_ip6_route *r = ip6_route_net(&init_net);
  EXPECT_EQ(r->null_entry->dst.error, -ENETUNREACH);
  EXPECT_EQ(r->prohibit_entry->dst.error, -EACCES);
  EXPECT_EQ(r->failed_policy_entry->dst.error, -EACCES);
  EXPECT_EQ(r->blackhole_entry->dst.error, -EINVAL);
  EXPECT_EQ(r->null_entry->flags, RTF_REJECT | RTF_NONEXTHOP);
  EXPECT_EQ(r->null_entry->metric, ~0u);
  EXPECT_TRUE(r->null_entry->dst.dev == loopback_dev);
  // Nothing routed: the null entry answers.
  int err = 0;
  EXPECT_TRUE(lookup_out(a6(0x2001, 0xdb8, 0x77)) == r->null_entry);
  (void)lookup_out(a6(0x2001, 0xdb8, 0x77), 0, &err);
  EXPECT_EQ(err, -ENETUNREACH);

  route_dev d;
  ASSERT_TRUE(d.make("r6mtu%d"));
  auto *idev = __in6_dev_get(d.dev);
  ip6_dst *rt = ip6_dst_new(&init_net, d.dev, DST_NOCOUNT);
  ASSERT_TRUE(rt);
  rt->idev = nullptr;
  struct {
    int dev_mtu;
    u32 metric_mtu;
    unsigned mtu, mss;
  } cases[] = {{1500, 0, 1500, 1440}, {1280, 0, 1280, 1220}, {1500, 70000, 65575, 65515}};
  for (auto &c : cases) {
    idev->cnf.mtu = c.dev_mtu;
    if (c.metric_mtu) {
      u32 *m = dst_metrics_write_ptr(&rt->dst);
      ASSERT_TRUE(m);
      m[RTAX_MTU - 1] = c.metric_mtu;
    }
    EXPECT_EQ(dst_mtu(&rt->dst), c.mtu);
    EXPECT_EQ(rt->dst.ops->default_advmss(&rt->dst), c.mss);
  }
  idev->cnf.mtu = (int)d.dev->mtu;
  dst_destroy(&rt->dst);
}

SELFTEST(ip6_route, tree_split_and_key_holder) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6tr%d"));
  const u32 T = 201;
  const in6_addr p32 = a6(0x2001, 0xdb8), p48a = a6(0x2001, 0xdb8, 1), p48b = a6(0x2001, 0xdb8, 0);
  ASSERT_TRUE(add_route(p32, 32, d.dev, T) == 0);
  ASSERT_TRUE(add_route(p48a, 48, d.dev, T) == 0);
  fib6_node *n32 = locate(T, p32, 32), *n48a = locate(T, p48a, 48);
  ASSERT_TRUE(n32 && n48a);
  EXPECT_TRUE(n48a->parent == n32);
  ip6_dst *rt48a = n48a->leaf;
  int refs = rt48a->tree_refs;
  ASSERT_TRUE(add_route(p48b, 48, d.dev, T) == 0);
  fib6_node *n48b = locate(T, p48b, 48);
  ASSERT_TRUE(n48b);
  fib6_node *in = n48b->parent;
  ASSERT_TRUE(in && in != n32);
  EXPECT_EQ(in->fn_bit, 47);
  EXPECT_FALSE(in->fn_flags & RTN_RTINFO);
  EXPECT_TRUE(in->leaf == rt48a);
  EXPECT_EQ(rt48a->tree_refs, refs + 1);
  EXPECT_TRUE(in->left == n48b);
  EXPECT_TRUE(in->right == n48a);
  EXPECT_TRUE(in->parent == n32);
  // Same route again: refused.
  EXPECT_EQ(add_route(p48b, 48, d.dev, T), -EEXIST);
  // Deleting the old /48 prunes the intermediate node and hands the key on.
  EXPECT_EQ(del_route(p48a, 48, d.dev, T), 0);
  EXPECT_TRUE(locate(T, p48a, 48) == nullptr);
  n48b = locate(T, p48b, 48);
  ASSERT_TRUE(n48b);
  EXPECT_TRUE(n48b->parent == n32);
  EXPECT_EQ(del_route(p48a, 48, d.dev, T), -ESRCH);
  EXPECT_EQ(del_route(p48b, 48, d.dev, T), 0);
  EXPECT_EQ(del_route(p32, 32, d.dev, T), 0);
  fib6_table *t = fib6_get_table(&init_net, T);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tb6_root.left == nullptr && t->tb6_root.right == nullptr);
}

// A source-keyed route refused at its node (a duplicate, or no node to
// replace) leaves the tree as it found it: the destination node borrows the
// first route again, whose tree count is what it was, and the refused route
// is freed once (a second free shows as a warning and, before, as a ring in
// the garbage list).
SELFTEST(ip6_route, refused_source_route_leaves_tree) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6sr%d"));
  const u32 T = 203;
  const in6_addr dst = a6(0x2001, 0xdb8, 0, 0, 1), any = {}, src56 = a6(0xfd00, 0, 0x100);
  const u16 EXCL_CREATE = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
  static const u32 types[] = {0, RTN_BLACKHOLE, RTN_PROHIBIT};
  for (u32 type : types) {
    net_device *dev = type ? nullptr : d.dev;
    ASSERT_TRUE(add_route(dst, 1, dev, T, 0, nullptr, EXCL_CREATE, &any, 48, type) == 0);
    fib6_table *t = fib6_get_table(&init_net, T);
    ASSERT_TRUE(t);
    fib6_node *sn = fib6_node_locate(&t->tb6_root, &dst, 1, &any, 48);
    ASSERT_TRUE(sn);
    fib6_node *sroot = sn;
    while (!(sroot->fn_flags & RTN_ROOT)) sroot = sroot->parent;
    fib6_node *dn = sroot->parent;
    ASSERT_TRUE(dn && dn->subtree == sroot);
    ip6_dst *first = sn->leaf;
    EXPECT_FALSE(dn->fn_flags & RTN_RTINFO);
    EXPECT_TRUE(dn->leaf == first);
    int refs = first->tree_refs;
    EXPECT_EQ(refs, 2);
    // The duplicate, and a replacement of a source prefix that has no node.
    EXPECT_EQ(add_route(dst, 1, dev, T, 0, nullptr, EXCL_CREATE, &any, 48, type), -EEXIST);
    EXPECT_EQ(add_route(dst, 1, dev, T, 0, nullptr, NLM_F_REQUEST | NLM_F_REPLACE, &src56, 56, type), -ENOENT);
    EXPECT_TRUE(fib6_node_locate(&t->tb6_root, &dst, 1, &any, 48) == sn);
    EXPECT_TRUE(sn->leaf == first && !rt6_next(first));
    EXPECT_TRUE(dn->subtree == sroot && dn->leaf == first);
    EXPECT_EQ(first->tree_refs, refs);
    EXPECT_TRUE(sroot->left == sn && !sroot->right);
    EXPECT_EQ(del_route(dst, 1, dev, T, 0, &any, 48), 0);
    EXPECT_TRUE(!t->tb6_root.left && !t->tb6_root.right);
  }
}

SELFTEST(ip6_route, multipath_siblings_and_replace) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6mp%d"));
  const u32 T = 202;
  const in6_addr net64 = a6(0x2001, 0xdb8, 2), p = a6(0x2001, 0xdb8, 9);
  ASSERT_TRUE(add_route(net64, 64, d.dev, T) == 0);
  in6_addr gw[3] = {a6(0x2001, 0xdb8, 2, 0, 1), a6(0x2001, 0xdb8, 2, 0, 2), a6(0x2001, 0xdb8, 2, 0, 3)};
  // The gateways are reached through the on-link /64 of this table only
  // when the main lookup sees it: put the /64 in main too.
  ASSERT_TRUE(add_route(net64, 64, d.dev) == 0);
  ASSERT_TRUE(add_route(p, 48, d.dev, T, 0, &gw[0]) == 0);
  ASSERT_TRUE(add_route(p, 48, d.dev, T, 0, &gw[1]) == 0);
  fib6_node *n = locate(T, p, 48);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->leaf->nsiblings, 1u);
  EXPECT_EQ(rt6_next(n->leaf)->nsiblings, 1u);
  ASSERT_TRUE(add_route(p, 48, d.dev, T, 0, &gw[2]) == 0);
  for (ip6_dst *rt = n->leaf; rt && rt->metric == IP6_RT_PRIO_USER; rt = rt6_next(rt)) EXPECT_EQ(rt->nsiblings, 2u);
  EXPECT_EQ(add_route(p, 48, d.dev, T, 0, &gw[1]), -EEXIST);
  // Replace without a match and without create: refused.
  EXPECT_EQ(add_route(a6(0x2001, 0xdb8, 0x99), 48, d.dev, T, 0, nullptr, NLM_F_REPLACE), -ENOENT);
  ip6_routes_device_down(&init_net, d.dev);
  EXPECT_TRUE(locate(T, p, 48) == nullptr);
  EXPECT_TRUE(locate(RT_TABLE_MAIN, net64, 64) == nullptr);
}

SELFTEST(ip6_route, configuration_errors_and_metrics) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6cf%d"));
  const in6_addr p = a6(0x2001, 0xdb8, 0x30);
  EXPECT_EQ(add_route(p, 48, nullptr), -ENODEV);
  {
    ip6_route_config cfg = {};
    cfg.fc_ifindex = 9999;
    cfg.fc_dst = p;
    cfg.fc_dst_len = 48;
    cfg.fc_nlinfo.nl_net = &init_net;
    rtnl_guard g;
    EXPECT_EQ(ip6_route_config_add(&cfg), -ENODEV);
  }
  EXPECT_EQ(add_route(p, 129, d.dev), -EINVAL);
  EXPECT_EQ(del_route(p, 48, d.dev), -ESRCH);
  // A gateway reachable only through another gateway route.
  const in6_addr gw1 = a6(0xfe80, 0, 0, 0, 0xaa), far_gw = a6(0x2001, 0xdb8, 0x55, 0, 1);
  ASSERT_TRUE(add_route(a6(0), 0, d.dev, RT_TABLE_MAIN, 0, &gw1) == 0);
  EXPECT_EQ(add_route(p, 48, d.dev, RT_TABLE_MAIN, 0, &far_gw), -EHOSTUNREACH);
  fib6_node *root_default = locate(RT_TABLE_MAIN, a6(0), 0);
  ASSERT_TRUE(root_default);
  EXPECT_EQ(root_default->leaf->flags, (u32)(RTF_UP | RTF_GATEWAY));
  EXPECT_EQ(add_route(a6(0), 0, d.dev, RT_TABLE_MAIN, 0, &gw1), -EEXIST);
  // Reject routes: their errors by type, on the loopback device.
  struct {
    u32 type;
    int error;
  } types[] = {{RTN_UNREACHABLE, -EHOSTUNREACH}, {RTN_PROHIBIT, -EACCES}, {RTN_THROW, -EAGAIN},
               {RTN_BLACKHOLE, -EINVAL}, {RTN_REFUSED, -EACCES}};
  u16 w = 0x40;
  for (auto &c : types) {
    in6_addr q = a6(0x2001, 0xdb8, w++);
    ASSERT_TRUE(add_route(q, 48, d.dev, RT_TABLE_MAIN, 0, nullptr, 0, nullptr, 0, c.type) == 0);
    fib6_node *n = locate(RT_TABLE_MAIN, q, 48);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->leaf->dst.error, c.error);
    EXPECT_EQ(n->leaf->flags, RTF_REJECT | RTF_NONEXTHOP);
    EXPECT_TRUE(n->leaf->dst.dev == loopback_dev);
    EXPECT_EQ(del_route(q, 48, nullptr), 0);
  }
  // Metrics: a clamped hop limit, refused features and congestion names.
  struct {
    u16 type;
    u32 value;
    int err;
    u32 stored;
  } mx[] = {{RTAX_HOPLIMIT, 300, 0, 255}, {RTAX_FEATURES, 0x10, -EINVAL, 0}, {17, 1, -EINVAL, 0}};
  for (auto &c : mx) {
    alignas(4) u8 block[8];
    auto *nla = (netlink_attr *)block;
    nla->nla_len = 8;
    nla->nla_type = c.type;
    memcpy(block + 4, &c.value, 4);
    ip6_route_config cfg = {};
    cfg.fc_mx = nla;
    cfg.fc_mx_len = 8;
    route_metrics_config mxc = {};
    EXPECT_EQ(ip6_route_metrics_convert(&cfg, &mxc), c.err);
    if (!c.err) {
      ASSERT_TRUE(mxc.mx);
      EXPECT_EQ(mxc.mx[c.type - 1], c.stored);
    }
    kfree(mxc.mx);
  }
  ip6_routes_device_down(&init_net, d.dev);
}

SELFTEST(ip6_route, lookup_rules_and_throw) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6lk%d"));
  const in6_addr p = a6(0x2001, 0xdb8, 0x60), host = a6(0x2001, 0xdb8, 0x60, 0, 5);
  ASSERT_TRUE(add_route(p, 48, d.dev) == 0);
  ip6_dst *main_rt = locate(RT_TABLE_MAIN, p, 48)->leaf;
  EXPECT_TRUE(lookup_out(host) == main_rt);
  // The local table answers first.
  ASSERT_TRUE(add_route(p, 48, d.dev, RT_TABLE_LOCAL) == 0);
  ip6_dst *local_rt = locate(RT_TABLE_LOCAL, p, 48)->leaf;
  EXPECT_TRUE(lookup_out(host) == local_rt);
  // A throw route there passes the flow on to the main table.
  EXPECT_EQ(del_route(p, 48, d.dev, RT_TABLE_LOCAL), 0);
  ASSERT_TRUE(add_route(p, 48, d.dev, RT_TABLE_LOCAL, 0, nullptr, 0, nullptr, 0, RTN_THROW) == 0);
  EXPECT_TRUE(lookup_out(host) == main_rt);
  // Two lookups share one per-CPU copy, which fails its check once the route goes.
  flow6 fl6 = {};
  fl6.daddr = host;
  dst_entry *c1 = ip6_route_output(&init_net, nullptr, &fl6);
  dst_entry *c2 = ip6_route_output(&init_net, nullptr, &fl6);
  EXPECT_TRUE(c1 == c2);
  EXPECT_TRUE(to_ip6_dst(c1)->flags & RTF_PCPU);
  u32 cookie = ip6_route_cookie(to_ip6_dst(c1));
  EXPECT_TRUE(c1->ops->check(c1, cookie) == c1);
  EXPECT_EQ(del_route(p, 48, d.dev), 0);
  EXPECT_TRUE(c1->ops->check(c1, cookie) == nullptr);
  dst_release(c1);
  dst_release(c2);
  // The last rule throws too: the null entry.
  ASSERT_TRUE(add_route(p, 48, d.dev, RT_TABLE_MAIN, 0, nullptr, 0, nullptr, 0, RTN_THROW) == 0);
  EXPECT_TRUE(lookup_out(host) == ip6_route_net(&init_net)->null_entry);
  EXPECT_EQ(del_route(p, 48, nullptr, RT_TABLE_LOCAL), 0);
  EXPECT_EQ(del_route(p, 48, nullptr), 0);
  // A source-specific route answers only its sources.
  const in6_addr s9 = a6(0x2001, 0xdb8, 9);
  ASSERT_TRUE(add_route(p, 48, d.dev, RT_TABLE_MAIN, 0, nullptr, 0, &s9, 64) == 0);
  flow6 fs = {};
  fs.daddr = host;
  fs.saddr = a6(0x2001, 0xdb8, 9, 0, 7);
  dst_entry *ds = ip6_route_output(&init_net, nullptr, &fs);
  EXPECT_EQ(ds->error, 0);
  dst_release(ds);
  fs.saddr = a6(0x2001, 0xdb8, 8, 0, 7);
  ds = ip6_route_output(&init_net, nullptr, &fs);
  EXPECT_EQ(ds->error, -ENETUNREACH);
  dst_release(ds);
  EXPECT_EQ(del_route(p, 48, d.dev, RT_TABLE_MAIN, 0, &s9, 64), 0);
}

SELFTEST(ip6_route, serial_wraps_to_one) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  netns_ip6_route *r = ip6_route_net(&init_net);
  int saved = r->fib6_sernum;
  r->fib6_sernum = 0x7ffffffe;
  EXPECT_EQ(fib6_new_sernum(&init_net), 0x7fffffff);
  EXPECT_EQ(fib6_new_sernum(&init_net), 1);
  r->fib6_sernum = saved;
  fib6_trees_flush(&init_net);
  fib6_table *t = fib6_get_table(&init_net, RT_TABLE_MAIN);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tb6_root.fn_sernum, r->fib6_sernum);
}

namespace {

// A model route: prefix, length, present.
struct model_route {
  in6_addr p;
  u8 plen;
  bool in;
};

bool model_covers(const model_route &m, const in6_addr &a) { return m.in && rt6_prefix_equal(&m.p, &a, m.plen); }

}  // namespace

SELFTEST(ip6_route, random_inserts_match_longest_prefix_model) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6rn%d"));
  constexpr unsigned N = 64, OPS = 10000, TABLES = 3;
  static model_route model[TABLES][N];
  u32 seed = 0x6b7a5c31;
  auto rnd = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (unsigned t = 0; t < TABLES; t++)
    for (unsigned i = 0; i < N; i++) {
      model_route &m = model[t][i];
      m.plen = (u8)(16 + rnd() % 49);
      in6_addr a = a6(0x2001, (u16)(0xdb8 + (rnd() & 1)), (u16)(rnd() & 0x3), (u16)(rnd() & 0x3));
      rt6_prefix_copy(&m.p, &a, m.plen);
      m.in = false;
    }
  // Distinct prefixes only: a duplicate would be refused.
  bool ok = true;
  for (unsigned op = 0; op < OPS && ok; op++) {
    unsigned t = rnd() % TABLES, i = rnd() % N;
    model_route &m = model[t][i];
    bool dup = false;
    for (unsigned j = 0; j < N; j++)
      if (j != i && model[t][j].in && model[t][j].plen == m.plen && ipv6_addr_equal(&model[t][j].p, &m.p)) dup = true;
    if (dup) continue;
    int err = m.in ? del_route(m.p, m.plen, d.dev, 210 + t) : add_route(m.p, m.plen, d.dev, 210 + t);
    if (err) {
      selftest_fail_str(__st, __FILE__, __LINE__, "route change", m.in ? "delete failed" : "add failed", "0");
      ok = false;
      break;
    }
    m.in = !m.in;
    if (op % 50) continue;
    // Compare every table's answer for a few probes with the model.
    for (unsigned tt = 0; tt < TABLES && ok; tt++) {
      fib6_table *tb = fib6_get_table(&init_net, 210 + tt);
      for (unsigned k = 0; k < 8 && ok && tb; k++) {
        in6_addr probe = a6(0x2001, (u16)(0xdb8 + (rnd() & 1)), (u16)(rnd() & 0x3), (u16)(rnd() & 0x3),
                            (u16)rnd());
        int best = -1;
        for (unsigned j = 0; j < N; j++)
          if (model_covers(model[tt][j], probe) && (best < 0 || model[tt][j].plen > model[tt][best].plen))
            best = (int)j;
        bh_guard g;
        fib6_node *fn = fib6_node_lookup(&tb->tb6_root, &probe, nullptr);
        int got = (fn->fn_flags & RTN_TL_ROOT) ? -1 : (int)fn->fn_bit;
        int want = best < 0 ? -1 : model[tt][best].plen;
        if (got != want) {
          selftest_fail_str(__st, __FILE__, __LINE__, "longest prefix", "tree", "model");
          ok = false;
        }
        // Key holders cover their nodes.
        for (fib6_node *n = fn; n && ok; n = n->parent)
          if (n->leaf && !rt6_prefix_equal(&n->leaf->dst_key.addr, &probe, n->fn_bit)) {
            selftest_fail_str(__st, __FILE__, __LINE__, "key holder", "outside", "covering");
            ok = false;
          }
      }
    }
  }
  EXPECT_TRUE(ok);
  for (unsigned t = 0; t < TABLES; t++)
    for (unsigned i = 0; i < N; i++)
      if (model[t][i].in) EXPECT_EQ(del_route(model[t][i].p, model[t][i].plen, d.dev, 210 + t), 0);
  for (unsigned t = 0; t < TABLES; t++) {
    fib6_table *tb = fib6_get_table(&init_net, 210 + t);
    if (tb) EXPECT_TRUE(tb->tb6_root.left == nullptr && tb->tb6_root.right == nullptr);
  }
}

SELFTEST(ip6_route, proc_files) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  route_dev d;
  ASSERT_TRUE(d.make("r6pf%d"));
  const in6_addr gw = a6(0xfe80, 0, 0, 0, 0xaa);
  ASSERT_TRUE(add_route(a6(0x2001, 0xdb8, 0x70), 48, d.dev, RT_TABLE_MAIN, 0, &gw) == 0);
  static char buf[16384];
  file_text("/proc/net/ipv6_route", buf, sizeof buf);
  char want[160];
  snprintf(want, sizeof want,
           "20010db8007000000000000000000000 30 00000000000000000000000000000000 00 "
           "fe8000000000000000000000000000aa 00000400 ");
  EXPECT_TRUE(strstr(buf, want) != nullptr);
  // The null entry of each table closes its list.
  EXPECT_TRUE(strstr(buf, "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                          "00000000000000000000000000000000 ffffffff") != nullptr);
  file_text("/proc/net/rt6_stats", buf, sizeof buf);
  unsigned v[7] = {};
  EXPECT_EQ(sscanf(buf, "%x %x %x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), 7);
  EXPECT_EQ(v[0], 0u);
  EXPECT_EQ(v[2], 0u);
  EXPECT_EQ(v[4], 0u);
  EXPECT_TRUE(v[3] >= 1);
  ip6_routes_device_down(&init_net, d.dev);
}

namespace {

// Fragments handed to the output callback.
skbuff *captured[16];
unsigned ncaptured;

int capture_output(net_namespace *, sock *, skbuff *skb) {
  if (ncaptured < 16) captured[ncaptured++] = skb;
  else kfree_skb(skb);
  return 0;
}

void captured_free() {
  for (unsigned i = 0; i < ncaptured; i++) kfree_skb(captured[i]);
  ncaptured = 0;
}

// An IPv6 packet of `payload` bytes after `ext` bytes of extension headers
// (copied from `exthdrs`), routed by `dst` (a reference is taken).
skbuff *make_packet(dst_entry *dst, unsigned payload, const u8 *exthdrs = nullptr, unsigned ext = 0,
                    u8 nexthdr = 59) {
  skbuff *skb = alloc_skb(128 + 40 + ext + payload, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 128);
  u8 *p = skb_put(skb, 40 + ext + payload);
  skb_reset_network_header(skb);
  auto *h = (ipv6hdr *)p;
  memset(h, 0, 40);
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16((u16)(ext + payload));
  h->nexthdr = ext ? exthdrs[-1] : nexthdr;
  h->hop_limit = 64;
  h->saddr = a6(0x2001, 0xdb8, 1, 0, 2);
  h->daddr = a6(0x2001, 0xdb8, 0x80, 0, 1);
  if (ext) memcpy(p + 40, exthdrs, ext);
  for (unsigned i = 0; i < payload; i++) p[40 + ext + i] = (u8)i;
  dst_hold(dst);
  skb_dst_set(skb, dst);
  skb->dev = dst->dev;
  return skb;
}

struct frag_info {
  unsigned len, offset;
  bool more;
  be32 id;
};

frag_info frag_of(skbuff *skb, unsigned hlen) {
  auto *fh = (frag_hdr *)(skb_network_header(skb) + hlen);
  u16 off = be16_to_cpu(fh->frag_off);
  return {skb->len, (unsigned)(off & IP6_OFFSET), (off & IP6_MF) != 0, fh->identification};
}

}  // namespace

SELFTEST(ip6_route, fragmentation_sizes) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6fr%d"));
  auto *idev = __in6_dev_get(d.dev);
  const in6_addr p = a6(0x2001, 0xdb8, 0x80);
  ASSERT_TRUE(add_route(p, 48, d.dev) == 0);
  flow6 fl6 = {};
  fl6.daddr = a6(0x2001, 0xdb8, 0x80, 0, 1);
  int saved_mtu = idev->cnf.mtu;
  idev->cnf.mtu = 1280;
  dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl6);
  ASSERT_TRUE(dst->error == 0);
  EXPECT_EQ(dst_mtu(dst), 1280u);
  // 1500 bytes of payload behind the fixed header: 1232 and 268.
  ncaptured = 0;
  skbuff *skb = make_packet(dst, 1500);
  ASSERT_TRUE(skb);
  skb->ignore_df = 1;
  EXPECT_EQ(ip6_fragment_send(&init_net, nullptr, skb, capture_output), 0);
  ASSERT_TRUE(ncaptured == 2);
  frag_info f0 = frag_of(captured[0], 40), f1 = frag_of(captured[1], 40);
  EXPECT_EQ(f0.len, 40u + 8 + 1232);
  EXPECT_EQ(f1.len, 40u + 8 + 268);
  EXPECT_EQ(f0.offset, 0u);
  EXPECT_EQ(f1.offset, 1232u);
  EXPECT_TRUE(f0.more);
  EXPECT_FALSE(f1.more);
  EXPECT_EQ(f0.id.raw, f1.id.raw);
  EXPECT_EQ(ipv6_hdr(captured[1])->nexthdr, NEXTHDR_FRAGMENT);
  EXPECT_EQ(be16_to_cpu(ipv6_hdr(captured[1])->payload_len), 8u + 268);
  // The payload continues where the first piece ended.
  EXPECT_EQ(skb_transport_header(captured[1])[0], (u8)(1232 & 0xff));
  captured_free();
  // A routing header stays in front of the cut, with the options before it.
  static const u8 ext[] = {43, 0, 60, 0, 1, 4, 0, 0, 59, 0, 0, 0, 0, 0, 0, 0};
  // (destination options naming the routing header, then the routing header)
  ncaptured = 0;
  skb = make_packet(dst, 1400, ext + 1, sizeof(ext) - 1, 0);
  ASSERT_TRUE(skb);
  // The fixed header names the destination options first.
  ipv6_hdr(skb)->nexthdr = 60;
  u8 *opt = skb_network_header(skb) + 40;
  opt[0] = 43;
  opt[1] = 0;
  opt[8] = 59;
  opt[9] = 0;
  opt[10] = 0;
  opt[11] = 0;
  skb->ignore_df = 1;
  EXPECT_EQ(ip6_fragment_send(&init_net, nullptr, skb, capture_output), 0);
  ASSERT_TRUE(ncaptured >= 2);
  EXPECT_EQ(skb_network_header(captured[0])[40 + 8], NEXTHDR_FRAGMENT);
  EXPECT_EQ(frag_of(captured[0], 56).offset, 0u);
  captured_free();
  // Not to be fragmented here: too big.
  skb = make_packet(dst, 1500);
  ASSERT_TRUE(skb);
  EXPECT_EQ(ip6_fragment_send(&init_net, nullptr, skb, capture_output), -EMSGSIZE);
  EXPECT_EQ(ncaptured, 0u);
  // A recorded fragment size of 1300: too big at 1280.
  skb = make_packet(dst, 1500);
  ASSERT_TRUE(skb);
  skb->ignore_df = 1;
  IP6CB(skb)->frag_max_size = 1300;
  EXPECT_EQ(ip6_fragment_send(&init_net, nullptr, skb, capture_output), -EMSGSIZE);
  dst_release(dst);
  idev->cnf.mtu = saved_mtu;
}

SELFTEST(ip6_route, path_mtu_clone) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6pm%d"));
  auto *idev = __in6_dev_get(d.dev);
  int saved_mtu = idev->cnf.mtu;
  idev->cnf.mtu = 1500;
  const in6_addr p = a6(0x2001, 0xdb8, 0x90), host = a6(0x2001, 0xdb8, 0x90, 0, 2);
  ASSERT_TRUE(add_route(p, 48, d.dev) == 0);
  // The quoted header of a packet-too-big: from us to the host.
  alignas(4) u8 quoted[40] = {};
  auto *qh = (ipv6hdr *)quoted;
  qh->vtc_flow = cpu_to_be32(0x60000000);
  qh->saddr = a6(0x2001, 0xdb8, 1, 0, 1);
  qh->daddr = host;
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb);
  memcpy(skb_put(skb, 40), quoted, 40);
  ip6_update_pmtu(skb, &init_net, cpu_to_be32(1000), 0, 0);
  fib6_node *fn = locate(RT_TABLE_MAIN, host, 128);
  ASSERT_TRUE(fn);
  ip6_dst *clone = fn->leaf;
  EXPECT_EQ(clone->flags & (RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES), RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES);
  EXPECT_EQ(clone->pmtu, 1280u);
  EXPECT_EQ(dst_mtu(&clone->dst), 1280u);
  unsigned long exp = clone->dst.expires;
  // Equal to the current MTU: nothing changes; a second one updates the same clone.
  ip6_update_pmtu(skb, &init_net, cpu_to_be32(1280), 0, 0);
  EXPECT_TRUE(locate(RT_TABLE_MAIN, host, 128)->leaf == clone);
  EXPECT_EQ(clone->dst.expires, exp);
  EXPECT_EQ(rt6_next(clone), nullptr);
  // Expired: the next collection removes it and the prefix's MTU applies.
  clone->dst.expires = jiffies - 1;
  fib6_collect_garbage(0, &init_net, true);
  EXPECT_TRUE(locate(RT_TABLE_MAIN, host, 128) == nullptr);
  flow6 fl6 = {};
  fl6.daddr = host;
  dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl6);
  EXPECT_EQ(dst_mtu(dst), 1500u);
  dst_release(dst);
  kfree_skb(skb);
  // Device MTU changes: 1280 -> 1500 raises routes that followed the device.
  ip6_dst *rt = locate(RT_TABLE_MAIN, p, 48)->leaf;
  idev->cnf.mtu = 1280;
  ip6_routes_mtu_change(d.dev, 1280);
  EXPECT_EQ(dst_metric(&rt->dst, RTAX_MTU), 1280u);
  ip6_routes_mtu_change(d.dev, 1500);
  EXPECT_EQ(dst_metric(&rt->dst, RTAX_MTU), 1500u);
  // An advertised MTU stored first only lowers.
  idev->cnf.mtu = 1400;
  ip6_routes_mtu_change(d.dev, 1400);
  EXPECT_EQ(dst_metric(&rt->dst, RTAX_MTU), 1400u);
  idev->cnf.mtu = 1500;
  ip6_routes_mtu_change(d.dev, 1500);
  EXPECT_EQ(dst_metric(&rt->dst, RTAX_MTU), 1400u);
  idev->cnf.mtu = saved_mtu;
}

SELFTEST(ip6_route, output_header_and_forwarding_off) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6ou%d"));
  const in6_addr p = a6(0x2001, 0xdb8, 0xa0);
  ASSERT_TRUE(add_route(p, 48, d.dev) == 0);
  flow6 fl6 = {};
  fl6.daddr = a6(0x2001, 0xdb8, 0xa0, 0, 1);
  dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl6);
  ASSERT_TRUE(dst->error == 0);
  EXPECT_EQ(ip6_dst_hoplimit(dst), 64);
  // The local-out step writes payload length 0 past 65535.
  skbuff *big = alloc_skb(65576 + 64, GFP_KERNEL);
  if (big) {
    skb_put(big, 65576);
    skb_reset_network_header(big);
    dst_hold(dst);
    skb_dst_set(big, dst);
    EXPECT_EQ(__ip6_local_out(&init_net, nullptr, big), 1);
    EXPECT_EQ(be16_to_cpu(ipv6_hdr(big)->payload_len), 0u);
    kfree_skb(big);
  }
  // Without "all" forwarding a forwarding route drops.
  if (ip6_route_net(&init_net) && !rt6_all_forwarding(&init_net)) {
    skbuff *skb = make_packet(dst, 64);
    ASSERT_TRUE(skb);
    EXPECT_EQ(ip6_forward_packet(skb), -EINVAL);
  }
  // The selected identification is never 0.
  for (int i = 0; i < 100; i++) EXPECT_NE(ipv6_select_ident(&init_net, &fl6.daddr, &fl6.saddr).raw, 0u);
  dst_release(dst);
}

namespace {

// Datagrams of the test protocol that came up to it.
int mc_delivered;
int count_delivery(skbuff *skb) {
  mc_delivered++;
  consume_skb(skb);
  return 0;
}
constinit const ip6_proto_handler mc_proto = {.early_demux = nullptr, .handler = count_delivery, .err_handler = nullptr,
                                              .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
constexpr u8 MC_PROTO = 253;

// Frames of the test protocol the device transmitted.
int proto_frames(net_device *dev) {
  test_netdev_priv *priv = test_priv(dev);
  int n = 0;
  for (int i = 0; i < priv->nsent && i < 64; i++) {
    const skbuff *f = priv->sent[i];
    if (skb_network_header(f)[6] == MC_PROTO) n++;
  }
  return n;
}

}  // namespace

// A multicast sent by a socket: one copy on the wire and, when the socket
// lets its multicast loop and the device has joined the group, one looped
// back up the stack; node-local groups never leave the host.
SELFTEST(ip6_route, multicast_loop_back_and_scope) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6mc%d"));
  const in6_addr all_nodes = a6(0xff02, 0, 0, 0, 1), node_local = a6(0xff01, 0, 0, 0, 1);
  {
    rtnl_guard g;
    ASSERT_TRUE(ipv6_dev_mc_add(d.dev, &node_local) == 0);
  }
  ASSERT_TRUE(inet6_add_protocol(&mc_proto, MC_PROTO) == 0);
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &so) == 0);
  ipv6_sock_info *np = inet6_sk(so->sk);
  const struct {
    const char *what;
    in6_addr group;
    bool loop;
    int sent, delivered;
  } rows[] = {
      {"ff02::1, loop on", all_nodes, true, 1, 1},
      {"ff02::1, loop off", all_nodes, false, 1, 0},
      {"ff01::1, loop on", node_local, true, 0, 1},
      {"ff01::1, loop off", node_local, false, 0, 0},
  };
  for (auto &r : rows) {
    np->mc_loop = r.loop;
    flow6 fl6 = {};
    fl6.daddr = r.group;
    fl6.flowi6_oif = d.dev->ifindex;
    dst_entry *dst = ip6_route_output(&init_net, so->sk, &fl6);
    EXPECT_EQ(dst->error, 0);
    if (dst->error) {
      dst_release(dst);
      continue;
    }
    skbuff *skb = make_packet(dst, 64, nullptr, 0, MC_PROTO);
    dst_release(dst);
    ASSERT_TRUE(skb);
    ipv6_hdr(skb)->daddr = r.group;
    skb_set_owner_w(skb, so->sk);
    test_netdev_sent_free(d.dev);
    mc_delivered = 0;
    EXPECT_EQ(ip6_output_packet(&init_net, so->sk, skb), 0);
    // The looped copy comes up through the receive queue.
    for (int i = 0; i < 20 && mc_delivered < r.delivered; i++) msleep(5);
    msleep(5);
    EXPECT_EQ(proto_frames(d.dev), r.sent);
    EXPECT_EQ(mc_delivered, r.delivered);
    if (proto_frames(d.dev) != r.sent || mc_delivered != r.delivered) pr_info("# case: %s\n", r.what);
  }
  test_netdev_sent_free(d.dev);
  sock_release(so);
  EXPECT_EQ(inet6_del_protocol(&mc_proto, MC_PROTO), 0);
  rtnl_guard g;
  (void)ipv6_dev_mc_del(d.dev, &node_local);
}

namespace {

// A packet arriving on `in` for forwarding: an ICMPv6 message of `icmp_type`
// (with its checksum), or data of protocol 17 when `icmp_type` is 0.
skbuff *forwarded_packet(net_device *in, const in6_addr &src, const in6_addr &dst, u8 icmp_type) {
  flow6 fl6 = {};
  fl6.daddr = dst;
  fl6.saddr = src;
  fl6.flowi6_iif = in->ifindex;
  dst_entry *rt = ip6_route_input_flow(&init_net, in, &fl6, RT6_LOOKUP_F_HAS_SADDR);
  skbuff *skb = make_packet(rt, 24, nullptr, 0, icmp_type ? NEXTHDR_ICMP : NEXTHDR_UDP);
  dst_release(rt);
  if (!skb) return nullptr;
  ipv6hdr *h = ipv6_hdr(skb);
  h->saddr = src;
  h->daddr = dst;
  h->hop_limit = 255;
  u8 *m = (u8 *)(h + 1);
  if (icmp_type) {
    memset(m, 0, 24);
    m[0] = icmp_type;
    memcpy(m + 8, &dst, 16);
    u16 c = csum_ipv6_magic(src.s6_addr, dst.s6_addr, 24, NEXTHDR_ICMP, csum_partial(m, 24, 0));
    m[2] = (u8)(c >> 8);
    m[3] = (u8)c;
  }
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = in;
  skb->packet_class = PACKET_HOST;
  // As the receive path leaves it: the next header named at byte 6, the
  // transport header after the fixed one.
  skb_set_transport_header(skb, 40);
  memset(IP6CB(skb), 0, sizeof(ip6_skb_cb));
  IP6CB(skb)->iif = (u32)in->ifindex;
  IP6CB(skb)->nhoff = 6;
  return skb;
}

}  // namespace

// A router proxying neighbour discovery for an address takes the discovery
// messages to it itself and forwards the rest; traffic for a proxied
// link-local address cannot be forwarded and fails the link.
SELFTEST(ip6_route, proxied_neighbour_discovery_while_forwarding) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  inet6_device_config *all = ipv6_devconf_all(&init_net);
  ASSERT_TRUE(all);
  route_dev a, b;
  ASSERT_TRUE(a.make("r6xa%d") && b.make("r6xb%d"));
  const in6_addr p = a6(0x2001, 0xdb8, 0xd0), proxied = a6(0x2001, 0xdb8, 0xd0, 0, 5);
  const in6_addr ll = a6(0xfe80, 0, 0, 0, 5), src = a6(0x2001, 0xdb8, 1, 0, 2);
  ASSERT_TRUE(add_route(p, 48, b.dev) == 0);
  neighbour *n = __neigh_create(&nd_tbl, &proxied, b.dev, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(n));
  static const u8 mac[6] = {0x02, 0xcc, 0, 0, 0, 0x07};
  EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
  ASSERT_TRUE(pneigh_lookup(&nd_tbl, &init_net, &proxied, a.dev, 1) != nullptr);
  ASSERT_TRUE(pneigh_lookup(&nd_tbl, &init_net, &ll, a.dev, 1) != nullptr);
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &so) == 0);
  auto heard = [&] { return skb_queue_len(&so->sk->sk_receive_queue); };
  const int saved_forwarding = all->forwarding, saved_proxy = all->proxy_ndp;
  all->forwarding = 1;
  const struct {
    const char *what;
    bool proxy;
    const in6_addr *dst;
    u8 icmp_type;
    int result, sent;
    unsigned heard;
  } rows[] = {
      {"solicitation, proxying", true, &proxied, 135, 0, 0, 1},
      {"advertisement, proxying", true, &proxied, 136, 0, 0, 1},
      {"echo request, proxying", true, &proxied, 128, 0, 1, 0},
      {"data, proxying", true, &proxied, 0, 0, 1, 0},
      {"data to a proxied link-local address", true, &ll, 0, -EINVAL, 0, 0},
      {"solicitation, not proxying", false, &proxied, 135, 0, 1, 0},
  };
  for (auto &r : rows) {
    all->proxy_ndp = r.proxy;
    test_netdev_sent_free(b.dev);
    skb_queue_purge(&so->sk->sk_receive_queue);
    skbuff *skb = forwarded_packet(a.dev, src, *r.dst, r.icmp_type);
    ASSERT_TRUE(skb);
    int result = ip6_forward_packet(skb);
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(test_priv(b.dev)->nsent, r.sent);
    EXPECT_EQ(heard(), r.heard);
    if (result != r.result || test_priv(b.dev)->nsent != r.sent || heard() != r.heard)
      pr_info("# case: %s\n", r.what);
  }
  all->forwarding = saved_forwarding;
  all->proxy_ndp = saved_proxy;
  sock_release(so);
  test_netdev_sent_free(b.dev);
  (void)pneigh_remove(&nd_tbl, &init_net, &proxied, a.dev);
  (void)pneigh_remove(&nd_tbl, &init_net, &ll, a.dev);
  (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
}

SELFTEST(ip6_route, route_settings) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  char buf[64], path[96];
  const struct {
    const char *name, *value;
  } rows[] = {{"gc_thresh", "1024\n"},    {"max_size", "4096\n"},    {"gc_min_interval", "0\n"},
              {"gc_timeout", "60\n"},     {"gc_interval", "30\n"},   {"gc_elasticity", "9\n"},
              {"mtu_expires", "600\n"},   {"min_adv_mss", "1220\n"}, {"gc_min_interval_ms", "500\n"}};
  for (auto &row : rows) {
    snprintf(path, sizeof path, "/proc/sys/net/ipv6/route/%s", row.name);
    EXPECT_STREQ(file_text(path, buf, sizeof buf), row.value);
  }
  // "flush" only takes writes; the delay written serves the next flush.
  EXPECT_TRUE(strncmp(file_text("/proc/sys/net/ipv6/route/flush", buf, sizeof buf), "error", 5) == 0);
  netns_ip6_route *r = ip6_route_net(&init_net);
  EXPECT_EQ(file_put("/proc/sys/net/ipv6/route/flush", "5"), 1);
  EXPECT_EQ(r->flush_delay, 5);
  EXPECT_EQ(file_put("/proc/sys/net/ipv6/route/flush", "0"), 1);
  EXPECT_EQ(r->flush_delay, 0);
}

SELFTEST(ip6_route, dev_snmp6_files) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  if (!init_net.ipv6.proc_dev_snmp) SELFTEST_SKIP("IPv6 is not started");
  EXPECT_EQ(snmp6_dev_file_add(nullptr), -EINVAL);
  inet6_device bare = {};
  EXPECT_EQ(snmp6_dev_file_add(&bare), -EINVAL);
  route_dev d;
  ASSERT_TRUE(d.make("r6sn%d"));
  auto *idev = __in6_dev_get(d.dev);
  // The address configuration may have made the file already.
  if (idev->stats.proc_dir_entry) EXPECT_EQ(snmp6_dev_file_remove(idev), 0);
  EXPECT_EQ(snmp6_dev_file_remove(idev), -EINVAL);
  proc_dir_entry *dir = init_net.ipv6.proc_dev_snmp;
  init_net.ipv6.proc_dev_snmp = nullptr;
  EXPECT_EQ(snmp6_dev_file_add(idev), -ENOENT);
  EXPECT_EQ(snmp6_dev_file_remove(idev), -ENOENT);
  init_net.ipv6.proc_dev_snmp = dir;
  ASSERT_TRUE(snmp6_dev_file_add(idev) == 0);
  static char buf[8192];
  char path[64], want[64];
  snprintf(path, sizeof path, "/proc/net/dev_snmp6/%s", d.dev->name);
  file_text(path, buf, sizeof buf);
  snprintf(want, sizeof want, "%-32s\t%u\n", "ifIndex", (unsigned)d.dev->ifindex);
  EXPECT_TRUE(strncmp(buf, want, strlen(want)) == 0);
  EXPECT_TRUE(strstr(buf, "Ip6InReceives") != nullptr);
  EXPECT_TRUE(strstr(buf, "Icmp6OutMLDv2Reports") != nullptr);
  EXPECT_TRUE(strstr(buf, "Udp6") == nullptr);
  EXPECT_EQ(snmp6_dev_file_remove(idev), 0);
  EXPECT_TRUE(strncmp(file_text(path, buf, sizeof buf), "error", 5) == 0);
}

namespace {

// An AF_INET6 route message as a program sends it.
struct route6_msg {
  skbuff *skb;
  nlmsghdr *nlh;
  route6_msg(int type, u16 flags, u8 table, u8 rtype, u8 dst_len) {
    skb = alloc_skb(512, GFP_KERNEL);
    nlh = nlmsg_put(skb, 0, 1, type, sizeof(rtmsg), NLM_F_REQUEST | flags);
    auto *rtm = (rtmsg *)nlmsg_data(nlh);
    memset(rtm, 0, sizeof(*rtm));
    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = dst_len;
    rtm->rtm_table = table;
    rtm->rtm_type = rtype;
  }
  ~route6_msg() { kfree_skb(skb); }
  void attr(int type, const void *data, int len) {
    (void)nla_put(skb, type, len, data);
    nlmsg_end(skb, nlh);
  }
  int send() {
    rtnl_guard lock;
    rtnl_doit_func doit = rtnl_get_doit(10, nlh->nlmsg_type);
    return doit ? doit(skb, nlh) : -EOPNOTSUPP;
  }
};

}  // namespace

SELFTEST(ip6_route, route_messages) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6nl%d"));
  // Header only, type 7: an unreachable ::/0 in the header's table.
  {
    route6_msg m(RTM_NEWROUTE, NLM_F_CREATE, 220, RTN_UNREACHABLE, 0);
    EXPECT_EQ(m.nlh->nlmsg_len, 28u);
    EXPECT_EQ(m.send(), 0);
    fib6_node *root = locate(220, a6(0), 0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->leaf->dst.error, -EHOSTUNREACH);
    route6_msg del(RTM_DELROUTE, 0, 220, RTN_UNREACHABLE, 0);
    EXPECT_EQ(del.send(), 0);
  }
  // Type 1 names no device.
  {
    route6_msg m(RTM_NEWROUTE, NLM_F_CREATE, 220, RTN_UNICAST, 0);
    EXPECT_EQ(m.send(), -ENODEV);
  }
  // Eight bytes of destination do for /64, not for /65.
  const in6_addr p = a6(0x2001, 0xdb8, 0xb0, 1);
  u32 oif = (u32)d.dev->ifindex;
  {
    route6_msg m(RTM_NEWROUTE, NLM_F_CREATE, 220, RTN_UNICAST, 64);
    m.attr(RTA_DST, &p, 8);
    m.attr(RTA_OIF, &oif, 4);
    EXPECT_EQ(m.send(), 0);
    EXPECT_TRUE(locate(220, p, 64) != nullptr);
  }
  {
    route6_msg m(RTM_NEWROUTE, NLM_F_CREATE, 220, RTN_UNICAST, 65);
    m.attr(RTA_DST, &p, 8);
    m.attr(RTA_OIF, &oif, 4);
    EXPECT_EQ(m.send(), -EINVAL);
  }
  // Without the create flag the route goes in with a warning.
  {
    route6_msg m(RTM_NEWROUTE, 0, 221, RTN_UNICAST, 64);
    m.attr(RTA_DST, &p, 8);
    m.attr(RTA_OIF, &oif, 4);
    EXPECT_EQ(m.send(), 0);
    EXPECT_TRUE(fib6_get_table(&init_net, 221) != nullptr);
  }
  // The fill of the null entry: type 7, its error in the cache information.
  {
    skbuff *skb = alloc_skb(1024, GFP_KERNEL);
    ASSERT_TRUE(skb);
    in6_addr dst = a6(0x2001, 0xdb8, 0xb9), src = {};
    ip6_dst *null_entry = ip6_route_net(&init_net)->null_entry;
    EXPECT_EQ(ip6_route_fill(skb, null_entry, &dst, &src, 0, RTM_NEWROUTE, 0, 1, 0, 0, 0), 0);
    auto *nlh = (nlmsghdr *)skb->data;
    auto *rtm = (rtmsg *)nlmsg_data(nlh);
    EXPECT_EQ(rtm->rtm_type, RTN_UNREACHABLE);
    EXPECT_EQ(rtm->rtm_dst_len, 128);
    EXPECT_EQ(rtm->rtm_src_len, 128);
    netlink_attr *ci = nla_find(nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)), RTA_CACHEINFO);
    ASSERT_TRUE(ci);
    s32 error;
    memcpy(&error, (u8 *)nla_data(ci) + 12, 4);
    EXPECT_EQ(error, -ENETUNREACH);
    // Prefix-only fills skip routes that are not prefix routes.
    EXPECT_EQ(ip6_route_fill(skb, null_entry, nullptr, nullptr, 0, RTM_NEWROUTE, 0, 1, 1, 0, 0), 1);
    kfree_skb(skb);
  }
  ip6_routes_device_down(&init_net, d.dev);
}

SELFTEST(ip6_route, ioctl_and_default_routers) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6io%d"));
  in6_rtmsg rm = {};
  rm.rtmsg_dst = a6(0x2001, 0xdb8, 0xd0);
  rm.rtmsg_dst_len = 48;
  rm.rtmsg_ifindex = d.dev->ifindex;
  rm.rtmsg_flags = RTF_UP;
  EXPECT_EQ(ip6_route_ioctl(&init_net, 0x890D, U(&rm)), -EINVAL);
  EXPECT_EQ(ip6_route_ioctl(&init_net, SIOCADDRT, 0x10), -EFAULT);
  EXPECT_EQ(ip6_route_ioctl(&init_net, SIOCADDRT, U(&rm)), 0);
  fib6_node *fn = locate(RT_TABLE_MAIN, rm.rtmsg_dst, 48);
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->leaf->metric, IP6_RT_PRIO_USER);
  EXPECT_EQ(fn->leaf->protocol, RTPROT_BOOT);
  EXPECT_EQ(ip6_route_ioctl(&init_net, SIOCDELRT, U(&rm)), 0);
  EXPECT_EQ(ip6_route_ioctl(&init_net, SIOCDELRT, U(&rm)), -ESRCH);

  // A default router learned from an advertisement, high preference.
  const in6_addr gw = a6(0xfe80, 0, 0, 0, 0x77);
  ip6_dst *rt = ip6_default_router_add(&gw, d.dev, 1);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->metric, IP6_RT_PRIO_USER);
  EXPECT_EQ(rt->flags, 0x00450003u | RTF_PREF(1));
  ip6_dst *found = ip6_default_router_find(&gw, d.dev);
  EXPECT_TRUE(found == rt);
  if (found) dst_release(&found->dst);
  dst_release(&rt->dst);
  // Forwarding on: learned default routers go unless accept_ra is 2.
  auto *idev = __in6_dev_get(d.dev);
  int saved_ra = idev->cnf.accept_ra;
  idev->cnf.accept_ra = 2;
  ip6_default_routers_purge(&init_net);
  found = ip6_default_router_find(&gw, d.dev);
  EXPECT_TRUE(found != nullptr);
  if (found) dst_release(&found->dst);
  idev->cnf.accept_ra = 1;
  ip6_default_routers_purge(&init_net);
  EXPECT_TRUE(ip6_default_router_find(&gw, d.dev) == nullptr);
  idev->cnf.accept_ra = saved_ra;
  // A router that became a host takes its default route along.
  rt = ip6_default_router_add(&gw, d.dev, 0);
  ASSERT_TRUE(rt);
  dst_release(&rt->dst);
  ip6_routes_gateway_now_host(&init_net, &gw);
  EXPECT_TRUE(ip6_default_router_find(&gw, d.dev) == nullptr);
}

namespace {

// A head of `head_payload` bytes after the fixed header with buffers of
// the given lengths on its list, as a corked datagram is built.
skbuff *make_listed_packet(dst_entry *dst, unsigned head_payload, const unsigned *lens, unsigned n) {
  skbuff *skb = make_packet(dst, head_payload);
  if (!skb) return nullptr;
  skbuff **tail = &skb_shinfo(skb)->frag_list;
  unsigned total = head_payload;
  for (unsigned i = 0; i < n; i++) {
    skbuff *f = alloc_skb(256 + lens[i], GFP_KERNEL);
    if (!f) break;
    skb_reserve(f, 256);
    u8 *p = skb_put(f, lens[i]);
    for (unsigned j = 0; j < lens[i]; j++) p[j] = (u8)(total + j);
    total += lens[i];
    *tail = f;
    tail = &f->next;
    skb->len += f->len;
    skb->data_len += f->len;
    skb->truesize += f->truesize;
  }
  ipv6_hdr(skb)->payload_len = cpu_to_be16((u16)total);
  return skb;
}

}  // namespace

SELFTEST(ip6_route, fragment_list_fast_path) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6ff%d"));
  auto *idev = __in6_dev_get(d.dev);
  int saved_mtu = idev->cnf.mtu;
  idev->cnf.mtu = 1280;
  const in6_addr p = a6(0x2001, 0xdb8, 0x80);
  ASSERT_TRUE(add_route(p, 48, d.dev) == 0);
  flow6 fl6 = {};
  fl6.daddr = a6(0x2001, 0xdb8, 0x80, 0, 1);
  dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl6);
  ASSERT_TRUE(dst->error == 0);
  // Pieces that fit: sent in place, each with its own fragment header.
  static const unsigned fit[] = {1232, 100};
  skbuff *skb = make_listed_packet(dst, 1232, fit, 2);
  ASSERT_TRUE(skb);
  skb->ignore_df = 1;
  ncaptured = 0;
  EXPECT_EQ(ip6_fragment_send(&init_net, nullptr, skb, capture_output), 0);
  ASSERT_TRUE(ncaptured == 3);
  const unsigned offsets[] = {0, 1232, 2464}, lens[] = {1232, 1232, 100};
  for (unsigned i = 0; i < 3; i++) {
    frag_info f = frag_of(captured[i], 40);
    EXPECT_EQ(f.offset, offsets[i]);
    EXPECT_EQ(f.len, 48 + lens[i]);
    EXPECT_EQ(f.more, i < 2);
    EXPECT_EQ(be16_to_cpu(ipv6_hdr(captured[i])->payload_len), 8 + lens[i]);
    u8 first = 0;
    (void)skb_copy_bits(captured[i], 48, &first, 1);
    EXPECT_EQ(first, (u8)offsets[i]);
  }
  EXPECT_EQ(frag_of(captured[0], 40).id.raw, frag_of(captured[2], 40).id.raw);
  captured_free();
  // A piece that is not a multiple of 8 before the last: the copying path.
  static const unsigned misfit[] = {1001, 100};
  skb = make_listed_packet(dst, 1232, misfit, 2);
  ASSERT_TRUE(skb);
  skb->ignore_df = 1;
  EXPECT_EQ(ip6_fragment_send(&init_net, nullptr, skb, capture_output), 0);
  ASSERT_TRUE(ncaptured == 2);
  EXPECT_EQ(frag_of(captured[1], 40).offset, 1232u);
  EXPECT_FALSE(frag_of(captured[1], 40).more);
  EXPECT_EQ(captured[1]->len, 48u + (1001 + 100));
  captured_free();
  dst_release(dst);
  idev->cnf.mtu = saved_mtu;
}

// The socket a packet belongs to: its fragment size and path-MTU mode
// choose the fragments' size, and its write memory comes back whole
// whichever path cut the packet.
SELFTEST(ip6_route, fragment_sizes_of_the_owning_socket) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6fs%d"));
  auto *idev = __in6_dev_get(d.dev);
  int saved_mtu = idev->cnf.mtu;
  idev->cnf.mtu = 1280;
  const in6_addr p = a6(0x2001, 0xdb8, 0x80);
  ASSERT_TRUE(add_route(p, 48, d.dev) == 0);
  flow6 fl6 = {};
  fl6.daddr = a6(0x2001, 0xdb8, 0x80, 0, 1);
  dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl6);
  ASSERT_TRUE(dst->error == 0);
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &so) == 0);
  sock *sk = so->sk;
  ipv6_sock_info *np = inet6_sk(sk);
  auto wmem = [&] { return __atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED); };
  const auto w0 = wmem();
  const struct {
    unsigned frag_size;
    u8 pmtudisc;
    unsigned first, last;  // payload bytes of the first and last fragment
    unsigned n;
  } rows[] = {
      // 1004 − 40 − 8 leaves 956, cut to 952 for all but the last piece.
      {1004, IP_PMTUDISC_WANT, 952, 548, 2},
      {1000, IP_PMTUDISC_WANT, 952, 548, 2},
      // Above the route's MTU the socket's size changes nothing.
      {1400, IP_PMTUDISC_WANT, 1232, 268, 2},
      // A socket probing the path itself uses the device's 1500.
      {0, IP_PMTUDISC_PROBE, 1448, 52, 2},
  };
  for (auto &r : rows) {
    np->frag_size = r.frag_size;
    np->pmtudisc = r.pmtudisc;
    skbuff *skb = make_packet(dst, 1500);
    ASSERT_TRUE(skb);
    skb->ignore_df = 1;
    skb_set_owner_w(skb, sk);
    ncaptured = 0;
    EXPECT_EQ(ip6_fragment_send(&init_net, sk, skb, capture_output), 0);
    EXPECT_EQ(ncaptured, r.n);
    if (ncaptured == r.n) {
      EXPECT_EQ(captured[0]->len, 48 + r.first);
      EXPECT_EQ(captured[r.n - 1]->len, 48 + r.last);
      EXPECT_EQ(frag_of(captured[r.n - 1], 40).offset, r.first);
      EXPECT_TRUE(captured[0]->sk == sk);
    }
    captured_free();
    EXPECT_EQ(wmem(), w0);
  }
  np->frag_size = 0;
  np->pmtudisc = IP_PMTUDISC_WANT;
  // A list whose first buffer is no multiple of 8 is copied instead; the
  // buffers checked before the misfit give their ownership back, so the
  // socket's write memory still balances once everything is freed.
  static const unsigned misfit[] = {1232, 1001, 100};
  skbuff *skb = make_listed_packet(dst, 1232, misfit, 3);
  ASSERT_TRUE(skb);
  skb->ignore_df = 1;
  skb_set_owner_w(skb, sk);
  const auto charged = wmem();
  EXPECT_TRUE(charged > w0);
  ncaptured = 0;
  EXPECT_EQ(ip6_fragment_send(&init_net, sk, skb, capture_output), 0);
  ASSERT_TRUE(ncaptured == 3);
  for (unsigned i = 0; i < 3; i++) EXPECT_TRUE(captured[i]->sk == sk);
  EXPECT_EQ(frag_of(captured[2], 40).offset, 2 * 1232u);
  EXPECT_EQ(captured[2]->len, 48u + (1001 + 100));
  captured_free();
  EXPECT_EQ(wmem(), w0);
  // A list that fits is sent in place, every buffer charged to the socket.
  static const unsigned fit[] = {1232, 100};
  skb = make_listed_packet(dst, 1232, fit, 2);
  ASSERT_TRUE(skb);
  skb->ignore_df = 1;
  skb_set_owner_w(skb, sk);
  EXPECT_EQ(ip6_fragment_send(&init_net, sk, skb, capture_output), 0);
  ASSERT_TRUE(ncaptured == 3);
  for (unsigned i = 0; i < 3; i++) EXPECT_TRUE(captured[i]->sk == sk);
  captured_free();
  EXPECT_EQ(wmem(), w0);
  sock_release(so);
  dst_release(dst);
  idev->cnf.mtu = saved_mtu;
}

SELFTEST(ip6_route, round_robin_multipath_and_link_local) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev a, b;
  ASSERT_TRUE(a.make("r6ra%d") && b.make("r6rb%d"));
  const u32 T = 230;
  // Rules send nothing to table 230: look it up directly.
  fib6_table *tb = nullptr;
  // Two equal default routes whose gateways have no neighbour entry: a
  // host alternates between them.
  const in6_addr g1 = a6(0xfe80, 0, 0, 0, 0x11), g2 = a6(0xfe80, 0, 0, 0, 0x12);
  ASSERT_TRUE(add_route(a6(0), 0, a.dev, T, 0, &g1) == 0);
  ASSERT_TRUE(add_route(a6(0), 0, a.dev, T, 0, &g2) == 0);
  tb = fib6_get_table(&init_net, T);
  ASSERT_TRUE(tb);
  if (!rt6_all_forwarding(&init_net) && !neigh_lookup_noref(&nd_tbl, &g1, a.dev)) {
    const in6_addr *seen[4];
    for (auto &s : seen) {
      flow6 fl6 = {};
      fl6.daddr = a6(0x2001, 0xdb8, 0xe0, 0, 1);
      ip6_dst *rt = ip6_table_route_output(&init_net, tb, &fl6, 0);
      ip6_dst *from = ip6_dst_origin(rt) ? ip6_dst_origin(rt) : rt;
      s = &from->gateway;
      dst_release(&rt->dst);
    }
    // Both appear (the two are siblings of one multipath route as well).
    bool g1_seen = false, g2_seen = false;
    for (auto *s : seen) {
      g1_seen |= ipv6_addr_equal(s, &g1);
      g2_seen |= ipv6_addr_equal(s, &g2);
    }
    EXPECT_TRUE(g1_seen && g2_seen);
  }
  EXPECT_EQ(del_route(a6(0), 0, a.dev, T), 0);
  EXPECT_EQ(del_route(a6(0), 0, a.dev, T), 0);
  // Three siblings spread flows by hash.
  const in6_addr net = a6(0x2001, 0xdb8, 0xe1), gw[3] = {a6(0xfe80, 0, 0, 0, 0x21), a6(0xfe80, 0, 0, 0, 0x22),
                                                          a6(0xfe80, 0, 0, 0, 0x23)};
  for (auto &g : gw) ASSERT_TRUE(add_route(net, 48, a.dev, T, 0, &g) == 0);
  unsigned hits[3] = {};
  for (u16 port = 1000; port < 1064; port++) {
    flow6 fl6 = {};
    fl6.daddr = a6(0x2001, 0xdb8, 0xe1, 0, 5);
    fl6.saddr = a6(0x2001, 0xdb8, 1, 0, 2);
    fl6.flowi6_proto = 17;
    fl6.fl6_sport = cpu_to_be16(port);
    fl6.fl6_dport = cpu_to_be16(53);
    ip6_dst *rt = ip6_table_route_lookup(&init_net, tb, &fl6, RT6_LOOKUP_F_HAS_SADDR);
    for (unsigned i = 0; i < 3; i++)
      if (ipv6_addr_equal(&rt->gateway, &gw[i])) hits[i]++;
    dst_release(&rt->dst);
  }
  EXPECT_TRUE(hits[0] && hits[1] && hits[2]);
  EXPECT_EQ(hits[0] + hits[1] + hits[2], 64u);
  // Link-local destinations: with an output interface only its routes
  // count; without one the first fe80::/64 route wins.
  const in6_addr ll = a6(0xfe80);
  ASSERT_TRUE(add_route(ll, 64, a.dev, T) == 0);
  ASSERT_TRUE(add_route(ll, 64, b.dev, T) == 0);
  flow6 fl6 = {};
  fl6.daddr = a6(0xfe80, 0, 0, 0, 0x99);
  ip6_dst *rt = ip6_table_route_lookup(&init_net, tb, &fl6, 0);
  EXPECT_TRUE(rt->dst.dev == a.dev);
  dst_release(&rt->dst);
  fl6.flowi6_oif = b.dev->ifindex;
  rt = ip6_table_route_lookup(&init_net, tb, &fl6, RT6_LOOKUP_F_IFACE);
  EXPECT_TRUE(rt->dst.dev == b.dev);
  dst_release(&rt->dst);
  EXPECT_EQ(del_route(ll, 64, b.dev, T), 0);
  rt = ip6_table_route_lookup(&init_net, tb, &fl6, RT6_LOOKUP_F_IFACE);
  EXPECT_EQ(rt->dst.error, -ENETUNREACH);
  dst_release(&rt->dst);
}

namespace {

int rule_msg(int type, u8 action, u32 table, const in6_addr *src, u8 src_len, u32 prio, u32 fwmark = 0) {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(fib_rule_hdr), NLM_F_REQUEST | NLM_F_CREATE);
  auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = AF_INET6;
  frh->src_len = src_len;
  frh->action = action;
  frh->table = (u8)table;
  if (src) (void)nla_put(skb, FRA_SRC, 16, src);
  (void)nla_put_u32(skb, FRA_PRIORITY, prio);
  (void)nla_put_u32(skb, FRA_TABLE, table);
  if (fwmark) {
    (void)nla_put_u32(skb, FRA_FWMARK, fwmark);
    (void)nla_put_u32(skb, FRA_FWMASK, 0xffffffff);
  }
  nlmsg_end(skb, nlh);
  int err;
  {
    rtnl_guard g;
    err = type == 32 ? fib_nl_newrule(skb, nlh) : fib_nl_delrule(skb, nlh);
  }
  kfree_skb(skb);
  return err;
}

}  // namespace

SELFTEST(ip6_route, source_rule_to_a_prohibit_table) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6sr%d"));
  const in6_addr src9 = a6(0x2001, 0xdb8, 9), dst = a6(0x2001, 0xdb8, 2, 0, 2);
  ASSERT_TRUE(add_route(a6(0x2001, 0xdb8, 2), 64, d.dev) == 0);
  ASSERT_TRUE(add_route(a6(0), 0, nullptr, 100, 0, nullptr, 0, nullptr, 0, RTN_PROHIBIT) == 0);
  // A look-in-table rule with table 0 is refused.
  EXPECT_EQ(rule_msg(32, 1, 0, &src9, 64, 100), -EINVAL);
  ASSERT_TRUE(rule_msg(32, 1, 100, &src9, 64, 100) == 0);
  flow6 fl6 = {};
  fl6.daddr = dst;
  fl6.saddr = a6(0x2001, 0xdb8, 9, 0, 7);
  dst_entry *r1 = ip6_route_output(&init_net, nullptr, &fl6);
  EXPECT_EQ(r1->error, -EACCES);
  dst_release(r1);
  fl6.saddr = a6(0x2001, 0xdb8, 1, 0, 2);
  dst_entry *r2 = ip6_route_output(&init_net, nullptr, &fl6);
  EXPECT_EQ(r2->error, 0);
  EXPECT_TRUE(r2->dev == d.dev);
  dst_release(r2);
  // A rule to a table that does not exist falls through.
  ASSERT_TRUE(rule_msg(33, 1, 100, &src9, 64, 100) == 0);
  ASSERT_TRUE(rule_msg(32, 1, 177, nullptr, 0, 50) == 0);
  fib6_table *t177 = fib6_get_table(&init_net, 177);
  ASSERT_TRUE(t177);
  // Made by the rule; with nothing in it the lookup goes on to main.
  r2 = ip6_route_output(&init_net, nullptr, &fl6);
  EXPECT_EQ(r2->error, 0);
  dst_release(r2);
  EXPECT_EQ(rule_msg(33, 1, 177, nullptr, 0, 50), 0);
  EXPECT_EQ(del_route(a6(0), 0, nullptr, 100), 0);
}

namespace {

// A local-out hook acting as a mangling table: it sets the mark it is told
// (or rewrites the destination) and, when the packet changed, routes it
// again. A post-routing hook records the device the packet leaves by and
// stops it there.
u32 mangle_mark;
const in6_addr *mangle_daddr;
int reroute_result;
net_device *left_by;
unsigned mangle_out(void *, skbuff *skb, const nf_hook_point_state *state) {
  u32 mark = skb->mark;
  in6_addr daddr = ipv6_hdr(skb)->daddr;
  if (mangle_mark) skb->mark = mangle_mark;
  if (mangle_daddr) ipv6_hdr(skb)->daddr = *mangle_daddr;
  if (skb->mark != mark || !ipv6_addr_equal(&daddr, &ipv6_hdr(skb)->daddr)) {
    reroute_result = ip6_route_me_harder(state->net, skb);
    if (reroute_result) return NF_DROP;
  }
  return NF_ACCEPT;
}
unsigned record_post(void *, skbuff *skb, const nf_hook_point_state *state) {
  left_by = state->out;
  return NF_DROP;
}
const nf_hook_ops reroute_hooks[2] = {
    {.hook = mangle_out, .pf = NFPROTO_IPV6, .hooknum = NF_INET_LOCAL_OUT, .priority = 0},
    {.hook = record_post, .pf = NFPROTO_IPV6, .hooknum = NF_INET_POST_ROUTING, .priority = 0},
};

}  // namespace

// Re-routing after a hook changed a packet: a new mark under a mark rule,
// a new destination, an unchanged packet; the routing key of a queued
// packet; and a strict filter lookup that keeps to its output interface.
SELFTEST(ip6_route, reroute_after_a_hook_changed_the_packet) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev a, b;
  ASSERT_TRUE(a.make("r6na%d") && b.make("r6nb%d"));
  const in6_addr p = a6(0x2001, 0xdb8, 0xc0), q = a6(0x2001, 0xdb8, 0xc1);
  const in6_addr host_p = a6(0x2001, 0xdb8, 0xc0, 0, 9), host_q = a6(0x2001, 0xdb8, 0xc1, 0, 9);
  ASSERT_TRUE(add_route(p, 48, a.dev) == 0);
  ASSERT_TRUE(add_route(q, 48, b.dev) == 0);
  ASSERT_TRUE(add_route(p, 48, b.dev, 231) == 0);
  ASSERT_TRUE(rule_msg(32, 1, 231, nullptr, 0, 60, 7) == 0);
  flow6 fl6 = {};
  fl6.daddr = host_p;
  dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl6);
  ASSERT_TRUE(dst->error == 0 && dst->dev == a.dev);
  ASSERT_TRUE(nf_register_net_hooks(&init_net, reroute_hooks, 2) == 0);
  const struct {
    const char *what;
    u32 mark;
    const in6_addr *daddr;
    net_device *out;
  } rows[] = {
      {"unchanged", 0, nullptr, a.dev},
      {"marked 7", 7, nullptr, b.dev},
      {"marked 8 (no rule)", 8, nullptr, a.dev},
      {"new destination", 0, &host_q, b.dev},
  };
  for (auto &r : rows) {
    skbuff *skb = make_packet(dst, 64);
    ASSERT_TRUE(skb);
    ipv6_hdr(skb)->daddr = host_p;
    mangle_mark = r.mark;
    mangle_daddr = r.daddr;
    reroute_result = 0;
    left_by = nullptr;
    (void)ip6_local_out(&init_net, nullptr, skb);
    EXPECT_EQ(reroute_result, 0);
    EXPECT_TRUE(left_by == r.out);
    if (left_by != r.out) pr_info("# case: %s\n", r.what);
  }
  mangle_mark = 0;
  mangle_daddr = nullptr;
  nf_unregister_net_hooks(&init_net, reroute_hooks, 2);

  // A packet queued on local-out keeps its key; on re-injection it is
  // routed again only when an address or the mark changed.
  const nf_afinfo *afi = nf_get_afinfo(NFPROTO_IPV6);
  ASSERT_TRUE(afi && afi->saveroute && afi->reroute && afi->route_key_size == 36);
  alignas(8) u8 entry_mem[sizeof(nf_queue_entry) + 40] = {};
  auto *entry = (nf_queue_entry *)entry_mem;
  entry->state.hook = NF_INET_LOCAL_OUT;
  const struct {
    u32 mark;
    const in6_addr *daddr;
    net_device *out;
  } queued[] = {{0, nullptr, a.dev}, {7, nullptr, b.dev}, {0, &host_q, b.dev}};
  for (auto &r : queued) {
    skbuff *skb = make_packet(dst, 64);
    ASSERT_TRUE(skb);
    ipv6_hdr(skb)->daddr = host_p;
    afi->saveroute(skb, entry);
    if (r.mark) skb->mark = r.mark;
    if (r.daddr) ipv6_hdr(skb)->daddr = *r.daddr;
    EXPECT_EQ(afi->reroute(&init_net, skb, entry), 0);
    EXPECT_TRUE(skb_dst(skb)->dev == r.out);
    kfree_skb(skb);
  }
  // Other hooks keep no key and never re-route.
  entry->state.hook = NF_INET_POST_ROUTING;
  skbuff *skb = make_packet(dst, 64);
  ASSERT_TRUE(skb);
  ipv6_hdr(skb)->daddr = host_p;
  skb->mark = 7;
  EXPECT_EQ(afi->reroute(&init_net, skb, entry), 0);
  EXPECT_TRUE(skb_dst(skb)->dev == a.dev);
  kfree_skb(skb);

  // Strict filter lookups keep to the flow's output interface; others may
  // leave by another device when the interface has no route.
  const struct {
    bool strict;
    net_device *oif, *out;
  } lookups[] = {{true, b.dev, nullptr}, {true, a.dev, a.dev}, {false, b.dev, a.dev}};
  for (auto &l : lookups) {
    flow6 fs = {};
    fs.daddr = host_p;
    fs.saddr = a6(0x2001, 0xdb8, 1, 0, 2);
    fs.flowi6_oif = l.oif->ifindex;
    dst_entry *out = nullptr;
    int err = nf_ip6_route_flow(&init_net, &out, &fs, l.strict);
    EXPECT_EQ(err == 0, l.out != nullptr);
    EXPECT_TRUE(err ? out == nullptr : out && out->dev == l.out);
    if (!err && out) dst_release(out);
  }

  dst_release(dst);
  EXPECT_EQ(rule_msg(33, 1, 231, nullptr, 0, 60, 7), 0);
  EXPECT_EQ(del_route(p, 48, b.dev, 231), 0);
}

SELFTEST(ip6_route, proc_read_in_pieces_while_routes_change) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  route_dev d;
  ASSERT_TRUE(d.make("r6pr%d"));
  constexpr u16 N = 40;
  for (u16 i = 0; i < N; i++) ASSERT_TRUE(add_route(a6(0x2001, 0xdb8, (u16)(0x1000 + i)), 48, d.dev, 240) == 0);
  long fd = sys_open(U("/proc/net/ipv6_route"), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  static char text[65536];
  long total = 0;
  u16 next_delete = 1;
  for (;;) {
    long n = sys_read((unsigned)fd, U(text + total), 300);
    if (n <= 0) break;
    total += n;
    // Every odd route goes while the file is being read.
    if (next_delete < N) {
      EXPECT_EQ(del_route(a6(0x2001, 0xdb8, (u16)(0x1000 + next_delete)), 48, d.dev, 240), 0);
      next_delete = (u16)(next_delete + 2);
    }
    if (total > (long)sizeof(text) - 400) break;
  }
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  text[total] = 0;
  // Each surviving (even) route appears exactly once.
  for (u16 i = 0; i < N; i += 2) {
    char key[40];
    snprintf(key, sizeof key, "20010db8%04x00000000000000000000 30", 0x1000 + i);
    const char *first = strstr(text, key);
    EXPECT_TRUE(first != nullptr);
    if (first) EXPECT_TRUE(strstr(first + 1, key) == nullptr);
  }
  for (u16 i = 0; i < N; i += 2) EXPECT_EQ(del_route(a6(0x2001, 0xdb8, (u16)(0x1000 + i)), 48, d.dev, 240), 0);
}

SELFTEST(ip6_route, route_message_fuzz) {
  if (!routing_started()) SELFTEST_SKIP("IPv6 routing is not started");
  route_dev d;
  ASSERT_TRUE(d.make("r6fz%d"));
  u32 seed = 0x51ed270b;
  auto rnd = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  static const u16 flag_sets[] = {NLM_F_CREATE, NLM_F_CREATE | NLM_F_EXCL, NLM_F_CREATE | NLM_F_REPLACE, NLM_F_REPLACE,
                                  0};
  static const u8 types[] = {RTN_UNICAST, RTN_UNREACHABLE, RTN_PROHIBIT, RTN_BLACKHOLE, RTN_THROW, RTN_REFUSED,
                             RTN_LOCAL, 0, 13, 255};
  int done = 0;
  for (int i = 0; i < 600; i++) {
    u8 plen = (u8)(rnd() % 140);
    route6_msg m(rnd() % 4 ? RTM_NEWROUTE : RTM_DELROUTE, flag_sets[rnd() % 5], (u8)(250 + rnd() % 3),
                 types[rnd() % 10], plen);
    in6_addr dst = a6(0x2001, 0xdb8, (u16)(0xf000 + rnd() % 8), (u16)(rnd() % 4));
    m.attr(RTA_DST, &dst, (int)(rnd() % 17));
    u32 oif = rnd() % 3 ? (u32)d.dev->ifindex : rnd() % 50;
    if (rnd() % 4) m.attr(RTA_OIF, &oif, 4);
    if (rnd() % 3 == 0) {
      in6_addr gw = a6(0xfe80, 0, 0, 0, (u16)(1 + rnd() % 3));
      m.attr(RTA_GATEWAY, &gw, rnd() % 5 ? 16 : (int)(rnd() % 20));
    }
    if (rnd() % 4 == 0) {
      u32 metric = rnd() % 3 * 512;
      m.attr(RTA_PRIORITY, &metric, 4);
    }
    if (rnd() % 5 == 0) {
      // A multipath block of up to three next hops, sometimes cut short.
      alignas(4) u8 mp[96] = {};
      unsigned len = 0, hops = 1 + rnd() % 3;
      for (unsigned h = 0; h < hops; h++) {
        auto *nh = (rtnexthop *)(mp + len);
        nh->rtnh_ifindex = (s32)(rnd() % 4 ? d.dev->ifindex : 77);
        auto *a = (netlink_attr *)(mp + len + 8);
        a->nla_len = 20;
        a->nla_type = RTA_GATEWAY;
        in6_addr gw = a6(0xfe80, 0, 0, 0, (u16)(0x10 + rnd() % 4));
        memcpy(a + 1, &gw, 16);
        nh->rtnh_len = (u16)(rnd() % 6 ? 28 : rnd() % 40);
        len += 28;
      }
      m.attr(RTA_MULTIPATH, mp, (int)(rnd() % 5 ? len : rnd() % len));
    }
    if (rnd() % 6 == 0) {
      alignas(4) u8 mx[16];
      auto *a = (netlink_attr *)mx;
      a->nla_len = 8;
      a->nla_type = (u16)(rnd() % 20);
      u32 v = rnd() % 400;
      memcpy(mx + 4, &v, 4);
      m.attr(RTA_METRICS, mx, 8);
    }
    (void)m.send();
    done++;
  }
  EXPECT_EQ(done, 600);
  // What the device carried goes with it, without tripping the tree's checks.
  ip6_routes_device_down(&init_net, d.dev);
}
