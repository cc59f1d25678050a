// IPv4 route entries: allocation, the destination operations, the nexthop
// cache slots and the list of entries that could not be cached.
//
// A slot holds its entry without a count of its own: the creator's
// reference goes to the first user, later users of the slot attach it
// uncounted (input) or take a count (output). A replaced entry is handed to
// the core's garbage after a grace period, once no reader can still see it
// in the slot.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inetdevice.h>
#include <veska/inetpeer.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_output.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/spinlock.h>

#include <veska/fib_rules.h>

#include "route_internal.h"

namespace {

// Entries on a real device that are in no cache slot. Bottom halves off
// while held: entries are added from the receive path.
struct uncached_list {
  spinlock_t lock;
  list_head head;
};
constinit uncached_list ip_uncached_routes = {{}, LIST_HEAD_INIT(ip_uncached_routes.head)};

u32 *ip_route_cow_metrics(dst_entry *, unsigned long) {
  // Route metrics are the FIB record's, shared and read-only; nobody may
  // write them through an entry.
  __WARN_REPORT_NULL_AT("net/ipv4/route", 150);
  return nullptr;
}

void fill_class_tag(ip_dst *rt, u32 tag) {
  if (!(rt->dst.tclassid & 0xffff)) rt->dst.tclassid |= tag & 0xffff;
  if (!(rt->dst.tclassid & 0xffff0000)) rt->dst.tclassid |= tag & 0xffff0000;
}

inline bool metric_locked(const dst_entry *dst, int metric) {
  return dst_metrics_ptr(dst)[RTAX_LOCK - 1] & (1u << metric);
}

}  // namespace

constinit dst_ops ip_dst_ops = {
    .family = 2,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ip_route_check,
    .default_advmss = ip_route_default_advmss,
    .mtu = ip_route_mtu,
    .cow_metrics = ip_route_cow_metrics,
    .destroy = ip_route_destroy,
    .ifdown = nullptr,
    .negative_advice = ip_route_negative_advice,
    .link_failure = ip_route_link_failure,
    .update_pmtu = ip_route_update_pmtu_op,
    .redirect = ip_route_redirect_op,
    .local_out = ip_local_out_hook,
    .neigh_lookup = ip_route_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

ip_dst *ip_dst_alloc(net_device *dev, u32 flags, u16 type, bool nopolicy, bool noxfrm, bool will_cache) {
  u16 dflags = (u16)((noxfrm ? DST_NOXFRM : 0) | (nopolicy ? DST_NOPOLICY : 0) |
                     (will_cache ? 0 : DST_HOST | DST_NOCACHE));
  auto *rt = (ip_dst *)dst_alloc(&ip_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, dflags);
  if (!rt) return nullptr;
  rt->generation = ip_route_generation(dev_net(dev));
  rt->flags = flags;
  rt->type = type;
  rt->is_input = 0;
  rt->uses_gateway = 0;
  rt->input_ifindex = 0;
  rt->gateway = be32{0};
  rt->pmtu = 0;
  rt->table_id = 0;
  INIT_LIST_HEAD(&rt->uncached);
  rt->uncached_list = nullptr;
  rt->dst.output = ip_output_packet;
  if (flags & RTCF_LOCAL) rt->dst.input = ip_deliver_local;
  return rt;
}

bool ip_route_cache_valid(const ip_dst *rt) {
  return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && rt->generation == ip_route_generation(&init_net);
}

dst_entry *ip_route_check(dst_entry *dst, u32) {
  // Only a current, unkilled entry is still the route: a bumped
  // generation or a new exception sends its users back to the lookup.
  return ip_route_cache_valid(dst_to_ip_dst(dst)) ? dst : nullptr;
}

unsigned ip_route_mtu(const dst_entry *dst) {
  const ip_dst *rt = dst_to_ip_dst(const_cast<dst_entry *>(dst));
  unsigned mtu = rt->pmtu;
  if (!mtu || time_after_eq(jiffies, dst->expires)) mtu = dst_metrics_ptr(dst)[RTAX_MTU - 1];
  if (!mtu) {
    mtu = READ_ONCE(dst->dev->mtu);
    // A locked MTU through a router stays at the size every path must carry.
    if (metric_locked(dst, RTAX_MTU) && rt->uses_gateway && mtu > 576) mtu = 576;
  }
  return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

unsigned ip_route_default_advmss(const dst_entry *dst) {
  unsigned advmss = dst_metrics_ptr(dst)[RTAX_ADVMSS - 1];
  if (advmss) return advmss;
  advmss = dst->dev->mtu > 40 ? dst->dev->mtu - 40 : 0;
  if (advmss < (unsigned)ip_rt_min_advmss) advmss = (unsigned)ip_rt_min_advmss;
  return advmss < 65535 - 40 ? advmss : 65535 - 40;
}

void ip_route_destroy(dst_entry *dst) {
  ip_dst *rt = dst_to_ip_dst(dst);
  if (!rt->uncached_list) return;
  bh_guard bh;
  spin_lock_guard g(&ip_uncached_routes.lock);
  list_del(&rt->uncached);
  rt->uncached_list = nullptr;
}

void ip_route_free_deferred(deferred_callback *head) {
  ip_route_release_cached(dst_to_ip_dst(container_of(head, dst_entry, rcu_head)));
}

void ip_route_release_cached(ip_dst *rt) {
  if (!rt) return;
  dst_entry *dst = &rt->dst;
  if (dst->obsolete > 0) return;
  if (!dst_refcnt(dst)) {
    dst = dst_destroy(dst);
    if (!dst) return;
  }
  __dst_free(dst);
}

bool ip_route_cache_in_nexthop(fib_nexthop *nh, ip_dst *rt) {
  ip_dst **slot = rt->is_input ? &nh->nh_rth_input : &nh->nh_pcpu_rth_output;
  ip_dst *orig = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!__atomic_compare_exchange_n(slot, &orig, rt, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return false;
  if (orig) {
    // An input route remembered for a flow may be the one going away.
    fib_lookup_memo_flush();
    call_rcu(&orig->dst.rcu_head, ip_route_free_deferred);
  }
  return true;
}

void ip_route_add_uncached(ip_dst *rt) {
  bh_guard bh;
  spin_lock_guard g(&ip_uncached_routes.lock);
  list_add_tail(&rt->uncached, &ip_uncached_routes.head);
  rt->uncached_list = &ip_uncached_routes.head;
}

void ip_route_flush_device(net_device *dev) {
  net_device *lo = loopback_dev;
  bh_guard bh;
  spin_lock_guard g(&ip_uncached_routes.lock);
  ip_dst *rt;
  list_for_each_entry (rt, &ip_uncached_routes.head, uncached) {
    if (rt->dst.dev != dev || dev == lo) continue;
    rt->dst.dev = lo;
    dev_hold(lo);
    dev_put(dev);
  }
}

void ip_route_set_nexthop(ip_dst *rt, be32 daddr, const fib_result *res, nh_exception *fnhe, fib_info *fi, u16,
                          u32 itag) {
  bool cached = false;
  if (fi) {
    fib_nexthop *nh = fib_result_nexthop(res);
    if (nh->nh_gw.raw && nh->nh_scope == RT_SCOPE_LINK) {
      rt->gateway = nh->nh_gw;
      rt->uses_gateway = 1;
    }
    rt->dst._metrics = (unsigned long)fi->fib_metrics | DST_METRICS_READ_ONLY;
    rt->dst.tclassid = nh->nh_tclassid;
    if (nh->nh_lwtstate) {
      __atomic_fetch_add(&nh->nh_lwtstate->refcnt, 1, __ATOMIC_RELAXED);
      rt->dst.lwtstate = nh->nh_lwtstate;
    }
    if (fnhe)
      cached = nh_exception_bind(rt, fnhe, daddr);
    else if (!(rt->dst.flags & DST_NOCACHE))
      cached = ip_route_cache_in_nexthop(nh, rt);
    if (!cached) {
      // Uncached entries keep the destination as their next hop, so a
      // later exception on the nexthop cannot redirect them unseen.
      rt->dst.flags |= DST_NOCACHE;
      if (!rt->gateway.raw) rt->gateway = daddr;
      ip_route_add_uncached(rt);
    }
  } else {
    ip_route_add_uncached(rt);
  }
  // Realms: each half not set by the nexthop comes from the lookup, then
  // from the caller (the source validation's tag).
  fill_class_tag(rt, res ? res->tclassid : 0);
  fill_class_tag(rt, itag);
}

neighbour *ip_route_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr) {
  const ip_dst *rt = dst_to_ip_dst(const_cast<dst_entry *>(dst));
  be32 key;
  if (rt->gateway.raw)
    key = rt->gateway;
  else if (skb)
    key = ip_hdr(skb)->daddr;
  else
    __builtin_memcpy(&key, daddr, sizeof(key));
  neigh_table *tbl = neigh_tables[NEIGH_ARP_TABLE];
  if (!tbl) return (neighbour *)ERR_PTR(-ENOBUFS);
  neighbour *n = neigh_lookup(tbl, &key, dst->dev);
  if (n) return n;
  n = __neigh_create(tbl, &key, dst->dev, true);
  return n;
}

int ip_route_input_only_output(net_namespace *, sock *, skbuff *skb) {
  kfree_skb(skb);
  __WARN_REPORT_NULL_AT("net/ipv4/route", 1167);
  return 0;
}

int ip_route_error_input(skbuff *skb) {
  ip_dst *rt = skb_ip_dst(skb);
  net_device *dev = skb->dev;
  in_device *in_dev = __in_dev_get_rcu(dev);
  // A host keeps quiet about destinations it was never asked to reach.
  if (!in_dev || !in_dev_forward(in_dev)) {
    kfree_skb(skb);
    return 0;
  }
  u8 code;
  switch (rt->dst.error) {
    case ENETUNREACH:
      code = ICMP_NET_UNREACH;
      break;
    case EHOSTUNREACH:
      code = ICMP_HOST_UNREACH;
      break;
    case EACCES:
      code = ICMP_PKT_FILTERED;
      break;
    default:
      kfree_skb(skb);
      return 0;
  }
  bool send = true;
  inet_peer *peer = inet_getpeer_v4(dev_net(dev)->ipv4.peers, ip_hdr(skb)->saddr, 1);
  if (peer) {
    unsigned long now = jiffies;
    unsigned long tokens = peer->rate_tokens + (now - peer->rate_last);
    if (tokens > (unsigned long)ip_rt_error_burst) tokens = (unsigned long)ip_rt_error_burst;
    peer->rate_last = now;
    if (tokens >= (unsigned long)ip_rt_error_cost)
      tokens -= (unsigned long)ip_rt_error_cost;
    else
      send = false;
    peer->rate_tokens = (u32)tokens;
    inet_putpeer(peer);
  }
  if (send) icmp_send(skb, ICMP_DEST_UNREACH, code, be32{0});
  kfree_skb(skb);
  return 0;
}
