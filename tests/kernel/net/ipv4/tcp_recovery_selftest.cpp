// Loss recovery, the SACK scoreboard and RACK on a socket record whose write
// queue the case builds: segments sent, SACKed, acknowledged and lost as an
// ACK stream would leave them. The record has no send room (its send buffer
// is 0), so resends the recovery asks for are refused and the case sees the
// decisions themselves: states, windows, marks and counters.
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/sched_clock.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_output.h>
#include <veska/tcp_recovery.h>
#include <veska/timer.h>


namespace {

constexpr u32 MSS = 1000;
constexpr u32 ISS = 1000;

void idle_timer(unsigned long) {}

// A protocol without memory accounting, for buffers the scoreboard splits.
proto bare_proto{};

struct wq_sock {
  tcp_sock *tp = (tcp_sock *)kzalloc(sizeof(tcp_sock), gfp_kernel);
  sock *sk = (sock *)tp;
  skbuff *seg[16] = {};
  int nseg = 0;

  wq_sock() {
    if (!tp) return;
    inet_connection_sock *icsk = inet_csk(sk);
    skb_queue_head_init(&sk->sk_write_queue);
    setup_timer(&icsk->icsk_retransmit_timer, idle_timer, 0);
    sk->sk_prot = &bare_proto;
    sk->sk_state = TCP_ESTABLISHED;
    sk->sk_refcnt = 1;
    sk->sk_wmem_alloc = 1;  // nothing sent; with no send buffer, no resend fits
    icsk->icsk_ca_ops = &tcp_reno;
    icsk->icsk_rto = 100;
    icsk->icsk_timeout = jiffies + 100;
    tp->snd_cwnd = 10;
    tp->snd_cwnd_clamp = ~0u;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->reordering = 3;
    tp->mss_cache = MSS;
    tp->rtt_min[0].rtt = ~0u;
    tp->undo_retrans = -1;
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tp->snd_una = tp->snd_nxt = tp->write_seq = ISS;
    tp->max_window = tp->snd_wnd = 65535;
  }
  ~wq_sock() {
    if (!tp) return;
    sk_stop_timer(sk, &inet_csk(sk)->icsk_retransmit_timer);
    skbuff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue))) kfree_skb(skb);
    kfree(tp);
  }
  wq_sock(const wq_sock &) = delete;
  wq_sock &operator=(const wq_sock &) = delete;

  // Queues a buffer of `segs` full segments and counts it sent at `stamp`.
  skbuff *send(int segs = 1, tcp_send_stamp stamp = {.us = 1, .ticks = 1}) {
    u32 len = (u32)segs * MSS;
    skbuff *skb = alloc_skb(len + 64, gfp_kernel);
    if (!skb) return nullptr;
    skb_reserve(skb, 64);
    memset(skb_put(skb, len), 0x5a, len);
    // Only a buffer the device checksums can stand for several segments.
    if (segs > 1) skb->ip_summed = CHECKSUM_PARTIAL;
    return queue_sent(skb, segs, stamp);
  }

  // The same with the data in one page, as the send calls queue it.
  skbuff *send_paged(int segs) {
    u32 len = (u32)segs * MSS;
    skbuff *skb = alloc_skb(64, gfp_kernel);
    page *pg = alloc_page(gfp_kernel);
    if (!skb || !pg || len > PAGE_SIZE) {
      kfree_skb(skb);
      if (pg) __free_pages(pg, 0);
      return nullptr;
    }
    skb_reserve(skb, 64);
    skb_add_rx_frag(skb, 0, pg, 0, (int)len, PAGE_SIZE);
    skb->ip_summed = CHECKSUM_PARTIAL;
    return queue_sent(skb, segs, {.us = 1, .ticks = 1});
  }

  skbuff *queue_sent(skbuff *skb, int segs, tcp_send_stamp stamp) {
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    cb->seq = tp->snd_nxt;
    cb->end_seq = cb->seq + skb->len;
    cb->tcp_flags = TCPHDR_ACK;
    tcp_skb_pcount_set(skb, segs);
    cb->tcp_gso_size = segs > 1 ? (u16)MSS : 0;
    *tcp_skb_stamp(skb) = stamp;
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    tp->snd_nxt = tp->write_seq = cb->end_seq;
    tp->packets_out += (u32)segs;
    if (nseg < 16) seg[nseg++] = skb;
    return skb;
  }

  // As a successful resend leaves it.
  void resent(skbuff *skb) {
    TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
    tp->retrans_out += (u32)tcp_skb_pcount(skb);
    if (!tp->retrans_stamp) tp->retrans_stamp = tcp_time_stamp() ? tcp_time_stamp() : 1;
  }

  // Cumulative acknowledgement up to `ack`, as ACK processing cleans the
  // queue (whole buffers only).
  int ack_to(u32 ack) {
    int flag = FLAG_SND_UNA_ADVANCED | FLAG_DATA_ACKED;
    skbuff *skb;
    while ((skb = skb_peek(&sk->sk_write_queue)) && !after(TCP_SKB_CB(skb)->end_seq, ack)) {
      tcp_segment_cb *cb = TCP_SKB_CB(skb);
      int n = tcp_skb_pcount(skb);
      if (cb->sacked & TCPCB_SACKED_RETRANS) tp->retrans_out -= (u32)n;
      if (cb->sacked & TCPCB_RETRANS) flag |= FLAG_RETRANS_DATA_ACKED;
      else if (!after(cb->end_seq, tp->high_seq)) flag |= FLAG_ORIG_SACK_ACKED;
      if (cb->sacked & TCPCB_SACKED_ACKED) tp->sacked_out -= (u32)n;
      if (cb->sacked & TCPCB_LOST) tp->lost_out -= (u32)n;
      tp->packets_out -= (u32)n;
      if (tp->lost_skb_hint == skb) tp->lost_skb_hint = nullptr;
      if (tp->retransmit_skb_hint == skb) tp->retransmit_skb_hint = nullptr;
      if (tp->highest_sack == skb) tp->highest_sack = nullptr;
      for (int i = 0; i < nseg; i++)
        if (seg[i] == skb) seg[i] = nullptr;
      __skb_unlink(skb, &sk->sk_write_queue);
      sk->sk_wmem_queued -= (int)skb->truesize;
      kfree_skb(skb);
    }
    tp->snd_una = ack;
    return flag;
  }
};

// An ACK carrying SACK blocks (host order pairs), as the receive path leaves
// it: transport header set, the option's offset in the SACK state byte.
struct sack_ack {
  skbuff *skb = nullptr;
  sack_ack(u32 ack, const tcp_sack_block *blocks, int n) {
    skb = alloc_skb(128, gfp_kernel);
    if (!skb) return;
    unsigned optlen = 2 + 2 + 8 * (unsigned)n;
    unsigned hlen = 20 + ((optlen + 3) & ~3u);
    u8 *h = skb_put(skb, hlen);
    memset(h, 0, hlen);
    skb_reset_transport_header(skb);
    h[12] = (u8)((hlen / 4) << 4);
    h[13] = TCPHDR_ACK;
    u8 *o = h + 20;
    o[0] = 1;  // NOP NOP, as senders align the option
    o[1] = 1;
    o[2] = 5;
    o[3] = (u8)(2 + 8 * n);
    for (int i = 0; i < n; i++) {
      u32 v[2] = {blocks[i].start_seq, blocks[i].end_seq};
      for (int w = 0; w < 2; w++)
        for (int b = 0; b < 4; b++) o[4 + 8 * i + 4 * w + b] = (u8)(v[w] >> (24 - 8 * b));
    }
    TCP_SKB_CB(skb)->sacked = 22;
    TCP_SKB_CB(skb)->ack_seq = ack;
  }
  ~sack_ack() { kfree_skb(skb); }
  sack_ack(const sack_ack &) = delete;
  sack_ack &operator=(const sack_ack &) = delete;
};

// Runs the SACK pass of an ACK that does not move SND.UNA.
int sack(wq_sock &s, const tcp_sack_block *blocks, int n, tcp_sack_tag_state *st = nullptr) {
  tcp_sack_tag_state local{};
  if (!st) st = &local;
  sack_ack a(s.tp->snd_una, blocks, n);
  if (!a.skb) return -1;
  return tcp_sack_process(s.sk, a.skb, s.tp->snd_una, st);
}

// One dubious ACK as ACK processing hands it over: the SACK pass, then the
// recovery step.
int dupack_with_sack(wq_sock &s, const tcp_sack_block *blocks, int n) {
  u32 prior_unsacked = s.tp->packets_out - s.tp->sacked_out;
  int flag = sack(s, blocks, n);
  if (flag < 0) return flag;
  flag |= FLAG_SLOWPATH;
  tcp_recovery_step(s.sk, 0, prior_unsacked, !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP)), flag);
  return flag;
}

tcp_sack_block blk(u32 first_seg, u32 nsegs) {
  return {ISS + first_seg * MSS, ISS + (first_seg + nsegs) * MSS};
}

u8 ca_state(const wq_sock &s) { return inet_csk(s.sk)->icsk_ca_state; }

}  // namespace

SELFTEST(tcp_sack, dsack_below_ack_counts_the_resend) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(s.send());
  s.tp->undo_marker = ISS;
  s.resent(s.seg[0]);
  s.tp->undo_retrans = 1;
  // The original arrived after all: the ACK covers segment 0 and reports
  // the resend as a duplicate.
  u32 prior_una = s.tp->snd_una;
  s.tp->snd_una = ISS + MSS;
  tcp_sack_block b[] = {blk(0, 1)};
  sack_ack a(ISS + MSS, b, 1);
  ASSERT_TRUE(a.skb);
  tcp_sack_tag_state st{};
  int flag = tcp_sack_process(s.sk, a.skb, prior_una, &st);
  EXPECT_TRUE(flag & FLAG_DSACKING_ACK);
  EXPECT_FALSE(flag & FLAG_DATA_SACKED);
  EXPECT_EQ(s.tp->undo_retrans, 0);
  EXPECT_TRUE(s.tp->rx_opt.sack_ok & TCP_DSACK_SEEN);
  EXPECT_EQ(s.tp->sacked_out, 0u);
}

SELFTEST(tcp_sack, invalid_blocks_are_ignored) {
  struct {
    const char *what;
    tcp_sack_block b;
  } cases[] = {
      {"ends beyond SND.NXT", {ISS + 2 * MSS, ISS + 5 * MSS}},
      {"empty", {ISS + 2 * MSS, ISS + 2 * MSS}},
      {"reversed", {ISS + 3 * MSS, ISS + 2 * MSS}},
      {"starts at SND.NXT", {ISS + 4 * MSS, ISS + 4 * MSS + 10}},
      {"below SND.UNA without an undo marker", {ISS - MSS, ISS}},
  };
  for (auto &c : cases) {
    wq_sock s;
    ASSERT_TRUE(s.tp);
    for (int i = 0; i < 4; i++) ASSERT_TRUE(s.send());
    int flag = sack(s, &c.b, 1);
    if (flag & FLAG_DATA_SACKED) selftest_fail_str(__st, __FILE__, __LINE__, "block tagged", c.what, "ignored");
    EXPECT_EQ(s.tp->sacked_out, 0u);
    EXPECT_EQ(s.tp->fackets_out, 0u);
  }
}

SELFTEST(tcp_sack, blocks_in_any_order_tag_in_sequence_order) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  for (int i = 0; i < 6; i++) ASSERT_TRUE(s.send());
  tcp_sack_block b[] = {blk(4, 1), blk(1, 1), blk(2, 1)};
  int flag = sack(s, b, 3);
  EXPECT_TRUE(flag & FLAG_DATA_SACKED);
  EXPECT_EQ(s.tp->sacked_out, 3u);
  EXPECT_EQ(s.tp->fackets_out, 5u);
  for (int i = 0; i < 6; i++) {
    bool want = i == 1 || i == 2 || i == 4;
    EXPECT_EQ((bool)(TCP_SKB_CB(s.seg[i])->sacked & TCPCB_SACKED_ACKED), want);
  }
  // The cache keeps them sorted at its end.
  EXPECT_EQ(s.tp->recv_sack_cache[0].start_seq, 0u);
  EXPECT_EQ(s.tp->recv_sack_cache[1].start_seq, blk(1, 1).start_seq);
  EXPECT_EQ(s.tp->recv_sack_cache[2].start_seq, blk(2, 1).start_seq);
  EXPECT_EQ(s.tp->recv_sack_cache[3].start_seq, blk(4, 1).start_seq);
  EXPECT_TRUE(s.tp->highest_sack == s.seg[5]);
}

SELFTEST(tcp_sack, cached_ranges_are_not_walked_again) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(s.send());
  tcp_sack_block first[] = {blk(1, 1), blk(3, 1), blk(5, 1)};
  sack(s, first, 3);
  EXPECT_EQ(s.tp->sacked_out, 3u);
  // Forget the tag of segment 3 behind the scoreboard's back: a pass that
  // walked the cached range again would tag it anew.
  TCP_SKB_CB(s.seg[3])->sacked &= (u8)~TCPCB_SACKED_ACKED;
  s.tp->sacked_out--;
  tcp_sack_block again[] = {blk(1, 1), blk(3, 1), blk(5, 1), blk(7, 2)};
  int flag = sack(s, again, 4);
  EXPECT_TRUE(flag & FLAG_DATA_SACKED);
  EXPECT_FALSE(TCP_SKB_CB(s.seg[3])->sacked & TCPCB_SACKED_ACKED);
  EXPECT_TRUE(TCP_SKB_CB(s.seg[7])->sacked & TCPCB_SACKED_ACKED);
  EXPECT_TRUE(TCP_SKB_CB(s.seg[8])->sacked & TCPCB_SACKED_ACKED);
  EXPECT_EQ(s.tp->sacked_out, 4u);
  EXPECT_EQ(s.tp->fackets_out, 9u);
}

SELFTEST(tcp_sack, reordering_raises_the_degree_and_ends_fack) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  s.tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
  s.tp->do_early_retrans = 1;
  for (int i = 0; i < 6; i++) ASSERT_TRUE(s.send());
  tcp_sack_block late[] = {blk(4, 1)};
  sack(s, late, 1);
  EXPECT_EQ(s.tp->reordering, 3u);
  // Segment 1 was never resent and arrives below the highest SACKed one.
  tcp_sack_block early[] = {blk(1, 1), blk(4, 1)};
  sack(s, early, 2);
  EXPECT_EQ(s.tp->reordering, 4u);
  EXPECT_FALSE(s.tp->rx_opt.sack_ok & TCP_FACK_ENABLED);
  EXPECT_EQ(s.tp->do_early_retrans, 0);
  EXPECT_EQ(s.tp->rack.reord, 1);
  // The degree never passes tcp_max_reordering.
  tcp_reordering_raise(s.sk, 1000);
  EXPECT_EQ(s.tp->reordering, (u32)sysctl_tcp_max_reordering);
  EXPECT_EQ(s.tp->reordering, 300u);
}

SELFTEST(tcp_sack, half_covered_buffer_splits_on_a_segment_boundary) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  ASSERT_TRUE(s.send(4));
  tcp_sack_block b[] = {{ISS + 2 * MSS, ISS + 4 * MSS}};
  int flag = sack(s, b, 1);
  EXPECT_TRUE(flag & FLAG_DATA_SACKED);
  skbuff *head = skb_peek(&s.sk->sk_write_queue);
  ASSERT_TRUE(head);
  EXPECT_EQ(TCP_SKB_CB(head)->end_seq, ISS + 2 * MSS);
  EXPECT_EQ(tcp_skb_pcount(head), 2);
  EXPECT_FALSE(TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);
  skbuff *tail = head->next;
  ASSERT_TRUE(tail != (skbuff *)&s.sk->sk_write_queue);
  EXPECT_EQ(TCP_SKB_CB(tail)->seq, ISS + 2 * MSS);
  EXPECT_TRUE(TCP_SKB_CB(tail)->sacked & TCPCB_SACKED_ACKED);
  EXPECT_EQ(s.tp->sacked_out, 2u);
  EXPECT_EQ(s.tp->packets_out, 4u);
}

SELFTEST(tcp_sack, segmentation_offload_merges_into_the_sacked_predecessor) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  s.sk->sk_gso_type = SKB_GSO_TCPV4;
  s.sk->sk_route_caps = (u64)SKB_GSO_TCPV4 << 16;
  // A hole, then a SACKed buffer of two segments, then one of four.
  skbuff *hole = s.send_paged(1), *prev = s.send_paged(2), *skb = s.send_paged(4);
  ASSERT_TRUE(hole && prev && skb);
  TCP_SKB_CB(prev)->sacked = TCPCB_SACKED_ACKED;
  s.tp->sacked_out = 2;
  s.tp->fackets_out = 3;
  s.tp->highest_sack = skb;
  tcp_sack_block cached = blk(1, 2);
  s.tp->recv_sack_cache[3] = cached;
  // Two of the four segments join the SACKed predecessor: no split.
  tcp_sack_block b[] = {blk(1, 4)};
  int flag = sack(s, b, 1);
  EXPECT_TRUE(flag & FLAG_DATA_SACKED);
  EXPECT_EQ(skb_queue_len(&s.sk->sk_write_queue), 3u);
  EXPECT_EQ(TCP_SKB_CB(prev)->end_seq, ISS + 5 * MSS);
  EXPECT_EQ(tcp_skb_pcount(prev), 4);
  EXPECT_EQ(prev->len, 4 * MSS);
  EXPECT_EQ(TCP_SKB_CB(skb)->seq, ISS + 5 * MSS);
  EXPECT_EQ(tcp_skb_pcount(skb), 2);
  EXPECT_EQ(skb->len, 2 * MSS);
  EXPECT_FALSE(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
  EXPECT_EQ(s.tp->sacked_out, 4u);
  EXPECT_EQ(s.tp->packets_out, 7u);
  EXPECT_EQ(s.tp->fackets_out, 5u);
  EXPECT_FALSE(TCP_SKB_CB(hole)->sacked & TCPCB_SACKED_ACKED);
}

SELFTEST(tcp_rack, marks_by_send_time_in_recovery_only) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  constexpr u32 T = 1000000;
  skbuff *old = s.send(1, {.us = T - 6000, .ticks = 5});
  skbuff *recent = s.send(1, {.us = T - 4000, .ticks = 5});
  skbuff *delivered = s.send(1, {.us = T, .ticks = 5});
  ASSERT_TRUE(old && recent && delivered);
  s.resent(old);
  s.tp->rtt_min[0].rtt = 20000;
  s.tp->rack.reord = 1;
  tcp_rack_advance(s.sk, *tcp_skb_stamp(delivered), 0);
  EXPECT_EQ(s.tp->rack.advanced, 1);
  EXPECT_EQ(s.tp->rack.mstamp.us, T);
  TCP_SKB_CB(delivered)->sacked |= TCPCB_SACKED_ACKED;
  s.tp->sacked_out = 1;

  // Outside Recovery and Loss nothing is marked.
  EXPECT_EQ(tcp_rack_mark_lost(s.sk), 0);
  EXPECT_EQ(s.tp->lost_out, 0u);
  EXPECT_EQ(s.tp->rack.advanced, 1);

  tcp_ca_state_set(s.sk, TCP_CA_RECOVERY);
  // 6 ms older than the delivered one is past the 5 ms window (min RTT/4);
  // 4 ms may still be reordering.
  EXPECT_EQ(tcp_rack_mark_lost(s.sk), 1);
  EXPECT_TRUE(TCP_SKB_CB(old)->sacked & TCPCB_LOST);
  EXPECT_FALSE(TCP_SKB_CB(old)->sacked & TCPCB_SACKED_RETRANS);
  EXPECT_FALSE(TCP_SKB_CB(recent)->sacked & TCPCB_LOST);
  EXPECT_EQ(s.tp->lost_out, 1u);
  EXPECT_EQ(s.tp->retrans_out, 0u);
  EXPECT_EQ(s.tp->rack.advanced, 0);
  // Nothing new delivered: the next pass does nothing.
  EXPECT_EQ(tcp_rack_mark_lost(s.sk), 0);

  // A resend delivered sooner than the minimum RTT after it went out must
  // be the original's delivery: the record does not move.
  u32 now_us = (u32)div_u64(sched_clock(), 1000);
  tcp_rack_advance(s.sk, {.us = now_us, .ticks = (u32)jiffies}, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS);
  EXPECT_EQ(s.tp->rack.mstamp.us, T);
  EXPECT_EQ(s.tp->rack.advanced, 0);
}

SELFTEST(tcp_recovery, sacked_segments_start_recovery) {
  struct {
    bool fack;
    int sacks_to_recover;
  } cases[] = {{false, 3}, {true, 1}};
  for (auto &c : cases) {
    wq_sock s;
    ASSERT_TRUE(s.tp);
    if (c.fack) s.tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
    for (int i = 0; i < 6; i++) ASSERT_TRUE(s.send());
    // SACKs arrive for segments 4, 3, 2 (FACK: the forward count of the
    // first, 5, already exceeds the reordering degree).
    for (int k = 1; k <= c.sacks_to_recover; k++) {
      tcp_sack_block b[] = {blk((u32)(5 - k), (u32)k)};
      dupack_with_sack(s, b, 1);
      if (k < c.sacks_to_recover) EXPECT_EQ(ca_state(s), TCP_CA_DISORDER);
    }
    EXPECT_EQ(ca_state(s), TCP_CA_RECOVERY);
    EXPECT_EQ(s.tp->high_seq, s.tp->snd_nxt);
    EXPECT_EQ(s.tp->snd_ssthresh, 5u);
    EXPECT_EQ(s.tp->prior_cwnd, 10u);
    EXPECT_EQ(s.tp->undo_marker, ISS);
    EXPECT_TRUE(TCP_SKB_CB(s.seg[0])->sacked & TCPCB_LOST);
    // PRR lets one segment out for the fast retransmit.
    EXPECT_EQ(s.tp->snd_cwnd, tcp_packets_in_flight(s.sk) + 1);
  }
}

SELFTEST(tcp_recovery, early_retransmit_waits_a_quarter_rtt) {
  struct {
    unsigned long rto_in;
    bool paused;
  } cases[] = {{100, true}, {1, false}};
  for (auto &c : cases) {
    wq_sock s;
    ASSERT_TRUE(s.tp);
    inet_connection_sock *icsk = inet_csk(s.sk);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(s.send());
    s.tp->do_early_retrans = 1;
    s.tp->srtt_us = 40000 << 3;
    icsk->icsk_pending = ICSK_TIME_RETRANS;
    icsk->icsk_timeout = jiffies + c.rto_in;
    tcp_sack_block b[] = {blk(2, 1)};
    dupack_with_sack(s, b, 1);
    if (c.paused) {
      EXPECT_EQ(ca_state(s), TCP_CA_DISORDER);
      EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_EARLY_RETRANS);
      EXPECT_EQ((long)(icsk->icsk_timeout - jiffies), 1L);
    } else {
      EXPECT_EQ(ca_state(s), TCP_CA_RECOVERY);
      EXPECT_TRUE(TCP_SKB_CB(s.seg[0])->sacked & TCPCB_LOST);
    }
  }
}

SELFTEST(tcp_recovery, frto_undoes_a_spurious_timeout) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(s.send());
  s.tp->snd_ssthresh = 20;
  tcp_loss_enter(s.sk);
  EXPECT_EQ(ca_state(s), TCP_CA_LOSS);
  EXPECT_EQ(s.tp->snd_cwnd, 1u);
  EXPECT_EQ(s.tp->snd_ssthresh, 5u);
  EXPECT_EQ(s.tp->prior_ssthresh, 20u);
  EXPECT_EQ(s.tp->lost_out, 4u);
  EXPECT_EQ(s.tp->undo_marker, ISS);
  EXPECT_EQ(s.tp->frto, 1);
  // The timeout resends the head; the ACK then covers data never resent.
  s.resent(s.seg[0]);
  s.tp->undo_retrans = 1;
  u32 prior_unsacked = s.tp->packets_out - s.tp->sacked_out;
  int flag = s.ack_to(ISS + 2 * MSS);
  EXPECT_TRUE(flag & FLAG_ORIG_SACK_ACKED);
  tcp_recovery_step(s.sk, 2, prior_unsacked, false, flag | FLAG_SLOWPATH);
  EXPECT_EQ(ca_state(s), TCP_CA_OPEN);
  EXPECT_EQ(s.tp->snd_cwnd, 10u);
  EXPECT_EQ(s.tp->snd_ssthresh, 20u);
  EXPECT_EQ(s.tp->lost_out, 0u);
  EXPECT_FALSE(TCP_SKB_CB(s.seg[2])->sacked & TCPCB_LOST);
  EXPECT_EQ(s.tp->undo_marker, 0u);
}

SELFTEST(tcp_recovery, dsacks_of_every_resend_undo_unless_ece) {
  const bool eces[] = {false, true};
  for (bool ece : eces) {
    wq_sock s;
    ASSERT_TRUE(s.tp);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(s.send());
    s.tp->snd_ssthresh = 20;
    tcp_recovery_enter(s.sk, false);
    EXPECT_EQ(ca_state(s), TCP_CA_RECOVERY);
    EXPECT_EQ(s.tp->snd_ssthresh, 5u);
    s.tp->snd_cwnd = 6;
    s.resent(s.seg[0]);
    s.tp->undo_retrans = 1;

    // Segment 0's original arrives with a D-SACK for its resend.
    u32 prior_una = s.tp->snd_una, prior_unsacked = s.tp->packets_out - s.tp->sacked_out;
    s.tp->snd_una = ISS + MSS;
    tcp_sack_block b[] = {blk(0, 1)};
    sack_ack a(ISS + MSS, b, 1);
    ASSERT_TRUE(a.skb);
    tcp_sack_tag_state st{};
    int flag = tcp_sack_process(s.sk, a.skb, prior_una, &st);
    EXPECT_EQ(s.tp->undo_retrans, 0);
    s.tp->snd_una = prior_una;
    flag |= s.ack_to(ISS + MSS) | FLAG_SLOWPATH;
    if (ece) flag |= FLAG_ECE;
    tcp_recovery_step(s.sk, 1, prior_unsacked, false, flag);
    if (!ece) {
      EXPECT_EQ(s.tp->snd_cwnd, 10u);
      EXPECT_EQ(s.tp->snd_ssthresh, 20u);
      EXPECT_EQ(ca_state(s), TCP_CA_OPEN);
    } else {
      EXPECT_TRUE(s.tp->snd_cwnd < 10u);
      EXPECT_EQ(s.tp->snd_ssthresh, 5u);
    }
  }
}

SELFTEST(tcp_recovery, prr_converges_to_the_threshold) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  for (int i = 0; i < 16; i++) ASSERT_TRUE(s.send());
  s.tp->packets_out = 20;  // a flight of 20, the queue's 16 among them
  s.tp->snd_cwnd = 20;
  tcp_recovery_enter(s.sk, false);
  EXPECT_EQ(s.tp->snd_ssthresh, 10u);
  u32 min_cwnd = ~0u;
  for (int k = 0; k < 20; k++) {
    u32 prior_unsacked = s.tp->packets_out - s.tp->sacked_out;
    s.tp->sacked_out++;  // one more segment delivered
    tcp_prr_reduce(s.sk, prior_unsacked, false, FLAG_DATA_SACKED);
    u32 in_flight = tcp_packets_in_flight(s.sk);
    EXPECT_TRUE(s.tp->snd_cwnd >= in_flight);
    // Send what the window allows.
    u32 sent = s.tp->snd_cwnd - in_flight;
    s.tp->prr_out += sent;
    s.tp->packets_out += sent;
    if (s.tp->snd_cwnd < min_cwnd) min_cwnd = s.tp->snd_cwnd;
  }
  // Half of what was delivered went out again: the flight is the threshold.
  EXPECT_EQ(s.tp->prr_out, 10u);
  EXPECT_EQ(tcp_packets_in_flight(s.sk), 10u);
  EXPECT_EQ(s.tp->snd_cwnd, 10u);
  EXPECT_TRUE(min_cwnd >= 10u);
}

SELFTEST(tcp_recovery, path_mtu_drop_enters_loss_keeping_the_window) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(s.send());
  s.tp->snd_cwnd = 8;
  s.tp->snd_ssthresh = 6;
  s.tp->mss_cache = MSS - 100;
  tcp_simple_retransmit(s.sk);
  EXPECT_EQ(ca_state(s), TCP_CA_LOSS);
  EXPECT_EQ(s.tp->lost_out, 3u);
  EXPECT_EQ(s.tp->snd_cwnd, 8u);
  EXPECT_EQ(s.tp->snd_ssthresh, 6u);
  EXPECT_EQ(s.tp->undo_marker, 0u);
  EXPECT_EQ(s.tp->high_seq, s.tp->snd_nxt);
}

SELFTEST(tcp_recovery, loss_probe_outcomes) {
  struct {
    int flag;
    u32 ack_past;
    u32 want_cwnd;
    u8 want_state;
  } cases[] = {
      {FLAG_DATA_ACKED | FLAG_SND_UNA_ADVANCED, 1, 5, TCP_CA_OPEN},  // repaired a loss: one reduction
      {FLAG_DSACKING_ACK, 0, 10, TCP_CA_OPEN},                       // the probe was a duplicate
  };
  for (auto &c : cases) {
    wq_sock s;
    ASSERT_TRUE(s.tp);
    for (int i = 0; i < 2; i++) ASSERT_TRUE(s.send());
    s.tp->tlp_high_seq = s.tp->snd_nxt;
    tcp_loss_probe_ack(s.sk, s.tp->snd_nxt + c.ack_past, c.flag);
    EXPECT_EQ(s.tp->snd_cwnd, c.want_cwnd);
    EXPECT_EQ(ca_state(s), c.want_state);
    EXPECT_EQ(s.tp->tlp_high_seq, 0u);
  }
}

SELFTEST(tcp_recovery, duplicate_acks_without_sack) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  s.tp->rx_opt.sack_ok = 0;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(s.send());
  // Each duplicate counts as one emulated SACK; the third goes past the
  // reordering degree.
  for (int k = 1; k <= 3; k++) {
    u32 prior_unsacked = s.tp->packets_out - s.tp->sacked_out;
    tcp_recovery_step(s.sk, 0, prior_unsacked, true, FLAG_SLOWPATH);
    EXPECT_EQ(s.tp->sacked_out, (u32)k);
    EXPECT_EQ(ca_state(s), k < 3 ? TCP_CA_DISORDER : TCP_CA_RECOVERY);
  }
  // Only the head is marked lost without SACK.
  EXPECT_TRUE(TCP_SKB_CB(s.seg[0])->sacked & TCPCB_LOST);
  EXPECT_FALSE(TCP_SKB_CB(s.seg[1])->sacked & TCPCB_LOST);
  EXPECT_EQ(s.tp->lost_out, 1u);
  EXPECT_EQ(s.tp->snd_ssthresh, 5u);
  EXPECT_EQ(s.tp->snd_cwnd, 2u);

  // More emulated SACKs than the flight leaves room for: the peer
  // reordered, and the count is cut back.
  s.tp->sacked_out = s.tp->packets_out;
  tcp_reno_reorder_check(s.sk, 2);
  EXPECT_EQ(s.tp->sacked_out, s.tp->packets_out - 1);
  EXPECT_EQ(s.tp->reordering, s.tp->packets_out + 2);
}

SELFTEST(tcp_recovery, cwr_reduces_once_and_ends_past_its_mark) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(s.send());
  s.tp->undo_marker = ISS;
  tcp_enter_cwr(s.sk);
  EXPECT_EQ(ca_state(s), TCP_CA_CWR);
  EXPECT_EQ(s.tp->snd_ssthresh, 5u);
  EXPECT_EQ(s.tp->prior_ssthresh, 0u);
  EXPECT_EQ(s.tp->undo_marker, 0u);
  EXPECT_EQ(s.tp->high_seq, s.tp->snd_nxt);
  // A second signal within the episode changes nothing.
  s.tp->snd_cwnd = 7;
  tcp_enter_cwr(s.sk);
  EXPECT_EQ(s.tp->snd_ssthresh, 5u);
  EXPECT_EQ(s.tp->prior_cwnd, 10u);
  // New data sent after the reduction began, then acknowledged: CWR ends at
  // the threshold.
  ASSERT_TRUE(s.send());
  u32 prior_unsacked = s.tp->packets_out;
  int flag = s.ack_to(s.tp->snd_nxt);
  tcp_recovery_step(s.sk, 5, prior_unsacked, false, flag | FLAG_SLOWPATH);
  EXPECT_EQ(ca_state(s), TCP_CA_OPEN);
  EXPECT_EQ(s.tp->snd_cwnd, 5u);
}

SELFTEST(tcp_recovery, reneging_receiver) {
  wq_sock s;
  ASSERT_TRUE(s.tp);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(s.send());
  // The receiver SACKed the head and then acknowledged only up to it.
  TCP_SKB_CB(s.seg[0])->sacked |= TCPCB_SACKED_ACKED;
  TCP_SKB_CB(s.seg[2])->sacked |= TCPCB_SACKED_ACKED;
  s.tp->sacked_out = 2;
  s.tp->fackets_out = 3;
  s.tp->srtt_us = 80000 << 3;
  inet_connection_sock *icsk = inet_csk(s.sk);
  tcp_recovery_step(s.sk, 0, 2, false, FLAG_SACK_RENEGING | FLAG_SLOWPATH);
  // Half an RTT for the receiver to resend what it dropped.
  EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
  EXPECT_EQ((long)(icsk->icsk_timeout - jiffies), 4L);
  EXPECT_EQ(ca_state(s), TCP_CA_OPEN);
  // Then the timeout forgets every SACK.
  tcp_loss_enter(s.sk);
  EXPECT_EQ(s.tp->sacked_out, 0u);
  EXPECT_EQ(s.tp->fackets_out, 0u);
  EXPECT_EQ(s.tp->lost_out, 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_FALSE(TCP_SKB_CB(s.seg[i])->sacked & TCPCB_SACKED_ACKED);
    EXPECT_TRUE(TCP_SKB_CB(s.seg[i])->sacked & TCPCB_LOST);
  }
}
