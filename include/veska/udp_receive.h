// The receive body UDP and UDP-Lite share over IPv4 and IPv6: the header
// and length checks with the checksum set-up, queueing to one socket, the
// walk that gathers a group's or a broadcast's sockets, the answer to a
// datagram no socket takes, and the read of a socket's queue.
//
// A family passes its own parts as a traits struct of static inline
// functions (and constants), so the receive path compiles to the same
// straight-line code it would have written out for itself: no indirect
// call is added on a datagram's way.
//
//   pseudo_sum(skb, proto)     the pseudo-header sum over skb->len bytes
//   jumbograms                 a UDP length of 0 means "the whole packet"
//   encap_needed()             an encapsulation socket may exist
//   policy_allows(sk, skb)     what the encapsulation left may be queued
//   prepare_queue(sk, skb)     the last step before the queue
//   queue_now(sk, skb)         queues to a socket no program holds
//   note_flow(sk, skb)         a connected socket notes the datagram's flow
//   addr, any()                an address argument and the wildcard one
//   portaddr_hash(net, a, n)   the secondary chain hash of address and port
//   deliver_stack(s, n, skb, final)  hands gathered sockets their copies
//   port_unreachable(skb)      tells the sender no socket took it
//   fill_name(sk, msg, skb, addr_len)  the sender's address for recvmsg
//   recv_ctl(sk, msg, skb, off)        the control messages for recvmsg
//
// Checksums of datagrams longer than 76 bytes are verified late, when they
// are copied to the program, so that the data is touched once. Every drop
// is silent; only a socket's drop count shows it.
#pragma once
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/netfilter.h>
#include <veska/sched.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/udp.h>
#include <veska/udplite.h>

namespace udp_receive {

constexpr unsigned CHECKSUM_BREAK = 76;
constexpr unsigned MCAST_STACK = 64;

// Verifies the checksum over the covered bytes: true when it is bad. Off
// the common path: one copy serves both families.
noinline inline bool checksum_bad(skbuff *skb) {
  if (skb_csum_unnecessary(skb)) return false;
  u16 r = UDP_SKB_CB(skb)->cscov == skb->len ? __skb_checksum_complete(skb)
                                              : __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
  return r != 0;
}

inline bool sock_hold_not_zero(sock *sk) {
  int c = __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED);
  while (c != 0)
    if (__atomic_compare_exchange_n(&sk->sk_refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  return false;
}

inline sock *sk_of_node(hlist_nulls_node *n) { return container_of((hlist_node *)n, sock, sk_node); }
inline sock *sk_of_node2(hlist_nulls_node *n) { return container_of((list_head *)n, sock, sk_bind_node); }

// Trims a datagram to its UDP length; a device's whole-packet sum no
// longer matches then.
inline int trim_rcsum(skbuff *skb, unsigned len) {
  if (len >= skb->len) return 0;
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  return pskb_trim(skb, len);
}

// The checksum set-up of a received datagram: 0, or 1 for a checksum
// error found now.
template <class F>
__always_inline int csum_init(skbuff *skb, udp_header *uh, int proto) {
  UDP_SKB_CB(skb)->partial_cov = 0;
  UDP_SKB_CB(skb)->cscov = (u16)skb->len;
  if (proto == (int)IPPROTO_UDPLITE) {
    if (int err = udplite_checksum_init(skb, uh)) return err;
  }
  skb->csum_valid = 0;
  if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
    // One level of the device's verdict is used up.
    if (skb->csum_level == 0)
      skb->ip_summed = CHECKSUM_NONE;
    else
      skb->csum_level--;
    skb->csum_valid = 1;
    return 0;
  }
  if (skb_csum_unnecessary(skb) || !uh->check.raw) {
    // A zero field is the socket's to judge.
    skb->csum_valid = 1;
    return 0;
  }
  u32 psum = F::pseudo_sum(skb, (u8)proto);
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    if (!csum_fold(csum_add(psum, skb->csum))) {
      skb->csum_valid = 1;
      return 0;
    }
  } else if (skb->csum_bad) {
    return 1;
  }
  skb->csum = psum;
  if (skb->len <= CHECKSUM_BREAK) {
    // A partial sum covers only its bytes, however short the datagram.
    u16 r = UDP_SKB_CB(skb)->partial_cov ? __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov)
                                         : __skb_checksum_complete(skb);
    skb->csum_valid = !r;
    return r != 0;
  }
  return 0;
}

// The header of a received datagram once its length is checked, the
// datagram trimmed to it and its checksum set up; null for a drop.
template <class F>
__always_inline udp_header *header_checked(skbuff *skb, int proto) {
  if (!pskb_may_pull(skb, sizeof(udp_header))) return nullptr;
  udp_header *uh = udp_hdr(skb);
  unsigned ulen = be16_to_cpu(uh->len);
  if (ulen > skb->len) return nullptr;
  if (proto == IPPROTO_UDP) {
    // 0 is a jumbogram's: the whole packet.
    if (F::jumbograms && !ulen) ulen = skb->len;
    if (ulen < sizeof(udp_header) || trim_rcsum(skb, ulen)) return nullptr;
    uh = udp_hdr(skb);
  }
  if (csum_init<F>(skb, uh, proto)) return nullptr;
  return uh;
}

// A socket that asked for the whole-packet sum in its checksum messages
// gets it made from the verified partial one.
template <class F>
__always_inline void convert_csum(sock *sk, skbuff *skb, const udp_header *uh, u8 proto) {
  if (inet_sk(sk)->convert_csum && uh->check.raw && !(udp_sk(sk)->pcflag & UDPLITE_BIT) &&
      skb->ip_summed == CHECKSUM_NONE && !skb->csum_bad && skb->csum_valid) {
    skb->csum = ~F::pseudo_sum(skb, proto);
    skb->ip_summed = CHECKSUM_COMPLETE;
  }
}

// Queues a datagram to a socket no program holds now.
template <class F>
__always_inline int queue_now(sock *sk, skbuff *skb) {
  F::note_flow(sk, skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return -1;
  }
  return 0;
}

// Hands a datagram to a socket: through its encapsulation, its policies,
// its coverage and filter checks and its memory limit, then to its queue
// or, while a program holds the socket, to its backlog. 0 or -1 (dropped),
// or a positive protocol number the encapsulation asks to be resubmitted.
template <class F>
__always_inline int queue_rcv(sock *sk, skbuff *skb) {
  udp_sock *up = udp_sk(sk);
  nf_reset(skb);

  if (F::encap_needed() && up->encap_type) {
    int (*encap_rcv)(sock *, skbuff *) = __atomic_load_n(&up->encap_rcv, __ATOMIC_RELAXED);
    if (encap_rcv) {
      if (checksum_bad(skb)) goto drop;
      int ret = encap_rcv(sk, skb);
      if (ret <= 0) return -ret;
    }
  }
  if (!F::policy_allows(sk, skb)) goto drop;
  if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
    // A socket that set a receive coverage takes partial sums only that wide.
    if (up->pcrlen == 0 || UDP_SKB_CB(skb)->cscov < up->pcrlen) goto drop;
  }
  if (sk->sk_filter && checksum_bad(skb)) goto drop;
  if (sk->sk_backlog.len + sk_rmem_alloc_get(sk) > sk->sk_rcvbuf) goto drop;

  F::prepare_queue(sk, skb);
  {
    bh_guard g;
    if (!sock_owned_by_user(sk)) return F::queue_now(sk, skb);
    if (sk_add_backlog(sk, skb, (unsigned)sk->sk_rcvbuf)) goto drop;
  }
  return 0;

drop:
  sk_drops_add(sk);
  kfree_skb(skb);
  return -1;
}

// Gathers every socket `selected` takes from the datagram's port chain (or,
// for a long chain, from the secondary chains of its address and of the
// wildcard address) and hands them their copies, 64 at a time.
template <class F, class Selected>
__always_inline int mcast_deliver(net_namespace *net, skbuff *skb, unsigned hnum, typename F::addr daddr,
                                  struct udp_table *t, Selected selected) {
  sock *stack[MCAST_STACK];
  unsigned count = 0;
  udp_hash_slot *slot = &t->hash[hnum & t->mask];
  bool use_hash2 = slot->count > UDP_SECONDARY_THRESHOLD;
  unsigned hash2 = 0, hash2_any = 0;
  if (use_hash2) {
    hash2_any = F::portaddr_hash(net, F::any(), hnum) & t->mask;
    hash2 = F::portaddr_hash(net, daddr, hnum) & t->mask;
  }
  for (;;) {
    if (use_hash2) slot = &t->hash2[hash2];
    {
      bh_guard g;
      for (hlist_nulls_node *n = slot->head.first; !is_a_nulls(n); n = n->next) {
        sock *sk = use_hash2 ? sk_of_node2(n) : sk_of_node(n);
        if (!selected(sk)) continue;
        if (count == MCAST_STACK) {
          F::deliver_stack(stack, count, skb, ~0u);
          count = 0;
        }
        stack[count++] = sk;
        sock_hold(sk);
      }
    }
    if (use_hash2 && hash2 != hash2_any) {
      hash2 = hash2_any;
      continue;
    }
    break;
  }
  if (count)
    F::deliver_stack(stack, count, skb, count - 1);
  else
    consume_skb(skb);
  return 0;
}

// A datagram no socket took: answered with a port unreachable unless its
// checksum is bad.
template <class F>
__always_inline int no_socket(skbuff *skb) {
  nf_reset(skb);
  // A bad checksum gets no answer: the datagram may not be ours at all.
  if (!checksum_bad(skb)) F::port_unreachable(skb);
  kfree_skb(skb);
  return 0;
}

// The receive call's body: the first datagram with a good checksum, copied
// (and summed on the way when it was not yet), with the family's sender
// address and control messages.
template <class F>
__always_inline int recvmsg(sock *sk, sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  for (;;) {
    int peeked, err;
    int off = ((flags & MSG_PEEK) && sk->sk_peek_off >= 0) ? sk->sk_peek_off : 0;
    skbuff *skb = __skb_recv_datagram(sk, (unsigned)flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
    if (!skb) return err;

    unsigned ulen = skb->len - sizeof(udp_header);
    unsigned copied = (unsigned)len;
    if (copied > ulen - (unsigned)off)
      copied = ulen - (unsigned)off;
    else if (copied < ulen)
      msg->msg_flags |= MSG_TRUNC;

    bool checksum_valid = false;
    if (copied < ulen || UDP_SKB_CB(skb)->partial_cov || off) {
      checksum_valid = !checksum_bad(skb);
      if (!checksum_valid) goto csum_copy_err;
    }
    if (checksum_valid || skb_csum_unnecessary(skb)) {
      err = skb_copy_datagram_msg(skb, (int)sizeof(udp_header) + off, msg, (int)copied);
    } else {
      err = skb_copy_and_csum_datagram_msg(skb, sizeof(udp_header), msg);
      if (err == -EINVAL) goto csum_copy_err;
    }
    if (err) {
      if (!peeked) sk_drops_add(sk);
      skb_free_datagram_locked(sk, skb);
      return err;
    }

    __sock_recv_ts_and_drops(msg, sk, skb);
    if (msg->msg_name) F::fill_name(sk, msg, skb, addr_len);
    F::recv_ctl(sk, msg, skb, off);
    err = (flags & MSG_TRUNC) ? (int)ulen : (int)copied;
    skb_free_datagram_locked(sk, skb);
    return err;

  csum_copy_err:
    {
      bool slow = lock_sock_fast(sk);
      (void)skb_kill_datagram(sk, skb, (unsigned)flags);
      unlock_sock_fast(sk, slow);
    }
    cond_resched();
    msg->msg_flags &= ~MSG_TRUNC;
  }
}

}  // namespace udp_receive
