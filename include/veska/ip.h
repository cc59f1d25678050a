// IPv4: the header on the wire, the IPv4 view of a packet buffer's control
// block, the compiled options, and the receive and local-delivery entry
// points of the layer.
#pragma once
#include <veska/byteorder.h>
#include <veska/checksum.h>
#include <veska/skbuff.h>
#include <veska/types.h>

struct net_device;
struct net_namespace;
struct packet_handler;
struct sock;
struct dst_entry;

// Protocol numbers of the header's protocol field.
constexpr u8 IPPROTO_IP = 0, IPPROTO_ICMP = 1, IPPROTO_IGMP = 2, IPPROTO_IPIP = 4, IPPROTO_TCP = 6,
             IPPROTO_UDP = 17, IPPROTO_DCCP = 33, IPPROTO_IPV6 = 41, IPPROTO_GRE = 47, IPPROTO_ESP = 50,
             IPPROTO_AH = 51, IPPROTO_SCTP = 132, IPPROTO_MPLS = 137, IPPROTO_RAW = 255;
constexpr int IPPROTO_ICMPV6 = 58;
constexpr unsigned IPPROTO_UDPLITE = 136;
// Slots of the protocol tables: one per value of the header's protocol field.
constexpr unsigned MAX_INET_PROTOS = 256;

// The IPv4 header: version and header length share the first byte (version
// in the high nibble), the length counting 32-bit words. Options follow.
// Only 2-byte alignment is promised: a MAC that cannot offset its receive
// buffers leaves the header behind the 14-byte Ethernet header at 2 mod 4,
// where an aligned load of either address would trap on every packet.
struct [[gnu::packed, gnu::aligned(2)]] iphdr {
  u8 version_ihl;
  u8 tos;
  be16 tot_len;
  be16 id;
  be16 frag_off;  // flags (don't fragment, more fragments) and the offset in 8-byte units
  u8 ttl;
  u8 protocol;
  be16 check;
  be32 saddr;
  be32 daddr;
};
static_assert(sizeof(iphdr) == 20);
static_assert(__builtin_offsetof(iphdr, frag_off) == 6);
static_assert(__builtin_offsetof(iphdr, check) == 10);
static_assert(__builtin_offsetof(iphdr, daddr) == 16);

constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1fff;
constexpr unsigned IP_MAX_OPTLEN = 40;
constexpr unsigned IP_MAX_PACKET = 65535;

static inline unsigned ip_hdr_version(const iphdr *iph) { return iph->version_ihl >> 4; }
static inline unsigned ip_hdr_ihl(const iphdr *iph) { return iph->version_ihl & 0x0f; }
static inline unsigned ip_hdr_len(const iphdr *iph) { return ip_hdr_ihl(iph) * 4u; }
static inline bool ip_is_fragment(const iphdr *iph) { return (be16_to_cpu(iph->frag_off) & (IP_MF | IP_OFFSET)) != 0; }
static inline iphdr *ip_hdr(const skbuff *skb) { return (iphdr *)skb_network_header(skb); }

// The header checksum: the one's-complement sum of `ihl` words folded and
// complemented, in host order (store it with cpu_to_be16). A correct
// header, checksum field included, gives 0.
// A header at 2 mod 4 (see iphdr) is summed in halfwords: the
// one's-complement sum is the same, and 30 halfwords cannot carry out.
static inline u16 ip_fast_csum(const void *iph, unsigned ihl) {
  u32 sum = 0;
  if (ihl == 5) {
    // The header without options, nearly every packet: its ten halfwords
    // summed without a loop, whatever the alignment.
    const u16 *h = (const u16 *)iph;
    u32 a = (u32)be16_to_cpu(be16{h[0]}) + be16_to_cpu(be16{h[1]}), b = (u32)be16_to_cpu(be16{h[2]}) + be16_to_cpu(be16{h[3]});
    a += (u32)be16_to_cpu(be16{h[4]}) + be16_to_cpu(be16{h[5]});
    b += (u32)be16_to_cpu(be16{h[6]}) + be16_to_cpu(be16{h[7]});
    a += (u32)be16_to_cpu(be16{h[8]}) + be16_to_cpu(be16{h[9]});
    return csum_fold(a + b);
  }
  if (((uintptr_t)iph & 3) == 0) {
    const u32 *w = (const u32 *)iph;
    for (unsigned i = 0; i < ihl; i++) sum = csum_add(sum, be32_to_cpu(be32{w[i]}));
  } else {
    const u16 *h = (const u16 *)iph;
    for (unsigned i = 0; i < ihl * 2; i++) sum += be16_to_cpu(be16{h[i]});
  }
  return csum_fold(sum);
}

// TOS: the ECN field is the low two bits.
constexpr u8 INET_ECN_NOT_ECT = 0, INET_ECN_ECT_1 = 1, INET_ECN_ECT_0 = 2, INET_ECN_CE = 3, INET_ECN_MASK = 3;
constexpr u8 IPTOS_TOS_MASK = 0x1e, IPTOS_PREC_INTERNETCONTROL = 0xc0;

// Options compiled from a packet's header (or held by a socket). Offsets
// count from the start of the IPv4 header; 0 means the option is absent.
struct ip_options_info {
  be32 faddr;    // first hop of a socket-held source route
  be32 nexthop;  // hop chosen when a received source route is hit
  u8 optlen;
  u8 srr;
  u8 rr;
  u8 ts;
  u8 flags;  // IPOPT_F_*
  u8 router_alert;
  u8 cipso;
  u8 __pad;
};
static_assert(sizeof(ip_options_info) == 16);
// Options with their bytes (socket-held options, replies being built): the
// option bytes padded to a multiple of 4 with zeros.
struct ip_options_data {
  ip_options_info opt;
  u8 data[IP_MAX_OPTLEN];
};
constexpr u8 IPOPT_F_STRICTROUTE = 0x80, IPOPT_F_SRR_IS_HIT = 0x40, IPOPT_F_IS_CHANGED = 0x20,
             IPOPT_F_RR_NEEDADDR = 0x10, IPOPT_F_TS_NEEDTIME = 0x08, IPOPT_F_TS_NEEDADDR = 0x04;

// The IPv4 use of the first 20 bytes of a packet's control block. Receive
// clears exactly these bytes; fragment queues, the error queue and received
// packet information use the bytes after them.
struct ip_skb_params {
  ip_options_info opt;
  u8 flags;  // IPSKB_*
  u8 __pad;
  u16 frag_max_size;  // largest fragment of a reassembled datagram, else 0
};
static_assert(sizeof(ip_skb_params) == 20);
constexpr u8 IPSKB_FORWARDED = 0x01, IPSKB_XFRM_TUNNEL_SIZE = 0x02, IPSKB_XFRM_TRANSFORMED = 0x04, IPSKB_FRAG_COMPLETE = 0x08, IPSKB_REROUTED = 0x10, IPSKB_DOREDIRECT = 0x20,
             IPSKB_FRAG_PMTU = 0x40;
static inline ip_skb_params *ip_params(const skbuff *skb) { return (ip_skb_params *)skb->control_block; }

// Receive: the handler of link-layer protocol 0x0800. 1 when the packet was
// dropped, else what the hooks and the route's input function return.
int ip_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
int ip_receive_finish(net_namespace *net, sock *sk, skbuff *skb);
// The input function of routes to this host: reassembly, local-in, raw
// sockets and the protocol handler. 0 when reassembly took the packet.
int ip_deliver_local(skbuff *skb);
int ip_deliver_local_finish(net_namespace *net, sock *sk, skbuff *skb);
// Gives a router-alert packet to the sockets on the router-alert list; true
// when one took it (the caller must not touch the packet then).
bool ip_router_alert_deliver(skbuff *skb);
// The layer's shared start-up: routes, peers, IGMP. Called by inet_init.
[[nodiscard]] int ip_layer_init();

// Reassembly users.
constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1, IP_DEFRAG_AF_PACKET = 196613;
// Queues one fragment: 0 when `skb` is now the whole datagram, else the
// buffer was taken (-150 queued, or the error that dropped it).
[[nodiscard]] int ip_defrag(net_namespace *net, skbuff *skb, u32 user);
// For callers outside the layer: the buffer itself when it is no valid
// fragment, null when it was queued, or the reassembled datagram.
skbuff *ip_check_defrag(net_namespace *net, skbuff *skb, u32 user);
// Reassembly start-up; a failure stops the system.
void ip_frag_init();
