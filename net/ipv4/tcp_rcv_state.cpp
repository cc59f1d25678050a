// The receive state machine of every state but ESTABLISHED and TIME-WAIT:
// a listener's SYN goes to the request code, a SYN-SENT socket completes
// an active (or simultaneous) open, and the other synchronised states share
// the validation and ACK processing of ESTABLISHED before making their own
// transitions. Also the reaction to an in-order FIN in every state.
#include <veska/bug.h>
#include <veska/dst.h>
#include <veska/fcntl.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net.h>
#include <veska/printk.h>
#include <veska/request_sock.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_input.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_recovery.h>
#include <veska/tcp_timer.h>
#include <veska/timekeeping.h>

namespace {

void tcp_wake_async(sock *sk, int how, int band) {
  if (sk->sk_socket && sock_flag(sk, SOCK_FASYNC)) (void)sock_wake_async(sk->sk_wq, how, band);
}

void tcp_route_confirm(sock *sk) {
  if (sk->sk_dst_cache) sk->sk_dst_cache->pending_confirm = 1;
}

// What a fast-open SYN-ACK teaches the cookie cache, and the resend of SYN
// data the peer did not take. True when data was resent.
bool tcp_fastopen_synack_outcome(sock *sk, const skbuff *synack, tfo_cookie *cookie) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *data = tp->syn_data ? skb_peek(&sk->sk_write_queue) : nullptr;
  u16 mss = tp->rx_opt.mss_clamp;
  u16 try_exp = 0;
  bool syn_drop = false;

  if (mss == tp->rx_opt.user_mss) {
    // The clamp is the user's limit, which hides the peer's own MSS.
    tcp_rx_options opt{};
    tcp_parse_options(synack, &opt, 0, nullptr);
    mss = opt.mss_clamp;
  }

  if (!tp->syn_fastopen) {
    cookie->len = -1;  // not asked for: whatever came back is ignored
  } else if (tp->total_retrans) {
    // The SYN was resent: a missing cookie with data points at a
    // middlebox dropping SYNs with data.
    syn_drop = cookie->len < 0 && data;
  } else if (cookie->len < 0 && !tp->syn_data) {
    try_exp = tp->syn_fastopen_exp ? 2 : 1;
  }

  tcp_metrics_fastopen_set(sk, mss, cookie, syn_drop, try_exp);

  if (data) {
    for (skbuff *skb = data; skb != (skbuff *)&sk->sk_write_queue; skb = skb->next)
      if (skb == sk->sk_send_head || tcp_resend_segment(sk, skb)) break;
    tcp_rto_rearm(sk);
    return true;
  }
  tp->syn_data_acked = tp->syn_data;
  return false;
}

// Forget what the rejected segment's options set up.
void tcp_options_undo(tcp_sock *tp, u16 saved_clamp) {
  tcp_clear_options(&tp->rx_opt);
  tp->rx_opt.mss_clamp = saved_clamp;
}

// SYN-SENT: >= 0 is the final result (1 asks for a reset); -1 lets the
// caller finish with the urgent check and the send check.
int tcp_rcv_synsent_state_process(sock *sk, skbuff *skb, const tcphdr *th) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  const tcp_segment_cb *cb = TCP_SKB_CB(skb);
  tfo_cookie foc{};
  foc.len = -1;
  const u16 saved_clamp = tp->rx_opt.mss_clamp;

  tcp_parse_options(skb, &tp->rx_opt, 0, &foc);
  if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr) tp->rx_opt.rcv_tsecr -= tp->tsoffset;

  if (th->flags & TCPHDR_ACK) {
    // Only an ACK of our SYN is acceptable, and with timestamps only one
    // that echoes a time since our first SYN went out.
    if (!after(cb->ack_seq, tp->snd_una) || after(cb->ack_seq, tp->snd_nxt) ||
        (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
         !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp()))) {
      tcp_options_undo(tp, saved_clamp);
      return 1;
    }
    if (th->flags & TCPHDR_RST) {
      tcp_reset_received(sk);
      __kfree_skb(skb);
      return 0;
    }
    if (!(th->flags & TCPHDR_SYN)) {
      tcp_options_undo(tp, saved_clamp);
      __kfree_skb(skb);
      return 0;
    }

    // A SYN-ACK that does not confirm ECN exactly turns it off.
    if ((tp->ecn_flags & TCP_ECN_OK) && (!(th->flags & TCPHDR_ECE) || (th->flags & TCPHDR_CWR)))
      tp->ecn_flags &= (u8)~TCP_ECN_OK;

    tp->snd_wl1 = cb->seq;
    (void)tcp_ack_process(sk, skb, FLAG_SLOWPATH);

    tp->rcv_nxt = cb->seq + 1;
    tp->rcv_wup = tp->rcv_nxt;
    // Windows in SYN segments are never scaled.
    tp->snd_wnd = be16_to_cpu(th->window);

    if (!tp->rx_opt.wscale_ok) {
      tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
      if (tp->window_clamp > 65535) tp->window_clamp = 65535;
    }
    if (tp->rx_opt.saw_tstamp) {
      tp->rx_opt.tstamp_ok = 1;
      tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
      tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
      tcp_ts_recent_store(tp);
    } else {
      tp->tcp_header_len = sizeof(tcphdr);
    }
    if (tp->rx_opt.sack_ok && sysctl_tcp_fack) tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;

    tcp_mtup_init(sk);
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
    tcp_initialize_rcv_mss(sk);
    tp->copied_seq = tp->rcv_nxt;

    tcp_connect_complete(sk, skb);

    if ((tp->syn_fastopen || tp->syn_data) && tcp_fastopen_synack_outcome(sk, skb, &foc)) return -1;

    if (sk->sk_write_pending || icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.pingpong) {
      // The ACK can ride on the data about to be written (or the
      // reply the peer is expected to send first).
      inet_csk_schedule_ack(sk);
      icsk->icsk_ack.lrcvtime = tcp_time_stamp();
      tcp_enter_quickack_mode(sk);
      inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
      __kfree_skb(skb);
      return 0;
    }
    tcp_send_ack(sk);
    return -1;
  }

  if (th->flags & TCPHDR_RST) {
    tcp_options_undo(tp, saved_clamp);
    __kfree_skb(skb);
    return 0;
  }

  const tcp_rx_options &rx = tp->rx_opt;
  if (rx.ts_recent_stamp && rx.saw_tstamp && (s32)(rx.ts_recent - rx.rcv_tsval) > 0 &&
      (s64)get_seconds() < (s64)rx.ts_recent_stamp + TCP_PAWS_24DAYS && rx.ts_recent) {
    tcp_options_undo(tp, saved_clamp);
    __kfree_skb(skb);
    return 0;
  }

  if (th->flags & TCPHDR_SYN) {
    // Simultaneous open (or a connection to itself). Data on this SYN is
    // not taken: it will come again after the handshake.
    tcp_set_state(sk, TCP_SYN_RECV);
    if (tp->rx_opt.saw_tstamp) {
      tp->rx_opt.tstamp_ok = 1;
      tcp_ts_recent_store(tp);
      tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
      tp->tcp_header_len = sizeof(tcphdr);
    }
    tp->rcv_nxt = cb->seq + 1;
    tp->copied_seq = tp->rcv_nxt;
    tp->rcv_wup = tp->rcv_nxt;
    tp->snd_wnd = be16_to_cpu(th->window);
    tp->max_window = tp->snd_wnd;
    tp->snd_wl1 = cb->seq;
    if ((tp->ecn_flags & TCP_ECN_OK) && (!(th->flags & TCPHDR_ECE) || !(th->flags & TCPHDR_CWR)))
      tp->ecn_flags &= (u8)~TCP_ECN_OK;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
    tcp_initialize_rcv_mss(sk);
    (void)tcp_resend_syn_as_synack(sk);
    __kfree_skb(skb);
    return 0;
  }

  tcp_options_undo(tp, saved_clamp);
  __kfree_skb(skb);
  return 0;
}

}  // namespace

void tcp_connect_complete(sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);

  tcp_set_state(sk, TCP_ESTABLISHED);
  if (skb) icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
  (void)icsk->icsk_af_ops->rebuild_header(sk);
  tcp_metrics_init_socket(sk);
  tcp_ca_start(sk);
  tp->lsndtime = tcp_time_stamp();
  tcp_rcv_space_init(sk);
  if (sock_flag(sk, SOCK_KEEPOPEN)) inet_csk_reset_keepalive_timer(sk, tcp_keepalive_idle(tp));

  // The prediction word cannot hold a scaled window before the first
  // window update: the fast path waits for it.
  if (!tp->rx_opt.snd_wscale)
    __tcp_fast_path_on(tp, tp->snd_wnd);
  else
    tp->pred_flags = cpu_to_be32(0);

  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->sk_state_change(sk);
    tcp_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
  }
}

int tcp_rcv_state_process(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  const tcphdr *th = tcp_hdr(skb);
  const tcp_segment_cb *cb = TCP_SKB_CB(skb);
  bool queued = false;

  tp->rx_opt.saw_tstamp = 0;

  switch (sk->sk_state) {
    case TCP_CLOSE:
      goto discard;

    case TCP_LISTEN:
      if (th->flags & TCPHDR_ACK) return 1;
      if ((th->flags & TCPHDR_RST) || !(th->flags & TCPHDR_SYN) || (th->flags & TCPHDR_FIN)) goto discard;
      if (icsk->icsk_af_ops->conn_request(sk, skb) < 0) return 1;
      // The request may hold the SYN (an IPv6 listener latches it for its
      // child's packet options): drop only this reference.
      consume_skb(skb);
      return 0;

    case TCP_SYN_SENT: {
      int res = tcp_rcv_synsent_state_process(sk, skb, th);
      if (res >= 0) return res;
      tcp_urgent_process(sk, skb, th);
      __kfree_skb(skb);
      tcp_send_check(sk);
      return 0;
    }
  }

  {
    request_sock *req = tp->fastopen_rsk;
    if (req) {
      WARN_ON_ONCE_AT(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1, "net/ipv4/tcp_input", 5821);
      if (!tcp_check_req(sk, skb, req, true)) goto discard;
    }

    if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) goto discard;
    if (!tcp_segment_validate(sk, skb, th)) return 0;

    bool acceptable = tcp_ack_process(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) > 0;

    switch (sk->sk_state) {
      case TCP_SYN_RECV:
        if (!acceptable) return 1;
        if (!tp->srtt_us) tcp_synack_rtt_sample(sk, req);
        if (req) {
          // The fast-open child's handshake ends; its SYN-ACK resends
          // count as this connection's retransmissions.
          tp->total_retrans = req->num_retrans;
          reqsk_fastopen_detach(sk, req, false);
        } else {
          (void)icsk->icsk_af_ops->rebuild_header(sk);
          tcp_ca_start(sk);
          tcp_mtup_init(sk);
          tp->copied_seq = tp->rcv_nxt;
          tcp_rcv_space_init(sk);
        }
        tcp_set_state(sk, TCP_ESTABLISHED);
        sk->sk_state_change(sk);
        tcp_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
        tp->snd_una = cb->ack_seq;
        tp->snd_wnd = (u32)be16_to_cpu(th->window) << tp->rx_opt.snd_wscale;
        tp->snd_wl1 = cb->seq;
        if (tp->rx_opt.tstamp_ok) tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
        if (req)
          tcp_rto_rearm(sk);
        else
          tcp_metrics_init_socket(sk);
        tcp_pacing_rate_set(sk);
        tp->lsndtime = tcp_time_stamp();
        tcp_initialize_rcv_mss(sk);
        __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
        break;

      case TCP_FIN_WAIT1: {
        if (req) {
          // Our FIN went out before the fast-open handshake finished.
          if (!acceptable) return 1;
          reqsk_fastopen_detach(sk, req, false);
          tcp_rto_rearm(sk);
        }
        if (tp->snd_una != tp->write_seq) break;

        tcp_set_state(sk, TCP_FIN_WAIT2);
        sk->sk_shutdown |= SEND_SHUTDOWN;
        tcp_route_confirm(sk);

        if (!sock_flag(sk, SOCK_DEAD)) {
          // A lingering close waits for this.
          sk->sk_state_change(sk);
          break;
        }
        if (tp->linger2 < 0 ||
            (cb->end_seq != cb->seq && after(cb->end_seq - (th->flags & TCPHDR_FIN ? 1 : 0), tp->rcv_nxt))) {
          // An orphan that gets new data (or may not linger) is reset.
          tcp_done(sk);
          return 1;
        }
        int tmo = tcp_fin_wait2_lifetime(sk);
        if (tmo > (int)TCP_TIMEWAIT_LEN) {
          inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - (int)TCP_TIMEWAIT_LEN));
        } else if ((th->flags & TCPHDR_FIN) || sock_owned_by_user(sk)) {
          // A FIN is still to be processed here, or the owner holds the
          // socket: the time-wait move must wait for the timer.
          inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
        } else {
          tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
          goto discard;
        }
        break;
      }

      case TCP_CLOSING:
        if (tp->snd_una == tp->write_seq) {
          tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
          goto discard;
        }
        break;

      case TCP_LAST_ACK:
        if (tp->snd_una == tp->write_seq) {
          tcp_metrics_update_on_close(sk);
          tcp_done(sk);
          goto discard;
        }
        break;
    }
  }

  tcp_urgent_process(sk, skb, th);

  switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
      // The peer's FIN was taken: only a retransmission reaching back
      // before it goes on.
      if (!before(cb->seq, tp->rcv_nxt)) break;
      [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
      // Data after the user shut the receiving side has nobody to read
      // it: the peer must learn so.
      if ((sk->sk_shutdown & RCV_SHUTDOWN) && cb->end_seq != cb->seq &&
          after(cb->end_seq - (th->flags & TCPHDR_FIN ? 1 : 0), tp->rcv_nxt)) {
        tcp_reset_received(sk);
        return 1;
      }
      [[fallthrough]];
    case TCP_ESTABLISHED:
      tcp_data_enqueue(sk, skb);
      queued = true;
      break;
  }

  if (sk->sk_state != TCP_CLOSE) {
    tcp_send_check(sk);
    if (inet_csk_ack_scheduled(sk)) tcp_ack_now_or_delay(sk, true);
  }

  if (!queued) {
  discard:
    __kfree_skb(skb);
  }
  return 0;
}

void tcp_fin(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);

  inet_csk_schedule_ack(sk);
  sk->sk_shutdown |= RCV_SHUTDOWN;
  sock_set_flag(sk, SOCK_DONE);

  switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
      tcp_set_state(sk, TCP_CLOSE_WAIT);
      // The ACK of the FIN may ride on the program's reply.
      inet_csk(sk)->icsk_ack.pingpong = 1;
      break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
      // A retransmitted FIN.
      break;
    case TCP_FIN_WAIT1:
      // Simultaneous close.
      tcp_send_ack(sk);
      tcp_set_state(sk, TCP_CLOSING);
      break;
    case TCP_FIN_WAIT2:
      tcp_send_ack(sk);
      tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
      break;
    default:
      printk(KERN_ERR "TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
      break;
  }

  // Nothing after a FIN can be valid.
  (void)tcp_ofo_purge(sk);
  if (tp->rx_opt.sack_ok) {
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.dsack = 0;
  }
  sk_mem_reclaim(sk);

  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->sk_state_change(sk);
    if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
      tcp_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
    else
      tcp_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
  }
}
