// TCP input on live connections with a scripted peer: resets and SYNs on a
// synchronised connection, the challenge-ACK and out-of-window reply
// limits, PAWS, header prediction, malformed segments, the receive state
// machine with its opening and closing transitions, and the RTT estimator.
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/bottom_half.h>
#include <veska/timer.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_input.h>
#include <veska/tcp_recovery.h>
#include <veska/timekeeping.h>
#include <veska/uio.h>

#include "tcp_script.h"

namespace {

constexpr u16 PEER_PORT = 5001;
// shutdown() directions.
constexpr int SHUT_WR = 1, SHUT_RDWR = 2;
constexpr u32 PEER_ISN = 0x10000000;

// What the congestion control hears of each ACK: header prediction's
// fast path reports a window update only, the slow path its own bit.
int ack_events;
u32 last_ack_event;
void probe_in_ack_event(sock *, u32 flags) {
  ack_events++;
  last_ack_event = flags;
}
tcp_congestion_ops probe_ops;

void put_be32(u8 *p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

// A connection from a kernel socket to the scripted peer, made by an
// active open the peer answers.
struct conn {
  tcp_script &t;
  socket *so = nullptr;
  sock *sk = nullptr;
  u16 lport = 0;
  u32 iss = 0;        // our initial sequence
  u32 rcv = 0;        // the peer's next sequence
  u32 tsval = 1000;   // the peer's timestamp clock
  u32 our_ts = 0;     // our last timestamp value seen
  bool ts = false;
  u16 peer_mss = 1460;
  const tcp_congestion_ops *saved_ca = nullptr;

  explicit conn(tcp_script &script) : t(script) {}
  ~conn() {
    if (sk && saved_ca) inet_csk(sk)->icsk_ca_ops = saved_ca;
    if (so) sock_release(so);
  }
  tcp_sock *tp() const { return tcp_sk(sk); }

  // Sends the SYN; false when the stack did not.
  bool syn_sent() {
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so)) return false;
    sk = so->sk;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(PEER_PORT);
    a.sin_addr.s_addr = t.peer;
    t.clear();
    if (kernel_connect(so, (sockaddr *)&a, sizeof a, 0x80) != -150) return false;
    tcp_seg_view v;
    if (!t.last(&v) || v.flags != SEG_SYN) return false;
    lport = v.sport;
    iss = v.seq;
    unsigned n = 0;
    const u8 *o = v.option(8, &n);
    if (o && n == 8) our_ts = (u32)o[0] << 24 | (u32)o[1] << 16 | (u32)o[2] << 8 | o[3];
    rcv = PEER_ISN;
    return true;
  }

  // A segment from the peer on this connection; timestamps (when on) in
  // the aligned layout unless `opts` gives another.
  tcp_seg seg(u8 flags, u32 seq, u32 ack, unsigned len = 0) {
    static u8 tsopt[12];
    tcp_seg s;
    s.sport = PEER_PORT;
    s.dport = lport;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.len = len;
    if (ts) {
      tsopt[0] = tsopt[1] = 1;
      tsopt[2] = 8;
      tsopt[3] = 10;
      put_be32(tsopt + 4, tsval);
      put_be32(tsopt + 8, our_ts);
      s.opts = tsopt;
      s.optlen = 12;
    }
    return s;
  }
  tcp_seg next(u8 flags, unsigned len = 0) { return seg(flags, rcv, tp()->snd_nxt, len); }

  // The full handshake; `timestamps` makes the SYN-ACK carry them.
  bool established(bool timestamps) { return syn_sent() && synack(timestamps); }
  bool synack(bool timestamps) {
    ts = timestamps && our_ts;
    u8 opts[16] = {2, 4, (u8)(peer_mss >> 8), (u8)peer_mss};
    unsigned optlen = 4;
    if (ts) {
      opts[4] = opts[5] = 1;
      opts[6] = 8;
      opts[7] = 10;
      put_be32(opts + 8, tsval);
      put_be32(opts + 12, our_ts);
      optlen = 16;
    }
    tcp_seg s = seg(SEG_SYN | SEG_ACK, PEER_ISN, iss + 1);
    s.opts = opts;
    s.optlen = optlen;
    t.clear();
    t.inject(s);
    rcv = PEER_ISN + 1;
    return sk->sk_state == TCP_ESTABLISHED;
  }

  // Sends len bytes from the socket; the count sent.
  int send(unsigned len) {
    static u8 buf[2048];
    for (unsigned i = 0; i < sizeof buf; i++) buf[i] = (u8)i;
    sock_msg m = {};
    kvec v = {buf, len};
    m.msg_flags = 0x40;
    return kernel_sendmsg(so, &m, &v, 1, len);
  }

  void probe_congestion() {
    probe_ops = *inet_csk(sk)->icsk_ca_ops;
    probe_ops.in_ack_event = probe_in_ack_event;
    saved_ca = inet_csk(sk)->icsk_ca_ops;
    inet_csk(sk)->icsk_ca_ops = &probe_ops;
    ack_events = 0;
    last_ack_event = 0;
  }
};


// Segments captured since the last clear that are ACKs without data.
int pure_acks(tcp_script &t) {
  int n = 0;
  tcp_seg_view v;
  for (int i = 0; t.segment(i, &v); i++)
    if (v.flags == SEG_ACK && v.len == 0) n++;
  return n;
}

}  // namespace

// Each case has its own test device with the peer behind it.
#define NEED_SCRIPT()                                                      \
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started"); \
  tcp_script script_dev("tin%d", 44, "10.231.44.1", "10.231.44.2");        \
  ASSERT_TRUE(script_dev.ok())

SELFTEST(tcp_input, syn_ack_completes_the_active_open) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.syn_sent());
  u16 advmss = c.tp()->advmss;
  ASSERT_TRUE(c.synack(true));
  EXPECT_EQ(c.tp()->advmss, advmss - 12);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.flags, SEG_ACK);
  EXPECT_EQ(v.ack, PEER_ISN + 1);
  EXPECT_EQ(c.tp()->rcv_nxt, PEER_ISN + 1);
  EXPECT_EQ(c.tp()->snd_una, c.iss + 1);
  // Timestamps: the header grows to 32 bytes and the MSS we advertise
  // shrinks by the option.
  EXPECT_EQ(c.tp()->tcp_header_len, 32);
  EXPECT_TRUE(c.tp()->rx_opt.tstamp_ok);
  // No window scaling from the peer: both shifts are 0 and the window
  // clamp fits 16 bits.
  EXPECT_EQ(c.tp()->rx_opt.snd_wscale, 0);
  EXPECT_EQ(c.tp()->rx_opt.rcv_wscale, 0);
  EXPECT_TRUE(c.tp()->window_clamp <= 65535u);
  EXPECT_EQ(c.tp()->snd_wnd, 65535u);
  EXPECT_EQ(be32_to_cpu(c.tp()->pred_flags), (32u << 26) | 0x00100000u | 65535u);
}

SELFTEST(tcp_input, syn_sent_rejects_what_does_not_ack_our_syn) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.syn_sent());
  u16 clamp = c.tp()->rx_opt.mss_clamp;
  // An ACK of our ISN itself (not of the SYN) gets a reset; the socket
  // stays where it was.
  u8 ws[4] = {1, 3, 3, 7};
  tcp_seg s = c.seg(SEG_SYN | SEG_ACK, PEER_ISN, c.iss);
  s.opts = ws;
  s.optlen = 4;
  t.clear();
  t.inject(s);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_TRUE(v.flags & SEG_RST);
  EXPECT_EQ(v.seq, c.iss);
  EXPECT_EQ(c.sk->sk_state, TCP_SYN_SENT);
  EXPECT_EQ(c.tp()->rx_opt.mss_clamp, clamp);
  EXPECT_FALSE(c.tp()->rx_opt.wscale_ok);
  // An echo older than our first SYN: the SYN-ACK answers another SYN.
  if (c.our_ts) {
    u8 ts[12] = {1, 1, 8, 10};
    put_be32(ts + 4, 77);
    put_be32(ts + 8, c.our_ts - 500);
    tcp_seg old = c.seg(SEG_SYN | SEG_ACK, PEER_ISN, c.iss + 1);
    old.opts = ts;
    old.optlen = 12;
    t.clear();
    t.inject(old);
    ASSERT_TRUE(t.last(&v));
    EXPECT_TRUE(v.flags & SEG_RST);
    EXPECT_EQ(c.sk->sk_state, TCP_SYN_SENT);
    EXPECT_FALSE(c.tp()->rx_opt.tstamp_ok);
  }
  // A reset with an acceptable ACK refuses the connection.
  t.clear();
  t.inject(c.seg(SEG_RST | SEG_ACK, 0, c.iss + 1));
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  EXPECT_EQ(c.sk->sk_err, 146);
  EXPECT_EQ(t.segments(), 0);
}

SELFTEST(tcp_input, a_reset_at_rcv_nxt_ends_the_connection) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  // ESTABLISHED: connection reset.
  {
    conn c(t);
    ASSERT_TRUE(c.established(false));
    t.clear();
    t.inject(c.next(SEG_RST));
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(c.sk->sk_err, 131);
    EXPECT_EQ(t.segments(), 0);
  }
  // CLOSE-WAIT: broken pipe, which the next send reports.
  {
    conn c(t);
    ASSERT_TRUE(c.established(false));
    t.inject(c.next(SEG_FIN | SEG_ACK));
    c.rcv++;
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
    t.clear();
    t.inject(c.next(SEG_RST));
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(c.send(10), -32);
  }
}

SELFTEST(tcp_input, resets_and_syns_off_rcv_nxt_are_challenged_or_dropped) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(false));
  struct {
    const char *what;
    u8 flags;
    s32 offset;  // from RCV.NXT
    int challenge_acks;
  } cases[] = {
      {"in-window reset", SEG_RST, 100, 1},
      {"out-of-window reset", SEG_RST, 0x40000000, 0},
      {"reset just before the window", SEG_RST, -1, 0},
      {"SYN at RCV.NXT", SEG_SYN, 0, 1},
      {"SYN out of window", SEG_SYN, 0x40000000, 1},
      {"SYN|ACK in window", SEG_SYN | SEG_ACK, 10, 1},
      {"SYN|FIN", SEG_SYN | SEG_FIN | SEG_ACK, 0, 1},
  };
  for (auto &k : cases) {
    // Each case starts outside the per-socket limit's interval.
    c.tp()->last_oow_ack_time = 0;
    t.clear();
    t.inject(c.seg(k.flags, c.rcv + (u32)k.offset, c.tp()->snd_nxt));
    if (pure_acks(t) != k.challenge_acks || t.segments() != k.challenge_acks)
      printk(KERN_INFO "tcp_input: %s: %d segments\n", k.what, t.segments());
    EXPECT_EQ(t.segments(), k.challenge_acks);
    if (k.challenge_acks) {
      tcp_seg_view v;
      ASSERT_TRUE(t.last(&v));
      EXPECT_EQ(v.seq, c.tp()->snd_nxt);
      EXPECT_EQ(v.ack, c.rcv);
    }
    EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
  }
}

SELFTEST(tcp_input, challenge_acks_are_limited_per_socket_and_per_host) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(false));
  // One per socket per 500 ms.
  c.tp()->last_oow_ack_time = 0;
  t.clear();
  for (int i = 0; i < 3; i++) t.inject(c.seg(SEG_RST, c.rcv + 10, c.tp()->snd_nxt));
  EXPECT_EQ(pure_acks(t), 1);
  tcp_script_sleep(30);
  t.inject(c.seg(SEG_RST, c.rcv + 10, c.tp()->snd_nxt));
  EXPECT_EQ(pure_acks(t), 1);
  tcp_script_sleep(25);
  t.inject(c.seg(SEG_RST, c.rcv + 10, c.tp()->snd_nxt));
  EXPECT_EQ(pure_acks(t), 2);

  // Host-wide: a budget per second, uniform in [limit/2, 3/2 limit).
  int saved_limit = sysctl_tcp_challenge_ack_limit;
  sysctl_tcp_challenge_ack_limit = 1000;
  u32 lo = 0xffffffff, hi = 0;
  for (int i = 0; i < 8; i++) {
    tcp_challenge_timestamp = tcp_time_stamp() / 100 - 1;  // a new second
    c.tp()->last_oow_ack_time = 0;
    tcp_challenge_ack_send(c.sk, nullptr);
    u32 budget = tcp_challenge_count + 1;
    if (budget < lo) lo = budget;
    if (budget > hi) hi = budget;
  }
  EXPECT_TRUE(lo >= 500);
  EXPECT_TRUE(hi <= 1499);
  // The budget is spent across sockets within the second.
  sysctl_tcp_challenge_ack_limit = 10;
  tcp_script_sleep(100 - tcp_time_stamp() % 100);
  t.clear();
  int sent = 0;
  for (int i = 0; i < 20; i++) {
    c.tp()->last_oow_ack_time = 0;  // as if each came for another socket
    t.inject(c.seg(SEG_RST, c.rcv + 10, c.tp()->snd_nxt));
    sent = pure_acks(t);
  }
  EXPECT_TRUE(sent >= 5 && sent <= 14);
  sysctl_tcp_challenge_ack_limit = saved_limit;
  tcp_challenge_timestamp = 0;  // the next challenge starts a fresh budget
}

SELFTEST(tcp_input, paws_drops_old_timestamps_with_limited_duplicate_acks) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(true));
  EXPECT_EQ(c.tp()->rx_opt.ts_recent, c.tsval);
  u32 recent = c.tsval;
  // A first ACK in order takes the peer's window (SND.WL1 moves to it).
  t.inject(c.next(SEG_ACK));
  EXPECT_EQ(c.tp()->snd_wl1, c.rcv);
  // Data with an older timestamp: dropped, and always answered by a
  // duplicate ACK (the peer may need it to recover).
  c.tsval = recent - 100;
  c.tp()->last_oow_ack_time = 0;
  t.clear();
  t.inject(c.next(SEG_ACK | SEG_PSH, 10));
  t.inject(c.next(SEG_ACK | SEG_PSH, 10));
  EXPECT_EQ(c.tp()->rcv_nxt, c.rcv);
  EXPECT_EQ(pure_acks(t), 2);
  // Pure ACKs are answered at most once per 500 ms.
  t.inject(c.seg(SEG_ACK, c.rcv, c.tp()->snd_una - 1));
  t.inject(c.seg(SEG_ACK, c.rcv, c.tp()->snd_una - 1));
  EXPECT_EQ(pure_acks(t), 3);
  tcp_script_sleep(51);
  t.inject(c.seg(SEG_ACK, c.rcv, c.tp()->snd_una - 1));
  EXPECT_EQ(pure_acks(t), 4);

  // A disordered ACK (a duplicate of SND.UNA without window change)
  // within RTO x 1024 / 100 of TS.Recent is accepted.
  u32 rto = inet_csk(c.sk)->icsk_rto;
  c.tsval = recent - rto * 1024 / 100;
  u32 stamp = c.tp()->rcv_tstamp;
  tcp_script_sleep(2);
  t.clear();
  t.inject(c.next(SEG_ACK));
  EXPECT_EQ(t.segments(), 0);
  EXPECT_TRUE(c.tp()->rcv_tstamp != stamp);  // it reached ACK processing

  // A TS.Recent older than 24 days rejects nothing.
  c.tp()->rx_opt.ts_recent_stamp = (s32)(get_seconds() - TCP_PAWS_24DAYS - 1);
  c.tsval = recent - 100000;
  t.inject(c.next(SEG_ACK | SEG_PSH, 10));
  EXPECT_EQ(c.tp()->rcv_nxt, c.rcv + 10);
}

SELFTEST(tcp_input, header_prediction_takes_only_the_predicted_segments) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(true));
  c.probe_congestion();
  // In-order data takes the fast path without ACK processing (nothing new
  // is acknowledged); without room in the forward allocation it takes the
  // full path, which charges memory first, and is queued all the same.
  ack_events = 0;
  c.tsval++;
  t.inject(c.next(SEG_ACK, 100));
  c.rcv += 100;
  EXPECT_EQ(c.tp()->rcv_nxt, c.rcv);
  EXPECT_EQ(ack_events, 0);
  c.sk->sk_forward_alloc = 0;
  c.tsval++;
  t.inject(c.next(SEG_ACK, 100));
  c.rcv += 100;
  EXPECT_EQ(c.tp()->rcv_nxt, c.rcv);
  EXPECT_TRUE(ack_events == 1 && (last_ack_event & TCP_CA_ACK_SLOWPATH));
  struct {
    const char *what;
    u8 flags;
    u16 window;
    bool other_layout;
    bool fast;
  } cases[] = {
      {"pure ACK", SEG_ACK, 65535, false, true},
      {"with PSH", SEG_ACK | SEG_PSH, 65535, false, true},
      {"a new window", SEG_ACK, 30000, false, false},
      {"another option layout", SEG_ACK, 65535, true, false},
      // Last: the urgent mark stops prediction until it is read.
      {"with URG", SEG_ACK | SEG_URG, 65535, false, false},
  };
  u8 layout[12] = {8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  for (auto &k : cases) {
    // Each case acknowledges 100 new bytes.
    ASSERT_TRUE(c.send(100) == 100);
    c.tsval += 1;
    tcp_seg s = c.next(k.flags);
    s.window = k.window;
    if (k.other_layout) {
      put_be32(layout + 2, c.tsval);
      put_be32(layout + 6, c.our_ts);
      s.opts = layout;
    }
    ack_events = 0;
    t.inject(s);
    EXPECT_EQ(c.tp()->snd_una, c.tp()->snd_nxt);
    EXPECT_EQ(ack_events, 1);
    if ((last_ack_event & TCP_CA_ACK_SLOWPATH) == (u32)k.fast)
      printk(KERN_INFO "tcp_input: %s: ack event %#x\n", k.what, last_ack_event);
    EXPECT_EQ((last_ack_event & TCP_CA_ACK_SLOWPATH) == 0, k.fast);
    if (k.window != 65535) {
      // The prediction word follows the new window.
      EXPECT_EQ(be32_to_cpu(c.tp()->pred_flags) & 0xffff, (u32)k.window);
      t.inject(c.next(SEG_ACK));  // restore it
    }
  }
  // A FIN always takes the slow path (it is data for the state machine).
  ack_events = 0;
  t.inject(c.next(SEG_ACK | SEG_FIN));
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
  EXPECT_TRUE(ack_events == 1 && (last_ack_event & TCP_CA_ACK_SLOWPATH));
}

SELFTEST(tcp_input, ts_recent_moves_only_at_the_advertised_window_edge) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(true));
  ASSERT_TRUE(c.send(100) == 100);
  // Pretend an ACK of ours is outstanding: RCV.NXT past the last window
  // advertisement keeps TS.Recent where it is.
  u32 wup = c.tp()->rcv_wup;
  c.tp()->rcv_wup = wup - 1;
  u32 before_ts = c.tp()->rx_opt.ts_recent;
  c.tsval += 5;
  t.inject(c.seg(SEG_ACK, c.rcv, c.tp()->snd_una + 50));
  EXPECT_EQ(c.tp()->rx_opt.ts_recent, before_ts);
  c.tp()->rcv_wup = wup;
  c.tsval += 5;
  t.inject(c.next(SEG_ACK));
  EXPECT_EQ(c.tp()->rx_opt.ts_recent, c.tsval);
}

SELFTEST(tcp_input, malformed_segments_get_only_their_answer) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(false));
  ASSERT_TRUE(c.send(100) == 100);
  const u8 opt_len0[4] = {30, 0, 1, 1};
  const u8 opt_len1[4] = {30, 1, 1, 1};
  const u8 opt_len255[4] = {30, 255, 1, 1};
  // An old ACK on an in-order data segment is noticed only after header
  // prediction queued the data: challenged, and the data kept.
  enum answer { NOTHING, DUP_ACK, CHALLENGE, QUEUED, CHALLENGE_QUEUED };
  struct {
    const char *what;
    u8 flags;
    int doff;
    bool bad_csum;
    const u8 *opts;
    s32 ack_offset;  // from SND.NXT
    u16 urg;
    answer want;
  } cases[] = {
      {"bad checksum", SEG_ACK, -1, true, nullptr, 0, 0, NOTHING},
      {"data offset 4", SEG_ACK, 4, false, nullptr, 0, 0, NOTHING},
      {"data offset past the segment", SEG_ACK, 15, false, nullptr, 0, 0, NOTHING},
      {"none of ACK, RST, SYN", SEG_PSH, -1, false, nullptr, 0, 0, NOTHING},
      {"FIN without ACK", SEG_FIN, -1, false, nullptr, 0, 0, NOTHING},
      {"SYN|FIN", SEG_SYN | SEG_FIN, -1, false, nullptr, 0, 0, CHALLENGE},
      {"ACK of unsent data", SEG_ACK, -1, false, nullptr, 1, 0, NOTHING},
      {"ACK older than a window", SEG_ACK, -1, false, nullptr, -0x20000000, 0, CHALLENGE_QUEUED},
      {"ACK older than a window, out of order", SEG_ACK, -1, false, nullptr, -0x20000000, 0, CHALLENGE},
      {"option length 0", SEG_ACK, -1, false, opt_len0, 0, 0, QUEUED},
      {"option length 1", SEG_ACK, -1, false, opt_len1, 0, 0, QUEUED},
      {"option length 255", SEG_ACK, -1, false, opt_len255, 0, 0, QUEUED},
      {"urgent pointer past the data", SEG_ACK | SEG_URG, -1, false, nullptr, 0, 1000, QUEUED},
  };
  for (auto &k : cases) {
    c.tp()->last_oow_ack_time = 0;
    bool ooo = k.want == CHALLENGE && k.ack_offset;
    tcp_seg s = c.seg(k.flags, c.rcv + (ooo ? 100 : 0), c.tp()->snd_nxt + (u32)k.ack_offset, 10);
    s.doff = k.doff;
    s.bad_csum = k.bad_csum;
    if (k.opts) {
      s.opts = k.opts;
      s.optlen = 4;
    }
    s.urg = k.urg;
    u32 rcv_nxt = c.tp()->rcv_nxt;
    t.clear();
    t.inject(s);
    int acks = pure_acks(t);
    bool queued = c.tp()->rcv_nxt == rcv_nxt + 10;
    bool right = k.want == QUEUED             ? queued
                 : k.want == CHALLENGE_QUEUED ? queued && acks == 1
                                              : !queued && acks == (k.want == NOTHING ? 0 : 1);
    if (!right) printk(KERN_INFO "tcp_input: %s: %d ACKs, queued %d\n", k.what, acks, queued);
    EXPECT_TRUE(right);
    EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
    if (queued) c.rcv += 10;
  }
}

SELFTEST(tcp_input, simultaneous_open_drops_the_data_of_the_crossing_syn) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.syn_sent());
  t.clear();
  t.inject(c.seg(SEG_SYN, PEER_ISN, 0, 20));
  EXPECT_EQ(c.sk->sk_state, TCP_SYN_RECV);
  EXPECT_EQ(c.tp()->rcv_nxt, PEER_ISN + 1);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
  EXPECT_EQ(v.seq, c.iss);
  EXPECT_EQ(v.ack, PEER_ISN + 1);
  // The ACK of our SYN completes it.
  c.rcv = PEER_ISN + 1;
  t.inject(c.seg(SEG_ACK, c.rcv, c.iss + 1));
  EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
  EXPECT_EQ(c.tp()->snd_una, c.iss + 1);
}

SELFTEST(tcp_input, closing_transitions) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  // Passive close: FIN -> CLOSE-WAIT, a resent FIN changes nothing, our
  // FIN -> LAST-ACK, its ACK -> CLOSED.
  {
    conn c(t);
    ASSERT_TRUE(c.established(false));
    t.inject(c.next(SEG_FIN | SEG_ACK));
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
    EXPECT_TRUE(c.sk->sk_shutdown & RCV_SHUTDOWN);
    u32 rcv_nxt = c.tp()->rcv_nxt;
    EXPECT_EQ(rcv_nxt, c.rcv + 1);
    t.inject(c.next(SEG_FIN | SEG_ACK));
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
    EXPECT_EQ(c.tp()->rcv_nxt, rcv_nxt);
    c.rcv++;
    ASSERT_TRUE(kernel_sock_shutdown(c.so, SHUT_WR) == 0);
    EXPECT_EQ(c.sk->sk_state, TCP_LAST_ACK);
    t.inject(c.next(SEG_ACK));
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  }
  // Active close: FIN-WAIT-1 -> FIN-WAIT-2 on the ACK -> time-wait on the
  // peer's FIN, which is acknowledged.
  {
    conn c(t);
    ASSERT_TRUE(c.established(false));
    ASSERT_TRUE(kernel_sock_shutdown(c.so, SHUT_WR) == 0);
    EXPECT_EQ(c.sk->sk_state, TCP_FIN_WAIT1);
    t.inject(c.next(SEG_ACK));
    EXPECT_EQ(c.sk->sk_state, TCP_FIN_WAIT2);
    t.clear();
    t.inject(c.next(SEG_FIN | SEG_ACK));
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_EQ(v.ack, c.rcv + 1);
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  }
  // Simultaneous close: FIN-WAIT-1 and the peer's FIN crossing ours ->
  // CLOSING -> time-wait on the ACK of our FIN.
  {
    conn c(t);
    ASSERT_TRUE(c.established(false));
    u32 fin_seq = c.tp()->write_seq;
    ASSERT_TRUE(kernel_sock_shutdown(c.so, SHUT_WR) == 0);
    t.inject(c.seg(SEG_FIN | SEG_ACK, c.rcv, fin_seq));
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSING);
    c.rcv++;
    t.inject(c.seg(SEG_ACK, c.rcv, fin_seq + 1));
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  }
  // Data after the receiving side was shut: reset.
  {
    conn c(t);
    ASSERT_TRUE(c.established(false));
    ASSERT_TRUE(kernel_sock_shutdown(c.so, SHUT_RDWR) == 0);
    EXPECT_EQ(c.sk->sk_state, TCP_FIN_WAIT1);
    t.clear();
    t.inject(c.seg(SEG_ACK | SEG_PSH, c.rcv, c.tp()->write_seq, 10));
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_TRUE(v.flags & SEG_RST);
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  }
}

SELFTEST(tcp_input, the_syn_acks_ack_waits_for_a_reply_in_ping_pong_mode) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.syn_sent());
  inet_csk(c.sk)->icsk_ack.pingpong = 1;
  t.clear();
  unsigned long now = jiffies;
  t.inject(c.seg(SEG_SYN | SEG_ACK, PEER_ISN, c.iss + 1));
  EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
  EXPECT_EQ(t.segments(), 0);
  // The ACK is scheduled on the delayed-ACK timer, 20 ticks out.
  const inet_connection_sock *icsk = inet_csk(c.sk);
  EXPECT_EQ(icsk->icsk_ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER), ICSK_ACK_SCHED | ICSK_ACK_TIMER);
  EXPECT_EQ(icsk->icsk_ack.timeout - now, 20ul);
  EXPECT_TRUE(t.wait_segments(1, 40) >= 0);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.ack, PEER_ISN + 1);
}

SELFTEST(tcp_input, fin_in_an_impossible_state_is_logged) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.syn_sent());
  tcp_fin(c.sk);  // SYN-SENT never takes a FIN here
  EXPECT_EQ(c.sk->sk_state, TCP_SYN_SENT);
  EXPECT_TRUE(c.sk->sk_shutdown & RCV_SHUTDOWN);
}

SELFTEST(tcp_input, rtt_estimator_follows_its_formulas) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.syn_sent());
  tcp_sock *tp = c.tp();
  tp->srtt_us = 0;
  tcp_srtt_update(c.sk, 100000);
  tcp_rto_compute(c.sk);
  EXPECT_EQ(tp->srtt_us, 800000u);
  EXPECT_EQ(tp->mdev_us, 200000u);
  EXPECT_EQ(tp->rttvar_us, 200000u);
  EXPECT_EQ(inet_csk(c.sk)->icsk_rto, 30u);
  // A rise: err = 60000 over the smoothed 100000.
  tcp_srtt_update(c.sk, 160000);
  EXPECT_EQ(tp->srtt_us, 860000u);
  EXPECT_EQ(tp->mdev_us, 200000u + 60000u - 50000u);
  // A fall moves the deviation an eighth as far: err = -107500,
  // e = 107500 - 52500 = 55000, deviation += 6875.
  tcp_srtt_update(c.sk, 0);
  EXPECT_EQ(tp->srtt_us, 752500u);
  EXPECT_EQ(tp->mdev_us, 210000u + 6875u);
  // The timeout never exceeds 120 s.
  tp->srtt_us = 8u * 200000000u;
  tcp_rto_compute(c.sk);
  EXPECT_EQ(inet_csk(c.sk)->icsk_rto, 12000u);

  // The windowed minimum follows a fall at once and forgets an old
  // minimum after the window.
  int saved_wlen = sysctl_tcp_min_rtt_wlen;
  sysctl_tcp_min_rtt_wlen = 2;
  tp->rtt_min[0].rtt = 0xffffffff;
  tcp_min_rtt_track(c.sk, 5000);
  EXPECT_EQ(tp->rtt_min[0].rtt, 5000u);
  tcp_min_rtt_track(c.sk, 3000);
  EXPECT_EQ(tp->rtt_min[0].rtt, 3000u);
  tcp_min_rtt_track(c.sk, 9000);
  EXPECT_EQ(tp->rtt_min[0].rtt, 3000u);
  tcp_script_sleep(201);
  tcp_min_rtt_track(c.sk, 9000);
  EXPECT_EQ(tp->rtt_min[0].rtt, 9000u);
  tcp_min_rtt_track(c.sk, 0);  // counts as 1
  EXPECT_EQ(tp->rtt_min[0].rtt, 1u);
  sysctl_tcp_min_rtt_wlen = saved_wlen;
}

SELFTEST(tcp_input, acks_are_classified_and_karn_rule_holds) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(true));
  tcp_sock *tp = c.tp();
  // Beyond SND.NXT: ignored, nothing changes.
  ASSERT_TRUE(c.send(100) == 100);
  u32 una = tp->snd_una, wnd = tp->snd_wnd;
  c.tsval++;
  t.clear();
  t.inject(c.seg(SEG_ACK, c.rcv, tp->snd_nxt + 1));
  EXPECT_EQ(tp->snd_una, una);
  EXPECT_EQ(tp->snd_wnd, wnd);
  EXPECT_EQ(t.segments(), 0);
  // Karn: the ACK of a retransmitted segment gives no sample of its own,
  // but the timestamp echo does.
  skbuff *head = skb_peek(&c.sk->sk_write_queue);
  ASSERT_TRUE(head);
  TCP_SKB_CB(head)->sacked |= TCPCB_EVER_RETRANS;
  tp->srtt_us = 0;
  u32 echo = c.our_ts;
  c.our_ts = 0;  // no echo
  c.tsval++;
  t.inject(c.next(SEG_ACK));
  EXPECT_EQ(tp->snd_una, tp->snd_nxt);
  EXPECT_EQ(tp->srtt_us, 0u);
  ASSERT_TRUE(c.send(100) == 100);
  head = skb_peek(&c.sk->sk_write_queue);
  ASSERT_TRUE(head);
  TCP_SKB_CB(head)->sacked |= TCPCB_EVER_RETRANS;
  c.our_ts = echo;
  c.tsval++;
  tcp_script_sleep(3);
  t.inject(c.next(SEG_ACK));
  EXPECT_TRUE(tp->srtt_us != 0);
  // A duplicate of SND.UNA with nothing in flight changes nothing but
  // the last-ACK time.
  u32 wl1 = tp->snd_wl1;
  c.tsval++;
  t.clear();
  t.inject(c.next(SEG_ACK));
  EXPECT_EQ(tp->snd_una, tp->snd_nxt);
  EXPECT_EQ(tp->snd_wl1, wl1);
  EXPECT_EQ(t.segments(), 0);
  EXPECT_EQ(tp->packets_out, 0u);
}

SELFTEST(tcp_input, a_partial_ack_trims_a_multi_segment_buffer) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  // Scatter-gather, checksum offload and software segmentation on the
  // route: the send calls build buffers of several segments.
  netdev_features_t saved = t.dev.dev->features;
  t.dev.dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO;
  conn c(t);
  c.peer_mss = 500;
  bool up = c.established(false);
  t.dev.dev->features = saved;
  ASSERT_TRUE(up);
  tcp_sock *tp = c.tp();
  u32 mss = tp->mss_cache;
  ASSERT_TRUE(mss > 0 && 3 * mss <= 2048);
  ASSERT_TRUE(c.send(3 * mss) == (int)(3 * mss));
  skbuff *head = skb_peek(&c.sk->sk_write_queue);
  ASSERT_TRUE(head);
  if (tcp_skb_pcount(head) != 3) SELFTEST_SKIP("the route segments in the stack: no multi-segment buffers");
  u32 start = TCP_SKB_CB(head)->seq;
  EXPECT_EQ(tp->packets_out, 3u);
  // One and a half segments acknowledged: the acknowledged bytes are
  // trimmed off the head, which counts the segments left.
  t.inject(c.seg(SEG_ACK, c.rcv, start + mss + mss / 2));
  head = skb_peek(&c.sk->sk_write_queue);
  ASSERT_TRUE(head);
  EXPECT_EQ(TCP_SKB_CB(head)->seq, start + mss + mss / 2);
  EXPECT_TRUE(tcp_skb_pcount(head) == 1 || tcp_skb_pcount(head) == 2);
  EXPECT_EQ(tp->packets_out, (u32)tcp_skb_pcount(head));
  EXPECT_EQ(tp->snd_una, start + mss + mss / 2);
  // The rest frees it.
  t.inject(c.next(SEG_ACK));
  EXPECT_TRUE(skb_queue_empty(&c.sk->sk_write_queue));
  EXPECT_EQ(tp->packets_out, 0u);
  // A window above the largest seen becomes the largest.
  tcp_seg wider = c.next(SEG_ACK);
  wider.window = 65535;
  tp->max_window = 30000;
  tp->snd_wnd = 30000;
  t.inject(wider);
  EXPECT_EQ(tp->max_window, 65535u);
}

// The classes of ACK by tcp_ack_process's own result, on a segment made
// as the receive path leaves it (data at the TCP header, control block set).
SELFTEST(tcp_input, ack_process_results) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(false));
  tcp_sock *tp = c.tp();
  ASSERT_TRUE(c.send(100) == 100);
  t.inject(c.next(SEG_ACK));  // nothing in flight again
  ASSERT_TRUE(tp->packets_out == 0);
  auto ack_of = [&](u32 ack) {
    tcp_seg s = c.seg(SEG_ACK, c.rcv, ack);
    s.saddr = t.peer;
    s.daddr = t.local;
    skbuff *skb = tcp_seg_build(t.dev.dev, s);
    if (!skb) return -2;
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof *cb);
    cb->seq = cb->end_seq = c.rcv;
    cb->ack_seq = ack;
    cb->tcp_flags = SEG_ACK;
    int r;
    {
      bh_guard g;
      r = tcp_ack_process(c.sk, skb, FLAG_SLOWPATH);
    }
    kfree_skb(skb);
    return r;
  };
  u32 una = tp->snd_una, wl1 = tp->snd_wl1, wnd = tp->snd_wnd;
  u32 rcv_tstamp = tp->rcv_tstamp;
  tcp_script_sleep(1);
  // A duplicate of SND.UNA with nothing in flight: 1, and only the
  // last-ACK time moves.
  EXPECT_EQ(ack_of(una), 1);
  EXPECT_EQ(tp->snd_una, una);
  EXPECT_EQ(tp->snd_wl1, wl1);
  EXPECT_EQ(tp->snd_wnd, wnd);
  EXPECT_TRUE(tp->rcv_tstamp != rcv_tstamp);
  // One byte beyond SND.NXT: -1, nothing changes.
  rcv_tstamp = tp->rcv_tstamp;
  tcp_script_sleep(1);
  EXPECT_EQ(ack_of(tp->snd_nxt + 1), -1);
  EXPECT_EQ(tp->rcv_tstamp, rcv_tstamp);
  // Older than SND.UNA but within a window: 0. Older than a window: -1,
  // answered by a challenge ACK.
  EXPECT_EQ(ack_of(una - 10), 0);
  tp->last_oow_ack_time = 0;
  tcp_challenge_timestamp = 0;
  t.clear();
  EXPECT_EQ(ack_of(una - tp->max_window - 1), -1);
  EXPECT_EQ(pure_acks(t), 1);
}

SELFTEST(tcp_input, a_listeners_child_becomes_established_on_the_handshake_ack) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  socket *ls = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls) == 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = cpu_to_be16(7070);
  a.sin_addr.s_addr = t.local;
  bool ready = kernel_bind(ls, (sockaddr *)&a, sizeof a) == 0 && kernel_listen(ls, 4) == 0;
  socket *child = nullptr;
  if (ready) {
    // The peer's SYN with timestamps draws a SYN-ACK.
    u8 opts[16] = {2, 4, 0x05, 0xb4, 1, 1, 8, 10};
    put_be32(opts + 8, 5000);
    tcp_seg syn;
    syn.sport = 40001;
    syn.dport = 7070;
    syn.seq = PEER_ISN;
    syn.flags = SEG_SYN;
    syn.opts = opts;
    syn.optlen = 16;
    t.clear();
    t.inject(syn);
    tcp_seg_view v;
    EXPECT_TRUE(t.last(&v));
    EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
    unsigned n = 0;
    const u8 *o = v.option(8, &n);
    u32 their_ts = o && n == 8 ? (u32)o[0] << 24 | (u32)o[1] << 16 | (u32)o[2] << 8 | o[3] : 0;
    // The handshake's ACK makes the child.
    tcp_seg ack;
    ack.sport = 40001;
    ack.dport = 7070;
    ack.seq = PEER_ISN + 1;
    ack.ack = v.seq + 1;
    ack.flags = SEG_ACK;
    ack.window = 1000;
    u8 tsopt[12] = {1, 1, 8, 10};
    put_be32(tsopt + 4, 5001);
    put_be32(tsopt + 8, their_ts);
    ack.opts = tsopt;
    ack.optlen = 12;
    t.inject(ack);
    EXPECT_EQ(kernel_accept(ls, &child, 0x80), 0);
  }
  if (child) {
    tcp_sock *tp = tcp_sk(child->sk);
    EXPECT_EQ(child->sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tp->snd_wnd, 1000u);
    EXPECT_EQ(tp->snd_wl1, PEER_ISN + 1);
    EXPECT_EQ(tp->tcp_header_len, 32);
    EXPECT_EQ(be32_to_cpu(tp->pred_flags), (32u << 26) | 0x00100000u | (1000u >> tp->rx_opt.snd_wscale));
    EXPECT_TRUE(tp->srtt_us != 0);  // the handshake gave an RTT sample
    sock_release(child);
  } else {
    EXPECT_TRUE(ready);
    EXPECT_TRUE(child);
  }
  sock_release(ls);
}

SELFTEST(tcp_input, an_orphan_in_fin_wait1_ends_by_its_fin_wait2_lifetime) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  struct {
    s32 linger2;
    bool reset;      // the ACK of our FIN is answered by a reset
    bool full_sock;  // the full socket stays, on the keepalive timer
  } cases[] = {
      {0, false, false},    // the FIN timeout: a FIN-WAIT-2 time-wait socket
      {-1, true, false},    // no lingering at all
      {7000, false, true},  // above 60 s: the full socket waits first
  };
  for (auto &k : cases) {
    conn c(t);
    ASSERT_TRUE(c.established(false));
    sock *sk = c.sk;
    sock_hold(sk);
    c.tp()->linger2 = k.linger2;
    int tw_before = __atomic_load_n(&tcp_death_row.tw_count, __ATOMIC_RELAXED);
    sock_release(c.so);  // close(): the FIN goes out, the socket is orphaned
    c.so = nullptr;
    EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT1);
    t.clear();
    t.inject(c.seg(SEG_ACK, c.rcv, tcp_sk(sk)->write_seq));
    tcp_seg_view v;
    bool rst = t.last(&v) && (v.flags & SEG_RST);
    EXPECT_EQ(rst, k.reset);
    int tw_after = __atomic_load_n(&tcp_death_row.tw_count, __ATOMIC_RELAXED);
    if (k.full_sock) {
      EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2);
      EXPECT_TRUE(timer_pending(&sk->sk_timer));
      EXPECT_EQ(tw_after, tw_before);
    } else {
      EXPECT_EQ(sk->sk_state, TCP_CLOSE);
      EXPECT_EQ(tw_after, tw_before + (k.reset ? 0 : 1));
    }
    c.sk = nullptr;
    if (k.full_sock) {
      // Let the lifetime run out so nothing outlives the case.
      bh_guard g;
      tcp_done(sk);
    }
    sock_put(sk);
  }
}

SELFTEST(tcp_input, a_closed_window_with_data_waiting_arms_the_probe_timer) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(false));
  inet_connection_sock *icsk = inet_csk(c.sk);
  tcp_seg zero = c.next(SEG_ACK);
  zero.window = 0;
  t.inject(zero);
  EXPECT_EQ(c.tp()->snd_wnd, 0u);
  ASSERT_TRUE(c.send(100) == 100);
  EXPECT_TRUE(c.sk->sk_send_head != nullptr);
  EXPECT_EQ(c.tp()->packets_out, 0u);
  // Each ACK that leaves the window closed re-arms the probe, from
  // max(RTO, 20 ticks) doubled per back-off, at most 120 s.
  struct {
    u8 backoff;
    u32 rto;
    unsigned long want;
  } cases[] = {{0, 10, 20}, {0, 30, 30}, {2, 30, 120}, {12, 300, 12000}};
  for (auto &k : cases) {
    icsk->icsk_backoff = k.backoff;
    icsk->icsk_rto = k.rto;
    unsigned long now = jiffies;
    t.inject(zero);
    EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
    EXPECT_EQ(icsk->icsk_timeout - now, k.want);
  }
  // The window opens: no probe is pending and the data goes out.
  tcp_seg open = c.next(SEG_ACK);
  open.window = 4000;
  t.clear();
  t.inject(open);
  EXPECT_EQ(icsk->icsk_backoff, 0);
  EXPECT_TRUE(icsk->icsk_pending != ICSK_TIME_PROBE0);
  EXPECT_EQ(c.tp()->snd_wnd, 4000u);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.len, 100u);
}

SELFTEST(tcp_input, a_connection_to_itself_opens) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  net_device *lo = loopback_dev;
  ASSERT_TRUE(lo);
  bool was_up = lo->flags & IFF_UP;
  if (!was_up) {
    rtnl_guard g;
    ASSERT_TRUE(dev_change_flags(lo, lo->flags | IFF_UP) == 0);
  }
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) == 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = cpu_to_be16(7171);
  a.sin_addr.s_addr = in_aton("127.0.0.1");
  int err = kernel_bind(so, (sockaddr *)&a, sizeof a);
  if (!err) err = kernel_connect(so, (sockaddr *)&a, sizeof a, 0x80);
  // The SYN comes back to the socket itself, which takes it for a
  // simultaneous open; its SYN-ACK draws a challenge ACK, which
  // completes it.
  for (int i = 0; i < 10 && so->sk->sk_state != TCP_ESTABLISHED; i++) tcp_script_sleep(1);
  if (err != -150 && err != 0) printk(KERN_INFO "tcp_input: self-connect gave %d\n", err);
  EXPECT_TRUE(err == -150 || err == 0);
  EXPECT_EQ(so->sk->sk_state, TCP_ESTABLISHED);
  sock_release(so);
  if (!was_up) {
    rtnl_guard g;
    (void)dev_change_flags(lo, lo->flags & ~IFF_UP);
  }
}

// ---------------------------------------------------------------------------
// Costs in emulated instructions (Count ticks once per two).

#include <mips/mipsregs.h>
#include <veska/bottom_half.h>
#include <veska/irqflags.h>

#include "bench_window.h"

SELFTEST(tcp_input_bench, tcp_rx_segment) {
  NEED_SCRIPT();
  tcp_script &t = script_dev;
  conn c(t);
  ASSERT_TRUE(c.established(true));
  constexpr unsigned SEGS = 1000, MSS = 1460, DRAIN_EVERY = 8;
  static u8 sink[DRAIN_EVERY * MSS];
  u32 ticks = 0;
  unsigned measured = 0;
  for (unsigned i = 0; i < SEGS; i++) {
    c.tsval++;
    tcp_seg s = c.next(SEG_ACK, MSS);
    s.saddr = t.peer;
    s.daddr = t.local;
    skbuff *skb = tcp_seg_build(t.dev.dev, s);
    ASSERT_TRUE(skb);
    u32 rcv_nxt = c.tp()->rcv_nxt;
    {
      bh_guard g;
      selftest_bench_begin();
      u32 start = read_c0_count();
      (void)ip_receive(skb, skb->dev, nullptr, skb->dev);
      ticks += read_c0_count() - start;
      selftest_bench_end();
    }
    ASSERT_TRUE(c.tp()->rcv_nxt == rcv_nxt + MSS);
    c.rcv += MSS;
    measured++;
    if (i % DRAIN_EVERY == DRAIN_EVERY - 1) {
      // The reader keeps up, so the window stays open and the fast path on.
      sock_msg m = {};
      kvec v = {sink, sizeof sink};
      EXPECT_EQ(kernel_recvmsg(c.so, &m, &v, 1, sizeof sink, 0x40), (int)sizeof sink);
      t.clear();
    }
  }
  u32 per = ticks * 2 / measured;
  printk("tcp_rx_segment %u instructions\n", per);
  EXPECT_TRUE(per > 0);
}
