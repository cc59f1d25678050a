// The IPv4 forwarding information base: routing tables kept as
// level-compressed tries of prefixes, the shared route information their
// routes point at, and the lookups the rest of the IPv4 layer calls.
//
// Writers (route changes, resizes, table creation, device and address
// events) hold the routing-netlink lock; lookups and walks take no lock and
// run inside a read-side section: every pointer they follow is published
// with a release store after the object behind it is complete, and unlinked
// records are freed only after a grace period.
#pragma once
#include <veska/byteorder.h>
#include <veska/flow6.h>
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct net_namespace;
struct net_device;
struct in_device;
struct skbuff;
struct nlmsghdr;
struct netlink_attr;
struct netlink_dump_state;
struct lwtunnel_state;
struct ip_dst;
struct nh_exception_bucket;
struct flow4;
struct sock;
struct kmem_cache;

// Route types (one byte in routes, requests and lookup results).
enum : u8 {
  RTN_UNSPEC = 0,
  RTN_UNICAST = 1,
  RTN_LOCAL = 2,
  RTN_BROADCAST = 3,
  RTN_ANYCAST = 4,
  RTN_MULTICAST = 5,
  RTN_BLACKHOLE = 6,
  RTN_UNREACHABLE = 7,
  RTN_PROHIBIT = 8,
  RTN_THROW = 9,
  RTN_NAT = 10,
  RTN_XRESOLVE = 11,
  RTN_REFUSED = 12,
};
constexpr u8 RTN_MAX = 12;

// Scopes: a larger number is a narrower scope.
enum : u8 {
  RT_SCOPE_UNIVERSE = 0,
  RT_SCOPE_SITE = 200,
  RT_SCOPE_LINK = 253,
  RT_SCOPE_HOST = 254,
  RT_SCOPE_NOWHERE = 255,
};

// Well-known table ids.
constexpr u32 RT_TABLE_UNSPEC = 0, RT_TABLE_COMPAT = 252, RT_TABLE_DEFAULT = 253, RT_TABLE_MAIN = 254,
              RT_TABLE_LOCAL = 255;

// Nexthop flag bits (route information flags, nexthop flags, route-message
// flags).
constexpr u32 RTNH_F_DEAD = 0x01, RTNH_F_PERVASIVE = 0x02, RTNH_F_ONLINK = 0x04, RTNH_F_OFFLOAD = 0x08,
              RTNH_F_LINKDOWN = 0x10;
// Bits ignored when two records are compared for sharing.
constexpr u32 RTNH_COMPARE_MASK = RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD;
// Route-message flag asking for cached entries rather than routes.
constexpr u32 RTM_F_CLONED = 0x200;

// Who installed a route: the route message's protocol field.
constexpr u8 RTPROT_UNSPEC = 0, RTPROT_REDIRECT = 1, RTPROT_KERNEL = 2, RTPROT_BOOT = 3, RTPROT_RA = 9;

// Route attribute types of family 2.
enum {
  RTA_UNSPEC,
  RTA_DST = 1,
  RTA_SRC = 2,
  RTA_IIF = 3,
  RTA_OIF = 4,
  RTA_GATEWAY = 5,
  RTA_PRIORITY = 6,
  RTA_PREFSRC = 7,
  RTA_METRICS = 8,
  RTA_MULTIPATH = 9,
  RTA_FLOW = 11,
  RTA_CACHEINFO = 12,
  RTA_TABLE = 15,
  RTA_MARK = 16,
  RTA_ENCAP_TYPE = 21,
  RTA_ENCAP = 22,
  RTA_FIB_MAX = 22,
};
constexpr unsigned RTNLGRP_IPV4_ROUTE = 7;

// Route metrics: type t is stored at index t - 1.
enum {
  RTAX_LOCK = 1,
  RTAX_MTU = 2,
  RTAX_WINDOW = 3,
  RTAX_RTT = 4,
  RTAX_RTTVAR = 5,
  RTAX_SSTHRESH = 6,
  RTAX_CWND = 7,
  RTAX_ADVMSS = 8,
  RTAX_REORDERING = 9,
  RTAX_HOPLIMIT = 10,
  RTAX_INITCWND = 11,
  RTAX_FEATURES = 12,
  RTAX_RTO_MIN = 13,
  RTAX_INITRWND = 14,
  RTAX_QUICKACK = 15,
  RTAX_CC_ALGO = 16,
};
constexpr u32 RTAX_FEATURE_MASK = 0x0f;
constexpr u32 RTAX_FEATURE_ECN = 0x1, RTAX_FEATURE_SACK = 0x2, RTAX_FEATURE_TIMESTAMP = 0x4, RTAX_FEATURE_ALLFRAG = 0x8;
constexpr u32 DST_FEATURE_ECN_CA = 1u << 31;

// Flags of `fib_table_lookup`.
constexpr int FIB_LOOKUP_NOREF_FLAG = 0x1, FIB_LOOKUP_IGNORE_LINKSTATE = 0x2;

// The fixed error and minimum scope of each route type.
struct fib_prop {
  int error;
  u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 1];

// ---------------------------------------------------------------------------
// Route requests.

struct fib_notify_info {
  nlmsghdr *nlh;  // the request, or none for kernel-made routes
  net_namespace *nl_net;
  u32 portid;
};

struct fib_route_config {
  u8 fc_dst_len;
  u8 fc_tos;
  u8 fc_protocol;
  u8 fc_scope;
  u8 fc_type;
  u32 fc_table;  // 0 = main
  be32 fc_dst;
  be32 fc_gw;
  int fc_oif;
  u32 fc_flags;  // route-message flags
  u32 fc_priority;
  be32 fc_prefsrc;
  netlink_attr *fc_mx;
  netlink_attr *fc_mp;
  int fc_mx_len;
  int fc_mp_len;
  u32 fc_flow;  // class tag: two 16-bit realms
  u32 fc_nlflags;
  fib_notify_info fc_nlinfo;
  netlink_attr *fc_encap;
  u16 fc_encap_type;
};

// ---------------------------------------------------------------------------
// Route information and nexthops.

struct fib_info;

struct fib_nexthop {
  net_device *nh_dev;  // counted
  hlist_node nh_hash;  // in the by-device hash
  fib_info *nh_parent;
  u32 nh_flags;
  u8 nh_scope;
  int nh_weight;       // 1..256
  int nh_upper_bound;  // atomic; multipath threshold, -1 when unusable
  u32 nh_tclassid;
  int nh_oif;
  be32 nh_gw;  // 0 = directly connected
  be32 nh_saddr;  // selected source, valid while nh_saddr_genid is current
  int nh_saddr_genid;
  // Route entries cached on this nexthop (one output slot on this
  // uniprocessor system); owned by the route-entry layer.
  ip_dst *nh_pcpu_rth_output;
  ip_dst *nh_rth_input;
  nh_exception_bucket *nh_exceptions;  // read under RCU
  lwtunnel_state *nh_lwtstate;         // counted
};

struct fib_info {
  hlist_node fib_hash;     // by contents
  hlist_node fib_lhash;    // by preferred source (only when nonzero)
  net_namespace *fib_net;
  int fib_treeref;         // aliases using it; under the fib_info lock
  int fib_clntref;         // atomic; freed at 0
  u32 fib_flags;
  u8 fib_dead;             // left the hashes; lookups skip it
  u8 fib_protocol;
  u8 fib_scope;
  u8 fib_type;
  be32 fib_prefsrc;
  u32 fib_priority;
  u32 *fib_metrics;        // 16 values, or the shared zero dst_default_metrics
  int fib_nhs;             // at least 1
  int fib_weight;          // sum of nexthop weights
  deferred_callback rcu;
  fib_nexthop fib_nh[];
};

static inline u32 fib_info_metric(const fib_info *fi, int type) { return fi->fib_metrics[type - 1]; }

// ---------------------------------------------------------------------------
// Trie, aliases and tables.

struct fib_trie_node;

struct fib_alias {
  hlist_node fa_list;
  fib_info *fa_info;  // one tree reference held
  u8 fa_tos;
  u8 fa_type;
  u8 fa_state;        // FA_S_ACCESSED
  u8 fa_slen;         // 32 - prefix length
  u32 tb_id;
  s16 fa_default;     // default-gateway order, -1 = none
  deferred_callback rcu;
};
constexpr u8 FA_S_ACCESSED = 0x01;

struct fib_trie_node {
  deferred_callback rcu;  // also chains nodes freed together
  u32 empty_children;
  u32 full_children;
  fib_trie_node *parent;
  u32 key;     // host order
  u8 pos;      // 32 marks the trie root; 0 for leaves
  u8 bits;     // 0 marks a leaf
  u8 slen;
  // A leaf's aliases; an internal node's 2^bits child slots start here
  // instead and run past the end of the record.
  union {
    hlist_head leaf;
    fib_trie_node *child0;
  };
};
static_assert(sizeof(hlist_head) == sizeof(fib_trie_node *));
static inline bool trie_is_leaf(const fib_trie_node *n) { return n->bits == 0; }
static inline fib_trie_node **trie_children(fib_trie_node *n) {
  return (fib_trie_node **)((u8 *)n + __builtin_offsetof(fib_trie_node, child0));
}
// Bytes of an internal node with `bits` bits.
static constexpr size_t trie_node_size(int bits) {
  return __builtin_offsetof(fib_trie_node, child0) + (sizeof(fib_trie_node *) << bits);
}

struct fib_table {
  hlist_node tb_hlist;  // in the namespace's table hash
  u32 tb_id;
  int tb_num_default;   // routes of prefix length 0
  deferred_callback rcu;
  fib_trie_node *tb_trie;  // this table's root, or the table it shares
  // Present only in a table that shares no trie.
  fib_trie_node tb_root[];
};

// The answer of a lookup.
struct fib_result {
  u8 prefixlen;
  u8 nh_sel;
  u8 type;
  u8 scope;
  u32 tclassid;
  fib_info *fi;
  fib_table *table;
  hlist_head *fa_head;
};
using fib_lookup_result = fib_result;

static inline fib_nexthop *fib_result_nexthop(const fib_lookup_result *res) { return &res->fi->fib_nh[res->nh_sel]; }
static inline net_device *fib_result_dev(const fib_lookup_result *res) { return fib_result_nexthop(res)->nh_dev; }
static inline be32 fib_result_gateway(const fib_lookup_result *res) { return fib_result_nexthop(res)->nh_gw; }
// The source for routes through the result: the preferred source, or the
// selected nexthop's.
be32 fib_result_prefsrc(net_namespace *net, const fib_lookup_result *res);

// Route message header (family 2 payload).
struct rtmsg {
  u8 rtm_family;
  u8 rtm_dst_len;
  u8 rtm_src_len;
  u8 rtm_tos;
  u8 rtm_table;
  u8 rtm_protocol;
  u8 rtm_scope;
  u8 rtm_type;
  u32 rtm_flags;
};
static_assert(sizeof(rtmsg) == 12);

// A nexthop record of the multipath attribute.
struct rtnexthop {
  u16 rtnh_len;
  u8 rtnh_flags;
  u8 rtnh_hops;
  s32 rtnh_ifindex;
};
static_assert(sizeof(rtnexthop) == 8);

// The FIB lookup socket's request, answered in place.
struct fib_lookup_request {
  be32 fl_addr;
  u32 fl_mark;
  u8 fl_tos;
  u8 fl_scope;
  u8 tb_id_in;
  u8 tb_id;
  u8 prefixlen;
  u8 nh_sel;
  u8 type;
  u8 scope;
  s32 err;
};
static_assert(sizeof(fib_lookup_request) == 20);
static_assert(__builtin_offsetof(fib_lookup_request, tb_id_in) == 10);
static_assert(__builtin_offsetof(fib_lookup_request, err) == 16);

// The route ioctl record, as a program passes it.
struct rtentry_ioctl {
  u32 rt_pad1;
  u8 rt_dst[16];
  u8 rt_gateway[16];
  u8 rt_genmask[16];
  u16 rt_flags;
  u16 rt_pad2;
  u32 rt_pad3;
  u32 rt_pad4;
  s16 rt_metric;
  u16 rt_pad5;
  u32 rt_dev;  // user pointer to a device name
  u32 rt_mtu;
  u32 rt_window;
  u16 rt_irtt;
  u16 rt_pad6;
};
static_assert(sizeof(rtentry_ioctl) == 84);
static_assert(__builtin_offsetof(rtentry_ioctl, rt_flags) == 52);
static_assert(__builtin_offsetof(rtentry_ioctl, rt_metric) == 64);
static_assert(__builtin_offsetof(rtentry_ioctl, rt_dev) == 68);
static_assert(__builtin_offsetof(rtentry_ioctl, rt_irtt) == 80);
constexpr u16 RTF_UP = 0x0001, RTF_GATEWAY = 0x0002, RTF_HOST = 0x0004, RTF_MTU = 0x0040, RTF_WINDOW = 0x0080,
              RTF_IRTT = 0x0100, RTF_REJECT = 0x0200;
constexpr unsigned SIOCADDRT = 0x890B, SIOCDELRT = 0x890C, SIOCRTMSG = 0x890D;

// ---------------------------------------------------------------------------
// Trie structure and lookup.

fib_table *fib_table_alloc(u32 id, fib_table *share);
void fib_table_free(fib_table *tb);
[[nodiscard]] int fib_table_lookup(fib_table *tb, const flow4 *flp, fib_lookup_result *res, int fib_flags);
fib_trie_node *trie_leaf_walk(fib_trie_node **cursor, u32 key);
fib_trie_node *trie_find_node(fib_trie_node *trie, fib_trie_node **tp, u32 key);
fib_alias *fib_find_alias_pos(hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id);
fib_trie_node *trie_resize(fib_trie_node *trie, fib_trie_node *tn);
void trie_put_child(fib_trie_node *tn, unsigned long i, fib_trie_node *n);
void trie_update_suffix(fib_trie_node *tn);
void trie_update_children(fib_trie_node *tn);
fib_trie_node *trie_node_new(u32 key, int pos, int bits);
void trie_node_free_list(fib_trie_node *tn);

// Trie route changes.
[[nodiscard]] int fib_trie_insert_route(fib_table *tb, fib_route_config *cfg);
[[nodiscard]] int fib_trie_delete_route(fib_table *tb, fib_route_config *cfg);
[[nodiscard]] int trie_insert_alias(fib_trie_node *trie, fib_trie_node *tp, fib_trie_node *l, fib_alias *new_fa,
                                    fib_alias *fa, u32 key);
int fib_trie_flush(fib_table *tb);
void fib_trie_flush_offloaded(fib_table *tb);
int fib_trie_dump(fib_table *tb, skbuff *skb, netlink_dump_state *cb);
fib_table *fib_trie_unmerge_local(fib_table *main_tb);

// Route information records and nexthops.
fib_info *fib_info_create(fib_route_config *cfg);  // or an error pointer
void fib_info_release(fib_info *fi);
void fib_info_free(fib_info *fi);
static inline void fib_info_put(fib_info *fi) {
  if (__atomic_sub_fetch(&fi->fib_clntref, 1, __ATOMIC_ACQ_REL) == 0) fib_info_free(fi);
}
static inline void fib_info_hold(fib_info *fi) { __atomic_fetch_add(&fi->fib_clntref, 1, __ATOMIC_RELAXED); }
[[nodiscard]] int fib_nexthop_match(fib_route_config *cfg, fib_info *fi);
[[nodiscard]] int fib_route_fill_msg(skbuff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, be32 dst,
                                     int dst_len, u8 tos, fib_info *fi, unsigned flags);
void fib_route_notify(int event, be32 key, fib_alias *fa, int dst_len, u32 tb_id, const fib_notify_info *info,
                      unsigned nlm_flags);
int fib_sync_down_address(net_namespace *net, be32 local);
int fib_sync_down_device(net_device *dev, unsigned long event, bool force);
int fib_sync_up_device(net_device *dev, u32 nh_flags);
void fib_select_path(net_namespace *net, fib_lookup_result *res, flow4 *fl4, int mp_hash);
void fib_select_multipath_nh(fib_lookup_result *res, int hash);
be32 fib_nexthop_update_saddr(net_namespace *net, fib_nexthop *nh);
int fib_gateway_check_default(be32 gw, net_device *dev);
void fib_info_rebalance(fib_info *fi);
// The system-wide key of the input-side multipath flow hash.
extern u32 fib_multipath_secret;

// Front end: tables.
fib_table *fib_table_by_id(net_namespace *net, u32 id);
fib_table *fib_table_get_or_create(net_namespace *net, u32 id);
[[nodiscard]] int fib_local_table_unmerge(net_namespace *net);

// Front end: lookups.
[[nodiscard]] int fib_lookup_flow(net_namespace *net, const flow4 *flp, fib_lookup_result *res, int flags);
// fib_lookup_flow for the receive path, whose packets come in flows: the
// same answer, remembered for the flow's next packets.
[[nodiscard]] int fib_lookup_flow_remembered(net_namespace *net, const flow4 *flp, fib_lookup_result *res, int flags);
// Forgets the remembered answers (the input route's too, which follow the
// same generation): called by every change that can change one, route,
// table, rule, next hop, address or device setting.
void fib_lookup_memo_flush();
extern u32 fib_memo_generation;
static inline u32 fib_lookup_memo_generation() { return __atomic_load_n(&fib_memo_generation, __ATOMIC_RELAXED); }
// Forgets them when the scope ends, after whatever change it made: an
// answer remembered by a lookup that ran during the change goes too.
struct fib_lookup_memo_flush_guard {
  fib_lookup_memo_flush_guard() = default;
  fib_lookup_memo_flush_guard(const fib_lookup_memo_flush_guard &) = delete;
  ~fib_lookup_memo_flush_guard() { fib_lookup_memo_flush(); }
};
u8 inet_addr_type_table(net_namespace *net, be32 addr, u32 tb_id);
u8 inet_addr_type(net_namespace *net, be32 addr);
u8 inet_dev_addr_type(net_namespace *net, const net_device *dev, be32 addr);
u8 inet_addr_type_dev_table(net_namespace *net, const net_device *dev, be32 addr);
[[nodiscard]] int fib_check_source(skbuff *skb, be32 src, be32 dst, u8 tos, int oif, net_device *dev,
                                   in_device *idev, u32 *itag);
be32 fib_reply_source_address(skbuff *skb);

// Front end: messages, ioctls, the lookup socket, /proc and start-up.
[[nodiscard]] int fib_rtm_to_config(net_namespace *net, skbuff *skb, nlmsghdr *nlh, fib_route_config *cfg);
int fib_rtm_dump(skbuff *skb, netlink_dump_state *cb);
[[nodiscard]] int fib_route_ioctl(net_namespace *net, unsigned cmd, u32 arg);  // user pointer
void fib_lookup_sock_input(skbuff *skb);
[[nodiscard]] int fib_net_setup(net_namespace *net);
void fib_net_teardown(net_namespace *net);
void fib_frontend_init();
