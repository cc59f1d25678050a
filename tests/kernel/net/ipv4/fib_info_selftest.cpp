// Route information records: sharing of equal records, the scope and type
// rules, metrics, multipath streams and weights, nexthop validation
// errors, device events and the route message's attributes.
#include <veska/netdevice.h>
#include <veska/netlink_attr.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "fib_test.h"
#include "netdev_test_dev.h"

namespace {

// Each test builds a fixture with its own table id, describes a route in a config and either
// inserts it into the trie or creates a bare record from it. Attribute streams are laid out by
// hand in a buffer the config only points to, so the stream must outlive the call that reads it.
// Records reached through a lookup belong to the table and go with its routes, while a record made
// directly has to be released by the test under the RTNL lock. Refused requests are checked by
// their exact error code.
struct fixture {
  net_device *dev = nullptr, *dev2 = nullptr;
  fib_table *tb = nullptr;
  // Set only once both devices, the table and both routes exist. A constructor cannot return an
  // error, so the tests assert this before using the rest.
  bool ok = false;
  // A table of its own where 10.9.0.0/16 and 10.8.0.0/16 are on the two
  // devices (host scope), so gateways there are on link.
  explicit fixture(u32 id) {
    dev = test_netdev_register("fibi%d", true);
    dev2 = test_netdev_register("fibi%d", true);
    tb = fib_test_table_new(id);
    if (!dev || !dev2 || !tb) return;
    ok = fib_test_add(tb, {.dst = ip4(10, 9, 0, 0), .plen = 16, .oif = dev->ifindex}) == 0 &&
         fib_test_add(tb, {.dst = ip4(10, 8, 0, 0), .plen = 16, .oif = dev2->ifindex}) == 0;
  }
  // Also cleans up after a constructor that stopped halfway. The table goes first, while the
  // devices its routes name still exist.
  ~fixture() {
    if (tb) fib_test_table_destroy(tb);
    if (dev) test_netdev_destroy(dev);
    if (dev2) test_netdev_destroy(dev2);
  }
  fib_route_config via(be32 dst, u8 plen, be32 gw) {
    fib_route_config cfg =
        fib_test_config({.dst = dst, .plen = plen, .scope = RT_SCOPE_UNIVERSE, .gw = gw, .table = tb->tb_id});
    return cfg;
  }
  int add(fib_route_config *cfg) {
    rtnl_guard lock;
    return fib_trie_insert_route(tb, cfg);
  }
  // Makes a record that no route in the table refers to. The result is either an error pointer or
  // a record the caller must hand to fib_info_release.
  fib_info *create(fib_route_config *cfg) {
    rtnl_guard lock;
    return fib_info_create(cfg);
  }
};

// Builds an attribute stream in buf; returns its length.
struct attr_stream {
  // The methods write at len without looking at the room left, so a stream has to fit in 256
  // bytes. The zero fill keeps the padding between attributes zero.
  u8 buf[256] = {};
  int len = 0;
  void u32_attr(u16 type, u32 v) {
    netlink_attr *a = (netlink_attr *)(buf + len);
    a->nla_type = type;
    a->nla_len = (u16)nla_attr_size(4);
    memcpy(nla_data(a), &v, 4);
    len += nla_total_size(4);
  }
  void str_attr(u16 type, const char *s) {
    netlink_attr *a = (netlink_attr *)(buf + len);
    // The terminating zero is part of the payload. For "nosuchcc" n is 9, nla_len is 4 + 9 = 13,
    // and len moves on by the aligned 16.
    int n = (int)strlen(s) + 1;
    a->nla_type = type;
    a->nla_len = (u16)nla_attr_size(n);
    memcpy(nla_data(a), s, (size_t)n);
    len += nla_total_size(n);
  }
  // A multipath record with a gateway.
  void nexthop(int ifindex, u8 hops, be32 gw) {
    rtnexthop *rtnh = (rtnexthop *)(buf + len);
    rtnh->rtnh_flags = 0;
    // The field holds the weight minus one, so 0 means weight 1 and 2 means weight 3.
    rtnh->rtnh_hops = hops;
    rtnh->rtnh_ifindex = ifindex;
    len += (int)sizeof(*rtnh);
    u32_attr(RTA_GATEWAY, gw.raw);
    // Written last because the length covers the nested gateway attribute too: 8 bytes of header
    // and 8 of attribute give 16.
    rtnh->rtnh_len = (u16)((u8 *)(buf + len) - (u8 *)rtnh);
  }
};

}  // namespace

SELFTEST(fib_info, equal_records_are_shared) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  fixture f(120);
  ASSERT_TRUE(f.ok);
  fib_route_config a = f.via(ip4(20, 0, 0, 0), 8, ip4(10, 9, 0, 1));
  // Differs from the first request only in its destination, which belongs to the route and not to
  // the record, so both can use one record.
  fib_route_config b = f.via(ip4(21, 0, 0, 0), 8, ip4(10, 9, 0, 1));
  EXPECT_EQ(f.add(&a), 0);
  EXPECT_EQ(f.add(&b), 0);
  fib_result ra, rb;
  ASSERT_TRUE(fib_test_lookup(f.tb, ip4(20, 1, 1, 1), &ra) == 0);
  ASSERT_TRUE(fib_test_lookup(f.tb, ip4(21, 1, 1, 1), &rb) == 0);
  EXPECT_EQ(ra.fi, rb.fi);
  // One reference for each of the two routes.
  EXPECT_EQ(ra.fi->fib_treeref, 2);
  EXPECT_EQ(fib_result_dev(&ra), f.dev);
  EXPECT_EQ(fib_result_gateway(&ra).raw, ip4(10, 9, 0, 1).raw);
  EXPECT_EQ(fib_result_nexthop(&ra)->nh_scope, RT_SCOPE_HOST);  // the scope of the route to the gateway
  // Deleting one keeps the other working on the same record.
  fib_route_config del = f.via(ip4(20, 0, 0, 0), 8, {});
  // In a delete request this scope matches a route of whatever scope, and the empty gateway does
  // not narrow the match either.
  del.fc_scope = RT_SCOPE_NOWHERE;
  {
    rtnl_guard lock;
    EXPECT_EQ(fib_trie_delete_route(f.tb, &del), 0);
  }
  EXPECT_EQ(fib_test_lookup(f.tb, ip4(20, 1, 1, 1), &ra), -EAGAIN);
  EXPECT_EQ(fib_test_lookup(f.tb, ip4(21, 1, 1, 1), &rb), 0);
  EXPECT_EQ(rb.fi->fib_treeref, 1);
  EXPECT_FALSE(rb.fi->fib_dead);
}

SELFTEST(fib_info, scope_type_and_nexthop_rules) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  fixture f(121);
  ASSERT_TRUE(f.ok);
  int oif = f.dev->ifindex;
  // Fields left out take the defaults of fib_route_desc, among them host scope and unicast type.
  // Only the plain blackhole is accepted, and the checks after the loop rely on it being the one
  // route under 22.0.0.0.
  struct {
    const char *what;
    fib_route_desc route;
    int err;
  } cases[] = {
      {"host scope with a gateway", {.dst = ip4(22, 0, 0, 0), .plen = 8, .oif = oif, .gw = ip4(10, 9, 0, 1)}, -EINVAL},
      {"local type at link scope", {.dst = ip4(22, 0, 0, 1), .plen = 32, .type = RTN_LOCAL, .scope = RT_SCOPE_LINK, .oif = oif}, -EINVAL},
      {"blackhole with a device", {.dst = ip4(22, 0, 0, 0), .plen = 8, .type = RTN_BLACKHOLE, .scope = 0, .oif = oif}, -EINVAL},
      {"blackhole", {.dst = ip4(22, 0, 0, 0), .plen = 8, .type = RTN_BLACKHOLE, .scope = 0}, 0},
      {"type 13", {.dst = ip4(23, 0, 0, 0), .plen = 8, .type = 13, .scope = 0}, -EINVAL},
      {"unicast at nowhere", {.dst = ip4(23, 0, 0, 0), .plen = 8, .scope = RT_SCOPE_NOWHERE, .oif = oif}, -EINVAL},
      {"host scope, no device", {.dst = ip4(23, 0, 0, 0), .plen = 8, .oif = 9999}, -ENODEV},
      {"gateway not reachable", {.dst = ip4(23, 0, 0, 0), .plen = 8, .scope = 0, .gw = ip4(10, 7, 0, 1), .table = 121}, -ENETUNREACH},
      {"on-link gateway, no device", {.dst = ip4(23, 0, 0, 0), .plen = 8, .scope = 0, .oif = 9999, .gw = ip4(10, 7, 0, 1)}, -ENODEV},
  };
  for (auto &c : cases) {
    fib_route_config cfg = fib_test_config(c.route);
    // Neither fixture route covers 10.7.0.1. The on-link flag skips the search for a route to the
    // gateway, so the missing device is what gets reported.
    if (c.route.gw.raw && c.route.oif == 9999) cfg.fc_flags = RTNH_F_ONLINK;
    if (!cfg.fc_table) cfg.fc_table = f.tb->tb_id;
    int err = f.add(&cfg);
    // Names the failing case and goes on, so one wrong rule does not hide the others.
    if (err != c.err) selftest_fail_str(__st, __FILE__, __LINE__, "route rule", c.what, "");
  }
  fib_result res;
  EXPECT_EQ(fib_test_lookup(f.tb, ip4(22, 1, 1, 1), &res), -EINVAL);  // the blackhole
  // Its record has one empty nexthop.
  fib_trie_node *tp;
  // The key is in host byte order: 0x16 is 22, so this is the leaf of 22.0.0.0.
  fib_trie_node *l = trie_find_node(f.tb->tb_trie, &tp, 0x16000000);
  ASSERT_TRUE(l != nullptr);
  fib_info *fi = hlist_entry(l->leaf.first, fib_alias, fa_list)->fa_info;
  EXPECT_EQ(fi->fib_nhs, 1);
  EXPECT_TRUE(fi->fib_nh[0].nh_dev == nullptr);
  EXPECT_EQ(fi->fib_nh[0].nh_gw.raw, 0u);

  // A device that is down: -ENETDOWN, also for an on-link gateway.
  net_device *down = test_netdev_register("fibi%d", false);
  ASSERT_TRUE(down != nullptr);
  fib_route_config cfg =
      fib_test_config({.dst = ip4(24, 0, 0, 0), .plen = 8, .scope = 0, .oif = down->ifindex, .gw = ip4(10, 7, 0, 1)});
  cfg.fc_flags = RTNH_F_ONLINK;
  EXPECT_EQ(f.add(&cfg), -ENETDOWN);
  // The fixture does not know this device, so the test has to destroy it itself.
  test_netdev_destroy(down);
  // The request flags may not carry dead or link down.
  cfg = f.via(ip4(24, 0, 0, 0), 8, ip4(10, 9, 0, 1));
  cfg.fc_flags = RTNH_F_DEAD;
  EXPECT_EQ(f.add(&cfg), -EINVAL);
}

SELFTEST(fib_info, metrics) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  fixture f(122);
  ASSERT_TRUE(f.ok);
  attr_stream mx;
  mx.u32_attr(RTAX_MTU, 70000);
  mx.u32_attr(RTAX_ADVMSS, 70000);
  mx.u32_attr(RTAX_HOPLIMIT, 300);
  mx.u32_attr(RTAX_WINDOW, 1234);
  fib_route_config cfg = f.via(ip4(25, 0, 0, 0), 8, ip4(10, 9, 0, 1));
  cfg.fc_mx = (netlink_attr *)mx.buf;
  cfg.fc_mx_len = mx.len;
  fib_info *fi = f.create(&cfg);
  ASSERT_TRUE(!IS_ERR(fi));
  // Values that are too large are cut to a limit, not refused: 70000 becomes 65520 as MTU and
  // 65495 as MSS, and 300 becomes 255 as hop limit. The window is stored as given.
  EXPECT_EQ(fib_info_metric(fi, RTAX_MTU), 65520u);
  EXPECT_EQ(fib_info_metric(fi, RTAX_ADVMSS), 65495u);
  EXPECT_EQ(fib_info_metric(fi, RTAX_HOPLIMIT), 255u);
  EXPECT_EQ(fib_info_metric(fi, RTAX_WINDOW), 1234u);
  {
    // The block ends the lock before f.create takes it again in the loop below.
    rtnl_guard lock;
    fib_info_release(fi);
  }

  // Lambdas without captures convert to plain function pointers, so each case can fill its own
  // stream. 0x10 is the lowest bit outside the allowed mask.
  struct {
    const char *what;
    void (*fill)(attr_stream *);
  } bad[] = {
      {"features outside 0x0f", [](attr_stream *s) { s->u32_attr(RTAX_FEATURES, 0x10); }},
      {"type 17", [](attr_stream *s) { s->u32_attr(17, 1); }},
      {"unknown congestion control", [](attr_stream *s) { s->str_attr(RTAX_CC_ALGO, "nosuchcc"); }},
  };
  for (auto &c : bad) {
    attr_stream s;
    c.fill(&s);
    // The rest of the request is the one that succeeded above, so a refusal can only come from the
    // metrics.
    cfg.fc_mx = (netlink_attr *)s.buf;
    cfg.fc_mx_len = s.len;
    fi = f.create(&cfg);
    if (!IS_ERR(fi) || PTR_ERR(fi) != -EINVAL) selftest_fail_str(__st, __FILE__, __LINE__, "metric refused", c.what, "");
    // A record that was wrongly accepted is still released, so a failing case leaves nothing
    // behind.
    if (!IS_ERR(fi)) {
      rtnl_guard lock;
      fib_info_release(fi);
    }
  }
}

SELFTEST(fib_info, multipath_weights_and_streams) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  fixture f(123);
  ASSERT_TRUE(f.ok);
  attr_stream mp;
  mp.nexthop(f.dev->ifindex, 0, ip4(10, 9, 0, 1));   // weight 1
  mp.nexthop(f.dev2->ifindex, 2, ip4(10, 8, 0, 1));  // weight 3
  fib_route_config cfg = f.via(ip4(26, 0, 0, 0), 8, {});
  cfg.fc_mp = (netlink_attr *)mp.buf;
  cfg.fc_mp_len = mp.len;
  EXPECT_EQ(f.add(&cfg), 0);
  fib_result res;
  ASSERT_TRUE(fib_test_lookup(f.tb, ip4(26, 0, 0, 1), &res) == 0);
  fib_info *fi = res.fi;
  ASSERT_TRUE(fi->fib_nhs == 2);
  EXPECT_EQ(fi->fib_weight, 4);
  // The hash range 0 to 2^31 - 1 is divided by the running sum of weights: 2^31 * 1/4 - 1 =
  // 536870911 and 2^31 * 4/4 - 1 = 2147483647. The first nexthop thus gets a quarter of the
  // hashes.
  EXPECT_EQ(fi->fib_nh[0].nh_upper_bound, 536870911);
  EXPECT_EQ(fi->fib_nh[1].nh_upper_bound, 2147483647);
  EXPECT_EQ(fi->fib_nh[0].nh_dev, f.dev);
  EXPECT_EQ(fi->fib_nh[1].nh_dev, f.dev2);
  // Both ends of the range and both sides of the first bound, which is inclusive: 536870911 still
  // picks nexthop 0 and the next hash picks 1.
  struct {
    int hash, nh;
  } picks[] = {{0, 0}, {536870911, 0}, {536870912, 1}, {2147483647, 1}};
  for (auto &p : picks) {
    fib_select_multipath_nh(&res, p.hash);
    EXPECT_EQ(res.nh_sel, p.nh);
  }

  // Taking the first device down leaves its nexthop unusable and the
  // record alive; unregistering it kills the whole record.
  {
    rtnl_guard lock;
    // The host route of 10.9/16 is spared: only the multipath nexthop dies.
    EXPECT_EQ(fib_sync_down_device(f.dev, NETDEV_DOWN, false), 0);
  }
  EXPECT_TRUE(fi->fib_nh[0].nh_flags & RTNH_F_DEAD);
  EXPECT_FALSE(fi->fib_flags & RTNH_F_DEAD);
  // No hash is as small as -1, so the dead nexthop is never picked, and the live one now covers
  // the whole range.
  EXPECT_EQ(fi->fib_nh[0].nh_upper_bound, -1);
  EXPECT_EQ(fi->fib_nh[1].nh_upper_bound, 2147483647);
  EXPECT_EQ(fib_test_lookup(f.tb, ip4(26, 0, 0, 1), &res), 0);
  EXPECT_EQ(res.nh_sel, 1);
  {
    rtnl_guard lock;
    fib_sync_down_device(f.dev, NETDEV_UNREGISTER, false);
  }
  EXPECT_TRUE(fi->fib_flags & RTNH_F_DEAD);
  // The route stays in the trie until the flush below, but a lookup passes over a dead record. The
  // flush may free the record, so fi is not used after it.
  EXPECT_EQ(fib_test_lookup(f.tb, ip4(26, 0, 0, 1), &res), -EAGAIN);
  {
    rtnl_guard lock;
    EXPECT_TRUE(fib_trie_flush(f.tb) >= 2);  // the multipath route and 10.9/16
  }

  // Streams that do not parse.
  attr_stream stray;
  stray.nexthop(f.dev->ifindex, 0, ip4(10, 8, 0, 1));
  // One whole record followed by three bytes, too few for another header. Leftover bytes make the
  // whole stream invalid.
  stray.len += 3;
  cfg.fc_mp = (netlink_attr *)stray.buf;
  cfg.fc_mp_len = stray.len;
  EXPECT_EQ(f.add(&cfg), -EINVAL);
  attr_stream shortrec;
  // Shorter than the 8-byte record header, so the stream holds no record at all.
  shortrec.len = 6;
  cfg.fc_mp = (netlink_attr *)shortrec.buf;
  cfg.fc_mp_len = shortrec.len;
  EXPECT_EQ(f.add(&cfg), -EINVAL);
  // The request's own gateway must be the first nexthop's.
  attr_stream one;
  one.nexthop(f.dev2->ifindex, 0, ip4(10, 8, 0, 1));
  cfg.fc_mp = (netlink_attr *)one.buf;
  cfg.fc_mp_len = one.len;
  cfg.fc_gw = ip4(10, 8, 0, 2);
  EXPECT_EQ(f.add(&cfg), -EINVAL);
  // Host scope takes exactly one nexthop.
  cfg.fc_gw = {};
  cfg.fc_scope = RT_SCOPE_HOST;
  // The two-record stream from the start of the test again.
  cfg.fc_mp = (netlink_attr *)mp.buf;
  cfg.fc_mp_len = mp.len;
  EXPECT_EQ(f.add(&cfg), -EINVAL);
}

SELFTEST(fib_info, route_message_attributes) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  fixture f(300);
  ASSERT_TRUE(f.ok);
  fib_route_config cfg = f.via(ip4(27, 0, 0, 0), 8, ip4(10, 9, 0, 1));
  cfg.fc_priority = 7;
  attr_stream mx;
  mx.u32_attr(RTAX_MTU, 1400);
  cfg.fc_mx = (netlink_attr *)mx.buf;
  cfg.fc_mx_len = mx.len;
  fib_info *fi = f.create(&cfg);
  ASSERT_TRUE(!IS_ERR(fi));
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  ASSERT_TRUE(skb != nullptr);
  // The record is in no table, so the table id, type and prefix are passed in. Priority, metrics,
  // gateway and device come from the record.
  EXPECT_EQ(fib_route_fill_msg(skb, 5, 9, RTM_NEWROUTE, 300, RTN_UNICAST, ip4(27, 0, 0, 0), 8, 0, fi, 0), 0);
  nlmsghdr *nlh = (nlmsghdr *)skb->data;
  EXPECT_EQ(nlh->nlmsg_type, RTM_NEWROUTE);
  EXPECT_EQ(nlh->nlmsg_seq, 9u);
  rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
  EXPECT_EQ(rtm->rtm_family, 2);
  EXPECT_EQ(rtm->rtm_dst_len, 8);
  EXPECT_EQ(rtm->rtm_table, RT_TABLE_COMPAT);  // ids above 255 go in the table attribute only
  EXPECT_EQ(rtm->rtm_protocol, 4);
  // Attributes in order: table, destination, priority, metrics, gateway, device.
  static const u16 want[] = {RTA_TABLE, RTA_DST, RTA_PRIORITY, RTA_METRICS, RTA_GATEWAY, RTA_OIF};
  int n = 0, rem = nlmsg_attrlen(nlh, sizeof(rtmsg));
  bool order_ok = true;
  for (netlink_attr *a = nlmsg_attrdata(nlh, sizeof(rtmsg)); nla_ok(a, rem); a = nla_next(a, &rem), n++) {
    // The bound on n is tested first, so an extra attribute fails the check without reading past
    // want. Missing ones leave order_ok true and show only in the count below.
    if (n >= 6 || nla_type(a) != want[n]) order_ok = false;
    if (nla_type(a) == RTA_TABLE) EXPECT_EQ(nla_get_u32(a), 300u);
    if (nla_type(a) == RTA_OIF) EXPECT_EQ((int)nla_get_u32(a), f.dev->ifindex);
  }
  EXPECT_TRUE(order_ok);
  EXPECT_EQ(n, 6);
  kfree_skb(skb);
  {
    rtnl_guard lock;
    // No route holds this record, so destroying the table would not free it. It is released here,
    // before the fixture destroys the device it names.
    fib_info_release(fi);
  }
}
