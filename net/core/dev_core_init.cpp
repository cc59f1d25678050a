// Start-up of the device core, the legacy "netdev=" and "ether=" settings
// table, and what a namespace's devices go through when it is dismantled.
#include <veska/bug.h>
#include <veska/cmdline.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/wait.h>

#include "dev_internal.h"

netdev_boot_setup netdev_boot_table[NETDEV_BOOT_SETUP_MAX];

static bool boot_slot_free(const netdev_boot_setup *s) { return s->name[0] == '\0' || s->name[0] == ' '; }

int netdev_boot_option(char *str) {
  int ints[5];
  str = get_options(str, 5, ints);
  if (!str || !*str) return 0;
  ifmap map = {};
  if (ints[0] > 0) map.irq = (u8)ints[1];
  if (ints[0] > 1) map.base_addr = (u16)ints[2];
  if (ints[0] > 2) map.mem_start = (u32)ints[3];
  if (ints[0] > 3) map.mem_end = (u32)ints[4];
  for (auto &s : netdev_boot_table) {
    if (!boot_slot_free(&s)) continue;
    memset(s.name, 0, sizeof(s.name));
    strlcpy(s.name, str, IFNAMSIZ);
    s.map = map;
    return 1;
  }
  return 0;
}

int netdev_boot_setup_check(net_device *dev) {
  for (auto &s : netdev_boot_table) {
    if (boot_slot_free(&s) || strcmp(dev->name, s.name)) continue;
    dev->irq = s.map.irq;
    dev->base_addr = s.map.base_addr;
    dev->mem_start = s.map.mem_start;
    dev->mem_end = s.map.mem_end;
    return 1;
  }
  return 0;
}

unsigned long netdev_boot_base_lookup(const char *prefix, int unit) {
  char name[IFNAMSIZ];
  snprintf(name, sizeof(name), "%s%d", prefix, unit);
  if (__dev_get_by_name(&init_net, name)) return 1;
  for (auto &s : netdev_boot_table)
    if (!strcmp(name, s.name)) return s.map.base_addr;
  return 0;
}

static int netdev_ns_init(net_namespace *net) {
  if (net != &init_net) INIT_LIST_HEAD(&net->dev_base_head);
  return netdev_hash_alloc(net);
}

static void netdev_ns_exit(net_namespace *net) {
  kfree(net->dev_name_head);
  kfree(net->dev_index_head);
  net->dev_name_head = net->dev_index_head = nullptr;
}

static pernet_ops netdev_ns_ops = {
    .list = {}, .init = netdev_ns_init, .exit = netdev_ns_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

static void default_device_exit(net_namespace *net) {
  rtnl_guard g;
  net_device *dev, *tmp;
  for_each_netdev_safe (net, dev, tmp) {
    if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->rtnl_link_ops) continue;
    char fb_name[IFNAMSIZ];
    snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
    int err = dev_change_net_namespace(dev, &init_net, fb_name);
    if (err) {
      pr_emerg("%s: failed to move %s to init_net: %d\n", "default_device_exit", dev->name, err);
      BUG();
    }
  }
}

// Takes the lock once no namespace of the list has devices on their way
// out, so the batch below never races an unfinished unregistration.
static void rtnl_lock_unregistering_wait(list_head *net_list) {
  for (;;) {
    rtnl_lock();
    bool unregistering = false;
    net_namespace *net;
    list_for_each_entry (net, net_list, exit_list)
      if (net->dev_unreg_count > 0) unregistering = true;
    if (!unregistering) return;
    rtnl_mutex_release();
    wait_event(netdev_unregistering_wq, net->dev_unreg_count == 0);
  }
}

static void default_device_exit_all(list_head *net_list) {
  rtnl_lock_unregistering_wait(net_list);
  LIST_HEAD(dev_kill_list);
  net_namespace *net;
  list_for_each_entry (net, net_list, exit_list) {
    net_device *dev;
    list_for_each_entry_reverse (dev, &net->dev_base_head, dev_list) unregister_netdevice_queue(dev, &dev_kill_list);
  }
  unregister_netdevice_many(&dev_kill_list);
  rtnl_unlock();
}

static pernet_ops default_device_ops = {.list = {},
                                        .init = nullptr,
                                        .exit = default_device_exit,
                                        .exit_batch = default_device_exit_all,
                                        .id = nullptr,
                                        .size = 0};


static void netdev_tx_softirq_handler(softirq_action *) { netdev_tx_softirq(); }

int netdev_core_init() {
  BUG_ON(!dev_boot_phase);
  if (dev_proc_register()) return -ENOMEM;
  if (netdev_kobject_init()) return -ENOMEM;
  INIT_LIST_HEAD(&ptype_all);
  for (auto &h : ptype_base) INIT_LIST_HEAD(&h);
  if (register_pernet_subsys(&netdev_ns_ops)) return -ENOMEM;
  skb_queue_head_init(&softnet.input_pkt_queue);
  skb_queue_head_init(&softnet.process_queue);
  INIT_LIST_HEAD(&softnet.poll_list);
  softnet.output_queue = nullptr;
  softnet.output_queue_tailp = &softnet.output_queue;
  if (netdev_rx_core_init()) return -ENOMEM;
  dev_boot_phase = 0;
  if (loopback_net_register()) return -ENOMEM;
  if (register_pernet_device(&default_device_ops)) return -ENOMEM;
  softirq_set_handler(NET_TX_SOFTIRQ, netdev_tx_softirq_handler);
  softirq_set_handler(NET_RX_SOFTIRQ, netdev_rx_softirq);
  if (dst_notifier_init()) return -ENOMEM;
  return 0;
}
subsys_initcall(netdev_core_init);
