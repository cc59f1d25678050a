// The IPsec packet path: output lookups against the policies (decisions
// kept in the flow cache), bundles of transformation routes, the input and
// output engines with the packet's security path, the inbound check, and
// the per-family registries the IPv4 and IPv6 glue fill in.
#pragma once
#include <veska/dst.h>
#include <veska/route.h>

struct net_device;
struct notifier_block;
struct xfrm_dst;
struct net_protocol;
struct kmem_cache;

// Lookup flags.
constexpr int XFRM_LOOKUP_ICMP = 1, XFRM_LOOKUP_QUEUE = 2, XFRM_LOOKUP_KEEP_DST_REF = 4;
// Route flags of bundle entries besides the core's and IPv4's.
constexpr u16 DST_XFRM_TUNNEL = 0x0080, DST_XFRM_QUEUE = 0x0100;
// Sockets in this state are connection requests not yet accepted.
constexpr u8 TCP_NEW_SYN_RECV_STATE = 12;

struct xfrm_policy_family_ops {
  u16 family;
  dst_ops *dst_ops;  // the bundle route template
  void (*garbage_collect)(net_namespace *net);
  dst_entry *(*dst_lookup)(net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                           const xfrm_address *daddr);
  int (*get_saddr)(net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr);
  void (*decode_session)(skbuff *skb, void *fl, int reverse);
  int (*get_tos)(const void *fl);
  int (*init_path)(xfrm_dst *path, dst_entry *dst, int nfheader_len);
  int (*fill_dst)(xfrm_dst *xdst, net_device *dev, const void *fl);
  dst_entry *(*blackhole_route)(net_namespace *net, dst_entry *orig);
};

[[nodiscard]] int xfrm_policy_register_afinfo(xfrm_policy_family_ops *afinfo);
int xfrm_policy_unregister_afinfo(xfrm_policy_family_ops *afinfo);
xfrm_policy_family_ops *xfrm_policy_family_get(unsigned family);

dst_entry *xfrm_lookup(net_namespace *net, dst_entry *dst_orig, const void *fl, const sock *sk, int flags);
dst_entry *xfrm_lookup_route(net_namespace *net, dst_entry *dst_orig, const void *fl, const sock *sk, int flags);
int __xfrm_route_forward(skbuff *skb, u16 family);
int __xfrm_decode_session(skbuff *skb, void *fl, unsigned family, int reverse);
xfrm_policy *xfrm_policy_lookup_main(net_namespace *net, const void *fl, u16 family, u8 dir);
xfrm_policy *xfrm_socket_policy_lookup(const sock *sk, int dir, const void *fl, u16 family);
int xfrm_policies_expand(xfrm_policy **pols, int *num_pols, int *num_xfrms);
flow_cache_object *xfrm_bundle_flow_resolve(net_namespace *net, const void *fl, u16 family, u8 dir,
                                            flow_cache_object *oldflo, void *ctx);

// A route of a bundle: one transformation each, the last one's child the
// ordinary route to the last transformation's destination. Room is left
// for either family's route record.
constexpr unsigned XFRM_DST_ROUTE_SPACE = 192;
struct xfrm_dst {
  union {
    dst_entry dst;
    ip_dst rt;
    u8 route_space[XFRM_DST_ROUTE_SPACE];
  } u;
  dst_entry *route;  // the underlying route
  flow_cache_object flo;
  xfrm_policy *pols[2];
  int num_pols;
  int num_xfrms;  // head: states; placeholder: the policies' count, -1 blocking
  u32 xfrm_genid;
  u32 policy_genid;
  u32 route_mtu_cached;
  u32 child_mtu_cached;
  u32 route_cookie;
  u32 path_cookie;
};
static_assert(sizeof(ip_dst) <= XFRM_DST_ROUTE_SPACE);
static_assert(__builtin_offsetof(xfrm_dst, u) == 0);
static inline xfrm_dst *dst_to_xfrm_dst(dst_entry *dst) { return reinterpret_cast<xfrm_dst *>(dst); }

xfrm_dst *xfrm_bundle_resolve_create(xfrm_policy **pols, int num_pols, const void *fl, u16 family,
                                     dst_entry *dst_orig);
struct xfrm_lookup_ctx {
  dst_entry *dst_orig;
  int flags;
};
xfrm_dst *xfrm_bundle_placeholder(net_namespace *net, xfrm_lookup_ctx *ctx, const void *fl, int num_xfrms,
                                  u16 family);
bool xfrm_bundle_valid(xfrm_dst *first);
dst_entry *xfrm_bundle_check(dst_entry *dst, u32 cookie);
unsigned xfrm_bundle_advmss(const dst_entry *dst);
unsigned xfrm_bundle_mtu(const dst_entry *dst);
dst_entry *xfrm_bundle_negative_advice(dst_entry *dst);
void xfrm_bundle_link_failure(skbuff *skb);
neighbour *xfrm_bundle_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr);
flow_cache_object *xfrm_bundle_cache_get(flow_cache_object *flo);
bool xfrm_bundle_cache_check(flow_cache_object *flo);
void xfrm_bundle_cache_delete(flow_cache_object *flo);
void xfrm_dst_ifdown(dst_entry *dst, net_device *dev);
void xfrm_garbage_collect(net_namespace *net);
void xfrm_garbage_collect_later(net_namespace *net);
int xfrm_netdev_event(notifier_block *nb, unsigned long event, void *ptr);
int xfrm_bundle_queue_output(net_namespace *net, sock *sk, skbuff *skb);
void xfrm_policy_queue_timer(unsigned long data);
// The bundle object cache and the device notifier: made once at start-up.
void xfrm_bundle_setup();
kmem_cache *xfrm_dst_cache_get();

// ---- Security paths ----
struct secpath {
  int refcnt;  // atomic; the packet buffer core reads it as the first word
  int len;
  xfrm_state *xvec[XFRM_MAX_DEPTH];
};
static inline secpath *skb_secpath(const skbuff *skb) { return (secpath *)skb->security_path; }
secpath *secpath_dup(secpath *src);
void __secpath_destroy(secpath *sp);
// Gives the packet a security path of its own; false without memory.
bool xfrm_secpath_private(skbuff *skb);
void xfrm_secpath_setup();

// ---- Input and output ----
struct xfrm_input_family_ops {
  unsigned family;
  module *owner;
  int (*callback)(skbuff *skb, u8 protocol, int err);
};
[[nodiscard]] int xfrm_input_register_afinfo(xfrm_input_family_ops *afinfo);
int xfrm_input_unregister_afinfo(xfrm_input_family_ops *afinfo);

int xfrm_input(skbuff *skb, int nexthdr, be32 spi, int encap_type);
int xfrm_input_resume(skbuff *skb, int nexthdr);
int xfrm_prepare_input(xfrm_state *x, skbuff *skb);
int xfrm_packet_spi_seq(skbuff *skb, int nexthdr, be32 *spi, be32 *seq);
int xfrm_output(sock *sk, skbuff *skb);
int xfrm_output_resume(skbuff *skb, int err);
int xfrm_inner_extract_output(xfrm_state *x, skbuff *skb);
void xfrm_local_error(skbuff *skb, int mtu);
// The inner mode for traffic of another family through a state whose
// selector names none (protocol 4 or 41).
xfrm_mode_handler *xfrm_ip2inner_mode(xfrm_state *x, int ipproto);

// ---- The inbound check ----
int __xfrm_policy_check(sock *sk, int dir, skbuff *skb, u16 family);
// The caller rule: whether the check must run at all.
bool xfrm_policy_check_needed(const sock *sk, int dir, const skbuff *skb);
static inline int xfrm_policy_check(sock *sk, int dir, skbuff *skb, u16 family) {
  return !xfrm_policy_check_needed(sk, dir, skb) || __xfrm_policy_check(sk, dir, skb, family);
}
int xfrm_template_accept(const xfrm_policy_template *tmpl, const secpath *sp, int start, u16 family);
bool xfrm_state_fits_template(const xfrm_policy_template *tmpl, const xfrm_state *x, u16 family);
flow_cache_object *xfrm_policy_flow_resolve(net_namespace *net, const void *fl, u16 family, u8 dir,
                                            flow_cache_object *oldflo, void *ctx);

// The selector ports of a flow's transport part: ports, ICMP type and
// code, or GRE key halves, by protocol.
void xfrm_flow_ports(u8 proto, const void *uli, be16 *sport, be16 *dport);

// ---- IPv4 ----
struct xfrm4_proto_handler {
  int (*handler)(skbuff *skb);
  int (*input_handler)(skbuff *skb, int nexthdr, be32 spi, int encap_type);
  int (*cb_handler)(skbuff *skb, int err);
  int (*err_handler)(skbuff *skb, u32 info);
  xfrm4_proto_handler *next;
  int priority;
};
int xfrm4_rcv(skbuff *skb);
int xfrm4_rcv_encap(skbuff *skb, int nexthdr, be32 spi, int encap_type);
int xfrm4_rcv_cb(skbuff *skb, u8 protocol, int err);
int xfrm4_prepare_output(xfrm_state *x, skbuff *skb);
int xfrm4_protocol_register(xfrm4_proto_handler *handler, unsigned char protocol);
int xfrm4_protocol_deregister(xfrm4_proto_handler *handler, unsigned char protocol);
void xfrm4_protocol_init();
int xfrm4_esp_in_udp_receive(sock *sk, skbuff *skb);
void xfrm4_setup();
void xfrm4_flow_from_packet(skbuff *skb, void *fl, int reverse);
int xfrm4_flow_tos(const void *fl);
int xfrm4_extract_out(xfrm_state *x, skbuff *skb);
int xfrm4_output_hooked(net_namespace *net, sock *sk, skbuff *skb);
// Installs a protocol record; replaceable so that tests can make it fail.
extern int (*xfrm4_add_protocol)(const net_protocol *prot, unsigned protocol);
