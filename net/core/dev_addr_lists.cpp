// Hardware address lists of a device: its own addresses (the first one is
// the current hardware address), and the unicast and multicast addresses
// it must receive. Entries are counted; freeing waits a grace period for
// readers walking the list under RCU.
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/string.h>

void __hw_addr_init(hw_addr_list *list) {
  INIT_LIST_HEAD(&list->list);
  list->count = 0;
}

static int __hw_addr_create(hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync) {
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
