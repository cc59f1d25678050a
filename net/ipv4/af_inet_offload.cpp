// The IPv4 packet offload: checks and rewrites the IPv4 header of packets
// that the network core segments in software or merges on receive, and
// hands the transport part to the protocol's offload callbacks. IP-in-IP
// goes through the same callbacks one header deeper.
#include <veska/bug.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/ip.h>
#include <veska/ip_offload.h>
#include <veska/ip_options.h>
#include <veska/printk.h>
#include <veska/protocol.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/ipv4/af_inet"

namespace {

constexpr u16 GSO_ACCEPTED = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 |
                             SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL |
                             SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_TUNNEL_REMCSUM;

void reset_inner_headers(skbuff *skb) {
  skb->inner_mac_header = skb->mac_header;
  skb->inner_network_header = skb->network_header;
  skb->inner_transport_header = skb->transport_header;
}

}  // namespace

skbuff *ipv4_gso_segment(skbuff *skb, netdev_features_t features) {
  skbuff *segs = ERR_PTR(-EINVAL);
  if (unlikely(skb_shinfo(skb)->gso_type & ~GSO_ACCEPTED)) return segs;
  skb_reset_network_header(skb);
  unsigned nhoff = (unsigned)(skb_network_header(skb) - skb_mac_header(skb));
  if (unlikely(!pskb_may_pull(skb, sizeof(iphdr)))) return segs;
  iphdr *iph = ip_hdr(skb);
  unsigned ihl = ip_hdr_len(iph);
  if (ihl < sizeof(iphdr)) return segs;
  u16 id = be16_to_cpu(iph->id);
  u8 proto = iph->protocol;
  if (unlikely(!pskb_may_pull(skb, ihl))) return segs;
  __skb_pull(skb, ihl);

  bool encap = SKB_GSO_CB(skb)->encap_level > 0;
  if (encap && skb->dev) features &= skb->dev->hw_enc_features;
  SKB_GSO_CB(skb)->encap_level += (int)ihl;
  skb_reset_transport_header(skb);

  bool udpfrag;
  if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
    udpfrag = proto == IPPROTO_UDP && encap;
  else
    udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

  segs = ERR_PTR(-EPROTONOSUPPORT);
  {
    rcu_read_guard g;
    const net_offload *ops = inet_offload_get(proto);
    if (likely(ops && ops->gso_segment)) segs = ops->gso_segment(skb, features);
  }
  if (IS_ERR_OR_NULL(segs)) return segs;

  unsigned offset = 0;
  for (skbuff *s = segs; s; s = s->next) {
    iph = (iphdr *)(skb_mac_header(s) + nhoff);
    if (udpfrag) {
      u16 frag = (u16)(offset >> 3);
      if (s->next) frag |= IP_MF;
      iph->frag_off = cpu_to_be16(frag);
      offset += s->len - nhoff - ihl;
    } else {
      iph->id = cpu_to_be16(id++);
    }
    iph->tot_len = cpu_to_be16((u16)(s->len - nhoff));
    ip_send_check(iph);
    if (encap) reset_inner_headers(s);
    s->network_header = (u16)((u8 *)iph - s->head);
  }
  return segs;
}

skbuff **ipv4_gro_receive(skbuff **head, skbuff *skb) {
  skbuff **pp = nullptr;
  int flush = 1;
  unsigned off = skb_gro_offset(skb);
  unsigned hlen = off + sizeof(iphdr);
  iphdr *iph = (iphdr *)skb_gro_header(skb, hlen, off);
  if (unlikely(!iph)) goto out;
  {
    rcu_read_guard g;
    const net_offload *ops = inet_offload_get(iph->protocol);
    if (!ops || !ops->gro_receive) goto out;
    // Options or a bad header checksum: never merged.
    if (iph->version_ihl != 0x45) goto out;
    if (unlikely(ip_fast_csum(iph, 5))) goto out;

    u32 word0 = be32_to_cpu(*(const be32 *)iph);
    u16 frag = be16_to_cpu(iph->frag_off);
    flush = (u16)((word0 ^ skb_gro_len(skb)) | (u32)(frag & ~IP_DF));
    u16 id = be16_to_cpu(iph->id);

    for (skbuff *p = *head; p; p = p->next) {
      if (!GRO_CB(p)->same_flow) continue;
      iphdr *iph2 = (iphdr *)(p->data + off);
      if ((iph->protocol ^ iph2->protocol) | (iph->saddr.raw ^ iph2->saddr.raw) |
          (iph->daddr.raw ^ iph2->daddr.raw)) {
        GRO_CB(p)->same_flow = 0;
        continue;
      }
      GRO_CB(p)->flush |= (u16)((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                                ((be16_to_cpu(iph->frag_off) ^ be16_to_cpu(iph2->frag_off)) & IP_DF));
      GRO_CB(p)->flush_id = (u16)((u16)(be16_to_cpu(iph2->id) + GRO_CB(p)->count) ^ id);
      GRO_CB(p)->flush |= (u16)flush;
    }
    GRO_CB(skb)->flush |= (u16)flush;
    skb_set_network_header(skb, (int)off);
    skb_gro_pull(skb, sizeof(iphdr));
    skb_gro_postpull_rcsum(skb, iph, sizeof(iphdr));
    skb_set_transport_header(skb, (int)skb_gro_offset(skb));

    if (++GRO_CB(skb)->recursion_counter >= GRO_RECURSION_LIMIT) {
      flush = 1;
      goto out;
    }
    pp = ops->gro_receive(head, skb);
  }
out:
  GRO_CB(skb)->flush |= (u16)flush;
  return pp;
}

skbuff **ipv4_tunnel_gro_receive(skbuff **head, skbuff *skb) {
  if (GRO_CB(skb)->encap_mark) {
    GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  GRO_CB(skb)->encap_mark = 1;
  return ipv4_gro_receive(head, skb);
}

int ipv4_gro_complete(skbuff *skb, int nhoff) {
  iphdr *iph = (iphdr *)(skb->data + nhoff);
  if (skb->encapsulation) skb->inner_network_header = (u16)(skb->data + nhoff - skb->head);
  u16 old_len = be16_to_cpu(iph->tot_len), new_len = (u16)(skb->len - (unsigned)nhoff);
  // Incremental update of the header checksum for the new total length.
  u32 sum = csum_add(csum_sub((u16)~be16_to_cpu(iph->check), old_len), new_len);
  iph->tot_len = cpu_to_be16(new_len);
  iph->check = cpu_to_be16(csum_fold(sum));

  int err = -ENOSYS;
  rcu_read_guard g;
  const net_offload *ops = inet_offload_get(iph->protocol);
  if (WARN_ON_AT(!ops || !ops->gro_complete, "net/ipv4/af_inet", 1426)) return err;
  return ops->gro_complete(skb, nhoff + (int)sizeof(iphdr));
}

int ipv4_tunnel_gro_complete(skbuff *skb, int nhoff) {
  skb->encapsulation = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPIP;
  return ipv4_gro_complete(skb, nhoff);
}

static packet_offload_handler ip_packet_offload = {
    .type = cpu_to_be16(ETH_P_IP),
    .priority = 0,
    .gso_segment = ipv4_gso_segment,
    .gro_receive = ipv4_gro_receive,
    .gro_complete = ipv4_gro_complete,
    .list = {},
};

static constinit const net_offload ipip_offload = {
    .gso_segment = ipv4_gso_segment,
    .gro_receive = ipv4_tunnel_gro_receive,
    .gro_complete = ipv4_tunnel_gro_complete,
    .flags = 0,
};

int ipv4_offload_init() {
  if (udpv4_offload_init() < 0) pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
  if (tcp_v4_offload_register() < 0) pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", __func__);
  dev_add_offload(&ip_packet_offload);
  (void)inet_add_offload(&ipip_offload, IPPROTO_IPIP);
  return 0;
}
