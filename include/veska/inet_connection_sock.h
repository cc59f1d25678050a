// The connection socket: the part of a TCP socket that does not depend on
// sequence-space logic. A listener's accept queue and pending requests, the
// bind bucket, the retransmit and delayed-ACK timers with their pending
// event, the address-family operations that let two families share the
// TCP core, listen start and stop, accept(), cloning a listener into a
// child, destroying a socket that never reached a program, and route
// lookups for requests and children.
#pragma once
#include <veska/bottom_half.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/request_sock.h>
#include <veska/sock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct dst_entry;
struct flow4;
struct flowi;
struct tcp_congestion_ops;

// The address family's operations.
struct inet_csk_af_ops {
  int (*queue_xmit)(sock *sk, skbuff *skb, flowi *fl);
  void (*send_check)(sock *sk, skbuff *skb);
  int (*rebuild_header)(sock *sk);
  void (*sk_rx_dst_set)(sock *sk, const skbuff *skb);
  int (*conn_request)(sock *sk, skbuff *skb);
  sock *(*syn_recv_sock)(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                         request_sock *req_unhash, bool *own_req);
  u16 net_header_len;
  u16 net_frag_header_len;
  u16 sockaddr_len;
  int (*setsockopt)(sock *sk, int level, int optname, u32 optval, unsigned int optlen);
  int (*getsockopt)(sock *sk, int level, int optname, u32 optval, u32 optlen);
  void (*addr2sockaddr)(sock *sk, sockaddr *uaddr);
  bool (*bind_conflict)(const sock *sk, const inet_bind_bucket *tb, bool relax);
  void (*mtu_reduced)(sock *sk);
};

// Pending timer events (`icsk_pending`).
constexpr u8 ICSK_TIME_RETRANS = 1, ICSK_TIME_DACK = 2, ICSK_TIME_PROBE0 = 3, ICSK_TIME_EARLY_RETRANS = 4,
             ICSK_TIME_LOSS_PROBE = 5;
// Delayed-ACK pending bits (`icsk_ack.pending`).
constexpr u8 ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8;

constexpr int ICSK_CA_PRIV_SIZE = 64;
constexpr unsigned TCP_TIMEOUT_INIT = 100;   // ticks: first SYN-ACK timeout
constexpr unsigned TCP_RTO_MAX = 12000;      // ticks
constexpr unsigned TCP_RTO_MIN = 20;         // ticks

struct inet_connection_sock {
  inet_sock icsk_inet;
  request_sock_queue icsk_accept_queue;
  inet_bind_bucket *icsk_bind_hash;
  unsigned long icsk_timeout;  // when the pending event is due
  wheel_timer icsk_retransmit_timer;
  wheel_timer icsk_delack_timer;
  u32 icsk_rto;
  u32 icsk_pmtu_cookie;
  const tcp_congestion_ops *icsk_ca_ops;
  const inet_csk_af_ops *icsk_af_ops;
  unsigned int (*icsk_sync_mss)(sock *sk, u32 pmtu);
  u8 icsk_ca_state : 6, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
  u8 icsk_retransmits;
  u8 icsk_pending;
  u8 icsk_backoff;
  u8 icsk_syn_retries;
  u8 icsk_probes_out;
  u16 icsk_ext_hdr_len;
  struct {
    u8 pending;
    u8 quick;
    u8 pingpong;
    u8 blocked;
    u32 ato;
    unsigned long timeout;
    u32 lrcvtime;
    u16 last_seg_size;
    u16 rcv_mss;
  } icsk_ack;
  struct {
    int enabled;
    int search_high;
    int search_low;
    int probe_size;
    u32 probe_timestamp;
  } icsk_mtup;
  u32 icsk_user_timeout;
  u64 icsk_ca_priv[ICSK_CA_PRIV_SIZE / sizeof(u64)];
};

static inline inet_connection_sock *inet_csk(const sock *sk) { return (inet_connection_sock *)sk; }
static inline void *inet_csk_ca(const sock *sk) { return (void *)inet_csk(sk)->icsk_ca_priv; }

// Timers.
void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(sock *sk);
// The delayed-ACK kind of inet_csk_reset_xmit_timer (any other kind is
// refused with a warning).
void inet_csk_reset_other_timer(sock *sk, int what, unsigned long when);
// Arms the write timer with a pending kind (ICSK_TIME_*; the delay is
// limited to `max_when`), or the delayed-ACK timer for ICSK_TIME_DACK.
// Inline: TCP calls it at nearly every ACK and every send, always with a
// constant kind.
static inline void inet_csk_reset_xmit_timer(sock *sk, int what, unsigned long when, unsigned long max_when) {
  if (when > max_when) when = max_when;
  if (what != ICSK_TIME_RETRANS && what != ICSK_TIME_PROBE0 && what != ICSK_TIME_EARLY_RETRANS &&
      what != ICSK_TIME_LOSS_PROBE) {
    inet_csk_reset_other_timer(sk, what, when);
    return;
  }
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->icsk_pending = (u8)what;
  unsigned long expires = jiffies + when;
  icsk->icsk_timeout = expires;
  // TCP moves this expiry later at nearly every ACK and every send. A
  // pending timer due no later than the new expiry stays where it is: when
  // it runs, its handler finds the recorded expiry still ahead and re-arms
  // for it, so the event comes on the same tick as if the timer had been
  // moved. Only delays the wheel keeps exact are left so; a longer one may
  // be rounded, and the rounding depends on when the timer is queued. (The
  // delayed-ACK timer is moved every time: run early while the socket is
  // owned, its handler would mark the ACK state blocked.)
  wheel_timer *timer = &icsk->icsk_retransmit_timer;
  if (when < TIMER_EXACT_DELAY && timer->slack < 0 && timer_pending(timer) && !time_after(timer->expires, expires))
    return;
  sk_reset_timer(sk, timer, expires);
}
// Forgets a pending kind; the timer itself runs out and finds nothing due.
void inet_csk_clear_xmit_timer(sock *sk, int what);
void inet_csk_delete_keepalive_timer(sock *sk);
void inet_csk_reset_keepalive_timer(sock *sk, unsigned long timeout);
static inline void inet_csk_schedule_ack(sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }
static inline bool inet_csk_ack_scheduled(const sock *sk) {
  return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}
static inline void inet_csk_delack_init(sock *sk) {
  memset(&inet_csk(sk)->icsk_ack, 0, sizeof(inet_csk(sk)->icsk_ack));
}

void inet_csk_addr2sockaddr(sock *sk, sockaddr *uaddr);
dst_entry *inet_csk_route_req(const sock *sk, flow4 *fl4, const request_sock *req);
dst_entry *inet_csk_route_child_sock(const sock *sk, sock *newsk, const request_sock *req);
dst_entry *inet_csk_update_pmtu(sock *sk, u32 mtu);

// Children and destruction.
sock *inet_csk_clone_lock(const sock *sk, const request_sock *req, gfp_t priority);
void inet_csk_prepare_forced_close(sock *sk);
void inet_csk_destroy_sock(sock *sk);

// Listening and accepting.
int inet_csk_listen_start(sock *sk, int backlog);
void inet_csk_listen_stop(sock *sk);
sock *inet_csk_accept(sock *sk, int flags, int *err);

// Requests.
void inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req, unsigned long timeout);
sock *inet_csk_reqsk_queue_add(sock *sk, request_sock *req, sock *child);
sock *inet_csk_complete_hashdance(sock *sk, sock *child, request_sock *req, bool own_req);
void inet_csk_reqsk_queue_drop(sock *sk, request_sock *req);
void inet_csk_reqsk_queue_drop_and_put(sock *sk, request_sock *req);
int inet_rtx_syn_ack(const sock *parent, request_sock *req);
static inline int inet_csk_reqsk_queue_len(const sock *sk) {
  return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue);
}
static inline int inet_csk_reqsk_queue_young(const sock *sk) {
  return reqsk_queue_len_young(&inet_csk(sk)->icsk_accept_queue);
}
static inline bool inet_csk_reqsk_queue_is_full(const sock *sk) {
  return inet_csk_reqsk_queue_len(sk) >= (int)sk->sk_max_ack_backlog;
}
// The protocol's orphan counter (64 bits: changed with bottom halves off).
static inline void sk_orphan_count_add(const sock *sk, int delta) {
  if (!sk->sk_prot->orphan_count) return;
  bh_guard g;
  *sk->sk_prot->orphan_count += delta;
}
static inline bool sk_acceptq_is_full(const sock *sk) { return sk->sk_ack_backlog > sk->sk_max_ack_backlog; }
static inline void sk_acceptq_added(sock *sk) { sk->sk_ack_backlog++; }
static inline void sk_acceptq_removed(sock *sk) { sk->sk_ack_backlog--; }
