// GRE's offload callbacks (IP protocol 47): a large GRE-encapsulated
// packet cut into segments that each carry the GRE header (and, when the
// header has one, their own GRE checksum), and received GRE packets of one
// flow merged through the callbacks of their inner protocol.
#include <veska/ip_tunnels.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/init.h>
#include <veska/ip_offload.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/string.h>

namespace {

// Kinds a GRE packet may be segmented as: anything else is refused.
constexpr u16 GRE_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_TCPV6 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
                              SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT;
static_assert((u16)~GRE_GSO_TYPES == 0xfc20);

bool skb_has_shared_frag(const skbuff *skb) {
  return skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG);
}

// The key word of a GRE header, after the checksum word when both are there.
be32 gre_key(const gre_base_hdr *greh) {
  const u8 *p = (const u8 *)(greh + 1);
  if (be16_to_cpu(greh->flags) & GRE_CSUM) p += 4;
  be32 k;
  memcpy(&k, p, 4);
  return k;
}

}  // namespace

skbuff *gre_gso_segment(skbuff *skb, netdev_features_t features) {
  skbuff *segs = ERR_PTR(-EINVAL);
  u16 mac_offset = skb->mac_header;
  u16 mac_len = skb->mac_len;
  be16 protocol = skb->protocol;
  if (unlikely(skb_shinfo(skb)->gso_type & ~GRE_GSO_TYPES)) return segs;
  if (!skb->encapsulation) return segs;
  if (unlikely(!pskb_may_pull(skb, sizeof(gre_base_hdr)))) return segs;
  int ghl = (int)skb->inner_mac_header - (int)skb->transport_header;
  if (unlikely(ghl < (int)sizeof(gre_base_hdr))) return segs;

  const gre_base_hdr *greh = (const gre_base_hdr *)skb_transport_header(skb);
  bool need_csum = be16_to_cpu(greh->flags) & GRE_CSUM;
  if (need_csum) skb->encap_hdr_csum = 1;
  skb->protocol = greh->protocol;
  skb->encapsulation = 0;
  if (unlikely(!pskb_may_pull(skb, (unsigned)ghl))) goto undo;
  __skb_pull(skb, (unsigned)ghl);
  skb_reset_mac_header(skb);
  {
    int inner_nhoff = (int)skb->inner_network_header - (int)skb_headroom(skb);
    skb_set_network_header(skb, inner_nhoff);
    skb->mac_len = (u16)inner_nhoff;
  }
  features = skb->dev ? features & skb->dev->hw_enc_features : 0;
  segs = skb_mac_gso_segment(skb, features);
  if (IS_ERR_OR_NULL(segs)) goto undo;

  {
    int tnl_hlen = skb_tnl_header_len(skb);
    for (skbuff *s = segs; s; s = s->next) {
      // The segment's own headers are the inner ones from here on.
      s->inner_mac_header = s->mac_header;
      s->inner_network_header = s->network_header;
      s->inner_transport_header = s->transport_header;
      __skb_push(s, (unsigned)ghl);
      skb_reset_transport_header(s);
      if (need_csum) {
        // The sum is written into the header: it must not be shared.
        if (skb_has_shared_frag(s) && skb_linearize(s)) {
          kfree_skb_list(segs);
          return ERR_PTR(-ENOMEM);
        }
        u8 *pcsum = (u8 *)skb_transport_header(s) + sizeof(gre_base_hdr);
        memset(pcsum, 0, 4);
        be16 c = cpu_to_be16(gso_make_checksum(s, 0));
        memcpy(pcsum, &c, 2);
      }
      __skb_push(s, (unsigned)(tnl_hlen - ghl));
      s->encapsulation = 1;
      skb_reset_mac_header(s);
      skb_set_network_header(s, mac_len);
      s->mac_len = mac_len;
      s->protocol = protocol;
    }
  }
  return segs;

undo:
  // Back to the packet as it came.
  skb->protocol = protocol;
  skb->encapsulation = 1;
  skb_push(skb, (unsigned)ghl);
  skb_reset_transport_header(skb);
  skb->mac_header = mac_offset;
  skb->network_header = (u16)(skb->mac_header + mac_len);
  skb->mac_len = mac_len;
  return segs;
}

skbuff **gre_gro_receive(skbuff **head, skbuff *skb) {
  skbuff **pp = nullptr;
  int flush = 1;
  // One tunnel level per pass: GRE in GRE is delivered as it is.
  if (GRO_CB(skb)->encap_mark) goto out;
  GRO_CB(skb)->encap_mark = 1;
  {
    unsigned off = skb_gro_offset(skb);
    unsigned hlen = off + sizeof(gre_base_hdr);
    const gre_base_hdr *greh = (const gre_base_hdr *)skb_gro_header(skb, hlen, off);
    if (unlikely(!greh)) goto out;
    u16 flags = be16_to_cpu(greh->flags);
    // Version 0 with at most a checksum and a key: sequence numbers and
    // routing cannot be merged.
    if (flags & ~(GRE_KEY | GRE_CSUM)) goto out;
    be16 type = greh->protocol;

    rcu_read_guard g;
    packet_offload_handler *ptype = gro_find_receive_by_type(type);
    if (!ptype) goto out;
    unsigned grehlen = gre_header_len(flags);
    hlen = off + grehlen;
    greh = (const gre_base_hdr *)skb_gro_header(skb, hlen, off);
    if (unlikely(!greh)) goto out;

    // A packet that is flushed anyway is not worth summing.
    if ((flags & GRE_CSUM) && !GRO_CB(skb)->flush) {
      if (skb_gro_checksum_validate(skb, false, 0, 0)) goto out;
      // Later layers take the verified sum as the sum of what follows.
      if (GRO_CB(skb)->csum_cnt == 0 && !GRO_CB(skb)->csum_valid) {
        GRO_CB(skb)->csum = ~0u;
        GRO_CB(skb)->csum_valid = 1;
      }
    }

    for (skbuff *p = *head; p; p = p->next) {
      if (!GRO_CB(p)->same_flow) continue;
      const gre_base_hdr *greh2 = (const gre_base_hdr *)(p->data + off);
      if (greh2->flags != greh->flags || greh2->protocol != greh->protocol) {
        GRO_CB(p)->same_flow = 0;
        continue;
      }
      if ((flags & GRE_KEY) && gre_key(greh2) != gre_key(greh)) GRO_CB(p)->same_flow = 0;
    }

    skb_gro_pull(skb, grehlen);
    skb_gro_postpull_rcsum(skb, greh, grehlen);
    if (++GRO_CB(skb)->recursion_counter >= GRO_RECURSION_LIMIT) goto out;
    pp = ptype->gro_receive(head, skb);
    flush = 0;
  }
out:
  GRO_CB(skb)->flush |= (u16)flush;
  return pp;
}

int gre_gro_complete(skbuff *skb, int nhoff) {
  const gre_base_hdr *greh = (const gre_base_hdr *)(skb->data + nhoff);
  skb->encapsulation = 1;
  skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
  unsigned grehlen = gre_header_len(be16_to_cpu(greh->flags));
  int err = -ENOENT;
  {
    rcu_read_guard g;
    packet_offload_handler *ptype = gro_find_complete_by_type(greh->protocol);
    if (ptype) err = ptype->gro_complete(skb, nhoff + (int)grehlen);
  }
  skb->inner_mac_header = (u16)(skb->data + nhoff + grehlen - skb->head);
  return err;
}

namespace {

constinit const net_offload gre_offload = {
    .gso_segment = gre_gso_segment,
    .gro_receive = gre_gro_receive,
    .gro_complete = gre_gro_complete,
    .flags = 0,
};

int gre_offload_init() { return inet_add_offload(&gre_offload, IPPROTO_GRE); }

}  // namespace

device_initcall(gre_offload_init);
