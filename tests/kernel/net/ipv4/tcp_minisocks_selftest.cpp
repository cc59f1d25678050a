// TCP's mini-sockets: the time-wait rules as a table of segments against
// FIN-WAIT-2 and TIME-WAIT sockets (with PAWS), the ACK a time-wait socket
// answers with, requests checked against their listener (a wrong
// acknowledgement, an out-of-window SYN, a full accept queue with and
// without abort-on-overflow, deferred accept), and the initial state of
// the child an accepted connection becomes.
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/request_sock.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv4.h>
#include <veska/timekeeping.h>

#include "tcp_script.h"
#include "tcp_test_sock.h"

namespace {

constexpr const char *LOCAL = "10.231.48.1", *PEER = "10.231.48.2";
constexpr u8 NET_ID = 48;
constexpr u16 PEER_PORT = 40000;
constexpr u32 RCV_NXT = 9000, SND_NXT = 5000, TW_WINDOW = 1000;

// A segment as the receive handler hands it on: transport header at data,
// the control block filled.
skbuff *received(tcp_script &t, tcp_seg s) {
  if (!s.saddr.raw) s.saddr = t.peer;
  if (!s.daddr.raw) s.daddr = t.local;
  skbuff *skb = tcp_seg_build(t.dev.dev, s);
  if (!skb) return nullptr;
  unsigned ihl = (skb->data[0] & 0x0f) * 4u;
  skb_set_transport_header(skb, (int)ihl);
  skb_pull(skb, ihl);
  const tcphdr *th = tcp_hdr(skb);
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = be32_to_cpu(th->seq);
  cb->end_seq = cb->seq + tcp_flag(th, TCPHDR_SYN) + tcp_flag(th, TCPHDR_FIN) + skb->len - __tcp_hdrlen(th);
  cb->ack_seq = be32_to_cpu(th->ack_seq);
  cb->tcp_flags = th->flags;
  return skb;
}

sock *lookup(tcp_script &t, u16 port) {
  rcu_read_guard g;
  return __inet_lookup_established(&init_net, &tcp_hashinfo, t.peer, cpu_to_be16(PEER_PORT), t.local,
                                   cpu_to_be16(port), 0);
}

// A time-wait socket of LOCAL:port <-> PEER:PEER_PORT in `substate`, made
// by an active close of an established socket; the caller holds one
// lookup reference.
inet_timewait_sock *make_timewait(tcp_script &t, tcp_test_sock &s, u16 port, u8 substate) {
  if (s.open() || s.bind(LOCAL, port) || s.enter_established(PEER, PEER_PORT, SND_NXT, RCV_NXT)) return nullptr;
  sock *sk = s.sk();
  tcp_sock *tp = tcp_sk(sk);
  lock_sock(sk);
  tp->rcv_wup = RCV_NXT;
  tp->rcv_wnd = TW_WINDOW;
  tcp_enter_time_wait(sk, substate, 0);
  release_sock(sk);
  sock *tw = lookup(t, port);
  if (!tw || tw->sk_state != TCP_TIME_WAIT) return nullptr;
  return inet_twsk(tw);
}

// Drops whatever time-wait socket is left on the tuple.
void kill_timewait(tcp_script &t, u16 port) {
  sock *sk = lookup(t, port);
  if (!sk) return;
  if (sk->sk_state == TCP_TIME_WAIT)
    inet_twsk_deschedule_put(inet_twsk(sk));
  else
    sock_gen_put(sk);
}

const u8 ts_opt_old[] = {0x01, 0x01, 0x08, 0x0a, 0, 0, 0x01, 0xf4, 0, 0, 0, 0};  // tsval 500

}  // namespace

SELFTEST(tcp_minisocks, timewait_segments_get_the_table_results) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tmn%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  struct row {
    const char *what;
    u8 substate;
    u8 flags;
    s32 seq_off;  // from RCV.NXT
    unsigned len;
    int rfc1337;
    bool paws;     // the time-wait socket holds TS.Recent 1000; the segment carries tsval 500
    s32 ts_age;    // seconds since TS.Recent was stored
    int result;
    bool stays;
  };
  static const row rows[] = {
      {"fin-wait-2 a: out of window", TCP_FIN_WAIT2, SEG_ACK, (s32)TW_WINDOW + 10, 0, 0, false, 0, TCP_TW_ACK, true},
      {"fin-wait-2 b: reset", TCP_FIN_WAIT2, SEG_RST, 0, 0, 0, false, 0, TCP_TW_SUCCESS, false},
      {"fin-wait-2 c: SYN", TCP_FIN_WAIT2, SEG_SYN, 0, 0, 0, false, 0, TCP_TW_RST, false},
      {"fin-wait-2 d: duplicate ACK", TCP_FIN_WAIT2, SEG_ACK, 0, 0, 0, false, 0, TCP_TW_SUCCESS, true},
      {"fin-wait-2 d: data without ACK", TCP_FIN_WAIT2, SEG_PSH, 0, 5, 0, false, 0, TCP_TW_SUCCESS, true},
      {"fin-wait-2 e: new data", TCP_FIN_WAIT2, SEG_ACK | SEG_PSH, 0, 10, 0, false, 0, TCP_TW_RST, false},
      {"fin-wait-2 e: data with the FIN", TCP_FIN_WAIT2, SEG_ACK | SEG_FIN, 0, 5, 0, false, 0, TCP_TW_RST, false},
      {"fin-wait-2 f: the FIN", TCP_FIN_WAIT2, SEG_ACK | SEG_FIN, 0, 0, 0, false, 0, TCP_TW_ACK, true},
      {"time-wait: in-sequence reset", TCP_TIME_WAIT, SEG_RST, 0, 0, 0, false, 0, TCP_TW_SUCCESS, false},
      {"time-wait: in-sequence reset, rfc1337", TCP_TIME_WAIT, SEG_RST, 0, 0, 1, false, 0, TCP_TW_SUCCESS, true},
      {"time-wait: in-sequence ACK", TCP_TIME_WAIT, SEG_ACK, 0, 0, 0, false, 0, TCP_TW_SUCCESS, true},
      {"time-wait: higher SYN", TCP_TIME_WAIT, SEG_SYN, 100, 0, 0, false, 0, TCP_TW_SYN, true},
      {"time-wait: older SYN", TCP_TIME_WAIT, SEG_SYN, -100, 0, 0, false, 0, TCP_TW_ACK, true},
      {"time-wait: reset out of sequence", TCP_TIME_WAIT, SEG_RST, 50, 0, 0, false, 0, TCP_TW_SUCCESS, true},
      {"time-wait: ACK out of sequence", TCP_TIME_WAIT, SEG_ACK, 50, 0, 0, false, 0, TCP_TW_ACK, true},
      {"time-wait: PAWS rejects an old ACK", TCP_TIME_WAIT, SEG_ACK, 0, 0, 0, true, 0, TCP_TW_ACK, true},
      {"time-wait: PAWS rejects a fresh reset", TCP_TIME_WAIT, SEG_RST, 0, 0, 0, true, 0, TCP_TW_SUCCESS, true},
      {"time-wait: PAWS passes a reset after 60 s", TCP_TIME_WAIT, SEG_RST, 0, 0, 0, true, 61, TCP_TW_SUCCESS,
       false},
  };
  int saved_rfc1337 = sysctl_tcp_rfc1337;
  u16 port = 48000;
  // A time-wait socket with a TS.Recent time of 0 has none: let the wall
  // clock pass the 60 s of the reset rule first.
  if (get_seconds() < TCP_PAWS_MSL + 2) tcp_script_sleep((TCP_PAWS_MSL + 2 - get_seconds()) * 100);
  for (const row &r : rows) {
    tcp_test_row row_note(__st, r.what);
    tcp_test_sock s;
    ++port;
    inet_timewait_sock *tw = make_timewait(t, s, port, r.substate);
    ASSERT_TRUE(tw);
    EXPECT_EQ(tw->tw_rcv_nxt, RCV_NXT);
    EXPECT_EQ(tw->tw_snd_nxt, SND_NXT);
    tcp_timewait_sock *tcptw = tcp_twsk(tw_to_sk(tw));
    if (r.paws) {
      tcptw->tw_ts_recent = 1000;
      tcptw->tw_ts_recent_stamp = (long)get_seconds() - r.ts_age;
    }
    tcp_seg seg;
    seg.sport = PEER_PORT;
    seg.dport = port;
    seg.seq = RCV_NXT + (u32)r.seq_off;
    seg.ack = (r.flags & SEG_ACK) ? SND_NXT : 0;
    seg.flags = r.flags;
    seg.len = r.len;
    if (r.paws) {
      seg.opts = ts_opt_old;
      seg.optlen = sizeof ts_opt_old;
    }
    skbuff *skb = received(t, seg);
    ASSERT_TRUE(skb);
    sysctl_tcp_rfc1337 = r.rfc1337;
    unsigned long now = jiffies;
    int res;
    {
      bh_guard g;
      res = tcp_timewait_state_process(tw, skb, tcp_hdr(skb));
    }
    sysctl_tcp_rfc1337 = saved_rfc1337;
    EXPECT_EQ(res, r.result);
    if (res == TCP_TW_SYN) {
      EXPECT_EQ(TCP_SKB_CB(skb)->tcp_tw_isn, SND_NXT + 65537);
      inet_twsk_put(tw);  // the caller's reference, kept for a listener
    } else if (res == TCP_TW_ACK) {
      inet_twsk_put(tw);  // the caller sends the ACK, then drops it
    }
    kfree_skb(skb);
    sock *left = lookup(t, port);
    EXPECT_EQ(left != nullptr, r.stays);
    if (left) {
      if (r.flags == (SEG_ACK | SEG_FIN) && r.substate == TCP_FIN_WAIT2 && !r.len) {
        EXPECT_EQ(inet_twsk(left)->tw_substate, TCP_TIME_WAIT);
        EXPECT_EQ(inet_twsk(left)->tw_rcv_nxt, RCV_NXT + 1);
      }
      if (r.rfc1337 || (r.substate == TCP_TIME_WAIT && r.flags == SEG_ACK && !r.seq_off && !r.paws)) {
        // Re-armed for the full 60 s.
        EXPECT_TRUE(time_after_eq(inet_twsk(left)->tw_timer.expires, now + TCP_TIMEWAIT_LEN));
      }
      sock_gen_put(left);
    }
    kill_timewait(t, port);
  }
}

SELFTEST(tcp_minisocks, a_timewait_socket_acks_with_its_own_sequence_numbers) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tmn%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  inet_timewait_sock *tw = make_timewait(t, s, 48100, TCP_FIN_WAIT2);
  ASSERT_TRUE(tw);
  inet_twsk_put(tw);
  t.clear();
  // The peer's FIN moves the socket to TIME-WAIT; it is acknowledged.
  tcp_seg fin;
  fin.sport = PEER_PORT;
  fin.dport = 48100;
  fin.seq = RCV_NXT;
  fin.ack = SND_NXT;
  fin.flags = SEG_FIN | SEG_ACK;
  t.inject(fin);
  tcp_seg_view v;
  ASSERT_TRUE(t.segments() == 1 && t.last(&v));
  EXPECT_EQ(v.flags, SEG_ACK);
  EXPECT_EQ(v.seq, SND_NXT);
  EXPECT_EQ(v.ack, RCV_NXT + 1);
  EXPECT_EQ(v.window, TW_WINDOW);
  EXPECT_EQ(v.doff, 20);
  EXPECT_TRUE(v.csum_ok);
  // New data after the half-close is refused with a reset from the
  // acknowledgement, and the tuple is free.
  kill_timewait(t, 48100);
  tcp_test_sock s2;
  ASSERT_TRUE(make_timewait(t, s2, 48101, TCP_FIN_WAIT2));
  sock_gen_put(lookup(t, 48101));
  t.clear();
  tcp_seg data = fin;
  data.dport = 48101;
  data.flags = SEG_ACK | SEG_PSH;
  data.len = 10;
  t.inject(data);
  ASSERT_TRUE(t.segments() == 1 && t.last(&v));
  EXPECT_EQ(v.flags, SEG_RST);
  EXPECT_EQ(v.seq, SND_NXT);
  EXPECT_TRUE(lookup(t, 48101) == nullptr);
}

namespace {

constexpr u32 IRS = 700000, ISS = 300000;

// A request of PEER:PEER_PORT on the listener, as a SYN with window
// scaling and timestamps would have left it; hashed with its timer.
request_sock *make_request(sock *listener, tcp_script &t, u16 port) {
  request_sock *req = inet_reqsk_alloc(&tcp_request_sock_ops, listener, true);
  if (!req) return nullptr;
  inet_request_sock *ireq = inet_rsk(req);
  tcp_request_sock *treq = tcp_rsk(req);
  ireq->ir_loc_addr = t.local;
  ireq->ir_rmt_addr = t.peer;
  ireq->ir_num = port;
  ireq->ir_rmt_port = cpu_to_be16(PEER_PORT);
  ireq->snd_wscale = 7;
  ireq->rcv_wscale = 2;
  ireq->wscale_ok = 1;
  ireq->tstamp_ok = 1;
  ireq->sack_ok = 1;
  treq->rcv_isn = IRS;
  treq->rcv_nxt = IRS + 1;
  treq->snt_isn = ISS;
  req->rsk_rcv_wnd = 29200;
  req->rsk_window_clamp = 65535 * 4;
  req->mss = 1460;
  req->ts_recent = 4242;
  inet_csk_reqsk_queue_hash_add(listener, req, TCP_TIMEOUT_INIT);
  return req;
}

void drop_request(sock *listener, request_sock *req) {
  if (!sk_nulls_unhashed(req_to_sk(req))) inet_csk_reqsk_queue_drop(listener, req);
  reqsk_put(req);  // the creator's
}

tcp_seg peer_segment(u16 port, u8 flags, u32 seq, u32 ack) {
  tcp_seg s;
  s.sport = PEER_PORT;
  s.dport = port;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  s.window = 1000;
  return s;
}

}  // namespace

SELFTEST(tcp_minisocks, requests_are_checked_against_their_listener) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tmn%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock l;
  ASSERT_TRUE(l.open() == 0);
  ASSERT_TRUE(l.bind(LOCAL, 48200) == 0);
  ASSERT_TRUE(kernel_listen(l.so, 8) == 0);
  sock *lsk = l.sk();

  // An acknowledgement of something never sent: the listener answers.
  request_sock *req = make_request(lsk, t, 48200);
  ASSERT_TRUE(req);
  EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);
  skbuff *skb = received(t, peer_segment(48200, SEG_ACK, IRS + 1, ISS + 5));
  ASSERT_TRUE(skb);
  t.clear();
  sock *res;
  {
    bh_guard g;
    res = tcp_check_req(lsk, skb, req, false);
  }
  EXPECT_TRUE(res == lsk);
  EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);
  EXPECT_EQ(t.segments(), 0);
  kfree_skb(skb);

  // A SYN with another sequence lies outside the window: the request's ACK.
  skb = received(t, peer_segment(48200, SEG_SYN, IRS + 100000, 0));
  ASSERT_TRUE(skb);
  {
    bh_guard g;
    res = tcp_check_req(lsk, skb, req, false);
  }
  EXPECT_TRUE(res == nullptr);
  kfree_skb(skb);
  tcp_seg_view v;
  ASSERT_TRUE(t.segments() == 1 && t.last(&v));
  EXPECT_EQ(v.flags, SEG_ACK);
  EXPECT_EQ(v.seq, ISS + 1);
  EXPECT_EQ(v.ack, IRS + 1);
  EXPECT_EQ(v.window, 29200 >> 2);
  unsigned vlen = 0;
  const u8 *ts = v.option(8, &vlen);
  ASSERT_TRUE(ts && vlen == 8);
  EXPECT_EQ((u32)ts[4] << 24 | (u32)ts[5] << 16 | (u32)ts[6] << 8 | ts[7], 4242u);
  EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);

  // A bare ACK with accept deferred: no child yet, the request is marked.
  inet_csk(lsk)->icsk_accept_queue.rskq_defer_accept = 3;
  skb = received(t, peer_segment(48200, SEG_ACK, IRS + 1, ISS + 1));
  t.clear();
  {
    bh_guard g;
    res = tcp_check_req(lsk, skb, req, false);
  }
  EXPECT_TRUE(res == nullptr);
  EXPECT_EQ(inet_rsk(req)->acked, 1);
  EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);
  EXPECT_EQ(t.segments(), 0);
  kfree_skb(skb);
  inet_csk(lsk)->icsk_accept_queue.rskq_defer_accept = 0;

  // The accept queue full: the ACK is ignored and the request marked...
  u32 saved_max = lsk->sk_max_ack_backlog, saved_len = lsk->sk_ack_backlog;
  int saved_abort = sysctl_tcp_abort_on_overflow;
  lsk->sk_max_ack_backlog = 0;
  lsk->sk_ack_backlog = 1;
  inet_rsk(req)->acked = 0;
  skb = received(t, peer_segment(48200, SEG_ACK, IRS + 1, ISS + 1));
  {
    bh_guard g;
    res = tcp_check_req(lsk, skb, req, false);
  }
  EXPECT_TRUE(res == nullptr);
  EXPECT_EQ(inet_rsk(req)->acked, 1);
  EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);
  EXPECT_EQ(t.segments(), 0);
  kfree_skb(skb);
  // ...and with abort-on-overflow the peer gets a reset and the request goes.
  sysctl_tcp_abort_on_overflow = 1;
  skb = received(t, peer_segment(48200, SEG_ACK, IRS + 1, ISS + 1));
  {
    bh_guard g;
    res = tcp_check_req(lsk, skb, req, false);
  }
  sysctl_tcp_abort_on_overflow = saved_abort;
  lsk->sk_max_ack_backlog = saved_max;
  lsk->sk_ack_backlog = saved_len;
  EXPECT_TRUE(res == nullptr);
  kfree_skb(skb);
  ASSERT_TRUE(t.segments() == 1 && t.last(&v));
  EXPECT_EQ(v.flags, SEG_RST);
  EXPECT_EQ(v.seq, ISS + 1);
  EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 0);
  EXPECT_TRUE(sk_nulls_unhashed(req_to_sk(req)));
  drop_request(lsk, req);
}

SELFTEST(tcp_minisocks, the_child_of_a_request_starts_from_the_handshake) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tmn%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock l;
  ASSERT_TRUE(l.open() == 0);
  ASSERT_TRUE(l.bind(LOCAL, 48300) == 0);
  ASSERT_TRUE(kernel_listen(l.so, 8) == 0);
  sock *lsk = l.sk();
  s64 sockets = tcp_sockets_allocated;

  request_sock *req = make_request(lsk, t, 48300);
  ASSERT_TRUE(req);
  req->num_retrans = 2;
  skbuff *skb = received(t, peer_segment(48300, SEG_ACK, IRS + 1, ISS + 1));
  ASSERT_TRUE(skb);
  sock *child;
  {
    bh_guard g;
    child = tcp_create_openreq_child(lsk, req, skb);
  }
  ASSERT_TRUE(child);
  tcp_sock *tp = tcp_sk(child);
  EXPECT_EQ(child->sk_state, TCP_SYN_RECV);
  EXPECT_EQ(tp->rcv_nxt, IRS + 1);
  EXPECT_EQ(tp->rcv_wup, IRS + 1);
  EXPECT_EQ(tp->copied_seq, IRS + 1);
  EXPECT_EQ(tp->snd_wl1, IRS);
  EXPECT_EQ(tp->snd_nxt, ISS + 1);
  EXPECT_EQ(tp->snd_una, ISS + 1);
  EXPECT_EQ(tp->write_seq, ISS + 1);
  EXPECT_EQ(tp->snd_cwnd, 10u);
  EXPECT_EQ(inet_csk(child)->icsk_rto, 100u);
  EXPECT_EQ(tp->mdev_us, 1000000u);
  EXPECT_EQ(tp->srtt_us, 0u);
  EXPECT_EQ(tp->snd_ssthresh, 0x7FFFFFFFu);
  EXPECT_EQ(tp->total_retrans, 2u);
  EXPECT_EQ(tp->segs_in, 1u);
  EXPECT_EQ(tp->rx_opt.snd_wscale, 7);
  EXPECT_EQ(tp->rx_opt.rcv_wscale, 2);
  EXPECT_EQ(tp->window_clamp, 65535u * 4);
  EXPECT_EQ(tp->rcv_wnd, 29200u);
  EXPECT_EQ(tp->rcv_ssthresh, 29200u);
  EXPECT_EQ(tp->snd_wnd, 1000u << 7);
  EXPECT_EQ(tp->max_window, 1000u << 7);
  EXPECT_EQ(tp->rx_opt.mss_clamp, 1460);
  EXPECT_EQ(tp->rx_opt.tstamp_ok, 1);
  EXPECT_EQ(tp->rx_opt.ts_recent, 4242u);
  EXPECT_EQ(tp->tcp_header_len, 32);
  EXPECT_TRUE(tp->rx_opt.sack_ok & TCP_SACK_SEEN);
  EXPECT_TRUE(tp->fastopen_rsk == nullptr);
  EXPECT_EQ(tcp_sockets_allocated, sockets + 1);
  // Without window scaling both shifts are 0 and the clamp fits 16 bits.
  inet_rsk(req)->wscale_ok = 0;
  sock *child2;
  {
    bh_guard g;
    child2 = tcp_create_openreq_child(lsk, req, skb);
  }
  ASSERT_TRUE(child2);
  EXPECT_EQ(tcp_sk(child2)->rx_opt.snd_wscale, 0);
  EXPECT_EQ(tcp_sk(child2)->rx_opt.rcv_wscale, 0);
  EXPECT_EQ(tcp_sk(child2)->window_clamp, 65535u);
  EXPECT_EQ(tcp_sk(child2)->snd_wnd, 1000u);
  kfree_skb(skb);

  sock *children[] = {child, child2};
  for (sock *c : children) {
    inet_csk_prepare_forced_close(c);
    tcp_done(c);
  }
  EXPECT_EQ(tcp_sockets_allocated, sockets);
  drop_request(lsk, req);
}

SELFTEST(tcp_minisocks, a_newer_syn_on_a_timewait_tuple_goes_to_the_listener) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tmn%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  constexpr u16 PORT = 48400;
  // The time-wait socket outlives its socket; both allow address reuse, so
  // a listener may take the port beside it.
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0);
  s.sk()->sk_reuse = 1;
  s.close();
  ASSERT_TRUE(s.open() == 0);
  s.sk()->sk_reuse = 1;
  ASSERT_TRUE(s.bind(LOCAL, PORT) == 0);
  ASSERT_TRUE(s.enter_established(PEER, PEER_PORT, SND_NXT, RCV_NXT) == 0);
  lock_sock(s.sk());
  tcp_sk(s.sk())->rcv_wnd = TW_WINDOW;
  tcp_enter_time_wait(s.sk(), TCP_TIME_WAIT, 0);
  release_sock(s.sk());
  s.close();
  sock *tw = lookup(t, PORT);
  ASSERT_TRUE(tw && tw->sk_state == TCP_TIME_WAIT);
  sock_gen_put(tw);

  tcp_test_sock l;
  ASSERT_TRUE(l.open() == 0);
  l.sk()->sk_reuse = 1;
  ASSERT_TRUE(l.bind(LOCAL, PORT) == 0);
  ASSERT_TRUE(kernel_listen(l.so, 8) == 0);
  t.clear();
  tcp_seg syn;
  syn.sport = PEER_PORT;
  syn.dport = PORT;
  syn.seq = RCV_NXT + 1000;
  syn.flags = SEG_SYN;
  t.inject(syn);
  // The listener answers, from the sequence space the time-wait socket
  // chose, and the time-wait socket is gone.
  tcp_seg_view v;
  ASSERT_TRUE(t.segments() == 1 && t.last(&v));
  EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
  EXPECT_EQ(v.seq, SND_NXT + 65537);
  EXPECT_EQ(v.ack, RCV_NXT + 1001);
  sock *left = lookup(t, PORT);
  EXPECT_TRUE(left == nullptr || left->sk_state == TCP_NEW_SYN_RECV);
  if (left) sock_gen_put(left);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 1);
}
