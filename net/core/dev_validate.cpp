// Fitting a buffer to its device before the driver sees it: the offload
// features that apply to this buffer, tag insertion in the data, software
// segmentation through the protocol's offload handler, linearising and
// the software checksum.
#include <veska/bug.h>
#include <veska/byteorder.h>
#include <veska/checksum.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/if_vlan.h>
#include <veska/inet.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/sch_generic.h>
#include <veska/string.h>
#include <veska/tso.h>

namespace {

constexpr netdev_features_t F_CSUM_MASK = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
constexpr netdev_features_t F_GSO_MASK = 0x1fff0000ull;  // bits 16-28
constexpr unsigned GSO_SHIFT = 16;

bool vlan_type(be16 t) { return t == cpu_to_be16(ETH_P_8021Q) || t == cpu_to_be16(ETH_P_8021AD); }

netdev_features_t harmonize(netdev_features_t f) {
  if (f & NETIF_F_HW_CSUM) f |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
  return f;
}
netdev_features_t intersect(netdev_features_t f1, netdev_features_t f2) {
  netdev_features_t r = harmonize(f1) & harmonize(f2);
  if (r & NETIF_F_HW_CSUM) r &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
  return r;
}

bool can_checksum_protocol(netdev_features_t f, be16 type) {
  if (f & NETIF_F_HW_CSUM) return true;
  u16 t = be16_to_cpu(type);
  if (t == ETH_P_IP) return f & NETIF_F_IP_CSUM;
  if (t == ETH_P_IPV6) return f & NETIF_F_IPV6_CSUM;
  if (t == ETH_P_FCOE) return f & NETIF_F_FCOE_CRC;
  return false;
}

bool header_cloned(const skbuff *skb) {
  if (!skb->cloned) return false;
  int dataref = __atomic_load_n(&skb_shinfo(skb)->data_ref, __ATOMIC_RELAXED);
  return ((dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT)) != 1;
}

// Two tag levels and no driver check: only what a tag cannot confuse.
netdev_features_t dflt_features_check(skbuff *skb, netdev_features_t f) {
  bool two_tags = false;
  if (vlan_type(skb->protocol)) {
    if (skb_vlan_tag_present(skb)) {
      two_tags = true;
    } else {
      // The type after the first tag in the data, at frame offset 16.
      const u8 *frame = skb->head + skb->mac_header;
      if (skb->tail - frame >= 18) {
        be16 inner;
        memcpy(&inner, frame + 16, 2);
        two_tags = vlan_type(inner);
      }
    }
  }
  if (!two_tags) return f;
  return intersect(f, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
}

bool gso_ok(const skbuff *skb, netdev_features_t features) {
  const skb_shared_block *sh = skb_shinfo(skb);
  netdev_features_t need = (netdev_features_t)sh->gso_type << GSO_SHIFT;
  if ((need & features) != need) return false;
  if (sh->frag_list && !(features & NETIF_F_FRAGLIST)) return false;
  return true;
}

bool needs_gso(const skbuff *skb, netdev_features_t features) {
  return skb_shinfo(skb)->gso_size &&
         (!gso_ok(skb, features) || (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY));
}

// The out-of-band tag written into the frame, after the two addresses.
skbuff *vlan_insert_in_data(skbuff *skb) {
  if (skb_headroom(skb) < VLAN_HLEN || header_cloned(skb)) {
    int grow = ((int)VLAN_HLEN + 63) & ~63;
    if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
      __dev_kfree_skb_any(skb, 1);
      return nullptr;
    }
  }
  u8 *frame = skb_push(skb, VLAN_HLEN);
  memmove(frame, frame + VLAN_HLEN, 2 * ETH_ALEN);
  skb->mac_header = (u16)(skb->mac_header - VLAN_HLEN);
  memcpy(frame + 12, &skb->vlan_proto, 2);
  u16 tci = skb_vlan_tag_get(skb);
  frame[14] = (u8)(tci >> 8);
  frame[15] = (u8)tci;
  skb->protocol = skb->vlan_proto;
  skb->vlan_tci = 0;
  return skb;
}

}  // namespace

netdev_features_t passthru_features_check(skbuff *, net_device *, netdev_features_t features) { return features; }

netdev_features_t netif_skb_features(skbuff *skb) {
  net_device *dev = skb->dev;
  netdev_features_t f = dev->features;
  u16 segs = skb_shinfo(skb)->gso_segs;
  if (segs > dev->gso_max_segs || segs < dev->gso_min_segs) f &= ~F_GSO_MASK;
  if (skb->encapsulation) f &= dev->hw_enc_features;
  if (skb_vlan_tag_present(skb) || vlan_type(skb->protocol))
    f = intersect(f, dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
  netdev_features_t g =
      dev->netdev_ops->ndo_features_check ? dev->netdev_ops->ndo_features_check(skb, dev, f) : dflt_features_check(skb, f);
  f &= g;
  be16 type = skb_vlan_inner_protocol(skb, nullptr);
  if (type == cpu_to_be16(ETH_P_MPLS_UC) || type == cpu_to_be16(ETH_P_MPLS_MC)) f &= dev->mpls_features;
  if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(f, type)) f &= ~F_CSUM_MASK;
  return f;
}

void netdev_warn_bad_offload(const skbuff *skb) {
  if (!net_ratelimit()) return;
  const net_device *dev = skb->dev;
  const char *name = "";
  netdev_features_t features = 0, sk_caps = 0;
  if (dev) {
    features = dev->features;
    if (dev->dev.parent) name = dev_driver_string(dev->dev.parent);
    else name = netdev_name(dev);
  }
  WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n", name, &features,
       &sk_caps, (int)skb->len, (int)skb->data_len, skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_type,
       (int)skb->ip_summed);
}

int skb_checksum_help(skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
  }
  if (skb_shinfo(skb)->gso_size) {
    netdev_warn_bad_offload(skb);
    return -EINVAL;
  }
  if (skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG) && skb_linearize(skb))
    return -ENOMEM;
  int offset = (int)skb->csum_start - (int)skb_headroom(skb);
  BUG_ON(offset < 0 || offset >= (int)skb_headlen(skb));
  u32 csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
  offset += skb->csum_offset;
  BUG_ON(offset + 2 > (int)skb_headlen(skb));
  if (skb_cloned(skb) && (header_cloned(skb) || (int)skb->header_len < offset + 2)) {
    int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
    if (err) return err;
  }
  u16 folded = csum_fold(csum);
  if (folded == 0) folded = 0xffff;
  skb->data[offset] = (u8)(folded >> 8);
  skb->data[offset + 1] = (u8)folded;
  skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

extern list_head offload_base;

skbuff *skb_mac_gso_segment(skbuff *skb, netdev_features_t features) {
  int depth = skb->mac_len;
  be16 type = skb_vlan_inner_protocol(skb, &depth);
  if (!type.raw) return (skbuff *)ERR_PTR(-EINVAL);
  BUG_ON(skb_headlen(skb) < (unsigned)depth);
  skb->len -= (unsigned)depth;
  skb->data += depth;
  skbuff *segs = (skbuff *)ERR_PTR(-EPROTONOSUPPORT);
  packet_offload_handler *ptype;
  rcu_read_lock();
  list_for_each_entry_rcu (ptype, &offload_base, list) {
    if (ptype->type == type && ptype->gso_segment) {
      segs = ptype->gso_segment(skb, features);
      break;
    }
  }
  rcu_read_unlock();
  skb->len += (unsigned)(skb->data - (skb->head + skb->mac_header));
  skb->data = skb->head + skb->mac_header;
  return segs;
}

skbuff *__skb_gso_segment(skbuff *skb, netdev_features_t features, bool tx_path) {
  bool check = tx_path ? skb->ip_summed != CHECKSUM_PARTIAL : skb->ip_summed == CHECKSUM_NONE;
  if (check) {
    netdev_warn_bad_offload(skb);
    if (header_cloned(skb)) {
      int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
      if (err) return (skbuff *)ERR_PTR(err);
    }
  }
  SKB_GSO_CB(skb)->mac_offset = (int)skb_headroom(skb);
  SKB_GSO_CB(skb)->encap_level = 0;
  skb->mac_header = (u16)(skb->data - skb->head);
  skb->mac_len = (u16)(skb->network_header - skb->mac_header);
  return skb_mac_gso_segment(skb, features);
}

skbuff *netdev_validate_xmit(skbuff *skb, net_device *dev) {
  if (!netdev_xmit_needs_fitting(skb)) return skb;
  netdev_features_t features = netif_skb_features(skb);
  if (skb_vlan_tag_present(skb)) {
    netdev_features_t need = skb->vlan_proto == cpu_to_be16(ETH_P_8021AD) ? NETIF_F_HW_VLAN_STAG_TX : NETIF_F_HW_VLAN_CTAG_TX;
    if (!(features & need)) {
      skb = vlan_insert_in_data(skb);
      if (!skb) return nullptr;
    }
  }
  if (needs_gso(skb, features)) {
    skbuff *segs = __skb_gso_segment(skb, features, true);
    if (IS_ERR(segs)) {
      kfree_skb(skb);
      return nullptr;
    }
    if (segs) {
      consume_skb(skb);
      return segs;
    }
    return skb;
  }
  if (skb_is_nonlinear(skb) &&
      ((skb_shinfo(skb)->frag_list && !(features & NETIF_F_FRAGLIST)) || (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)))) {
    if (skb_linearize(skb)) {
      kfree_skb(skb);
      return nullptr;
    }
  }
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    if (skb->encapsulation) skb->inner_transport_header = skb->csum_start;
    else skb->transport_header = skb->csum_start;
    if (!(features & F_CSUM_MASK) && skb_checksum_help(skb)) {
      kfree_skb(skb);
      return nullptr;
    }
  }
  (void)dev;
  return skb;
}

static noinline skbuff *validate_xmit_list_each(skbuff *skb, net_device *dev) {
  skbuff *head = nullptr, *tail = nullptr;
  while (skb) {
    skbuff *next = skb->next;
    skb->next = nullptr;
    skb->prev = skb;
    // A plain buffer of a bulk leaves as it is, without the call.
    if (netdev_xmit_needs_fitting(skb)) skb = netdev_validate_xmit(skb, dev);
    if (skb) {
      if (!head) head = skb;
      else tail->next = skb;
      // A segment list: its first buffer's prev points at its last.
      tail = skb->prev;
    }
    skb = next;
  }
  return head;
}

skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev) {
  // One plain buffer, as most are: it leaves as it is.
  if (skb && !skb->next && !skb_vlan_tag_present(skb) && !skb_shinfo(skb)->gso_size && !skb_is_nonlinear(skb) &&
      skb->ip_summed != CHECKSUM_PARTIAL) {
    skb->prev = skb;
    return skb;
  }
  return validate_xmit_list_each(skb, dev);
}
