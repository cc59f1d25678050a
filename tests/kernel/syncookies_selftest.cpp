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
