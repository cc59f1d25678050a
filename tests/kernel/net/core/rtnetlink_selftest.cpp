// The routing-netlink registry's rules and the route attribute writers.
#include <veska/errno.h>
#include <veska/netlink.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

namespace {
int test_doit(skbuff *, nlmsghdr *) { return 0; }
int test_dumpit(skbuff *, netlink_dump_state *) { return 0; }
int test_dumpit2(skbuff *, netlink_dump_state *) { return 1; }
}  // namespace

SELFTEST(rtnetlink, registry_rules) {
  // Family 127 has no handlers of its own: family 0's serve it.
  EXPECT_EQ(rtnl_get_dumpit(127, RTM_GETNSID), rtnl_get_dumpit(0, RTM_GETNSID));
  EXPECT_TRUE(rtnl_get_doit(127, RTM_GETNSID) != nullptr);
  EXPECT_EQ(rtnl_unregister(127, 91), -ENOENT);

  ASSERT_TRUE(__rtnl_register(127, 91, test_doit, test_dumpit, nullptr) == 0);
  EXPECT_EQ(rtnl_get_doit(127, 91), &test_doit);
  EXPECT_EQ(rtnl_get_dumpit(127, 91), &test_dumpit);
  // The request and dump handlers of one type may come from separate calls.
  EXPECT_EQ(__rtnl_register(127, 91, nullptr, test_dumpit2, nullptr), 0);
  EXPECT_EQ(rtnl_get_doit(127, 91), &test_doit);
  EXPECT_EQ(rtnl_get_dumpit(127, 91), &test_dumpit2);
  EXPECT_EQ(rtnl_unregister(127, 91), 0);
  EXPECT_EQ(__rtnl_register(127, 91, nullptr, test_dumpit, nullptr), 0);
  EXPECT_EQ(rtnl_get_doit(127, 91), (rtnl_doit_func) nullptr);
  EXPECT_EQ(rtnl_get_dumpit(127, 91), &test_dumpit);
  rtnl_unregister_all(127);
  EXPECT_EQ(rtnl_get_dumpit(127, 91), (rtnl_dumpit_func) nullptr);
  EXPECT_EQ(rtnl_unregister(127, 91), -ENOENT);
}

SELFTEST(rtnetlink, put_metrics) {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  ASSERT_TRUE(skb);
  u32 metrics[16] = {};
  EXPECT_EQ(rtnetlink_put_metrics(skb, metrics), 0);
  EXPECT_EQ(skb->len, 0u);
  metrics[1] = 1400;   // attribute 2
  metrics[10] = 0x35;  // attribute 11... and 12 is the features word
  metrics[11] = 0x37;
  int len = rtnetlink_put_metrics(skb, metrics);
  EXPECT_EQ(len, 4 + 3 * 8);
  const u8 *p = skb->data;
  u16 w[2];
  memcpy(w, p, 4);
  EXPECT_EQ(w[0], 28);
  EXPECT_EQ(w[1], 8);
  memcpy(w, p + 4, 4);
  EXPECT_EQ(w[1], 2);
  u32 v;
  memcpy(&v, p + 8, 4);
  EXPECT_EQ(v, 1400u);
  memcpy(w, p + 20, 4);
  EXPECT_EQ(w[1], 12);
  memcpy(&v, p + 24, 4);
  EXPECT_EQ(v, 7u);
  // No room for the nest: -ENOBUFS and nothing written.
  skbuff *tiny = alloc_skb(0, GFP_KERNEL);
  ASSERT_TRUE(tiny);
  skb_put(tiny, (unsigned)skb_tailroom(tiny));
  unsigned before = tiny->len;
  EXPECT_EQ(rtnetlink_put_metrics(tiny, metrics), -ENOBUFS);
  EXPECT_EQ(tiny->len, before);
  kfree_skb(tiny);
  kfree_skb(skb);
}
