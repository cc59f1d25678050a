// TCP segment output: options on the wire, the offered window, MSS
// conversions and the small-queue throttle.
//
// Every segment a socket sends leaves through tcp_transmit_segment. Write
// queue buffers stay queued until acknowledged, so they go out as clones;
// control segments are consumed. The transmit destructor of a sent data
// buffer is where the small-queue throttle learns that the device queues
// drained: it hands the socket to a tasklet, which sends more.
#include <veska/tcp_output.h>

#include <veska/bug.h>
#include <veska/dst.h>
#include <veska/inet_connection_sock.h>
#include <veska/interrupt.h>
#include <veska/ip_fib.h>
#include <veska/ipv4_sysctl.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/list.h>
#include <veska/net_namespace.h>
#include <veska/netns_ipv4.h>
#include <veska/sched.h>
#include <veska/sched_clock.h>
#include <veska/skbuff.h>
#include <veska/sch_generic.h>
#include <veska/sock.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include "tcp_output_internal.h"

// ---------------------------------------------------------------------------
// Options.

int tcp_space_to_window(int space) {
  int s = sysctl_tcp_adv_win_scale;
  return s <= 0 ? space >> -s : space - (space >> s);
}

int tcp_full_space(const sock *sk) { return tcp_space_to_window(sk->sk_rcvbuf); }

unsigned tcp_write_options(u8 *ptr, tcp_sock *tp, tcp_option_set *opts) {
  u8 *start = ptr;
  u16 options = opts->options;
  auto put16 = [&ptr](u16 v) {
    *ptr++ = (u8)(v >> 8);
    *ptr++ = (u8)v;
  };
  auto put32 = [&ptr](u32 v) {
    *ptr++ = (u8)(v >> 24);
    *ptr++ = (u8)(v >> 16);
    *ptr++ = (u8)(v >> 8);
    *ptr++ = (u8)v;
  };
  if (opts->mss) {
    *ptr++ = TCPOPT_MSS;
    *ptr++ = TCPOLEN_MSS;
    put16(opts->mss);
  }
  if (options & OPTION_TS) {
    if (options & OPTION_SACK_ADVERTISE) {
      // SACK permitted rides in the two bytes the timestamp word would pad.
      *ptr++ = TCPOPT_SACK_PERM;
      *ptr++ = TCPOLEN_SACK_PERM;
      options &= (u16)~OPTION_SACK_ADVERTISE;
    } else {
      *ptr++ = TCPOPT_NOP;
      *ptr++ = TCPOPT_NOP;
    }
    *ptr++ = TCPOPT_TIMESTAMP;
    *ptr++ = TCPOLEN_TIMESTAMP;
    put32(opts->tsval);
    put32(opts->tsecr);
  }
  if (options & OPTION_SACK_ADVERTISE) {
    *ptr++ = TCPOPT_NOP;
    *ptr++ = TCPOPT_NOP;
    *ptr++ = TCPOPT_SACK_PERM;
    *ptr++ = TCPOLEN_SACK_PERM;
  }
  if (options & OPTION_WSCALE) {
    *ptr++ = TCPOPT_NOP;
    *ptr++ = TCPOPT_WINDOW;
    *ptr++ = TCPOLEN_WINDOW;
    *ptr++ = opts->ws;
  }
  if (opts->num_sack_blocks && tp) {
    *ptr++ = TCPOPT_NOP;
    *ptr++ = TCPOPT_NOP;
    *ptr++ = TCPOPT_SACK;
    *ptr++ = (u8)(TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK);
    // A pending D-SACK block goes first, followed by the SACK blocks.
    bool dsack = tp->rx_opt.dsack;
    for (unsigned i = 0; i < opts->num_sack_blocks; i++) {
      const tcp_sack_block *b = dsack ? (i == 0 ? &tp->duplicate_sack[0] : &tp->selective_acks[i - 1])
                                      : &tp->selective_acks[i];
      put32(b->start_seq);
      put32(b->end_seq);
    }
    tp->rx_opt.dsack = 0;
  }
  if (options & OPTION_FAST_OPEN_COOKIE) {
    tfo_cookie *foc = opts->fastopen_cookie;
    unsigned len;
    if (foc->exp) {
      len = TCPOLEN_EXP_FASTOPEN_BASE + foc->len;
      *ptr++ = TCPOPT_EXP;
      *ptr++ = (u8)len;
      put16(TCPOPT_FASTOPEN_MAGIC);
    } else {
      len = TCPOLEN_FASTOPEN_BASE + foc->len;
      *ptr++ = TCPOPT_FASTOPEN;
      *ptr++ = (u8)len;
    }
    memcpy(ptr, foc->val, foc->len);
    ptr += foc->len;
    if ((len & 3) == 2) {
      *ptr++ = TCPOPT_NOP;
      *ptr++ = TCPOPT_NOP;
    }
  }
  return (unsigned)(ptr - start);
}

// Rounded size of a fast-open cookie option.
static unsigned fastopen_option_size(const tfo_cookie *foc) {
  unsigned need = (unsigned)foc->len + (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);
  return (need + 3) & ~3u;
}

// Options of a SYN; returns their size.
static unsigned syn_options(sock *sk, skbuff *skb, tcp_option_set *opts) {
  tcp_sock *tp = tcp_sk(sk);
  unsigned remaining = MAX_TCP_OPTION_SPACE;
  tcp_fastopen_send_request *fastopen = tp->fastopen_req;
  dst_entry *dst = sk->sk_dst_cache;
  if (dst) {
    u32 advmss = dst_metric_advmss(dst);
    if (advmss < tp->advmss) tp->advmss = (u16)advmss;
  }
  opts->mss = tp->advmss;
  remaining -= TCPOLEN_MSS_ALIGNED;
  if (sysctl_tcp_timestamps) {
    opts->options |= OPTION_TS;
    opts->tsval = tcp_skb_stamp_tick(skb) + tp->tsoffset;
    opts->tsecr = tp->rx_opt.ts_recent;
    remaining -= TCPOLEN_TSTAMP_ALIGNED;
  }
  if (sysctl_tcp_window_scaling) {
    opts->ws = tp->rx_opt.rcv_wscale;
    opts->options |= OPTION_WSCALE;
    remaining -= TCPOLEN_WSCALE_ALIGNED;
  }
  if (sysctl_tcp_sack) {
    opts->options |= OPTION_SACK_ADVERTISE;
    if (!(opts->options & OPTION_TS)) remaining -= TCPOLEN_SACKPERM_ALIGNED;
  }
  if (fastopen && fastopen->cookie.len >= 0) {
    unsigned need = fastopen_option_size(&fastopen->cookie);
    if (remaining >= need) {
      opts->options |= OPTION_FAST_OPEN_COOKIE;
      opts->fastopen_cookie = &fastopen->cookie;
      remaining -= need;
      tp->syn_fastopen = 1;
      tp->syn_fastopen_exp = fastopen->cookie.exp ? 1 : 0;
    }
  }
  return MAX_TCP_OPTION_SPACE - remaining;
}

// Options of any other segment of a connection; returns their size.
static unsigned established_options(sock *sk, skbuff *skb, tcp_option_set *opts) {
  tcp_sock *tp = tcp_sk(sk);
  unsigned size = 0;
  if (tp->rx_opt.tstamp_ok) {
    opts->options |= OPTION_TS;
    opts->tsval = (skb ? tcp_skb_stamp_tick(skb) : tcp_time_stamp()) + tp->tsoffset;
    opts->tsecr = tp->rx_opt.ts_recent;
    size += TCPOLEN_TSTAMP_ALIGNED;
  }
  unsigned eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
  if (eff_sacks) {
    unsigned remaining = MAX_TCP_OPTION_SPACE - size;
    unsigned n = (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
    if (eff_sacks < n) n = eff_sacks;
    opts->num_sack_blocks = (u8)n;
    size += TCPOLEN_SACK_BASE_ALIGNED + n * TCPOLEN_SACK_PERBLOCK;
  }
  return size;
}

// ---------------------------------------------------------------------------
// Window selection.

u32 tcp_window_to_offer(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  int free_space = tcp_space_to_window(sk->sk_rcvbuf - sk_rmem_alloc_get(sk));
  int allowed_space = tcp_full_space(sk);
  int full_space = (int)tp->window_clamp < allowed_space ? (int)tp->window_clamp : allowed_space;
  int mss = icsk->icsk_ack.rcv_mss;
  if (mss > full_space) mss = full_space;
  u32 wscale = tp->rx_opt.rcv_wscale;
  if (free_space < full_space / 2) {
    icsk->icsk_ack.quick = 0;
    if (tcp_memory_pressure && tp->rcv_ssthresh > 4u * tp->advmss) tp->rcv_ssthresh = 4u * tp->advmss;
    free_space &= ~((1 << wscale) - 1);
    if (free_space < (allowed_space >> 4) || free_space < mss) return 0;
  }
  if (free_space > (int)tp->rcv_ssthresh) free_space = (int)tp->rcv_ssthresh;
  if (wscale) {
    u32 unit = 1u << wscale;
    return ((u32)free_space + unit - 1) & ~(unit - 1);
  }
  int window = (int)tp->rcv_wnd;
  if (mss <= 0) return (u32)free_space;  // no receive MSS known yet: nothing to round to
  if (window <= free_space - mss || window > free_space)
    window = (free_space / mss) * mss;
  else if (mss == full_space && free_space > window + full_space / 2)
    window = free_space;
  return (u32)window;
}

// The window field of a non-SYN segment: what we offer now, never less than
// what we offered before (shrinking a window the peer may already be using
// would make it send into nothing).
static u16 select_window(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  s32 cur = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
  u32 cur_win = cur < 0 ? 0 : (u32)cur;
  u32 new_win = tcp_window_to_offer(sk);
  u32 wscale = tp->rx_opt.rcv_wscale;
  if (new_win < cur_win) {
    u32 unit = 1u << wscale;
    new_win = (cur_win + unit - 1) & ~(unit - 1);
  }
  tp->rcv_wnd = new_win;
  tp->rcv_wup = tp->rcv_nxt;
  if (!wscale && sysctl_tcp_workaround_signed_windows) {
    if (new_win > 32767) new_win = 32767;
  } else if (new_win > (65535u << wscale)) {
    new_win = 65535u << wscale;
  }
  new_win >>= wscale;
  if (new_win == 0) tp->pred_flags = be32{0};
  return (u16)new_win;
}

// ---------------------------------------------------------------------------
// Transmission.

static void skb_set_owner_tcp(sock *sk, skbuff *skb) {
  // A bare ACK carries no data the throttle could wait for.
  skb->sk = sk;
  skb->destructor = skb->truesize == TCP_BARE_ACK_TRUESIZE ? sock_wfree : tcp_sent_buffer_free;
  if (sk->sk_txhash) {
    skb->l4_hash = 1;
    skb->sw_hash = 0;
    skb->hash = sk->sk_txhash;
  }
  __atomic_add_fetch(&sk->sk_wmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED);
}

static void ecn_mark_outgoing(sock *sk, skbuff *skb, unsigned header_len) {
  tcp_sock *tp = tcp_sk(sk);
  inet_sock *inet = inet_sk(sk);
  tcphdr *th = (tcphdr *)skb->data;
  if (!(tp->ecn_flags & TCP_ECN_OK)) return;
  if (skb->len != header_len && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
    inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
    if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
      tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
      th->flags |= TCPHDR_CWR;
      skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
    }
  } else if (!tcp_ca_needs_ecn(sk)) {
    inet->tos &= (u8)~INET_ECN_MASK;
  }
  if (tp->ecn_flags & TCP_ECN_DEMAND_CWR) th->flags |= TCPHDR_ECE;
}

// The segment acknowledges everything received so far.
static void ack_sent(sock *sk, unsigned pkts) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (icsk->icsk_ack.quick) {
    if (pkts >= icsk->icsk_ack.quick) {
      icsk->icsk_ack.quick = 0;
      icsk->icsk_ack.ato = TCP_ATO_MIN;
    } else {
      icsk->icsk_ack.quick -= (u8)pkts;
    }
  }
  icsk->icsk_ack.pending = 0;
  icsk->icsk_ack.blocked = 0;
}

static void data_sent(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  u32 now = tcp_time_stamp();
  if (tcp_out_in_flight(tp) == 0) tcp_ca_event_raise(sk, CA_EVENT_TX_START);
  tp->lsndtime = now;
  // The peer talked to us within one ACK timeout: an interactive exchange.
  if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato) icsk->icsk_ack.pingpong = 1;
}

int tcp_transmit_segment(sock *sk, skbuff *skb, int clone_it, gfp_t gfp) {
  BUG_ON(!skb || !tcp_skb_pcount(skb));
  inet_connection_sock *icsk = inet_csk(sk);
  inet_sock *inet = inet_sk(sk);
  tcp_sock *tp = tcp_sk(sk);

  if (clone_it) {
    tcp_skb_stamp_now(skb);
    skb = skb_cloned(skb) ? pskb_copy(skb, gfp) : skb_clone(skb, gfp);
    if (!skb) return -132;
  }
  tcp_segment_cb *tcb = TCP_SKB_CB(skb);
  tcp_option_set opts;
  memset(&opts, 0, sizeof(opts));
  unsigned opt_size =
      (tcb->tcp_flags & TCPHDR_SYN) ? syn_options(sk, skb, &opts) : established_options(sk, skb, &opts);
  unsigned header_len = 20 + opt_size;

  // Let the device pick another queue once nothing of ours waits in one.
  skb->ooo_okay = sk_wmem_alloc_get(sk) < TCP_MIN_WMEM_UNIT;

  skb_push(skb, header_len);
  skb_reset_transport_header(skb);
  skb_orphan(skb);
  skb_set_owner_tcp(sk, skb);

  tcphdr *th = (tcphdr *)skb->data;
  th->source = inet->inet_sport;
  th->dest = inet->inet_dport;
  th->seq = cpu_to_be32(tcb->seq);
  th->ack_seq = cpu_to_be32(tp->rcv_nxt);
  th->doff_res = (u8)((header_len / 4) << 4);
  th->flags = tcb->tcp_flags;
  th->check = be16{0};
  th->urg_ptr = be16{0};
  if (tcb->tcp_flags & TCPHDR_SYN)
    th->window = cpu_to_be16((u16)(tp->rcv_wnd < 65535 ? tp->rcv_wnd : 65535));
  else
    th->window = cpu_to_be16(select_window(sk));

  if (tp->snd_up != tp->snd_una && before(tcb->seq, tp->snd_up)) {
    if (before(tp->snd_up, tcb->seq + 0x10000)) {
      th->urg_ptr = cpu_to_be16((u16)(tp->snd_up - tcb->seq));
      th->flags |= TCPHDR_URG;
    } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
      th->urg_ptr = cpu_to_be16(0xFFFF);
      th->flags |= TCPHDR_URG;
    }
  }

  tcp_write_options((u8 *)(th + 1), tp, &opts);
  skb_shinfo(skb)->gso_type = (u16)sk->sk_gso_type;
  if (!(tcb->tcp_flags & TCPHDR_SYN)) ecn_mark_outgoing(sk, skb, header_len);

  icsk->icsk_af_ops->send_check(sk, skb);

  if (tcb->tcp_flags & TCPHDR_ACK) ack_sent(sk, tcp_skb_pcount(skb));
  if (skb->len != header_len) data_sent(sk);

  tp->segs_out += tcp_skb_pcount(skb);
  skb_shinfo(skb)->gso_segs = (u16)tcp_skb_pcount(skb);
  skb_shinfo(skb)->gso_size = (u16)tcp_skb_mss(skb);
  // The network layer reuses the control block and the timestamp field.
  skb->timestamp = 0;
  memset(skb->control_block, 0, 20);

  int err = icsk->icsk_af_ops->queue_xmit(sk, skb, flow4_to_flowi(&inet->cork.fl));
  if (err <= 0) return err;
  tcp_enter_cwr(sk);
  return err == NET_XMIT_CN ? 0 : err;
}

// ---------------------------------------------------------------------------
// MSS and path MTU.

static bool route_allfrag(const sock *sk) {
  dst_entry *dst = sk->sk_dst_cache;
  return dst && dst_feature(dst, RTAX_FEATURE_ALLFRAG);
}

int tcp_mss_from_mtu(sock *sk, int pmtu) {
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  int mss = pmtu - icsk->icsk_af_ops->net_header_len - 20;
  if (icsk->icsk_af_ops->net_frag_header_len && route_allfrag(sk)) mss -= icsk->icsk_af_ops->net_frag_header_len;
  if (mss > tp->rx_opt.mss_clamp) mss = tp->rx_opt.mss_clamp;
  mss -= icsk->icsk_ext_hdr_len;
  if (mss < 48) mss = 48;
  return mss - (tp->tcp_header_len - 20);
}

int tcp_mtu_from_mss(sock *sk, int mss) {
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  int mtu = mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
  if (icsk->icsk_af_ops->net_frag_header_len && route_allfrag(sk)) mtu += icsk->icsk_af_ops->net_frag_header_len;
  return mtu;
}

// Half the largest window the peer ever offered caps the MSS, so that a
// peer with a tiny window still gets at least two segments per window.
static int bound_to_half_window(const tcp_sock *tp, int mss) {
  u32 cutoff = tp->max_window >= 512 ? tp->max_window / 2 : tp->max_window;
  if (cutoff && (u32)mss > cutoff) {
    int floor = 68 - tp->tcp_header_len;
    return (int)cutoff > floor ? (int)cutoff : floor;
  }
  return mss;
}

u32 tcp_sync_mss(sock *sk, u32 pmtu) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (icsk->icsk_mtup.search_high > (int)pmtu) icsk->icsk_mtup.search_high = (int)pmtu;
  int mss = bound_to_half_window(tp, tcp_mss_from_mtu(sk, (int)pmtu));
  icsk->icsk_pmtu_cookie = pmtu;
  if (icsk->icsk_mtup.enabled) {
    int low = tcp_mss_from_mtu(sk, icsk->icsk_mtup.search_low);
    if (low < mss) mss = low;
  }
  tp->mss_cache = (u32)mss;
  return (u32)mss;
}

void tcp_mtup_init(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  net_namespace *net = &init_net;
  icsk->icsk_mtup.enabled = net->ipv4.sysctl_tcp_mtu_probing > 1;
  icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + 20 + icsk->icsk_af_ops->net_header_len;
  icsk->icsk_mtup.search_low = tcp_mtu_from_mss(sk, net->ipv4.sysctl_tcp_base_mss);
  icsk->icsk_mtup.probe_size = 0;
  if (icsk->icsk_mtup.enabled) icsk->icsk_mtup.probe_timestamp = tcp_time_stamp();
}

u32 tcp_effective_mss(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 mss_now = tp->mss_cache;
  dst_entry *dst = sk->sk_dst_cache;
  if (dst) {
    u32 mtu = dst_mtu(dst);
    if (mtu != inet_csk(sk)->icsk_pmtu_cookie) mss_now = tcp_sync_mss(sk, mtu);
  }
  tcp_option_set opts;
  memset(&opts, 0, sizeof(opts));
  unsigned header_len = 20 + established_options(sk, nullptr, &opts);
  if (header_len != tp->tcp_header_len) mss_now -= header_len - tp->tcp_header_len;
  return mss_now;
}

// ---------------------------------------------------------------------------
// The small-queue throttle.

struct tsq_state {
  tasklet t;
  list_head head;  // sockets whose device queues drained; interrupts off to touch
};
static tsq_state tsq;

void tcp_tsq_tasklet_init() {
  INIT_LIST_HEAD(&tsq.head);
  tasklet_init(&tsq.t, tcp_tsq_tasklet_run, 0);
}

void tcp_tsq_resume(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_send_queued(sk, tcp_effective_mss(sk), tp->nonagle, 0, gfp_atomic);
}

void tcp_sent_buffer_free(skbuff *skb) {
  sock *sk = skb->sk;
  tcp_sock *tp = tcp_sk(sk);
  // Keep one unit: the socket must outlive this function.
  int wmem = __atomic_sub_fetch(&sk->sk_wmem_alloc, (int)skb->truesize - 1, __ATOMIC_ACQ_REL);
  // The softirq thread frees buffers in batches; with enough still queued it
  // will come back, so queueing the socket now would only add work.
  if (wmem >= TCP_MIN_WMEM_UNIT && ksoftirqd[0] && current == ksoftirqd[0]) {
    sk_free(sk);
    return;
  }
  unsigned long oval = __atomic_load_n(&tp->tsq_flags, __ATOMIC_RELAXED);
  for (;;) {
    if (!(oval & (1ul << TSQ_THROTTLED)) || (oval & (1ul << TSQ_QUEUED))) break;
    unsigned long nval = (oval & ~(1ul << TSQ_THROTTLED)) | (1ul << TSQ_QUEUED);
    if (__atomic_compare_exchange_n(&tp->tsq_flags, &oval, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      // The reference stays with the list entry.
      irq_save_guard g;
      list_add(&tp->tsq_node, &tsq.head);
      tasklet_schedule(&tsq.t);
      return;
    }
  }
  sk_free(sk);
}

void tcp_tsq_tasklet_run(unsigned long) {
  list_head list;
  INIT_LIST_HEAD(&list);
  {
    irq_save_guard g;
    list_splice_init(&tsq.head, &list);
  }
  while (!list_empty(&list)) {
    tcp_sock *tp = list_first_entry(&list, tcp_sock, tsq_node);
    list_del(&tp->tsq_node);
    sock *sk = (sock *)tp;
    {
      spin_lock_guard g(&sk->sk_lock.slock);
      if (!sock_owned_by_user(sk)) {
        if ((1u << sk->sk_state) & TCP_TSQ_SEND_STATES) tcp_tsq_resume(sk);
      } else {
        // The owner sends from tcp_release_cb.
        __atomic_fetch_or(&tp->tsq_flags, 1ul << TCP_TSQ_DEFERRED, __ATOMIC_ACQ_REL);
      }
    }
    __atomic_fetch_and(&tp->tsq_flags, ~(1ul << TSQ_QUEUED), __ATOMIC_ACQ_REL);
    sk_free(sk);
  }
}

void tcp_release_cb(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  unsigned long flags = __atomic_fetch_and(&tp->tsq_flags, ~(unsigned long)TCP_DEFERRED_ALL, __ATOMIC_ACQ_REL);
  if (!(flags & TCP_DEFERRED_ALL)) return;
  if ((flags & (1ul << TCP_TSQ_DEFERRED)) && ((1u << sk->sk_state) & TCP_TSQ_SEND_STATES)) tcp_tsq_resume(sk);
  // The deferred handlers below must run as if from softirq: with the
  // socket no longer owned, so they do not defer themselves again.
  sk->sk_lock.owned = 0;
  if (flags & (1ul << TCP_WRITE_TIMER_DEFERRED)) {
    tcp_write_timer_run(sk);
    __sock_put(sk);
  }
  if (flags & (1ul << TCP_DELACK_TIMER_DEFERRED)) {
    tcp_delack_timer_run(sk);
    __sock_put(sk);
  }
  if (flags & (1ul << TCP_MTU_REDUCED_DEFERRED)) {
    inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
    __sock_put(sk);
  }
}
