// TCP's timers against the scripted peer, the clock moved by sleeping: the
// SYN and retransmission back-off with their give-up points, zero-window
// probes, keepalive probes, the delayed ACK and the orphan rules.
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_timer.h>

#include "tcp_conn_fixture.h"
#include "tcp_script.h"

namespace {

bool tcp_ready() { return ipv4_stack_started() && inet_protocol_get(IPPROTO_TCP); }

// Sleeps until the capture holds `n` segments; the tick it arrived at,
// relative to `start`, or -1.
long arrival(tcp_script &t, int n, unsigned long start, unsigned long limit) {
  if (t.wait_segments(n, limit) < 0) return -1;
  return (long)(jiffies - start);
}

}  // namespace

SELFTEST(tcp_timer, syn_backs_off_and_connect_times_out) {
  if (!tcp_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqs%d", 41, "10.231.41.1", "10.231.41.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5001);
  ASSERT_TRUE(c.connect_only());
  unsigned long start = jiffies;
  t.clear();
  // Resent 1, 3, 7, 15, 31 and 63 s after the first: the timeout doubles
  // from 1 s. (A long timer may run up to 1/256 of its delay late.)
  unsigned long prev = start;
  unsigned long rto = 100;
  // The capture holds each sent frame until cleared, as a device queue
  // would: a frame still held cannot be resent.
  for (unsigned i = 0; i < 6; i++, rto <<= 1) {
    long gap = arrival(t, 1, prev, 2 * rto);
    EXPECT_TRUE(gap >= (long)rto && gap <= (long)(rto + rto / 256));
    prev = jiffies;
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_EQ(v.flags, SEG_SYN);
    EXPECT_EQ(v.seq, c.local_isn);
    t.clear();
  }
  EXPECT_TRUE(jiffies - start >= 6300 && jiffies - start <= 6300 + 40);
  // The seventh expiry, 64 s later (127 s in all), gives up with "timed out"
  // instead of resending.
  tcp_script_sleep(rto - 1);
  EXPECT_EQ(c.sk->sk_state, TCP_SYN_SENT);
  tcp_script_sleep(rto / 256 + 2);
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  EXPECT_EQ(c.sk->sk_err, ETIMEDOUT);
  EXPECT_EQ(t.segments(), 0);
}
