// IPv6 multicast routing tables: the namespace's 32 virtual interfaces, the
// forwarding entries and the unresolved queue, and the forwarding of a
// packet out of every interface whose threshold its hop limit passes.
#include <veska/addrconf.h>
#include <veska/errno.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/mroute6.h>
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

int ip6mr_find_vif(const ip6mr_table *mrt, const net_device *dev) {
  for (int ct = mrt->maxvif - 1; ct >= 0; ct--)
    if (READ_ONCE(mrt->vif6_table[ct].dev) == dev) return ct;
  return -1;
}

void ip6mr_device_forwarding(net_namespace *net, net_device *dev, int delta) {
  auto *idev = (inet6_device *)dev->ip6_ptr;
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
  v->rate_limit = vifc->vifc_rate_limit;
  v->flags = by_daemon ? 0 : MIFF_STATIC;
  v->threshold = vifc->vifc_threshold;
  v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
  v->link = dev->ifindex;
  bh_guard g;
  spin_lock_guard l(&ip6mr_vif_lock);
  WRITE_ONCE(v->dev, dev);
  if (vifi + 1 > mrt->maxvif) WRITE_ONCE(mrt->maxvif, vifi + 1);
  return 0;
}

int ip6mr_vif_delete(ip6mr_table *mrt, int vifi, list_head *head) {
  if (vifi < 0 || vifi >= mrt->maxvif) return -EADDRNOTAVAIL;
  mif6 *v = &mrt->vif6_table[vifi];
  net_device *dev;
  {
    bh_guard g;
    spin_lock_guard l(&ip6mr_vif_lock);
    dev = v->dev;
    if (!dev) return -EADDRNOTAVAIL;
    WRITE_ONCE(v->dev, nullptr);
    if (vifi + 1 == mrt->maxvif) {
      int tmp = vifi - 1;
      while (tmp >= 0 && !mrt->vif6_table[tmp].dev) tmp--;
      WRITE_ONCE(mrt->maxvif, tmp + 1);
    }
  }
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
  LIST_HEAD(batch);
  for (int i = 0; i < mrt->maxvif; i++) {
    if (!all && (mrt->vif6_table[i].flags & MIFF_STATIC)) continue;
    (void)ip6mr_vif_delete(mrt, i, &batch);
  }
  unregister_netdevice_many(&batch);
  for (auto &line : mrt->mfc6_cache_array) {
    mfc6_entry *c, *next;
    list_for_each_entry_safe (c, next, &line, list) {
      if (!all && (c->mfc_flags & MFC6_STATIC)) continue;
      list_del_rcu(&c->list);
      ip6mr_route_notify(mrt, c, RTM_DELROUTE);
      ip6mr_cache_free(c);
    }
  }
  if (__atomic_load_n(&mrt->cache_resolve_queue_len, __ATOMIC_RELAXED)) {
    bh_guard g;
    spin_lock_guard l(&ip6mr_unres_lock);
    mfc6_entry *c, *next;
    list_for_each_entry_safe (c, next, &mrt->mfc6_unres_queue, list) {
      list_del(&c->list);
      ip6mr_route_notify(mrt, c, RTM_DELROUTE);
      ip6mr_unres_destroy(mrt, c);
    }
  }
}

// ---------------------------------------------------------------------------
// Lookups.

mfc6_entry *ip6mr_cache_find(ip6mr_table *mrt, const in6_addr *origin, const in6_addr *mcastgrp) {
  mfc6_entry *c;
  list_for_each_entry_rcu (c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, origin)], list)
    if (ipv6_addr_equal(&c->mf6c_origin, origin) && ipv6_addr_equal(&c->mf6c_mcastgrp, mcastgrp)) return c;
  return nullptr;
}

namespace {

// The any-any entry forwarding to slot vifi.
mfc6_entry *cache_find_any_parent(ip6mr_table *mrt, int vifi) {
  mfc6_entry *c;
  list_for_each_entry_rcu (c, &mrt->mfc6_cache_array[0], list)
    if (ipv6_addr_any(&c->mf6c_origin) && ipv6_addr_any(&c->mf6c_mcastgrp) && c->mfc_un.res.ttls[vifi] < 255)
      return c;
  return nullptr;
}

}  // namespace

mfc6_entry *ip6mr_cache_find_any(ip6mr_table *mrt, const in6_addr *mcastgrp, int vifi) {
  if (!ipv6_addr_any(mcastgrp)) {
    const in6_addr any = {};
    mfc6_entry *c;
    list_for_each_entry_rcu (c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, &any)], list) {
      if (!ipv6_addr_any(&c->mf6c_origin) || !ipv6_addr_equal(&c->mf6c_mcastgrp, mcastgrp)) continue;
      if (c->mfc_un.res.ttls[vifi] < 255) return c;
      // A group entry that does not list this slot still matches when the
      // any-any entry of its parent does.
      mfc6_entry *proxy = c->mf6c_parent < MAXMIFS ? cache_find_any_parent(mrt, c->mf6c_parent) : nullptr;
      if (proxy && proxy->mfc_un.res.ttls[vifi] < 255) return c;
    }
  }
  return cache_find_any_parent(mrt, vifi);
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

void ip6mr_forward(net_namespace *net, ip6mr_table *mrt, skbuff *skb, mfc6_entry *c) {
  int true_vifi = ip6mr_find_vif(mrt, skb->dev);
  int vif = c->mf6c_parent;
  int psend = -1;
  c->mfc_un.res.pkt++;
  c->mfc_un.res.bytes += skb->len;

  if (ipv6_addr_any(&c->mf6c_origin) && true_vifi >= 0) {
    mfc6_entry *proxy = cache_find_any_parent(mrt, vif);
    if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255) goto forward;
  }
  if (vif >= MAXMIFS || READ_ONCE(mrt->vif6_table[vif].dev) != skb->dev) {
    c->mfc_un.res.wrong_if++;
    if (true_vifi >= 0 && mrt->mroute_do_assert && c->mfc_un.res.ttls[true_vifi] < 255 &&
        time_after(jiffies, c->mfc_un.res.last_assert + MFC6_ASSERT_GAP)) {
      c->mfc_un.res.last_assert = jiffies;
      (void)ip6mr_upcall(mrt, skb, true_vifi, MRT6MSG_WRONGMIF);
    }
    goto drop;
  }

forward:
  mrt->vif6_table[vif].pkt_in++;
  mrt->vif6_table[vif].bytes_in += skb->len;

  if (ipv6_addr_any(&c->mf6c_origin) && ipv6_addr_any(&c->mf6c_mcastgrp)) {
    // The any-any entry sends upstream only.
    if (true_vifi >= 0 && true_vifi != vif && ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[vif]) {
      forward_to(net, mrt, skb, vif);
      return;
    }
    goto drop;
  }
  for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
    if (ipv6_addr_any(&c->mf6c_origin) && ct == true_vifi) continue;
    if (ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[ct]) {
      if (psend != -1)
        if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC)) forward_to(net, mrt, skb2, psend);
      psend = ct;
    }
  }
  if (psend != -1) {
    forward_to(net, mrt, skb, psend);
    return;
  }
drop:
  kfree_skb(skb);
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

namespace {

// A pending route query: its stand-in IPv6 header has version 0.
bool is_route_query(const skbuff *skb) { return (skb_network_header(skb)[0] >> 4) == 0; }

}  // namespace

void ip6mr_query_fail(net_namespace *net, skbuff *skb, int error) {
  u32 portid = NETLINK_CB(skb).portid;
  auto *nlh = (nlmsghdr *)skb_pull(skb, sizeof(ipv6hdr));
  nlh->nlmsg_type = NLMSG_ERROR;
  nlh->nlmsg_len = (u32)nlmsg_msg_size(sizeof(nlmsgerr));
  skb_trim(skb, nlh->nlmsg_len);
  auto *e = (nlmsgerr *)nlmsg_data(nlh);
  e->error = error;
  memset(&e->msg, 0, sizeof(e->msg));
  (void)rtnl_unicast(skb, net, portid);
}

void ip6mr_unres_destroy(ip6mr_table *mrt, mfc6_entry *c) {
  __atomic_fetch_sub(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
  while (skbuff *skb = skb_dequeue(&c->mfc_un.unres.unresolved)) {
    if (is_route_query(skb))
      ip6mr_query_fail(&init_net, skb, -ETIMEDOUT);
    else
      kfree_skb(skb);
  }
  ip6mr_cache_free(c);
}

// The caller holds the unresolved queue's lock.
void ip6mr_unres_expire_pass(ip6mr_table *mrt) {
  unsigned long now = jiffies, expires = MFC6_UNRES_LIFE;
  mfc6_entry *c, *next;
  list_for_each_entry_safe (c, next, &mrt->mfc6_unres_queue, list) {
    if (time_after(c->mfc_un.unres.expires, now)) {
      unsigned long left = c->mfc_un.unres.expires - now;
      if (left < expires) expires = left;
      continue;
    }
    list_del(&c->list);
    ip6mr_route_notify(mrt, c, RTM_DELROUTE);
    ip6mr_unres_destroy(mrt, c);
  }
  if (!list_empty(&mrt->mfc6_unres_queue)) mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

void ip6mr_unres_timer(unsigned long data) {
  auto *mrt = (ip6mr_table *)data;
  bh_guard g;
  spin_lock_guard l(&ip6mr_unres_lock);
  if (!list_empty(&mrt->mfc6_unres_queue)) ip6mr_unres_expire_pass(mrt);
}

int ip6mr_cache_unresolved(ip6mr_table *mrt, int vifi, skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  const in6_addr saddr = hdr->saddr, daddr = hdr->daddr;
  bh_guard g;
  spin_lock_guard l(&ip6mr_unres_lock);
  mfc6_entry *c;
  bool found = false;
  list_for_each_entry (c, &mrt->mfc6_unres_queue, list) {
    if (ipv6_addr_equal(&c->mf6c_mcastgrp, &daddr) && ipv6_addr_equal(&c->mf6c_origin, &saddr)) {
      found = true;
      break;
    }
  }
  if (!found) {
    if (__atomic_load_n(&mrt->cache_resolve_queue_len, __ATOMIC_RELAXED) >= MFC6_UNRES_MAX ||
        !(c = ip6mr_cache_alloc(GFP_ATOMIC))) {
      kfree_skb(skb);
      return -ENOBUFS;
    }
    c->mf6c_parent = MFC6_PARENT_UNRESOLVED;
    c->mf6c_origin = saddr;
    c->mf6c_mcastgrp = daddr;
    c->mfc_un.unres.expires = jiffies + MFC6_UNRES_LIFE;
    skb_queue_head_init(&c->mfc_un.unres.unresolved);
    int err = ip6mr_upcall(mrt, skb, vifi, MRT6MSG_NOCACHE);
    if (err < 0) {
      ip6mr_cache_free(c);
      kfree_skb(skb);
      return err;
    }
    __atomic_add_fetch(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
    list_add(&c->list, &mrt->mfc6_unres_queue);
    ip6mr_route_notify(mrt, c, RTM_NEWROUTE);
    ip6mr_unres_expire_pass(mrt);
  }
  if (c->mfc_un.unres.unresolved.qlen >= MFC6_UNRES_QLEN) {
    kfree_skb(skb);
    return -ENOBUFS;
  }
  skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
  return 0;
}

// ---------------------------------------------------------------------------
// Adding and deleting entries.

namespace {

void set_thresholds(ip6mr_table *mrt, mfc6_entry *c, const u8 *ttls) {
  c->mfc_un.res.minvif = MAXMIFS;
  c->mfc_un.res.maxvif = 0;
  memset(c->mfc_un.res.ttls, 255, MAXMIFS);
  for (int i = 0; i < mrt->maxvif; i++) {
    if (!mrt->vif6_table[i].dev || ttls[i] == 0 || ttls[i] == 255) continue;
    c->mfc_un.res.ttls[i] = ttls[i];
    if (c->mfc_un.res.minvif > i) c->mfc_un.res.minvif = i;
    if (c->mfc_un.res.maxvif <= i) c->mfc_un.res.maxvif = i + 1;
  }
}

// Forwards or answers what waited on the unresolved entry uc, now resolved by c.
void resolve(net_namespace *net, ip6mr_table *mrt, mfc6_entry *uc, mfc6_entry *c) {
  while (skbuff *skb = skb_dequeue(&uc->mfc_un.unres.unresolved)) {
    if (is_route_query(skb)) {
      auto *nlh = (nlmsghdr *)(skb->data + sizeof(ipv6hdr));
      if (ip6mr_fill_mroute(mrt, skb, c, (rtmsg *)nlmsg_data(nlh)) > 0) {
        skb_pull(skb, sizeof(ipv6hdr));
        nlh->nlmsg_len = (u32)(skb->tail - (u8 *)nlh);
        (void)rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
      } else {
        ip6mr_query_fail(net, skb, -EMSGSIZE);
      }
    } else {
      ip6mr_forward(net, mrt, skb, c);
    }
  }
}

bool same_pair(const mfc6_entry *c, const mf6cctl *m) {
  return ipv6_addr_equal(&c->mf6c_origin, &m->mf6cc_origin.sin6_addr) &&
         ipv6_addr_equal(&c->mf6c_mcastgrp, &m->mf6cc_mcastgrp.sin6_addr);
}

}  // namespace

int ip6mr_mfc_add(net_namespace *net, ip6mr_table *mrt, const mf6cctl *mfc, bool by_daemon, int parent) {
  if (mfc->mf6cc_parent >= MAXMIFS) return -ENFILE;
  u8 ttls[MAXMIFS];
  for (int i = 0; i < MAXMIFS; i++) ttls[i] = (mfc->mf6cc_ifset[0] >> i) & 1 ? 1 : 255;
  const in6_addr *grp = &mfc->mf6cc_mcastgrp.sin6_addr, *org = &mfc->mf6cc_origin.sin6_addr;
  unsigned line = mfc6_hash(grp, org);
  mfc6_entry *c;
  list_for_each_entry (c, &mrt->mfc6_cache_array[line], list) {
    if (!same_pair(c, mfc) || (parent != -1 && parent != c->mf6c_parent)) continue;
    {
      bh_guard g;
      spin_lock_guard l(&ip6mr_vif_lock);
      c->mf6c_parent = mfc->mf6cc_parent;
      set_thresholds(mrt, c, ttls);
      if (!by_daemon) c->mfc_flags |= MFC6_STATIC;
    }
    ip6mr_route_notify(mrt, c, RTM_NEWROUTE);
    return 0;
  }
  if (!ipv6_addr_any(grp) && !ipv6_addr_is_multicast(grp)) return -EINVAL;
  c = ip6mr_cache_alloc(GFP_KERNEL);
  if (!c) return -ENOMEM;
  c->mfc_un.res.last_assert = jiffies - MFC6_ASSERT_GAP - 1;
  c->mf6c_origin = *org;
  c->mf6c_mcastgrp = *grp;
  c->mf6c_parent = mfc->mf6cc_parent;
  set_thresholds(mrt, c, ttls);
  if (!by_daemon) c->mfc_flags |= MFC6_STATIC;
  list_add_rcu(&c->list, &mrt->mfc6_cache_array[line]);

  mfc6_entry *uc = nullptr;
  {
    bh_guard g;
    spin_lock_guard l(&ip6mr_unres_lock);
    mfc6_entry *u;
    list_for_each_entry (u, &mrt->mfc6_unres_queue, list) {
      if (ipv6_addr_equal(&u->mf6c_origin, org) && ipv6_addr_equal(&u->mf6c_mcastgrp, grp)) {
        list_del(&u->list);
        __atomic_fetch_sub(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
        uc = u;
        break;
      }
    }
    if (list_empty(&mrt->mfc6_unres_queue)) del_timer(&mrt->ipmr_expire_timer);
  }
  if (uc) {
    bh_guard g;
    rcu_read_guard r;
    resolve(net, mrt, uc, c);
    ip6mr_cache_free(uc);
  }
  ip6mr_route_notify(mrt, c, RTM_NEWROUTE);
  return 0;
}

int ip6mr_mfc_delete(ip6mr_table *mrt, const mf6cctl *mfc, int parent) {
  unsigned line = mfc6_hash(&mfc->mf6cc_mcastgrp.sin6_addr, &mfc->mf6cc_origin.sin6_addr);
  mfc6_entry *c;
  list_for_each_entry (c, &mrt->mfc6_cache_array[line], list) {
    if (!same_pair(c, mfc) || (parent != -1 && parent != c->mf6c_parent)) continue;
    list_del_rcu(&c->list);
    ip6mr_route_notify(mrt, c, RTM_DELROUTE);
    ip6mr_cache_free(c);
    return 0;
  }
  return -ENOENT;
}
