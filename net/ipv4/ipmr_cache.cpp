// The multicast forwarding cache: (S,G), (*,G) and (*,*) entries in 64
// lines, the unresolved queue of packets waiting for the daemon, and the
// forwarding of a packet out of every VIF whose threshold it passes.
#include <veska/errno.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_ident.h>
#include <veska/ip_options.h>
#include <veska/jiffies.h>
#include <veska/mroute.h>
#include <veska/mroute_core.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/netlink.h>
#include <veska/preempt.h>
#include <veska/raw.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "ip_output_internal.h"
#include "ipmr_internal.h"

DEFINE_SPINLOCK(ipmr_unres_lock);
kmem_cache *ipmr_cache_slab;

ipmr_cache_entry *ipmr_cache_alloc(gfp_t flags) {
  return (ipmr_cache_entry *)kmem_cache_zalloc(ipmr_cache_slab, flags);
}

static void ipmr_cache_free_deferred(deferred_callback *head) {
  kmem_cache_free(ipmr_cache_slab, container_of(head, ipmr_cache_entry, rcu));
}
void ipmr_cache_free(ipmr_cache_entry *c) { call_rcu(&c->rcu, ipmr_cache_free_deferred); }

// ---------------------------------------------------------------------------
// Lookups.

ipmr_cache_entry *ipmr_cache_lookup(ipmr_table *mrt, be32 origin, be32 mcastgrp) {
  return mr_core::cache_find<ipmr_family>(mrt, origin, mcastgrp);
}

ipmr_cache_entry *ipmr_cache_lookup_any_parent(ipmr_table *mrt, int vifi) {
  return mr_core::cache_find_any_parent<ipmr_family>(mrt, vifi);
}

ipmr_cache_entry *ipmr_cache_lookup_any(ipmr_table *mrt, be32 mcastgrp, int vifi) {
  return mr_core::cache_find_any<ipmr_family>(mrt, mcastgrp, vifi);
}

void ipmr_set_thresholds(ipmr_table *mrt, ipmr_cache_entry *c, const u8 *ttls) {
  mr_core::set_thresholds<ipmr_family>(mrt, c, ttls);
}

// ---------------------------------------------------------------------------
// Sending.

int ipmr_forward_continue(net_namespace *net, sock *sk, skbuff *skb) {
  if (unlikely(ip_params(skb)->opt.optlen)) ip_forward_options(skb);
  return skb_dst(skb)->output(net, sk, skb);
}

namespace {

// The output route of a copy: its flow names the VIF's link, the packet's
// routing TOS and, for a tunnel, the tunnel's protocol and addresses, or
// else the packet's group.
noinline ip_dst *ipmr_copy_route_lookup(net_namespace *net, const ipmr_vif *vif, const iphdr *iph, bool tunnel) {
  flow4 fl4 = {};
  fl4.flowi4_oif = vif->link;
  fl4.flowi4_iif = LOOPBACK_IFINDEX;
  fl4.flowi4_tos = RT_TOS(iph->tos);
  if (tunnel) {
    fl4.flowi4_proto = IPPROTO_IPIP;
    fl4.daddr = vif->remote;
    fl4.saddr = vif->local;
  } else {
    fl4.daddr = iph->daddr;
  }
  return ip_route_output_key(net, &fl4);
}

// The same for a VIF without a tunnel, resolved once for each group and
// TOS: the route of the last copy is kept in the VIF until the look-up
// generation moves. That generation moves with every change the resolution
// reads (routes, rules, tables, next hops, addresses, device state and
// settings, group memberships and their sources), so a kept route is the
// one a new resolution would give. Only a route made without route
// information is kept: one tied to a next hop's slots or a destination's
// exception follows their own changes, which move no generation. The kept
// route is read and replaced only with bottom halves off (the receive
// softirq, or a caller's guard): on this one processor, with a kernel that
// is not preemptible, no other copy runs in between.
noinline ip_dst *ipmr_copy_route_resolve(net_namespace *net, ipmr_vif *vif, const iphdr *iph) {
  u32 generation = fib_lookup_memo_generation();
  ip_dst *rt = ipmr_copy_route_lookup(net, vif, iph, false);
  if (IS_ERR(rt) || !in_softirq() || !ip_route_output_standalone(rt)) return rt;
  dst_hold(&rt->dst);
  ip_dst *old = vif->copy_route;
  vif->copy_route = rt;
  vif->copy_generation = generation;
  vif->copy_group = iph->daddr;
  vif->copy_tos = RT_TOS(iph->tos);
  if (old) dst_release(&old->dst);
  return rt;
}

__always_inline ip_dst *ipmr_copy_route(net_namespace *net, ipmr_vif *vif, const iphdr *iph) {
  ip_dst *rt = vif->copy_route;
  if (rt && vif->copy_generation == fib_lookup_memo_generation() && vif->copy_group == iph->daddr &&
      vif->copy_tos == RT_TOS(iph->tos) && in_softirq()) {
    dst_hold(&rt->dst);
    return rt;
  }
  return ipmr_copy_route_resolve(net, vif, iph);
}

}  // namespace

void ipmr_send_copy(net_namespace *net, ipmr_table *mrt, skbuff *skb, ipmr_cache_entry *, int vifi) {
  ipmr_vif *vif = &mrt->vif_table[vifi];
  net_device *vdev = READ_ONCE(vif->dev);
  if (!vdev) {
    kfree_skb(skb);
    return;
  }
  const iphdr *iph = ip_hdr(skb);
  bool tunnel = vif->flags & VIFF_TUNNEL;
  unsigned encap = tunnel ? sizeof(iphdr) : 0;
  ip_dst *rt = tunnel ? ipmr_copy_route_lookup(net, vif, iph, true) : ipmr_copy_route(net, vif, iph);
  if (IS_ERR(rt)) {
    kfree_skb(skb);
    return;
  }
  net_device *out = rt->dst.dev;
  // Too big with don't-fragment: dropped without an error to the sender.
  if (skb->len + encap > dst_mtu(&rt->dst) && (be16_to_cpu(iph->frag_off) & IP_DF)) goto drop;
  {
    unsigned need = encap + ip_link_reserve(out) + rt->dst.header_len;
    if (skb_headroom(skb) < need || skb_cloned(skb)) {
      unsigned extra = skb_headroom(skb) < need ? ((need - skb_headroom(skb) + 63) & ~63u) : 0;
      if (pskb_expand_head(skb, (int)extra, 0, GFP_ATOMIC)) goto drop;
    }
  }
  vif->pkt_out++;
  vif->bytes_out += skb->len;

  skb_dst_drop(skb);
  skb_dst_set(skb, &rt->dst);
  {
    iphdr *h = ip_hdr(skb);
    u32 check = be16_to_cpu(h->check) + 0x0100;
    h->check = cpu_to_be16((u16)(check + (check >= 0xFFFF)));
    h->ttl--;
  }
  if (tunnel) {
    const iphdr *old = ip_hdr(skb);
    u8 tos = old->tos, ttl = old->ttl;
    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *h = ip_hdr(skb);
    h->version_ihl = 0x45;
    h->tos = tos;
    h->frag_off = be16{};
    h->ttl = ttl;
    h->protocol = IPPROTO_IPIP;
    h->saddr = vif->local;
    h->daddr = vif->remote;
    h->tot_len = cpu_to_be16((u16)skb->len);
    __ip_select_ident(net, h, 1);
    ip_send_check(h);
    memset(&ip_params(skb)->opt, 0, sizeof(ip_params(skb)->opt));
    nf_reset(skb);
    vdev->stats.tx_packets++;
    vdev->stats.tx_bytes += skb->len;
  }
  ip_params(skb)->flags |= IPSKB_FORWARDED;
  (void)NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, out, ipmr_forward_continue);
  return;
drop:
  dst_release(&rt->dst);
  kfree_skb(skb);
}

void ipmr_forward(net_namespace *net, ipmr_table *mrt, skbuff *skb, ipmr_cache_entry *c, int local) {
  mr_core::forward<ipmr_family>(net, mrt, skb, c, local);
}

// ---------------------------------------------------------------------------
// Input.

int ipmr_input(skbuff *skb) {
  net_namespace *net = dev_net(skb->dev);
  ip_dst *rt = skb_ip_dst(skb);
  int local = rt->flags & RTCF_LOCAL;
  if (ip_params(skb)->flags & IPSKB_FORWARDED) {
    // A copy already forwarded and looped back: local delivery only.
    if (local) return ip_deliver_local(skb);
    kfree_skb(skb);
    return 0;
  }
  const iphdr *iph = ip_hdr(skb);
  const be32 saddr = iph->saddr, daddr = iph->daddr;
  ipmr_table *mrt = ipmr_table_without_rules(net);
  if (!mrt) {
    flow4 fl4 = {};
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_tos = RT_TOS(iph->tos);
    fl4.flowi4_oif = rt->is_input ? 0 : skb->dev->ifindex;
    fl4.flowi4_iif = rt->is_input ? skb->dev->ifindex : LOOPBACK_IFINDEX;
    fl4.flowi4_mark = skb->mark;
    int err = ipmr_table_lookup(net, &fl4, &mrt);
    if (err < 0) {
      kfree_skb(skb);
      return err;
    }
  }
  if (!local) {
    if (ip_params(skb)->opt.router_alert) {
      if (ip_router_alert_deliver(skb)) return 0;
    } else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
      // The daemon hears IGMP on every VIF, not only its joined groups.
      if (sock *sk = rcu_dereference(mrt->mroute_sk)) {
        nf_reset(skb);
        raw_socket_receive(sk, skb);
        return 0;
      }
    }
  }
  ipmr_cache_entry *c = ipmr_cache_lookup(mrt, saddr, daddr);
  if (!c) {
    int vifi = ipmr_vif_by_device(mrt, skb->dev);
    if (vifi >= 0) c = ipmr_cache_lookup_any(mrt, daddr, vifi);
  }
  if (!c) {
    if (local) {
      skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
      ip_deliver_local(skb);
      if (!skb2) return -ENOBUFS;
      skb = skb2;
    }
    int vifi = ipmr_vif_by_device(mrt, skb->dev);
    if (vifi < 0) {
      kfree_skb(skb);
      return -ENODEV;
    }
    return ipmr_queue_unresolved(mrt, vifi, skb);
  }
  ipmr_forward(net, mrt, skb, c, local);
  if (local) return ip_deliver_local(skb);
  return 0;
}

// ---------------------------------------------------------------------------
// The unresolved queue.

void ipmr_family::query_fail(net_namespace *net, skbuff *skb, int error) {
  mr_core::query_fail<ipmr_family>(net, skb, error);
}

void ipmr_unresolved_destroy(ipmr_table *mrt, ipmr_cache_entry *c) { mr_core::unres_destroy<ipmr_family>(mrt, c); }

void ipmr_unresolved_expire(unsigned long data) { mr_core::unres_timer<ipmr_family>(data); }

int ipmr_queue_unresolved(ipmr_table *mrt, int vifi, skbuff *skb) {
  return mr_core::queue_unresolved<ipmr_family>(mrt, vifi, skb);
}

// ---------------------------------------------------------------------------
// Adding and deleting entries.

int ipmr_cache_add(net_namespace *net, ipmr_table *mrt, const ipmr_cache_control *mfc, bool by_daemon, int parent) {
  return mr_core::cache_add<ipmr_family>(net, mrt, mfc->mfcc_origin, mfc->mfcc_mcastgrp, mfc->mfcc_parent,
                                         mfc->mfcc_ttls, by_daemon, parent);
}

int ipmr_cache_delete(ipmr_table *mrt, const ipmr_cache_control *mfc, int parent) {
  return mr_core::cache_delete<ipmr_family>(mrt, mfc->mfcc_origin, mfc->mfcc_mcastgrp, parent);
}
