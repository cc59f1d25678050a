// IGMP on Ethernet test devices: the reports a join and a leave send with
// their robustness retransmissions, queries of each version with their
// delays and fall-backs, malformed queries, the group hash, device events,
// and the source-filter bookkeeping behind state-change records. Timers are
// run by hand (stopped, then their callback called) so no case waits for
// the clock.
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/igmp.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "igmp_test.h"
#include "ipv4_test_net.h"

namespace {

in_device *idev(net_device *dev) { return __in_dev_get_rtnl(dev); }

void join(net_device *dev, const char *g) {
  rtnl_guard r;
  ip_mc_inc_group(idev(dev), A(g));
}
void leave(net_device *dev, const char *g) {
  rtnl_guard r;
  ip_mc_dec_group(idev(dev), A(g));
}
int add_src(net_device *dev, const char *g, int mode, int n, const be32 *s, int delta) {
  rtnl_guard r;
  be32 ga = A(g);
  return igmp_group_add_sources(idev(dev), ga, mode, n, s, delta);
}
int del_src(net_device *dev, const char *g, int mode, int n, const be32 *s, int delta) {
  rtnl_guard r;
  be32 ga = A(g);
  return igmp_group_del_sources(idev(dev), ga, mode, n, s, delta);
}
igmp_group *group(net_device *dev, const char *g) { return igmp_group_find(idev(dev), A(g)); }

// A v3 report frame's first record, or false.
bool first_record(const skbuff *f, igmp_rec *r) {
  igmp_frame fr;
  return igmp_parse_frame(f, &fr) && fr.igmp[0] == IGMPV3_HOST_MEMBERSHIP_REPORT && igmp_records(fr, r, 1) >= 1;
}

}  // namespace

SELFTEST(igmp, max_delay_decoding) {
  struct {
    u8 code;
    unsigned mrc;
  } cases[] = {{0, 0}, {10, 10}, {100, 100}, {127, 127}, {0x80, 128}, {0x8f, 248}, {0xff, 31744}};
  for (auto &c : cases) EXPECT_EQ(igmpv3_mrc(c.code), c.mrc);
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igmq%d", 0x31, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  join(a.dev, "239.1.2.3");
  igmp_fire_change(d);
  igmp_fire_change(d);
  // IGMPv3 general queries: the delay becomes the device's response delay.
  igmp_rx_query3(a.dev, 0x80, A("0.0.0.0"), 2, nullptr, 0);
  EXPECT_EQ(d->mr_maxdelay, 1280ul);
  igmp_rx_query3(a.dev, 0, A("0.0.0.0"), 2, nullptr, 0);
  EXPECT_EQ(d->mr_maxdelay, 1ul);
  igmp_fire_gq(d);
  // An IGMPv2 query with code 100 asks for a report within 1000 ticks.
  igmp_rx_query2(a.dev, 100, A("0.0.0.0"));
  EXPECT_EQ(igmp_version(d), 2);
  igmp_group *im = group(a.dev, "239.1.2.3");
  ASSERT_TRUE(im && timer_pending(&im->timer));
  // A random delay below 10 s plus two ticks, and the timer's slack: a
  // timer this long may be moved up to 1/256 of its delay later.
  EXPECT_TRUE((long)(im->timer.expires - jiffies) <= 1002 + 1002 / 256);
  // A later query with a longer delay leaves the sooner timer alone.
  unsigned long exp = im->timer.expires;
  igmp_rx_query2(a.dev, 200, A("0.0.0.0"));
  if (timer_pending(&im->timer)) EXPECT_EQ(im->timer.expires, exp);
  d->mr_v2_seen = 0;
}

SELFTEST(igmp, join_and_leave_send_robustness_many_v3_changes) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igmj%d", 0x32, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  EXPECT_EQ(igmp_version(d), 3);
  // 224.0.0.1 is joined at start, once, and never reported.
  igmp_group *all = group(a.dev, "224.0.0.1");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->users, 1);
  EXPECT_TRUE(all->loaded);
  a.clear();
  join(a.dev, "239.1.2.3");
  EXPECT_TRUE(timer_pending(&d->mr_ifc_timer));
  for (int i = 0; i < 3; i++) igmp_fire_change(d);
  ASSERT_TRUE(a.sent() == 2);
  for (int i = 0; i < 2; i++) {
    igmp_frame f;
    ASSERT_TRUE(igmp_parse_frame(a.frame(i), &f));
    EXPECT_TRUE(igmp_check_ip_header(f, A("10.231.1.1"), A("224.0.0.22")));
    static const u8 mac[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x16};
    EXPECT_EQ(memcmp(f.mac, mac, 6), 0);
    EXPECT_EQ(f.igmp[0], IGMPV3_HOST_MEMBERSHIP_REPORT);
    EXPECT_TRUE(igmp_csum_ok(f));
    igmp_rec r;
    ASSERT_TRUE(igmp_records(f, &r, 1) == 1);
    EXPECT_EQ(r.type, IGMPV3_CHANGE_TO_EXCLUDE);
    EXPECT_EQ(r.nsrcs, 0);
    EXPECT_EQ(r.mca.raw, A("239.1.2.3").raw);
  }
  EXPECT_FALSE(timer_pending(&d->mr_ifc_timer));
  a.clear();
  leave(a.dev, "239.1.2.3");
  EXPECT_FALSE(group(a.dev, "239.1.2.3"));
  EXPECT_TRUE(d->mc_tomb);
  for (int i = 0; i < 3; i++) igmp_fire_change(d);
  ASSERT_TRUE(a.sent() == 2);
  for (int i = 0; i < 2; i++) {
    igmp_rec r;
    ASSERT_TRUE(first_record(a.frame(i), &r));
    EXPECT_EQ(r.type, IGMPV3_CHANGE_TO_INCLUDE);
    EXPECT_EQ(r.nsrcs, 0);
  }
  EXPECT_FALSE(d->mc_tomb);  // the spent record is gone
}

SELFTEST(igmp, link_local_groups_follow_the_report_setting) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igml%d", 0x33, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  int saved = sysctl_igmp_llm_reports;
  sysctl_igmp_llm_reports = 0;
  a.clear();
  join(a.dev, "224.0.0.251");
  for (int i = 0; i < 3; i++) igmp_fire_change(d);
  EXPECT_EQ(a.sent(), 0);
  EXPECT_TRUE(group(a.dev, "224.0.0.251")->loaded);  // the link-layer filter still goes in
  leave(a.dev, "224.0.0.251");
  for (int i = 0; i < 3; i++) igmp_fire_change(d);
  EXPECT_EQ(a.sent(), 0);
  sysctl_igmp_llm_reports = 1;
  join(a.dev, "224.0.0.251");
  for (int i = 0; i < 3; i++) igmp_fire_change(d);
  EXPECT_EQ(a.sent(), 2);
  igmp_rec r;
  EXPECT_TRUE(first_record(a.frame(0), &r) && r.mca.raw == A("224.0.0.251").raw);
  sysctl_igmp_llm_reports = saved;
}

SELFTEST(igmp, igmpv2_reports_and_leaves_only_as_reporter) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igm2%d", 0x34, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  igmp_rx_query2(a.dev, 100, A("0.0.0.0"));
  ASSERT_TRUE(igmp_version(d) == 2);
  a.clear();
  join(a.dev, "239.1.2.3");
  igmp_group *im = group(a.dev, "239.1.2.3");
  ASSERT_TRUE(im && timer_pending(&im->timer));
  igmp_fire_group(im);
  ASSERT_TRUE(a.sent() >= 1);
  igmp_frame f;
  ASSERT_TRUE(igmp_parse_frame(a.frame(0), &f));
  EXPECT_EQ(f.igmp[0], IGMPV2_HOST_MEMBERSHIP_REPORT);
  EXPECT_TRUE(igmp_check_ip_header(f, A("10.231.1.1"), A("239.1.2.3")));
  EXPECT_EQ(igmp_get_be32(f.igmp + 4).raw, A("239.1.2.3").raw);
  EXPECT_TRUE(igmp_csum_ok(f));
  EXPECT_TRUE(im->reporter);
  // Unsolicited repeats go on at the IGMPv2 interval.
  EXPECT_TRUE(timer_pending(&im->timer));
  a.clear();
  leave(a.dev, "239.1.2.3");
  ASSERT_TRUE(a.sent() == 1);
  ASSERT_TRUE(igmp_parse_frame(a.frame(0), &f));
  EXPECT_EQ(f.igmp[0], IGMP_HOST_LEAVE_MESSAGE);
  EXPECT_EQ(f.iph->daddr.raw, A("224.0.0.2").raw);
  EXPECT_EQ(igmp_get_be32(f.igmp + 4).raw, A("239.1.2.3").raw);

  // Another host's report makes this host silent on leaving.
  join(a.dev, "239.1.2.4");
  im = group(a.dev, "239.1.2.4");
  igmp_fire_group(im);
  EXPECT_TRUE(im->reporter);
  igmp_rx_report(a.dev, IGMPV2_HOST_MEMBERSHIP_REPORT, A("239.1.2.4"));
  EXPECT_FALSE(im->reporter);
  EXPECT_FALSE(timer_pending(&im->timer));
  a.clear();
  leave(a.dev, "239.1.2.4");
  EXPECT_EQ(a.sent(), 0);
  d->mr_v2_seen = 0;
}

SELFTEST(igmp, igmpv1_queries_give_v1_reports_and_no_leaves) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igm1%d", 0x35, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  join(a.dev, "239.1.2.3");
  igmp_fire_change(d);
  // Pending IGMPv3 announcements stop at an older querier.
  EXPECT_TRUE(timer_pending(&d->mr_ifc_timer));
  unsigned long before = jiffies;
  igmp_rx_query2(a.dev, 0, A("0.0.0.0"));
  EXPECT_FALSE(timer_pending(&d->mr_ifc_timer));
  EXPECT_EQ(igmp_version(d), 1);
  EXPECT_TRUE((long)(d->mr_v1_seen - before) >= 40000 && (long)(d->mr_v1_seen - jiffies) <= 40000);
  igmp_group *im = group(a.dev, "239.1.2.3");
  ASSERT_TRUE(im && timer_pending(&im->timer));
  // A random delay below 10 s plus two ticks, and the timer's slack: a
  // timer this long may be moved up to 1/256 of its delay later.
  EXPECT_TRUE((long)(im->timer.expires - jiffies) <= 1002 + 1002 / 256);
  a.clear();
  igmp_fire_group(im);
  igmp_frame f;
  ASSERT_TRUE(igmp_parse_frame(a.frame(0), &f));
  EXPECT_EQ(f.igmp[0], IGMP_HOST_MEMBERSHIP_REPORT);
  a.clear();
  leave(a.dev, "239.1.2.3");
  EXPECT_EQ(a.sent(), 0);
  EXPECT_FALSE(d->mc_tomb);
  // The IGMPv1 querier is forgotten after 400 s.
  d->mr_v1_seen = jiffies - 1;
  EXPECT_EQ(igmp_version(d), 3);
  d->mr_v1_seen = 0;
}

SELFTEST(igmp, v3_queries_answer_general_group_and_source_questions) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igm3%d", 0x36, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  join(a.dev, "239.1.2.3");
  join(a.dev, "239.1.2.4");
  // 239.1.2.4 becomes an include group of sources .5 and .6.
  be32 inc[2] = {A("10.231.1.5"), A("10.231.1.6")};
  EXPECT_EQ(add_src(a.dev, "239.1.2.4", MCAST_INCLUDE, 2, inc, 0), 0);
  EXPECT_EQ(del_src(a.dev, "239.1.2.4", MCAST_EXCLUDE, 0, nullptr, 0), 0);
  EXPECT_EQ(group(a.dev, "239.1.2.4")->sfmode, MCAST_INCLUDE);
  for (int i = 0; i < 4; i++) igmp_fire_change(d);
  a.clear();

  // General query, code 10: one current-state report of both groups.
  igmp_rx_query3(a.dev, 10, A("0.0.0.0"), 2, nullptr, 0);
  ASSERT_TRUE(d->mr_gq_running && timer_pending(&d->mr_gq_timer));
  EXPECT_TRUE((long)(d->mr_gq_timer.expires - jiffies) <= 102);
  igmp_fire_gq(d);
  ASSERT_TRUE(a.sent() == 1);
  igmp_frame f;
  ASSERT_TRUE(igmp_parse_frame(a.frame(0), &f));
  igmp_rec r[2];
  ASSERT_TRUE(igmp_records(f, r, 2) == 2);
  for (auto &x : r) {
    if (x.mca.raw == A("239.1.2.3").raw) {
      EXPECT_EQ(x.type, IGMPV3_MODE_IS_EXCLUDE);
      EXPECT_EQ(x.nsrcs, 0);
    } else {
      EXPECT_EQ(x.type, IGMPV3_MODE_IS_INCLUDE);
      EXPECT_EQ(x.nsrcs, 2);
    }
  }

  // A group-specific query is answered for that group only.
  a.clear();
  igmp_rx_query3(a.dev, 10, A("239.1.2.3"), 2, nullptr, 0);
  EXPECT_FALSE(timer_pending(&group(a.dev, "239.1.2.4")->timer));
  igmp_group *g3 = group(a.dev, "239.1.2.3");
  ASSERT_TRUE(timer_pending(&g3->timer));
  igmp_fire_group(g3);
  ASSERT_TRUE(a.sent() == 1);
  ASSERT_TRUE(igmp_parse_frame(a.frame(0), &f));
  ASSERT_TRUE(igmp_records(f, r, 2) == 1);
  EXPECT_EQ(r[0].mca.raw, A("239.1.2.3").raw);
  EXPECT_EQ(r[0].type, IGMPV3_MODE_IS_EXCLUDE);

  // A group-and-source query to the include group lists only the sources
  // it asked about that the group has.
  a.clear();
  be32 q[2] = {A("10.231.1.6"), A("10.231.1.9")};
  igmp_rx_query3(a.dev, 10, A("239.1.2.4"), 2, q, 2);
  igmp_group *g4 = group(a.dev, "239.1.2.4");
  ASSERT_TRUE(timer_pending(&g4->timer));
  EXPECT_TRUE(g4->gsquery);
  igmp_fire_group(g4);
  ASSERT_TRUE(a.sent() == 1);
  ASSERT_TRUE(igmp_parse_frame(a.frame(0), &f));
  ASSERT_TRUE(igmp_records(f, r, 2) == 1);
  EXPECT_EQ(r[0].type, IGMPV3_MODE_IS_INCLUDE);
  ASSERT_TRUE(r[0].nsrcs == 1);
  EXPECT_EQ(igmp_get_be32(r[0].srcs).raw, A("10.231.1.6").raw);
  EXPECT_FALSE(g4->gsquery);
  // Asking only about sources it lacks schedules nothing.
  be32 none[1] = {A("10.231.1.9")};
  igmp_rx_query3(a.dev, 10, A("239.1.2.4"), 2, none, 1);
  EXPECT_FALSE(timer_pending(&g4->timer));
}

SELFTEST(igmp, pending_general_response_keeps_the_sooner_expiry) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igmg%d", 0x37, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  bool checked = false;
  // A tick between the two queries could run the first response: retry.
  for (int attempt = 0; attempt < 3 && !checked; attempt++) {
    unsigned long t0 = jiffies;
    igmp_rx_query3(a.dev, 0, A("0.0.0.0"), 2, nullptr, 0);
    unsigned long exp = d->mr_gq_timer.expires;
    igmp_rx_query3(a.dev, 100, A("0.0.0.0"), 2, nullptr, 0);
    if (jiffies != t0) {
      igmp_fire_gq(d);
      continue;
    }
    EXPECT_TRUE(d->mr_gq_running);
    EXPECT_EQ(d->mr_gq_timer.expires, exp);
    EXPECT_EQ(d->mr_maxdelay, 1000ul);  // the delay is still taken over
    checked = true;
    igmp_fire_gq(d);
  }
  EXPECT_TRUE(checked);
}

SELFTEST(igmp, malformed_queries_are_dropped_without_effect) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igmx%d", 0x38, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  join(a.dev, "239.1.2.3");
  for (int i = 0; i < 3; i++) igmp_fire_change(d);
  igmp_group *im = group(a.dev, "239.1.2.3");
  unsigned long maxdelay = d->mr_maxdelay;
  u8 msg[16] = {IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0};
  for (unsigned len = 9; len <= 11; len++) {
    igmp_set_csum(msg, len);
    igmp_rx(a.dev, msg, len, PACKET_MULTICAST);
  }
  // A wrong checksum.
  igmp_set_csum(msg, 8);
  msg[2] ^= 0x10;
  igmp_rx(a.dev, msg, 8, PACKET_MULTICAST);
  // An IGMPv3 query claiming 2 sources and carrying 1.
  u8 q3[16] = {IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, 0, 239, 1, 2, 3, 0x02, 0, 0, 2, 10, 231, 1, 5};
  igmp_set_csum(q3, 16);
  igmp_rx(a.dev, q3, 16, PACKET_MULTICAST);
  EXPECT_FALSE(timer_pending(&im->timer));
  EXPECT_FALSE(d->mr_gq_running);
  EXPECT_EQ(igmp_version(d), 3);
  EXPECT_EQ(d->mr_maxdelay, maxdelay);
  // A general query listing sources schedules nothing but its delay and
  // robustness are taken over.
  be32 s[1] = {A("10.231.1.5")};
  igmp_rx_query3(a.dev, 50, A("0.0.0.0"), 3, s, 1);
  EXPECT_FALSE(d->mr_gq_running);
  EXPECT_FALSE(timer_pending(&im->timer));
  EXPECT_EQ(d->mr_maxdelay, 500ul);
  EXPECT_EQ(d->mr_qrv, 3);
}

SELFTEST(igmp, fourth_group_builds_the_hash) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igmh%d", 0x39, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  ASSERT_TRUE(d->mc_count == 1);  // 224.0.0.1
  const char *groups[] = {"239.1.2.3", "239.1.2.4", "239.9.9.9", "239.200.0.1", "225.1.1.1"};
  for (int i = 0; i < 5; i++) {
    join(a.dev, groups[i]);
    EXPECT_EQ(d->mc_hash != nullptr, d->mc_count >= 4);
  }
  // Memberships read the same through the hash.
  rcu_read_lock();
  for (auto g : groups) EXPECT_TRUE(ip_mc_device_has_group(d, A(g), A("10.1.1.1"), IPPROTO_UDP));
  EXPECT_TRUE(ip_mc_device_has_group(d, A("224.0.0.1"), be32{}, IPPROTO_UDP));
  EXPECT_FALSE(ip_mc_device_has_group(d, A("239.1.2.5"), be32{}, IPPROTO_UDP));
  rcu_read_unlock();
  leave(a.dev, "239.9.9.9");
  rcu_read_lock();
  EXPECT_FALSE(ip_mc_device_has_group(d, A("239.9.9.9"), be32{}, IPPROTO_UDP));
  EXPECT_TRUE(ip_mc_device_has_group(d, A("239.200.0.1"), be32{}, IPPROTO_UDP));
  rcu_read_unlock();
  for (int i = 0; i < 5; i++) igmp_fire_change(d);
}

SELFTEST(igmp, device_events_reactivate_and_resend) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igme%d", 0x3a, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  join(a.dev, "239.1.2.3");
  join(a.dev, "239.1.2.4");
  for (int i = 0; i < 3; i++) igmp_fire_change(d);
  a.clear();
  {
    rtnl_guard r;
    (void)call_netdevice_notifiers(NETDEV_RESEND_IGMP, a.dev);
  }
  // One current-state report per reportable group, at once.
  ASSERT_TRUE(a.sent() == 2);
  igmp_rec r;
  ASSERT_TRUE(first_record(a.frame(0), &r));
  EXPECT_EQ(r.type, IGMPV3_MODE_IS_EXCLUDE);

  {
    rtnl_guard g;
    EXPECT_EQ(dev_close(a.dev), 0);
  }
  EXPECT_FALSE(group(a.dev, "224.0.0.1"));
  EXPECT_FALSE(group(a.dev, "239.1.2.3")->loaded);
  EXPECT_FALSE(group(a.dev, "239.1.2.4")->loaded);
  EXPECT_FALSE(timer_pending(&d->mr_ifc_timer));
  EXPECT_FALSE(d->mc_tomb);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(a.dev), 0);
  }
  EXPECT_EQ(group(a.dev, "224.0.0.1")->users, 1);
  EXPECT_TRUE(group(a.dev, "239.1.2.3")->loaded);
  EXPECT_TRUE(group(a.dev, "239.1.2.4")->loaded);
  EXPECT_TRUE(timer_pending(&d->mr_ifc_timer));
  for (int i = 0; i < 3; i++) igmp_fire_change(d);
}

SELFTEST(igmp, big_source_lists_split_or_truncate_at_the_mtu) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("igms%d", 0x3b, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = idev(a.dev);
  {
    rtnl_guard g;
    ASSERT_TRUE(dev_set_mtu(a.dev, 300) == 0);
  }
  // 300 - 24 - 8 bytes leave room for one record header and 65 sources.
  be32 srcs[80];
  for (int i = 0; i < 80; i++) srcs[i] = cpu_to_be32(0x0ae70100u + 10 + i);
  join(a.dev, "239.1.2.3");
  ASSERT_TRUE(add_src(a.dev, "239.1.2.3", MCAST_EXCLUDE, 80, srcs, 1) == 0);
  join(a.dev, "239.1.2.4");
  ASSERT_TRUE(add_src(a.dev, "239.1.2.4", MCAST_INCLUDE, 80, srcs, 0) == 0);
  ASSERT_TRUE(del_src(a.dev, "239.1.2.4", MCAST_EXCLUDE, 0, nullptr, 0) == 0);
  for (int i = 0; i < 6; i++) igmp_fire_change(d);
  a.clear();
  (void)igmpv3_send_current_state(d, group(a.dev, "239.1.2.3"));
  ASSERT_TRUE(a.sent() == 1);
  igmp_rec r;
  ASSERT_TRUE(first_record(a.frame(0), &r));
  EXPECT_EQ(r.type, IGMPV3_MODE_IS_EXCLUDE);
  EXPECT_EQ(r.nsrcs, 65);
  EXPECT_TRUE(a.frame(0)->len <= 14u + 300u);
  a.clear();
  (void)igmpv3_send_current_state(d, group(a.dev, "239.1.2.4"));
  ASSERT_TRUE(a.sent() == 2);
  ASSERT_TRUE(first_record(a.frame(0), &r));
  EXPECT_EQ(r.type, IGMPV3_MODE_IS_INCLUDE);
  EXPECT_EQ(r.nsrcs, 65);
  ASSERT_TRUE(first_record(a.frame(1), &r));
  EXPECT_EQ(r.type, IGMPV3_MODE_IS_INCLUDE);
  EXPECT_EQ(r.nsrcs, 15);
  EXPECT_EQ(igmp_get_be32(r.srcs).raw, srcs[65].raw);
}
