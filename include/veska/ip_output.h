// IPv4 output, fragmentation and forwarding: every IPv4 packet that leaves
// the host passes through here on its way to the next hop's neighbour
// entry.
//
// Local packets enter at `ip_local_out` (header already written),
// `ip_queue_xmit` (connected sockets) or `ip_build_and_send_pkt` (replies
// over a known route); forwarded packets at `ip_forward_packet`, the input
// function of forwarding routes. The route's output function
// (`ip_output_packet` or `ip_mc_output_packet`) then runs post-routing,
// picks the MTU, segments or fragments, and hands each piece to
// `ip_output_to_neighbour`.
#pragma once
#include <veska/byteorder.h>
#include <veska/ip.h>
#include <veska/types.h>

struct skbuff;
struct sock;
struct net_namespace;
struct flowi;
struct ip_options_info;

// The largest MTU an IPv4 packet can use.
constexpr unsigned IP_MAX_MTU = 0xFFFFU;
// The default unicast TTL (net.ipv4.ip_default_ttl).
constexpr int IPDEFTTL = 64;

// Queueing priority by bits 1-4 of the type of service.
extern const u8 ip_tos2prio[16];
static inline u32 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos & 0x1e) >> 1]; }

using ip_output_fn = int (*)(net_namespace *net, sock *sk, skbuff *skb);

// Finishes the header and runs local-out, then the route's output.
[[nodiscard]] int ip_local_out(net_namespace *net, sock *sk, skbuff *skb);
// As ip_local_out without the final output: 1 tells the caller to call the
// route's output itself.
[[nodiscard]] int ip_local_out_hook(net_namespace *net, sock *sk, skbuff *skb);
// The route's output function with the same arguments.
int dst_output_continue(net_namespace *net, sock *sk, skbuff *skb);
// Output functions of unicast and of multicast/broadcast routes.
int ip_output_packet(net_namespace *net, sock *sk, skbuff *skb);
int ip_mc_output_packet(net_namespace *net, sock *sk, skbuff *skb);
// Continuation of post-routing: MTU, segmentation, fragmentation.
int ip_finish_output_packet(net_namespace *net, sock *sk, skbuff *skb);
// Hands a packet to its next hop's neighbour entry: 0 or the queue's
// result, -12 or -22.
int ip_output_to_neighbour(net_namespace *net, sock *sk, skbuff *skb);
// Sends a transport segment of a connected socket: -148 without a route.
[[nodiscard]] int ip_queue_xmit(sock *sk, skbuff *skb, flowi *fl);
// Prepends an IPv4 header to a packet that has a route and sends it.
[[nodiscard]] int ip_build_and_send_pkt(skbuff *skb, const sock *sk, be32 saddr, be32 daddr,
                                        ip_options_info *opt);
// The MTU output uses for a packet (socket mode, forwarded flag, locks).
unsigned ip_skb_dst_mtu(sock *sk, const skbuff *skb);

// Fragmentation: the don't-fragment gate (-97 when the packet may not be
// split), the splitter, and the metadata every fragment inherits.
[[nodiscard]] int ip_fragment_packet(net_namespace *net, sock *sk, skbuff *skb, unsigned mtu, ip_output_fn output);
[[nodiscard]] int ip_do_fragment(net_namespace *net, sock *sk, skbuff *skb, ip_output_fn output);
void ip_fragment_copy_metadata(skbuff *to, const skbuff *from);

// Forwarding: the input function of forwarding routes and its hook
// continuation.
int ip_forward_packet(skbuff *skb);
int ip_forward_packet_finish(net_namespace *net, sock *sk, skbuff *skb);
