// Software segmentation and receive coalescing for IPv4 and its
// transports: the IPv4 packet offload the network core calls, the
// IP-in-IP, TCP and UDP offload callbacks it dispatches to through
// `inet_offloads`, and the per-port registry of UDP-tunnel offloads.
#pragma once
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>
#include <veska/types.h>

struct udp_header;
struct udp_offload;

// Start-up (right after the AF_INET family): the UDP and TCP callbacks,
// the IPv4 packet offload and IP-in-IP.
int ipv4_offload_init();

// The IPv4 packet offload's callbacks.
skbuff *ipv4_gso_segment(skbuff *skb, netdev_features_t features);
skbuff **ipv4_gro_receive(skbuff **head, skbuff *skb);
int ipv4_gro_complete(skbuff *skb, int nhoff);
skbuff **ipv4_tunnel_gro_receive(skbuff **head, skbuff *skb);
int ipv4_tunnel_gro_complete(skbuff *skb, int nhoff);

// Whether the device segments the buffer's kind itself (the type bits as
// feature bits), and a segment's software checksum from its transport
// header on, the payload's sum already in the segmentation block.
bool skb_gso_offloadable(const skbuff *skb, netdev_features_t features);
u16 gso_make_checksum(skbuff *skb, u32 res);

// TCP (protocol 6). The protocol-neutral forms serve IPv6 too.
int tcp_v4_offload_register();
skbuff *tcp4_segment_offload(skbuff *skb, netdev_features_t features);
skbuff *tcp_segment_offload(skbuff *skb, netdev_features_t features);
skbuff **tcp4_coalesce_receive(skbuff **head, skbuff *skb);
skbuff **tcp_coalesce_receive(skbuff **head, skbuff *skb);
int tcp4_coalesce_complete(skbuff *skb, int thoff);
int tcp_gro_complete(skbuff *skb);

// UDP (protocol 17): fragmentation offload and UDP tunnels.
int udpv4_offload_init();
skbuff *udp4_ufo_fragment(skbuff *skb, netdev_features_t features);
skbuff *udp_tunnel_segment(skbuff *skb, netdev_features_t features, bool is_ipv6);
skbuff **udp4_gro_receive(skbuff **head, skbuff *skb);
skbuff **udp_tunnel_gro_receive(skbuff **head, skbuff *skb, udp_header *uh);
int udp4_gro_complete(skbuff *skb, int nhoff);
int udp_tunnel_gro_complete(skbuff *skb, int nhoff);

// A tunnel driver's callbacks for the packets of one UDP port.
struct udp_offload_callbacks {
  skbuff **(*gro_receive)(skbuff **head, skbuff *skb, struct udp_offload *uoff);
  int (*gro_complete)(skbuff *skb, int nhoff, struct udp_offload *uoff);
};
struct udp_offload {
  be16 port;  // network order
  u8 ipproto;  // the inner IP protocol number
  udp_offload_callbacks callbacks;
};

// 0 or -ENOMEM; the newest registration of a port is found first.
[[nodiscard]] int udp_add_offload(udp_offload *uo);
// Returns once the entry is unlinked; it is freed after a grace period.
void udp_del_offload(udp_offload *uo);
