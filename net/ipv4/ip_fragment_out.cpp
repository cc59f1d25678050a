// IPv4 fragmentation: the don't-fragment gate, the in-place fast path over
// a datagram built as a chain of fragment-sized buffers, and the copying
// slow path.
#include <veska/dev_offload.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/netfilter.h>
#include <veska/route.h>
#include <veska/sock.h>

#include "ip_output_internal.h"

// Counted references the control block's neighbours hold: the first word of
// each record is its count.
static void ip_frag_get_ref(void *p) {
  if (p) __atomic_fetch_add((int *)p, 1, __ATOMIC_RELAXED);
}

void ip_fragment_copy_metadata(skbuff *to, const skbuff *from) {
  to->packet_class = from->packet_class;
  to->priority = from->priority;
  to->protocol = from->protocol;
  skb_dst_drop(to);
  dst_entry *dst = skb_dst(from);
  if (dst) dst_hold(dst);
  skb_dst_set(to, dst);
  to->dev = from->dev;
  to->mark = from->mark;
  ip_params(to)->flags = ip_params(from)->flags;
  to->tc_index = from->tc_index;
  ip_frag_get_ref(from->conntrack);
  to->conntrack = from->conntrack;
  to->ct_state = from->ct_state;
  ip_frag_get_ref(from->bridge_info);
  to->bridge_info = from->bridge_info;
}

int ip_fragment_packet(net_namespace *net, sock *sk, skbuff *skb, unsigned mtu, ip_output_fn output) {
  const iphdr *iph = ip_hdr(skb);
  if (!(be16_to_cpu(iph->frag_off) & IP_DF)) return ip_do_fragment(net, sk, skb, output);
  u16 max = ip_params(skb)->frag_max_size;
  if (skb->ignore_df && (max == 0 || max <= mtu)) return ip_do_fragment(net, sk, skb, output);
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
  kfree_skb(skb);
  return -EMSGSIZE;
}

// The fast path's test of one list buffer.
static bool ip_frag_buffer_fits(const skbuff *frag, const skbuff *skb, unsigned space, unsigned hlen) {
  if (frag->len > space) return false;
  if ((frag->len & 7) && frag->next) return false;
  if (skb_headroom(frag) < hlen) return false;
  return !skb_shared(frag);
}

// Turns the head and its list into fragments in place; -1 when the list
// cannot be used as it is (nothing was changed then).
static int ip_frag_fast(net_namespace *net, sock *sk, skbuff *skb, unsigned space, unsigned hlen,
                        ip_output_fn output) {
  iphdr *iph = ip_hdr(skb);
  unsigned first_len = skb_headlen(skb);
  for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++) first_len += skb_shinfo(skb)->frags[i].size;
  if (first_len - hlen > space || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb)) return -1;

  skbuff *frag;
  for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
    if (!ip_frag_buffer_fits(frag, skb, space, hlen)) break;
    if (skb->sk) {
      frag->sk = skb->sk;
      frag->destructor = sock_wfree;
    }
    skb->truesize -= frag->truesize;
  }
  if (frag) {
    // Undo the ownership taken by the buffers examined before the misfit.
    for (skbuff *f = skb_shinfo(skb)->frag_list; f != frag; f = f->next) {
      if (skb->sk) {
        f->sk = nullptr;
        f->destructor = nullptr;
      }
      skb->truesize += f->truesize;
    }
    return -1;
  }

  frag = skb_shinfo(skb)->frag_list;
  skb_shinfo(skb)->frag_list = nullptr;
  skb->data_len = first_len - skb_headlen(skb);
  skb->len = first_len;
  iph->tot_len = cpu_to_be16((u16)first_len);
  iph->frag_off = cpu_to_be16(IP_MF);
  ip_send_check(iph);

  unsigned offset = 0;
  int err;
  for (;;) {
    if (frag) {
      frag->ip_summed = CHECKSUM_NONE;
      skb_reset_transport_header(frag);
      __skb_push(frag, hlen);
      skb_reset_network_header(frag);
      memcpy(skb_network_header(frag), iph, hlen);
      iph = ip_hdr(frag);
      iph->tot_len = cpu_to_be16((u16)frag->len);
      ip_fragment_copy_metadata(frag, skb);
      if (offset == 0) ip_options_strip_uncopied(frag);
      offset += skb->len - hlen;
      iph->frag_off = cpu_to_be16((u16)(offset >> 3) | (frag->next ? IP_MF : 0));
      ip_send_check(iph);
    }
    err = output(net, sk, skb);
    if (err || !frag) break;
    skb = frag;
    frag = skb->next;
    skb->next = nullptr;
  }
  if (err == 0) return 0;
  kfree_skb_list(frag);
  return err;
}

int ip_do_fragment(net_namespace *net, sock *sk, skbuff *skb, ip_output_fn output) {
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    int err = skb_checksum_help(skb);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  iphdr *iph = ip_hdr(skb);
  unsigned mtu = ip_skb_dst_mtu(sk, skb);
  u16 max = ip_params(skb)->frag_max_size;
  if (max && max < mtu) mtu = max;
  unsigned hlen = ip_hdr_len(iph);
  unsigned space = mtu - hlen;
  ip_params(skb)->flags |= IPSKB_FRAG_COMPLETE;

  if (skb_has_frag_list(skb)) {
    int r = ip_frag_fast(net, sk, skb, space, hlen, output);
    if (r != -1) return r;
  }

  // Slow path: copy the data into new fragments.
  unsigned left = skb->len - hlen;
  unsigned pos = hlen;
  net_device *dev = skb_dst(skb)->dev;
  unsigned ll_rs = ip_link_reserve(dev);
  u16 field = be16_to_cpu(iph->frag_off);
  unsigned offset = (unsigned)(field & IP_OFFSET) << 3;
  bool not_last = field & IP_MF;

  while (left > 0) {
    unsigned len = left > space ? space : left;
    if (len < left) len &= ~7u;
    skbuff *skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
    if (!skb2) {
      kfree_skb(skb);
      return -ENOMEM;
    }
    ip_fragment_copy_metadata(skb2, skb);
    skb_reserve(skb2, (int)ll_rs);
    skb_put(skb2, len + hlen);
    skb_reset_network_header(skb2);
    skb2->transport_header = (u16)(skb2->network_header + hlen);
    if (skb->sk) skb_set_owner_w(skb2, skb->sk);
    // Both ranges lie inside the packet.
    (void)skb_copy_bits(skb, skb_network_offset(skb), skb_network_header(skb2), (int)hlen);
    (void)skb_copy_bits(skb, (int)pos + skb_network_offset(skb), skb_transport_header(skb2), (int)len);
    left -= len;

    iph = ip_hdr(skb2);
    u16 fo = (u16)(offset >> 3);
    if (ip_params(skb)->flags & IPSKB_FRAG_PMTU) fo |= IP_DF;
    // Later fragments copy the packet's header after the first stripped it.
    if (offset == 0) ip_options_strip_uncopied(skb);
    if (left > 0 || not_last) fo |= IP_MF;
    iph->frag_off = cpu_to_be16(fo);
    pos += len;
    offset += len;
    iph->tot_len = cpu_to_be16((u16)(len + hlen));
    ip_send_check(iph);

    int err = output(net, sk, skb2);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  consume_skb(skb);
  return 0;
}
