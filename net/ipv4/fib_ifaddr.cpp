// The routes an address brings: a local host route, the broadcast routes
// and the route to its subnet, added and removed as addresses come and go
// (a route shared by several addresses leaves with the last one that needs
// it), and the FIB's reaction to device events: nexthops marked dead or
// alive, dead routes flushed, cached route entries invalidated.
#include <veska/arp.h>
#include <veska/inetdevice.h>
#include <veska/ip_fib.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>

namespace {

// Layer-3 master devices (VRFs) take their slaves' routes elsewhere.

void addr_genid_bump(net_namespace *net) {
  // The count is raised atomically, but relaxed order promises nothing about when other memory
  // writes become visible.
  __atomic_fetch_add(&net->ipv4.dev_addr_genid, 1, __ATOMIC_RELAXED);
}

}  // namespace

// Adds or deletes one route on behalf of an address. Unicast routes go to the main table, local
// and broadcast ones to the local table, and the preferred source is the local address of the ifa
// passed in, which callers make the primary. The caller must hold the RTNL.
void fib_ifaddr_route(int cmd, int type, be32 dst, int dst_len, inet_ifaddr *ifa) {
  net_device *dev = ifa->ifa_dev->dev;
  net_namespace *net = dev_net(dev);
  u32 tb_id = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
  fib_table *tb = fib_table_get_or_create(net, tb_id);
  if (!tb) return;
  fib_route_config cfg{};
  cfg.fc_protocol = RTPROT_KERNEL;
  cfg.fc_type = (u8)type;
  cfg.fc_dst = dst;
  cfg.fc_dst_len = (u8)dst_len;
  cfg.fc_prefsrc = ifa->ifa_local;
  cfg.fc_oif = dev->ifindex;
  // Appending lets routes to the same prefix coexist, for example when two devices have addresses
  // in one subnet.
  cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
  cfg.fc_nlinfo.nl_net = net;
  cfg.fc_table = tb_id;
  // A local route ends at this host; subnet and broadcast routes reach no further than the
  // attached link.
  cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
  // Failures are expected (a broadcast route both as the explicit and the
  // subnet broadcast; a route already gone) and change nothing.
  if (cmd == RTM_NEWROUTE)
    (void)fib_trie_insert_route(tb, &cfg);
  else
    (void)fib_trie_delete_route(tb, &cfg);
}

// Installs what an address needs: host 5 of a /24 gets a local route for itself, the subnet route,
// and broadcast routes for hosts 0 and 255. A secondary address adds only its local route and its
// explicit broadcast, with its primary as the source, since the primary already brought the
// subnet.
void fib_add_ifaddr(inet_ifaddr *ifa) {
  in_device *in_dev = ifa->ifa_dev;
  net_device *dev = in_dev->dev;
  inet_ifaddr *prim = ifa;
  be32 mask = ifa->ifa_mask, addr = ifa->ifa_local, prefix = ifa->ifa_address & mask;
  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = inet_ifaddr_by_prefix(in_dev, prefix, mask);
    if (!prim) {
      pr_warn("%s: bug: prim == NULL\n", "fib_add_ifaddr");
      return;
    }
  }
  fib_ifaddr_route(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
  // On a device that is down only the local route is added. NETDEV_UP runs this function again for
  // each address and so supplies the rest.
  if (!(dev->flags & IFF_UP)) return;
  if (ifa->ifa_broadcast.raw && ifa->ifa_broadcast != cpu_to_be32(0xffffffff))
    fib_ifaddr_route(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
  // Skips prefixes in the zero network, and a /32 whose prefix is the address itself, as that
  // would only repeat the local route.
  if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
      (prefix != addr || ifa->ifa_prefixlen < 32)) {
    if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
      fib_ifaddr_route(RTM_NEWROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix,
                       ifa->ifa_prefixlen, prim);
    // A /31 or /32 has no host numbers to spare for broadcasts.
    if (ifa->ifa_prefixlen < 31) {
      fib_ifaddr_route(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
      fib_ifaddr_route(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
    }
  }
}

// Removes the routes fib_add_ifaddr made, except those another address still needs. The subnet
// route goes first, then the remaining addresses are scanned to collect the broadcast and local
// routes to keep, and the others are deleted. A non-null iprim names the primary whose subnet the
// scan must leave out.
void fib_del_ifaddr(inet_ifaddr *ifa, inet_ifaddr *iprim) {
  in_device *in_dev = ifa->ifa_dev;
  net_device *dev = in_dev->dev;
  net_namespace *net = dev_net(dev);
  inet_ifaddr *prim = ifa, *prim1 = nullptr;
  be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
  be32 any = ifa->ifa_address & ifa->ifa_mask;
  // One bit for each route that must stay: the address itself, its explicit broadcast, and the
  // subnet's lowest and highest addresses.
  constexpr unsigned LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
  unsigned ok = 0;
  bool subnet = false, gone = true, same_prefsrc = false;

  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = inet_ifaddr_by_prefix(in_dev, any, ifa->ifa_mask);
    if (!prim) {
      // A dying device loses its primaries first.
      if (!in_dev->dead) pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
      return;
    }
    if (iprim && iprim != prim) {
      pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
      return;
    }
  } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
    if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
      fib_ifaddr_route(RTM_DELROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, any,
                       ifa->ifa_prefixlen, prim);
    subnet = true;
  }

  // Which of the routes are still needed by the remaining addresses that
  // share this address's preferred source.
  if (!in_dev->dead) {
    for (inet_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
      if (ifa1 == ifa) {
        gone = false;  // still listed: being promoted
        continue;
      }
      // Addresses in the subnet of iprim are left out of the count, so they cannot keep a route
      // alive.
      if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim)) continue;
      if (ifa1->ifa_flags & IFA_F_SECONDARY) {
        if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
          prim1 = prim;
        } else {
          // The flag is set only by a primary met earlier in the list, so this relies on primaries
          // standing before the secondaries that depend on them.
          if (!same_prefsrc) continue;
          if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
            prim1 = inet_ifaddr_by_prefix(in_dev, ifa1->ifa_address, ifa1->ifa_mask);
          if (!prim1 || prim1->ifa_local != prim->ifa_local) continue;
        }
      } else {
        // The preferred source is part of the route, so an address with a different one does not
        // keep this route in place.
        if (prim->ifa_local != ifa1->ifa_local) continue;
        prim1 = ifa1;
        if (prim != prim1) same_prefsrc = true;
      }
      if (ifa->ifa_local == ifa1->ifa_local) ok |= LOCAL_OK;
      if (ifa->ifa_broadcast == ifa1->ifa_broadcast) ok |= BRD_OK;
      if (brd == ifa1->ifa_broadcast) ok |= BRD1_OK;
      if (any == ifa1->ifa_broadcast) ok |= BRD0_OK;
      // Only a primary brings the subnet's broadcasts, so its lowest and highest addresses are
      // compared as well. With host 5 of a /24 going and another primary of the same subnet and
      // source staying, hosts 0 and 255 match and both routes are kept.
      if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
        be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
        be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
        if (!ipv4_is_zeronet(any1)) {
          if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1) ok |= BRD_OK;
          if (brd == brd1 || brd == any1) ok |= BRD1_OK;
          if (any == brd1 || any == any1) ok |= BRD0_OK;
        }
      }
    }
  }

  if (!(ok & BRD_OK)) fib_ifaddr_route(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
  if (subnet && ifa->ifa_prefixlen < 31) {
    if (!(ok & BRD1_OK)) fib_ifaddr_route(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
    if (!(ok & BRD0_OK)) fib_ifaddr_route(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
  }
  if (!(ok & LOCAL_OK)) {
    // The routes using this address as their source are flushed only if the address has left the
    // list and no other local route covers it, for instance through another device.
    fib_ifaddr_route(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
    // Routes that named the address as their source die with it.
    if (gone && inet_addr_type_dev_table(net, dev, ifa->ifa_local) != RTN_LOCAL &&
        fib_sync_down_address(net, ifa->ifa_local))
      fib_flush_all(net);
  }
}

void fib_flush_all(net_namespace *net) {
  int flushed = 0;
  // The bound has to equal the number of buckets fib_net_setup allocates. The safe iterator allows
  // for entries changing during the flush, and the route cache is invalidated only if something
  // was removed.
  for (unsigned h = 0; h < 256; h++) {
    fib_table *tb;
    hlist_node *tmp;
    hlist_for_each_entry_safe(tb, tmp, &net->ipv4.fib_table_hash[h], tb_hlist) flushed += fib_trie_flush(tb);
  }
  if (flushed) ip_route_flush_cache(net);
}

void fib_tables_flush_offloaded(net_namespace *net) {
  for (unsigned h = 0; h < 256; h++) {
    fib_table *tb;
    hlist_for_each_entry(tb, &net->ipv4.fib_table_hash[h], tb_hlist) fib_trie_flush_offloaded(tb);
  }
}

// Marks the device's nexthops dead, and walks the tables only if that affected some route. Cached
// routes and the device's ARP entries go in either case, since they can outlast the table entries.
void fib_disable_dev(net_device *dev, unsigned long event, bool force) {
  net_namespace *net = dev_net(dev);
  if (fib_sync_down_device(dev, event, force)) fib_flush_all(net);
  ip_route_flush_cache(net);
  arp_ifdown(dev);
}

// Address changes reach the tables here. On the way up the routes are added before the dead
// nexthops are revived and the caches invalidated; on the way down the address is already off the
// list, so an empty list means that it was the last one.
int fib_inetaddr_event(notifier_block *, unsigned long event, void *ptr) {
  auto *ifa = (inet_ifaddr *)ptr;
  net_device *dev = ifa->ifa_dev->dev;
  net_namespace *net = dev_net(dev);
  switch (event) {
    case INETADDR_UP:
      fib_add_ifaddr(ifa);
      (void)fib_sync_up_device(dev, RTNH_F_DEAD);
      addr_genid_bump(net);
      ip_route_flush_cache(net);
      break;
    case INETADDR_DOWN:
      fib_del_ifaddr(ifa, nullptr);
      addr_genid_bump(net);
      if (!ifa->ifa_dev->ifa_list)
        fib_disable_dev(dev, NETDEV_DOWN, true);  // the last address: nothing on the device stays
      else
        ip_route_flush_cache(net);
      break;
  }
  return NOTIFY_DONE;
}

int fib_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  net_namespace *net = dev_net(dev);
  // Handled before the in_device is fetched, because the device's routes must go even if its IPv4
  // configuration is already gone.
  if (event == NETDEV_UNREGISTER) {
    fib_disable_dev(dev, event, true);
    ip_route_flush_device(dev);
    return NOTIFY_DONE;
  }
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return NOTIFY_DONE;
  switch (event) {
    case NETDEV_UP:
      // Repeats the addition for each address, because fib_add_ifaddr stops after the local route
      // while the device is down. Routes already present make the insertion fail harmlessly.
      for (inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) fib_add_ifaddr(ifa);
      (void)fib_sync_up_device(dev, RTNH_F_DEAD);
      addr_genid_bump(net);
      ip_route_flush_cache(net);
      break;
    case NETDEV_DOWN:
      fib_disable_dev(dev, event, false);
      break;
    case NETDEV_CHANGE:
      // A carrier change only sets or clears the link-down state of the nexthops; unlike
      // NETDEV_DOWN, it does not flush the tables.
      if (dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP))
        (void)fib_sync_up_device(dev, RTNH_F_LINKDOWN);
      else
        (void)fib_sync_down_device(dev, event, false);
      ip_route_flush_cache(net);
      break;
    case NETDEV_CHANGEMTU:
      ip_route_flush_cache(net);
      break;
    case NETDEV_CHANGEUPPER: {
      auto *info = (netdev_notifier_changeupper_info *)ptr;
      // Joining a layer-3 master takes the device's present routes away as if it had lost its last
      // address. Other kinds of upper device, and leaving one, change nothing unless the notice
      // names such a master.
      if (info->upper_dev && (info->upper_dev->priv_flags & IFF_L3MDEV_MASTER))
        fib_disable_dev(dev, NETDEV_DOWN, true);
      break;
    }
  }
  return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event, .next = nullptr, .priority = 0};
notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event, .next = nullptr, .priority = 0};
