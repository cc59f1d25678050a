// The reaction of address configuration to device events: state creation
// at registration or when the MTU becomes large enough, first addresses by
// device type when the link becomes usable, restart of pending DAD, MTU and
// name changes, and the shutdown that down, unregister, disable_ipv6 and
// teardown share.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inetdevice.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/printk.h>

#include "addrconf_internal.h"

namespace {

// The IPv4-derived addresses of a SIT device.
void sit_add_v4_addrs(inet6_device *idev) {
  net_device *dev = idev->dev;
  in6_addr addr{};
  int scope, plen;
  u32 pflags = 0;
  // A point-to-point tunnel gets link-local /64 addresses. Otherwise the upper 96 bits stay zero
  // and the IPv4 address fills the last word, which makes an IPv4-compatible /96 whose route also
  // carries RTF_NONEXTHOP.
  if (dev->flags & IFF_POINTOPOINT) {
    addr.s6_addr32[0] = cpu_to_be32(0xFE800000u);
    scope = IFA_LINK;
    plen = 64;
  } else {
    scope = IPV6_ADDR_COMPATv4;
    plen = 96;
    pflags |= RTF_NONEXTHOP;
  }
  // A nonzero hardware address is the tunnel's own IPv4 endpoint, so one address is made from it
  // and the walk below is skipped. With four zero bytes, the IPv4 addresses of the devices that
  // are up are used instead.
  if (dev->dev_addr[0] | dev->dev_addr[1] | dev->dev_addr[2] | dev->dev_addr[3]) {
    memcpy(&addr.s6_addr32[3], dev->dev_addr, 4);
    inet6_address_add_static(idev, &addr, plen, scope);
    prefix_route_add(&addr, plen, dev, 0, pflags);
    return;
  }
  net_device *d;
  for_each_netdev(dev_net(dev), d) {
    in_device *in_dev = (in_device *)d->ip_ptr;
    if (!in_dev || !(d->flags & IFF_UP)) continue;
    int flag = scope;
    for (inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
      addr.s6_addr32[3] = ifa->ifa_local;
      if (ifa->ifa_scope == RT_SCOPE_LINK) continue;
      if (ifa->ifa_scope >= RT_SCOPE_HOST) {
        if (dev->flags & IFF_POINTOPOINT) continue;
        flag |= IFA_HOST;
      }
      inet6_address_add_static(idev, &addr, plen, flag);
      prefix_route_add(&addr, plen, dev, 0, pflags);
    }
  }
}

void loopback_addr_setup(net_device *dev) {
  inet6_device *idev = inet6_device_get_or_create(dev);
  if (!idev) return;
  in6_addr lo{};
  lo.s6_addr[15] = 1;
  inet6_address_add_static(idev, &lo, 128, IFA_HOST);
  // Host routes the routing table dropped while the loopback device was
  // down are made again.
  net_device *d;
  for_each_netdev(dev_net(dev), d) {
    inet6_device *i = __in6_dev_get(d);
    if (!i || d == dev) continue;
    bh_guard g;
    inet6_address *ifp;
    list_for_each_entry (ifp, &i->addr_list, if_list) {
      if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) continue;
      // Only an address that holds a route which is no longer in the tree needs work. If the new
      // route can't be allocated, the old one stays held, so ifp->rt never becomes an error
      // pointer.
      if (!ifp->rt || addrconf_host_route_in_tree(ifp)) continue;
      ip6_dst *rt = ip6_local_route_alloc(i, &ifp->addr, false);
      if (IS_ERR(rt)) continue;
      dst_release(&ifp->rt->dst);
      ifp->rt = rt;
      addrconf_host_route_insert(ifp);
    }
  }
}

// Packs a negative errno into a notifier result that also stops the chain: -12 gives
// NOTIFY_STOP_MASK | 13, and the reader subtracts the 13 from 1 to get -12 back. Zero becomes
// NOTIFY_OK.
int addrconf_notify_result(int err) { return err ? (NOTIFY_STOP_MASK | (1 - err)) : NOTIFY_OK; }

void addrconf_bring_up(net_device *dev, unsigned long event, inet6_device *idev) {
  bool run_pending = false;
  // A slave device leaves IPv6 to its master, and disable_ipv6 keeps the device without addresses
  // even while its link is up.
  if ((dev->flags & IFF_SLAVE) || (idev && idev->cnf.disable_ipv6)) return;
  if (event == NETDEV_CHANGEMTU) {
    run_pending = true;
  } else {
    if (event == NETDEV_UP) {
      if (!addrconf_link_ready(dev)) {
        pr_info("IPv6: ADDRCONF(NETDEV_UP): %s: link is not ready\n", dev->name);
        return;
      }
      // State may be missing here because registration skips devices with an MTU below 1280, the
      // least IPv6 allows. A failed creation is turned back into null, since the code below tests
      // idev only for null.
      if (!idev && dev->mtu >= 1280) {
        idev = inet6_device_create(dev);
        if (IS_ERR(idev)) idev = nullptr;
      }
      if (idev) {
        idev->if_flags |= IF_READY;
        run_pending = true;
      }
    } else {
      if (!addrconf_link_ready(dev)) return;
      if (idev) {
        // NETDEV_CHANGE can arrive many times while the link stays usable. IF_READY lets the first
        // one through, and shutdown clears it so that the next link-up counts again.
        if (idev->if_flags & IF_READY) return;
        idev->if_flags |= IF_READY;
      }
      pr_info("IPv6: ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
      run_pending = true;
    }
  }
  switch (dev->type) {
    case ARPHRD_SIT: {
      inet6_device *i = inet6_device_get_or_create(dev);
      if (!i) break;
      if (dev->priv_flags & IFF_ISATAP) {
        link_local_generate(i, false);
      } else {
        sit_add_v4_addrs(i);
        if (dev->flags & IFF_POINTOPOINT) multicast_route_add(dev);
      }
      break;
    }
    case ARPHRD_IPGRE: {
      inet6_device *i = inet6_device_get_or_create(dev);
      if (!i) break;
      link_local_generate(i, true);
      if (dev->flags & IFF_POINTOPOINT) multicast_route_add(dev);
      break;
    }
    case ARPHRD_LOOPBACK:
      loopback_addr_setup(dev);
      break;
    case ARPHRD_ETHER:
    case ARPHRD_ARCNET:
    case ARPHRD_IEEE1394:
    case ARPHRD_INFINIBAND:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802154:
    case ARPHRD_TUNNEL6:
    case ARPHRD_6LOWPAN: {
      // This may create the state while the local idev is still null. The function then ends at
      // the null test after the switch, without the DAD, MTU and notification steps.
      inet6_device *i = inet6_device_attach(dev);
      if (!IS_ERR(i)) link_local_generate(i, false);
      break;
    }
    default:
      break;
  }
  if (!idev) return;
  if (run_pending) {
    bh_guard g;
    inet6_address *ifp;
    list_for_each_entry (ifp, &idev->addr_list, if_list) {
      // Addresses added while the link was unusable wait as tentative in the DAD state. Arming
      // them now sends their probes over a link that can carry them.
      if ((ifp->flags & IFA_F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD) dad_arm(ifp);
    }
  }
  if (idev->cnf.mtu != (int)dev->mtu && dev->mtu >= 1280) {
    ip6_routes_mtu_change(dev, dev->mtu);
    idev->cnf.mtu = (int)dev->mtu;
  }
  idev->tstamp = jiffies;
  inet6_link_notify(RTM_NEWLINK, idev);
  // This must stay last: with how set, shutdown detaches the state and drops the device's
  // reference, so idev may not be used afterwards.
  if (dev->mtu < 1280) (void)addrconf_device_shutdown(dev, 1);
}

}  // namespace

int addrconf_device_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  inet6_device *idev = __in6_dev_get(dev);
  switch (event) {
    case NETDEV_REGISTER:
      if (!idev && dev->mtu >= 1280) {
        idev = inet6_device_create(dev);
        if (IS_ERR(idev)) return addrconf_notify_result((int)PTR_ERR(idev));
      }
      break;
    case NETDEV_CHANGEMTU:
      if (dev->mtu < 1280) {
        (void)addrconf_device_shutdown(dev, 1);
        break;
      }
      // With state present, a new MTU of at least 1280 only updates the routes and the stored
      // value. Without it, the device may just have crossed the limit, say from 1000 to 1500, so
      // state is created and, if it is ready, brought up.
      if (idev) {
        ip6_routes_mtu_change(dev, dev->mtu);
        idev->cnf.mtu = (int)dev->mtu;
        break;
      }
      idev = inet6_device_create(dev);
      if (IS_ERR(idev) || !(idev->if_flags & IF_READY)) break;
      addrconf_bring_up(dev, event, idev);
      break;
    case NETDEV_UP:
    case NETDEV_CHANGE:
      addrconf_bring_up(dev, event, idev);
      break;
    case NETDEV_DOWN:
      (void)addrconf_device_shutdown(dev, 0);
      break;
    case NETDEV_UNREGISTER:
      (void)addrconf_device_shutdown(dev, 1);
      break;
    case NETDEV_CHANGENAME:
      // The statistics file and the sysctl directory are tied to the device name, so both are
      // removed and made again. If the file can't be added, the new sysctl entries are taken back
      // before the error is returned.
      if (idev) {
        (void)snmp6_dev_file_remove(idev);
        inet6_device_sysctl_unregister(idev);
        int err = inet6_device_sysctl_register(idev);
        if (err) return addrconf_notify_result(err);
        err = snmp6_dev_file_add(idev);
        if (err) {
          inet6_device_sysctl_unregister(idev);
          return addrconf_notify_result(err);
        }
      }
      break;
    case NETDEV_PRE_TYPE_CHANGE:
      if (idev) mld_device_unmap(idev);
      break;
    case 15:  // after the type changed
      if (idev) mld_device_remap(idev);
      break;
    default:
      break;
  }
  return NOTIFY_OK;
}

// Needs the RTNL lock and returns an ERR_PTR, never null: -ENOBUFS when no state could be had,
// -EACCES when IPv6 is disabled on the device. Callers must therefore test with IS_ERR.
inet6_device *inet6_device_attach(net_device *dev) {
  ASSERT_RTNL();
  inet6_device *idev = inet6_device_get_or_create(dev);
  if (!idev) return (inet6_device *)ERR_PTR(-ENOBUFS);
  if (idev->cnf.disable_ipv6) return (inet6_device *)ERR_PTR(-EACCES);
  if (!(dev->flags & IFF_LOOPBACK)) multicast_route_add(dev);
  return idev;
}

// Replays a device event by hand after disable_ipv6 was changed. The new value must already be
// stored, because it selects the event and is read again in addrconf_bring_up.
void inet6_device_enable_change(inet6_device *idev) {
  if (!idev || !idev->dev) return;
  netdev_notifier_info info{};
  info.dev = idev->dev;
  (void)addrconf_device_event(nullptr, idev->cnf.disable_ipv6 ? NETDEV_DOWN : NETDEV_UP, &info);
}

// With how zero the device state survives for a later NETDEV_UP; with how nonzero it is detached
// and released. The address lists are emptied in both cases. Routes and neighbours go first, even
// when -ENODEV then reports that there was no state.
int addrconf_device_shutdown(net_device *dev, int how) {
  ASSERT_RTNL();
  net_namespace *net = dev_net(dev);
  ip6_routes_device_down(net, dev);
  (void)neigh_ifdown(&nd_tbl, dev);
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -ENODEV;
  if (how) {
    // The state is marked dead and unlinked from the device before its addresses go, so new
    // lookups through the device no longer find it during the teardown.
    idev->dead = 1;
    rcu_assign_pointer(dev->ip6_ptr, nullptr);
    (void)snmp6_dev_file_remove(idev);
  }
  for (unsigned i = 0; i < IN6_ADDR_HSIZE; i++) {
    bh_guard g;
  restart:
    inet6_address *ifa;
    hlist_for_each_entry(ifa, &inet6_addr_lst[i], addr_lst) {
      if (ifa->idev == idev) {
        hlist_del_init_rcu(&ifa->addr_lst);
        dad_cancel_work(ifa);
        // The walk starts over from the chain's head after each removal rather than going on from
        // an unlinked entry. The label lies inside the guard's scope, so bottom halves stay off
        // across the restart.
        goto restart;
      }
    }
  }
  local_bh_disable();
  // A pending timer holds a reference to the state. It is dropped here only when del_timer really
  // removed a pending timer; otherwise it is not this code's to drop.
  if (del_timer(&idev->rs_timer)) __in6_dev_put(idev);
  if (!how) {
    idev->if_flags &= ~(IF_RS_SENT | IF_RA_RCVD | IF_READY);
  } else if (del_timer(&idev->regen_timer)) {
    in6_dev_put(idev);
  }
  while (!list_empty(&idev->tempaddr_list)) {
    inet6_address *ifa = list_first_entry(&idev->tempaddr_list, inet6_address, tmp_list);
    list_del_init(&ifa->tmp_list);
    // Bottom halves are enabled again around the releases and disabled before the next look at the
    // list. The entry is already unlinked, and the loop takes the head afresh each time, so no
    // saved position can go stale.
    local_bh_enable();
    if (ifa->ifpub) {
      in6_ifa_put(ifa->ifpub);
      ifa->ifpub = nullptr;
    }
    in6_ifa_put(ifa);
    local_bh_disable();
  }
  while (!list_empty(&idev->addr_list)) {
    inet6_address *ifa = list_first_entry(&idev->addr_list, inet6_address, if_list);
    dad_cancel_work(ifa);
    list_del_rcu(&ifa->if_list);
    local_bh_enable();
    int state = ifa->state;
    ifa->state = INET6_IFADDR_STATE_DEAD;
    // The old state is kept so that an address already marked dead is not announced as deleted a
    // second time. The list's reference is dropped in either case.
    if (state != INET6_IFADDR_STATE_DEAD) {
      inet6_address_event(INET6_EVENT_DEL, ifa);
      (void)inet6addr_notifier_call_chain(INET6_ADDR_DOWN, ifa);
    }
    in6_ifa_put(ifa);
    local_bh_disable();
  }
  local_bh_enable();
  if (!how) {
    mld_device_down(idev);
  } else {
    anycast_device_flush(idev);
    mld_device_destroy(idev);
  }
  idev->tstamp = jiffies;
  if (how) {
    inet6_device_sysctl_unregister(idev);
    if (idev->nd_parms) neigh_parms_release(&nd_tbl, idev->nd_parms);
    idev->nd_parms = nullptr;
    (void)neigh_ifdown(&nd_tbl, dev);
    // Drops the reference the device itself held. It comes after the last use of idev, which may
    // be freed here.
    in6_dev_put(idev);
  }
  return 0;
}
