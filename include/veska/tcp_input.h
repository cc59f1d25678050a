// TCP input: what happens to a segment of a connection once the receive
// path has found its socket. ESTABLISHED segments go through header
// prediction (one 32-bit compare for in-order pure ACKs and data) or the
// slow path; the slow-path checks (PAWS, sequence acceptability, resets
// and SYNs answered by challenge ACKs) are shared with the state machine
// of the other states. ACK processing cleans the write queue, updates the
// peer's window, feeds the RTT estimator and re-arms the retransmission
// timer. The state machine completes active and simultaneous opens and
// makes the closing transitions; `tcp_fin` reacts to an in-order FIN.
//
// Everything here runs with the socket lock held: in softirq context when
// no process owns the socket, or from the backlog when one does.
#pragma once
#include <veska/types.h>

struct sock;
struct skbuff;
struct tcp_sock;
struct tcphdr;
struct request_sock;
struct dst_entry;

// The ACK flags (FLAG_*) and the SACK pass state are tcp_recovery.h's.

// The header word at bytes 12-15 (data offset, flags, window) with PSH
// and the reserved bits masked off, as header prediction compares it.
constexpr u32 TCP_PRED_FLAGS_MASK = 0xF0F7FFFF;
constexpr u32 TCP_PRED_ACK = 0x00100000;
// The aligned timestamp option: NOP, NOP, kind 8, length 10.
constexpr u32 TCP_TSOPT_ALIGNED = 0x0101080A;

// Established-state receive. The buffer is always consumed; `len` is the
// TCP header plus payload.
void tcp_rcv_established(sock *sk, skbuff *skb, const tcphdr *th, u32 len);
// The slow-path checks shared with the other synchronised states; false
// means the buffer was consumed (dropped or answered).
bool tcp_segment_validate(sock *sk, skbuff *skb, const tcphdr *th);
// True when a duplicate or challenge ACK to this out-of-window segment
// must be suppressed. The time cell is the caller's: a full socket's last
// out-of-window ACK time, a time-wait socket's or a request's own.
bool tcp_oow_ack_limited(const skbuff *skb, u32 *last_oow_ack_time);
bool tcp_oow_interval_check(u32 *last_oow_ack_time);
// A challenge ACK, limited per socket and host-wide per second.
void tcp_challenge_ack_send(sock *sk, const skbuff *skb);
// An accepted reset: the error for the state, the report, `tcp_done`.
void tcp_reset_received(sock *sk);
// TS.Recent := the last received timestamp value, stamped with wall time.
void tcp_ts_recent_store(tcp_sock *tp);
// Completes the checksum; nonzero when it is bad.
[[nodiscard]] int tcp_checksum_verify_user(sock *sk, skbuff *skb);
// Pushes pending data when there is a send head, then lets waiting writers
// know about freed send space.
void tcp_send_check(sock *sk);
// Re-arms header prediction when nothing forbids it: an empty
// out-of-order queue, an open receive window, receive memory below the
// buffer and no urgent data pending.
void tcp_fast_path_check(sock *sk);

// The process-wide challenge-ACK budget: the second it belongs to and the
// challenge ACKs still allowed in it.
extern u32 tcp_challenge_timestamp;
extern u32 tcp_challenge_count;

// ACK processing: 1 for a new ACK or a duplicate of SND.UNA, 0 for one
// older than SND.UNA within the last largest window, -1 for an ACK of
// unsent data or one older than that window (then challenged).
[[nodiscard]] int tcp_ack_process(sock *sk, const skbuff *skb, int flag);
// The RTT estimator: samples in microseconds.
void tcp_srtt_update(sock *sk, long mrtt_us);
void tcp_rto_compute(sock *sk);
void tcp_min_rtt_track(sock *sk, u32 rtt_us);
// The RTT sample of a completed passive handshake (request may be null).
void tcp_synack_rtt_sample(sock *sk, const request_sock *req);
void tcp_rto_rearm(sock *sk);
void tcp_write_space_check(sock *sk);
void tcp_sndbuf_grow(sock *sk);
// A write-queue buffer leaves the socket's accounting and is freed.
void tcp_wmem_free_skb(sock *sk, skbuff *skb);
void tcp_pacing_rate_set(sock *sk);
// The initial congestion window: the route's metric when set, else 10,
// at most the window clamp.
[[nodiscard]] u32 tcp_initial_cwnd(const tcp_sock *tp, const dst_entry *dst);

// The receive state machine of every state but ESTABLISHED and
// TIME-WAIT: 0 when the segment was consumed, nonzero when the caller
// must answer it with a reset and free it.
[[nodiscard]] int tcp_rcv_state_process(sock *sk, skbuff *skb);
// An in-order FIN, from data queueing.
void tcp_fin(sock *sk);
// The common end of an active open (the SYN-ACK, or a repaired connect
// with no buffer).
void tcp_connect_complete(sock *sk, const skbuff *skb);
