// The distributed-switch core: the registry of switch-chip drivers, the
// "dsa" platform driver that builds a switch tree from platform data or a
// device tree, the set-up of each switch, and the link poll.
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/dsa.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/mutex.h>
#include <veska/netdevice.h>
#include <veska/of.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/workqueue.h>

namespace {

constexpr const char *dsa_driver_version = "0.1";

// The registry: appended at the tail, probed in order.
DEFINE_MUTEX(dsa_switch_drivers_mutex);
LIST_HEAD(dsa_switch_drivers);

// Asks every registered driver in turn; the first name wins.
dsa_switch_driver *dsa_switch_probe(device *host_dev, int sw_addr, const char **name) {
  // The mutex is held across the probe callbacks, so a driver must not register or unregister from
  // within its probe().
  mutex_guard g(&dsa_switch_drivers_mutex);
  dsa_switch_driver *drv;
  list_for_each_entry (drv, &dsa_switch_drivers, list) {
    const char *found = drv->probe(host_dev, sw_addr);
    if (found) {
      *name = found;
      return drv;
    }
  }
  return nullptr;
}

// Builds one switch of the tree: finds its driver, sorts the ports by name, lets the driver set up
// the chip, then registers the MII bus and creates the port devices. On failure it returns null
// with the reason in *errp. The devm allocations belong to parent, so the error paths do not free
// them.
dsa_chip *dsa_switch_setup(dsa_tree *dst, int index, device *parent, device *host_dev, long *errp) {
  dsa_chip_config *pd = dst->pd->chip + index;
  net_device *master = dst->master_netdev;
  const char *name = nullptr;
  dsa_switch_driver *drv = dsa_switch_probe(host_dev, pd->sw_addr, &name);
  if (!drv) {
    netdev_err(master, "[%d]: could not detect attached switch\n", index);
    *errp = -EINVAL;
    return nullptr;
  }
  netdev_info(master, "[%d]: detected a %s switch\n", index, name);

  // One zeroed block holds the dsa_chip and, in addition, drv->priv_size bytes for the driver.
  dsa_chip *ds = (dsa_chip *)devm_kzalloc(parent, sizeof(dsa_chip) + drv->priv_size, GFP_KERNEL);
  if (!ds) {
    *errp = -ENOMEM;
    return nullptr;
  }
  ds->dst = dst;
  ds->index = index;
  ds->pd = pd;
  ds->drv = drv;
  ds->tag_protocol = drv->tag_protocol;
  ds->master_dev = host_dev;

  bool valid_name_found = false;
  for (int i = 0; i < DSA_MAX_PORTS; i++) {
    const char *port_name = pd->port_names[i];
    if (!port_name) continue;
    if (!strcmp(port_name, "cpu")) {
      // The tree has one CPU port across all its switches; -1 means that none has been found so
      // far.
      if (dst->cpu_switch != -1) {
        netdev_err(master, "multiple cpu ports?!\n");
        *errp = -EINVAL;
        return nullptr;
      }
      dst->cpu_switch = (s8)index;
      dst->cpu_port = (s8)i;
    } else if (!strcmp(port_name, "dsa")) {
      ds->dsa_port_mask |= 1u << i;
    } else {
      ds->phys_port_mask |= 1u << i;
    }
    valid_name_found = true;
  }
  // A switch without any named port is refused, which includes a device-tree chip whose node was
  // skipped during parsing.
  if (!valid_name_found) {
    *errp = -EINVAL;
    return nullptr;
  }
  ds->phys_mii_mask = ds->phys_port_mask;

  // The switch with the CPU port decides the tag format for the whole tree. With
  // DSA_TAG_PROTO_NONE dst->rcv is not set, and netdev_uses_dsa() then answers false.
  if (dst->cpu_switch == index) {
    switch (ds->tag_protocol) {
      case DSA_TAG_PROTO_TRAILER:
        dst->rcv = dsa_trailer_rcv;
        break;
      case DSA_TAG_PROTO_NONE:
        break;
      default:
        *errp = -ENOPROTOOPT;
        return nullptr;
    }
    dst->tag_protocol = ds->tag_protocol;
  }

  int ret = drv->setup(ds);
  if (ret < 0) {
    *errp = ret;
    return nullptr;
  }
  ret = drv->set_addr(ds, master->dev_addr);
  if (ret < 0) {
    *errp = ret;
    return nullptr;
  }

  ds->slave_mii_bus = devm_mdiobus_alloc_size(parent, 0);
  if (!ds->slave_mii_bus) {
    *errp = -ENOMEM;
    return nullptr;
  }
  dsa_port_mii_bus_setup(ds);
  ret = mdiobus_register(ds->slave_mii_bus);
  if (ret < 0) {
    *errp = ret;
    return nullptr;
  }

  for (int i = 0; i < DSA_MAX_PORTS; i++) {
    if (!(ds->phys_port_mask & (1u << i))) continue;
    // A port that fails is only logged; the switch goes on with the others.
    ret = dsa_port_create(ds, parent, i, pd->port_names[i]);
    if (ret < 0)
      netdev_err(master, "[%d]: can't create dsa slave device for port %d(%s): %d\n", index, i,
                 pd->port_names[i], ret);
  }
  return ds;
}

void dsa_switch_destroy(dsa_chip *ds) {
  for (int i = 0; i < DSA_MAX_PORTS; i++) {
    net_device *slave = ds->ports[i];
    if (!slave) continue;
    auto *p = (dsa_port_priv *)netdev_priv(slave);
    // p lies inside the net_device, so free_netdev() must come last. The device is unregistered
    // before it loses its PHY, and the MII bus goes only after all ports.
    unregister_netdev(slave);
    if (p->phy) phy_disconnect(p->phy);
    ds->ports[i] = nullptr;
    free_netdev(slave);
  }
  mdiobus_unregister(ds->slave_mii_bus);
}

// ---- Link polling ----

void dsa_link_poll_run(work_item *work) {
  // The timer only queues this work, and the work arms the timer again at its end, so polls come
  // about a second apart. poll_link() thus runs in process context, where it may sleep.
  dsa_tree *dst = container_of(work, dsa_tree, link_poll_work);
  for (int i = 0; i < DSA_MAX_SWITCHES; i++) {
    dsa_chip *ds = dst->ds[i];
    if (ds && ds->drv->poll_link) ds->drv->poll_link(ds);
  }
  mod_timer(&dst->link_poll_timer, round_jiffies(jiffies + HZ));
}

void dsa_link_poll_timer_fire(unsigned long data) {
  auto *dst = (dsa_tree *)data;
  schedule_work(&dst->link_poll_work);
}

// ---- Device-tree configuration ----

int dev_is_mdio_bus(device *dev, void *) { return mdio_is_bus_device(dev); }
int dev_is_net_class(device *dev, void *) { return dev->class_ && !strcmp(dev->class_->name, "net"); }

net_device *dev_to_net_device(device *dev) {
  // Both branches yield a device reference. It is exchanged for one on the net_device, which the
  // caller must drop with dev_put().
  device *d = dev_is_net_class(dev, nullptr) ? get_device(dev) : device_find_child(dev, nullptr, dev_is_net_class);
  if (!d) return nullptr;
  net_device *nd = container_of(d, net_device, dev);
  dev_hold(nd);
  put_device(d);
  return nd;
}

// Also serves half-filled data after a failed parse: chips not reached are still zeroed, so
// kfree() gets null and host_dev is tested. pd itself is left to the caller.
void dsa_of_free_platform_data(dsa_config *pd) {
  for (u32 i = 0; i < pd->nr_chips; i++) {
    for (int port = 0; port < DSA_MAX_PORTS; port++) {
      kfree(pd->chip[i].port_names[port]);
      pd->chip[i].port_names[port] = nullptr;
    }
    kfree(pd->chip[i].rtable);
    if (pd->chip[i].host_dev) put_device(pd->chip[i].host_dev);
  }
  kfree(pd->chip);
}

int dsa_of_setup_routing_table(dsa_config *pd, dsa_chip_config *cd, int chip_index, int port_index,
                               device_node *link) {
  // link is a port node of another switch, so its parent is that switch. The second cell of the
  // parent's "reg" is its index in the tree: with cells 16 and 1 there and port_index 5, rtable[1]
  // becomes 5.
  device_node *parent_sw = of_get_parent(link);
  int len;
  const u32 *reg = (const u32 *)of_get_property(parent_sw, "reg", &len);
  if (!reg || len != 8) return -EINVAL;
  u32 link_sw_addr = be32_to_cpu(be32{reg[1]});
  if (link_sw_addr >= pd->nr_chips) return -EINVAL;
  if (!cd->rtable) {
    cd->rtable = (s8 *)kmalloc(pd->nr_chips, GFP_KERNEL);
    if (!cd->rtable) return -ENOMEM;
    // -1 marks a switch to which no port leads. Later links of the same chip add to this table,
    // which is freed with the platform data.
    memset(cd->rtable, -1, pd->nr_chips);
  }
  cd->rtable[link_sw_addr] = (s8)port_index;
  return 0;
}

// Turns the device-tree node into a dsa_config stored in dev->platform_data. A bus or network
// device that is named but not found gives -EPROBE_DEFER, since its driver may bind later; a
// missing phandle gives -EINVAL. On success the data keeps a reference to the network device and
// one to each chip's bus, dropped by dsa_config_release().
int dsa_of_probe(device *dev) {
  device_node *np = dev->of_node;
  device_node *mdio = of_parse_phandle(np, "dsa,mii-bus", 0);
  if (!mdio) return -EINVAL;
  mii_bus *mdio_bus = of_mdio_find_bus(mdio);
  if (!mdio_bus) return -EPROBE_DEFER;
  int ret;
  dsa_config *pd = nullptr;
  device_node *ethernet = of_parse_phandle(np, "dsa,ethernet", 0);
  net_device *ethernet_dev = nullptr;
  if (!ethernet) {
    ret = -EINVAL;
    goto out_put_mdio;
  }
  ethernet_dev = of_find_net_device_by_node(ethernet);
  if (!ethernet_dev) {
    ret = -EPROBE_DEFER;
    goto out_put_mdio;
  }
  pd = (dsa_config *)kzalloc(sizeof(*pd), GFP_KERNEL);
  if (!pd) {
    ret = -ENOMEM;
    goto out_put_ethernet;
  }
  dev->platform_data = pd;
  pd->of_netdev = ethernet_dev;
  {
    u32 nr = 0;
    device_node *child;
    for_each_available_child_of_node(np, child) nr++;
    // Children beyond DSA_MAX_SWITCHES are ignored; the parse loop stops at the same bound and so
    // stays inside the array.
    pd->nr_chips = nr > DSA_MAX_SWITCHES ? DSA_MAX_SWITCHES : nr;
  }
  pd->chip = (dsa_chip_config *)kzalloc(pd->nr_chips * sizeof(dsa_chip_config), GFP_KERNEL);
  if (!pd->chip) {
    ret = -ENOMEM;
    goto out_free;
  }
  {
    int chip_index = -1;
    device_node *child;
    for_each_available_child_of_node(np, child) {
      chip_index++;
      if ((u32)chip_index >= pd->nr_chips) break;
      dsa_chip_config *cd = &pd->chip[chip_index];
      cd->of_node = child;
      // Taken before the node is checked: a chip skipped below keeps its slot and this reference,
      // which dsa_of_free_platform_data() drops.
      cd->host_dev = get_device(&mdio_bus->dev);
      int len;
      const u32 *sw_addr = (const u32 *)of_get_property(child, "reg", &len);
      if (!sw_addr || len < 4) continue;
      cd->sw_addr = (int)be32_to_cpu(be32{*sw_addr});
      if (cd->sw_addr >= PHY_MAX_ADDR) continue;
      u32 eeprom_len;
      if (!of_property_read_u32(child, "eeprom-length", &eeprom_len)) cd->eeprom_len = (int)eeprom_len;
      device_node *mdio2 = of_parse_phandle(child, "mii-bus", 0);
      if (mdio2) {
        mii_bus *bus2 = of_mdio_find_bus(mdio2);
        if (!bus2) {
          ret = -EPROBE_DEFER;
          goto out_free_chip;
        }
        // The chip's own "mii-bus" replaces the common one, so the reference to the common one is
        // dropped.
        put_device(cd->host_dev);
        cd->host_dev = &bus2->dev;  // of_mdio_find_bus gave us its reference
      }
      device_node *port;
      for_each_available_child_of_node(child, port) {
        const u32 *port_reg = (const u32 *)of_get_property(port, "reg", &len);
        if (!port_reg || len < 4) continue;
        u32 port_index = be32_to_cpu(be32{*port_reg});
        if (port_index >= DSA_MAX_PORTS) break;
        const char *port_name = (const char *)of_get_property(port, "label", nullptr);
        if (!port_name) continue;
        cd->port_dn[port_index] = port;
        // A copy, because dsa_of_free_platform_data() frees the names.
        cd->port_names[port_index] = kstrdup(port_name, GFP_KERNEL);
        if (!cd->port_names[port_index]) {
          ret = -ENOMEM;
          goto out_free_chip;
        }
        for (int link_index = 0;; link_index++) {
          device_node *link = of_parse_phandle(port, "link", link_index);
          if (!link) break;
          // Only links between switches need routes, and a single switch has none.
          if (!strcmp(port_name, "dsa") && pd->nr_chips > 1) {
            ret = dsa_of_setup_routing_table(pd, cd, chip_index, (int)port_index, link);
            if (ret) goto out_free_chip;
          }
        }
      }
    }
  }
  // The chips hold their own references to the bus.
  put_device(&mdio_bus->dev);
  return 0;

// Each label undoes what was done before its jump and falls through to the next, in reverse order
// of acquisition. platform_data is cleared so that it does not point at the freed block.
out_free_chip:
  dsa_of_free_platform_data(pd);
out_free:
  kfree(pd);
  dev->platform_data = nullptr;
out_put_ethernet:
  dev_put(ethernet_dev);
out_put_mdio:
  put_device(&mdio_bus->dev);
  return ret;
}

void dsa_config_release(device *dev) {
  auto *pd = (dsa_config *)dev->platform_data;
  // Without a device-tree node the data came with the platform device and is not freed here.
  if (!dev->of_node || !pd) return;
  dsa_of_free_platform_data(pd);
  dev_put(pd->of_netdev);
  kfree(pd);
  dev->platform_data = nullptr;
}

void dsa_setup_dst(dsa_tree *dst, net_device *dev, device *parent, dsa_config *pd) {
  int probed = 0;
  dst->pd = pd;
  dst->master_netdev = dev;
  dst->cpu_switch = -1;
  dst->cpu_port = -1;
  for (u32 i = 0; i < pd->nr_chips; i++) {
    long err = 0;
    // A failed switch leaves a null slot and the loop goes on; one working switch is enough to
    // publish the tree.
    dsa_chip *ds = dsa_switch_setup(dst, (int)i, parent, pd->chip[i].host_dev, &err);
    if (!ds) {
      netdev_err(dev, "[%u]: couldn't create dsa switch instance (error %ld)\n", i, err);
      continue;
    }
    dst->ds[i] = ds;
    if (ds->drv->poll_link) dst->link_poll_needed = true;
    ++probed;
  }
  // dsa_ptr stays null here, which tells dsa_platform_probe() that no switch was set up.
  if (!probed) return;
  // The receive path reads dev->dsa_ptr without a lock: it must see a
  // complete tree.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  dev->dsa_ptr = dst;
  if (dst->link_poll_needed) {
    INIT_WORK(&dst->link_poll_work, dsa_link_poll_run);
    setup_timer(&dst->link_poll_timer, dsa_link_poll_timer_fire, (unsigned long)dst);
    mod_timer(&dst->link_poll_timer, round_jiffies(jiffies + HZ));
  }
}

bool dsa_version_printed;

int dsa_platform_probe(platform_device *pdev) {
  if (!dsa_version_printed) {
    dsa_version_printed = true;
    pr_notice("Distributed Switch Architecture driver version %s\n", dsa_driver_version);
  }
  int ret;
  if (pdev->dev.of_node) {
    ret = dsa_of_probe(&pdev->dev);
    if (ret) return ret;
  }
  auto *pd = (dsa_config *)pdev->dev.platform_data;
  net_device *dev;
  dsa_tree *dst;
  if (!pd || (!pd->netdev && !pd->of_netdev)) {
    ret = -EINVAL;
    goto out;
  }
  if (pd->of_netdev) {
    dev = pd->of_netdev;
    // This second reference belongs to the tree; the one in pd->of_netdev is dropped separately by
    // dsa_config_release().
    dev_hold(dev);
  } else {
    dev = dev_to_net_device(pd->netdev);
  }
  if (!dev) {
    ret = -EPROBE_DEFER;
    goto out;
  }
  // A network device can be the master of one tree only.
  if (dev->dsa_ptr) {
    dev_put(dev);
    ret = -EEXIST;
    goto out;
  }
  dst = (dsa_tree *)devm_kzalloc(&pdev->dev, sizeof(*dst), GFP_KERNEL);
  if (!dst) {
    dev_put(dev);
    ret = -ENOMEM;
    goto out;
  }
  platform_set_drvdata(pdev, dst);
  dsa_setup_dst(dst, dev, &pdev->dev, pd);
  if (!dev->dsa_ptr) {
    // No switch answered yet: try again when more devices are bound.
    dev_put(dev);
    ret = -EPROBE_DEFER;
    goto out;
  }
  return 0;
out:
  dsa_config_release(&pdev->dev);
  return ret;
}

int dsa_platform_remove(platform_device *pdev) {
  auto *dst = (dsa_tree *)platform_get_drvdata(pdev);
  if (dst->link_poll_needed) del_timer_sync(&dst->link_poll_timer);
  if (dst->link_poll_needed) cancel_work_sync(&dst->link_poll_work);
  for (int i = 0; i < DSA_MAX_SWITCHES; i++)
    if (dst->ds[i]) dsa_switch_destroy(dst->ds[i]);
  dst->master_netdev->dsa_ptr = nullptr;
  // Waits for receivers that may have loaded the old dsa_ptr. The tree is devm memory, released
  // after this function returns, so none of them may still be using it then.
  synchronize_net();
  dev_put(dst->master_netdev);
  dsa_config_release(&pdev->dev);
  return 0;
}

void dsa_platform_shutdown(platform_device *) {}

// Takes over skb: it is freed if the device has no tree, otherwise handed to the tag parser chosen
// in dsa_switch_setup().
int dsa_tag_rcv_dispatch(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
  auto *dst = (dsa_tree *)dev->dsa_ptr;
  if (unlikely(!dst)) {
    kfree_skb(skb);
    return 0;
  }
  return dst->rcv(skb, dev, pt, orig_dev);
}

packet_handler dsa_pack_type = {.type = cpu_to_be16(ETH_P_XDSA), .dev = nullptr, .func = dsa_tag_rcv_dispatch,
                                .id_match = nullptr, .af_packet_priv = nullptr, .list = {}};

int dsa_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (dsa_port_dev_check(dev)) dsa_port_netdev_event(event, dev, ptr);
  return NOTIFY_DONE;
}

notifier_block dsa_netdevice_nb = {.notifier_call = dsa_netdev_event};

const of_match_entry dsa_of_match_table[] = {
    {.compatible = "brcm,bcm7445-switch-v4.0"},
    {.compatible = "marvell,dsa"},
    {},
};

platform_driver dsa_driver = {
    .probe = dsa_platform_probe,
    .remove = dsa_platform_remove,
    .shutdown = dsa_platform_shutdown,
    .driver = {.name = "dsa", .of_match_table = dsa_of_match_table},
};

int __init dsa_module_init() {
  // A notifier that fails to register is only logged; the driver registration decides the result.
  if (register_netdevice_notifier(&dsa_netdevice_nb)) pr_err("dsa: cannot register the device notifier\n");
  int rc = platform_driver_register(&dsa_driver);
  if (rc) return rc;
  dev_add_pack(&dsa_pack_type);
  return 0;
}

}  // namespace

void register_switch_driver(dsa_switch_driver *drv) {
  mutex_guard g(&dsa_switch_drivers_mutex);
  list_add_tail(&drv->list, &dsa_switch_drivers);
}

// Waits for a probe in progress but detaches no tree: each dsa_chip keeps its drv pointer, so drv
// must outlive the switches that use it.
void unregister_switch_driver(dsa_switch_driver *drv) {
  mutex_guard g(&dsa_switch_drivers_mutex);
  list_del_init(&drv->list);
}

// Returns dev itself if it is a bus, otherwise a child that is one, or null. The reference from
// device_find_child() is dropped before returning, so the caller gets a pointer without one.
mii_bus *dsa_host_dev_to_mii_bus(device *dev) {
  if (!dev) return nullptr;
  if (mdio_is_bus_device(dev)) return to_mii_bus(dev);
  device *d = device_find_child(dev, nullptr, dev_is_mdio_bus);
  if (!d) return nullptr;
  put_device(d);
  return to_mii_bus(d);
}

bool netdev_uses_dsa(const net_device *dev) {
  auto *dst = (const dsa_tree *)dev->dsa_ptr;
  return dst && dst->rcv;
}

device_initcall(dsa_module_init);
