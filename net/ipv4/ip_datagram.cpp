// Building IPv4 datagrams from user data: the pending queue of a socket
// (or of one send), each buffer cut to be one IPv4 fragment of the route's
// MTU, then joined into one packet whose fragment list carries the later
// buffers, and sent.
//
// Every buffer has room in front for the device's link header, and the
// first one for the transport header the caller fills later. Buffers after
// the first start at their payload: building pulls their IPv4 header room
// off before chaining them.
#include <veska/ip_datagram.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_ident.h>
#include <veska/ip_options.h>
#include <veska/ip_fib.h>
#include <veska/ip_output.h>
#include <veska/ipv4_sysctl.h>
#include <veska/mm.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/uio.h>

namespace {

constexpr netdev_features_t DEV_F_SG = 1ull << 0, DEV_F_IP_CSUM = 1ull << 1, DEV_F_HW_CSUM = 1ull << 3,
                            DEV_F_UFO = 1ull << 17;
// With SOF_TIMESTAMPING_OPT_ID on the socket, any of these makes an append take the next key from
// `sk_tskey`.
constexpr u8 TSTAMP_ANY_SW = SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP;

unsigned route_mtu(ip_dst *rt) { return rt->dst.ops->mtu(&rt->dst); }

// Room in front of a buffer for the device's link header, kept a multiple
// of 16 so the IPv4 header lands aligned.
unsigned link_room(const net_device *dev) {
  // With a 14-byte link header and no extra headroom this gives 0 + 16 = 16; with 16 bytes in all
  // it gives 16 + 16 = 32. The result is always larger than the sum, by 1 to 16 bytes.
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

// Sockets that may send datagrams beyond the path MTU (the header's
// don't-fragment bit is then left clear and fragmentation ignores it).
bool sk_ignores_df(const sock *sk) {
  u8 m = inet_sk(sk)->pmtudisc;
  return m < IP_PMTUDISC_DO || m == IP_PMTUDISC_OMIT;
}

bool route_mtu_locked(ip_dst *rt) {
  const u32 *m = dst_metrics_ptr(&rt->dst);
  // A route without metrics counts as unlocked. Metrics are stored from index 0 while their names
  // count from 1, hence the `- 1`.
  return m && (m[RTAX_LOCK - 1] & (1u << RTAX_MTU));
}

u8 route_hoplimit(ip_dst *rt) {
  const u32 *m = dst_metrics_ptr(&rt->dst);
  // Zero means that the route makes no choice, and the header writer then falls back to the system
  // default.
  return m ? (u8)m[RTAX_HOPLIMIT - 1] : 0;
}

// Starts a datagram by fixing its route, sizes and per-call choices. On success the reference in
// `*rtp` belongs to the cork and `*rtp` is null; on failure the caller still owns the route, but
// the cork may already hold an options copy for ip_cork_release to free.
int ip_cork_setup(sock *sk, ip_cork_state *cork, ip_send_params *ipc, ip_dst **rtp) {
  ip_options_info *opt = ipc->opt;
  if (opt) {
    if (!cork->opt) {
      // Sized for the longest options, so a copy left from an earlier setup can be reused whatever
      // the new length.
      cork->opt = (ip_options_info *)kmalloc(sizeof(ip_options_info) + IP_CORK_OPTION_BYTES, sk->sk_allocation);
      if (!cork->opt) return -ENOBUFS;
    }
    memcpy(cork->opt, opt, sizeof(ip_options_info) + opt->optlen);
    cork->flags |= IPCORK_OPT;
    cork->addr = ipc->addr;
  }
  ip_dst *rt = *rtp;
  if (!rt) return -EFAULT;
  *rtp = nullptr;
  // Modes below PROBE cut to the route's path MTU; PROBE and the modes above it ignore that and
  // use the device's MTU.
  cork->fragsize = inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE ? route_mtu(rt) : rt->dst.dev->mtu;
  cork->dst = rt;
  cork->length = 0;
  cork->ttl = ipc->ttl;
  cork->tos = ipc->tos;
  cork->priority = ipc->priority;
  cork->tx_flags = ipc->tx_flags;
  return 0;
}

// The large-datagram form for devices that cut UDP themselves: one buffer
// with the headers, the payload in page pieces behind it.
int ip_ufo_append(sock *sk, skb_queue *queue, ip_getfrag_fn getfrag, void *from, int length, int hh_len,
                  int fragheaderlen, int transhdrlen, int maxfraglen, unsigned flags) {
  // The queue head is part of the ring: when the queue is empty, `prev` points back at the head
  // itself.
  skbuff *skb = queue->prev == (skbuff *)queue ? nullptr : queue->prev;
  if (!skb) {
    int err;
    skb = sock_alloc_send_skb(sk, hh_len + fragheaderlen + transhdrlen + 20, flags & MSG_DONTWAIT, &err);
    if (!skb) return err;
    skb_reserve(skb, hh_len);
    // Claims room for the headers without filling it: the IPv4 header is written when the datagram
    // is built, the transport header by the caller.
    skb_put(skb, fragheaderlen + transhdrlen);
    skb_reset_network_header(skb);
    skb->transport_header = (u16)(skb->network_header + fragheaderlen);
    skb->csum = 0;
    __skb_queue_tail(queue, skb);
  } else if (skb_shinfo(skb)->gso_size) {
    // A buffer already set up for segmentation only takes more data.
    goto append;
  }
  skb->ip_summed = CHECKSUM_PARTIAL;
  // Payload bytes per fragment: with a 1500-byte MTU and a 20-byte header, 1500 - 20 = 1480.
  skb_shinfo(skb)->gso_size = (u16)(maxfraglen - fragheaderlen);
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
append:
  // `length` counts the transport header, which `getfrag` does not supply, so it is taken off
  // here.
  return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

// Appends `length` bytes, transport header included, by filling the last buffer and opening a new
// one whenever it is full. `transhdrlen` is nonzero only for a datagram's first buffer. On
// failure, data already queued stays, and the cork's length keeps counting it.
int ip_append_to_queue(sock *sk, flow4 *fl4, skb_queue *queue, ip_cork_state *cork, page_frag *pfrag,
                       ip_getfrag_fn getfrag, void *from, int length, int transhdrlen, unsigned flags) {
  inet_sock *inet = inet_sk(sk);
  ip_options_info *opt = cork->opt;
  ip_dst *rt = cork->dst;
  net_device *dev = rt->dst.dev;
  skbuff *skb = skb_queue_empty(queue) ? nullptr : queue->prev;
  int exthdrlen = skb ? 0 : rt->dst.header_len;
  int mtu = (int)cork->fragsize;
  int offset = 0, copy, err;
  u32 tskey = 0;
  if ((cork->tx_flags & TSTAMP_ANY_SW) && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) tskey = sk->sk_tskey++;

  int hh_len = (int)link_room(dev);
  int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->optlen : 0);
  // Fragment offsets count in units of 8 bytes, so a fragment that is not the last must carry a
  // multiple of 8. For an MTU of 1400 and a 20-byte header: 1380 rounds down to 1376, giving 1396.
  int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
  int maxnonfragsize = sk_ignores_df(sk) ? (int)IP_MAX_PACKET : mtu;
  // A socket that must respect the path MTU is limited to one fragment, the others to the largest
  // IPv4 packet. The total includes earlier appends, so a late small append can fail too.
  if (cork->length + length > maxnonfragsize - fragheaderlen) {
    ip_queue_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - (opt ? opt->optlen : 0)));
    return -EMSGSIZE;
  }

  // The device completes the checksum only of a datagram that fits one
  // buffer and will not grow.
  u8 csummode = CHECKSUM_NONE;
  if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & (DEV_F_IP_CSUM | DEV_F_HW_CSUM)) &&
      !(flags & MSG_MORE) && !exthdrlen)
    csummode = CHECKSUM_PARTIAL;

  // Counted up front; the error path takes off whatever part was not appended.
  cork->length += length;
  if ((length > mtu || (skb && skb_shinfo(skb)->gso_size)) && sk->sk_protocol == IPPROTO_UDP &&
      (dev->features & DEV_F_UFO) && !rt->dst.header_len && sk->sk_type == SOCK_DGRAM && !sk->sk_no_check_tx) {
    err = ip_ufo_append(sk, queue, getfrag, from, length, hh_len, fragheaderlen, transhdrlen, maxfraglen, flags);
    if (err) goto error;
    return 0;
  }

  // Entering the loop body directly gives even a zero-length datagram its first buffer, which the
  // loop condition would otherwise skip.
  if (!skb) goto alloc_new_skb;
  while (length > 0) {
    // The last buffer may fill the whole MTU, any other only `maxfraglen`. With 1400 and 1396 and
    // a buffer of 1390 bytes, 10 more bytes fit, but for 11 the limit drops to 6 and the rest
    // opens a new buffer.
    copy = mtu - (int)skb->len;
    if (copy < length) copy = maxfraglen - (int)skb->len;
    if (copy <= 0) {
    alloc_new_skb:
      skbuff *skb_prev = skb;
      // Bytes by which the previous buffer, filled as if it were the last, exceeds the fragment
      // boundary. With MTU 1400, a full 1400-byte buffer followed by 100 new bytes gives a gap of
      // 4 and a `datalen` of 104.
      int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
      if (fraggap < 0) fraggap = 0;
      int datalen = length + fraggap;
      if (datalen > mtu - fragheaderlen) datalen = maxfraglen - fragheaderlen;
      int fraglen = datalen + fragheaderlen;
      // Without scatter-gather, later appends write into the linear area, so a buffer announced to
      // grow is allocated at full MTU size.
      int alloclen = ((flags & MSG_MORE) && !(dev->features & DEV_F_SG)) ? mtu : fraglen;
      alloclen += exthdrlen;
      // The last buffer also leaves room for a trailer the route adds.
      if (datalen == length + fraggap) alloclen += rt->dst.trailer_len;

      // Only the buffer that carries the caller's transport header may wait for send memory. The
      // others fail at once with -ENOBUFS when the charge exceeds twice the send buffer.
      if (transhdrlen) {
        skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len + 15), flags & MSG_DONTWAIT, &err);
      } else {
        skb = nullptr;
        if (__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) <= 2 * sk->sk_sndbuf)
          skb = sock_wmalloc(sk, (unsigned long)(alloclen + hh_len + 15), 1, sk->sk_allocation);
        err = -ENOBUFS;
      }
      if (!skb) goto error;

      skb->ip_summed = csummode;
      skb->csum = 0;
      skb_reserve(skb, hh_len);
      skb_shinfo(skb)->tx_flags = cork->tx_flags;
      // Timestamp flags and key go to the first buffer allocated and are then cleared, so one
      // datagram does not ask for several stamps.
      cork->tx_flags = 0;
      skb_shinfo(skb)->ts_key = tskey;
      tskey = 0;

      u8 *data = skb_put(skb, (unsigned)(fraglen + exthdrlen));
      // Room for the route's own header comes first, then the IPv4 header, then the transport
      // header.
      skb_set_network_header(skb, exthdrlen);
      skb->transport_header = (u16)(skb->network_header + fragheaderlen);
      data += fragheaderlen + exthdrlen;
      if (fraggap) {
        // The bytes beyond the 8-byte boundary of the previous buffer move
        // here, so every buffer but the last is a whole fragment.
        skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap, 0);
        // The moved bytes now count in the new buffer's sum. They start on an 8-byte boundary of
        // the payload, so their sum can be subtracted without swapping bytes.
        skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
        data += fraggap;
        if (pskb_trim(skb_prev, (unsigned)maxfraglen)) {
          kfree_skb(skb);
          err = -ENOMEM;
          goto error;
        }
      }
      // What `getfrag` must supply, after the transport header and the moved bytes. In the
      // 104-byte example that is 104 - 0 - 4 = 100.
      copy = datalen - transhdrlen - fraggap;
      if (copy > 0 && getfrag(from, (char *)data + transhdrlen, offset, copy, fraggap, skb) < 0) {
        err = -EFAULT;
        kfree_skb(skb);
        goto error;
      }
      offset += copy;
      // The moved bytes were counted by an earlier round, so only the new ones come off; the
      // transport header is among them in the first buffer.
      length -= datalen - fraggap;
      transhdrlen = 0;
      exthdrlen = 0;
      csummode = CHECKSUM_NONE;
      __skb_queue_tail(queue, skb);
      continue;
    }

    if (copy > length) copy = length;
    if (!(dev->features & DEV_F_SG)) {
      unsigned off = skb->len;
      if (getfrag(from, (char *)skb_put(skb, (unsigned)copy), offset, copy, (int)off, skb) < 0) {
        // Takes back the room just claimed, so that the queued buffer holds no unfilled bytes.
        __skb_trim(skb, off);
        err = -EFAULT;
        goto error;
      }
    } else {
      int i = skb_shinfo(skb)->nr_frags;
      err = -ENOMEM;
      if (!sk_page_frag_refill(sk, pfrag)) goto error;
      skb_frag *last = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
      // The socket's page fragment is handed out in sequence, so data that continues the last
      // piece extends it instead of using another slot.
      if (!last || last->page_ref != pfrag->pg || last->page_offset + last->size != pfrag->offset) {
        err = -EMSGSIZE;
        if (i == (int)MAX_SKB_FRAGS) goto error;
        __skb_fill_page_desc(skb, i, pfrag->pg, pfrag->offset, 0);
        skb_shinfo(skb)->nr_frags = (u8)++i;
        // The buffer holds its own page reference, apart from the one the page fragment keeps.
        get_page(pfrag->pg);
      }
      if (copy > pfrag->size - pfrag->offset) copy = pfrag->size - pfrag->offset;
      if (getfrag(from, (char *)page_address(pfrag->pg) + pfrag->offset, offset, copy, (int)skb->len, skb) < 0) {
        err = -EFAULT;
        goto error;
      }
      // Advanced only after the copy succeeded, so a failed copy leaves neither the piece nor the
      // page fragment claiming those bytes.
      pfrag->offset = (u16)(pfrag->offset + copy);
      skb_shinfo(skb)->frags[i - 1].size = (u16)(skb_shinfo(skb)->frags[i - 1].size + copy);
      skb->len += (u32)copy;
      skb->data_len += (u32)copy;
      skb->truesize += (u32)copy;
      // The socket is charged by hand because the page data was not part of the buffer's
      // allocation. It must match the growth of `truesize`, which is what gets uncharged on
      // release.
      __atomic_fetch_add(&sk->sk_wmem_alloc, copy, __ATOMIC_RELAXED);
    }
    offset += copy;
    length -= copy;
  }
  return 0;

error:
  // `length` is now the part that never reached a buffer, so the cork again counts only queued
  // data.
  cork->length -= length;
  return err;
}

int ip_append_corked(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                     ip_send_params *ipc, ip_dst **rtp, unsigned flags) {
  inet_sock *inet = inet_sk(sk);
  if (skb_queue_empty(&sk->sk_write_queue)) {
    int err = ip_cork_setup(sk, &inet->cork, ipc, rtp);
    if (err) return err;
  } else {
    // The datagram is already open: route, options and transport header were settled by its first
    // append, and `ipc` and `rtp` are not looked at.
    transhdrlen = 0;
  }
  sk_frag_source fs(sk);
  return ip_append_to_queue(sk, fl4, &sk->sk_write_queue, &inet->cork, fs.used, getfrag, from, length,
                            transhdrlen, flags);
}

}  // namespace

// Clears what it releases, so a second call on the same cork does nothing. ip_build_datagram
// relies on this by taking the route out first.
void ip_cork_release(ip_cork_state *cork) {
  cork->flags &= ~IPCORK_OPT;
  kfree(cork->opt);
  cork->opt = nullptr;
  if (cork->dst) {
    dst_release(&cork->dst->dst);
    cork->dst = nullptr;
  }
}

int ip_append_user_data(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                        ip_send_params *ipc, ip_dst **rtp, unsigned flags) {
  if (flags & MSG_PROBE) return 0;
  return ip_append_corked(sk, fl4, getfrag, from, length, transhdrlen, ipc, rtp, flags);
}

int ip_append_reply_data(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                         ip_send_params *ipc, ip_dst **rtp, unsigned flags) {
  // Differs from ip_append_user_data in that MSG_PROBE does not stop it.
  return ip_append_corked(sk, fl4, getfrag, from, length, transhdrlen, ipc, rtp, flags);
}

int ip_append_page_data(sock *sk, flow4 *fl4, page *pg, int offset, size_t size, int flags) {
  inet_sock *inet = inet_sk(sk);
  if (inet->hdrincl) return -EPERM;
  if (flags & MSG_PROBE) return 0;
  // Pages can only extend an open datagram, whose route, MTU and options come from the cork set up
  // by an earlier append.
  if (skb_queue_empty(&sk->sk_write_queue)) return -EINVAL;

  ip_cork_state *cork = &inet->cork;
  ip_dst *rt = cork->dst;
  net_device *dev = rt->dst.dev;
  ip_options_info *opt = cork->flags & IPCORK_OPT ? cork->opt : nullptr;
  if (!(dev->features & DEV_F_SG)) return -EOPNOTSUPP;

  int hh_len = (int)link_room(dev);
  int mtu = (int)cork->fragsize;
  int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->optlen : 0);
  int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
  int maxnonfragsize = sk_ignores_df(sk) ? (int)IP_MAX_PACKET : mtu;
  if (cork->length + (int)size > maxnonfragsize - fragheaderlen) {
    ip_queue_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - (opt ? opt->optlen : 0)));
    return -EMSGSIZE;
  }
  skbuff *skb = sk->sk_write_queue.prev;
  if (skb == (skbuff *)&sk->sk_write_queue) return -EINVAL;

  if ((size + skb->len > (size_t)mtu) && sk->sk_protocol == IPPROTO_UDP && (dev->features & DEV_F_UFO)) {
    // Segmentation by the device needs a checksum left to it, so a buffer already summed in
    // software cannot be converted.
    if (skb->ip_summed != CHECKSUM_PARTIAL) return -EOPNOTSUPP;
    skb_shinfo(skb)->gso_size = (u16)(mtu - fragheaderlen);
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
  }
  cork->length += (int)size;

  int err;
  while (size > 0) {
    int len;
    if (skb_shinfo(skb)->gso_size) {
      len = (int)size;
    } else {
      len = mtu - (int)skb->len;
      if (len < (int)size) len = maxfraglen - (int)skb->len;
    }
    if (len <= 0) {
      skbuff *skb_prev = skb;
      int fraggap = (int)skb_prev->len - maxfraglen;
      if (fraggap < 0) fraggap = 0;
      // The linear part holds just the headers and the bytes moved from the previous buffer; the
      // payload stays in the caller's page.
      int alloclen = fragheaderlen + hh_len + fraggap + 15;
      skb = sock_wmalloc(sk, (unsigned long)alloclen, 1, sk->sk_allocation);
      if (!skb) {
        err = -ENOBUFS;
        goto error;
      }
      skb->ip_summed = CHECKSUM_NONE;
      skb->csum = 0;
      skb_reserve(skb, hh_len);
      skb_put(skb, (unsigned)(fragheaderlen + fraggap));
      skb_reset_network_header(skb);
      skb->transport_header = (u16)(skb->network_header + fragheaderlen);
      if (fraggap) {
        skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, skb_transport_header(skb), fraggap, 0);
        skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
        if (pskb_trim(skb_prev, (unsigned)maxfraglen)) {
          kfree_skb(skb);
          err = -ENOMEM;
          goto error;
        }
      }
      __skb_queue_tail(&sk->sk_write_queue, skb);
      // Nothing of the page has been consumed yet: the next round works out the room in the new
      // buffer.
      continue;
    }
    if (len > (int)size) len = (int)size;
    if (skb_append_pagefrags(skb, pg, offset, (size_t)len)) {
      err = -EMSGSIZE;
      goto error;
    }
    if (skb->ip_summed == CHECKSUM_NONE) {
      u8 *va = (u8 *)page_address(pg) + offset;
      // Must run before `skb->len` grows: the old length is the position of the new bytes, and an
      // odd one makes csum_block_add swap the sum's bytes.
      skb->csum = csum_block_add(skb->csum, csum_partial(va, (u32)len, 0), skb->len);
    }
    skb->len += (u32)len;
    skb->data_len += (u32)len;
    skb->truesize += (u32)len;
    __atomic_fetch_add(&sk->sk_wmem_alloc, len, __ATOMIC_RELAXED);
    offset += len;
    size -= (size_t)len;
  }
  return 0;

error:
  // `size` has counted down with each piece, so only the part not attached is taken back.
  cork->length -= (int)size;
  return err;
}

// The IPv4 header of a datagram the socket sends, written into a buffer
// whose network header is set: DF by the socket's path-MTU mode (with
// `fits` saying whether the datagram fits the route's MTU), the TTL by the
// call's, the route's kind, the socket's and the route's choice in turn, the
// identification, the options, and the buffer's priority and mark.
static inline __attribute__((always_inline)) iphdr *ip_write_datagram_header(
    sock *sk, flow4 *fl4, skbuff *skb, ip_dst *rt, bool fits, int ttl, int tos, u32 priority,
    ip_options_info *opt, be32 addr) {
  inet_sock *inet = inet_sk(sk);
  skb->ignore_df = sk_ignores_df(sk);
  u8 pmtudisc = inet->pmtudisc;
  be16 df = be16{0};
  // DO and PROBE set DF whatever the size. WANT sets it only if the datagram fits and the route's
  // MTU is not locked, since otherwise it may have to be fragmented on the way.
  if (pmtudisc == IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_PROBE ||
      (fits && pmtudisc == IP_PMTUDISC_WANT && !route_mtu_locked(rt)))
    df = cpu_to_be16(IP_DF);
  if (!ttl) {
    if (rt->type == RTN_MULTICAST)
      ttl = inet->mc_ttl;
    else if (inet->uc_ttl >= 0)
      ttl = inet->uc_ttl;
    else if (u8 h = route_hoplimit(rt))
      ttl = h;
    else
      ttl = sysctl_ip_default_ttl;
  }
  iphdr *iph = ip_hdr(skb);
  // Version 4 and a header of five 32-bit words; options raise the low half below.
  iph->version_ihl = 0x45;
  iph->tos = tos != -1 ? (u8)tos : inet->tos;
  iph->frag_off = df;
  iph->ttl = (u8)ttl;
  iph->protocol = (u8)sk->sk_protocol;
  iph->saddr = fl4->saddr;
  iph->daddr = fl4->daddr;
  // With DF set and no local fragmentation, the identification is not needed for reassembly: a
  // connected socket counts its own and the rest send 0. A datagram that may be fragmented takes a
  // generated one.
  if (df.raw && !skb->ignore_df) {
    if (sk->sk_daddr.raw) {
      iph->id = cpu_to_be16(inet->inet_id);
      inet->inet_id++;
    } else {
      iph->id = be16{0};
    }
  } else {
    __ip_select_ident(&init_net, iph, 1);
  }
  if (opt) {
    // The low four bits count words: 8 bytes of options turn 0x45 into 0x47, a 28-byte header.
    iph->version_ihl = (u8)(iph->version_ihl + opt->optlen / 4);
    ip_options_write_header(skb, opt, addr, &rt->dst, 0);
  }
  skb->priority = tos != -1 ? priority : sk->sk_priority;
  skb->mark = sk->sk_mark;
  return iph;
}

skbuff *ip_build_datagram(sock *sk, flow4 *fl4, skb_queue *queue, ip_cork_state *cork) {
  ip_dst *rt = cork->dst;
  skbuff *skb = __skb_dequeue(queue);
  if (!skb) return nullptr;

  // Points at the link to fill next: first the head's fragment list, then each chained buffer's
  // `next`, which keeps the buffers in payload order.
  skbuff **tail_skb = &skb_shinfo(skb)->frag_list;
  // Drops the room for the route's own header, so that data starts at the IPv4 header.
  if (skb->data < skb_network_header(skb)) __skb_pull(skb, (unsigned)skb_network_offset(skb));
  skbuff *tmp;
  while ((tmp = __skb_dequeue(queue)) != nullptr) {
    __skb_pull(tmp, skb_network_header_len(skb));
    *tail_skb = tmp;
    tail_skb = &tmp->next;
    // The head's length covers the whole chain, although its own linear part does not grow. The
    // fit test below depends on that, so the header is written after this loop.
    skb->len += tmp->len;
    skb->data_len += tmp->len;
    skb->truesize += tmp->truesize;
    // The head carries the socket's charge for the whole chain.
    tmp->destructor = nullptr;
    tmp->sk = nullptr;
  }

  ip_options_info *opt = cork->flags & IPCORK_OPT ? cork->opt : nullptr;
  iphdr *iph = ip_write_datagram_header(sk, fl4, skb, rt, skb->len <= route_mtu(rt), cork->ttl, cork->tos,
                                        cork->priority, opt, cork->addr);

  // The cork's reference moves to the packet.
  cork->dst = nullptr;
  skb_dst_set(skb, &rt->dst);
  if (iph->protocol == IPPROTO_ICMP) icmp_count_output(((icmphdr *)skb_transport_header(skb))->type);

  // Only now, because the options written into the header live in the cork.
  ip_cork_release(cork);
  return skb;
}

int ip_send_built_datagram(net_namespace *net, skbuff *skb) {
  int err = ip_local_out(net, skb->sk, skb);
  // Positive results are queueing verdicts, not errors. NET_XMIT_CN reports congestion without
  // counting as a failed send; the other ones become -ENOBUFS.
  if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  return err;
}

int ip_pending_frames_push(sock *sk, flow4 *fl4) {
  skbuff *skb = ip_build_datagram(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork);
  // An empty queue is not an error: there was nothing to send.
  if (!skb) return 0;
  return ip_send_built_datagram(&init_net, skb);
}

void ip_queue_flush_and_release(skb_queue *queue, ip_cork_state *cork) {
  skbuff *skb;
  while ((skb = __skb_dequeue(queue)) != nullptr) kfree_skb(skb);
  ip_cork_release(cork);
}

void ip_pending_frames_flush(sock *sk) { ip_queue_flush_and_release(&sk->sk_write_queue, &inet_sk(sk)->cork); }

// Builds a packet with a queue and cork of its own, leaving the socket's pending data alone. The
// result is a packet, an ERR_PTR code, or null for MSG_PROBE, so callers must tell null from an
// error.
skbuff *ip_build_datagram_once(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                               ip_send_params *ipc, ip_dst **rtp, unsigned flags) {
  if (flags & MSG_PROBE) return nullptr;
  skb_queue queue;
  skb_queue_head_init(&queue);
  ip_cork_state cork = {};
  cork.tos = -1;
  int err = ip_cork_setup(sk, &cork, ipc, rtp);
  if (err) {
    // Setup can fail after copying the options, and this local cork is the only holder of that
    // copy.
    ip_cork_release(&cork);
    return (skbuff *)ERR_PTR(err);
  }
  {
    sk_frag_source fs(sk);
    err = ip_append_to_queue(sk, fl4, &queue, &cork, fs.used, getfrag, from, length, transhdrlen, flags);
  }
  if (err) {
    ip_queue_flush_and_release(&queue, &cork);
    return (skbuff *)ERR_PTR(err);
  }
  return ip_build_datagram(sk, fl4, &queue, &cork);
}

// Returns 1 when the general path is needed, with the route still the caller's; 0 with the packet
// in `*out`; or a negative error. Past the allocation the caller no longer owns the route, even on
// failure.
int ip_build_reply_datagram(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length,
                            ip_send_params *ipc, ip_dst **rtp, skbuff **out) {
  inet_sock *inet = inet_sk(sk);
  ip_dst *rt = *rtp;
  *out = nullptr;
  if (!rt) return -EFAULT;
  ip_options_info *opt = ipc->opt;
  int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->optlen : 0);
  // Chosen as in ip_cork_setup. The header writer's fit test matters only in WANT mode, where this
  // is the route's MTU, so both paths set DF alike.
  int mtu = (int)(inet->pmtudisc < IP_PMTUDISC_PROBE ? route_mtu(rt) : rt->dst.dev->mtu);
  // What does not fit one buffer without a header of the route's own (or
  // asks for a timestamp key) takes the general path.
  if (!skb_queue_empty(&sk->sk_write_queue) || length + fragheaderlen > mtu || rt->dst.header_len ||
      ((ipc->tx_flags & TSTAMP_ANY_SW) && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)))
    return 1;

  // The allocation the corked path makes for a buffer without a transport
  // header of the caller's: bounded by twice the send buffer.
  net_device *dev = rt->dst.dev;
  int hh_len = (int)link_room(dev);
  int fraglen = length + fragheaderlen;
  skbuff *skb = nullptr;
  if (__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) <= 2 * sk->sk_sndbuf)
    skb = sock_wmalloc(sk, (unsigned long)(fraglen + (int)rt->dst.trailer_len + hh_len + 15), 1, sk->sk_allocation);
  // The route is the packet's from here on, or gone with the failure.
  *rtp = nullptr;
  if (!skb) {
    // `*rtp` is already null, so the reference has to be dropped here.
    dst_release(&rt->dst);
    return -ENOBUFS;
  }
  skb->ip_summed = CHECKSUM_NONE;
  skb->csum = 0;
  skb_reserve(skb, hh_len);
  skb_shinfo(skb)->tx_flags = ipc->tx_flags;
  skb_shinfo(skb)->ts_key = 0;
  u8 *data = skb_put(skb, (unsigned)fraglen);
  skb_reset_network_header(skb);
  skb->transport_header = (u16)(skb->network_header + fragheaderlen);
  (void)getfrag(from, (char *)data + fragheaderlen, 0, length, 0, skb);

  // The header, as the pending queue's build writes it.
  iphdr *iph = ip_write_datagram_header(sk, fl4, skb, rt, (int)skb->len <= mtu, ipc->ttl, ipc->tos, ipc->priority,
                                        opt, ipc->addr);
  skb_dst_set(skb, &rt->dst);
  if (iph->protocol == IPPROTO_ICMP) icmp_count_output(((icmphdr *)skb_transport_header(skb))->type);
  *out = skb;
  return 0;
}

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  (void)offset;
  sock_msg *msg = (sock_msg *)from;
  // With CHECKSUM_PARTIAL the sum is completed later, so a plain copy is enough; otherwise the
  // bytes are summed while they are copied, in one pass.
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    if (copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len) return -EFAULT;
  } else {
    u32 csum = 0;
    if (csum_and_copy_from_iter(to, (size_t)len, &csum, &msg->msg_iter) != (size_t)len) return -EFAULT;
    // `odd` is where the piece starts in the buffer. Checksums add 16-bit words, so a piece at an
    // odd position, such as after 3 moved bytes, has its sum byte-swapped before it is added.
    skb->csum = csum_block_add(skb->csum, csum, (u32)odd);
  }
  return 0;
}
