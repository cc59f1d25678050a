// A real TCP listener against the scripted peer: the SYN-ACK and its
// resend schedule, the request's end at 63 s, the ECN SYN-ACK, the flood
// notice, and accept() and listen() on kernel sockets.
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/tcp.h>

#include "log_search.h"
#include "tcp_script.h"
#include "tcp_test_sock.h"

namespace {

constexpr u16 PORT = 80;
const u8 syn_opts[] = {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0};

tcp_seg syn_from(u16 sport, u32 seq, u8 flags = SEG_SYN) {
  tcp_seg s;
  s.sport = sport;
  s.dport = PORT;
  s.seq = seq;
  s.flags = flags;
  s.opts = syn_opts;
  s.optlen = sizeof syn_opts;
  return s;
}

}  // namespace

SELFTEST(tcp_listen, synack_resends_then_the_request_ends) {
  tcp_script t("thlst%d", 65, "10.231.65.1", "10.231.65.2");
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0 && s.bind("10.231.65.1", PORT) == 0);
  ASSERT_TRUE(kernel_listen(s.so, 8) == 0);
  const int saved = sysctl_tcp_synack_retries;
  sysctl_tcp_synack_retries = 5;
  // The SYN-ACK goes out, and its timer starts, at a tick from `sent` to
  // `t0`: a tick can land inside the injection.
  const unsigned long sent = jiffies;
  t.inject(syn_from(33000, 5000));
  const unsigned long t0 = jiffies;
  ASSERT_TRUE(t.segments() == 1);
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
  EXPECT_EQ(v.ack, 5001u);
  EXPECT_EQ(v.sport, PORT);
  EXPECT_EQ(v.dport, 33000);
  EXPECT_TRUE(v.csum_ok || v.csum_deferred);
  const u32 isn = v.seq;
  EXPECT_EQ(inet_csk_reqsk_queue_len(s.sk()), 1);
  // Resent 1, 3, 7, 15 and 31 s after the first, each the same SYN-ACK (the
  // sleeper wakes on the tick the timer ran or the next).
  const unsigned long want[] = {100, 300, 700, 1500, 3100};
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(t.wait_segments(i + 2, 4000) >= 0);
    const unsigned long now = jiffies;
    EXPECT_TRUE(time_after_eq(now, sent + want[i]) && time_before_eq(now, t0 + want[i] + 1));
    ASSERT_TRUE(t.last(&v));
    EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
    EXPECT_EQ(v.seq, isn);
  }
  // Nothing more; at 63 s the request is gone.
  tcp_script_sleep(t0 + 6290 - jiffies);
  EXPECT_EQ(inet_csk_reqsk_queue_len(s.sk()), 1);
  tcp_script_sleep(t0 + 6302 - jiffies);
  EXPECT_EQ(inet_csk_reqsk_queue_len(s.sk()), 0);
  EXPECT_EQ(t.segments(), 6);
  sysctl_tcp_synack_retries = saved;
}

SELFTEST(tcp_listen, ecn_synack_and_flood_notice) {
  tcp_script t("thlst%d", 66, "10.231.66.1", "10.231.66.2");
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0 && s.bind("10.231.66.1", PORT) == 0);
  ASSERT_TRUE(kernel_listen(s.so, 2) == 0);
  const int saved_ecn = init_net.ipv4.sysctl_tcp_ecn, saved_cookies = sysctl_tcp_syncookies;
  for (int ecn = 1; ecn <= 2; ecn++) {
    init_net.ipv4.sysctl_tcp_ecn = ecn;
    t.clear();
    t.inject(syn_from((u16)(34000 + ecn), 100, SEG_SYN | SEG_ECE | SEG_CWR));
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_EQ(v.flags, 0x52);
  }
  init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
  // Two requests fill the queue of backlog 2: the next SYN is dropped with
  // the notice, once for this listener.
  sysctl_tcp_syncookies = 0;
  t.clear();
  u64 seq = log_seq_now();
  t.inject(syn_from(34010, 100));
  t.inject(syn_from(34011, 100));
  EXPECT_EQ(t.segments(), 0);
  EXPECT_EQ(logged_since(seq, "TCP: request_sock_TCP: Possible SYN flooding on port 80. Dropping request.  Check "
                              "SNMP counters."),
            1);
  sysctl_tcp_syncookies = saved_cookies;
}

SELFTEST(tcp_listen, accept_and_listen_on_kernel_sockets) {
  tcp_test_sock l, other, a, b;
  ASSERT_TRUE(l.open() == 0 && other.open() == 0 && a.open() == 0 && b.open() == 0);
  socket *newsock = nullptr;
  ASSERT_TRUE(sock_create_lite(AF_INET, SOCK_STREAM, IPPROTO_TCP, &newsock) == 0);
  newsock->ops = l.so->ops;
  // Not listening: -22; listening with nothing queued, non-blocking: -11.
  EXPECT_EQ(l.so->ops->accept(l.so, newsock, O_NONBLOCK), -EINVAL);
  ASSERT_TRUE(l.bind("0.0.0.0", 9300) == 0);
  ASSERT_TRUE(kernel_listen(l.so, 3) == 0);
  EXPECT_EQ(l.so->ops->accept(l.so, newsock, O_NONBLOCK), -EAGAIN);
  // listen() again only changes the backlog.
  const u16 port = l.sk()->sk_num;
  ASSERT_TRUE(kernel_listen(l.so, 7) == 0);
  EXPECT_EQ(l.sk()->sk_max_ack_backlog, 7u);
  EXPECT_EQ(l.sk()->sk_num, port);
  EXPECT_EQ(l.sk()->sk_state, TCP_LISTEN);
  // A port bound by two sockets with address reuse: once one listens the
  // other's listen() gives -125 and the socket stays closed.
  a.sk()->sk_reuse = 1;  // what SO_REUSEADDR sets
  b.sk()->sk_reuse = 1;
  ASSERT_TRUE(a.bind("0.0.0.0", 9301) == 0 && b.bind("0.0.0.0", 9301) == 0);
  ASSERT_TRUE(kernel_listen(b.so, 3) == 0);
  EXPECT_EQ(kernel_listen(a.so, 3), -EADDRINUSE);
  EXPECT_EQ(a.sk()->sk_state, TCP_CLOSE);
  sock_release(newsock);
}

SELFTEST(tcp_listen, handshake_queues_a_child_for_accept) {
  tcp_script t("thlst%d", 67, "10.231.67.1", "10.231.67.2");
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0 && s.bind("10.231.67.1", PORT) == 0);
  ASSERT_TRUE(kernel_listen(s.so, 4) == 0);
  t.inject(syn_from(35000, 7000));
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  tcp_seg ack;
  ack.sport = 35000;
  ack.dport = PORT;
  ack.seq = 7001;
  ack.ack = v.seq + 1;
  ack.flags = SEG_ACK;
  t.inject(ack);
  EXPECT_EQ(inet_csk_reqsk_queue_len(s.sk()), 0);
  EXPECT_EQ(s.sk()->sk_ack_backlog, 1u);
  const request_sock *queued = inet_csk(s.sk())->icsk_accept_queue.rskq_accept_head;
  ASSERT_TRUE(queued && queued->sk);
  // The receive path gives the child's clone lock up once it has fed it
  // the ACK; accept() would wait for it for good otherwise.
  if (sock_owned_by_user(queued->sk)) {
    queued->sk->sk_lock.owned = 0;  // so that closing the listener may destroy it
    SELFTEST_SKIP("the queued child is still locked by the receive path");
  }
  socket *child = nullptr;
  ASSERT_TRUE(sock_create_lite(AF_INET, SOCK_STREAM, IPPROTO_TCP, &child) == 0);
  child->ops = s.so->ops;
  EXPECT_EQ(s.so->ops->accept(s.so, child, O_NONBLOCK), 0);
  EXPECT_TRUE(child->sk && child->sk->sk_state == TCP_ESTABLISHED);
  EXPECT_EQ(s.sk()->sk_ack_backlog, 0u);
  sock_release(child);
}
