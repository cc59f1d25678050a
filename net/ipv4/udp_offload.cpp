// UDP's offload callbacks: one large datagram sent as IP fragments with a
// software checksum, and UDP-encapsulated tunnel packets segmented and
// merged through the callbacks tunnel drivers register per UDP port.
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/ip.h>
#include <veska/ip_offload.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/udp.h>

namespace {

constexpr unsigned UDP_CHECK_OFFSET = 6;
constexpr u16 UFO_TYPES = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM |
                          SKB_GSO_TUNNEL_REMCSUM | SKB_GSO_IPIP | SKB_GSO_GRE | SKB_GSO_GRE_CSUM;

// Registrations, newest first; readers walk the list under RCU and
// writers hold the lock.
struct udp_offload_entry {
  udp_offload *offload;
  deferred_callback rcu;
  udp_offload_entry *next;
};
udp_offload_entry *udp_offload_base;
DEFINE_SPINLOCK(udp_offload_lock);

udp_offload_entry *udp_offload_first() { return __atomic_load_n(&udp_offload_base, __ATOMIC_ACQUIRE); }
udp_offload_entry *udp_offload_next(udp_offload_entry *e) { return __atomic_load_n(&e->next, __ATOMIC_ACQUIRE); }

void udp_offload_free(deferred_callback *head) {
  kfree((udp_offload_entry *)((u8 *)head - __builtin_offsetof(udp_offload_entry, rcu)));
}

u8 skb_inner_ipproto(const skbuff *skb) { return (u8)be16_to_cpu(skb->inner_protocol); }

void reset_inner_headers(skbuff *skb) {
  skb->inner_mac_header = skb->mac_header;
  skb->inner_network_header = skb->network_header;
  skb->inner_transport_header = skb->transport_header;
}

}  // namespace

int udp_add_offload(udp_offload *uo) {
  auto *e = (udp_offload_entry *)kzalloc(sizeof(udp_offload_entry), GFP_ATOMIC);
  if (!e) return -ENOMEM;
  spin_lock_guard l(&udp_offload_lock);
  e->offload = uo;
  e->next = udp_offload_base;
  __atomic_store_n(&udp_offload_base, e, __ATOMIC_RELEASE);
  return 0;
}

void udp_del_offload(udp_offload *uo) {
  udp_offload_entry *found = nullptr;
  {
    spin_lock_guard l(&udp_offload_lock);
    for (udp_offload_entry **pp = &udp_offload_base; *pp; pp = &(*pp)->next)
      if ((*pp)->offload == uo) {
        found = *pp;
        __atomic_store_n(pp, found->next, __ATOMIC_RELEASE);
        break;
      }
  }
  if (!found) {
    pr_warn("udp_del_offload: didn't find offload for port %d\n", be16_to_cpu(uo->port));
    return;
  }
  call_rcu(&found->rcu, udp_offload_free);
}

skbuff *udp_tunnel_segment(skbuff *skb, netdev_features_t features, bool is_ipv6) {
  skbuff *segs = ERR_PTR(-EINVAL);
  u16 mac_offset = skb->mac_header;
  u16 mac_len = skb->mac_len;
  be16 protocol = skb->protocol;
  bool ip_inner = skb->inner_protocol_type;
  be16 new_protocol = skb->inner_protocol;
  const net_offload *inner_ops = nullptr;
  if (ip_inner) {
    // No IPv6 offload records exist, so an inner protocol under IPv6 has
    // no segmentation callback.
    if (!is_ipv6) inner_ops = inet_offload_get(skb_inner_ipproto(skb));
    if (!inner_ops || !inner_ops->gso_segment) return segs;
  }

  int tnl_hlen = (int)skb->inner_mac_header - (int)skb->transport_header;
  u16 gso_type = skb_shinfo(skb)->gso_type;
  bool need_csum = gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
  bool remcsum = gso_type & SKB_GSO_TUNNEL_REMCSUM;
  bool dont_encap = need_csum || remcsum;
  u32 oldlen = (u16)~skb->len;
  if (tnl_hlen < 0 || unlikely(!pskb_may_pull(skb, (unsigned)tnl_hlen))) return segs;

  skb->encapsulation = 0;
  __skb_pull(skb, (unsigned)tnl_hlen);
  skb_reset_mac_header(skb);
  int inner_nhoff = (int)skb->inner_network_header - (int)(skb->data - skb->head);
  skb_set_network_header(skb, inner_nhoff);
  skb->mac_len = (u16)inner_nhoff;
  if (!ip_inner) skb->protocol = new_protocol;
  skb->encap_hdr_csum = need_csum;
  skb->remcsum_offload = remcsum;

  netdev_features_t devf = skb->dev ? skb->dev->features : 0;
  bool offload_csum =
      need_csum && ((devf & NETIF_F_HW_CSUM) || (is_ipv6 ? (devf & NETIF_F_IPV6_CSUM) : (devf & NETIF_F_IP_CSUM)));
  netdev_features_t enc_features = (skb->dev ? skb->dev->hw_enc_features : 0) & features;
  segs = ip_inner ? inner_ops->gso_segment(skb, enc_features) : skb_mac_gso_segment(skb, enc_features);
  if (IS_ERR_OR_NULL(segs)) {
    // Back to the packet as it came.
    skb->protocol = protocol;
    skb->encapsulation = 1;
    skb_push(skb, (unsigned)tnl_hlen);
    skb_reset_transport_header(skb);
    skb->mac_header = mac_offset;
    skb->network_header = (u16)(skb->mac_header + mac_len);
    skb->mac_len = mac_len;
    return segs;
  }

  int outer_hlen = skb_tnl_header_len(skb);
  int udp_offset = outer_hlen - tnl_hlen;
  for (skbuff *s = segs; s; s = s->next) {
    if (dont_encap) {
      s->encapsulation = 0;
      s->ip_summed = CHECKSUM_NONE;
    } else {
      reset_inner_headers(s);
      s->encapsulation = 1;
    }
    s->mac_len = mac_len;
    s->protocol = protocol;
    __skb_push(s, (unsigned)outer_hlen);
    skb_reset_mac_header(s);
    skb_set_network_header(s, mac_len);
    skb_set_transport_header(s, udp_offset);
    udp_header *uh = udp_hdr(s);
    u16 len = (u16)(s->len - (unsigned)udp_offset);
    uh->len = cpu_to_be16(len);
    if (!need_csum) continue;
    uh->check = cpu_to_be16((u16)~csum_fold(csum_add(csum_add(be16_to_cpu(uh->check), oldlen), len)));
    if (offload_csum) {
      s->ip_summed = CHECKSUM_PARTIAL;
      s->csum_start = (u16)(skb_transport_header(s) - s->head);
      s->csum_offset = UDP_CHECK_OFFSET;
    } else if (remcsum) {
      uh->check = be16{0};
      s->csum = skb_checksum(s, udp_offset, (int)(s->len - (unsigned)udp_offset), 0);
      u16 c = csum_fold(s->csum);
      uh->check = cpu_to_be16(c ? c : 0xffff);
    } else {
      u16 c = gso_make_checksum(s, (u16)~be16_to_cpu(uh->check));
      uh->check = cpu_to_be16(c ? c : 0xffff);
    }
  }
  return segs;
}

skbuff *udp4_ufo_fragment(skbuff *skb, netdev_features_t features) {
  skb_shared_block *sh = skb_shinfo(skb);
  if (skb->encapsulation && (sh->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
    return udp_tunnel_segment(skb, features, false);
  skbuff *segs = ERR_PTR(-EINVAL);
  if (!pskb_may_pull(skb, sizeof(udp_header))) return segs;
  unsigned mss = sh->gso_size;
  if (unlikely(skb->len <= mss)) return segs;
  if (skb_gso_offloadable(skb, features | NETIF_F_GSO_ROBUST)) {
    u16 type = sh->gso_type;
    if (unlikely((type & ~UFO_TYPES) || !(type & SKB_GSO_UDP))) return segs;
    sh->gso_segs = (u16)((skb->len + mss - 1) / mss);
    return nullptr;
  }
  // A device cannot sum one datagram spread over fragments: sum it here.
  udp_header *uh = udp_hdr(skb);
  const iphdr *iph = ip_hdr(skb);
  uh->check = be16{0};
  u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
  u16 c = csum_tcpudp_magic(iph->saddr.raw, iph->daddr.raw, skb->len, IPPROTO_UDP, csum);
  uh->check = cpu_to_be16(c ? c : 0xffff);
  skb->ip_summed = CHECKSUM_NONE;
  // Already summed: without an outer header to sum, the pieces need none.
  if (!skb->encap_hdr_csum) features |= NETIF_F_HW_CSUM;
  return skb_segment(skb, (u32)features);
}

skbuff **udp_tunnel_gro_receive(skbuff **head, skbuff *skb, udp_header *uh) {
  skbuff **pp = nullptr;
  int flush = 1;
  unsigned off = skb_gro_offset(skb);
  if (GRO_CB(skb)->encap_mark ||
      (skb->ip_summed != CHECKSUM_PARTIAL && GRO_CB(skb)->csum_cnt == 0 && !GRO_CB(skb)->csum_valid))
    goto out;
  GRO_CB(skb)->encap_mark = 1;
  {
    rcu_read_guard g;
    udp_offload_entry *e = udp_offload_first();
    for (; e; e = udp_offload_next(e))
      if (e->offload->port == uh->dest && e->offload->callbacks.gro_receive) break;
    if (!e) goto out;
    flush = 0;
    for (skbuff *p = *head; p; p = p->next) {
      if (!GRO_CB(p)->same_flow) continue;
      const udp_header *uh2 = (const udp_header *)(p->data + off);
      if (uh->source.raw != uh2->source.raw || uh->dest.raw != uh2->dest.raw || (!uh->check.raw ^ !uh2->check.raw))
        GRO_CB(p)->same_flow = 0;
    }
    skb_gro_pull(skb, sizeof(udp_header));
    skb_gro_postpull_rcsum(skb, uh, sizeof(udp_header));
    GRO_CB(skb)->proto = e->offload->ipproto;
    if (++GRO_CB(skb)->recursion_counter >= GRO_RECURSION_LIMIT) {
      flush = 1;
      goto out;
    }
    pp = e->offload->callbacks.gro_receive(head, skb, e->offload);
  }
out:
  GRO_CB(skb)->flush |= (u16)flush;
  return pp;
}

skbuff **udp4_gro_receive(skbuff **head, skbuff *skb) {
  unsigned off = skb_gro_offset(skb);
  auto *uh = (udp_header *)skb_gro_header(skb, off + sizeof(udp_header), off);
  if (unlikely(!uh)) goto flush;
  if (!GRO_CB(skb)->flush) {
    const iphdr *iph = (const iphdr *)skb_gro_network_header(skb);
    u32 psum = csum_tcpudp_nofold(iph->saddr.raw, iph->daddr.raw, skb_gro_len(skb), IPPROTO_UDP, 0);
    u16 check = be16_to_cpu(uh->check);
    if (skb_gro_checksum_validate(skb, true, check, psum)) goto flush;
    // A checked nonzero sum stays usable by the layers above.
    if (check && GRO_CB(skb)->csum_cnt == 0 && !GRO_CB(skb)->csum_valid) {
      GRO_CB(skb)->csum = ~psum;
      GRO_CB(skb)->csum_valid = 1;
    }
  }
  GRO_CB(skb)->is_ipv6 = 0;
  return udp_tunnel_gro_receive(head, skb, uh);
flush:
  GRO_CB(skb)->flush = 1;
  return nullptr;
}

int udp_tunnel_gro_complete(skbuff *skb, int nhoff) {
  auto *uh = (udp_header *)(skb->data + nhoff);
  uh->len = cpu_to_be16((u16)(skb->len - (unsigned)nhoff));
  int err = -ENOSYS;
  {
    rcu_read_guard g;
    udp_offload_entry *e = udp_offload_first();
    for (; e; e = udp_offload_next(e))
      if (e->offload->port == uh->dest && e->offload->callbacks.gro_complete) break;
    if (e) {
      GRO_CB(skb)->proto = e->offload->ipproto;
      err = e->offload->callbacks.gro_complete(skb, nhoff + (int)sizeof(udp_header), e->offload);
    }
  }
  if (skb->remcsum_offload) skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
  skb->encapsulation = 1;
  skb->inner_mac_header = (u16)(skb->data + nhoff + sizeof(udp_header) - skb->head);
  return err;
}

int udp4_gro_complete(skbuff *skb, int nhoff) {
  const iphdr *iph = ip_hdr(skb);
  auto *uh = (udp_header *)(skb->data + nhoff);
  if (uh->check.raw) {
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
    uh->check = cpu_to_be16(
        (u16)~csum_tcpudp_magic(iph->saddr.raw, iph->daddr.raw, skb->len - (unsigned)nhoff, IPPROTO_UDP, 0));
  } else {
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
  }
  return udp_tunnel_gro_complete(skb, nhoff);
}

static constinit const net_offload udpv4_offload = {
    .gso_segment = udp4_ufo_fragment,
    .gro_receive = udp4_gro_receive,
    .gro_complete = udp4_gro_complete,
    .flags = 0,
};

int udpv4_offload_init() { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }
