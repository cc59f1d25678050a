// Established-state receive and the checks every synchronised state shares.
//
// The common case of a bulk transfer, an in-order segment with only ACK set,
// the window already known and at most the aligned timestamp option, is
// recognised by one compare of the header's flag word against the prediction
// word and handled without option parsing or the sequence checks. All other
// segments go through `tcp_segment_validate`: PAWS, sequence acceptability,
// and resets and SYNs answered by challenge ACKs so that a blind attacker
// needs the exact sequence number to do harm.
#include <veska/bottom_half.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/prandom.h>
#include <veska/sched.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_input.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_recovery.h>
#include <veska/timekeeping.h>

// The challenge-ACK budget is host-wide so a blind attacker cannot learn
// a connection's window by counting challenge ACKs per socket; the random
// spread of the budget hides the exact limit.
u32 tcp_challenge_timestamp;
u32 tcp_challenge_count;

namespace {

// The header's 32-bit word at byte offset `off`, in host order.
u32 tcp_header_word(const tcphdr *th, unsigned off) {
  be32 w;
  __builtin_memcpy(&w, (const u8 *)th + off, sizeof(w));
  return be32_to_cpu(w);
}

// Reads the aligned timestamp option at offset 20; false when the option
// layout is another.
bool tcp_aligned_timestamp_read(tcp_sock *tp, const tcphdr *th) {
  if (tcp_header_word(th, 20) != TCP_TSOPT_ALIGNED) return false;
  tp->rx_opt.saw_tstamp = 1;
  tp->rx_opt.rcv_tsval = tcp_header_word(th, 24);
  u32 ecr = tcp_header_word(th, 28);
  tp->rx_opt.rcv_tsecr = ecr ? ecr - tp->tsoffset : 0;
  return true;
}

void tcp_rcv_rtt_from_timestamp(sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->rx_opt.rcv_tsecr &&
      TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss)
    tcp_rcv_rtt_sample(tp, tcp_time_stamp() - tp->rx_opt.rcv_tsecr, false);
}

// TS.Recent moves only with segments at the left edge of the window last
// advertised, so a segment out of order cannot push it ahead.
void tcp_ts_recent_store_if_aligned(tcp_sock *tp) {
  if (tp->tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
    tcp_ts_recent_store(tp);
}

// The window the peer may still fill, from what was last advertised.
u32 tcp_receive_window(const tcp_sock *tp) {
  s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
  return win < 0 ? 0 : (u32)win;
}

bool tcp_sequence_acceptable(const tcp_sock *tp, u32 seq, u32 end_seq) {
  return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

// An ACK that only reordering can explain (a duplicate of an older one,
// overtaken by a newer one with a later timestamp): PAWS must not drop it.
bool tcp_disordered_ack(const sock *sk, const skbuff *skb) {
  const tcp_sock *tp = tcp_sk(sk);
  const tcphdr *th = tcp_hdr(skb);
  u32 seq = TCP_SKB_CB(skb)->seq;
  u32 ack = TCP_SKB_CB(skb)->ack_seq;
  u32 nwin = (u32)be16_to_cpu(th->window) << tp->rx_opt.snd_wscale;
  bool may_update_window = after(ack, tp->snd_una) || after(seq, tp->snd_wl1) || (seq == tp->snd_wl1 && nwin > tp->snd_wnd);
  return (th->flags & TCPHDR_ACK) && seq == TCP_SKB_CB(skb)->end_seq && seq == tp->rcv_nxt && ack == tp->snd_una &&
         !may_update_window &&
         (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= (s32)(inet_csk(sk)->icsk_rto * 1024 / 100);
}

bool tcp_paws_discard(const sock *sk, const skbuff *skb) {
  const tcp_rx_options &rx = tcp_sk(sk)->rx_opt;
  return (s32)(rx.ts_recent - rx.rcv_tsval) > (s32)TCP_PAWS_WINDOW &&
         (s64)get_seconds() < (s64)rx.ts_recent_stamp + TCP_PAWS_24DAYS && rx.ts_recent && !tcp_disordered_ack(sk, skb);
}

// Copies an in-order segment's payload straight into the reader sleeping
// in receive; true when it was copied.
bool tcp_copy_to_reader(sock *sk, skbuff *skb, unsigned hdrlen) {
  tcp_sock *tp = tcp_sk(sk);
  int chunk = (int)(skb->len - hdrlen);
  __set_current_state(TASK_RUNNING);
  // The copy may fault in the reader's pages: bottom halves stay enabled
  // meanwhile (the socket is owned, so softirq input goes to the backlog).
  local_bh_enable();
  int err = skb_csum_unnecessary(skb) ? skb_copy_datagram_msg(skb, (int)hdrlen, tp->ucopy.msg, chunk)
                                      : skb_copy_and_csum_datagram_msg(skb, (int)hdrlen, tp->ucopy.msg);
  if (!err) {
    tp->ucopy.len -= chunk;
    tp->copied_seq += (u32)chunk;
    tcp_rcv_space_tune(sk);
  }
  local_bh_disable();
  return !err;
}

void tcp_drop(skbuff *skb) { kfree_skb(skb); }

}  // namespace

bool tcp_oow_interval_check(u32 *last_oow_ack_time) {
  if (*last_oow_ack_time) {
    s32 elapsed = (s32)(tcp_time_stamp() - *last_oow_ack_time);
    if (elapsed >= 0 && elapsed < sysctl_tcp_invalid_ratelimit) return true;
  }
  *last_oow_ack_time = tcp_time_stamp();
  return false;
}

bool tcp_oow_ack_limited(const skbuff *skb, u32 *last_oow_ack_time) {
  // Data segments are answered always: the ACK is what the peer needs to
  // recover from a lost ACK of ours.
  const tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (cb->seq != cb->end_seq && !(cb->tcp_flags & TCPHDR_SYN)) return false;
  return tcp_oow_interval_check(last_oow_ack_time);
}

void tcp_challenge_ack_send(sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (tcp_oow_interval_check(&tp->last_oow_ack_time)) return;

  u32 now = tcp_time_stamp() / 100;
  if (now != tcp_challenge_timestamp) {
    u32 limit = (u32)sysctl_tcp_challenge_ack_limit;
    tcp_challenge_timestamp = now;
    tcp_challenge_count = ((limit + 1) >> 1) + (u32)(((u64)prandom_u32() * limit) >> 32);
  }
  if (tcp_challenge_count) {
    tcp_challenge_count--;
    tcp_send_ack(sk);
  }
}

void tcp_reset_received(sock *sk) {
  switch (sk->sk_state) {
    case TCP_SYN_SENT:
      sk->sk_err = ECONNREFUSED;
      break;
    case TCP_CLOSE_WAIT:
      sk->sk_err = EPIPE;
      break;
    case TCP_CLOSE:
      return;
    default:
      sk->sk_err = ECONNRESET;
  }
  if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
  tcp_done(sk);
}

void tcp_ts_recent_store(tcp_sock *tp) {
  tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
  tp->rx_opt.ts_recent_stamp = (s32)get_seconds();
}

int tcp_checksum_verify_user(sock *sk, skbuff *skb) {
  if (!sock_owned_by_user(sk)) return __skb_checksum_complete(skb);
  // The owner's backlog runs with bottom halves off; summing a large
  // segment should not hold them off.
  local_bh_enable();
  int bad = __skb_checksum_complete(skb);
  local_bh_disable();
  return bad;
}

void tcp_send_check(sock *sk) {
  if (sk->sk_send_head) tcp_push_queued(sk, tcp_effective_mss(sk), tcp_sk(sk)->nonagle);
  tcp_write_space_check(sk);
}

void tcp_fast_path_check(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf &&
      !tp->urg_data)
    __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}

bool tcp_segment_validate(sock *sk, skbuff *skb, const tcphdr *th) {
  tcp_sock *tp = tcp_sk(sk);
  const tcp_segment_cb *cb = TCP_SKB_CB(skb);

  // Options: the common layouts without the general parser.
  if (tcp_doff(th) == sizeof(tcphdr) / 4) {
    tp->rx_opt.saw_tstamp = 0;
  } else if (!(tcp_doff(th) == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4 && tp->rx_opt.tstamp_ok &&
               tcp_aligned_timestamp_read(tp, th))) {
    tcp_parse_options(skb, &tp->rx_opt, 1, nullptr);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr) tp->rx_opt.rcv_tsecr -= tp->tsoffset;
  }

  // PAWS. A reset is accepted without it.
  if (tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb) && !(th->flags & TCPHDR_RST)) {
    if (!tcp_oow_ack_limited(skb, &tp->last_oow_ack_time)) tcp_dupack_send(sk, skb);
    tcp_drop(skb);
    return false;
  }

  bool syn_challenge = false;
  if (!tcp_sequence_acceptable(tp, cb->seq, cb->end_seq)) {
    // An out-of-window reset is dropped without a word (RFC 5961).
    if (th->flags & TCPHDR_RST) {
      tcp_drop(skb);
      return false;
    }
    if (!(th->flags & TCPHDR_SYN)) {
      if (!tcp_oow_ack_limited(skb, &tp->last_oow_ack_time)) tcp_dupack_send(sk, skb);
      tcp_drop(skb);
      return false;
    }
    syn_challenge = true;
  }

  if (!syn_challenge && (th->flags & TCPHDR_RST)) {
    // Only a reset at exactly RCV.NXT ends the connection; another
    // in-window one may be forged and is challenged instead.
    if (cb->seq == tp->rcv_nxt)
      tcp_reset_received(sk);
    else
      tcp_challenge_ack_send(sk, skb);
    tcp_drop(skb);
    return false;
  }

  // A SYN on a synchronised connection: the peer restarted or someone
  // guesses; the challenge ACK lets a real peer send an exact reset.
  if (th->flags & TCPHDR_SYN) {
    tcp_challenge_ack_send(sk, skb);
    tcp_drop(skb);
    return false;
  }
  return true;
}

void tcp_rcv_established(sock *sk, skbuff *skb, const tcphdr *th, u32 len) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  const tcp_segment_cb *cb = TCP_SKB_CB(skb);

  if (!sk->sk_rx_dst) icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
  tp->rx_opt.saw_tstamp = 0;

  // Header prediction: PSH and the reserved bits are left out of the
  // compare; everything else of the flag word must be as predicted.
  if ((tcp_header_word(th, 12) & TCP_PRED_FLAGS_MASK) == be32_to_cpu(tp->pred_flags) && cb->seq == tp->rcv_nxt &&
      !after(cb->ack_seq, tp->snd_nxt)) {
    unsigned tcp_header_len = tp->tcp_header_len;

    // The prediction word fixed the header length: 32 means the aligned
    // timestamp, or the slow path.
    if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
      if (!tcp_aligned_timestamp_read(tp, th)) goto slow_path;
      if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0) goto slow_path;
    }

    if (len <= tcp_header_len) {
      if (len == tcp_header_len) {
        // A pure ACK of data we sent.
        tcp_ts_recent_store_if_aligned(tp);
        (void)tcp_ack_process(sk, skb, 0);
        __kfree_skb(skb);
        tcp_send_check(sk);
        return;
      }
      goto discard;
    }

    int eaten = 0;
    bool fragstolen = false;
    if (tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt && len - tcp_header_len <= (u32)tp->ucopy.len &&
        sock_owned_by_user(sk) && tcp_copy_to_reader(sk, skb, tcp_header_len)) {
      tcp_ts_recent_store_if_aligned(tp);
      tcp_rcv_rtt_from_timestamp(sk, skb);
      __skb_pull(skb, tcp_header_len);
      tp->bytes_received += cb->end_seq - tp->rcv_nxt;
      tp->rcv_nxt = cb->end_seq;
      eaten = 1;
    }
    if (!eaten) {
      if (!skb_csum_unnecessary(skb) && tcp_checksum_verify_user(sk, skb)) goto discard;
      // Without room in the forward allocation the segment takes the full
      // path, which charges memory and may prune.
      if ((int)skb->truesize > sk->sk_forward_alloc) goto step5;
      tcp_ts_recent_store_if_aligned(tp);
      tcp_rcv_rtt_from_timestamp(sk, skb);
      eaten = tcp_rcv_queue_tail(sk, skb, (int)tcp_header_len, &fragstolen);
      // Queued (not merged): the queue owns the buffer now.
      if (!eaten) eaten = -1;
    }

    tcp_data_arrival_note(sk, skb);

    if (cb->ack_seq != tp->snd_una) {
      (void)tcp_ack_process(sk, skb, FLAG_DATA);
      tcp_send_check(sk);
      if (!inet_csk_ack_scheduled(sk)) goto no_ack;
    }
    tcp_ack_now_or_delay(sk, false);

  no_ack:
    if (eaten > 0) kfree_skb_partial(skb, fragstolen);
    sk->sk_data_ready(sk);
    return;
  }

slow_path:
  if (len < __tcp_hdrlen(th) || (!skb_csum_unnecessary(skb) && tcp_checksum_verify_user(sk, skb))) goto discard;
  if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) goto discard;
  if (!tcp_segment_validate(sk, skb, th)) return;

step5:
  if (tcp_ack_process(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) < 0) goto discard;
  tcp_rcv_rtt_from_timestamp(sk, skb);
  tcp_urgent_process(sk, skb, th);
  tcp_data_enqueue(sk, skb);
  tcp_send_check(sk);
  if (inet_csk_ack_scheduled(sk)) tcp_ack_now_or_delay(sk, true);
  return;

discard:
  tcp_drop(skb);
}
