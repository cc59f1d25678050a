// The TCP metrics store on bare socket records and routes of the test's
// own: what a closing connection records, what a new one is seeded with,
// locked route values, PAWS with remembered timestamps, chain reuse and
// refresh, and the generic-netlink family's get, dump and delete.
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/genetlink.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/request_sock.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_metrics.h>
#include <veska/timekeeping.h>

namespace {

// A route with metrics of the test's choosing (index RTAX_x - 1).
struct test_route {
  // The array's address is stored together with flag bits in its low end, so the alignment has to
  // keep those bits zero.
  alignas(8) u32 metrics[RTAX_MAX] = {};
  dst_entry dst = {};
  // The dst points into this same object, so a test_route must stay where it is and outlive the
  // sockets that use it. A copy would still point at the first one's array.
  test_route() { dst._metrics = (unsigned long)metrics | DST_METRICS_READ_ONLY; }
  // Values sit at kind - 1, but the lock mask uses bit number kind itself. Mixing the two up would
  // lock the neighbouring metric.
  void set(int kind, u32 v, bool lock = false) {
    metrics[kind - 1] = v;
    if (lock) metrics[RTAX_LOCK - 1] |= 1u << kind;
  }
};

// Builds the number in host order and then converts it: v4(10, 77, 0, 1) is 0x0A4D0001 before the
// conversion.
constexpr be32 v4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// A zeroed IPv4 TCP socket record between two addresses, on a route.
struct metrics_sock {
  // Two views of a single allocation, which the destructor frees once. The record is never set up
  // as a working socket; only the fields filled in here and by the tests have values.
  tcp_sock *tp;
  sock *sk;
  metrics_sock(be32 saddr, be32 daddr, dst_entry *dst) {
    tp = (tcp_sock *)kzalloc(sizeof(tcp_sock), GFP_KERNEL);
    sk = (sock *)tp;
    // On a failed allocation both pointers are null, which is why the tests check s.tp first.
    if (!tp) return;
    sk->sk_family = 2;
    inet_sk(sk)->inet_saddr = saddr;
    sk->sk_daddr = daddr;
    // Borrowed: no reference is taken, and the destructor leaves the route alone.
    sk->sk_dst_cache = dst;
    // No clamp, no threshold and a reordering of 3, so a change seen later comes from the metrics
    // store.
    tp->snd_cwnd_clamp = 0xffffffff;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->reordering = 3;
  }
  ~metrics_sock() { kfree(tp); }
};

constexpr be32 LOCAL = v4(10, 77, 0, 1), PEER = v4(10, 77, 0, 2);

// Empties the store, then waits out a grace period so that lookups already under way are over. The
// tests call it at the start, since records outlive the sockets that made them and would leak from
// one test into the next.
void flush() {
  tcp_metrics_flush_all(&init_net);
  synchronize_rcu();
}

}  // namespace

// The first case takes an eighth of the gap: 200000 - (200000 - 100000) / 8 = 187500. A stored 0
// means no value yet, so the third case takes the sample whole.
SELFTEST(tcp_metrics, close_records_rtt) {
  if (!tcp_metrics_hash) SELFTEST_SKIP("the metrics store is not started");
  flush();
  test_route r;
  struct {
    u32 stored, srtt, want;
  } cases[] = {
      {200000, 100000, 187500},  // a shorter path: an eighth of the difference
      {200000, 300000, 300000},  // a longer one replaces it
      {0, 80000, 80000},
  };
  for (auto &c : cases) {
    metrics_sock s(LOCAL, PEER, &r.dst);
    ASSERT_TRUE(s.tp);
    // True asks for the record to be created if it is missing. All cases use one address pair and
    // so share a record, whose stored RTT is set anew each time.
    tcp_metrics_entry *tm = tcp_metrics_get(s.sk, &r.dst, true);
    ASSERT_TRUE(tm);
    tm->tcpm_vals[TCP_METRIC_RTT] = c.stored;
    s.tp->srtt_us = c.srtt;
    s.tp->mdev_us = 1000;
    s.tp->snd_cwnd = 10;
    tcp_metrics_update_on_close(s.sk);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], c.want);
  }
  // No RTT sample: the stored RTT is cleared, nothing else changes.
  metrics_sock s(LOCAL, PEER, &r.dst);
  ASSERT_TRUE(s.tp);
  tcp_metrics_entry *tm = tcp_metrics_get(s.sk, &r.dst, true);
  ASSERT_TRUE(tm);
  u32 vals[TCP_METRIC_MAX];
  tm->tcpm_vals[TCP_METRIC_SSTHRESH] = 33;
  tm->tcpm_vals[TCP_METRIC_CWND] = 44;
  // The copy is taken after 33 and 44 are planted, so the loop below can tell an untouched value
  // from one that was zero all along.
  memcpy(vals, tm->tcpm_vals, sizeof vals);
  unsigned long stamp = tm->tcpm_stamp;
  s.tp->srtt_us = 0;
  // Differs from the stored 44, so a window recorded by mistake would show.
  s.tp->snd_cwnd = 99;
  tcp_metrics_update_on_close(s.sk);
  EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 0u);
  // Starts at 1 to skip the RTT, the one value that was meant to change.
  for (unsigned i = 1; i < TCP_METRIC_MAX; i++) EXPECT_EQ(tm->tcpm_vals[i], vals[i]);
  EXPECT_EQ(tm->tcpm_stamp, stamp);
  flush();
}

// One route and one address pair serve two sockets in turn. The first is seeded from the route and
// writes back on close; the second is seeded from what the first left.
SELFTEST(tcp_metrics, locked_window_and_seeding) {
  if (!tcp_metrics_hash) SELFTEST_SKIP("the metrics store is not started");
  flush();
  test_route r;
  r.set(RTAX_CWND, 20, true);
  r.set(RTAX_RTT, 400);  // ms
  {
    metrics_sock s(LOCAL, PEER, &r.dst);
    ASSERT_TRUE(s.tp);
    tcp_metrics_init_socket(s.sk);
    // The clamp comes from the route's window being locked; the record started with no clamp at
    // all.
    EXPECT_EQ(s.tp->snd_cwnd_clamp, 20u);
    // The route's 400 ms is stored as 400000 in the smoothed RTT's units
    // (50 ms): 5 + max(10, 20) ticks.
    EXPECT_EQ(tcp_metrics_get(s.sk, &r.dst, false)->tcpm_vals[TCP_METRIC_RTT], 400000u);
    // In 10 ms ticks, so 250 ms.
    EXPECT_EQ(inet_csk(s.sk)->icsk_rto, 25u);
    // The route began zeroed, so this mark was set by the seeding call.
    EXPECT_TRUE(r.dst.pending_confirm);
    // The route names no threshold, and the missing value must not be taken for a threshold of
    // zero.
    EXPECT_EQ(s.tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
    // Updates never change a locked window.
    s.tp->srtt_us = 100000;
    // A window of 50 above a threshold of 30 means the connection is out of slow start. The
    // threshold is recorded, while the 50 must not replace the locked 20.
    s.tp->snd_cwnd = 50;
    s.tp->snd_ssthresh = 30;
    tcp_metrics_update_on_close(s.sk);
    tcp_metrics_entry *tm = tcp_metrics_get(s.sk, &r.dst, false);
    ASSERT_TRUE(tm);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 20u);
    // The record numbers its lock bits by its own metric index, not by the route's RTAX kind.
    EXPECT_EQ(tm->tcpm_lock, 1u << TCP_METRIC_CWND);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_SSTHRESH], 30u);
  }
  {
    // The stored threshold seeds the next connection; no sample and no
    // cached RTT give the 3 s fallback.
    metrics_sock s(LOCAL, PEER, &r.dst);
    ASSERT_TRUE(s.tp);
    tcp_metrics_entry *tm = tcp_metrics_get(s.sk, &r.dst, false);
    ASSERT_TRUE(tm);
    // Removes the cached RTT, so that the timeout can't be derived from it.
    tm->tcpm_vals[TCP_METRIC_RTT] = 0;
    tcp_metrics_init_socket(s.sk);
    EXPECT_EQ(s.tp->snd_ssthresh, 20u);  // 30, capped at the clamp
    // 300 ticks of 10 ms are the 3 s.
    EXPECT_EQ(inet_csk(s.sk)->icsk_rto, 300u);
    // The record began with a window of 0, so the 10 was put there by the seeding call.
    EXPECT_EQ(s.tp->snd_cwnd, 10u);
  }
  flush();
}

// The table exercises the PAWS check, where a remembered timestamp can refuse a peer. The last
// checks switch PAWS off, and the peer must then have a measured RTT behind it.
SELFTEST(tcp_metrics, peer_proven_by_timestamps) {
  if (!tcp_metrics_hash) SELFTEST_SKIP("the metrics store is not started");
  flush();
  test_route r;
  metrics_sock s(LOCAL, PEER, &r.dst);
  ASSERT_TRUE(s.tp);
  tcp_metrics_entry *tm = tcp_metrics_get(s.sk, &r.dst, true);
  ASSERT_TRUE(tm);
  auto *req = (tcp_request_sock *)kzalloc(sizeof(tcp_request_sock), GFP_KERNEL);
  ASSERT_TRUE(req);
  request_sock *rq = (request_sock *)req;
  rq->req_common.sk_family = 2;
  // The request's local and remote addresses have to equal the record's source and destination, or
  // the lookup would miss the record made above.
  inet_rsk(rq)->ir_loc_addr = LOCAL;
  inet_rsk(rq)->ir_rmt_addr = PEER;
  rq->ts_recent = 1000;
  // The request carries timestamp 1000. A remembered 1005 is 5 ahead and refuses it, and 1001 is
  // only 1 ahead, which is tolerated. At 61 s the record is too old to refuse anything.
  struct {
    u32 age_s, ts;
    bool timestamps, proven;
  } cases[] = {
      {30, 1005, true, false},  // 30 s old and 5 ahead: an old duplicate
      {30, 1001, true, true},   // within the window
      {30, 900, false, false},  // a recent record and a SYN without timestamps
      {61, 1005, true, true},   // too old to count
  };
  for (auto &c : cases) {
    tm->tcpm_ts = c.ts;
    tm->tcpm_ts_stamp = (u32)get_seconds() - c.age_s;
    // Reported by hand, so that the failure shows the row's timestamp and the answer expected.
    if (tcp_peer_is_proven(rq, &r.dst, true, c.timestamps) != c.proven)
      selftest_fail(__st, __FILE__, __LINE__, "proven", c.ts, c.proven);
  }
  // Without a route there is no record to consult, so the peer is not proven.
  EXPECT_FALSE(tcp_peer_is_proven(rq, nullptr, true, true));
  // Without the PAWS check: proven by a measured RTT and a timestamp.
  tm->tcpm_vals[TCP_METRIC_RTT] = 0;
  EXPECT_FALSE(tcp_peer_is_proven(rq, &r.dst, false, true));
  // RTT alone is not enough: the timestamp this relies on was left in the record by the table's
  // last row.
  tm->tcpm_vals[TCP_METRIC_RTT] = 8000;
  EXPECT_TRUE(tcp_peer_is_proven(rq, &r.dst, false, true));
  kfree(req);
  flush();
}

SELFTEST(tcp_metrics, chain_reuse_and_refresh) {
  if (!tcp_metrics_hash) SELFTEST_SKIP("the metrics store is not started");
  flush();
  test_route r;
  r.set(RTAX_SSTHRESH, 7);
  // Six sources for one destination share its chain: the sixth reuses
  // the oldest record in place.
  tcp_metrics_entry *first = nullptr;
  // The first six sources each get a record of their own. The seventh finds the chain full and is
  // given the one with the oldest stamp.
  for (u8 i = 1; i <= 7; i++) {
    metrics_sock s(v4(10, 78, 0, i), PEER, &r.dst);
    ASSERT_TRUE(s.tp);
    tcp_metrics_entry *tm = tcp_metrics_get(s.sk, &r.dst, true);
    ASSERT_TRUE(tm);
    if (i == 1) first = tm;
    // Makes source 1 the oldest and each later one newer. All lie about 10 s back, far from the
    // hour after which a record is refreshed.
    tm->tcpm_stamp = jiffies - 1000 + i;
    if (i == 7) {
      // The same memory now carries the new source address, so a pointer to a record does not stay
      // tied to its peer.
      EXPECT_TRUE(tm == first);
      EXPECT_EQ(tm->tcpm_saddr.a4[0].raw, v4(10, 78, 0, 7).raw);
    }
  }
  // A record older than an hour is loaded from the route again.
  metrics_sock s(v4(10, 78, 0, 7), PEER, &r.dst);
  ASSERT_TRUE(s.tp);
  tcp_metrics_entry *tm = tcp_metrics_get(s.sk, &r.dst, false);
  ASSERT_TRUE(tm);
  tm->tcpm_vals[TCP_METRIC_SSTHRESH] = 99;
  // At 100 ticks a second an hour is 360000 ticks, so this is one tick beyond it.
  tm->tcpm_stamp = jiffies - 360001;
  tm = tcp_metrics_get(s.sk, &r.dst, false);
  ASSERT_TRUE(tm);
  // 99 was planted in the record and 7 is the route's value, so 7 proves the reload.
  EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_SSTHRESH], 7u);
  EXPECT_EQ(tm->tcpm_stamp, jiffies);
  flush();
}

SELFTEST(tcp_metrics, fastopen_cache) {
  if (!tcp_metrics_hash) SELFTEST_SKIP("the metrics store is not started");
  flush();
  test_route r;
  metrics_sock s(LOCAL, PEER, &r.dst);
  ASSERT_TRUE(s.tp);
  tfo_cookie c = {};
  memcpy(c.val, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  c.len = 8;
  // Stores a segment size and a cookie with no loss. The two calls that follow pass 0 and null,
  // which must leave both in place while each adds one lost SYN.
  tcp_metrics_fastopen_set(s.sk, 1400, &c, false, 0);
  tcp_metrics_fastopen_set(s.sk, 0, nullptr, true, 0);
  tcp_metrics_fastopen_set(s.sk, 0, nullptr, true, 0);
  u16 mss = 536;
  tfo_cookie got = {};
  // The outputs start with values that differ from the expected ones, so an output left unwritten
  // is noticed.
  int losses = -1;
  unsigned long last = 0;
  tcp_metrics_fastopen_get(s.sk, &mss, &got, &losses, &last);
  EXPECT_EQ(mss, 1400);
  EXPECT_EQ(got.len, 8);
  EXPECT_TRUE(memcmp(got.val, c.val, 8) == 0);
  EXPECT_EQ(losses, 2);
  EXPECT_EQ(last, jiffies);
  // A SYN that got through resets the count.
  tcp_metrics_fastopen_set(s.sk, 0, nullptr, false, 0);
  tcp_metrics_fastopen_get(s.sk, &mss, &got, &losses, &last);
  EXPECT_EQ(losses, 0);
  // With no losses counted, the time of the last one is reported as 0, although the variable still
  // held the earlier tick.
  EXPECT_EQ(last, 0ul);
  flush();
}

// ---------------------------------------------------------------------------
// The generic-netlink family.

namespace {

// Owns a kernel socket on generic netlink and plays the user-space side. It can't be copied, since
// two owners would release the socket twice.
struct genl_client {
  socket *s = nullptr;
  genl_client() {
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) s = nullptr;
  }
  ~genl_client() {
    if (s) sock_release(s);
  }
  genl_client(const genl_client &) = delete;
  genl_client &operator=(const genl_client &) = delete;

  // Sends a request with raw attribute bytes; the first reply's length.
  int request(u8 cmd, u16 flags, const u8 *attrs, unsigned alen, u8 *buf, size_t len) {
    // Zeroed, so unset header fields and attribute padding go out as 0. The two headers take 16 +
    // 4 bytes, which leaves at most 108 for attributes.
    u8 req[128] = {};
    auto *h = (nlmsghdr *)req;
    auto *g = (genlmsghdr *)(req + NLMSG_HDRLEN);
    g->cmd = cmd;
    g->version = 1;
    memcpy(req + NLMSG_HDRLEN + GENL_HDRLEN, attrs, alen);
    h->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN + alen;
    // The id is assigned when the family registers, so it is read at run time.
    h->nlmsg_type = (u16)tcp_metrics_nl_family.id;
    // Asks for an acknowledgement each time. A successful get therefore queues two messages, the
    // record and the acknowledgement, and the caller has to read off the second before its next
    // request.
    h->nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
    h->nlmsg_seq = 9;
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    sock_msg m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    kvec v = {req, h->nlmsg_len};
    int err = kernel_sendmsg(s, &m, &v, 1, h->nlmsg_len);
    if (err < 0) return err;
    return recv(buf, len);
  }
  int recv(u8 *buf, size_t len) {
    sock_msg rm = {};
    kvec rv = {buf, len};
    // Never waits: the kernel has handled the request by the time the send returns, so an empty
    // queue gives a negative error instead of a hang.
    return kernel_recvmsg(s, &rm, &rv, 1, len, MSG_DONTWAIT);
  }
};

// An acknowledgement is an error message with code 0. A message of another type gives 1, which
// can't be confused with success or with a negative errno.
int reply_error(const u8 *buf) {
  const auto *h = (const nlmsghdr *)buf;
  return h->nlmsg_type == NLMSG_ERROR ? ((const nlmsgerr *)(buf + NLMSG_HDRLEN))->error : 1;
}

// Returns the padded size, so attributes can be appended one after another, while nla_len keeps
// the exact length. A 15-byte value has length 4 + 15 = 19 and advances by 20.
unsigned put_attr(u8 *p, u16 type, const void *v, u16 n) {
  auto *a = (netlink_attr *)p;
  a->nla_len = (u16)(NLA_HDRLEN + n);
  a->nla_type = type;
  memcpy(p + NLA_HDRLEN, v, n);
  return NLA_ALIGN(a->nla_len);
}

const netlink_attr *find(const u8 *from, int len, u16 type) {
  for (int off = 0; off + (int)NLA_HDRLEN <= len;) {
    auto *a = (const netlink_attr *)(from + off);
    // A length below the header's would stop the walk from advancing properly, and a zero would
    // loop for good.
    if (a->nla_len < NLA_HDRLEN) break;
    if (a->nla_type == type) return a;
    off += NLA_ALIGN(a->nla_len);
  }
  return nullptr;
}

// A missing attribute reads as 0. The bytes are copied unconverted, so addresses are compared
// through their raw network-order value.
u32 u32_of(const netlink_attr *a) {
  u32 v = 0;
  if (a) memcpy(&v, nla_data(a), 4);
  return v;
}

// The socket record is freed on return, but the entry belongs to the store and stays valid until
// it is flushed, deleted or reused.
tcp_metrics_entry *record(be32 saddr, be32 daddr, dst_entry *dst, u32 rtt, u32 var, u32 ssth, u32 cwnd) {
  metrics_sock s(saddr, daddr, dst);
  if (!s.tp) return nullptr;
  tcp_metrics_entry *tm = tcp_metrics_get(s.sk, dst, true);
  if (!tm) return nullptr;
  tm->tcpm_vals[TCP_METRIC_RTT] = rtt;
  tm->tcpm_vals[TCP_METRIC_RTTVAR] = var;
  tm->tcpm_vals[TCP_METRIC_SSTHRESH] = ssth;
  tm->tcpm_vals[TCP_METRIC_CWND] = cwnd;
  return tm;
}

}  // namespace

SELFTEST(tcp_metrics, netlink_get_and_errors) {
  if (!tcp_metrics_hash || !tcp_metrics_nl_family.id) SELFTEST_SKIP("the metrics store is not started");
  flush();
  test_route r;
  ASSERT_TRUE(record(v4(10, 79, 0, 1), PEER, &r.dst, 80000, 20000, 12, 30));
  ASSERT_TRUE(record(v4(10, 79, 0, 9), PEER, &r.dst, 160000, 0, 0, 0));
  genl_client c;
  ASSERT_TRUE(c.s);
  // Static to keep a kilobyte off the kernel stack.
  static u8 buf[1024];
  u8 attrs[64];
  be32 peer = PEER;
  unsigned n = put_attr(attrs, TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4);
  int len = c.request(TCP_METRICS_CMD_GET, 0, attrs, n, buf, sizeof buf);
  ASSERT_TRUE(len > (int)(NLMSG_HDRLEN + GENL_HDRLEN));
  EXPECT_EQ(((nlmsghdr *)buf)->nlmsg_type, (u16)tcp_metrics_nl_family.id);
  const u8 *at = buf + NLMSG_HDRLEN + GENL_HDRLEN;
  int alen = len - (int)(NLMSG_HDRLEN + GENL_HDRLEN);
  // No source asked: the chain's first record, the newest.
  EXPECT_EQ(u32_of(find(at, alen, TCP_METRICS_ATTR_ADDR_IPV4)), PEER.raw);
  // The source ending in 9 was recorded second and new records go to the head of the chain, so it
  // answers a request that names only the destination.
  EXPECT_EQ(u32_of(find(at, alen, TCP_METRICS_ATTR_SADDR_IPV4)), v4(10, 79, 0, 9).raw);
  EXPECT_TRUE(find(at, alen, TCP_METRICS_ATTR_AGE) != nullptr);
  // No timestamp was recorded for this peer, so the attribute is left out, not sent as 0.
  EXPECT_TRUE(find(at, alen, TCP_METRICS_ATTR_TW_TSVAL) == nullptr);
  // With the source: that record, its values nested in order.
  be32 src = v4(10, 79, 0, 1);
  n += put_attr(attrs + n, TCP_METRICS_ATTR_SADDR_IPV4, &src, 4);
  (void)c.recv(buf, sizeof buf);  // the acknowledgement
  len = c.request(TCP_METRICS_CMD_GET, 0, attrs, n, buf, sizeof buf);
  ASSERT_TRUE(len > (int)(NLMSG_HDRLEN + GENL_HDRLEN));
  at = buf + NLMSG_HDRLEN + GENL_HDRLEN;
  alen = len - (int)(NLMSG_HDRLEN + GENL_HDRLEN);
  EXPECT_EQ(u32_of(find(at, alen, TCP_METRICS_ATTR_SADDR_IPV4)), src.raw);
  const netlink_attr *vals = find(at, alen, TCP_METRICS_ATTR_VALS);
  ASSERT_TRUE(vals);
  const u8 *v = (const u8 *)nla_data(vals);
  // Both RTT values appear twice, in microseconds and in milliseconds: 80000 with 80, 20000 with
  // 20.
  u16 order[6] = {TCP_METRIC_ATTR_RTT_US, TCP_METRIC_ATTR_RTT_MS, TCP_METRIC_ATTR_RTTVAR_US, TCP_METRIC_ATTR_RTTVAR_MS,
                  TCP_METRIC_ATTR_SSTHRESH, TCP_METRIC_ATTR_CWND};
  u32 want[6] = {80000, 80, 20000, 20, 12, 30};
  int off = 0;
  for (unsigned i = 0; i < 6; i++) {
    auto *a = (const netlink_attr *)(v + off);
    // The bounds test comes first, so nothing is read past the nested block. After a mismatch the
    // loop stops, because the next offset would mean nothing.
    if (off >= nla_len(vals) || a->nla_type != order[i] || u32_of(a) != want[i]) {
      selftest_fail(__st, __FILE__, __LINE__, "nested value", i, order[i]);
      break;
    }
    off += NLA_ALIGN(a->nla_len);
  }
  // Six attributes of 8 bytes fill 48. A larger block would mean that an unexpected value was sent
  // too.
  EXPECT_EQ(off, nla_len(vals));
  (void)c.recv(buf, sizeof buf);

  // Errors: no address, an unknown one, a short IPv6 address, a wrong size.
  be32 unknown = v4(10, 79, 9, 9);
  u8 six[16] = {0x20, 0x01, 0x0d, 0xb8};
  struct {
    u16 type;
    const void *v;
    u16 n;
    int err;
  } bad[] = {
      {TCP_METRICS_ATTR_AGE, &peer, 4, -EAFNOSUPPORT},
      {TCP_METRICS_ATTR_ADDR_IPV4, &unknown, 4, -ESRCH},
      {TCP_METRICS_ATTR_ADDR_IPV6, six, 15, -EINVAL},
      {TCP_METRICS_ATTR_ADDR_IPV4, &peer, 2, -ERANGE},  // the request policy's check
      {TCP_METRICS_ATTR_ADDR_IPV6, six, 16, -ESRCH},
  };
  for (auto &b : bad) {
    unsigned k = put_attr(attrs, b.type, b.v, b.n);
    len = c.request(TCP_METRICS_CMD_GET, 0, attrs, k, buf, sizeof buf);
    // The length is tested first, so that a reply left in the buffer by the previous request
    // doesn't count as an answer. An error is its own acknowledgement, so nothing remains to be
    // read off.
    if (len <= 0 || reply_error(buf) != b.err)
      selftest_fail(__st, __FILE__, __LINE__, "get error", (u64)(s64)reply_error(buf), (u64)(s64)b.err);
  }
  flush();
}

SELFTEST(tcp_metrics, netlink_dump_and_delete) {
  if (!tcp_metrics_hash || !tcp_metrics_nl_family.id) SELFTEST_SKIP("the metrics store is not started");
  flush();
  test_route r;
  ASSERT_TRUE(record(LOCAL, v4(10, 80, 0, 1), &r.dst, 8000, 0, 0, 0));
  ASSERT_TRUE(record(LOCAL, v4(10, 80, 0, 2), &r.dst, 8000, 0, 0, 0));
  ASSERT_TRUE(record(LOCAL, v4(10, 80, 0, 3), &r.dst, 8000, 0, 0, 0));
  genl_client c;
  ASSERT_TRUE(c.s);
  static u8 buf[4096];
  // Counts records over as many reads as the dump takes, since one read may hold several messages.
  // It ends at the closing or an error message, or when a read returns nothing.
  auto dump_count = [&]() {
    int records = 0;
    int len = c.request(TCP_METRICS_CMD_GET, NLM_F_DUMP, nullptr, 0, buf, sizeof buf);
    while (len > 0) {
      bool done = false;
      for (int off = 0; off + (int)NLMSG_HDRLEN <= len;) {
        auto *h = (const nlmsghdr *)(buf + off);
        // Tested before the multi-part flag, because the closing message can carry that flag too
        // and would be counted as a record.
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) done = true;
        else if (h->nlmsg_flags & NLM_F_MULTI) records++;
        off += NLMSG_ALIGN(h->nlmsg_len);
      }
      if (done) break;
      len = c.recv(buf, sizeof buf);
    }
    return records;
  };
  EXPECT_EQ(dump_count(), 3);
  u8 attrs[16];
  be32 two = v4(10, 80, 0, 2);
  unsigned n = put_attr(attrs, TCP_METRICS_ATTR_ADDR_IPV4, &two, 4);
  int len = c.request(TCP_METRICS_CMD_DEL, 0, attrs, n, buf, sizeof buf);
  // Code 0 is the acknowledgement of a successful delete.
  EXPECT_TRUE(len > 0 && reply_error(buf) == 0);
  // Waits until lookups that might still see the removed record have finished, and only then
  // counts again.
  synchronize_rcu();
  EXPECT_EQ(dump_count(), 2);
  len = c.request(TCP_METRICS_CMD_DEL, 0, attrs, n, buf, sizeof buf);
  // The same request a second time finds nothing, which shows that the first one removed the
  // record.
  EXPECT_TRUE(len > 0 && reply_error(buf) == -ESRCH);
  // Without an address the whole table goes.
  len = c.request(TCP_METRICS_CMD_DEL, 0, nullptr, 0, buf, sizeof buf);
  EXPECT_TRUE(len > 0 && reply_error(buf) == 0);
  synchronize_rcu();
  EXPECT_EQ(dump_count(), 0);
}

SELFTEST(tcp_metrics, table_size) {
  if (!tcp_metrics_hash) SELFTEST_SKIP("the metrics store is not started");
  // "tcpmhash_entries=1000" gives 1024 slots; by default 8192 below 512 MiB.
  unsigned want = tcpmhash_entries == 1000 ? 10 : (tcpmhash_entries ? 0 : 13);
  // Zero marks a boot value this test has no expected size for.
  if (!want) SELFTEST_SKIP("booted with another tcpmhash_entries=");
  // The log is the exponent of the slot count: 1000 is rounded up to 1024, or 2 to the 10th, and
  // 8192 is 2 to the 13th.
  EXPECT_EQ(tcp_metrics_hash_log, want);
}
