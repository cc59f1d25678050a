// Placing received payload: in order into the receive queue (or straight
// into a reader waiting in receive), as a duplicate below RCV.NXT, or into
// the out-of-order queue above it; the SACK and D-SACK blocks the next
// ACKs report; what the receiver learns from arriving data; the choice of
// an immediate or a delayed ACK; receive-buffer autotuning; urgent data;
// and repair mode's filling of the receive queue.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_input.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>

namespace {

constexpr u8 TCP_REMNANT_FLAGS = TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH;

skbuff *queue_tail(const skb_queue *q) {
  skbuff *s = q->prev;
  return s == (const skbuff *)q ? nullptr : s;
}
skbuff *queue_prev(const skb_queue *q, const skbuff *skb) {
  skbuff *s = skb->prev;
  return s == (const skbuff *)q ? nullptr : s;
}
skbuff *queue_next(const skb_queue *q, const skbuff *skb) {
  skbuff *s = skb->next;
  return s == (const skbuff *)q ? nullptr : s;
}

bool tcp_is_sack(const tcp_sock *tp) { return tp->rx_opt.sack_ok & TCP_SACK_SEEN; }

// The receive window still open to the peer.
u32 tcp_receive_window_left(const tcp_sock *tp) {
  s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
  return win < 0 ? 0 : (u32)win;
}

int tcp_free_space(const sock *sk) { return tcp_space_to_window(sk->sk_rcvbuf - sk_rmem_alloc_get(sk)); }

void tcp_rcv_nxt_advance(tcp_sock *tp, u32 seq) {
  tp->bytes_received += (u32)(seq - tp->rcv_nxt);
  tp->rcv_nxt = seq;
}

// Header prediction resumes once nothing on the receive side needs the
// slow path's attention.
void tcp_fast_path_rearm(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf &&
      !tp->urg_data)
    __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}

// Widens sp to cover [seq, end_seq) when the two overlap or touch.
bool tcp_sack_extend(tcp_sack_block *sp, u32 seq, u32 end_seq) {
  if (after(seq, sp->end_seq) || after(sp->start_seq, end_seq)) return false;
  if (before(seq, sp->start_seq)) sp->start_seq = seq;
  if (after(end_seq, sp->end_seq)) sp->end_seq = end_seq;
  return true;
}

// The front block absorbs every later block it now overlaps or touches.
void tcp_sack_merge_front(tcp_sock *tp) {
  tcp_sack_block *sp = tp->selective_acks;
  for (unsigned i = 1; i < tp->rx_opt.num_sacks;) {
    if (tcp_sack_extend(sp, sp[i].start_seq, sp[i].end_seq)) {
      tp->rx_opt.num_sacks--;
      for (unsigned j = i; j < tp->rx_opt.num_sacks; j++) sp[j] = sp[j + 1];
      continue;
    }
    i++;
  }
}

// Out-of-order data [seq, end_seq) arrived: its block goes to the front,
// the most recent first as the peer's scoreboard wants them.
void tcp_sack_add(tcp_sock *tp, u32 seq, u32 end_seq) {
  tcp_sack_block *sp = tp->selective_acks;
  unsigned n = tp->rx_opt.num_sacks;
  for (unsigned i = 0; i < n; i++) {
    if (tcp_sack_extend(&sp[i], seq, end_seq)) {
      for (; i > 0; i--) {
        tcp_sack_block t = sp[i];
        sp[i] = sp[i - 1];
        sp[i - 1] = t;
      }
      if (n > 1) tcp_sack_merge_front(tp);
      return;
    }
  }
  if (n >= TCP_NUM_SACKS) n = TCP_NUM_SACKS - 1;  // the oldest is forgotten
  for (unsigned i = n; i > 0; i--) sp[i] = sp[i - 1];
  sp[0] = {seq, end_seq};
  tp->rx_opt.num_sacks = (u8)(n + 1);
}

// In-order data reached RCV.NXT: blocks now below it are history.
void tcp_sack_prune(tcp_sock *tp) {
  if (skb_queue_empty(&tp->out_of_order_queue)) {
    tp->rx_opt.num_sacks = 0;
    return;
  }
  tcp_sack_block *sp = tp->selective_acks;
  for (unsigned i = 0; i < tp->rx_opt.num_sacks;) {
    if (!before(tp->rcv_nxt, sp[i].start_seq)) {
      // RCV.NXT inside a block means the queue and the blocks disagree.
      WARN_ON_AT(before(tp->rcv_nxt, sp[i].end_seq), "net/ipv4/tcp_input", 4234);
      tp->rx_opt.num_sacks--;
      for (unsigned j = i; j < tp->rx_opt.num_sacks; j++) sp[j] = sp[j + 1];
      continue;
    }
    i++;
  }
}

void tcp_rcv_charge(sock *sk, skbuff *skb) {
  tcp_rcv_ssthresh_grow(sk, skb);
  skb_set_owner_r(skb, sk);
}

#define TCP_DEBUG(sk, ...)                                \
  do {                                                    \
    if (sock_flag(sk, SOCK_DBG)) printk(KERN_DEBUG __VA_ARGS__); \
  } while (0)

// Buffers of the out-of-order queue that RCV.NXT reached move to the
// receive queue.
void tcp_ofo_requeue(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 dsack_high = tp->rcv_nxt;
  while (skbuff *skb = skb_peek(&tp->out_of_order_queue)) {
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (after(cb->seq, tp->rcv_nxt)) break;
    if (before(cb->seq, dsack_high)) {
      u32 dsack = dsack_high;
      if (before(cb->end_seq, dsack_high)) dsack_high = cb->end_seq;
      tcp_dsack_widen(sk, cb->seq, dsack);
    }
    __skb_unlink(skb, &tp->out_of_order_queue);
    if (!after(cb->end_seq, tp->rcv_nxt)) {
      TCP_DEBUG(sk, "ofo packet was already received\n");
      __kfree_skb(skb);
      continue;
    }
    TCP_DEBUG(sk, "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
    skbuff *tail = queue_tail(&sk->sk_receive_queue);
    bool fragstolen = false;
    bool merged = tail && tcp_rcv_coalesce(sk, tail, skb, &fragstolen);
    tcp_rcv_nxt_advance(tp, cb->end_seq);
    if (!merged) __skb_queue_tail(&sk->sk_receive_queue, skb);
    if (cb->tcp_flags & TCPHDR_FIN) tcp_fin(sk);
    if (merged) kfree_skb_partial(skb, fragstolen);
  }
}

void tcp_ofo_insert(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  skb_queue *ofo = &tp->out_of_order_queue;

  tcp_ecn_mark_check(sk, skb);
  if (tcp_rcv_mem_reserve(sk, skb, skb->truesize)) {
    __kfree_skb(skb);
    return;
  }
  // A hole: the fast path cannot hold, and the next ACK must go out.
  tp->pred_flags = be32{0};
  inet_csk_schedule_ack(sk);

  u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
  TCP_DEBUG(sk, "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);

  skbuff *skb1 = queue_tail(ofo);
  if (!skb1) {
    if (tcp_is_sack(tp)) {
      tp->rx_opt.num_sacks = 1;
      tp->selective_acks[0] = {seq, end_seq};
    }
    __skb_queue_head(ofo, skb);
    tcp_rcv_charge(sk, skb);
    return;
  }

  // Arrivals after a hole are mostly in order: try the tail first.
  if (seq == TCP_SKB_CB(skb1)->end_seq) {
    bool fragstolen = false;
    if (!tcp_rcv_coalesce(sk, skb1, skb, &fragstolen)) {
      __skb_insert(skb, skb1, skb1->next, ofo);
    } else {
      tcp_rcv_ssthresh_grow(sk, skb);
      kfree_skb_partial(skb, fragstolen);
      skb = nullptr;
    }
    if (tp->rx_opt.num_sacks && tp->selective_acks[0].end_seq == seq) {
      tp->selective_acks[0].end_seq = end_seq;
    } else if (tcp_is_sack(tp)) {
      tcp_sack_add(tp, seq, end_seq);
    }
    if (skb) tcp_rcv_charge(sk, skb);
    return;
  }

  // The last buffer that starts at or before seq.
  while (skb1 && after(TCP_SKB_CB(skb1)->seq, seq)) skb1 = queue_prev(ofo, skb1);

  if (skb1 && before(seq, TCP_SKB_CB(skb1)->end_seq)) {
    if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
      // Every byte of it is queued already.
      __kfree_skb(skb);
      tcp_dsack_record(sk, seq, end_seq);
      if (tcp_is_sack(tp)) tcp_sack_add(tp, seq, end_seq);
      return;
    }
    if (after(seq, TCP_SKB_CB(skb1)->seq))
      tcp_dsack_record(sk, seq, TCP_SKB_CB(skb1)->end_seq);
    else
      skb1 = queue_prev(ofo, skb1);  // same start: the new one goes first
  }
  if (!skb1)
    __skb_queue_head(ofo, skb);
  else
    __skb_insert(skb, skb1, skb1->next, ofo);

  // Drop the buffers the new one covers.
  while (skbuff *next = queue_next(ofo, skb)) {
    if (!after(end_seq, TCP_SKB_CB(next)->seq)) break;
    if (before(end_seq, TCP_SKB_CB(next)->end_seq)) {
      tcp_dsack_widen(sk, TCP_SKB_CB(next)->seq, end_seq);
      break;
    }
    __skb_unlink(next, ofo);
    tcp_dsack_widen(sk, TCP_SKB_CB(next)->seq, TCP_SKB_CB(next)->end_seq);
    __kfree_skb(next);
  }
  if (tcp_is_sack(tp)) tcp_sack_add(tp, seq, end_seq);
  tcp_rcv_charge(sk, skb);
}

// Copies as much of an in-order buffer as the reader sleeping in receive
// still wants: 1 when all of it went, 0 when part did, -1 when none.
int tcp_copy_to_reader(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->ucopy.task != current || tp->copied_seq != tp->rcv_nxt || tp->ucopy.len <= 0 || !sock_owned_by_user(sk) ||
      tp->urg_data)
    return -1;
  int chunk = (int)skb->len < tp->ucopy.len ? (int)skb->len : tp->ucopy.len;
  int eaten = -1;
  __set_current_state(TASK_RUNNING);
  // The copy may fault in the reader's pages.
  local_bh_enable();
  if (!skb_copy_datagram_msg(skb, 0, tp->ucopy.msg, chunk)) {
    tp->ucopy.len -= chunk;
    tp->copied_seq += (u32)chunk;
    eaten = chunk == (int)skb->len ? 1 : 0;
    tcp_rcv_space_tune(sk);
  }
  local_bh_disable();
  return eaten;
}

}  // namespace

// --- queueing --------------------------------------------------------------------

bool tcp_rcv_coalesce(sock *sk, skbuff *to, skbuff *from, bool *fragstolen) {
  *fragstolen = false;
  if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq) return false;
  int delta = 0;
  if (!skb_try_coalesce(to, from, fragstolen, &delta)) return false;
  __atomic_fetch_add(&sk->sk_backlog.rmem_alloc, delta, __ATOMIC_RELAXED);
  sk_mem_charge(sk, delta);
  TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
  TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
  TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
  return true;
}

int tcp_rcv_queue_tail(sock *sk, skbuff *skb, int hdrlen, bool *fragstolen) {
  __skb_pull(skb, (unsigned)hdrlen);
  *fragstolen = false;
  skbuff *tail = queue_tail(&sk->sk_receive_queue);
  int eaten = tail && tcp_rcv_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;
  tcp_rcv_nxt_advance(tcp_sk(sk), TCP_SKB_CB(skb)->end_seq);
  if (!eaten) {
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    skb_set_owner_r(skb, sk);
  }
  return eaten;
}

void tcp_data_enqueue(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_segment_cb *cb = TCP_SKB_CB(skb);

  if (cb->seq == cb->end_seq) {
    __kfree_skb(skb);
    return;
  }
  skb_dst_drop(skb);
  __skb_pull(skb, tcp_hdrlen(skb));
  if (cb->tcp_flags & TCPHDR_CWR) tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
  tp->rx_opt.dsack = 0;

  int eaten = -1;
  if (cb->seq == tp->rcv_nxt) {
    if (tcp_receive_window_left(tp) == 0) goto out_of_window;
    eaten = tcp_copy_to_reader(sk, skb);
  queue_and_out:
    bool fragstolen = false;
    if (eaten <= 0) {
      if (eaten < 0) {
        // An empty queue always takes one buffer, so a reader can make progress.
        if (skb_queue_empty(&sk->sk_receive_queue))
          tcp_force_charge(sk, (int)skb->truesize);
        else if (tcp_rcv_mem_reserve(sk, skb, skb->truesize))
          goto drop;
      }
      eaten = tcp_rcv_queue_tail(sk, skb, 0, &fragstolen);
    }
    tcp_rcv_nxt_advance(tp, cb->end_seq);
    if (skb->len) tcp_data_arrival_note(sk, skb);
    if (cb->tcp_flags & TCPHDR_FIN) tcp_fin(sk);
    if (!skb_queue_empty(&tp->out_of_order_queue)) {
      tcp_ofo_requeue(sk);
      // The gap is filled: ACK it at once.
      if (skb_queue_empty(&tp->out_of_order_queue)) inet_csk(sk)->icsk_ack.pingpong = 0;
    }
    if (tp->rx_opt.num_sacks) tcp_sack_prune(tp);
    tcp_fast_path_rearm(sk);
    if (eaten > 0) kfree_skb_partial(skb, fragstolen);
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    return;
  }

  if (!after(cb->end_seq, tp->rcv_nxt)) {
    // A retransmission of what we have: report it, ACK at once.
    tcp_dsack_record(sk, cb->seq, cb->end_seq);
    goto out_of_window;
  }
  if (!before(cb->seq, tp->rcv_nxt + tcp_receive_window_left(tp))) goto out_of_window;

  tcp_enter_quickack_mode(sk);
  if (before(cb->seq, tp->rcv_nxt)) {
    // Partly old: the new bytes are kept; readers skip the rest by sequence.
    TCP_DEBUG(sk, "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
    tcp_dsack_record(sk, cb->seq, tp->rcv_nxt);
    if (!tcp_receive_window_left(tp)) goto out_of_window;
    eaten = -1;
    goto queue_and_out;
  }
  tcp_ofo_insert(sk, skb);
  return;

out_of_window:
  tcp_enter_quickack_mode(sk);
  inet_csk_schedule_ack(sk);
drop:
  __kfree_skb(skb);
}

// --- what arriving data teaches the receiver -------------------------------------------

namespace {

// The peer's segment size, as far as the receiver can tell it.
void tcp_rcv_mss_measure(sock *sk, const skbuff *skb) {
  inet_connection_sock *icsk = inet_csk(sk);
  unsigned lss = icsk->icsk_ack.last_seg_size;
  icsk->icsk_ack.last_seg_size = 0;
  unsigned len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
  if (len >= icsk->icsk_ack.rcv_mss) {
    icsk->icsk_ack.rcv_mss = (u16)len;
    return;
  }
  // Small segments tell little unless they are full ones of a small MSS:
  // two equal ones in a row, without flags that end a write early.
  len += (unsigned)(skb->data - skb_transport_header(skb));
  if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
      (len >= TCP_MIN_MSS + sizeof(tcphdr) && !(tcp_hdr(skb)->flags & TCP_REMNANT_FLAGS))) {
    len -= tcp_sk(sk)->tcp_header_len;
    icsk->icsk_ack.last_seg_size = (u16)len;
    if (len == lss) {
      icsk->icsk_ack.rcv_mss = (u16)len;
      return;
    }
  }
  if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED) icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
  icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
}

// One receive window's worth of data takes about one RTT to arrive.
void tcp_rcv_rtt_measure(tcp_sock *tp) {
  u32 now = tcp_time_stamp();
  if (tp->rcv_rtt_est.time) {
    if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq)) return;
    tcp_rcv_rtt_sample(tp, now - tp->rcv_rtt_est.time, true);
  }
  tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
  tp->rcv_rtt_est.time = now;
}

}  // namespace

void tcp_data_arrival_note(sock *sk, skbuff *skb) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);

  inet_csk_schedule_ack(sk);
  tcp_rcv_mss_measure(sk, skb);
  tcp_rcv_rtt_measure(tp);

  u32 now = tcp_time_stamp();
  if (!icsk->icsk_ack.ato) {
    // The first data: ACK quickly while the peer's window opens.
    tcp_quickack_grant(sk);
    icsk->icsk_ack.ato = TCP_ATO_MIN;
  } else {
    u32 m = now - icsk->icsk_ack.lrcvtime;
    if (m <= TCP_ATO_MIN / 2) {
      icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
    } else if (m < icsk->icsk_ack.ato) {
      u32 ato = (icsk->icsk_ack.ato >> 1) + m;
      icsk->icsk_ack.ato = ato > icsk->icsk_rto ? icsk->icsk_rto : ato;
    } else if (m > icsk->icsk_rto) {
      // After a pause longer than a timeout the peer starts slowly again.
      tcp_quickack_grant(sk);
      sk_mem_reclaim(sk);
    }
  }
  icsk->icsk_ack.lrcvtime = now;
  tcp_ecn_mark_check(sk, skb);
  if (skb->len >= 128) tcp_rcv_ssthresh_grow(sk, skb);
}

void tcp_ecn_mark_check(sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (!(tp->ecn_flags & TCP_ECN_OK)) return;
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  bool ca_needs_ecn = ca && (ca->flags & TCP_CONG_NEEDS_ECN);
  switch (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) {
    case INET_ECN_NOT_ECT:
      // Marks were seen, now none: the path may have lost a CWR; ACK quickly.
      if (tp->ecn_flags & TCP_ECN_SEEN) tcp_enter_quickack_mode(sk);
      break;
    case INET_ECN_CE:
      if (ca_needs_ecn) tcp_ca_event(sk, TCP_CA_EV_ECN_IS_CE);
      if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
        // The first mark of a round is echoed at once.
        tcp_enter_quickack_mode(sk);
        tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
      }
      tp->ecn_flags |= TCP_ECN_SEEN;
      break;
    default:
      if (ca_needs_ecn) tcp_ca_event(sk, TCP_CA_EV_ECN_NO_CE);
      tp->ecn_flags |= TCP_ECN_SEEN;
      break;
  }
}

void tcp_quickack_grant(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  unsigned mss = icsk->icsk_ack.rcv_mss;
  unsigned quickacks = mss ? tcp_sk(sk)->rcv_wnd / (2 * mss) : 0;
  if (quickacks == 0) quickacks = 2;
  if (quickacks > icsk->icsk_ack.quick)
    icsk->icsk_ack.quick = (u8)(quickacks < TCP_MAX_QUICKACKS ? quickacks : TCP_MAX_QUICKACKS);
}

void tcp_enter_quickack_mode(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_quickack_grant(sk);
  icsk->icsk_ack.pingpong = 0;
  icsk->icsk_ack.ato = TCP_ATO_MIN;
}

bool tcp_in_quickack_mode(sock *sk) {
  const inet_connection_sock *icsk = inet_csk(sk);
  const dst_entry *dst = sk->sk_dst_cache;
  return (dst && dst_metric(dst, RTAX_QUICKACK)) || (icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong);
}

void tcp_rcv_ssthresh_grow(sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->rcv_ssthresh >= tp->window_clamp || (int)tp->rcv_ssthresh >= tcp_free_space(sk) || tcp_under_memory_pressure())
    return;

  // A buffer whose payload fills its memory well earns a bigger window;
  // a bloated one (small payload in a big buffer) earns less, or none.
  int len = (int)skb->len;
  int incr = 0;
  if (tcp_space_to_window((int)skb->truesize) <= len) {
    incr = 2 * tp->advmss;
  } else {
    int truesize = tcp_space_to_window((int)skb->truesize) >> 1;
    int window = tcp_space_to_window(sysctl_tcp_rmem[2]) >> 1;
    while ((int)tp->rcv_ssthresh <= window) {
      if (truesize <= len) {
        incr = 2 * inet_csk(sk)->icsk_ack.rcv_mss;
        break;
      }
      truesize >>= 1;
      window >>= 1;
    }
  }
  if (incr) {
    if (incr < 2 * len) incr = 2 * len;
    u32 grown = tp->rcv_ssthresh + (u32)incr;
    tp->rcv_ssthresh = grown < tp->window_clamp ? grown : tp->window_clamp;
    inet_csk(sk)->icsk_ack.quick |= 1;
  }
}

// --- ACK scheduling and the blocks it reports ---------------------------------------

void tcp_ack_now_or_delay(sock *sk, bool ofo_possible) {
  tcp_sock *tp = tcp_sk(sk);
  // More than one full segment unacknowledged, with a window that does not
  // shrink by acknowledging it; quick-ACK mode; or a hole to report.
  if ((tp->rcv_nxt - tp->rcv_wup > inet_csk(sk)->icsk_ack.rcv_mss && tcp_window_to_offer(sk) >= tp->rcv_wnd) ||
      tcp_in_quickack_mode(sk) || (ofo_possible && !skb_queue_empty(&tp->out_of_order_queue)))
    tcp_send_ack(sk);
  else
    tcp_schedule_delayed_ack(sk);
}

void tcp_dsack_record(sock *sk, u32 start, u32 end) {
  tcp_sock *tp = tcp_sk(sk);
  if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
    tp->rx_opt.dsack = 1;
    tp->duplicate_sack[0] = {start, end};
  }
}

void tcp_dsack_widen(sock *sk, u32 start, u32 end) {
  tcp_sock *tp = tcp_sk(sk);
  if (!tp->rx_opt.dsack)
    tcp_dsack_record(sk, start, end);
  else
    tcp_sack_extend(tp->duplicate_sack, start, end);
}

void tcp_dupack_send(sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  const tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
    tcp_enter_quickack_mode(sk);
    if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
      u32 end_seq = after(cb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : cb->end_seq;
      tcp_dsack_record(sk, cb->seq, end_seq);
    }
  }
  tcp_send_ack(sk);
}

// --- urgent data ----------------------------------------------------------------------

void tcp_urgent_process(sock *sk, skbuff *skb, const tcphdr *th) {
  tcp_sock *tp = tcp_sk(sk);

  if (th->flags & TCPHDR_URG) {
    u32 ptr = be16_to_cpu(th->urg_ptr);
    // BSD semantics: the pointer names the byte after the urgent one.
    if (ptr && !sysctl_tcp_stdurg) ptr--;
    ptr += be32_to_cpu(th->seq);
    bool ignore = after(tp->copied_seq, ptr) || before(ptr, tp->rcv_nxt) || (tp->urg_data && !after(ptr, tp->urg_seq));
    if (!ignore) {
      sk_send_sigurg(sk);
      // A newer mark supersedes an urgent byte the reader has not taken:
      // step over the old one so the stream stays in order.
      if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
          tp->copied_seq != tp->rcv_nxt) {
        skbuff *head = skb_peek(&sk->sk_receive_queue);
        tp->copied_seq++;
        if (head && !before(tp->copied_seq, TCP_SKB_CB(head)->end_seq)) {
          __skb_unlink(head, &sk->sk_receive_queue);
          __kfree_skb(head);
        }
      }
      tp->urg_data = TCP_URG_NOTYET;
      tp->urg_seq = ptr;
      tp->pred_flags = be32{0};
    }
  }

  if (tp->urg_data == TCP_URG_NOTYET) {
    u32 offset = tp->urg_seq - be32_to_cpu(th->seq) + __tcp_hdrlen(th) - ((th->flags & TCPHDR_SYN) ? 1 : 0);
    u8 byte;
    if (offset < skb->len && skb_copy_bits(skb, (int)offset, &byte, 1) == 0) {
      tp->urg_data = (u16)(TCP_URG_VALID | byte);
      if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    }
  }
}

// --- receiver RTT and autotuning -----------------------------------------------------

void tcp_rcv_rtt_sample(tcp_sock *tp, u32 sample, bool win_dep) {
  u32 estimate = tp->rcv_rtt_est.rtt;
  u32 m = sample ? sample : 1;
  if (!estimate) {
    estimate = m << 3;
  } else if (win_dep) {
    // Window-based samples include the sender's pauses: only the smallest
    // is believable.
    if ((m << 3) < estimate) estimate = m << 3;
  } else {
    estimate += m - (estimate >> 3);
  }
  tp->rcv_rtt_est.rtt = estimate;
}

void tcp_rcv_space_tune(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 now = tcp_time_stamp();
  if (!tp->rcv_rtt_est.rtt || now - tp->rcvq_space.time < (tp->rcv_rtt_est.rtt >> 3)) return;

  u32 copied = tp->copied_seq - tp->rcvq_space.seq;
  if (copied > tp->rcvq_space.space) {
    if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && tp->advmss) {
      // Room for twice what the reader took in one RTT, so the sender is
      // never held back by the reader's pace; more when the pace grows.
      u32 space = tp->rcvq_space.space;
      u32 rcvwin = (copied << 1) + 16u * tp->advmss;
      if (copied >= space + (space >> 2)) {
        if (copied >= space + (space >> 1))
          rcvwin <<= 1;
        else
          rcvwin += rcvwin >> 1;
      }
      int rcvmem = tp->advmss + (int)TCP_RCVMEM_OVERHEAD;
      while (tcp_space_to_window(rcvmem) < (int)tp->advmss) rcvmem += 128;
      u64 want = (u64)(rcvwin / tp->advmss) * (u64)rcvmem;
      int rcvbuf = want < (u64)sysctl_tcp_rmem[2] ? (int)want : sysctl_tcp_rmem[2];
      if (rcvbuf > sk->sk_rcvbuf) {
        sk->sk_rcvbuf = rcvbuf;
        tp->window_clamp = rcvwin;
      }
    }
    tp->rcvq_space.space = copied;
  }
  tp->rcvq_space.seq = tp->copied_seq;
  tp->rcvq_space.time = now;
}

void tcp_rcv_space_init(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);

  if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
    int rcvmem = 2 * (tp->advmss + (int)TCP_RCVMEM_OVERHEAD) * (int)tcp_initial_rwnd_segments(tp->advmss);
    if (sysctl_tcp_moderate_rcvbuf) rcvmem <<= 2;
    if (sk->sk_rcvbuf < rcvmem) sk->sk_rcvbuf = rcvmem < sysctl_tcp_rmem[2] ? rcvmem : sysctl_tcp_rmem[2];
  }
  if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) tcp_sndbuf_grow(sk);

  tp->rcvq_space.space = tp->rcv_wnd;
  tp->rcvq_space.time = tcp_time_stamp();
  tp->rcvq_space.seq = tp->copied_seq;

  u32 maxwin = (u32)tcp_full_space(sk);
  u32 advmss = tp->advmss;
  if (tp->window_clamp >= maxwin) {
    tp->window_clamp = maxwin;
    // Keep a share of the buffer for the application's own use.
    if (sysctl_tcp_app_win && maxwin > 4 * advmss) {
      u32 w = maxwin - (maxwin >> sysctl_tcp_app_win);
      tp->window_clamp = w > 4 * advmss ? w : 4 * advmss;
    }
  }
  if (sysctl_tcp_app_win && tp->window_clamp > 2 * advmss && tp->window_clamp + advmss > maxwin) {
    u32 w = maxwin - advmss;
    tp->window_clamp = w > 2 * advmss ? w : 2 * advmss;
  }
  if (tp->rcv_ssthresh > tp->window_clamp) tp->rcv_ssthresh = tp->window_clamp;
  tp->snd_cwnd_stamp = tcp_time_stamp();
}

void tcp_initialize_rcv_mss(sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  u32 hint = tp->advmss < tp->mss_cache ? tp->advmss : tp->mss_cache;
  if (hint > tp->rcv_wnd / 2) hint = tp->rcv_wnd / 2;
  if (hint > TCP_MSS_DEFAULT) hint = TCP_MSS_DEFAULT;
  if (hint < TCP_MIN_MSS) hint = TCP_MIN_MSS;
  inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}

// --- repair mode -----------------------------------------------------------------------

int tcp_repair_rcvq_fill(sock *sk, sock_msg *msg, size_t size) {
  if (size == 0) return 0;
  size_t data_len = 0;
  if (size > SKB_PAGE_BYTES) {
    size_t npages = size / SKB_PAGE_BYTES;
    if (npages > MAX_SKB_FRAGS) npages = MAX_SKB_FRAGS;
    data_len = npages * SKB_PAGE_BYTES;
    size = data_len + (size % SKB_PAGE_BYTES);
  }
  int err = -ENOMEM;
  skbuff *skb = alloc_skb_with_frags(size - data_len, data_len, 3, &err, sk->sk_allocation);
  if (!skb) return err;
  skb_put(skb, (unsigned)(size - data_len));
  skb->data_len = (u32)data_len;
  skb->len = (u32)size;

  if (tcp_rcv_mem_reserve(sk, skb, skb->truesize)) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)size);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  tcp_sock *tp = tcp_sk(sk);
  TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
  TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + (u32)size;
  TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
  bool fragstolen = false;
  if (tcp_rcv_queue_tail(sk, skb, 0, &fragstolen)) {
    WARN_ON_ONCE_AT(fragstolen, "net/ipv4/tcp_input", 4533);
    __kfree_skb(skb);
  }
  return (int)size;
}
