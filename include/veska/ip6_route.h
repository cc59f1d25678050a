// IPv6 routes: the route entry every IPv6 routing decision is, the
// per-table radix trees keyed by destination (with source subtrees) that
// hold them, the lookups that choose one route for a flow, and the
// configuration entry points that address configuration, neighbour
// discovery, route messages and the route ioctls go through.
//
// Lifetime: a tree route is counted twice over: `tree_refs` counts its
// links in the tree (its node's list, plus nodes borrowing it as key
// holder), the destination entry's own count counts its users. When the
// tree lets go of the last link the route goes to the network core's
// deferred free, which destroys it once its users are gone. Clones and
// per-CPU copies are counted by their users only and hold their origin.
//
// Locking: each table's tree changes with bottom halves disabled (one
// processor: that is the table lock) and is read the same way; cached
// routes are validated against node serial numbers, so readers holding a
// route across tree changes see the change at their next check.
#pragma once
#include <veska/dst.h>
#include <veska/flow6.h>
#include <veska/inetpeer.h>
#include <veska/ip_fib.h>
#include <veska/list.h>
#include <veska/net_namespace.h>
#include <veska/route.h>
#include <veska/timer.h>
#include <veska/types.h>

struct fib6_table;
struct fib6_node;
struct inet6_device;
struct inet6_address;
struct nlmsghdr;
struct netlink_attr;
struct net_namespace;
struct net_device;
struct skbuff;
struct sock;

// Route flags (route ioctls, /proc/net/ipv6_route and configuration use the
// same values). RTF_UP, RTF_GATEWAY and RTF_REJECT come with the IPv4 FIB.
constexpr u32 RTF_DYNAMIC = 0x00000010, RTF_MODIFIED = 0x00000020, RTF_DEFAULT = 0x00010000,
              RTF_ADDRCONF = 0x00040000, RTF_PREFIX_RT = 0x00080000, RTF_ANYCAST = 0x00100000,
              RTF_NONEXTHOP = 0x00200000, RTF_EXPIRES = 0x00400000, RTF_ROUTEINFO = 0x00800000,
              RTF_CACHE = 0x01000000, RTF_PCPU = 0x40000000, RTF_LOCAL = 0x80000000;
constexpr u32 RTF_PREF_MASK = 0x18000000;
static constexpr u32 RTF_PREF(u32 pref) { return pref << 27; }
// The metric of configured routes given none.
constexpr u32 IP6_RT_PRIO_USER = 1024;

struct rt6key {
  in6_addr addr;
  u32 plen;
};

struct rt6_uncached_list;

struct ip6_dst {
  dst_entry dst;
  fib6_table *table;   // clones and copies carry their origin's
  fib6_node *node;     // null while not in the tree
  in6_addr gateway;
  list_head siblings;  // the other next hops of a multipath route
  u32 nsiblings;
  int tree_refs;       // atomic
  rt6key dst_key;
  u32 flags;           // RTF_*
  rt6key src_key;
  rt6key prefsrc;      // plen 128 when set
  list_head uncached;
  rt6_uncached_list *uncached_list;
  inet6_device *idev;  // counted
  ip6_dst **pcpu;      // tree routes only: the slot of the per-CPU copy
  u32 metric;
  u32 pmtu;
  u16 nfheader_len;
  u8 protocol;
};
static_assert(__builtin_offsetof(ip6_dst, dst) == 0);

// The one downcast from the core's entry to the IPv6 route around it.
static inline ip6_dst *to_ip6_dst(dst_entry *d) { return (ip6_dst *)d; }
static inline const ip6_dst *to_ip6_dst(const dst_entry *d) { return (const ip6_dst *)d; }
static inline ip6_dst *ip6_dst_origin(const ip6_dst *rt) { return (ip6_dst *)rt->dst.from; }

// A tree node. `leaf` is the first route of the node's list when it holds
// routes, else a borrowed key holder whose prefix covers the node.
struct fib6_node {
  fib6_node *parent;
  fib6_node *left;
  fib6_node *right;
  fib6_node *subtree;
  ip6_dst *leaf;
  u16 fn_bit;
  u16 fn_flags;
  int fn_sernum;
  ip6_dst *rr_ptr;
};
constexpr u16 RTN_TL_ROOT = 0x1, RTN_ROOT = 0x2, RTN_RTINFO = 0x4;

struct fib6_table {
  hlist_node tb6_hlist;
  u32 tb6_id;
  fib6_node tb6_root;
  inet_peer_base tb6_peers;
};

constexpr unsigned FIB6_TABLE_HASHSZ = 256;

struct rt6_stats {
  u32 fib_nodes;
  u32 fib_route_nodes;
  u32 fib_rt_alloc;
  u32 fib_rt_entries;
  u32 fib_rt_cache;
  u32 fib_discarded_routes;
};

// Who asked for a tree change: the request header (none for the kernel's
// own changes), its namespace and port id; notifications go by it.
struct route_notify_info {
  nlmsghdr *nlh;
  net_namespace *nl_net;
  u32 portid;
};

struct route_metrics_config {
  u32 *mx;  // 16 metrics, index = type - 1
  u16 mx_valid;
};

struct ip6_route_config {
  u32 fc_table;
  u32 fc_metric;
  int fc_dst_len;
  int fc_src_len;
  int fc_ifindex;
  u32 fc_flags;
  u32 fc_protocol;
  u32 fc_type;
  in6_addr fc_dst;
  in6_addr fc_src;
  in6_addr fc_prefsrc;
  in6_addr fc_gateway;
  unsigned long fc_expires;
  netlink_attr *fc_mx;
  int fc_mx_len;
  int fc_mp_len;
  netlink_attr *fc_mp;
  route_notify_info fc_nlinfo;
  netlink_attr *fc_encap;
  u16 fc_encap_type;
};

// The route ioctl record (user memory, native order).
struct in6_rtmsg {
  in6_addr rtmsg_dst;
  in6_addr rtmsg_src;
  in6_addr rtmsg_gateway;
  u32 rtmsg_type;
  u16 rtmsg_dst_len;
  u16 rtmsg_src_len;
  u32 rtmsg_metric;
  u32 rtmsg_info;
  u32 rtmsg_flags;
  int rtmsg_ifindex;
};
static_assert(sizeof(in6_rtmsg) == 72);
static_assert(__builtin_offsetof(in6_rtmsg, rtmsg_dst_len) == 52);
static_assert(__builtin_offsetof(in6_rtmsg, rtmsg_ifindex) == 68);

// A walk over a tree that may change between resumptions.
struct fib6_tree_walker {
  list_head lh;
  fib6_node *root;
  fib6_node *node;
  ip6_dst *leaf;
  int state;  // FWS_*
  int prune;
  unsigned skip;
  unsigned count;
  int (*func)(fib6_tree_walker *w);
  void *args;
};
enum { FWS_S, FWS_L, FWS_R, FWS_C, FWS_U };

// The routing share of a network namespace.
struct netns_ip6_route {
  dst_ops ip6_dst_ops;
  ip6_dst *null_entry;
  ip6_dst *prohibit_entry;
  ip6_dst *failed_policy_entry;
  ip6_dst *blackhole_entry;
  hlist_head *fib_table_hash;
  fib6_table *fib6_main_tbl;
  fib6_table *fib6_local_tbl;
  rt6_stats *rt6_stats;
  wheel_timer ip6_fib_timer;
  unsigned long last_gc;
  int fib6_sernum;
  unsigned long ip6_rt_gc_expire;  // the collection horizon
  // Routes learnt from advertisements now in the tree: bounded on their own,
  // so that they never take the room the board's own routes and clones need.
  int learnt_routes;
  // Nonzero while an entry the board's own traffic needs (a per-CPU copy,
  // an ND or MLD route, an uncached clone) is being allocated: the
  // collector makes room but never refuses it.
  int alloc_own_traffic;
  // "net/ipv6/route"
  int flush_delay;
  int ip6_rt_max_size;
  int ip6_rt_gc_min_interval;
  int ip6_rt_gc_timeout;
  int ip6_rt_gc_interval;
  int ip6_rt_gc_elasticity;
  int ip6_rt_mtu_expires;
  int ip6_rt_min_advmss;
  struct fib_rules_ops *fib6_rules_ops;
  bool fib6_has_custom_rules;  // a rule message added a rule since start-up
  inet_peer_base *peers;
};
static inline netns_ip6_route *ip6_route_net(net_namespace *net) { return net->ipv6.route; }
// A copy of the "net/ipv6/route" table on the namespace's settings.
struct sysctl_table *ipv6_route_sysctl_table_make(net_namespace *net);

// Lookup flags (internal).
constexpr int RT6_LOOKUP_F_IFACE = 0x01, RT6_LOOKUP_F_REACHABLE = 0x02, RT6_LOOKUP_F_HAS_SADDR = 0x04,
              RT6_LOOKUP_F_SRCPREF_TMP = 0x08, RT6_LOOKUP_F_SRCPREF_PUBLIC = 0x10,
              RT6_LOOKUP_F_SRCPREF_COA = 0x20;

// Route entries.
ip6_dst *ip6_dst_new(net_namespace *net, net_device *dev, int flags);
ip6_dst *ip6_dst_new_tree_entry(net_namespace *net, net_device *dev, int flags);
void ip6_dst_copy_from(ip6_dst *rt, ip6_dst *from);
ip6_dst *ip6_dst_clone_host(ip6_dst *ort, const in6_addr *daddr, const in6_addr *saddr);
ip6_dst *ip6_dst_make_percpu(ip6_dst *rt);
// An error pointer (-ENOMEM) on failure.
ip6_dst *ip6_local_route_alloc(inet6_device *idev, const in6_addr *addr, bool anycast);
dst_entry *ip6_icmp_route_alloc(net_device *dev, flow6 *fl6);
int ip6_icmp_routes_collect();
dst_entry *ip6_blackhole_route_make(net_namespace *net, dst_entry *orig);
void ip6_route_release_tree_ref(ip6_dst *rt);
bool ip6_dst_expired(const ip6_dst *rt);
unsigned ip6_dst_mtu(const dst_entry *dst);
static inline void ip6_route_hold_tree(ip6_dst *rt) { __atomic_add_fetch(&rt->tree_refs, 1, __ATOMIC_RELAXED); }

// Special-entry packet handlers.
int ip6_pkt_discard(skbuff *skb);
int ip6_pkt_discard_out(net_namespace *net, sock *sk, skbuff *skb);
int ip6_pkt_prohibit(skbuff *skb);
int ip6_pkt_prohibit_out(net_namespace *net, sock *sk, skbuff *skb);
int ip6_pkt_policy_failed(skbuff *skb);
int ip6_pkt_policy_failed_out(net_namespace *net, sock *sk, skbuff *skb);

// Lookups. The route returned is counted and never null: an error reads
// from its error field.
dst_entry *ip6_route_output_flags(net_namespace *net, const sock *sk, flow6 *fl6, int flags);
static inline dst_entry *ip6_route_output(net_namespace *net, const sock *sk, flow6 *fl6) {
  return ip6_route_output_flags(net, sk, fl6, 0);
}
void ip6_route_input_packet(skbuff *skb);
dst_entry *ip6_route_input_flow(net_namespace *net, net_device *dev, flow6 *fl6, int flags);
dst_entry *ip6_route_lookup(net_namespace *net, flow6 *fl6, int flags);
// Null when the destination is not reachable.
ip6_dst *rt6_lookup(net_namespace *net, const in6_addr *daddr, const in6_addr *saddr, int oif, int strict);
int ip6_route_source_address(net_namespace *net, const ip6_dst *rt, const in6_addr *daddr, unsigned prefs,
                             in6_addr *saddr);
u32 ip6_route_cookie(const ip6_dst *rt);
using pol_lookup_t = ip6_dst *(*)(net_namespace *, fib6_table *, flow6 *, int);
ip6_dst *ip6_table_route_lookup(net_namespace *net, fib6_table *table, flow6 *fl6, int flags);
ip6_dst *ip6_table_route_input(net_namespace *net, fib6_table *table, flow6 *fl6, int flags);
ip6_dst *ip6_table_route_output(net_namespace *net, fib6_table *table, flow6 *fl6, int flags);
dst_entry *fib6_rules_route_lookup(net_namespace *net, flow6 *fl6, int flags, pol_lookup_t lookup);
[[nodiscard]] int fib6_rules_net_init(net_namespace *net);
void fib6_rules_net_exit(net_namespace *net);

// Path MTU and redirects.
void ip6_update_pmtu(skbuff *skb, net_namespace *net, be32 mtu, int oif, u32 mark);
void ip6_sk_update_pmtu(skbuff *skb, sock *sk, be32 mtu);
void ip6_redirect(skbuff *skb, net_namespace *net, int oif, u32 mark);
void ip6_sk_redirect(skbuff *skb, sock *sk);
void ip6_redirect_from_message(skbuff *skb, net_namespace *net, int oif, u32 mark);
void ip6_routes_mtu_change(net_device *dev, unsigned mtu);

// Configuration.
[[nodiscard]] int ip6_route_config_add(ip6_route_config *cfg);
int ip6_route_config_del(ip6_route_config *cfg);
[[nodiscard]] int ip6_route_config_add_multipath(ip6_route_config *cfg);
int ip6_route_config_del_multipath(ip6_route_config *cfg);
int ip6_route_remove(ip6_dst *rt);
int ip6_route_insert(ip6_dst *rt);
int ip6_route_insert_with(ip6_dst *rt, route_notify_info *info, route_metrics_config *mxc);
int ip6_route_ioctl(net_namespace *net, unsigned cmd, u32 arg);
ip6_dst *ip6_default_router_add(const in6_addr *gwaddr, net_device *dev, unsigned pref);
ip6_dst *ip6_default_router_find(const in6_addr *addr, net_device *dev);
void ip6_default_routers_purge(net_namespace *net);
void ip6_routes_gateway_now_host(net_namespace *net, const in6_addr *gateway);
void ip6_routes_device_down(net_namespace *net, net_device *dev);
void ip6_route_forget_prefsrc(inet6_address *ifp);
int ip6_route_metrics_convert(ip6_route_config *cfg, route_metrics_config *mxc);

// The tree.
fib6_table *fib6_get_table(net_namespace *net, u32 id);
fib6_table *fib6_table_get_or_create(net_namespace *net, u32 id);
int fib6_tree_insert(fib6_node *root, ip6_dst *rt, route_notify_info *info, route_metrics_config *mxc);
int fib6_tree_remove(ip6_dst *rt, route_notify_info *info);
fib6_node *fib6_node_lookup(fib6_node *root, const in6_addr *daddr, const in6_addr *saddr);
fib6_node *fib6_node_locate(fib6_node *root, const in6_addr *daddr, int dst_len, const in6_addr *saddr,
                            int src_len);
fib6_node *fib6_node_backtrack(fib6_node *fn, const in6_addr *saddr);
int fib6_walk_start(fib6_tree_walker *w);
int fib6_walk_resume(fib6_tree_walker *w);
void fib6_tree_clean_all(net_namespace *net, int (*func)(ip6_dst *, void *), void *arg);
void fib6_trees_flush(net_namespace *net);
void fib6_collect_garbage(unsigned long expires, net_namespace *net, bool force);
// Removes up to `count` unheld clones made from ICMPv6 messages, least
// recently used first; gives how many went.
int fib6_evict_clones(net_namespace *net, int count);
void fib6_gc_timer_ensure(net_namespace *net);
void fib6_clones_prune(net_namespace *net, fib6_node *fn);
int fib6_new_sernum(net_namespace *net);
// Routes a table root holds, in /proc/net/ipv6_route's walk order.
[[nodiscard]] int fib6_net_init(net_namespace *net);
void fib6_net_exit(net_namespace *net);
[[nodiscard]] int fib6_proc_init(net_namespace *net);
void fib6_proc_exit(net_namespace *net);
extern void (*__fib6_flush_trees)(net_namespace *net);

// Notifications of tree changes (route messages 24 and 25 on group 11).
void ip6_route_notify(int event, ip6_dst *rt, route_notify_info *info, unsigned nlm_flags);

// The routing start-up step: 0 or a negative error, undone by the exit.
[[nodiscard]] int ip6_route_init();
void ip6_route_cleanup();
