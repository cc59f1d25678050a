// The AF_INET6 checksum checks of the packet filter: unchecked complete
// sums on the forward hook, bad sums caught on pre-routing, software
// verification, and a range that covers only part of the data.
#include <veska/checksum.h>
#include <veska/ipv6.h>
#include <veska/netfilter.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

namespace {

constexpr u8 SRC[16] = {0x20, 1, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr u8 DST[16] = {0x20, 1, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr unsigned ULEN = 64;

// A UDP datagram over IPv6 behind an 8-byte destination-options header,
// the data at the network header; `bad` flips a payload byte after the
// checksum was made; `complete` gives it a receive-side complete sum.
skbuff *udp6(bool bad, bool complete, unsigned bad_at = 40) {
  skbuff *skb = alloc_skb(128 + ULEN, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *d = skb_put(skb, 48 + ULEN);
  memset(d, 0, 48);
  ipv6hdr *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(6u << 28);
  h->payload_len = cpu_to_be16(8 + ULEN);
  h->nexthdr = NEXTHDR_DEST;
  h->hop_limit = 64;
  memcpy(&h->saddr, SRC, 16);
  memcpy(&h->daddr, DST, 16);
  d[40] = NEXTHDR_UDP;
  d[42] = 1;
  d[43] = 4;
  u8 *u = d + 48;
  u[0] = 0x13, u[1] = 0x88, u[2] = 0, u[3] = 53, u[4] = 0, u[5] = ULEN, u[6] = u[7] = 0;
  for (unsigned i = 8; i < ULEN; i++) u[i] = (u8)(i * 5 + 1);
  u16 c = csum_ipv6_magic(SRC, DST, ULEN, NEXTHDR_UDP, csum_partial(u, ULEN, 0));
  u[6] = (u8)(c >> 8);
  u[7] = (u8)c;
  if (bad) u[bad_at] ^= 0x40;
  skb_reset_network_header(skb);
  if (complete) {
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(d, 48 + ULEN, 0);
  }
  return skb;
}

}  // namespace

SELFTEST(ipv6_netfilter, checksum_by_hook_and_state) {
  struct {
    const char *what;
    bool bad, complete;
    unsigned hook;
    bool ok;  // 0 returned
  } cases[] = {
      {"good, summed in software", false, false, NF_INET_PRE_ROUTING, true},
      {"bad, summed in software", true, false, NF_INET_PRE_ROUTING, false},
      {"good complete sum on pre-routing", false, true, NF_INET_PRE_ROUTING, true},
      {"bad complete sum on pre-routing", true, true, NF_INET_PRE_ROUTING, false},
      {"bad complete sum on local-in", true, true, NF_INET_LOCAL_IN, false},
      {"bad complete sum on forward: unchecked", true, true, NF_INET_FORWARD, true},
  };
  for (auto &c : cases) {
    skbuff *skb = udp6(c.bad, c.complete);
    ASSERT_TRUE(skb != nullptr);
    u16 r = nf_ip6_checksum(skb, c.hook, 48, NEXTHDR_UDP);
    if ((r == 0) != c.ok) selftest_fail_str(__st, __FILE__, __LINE__, "checksum verdict", c.what, "");
    if (c.ok && c.complete && c.hook == NF_INET_PRE_ROUTING) EXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
    kfree_skb(skb);
  }
}

SELFTEST(ipv6_netfilter, checksum_range) {
  // Covering the whole datagram, a complete sum is handled as above.
  skbuff *skb = udp6(true, true);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_EQ(nf_ip6_checksum_range(skb, NF_INET_FORWARD, 48, ULEN, NEXTHDR_UDP), 0);
  kfree_skb(skb);
  // A range short of the damaged byte cannot see it; one over it does. The
  // checksum over a range is the sum of that range with the pseudo-header.
  skb = udp6(false, false);
  ASSERT_TRUE(skb != nullptr);
  u8 *u = skb->data + 48;
  u[6] = u[7] = 0;
  u16 c = csum_ipv6_magic(SRC, DST, ULEN, NEXTHDR_UDP, csum_partial(u, 16, 0));
  u[6] = (u8)(c >> 8);
  u[7] = (u8)c;
  u[40] ^= 0x40;  // outside the first 16 bytes
  EXPECT_EQ(nf_ip6_checksum_range(skb, NF_INET_PRE_ROUTING, 48, 16, NEXTHDR_UDP), 0);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  u[10] ^= 0x40;  // inside
  EXPECT_NE(nf_ip6_checksum_range(skb, NF_INET_PRE_ROUTING, 48, 16, NEXTHDR_UDP), 0);
  // Other states are not checked.
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  EXPECT_EQ(nf_ip6_checksum_range(skb, NF_INET_PRE_ROUTING, 48, 16, NEXTHDR_UDP), 0);
  kfree_skb(skb);
}
