// TCP segment output, control segments, write scheduling and
// retransmission, on a socket whose family keeps what TCP sends: option
// bytes against scapy's, windows, delayed-ACK limits, the small-queue
// throttle and its tasklet, deferred work on release, FIN merging, splits
// and segment counters, Nagle, the idle restart, resends and loss probes.
#include <veska/bottom_half.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_socket.h>

#include "tcp_fixtures.h"
#include "tcp_out_sock.h"
#include "tcp_script.h"

namespace {

// Restores a setting when the case ends.
struct setting {
  int *p;
  int saved;
  setting(int *var, int v) : p(var), saved(*var) { *var = v; }
  ~setting() { *p = saved; }
  setting(const setting &) = delete;
  setting &operator=(const setting &) = delete;
};

u32 get32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// The captured segment's TCP header against a fixture's (which starts at
// its 20-byte IPv4 header). The checksum is the device's to fill and the
// timestamp value depends on the clock: both are taken from `want_tsval`
// when it is nonzero (at `ts_off` in the header), else only the checksum.
int header_differs(const skbuff *seg, const u8 *fx, unsigned fxlen, unsigned ts_off, u32 want_tsval) {
  u8 want[60];
  unsigned n = fxlen - 20;
  if (n > sizeof want || seg->len < n) return 0;
  memcpy(want, fx + 20, n);
  const u8 *got = seg->data;
  want[16] = got[16];
  want[17] = got[17];
  if (want_tsval) {
    want[ts_off] = (u8)(want_tsval >> 24);
    want[ts_off + 1] = (u8)(want_tsval >> 16);
    want[ts_off + 2] = (u8)(want_tsval >> 8);
    want[ts_off + 3] = (u8)want_tsval;
  }
  for (unsigned i = 0; i < n; i++)
    if (got[i] != want[i]) return (int)i;
  return -1;
}

skbuff *syn_buffer(tcp_out_sock &o, u32 seq) {
  skbuff *skb = tcp_alloc_send_buffer(o.sk, 0, gfp_kernel, true);
  if (!skb) return nullptr;
  skb->ip_summed = CHECKSUM_PARTIAL;
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  cb->tcp_flags = TCPHDR_SYN;
  cb->sacked = 0;
  cb->seq = seq;
  cb->end_seq = seq + 1;
  tcp_skb_pcount_set(skb, 1);
  return skb;
}

unsigned payload_len(const skbuff *seg) { return seg->len - tcp_doff(tcp_out_sock::th(seg)) * 4; }

}  // namespace

SELFTEST(tcp_output, syn_options_are_byte_exact) {
  static const u8 cookie[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  struct row {
    const char *what;
    int timestamps;
    bool fastopen;
    const u8 *fx;
    unsigned fxlen;
  } rows[] = {
      {"timestamps, scaling, SACK", 1, false, fx_seg_out_syn_ts, sizeof fx_seg_out_syn_ts},
      {"timestamps off", 0, false, fx_seg_out_syn_nots, sizeof fx_seg_out_syn_nots},
      {"8-byte fast-open cookie", 1, true, fx_seg_out_syn_tfo, sizeof fx_seg_out_syn_tfo},
  };
  for (const row &r : rows) {
    setting ts(&sysctl_tcp_timestamps, r.timestamps), ws(&sysctl_tcp_window_scaling, 1), sack(&sysctl_tcp_sack, 1);
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    tp->rx_opt.rcv_wscale = 7;
    tp->tsoffset = 0x01020304;
    tp->rcv_nxt = 0;  // nothing received yet
    tcp_fastopen_send_request req;
    memset(&req, 0, sizeof req);
    if (r.fastopen) {
      memcpy(req.cookie.val, cookie, 8);
      req.cookie.len = 8;
      tp->fastopen_req = &req;
    }
    skbuff *syn = syn_buffer(o, 5000);
    ASSERT_TRUE(syn);
    EXPECT_EQ(tcp_transmit_segment(o.sk, syn, 1, gfp_kernel), 0);
    ASSERT_TRUE(o.count() == 1);
    u32 tsval = r.timestamps ? tcp_skb_stamp(syn)->ticks + 0x01020304 : 0;
    EXPECT_EQ(header_differs(o.nth(0), r.fx, r.fxlen, 28, tsval), -1);
    EXPECT_EQ(tp->syn_fastopen, r.fastopen ? 1 : 0);
    tp->fastopen_req = nullptr;
    o.drop_sent();
    __kfree_skb(syn);
  }
}

SELFTEST(tcp_output, established_options_fit_three_sack_blocks) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  tp->rx_opt.tstamp_ok = 1;
  tp->tcp_header_len = 32;
  tp->rx_opt.ts_recent = 777;
  tp->rx_opt.sack_ok = TCP_SACK_SEEN;
  tp->rx_opt.num_sacks = 4;
  for (u32 i = 0; i < 4; i++) tp->selective_acks[i] = {9101 + 200 * i, 9201 + 200 * i};
  tp->tsoffset = 0x10000;
  u32 j0 = tcp_time_stamp();
  tcp_send_ack(o.sk);
  u32 j1 = tcp_time_stamp();
  ASSERT_TRUE(o.count() == 1);
  skbuff *seg = o.nth(0);
  EXPECT_EQ(tcp_doff(tcp_out_sock::th(seg)) * 4, 60u);
  u32 tsval = get32(seg->data + 24);
  EXPECT_TRUE(tsval - 0x10000 - j0 <= j1 - j0);
  EXPECT_EQ(header_differs(seg, fx_seg_out_ack_3sack, sizeof fx_seg_out_ack_3sack, 24, tsval), -1);
  // A D-SACK block goes first and is sent once.
  o.drop_sent();
  tp->rx_opt.dsack = 1;
  tp->duplicate_sack[0] = {8001, 8101};
  tcp_send_ack(o.sk);
  ASSERT_TRUE(o.count() == 1);
  const u8 *opt = o.nth(0)->data + 20 + 12;
  EXPECT_EQ(opt[3], 2 + 3 * 8);
  EXPECT_EQ(get32(opt + 4), 8001u);
  EXPECT_EQ(get32(opt + 12), 9101u);
  EXPECT_EQ(tp->rx_opt.dsack, 0);
  // The experimental cookie form: kind 254, its magic, no padding at 12 bytes.
  tfo_cookie foc;
  memset(&foc, 0, sizeof foc);
  foc.len = 8;
  foc.exp = 1;
  tcp_option_set opts;
  memset(&opts, 0, sizeof opts);
  opts.options = OPTION_FAST_OPEN_COOKIE;
  opts.fastopen_cookie = &foc;
  u8 buf[40];
  EXPECT_EQ(tcp_write_options(buf, nullptr, &opts), 12u);
  EXPECT_EQ(buf[0], 254);
  EXPECT_EQ(buf[1], 12);
  EXPECT_EQ(get16(buf + 2), 0xF989);
}

SELFTEST(tcp_output, initial_window_and_shift) {
  struct row {
    int space;
    u32 mss;
    int wscale_ok, signed_windows;
    u32 init_segs;
    u32 want_wnd;
  } rows[] = {
      {43690, 1460, 1, 0, 0, 29200},  // the default buffer: 29 segments, capped at 20
      {43690, 9000, 1, 0, 0, 27000},  // 3 segments of a jumbo MSS
      {100000, 1460, 0, 1, 100, 32767},
      {-5, 1460, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    setting sw(&sysctl_tcp_workaround_signed_windows, r.signed_windows);
    u32 wnd = 0, clamp = 0;
    u8 shift = 0xff;
    tcp_select_initial_window(r.space, r.mss, &wnd, &clamp, r.wscale_ok, &shift, r.init_segs);
    EXPECT_EQ(wnd, r.want_wnd);
    u32 biggest = (u32)(sysctl_tcp_rmem[2] > sysctl_rmem_max ? sysctl_tcp_rmem[2] : sysctl_rmem_max);
    if (r.wscale_ok) {
      // The smallest shift that brings the largest buffer within 16 bits.
      EXPECT_TRUE((biggest >> shift) <= 65535);
      EXPECT_TRUE(shift == 0 || (biggest >> (shift - 1)) > 65535);
    } else {
      EXPECT_EQ(shift, 0);
    }
    EXPECT_EQ(clamp, 65535u << shift);
  }
  const u32 segs[][2] = {{536, 20}, {1460, 20}, {1461, 19}, {9000, 3}, {16000, 2}};
  for (const auto &s : segs) EXPECT_EQ(tcp_initial_rwnd_segments(s[0]), s[1]);
}

SELFTEST(tcp_output, offered_window_never_shrinks_and_is_capped) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  // The receive buffer fills: what was offered stays offered.
  o.sk->sk_rcvbuf = 4096;
  tcp_send_ack(o.sk);
  ASSERT_TRUE(o.count() == 1);
  EXPECT_EQ(be16_to_cpu(tcp_out_sock::th(o.nth(0))->window), 29200);
  tp->rcv_nxt += 1000;
  tcp_send_ack(o.sk);
  ASSERT_TRUE(o.count() == 2);
  EXPECT_EQ(be16_to_cpu(tcp_out_sock::th(o.nth(1))->window), 28200);
  EXPECT_EQ(tp->rcv_wup, tp->rcv_nxt);

  // Without scaling, peers that read the window as signed see at most 32767.
  setting sw(&sysctl_tcp_workaround_signed_windows, 1);
  o.sk->sk_rcvbuf = 262144;
  tp->rcv_wnd = tp->rcv_ssthresh = 60000;
  tcp_send_ack(o.sk);
  ASSERT_TRUE(o.count() == 3);
  EXPECT_EQ(be16_to_cpu(tcp_out_sock::th(o.nth(2))->window), 32767);
  EXPECT_TRUE(tp->rcv_wnd >= 60000);
}

SELFTEST(tcp_output, urgent_pointer_saturates) {
  struct row {
    u32 up_ahead;  // SND.UP - start; 0: no urgent data
    bool urg;
    u16 ptr;
  } rows[] = {{0, false, 0}, {100, true, 100}, {65535, true, 65535}, {70000, true, 65535}};
  for (const row &r : rows) {
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    skbuff *skb = o.queue_data(100);
    ASSERT_TRUE(skb);
    tcp_segment_set_count(skb, 1460);
    tp->snd_up = tp->snd_una + r.up_ahead;
    EXPECT_EQ(tcp_transmit_segment(o.sk, skb, 1, gfp_kernel), 0);
    ASSERT_TRUE(o.count() == 1);
    const tcphdr *th = tcp_out_sock::th(o.nth(0));
    EXPECT_EQ((th->flags & TCPHDR_URG) != 0, r.urg);
    EXPECT_EQ(be16_to_cpu(th->urg_ptr), r.ptr);
  }
}

SELFTEST(tcp_output, delayed_ack_limits) {
  struct row {
    u8 pingpong;
    u32 ato;
    u32 srtt_ticks;  // 0: no RTT sample yet
    unsigned long want;
  } rows[] = {
      {1, 50, 0, 20},  // interactive: at most 20 ticks
      {0, 60, 0, 50},  // bulk: at most 50
      {0, 40, 0, 40},
      {0, 50, 10, 10},  // never longer than the smoothed RTT
      {1, 50, 1, 4},    // but at least 4 ticks
      {0, 3, 0, 3},     // the shortest timeouts are left alone
  };
  for (const row &r : rows) {
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    inet_connection_sock *icsk = inet_csk(o.sk);
    icsk->icsk_ack.pingpong = r.pingpong;
    icsk->icsk_ack.ato = r.ato;
    o.tp()->srtt_us = r.srtt_ticks * 10000 * 8;
    unsigned long j0 = jiffies;
    tcp_schedule_delayed_ack(o.sk);
    unsigned long j1 = jiffies;
    EXPECT_EQ(icsk->icsk_ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER), ICSK_ACK_SCHED | ICSK_ACK_TIMER);
    EXPECT_TRUE(icsk->icsk_ack.timeout - j0 >= r.want && icsk->icsk_ack.timeout - j1 <= r.want);
    EXPECT_TRUE(timer_pending(&icsk->icsk_delack_timer));
    EXPECT_EQ(o.count(), 0);
  }
}

SELFTEST(tcp_output, small_queue_throttle_and_its_tasklet) {
  setting limit(&sysctl_tcp_limit_output_bytes, 8192);
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  tp->nonagle = TCP_NAGLE_OFF;
  tp->snd_cwnd = 100;
  o.sk->sk_pacing_rate = 1u << 30;  // the pacing term alone would allow far more
  for (int i = 0; i < 12; i++) ASSERT_TRUE(o.queue_data(1460));
  tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
  int first = o.count();
  EXPECT_TRUE(first > 0 && first < 12);
  EXPECT_TRUE(sk_wmem_alloc_get(o.sk) > 8192 - 3000);
  EXPECT_TRUE(tp->tsq_flags & (1ul << TSQ_THROTTLED));
  // A bare ACK carries nothing for the throttle to wait for.
  tcp_send_ack(o.sk);
  EXPECT_EQ(o.count(), first + 1);
  EXPECT_EQ(o.nth(first)->truesize, TCP_BARE_ACK_TRUESIZE);
  // The device frees what it sent; the tasklet sends the rest.
  for (int round = 0; round < 20 && tp->snd_nxt != tp->write_seq; round++) {
    bh_guard g;
    o.drop_sent();
  }
  EXPECT_EQ(tp->snd_nxt, tp->write_seq);
  EXPECT_EQ(tp->packets_out, 12u);
  EXPECT_FALSE(tp->tsq_flags & (1ul << TSQ_QUEUED));
}

SELFTEST(tcp_output, release_callback_runs_each_deferred_bit_once) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  tp->nonagle = TCP_NAGLE_OFF;
  ASSERT_TRUE(o.queue_data(500));
  int refs = o.sk->sk_refcnt;
  // Each deferred timer and the MTU reduction hold a socket reference.
  for (int i = 0; i < 3; i++) sock_hold(o.sk);
  // The write timer's handler finds a probe due later and re-arms for it.
  inet_connection_sock *icsk = inet_csk(o.sk);
  icsk->icsk_pending = ICSK_TIME_PROBE0;
  icsk->icsk_timeout = jiffies + 500;
  __atomic_fetch_or(&tp->tsq_flags, (unsigned long)TCP_DEFERRED_ALL, __ATOMIC_RELAXED);
  o.sk->sk_lock.owned = 1;
  tcp_release_cb(o.sk);
  EXPECT_EQ(o.sk->sk_lock.owned, 0);
  EXPECT_EQ(tp->tsq_flags & TCP_DEFERRED_ALL, 0ul);
  EXPECT_EQ(o.mtu_reduced, 1);
  EXPECT_TRUE(timer_pending(&icsk->icsk_retransmit_timer));
  sk_stop_timer(o.sk, &icsk->icsk_retransmit_timer);
  EXPECT_EQ(o.sk->sk_refcnt, refs);
  EXPECT_EQ(tp->snd_nxt, tp->write_seq);  // the deferred send went out
  int sent = o.count();
  EXPECT_TRUE(sent >= 1);
  tcp_release_cb(o.sk);
  EXPECT_EQ(o.mtu_reduced, 1);
  EXPECT_EQ(o.count(), sent);
  EXPECT_EQ(o.sk->sk_refcnt, refs);
}

SELFTEST(tcp_output, fin_merges_or_goes_alone) {
  struct row {
    const char *what;
    bool tail_sent, pressure;
    int segments;  // sent by the FIN request
    bool merged;
  } rows[] = {
      {"sent tail under memory pressure", true, true, 0, true},
      {"sent tail", true, false, 1, false},
      {"unsent tail", false, false, 1, true},
  };
  for (const row &r : rows) {
    setting pressure(&tcp_memory_pressure, r.pressure);
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    tp->nonagle = TCP_NAGLE_OFF;
    skbuff *tail = o.queue_data(100);
    ASSERT_TRUE(tail);
    if (r.tail_sent) {
      tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
      ASSERT_TRUE(o.count() == 1);
      o.drop_sent();
    }
    u32 nxt = tp->snd_nxt, wseq = tp->write_seq;
    tcp_queue_fin(o.sk);
    EXPECT_EQ(o.count(), r.segments);
    EXPECT_EQ(tp->write_seq, wseq + 1);
    EXPECT_EQ(skb_queue_len(&o.sk->sk_write_queue), r.merged ? 1u : 2u);
    EXPECT_EQ((TCP_SKB_CB(tail)->tcp_flags & TCPHDR_FIN) != 0, r.merged);
    EXPECT_EQ(tp->snd_nxt, r.tail_sent && r.merged ? nxt + 1 : tp->write_seq);
    if (r.segments) EXPECT_TRUE(tcp_out_sock::th(o.nth(0))->flags & TCPHDR_FIN);
  }
}

SELFTEST(tcp_output, fin_only_buffer_ignores_a_full_window) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  tp->packets_out = tp->snd_cwnd;  // a full flight
  tcp_queue_fin(o.sk);
  ASSERT_TRUE(o.count() == 1);
  const tcphdr *th = tcp_out_sock::th(o.nth(0));
  EXPECT_EQ(th->flags, TCPHDR_FIN | TCPHDR_ACK);
  EXPECT_EQ(be32_to_cpu(th->seq), 5001u);
  EXPECT_EQ(tp->snd_nxt, 5002u);
  // Data is held by the same full window.
  ASSERT_TRUE(o.queue_data(100));
  tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
  EXPECT_EQ(o.count(), 1);
  tp->packets_out = 0;
}

SELFTEST(tcp_output, split_at_the_window) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  tp->snd_wnd = 2000;
  skbuff *skb = o.queue_data(3000);
  ASSERT_TRUE(skb);
  tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
  ASSERT_TRUE(o.count() == 1);
  EXPECT_EQ(payload_len(o.nth(0)), 1460u);
  EXPECT_EQ(tp->snd_nxt, 5001u + 1460);
  EXPECT_EQ(tp->packets_out, 1u);
  skbuff *rest = o.sk->sk_send_head;
  ASSERT_TRUE(rest && rest != skb);
  EXPECT_EQ(TCP_SKB_CB(rest)->seq, 5001u + 1460);
  EXPECT_EQ(TCP_SKB_CB(rest)->end_seq, 5001u + 3000);
  EXPECT_EQ(tcp_skb_pcount(skb), 1);
  EXPECT_EQ(tcp_segment_count(rest, 1460), 2);
}

SELFTEST(tcp_output, nagle_holds_a_second_small_segment) {
  const int modes[] = {0, TCP_NAGLE_OFF};
  for (int mode : modes) {
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    tp->nonagle = (u8)mode;
    ASSERT_TRUE(o.queue_data(100));
    tcp_push_queued(o.sk, 1460, mode);
    EXPECT_EQ(o.count(), 1);  // nothing in flight: the first goes at once
    ASSERT_TRUE(o.queue_data(100));
    tcp_push_queued(o.sk, 1460, mode);
    EXPECT_EQ(o.count(), mode ? 2 : 1);
    EXPECT_EQ(tcp_nagle_holds(true, tp, mode), mode == 0 && o.count() == 1);
    // Corking holds even a lone partial segment.
    EXPECT_TRUE(tcp_nagle_holds(true, tp, TCP_NAGLE_CORK));
    EXPECT_FALSE(tcp_nagle_holds(false, tp, TCP_NAGLE_CORK));
  }
}

SELFTEST(tcp_output, idle_restart_halves_per_timeout) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  inet_csk(o.sk)->icsk_rto = 20;
  tp->snd_cwnd = 40;
  tcp_restart_cwnd_after_idle(o.sk, 100);
  EXPECT_EQ(tp->snd_cwnd, 10u);  // 40, 20, then the initial window
  EXPECT_EQ(tp->snd_cwnd_used, 0u);
  tp->snd_cwnd = 40;
  tcp_restart_cwnd_after_idle(o.sk, 30);
  EXPECT_EQ(tp->snd_cwnd, 20u);
}

SELFTEST(tcp_output, split_and_trim_keep_the_counters) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  skbuff *skb = o.queue_data(4380);
  ASSERT_TRUE(skb);
  tcp_segment_set_count(skb, 1460);
  // As if sent and then marked lost.
  o.sk->sk_send_head = nullptr;
  tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
  tp->packets_out = 3;
  TCP_SKB_CB(skb)->sacked = TCPCB_LOST;
  tp->lost_out = 3;
  EXPECT_EQ(tcp_split_segment(o.sk, skb, 1460, 1460, gfp_kernel), 0);
  EXPECT_EQ(tcp_skb_pcount(skb), 1);
  skbuff *second = skb->next;
  EXPECT_EQ(tcp_skb_pcount(second), 2);
  EXPECT_EQ(tp->packets_out, 3u);
  EXPECT_EQ(tp->lost_out, 3u);
  // A smaller MSS makes more segments of the same bytes: the counters follow.
  EXPECT_EQ(tcp_split_segment(o.sk, second, 1000, 1000, gfp_kernel), 0);
  EXPECT_EQ(tcp_skb_pcount(second), 1);
  EXPECT_EQ(tcp_skb_pcount(second->next), 2);  // 1920 bytes
  EXPECT_EQ(tp->packets_out, 4u);
  EXPECT_EQ(tp->lost_out, 4u);
  EXPECT_EQ(TCP_SKB_CB(second->next)->sacked, TCPCB_LOST);
  EXPECT_EQ(skb_queue_len(&o.sk->sk_write_queue), 3u);
  // A split past the end is refused.
  EXPECT_EQ(tcp_split_segment(o.sk, second, 5000, 1000, gfp_kernel), -22);
  // Trimming acknowledged bytes off the front.
  skbuff *last = second->next;
  int queued = o.sk->sk_wmem_queued;
  u32 truesize = last->truesize;
  EXPECT_EQ(tcp_trim_acked_head(o.sk, last, 1000), 0);
  EXPECT_EQ(last->len, 920u);
  EXPECT_EQ(TCP_SKB_CB(last)->seq, 5001u + 1460 + 1000 + 1000);
  EXPECT_EQ(tcp_skb_pcount(last), 1);
  EXPECT_EQ(last->truesize, truesize - 1000);
  EXPECT_EQ(o.sk->sk_wmem_queued, queued - 1000);
  tp->packets_out = tp->lost_out = 0;
}

SELFTEST(tcp_output, retransmission_splits_collapses_and_probes) {
  {
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    skbuff *skb = o.queue_data(3000);
    ASSERT_TRUE(skb);
    tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
    o.drop_sent();
    u32 out = tp->packets_out;
    EXPECT_EQ(tcp_retransmit_segment(o.sk, skb_peek(&o.sk->sk_write_queue)), 0);
    ASSERT_TRUE(o.count() == 1);
    EXPECT_EQ(payload_len(o.nth(0)), 1460u);
    EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(0))->seq), 5001u);
    EXPECT_EQ(TCP_SKB_CB(skb)->sacked, TCPCB_RETRANS);
    EXPECT_EQ(tp->retrans_out, 1u);
    EXPECT_EQ(tp->total_retrans, 1u);
    EXPECT_EQ(tp->packets_out, out);
    tp->packets_out = tp->retrans_out = 0;
  }
  {
    // Three small segments go again as one.
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    tp->nonagle = TCP_NAGLE_OFF;
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(o.queue_data(100));
      tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
    }
    ASSERT_TRUE(o.count() == 3);
    o.drop_sent();
    EXPECT_EQ(tcp_retransmit_segment(o.sk, skb_peek(&o.sk->sk_write_queue)), 0);
    ASSERT_TRUE(o.count() == 1);
    EXPECT_EQ(payload_len(o.nth(0)), 300u);
    EXPECT_EQ(skb_queue_len(&o.sk->sk_write_queue), 1u);
    EXPECT_EQ(tp->packets_out, 1u);
    tp->packets_out = tp->retrans_out = 0;
  }
  {
    // Into a zero window only the segment at SND.UNA goes, as a probe.
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    tp->nonagle = TCP_NAGLE_OFF;
    skbuff *a = o.queue_data(100);
    tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
    skbuff *b = o.queue_data(100);
    tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
    ASSERT_TRUE(a && b && o.count() == 2);
    o.drop_sent();
    tp->snd_wnd = 0;
    setting collapse(&sysctl_tcp_retrans_collapse, 0);
    EXPECT_EQ(tcp_resend_segment(o.sk, b), -11);
    EXPECT_EQ(tcp_resend_segment(o.sk, a), 0);
    EXPECT_EQ(o.count(), 1);
    tp->packets_out = 0;
  }
}

SELFTEST(tcp_output, loss_probe_timeout) {
  struct row {
    u32 rto_in;      // ticks until the armed retransmission timeout
    u32 packets;     // segments out
    unsigned long want;
  } rows[] = {
      {1000, 1, 35},  // max(2 x 10, 10 + 5 + 20)
      {1000, 2, 20},  // two segments: 2 x RTT
      {30, 1, 30},    // the retransmission timeout comes first
  };
  for (const row &r : rows) {
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    inet_connection_sock *icsk = inet_csk(o.sk);
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tp->srtt_us = 10 * 10000 * 8;
    tp->packets_out = r.packets;
    unsigned long j0 = jiffies;
    inet_csk_reset_xmit_timer(o.sk, ICSK_TIME_RETRANS, r.rto_in, TCP_RTO_MAX);
    EXPECT_TRUE(tcp_loss_probe_arm(o.sk));
    EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_LOSS_PROBE);
    unsigned long at = icsk->icsk_timeout - j0;
    EXPECT_TRUE(at >= r.want && at <= r.want + (jiffies - j0));
    // No probe without SACK.
    tp->rx_opt.sack_ok = 0;
    icsk->icsk_pending = ICSK_TIME_RETRANS;
    EXPECT_FALSE(tcp_loss_probe_arm(o.sk));
    tp->packets_out = 0;
  }
}

SELFTEST(tcp_output, probes_and_resets) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  tp->snd_una = 5001;
  tp->snd_nxt = 6001;  // 1000 bytes in flight
  // A window probe repeats an old byte: the peer answers with an ACK.
  EXPECT_EQ(tcp_send_probe_segment(o.sk, 0), 0);
  EXPECT_EQ(tcp_send_probe_segment(o.sk, 1), 0);
  ASSERT_TRUE(o.count() == 2);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(0))->seq), 5000u);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(1))->seq), 5001u);
  EXPECT_EQ(tcp_out_sock::th(o.nth(0))->flags, TCPHDR_ACK);
  EXPECT_EQ(payload_len(o.nth(0)), 0u);
  o.drop_sent();
  // With nothing to push, urgent data pending adds an urgent probe.
  tp->snd_up = tp->snd_una + 10;
  EXPECT_EQ(tcp_probe_or_push_head(o.sk), 0);
  ASSERT_TRUE(o.count() == 2);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(0))->seq), 5001u);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(1))->seq), 5000u);
  o.drop_sent();
  tp->snd_up = tp->snd_una;
  // A reset is sent at the acceptable sequence: SND.NXT, or the window's
  // right edge when the peer shrank it below SND.NXT.
  tcp_send_reset_now(o.sk, gfp_kernel);
  tp->snd_wnd = 500;
  tcp_send_reset_now(o.sk, gfp_kernel);
  ASSERT_TRUE(o.count() == 2);
  EXPECT_EQ(tcp_out_sock::th(o.nth(0))->flags, TCPHDR_RST | TCPHDR_ACK);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(0))->seq), 6001u);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(1))->seq), 5501u);
  o.drop_sent();
  tp->snd_nxt = tp->snd_una;
  tp->snd_wnd = 65535;
  // In CLOSED nothing is probed or acknowledged.
  o.sk->sk_state = TCP_CLOSE;
  EXPECT_EQ(tcp_probe_or_push_head(o.sk), -1);
  tcp_send_ack(o.sk);
  EXPECT_EQ(o.count(), 0);
}

SELFTEST(tcp_output, probe_pushes_what_the_window_takes) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  skbuff *head = o.queue_data(3000);
  ASSERT_TRUE(head);
  tp->snd_wnd = 1000;
  EXPECT_EQ(tcp_probe_or_push_head(o.sk), 0);
  ASSERT_TRUE(o.count() == 1);
  const tcphdr *th = tcp_out_sock::th(o.nth(0));
  EXPECT_EQ(payload_len(o.nth(0)), 1000u);
  EXPECT_TRUE(th->flags & TCPHDR_PSH);
  EXPECT_EQ(tp->snd_nxt, 6001u);
  EXPECT_EQ(tp->pushed_seq, 8001u);  // the head's end before the split
  ASSERT_TRUE(o.sk->sk_send_head && o.sk->sk_send_head != head);
  EXPECT_EQ(TCP_SKB_CB(o.sk->sk_send_head)->seq, 6001u);
  tp->packets_out = 0;
}

SELFTEST(tcp_output, loss_probe_sends_new_data_or_the_tail) {
  {
    // The tail goes again once, and SND.NXT at that time marks the probe.
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    tp->nonagle = TCP_NAGLE_OFF;
    ASSERT_TRUE(o.queue_data(100));
    skbuff *tail = o.queue_data(200);
    ASSERT_TRUE(tail);
    tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
    ASSERT_TRUE(o.count() == 2);
    o.drop_sent();
    inet_csk(o.sk)->icsk_pending = ICSK_TIME_LOSS_PROBE;
    tcp_loss_probe_send(o.sk);
    ASSERT_TRUE(o.count() == 1);
    EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(0))->seq), TCP_SKB_CB(tail)->seq);
    EXPECT_EQ(payload_len(o.nth(0)), 200u);
    EXPECT_EQ(tp->tlp_high_seq, tp->snd_nxt);
    EXPECT_EQ(inet_csk(o.sk)->icsk_pending, ICSK_TIME_RETRANS);  // the retransmission timer again
    // At most one probe is outstanding.
    o.drop_sent();
    tcp_loss_probe_send(o.sk);
    EXPECT_EQ(o.count(), 0);
    tp->packets_out = 0;
  }
  {
    // Unsent data that fits the window is the probe, even with the window full.
    tcp_out_sock o;
    ASSERT_TRUE(o.ok());
    tcp_sock *tp = o.tp();
    tp->packets_out = tp->snd_cwnd;
    ASSERT_TRUE(o.queue_data(300));
    tcp_loss_probe_send(o.sk);
    ASSERT_TRUE(o.count() == 1);
    EXPECT_EQ(payload_len(o.nth(0)), 300u);
    EXPECT_EQ(tp->tlp_high_seq, 0u);
    EXPECT_EQ(o.sk->sk_send_head, nullptr);
    tp->packets_out = 0;
  }
}

SELFTEST(tcp_output, lost_segments_are_resent_within_the_window) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  tp->nonagle = TCP_NAGLE_OFF;
  setting collapse(&sysctl_tcp_retrans_collapse, 0);
  skbuff *seg[4];
  for (auto &s : seg) {
    s = o.queue_data(1000);
    ASSERT_TRUE(s);
  }
  tcp_push_queued(o.sk, 1460, TCP_NAGLE_OFF);
  ASSERT_TRUE(o.count() == 4);
  o.drop_sent();
  // The first and third are lost, the fourth SACKed.
  TCP_SKB_CB(seg[0])->sacked = TCP_SKB_CB(seg[2])->sacked = TCPCB_LOST;
  TCP_SKB_CB(seg[3])->sacked = TCPCB_SACKED_ACKED;
  tp->lost_out = 2;
  tp->sacked_out = 1;
  tp->retransmit_high = TCP_SKB_CB(seg[2])->end_seq;  // where the marking stopped
  tcp_retransmit_lost(o.sk);
  ASSERT_TRUE(o.count() == 2);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(0))->seq), TCP_SKB_CB(seg[0])->seq);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(1))->seq), TCP_SKB_CB(seg[2])->seq);
  EXPECT_EQ(tp->retrans_out, 2u);
  EXPECT_EQ(TCP_SKB_CB(seg[0])->sacked & TCPCB_RETRANS, TCPCB_RETRANS);
  // Nothing is resent twice, and a full window stops the walk.
  o.drop_sent();
  tcp_retransmit_lost(o.sk);
  EXPECT_EQ(o.count(), 0);
  TCP_SKB_CB(seg[1])->sacked = TCPCB_LOST;
  tp->lost_out = 3;
  tp->retransmit_skb_hint = nullptr;
  tp->snd_cwnd = 2;
  tcp_retransmit_lost(o.sk);
  EXPECT_EQ(o.count(), 0);
  tp->snd_cwnd = 10;
  tcp_retransmit_lost(o.sk);
  EXPECT_EQ(o.count(), 1);
  tp->packets_out = tp->lost_out = tp->sacked_out = tp->retrans_out = 0;
}

SELFTEST(tcp_output, a_crossing_syn_turns_ours_into_a_synack) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  o.sk->sk_state = TCP_SYN_SENT;
  tp->write_seq = 5000;
  skbuff *syn = syn_buffer(o, 5000);
  ASSERT_TRUE(syn);
  TCP_SKB_CB(syn)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
  tcp_queue_syn_segment(o.sk, syn);
  EXPECT_EQ(tp->write_seq, 5001u);
  EXPECT_EQ(tp->packets_out, 1u);  // out from now on: the SYN-ACK's ACK takes it off
  EXPECT_EQ(tcp_transmit_segment(o.sk, syn, 1, gfp_kernel), 0);
  ASSERT_TRUE(o.count() == 1);
  // The first clone is still held: the SYN-ACK is built from a private copy.
  EXPECT_EQ(tcp_resend_syn_as_synack(o.sk), 0);
  ASSERT_TRUE(o.count() == 2);
  // Without ECN negotiated, neither ECE nor CWR stays.
  EXPECT_EQ(tcp_out_sock::th(o.nth(1))->flags, TCPHDR_SYN | TCPHDR_ACK);
  EXPECT_EQ(be32_to_cpu(tcp_out_sock::th(o.nth(1))->seq), 5000u);
  skbuff *head = skb_peek(&o.sk->sk_write_queue);
  ASSERT_TRUE(head);
  EXPECT_NE(head, syn);
  EXPECT_EQ(TCP_SKB_CB(head)->tcp_flags, TCPHDR_SYN | TCPHDR_ACK);
  EXPECT_EQ(skb_queue_len(&o.sk->sk_write_queue), 1u);
  // A queue whose head is no SYN has nothing to answer with.
  __skb_unlink(head, &o.sk->sk_write_queue);
  o.sk->sk_wmem_queued -= (int)head->truesize;
  o.sk->sk_forward_alloc += (int)head->truesize;
  __kfree_skb(head);
  EXPECT_EQ(tcp_resend_syn_as_synack(o.sk), -14);
  tp->packets_out = 0;
}
