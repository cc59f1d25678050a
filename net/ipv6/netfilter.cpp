// Family-10 services of the packet filter: transport checksum checks that
// account for the IPv6 pseudo-header and for the headers before the
// transport data.
#include <veska/checksum.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/netfilter.h>
#include <veska/skbuff.h>
#include <veska/sock.h>

#include "ip6_route_internal.h"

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

// Re-routing of locally generated packets whose addresses or mark a hook
// changed, route lookups for filter targets, and the routing key of
// packets queued to user space on the local-out hook.

int ip6_route_me_harder(net_namespace *net, skbuff *skb) {
  const ipv6hdr *iph = ipv6_hdr(skb);
  sock *sk = skb->sk && sk_fullsock(skb->sk) ? skb->sk : nullptr;
  flow6 fl6 = {};
  fl6.flowi6_oif = sk ? sk->sk_bound_dev_if : 0;
  fl6.flowi6_mark = skb->mark;
  fl6.daddr = iph->daddr;
  fl6.saddr = iph->saddr;
  dst_entry *dst = ip6_route_output_flags(net, sk, &fl6, 0);
  int err = dst->error;
  if (err) {
    dst_release(dst);
    return err;
  }
  // The packet leaves by its new route from now on. Without the policy
  // engine routes are used as they are.
  skb_dst_drop(skb);
  skb_dst_set(skb, dst);
  unsigned hh_len = dst->dev->hard_header_len;
  if (skb_headroom(skb) < hh_len &&
      pskb_expand_head(skb, (int)((hh_len - skb_headroom(skb) + 15) & ~15u), 0, GFP_ATOMIC))
    return -ENOMEM;
  return 0;
}

namespace {

// What a queued packet was routed by.
struct ip6_rt_info {
  in6_addr daddr;
  in6_addr saddr;
  u32 mark;
};
static_assert(sizeof(ip6_rt_info) == 36);

void nf_ip6_save_route_key(const skbuff *skb, nf_queue_entry *entry) {
  if (entry->state.hook != NF_INET_LOCAL_OUT) return;
  auto *rt = (ip6_rt_info *)entry->route_key;
  const ipv6hdr *iph = ipv6_hdr(skb);
  rt->daddr = iph->daddr;
  rt->saddr = iph->saddr;
  rt->mark = skb->mark;
}

int nf_ip6_route_again(net_namespace *net, skbuff *skb, const nf_queue_entry *entry) {
  if (entry->state.hook != NF_INET_LOCAL_OUT) return 0;
  auto *rt = (const ip6_rt_info *)entry->route_key;
  const ipv6hdr *iph = ipv6_hdr(skb);
  if (ipv6_addr_equal(&iph->daddr, &rt->daddr) && ipv6_addr_equal(&iph->saddr, &rt->saddr) && skb->mark == rt->mark)
    return 0;
  return ip6_route_me_harder(net, skb);
}

// Bound to the loopback interface with no IPv6 part: a lookup through it
// is strict about the flow's output interface.
constinit sock strict_lookup_sock = [] {
  sock sk{};
  sk.sk_bound_dev_if = 1;
  return sk;
}();

int nf_ip6_route_lookup(net_namespace *net, dst_entry **dst, flowi *fl, bool strict) {
  return nf_ip6_route_flow(net, dst, (flow6 *)fl, strict);
}

constinit const nf_afinfo nf_ip6_afinfo = {
    .family = NFPROTO_IPV6,
    .checksum = nf_ip6_checksum,
    .checksum_partial = nf_ip6_checksum_range,
    .route = nf_ip6_route_lookup,
    .saveroute = nf_ip6_save_route_key,
    .reroute = nf_ip6_route_again,
    .route_key_size = sizeof(ip6_rt_info),
};

// The services the filter's IPv6 modules call through `nf_ipv6_ops`.
int nf_ipv6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict) {
  return ipv6_chk_addr(net, addr, dev, strict);
}
constinit const nf_ipv6_ops_table ipv6_nf_ops = {.chk_addr = nf_ipv6_chk_addr};

}  // namespace

int nf_ip6_route_flow(net_namespace *net, dst_entry **dst, flow6 *fl6, bool strict) {
  dst_entry *result = ip6_route_output(net, strict ? &strict_lookup_sock : nullptr, fl6);
  int err = result->error;
  if (err) {
    dst_release(result);
    return err;
  }
  *dst = result;
  return 0;
}

int ipv6_nf_glue_init() {
  __atomic_store_n(&nf_ipv6_ops, (const void *)&ipv6_nf_ops, __ATOMIC_RELEASE);
  nf_register_afinfo(&nf_ip6_afinfo);
  return 0;
}

void ipv6_nf_glue_exit() {
  __atomic_store_n(&nf_ipv6_ops, (const void *)nullptr, __ATOMIC_RELEASE);
  nf_unregister_afinfo(&nf_ip6_afinfo);
}
