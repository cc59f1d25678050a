// TCP's offload callbacks: a super-packet cut into MSS-sized segments
// with their sequence numbers, flags and checksums, and in-order received
// segments of one flow merged into one buffer.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/ip.h>
#include <veska/ip_offload.h>
#include <veska/netdevice.h>
#include <veska/protocol.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_output.h>

// TCP's write-memory release; segments of a buffer charged by it inherit
// the charge.

namespace {

constexpr u8 PROTO_TCP = 6;
constexpr unsigned TCP_HLEN_MIN = sizeof(tcphdr);
// The flag word: data offset, reserved bits and flags, then the window.
constexpr u32 FW_CWR = 0x00800000, FW_URG = 0x00200000,
              FW_PSH = 0x00080000, FW_RST = 0x00040000, FW_SYN = 0x00020000, FW_FIN = 0x00010000;

// The header's 32-bit word at offset 12: data offset, reserved bits,
// flags and window, compared and changed as one. Headers may sit on a
// 16-bit boundary: words are read and written unaligned.
u32 word_at(const tcphdr *th, unsigned off) {
  u32 w;
  __builtin_memcpy(&w, (const u8 *)th + off, 4);
  return w;
}
unsigned doff_bytes(const tcphdr *th) { return __tcp_hdrlen(th); }
u32 flags_of(const tcphdr *th) { return be32_to_cpu(be32{word_at(th, 12)}); }
void store_flags(tcphdr *th, u32 v) {
  be32 w = cpu_to_be32(v);
  __builtin_memcpy((u8 *)th + 12, &w, 4);
}
void clear_flags(tcphdr *th, u32 bits) { store_flags(th, flags_of(th) & ~bits); }
void set_flags(tcphdr *th, u32 bits) { store_flags(th, flags_of(th) | bits); }

constexpr u16 TSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 | SKB_GSO_GRE |
                          SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL |
                          SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_TUNNEL_REMCSUM;

}  // namespace

// Whether the device segments this kind itself: every type bit among its
// features (feature bit 16 + n for type bit n), and a fragment list only
// when it takes those.
bool skb_gso_offloadable(const skbuff *skb, netdev_features_t features) {
  netdev_features_t feature = (netdev_features_t)skb_shinfo(skb)->gso_type << 16;
  return (features & feature) == feature && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

// The software checksum of a segment: its header bytes from the transport
// header up to where segmentation's payload sum (the buffer's sum field)
// starts. The sum field then carries `res` for an outer header's turn.
u16 gso_make_checksum(skbuff *skb, u32 res) {
  u8 *start = skb_transport_header(skb);
  int plen = (int)((skb->head + SKB_GSO_CB(skb)->csum_start) - start);
  u32 partial = skb->csum;
  skb->csum = res;
  SKB_GSO_CB(skb)->csum_start = (u16)(start - skb->head);
  return csum_fold(csum_partial(start, (u32)plen, partial));
}

skbuff *tcp4_segment_offload(skbuff *skb, netdev_features_t features) {
  if (!pskb_may_pull(skb, TCP_HLEN_MIN)) return ERR_PTR(-EINVAL);
  if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
    const iphdr *iph = ip_hdr(skb);
    tcphdr *th = tcp_hdr(skb);
    // The pseudo-header sum stands in the field, as a device expects it.
    th->check = be16{0};
    skb->ip_summed = CHECKSUM_PARTIAL;
    th->check = cpu_to_be16((u16)~csum_tcpudp_magic(iph->saddr.raw, iph->daddr.raw, skb->len, PROTO_TCP, 0));
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = TCP_CHECK_OFFSET;
  }
  return tcp_segment_offload(skb, features);
}

skbuff *tcp_segment_offload(skbuff *skb, netdev_features_t features) {
  skbuff *segs = ERR_PTR(-EINVAL);
  tcphdr *th = tcp_hdr(skb);
  unsigned thlen = doff_bytes(th);
  if (thlen < TCP_HLEN_MIN) return segs;
  if (!pskb_may_pull(skb, thlen)) return segs;
  u32 oldlen = (u16)~skb->len;
  __skb_pull(skb, thlen);

  skb_shared_block *sh = skb_shinfo(skb);
  unsigned mss = sh->gso_size;
  if (unlikely(skb->len <= mss)) return segs;

  if (skb_gso_offloadable(skb, features | NETIF_F_GSO_ROBUST)) {
    u16 type = sh->gso_type;
    if (unlikely((type & ~TSO_TYPES) || !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))) return segs;
    sh->gso_segs = (u16)((skb->len + mss - 1) / mss);
    return nullptr;
  }

  bool copy_destructor = skb->destructor == tcp_sent_buffer_free;
  u8 ooo_okay = skb->ooo_okay;
  skb->ooo_okay = 0;
  segs = skb_segment(skb, (u32)features);
  if (IS_ERR(segs)) return segs;
  segs->ooo_okay = ooo_okay;

  u32 delta = oldlen + thlen + mss;
  skbuff *s = segs;
  th = tcp_hdr(s);
  u32 seq = be32_to_cpu(th->seq);
  if (unlikely(sh->tx_flags & SKBTX_SW_TSTAMP)) {
    // The segment holding the byte the timestamp key names reports it.
    u32 ts_seq = sh->ts_key;
    u32 sseq = seq;
    for (skbuff *t = segs; t; t = t->next, sseq += mss)
      if ((s32)(ts_seq - (sseq + mss)) < 0) {
        skb_shinfo(t)->tx_flags |= SKBTX_SW_TSTAMP;
        skb_shinfo(t)->ts_key = ts_seq;
        break;
      }
  }
  u16 newcheck = (u16)~csum_fold(csum_add(be16_to_cpu(th->check), delta));
  u32 sum_truesize = 0;
  while (s->next) {
    clear_flags(th, FW_FIN | FW_PSH);
    th->check = cpu_to_be16(newcheck);
    if (s->ip_summed != CHECKSUM_PARTIAL) th->check = cpu_to_be16(gso_make_checksum(s, (u16)~newcheck));
    seq += mss;
    if (copy_destructor) {
      s->destructor = skb->destructor;
      s->sk = skb->sk;
      sum_truesize += s->truesize;
    }
    s = s->next;
    th = tcp_hdr(s);
    th->seq = cpu_to_be32(seq);
    clear_flags(th, FW_CWR);
  }
  if (copy_destructor) {
    // The last segment releases the charge of the whole packet.
    sock *sk = skb->sk;
    skb->sk = s->sk;
    s->sk = sk;
    void (*d)(skbuff *) = skb->destructor;
    skb->destructor = s->destructor;
    s->destructor = d;
    sum_truesize += s->truesize;
    __atomic_fetch_add(&s->sk->sk_wmem_alloc, (int)(sum_truesize - skb->truesize), __ATOMIC_RELAXED);
  }
  delta = oldlen + (u32)(s->tail - skb_transport_header(s)) + s->data_len;
  th->check = cpu_to_be16((u16)~csum_fold(csum_add(be16_to_cpu(th->check), delta)));
  if (s->ip_summed != CHECKSUM_PARTIAL) th->check = cpu_to_be16(gso_make_checksum(s, (u16)~be16_to_cpu(th->check)));
  return segs;
}

skbuff **tcp_coalesce_receive(skbuff **head, skbuff *skb) {
  skbuff **pp = nullptr;
  skbuff *p = nullptr;
  unsigned mss = 1;
  u32 flush = 1, flags = 0;
  unsigned len = 0;
  unsigned off = skb_gro_offset(skb);
  unsigned hlen = off + TCP_HLEN_MIN;
  tcphdr *th = (tcphdr *)skb_gro_header(skb, hlen, off);
  if (unlikely(!th)) goto out;
  {
    unsigned thlen = doff_bytes(th);
    if (thlen < TCP_HLEN_MIN) goto out;
    hlen = off + thlen;
    if (skb_gro_header_hard(skb, hlen)) {
      th = (tcphdr *)skb_gro_header_slow(skb, hlen, off);
      if (unlikely(!th)) goto out;
    }
    skb_gro_pull(skb, thlen);
    len = skb_gro_len(skb);
    flags = flags_of(th);

    for (; (p = *head); head = &p->next) {
      if (!GRO_CB(p)->same_flow) continue;
      tcphdr *th2 = tcp_hdr(p);
      if ((th->source.raw ^ th2->source.raw) | (th->dest.raw ^ th2->dest.raw)) {
        GRO_CB(p)->same_flow = 0;
        continue;
      }
      break;
    }
    if (p) {
      tcphdr *th2 = tcp_hdr(p);
      u32 f = GRO_CB(p)->flush | GRO_CB(p)->flush_id;
      f |= flags & FW_CWR;
      f |= (flags ^ flags_of(th2)) & ~(FW_CWR | FW_FIN | FW_PSH);
      f |= th->ack_seq.raw ^ th2->ack_seq.raw;
      for (unsigned i = TCP_HLEN_MIN; i < thlen; i += 4)
        f |= word_at(th, i) ^ word_at(th2, i);
      mss = skb_shinfo(p)->gso_size;
      f |= (len - 1) >= mss;
      f |= (be32_to_cpu(th2->seq) + skb_gro_len(p)) ^ be32_to_cpu(th->seq);
      if (f || skb_gro_merge(head, skb)) {
        mss = 1;
      } else {
        p = *head;
        set_flags(tcp_hdr(p), flags & (FW_FIN | FW_PSH));
      }
    }
  }
  flush = len < mss;
  flush |= flags & (FW_URG | FW_PSH | FW_RST | FW_SYN | FW_FIN);
  if (p && (!GRO_CB(skb)->same_flow || flush)) pp = head;
out:
  GRO_CB(skb)->flush |= (flush != 0);
  return pp;
}

skbuff **tcp4_coalesce_receive(skbuff **head, skbuff *skb) {
  if (!GRO_CB(skb)->flush) {
    const iphdr *iph = (const iphdr *)skb_gro_network_header(skb);
    u32 psum = csum_tcpudp_nofold(iph->saddr.raw, iph->daddr.raw, skb_gro_len(skb), PROTO_TCP, 0);
    if (skb_gro_checksum_validate(skb, false, 0, psum)) {
      GRO_CB(skb)->flush = 1;
      return nullptr;
    }
  }
  return tcp_coalesce_receive(head, skb);
}

int tcp_gro_complete(skbuff *skb) {
  tcphdr *th = tcp_hdr(skb);
  skb->csum_start = (u16)((u8 *)th - skb->head);
  skb->csum_offset = TCP_CHECK_OFFSET;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb_shinfo(skb)->gso_segs = GRO_CB(skb)->count;
  if (flags_of(th) & FW_CWR) skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
  return 0;
}

int tcp4_coalesce_complete(skbuff *skb, int thoff) {
  const iphdr *iph = ip_hdr(skb);
  skb->transport_header = (u16)(skb->data + thoff - skb->head);
  tcphdr *th = tcp_hdr(skb);
  th->check = cpu_to_be16(
      (u16)~csum_tcpudp_magic(iph->saddr.raw, iph->daddr.raw, skb->len - (unsigned)thoff, PROTO_TCP, 0));
  skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
  return tcp_gro_complete(skb);
}

static constinit const net_offload tcpv4_offload = {
    .gso_segment = tcp4_segment_offload,
    .gro_receive = tcp4_coalesce_receive,
    .gro_complete = tcp4_coalesce_complete,
    .flags = 0,
};

int tcp_v4_offload_register() { return inet_add_offload(&tcpv4_offload, PROTO_TCP); }
