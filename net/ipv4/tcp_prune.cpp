// The receive budget. Buffers from the network often carry far more memory
// than payload, so before data is queued behind other data the socket's
// budget is checked; when it is spent the offered-window ceiling shrinks
// first, then queued data is rewritten into compact buffers (collapsing),
// and only as a last resort is the out-of-order queue thrown away: the peer
// still holds that data, since it was never acknowledged cumulatively.
#include <veska/bug.h>
#include <veska/gfp.h>
#include <veska/inet_connection_sock.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/ipv4_sysctl.h>

namespace {

skbuff *queue_next(const skb_queue *q, const skbuff *skb) {
  skbuff *s = skb->next;
  return s == (const skbuff *)q ? nullptr : s;
}

bool tcp_syn_or_fin(const skbuff *skb) { return TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN); }

bool rmem_over_budget(const sock *sk) { return sk_rmem_alloc_get(sk) > sk->sk_rcvbuf; }

// The receive buffer is full: stop granting quick ACKs and, when the
// system has memory to spare, let the buffer grow to what is queued.
void tcp_window_clamp_to_queue(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  const proto *prot = sk->sk_prot;
  inet_csk(sk)->icsk_ack.quick = 0;
  bool below_min = !prot->memory_allocated || !prot->sysctl_mem ||
                   __atomic_load_n(prot->memory_allocated, __ATOMIC_RELAXED) < prot->sysctl_mem[0];
  if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_under_memory_pressure() &&
      below_min) {
    int queued = sk_rmem_alloc_get(sk);
    sk->sk_rcvbuf = queued < sysctl_tcp_rmem[2] ? queued : sysctl_tcp_rmem[2];
  }
  if (rmem_over_budget(sk)) {
    u32 two = 2u * tp->advmss;
    tp->rcv_ssthresh = tp->window_clamp < two ? tp->window_clamp : two;
  }
}

// Collapses each run of overlapping or touching buffers of the
// out-of-order queue on its own, so the holes between them stay.
void tcp_collapse_ofo_queue(sock *sk) {
  skb_queue *ofo = &tcp_sk(sk)->out_of_order_queue;
  skbuff *skb = skb_peek(ofo);
  if (!skb) return;
  u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
  skbuff *head = skb;
  for (;;) {
    skb = queue_next(ofo, skb);
    if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
      tcp_collapse_range(sk, ofo, head, skb, start, end);
      if (!skb) break;
      head = skb;
      start = TCP_SKB_CB(skb)->seq;
      end = TCP_SKB_CB(skb)->end_seq;
    } else {
      if (before(TCP_SKB_CB(skb)->seq, start)) start = TCP_SKB_CB(skb)->seq;
      if (after(TCP_SKB_CB(skb)->end_seq, end)) end = TCP_SKB_CB(skb)->end_seq;
    }
  }
}

// -1 when even pruning left the socket over its budget.
int tcp_prune_queue(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (sock_flag(sk, SOCK_DBG)) printk(KERN_DEBUG "prune_queue: c=%x\n", tp->copied_seq);

  if (sk_rmem_alloc_get(sk) >= sk->sk_rcvbuf) {
    tcp_window_clamp_to_queue(sk);
  } else if (tcp_under_memory_pressure()) {
    u32 four = 4u * tp->advmss;
    if (tp->rcv_ssthresh > four) tp->rcv_ssthresh = four;
  }

  tcp_collapse_ofo_queue(sk);
  if (!skb_queue_empty(&sk->sk_receive_queue))
    tcp_collapse_range(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr, tp->copied_seq,
                       tp->rcv_nxt);
  sk_mem_reclaim(sk);
  if (!rmem_over_budget(sk)) return 0;

  // Out-of-order data goes before anything a reader could still get.
  tcp_ofo_purge(sk);
  if (!rmem_over_budget(sk)) return 0;
  tp->pred_flags = be32{0};
  return -1;
}

}  // namespace

int tcp_rcv_mem_reserve(sock *sk, skbuff *skb, unsigned size) {
  if (!rmem_over_budget(sk) && sk_rmem_schedule(sk, skb, (int)size)) return 0;
  if (tcp_prune_queue(sk) < 0) return -1;
  if (!sk_rmem_schedule(sk, skb, (int)size)) {
    if (!tcp_ofo_purge(sk)) return -1;
    if (!sk_rmem_schedule(sk, skb, (int)size)) return -1;
  }
  return 0;
}

bool tcp_ofo_purge(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (skb_queue_empty(&tp->out_of_order_queue)) return false;
  while (skbuff *skb = __skb_dequeue(&tp->out_of_order_queue)) __kfree_skb(skb);
  // The blocks described data that is gone; the peer must not trust them.
  if (tp->rx_opt.sack_ok) {
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.dsack = 0;
  }
  sk_mem_reclaim(sk);
  return true;
}

skbuff *tcp_collapse_drop_one(sock *sk, skbuff *skb, skb_queue *list) {
  skbuff *next = queue_next(list, skb);
  __skb_unlink(skb, list);
  __kfree_skb(skb);
  return next;
}

void tcp_collapse_range(sock *sk, skb_queue *list, skbuff *head, skbuff *tail, u32 start, u32 end) {
  // Skip leading buffers that are compact and contiguous already; the
  // first one worth rewriting is bloated, holds bytes below start, or is
  // followed by a gap or an overlap.
  skbuff *skb = head;
  for (;;) {
    if (!skb || skb == tail) return;
    if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
      // Nothing new in it (possible in the out-of-order queue).
      skb = tcp_collapse_drop_one(sk, skb, list);
      continue;
    }
    if (!tcp_syn_or_fin(skb) && (tcp_space_to_window((int)skb->truesize) > (int)skb->len ||
                                 before(TCP_SKB_CB(skb)->seq, start)))
      break;
    skbuff *next = queue_next(list, skb);
    if (next && next != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(next)->seq) break;
    start = TCP_SKB_CB(skb)->end_seq;
    skb = next;
  }
  if (tcp_syn_or_fin(skb)) return;

  while (before(start, end)) {
    u32 copy = end - start;
    if (copy > TCP_COLLAPSE_CHUNK) copy = TCP_COLLAPSE_CHUNK;
    skbuff *nskb = alloc_skb(copy, GFP_ATOMIC);
    if (!nskb) return;  // the queue is still consistent: nothing was unlinked yet
    memcpy(nskb->control_block, skb->control_block, sizeof(skb->control_block));
    TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
    __skb_insert(nskb, skb->prev, skb, list);
    skb_set_owner_r(nskb, sk);

    while (copy > 0) {
      int offset = (int)(start - TCP_SKB_CB(skb)->seq);
      s32 avail = (s32)(TCP_SKB_CB(skb)->end_seq - start);
      if (avail > 0) {
        u32 size = (u32)avail < copy ? (u32)avail : copy;
        BUG_ON(skb_copy_bits(skb, offset, skb_put(nskb, size), (int)size));
        TCP_SKB_CB(nskb)->end_seq += size;
        copy -= size;
        start += size;
      }
      if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
        skb = tcp_collapse_drop_one(sk, skb, list);
        if (!skb || skb == tail || tcp_syn_or_fin(skb)) return;
      }
    }
  }
}
