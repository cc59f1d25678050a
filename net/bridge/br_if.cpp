// Bridges and their ports: creating and deleting bridges, adding and
// removing ports with every check, the ports' promiscuity, and the MTU,
// features and path cost that follow the ports.
#include <veska/dsa.h>
#include <veska/switchdev.h>
#include <veska/bitmap.h>
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/kernel.h>
#include "br_private.h"

static bool netif_oper_up(const net_device *dev) { return br_oper_up(dev); }

int br_port_add_fail_step;

namespace {


// Self-tests make one step of br_port_add fail to check its unwinding.
bool fail_at(int step) { return br_port_add_fail_step == step; }

void br_port_release(kobject *kobj) {
  br_port *p = container_of(kobj, br_port, kobj);
  kfree(p);
}

int find_portno(br_bridge *br) {
  unsigned long *inuse = (unsigned long *)kzalloc(BITS_TO_LONGS(BR_MAX_PORTS) * sizeof(long), GFP_KERNEL);
  if (!inuse) return -ENOMEM;
  set_bit(0, inuse);
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    set_bit(p->port_no, inuse);
  unsigned long index = find_first_zero_bit(inuse, BR_MAX_PORTS);
  kfree(inuse);
  return index >= BR_MAX_PORTS ? -EXFULL : (int)index;
}

br_port *new_port(br_bridge *br, net_device *dev) {
  int index = find_portno(br);
  if (index < 0) return (br_port *)ERR_PTR(index);
  br_port *p = fail_at(6) ? nullptr : (br_port *)kzalloc(sizeof(br_port), GFP_KERNEL);
  if (!p) return (br_port *)ERR_PTR(-ENOMEM);
  dev_hold(dev, NETDEV_HOLD_BRIDGE_PORT);
  p->br = br;
  p->dev = dev;
  p->path_cost = br_port_default_cost(dev);
  p->priority = 0x8000 >> BR_PORT_BITS;
  p->port_no = (u16)index;
  p->flags = BR_LEARNING | BR_FLOOD;
  br_port_init_stp(p);
  br_port_set_state(p, BR_STATE_DISABLED);
  br_port_timers_init(p);
  br_multicast_add_port(p);
  return p;
}

void destroy_port_rcu(deferred_callback *head) {
  br_port *p = container_of(head, br_port, rcu);
  net_device *dev = p->dev;
  p->br = nullptr;
  p->dev = nullptr;
  dev_put(dev, NETDEV_HOLD_BRIDGE_PORT);
  kobject_put(&p->kobj);
}

void br_port_remove(br_port *p) {
  br_bridge *br = p->br;
  net_device *dev = p->dev;
  br_sysfs_delport(p);
  (void)dev_set_allmulti(dev, -1);
  if (p->flags & BR_PROMISC) (void)dev_set_promiscuity(dev, -1);
  else br_fdb_unsync_static(br, p);
  {
    br_lock_guard g(br);
    br_port_stp_disable(p);
  }
  br_port_link_notify(RTM_DELLINK, p);
  list_del_rcu(&p->list);
  br_fdb_delete_port_entries(br, p, 0, true);
  // The port's device may go next: nothing queued for it may outlive it.
  switchdev_deferred_process();
  br_update_auto_port_count(br);
  netdev_upper_dev_unlink(dev, br->dev);
  dev->priv_flags &= ~IFF_BRIDGE_PORT;
  netdev_rx_handler_unregister(dev);
  br_multicast_del_port(p);
  kobject_uevent(&p->kobj, KOBJ_REMOVE);
  kobject_del(&p->kobj);
  call_rcu(&p->rcu, destroy_port_rcu);
}

void br_set_promisc(br_port *p) {
  if (p->flags & BR_PROMISC) return;
  if (dev_set_promiscuity(p->dev, 1) != 0) return;
  br_fdb_unsync_static(p->br, p);
  p->flags |= BR_PROMISC;
}

}  // namespace

kobj_type br_port_ktype = {.release = br_port_release, .sysfs_ops = &brport_sysfs_ops};

void br_ports_set_promisc(br_bridge *br) {
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    br_set_promisc(p);
}

void br_update_auto_port_count(br_bridge *br) {
  u32 cnt = 0;
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (p->flags & BR_AUTO_MASK) cnt++;
  if (br->auto_cnt != cnt) {
    br->auto_cnt = cnt;
    br_ports_set_promisc(br);
  }
}

void br_port_flags_changed(br_port *p, u32 mask) {
  if (mask & BR_AUTO_MASK) br_update_auto_port_count(p->br);
}

u32 br_port_default_cost(net_device *dev) {
  ethtool_cmd ecmd = {};
  ecmd.cmd = 1;  // get settings
  if (__ethtool_get_settings(dev, &ecmd) == 0) {
    switch (ethtool_cmd_speed(&ecmd)) {
      case 10000: return 2;
      case 1000: return 4;
      case 100: return 19;
      case 10: return 100;
    }
  }
  if (!strncmp(dev->name, "lec", 3)) return 7;
  if (!strncmp(dev->name, "plip", 4)) return 2500;
  return 100;
}

int br_ports_min_mtu(const br_bridge *br) {
  int mtu = 0;
  const br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (!mtu || (int)p->dev->mtu < mtu) mtu = (int)p->dev->mtu;
  return mtu ? mtu : 1500;
}

static void br_set_mtu_to_ports(br_bridge *br) { (void)dev_set_mtu(br->dev, br_ports_min_mtu(br)); }

netdev_features_t br_features_fix(br_bridge *br, netdev_features_t features) {
  if (list_empty(&br->port_list)) return features;
  netdev_features_t mask = features;
  features &= ~BR_F_ONE_FOR_ALL;
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    features = netdev_increment_features(features, p->dev->features, mask);
  // The TCP segmentation group combines the same way over the result.
  netdev_features_t tso = features & BR_F_ALL_TSO;
  features = netdev_increment_features(features & ~BR_F_ALL_TSO, tso, mask);
  return features;
}

void br_features_recompute(br_bridge *br) { netdev_update_features(br->dev); }

int br_bridge_create(net_namespace *net, const char *name) {
  (void)net;
  net_device *dev = alloc_netdev((int)sizeof(br_bridge), name, NET_NAME_UNKNOWN, br_dev_setup);
  if (!dev) return -ENOMEM;
  dev->rtnl_link_ops = &br_link_ops;
  int res = register_netdev(dev);
  if (res) {
    br_dev_unwind(dev);
    free_netdev(dev);
  }
  return res;
}

int br_bridge_destroy(net_namespace *net, const char *name) {
  rtnl_guard g;
  net_device *dev = __dev_get_by_name(net, name);
  if (!dev) return -ENXIO;
  if (!br_is_bridge(dev)) return -EPERM;
  if (dev->flags & IFF_UP) return -EBUSY;
  br_bridge_delete(dev, nullptr);
  return 0;
}

void br_bridge_delete(net_device *dev, list_head *head) {
  br_bridge *br = br_of(dev);
  br_port *p, *n;
  list_for_each_entry_safe (p, n, &br->port_list, list)
    br_port_remove(p);
  br_fdb_delete_port_entries(br, nullptr, 0, true);
  br_multicast_dev_del(br);
  del_timer_sync(&br->gc_timer);
  br_sysfs_delbr(dev);
  unregister_netdevice_queue(dev, head);
}

void br_net_exit(net_namespace *net) {
  LIST_HEAD(list);
  rtnl_guard g;
  net_device *dev, *aux;
  for_each_netdev_safe (net, dev, aux)
    if (br_is_bridge(dev)) br_bridge_delete(dev, &list);
  unregister_netdevice_many(&list);
}

int br_port_add(br_bridge *br, net_device *dev) {
  if ((dev->flags & IFF_LOOPBACK) || dev->type != ARPHRD_ETHER || dev->addr_len != 6 ||
      !is_valid_ether_addr(dev->dev_addr) || netdev_uses_dsa(dev))
    return -EINVAL;
  if (dev->netdev_ops->ndo_start_xmit == br_dev_start_xmit) return -ELOOP;
  if (br_port_exists(dev)) return -EBUSY;
  if (dev->priv_flags & IFF_DONT_BRIDGE) return -EOPNOTSUPP;

  br_port *p = new_port(br, dev);
  if (IS_ERR(p)) return (int)PTR_ERR(p);
  call_netdevice_notifiers(NETDEV_JOIN, dev);

  int err = fail_at(8) ? -ENOMEM : dev_set_allmulti(dev, 1);
  if (err) {
    dev_put(dev, NETDEV_HOLD_BRIDGE_PORT);
    kfree(p);
    return err;
  }
  kobject_init(&p->kobj, &br_port_ktype);
  err = fail_at(9) ? -ENOMEM : kobject_add(&p->kobj, &dev->dev.kobj, "%s", "brport");
  if (err) goto err_allmulti;
  err = fail_at(10) ? -ENOMEM : br_sysfs_addport(p);
  if (err) goto err_kobj;
  err = fail_at(11) ? -EBUSY : netdev_rx_handler_register(dev, br_rx_handler, p);
  if (err) goto err_sysfs;
  dev->priv_flags |= IFF_BRIDGE_PORT;
  err = fail_at(13) ? -EBUSY : netdev_master_upper_dev_link(dev, br->dev);
  if (err) goto err_handler;

  dev_disable_lro(dev);
  list_add_rcu(&p->list, &br->port_list);
  br_update_auto_port_count(br);
  br_features_recompute(br);
  if (br->dev->needed_headroom < dev->needed_headroom) br->dev->needed_headroom = dev->needed_headroom;
  if (br_fdb_insert(br, p, dev->dev_addr, 0)) netdev_err(dev, "failed insert local address bridge forwarding table\n");
  {
    bool changed;
    {
      br_lock_guard g(br);
      changed = br_pick_bridge_addr(br);
      if (netif_running(dev) && netif_oper_up(dev) && (br->dev->flags & IFF_UP)) br_port_stp_enable(p);
    }
    br_port_link_notify(RTM_NEWLINK, p);
    if (changed) call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
  }
  br_set_mtu_to_ports(br);
  kobject_uevent(&p->kobj, KOBJ_ADD);
  return 0;

err_handler:
  dev->priv_flags &= ~IFF_BRIDGE_PORT;
  netdev_rx_handler_unregister(dev);
err_sysfs:
  br_sysfs_delport(p);
err_kobj:
  // The kobject's release frees the record: keep the reference it took.
  kobject_del(&p->kobj);
  (void)dev_set_allmulti(dev, -1);
  dev_put(dev, NETDEV_HOLD_BRIDGE_PORT);
  kobject_put(&p->kobj);
  return err;
err_allmulti:
  (void)dev_set_allmulti(dev, -1);
  dev_put(dev, NETDEV_HOLD_BRIDGE_PORT);
  kobject_put(&p->kobj);
  return err;
}

int br_port_del(br_bridge *br, net_device *dev) {
  br_port *p = br_port_get_rtnl(dev);
  if (!p || p->br != br) return -EINVAL;
  br_port_remove(p);
  br_set_mtu_to_ports(br);
  bool changed;
  {
    br_lock_guard g(br);
    changed = br_pick_bridge_addr(br);
  }
  if (changed) call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
  br_features_recompute(br);
  return 0;
}

void br_port_link_check(br_port *p) {
  br_bridge *br = p->br;
  net_device *dev = p->dev;
  bool up = netif_running(dev) && netif_oper_up(dev);
  if (!(p->flags & BR_ADMIN_COST) && up) p->path_cost = br_port_default_cost(dev);
  if (!netif_running(br->dev)) return;
  br_lock_guard g(br);
  if (up && p->state == BR_STATE_DISABLED) br_port_stp_enable(p);
  else if (!up && p->state != BR_STATE_DISABLED) br_port_stp_disable(p);
}
