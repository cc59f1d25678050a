// IPv6 transmit options: pushing a type-0 routing header with the other
// headers in wire order, the fix-up of options meant for routing hops,
// the flow's first hop, duplication into a new block and replacing one
// header of a socket's block.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

namespace {

constexpr u8 PROTO_A = 253;

in6_addr addr(u8 last) {
  in6_addr a = {};
  a.s6_addr[0] = 0x20;
  a.s6_addr[1] = 0x01;
  a.s6_addr[15] = last;
  return a;
}

// A block with every header: hop-by-hop (8), destination options before
// the routing header (8), a type-0 routing header listing a1, a2 (40),
// destination options after it (8).
struct full_block {
  ipv6_tx_opts opt;
  u8 hop[8] = {0, 0, 1, 4, 0, 0, 0, 0};
  u8 dst0[8] = {0, 0, 1, 4, 0xd0, 0, 0, 0};
  u8 rt[40] = {0, 4, 0, 2};
  u8 dst1[8] = {0, 0, 1, 4, 0xd1, 0, 0, 0};
};

void fill_block(full_block *b) {
  memset(&b->opt, 0, sizeof(b->opt));
  in6_addr a1 = addr(0xa1), a2 = addr(0xa2);
  memcpy(b->rt + 8, &a1, 16);
  memcpy(b->rt + 24, &a2, 16);
  b->opt.refcnt = 1;
  b->opt.tot_len = sizeof(*b);
  b->opt.hopopt = (ipv6_opt_hdr *)b->hop;
  b->opt.dst0opt = (ipv6_opt_hdr *)b->dst0;
  b->opt.srcrt = (ipv6_rt_hdr *)b->rt;
  b->opt.dst1opt = (ipv6_opt_hdr *)b->dst1;
  b->opt.opt_nflen = 8 + 8 + 40;
  b->opt.opt_flen = 8;
}

}  // namespace

SELFTEST(ipv6_txopts, routing_header_and_order) {
  static full_block b;
  fill_block(&b);
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  ASSERT_TRUE(skb != nullptr);
  skb_reserve(skb, 200);
  memset(skb_put(skb, 4), 0x77, 4);
  u8 proto = PROTO_A;
  in6_addr final = addr(0xdd);
  in6_addr *daddr = &final;
  ipv6_push_fragmentable_opts(skb, &b.opt, &proto);
  EXPECT_EQ(proto, NEXTHDR_DEST);
  ipv6_push_nfrag_opts(skb, &b.opt, &proto, &daddr);
  EXPECT_EQ(proto, NEXTHDR_HOP);
  // The fixed header goes to the first hop.
  in6_addr a1 = addr(0xa1), a2 = addr(0xa2);
  EXPECT_TRUE(ipv6_addr_equal(daddr, &a1));
  EXPECT_EQ(skb->len, 4u + 8 + 8 + 40 + 8);
  const u8 *d = skb->data;
  // hop-by-hop, destination options 1, routing header, destination options 2.
  EXPECT_EQ(d[0], NEXTHDR_DEST);
  EXPECT_EQ(d[8], NEXTHDR_ROUTING);
  EXPECT_EQ(d[12], 0xd0);
  EXPECT_EQ(d[16], NEXTHDR_DEST);
  EXPECT_EQ(d[19], 2);
  EXPECT_TRUE(memcmp(d + 24, &a2, 16) == 0);
  EXPECT_TRUE(memcmp(d + 40, &final, 16) == 0);
  EXPECT_EQ(d[56], PROTO_A);
  EXPECT_EQ(d[60], 0xd1);
  EXPECT_EQ(d[64], 0x77);
  // The template is untouched.
  EXPECT_TRUE(memcmp(b.rt + 8, &a1, 16) == 0);
  kfree_skb(skb);

  flow6 fl6 = {};
  fl6.daddr = final;
  in6_addr orig;
  EXPECT_TRUE(fl6_update_dst(&fl6, &b.opt, &orig) == &orig);
  EXPECT_TRUE(ipv6_addr_equal(&orig, &final));
  EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &a1));
  EXPECT_TRUE(fl6_update_dst(&fl6, nullptr, &orig) == nullptr);
}

SELFTEST(ipv6_txopts, fixup_dup_and_replace) {
  static full_block b;
  fill_block(&b);
  // With a routing header everything is sent.
  ipv6_tx_opts space;
  EXPECT_TRUE(ipv6_fixup_options(&space, &b.opt) == &b.opt);
  // Without one the options for its hops are not: a copy drops them.
  b.opt.srcrt = nullptr;
  b.opt.opt_nflen = 16;
  ipv6_tx_opts *fixed = ipv6_fixup_options(&space, &b.opt);
  EXPECT_TRUE(fixed == &space);
  EXPECT_TRUE(space.dst0opt == nullptr);
  EXPECT_EQ(space.opt_nflen, 8);
  EXPECT_TRUE(b.opt.dst0opt != nullptr);
  fill_block(&b);

  sock *sk = (sock *)kzalloc(sizeof(sock), GFP_KERNEL);
  ASSERT_TRUE(sk != nullptr);
  ipv6_tx_opts *dup = ipv6_dup_options(sk, &b.opt);
  ASSERT_TRUE(dup != nullptr);
  EXPECT_EQ(dup->refcnt, 1);
  EXPECT_EQ((u8 *)dup->srcrt - (u8 *)dup, (u8 *)b.opt.srcrt - (u8 *)&b.opt);
  EXPECT_EQ(((u8 *)dup->dst1opt)[4], 0xd1);
  EXPECT_EQ(sk->sk_omem_alloc, dup->tot_len);

  // Removing the routing header keeps the others, packed.
  ipv6_tx_opts *r = ipv6_opts_replace_one(sk, dup, IPV6_RTHDR, 0, 0);
  ASSERT_TRUE(!IS_ERR_OR_NULL(r));
  EXPECT_TRUE(r->srcrt == nullptr);
  EXPECT_EQ(r->opt_nflen, 16);
  EXPECT_EQ(r->opt_flen, 8);
  EXPECT_EQ(r->tot_len, (int)(sizeof(ipv6_tx_opts) + 24));
  EXPECT_EQ(((u8 *)r->dst0opt)[4], 0xd0);
  // A header from an unreadable user address: -EFAULT, nothing charged.
  int charged = sk->sk_omem_alloc;
  ipv6_tx_opts *bad = ipv6_opts_replace_one(sk, r, IPV6_HOPOPTS, 0x4, 8);
  EXPECT_TRUE(IS_ERR(bad));
  if (IS_ERR(bad)) EXPECT_EQ(PTR_ERR(bad), -EFAULT);
  EXPECT_EQ(sk->sk_omem_alloc, charged);
  // Removing the last headers leaves no block at all.
  ipv6_tx_opts only_hop = {};
  only_hop.hopopt = r->hopopt;
  EXPECT_TRUE(ipv6_opts_replace_one(sk, &only_hop, IPV6_HOPOPTS, 0, 0) == nullptr);
  sock_kfree_s(sk, r, r->tot_len);
  sock_kfree_s(sk, dup, dup->tot_len);
  EXPECT_EQ(sk->sk_omem_alloc, 0);
  kfree(sk);
}
