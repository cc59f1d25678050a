// IPv6 multicast routing tables: the namespace's 32 virtual interfaces, the
// forwarding entries and the unresolved queue, and the forwarding of a
// packet out of every interface whose threshold its hop limit passes.
#include <veska/addrconf.h>
#include <veska/errno.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/mroute6.h>
#include <veska/mroute_core.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/netlink.h>
#include <veska/notifier.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "ip6mr_internal.h"

DEFINE_SPINLOCK(ip6mr_vif_lock);
DEFINE_SPINLOCK(ip6mr_unres_lock);
kmem_cache *ip6mr_cache_slab;

mfc6_entry *ip6mr_cache_alloc(gfp_t flags) { return (mfc6_entry *)kmem_cache_zalloc(ip6mr_cache_slab, flags); }

static void ip6mr_cache_free_deferred(deferred_callback *head) {
  kmem_cache_free(ip6mr_cache_slab, container_of(head, mfc6_entry, rcu));
}
void ip6mr_cache_free(mfc6_entry *c) { call_rcu(&c->rcu, ip6mr_cache_free_deferred); }

ip6mr_table *ip6mr_get_table(net_namespace *net) { return net->ipv6.mrt6; }

// ---------------------------------------------------------------------------
// Virtual interfaces.

int ip6mr_find_vif(const ip6mr_table *mrt, const net_device *dev) { return mr_core::find_vif<ip6mr_family>(mrt, dev); }

void ip6mr_device_forwarding(net_namespace *net, net_device *dev, int delta) {
  auto *idev = __in6_dev_get(dev);
  if (!idev) return;
  WRITE_ONCE(idev->cnf.mc_forwarding, idev->cnf.mc_forwarding + delta);
  inet6_netconf_notify(net, NETCONFA_MC_FORWARDING, dev->ifindex, &idev->cnf);
}

int ip6mr_vif_add(net_namespace *net, ip6mr_table *mrt, const mif6ctl *vifc, bool by_daemon) {
  int vifi = vifc->mif6c_mifi;
  if (vifi >= MAXMIFS) return -ENFILE;
  mif6 *v = &mrt->vif6_table[vifi];
  if (v->dev) return -EADDRINUSE;
  // There is no register interface: every slot is a plain device.
  if (vifc->mif6c_flags) return -EINVAL;
  net_device *dev = dev_get_by_index(net, vifc->mif6c_pifi);
  if (!dev) return -EADDRNOTAVAIL;
  int err = dev_set_allmulti(dev, 1);
  if (err) {
    dev_put(dev);
    return err;
  }
  ip6mr_device_forwarding(net, dev, 1);
  mr_core::vif_publish<ip6mr_family>(mrt, vifi, dev, vifc->vifc_rate_limit, vifc->vifc_threshold,
                                     by_daemon ? 0 : MIFF_STATIC, dev->ifindex);
  return 0;
}

int ip6mr_vif_delete(ip6mr_table *mrt, int vifi, list_head *head) {
  net_device *dev = mr_core::vif_unpublish<ip6mr_family>(mrt, vifi, [](mif6 *) {});
  if (!dev) return -EADDRNOTAVAIL;
  mif6 *v = &mrt->vif6_table[vifi];
  (void)dev_set_allmulti(dev, -1);
  ip6mr_device_forwarding(dev_net(dev), dev, -1);
  if ((v->flags & MIFF_REGISTER) && head) unregister_netdevice_queue(dev, head);
  dev_put(dev);
  return 0;
}

int ip6mr_device_event(notifier_block *, unsigned long event, void *ptr) {
  if (event != NETDEV_UNREGISTER) return NOTIFY_DONE;
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  ip6mr_table *mrt = ip6mr_get_table(dev_net(dev));
  if (!mrt) return NOTIFY_DONE;
  LIST_HEAD(batch);
  for (int ct = 0; ct < mrt->maxvif; ct++)
    if (mrt->vif6_table[ct].dev == dev) (void)ip6mr_vif_delete(mrt, ct, &batch);
  unregister_netdevice_many(&batch);
  return NOTIFY_DONE;
}

void ip6mr_tables_clean(ip6mr_table *mrt, bool all) {
  mr_core::table_clean<ip6mr_family>(mrt, all, ip6mr_vif_delete);
}

// ---------------------------------------------------------------------------
// Lookups.

mfc6_entry *ip6mr_cache_find(ip6mr_table *mrt, const in6_addr *origin, const in6_addr *mcastgrp) {
  return mr_core::cache_find<ip6mr_family>(mrt, *origin, *mcastgrp);
}

mfc6_entry *ip6mr_cache_find_any(ip6mr_table *mrt, const in6_addr *mcastgrp, int vifi) {
  return mr_core::cache_find_any<ip6mr_family>(mrt, *mcastgrp, vifi);
}

// ---------------------------------------------------------------------------
// Forwarding.

namespace {

int forward_finish(net_namespace *net, sock *sk, skbuff *skb) { return skb_dst(skb)->output(net, sk, skb); }

void forward_to(net_namespace *net, ip6mr_table *mrt, skbuff *skb, int vifi) {
  mif6 *vif = &mrt->vif6_table[vifi];
  net_device *vdev = READ_ONCE(vif->dev);
  if (!vdev) goto drop;
  {
    const ipv6hdr *hdr = ipv6_hdr(skb);
    flow6 fl6 = {};
    fl6.flowi6_oif = vif->link;
    fl6.daddr = hdr->daddr;
    dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    if (dst->error) {
      dst_release(dst);
      goto drop;
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, dst);
    skb->dev = vdev;
    vif->pkt_out++;
    vif->bytes_out += skb->len;
    unsigned need = sizeof(ipv6hdr) + vdev->hard_header_len;
    if (skb_headroom(skb) < need || skb_cloned(skb)) {
      unsigned extra = skb_headroom(skb) < need ? ((need - skb_headroom(skb) + 63) & ~63u) : 0;
      if (pskb_expand_head(skb, (int)extra, 0, GFP_ATOMIC)) goto drop;
    }
    ipv6_hdr(skb)->hop_limit--;
    IP6CB(skb)->flags |= IP6SKB_FORWARDED;
    (void)NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, vdev, vdev, forward_finish);
    return;
  }
drop:
  kfree_skb(skb);
}

}  // namespace

void ip6mr_family::send_copy(net_namespace *net, ip6mr_table *mrt, skbuff *skb, mfc6_entry *, int vifi) {
  forward_to(net, mrt, skb, vifi);
}

void ip6mr_forward(net_namespace *net, ip6mr_table *mrt, skbuff *skb, mfc6_entry *c) {
  mr_core::forward<ip6mr_family>(net, mrt, skb, c, 0);
}

int ip6mr_packet_input(skbuff *skb) {
  net_namespace *net = dev_net(skb->dev);
  ip6mr_table *mrt = ip6mr_get_table(net);
  if (!mrt) {
    kfree_skb(skb);
    return -ENOENT;
  }
  const ipv6hdr *hdr = ipv6_hdr(skb);
  rcu_read_guard g;
  mfc6_entry *c = ip6mr_cache_find(mrt, &hdr->saddr, &hdr->daddr);
  if (!c) {
    int vifi = ip6mr_find_vif(mrt, skb->dev);
    if (vifi < 0) {
      kfree_skb(skb);
      return -ENODEV;
    }
    c = ip6mr_cache_find_any(mrt, &hdr->daddr, vifi);
    if (!c) return ip6mr_cache_unresolved(mrt, vifi, skb);
  }
  ip6mr_forward(net, mrt, skb, c);
  return 0;
}

sock *ip6mr_routing_socket(net_namespace *net, const skbuff *) {
  ip6mr_table *mrt = ip6mr_get_table(net);
  return mrt ? rcu_dereference(mrt->mroute6_sk) : nullptr;
}

// ---------------------------------------------------------------------------
// The unresolved queue.

void ip6mr_query_fail(net_namespace *net, skbuff *skb, int error) { mr_core::query_fail<ip6mr_family>(net, skb, error); }

void ip6mr_unres_destroy(ip6mr_table *mrt, mfc6_entry *c) { mr_core::unres_destroy<ip6mr_family>(mrt, c); }

// The caller holds the unresolved queue's lock.
void ip6mr_unres_expire_pass(ip6mr_table *mrt) { mr_core::unres_expire_pass<ip6mr_family>(mrt); }

void ip6mr_unres_timer(unsigned long data) { mr_core::unres_timer<ip6mr_family>(data); }

int ip6mr_cache_unresolved(ip6mr_table *mrt, int vifi, skbuff *skb) {
  return mr_core::queue_unresolved<ip6mr_family>(mrt, vifi, skb);
}

// ---------------------------------------------------------------------------
// Adding and deleting entries.

int ip6mr_mfc_add(net_namespace *net, ip6mr_table *mrt, const mf6cctl *mfc, bool by_daemon, int parent) {
  u8 ttls[MAXMIFS];
  for (int i = 0; i < MAXMIFS; i++) ttls[i] = (mfc->mf6cc_ifset[0] >> i) & 1 ? 1 : 255;
  return mr_core::cache_add<ip6mr_family>(net, mrt, mfc->mf6cc_origin.sin6_addr, mfc->mf6cc_mcastgrp.sin6_addr,
                                          mfc->mf6cc_parent, ttls, by_daemon, parent);
}

int ip6mr_mfc_delete(ip6mr_table *mrt, const mf6cctl *mfc, int parent) {
  return mr_core::cache_delete<ip6mr_family>(mrt, mfc->mf6cc_origin.sin6_addr, mfc->mf6cc_mcastgrp.sin6_addr, parent);
}
