// IPv6 route entries and the destination operations the network core calls
// on them: validation against node serials, MTU and MSS, metrics
// copy-on-write, the collector, device down, negative advice, link
// failure, neighbour lookup; the four special no-route entries; the
// uncached-clone and ICMPv6 route lists.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/icmpv6.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/fib_rules.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "ip6_route_internal.h"

// The head of a list of routes chained through their uncached links. A route's uncached_list field
// is non-null exactly while it is chained here, which is how uncached_list_del decides whether
// there is anything to unlink.
struct rt6_uncached_list {
  list_head head;
};

namespace {

kmem_cache *ip6_dst_cache;
// The head must point at itself before the first add or walk, and the static initialiser ensures
// that without a setup call.
constinit rt6_uncached_list ip6_uncached_routes = {.head = LIST_HEAD_INIT(ip6_uncached_routes.head)};
// Routes made for ND and MLD packets, chained through their next links.
ip6_dst *ip6_icmp_routes;

// The largest payload length field, 65535, plus the 40-byte IPv6 header, so 65575.
constexpr unsigned IP6_MAX_MTU = 65535 + 40;

void send_unreach(skbuff *skb, u8 code) {
  icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
}

}  // namespace

// Input handler for routes that lead nowhere. It consumes the packet, so callers must not touch
// skb afterwards, and the error has to be sent first because icmpv6_send still reads the packet.
int ip6_pkt_discard(skbuff *skb) {
  send_unreach(skb, ICMPV6_NOROUTE);
  kfree_skb(skb);
  return 0;
}
// On output the packet takes its device from the route before the shared input handler builds the
// error. The prohibit and policy variants below work the same way.
int ip6_pkt_discard_out(net_namespace *, sock *, skbuff *skb) {
  skb->dev = skb_dst(skb)->dev;
  return ip6_pkt_discard(skb);
}
int ip6_pkt_prohibit(skbuff *skb) {
  send_unreach(skb, ICMPV6_ADM_PROHIBITED);
  kfree_skb(skb);
  return 0;
}
int ip6_pkt_prohibit_out(net_namespace *, sock *, skbuff *skb) {
  skb->dev = skb_dst(skb)->dev;
  return ip6_pkt_prohibit(skb);
}
int ip6_pkt_policy_failed(skbuff *skb) {
  send_unreach(skb, ICMPV6_POLICY_FAIL);
  kfree_skb(skb);
  return 0;
}
int ip6_pkt_policy_failed_out(net_namespace *, sock *, skbuff *skb) {
  skb->dev = skb_dst(skb)->dev;
  return ip6_pkt_policy_failed(skb);
}

// An entry's own expiry takes precedence; without one the origin's applies. A clone with no
// RTF_EXPIRES whose origin expires at tick 500 is still valid at tick 500 and expired at 501,
// because time_after is strict.
bool rt6_check_expired(const ip6_dst *rt) {
  if (!(rt->flags & RTF_EXPIRES) && !rt->dst.from) return false;
  for (; rt; rt = ip6_dst_origin(rt))
    if (rt->flags & RTF_EXPIRES) return time_after(jiffies, rt->dst.expires);
  return false;
}
bool ip6_dst_expired(const ip6_dst *rt) { return rt6_check_expired(rt); }

// The first nonzero source wins: the path MTU learnt for this entry, then the MTU metric, then the
// interface's IPv6 setting, and IPV6_MIN_MTU when there is no interface state. The result is
// capped at 65575.
unsigned ip6_dst_mtu(const dst_entry *dst) {
  const ip6_dst *rt = to_ip6_dst(dst);
  unsigned mtu = rt->pmtu;
  if (!mtu) mtu = dst_metric(dst, RTAX_MTU);
  if (!mtu) {
    const inet6_device *idev = dst->dev ? __in6_dev_get(dst->dev) : nullptr;
    mtu = idev ? (unsigned)idev->cnf.mtu : IPV6_MIN_MTU;
  }
  return mtu < IP6_MAX_MTU ? mtu : IP6_MAX_MTU;
}

// The update-path-MTU and redirect slots live with the path-MTU code.

namespace {

unsigned ip6_default_advmss_of(net_namespace *net, unsigned mtu) {
  // 60 is the IPv6 header (40) plus a TCP header without options (20), so an MTU of 1500 gives
  // 1440. With the default floor of 1220, an MTU of 1200 gives 1140 and is raised to 1220.
  unsigned mss = mtu - 60;
  unsigned min = (unsigned)ip6_route_net(net)->ip6_rt_min_advmss;
  if (mss < min) mss = min;
  // 65516 and above: any MSS, path MTU discovery finds the real one.
  if (mss > 65535 - 20) mss = 65535;
  return mss;
}

unsigned ip6_default_advmss(const dst_entry *dst) { return ip6_default_advmss_of(&init_net, dst_mtu(dst)); }

// Gives a writable metrics array, or null when the entry may not have one. Per-CPU copies write
// through to their origin's array, so that all users of the route see one set of values.
u32 *ip6_cow_metrics(dst_entry *dst, unsigned long old) {
  ip6_dst *rt = to_ip6_dst(dst);
  if (rt->flags & RTF_PCPU) {
    ip6_dst *from = ip6_dst_origin(rt);
    u32 *p = dst_metrics_write_ptr(&from->dst);
    // The read-only mark records that the array belongs to the origin; without it ip6_dst_destroy
    // would free the origin's metrics along with this copy.
    if (p) dst->_metrics = (unsigned long)p | DST_METRICS_READ_ONLY;
    return p;
  }
  // Clones get no private metrics; their learnt path MTU lives in rt->pmtu, which ip6_dst_mtu
  // reads first.
  if (rt->flags & RTF_CACHE) return nullptr;
  return dst_cow_metrics_generic(dst, old);
}

// Validates an entry that sits in the tree. The cookie is the node serial the holder saw at
// lookup, so a changed serial, a missing node or an expired entry forces a new lookup.
dst_entry *rt6_check(ip6_dst *rt, u32 cookie) {
  if (!rt->node || (u32)rt->node->fn_sernum != cookie) return nullptr;
  if (rt6_check_expired(rt)) return nullptr;
  return &rt->dst;
}

dst_entry *ip6_dst_check(dst_entry *dst, u32 cookie) {
  ip6_dst *rt = to_ip6_dst(dst), *from = ip6_dst_origin(rt);
  // The origin may have moved to another metrics array since this entry was copied. Following the
  // pointer here, read-only, keeps the copy from reading the old array.
  if (from && (dst->_metrics & ~DST_METRICS_FLAGS) != (from->dst._metrics & ~DST_METRICS_FLAGS))
    dst->_metrics = (from->dst._metrics & ~DST_METRICS_FLAGS) | DST_METRICS_READ_ONLY;
  // Per-CPU copies and uncached clones are not judged by a tree node of their own, so they skip
  // rt6_check and are validated through their origin below. Everything else is checked directly.
  if (!(rt->flags & RTF_PCPU) && !(from && (dst->flags & DST_NOCACHE))) return rt6_check(rt, cookie);
  if ((rt->flags & RTF_EXPIRES) && time_after(jiffies, dst->expires)) return nullptr;
  if (dst->obsolete != DST_OBSOLETE_FORCE_CHK) return nullptr;
  // The cookie is compared with the origin's node serial here, so a change around the origin also
  // invalidates its copies.
  if (!from || !rt6_check(from, cookie)) return nullptr;
  return dst;
}

void uncached_list_del(ip6_dst *rt) {
  if (!rt->uncached_list) return;
  bh_guard g;
  list_del_init(&rt->uncached);
  rt->uncached_list = nullptr;
}

// Gives up all that the entry owns: metrics, the per-CPU slot, list membership, interface state
// and the reference on its origin. Pointers are cleared as they go, so nothing is left dangling in
// the entry.
void ip6_dst_destroy(dst_entry *dst) {
  ip6_dst *rt = to_ip6_dst(dst);
  unsigned long m = dst->_metrics;
  // Only a writable array belongs to this entry. Read-only pointers refer to the origin's array or
  // the shared defaults and must not be freed.
  if (!(m & DST_METRICS_READ_ONLY)) {
    kfree((void *)(m & ~DST_METRICS_FLAGS));
    dst->_metrics = (unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY;
  }
  kfree(rt->pcpu);
  rt->pcpu = nullptr;
  uncached_list_del(rt);
  if (rt->idev) {
    in6_dev_put(rt->idev);
    rt->idev = nullptr;
  }
  ip6_dst *from = ip6_dst_origin(rt);
  dst->from = nullptr;
  // The origin is released last, since this entry's metrics may have pointed into it until now.
  if (from) dst_release(&from->dst);
}

// The interface state of an entry leaving `dev` goes to the loopback
// device's; when the loopback device has none (its MTU below the IPv6
// minimum), the entry keeps none: the state it had holds `dev`, whose
// unregistration would wait for the entry's last user.
void ip6_dst_idev_off(ip6_dst *rt, net_device *dev) {
  inet6_device *idev = rt->idev;
  if (!idev || idev->dev != dev) return;
  // The entry's reference moves with the pointer: one is taken on the loopback state, if it
  // exists, and the old one is then dropped.
  rt->idev = in6_dev_get(loopback_dev);
  in6_dev_put(idev);
}

void ip6_dst_ifdown(dst_entry *dst, net_device *dev, int) {
  if (dev == loopback_dev || !loopback_dev) return;
  ip6_dst_idev_off(to_ip6_dst(dst), dev);
}

// Called when a user suspects its route is bad; null tells it to look up again. The caller's
// reference is consumed whenever null is returned and kept when the same entry comes back.
dst_entry *ip6_negative_advice(dst_entry *dst) {
  ip6_dst *rt = to_ip6_dst(dst);
  if (rt->flags & RTF_CACHE) {
    if (rt6_check_expired(rt)) {
      // No dst_release is needed here, because ip6_route_remove drops the reference passed to it.
      ip6_route_remove(rt);
      return nullptr;
    }
    return dst;
  }
  dst_release(dst);
  return nullptr;
}

void ip6_link_failure(skbuff *skb) {
  send_unreach(skb, ICMPV6_ADDR_UNREACH);
  ip6_dst *rt = to_ip6_dst(skb_dst(skb));
  if (!rt) return;
  if (rt->flags & RTF_CACHE) {
    // The packet keeps its own reference to the route, while ip6_route_remove consumes one. The
    // extra hold pays for that.
    dst_hold(&rt->dst);
    ip6_route_remove(rt);
  } else if (rt->node && (rt->flags & RTF_DEFAULT)) {
    // A default route is not deleted on link failure. Changing its node's serial makes the cookies
    // handed out earlier fail in rt6_check, so their holders look the route up again.
    rt->node->fn_sernum = -1;
  }
}

// The neighbour to resolve is the gateway if the route has one, otherwise the packet's
// destination, otherwise the address the caller passed. An entry is created when the table has
// none.
neighbour *ip6_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr) {
  const ip6_dst *rt = to_ip6_dst(dst);
  const void *key = daddr;
  if (!ipv6_addr_any(&rt->gateway)) key = &rt->gateway;
  else if (skb) key = &ipv6_hdr(skb)->daddr;
  neighbour *n = neigh_lookup(rt6_nd_tbl(), key, dst->dev);
  if (n) return n;
  return neigh_create(rt6_nd_tbl(), key, dst->dev);
}

// Collects under pressure from allocations. The tree walk is skipped only when the last run was
// recent and the count is within the limit. Nonzero means the table is still over its limit after
// everything tried here.
int ip6_dst_gc(dst_ops *ops) {
  netns_ip6_route *r = container_of(ops, netns_ip6_route, ip6_dst_ops);
  net_namespace *net = &init_net;
  unsigned long now = jiffies;
  int entries = dst_entries_get_fast(ops);
  if (!time_after(now, r->last_gc + (unsigned long)r->ip6_rt_gc_min_interval) && entries <= r->ip6_rt_max_size)
    goto out;
  // The expiry argument grows by one with each pass and falls back to half the timeout once the
  // count is below gc_thresh.
  r->ip6_rt_gc_expire++;
  fib6_collect_garbage(r->ip6_rt_gc_expire, net, true);
  entries = dst_entries_get_fast(ops);
  if (entries < (int)ops->gc_thresh) r->ip6_rt_gc_expire = (unsigned long)r->ip6_rt_gc_timeout >> 1;
out:
  // Clones a flood of ICMPv6 errors made keep their expiry, so the ageing
  // alone would let them fill the table until it ends: at the limit the
  // least recently used unheld ones make way, a sixteenth of the limit at
  // a time so that the next allocations do not walk the tree again.
  if (entries >= r->ip6_rt_max_size) {
    int target = r->ip6_rt_max_size - r->ip6_rt_max_size / 16;
    // With the default limit of 4096 the target is 4096 - 256 = 3840. Below 16 the division gives
    // 0, so a limit of 8 would leave the target at 8; this line makes it 7 so at least one entry
    // is asked to go.
    if (target >= r->ip6_rt_max_size) target = r->ip6_rt_max_size - 1;
    fib6_evict_clones(net, entries - target);
    entries = dst_entries_get_fast(ops);
  }
  // The decay is proportional: with an elasticity of 9, a value of 3000 loses 3000 >> 9 = 5, and
  // values below 512 no longer shrink.
  r->ip6_rt_gc_expire -= r->ip6_rt_gc_expire >> r->ip6_rt_gc_elasticity;
  // Allocations inside an ip6_own_alloc_scope are not refused for a full table, though the
  // collection above still ran for them.
  if (r->alloc_own_traffic) return 0;
  return entries > r->ip6_rt_max_size;
}


int ip6_local_out_op(net_namespace *net, sock *sk, skbuff *skb) {
  return __ip6_local_out(net, sk, skb);
}

// Each namespace copies this table in ip6_route_entries_net_init and fills in the slab cache and
// the entry counter there, so both are left empty here.
constinit const dst_ops ip6_dst_ops_template = {
    .family = AF_INET6,
    .gc_thresh = 1024,
    .gc = ip6_dst_gc,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_dst_mtu,
    .cow_metrics = ip6_cow_metrics,
    .destroy = ip6_dst_destroy,
    .ifdown = ip6_dst_ifdown,
    .negative_advice = ip6_negative_advice,
    .link_failure = ip6_link_failure,
    .update_pmtu = ip6_dst_update_pmtu_op,
    .redirect = ip6_dst_redirect_op,
    .local_out = ip6_local_out_op,
    .neigh_lookup = ip6_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

unsigned ip6_blackhole_mtu(const dst_entry *dst) {
  unsigned mtu = dst_metric(dst, RTAX_MTU);
  return mtu ? mtu : (dst->dev ? dst->dev->mtu : IPV6_MIN_MTU);
}
void ip6_blackhole_update_pmtu(dst_entry *, sock *, skbuff *, u32) {}
void ip6_blackhole_redirect(dst_entry *, sock *, skbuff *) {}

// Operations for routes that swallow packets. Path MTU updates and redirects are accepted and
// ignored, and metrics are always private copies. The slab cache is filled in by
// ip6_route_entries_init, which must run before the first allocation.
constinit dst_ops ip6_dst_blackhole_ops = {
    .family = AF_INET6,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_blackhole_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ip6_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = ip6_blackhole_update_pmtu,
    .redirect = ip6_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ip6_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

// A special entry of the namespace: its error and handlers.
ip6_dst *special_entry_make(netns_ip6_route *r, s16 error, int (*in)(skbuff *),
                            int (*out)(net_namespace *, sock *, skbuff *)) {
  // Allocated outside the slab cache, so these entries must be freed with kfree, as the namespace
  // setup and exit do, and never through the normal route release.
  auto *rt = (ip6_dst *)kzalloc(sizeof(ip6_dst), GFP_KERNEL);
  if (!rt) return nullptr;
  dst_init(&rt->dst, &r->ip6_dst_ops, nullptr, 1, DST_OBSOLETE_FORCE_CHK, DST_NOCOUNT);
  rt->dst.__use = 1;
  rt->dst.error = error;
  rt->dst.input = in;
  rt->dst.output = out;
  rt->tree_refs = 1;
  rt->flags = RTF_REJECT | RTF_NONEXTHOP;
  // The highest possible metric value.
  rt->metric = ~0u;
  rt->protocol = RTPROT_KERNEL;
  INIT_LIST_HEAD(&rt->siblings);
  INIT_LIST_HEAD(&rt->uncached);
  return rt;
}

// Moves an entry to another device, or off any device when dev is null. The entry owns one
// reference on its device and one on the interface state.
void special_entry_point_at(ip6_dst *rt, net_device *dev) {
  if (!rt) return;
  if (rt->dst.dev != dev) {
    if (dev) dev_hold(dev);
    if (rt->dst.dev) dev_put(rt->dst.dev);
    rt->dst.dev = dev;
  }
  // Refreshed even when the device is unchanged, since its IPv6 state may have been replaced. The
  // new reference is taken before the old is dropped, so an identical state never loses its last
  // reference in between.
  inet6_device *idev = dev ? in6_dev_get(dev) : nullptr;
  if (rt->idev) in6_dev_put(rt->idev);
  rt->idev = idev;
}

}  // namespace

void ip6_dst_free(ip6_dst *rt) { __dst_free(&rt->dst); }

neighbour *ip6_route_neigh_lookup_noref(ip6_dst *rt) {
  return neigh_lookup_noref(rt6_nd_tbl(), &rt->gateway, rt->dst.dev);
}

// Allocates a route with no references held. Callers that hand it out must take or set one
// themselves.
ip6_dst *ip6_dst_new(net_namespace *net, net_device *dev, int flags) {
  auto *rt = to_ip6_dst(dst_alloc(&ip6_route_net(net)->ip6_dst_ops, dev, 0, DST_OBSOLETE_FORCE_CHK, (u16)flags));
  if (!rt) return nullptr;
  // The generic part was set up by dst_alloc and must survive, so only the bytes after it are
  // cleared. The list heads are initialised afterwards because clearing would wipe them.
  memset((u8 *)rt + sizeof(dst_entry), 0, sizeof(ip6_dst) - sizeof(dst_entry));
  INIT_LIST_HEAD(&rt->siblings);
  INIT_LIST_HEAD(&rt->uncached);
  return rt;
}

// Like ip6_dst_new, plus the slot that holds the per-CPU copy. ip6_dst_destroy frees the slot.
ip6_dst *ip6_dst_new_tree_entry(net_namespace *net, net_device *dev, int flags) {
  ip6_dst *rt = ip6_dst_new(net, dev, flags);
  if (!rt) return nullptr;
  rt->pcpu = (ip6_dst **)kzalloc(sizeof(ip6_dst *), GFP_ATOMIC);
  if (!rt->pcpu) {
    dst_destroy(&rt->dst);
    return nullptr;
  }
  return rt;
}

// Makes rt a copy that depends on from: it holds a reference on it, shares its metrics read-only
// and leaves the expiry to it. Interface state and tunnel state are shared with a reference each.
void ip6_dst_copy_from(ip6_dst *rt, ip6_dst *from) {
  rt->dst.input = from->dst.input;
  rt->dst.output = from->dst.output;
  rt->dst_key = from->dst_key;
  rt->dst.error = from->dst.error;
  rt->idev = from->idev;
  if (rt->idev) in6_dev_hold(rt->idev);
  rt->gateway = from->gateway;
  // The expiry flag is dropped because the copy has no expiry time of its own; rt6_check_expired
  // finds the origin's through dst.from.
  rt->flags = from->flags & ~RTF_EXPIRES;
  rt->metric = from->metric;
  rt->src_key = from->src_key;
  rt->prefsrc = from->prefsrc;
  rt->table = from->table;
  rt->dst.lwtstate = from->dst.lwtstate;
  if (rt->dst.lwtstate) __atomic_add_fetch(&rt->dst.lwtstate->refcnt, 1, __ATOMIC_RELAXED);
  rt->dst.lastuse = jiffies;
  // Copies are one level deep. Callers must pass an original route, not a copy.
  BUG_ON(ip6_dst_origin(from));
  dst_hold(&from->dst);
  rt->dst.from = from;
  rt->dst._metrics = (from->dst._metrics & ~DST_METRICS_FLAGS) | DST_METRICS_READ_ONLY;
}

// Makes a /128 clone for one destination. Given a copy, it starts from that copy's origin to
// respect the one-level rule in ip6_dst_copy_from.
ip6_dst *ip6_dst_clone_host(ip6_dst *ort, const in6_addr *daddr, const in6_addr *saddr) {
  if (ort->flags & (RTF_CACHE | RTF_PCPU)) ort = ip6_dst_origin(ort);
  ip6_dst *rt = ip6_dst_new(&init_net, ort->dst.dev, 0);
  if (!rt) return nullptr;
  ip6_dst_copy_from(rt, ort);
  rt->flags |= RTF_CACHE;
  rt->metric = 0;
  rt->dst.flags |= DST_HOST;
  rt->dst_key.addr = *daddr;
  rt->dst_key.plen = 128;
  if (!(ort->flags & (RTF_GATEWAY | RTF_NONEXTHOP))) {
    // The destination equals the prefix's own address, for example a /64 address whose last 64
    // bits are zero. That is the subnet-router anycast address, so the clone is marked as such.
    if (ort->dst_key.plen != 128 && ipv6_addr_equal(&ort->dst_key.addr, daddr)) rt->flags |= RTF_ANYCAST;
    if (rt->src_key.plen && saddr) {
      rt->src_key.addr = *saddr;
      rt->src_key.plen = 128;
    }
  }
  return rt;
}

// A counter rather than a flag, so scopes may nest. While it is nonzero, ip6_dst_gc reports
// success even over the limit.
ip6_own_alloc_scope::ip6_own_alloc_scope(net_namespace *net) : r(ip6_route_net(net)) { r->alloc_own_traffic++; }
ip6_own_alloc_scope::~ip6_own_alloc_scope() { r->alloc_own_traffic--; }

ip6_dst *ip6_dst_make_percpu(ip6_dst *rt) {
  ip6_own_alloc_scope own(&init_net);
  ip6_dst *pcpu = ip6_dst_new(&init_net, rt->dst.dev, rt->dst.flags);
  if (!pcpu) return nullptr;
  ip6_dst_copy_from(pcpu, rt);
  // ip6_dst_copy_from leaves the protocol alone, so it is carried over here.
  pcpu->protocol = rt->protocol;
  pcpu->flags |= RTF_PCPU;
  return pcpu;
}

// The route's device is loopback while its interface state is that of the interface owning the
// address. It returns with one reference held, or an ERR_PTR, never null. While DST_NOCACHE stays
// set, __ip6_del_rt answers -ENOENT for it.
ip6_dst *ip6_local_route_alloc(inet6_device *idev, const in6_addr *addr, bool anycast) {
  net_namespace *net = &init_net;
  ip6_dst *rt = ip6_dst_new_tree_entry(net, loopback_dev, DST_NOCOUNT | DST_HOST | DST_NOCACHE);
  if (!rt) return (ip6_dst *)ERR_PTR(-ENOMEM);
  in6_dev_hold(idev);
  rt->dst.__refcnt = 1;
  rt->dst.input = ip6_deliver_local;
  rt->dst.output = ip6_output_packet;
  rt->idev = idev;
  rt->flags = RTF_UP | RTF_NONEXTHOP | (anycast ? RTF_ANYCAST : RTF_LOCAL);
  rt->gateway = *addr;
  rt->dst_key.addr = *addr;
  rt->dst_key.plen = 128;
  rt->table = fib6_get_table(net, RT_TABLE_LOCAL);
  return rt;
}

dst_entry *ip6_icmp_route_alloc(net_device *dev, flow6 *fl6) {
  net_namespace *net = &init_net;
  inet6_device *idev = in6_dev_get(dev);
  if (!idev) return (dst_entry *)ERR_PTR(-ENODEV);
  ip6_dst *rt;
  {
    ip6_own_alloc_scope own(net);
    // The scope covers just the allocation, so these packets can get a route when the table is
    // full.
    rt = ip6_dst_new_tree_entry(net, dev, 0);
  }
  if (!rt) {
    in6_dev_put(idev);
    return (dst_entry *)ERR_PTR(-ENOMEM);
  }
  rt->dst.flags |= DST_HOST;
  rt->dst.output = ip6_output_packet;
  rt->dst.__refcnt = 1;
  rt->gateway = fl6->daddr;
  rt->dst_key.addr = fl6->daddr;
  rt->dst_key.plen = 128;
  rt->idev = idev;
  u32 *m = dst_metrics_write_ptr(&rt->dst);
  if (m) m[RTAX_HOPLIMIT - 1] = 0;
  {
    bh_guard g;
    // New routes go in at the head, with bottom halves off because the collector and device-down
    // walks edit the same chain.
    rt->dst.next = ip6_icmp_routes ? &ip6_icmp_routes->dst : nullptr;
    ip6_icmp_routes = rt;
  }
  // These routes are not in the tree, so the timer must be running for unused ones to be
  // collected.
  fib6_gc_timer_ensure(net);
  // Without the policy engine routes are used as they are.
  return &rt->dst;
}

// Destroys unreferenced ICMPv6 routes and returns how many are still in use. pprev points at the
// link that leads to the current entry, so unlinking the head needs no special case.
int ip6_icmp_routes_collect() {
  int more = 0;
  bh_guard g;
  ip6_dst **pprev = &ip6_icmp_routes;
  while (ip6_dst *rt = *pprev) {
    if (dst_refcnt(&rt->dst) == 0) {
      *pprev = rt6_next(rt);
      rt->dst.next = nullptr;
      dst_destroy(&rt->dst);
    } else {
      pprev = (ip6_dst **)&rt->dst.next;
      more++;
    }
  }
  return more;
}

// Frees the ICMPv6 routes of a device (all of them without one).
static void ip6_icmp_routes_device_down(net_device *dev) {
  bh_guard g;
  ip6_dst **pprev = &ip6_icmp_routes;
  while (ip6_dst *rt = *pprev) {
    if (!dev || rt->dst.dev == dev) {
      *pprev = rt6_next(rt);
      rt->dst.next = nullptr;
      // Unlike the collector, this also takes entries still in use off the chain, so it uses the
      // deferred release rather than dst_destroy.
      __dst_free(&rt->dst);
    } else {
      pprev = (ip6_dst **)&rt->dst.next;
    }
  }
}

// Makes a route that drops everything but keeps the original's addresses and metrics. The caller's
// reference on dst_orig is consumed on success and on failure alike.
dst_entry *ip6_blackhole_route_make(net_namespace *, dst_entry *dst_orig) {
  ip6_dst *ort = to_ip6_dst(dst_orig);
  auto *rt = to_ip6_dst(dst_alloc(&ip6_dst_blackhole_ops, ort->dst.dev, 1, DST_OBSOLETE_NONE, 0));
  if (!rt) {
    dst_release(dst_orig);
    return (dst_entry *)ERR_PTR(-ENOMEM);
  }
  memset((u8 *)rt + sizeof(dst_entry), 0, sizeof(ip6_dst) - sizeof(dst_entry));
  INIT_LIST_HEAD(&rt->siblings);
  INIT_LIST_HEAD(&rt->uncached);
  rt->dst.__use = 1;
  rt->dst.input = dst_discard_in;
  rt->dst.output = dst_discard_out;
  // The metrics are copied, not shared, since the original may go away before this entry does.
  u32 *m = dst_cow_metrics_generic(&rt->dst, rt->dst._metrics);
  if (m) memcpy(m, dst_metrics_ptr(dst_orig), sizeof(u32) * RTAX_MAX);
  rt->idev = ort->idev;
  if (rt->idev) in6_dev_hold(rt->idev);
  rt->gateway = ort->gateway;
  rt->flags = ort->flags & ~RTF_PCPU;
  rt->metric = 0;
  rt->dst_key = ort->dst_key;
  rt->src_key = ort->src_key;
  // Nothing else will retire this entry, as it is in no tree or list. The reference set at
  // allocation keeps it alive for the caller.
  __dst_free(&rt->dst);
  dst_release(dst_orig);
  return &rt->dst;
}

// Drops one tree reference; the last one retires the per-CPU copy and then the route itself. The
// slot is emptied before the copy is released so that it no longer leads to it.
void ip6_route_release_tree_ref(ip6_dst *rt) {
  if (__atomic_sub_fetch(&rt->tree_refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (rt->pcpu && *rt->pcpu) {
    ip6_dst *pcpu = *rt->pcpu;
    *rt->pcpu = nullptr;
    __dst_free(&pcpu->dst);
  }
  // The destroy operation frees the slot once every user is gone.
  __dst_free(&rt->dst);
}

// Puts an uncached clone on the list device-down handling walks.
void rt6_uncached_list_add(ip6_dst *rt) {
  bh_guard g;
  rt->uncached_list = &ip6_uncached_routes;
  list_add_tail(&rt->uncached, &ip6_uncached_routes.head);
}

// Moves uncached clones off a device that goes away.
void rt6_uncached_list_flush_dev(net_device *dev) {
  if (!loopback_dev || dev == loopback_dev) return;
  bh_guard g;
  ip6_dst *rt;
  list_for_each_entry(rt, &ip6_uncached_routes.head, uncached) {
    // The interface state is handled apart from the device, because an entry can sit on loopback
    // while still holding the state of dev.
    ip6_dst_idev_off(rt, dev);
    if (rt->dst.dev == dev) {
      // Clones are kept rather than freed, since users still hold them. The loopback reference is
      // taken before the old one is dropped, and dev can then finish unregistering.
      dev_hold(loopback_dev);
      rt->dst.dev = loopback_dev;
      dev_put(dev);
    }
  }
}

void rt6_icmp_routes_flush_dev(net_device *dev) { ip6_icmp_routes_device_down(dev); }

// The loopback device carries the special entries: re-point them when it
// registers (again).
void ip6_route_special_entries_to(net_namespace *net, net_device *dev) {
  netns_ip6_route *r = ip6_route_net(net);
  special_entry_point_at(r->null_entry, dev);
  special_entry_point_at(r->prohibit_entry, dev);
  special_entry_point_at(r->failed_policy_entry, dev);
  special_entry_point_at(r->blackhole_entry, dev);
}

// Needs ip6_route_entries_init to have run, because the slab cache pointer is copied here. Either
// all four special entries exist afterwards or none does.
int ip6_route_entries_net_init(net_namespace *net) {
  netns_ip6_route *r = ip6_route_net(net);
  r->ip6_dst_ops = ip6_dst_ops_template;
  r->ip6_dst_ops.kmem_cachep = ip6_dst_cache;
  atomic64_set(&r->ip6_dst_ops.pcpuc_entries, 0);
  r->null_entry = special_entry_make(r, -ENETUNREACH, ip6_pkt_discard, ip6_pkt_discard_out);
  r->prohibit_entry = special_entry_make(r, -EACCES, ip6_pkt_prohibit, ip6_pkt_prohibit_out);
  r->failed_policy_entry = special_entry_make(r, -EACCES, ip6_pkt_policy_failed, ip6_pkt_policy_failed_out);
  r->blackhole_entry = special_entry_make(r, -EINVAL, dst_discard_in, dst_discard_out);
  if (!r->null_entry || !r->prohibit_entry || !r->failed_policy_entry || !r->blackhole_entry) {
    // Plain kfree is enough: no device has been attached yet, so the entries hold no references,
    // and kfree accepts null.
    kfree(r->null_entry);
    kfree(r->prohibit_entry);
    kfree(r->failed_policy_entry);
    kfree(r->blackhole_entry);
    r->null_entry = r->prohibit_entry = r->failed_policy_entry = r->blackhole_entry = nullptr;
    return -ENOMEM;
  }
  r->flush_delay = 0;
  r->ip6_rt_max_size = 4096;
  r->ip6_rt_gc_min_interval = HZ / 2;
  r->ip6_rt_gc_timeout = 60 * HZ;
  r->ip6_rt_gc_interval = 30 * HZ;
  r->ip6_rt_gc_elasticity = 9;
  r->ip6_rt_mtu_expires = 10 * 60 * HZ;
  // The IPv6 minimum MTU less the TCP and IPv6 headers, 1220.
  r->ip6_rt_min_advmss = 1280 - 20 - 40;
  r->ip6_rt_gc_expire = 30 * HZ;
  r->learnt_routes = 0;
  r->alloc_own_traffic = 0;
  return 0;
}

void ip6_route_entries_net_exit(net_namespace *net) {
  netns_ip6_route *r = ip6_route_net(net);
  ip6_dst *e[] = {r->null_entry, r->prohibit_entry, r->failed_policy_entry, r->blackhole_entry};
  for (ip6_dst *rt : e) {
    if (!rt) continue;
    // Returns the device and interface state references before the memory goes.
    special_entry_point_at(rt, nullptr);
    kfree(rt);
  }
  r->null_entry = r->prohibit_entry = r->failed_policy_entry = r->blackhole_entry = nullptr;
}

int ip6_route_entries_init() {
  ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(ip6_dst), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ip6_dst_cache) return -ENOMEM;
  ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_cache;
  atomic64_set(&ip6_dst_blackhole_ops.pcpuc_entries, 0);
  return 0;
}

void ip6_route_entries_exit() {
  // Entries let go of last are freed after a grace period: wait for those
  // before their cache goes.
  rcu_barrier();
  kmem_cache_destroy(ip6_dst_cache);
  ip6_dst_cache = nullptr;
}

// Takes the floor from the given namespace, whereas the operation in the table uses init_net.
unsigned ip6_route_default_advmss_for(net_namespace *net, unsigned mtu) { return ip6_default_advmss_of(net, mtu); }
