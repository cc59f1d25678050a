// Configuration of registered devices: up and down, flags and the
// promiscuous and all-multicast counts, MTU, address, name, alias and
// statistics. Every change holds the routing-netlink lock.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "dev_internal.h"

static void netif_rx_flags_notify_driver(net_device *dev, int flags) {
  if ((dev->flags & IFF_UP) && dev->netdev_ops->ndo_change_rx_flags)
    dev->netdev_ops->ndo_change_rx_flags(dev, flags);
}

int dev_open_locked(net_device *dev) {
  ASSERT_RTNL();
  if (!netif_device_present(dev)) return -ENODEV;
  int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
  if (ret) return ret;
  set_bit(__LINK_STATE_START, &dev->state);
  const net_device_ops *ops = dev->netdev_ops;
  if (ops->ndo_validate_addr) ret = ops->ndo_validate_addr(dev);
  if (!ret && ops->ndo_open) ret = ops->ndo_open(dev);
  if (ret) {
    clear_bit(__LINK_STATE_START, &dev->state);
    return ret;
  }
  dev->flags |= IFF_UP;
  dev_rx_mode_update_bh(dev);
  dev_activate(dev);
  add_device_randomness(dev->dev_addr, dev->addr_len);
  return 0;
}

int dev_open(net_device *dev) {
  if (dev->flags & IFF_UP) return 0;
  int ret = dev_open_locked(dev);
  if (ret < 0) return ret;
  rtmsg_ifinfo(16, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
  call_netdevice_notifiers(NETDEV_UP, dev);
  return ret;
}

void dev_close_list_locked(list_head *head) {
  ASSERT_RTNL();
  net_device *dev;
  list_for_each_entry (dev, head, close_list) {
    call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
    clear_bit(__LINK_STATE_START, &dev->state);
  }
  dev_deactivate_many(head);
  list_for_each_entry (dev, head, close_list) {
    if (dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
  }
}

int dev_close_many(list_head *head, bool unlink) {
  net_device *dev, *tmp;
  list_for_each_entry_safe (dev, tmp, head, close_list)
    if (!(dev->flags & IFF_UP)) list_del_init(&dev->close_list);
  dev_close_list_locked(head);
  list_for_each_entry_safe (dev, tmp, head, close_list) {
    rtmsg_ifinfo(16, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
    call_netdevice_notifiers(NETDEV_DOWN, dev);
    if (unlink) list_del_init(&dev->close_list);
  }
  return 0;
}

int dev_close(net_device *dev) {
  if (dev->flags & IFF_UP) {
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_close_many(&single, true);
    list_del(&single);
  }
  return 0;
}

static void dev_close_locked(net_device *dev) {
  LIST_HEAD(single);
  list_add(&dev->close_list, &single);
  dev_close_list_locked(&single);
  list_del_init(&dev->close_list);
}

static int dev_promiscuity_adjust(net_device *dev, int inc, bool notify) {
  ASSERT_RTNL();
  u32 old_flags = dev->flags;
  dev->flags |= IFF_PROMISC;
  dev->promiscuity += inc;
  if (dev->promiscuity == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_PROMISC;
    } else {
      dev->promiscuity -= inc;
      pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
              dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags != old_flags) {
    pr_info("device %s %s promiscuous mode\n", dev->name, dev->flags & IFF_PROMISC ? "entered" : "left");
    netif_rx_flags_notify_driver(dev, IFF_PROMISC);
  }
  if (notify) dev_notify_flag_changes(dev, old_flags, IFF_PROMISC);
  return 0;
}

int dev_set_promiscuity(net_device *dev, int inc) {
  u32 old_flags = dev->flags;
  int err = dev_promiscuity_adjust(dev, inc, true);
  if (err < 0) return err;
  if (dev->flags != old_flags) dev_rx_mode_update_bh(dev);
  return err;
}

static int dev_allmulti_adjust(net_device *dev, int inc, bool notify) {
  ASSERT_RTNL();
  u32 old_flags = dev->flags, old_gflags = dev->gflags;
  dev->flags |= IFF_ALLMULTI;
  dev->allmulti += inc;
  if (dev->allmulti == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_ALLMULTI;
    } else {
      dev->allmulti -= inc;
      pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
              dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags != old_flags) {
    netif_rx_flags_notify_driver(dev, IFF_ALLMULTI);
    dev_rx_mode_update_bh(dev);
    if (notify) dev_notify_flag_changes(dev, old_flags, old_gflags ^ dev->gflags);
  }
  return 0;
}

int dev_set_allmulti(net_device *dev, int inc) { return dev_allmulti_adjust(dev, inc, true); }

void dev_rx_mode_update(net_device *dev) {
  if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
  if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
    if (dev->uc.count > 0 && !dev->uc_promisc) {
      (void)dev_promiscuity_adjust(dev, 1, false);
      dev->uc_promisc = true;
    } else if (dev->uc.count == 0 && dev->uc_promisc) {
      (void)dev_promiscuity_adjust(dev, -1, false);
      dev->uc_promisc = false;
    }
  }
  if (dev->netdev_ops->ndo_set_rx_mode) dev->netdev_ops->ndo_set_rx_mode(dev);
}

void dev_rx_mode_update_bh(net_device *dev) {
  bh_guard g;
  dev_rx_mode_update(dev);
}

u32 dev_get_flags(const net_device *dev) {
  u32 flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
              (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
  if (netif_running(dev)) {
    if (dev->operstate == 6 || dev->operstate == 0) flags |= IFF_RUNNING;
    if (netif_carrier_ok(dev)) flags |= IFF_LOWER_UP;
    if (netif_dormant(dev)) flags |= IFF_DORMANT;
  }
  return flags;
}

int dev_flags_apply(net_device *dev, u32 flags) {
  ASSERT_RTNL();
  u32 old_flags = dev->flags;
  dev->flags = (flags & IFF_CHANGEABLE) | (dev->flags & IFF_KEPT);
  if ((old_flags ^ flags) & IFF_MULTICAST) netif_rx_flags_notify_driver(dev, IFF_MULTICAST);
  dev_rx_mode_update_bh(dev);

  int ret = 0;
  if ((old_flags ^ flags) & IFF_UP) {
    if (old_flags & IFF_UP) dev_close_locked(dev);
    else ret = dev_open_locked(dev);
  }
  if ((flags ^ dev->gflags) & IFF_PROMISC) {
    int inc = (flags & IFF_PROMISC) ? 1 : -1;
    u32 before = dev->flags;
    dev->gflags ^= IFF_PROMISC;
    if (dev_promiscuity_adjust(dev, inc, false) >= 0 && dev->flags != before) dev_rx_mode_update_bh(dev);
  }
  if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
    int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
    dev->gflags ^= IFF_ALLMULTI;
    (void)dev_allmulti_adjust(dev, inc, false);
  }
  return ret;
}

void dev_notify_flag_changes(net_device *dev, u32 old_flags, u32 gchanges) {
  u32 changes = dev->flags ^ old_flags;
  if (gchanges) rtmsg_ifinfo(16, dev, gchanges, GFP_ATOMIC);
  if (changes & IFF_UP) call_netdevice_notifiers(dev->flags & IFF_UP ? NETDEV_UP : NETDEV_DOWN, dev);
  if ((dev->flags & IFF_UP) && (changes & ~IFF_KEPT)) {
    netdev_notifier_change_info info = {};
    info.flags_changed = changes;
    netdev_notifier_call_info(NETDEV_CHANGE, dev, &info.info);
  }
}

int dev_change_flags(net_device *dev, u32 flags) {
  u32 old_flags = dev->flags, old_gflags = dev->gflags;
  int ret = dev_flags_apply(dev, flags);
  if (ret < 0) return ret;
  dev_notify_flag_changes(dev, old_flags, (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags));
  return ret;
}

static int dev_mtu_apply(net_device *dev, int new_mtu) {
  if (dev->netdev_ops->ndo_change_mtu) return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
  dev->mtu = new_mtu;
  return 0;
}

int dev_set_mtu(net_device *dev, int new_mtu) {
  if ((u32)new_mtu == dev->mtu) return 0;
  if (new_mtu < 0) return -EINVAL;
  if (!netif_device_present(dev)) return -ENODEV;
  int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
  if (err) return err;
  int orig_mtu = dev->mtu;
  err = dev_mtu_apply(dev, new_mtu);
  if (err) return err;
  err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev));
  if (err) {
    // Whoever refused keeps running with the old MTU: put it back and say so.
    (void)dev_mtu_apply(dev, orig_mtu);
    call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
    return err;
  }
  return 0;
}

int dev_set_mac_address(net_device *dev, const sockaddr *sa) {
  const net_device_ops *ops = dev->netdev_ops;
  if (!ops->ndo_set_mac_address) return -EOPNOTSUPP;
  if (sa->sa_family != dev->type) return -EINVAL;
  if (!netif_device_present(dev)) return -ENODEV;
  int err = ops->ndo_set_mac_address(dev, (void *)sa);
  if (err) return err;
  dev->addr_assign_type = NET_ADDR_SET;
  netdev_local_mask_update(dev);
  call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  add_device_randomness(dev->dev_addr, dev->addr_len);
  return 0;
}

static void rename_seq_begin() { WRITE_ONCE(dev_rename_seq, dev_rename_seq + 1); }
static void rename_seq_end() { WRITE_ONCE(dev_rename_seq, dev_rename_seq + 1); }

int dev_rename(net_device *dev, const char *newname) {
  ASSERT_RTNL();
  if (dev->flags & IFF_UP) return -EBUSY;
  rename_seq_begin();
  if (!strncmp(newname, dev->name, IFNAMSIZ)) {
    rename_seq_end();
    return 0;
  }
  char oldname[IFNAMSIZ];
  memcpy(oldname, dev->name, IFNAMSIZ);
  int err = dev_name_validate_assign(dev_net(dev), dev, newname);
  if (err < 0) {
    rename_seq_end();
    return err;
  }
  if (oldname[0] && !strchr(oldname, '%')) netdev_info(dev, "renamed from %s\n", oldname);
  u8 old_assign_type = dev->name_assign_type;
  dev->name_assign_type = NET_NAME_RENAMED;

  for (;;) {
    rename_seq_end();
    // The directory in /sys follows the name.
    int derr = dev->dev.kobj.state_in_sysfs ? device_rename(&dev->dev, dev->name) : 0;
    if (derr) {
      memcpy(dev->name, oldname, IFNAMSIZ);
      dev->name_assign_type = old_assign_type;
      return derr;
    }
    netdev_adjacent_links_rename(dev, oldname);
    {
      bh_guard g;
      hlist_del_rcu(&dev->name_hlist);
    }
    synchronize_sched();
    {
      bh_guard g;
      netdev_list_rehash_name(dev);
    }
    int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (!ret) break;
    if (err >= 0) {
      err = ret;
      rename_seq_begin();
      char requested[IFNAMSIZ];
      memcpy(requested, dev->name, IFNAMSIZ);
      memcpy(dev->name, oldname, IFNAMSIZ);
      memcpy(oldname, requested, IFNAMSIZ);
      u8 t = dev->name_assign_type;
      dev->name_assign_type = old_assign_type;
      old_assign_type = t;
      continue;
    }
    pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
    break;
  }
  return err;
}

int dev_alias_set(net_device *dev, const char *alias, size_t len) {
  ASSERT_RTNL();
  if (len >= IFALIASZ) return -EINVAL;
  if (!len) {
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    return 0;
  }
  char *p = (char *)krealloc(dev->ifalias, len + 1, GFP_KERNEL);
  if (!p) return -ENOMEM;
  dev->ifalias = p;
  strlcpy(dev->ifalias, alias, len + 1);
  return (int)len;
}

void dev_set_group(net_device *dev, int group) { dev->group = group; }

int dev_change_carrier(net_device *dev, bool new_carrier) {
  if (!dev->netdev_ops->ndo_change_carrier) return -EOPNOTSUPP;
  if (!netif_device_present(dev)) return -ENODEV;
  return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}

int dev_change_proto_down(net_device *dev, bool proto_down) {
  if (!dev->netdev_ops->ndo_change_proto_down) return -EOPNOTSUPP;
  if (!netif_device_present(dev)) return -ENODEV;
  return dev->netdev_ops->ndo_change_proto_down(dev, proto_down);
}

int dev_get_phys_port_id(net_device *dev, void *ppid) {
  if (!dev->netdev_ops->ndo_get_phys_port_id) return -EOPNOTSUPP;
  return dev->netdev_ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(net_device *dev, char *name, size_t len) {
  if (!dev->netdev_ops->ndo_get_phys_port_name) return -EOPNOTSUPP;
  return dev->netdev_ops->ndo_get_phys_port_name(dev, name, len);
}

void netdev_stats_to_stats64(rtnl_link_stats64 *stats64, const net_device_stats *stats) {
  const u32 *src = &stats->rx_packets;
  u64 *dst = &stats64->rx_packets;
  for (unsigned i = 0; i < sizeof(*stats) / sizeof(u32); i++) dst[i] = src[i];
}

rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage) {
  const net_device_ops *ops = dev->netdev_ops;
  if (ops->ndo_get_stats64) {
    memset(storage, 0, sizeof(*storage));
    ops->ndo_get_stats64(dev, storage);
  } else if (ops->ndo_get_stats) {
    netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
  } else {
    netdev_stats_to_stats64(storage, &dev->stats);
  }
  storage->rx_dropped += (u32)READ_ONCE(dev->rx_dropped);
  storage->tx_dropped += (u32)READ_ONCE(dev->tx_dropped);
  return storage;
}

int dev_change_net_namespace(net_device *dev, net_namespace *, const char *) {
  ASSERT_RTNL();
  if (dev->features & NETIF_F_NETNS_LOCAL) return -EINVAL;
  if (dev->reg_state != NETREG_REGISTERED) return -EINVAL;
  return 0;
}
