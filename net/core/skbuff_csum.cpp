// Checksums over packet buffers in every state, out-of-band VLAN tags, and
// the receive-offload merge step.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/inet.h>
#include <veska/ip.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/core/skbuff"


u32 csum_ipv6_nofold(const u8 *saddr, const u8 *daddr, u32 len, u8 proto, u32 sum) {
  for (int i = 0; i < 16; i += 4) {
    sum = csum_add(sum, get_unaligned_be32(saddr + i));
    sum = csum_add(sum, get_unaligned_be32(daddr + i));
  }
  sum = csum_add(sum, len);
  return csum_add(sum, proto);
}

namespace {

u32 csum_update_default(const void *mem, int len, u32 sum) { return csum_partial(mem, (u32)len, sum); }
u32 csum_combine_default(u32 sum, u32 piece, int pos, int len) { return csum_block_add(sum, piece, (u32)pos); }
constinit const skb_checksum_ops default_csum_ops = {
    .update = csum_update_default,
    .combine = csum_combine_default,
};

inline u8 *frag_vaddr(const skb_frag *f) { return (u8 *)page_address(f->page_ref) + f->page_offset; }

// One walk that sums, and copies when `to` is given.
u32 walk_csum(const skbuff *skb, int offset, u8 *to, int len, u32 csum, const skb_checksum_ops *ops) {
  int start = (int)skb_headlen(skb);
  int copy = start - offset, pos = 0;
  if (copy > 0) {
    if (copy > len) copy = len;
    if (to) {
      csum = csum_partial_copy_nocheck(skb->data + offset, to, (u32)copy, csum);
      to += copy;
    } else {
      csum = ops->update(skb->data + offset, copy, csum);
    }
    if ((len -= copy) == 0) return csum;
    offset += copy;
    pos = copy;
  }
  const skb_shared_block *sh = skb_shinfo(skb);
  for (unsigned i = 0; i < sh->nr_frags; i++) {
    WARN_ON(start > offset + len);
    int end = start + sh->frags[i].size;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      const u8 *v = frag_vaddr(&sh->frags[i]) + offset - start;
      u32 piece;
      if (to) {
        piece = csum_partial_copy_nocheck(v, to, (u32)copy, 0);
        to += copy;
      } else {
        piece = ops->update(v, copy, 0);
      }
      csum = ops->combine(csum, piece, pos, copy);
      if (!(len -= copy)) return csum;
      offset += copy;
      pos += copy;
    }
    start = end;
  }
  for (const skbuff *l = sh->frag_list; l; l = l->next) {
    WARN_ON(start > offset + len);
    int end = start + (int)l->len;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      u32 piece = walk_csum(l, offset - start, to, copy, 0, ops);
      if (to) to += copy;
      csum = ops->combine(csum, piece, pos, copy);
      if ((len -= copy) == 0) return csum;
      offset += copy;
      pos += copy;
    }
    start = end;
  }
  BUG_ON(len);
  return csum;
}

}  // namespace

u32 __skb_checksum(const skbuff *skb, int offset, int len, u32 sum, const skb_checksum_ops *ops) {
  return walk_csum(skb, offset, nullptr, len, sum, ops);
}

u32 skb_checksum(const skbuff *skb, int offset, int len, u32 sum) {
  return walk_csum(skb, offset, nullptr, len, sum, &default_csum_ops);
}

u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 sum) {
  return walk_csum(skb, offset, to, len, sum, &default_csum_ops);
}

void skb_copy_and_csum_dev(const skbuff *skb, u8 *to) {
  unsigned csstart = skb->ip_summed == CHECKSUM_PARTIAL ? skb_checksum_start_offset(skb) : skb_headlen(skb);
  BUG_ON(csstart > skb_headlen(skb));
  memcpy(to, skb->data, csstart);
  u32 csum = 0;
  if (csstart != skb->len) csum = skb_copy_and_csum_bits(skb, (int)csstart, to + csstart, (int)(skb->len - csstart), 0);
  if (skb->ip_summed == CHECKSUM_PARTIAL) put_unaligned_be16(csum_fold(csum), to + csstart + skb->csum_offset);
}

bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off) {
  if (unlikely(start > skb_headlen(skb)) || unlikely((int)start + off > (int)skb_headlen(skb) - 2)) {
    if (net_ratelimit())
      printk(KERN_WARNING "skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, skb_headlen(skb));
    return false;
  }
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(skb_headroom(skb) + start);
  skb->csum_offset = off;
  skb->transport_header = skb->csum_start;
  return true;
}

void skb_postpull_rcsum(skbuff *skb, const void *start, unsigned len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_sub(skb->csum, csum_partial(start, len, 0));
  else if (skb->ip_summed == CHECKSUM_PARTIAL && (int)skb->csum_start < (int)skb_headroom(skb))
    skb->ip_summed = CHECKSUM_NONE;
}

u8 *skb_pull_rcsum(skbuff *skb, unsigned n) {
  BUG_ON(n > skb->len);
  BUG_ON(skb->len - n < skb->data_len);
  u8 *old = skb->data;
  __skb_pull(skb, n);
  skb_postpull_rcsum(skb, old, n);
  return skb->data;
}

namespace {
void note_good_sum(skbuff *skb) {
  // The device's sum disagreed with a packet that is in fact correct.
  if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
    netdev_rx_csum_fault(skb->dev);
}
}  // namespace

u16 __skb_checksum_complete_head(skbuff *skb, int len) {
  u16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
  if (likely(!sum)) note_good_sum(skb);
  if (!skb_shared(skb)) skb->csum_valid = !sum;
  return sum;
}

u16 __skb_checksum_complete(skbuff *skb) {
  u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
  u16 sum = csum_fold(csum_add(skb->csum, csum));
  if (likely(!sum)) note_good_sum(skb);
  if (!skb_shared(skb)) {
    skb->csum = csum;
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum_complete_sw = 1;
    skb->csum_valid = !sum;
  }
  return sum;
}

bool skb_checksum_init_bad(skbuff *skb, u32 pseudo) {
  skb->csum_valid = 0;
  if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
    // One level of the device's verdict is used up.
    if (skb->csum_level == 0)
      skb->ip_summed = CHECKSUM_NONE;
    else
      skb->csum_level--;
    skb->csum_valid = 1;
    return false;
  }
  if (skb_csum_unnecessary(skb)) {
    skb->csum_valid = 1;
    return false;
  }
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    if (!csum_fold(csum_add(pseudo, skb->csum))) {
      skb->csum_valid = 1;
      return false;
    }
  } else if (skb->csum_bad) {
    return true;
  }
  skb->csum = pseudo;
  // Short packets are summed now: cheaper than keeping the sum pending.
  if (skb->len <= SKB_CHECKSUM_BREAK) return __skb_checksum_complete(skb) != 0;
  return false;
}

namespace {

int skb_maybe_pull_tail(skbuff *skb, unsigned len, unsigned max) {
  if (skb_headlen(skb) >= len) return 0;
  if (max > skb->len) max = skb->len;
  if (!__pskb_pull_tail(skb, (int)(max - skb_headlen(skb)))) return -ENOMEM;
  if (skb_headlen(skb) < len) return -EPROTO;
  return 0;
}

// The checksum field of the transport header at `off`, in the partial state.
u8 *checksum_setup_ip(skbuff *skb, u8 proto, unsigned off, int *err) {
  unsigned hlen, max, field;
  if (proto == IPPROTO_TCP) {
    hlen = 20;
    max = 60;
    field = 16;
  } else if (proto == IPPROTO_UDP) {
    hlen = max = 8;
    field = 6;
  } else {
    *err = -EPROTO;
    return nullptr;
  }
  *err = skb_maybe_pull_tail(skb, off + hlen, off + max);
  if (*err) return nullptr;
  if (!skb_partial_csum_set(skb, (u16)off, (u16)field)) {
    *err = -EPROTO;
    return nullptr;
  }
  return skb->data + off + field;
}

int checksum_setup_ipv4(skbuff *skb, bool recalculate) {
  unsigned noff = (unsigned)skb_network_offset(skb);
  int err = skb_maybe_pull_tail(skb, noff + 20, noff + 128);
  if (err) return err;
  const u8 *iph = skb->data + noff;
  if (get_unaligned_be16(iph + 6) & 0x3fff) return -EPROTO;
  unsigned off = noff + (iph[0] & 0xf) * 4u;
  u8 proto = iph[9];
  u8 *check = checksum_setup_ip(skb, proto, off, &err);
  if (!check) return err;
  if (recalculate) {
    iph = skb->data + noff;
    u32 sum = csum_tcpudp_nofold(get_unaligned_be32(iph + 12), get_unaligned_be32(iph + 16), skb->len - off, proto, 0);
    put_unaligned_be16(csum_fold_raw(sum), check);
  }
  return 0;
}

int checksum_setup_ipv6(skbuff *skb, bool recalculate) {
  unsigned noff = (unsigned)skb_network_offset(skb);
  constexpr unsigned MAX_IPV6_HDR = 256;
  int err = skb_maybe_pull_tail(skb, noff + 40, noff + MAX_IPV6_HDR);
  if (err) return err;
  const u8 *ip6 = skb->data + noff;
  u8 nexthdr = ip6[6];
  unsigned limit = get_unaligned_be16(ip6 + 4) + 40u;
  unsigned off = 40;  // from the network header
  bool done = false, fragment = false;
  while (off <= limit && !done) {
    switch (nexthdr) {
      case 0:
      case 43:
      case 60: {
        err = skb_maybe_pull_tail(skb, noff + off + 2, noff + MAX_IPV6_HDR);
        if (err) return err;
        const u8 *hp = skb->data + noff + off;
        nexthdr = hp[0];
        off += (hp[1] + 1u) * 8;
        break;
      }
      case 51: {
        err = skb_maybe_pull_tail(skb, noff + off + 12, noff + MAX_IPV6_HDR);
        if (err) return err;
        const u8 *hp = skb->data + noff + off;
        nexthdr = hp[0];
        off += (hp[1] + 2u) * 4;
        break;
      }
      case 44: {
        err = skb_maybe_pull_tail(skb, noff + off + 8, noff + MAX_IPV6_HDR);
        if (err) return err;
        const u8 *hp = skb->data + noff + off;
        if (get_unaligned_be16(hp + 2) & 0xfff9) fragment = true;
        nexthdr = hp[0];
        off += 8;
        break;
      }
      default:
        done = true;
        break;
    }
  }
  if (!done || fragment) return -EPROTO;
  u8 *check = checksum_setup_ip(skb, nexthdr, noff + off, &err);
  if (!check) return err;
  if (recalculate) {
    ip6 = skb->data + noff;
    u32 sum = csum_ipv6_nofold(ip6 + 8, ip6 + 24, skb->len - noff - off, nexthdr, 0);
    put_unaligned_be16(csum_fold_raw(sum), check);
  }
  return 0;
}

}  // namespace

int skb_checksum_setup(skbuff *skb, bool recalculate) {
  switch (be16_to_cpu(skb->protocol)) {
    case ETH_P_IP:
      return checksum_setup_ipv4(skb, recalculate);
    case ETH_P_IPV6:
      return checksum_setup_ipv6(skb, recalculate);
    default:
      return -EPROTO;
  }
}

skbuff *skb_checksum_trimmed(skbuff *skb, unsigned transport_len, u16 (*skb_chkf)(skbuff *skb)) {
  unsigned offset = (unsigned)skb_transport_offset(skb);
  unsigned len = offset + transport_len;
  if (skb->len < len) return nullptr;
  skbuff *skb_chk = skb;
  if (skb->len != len) {
    skb_chk = skb_clone(skb, gfp_atomic);
    if (!skb_chk) return nullptr;
    if (skb_chk->ip_summed == CHECKSUM_COMPLETE) skb_chk->ip_summed = CHECKSUM_NONE;
    if (pskb_trim(skb_chk, len)) goto err;
  }
  if (!pskb_may_pull(skb_chk, offset)) goto err;
  skb_pull_rcsum(skb_chk, offset);
  {
    u16 ret = skb_chkf(skb_chk);
    __skb_push(skb_chk, offset);
    if (skb_chk->ip_summed == CHECKSUM_COMPLETE)
      skb_chk->csum = csum_add(skb_chk->csum, csum_partial(skb_chk->data, offset, 0));
    if (ret) goto err;
  }
  return skb_chk;
err:
  if (skb_chk != skb) kfree_skb(skb_chk);
  return nullptr;
}

// ---------------------------------------------------------------------------
// VLAN tags.

namespace {

// The protocol of what follows a tag: an Ethernet type, or raw 802.3 /
// 802.2 for a length field.
be16 vlan_encap_proto(u16 encap, const u8 *next, bool next_readable) {
  if (encap >= ETH_P_802_3_MIN) return cpu_to_be16(encap);
  if (next_readable && get_unaligned_be16(next) == 0xffff) return cpu_to_be16(ETH_P_802_3);
  return cpu_to_be16(ETH_P_802_2);
}

int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci) {
  int offset = (int)(skb->data - skb_mac_header(skb));
  __skb_push(skb, (unsigned)offset);
  int err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
  if (unlikely(err)) goto pull;
  {
    u8 *d = skb->data;
    skb_postpull_rcsum(skb, d + 2 * ETH_ALEN, VLAN_HLEN);
    *vlan_tci = get_unaligned_be16(d + 14);
    u16 encap = get_unaligned_be16(d + 16);
    bool readable = skb_headlen(skb) >= 20;
    u8 next[2] = {0, 0};
    if (readable) memcpy(next, d + 18, 2);
    memmove(d + VLAN_HLEN, d, 2 * ETH_ALEN);
    __skb_pull(skb, VLAN_HLEN);
    skb->protocol = vlan_encap_proto(encap, next, readable);
    skb->mac_header = (u16)(skb->mac_header + VLAN_HLEN);
    if (skb_network_offset(skb) < (int)ETH_HLEN) skb_set_network_header(skb, ETH_HLEN);
    skb_reset_mac_len(skb);
  }
pull:
  __skb_pull(skb, (unsigned)offset);
  return err;
}

bool eth_type_vlan(be16 p) { return p == cpu_to_be16(ETH_P_8021Q) || p == cpu_to_be16(ETH_P_8021AD); }

}  // namespace

int skb_vlan_pop(skbuff *skb) {
  u16 vlan_tci;
  if (likely(skb_vlan_tag_present(skb))) {
    skb->vlan_tci = 0;
  } else {
    if (unlikely(!eth_type_vlan(skb->protocol) || skb->len < VLAN_ETH_HLEN)) return 0;
    int err = __skb_vlan_pop(skb, &vlan_tci);
    if (err) return err;
  }
  if (likely(!eth_type_vlan(skb->protocol) || skb->len < VLAN_ETH_HLEN)) return 0;
  be16 vlan_proto = skb->protocol;
  int err = __skb_vlan_pop(skb, &vlan_tci);
  if (unlikely(err)) return err;
  __vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
  return 0;
}

int skb_vlan_push(skbuff *skb, be16 vlan_proto, u16 vlan_tci) {
  if (skb_vlan_tag_present(skb)) {
    int offset = (int)(skb->data - skb_mac_header(skb));
    __skb_push(skb, (unsigned)offset);
    unsigned headroom = skb_headroom(skb);
    if (headroom < VLAN_HLEN || skb_cloned(skb)) {
      int nhead = headroom < VLAN_HLEN ? (int)((VLAN_HLEN - headroom + 63) & ~63u) : 0;
      if (pskb_expand_head(skb, nhead, 0, gfp_atomic)) {
        __skb_pull(skb, (unsigned)offset);
        return -ENOMEM;
      }
    }
    __skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    put_unaligned_be16(be16_to_cpu(skb->vlan_proto), skb->data + 12);
    put_unaligned_be16(skb_vlan_tag_get(skb), skb->data + 14);
    skb->mac_header = (u16)(skb->mac_header - VLAN_HLEN);
    skb->protocol = skb->vlan_proto;
    skb->mac_len = (u16)(skb->mac_len + VLAN_HLEN);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_add(skb->csum, csum_partial(skb->data + 2 * ETH_ALEN, VLAN_HLEN, 0));
    __skb_pull(skb, (unsigned)offset);
  }
  __vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
  return 0;
}

skbuff *skb_vlan_untag(skbuff *skb) {
  if (unlikely(skb_vlan_tag_present(skb))) return skb;
  skb = skb_share_check(skb, gfp_atomic);
  if (unlikely(!skb)) return nullptr;
  if (unlikely(!pskb_may_pull(skb, VLAN_HLEN))) goto err_free;
  {
    u16 tci = get_unaligned_be16(skb->data);
    u16 encap = get_unaligned_be16(skb->data + 2);
    __vlan_hwaccel_put_tag(skb, skb->protocol, tci);
    skb_pull_rcsum(skb, VLAN_HLEN);
    u8 next[2] = {0, 0};
    bool readable = skb_headlen(skb) >= 2;
    if (readable) memcpy(next, skb->data, 2);
    skb->protocol = vlan_encap_proto(encap, next, readable);
  }
  // The frame is private before its addresses move up over the tag.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp_atomic)) goto err_free;
  memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), 2 * ETH_ALEN);
  skb->mac_header = (u16)(skb->mac_header + VLAN_HLEN);
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  skb_reset_mac_len(skb);
  return skb;
err_free:
  kfree_skb(skb);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Segment sizes and receive offload.

unsigned skb_gso_transport_seglen(const skbuff *skb) {
  const skb_shared_block *sh = skb_shinfo(skb);
  unsigned thlen = 0;
  bool tcp = sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
  if (skb->encapsulation) {
    thlen = (unsigned)(skb->inner_transport_header - skb->transport_header);
    if (tcp) thlen += (skb->head[skb->inner_transport_header + 12] >> 4) * 4u;
  } else if (tcp) {
    thlen = (skb->head[skb->transport_header + 12] >> 4) * 4u;
  }
  return thlen + sh->gso_size;
}

int skb_gro_merge(skbuff **head, skbuff *skb) {
  skbuff *p = *head;
  unsigned offset = skb_gro_offset(skb);
  unsigned len = skb->len - offset;
  if (unlikely(p->len + len >= 65536)) return -E2BIG;
  skbuff *lp = GRO_CB(p)->last;
  if (!lp) lp = p;
  skb_shared_block *pinfo = skb_shinfo(lp), *skbinfo = skb_shinfo(skb);
  unsigned headlen = skb_headlen(skb);
  int delta_truesize;
  if (headlen <= offset) {
    unsigned nr = skbinfo->nr_frags, i = pinfo->nr_frags + nr;
    if (i > MAX_SKB_FRAGS) goto merge;
    offset -= headlen;
    pinfo->nr_frags = (u8)i;
    skbinfo->nr_frags = 0;
    skb_frag *frag = pinfo->frags + i - nr;
    for (unsigned k = 0; k < nr; k++) frag[k] = skbinfo->frags[k];
    frag->page_offset = (u16)(frag->page_offset + offset);
    frag->size = (u16)(frag->size - offset);
    delta_truesize = (int)skb->truesize - (int)SKB_DATA_ALIGN((u32)(skb->end - skb->head)) - 2 * (int)SKB_HEAD_TRUESIZE;
    skb->truesize -= skb->data_len;
    skb->len -= skb->data_len;
    skb->data_len = 0;
    GRO_CB(skb)->free = GRO_FREE;
    goto done;
  } else if (skb->head_frag) {
    unsigned nr = skbinfo->nr_frags, i = pinfo->nr_frags + nr;
    if (i + 1 > MAX_SKB_FRAGS) goto merge;
    page *pg = virt_to_head_page(skb->head);
    unsigned first_offset = (unsigned)(skb->data - (u8 *)page_address(pg)) + offset;
    pinfo->nr_frags = (u8)(i + 1);
    skb_frag *frag = pinfo->frags + i - nr;
    frag->page_ref = pg;
    frag->page_offset = (u16)first_offset;
    frag->size = (u16)(headlen - offset);
    for (unsigned k = 0; k < nr; k++) frag[k + 1] = skbinfo->frags[k];
    delta_truesize = (int)skb->truesize - (int)SKB_HEAD_TRUESIZE;
    GRO_CB(skb)->free = GRO_FREE_STOLEN_HEAD;
    goto done;
  }
merge:
  delta_truesize = (int)skb->truesize;
  if (offset > headlen) {
    unsigned eat = offset - headlen;
    skbinfo->frags[0].page_offset = (u16)(skbinfo->frags[0].page_offset + eat);
    skbinfo->frags[0].size = (u16)(skbinfo->frags[0].size - eat);
    skb->data_len -= eat;
    skb->len -= eat;
    offset = headlen;
  }
  __skb_pull(skb, offset);
  if (GRO_CB(p)->last == p || !GRO_CB(p)->last) skb_shinfo(p)->frag_list = skb;
  else GRO_CB(p)->last->next = skb;
  GRO_CB(p)->last = skb;
  skb->header_only_ref = 1;
  __atomic_store_n(&skb_shinfo(skb)->data_ref, (1 << SKB_DATAREF_SHIFT) + 1, __ATOMIC_RELAXED);
  lp = p;
done:
  GRO_CB(p)->count++;
  p->data_len += len;
  p->truesize += (u32)delta_truesize;
  p->len += len;
  if (lp != p) {
    lp->data_len += len;
    lp->truesize += (u32)delta_truesize;
    lp->len += len;
  }
  GRO_CB(skb)->same_flow = 1;
  return 0;
}

void __skb_warn_lro_forwarding(const skbuff *skb) {
  if (net_ratelimit())
    printk(KERN_WARNING "skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
           skb->dev ? skb->dev->name : "<NULL>");
}
