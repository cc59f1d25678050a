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
#include <veska/uio.h>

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
// A reply without a socket of its connection (TCP's resets and the ACKs of
// requests and time-wait sockets): the transport bytes, the pseudo-header
// sum to add, where the checksum goes, the device and the TOS.
constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;
struct ip_reply_spec {
  kvec iov[1];
  int flags;       // IP_REPLY_ARG_NOSRCCHECK: the source need not be local
  u32 csum;        // partial one's-complement sum of the pseudo header
  int csumoffset;  // the checksum field in 16-bit units from the transport header, -1 none
  int bound_dev_if;
  u8 tos;
};
// Sends the reply through a control socket (the caller holds it), echoing
// the received packet's options reversed; sent or silently dropped.
void ip_send_reply_packet(sock *sk, skbuff *skb, const ip_options_info *sopt, be32 daddr, be32 saddr,
                          const ip_reply_spec *arg, unsigned len);
// The copy callback of replies: copies and sums (always 0).
int ip_reply_copy_bits(void *from, char *to, int offset, int len, int odd, skbuff *skb);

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
