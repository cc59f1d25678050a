// TCP's receive side after validation: placing payload in order into the
// receive queue (or straight into a waiting reader), before RCV.NXT as a
// duplicate, or above it into the out-of-order queue; the SACK and D-SACK
// blocks the next ACKs carry; what the receiver learns from arriving data
// (receive MSS estimate, ACK timeout estimate, quick-ACK mode, receiver
// RTT, receive-buffer tuning, the offered-window ceiling, ECN marks,
// urgent data); the choice between an immediate and a delayed ACK; and
// the receive budget: shrinking the window ceiling, collapsing queued
// data into compact buffers and, last, dropping the out-of-order queue.
//
// All of it runs with the socket's bottom-half lock held (softirq, or the
// owner's backlog processing).
#pragma once
#include <veska/types.h>

struct sock;
struct skbuff;
struct skb_queue;
struct sock_msg;
struct tcp_sock;
struct tcphdr;

// Quick-ACK mode never grants more than this many immediate ACKs.
constexpr unsigned TCP_MAX_QUICKACKS = 16;
// The ACK timeout estimate's floor and the delayed-ACK maximum (ticks).
constexpr unsigned TCP_ATO_MIN = 4;
constexpr unsigned TCP_DELACK_MAX = 20;
// The smallest receive MSS estimate, and the 536-byte default it starts from.
constexpr unsigned TCP_MIN_MSS = 88;
constexpr unsigned TCP_MIN_RCVMSS = 536;
// Payload bytes of one rewritten buffer while collapsing: a page less the
// shared-information area.
constexpr unsigned TCP_COLLAPSE_CHUNK = 3904;
// Room a received buffer needs besides its payload, for the receive-buffer
// sizing of the autotuning rules.
constexpr unsigned TCP_RCVMEM_OVERHEAD = 688;

// Queueing.
void tcp_data_enqueue(sock *sk, skbuff *skb);
// 1 when the payload was merged into the queue's last buffer (the caller
// frees skb, keeping its fragments when *fragstolen).
int tcp_rcv_queue_tail(sock *sk, skbuff *skb, int hdrlen, bool *fragstolen);
bool tcp_rcv_coalesce(sock *sk, skbuff *to, skbuff *from, bool *fragstolen);

// What arriving data teaches the receiver.
void tcp_data_arrival_note(sock *sk, skbuff *skb);
void tcp_ecn_mark_check(sock *sk, const skbuff *skb);
void tcp_quickack_grant(sock *sk);
// Quick-ACK mode entry: a grant, ping-pong off, the ACK timeout at its floor.
void tcp_enter_quickack_mode(sock *sk);
// Quick-ACK mode: the route asks for it, or ACKs remain granted outside ping-pong mode.
bool tcp_in_quickack_mode(sock *sk);
void tcp_rcv_ssthresh_grow(sock *sk, const skbuff *skb);

// ACK scheduling and the blocks the next ACK reports.
void tcp_ack_now_or_delay(sock *sk, bool ofo_possible);
void tcp_dupack_send(sock *sk, const skbuff *skb);
void tcp_dsack_record(sock *sk, u32 start, u32 end);
void tcp_dsack_widen(sock *sk, u32 start, u32 end);

void tcp_urgent_process(sock *sk, skbuff *skb, const tcphdr *th);

// Receiver RTT (×8, ticks) and receive-buffer autotuning.
void tcp_rcv_rtt_sample(tcp_sock *tp, u32 sample, bool win_dep);
void tcp_rcv_space_tune(sock *sk);
void tcp_rcv_space_init(sock *sk);
void tcp_initialize_rcv_mss(sock *sk);

// Repair mode: queues size bytes of the message as received data.
[[nodiscard]] int tcp_repair_rcvq_fill(sock *sk, sock_msg *msg, size_t size);

// The receive budget: 0 when size bytes may be charged for skb, -1 when
// the segment must be dropped (after pruning failed to make room).
[[nodiscard]] int tcp_rcv_mem_reserve(sock *sk, skbuff *skb, unsigned size);
// True when the out-of-order queue held buffers (now freed).
bool tcp_ofo_purge(sock *sk);
void tcp_collapse_range(sock *sk, skb_queue *list, skbuff *head, skbuff *tail, u32 start, u32 end);
skbuff *tcp_collapse_drop_one(sock *sk, skbuff *skb, skb_queue *list);
