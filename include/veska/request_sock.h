// Connection requests: a SYN a listener answered, waiting in the
// established table (state NEW-SYN-RECV) for the handshake's last ACK, with
// its SYN-ACK retransmission timer; and the listener's accept queue of
// requests whose child socket is ready.
//
// References of a hashed request: one for the established chain, one for
// the pending timer, one for its creator (dropped when the creator is
// done); lookups take their own. The last one frees it (`reqsk_free`).
#pragma once
#include <veska/inet_hashtables.h>
#include <veska/sock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct dst_entry;
struct flow4;
struct flowi;
struct ip_options_info;
struct tfo_cookie;
struct tcp_request_sock_af_ops;

struct request_sock {
  sock_common req_common;
  // The kind-dependent words: the listener (one reference held), the
  // receive window and its clamp offered in the SYN-ACK.
  sock *rsk_listener;
  u32 rsk_rcv_wnd;
  u32 rsk_window_clamp;
  request_sock *dl_next;  // in the accept list
  u16 mss;                // the peer's MSS clamp
  u8 num_retrans;         // SYN-ACKs resent
  u8 cookie_ts : 1, num_timeout : 7;
  u32 ts_recent;
  wheel_timer rsk_timer;
  const request_sock_ops *rsk_ops;
  sock *sk;        // the child, once queued for accept
  u32 *saved_syn;  // a 32-bit length, then the SYN's network and TCP headers
};
static_assert(offsetof(request_sock, req_common) == 0);

static inline sock *req_to_sk(request_sock *req) { return (sock *)req; }
static inline request_sock *inet_reqsk(const sock *sk) { return (request_sock *)sk; }
#define rsk_refcnt req_common.sk_refcnt

// The IPv4 request.
struct inet_request_sock {
  request_sock req;
  // snd_wscale, rcv_wscale, tstamp_ok, sack_ok, wscale_ok, ecn_ok, acked, no_srccheck
  u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
      no_srccheck : 1;
  u32 ir_mark;
  ip_options_info *opt;  // the SYN's IP options to echo, or null
  skbuff *pktopts;       // IPv6: the SYN kept for its packet options, or null
};
static inline inet_request_sock *inet_rsk(const request_sock *req) { return (inet_request_sock *)req; }
#define ir_loc_addr req.req_common.sk_rcv_saddr
#define ir_rmt_addr req.req_common.sk_daddr
#define ir_num req.req_common.sk_num
#define ir_rmt_port req.req_common.sk_dport
#define ir_iif req.req_common.sk_bound_dev_if
#define ir_cookie req.req_common.sk_cookie

// TCP's request.
struct tcp_request_sock {
  inet_request_sock req;
  const tcp_request_sock_af_ops *af_specific;
  u32 snt_synack_us;    // SYN-ACK send time: microseconds
  u32 snt_synack_tick;  // and ticks
  u8 tfo_listener;
  u32 txhash;
  u32 rcv_isn;
  u32 snt_isn;
  u32 last_oow_ack_time;
  u32 rcv_nxt;
};
static inline tcp_request_sock *tcp_rsk(const request_sock *req) { return (tcp_request_sock *)req; }

// A family's part of TCP's request handling (IPv4's is
// `tcp_request_sock_ipv4_ops`).
struct tcp_request_sock_af_ops {
  u16 mss_clamp;
  void (*init_req)(request_sock *req, const sock *sk_listener, skbuff *skb);
  u32 (*cookie_init_seq)(const skbuff *skb, u16 *mss);
  dst_entry *(*route_req)(const sock *sk, flowi *fl, const request_sock *req, bool *strict);
  u32 (*init_seq)(const skbuff *skb);
  int (*send_synack)(const sock *sk, dst_entry *dst, flowi *fl, request_sock *req, tfo_cookie *foc,
                     bool attach_req);
};

// The accept queue a listener keeps in its connection socket.
struct fastopen_queue {
  request_sock *rskq_rst_head;
  request_sock *rskq_rst_tail;
  int qlen;
  int max_qlen;
  [[no_unique_address]] spinlock_t lock;
};
struct request_sock_queue {
  u8 rskq_defer_accept;  // SYN-ACK timeouts during which a bare ACK does not complete
  u32 synflood_warned;
  int qlen;   // atomic: this listener's requests in the established table
  int young;  // atomic: those not yet timed out once
  request_sock *rskq_accept_head;
  request_sock *rskq_accept_tail;
  fastopen_queue fastopenq;
  [[no_unique_address]] spinlock_t rskq_lock;
};

void reqsk_queue_clear(request_sock_queue *queue);
static inline bool reqsk_queue_empty(const request_sock_queue *queue) { return !queue->rskq_accept_head; }
static inline int reqsk_queue_len(const request_sock_queue *queue) {
  return __atomic_load_n(&queue->qlen, __ATOMIC_RELAXED);
}
static inline int reqsk_queue_len_young(const request_sock_queue *queue) {
  return __atomic_load_n(&queue->young, __ATOMIC_RELAXED);
}
// Takes the head of the accept list (the caller has bottom halves off).
request_sock *reqsk_queue_remove(request_sock_queue *queue, sock *parent);
// A request whose timer fired for the first time is no longer young.
void reqsk_queue_removed(request_sock_queue *queue, const request_sock *req);
void reqsk_queue_added(request_sock_queue *queue);

// Life cycle.
request_sock *inet_reqsk_alloc(const request_sock_ops *ops, sock *sk_listener, bool attach_listener);
void reqsk_free(request_sock *req);
static inline void reqsk_put(request_sock *req) {
  if (__atomic_sub_fetch(&req->rsk_refcnt, 1, __ATOMIC_ACQ_REL) == 0) reqsk_free(req);
}
// The SYN-ACK timer's function (argument: the request).
void reqsk_synack_timer_fire(unsigned long data);
