// ACK processing: the acknowledgement field of every accepted segment of a
// synchronised connection, the peer's window, the write-queue clean-up with
// its RTT samples, and the estimator behind the retransmission timeout.
#include <veska/bug.h>
#include <veska/div64.h>
#include <veska/dst.h>
#include <veska/inet_connection_sock.h>
#include <veska/ip_fib.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/request_sock.h>
#include <veska/sched_clock.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_input.h>
#include <veska/tcp_output.h>
#include <veska/tcp_recovery.h>
#include <veska/timekeeping.h>

namespace {

// Microseconds of a tick, and the tick difference past which a microsecond
// difference would overflow 32 bits.
constexpr long TCP_USEC_PER_TICK = 10000;
constexpr u32 TCP_STAMP_TICKS_MAX = 0x7fffffff / TCP_USEC_PER_TICK;  // 214,748

tcp_send_stamp tcp_stamp_now() {
  return tcp_send_stamp{.us = (u32)div_u64(local_clock(), 1000), .ticks = (u32)jiffies};
}

// The time between two send stamps in microseconds. The microsecond clock
// may run backwards or wrap between readings; the tick difference is the
// fallback then.
long tcp_stamp_delta_us(const tcp_send_stamp &now, const tcp_send_stamp &then) {
  s32 delta_us = (s32)(now.us - then.us);
  u32 delta_ticks = now.ticks - then.ticks;
  if (delta_us <= 0 || delta_ticks >= TCP_STAMP_TICKS_MAX) return (long)(delta_ticks * TCP_USEC_PER_TICK);
  return delta_us;
}

bool tcp_stamp_set(const tcp_send_stamp &s) { return s.us || s.ticks; }

bool tcp_is_sack(const tcp_sock *tp) { return tp->rx_opt.sack_ok; }
bool tcp_is_fack(const tcp_sock *tp) { return tp->rx_opt.sack_ok & TCP_FACK_ENABLED; }

// The retransmission timeout's floor: the route's locked minimum, else
// 200 ms.
u32 tcp_rto_min(const sock *sk) {
  const dst_entry *dst = sk->sk_dst_cache;
  if (dst && dst_metric_locked(dst, RTAX_RTO_MIN)) return (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
  return TCP_RTO_MIN;
}
u32 tcp_rto_min_us(const sock *sk) { return tcp_rto_min(sk) * TCP_USEC_PER_TICK; }

void tcp_in_ack_event(sock *sk, u32 flags) {
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  if (ca && ca->in_ack_event) ca->in_ack_event(sk, flags);
}

// The send window is taken from an ACK that is newer than the last one
// used, or as new with a larger window.
bool tcp_may_update_window(const tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin) {
  return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

void tcp_snd_una_update(tcp_sock *tp, u32 ack) {
  tp->bytes_acked += ack - tp->snd_una;
  tp->snd_una = ack;
}

void tcp_slow_start_after_idle_check(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (!sysctl_tcp_slow_start_after_idle || tp->packets_out) return;
  s32 idle = (s32)(tcp_time_stamp() - tp->lsndtime);
  if (idle > (s32)inet_csk(sk)->icsk_rto) tcp_restart_cwnd_after_idle(sk, idle);
}

int tcp_ack_update_window(sock *sk, const skbuff *skb, u32 ack, u32 ack_seq) {
  tcp_sock *tp = tcp_sk(sk);
  const tcphdr *th = tcp_hdr(skb);
  int flag = 0;
  u32 nwin = be16_to_cpu(th->window);
  // Windows in SYN segments are never scaled.
  if (!(th->flags & TCPHDR_SYN)) nwin <<= tp->rx_opt.snd_wscale;

  if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
    flag |= FLAG_WIN_UPDATE;
    tp->snd_wl1 = ack_seq;
    if (tp->snd_wnd != nwin) {
      tp->snd_wnd = nwin;
      // The prediction word holds the window: it must be recomputed.
      tp->pred_flags = cpu_to_be32(0);
      tcp_fast_path_check(sk);
      if (sk->sk_send_head) tcp_slow_start_after_idle_check(sk);
      if (nwin > tp->max_window) {
        tp->max_window = nwin;
        tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
      }
    }
  }
  tcp_snd_una_update(tp, ack);
  return flag;
}

// Nothing in flight but data waiting: either the window opened (the probe
// timer's pending kind goes) or it is still closed and the probe timer runs.
void tcp_ack_probe(sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (!after(TCP_SKB_CB(sk->sk_send_head)->end_seq, tp->snd_una + tp->snd_wnd)) {
    icsk->icsk_backoff = 0;
    icsk->icsk_pending = 0;  // the timer stays; with no pending kind its expiry does nothing
  } else {
    u64 when = (u64)(icsk->icsk_rto > TCP_RTO_MIN ? icsk->icsk_rto : TCP_RTO_MIN) << icsk->icsk_backoff;
    if (when > TCP_RTO_MAX) when = TCP_RTO_MAX;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, (unsigned long)when, TCP_RTO_MAX);
  }
}

bool tcp_ack_is_dubious(const sock *sk, int flag) {
  return !(flag & FLAG_NOT_DUP) || (flag & FLAG_CA_ALERT) || inet_csk(sk)->icsk_ca_state != TCP_CA_OPEN;
}

bool tcp_may_raise_cwnd(const sock *sk, int flag) {
  u8 ca_state = inet_csk(sk)->icsk_ca_state;
  if (ca_state == TCP_CA_CWR || ca_state == TCP_CA_RECOVERY) return false;
  if (tcp_sk(sk)->reordering > (u32)sysctl_tcp_reordering) return flag & FLAG_FORWARD_PROGRESS;
  return flag & FLAG_DATA_ACKED;
}

void tcp_mtup_probe_success(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  tp->prior_ssthresh = tcp_current_ssthresh(sk);
  tp->snd_cwnd = (u32)((u64)tp->snd_cwnd * (u32)tcp_mtu_from_mss(sk, (int)tp->mss_cache) / (u32)icsk->icsk_mtup.probe_size);
  tp->snd_cwnd_cnt = 0;
  tp->snd_cwnd_stamp = tcp_time_stamp();
  tp->snd_ssthresh = tcp_current_ssthresh(sk);
  icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
  icsk->icsk_mtup.probe_size = 0;
  tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// An acknowledgement timestamp for the program, when it asked for one and
// this buffer carries the key it asked about.
void tcp_ack_tstamp(sock *sk, skbuff *skb, u32 prior_snd_una) {
  if (!(sk->sk_tsflags & SOF_TIMESTAMPING_TX_ACK)) return;
  const skb_shared_block *shinfo = skb_shinfo(skb);
  if ((shinfo->tx_flags & SKBTX_ACK_TSTAMP) && between(shinfo->ts_key, prior_snd_una, tcp_sk(sk)->snd_una - 1))
    __skb_tstamp_tx(skb, nullptr, sk, 2);
}

}  // namespace

// A write-queue buffer leaves the socket's accounting.
void tcp_wmem_free_skb(sock *sk, skbuff *skb) {
  sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  sk->sk_wmem_queued -= (int)skb->truesize;
  if (sk_has_account(sk)) {
    sk->sk_forward_alloc += (int)skb->truesize;
    // A large idle forward allocation goes back to the protocol in part.
    if (sk->sk_forward_alloc >= (1 << 21)) __sk_mem_reclaim(sk, 1 << 20);
  }
  __kfree_skb(skb);
}

namespace {

// The samples of one ACK; false when none was valid.
bool tcp_ack_update_rtt(sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us) {
  tcp_sock *tp = tcp_sk(sk);
  if (seq_rtt_us < 0) seq_rtt_us = sack_rtt_us;
  // Karn's rule leaves a retransmitted segment without a sample; its
  // timestamp echo still gives one.
  if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & FLAG_ACKED))
    seq_rtt_us = ca_rtt_us = (long)((tcp_time_stamp() - tp->rx_opt.rcv_tsecr) * TCP_USEC_PER_TICK);
  if (seq_rtt_us < 0) return false;
  tcp_min_rtt_track(sk, (u32)ca_rtt_us);
  tcp_srtt_update(sk, seq_rtt_us);
  tcp_rto_compute(sk);
  inet_csk(sk)->icsk_backoff = 0;
  return true;
}

// Removes what the ACK covers from the write queue: trims a partly covered
// buffer, updates the scoreboard counters, takes the RTT samples and
// re-arms the retransmission timer.
int tcp_clean_rtx_queue(sock *sk, u32 prior_fackets, u32 prior_snd_una, tcp_sack_tag_state *sack) {
  tcp_sock *tp = tcp_sk(sk);
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  tcp_send_stamp first_ackt{}, last_ackt{};
  u32 prior_sacked = tp->sacked_out;
  u32 reord = tp->packets_out;
  u32 pkts_acked = 0;
  long seq_rtt_us = -1, sack_rtt_us = -1, ca_rtt_us = -1;
  bool fully_acked = true;
  int flag = 0;
  skbuff *skb;

  while ((skb = skb_peek(&sk->sk_write_queue)) && skb != sk->sk_send_head) {
    tcp_segment_cb *scb = TCP_SKB_CB(skb);
    u8 sacked = scb->sacked;
    u32 acked_pcount;

    tcp_ack_tstamp(sk, skb, prior_snd_una);

    if (after(scb->end_seq, tp->snd_una)) {
      if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq)) break;
      u32 before_trim = (u32)tcp_skb_pcount(skb);
      if (tcp_trim_acked_head(sk, skb, tp->snd_una - scb->seq)) break;
      acked_pcount = before_trim - (u32)tcp_skb_pcount(skb);
      if (!acked_pcount) break;
      fully_acked = false;
    } else {
      acked_pcount = (u32)tcp_skb_pcount(skb);
    }

    const tcp_send_stamp stamp = *tcp_skb_stamp(skb);
    if (sacked & TCPCB_RETRANS) {
      if (sacked & TCPCB_SACKED_RETRANS) tp->retrans_out -= acked_pcount;
      flag |= FLAG_RETRANS_DATA_ACKED;
    } else if (!(sacked & TCPCB_SACKED_ACKED)) {
      last_ackt = stamp;
      WARN_ON_ONCE_AT(!tcp_stamp_set(last_ackt), "net/ipv4/tcp_input", 3146);
      if (!tcp_stamp_set(first_ackt)) first_ackt = last_ackt;
      if (pkts_acked < reord) reord = pkts_acked;
      if (!after(scb->end_seq, tp->high_seq)) flag |= FLAG_ORIG_SACK_ACKED;
    }

    if (sacked & TCPCB_SACKED_ACKED) {
      tp->sacked_out -= acked_pcount;
    } else if (tcp_is_sack(tp)) {
      bool spurious = (sacked & TCPCB_RETRANS) && tcp_echo_precedes(sk, stamp.ticks);
      if (!spurious) tcp_rack_advance(sk, stamp, sacked);
    }
    if (sacked & TCPCB_LOST) tp->lost_out -= acked_pcount;

    tp->packets_out -= acked_pcount;
    pkts_acked += acked_pcount;

    if (!(scb->tcp_flags & TCPHDR_SYN)) {
      flag |= FLAG_DATA_ACKED;
    } else {
      flag |= FLAG_SYN_ACKED;
      tp->retrans_stamp = 0;
    }

    if (!fully_acked) break;

    __skb_unlink(skb, &sk->sk_write_queue);
    if (skb == tp->retransmit_skb_hint) tp->retransmit_skb_hint = nullptr;
    if (skb == tp->lost_skb_hint) tp->lost_skb_hint = nullptr;
    tcp_wmem_free_skb(sk, skb);
  }
  if (skb == (skbuff *)&sk->sk_write_queue) skb = nullptr;

  if (between(tp->snd_up, prior_snd_una, tp->snd_una)) tp->snd_up = tp->snd_una;

  if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)) flag |= FLAG_SACK_RENEGING;

  const tcp_send_stamp now = tcp_stamp_now();
  if (tcp_stamp_set(first_ackt) && !(flag & FLAG_RETRANS_DATA_ACKED)) {
    seq_rtt_us = tcp_stamp_delta_us(now, first_ackt);
    ca_rtt_us = tcp_stamp_delta_us(now, last_ackt);
  }
  if (tcp_stamp_set(sack->first_sackt)) {
    sack_rtt_us = tcp_stamp_delta_us(now, sack->first_sackt);
    ca_rtt_us = tcp_stamp_delta_us(now, sack->last_sackt);
  }
  bool rtt_update = tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us);

  if (flag & FLAG_ACKED) {
    tcp_rto_rearm(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una)) tcp_mtup_probe_success(sk);

    if (!tcp_is_sack(tp)) {
      // Without SACK, duplicate ACKs counted as SACKed segments; all but
      // the first of the newly acknowledged ones were among them.
      if (pkts_acked > 0) {
        if (pkts_acked - 1 >= tp->sacked_out)
          tp->sacked_out = 0;
        else
          tp->sacked_out -= pkts_acked - 1;
      }
      tcp_reno_reorder_check(sk, (int)pkts_acked);
      if (WARN_ON_AT(tp->sacked_out + tp->lost_out > tp->packets_out, "net/ipv4/tcp_input", 1843)) {
        // Keep the scoreboard's left-out count inside what is in flight.
        tp->lost_out = tp->packets_out > tp->sacked_out ? tp->packets_out - tp->sacked_out : 0;
        if (tp->sacked_out > tp->packets_out) tp->sacked_out = tp->packets_out;
      }
    } else {
      if (reord < prior_fackets) tcp_reordering_raise(sk, (int)(tp->fackets_out - reord));
      u32 delta = tcp_is_fack(tp) ? pkts_acked : prior_sacked - tp->sacked_out;
      tp->lost_cnt_hint -= (s32)((u32)tp->lost_cnt_hint < delta ? (u32)tp->lost_cnt_hint : delta);
    }
    tp->fackets_out -= pkts_acked < tp->fackets_out ? pkts_acked : tp->fackets_out;
  } else if (skb && rtt_update && sack_rtt_us >= 0 && sack_rtt_us > tcp_stamp_delta_us(now, *tcp_skb_stamp(skb))) {
    // A SACK of a segment sent after the head's last transmission: the
    // head has waited longer than the new RTT says it should.
    tcp_rto_rearm(sk);
  }

  if (ca && ca->pkts_acked) ca->pkts_acked(sk, pkts_acked, (s32)ca_rtt_us);

  if (WARN_ON_AT((s32)tp->sacked_out < 0, "net/ipv4/tcp_input", 3245)) tp->sacked_out = 0;
  if (WARN_ON_AT((s32)tp->lost_out < 0, "net/ipv4/tcp_input", 3246)) tp->lost_out = 0;
  if (WARN_ON_AT((s32)tp->retrans_out < 0, "net/ipv4/tcp_input", 3247)) tp->retrans_out = 0;
  if (!tp->packets_out && tcp_is_sack(tp)) {
    tp->lost_out = 0;
    tp->sacked_out = 0;
    tp->retrans_out = 0;
  }
  return flag;
}

}  // namespace

int tcp_ack_process(sock *sk, const skbuff *skb, int flag) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  tcp_sack_tag_state sack_state{};
  const u32 prior_snd_una = tp->snd_una;
  const u32 ack_seq = TCP_SKB_CB(skb)->seq;
  const u32 ack = TCP_SKB_CB(skb)->ack_seq;
  const u32 prior_packets = tp->packets_out;
  const u32 prior_unsacked = tp->packets_out - tp->sacked_out;

  if (before(ack, prior_snd_una)) {
    // Older than a whole window: nobody who saw our data sends that.
    if (before(ack, prior_snd_una - tp->max_window)) {
      tcp_challenge_ack_send(sk, skb);
      return -1;
    }
    // An old ACK may still carry SACK information worth using.
    if (TCP_SKB_CB(skb)->sacked) {
      flag |= tcp_sack_process(sk, skb, prior_snd_una, &sack_state);
      tcp_recovery_step(sk, 0, prior_unsacked, false, flag);
    }
    if (sock_flag(sk, SOCK_DBG)) printk(KERN_DEBUG "Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
    return 0;
  }
  if (after(ack, tp->snd_nxt)) {
    if (sock_flag(sk, SOCK_DBG)) printk(KERN_DEBUG "Ack %u after %u:%u\n", ack, prior_snd_una, tp->snd_nxt);
    return -1;
  }

  if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) tcp_rto_rearm(sk);

  if (after(ack, prior_snd_una)) {
    flag |= FLAG_SND_UNA_ADVANCED;
    icsk->icsk_retransmits = 0;
  }

  const u32 prior_fackets = tp->fackets_out;

  if ((flag & FLAG_UPDATE_TS_RECENT) && tp->rx_opt.saw_tstamp && !after(ack_seq, tp->rcv_wup)) {
    const tcp_rx_options &rx = tp->rx_opt;
    if ((s32)(rx.ts_recent - rx.rcv_tsval) <= 0 || (s64)get_seconds() >= (s64)rx.ts_recent_stamp + TCP_PAWS_24DAYS ||
        !rx.ts_recent)
      tcp_ts_recent_store(tp);
  }

  if (!(flag & FLAG_SLOWPATH) && after(ack, prior_snd_una)) {
    // The window is known unchanged: header prediction compared it.
    tp->snd_wl1 = ack_seq;
    tcp_snd_una_update(tp, ack);
    flag |= FLAG_WIN_UPDATE;
    tcp_in_ack_event(sk, TCP_CA_ACK_WIN_UPDATE);
  } else {
    u32 ack_ev_flags = TCP_CA_ACK_SLOWPATH;
    if (ack_seq != TCP_SKB_CB(skb)->end_seq) flag |= FLAG_DATA;
    flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
    if (TCP_SKB_CB(skb)->sacked) flag |= tcp_sack_process(sk, skb, prior_snd_una, &sack_state);
    const tcphdr *th = tcp_hdr(skb);
    if ((th->flags & TCPHDR_ECE) && !(th->flags & TCPHDR_SYN) && (tp->ecn_flags & TCP_ECN_OK)) {
      flag |= FLAG_ECE;
      ack_ev_flags |= TCP_CA_ACK_ECE;
    }
    if (flag & FLAG_WIN_UPDATE) ack_ev_flags |= TCP_CA_ACK_WIN_UPDATE;
    tcp_in_ack_event(sk, ack_ev_flags);
  }

  // The peer is alive: forget soft errors and unanswered probes.
  sk->sk_err_soft = 0;
  icsk->icsk_probes_out = 0;
  tp->rcv_tstamp = tcp_time_stamp();

  if (!prior_packets) {
    if (flag & FLAG_DSACKING_ACK) tcp_recovery_step(sk, 0, prior_unsacked, false, flag);
    if (sk->sk_send_head) tcp_ack_probe(sk);
    if (tp->tlp_high_seq) tcp_loss_probe_ack(sk, ack, flag);
    return 1;
  }

  flag |= tcp_clean_rtx_queue(sk, prior_fackets, prior_snd_una, &sack_state);
  const int acked = (int)(prior_packets - tp->packets_out);

  if (tcp_ack_is_dubious(sk, flag)) {
    bool is_dupack = !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP));
    tcp_recovery_step(sk, acked, prior_unsacked, is_dupack, flag);
  }
  if (tp->tlp_high_seq) tcp_loss_probe_ack(sk, ack, flag);

  if (tcp_may_raise_cwnd(sk, flag)) {
    icsk->icsk_ca_ops->cong_avoid(sk, ack, (u32)acked);
    tp->snd_cwnd_stamp = tcp_time_stamp();
  }

  // Forward progress, or a pure duplicate: the path to the peer works,
  // which the neighbour entry behind the route may take as confirmation.
  if (((flag & FLAG_FORWARD_PROGRESS) || !(flag & FLAG_NOT_DUP)) && sk->sk_dst_cache)
    sk->sk_dst_cache->pending_confirm = 1;

  if (icsk->icsk_pending == ICSK_TIME_RETRANS) (void)tcp_loss_probe_arm(sk);
  tcp_pacing_rate_set(sk);
  return 1;
}

void tcp_srtt_update(sock *sk, long mrtt_us) {
  tcp_sock *tp = tcp_sk(sk);
  long m = mrtt_us;
  u32 srtt = tp->srtt_us;

  if (srtt != 0) {
    m -= (long)(srtt >> 3);
    srtt += (u32)m;
    if (m < 0) {
      m = -m;
      m -= (long)(tp->mdev_us >> 2);
      // A falling RTT moves the deviation eight times more slowly, so a
      // sudden improvement does not widen the timeout.
      if (m > 0) m >>= 3;
    } else {
      m -= (long)(tp->mdev_us >> 2);
    }
    tp->mdev_us += (u32)m;
    if (tp->mdev_us > tp->mdev_max_us) {
      tp->mdev_max_us = tp->mdev_us;
      if (tp->mdev_max_us > tp->rttvar_us) tp->rttvar_us = tp->mdev_max_us;
    }
    if (after(tp->snd_una, tp->rtt_seq)) {
      if (tp->mdev_max_us < tp->rttvar_us) tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
      tp->rtt_seq = tp->snd_nxt;
      tp->mdev_max_us = tcp_rto_min_us(sk);
    }
  } else {
    srtt = (u32)m << 3;
    tp->mdev_us = (u32)m << 1;
    tp->rttvar_us = tp->mdev_us > tcp_rto_min_us(sk) ? tp->mdev_us : tcp_rto_min_us(sk);
    tp->mdev_max_us = tp->rttvar_us;
    tp->rtt_seq = tp->snd_nxt;
  }
  tp->srtt_us = srtt > 1 ? srtt : 1;
}

void tcp_rto_compute(sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  u32 us = (tp->srtt_us >> 3) + tp->rttvar_us;
  u32 rto = (u32)(((u64)us + TCP_USEC_PER_TICK - 1) / TCP_USEC_PER_TICK);
  inet_csk(sk)->icsk_rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
}

void tcp_min_rtt_track(sock *sk, u32 rtt_us) {
  const u32 now = tcp_time_stamp();
  const u32 wlen = (u32)sysctl_tcp_min_rtt_wlen * 100;
  tcp_rtt_sample *m = tcp_sk(sk)->rtt_min;
  const tcp_rtt_sample sample{.rtt = rtt_us ? rtt_us : 1, .ts = now};

  if (sample.rtt <= m[0].rtt)
    m[0] = m[1] = m[2] = sample;
  else if (sample.rtt <= m[1].rtt)
    m[1] = m[2] = sample;
  else if (sample.rtt <= m[2].rtt)
    m[2] = sample;

  u32 elapsed = now - m[0].ts;
  if (elapsed > wlen) {
    // The minimum aged out of the window: the second choice takes over,
    // perhaps repeatedly, since it may be old as well.
    m[0] = m[1];
    m[1] = m[2];
    m[2] = sample;
    if (now - m[0].ts > wlen) {
      m[0] = m[1];
      m[1] = sample;
      if (now - m[0].ts > wlen) m[0] = sample;
    }
  } else if (m[1].ts == m[0].ts && elapsed > wlen / 4) {
    m[2] = m[1] = sample;
  } else if (m[2].ts == m[1].ts && elapsed > wlen / 2) {
    m[2] = sample;
  }
}

void tcp_synack_rtt_sample(sock *sk, const request_sock *req) {
  const tcp_sock *tp = tcp_sk(sk);
  long rtt_us = -1;
  if (req && !req->num_retrans) {
    const tcp_request_sock *treq = tcp_rsk(req);
    const tcp_send_stamp sent{.us = treq->snt_synack_us, .ticks = treq->snt_synack_tick};
    if (tcp_stamp_set(sent)) rtt_us = tcp_stamp_delta_us(tcp_stamp_now(), sent);
  }
  if (rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
    rtt_us = (long)((tcp_time_stamp() - tp->rx_opt.rcv_tsecr) * TCP_USEC_PER_TICK);
  if (rtt_us < 0) return;
  tcp_min_rtt_track(sk, (u32)rtt_us);
  tcp_srtt_update(sk, rtt_us);
  tcp_rto_compute(sk);
  inet_csk(sk)->icsk_backoff = 0;
}

void tcp_rto_rearm(sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  // A fast-open child's SYN-ACK timer uses the retransmit timer.
  if (tp->fastopen_rsk) return;
  if (!tp->packets_out) {
    icsk->icsk_pending = 0;
    return;
  }
  u32 rto = icsk->icsk_rto;
  if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
    // Those timers fired earlier than the retransmission timeout would
    // have: the head has waited part of it already.
    const skbuff *head = skb_peek(&sk->sk_write_queue);
    if (head) {
      s32 delta = (s32)(tcp_skb_stamp(head)->ticks + rto - tcp_time_stamp());
      if (delta > 0) rto = (u32)delta;
    }
  }
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

void tcp_pacing_rate_set(sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  u64 rate = (u64)tp->mss_cache * 80000u;  // bytes per second at ratio 100, before the RTT
  rate *= (u64)(tp->snd_cwnd < tp->snd_ssthresh / 2 ? sysctl_tcp_pacing_ss_ratio : sysctl_tcp_pacing_ca_ratio);
  rate *= (u64)(tp->snd_cwnd > tp->packets_out ? tp->snd_cwnd : tp->packets_out);
  if (tp->srtt_us) rate = div_u64(rate, tp->srtt_us);
  u32 max_rate = __atomic_load_n(&sk->sk_max_pacing_rate, __ATOMIC_RELAXED);
  // One store: the packet scheduler reads it without the socket lock.
  __atomic_store_n(&sk->sk_pacing_rate, rate < max_rate ? (u32)rate : max_rate, __ATOMIC_RELAXED);
}

void tcp_sndbuf_grow(sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  u32 mss = tp->rx_opt.mss_clamp > tp->mss_cache ? tp->rx_opt.mss_clamp : tp->mss_cache;
  u32 need = mss + 496;
  u32 pow2 = 1;
  while (pow2 < need) pow2 <<= 1;
  int per_mss = (int)pow2 + 192;
  u32 segs = tp->snd_cwnd > TCP_INIT_CWND ? tp->snd_cwnd : TCP_INIT_CWND;
  if (segs < tp->reordering + 1) segs = tp->reordering + 1;
  int sndmem = 2 * (int)segs * per_mss;
  if (sk->sk_sndbuf < sndmem) sk->sk_sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
}

void tcp_write_space_check(sock *sk) {
  if (!sock_flag(sk, SOCK_QUEUE_SHRUNK)) return;
  sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
  if (!sk->sk_socket || !(sk->sk_socket->flags & (1ul << SOCK_NOSPACE))) return;
  tcp_sock *tp = tcp_sk(sk);
  bool may_grow = !(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_under_memory_pressure() &&
                  __atomic_load_n(&tcp_memory_allocated, __ATOMIC_RELAXED) < (long)sysctl_tcp_mem[0] &&
                  tcp_packets_in_flight(sk) < tp->snd_cwnd;
  if (may_grow) {
    tcp_sndbuf_grow(sk);
    tp->snd_cwnd_stamp = tcp_time_stamp();
  }
  sk->sk_write_space(sk);
}

u32 tcp_initial_cwnd(const tcp_sock *tp, const dst_entry *dst) {
  u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;
  if (!cwnd) cwnd = TCP_INIT_CWND;
  return cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
}
