// Ending a TCP connection from the program's side: the last close (a FIN
// or a reset, lingering, and the orphan that finishes the connection after
// the file is gone), the half-close of the sending direction, and the
// abort back to a CLOSED socket that can connect again.
#include <veska/bottom_half.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_output.h>
#include <veska/tcp_recovery.h>
#include <veska/tcp_timer.h>
#include <veska/tcp_socket.h>

#include "tcp_calls_internal.h"

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/ipv4/tcp"


namespace {

constexpr u8 TCP_ACTION_FIN = 0x80;
constexpr u8 TCP_STATE_MASK = 0x0f;

// The next state on close, indexed by the current one, with the bit that
// says a FIN must be sent.
constexpr u8 tcp_close_table[TCP_MAX_STATES] = {
    TCP_CLOSE,                       // 0: no state
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,  // ESTABLISHED
    TCP_CLOSE,                       // SYN-SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,  // SYN-RECEIVED
    TCP_FIN_WAIT1,                   // FIN-WAIT-1
    TCP_FIN_WAIT2,                   // FIN-WAIT-2
    TCP_CLOSE,                       // TIME-WAIT
    TCP_CLOSE,                       // CLOSED
    TCP_LAST_ACK | TCP_ACTION_FIN,   // CLOSE-WAIT
    TCP_LAST_ACK,                    // LAST-ACK
    TCP_CLOSE,                       // LISTEN
    TCP_CLOSING,                     // CLOSING
    TCP_CLOSE,                       // NEW-SYN-RECEIVED
};
static_assert(tcp_close_table[TCP_CLOSE_WAIT] == (TCP_LAST_ACK | TCP_ACTION_FIN));

// Applies the table: the new state, then the FIN when the entry asks.
void tcp_close_transition(sock *sk) {
  u8 next = tcp_close_table[sk->sk_state];
  tcp_set_state(sk, next & TCP_STATE_MASK);
  if (next & TCP_ACTION_FIN) tcp_queue_fin(sk);
}

// States in which an abort owes the peer a reset.
constexpr u32 TCP_RESET_STATES = TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 | TCPF_SYN_RECV;
static_assert(TCP_RESET_STATES == 0x13A);

void tcp_write_queue_purge(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  while (skbuff *skb = __skb_dequeue(&sk->sk_write_queue)) tcp_write_buffer_free(sk, skb);
  sk_mem_reclaim(sk);
  tp->lost_skb_hint = nullptr;
  tp->retransmit_skb_hint = nullptr;
  tp->highest_sack = nullptr;
  sk->sk_send_head = nullptr;
}

}  // namespace

void tcp_shutdown(sock *sk, int how) {
  if (!(how & SEND_SHUTDOWN)) return;
  if ((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT))
    tcp_close_transition(sk);
}

void tcp_close(sock *sk, long timeout) {
  int data_was_unread = 0;
  lock_sock(sk);
  sk->sk_shutdown = SHUTDOWN_MASK;

  if (sk->sk_state == TCP_LISTEN) {
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_listen_stop(sk);
  } else {
    while (skbuff *skb = __skb_dequeue(&sk->sk_receive_queue)) {
      u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
      if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) len--;
      data_was_unread += (int)len;
      __kfree_skb(skb);
    }
    sk_mem_reclaim(sk);

    // A reset that already arrived leaves nothing to say.
    if (sk->sk_state != TCP_CLOSE) {
      if (tcp_sk(sk)->repair) {
        sk->sk_prot->disconnect(sk, 0);
      } else if (data_was_unread) {
        // Unread data would be lost silently with a FIN: the peer learns
        // of it from a reset.
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_reset_now(sk, sk->sk_allocation);
      } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
        sk->sk_prot->disconnect(sk, 0);
      } else {
        tcp_close_transition(sk);
      }
      sk_stream_wait_close(sk, timeout);
    }
  }

  int state = sk->sk_state;
  sock_hold(sk);
  sock_orphan(sk);
  release_sock(sk);

  // From here on the orphan belongs to softirq context: timers and
  // arriving segments finish it.
  local_bh_disable();
  WARN_ON(sock_owned_by_user(sk));
  (*sk->sk_prot->orphan_count)++;  // bottom halves are off: the counter's lock

  if (!(state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)) {
    bool handed_over = false;
    if (sk->sk_state == TCP_FIN_WAIT2) {
      tcp_sock *tp = tcp_sk(sk);
      if (tp->linger2 < 0) {
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_reset_now(sk, GFP_ATOMIC);
      } else {
        int lifetime = tcp_fin_wait2_lifetime(sk);
        if (lifetime > (int)TCP_TIMEWAIT_LEN) {
          inet_csk_reset_keepalive_timer(sk, (unsigned long)(lifetime - (int)TCP_TIMEWAIT_LEN));
        } else {
          tcp_enter_time_wait(sk, TCP_FIN_WAIT2, lifetime);
          handed_over = true;
        }
      }
    }
    if (!handed_over) {
      if (sk->sk_state != TCP_CLOSE) {
        sk_mem_reclaim(sk);
        if (tcp_orphan_memory_check(sk, 0)) {
          tcp_set_state(sk, TCP_CLOSE);
          tcp_send_reset_now(sk, GFP_ATOMIC);
        }
      }
      if (sk->sk_state == TCP_CLOSE) {
        request_sock *req = tcp_sk(sk)->fastopen_rsk;
        if (req) reqsk_fastopen_detach(sk, req, false);
        inet_csk_destroy_sock(sk);
      }
    }
  }
  local_bh_enable();
  sock_put(sk);
}

int tcp_disconnect(sock *sk, int flags) {
  inet_sock *inet = inet_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  int old_state = sk->sk_state;

  if (old_state != TCP_CLOSE) tcp_set_state(sk, TCP_CLOSE);

  if (old_state == TCP_LISTEN) {
    inet_csk_listen_stop(sk);
  } else if (tp->repair) {
    sk->sk_err = ECONNABORTED;
  } else if (((1u << old_state) & TCP_RESET_STATES) ||
             (tp->snd_nxt != tp->write_seq && ((1u << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK)))) {
    // Unsent data or an unsent FIN: the peer must not wait for them.
    tcp_send_reset_now(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    sk->sk_err = ECONNRESET;
  } else if (old_state == TCP_SYN_SENT) {
    sk->sk_err = ECONNRESET;
  }

  icsk->icsk_pending = 0;
  inet_csk_clear_xmit_timers(sk);
  skb_queue_purge(&sk->sk_receive_queue);
  tcp_write_queue_purge(sk);
  skb_queue_purge(&tp->out_of_order_queue);

  inet->inet_dport = be16{};
  if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
    inet->inet_saddr = be32{};
    inet->inet_rcv_saddr = be32{};
    if (sk->sk_family == AF_INET6) {
      memset(sk->sk_v6_rcv_saddr, 0, sizeof sk->sk_v6_rcv_saddr);
    }
  }

  sk->sk_shutdown = 0;
  sock_reset_flag(sk, SOCK_DONE);
  tp->srtt_us = 0;
  // A new connection on the same tuple must start beyond anything the old
  // peer may still hold.
  tp->write_seq += tp->max_window + 2;
  if (tp->write_seq == 0) tp->write_seq = 1;
  icsk->icsk_backoff = 0;
  tp->snd_cwnd = 2;
  icsk->icsk_probes_out = 0;
  tp->packets_out = 0;
  tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  tp->snd_cwnd_cnt = 0;
  tp->window_clamp = 0;
  tcp_ca_state_set(sk, TCP_CA_OPEN);
  tcp_retrans_counters_clear(sk);
  inet_csk_delack_init(sk);
  sk->sk_send_head = nullptr;
  memset(&tp->rx_opt, 0, sizeof tp->rx_opt);
  dst_entry *dst = sk->sk_dst_cache;
  sk->sk_dst_cache = nullptr;
  dst_release(dst);
  // The input route too: a socket connected again would overwrite its
  // reference, and one made a listener would hand the pointer, without a
  // reference of its own, to every child it clones.
  dst_release(__atomic_exchange_n(&sk->sk_rx_dst, nullptr, __ATOMIC_ACQ_REL));

  WARN_ON(inet->inet_num && !icsk->icsk_bind_hash);
  sk->sk_error_report(sk);
  (void)flags;
  return 0;
}
