// TCP over IPv4: the protocol record the socket layer reaches TCP through,
// the receive handler IP hands every TCP segment to (with early
// demultiplexing and the prequeue), active open, the child socket of an
// accepted connection, the resets and ACKs sent without a full socket, and
// ICMP errors about TCP segments. Also the TCP rules, shared by both
// families, for segments that reach a request or a time-wait socket, and
// the move of a closing connection into time-wait.
#pragma once
#include <veska/inet_connection_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/protocol.h>
#include <veska/request_sock.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/types.h>

struct dst_entry;
struct flow4;
struct flowi;
struct tfo_cookie;

// The protocol record, its receive handlers, and the per-family tables.
extern proto tcp_prot;
extern const net_protocol tcp_protocol;
extern request_sock_ops tcp_request_sock_ops;
extern const tcp_request_sock_af_ops tcp_request_sock_ipv4_ops;
extern const inet_csk_af_ops ipv4_specific;

// Receive.
int tcp_v4_receive(skbuff *skb);
void tcp_v4_early_demux_lookup(skbuff *skb);
int tcp_v4_do_rcv(sock *sk, skbuff *skb);
int tcp_filter(sock *sk, skbuff *skb);
bool tcp_prequeue(sock *sk, skbuff *skb);
void inet_sk_rx_dst_set(sock *sk, const skbuff *skb);

// Active open and children.
int tcp_v4_connect(sock *sk, sockaddr *uaddr, int addr_len);
sock *tcp_v4_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                           request_sock *req_unhash, bool *own_req);

// The IPv4 side of a listener's requests.
int tcp_v4_conn_request(sock *sk, skbuff *skb);
void tcp_v4_request_init(request_sock *req, const sock *sk_listener, skbuff *skb);
dst_entry *tcp_v4_route_request(const sock *sk, flowi *fl, const request_sock *req, bool *strict);
u32 tcp_v4_isn_of_segment(const skbuff *skb);
int tcp_v4_send_synack(const sock *sk, dst_entry *dst, flowi *fl, request_sock *req, tfo_cookie *foc,
                       bool attach_req);
void tcp_v4_request_send_ack(const sock *sk, skbuff *skb, request_sock *req);

// Checksums of outgoing segments.
void tcp_v4_send_check(sock *sk, skbuff *skb);
void tcp_v4_checksum_prepare(skbuff *skb, be32 saddr, be32 daddr);

// Segments sent without a full socket: resets (`sk` may be null) and the
// ACKs of requests and time-wait sockets.
void tcp_v4_send_reset_reply(const sock *sk, skbuff *skb);
void tcp_v4_send_ack_reply(skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                           int reply_flags, u8 tos);

// ICMP errors.
void tcp_v4_icmp_error(skbuff *icmp_skb, u32 info);
void tcp_req_err(sock *sk, u32 seq, bool abort);
void tcp_v4_mtu_reduced(sock *sk);

// The protocol record's operations defined here.
int tcp_v4_sock_init(sock *sk);
void tcp_v4_destroy_sock(sock *sk);
bool tcp_notsent_below_lowat(const sock *sk);

// Results of `tcp_timewait_state_process`.
enum tcp_tw_status : int {
  TCP_TW_SUCCESS = 0,  // consumed, nothing to send
  TCP_TW_RST = 1,      // answer with a reset; the time-wait socket is gone
  TCP_TW_ACK = 2,      // answer with the time-wait ACK
  TCP_TW_SYN = 3,      // a new connection may start; its ISN is in the control block
};

// Mini-sockets (both families).
tcp_tw_status tcp_timewait_state_process(inet_timewait_sock *tw, skbuff *skb, const tcphdr *th);
sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, bool fastopen);
sock *tcp_create_openreq_child(const sock *sk, request_sock *req, skbuff *skb);
void tcp_ca_openreq_child(sock *sk, const dst_entry *dst);
void tcp_openreq_init_rwin(request_sock *req, const sock *sk_listener, const dst_entry *dst);
int tcp_child_process(sock *parent, sock *child, skbuff *skb);
void tcp_enter_time_wait(sock *sk, int state, int timeo);

// The in-window test of requests and time-wait sockets: seq = s, or the
// segment overlaps [s, e), or it is empty at e.
static inline bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win) {
  if (seq == s_win) return true;
  if (after(end_seq, s_win) && before(seq, e_win)) return true;
  return seq == e_win && seq == end_seq;
}
