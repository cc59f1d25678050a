// TCP and UDP over IPv6 in the offload engines: the IPv6 pseudo-header
// checksums around the protocol-neutral TCP merge and segmentation and the
// UDP-tunnel merge.
#include <veska/checksum.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/ip_offload.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/tcp.h>
#include <veska/udp.h>

namespace {

u16 pseudo_magic(const ipv6hdr *h, unsigned len, u8 proto, u32 sum) {
  return csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, len, proto, sum);
}

}  // namespace

skbuff **tcp6_coalesce_receive(skbuff **head, skbuff *skb) {
  if (!GRO_CB(skb)->flush) {
    const ipv6hdr *iph = (const ipv6hdr *)skb_gro_network_header(skb);
    u32 psum = csum_ipv6_nofold(iph->saddr.s6_addr, iph->daddr.s6_addr, skb_gro_len(skb), NEXTHDR_TCP, 0);
    if (skb_gro_checksum_validate(skb, false, 0, psum)) {
      GRO_CB(skb)->flush = 1;
      return nullptr;
    }
  }
  return tcp_coalesce_receive(head, skb);
}

int tcp6_coalesce_complete(skbuff *skb, int thoff) {
  const ipv6hdr *iph = ipv6_hdr(skb);
  skb->transport_header = (u16)(skb->data + thoff - skb->head);
  tcphdr *th = tcp_hdr(skb);
  th->check = cpu_to_be16((u16)~pseudo_magic(iph, skb->len - (unsigned)thoff, NEXTHDR_TCP, 0));
  skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
  return tcp_gro_complete(skb);
}

skbuff *tcp6_segment_offload(skbuff *skb, netdev_features_t features) {
  if (!pskb_may_pull(skb, sizeof(tcphdr))) return ERR_PTR(-EINVAL);
  if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
    const ipv6hdr *iph = ipv6_hdr(skb);
    tcphdr *th = tcp_hdr(skb);
    // The pseudo-header sum stands in the field, as a device expects it.
    th->check = be16{0};
    skb->ip_summed = CHECKSUM_PARTIAL;
    th->check = cpu_to_be16((u16)~pseudo_magic(iph, skb->len, NEXTHDR_TCP, 0));
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = TCP_CHECK_OFFSET;
  }
  return tcp_segment_offload(skb, features);
}

skbuff **udp6_coalesce_receive(skbuff **head, skbuff *skb) {
  unsigned off = skb_gro_offset(skb);
  auto *uh = (udp_header *)skb_gro_header(skb, off + sizeof(udp_header), off);
  if (unlikely(!uh)) goto flush;
  if (!GRO_CB(skb)->flush) {
    const ipv6hdr *iph = (const ipv6hdr *)skb_gro_network_header(skb);
    u32 psum = csum_ipv6_nofold(iph->saddr.s6_addr, iph->daddr.s6_addr, skb_gro_len(skb), NEXTHDR_UDP, 0);
    u16 check = be16_to_cpu(uh->check);
    if (skb_gro_checksum_validate(skb, true, check, psum)) goto flush;
    // A checked nonzero sum stays usable by the layers above.
    if (check && GRO_CB(skb)->csum_cnt == 0 && !GRO_CB(skb)->csum_valid) {
      GRO_CB(skb)->csum = pseudo_magic(iph, skb_gro_len(skb), NEXTHDR_UDP, 0);
      GRO_CB(skb)->csum_valid = 1;
    }
  }
  GRO_CB(skb)->is_ipv6 = 1;
  return udp_tunnel_gro_receive(head, skb, uh);
flush:
  GRO_CB(skb)->flush = 1;
  return nullptr;
}

int udp6_coalesce_complete(skbuff *skb, int nhoff) {
  const ipv6hdr *iph = ipv6_hdr(skb);
  auto *uh = (udp_header *)(skb->data + nhoff);
  if (uh->check.raw) {
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
    uh->check = cpu_to_be16((u16)~pseudo_magic(iph, skb->len - (unsigned)nhoff, NEXTHDR_UDP, 0));
  } else {
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
  }
  return udp_tunnel_gro_complete(skb, nhoff);
}

namespace {

// What the device may be handed as one UDP datagram to split itself.
constexpr u16 UFO_CHECK_MASK = 0xe03b;

}  // namespace

// A large UDP datagram: left whole for a device that splits it, else cut
// into IPv6 fragments here (the checksum summed over the whole datagram
// first). The fragment offsets are written per piece by the IPv6 callback.
skbuff *udp6_fragment_offload(skbuff *skb, netdev_features_t features) {
  skb_shared_block *sh = skb_shinfo(skb);
  unsigned mss = sh->gso_size;
  if (unlikely(skb->len <= mss)) return ERR_PTR(-EINVAL);
  if (skb_gso_offloadable(skb, features | NETIF_F_GSO_ROBUST)) {
    if (unlikely((sh->gso_type & UFO_CHECK_MASK) != SKB_GSO_UDP)) return ERR_PTR(-EINVAL);
    sh->gso_segs = (u16)((skb->len + mss - 1) / mss);
    if (!sh->ip6_frag_id) ipv6_proxy_select_ident(&init_net, skb);
    return nullptr;
  }
  if (skb->encapsulation && (sh->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
    return udp_tunnel_segment(skb, features, true);

  if (!pskb_may_pull(skb, sizeof(udp_header))) return ERR_PTR(-EINVAL);
  udp_header *uh = udp_hdr(skb);
  const ipv6hdr *ip6h = ipv6_hdr(skb);
  uh->check = be16{0};
  u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
  u16 c = pseudo_magic(ip6h, skb->len, NEXTHDR_UDP, csum);
  uh->check = cpu_to_be16(c ? c : 0xffff);
  skb->ip_summed = CHECKSUM_NONE;

  // Room for the fragment header in front of the headers.
  int tnl_hlen = skb_tnl_header_len(skb);
  if (skb->mac_header < (unsigned)tnl_hlen + sizeof(frag_hdr)) {
    unsigned grow = (unsigned)tnl_hlen + sizeof(frag_hdr);
    if (pskb_expand_head(skb, (int)grow, 0, GFP_ATOMIC)) return ERR_PTR(-EINVAL);
    SKB_GSO_CB(skb)->mac_offset += (int)grow;
  }
  u8 *prevhdr;
  int unfrag = ip6_find_1stfragopt(skb, &prevhdr);
  if (unfrag < 0) return ERR_PTR(unfrag);
  u8 nexthdr = *prevhdr;
  *prevhdr = NEXTHDR_FRAGMENT;
  unsigned unfrag_len = (unsigned)(skb_network_header(skb) - skb_mac_header(skb)) + (unsigned)unfrag +
                        (unsigned)tnl_hlen;
  u8 *mac_start = skb_mac_header(skb) - tnl_hlen;
  memmove(mac_start - sizeof(frag_hdr), mac_start, unfrag_len);
  SKB_GSO_CB(skb)->mac_offset -= (int)sizeof(frag_hdr);
  skb->mac_header = (u16)(skb->mac_header - sizeof(frag_hdr));
  skb->network_header = (u16)(skb->network_header - sizeof(frag_hdr));
  frag_hdr *fptr = (frag_hdr *)(skb_network_header(skb) + unfrag);
  fptr->nexthdr = nexthdr;
  fptr->reserved = 0;
  fptr->frag_off = be16{0};
  if (!sh->ip6_frag_id) ipv6_proxy_select_ident(&init_net, skb);
  fptr->identification = cpu_to_be32(sh->ip6_frag_id);
  // Already summed: the pieces need no checksum of their own.
  return skb_segment(skb, (u32)(features | NETIF_F_HW_CSUM));
}

extern constinit const net_offload tcp6_net_offload = {
    .gso_segment = tcp6_segment_offload,
    .gro_receive = tcp6_coalesce_receive,
    .gro_complete = tcp6_coalesce_complete,
    .flags = 0,
};
extern constinit const net_offload udp6_net_offload = {
    .gso_segment = udp6_fragment_offload,
    .gro_receive = udp6_coalesce_receive,
    .gro_complete = udp6_coalesce_complete,
    .flags = 0,
};
