// IPv4 route entries. There is no global route cache: a routing decision is
// an `ip_dst` over the core's `dst_entry`, cached only in a FIB nexthop's
// input and output slots or in a per-destination nexthop exception, and
// made stale all at once by bumping the namespace's route generation.
// Entries that cannot be cached ride only on the packet or socket that
// asked; those on a real device are also kept on `ip_uncached_routes` so a
// disappearing device can be swapped for loopback under them.
//
// Lifetime: an entry is born with one reference and obsolete = -1. A slot
// holds its entry without a reference count of its own; replacing it frees
// the old one after a grace period. Exceptions change under one lock with
// bottom halves off and are read under RCU.
#pragma once
#include <veska/byteorder.h>
#include <veska/dst.h>
#include <veska/flow.h>
#include <veska/flow6.h>
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct fib_result;
struct fib_nexthop;
struct fib_info;
struct in_device;
struct nlmsghdr;
struct sysctl_table;
struct iphdr;

// The key of an IPv4 route lookup. It starts with the family-independent
// keys, so the policy rules walk it as a `flowi`. Lookups rewrite the
// output interface and both addresses to what they chose.
union flow4_uli {
  struct {
    be16 sport;
    be16 dport;
  } ports;
  struct {
    u8 type;
    u8 code;
  } icmpt;
  be32 gre_key;
  be32 spi;  // of ESP, AH or IP compression
};
static_assert(sizeof(flow4_uli) == 4);

struct flow4 {
  flowi_common __fl_common;
  be32 saddr;  // 0: choose
  be32 daddr;  // 0: this host
  flow4_uli uli;
};
#define flowi4_oif __fl_common.flowic_oif
#define flowi4_iif __fl_common.flowic_iif
#define flowi4_mark __fl_common.flowic_mark
#define flowi4_tos __fl_common.flowic_tos
#define flowi4_scope __fl_common.flowic_scope
#define flowi4_proto __fl_common.flowic_proto
#define flowi4_flags __fl_common.flowic_flags
#define flowi4_secid __fl_common.flowic_secid
#define flowi4_tun_key __fl_common.flowic_tun_key
#define fl4_sport uli.ports.sport
#define fl4_dport uli.ports.dport
#define fl4_icmp_type uli.icmpt.type
#define fl4_icmp_code uli.icmpt.code
#define fl4_gre_key uli.gre_key
static_assert(__builtin_offsetof(flow4, saddr) == sizeof(flowi_common));

static inline flowi *flow4_to_flowi(flow4 *fl4) { return reinterpret_cast<flowi *>(fl4); }
static inline flow4 *flowi_to_flow4(flowi *fl) { return reinterpret_cast<flow4 *>(fl); }
static inline flow6 *flowi_to_flow6(flowi *fl) { return reinterpret_cast<flow6 *>(fl); }
// Room for either family's flow key, handed to family code as a `flowi`.
union flowi_storage {
  flowi fl;
  flow4 v4;
  flow6 v6;
};

constexpr u8 FLOWI_FLAG_ANYSRC = 0x01, FLOWI_FLAG_KNOWN_NH = 0x02;
// The routing TOS bits, and the low bit that asks for an on-link route.
constexpr u8 IPTOS_RT_MASK = 0x1c, RTO_ONLINK = 0x01;
static inline u8 RT_TOS(u8 tos) { return tos & 0x1e; }
// The loopback device's index: output lookups take it as their input interface.
constexpr int LOOPBACK_IFINDEX = 1;

// Route flag bits of an entry.
constexpr u32 RTCF_LOCAL = 0x80000000, RTCF_MULTICAST = 0x20000000, RTCF_BROADCAST = 0x10000000,
              RTCF_DOREDIRECT = 0x01000000, RTCF_REDIRECTED = 0x00040000, RTCF_NOTIFY = 0x00010000;
// dst_entry flags IPv4 sets besides the core's.
constexpr u16 DST_HOST = 0x0001, DST_NOXFRM = 0x0002, DST_NOPOLICY = 0x0004;
// Obsolete value of an entry a changed exception killed.
constexpr s16 DST_OBSOLETE_KILL = -2;

struct ip_dst {
  dst_entry dst;
  int generation;  // the namespace's route generation at making
  u32 flags;       // RTCF_*
  u16 type;        // the route type of the FIB result
  u8 is_input;
  u8 uses_gateway;
  int input_ifindex;  // output entries: the interface the flow named (0: none)
  be32 gateway;       // next hop; 0: on link
  u32 pmtu;           // learned path MTU; only while dst.expires lies ahead
  u32 table_id;
  list_head uncached;
  list_head *uncached_list;  // the list the entry is on, or none
};
static_assert(__builtin_offsetof(ip_dst, dst) == 0);

static inline ip_dst *dst_to_ip_dst(dst_entry *dst) { return reinterpret_cast<ip_dst *>(dst); }

// A buffer's route reference: bit 0 set means attached without a count.
static inline dst_entry *skb_dst(const skbuff *skb);
static inline ip_dst *skb_ip_dst(const skbuff *skb);
static inline void skb_dst_set(skbuff *skb, dst_entry *dst);
static inline void skb_dst_set_noref(skbuff *skb, dst_entry *dst);
static inline bool skb_dst_is_noref(const skbuff *skb);

extern dst_ops ip_dst_ops;
extern dst_ops ip_blackhole_dst_ops;

// Entries and input routing.
[[nodiscard]] int ip_route_input_noref(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev);
ip_dst *ip_dst_alloc(net_device *dev, u32 flags, u16 type, bool nopolicy, bool noxfrm, bool will_cache);
void ip_route_set_nexthop(ip_dst *rt, be32 daddr, const fib_result *res, struct nh_exception *fnhe, fib_info *fi,
                          u16 type, u32 itag);
bool ip_route_cache_in_nexthop(fib_nexthop *nh, ip_dst *rt);
void ip_route_add_uncached(ip_dst *rt);
void ip_route_flush_device(net_device *dev);
bool ip_route_cache_valid(const ip_dst *rt);
dst_entry *ip_route_check(dst_entry *dst, u32 cookie);
unsigned ip_route_mtu(const dst_entry *dst);
unsigned ip_route_default_advmss(const dst_entry *dst);
void ip_route_destroy(dst_entry *dst);
void ip_route_free_deferred(deferred_callback *head);
// Frees an entry a cache slot held (slots hold no count of their own): at
// once when nothing references it, else through the core's garbage. For
// owners of slots that are already past a grace period (a nexthop freed).
void ip_route_release_cached(ip_dst *rt);
neighbour *ip_route_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr);
int ip_route_input_only_output(net_namespace *net, sock *sk, skbuff *skb);
int ip_route_error_input(skbuff *skb);

// Output routes.
ip_dst *__ip_route_output_key_hash(net_namespace *net, flow4 *fl4, int mp_hash);
static inline ip_dst *ip_route_output_key(net_namespace *net, flow4 *fl4) {
  return __ip_route_output_key_hash(net, fl4, -1);
}
ip_dst *ip_route_output_flow(net_namespace *net, flow4 *fl4, const sock *sk);
// Whether an output entry was made without route information: an entry
// made with it either sits in a next hop's or an exception's slot (no
// DST_NOCACHE) or names its gateway or its destination as the next hop.
static inline bool ip_route_output_standalone(const ip_dst *rt) {
  return (rt->dst.flags & DST_NOCACHE) && !rt->gateway.raw;
}
ip_dst *ip_route_connect_lookup(flow4 *fl4, be32 dst, be32 src, u8 tos, int oif, u8 protocol, be16 sport, be16 dport,
                                sock *sk);
ip_dst *ip_route_new_ports(flow4 *fl4, ip_dst *rt, be16 orig_sport, be16 orig_dport, be16 sport, be16 dport,
                           sock *sk);
dst_entry *ip_route_blackhole(net_namespace *net, dst_entry *dst_orig);

// Nexthop exceptions: what was learned about one destination behind a
// nexthop (a path MTU, a redirected first hop), with its own cached routes.
struct nh_exception {
  nh_exception *next;  // in the bucket's chain; read under RCU
  int generation;      // the namespace's exception generation at setting
  be32 daddr;
  u32 pmtu;
  be32 gateway;
  unsigned long expires;  // 0: none
  ip_dst *input_route;
  ip_dst *output_route;
  unsigned long stamp;
  deferred_callback rcu;
};
struct nh_exception_bucket {
  nh_exception *chain;
};
constexpr unsigned NH_EXCEPTION_HASH_SHIFT = 11, NH_EXCEPTION_HASH_SIZE = 1u << NH_EXCEPTION_HASH_SHIFT;
constexpr int NH_EXCEPTION_RECLAIM_DEPTH = 5;

nh_exception *nh_exception_find(fib_nexthop *nh, be32 daddr);
void nh_exception_update(fib_nexthop *nh, be32 daddr, be32 gw, u32 pmtu, unsigned long expires);
void nh_exception_delete(fib_nexthop *nh, be32 daddr);
bool nh_exception_bind(ip_dst *rt, nh_exception *fnhe, be32 daddr);
void nh_exception_fill_route(ip_dst *rt, nh_exception *fnhe);
void nh_exception_flush_routes(nh_exception *fnhe);
// Frees a nexthop's whole exception table (the nexthop is going away).
void nh_exception_free_table(fib_nexthop *nh);

void ip_route_apply_pmtu(ip_dst *rt, flow4 *fl4, u32 mtu);
void ipv4_update_pmtu(skbuff *skb, net_namespace *net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_redirect(skbuff *skb, net_namespace *net, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_redirect(skbuff *skb, sock *sk);
void ip_route_update_pmtu_op(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu);
void ip_route_redirect_op(dst_entry *dst, sock *sk, skbuff *skb);
void ip_route_send_redirect(skbuff *skb);
dst_entry *ip_route_negative_advice(dst_entry *dst);
void ip_route_link_failure(skbuff *skb);
void ip_route_flow_from_header(flow4 *fl4, const sock *sk, const iphdr *iph, int oif, u8 tos, u8 prot, u32 mark);
void ip_route_flow_from_packet(flow4 *fl4, const sock *sk, const skbuff *skb);
void ip_route_flow_from_socket(flow4 *fl4, const sock *sk);

// Generations, settings, get-route and start-up.
void ip_route_flush_cache(net_namespace *net);
void ip_route_multicast_event(in_device *in_dev);
int ip_route_flush_sysctl(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos);
void ip_route_get_source(u8 *addr, skbuff *skb, ip_dst *rt);
int ip_rtm_get_route(skbuff *in_skb, nlmsghdr *nlh);
int ip_route_fill_message(net_namespace *net, be32 dst, be32 src, u32 table_id, flow4 *fl4, skbuff *skb, u32 portid,
                          u32 seq, int event, int nowait, unsigned flags);
void ip_route_init();
void ip_route_sysctl_register();

static inline int ip_route_generation(const net_namespace *net);
static inline int ip_exception_generation(const net_namespace *net);

// The "net/ipv4/route" settings.
extern int ip_rt_gc_thresh;
extern int ip_rt_max_size;
extern int ip_rt_gc_min_interval;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;
extern int ip_rt_min_advmss;

// Inline bodies that need the namespace record.
#include <veska/net_namespace.h>
#include <veska/skbuff.h>

// Address classes, on the address in network order.
static inline bool ipv4_is_multicast(be32 a) { return (be32_to_cpu(a) & 0xf0000000) == 0xe0000000; }
static inline bool ipv4_is_local_multicast(be32 a) { return (be32_to_cpu(a) & 0xffffff00) == 0xe0000000; }
static inline bool ipv4_is_lbcast(be32 a) { return a.raw == 0xffffffffu; }
static inline bool ipv4_is_zeronet(be32 a) { return (be32_to_cpu(a) & 0xff000000) == 0; }
static inline bool ipv4_is_loopback(be32 a) { return (be32_to_cpu(a) & 0xff000000) == 0x7f000000; }

static inline dst_entry *skb_dst(const skbuff *skb) { return (dst_entry *)(skb->route_ref & ~1ul); }
static inline ip_dst *skb_ip_dst(const skbuff *skb) { return dst_to_ip_dst(skb_dst(skb)); }
static inline bool skb_dst_is_noref(const skbuff *skb) { return (skb->route_ref & 1) && skb->route_ref != 1; }
// The interface a received packet counts as arriving on: its input route's
// when that names one, else the device's.
static inline int skb_route_iif(const skbuff *skb) {
  ip_dst *rt = skb_ip_dst(skb);
  return rt && rt->input_ifindex ? rt->input_ifindex : skb->input_ifindex;
}
// Both take over whatever reference the caller has: the counted form one
// count, the uncounted form none (only inside an RCU read section).
static inline void skb_dst_set(skbuff *skb, dst_entry *dst) { skb->route_ref = (unsigned long)dst; }
static inline void skb_dst_set_noref(skbuff *skb, dst_entry *dst) { skb->route_ref = (unsigned long)dst | 1; }
static inline int ip_route_generation(const net_namespace *net) {
  return __atomic_load_n(&net->ipv4.rt_genid, __ATOMIC_RELAXED);
}
static inline int ip_exception_generation(const net_namespace *net) {
  return __atomic_load_n(&net->ipv4.fnhe_genid, __ATOMIC_RELAXED);
}
