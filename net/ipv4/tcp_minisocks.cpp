// TCP's rules for segments that reach the two small sockets standing in
// for a connection: a request between SYN and handshake completion, and a
// time-wait socket after an active close. Also the child socket an
// accepted connection becomes, and the move of a closing connection into
// time-wait. Both address families use these.
#include <veska/dst.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ip_fib.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/module.h>
#include <veska/request_sock.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_input.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_output.h>
#include <veska/tcp_recovery.h>
#include <veska/tcp_timer.h>
#include <veska/timekeeping.h>

namespace {

// An ACK to an out-of-window segment, unless they come too fast.
tcp_tw_status tcp_timewait_oow_ack(inet_timewait_sock *tw, const skbuff *skb) {
  if (!tcp_oow_ack_limited(skb, &tcp_twsk(tw_to_sk(tw))->tw_last_oow_ack_time)) return TCP_TW_ACK;
  inet_twsk_put(tw);
  return TCP_TW_SUCCESS;
}

// Time-wait recycling needs the peer's last timestamp kept beyond the
// time-wait socket.
bool tcp_tw_recycle_ok(inet_timewait_sock *tw) {
  return tcp_death_row.sysctl_tw_recycle && tcp_twsk(tw_to_sk(tw))->tw_ts_recent_stamp &&
         tcp_metrics_tw_remember_stamp(tw);
}

}  // namespace

tcp_tw_status tcp_timewait_state_process(inet_timewait_sock *tw, skbuff *skb, const tcphdr *th) {
  tcp_timewait_sock *tcptw = tcp_twsk(tw_to_sk(tw));
  const tcp_segment_cb *cb = TCP_SKB_CB(skb);
  tcp_rx_options tmp_opt = {};
  bool paws_reject = false;

  if (__tcp_hdrlen(th) > sizeof(tcphdr) && tcptw->tw_ts_recent_stamp) {
    tcp_parse_options(skb, &tmp_opt, 0, nullptr);
    if (tmp_opt.saw_tstamp) {
      tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
      tmp_opt.ts_recent = tcptw->tw_ts_recent;
      tmp_opt.ts_recent_stamp = (s32)tcptw->tw_ts_recent_stamp;
      paws_reject = tcp_paws_reject(&tmp_opt, tcp_flag(th, TCPHDR_RST));
    }
  }

  if (tw->tw_substate == TCP_FIN_WAIT2) {
    // Our FIN was acknowledged; the peer may still send until its own.
    if (paws_reject ||
        !tcp_in_window(cb->seq, cb->end_seq, tw->tw_rcv_nxt, tw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
      return tcp_timewait_oow_ack(tw, skb);
    if (tcp_flag(th, TCPHDR_RST)) {
      inet_twsk_deschedule_put(tw);
      return TCP_TW_SUCCESS;
    }
    if (tcp_flag(th, TCPHDR_SYN) && !before(cb->seq, tw->tw_rcv_nxt)) {
      inet_twsk_deschedule_put(tw);
      return TCP_TW_RST;
    }
    if (!tcp_flag(th, TCPHDR_ACK) || !after(cb->end_seq, tw->tw_rcv_nxt) || cb->end_seq == cb->seq) {
      inet_twsk_put(tw);
      return TCP_TW_SUCCESS;
    }
    // Data after the half-close has no reader left: refuse it.
    if (!tcp_flag(th, TCPHDR_FIN) || cb->end_seq != tw->tw_rcv_nxt + 1) {
      inet_twsk_deschedule_put(tw);
      return TCP_TW_RST;
    }
    tw->tw_substate = TCP_TIME_WAIT;
    tw->tw_rcv_nxt = cb->end_seq;
    if (tmp_opt.saw_tstamp) {
      tcptw->tw_ts_recent_stamp = (long)get_seconds();
      tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
    }
    inet_twsk_reschedule(tw, tcp_tw_recycle_ok(tw) ? tw->tw_timeout : (int)TCP_TIMEWAIT_LEN);
    return TCP_TW_ACK;
  }

  // TIME-WAIT proper.
  if (!paws_reject && cb->seq == tw->tw_rcv_nxt && (cb->seq == cb->end_seq || tcp_flag(th, TCPHDR_RST))) {
    // In sequence: a reset ends the wait, unless time-wait assassination
    // is refused.
    if (tcp_flag(th, TCPHDR_RST) && !sysctl_tcp_rfc1337) {
      inet_twsk_deschedule_put(tw);
      return TCP_TW_SUCCESS;
    }
    inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
    if (tmp_opt.saw_tstamp) {
      tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
      tcptw->tw_ts_recent_stamp = (long)get_seconds();
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
  }

  // A new connection on the tuple, provably newer than the old one: its
  // sequence space starts well past anything the old one used.
  if (tcp_flag(th, TCPHDR_SYN) && !tcp_flag(th, TCPHDR_RST) && !tcp_flag(th, TCPHDR_ACK) && !paws_reject &&
      (after(cb->seq, tw->tw_rcv_nxt) ||
       (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
    u32 isn = tw->tw_snd_nxt + 65535 + 2;
    if (isn == 0) isn++;
    TCP_SKB_CB(skb)->tcp_tw_isn = isn;
    return TCP_TW_SYN;
  }

  if (tcp_flag(th, TCPHDR_RST)) {
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
  }
  if (paws_reject || tcp_flag(th, TCPHDR_ACK)) inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
  return tcp_timewait_oow_ack(tw, skb);
}

void tcp_openreq_init_rwin(request_sock *req, const sock *sk_listener, const dst_entry *dst) {
  inet_request_sock *ireq = inet_rsk(req);
  const tcp_sock *tp = tcp_sk(sk_listener);
  int full_space = tcp_full_space(sk_listener);
  u32 mss = dst_metric_advmss(dst);
  if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss) mss = tp->rx_opt.user_mss;

  req->rsk_window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
  if ((sk_listener->sk_userlocks & SOCK_RCVBUF_LOCK) &&
      (req->rsk_window_clamp > (u32)full_space || req->rsk_window_clamp == 0))
    req->rsk_window_clamp = (u32)full_space;

  u8 rcv_wscale = 0;
  tcp_select_initial_window(full_space, mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0), &req->rsk_rcv_wnd,
                            &req->rsk_window_clamp, ireq->wscale_ok, &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
  ireq->rcv_wscale = rcv_wscale;
}

void tcp_ca_openreq_child(sock *sk, const dst_entry *dst) {
  inet_connection_sock *icsk = inet_csk(sk);
  bool ca_got_dst = false;
  if (u32 key = dst_metric(dst, RTAX_CC_ALGO)) {
    const tcp_congestion_ops *ca = tcp_ca_lookup_key(key);
    if (ca && try_module_get(ca->owner)) {
      icsk->icsk_ca_dst_locked = dst_metric_locked(dst, RTAX_CC_ALGO);
      icsk->icsk_ca_ops = ca;
      ca_got_dst = true;
    }
  }
  // An algorithm the listener's owner chose is kept when it can be pinned.
  if (!ca_got_dst && (!icsk->icsk_ca_setsockopt || !icsk->icsk_ca_ops || !try_module_get(icsk->icsk_ca_ops->owner)))
    tcp_ca_assign(sk);
  tcp_ca_state_set(sk, TCP_CA_OPEN);
}

sock *tcp_create_openreq_child(const sock *sk, request_sock *req, skbuff *skb) {
  sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
  if (!newsk) return nullptr;

  const inet_request_sock *ireq = inet_rsk(req);
  const tcp_request_sock *treq = tcp_rsk(req);
  inet_connection_sock *newicsk = inet_csk(newsk);
  tcp_sock *newtp = tcp_sk(newsk);

  newtp->pred_flags = be32{0};
  newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
  newtp->segs_in = 1;
  newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;

  skb_queue_head_init(&newtp->ucopy.prequeue);
  newtp->ucopy.task = nullptr;
  newtp->ucopy.len = 0;
  newtp->ucopy.memory = 0;
  INIT_LIST_HEAD(&newtp->tsq_node);

  newtp->snd_wl1 = treq->rcv_isn;
  newtp->srtt_us = 0;
  newtp->mdev_us = TCP_RTO_INIT_MDEV_US;
  for (tcp_rtt_sample &s : newtp->rtt_min) s = {~0u, ~0u};
  newicsk->icsk_rto = TCP_TIMEOUT_INIT;

  newtp->packets_out = 0;
  newtp->retrans_out = 0;
  newtp->sacked_out = 0;
  newtp->fackets_out = 0;
  newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  newtp->do_early_retrans = sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 &&
                            !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
  newtp->tlp_high_seq = 0;
  newtp->lsndtime = treq->snt_synack_tick;
  newtp->last_oow_ack_time = 0;
  newtp->total_retrans = req->num_retrans;

  newtp->snd_cwnd = TCP_INIT_CWND;
  newtp->snd_cwnd_cnt = 0;
  tcp_xmit_timers_init(newsk);
  skb_queue_head_init(&newtp->out_of_order_queue);
  newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;

  newtp->rx_opt.saw_tstamp = 0;
  newtp->rx_opt.dsack = 0;
  newtp->rx_opt.num_sacks = 0;
  newtp->urg_data = 0;

  if (sock_flag(newsk, SOCK_KEEPOPEN)) inet_csk_reset_keepalive_timer(newsk, tcp_keepalive_idle(newtp));

  newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
  newtp->rx_opt.sack_ok = ireq->sack_ok;
  if (newtp->rx_opt.sack_ok && sysctl_tcp_fack) newtp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
  newtp->window_clamp = req->rsk_window_clamp;
  newtp->rcv_ssthresh = req->rsk_rcv_wnd;
  newtp->rcv_wnd = req->rsk_rcv_wnd;
  newtp->rx_opt.wscale_ok = ireq->wscale_ok;
  if (newtp->rx_opt.wscale_ok) {
    newtp->rx_opt.snd_wscale = ireq->snd_wscale;
    newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
  } else {
    newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
    if (newtp->window_clamp > 65535) newtp->window_clamp = 65535;
  }
  newtp->snd_wnd = (u32)be16_to_cpu(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
  newtp->max_window = newtp->snd_wnd;

  if (newtp->rx_opt.tstamp_ok) {
    newtp->rx_opt.ts_recent = req->ts_recent;
    newtp->rx_opt.ts_recent_stamp = (s32)get_seconds();
    newtp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
  } else {
    newtp->rx_opt.ts_recent_stamp = 0;
    newtp->tcp_header_len = sizeof(tcphdr);
  }
  newtp->tsoffset = 0;
  if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
    newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
  newtp->rx_opt.mss_clamp = req->mss;
  newtp->ecn_flags = ireq->ecn_ok ? TCP_ECN_OK : 0;
  newtp->fastopen_rsk = nullptr;
  newtp->syn_data_acked = 0;
  newtp->rack.mstamp = {0, 0};
  newtp->rack.advanced = 0;
  return newsk;
}

sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, bool fastopen) {
  const tcphdr *th = tcp_hdr(skb);
  const tcp_segment_cb *cb = TCP_SKB_CB(skb);
  tcp_request_sock *treq = tcp_rsk(req);
  u8 flg = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
  tcp_rx_options tmp_opt = {};
  bool paws_reject = false;

  if (__tcp_hdrlen(th) > sizeof(tcphdr)) {
    tcp_parse_options(skb, &tmp_opt, 0, nullptr);
    if (tmp_opt.saw_tstamp) {
      // The request keeps no time of its TS.Recent; each SYN-ACK timeout
      // doubled the wait, so this many seconds at least have passed.
      tmp_opt.ts_recent = req->ts_recent;
      tmp_opt.ts_recent_stamp = (s32)(get_seconds() - (1u << req->num_timeout));
      paws_reject = tcp_paws_reject(&tmp_opt, tcp_flag(th, TCPHDR_RST));
    }
  }

  // A retransmitted SYN: the SYN-ACK was lost.
  if (cb->seq == treq->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
    if (!tcp_oow_ack_limited(skb, &treq->last_oow_ack_time) && !inet_rtx_syn_ack(sk, req)) {
      u32 wait = TCP_TIMEOUT_INIT << req->num_timeout;
      unsigned long expires = jiffies + (wait < TCP_RTO_MAX ? wait : TCP_RTO_MAX);
      if (!fastopen)
        mod_timer_pending(&req->rsk_timer, expires);
      else
        req->rsk_timer.expires = expires;
    }
    return nullptr;
  }

  // An ACK of something we never sent: the listener answers with a reset.
  if ((flg & TCPHDR_ACK) && !fastopen && cb->ack_seq != treq->snt_isn + 1) return sk;

  if (paws_reject || !tcp_in_window(cb->seq, cb->end_seq, treq->rcv_nxt, treq->rcv_nxt + req->rsk_rcv_wnd)) {
    if (!(flg & TCPHDR_RST)) req->rsk_ops->send_ack(sk, skb, req);
    return nullptr;
  }

  if (tmp_opt.saw_tstamp && !after(cb->seq, treq->rcv_nxt)) req->ts_recent = tmp_opt.rcv_tsval;
  // The SYN lies outside the window: only what follows it counts.
  if (cb->seq == treq->rcv_isn) flg &= (u8)~TCPHDR_SYN;
  if (flg & (TCPHDR_RST | TCPHDR_SYN)) goto embryonic_reset;
  if (!(flg & TCPHDR_ACK)) return nullptr;
  if (fastopen) return sk;

  if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept && cb->end_seq == treq->rcv_isn + 1) {
    // A bare ACK while accept is deferred: wait for data.
    inet_rsk(req)->acked = 1;
    return nullptr;
  }

  {
    bool own_req = false;
    sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
    if (child) {
      tcp_synack_rtt_sample(child, req);
      return inet_csk_complete_hashdance(sk, child, req, own_req);
    }
  }
  // No room in the accept queue: the peer will retransmit its ACK.
  if (!sysctl_tcp_abort_on_overflow) {
    inet_rsk(req)->acked = 1;
    return nullptr;
  }

embryonic_reset:
  if (!(flg & TCPHDR_RST)) {
    req->rsk_ops->send_reset(sk, skb);
  } else if (fastopen) {
    reqsk_fastopen_detach(sk, req, true);
    tcp_reset_received(sk);
  }
  if (!fastopen) inet_csk_reqsk_queue_drop(sk, req);
  return nullptr;
}

int tcp_child_process(sock *parent, sock *child, skbuff *skb) {
  int ret = 0;
  const u8 state = child->sk_state;
  tcp_sk(child)->segs_in += tcp_skb_pcount(skb) ? tcp_skb_pcount(skb) : 1;
  // The child comes owned by its clone lock (sk_clone_lock): it is ours
  // to process, and a program that took it from the accept queue waits
  // for that lock.
  ret = tcp_rcv_state_process(child, skb);
  // The handshake completed: wake accept().
  if (state == TCP_SYN_RECV && child->sk_state != state) parent->sk_data_ready(parent);
  child->sk_lock.owned = 0;
  if (waitqueue_active(&child->sk_lock.wq)) wake_up(&child->sk_lock.wq);
  sock_put(child);
  return ret;
}

void tcp_enter_time_wait(sock *sk, int state, int timeo) {
  const inet_connection_sock *icsk = inet_csk(sk);
  const tcp_sock *tp = tcp_sk(sk);
  bool recycle_ok = false;
  if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp) recycle_ok = tcp_metrics_remember_stamp(sk);

  if (inet_timewait_sock *tw = inet_twsk_alloc(sk, &tcp_death_row, state)) {
    tcp_timewait_sock *tcptw = tcp_twsk(tw_to_sk(tw));
    const int rto = (int)((icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1));
    if (inet_sk(sk)->transparent) tw->tw_flags |= TW_TRANSPARENT;
    tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
    tw->tw_rcv_nxt = tp->rcv_nxt;
    tw->tw_snd_nxt = tp->snd_nxt;
    s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    tcptw->tw_rcv_wnd = win > 0 ? (u32)win : 0;
    tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
    tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
    tcptw->tw_ts_offset = tp->tsoffset;
    tcptw->tw_last_oow_ack_time = 0;

    if (timeo < rto) timeo = rto;
    if (recycle_ok) {
      tw->tw_timeout = rto;
    } else {
      tw->tw_timeout = TCP_TIMEWAIT_LEN;
      if (state == TCP_TIME_WAIT) timeo = TCP_TIMEWAIT_LEN;
    }
    inet_twsk_schedule(tw, timeo);
    __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
    inet_twsk_put(tw);
  }
  // Without a time-wait socket (at the limit, or no memory) the
  // connection simply closes.
  tcp_metrics_update_on_close(sk);
  tcp_done(sk);
}
