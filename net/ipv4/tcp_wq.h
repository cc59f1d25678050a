// Walking a TCP socket's write queue: sent buffers run from the head up to
// the send head (the first unsent buffer, or none).
#pragma once
#include <veska/sock.h>
#include <veska/tcp.h>

static inline skbuff *tcp_wq_head(const sock *sk) { return skb_peek(&sk->sk_write_queue); }
static inline skbuff *tcp_wq_send_head(const sock *sk) { return sk->sk_send_head; }
// The buffer after skb, or none at the queue's end.
static inline skbuff *tcp_wq_next(const sock *sk, const skbuff *skb) {
  skbuff *n = skb->next;
  return n == (const skbuff *)&sk->sk_write_queue ? nullptr : n;
}
static inline skbuff *tcp_wq_prev(const sock *sk, const skbuff *skb) {
  skbuff *p = skb->prev;
  return p == (const skbuff *)&sk->sk_write_queue ? nullptr : p;
}
static inline bool tcp_wq_is_tail(const sock *sk, const skbuff *skb) {
  return skb->next == (const skbuff *)&sk->sk_write_queue;
}
// The sent part: from skb up to (not including) the send head.
#define tcp_wq_for_each_sent_from(skb, sk) \
  for (; (skb) && (skb) != tcp_wq_send_head(sk); (skb) = tcp_wq_next((sk), (skb)))
#define tcp_wq_for_each_sent(skb, sk) \
  for ((skb) = tcp_wq_head(sk); (skb) && (skb) != tcp_wq_send_head(sk); (skb) = tcp_wq_next((sk), (skb)))

static inline bool tcp_is_sack(const tcp_sock *tp) { return tp->rx_opt.sack_ok & TCP_SACK_SEEN; }
static inline bool tcp_is_fack(const tcp_sock *tp) { return tp->rx_opt.sack_ok & TCP_FACK_ENABLED; }
static inline bool tcp_is_reno(const tcp_sock *tp) { return !tcp_is_sack(tp); }
// A buffer's segment length: its length when it is one segment.
static inline u32 tcp_skb_seglen(const skbuff *skb) {
  return tcp_skb_pcount(skb) == 1 ? skb->len : (u32)tcp_skb_mss(skb);
}
