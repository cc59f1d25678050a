// Bridge multicast snooping with test devices as ports: IGMP reports,
// leaves and queries fed to the snooping code, the querier election and
// router ports, every timer with short settings, multicast to unicast, the
// table limits and rebuilds, port and bridge life, and the exported
// questions no program asks.
#include <veska/addrconf.h>
#include <veska/checksum.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/inet.h>
#include <veska/ip.h>
#include <veska/jiffies.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "../../net/bridge/br_private.h"
#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

int made;

struct rig {
  net_device *br, *a, *b;
  br_bridge *brr;
  br_port *pa, *pb;
};

// A running bridge "brmcN" with two running test ports, both forwarding.
bool make_rig(rig *r) {
  char name[IFNAMSIZ] = "brmc";
  int n = made++;
  name[4] = (char)('0' + n / 10 % 10);
  name[5] = (char)('0' + n % 10);
  name[6] = 0;
  if (br_bridge_create(&init_net, name)) return false;
  r->a = test_netdev_register("brma%d", true);
  r->b = test_netdev_register("brmb%d", true);
  if (!r->a || !r->b) return false;
  const u8 ma[6] = {0x02, 0, 0, 0x0c, (u8)n, 1}, mb[6] = {0x02, 0, 0, 0x0c, (u8)n, 2};
  memcpy(r->a->dev_addr, ma, 6);
  memcpy(r->b->dev_addr, mb, 6);
  rtnl_guard g;
  r->br = __dev_get_by_name(&init_net, name);
  if (!r->br || dev_open(r->br)) return false;
  r->brr = br_of(r->br);
  if (br_port_add(r->brr, r->a) || br_port_add(r->brr, r->b)) return false;
  r->pa = br_port_get_rtnl(r->a);
  r->pb = br_port_get_rtnl(r->b);
  return r->pa->state == BR_STATE_FORWARDING && r->pb->state == BR_STATE_FORWARDING;
}

void drop_rig(rig *r) {
  {
    rtnl_guard g;
    if (r->br) br_bridge_delete(r->br, nullptr);
  }
  rcu_barrier();
  net_device *devs[2] = {r->a, r->b};
  for (net_device *d : devs) {
    if (!d) continue;
    test_netdev_sent_free(d);
    test_netdev_destroy(d);
  }
}

u32 ip4(u8 a, u8 b, u8 c, u8 d) { return (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d; }

// An IPv4 frame on `dev` as the receive core hands it on: the Ethernet
// header pulled, the network header at the data. The IP header carries the
// router-alert option; both checksums are right.
skbuff *igmp_frame(net_device *dev, const u8 *src, u32 saddr, u32 daddr, const u8 *igmp, unsigned len) {
  skbuff *skb = alloc_skb(128 + len, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 16);
  u8 *f = skb_put(skb, 14 + 24 + len);
  memset(f, 0, 14 + 24);
  be32 d = cpu_to_be32(daddr);
  f[0] = 0x01;
  f[1] = 0x00;
  f[2] = 0x5e;
  memcpy(f + 3, (const u8 *)&d + 1, 3);
  f[3] &= 0x7f;
  memcpy(f + 6, src, 6);
  f[12] = 0x08;
  iphdr *iph = (iphdr *)(f + 14);
  iph->version_ihl = 0x46;
  iph->tos = 0xc0;
  iph->tot_len = cpu_to_be16((u16)(24 + len));
  iph->ttl = 1;
  iph->protocol = 2;
  iph->saddr = cpu_to_be32(saddr);
  iph->daddr = d;
  u8 *opt = f + 14 + 20;
  opt[0] = 0x94;
  opt[1] = 4;
  iph->check = cpu_to_be16(ip_fast_csum(iph, 6));
  u8 *m = f + 14 + 24;
  memcpy(m, igmp, len);
  m[2] = m[3] = 0;
  u16 c = csum_fold(csum_partial(m, len, 0));
  m[2] = (u8)(c >> 8);
  m[3] = (u8)c;
  skb->dev = dev;
  skb->mac_header = (u16)(f - skb->head);
  skb_pull(skb, 14);
  skb->network_header = (u16)(skb->data - skb->head);
  skb->protocol = cpu_to_be16(0x0800);
  skb->packet_class = PACKET_MULTICAST;
  return skb;
}

// Snoops one IGMP message arriving on port `p` (or sent by the bridge
// with none); br_multicast_rcv's answer.
int snoop(rig *r, br_port *p, const u8 *src, u32 saddr, u32 daddr, const u8 *igmp, unsigned len,
          br_input_cb *cb_out = nullptr) {
  skbuff *skb = igmp_frame(p ? p->dev : r->br, src, saddr, daddr, igmp, len);
  if (!skb) return -12345;
  int res;
  {
    bh_guard b;
    rcu_read_guard g;
    res = br_multicast_rcv(r->brr, p, skb, 0);
  }
  if (cb_out) *cb_out = *BR_INPUT_SKB_CB(skb);
  kfree_skb(skb);
  return res;
}

void put32(u8 *p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

// IGMPv1/v2 message of `type` for `group`.
int v2(rig *r, br_port *p, const u8 *src, u8 type, u32 group, u8 code = 0, br_input_cb *cb = nullptr) {
  u8 m[8] = {type, code};
  put32(m + 4, group);
  u32 daddr = type == 0x11 ? (group ? group : ip4(224, 0, 0, 1)) : type == 0x17 ? ip4(224, 0, 0, 2) : group;
  return snoop(r, p, src, ip4(10, 0, 0, 9), daddr, m, 8, cb);
}

br_mdb_entry *entry_of(rig *r, u32 group) {
  br_group_addr g = {};
  g.u.ip4 = cpu_to_be32(group);
  g.proto = cpu_to_be16(0x0800);
  rcu_read_guard rg;
  return br_mdb_ip_get(r->brr->mdb, &g);
}

int members(rig *r, u32 group, br_port *p = nullptr) {
  br_mdb_entry *mp = entry_of(r, group);
  int n = 0;
  for (br_port_group *pg = mp ? mp->ports : nullptr; pg; pg = pg->next)
    if (!p || pg->port == p) n++;
  return n;
}

const u8 host1[6] = {0x02, 0, 0, 0x0d, 0, 1}, host2[6] = {0x02, 0, 0, 0x0d, 0, 2};

// A general query from `saddr` with code `code`, of IGMPv2 (8 bytes) or
// IGMPv3 (12 bytes, optionally one source) form.
int query(rig *r, br_port *p, u32 saddr, u8 code, unsigned len = 8, u16 nsrcs = 0, u32 group = 0) {
  u8 m[16] = {0x11, code};
  put32(m + 4, group);
  m[10] = (u8)(nsrcs >> 8);
  m[11] = (u8)nsrcs;
  return snoop(r, p, host1, saddr, group ? group : ip4(224, 0, 0, 1), m, len);
}

// An entry for `group` made the way snooping makes one for port A.
int add_entry(rig *r, u32 group) {
  br_group_addr key = {};
  key.u.ip4 = cpu_to_be32(group);
  key.proto = cpu_to_be16(0x0800);
  br_mc_guard g(r->brr);
  br_mdb_entry *mp = br_multicast_get_entry(r->brr, r->pa, &key);
  return IS_ERR(mp) ? (int)PTR_ERR(mp) : 0;
}

void forget_querier(br_bridge *br) {
  del_timer(&br->ip4_other_query.timer);
  br->ip4_querier.addr.u.ip4 = be32{};
}

}  // namespace

SELFTEST(bridge_mcast, reports_and_leaves) {
  rig r = {};
  ASSERT_TRUE(make_rig(&r));
  br_bridge *br = r.brr;
  br_input_cb cb;
  // Link-local groups make no entry; a v2 report goes to routers only.
  EXPECT_EQ(v2(&r, r.pa, host1, 0x16, ip4(224, 0, 0, 251), 0, &cb), 0);
  EXPECT_TRUE(entry_of(&r, ip4(224, 0, 0, 251)) == nullptr);
  EXPECT_EQ(v2(&r, r.pa, host1, 0x16, ip4(239, 1, 1, 1), 0, &cb), 0);
  EXPECT_EQ(cb.igmp, 0x16);
  EXPECT_EQ(cb.mrouters_only, 1);
  EXPECT_EQ(members(&r, ip4(239, 1, 1, 1), r.pa), 1);
  EXPECT_EQ(v2(&r, r.pa, host1, 0x12, ip4(239, 1, 1, 1)), 0);
  EXPECT_EQ(members(&r, ip4(239, 1, 1, 1)), 1);
  // Data to a group: not IGMP, marked for routers unless link-local.
  {
    u8 udp[8] = {};
    skbuff *skb = igmp_frame(r.a, host1, ip4(10, 0, 0, 9), ip4(239, 1, 1, 1), udp, 8);
    ASSERT_TRUE(skb);
    ((iphdr *)skb->data)->protocol = 17;
    iphdr *iph = (iphdr *)skb->data;
    iph->check = be16{};
    iph->check = cpu_to_be16(ip_fast_csum(iph, 6));
    bh_guard b;
    rcu_read_guard g;
    EXPECT_EQ(br_multicast_rcv(br, r.pa, skb, 0), 0);
    EXPECT_EQ(BR_INPUT_SKB_CB(skb)->mrouters_only, 1);
    EXPECT_EQ(BR_INPUT_SKB_CB(skb)->igmp, 0);
    EXPECT_TRUE(br_mdb_get(br, skb, 0) == entry_of(&r, ip4(239, 1, 1, 1)));
    kfree_skb(skb);
  }

  // IGMPv3: types 1..6 taken, 1 and 3 without sources leave; a record
  // count past the data is refused.
  {
    u8 m[8 + 4 * 8] = {0x22};
    m[7] = 4;
    u8 *rec = m + 8;
    const u8 types[4] = {2, 7, 4, 5};
    for (int i = 0; i < 4; i++, rec += 8) {
      rec[0] = types[i];
      put32(rec + 4, ip4(239, 1, 2, (u8)(1 + i)));
    }
    EXPECT_EQ(snoop(&r, r.pb, host2, ip4(10, 0, 0, 8), ip4(224, 0, 0, 22), m, sizeof m, &cb), 0);
    EXPECT_EQ(cb.mrouters_only, 0);
    EXPECT_EQ(members(&r, ip4(239, 1, 2, 1), r.pb), 1);
    EXPECT_TRUE(entry_of(&r, ip4(239, 1, 2, 2)) == nullptr);
    EXPECT_EQ(members(&r, ip4(239, 1, 2, 3), r.pb), 1);
    EXPECT_EQ(members(&r, ip4(239, 1, 2, 4), r.pb), 1);
    // A v3 report for a link-local group makes no entry either.
    u8 ll[16] = {0x22};
    ll[7] = 1;
    ll[8] = 2;
    put32(ll + 12, ip4(224, 0, 0, 9));
    EXPECT_EQ(snoop(&r, r.pb, host2, ip4(10, 0, 0, 8), ip4(224, 0, 0, 22), ll, sizeof ll), 0);
    EXPECT_TRUE(entry_of(&r, ip4(224, 0, 0, 9)) == nullptr);
    u8 past[16] = {0x22};
    past[7] = 3;
    past[8] = 2;
    put32(past + 12, ip4(239, 1, 2, 9));
    EXPECT_EQ(snoop(&r, r.pb, host2, ip4(10, 0, 0, 8), ip4(224, 0, 0, 22), past, sizeof past), -EINVAL);
  }
  // Fast leave on B: the leave removes the membership at once.
  r.pb->flags |= BR_MULTICAST_FAST_LEAVE;
  {
    u8 m[16] = {0x22};
    m[7] = 1;
    m[8] = 3;  // change to include, no source
    put32(m + 12, ip4(239, 1, 2, 1));
    EXPECT_EQ(snoop(&r, r.pb, host2, ip4(10, 0, 0, 8), ip4(224, 0, 0, 22), m, sizeof m), 0);
  }
  EXPECT_EQ(members(&r, ip4(239, 1, 2, 1)), 0);
  EXPECT_EQ(v2(&r, r.pb, host2, 0x17, ip4(239, 1, 2, 3)), 0);
  EXPECT_EQ(members(&r, ip4(239, 1, 2, 3)), 0);
  r.pb->flags &= ~BR_MULTICAST_FAST_LEAVE;
  // Without it, no querier and our querier off: the timer drops to
  // last-member count x interval.
  br->multicast_last_member_interval = 3;
  EXPECT_EQ(v2(&r, r.pa, host1, 0x17, ip4(239, 1, 1, 1)), 0);
  EXPECT_EQ(members(&r, ip4(239, 1, 1, 1)), 1);
  msleep(150);
  EXPECT_EQ(members(&r, ip4(239, 1, 1, 1)), 0);
  synchronize_net();
  msleep(30);
  EXPECT_TRUE(entry_of(&r, ip4(239, 1, 1, 1)) == nullptr);
  // A membership left alone expires after the membership interval.
  br->multicast_membership_interval = 5;
  EXPECT_EQ(v2(&r, r.pa, host1, 0x16, ip4(239, 1, 3, 1)), 0);
  EXPECT_EQ(members(&r, ip4(239, 1, 3, 1)), 1);
  msleep(120);
  EXPECT_EQ(members(&r, ip4(239, 1, 3, 1)), 0);
  drop_rig(&r);
}

SELFTEST(bridge_mcast, queries_and_routers) {
  rig r = {};
  ASSERT_TRUE(make_rig(&r));
  br_bridge *br = r.brr;
  // Maximum response codes and the delay they give the other querier.
  struct {
    unsigned len;
    u8 code;
    unsigned long delay;
  } codes[] = {
      {8, 100, 1000}, {8, 0, 1000}, {12, 0, 1}, {12, 127, 1270}, {12, 0x80, 1280}, {12, 0xff, 317440},
  };
  for (auto &c : codes) {
    forget_querier(br);
    EXPECT_EQ(query(&r, r.pa, ip4(10, 0, 0, 5), c.code, c.len), 0);
    EXPECT_EQ(br->ip4_other_query.delay_time - jiffies + 1 <= c.delay + 1 &&
                  br->ip4_other_query.delay_time - jiffies + 3 >= c.delay,
              true);
  }
  // Malformed: 10 bytes. A v3 query listing sources changes nothing.
  EXPECT_EQ(query(&r, r.pa, ip4(10, 0, 0, 5), 10, 10), -EINVAL);
  forget_querier(br);
  EXPECT_EQ(query(&r, r.pa, ip4(10, 0, 0, 5), 10, 16, 1), 0);
  EXPECT_FALSE(timer_pending(&br->ip4_other_query.timer));
  // Election: the first sender wins; a higher one is ignored while its
  // timer runs, a lower one takes over.
  EXPECT_EQ(query(&r, r.pa, ip4(192, 168, 1, 5), 100), 0);
  EXPECT_EQ(be32_to_cpu(br->ip4_querier.addr.u.ip4), ip4(192, 168, 1, 5));
  EXPECT_TRUE(br->ip4_querier.port == r.pa);
  EXPECT_EQ(query(&r, r.pb, ip4(192, 168, 1, 9), 100), 0);
  EXPECT_EQ(be32_to_cpu(br->ip4_querier.addr.u.ip4), ip4(192, 168, 1, 5));
  EXPECT_EQ(query(&r, r.pb, ip4(192, 168, 1, 5), 100), 0);
  EXPECT_TRUE(br->ip4_querier.port == r.pb);
  EXPECT_EQ(query(&r, r.pa, ip4(192, 168, 1, 3), 100), 0);
  EXPECT_EQ(be32_to_cpu(br->ip4_querier.addr.u.ip4), ip4(192, 168, 1, 3));
  // The queries' ports became router ports, in descending key order.
  {
    br_port *first = hlist_entry(br->router_list.first, br_port, rlist);
    EXPECT_TRUE(first == ((uintptr_t)r.pa > (uintptr_t)r.pb ? r.pa : r.pb));
    EXPECT_FALSE(hlist_unhashed(&r.pa->rlist));
    EXPECT_FALSE(hlist_unhashed(&r.pb->rlist));
  }
  // Exported questions: the querier sits behind A.
  EXPECT_FALSE(br_multicast_has_querier_adjacent(r.a, 0x0800));
  EXPECT_TRUE(br_multicast_has_querier_adjacent(r.b, 0x0800));
  EXPECT_FALSE(br_multicast_has_querier_adjacent(r.b, 0x86dd));
  EXPECT_FALSE(br_multicast_has_querier_adjacent(r.br, 0x0800));
  // Delay time lies ahead: no querier counts yet for the frame path.
  EXPECT_FALSE(br_multicast_has_querier_anywhere(r.a, 0x0800));
  br->ip4_other_query.delay_time = jiffies - 1;
  EXPECT_TRUE(br_multicast_has_querier_anywhere(r.a, 0x0800));
  // A group-specific query lowers the group's timers to count x delay.
  EXPECT_EQ(v2(&r, r.pb, host2, 0x16, ip4(239, 5, 5, 5)), 0);
  EXPECT_EQ(query(&r, r.pa, ip4(192, 168, 1, 3), 1, 8, 0, ip4(239, 5, 5, 5)), 0);
  {
    br_mdb_entry *mp = entry_of(&r, ip4(239, 5, 5, 5));
    ASSERT_TRUE(mp && mp->ports);
    EXPECT_TRUE(time_before_eq(mp->ports->timer.expires, jiffies + 20));
  }
  msleep(300);
  EXPECT_EQ(members(&r, ip4(239, 5, 5, 5)), 0);
  // list_adjacent from A sees B's groups only.
  EXPECT_EQ(v2(&r, r.pb, host2, 0x16, ip4(239, 6, 6, 1)), 0);
  EXPECT_EQ(v2(&r, r.pb, host2, 0x16, ip4(239, 6, 6, 2)), 0);
  EXPECT_EQ(v2(&r, r.pa, host1, 0x16, ip4(239, 6, 6, 3)), 0);
  {
    LIST_HEAD(l);
    EXPECT_EQ(br_multicast_list_adjacent(r.a, &l), 2);
    br_ip_list *e, *n;
    int seen = 0;
    list_for_each_entry_safe(e, n, &l, list) {
      if (be32_to_cpu(e->addr.u.ip4) == ip4(239, 6, 6, 3)) seen++;
      kfree(e);
    }
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(br_multicast_list_adjacent(r.br, &l), 0);
  }
  // Router ports end after the querier interval unless set to 2; 0 never.
  EXPECT_EQ(br_multicast_set_port_router(r.pb, 2), 0);
  EXPECT_EQ(br_multicast_set_port_router(r.pb, 3), -EINVAL);
  br->multicast_querier_interval = 3;
  mod_timer(&r.pa->multicast_router_timer, jiffies + 3);
  msleep(100);
  EXPECT_TRUE(hlist_unhashed(&r.pa->rlist));
  EXPECT_FALSE(hlist_unhashed(&r.pb->rlist));
  EXPECT_EQ(br_multicast_set_port_router(r.pb, 0), 0);
  EXPECT_TRUE(hlist_unhashed(&r.pb->rlist));
  forget_querier(br);
  EXPECT_EQ(query(&r, r.pb, ip4(10, 0, 0, 1), 100), 0);
  EXPECT_TRUE(hlist_unhashed(&r.pb->rlist));
  // The bridge's own router setting.
  EXPECT_EQ(br_multicast_set_router(br, 3), -EINVAL);
  EXPECT_EQ(br_multicast_set_router(br, 2), 0);
  EXPECT_TRUE(br_multicast_is_router(br));
  EXPECT_EQ(br_multicast_set_router(br, 1), 0);
  EXPECT_FALSE(br_multicast_is_router(br));
  drop_rig(&r);
}

SELFTEST(bridge_mcast, own_querier_and_life) {
  rig r = {};
  ASSERT_TRUE(make_rig(&r));
  br_bridge *br = r.brr;
  // Switched on while another querier is active: its delay time stays.
  EXPECT_EQ(query(&r, r.pa, ip4(10, 0, 0, 5), 100), 0);
  unsigned long delay = br->ip4_other_query.delay_time;
  EXPECT_EQ(br_multicast_set_querier(br, 1), 0);
  EXPECT_EQ(br->ip4_other_query.delay_time, delay);
  // Other querier gone: our own startup queries go out of both ports.
  test_netdev_sent_free(r.a);
  br->multicast_startup_query_interval = 5;
  del_timer(&br->ip4_other_query.timer);
  mod_timer(&br->ip4_other_query.timer, jiffies + 1);
  msleep(150);
  EXPECT_EQ(br->ip4_own_query.startup_sent, 2u);
  EXPECT_EQ(r.pa->ip4_own_query.startup_sent, 2u);
  int queries = 0;
  {
    test_netdev_priv *tp = test_priv(r.a);
    for (int i = 0; i < tp->nsent; i++) {
      const u8 *d = tp->sent[i]->data;
      if (tp->sent[i]->len >= 46 && d[12] == 0x08 && d[23] == 2 && d[38] == 0x11) queries++;
    }
  }
  EXPECT_TRUE(queries >= 2);
  // No IPv6 source to send from (the bridge's link-local address still
  // tentative, or none): no IPv6 query, and the flag clears.
  {
    in6_addr all_nodes = {}, src;
    all_nodes.s6_addr[0] = 0xff;
    all_nodes.s6_addr[1] = 0x02;
    all_nodes.s6_addr[15] = 1;
    if (ipv6_dev_get_saddr(dev_net(r.br), r.br, &all_nodes, 0, &src)) EXPECT_FALSE(br->mc_flags & BR_MC_HAS_IPV6);
  }
  test_netdev_sent_free(r.a);
  test_netdev_sent_free(r.b);
  EXPECT_EQ(br_multicast_set_querier(br, 0), 0);

  // Port disable drops temporary groups and the router place; a permanent
  // membership stays; deleting the port drops it too.
  EXPECT_EQ(v2(&r, r.pb, host2, 0x16, ip4(239, 7, 7, 1)), 0);
  {
    br_mc_guard g(br);
    br_group_addr key = {};
    key.u.ip4 = cpu_to_be32(ip4(239, 7, 7, 2));
    key.proto = cpu_to_be16(0x0800);
    br_mdb_entry *mp = br_multicast_get_entry(br, r.pb, &key);
    ASSERT_TRUE(!IS_ERR(mp));
    br_port_group *pg = br_multicast_new_port_group(r.pb, &key, mp->ports, MDB_PERMANENT, nullptr);
    ASSERT_TRUE(pg);
    rcu_assign_pointer(mp->ports, pg);
  }
  EXPECT_EQ(br_multicast_set_port_router(r.pb, 2), 0);
  {
    rtnl_guard g;
    br_lock_guard l(br);
    br_port_stp_disable(r.pb);
  }
  EXPECT_EQ(members(&r, ip4(239, 7, 7, 1)), 0);
  EXPECT_EQ(members(&r, ip4(239, 7, 7, 2)), 1);
  EXPECT_TRUE(hlist_unhashed(&r.pb->rlist));
  EXPECT_FALSE(timer_pending(&r.pb->ip4_own_query.timer));
  {
    rtnl_guard g;
    br_lock_guard l(br);
    br_port_stp_enable(r.pb);
  }
  EXPECT_FALSE(hlist_unhashed(&r.pb->rlist));
  {
    rtnl_guard g;
    EXPECT_EQ(br_port_del(br, r.b), 0);
  }
  EXPECT_EQ(members(&r, ip4(239, 7, 7, 2)), 0);
  // Stopping the bridge stops every snooping timer.
  EXPECT_EQ(v2(&r, r.pa, host1, 0x16, ip4(239, 7, 7, 3)), 0);
  EXPECT_EQ(br_multicast_set_querier(br, 1), 0);
  {
    rtnl_guard g;
    dev_close(r.br);
  }
  EXPECT_FALSE(timer_pending(&br->ip4_own_query.timer) || timer_pending(&br->ip6_own_query.timer) ||
               timer_pending(&br->ip4_other_query.timer) || timer_pending(&br->ip6_other_query.timer) ||
               timer_pending(&br->multicast_router_timer));
  test_netdev_sent_free(r.b);
  test_netdev_destroy(r.b);
  r.b = nullptr;
  drop_rig(&r);
}

SELFTEST(bridge_mcast, table_limits_and_rebuilds) {
  rig r = {};
  ASSERT_TRUE(make_rig(&r));
  br_bridge *br = r.brr;
  auto add = [&](u32 group) { return add_entry(&r, group); };
  // Long chains would rebuild on the way: the elasticity is raised first.
  br->hash_elasticity = 64;
  int fails = 0;
  for (u32 i = 0; i < 512; i++) {
    int e = add(ip4(239, 8, (u8)(i >> 8), (u8)i));
    if (e == -EEXIST) {
      rcu_barrier();
      e = add(ip4(239, 8, (u8)(i >> 8), (u8)i));
    }
    if (e) fails++;
  }
  EXPECT_EQ(fails, 0);
  EXPECT_EQ(br->mdb->size, 512u);
  EXPECT_EQ(br->mdb->max, 512u);
  rcu_barrier();
  u64 seq = log_seq_now();
  EXPECT_EQ(add(ip4(239, 9, 0, 1)), -E2BIG);
  char line[96];
  snprintf(line, sizeof line, "%s: Multicast hash table maximum of 512 reached, disabling snooping: %s",
           br->dev->name, r.a->name);
  EXPECT_EQ(logged_since(seq, line), 1);
  EXPECT_TRUE(br->mc_flags & BR_MC_DISABLED);
  // Limits of hash_max: a power of two, not below the entries.
  EXPECT_EQ(br_multicast_set_hash_max(br, 300), -EINVAL);
  EXPECT_EQ(br_multicast_set_hash_max(br, 256), -EINVAL);
  EXPECT_EQ(br->hash_max, 512u);
  // On again: the table is rebuilt with the same chain count; until the
  // old one is freed no other rebuild may start.
  u32 rebuilds = br_mdb_rehash_seq;
  EXPECT_EQ(br_multicast_toggle(br, 1), 0);
  EXPECT_EQ(br_mdb_rehash_seq, rebuilds + 1);
  EXPECT_EQ(br->mdb->max, 512u);
  seq = log_seq_now();
  EXPECT_EQ(br_multicast_set_hash_max(br, 1024), -EEXIST);
  EXPECT_EQ(br->hash_max, 512u);
  EXPECT_EQ(br_multicast_toggle(br, 0), 0);
  EXPECT_EQ(br_multicast_toggle(br, 1), -EEXIST);
  EXPECT_TRUE(br->mc_flags & BR_MC_DISABLED);
  EXPECT_EQ(logged_since(seq, "on fire"), 0);
  rcu_barrier();
  EXPECT_EQ(br_multicast_toggle(br, 1), 0);
  rcu_barrier();
  // Twice the chains; while the old table waits, a group add that needs a
  // rebuild (a chain longer than an elasticity of 1) is "on fire".
  EXPECT_EQ(br_multicast_set_hash_max(br, 1024), 0);
  EXPECT_EQ(br->mdb->max, 1024u);
  br->hash_elasticity = 1;
  net_ratelimit_state.start = 0;
  seq = log_seq_now();
  int res = 0;
  for (u32 i = 0; i < 400 && res == 0; i++) res = add(ip4(239, 9, (u8)(1 + (i >> 8)), (u8)i));
  EXPECT_EQ(res, -EEXIST);
  snprintf(line, sizeof line, "%s: Multicast hash table on fire: %s", br->dev->name, r.a->name);
  EXPECT_EQ(logged_since(seq, line), 1);
  drop_rig(&r);
}

SELFTEST(bridge_mcast, chain_limit_rehash) {
  rig r = {};
  ASSERT_TRUE(make_rig(&r));
  br_bridge *br = r.brr;
  auto add = [&](u32 group) { return add_entry(&r, group); };
  EXPECT_EQ(add(ip4(239, 10, 0, 1)), 0);
  ASSERT_TRUE(br->mdb);
  u32 secret = br->mdb->secret;
  // Five more groups in the first one's chain, the sixth finds it longer
  // than the elasticity of 4.
  auto chain = [&](u32 group) {
    return jhash_2words(cpu_to_be32(group).raw, 0, secret) & (br->mdb->max - 1);
  };
  u32 want = chain(ip4(239, 10, 0, 1));
  u32 same[5];
  int found = 0;
  for (u32 i = 2; found < 5 && i < 200000; i++) {
    u32 g = ip4(239, 11, (u8)(i >> 8), (u8)i) + ((i >> 16) << 16);
    if (chain(g) == want) same[found++] = g;
  }
  ASSERT_TRUE(found == 5);
  for (int i = 0; i < 4; i++) EXPECT_EQ(add(same[i]), 0);
  EXPECT_EQ(br->mdb->secret, secret);
  net_ratelimit_state.start = 0;
  u64 seq = log_seq_now();
  EXPECT_EQ(add(same[4]), 0);
  char line[96];
  snprintf(line, sizeof line, "%s: Multicast hash table chain limit reached: %s", br->dev->name, r.a->name);
  EXPECT_EQ(logged_since(seq, line), 1);
  EXPECT_NE(br->mdb->secret, secret);
  EXPECT_EQ(br->mdb->size, 6u);
  drop_rig(&r);
}

SELFTEST(bridge_mcast, multicast_to_unicast) {
  rig r = {};
  ASSERT_TRUE(make_rig(&r));
  br_bridge *br = r.brr;
  r.pb->flags |= BR_MULTICAST_TO_UNICAST;
  EXPECT_EQ(v2(&r, r.pb, host1, 0x16, ip4(239, 12, 0, 1)), 0);
  EXPECT_EQ(v2(&r, r.pb, host2, 0x16, ip4(239, 12, 0, 1)), 0);
  EXPECT_EQ(v2(&r, r.pb, host2, 0x16, ip4(239, 12, 0, 1)), 0);
  EXPECT_EQ(members(&r, ip4(239, 12, 0, 1), r.pb), 2);
  br_mdb_entry *mp = entry_of(&r, ip4(239, 12, 0, 1));
  ASSERT_TRUE(mp && mp->ports && mp->ports->next);
  EXPECT_TRUE(mp->ports->flags & MDB_PG_FLAGS_MCAST_TO_UNICAST);
  EXPECT_TRUE(ether_addr_equal(mp->ports->eth_addr, host2) || ether_addr_equal(mp->ports->eth_addr, host1));
  // Group delivery from A: one unicast copy per reporter.
  test_netdev_sent_free(r.b);
  {
    u8 udp[8] = {};
    skbuff *skb = igmp_frame(r.a, host1, ip4(10, 0, 0, 9), ip4(239, 12, 0, 1), udp, 8);
    ASSERT_TRUE(skb);
    BR_INPUT_SKB_CB(skb)->brdev = br->dev;
    bh_guard b;
    rcu_read_guard g;
    br_mcast_forward_received(mp, skb, nullptr);
  }
  test_netdev_priv *tp = test_priv(r.b);
  EXPECT_EQ(tp->nsent, 2);
  int to1 = 0, to2 = 0;
  for (int i = 0; i < tp->nsent; i++) {
    to1 += ether_addr_equal(tp->sent[i]->data, host1);
    to2 += ether_addr_equal(tp->sent[i]->data, host2);
  }
  EXPECT_EQ(to1, 1);
  EXPECT_EQ(to2, 1);
  test_netdev_sent_free(r.b);
  drop_rig(&r);
}

namespace {

in6_addr addr6(u16 w0, u16 w1, u16 w7) {
  in6_addr a = {};
  a.s6_addr16[0] = cpu_to_be16(w0);
  a.s6_addr16[1] = cpu_to_be16(w1);
  a.s6_addr16[7] = cpu_to_be16(w7);
  return a;
}

// An MLD message from fe80::2 behind `p`: hop-by-hop router alert, the
// ICMPv6 checksum over the pseudo-header. br_multicast_rcv's answer.
int mld(rig *r, br_port *p, const in6_addr &daddr, const u8 *msg, unsigned len,
        br_input_cb *cb_out = nullptr) {
  skbuff *skb = alloc_skb(160 + len, GFP_ATOMIC);
  if (!skb) return -12345;
  skb_reserve(skb, 16);
  u8 *f = skb_put(skb, 14 + 40 + 8 + len);
  memset(f, 0, 14 + 48);
  f[0] = f[1] = 0x33;
  memcpy(f + 2, &daddr.s6_addr[12], 4);
  memcpy(f + 6, host1, 6);
  f[12] = 0x86;
  f[13] = 0xdd;
  u8 *h = f + 14;
  h[0] = 0x60;
  h[4] = 0;
  h[5] = (u8)(8 + len);
  h[6] = 0;  // hop-by-hop
  h[7] = 1;
  in6_addr src = addr6(0xfe80, 0, 2);
  memcpy(h + 8, &src, 16);
  memcpy(h + 24, &daddr, 16);
  u8 *hbh = h + 40;
  const u8 ra[8] = {58, 0, 5, 2, 0, 0, 0, 0};
  memcpy(hbh, ra, 8);
  u8 *m = hbh + 8;
  memcpy(m, msg, len);
  m[2] = m[3] = 0;
  u16 c = csum_ipv6_magic(src.s6_addr, daddr.s6_addr, len, 58, csum_partial(m, len, 0));
  m[2] = (u8)(c >> 8);
  m[3] = (u8)c;
  skb->dev = p->dev;
  skb->mac_header = (u16)(f - skb->head);
  skb_pull(skb, 14);
  skb->network_header = (u16)(skb->data - skb->head);
  skb->protocol = cpu_to_be16(0x86dd);
  skb->packet_class = PACKET_MULTICAST;
  int res;
  {
    bh_guard b;
    rcu_read_guard g;
    res = br_multicast_rcv(r->brr, p, skb, 0);
  }
  if (cb_out) *cb_out = *BR_INPUT_SKB_CB(skb);
  kfree_skb(skb);
  return res;
}

// MLDv1 message: type, maximum delay, group.
int mld1(rig *r, br_port *p, u8 type, const in6_addr &group, u16 maxdelay = 0, br_input_cb *cb = nullptr) {
  u8 m[24] = {type};
  m[4] = (u8)(maxdelay >> 8);
  m[5] = (u8)maxdelay;
  memcpy(m + 8, &group, 16);
  in6_addr dst = type == 132 ? addr6(0xff02, 0, 2) : type == 130 ? addr6(0xff02, 0, 1) : group;
  return mld(r, p, dst, m, sizeof m, cb);
}

br_mdb_entry *entry6_of(rig *r, const in6_addr &group) {
  br_group_addr g = {};
  g.u.ip6 = group;
  g.proto = cpu_to_be16(0x86dd);
  rcu_read_guard rg;
  return br_mdb_ip_get(r->brr->mdb, &g);
}

}  // namespace

SELFTEST(bridge_mcast, mld_snooping) {
  rig r = {};
  ASSERT_TRUE(make_rig(&r));
  br_bridge *br = r.brr;
  br_input_cb cb;
  const in6_addr g1 = addr6(0xff05, 0, 0x1003), g2 = addr6(0xff05, 0, 0x1004), all = addr6(0xff02, 0, 1);
  EXPECT_EQ(mld1(&r, r.pa, 131, g1, 0, &cb), 0);
  EXPECT_EQ(cb.mrouters_only, 1);
  br_mdb_entry *mp = entry6_of(&r, g1);
  EXPECT_TRUE(mp && mp->ports && mp->ports->port == r.pa && mp->addr.proto == cpu_to_be16(0x86dd));
  EXPECT_EQ(mld1(&r, r.pa, 131, all), 0);
  EXPECT_TRUE(entry6_of(&r, all) == nullptr);
  {
    u8 m[8 + 20] = {143};
    m[7] = 1;
    m[8] = 4;
    memcpy(m + 12, &g2, 16);
    EXPECT_EQ(mld(&r, r.pb, addr6(0xff02, 0, 0x16), m, sizeof m), 0);
  }
  EXPECT_TRUE(entry6_of(&r, g2) != nullptr);
  r.pa->flags |= BR_MULTICAST_FAST_LEAVE;
  EXPECT_EQ(mld1(&r, r.pa, 132, g1), 0);
  mp = entry6_of(&r, g1);
  EXPECT_TRUE(!mp || !mp->ports);
  // Queries: an MLDv1 delay of 0 names no group and is ignored; MLDv2
  // codes below 32768 are milliseconds, above a mantissa and exponent.
  // (The bridge's own first query, due at open, has run by now.)
  msleep(30);
  EXPECT_EQ(mld1(&r, r.pa, 130, in6_addr{}, 0), 0);
  EXPECT_FALSE(timer_pending(&br->ip6_other_query.timer));
  struct {
    u16 code;
    unsigned long ticks;
  } codes[] = {{1000, 100}, {0x9000, 6554}};
  for (auto &c : codes) {
    del_timer(&br->ip6_other_query.timer);
    u8 m[28] = {130};
    m[4] = (u8)(c.code >> 8);
    m[5] = (u8)c.code;
    EXPECT_EQ(mld(&r, r.pa, all, m, sizeof m), 0);
    long d = (long)(br->ip6_other_query.delay_time - jiffies);
    EXPECT_TRUE(d <= (long)c.ticks && d + 3 >= (long)c.ticks);
  }
  drop_rig(&r);
}
