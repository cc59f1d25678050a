// Family-10 services of the packet filter: transport checksum checks that
// account for the IPv6 pseudo-header and for the headers before the
// transport data.
#include <veska/checksum.h>
#include <veska/ipv6.h>
#include <veska/netfilter.h>
#include <veska/skbuff.h>

namespace {

// The pseudo-header sum less the bytes in front of the transport data,
// which the software verification sums again from the packet's start.
u32 pseudo_less_headers(skbuff *skb, unsigned dataoff, u8 protocol) {
  const ipv6hdr *h = ipv6_hdr(skb);
  u32 hsum = skb_checksum(skb, 0, (int)dataoff, 0);
  return (u16)~csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, skb->len - dataoff, protocol,
                               csum_sub(0, hsum));
}

}  // namespace

u16 nf_ip6_checksum(skbuff *skb, unsigned hook, unsigned dataoff, u8 protocol) {
  u16 csum = 0;
  switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE: {
      // Later hooks see packets whose sum the receive path already judged.
      if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN) break;
      const ipv6hdr *h = ipv6_hdr(skb);
      u32 hsum = skb_checksum(skb, 0, (int)dataoff, 0);
      if (!csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, skb->len - dataoff, protocol,
                           csum_sub(skb->csum, hsum))) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        break;
      }
      [[fallthrough]];
    }
    case CHECKSUM_NONE:
      skb->csum = pseudo_less_headers(skb, dataoff, protocol);
      csum = __skb_checksum_complete(skb);
      break;
  }
  return csum;
}

u16 nf_ip6_checksum_range(skbuff *skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol) {
  switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
      if (len == skb->len - dataoff) return nf_ip6_checksum(skb, hook, dataoff, protocol);
      [[fallthrough]];
    case CHECKSUM_NONE:
      skb->csum = pseudo_less_headers(skb, dataoff, protocol);
      skb->ip_summed = CHECKSUM_NONE;
      return __skb_checksum_complete_head(skb, (int)(dataoff + len));
  }
  return 0;
}
