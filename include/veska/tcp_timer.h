// TCP's three timers. The write timer serves retransmission, zero-window
// probes, early retransmit and tail-loss probes (the connection socket's
// pending kind chooses); the delayed-ACK timer sends the ACK that was held
// back; the keepalive timer (the socket's own) probes an idle peer and
// also ends an orphan's FIN-WAIT-2. Here are their callbacks, the
// back-off and give-up rules, and the orphan and memory abort rule.
//
// The callbacks run in softirq context. On a socket a process owns they
// only mark the work deferred (the small-queue flag bits of tcp_output.h)
// or re-arm themselves; tcp_release_cb runs the deferred handlers.
#pragma once
#include <veska/types.h>

struct sock;
struct tcp_sock;
struct request_sock;

// Local congestion retries after at most this many ticks, without back-off.
constexpr unsigned TCP_RESOURCE_PROBE_INTERVAL = 50;
// Keepalive re-arms this soon while a process owns the socket.
constexpr unsigned TCP_KEEPALIVE_BUSY_RETRY = 5;
// Retransmission-timeout bases of the give-up rule (ticks): SYN and data.
constexpr unsigned TCP_TIMEOUT_SYN_BASE = 100;
constexpr unsigned TCP_TIMEOUT_DATA_BASE = 20;
// An orphan still sending within this long is reset rather than dropped
// quietly; one idle longer counts double against the orphan limit (ticks).
constexpr unsigned TCP_ORPHAN_RECENT_SEND = 6000;
constexpr unsigned TCP_ORPHAN_IDLE_LONG = 24000;
// Queued write memory above which an orphan counts against tcp_mem.
constexpr int TCP_ORPHAN_WMEM_SLACK = 4480;
// A zero-window peer silent this long since its last ACK ends the connection.
constexpr unsigned TCP_ZERO_WINDOW_SILENCE_MAX = 12000;

// Installs the three callbacks on a new socket.
void tcp_xmit_timers_init(sock *sk);

// Timer callbacks (data: the socket's address).
void tcp_write_timer_fire(unsigned long data);
void tcp_delack_timer_fire(unsigned long data);
void tcp_keepalive_timer_fire(unsigned long data);

// The handlers proper, also run by tcp_release_cb for deferred expiries.
void tcp_write_timer_run(sock *sk);
void tcp_delack_timer_run(sock *sk);
void tcp_retransmit_timeout(sock *sk);
void tcp_zero_window_probe(sock *sk);

// The protocol's side of SO_KEEPALIVE.
void tcp_keepalive_set(sock *sk, int on);

// Give-up and abort rules.
void tcp_write_error(sock *sk);
bool tcp_retries_expired(sock *sk, unsigned boundary, unsigned timeout, bool syn_set);
bool tcp_resource_abort(sock *sk, bool do_reset);
bool tcp_orphan_memory_check(sock *sk, int shift);

// The request-socket timeout hook: TCP needs nothing there.
void tcp_syn_ack_timeout(const request_sock *req);

// Keepalive settings: the socket's own, else the system's (ticks, count).
u32 tcp_keepalive_idle(const tcp_sock *tp);
u32 tcp_keepalive_interval(const tcp_sock *tp);
u32 tcp_keepalive_probe_limit(const tcp_sock *tp);
// Ticks since the peer was last heard from (data or ACK).
u32 tcp_keepalive_elapsed(const tcp_sock *tp);
// An orphan's FIN-WAIT-2 lifetime (the socket's, else tcp_fin_timeout),
// never below 3.5 retransmission timeouts.
int tcp_fin_wait2_lifetime(const sock *sk);
