// Multicast forwarding on test devices in the default table: copies out of
// several VIFs (descending, the lowest target keeping the packet itself),
// thresholds and the TTL, wrong-interface reports and their spacing, the
// (*,G) and (*,*) lookups, the unresolved queue's limits, upcall layout and
// expiry, looped-back copies, device removal, and tunnel VIFs made through
// a stand-in "tunl0".
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/igmp.h>
#include <veska/ipv4_rules.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/jiffies.h>
#include <veska/mroute.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/string.h>

#include "ipv4_test_net.h"
#include "netdev_test_dev.h"

namespace {

constexpr be32 net4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }
constexpr be32 SRC = net4(10, 233, 1, 2), GRP = net4(239, 5, 5, 5), GRP2 = net4(239, 6, 6, 6);

// The default table with the all-devices forwarding count raised for the
// case, and everything the case added removed again.
struct mr_fixture {
  ipmr_table *mrt = nullptr;
  sock *daemon = nullptr;
  socket *so = nullptr;
  mr_fixture() {
    mrt = ipmr_table_by_id(&init_net, RT_TABLE_MR_DEFAULT);
    if (!mrt || mrt->mroute_sk) {
      mrt = nullptr;
      return;
    }
    inet_devconf *all = ipv4_devconf_all(&init_net);
    all->data[IPV4_DEVCONF_MC_FORWARDING - 1]++;
  }
  // A raw IGMP socket standing in for the daemon: upcalls queue on it.
  bool with_daemon() {
    if (sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_IGMP, &so)) return false;
    daemon = so->sk;
    mrt->mroute_sk = daemon;
    return true;
  }
  int upcalls() const { return daemon ? (int)daemon->sk_receive_queue.qlen : 0; }
  skbuff *upcall() { return daemon ? skb_dequeue(&daemon->sk_receive_queue) : nullptr; }
  ~mr_fixture() {
    if (!mrt) return;
    mrt->mroute_sk = nullptr;
    {
      rtnl_guard g;
      ipmr_table_clean(mrt, true);
    }
    mrt->mroute_do_assert = false;
    inet_devconf *all = ipv4_devconf_all(&init_net);
    all->data[IPV4_DEVCONF_MC_FORWARDING - 1]--;
    if (so) sock_release(so);
  }
};

int vif_on(ipmr_table *mrt, int i, net_device *dev) {
  ipmr_vif_control v = {};
  v.vifc_vifi = (u16)i;
  v.vifc_flags = VIFF_USE_IFINDEX;
  v.vifc_lcl_ifindex = dev->ifindex;
  rtnl_guard g;
  return ipmr_vif_add(&init_net, mrt, &v, true);
}

// An entry with TTL thresholds on the given VIFs (ttl 1 each).
struct vif_list {
  int v[4];
  int n;
};
int entry(ipmr_table *mrt, be32 origin, be32 group, int parent, vif_list outs, u8 ttl = 1) {
  ipmr_cache_control m = {};
  m.mfcc_origin = origin;
  m.mfcc_mcastgrp = group;
  m.mfcc_parent = (u16)parent;
  for (int i = 0; i < outs.n; i++) m.mfcc_ttls[outs.v[i]] = ttl;
  rtnl_guard g;
  return ipmr_cache_add(&init_net, mrt, &m, true, -1);
}

// A packet received on dev, routed by input routing: its route is the
// multicast route whose input is multicast forwarding.
skbuff *rx(net_device *dev, be32 saddr, be32 daddr, u8 ttl, const u8 *opts = nullptr, unsigned optlen = 0) {
  skbuff *skb = ipv4_test_packet(saddr, daddr, 60, 0, ttl, opts, optlen);
  if (!skb) return nullptr;
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb->packet_class = PACKET_MULTICAST;
  if (ip_route_input_noref(skb, daddr, saddr, 0, dev)) {
    kfree_skb(skb);
    return nullptr;
  }
  return skb;
}

const iphdr *frame_ip(const skbuff *f) { return (const iphdr *)(f->data + 14); }

}  // namespace

SELFTEST(ipmr, copies_descend_and_the_lowest_target_keeps_the_packet) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("IPv4 is not started");
  mr_fixture fx;
  if (!fx.mrt) SELFTEST_SKIP("the default table is in use");
  ipv4_test_dev in("mri%d", 40, "10.233.1.1", 24), o0("mra%d", 41, "10.233.2.1", 24),
      o2("mrb%d", 42, "10.233.3.1", 24), o5("mrc%d", 43, "10.233.4.1", 24);
  ASSERT_TRUE(in.dev && o0.dev && o2.dev && o5.dev);
  ASSERT_TRUE(vif_on(fx.mrt, 1, in.dev) == 0 && vif_on(fx.mrt, 0, o0.dev) == 0 && vif_on(fx.mrt, 2, o2.dev) == 0 &&
              vif_on(fx.mrt, 5, o5.dev) == 0);
  EXPECT_EQ(fx.mrt->maxvif, 6);
  ASSERT_TRUE(entry(fx.mrt, SRC, GRP, 1, {{0, 2, 5}, 3}) == 0);
  ipmr_cache_entry *c = ipmr_cache_lookup(fx.mrt, SRC, GRP);
  ASSERT_TRUE(c != nullptr);
  EXPECT_EQ(c->mfc_un.res.minvif, 0);
  EXPECT_EQ(c->mfc_un.res.maxvif, 6);

  skbuff *p = rx(in.dev, SRC, GRP, 3);
  ASSERT_TRUE(p != nullptr);
  EXPECT_TRUE(skb_dst(p)->input == ipmr_input);
  EXPECT_EQ(skb_dst(p)->input(p), 0);
  ASSERT_TRUE(o0.sent() == 1 && o2.sent() == 1 && o5.sent() == 1);
  // VIFs 5 and 2 got clones, VIF 0 the packet itself.
  EXPECT_TRUE(o0.frame(0) == p);
  EXPECT_TRUE(o2.frame(0) != p && o5.frame(0) != p);
  ipv4_test_dev *outs[] = {&o0, &o2, &o5};
  for (ipv4_test_dev *d : outs) {
    const iphdr *h = frame_ip(d->frame(0));
    EXPECT_EQ((int)h->ttl, 2);
    EXPECT_TRUE(ipv4_header_ok(h));
    // Multicast frames go to the group's link-layer address.
    EXPECT_EQ((int)d->frame(0)->data[0], 0x01);
  }
  EXPECT_EQ(in.sent(), 0);

  // TTL 1 does not pass a threshold of 1: counted, sent nowhere.
  p = rx(in.dev, SRC, GRP, 1);
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(ipmr_input(p), 0);
  EXPECT_EQ(o0.sent() + o2.sent() + o5.sent(), 3);
  EXPECT_EQ(c->mfc_un.res.pkt, 2u);
  EXPECT_EQ(c->mfc_un.res.bytes, 120u);
  EXPECT_EQ(fx.mrt->vif_table[1].pkt_in, 2u);
  EXPECT_EQ(fx.mrt->vif_table[0].pkt_out, 1u);
  EXPECT_EQ(fx.mrt->vif_table[5].bytes_out, 60u);

  // A forwarded copy looped back to the host is never forwarded again.
  p = rx(in.dev, SRC, GRP, 9);
  ASSERT_TRUE(p != nullptr);
  ip_params(p)->flags |= IPSKB_FORWARDED;
  EXPECT_EQ(ipmr_input(p), 0);
  EXPECT_EQ(o0.sent() + o2.sent() + o5.sent(), 3);
  EXPECT_EQ(c->mfc_un.res.pkt, 2u);
}

namespace {

// One packet from SRC to the group through `in`, forwarded as the receive
// softirq would: with bottom halves off.
bool forward_in_softirq(net_device *in, be32 group) {
  skbuff *p = rx(in, SRC, group, 9);
  if (!p) return false;
  bh_guard g;
  return ipmr_input(p) == 0;
}

}  // namespace

// A copy's output route is resolved once for a VIF, group and TOS and kept
// until anything the resolution reads changes: another group, a flush of
// the routes, joining the group on the output device (which makes the
// route local) and deleting the VIF (which lets the route go).
SELFTEST(ipmr, copies_keep_their_route_until_it_changes) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("IPv4 is not started");
  mr_fixture fx;
  if (!fx.mrt) SELFTEST_SKIP("the default table is in use");
  ipv4_test_dev in("mrr%d", 53, "10.233.15.1", 24), out("mrs%d", 54, "10.233.16.1", 24);
  ASSERT_TRUE(in.dev && out.dev);
  ASSERT_TRUE(vif_on(fx.mrt, 0, in.dev) == 0 && vif_on(fx.mrt, 1, out.dev) == 0);
  ASSERT_TRUE(entry(fx.mrt, SRC, GRP, 0, {{1}, 1}) == 0 && entry(fx.mrt, SRC, GRP2, 0, {{1}, 1}) == 0);
  ipmr_vif *v = &fx.mrt->vif_table[1];

  // Outside a softirq nothing is kept.
  skbuff *p = rx(in.dev, SRC, GRP, 9);
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(ipmr_input(p), 0);
  EXPECT_TRUE(v->copy_route == nullptr);

  ASSERT_TRUE(forward_in_softirq(in.dev, GRP));
  ip_dst *first = v->copy_route;
  ASSERT_TRUE(first != nullptr);
  EXPECT_TRUE(first->dst.dev == out.dev);
  EXPECT_EQ(first->flags & (RTCF_MULTICAST | RTCF_LOCAL), RTCF_MULTICAST);
  ASSERT_TRUE(forward_in_softirq(in.dev, GRP));
  EXPECT_TRUE(v->copy_route == first);
  EXPECT_EQ(out.sent(), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ((int)frame_ip(out.frame(i))->ttl, 8);
    EXPECT_TRUE(ipv4_header_ok(frame_ip(out.frame(i))));
  }
  EXPECT_EQ(v->pkt_out, 3u);

  // Another group resolves again.
  ASSERT_TRUE(forward_in_softirq(in.dev, GRP2));
  EXPECT_TRUE(v->copy_route != first && v->copy_route != nullptr);
  EXPECT_TRUE(v->copy_group == GRP2);
  EXPECT_EQ(frame_ip(out.frame(3))->daddr.raw, GRP2.raw);

  // So does every route change.
  ip_dst *before = v->copy_route;
  ip_route_flush_cache(&init_net);
  ASSERT_TRUE(forward_in_softirq(in.dev, GRP2));
  EXPECT_TRUE(v->copy_route != before);

  // Joining the group on the output device makes the copy's route local,
  // as a new resolution gives it.
  in_device *out_in = __in_dev_get_rtnl(out.dev);
  {
    rtnl_guard g;
    ip_mc_inc_group(out_in, GRP2);
  }
  ASSERT_TRUE(forward_in_softirq(in.dev, GRP2));
  ASSERT_TRUE(v->copy_route != nullptr);
  EXPECT_EQ(v->copy_route->flags & (RTCF_MULTICAST | RTCF_LOCAL), RTCF_MULTICAST | RTCF_LOCAL);
  {
    rtnl_guard g;
    ip_mc_dec_group(out_in, GRP2);
  }
  ASSERT_TRUE(forward_in_softirq(in.dev, GRP2));
  ASSERT_TRUE(v->copy_route != nullptr);
  EXPECT_EQ(v->copy_route->flags & (RTCF_MULTICAST | RTCF_LOCAL), RTCF_MULTICAST);
  EXPECT_EQ(v->pkt_out, 7u);

  // Deleting the VIF lets the kept route go.
  {
    rtnl_guard g;
    EXPECT_EQ(ipmr_vif_delete(fx.mrt, 1, 0, nullptr), 0);
  }
  EXPECT_TRUE(v->copy_route == nullptr);
}

SELFTEST(ipmr, wrong_interface_reports_are_spaced) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("IPv4 is not started");
  mr_fixture fx;
  if (!fx.mrt) SELFTEST_SKIP("the default table is in use");
  ASSERT_TRUE(fx.with_daemon());
  ipv4_test_dev a("mrw%d", 44, "10.233.5.1", 24), b("mrx%d", 45, "10.233.6.1", 24);
  ASSERT_TRUE(a.dev && b.dev);
  ASSERT_TRUE(vif_on(fx.mrt, 0, a.dev) == 0 && vif_on(fx.mrt, 1, b.dev) == 0);
  ASSERT_TRUE(entry(fx.mrt, net4(10, 233, 5, 2), GRP, 0, {{1}, 1}) == 0);
  ipmr_cache_entry *c = ipmr_cache_lookup(fx.mrt, net4(10, 233, 5, 2), GRP);
  ASSERT_TRUE(c != nullptr);

  // Without the assert flag: counted, not reported.
  skbuff *p = rx(b.dev, net4(10, 233, 5, 2), GRP, 5);
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(ipmr_input(p), 0);
  EXPECT_EQ(c->mfc_un.res.wrong_if, 1u);
  EXPECT_EQ(fx.upcalls(), 0);
  EXPECT_EQ(a.sent() + b.sent(), 0);

  fx.mrt->mroute_do_assert = true;
  for (int i = 0; i < 2; i++) {
    p = rx(b.dev, net4(10, 233, 5, 2), GRP, 5);
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(ipmr_input(p), 0);
  }
  EXPECT_EQ(c->mfc_un.res.wrong_if, 3u);
  ASSERT_TRUE(fx.upcalls() == 1);
  skbuff *u = fx.upcall();
  EXPECT_EQ(u->len, 28u);
  EXPECT_EQ((int)u->data[8], IGMPMSG_WRONGVIF);
  EXPECT_EQ((int)u->data[9], 0);
  EXPECT_EQ((int)u->data[10], 1);
  EXPECT_EQ((int)u->data[20], IGMPMSG_WRONGVIF);
  kfree_skb(u);
  // 3 s after the last report another one goes out.
  c->mfc_un.res.last_assert = jiffies - IPMR_ASSERT_GAP - 1;
  p = rx(b.dev, net4(10, 233, 5, 2), GRP, 5);
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(ipmr_input(p), 0);
  EXPECT_EQ(fx.upcalls(), 1);
}

namespace {

int ipmr_rule_msg(int type, u8 action, u32 pref) {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(fib_rule_hdr), NLM_F_REQUEST | NLM_F_CREATE);
  auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = RTNL_FAMILY_IPMR;
  frh->action = action;
  (void)nla_put_u32(skb, FRA_PRIORITY, pref);
  nlmsg_end(skb, nlh);
  int err;
  {
    rtnl_guard g;
    err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh) : fib_nl_delrule(skb, nlh);
  }
  kfree_skb(skb);
  return err;
}

int table_of_packet(ipmr_table **mrt) {
  flow4 fl4 = {};
  fl4.daddr = net4(239, 1, 1, 1);
  fl4.saddr = net4(10, 1, 1, 2);
  fl4.flowi4_iif = 2;
  rcu_read_guard rcu;
  return ipmr_table_lookup(&init_net, &fl4, mrt);
}

}  // namespace

// A packet's table comes from the family's rules: a rule added in front of
// the default one decides at once, and removing it gives the default back.
SELFTEST(ipmr, table_follows_the_rules) {
  ipmr_table *def = ipmr_table_by_id(&init_net, RT_TABLE_MR_DEFAULT);
  if (!def) SELFTEST_SKIP("multicast routing is not started");
  ipmr_table *mrt = nullptr;
  EXPECT_EQ(table_of_packet(&mrt), 0);
  EXPECT_TRUE(mrt == def);
  ASSERT_TRUE(ipmr_rule_msg(RTM_NEWRULE, FR_ACT_UNREACHABLE, 100) == 0);
  mrt = nullptr;
  EXPECT_EQ(table_of_packet(&mrt), -ENETUNREACH);
  EXPECT_EQ(ipmr_rule_msg(RTM_DELRULE, FR_ACT_UNREACHABLE, 100), 0);
  EXPECT_EQ(table_of_packet(&mrt), 0);
  EXPECT_TRUE(mrt == def);
}

SELFTEST(ipmr, wildcard_lookups) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("IPv4 is not started");
  mr_fixture fx;
  if (!fx.mrt) SELFTEST_SKIP("the default table is in use");
  ipv4_test_dev d0("mrl%d", 46, "10.233.7.1", 24), d1("mrm%d", 47, "10.233.8.1", 24),
      d2("mrn%d", 48, "10.233.9.1", 24), d3("mro%d", 53, "10.233.15.1", 24);
  ASSERT_TRUE(d0.dev && d1.dev && d2.dev && d3.dev);
  ASSERT_TRUE(vif_on(fx.mrt, 0, d0.dev) == 0 && vif_on(fx.mrt, 1, d1.dev) == 0 && vif_on(fx.mrt, 2, d2.dev) == 0 &&
              vif_on(fx.mrt, 3, d3.dev) == 0);
  // The (*,*) entry lists its upstream VIF 0 and VIF 1; the (*,G) entry
  // comes from VIF 1 and goes to VIF 2.
  ASSERT_TRUE(entry(fx.mrt, be32{}, be32{}, 0, {{0, 1}, 2}) == 0);
  ASSERT_TRUE(entry(fx.mrt, be32{}, GRP, 1, {{2}, 1}) == 0);
  ipmr_cache_entry *any = ipmr_cache_lookup(fx.mrt, be32{}, be32{}), *star_g = ipmr_cache_lookup(fx.mrt, be32{}, GRP);
  ASSERT_TRUE(any && star_g);
  struct {
    be32 group;
    int vif;
    ipmr_cache_entry *want;
  } cases[] = {
      {GRP, 2, star_g},    // listed by the (*,G) entry
      {GRP, 0, star_g},    // not listed, but the (*,*) entry of its parent lists VIF 0
      {GRP, 3, nullptr},   // listed by neither
      {GRP2, 1, any},      // no (*,G): the (*,*) entry for VIF 1
      {GRP2, 2, nullptr},  // which does not list VIF 2
      {be32{}, 0, any},    // group 0 asks for the (*,*) entry at once
  };
  for (auto &k : cases) EXPECT_TRUE(ipmr_cache_lookup_any(fx.mrt, k.group, k.vif) == k.want);
  EXPECT_TRUE(ipmr_cache_lookup_any_parent(fx.mrt, 1) == any);
  EXPECT_TRUE(ipmr_cache_lookup_any_parent(fx.mrt, 2) == nullptr);

  // Wildcard-source forwarding never sends back out of the arrival VIF:
  // from VIF 1 the (*,G) entry sends on VIF 2 only.
  skbuff *p = rx(d1.dev, net4(10, 233, 8, 9), GRP, 4);
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(ipmr_input(p), 0);
  EXPECT_EQ(d2.sent(), 1);
  EXPECT_EQ(d1.sent() + d0.sent(), 0);
  // The (*,*) entry sends upstream only: from VIF 1 to its parent, VIF 0.
  d2.clear();
  p = rx(d1.dev, net4(10, 233, 8, 9), GRP2, 4);
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(ipmr_input(p), 0);
  EXPECT_EQ(d0.sent(), 1);
  EXPECT_EQ(d1.sent() + d2.sent() + d3.sent(), 0);
}

SELFTEST(ipmr, unresolved_queue_limits_upcalls_and_expiry) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("IPv4 is not started");
  mr_fixture fx;
  if (!fx.mrt) SELFTEST_SKIP("the default table is in use");
  ASSERT_TRUE(fx.with_daemon());
  ipv4_test_dev a("mru%d", 49, "10.233.10.1", 24), b("mrv%d", 50, "10.233.11.1", 24);
  ASSERT_TRUE(a.dev && b.dev);
  ASSERT_TRUE(vif_on(fx.mrt, 0, a.dev) == 0 && vif_on(fx.mrt, 1, b.dev) == 0);
  const be32 s = net4(10, 233, 10, 2);

  // Four packets wait on one (S,G); the fifth is refused. One upcall.
  for (int i = 0; i < 5; i++) {
    skbuff *p = rx(a.dev, s, GRP, 3);
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(ipmr_input(p), i < 4 ? 0 : -ENOBUFS);
  }
  ASSERT_TRUE(fx.upcalls() == 1);
  skbuff *u = fx.upcall();
  const u8 *m = u->data;
  EXPECT_EQ(u->len, 28u);
  EXPECT_EQ((int)(m[2] << 8 | m[3]), 28);
  EXPECT_EQ((int)m[8], IGMPMSG_NOCACHE);
  EXPECT_EQ((int)m[9], 0);
  EXPECT_EQ((int)m[10], 0);
  EXPECT_EQ(memcmp(m + 12, &s, 4), 0);
  EXPECT_EQ(memcmp(m + 16, &GRP, 4), 0);
  kfree_skb(u);
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 1);

  // A header with options (router alert, 24 bytes) gives a 32-byte upcall;
  // nine more (S,G) fill the queue, and the eleventh is refused.
  const u8 ra[4] = {0x94, 0x04, 0x00, 0x00};
  for (int i = 1; i <= 10; i++) {
    skbuff *p = rx(a.dev, net4(10, 233, 10, (u8)(10 + i)), GRP, 3, i == 1 ? ra : nullptr, i == 1 ? 4 : 0);
    ASSERT_TRUE(p != nullptr);
    if (i == 1) ip_params(p)->opt.router_alert = 0;  // not taken by router-alert sockets
    EXPECT_EQ(ipmr_queue_unresolved(fx.mrt, 0, p), i < 10 ? 0 : -ENOBUFS);
  }
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 10);
  ASSERT_TRUE(fx.upcalls() == 9);
  u = fx.upcall();
  EXPECT_EQ(u->len, 32u);
  EXPECT_EQ((int)(u->data[2] << 8 | u->data[3]), 32);
  EXPECT_EQ((int)u->data[0], 0x46);
  kfree_skb(u);
  skb_queue_purge(&fx.daemon->sk_receive_queue);

  // Installing the entry replays the queued packets out of VIF 1.
  ASSERT_TRUE(entry(fx.mrt, s, GRP, 0, {{1}, 1}) == 0);
  EXPECT_EQ(b.sent(), 4);
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 9);
  EXPECT_EQ((int)frame_ip(b.frame(0))->ttl, 2);

  // Expiry: entries whose time is up go; the timer comes back for the rest.
  ipmr_cache_entry *c;
  int k = 0;
  list_for_each_entry (c, &fx.mrt->mfc_unres_queue, list)
    if (k++ % 2 == 0) c->mfc_un.unres.expires = jiffies - 1;
  ipmr_unresolved_expire((unsigned long)fx.mrt);
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 4);
  EXPECT_TRUE(timer_pending(&fx.mrt->ipmr_expire_timer));
  list_for_each_entry (c, &fx.mrt->mfc_unres_queue, list) c->mfc_un.unres.expires = jiffies - 1;
  ipmr_unresolved_expire((unsigned long)fx.mrt);
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 0);
  EXPECT_TRUE(list_empty(&fx.mrt->mfc_unres_queue));
}

SELFTEST(ipmr, unregistering_a_device_removes_its_vifs) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("IPv4 is not started");
  mr_fixture fx;
  if (!fx.mrt) SELFTEST_SKIP("the default table is in use");
  ipmr_table *other;
  {
    rtnl_guard g;
    other = ipmr_table_by_id(&init_net, 77);
    if (!other) other = ipmr_table_create(&init_net, 77);
  }
  ASSERT_TRUE(other != nullptr);
  ipv4_test_dev keep("mrk%d", 51, "10.233.12.1", 24);
  ASSERT_TRUE(keep.dev && vif_on(fx.mrt, 0, keep.dev) == 0);
  {
    ipv4_test_dev gone("mrg%d", 52, "10.233.13.1", 24);
    ASSERT_TRUE(gone.dev);
    ASSERT_TRUE(vif_on(fx.mrt, 3, gone.dev) == 0 && vif_on(other, 4, gone.dev) == 0);
    in_device *in_dev = __in_dev_get_rtnl(gone.dev);
    EXPECT_EQ(ipv4_devconf_get(in_dev, IPV4_DEVCONF_MC_FORWARDING), 2);
    EXPECT_EQ(fx.mrt->maxvif, 4);
  }
  EXPECT_TRUE(fx.mrt->vif_table[3].dev == nullptr);
  EXPECT_EQ(fx.mrt->maxvif, 1);
  EXPECT_TRUE(other->vif_table[4].dev == nullptr);
  EXPECT_EQ(other->maxvif, 0);
  EXPECT_TRUE(fx.mrt->vif_table[0].dev == keep.dev);
}

namespace {

// A stand-in for the tunnel driver: "tunl0" makes and removes test devices
// named by the tunnel record it is given.
net_device *made_tunnel;
ip_tunnel_parm last_parm;

int tunl_ioctl(net_device *, void *arg, int cmd) {
  auto *ifr = (ifreq *)arg;
  auto *p = (ip_tunnel_parm *)(uintptr_t)ifr->u.ifru_data;
  last_parm = *p;
  if (cmd == SIOCADDTUNNEL) {
    made_tunnel = test_netdev_alloc(p->name);
    if (!made_tunnel) return -ENOMEM;
    made_tunnel->destructor = free_netdev;
    int err = register_netdevice(made_tunnel);
    if (err) {
      free_netdev(made_tunnel);
      made_tunnel = nullptr;
    }
    return err;
  }
  if (cmd == SIOCDELTUNNEL) {
    net_device *dev = __dev_get_by_name(&init_net, p->name);
    if (!dev) return -ENODEV;
    unregister_netdevice(dev);
    return 0;
  }
  return -EINVAL;
}

net_device_ops tunl_ops;

}  // namespace

SELFTEST(ipmr, tunnel_vifs_through_tunl0) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("IPv4 is not started");
  mr_fixture fx;
  if (!fx.mrt) SELFTEST_SKIP("the default table is in use");
  ipmr_vif_control v = {};
  v.vifc_vifi = 5;
  v.vifc_flags = VIFF_TUNNEL;
  v.vifc_lcl_addr = net4(10, 233, 14, 1);
  v.vifc_rmt_addr = net4(10, 233, 14, 2);
  if (__dev_get_by_name(&init_net, "tunl0")) SELFTEST_SKIP("a tunnel driver is loaded");
  {
    rtnl_guard g;
    EXPECT_EQ(ipmr_vif_add(&init_net, fx.mrt, &v, true), -ENOBUFS);
  }
  tunl_ops = test_netdev_ops;
  tunl_ops.ndo_do_ioctl = tunl_ioctl;
  net_device *tunl = test_netdev_register("tunl0", true, true, 1, &tunl_ops);
  ASSERT_TRUE(tunl != nullptr);
  {
    rtnl_guard g;
    EXPECT_EQ(ipmr_vif_add(&init_net, fx.mrt, &v, true), 0);
  }
  ASSERT_TRUE(made_tunnel != nullptr);
  EXPECT_STREQ(made_tunnel->name, "dvmrp5");
  EXPECT_EQ((int)last_parm.iph[0], 0x45);
  EXPECT_EQ((int)last_parm.iph[9], IPPROTO_IPIP);
  EXPECT_EQ(memcmp(&last_parm.iph[12], &v.vifc_lcl_addr, 4), 0);
  EXPECT_EQ(memcmp(&last_parm.iph[16], &v.vifc_rmt_addr, 4), 0);
  EXPECT_TRUE(fx.mrt->vif_table[5].dev == made_tunnel);
  EXPECT_TRUE(made_tunnel->flags & IFF_UP);
  EXPECT_TRUE(made_tunnel->flags & IFF_MULTICAST);
  in_device *in_dev = __in_dev_get_rtnl(made_tunnel);
  ASSERT_TRUE(in_dev != nullptr);
  EXPECT_EQ(ipv4_devconf_get(in_dev, IPV4_DEVCONF_RP_FILTER), 0);
  EXPECT_EQ(in_dev->cnf.state, IPV4_DEVCONF_ALL_SET);
  // Deleting the VIF unregisters its tunnel device.
  {
    rtnl_guard g;
    EXPECT_EQ(ipmr_vif_delete(fx.mrt, 5, 0, nullptr), 0);
  }
  EXPECT_TRUE(__dev_get_by_name(&init_net, "dvmrp5") == nullptr);
  made_tunnel = nullptr;
  test_netdev_destroy(tunl);
}
