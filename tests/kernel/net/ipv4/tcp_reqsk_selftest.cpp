// Listeners and their requests on a protocol of the tests' own: the SYN-ACK
// timer's pruning and defer-accept rules (the plain schedule is checked on
// the wire, tcp_listen_selftest.cpp), listen(), accept()
// and closing a listener with queued children; then the request handling
// of a SYN (flood notice, time-wait hand-over, ECN, options) through a
// family record that captures the SYN-ACK it would send.
#include <veska/bottom_half.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/inet_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/tcp_listen.h>

#include "log_search.h"
#include "tcp_hash_test.h"
#include "tcp_script.h"

namespace {

// What the request operations were asked to do, in ticks since `start`.
struct rsk_record {
  unsigned long start;
  unsigned long rtx[16];
  int nrtx;
  unsigned long freed_at;
  int freed;
  int rtx_result;
};
rsk_record rec;

int rec_rtx(const sock *sk, request_sock *req) {
  if (rec.nrtx < 16) rec.rtx[rec.nrtx] = jiffies - rec.start;
  rec.nrtx++;
  return rec.rtx_result;
}

void rec_destructor(request_sock *req) {
  rec.freed++;
  rec.freed_at = jiffies - rec.start;
}

void rec_reset(tcp_hash_test *f) {
  memset(&rec, 0, sizeof rec);
  rec.start = jiffies;
  f->rsk_ops.rtx_syn_ack = rec_rtx;
  f->rsk_ops.destructor = rec_destructor;
  f->rsk_ops.syn_ack_timeout = nullptr;
}

sock *test_listener(u16 port, int backlog) {
  sock *sk = tht_sock(tht_ip(10, 231, 61, 1));
  if (!sk) return nullptr;
  sk->sk_num = port;
  if (inet_csk_listen_start(sk, backlog)) {
    tht_drop(sk);
    return nullptr;
  }
  sk->sk_max_ack_backlog = (u32)backlog;
  return sk;
}

// A request hashed for `listener` with its first timeout after `timeout`
// ticks; the creator's reference is dropped, as the SYN handling does.
request_sock *hashed_request(sock *listener, u16 rport, unsigned long timeout) {
  request_sock *req = tht_request(listener, tht_ip(10, 231, 61, 1), listener->sk_num, tht_ip(10, 231, 61, 2), rport);
  if (!req) return nullptr;
  inet_csk_reqsk_queue_hash_add(listener, req, timeout);
  reqsk_put(req);
  return req;
}

// Sleeps until the recorded request is freed or `limit` ticks passed.
void run_until_freed(unsigned long limit) {
  while (!rec.freed && jiffies - rec.start < limit) tcp_script_sleep(20);
}

template <int N> bool times_are(const unsigned long *got, int n, const unsigned long (&want)[N]) {
  if (n != N) return false;
  for (int i = 0; i < N; i++)
    if (got[i] != want[i]) return false;
  return true;
}
constexpr unsigned long SCHEDULE_DEFERRED[] = {700, 1500};

}  // namespace

SELFTEST(tcp_reqsk, defer_accept_holds_resends) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  const int saved = sysctl_tcp_synack_retries;
  sysctl_tcp_synack_retries = 4;
  sock *l = test_listener(9001, 16);
  ASSERT_TRUE(l);
  inet_csk(l)->icsk_accept_queue.rskq_defer_accept = 3;
  rec_reset(f);
  request_sock *req = hashed_request(l, 40001, TCP_TIMEOUT_INIT);
  ASSERT_TRUE(req);
  // Times count from the tick the timer was armed in: one may have passed
  // since rec_reset.
  rec.start = req->rsk_timer.expires - TCP_TIMEOUT_INIT;
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 1);
  EXPECT_EQ(inet_csk_reqsk_queue_young(l), 1);
  inet_rsk(req)->acked = 1;  // a bare ACK came in
  run_until_freed(4000);
  // No resend until the timeout count reaches 2; expiry at max(thresh 4,
  // defer 3) timeouts, 31 s after the first SYN-ACK.
  EXPECT_TRUE(times_are(rec.rtx, rec.nrtx, SCHEDULE_DEFERRED));
  EXPECT_EQ(rec.freed, 1);
  EXPECT_EQ(rec.freed_at, 3100u);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 0);
  EXPECT_EQ(inet_csk_reqsk_queue_young(l), 0);
  sysctl_tcp_synack_retries = saved;
  tht_drop(l);
}

SELFTEST(tcp_reqsk, young_requests_lower_the_threshold) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  sock *l = test_listener(9002, 16);
  ASSERT_TRUE(l);
  rec_reset(f);
  request_sock *reqs[20];
  for (int i = 0; i < 20; i++) {
    reqs[i] = hashed_request(l, (u16)(41000 + i), 100000);
    ASSERT_TRUE(reqs[i]);
  }
  // 18 have timed out twice already; 2 are young.
  for (int i = 2; i < 20; i++) reqs[i]->num_timeout = 2;
  inet_csk(l)->icsk_accept_queue.young = 2;
  // Fires one timer now, as the wheel would.
  auto fire = [](request_sock *req) {
    if (del_timer(&req->rsk_timer)) reqsk_synack_timer_fire((unsigned long)req);
  };
  // 20 requests on a backlog of 16, 2 young: the threshold falls to 2, and
  // a request with two timeouts expires without a resend.
  fire(reqs[5]);
  EXPECT_EQ(rec.nrtx, 0);
  EXPECT_EQ(rec.freed, 1);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 19);
  // With enough young ones the usual threshold holds: resent, re-armed.
  inet_csk(l)->icsk_accept_queue.young = 12;
  fire(reqs[6]);
  EXPECT_EQ(rec.nrtx, 1);
  EXPECT_EQ(rec.freed, 1);
  EXPECT_EQ(reqs[6]->num_timeout, 3);
  EXPECT_TRUE(timer_pending(&reqs[6]->rsk_timer));
  // Closing the listener lets every timer drop its request.
  inet_csk(l)->icsk_accept_queue.young = 0;
  for (int i = 0; i < 20; i++) reqs[i]->num_timeout = 3;
  l->sk_state = TCP_CLOSE;
  for (int i = 0; i < 20; i++)
    if (i != 5) fire(reqs[i]);
  EXPECT_EQ(rec.freed, 20);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 0);
  tht_drop(l);
}

SELFTEST(tcp_reqsk, listen_and_accept_rules) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  sock *sk = tht_sock();
  ASSERT_TRUE(sk);
  socket *so = sk->sk_socket;
  so->state = SS_UNCONNECTED;
  int err = 0;
  // accept() on a socket that does not listen, then on an empty queue.
  EXPECT_TRUE(inet_csk_accept(sk, O_NONBLOCK, &err) == nullptr);
  EXPECT_EQ(err, -EINVAL);
  sk->sk_num = 9010;
  EXPECT_EQ(inet_listen(so, 5), 0);
  EXPECT_EQ(sk->sk_state, TCP_LISTEN);
  EXPECT_TRUE(inet_csk_accept(sk, O_NONBLOCK, &err) == nullptr);
  EXPECT_EQ(err, -EAGAIN);
  // listen() again changes only the backlog.
  inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
  EXPECT_EQ(inet_listen(so, 12), 0);
  EXPECT_EQ(sk->sk_max_ack_backlog, 12u);
  EXPECT_TRUE(inet_csk(sk)->icsk_bind_hash == tb);
  EXPECT_EQ(tb->num_owners, 1);
  tht_drop(sk);

  // Two sockets sharing a port by address reuse: once one listens, the
  // other's listen() fails with -125 and leaves it closed.
  sock *a = tht_sock(be32{0}, 1), *b = tht_sock(be32{0}, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(inet_csk_get_port(a, 9011), 0);
  EXPECT_EQ(inet_csk_get_port(b, 9011), 0);
  EXPECT_EQ(inet_csk_listen_start(b, 4), 0);
  EXPECT_EQ(inet_csk_listen_start(a, 4), -EADDRINUSE);
  EXPECT_EQ(a->sk_state, TCP_CLOSE);
  EXPECT_TRUE(sk_nulls_unhashed(a));
  tht_drop(a);
  tht_drop(b);
}

SELFTEST(tcp_reqsk, closing_a_listener_destroys_queued_children) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  sock *l = test_listener(9020, 8);
  ASSERT_TRUE(l);
  rec_reset(f);
  const int destroyed = f->destroyed, disconnected = f->disconnected;
  for (u16 i = 0; i < 2; i++) {
    request_sock *req = tht_request(l, tht_ip(10, 231, 61, 1), 9020, tht_ip(10, 231, 61, 2), (u16)(42000 + i));
    ASSERT_TRUE(req);
    req->rsk_refcnt = 1;
    sock *child = inet_csk_clone_lock(l, req, GFP_ATOMIC);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->sk_state, TCP_SYN_RECV);
    EXPECT_EQ(child->sk_num, 9020);
    EXPECT_EQ(be16_to_cpu(child->sk_dport), 42000 + i);
    EXPECT_EQ(__inet_inherit_port(l, child), 0);
    // What the receive path does once the child has its first segment.
    child->sk_lock.owned = 0;
    sock_put(child);
    EXPECT_TRUE(inet_csk_reqsk_queue_add(l, req, child) == child);
  }
  EXPECT_EQ(l->sk_ack_backlog, 2u);
  EXPECT_EQ(inet_csk(l)->icsk_bind_hash->num_owners, 3);
  inet_csk_listen_stop(l);
  EXPECT_EQ(f->disconnected - disconnected, 2);
  EXPECT_EQ(f->destroyed - destroyed, 2);
  EXPECT_EQ(rec.freed, 2);
  EXPECT_EQ(l->sk_ack_backlog, 0u);
  EXPECT_EQ(inet_csk(l)->icsk_bind_hash->num_owners, 1);
  tht_drop(l);
}

// ---------------------------------------------------------------------------
// SYNs on a listener.

namespace {

struct synack_record {
  int sent;
  int attached;
  request_sock *req;
  bool ecn_ok;
  u16 mss;
  u32 snt_isn;
};
synack_record synack;

void fake_init_req(request_sock *req, const sock *sk_listener, skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  inet_rsk(req)->ir_loc_addr = iph->daddr;
  inet_rsk(req)->ir_rmt_addr = iph->saddr;
  inet_rsk(req)->opt = nullptr;
}

dst_entry *fake_route_req(const sock *sk, flowi *fl, const request_sock *req, bool *strict) {
  if (strict) *strict = false;
  return inet_csk_route_req(sk, flowi_to_flow4(fl), req);
}

u32 fake_init_seq(const skbuff *skb) { return 0x10000; }

int fake_send_synack(const sock *sk, dst_entry *dst, flowi *fl, request_sock *req, tfo_cookie *foc, bool attach) {
  synack.sent++;
  synack.attached += attach;
  synack.req = req;
  synack.ecn_ok = inet_rsk(req)->ecn_ok;
  synack.mss = req->mss;
  synack.snt_isn = tcp_rsk(req)->snt_isn;
  dst_release(dst);
  return 0;
}

constinit const tcp_request_sock_af_ops fake_af_ops = {.mss_clamp = 536,
                                                       .init_req = fake_init_req,
                                                       .cookie_init_seq = nullptr,
                                                       .route_req = fake_route_req,
                                                       .init_seq = fake_init_seq,
                                                       .send_synack = fake_send_synack};

// A SYN from the script's peer to the listener, as the receive path hands
// it over: transport header set, the control block's fields filled.
skbuff *syn_to(tcp_script &t, u16 dport, u16 sport, const u8 *opts, unsigned optlen, u8 flags = SEG_SYN,
               u8 tos = 0, u32 tw_isn = 0) {
  tcp_seg s;
  s.saddr = t.peer;
  s.daddr = t.local;
  s.sport = sport;
  s.dport = dport;
  s.seq = 1000;
  s.flags = flags;
  s.opts = opts;
  s.optlen = optlen;
  s.tos = tos;
  skbuff *skb = tcp_seg_build(t.dev.dev, s);
  if (!skb) return nullptr;
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof *cb);
  cb->seq = 1000;
  cb->end_seq = 1001;
  cb->tcp_tw_isn = tw_isn;
  cb->tcp_flags = flags;
  cb->ip_dsfield = tos;
  return skb;
}

// Hands a SYN to the request handling; the buffer is the caller's.
void conn_request(tcp_hash_test *f, sock *l, skbuff *skb) {
  bh_guard g;
  tcp_conn_request(&f->rsk_ops, &fake_af_ops, l, skb);
  kfree_skb(skb);
}

// Ends the request the last SYN-ACK was sent for.
void drop_last_request(sock *l) {
  request_sock *req = synack.req;
  synack.req = nullptr;
  if (!req || sk_nulls_unhashed(req_to_sk(req))) return;
  __atomic_add_fetch(&req->rsk_refcnt, 1, __ATOMIC_RELAXED);
  inet_csk_reqsk_queue_drop_and_put(l, req);
}

}  // namespace

SELFTEST(tcp_reqsk, syn_makes_a_request) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  tcp_script t("threq%d", 61, "10.231.61.1", "10.231.61.2");
  ASSERT_TRUE(t.ok());
  sock *l = test_listener(80, 16);
  ASSERT_TRUE(l);
  rec_reset(f);
  memset(&synack, 0, sizeof synack);
  const u8 opts[] = {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 42, 0, 0, 0, 0};
  conn_request(f, l, syn_to(t, 80, 33000, opts, sizeof opts));
  ASSERT_TRUE(synack.sent == 1 && synack.req);
  request_sock *req = synack.req;
  const inet_request_sock *ireq = inet_rsk(req);
  EXPECT_EQ(synack.attached, 1);
  EXPECT_EQ(req->mss, 1460);
  EXPECT_EQ(ireq->snd_wscale, 7);
  EXPECT_TRUE(ireq->wscale_ok && ireq->sack_ok && ireq->tstamp_ok);
  EXPECT_EQ(req->ts_recent, 42u);
  EXPECT_EQ(tcp_rsk(req)->rcv_isn, 1000u);
  EXPECT_EQ(tcp_rsk(req)->rcv_nxt, 1001u);
  EXPECT_EQ(synack.snt_isn, 0x10000u);
  EXPECT_NE(tcp_rsk(req)->txhash, 0u);
  EXPECT_EQ(ireq->ir_num, 80);
  EXPECT_EQ(be16_to_cpu(ireq->ir_rmt_port), 33000);
  EXPECT_EQ(req->rsk_refcnt, 2);  // table and timer
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 1);
  // The receive path finds it by the four-tuple.
  sock *found;
  {
    rcu_read_guard g;
    found = __inet_lookup_established(&init_net, &f->table, t.peer, cpu_to_be16(33000), t.local, cpu_to_be16(80), 0);
  }
  EXPECT_TRUE(found == req_to_sk(req));
  EXPECT_EQ(found ? found->sk_state : 0, TCP_NEW_SYN_RECV);
  if (found) sock_gen_put(found);
  drop_last_request(l);
  EXPECT_EQ(rec.freed, 1);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 0);
  tht_drop(l);
}

SELFTEST(tcp_reqsk, flood_notice_and_time_wait_handover) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  tcp_script t("threq%d", 62, "10.231.62.1", "10.231.62.2");
  ASSERT_TRUE(t.ok());
  sock *l = test_listener(81, 0);  // every SYN finds the queue full
  ASSERT_TRUE(l);
  rec_reset(f);
  memset(&synack, 0, sizeof synack);
  const int saved = sysctl_tcp_syncookies;
  sysctl_tcp_syncookies = 0;
  u64 seq = log_seq_now();
  conn_request(f, l, syn_to(t, 81, 33001, nullptr, 0));
  conn_request(f, l, syn_to(t, 81, 33002, nullptr, 0));
  EXPECT_EQ(synack.sent, 0);
  EXPECT_EQ(logged_since(seq,
                         "TCP: request_sock_TCPHTEST: Possible SYN flooding on port 81. Dropping request.  Check "
                         "SNMP counters."),
            1);
  // A SYN a time-wait socket handed over is exempt, and keeps its ISN.
  conn_request(f, l, syn_to(t, 81, 33003, nullptr, 0, SEG_SYN, 0, 0x777));
  EXPECT_EQ(synack.sent, 1);
  EXPECT_EQ(synack.snt_isn, 0x777u);
  drop_last_request(l);
  // An accept queue over its limit with two young requests drops the SYN.
  l->sk_max_ack_backlog = 4;
  conn_request(f, l, syn_to(t, 81, 33004, nullptr, 0));
  request_sock *first = synack.req;
  conn_request(f, l, syn_to(t, 81, 33005, nullptr, 0));
  EXPECT_EQ(synack.sent, 3);
  l->sk_ack_backlog = 5;
  conn_request(f, l, syn_to(t, 81, 33006, nullptr, 0));
  EXPECT_EQ(synack.sent, 3);
  l->sk_ack_backlog = 0;
  drop_last_request(l);
  synack.req = first;
  drop_last_request(l);
  sysctl_tcp_syncookies = saved;
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 0);
  tht_drop(l);
}

SELFTEST(tcp_reqsk, ecn_negotiation) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  tcp_script t("threq%d", 63, "10.231.63.1", "10.231.63.2");
  ASSERT_TRUE(t.ok());
  sock *l = test_listener(82, 16);
  ASSERT_TRUE(l);
  rec_reset(f);
  const int saved = init_net.ipv4.sysctl_tcp_ecn;
  struct row {
    int tcp_ecn;
    u8 flags, tos;
    bool ecn_ok;
  } rows[] = {
      {1, SEG_SYN | SEG_ECE | SEG_CWR, 0, true},   {2, SEG_SYN | SEG_ECE | SEG_CWR, 0, true},
      {0, SEG_SYN | SEG_ECE | SEG_CWR, 0, false},  {2, SEG_SYN | SEG_ECE, 0, false},
      {2, SEG_SYN | SEG_ECE | SEG_CWR, 2, false},  // an ECN-capable SYN is not a negotiation
  };
  u16 port = 34000;
  for (const row &r : rows) {
    memset(&synack, 0, sizeof synack);
    init_net.ipv4.sysctl_tcp_ecn = r.tcp_ecn;
    conn_request(f, l, syn_to(t, 82, port++, nullptr, 0, r.flags, r.tos));
    EXPECT_EQ(synack.sent, 1);
    EXPECT_EQ(synack.ecn_ok, r.ecn_ok);
    drop_last_request(l);
  }
  init_net.ipv4.sysctl_tcp_ecn = saved;
  tht_drop(l);
}

// ---------------------------------------------------------------------------
// The option parser.

SELFTEST(tcp_options, parse_table) {
  tcp_script t("thopt%d", 64, "10.231.64.1", "10.231.64.2");
  ASSERT_TRUE(t.ok());
  struct row {
    const char *what;
    u8 flags;
    int estab;
    bool tstamp_ok;  // timestamps already on (established)
    u16 user_mss;
    u8 opts[40];
    unsigned optlen;
    // Expected.
    u16 mss_clamp;
    int wscale;  // -1: scaling not on
    int sack_ok;
    bool saw_tstamp;
    u32 tsval;
    int foc_len;
    bool foc_exp;
  } rows[] = {
      {"mss", SEG_SYN, 0, false, 0, {2, 4, 0x05, 0xb4}, 4, 1460, -1, 0, false, 0, -1, false},
      {"mss above the user's limit", SEG_SYN, 0, false, 1000, {2, 4, 0x05, 0xb4}, 4, 1000, -1, 0, false, 0, -1, false},
      {"mss of length 5", SEG_SYN, 0, false, 0, {2, 5, 0x05, 0xb4, 0}, 5, 536, -1, 0, false, 0, -1, false},
      {"mss on a non-SYN", SEG_ACK, 0, false, 0, {2, 4, 0x05, 0xb4}, 4, 536, -1, 0, false, 0, -1, false},
      {"window scale 15", SEG_SYN, 0, false, 0, {1, 3, 3, 15}, 4, 536, 14, 0, false, 0, -1, false},
      {"sack permitted", SEG_SYN, 0, false, 0, {4, 2}, 2, 536, -1, 1, false, 0, -1, false},
      {"sack permitted, not a SYN", SEG_ACK, 0, false, 0, {4, 2}, 2, 536, -1, 0, false, 0, -1, false},
      {"sack permitted, established", SEG_SYN, 1, false, 0, {4, 2}, 2, 536, -1, 0, false, 0, -1, false},
      {"timestamps", SEG_SYN, 0, false, 0, {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9}, 12, 536, -1, 0, true, 7, -1, false},
      {"timestamps, established without", SEG_ACK, 1, false, 0, {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9}, 12, 536, -1,
       0, false, 0, -1, false},
      {"timestamps, established with", SEG_ACK, 1, true, 0, {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9}, 12, 536, -1, 0,
       true, 7, -1, false},
      {"length past the header keeps what came before", SEG_SYN, 0, false, 0, {2, 4, 0x05, 0xb4, 8, 10, 0, 0}, 8,
       1460, -1, 0, false, 0, -1, false},
      {"length 0 ends it", SEG_SYN, 0, false, 0, {2, 4, 0x05, 0xb4, 30, 0, 4, 2}, 8, 1460, -1, 0, false, 0, -1, false},
      {"length 1 ends it", SEG_SYN, 0, false, 0, {2, 4, 0x05, 0xb4, 30, 1, 4, 2}, 8, 1460, -1, 0, false, 0, -1, false},
      {"unknown kinds are skipped", SEG_SYN, 0, false, 0, {30, 4, 0, 0, 4, 2}, 6, 536, -1, 1, false, 0, -1, false},
      {"end of options", SEG_SYN, 0, false, 0, {0, 0, 4, 2}, 4, 536, -1, 0, false, 0, -1, false},
      {"fast open cookie request", SEG_SYN, 0, false, 0, {34, 2}, 2, 536, -1, 0, false, 0, 0, false},
      {"fast open of odd length", SEG_SYN, 0, false, 0, {34, 7, 1, 2, 3, 4, 5}, 7, 536, -1, 0, false, 0, -1, false},
      {"fast open of 16 bytes",
       SEG_SYN,
       0,
       false,
       0,
       {34, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       18,
       536,
       -1,
       0,
       false,
       0,
       16,
       false},
      {"fast open of 2 bytes is no cookie", SEG_SYN, 0, false, 0, {34, 4, 1, 2}, 4, 536, -1, 0, false, 0, -1, false},
      {"experimental fast open", SEG_SYN, 0, false, 0, {254, 12, 0xf9, 0x89, 1, 2, 3, 4, 5, 6, 7, 8}, 12, 536, -1, 0,
       false, 0, 8, true},
      {"experimental, other magic", SEG_SYN, 0, false, 0, {254, 12, 0xf9, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}, 12, 536, -1,
       0, false, 0, -1, false},
  };
  for (const row &r : rows) {
    tcp_seg s;
    s.saddr = t.peer;
    s.daddr = t.local;
    s.sport = 1;
    s.dport = 2;
    s.flags = r.flags;
    s.opts = r.opts;
    s.optlen = r.optlen;
    skbuff *skb = tcp_seg_build(t.dev.dev, s);
    ASSERT_TRUE(skb);
    tcp_rx_options opt;
    memset(&opt, 0, sizeof opt);
    opt.mss_clamp = 536;
    opt.user_mss = r.user_mss;
    opt.tstamp_ok = r.tstamp_ok;
    tfo_cookie foc = {.val = {}, .len = -1, .exp = 0};
    u64 seq = log_seq_now();
    tcp_parse_options(skb, &opt, r.estab, &foc);
    bool ok = opt.mss_clamp == r.mss_clamp && (r.wscale < 0 ? !opt.wscale_ok : opt.wscale_ok && opt.snd_wscale == r.wscale) &&
              opt.sack_ok == r.sack_ok && opt.saw_tstamp == r.saw_tstamp && (!r.saw_tstamp || opt.rcv_tsval == r.tsval) &&
              foc.len == r.foc_len && (r.foc_len <= 0 || (foc.exp == r.foc_exp && foc.val[0] == 1 && foc.val[r.foc_len - 1] == r.foc_len));
    if (!ok) EXPECT_STREQ(r.what, "");
    if (r.wscale == 14)
      EXPECT_TRUE(logged_since(seq, "TCP: tcp_parse_options: Illegal window scaling value 15 >14 received") <= 1);
    kfree_skb(skb);
  }
  // Parsing without a cookie record ignores fast open.
  const u8 fo[] = {34, 6, 1, 2, 3, 4};
  tcp_seg s;
  s.saddr = t.peer;
  s.daddr = t.local;
  s.flags = SEG_SYN;
  s.opts = fo;
  s.optlen = sizeof fo;
  skbuff *skb = tcp_seg_build(t.dev.dev, s);
  ASSERT_TRUE(skb);
  tcp_rx_options opt;
  memset(&opt, 0, sizeof opt);
  tcp_parse_options(skb, &opt, 0, nullptr);
  kfree_skb(skb);
}
