// The IPv6 packet offload: checks and rewrites the IPv6 header of packets
// the network core segments in software or merges on receive, steps over
// the extension headers that allow it, and hands the transport part to the
// callbacks in `inet6_offloads`. IPv6 in IPv4 goes through the same
// callbacks one header deeper.
#include <veska/bug.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/init.h>
#include <veska/ip_offload.h>
#include <veska/ipv6.h>
#include <veska/printk.h>
#include <veska/protocol.h>

namespace {

// FCoE and the types this stack never makes are not segmented here.
constexpr u16 GSO_REFUSED = SKB_GSO_FCOE | 0x2000 | 0x4000 | 0x8000;

void reset_inner_headers(skbuff *skb) {
  skb->inner_mac_header = skb->mac_header;
  skb->inner_network_header = skb->network_header;
  skb->inner_transport_header = skb->transport_header;
}

bool steps_over(int proto) {
  if (proto == NEXTHDR_HOP) return true;
  const net_offload *ops = inet6_offload_get((u8)proto);
  return ops && (ops->flags & INET6_PROTO_GSO_EXTHDR);
}

// The next header, hop limit, addresses and extension headers of two
// packets of one flow: word compares for the fixed part.
bool same_headers(const ipv6hdr *a, const ipv6hdr *b, unsigned nlen) {
  const u16 *a16 = (const u16 *)a, *b16 = (const u16 *)b;
  if (a16[3] != b16[3] || !ipv6_addr_equal(&a->saddr, &b->saddr) || !ipv6_addr_equal(&a->daddr, &b->daddr))
    return false;
  return nlen <= sizeof(ipv6hdr) || memcmp(a + 1, b + 1, nlen - sizeof(ipv6hdr)) == 0;
}

}  // namespace

int ipv6_offload_skip_exthdrs(skbuff *skb, int proto) {
  while (steps_over(proto)) {
    if (unlikely(!pskb_may_pull(skb, 8))) break;
    const ipv6_opt_hdr *opth = (const ipv6_opt_hdr *)skb->data;
    unsigned len = ipv6_optlen(opth);
    if (unlikely(!pskb_may_pull(skb, len))) break;
    opth = (const ipv6_opt_hdr *)skb->data;
    proto = opth->nexthdr;
    __skb_pull(skb, len);
  }
  return proto;
}

skbuff *ipv6_segment_offload(skbuff *skb, netdev_features_t features) {
  skbuff *segs = ERR_PTR(-EINVAL);
  if (unlikely(skb_shinfo(skb)->gso_type & GSO_REFUSED)) return segs;
  skb_reset_network_header(skb);
  unsigned nhoff = (unsigned)(skb_network_header(skb) - skb_mac_header(skb));
  if (unlikely(!pskb_may_pull(skb, sizeof(ipv6hdr)))) return segs;
  bool encap = SKB_GSO_CB(skb)->encap_level > 0;
  if (encap && skb->dev) features &= skb->dev->hw_enc_features;
  SKB_GSO_CB(skb)->encap_level += (int)sizeof(ipv6hdr);
  u8 nexthdr = ipv6_hdr(skb)->nexthdr;
  __skb_pull(skb, sizeof(ipv6hdr));
  int proto = ipv6_offload_skip_exthdrs(skb, nexthdr);

  bool udpfrag;
  if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
    udpfrag = proto == NEXTHDR_UDP && encap;
  else
    udpfrag = proto == NEXTHDR_UDP && !skb->encapsulation;

  segs = ERR_PTR(-EPROTONOSUPPORT);
  {
    rcu_read_guard g;
    const net_offload *ops = inet6_offload_get((u8)proto);
    if (likely(ops && ops->gso_segment)) {
      skb_reset_transport_header(skb);
      segs = ops->gso_segment(skb, features);
    }
  }
  if (IS_ERR_OR_NULL(segs)) return segs;

  unsigned offset = 0;
  for (skbuff *s = segs; s; s = s->next) {
    ipv6hdr *h = (ipv6hdr *)(skb_mac_header(s) + nhoff);
    h->payload_len = cpu_to_be16((u16)(s->len - nhoff - sizeof(ipv6hdr)));
    s->network_header = (u16)((u8 *)h - s->head);
    if (udpfrag) {
      u8 *prevhdr;
      int unfrag = ip6_find_1stfragopt(s, &prevhdr);
      if (unfrag < 0) {
        kfree_skb_list(segs);
        return ERR_PTR(unfrag);
      }
      frag_hdr *fh = (frag_hdr *)((u8 *)h + unfrag);
      fh->frag_off = cpu_to_be16((u16)(offset | (s->next ? IP6_MF : 0)));
      offset += s->len - nhoff - sizeof(ipv6hdr) - (unsigned)sizeof(frag_hdr);
    }
    if (encap) reset_inner_headers(s);
  }
  return segs;
}

skbuff **ipv6_coalesce_receive(skbuff **head, skbuff *skb) {
  skbuff **pp = nullptr;
  int flush = 1;
  unsigned off = skb_gro_offset(skb);
  unsigned hlen = off + sizeof(ipv6hdr);
  const ipv6hdr *iph = (const ipv6hdr *)skb_gro_header(skb, hlen, off);
  if (unlikely(!iph)) goto out;
  {
    skb_set_network_header(skb, (int)off);
    skb_gro_pull(skb, sizeof(ipv6hdr));
    skb_set_transport_header(skb, (int)skb_gro_offset(skb));
    flush += be16_to_cpu(iph->payload_len) != skb_gro_len(skb);

    rcu_read_guard g;
    int proto = iph->nexthdr;
    const net_offload *ops = inet6_offload_get((u8)proto);
    if (!ops || !ops->gro_receive) {
      // Extension headers the engines may step over: pull them for the
      // walk, then put the data back where it was.
      unsigned start = skb_gro_offset(skb);
      unsigned base = skb_headroom(skb);
      if (pskb_may_pull(skb, start)) __skb_pull(skb, start);
      GRO_CB(skb)->frag0 = nullptr;
      GRO_CB(skb)->frag0_len = 0;
      proto = ipv6_offload_skip_exthdrs(skb, proto);
      unsigned moved = skb_headroom(skb) - base;
      if (moved > start) skb_gro_pull(skb, moved - start);
      skb_reset_transport_header(skb);
      __skb_push(skb, moved);
      ops = inet6_offload_get((u8)proto);
      if (!ops || !ops->gro_receive) goto out;
      iph = ipv6_hdr(skb);
    }
    GRO_CB(skb)->proto = (u16)proto;
    flush--;
    unsigned nlen = skb_network_header_len(skb);
    for (skbuff *p = *head; p; p = p->next) {
      if (!GRO_CB(p)->same_flow) continue;
      const ipv6hdr *iph2 = (const ipv6hdr *)(p->data + off);
      u32 first_word = be32_to_cpu(*(const be32 *)iph) ^ be32_to_cpu(*(const be32 *)iph2);
      // Version and flow label tell flows apart; so do the next header,
      // the hop limit, the addresses and the extension headers.
      if ((first_word & 0xf00fffffu) || !same_headers(iph, iph2, nlen)) {
        GRO_CB(p)->same_flow = 0;
        continue;
      }
      // A traffic-class change flushes the held packet.
      GRO_CB(p)->flush |= (u16)(!!(first_word & 0x0ff00000u) | flush);
      GRO_CB(p)->flush_id = 0;
    }
    GRO_CB(skb)->flush |= (u16)flush;
    skb_gro_postpull_rcsum(skb, iph, nlen);
    if (++GRO_CB(skb)->recursion_counter >= GRO_RECURSION_LIMIT) {
      flush = 1;
      goto out;
    }
    pp = ops->gro_receive(head, skb);
    return pp;
  }
out:
  GRO_CB(skb)->flush |= (u16)flush;
  return pp;
}

namespace {

skbuff **ip6ip4_coalesce_receive(skbuff **head, skbuff *skb) {
  if (GRO_CB(skb)->encap_mark) {
    GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  GRO_CB(skb)->encap_mark = 1;
  return ipv6_coalesce_receive(head, skb);
}

int ip6ip4_coalesce_complete(skbuff *skb, int nhoff) {
  skb->encapsulation = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_SIT;
  return ipv6_coalesce_complete(skb, nhoff);
}

}  // namespace

int ipv6_coalesce_complete(skbuff *skb, int nhoff) {
  ipv6hdr *iph = (ipv6hdr *)(skb->data + nhoff);
  if (skb->encapsulation) skb->inner_network_header = (u16)(skb->data + nhoff - skb->head);
  iph->payload_len = cpu_to_be16((u16)(skb->len - (unsigned)nhoff - sizeof(ipv6hdr)));
  int err = -ENOSYS;
  rcu_read_guard g;
  int proto = iph->nexthdr;
  unsigned ext = 0;
  const u8 *p = (const u8 *)(iph + 1);
  while (steps_over(proto)) {
    const ipv6_opt_hdr *h = (const ipv6_opt_hdr *)(p + ext);
    proto = h->nexthdr;
    ext += ipv6_optlen(h);
  }
  const net_offload *ops = inet6_offload_get((u8)proto);
  if (WARN_ON_AT(!ops || !ops->gro_complete, "net/ipv6/ip6_offload", 289)) return err;
  return ops->gro_complete(skb, nhoff + (int)sizeof(ipv6hdr) + (int)ext);
}

namespace {

packet_offload_handler ipv6_packet_offload = {
    .type = cpu_to_be16(ETH_P_IPV6),
    .priority = 0,
    .gso_segment = ipv6_segment_offload,
    .gro_receive = ipv6_coalesce_receive,
    .gro_complete = ipv6_coalesce_complete,
    .list = {},
};

constinit const net_offload ip6ip4_net_offload = {
    .gso_segment = ipv6_segment_offload,
    .gro_receive = ip6ip4_coalesce_receive,
    .gro_complete = ip6ip4_coalesce_complete,
    .flags = 0,
};
constinit const net_offload routing_hdr_offload = {
    .gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr, .flags = INET6_PROTO_GSO_EXTHDR};
constinit const net_offload dest_opts_offload = {
    .gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr, .flags = INET6_PROTO_GSO_EXTHDR};

}  // namespace

extern const net_offload tcp6_net_offload, udp6_net_offload;

int ipv6_offload_init() {
  if (inet6_add_offload(&tcp6_net_offload, NEXTHDR_TCP) < 0)
    pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
  if (inet6_add_offload(&udp6_net_offload, NEXTHDR_UDP) < 0)
    pr_crit("%s: Cannot add UDP protocol offload\n", __func__);
  int ret = inet6_add_offload(&routing_hdr_offload, NEXTHDR_ROUTING);
  if (!ret) {
    ret = inet6_add_offload(&dest_opts_offload, NEXTHDR_DEST);
    if (ret) inet6_del_offload(&routing_hdr_offload, NEXTHDR_ROUTING);
  }
  if (ret) pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);
  dev_add_offload(&ipv6_packet_offload);
  (void)inet_add_offload(&ip6ip4_net_offload, NEXTHDR_IPV6);
  return 0;
}
fs_initcall(ipv6_offload_init);
