// Software TCP segmentation for drivers: each segment gets a copy of the
// buffer's headers with its lengths, identification and sequence number
// patched, and its payload from the linear part and the page fragments.
#include <veska/bug.h>
#include <veska/byteorder.h>
#include <veska/mm.h>
#include <veska/string.h>
#include <veska/tso.h>

// Cuts a large TCP buffer into segments in software. A driver calls tso_start() once, then for
// each segment tso_build_hdr() followed by tso_build_data() for each contiguous piece of payload.
// The tso_state carries the position between calls: the next sequence number, the IPv4
// identification and the current piece with its remaining size. The protocol lookup, which skips
// VLAN tags, decides whether the IPv4 or the IPv6 length field is patched.
be16 skb_vlan_inner_protocol(skbuff *skb, int *depth) {
  be16 type = skb->protocol;
  if (type == cpu_to_be16(ETH_P_TEB)) {
    if (!pskb_may_pull(skb, ETH_HLEN)) return be16{0};
    memcpy(&type, skb->head + skb->mac_header + 12, 2);
  }
  int vlan_depth = skb->mac_len;
  if (type == cpu_to_be16(ETH_P_8021Q) || type == cpu_to_be16(ETH_P_8021AD)) {
    // With one tag and mac_len 18 the walk starts at 14, reads the type at 16 and ends with a
    // depth of 18.
    if (vlan_depth) {
      if (WARN_ON(vlan_depth < (int)VLAN_HLEN)) return be16{0};
      vlan_depth -= VLAN_HLEN;
    } else {
      vlan_depth = ETH_HLEN;
    }
    do {
      if (!pskb_may_pull(skb, (unsigned)vlan_depth + VLAN_HLEN)) return be16{0};
      memcpy(&type, skb->data + vlan_depth + 2, 2);
      vlan_depth += VLAN_HLEN;
    } while (type == cpu_to_be16(ETH_P_8021Q) || type == cpu_to_be16(ETH_P_8021AD));
  }
  if (depth) *depth = vlan_depth;
  return type;
}

static unsigned tcp_hdrlen_of(const skbuff *skb) { return 4u * (skb->head[skb->transport_header + 12] >> 4); }
static unsigned transport_offset(const skbuff *skb) {
  return skb->transport_header - (unsigned)(skb->data - skb->head);
}
static unsigned network_offset(const skbuff *skb) { return skb->network_header - (unsigned)(skb->data - skb->head); }

int tso_count_descs(const skbuff *skb) {
  // An upper bound: each segment needs a header and a payload descriptor, and each fragment can
  // add one split. 3 segments over 2 fragments give 8.
  return skb_shinfo(skb)->gso_segs * 2 + skb_shinfo(skb)->nr_frags;
}

static void tso_take_frag(skbuff *skb, tso_state *tso) {
  const skb_frag *frag = &skb_shinfo(skb)->frags[tso->next_frag_idx];
  tso->size = skb_frag_size(frag);
  tso->data = (u8 *)page_address(frag->page_ref) + frag->page_offset;
  tso->next_frag_idx++;
}

void tso_start(skbuff *skb, tso_state *tso) {
  unsigned hdr_len = transport_offset(skb) + tcp_hdrlen_of(skb);
  const u8 *iph = skb->head + skb->network_header;
  const u8 *tcph = skb->head + skb->transport_header;
  tso->ip_id = get_unaligned_be16(iph + 4);
  tso->tcp_seq = get_unaligned_be32(tcph + 4);
  tso->next_frag_idx = 0;
  tso->ipv6 = skb_vlan_inner_protocol(skb, nullptr) == cpu_to_be16(ETH_P_IPV6);
  tso->size = skb_headlen(skb) - hdr_len;
  tso->data = skb->data + hdr_len;
  // A linear part that holds only headers has no payload, so the first piece is then the first
  // fragment.
  if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags) tso_take_frag(skb, tso);
}

void tso_build_hdr(skbuff *skb, u8 *hdr, tso_state *tso, int size, bool is_last) {
  unsigned hdr_len = transport_offset(skb) + tcp_hdrlen_of(skb);
  unsigned mac_hdr_len = network_offset(skb);
  memcpy(hdr, skb->data, hdr_len);
  u8 *iph = hdr + mac_hdr_len;
  if (tso->ipv6) {
    u16 plen = (u16)(size + tcp_hdrlen_of(skb));
    iph[4] = (u8)(plen >> 8), iph[5] = (u8)plen;
  } else {
    iph[4] = (u8)(tso->ip_id >> 8), iph[5] = (u8)tso->ip_id;
    // The IPv4 total length leaves out the link header: 1448 bytes of payload with 66 of headers,
    // 14 of them link, give 1500.
    u16 tot = (u16)(size + hdr_len - mac_hdr_len);
    iph[2] = (u8)(tot >> 8), iph[3] = (u8)tot;
    tso->ip_id++;
  }
  u8 *tcph = hdr + transport_offset(skb);
  tcph[4] = (u8)(tso->tcp_seq >> 24), tcph[5] = (u8)(tso->tcp_seq >> 16);
  tcph[6] = (u8)(tso->tcp_seq >> 8), tcph[7] = (u8)tso->tcp_seq;
  // Only the last segment keeps FIN, RST and PSH.
  if (!is_last) tcph[13] &= 0xf2;
}

void tso_build_data(skbuff *skb, tso_state *tso, int size) {
  // The header must be built before this moves the sequence number on. size must not exceed
  // tso->size, or the unsigned remainder wraps.
  tso->tcp_seq += (u32)size;
  tso->size -= (u32)size;
  tso->data += size;
  if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags) tso_take_frag(skb, tso);
}
