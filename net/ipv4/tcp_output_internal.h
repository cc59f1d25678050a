// What TCP's output files share among themselves: the write-queue walk, the
// send stamp, timer arming and the congestion-control hooks they use.
#pragma once
#include <veska/div64.h>
#include <veska/inet_connection_sock.h>
#include <veska/jiffies.h>
#include <veska/sched_clock.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/syncookies.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_input.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_recovery.h>
#include <veska/tcp_socket.h>
#include <veska/tcp_timer.h>

// Congestion-control events raised by output.
constexpr u32 CA_EVENT_TX_START = TCP_CA_EV_TX_START, CA_EVENT_CWND_RESTART = TCP_CA_EV_CWND_RESTART,
              CA_EVENT_DELAYED_ACK = TCP_CA_EV_DELAYED_ACK, CA_EVENT_NON_DELAYED_ACK = TCP_CA_EV_NON_DELAYED_ACK;

// The algorithm wants its sockets' packets marked ECN-capable.
static inline bool tcp_ca_needs_ecn(const sock *sk) {
  const tcp_congestion_ops *ops = inet_csk(sk)->icsk_ca_ops;
  return ops && (ops->flags & TCP_CONG_NEEDS_ECN);
}

static inline void tcp_ca_event_raise(sock *sk, u32 event) { tcp_ca_event(sk, event); }

// In flight: sent, not acknowledged, not SACKed, not thought lost.
static inline u32 tcp_out_in_flight(const tcp_sock *tp) {
  return tp->packets_out + tp->retrans_out - (tp->sacked_out + tp->lost_out);
}

// Stamps a buffer with the time it is (re)sent: microseconds and ticks.
static inline void tcp_skb_stamp_now(skbuff *skb) {
  tcp_send_stamp *st = tcp_skb_stamp(skb);
  st->us = (u32)div_u64(sched_clock(), 1000);
  st->ticks = tcp_time_stamp();
}
static inline u32 tcp_skb_stamp_tick(const skbuff *skb) { return tcp_skb_stamp(skb)->ticks; }

// The write queue and its send head.
static inline skbuff *tcp_write_queue_head(const sock *sk) { return skb_peek(&sk->sk_write_queue); }
static inline skbuff *tcp_write_queue_tail(const sock *sk) {
  skbuff *t = sk->sk_write_queue.prev;
  return t == (const skbuff *)&sk->sk_write_queue ? nullptr : t;
}
static inline bool tcp_skb_is_last(const sock *sk, const skbuff *skb) {
  return skb->next == (const skbuff *)&sk->sk_write_queue;
}
static inline skbuff *tcp_write_queue_next(const sock *sk, const skbuff *skb) {
  return tcp_skb_is_last(sk, skb) ? nullptr : skb->next;
}
static inline skbuff *tcp_write_queue_prev(const sock *sk, const skbuff *skb) {
  return skb->prev == (const skbuff *)&sk->sk_write_queue ? nullptr : skb->prev;
}

// Arms the write timer for an event kind; the delay is capped at the
// largest retransmission timeout.
static inline void tcp_arm_write_timer(sock *sk, int what, unsigned long when) {
  inet_csk_reset_xmit_timer(sk, what, when, TCP_RTO_MAX);
}

// The acceptable sequence for a segment without data: SND.NXT, unless the
// peer shrank its window below it.
static inline u32 tcp_acceptable_seq(const tcp_sock *tp) {
  u32 right = tp->snd_una + tp->snd_wnd;
  return before(right, tp->snd_nxt) ? right : tp->snd_nxt;
}

// Sets up a control segment's block: no payload, one segment.
void tcp_init_control_segment(skbuff *skb, u32 seq, u8 flags);
