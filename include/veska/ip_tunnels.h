// What IP-in-IP style tunnel drivers share: sending inside a new outer
// IPv4 header, stripping an outer header on receive, the offload state of
// an encapsulated packet, tunnel device statistics, tunnel endpoints as
// lightweight-tunnel state of routes, and the GRE header and offload.
// No tunnel device lives in the kernel itself: loadable drivers call these.
#pragma once
#include <veska/dst.h>
#include <veska/fib_rules.h>
#include <veska/ip.h>
#include <veska/jump_label.h>
#include <veska/netdevice.h>
#include <veska/skbuff.h>
#include <veska/types.h>

struct sock;
struct ip_dst;

// Encapsulation attributes nested in a route's encapsulation attribute,
// for type 2 (IP) and type 4 (IP6).
enum : int {
  LWTUNNEL_IP_UNSPEC,
  LWTUNNEL_IP_ID,   // 64 bits
  LWTUNNEL_IP_DST,  // 32 bits; IP6: 16 bytes
  LWTUNNEL_IP_SRC,  // 32 bits; IP6: 16 bytes
  LWTUNNEL_IP_TTL,  // 8 bits; IP6: hop limit
  LWTUNNEL_IP_TOS,  // 8 bits; IP6: traffic class
  LWTUNNEL_IP_FLAGS,  // 16 bits
  LWTUNNEL_IP_MAX = LWTUNNEL_IP_FLAGS
};

// A state's tunnel information sits in its private data.
static inline ip_tunnel_info *lwt_tun_info(lwtunnel_state *lws) { return (ip_tunnel_info *)lws->data; }

extern const lwtunnel_encap_ops ip_tunnel_lwt_ops, ip6_tunnel_lwt_ops;
// Start-up (the last step of inet_init): the operations of both types.
void ip_tunnel_lwt_init();

// Users that need tunnel metadata collected on receive (policy rules that
// match a tunnel id).
extern static_key ip_tunnel_metadata_users;
void ip_tunnel_need_metadata();
void ip_tunnel_unneed_metadata();

// Sends `skb` (its route `rt` attached, the caller's reference moving in)
// inside a 20-byte outer header; the inner length, or 0 when output failed
// for a reason other than congestion.
int iptunnel_xmit(sock *sk, ip_dst *rt, skbuff *skb, be32 src, be32 dst, u8 proto, u8 tos, u8 ttl, be16 df,
                  bool xnet);
// Strips a `hdr_len`-byte outer header; 0 or -ENOMEM.
[[nodiscard]] int iptunnel_pull_header(skbuff *skb, int hdr_len, be16 inner_proto);
// A transmit-mode route answering received tunnel metadata, or none.
metadata_dst *iptunnel_metadata_reply(metadata_dst *md, gfp_t flags);
// Prepares the offload state of a packet about to be encapsulated: the
// packet, or an error pointer after freeing it.
skbuff *iptunnel_handle_offloads(skbuff *skb, bool csum_help, int gso_type_mask);

// Per-processor counts of a tunnel device, kept where `lstats` points.
struct pcpu_sw_netstats {
  u64 rx_packets;
  u64 rx_bytes;
  u64 tx_packets;
  u64 tx_bytes;
  unsigned syncp;  // odd while a writer updates the four
};
rtnl_link_stats64 *ip_tunnel_get_stats64(net_device *dev, rtnl_link_stats64 *tot);

// GRE (IP protocol 47, IPPROTO_GRE).

constexpr u16 GRE_CSUM = 0x8000, GRE_ROUTING = 0x4000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000, GRE_VERSION = 0x0007;
struct gre_base_hdr {
  be16 flags;
  be16 protocol;
};
static_assert(sizeof(gre_base_hdr) == 4);
// 4 bytes, and 4 more per present checksum or key.
static inline unsigned gre_header_len(u16 flags) {
  return sizeof(gre_base_hdr) + ((flags & GRE_CSUM) ? 4 : 0) + ((flags & GRE_KEY) ? 4 : 0);
}

skbuff *gre_gso_segment(skbuff *skb, netdev_features_t features);
skbuff **gre_gro_receive(skbuff **head, skbuff *skb);
int gre_gro_complete(skbuff *skb, int nhoff);
