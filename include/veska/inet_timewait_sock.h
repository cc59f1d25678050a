// Time-wait sockets: the small record that replaces an actively closed
// connection in the established table, keeps its four-tuple occupied and
// answers late segments until its timer removes it.
//
// References of a hashed time-wait socket: one for the established chain,
// one for the bind bucket, one for the timer, and the creator's, which it
// drops at once; lookups take their own.
#pragma once
#include <veska/inet_hashtables.h>
#include <veska/sock.h>
#include <veska/timer.h>
#include <veska/types.h>

// The time-wait sockets of one family and the limit on their number.
struct inet_timewait_death_row {
  int tw_count;  // atomic: scheduled time-wait sockets
  inet_hashinfo *hashinfo;
  int sysctl_tw_recycle;      // "tcp_tw_recycle"
  int sysctl_max_tw_buckets;  // "tcp_max_tw_buckets"
};
extern inet_timewait_death_row tcp_death_row;

struct inet_timewait_sock {
  sock_common tw_common;
  // The kind-dependent words.
  inet_timewait_death_row *tw_dr;
  u32 tw_rcv_nxt;  // TCP's next expected receive sequence
  u32 tw_snd_nxt;  // and next send sequence
  int tw_timeout;  // ticks: the length a re-arm uses
  u8 tw_substate;  // FIN-WAIT-2 (5) or TIME-WAIT (6)
  u8 tw_rcv_wscale;
  be16 tw_sport;
  // transparent (second most significant bit), IPv6 flow label (20 bits), TOS
  u32 tw_flags;
  wheel_timer tw_timer;
  inet_bind_bucket *tw_tb;
};
static_assert(offsetof(inet_timewait_sock, tw_common) == 0);
#define tw_refcnt tw_common.sk_refcnt
#define tw_daddr tw_common.sk_daddr
#define tw_rcv_saddr tw_common.sk_rcv_saddr
#define tw_dport tw_common.sk_dport
#define tw_num tw_common.sk_num
#define tw_family tw_common.sk_family
#define tw_state tw_common.sk_state
#define tw_hash tw_common.sk_hash
#define tw_bound_dev_if tw_common.sk_bound_dev_if
#define tw_prot tw_common.sk_prot
#define tw_cookie tw_common.sk_cookie

constexpr u32 TW_TRANSPARENT = 0x40000000, TW_FLOWLABEL_SHIFT = 10, TW_FLOWLABEL_MASK = 0xfffff, TW_TOS_MASK = 0xff;
static inline u8 tw_tos(const inet_timewait_sock *tw) { return tw->tw_flags & TW_TOS_MASK; }
static inline bool tw_transparent(const inet_timewait_sock *tw) { return tw->tw_flags & TW_TRANSPARENT; }

static inline inet_timewait_sock *inet_twsk(const sock *sk) { return (inet_timewait_sock *)sk; }
static inline sock *tw_to_sk(inet_timewait_sock *tw) { return (sock *)tw; }

// TCP's time-wait socket.
struct tcp_timewait_sock {
  inet_timewait_sock tw_sk;
  u32 tw_rcv_wnd;
  u32 tw_ts_offset;
  u32 tw_ts_recent;
  u32 tw_last_oow_ack_time;  // jiffies
  long tw_ts_recent_stamp;   // wall-clock seconds; 0 = no timestamp seen
};
static_assert(sizeof(void *) != 4 || sizeof(tcp_timewait_sock) == 184);
static inline tcp_timewait_sock *tcp_twsk(const sock *sk) { return (tcp_timewait_sock *)sk; }

inet_timewait_sock *inet_twsk_alloc(const sock *sk, inet_timewait_death_row *dr, int state);
void __inet_twsk_schedule(inet_timewait_sock *tw, int timeo, bool rearm);
static inline void inet_twsk_schedule(inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, false); }
static inline void inet_twsk_reschedule(inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }
void __inet_twsk_hashdance(inet_timewait_sock *tw, sock *sk, inet_hashinfo *hashinfo);
void inet_twsk_bind_detach(inet_timewait_sock *tw, inet_hashinfo *hashinfo);
void inet_twsk_remove(inet_timewait_sock *tw);
void inet_twsk_timer_fire(unsigned long data);
void inet_twsk_deschedule_put(inet_timewait_sock *tw);
void inet_twsk_put(inet_timewait_sock *tw);
// The release at a count of 0: destructor, cache, module reference.
void inet_twsk_free(inet_timewait_sock *tw);
void inet_twsk_purge(inet_hashinfo *hashinfo, inet_timewait_death_row *dr, int family);
// Frees every time-wait socket of the family now: for a transport going
// away whose cache holds them.
void inet_twsk_purge_family(inet_hashinfo *hashinfo, int family);

// TCP's time-wait operations.
extern timewait_sock_ops tcp_timewait_sock_ops;
void tcp_twsk_destructor(sock *sk);
