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
  ipmr_cache_entry *c;
  list_for_each_entry_rcu (c, &mrt->mfc_cache_array[ipmr_cache_hash(mcastgrp, origin)], list)
    if (c->mfc_origin == origin && c->mfc_mcastgrp == mcastgrp) return c;
  return nullptr;
}

ipmr_cache_entry *ipmr_cache_lookup_any_parent(ipmr_table *mrt, int vifi) {
  ipmr_cache_entry *c;
  list_for_each_entry_rcu (c, &mrt->mfc_cache_array[0], list)
    if (!c->mfc_origin.raw && !c->mfc_mcastgrp.raw && c->mfc_un.res.ttls[vifi] < 255) return c;
  return nullptr;
}

ipmr_cache_entry *ipmr_cache_lookup_any(ipmr_table *mrt, be32 mcastgrp, int vifi) {
  if (mcastgrp.raw) {
    ipmr_cache_entry *c;
    list_for_each_entry_rcu (c, &mrt->mfc_cache_array[ipmr_cache_hash(mcastgrp, be32{})], list) {
      if (c->mfc_origin.raw || c->mfc_mcastgrp != mcastgrp) continue;
      if (c->mfc_un.res.ttls[vifi] < 255) return c;
      // A (*,G) entry that does not list this VIF still matches when the
      // (*,*) entry of its parent does.
      ipmr_cache_entry *proxy = ipmr_cache_lookup_any_parent(mrt, c->mfc_parent);
      if (proxy && proxy->mfc_un.res.ttls[vifi] < 255) return c;
    }
  }
  return ipmr_cache_lookup_any_parent(mrt, vifi);
}

void ipmr_set_thresholds(ipmr_table *mrt, ipmr_cache_entry *c, const u8 *ttls) {
  c->mfc_un.res.minvif = MAXVIFS;
  c->mfc_un.res.maxvif = 0;
  memset(c->mfc_un.res.ttls, 255, MAXVIFS);
  for (int i = 0; i < mrt->maxvif; i++) {
    if (!mrt->vif_table[i].dev || ttls[i] == 0 || ttls[i] == 255) continue;
    c->mfc_un.res.ttls[i] = ttls[i];
    if (c->mfc_un.res.minvif > i) c->mfc_un.res.minvif = i;
    if (c->mfc_un.res.maxvif <= i) c->mfc_un.res.maxvif = i + 1;
  }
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
  int true_vifi = ipmr_vif_by_device(mrt, skb->dev);
  int vif = c->mfc_parent;
  c->mfc_un.res.pkt++;
  c->mfc_un.res.bytes += skb->len;
  int psend = -1;

  if (!c->mfc_origin.raw && true_vifi >= 0) {
    ipmr_cache_entry *proxy = ipmr_cache_lookup_any_parent(mrt, vif);
    if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255) goto forward;
  }
  if (READ_ONCE(mrt->vif_table[vif].dev) != skb->dev) {
    // The host's own packet looped back is no wrong-interface arrival.
    if (!skb_ip_dst(skb)->is_input) goto done;
    c->mfc_un.res.wrong_if++;
    if (true_vifi >= 0 && mrt->mroute_do_assert && c->mfc_un.res.ttls[true_vifi] < 255 &&
        time_after(jiffies, c->mfc_un.res.last_assert + IPMR_ASSERT_GAP)) {
      c->mfc_un.res.last_assert = jiffies;
      (void)ipmr_upcall(mrt, skb, true_vifi, IGMPMSG_WRONGVIF);
    }
    goto done;
  }

forward:
  mrt->vif_table[vif].pkt_in++;
  mrt->vif_table[vif].bytes_in += skb->len;

  if (!c->mfc_origin.raw && !c->mfc_mcastgrp.raw) {
    // The (*,*) entry sends upstream only.
    if (true_vifi >= 0 && true_vifi != c->mfc_parent && ip_hdr(skb)->ttl > c->mfc_un.res.ttls[c->mfc_parent]) {
      psend = c->mfc_parent;
      goto last;
    }
    goto done;
  }
  for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
    if (!c->mfc_origin.raw && ct == true_vifi) continue;
    if (ip_hdr(skb)->ttl > c->mfc_un.res.ttls[ct]) {
      if (psend != -1) {
        if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC)) ipmr_send_copy(net, mrt, skb2, c, psend);
      }
      psend = ct;
    }
  }
last:
  if (psend != -1) {
    if (local) {
      if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC)) ipmr_send_copy(net, mrt, skb2, c, psend);
    } else {
      ipmr_send_copy(net, mrt, skb, c, psend);
      return;
    }
  }
done:
  if (!local) kfree_skb(skb);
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

namespace {

// A queued route request: its pseudo IPv4 header has version 0.
bool is_route_request(const skbuff *skb) { return (ip_hdr(skb)->version_ihl >> 4) == 0; }

// Turns a queued route request into an error reply and sends it.
void route_request_fail(net_namespace *net, skbuff *skb, int error) {
  u32 portid = NETLINK_CB(skb).portid;
  auto *nlh = (nlmsghdr *)skb_pull(skb, sizeof(iphdr));
  nlh->nlmsg_type = NLMSG_ERROR;
  nlh->nlmsg_len = (u32)nlmsg_msg_size(sizeof(nlmsgerr));
  skb_trim(skb, nlh->nlmsg_len);
  auto *e = (nlmsgerr *)nlmsg_data(nlh);
  e->error = error;
  memset(&e->msg, 0, sizeof(e->msg));
  (void)rtnl_unicast(skb, net, portid);
}

}  // namespace

void ipmr_unresolved_destroy(ipmr_table *mrt, ipmr_cache_entry *c) {
  __atomic_fetch_sub(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
  while (skbuff *skb = skb_dequeue(&c->mfc_un.unres.unresolved)) {
    if (is_route_request(skb))
      route_request_fail(&init_net, skb, -ETIMEDOUT);
    else
      kfree_skb(skb);
  }
  ipmr_cache_free(c);
}

void ipmr_unresolved_expire(unsigned long data) {
  auto *mrt = (ipmr_table *)data;
  bh_guard g;
  spin_lock_guard l(&ipmr_unres_lock);
  if (list_empty(&mrt->mfc_unres_queue)) return;
  unsigned long now = jiffies, expires = IPMR_UNRES_LIFE;
  ipmr_cache_entry *c, *next;
  list_for_each_entry_safe (c, next, &mrt->mfc_unres_queue, list) {
    if (time_after(c->mfc_un.unres.expires, now)) {
      unsigned long left = c->mfc_un.unres.expires - now;
      if (left < expires) expires = left;
      continue;
    }
    list_del(&c->list);
    ipmr_route_notify(mrt, c, RTM_DELROUTE);
    ipmr_unresolved_destroy(mrt, c);
  }
  if (!list_empty(&mrt->mfc_unres_queue)) mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

int ipmr_queue_unresolved(ipmr_table *mrt, int vifi, skbuff *skb) {
  const be32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
  bh_guard g;
  spin_lock_guard l(&ipmr_unres_lock);
  ipmr_cache_entry *c;
  bool found = false;
  list_for_each_entry (c, &mrt->mfc_unres_queue, list) {
    if (c->mfc_mcastgrp == daddr && c->mfc_origin == saddr) {
      found = true;
      break;
    }
  }
  if (!found) {
    if (__atomic_load_n(&mrt->cache_resolve_queue_len, __ATOMIC_RELAXED) >= IPMR_UNRES_MAX ||
        !(c = ipmr_cache_alloc(GFP_ATOMIC))) {
      kfree_skb(skb);
      return -ENOBUFS;
    }
    c->mfc_parent = IPMR_PARENT_UNRESOLVED;
    c->mfc_origin = saddr;
    c->mfc_mcastgrp = daddr;
    c->mfc_un.unres.expires = jiffies + IPMR_UNRES_LIFE;
    skb_queue_head_init(&c->mfc_un.unres.unresolved);
    int err = ipmr_upcall(mrt, skb, vifi, IGMPMSG_NOCACHE);
    if (err < 0) {
      ipmr_cache_free(c);
      kfree_skb(skb);
      return err;
    }
    int n = __atomic_add_fetch(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
    list_add(&c->list, &mrt->mfc_unres_queue);
    ipmr_route_notify(mrt, c, RTM_NEWROUTE);
    if (n == 1) mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
  }
  if (c->mfc_un.unres.unresolved.qlen >= IPMR_UNRES_QLEN) {
    kfree_skb(skb);
    return -ENOBUFS;
  }
  skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
  return 0;
}

// ---------------------------------------------------------------------------
// Adding and deleting entries.

namespace {

// Answers or forwards what waited on an unresolved entry now resolved by c.
void ipmr_cache_resolve(net_namespace *net, ipmr_table *mrt, ipmr_cache_entry *uc, ipmr_cache_entry *c) {
  while (skbuff *skb = skb_dequeue(&uc->mfc_un.unres.unresolved)) {
    if (is_route_request(skb)) {
      auto *nlh = (nlmsghdr *)(skb->data + sizeof(iphdr));
      if (ipmr_fill_route_attrs(mrt, skb, c, (rtmsg *)nlmsg_data(nlh)) > 0) {
        skb_pull(skb, sizeof(iphdr));
        nlh->nlmsg_len = (u32)(skb->tail - (u8 *)nlh);
        (void)rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
      } else {
        route_request_fail(net, skb, -EMSGSIZE);
      }
    } else {
      ipmr_forward(net, mrt, skb, c, 0);
    }
  }
}

}  // namespace

int ipmr_cache_add(net_namespace *net, ipmr_table *mrt, const ipmr_cache_control *mfc, bool by_daemon, int parent) {
  if (mfc->mfcc_parent >= MAXVIFS) return -ENFILE;
  unsigned line = ipmr_cache_hash(mfc->mfcc_mcastgrp, mfc->mfcc_origin);
  ipmr_cache_entry *c;
  list_for_each_entry (c, &mrt->mfc_cache_array[line], list) {
    if (c->mfc_origin == mfc->mfcc_origin && c->mfc_mcastgrp == mfc->mfcc_mcastgrp &&
        (parent == -1 || parent == c->mfc_parent)) {
      {
        bh_guard g;
        spin_lock_guard l(&ipmr_vif_lock);
        c->mfc_parent = mfc->mfcc_parent;
        ipmr_set_thresholds(mrt, c, mfc->mfcc_ttls);
        if (!by_daemon) c->mfc_flags |= MFC_STATIC;
      }
      ipmr_route_notify(mrt, c, RTM_NEWROUTE);
      return 0;
    }
  }
  if (mfc->mfcc_mcastgrp.raw && !ipv4_is_multicast(mfc->mfcc_mcastgrp)) return -EINVAL;
  c = ipmr_cache_alloc(GFP_KERNEL);
  if (!c) return -ENOMEM;
  c->mfc_un.res.last_assert = jiffies - IPMR_ASSERT_GAP - 1;
  c->mfc_un.res.minvif = MAXVIFS;
  c->mfc_origin = mfc->mfcc_origin;
  c->mfc_mcastgrp = mfc->mfcc_mcastgrp;
  c->mfc_parent = mfc->mfcc_parent;
  ipmr_set_thresholds(mrt, c, mfc->mfcc_ttls);
  if (!by_daemon) c->mfc_flags |= MFC_STATIC;
  list_add_rcu(&c->list, &mrt->mfc_cache_array[line]);

  ipmr_cache_entry *uc = nullptr;
  {
    bh_guard g;
    spin_lock_guard l(&ipmr_unres_lock);
    ipmr_cache_entry *u;
    list_for_each_entry (u, &mrt->mfc_unres_queue, list) {
      if (u->mfc_origin == c->mfc_origin && u->mfc_mcastgrp == c->mfc_mcastgrp) {
        list_del(&u->list);
        __atomic_fetch_sub(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
        uc = u;
        break;
      }
    }
    if (list_empty(&mrt->mfc_unres_queue)) del_timer(&mrt->ipmr_expire_timer);
  }
  if (uc) {
    bh_guard g;
    ipmr_cache_resolve(net, mrt, uc, c);
    ipmr_cache_free(uc);
  }
  ipmr_route_notify(mrt, c, RTM_NEWROUTE);
  return 0;
}

int ipmr_cache_delete(ipmr_table *mrt, const ipmr_cache_control *mfc, int parent) {
  unsigned line = ipmr_cache_hash(mfc->mfcc_mcastgrp, mfc->mfcc_origin);
  ipmr_cache_entry *c;
  list_for_each_entry (c, &mrt->mfc_cache_array[line], list) {
    if (c->mfc_origin == mfc->mfcc_origin && c->mfc_mcastgrp == mfc->mfcc_mcastgrp &&
        (parent == -1 || parent == c->mfc_parent)) {
      list_del_rcu(&c->list);
      ipmr_route_notify(mrt, c, RTM_DELROUTE);
      ipmr_cache_free(c);
      return 0;
    }
  }
  return -ENOENT;
}
