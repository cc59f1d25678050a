// IGMP source filters of device groups and the records they announce, and
// the check of received IGMP packets.
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/igmp.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "igmp_test.h"
#include "ipv4_test_net.h"

namespace {

struct filter_dev {
  ipv4_test_dev t;
  in_device *d = nullptr;
  be32 g;
  explicit filter_dev(const char *name, u8 id) : t(name, id, "10.231.1.1", 24), g(A("239.1.2.3")) {
    if (t.dev) d = __in_dev_get_rtnl(t.dev);
  }
  void join() {
    rtnl_guard r;
    ip_mc_inc_group(d, g);
  }
  void leave() {
    rtnl_guard r;
    ip_mc_dec_group(d, g);
  }
  int add(int mode, int n, const be32 *s, int delta) {
    rtnl_guard r;
    return igmp_group_add_sources(d, g, mode, n, s, delta);
  }
  int del(int mode, int n, const be32 *s, int delta) {
    rtnl_guard r;
    return igmp_group_del_sources(d, g, mode, n, s, delta);
  }
  igmp_group *grp() { return igmp_group_find(d, g); }
  // Runs the change timer until it stops; the records of each report sent.
  void drain() {
    for (int i = 0; i < 8 && timer_pending(&d->mr_ifc_timer); i++) igmp_fire_change(d);
  }
};

igmp_source *find_src(igmp_source *l, be32 a) {
  while (l && l->sf_inaddr != a) l = l->sf_next;
  return l;
}

// Whether report i holds a record of `type` listing exactly `src`.
bool has_record(ipv4_test_dev &t, int i, int type, be32 src) {
  igmp_frame f;
  igmp_rec r[4];
  if (!igmp_parse_frame(t.frame(i), &f)) return false;
  int n = igmp_records(f, r, 4);
  for (int k = 0; k < n && k < 4; k++)
    if (r[k].type == type && r[k].nsrcs == 1 && igmp_get_be32(r[k].srcs) == src) return true;
  return false;
}

}  // namespace

SELFTEST(igmp_sources, include_filters_switch_modes_with_their_records) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  filter_dev f("igsa%d", 0x41);
  ASSERT_TRUE(f.d);
  f.join();
  f.drain();
  be32 s[1] = {A("10.231.1.5")};
  // An include filter naming S, then the join's exclude filter goes: the
  // group is include-only and announces the change to include {S}.
  EXPECT_EQ(f.add(MCAST_INCLUDE, 1, s, 0), 0);
  EXPECT_EQ(f.del(MCAST_EXCLUDE, 0, nullptr, 0), 0);
  igmp_group *im = f.grp();
  EXPECT_EQ(im->sfmode, MCAST_INCLUDE);
  EXPECT_EQ(im->crcount, 2);
  f.t.clear();
  f.drain();
  ASSERT_TRUE(f.t.sent() == 2);
  EXPECT_TRUE(has_record(f.t, 0, IGMPV3_CHANGE_TO_INCLUDE, s[0]));
  EXPECT_TRUE(has_record(f.t, 1, IGMPV3_CHANGE_TO_INCLUDE, s[0]));
  // Removing an exclude filter the group no longer has changes nothing.
  EXPECT_EQ(f.del(MCAST_EXCLUDE, 0, nullptr, 0), -EINVAL);
  EXPECT_EQ(im->sfcount[MCAST_INCLUDE], 1ul);
  EXPECT_FALSE(timer_pending(&f.d->mr_ifc_timer));
  // An exclude filter switches back, every source's count starting over.
  EXPECT_EQ(f.add(MCAST_EXCLUDE, 0, nullptr, 0), 0);
  EXPECT_EQ(im->sfmode, MCAST_EXCLUDE);
  EXPECT_EQ(find_src(im->sources, s[0])->sf_crcount, 0);
  f.t.clear();
  f.drain();
  ASSERT_TRUE(f.t.sent() == 2);
  igmp_frame fr;
  igmp_rec r[2];
  ASSERT_TRUE(igmp_parse_frame(f.t.frame(0), &fr));
  ASSERT_TRUE(igmp_records(fr, r, 2) == 1);
  EXPECT_EQ(r[0].type, IGMPV3_CHANGE_TO_EXCLUDE);
  EXPECT_EQ(r[0].nsrcs, 0);  // S is included, so not excluded
  // Unknown sources: the first -ESRCH is kept while the rest go on.
  be32 two[2] = {A("10.231.1.77"), s[0]};
  EXPECT_EQ(f.del(MCAST_INCLUDE, 2, two, 0), -ESRCH);
  EXPECT_FALSE(find_src(im->sources, s[0]));
  EXPECT_EQ(f.add(MCAST_INCLUDE, 0, nullptr, 0), 0);
  EXPECT_EQ(f.del(MCAST_INCLUDE, 0, nullptr, 0), 0);
  f.drain();
  f.leave();
  f.drain();
}

SELFTEST(igmp_sources, unblocked_source_is_announced_as_allowed) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  filter_dev f("igsb%d", 0x42);
  ASSERT_TRUE(f.d);
  be32 s[1] = {A("10.231.1.4")};
  // Two exclude filters naming S (two joins, each blocking S).
  f.join();
  f.join();
  EXPECT_EQ(f.add(MCAST_EXCLUDE, 1, s, 1), 0);
  EXPECT_EQ(f.add(MCAST_EXCLUDE, 1, s, 1), 0);
  igmp_group *im = f.grp();
  EXPECT_EQ(im->sfcount[MCAST_EXCLUDE], 2ul);
  EXPECT_EQ(find_src(im->sources, s[0])->sf_count[MCAST_EXCLUDE], 2ul);
  f.t.clear();
  f.drain();
  bool blocked = false;
  for (int i = 0; i < f.t.sent(); i++) blocked |= has_record(f.t, i, IGMPV3_BLOCK_OLD_SOURCES, s[0]);
  EXPECT_TRUE(blocked);
  // One filter unblocks S: S leaves the excluded set and is allowed, once
  // per robustness count.
  EXPECT_EQ(f.del(MCAST_EXCLUDE, 1, s, 1), 0);
  igmp_source *t = find_src(im->tomb, s[0]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sf_crcount, 2);
  f.t.clear();
  f.drain();
  ASSERT_TRUE(f.t.sent() == 2);
  EXPECT_TRUE(has_record(f.t, 0, IGMPV3_ALLOW_NEW_SOURCES, s[0]));
  EXPECT_TRUE(has_record(f.t, 1, IGMPV3_ALLOW_NEW_SOURCES, s[0]));
  EXPECT_FALSE(im->tomb);  // retired after its last retransmission
  // Group membership follows the filters: S is accepted again.
  rcu_read_lock();
  EXPECT_TRUE(ip_mc_device_has_group(f.d, f.g, s[0], IPPROTO_UDP));
  rcu_read_unlock();
  f.leave();
  f.leave();
  f.drain();
}

SELFTEST(igmp_sources, membership_answers_follow_the_filters) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  filter_dev f("igsc%d", 0x43);
  ASSERT_TRUE(f.d);
  be32 s4 = A("10.231.1.4"), s2 = A("10.231.1.2");
  f.join();
  EXPECT_EQ(f.add(MCAST_EXCLUDE, 1, &s4, 1), 0);
  rcu_read_lock();
  EXPECT_FALSE(ip_mc_device_has_group(f.d, f.g, s4, IPPROTO_UDP));
  EXPECT_TRUE(ip_mc_device_has_group(f.d, f.g, s2, IPPROTO_UDP));
  EXPECT_TRUE(ip_mc_device_has_group(f.d, f.g, s4, IPPROTO_IGMP));  // IGMP is always let in
  EXPECT_TRUE(ip_mc_device_has_group(f.d, f.g, be32{}, IPPROTO_UDP));
  rcu_read_unlock();
  // Include-only {s2}: only s2 is accepted.
  EXPECT_EQ(f.del(MCAST_EXCLUDE, 1, &s4, 1), 0);
  EXPECT_EQ(f.add(MCAST_INCLUDE, 1, &s2, 0), 0);
  EXPECT_EQ(f.del(MCAST_EXCLUDE, 0, nullptr, 0), 0);
  rcu_read_lock();
  EXPECT_TRUE(ip_mc_device_has_group(f.d, f.g, s2, IPPROTO_UDP));
  EXPECT_FALSE(ip_mc_device_has_group(f.d, f.g, s4, IPPROTO_UDP));
  rcu_read_unlock();
  // Without a device, or a group, nothing is changed.
  be32 other = A("239.9.9.9");
  {
    rtnl_guard r;
    EXPECT_EQ(igmp_group_add_sources(nullptr, other, MCAST_INCLUDE, 1, &s2, 0), -ENODEV);
    EXPECT_EQ(igmp_group_add_sources(f.d, other, MCAST_INCLUDE, 1, &s2, 0), -ESRCH);
    EXPECT_EQ(igmp_group_del_sources(f.d, other, MCAST_INCLUDE, 1, &s2, 0), -ESRCH);
  }
  f.drain();
  f.leave();
  f.drain();
}

SELFTEST(igmp_sources, igmpv2_querier_frees_spent_sources_unannounced) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  filter_dev f("igsd%d", 0x44);
  ASSERT_TRUE(f.d);
  be32 s[1] = {A("10.231.1.5")};
  f.join();
  EXPECT_EQ(f.add(MCAST_INCLUDE, 1, s, 0), 0);
  EXPECT_EQ(f.del(MCAST_EXCLUDE, 0, nullptr, 0), 0);
  f.drain();
  igmp_rx_query2(f.t.dev, 100, A("0.0.0.0"));
  ASSERT_TRUE(igmp_version(f.d) == 2);
  igmp_group *im = f.grp();
  igmp_fire_group(im);  // the query's answer, out of the way
  // S was reported; its last reference goes with no announcement.
  EXPECT_EQ(f.del(MCAST_INCLUDE, 1, s, 1), 0);
  EXPECT_FALSE(im->sources);
  EXPECT_FALSE(im->tomb);
  EXPECT_FALSE(timer_pending(&f.d->mr_ifc_timer));
  // Under IGMPv3 the same change is announced as blocked.
  f.d->mr_v2_seen = 0;
  EXPECT_EQ(f.add(MCAST_INCLUDE, 1, s, 1), 0);
  f.drain();
  EXPECT_EQ(f.del(MCAST_INCLUDE, 1, s, 1), 0);
  ASSERT_TRUE(im->tomb && im->tomb->sf_inaddr == s[0]);
  f.t.clear();
  f.drain();
  ASSERT_TRUE(f.t.sent() >= 1);
  EXPECT_TRUE(has_record(f.t, 0, IGMPV3_BLOCK_OLD_SOURCES, s[0]));
  EXPECT_FALSE(im->tomb);
  EXPECT_EQ(f.del(MCAST_INCLUDE, 0, nullptr, 0), 0);
  f.add(MCAST_EXCLUDE, 0, nullptr, 0);
  f.drain();
  f.leave();
  f.drain();
}

SELFTEST(igmp_sources, leaving_an_include_group_blocks_its_sources) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  filter_dev f("igse%d", 0x45);
  ASSERT_TRUE(f.d);
  be32 s[2] = {A("10.231.1.5"), A("10.231.1.6")};
  f.join();
  EXPECT_EQ(f.add(MCAST_INCLUDE, 2, s, 0), 0);
  EXPECT_EQ(f.del(MCAST_EXCLUDE, 0, nullptr, 0), 0);
  f.drain();
  f.t.clear();
  // The last user leaves while the include filter is still there.
  f.leave();
  ASSERT_TRUE(f.d->mc_tomb);
  EXPECT_EQ(f.d->mc_tomb->sfmode, MCAST_INCLUDE);
  f.drain();
  ASSERT_TRUE(f.t.sent() == 2);
  igmp_frame fr;
  igmp_rec r[2];
  ASSERT_TRUE(igmp_parse_frame(f.t.frame(0), &fr));
  ASSERT_TRUE(igmp_records(fr, r, 2) == 1);
  EXPECT_EQ(r[0].type, IGMPV3_BLOCK_OLD_SOURCES);
  EXPECT_EQ(r[0].nsrcs, 2);
  EXPECT_FALSE(f.d->mc_tomb);
}

// ---------------------------------------------------------------------------

namespace {

// An IPv4 packet of protocol `proto` to `daddr` carrying `msg`, `extra`
// bytes of trailing padding after the IP length; network header at data.
skbuff *check_packet(be32 daddr, u8 proto, const u8 *msg, unsigned len, unsigned extra = 0) {
  skbuff *skb = alloc_skb(128 + len + extra, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, 20 + len + extra);
  memset(p, 0, 20 + len + extra);
  iphdr *iph = (iphdr *)p;
  iph->version_ihl = 0x45;
  iph->tot_len = cpu_to_be16((u16)(20 + len));
  iph->ttl = 1;
  iph->protocol = proto;
  iph->saddr = A("10.231.1.2");
  iph->daddr = daddr;
  iph->check = cpu_to_be16(ip_fast_csum(iph, 5));
  memcpy(p + 20, msg, len);
  return skb;
}

}  // namespace

SELFTEST(igmp_check, validation_table) {
  u8 q[12] = {IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, 0, 0, 0, 0, 0, 2, 125, 0, 0};
  u8 leave[8] = {IGMP_HOST_LEAVE_MESSAGE, 0, 0, 0, 239, 1, 2, 3};
  u8 gq[8] = {IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, 0, 0, 0, 0, 0};
  u8 rep3[16] = {IGMPV3_HOST_MEMBERSHIP_REPORT, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 239, 1, 2, 3};
  u8 odd[8] = {0x30, 0, 0, 0, 0, 0, 0, 0};
  u8 bad[8] = {IGMPV2_HOST_MEMBERSHIP_REPORT, 0, 0, 0, 239, 1, 2, 3};
  igmp_set_csum(leave, 8);
  igmp_set_csum(gq, 8);
  igmp_set_csum(rep3, 16);
  igmp_set_csum(odd, 8);
  igmp_set_csum(bad, 8);
  bad[3] ^= 1;
  u8 q9[9], q10[10], q11[11], q12[12];
  memcpy(q9, q, 9);
  memcpy(q10, q, 10);
  memcpy(q11, q, 11);
  memcpy(q12, q, 12);
  igmp_set_csum(q9, 9);
  igmp_set_csum(q10, 10);
  igmp_set_csum(q11, 11);
  igmp_set_csum(q12, 12);
  struct {
    const char *what;
    const u8 *msg;
    unsigned len;
    const char *daddr;
    u8 proto;
    unsigned extra;
    int want;
  } cases[] = {
      {"9-byte query", q9, 9, "224.0.0.1", IPPROTO_IGMP, 0, -EINVAL},
      {"10-byte query", q10, 10, "224.0.0.1", IPPROTO_IGMP, 0, -EINVAL},
      {"11-byte query", q11, 11, "224.0.0.1", IPPROTO_IGMP, 0, -EINVAL},
      {"12-byte query", q12, 12, "224.0.0.1", IPPROTO_IGMP, 0, 0},
      {"general query to a group", gq, 8, "239.1.2.3", IPPROTO_IGMP, 0, -EINVAL},
      {"general query to all hosts", gq, 8, "224.0.0.1", IPPROTO_IGMP, 0, 0},
      {"leave", leave, 8, "224.0.0.2", IPPROTO_IGMP, 0, 0},
      {"v3 report", rep3, 16, "224.0.0.22", IPPROTO_IGMP, 0, 0},
      {"padded leave", leave, 8, "224.0.0.2", IPPROTO_IGMP, 6, 0},
      {"unknown type", odd, 8, "224.0.0.1", IPPROTO_IGMP, 0, -ENOMSG},
      {"not IGMP", leave, 8, "224.0.0.2", IPPROTO_UDP, 0, -ENOMSG},
      {"bad checksum", bad, 8, "239.1.2.3", IPPROTO_IGMP, 0, -EINVAL},
  };
  for (auto &c : cases) {
    skbuff *skb = check_packet(A(c.daddr), c.proto, c.msg, c.len, c.extra);
    ASSERT_TRUE(skb);
    skbuff *trimmed = nullptr;
    int rc = ip_mc_check_igmp(skb, &trimmed);
    if (rc != c.want) selftest_fail_str(__st, __FILE__, __LINE__, "ip_mc_check_igmp", c.what, "");
    if (rc == 0) {
      ASSERT_TRUE(trimmed);
      EXPECT_EQ(trimmed->len, 20u + c.len);
      EXPECT_EQ(trimmed == skb, c.extra == 0);
      if (trimmed != skb) kfree_skb(trimmed);
    } else {
      EXPECT_FALSE(trimmed);
    }
    // The packet handed in is still ours.
    EXPECT_EQ(skb->len, 20u + c.len + c.extra);
    EXPECT_EQ(ip_mc_check_igmp(skb, nullptr), c.want);
    kfree_skb(skb);
  }
  // A broken IPv4 header.
  skbuff *skb = check_packet(A("224.0.0.2"), IPPROTO_IGMP, leave, 8);
  ASSERT_TRUE(skb);
  ip_hdr(skb)->ttl = 9;  // checksum no longer matches
  EXPECT_EQ(ip_mc_check_igmp(skb, nullptr), -EINVAL);
  kfree_skb(skb);
}
