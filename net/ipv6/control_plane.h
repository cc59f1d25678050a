// The datagram-building and socket entry points ICMPv6 calls. Each is weak
// until the component that owns it is built; every caller tests it and,
// without it, takes the path a host without that component takes (no reply
// is built, no socket to tell).
#pragma once
#include <veska/flow6.h>
#include <veska/addrconf.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/skbuff.h>

struct net_namespace;
struct sock;
struct fib6_config;
struct ip6_dst;

// Datagram building.
using ip6_getfrag_t = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);
__weak int ip6_append_data(sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen, int hlimit,
                           int tclass, ipv6_tx_opts *opt, flow6 *fl6, dst_entry *dst, unsigned flags, int dontfrag);
__weak int ip6_push_pending_frames(sock *sk);
__weak void ip6_flush_pending_frames(sock *sk);

// Sockets that hear errors and echo replies.
__weak bool ping_rcv(skbuff *skb);
__weak void ping_err(skbuff *skb, int offset, u32 info);
__weak void raw6_deliver_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int inner_offset, be32 info);

// The route entry of a lookup result: the IPv6 fields after the core's.
static inline ip6_dst *ip6_dst_of(dst_entry *dst) { return (ip6_dst *)dst; }

