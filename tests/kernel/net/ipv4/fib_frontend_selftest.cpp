// The FIB front end: tables by id and the shared local trie, route
// messages and their errors, the dump's cached-entries request, address
// types, the FIB lookup socket's answers and /proc/net/route.
#include <veska/netdevice.h>
#include <veska/netlink_attr.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "fib_test.h"
#include "file_text.h"
#include "netdev_test_dev.h"
#include "sysfs_mount.h"

namespace {

// A route message as a program sends it.
struct route_msg {
  skbuff *skb;
  nlmsghdr *nlh;
  route_msg(int type, u16 flags, u8 table, u8 rtype, u8 scope, u8 dst_len) {
    skb = alloc_skb(256, GFP_KERNEL);
    nlh = nlmsg_put(skb, 0, 1, type, sizeof(rtmsg), NLM_F_REQUEST | flags);
    rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
    memset(rtm, 0, sizeof(*rtm));
    rtm->rtm_family = 2;
    rtm->rtm_dst_len = dst_len;
    rtm->rtm_table = table;
    rtm->rtm_type = rtype;
    rtm->rtm_scope = scope;
    rtm->rtm_protocol = 4;
  }
  ~route_msg() { kfree_skb(skb); }
  void u32_attr(int type, u32 v) {
    (void)nla_put_u32(skb, type, v);
    nlmsg_end(skb, nlh);
  }
  int send() {
    rtnl_guard lock;
    return nlh->nlmsg_type == RTM_NEWROUTE ? fib_rtm_newroute(skb, nlh) : fib_rtm_delroute(skb, nlh);
  }
};

}  // namespace

SELFTEST(fib_frontend, tables_by_id_and_the_shared_local_trie) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  net_device *dev = test_netdev_register("fibf%d", true);
  ASSERT_TRUE(dev != nullptr);
  // A local route through a message for table 255.
  route_msg add(RTM_NEWROUTE, NLM_F_CREATE, 255, RTN_LOCAL, RT_SCOPE_HOST, 32);
  add.u32_attr(RTA_DST, ip4(10, 50, 0, 1).raw);
  add.u32_attr(RTA_OIF, (u32)dev->ifindex);
  EXPECT_EQ(add.send(), 0);

  fib_table *main_tb = fib_table_by_id(&init_net, RT_TABLE_MAIN);
  fib_table *local_tb = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
  ASSERT_TRUE(main_tb && local_tb);
  EXPECT_EQ(fib_table_by_id(&init_net, 0), main_tb);
  EXPECT_EQ(init_net.ipv4.fib_main, main_tb);
  EXPECT_EQ(init_net.ipv4.fib_local, local_tb);
  if (!init_net.ipv4.fib_has_custom_rules) {
    EXPECT_EQ(local_tb->tb_trie, main_tb->tb_trie);
    // The lookup without rules, through the main table, finds it.
    flow4 fl4 = {};
    fl4.daddr = ip4(10, 50, 0, 1);
    fib_result res;
    rcu_read_guard rcu;
    EXPECT_EQ(fib_lookup_flow(&init_net, &fl4, &res, 0), 0);
    EXPECT_EQ(res.type, RTN_LOCAL);
    EXPECT_EQ(res.table, main_tb);
  }

  // Address types through the local table.
  net_device *other = test_netdev_register("fibf%d", true);
  ASSERT_TRUE(other != nullptr);
  struct {
    be32 addr;
    const net_device *dev;
    u8 type;
  } types[] = {
      {ip4(0, 1, 2, 3), nullptr, RTN_BROADCAST},   {ip4(255, 255, 255, 255), nullptr, RTN_BROADCAST},
      {ip4(224, 0, 0, 1), nullptr, RTN_MULTICAST}, {ip4(239, 1, 1, 1), nullptr, RTN_MULTICAST},
      {ip4(10, 50, 0, 1), nullptr, RTN_LOCAL},     {ip4(10, 50, 0, 1), dev, RTN_LOCAL},
      {ip4(10, 50, 0, 1), other, RTN_UNICAST},     {ip4(10, 50, 0, 2), nullptr, RTN_UNICAST},
  };
  for (auto &c : types) {
    u8 got = c.dev ? inet_dev_addr_type(&init_net, c.dev, c.addr) : inet_addr_type(&init_net, c.addr);
    EXPECT_EQ(got, c.type);
  }
  test_netdev_destroy(other);
  EXPECT_EQ(inet_addr_type_table(&init_net, ip4(10, 50, 0, 1), 199), RTN_BROADCAST);  // no such table

  // Deleting it again by message; a table never used answers -ESRCH.
  route_msg del(RTM_DELROUTE, 0, 255, RTN_LOCAL, RT_SCOPE_NOWHERE, 32);
  del.u32_attr(RTA_DST, ip4(10, 50, 0, 1).raw);
  EXPECT_EQ(del.send(), 0);
  EXPECT_EQ(del.send(), -ESRCH);
  route_msg unused(RTM_DELROUTE, 0, 77, 0, RT_SCOPE_NOWHERE, 8);
  unused.u32_attr(RTA_DST, ip4(10, 0, 0, 0).raw);
  EXPECT_EQ(unused.send(), -ESRCH);
  EXPECT_TRUE(fib_table_by_id(&init_net, 77) == nullptr);
  test_netdev_destroy(dev);
}

SELFTEST(fib_frontend, message_errors) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  // A type above 12, a short message, and a table id attribute that wins
  // over the header's byte.
  route_msg bad_type(RTM_NEWROUTE, NLM_F_CREATE, 254, 13, 0, 8);
  bad_type.u32_attr(RTA_DST, ip4(10, 0, 0, 0).raw);
  EXPECT_EQ(bad_type.send(), -EINVAL);

  route_msg shortmsg(RTM_NEWROUTE, NLM_F_CREATE, 254, RTN_BLACKHOLE, 0, 8);
  shortmsg.nlh->nlmsg_len = NLMSG_HDRLEN + 8;
  EXPECT_EQ(shortmsg.send(), -EINVAL);

  route_msg short_attr(RTM_NEWROUTE, NLM_F_CREATE, 254, RTN_BLACKHOLE, 0, 8);
  (void)nla_put_u16(short_attr.skb, RTA_DST, 10);
  nlmsg_end(short_attr.skb, short_attr.nlh);
  EXPECT_EQ(short_attr.send(), -ERANGE);  // the attribute check's own error

  route_msg host_bits(RTM_NEWROUTE, NLM_F_CREATE, 0, RTN_BLACKHOLE, 0, 8);
  host_bits.u32_attr(RTA_DST, ip4(10, 0, 0, 1).raw);
  host_bits.u32_attr(RTA_TABLE, 301);
  EXPECT_EQ(host_bits.send(), -EINVAL);
  fib_table *t301 = fib_table_by_id(&init_net, 301);
  ASSERT_TRUE(t301 != nullptr);  // made by the request before the route was refused
  route_msg ok(RTM_NEWROUTE, NLM_F_CREATE, 0, RTN_BLACKHOLE, 0, 8);
  ok.u32_attr(RTA_DST, ip4(10, 0, 0, 0).raw);
  ok.u32_attr(RTA_TABLE, 301);
  EXPECT_EQ(ok.send(), 0);
  fib_result res;
  EXPECT_EQ(fib_test_lookup(t301, ip4(10, 1, 1, 1), &res), -EINVAL);
  fib_test_table_destroy(t301);
}

SELFTEST(fib_frontend, dump_of_cached_entries_is_empty) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  fib_table *tb = fib_test_table_new(302);
  ASSERT_TRUE(tb != nullptr);
  EXPECT_EQ(fib_test_add(tb, {.dst = ip4(10, 0, 0, 0), .plen = 8, .type = RTN_UNREACHABLE, .scope = 0}), 0);
  static constexpr u32 request_flags[] = {0, RTM_F_CLONED};
  for (u32 flags : request_flags) {
    skbuff *req = alloc_skb(128, GFP_KERNEL);
    nlmsghdr *nlh = nlmsg_put(req, 0, 1, RTM_GETROUTE, sizeof(rtmsg), NLM_F_REQUEST | NLM_F_DUMP);
    rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
    memset(rtm, 0, sizeof(*rtm));
    rtm->rtm_flags = flags;
    netlink_dump_state cb = {};
    cb.skb = req;
    cb.nlh = nlh;
    // Resume the walk in the test table's bucket.
    cb.args[0] = 302 & 0xff;
    skbuff *out = alloc_skb(4096, GFP_KERNEL);
    int len = fib_rtm_dump(out, &cb);
    if (flags) {
      EXPECT_EQ(len, 0);
    } else {
      EXPECT_TRUE(len > 0);
      nlmsghdr *m = (nlmsghdr *)out->data;
      EXPECT_EQ(m->nlmsg_type, RTM_NEWROUTE);
      EXPECT_TRUE(m->nlmsg_flags & NLM_F_MULTI);
      EXPECT_EQ(((rtmsg *)nlmsg_data(m))->rtm_type, RTN_UNREACHABLE);
    }
    kfree_skb(out);
    kfree_skb(req);
  }
  fib_test_table_destroy(tb);
}

SELFTEST(fib_frontend, lookup_socket_answers) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  net_device *dev = test_netdev_register("fibf%d", true);
  fib_table *tb = fib_test_table_new(7 + 200);
  ASSERT_TRUE(dev && tb);
  EXPECT_EQ(fib_test_add(tb, {.dst = ip4(10, 60, 0, 0), .plen = 16, .oif = dev->ifindex}), 0);

  fib_lookup_request frn = {};
  frn.fl_addr = ip4(10, 60, 3, 4);
  frn.tb_id_in = 207;
  frn.tb_id = 0xaa;
  fib_lookup_answer(&init_net, &frn);
  EXPECT_EQ(frn.err, 0);
  EXPECT_EQ(frn.tb_id, 207);
  EXPECT_EQ(frn.prefixlen, 16);
  EXPECT_EQ(frn.nh_sel, 0);
  EXPECT_EQ(frn.type, RTN_UNICAST);
  EXPECT_EQ(frn.scope, RT_SCOPE_HOST);

  fib_lookup_request none = {};
  none.fl_addr = ip4(10, 60, 3, 4);
  none.tb_id_in = 7;
  none.tb_id = 0xaa;
  fib_lookup_answer(&init_net, &none);
  EXPECT_EQ(none.err, -ENOENT);
  EXPECT_EQ(none.tb_id, 0xaa);  // untouched

  // Messages too short for a request are dropped without an answer.
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  nlmsghdr *nlh = nlmsg_put(skb, 0, 1, 0, 8, 0);
  fib_lookup_sock_input(skb);
  nlh->nlmsg_len = 200;  // longer than the buffer
  fib_lookup_sock_input(skb);
  kfree_skb(skb);

  fib_test_table_destroy(tb);
  test_netdev_destroy(dev);
}

SELFTEST(fib_frontend, proc_net_route) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  net_device *dev = test_netdev_register("fibp%d", true);
  ASSERT_TRUE(dev != nullptr);
  fib_table *main_tb = fib_test_table_new(RT_TABLE_MAIN);
  ASSERT_TRUE(main_tb != nullptr);
  EXPECT_EQ(fib_test_add(main_tb, {.dst = ip4(192, 168, 1, 0), .plen = 24, .oif = dev->ifindex, .table = 254}), 0);
  EXPECT_EQ(fib_test_add(main_tb, {.dst = ip4(192, 168, 9, 9), .plen = 32, .type = RTN_UNREACHABLE, .scope = 0,
                                   .table = 254}),
            0);
  EXPECT_EQ(fib_test_add(main_tb, {.dst = ip4(192, 168, 1, 255), .plen = 32, .type = RTN_BROADCAST,
                                   .oif = dev->ifindex, .table = 254}),
            0);

  static char text[8192];
  file_text("/proc/net/route", text, sizeof(text));
  const char *header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";
  EXPECT_TRUE(strncmp(text, header, strlen(header)) == 0);
  const char *nl = strchr(text, '\n');
  ASSERT_TRUE(nl != nullptr);
  EXPECT_EQ(nl - text, 127);  // padded with spaces

  char want[128];
  snprintf(want, sizeof(want), "%s\tC0A80100\t00000000\t0001\t0\t0\t0\tFFFFFF00\t0\t0\t0", dev->name);
  const char *line = strstr(text, want);
  ASSERT_TRUE(line != nullptr);
  const char *end = strchr(line, '\n');
  ASSERT_TRUE(end != nullptr);
  EXPECT_EQ(end - line, 127);
  EXPECT_TRUE(line[strlen(want)] == ' ' && end[-1] == ' ');
  // A reject route has no device; the broadcast route is not listed.
  EXPECT_TRUE(strstr(text, "*\tC0A80909\t00000000\t0205\t0\t0\t0\tFFFFFFFF\t0\t0\t0") != nullptr);
  EXPECT_TRUE(strstr(text, "C0A801FF") == nullptr);

  EXPECT_EQ(fib_test_del(main_tb, {.dst = ip4(192, 168, 1, 0), .plen = 24, .type = 0, .scope = RT_SCOPE_NOWHERE,
                                   .table = 254}),
            0);
  EXPECT_EQ(fib_test_del(main_tb, {.dst = ip4(192, 168, 9, 9), .plen = 32, .type = 0, .scope = RT_SCOPE_NOWHERE,
                                   .table = 254}),
            0);
  EXPECT_EQ(fib_test_del(main_tb, {.dst = ip4(192, 168, 1, 255), .plen = 32, .type = 0,
                                   .scope = RT_SCOPE_NOWHERE, .table = 254}),
            0);
  test_netdev_destroy(dev);
}

namespace {

// The remembered lookup of the receive path against the plain one: the same
// result and, on success, the same route. `plen` is the prefix length the
// answer should have, -1 for a failed lookup, ANY_ANSWER for whatever the
// boot's own routes give.
constexpr int ANY_ANSWER = -2;
bool remembered_agrees(be32 dst, u8 tos, int plen) {
  flow4 fl4 = {};
  fl4.daddr = dst;
  fl4.flowi4_tos = tos;
  fib_result plain, remembered;
  rcu_read_guard rcu;
  int a = fib_lookup_flow(&init_net, &fl4, &plain, 0);
  // Twice: the first may fill the slot, the second must answer from it.
  int b = fib_lookup_flow_remembered(&init_net, &fl4, &remembered, 0);
  int c = fib_lookup_flow_remembered(&init_net, &fl4, &remembered, 0);
  if (a != b || b != c) return false;
  if (a) return plen < 0;
  return (plen == ANY_ANSWER || plen == remembered.prefixlen) && plain.prefixlen == remembered.prefixlen && plain.fi == remembered.fi &&
         plain.type == remembered.type && plain.nh_sel == remembered.nh_sel && plain.table == remembered.table &&
         plain.fa_head == remembered.fa_head;
}

}  // namespace

SELFTEST(fib_frontend, remembered_lookups_follow_every_change) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  if (init_net.ipv4.fib_has_custom_rules) SELFTEST_SKIP("custom policy rules exist");
  net_device *dev = test_netdev_register("fibm%d", true);
  ASSERT_TRUE(dev != nullptr);
  fib_table *main_tb = init_net.ipv4.fib_main;
  ASSERT_TRUE(main_tb != nullptr);
  const be32 dst = ip4(10, 52, 1, 1), tos_dst = ip4(10, 52, 2, 1);
  EXPECT_TRUE(remembered_agrees(dst, 0, ANY_ANSWER));
  EXPECT_EQ(fib_test_add(main_tb, {.dst = ip4(10, 52, 0, 0), .plen = 16, .oif = dev->ifindex, .table = 254}), 0);
  EXPECT_TRUE(remembered_agrees(dst, 0, 16));
  // A more specific route, then the same prefix replaced by an unreachable
  // one, then removed.
  EXPECT_EQ(fib_test_add(main_tb, {.dst = ip4(10, 52, 1, 0), .plen = 24, .oif = dev->ifindex, .table = 254}), 0);
  EXPECT_TRUE(remembered_agrees(dst, 0, 24));
  EXPECT_EQ(fib_test_add(main_tb, {.dst = ip4(10, 52, 1, 0), .plen = 24, .type = RTN_UNREACHABLE, .scope = 0,
                                   .nlflags = NLM_F_REPLACE, .table = 254}),
            0);
  EXPECT_TRUE(remembered_agrees(dst, 0, -1));
  EXPECT_EQ(fib_test_del(main_tb, {.dst = ip4(10, 52, 1, 0), .plen = 24, .type = RTN_UNREACHABLE, .scope = 0,
                                   .table = 254}),
            0);
  EXPECT_TRUE(remembered_agrees(dst, 0, 16));
  // The TOS is part of the key: a route for one TOS leaves the others alone.
  EXPECT_EQ(fib_test_add(main_tb, {.dst = ip4(10, 52, 2, 0), .plen = 24, .tos = 8, .oif = dev->ifindex, .table = 254}),
            0);
  EXPECT_TRUE(remembered_agrees(tos_dst, 0, 16));
  EXPECT_TRUE(remembered_agrees(tos_dst, 8, 24));
  EXPECT_TRUE(remembered_agrees(tos_dst, 0, 16));
  // The device's next hops dying (as when it is unregistered) hides its
  // routes: nothing of them is answered from the slots any more.
  {
    rtnl_guard lock;
    (void)fib_sync_down_device(dev, NETDEV_DOWN, true);
  }
  EXPECT_TRUE(remembered_agrees(dst, 0, ANY_ANSWER));
  EXPECT_TRUE(remembered_agrees(tos_dst, 8, ANY_ANSWER));
  {
    flow4 fl4 = {};
    fl4.daddr = tos_dst;
    fl4.flowi4_tos = 8;
    fib_result res;
    rcu_read_guard rcu;
    if (fib_lookup_flow_remembered(&init_net, &fl4, &res, 0) == 0) EXPECT_TRUE(fib_result_dev(&res) != dev);
  }
  test_netdev_destroy(dev);
}
