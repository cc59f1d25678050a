// TCP's timers: retransmission with exponential back-off and the give-up
// rule, zero-window probes, the delayed ACK, keepalive probes and the end
// of an orphan's FIN-WAIT-2, and the rule that kills orphans when there
// are too many of them or TCP is out of memory.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netns_ipv4.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/request_sock.h>
#include <veska/sock.h>
#include <veska/spinlock.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_recovery.h>
#include <veska/tcp_timer.h>

// A lost SYN with data tells the cookie cache, so later connects to this
// peer stop putting data on their SYNs for a while.
static void tcp_fastopen_note_syn_loss(sock *sk) {
  tcp_metrics_fastopen_set(sk, 0, nullptr, true, 0);
}

// A thin stream keeps linear timeouts for this many retransmissions.
constexpr unsigned TCP_THIN_LINEAR_RETRIES = 6;

static void tcp_arm_write_timer(sock *sk, int what, unsigned long when) {
  inet_csk_reset_xmit_timer(sk, what, when, TCP_RTO_MAX);
}

// The cached route is dropped: the next send looks the path up again.
static void tcp_route_forget(sock *sk) {
  dst_entry *old = sk->sk_dst_cache;
  sk->sk_tx_queue_mapping = -1;
  sk->sk_dst_cache = nullptr;
  dst_release(old);
}

// Repeated timeouts suggest the path is bad: a new flow hash spreads the
// connection elsewhere, and the route may offer a replacement.
static void tcp_route_negative_advice(sock *sk) {
  if (sk->sk_txhash) {
    u32 h;
    do h = prandom_u32();
    while (!h);
    sk->sk_txhash = h;
  }
  dst_entry *dst = sk->sk_dst_cache;
  if (dst && dst->ops->negative_advice) {
    dst_entry *ndst = dst->ops->negative_advice(dst);
    if (ndst != dst) {
      sk->sk_tx_queue_mapping = -1;
      sk->sk_dst_cache = ndst;
    }
  }
}

static skbuff *tcp_write_queue_head(const sock *sk) { return skb_peek(&sk->sk_write_queue); }

// --- settings -----------------------------------------------------------------

u32 tcp_keepalive_idle(const tcp_sock *tp) { return tp->keepalive_time ? tp->keepalive_time : (u32)sysctl_tcp_keepalive_time; }

u32 tcp_keepalive_interval(const tcp_sock *tp) {
  return tp->keepalive_intvl ? tp->keepalive_intvl : (u32)sysctl_tcp_keepalive_intvl;
}

u32 tcp_keepalive_probe_limit(const tcp_sock *tp) {
  return tp->keepalive_probes ? tp->keepalive_probes : (u32)sysctl_tcp_keepalive_probes;
}

u32 tcp_keepalive_elapsed(const tcp_sock *tp) {
  u32 now = tcp_time_stamp();
  u32 since_data = now - tp->inet_conn.icsk_ack.lrcvtime;
  u32 since_ack = now - tp->rcv_tstamp;
  return since_data < since_ack ? since_data : since_ack;
}

int tcp_fin_wait2_lifetime(const sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  int lifetime = tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout;
  int rto = (int)inet_csk(sk)->icsk_rto;
  int floor = (rto << 2) - (rto >> 1);
  return lifetime < floor ? floor : lifetime;
}

// --- set-up ------------------------------------------------------------------

void tcp_xmit_timers_init(sock *sk) {
  inet_csk_init_xmit_timers(sk, tcp_write_timer_fire, tcp_delack_timer_fire, tcp_keepalive_timer_fire);
}

void tcp_syn_ack_timeout(const request_sock *) {}

void tcp_keepalive_set(sock *sk, int on) {
  if ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)) return;
  if (on && !sock_flag(sk, SOCK_KEEPOPEN))
    inet_csk_reset_keepalive_timer(sk, tcp_keepalive_idle(tcp_sk(sk)));
  else if (!on)
    inet_csk_delete_keepalive_timer(sk);
}

// --- give-up and abort rules -----------------------------------------------------

void tcp_write_error(sock *sk) {
  sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
  sk->sk_error_report(sk);
  tcp_done(sk);
}

bool tcp_retries_expired(sock *sk, unsigned boundary, unsigned timeout, bool syn_set) {
  const inet_connection_sock *icsk = inet_csk(sk);
  if (!icsk->icsk_retransmits) return false;

  u32 start = tcp_sk(sk)->retrans_stamp;
  if (!start) {
    const skbuff *head = tcp_write_queue_head(sk);
    if (!head) return false;
    start = tcp_skb_stamp(head)->ticks;
  }
  if (!timeout) {
    unsigned base = syn_set ? TCP_TIMEOUT_SYN_BASE : TCP_TIMEOUT_DATA_BASE;
    unsigned threshold = 0;
    for (unsigned q = TCP_RTO_MAX / base; q > 1; q >>= 1) threshold++;
    if (boundary <= threshold)
      timeout = ((2u << boundary) - 1) * base;
    else
      timeout = ((2u << threshold) - 1) * base + (boundary - threshold) * TCP_RTO_MAX;
  }
  return (s32)(tcp_time_stamp() - start - timeout) >= 0;
}

bool tcp_orphan_memory_check(sock *sk, int shift) {
  bool too_many = (tcp_orphan_count << shift) > sysctl_tcp_max_orphans;
  bool out_of_memory = sk->sk_wmem_queued > TCP_ORPHAN_WMEM_SLACK &&
                       (unsigned long)__atomic_load_n(&tcp_memory_allocated, __ATOMIC_RELAXED) > sysctl_tcp_mem[2];
  if (too_many && net_ratelimit()) pr_info("TCP: too many orphaned sockets\n");
  if (out_of_memory && net_ratelimit()) pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
  return too_many || out_of_memory;
}

bool tcp_resource_abort(sock *sk, bool do_reset) {
  tcp_sock *tp = tcp_sk(sk);
  u32 idle = tcp_time_stamp() - tp->lsndtime;
  int shift = (idle > TCP_ORPHAN_IDLE_LONG || !do_reset) ? 1 : 0;
  if (sk->sk_err_soft) shift++;

  if (!tcp_orphan_memory_check(sk, shift)) return false;
  // The peer may still be listening to a connection that sent recently or
  // whose window shut with nothing in flight: tell it.
  if (idle <= TCP_ORPHAN_RECENT_SEND || (!tp->snd_wnd && !tp->packets_out)) do_reset = true;
  if (do_reset) tcp_send_reset_now(sk, GFP_ATOMIC);
  tcp_done(sk);
  return true;
}

// How often an orphan's timeouts may repeat before it is dropped.
static int tcp_orphan_retries(sock *sk, bool alive) {
  int retries = sysctl_tcp_orphan_retries;
  if (sk->sk_err_soft && !alive) retries = 0;
  // Zero means "the default", which is a few tries while the timeout still
  // grows; an orphan whose timeout hit the ceiling is given up at once.
  if (retries == 0 && alive) retries = 8;
  return retries;
}

// The write-timeout rule: true when the connection was given up.
static bool tcp_write_timeout(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  unsigned retry_until;
  bool syn_set = false;
  unsigned user_timeout = 0;

  if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
    if (icsk->icsk_retransmits) {
      tcp_route_negative_advice(sk);
      if (tp->syn_data || tp->syn_fastopen) tcp_fastopen_note_syn_loss(sk);
    }
    retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : (unsigned)sysctl_tcp_syn_retries;
    syn_set = true;
  } else {
    if (tcp_retries_expired(sk, (unsigned)sysctl_tcp_retries1, 0, false)) {
      // Data on the SYN that never got through: perhaps a middlebox drops such SYNs.
      if (tp->syn_data && tp->bytes_acked <= tp->rx_opt.mss_clamp) tcp_fastopen_note_syn_loss(sk);
      net_namespace *net = &init_net;  // sockets live in the initial namespace
      if (net->ipv4.sysctl_tcp_mtu_probing) {
        // A black hole swallows full-sized segments: probe smaller ones.
        if (!icsk->icsk_mtup.enabled) {
          icsk->icsk_mtup.enabled = 1;
          icsk->icsk_mtup.probe_timestamp = tcp_time_stamp();
        } else {
          int mss = tcp_mss_from_mtu(sk, icsk->icsk_mtup.search_low) >> 1;
          if (mss > net->ipv4.sysctl_tcp_base_mss) mss = net->ipv4.sysctl_tcp_base_mss;
          int least = 68 - tp->tcp_header_len;
          if (mss < least) mss = least;
          icsk->icsk_mtup.search_low = tcp_mtu_from_mss(sk, mss);
        }
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
      }
      tcp_route_negative_advice(sk);
    }
    retry_until = (unsigned)sysctl_tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
      bool alive = icsk->icsk_rto < TCP_RTO_MAX;
      retry_until = (unsigned)tcp_orphan_retries(sk, alive);
      bool do_reset = alive || !tcp_retries_expired(sk, retry_until, 0, false);
      if (tcp_resource_abort(sk, do_reset)) return true;
    }
    user_timeout = icsk->icsk_user_timeout;
  }
  if (tcp_retries_expired(sk, retry_until, syn_set ? 0 : user_timeout, syn_set)) {
    tcp_write_error(sk);
    return true;
  }
  return false;
}

// --- the write timer ------------------------------------------------------------

static bool tcp_stream_is_thin(const tcp_sock *tp) {
  return tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH;
}

void tcp_retransmit_timeout(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);

  if (tp->fastopen_rsk) {
    // A passively opened child still waits for the handshake's ACK: resend
    // the SYN-ACK rather than data.
    WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
    request_sock *req = tp->fastopen_rsk;
    unsigned max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : (unsigned)sysctl_tcp_synack_retries + 1;
    if (req->rsk_ops->syn_ack_timeout) req->rsk_ops->syn_ack_timeout(req);
    if (req->num_timeout >= max_retries) {
      tcp_write_error(sk);
      return;
    }
    inet_rtx_syn_ack(sk, req);
    req->num_timeout++;
    tcp_arm_write_timer(sk, ICSK_TIME_RETRANS, (unsigned long)TCP_TIMEOUT_INIT << req->num_timeout);
    return;
  }

  if (!tp->packets_out) return;
  skbuff *head = tcp_write_queue_head(sk);
  WARN_ON_ONCE(!head);
  if (!head) return;
  tp->tlp_high_seq = 0;

  if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && !((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
    // The peer shrank its window to nothing over data we had sent. Keep
    // resending the head as long as it still answers at all.
    if (tcp_time_stamp() - tp->rcv_tstamp > TCP_ZERO_WINDOW_SILENCE_MAX) {
      tcp_write_error(sk);
      return;
    }
    tcp_loss_enter(sk);
    tcp_retransmit_segment(sk, head);
    tcp_route_forget(sk);
  } else {
    if (tcp_write_timeout(sk)) return;
    tcp_loss_enter(sk);
    int sent = tcp_retransmit_segment(sk, head);
    // Local congestion: the segment never left, because the send queue is
    // over its share (-EAGAIN) or the first copy still waits in a device
    // queue (-EBUSY), as the resend reports it. Retry soon, without counting
    // it as a timeout of the path.
    if (sent > 0 || sent == -EAGAIN || sent == -EBUSY) {
      if (!icsk->icsk_retransmits) icsk->icsk_retransmits = 1;
      unsigned long when = icsk->icsk_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->icsk_rto : TCP_RESOURCE_PROBE_INTERVAL;
      tcp_arm_write_timer(sk, ICSK_TIME_RETRANS, when);
      return;
    }
    icsk->icsk_backoff++;
    icsk->icsk_retransmits++;
  }

  if (sk->sk_state == TCP_ESTABLISHED && (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) && tcp_stream_is_thin(tp) &&
      icsk->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES) {
    icsk->icsk_backoff = 0;
    unsigned long rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
    icsk->icsk_rto = (u32)(rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX);
  } else {
    u32 doubled = icsk->icsk_rto << 1;
    icsk->icsk_rto = doubled < TCP_RTO_MAX ? doubled : TCP_RTO_MAX;
  }
  tcp_arm_write_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto);
  if (tcp_retries_expired(sk, (unsigned)sysctl_tcp_retries1 + 1, 0, false)) tcp_route_forget(sk);
}

void tcp_zero_window_probe(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  int err = tcp_probe_or_push_head(sk);

  if (tp->packets_out || !sk->sk_send_head) {
    // The window opened, or there is nothing left to push against it.
    icsk->icsk_probes_out = 0;
    icsk->icsk_backoff = 0;
    return;
  }
  unsigned long max_when;
  if (err <= 0) {
    if (icsk->icsk_backoff < sysctl_tcp_retries2) icsk->icsk_backoff++;
    icsk->icsk_probes_out++;
    max_when = TCP_RTO_MAX;
  } else {
    // Local congestion: no back-off.
    if (!icsk->icsk_probes_out) icsk->icsk_probes_out = 1;
    max_when = TCP_RESOURCE_PROBE_INTERVAL;
  }
  unsigned long when = icsk->icsk_rto > TCP_RTO_MIN ? icsk->icsk_rto : TCP_RTO_MIN;
  when = icsk->icsk_backoff >= 8 * sizeof(unsigned long) - 1 ? max_when : when << icsk->icsk_backoff;
  tcp_arm_write_timer(sk, ICSK_TIME_PROBE0, when < max_when ? when : max_when);
}

static void tcp_probe_timer(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);

  if (tp->packets_out || !sk->sk_send_head) {
    icsk->icsk_probes_out = 0;
    return;
  }
  tcp_send_stamp *stamp = tcp_skb_stamp(sk->sk_send_head);
  if (!stamp->ticks) {
    // The send head's wait starts now: the user timeout counts from here.
    stamp->ticks = tcp_time_stamp();
  } else if (icsk->icsk_user_timeout && tcp_time_stamp() - stamp->ticks > icsk->icsk_user_timeout) {
    tcp_write_error(sk);
    return;
  }

  unsigned max_probes = (unsigned)sysctl_tcp_retries2;
  if (sock_flag(sk, SOCK_DEAD)) {
    unsigned long timeout = icsk->icsk_backoff >= 8 * sizeof(unsigned long) - 1
                                ? TCP_RTO_MAX
                                : (unsigned long)icsk->icsk_rto << icsk->icsk_backoff;
    bool alive = (timeout < TCP_RTO_MAX ? timeout : TCP_RTO_MAX) < TCP_RTO_MAX;
    max_probes = (unsigned)tcp_orphan_retries(sk, alive);
    if (!alive && icsk->icsk_backoff >= max_probes) {
      tcp_write_error(sk);
      return;
    }
    if (tcp_resource_abort(sk, true)) return;
  }
  if (icsk->icsk_probes_out > max_probes)
    tcp_write_error(sk);
  else
    tcp_zero_window_probe(sk);
}

void tcp_write_timer_run(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);

  if (sk->sk_state != TCP_CLOSE && icsk->icsk_pending) {
    if (time_after(icsk->icsk_timeout, jiffies)) {
      sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
    } else {
      switch (icsk->icsk_pending) {
        case ICSK_TIME_EARLY_RETRANS:
          tcp_early_retransmit_resume(sk);
          break;
        case ICSK_TIME_LOSS_PROBE: tcp_loss_probe_send(sk); break;
        case ICSK_TIME_RETRANS:
          icsk->icsk_pending = 0;
          tcp_retransmit_timeout(sk);
          break;
        case ICSK_TIME_PROBE0:
          icsk->icsk_pending = 0;
          tcp_probe_timer(sk);
          break;
      }
    }
  }
  sk_mem_reclaim(sk);
}

void tcp_write_timer_fire(unsigned long data) {
  sock *sk = (sock *)data;
  {
    spin_lock_guard g(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk))
      tcp_write_timer_run(sk);
    else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
      sock_hold(sk);  // tcp_release_cb drops it
  }
  sock_put(sk);
}

// --- the delayed-ACK timer --------------------------------------------------------

void tcp_delack_timer_run(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);

  sk_mem_reclaim_partial(sk);
  if (sk->sk_state != TCP_CLOSE && (icsk->icsk_ack.pending & ICSK_ACK_TIMER)) {
    if (time_after(icsk->icsk_ack.timeout, jiffies)) {
      sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
    } else {
      icsk->icsk_ack.pending &= (u8)~ICSK_ACK_TIMER;
      if (!skb_queue_empty(&tp->ucopy.prequeue)) {
        while (skbuff *skb = __skb_dequeue(&tp->ucopy.prequeue)) sk->sk_backlog_rcv(sk, skb);
        tp->ucopy.memory = 0;
      }
      if (inet_csk_ack_scheduled(sk)) {
        if (!icsk->icsk_ack.pingpong) {
          // The peer sent no more data within the estimate: it is slower
          // than we guessed.
          u32 doubled = icsk->icsk_ack.ato << 1;
          icsk->icsk_ack.ato = doubled < icsk->icsk_rto ? doubled : icsk->icsk_rto;
        } else {
          // The reply we waited to piggyback on never came.
          icsk->icsk_ack.pingpong = 0;
          icsk->icsk_ack.ato = TCP_ATO_MIN;
        }
        tcp_send_ack(sk);
      }
    }
  }
  if (tcp_under_memory_pressure()) sk_mem_reclaim(sk);
}

void tcp_delack_timer_fire(unsigned long data) {
  sock *sk = (sock *)data;
  {
    spin_lock_guard g(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk)) {
      tcp_delack_timer_run(sk);
    } else {
      // The owner's receive path sees the flag and ACKs at once.
      inet_csk(sk)->icsk_ack.blocked = 1;
      if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags)) sock_hold(sk);
    }
  }
  sock_put(sk);
}

// --- the keepalive timer --------------------------------------------------------

void tcp_keepalive_timer_fire(unsigned long data) {
  sock *sk = (sock *)data;
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  {
    spin_lock_guard g(&sk->sk_lock.slock);
    if (sock_owned_by_user(sk)) {
      inet_csk_reset_keepalive_timer(sk, TCP_KEEPALIVE_BUSY_RETRY);
    } else if (sk->sk_state == TCP_LISTEN) {
      pr_err("Hmm... keepalive on a LISTEN ???\n");
    } else if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
      // The orphan's FIN-WAIT-2 outlived what a time-wait socket holds.
      int remainder = tp->linger2 >= 0 ? tcp_fin_wait2_lifetime(sk) - (int)TCP_TIMEWAIT_LEN : 0;
      if (remainder > 0) {
        tcp_enter_time_wait(sk, TCP_FIN_WAIT2, remainder);
      } else {
        tcp_send_reset_now(sk, GFP_ATOMIC);
        tcp_done(sk);
      }
    } else if (sock_flag(sk, SOCK_KEEPOPEN) && sk->sk_state != TCP_CLOSE) {
      u32 idle = tcp_keepalive_idle(tp);
      u32 next;
      if (tp->packets_out || sk->sk_send_head) {
        // Retransmission or probes already watch the peer.
        next = idle;
      } else {
        u32 elapsed = tcp_keepalive_elapsed(tp);
        next = 0;
        if (elapsed >= idle) {
          bool give_up = icsk->icsk_user_timeout
                             ? elapsed >= icsk->icsk_user_timeout && icsk->icsk_probes_out > 0
                             : icsk->icsk_probes_out >= tcp_keepalive_probe_limit(tp);
          if (give_up) {
            tcp_send_reset_now(sk, GFP_ATOMIC);
            tcp_write_error(sk);
          } else if (tcp_probe_or_push_head(sk) <= 0) {
            icsk->icsk_probes_out++;
            next = tcp_keepalive_interval(tp);
          } else {
            next = TCP_RESOURCE_PROBE_INTERVAL;
          }
        } else {
          next = idle - elapsed;
        }
        if (next) sk_mem_reclaim(sk);
      }
      if (next) inet_csk_reset_keepalive_timer(sk, next);
    }
  }
  sock_put(sk);
}
