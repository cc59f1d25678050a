// Stacked devices: which device sits above which. Each device keeps its
// direct upper and lower neighbours and the transitive closure of both,
// every closure entry counting the link paths behind it, so that breaking
// one link of a diamond leaves the entries the other paths still justify.
// The direct entries are mirrored by "upper_%s", "lower_%s" and "master"
// links in the device's /sys directory. The links also give the local
// address mask (the address bits in which the device and the devices above
// it differ), the nesting level and the operational state of stacked
// devices.
//
// Lock: the routing-netlink mutex for every change; lookups under it or in
// an RCU read section (the "_rcu" calls). An entry holds a reference on its
// adjacent device and is freed after a grace period.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/list.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

namespace {

netdev_adjacency *adjacent_find(const net_device *adj_dev, list_head *list) {
  netdev_adjacency *adj;
  list_for_each_entry (adj, list, list)
    if (adj->dev == adj_dev) return adj;
  return nullptr;
}

// The entry after the cursor, the cursor moved onto it; null at the end of
// the list at head. Safe in an RCU read section as well as under the lock.
netdev_adjacency *adjacent_next(list_head *head, list_head **iter) {
  list_head *next = rcu_dereference((*iter)->next);
  if (next == head) return nullptr;
  *iter = next;
  return list_entry(next, netdev_adjacency, list);
}

bool is_direct_list(net_device *dev, list_head *list) {
  return list == &dev->adj_list.upper || list == &dev->adj_list.lower;
}

// "upper_" or "lower_", the name (at most 15 characters) and the end.
constexpr size_t ADJ_LINK_NAME_LEN = 6 + IFNAMSIZ;

void adjacent_link_name(char *buf, bool upper, const char *name) {
  snprintf(buf, ADJ_LINK_NAME_LEN, "%s_%s", upper ? "upper" : "lower", name);
}

int adjacent_sysfs_add(net_device *dev, net_device *adj_dev, bool upper) {
  char name[ADJ_LINK_NAME_LEN];
  adjacent_link_name(name, upper, adj_dev->name);
  return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, name);
}

void adjacent_sysfs_del(net_device *dev, const char *adj_name, bool upper) {
  // A device whose directory is already gone has no links left to remove.
  if (!dev->dev.kobj.sd) return;
  char name[ADJ_LINK_NAME_LEN];
  adjacent_link_name(name, upper, adj_name);
  sysfs_remove_link(&dev->dev.kobj, name);
}

[[nodiscard]] int netdev_adjacent_insert(net_device *dev, net_device *adj_dev, u16 count, list_head *list,
                                         void *priv, bool master) {
  auto *adj = (netdev_adjacency *)kmalloc(sizeof(netdev_adjacency), GFP_KERNEL);
  if (!adj) return -ENOMEM;
  adj->dev = adj_dev;
  adj->master = master;
  adj->ref_nr = count;
  adj->private_ = priv;
  dev_hold(adj_dev, NETDEV_HOLD_ADJACENCY);
  bool direct = is_direct_list(dev, list), upper = list == &dev->adj_list.upper;
  if (direct) {
    int err = adjacent_sysfs_add(dev, adj_dev, upper);
    if (err) {
      dev_put(adj_dev, NETDEV_HOLD_ADJACENCY);
      kfree(adj);
      return err;
    }
  }
  if (master) {
    int err = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
    if (err) {
      if (direct) adjacent_sysfs_del(dev, adj_dev->name, upper);
      dev_put(adj_dev, NETDEV_HOLD_ADJACENCY);
      kfree(adj);
      return err;
    }
    list_add_rcu(&adj->list, list);
  } else {
    list_add_tail_rcu(&adj->list, list);
  }
  return 0;
}

void netdev_adjacent_remove(net_device *dev, net_device *adj_dev, u16 count, list_head *list) {
  netdev_adjacency *adj = adjacent_find(adj_dev, list);
  if (!adj) {
    pr_err("tried to remove device %s from %s\n", adj_dev->name, dev->name);
    BUG();
  }
  if (adj->ref_nr > count) {
    adj->ref_nr = (u16)(adj->ref_nr - count);
    return;
  }
  if (adj->master && dev->dev.kobj.sd) sysfs_remove_link(&dev->dev.kobj, "master");
  if (is_direct_list(dev, list)) adjacent_sysfs_del(dev, adj_dev->name, list == &dev->adj_list.upper);
  list_del_rcu(&adj->list);
  dev_put(adj_dev, NETDEV_HOLD_ADJACENCY);
  kfree_rcu(adj, rcu);
}

// Either side that already knows the other gains the paths; a failure on
// the second side takes back the first.
[[nodiscard]] int netdev_adjacent_link_lists(net_device *dev, net_device *upper_dev, u16 count, list_head *up_list,
                                             list_head *down_list, void *priv, bool master) {
  netdev_adjacency *adj = adjacent_find(upper_dev, up_list);
  if (adj) {
    adj->ref_nr = (u16)(adj->ref_nr + count);
  } else {
    int err = netdev_adjacent_insert(dev, upper_dev, count, up_list, priv, master);
    if (err) return err;
  }
  adj = adjacent_find(dev, down_list);
  if (adj) {
    adj->ref_nr = (u16)(adj->ref_nr + count);
  } else {
    int err = netdev_adjacent_insert(upper_dev, dev, count, down_list, priv, false);
    if (err) {
      netdev_adjacent_remove(dev, upper_dev, count, up_list);
      return err;
    }
  }
  return 0;
}

[[nodiscard]] int netdev_adjacent_link_all(net_device *dev, net_device *upper_dev, u16 count) {
  return netdev_adjacent_link_lists(dev, upper_dev, count, &dev->all_adj_list.upper, &upper_dev->all_adj_list.lower,
                                    nullptr, false);
}

void netdev_adjacent_unlink_all(net_device *dev, net_device *upper_dev, u16 count) {
  netdev_adjacent_remove(dev, upper_dev, count, &dev->all_adj_list.upper);
  netdev_adjacent_remove(upper_dev, dev, count, &upper_dev->all_adj_list.lower);
}

void netdev_adjacent_unlink_pair(net_device *dev, net_device *upper_dev) {
  netdev_adjacent_unlink_all(dev, upper_dev, 1);
  netdev_adjacent_remove(dev, upper_dev, 1, &dev->adj_list.upper);
  netdev_adjacent_remove(upper_dev, dev, 1, &upper_dev->adj_list.lower);
}

// Every pair (below, above) that the link dev -> upper joins, besides the
// pair itself, with the number of paths through that link: the paths from
// below to dev times those from upper to above. Neither factor can run
// through the link itself (that would be a loop), so the counts are the
// same when the link is made and when it is broken. Calls f until it
// answers false; says whether every pair was visited.
template <typename F>
bool netdev_adjacent_closure_each(net_device *dev, net_device *upper_dev, F f) {
  netdev_adjacency *i, *j;
  list_for_each_entry (i, &dev->all_adj_list.lower, list)
    list_for_each_entry (j, &upper_dev->all_adj_list.upper, list)
      if (!f(i->dev, j->dev, (u16)(i->ref_nr * j->ref_nr))) return false;
  list_for_each_entry (i, &dev->all_adj_list.lower, list)
    if (!f(i->dev, upper_dev, i->ref_nr)) return false;
  list_for_each_entry (j, &upper_dev->all_adj_list.upper, list)
    if (!f(dev, j->dev, j->ref_nr)) return false;
  return true;
}

int netdev_upper_link_core(net_device *dev, net_device *upper_dev, bool master, void *upper_priv) {
  ASSERT_RTNL();
  if (dev == upper_dev) return -EBUSY;
  // dev already above upper_dev: the link would close a loop.
  if (adjacent_find(dev, &upper_dev->all_adj_list.upper)) return -EBUSY;
  if (adjacent_find(upper_dev, &dev->adj_list.upper)) return -EEXIST;
  if (master && netdev_master_upper_dev_get(dev)) return -EBUSY;

  netdev_notifier_changeupper_info info = {};
  info.upper_dev = upper_dev;
  info.master = master;
  info.linking = true;
  int err = notifier_to_errno(netdev_notifier_call_info(NETDEV_PRECHANGEUPPER, dev, &info.info));
  if (err) return err;

  err = netdev_adjacent_link_all(dev, upper_dev, 1);
  if (err) return err;
  err = netdev_adjacent_link_lists(dev, upper_dev, 1, &dev->adj_list.upper, &upper_dev->adj_list.lower, upper_priv,
                                   master);
  if (err) {
    netdev_adjacent_unlink_all(dev, upper_dev, 1);
    return err;
  }

  int done = 0;
  netdev_adjacent_closure_each(dev, upper_dev, [&](net_device *lo, net_device *hi, u16 n) {
    err = netdev_adjacent_link_all(lo, hi, n);
    if (err) return false;
    done++;
    return true;
  });
  if (err) {
    netdev_adjacent_closure_each(dev, upper_dev, [&](net_device *lo, net_device *hi, u16 n) {
      if (done-- == 0) return false;
      netdev_adjacent_unlink_all(lo, hi, n);
      return true;
    });
    netdev_adjacent_unlink_pair(dev, upper_dev);
    return err;
  }

  netdev_local_mask_update(dev);
  netdev_notifier_call_info(NETDEV_CHANGEUPPER, dev, &info.info);
  return 0;
}

void netdev_local_mask_accumulate(const net_device *dev, net_device *upper_dev, u8 *mask) {
  if (upper_dev->dev_addr && dev->dev_addr)
    for (unsigned i = 0; i < dev->addr_len && i < MAX_ADDR_LEN; i++)
      mask[i] |= dev->dev_addr[i] ^ upper_dev->dev_addr[i];
  netdev_adjacency *adj;
  list_for_each_entry (adj, &upper_dev->adj_list.upper, list)
    netdev_local_mask_accumulate(dev, adj->dev, mask);
}

}  // namespace

int netdev_upper_dev_link(net_device *dev, net_device *upper_dev) {
  return netdev_upper_link_core(dev, upper_dev, false, nullptr);
}

int netdev_master_upper_dev_link(net_device *dev, net_device *upper_dev) {
  return netdev_upper_link_core(dev, upper_dev, true, nullptr);
}

int netdev_master_upper_dev_link_private(net_device *dev, net_device *upper_dev, void *upper_priv) {
  return netdev_upper_link_core(dev, upper_dev, true, upper_priv);
}

void netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev) {
  ASSERT_RTNL();
  netdev_notifier_changeupper_info info = {};
  info.upper_dev = upper_dev;
  info.master = netdev_master_upper_dev_get(dev) == upper_dev;
  info.linking = false;
  // Breaking a link cannot be refused.
  (void)netdev_notifier_call_info(NETDEV_PRECHANGEUPPER, dev, &info.info);
  netdev_adjacent_unlink_pair(dev, upper_dev);
  netdev_adjacent_closure_each(dev, upper_dev, [](net_device *lo, net_device *hi, u16 n) {
    netdev_adjacent_unlink_all(lo, hi, n);
    return true;
  });
  netdev_local_mask_update(dev);
  netdev_notifier_call_info(NETDEV_CHANGEUPPER, dev, &info.info);
}

bool netdev_has_upper_dev(net_device *dev, net_device *upper_dev) {
  ASSERT_RTNL();
  return adjacent_find(upper_dev, &dev->all_adj_list.upper) != nullptr;
}

bool netdev_has_any_upper_dev(net_device *dev) {
  ASSERT_RTNL();
  return !list_empty(&dev->all_adj_list.upper);
}

net_device *netdev_master_upper_dev_get(net_device *dev) {
  if (list_empty(&dev->adj_list.upper)) return nullptr;
  netdev_adjacency *upper = list_first_entry(&dev->adj_list.upper, netdev_adjacency, list);
  return upper->master ? upper->dev : nullptr;
}

net_device *netdev_master_upper_dev_get_rcu(net_device *dev) {
  list_head *first = rcu_dereference(dev->adj_list.upper.next);
  if (first == &dev->adj_list.upper) return nullptr;
  netdev_adjacency *upper = list_entry(first, netdev_adjacency, list);
  return upper->master ? upper->dev : nullptr;
}

net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter) {
  netdev_adjacency *upper = adjacent_next(&dev->adj_list.upper, iter);
  return upper ? upper->dev : nullptr;
}

net_device *netdev_all_upper_get_next_dev_rcu(net_device *dev, list_head **iter) {
  netdev_adjacency *upper = adjacent_next(&dev->all_adj_list.upper, iter);
  return upper ? upper->dev : nullptr;
}

net_device *netdev_lower_get_next(net_device *dev, list_head **iter) {
  netdev_adjacency *lower = adjacent_next(&dev->adj_list.lower, iter);
  return lower ? lower->dev : nullptr;
}

void *netdev_lower_get_next_private(net_device *dev, list_head **iter) {
  netdev_adjacency *lower = adjacent_next(&dev->adj_list.lower, iter);
  return lower ? lower->private_ : nullptr;
}

void *netdev_lower_get_next_private_rcu(net_device *dev, list_head **iter) {
  netdev_adjacency *lower = adjacent_next(&dev->adj_list.lower, iter);
  return lower ? lower->private_ : nullptr;
}

void *netdev_lower_get_first_private_rcu(net_device *dev) {
  list_head *first = rcu_dereference(dev->adj_list.lower.next);
  if (first == &dev->adj_list.lower) return nullptr;
  return list_entry(first, netdev_adjacency, list)->private_;
}

void *netdev_adjacent_get_private(list_head *adj_list) {
  return list_entry(adj_list, netdev_adjacency, list)->private_;
}

void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev) {
  if (!lower_dev) return nullptr;
  netdev_adjacency *lower = adjacent_find(lower_dev, &dev->adj_list.lower);
  return lower ? lower->private_ : nullptr;
}

int dev_get_nest_level(net_device *dev, bool (*type_check)(const net_device *dev)) {
  ASSERT_RTNL();
  int max_nest = -1;
  netdev_adjacency *lower;
  list_for_each_entry (lower, &dev->adj_list.lower, list) {
    int nest = dev_get_nest_level(lower->dev, type_check);
    if (nest > max_nest) max_nest = nest;
  }
  if (type_check(dev)) max_nest++;
  return max_nest;
}

void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev) {
  if (rootdev->operstate == IF_OPER_DORMANT) {
    if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state)) linkwatch_fire_event(dev);
  } else if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state)) {
    linkwatch_fire_event(dev);
  }
  if (netif_carrier_ok(rootdev)) {
    if (!netif_carrier_ok(dev)) netif_carrier_on(dev);
  } else if (netif_carrier_ok(dev)) {
    netif_carrier_off(dev);
  }
}

void netdev_local_mask_update(net_device *dev) {
  u8 mask[MAX_ADDR_LEN] = {};
  netdev_adjacency *adj;
  list_for_each_entry (adj, &dev->adj_list.upper, list)
    netdev_local_mask_accumulate(dev, adj->dev, mask);
  memcpy(dev->local_addr_mask, mask, dev->addr_len < MAX_ADDR_LEN ? dev->addr_len : MAX_ADDR_LEN);
  // The devices below compare their addresses with this one's too.
  list_for_each_entry (adj, &dev->adj_list.lower, list)
    netdev_local_mask_update(adj->dev);
}

void netdev_adjacent_links_rename(net_device *dev, const char *oldname) {
  netdev_adjacency *adj;
  // A failed /sys call leaves a stale link name, never a broken device.
  list_for_each_entry (adj, &dev->adj_list.upper, list) {
    adjacent_sysfs_del(adj->dev, oldname, false);
    (void)adjacent_sysfs_add(adj->dev, dev, false);
  }
  list_for_each_entry (adj, &dev->adj_list.lower, list) {
    adjacent_sysfs_del(adj->dev, oldname, true);
    (void)adjacent_sysfs_add(adj->dev, dev, true);
  }
}
