// IPv6 device state and unicast address records: address types, the global
// address hash, device-state creation and final release, adding, finding
// and deleting addresses, their announcements and the address notifier.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "addrconf_internal.h"

// Keeps IPv6 address records linked both in a global hash, for lookup by address, and in a list
// per device sorted by scope, for prefix and link-local queries. Device state comes first:
// inet6_device_create builds it and publishes it in dev->ip6_ptr, and address records then hold a
// reference to it. inet6_address_add links a tentative record and calls the notifier chain, but
// routes and anycast membership wait until INET6_EVENT_NEW is announced. inet6_address_delete
// marks the record dead, unlinks it, announces INET6_EVENT_DEL and then settles the prefix route.
// Records and device state are freed through call_rcu, so a reader still walking a list does not
// lose the entry under it. Creating device state and deleting addresses both require RTNL.
hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
// Change counter for the address set: inet6_address_event raises it, so a saved value that differs
// from the current one means an address event has happened since.
int addrconf_dev_addr_genid;

namespace {

// An atomic chain, so callbacks run in a context where they must not sleep.
ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

void inet6_address_rcu_free(deferred_callback *head) {
  inet6_address *ifp = container_of(head, inet6_address, rcu);
  kfree(ifp);
}

// The counters go together with the device state, after the grace period, because a reader that
// still has idev may also follow its stats pointers.
void in6_dev_rcu_free(deferred_callback *head) {
  inet6_device *idev = container_of(head, inet6_device, rcu);
  kfree(idev->stats.icmpv6msgdev);
  kfree(idev->stats.icmpv6dev);
  kfree(idev->stats.ipv6);
  kfree(idev);
}

// Insert at the scope position: before the first address whose scope is
// not wider than the new one's, so a scope's newest address comes first.
void ipv6_link_dev_addr(inet6_device *idev, inet6_address *ifp) {
  int scope = ipv6_addr_src_scope(&ifp->addr);
  // p trails the walk and ends at the last entry with a wider scope, or at the list head if there
  // is none. With a global and a link-local address listed, a new link-local one stops at the old
  // one with p on the global, and so lands between them.
  list_head *p = &idev->addr_list;
  inet6_address *ifa;
  list_for_each_entry (ifa, &idev->addr_list, if_list) {
    if (ipv6_addr_src_scope(&ifa->addr) <= scope) break;
    p = &ifa->if_list;
  }
  // Adding at the tail of p->next puts the entry directly after p. On an empty list p->next is the
  // head itself, so this also covers the first address.
  list_add_tail_rcu(&ifp->if_list, p->next);
}

// A null dev matches the address on any device. With dev given, the same address on another device
// is no duplicate. Callers keep bottom halves off from this check until the insertion, so a
// softirq on this CPU cannot add the address in between.
bool ipv6_chk_same_addr(const in6_addr *addr, const net_device *dev) {
  inet6_address *ifp;
  hlist_for_each_entry(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
    if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Address types.

u32 __ipv6_addr_type(const in6_addr *addr) {
  u32 w0 = be32_to_cpu(addr->s6_addr32[0]);
  u32 st = w0 & 0xE0000000u;
  // Only addresses whose top three bits are 000 or 111 can be special. For 2001:db8::1 the bits
  // are 001, so it returns here as global unicast without further tests.
  if (st != 0 && st != 0xE0000000u) return 0x000E0001;
  if ((w0 & 0xFF000000u) == 0xFF000000u) {
    unsigned s = (w0 >> 16) & 0x0F;
    switch (s) {
      case 1:
        return 0x00010012;
      case 2:
        return 0x00020022;
      case 5:
        return 0x00050042;
      default:
        // Other multicast scopes are passed through from the address: ff08::1 gives s = 8 and so
        // 0x00080000 plus the multicast bit.
        return (s << 16) | IPV6_ADDR_MULTICAST;
    }
  }
  if ((w0 & 0xFFC00000u) == 0xFE800000u) return 0x00020021;
  if ((w0 & 0xFFC00000u) == 0xFEC00000u) return 0x00050041;
  if ((w0 & 0xFE000000u) == 0xFC000000u) return 0x000E0001;
  u32 w1 = be32_to_cpu(addr->s6_addr32[1]), w2 = be32_to_cpu(addr->s6_addr32[2]),
      w3 = be32_to_cpu(addr->s6_addr32[3]);
  // From here on the first 64 bits must be zero, which leaves the v4-mapped form ::ffff:a.b.c.d,
  // the unspecified address, loopback and the v4-compatible form. The zero returned for :: is what
  // inet6_address_add compares with IPV6_ADDR_ANY.
  if (w0 | w1) return 0x000E0001;
  if (w2 == 0x0000FFFFu) return 0x000E1000;
  if (w2) return 0x000E0001;
  if (w3 == 0) return 0;
  if (w3 == 1) return 0x00020011;
  return 0x000E0081;
}

// Returns the index of the first differing bit, counted from the most significant, or 128 for
// equal addresses. If the first words match and the second words XOR to 0x00010000, clz gives 15
// and the result is 32 + 15 = 47.
int ipv6_addr_diff(const in6_addr *a, const in6_addr *b) {
  for (int i = 0; i < 4; i++) {
    u32 x = be32_to_cpu(a->s6_addr32[i]) ^ be32_to_cpu(b->s6_addr32[i]);
    // __builtin_clz is undefined for zero, so equal words must be skipped first.
    if (x) return i * 32 + __builtin_clz(x);
  }
  return 128;
}

bool ipv6_prefix_equal(const in6_addr *a, const in6_addr *b, unsigned plen) {
  // The cap matters because ipv6_addr_diff never exceeds 128; a longer plen then means full
  // equality. A plen of 0 matches any pair.
  return (unsigned)ipv6_addr_diff(a, b) >= (plen > 128 ? 128 : plen);
}

// pfx is cleared before addr is read, so the two must not be the same object.
void ipv6_addr_prefix(in6_addr *pfx, const in6_addr *addr, unsigned plen) {
  if (plen > 128) plen = 128;
  *pfx = in6_addr{};
  unsigned o = plen >> 3, b = plen & 7;
  memcpy(pfx->s6_addr, addr->s6_addr, o);
  // For plen 60, o is 7 and b is 4: seven whole bytes are copied, and 0xff00 >> 4 leaves 0xf0 in
  // the low byte, which keeps the upper half of byte 7. The test on b also prevents an access to
  // s6_addr[16] when plen is 128.
  if (b) pfx->s6_addr[o] = (u8)(addr->s6_addr[o] & (0xff00 >> b));
}

// ---------------------------------------------------------------------------
// Lookups.

int ipv6_chk_addr_and_flags(net_namespace *, const in6_addr *addr, const net_device *dev, int strict,
                            u32 banned_flags) {
  bh_guard g;
  inet6_address *ifp;
  hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
    if (!ipv6_addr_equal(&ifp->addr, addr)) continue;
    u32 flags = ifp->flags;
    // An optimistic address counts as usable although it is still tentative, so ipv6_chk_addr,
    // which bans tentative addresses, accepts it.
    if (flags & IFA_F_OPTIMISTIC) flags &= ~IFA_F_TENTATIVE;
    if (flags & banned_flags) continue;
    // With strict zero, an address on another device also counts, unless it has link or host
    // scope, which ties it to its own device.
    if (!dev || ifp->idev->dev == dev || (!(ifp->scope & (IFA_LINK | IFA_HOST)) && !strict)) return 1;
  }
  return 0;
}

int ipv6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict) {
  return ipv6_chk_addr_and_flags(net, addr, dev, strict, IFA_F_TENTATIVE);
}

// Compares under the caller's prefix_len, whereas ipv6_chk_prefix uses the length stored with each
// address. A device without IPv6 state has no match.
bool ipv6_chk_custom_prefix(const in6_addr *addr, unsigned prefix_len, net_device *dev) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return false;
  bh_guard g;
  inet6_address *ifa;
  list_for_each_entry_rcu(ifa, &idev->addr_list, if_list) {
    if (ipv6_prefix_equal(addr, &ifa->addr, prefix_len)) return true;
  }
  return false;
}

int ipv6_chk_prefix(const in6_addr *addr, net_device *dev) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return 0;
  bh_guard g;
  inet6_address *ifa;
  list_for_each_entry_rcu(ifa, &idev->addr_list, if_list) {
    if (ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len)) return 1;
  }
  return 0;
}

inet6_address *inet6_address_find(net_namespace *, const in6_addr *addr, net_device *dev, int strict) {
  bh_guard g;
  inet6_address *ifp;
  hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
    if (!ipv6_addr_equal(&ifp->addr, addr)) continue;
    if (!dev || ifp->idev->dev == dev || (!(ifp->scope & (IFA_LINK | IFA_HOST)) && !strict)) {
      // The reference is taken before the guard ends, while the entry cannot yet be freed. The
      // caller must drop it with in6_ifa_put.
      in6_ifa_hold(ifp);
      return ifp;
    }
  }
  return nullptr;
}

int ipv6_link_local_get(net_device *dev, in6_addr *addr, u32 banned_flags) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -EADDRNOTAVAIL;
  bh_guard g;
  inet6_address *ifp;
  // The list runs from wide to narrow scope with the newest first within a scope, so the backward
  // walk reaches link-local addresses early and tries the oldest of them first.
  list_for_each_entry_reverse (ifp, &idev->addr_list, if_list) {
    if (ifp->scope > IFA_LINK) break;
    if (ifp->scope == IFA_LINK && !(ifp->flags & banned_flags)) {
      *addr = ifp->addr;
      return 0;
    }
  }
  return -EADDRNOTAVAIL;
}

int inet6_device_addr_count(inet6_device *idev) {
  int n = 0;
  bh_guard g;
  inet6_address *ifp;
  list_for_each_entry (ifp, &idev->addr_list, if_list) n++;
  return n;
}

// Takes the reference inside the RCU section, since the pointer alone is not valid after it. The
// caller must release a non-null result with in6_dev_put.
inet6_device *in6_dev_get(const net_device *dev) {
  rcu_read_guard g;
  inet6_device *idev = __in6_dev_get(dev);
  if (idev) in6_dev_hold(idev);
  return idev;
}

bool inet6_device_disabled(const inet6_device *idev) { return idev->cnf.disable_ipv6 != 0; }

// ---------------------------------------------------------------------------
// Device state.

inet6_device *inet6_device_create(net_device *dev) {
  ASSERT_RTNL();
  // 1280 bytes is the smallest link MTU that IPv6 permits.
  if (dev->mtu < 1280) return (inet6_device *)ERR_PTR(-EINVAL);
  auto *idev = (inet6_device *)kzalloc(sizeof(inet6_device), GFP_KERNEL);
  if (!idev) return (inet6_device *)ERR_PTR(-ENOMEM);
  net_namespace *net = dev_net(dev);
  idev->dev = dev;
  INIT_LIST_HEAD(&idev->addr_list);
  setup_timer(&idev->rs_timer, router_solicit_timer, (unsigned long)idev);
  addrconf_template_copy(&idev->cnf, ipv6_devconf_dflt(net));
  idev->addr_gen_mode = idev->cnf.stable_secret.initialized ? IN6_ADDR_GEN_MODE_STABLE_PRIVACY
                                                            : IN6_ADDR_GEN_MODE_EUI64;
  idev->cnf.sysctl_header = nullptr;
  idev->cnf.mtu = (int)dev->mtu;
  idev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
  if (!idev->nd_parms) {
    // A plain kfree is enough here: the device reference is not yet taken and nothing else points
    // to idev.
    kfree(idev);
    return (inet6_device *)ERR_PTR(-ENOMEM);
  }
  if (idev->cnf.forwarding) dev_disable_lro(dev);
  // Paired with the dev_put in in6_dev_finish_destroy, or with the one under err_stats if the
  // counters cannot be allocated.
  dev_hold(dev, NETDEV_HOLD_INET6);
  idev->stats.ipv6 = (u64 *)kzalloc(36 * sizeof(u64), GFP_KERNEL);
  idev->stats.icmpv6dev = (u32 *)kzalloc(6 * sizeof(u32), GFP_KERNEL);
  idev->stats.icmpv6msgdev = (u32 *)kzalloc(512 * sizeof(u32), GFP_KERNEL);
  int err = -ENOMEM;
  if (!idev->stats.ipv6 || !idev->stats.icmpv6dev || !idev->stats.icmpv6msgdev) goto err_stats;
  if (snmp6_dev_file_add(idev) < 0)
    pr_debug("IPv6: %s: no statistics file\n", dev->name);
  // The base reference of the device state. The sysctl failure path below gives it up with its
  // last in6_dev_put.
  in6_dev_hold(idev);
  if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) idev->cnf.accept_dad = -1;
  if (dev->type == ARPHRD_SIT && (dev->priv_flags & IFF_ISATAP)) {
    pr_info("IPv6: %s: Disabled Multicast RS\n", dev->name);
    idev->cnf.router_solicitations = 0;
  }
  INIT_LIST_HEAD(&idev->tempaddr_list);
  addrconf_regen_timer_init(idev);
  if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL || dev->type == ARPHRD_TUNNEL6 ||
      dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE) {
    idev->cnf.use_tempaddr = -1;
  } else {
    // This second reference goes with regen_timer, which is why the failure path below drops it
    // only when del_timer finds the timer pending.
    in6_dev_hold(idev);
    ipv6_regen_rndid((unsigned long)idev);
  }
  idev->token = in6_addr{};
  if (netif_running(dev) && addrconf_link_ready(dev)) idev->if_flags |= IF_READY;
  mld_device_init(idev);
  idev->tstamp = jiffies;
  err = inet6_device_sysctl_register(idev);
  if (err) {
    mld_device_destroy(idev);
    if (del_timer(&idev->regen_timer)) in6_dev_put(idev);
    (void)snmp6_dev_file_remove(idev);
    if (idev->nd_parms) neigh_parms_release(&nd_tbl, idev->nd_parms);
    idev->nd_parms = nullptr;
    // Must be set before the last put, because in6_dev_finish_destroy only warns and does not free
    // a device state that is not marked dead. nd_parms is released above since the final release
    // does not do it.
    idev->dead = 1;
    in6_dev_put(idev);
    return (inet6_device *)ERR_PTR(err);
  }
  // Published only after the last step that can fail, so a failed creation leaves dev->ip6_ptr
  // untouched. The group joins below pass only dev and therefore come after it.
  rcu_assign_pointer(dev->ip6_ptr, idev);
  static const in6_addr all_nodes_if = {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  static const in6_addr all_nodes_link = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  static const in6_addr all_routers_link = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
  (void)ipv6_dev_mc_add(dev, &all_nodes_if);
  (void)ipv6_dev_mc_add(dev, &all_nodes_link);
  if (idev->cnf.forwarding && (dev->flags & IFF_MULTICAST)) (void)ipv6_dev_mc_add(dev, &all_routers_link);
  return idev;
// Reached with one or more counter blocks unallocated; kfree accepts the null pointers. idev was
// never published, so it needs no grace period.
err_stats:
  kfree(idev->stats.ipv6);
  kfree(idev->stats.icmpv6dev);
  kfree(idev->stats.icmpv6msgdev);
  if (idev->nd_parms) neigh_parms_release(&nd_tbl, idev->nd_parms);
  dev_put(dev, NETDEV_HOLD_INET6);
  kfree(idev);
  return (inet6_device *)ERR_PTR(err);
}

// Returns null on failure, not an error pointer as inet6_device_create does, so the error code is
// lost to callers. mld_device_up runs for existing state too whenever the interface is up.
inet6_device *inet6_device_get_or_create(net_device *dev) {
  ASSERT_RTNL();
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) {
    idev = inet6_device_create(dev);
    if (IS_ERR(idev)) return nullptr;
  }
  if (dev->flags & IFF_UP) mld_device_up(idev);
  return idev;
}

void in6_dev_finish_destroy(inet6_device *idev) {
  net_device *dev = idev->dev;
  if (!list_empty(&idev->addr_list)) __WARN_REPORT_NULL_AT("net/ipv6/addrconf_core", 141);
  if (idev->mc_list) __WARN_REPORT_NULL_AT("net/ipv6/addrconf_core", 142);
  if (timer_pending(&idev->rs_timer)) __WARN_REPORT_NULL_AT("net/ipv6/addrconf_core", 143);
  dev_put(dev, NETDEV_HOLD_INET6);
  if (!idev->dead) {
    pr_warn("Freeing alive inet6 device %p\n", idev);
    return;
  }
  // Readers may have fetched dev->ip6_ptr without a reference, so the memory has to outlast their
  // RCU sections.
  call_rcu(&idev->rcu, in6_dev_rcu_free);
}

// ---------------------------------------------------------------------------
// Adding and deleting.

inet6_address *inet6_address_add(inet6_device *idev, const in6_addr *addr, const in6_addr *peer, int plen,
                                 int scope, u32 flags, u32 valid_lft, u32 prefered_lft) {
  u32 type = __ipv6_addr_type(addr);
  // Refuses the unspecified address and multicast everywhere, and loopback addresses on devices
  // other than loopback.
  if (type == IPV6_ADDR_ANY || (type & IPV6_ADDR_MULTICAST) ||
      (!(idev->dev->flags & IFF_LOOPBACK) && (type & IPV6_ADDR_LOOPBACK)))
    return (inet6_address *)ERR_PTR(-EADDRNOTAVAIL);
  {
    bh_guard g;
    if (idev->dead) return (inet6_address *)ERR_PTR(-ENODEV);
    if (idev->cnf.disable_ipv6) return (inet6_address *)ERR_PTR(-EACCES);
  }
  local_bh_disable();
  if (ipv6_chk_same_addr(addr, idev->dev)) {
    local_bh_enable();
    return (inet6_address *)ERR_PTR(-EEXIST);
  }
  // Bottom halves are off, so the allocation must not sleep.
  auto *ifa = (inet6_address *)kzalloc(sizeof(inet6_address), GFP_ATOMIC);
  if (!ifa) {
    local_bh_enable();
    return (inet6_address *)ERR_PTR(-ENOBUFS);
  }
  ip6_dst *rt = ip6_local_route_alloc(idev, addr, false);
  if (IS_ERR(rt)) {
    local_bh_enable();
    kfree(ifa);
    return (inet6_address *)rt;
  }
  if (idev->nd_parms) idev->nd_parms->data_state = ~0u;
  ifa->addr = *addr;
  if (peer) ifa->peer_addr = *peer;
  ifa->prefix_len = (u32)plen;
  ifa->scope = (u16)scope;
  // New records start tentative whatever flags were passed. A caller that wants no duplicate
  // address detection clears the flag itself, as inet6_address_add_static does.
  ifa->flags = flags | IFA_F_TENTATIVE;
  ifa->valid_lft = valid_lft;
  ifa->prefered_lft = prefered_lft;
  ifa->cstamp = ifa->tstamp = jiffies;
  ifa->tokenized = false;
  ifa->state = INET6_IFADDR_STATE_PREDAD;
  INIT_DELAYED_WORK(&ifa->dad_work, dad_run);
  INIT_LIST_HEAD(&ifa->if_list);
  INIT_LIST_HEAD(&ifa->tmp_list);
  // The record takes over the route reference, and inet6_address_free releases it.
  ifa->rt = rt;
  ifa->idev = idev;
  in6_dev_hold(idev);
  // This count stands for the hash and device lists together. A temporary address gets one more
  // for tmp_list, and the caller gets the last, so the function returns with 2 references, or 3 if
  // temporary. All fields must be set before the hash insertion makes the record visible.
  ifa->refcnt = 1;
  hlist_add_head_rcu(&ifa->addr_lst, &inet6_addr_lst[inet6_addr_hash(addr)]);
  ipv6_link_dev_addr(idev, ifa);
  if (ifa->flags & IFA_F_TEMPORARY) {
    list_add(&ifa->tmp_list, &idev->tempaddr_list);
    in6_ifa_hold(ifa);
  }
  in6_ifa_hold(ifa);
  local_bh_enable();
  (void)inet6addr_notifier_call_chain(INET6_ADDR_UP, ifa);
  return ifa;
}

// Decides what happens to the prefix route when ifp goes: 0 keeps it, 1 deletes it because no
// other address on the device lies in the prefix, 2 lets it expire with the longest-lived
// remaining address. With two others left, valid for 600 and 1800 seconds from the same tstamp,
// *expires becomes tstamp + 1800 * HZ.
int prefix_route_cleanup_check(inet6_address *ifp, unsigned long *expires) {
  inet6_device *idev = ifp->idev;
  int action = 1;
  unsigned long lifetime;
  *expires = jiffies;
  inet6_address *ifa;
  list_for_each_entry (ifa, &idev->addr_list, if_list) {
    if (ifa == ifp) continue;
    if (!ipv6_prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len)) continue;
    if (ifa->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)) return 0;
    action = 2;
    if (ifa->valid_lft == INFINITY_LIFE_TIME) return 0;
    lifetime = (ifa->valid_lft > ADDRCONF_TIMEOUT_CAP ? ADDRCONF_TIMEOUT_CAP : ifa->valid_lft);
    unsigned long end = ifa->tstamp + lifetime * HZ;
    // time_before compares correctly even when jiffies wraps.
    if (time_before(*expires, end)) *expires = end;
  }
  return action;
}

void prefix_route_cleanup(inet6_address *ifp, unsigned long expires, bool del) {
  ip6_dst *rt = prefix_route_find(&ifp->addr, (int)ifp->prefix_len, ifp->idev->dev, 0,
                                  RTF_GATEWAY | RTF_DEFAULT);
  if (!rt) return;
  if (del) {
    (void)ip6_route_remove(rt);
    return;
  }
  // A route that already has an expiry time keeps it; only one without a limit gets the computed
  // time.
  if (!(rt->flags & RTF_EXPIRES)) {
    rt->dst.expires = expires;
    rt->flags |= RTF_EXPIRES;
  }
  dst_release(&rt->dst);
}

// Consumes the caller's reference in every case. A second call finds the state already dead and
// does nothing but drop that reference.
void inet6_address_delete(inet6_address *ifp) {
  ASSERT_RTNL();
  int state;
  {
    bh_guard g;
    state = ifp->state;
    ifp->state = INET6_IFADDR_STATE_DEAD;
  }
  if (state == INET6_IFADDR_STATE_DEAD) goto out;
  {
    int action = 0;
    unsigned long expires = 0;
    {
      bh_guard g;
      hlist_del_init_rcu(&ifp->addr_lst);
      // Undoes the extra links of a temporary address, including its reference to the ifpub
      // record. The caller's reference is still held, so neither __in6_ifa_put here can take the
      // count to zero.
      if (ifp->flags & IFA_F_TEMPORARY) {
        list_del_init(&ifp->tmp_list);
        if (ifp->ifpub) {
          in6_ifa_put(ifp->ifpub);
          ifp->ifpub = nullptr;
        }
        __in6_ifa_put(ifp);
      }
      // Only a permanent address that has a prefix route triggers the cleanup check. The result is
      // kept and applied after the guard, once the delete event has been announced.
      if ((ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE))
        action = prefix_route_cleanup_check(ifp, &expires);
      list_del_rcu(&ifp->if_list);
      __in6_ifa_put(ifp);
    }
    dad_cancel_work(ifp);
    inet6_address_announce(INET6_EVENT_DEL, ifp);
    (void)inet6addr_notifier_call_chain(INET6_ADDR_DOWN, ifp);
    if (action) prefix_route_cleanup(ifp, expires, action == 1);
    ip6_route_forget_prefsrc(ifp);
  }
out:
  in6_ifa_put(ifp);
}

void inet6_address_free(inet6_address *ifp) {
  // hlist_del_init_rcu clears pprev, so a non-null value means the record is still in the hash.
  if (ifp->addr_lst.pprev) __WARN_REPORT_NULL_AT("net/ipv6/addrconf", 911);
  in6_dev_put(ifp->idev);
  if (cancel_delayed_work(&ifp->dad_work))
    pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
  if (ifp->state != INET6_IFADDR_STATE_DEAD) {
    pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
    return;
  }
  if (ifp->rt) dst_release(&ifp->rt->dst);
  call_rcu(&ifp->rcu, inet6_address_rcu_free);
}

// Once the device is marked dead the event is dropped whole, including the route and anycast work
// in inet6_address_event.
void inet6_address_announce(int event, inet6_address *ifp) {
  if (!ifp->idev->dead) inet6_address_event(event, ifp);
}

// The tree counts its users of the entry apart from its references: the
// address's own reference is the only one, dropped when the address goes.
void addrconf_host_route_insert(inet6_address *ifp) {
  // A set node means the route is already in the tree, so a repeated NEW event does not insert it
  // twice.
  if (ifp->rt && !ifp->rt->node) (void)ip6_route_insert(ifp->rt);
}

bool addrconf_host_route_in_tree(const inet6_address *ifp) { return ifp->rt && ifp->rt->node; }

void addrconf_rt_cache_invalidate(net_namespace *net) {
  (void)fib6_new_sernum(net);
}

// Keeps a /128 route to the peer of a point-to-point address; an all-zero peer_addr means there is
// no peer.
static void addrconf_peer_route(inet6_address *ifp, bool add) {
  if (ipv6_addr_any(&ifp->peer_addr)) return;
  if (add) {
    prefix_route_add(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0);
    return;
  }
  ip6_dst *rt = prefix_route_find(&ifp->peer_addr, 128, ifp->idev->dev, 0, RTF_GATEWAY | RTF_DEFAULT);
  if (rt) (void)ip6_route_remove(rt);
}

void inet6_address_event(int event, inet6_address *ifp) {
  inet6_address_notify(event == INET6_EVENT_DEL ? 21 : 20, ifp);
  net_namespace *net = dev_net(ifp->idev->dev);
  switch (event) {
    case INET6_EVENT_NEW:
      addrconf_host_route_insert(ifp);
      if (ifp->idev->cnf.forwarding) subnet_anycast_join(ifp);
      addrconf_peer_route(ifp, true);
      break;
    case INET6_EVENT_DEL:
      if (ifp->idev->cnf.forwarding) subnet_anycast_leave(ifp);
      solicited_node_leave(ifp->idev, &ifp->addr);
      addrconf_peer_route(ifp, false);
      if (ifp->rt && ifp->rt->node) {
        dst_hold(&ifp->rt->dst);
        if (ip6_route_remove(ifp->rt)) dst_release(&ifp->rt->dst);
      }
      addrconf_rt_cache_invalidate(net);
      break;
    default:
      break;
  }
  // Runs for any event value, even one that matches no case above.
  addrconf_dev_addr_genid++;
}

// Adds a permanent address without duplicate address detection. The notifier chain has already run
// inside inet6_address_add, so its callbacks saw the address while still tentative. Failure is
// silent, including when the address already exists.
void inet6_address_add_static(inet6_device *idev, const in6_addr *addr, int plen, int scope) {
  inet6_address *ifp = inet6_address_add(idev, addr, nullptr, plen, scope, IFA_F_PERMANENT, INFINITY_LIFE_TIME,
                                         INFINITY_LIFE_TIME);
  if (IS_ERR(ifp)) return;
  {
    bh_guard g;
    ifp->flags &= ~IFA_F_TENTATIVE;
  }
  inet6_address_announce(INET6_EVENT_NEW, ifp);
  // Drops only the caller's reference; the lists keep the record alive.
  in6_ifa_put(ifp);
}

// ---------------------------------------------------------------------------
// The notifier chain.

int register_inet6addr_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&inet6addr_chain, nb); }
int unregister_inet6addr_notifier(notifier_block *nb) {
  return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
int inet6addr_notifier_call_chain(unsigned long event, void *arg) {
  return atomic_notifier_call_chain(&inet6addr_chain, event, arg);
}
