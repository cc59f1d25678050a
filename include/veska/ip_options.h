// IPv4 header options: the compiled record of a packet's, a socket's or a
// send call's options, and the calls that parse, apply, echo and strip them.
//
// A received packet's record lives in its control block (the head of
// `ip_skb_params`); its offsets count from the start of the IPv4 header.
// A socket's record is a heap block (`ip_options_rcu`) whose option bytes
// follow the record; its offsets count as if those bytes followed a 20-byte
// header, so one set of offsets serves both. The record itself,
// `ip_options_info`, is the receive path's (ip.h).
#pragma once
#include <veska/byteorder.h>
#include <veska/ip.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct skbuff;
struct net_namespace;
struct dst_entry;

// Option type bytes. Bit 7 of a type says the option is copied into every
// fragment.
constexpr u8 IPOPT_END = 0, IPOPT_NOOP = 1, IPOPT_RR = 7, IPOPT_TIMESTAMP = 68, IPOPT_LSRR = 131,
             IPOPT_CIPSO = 134, IPOPT_SSRR = 137, IPOPT_RA = 148;
constexpr u8 IPOPT_COPY = 0x80;
static constexpr bool ipopt_copied(u8 type) { return type & IPOPT_COPY; }
// Offsets inside one option.
constexpr int IPOPT_OPTVAL = 0, IPOPT_OLEN = 1, IPOPT_OFFSET = 2, IPOPT_MINOFF = 4;
// Timestamp flags (low nibble of the byte after the pointer).
constexpr u8 IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3;

// The option bytes of a socket-held record follow it.
static inline u8 *ip_options_bytes(ip_options_info *opt) { return (u8 *)(opt + 1); }
static inline const u8 *ip_options_bytes(const ip_options_info *opt) { return (const u8 *)(opt + 1); }

// A socket's options, freed after a grace period so that senders reading
// them under RCU never see them go.
struct ip_options_rcu {
  deferred_callback rcu;
  ip_options_info opt;
};

// Parses the record's option bytes: the packet's (after its 20-byte header)
// when a packet is given, else the bytes that follow the record. 0 or -22;
// with a packet an error also sends a parameter problem.
[[nodiscard]] int ip_options_compile(net_namespace *net, ip_options_info *opt, skbuff *skb);
// Acts on a received source route: 0 or -22.
[[nodiscard]] int ip_options_rcv_srr(skbuff *skb);
// Rewrites the options of a packet being forwarded.
void ip_forward_options(skbuff *skb);
// Writes socket or reply options into an outgoing header whose IHL already
// counts them.
void ip_options_write_header(skbuff *skb, ip_options_info *opt, be32 daddr, dst_entry *rt, int is_frag);
// The options of a reply to `skb`, whose compiled options are `sopt`.
[[nodiscard]] int ip_options_build_reply(ip_options_info *dopt, skbuff *skb, const ip_options_info *sopt);
// Prepares the first fragment's header so that later fragments carry only
// copied options.
void ip_options_strip_uncopied(skbuff *skb);
// Turns echoed options back into the form their sender sent.
void ip_options_revert_echo(ip_options_info *opt);
// Compile socket-supplied options into a new record (an `ip_options_rcu`)
// whose options are stored in `*slot`, freeing what it held after a grace
// period: 0, -12, -14 or -22.
[[nodiscard]] int ip_options_from_user(net_namespace *net, ip_options_info **slot, u32 user, int len);
[[nodiscard]] int ip_options_from_kernel(net_namespace *net, ip_options_info **slot, const u8 *data, int len);
// The same with the record itself stored in the slot.
[[nodiscard]] int ip_options_from_user(net_namespace *net, ip_options_rcu **slot, u32 user, int len);
[[nodiscard]] int ip_options_from_kernel(net_namespace *net, ip_options_rcu **slot, const u8 *data, int len);
// Frees a socket-held record (made by the calls above) after a grace
// period.
void ip_options_free_rcu(ip_options_info *opt);
// The timestamp option's value now: milliseconds since midnight UTC.
be32 inet_current_timestamp();
// Sets the header checksum over IHL words.
void ip_send_check(iphdr *iph);
