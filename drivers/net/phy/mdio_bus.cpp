// MDIO buses: allocation, registration with its scan of the 32 addresses,
// serialised register access, the bus type PHY devices live on, and the
// board-information list that hands platform data to PHYs by address.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/of.h>
#include <veska/phy.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

// Manages the life of a mii_bus and of the PHYs found on it, with bus->state deciding what
// unregistering and freeing may do. Registration resets the bus and calls mdiobus_scan for each
// unmasked address, which attaches a device-tree node and board data before it registers the PHY.
// Unregistering removes the PHYs and the device, after which mdiobus_free drops the reference that
// leads to the final kfree. Register access is serialised by a mutex in each bus, the board list
// by a global one.
LIST_HEAD(__mdio_board_list);
DEFINE_MUTEX(__mdio_board_lock);

extern const attribute_group *phy_dev_groups[];       // phy_device.cpp

namespace {

void mdiobus_release(device *d) {
  mii_bus *bus = to_mii_bus(d);
  kfree(bus);
}

class_ mdio_bus_class = {
    .name = "mdio_bus",
    .dev_release = mdiobus_release,
};

void devm_mdiobus_release(device *, void *res) { mdiobus_free(*(mii_bus **)res); }
int devm_mdiobus_match(device *, void *res, void *data) { return *(mii_bus **)res == data; }

}  // namespace

bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .dev_groups = phy_dev_groups,
    .match = mdio_bus_match,
};

bool mdio_is_bus_device(device *dev) { return dev && dev->class_ == &mdio_bus_class; }

// Private data shares the allocation and starts at the next 32-byte boundary: a structure of 100
// bytes would put it at 128. With size 0, priv stays null for the caller to set, as
// alloc_mdio_bitbang does.
mii_bus *mdiobus_alloc_size(size_t size) {
  size_t aligned = (sizeof(mii_bus) + 31) & ~(size_t)31;
  mii_bus *bus = (mii_bus *)kzalloc(aligned + size, GFP_KERNEL);
  if (!bus) return nullptr;
  if (size) bus->priv = (char *)bus + aligned;
  bus->state = MDIOBUS_ALLOCATED;
  return bus;
}

// The managed record holds just a pointer to the bus. It is added to the device last, once that
// pointer is valid, so a failed allocation leaves nothing attached to dev.
mii_bus *devm_mdiobus_alloc_size(device *dev, int sizeof_priv) {
  mii_bus **ptr = (mii_bus **)devres_alloc(devm_mdiobus_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  mii_bus *bus = mdiobus_alloc_size((size_t)sizeof_priv);
  if (!bus) {
    devres_free(ptr);
    return nullptr;
  }
  *ptr = bus;
  devres_add(dev, ptr);
  return bus;
}

// Releasing the record runs devm_mdiobus_release, which calls mdiobus_free. A nonzero result means
// that no record matched, and the bus is left as it was.
void devm_mdiobus_free(device *dev, mii_bus *bus) {
  int rc = devres_release(dev, devm_mdiobus_release, devm_mdiobus_match, bus);
  if (rc) pr_warn("mdio: bus %p is not a managed resource of %s\n", (void *)bus, dev_name(dev));
}

namespace {

// Gives the new PHY the device-tree child whose "reg" is its address.
void of_link_phy(mii_bus *bus, phy_device *phy) {
  device_node *np = bus->dev.of_node;
  if (phy->dev.of_node || !np) return;
  device_node *child;
  for_each_available_child_of_node(np, child) {
    u32 addr;
    if (of_property_read_u32(child, "reg", &addr)) {
      dev_err(&phy->dev, "%s has invalid PHY address\n", of_node_full_name(child));
      continue;
    }
    if (addr >= PHY_MAX_ADDR) {
      dev_err(&phy->dev, "%s PHY address %i is too large\n", of_node_full_name(child), (int)addr);
      continue;
    }
    if ((int)addr == phy->addr) {
      // The PHY takes its own reference; the put then drops the one held by the loop, which
      // leaving early would otherwise leak.
      phy->dev.of_node = of_node_get(child);
      of_node_put(child);
      return;
    }
  }
}

}  // namespace

// An error pointer makes __mdiobus_register give up the whole bus, while null lets it go on to the
// next address. A PHY that fails to register is freed and counts as null.
phy_device *mdiobus_scan(mii_bus *bus, int addr) {
  phy_device *phy = get_phy_device(bus, addr, false);
  if (IS_ERR(phy) || !phy) return phy;
  of_link_phy(bus, phy);
  {
    mutex_guard g(&__mdio_board_lock);
    mdio_board_entry *be;
    // There is no break, so if two entries name the same bus and address, the one registered later
    // wins.
    list_for_each_entry(be, &__mdio_board_list, list) {
      if (!strcmp(be->board_info.bus_id, bus->id) && be->board_info.phy_addr == addr)
        phy->dev.platform_data = (void *)be->board_info.platform_data;
    }
  }
  if (phy_device_register(phy)) {
    phy_device_free(phy);
    return nullptr;
  }
  return phy;
}

int __mdiobus_register(mii_bus *bus, module *owner) {
  if (!bus || !bus->name || !bus->read || !bus->write) return -EINVAL;
  bus->owner = owner;
  bus->dev.parent = bus->parent;
  bus->dev.class_ = &mdio_bus_class;
  bus->dev.groups = nullptr;
  dev_set_name(&bus->dev, "%s", bus->id);
  int err = device_register(&bus->dev);
  if (err) {
    pr_err("libphy: mii_bus %s failed to register\n", bus->id);
    put_device(&bus->dev);
    return -EINVAL;
  }
  mutex_init(&bus->mdio_lock);
  if (bus->reset) bus->reset(bus);
  for (int i = 0; i < PHY_MAX_ADDR; i++) {
    // A set bit skips its address: 0xfffffffe scans address 0 alone.
    if (bus->phy_mask & (1u << i)) continue;
    phy_device *phy = mdiobus_scan(bus, i);
    if (IS_ERR(phy)) {
      err = (int)PTR_ERR(phy);
      // The failing address yielded no PHY, so unwinding starts one below it.
      while (--i >= 0) {
        phy_device *p = bus->phy_map[i];
        if (p) {
          phy_device_remove(p);
          phy_device_free(p);
        }
      }
      device_del(&bus->dev);
      return err;
    }
  }
  bus->state = MDIOBUS_REGISTERED;
  pr_info("libphy: %s: probed\n", bus->name);
  return 0;
}

void mdiobus_unregister(mii_bus *bus) {
  if (bus->state != MDIOBUS_REGISTERED) return;
  bus->state = MDIOBUS_UNREGISTERED;
  for (int i = 0; i < PHY_MAX_ADDR; i++) {
    phy_device *p = bus->phy_map[i];
    if (p) {
      phy_device_remove(p);
      phy_device_free(p);
    }
  }
  device_del(&bus->dev);
}

void mdiobus_free(mii_bus *bus) {
  if (bus->state == MDIOBUS_ALLOCATED) {
    kfree(bus);
    return;
  }
  if (bus->state != MDIOBUS_UNREGISTERED) return;
  bus->state = MDIOBUS_RELEASED;
  // Others may still hold the device, so the memory goes in mdiobus_release, when the last
  // reference is dropped.
  put_device(&bus->dev);
}

// Waiting for the mutex may sleep, so this must not be called from interrupt context.
int mdiobus_read(mii_bus *bus, int addr, u32 regnum) {
  mutex_guard g(&bus->mdio_lock);
  return bus->read(bus, addr, (int)regnum);
}

int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val) {
  mutex_guard g(&bus->mdio_lock);
  return bus->write(bus, addr, (int)regnum, val);
}

// These take the same mutex as the plain forms: a caller may hold another bus's mdio_lock, but not
// this one's.
int mdiobus_read_nested(mii_bus *bus, int addr, u32 regnum) { return mdiobus_read(bus, addr, regnum); }
int mdiobus_write_nested(mii_bus *bus, int addr, u32 regnum, u16 val) {
  return mdiobus_write(bus, addr, regnum, val);
}

namespace {
int match_of_node(device *dev, const void *data) { return dev->of_node == data; }
}  // namespace

mii_bus *of_mdio_find_bus(device_node *mdio_np) {
  if (!mdio_np) return nullptr;
  device *d = class_find_device(&mdio_bus_class, nullptr, mdio_np, match_of_node);
  return d ? to_mii_bus(d) : nullptr;
}

// Copies the entries but not what platform_data points to, which must stay valid for the PHYs that
// receive it. PHYs scanned before this call do not get the data. One allocation holds all n
// entries, so no entry can be freed by itself.
int mdio_board_info_register(const mdio_board_info *info, unsigned n) {
  mdio_board_entry *be = (mdio_board_entry *)kzalloc(n * sizeof(*be), GFP_KERNEL);
  if (!be) return -ENOMEM;
  for (unsigned i = 0; i < n; i++, be++) {
    be->board_info = info[i];
    mutex_guard g(&__mdio_board_lock);
    list_add_tail(&be->list, &__mdio_board_list);
  }
  return 0;
}

namespace {

int __init phy_init() {
  int rc = class_register(&mdio_bus_class);
  if (rc) return rc;
  rc = bus_register(&mdio_bus_type);
  // Each failure undoes the earlier steps in reverse, so nothing stays registered after an error.
  if (rc) {
    class_unregister(&mdio_bus_class);
    return rc;
  }
  rc = phy_generic_drivers_init();
  if (rc) {
    bus_unregister(&mdio_bus_type);
    class_unregister(&mdio_bus_class);
  }
  return rc;
}

}  // namespace

// This level runs before device_initcall, where mdio_gpio_init registers its driver, so the class
// exists before that driver's buses need it.
subsys_initcall(phy_init);
