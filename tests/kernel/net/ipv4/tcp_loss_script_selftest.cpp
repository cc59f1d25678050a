// Loss recovery on a real connection to the scripted peer: SACKs that make
// the board resend a lost segment at once, and a timeout whose resend the
// peer shows to have been spurious.
#include <veska/inet_connection_sock.h>
#include <veska/jiffies.h>
#include <veska/protocol.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>

#include "tcp_conn_fixture.h"
#include "tcp_script.h"

namespace {

constexpr unsigned MSS = 1460;

bool tcp_ready() { return ipv4_stack_started() && inet_protocol_get(IPPROTO_TCP); }

// The peer's ACK of `ack` with one SACK block.
tcp_seg sack_ack(const tcp_test_conn &c, u32 ack, u32 start, u32 end, u8 *opts) {
  tcp_seg s = c.seg(0, 0);
  s.ack = ack;
  opts[0] = 1;
  opts[1] = 1;
  opts[2] = 5;
  opts[3] = 10;
  u32 v[2] = {start, end};
  for (int w = 0; w < 2; w++)
    for (int b = 0; b < 4; b++) opts[4 + 4 * w + b] = (u8)(v[w] >> (24 - 8 * b));
  s.opts = opts;
  s.optlen = 12;
  return s;
}

// Sends five full segments and waits for them on the capture.
bool send_flight(tcp_script &t, tcp_test_conn &c) {
  if (c.send(5 * MSS) != (int)(5 * MSS)) return false;
  if (t.wait_segments(5, 10) < 0) return false;
  t.clear();
  return c.tp()->packets_out == 5;
}

}  // namespace

SELFTEST(tcp_loss_script, sacks_trigger_a_fast_retransmit) {
  if (!tcp_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tls%d", 70, "10.231.70.1", "10.231.70.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5070);
  ASSERT_TRUE(c.open());
  tcp_sock *tp = c.tp();
  ASSERT_TRUE(tcp_ca_set_for_socket(c.sk, "reno") == 0);
  ASSERT_TRUE(send_flight(t, c));
  u32 una = tp->snd_una;
  EXPECT_EQ(una, c.local_isn + 1);

  // The first segment is lost; the peer SACKs the next ones as they come.
  u8 opts[12];
  for (u32 k = 1; k <= 3; k++) {
    t.inject(sack_ack(c, una, una + MSS, una + (k + 1) * MSS, opts));
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, k < 3 ? TCP_CA_DISORDER : TCP_CA_RECOVERY);
  }
  EXPECT_EQ(tp->sacked_out, 3u);
  EXPECT_EQ(tp->snd_ssthresh, 5u);
  // The resend of the hole went out at once, not at a timeout.
  tcp_seg_view v;
  ASSERT_TRUE(t.wait_segments(1, 0) >= 0);
  ASSERT_TRUE(t.segment(0, &v));
  EXPECT_EQ(v.seq, una);
  EXPECT_EQ(v.len, MSS);
  EXPECT_EQ(tp->retrans_out, 1u);
  t.clear();

  // Everything acknowledged: recovery ends at the reduced window.
  tcp_seg all = c.seg(0, 0);
  all.ack = tp->snd_nxt;
  t.inject(all);
  EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_OPEN);
  EXPECT_EQ(tp->packets_out, 0u);
  EXPECT_EQ(tp->snd_cwnd, 5u);
  EXPECT_EQ(tp->sacked_out + tp->lost_out + tp->retrans_out, 0u);
}

SELFTEST(tcp_loss_script, spurious_timeout_is_undone) {
  if (!tcp_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tls%d", 71, "10.231.71.1", "10.231.71.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5071);
  ASSERT_TRUE(c.open());
  tcp_sock *tp = c.tp();
  ASSERT_TRUE(tcp_ca_set_for_socket(c.sk, "reno") == 0);
  ASSERT_TRUE(send_flight(t, c));
  u32 una = tp->snd_una, cwnd = tp->snd_cwnd;

  // No ACK: first a loss probe resends the tail, then the timeout resends
  // the head with a window of one.
  tcp_seg_view v;
  ASSERT_TRUE(t.wait_segments(1, 12000) >= 0);
  ASSERT_TRUE(t.segment(0, &v));
  EXPECT_EQ(v.seq, una + 4 * MSS);
  EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_OPEN);
  t.clear();
  ASSERT_TRUE(t.wait_segments(1, 12000) >= 0);
  ASSERT_TRUE(t.segment(0, &v));
  EXPECT_EQ(v.seq, una);
  EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_LOSS);
  EXPECT_EQ(tp->snd_cwnd, 1u);
  EXPECT_EQ(tp->frto, 1);
  t.clear();

  // The originals were only delayed: an ACK for two segments covers one
  // that was never resent, and the reduction is taken back.
  tcp_seg ack = c.seg(0, 0);
  ack.ack = una + 2 * MSS;
  t.inject(ack);
  EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_OPEN);
  EXPECT_TRUE(tp->snd_cwnd >= cwnd);
  EXPECT_EQ(tp->lost_out, 0u);
  EXPECT_EQ(tp->undo_marker, 0u);
}
