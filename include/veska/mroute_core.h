// The multicast routing core IPv4 and IPv6 share: a table's forwarding
// cache of (S,G), (*,G) and (*,*) entries in hashed lines, its unresolved
// queue with the timer that expires it, the forwarding of a packet out of
// every virtual interface whose threshold it passes, and the daemon's side
// (counter ioctls, upcall delivery, routing-netlink messages, dumps and
// route queries, the /proc cache file).
//
// A family passes its own parts as a traits struct of types, constants and
// static inline functions: the names of its records' fields, its address
// type, its locks and its notification, upcall and send steps. Everything
// is resolved at compile time, so the forwarding path is the straight-line
// code each family would have written for itself.
//
// Locks: entries are added and removed under the routing-netlink lock and
// read under RCU; an existing entry's parent and thresholds change under
// the family's VIF lock, the unresolved queue under its own lock, both with
// bottom halves off.
#pragma once
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/list.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/proc_net.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/seq_file.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/uaccess.h>

namespace mr_core {

// The daemon's socket options both families number alike.
enum : int {
  MR_INIT = 200,
  MR_DONE = 201,
  MR_ADD_MFC = 204,
  MR_DEL_MFC = 205,
  MR_VERSION = 206,
  MR_ASSERT = 207,
  MR_ADD_MFC_PROXY = 210,
  MR_DEL_MFC_PROXY = 211,
  // The counter ioctls.
  MR_GETVIFCNT = 0x89e0,
  MR_GETSGCNT = 0x89e1,
};

// ---------------------------------------------------------------------------
// Tables.

template <class F>
void table_init(typename F::table *mrt, u32 id, void (*expire)(unsigned long)) {
  mrt->id = id;
  for (int h = 0; h < F::lines; h++) INIT_LIST_HEAD(&F::lines_of(mrt)[h]);
  INIT_LIST_HEAD(F::unres(mrt));
  setup_timer(&mrt->ipmr_expire_timer, expire, (unsigned long)mrt);
}

// ---------------------------------------------------------------------------
// Virtual interfaces.

template <class F>
__always_inline int find_vif(const typename F::table *mrt, const net_device *dev) {
  for (int ct = mrt->maxvif - 1; ct >= 0; ct--)
    if (READ_ONCE(F::vifs(mrt)[ct].dev) == dev) return ct;
  return -1;
}

// Makes a set-up slot visible to the forwarding path.
template <class F>
void vif_publish(typename F::table *mrt, int vifi, net_device *dev, u32 rate_limit, u8 threshold, u16 flags,
                 int link) {
  auto *v = &F::vifs(mrt)[vifi];
  v->rate_limit = rate_limit;
  v->flags = flags;
  v->threshold = threshold;
  v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
  v->link = link;
  F::vif_prepare(v);
  bh_guard g;
  spin_lock_guard l(F::vif_lock());
  WRITE_ONCE(v->dev, dev);
  if (vifi + 1 > mrt->maxvif) WRITE_ONCE(mrt->maxvif, vifi + 1);
}

// Takes a slot out of use: its device (whose reference moves to the
// caller), or null when the slot was empty. `detach` runs under the lock.
template <class F, class Detach>
net_device *vif_unpublish(typename F::table *mrt, int vifi, Detach detach) {
  if (vifi < 0 || vifi >= mrt->maxvif) return nullptr;
  auto *v = &F::vifs(mrt)[vifi];
  bh_guard g;
  spin_lock_guard l(F::vif_lock());
  net_device *dev = v->dev;
  if (!dev) return nullptr;
  WRITE_ONCE(v->dev, nullptr);
  detach(v);
  if (vifi + 1 == mrt->maxvif) {
    int tmp = vifi - 1;
    while (tmp >= 0 && !F::vifs(mrt)[tmp].dev) tmp--;
    WRITE_ONCE(mrt->maxvif, tmp + 1);
  }
  return dev;
}

// ---------------------------------------------------------------------------
// Lookups.

template <class F>
__always_inline typename F::entry *cache_find(typename F::table *mrt, const typename F::addr &origin,
                                              const typename F::addr &mcastgrp) {
  typename F::entry *c;
  list_for_each_entry_rcu (c, &F::lines_of(mrt)[F::hash(mcastgrp, origin)], list)
    if (F::same(F::origin(c), origin) && F::same(F::group(c), mcastgrp)) return c;
  return nullptr;
}

// The (*,*) entry forwarding to slot vifi.
template <class F>
typename F::entry *cache_find_any_parent(typename F::table *mrt, int vifi) {
  typename F::entry *c;
  list_for_each_entry_rcu (c, &F::lines_of(mrt)[0], list)
    if (F::is_any(F::origin(c)) && F::is_any(F::group(c)) && c->mfc_un.res.ttls[vifi] < 255) return c;
  return nullptr;
}

template <class F>
typename F::entry *cache_find_any(typename F::table *mrt, const typename F::addr &mcastgrp, int vifi) {
  if (!F::is_any(mcastgrp)) {
    const typename F::addr any = {};
    typename F::entry *c;
    list_for_each_entry_rcu (c, &F::lines_of(mrt)[F::hash(mcastgrp, any)], list) {
      if (!F::is_any(F::origin(c)) || !F::same(F::group(c), mcastgrp)) continue;
      if (c->mfc_un.res.ttls[vifi] < 255) return c;
      // A (*,G) entry that does not list this VIF still matches when the
      // (*,*) entry of its parent does.
      typename F::entry *proxy = F::parent(c) < F::max_vifs ? cache_find_any_parent<F>(mrt, F::parent(c)) : nullptr;
      if (proxy && proxy->mfc_un.res.ttls[vifi] < 255) return c;
    }
  }
  return cache_find_any_parent<F>(mrt, vifi);
}

// ---------------------------------------------------------------------------
// Forwarding.

// Counts the packet on its entry and sends it out of every VIF whose
// threshold its TTL (hop limit) passes: clones to all but the last, the
// packet itself to the last unless it is also delivered here (`local`).
// A packet on the wrong VIF is counted and, when the daemon asked for
// asserts, reported at most once a gap.
template <class F>
__always_inline void forward(net_namespace *net, typename F::table *mrt, skbuff *skb, typename F::entry *c,
                             int local) {
  int true_vifi = find_vif<F>(mrt, skb->dev);
  int vif = F::parent(c);
  c->mfc_un.res.pkt++;
  c->mfc_un.res.bytes += skb->len;
  int psend = -1;

  if (F::is_any(F::origin(c)) && true_vifi >= 0) {
    typename F::entry *proxy = cache_find_any_parent<F>(mrt, vif);
    if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255) goto forward;
  }
  // A resolved entry's parent is a slot: adding it checked so.
  if (READ_ONCE(F::vifs(mrt)[vif].dev) != skb->dev) {
    if (!F::counts_wrong_vif(skb)) goto done;
    c->mfc_un.res.wrong_if++;
    if (true_vifi >= 0 && mrt->mroute_do_assert && c->mfc_un.res.ttls[true_vifi] < 255 &&
        time_after(jiffies, c->mfc_un.res.last_assert + F::assert_gap)) {
      c->mfc_un.res.last_assert = jiffies;
      (void)F::upcall(mrt, skb, true_vifi, F::msg_wrongvif);
    }
    goto done;
  }

forward:
  F::vifs(mrt)[vif].pkt_in++;
  F::vifs(mrt)[vif].bytes_in += skb->len;

  if (F::is_any(F::origin(c)) && F::is_any(F::group(c))) {
    // The (*,*) entry sends upstream only.
    if (true_vifi >= 0 && true_vifi != vif && F::ttl(skb) > c->mfc_un.res.ttls[vif]) {
      psend = vif;
      goto last;
    }
    goto done;
  }
  for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
    if (F::is_any(F::origin(c)) && ct == true_vifi) continue;
    if (F::ttl(skb) > c->mfc_un.res.ttls[ct]) {
      if (psend != -1) {
        if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC)) F::send_copy(net, mrt, skb2, c, psend);
      }
      psend = ct;
    }
  }
last:
  if (psend != -1) {
    if (local) {
      if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC)) F::send_copy(net, mrt, skb2, c, psend);
    } else {
      F::send_copy(net, mrt, skb, c, psend);
      return;
    }
  }
done:
  if (!local) kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// The unresolved queue.

// A queued route query: its stand-in network header has version 0.
inline bool is_route_query(const skbuff *skb) { return (skb_network_header(skb)[0] >> 4) == 0; }

// Turns a queued route query into an error reply and sends it.
template <class F>
void query_fail(net_namespace *net, skbuff *skb, int error) {
  u32 portid = NETLINK_CB(skb).portid;
  auto *nlh = (nlmsghdr *)skb_pull(skb, F::hdr_len);
  nlh->nlmsg_type = NLMSG_ERROR;
  nlh->nlmsg_len = (u32)nlmsg_msg_size(sizeof(nlmsgerr));
  skb_trim(skb, nlh->nlmsg_len);
  auto *e = (nlmsgerr *)nlmsg_data(nlh);
  e->error = error;
  memset(&e->msg, 0, sizeof(e->msg));
  (void)rtnl_unicast(skb, net, portid);
}

// Frees an unresolved entry taken off its queue, failing the queries that
// waited on it.
template <class F>
void unres_destroy(typename F::table *mrt, typename F::entry *c) {
  __atomic_fetch_sub(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
  while (skbuff *skb = skb_dequeue(&c->mfc_un.unres.unresolved)) {
    if (is_route_query(skb))
      F::query_fail(&init_net, skb, -ETIMEDOUT);
    else
      kfree_skb(skb);
  }
  F::free(c);
}

// Drops the expired unresolved entries and sets the timer for the next.
// The caller holds the unresolved queue's lock.
template <class F>
void unres_expire_pass(typename F::table *mrt) {
  unsigned long now = jiffies, expires = F::unres_life;
  typename F::entry *c, *next;
  list_for_each_entry_safe (c, next, F::unres(mrt), list) {
    if (time_after(c->mfc_un.unres.expires, now)) {
      unsigned long left = c->mfc_un.unres.expires - now;
      if (left < expires) expires = left;
      continue;
    }
    list_del(&c->list);
    F::notify(mrt, c, RTM_DELROUTE);
    unres_destroy<F>(mrt, c);
  }
  if (!list_empty(F::unres(mrt))) mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

template <class F>
void unres_timer(unsigned long data) {
  auto *mrt = (typename F::table *)data;
  bh_guard g;
  spin_lock_guard l(F::unres_lock());
  if (!list_empty(F::unres(mrt))) unres_expire_pass<F>(mrt);
}

// Queues a packet (or a route query) that no entry resolves on the
// unresolved entry of its pair, made and announced to the daemon with an
// upcall when it is the pair's first.
template <class F>
int queue_unresolved(typename F::table *mrt, int vifi, skbuff *skb) {
  const typename F::addr saddr = F::pkt_source(skb), daddr = F::pkt_group(skb);
  bh_guard g;
  spin_lock_guard l(F::unres_lock());
  typename F::entry *c;
  bool found = false;
  list_for_each_entry (c, F::unres(mrt), list) {
    if (F::same(F::group(c), daddr) && F::same(F::origin(c), saddr)) {
      found = true;
      break;
    }
  }
  if (!found) {
    if (__atomic_load_n(&mrt->cache_resolve_queue_len, __ATOMIC_RELAXED) >= F::unres_max ||
        !(c = F::alloc(GFP_ATOMIC))) {
      kfree_skb(skb);
      return -ENOBUFS;
    }
    F::parent(c) = F::parent_unresolved;
    F::origin(c) = saddr;
    F::group(c) = daddr;
    c->mfc_un.unres.expires = jiffies + F::unres_life;
    skb_queue_head_init(&c->mfc_un.unres.unresolved);
    int err = F::upcall(mrt, skb, vifi, F::msg_nocache);
    if (err < 0) {
      F::free(c);
      kfree_skb(skb);
      return err;
    }
    int n = __atomic_add_fetch(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
    list_add(&c->list, F::unres(mrt));
    F::notify(mrt, c, RTM_NEWROUTE);
    F::unres_added(mrt, c, n);
  }
  if (c->mfc_un.unres.unresolved.qlen >= F::unres_qlen) {
    kfree_skb(skb);
    return -ENOBUFS;
  }
  skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
  return 0;
}

// ---------------------------------------------------------------------------
// Adding and deleting entries.

template <class F>
void set_thresholds(typename F::table *mrt, typename F::entry *c, const u8 *ttls) {
  c->mfc_un.res.minvif = F::max_vifs;
  c->mfc_un.res.maxvif = 0;
  memset(c->mfc_un.res.ttls, 255, F::max_vifs);
  for (int i = 0; i < mrt->maxvif; i++) {
    if (!F::vifs(mrt)[i].dev || ttls[i] == 0 || ttls[i] == 255) continue;
    c->mfc_un.res.ttls[i] = ttls[i];
    if (c->mfc_un.res.minvif > i) c->mfc_un.res.minvif = i;
    if (c->mfc_un.res.maxvif <= i) c->mfc_un.res.maxvif = i + 1;
  }
}

// Answers or forwards what waited on an unresolved entry now resolved by c.
template <class F>
void resolve(net_namespace *net, typename F::table *mrt, typename F::entry *uc, typename F::entry *c) {
  while (skbuff *skb = skb_dequeue(&uc->mfc_un.unres.unresolved)) {
    if (is_route_query(skb)) {
      auto *nlh = (nlmsghdr *)(skb->data + F::hdr_len);
      if (F::fill_attrs(mrt, skb, c, (rtmsg *)nlmsg_data(nlh)) > 0) {
        skb_pull(skb, F::hdr_len);
        nlh->nlmsg_len = (u32)(skb->tail - (u8 *)nlh);
        (void)rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
      } else {
        F::query_fail(net, skb, -EMSGSIZE);
      }
    } else {
      F::forward(net, mrt, skb, c);
    }
  }
}

template <class F>
typename F::entry *cache_find_parent(typename F::table *mrt, const typename F::addr &origin,
                                     const typename F::addr &mcastgrp, int parent) {
  typename F::entry *c;
  list_for_each_entry (c, &F::lines_of(mrt)[F::hash(mcastgrp, origin)], list)
    if (F::same(F::origin(c), origin) && F::same(F::group(c), mcastgrp) && (parent == -1 || parent == F::parent(c)))
      return c;
  return nullptr;
}

// Adds an entry, or changes the parent and thresholds of the one there;
// parent -1 matches any parent. Packets and queries that waited on the
// pair are answered. The caller holds the routing-netlink lock.
template <class F>
int cache_add(net_namespace *net, typename F::table *mrt, const typename F::addr &origin,
              const typename F::addr &mcastgrp, u16 new_parent, const u8 *ttls, bool by_daemon, int parent) {
  if (new_parent >= F::max_vifs) return -ENFILE;
  typename F::entry *c = cache_find_parent<F>(mrt, origin, mcastgrp, parent);
  if (c) {
    {
      bh_guard g;
      spin_lock_guard l(F::vif_lock());
      F::parent(c) = new_parent;
      set_thresholds<F>(mrt, c, ttls);
      if (!by_daemon) c->mfc_flags |= F::entry_static;
    }
    F::notify(mrt, c, RTM_NEWROUTE);
    return 0;
  }
  if (!F::is_any(mcastgrp) && !F::is_multicast(mcastgrp)) return -EINVAL;
  c = F::alloc(GFP_KERNEL);
  if (!c) return -ENOMEM;
  c->mfc_un.res.last_assert = jiffies - F::assert_gap - 1;
  F::origin(c) = origin;
  F::group(c) = mcastgrp;
  F::parent(c) = new_parent;
  set_thresholds<F>(mrt, c, ttls);
  if (!by_daemon) c->mfc_flags |= F::entry_static;
  list_add_rcu(&c->list, &F::lines_of(mrt)[F::hash(mcastgrp, origin)]);

  typename F::entry *uc = nullptr;
  {
    bh_guard g;
    spin_lock_guard l(F::unres_lock());
    typename F::entry *u;
    list_for_each_entry (u, F::unres(mrt), list) {
      if (F::same(F::origin(u), origin) && F::same(F::group(u), mcastgrp)) {
        list_del(&u->list);
        __atomic_fetch_sub(&mrt->cache_resolve_queue_len, 1, __ATOMIC_RELAXED);
        uc = u;
        break;
      }
    }
    if (list_empty(F::unres(mrt))) del_timer(&mrt->ipmr_expire_timer);
  }
  if (uc) {
    bh_guard g;
    rcu_read_guard r;
    resolve<F>(net, mrt, uc, c);
    F::free(uc);
  }
  F::notify(mrt, c, RTM_NEWROUTE);
  return 0;
}

template <class F>
int cache_delete(typename F::table *mrt, const typename F::addr &origin, const typename F::addr &mcastgrp,
                 int parent) {
  typename F::entry *c = cache_find_parent<F>(mrt, origin, mcastgrp, parent);
  if (!c) return -ENOENT;
  list_del_rcu(&c->list);
  F::notify(mrt, c, RTM_DELROUTE);
  F::free(c);
  return 0;
}

// Empties a table whose daemon left (all: the static VIFs and entries
// too): its VIFs through `vif_delete`, which queues the devices to go on
// the batch, then its entries and its unresolved queue.
template <class F, class VifDelete>
void table_clean(typename F::table *mrt, bool all, VifDelete vif_delete) {
  LIST_HEAD(batch);
  for (int i = 0; i < mrt->maxvif; i++) {
    if (!all && (F::vifs(mrt)[i].flags & F::vif_static)) continue;
    (void)vif_delete(mrt, i, &batch);
  }
  unregister_netdevice_many(&batch);

  for (int h = 0; h < F::lines; h++) {
    typename F::entry *c, *next;
    list_for_each_entry_safe (c, next, &F::lines_of(mrt)[h], list) {
      if (!all && (c->mfc_flags & F::entry_static)) continue;
      list_del_rcu(&c->list);
      F::notify(mrt, c, RTM_DELROUTE);
      F::free(c);
    }
  }

  if (__atomic_load_n(&mrt->cache_resolve_queue_len, __ATOMIC_RELAXED)) {
    bh_guard g;
    spin_lock_guard l(F::unres_lock());
    typename F::entry *c, *next;
    list_for_each_entry_safe (c, next, F::unres(mrt), list) {
      list_del(&c->list);
      F::notify(mrt, c, RTM_DELROUTE);
      unres_destroy<F>(mrt, c);
    }
  }
}

// ---------------------------------------------------------------------------
// The daemon: socket options, counter ioctls and upcalls.

// Options 204, 205, 210 and 211: an entry added or deleted, matching any
// parent or (the proxy forms) the one the record names.
template <class F>
int mfc_setsockopt(net_namespace *net, typename F::table *mrt, sock *sk, int optname, u32 optval, unsigned optlen) {
  using control = typename F::mfc_control;
  if (F::exact_optlen ? optlen != sizeof(control) : optlen < sizeof(control)) return -EINVAL;
  control mfc;
  if (copy_from_user(&mfc, optval, sizeof(mfc))) return -EFAULT;
  int parent = (optname == MR_ADD_MFC || optname == MR_DEL_MFC) ? -1 : F::control_parent(&mfc);
  rtnl_guard g;
  if (optname == MR_DEL_MFC || optname == MR_DEL_MFC_PROXY) return F::mfc_delete(mrt, &mfc, parent);
  return F::mfc_add(net, mrt, &mfc, sk == F::daemon(mrt), parent);
}

// The options both families have alike: the entries' (above) and 207,
// whether wrong-interface arrivals are reported.
template <class F>
int setsockopt(net_namespace *net, typename F::table *mrt, sock *sk, int optname, u32 optval, unsigned optlen) {
  switch (optname) {
    case MR_ADD_MFC:
    case MR_DEL_MFC:
    case MR_ADD_MFC_PROXY:
    case MR_DEL_MFC_PROXY:
      return mfc_setsockopt<F>(net, mrt, sk, optname, optval, optlen);
    case MR_ASSERT: {
      if (optlen != sizeof(int)) return -EINVAL;
      int v;
      if (copy_from_user(&v, optval, sizeof(v))) return -EFAULT;
      mrt->mroute_do_assert = v != 0;
      return 0;
    }
    default:
      return -ENOPROTOOPT;
  }
}

// Options 206 and 207 read back: at most four bytes of the value, the
// most significant first.
template <class F>
int getsockopt(typename F::table *mrt, int optname, u32 optval, u32 optlen) {
  u32 val;
  switch (optname) {
    case MR_VERSION:
      val = F::version;
      break;
    case MR_ASSERT:
      val = mrt->mroute_do_assert ? 1 : 0;
      break;
    default:
      return -ENOPROTOOPT;
  }
  int len;
  if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (F::negative_optlen_fails && len < 0) return -EINVAL;
  u32 n = (u32)len > sizeof(u32) ? (u32)sizeof(u32) : (u32)len;
  if (copy_to_user(optlen, &n, sizeof(n))) return -EFAULT;
  u8 bytes[4] = {(u8)(val >> 24), (u8)(val >> 16), (u8)(val >> 8), (u8)val};
  if (n && copy_to_user(optval, bytes, n)) return -EFAULT;
  return 0;
}


// The counter ioctls: a VIF's packets and bytes, or an entry's packets,
// bytes and wrong-interface arrivals, read into the caller's request.
template <class F>
int counter_ioctl(typename F::table *mrt, int cmd, unsigned long arg) {
  if (!mrt) return -ENOENT;
  if (cmd == MR_GETVIFCNT) {
    typename F::vif_req vr;
    if (copy_from_user(&vr, (u32)arg, sizeof(vr))) return -EFAULT;
    int vifi = F::req_vif(&vr);
    if (vifi >= mrt->maxvif) return -EINVAL;
    {
      rcu_read_guard g;
      const auto *v = &F::vifs(mrt)[vifi];
      if (!READ_ONCE(v->dev)) return -EADDRNOTAVAIL;
      vr.icount = v->pkt_in;
      vr.ocount = v->pkt_out;
      vr.ibytes = v->bytes_in;
      vr.obytes = v->bytes_out;
    }
    return copy_to_user((u32)arg, &vr, sizeof(vr)) ? -EFAULT : 0;
  }
  typename F::sg_req sr;
  if (copy_from_user(&sr, (u32)arg, sizeof(sr))) return -EFAULT;
  {
    rcu_read_guard g;
    typename F::entry *c = cache_find<F>(mrt, F::req_source(&sr), F::req_group(&sr));
    if (!c) return -EADDRNOTAVAIL;
    sr.pktcnt = c->mfc_un.res.pkt;
    sr.bytecnt = c->mfc_un.res.bytes;
    sr.wrong_if = c->mfc_un.res.wrong_if;
  }
  return copy_to_user((u32)arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// Queues a built upcall on the daemon's socket, with the reported
// packet's route.
template <class F>
int upcall_deliver(typename F::table *mrt, skbuff *skb, skbuff *pkt) {
  if (dst_entry *dst = skb_dst(pkt)) {
    dst_hold(dst);
    skb_dst_set(skb, dst);
  }
  rcu_read_guard g;
  sock *sk = rcu_dereference(F::daemon(mrt));
  if (!sk) {
    kfree_skb(skb);
    return -EINVAL;
  }
  int ret = sock_queue_rcv_skb(sk, skb);
  if (ret < 0) {
    if (net_ratelimit()) pr_warn("%s: pending queue full, dropping entries\n", F::name);
    kfree_skb(skb);
  }
  return ret;
}

// ---------------------------------------------------------------------------
// Routing netlink.

struct mfc_stats {
  u64 packets;
  u64 bytes;
  u64 wrong_if;
};
static_assert(sizeof(mfc_stats) == 24);

// The route attributes of a resolved entry: its input interface, its
// output interfaces with their thresholds and its counters. 1, or a
// negated error (-ENOENT for an unresolved entry).
template <class F>
int fill_attrs(typename F::table *mrt, skbuff *skb, typename F::entry *c, rtmsg *rtm) {
  if (F::parent(c) >= F::max_vifs) return -ENOENT;
  if (net_device *pdev = READ_ONCE(F::vifs(mrt)[F::parent(c)].dev))
    if (nla_put_u32(skb, RTA_IIF, (u32)pdev->ifindex) < 0) return -EMSGSIZE;
  netlink_attr *mp = nla_nest_start(skb, RTA_MULTIPATH);
  if (!mp) return -EMSGSIZE;
  for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
    net_device *dev = READ_ONCE(F::vifs(mrt)[ct].dev);
    if (!dev || c->mfc_un.res.ttls[ct] >= 255) continue;
    auto *nhp = (rtnexthop *)nla_reserve_nohdr(skb, sizeof(rtnexthop));
    if (!nhp) {
      nla_nest_cancel(skb, mp);
      return -EMSGSIZE;
    }
    nhp->rtnh_len = sizeof(rtnexthop);
    nhp->rtnh_flags = 0;
    nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
    nhp->rtnh_ifindex = dev->ifindex;
  }
  nla_nest_end(skb, mp);
  mfc_stats st = {c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if};
  if (nla_put(skb, F::rta_mfc_stats, sizeof(st), &st) < 0) return -EMSGSIZE;
  rtm->rtm_type = RTN_MULTICAST;
  return 1;
}

template <class F>
int fill_route(typename F::table *mrt, skbuff *skb, u32 portid, u32 seq, typename F::entry *c, int cmd, int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto *rtm = (rtmsg *)nlmsg_data(nlh);
  rtm->rtm_family = F::rtnl_family;
  rtm->rtm_dst_len = 8 * sizeof(typename F::addr);
  rtm->rtm_src_len = 8 * sizeof(typename F::addr);
  rtm->rtm_tos = 0;
  rtm->rtm_table = (u8)mrt->id;
  rtm->rtm_type = RTN_MULTICAST;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_protocol = (c->mfc_flags & F::entry_static) ? 4 : 17;
  rtm->rtm_flags = 0;
  if (nla_put_u32(skb, RTA_TABLE, mrt->id) < 0 ||
      nla_put(skb, RTA_SRC, sizeof(typename F::addr), &F::origin(c)) < 0 ||
      nla_put(skb, RTA_DST, sizeof(typename F::addr), &F::group(c)) < 0)
    goto fail;
  {
    int err = fill_attrs<F>(mrt, skb, c, rtm);
    if (err < 0 && err != -ENOENT) goto fail;
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Announces an entry's change to the family's route group.
template <class F>
void route_notify(typename F::table *mrt, typename F::entry *c, int cmd) {
  net_namespace *net = &init_net;
  size_t len = F::parent(c) >= F::max_vifs ? F::room_unresolved : F::room_resolved + 8 * (size_t)mrt->maxvif;
  skbuff *skb = nlmsg_new(len, GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = fill_route<F>(mrt, skb, 0, 0, c, cmd, 0);
    if (err >= 0) {
      rtnl_notify(skb, net, 0, F::rtnl_group, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, F::rtnl_group, err);
}

// Dumps one table from line h, entry s_e on (the unresolved queue is the
// line after the last); false when the message filled, with h and e where
// the next part starts.
template <class F>
bool dump_table(typename F::table *mrt, skbuff *skb, u32 portid, u32 seq, long &h, long &e, long s_e) {
  for (; h <= F::lines; h++) {
    e = 0;
    typename F::entry *c;
    if (h < F::lines) {
      list_for_each_entry_rcu (c, &F::lines_of(mrt)[h], list) {
        if (e >= s_e && fill_route<F>(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI) < 0) return false;
        e++;
      }
    } else {
      bh_guard bh;
      spin_lock_guard l(F::unres_lock());
      list_for_each_entry (c, F::unres(mrt), list) {
        if (e >= s_e && fill_route<F>(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI) < 0) return false;
        e++;
      }
    }
    s_e = 0;
  }
  e = 0;
  return true;
}

// A route query for (src, grp) arriving on skb->dev: the entry's
// attributes, or the query queued on the pair's unresolved entry until
// the daemon resolves it (not with `nowait`).
template <class F>
int route_query(typename F::table *mrt, skbuff *skb, const typename F::addr &src, const typename F::addr &grp,
                rtmsg *rtm, int nowait, u32 portid) {
  rcu_read_guard g;
  typename F::entry *c = cache_find<F>(mrt, src, grp);
  net_device *dev = skb->dev;
  int vif = dev ? find_vif<F>(mrt, dev) : -1;
  if (!c && vif >= 0) c = cache_find_any<F>(mrt, grp, vif);
  if (!c) {
    if (nowait) return -EAGAIN;
    if (vif < 0) return -ENODEV;
    // A copy, not a clone: the queued query grows its own attributes
    // while the original is on its way to the requester.
    skbuff *skb2 = skb_copy(skb, GFP_ATOMIC);
    if (!skb2) return -ENOMEM;
    NETLINK_CB(skb2).portid = portid;
    skb_push(skb2, F::hdr_len);
    skb_reset_network_header(skb2);
    // Version 0 in the stand-in header marks a pending query.
    memset(skb_network_header(skb2), 0, F::hdr_len);
    F::query_header(skb2, src, grp);
    skb2->dev = dev;
    return queue_unresolved<F>(mrt, vif, skb2);
  }
  // The requester asked to hear of changes (flag 0x100).
  if (!nowait && (rtm->rtm_flags & 0x100)) c->mfc_flags |= F::entry_notify;
  return fill_attrs<F>(mrt, skb, c, rtm);
}

// ---------------------------------------------------------------------------
// The /proc cache file.

template <class F>
void cache_show_entry(seq_file *seq, typename F::table *mrt, const typename F::entry *c, bool resolved) {
  F::show_pair(seq, c);
  if (resolved) {
    seq_printf(seq, " %8lu %8lu %8lu", (unsigned long)c->mfc_un.res.pkt, (unsigned long)c->mfc_un.res.bytes,
               (unsigned long)c->mfc_un.res.wrong_if);
    for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++)
      if (READ_ONCE(F::vifs(mrt)[n].dev) && c->mfc_un.res.ttls[n] < 255)
        seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
  } else {
    seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
  }
  seq_putc(seq, '\n');
}

template <class F>
int cache_show(seq_file *seq, typename F::table *mrt, const char *header) {
  if (!mrt) return -ENOENT;
  seq_puts(seq, header);
  rcu_read_guard g;
  for (int h = 0; h < F::lines; h++) {
    typename F::entry *c;
    list_for_each_entry_rcu (c, &F::lines_of(mrt)[h], list) cache_show_entry<F>(seq, mrt, c, true);
  }
  bh_guard bh;
  spin_lock_guard l(F::unres_lock());
  typename F::entry *c;
  list_for_each_entry (c, F::unres(mrt), list) cache_show_entry<F>(seq, mrt, c, false);
  return 0;
}

// ---------------------------------------------------------------------------
// The /proc files and start-up.

// The VIF file: a header, then a line for each slot in use.
template <class F>
int vif_show(seq_file *seq, typename F::table *mrt, const char *header) {
  if (!mrt) return -ENOENT;
  seq_puts(seq, header);
  rcu_read_guard g;
  for (int i = 0; i < mrt->maxvif; i++) {
    const auto *v = &F::vifs(mrt)[i];
    net_device *dev = READ_ONCE(v->dev);
    if (!dev) continue;
    F::show_vif(seq, i, v, dev);
  }
  return 0;
}

// The open call and operations of a one-record file of a namespace.
template <int (*Show)(seq_file *, void *)>
struct net_single_file {
  static int open(inode *ino, file *f) { return single_open_net(ino, f, Show); }
  static constexpr file_operations fops = {
      .llseek = seq_lseek, .read = seq_read, .open = open, .release = single_release_net};
};

// Makes the VIF and cache files of a namespace: both or neither.
template <class F>
bool proc_files_create(net_namespace *net, const file_operations *vif_fops, const file_operations *cache_fops) {
  if (!proc_create(F::vif_file, 0444, net->proc_net, vif_fops)) return false;
  if (!proc_create(F::cache_file, 0444, net->proc_net, cache_fops)) {
    remove_proc_entry(F::vif_file, net->proc_net);
    return false;
  }
  return true;
}

// The last step of a namespace's set-up: its files, or its tables freed.
template <class F>
int namespace_files_init(net_namespace *net, const file_operations *vif_fops, const file_operations *cache_fops) {
  if (proc_files_create<F>(net, vif_fops, cache_fops)) return 0;
  F::tables_free(net);
  return -ENOMEM;
}

template <class F>
void namespace_exit(net_namespace *net) {
  remove_proc_entry(F::cache_file, net->proc_net);
  remove_proc_entry(F::vif_file, net->proc_net);
  F::tables_free(net);
}

// Registers a family's namespace operations, device notifier and route
// dump, undoing what was done when a step fails.
inline int family_register(pernet_ops *net_ops, notifier_block *notifier, int rtnl_family, rtnl_dumpit_func dump) {
  int err = register_pernet_subsys(net_ops);
  if (err) return err;
  err = register_netdevice_notifier(notifier);
  if (err) {
    unregister_pernet_subsys(net_ops);
    return err;
  }
  rtnl_register(rtnl_family, RTM_GETROUTE, nullptr, dump, nullptr);
  return 0;
}

}  // namespace mr_core
