// TCP congestion control: the pluggable window policy. An algorithm is a
// constant operations record registered on `tcp_ca_list`, whose first entry
// is the default for new sockets. Every TCP socket points at one record,
// holds a module reference on it and owns the connection socket's 64-byte
// private area for it. Loss recovery decides when the window shrinks or may
// grow; the record decides by how much.
//
// Locking: changes to the list (register, unregister, default, allowed
// flags) are serialised by the list lock; lookups and assignment walk it
// under RCU, and unregistration waits for a grace period before the record
// may go. The flag bits of a record change in place.
#pragma once
#include <veska/list.h>
#include <veska/sysctl.h>
#include <veska/types.h>

struct sock;
struct tcp_sock;
struct module;

constexpr int TCP_CA_NAME_MAX = 16;

// Record flags.
constexpr u32 TCP_CONG_ALLOWED = 0x1;     // unprivileged sockets may select it
constexpr u32 TCP_CONG_NEEDS_ECN = 0x2;   // its sockets send ECT(0)

// Congestion states (the connection socket's 6-bit icsk_ca_state).
constexpr u8 TCP_CA_OPEN = 0, TCP_CA_DISORDER = 1, TCP_CA_CWR = 2, TCP_CA_RECOVERY = 3, TCP_CA_LOSS = 4;

// Events passed to cwnd_event.
constexpr u32 TCP_CA_EV_TX_START = 0;      // data sent while nothing was in flight
constexpr u32 TCP_CA_EV_CWND_RESTART = 1;  // window restarted after idle
constexpr u32 TCP_CA_EV_COMPLETE_CWR = 2;  // a reduction (CWR or Recovery) ended
constexpr u32 TCP_CA_EV_LOSS = 3;          // retransmission timeout
constexpr u32 TCP_CA_EV_ECN_NO_CE = 4;     // in-order ECN data without a mark (needs-ECN only)
constexpr u32 TCP_CA_EV_ECN_IS_CE = 5;     // congestion-experienced mark (needs-ECN only)
constexpr u32 TCP_CA_EV_DELAYED_ACK = 6;   // a delayed ACK was scheduled
constexpr u32 TCP_CA_EV_NON_DELAYED_ACK = 7;  // an ACK went out at once

// in_ack_event flags.
constexpr u32 TCP_CA_ACK_SLOWPATH = 0x1, TCP_CA_ACK_WIN_UPDATE = 0x2, TCP_CA_ACK_ECE = 0x4;

// The operations record, 19 words in this order.
struct tcp_congestion_ops {
  list_head list;  // on tcp_ca_list
  u32 key;         // never 0 once registered; route metrics store it
  u32 flags;
  void (*init)(sock *sk);
  void (*release)(sock *sk);
  u32 (*ssthresh)(sock *sk);                         // required
  void (*cong_avoid)(sock *sk, u32 ack, u32 acked);  // required
  void (*set_state)(sock *sk, u8 new_state);
  void (*cwnd_event)(sock *sk, u32 ev);
  void (*in_ack_event)(sock *sk, u32 flags);
  u32 (*undo_cwnd)(sock *sk);
  void (*pkts_acked)(sock *sk, u32 num_acked, s32 rtt_us);
  size_t (*get_info)(sock *sk, u32 ext, int *attr, void *info);
  char name[TCP_CA_NAME_MAX];
  module *owner;
};
static_assert(sizeof(tcp_congestion_ops) == 19 * 4);
static_assert(__builtin_offsetof(tcp_congestion_ops, name) == 14 * 4);

// Registered records; the head is the default.
extern list_head tcp_ca_list;
// The built-in algorithm, always registered: the fallback of assignment.
extern tcp_congestion_ops tcp_reno;

// Registry. Registration gives 0, -22 (ssthresh or cong_avoid missing) or
// -17 (a zero or duplicate key).
[[nodiscard]] int tcp_register_congestion_control(tcp_congestion_ops *ops);
void tcp_unregister_congestion_control(tcp_congestion_ops *ops);
tcp_congestion_ops *tcp_ca_lookup(const char *name);
// As tcp_ca_lookup; a miss by a caller with CAP_NET_ADMIN asks for module
// "tcp_<name>" and looks again.
tcp_congestion_ops *tcp_ca_lookup_load(const char *name);
tcp_congestion_ops *tcp_ca_lookup_key(u32 key);
// The key of a route metric set by name (0: none; *ecn_ca untouched then).
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca);
// Copies the name of the record with `key` into buf (16 bytes); null if none.
char *tcp_ca_get_name_by_key(u32 key, char *buf);

// Per socket.
void tcp_ca_assign(sock *sk);    // creation, or a child without a route preference
void tcp_ca_start(sock *sk);     // the connection became established
void tcp_ca_release(sock *sk);   // destruction, or before a change
// TCP_CONGESTION: 0, -1 (route-fixed, or a restricted record without
// privilege), -2 (no such algorithm) or -16 (its module is going away).
[[nodiscard]] int tcp_ca_set_for_socket(sock *sk, const char *name);
// Raises a congestion event on the socket's algorithm.
void tcp_ca_event(sock *sk, u32 ev);

// Default and allowed list (the net/ipv4 settings).
[[nodiscard]] int tcp_ca_set_default(const char *name);  // 0 or -2
void tcp_ca_get_default(char *buf);                      // 16 bytes
void tcp_ca_list_available(char *buf, size_t size);
void tcp_ca_list_allowed(char *buf, size_t size);
[[nodiscard]] int tcp_ca_set_allowed(char *names);  // 0, -2 (unknown name, nothing changed) or -12

// The sysctl handlers of "tcp_congestion_control",
// "tcp_available_congestion_control" and "tcp_allowed_congestion_control".
int proc_tcp_congestion_control(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_tcp_available_congestion_control(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_tcp_allowed_congestion_control(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);

// Helpers for algorithms. tcp_slow_start grows the window by `acked` up to
// the slow-start threshold and returns what is left for additive increase.
u32 tcp_slow_start(tcp_sock *tp, u32 acked);
// Whether the window is in use enough to be grown: in slow start while it
// is below twice the largest flight of this window, else the
// congestion-window-limited flag.
bool tcp_is_cwnd_limited(const sock *sk);
void tcp_cong_avoid_ai(tcp_sock *tp, u32 w, u32 acked);
void tcp_reno_cong_avoid(sock *sk, u32 ack, u32 acked);
u32 tcp_reno_ssthresh(sock *sk);
