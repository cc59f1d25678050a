// TCP's receive queue: in-order and out-of-order placement with the SACK
// and D-SACK blocks the ACKs carry (segments from the scripted peer), what
// the receiver learns from data (receive MSS, urgent pointer, autotuning),
// and the receive budget's collapsing and purging (buffers queued by hand).
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/uio.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>

#include "tcp_conn_fixture.h"
#include "tcp_script.h"

namespace {

struct sack_range {
  u32 start, end;  // offsets into the peer's stream
};

// The SACK blocks of the board's last ACK, as offsets into the peer's stream.
int wire_sacks(tcp_script &t, const tcp_test_conn &c, sack_range *out, int max) {
  tcp_seg_view v;
  if (!t.last(&v)) return -1;
  unsigned vlen = 0;
  const u8 *p = v.option(TCPOPT_SACK, &vlen);
  if (!p) return 0;
  int n = 0;
  for (unsigned i = 0; i + 8 <= vlen && n < max; i += 8, n++) {
    u32 s = (u32)p[i] << 24 | (u32)p[i + 1] << 16 | (u32)p[i + 2] << 8 | p[i + 3];
    u32 e = (u32)p[i + 4] << 24 | (u32)p[i + 5] << 16 | (u32)p[i + 6] << 8 | p[i + 7];
    out[n] = {s - (c.peer_isn + 1), e - (c.peer_isn + 1)};
  }
  return n;
}

u32 rel(const tcp_test_conn &c, u32 seq) { return seq - (c.peer_isn + 1); }

}  // namespace

SELFTEST(tcp_rcvqueue, out_of_order_data_fills_and_sack_blocks_clear) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqo%d", 45, "10.231.45.1", "10.231.45.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5005);
  ASSERT_TRUE(c.open());
  tcp_sock *tp = c.tp();
  sack_range r[4];

  t.inject(c.seg(0, 100));
  t.inject(c.seg(100, 100));  // A, in order: RCV.NXT 200
  EXPECT_EQ(rel(c, tp->rcv_nxt), 200u);
  t.clear();
  t.inject(c.seg(300, 100));  // B, above a hole: ACKed at once with its block
  EXPECT_EQ(rel(c, tp->rcv_nxt), 200u);
  EXPECT_EQ(tp->rx_opt.num_sacks, 1);
  EXPECT_EQ(skb_queue_len(&tp->out_of_order_queue), 1u);
  ASSERT_TRUE(wire_sacks(t, c, r, 4) == 1);
  EXPECT_EQ(r[0].start, 300u);
  EXPECT_EQ(r[0].end, 400u);
  EXPECT_EQ(inet_csk(c.sk)->icsk_ack.pingpong, 0);

  inet_csk(c.sk)->icsk_ack.pingpong = 1;
  t.clear();
  t.inject(c.seg(200, 100));  // C fills the hole
  EXPECT_EQ(rel(c, tp->rcv_nxt), 400u);
  EXPECT_EQ(tp->rx_opt.num_sacks, 0);
  EXPECT_TRUE(skb_queue_empty(&tp->out_of_order_queue));
  EXPECT_EQ(inet_csk(c.sk)->icsk_ack.pingpong, 0);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(rel(c, v.ack), 400u);
  EXPECT_EQ(wire_sacks(t, c, r, 4), 0);
  // Nothing lost or doubled on the way.
  EXPECT_EQ(tp->bytes_received, 400u);
  u32 queued = 0;
  for (skbuff *s = skb_peek(&c.sk->sk_receive_queue); s && s != (skbuff *)&c.sk->sk_receive_queue; s = s->next)
    queued += s->len;
  EXPECT_EQ(queued, 400u);
}

SELFTEST(tcp_rcvqueue, sack_blocks_keep_the_four_newest_and_merge) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqb%d", 46, "10.231.46.1", "10.231.46.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5006);
  ASSERT_TRUE(c.open());
  tcp_sock *tp = c.tp();
  sack_range r[4];

  // Five disjoint ranges above RCV.NXT 0: the four newest are reported,
  // most recent first.
  for (u32 off = 200; off <= 1000; off += 200) t.inject(c.seg(off, 100));
  EXPECT_EQ(tp->rx_opt.num_sacks, 4);
  EXPECT_EQ(skb_queue_len(&tp->out_of_order_queue), 5u);
  static const sack_range want[] = {{1000, 1100}, {800, 900}, {600, 700}, {400, 500}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(rel(c, tp->selective_acks[i].start_seq), want[i].start);
    EXPECT_EQ(rel(c, tp->selective_acks[i].end_seq), want[i].end);
  }
  ASSERT_TRUE(wire_sacks(t, c, r, 4) == 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(r[i].start, want[i].start);
    EXPECT_EQ(r[i].end, want[i].end);
  }

  // Data bridging two blocks joins them into one, at the front.
  t.inject(c.seg(500, 100));
  EXPECT_EQ(tp->rx_opt.num_sacks, 3);
  EXPECT_EQ(rel(c, tp->selective_acks[0].start_seq), 400u);
  EXPECT_EQ(rel(c, tp->selective_acks[0].end_seq), 700u);
  EXPECT_EQ(rel(c, tp->selective_acks[1].start_seq), 1000u);

  // Data entirely inside a queued buffer is freed and reported as a D-SACK.
  EXPECT_EQ(skb_queue_len(&tp->out_of_order_queue), 6u);
  t.clear();
  t.inject(c.seg(420, 50));
  EXPECT_EQ(skb_queue_len(&tp->out_of_order_queue), 6u);
  ASSERT_TRUE(wire_sacks(t, c, r, 4) >= 2);
  EXPECT_EQ(r[0].start, 420u);
  EXPECT_EQ(r[0].end, 470u);
  EXPECT_EQ(r[1].start, 400u);
  EXPECT_EQ(r[1].end, 700u);

  // A buffer covering queued ones replaces them; the first one it covered
  // is the D-SACK (a second, not touching it, is not added), and its block
  // absorbs theirs.
  t.clear();
  t.inject(c.seg(750, 400));
  EXPECT_EQ(skb_queue_len(&tp->out_of_order_queue), 5u);
  ASSERT_TRUE(wire_sacks(t, c, r, 4) == 3);
  EXPECT_EQ(r[0].start, 800u);
  EXPECT_EQ(r[0].end, 900u);
  EXPECT_EQ(r[1].start, 750u);
  EXPECT_EQ(r[1].end, 1150u);
  EXPECT_EQ(r[2].start, 400u);
  EXPECT_EQ(r[2].end, 700u);
  EXPECT_EQ(tp->rx_opt.num_sacks, 2);
}

SELFTEST(tcp_rcvqueue, duplicates_and_a_shut_window) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqu%d", 47, "10.231.47.1", "10.231.47.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5007);
  ASSERT_TRUE(c.open());
  tcp_sock *tp = c.tp();
  sack_range r[4];
  tcp_seg_view v;

  t.inject(c.seg(0, 300));
  // A full duplicate: an immediate ACK whose first block is the D-SACK.
  inet_csk(c.sk)->icsk_ack.quick = 0;
  t.clear();
  t.inject(c.seg(100, 100));
  EXPECT_EQ(rel(c, tp->rcv_nxt), 300u);
  ASSERT_TRUE(wire_sacks(t, c, r, 4) == 1);
  EXPECT_EQ(r[0].start, 100u);
  EXPECT_EQ(r[0].end, 200u);
  // A partial one: the new bytes are kept, the old part reported.
  t.clear();
  t.inject(c.seg(200, 200));
  EXPECT_EQ(rel(c, tp->rcv_nxt), 400u);
  ASSERT_TRUE(wire_sacks(t, c, r, 4) == 1);
  EXPECT_EQ(r[0].start, 200u);
  EXPECT_EQ(r[0].end, 300u);
  EXPECT_EQ(tp->bytes_received, 400u);

  // A segment at RCV.NXT with no window left is dropped and ACKed at once.
  // (Offering a zero window also turns header prediction off.)
  tp->rcv_wup = tp->rcv_nxt;
  tp->rcv_wnd = 0;
  tp->pred_flags = be32{0};
  t.clear();
  t.inject(c.seg(400, 100));
  EXPECT_EQ(rel(c, tp->rcv_nxt), 400u);
  EXPECT_TRUE(t.segments() >= 1);
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(rel(c, v.ack), 400u);
  EXPECT_TRUE(tcp_in_quickack_mode(c.sk));
}

SELFTEST(tcp_rcvqueue, receive_mss_estimate) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqm%d", 48, "10.231.48.1", "10.231.48.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5008);
  ASSERT_TRUE(c.open());
  inet_connection_sock *icsk = inet_csk(c.sk);
  // The estimate starts from min(advertised MSS, MSS, 536, window / 2).
  EXPECT_EQ(icsk->icsk_ack.rcv_mss, 536);

  struct step {
    unsigned len;
    u8 flags;
    u16 mss_after;
  };
  static const step steps[] = {
      {1000, SEG_ACK, 1000},            // at least the estimate: taken at once
      {600, SEG_ACK | SEG_PSH, 1000},   // one smaller segment says nothing
      {600, SEG_ACK | SEG_PSH, 600},    // two equal ones of 556+ bytes lower it
      {100, SEG_ACK | SEG_PSH, 600},    // small with PSH: never counted
      {100, SEG_ACK | SEG_PSH, 600},
      {100, SEG_ACK, 600},              // 108+ bytes without PSH count...
      {100, SEG_ACK, 100},              // ...two in a row
  };
  u32 off = 0;
  for (const step &s : steps) {
    t.inject(c.seg(off, s.len, s.flags));
    off += s.len;
    EXPECT_EQ(icsk->icsk_ack.rcv_mss, s.mss_after);
    t.clear();
  }
  EXPECT_EQ(rel(c, c.tp()->rcv_nxt), off);

  // The initial estimate's bounds.
  struct init_case {
    u16 advmss;
    u32 mss_cache, rcv_wnd;
    u16 want;
  };
  static const init_case inits[] = {
      {1460, 1460, 65535, 536}, {400, 1460, 65535, 400}, {1460, 300, 65535, 300},
      {1460, 1460, 500, 250},   {1460, 1460, 100, 88},
  };
  tcp_sock *tp = c.tp();
  for (const init_case &ic : inits) {
    tp->advmss = ic.advmss;
    tp->mss_cache = ic.mss_cache;
    tp->rcv_wnd = ic.rcv_wnd;
    tcp_initialize_rcv_mss(c.sk);
    EXPECT_EQ(icsk->icsk_ack.rcv_mss, ic.want);
  }
}

SELFTEST(tcp_rcvqueue, urgent_pointer_semantics) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqg%d", 49, "10.231.49.1", "10.231.49.2");
  ASSERT_TRUE(t.ok());
  int saved = sysctl_tcp_stdurg;
  // An urgent pointer of 1 names the segment's first byte (BSD), or the
  // second with tcp_stdurg.
  for (int stdurg = 0; stdurg <= 1; stdurg++) {
    sysctl_tcp_stdurg = stdurg;
    tcp_test_conn c(t, (u16)(5009 + stdurg));
    ASSERT_TRUE(c.open());
    t.inject(c.seg(0, 999));
    tcp_seg s = c.seg(999, 10, SEG_ACK | SEG_URG);
    s.urg = 1;
    t.inject(s);
    tcp_sock *tp = c.tp();
    EXPECT_EQ(rel(c, tp->urg_seq), 999u + (u32)stdurg);
    // The payload counts up from 0: the urgent byte is its index.
    EXPECT_EQ(tp->urg_data, (u16)(TCP_URG_VALID | stdurg));
    EXPECT_EQ(rel(c, tp->rcv_nxt), 1009u);
  }
  sysctl_tcp_stdurg = saved;
}

SELFTEST(tcp_rcvqueue, receive_buffer_autotuning) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) == 0);
  sock *sk = so->sk;
  tcp_sock *tp = tcp_sk(sk);
  {
    bh_guard g;
    // The reader took 100,000 bytes within one receiver RTT (10 ticks)
    // after 60,000 in the one before.
    tp->advmss = 1448;
    tp->rcv_rtt_est.rtt = 8 * 10;
    tp->rcvq_space.space = 60000;
    tp->copied_seq = 500000;
    tp->rcvq_space.seq = 400000;
    tp->rcvq_space.time = tcp_time_stamp() - 10;
    sk->sk_rcvbuf = 87380;
    sk->sk_userlocks = 0;
    tcp_rcv_space_tune(sk);
  }
  // rcvmem is 2904 for MSS 1448: 1448 + 688 rounded up by 128s until half
  // of it holds an MSS.
  u32 rcvwin = (2 * 100000 + 16 * 1448) * 2;
  u64 want = (u64)(rcvwin / 1448) * 2904;
  int capped = want < (u64)sysctl_tcp_rmem[2] ? (int)want : sysctl_tcp_rmem[2];
  EXPECT_EQ(sk->sk_rcvbuf, capped > 87380 ? capped : 87380);
  if (capped > 87380) EXPECT_EQ(tp->window_clamp, rcvwin);
  EXPECT_EQ(tp->rcvq_space.space, 100000u);
  EXPECT_EQ(tp->rcvq_space.seq, 500000u);

  // Within the RTT nothing is measured; a locked buffer never grows.
  {
    bh_guard g;
    tp->copied_seq += 300000;
    tcp_rcv_space_tune(sk);
    EXPECT_EQ(tp->rcvq_space.seq, 500000u);
    tp->rcvq_space.time = tcp_time_stamp() - 10;
    sk->sk_userlocks = SOCK_RCVBUF_LOCK;
    sk->sk_rcvbuf = 4096;
    tcp_rcv_space_tune(sk);
    EXPECT_EQ(sk->sk_rcvbuf, 4096);
    EXPECT_EQ(tp->rcvq_space.space, 300000u);
  }

  // Receiver RTT samples: window-based ones only lower the estimate,
  // timestamp-based ones are averaged; 0 counts as 1.
  tp->rcv_rtt_est.rtt = 0;
  tcp_rcv_rtt_sample(tp, 0, true);
  EXPECT_EQ(tp->rcv_rtt_est.rtt, 8u);
  tcp_rcv_rtt_sample(tp, 5, true);
  EXPECT_EQ(tp->rcv_rtt_est.rtt, 8u);
  tcp_rcv_rtt_sample(tp, 9, false);
  EXPECT_EQ(tp->rcv_rtt_est.rtt, 16u);
  sock_release(so);
}

namespace {

// A received buffer of `len` bytes counting up from `seq`'s offset, in a
// buffer of about 2 KiB.
skbuff *rx_buffer(u32 seq, unsigned len, u8 flags = 0) {
  skbuff *skb = alloc_skb(2048 - SKB_HEAD_TRUESIZE - 256, GFP_KERNEL);
  if (!skb) return nullptr;
  u8 *p = skb_put(skb, len);
  for (unsigned i = 0; i < len; i++) p[i] = (u8)(seq + i);
  TCP_SKB_CB(skb)->seq = seq;
  TCP_SKB_CB(skb)->end_seq = seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
  TCP_SKB_CB(skb)->tcp_flags = flags;
  return skb;
}

bool queue_rx(sock *sk, skb_queue *q, u32 seq, unsigned len, u8 flags = 0) {
  skbuff *skb = rx_buffer(seq, len, flags);
  if (!skb) return false;
  __skb_queue_tail(q, skb);
  skb_set_owner_r(skb, sk);
  return true;
}

bool bytes_count_up(const skbuff *skb) {
  for (unsigned i = 0; i < skb->len; i++) {
    u8 b;
    if (skb_copy_bits(skb, (int)i, &b, 1) || b != (u8)(TCP_SKB_CB(skb)->seq + i)) return false;
  }
  return true;
}

}  // namespace

namespace {

void collapse_cases(selftest_ctx *__st, sock *sk) {
  tcp_sock *tp = tcp_sk(sk);

  // Sixteen 100-byte segments in 2 KiB buffers become one of 1600 bytes.
  for (u32 i = 0; i < 16; i++) ASSERT_TRUE(queue_rx(sk, &sk->sk_receive_queue, 1000 + 100 * i, 100));
  int before_mem = sk_rmem_alloc_get(sk);
  tp->copied_seq = 1000;
  tp->rcv_nxt = 2600;
  tcp_collapse_range(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr, 1000, 2600);
  ASSERT_TRUE(skb_queue_len(&sk->sk_receive_queue) == 1);
  skbuff *one = skb_peek(&sk->sk_receive_queue);
  EXPECT_EQ(one->len, 1600u);
  EXPECT_EQ(TCP_SKB_CB(one)->seq, 1000u);
  EXPECT_EQ(TCP_SKB_CB(one)->end_seq, 2600u);
  EXPECT_TRUE(bytes_count_up(one));
  EXPECT_TRUE(sk_rmem_alloc_get(sk) < before_mem / 4);
  // Bytes the reader already took are left out.
  tp->copied_seq = 1050;
  tcp_collapse_range(sk, &sk->sk_receive_queue, one, nullptr, 1050, 2600);
  ASSERT_TRUE(skb_queue_len(&sk->sk_receive_queue) == 1);
  one = skb_peek(&sk->sk_receive_queue);
  EXPECT_EQ(TCP_SKB_CB(one)->seq, 1050u);
  EXPECT_EQ(one->len, 1550u);
  EXPECT_TRUE(bytes_count_up(one));
  while (skbuff *s = __skb_dequeue(&sk->sk_receive_queue)) __kfree_skb(s);

  // A buffer with FIN is never merged with its neighbours.
  ASSERT_TRUE(queue_rx(sk, &sk->sk_receive_queue, 0, 100));
  ASSERT_TRUE(queue_rx(sk, &sk->sk_receive_queue, 100, 100));
  ASSERT_TRUE(queue_rx(sk, &sk->sk_receive_queue, 200, 100, TCPHDR_FIN));
  tcp_collapse_range(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr, 0, 301);
  ASSERT_TRUE(skb_queue_len(&sk->sk_receive_queue) == 2);
  skbuff *first = skb_peek(&sk->sk_receive_queue);
  EXPECT_EQ(first->len, 200u);
  EXPECT_TRUE(bytes_count_up(first));
  EXPECT_TRUE(TCP_SKB_CB(first->next)->tcp_flags & TCPHDR_FIN);
  EXPECT_EQ(first->next->len, 100u);
  while (skbuff *s = __skb_dequeue(&sk->sk_receive_queue)) __kfree_skb(s);

  // The out-of-order queue collapses run by run, keeping its holes.
  static const u32 ofo_seqs[] = {5000, 5100, 5200, 6000, 6100};
  for (u32 seq : ofo_seqs) ASSERT_TRUE(queue_rx(sk, &tp->out_of_order_queue, seq, 100));
  tp->rcv_nxt = 4000;
  tp->copied_seq = 4000;
  tp->rx_opt.sack_ok = TCP_SACK_SEEN;
  tp->rx_opt.num_sacks = 2;
  // Over budget with the buffer size locked: the window ceiling shrinks,
  // collapsing makes room, and nothing queued is lost.
  sk->sk_userlocks = SOCK_RCVBUF_LOCK;
  sk->sk_rcvbuf = sk_rmem_alloc_get(sk) - 1;
  tp->window_clamp = 65535;
  tp->advmss = 1460;
  tp->rcv_ssthresh = 65535;
  skbuff *extra = rx_buffer(7000, 100);
  ASSERT_TRUE(extra);
  EXPECT_EQ(tcp_rcv_mem_reserve(sk, extra, extra->truesize), 0);
  EXPECT_EQ(tp->rcv_ssthresh, 2u * 1460);
  ASSERT_TRUE(skb_queue_len(&tp->out_of_order_queue) == 2);
  skbuff *run = skb_peek(&tp->out_of_order_queue);
  EXPECT_EQ(TCP_SKB_CB(run)->seq, 5000u);
  EXPECT_EQ(run->len, 300u);
  EXPECT_TRUE(bytes_count_up(run));
  EXPECT_EQ(TCP_SKB_CB(run->next)->seq, 6000u);
  EXPECT_EQ(run->next->len, 200u);
  EXPECT_EQ(tp->rx_opt.num_sacks, 2);

  // With a budget too small even after collapsing, the out-of-order queue
  // goes (and with it the SACK blocks); in-order data stays.
  ASSERT_TRUE(queue_rx(sk, &sk->sk_receive_queue, 4000, 100));
  tp->rcv_nxt = 4100;
  sk->sk_rcvbuf = 256;
  EXPECT_EQ(tcp_rcv_mem_reserve(sk, extra, extra->truesize), -1);
  EXPECT_TRUE(skb_queue_empty(&tp->out_of_order_queue));
  EXPECT_EQ(tp->rx_opt.num_sacks, 0);
  EXPECT_EQ(tp->pred_flags.raw, 0u);
  ASSERT_TRUE(skb_queue_len(&sk->sk_receive_queue) == 1);
  EXPECT_EQ(skb_peek(&sk->sk_receive_queue)->len, 100u);
  // Purging an empty queue changes nothing.
  EXPECT_TRUE(!tcp_ofo_purge(sk));
  kfree_skb(extra);
}

}  // namespace

SELFTEST(tcp_rcvqueue, collapsing_compacts_but_never_crosses_fin) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) == 0);
  {
    bh_guard g;
    collapse_cases(__st, so->sk);
    // Whatever a failed case left queued goes with the socket.
    so->sk->sk_userlocks = 0;
  }
  sock_release(so);
}

SELFTEST(tcp_rcvqueue, repair_mode_fills_the_receive_queue) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) == 0);
  sock *sk = so->sk;
  tcp_sock *tp = tcp_sk(sk);
  u8 *page_buf = (u8 *)kmalloc(4096, GFP_KERNEL);
  ASSERT_TRUE(page_buf);
  for (unsigned i = 0; i < 4096; i++) page_buf[i] = (u8)(i * 7);
  // Twenty views of one page make an 80 KiB message.
  kvec vec[20];
  for (kvec &v : vec) v = {page_buf, 4096};
  struct fill_case {
    size_t size, queued;
  };
  // Above a page, whole pages (at most 17) go to fragments and only the
  // remainder of a page stays linear; that reduced size is what is queued.
  static const fill_case cases[] = {{0, 0}, {1000, 1000}, {10000, 10000}, {81920, 17 * 4096}, {70000, 17 * 4096 + 70000 % 4096}};
  {
    bh_guard g;
    tp->rcv_nxt = tp->copied_seq = 1000;
    tp->snd_una = 5000;
  }
  u32 expect_nxt = 1000;
  for (const fill_case &fc : cases) {
    sock_msg m{};
    iov_iter_kvec(&m.msg_iter, WRITE | ITER_KVEC, vec, 20, fc.size);
    int r;
    {
      bh_guard g;
      r = tcp_repair_rcvq_fill(sk, &m, fc.size);
    }
    EXPECT_EQ(r, (int)fc.queued);
    expect_nxt += (u32)fc.queued;
    EXPECT_EQ(tp->rcv_nxt, expect_nxt);
  }
  skbuff *head = skb_peek(&sk->sk_receive_queue);
  ASSERT_TRUE(head);
  EXPECT_EQ(TCP_SKB_CB(head)->seq, 1000u);
  EXPECT_EQ(TCP_SKB_CB(head)->ack_seq, 4999u);
  u8 b = 0;
  ASSERT_TRUE(skb_copy_bits(head, 999, &b, 1) == 0);
  EXPECT_EQ(b, (u8)(999 * 7));
  kfree(page_buf);
  sock_release(so);
}
