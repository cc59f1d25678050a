// The I2C core: the bus "i2c" and its matching, adapters and their numbers,
// clients from board descriptions and device-tree children, drivers, and
// the orderly removal of an adapter with everything on it.
#include "i2c-core.h"

#include <veska/bug.h>
#include <veska/byteorder.h>
#include <veska/clk-provider.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/module.h>
#include <veska/of.h>
#include <veska/of_irq.h>
#include <veska/of_platform.h>
#include <veska/rwsem.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

// Ties I2C adapters, the clients below them and the client drivers together on one driver-core
// bus. An adapter gets a number, is registered as a device, and then has clients created from the
// device tree, the board descriptions and driver detection. i2c_new_device checks an address and
// registers the client, after which the driver core matches and probes it through i2c_bus_type.
// core_lock guards the number table and serialises the walks that pair adapters with drivers;
// board descriptions have their own lock. Removal takes clients away before their adapter and
// frees the number after the device is gone.
constinit DEFINE_MUTEX(core_lock);
// Maps a bus number to its adapter; searched and changed under core_lock.
constinit DEFINE_IDR(i2c_adapter_idr);

namespace {

// One board description, queued until the adapter numbered busnum is registered.
struct i2c_devinfo {
  list_head list;
  int busnum;
  i2c_board_info board_info;
};

// Board descriptions, and the lowest number automatic numbering may take.
constinit DECLARE_RWSEM(__i2c_board_lock);
// Entries stay listed after use, so an adapter that is removed and added again gets its clients
// back.
constinit list_head __i2c_board_list = LIST_HEAD_INIT(__i2c_board_list);
// Raised by board descriptions and device-tree aliases, so that automatic numbers stay clear of
// theirs.
constinit int __i2c_first_dynamic_bus_num = 0;

// --- files ---------------------------------------------------------------------

ssize_t i2c_name_show(device *dev, device_attribute *, char *buf) {
  // Adapters and clients share this file, and the device type decides which structure surrounds
  // dev.
  if (dev->type == &i2c_client_type) return snprintf(buf, 4096, "%s\n", to_i2c_client(dev)->name);
  return snprintf(buf, 4096, "%s\n", to_i2c_adapter(dev)->name);
}

ssize_t i2c_modalias_show(device *dev, device_attribute *, char *buf) {
  // The same string that the uevent carries in MODALIAS.
  return snprintf(buf, 4096, "%s%s\n", "i2c:", to_i2c_client(dev)->name);
}

constinit device_attribute dev_attr_name = {{"name", 0444}, i2c_name_show, nullptr};
constinit device_attribute dev_attr_modalias = {{"modalias", 0444}, i2c_modalias_show, nullptr};
// Write-only, as is delete_device: user space creates and removes clients of this adapter through
// them.
constinit device_attribute dev_attr_new_device = {{"new_device", 0200}, nullptr, i2c_sysfs_new_device};
constinit device_attribute dev_attr_delete_device = {{"delete_device", 0200}, nullptr, i2c_sysfs_delete_device};

attribute *i2c_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
constinit const attribute_group i2c_dev_group = {
    .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = i2c_dev_attrs, .bin_attrs = nullptr};
const attribute_group *i2c_dev_groups[] = {&i2c_dev_group, nullptr};

attribute *i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr, &dev_attr_delete_device.attr,
                                  nullptr};
constinit const attribute_group i2c_adapter_group = {.name = nullptr,
                                                     .is_visible = nullptr,
                                                     .is_bin_visible = nullptr,
                                                     .attrs = i2c_adapter_attrs,
                                                     .bin_attrs = nullptr};
const attribute_group *i2c_adapter_groups[] = {&i2c_adapter_group, nullptr};

// --- the bus ----------------------------------------------------------------------

const i2c_id_entry *i2c_match_id(const i2c_id_entry *id, const i2c_client *client) {
  // The table ends at an entry with an empty name, so a table without one would be read past its
  // end.
  for (; id->name[0]; id++)
    if (!strcmp(client->name, id->name)) return id;
  return nullptr;
}

int i2c_device_match(device *dev, device_driver *drv) {
  i2c_client *client = i2c_verify_client(dev);
  // Adapters sit on the same bus as clients; this keeps drivers from binding to them.
  if (!client) return 0;
  // A device-tree match wins; the driver's name table is tried after it.
  if (of_match_device(drv->of_match_table, dev)) return 1;
  i2c_client_driver *driver = to_i2c_driver(drv);
  if (driver->id_table) return i2c_match_id(driver->id_table, client) != nullptr;
  return 0;
}

int i2c_device_uevent(device *dev, uevent_env *env) {
  i2c_client *client = to_i2c_client(dev);
  return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", client->name);
}

int i2c_device_probe(device *dev) {
  i2c_client *client = i2c_verify_client(dev);
  if (!client) return 0;
  // An interrupt that was given when the client was created is kept, and the device tree is asked
  // only without one.
  if (!client->irq && dev->of_node) {
    int irq = of_irq_get_byname(dev->of_node, "irq");
    // No interrupt has the name "irq", so the first one listed is taken.
    if (irq == -EINVAL || irq == -ENODATA) irq = of_irq_get(dev->of_node, 0);
    // The interrupt's provider isn't ready yet; the driver core will try the probe again later.
    if (irq == -EPROBE_DEFER) return irq;
    // Other errors mean that the client runs without an interrupt, which drivers see as 0.
    client->irq = irq < 0 ? 0 : irq;
  }
  i2c_client_driver *driver = to_i2c_driver(dev->driver);
  // The name table is required even for a driver that matched through the device tree.
  if (!driver->probe || !driver->id_table) return -ENODEV;
  if ((client->flags & I2C_CLIENT_WAKE) && dev->of_node) {
    // The wake interrupt is looked up so that a missing provider defers
    // the probe; there is no system sleep to wake from.
    int wakeirq = of_irq_get_byname(dev->of_node, "wakeup");
    if (wakeirq == -EPROBE_DEFER) return wakeirq;
  }
  // Applies the clock settings from the device tree before the driver touches the chip.
  int status = of_clk_set_defaults(dev->of_node, false);
  if (status < 0) return status;
  // The entry is null when the device tree matched but the client's name isn't in the table, so
  // probe must cope with that.
  return driver->probe(client, i2c_match_id(driver->id_table, client));
}

int i2c_device_remove(device *dev) {
  i2c_client *client = i2c_verify_client(dev);
  if (!client || !dev->driver) return 0;
  i2c_client_driver *driver = to_i2c_driver(dev->driver);
  // Without a remove method the unbinding counts as successful.
  if (driver->remove) return driver->remove(client);
  return 0;
}

void i2c_device_shutdown(device *dev) {
  i2c_client *client = i2c_verify_client(dev);
  if (!client || !dev->driver) return;
  i2c_client_driver *driver = to_i2c_driver(dev->driver);
  if (driver->shutdown) driver->shutdown(client);
}

// Runs when the last reference is dropped, so a client must not be freed directly once it has been
// registered.
void i2c_client_dev_release(device *dev) { kfree(to_i2c_client(dev)); }

// The adapter's memory isn't freed here, as it belongs to the adapter's driver; i2c_del_adapter
// waits for this signal before returning.
void i2c_adapter_dev_release(device *dev) { complete(&to_i2c_adapter(dev)->dev_released); }

}  // namespace

// The uevent method is left empty because the client type supplies it. Field p is filled in by
// bus_register, and the registration functions test it to see whether the bus exists yet.
bus_type i2c_bus_type = {.name = "i2c",
                         .dev_name = nullptr,
                         .dev_root = nullptr,
                         .dev_attrs = nullptr,
                         .bus_groups = nullptr,
                         .dev_groups = nullptr,
                         .drv_groups = nullptr,
                         .match = i2c_device_match,
                         .uevent = nullptr,
                         .probe = i2c_device_probe,
                         .remove = i2c_device_remove,
                         .shutdown = i2c_device_shutdown,
                         .online = nullptr,
                         .offline = nullptr,
                         .suspend = nullptr,
                         .resume = nullptr,
                         .pm = nullptr,
                         .iommu_ops = nullptr,
                         .p = nullptr,
                         .lock_key = nullptr};

constinit const device_type i2c_client_type = {.name = "i2c_client",
                                               .groups = i2c_dev_groups,
                                               .uevent = i2c_device_uevent,
                                               .devnode = nullptr,
                                               .release = i2c_client_dev_release,
                                               .pm = nullptr};

constinit const device_type i2c_adapter_type = {.name = "i2c_adapter",
                                                .groups = i2c_adapter_groups,
                                                .uevent = nullptr,
                                                .devnode = nullptr,
                                                .release = i2c_adapter_dev_release,
                                                .pm = nullptr};

// The conversion is valid just for devices of the client type, so code that walks the bus or an
// adapter's children goes through this test.
i2c_client *i2c_verify_client(device *dev) {
  return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

i2c_adapter *i2c_verify_adapter(device *dev) {
  return dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

// An adapter below another adapter is a mux channel. Locking and address checks use this to climb
// to the adapter that owns the wires; null means adap is the topmost.
i2c_adapter *i2c_parent_is_i2c_adapter(const i2c_adapter *adap) {
  device *parent = adap->dev.parent;
  if (parent && parent->type == &i2c_adapter_type) return to_i2c_adapter(parent);
  return nullptr;
}

// --- addresses ----------------------------------------------------------------------

int i2c_check_addr_validity(unsigned addr, unsigned short flags) {
  // Ten-bit addresses run from 0 to 0x3ff, while for seven-bit ones 0 is refused, being the
  // general call address.
  if (flags & I2C_CLIENT_TEN) {
    if (addr > 0x3ff) return -EINVAL;
  } else if (addr == 0x00 || addr > 0x7f) {
    return -EINVAL;
  }
  return 0;
}

// Also excludes the ranges 0x00 to 0x07 and 0x78 to 0x7f, which the I2C specification reserves.
int i2c_check_7bit_addr_validity_strict(unsigned short addr) {
  if (addr < 0x08 || addr > 0x77) return -EINVAL;
  return 0;
}

namespace {

// Compares in the encoded form that i2c_new_device passes in, with the flags taken into account. A
// nonzero result ends the walk over the children.
int __i2c_check_addr_busy(device *dev, void *addrp) {
  i2c_client *client = i2c_verify_client(dev);
  int addr = *(int *)addrp;
  if (client && i2c_encode_flags_to_addr(client) == addr) return -EBUSY;
  return 0;
}

// Looks at the direct clients of this adapter and of its ancestors. Sibling channels are skipped,
// since they aren't connected at the same time.
int i2c_check_mux_parents(i2c_adapter *adapter, int addr) {
  i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
  int result = device_for_each_child(&adapter->dev, &addr, __i2c_check_addr_busy);
  if (!result && parent) result = i2c_check_mux_parents(parent, addr);
  return result;
}

int i2c_check_mux_children(device *dev, void *addrp) {
  // Channels are descended into, because a client behind one shares the wires with its parent
  // adapter once the channel is selected.
  if (dev->type == &i2c_adapter_type) return device_for_each_child(dev, addrp, i2c_check_mux_children);
  return __i2c_check_addr_busy(dev, addrp);
}

}  // namespace

// Checks upward first, then this adapter and what hangs below it. A client at 0x50 on channel A of
// a mux blocks 0x50 on the parent adapter, but not on channel B.
int i2c_check_addr_busy(i2c_adapter *adapter, int addr) {
  i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
  int result = 0;
  if (parent) result = i2c_check_mux_parents(parent, addr);
  if (!result) result = device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
  return result;
}

// --- locking -------------------------------------------------------------------------

void i2c_lock_adapter(i2c_adapter *adap) {
  // The topmost adapter's lock is the one taken, so transfers on the channels of a mux and on its
  // parent exclude each other.
  i2c_adapter *parent = i2c_parent_is_i2c_adapter(adap);
  if (parent)
    i2c_lock_adapter(parent);
  else
    rt_mutex_lock(&adap->bus_lock);
}

void i2c_unlock_adapter(i2c_adapter *adap) {
  // Climbs the same chain as the lock, so an adapter's parent must not change while the bus is
  // held.
  i2c_adapter *parent = i2c_parent_is_i2c_adapter(adap);
  if (parent)
    i2c_unlock_adapter(parent);
  else
    rt_mutex_unlock(&adap->bus_lock);
}

// --- clients ---------------------------------------------------------------------------

i2c_client *i2c_new_device(i2c_adapter *adap, const i2c_board_info *info) {
  // Until device_register is called the client is plain memory and error paths use kfree; after
  // that it belongs to the device reference count.
  i2c_client *client = (i2c_client *)kzalloc(sizeof *client, GFP_KERNEL);
  if (!client) return nullptr;
  client->adapter = adap;
  client->dev.platform_data = info->platform_data;
  client->flags = info->flags;
  client->addr = info->addr;
  client->irq = info->irq;
  strscpy(client->name, info->type, sizeof client->name);
  // Leaves the list entry valid for clients that are not put on a driver's or user space list.
  INIT_LIST_HEAD(&client->detected);

  int status = i2c_check_addr_validity(client->addr, client->flags);
  if (status) {
    dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & I2C_CLIENT_TEN ? 10 : 7,
            client->addr);
    kfree(client);
    return nullptr;
  }
  // Two clients at one address would both talk to the same chip, so the second is refused.
  status = i2c_check_addr_busy(adap, i2c_encode_flags_to_addr(client));
  if (status) {
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    kfree(client);
    return nullptr;
  }
  // Being a child of the adapter is what lets the address checks and i2c_del_adapter find this
  // client.
  client->dev.parent = &adap->dev;
  client->dev.bus = &i2c_bus_type;
  client->dev.type = &i2c_client_type;
  client->dev.of_node = info->of_node;
  client->dev.fwnode = info->fwnode;
  if (info->of_node && !info->fwnode) client->dev.fwnode = &info->of_node->fwnode;
  (void)dev_set_name(&client->dev, "%d-%04x", i2c_adapter_id(adap), i2c_encode_flags_to_addr(client));
  // A matching driver may be probed inside this call, so the fields it reads must be filled in by
  // now.
  status = device_register(&client->dev);
  if (status) {
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    // Drops the initial reference, which frees the client through i2c_client_dev_release.
    put_device(&client->dev);
    return nullptr;
  }
  return client;
}

void i2c_unregister_device(i2c_client *client) {
  // of_i2c_register_devices skips marked nodes, so without this the client couldn't be created
  // again. It comes first because the next call may free the client.
  if (client->dev.of_node) of_node_clear_flag(client->dev.of_node, OF_POPULATED);
  device_unregister(&client->dev);
}

namespace {

int dummy_probe(i2c_client *, const i2c_id_entry *) { return 0; }
int dummy_remove(i2c_client *) { return 0; }

constinit const i2c_id_entry dummy_id[] = {{"dummy", 0}, {"", 0}};

// Binds to clients that merely occupy an address and does nothing with them, so the address shows
// as taken by a driver.
i2c_client_driver dummy_driver = {
    .class_ = 0,
    .attach_adapter = nullptr,
    .probe = dummy_probe,
    .remove = dummy_remove,
    .shutdown = nullptr,
    .alert = nullptr,
    .command = nullptr,
    .driver = {.name = "dummy"},
    .id_table = dummy_id,
    .detect = nullptr,
    .address_list = nullptr,
    .clients = {},
};

}  // namespace

// Reserves a further address of a chip for its driver. i2c_del_adapter recognises such clients by
// this name and removes them last. Returns null on failure, as i2c_new_device does.
i2c_client *i2c_new_dummy(i2c_adapter *adap, u16 address) {
  i2c_board_info info = {};
  strscpy(info.type, "dummy", sizeof info.type);
  info.addr = address;
  return i2c_new_device(adap, &info);
}

// Takes a reference that i2c_release_client gives back; both accept null.
i2c_client *i2c_use_client(i2c_client *client) {
  if (client && get_device(&client->dev)) return client;
  return nullptr;
}

void i2c_release_client(i2c_client *client) {
  if (client) put_device(&client->dev);
}

namespace {

// Packs the two values into the single pointer that a walk over the children can carry.
struct i2c_cmd_arg {
  unsigned cmd;
  void *arg;
};

// Clients without a driver or a command method are passed over. Returning 0 regardless of the
// driver's answer keeps the walk going to the next client.
int i2c_cmd(device *dev, void *data) {
  i2c_client *client = i2c_verify_client(dev);
  if (!client || !client->dev.driver) return 0;
  i2c_client_driver *driver = to_i2c_driver(client->dev.driver);
  i2c_cmd_arg *a = (i2c_cmd_arg *)data;
  if (driver->command) (void)driver->command(client, a->cmd, a->arg);
  return 0;
}

}  // namespace

void i2c_clients_command(i2c_adapter *adap, unsigned int cmd, void *arg) {
  i2c_cmd_arg a = {cmd, arg};
  (void)device_for_each_child(&adap->dev, &a, i2c_cmd);
}

// --- device tree ---------------------------------------------------------------------

namespace {

// Turns one device-tree node into a board description and creates a client from it. A bad node is
// reported and skipped, so the remaining nodes are still handled.
void of_i2c_register_device(i2c_adapter *adap, device_node *node) {
  i2c_board_info info = {};
  if (of_modalias_node(node, info.type, sizeof info.type) < 0) {
    dev_err(&adap->dev, "of_i2c: modalias failure on %s\n", node->full_name);
    return;
  }
  int len = 0;
  const be32 *reg = (const be32 *)of_get_property(node, "reg", &len);
  if (!reg || len < (int)sizeof *reg) {
    dev_err(&adap->dev, "of_i2c: invalid reg on %s\n", node->full_name);
    return;
  }
  u32 addr = be32_to_cpu(*reg);
  // The two top bits of the cell are flags rather than address: 0x80000123 means ten-bit address
  // 0x123. They are cleared before the range check, which would refuse them.
  if (addr & (1u << 31)) {
    addr &= ~(1u << 31);
    info.flags |= I2C_CLIENT_TEN;
  }
  if (addr & (1u << 30)) {
    addr &= ~(1u << 30);
    info.flags |= I2C_CLIENT_SLAVE;
  }
  // Tested while still 32 bits wide: 0x10050 would otherwise shrink to 0x0050 and pass.
  if (i2c_check_addr_validity(addr, info.flags)) {
    dev_err(&adap->dev, "of_i2c: invalid addr=%x on %s\n", addr, node->full_name);
    return;
  }
  info.addr = (u16)addr;
  // The client stores this pointer, so a reference to the node is taken.
  info.of_node = of_node_get(node);
  if (of_property_read_bool(node, "wakeup-source")) info.flags |= I2C_CLIENT_WAKE;
  if (!i2c_new_device(adap, &info)) dev_err(&adap->dev, "of_i2c: Failure registering %s\n", node->full_name);
}

void of_i2c_register_devices(i2c_adapter *adap) {
  if (!adap->dev.of_node) return;
  device_node *node;
  for_each_available_child_of_node(adap->dev.of_node, node) {
    // Marks the node and skips it if it was marked already, so a node doesn't get two clients.
    if (of_node_test_and_set_flag(node, OF_POPULATED)) continue;
    of_i2c_register_device(adap, node);
  }
}

int of_dev_node_match(device *dev, void *data) { return dev->of_node == data; }

}  // namespace

// The search hands over a device reference, which passes to the caller and must be dropped with
// put_device. It is dropped here when the node belongs to an adapter instead.
i2c_client *of_find_i2c_device_by_node(device_node *node) {
  device *dev = bus_find_device(&i2c_bus_type, nullptr, node, of_dev_node_match);
  if (!dev) return nullptr;
  i2c_client *client = i2c_verify_client(dev);
  if (!client) put_device(dev);
  return client;
}

// The counterpart for adapters, with the same duty to drop the reference.
i2c_adapter *of_find_i2c_adapter_by_node(device_node *node) {
  device *dev = bus_find_device(&i2c_bus_type, nullptr, node, of_dev_node_match);
  if (!dev) return nullptr;
  i2c_adapter *adapter = i2c_verify_adapter(dev);
  if (!adapter) put_device(dev);
  return adapter;
}

// The device reference keeps the record; the module reference keeps the
// driver that moves its bytes from being unloaded under the caller.
i2c_adapter *of_get_i2c_adapter_by_node(device_node *node) {
  i2c_adapter *adapter = of_find_i2c_adapter_by_node(node);
  if (adapter && !try_module_get(adapter->owner)) {
    put_device(&adapter->dev);
    return nullptr;
  }
  return adapter;
}

// --- adapters ---------------------------------------------------------------------------

namespace {

// The lock is held while clients are created, so a probe that runs from here must not call
// i2c_board_info_register, which wants it for writing. One failed entry doesn't stop the others.
void i2c_scan_static_board_info(i2c_adapter *adapter) {
  down_read(&__i2c_board_lock);
  i2c_devinfo *devinfo;
  list_for_each_entry(devinfo, &__i2c_board_list, list) {
    if (devinfo->busnum == adapter->nr && !i2c_new_device(adapter, &devinfo->board_info))
      dev_err(&adapter->dev, "Can't create device at 0x%02x\n", devinfo->board_info.addr);
  }
  up_read(&__i2c_board_lock);
}

// The detection result is ignored, and 0 is returned so that the walk over drivers or adapters
// continues.
int i2c_do_add_adapter(i2c_client_driver *driver, i2c_adapter *adap) {
  (void)i2c_detect(adap, driver);
  if (driver->attach_adapter) {
    dev_warn(&adap->dev, "%s: attach_adapter method is deprecated\n", driver->driver.name);
    dev_warn(&adap->dev, "Please use another way to instantiate your i2c_client\n");
    (void)driver->attach_adapter(adap);
  }
  return 0;
}

int __process_new_adapter(device_driver *d, void *data) {
  return i2c_do_add_adapter(to_i2c_driver(d), (i2c_adapter *)data);
}

// These three adapt the GPIO calls to the recovery methods, which get an adapter rather than a pin
// number.
int get_scl_gpio_value(i2c_adapter *adap) { return gpio_get_value(adap->bus_recovery_info->scl_gpio); }
void set_scl_gpio_value(i2c_adapter *adap, int val) { gpio_set_value(adap->bus_recovery_info->scl_gpio, val); }
int get_sda_gpio_value(i2c_adapter *adap) { return gpio_get_value(adap->bus_recovery_info->sda_gpio); }

// Checks the recovery description once, at registration. An unusable one is detached by clearing
// the pointer, and the adapter works on without recovery.
void i2c_init_recovery(i2c_adapter *adap) {
  i2c_recovery_desc *bri = adap->bus_recovery_info;
  if (!bri) return;
  if (!bri->recover_bus) {
    dev_err(&adap->dev, "No recover_bus() found, not using recovery\n");
    adap->bus_recovery_info = nullptr;
    return;
  }
  if (bri->recover_bus == i2c_generic_gpio_recovery) {
    // The clock line is essential, as generic recovery works by pulsing it; the data line is
    // optional and merely leaves get_sda null.
    if (!gpio_is_valid(bri->scl_gpio)) {
      dev_err(&adap->dev, "Invalid SCL gpio, not using recovery\n");
      adap->bus_recovery_info = nullptr;
      return;
    }
    bri->get_sda = gpio_is_valid(bri->sda_gpio) ? get_sda_gpio_value : nullptr;
    bri->get_scl = get_scl_gpio_value;
    bri->set_scl = set_scl_gpio_value;
  } else if (!bri->set_scl || !bri->get_scl) {
    dev_err(&adap->dev, "No {get|set}_gpio() found, not using recovery\n");
    adap->bus_recovery_info = nullptr;
  }
}

void i2c_release_number(int nr) {
  mutex_lock(&core_lock);
  idr_remove(&i2c_adapter_idr, nr);
  mutex_unlock(&core_lock);
}

// Expects adap->nr to be reserved in the table already. On failure it gives the number back, so
// callers need no clean-up of their own.
int i2c_register_adapter(i2c_adapter *adap) {
  int res = -EINVAL;
  // The bus isn't registered yet, so the caller is too early.
  if (WARN_ON(!i2c_bus_type.p)) {
    res = -EAGAIN;
    goto out_list;
  }
  if (!adap->name[0]) {
    pr_err("i2c-core: Attempt to register an adapter with no name!\n");
    goto out_list;
  }
  if (!adap->algo) {
    pr_err("i2c-core: Attempt to register adapter '%s' with no algo!\n", adap->name);
    goto out_list;
  }
  // The locks and the list must be ready before device_register, which makes the adapter and its
  // new_device file visible.
  rt_mutex_init(&adap->bus_lock);
  mutex_init(&adap->userspace_clients_lock);
  INIT_LIST_HEAD(&adap->userspace_clients);
  // Zero means that the driver set no limit; retries then stop after one second.
  if (adap->timeout == 0) adap->timeout = HZ;
  (void)dev_set_name(&adap->dev, "i2c-%d", adap->nr);
  adap->dev.bus = &i2c_bus_type;
  adap->dev.type = &i2c_adapter_type;
  res = device_register(&adap->dev);
  if (res) {
    pr_err("i2c-core: Failed to register i2c adapter %s (%d)\n", adap->name, res);
    goto out_list;
  }
  i2c_init_recovery(adap);
  // Clients need the adapter's device as their parent, so they are created after it is registered.
  of_i2c_register_devices(adap);
  // Automatically chosen numbers start at this limit and have no board descriptions, so the scan
  // is left out for them.
  if (adap->nr < __i2c_first_dynamic_bus_num) i2c_scan_static_board_info(adap);
  // Shows the new adapter to the drivers already registered; i2c_register_driver does the reverse
  // for a new driver.
  mutex_lock(&core_lock);
  (void)bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_new_adapter);
  mutex_unlock(&core_lock);
  return 0;

out_list:
  i2c_release_number(adap->nr);
  return res;
}

int __i2c_add_numbered_adapter(i2c_adapter *adap) {
  mutex_lock(&core_lock);
  // The range holds a single number: nr = 2 asks for 2 up to but not including 3.
  int id = idr_alloc(&i2c_adapter_idr, adap, adap->nr, adap->nr + 1, GFP_KERNEL);
  mutex_unlock(&core_lock);
  // No space in a range of one means that the number is taken, which -EBUSY says more clearly.
  if (id < 0) return id == -ENOSPC ? -EBUSY : id;
  return i2c_register_adapter(adap);
}

}  // namespace

int i2c_add_adapter(i2c_adapter *adapter) {
  device_node *dev = adapter->dev.of_node;
  if (dev) {
    // An alias such as i2c2 in the device tree fixes the number at 2, and the adapter fails to
    // register if that is in use.
    int id = of_alias_get_id(dev, "i2c");
    if (id >= 0) {
      adapter->nr = id;
      return __i2c_add_numbered_adapter(adapter);
    }
  }
  mutex_lock(&core_lock);
  // The end value 0 means no upper limit; the search starts above the numbers set aside for boards
  // and aliases.
  int id = idr_alloc(&i2c_adapter_idr, adapter, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
  mutex_unlock(&core_lock);
  if (id < 0) return id;
  adapter->nr = id;
  return i2c_register_adapter(adapter);
}

int i2c_add_numbered_adapter(i2c_adapter *adap) {
  // The value -1 asks for an automatic number.
  if (adap->nr == -1) return i2c_add_adapter(adap);
  return __i2c_add_numbered_adapter(adap);
}

namespace {

// Removes the clients that this driver detected on this adapter; those it found elsewhere stay.
void i2c_do_del_adapter(i2c_client_driver *driver, i2c_adapter *adapter) {
  i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &driver->clients, detected) {
    if (client->adapter == adapter) {
      // Unlinked first, because unregistering may free the client. The loop fetches the next entry
      // in advance for the same reason.
      list_del(&client->detected);
      i2c_unregister_device(client);
    }
  }
}

int __process_removed_adapter(device_driver *d, void *data) {
  i2c_do_del_adapter(to_i2c_driver(d), (i2c_adapter *)data);
  return 0;
}

int __unregister_client(device *dev, void *) {
  i2c_client *client = i2c_verify_client(dev);
  // Leaves dummies for the second walk.
  if (client && strcmp(client->name, "dummy")) i2c_unregister_device(client);
  return 0;
}

int __unregister_dummy(device *dev, void *) {
  i2c_client *client = i2c_verify_client(dev);
  if (client) i2c_unregister_device(client);
  return 0;
}

}  // namespace

// Undoes i2c_register_adapter and returns once nothing refers to the adapter's device any more. It
// may sleep for as long as someone keeps a reference.
void i2c_del_adapter(i2c_adapter *adap) {
  mutex_lock(&core_lock);
  i2c_adapter *found = (i2c_adapter *)idr_find(&i2c_adapter_idr, adap->nr);
  mutex_unlock(&core_lock);
  // Catches an adapter that was not registered, or was removed before, since its number is then
  // free or held by another.
  if (found != adap) {
    pr_debug("i2c-core: attempting to delete unregistered adapter [%s]\n", adap->name);
    return;
  }
  // Detected clients are on lists owned by their drivers and must be unlinked there, so they go
  // before the general sweep below.
  mutex_lock(&core_lock);
  (void)bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_removed_adapter);
  mutex_unlock(&core_lock);

  // Clients made through new_device are on this list and are unlinked the same way; the lock keeps
  // that file's users out meanwhile.
  mutex_lock(&adap->userspace_clients_lock);
  i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
    list_del(&client->detected);
    i2c_unregister_device(client);
  }
  mutex_unlock(&adap->userspace_clients_lock);

  // A dummy is often a second address of a real chip whose driver still
  // uses it: the real clients go first.
  (void)device_for_each_child(&adap->dev, nullptr, __unregister_client);
  (void)device_for_each_child(&adap->dev, nullptr, __unregister_dummy);

  // Prepared before the unregistering, since the release method may run inside that call.
  init_completion(&adap->dev_released);
  device_unregister(&adap->dev);
  // The caller may free the adapter on return, so the last reference has to be gone first.
  wait_for_completion(&adap->dev_released);

  // Freed after the device has gone, because a new adapter with this number would take the same
  // device name.
  i2c_release_number(adap->nr);
  // The adapter may be added again.
  memset(&adap->dev, 0, sizeof adap->dev);
}

// Returns the adapter with both its module and its device held, or null if the number is unused or
// the module is going away. The lock keeps the entry in the table until both are taken. Pair with
// i2c_put_adapter.
i2c_adapter *i2c_get_adapter(int nr) {
  mutex_lock(&core_lock);
  i2c_adapter *adapter = (i2c_adapter *)idr_find(&i2c_adapter_idr, nr);
  if (adapter && !try_module_get(adapter->owner)) adapter = nullptr;
  if (adapter) get_device(&adapter->dev);
  mutex_unlock(&core_lock);
  return adapter;
}

void i2c_put_adapter(i2c_adapter *adap) {
  if (!adap) return;
  // The owner is read from the adapter, so the device reference that keeps the adapter alive is
  // dropped last.
  module_put(adap->owner);
  put_device(&adap->dev);
}

// Visits adapters and clients alike, so fn has to check the device type. It runs with core_lock
// held and must not call anything that takes that lock, such as i2c_get_adapter. A nonzero result
// from fn ends the walk and is returned.
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data)) {
  mutex_lock(&core_lock);
  int res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
  mutex_unlock(&core_lock);
  return res;
}

// --- drivers -----------------------------------------------------------------------------

namespace {

int __process_new_driver(device *dev, void *data) {
  // Clients are on the bus too and are passed over.
  if (dev->type != &i2c_adapter_type) return 0;
  return i2c_do_add_adapter((i2c_client_driver *)data, to_i2c_adapter(dev));
}

int __process_removed_driver(device *dev, void *data) {
  if (dev->type == &i2c_adapter_type) i2c_do_del_adapter((i2c_client_driver *)data, to_i2c_adapter(dev));
  return 0;
}

}  // namespace

// Registers a driver and then lets it look for its devices on the adapters already present.
int i2c_register_driver(module *owner, i2c_client_driver *driver) {
  if (WARN_ON(!i2c_bus_type.p)) return -EAGAIN;
  driver->driver.owner = owner;
  driver->driver.bus = &i2c_bus_type;
  // Detection adds clients to this list, so it must be valid before the driver becomes visible.
  INIT_LIST_HEAD(&driver->clients);
  // Clients that already exist and match may be probed inside this call.
  int res = driver_register(&driver->driver);
  if (res) return res;
  pr_debug("i2c-core: driver [%s] registered\n", driver->driver.name);
  (void)i2c_for_each_dev(driver, __process_new_driver);
  return 0;
}

// Clients that the driver detected are removed while it is still registered, so its remove method
// can run for them; other clients are unbound by the unregistering and stay.
void i2c_del_driver(i2c_client_driver *driver) {
  (void)i2c_for_each_dev(driver, __process_removed_driver);
  driver_unregister(&driver->driver);
  pr_debug("i2c-core: driver [%s] unregistered\n", driver->driver.name);
}

// --- board descriptions ----------------------------------------------------------------------

int i2c_board_info_register(int busnum, const i2c_board_info *info, unsigned len) {
  int status = 0;
  down_write(&__i2c_board_lock);
  // Describing bus 2 moves the start of automatic numbering to 3, even with len 0.
  if (busnum >= __i2c_first_dynamic_bus_num) __i2c_first_dynamic_bus_num = busnum + 1;
  for (unsigned n = 0; n < len; n++, info++) {
    i2c_devinfo *devinfo = (i2c_devinfo *)kzalloc(sizeof *devinfo, GFP_KERNEL);
    if (!devinfo) {
      pr_debug("i2c-core: can't register boardinfo!\n");
      // Entries added before the failure stay registered.
      status = -ENOMEM;
      break;
    }
    devinfo->busnum = busnum;
    // The structure is copied, so the caller's array may go away, but data that its pointers refer
    // to must stay.
    devinfo->board_info = *info;
    list_add_tail(&devinfo->list, &__i2c_board_list);
  }
  up_write(&__i2c_board_lock);
  return status;
}

// --- start-up ------------------------------------------------------------------------------------

namespace {

int __init i2c_init() {
  int highest = of_alias_get_highest_id("i2c");
  // With i2c3 as the highest alias, automatic numbers start at 4. A negative result means that
  // there are no aliases, and the limit stays as it was.
  if (highest >= 0) {
    down_write(&__i2c_board_lock);
    if (__i2c_first_dynamic_bus_num < highest + 1) __i2c_first_dynamic_bus_num = highest + 1;
    up_write(&__i2c_board_lock);
  }
  int retval = bus_register(&i2c_bus_type);
  if (retval) return retval;
  // Needs the bus, so it follows bus_register; if it fails, the bus is taken down again.
  retval = i2c_add_driver(&dummy_driver);
  if (retval) bus_unregister(&i2c_bus_type);
  return retval;
}

}  // namespace

// Runs early in start-up, so that adapter and client drivers started at later levels find the bus
// registered.
postcore_initcall(i2c_init);
