// Connection set-up output on the wire, against a scripted peer: the SYN
// of connect() and a listener's SYN-ACK carry the option layouts scapy
// makes, with the windows and shift the socket chose.
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/inet.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_socket.h>
#include <veska/uio.h>

#include "tcp_fixtures.h"
#include "tcp_script.h"
#include "tcp_test_sock.h"

namespace {

constexpr const char *LOCAL = "10.231.45.1", *PEER = "10.231.45.2";
constexpr u8 NET_ID = 45;

struct setting {
  int *p;
  int saved;
  setting(int *var, int v) : p(var), saved(*var) { *var = v; }
  ~setting() { *p = saved; }
  setting(const setting &) = delete;
  setting &operator=(const setting &) = delete;
};

void put32(u8 *p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}
u32 get32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// The option bytes of a fixture (IPv4 header of 20 bytes first).
unsigned fixture_options(const u8 *fx, u8 *out) {
  unsigned doff = (fx[20 + 12] >> 4) * 4;
  memcpy(out, fx + 40, doff - 20);
  return doff - 20;
}

}  // namespace

SELFTEST(tcp_output, connect_sends_the_syn_layout) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tou%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  struct row {
    const char *what;
    int timestamps;
    const u8 *fx;
    unsigned ts_at, shift_at;  // in the option bytes; ts_at 0: none
  } rows[] = {
      {"timestamps, scaling, SACK", 1, fx_seg_out_syn_ts, 8, 19},
      {"timestamps off", 0, fx_seg_out_syn_nots, 0, 11},
  };
  for (const row &r : rows) {
    tcp_test_row note(__st, r.what);
    setting ts(&sysctl_tcp_timestamps, r.timestamps), ws(&sysctl_tcp_window_scaling, 1), sack(&sysctl_tcp_sack, 1);
    t.clear();
    tcp_test_sock s;
    ASSERT_TRUE(s.open() == 0);
    sockaddr_in a = tcp_test_addr(PEER, 80);
    u32 j0 = tcp_time_stamp();
    EXPECT_EQ(kernel_connect(s.so, (sockaddr *)&a, sizeof a, O_NONBLOCK), -EINPROGRESS);
    ASSERT_TRUE(t.wait_segments(1, 10) >= 0);
    tcp_seg_view v;
    ASSERT_TRUE(t.segment(0, &v));
    tcp_sock *tp = tcp_sk(s.sk());
    EXPECT_EQ(v.flags, SEG_SYN);
    EXPECT_EQ(v.seq, tp->snd_una);
    EXPECT_EQ(v.ack, 0u);
    EXPECT_EQ((u32)v.window, tp->rcv_wnd < 65535 ? tp->rcv_wnd : 65535u);
    EXPECT_TRUE(v.csum_ok || v.csum_deferred);
    u8 want[40];
    unsigned n = fixture_options(r.fx, want);
    want[r.shift_at] = tp->rx_opt.rcv_wscale;
    if (r.ts_at) {
      u32 tsval = get32(v.opts + r.ts_at);
      EXPECT_TRUE(tsval - tp->tsoffset - j0 <= tcp_time_stamp() - j0);
      put32(want + r.ts_at, tsval);
    }
    EXPECT_EQ(v.optlen, n);
    EXPECT_EQ(memcmp(v.opts, want, n), 0);
    EXPECT_EQ(tp->tcp_header_len, r.timestamps ? 32 : 20);
  }
}

SELFTEST(tcp_output, a_listener_answers_with_the_synack_layout) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tou%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  static const u8 syn_ts[] = {0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a, 0x00, 0x00,
                              0x30, 0x39, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07};
  static const u8 syn_nots[] = {0x02, 0x04, 0x05, 0xb4, 0x01, 0x01, 0x04, 0x02, 0x01, 0x03, 0x03, 0x07};
  struct row {
    const char *what;
    const u8 *opts;
    unsigned optlen;
    const u8 *fx;  // the layout expected back
    unsigned ts_at, shift_at;
  } rows[] = {
      {"timestamps, scaling, SACK", syn_ts, sizeof syn_ts, fx_seg_out_syn_ts, 8, 19},
      {"no timestamps", syn_nots, sizeof syn_nots, fx_seg_out_syn_nots, 0, 11},
  };
  tcp_test_sock l;
  ASSERT_TRUE(l.open() == 0);
  ASSERT_TRUE(l.bind(LOCAL, 80) == 0);
  ASSERT_TRUE(kernel_listen(l.so, 4) == 0);
  u16 sport = 40100;
  for (const row &r : rows) {
    tcp_test_row note(__st, r.what);
    t.clear();
    tcp_seg s;
    s.sport = ++sport;
    s.dport = 80;
    s.seq = 1000;
    s.flags = SEG_SYN;
    s.window = 29200;
    s.opts = r.opts;
    s.optlen = r.optlen;
    t.inject(s);
    ASSERT_TRUE(t.wait_segments(1, 10) >= 0);
    tcp_seg_view v;
    ASSERT_TRUE(t.segment(0, &v));
    EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
    EXPECT_EQ(v.ack, 1001u);
    EXPECT_EQ(v.dport, sport);
    EXPECT_TRUE(v.window > 0);
    EXPECT_TRUE(v.csum_ok || v.csum_deferred);
    u8 want[40];
    unsigned n = fixture_options(r.fx, want);
    ASSERT_TRUE(v.optlen == n);
    want[r.shift_at] = v.opts[r.shift_at];
    EXPECT_TRUE(v.opts[r.shift_at] <= 14);
    if (r.ts_at) {
      put32(want + r.ts_at, get32(v.opts + r.ts_at));
      put32(want + r.ts_at + 4, 12345);  // the peer's value echoed
    }
    EXPECT_EQ(memcmp(v.opts, want, n), 0);
  }
}

SELFTEST(tcp_output, a_fastopen_connect_asks_for_a_cookie_only_in_its_first_syn) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  if (!(sysctl_tcp_fastopen & 0x1)) SELFTEST_SKIP("client fast open is off");
  tcp_script t("tou%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0);
  sockaddr_in a = tcp_test_addr(PEER, 81);
  char data[] = "hello";
  kvec v = {data, 5};
  sock_msg m = {};
  m.msg_name = &a;
  m.msg_namelen = sizeof a;
  m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
  // No cookie is known for the peer: a plain SYN asks for one.
  EXPECT_EQ(kernel_sendmsg(s.so, &m, &v, 1, 5), -EINPROGRESS);
  ASSERT_TRUE(t.wait_segments(1, 10) >= 0);
  tcp_seg_view syn;
  ASSERT_TRUE(t.segment(0, &syn));
  EXPECT_EQ(syn.flags, SEG_SYN);
  EXPECT_EQ(syn.len, 0u);
  static const u8 cookie_request[] = {0x22, 0x02, 0x01, 0x01};
  ASSERT_TRUE(syn.optlen >= 4);
  EXPECT_EQ(memcmp(syn.opts + syn.optlen - 4, cookie_request, 4), 0);
  // The retransmitted SYN after the first timeout carries no fast-open
  // option and no data. (A frame the capture holds cannot be resent.)
  u32 syn_seq = syn.seq;
  unsigned syn_optlen = syn.optlen;
  t.clear();
  ASSERT_TRUE(t.wait_segments(1, 150) >= 0);
  tcp_seg_view again;
  ASSERT_TRUE(t.segment(0, &again));
  EXPECT_EQ(again.flags, SEG_SYN);
  EXPECT_EQ(again.seq, syn_seq);
  EXPECT_EQ(again.len, 0u);
  EXPECT_TRUE(!again.option(34, nullptr));
  EXPECT_EQ(again.optlen, syn_optlen - 4);
}
