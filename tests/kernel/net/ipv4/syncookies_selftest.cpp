// SYN cookies on headers of the test's own: the MSS classes a cookie
// restores, its lifetime of two minute counts (the clock moved by
// sleeping), the options carried in the timestamp, and which ACKs a
// listener examines at all.
#include <veska/inet_connection_sock.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/request_sock.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/syncookies.h>
#include <veska/tcp.h>
#include "tcp_script.h"

namespace {

struct seg_headers {
  iphdr ip;
  tcphdr tcp;
};

seg_headers syn(u32 seq) {
  seg_headers h = {};
  h.ip.version_ihl = 0x45;
  h.ip.protocol = 6;
  h.ip.saddr = cpu_to_be32(0x0ae70102);  // 10.231.1.2
  h.ip.daddr = cpu_to_be32(0x0ae70101);
  h.tcp.source = cpu_to_be16(40000);
  h.tcp.dest = cpu_to_be16(80);
  h.tcp.seq = cpu_to_be32(seq);
  h.tcp.doff_res = 5 << 4;
  h.tcp.flags = TCPHDR_SYN;
  return h;
}

// The handshake's last ACK for a cookie SYN-ACK.
seg_headers ack_for(const seg_headers &s, u32 cookie) {
  seg_headers a = s;
  a.tcp.seq = cpu_to_be32(be32_to_cpu(s.tcp.seq) + 1);
  a.tcp.ack_seq = cpu_to_be32(cookie + 1);
  a.tcp.flags = TCPHDR_ACK;
  return a;
}

}  // namespace

SELFTEST(syncookies, mss_classes) {
  struct {
    u16 mss, restored;
  } cases[] = {{1460, 1460}, {1500, 1460}, {1452, 1440}, {1440, 1440}, {1439, 1300},
               {1300, 1300}, {1299, 536},  {536, 536},   {100, 536}};
  for (auto &c : cases) {
    seg_headers s = syn(1000 + c.mss);
    u16 mss = c.mss;
    u32 cookie = __cookie_v4_init_sequence(&s.ip, &s.tcp, &mss);
    EXPECT_EQ(mss, c.restored);
    seg_headers a = ack_for(s, cookie);
    if (__cookie_v4_check(&a.ip, &a.tcp, be32_to_cpu(a.tcp.ack_seq) - 1) != c.restored)
      selftest_fail(__st, __FILE__, __LINE__, "restored MSS", c.mss, c.restored);
  }
  // Another port, another sequence or a changed cookie: not valid.
  seg_headers s = syn(5000);
  u16 mss = 1460;
  u32 cookie = __cookie_v4_init_sequence(&s.ip, &s.tcp, &mss);
  seg_headers a = ack_for(s, cookie);
  seg_headers b = a;
  b.tcp.source = cpu_to_be16(40001);
  EXPECT_EQ(__cookie_v4_check(&b.ip, &b.tcp, cookie), 0);
  b = a;
  b.tcp.seq = cpu_to_be32(5001 + 0x10000);
  EXPECT_EQ(__cookie_v4_check(&b.ip, &b.tcp, cookie), 0);
  EXPECT_EQ(__cookie_v4_check(&a.ip, &a.tcp, cookie ^ 0x10), 0);
  EXPECT_EQ(__cookie_v4_check(&a.ip, &a.tcp, cookie), 1460);
}

SELFTEST(syncookies, valid_for_two_counts) {
  seg_headers s = syn(777);
  u16 mss = 1440;
  // Start right after a count begins so that one sleep is one count.
  while (get_jiffies_64() % SYNCOOKIE_COUNT_TICKS > 10) tcp_script_sleep(SYNCOOKIE_COUNT_TICKS - get_jiffies_64() % SYNCOOKIE_COUNT_TICKS);
  u32 cookie = __cookie_v4_init_sequence(&s.ip, &s.tcp, &mss);
  seg_headers a = ack_for(s, cookie);
  EXPECT_EQ(__cookie_v4_check(&a.ip, &a.tcp, cookie), 1440);
  tcp_script_sleep(SYNCOOKIE_COUNT_TICKS);  // the next count: still good
  EXPECT_EQ(__cookie_v4_check(&a.ip, &a.tcp, cookie), 1440);
  tcp_script_sleep(SYNCOOKIE_COUNT_TICKS);  // two counts later: stale
  EXPECT_EQ(__cookie_v4_check(&a.ip, &a.tcp, cookie), 0);
}

SELFTEST(syncookies, options_in_the_timestamp) {
  auto *req = (tcp_request_sock *)kzalloc(sizeof(tcp_request_sock), GFP_KERNEL);
  ASSERT_TRUE(req);
  inet_request_sock *ireq = inet_rsk((request_sock *)req);
  struct {
    bool wscale_ok;
    u8 wscale;
    bool sack, ecn;
    u32 low;
  } cases[] = {
      {false, 0, false, false, 0x0f},  // no window scaling: 0xF
      {false, 0, true, true, 0x3f},
      {true, 7, true, false, 0x17},
      {true, 0, false, true, 0x20},
  };
  for (auto &c : cases) {
    ireq->wscale_ok = c.wscale_ok;
    ireq->snd_wscale = c.wscale;
    ireq->sack_ok = c.sack;
    ireq->ecn_ok = c.ecn;
    u32 now = tcp_time_stamp();
    u32 ts = syncookie_timestamp_encode((request_sock *)req);
    EXPECT_EQ(ts & 0x3f, c.low);
    EXPECT_TRUE(ts <= now && now - ts < 128);
    // The final ACK echoes it: the options come back.
    tcp_rx_options opt = {};
    opt.saw_tstamp = 1;
    opt.rcv_tsecr = ts;
    EXPECT_TRUE(cookie_timestamp_decode(&opt));
    EXPECT_EQ((bool)opt.wscale_ok, c.wscale_ok);
    if (c.wscale_ok) EXPECT_EQ(opt.snd_wscale, c.wscale);
    EXPECT_EQ((bool)opt.sack_ok, c.sack);
    EXPECT_EQ(cookie_ecn_ok(&opt, &init_net, nullptr), c.ecn);
  }
  // Without timestamps nothing comes back, ECN included.
  tcp_rx_options opt = {};
  opt.sack_ok = 1;
  opt.wscale_ok = 1;
  EXPECT_TRUE(cookie_timestamp_decode(&opt));
  EXPECT_FALSE(opt.sack_ok || opt.wscale_ok || opt.tstamp_ok);
  EXPECT_FALSE(cookie_ecn_ok(&opt, &init_net, nullptr));
  // Timestamps switched off meanwhile: the echo cannot be trusted.
  int ts_setting = sysctl_tcp_timestamps;
  sysctl_tcp_timestamps = 0;
  opt.saw_tstamp = 1;
  opt.rcv_tsecr = 0x0f;
  EXPECT_FALSE(cookie_timestamp_decode(&opt));
  sysctl_tcp_timestamps = ts_setting;
  kfree(req);
}

SELFTEST(syncookies, acks_a_listener_examines) {
  // A listener record with nothing else: an examined valid cookie would
  // go on to build a request, so returning the listener shows it was not.
  auto *tp = (tcp_sock *)kzalloc(sizeof(tcp_sock), GFP_KERNEL);
  ASSERT_TRUE(tp);
  sock *sk = (sock *)tp;
  seg_headers s = syn(4242);
  u16 mss = 1460;
  u32 cookie = __cookie_v4_init_sequence(&s.ip, &s.tcp, &mss);
  seg_headers a = ack_for(s, cookie);
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, sizeof a), &a, sizeof a);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 20);
  int cookies = sysctl_tcp_syncookies;
  struct {
    int setting;
    u32 overflow_age;
    u8 flags;
  } cases[] = {
      {1, SYNCOOKIE_OVERFLOW_WINDOW + 1, TCPHDR_ACK},  // no overflow within two minutes
      {0, 10, TCPHDR_ACK},                             // cookies off
      {1, 10, TCPHDR_ACK | TCPHDR_RST},                // a reset
      {1, 10, TCPHDR_SYN},                             // not an ACK
  };
  for (auto &c : cases) {
    sysctl_tcp_syncookies = c.setting;
    tp->rx_opt.ts_recent_stamp = (s32)(u32)(jiffies - c.overflow_age);
    tcp_hdr(skb)->flags = c.flags;
    EXPECT_TRUE(syncookie_v4_check(sk, skb) == sk);
  }
  sysctl_tcp_syncookies = cookies;
  kfree_skb(skb);
  kfree(tp);
}

// ---------------------------------------------------------------------------
// A real listener against the scripted peer: the flood is answered with
// cookies, and the cookie ACK makes the connection.

#include <veska/net.h>
#include "log_search.h"
#include "tcp_test_sock.h"

namespace {

constexpr u16 COOKIE_PORT = 80;
// MSS 1452, SACK permitted, timestamps (value 9), window scale 7.
const u8 cookie_syn_opts[] = {2, 4, 0x05, 0xac, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 1, 3, 3, 7};

tcp_seg cookie_syn(u16 sport, u32 seq) {
  tcp_seg s;
  s.sport = sport;
  s.dport = COOKIE_PORT;
  s.seq = seq;
  s.flags = SEG_SYN;
  s.opts = cookie_syn_opts;
  s.optlen = sizeof cookie_syn_opts;
  return s;
}

}  // namespace

SELFTEST(syncookies, flood_answered_with_cookies) {
  tcp_script t("thcky%d", 72, "10.231.72.1", "10.231.72.2");
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0 && s.bind("10.231.72.1", COOKIE_PORT) == 0);
  ASSERT_TRUE(kernel_listen(s.so, 2) == 0);
  const int saved = sysctl_tcp_syncookies;
  sysctl_tcp_syncookies = 1;
  u64 seq = log_seq_now();
  // Past the backlog: the notice once, then cookie SYN-ACKs.
  for (u16 i = 0; i < 8; i++) t.inject(cookie_syn((u16)(35000 + i), 1000 * i));
  EXPECT_EQ(logged_since(seq, "TCP: request_sock_TCP: Possible SYN flooding on port 80. Sending cookies.  Check "
                              "SNMP counters."),
            1);
  EXPECT_EQ(t.segments(), 8);
  EXPECT_TRUE(inet_csk_reqsk_queue_len(s.sk()) <= 3);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
  EXPECT_EQ(v.ack, 7001u);
  unsigned vlen = 0;
  const u8 *mss = v.option(2, &vlen);
  ASSERT_TRUE(mss && vlen == 2);
  const u8 *ts = v.option(8, &vlen);
  ASSERT_TRUE(ts && vlen == 8);
  u32 tsval = (u32)ts[0] << 24 | (u32)ts[1] << 16 | (u32)ts[2] << 8 | ts[3];
  // SACK and the peer's shift 7 ride in the timestamp's low bits.
  EXPECT_EQ(tsval & 0x3f, 0x17u);

  // The final ACK echoes the timestamp: a child in the accept queue,
  // with the class's MSS and the options restored.
  u8 ack_opts[12] = {1, 1, 8, 10, 0, 0, 0, 10};
  memcpy(ack_opts + 8, ts, 4);
  tcp_seg a;
  a.sport = 35007;
  a.dport = COOKIE_PORT;
  a.seq = 7001;
  a.ack = v.seq + 1;
  a.flags = SEG_ACK;
  a.opts = ack_opts;
  a.optlen = sizeof ack_opts;
  t.inject(a);
  EXPECT_EQ(inet_csk(s.sk())->icsk_accept_queue.rskq_accept_head != nullptr, true);
  socket *child = nullptr;
  if (inet_csk(s.sk())->icsk_accept_queue.rskq_accept_head) {
    EXPECT_EQ(kernel_accept(s.so, &child, O_NONBLOCK), 0);
  }
  if (child) {
    tcp_sock *tp = tcp_sk(child->sk);
    EXPECT_EQ(tp->rx_opt.mss_clamp, 1440);
    EXPECT_TRUE(tp->rx_opt.sack_ok);
    EXPECT_TRUE(tp->rx_opt.wscale_ok);
    EXPECT_EQ(tp->rx_opt.snd_wscale, 7);
    EXPECT_TRUE(tp->rx_opt.tstamp_ok);
    EXPECT_EQ(tp->rcv_nxt, 7001u);
    sock_release(child);
  }
  // A made-up cookie is answered as a plain ACK to a listener: a reset.
  t.clear();
  a.sport = 35006;
  a.seq = 6001;
  a.ack = 0x12345678;
  t.inject(a);
  ASSERT_TRUE(t.last(&v));
  EXPECT_TRUE(v.flags & SEG_RST);
  sysctl_tcp_syncookies = saved;
}

SELFTEST(syncookies, cookies_for_every_syn) {
  tcp_script t("thckz%d", 73, "10.231.73.1", "10.231.73.2");
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0 && s.bind("10.231.73.1", COOKIE_PORT) == 0);
  ASSERT_TRUE(kernel_listen(s.so, 8) == 0);
  const int saved = sysctl_tcp_syncookies;
  sysctl_tcp_syncookies = 2;
  u64 seq = log_seq_now();
  for (u16 i = 0; i < 3; i++) t.inject(cookie_syn((u16)(36000 + i), 500 * i));
  // Each answered without a request kept, and nothing said.
  EXPECT_EQ(t.segments(), 3);
  EXPECT_EQ(inet_csk_reqsk_queue_len(s.sk()), 0);
  EXPECT_EQ(logged_since(seq, "Possible SYN flooding"), 0);
  sysctl_tcp_syncookies = saved;
}

// ---------------------------------------------------------------------------
// Cost in emulated instructions (Count ticks once per two): a SYN to a
// flooded listener, from the IPv4 receive handler to the cookie SYN-ACK
// on the device's queue.

#include <mips/mipsregs.h>
#include <veska/bottom_half.h>
#include <veska/ip.h>
#include <veska/irqflags.h>
#include "bench_window.h"

SELFTEST(syncookies_bench, tcp_syncookie_synack) {
  tcp_script t("thckb%d", 74, "10.231.74.1", "10.231.74.2");
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0 && s.bind("10.231.74.1", COOKIE_PORT) == 0);
  ASSERT_TRUE(kernel_listen(s.so, 8) == 0);
  const int saved = sysctl_tcp_syncookies;
  sysctl_tcp_syncookies = 2;
  constexpr unsigned N = 32;
  u32 ticks = 0;
  for (unsigned i = 0; i < N + 1; i++) {
    tcp_seg sg = cookie_syn((u16)(37000 + i), 100 * i);
    sg.saddr = t.peer;
    sg.daddr = t.local;
    skbuff *skb = tcp_seg_build(t.dev.dev, sg);
    ASSERT_TRUE(skb);
    bh_guard g;
    selftest_bench_begin();
    u32 start = read_c0_count();
    (void)ip_receive(skb, skb->dev, nullptr, skb->dev);
    u32 spent = read_c0_count() - start;
    selftest_bench_end();
    if (i) ticks += spent;  // the first warms the route and the caches
    if (t.segments() > 16) t.clear();
  }
  u32 per = ticks * 2 / N;
  printk("tcp_syncookie_synack %u instructions\n", per);
  EXPECT_TRUE(per > 0);
  EXPECT_EQ(inet_csk_reqsk_queue_len(s.sk()), 0);
  sysctl_tcp_syncookies = saved;
}
