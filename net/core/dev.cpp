// Network-device records: allocation, registration, the two-step
// unregistration and release.
//
// Unregistration takes a device out of the lists under the routing-netlink
// lock and puts it on `net_todo_list`; the final stage runs when the lock is
// released, because waiting for the last reference must not hold the lock a
// reference holder may need to let go.
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/rcupdate.h>
#include <veska/rcupdate_wait.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <veska/wait.h>

#include "dev_internal.h"

// Takes a network device from allocation through registration and unregistration to the release of
// its memory, with reg_state recording the stage and guarding each step. Registration makes the
// device visible and takes one reference; rollback hides it, waits for readers, tears it down and
// drops that reference. Unregistered devices then wait on net_todo_list until
// netdev_finish_unregister, entered with the routing-netlink lock held, drops the lock and waits
// for the remaining references. Memory goes back directly for a record that was never registered,
// and otherwise with the last reference to its embedded device node.
void synchronize_net() { synchronize_sched(); }

// Must be cleared before the first registration: register_netdevice and netdev_rollback_many both
// stop the kernel while it is nonzero.
int dev_boot_phase = 1;
// Filled and emptied under the routing-netlink lock.
static LIST_HEAD(net_todo_list);
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

static void *netdev_zalloc(size_t size) {
  // Large records may find no contiguous pages, so virtually mapped memory is the fallback and the
  // failure of the first try stays silent. Either source may have been used, hence kvfree for
  // everything allocated here.
  void *p = kzalloc(size, GFP_KERNEL | __GFP_NOWARN | gfp_repeat);
  return p ? p : vzalloc(size);
}

// The record may start some bytes into its allocation; padded leads back to the address the
// allocator returned.
static void netdev_free_memory(net_device *dev) { kvfree((char *)dev - dev->padded); }

// The embedded device's last reference frees the memory of a record that
// free_netdev has released.
static void netdev_device_release(device *d) {
  net_device *dev = container_of(d, net_device, dev);
  netdev_free_memory(dev);
}

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, u8 name_assign_type,
                             void (*setup)(net_device *dev), unsigned txqs, unsigned rxqs) {
  BUG_ON(strlen(name) >= IFNAMSIZ);
  if (txqs < 1) {
    pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
    return nullptr;
  }
  if (rxqs < 1) {
    pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
    return nullptr;
  }
  size_t alloc_size = sizeof(net_device);
  // The private area starts at an aligned offset after the record. The extra NETDEV_ALIGN - 1
  // bytes added next leave room to shift the whole record up to an aligned address.
  if (sizeof_priv) alloc_size = ((alloc_size + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1)) + sizeof_priv;
  alloc_size += NETDEV_ALIGN - 1;
  char *p = (char *)netdev_zalloc(alloc_size);
  if (!p) return nullptr;
  // With an alignment of 32, for example, an allocation at 0x1010 puts the record at 0x1020 and
  // padded becomes 16.
  auto *dev = (net_device *)(((uintptr_t)p + NETDEV_ALIGN - 1) & ~(uintptr_t)(NETDEV_ALIGN - 1));
  dev->padded = (u16)((char *)dev - p);

  dev->pcpu_refcnt = netdev_refcnt_alloc();
  if (!dev->pcpu_refcnt) {
    kvfree(p);
    return nullptr;
  }
  if (dev_addr_init(dev)) {
    kfree(dev->pcpu_refcnt);
    kvfree(p);
    return nullptr;
  }
  dev_uc_init(dev);
  dev_mc_init(dev);

  dev->gso_max_size = 65536;
  dev->gso_max_segs = 65535;
  dev->gso_min_segs = 0;
  INIT_LIST_HEAD(&dev->napi_list);
  INIT_LIST_HEAD(&dev->unreg_list);
  INIT_LIST_HEAD(&dev->close_list);
  INIT_LIST_HEAD(&dev->link_watch_list);
  INIT_LIST_HEAD(&dev->adj_list.upper);
  INIT_LIST_HEAD(&dev->adj_list.lower);
  INIT_LIST_HEAD(&dev->all_adj_list.upper);
  INIT_LIST_HEAD(&dev->all_adj_list.lower);
  INIT_LIST_HEAD(&dev->ptype_all);
  INIT_LIST_HEAD(&dev->ptype_specific);
  INIT_LIST_HEAD(&dev->dev_list);
  INIT_LIST_HEAD(&dev->todo_list);
  dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
  // Runs after the defaults above, so it can override them, and before the queues exist, so it
  // must not touch _tx or _rx.
  setup(dev);

  // A setup that leaves the length at zero marks a device without a queue. The length still
  // becomes 1, so later users of the value do not meet a zero.
  if (!dev->tx_queue_len) {
    dev->priv_flags |= IFF_NO_QUEUE;
    dev->tx_queue_len = 1;
  }

  dev->num_tx_queues = dev->real_num_tx_queues = txqs;
  // The limit is tested before the multiplication. On failure the zeroed record still has null
  // queue pointers, which free_netdev accepts.
  if (txqs > 65535 || !(dev->_tx = (netdev_tx_queue *)netdev_zalloc(txqs * sizeof(netdev_tx_queue))))
    goto free_all;
  for (unsigned i = 0; i < txqs; i++) {
    netdev_tx_queue *q = &dev->_tx[i];
    q->xmit_lock_owner = -1;
    q->dev = dev;
    dql_init(&q->dql, HZ);
  }
  dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
  // A count from a link message: bounded like the transmit queues', so the
  // size cannot wrap to a small allocation.
  if (rxqs > 65535 ||
      !(dev->_rx = (netdev_rx_queue_record *)netdev_zalloc(rxqs * sizeof(netdev_rx_queue_record))))
    goto free_all;
  for (unsigned i = 0; i < rxqs; i++) dev->_rx[i].dev = dev;

  // Fits because the length was checked on entry.
  strcpy(dev->name, name);
  dev->name_assign_type = name_assign_type;
  dev->group = 0;
  if (!dev->ethtool_ops) dev->ethtool_ops = &default_ethtool_ops;
  return dev;

free_all:
  free_netdev(dev);
  return nullptr;
}

// Also serves the failure path of alloc_netdev_mqs, so it copes with a partly built record.
// Callers must not use the record afterwards, even where its memory outlives the call.
void free_netdev(net_device *dev) {
  kvfree(dev->_tx);
  dev->_tx = nullptr;
  kvfree(dev->_rx);
  dev->_rx = nullptr;
  kfree(dev->ingress_queue);
  dev->ingress_queue = nullptr;
  dev_addr_flush(dev);
  // Ends only because netif_napi_del takes each context off this list.
  while (!list_empty(&dev->napi_list)) {
    napi_context *n = list_first_entry(&dev->napi_list, napi_context, dev_list);
    netif_napi_del(n);
  }
  kfree(dev->pcpu_refcnt);
  dev->pcpu_refcnt = nullptr;

  // Without registration there is no initialized device node to count references, so the memory is
  // freed at once.
  if (dev->reg_state == NETREG_UNINITIALIZED) {
    netdev_free_memory(dev);
    return;
  }
  BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
  // Set before the put, which may free the record.
  dev->reg_state = NETREG_RELEASED;
  put_device(&dev->dev);
}

static void netdev_uninit(net_device *dev) {
  if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
}

// Searches upwards from the last index handed out: if that was 7 and 8 is in use, it returns 9 and
// remembers it. Zero is skipped because register_netdevice reads it as "not chosen yet".
static int netdev_pick_ifindex(net_namespace *net) {
  int ifindex = net->ifindex;
  for (;;) {
    if (++ifindex <= 0) ifindex = 1;
    if (!__dev_get_by_index(net, ifindex)) return net->ifindex = ifindex;
  }
}

// The caller holds the routing-netlink lock and keeps ownership of the record on failure. Errors
// after ndo_init has succeeded go through err_uninit to undo it, until the device is listed; from
// then on a full rollback is needed.
int register_netdevice(net_device *dev) {
  net_namespace *net = dev_net(dev);
  BUG_ON(dev_boot_phase);
  ASSERT_RTNL();
  BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);

  int ret = dev_name_validate_assign(net, dev, dev->name);
  if (ret < 0) return ret;

  if (dev->netdev_ops->ndo_init) {
    ret = dev->netdev_ops->ndo_init(dev);
    // A failed ndo_init gets no ndo_uninit call. A positive result is turned into -EIO, so callers
    // can rely on errors being negative.
    if (ret) return ret > 0 ? -EIO : ret;
  }

  if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
      (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
    WARN(1, "netdevice: %s%s\nBuggy VLAN acceleration in driver!\n", netdev_name(dev), netdev_reg_state(dev));
    ret = -EINVAL;
    goto err_uninit;
  }

  // An index set beforehand is a request for exactly that number and fails if it is taken.
  if (!dev->ifindex) {
    dev->ifindex = netdev_pick_ifindex(net);
  } else if (__dev_get_by_index(net, dev->ifindex)) {
    ret = -EBUSY;
    goto err_uninit;
  }

  dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO;
  dev->features |= NETIF_F_GSO | NETIF_F_GRO;
  dev->wanted_features = dev->features & dev->hw_features;
  // Added after wanted_features was computed, so it becomes changeable without being requested by
  // this step.
  if (!(dev->flags & IFF_LOOPBACK)) dev->hw_features |= NETIF_F_NOCACHE_COPY;
  dev->vlan_features |= NETIF_F_HIGHDMA;
  dev->hw_enc_features |= NETIF_F_SG;
  dev->mpls_features |= NETIF_F_SG;

  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
  if (ret) goto err_uninit;

  // The device node carries the record's memory from here on: its last
  // reference, not free_netdev, frees it.
  device_initialize(&dev->dev);
  dev->dev.release = netdev_device_release;
  ret = netdev_register_kobject(dev);
  if (ret) {
    // Nothing holds the node yet: the record goes back to the caller.
    dev->dev.release = nullptr;
    goto err_uninit;
  }

  dev->reg_state = NETREG_REGISTERED;
  (void)netdev_features_recompute(dev);
  dev->state |= 1ul << __LINK_STATE_PRESENT;
  linkwatch_dev_init(dev);
  dev_init_scheduler(dev);
  // The reference registration itself holds; netdev_rollback_many drops it at its very end.
  dev_hold(dev, NETDEV_HOLD_REGISTER);
  {
    bh_guard g;
    netdev_list_add(dev);
  }

  add_device_randomness(dev->dev_addr, dev->addr_len);
  if (dev->addr_assign_type == NET_ADDR_PERM) memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
  if (ret) {
    // The device is already listed, so it needs the whole teardown. It bypasses net_todo_list, and
    // the state is set by hand so that the caller can pass the record to free_netdev.
    netdev_rollback_one(dev);
    dev->reg_state = NETREG_UNREGISTERED;
    // The unregister event's handlers drop some of their references from
    // RCU callbacks (the IPv4 record's release, say), and the caller may
    // free the device as soon as this returns: those callbacks run first.
    rcu_barrier();
  }
  if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
    rtmsg_ifinfo(16, dev, ~0u, GFP_KERNEL);
  return ret;

err_uninit:
  netdev_uninit(dev);
  return ret;
}

int register_netdev(net_device *dev) {
  rtnl_guard g;
  return register_netdevice(dev);
}

// Works in passes over the whole batch, so that many devices share each grace period instead of
// waiting for one apiece. The caller holds the routing-netlink lock, and devices stay on the list
// for the caller's next step.
void netdev_rollback_many(list_head *head) {
  BUG_ON(dev_boot_phase);
  ASSERT_RTNL();
  net_device *dev, *tmp;
  list_for_each_entry_safe (dev, tmp, head, unreg_list) {
    if (dev->reg_state == NETREG_UNINITIALIZED) {
      pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
      WARN_ON(1);
      // A device that was never registered leaves the batch here, so the later passes do not tear
      // down what was never set up.
      list_del(&dev->unreg_list);
      continue;
    }
    dev->dismantle = true;
    BUG_ON(dev->reg_state != NETREG_REGISTERED);
  }

  LIST_HEAD(close_head);
  list_for_each_entry (dev, head, unreg_list) list_add_tail(&dev->close_list, &close_head);
  dev_close_many(&close_head, true);

  list_for_each_entry (dev, head, unreg_list) {
    ASSERT_RTNL();
    {
      bh_guard g;
      // New lookups stop finding the device from here. The synchronize_net after this loop waits
      // for readers that had already found it, before anything they use is dismantled.
      netdev_list_remove(dev);
    }
    dev->reg_state = NETREG_UNREGISTERING;
    backlog_flush_device(dev);
  }
  synchronize_net();

  list_for_each_entry (dev, head, unreg_list) {
    dev_shutdown(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    // Decided before ndo_uninit runs, while the message goes out after it, so what the driver
    // changes there cannot alter the choice.
    bool announce = !dev->rtnl_link_ops || dev->rtnl_link_state == 0;
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    netdev_uninit(dev);
    if (announce) rtmsg_ifinfo(17, dev, ~0u, GFP_KERNEL);
    WARN_ON(netdev_has_any_upper_dev(dev));
    netdev_unregister_kobject(dev);
  }
  // A second grace period covers readers that reached the device during the teardown, before the
  // registration's reference goes.
  synchronize_net();
  list_for_each_entry (dev, head, unreg_list) dev_put(dev, NETDEV_HOLD_REGISTER);
}

void netdev_rollback_one(net_device *dev) {
  LIST_HEAD(single);
  list_add(&dev->unreg_list, &single);
  netdev_rollback_many(&single);
  // Detaches the device from the list head in this stack frame, which would otherwise leave it
  // pointing into dead memory.
  list_del(&single);
}

static void net_todo_add(net_device *dev) {
  list_add_tail(&dev->todo_list, &net_todo_list);
  // Counts devices of this namespace still waiting for the final stage, which lowers it again.
  dev_net(dev)->dev_unreg_count++;
}

void unregister_netdevice_queue(net_device *dev, list_head *head) {
  ASSERT_RTNL();
  if (head) {
    // Only queues the device, which stays registered until the caller hands the list to
    // unregister_netdevice_many. Moving rather than adding makes it harmless if the device is on
    // such a list already.
    list_move_tail(&dev->unreg_list, head);
  } else {
    netdev_rollback_one(dev);
    net_todo_add(dev);
  }
}

void unregister_netdevice_many(list_head *head) {
  if (list_empty(head)) return;
  netdev_rollback_many(head);
  net_device *dev;
  list_for_each_entry (dev, head, unreg_list) net_todo_add(dev);
  list_del(head);
}

void unregister_netdev(net_device *dev) {
  rtnl_guard g;
  unregister_netdevice(dev);
}

// Returns at once if no reference is left. Otherwise it polls every 250 ms, repeats the unregister
// events after more than a second to prompt holders that missed them, and reports the holders
// after more than ten.
static void netdev_wait_allrefs(net_device *dev) {
  unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
  int refcnt = netdev_refcnt_read(dev);
  while (refcnt != 0) {
    if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
      rtnl_lock();
      call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
      rtnl_mutex_release();
      // Waits with the lock dropped for RCU callbacks that the handlers queued, as these may
      // release references, before the final event is sent.
      rcu_barrier();
      rtnl_lock();
      call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
      if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) linkwatch_run_all();
      rtnl_mutex_release();
      rebroadcast_time = jiffies;
    }
    msleep(250);
    refcnt = netdev_refcnt_read(dev);
    if (time_after(jiffies, warning_time + 10 * HZ)) {
      pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name, refcnt);
      netdev_holders_report(dev);
      warning_time = jiffies;
    }
  }
}

void netdev_finish_unregister() {
  LIST_HEAD(list);
  // Taking the entries onto a private list while the lock is held leaves each device to one
  // caller, and devices queued later to a later release of the lock.
  list_splice_init(&net_todo_list, &list);
  rtnl_mutex_release();
  // References dropped from RCU callbacks queued during unregistration are gone before the final
  // events.
  if (!list_empty(&list)) rcu_barrier();

  while (!list_empty(&list)) {
    net_device *dev = list_first_entry(&list, net_device, todo_list);
    list_del(&dev->todo_list);
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
    rtnl_mutex_release();
    if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
      pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
      dump_stack();
      continue;
    }
    // Must precede the destructor, since free_netdev accepts a registered device's record only in
    // this state.
    dev->reg_state = NETREG_UNREGISTERED;
    linkwatch_dev_forget(dev);
    netdev_wait_allrefs(dev);

    BUG_ON(netdev_refcnt_read(dev));
    // Every kind dropped what it took: a kind above zero with the total at
    // zero is a reference dropped under another kind's name.
    WARN_ON(!netdev_holders_balanced(dev));
    BUG_ON(!list_empty(&dev->ptype_all));
    BUG_ON(!list_empty(&dev->ptype_specific));
    WARN_ON(dev->ip_ptr);
    WARN_ON(dev->ip6_ptr);
    WARN_ON(dev->dn_ptr);

    // The destructor may call free_netdev: the node reference put at the end of this pass keeps
    // the record readable until then.
    if (dev->destructor) dev->destructor(dev);
    rtnl_lock();
    dev_net(dev)->dev_unreg_count--;
    rtnl_mutex_release();
    // The count is lowered first, so a woken waiter that checks it again sees the new value.
    wake_up(&netdev_unregistering_wq);
    kobject_put(&dev->dev.kobj);
  }
}

// Prepares caller-owned memory as a bare anchor for polling contexts. It has no reference counter,
// queues or name, and its state makes both register_netdevice and free_netdev stop the kernel if
// given it.
int init_dummy_netdev(net_device *dev) {
  memset(dev, 0, sizeof(net_device));
  dev->reg_state = NETREG_DUMMY;
  INIT_LIST_HEAD(&dev->napi_list);
  dev->state |= (1ul << __LINK_STATE_PRESENT) | (1ul << __LINK_STATE_START);
  return 0;
}

const ethtool_ops default_ethtool_ops = {};

void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops) {
  // The address of the empty default table tells whether a driver has set its own operations;
  // those are left alone.
  if (dev->ethtool_ops == &default_ethtool_ops) dev->ethtool_ops = ops;
}


// Callers must serialize this for a given device, because the test and the assignment are separate
// steps. The queue belongs to the device and is freed by free_netdev.
netdev_tx_queue *dev_ingress_queue_get_or_create(net_device *dev) {
  if (dev->ingress_queue) return dev->ingress_queue;
  auto *q = (netdev_tx_queue *)kzalloc(sizeof(netdev_tx_queue), GFP_KERNEL);
  if (!q) return nullptr;
  q->dev = dev;
  q->xmit_lock_owner = -1;
  dql_init(&q->dql, HZ);
  // Set before the queue is attached to the device, so it starts out with a valid discipline
  // rather than a null one.
  q->qdisc = q->qdisc_sleeping = &noop_qdisc;
  dev->ingress_queue = q;
  return q;
}

const char *netdev_driver_name(const net_device *dev) {
  const device *parent = dev->dev.parent;
  // A device with no parent, as a purely software one may be, or with a parent not bound to a
  // driver gets an empty string instead of null.
  if (!parent || !parent->driver) return "";
  return parent->driver->name;
}
