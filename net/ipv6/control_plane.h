// The address, routing and socket entry points neighbour discovery and
// ICMPv6 call. Each is weak until the component that owns it is built;
// every caller tests it and, without it, takes the path a host without
// that component takes (no address, no route, no socket to tell).
#pragma once
#include <veska/flow6.h>
#include <veska/if_inet6.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/skbuff.h>

struct net_namespace;
struct sock;
struct fib6_config;
struct ip6_dst;

// Addresses.
__weak int ipv6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict);
__weak inet6_address *inet6_address_find(net_namespace *net, const in6_addr *addr, net_device *dev, int strict);
__weak int ipv6_link_local_get(net_device *dev, in6_addr *addr, u32 banned_flags);
__weak int ipv6_dev_get_saddr(net_namespace *net, const net_device *dev, const in6_addr *daddr, unsigned prefs,
                              in6_addr *saddr);
__weak bool anycast_address_check(net_namespace *net, const net_device *dev, const in6_addr *addr);
__weak bool anycast_source_check(net_namespace *net, const net_device *dev, const in6_addr *addr);
__weak void dad_conflict(inet6_address *ifp);
__weak void inet6_link_notify(int event, inet6_device *idev);

// Routes.
__weak dst_entry *ip6_icmp_route_alloc(net_device *dev, flow6 *fl6);
__weak dst_entry *ip6_route_output_flags(net_namespace *net, const sock *sk, flow6 *fl6, int flags);
__weak int ip6_dst_lookup(net_namespace *net, sock *sk, dst_entry **dst, flow6 *fl6);
__weak int ip6_dst_hoplimit(dst_entry *dst);
__weak void ip6_update_pmtu(skbuff *skb, net_namespace *net, be32 mtu, int oif, u32 mark);
__weak void ip6_redirect(skbuff *skb, net_namespace *net, int oif, u32 mark);
__weak void ip6_redirect_from_message(skbuff *skb, net_namespace *net, int oif, u32 mark);
__weak void ip6_routes_gateway_now_host(net_namespace *net, const in6_addr *gateway);
__weak void fib6_collect_garbage(unsigned long expires, net_namespace *net, bool force);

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

// The per-destination limiter state of the namespace's IPv6 peers, kept
// by the routing code; none while it has not made one.
static inline inet_peer_base *ipv6_peer_base(net_namespace *net) { return net->ipv6.peers; }
