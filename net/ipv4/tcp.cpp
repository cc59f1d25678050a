// A TCP socket's initial state, its state changes, and the end of a
// connection; the global TCP counters.
#include <veska/bottom_half.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/ipv4_sysctl.h>
#include <veska/request_sock.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_output.h>
#include <veska/tcp_timer.h>

// Gives a new TCP socket its closed starting state, changes that state and ends the connection,
// beside counters shared by all TCP sockets. tcp_done closes through tcp_set_state, which unhashes
// the socket and may release its port, then stops the timers and either tells the owner or
// destroys the socket.
int tcp_memory_pressure;
long tcp_memory_allocated;
s64 tcp_sockets_allocated;
s64 tcp_orphan_count;

// Early retransmit needs the standard duplicate-ACK threshold.
static bool tcp_early_retrans_allowed() {
  // Evaluated once per socket, in tcp_init_sock, so later changes to these settings leave existing
  // sockets alone.
  return sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 && !sysctl_tcp_thin_dupack &&
         sysctl_tcp_reordering == 3;
}

void tcp_init_sock(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);

  skb_queue_head_init(&tp->out_of_order_queue);
  tcp_xmit_timers_init(sk);
  skb_queue_head_init(&tp->ucopy.prequeue);
  tp->ucopy.task = nullptr;
  INIT_LIST_HEAD(&tp->tsq_node);

  icsk->icsk_rto = TCP_TIMEOUT_INIT;
  tp->mdev_us = TCP_RTO_INIT_MDEV_US;
  tp->snd_cwnd = TCP_INIT_CWND;
  // The largest value, so the first sample in tcp_min_rtt_track is no greater and replaces all
  // three entries.
  tp->rtt_min[0].rtt = ~0u;
  tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  tp->snd_cwnd_clamp = ~0u;
  tp->mss_cache = TCP_MSS_DEFAULT;
  tp->reordering = sysctl_tcp_reordering;
  tp->do_early_retrans = tcp_early_retrans_allowed();
  tcp_ca_assign(sk);
  tp->tsoffset = 0;

  sk->sk_state = TCP_CLOSE;
  sk->sk_write_space = sk_stream_write_space;
  sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
  icsk->icsk_sync_mss = tcp_sync_mss;
  sk->sk_sndbuf = sysctl_tcp_wmem[1];
  sk->sk_rcvbuf = sysctl_tcp_rmem[1];

  // The increment is not atomic, so bottom halves stay off until the function returns.
  bh_guard g;
  tcp_sockets_allocated++;
}

void tcp_set_state(sock *sk, int state) {
  if (state == TCP_CLOSE) {
    sk->sk_prot->unhash(sk);
    // A port the application bound explicitly stays bound.
    if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
      inet_put_port(sk);
  }
  sk->sk_state = (u8)state;
}

void tcp_done(sock *sk) {
  request_sock *req = tcp_sk(sk)->fastopen_rsk;

  tcp_set_state(sk, TCP_CLOSE);
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->icsk_pending = 0;
  icsk->icsk_ack.pending = 0;
  icsk->icsk_ack.blocked = 0;
  inet_csk_clear_xmit_timers(sk);
  if (req) reqsk_fastopen_detach(sk, req, false);

  sk->sk_shutdown = SHUTDOWN_MASK;
  // A dead socket has no owner left to notify or to close it, so it is destroyed here.
  if (!sock_flag(sk, SOCK_DEAD))
    sk->sk_state_change(sk);
  else
    inet_csk_destroy_sock(sk);
}

void tcp_enter_memory_pressure(sock *) {
  if (!__atomic_load_n(&tcp_memory_pressure, __ATOMIC_RELAXED))
    __atomic_store_n(&tcp_memory_pressure, 1, __ATOMIC_RELAXED);
}

u32 tcp_snd_una(const sock *sk) { return tcp_sk(sk)->snd_una; }
