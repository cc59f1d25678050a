// Segments that do not come from the user's data stream: the SYN of an
// active open (with fast-open data), the SYN-ACK of a request, bare ACKs
// now or delayed, window and keepalive probes, the FIN and the reset; and
// the choice of the initial receive window.
#include <veska/tcp_output.h>

#include <veska/div64.h>
#include <veska/dst.h>
#include <veska/inet_connection_sock.h>
#include <veska/ip_fib.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netns_ipv4.h>
#include <veska/module.h>
#include <veska/prandom.h>
#include <veska/rcupdate.h>
#include <veska/request_sock.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/uio.h>
#include <veska/net.h>

#include "tcp_output_internal.h"

void tcp_init_control_segment(skbuff *skb, u32 seq, u8 flags) {
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum = 0;
  tcp_segment_cb *tcb = TCP_SKB_CB(skb);
  tcb->tcp_flags = flags;
  tcb->sacked = 0;
  tcp_skb_pcount_set(skb, 1);
  tcb->tcp_gso_size = 0;
  tcb->seq = seq;
  if (flags & (TCPHDR_SYN | TCPHDR_FIN)) seq++;
  tcb->end_seq = seq;
}

// A buffer for a segment without payload, room for every header in front.
static skbuff *alloc_control_segment(gfp_t gfp, bool fclone) {
  skbuff *skb = fclone ? alloc_skb_fclone(MAX_TCP_HEADER, gfp) : alloc_skb(MAX_TCP_HEADER, gfp);
  if (skb) skb_reserve(skb, MAX_TCP_HEADER);
  return skb;
}

// Atomic, but a socket serving the memory reserves may still use them.
static gfp_t atomic_for(const sock *sk) { return gfp_atomic | (sk->sk_allocation & gfp_memalloc); }

void tcp_force_charge(sock *sk, int size) {
  if (size <= sk->sk_forward_alloc) return;
  int pages = (size + 4095) / 4096;
  sk->sk_forward_alloc += pages * 4096;
  __atomic_add_fetch(&tcp_memory_allocated, (long)pages, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Initial receive window.

u32 tcp_initial_rwnd_segments(u32 mss) {
  if (mss > 1460) {
    u32 segs = 29200 / mss;
    return segs > 2 ? segs : 2;
  }
  return 20;
}

void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok, u8 *rcv_wscale,
                               u32 init_rcv_wnd) {
  if (space < 0) space = 0;
  if (*window_clamp == 0) *window_clamp = 65535u << 14;
  u32 sp = (u32)space < *window_clamp ? (u32)space : *window_clamp;
  if (mss && sp > mss) sp = sp / mss * mss;
  *rcv_wnd = sysctl_tcp_workaround_signed_windows && sp > 32767 ? 32767 : sp;
  *rcv_wscale = 0;
  if (wscale_ok) {
    u32 s = (u32)(sysctl_tcp_rmem[2] > sysctl_rmem_max ? sysctl_tcp_rmem[2] : sysctl_rmem_max);
    if (s > *window_clamp) s = *window_clamp;
    while (s > 65535 && *rcv_wscale < 14) {
      s >>= 1;
      (*rcv_wscale)++;
    }
  }
  if (mss > (1u << *rcv_wscale)) {
    u32 segs = init_rcv_wnd ? init_rcv_wnd : tcp_initial_rwnd_segments(mss);
    if (*rcv_wnd > segs * mss) *rcv_wnd = segs * mss;
  }
  u32 top = 65535u << *rcv_wscale;
  if (*window_clamp > top) *window_clamp = top;
}

// ---------------------------------------------------------------------------
// Active open.

void tcp_queue_syn_segment(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_segment_cb *tcb = TCP_SKB_CB(skb);
  tcb->end_seq += skb->len;
  __skb_queue_tail(&sk->sk_write_queue, skb);
  sk->sk_wmem_queued += (int)skb->truesize;
  sk_mem_charge(sk, (int)skb->truesize);
  tp->write_seq = tcb->end_seq;
  // The SYN is out from now on: ACK processing takes it off the count.
  tp->packets_out += tcp_skb_pcount(skb);
}

// A route may name the congestion control of its connections, and lock it.
static void ca_from_route(sock *sk, const dst_entry *dst) {
  inet_connection_sock *icsk = inet_csk(sk);
  u32 key = dst_metric(dst, RTAX_CC_ALGO);
  if (!key) return;
  rcu_read_guard g;
  tcp_congestion_ops *ca = tcp_ca_lookup_key(key);
  if (!ca || !try_module_get(ca->owner)) return;
  if (icsk->icsk_ca_ops) module_put(icsk->icsk_ca_ops->owner);
  icsk->icsk_ca_dst_locked = dst_metric_locked(dst, RTAX_CC_ALGO);
  icsk->icsk_ca_ops = ca;
}

static void connect_init(sock *sk) {
  dst_entry *dst = sk->sk_dst_cache;
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);

  tp->tcp_header_len = (u16)(20 + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0));
  if (tp->rx_opt.user_mss) tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
  tp->max_window = 0;
  tcp_mtup_init(sk);
  tcp_sync_mss(sk, dst_mtu(dst));
  ca_from_route(sk, dst);
  if (!tp->window_clamp) tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
  tp->advmss = (u16)dst_metric_advmss(dst);
  if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss) tp->advmss = tp->rx_opt.user_mss;
  tcp_initialize_rcv_mss(sk);

  u32 full = (u32)tcp_full_space(sk);
  if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (tp->window_clamp > full || tp->window_clamp == 0))
    tp->window_clamp = full;
  u8 rcv_wscale;
  tcp_select_initial_window((int)full, tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - 20 : 0),
                            &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling, &rcv_wscale,
                            dst_metric(dst, RTAX_INITRWND));
  tp->rx_opt.rcv_wscale = rcv_wscale & 0xf;
  tp->rcv_ssthresh = tp->rcv_wnd;

  sk->sk_err = 0;
  sock_reset_flag(sk, SOCK_DONE);
  tp->snd_wnd = 0;
  tp->snd_wl1 = 0;
  tp->snd_una = tp->write_seq;
  tp->snd_sml = tp->write_seq;
  tp->snd_up = tp->write_seq;
  tp->snd_nxt = tp->write_seq;
  if (!tp->repair)
    tp->rcv_nxt = 0;
  else
    tp->rcv_tstamp = tcp_time_stamp();
  tp->rcv_wup = tp->rcv_nxt;
  tp->copied_seq = tp->rcv_nxt;
  icsk->icsk_rto = TCP_TIMEOUT_INIT;
  icsk->icsk_retransmits = 0;
  tcp_retrans_counters_clear(sk);
}

static void ecn_send_syn(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  dst_entry *dst = sk->sk_dst_cache;
  bool needs_ecn = tcp_ca_needs_ecn(sk);
  bool use_ecn = init_net.ipv4.sysctl_tcp_ecn == 1 || needs_ecn || (dst && dst_feature(dst, RTAX_FEATURE_ECN));
  tp->ecn_flags = 0;
  if (use_ecn) {
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
    tp->ecn_flags = TCP_ECN_OK;
    if (needs_ecn) {
      inet_sock *inet = inet_sk(sk);
      inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
    }
  }
}

// The SYN of a fast-open connect: data from the user's message rides in a
// second buffer queued right after the SYN and sent together with it.
static int send_fastopen_syn(sock *sk, skbuff *syn) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_fastopen_send_request *fo = tp->fastopen_req;
  int syn_loss = 0, err = 0;
  unsigned long last_syn_loss = 0;
  bool plain = false;

  tp->rx_opt.mss_clamp = tp->advmss;
  tcp_metrics_fastopen_get(sk, &tp->rx_opt.mss_clamp, &fo->cookie, &syn_loss, &last_syn_loss);

  // Recent SYN losses suggest a middlebox that drops SYNs with data.
  if (syn_loss > 1 && time_before(jiffies, last_syn_loss + (6000ul << syn_loss))) {
    fo->cookie.len = -1;
    plain = true;
  } else if (sysctl_tcp_fastopen & 0x4) {
    fo->cookie.len = -1;
  } else if (fo->cookie.len <= 0) {
    plain = true;
  }

  if (!plain) {
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp) tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    inet_connection_sock *icsk = inet_csk(sk);
    int mss = (int)icsk->icsk_pmtu_cookie - icsk->icsk_af_ops->net_header_len - 20;
    dst_entry *dst = sk->sk_dst_cache;
    if (icsk->icsk_af_ops->net_frag_header_len && dst && dst_feature(dst, RTAX_FEATURE_ALLFRAG))
      mss -= icsk->icsk_af_ops->net_frag_header_len;
    if (mss > tp->rx_opt.mss_clamp) mss = tp->rx_opt.mss_clamp;
    mss -= icsk->icsk_ext_hdr_len;
    if (mss < 48) mss = 48;
    int space = mss - (int)MAX_TCP_OPTION_SPACE;
    if (space > (int)fo->size) space = (int)fo->size;
    if (space > 3600) space = 3600;  // at most the linear part of one buffer

    skbuff *data = tcp_alloc_send_buffer(sk, space, sk->sk_allocation, false);
    if (!data) {
      plain = true;
    } else {
      memcpy(data->control_block, syn->control_block, sizeof(data->control_block));
      data->ip_summed = CHECKSUM_PARTIAL;
      size_t copied = space > 0 ? copy_from_iter(skb_put(data, (unsigned)space), (size_t)space, &fo->data->msg_iter) : 0;
      if (copied == 0) {
        kfree_skb(data);
        plain = true;
      } else {
        if ((int)copied != space) {
          skb_trim(data, (unsigned)copied);
          space = (int)copied;
        }
        // Everything asked for went into the SYN: the send call is done with the message.
        if ((u32)copied == fo->size) fo->data = nullptr;
        fo->copied = (s32)copied;
        tcp_queue_syn_segment(sk, data);
        err = tcp_transmit_segment(sk, data, 1, sk->sk_allocation);
        *tcp_skb_stamp(syn) = *tcp_skb_stamp(data);
        // What follows the SYN is ordinary data once the SYN is acknowledged.
        TCP_SKB_CB(data)->seq++;
        TCP_SKB_CB(data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
        if (!err) {
          tp->syn_data = fo->copied > 0;
          fo->cookie.len = -1;
          return 0;
        }
        plain = true;
      }
    }
  }

  // A plain SYN that asks for a cookie.
  if (fo->cookie.len > 0) fo->cookie.len = 0;
  err = tcp_transmit_segment(sk, syn, 1, sk->sk_allocation);
  if (err) tp->syn_fastopen = 0;
  // Retransmitted SYNs carry no fast-open option.
  fo->cookie.len = -1;
  return err;
}

int tcp_connect(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  connect_init(sk);
  if (tp->repair) {
    tcp_connect_complete(sk, nullptr);
    return 0;
  }
  skbuff *buff = tcp_alloc_send_buffer(sk, 0, sk->sk_allocation, true);
  if (!buff) return -132;
  tcp_init_control_segment(buff, tp->write_seq++, TCPHDR_SYN);
  tp->retrans_stamp = tcp_time_stamp();
  tcp_queue_syn_segment(sk, buff);
  ecn_send_syn(sk, buff);
  int err = tp->fastopen_req ? send_fastopen_syn(sk, buff) : tcp_transmit_segment(sk, buff, 1, sk->sk_allocation);
  if (err == -146) return err;
  // A SYN the device could not take now goes out with the first retransmission.
  tp->snd_nxt = tp->write_seq;
  tp->pushed_seq = tp->write_seq;
  tcp_arm_write_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto);
  return 0;
}

// ---------------------------------------------------------------------------
// SYN-ACKs.

skbuff *tcp_make_synack(const sock *sk, dst_entry *dst, request_sock *req, tfo_cookie *foc, bool attach_req) {
  inet_request_sock *ireq = inet_rsk(req);
  tcp_request_sock *treq = tcp_rsk(req);
  const tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = alloc_control_segment(gfp_atomic, false);
  if (!skb) {
    dst_release(dst);
    return nullptr;
  }
  if (attach_req) {
    // A request is not a full socket: it is held by reference, not by its
    // write allocation.
    skb->sk = req_to_sk(req);
    skb->destructor = sock_edemux;
    sock_hold(req_to_sk(req));
  } else {
    skb_set_owner_w(skb, (sock *)sk);
  }
  skb_dst_set(skb, dst);

  u32 mss = dst_metric_advmss(dst);
  if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss) mss = tp->rx_opt.user_mss;

  tcp_send_stamp *stamp = tcp_skb_stamp(skb);
  if (req->cookie_ts) {
    stamp->us = (u32)div_u64(sched_clock(), 1000);
    stamp->ticks = syncookie_timestamp_encode(req);
  } else {
    tcp_skb_stamp_now(skb);
  }
  skb->l4_hash = 1;
  skb->sw_hash = 0;
  skb->hash = treq->txhash;

  tcp_option_set opts;
  memset(&opts, 0, sizeof(opts));
  unsigned remaining = MAX_TCP_OPTION_SPACE;
  opts.mss = (u16)mss;
  remaining -= TCPOLEN_MSS_ALIGNED;
  if (ireq->wscale_ok) {
    opts.ws = (u8)ireq->rcv_wscale;
    opts.options |= OPTION_WSCALE;
    remaining -= TCPOLEN_WSCALE_ALIGNED;
  }
  if (ireq->tstamp_ok) {
    opts.options |= OPTION_TS;
    opts.tsval = stamp->ticks;
    opts.tsecr = req->ts_recent;
    remaining -= TCPOLEN_TSTAMP_ALIGNED;
  }
  if (ireq->sack_ok) {
    opts.options |= OPTION_SACK_ADVERTISE;
    if (!ireq->tstamp_ok) remaining -= TCPOLEN_SACKPERM_ALIGNED;
  }
  if (foc && foc->len >= 0) {
    unsigned need = ((unsigned)foc->len + (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE) + 3) & ~3u;
    if (remaining >= need) {
      opts.options |= OPTION_FAST_OPEN_COOKIE;
      opts.fastopen_cookie = foc;
      remaining -= need;
    }
  }
  unsigned header_len = 20 + MAX_TCP_OPTION_SPACE - remaining;
  skb_push(skb, header_len);
  skb_reset_transport_header(skb);
  tcphdr *th = (tcphdr *)skb->data;
  memset(th, 0, sizeof(*th));
  th->flags = TCPHDR_SYN | TCPHDR_ACK;
  if (ireq->ecn_ok) th->flags |= TCPHDR_ECE;
  th->source = cpu_to_be16(ireq->ir_num);
  th->dest = ireq->ir_rmt_port;
  tcp_init_control_segment(skb, treq->snt_isn, TCPHDR_SYN | TCPHDR_ACK);
  th->seq = cpu_to_be32(TCP_SKB_CB(skb)->seq);
  th->ack_seq = cpu_to_be32(treq->rcv_nxt);
  th->window = cpu_to_be16((u16)(req->rsk_rcv_wnd < 65535 ? req->rsk_rcv_wnd : 65535));
  tcp_write_options((u8 *)(th + 1), nullptr, &opts);
  tcp_set_doff(th, header_len / 4);
  skb->timestamp = 0;
  return skb;
}

int tcp_rtx_synack(const sock *sk, request_sock *req) {
  const tcp_request_sock_af_ops *af_ops = tcp_rsk(req)->af_specific;
  // A new path hash: the old one may have led into a black hole.
  u32 hash;
  do hash = prandom_u32();
  while (!hash);
  tcp_rsk(req)->txhash = hash;
  flowi_storage fl;
  memset(&fl, 0, sizeof(fl));
  return af_ops->send_synack(sk, nullptr, &fl.fl, req, nullptr, true);
}

int tcp_resend_syn_as_synack(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = tcp_write_queue_head(sk);
  if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) return -14;
  if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
    if (skb_cloned(skb)) {
      skbuff *nskb = skb_copy(skb, gfp_atomic);
      if (!nskb) return -12;
      // The copy takes the original's place and its memory charge.
      nskb->next = skb->next;
      nskb->prev = skb->prev;
      nskb->next->prev = nskb;
      nskb->prev->next = nskb;
      if (sk->sk_send_head == skb) sk->sk_send_head = nskb;
      if (tp->highest_sack == skb) tp->highest_sack = nskb;
      if (tp->retransmit_skb_hint == skb) tp->retransmit_skb_hint = nskb;
      if (tp->lost_skb_hint == skb) tp->lost_skb_hint = nskb;
      sk->sk_wmem_queued -= (int)skb->truesize;
      sk->sk_forward_alloc += (int)skb->truesize;
      skb->next = skb->prev = nullptr;
      kfree_skb(skb);
      sk->sk_wmem_queued += (int)nskb->truesize;
      sk_mem_charge(sk, (int)nskb->truesize);
      skb = nskb;
    }
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    tcb->tcp_flags |= TCPHDR_ACK;
    tcb->tcp_flags &= (u8)~TCPHDR_CWR;
    if (!(tp->ecn_flags & TCP_ECN_OK))
      tcb->tcp_flags &= (u8)~TCPHDR_ECE;
    else if (tcp_ca_needs_ecn(sk)) {
      inet_sock *inet = inet_sk(sk);
      inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
    }
  }
  return tcp_transmit_segment(sk, skb, 1, gfp_atomic);
}

// ---------------------------------------------------------------------------
// ACKs.

static void delack_timer_arm(sock *sk, unsigned long timeout) {
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
  icsk->icsk_ack.timeout = timeout;
  // Nearly every segment of a bulk transfer re-arms the timer for the tick
  // it is already due at; that changes nothing (mod_timer would return at
  // once, and a pending timer takes no second reference).
  wheel_timer *timer = &icsk->icsk_delack_timer;
  if (timer_pending(timer) && timer->expires == timeout && timer->slack < 0 &&
      timeout - jiffies < TIMER_EXACT_DELAY)
    return;
  sk_reset_timer(sk, timer, timeout);
}

void tcp_schedule_delayed_ack(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  const tcp_sock *tp = tcp_sk(sk);
  u32 ato = icsk->icsk_ack.ato;
  tcp_ca_event_raise(sk, CA_EVENT_DELAYED_ACK);
  if (ato > TCP_ATO_MIN) {
    // An interactive peer waits for our answer: do not make it wait long.
    u32 max_ato = (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)) ? TCP_DELACK_MAX
                                                                                          : TCP_DELACK_BULK_MAX;
    if (tp->srtt_us) {
      u32 rtt = (u32)usecs_to_jiffies(tp->srtt_us >> 3);
      if (rtt < TCP_ATO_MIN) rtt = TCP_ATO_MIN;
      if (rtt < max_ato) max_ato = rtt;
    }
    if (ato > max_ato) ato = max_ato;
  }
  unsigned long timeout = jiffies + ato;
  if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
    if (icsk->icsk_ack.blocked || time_before_eq(icsk->icsk_ack.timeout, jiffies + (ato >> 2))) {
      tcp_send_ack(sk);
      return;
    }
    if (!time_before(timeout, icsk->icsk_ack.timeout)) timeout = icsk->icsk_ack.timeout;
  }
  delack_timer_arm(sk, timeout);
}

void tcp_send_ack(sock *sk) {
  if (sk->sk_state == TCP_CLOSE) return;
  tcp_ca_event_raise(sk, CA_EVENT_NON_DELAYED_ACK);
  skbuff *buff = alloc_control_segment(atomic_for(sk), false);
  if (!buff) {
    // Try again soon from the delayed-ACK timer.
    inet_connection_sock *icsk = inet_csk(sk);
    icsk->icsk_ack.ato = TCP_ATO_MIN;
    delack_timer_arm(sk, jiffies + TCP_DELACK_MAX);
    return;
  }
  tcp_init_control_segment(buff, tcp_acceptable_seq(tcp_sk(sk)), TCPHDR_ACK);
  // The true size of a bare ACK marks it for the small-queue logic.
  buff->truesize = TCP_BARE_ACK_TRUESIZE;
  tcp_skb_stamp_now(buff);
  (void)tcp_transmit_segment(sk, buff, 0, atomic_for(sk));
}

// ---------------------------------------------------------------------------
// Probes.

int tcp_send_probe_segment(sock *sk, int urgent) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = alloc_control_segment(atomic_for(sk), false);
  if (!skb) return -1;
  // An old sequence draws an ACK without being data the peer could accept.
  tcp_init_control_segment(skb, tp->snd_una - (urgent ? 0 : 1), TCPHDR_ACK);
  tcp_skb_stamp_now(skb);
  return tcp_transmit_segment(sk, skb, 0, gfp_atomic);
}

int tcp_probe_or_push_head(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (sk->sk_state == TCP_CLOSE) return -1;
  skbuff *skb = sk->sk_send_head;
  u32 wnd_end = tp->snd_una + tp->snd_wnd;
  if (skb && before(TCP_SKB_CB(skb)->seq, wnd_end)) {
    unsigned mss = tcp_effective_mss(sk);
    u32 seg_size = wnd_end - TCP_SKB_CB(skb)->seq;
    if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq)) tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
    if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
      if (seg_size > mss) seg_size = mss;
      TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
      if (tcp_split_segment(sk, skb, seg_size, mss, gfp_atomic)) return -1;
    } else if (!tcp_skb_pcount(skb)) {
      tcp_segment_set_count(skb, mss);
    }
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    int err = tcp_transmit_segment(sk, skb, 1, gfp_atomic);
    if (!err) tcp_advance_after_send(sk, skb);
    return err;
  }
  if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF)) (void)tcp_send_probe_segment(sk, 1);
  return tcp_send_probe_segment(sk, 0);
}

void tcp_repair_window_probe(sock *sk) {
  if (sk->sk_state != TCP_ESTABLISHED) return;
  tcp_sock *tp = tcp_sk(sk);
  tp->snd_wl1 = tp->rcv_nxt - 1;
  (void)tcp_send_probe_segment(sk, 0);
}

// ---------------------------------------------------------------------------
// FIN and reset.

void tcp_queue_fin(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *tail = tcp_write_queue_tail(sk);
  bool merge = tail && (sk->sk_send_head || tcp_under_memory_pressure());
  if (!merge) {
    skbuff *skb = alloc_control_segment(sk->sk_allocation, true);
    if (skb) {
      tcp_force_charge(sk, (int)skb->truesize);
      tcp_init_control_segment(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
      __skb_queue_tail(&sk->sk_write_queue, skb);
      if (!sk->sk_send_head) sk->sk_send_head = skb;
      if (!tp->highest_sack) tp->highest_sack = skb;
      tp->write_seq = TCP_SKB_CB(skb)->end_seq;
      sk->sk_wmem_queued += (int)skb->truesize;
      sk_mem_charge(sk, (int)skb->truesize);
    } else if (tail) {
      merge = true;
    } else {
      return;
    }
  }
  if (merge) {
    TCP_SKB_CB(tail)->tcp_flags |= TCPHDR_FIN;
    TCP_SKB_CB(tail)->end_seq++;
    tp->write_seq++;
    if (!sk->sk_send_head) {
      // The tail was sent already: count the FIN as if it had gone with
      // it, so SND.NXT is what the retransmission of the tail will make it.
      tp->snd_nxt++;
      return;
    }
  }
  tcp_push_queued(sk, tcp_effective_mss(sk), TCP_NAGLE_OFF);
}

void tcp_send_reset_now(sock *sk, gfp_t gfp) {
  skbuff *skb = alloc_control_segment(gfp, false);
  if (!skb) return;
  tcp_init_control_segment(skb, tcp_acceptable_seq(tcp_sk(sk)), TCPHDR_ACK | TCPHDR_RST);
  tcp_skb_stamp_now(skb);
  (void)tcp_transmit_segment(sk, skb, 0, gfp);
}
