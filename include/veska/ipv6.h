// IPv6 on the wire and in a packet's control block: the fixed header and
// the extension headers, the address tests the packet path needs, the
// flow key of route lookups, and the receive path with its 256-slot
// protocol and offload tables.
#pragma once
#include <veska/byteorder.h>
#include <veska/compiler.h>
#include <veska/flow6.h>
#include <veska/inet_frag.h>
#include <veska/netdevice.h>
#include <veska/protocol.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/types.h>

struct net_namespace;
struct sock;
struct inet6_device;

// Next-header values the packet path knows by name.
// The smallest link MTU the protocol allows.
constexpr unsigned IPV6_MIN_MTU = 1280;
constexpr u8 NEXTHDR_HOP = 0, NEXTHDR_TCP = 6, NEXTHDR_UDP = 17, NEXTHDR_IPV6 = 41, NEXTHDR_ROUTING = 43,
             NEXTHDR_FRAGMENT = 44, NEXTHDR_GRE = 47, NEXTHDR_ESP = 50, NEXTHDR_AUTH = 51, NEXTHDR_ICMP = 58,
             NEXTHDR_NONE = 59, NEXTHDR_DEST = 60, NEXTHDR_UDPLITE = 136;

// The fixed header (network order throughout).
struct ipv6hdr {
  be32 vtc_flow;  // version 4 bits, traffic class 8, flow label 20
  be16 payload_len;
  u8 nexthdr;
  u8 hop_limit;
  in6_addr saddr;
  in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40);
static_assert(__builtin_offsetof(ipv6hdr, nexthdr) == 6);
static_assert(__builtin_offsetof(ipv6hdr, daddr) == 24);

static inline ipv6hdr *ipv6_hdr(const skbuff *skb) { return (ipv6hdr *)skb_network_header(skb); }

// A received header is where the MAC stored it: on a MAC whose buffers must
// start on a word (AR7161's), two bytes past a word boundary, under the
// 14-byte link header. A word load of its fields there traps and is done
// over by the unaligned-access handler, a few hundred instructions each;
// the packet path reads the fields it tests through these, as halfwords.
struct [[gnu::packed, gnu::aligned(2)]] ipv6_addr_u16 {
  in6_addr a;
};
static inline in6_addr ipv6_addr_read(const in6_addr *a) { return ((const ipv6_addr_u16 *)a)->a; }
// An address's first halfword: one that is not 0 settles every test of a
// special address but the multicast and link-local ones.
static inline u16 ipv6_addr_hw0(const in6_addr *a) { return be16_to_cpu(*(const be16 *)a); }
static inline u32 ipv6_hdr_vtc_flow(const ipv6hdr *h) {
  const be16 *p = (const be16 *)h;
  return (u32)be16_to_cpu(p[0]) << 16 | be16_to_cpu(p[1]);
}
static inline u8 ipv6_hdr_version(const ipv6hdr *h) { return ((const u8 *)h)[0] >> 4; }
static inline u8 ipv6_get_dsfield(const ipv6hdr *h) { return (u8)(be32_to_cpu(h->vtc_flow) >> 20); }
// The flow label bits, in network order.
static inline be32 ip6_flowlabel(const ipv6hdr *h) { return cpu_to_be32(be32_to_cpu(h->vtc_flow) & IPV6_FLOWLABEL_MASK); }

// Hop-by-hop and destination options: the two-byte start of either.
struct ipv6_opt_hdr {
  u8 nexthdr;
  u8 hdrlen;  // 8-byte units after the first 8
};
static_assert(sizeof(ipv6_opt_hdr) == 2);
static inline unsigned ipv6_optlen(const ipv6_opt_hdr *h) { return (h->hdrlen + 1u) << 3; }

struct ipv6_rt_hdr {
  u8 nexthdr;
  u8 hdrlen;
  u8 type;
  u8 segments_left;
};
static_assert(sizeof(ipv6_rt_hdr) == 4);

// The type-0 routing header sent from transmit options: the intermediate
// hops follow the reserved word.
struct rt0_hdr {
  ipv6_rt_hdr rt_hdr;
  u32 reserved;
  in6_addr addr[0];
};
static_assert(sizeof(rt0_hdr) == 8);

struct frag_hdr {
  u8 nexthdr;
  u8 reserved;
  be16 frag_off;  // offset in 8-byte units (top 13 bits), more-fragments bit 0
  be32 identification;
};
static_assert(sizeof(frag_hdr) == 8);
constexpr u16 IP6_MF = 0x0001, IP6_OFFSET = 0xfff8;

// Only the start matters to the walkers: its length counts 4-byte units.
struct ip_auth_hdr {
  u8 nexthdr;
  u8 hdrlen;
};
static inline unsigned ipv6_authlen(const ipv6_opt_hdr *h) { return (h->hdrlen + 2u) << 2; }

// Option types the receive path acts on.
constexpr u8 IPV6_TLV_PAD1 = 0, IPV6_TLV_PADN = 1, IPV6_TLV_ROUTERALERT = 5, IPV6_TLV_JUMBO = 0xc2;

// Address tests on the wire form. The classification of addresses with
// their scopes belongs to the address records; these are the few bit tests
// a header check needs.
static inline bool ipv6_addr_is_multicast(const in6_addr *a) { return a->s6_addr[0] == 0xff; }
static inline unsigned ipv6_addr_mc_scope(const in6_addr *a) { return a->s6_addr[1] & 0x0f; }
static inline bool ipv6_addr_any(const in6_addr *a) {
  return (a->s6_addr32[0].raw | a->s6_addr32[1].raw | a->s6_addr32[2].raw | a->s6_addr32[3].raw) == 0;
}
static inline bool ipv6_addr_loopback(const in6_addr *a) {
  return (a->s6_addr32[0].raw | a->s6_addr32[1].raw | a->s6_addr32[2].raw) == 0 &&
         a->s6_addr32[3].raw == cpu_to_be32(1).raw;
}
// ::ffff:0:0/96, an IPv4 peer seen through a dual-stack socket.
static inline bool ipv6_addr_v4mapped(const in6_addr *a) {
  return (a->s6_addr32[0].raw | a->s6_addr32[1].raw) == 0 && a->s6_addr32[2].raw == cpu_to_be32(0x0000ffff).raw;
}
static inline bool ipv6_addr_linklocal(const in6_addr *a) {
  return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}
static inline bool ipv6_addr_equal(const in6_addr *a, const in6_addr *b) {
  return ((a->s6_addr32[0].raw ^ b->s6_addr32[0].raw) | (a->s6_addr32[1].raw ^ b->s6_addr32[1].raw) |
          (a->s6_addr32[2].raw ^ b->s6_addr32[2].raw) | (a->s6_addr32[3].raw ^ b->s6_addr32[3].raw)) == 0;
}
constexpr unsigned IPV6_ADDR_SCOPE_NODELOCAL = 1, IPV6_ADDR_SCOPE_LINKLOCAL = 2;

// The IPv6 part of a packet's control block, zeroed when a packet enters
// IPv6. Offsets count from the network header; 0 is "none".
struct ip6_skb_cb {
  u32 iif;
  be16 ra;        // router-alert value, valid with IP6SKB_ROUTERALERT
  u16 dst0;       // destination options before a routing header
  u16 srcrt;      // routing header
  u16 dst1;       // destination options after the routing header (or the only ones)
  u16 lastopt;    // last option header processed
  u16 nhoff;      // the next-header byte naming the header being processed
  u16 flags;      // IP6SKB_*
  u16 frag_max_size;  // largest fragment of a reassembled packet, else 0
};
static_assert(sizeof(ip6_skb_cb) == 20);
static_assert(sizeof(ip6_skb_cb) <= sizeof(((skbuff *)nullptr)->control_block));
constexpr u16 IP6SKB_XFRM_TRANSFORMED = 0x01, IP6SKB_FORWARDED = 0x02, IP6SKB_REROUTED = 0x04,
              IP6SKB_ROUTERALERT = 0x08, IP6SKB_FRAGMENTED = 0x10, IP6SKB_HOPBYHOP = 0x20;
static inline ip6_skb_cb *IP6CB(const skbuff *skb) { return (ip6_skb_cb *)skb->control_block; }

// An upper-protocol receive handler. `handler` returns 0 (consumed or
// dropped), a negative value (dropped) or a positive value: the handler
// advanced the packet to the next header and set the next-header offset,
// deliver it again.
struct ip6_proto_handler {
  void (*early_demux)(skbuff *skb);
  int (*handler)(skbuff *skb);
  // An ICMPv6 error about a packet of this protocol.
  void (*err_handler)(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info);
  u32 flags;  // INET6_PROTO_*
};
// No IPsec policy check on delivery; a transport, not an extension header.
constexpr u32 INET6_PROTO_NOPOLICY = 0x01, INET6_PROTO_FINAL = 0x02;
// An offload entry for an extension header that segmentation and
// coalescing step over.
constexpr u32 INET6_PROTO_GSO_EXTHDR = 0x01;

extern const ip6_proto_handler *inet6_protos[256];
extern const net_offload *inet6_offloads[256];
static inline const ip6_proto_handler *inet6_protocol_get(u8 value) {
  return __atomic_load_n(&inet6_protos[value], __ATOMIC_ACQUIRE);
}
static inline const net_offload *inet6_offload_get(u8 value) {
  return __atomic_load_n(&inet6_offloads[value], __ATOMIC_ACQUIRE);
}
// 0, or -1 when the slot already holds a handler.
[[nodiscard]] int inet6_add_protocol(const ip6_proto_handler *prot, unsigned char value);
// 0, or -1 when the slot did not hold this handler; returns after a grace
// period either way, so the record may be freed.
int inet6_del_protocol(const ip6_proto_handler *prot, unsigned char value);
[[nodiscard]] int inet6_add_offload(const net_offload *prot, unsigned char value);
int inet6_del_offload(const net_offload *prot, unsigned char value);

// Receive: the handler of link-layer protocol 0x86DD. 1 when the packet was
// dropped here, else what the pre-routing hook or the route's input returns.
int ipv6_packet_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
int ip6_input_route_finish(net_namespace *net, sock *sk, skbuff *skb);
// The input function of local routes.
int ip6_deliver_local(skbuff *skb);
int ip6_deliver_upper(net_namespace *net, sock *sk, skbuff *skb);
// The input function of multicast routes.
int ip6_multicast_input(skbuff *skb);
extern packet_handler ipv6_packet_handler;

// The device's IPv6 state, when it has any.
static inline inet6_device *__in6_dev_get(const net_device *dev) { return (inet6_device *)dev->ip6_ptr; }

// Extension headers: receive and walkers.
// 1 when accepted, -1 when the packet was dropped (and freed).
int ipv6_hopopts_parse(skbuff *skb);
// Registers the handlers of 43, 60 and 59, and removes them again.
[[nodiscard]] int ipv6_exthdr_handlers_init();
void ipv6_exthdr_handlers_exit();
bool ipv6_ext_hdr(u8 nexthdr);
// The offset of the first header that is not an extension header, with its
// value in *nexthdrp; -1 at a "no next header" or a short packet. A
// non-first fragment stops the walk at the fragment header.
int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, be16 *frag_offp);
// The offset of the first option of this type in the option header at
// `offset`, else -1.
int ipv6_find_tlv(const skbuff *skb, int offset, int type);
// Flags of ipv6_find_hdr: a fragment header was passed; an authentication
// header ends a search for any upper header; a routing header with no
// segments left does not match.
constexpr int IP6_FH_F_FRAG = 0x01, IP6_FH_F_AUTH = 0x02, IP6_FH_F_SKIP_RH = 0x04;
int ipv6_find_hdr(const skbuff *skb, unsigned *offset, int target, unsigned short *fragoff, int *flags);

// ICMPv6 parameter-problem codes the packet path sends.
constexpr u8 ICMPV6_PARAMPROB = 4, ICMPV6_HDR_FIELD = 0, ICMPV6_UNK_NEXTHDR = 1, ICMPV6_UNK_OPTION = 2;

// Sets the packet's route from a lookup on its receiving device.
void ip6_route_input_packet(skbuff *skb);

// The control plane's entry points that the packet path calls.
bool inet6_device_disabled(const inet6_device *idev);
// Whether the device has joined the group and its filter lets the source
// (none: any) through.
bool ipv6_mc_device_has_group(net_device *dev, const in6_addr *group, const in6_addr *src);
// Offers the packet to the raw sockets of its protocol: true when one matched.
bool raw6_deliver(skbuff *skb, u8 nexthdr);
// MLD validation for multicast snooping: 0, -EINVAL, or -ENOMSG for a
// packet that is not MLD; the packet passed in is never freed.
int ipv6_mc_check_mld(skbuff *skb, skbuff **skb_trimmed);
// A parameter problem about the packet (ICMPv6), which is then freed.
void icmpv6_param_problem_send(skbuff *skb, u8 code, int pos);

// Output and forwarding. The route's output function and the forwarding
// route's input function; the local-out step returns 1 when the caller
// continues with the route's output.
int ip6_output_packet(net_namespace *net, sock *sk, skbuff *skb);
int ip6_finish_output_packet(net_namespace *net, sock *sk, skbuff *skb);
int ip6_neigh_output(net_namespace *net, sock *sk, skbuff *skb);
int ip6_forward_packet(skbuff *skb);
int ip6_forward_output(net_namespace *net, sock *sk, skbuff *skb);
int __ip6_local_out(net_namespace *net, sock *sk, skbuff *skb);
int ip6_local_out(net_namespace *net, sock *sk, skbuff *skb);
// Fragments a packet too long for its path, each piece through `output`;
// the packet is consumed.
int ip6_fragment_send(net_namespace *net, sock *sk, skbuff *skb, int (*output)(net_namespace *, sock *, skbuff *));
struct ipv6_tx_opts;
// Sends a transport's packet with the socket's route already attached.
int ip6_xmit(const sock *sk, skbuff *skb, flow6 *fl6, ipv6_tx_opts *opt, int tclass);
struct dst_entry;
int ip6_dst_hoplimit(dst_entry *dst);
int ip6_dst_lookup(net_namespace *net, sock *sk, dst_entry **dst, flow6 *fl6);
// A counted route or an error pointer.
dst_entry *ip6_dst_lookup_flow(const sock *sk, flow6 *fl6, const in6_addr *final_dst);
dst_entry *ip6_sk_dst_lookup_flow(sock *sk, flow6 *fl6, const in6_addr *final_dst);

// The IPv6 start-up initcall: 0 or a negative error.
int ipv6_stack_init();

// Reassembly: the queue of one datagram's fragments on the shared engine.
struct frag6_queue {
  frag_queue q;
  be32 id;
  u32 user;  // 0: local delivery, the only user
  in6_addr saddr;
  in6_addr daddr;
  int iif;  // of the last fragment received
  u16 nhoffset;  // the first fragment's byte naming the fragment header
  u8 ecn;        // ECN codepoints seen, one bit each
};
// The key of a queue lookup.
struct ip6_create_arg {
  be32 id;
  u32 user;
  const in6_addr *src;
  const in6_addr *dst;
  int iif;
  u8 ecn;
};
extern inet_frag_family ip6_frags;
extern int sysctl_ip6frag_secret_interval;
u32 ip6_frag_hash(be32 id, const in6_addr *saddr, const in6_addr *daddr);
bool ip6_frag_match(const frag_queue *q, const void *arg);
void ip6_frag_init(frag_queue *q, const void *arg);
void ip6_expire_frag_queue(net_namespace *net, frag6_queue *fq, inet_frag_family *frags);
[[nodiscard]] int ipv6_frag_setup();
void ipv6_frag_teardown();

constexpr u8 ICMPV6_TIME_EXCEED = 3, ICMPV6_EXC_FRAGTIME = 1;
// ICMPv6 errors about a received packet, through the registered sender;
// nothing before ICMPv6 has started.
void icmpv6_send(skbuff *skb, u8 type, u8 code, u32 info);

// Extension headers to send: one block, the record followed by copies of
// the headers it points to, charged to the owning socket's option memory.
struct ipv6_tx_opts {
  int refcnt;  // atomic; the block is freed after a grace period at 0
  int tot_len;  // the whole block
  u16 opt_flen;   // fragmentable: the destination options after a routing header
  u16 opt_nflen;  // hop-by-hop, destination options before the routing header, routing header
  ipv6_opt_hdr *hopopt;
  ipv6_opt_hdr *dst0opt;
  ipv6_rt_hdr *srcrt;
  ipv6_opt_hdr *dst1opt;
  deferred_callback rcu;
};
// The socket options that name one header of the block.
constexpr int IPV6_HOPOPTS = 54, IPV6_RTHDRDSTOPTS = 55, IPV6_RTHDR = 57, IPV6_DSTOPTS = 59;
// Push headers in front of the data: the pushed header takes *proto as its
// next header and *proto becomes its own value. The routing header swaps
// *daddr for its first hop.
void ipv6_push_nfrag_opts(skbuff *skb, ipv6_tx_opts *opt, u8 *proto, in6_addr **daddr);
void ipv6_push_fragmentable_opts(skbuff *skb, ipv6_tx_opts *opt, u8 *proto);
ipv6_tx_opts *ipv6_dup_options(sock *sk, ipv6_tx_opts *opt);
// A new block with one header replaced from user memory (none: removed);
// null when nothing is left, or an error pointer (-ENOBUFS, -EFAULT, -EINVAL).
ipv6_tx_opts *ipv6_opts_replace_one(sock *sk, ipv6_tx_opts *opt, int newtype, u32 newopt, int newoptlen);
ipv6_tx_opts *ipv6_fixup_options(ipv6_tx_opts *opt_space, ipv6_tx_opts *opt);
// The final destination saved in *orig while the flow routes to the first
// hop of the routing header; null without one.
in6_addr *fl6_update_dst(flow6 *fl6, const ipv6_tx_opts *opt, in6_addr *orig);

// A fragment identification for the pair, in network order; never 0.
be32 ipv6_select_ident(net_namespace *net, const in6_addr *daddr, const in6_addr *saddr);
// The same, from the packet's addresses, into its shared information.
void ipv6_proxy_select_ident(net_namespace *net, skbuff *skb);
// Where a fragment header goes: the offset past the unfragmentable headers,
// with *nexthdr at the byte naming the first fragmentable one; -EINVAL when
// the headers run past the linear data or past offset 65535.
int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr);

// Offloads: the engines step over headers whose record has
// INET6_PROTO_GSO_EXTHDR; the protocol after those pulled.
int ipv6_offload_skip_exthdrs(skbuff *skb, int proto);
skbuff *ipv6_segment_offload(skbuff *skb, netdev_features_t features);
skbuff **ipv6_coalesce_receive(skbuff **head, skbuff *skb);
int ipv6_coalesce_complete(skbuff *skb, int nhoff);
skbuff *tcp6_segment_offload(skbuff *skb, netdev_features_t features);
skbuff **tcp6_coalesce_receive(skbuff **head, skbuff *skb);
int tcp6_coalesce_complete(skbuff *skb, int thoff);
skbuff **udp6_coalesce_receive(skbuff **head, skbuff *skb);
int udp6_coalesce_complete(skbuff *skb, int nhoff);
skbuff *udp6_fragment_offload(skbuff *skb, netdev_features_t features);
int ipv6_offload_init();

// The family's own per-namespace step: the counter blocks.
[[nodiscard]] int inet6_namespace_init(net_namespace *net);
void inet6_namespace_exit(net_namespace *net);
// A device's file in "dev_snmp6": 0, -EINVAL without a device, -ENOENT
// without the directory, -ENOMEM; removal 0, -ENOENT or -EINVAL.
int snmp6_dev_file_add(inet6_device *idev);
int snmp6_dev_file_remove(inet6_device *idev);
// The statistics files' per-namespace step.
[[nodiscard]] int ipv6_stats_proc_init();
void ipv6_stats_proc_exit();

// Packet-filter checksum checks: 0 when the transport checksum after
// `dataoff` is good or not checked (a complete sum on the later hooks),
// else the folded non-zero sum; the range form checks only `len` bytes.
u16 nf_ip6_checksum(skbuff *skb, unsigned hook, unsigned dataoff, u8 protocol);
u16 nf_ip6_checksum_range(skbuff *skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol);
// A fresh output route for a local packet a hook changed: 0, the route's
// error or -ENOMEM for head room.
int ip6_route_me_harder(net_namespace *net, skbuff *skb);
// A route for a filter target; strict keeps to the flow's output interface.
int nf_ip6_route_flow(net_namespace *net, dst_entry **dst, flow6 *fl6, bool strict);
// The family's filter record and `nf_ipv6_ops`.
int ipv6_nf_glue_init();
void ipv6_nf_glue_exit();
// The "net/ipv6" settings: the global table, then the namespace's step
// ("net/ipv6", "net/ipv6/route", "net/ipv6/icmp"); the unregister undoes
// both for a start-up that unwinds.
[[nodiscard]] int ipv6_sysctl_setup();
void ipv6_sysctl_unregister();
[[nodiscard]] int ipv6_sysctl_ns_setup(net_namespace *net);
void ipv6_sysctl_ns_teardown(net_namespace *net);
// What `nf_ipv6_ops` points at once the glue is up.
struct nf_ipv6_ops_table {
  int (*chk_addr)(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict);
};
