// The congestion states and loss recovery: what the sender does with a
// dubious ACK (duplicate, SACK, ECE, or any ACK outside Open), when fast
// recovery starts, which segments are marked lost, how proportional rate
// reduction paces the window down, the Loss state of a timeout with F-RTO,
// and the undo of a reduction that proved spurious.
#include <veska/bug.h>
#include <veska/div64.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_input.h>
#include <veska/tcp_output.h>
#include <veska/tcp_recovery.h>

#include "tcp_wq.h"

static void tcp_resend_lost(sock *sk) { tcp_retransmit_lost(sk); }

static bool tcp_in_cwnd_reduction(const sock *sk) {
  u8 s = inet_csk(sk)->icsk_ca_state;
  return s == TCP_CA_CWR || s == TCP_CA_RECOVERY;
}

u32 tcp_current_ssthresh(const sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  if (tcp_in_cwnd_reduction(sk)) return tp->snd_ssthresh;
  u32 three_quarters = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
  return tp->snd_ssthresh > three_quarters ? tp->snd_ssthresh : three_quarters;
}

void tcp_ca_state_set(sock *sk, u8 state) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (icsk->icsk_ca_ops->set_state) icsk->icsk_ca_ops->set_state(sk, state);
  icsk->icsk_ca_state = state & 0x3f;
}

// Left out must never exceed what is out; the counters are repaired by the
// callers that can, this only reports.
static void tcp_left_out_check(const sock *sk, int line) {
  WARN_ON_AT(tcp_left_out(sk) > tcp_sk(sk)->packets_out, "net/ipv4/tcp_input", line);
}

// The forward count: highest SACKed segment index, or its emulation.
static u32 tcp_fackets_count(const tcp_sock *tp) {
  return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out;
}

static u32 tcp_dupack_count(const tcp_sock *tp) {
  return tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1;
}

bool tcp_echo_precedes(const sock *sk, u32 t) {
  const tcp_sock *tp = tcp_sk(sk);
  return tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (s32)(tp->rx_opt.rcv_tsecr - t) < 0;
}

// The ACK proves the original transmission arrived: no retransmission was
// timed, or the echoed timestamp is older than the first retransmission.
static bool tcp_packet_delayed(const sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  return !tp->retrans_stamp || tcp_echo_precedes(sk, tp->retrans_stamp);
}

static bool tcp_may_undo(const sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(sk));
}

bool tcp_retrans_pending(const sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  if (tp->retrans_out) return true;
  const skbuff *head = tcp_wq_head(sk);
  return head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS);
}

static void tcp_undo_init(tcp_sock *tp) {
  tp->undo_marker = tp->snd_una;
  tp->undo_retrans = tp->retrans_out ? (s32)tp->retrans_out : -1;
}

static void tcp_hints_clear(tcp_sock *tp) {
  tp->lost_skb_hint = nullptr;
  tp->retransmit_skb_hint = nullptr;
}

void tcp_retrans_counters_clear(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tp->retrans_out = 0;
  tp->lost_out = 0;
  tp->sacked_out = 0;
  tp->fackets_out = 0;
  tp->undo_marker = 0;
  tp->undo_retrans = -1;
}

void tcp_retransmit_hint_adjust(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (!tp->retransmit_skb_hint || before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
    tp->retransmit_skb_hint = skb;
  if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
    tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
}

// Marks a buffer lost once; SACKed data is never lost.
static void tcp_segment_mark_lost_checked(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (cb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED)) return;
  tcp_retransmit_hint_adjust(sk, skb);
  tp->lost_out += tcp_skb_pcount(skb);
  cb->sacked |= TCPCB_LOST;
}

void tcp_segment_mark_lost(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  tcp_retransmit_hint_adjust(sk, skb);
  if (cb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED)) return;
  tp->lost_out += tcp_skb_pcount(skb);
  cb->sacked |= TCPCB_LOST;
}

void tcp_cwnd_reduction_begin(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tp->high_seq = tp->snd_nxt;
  tp->tlp_high_seq = 0;
  tp->snd_cwnd_cnt = 0;
  tp->prior_cwnd = tp->snd_cwnd;
  tp->prr_delivered = 0;
  tp->prr_out = 0;
  tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
  if (tp->ecn_flags & TCP_ECN_OK) tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

static void tcp_cwnd_reduction_end(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR ||
      (tp->undo_marker && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH)) {
    tp->snd_cwnd = tp->snd_ssthresh;
    tp->snd_cwnd_stamp = tcp_time_stamp();
  }
  tcp_ca_event(sk, TCP_CA_EV_COMPLETE_CWR);
}

void tcp_enter_cwr(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tp->prior_ssthresh = 0;
  if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
    tp->undo_marker = 0;
    tcp_cwnd_reduction_begin(sk);
    tcp_ca_state_set(sk, TCP_CA_CWR);
  }
}

void tcp_recovery_enter(sock *sk, bool ece_ack) {
  tcp_sock *tp = tcp_sk(sk);
  tp->prior_ssthresh = 0;
  tcp_undo_init(tp);
  if (!tcp_in_cwnd_reduction(sk)) {
    // An ECE episode is never undone: no threshold is kept to return to.
    if (!ece_ack) tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tcp_cwnd_reduction_begin(sk);
  }
  tcp_ca_state_set(sk, TCP_CA_RECOVERY);
}

void tcp_prr_reduce(sock *sk, u32 prior_unsacked, bool fast_rexmit, int flag) {
  tcp_sock *tp = tcp_sk(sk);
  int newly_acked_sacked = (int)(prior_unsacked - (tp->packets_out - tp->sacked_out));
  if (newly_acked_sacked <= 0) return;
  if (WARN_ON_ONCE_AT(!tp->prior_cwnd, "net/ipv4/tcp_input", 2480)) return;
  tp->prr_delivered += newly_acked_sacked;
  int in_flight = (int)tcp_packets_in_flight(sk);
  int delta = (int)tp->snd_ssthresh - in_flight;
  int sndcnt;
  if (delta < 0) {
    // Above the threshold: send in proportion to what was delivered, so the
    // flight shrinks to ssthresh by the end of the episode.
    u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;
    sndcnt = (int)div_u64(dividend, tp->prior_cwnd) - (int)tp->prr_out;
  } else if ((flag & FLAG_RETRANS_DATA_ACKED) && !(flag & FLAG_LOST_RETRANS)) {
    // Retransmissions arrive: grow back towards ssthresh by slow start.
    int room = (int)(tp->prr_delivered - tp->prr_out);
    if (room < newly_acked_sacked) room = newly_acked_sacked;
    sndcnt = delta < room + 1 ? delta : room + 1;
  } else {
    sndcnt = delta < newly_acked_sacked ? delta : newly_acked_sacked;
  }
  int floor = fast_rexmit ? 1 : 0;
  if (sndcnt < floor) sndcnt = floor;
  tp->snd_cwnd = (u32)(in_flight + sndcnt);
}

void tcp_cwnd_undo(sock *sk, bool unmark_loss) {
  tcp_sock *tp = tcp_sk(sk);
  if (unmark_loss) {
    skbuff *skb;
    tcp_wq_for_each_sent(skb, sk) TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
    tp->lost_out = 0;
    tcp_hints_clear(tp);
  }
  if (tp->prior_ssthresh) {
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    if (ca->undo_cwnd) {
      tp->snd_cwnd = ca->undo_cwnd(sk);
    } else {
      u32 twice = tp->snd_ssthresh << 1;
      if (twice > tp->snd_cwnd) tp->snd_cwnd = twice;
    }
    if (tp->prior_ssthresh > tp->snd_ssthresh) {
      tp->snd_ssthresh = tp->prior_ssthresh;
      tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
    }
  } else if (tp->snd_ssthresh > tp->snd_cwnd) {
    tp->snd_cwnd = tp->snd_ssthresh;
  }
  tp->snd_cwnd_stamp = tcp_time_stamp();
  tp->undo_marker = 0;
}

void tcp_ca_settle_open(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u8 state = (tcp_left_out(sk) || tcp_retrans_pending(sk)) ? TCP_CA_DISORDER : TCP_CA_OPEN;
  if (inet_csk(sk)->icsk_ca_state != state) {
    tcp_ca_state_set(sk, state);
    tp->high_seq = tp->snd_nxt;
  }
}

bool tcp_recovery_undo(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (tcp_may_undo(sk)) tcp_cwnd_undo(sk, false);
  if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
    // Without SACK a partial ACK at the recovery point may hide another
    // hole: hold the state until something beyond it is acknowledged.
    u32 cap = tcp_packets_in_flight(sk) + tp->reordering;
    if (cap < tp->snd_cwnd) tp->snd_cwnd = cap;
    tp->snd_cwnd_stamp = tcp_time_stamp();
    if (!tcp_retrans_pending(sk)) tp->retrans_stamp = 0;
    return true;
  }
  tcp_ca_state_set(sk, TCP_CA_OPEN);
  return false;
}

bool tcp_loss_undo(sock *sk, bool frto_undo) {
  tcp_sock *tp = tcp_sk(sk);
  if (!frto_undo && !tcp_may_undo(sk)) return false;
  tcp_cwnd_undo(sk, true);
  inet_csk(sk)->icsk_retransmits = 0;
  if (frto_undo || tcp_is_sack(tp)) tcp_ca_state_set(sk, TCP_CA_OPEN);
  return true;
}

// D-SACKs covered every retransmission of the episode.
static bool tcp_dsack_undo(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (!tp->undo_marker || tp->undo_retrans) return false;
  tcp_cwnd_undo(sk, false);
  return true;
}

void tcp_mark_head_segments_lost(sock *sk, int packets, bool head_only) {
  tcp_sock *tp = tcp_sk(sk);
  u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;
  WARN_ON_AT(packets > (int)tp->packets_out, "net/ipv4/tcp_input", 2173);
  skbuff *skb;
  int cnt;
  if (tp->lost_skb_hint) {
    skb = tp->lost_skb_hint;
    cnt = tp->lost_cnt_hint;
    if (head_only && skb != tcp_wq_head(sk)) return;
  } else {
    skb = tcp_wq_head(sk);
    cnt = 0;
  }
  tcp_wq_for_each_sent_from(skb, sk) {
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    // Remember where the count stands, so the next pass starts here.
    tp->lost_skb_hint = skb;
    tp->lost_cnt_hint = cnt;
    if (after(cb->end_seq, loss_high)) break;
    int oldcnt = cnt;
    if (tcp_is_fack(tp) || tcp_is_reno(tp) || (cb->sacked & TCPCB_SACKED_ACKED)) cnt += tcp_skb_pcount(skb);
    if (cnt > packets) {
      if ((tcp_is_sack(tp) && !tcp_is_fack(tp)) || (cb->sacked & TCPCB_SACKED_ACKED) || oldcnt >= packets) break;
      u32 mss = (u32)tcp_skb_mss(skb);
      u32 lost = (u32)(packets - oldcnt) * mss;
      if (lost < skb->len && tcp_split_segment(sk, skb, lost, mss, gfp_atomic) < 0) break;
      cnt = packets;
    }
    tcp_segment_mark_lost_checked(sk, skb);
    if (head_only) break;
  }
  tcp_left_out_check(sk, 2220);
}

void tcp_scoreboard_mark_lost(sock *sk, bool fast_rexmit) {
  tcp_sock *tp = tcp_sk(sk);
  if (tcp_is_reno(tp)) {
    tcp_mark_head_segments_lost(sk, 1, true);
  } else if (tcp_is_fack(tp)) {
    int lost = (int)tp->fackets_out - (int)tp->reordering;
    tcp_mark_head_segments_lost(sk, lost > 0 ? lost : 1, false);
  } else {
    int sacked_upto = (int)tp->sacked_out - (int)tp->reordering;
    if (sacked_upto >= 0)
      tcp_mark_head_segments_lost(sk, sacked_upto, false);
    else if (fast_rexmit)
      tcp_mark_head_segments_lost(sk, 1, true);
  }
}

// Without SACK the emulated SACKed count must leave room for the holes.
static void tcp_reno_sacked_limit(tcp_sock *tp) {
  u32 holes = tp->lost_out > 1 ? tp->lost_out : 1;
  if (holes > tp->packets_out) holes = tp->packets_out;
  if (tp->sacked_out > tp->packets_out - holes) tp->sacked_out = tp->packets_out - holes;
}

void tcp_simple_retransmit(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 mss = tcp_effective_mss(sk);
  u32 prior_lost = tp->lost_out;
  skbuff *skb;
  tcp_wq_for_each_sent(skb, sk) {
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (tcp_skb_seglen(skb) <= mss || (cb->sacked & TCPCB_SACKED_ACKED)) continue;
    if (cb->sacked & TCPCB_SACKED_RETRANS) {
      cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
      tp->retrans_out -= tcp_skb_pcount(skb);
    }
    tcp_segment_mark_lost(sk, skb);
  }
  tp->lost_skb_hint = nullptr;
  if (prior_lost == tp->lost_out) return;
  if (tcp_is_reno(tp)) tcp_reno_sacked_limit(tp);
  tcp_left_out_check(sk, 2622);
  // The window stays: the segments were lost to the MTU, not to congestion.
  if (inet_csk(sk)->icsk_ca_state != TCP_CA_LOSS) {
    tp->high_seq = tp->snd_nxt;
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    tp->prior_ssthresh = 0;
    tp->undo_marker = 0;
    tcp_ca_state_set(sk, TCP_CA_LOSS);
  }
  tcp_resend_lost(sk);
}

void tcp_loss_enter(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  u8 prev_state = icsk->icsk_ca_state;
  bool new_recovery = prev_state < TCP_CA_RECOVERY;
  if (prev_state <= TCP_CA_DISORDER || !before(tp->snd_una, tp->high_seq) ||
      (prev_state == TCP_CA_LOSS && !icsk->icsk_retransmits)) {
    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
    tcp_ca_event(sk, TCP_CA_EV_LOSS);
    tcp_undo_init(tp);
  }
  tp->snd_cwnd = 1;
  tp->snd_cwnd_cnt = 0;
  tp->snd_cwnd_stamp = tcp_time_stamp();
  tp->retrans_out = 0;
  tp->lost_out = 0;
  if (tcp_is_reno(tp)) tp->sacked_out = 0;

  // A SACKed head means the receiver reneged: none of its SACKs count.
  skbuff *head = tcp_wq_head(sk);
  bool reneged = head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);
  if (reneged) {
    tp->sacked_out = 0;
    tp->fackets_out = 0;
  }
  tcp_hints_clear(tp);
  skbuff *skb;
  tcp_wq_for_each_sent(skb, sk) {
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    cb->sacked &= (u8)(~TCPCB_TAGBITS | TCPCB_SACKED_ACKED);
    if (!(cb->sacked & TCPCB_SACKED_ACKED) || reneged) {
      cb->sacked &= (u8)~TCPCB_SACKED_ACKED;
      cb->sacked |= TCPCB_LOST;
      tp->lost_out += tcp_skb_pcount(skb);
      tp->retransmit_high = cb->end_seq;
    }
  }
  tcp_left_out_check(sk, 1920);

  if (prev_state <= TCP_CA_DISORDER && tp->sacked_out >= (u32)sysctl_tcp_reordering &&
      tp->reordering > (u32)sysctl_tcp_reordering)
    tp->reordering = (u32)sysctl_tcp_reordering;
  tcp_ca_state_set(sk, TCP_CA_LOSS);
  tp->high_seq = tp->snd_nxt;
  if (tp->ecn_flags & TCP_ECN_OK) tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
  // F-RTO only for a first timeout, or a repeated one of the same episode,
  // and not while an MTU probe could explain the silence.
  tp->frto = sysctl_tcp_frto && (new_recovery || icsk->icsk_retransmits) && !icsk->icsk_mtup.probe_size;
}

// Loss state: undo, F-RTO, or keep resending.
static void tcp_loss_process(sock *sk, int flag, bool is_dupack) {
  tcp_sock *tp = tcp_sk(sk);
  bool recovered = !before(tp->snd_una, tp->high_seq);
  if ((flag & FLAG_SND_UNA_ADVANCED) && tcp_loss_undo(sk, false)) return;
  if (tp->frto) {
    // Never-retransmitted data acknowledged after the timeout: it was spurious.
    if ((flag & FLAG_ORIG_SACK_ACKED) && tcp_loss_undo(sk, true)) return;
    if (after(tp->snd_nxt, tp->high_seq)) {
      if ((flag & FLAG_DATA_SACKED) || is_dupack) tp->frto = 0;
    } else if ((flag & FLAG_SND_UNA_ADVANCED) && !recovered) {
      // Send new data instead of resending: its ACK tells whether the
      // timeout was real.
      tp->high_seq = tp->snd_nxt;
      tcp_push_queued(sk, tcp_effective_mss(sk), TCP_NAGLE_OFF);
      if (after(tp->snd_nxt, tp->high_seq)) return;
      tp->frto = 0;
    }
  }
  if (recovered) {
    tcp_recovery_undo(sk);
    return;
  }
  if (tcp_is_reno(tp)) {
    if (after(tp->snd_nxt, tp->high_seq) && is_dupack)
      tcp_reno_dupack_count(sk);
    else if (flag & FLAG_SND_UNA_ADVANCED)
      tp->sacked_out = 0;
  }
  tcp_resend_lost(sk);
}

// Early retransmit may wait a quarter RTT for reordering to resolve,
// unless the retransmission timer fires sooner anyway.
static bool tcp_early_retransmit_pause(sock *sk, int flag) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  if ((sysctl_tcp_early_retrans != 2 && sysctl_tcp_early_retrans != 3) || (flag & FLAG_ECE) || !tp->srtt_us)
    return false;
  unsigned long delay = usecs_to_jiffies(tp->srtt_us >> 5);
  if (delay < 1) delay = 1;
  if (!time_after(icsk->icsk_timeout, jiffies + delay)) return false;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_EARLY_RETRANS, delay, TCP_RTO_MAX);
  return true;
}

static bool tcp_send_head_may_go(sock *sk) { return tcp_send_head_allowed(sk); }

static bool tcp_time_to_recover(sock *sk, int flag) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->lost_out) return true;
  if (tcp_dupack_count(tp) > tp->reordering) return true;
  u32 packets_out = tp->packets_out;
  u32 half = packets_out / 2;
  u32 need = half > (u32)sysctl_tcp_reordering ? half : (u32)sysctl_tcp_reordering;
  if (packets_out <= tp->reordering && tp->sacked_out >= need && !tcp_send_head_may_go(sk)) return true;
  // Thin streams never collect three duplicates: one is enough.
  if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
      tcp_dupack_count(tp) > 1 && tcp_is_sack(tp) && !tcp_wq_send_head(sk))
    return true;
  if (tp->do_early_retrans && !tp->retrans_out && tp->sacked_out && packets_out >= tp->sacked_out + 1 &&
      packets_out < 4 && !tcp_send_head_may_go(sk))
    return !tcp_early_retransmit_pause(sk, flag);
  return false;
}

// Not yet time to recover: stay open (or in CWR) and pace a reduction.
static void tcp_open_attempt(sock *sk, int flag, u32 prior_unsacked) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_left_out_check(sk, 2545);
  if (!tcp_retrans_pending(sk)) tp->retrans_stamp = 0;
  if (flag & FLAG_ECE) tcp_enter_cwr(sk);
  if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
    tcp_ca_settle_open(sk);
  else
    tcp_prr_reduce(sk, prior_unsacked, false, flag);
}

void tcp_recovery_step(sock *sk, int acked, u32 prior_unsacked, bool is_dupack, int flag) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  bool do_lost = is_dupack || ((flag & FLAG_DATA_SACKED) && tcp_fackets_count(tp) > tp->reordering);
  bool fast_rexmit = false;

  if (WARN_ON_AT(!tp->packets_out && tp->sacked_out, "net/ipv4/tcp_input", 2768)) tp->sacked_out = 0;
  if (WARN_ON_AT(!tp->sacked_out && tp->fackets_out, "net/ipv4/tcp_input", 2770)) tp->fackets_out = 0;

  if (flag & FLAG_ECE) tp->prior_ssthresh = 0;

  if (flag & FLAG_SACK_RENEGING) {
    // Give the receiver half an RTT to send what it dropped again; then
    // the timeout resends everything.
    unsigned long delay = usecs_to_jiffies(tp->srtt_us >> 4);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, delay > 1 ? delay : 1, TCP_RTO_MAX);
    return;
  }
  tcp_left_out_check(sk, 2783);

  if (icsk->icsk_ca_state == TCP_CA_OPEN) {
    WARN_ON_AT(tp->retrans_out != 0, "net/ipv4/tcp_input", 2788);
    tp->retrans_stamp = 0;
  } else if (!before(tp->snd_una, tp->high_seq)) {
    switch (icsk->icsk_ca_state) {
      case TCP_CA_CWR:
        // CWR ends once something sent after it began is acknowledged.
        if (tp->snd_una != tp->high_seq) {
          tcp_cwnd_reduction_end(sk);
          tcp_ca_state_set(sk, TCP_CA_OPEN);
        }
        break;
      case TCP_CA_RECOVERY:
        if (tcp_is_reno(tp)) tp->sacked_out = 0;
        if (tcp_recovery_undo(sk)) return;
        tcp_cwnd_reduction_end(sk);
        break;
    }
  }

  if ((sysctl_tcp_recovery & 0x1) && tcp_rack_mark_lost(sk)) flag |= FLAG_LOST_RETRANS;

  switch (icsk->icsk_ca_state) {
    case TCP_CA_RECOVERY:
      if (!(flag & FLAG_SND_UNA_ADVANCED)) {
        if (tcp_is_reno(tp) && is_dupack) tcp_reno_dupack_count(sk);
      } else {
        // Partial undo: the ACK shows the original was only delayed.
        if (tp->undo_marker && tcp_packet_delayed(sk)) {
          tcp_reordering_raise(sk, (int)(tcp_fackets_count(tp) + acked));
          if (tp->retrans_out) {
            tcp_prr_reduce(sk, prior_unsacked, false, flag);
            return;
          }
          if (!tcp_retrans_pending(sk)) tp->retrans_stamp = 0;
          tcp_cwnd_undo(sk, true);
          tcp_ca_settle_open(sk);
          return;
        }
        do_lost = tcp_is_reno(tp) || tcp_fackets_count(tp) > tp->reordering;
      }
      if (tcp_dsack_undo(sk)) {
        tcp_ca_settle_open(sk);
        return;
      }
      break;
    case TCP_CA_LOSS:
      tcp_loss_process(sk, flag, is_dupack);
      if (icsk->icsk_ca_state != TCP_CA_OPEN && !(flag & FLAG_LOST_RETRANS)) return;
      [[fallthrough]];
    default:
      if (tcp_is_reno(tp)) {
        if (flag & FLAG_SND_UNA_ADVANCED) tp->sacked_out = 0;
        if (is_dupack) tcp_reno_dupack_count(sk);
      }
      if (icsk->icsk_ca_state <= TCP_CA_DISORDER) (void)tcp_dsack_undo(sk);
      if (!tcp_time_to_recover(sk, flag)) {
        tcp_open_attempt(sk, flag, prior_unsacked);
        return;
      }
      // The segment at an MTU probe's start was lost: the probe was too big.
      if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
          tp->snd_una == tp->mtu_probe.probe_seq_start) {
        icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
        icsk->icsk_mtup.probe_size = 0;
        tp->snd_cwnd++;
        tcp_simple_retransmit(sk);
        return;
      }
      tcp_recovery_enter(sk, flag & FLAG_ECE);
      fast_rexmit = true;
  }

  if (do_lost) tcp_scoreboard_mark_lost(sk, fast_rexmit);
  tcp_prr_reduce(sk, prior_unsacked, fast_rexmit, flag);
  tcp_resend_lost(sk);
}

void tcp_early_retransmit_resume(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_rto_rearm(sk);
  // Reordering seen since the pause turns early retransmit off.
  if (!tp->do_early_retrans) return;
  tcp_recovery_enter(sk, false);
  tcp_scoreboard_mark_lost(sk, true);
  tcp_resend_lost(sk);
}

void tcp_loss_probe_ack(sock *sk, u32 ack, int flag) {
  tcp_sock *tp = tcp_sk(sk);
  if (before(ack, tp->tlp_high_seq)) return;
  if (flag & FLAG_DSACKING_ACK) {
    // The probe was a duplicate: nothing was lost.
    tp->tlp_high_seq = 0;
  } else if (after(ack, tp->tlp_high_seq)) {
    // The probe repaired a loss: reduce once, as for any congestion signal.
    tcp_cwnd_reduction_begin(sk);
    tcp_ca_state_set(sk, TCP_CA_CWR);
    tcp_cwnd_reduction_end(sk);
    tcp_ca_settle_open(sk);
  } else if (!(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP | FLAG_DATA_SACKED))) {
    tp->tlp_high_seq = 0;
  }
}
