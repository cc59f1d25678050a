// The IPsec transform framework: the per-namespace policy database (which
// traffic is transformed, blocked or passed) and the records key managers
// exchange with it. Policies are read under RCU and freed after a grace
// period; every table change happens under the namespace's policy lock with
// bottom halves off.
#pragma once
#include <veska/bottom_half.h>
#include <veska/flow_cache.h>
#include <veska/hrtimer.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/netns_xfrm.h>
#include <veska/rcupdate.h>
#include <veska/seqlock.h>
#include <veska/skbuff.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct net_namespace;
struct sock;
struct sysctl_table_header;
struct sysctl_table;

// An IPv4 address fills the first 4 bytes (network order), IPv6 all 16.
union xfrm_address {
  u32 a4;
  u32 a6[4];
  u8 bytes[16];
};
static_assert(sizeof(xfrm_address) == 16);

struct xfrm_flow_selector {
  xfrm_address daddr;
  xfrm_address saddr;
  be16 dport;
  be16 dport_mask;
  be16 sport;
  be16 sport_mask;
  u16 family;  // 2, 10, or 0 for either
  u8 prefixlen_d;
  u8 prefixlen_s;
  u8 proto;     // 0: any
  int ifindex;  // 0: any
  u32 user;     // kept, never matched
};
static_assert(sizeof(xfrm_flow_selector) == 56);
static_assert(__builtin_offsetof(xfrm_flow_selector, family) == 40);

// A mark M satisfies the rule when (M & mask) == value.
struct xfrm_mark_rule {
  u32 v;
  u32 m;
};

constexpr u64 XFRM_INF = ~0ull;
struct xfrm_lifetime_limits {
  u64 soft_byte_limit;
  u64 hard_byte_limit;
  u64 soft_packet_limit;
  u64 hard_packet_limit;
  u64 soft_add_expires_seconds;
  u64 hard_add_expires_seconds;
  u64 soft_use_expires_seconds;
  u64 hard_use_expires_seconds;
};
static_assert(sizeof(xfrm_lifetime_limits) == 64);

struct xfrm_lifetime_usage {
  u64 bytes;
  u64 packets;
  u64 add_time;  // wall-clock seconds
  u64 use_time;  // wall-clock seconds, 0 = never used
};
static_assert(sizeof(xfrm_lifetime_usage) == 32);

constexpr u8 IPPROTO_ESP_XFRM = 50, IPPROTO_AH_XFRM = 51, IPPROTO_COMP_XFRM = 108;
constexpr u8 IPSEC_PROTO_ANY = 255;
constexpr u8 XFRM_MODE_TRANSPORT = 0, XFRM_MODE_TUNNEL = 1, XFRM_MODE_BEET = 4, XFRM_MODE_MAX = 5;

struct xfrm_policy_template {
  xfrm_address daddr;
  be32 spi;  // 0: any
  u8 proto;
  xfrm_address saddr;  // all zero: any
  u16 encap_family;
  u32 reqid;  // 0: any
  u8 mode;
  u8 share;
  u8 optional;
  u8 allalgs;
  u32 aalgos;
  u32 ealgos;
  u32 calgos;
};

struct xfrm_policy_queue {
  skb_queue hold_queue;
  wheel_timer hold_timer;
  u32 timeout;  // ticks, 0 = none yet
};

constexpr int XFRM_POLICY_IN = 0, XFRM_POLICY_OUT = 1, XFRM_POLICY_FWD = 2, XFRM_POLICY_MAX = 3;
constexpr int XFRM_POLICY_SOCKET_BASE = 3;  // socket directions are filed at 3 + 0/1
constexpr int XFRM_POLICY_DIRS = 6;
constexpr u8 XFRM_POLICY_TYPE_MAIN = 0, XFRM_POLICY_TYPE_SUB = 1, XFRM_POLICY_TYPE_ANY = 255;
constexpr u8 XFRM_POLICY_ALLOW = 0, XFRM_POLICY_BLOCK = 1;
constexpr u8 XFRM_POLICY_ICMP = 2;
constexpr int XFRM_MAX_DEPTH = 6;
constexpr u32 XFRM_HASH_MAX = 1u << 20;

// Policies and parked walkers share the namespace's policy list; a walker
// is always marked dead so that walks and lookups pass over it.
struct xfrm_policy_walk_entry {
  list_head all;
  u8 dead;
};

struct xfrm_policy {
  hlist_node bydst;
  hlist_node byidx;
  int refcnt;  // atomic
  wheel_timer timer;
  flow_cache_object flo;
  int genid;  // atomic, bumped when killed
  u32 priority;
  u32 index;  // low 3 bits: the direction
  xfrm_mark_rule mark;
  xfrm_flow_selector selector;
  xfrm_lifetime_limits lft;
  xfrm_lifetime_usage curlft;
  xfrm_policy_walk_entry walk;  // on the namespace's policy list; self-linked when unlinked
  xfrm_policy_queue polq;
  u8 type;
  u8 action;
  u8 flags;
  u8 xfrm_nr;
  u16 family;
  void *security;  // always null here
  xfrm_policy_template xfrm_vec[XFRM_MAX_DEPTH];
  deferred_callback rcu;
  net_namespace *net;
};

// A resumable walk over the policy list: parked in the list before the
// policy its callback refused, marked dead so that other walks skip it.
struct xfrm_policy_walker {
  xfrm_policy_walk_entry walk;
  u8 type;
  u32 seq;  // policies visited so far
};

// Policy references: the tables hold one, pending timers one each, every
// lookup result one.
static inline void xfrm_pol_hold(xfrm_policy *p) { __atomic_fetch_add(&p->refcnt, 1, __ATOMIC_RELAXED); }
void xfrm_policy_destroy(xfrm_policy *p);
static inline void xfrm_pol_put(xfrm_policy *p) {
  if (__atomic_sub_fetch(&p->refcnt, 1, __ATOMIC_ACQ_REL) == 0) xfrm_policy_destroy(p);
}

xfrm_policy *xfrm_policy_alloc(net_namespace *net, gfp_t gfp);
[[nodiscard]] int xfrm_policy_insert(int dir, xfrm_policy *policy, int excl);
xfrm_policy *xfrm_policy_bysel_ctx(net_namespace *net, u32 mark, u8 type, int dir,
                                   const xfrm_flow_selector *sel, void *ctx, int del, int *err);
xfrm_policy *xfrm_policy_byid(net_namespace *net, u32 mark, u8 type, int dir, u32 id, int del, int *err);
int xfrm_policy_delete(xfrm_policy *pol, int dir);
int xfrm_policy_flush(net_namespace *net, u8 type, bool task_valid);
void xfrm_policy_walk_init(xfrm_policy_walker *walk, u8 type);
int xfrm_policy_walk(net_namespace *net, xfrm_policy_walker *walk,
                     int (*func)(xfrm_policy *, int, int, void *), void *data);
void xfrm_policy_walk_done(xfrm_policy_walker *walk, net_namespace *net);

struct xfrm_spdinfo {
  u32 incnt, outcnt, fwdcnt;
  u32 inscnt, outscnt, fwdscnt;
  u32 spdhcnt;
  u32 spdhmcnt;
};
void xfrm_spd_getinfo(net_namespace *net, xfrm_spdinfo *si);
void xfrm_policy_hash_rebuild(net_namespace *net);
void xfrm_policy_queue_move(xfrm_policy *old, xfrm_policy *n);

int xfrm_socket_policy_set(sock *sk, int dir, xfrm_policy *pol);
[[nodiscard]] int xfrm_sk_policies_clone(sock *sk, const sock *osk);
void xfrm_sk_free_policy(sock *sk);

// Matches a flow key of the selector's family (a flow4 for 2, a flow6 for 10).
bool xfrm_flow_selector_match(const xfrm_flow_selector *sel, const void *fl, u16 family);

// Where a selector's policies live in direction dir: an exact bucket or the
// inexact list. Exposed for the packet lookup and the tests.
hlist_head *xfrm_policy_chain_for_selector(net_namespace *net, const xfrm_flow_selector *sel, u16 family,
                                           int dir);
hlist_head *xfrm_policy_chain_for_flow(net_namespace *net, const xfrm_address *daddr,
                                       const xfrm_address *saddr, u16 family, int dir);

// Flow-cache operations of a policy.
flow_cache_object *xfrm_policy_cache_get(flow_cache_object *flo);
bool xfrm_policy_cache_check(flow_cache_object *flo);
void xfrm_policy_cache_delete(flow_cache_object *flo);

[[nodiscard]] int xfrm_policy_netns_setup(net_namespace *net);
void xfrm_policy_teardown(net_namespace *net);

// The IPv6 route tree registers a flush hook so that a policy change drops
// its cached routes; null until it does.
extern void (*xfrm_ipv6_route_flush_hook)(net_namespace *net);

// ---- States ----
struct module;

struct xfrm_sa_id {
  xfrm_address daddr;
  be32 spi;
  u8 proto;
};

struct xfrm_replay_window32 {
  u32 oseq;
  u32 seq;  // highest accepted
  u32 bitmap;
};

struct xfrm_replay_esn_record {
  u32 bmp_len;  // 32-bit words
  u32 oseq;
  u32 seq;
  u32 oseq_hi;
  u32 seq_hi;
  u32 replay_window;
  u32 bmp[];
};
static_assert(sizeof(xfrm_replay_esn_record) == 24);

struct xfrm_encap_template {
  u16 encap_type;
  be16 encap_sport;
  be16 encap_dport;
  xfrm_address encap_oa;
};

// An algorithm of a state, as a key manager hands it over; freed with the
// state.
struct xfrm_algo_record {
  char alg_name[64];
  u32 alg_key_len;    // bits
  u32 alg_trunc_len;  // bits of the authentication value sent; 0 for ciphers
  u8 alg_key[];
};

constexpr u8 XFRM_STATE_VOID = 0, XFRM_STATE_ACQ = 1, XFRM_STATE_VALID = 2, XFRM_STATE_ERROR = 3,
             XFRM_STATE_EXPIRED = 4, XFRM_STATE_DEAD = 5;
constexpr u8 XFRM_STATE_NOPMTUDISC = 4, XFRM_STATE_WILDRECV = 8, XFRM_STATE_ESN = 0x80;
constexpr u32 XFRM_TIME_DEFER = 1, XFRM_SOFT_EXPIRE = 2;

// The header states share with parked walkers on the namespace's state list.
struct xfrm_state_addr_filter {
  xfrm_address saddr;
  xfrm_address daddr;
  u16 family;
  u8 splen;
  u8 dplen;
};
struct xfrm_state_walk_entry {
  list_head all;
  u8 state;  // walkers are always dead (5)
  u8 dying;
  u8 proto;
  u32 seq;
  xfrm_state_addr_filter *filter;
};

struct xfrm_state;
struct xfrm_replay_ops {
  void (*advance)(xfrm_state *x, be32 net_seq);
  int (*check)(xfrm_state *x, skbuff *skb, be32 net_seq);
  int (*recheck)(xfrm_state *x, skbuff *skb, be32 net_seq);
  void (*notify)(xfrm_state *x, int event);
  int (*overflow)(xfrm_state *x, skbuff *skb);
};

struct xfrm_transform_type;
struct xfrm_mode_handler;

struct xfrm_state_props {
  u32 reqid;
  u8 mode;
  u8 replay_window;
  u8 aalgo, ealgo, calgo;
  u8 flags;
  u16 family;
  xfrm_address saddr;
  int header_len;
  int trailer_len;
  u32 extra_flags;
};

struct xfrm_state_stats {
  u32 replay_window;  // packets outside the window
  u32 replay;
  u32 integrity_failed;
};

struct xfrm_state {
  hlist_node bydst;  // also queues the state for destruction
  hlist_node bysrc;
  hlist_node byspi;
  int refcnt;  // atomic
  spinlock_t lock;
  xfrm_sa_id id;
  xfrm_flow_selector sel;
  xfrm_mark_rule mark;
  u32 tfcpad;
  u32 genid;
  xfrm_state_walk_entry km;
  xfrm_state_props props;
  xfrm_lifetime_limits lft;
  xfrm_algo_record *aalg, *ealg, *calg, *aead;
  const char *geniv;
  xfrm_encap_template *encap;
  xfrm_address *coaddr;
  xfrm_state *tunnel;
  int tunnel_users;  // atomic
  xfrm_replay_window32 replay;
  xfrm_replay_esn_record *replay_esn;
  xfrm_replay_window32 preplay;
  xfrm_replay_esn_record *preplay_esn;
  const xfrm_replay_ops *repl;
  u32 xflags;
  u32 replay_maxage;
  u32 replay_maxdiff;
  wheel_timer rtimer;
  xfrm_state_stats stats;
  xfrm_lifetime_usage curlft;
  tasklet_hrtimer mtimer;  // lifetime timer on the boot-time clock, runs in tasklet context
  s32 saved_tmo;
  u64 lastused;
  const xfrm_transform_type *type;
  xfrm_mode_handler *inner_mode;
  xfrm_mode_handler *inner_mode_iaf;
  xfrm_mode_handler *outer_mode;
  void *security;
  void *data;  // the type's own
  net_namespace *net;
};

struct xfrm_state_walker {
  xfrm_state_walk_entry walk;  // state 5, proto filter, seq = visited count, filter
};

void __xfrm_state_destroy(xfrm_state *x);
static inline void xfrm_state_hold(xfrm_state *x) { __atomic_fetch_add(&x->refcnt, 1, __ATOMIC_RELAXED); }
static inline void xfrm_state_put(xfrm_state *x) {
  if (__atomic_sub_fetch(&x->refcnt, 1, __ATOMIC_ACQ_REL) == 0) __xfrm_state_destroy(x);
}

xfrm_state *xfrm_state_alloc(net_namespace *net);
void xfrm_state_insert(xfrm_state *x);
[[nodiscard]] int xfrm_state_add(xfrm_state *x);
[[nodiscard]] int xfrm_state_update(xfrm_state *x);
int __xfrm_state_delete(xfrm_state *x);
int xfrm_state_delete(xfrm_state *x);
int xfrm_state_flush(net_namespace *net, u8 proto, bool task_valid);
void xfrm_state_delete_tunnel(xfrm_state *x);
xfrm_state *xfrm_state_lookup(net_namespace *net, u32 mark, const xfrm_address *daddr, be32 spi, u8 proto,
                              u16 family);
xfrm_state *xfrm_state_lookup_byaddr(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                     const xfrm_address *saddr, u8 proto, u16 family);
xfrm_state *xfrm_state_lookup_byspi(net_namespace *net, be32 spi, u16 family);
xfrm_state *xfrm_stateonly_find(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                const xfrm_address *saddr, u16 family, u8 mode, u8 proto, u32 reqid);
xfrm_state *xfrm_find_acq_byseq(net_namespace *net, u32 mark, u32 seq);
xfrm_state *xfrm_find_acq(net_namespace *net, const xfrm_mark_rule *mark, u8 mode, u32 reqid, u8 proto,
                          const xfrm_address *daddr, const xfrm_address *saddr, int create, u16 family);
u32 xfrm_get_acqseq();
int xfrm_alloc_spi(xfrm_state *x, u32 low, u32 high);
int verify_spi_info(u8 proto, u32 min, u32 max);
int xfrm_state_check_expire(xfrm_state *x);
void xfrm_state_walk_init(xfrm_state_walker *walk, u8 proto, xfrm_state_addr_filter *filter);
int xfrm_state_walk(net_namespace *net, xfrm_state_walker *walk, int (*func)(xfrm_state *, int, void *),
                    void *data);
void xfrm_state_walk_done(xfrm_state_walker *walk, net_namespace *net);
struct xfrmk_sadinfo {
  u32 sadhcnt;
  u32 sadhmcnt;
  u32 sadcnt;
};
void xfrm_sad_getinfo(net_namespace *net, xfrmk_sadinfo *si);
// Whether the namespace's key-manager event socket has listeners in group 5.
bool xfrm_aevent_is_on(net_namespace *net);
constexpr u32 XFRMNLGRP_AEVENTS = 5;

[[nodiscard]] int xfrm_state_netns_setup(net_namespace *net);
void xfrm_state_teardown(net_namespace *net);

// ---- Replay ----
// What IPsec keeps in a packet's control block after the network layer's
// own part: a tunnel device's pointer, then one of three views: where to
// find the destination address while receiving, the sequence number while
// transforming, and the outer header's fields for the modes.
struct xfrm_mode_skb_cb {
  be16 id;
  be16 frag_off;
  u8 ihl;
  u8 tos;
  u8 ttl;
  u8 protocol;
  u8 optlen;
  u8 flow_lbl[3];
};
static_assert(sizeof(xfrm_mode_skb_cb) == 12);
struct xfrm_skb_cb {
  u8 header[24];  // the IPv4 or IPv6 layer's part
  void *tunnel;   // set by tunnel receivers, cleared by the protocol demultiplexers
  union {
    struct {
      int daddroff;
      int family;
    } rcv;
    union {
      struct {
        u32 low;
        u32 hi;
      } output;
      struct {
        be32 low;
        be32 hi;
      } input;
    } seq;
    xfrm_mode_skb_cb mode;
  };
};
static_assert(sizeof(xfrm_skb_cb) <= sizeof(skbuff::control_block));
static inline xfrm_skb_cb *XFRM_SKB_CB(skbuff *skb) { return (xfrm_skb_cb *)skb->control_block; }
int xfrm_init_replay(xfrm_state *x);
u32 xfrm_replay_seq_high(xfrm_state *x, be32 net_seq);

// ---- Transform types, modes and family operations ----
constexpr u8 XFRM_TYPE_NON_FRAGMENT = 1, XFRM_TYPE_REPLAY_PROT = 2, XFRM_TYPE_LOCAL_COADDR = 4,
             XFRM_TYPE_REMOTE_COADDR = 8;
constexpr int XFRM_AF_MAX = 41;

struct xfrm_transform_type {
  const char *description;
  module *owner;
  u8 proto;
  u8 flags;
  int (*init_state)(xfrm_state *x);
  void (*destructor)(xfrm_state *x);
  int (*input)(xfrm_state *x, skbuff *skb);
  int (*output)(xfrm_state *x, skbuff *skb);
  int (*reject)(xfrm_state *x, skbuff *skb, const void *fl);
  int (*hdr_offset)(xfrm_state *x, skbuff *skb, u8 **prevhdr);
  u32 (*get_mtu)(xfrm_state *x, int size);
};

struct xfrm_state_family_ops;
constexpr u32 XFRM_MODE_FLAG_TUNNEL = 1;
struct xfrm_mode_handler {
  int (*input2)(xfrm_state *x, skbuff *skb);
  int (*input)(xfrm_state *x, skbuff *skb);
  int (*output2)(xfrm_state *x, skbuff *skb);
  int (*output)(xfrm_state *x, skbuff *skb);
  xfrm_state_family_ops *afinfo;  // set by registration
  module *owner;
  unsigned int encap;  // the mode number
  int flags;
};

struct xfrm_state_family_ops {
  unsigned int family;
  unsigned int proto;  // inner IP protocol: 4 or 41
  be16 eth_proto;
  module *owner;
  const xfrm_transform_type *type_map[256];
  xfrm_mode_handler *mode_map[XFRM_MODE_MAX];
  int (*init_flags)(xfrm_state *x);
  void (*init_tempsel)(xfrm_flow_selector *sel, const void *fl);
  void (*init_temprop)(xfrm_state *x, const xfrm_policy_template *tmpl, const xfrm_address *daddr,
                       const xfrm_address *saddr);
  int (*tmpl_sort)(xfrm_policy_template **dst, xfrm_policy_template **src, int n);
  int (*state_sort)(xfrm_state **dst, xfrm_state **src, int n);
  int (*output)(net_namespace *net, sock *sk, skbuff *skb);
  int (*output_finish)(sock *sk, skbuff *skb);
  int (*extract_input)(xfrm_state *x, skbuff *skb);
  int (*extract_output)(xfrm_state *x, skbuff *skb);
  int (*transport_finish)(skbuff *skb, int async);
  void (*local_error)(skbuff *skb, u32 mtu);
};

[[nodiscard]] int xfrm_state_register_afinfo(xfrm_state_family_ops *afinfo);
int xfrm_state_unregister_afinfo(xfrm_state_family_ops *afinfo);
xfrm_state_family_ops *xfrm_state_family_get(unsigned int family);
void xfrm_state_family_put(xfrm_state_family_ops *afinfo);
[[nodiscard]] int xfrm_register_type(const xfrm_transform_type *type, unsigned short family);
int xfrm_unregister_type(const xfrm_transform_type *type, unsigned short family);
[[nodiscard]] int xfrm_register_mode(xfrm_mode_handler *mode, int family);
int xfrm_unregister_mode(xfrm_mode_handler *mode, int family);
xfrm_mode_handler *xfrm_mode_get(unsigned int encap, int family);
void xfrm_mode_put(xfrm_mode_handler *mode);
void xfrm_type_put(const xfrm_transform_type *type);
int __xfrm_init_state(xfrm_state *x, bool init_replay);
int xfrm_init_state(xfrm_state *x);
xfrm_state *xfrm_state_resolve(const xfrm_address *daddr, const xfrm_address *saddr, const void *fl,
                               xfrm_policy_template *tmpl, xfrm_policy *pol, int *err, unsigned short family);
u32 xfrm_state_payload_mtu(xfrm_state *x, int mtu);
// Asks the module loader for a type or mode module by alias; replaceable so
// that tests can see the requests.
extern int (*xfrm_request_module)(const char *name);

// ---- Key managers ----
static inline net_namespace *xfrm_state_net(const xfrm_state *x) { return x->net; }

constexpr u32 XFRM_MSG_ACQUIRE = 23, XFRM_MSG_EXPIRE = 24, XFRM_MSG_POLEXPIRE = 27, XFRM_MSG_NEWAE = 30;
constexpr u32 XFRM_AE_CR = 1, XFRM_AE_CE = 2, XFRM_AE_CU = 4;
constexpr u32 XFRM_REPLAY_UPDATE = XFRM_AE_CR, XFRM_REPLAY_TIMEOUT = 32;

struct xfrm_km_event {
  u32 data;  // the hard flag of expiries, the replay event of replay notices
  u32 seq;
  u32 portid;
  u32 event;
  net_namespace *net;
};

struct xfrm_key_manager {
  list_head kms;
  const char *id;
  int (*notify)(xfrm_state *x, const xfrm_km_event *c);
  int (*acquire)(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *xp);  // mandatory
  // Mandatory: *dir gets the socket direction, or a negated error.
  xfrm_policy *(*compile_policy)(sock *sk, int opt, u8 *data, int len, int *dir);
  int (*new_mapping)(xfrm_state *x, xfrm_address *ipaddr, be16 sport);
  int (*notify_policy)(xfrm_policy *x, int dir, const xfrm_km_event *c);
  int (*report)(net_namespace *net, u8 proto, xfrm_flow_selector *sel, xfrm_address *addr);
  void *unused;
  bool (*is_alive)(const xfrm_km_event *c);
};

int xfrm_register_km(xfrm_key_manager *km);
int xfrm_unregister_km(xfrm_key_manager *km);
void km_state_notify(xfrm_state *x, const xfrm_km_event *c);
void km_state_expired(xfrm_state *x, int hard, u32 portid);
void km_policy_notify(xfrm_policy *xp, int dir, const xfrm_km_event *c);
void km_policy_expired(xfrm_policy *pol, int dir, int hard, u32 portid);
int km_query(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *pol);
int km_new_mapping(xfrm_state *x, xfrm_address *ipaddr, be16 sport);
int km_report(net_namespace *net, u8 proto, xfrm_flow_selector *sel, xfrm_address *addr);
bool km_is_alive(const xfrm_km_event *c);
// The per-socket policy option: optval is a user address.
int xfrm_user_policy(sock *sk, int optname, u32 optval, int optlen);

void xfrm_setup();
#include <veska/xfrm_path.h>

// IPv4's state family (net/ipv4/xfrm4_state.cpp).
void xfrm4_state_family_register();
