// TCP and UDP over IPv6 in the offload engines: the IPv6 pseudo-header
// checksums around the protocol-neutral TCP merge and segmentation and the
// UDP-tunnel merge.
#include <veska/checksum.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/ip_offload.h>
#include <veska/ipv6.h>
#include <veska/tcp.h>
#include <veska/udp.h>

namespace {

constexpr unsigned TCP_CHECK_OFFSET = offsetof(tcphdr, check);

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

extern constinit const net_offload tcp6_net_offload = {
    .gso_segment = tcp6_segment_offload,
    .gro_receive = tcp6_coalesce_receive,
    .gro_complete = tcp6_coalesce_complete,
    .flags = 0,
};
// Software fragmentation of large UDP datagrams is not offered here yet:
// segmenting one gives -EPROTONOSUPPORT.
extern constinit const net_offload udp6_net_offload = {
    .gso_segment = nullptr,
    .gro_receive = udp6_coalesce_receive,
    .gro_complete = udp6_coalesce_complete,
    .flags = 0,
};
