// How a bridge follows its ports' devices: up and down, carrier, MTU,
// address, name and feature changes, and their unregistration.
#include <veska/switchdev.h>
#include <veska/errno.h>
#include <veska/rtnetlink.h>
#include "br_private.h"

// Turns device events into bridge work: an event on a port's device updates that port or its
// bridge, and a switchdev event adds or deletes a forwarding entry. Both handlers find the port
// with br_port_get_rtnl, so they need the routing-netlink lock, and both answer NOTIFY_DONE for a
// device that is no port. Errors from the sysfs and forwarding-table steps go back to the notifier
// chain.
int br_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event == NETDEV_REGISTER && br_is_bridge(dev)) {
    int err = br_sysfs_addbr(dev);
    return notifier_from_errno(err);
  }
  br_port *p = br_port_get_rtnl(dev);
  if (!p) return NOTIFY_DONE;
  br_bridge *br = p->br;
  // Up, down, carrier and address events leave this true and so end in a link message for the
  // port.
  bool notify = true;
  switch (event) {
    case NETDEV_UP:
      if (netif_running(br->dev) && br_oper_up(dev)) {
        br_lock_guard g(br);
        br_port_stp_enable(p);
      }
      break;
    case NETDEV_DOWN:
      if (br->dev->flags & IFF_UP) {
        br_lock_guard g(br);
        br_port_stp_disable(p);
      }
      break;
    case NETDEV_CHANGE:
      br_port_link_check(p);
      break;
    case NETDEV_UNREGISTER:
      (void)br_port_del(br, dev);
      // After br_port_del the port must not be used again, so this returns before the link
      // message, which would read p.
      return NOTIFY_DONE;
    case NETDEV_CHANGEMTU:
      (void)dev_set_mtu(br->dev, br_ports_min_mtu(br));
      notify = false;
      break;
    case NETDEV_CHANGEADDR: {
      bool changed;
      {
        br_lock_guard g(br);
        br_fdb_port_addr_changed(p, dev->dev_addr);
        changed = br_pick_bridge_addr(br);
      }
      // Called once the guard's block has ended, because handlers of this event may take the
      // bridge lock themselves, as the address case above does.
      if (changed) call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
      break;
    }
    case NETDEV_CHANGENAME: {
      int err = br_sysfs_renameport(p);
      if (err) return notifier_from_errno(err);
      notify = false;
      break;
    }
    case NETDEV_FEAT_CHANGE:
      br_features_recompute(br);
      notify = false;
      break;
    case NETDEV_PRE_TYPE_CHANGE:
      // A port stays an Ethernet device for as long as it is a port.
      return NOTIFY_BAD;
    case NETDEV_RESEND_IGMP:
      call_netdevice_notifiers(NETDEV_RESEND_IGMP, br->dev);
      notify = false;
      break;
    default:
      notify = false;
      break;
  }
  if (notify) br_port_link_notify(RTM_NEWLINK, p);
  return NOTIFY_DONE;
}

notifier_block br_netdev_notifier = {.notifier_call = br_netdev_event};

int br_switchdev_fdb_event(notifier_block *, unsigned long event, void *ptr) {
  auto *info = (switchdev_notifier_fdb_info *)ptr;
  br_port *p = br_port_get_rtnl(info->info.dev);
  if (!p) return NOTIFY_DONE;
  // An event that is neither add nor delete keeps 0 and is reported as no error.
  int err = 0;
  if (event == SWITCHDEV_FDB_ADD) err = br_fdb_extern_add(p->br, p, info->addr, info->vid);
  else if (event == SWITCHDEV_FDB_DEL) err = br_fdb_extern_del(p->br, p, info->addr, info->vid);
  return notifier_from_errno(err);
}

notifier_block br_switchdev_notifier = {.notifier_call = br_switchdev_fdb_event};
