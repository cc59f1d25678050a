// Output routes: a flow key in, an entry naming the output device, the next
// hop, the source to use and the handlers that send. What the caller left
// open (source, output interface) is chosen and written back into the flow.
// Runs under the RCU read side from any context; a valid entry cached in the
// nexthop or the destination's exception is reused with a count taken.
#include <veska/err.h>
#include <veska/xfrm.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_output.h>
#include <veska/jiffies.h>
#include <veska/mroute.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/sock.h>

#include <veska/fib_rules.h>

#include "route_internal.h"

namespace {

ip_dst *ip_route_make_output(const fib_result *res_in, flow4 *fl4, int orig_oif, net_device *dev_out, u32 flags) {
  fib_result res = *res_in;
  fib_info *fi = res.fi;
  u16 type = res.type;
  bool do_cache = true;

  in_device *in_dev = __in_dev_get_rcu(dev_out);
  if (!in_dev) return ERR_PTR(-EINVAL);
  if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) && !in_dev_route_localnet(in_dev))
    return ERR_PTR(-EINVAL);

  if (ipv4_is_lbcast(fl4->daddr))
    type = RTN_BROADCAST;
  else if (ipv4_is_multicast(fl4->daddr))
    type = RTN_MULTICAST;
  else if (ipv4_is_zeronet(fl4->daddr))
    return ERR_PTR(-EINVAL);

  if (dev_out->flags & IFF_LOOPBACK) flags |= RTCF_LOCAL;

  if (type == RTN_BROADCAST) {
    flags |= RTCF_BROADCAST | RTCF_LOCAL;
    fi = nullptr;
  } else if (type == RTN_MULTICAST) {
    flags |= RTCF_MULTICAST | RTCF_LOCAL;
    if (!ip_mc_device_has_group(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
      flags &= ~RTCF_LOCAL;
    else
      do_cache = false;
    // A default route names no gateway for a group.
    if (fi && res.prefixlen < 4) fi = nullptr;
  } else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
    fi = nullptr;
  }

  nh_exception *fnhe = nullptr;
  do_cache &= fi != nullptr;
  if (fi) {
    fib_nexthop *nh = fib_result_nexthop(&res);
    ip_dst *rth = nullptr;
    bool candidate = true;
    fnhe = nh_exception_find(nh, fl4->daddr);
    if (fnhe) {
      rth = READ_ONCE(fnhe->output_route);
      if (rth && rth->dst.expires && time_after(jiffies, rth->dst.expires)) {
        nh_exception_delete(nh, fl4->daddr);
        fnhe = nullptr;
      }
    }
    if (!fnhe) {
      if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) && !(nh->nh_gw.raw && nh->nh_scope == RT_SCOPE_LINK)) {
        do_cache = false;
        candidate = false;
      } else {
        rth = READ_ONCE(nh->nh_pcpu_rth_output);
      }
    }
    if (candidate && ip_route_cache_valid(rth)) {
      dst_hold(&rth->dst);
      return rth;
    }
  }

  ip_dst *rth = ip_dst_alloc(dev_out, flags, type, in_dev_nopolicy(in_dev), in_dev_noxfrm(in_dev), do_cache);
  if (!rth) return ERR_PTR(-ENOBUFS);
  rth->input_ifindex = orig_oif;
  if (res.table) rth->table_id = res.table->tb_id;
  if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
    if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) rth->dst.output = ip_mc_output_packet;
    if ((flags & RTCF_MULTICAST) && in_dev_mforward(in_dev) && !ipv4_is_local_multicast(fl4->daddr)) {
      rth->dst.input = ipmr_input;
      rth->dst.output = ip_mc_output_packet;
    }
  }
  ip_route_set_nexthop(rth, fl4->daddr, &res, fnhe, fi, type, 0);
  lwtunnel_state *lws = rth->dst.lwtstate;
  if (lws && (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT)) {
    lws->orig_output = rth->dst.output;
    rth->dst.output = lwtunnel_output;
  }
  return rth;
}

// What a socket adds to its flows: the routing TOS plus the on-link bit.
u8 sock_route_tos(const sock *sk) {
  return (u8)(RT_TOS(inet_sk(sk)->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}

}  // namespace

ip_dst *__ip_route_output_key_hash(net_namespace *net, flow4 *fl4, int mp_hash) {
  u8 tos = fl4->flowi4_tos & (IPTOS_RT_MASK | RTO_ONLINK);
  int orig_oif = fl4->flowi4_oif;
  net_device *dev_out = nullptr;
  u32 flags = 0;
  fib_result res = {};
  res.type = RTN_UNSPEC;

  fl4->flowi4_iif = LOOPBACK_IFINDEX;
  fl4->flowi4_tos = tos & IPTOS_RT_MASK;
  fl4->flowi4_scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;

  rcu_read_guard rcu;
  if (fl4->saddr.raw) {
    if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
      return ERR_PTR(-EINVAL);
    // A sender to a group or to everyone on a link that names only its
    // source leaves through the device owning that source.
    if (!fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
      dev_out = __ip_dev_find(net, fl4->saddr, false);
      if (!dev_out) return ERR_PTR(-EINVAL);
      fl4->flowi4_oif = dev_out->ifindex;
      return ip_route_make_output(&res, fl4, orig_oif, dev_out, flags);
    }
    if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(net, fl4->saddr, false))
      return ERR_PTR(-EINVAL);
  }

  if (fl4->flowi4_oif) {
    dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
    if (!dev_out) return ERR_PTR(-ENODEV);
    if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) return ERR_PTR(-ENETUNREACH);
    if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) || fl4->flowi4_proto == IPPROTO_IGMP) {
      if (!fl4->saddr.raw) fl4->saddr = inet_select_addr(dev_out, be32{0}, RT_SCOPE_LINK);
      return ip_route_make_output(&res, fl4, orig_oif, dev_out, flags);
    }
    if (!fl4->saddr.raw) {
      if (ipv4_is_multicast(fl4->daddr))
        fl4->saddr = inet_select_addr(dev_out, be32{0}, fl4->flowi4_scope);
      else if (!fl4->daddr.raw)
        fl4->saddr = inet_select_addr(dev_out, be32{0}, RT_SCOPE_HOST);
    }
  }

  if (!fl4->daddr.raw) {
    fl4->daddr = fl4->saddr;
    if (!fl4->daddr.raw) fl4->daddr = fl4->saddr = cpu_to_be32(0x7f000001);
    dev_out = loopback_dev;
    fl4->flowi4_oif = LOOPBACK_IFINDEX;
    res.type = RTN_LOCAL;
    flags |= RTCF_LOCAL;
    return ip_route_make_output(&res, fl4, orig_oif, dev_out, flags);
  }

  int err = ip_route_remembered_fib_lookup(net, fl4, &res);
  if (err) {
    res.fi = nullptr;
    res.table = nullptr;
    if (fl4->flowi4_oif) {
      // Told which interface to use and no route says otherwise: the
      // destination is taken to be on that link.
      if (!fl4->saddr.raw) fl4->saddr = inet_select_addr(dev_out, be32{0}, RT_SCOPE_LINK);
      res.type = RTN_UNICAST;
      return ip_route_make_output(&res, fl4, orig_oif, dev_out, flags);
    }
    return ERR_PTR(err);
  }

  if (res.type == RTN_LOCAL) {
    if (!fl4->saddr.raw) fl4->saddr = res.fi && res.fi->fib_prefsrc.raw ? res.fi->fib_prefsrc : fl4->daddr;
    dev_out = loopback_dev;
    fl4->flowi4_oif = dev_out->ifindex;
    flags |= RTCF_LOCAL;
    return ip_route_make_output(&res, fl4, orig_oif, dev_out, flags);
  }

  fib_select_path(net, &res, fl4, mp_hash);
  dev_out = fib_result_dev(&res);
  fl4->flowi4_oif = dev_out->ifindex;
  return ip_route_make_output(&res, fl4, orig_oif, dev_out, flags);
}

ip_dst *ip_route_output_flow(net_namespace *net, flow4 *fl4, const sock *sk) {
  ip_dst *rt = __ip_route_output_key_hash(net, fl4, -1);
  if (IS_ERR(rt)) return rt;
  // Only a lookup that names a protocol is one a policy can select.
  if (fl4->flowi4_proto) return (ip_dst *)xfrm_lookup_route(net, &rt->dst, fl4, sk, 0);
  return rt;
}

ip_dst *ip_route_connect_lookup(flow4 *fl4, be32 dst, be32 src, u8 tos, int oif, u8 protocol, be16 sport, be16 dport,
                                sock *sk) {
  net_namespace *net = &init_net;
  *fl4 = flow4{};
  fl4->flowi4_oif = oif;
  fl4->flowi4_iif = LOOPBACK_IFINDEX;
  fl4->flowi4_mark = sk->sk_mark;
  fl4->flowi4_tos = tos;
  fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4->flowi4_proto = protocol;
  fl4->flowi4_flags = inet_sk(sk)->transparent ? FLOWI_FLAG_ANYSRC : 0;
  fl4->daddr = dst;
  fl4->saddr = src;
  fl4->fl4_sport = sport;
  fl4->fl4_dport = dport;
  if (!dst.raw || !src.raw) {
    ip_dst *rt = __ip_route_output_key_hash(net, fl4, -1);
    if (IS_ERR(rt)) return rt;
    dst_release(&rt->dst);
    fl4->flowi4_oif = oif;
    fl4->flowi4_tos = tos;
  }
  return ip_route_output_flow(net, fl4, sk);
}

ip_dst *ip_route_new_ports(flow4 *fl4, ip_dst *rt, be16 orig_sport, be16 orig_dport, be16 sport, be16 dport,
                           sock *sk) {
  if (sport == orig_sport && dport == orig_dport) return rt;
  fl4->fl4_sport = sport;
  fl4->fl4_dport = dport;
  dst_release(&rt->dst);
  fl4->flowi4_oif = sk->sk_bound_dev_if;
  fl4->flowi4_tos = sock_route_tos(sk);
  return ip_route_output_flow(&init_net, fl4, sk);
}

// ---------------------------------------------------------------------------
// Blackhole entries: what a route becomes while a transform is resolved.

namespace {

dst_entry *blackhole_check(dst_entry *, u32) { return nullptr; }
unsigned blackhole_mtu(const dst_entry *dst) {
  unsigned mtu = dst_metrics_ptr(dst)[RTAX_MTU - 1];
  return mtu ? mtu : dst->dev->mtu;
}
u32 *blackhole_cow_metrics(dst_entry *, unsigned long) { return nullptr; }
void blackhole_update_pmtu(dst_entry *, sock *, skbuff *, u32) {}
void blackhole_redirect(dst_entry *, sock *, skbuff *) {}

}  // namespace

constinit dst_ops ip_blackhole_dst_ops = {
    .family = 2,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = blackhole_check,
    .default_advmss = ip_route_default_advmss,
    .mtu = blackhole_mtu,
    .cow_metrics = blackhole_cow_metrics,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = blackhole_update_pmtu,
    .redirect = blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ip_route_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

dst_entry *ip_route_blackhole(net_namespace *net, dst_entry *dst_orig) {
  ip_dst *ort = dst_to_ip_dst(dst_orig);
  auto *rt = (ip_dst *)dst_alloc(&ip_blackhole_dst_ops, nullptr, 1, DST_OBSOLETE_NONE, 0);
  if (rt) {
    dst_entry *nd = &rt->dst;
    nd->__use = 1;
    nd->input = dst_discard_in;
    nd->output = dst_discard_out;
    nd->dev = ort->dst.dev;
    if (nd->dev) dev_hold(nd->dev);
    rt->is_input = ort->is_input;
    rt->input_ifindex = ort->input_ifindex;
    rt->pmtu = ort->pmtu;
    rt->generation = ip_route_generation(net);
    rt->flags = ort->flags;
    rt->type = ort->type;
    rt->gateway = ort->gateway;
    rt->uses_gateway = ort->uses_gateway;
    rt->table_id = 0;
    INIT_LIST_HEAD(&rt->uncached);
    rt->uncached_list = nullptr;
    // Nothing else refers to it: the collector frees it once its user lets go.
    __dst_free(nd);
  }
  dst_release(dst_orig);
  return rt ? &rt->dst : (dst_entry *)ERR_PTR(-ENOMEM);
}
