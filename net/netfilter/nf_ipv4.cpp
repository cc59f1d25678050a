// IPv4's netfilter operations: transport checksum verification, route
// lookup, and the save-and-re-route step that keeps a queued local packet
// routed by the addresses a hook may have rewritten.
#include <veska/checksum.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/init.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/string.h>

namespace {

constexpr unsigned IPH_TOS = 1, IPH_SADDR = 12, IPH_DADDR = 16;

// Copied bytewise because the header may not be word-aligned; the word stays in network order.
u32 iph_word(const skbuff *skb, unsigned off) {
  u32 w;
  memcpy(&w, skb_network_header(skb) + off, 4);
  return w;
}

// The 16-byte route key a queued packet carries.
struct ip_rt_info {
  u32 daddr;
  u32 saddr;
  u8 tos;
  u32 mark;
};
// Three bytes of padding after tos bring 4 + 4 + 1 + 4 up to 16.
static_assert(sizeof(ip_rt_info) == 16);

void nf_ipv4_save_route(const skbuff *skb, nf_queue_entry *entry) {
  // Only locally generated packets are routed before their hook runs, so only they need the key;
  // nf_ipv4_reroute tests the same hook and never reads a key that was not saved.
  if (entry->state.hook != NF_INET_LOCAL_OUT) return;
  auto *rt = (ip_rt_info *)entry->route_key;
  rt->tos = skb_network_header(skb)[IPH_TOS];
  rt->daddr = iph_word(skb, IPH_DADDR);
  rt->saddr = iph_word(skb, IPH_SADDR);
  rt->mark = skb->mark;
}

int nf_ipv4_reroute(net_namespace *net, skbuff *skb, const nf_queue_entry *entry) {
  if (entry->state.hook != NF_INET_LOCAL_OUT) return 0;
  auto *rt = (const ip_rt_info *)entry->route_key;
  if (skb_network_header(skb)[IPH_TOS] == rt->tos && skb->mark == rt->mark && iph_word(skb, IPH_DADDR) == rt->daddr &&
      iph_word(skb, IPH_SADDR) == rt->saddr)
    return 0;
  // Address type 0 lets ip_route_me_harder look up the type of the source address itself.
  return ip_route_me_harder(net, skb, 0);
}

// The flow is the IPv4 flow of the caller's family.
int nf_ipv4_route_lookup(net_namespace *net, dst_entry **dst, flowi *fl, bool) {
  ip_dst *rt = ip_route_output_flow(net, (flow4 *)fl, nullptr);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  *dst = &rt->dst;
  return 0;
}

}  // namespace

// Routes the packet afresh from its current header and mark. On error the skb is not freed and
// stays the caller's.
int ip_route_me_harder(net_namespace *net, skbuff *skb, unsigned addr_type) {
  const iphdr *iph = ip_hdr(skb);
  // Request and time-wait sockets lack the full socket fields read below, so they count as no
  // socket.
  sock *sk = skb->sk && sk_fullsock(skb->sk) ? skb->sk : nullptr;
  if (addr_type == RTN_UNSPEC) addr_type = inet_addr_type(net, iph->saddr);
  flow4 fl4 = {};
  fl4.daddr = iph->daddr;
  // Any other source type is left out of the flow, and the route lookup then chooses without it.
  bool keep_source = addr_type == RTN_LOCAL || addr_type == RTN_UNICAST;
  if (keep_source) fl4.saddr = iph->saddr;
  fl4.flowi4_tos = iph->tos & 0x1e;
  fl4.flowi4_oif = sk ? sk->sk_bound_dev_if : 0;
  fl4.flowi4_mark = skb->mark;
  // Allows a source address that is not one of this host's own, as with forwarded packets or raw
  // and transparent sockets.
  if (keep_source || (sk && (inet_sk(sk)->hdrincl || inet_sk(sk)->transparent))) fl4.flowi4_flags |= FLOWI_FLAG_ANYSRC;

  ip_dst *rt = ip_route_output_flow(net, &fl4, sk);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  // The packet leaves by its new route from now on.
  skb_dst_drop(skb);
  // The packet takes over the reference that the lookup returned. From here on an error return
  // leaves the new route attached.
  skb_dst_set(skb, &rt->dst);
  if (rt->dst.error) return rt->dst.error;
  // No IPsec policy applies: the transform lookup comes with IPsec.

  net_device *out = rt->dst.dev;
  unsigned hh_len = out->hard_header_len;
  // Makes room for the new device's link header, growing in steps of 16: with 14 bytes needed and
  // 10 free, the shortfall of 4 becomes 16.
  if (skb_headroom(skb) < hh_len &&
      pskb_expand_head(skb, (int)((hh_len - skb_headroom(skb) + 15) & ~15u), 0, GFP_ATOMIC))
    return -ENOMEM;
  return 0;
}

// Returns 0 for a good or unchecked packet and a non-zero sum for a bad one.
u16 nf_ip_checksum(skbuff *skb, unsigned hook, unsigned dataoff, u8 protocol) {
  u16 csum = 0;
  u32 saddr = iph_word(skb, IPH_SADDR), daddr = iph_word(skb, IPH_DADDR);
  switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
      // Later hooks see packets whose sum the receive path already judged.
      if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN) break;
      // A good sum folds to zero, and marking the packet spares later checks. On a mismatch the
      // hardware sum is not believed and the data is summed again below.
      if ((protocol == 0 && !csum_fold(skb->csum)) ||
          !csum_tcpudp_magic(saddr, daddr, skb->len - dataoff, protocol, skb->csum)) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        break;
      }
      [[fallthrough]];
    case CHECKSUM_NONE:
      // Seeds the sum with the pseudo-header, or with nothing for protocol 0, which has none.
      skb->csum = protocol == 0 ? 0 : csum_tcpudp_nofold(saddr, daddr, skb->len - dataoff, protocol, 0);
      csum = __skb_checksum_complete(skb);
      break;
  }
  return csum;
}

u16 nf_ipv4_checksum_partial(skbuff *skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol) {
  switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
      // When len covers the whole payload, the hardware sum is usable; for a shorter part it
      // covers too much, so the sum is done in software.
      if (len == skb->len - dataoff) return nf_ip_checksum(skb, hook, dataoff, protocol);
      [[fallthrough]];
    case CHECKSUM_NONE: {
      u32 saddr = iph_word(skb, IPH_SADDR), daddr = iph_word(skb, IPH_DADDR);
      // The pseudo-header carries the full payload length although fewer bytes are summed: with
      // skb->len 120, dataoff 20 and len 8 it says 100, while summing stops at offset 28.
      skb->csum = csum_tcpudp_nofold(saddr, daddr, skb->len - dataoff, protocol, 0);
      skb->ip_summed = CHECKSUM_NONE;
      return __skb_checksum_complete_head(skb, (int)(dataoff + len));
    }
  }
  return 0;
}

const nf_afinfo nf_ipv4_afinfo = {
    .family = NFPROTO_IPV4,
    .checksum = nf_ip_checksum,
    .checksum_partial = nf_ipv4_checksum_partial,
    .route = nf_ipv4_route_lookup,
    .saveroute = nf_ipv4_save_route,
    .reroute = nf_ipv4_reroute,
    .route_key_size = sizeof(ip_rt_info),
};

static int ipv4_netfilter_init() {
  nf_register_afinfo(&nf_ipv4_afinfo);
  return 0;
}
subsys_initcall(ipv4_netfilter_init);
