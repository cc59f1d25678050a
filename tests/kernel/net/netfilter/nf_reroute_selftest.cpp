// Re-routing a local packet whose addresses a hook changed: the new route
// follows the new destination, a destination without a route gives the
// lookup's error, and a device with a longer link header gets its headroom.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/ip.h>
#include <veska/netfilter.h>
#include <veska/route.h>
#include <veska/selftest.h>

#include "ipv4_test_net.h"

SELFTEST(nf_reroute, a_changed_destination_takes_its_new_route) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("rra%d", 51, "10.231.51.1", 24), b("rrb%d", 52, "10.231.52.1", 24);
  ASSERT_TRUE(a.dev && b.dev);
  flow4 fl4 = {};
  fl4.daddr = in_aton("10.231.51.2");
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR_OR_NULL(rt));
  skbuff *skb = ipv4_test_packet(in_aton("10.231.51.1"), in_aton("10.231.51.2"), 100, 0, 64);
  ASSERT_TRUE(skb);
  skb_dst_set(skb, &rt->dst);
  EXPECT_TRUE(skb_dst(skb)->dev == a.dev);

  // A hook rewrote the destination into the other subnet.
  ip_hdr(skb)->daddr = in_aton("10.231.52.9");
  EXPECT_EQ(ip_route_me_harder(&init_net, skb, 0), 0);
  ASSERT_TRUE(skb_dst(skb) != nullptr);
  EXPECT_TRUE(skb_dst(skb)->dev == b.dev);

  // A device whose link header does not fit grows the head, by 16s.
  unsigned saved = b.dev->hard_header_len;
  unsigned room = skb_headroom(skb);
  b.dev->hard_header_len = (u16)(room + 20);
  EXPECT_EQ(ip_route_me_harder(&init_net, skb, 0), 0);
  EXPECT_TRUE(skb_headroom(skb) >= room + 20);
  b.dev->hard_header_len = (u16)saved;

  // Nowhere to go: the output route's error.
  ip_hdr(skb)->daddr = in_aton("198.51.100.7");
  int err = ip_route_me_harder(&init_net, skb, 0);
  EXPECT_TRUE(err == -ENETUNREACH || err == -EHOSTUNREACH);
  kfree_skb(skb);
}
