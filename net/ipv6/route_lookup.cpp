// Choosing the route of a flow: the rules pick a table, the tree gives the
// most specific node, and this code picks one of its routes by interface,
// metric with round-robin, neighbour reachability on hosts and flow hash
// among multipath siblings, backtracking to shorter prefixes when nothing
// fits. The packet paths get per-CPU copies of tree routes (or uncached
// clones for flows whose next hop is fixed) so they can hold a route while
// the tree changes.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/flow_dissector.h>
#include <veska/if_arp.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/sock.h>

#include "ip6_route_internal.h"


namespace {

constexpr int RT6_NUD_FAIL_HARD = -3, RT6_NUD_FAIL_DO_RR = -1;

void rt6_sync_metrics(ip6_dst *rt) {
  ip6_dst *from = ip6_dst_origin(rt);
  if (from && (rt->dst._metrics & ~DST_METRICS_FLAGS) != (from->dst._metrics & ~DST_METRICS_FLAGS))
    rt->dst._metrics = (from->dst._metrics & ~DST_METRICS_FLAGS) | DST_METRICS_READ_ONLY;
}

int rt6_check_dev(const ip6_dst *rt, int oif) {
  const net_device *dev = rt->dst.dev;
  if (!oif || (dev && dev->ifindex == oif)) return 2;
  if (dev && (dev->flags & IFF_LOOPBACK) && rt->idev && rt->idev->dev->ifindex == oif) return 1;
  return 0;
}

// Reachability of a gateway route's neighbour on a host.
int rt6_check_neigh(const ip6_dst *rt) {
  if ((rt->flags & RTF_NONEXTHOP) || !(rt->flags & RTF_GATEWAY)) return 0;
  neighbour *n = neigh_lookup_noref(rt6_nd_tbl(), &rt->gateway, rt->dst.dev);
  if (!n) return RT6_NUD_FAIL_DO_RR;
  return (READ_ONCE(n->nud_state) & NUD_VALID) ? 0 : RT6_NUD_FAIL_HARD;
}

int rt6_score_route(const ip6_dst *rt, int oif, int strict) {
  int m = rt6_check_dev(rt, oif);
  if (!m && (strict & RT6_LOOKUP_F_IFACE)) return RT6_NUD_FAIL_HARD;
  if (strict & RT6_LOOKUP_F_REACHABLE) {
    int n = rt6_check_neigh(rt);
    if (n == RT6_NUD_FAIL_HARD) return n;
    if (n == RT6_NUD_FAIL_DO_RR) return RT6_NUD_FAIL_DO_RR;  // score 0, asks for round-robin
  }
  return m;
}

bool rt6_skip_route(const ip6_dst *rt) {
  const net_device *dev = rt->dst.dev;
  const inet6_device *idev = rt->idev;
  if (dev && !netif_carrier_ok(dev) && idev && idev->cnf.ignore_routes_with_linkdown) return true;
  return rt6_check_expired(rt);
}

// A route's score, and what kept it out: *unreachable notes a route that
// only its neighbour's state disqualified.
struct select_state {
  int mpri;
  bool do_rr;
  bool unreachable;
};

ip6_dst *find_match(ip6_dst *rt, int oif, int strict, select_state *st, ip6_dst *match) {
  if (rt6_skip_route(rt)) return match;
  int m = rt6_score_route(rt, oif, strict);
  bool rr = false;
  if (m == RT6_NUD_FAIL_DO_RR) {
    rr = true;
    m = 0;
  } else if (m < 0) {
    if ((strict & RT6_LOOKUP_F_REACHABLE) && rt6_score_route(rt, oif, strict & ~RT6_LOOKUP_F_REACHABLE) >= 0)
      st->unreachable = true;
    return match;
  }
  if (m > st->mpri) {
    st->do_rr = rr;
    st->mpri = m;
    match = rt;
  }
  return match;
}

ip6_dst *find_rr_leaf(fib6_node *fn, ip6_dst *rr_head, u32 metric, int oif, int strict, select_state *st) {
  ip6_dst *match = nullptr, *cont = nullptr;
  for (ip6_dst *rt = rr_head; rt; rt = rt6_next(rt)) {
    if (rt->metric != metric) {
      cont = rt;
      break;
    }
    match = find_match(rt, oif, strict, st, match);
  }
  for (ip6_dst *rt = fn->leaf; rt && rt != rr_head; rt = rt6_next(rt)) {
    if (rt->metric != metric) {
      cont = rt;
      break;
    }
    match = find_match(rt, oif, strict, st, match);
  }
  if (match || !cont) return match;
  for (ip6_dst *rt = cont; rt; rt = rt6_next(rt)) match = find_match(rt, oif, strict, st, match);
  return match;
}

ip6_dst *rt6_select(net_namespace *net, fib6_node *fn, int oif, int strict, bool *unreachable) {
  ip6_dst *rt0 = fn->rr_ptr;
  if (!rt0) fn->rr_ptr = rt0 = fn->leaf;
  select_state st = {.mpri = -1, .do_rr = false, .unreachable = false};
  ip6_dst *match = find_rr_leaf(fn, rt0, rt0->metric, oif, strict, &st);
  if (st.unreachable) *unreachable = true;
  if (st.do_rr) {
    ip6_dst *next = rt6_next(rt0);
    if (!next || next->metric != rt0->metric) next = fn->leaf;
    if (next != rt0) fn->rr_ptr = next;
  }
  return match ? match : ip6_route_net(net)->null_entry;
}

ip6_dst *rt6_multipath_select(ip6_dst *match, flow6 *fl6, int oif, int strict) {
  flow_keys keys;
  u32 hash = __get_hash_from_flowi6(fl6, &keys);
  int route_choosen = (int)(hash % (match->nsiblings + 1));
  if (!route_choosen) return match;
  ip6_dst *sibling;
  list_for_each_entry(sibling, &match->siblings, siblings) {
    if (--route_choosen == 0) {
      if (rt6_score_route(sibling, oif, strict) < 0) break;
      return sibling;
    }
  }
  return match;
}

// The device match of the simple lookup.
ip6_dst *rt6_device_match(net_namespace *net, ip6_dst *rt, const in6_addr *saddr, int oif, int flags) {
  ip6_dst *local = nullptr;
  if (!oif && ipv6_addr_any(saddr)) return rt;
  ip6_dst *sprt;
  for (sprt = rt; sprt; sprt = rt6_next(sprt)) {
    net_device *dev = sprt->dst.dev;
    if (oif) {
      if (dev && dev->ifindex == oif) return sprt;
      if (dev && (dev->flags & IFF_LOOPBACK)) {
        if (!sprt->idev || sprt->idev->dev->ifindex != oif) {
          if (flags & RT6_LOOKUP_F_IFACE) continue;
          if (local && local->idev && local->idev->dev->ifindex == oif) continue;
        }
        local = sprt;
      }
    } else {
      if (ipv6_chk_addr(net, saddr, dev, flags & RT6_LOOKUP_F_IFACE)) return sprt;
    }
  }
  if (oif) {
    if (local) return local;
    if (flags & RT6_LOOKUP_F_IFACE) return ip6_route_net(net)->null_entry;
  }
  return rt;
}

ip6_dst *table_route_full(net_namespace *net, fib6_table *table, int oif, flow6 *fl6, int flags) {
  netns_ip6_route *r = ip6_route_net(net);
  ip6_dst *rt;
  local_bh_disable();
  fib6_node *fn = fib6_node_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr), *saved_fn = fn;
  // Only a route that its neighbour's state kept out makes the second,
  // unconditional pass worth its cost: without one it finds nothing new.
  bool unreachable = false;
  if (fl6->flowi6_flags & FLOWI_FLAG_SKIP_NH_OIF) oif = 0;
  // Only a table root without default routes starts its list with the null
  // entry: nothing here can answer.
  if (fn->leaf == r->null_entry) {
    rt = r->null_entry;
    dst_use(&rt->dst, jiffies);
    local_bh_enable();
    return rt;
  }
  int strict = flags & RT6_LOOKUP_F_IFACE;
  if (!rt6_all_forwarding(net)) strict |= RT6_LOOKUP_F_REACHABLE;
redo:
  rt = rt6_select(net, fn, oif, strict, &unreachable);
  if (rt->nsiblings) rt = rt6_multipath_select(rt, fl6, oif, strict);
  if (rt == r->null_entry) {
    fn = fib6_node_backtrack(fn, &fl6->saddr);
    if (fn) goto redo;
    if ((strict & RT6_LOOKUP_F_REACHABLE) && unreachable) {
      strict &= ~RT6_LOOKUP_F_REACHABLE;
      fn = saved_fn;
      goto redo;
    }
  }

  if (rt == r->null_entry || (rt->flags & RTF_CACHE)) {
    dst_use(&rt->dst, jiffies);
    local_bh_enable();
    rt6_sync_metrics(rt);
    return rt;
  }
  if ((fl6->flowi6_flags & FLOWI_FLAG_KNOWN_NH) && !(rt->flags & RTF_GATEWAY)) {
    dst_use(&rt->dst, jiffies);
    local_bh_enable();
    ip6_dst *uncached;
    {
      ip6_own_alloc_scope own(net);
      uncached = ip6_dst_clone_host(rt, &fl6->daddr, nullptr);
    }
    dst_release(&rt->dst);
    if (uncached) {
      uncached->dst.flags |= DST_NOCACHE;
      rt6_uncached_list_add(uncached);
    } else {
      uncached = r->null_entry;
    }
    dst_hold(&uncached->dst);
    return uncached;
  }

  rt->dst.lastuse = jiffies;
  rt->dst.__use++;
  ip6_dst *pcpu = rt->pcpu ? *rt->pcpu : nullptr;
  if (pcpu) {
    dst_hold(&pcpu->dst);
    local_bh_enable();
    rt6_sync_metrics(pcpu);
    return pcpu;
  }
  dst_hold(&rt->dst);
  local_bh_enable();
  pcpu = ip6_dst_make_percpu(rt);
  if (!pcpu) {
    pcpu = r->null_entry;
    dst_hold(&pcpu->dst);
    dst_release(&rt->dst);
    return pcpu;
  }
  {
    bh_guard g;
    if (rt->pcpu) {
      if (!*rt->pcpu) {
        *rt->pcpu = pcpu;
      } else {
        dst_destroy(&pcpu->dst);
        pcpu = *rt->pcpu;
      }
    } else {
      // The route left the tree meanwhile.
      dst_destroy(&pcpu->dst);
      pcpu = rt;
    }
    dst_hold(&pcpu->dst);
    rt6_sync_metrics(pcpu);
  }
  dst_release(&rt->dst);
  return pcpu;
}

}  // namespace

ip6_dst *ip6_table_route_input(net_namespace *net, fib6_table *table, flow6 *fl6, int flags) {
  return table_route_full(net, table, fl6->flowi6_iif, fl6, flags);
}

ip6_dst *ip6_table_route_output(net_namespace *net, fib6_table *table, flow6 *fl6, int flags) {
  return table_route_full(net, table, fl6->flowi6_oif, fl6, flags);
}

ip6_dst *ip6_table_route_lookup(net_namespace *net, fib6_table *table, flow6 *fl6, int flags) {
  netns_ip6_route *r = ip6_route_net(net);
  bh_guard g;
  fib6_node *fn = fib6_node_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
  ip6_dst *rt;
  for (;;) {
    rt = rt6_device_match(net, fn->leaf, &fl6->saddr, fl6->flowi6_oif, flags);
    if (rt->nsiblings && fl6->flowi6_oif == 0) rt = rt6_multipath_select(rt, fl6, fl6->flowi6_oif, flags);
    if (rt != r->null_entry) break;
    fn = fib6_node_backtrack(fn, &fl6->saddr);
    if (!fn) break;
  }
  dst_use(&rt->dst, jiffies);
  return rt;
}

dst_entry *ip6_route_lookup(net_namespace *net, flow6 *fl6, int flags) {
  return fib6_rules_route_lookup(net, fl6, flags, ip6_table_route_lookup);
}

ip6_dst *rt6_lookup(net_namespace *net, const in6_addr *daddr, const in6_addr *saddr, int oif, int strict) {
  flow6 fl6 = {};
  fl6.flowi6_oif = oif;
  fl6.daddr = *daddr;
  int flags = strict ? RT6_LOOKUP_F_IFACE : 0;
  if (saddr) {
    fl6.saddr = *saddr;
    flags |= RT6_LOOKUP_F_HAS_SADDR;
  }
  dst_entry *dst = fib6_rules_route_lookup(net, &fl6, flags, ip6_table_route_lookup);
  if (dst->error == 0) return to_ip6_dst(dst);
  dst_release(dst);
  return nullptr;
}

dst_entry *ip6_route_output_flags(net_namespace *net, const sock *sk, flow6 *fl6, int flags) {
  fl6->flowi6_iif = 1;  // loopback
  bool any_src = ipv6_addr_any(&fl6->saddr);
  int t = rt6_addr_type(&fl6->daddr);
  if ((sk && sk->sk_bound_dev_if) || (t & (RT6_ADDR_MULTICAST | RT6_ADDR_LINKLOCAL | RT6_ADDR_LOOPBACK)) ||
      (fl6->flowi6_oif && any_src))
    flags |= RT6_LOOKUP_F_IFACE;
  if (!any_src) flags |= RT6_LOOKUP_F_HAS_SADDR;
  return fib6_rules_route_lookup(net, fl6, flags, ip6_table_route_output);
}

dst_entry *ip6_route_input_flow(net_namespace *net, net_device *dev, flow6 *fl6, int flags) {
  (void)dev;
  return fib6_rules_route_lookup(net, fl6, flags, ip6_table_route_input);
}

void ip6_route_input_packet(skbuff *skb) {
  const ipv6hdr *iph = ipv6_hdr(skb);
  net_namespace *net = &init_net;
  int flags = RT6_LOOKUP_F_HAS_SADDR;
  flow6 fl6 = {};
  fl6.flowi6_iif = skb->dev->ifindex;
  // A header two bytes off a word (see ipv6_addr_read) is read a halfword
  // at a time; an aligned one with word loads.
  if (!((unsigned long)iph & 3)) [[likely]] {
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = cpu_to_be32(be32_to_cpu(iph->vtc_flow) & IPV6_FLOWINFO_MASK);
  } else {
    fl6.daddr = ipv6_addr_read(&iph->daddr);
    fl6.saddr = ipv6_addr_read(&iph->saddr);
    fl6.flowlabel = cpu_to_be32(ipv6_hdr_vtc_flow(iph) & IPV6_FLOWINFO_MASK);
  }
  fl6.flowi6_mark = skb->mark;
  fl6.flowi6_proto = iph->nexthdr;
  skb_dst_drop(skb);
  if ((rt6_addr_type_hdr(&fl6.daddr) & (RT6_ADDR_MULTICAST | RT6_ADDR_LINKLOCAL | RT6_ADDR_LOOPBACK)) &&
      skb->dev->type != ARPHRD_PIMREG)
    flags |= RT6_LOOKUP_F_IFACE;
  skb_dst_set(skb, ip6_route_input_flow(net, skb->dev, &fl6, flags));
}

int ip6_route_source_address(net_namespace *net, const ip6_dst *rt, const in6_addr *daddr, unsigned prefs,
                             in6_addr *saddr) {
  if (rt && rt->prefsrc.plen) {
    *saddr = rt->prefsrc.addr;
    return 0;
  }
  const net_device *dev = rt && rt->idev ? rt->idev->dev : nullptr;
  return ipv6_dev_get_saddr(net, dev, daddr, prefs, saddr);
}

u32 ip6_route_cookie(const ip6_dst *rt) {
  const ip6_dst *from = ip6_dst_origin(rt);
  if ((rt->flags & RTF_PCPU) || (from && (rt->dst.flags & DST_NOCACHE))) rt = from;
  return rt && rt->node ? (u32)rt->node->fn_sernum : 0;
}
