// Hardware address lists of a device: its own addresses (the first one is
// the current hardware address), and the unicast and multicast addresses
// it must receive. Entries are counted; freeing waits a grace period for
// readers walking the list under RCU.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

void __hw_addr_init(hw_addr_list *list) {
  INIT_LIST_HEAD(&list->list);
  list->count = 0;
}

static int __hw_addr_create(hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync) {
  if (addr_len > (int)MAX_ADDR_LEN) return -EINVAL;
  auto *ha = (hw_addr_entry *)kmalloc(sizeof(hw_addr_entry), GFP_ATOMIC);
  if (!ha) return -ENOMEM;
  memcpy(ha->addr, addr, addr_len);
  ha->type = type;
  ha->refcount = 1;
  ha->global_use = global;
  ha->synced = sync ? 1 : 0;
  ha->sync_cnt = 0;
  list_add_tail_rcu(&ha->list, &list->list);
  list->count++;
  return 0;
}

static void hw_addr_free(hw_addr_list *list, hw_addr_entry *ha) {
  list_del_rcu(&ha->list);
  list->count--;
  __kfree_rcu(&ha->rcu, offsetof(hw_addr_entry, rcu));
}

static int __hw_addr_add_ex(hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync,
                            int sync_count) {
  if (addr_len > (int)MAX_ADDR_LEN) return -EINVAL;
  hw_addr_entry *ha;
  list_for_each_entry (ha, &list->list, list) {
    if (memcmp(ha->addr, addr, addr_len) || ha->type != type) continue;
    if (global) {
      // One global user at most: the second global add changes nothing.
      if (ha->global_use) return 0;
      ha->global_use = true;
    }
    if (sync) {
      if (ha->synced && sync_count) return -EEXIST;
      ha->synced++;
    }
    ha->refcount++;
    return 0;
  }
  return __hw_addr_create(list, addr, addr_len, type, global, sync);
}

static int __hw_addr_del_entry(hw_addr_list *list, hw_addr_entry *ha, bool global, bool sync) {
  if (global && !ha->global_use) return -ENOENT;
  if (sync && !ha->synced) return -ENOENT;
  if (global) ha->global_use = false;
  if (sync) ha->synced--;
  if (--ha->refcount) return 0;
  hw_addr_free(list, ha);
  return 0;
}

static int __hw_addr_del_ex(hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync) {
  hw_addr_entry *ha;
  list_for_each_entry (ha, &list->list, list)
    if (!memcmp(ha->addr, addr, addr_len) && (ha->type == type || !type))
      return __hw_addr_del_entry(list, ha, global, sync);
  return -ENOENT;
}

static int __hw_addr_sync_one(hw_addr_list *to, hw_addr_entry *ha, int addr_len) {
  int err = __hw_addr_add_ex(to, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
  if (err && err != -EEXIST) return err;
  if (!err) {
    ha->sync_cnt++;
    ha->refcount++;
  }
  return 0;
}

static void __hw_addr_unsync_one(hw_addr_list *to, hw_addr_list *from, hw_addr_entry *ha, int addr_len) {
  if (__hw_addr_del_ex(to, ha->addr, addr_len, ha->type, false, true)) return;
  ha->sync_cnt--;
  __hw_addr_del_entry(from, ha, false, false);
}

int __hw_addr_sync(hw_addr_list *to, hw_addr_list *from, int addr_len) {
  hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe (ha, tmp, &from->list, list) {
    if (!ha->sync_cnt) {
      int err = __hw_addr_sync_one(to, ha, addr_len);
      if (err) return err;
    } else if (ha->refcount == 1) {
      // Only the synchronisation holds it: its owner dropped it.
      __hw_addr_unsync_one(to, from, ha, addr_len);
    }
  }
  return 0;
}

static int __hw_addr_sync_multiple(hw_addr_list *to, hw_addr_list *from, int addr_len) {
  hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe (ha, tmp, &from->list, list) {
    if (ha->sync_cnt == ha->refcount) {
      __hw_addr_unsync_one(to, from, ha, addr_len);
    } else {
      int err = __hw_addr_sync_one(to, ha, addr_len);
      if (err) return err;
    }
  }
  return 0;
}

void __hw_addr_unsync(hw_addr_list *to, hw_addr_list *from, int addr_len) {
  hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe (ha, tmp, &from->list, list)
    if (ha->sync_cnt) __hw_addr_unsync_one(to, from, ha, addr_len);
}

int __hw_addr_sync_dev(hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const u8 *),
                       int (*unsync)(net_device *, const u8 *)) {
  hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe (ha, tmp, &list->list, list) {
    if (!ha->sync_cnt || ha->refcount != 1) continue;
    if (unsync && unsync(dev, ha->addr)) continue;
    ha->sync_cnt--;
    __hw_addr_del_entry(list, ha, false, false);
  }
  list_for_each_entry (ha, &list->list, list) {
    if (ha->sync_cnt) continue;
    int err = sync(dev, ha->addr);
    if (err) return err;
    ha->sync_cnt++;
    ha->refcount++;
  }
  return 0;
}

void __hw_addr_unsync_dev(hw_addr_list *list, net_device *dev, int (*unsync)(net_device *, const u8 *)) {
  hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe (ha, tmp, &list->list, list) {
    if (!ha->sync_cnt) continue;
    if (unsync && unsync(dev, ha->addr)) continue;
    ha->sync_cnt--;
    __hw_addr_del_entry(list, ha, false, false);
  }
}

static void __hw_addr_flush(hw_addr_list *list) {
  hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe (ha, tmp, &list->list, list) {
    list_del_rcu(&ha->list);
    __kfree_rcu(&ha->rcu, offsetof(hw_addr_entry, rcu));
  }
  list->count = 0;
}

int dev_addr_init(net_device *dev) {
  u8 addr[MAX_ADDR_LEN] = {};
  __hw_addr_init(&dev->dev_addrs);
  int err = __hw_addr_create(&dev->dev_addrs, addr, sizeof(addr), NETDEV_HW_ADDR_T_LAN, false, false);
  if (!err) dev->dev_addr = list_first_entry(&dev->dev_addrs.list, hw_addr_entry, list)->addr;
  return err;
}

void dev_addr_flush(net_device *dev) {
  __hw_addr_flush(&dev->dev_addrs);
  dev->dev_addr = nullptr;
}

int dev_addr_add(net_device *dev, const u8 *addr, u8 type) {
  ASSERT_RTNL();
  int err = __hw_addr_add_ex(&dev->dev_addrs, addr, dev->addr_len, type, false, false, 0);
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return err;
}

int dev_addr_del(net_device *dev, const u8 *addr, u8 type) {
  ASSERT_RTNL();
  // The device's own address stays while only its first reference holds it.
  hw_addr_entry *first = list_first_entry(&dev->dev_addrs.list, hw_addr_entry, list);
  if (!memcmp(first->addr, addr, dev->addr_len) && first->type == type && first->refcount == 1) return -ENOENT;
  int err = __hw_addr_del_ex(&dev->dev_addrs, addr, dev->addr_len, type, false, false);
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return err;
}

static int dev_list_changed(net_device *dev, int err) {
  if (!err) dev_rx_mode_update_bh(dev);
  return err;
}

static int dev_list_add(net_device *dev, hw_addr_list *list, const u8 *addr, u8 type, bool global) {
  int err;
  {
    bh_guard g;
    err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0);
  }
  return dev_list_changed(dev, err);
}

static int dev_list_del(net_device *dev, hw_addr_list *list, const u8 *addr, u8 type, bool global) {
  int err;
  {
    bh_guard g;
    err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
  }
  return dev_list_changed(dev, err);
}

static int dev_list_add_excl(net_device *dev, hw_addr_list *list, const u8 *addr, u8 type) {
  int err;
  {
    bh_guard g;
    hw_addr_entry *ha;
    list_for_each_entry (ha, &list->list, list)
      if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) return -EEXIST;
    err = __hw_addr_create(list, addr, dev->addr_len, type, true, false);
  }
  return dev_list_changed(dev, err);
}

void dev_uc_init(net_device *dev) { __hw_addr_init(&dev->uc); }
void dev_mc_init(net_device *dev) { __hw_addr_init(&dev->mc); }

int dev_uc_add(net_device *dev, const u8 *addr) { return dev_list_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false); }
int dev_uc_del(net_device *dev, const u8 *addr) { return dev_list_del(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false); }
int dev_uc_add_excl(net_device *dev, const u8 *addr) { return dev_list_add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST); }
int dev_mc_add(net_device *dev, const u8 *addr) { return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false); }
int dev_mc_del(net_device *dev, const u8 *addr) { return dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false); }
int dev_mc_add_global(net_device *dev, const u8 *addr) { return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true); }
int dev_mc_del_global(net_device *dev, const u8 *addr) { return dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true); }
int dev_mc_add_excl(net_device *dev, const u8 *addr) { return dev_list_add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST); }

static int dev_list_sync(net_device *to, net_device *from, hw_addr_list *tl, hw_addr_list *fl, bool multiple) {
  if (to->addr_len != from->addr_len) return -EINVAL;
  int err;
  {
    bh_guard g;
    err = multiple ? __hw_addr_sync_multiple(tl, fl, to->addr_len) : __hw_addr_sync(tl, fl, to->addr_len);
  }
  return dev_list_changed(to, err);
}

static void dev_list_unsync(net_device *to, net_device *from, hw_addr_list *tl, hw_addr_list *fl) {
  if (to->addr_len != from->addr_len) return;
  {
    bh_guard g;
    __hw_addr_unsync(tl, fl, to->addr_len);
  }
  dev_rx_mode_update_bh(to);
}

int dev_uc_sync(net_device *to, net_device *from) { return dev_list_sync(to, from, &to->uc, &from->uc, false); }
int dev_uc_sync_multiple(net_device *to, net_device *from) { return dev_list_sync(to, from, &to->uc, &from->uc, true); }
void dev_uc_unsync(net_device *to, net_device *from) { dev_list_unsync(to, from, &to->uc, &from->uc); }
int dev_mc_sync(net_device *to, net_device *from) { return dev_list_sync(to, from, &to->mc, &from->mc, false); }
int dev_mc_sync_multiple(net_device *to, net_device *from) { return dev_list_sync(to, from, &to->mc, &from->mc, true); }
void dev_mc_unsync(net_device *to, net_device *from) { dev_list_unsync(to, from, &to->mc, &from->mc); }

void dev_uc_flush(net_device *dev) {
  bh_guard g;
  __hw_addr_flush(&dev->uc);
}

void dev_mc_flush(net_device *dev) {
  bh_guard g;
  __hw_addr_flush(&dev->mc);
}
