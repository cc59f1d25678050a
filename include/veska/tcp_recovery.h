// TCP loss recovery: the sender's reaction to signs of loss. The five
// congestion states (tcp_cong.h), the state machine run for every dubious
// ACK, fast recovery with proportional rate reduction, the Loss state of a
// retransmission timeout with F-RTO, CWR for ECN and local congestion, and
// the undo of reductions that proved spurious. Beside it, the SACK
// scoreboard that tags the write queue from the peer's SACK blocks and
// measures reordering, and RACK, which marks segments lost by the send time
// of the latest delivered one.
//
// Everything here runs with the socket lock held, from ACK processing or the
// socket's timers.
#pragma once
#include <veska/tcp.h>
#include <veska/types.h>

// ACK flags, accumulated while one ACK is processed.
constexpr int FLAG_DATA = 0x0001;              // the segment carries data
constexpr int FLAG_WIN_UPDATE = 0x0002;        // the send window was updated
constexpr int FLAG_DATA_ACKED = 0x0004;        // new data was acknowledged
constexpr int FLAG_RETRANS_DATA_ACKED = 0x0008;
constexpr int FLAG_SYN_ACKED = 0x0010;         // our SYN was acknowledged
constexpr int FLAG_DATA_SACKED = 0x0020;       // new data was SACKed
constexpr int FLAG_ECE = 0x0040;               // the ACK echoed congestion
constexpr int FLAG_LOST_RETRANS = 0x0080;      // a retransmission was found lost
constexpr int FLAG_SLOWPATH = 0x0100;
constexpr int FLAG_ORIG_SACK_ACKED = 0x0200;   // never-retransmitted data below the recovery point
constexpr int FLAG_SND_UNA_ADVANCED = 0x0400;
constexpr int FLAG_DSACKING_ACK = 0x0800;      // the ACK carried a D-SACK
constexpr int FLAG_SACK_RENEGING = 0x2000;     // the queue head is SACKed but not acknowledged
constexpr int FLAG_UPDATE_TS_RECENT = 0x4000;
constexpr int FLAG_ACKED = FLAG_DATA_ACKED | FLAG_SYN_ACKED;                      // 0x0014
constexpr int FLAG_NOT_DUP = FLAG_DATA | FLAG_WIN_UPDATE | FLAG_ACKED;            // 0x0017
constexpr int FLAG_FORWARD_PROGRESS = FLAG_ACKED | FLAG_DATA_SACKED;              // 0x0034
constexpr int FLAG_CA_ALERT = FLAG_DATA_SACKED | FLAG_ECE;                        // 0x0060

// The state of one SACK pass, made on the stack for each ACK.
struct tcp_sack_tag_state {
  s32 flag;
  u32 reord;       // index of the lowest newly SACKed or acknowledged never-resent segment
  s32 fack_count;
  // Send stamps of the first and last newly SACKed segments; 0 when none.
  tcp_send_stamp first_sackt;
  tcp_send_stamp last_sackt;
};

// Derived counts, read on every ACK and every send.
static inline u32 tcp_left_out(const sock *sk) { return tcp_sk(sk)->sacked_out + tcp_sk(sk)->lost_out; }
static inline u32 tcp_packets_in_flight(const sock *sk) {
  return tcp_sk(sk)->packets_out - tcp_left_out(sk) + tcp_sk(sk)->retrans_out;
}
// The threshold to remember before a reduction: ssthresh in CWR or
// Recovery, else max(ssthresh, 3/4 of the window).
u32 tcp_current_ssthresh(const sock *sk);
// Stores a new congestion state, telling the algorithm first.
void tcp_ca_state_set(sock *sk, u8 state);

// The state machine for a dubious ACK (`acked` segments newly acknowledged).
void tcp_recovery_step(sock *sk, int acked, u32 prior_unsacked, bool is_dupack, int flag);
void tcp_enter_cwr(sock *sk);  // ECE or local congestion
void tcp_recovery_enter(sock *sk, bool ece_ack);
void tcp_cwnd_reduction_begin(sock *sk);
void tcp_prr_reduce(sock *sk, u32 prior_unsacked, bool fast_rexmit, int flag);
void tcp_loss_enter(sock *sk);              // retransmission timeout
void tcp_simple_retransmit(sock *sk);       // after a path-MTU reduction
void tcp_early_retransmit_resume(sock *sk); // pending event 4 expired
void tcp_loss_probe_ack(sock *sk, u32 ack, int flag);
void tcp_retrans_counters_clear(sock *sk);
void tcp_segment_mark_lost(sock *sk, skbuff *skb);
void tcp_retransmit_hint_adjust(sock *sk, skbuff *skb);
bool tcp_echo_precedes(const sock *sk, u32 t);
bool tcp_retrans_pending(const sock *sk);
void tcp_ca_settle_open(sock *sk);
void tcp_cwnd_undo(sock *sk, bool unmark_loss);
bool tcp_recovery_undo(sock *sk);
bool tcp_loss_undo(sock *sk, bool frto_undo);
void tcp_scoreboard_mark_lost(sock *sk, bool fast_rexmit);
void tcp_mark_head_segments_lost(sock *sk, int packets, bool head_only);

// SACK scoreboard. Returns the ACK flags found (FLAG_DATA_SACKED,
// FLAG_ORIG_SACK_ACKED, FLAG_DSACKING_ACK).
int tcp_sack_process(sock *sk, const skbuff *ack_skb, u32 prior_snd_una, tcp_sack_tag_state *state);
void tcp_reordering_raise(sock *sk, int metric);
void tcp_fack_off(sock *sk);
void tcp_reno_reorder_check(sock *sk, int addend);  // connections without SACK
void tcp_reno_dupack_count(sock *sk);

// RACK: the record advances with each newly delivered segment's send stamp;
// in Recovery and Loss the marking pass returns how many retransmissions it
// found lost.
void tcp_rack_advance(sock *sk, tcp_send_stamp sent, u8 sacked);
int tcp_rack_mark_lost(sock *sk);
