// Path MTU and redirects: packet-too-big messages and redirects become host
// clones in the tree (an expiring learned MTU, or a new first hop), and a
// device's MTU change or an advertised link MTU updates the tree routes.
// Inserting a clone stamps new serials on the nodes above it, so sockets
// holding the old route look the clone up at their next check.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/sock.h>

#include "ip6_route_internal.h"

namespace {

// What net-event listeners get with a redirect.
struct netevent_redirect {
  dst_entry *old_dst;
  dst_entry *new_dst;
  neighbour *neigh;
  const void *daddr;
};

void rt6_do_update_pmtu(ip6_dst *rt, u32 mtu) {
  net_namespace *net = &init_net;
  rt->flags |= RTF_MODIFIED;
  rt->pmtu = mtu;
  if (!(rt->flags & RTF_EXPIRES)) {
    for (ip6_dst *o = ip6_dst_origin(rt); o; o = ip6_dst_origin(o))
      if (o->flags & RTF_EXPIRES) {
        rt->dst.expires = o->dst.expires;
        break;
      }
  }
  unsigned long t = jiffies + (unsigned long)ip6_route_net(net)->ip6_rt_mtu_expires;
  if (!t) t = 1;
  if (!rt->dst.expires || time_after(rt->dst.expires, t)) rt->dst.expires = t;
  rt->flags |= RTF_EXPIRES;
}

void update_pmtu(dst_entry *dst, const sock *sk, const ipv6hdr *iph, u32 mtu) {
  ip6_dst *rt = to_ip6_dst(dst);
  if (rt->flags & RTF_LOCAL) return;
  dst->pending_confirm = 1;
  if (mtu < IPV6_MIN_MTU) mtu = IPV6_MIN_MTU;
  if (mtu >= dst_mtu(dst)) return;
  if ((rt->flags & RTF_CACHE) || (!(rt->flags & RTF_PCPU) && !rt->node)) {
    rt6_do_update_pmtu(rt, mtu);
    return;
  }
  const in6_addr *daddr, *saddr;
  if (iph) {
    daddr = &iph->daddr;
    saddr = &iph->saddr;
  } else if (const ipv6_sock_info *np = sk ? inet6_sk_full(sk) : nullptr) {
    // A connection's own notice (TCP's reduced MTU): its peer and source.
    daddr = sk_v6_dst(sk);
    saddr = &np->saddr;
  } else {
    return;
  }
  ip6_dst *nrt = ip6_dst_clone_host(rt, daddr, saddr);
  if (!nrt) return;
  rt6_do_update_pmtu(nrt, mtu);
  // The tree frees a clone it refuses.
  ip6_route_insert(nrt);
}

}  // namespace

void ip6_dst_update_pmtu_op(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu) {
  update_pmtu(dst, sk, skb ? ipv6_hdr(skb) : nullptr, mtu);
}

void ip6_update_pmtu(skbuff *skb, net_namespace *net, be32 mtu, int oif, u32 mark) {
  const ipv6hdr *iph = (const ipv6hdr *)skb->data;
  flow6 fl6 = {};
  fl6.flowi6_oif = oif;
  fl6.flowi6_mark = mark ? mark : 0;
  fl6.daddr = iph->daddr;
  fl6.saddr = iph->saddr;
  fl6.flowlabel = cpu_to_be32(be32_to_cpu(iph->vtc_flow) & IPV6_FLOWINFO_MASK);
  dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
  if (!dst->error && !(to_ip6_dst(dst)->flags & RTF_LOCAL)) update_pmtu(dst, nullptr, iph, be32_to_cpu(mtu));
  dst_release(dst);
}

void ip6_sk_update_pmtu(skbuff *skb, sock *sk, be32 mtu) {
  ip6_update_pmtu(skb, &init_net, mtu, sk->sk_bound_dev_if, sk->sk_mark);
}

namespace {

// The redirect lookup: a gateway route through the redirecting router.
struct redirect_flow {
  flow6 fl6;
  in6_addr gateway;
};

ip6_dst *table_route_redirect(net_namespace *net, fib6_table *table, flow6 *fl6, int) {
  auto *rdfl = (redirect_flow *)fl6;
  netns_ip6_route *r = ip6_route_net(net);
  ip6_dst *rt;
  bh_guard g;
  fib6_node *fn = fib6_node_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
  for (;;) {
    for (rt = fn->leaf; rt; rt = rt6_next(rt)) {
      if (rt6_check_expired(rt)) continue;
      if (rt->dst.error) break;
      if (!(rt->flags & RTF_GATEWAY)) continue;
      if (!rt->dst.dev || fl6->flowi6_oif != rt->dst.dev->ifindex) continue;
      if (!ipv6_addr_equal(&rdfl->gateway, &rt->gateway)) continue;
      break;
    }
    if (!rt) {
      rt = r->null_entry;
    } else if (rt->dst.error) {
      rt = r->null_entry;
      break;
    }
    if (rt != r->null_entry) break;
    fn = fib6_node_backtrack(fn, &fl6->saddr);
    if (!fn) break;
  }
  dst_hold(&rt->dst);
  return rt;
}

void rt6_do_redirect(dst_entry *dst, skbuff *skb) {
  ip6_dst *rt = to_ip6_dst(dst);
  int optlen = (int)(skb->tail - skb_transport_header(skb)) - 40;
  if (optlen < 0) return;
  auto *msg = (const u8 *)skb_transport_header(skb);
  in6_addr target, dest;
  memcpy(&target, msg + 8, 16);
  memcpy(&dest, msg + 24, 16);
  if (ipv6_addr_is_multicast(&dest)) return;
  bool on_link = ipv6_addr_equal(&dest, &target);
  if (!on_link && rt6_addr_type(&target) != (RT6_ADDR_LINKLOCAL | RT6_ADDR_UNICAST)) return;
  const inet6_device *in6_dev = __in6_dev_get(skb->dev);
  if (!in6_dev || in6_dev->cnf.forwarding || !in6_dev->cnf.accept_redirects) return;
  ndisc_option_set ndopts;
  if (!ndisc_options_parse((u8 *)msg + 40, optlen, &ndopts)) return;
  const u8 *lladdr = nullptr;
  if (ndopts.opt[ND_OPTSET_TGT_LL]) {
    nd_opt_hdr *o = ndopts.opt[ND_OPTSET_TGT_LL];
    const net_device *dev = skb->dev;
    int pad = dev->type == 32 ? 2 : 0;
    int space = (int)((dev->addr_len + pad + 2 + 7) & ~7u);
    if (o->nd_opt_len * 8 != space) return;
    lladdr = (const u8 *)o + 2 + pad;
  }
  if (rt->flags & RTF_REJECT) return;
  dst->pending_confirm = 1;
  neighbour *neigh = __neigh_create(rt6_nd_tbl(), &target, skb->dev, true);
  if (IS_ERR_OR_NULL(neigh)) return;
  (void)neigh_update(neigh, lladdr, NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
                         (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER)));
  ip6_dst *nrt = ip6_dst_clone_host(rt, &dest, nullptr);
  if (nrt) {
    nrt->flags = RTF_UP | RTF_DYNAMIC | RTF_CACHE | (on_link ? 0 : RTF_GATEWAY);
    nrt->gateway = *(const in6_addr *)neigh->primary_key;
    nrt->protocol = RTPROT_REDIRECT;
    if (!ip6_route_insert(nrt)) {
      netevent_redirect netevent = {.old_dst = &rt->dst, .new_dst = &nrt->dst, .neigh = neigh, .daddr = &dest};
      call_netevent_notifiers(NETEVENT_REDIRECT, &netevent);
      if (rt->flags & RTF_CACHE) {
        dst_hold(&rt->dst);
        ip6_route_remove(rt);
      }
    }
  }
  neigh_release(neigh);
}

void redirect_with(skbuff *skb, net_namespace *net, int oif, u32 mark, const in6_addr *daddr,
                   const in6_addr *saddr, const ipv6hdr *iph) {
  redirect_flow rdfl = {};
  rdfl.fl6.flowi6_iif = 1;
  rdfl.fl6.flowi6_oif = oif;
  rdfl.fl6.flowi6_mark = mark;
  rdfl.fl6.daddr = *daddr;
  rdfl.fl6.saddr = *saddr;
  if (iph) rdfl.fl6.flowlabel = cpu_to_be32(be32_to_cpu(iph->vtc_flow) & IPV6_FLOWINFO_MASK);
  rdfl.gateway = ipv6_hdr(skb)->saddr;
  dst_entry *dst = fib6_rules_route_lookup(net, &rdfl.fl6, RT6_LOOKUP_F_HAS_SADDR, table_route_redirect);
  rt6_do_redirect(dst, skb);
  dst_release(dst);
}

}  // namespace

void ip6_dst_redirect_op(dst_entry *dst, sock *, skbuff *skb) { rt6_do_redirect(dst, skb); }

void ip6_redirect(skbuff *skb, net_namespace *net, int oif, u32 mark) {
  const ipv6hdr *iph = (const ipv6hdr *)skb->data;
  redirect_with(skb, net, oif, mark, &iph->daddr, &iph->saddr, iph);
}

void ip6_sk_redirect(skbuff *skb, sock *sk) { ip6_redirect(skb, &init_net, sk->sk_bound_dev_if, sk->sk_mark); }

void ip6_redirect_from_message(skbuff *skb, net_namespace *net, int oif, u32 mark) {
  in6_addr dest;
  memcpy(&dest, skb_transport_header(skb) + 24, 16);
  redirect_with(skb, net, oif, mark, &dest, &ipv6_hdr(skb)->daddr, nullptr);
}

namespace {

struct mtu_change_arg {
  net_device *dev;
  unsigned mtu;
};

int mtu_change_rule(ip6_dst *rt, void *arg) {
  auto *a = (mtu_change_arg *)arg;
  const inet6_device *idev = __in6_dev_get(a->dev);
  if (!idev) return 0;
  if (rt->dst.dev != a->dev || dst_metric_locked(&rt->dst, RTAX_MTU)) return 0;
  if (rt->flags & RTF_CACHE) {
    if (rt->pmtu && rt->pmtu > a->mtu) rt->pmtu = a->mtu;
    return 0;
  }
  unsigned cur = dst_mtu(&rt->dst);
  if (cur >= a->mtu || (cur < a->mtu && cur == (unsigned)idev->cnf.mtu)) {
    u32 *m = dst_metrics_write_ptr(&rt->dst);
    if (m) m[RTAX_MTU - 1] = a->mtu;
  }
  return 0;
}

}  // namespace

void ip6_routes_mtu_change(net_device *dev, unsigned mtu) {
  mtu_change_arg a = {.dev = dev, .mtu = mtu};
  fib6_tree_clean_all(&init_net, mtu_change_rule, &a);
}
