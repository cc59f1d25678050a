// Destination entries: the family-independent head of every cached routing
// decision. A packet buffer's route reference and a socket's cached route
// point at one; its input and output functions move the packet on.
//
// Lifetime: a family creates an entry with `dst_alloc` and either destroys
// an unreferenced one with `dst_destroy` or hands a possibly referenced one
// to `__dst_free`; the collector destroys those once their count is zero.
// A not-cached entry (DST_NOCACHE) goes after a grace period when its last
// reference is dropped by `dst_release`.
#pragma once
#include <veska/atomic64.h>
#include <veska/byteorder.h>
#include <veska/compiler.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct dst_entry;
struct dst_ops;
struct net_device;
struct net_namespace;
struct skbuff;
struct sock;
struct neighbour;
struct lwtunnel_state;
struct kmem_cache;

constexpr u16 DST_NOHASH = 0x0008, DST_NOCACHE = 0x0010, DST_NOCOUNT = 0x0020, DST_METADATA = 0x0200;
constexpr s16 DST_OBSOLETE_NONE = 0, DST_OBSOLETE_DEAD = 2, DST_OBSOLETE_FORCE_CHK = -1;
constexpr unsigned RTAX_MAX = 16;
// Low bits of the metrics word.
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1, DST_METRICS_FLAGS = 0x3;

struct dst_entry {
  deferred_callback rcu_head;
  dst_entry *child;
  net_device *dev;
  dst_ops *ops;
  unsigned long _metrics;
  unsigned long expires;
  dst_entry *path;
  void *from;
  void *xfrm;
  int (*input)(skbuff *skb);
  int (*output)(net_namespace *net, sock *sk, skbuff *skb);
  u16 flags;
  u16 pending_confirm;
  s16 error;
  s16 obsolete;
  u16 header_len;
  u16 trailer_len;
  u32 tclassid;
  int __refcnt;  // atomic
  int __use;
  unsigned long lastuse;
  lwtunnel_state *lwtstate;
  dst_entry *next;
};

struct dst_ops {
  u16 family;
  unsigned gc_thresh;
  int (*gc)(dst_ops *ops);
  dst_entry *(*check)(dst_entry *dst, u32 cookie);
  unsigned (*default_advmss)(const dst_entry *dst);
  unsigned (*mtu)(const dst_entry *dst);
  u32 *(*cow_metrics)(dst_entry *dst, unsigned long old);
  void (*destroy)(dst_entry *dst);
  void (*ifdown)(dst_entry *dst, net_device *dev, int how);
  dst_entry *(*negative_advice)(dst_entry *dst);
  void (*link_failure)(skbuff *skb);
  void (*update_pmtu)(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu);
  void (*redirect)(dst_entry *dst, sock *sk, skbuff *skb);
  int (*local_out)(net_namespace *net, sock *sk, skbuff *skb);
  neighbour *(*neigh_lookup)(const dst_entry *dst, skbuff *skb, const void *daddr);
  kmem_cache *kmem_cachep;
  atomic64_t pcpuc_entries;  // entries without DST_NOCOUNT
};

// The tunnel parameters a metadata entry carries (56 bytes).
struct ip_tunnel_info {
  struct {
    u64 tun_id;
    union {
      struct {
        be32 src, dst;
      } ipv4;
      struct {
        u8 src[16], dst[16];
      } ipv6;
    } u;
    be16 tun_flags;
    u8 tos;
    u8 ttl;
    be16 tp_src;
    be16 tp_dst;
  } key;
  u8 options_len;
  u8 mode;
};
static_assert(sizeof(ip_tunnel_info) == 56);
constexpr u8 IP_TUNNEL_INFO_TX = 0x1, IP_TUNNEL_INFO_IPV6 = 0x2;

struct metadata_dst {
  dst_entry dst;
  ip_tunnel_info tun_info;
  // followed by the options
};

extern const u32 dst_default_metrics[RTAX_MAX];
extern dst_ops metadata_dst_ops;

int dst_discard_out(net_namespace *net, sock *sk, skbuff *skb);
int dst_discard_in(skbuff *skb);

dst_entry *dst_alloc(dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete, u16 flags);
void dst_init(dst_entry *dst, dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete, u16 flags);
void dst_release(dst_entry *dst);
dst_entry *dst_destroy(dst_entry *dst);
void __dst_free(dst_entry *dst);
u32 *dst_cow_metrics_generic(dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(dst_entry *dst, unsigned long old);
metadata_dst *metadata_dst_alloc(u8 optslen, gfp_t flags);
metadata_dst *metadata_dst_alloc_percpu(u8 optslen, gfp_t flags);
int dst_notifier_init();
// Makes a buffer's uncounted route reference a counted one.
void skb_dst_force(skbuff *skb);

static inline void dst_hold(dst_entry *dst) { __atomic_add_fetch(&dst->__refcnt, 1, __ATOMIC_RELAXED); }
static inline int dst_refcnt(const dst_entry *dst) { return __atomic_load_n(&dst->__refcnt, __ATOMIC_RELAXED); }
// A reference on an entry that is still live: an entry whose count already
// reached zero is on its way out and cannot be revived.
static inline bool dst_hold_not_zero(dst_entry *dst) {
  int c = __atomic_load_n(&dst->__refcnt, __ATOMIC_RELAXED);
  while (c != 0)
    if (__atomic_compare_exchange_n(&dst->__refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  return false;
}
static inline u32 *dst_metrics_ptr(const dst_entry *dst) { return (u32 *)(dst->_metrics & ~DST_METRICS_FLAGS); }
// Metric of type kind (stored at index kind - 1); 0 when unset.
static inline u32 dst_metric(const dst_entry *dst, int kind) { return dst_metrics_ptr(dst)[kind - 1]; }
// A metric the route's owner fixed (its bit in the lock metric, type 1).
static inline bool dst_metric_locked(const dst_entry *dst, int kind) { return (dst_metric(dst, 1) >> kind) & 1; }
// Feature bits (type 12).
static inline u32 dst_feature(const dst_entry *dst, u32 feature) { return dst_metric(dst, 12) & feature; }
// The advertised-MSS metric, else the family's default.
static inline u32 dst_metric_advmss(const dst_entry *dst) {
  u32 advmss = dst_metric(dst, 8);
  return advmss ? advmss : dst->ops->default_advmss(dst);
}
static inline u32 dst_mtu(const dst_entry *dst) { return dst->ops->mtu(dst); }
static inline bool dst_metrics_read_only(const dst_entry *dst) { return dst->_metrics & DST_METRICS_READ_ONLY; }
static inline u32 *dst_metrics_write_ptr(dst_entry *dst) {
  unsigned long p = dst->_metrics;
  if (p & DST_METRICS_READ_ONLY) return dst->ops->cow_metrics(dst, p);
  return (u32 *)(p & ~DST_METRICS_FLAGS);
}
static inline void dst_use(dst_entry *dst, unsigned long time) {
  dst_hold(dst);
  dst->__use++;
  dst->lastuse = time;
}
static inline int dst_entries_get_fast(dst_ops *ops) { return (int)atomic64_read(&ops->pcpuc_entries); }

// The collector's timing, for inspection.
struct dst_gc_timing {
  unsigned long timer_inc;
  unsigned long timer_expires;
};
dst_gc_timing dst_gc_timing_now();
