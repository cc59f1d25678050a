// TCP's timers against the scripted peer, the clock moved by sleeping: the
// SYN and retransmission back-off with their give-up points, zero-window
// probes, keepalive probes, the delayed ACK and the orphan rules.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_socket.h>
#include <veska/tcp_timer.h>

#include "log_search.h"
#include "tcp_conn_fixture.h"
#include "tcp_script.h"

namespace {

// Sleeps until the capture holds `n` segments; the tick it arrived at,
// relative to `start`, or -1. Nothing is expected before `quiet` ticks
// after `start`: that stretch is slept in one go (cheap with idle
// skipping), the rest a tick at a time.
long arrival(tcp_script &t, int n, unsigned long start, unsigned long limit, unsigned long quiet = 0) {
  if (quiet > 1 && (long)(start + quiet - 1 - jiffies) > 0) tcp_script_sleep(start + quiet - 1 - jiffies);
  long waited = (long)(jiffies - start);
  if (t.wait_segments(n, limit > (unsigned long)waited ? limit - (unsigned long)waited : 1) < 0) return -1;
  return (long)(jiffies - start);
}

}  // namespace

SELFTEST(tcp_timer, syn_backs_off_and_connect_times_out) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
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
    long gap = arrival(t, 1, prev, 2 * rto, rto);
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

SELFTEST(tcp_timer, retransmission_backs_off_to_the_cap_and_gives_up) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqr%d", 42, "10.231.42.1", "10.231.42.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5002);
  // Without SACK there is no tail-loss probe ahead of the timer.
  ASSERT_TRUE(c.open(65535, false));
  t.clear();
  ASSERT_TRUE(c.send(100) == 100);
  ASSERT_TRUE(t.segments() == 1);
  unsigned long first = jiffies;
  t.clear();
  unsigned long rto = inet_csk(c.sk)->icsk_rto;
  EXPECT_TRUE(rto >= TCP_RTO_MIN && rto <= TCP_TIMEOUT_INIT);
  // Where the schedule says the give-up falls: the first expiry at least
  // 92460 ticks (tcp_retries2 timeouts doubling from 200 ms) after the send.
  unsigned long give_up = 0;
  for (unsigned long r = rto; give_up < 92460; r = r * 2 < TCP_RTO_MAX ? r * 2 : TCP_RTO_MAX) give_up += r;
  // Each unanswered resend doubles the timeout, up to 120 s.
  unsigned long prev = first;
  int resent = 0;
  while (c.sk->sk_state == TCP_ESTABLISHED && resent < 15) {
    long gap = arrival(t, 1, prev, 2 * TCP_RTO_MAX, rto);
    if (gap < 0) break;
    EXPECT_TRUE(gap >= (long)rto && gap <= (long)(rto + rto / 256 + 1));
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_EQ(v.len, 100u);
    EXPECT_EQ(v.seq, c.local_isn + 1);
    t.clear();
    prev = jiffies;
    resent++;
    rto = rto * 2 < TCP_RTO_MAX ? rto * 2 : TCP_RTO_MAX;
  }
  // tcp_retries2 (15) resends, then the give-up (about 924.6 s with a
  // 200 ms timeout), with "timed out" for the owner.
  EXPECT_EQ(resent, 15);
  tcp_script_sleep(rto - 1);
  for (unsigned long i = 0; i < rto / 256 + 3 && c.sk->sk_state == TCP_ESTABLISHED; i++) tcp_script_sleep(1);
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  EXPECT_EQ(c.sk->sk_err, ETIMEDOUT);
  unsigned long lasted = jiffies - first;
  EXPECT_TRUE(lasted >= give_up && lasted <= give_up + give_up / 128);
  EXPECT_EQ(t.segments(), 0);
}

SELFTEST(tcp_timer, retransmission_rearmed_later_or_earlier_resends_on_the_new_tick) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqx%d", 68, "10.231.68.1", "10.231.68.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5016);
  // Without SACK there is no tail-loss probe ahead of the timer.
  ASSERT_TRUE(c.open(65535, false));
  inet_connection_sock *icsk = inet_csk(c.sk);
  t.clear();
  ASSERT_TRUE(c.send(100) == 100);
  ASSERT_TRUE(t.segments() == 1);
  t.clear();
  const unsigned long rto = icsk->icsk_rto;
  const unsigned long first = icsk->icsk_timeout;
  const skbuff *head = skb_peek(&c.sk->sk_write_queue);
  ASSERT_TRUE(head != nullptr);
  // Re-armed 30 ticks past the first expiry, as an ACK that moves the
  // left edge re-arms it.
  unsigned long later;
  {
    bh_guard g;
    later = jiffies + rto + 30;
    inet_csk_reset_xmit_timer(c.sk, ICSK_TIME_RETRANS, rto + 30, TCP_RTO_MAX);
  }
  EXPECT_TRUE(time_after(later, first));
  EXPECT_EQ(icsk->icsk_timeout, later);
  EXPECT_TRUE(timer_pending(&icsk->icsk_retransmit_timer));
  // What /proc/net/tcp shows is the later expiry.
  tcp_seq_sock_state st;
  tcp_seq_sock_fields(c.sk, &st);
  EXPECT_EQ(st.timer, 1);
  EXPECT_EQ(st.timer_left, later - jiffies);
  // Nothing is resent at the first expiry or after it...
  tcp_script_sleep(later - 1 - jiffies);
  EXPECT_EQ(t.segments(), 0);
  EXPECT_EQ(icsk->icsk_retransmits, 0);
  EXPECT_EQ(icsk->icsk_timeout, later);
  // ...the resend goes out on the later tick itself: its send stamp is it.
  ASSERT_TRUE(t.wait_segments(1, 10) >= 0);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.seq, c.local_isn + 1);
  EXPECT_EQ(v.len, 100u);
  EXPECT_EQ(icsk->icsk_retransmits, 1);
  EXPECT_EQ(tcp_skb_stamp(head)->ticks, (u32)later);
  t.clear();

  // Backed off, the timer is now due 2 x rto after the resend; re-armed for
  // 7 ticks from now it resends 7 ticks from now.
  EXPECT_EQ(icsk->icsk_timeout, later + 2 * rto);
  unsigned long sooner;
  {
    bh_guard g;
    sooner = jiffies + 7;
    inet_csk_reset_xmit_timer(c.sk, ICSK_TIME_RETRANS, 7, TCP_RTO_MAX);
  }
  ASSERT_TRUE(t.wait_segments(1, 2 * rto) >= 0);
  EXPECT_EQ(icsk->icsk_retransmits, 2);
  EXPECT_EQ(tcp_skb_stamp(head)->ticks, (u32)sooner);
  t.clear();
}

SELFTEST(tcp_timer, keepalive_probes_an_idle_peer_and_gives_up) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqk%d", 43, "10.231.43.1", "10.231.43.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5003);
  ASSERT_TRUE(c.open());
  tcp_sock *tp = c.tp();
  // What SO_KEEPALIVE with TCP_KEEPIDLE 1, TCP_KEEPINTVL 1, TCP_KEEPCNT 3 set.
  tp->keepalive_time = 100;
  tp->keepalive_intvl = 100;
  tp->keepalive_probes = 3;
  {
    bh_guard g;
    tcp_keepalive_set(c.sk, 1);
    sock_set_flag(c.sk, SOCK_KEEPOPEN);
  }
  t.clear();
  unsigned long prev = jiffies;
  // Answered probes keep the connection: one a second of idleness.
  for (int i = 0; i < 3; i++) {
    long gap = arrival(t, 1, prev, 300, 100);
    EXPECT_TRUE(gap >= 100 && gap <= 102);
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.seq, tp->snd_una - 1);
    EXPECT_EQ(v.flags, SEG_ACK);
    t.clear();
    prev = jiffies;
    tcp_seg ack = c.seg(0, 0);
    t.inject(ack);
    EXPECT_EQ(inet_csk(c.sk)->icsk_probes_out, 0);
  }
  t.clear();
  // Unanswered: three probes a second apart, then a reset and "timed out".
  for (int i = 0; i < 3; i++) {
    long gap = arrival(t, 1, prev, 300, 100);
    EXPECT_TRUE(gap >= 100 && gap <= 102);
    t.clear();
    prev = jiffies;
  }
  EXPECT_EQ(inet_csk(c.sk)->icsk_probes_out, 3);
  EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
  EXPECT_TRUE(arrival(t, 1, prev, 300, 100) >= 100);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_TRUE(v.flags & SEG_RST);
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  EXPECT_EQ(c.sk->sk_err, ETIMEDOUT);
  // Turning keepalive off on a closed socket does nothing.
  {
    bh_guard g;
    tcp_keepalive_set(c.sk, 0);
  }
}

SELFTEST(tcp_timer, keepalive_on_a_listener_only_logs) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) == 0);
  ASSERT_TRUE(kernel_listen(so, 4) == 0);
  u64 seq = log_seq_now();
  sock_hold(so->sk);  // the reference the timer callback drops
  {
    bh_guard g;
    tcp_keepalive_timer_fire((unsigned long)so->sk);
  }
  EXPECT_EQ(logged_since(seq, "Hmm... keepalive on a LISTEN ???"), 1);
  EXPECT_EQ(so->sk->sk_state, TCP_LISTEN);
  sock_release(so);
}

SELFTEST(tcp_timer, delayed_ack_and_every_second_full_segment) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqd%d", 44, "10.231.44.1", "10.231.44.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5004);
  ASSERT_TRUE(c.open());
  tcp_sock *tp = c.tp();
  inet_connection_sock *icsk = inet_csk(c.sk);

  // The first data is ACKed at once (quick-ACK mode starts).
  t.clear();
  t.inject(c.seg(0, 100, SEG_ACK | SEG_PSH));
  ASSERT_TRUE(t.segments() == 1);
  EXPECT_TRUE(icsk->icsk_ack.quick > 0);

  // Interactive mode holds the ACK back for a reply; none comes, so the
  // delayed-ACK timer sends it and leaves interactive mode.
  icsk->icsk_ack.quick = 0;
  icsk->icsk_ack.pingpong = 1;
  t.clear();
  unsigned long start = jiffies;
  t.inject(c.seg(100, 100, SEG_ACK | SEG_PSH));
  EXPECT_EQ(t.segments(), 0);
  EXPECT_TRUE(icsk->icsk_ack.pending & ICSK_ACK_TIMER);
  long at = arrival(t, 1, start, 100);
  EXPECT_TRUE(at >= 1 && at <= (long)TCP_DELACK_MAX);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.ack, c.peer_isn + 1 + 200);
  EXPECT_EQ(icsk->icsk_ack.pingpong, 0);
  EXPECT_EQ(icsk->icsk_ack.ato, TCP_ATO_MIN);

  // Bulk data with the window at its ceiling: every second full segment
  // is ACKed at once, the first waits.
  tp->rcv_ssthresh = tp->window_clamp;
  icsk->icsk_ack.quick = 0;
  t.clear();
  tcp_script_sleep(1);
  t.inject(c.seg(200, 1460));
  EXPECT_EQ(t.segments(), 0);
  EXPECT_EQ(icsk->icsk_ack.rcv_mss, 1460);
  t.inject(c.seg(1660, 1460));
  ASSERT_TRUE(t.segments() == 1);
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.ack, c.peer_isn + 1 + 3120);
}

SELFTEST(tcp_timer, zero_window_probes_back_off_while_answered) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqz%d", 50, "10.231.50.1", "10.231.50.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5010);
  ASSERT_TRUE(c.open(65535, false));
  tcp_sock *tp = c.tp();
  ASSERT_TRUE(c.send(100) == 100);
  // The peer takes it and shuts its window; more data waits.
  tcp_seg shut = c.seg(0, 0);
  shut.window = 0;
  t.inject(shut);
  EXPECT_EQ(tp->snd_wnd, 0u);
  t.clear();
  ASSERT_TRUE(c.send(100) == 100);
  EXPECT_EQ(t.segments(), 0);
  // Probes (one byte below SND.UNA, no data) at doubling intervals while
  // the peer answers each with its window still shut.
  unsigned long prev = jiffies;
  long last_gap = 0;
  for (int i = 0; i < 5; i++) {
    long gap = arrival(t, 1, prev, 2 * TCP_RTO_MAX, i ? (unsigned long)(2 * last_gap - 2) : TCP_RTO_MIN);
    ASSERT_TRUE(gap > 0);
    if (i == 0) EXPECT_TRUE(gap >= (long)TCP_RTO_MIN);
    if (i > 0) EXPECT_TRUE(gap >= 2 * last_gap - 2 && gap <= 2 * last_gap + 2 * last_gap / 256 + 2);
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.seq, tp->snd_una - 1);
    t.clear();
    prev = jiffies;
    last_gap = gap;
    t.inject(shut);
  }
  EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
  // The window opens: the waiting data goes out.
  tcp_seg open = c.seg(0, 0);
  open.window = 65535;
  t.inject(open);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.len, 100u);
  EXPECT_EQ(inet_csk(c.sk)->icsk_probes_out, 0);
}

SELFTEST(tcp_timer, orphans_leave_fin_wait2_or_are_reset) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqf%d", 51, "10.231.51.1", "10.231.51.2");
  ASSERT_TRUE(t.ok());
  // A FIN-WAIT-2 lifetime of 90 s outlasts time-wait's 60 s: the orphan
  // waits 30 s on the keepalive timer, then goes to time-wait; with a
  // negative lifetime the timer resets it instead.
  for (int negative = 1; negative >= 0; negative--) {
    tcp_test_conn c(t, (u16)(5011 + negative));
    ASSERT_TRUE(c.open(65535, false));
    sock *sk = c.sk;
    if (!negative && !sk->sk_prot->twsk_prot) SELFTEST_SKIP("time-wait sockets are not set up");
    tcp_sk(sk)->linger2 = 9000;
    sock_hold(sk);
    sock_release(c.so);
    c.so = nullptr;
    EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT1);
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_TRUE(v.flags & SEG_FIN);
    tcp_seg ack = c.seg(0, 0);
    ack.ack = v.seq + 1;
    t.clear();
    t.inject(ack);
    EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2);
    if (negative) tcp_sk(sk)->linger2 = -1;
    tcp_script_sleep(2990);
    EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2);
    tcp_script_sleep(3000 / 256 + 12);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    if (negative) {
      ASSERT_TRUE(t.last(&v));
      EXPECT_TRUE(v.flags & SEG_RST);
    } else {
      EXPECT_EQ(t.segments(), 0);
    }
    sock_put(sk);
    t.clear();
  }
}

SELFTEST(tcp_timer, orphan_and_memory_limits) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tqa%d", 52, "10.231.52.1", "10.231.52.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5013);
  ASSERT_TRUE(c.open(65535, false));
  // A fresh window of the network's shared log limit.
  tcp_script_sleep(6 * HZ);
  ASSERT_TRUE(c.send(6000) == 6000);
  bh_guard g;
  int saved_max = sysctl_tcp_max_orphans;
  // Within the limits nothing happens.
  EXPECT_TRUE(!tcp_orphan_memory_check(c.sk, 0));
  EXPECT_TRUE(!tcp_resource_abort(c.sk, true));
  EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
  // Out of memory: more than 4480 bytes queued while TCP is above the
  // third tcp_mem value.
  unsigned long saved_mem = sysctl_tcp_mem[2];
  sysctl_tcp_mem[2] = 0;
  EXPECT_TRUE(c.sk->sk_wmem_queued > 4480);
  u64 seq = log_seq_now();
  EXPECT_TRUE(tcp_orphan_memory_check(c.sk, 0));
  EXPECT_EQ(logged_since(seq, "TCP: out of memory -- consider tuning tcp_mem"), 1);
  EXPECT_EQ(logged_since(seq, "TCP: too many orphaned sockets"), 0);
  sysctl_tcp_mem[2] = saved_mem;
  // Too many orphans: logged, and a connection that sent just now is reset.
  s64 saved_count = tcp_orphan_count;
  tcp_orphan_count = 3;
  sysctl_tcp_max_orphans = 4;
  EXPECT_TRUE(!tcp_orphan_memory_check(c.sk, 0));
  seq = log_seq_now();
  EXPECT_TRUE(tcp_orphan_memory_check(c.sk, 1));
  EXPECT_EQ(logged_since(seq, "TCP: too many orphaned sockets"), 1);
  t.clear();
  seq = log_seq_now();
  EXPECT_TRUE(tcp_resource_abort(c.sk, false));
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_TRUE(v.flags & SEG_RST);
  tcp_orphan_count = saved_count;
  sysctl_tcp_max_orphans = saved_max;
}

// A first copy still waiting in the device's queue cannot be resent: the
// retransmission timer treats that as local congestion, retrying within 50
// ticks without backing off, and the resend goes out once the queue lets
// the copy go.
SELFTEST(tcp_timer, local_congestion_retries_without_backoff) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tql%d", 43, "10.231.43.1", "10.231.43.2");
  ASSERT_TRUE(t.ok());
  tcp_test_conn c(t, 5003);
  ASSERT_TRUE(c.open(65535, false));
  t.clear();
  ASSERT_TRUE(c.send(100) == 100);
  ASSERT_TRUE(t.segments() == 1);
  inet_connection_sock *icsk = inet_csk(c.sk);
  unsigned long rto = icsk->icsk_rto;
  unsigned long step = rto < 50 ? rto : 50;
  // The frame stays captured: several expiries pass with nothing resent.
  tcp_script_sleep(rto + 4 * step + 8);
  EXPECT_EQ(t.segments(), 1);
  EXPECT_EQ(icsk->icsk_backoff, 0);
  EXPECT_EQ(icsk->icsk_retransmits, 1);
  EXPECT_EQ(icsk->icsk_rto, rto);
  EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
  // The device lets the copy go: the next retry, at most 50 ticks on,
  // resends the segment.
  t.clear();
  EXPECT_TRUE(t.wait_segments(1, step + 2) >= 0);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.len, 100u);
  EXPECT_EQ(v.seq, c.local_isn + 1);
  t.clear();
}
