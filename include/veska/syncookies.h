// SYN cookies: a listener whose request queue overflowed answers SYNs
// without keeping a request. The SYN-ACK's initial sequence carries the
// peer's MSS class and a time count under a keyed hash; its timestamp
// value carries the peer's window shift and its SACK and ECN permission.
// The handshake's final ACK rebuilds the request from both.
#pragma once
#include <veska/types.h>

struct iphdr;
struct tcphdr;

// A cookie's low 24 bits carry the hashed sequence number, the top 8 its counter.
constexpr u32 COOKIEBITS = 24, COOKIEMASK = (1u << COOKIEBITS) - 1;
struct sock;
struct skbuff;
struct request_sock;
struct dst_entry;
struct net_namespace;
struct tcp_rx_options;

// The MSS classes a cookie can name, and its time count's length.
constexpr u16 SYNCOOKIE_MSS_TABLE[4] = {536, 1300, 1440, 1460};
constexpr u32 SYNCOOKIE_COUNT_TICKS = 6000;  // one count per minute
constexpr u32 SYNCOOKIE_MAX_AGE = 2;         // its own count and the next
// Cookie ACKs are examined only this long after the last overflow.
constexpr u32 SYNCOOKIE_OVERFLOW_WINDOW = 12000;
// The options in the low bits of a cookie SYN-ACK's timestamp value.
constexpr u32 TS_OPT_WSCALE_MASK = 0xf, TS_OPT_SACK = 0x10, TS_OPT_ECN = 0x20, TS_OPT_BITS = 6;

// Addresses and ports as they are stored in the headers (network order).
u32 syncookie_v4_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c);
u32 syncookie_v6_hash(const u8 *saddr, const u8 *daddr, u16 sport, u16 dport, u32 count, int c);

// The cookie for a SYN; *mssp becomes its class's MSS.
u32 __cookie_v4_init_sequence(const iphdr *iph, const tcphdr *th, u16 *mssp);
// The request operations' entry: the buffer's IPv4 and TCP headers.
u32 syncookie_v4_sequence(const skbuff *skb, u16 *mssp);
// The class MSS of a valid cookie (the ACK's acknowledgement - 1), else 0.
int __cookie_v4_check(const iphdr *iph, const tcphdr *th, u32 cookie);

u32 syncookie_timestamp_encode(const request_sock *req);
bool cookie_timestamp_decode(tcp_rx_options *opt);
bool cookie_ecn_ok(const tcp_rx_options *opt, const net_namespace *net, const dst_entry *dst);
sock *tcp_get_cookie_sock(sock *sk, skbuff *skb, request_sock *req, dst_entry *dst);
// The listener (no cookie, or no decision), a new child, or none (a valid
// cookie whose connection could not be made: drop the segment).
sock *syncookie_v4_check(sock *sk, skbuff *skb);
