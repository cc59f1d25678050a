// TCP's socket calls against a scripted peer: Nagle holding a second small
// send, the error a reset leaves for the next send, and ending a
// connection from the program's side: the close table (what each state sends and becomes), resets for
// unread data and zero linger, the orphan's FIN-WAIT-2 lifetime, and a
// disconnect followed by a new connection.
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/inet.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_socket.h>

#include "tcp_script.h"

namespace {

constexpr u16 PEER_PORT = 5001;
constexpr u32 PEER_ISN = 700000;

// A kernel socket connected to the scripted peer: the SYN is captured, the
// peer's SYN-ACK injected, and the handshake's ACK captured.
struct scripted_conn {
  tcp_script t;
  socket *so = nullptr;
  sock *sk = nullptr;
  u32 isn = 0;
  u16 lport = 0;
  u32 peer_nxt = PEER_ISN + 1;

  scripted_conn(const char *name, u8 id, const char *local, const char *peer) : t(name, id, local, peer) {}
  ~scripted_conn() {
    if (so) sock_release(so);
  }
  scripted_conn(const scripted_conn &) = delete;
  scripted_conn &operator=(const scripted_conn &) = delete;

  // Sends the SYN; true once it is captured.
  bool syn() {
    if (!t.ok() || sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so)) return false;
    sk = so->sk;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = cpu_to_be16(PEER_PORT);
    to.sin_addr.s_addr = t.peer;
    if (kernel_connect(so, (sockaddr *)&to, sizeof to, O_NONBLOCK) != -EINPROGRESS) return false;
    if (t.wait_segments(1, 10) < 0) return false;
    tcp_seg_view v;
    if (!t.segment(0, &v) || v.flags != SEG_SYN) return false;
    isn = v.seq;
    lport = v.sport;
    t.clear();
    return true;
  }

  tcp_seg seg(u8 flags, unsigned len = 0) const {
    tcp_seg s;
    s.sport = PEER_PORT;
    s.dport = lport;
    s.seq = peer_nxt;
    s.ack = tcp_sk(sk)->snd_nxt;
    s.flags = flags;
    s.len = len;
    return s;
  }

  bool establish() {
    if (!syn()) return false;
    tcp_seg sa;
    sa.sport = PEER_PORT;
    sa.dport = lport;
    sa.seq = PEER_ISN;
    sa.ack = isn + 1;
    sa.flags = SEG_SYN | SEG_ACK;
    t.inject(sa);
    if (sk->sk_state != TCP_ESTABLISHED) return false;
    t.wait_segments(1, 5);
    t.clear();
    return true;
  }

  // The last socket reference is ours once the file side is released.
  sock *release_holding() {
    sock *s = sk;
    sock_hold(s);
    sock_release(so);
    so = nullptr;
    return s;
  }
};

bool last_has(scripted_conn &c, u8 flags) {
  tcp_seg_view v;
  return c.t.last(&v) && (v.flags & flags) == flags;
}

}  // namespace

SELFTEST(tcp_calls, close_in_syn_sent_sends_nothing) {
  scripted_conn c("tcpc%d", 51, "10.231.51.1", "10.231.51.2");
  ASSERT_TRUE(c.syn());
  sock *sk = c.release_holding();
  EXPECT_EQ(sk->sk_state, TCP_CLOSE);
  EXPECT_EQ(c.t.wait_segments(1, 20), -1L);
  sock_put(sk);
}

SELFTEST(tcp_calls, close_in_close_wait_sends_fin_and_enters_last_ack) {
  scripted_conn c("tcpc%d", 52, "10.231.52.1", "10.231.52.2");
  ASSERT_TRUE(c.establish());
  c.t.inject(c.seg(SEG_FIN | SEG_ACK));
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
  c.t.wait_segments(1, 5);
  c.t.clear();
  sock *sk = c.release_holding();
  EXPECT_EQ(sk->sk_state, TCP_LAST_ACK);
  EXPECT_TRUE(c.t.wait_segments(1, 5) >= 0);
  EXPECT_TRUE(last_has(c, SEG_FIN | SEG_ACK));
  // The peer's ACK of the FIN finishes the orphan.
  c.peer_nxt++;
  c.t.inject(c.seg(SEG_ACK));
  EXPECT_EQ(sk->sk_state, TCP_CLOSE);
  sock_put(sk);
}

SELFTEST(tcp_calls, shutdown_of_the_send_side_sends_fin_and_of_the_receive_side_nothing) {
  scripted_conn c("tcpc%d", 53, "10.231.53.1", "10.231.53.2");
  ASSERT_TRUE(c.establish());
  EXPECT_EQ(kernel_sock_shutdown(c.so, 0), 0);  // SHUT_RD
  EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
  EXPECT_EQ(c.t.wait_segments(1, 10), -1L);
  EXPECT_EQ(kernel_sock_shutdown(c.so, 1), 0);  // SHUT_WR
  EXPECT_EQ(c.sk->sk_state, TCP_FIN_WAIT1);
  EXPECT_TRUE(c.t.wait_segments(1, 5) >= 0);
  EXPECT_TRUE(last_has(c, SEG_FIN | SEG_ACK));
}

SELFTEST(tcp_calls, unread_data_or_zero_linger_turn_close_into_a_reset) {
  for (int linger0 = 0; linger0 < 2; linger0++) {
    scripted_conn c("tcpc%d", (u8)(54 + linger0), linger0 ? "10.231.55.1" : "10.231.54.1",
                    linger0 ? "10.231.55.2" : "10.231.54.2");
    ASSERT_TRUE(c.establish());
    if (linger0) {
      sock_set_flag(c.sk, SOCK_LINGER);
      c.sk->sk_lingertime = 0;
    } else {
      c.t.inject(c.seg(SEG_ACK | SEG_PSH, 10));
      c.t.wait_segments(1, 50);
      c.t.clear();
    }
    sock *sk = c.release_holding();
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_TRUE(c.t.wait_segments(1, 5) >= 0);
    EXPECT_TRUE(last_has(c, SEG_RST));
    tcp_seg_view v;
    if (c.t.last(&v)) EXPECT_FALSE(v.flags & SEG_FIN);
    sock_put(sk);
  }
}

SELFTEST(tcp_calls, disconnect_then_connect_again_beyond_the_old_window) {
  scripted_conn c("tcpc%d", 58, "10.231.58.1", "10.231.58.2");
  ASSERT_TRUE(c.establish());
  tcp_sock *tp = tcp_sk(c.sk);
  u32 old_write = tp->write_seq, window = tp->max_window;
  EXPECT_TRUE(window > 0);
  sockaddr unspec = {};
  unspec.sa_family = AF_UNSPEC;
  EXPECT_EQ(kernel_connect(c.so, &unspec, sizeof unspec, 0), 0);
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  EXPECT_TRUE(c.t.wait_segments(1, 5) >= 0);
  EXPECT_TRUE(last_has(c, SEG_RST));
  EXPECT_EQ(tp->write_seq, old_write + window + 2);
  c.t.clear();
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = cpu_to_be16(PEER_PORT);
  to.sin_addr.s_addr = c.t.peer;
  EXPECT_EQ(kernel_connect(c.so, (sockaddr *)&to, sizeof to, O_NONBLOCK), -EINPROGRESS);
  ASSERT_TRUE(c.t.wait_segments(1, 10) >= 0);
  tcp_seg_view v;
  ASSERT_TRUE(c.t.segment(0, &v));
  EXPECT_EQ(v.flags, SEG_SYN);
  EXPECT_EQ(v.seq, old_write + window + 2);
}

// An orphan closed in FIN-WAIT-2 goes to time-wait for its lifetime when
// that is at most 6000 ticks, and first waits the excess on the keepalive
// timer when it is longer.
SELFTEST(tcp_calls, orphan_fin_wait2_lifetimes) {
  for (int long_life = 0; long_life < 2; long_life++) {
    scripted_conn c("tcpc%d", (u8)(56 + long_life), long_life ? "10.231.57.1" : "10.231.56.1",
                    long_life ? "10.231.57.2" : "10.231.56.2");
    ASSERT_TRUE(c.establish());
    if (!c.sk->sk_prot->twsk_prot) SELFTEST_SKIP("no time-wait sockets in this image yet");
    EXPECT_EQ(kernel_sock_shutdown(c.so, 1), 0);
    ASSERT_TRUE(c.t.wait_segments(1, 5) >= 0);
    c.t.inject(c.seg(SEG_ACK));
    ASSERT_TRUE(c.sk->sk_state == TCP_FIN_WAIT2);
    tcp_sk(c.sk)->linger2 = long_life ? 9000 : 6000;
    u16 lport = c.lport;
    sock *sk = c.release_holding();
    sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, c.t.peer, cpu_to_be16(PEER_PORT), c.t.local,
                                            cpu_to_be16(lport), c.t.dev.dev->ifindex);
    ASSERT_TRUE(found);
    if (!long_life) {
      EXPECT_EQ(found->sk_state, TCP_TIME_WAIT);
      inet_timewait_sock *tw = (inet_timewait_sock *)found;
      EXPECT_EQ(tw->tw_substate, TCP_FIN_WAIT2);
      long left = (long)(tw->tw_timer.expires - jiffies);
      // The timer may be rounded up by its slack (under 1%).
      EXPECT_TRUE(left > 5990 && left <= 6060);
    } else {
      EXPECT_EQ(found, sk);
      EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2);
      EXPECT_TRUE(timer_pending(&sk->sk_timer));
      long left = (long)(sk->sk_timer.expires - jiffies);
      EXPECT_TRUE(left > 2990 && left <= 3030);
    }
    sock_gen_put(found);
    // A reset at RCV.NXT ends whichever is left.
    c.t.inject(c.seg(SEG_RST));
    sock_put(sk);
  }
}


namespace {

int send_bytes(socket *so, const char *p, size_t n, unsigned flags) {
  kvec v = {(void *)p, n};
  sock_msg m = {};
  m.msg_flags = flags;
  return kernel_sendmsg(so, &m, &v, 1, n);
}

}  // namespace

// Nagle: a first small send on an idle connection goes out at once; a
// second one waits while the first is unacknowledged, and the ACK sends it.
SELFTEST(tcp_calls, nagle_holds_a_second_small_send_until_the_ack) {
  scripted_conn c("tcpc%d", 60, "10.231.60.1", "10.231.60.2");
  ASSERT_TRUE(c.establish());
  EXPECT_EQ(send_bytes(c.so, "a", 1, 0), 1);
  ASSERT_TRUE(c.t.wait_segments(1, 5) >= 0);
  tcp_seg_view v;
  c.t.last(&v);
  EXPECT_EQ(v.len, 1u);
  c.t.clear();
  EXPECT_EQ(send_bytes(c.so, "b", 1, 0), 1);
  EXPECT_EQ(c.t.wait_segments(1, 5), -1L);
  c.t.inject(c.seg(SEG_ACK));
  ASSERT_TRUE(c.t.wait_segments(1, 5) >= 0);
  c.t.last(&v);
  EXPECT_EQ(v.len, 1u);
  char b = 0;
  v.payload(0, &b, 1);
  EXPECT_EQ(b, 'b');
}

// A reset from the peer is the next send's error; once reported, sends
// give -32.
SELFTEST(tcp_calls, send_after_a_reset_returns_the_stored_error) {
  scripted_conn c("tcpc%d", 61, "10.231.61.1", "10.231.61.2");
  ASSERT_TRUE(c.establish());
  c.t.inject(c.seg(SEG_RST));
  EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
  EXPECT_EQ(send_bytes(c.so, "x", 1, MSG_NOSIGNAL), -ECONNRESET);
  EXPECT_EQ(send_bytes(c.so, "x", 1, MSG_NOSIGNAL), -EPIPE);
}
