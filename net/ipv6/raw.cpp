// Raw IPv6 sockets: copies of every packet of their protocol (ICMPv6 with
// a per-socket type filter), ICMPv6 errors about their sends, a transport
// checksum at any offset computed on send and checked on receive, and
// sends whose whole IPv6 header the caller wrote (protocol 255). The table
// and its /proc walk are IPv4 raw's.
#include <veska/capability.h>
#include <veska/checksum.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/ip_datagram.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/mroute6.h>
#include <veska/netfilter.h>
#include <veska/proc_fs.h>
#include <veska/proc_net.h>
#include <veska/raw.h>
#include <veska/seq_file.h>
#include <veska/sched.h>
#include <veska/sockios.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/udp.h>

// Multicast routing's share of raw ICMPv6 sockets, weak until it is built.

namespace {

// Hands matching sockets their own clones of an arriving packet and sends either through the
// socket's write queue or, with hdrincl, as one buffer the caller filled. On receive, raw6_deliver
// walks a hash chain with raw6_lookup, raw6_sock_rcv settles or seeds the checksum, and
// raw6_sock_queue_rcv queues the clone for raw6_sock_recvmsg. On send, raw6_sock_sendmsg builds
// the flow, finds the route and ends in raw6_push_pending or raw6_send_hdrinc. The checksum and
// offset fields of raw6_sock steer both directions.
constexpr int ICMPV6_FILTER = 1;

// One bit for each of the 256 ICMPv6 types. A set bit blocks its type, so a zeroed filter lets all
// of them through.
struct icmp6_filter {
  u32 data[8];
};

// The inet member has to stay first, because raw6_sk casts a sock pointer straight to this type.
struct raw6_sock {
  inet_sock inet;
  u32 checksum;  // 1: the stack computes and checks the transport checksum
  s32 offset;    // of the checksum field in the transport data
  icmp6_filter filter;
  ipv6_sock_info inet6;
};
raw6_sock *raw6_sk(const sock *sk) { return (raw6_sock *)sk; }

raw_hashinfo raw_v6_hashinfo;

// The upper three bits of the type pick the word and the lower five the bit: type 135 is bit 7 of
// data[4].
bool filter_blocks(const sock *sk, u8 type) {
  return (raw6_sk(sk)->filter.data[type >> 5] >> (type & 31)) & 1;
}

}  // namespace

// The first socket from `sk` on along its chain that takes a packet of
// `num` from `rmt_addr` to `loc_addr` arriving on `dif`.
sock *raw6_lookup(sock *sk, unsigned short num, const in6_addr *loc_addr, const in6_addr *rmt_addr, int dif) {
  // The walk tests sk itself first. A caller that goes on after a match has to pass the next
  // socket, or it would get the same one again.
  for (; sk; sk = sk->sk_node.next ? hlist_entry(sk->sk_node.next, sock, sk_node) : nullptr) {
    if (inet_sk(sk)->inet_num != num) continue;
    // A connected socket takes packets from its peer alone; the unspecified address means it has
    // no peer.
    if (!ipv6_addr_any(sk_v6_dst(sk)) && !ipv6_addr_equal(sk_v6_dst(sk), rmt_addr)) continue;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) continue;
    // A bound socket takes packets to its own address, and also multicast ones when its source
    // filter admits this sender to the group. A socket without a bound address takes the packet
    // with no group check.
    if (!ipv6_addr_any(sk_v6_rcv(sk))) {
      if (ipv6_addr_equal(sk_v6_rcv(sk), loc_addr)) return sk;
      if (ipv6_addr_is_multicast(loc_addr) &&
          (ipv6_mc_source_allowed(sk, loc_addr, rmt_addr)))
        return sk;
      continue;
    }
    return sk;
  }
  return nullptr;
}

namespace {

sock *chain_first(unsigned hash) {
  hlist_node *n = raw_v6_hashinfo.ht[hash].first;
  return n ? hlist_entry(n, sock, sk_node) : nullptr;
}
// Reads the link inside sk, so sk must still be on its chain; the callers hold the table's lock
// for that.
sock *chain_next(sock *sk) {
  hlist_node *n = sk->sk_node.next;
  return n ? hlist_entry(n, sock, sk_node) : nullptr;
}

// True when the checksum holds. __skb_checksum_complete returns nonzero on a mismatch and is
// skipped when the sum is already known to be good.
bool csum_check_now(skbuff *skb) { return skb_csum_unnecessary(skb) || !__skb_checksum_complete(skb); }

}  // namespace

// Takes over skb on both outcomes: queued when it returns 0, freed when it returns 1.
int raw6_sock_queue_rcv(sock *sk, skbuff *skb) {
  // A socket filter reads the packet's contents, so its presence calls for the check before
  // queueing, just as the checksum option does.
  if ((raw6_sk(sk)->checksum || sk->sk_filter) && !csum_check_now(skb)) {
    sk_drops_add(sk);
    kfree_skb(skb);
    return 1;
  }
  // A queued packet has no more use for its route, and keeping it would hold the route until the
  // reader comes.
  skb_dst_drop(skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return 1;
  }
  return 0;
}

int raw6_sock_rcv(sock *sk, skbuff *skb) {
  inet_sock *inet = inet_sk(sk);
  raw6_sock *rp = raw6_sk(sk);
  // With the option off nothing asks for verification. The mark makes the later tests here and in
  // raw6_sock_recvmsg pass without summing.
  if (!rp->checksum) skb->ip_summed = CHECKSUM_UNNECESSARY;
  const ipv6hdr *h = ipv6_hdr(skb);
  // The length from the transport header on, as the pseudo-header wants it: with skb->len 100 and
  // the transport header 40 bytes past data, it is 60.
  u32 tlen = skb->len - (u32)(skb_transport_header(skb) - skb->data);
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    // The device summed the whole packet: take the headers out again.
    skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb),
                                                 (u32)(skb_transport_header(skb) - skb_network_header(skb)), 0));
    // A zero result means the device's sum fits the pseudo-header. On a mismatch nothing is
    // dropped yet: the seed below lets the software sum decide.
    if (!csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, tlen, (u8)inet->inet_num, skb->csum))
      skb->ip_summed = CHECKSUM_UNNECESSARY;
  }
  // csum_ipv6_magic returns the complement of the folded sum. Complementing it again leaves the
  // plain pseudo-header sum, the start value for the software check.
  if (!skb_csum_unnecessary(skb))
    skb->csum = ~csum_unfold(csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, tlen, (u8)inet->inet_num, 0));
  if (inet->hdrincl && !csum_check_now(skb)) {
    sk_drops_add(sk);
    kfree_skb(skb);
    return 1;
  }
  (void)raw6_sock_queue_rcv(sk, skb);
  return 0;
}

// Returns whether a socket matched, even if the type filter or a failed clone kept the packet from
// it. The caller keeps skb, since the sockets get clones.
bool raw6_deliver(skbuff *skb, u8 nexthdr) {
  // The mask picks a chain correctly as long as RAW_HTABLE_SIZE is a power of two.
  unsigned hash = nexthdr & (RAW_HTABLE_SIZE - 1);
  bh_guard g;
  // Keeps sockets on the chain during the walk. Nothing may sleep under it, hence GFP_ATOMIC for
  // the clones.
  spin_lock_guard lk(&raw_v6_hashinfo.lock);
  sock *sk = chain_first(hash);
  if (!sk) return false;
  const ipv6hdr *h = ipv6_hdr(skb);
  int dif = (int)IP6CB(skb)->iif;
  bool delivered = false;
  for (sk = raw6_lookup(sk, nexthdr, &h->daddr, &h->saddr, dif); sk;
       sk = raw6_lookup(chain_next(sk), nexthdr, &h->daddr, &h->saddr, dif)) {
    delivered = true;
    if (nexthdr == NEXTHDR_ICMP) {
      u8 buf[4];
      // Copies the bytes into buf when they are not contiguous. Null means the packet is too short
      // to hold them, and it is then treated as blocked.
      const u8 *ih = (const u8 *)skb_header_pointer(skb, skb_transport_offset(skb), 4, buf);
      if (!ih || filter_blocks(sk, ih[0])) continue;
    }
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    // A failed clone costs this socket its copy; the walk goes on for the others.
    if (!clone) continue;
    // The clone may wait long in the socket's queue, so it gives up its connection tracking state
    // first.
    nf_reset(clone);
    (void)raw6_sock_rcv(sk, clone);
  }
  return delivered;
}

void raw6_deliver_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int offset, be32 info) {
  unsigned hash = nexthdr & (RAW_HTABLE_SIZE - 1);
  bh_guard g;
  spin_lock_guard lk(&raw_v6_hashinfo.lock);
  sock *sk = chain_first(hash);
  if (!sk) return;
  // The quoted packet was sent from here, so its source is the local address and its destination
  // the remote one. That is why the lookups below pass them the other way round than raw6_deliver
  // does.
  const ipv6hdr *quoted = (const ipv6hdr *)skb->data;
  int dif = (int)IP6CB(skb)->iif;
  for (sk = raw6_lookup(sk, nexthdr, &quoted->saddr, &quoted->daddr, dif); sk;
       sk = raw6_lookup(chain_next(sk), nexthdr, &quoted->saddr, &quoted->daddr, dif)) {
    ipv6_sock_info *np = inet6_sk(sk);
    // An unconnected socket hears of errors only if it asked for them with recverr, because a bare
    // sk_err would not tell it which destination failed.
    if (!np->recverr && sk->sk_state != TCP_ESTABLISHED) continue;
    int err = 0;
    bool fatal = icmpv6_err_convert(type, code, &err);
    // Type 2, packet too big, updates the path MTU. It counts as fatal only for a socket that
    // insists on path MTU discovery.
    if (type == 2) {
      ip6_sk_update_pmtu(skb, sk, info);
      fatal = np->pmtudisc == IP_PMTUDISC_DO;
    }
    // Type 137, a redirect, changes the route and says nothing about a failed send, so the socket
    // gets no error.
    if (type == 137) {
      ip6_sk_redirect(skb, sk);
      continue;
    }
    if (np->recverr) {
      // A hdrincl socket wrote the IPv6 header itself, so its quote starts there; for the others
      // it starts at offset.
      u8 *payload = inet_sk(sk)->hdrincl ? skb->data : skb->data + offset;
      ip6_queue_icmp_error(sk, skb, err, be16{}, be32_to_cpu(info), payload);
    }
    if (np->recverr || fatal) {
      sk->sk_err = err;
      sk->sk_error_report(sk);
    }
  }
}

namespace {

int raw6_sock_bind(sock *sk, sockaddr *uaddr, int addr_len) {
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  net_namespace *net = &init_net;
  const sockaddr_in6 *addr = (const sockaddr_in6 *)uaddr;
  // The shorter address form without a scope id is accepted too, which is why the scope id is read
  // below only after a test for the full length.
  if (addr_len < SIN6_LEN_RFC2133 || addr->sin6_family != AF_INET6) return -EINVAL;
  if (ipv6_addr_v4mapped(&addr->sin6_addr)) return -EADDRNOTAVAIL;
  lock_sock(sk);
  int err = -EINVAL;
  be32 v4addr{};
  if (sk->sk_state != TCP_CLOSE) goto out;
  if (!ipv6_addr_any(&addr->sin6_addr)) {
    // The device found below is a bare pointer, valid inside this read section, so the address
    // check shares the section. A goto out leaves the block and thereby ends it.
    rcu_read_guard g;
    net_device *dev = nullptr;
    if (ipv6_addr_needs_scope(&addr->sin6_addr)) {
      if (addr_len >= (int)sizeof(sockaddr_in6) && addr->sin6_scope_id)
        sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
      // A scoped address needs an interface, from the address or from an earlier binding. The
      // error is still -EINVAL at this point.
      if (!sk->sk_bound_dev_if) goto out;
      dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
      err = -ENODEV;
      if (!dev) goto out;
    }
    err = -EADDRNOTAVAIL;
    // Group addresses are not assigned to interfaces, so they skip this test, and ip_nonlocal_bind
    // waives it. A null dev leaves the check without a particular interface.
    if (!ipv6_addr_is_multicast(&addr->sin6_addr) && !net->ipv6.sysctl.ip_nonlocal_bind &&
        !(ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)))
      goto out;
    v4addr = cpu_to_be32(0x7f000006);
  }
  // The IPv4 fields are zero after binding to the unspecified address and nonzero after binding to
  // a specific one.
  inet->inet_rcv_saddr = inet->inet_saddr = v4addr;
  memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
  // A group address can be received on but is no valid source, so the source address for sends
  // stays as it was.
  if (!ipv6_addr_is_multicast(&addr->sin6_addr)) np->saddr = addr->sin6_addr;
  err = 0;
out:
  release_sock(sk);
  return err;
}

// The copy source of a send: the protocol bytes already read for the flow.
struct raw6_frag_source {
  sock_msg *msg;
  // The number of valid bytes in c: 0, 2 or 4, as raw6_sock_sendmsg sets it.
  int hlen;
  u8 c[4];
};

// Offsets count as if c and the rest of the message were one piece. With hlen 4, offset 0 and len
// 100, 4 bytes come from c and 96 from the message at its offset 0.
int raw6_copy_data(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  raw6_frag_source *rfv = (raw6_frag_source *)from;
  if (offset < rfv->hlen) {
    int copy = rfv->hlen - offset < len ? rfv->hlen - offset : len;
    // With CHECKSUM_PARTIAL the sum is left for later, so a plain copy will do. Otherwise these
    // bytes are summed here, since they do not pass through ip_generic_getfrag.
    if (skb->ip_summed == CHECKSUM_PARTIAL)
      memcpy(to, rfv->c + offset, (size_t)copy);
    else
      skb->csum = csum_block_add(skb->csum, csum_partial_copy_nocheck(rfv->c + offset, to, (u32)copy, 0), (u32)odd);
    odd = 0;
    offset += copy;
    to += copy;
    len -= copy;
    if (!len) return 0;
  }
  offset -= rfv->hlen;
  return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

// The queue is a ring closed by its own head, so a next pointer equal to the head is the end and
// becomes null.
skbuff *queue_next(skbuff *s, skb_queue *q) { return s->next == (skbuff *)q ? nullptr : s->next; }

// Writes the transport checksum into the corked datagram and sends it.
int raw6_push_pending(sock *sk, flow6 *fl6, int len) {
  raw6_sock *rp = raw6_sk(sk);
  // Without the checksum option the payload goes out as the caller wrote it.
  if (!rp->checksum) return ip6_push_pending_frames(sk);
  skbuff *skb = skb_peek(&sk->sk_write_queue);
  if (!skb) return 0;
  int offset = rp->offset;
  int total_len = len;
  if (offset >= total_len - 1) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  u32 csum = 0;
  if (skb_queue_len(&sk->sk_write_queue) == 1) {
    // The sum was collected while the data was copied in, so a single buffer already holds all of
    // it.
    csum = skb->csum;
  } else {
    for (skbuff *s = skb_peek(&sk->sk_write_queue); s; s = queue_next(s, &sk->sk_write_queue))
      csum = csum_add(csum, s->csum);
    // The field lies in the first buffer whose transport data reaches
    // past what is left of the offset.
    for (skbuff *s = skb_peek(&sk->sk_write_queue); s; s = queue_next(s, &sk->sk_write_queue)) {
      // Suppose the buffers carry 1448 transport bytes each and the offset is 1500: the first
      // leaves 52, and the field is found 52 bytes into the second.
      skb = s;
      int tl = (int)s->len - skb_transport_offset(s);
      if (offset < tl) break;
      offset -= tl;
    }
  }
  // From here on the offset counts from the buffer's data, as skb_copy_bits and skb_store_bits
  // expect.
  offset += skb_transport_offset(skb);
  be16 tmp;
  int err = skb_copy_bits(skb, offset, &tmp, 2);
  if (err) {
    ip6_flush_pending_frames(sk);
    return err;
  }
  // Whatever the caller left in the field is part of the sum by now. It is taken out, or a nonzero
  // leftover would spoil the result.
  if (tmp.raw) csum = csum_sub(csum, csum_unfold(tmp.raw));
  u16 v = csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, (u32)total_len, (u8)fl6->flowi6_proto, csum);
  // In UDP a zero field means that no checksum was computed. 0xffff is the same value in ones'
  // complement arithmetic.
  if (v == 0 && fl6->flowi6_proto == IPPROTO_UDP) v = 0xffff;
  tmp = be16{v};
  // The same two bytes were read successfully just before, so a failure here would mean a broken
  // buffer, not bad input.
  BUG_ON(skb_store_bits(skb, offset, &tmp, 2));
  return ip6_push_pending_frames(sk);
}

// Runs when the local-out hook lets the packet through and hands it to its route's output
// function.
int dst_output_cont(net_namespace *net, sock *sk, skbuff *skb) { return skb_dst(skb)->output(net, sk, skb); }

int raw6_send_hdrinc(sock *sk, sock_msg *msg, int length, flow6 *fl6, dst_entry **dstp, unsigned flags) {
  ipv6_sock_info *np = inet6_sk(sk);
  net_namespace *net = &init_net;
  dst_entry *dst = *dstp;
  net_device *dev = dst->dev;
  // The caller's packet is sent as one piece and not fragmented here, so the device MTU is the
  // limit. The error is also queued to the socket with that MTU.
  if (length > (int)dev->mtu) {
    ip6_queue_local_error(sk, EMSGSIZE, fl6, dev->mtu);
    return -EMSGSIZE;
  }
  if (flags & MSG_PROBE) return 0;
  // Rounds the link-layer headroom up to a multiple of 16 that is strictly larger: 14 gives 16,
  // and 16 gives 32.
  unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  unsigned tlen = dev->needed_tailroom;
  int err;
  skbuff *skb = sock_alloc_send_skb(sk, (unsigned long)length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
  if (!skb) goto error;
  skb_reserve(skb, (int)hlen);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  // The buffer now owns the route reference and drops it when freed. The caller's pointer is
  // cleared next, so that raw6_sock_sendmsg does not release it a second time.
  skb_dst_set(skb, dst);
  *dstp = nullptr;
  skb_put(skb, (unsigned)length);
  skb_reset_network_header(skb);
  skb->ip_summed = CHECKSUM_NONE;
  skb->transport_header = skb->network_header;
  if (copy_from_iter(skb->data, (size_t)length, &msg->msg_iter) != (size_t)length) {
    kfree_skb(skb);
    return -EFAULT;
  }
  err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dst->dev, dst_output_cont);
  // Positive results are queueing codes, not errnos: 2 counts as success and the others become
  // -ENOBUFS.
  if (err > 0) err = err == 2 ? 0 : -ENOBUFS;
  if (err) goto error;
  return 0;
error:
  // Lack of buffer space is reported only to sockets with recverr; for the others the send looks
  // successful.
  if (err == -ENOBUFS && !np->recverr) err = 0;
  return err;
}

// Up to three things are held on reaching out: the route, the flow label and a reference to the
// socket's options. Their variables are null while not held, so out can be reached from different
// stages.
int raw6_sock_sendmsg(sock *sk, sock_msg *msg, size_t len) {
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  net_namespace *net = &init_net;
  const sockaddr_in6 *sin6 = (const sockaddr_in6 *)msg->msg_name;
  int addr_len = msg->msg_namelen;
  int hlimit = -1, tclass = -1, dontfrag = -1;
  u16 proto;
  const in6_addr *daddr;
  ip6_fl_entry *flowlabel = nullptr;
  ipv6_tx_opts *opt = nullptr, *opt_to_free = nullptr;
  ipv6_tx_opts opt_space;
  dst_entry *dst = nullptr;
  raw6_frag_source rfv = {};
  in6_addr final;
  in6_addr *final_p;
  int err;

  // The length is passed on as an int below, so larger values have to be refused here.
  if ((ssize_t)len < 0 || len > 0x7fffffff) return -EMSGSIZE;
  if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  flow6 fl6 = {};
  fl6.flowi6_mark = sk->sk_mark;

  if (sin6) {
    if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
    if (sin6->sin6_family && sin6->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    // The port field carries a protocol number. Zero stands for the socket's own, and another
    // value has to equal it.
    proto = be16_to_cpu(sin6->sin6_port);
    if (!proto)
      proto = inet->inet_num;
    else if (proto != inet->inet_num)
      return -EINVAL;
    // The next-header field is one byte wide.
    if (proto > 255) return -EINVAL;
    daddr = &sin6->sin6_addr;
    if (np->sndflow) {
      fl6.flowlabel = cpu_to_be32(be32_to_cpu(sin6->sin6_flowinfo) & IPV6_FLOWINFO_MASK);
      if (be32_to_cpu(fl6.flowlabel) & IPV6_FLOWLABEL_MASK) {
        flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
        if (!flowlabel) return -EINVAL;
      }
    }
    if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, sk_v6_dst(sk))) daddr = sk_v6_dst(sk);
    if (addr_len >= (int)sizeof(sockaddr_in6) && sin6->sin6_scope_id && ipv6_addr_needs_scope(daddr))
      fl6.flowi6_oif = (int)sin6->sin6_scope_id;
  } else {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    proto = inet->inet_num;
    daddr = sk_v6_dst(sk);
    fl6.flowlabel = np->flow_label;
  }
  // The binding fills in when the address named no interface. The multicast and unicast defaults
  // follow later, once the destination is settled.
  if (!fl6.flowi6_oif) fl6.flowi6_oif = sk->sk_bound_dev_if;

  if (msg->msg_controllen) {
    memset(&opt_space, 0, sizeof opt_space);
    opt_space.tot_len = sizeof opt_space;
    err = ip6_datagram_send_ctl(net, sk, msg, &fl6, &opt_space, &hlimit, &tclass, &dontfrag);
    if (err < 0) {
      fl6_sock_release(flowlabel);
      return err;
    }
    // Control messages can set a flow label too. It is looked up here only if the address did not
    // already supply one.
    if ((be32_to_cpu(fl6.flowlabel) & IPV6_FLOWLABEL_MASK) && !flowlabel) {
      flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
      if (!flowlabel) return -EINVAL;
    }
    // Options from control messages take the place of the socket's. If there are none, opt stays
    // null and the block below uses the socket's own.
    if (opt_space.opt_nflen || opt_space.opt_flen) opt = &opt_space;
  }
  if (!opt) {
    rcu_read_guard g;
    opt = rcu_dereference(np->opt);
    if (opt) {
      __atomic_fetch_add(&opt->refcnt, 1, __ATOMIC_RELAXED);
      // The merge and fixup below may return a different pointer in opt, so the reference to drop
      // is remembered separately.
      opt_to_free = opt;
    }
  }
  if (flowlabel) opt = fl6_merge_options(&opt_space, flowlabel, opt);
  opt = ipv6_fixup_options(&opt_space, opt);

  fl6.flowi6_proto = (u8)proto;
  rfv.msg = msg;
  if (proto == NEXTHDR_ICMP || proto == 135) {
    // The type has to be in the flow before the route lookup, so the first bytes are read now.
    // ICMPv6 has type and code in bytes 0 and 1; the mobility header has its type in byte 2.
    // Reading them moves the iterator on, so raw6_copy_data supplies them again from c.
    rfv.hlen = proto == NEXTHDR_ICMP ? 2 : 4;
    if (copy_from_iter(rfv.c, (size_t)rfv.hlen, &msg->msg_iter) != (size_t)rfv.hlen) {
      err = -EFAULT;
      goto out;
    }
    if (proto == NEXTHDR_ICMP) {
      fl6.fl6_icmp_type = rfv.c[0];
      fl6.fl6_icmp_code = rfv.c[1];
    } else {
      fl6.fl6_icmp_type = rfv.c[2];  // the mobility header type
    }
  }
  if (!ipv6_addr_any(daddr)) {
    fl6.daddr = *daddr;
  } else {
    // An unspecified destination is taken as this host, so the packet goes to the loopback address
    // ::1.
    fl6.daddr = in6_addr{};
    fl6.daddr.s6_addr[15] = 1;
  }
  if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr)) fl6.saddr = np->saddr;
  final_p = fl6_update_dst(&fl6, opt, &final);
  if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
    fl6.flowi6_oif = np->mcast_oif;
  else if (!fl6.flowi6_oif)
    fl6.flowi6_oif = np->ucast_oif;
  if (inet->hdrincl) fl6.flowi6_flags |= 0x02;  // the next hop is known

  dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
  if (IS_ERR(dst)) {
    err = (int)PTR_ERR(dst);
    // The error pointer is replaced by null so that the release at out does not touch it.
    dst = nullptr;
    goto out;
  }
  // -1 means no control message set a hop limit. Then the socket's value applies, and if that is
  // negative too, the route's.
  if (hlimit < 0) {
    hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
    if (hlimit < 0) hlimit = ip6_dst_hoplimit(dst);
  }
  if (tclass < 0) tclass = np->tclass;
  if (dontfrag < 0) dontfrag = np->dontfrag;
  if (msg->msg_flags & 0x800) dst->pending_confirm = 1;
  if ((msg->msg_flags & MSG_PROBE) && !len) {
    err = 0;
    goto out;
  }
  if (inet->hdrincl) {
    err = raw6_send_hdrinc(sk, msg, (int)len, &fl6, &dst, msg->msg_flags);
  } else {
    // The write queue belongs to the socket, so append, flush and push have to share one hold of
    // the lock.
    lock_sock(sk);
    err = ip6_append_data(sk, raw6_copy_data, &rfv, (int)len, 0, hlimit, tclass, opt, &fl6, dst,
                                            msg->msg_flags, dontfrag);
    if (err) {
      ip6_flush_pending_frames(sk);
    } else if (!(msg->msg_flags & MSG_MORE)) {
      // With MSG_MORE this is skipped and the frames stay queued for a later send to complete.
      err = raw6_push_pending(sk, &fl6, (int)len);
      if (err > 0) err = np->recverr ? (err == 2 ? 0 : -ENOBUFS) : 0;
    }
    release_sock(sk);
  }
out:
  if (dst) dst_release(dst);
  fl6_sock_release(flowlabel);
  if (opt_to_free) ipv6_tx_opts_put(opt_to_free);
  return err < 0 ? err : (int)len;
}

int raw6_sock_recvmsg(sock *sk, sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  // The error queue and path MTU notices are answered apart from the receive queue, so they come
  // before the wait for a packet.
  if (flags & MSG_ERRQUEUE) return ipv6_recv_error(sk, msg, (int)len, addr_len);
  if ((np->rxopt & RXOPT_RXPMTU) && np->rxpmtu) return ip6_recv_rxpmtu_notice(sk, msg, (int)len, addr_len);
  int err;
  skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
  if (!skb) return err;
  size_t copied = skb->len;
  if (copied > len) {
    copied = len;
    msg->msg_flags |= MSG_TRUNC;
  }
  // A sum known to be good allows a plain copy. A truncated read cannot check while copying,
  // because the checksum covers bytes that are not copied, so the whole packet is summed first.
  // Otherwise copy and check run in one pass.
  if (skb_csum_unnecessary(skb)) {
    err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
  } else if (msg->msg_flags & MSG_TRUNC) {
    if (__skb_checksum_complete(skb)) goto csum_copy_err;
    err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
  } else {
    err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
    // -EINVAL stands for a checksum mismatch here; other errors, such as a bad user address, go on
    // to out_free.
    if (err == -EINVAL) goto csum_copy_err;
  }
  if (err) goto out_free;
  if (sockaddr_in6 *sin6 = (sockaddr_in6 *)msg->msg_name) {
    memset(sin6, 0, sizeof *sin6);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = ipv6_hdr(skb)->saddr;
    // A link-local sender is of no use for a reply without the interface it came in on.
    if (ipv6_addr_needs_scope(&sin6->sin6_addr)) sin6->sin6_scope_id = IP6CB(skb)->iif;
    *addr_len = sizeof *sin6;
  }
  __sock_recv_ts_and_drops(msg, sk, skb);
  if (np->rxopt) ip6_datagram_recv_ctl(sk, msg, skb);
  err = (int)copied;
  // With MSG_TRUNC the caller asks for the real length: a 1500-byte packet read into 100 bytes
  // returns 1500.
  if (flags & MSG_TRUNC) err = (int)skb->len;
out_free:
  skb_free_datagram(sk, skb);
  return err;
csum_copy_err:
  (void)skb_kill_datagram(sk, skb, (unsigned)flags);
  // The bad packet is already disposed of. A nonblocking reader is told to try again, and a
  // blocking one gets an error instead of another wait.
  return (flags & MSG_DONTWAIT) || noblock ? -EAGAIN : -EHOSTUNREACH;
}

int raw6_checksum_set(sock *sk, int level, u32 optval, unsigned optlen) {
  raw6_sock *rp = raw6_sk(sk);
  int val;
  if (optlen < sizeof(int) || copy_from_user(&val, optval, sizeof val)) return -EFAULT;
  // On an ICMPv6 socket the option is refused at the SOL_IPV6 level; the same call at SOL_RAW gets
  // past this test.
  if (level == SOL_IPV6 && inet_sk(sk)->inet_num == IPPROTO_ICMPV6) return -EINVAL;
  // The sum runs over 16-bit words, so the field has to start at an even offset.
  if (val > 0 && (val & 1)) return -EINVAL;
  // A negative value switches the checksum off, while 0 is a valid offset that switches it on.
  if (val < 0) {
    rp->checksum = 0;
  } else {
    rp->checksum = 1;
    rp->offset = val;
  }
  return 0;
}

int raw6_checksum_get(sock *sk, u32 optval, u32 optlen) {
  raw6_sock *rp = raw6_sk(sk);
  int len;
  if (copy_from_user(&len, optlen, sizeof len)) return -EFAULT;
  int val = rp->checksum ? rp->offset : -1;
  // Seen as unsigned, a negative length is huge, so it is cut to four bytes like other large ones.
  // A shorter length gets just the first bytes of val.
  if ((unsigned)len > sizeof(int)) len = sizeof(int);
  if (copy_to_user(optlen, &len, sizeof len) || copy_to_user(optval, &val, (u32)len)) return -EFAULT;
  return 0;
}

int raw6_sock_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen) {
  if (level == SOL_ICMPV6) {
    if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6) return -EOPNOTSUPP;
    if (optname != ICMPV6_FILTER) return -ENOPROTOOPT;
    icmp6_filter *f = &raw6_sk(sk)->filter;
    // A short option replaces just the first n bytes and leaves the rest of the filter as it was:
    // with 4 bytes, only types 0 to 31 change.
    unsigned n = optlen > sizeof *f ? (unsigned)sizeof *f : optlen;
    if (copy_from_user(f, optval, n)) return -EFAULT;
    return 0;
  }
  if (level == SOL_RAW || (level == SOL_IPV6 && optname == IPV6_CHECKSUM)) {
    if (optname != IPV6_CHECKSUM) return -ENOPROTOOPT;
    return raw6_checksum_set(sk, level, optval, optlen);
  }
  return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int raw6_sock_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen) {
  if (level == SOL_ICMPV6) {
    if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6) return -EOPNOTSUPP;
    if (optname != ICMPV6_FILTER) return -ENOPROTOOPT;
    int len;
    if (copy_from_user(&len, optlen, sizeof len)) return -EFAULT;
    // Negative lengths are refused here, whereas raw6_checksum_get cuts them to size.
    if (len < 0) return -EINVAL;
    if (len > (int)sizeof(icmp6_filter)) len = sizeof(icmp6_filter);
    if (copy_to_user(optlen, &len, sizeof len) || copy_to_user(optval, &raw6_sk(sk)->filter, (u32)len))
      return -EFAULT;
    return 0;
  }
  if (level == SOL_RAW || (level == SOL_IPV6 && optname == IPV6_CHECKSUM)) {
    if (optname != IPV6_CHECKSUM) return -ENOPROTOOPT;
    return raw6_checksum_get(sk, optval, optlen);
  }
  return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

int raw6_sock_ioctl(sock *sk, int cmd, unsigned long arg) {
  switch (cmd) {
    case SIOCOUTQ: {
      int amount = sk_wmem_alloc_get(sk);
      return copy_to_user((u32)arg, &amount, sizeof amount) ? -EFAULT : 0;
    }
    case SIOCINQ: {
      int amount = 0;
      {
        bh_guard g;
        // Reports the next packet only, not the whole queue, counted from its transport header. An
        // empty queue gives 0.
        if (skbuff *skb = skb_peek(&sk->sk_receive_queue)) amount = (int)skb->len - skb_transport_offset(skb);
      }
      return copy_to_user((u32)arg, &amount, sizeof amount) ? -EFAULT : 0;
    }
    default:
      return ip6mr_ioctl(sk, cmd, arg);
  }
}

void raw6_sock_close(sock *sk, long) {
  if (inet_sk(sk)->inet_num == IPPROTO_RAW) (void)ip6_router_alert_control(sk, -1);
  (void)ip6mr_socket_done(sk);
  // Has to come last, since it can give up the socket that the calls above still use.
  sk_common_release(sk);
}

// A send with MSG_MORE may have left frames on the write queue. They are flushed under the lock
// before the IPv6 part of the socket is torn down.
void raw6_sock_destroy(sock *sk) {
  lock_sock(sk);
  ip6_flush_pending_frames(sk);
  release_sock(sk);
  inet6_destroy_sock(sk);
}

// ICMPv6 keeps its checksum at byte 2 and the mobility header at byte 4, so these sockets start
// with the checksum on at that offset.
int raw6_sock_init(sock *sk) {
  raw6_sock *rp = raw6_sk(sk);
  switch (inet_sk(sk)->inet_num) {
    case IPPROTO_ICMPV6:
      rp->checksum = 1;
      rp->offset = 2;
      break;
    case 135:  // mobility header
      rp->checksum = 1;
      rp->offset = 4;
      break;
    default:
      break;
  }
  return 0;
}

constinit const sock_family_ops inet6_raw_socket_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = sock_common_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

}  // namespace

// The table in h has to be the one raw6_deliver walks, or hashed sockets would not be found.
// Packets from the backlog go through raw6_sock_queue_rcv and so get the same checksum test as
// direct ones.
proto rawv6_prot = {
    .close = raw6_sock_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = udp_disconnect,
    .ioctl = raw6_sock_ioctl,
    .init = raw6_sock_init,
    .destroy = raw6_sock_destroy,
    .setsockopt = raw6_sock_setsockopt,
    .getsockopt = raw6_sock_getsockopt,
    .sendmsg = raw6_sock_sendmsg,
    .recvmsg = raw6_sock_recvmsg,
    .bind = raw6_sock_bind,
    .backlog_rcv = raw6_sock_queue_rcv,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw6_sock),
    .h = &raw_v6_hashinfo,
    .name = "RAWv6",
};

namespace {

// This one entry serves sockets of different protocols; inet_num tells them apart in
// raw6_sock_init and raw6_lookup.
sock_switch_entry rawv6_protosw = {.list = {}, .type = SOCK_RAW, .protocol = 0, .prot = &rawv6_prot,
                                   .ops = &inet6_raw_socket_ops, .flags = SOCK_SWITCH_REUSE};

// Raw sockets have no ports, so the protocol number is printed in place of the local port and 0 in
// place of the remote one. The pointer value 1 asks for the title line.
int raw6_seq_show_line(seq_file *seq, void *v) {
  if (v == (void *)1) {
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    return 0;
  }
  sock *sk = (sock *)v;
  ip6_datagram_seq_line(seq, sk, inet_sk(sk)->inet_num, 0, ((raw_iter_state *)seq->private_)->bucket);
  return 0;
}

constinit const seq_operations raw6_seq_ops = {raw_seq_start, raw_seq_stop, raw_seq_next, raw6_seq_show_line};
int raw6_proc_open(inode *ino, file *f) { return raw_seq_open(ino, f, &raw_v6_hashinfo, &raw6_seq_ops); }
constinit const file_operations raw6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw6_proc_open,
    .release = seq_release_net,
};

int raw6_proc_net_init(net_namespace *net) {
  return proc_create("raw6", 0444, net->proc_net, &raw6_seq_fops) ? 0 : -ENOMEM;
}
void raw6_proc_net_exit(net_namespace *net) { remove_proc_entry("raw6", net->proc_net); }
pernet_ops raw6_net_ops = {.list = {}, .init = raw6_proc_net_init, .exit = raw6_proc_net_exit, .exit_batch = nullptr,
                           .id = nullptr, .size = 0};

}  // namespace

int raw6_proc_init() { return register_pernet_subsys(&raw6_net_ops); }
void raw6_proc_exit() { unregister_pernet_subsys(&raw6_net_ops); }

// Registers the socket type alone. The /proc file has its own pair of functions above, so the two
// can be set up and undone separately.
int raw6_protocol_init() { return inet6_register_protosw(&rawv6_protosw); }
void raw6_protocol_exit() { inet6_unregister_protosw(&rawv6_protosw); }
