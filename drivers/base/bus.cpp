// Buses and drivers: registration, bus membership of devices, iteration and
// search, notifiers, subsystem interfaces, subsystems with root devices, and
// the operations behind the bus's and drivers' sysfs files.
#include "base.h"
#include <veska/async.h>
#include <veska/bug.h>
#include <veska/mm.h>
#include <veska/sprintf.h>
#include <veska/sysfs.h>
#include <veska/errno.h>
#include <veska/slab.h>
#include <veska/string.h>

// Joins devices and drivers on a bus. Registering a bus builds its private part: a kset with
// devices and drivers directories, two klists, a notifier chain and a list of interfaces. A device
// is first added to the bus and then probed, while adding a driver attaches it to waiting devices
// if autoprobe is on; bind, unbind and probe requests by name take the same paths by hand. Each
// added device, driver and interface holds a reference to the bus until its removal, and the
// private part is freed when the last one goes.
kset *bus_kset;
kset *system_kset;

namespace {

// Hooks of the bus's device klist: membership and a standing iterator each pin the device, so a
// walk can call out without holding the list's lock.
void klist_devices_get(klist_node *n) { get_device(to_device_private_bus(n)->device); }
void klist_devices_put(klist_node *n) { put_device(to_device_private_bus(n)->device); }

// Gives null for a null bus and for one without a private part, that is, not registered. Callers
// use the result as their registration test and owe a bus_put for a non-null one.
bus_type *bus_get(bus_type *bus) {
  if (bus && bus->p) {
    kset_get(&bus->p->subsys);
    return bus;
  }
  return nullptr;
}

void bus_put(bus_type *bus) {
  if (bus) kset_put(&bus->p->subsys);
}

// A missing handler reads as an empty file here and makes a write return 0, whereas the driver
// counterparts below return -EIO.
ssize_t bus_attr_show(kobject *kobj, attribute *attr, char *buf) {
  bus_attribute *ba = container_of(attr, bus_attribute, attr);
  return ba->show ? ba->show(to_subsys_private(kobj)->bus, buf) : 0;
}

ssize_t bus_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  bus_attribute *ba = container_of(attr, bus_attribute, attr);
  return ba->store ? ba->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}

constinit const sysfs_ops bus_sysfs_ops = {.show = bus_attr_show, .store = bus_attr_store};

// Runs when the last reference to the bus's kset is dropped. Clearing p makes a later bus_get on
// this bus return null.
void bus_release(kobject *kobj) {
  subsys_private *priv = to_subsys_private(kobj);
  bus_type *bus = priv->bus;
  kfree(priv);
  bus->p = nullptr;
}

driver_private *to_driver(kobject *kobj) { return container_of(kobj, driver_private, kobj); }

ssize_t drv_attr_show(kobject *kobj, attribute *attr, char *buf) {
  driver_attribute *da = container_of(attr, driver_attribute, attr);
  return da->show ? da->show(to_driver(kobj)->driver, buf) : -EIO;
}

ssize_t drv_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  driver_attribute *da = container_of(attr, driver_attribute, attr);
  return da->store ? da->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

constinit const sysfs_ops driver_sysfs_ops = {.show = drv_attr_show, .store = drv_attr_store};

// The driver's kobject is embedded in its private part, so the last kobject_put frees both.
void driver_release(kobject *kobj) { kfree(to_driver(kobj)); }

constinit kobj_type driver_ktype = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops,
                                    .default_attrs = nullptr, .child_ns_type = nullptr, .namespace_ = nullptr};

device *next_device(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? to_device_private_bus(n)->device : nullptr;
}

device_driver *next_driver(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? driver_of_knode(n) : nullptr;
}

// Lets events through for buses themselves and drops those of other kobjects that reach this set.
int bus_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &bus_ktype; }

constinit const kset_event_ops bus_uevent_ops = {.filter = bus_uevent_filter, .name = nullptr, .uevent = nullptr};

// Tries to bind one device that has no driver. It doubles as a bus_for_each_dev callback, where
// non-zero stops the walk, so a positive result from device_attach is folded into 0 and only
// errors end a rescan.
int bus_rescan_devices_helper(device *dev, void *) {
  if (dev->driver) return 0;
  // The parent is locked before the device, the same order as in the bind and unbind paths.
  if (dev->parent) device_lock(dev->parent);
  int ret = device_attach(dev);
  if (dev->parent) device_unlock(dev->parent);
  return ret < 0 ? ret : 0;
}

// The bus's and drivers' own files.

ssize_t uevent_word_store(kobject *kobj, const char *buf, size_t count) {
  kobject_action action;
  // Unknown words are ignored.
  if (kobject_action_parse(buf, count, &action) == 0) kobject_uevent(kobj, action);
  return (ssize_t)count;
}

ssize_t bus_uevent_store(bus_type *bus, const char *buf, size_t count) {
  return uevent_word_store(&bus->p->subsys.kobj, buf, count);
}
bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

// Success means that no error occurred, not that a driver was found: a device that is already
// bound, or that nothing matches, also yields count.
ssize_t drivers_probe_store(bus_type *bus, const char *buf, size_t count) {
  device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (!dev) return -ENODEV;
  ssize_t err = bus_rescan_devices_helper(dev, nullptr) == 0 ? (ssize_t)count : -EINVAL;
  put_device(dev);
  return err;
}
bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

ssize_t drivers_autoprobe_show(bus_type *bus, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", bus->p->drivers_autoprobe);
}
ssize_t drivers_autoprobe_store(bus_type *bus, const char *buf, size_t count) {
  // Only the first character counts: "0" and "0\n" switch autoprobe off, while "1", "n" or an
  // empty string switch it on.
  bus->p->drivers_autoprobe = buf[0] == '0' ? 0 : 1;
  return (ssize_t)count;
}
bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
                                            drivers_autoprobe_store};

ssize_t driver_uevent_store(device_driver *drv, const char *buf, size_t count) {
  return uevent_word_store(&drv->p->kobj, buf, count);
}
driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};

// Binds the named device to this very driver, whatever autoprobe says. The device must be on the
// driver's bus, unbound and accepted by the bus's match.
ssize_t bind_store(device_driver *drv, const char *buf, size_t count) {
  bus_type *bus = bus_get(drv->bus);
  device *dev = bus_find_device_by_name(bus, nullptr, buf);
  ssize_t err = -ENODEV;
  if (dev && !dev->driver && driver_match_device(drv, dev)) {
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    int r = driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    // A positive result means bound and reports the write as consumed. Zero leaves err at -ENODEV,
    // so a probe that did not take the device is not mistaken for success.
    if (r > 0) err = (ssize_t)count;
    else if (r < 0) err = r;
  }
  put_device(dev);
  bus_put(bus);
  return err;
}
driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};

ssize_t unbind_store(device_driver *drv, const char *buf, size_t count) {
  bus_type *bus = bus_get(drv->bus);
  device *dev = bus_find_device_by_name(bus, nullptr, buf);
  ssize_t err = -ENODEV;
  // A device bound to another driver is left alone and the write gets -ENODEV.
  if (dev && dev->driver == drv) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
    err = (ssize_t)count;
  }
  put_device(dev);
  bus_put(bus);
  return err;
}
driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

// Makes both files or neither: if bind fails, unbind is taken away again.
int add_bind_files(device_driver *drv) {
  int ret = driver_create_file(drv, &driver_attr_unbind);
  if (ret == 0) {
    ret = driver_create_file(drv, &driver_attr_bind);
    if (ret) driver_remove_file(drv, &driver_attr_unbind);
  }
  return ret;
}

void remove_bind_files(device_driver *drv) {
  driver_remove_file(drv, &driver_attr_bind);
  driver_remove_file(drv, &driver_attr_unbind);
}

void driver_attach_async(void *_drv, async_cookie_t) {
  device_driver *drv = (device_driver *)_drv;
  (void)driver_attach(drv);
}

// Makes the driver's private part and sysfs directory, lists it on the bus and attaches it to
// devices. The bus reference taken here is kept on success and returned by bus_remove_driver.
int bus_add_driver(device_driver *drv) {
  bus_type *bus = bus_get(drv->bus);
  if (!bus) return -EINVAL;
  driver_private *priv = (driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
  int error;
  if (!priv) {
    error = -ENOMEM;
    goto out_put_bus;
  }
  // No hooks: being on a driver's list does not by itself hold a reference to the device.
  klist_init(&priv->klist_devices, nullptr, nullptr);
  priv->driver = drv;
  drv->p = priv;
  // Set before the kobject is added, because with no parent given the set decides that the
  // directory appears under the bus's drivers directory.
  priv->kobj.kset = bus->p->drivers_kset;
  error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
  if (error) goto out_unregister;
  // Must precede the attach and be in place whatever autoprobe says, since devices arriving later
  // find their driver through this list.
  klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
  if (bus->p->drivers_autoprobe) {
    if (driver_allows_async_probing(drv)) {
      // The attach runs later in another context, so its result does not reach the caller of this
      // function.
      async_schedule(driver_attach_async, drv);
    } else {
      error = driver_attach(drv);
      if (error) goto out_unregister;
    }
  }
  // (The module links wait for the kernel's module directories.)
  if (driver_create_file(drv, &driver_attr_uevent))
    printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
  // From here on, failures to make files are only logged: the driver is already on the bus and
  // possibly bound, and remains usable without them.
  if (sysfs_create_groups(&priv->kobj, bus->drv_groups))
    printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
  if (!drv->suppress_bind_attrs && add_bind_files(drv))
    printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
  return 0;
out_unregister:
  kobject_put(&priv->kobj);
  drv->p = nullptr;
out_put_bus:
  bus_put(bus);
  return error;
}

// Undoes bus_add_driver. The files go first, so that no new bind request comes in by sysfs while
// the driver is being taken down.
void bus_remove_driver(device_driver *drv) {
  if (!drv->bus) return;
  if (!drv->suppress_bind_attrs) remove_bind_files(drv);
  sysfs_remove_groups(&drv->p->kobj, drv->bus->drv_groups);
  driver_remove_file(drv, &driver_attr_uevent);
  // Taken off the list before detaching, so that a device probed meanwhile does not find this
  // driver again. klist_remove also waits for iterators standing on the node, which matters
  // because this list has no reference hooks.
  klist_remove(&drv->p->knode_bus);
  driver_detach(drv);
  kobject_put(&drv->p->kobj);
  bus_put(drv->bus);
}

// Compares whole names, not prefixes. For "eth0\n" the length drops from 5 to 4 and matches
// "eth0"; "eth" with length 3 does not.
int match_name(device *dev, void *data) {
  const char *name = (const char *)data;
  const char *dn = dev_name(dev);
  size_t len = strlen(name);
  // One trailing newline, as a sysfs write leaves it, does not count.
  if (len && name[len - 1] == '\n') len--;
  return strlen(dn) == len && !strncmp(dn, name, len);
}

}  // namespace

kobj_type bus_ktype = {.release = bus_release, .sysfs_ops = &bus_sysfs_ops, .default_attrs = nullptr,
                       .child_ns_type = nullptr, .namespace_ = nullptr};

// Makes the device's bus files and links and puts it on the bus's list; binding is left to
// bus_probe_device. A device without a registered bus is no error and returns 0. On success the
// bus reference is kept for bus_remove_device to drop.
int bus_add_device(device *dev) {
  bus_type *bus = bus_get(dev->bus);
  if (!bus) return 0;
  int error = 0;
  int made = 0;
  // made counts the files that exist. If the third one fails, made is 2 and the cleanup removes
  // entries 1 and 0, in reverse order.
  for (device_attribute *a = bus->dev_attrs; a && a->attr.name; a++, made++) {
    error = device_create_file(dev, a);
    if (error) goto out_attrs;
  }
  error = sysfs_create_groups(&dev->kobj, bus->dev_groups);
  if (error) goto out_attrs;
  error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
  if (error) goto out_groups;
  error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
  if (error) goto out_subsys;
  // The last step, so iterators and name lookups see the device only when its files and links are
  // complete.
  klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
  return 0;
out_subsys:
  sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
  sysfs_remove_groups(&dev->kobj, bus->dev_groups);
out_attrs:
  while (made--) device_remove_file(dev, &bus->dev_attrs[made]);
  bus_put(dev->bus);
  return error;
}

// The second half of adding a device: it tries the drivers if autoprobe is on, then tells the
// interfaces. They are told whether or not a driver was bound.
void bus_probe_device(device *dev) {
  bus_type *bus = dev->bus;
  if (!bus) return;
  if (bus->p->drivers_autoprobe) device_initial_probe(dev);
  mutex_guard g(&bus->p->mutex);
  subsys_interface *sif;
  list_for_each_entry(sif, &bus->p->interfaces, node) {
    if (sif->add_dev) sif->add_dev(dev, sif);
  }
}

// Interfaces are told first, while the device still has its files and its driver; then the files,
// the list entry, the driver and the bus reference go.
void bus_remove_device(device *dev) {
  bus_type *bus = dev->bus;
  if (!bus) return;
  {
    mutex_guard g(&bus->p->mutex);
    subsys_interface *sif;
    list_for_each_entry(sif, &bus->p->interfaces, node) {
      if (sif->remove_dev) sif->remove_dev(dev, sif);
    }
  }
  sysfs_remove_link(&dev->kobj, "subsystem");
  sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
  sysfs_remove_groups(&dev->kobj, bus->dev_groups);
  for (device_attribute *a = bus->dev_attrs; a && a->attr.name; a++) device_remove_file(dev, a);
  // The node may be off the list already, and deleting it twice would corrupt the list.
  if (klist_node_attached(&dev->p->knode_bus)) klist_del(&dev->p->knode_bus);
  device_release_driver(dev);
  bus_put(dev->bus);
}

// Builds the private part step by step; the labels at the end undo the finished steps in reverse.
// Until the kset is registered the memory is freed by hand, afterwards by bus_release through the
// kset's last reference.
int bus_register(bus_type *bus) {
  subsys_private *priv = (subsys_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
  if (!priv) return -ENOMEM;
  priv->bus = bus;
  bus->p = priv;
  BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);
  int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
  if (retval) goto out;
  priv->subsys.kobj.kset = bus_kset;
  priv->subsys.kobj.ktype = &bus_ktype;
  priv->drivers_autoprobe = 1;
  retval = kset_register(&priv->subsys);
  if (retval) goto out;
  retval = bus_create_file(bus, &bus_attr_uevent);
  if (retval) goto bus_uevent_fail;
  priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
  if (!priv->devices_kset) {
    retval = -ENOMEM;
    goto bus_devices_fail;
  }
  priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
  if (!priv->drivers_kset) {
    retval = -ENOMEM;
    goto bus_drivers_fail;
  }
  INIT_LIST_HEAD(&priv->interfaces);
  __mutex_init(&priv->mutex, "subsys mutex", const_cast<void *>(bus->lock_key));
  // Only the device list gets reference hooks. Drivers are not pinned by their list, which is why
  // bus_remove_driver waits for iterators with klist_remove.
  klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
  klist_init(&priv->klist_drivers, nullptr, nullptr);
  // These two files come after the klists are ready, since a write to drivers_probe searches the
  // device list at once.
  retval = bus_create_file(bus, &bus_attr_drivers_probe);
  if (retval) goto bus_probe_files_fail;
  retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
  if (retval) goto bus_autoprobe_fail;
  retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
  if (retval) goto bus_groups_fail;
  return 0;
bus_groups_fail:
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
  bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
  kset_unregister(priv->drivers_kset);
bus_drivers_fail:
  kset_unregister(priv->devices_kset);
bus_devices_fail:
  bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
  // The set's release frees the private part.
  kset_unregister(&priv->subsys);
  bus->p = nullptr;
  return retval;
out:
  kfree(priv->subsys.kobj.name);
  kfree(priv);
  bus->p = nullptr;
  return retval;
}

// Takes things down in the reverse order of bus_register, after the root device if there is one.
// bus->p is used up to the last call, which may free it.
void bus_unregister(bus_type *bus) {
  if (bus->dev_root) device_unregister(bus->dev_root);
  sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
  bus_remove_file(bus, &bus_attr_drivers_probe);
  kset_unregister(bus->p->drivers_kset);
  kset_unregister(bus->p->devices_kset);
  bus_remove_file(bus, &bus_attr_uevent);
  kset_unregister(&bus->p->subsys);
}

int bus_create_file(bus_type *bus, bus_attribute *attr) {
  // Needs bus->p to be set, which bus_register does before making its first file. The reference
  // keeps the kobject in place during the sysfs call.
  if (!bus_get(bus)) return -EINVAL;
  int error = sysfs_create_file_ns(&bus->p->subsys.kobj, &attr->attr, nullptr);
  bus_put(bus);
  return error;
}

void bus_remove_file(bus_type *bus, bus_attribute *attr) {
  if (bus_get(bus)) {
    sysfs_remove_file_ns(&bus->p->subsys.kobj, &attr->attr, nullptr);
    bus_put(bus);
  }
}

int driver_create_file(device_driver *drv, const driver_attribute *attr) {
  if (!drv) return -EINVAL;
  return sysfs_create_file_ns(&drv->p->kobj, &attr->attr, nullptr);
}

void driver_remove_file(device_driver *drv, const driver_attribute *attr) {
  if (drv) sysfs_remove_file_ns(&drv->p->kobj, &attr->attr, nullptr);
}

int bus_register_notifier(bus_type *bus, notifier_block *nb) {
  return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type *bus, notifier_block *nb) {
  return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

kset *bus_get_kset(bus_type *bus) { return &bus->p->subsys; }
klist *bus_get_device_klist(bus_type *bus) { return &bus->p->klist_devices; }

// Calls fn for each device until one returns non-zero, and passes that value on. An empty bus
// gives 0, an unregistered one -EINVAL.
int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data)) {
  if (!bus || !bus->p) return -EINVAL;
  klist_iter i;
  // The walk begins after start, not at it: with devices A, B, C and start B, only C is visited. A
  // null start means the head of the list.
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  int error = 0;
  while (device *dev = next_device(&i)) {
    error = fn(dev, data);
    if (error) break;
  }
  klist_iter_exit(&i);
  return error;
}

// Returns the first match with a reference that the caller must drop by put_device, or null. The
// reference is taken before the iterator lets go of the device.
device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data)) {
  if (!bus || !bus->p) return nullptr;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  device *dev;
  while ((dev = next_device(&i)))
    if (match(dev, data) && get_device(dev)) break;
  klist_iter_exit(&i);
  return dev;
}

device *bus_find_device_by_name(bus_type *bus, device *start, const char *name) {
  return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data)) {
  if (!bus) return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
  int error = 0;
  while (device_driver *drv = next_driver(&i)) {
    error = fn(drv, data);
    if (error) break;
  }
  klist_iter_exit(&i);
  return error;
}

int bus_rescan_devices(bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

// Releases the current driver, if there is one, then searches for a driver afresh. The same driver
// may well be chosen again.
int device_reprobe(device *dev) {
  if (dev->driver) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
  }
  return bus_rescan_devices_helper(dev, nullptr);
}

// An insertion sort that moves the list nodes themselves, so reference counts do not change. The
// klist's spinlock is held with interrupts off throughout, hence compare must not sleep or walk
// this list.
void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b)) {
  list_head sorted_devices = LIST_HEAD_INIT(sorted_devices);
  klist *device_klist = bus_get_device_klist(bus);
  spin_lock_irqsave_guard g(&device_klist->k_lock);
  while (!list_empty(&device_klist->k_list)) {
    list_head *n = device_klist->k_list.next;
    device *dev = to_device_private_bus(container_of(n, klist_node, n_node))->device;
    list_del(n);
    list_head *pos;
    bool placed = false;
    for (pos = sorted_devices.next; pos != &sorted_devices; pos = pos->next) {
      device *b = to_device_private_bus(container_of(pos, klist_node, n_node))->device;
      // Equal devices go in front of those already placed, so their order is reversed: keys 2, 1a,
      // 1b give 2, then 1a 2, then 1b 1a 2.
      if (compare(dev, b) <= 0) {
        list_add_tail(n, pos);
        placed = true;
        break;
      }
    }
    if (!placed) list_add_tail(n, &sorted_devices);
  }
  list_splice(&sorted_devices, &device_klist->k_list);
}

void subsys_dev_iter_init(subsys_dev_iter *iter, bus_type *subsys, device *start, const device_type *type) {
  klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start && start->p ? &start->p->knode_bus : nullptr);
  iter->type = type;
}

// Skips devices of other types; a null type accepts all. The device returned is held only by the
// iterator, so a caller that keeps it past the next step needs its own reference.
device *subsys_dev_iter_next(subsys_dev_iter *iter) {
  for (;;) {
    klist_node *knode = klist_next(&iter->ki);
    if (!knode) return nullptr;
    device *dev = to_device_private_bus(knode)->device;
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void subsys_dev_iter_exit(subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

// Finds a device by number and returns it with a reference. The hint speeds up walks in ascending
// order: with the device numbered 3 as hint, number 4 is usually its neighbour and is found in one
// step.
device *subsys_find_device_by_id(bus_type *subsys, unsigned int id, device *hint) {
  if (!subsys) return nullptr;
  klist_iter i;
  if (hint) {
    klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
    // Only the one device after the hint is tried; on a miss the whole list is searched from its
    // head.
    device *dev = next_device(&i);
    if (dev && dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
    klist_iter_exit(&i);
  }
  klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
  while (device *dev = next_device(&i)) {
    if (dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
  }
  klist_iter_exit(&i);
  return nullptr;
}

// Adds the interface and calls add_dev for the devices already present; those probed later reach
// it through bus_probe_device. The bus reference is kept until subsys_interface_unregister.
int subsys_interface_register(subsys_interface *sif) {
  if (!sif || !sif->subsys) return -ENODEV;
  bus_type *subsys = bus_get(sif->subsys);
  if (!subsys) return -EINVAL;
  // Held over the add_dev calls too, so they must not register or unregister an interface on the
  // same bus.
  mutex_guard g(&subsys->p->mutex);
  list_add_tail(&sif->node, &subsys->p->interfaces);
  if (sif->add_dev) {
    subsys_dev_iter iter;
    subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
    while (device *dev = subsys_dev_iter_next(&iter)) sif->add_dev(dev, sif);
    subsys_dev_iter_exit(&iter);
  }
  return 0;
}

// Off the list first, then remove_dev for each device on the bus, both under the mutex that
// bus_probe_device takes before calling interfaces.
void subsys_interface_unregister(subsys_interface *sif) {
  if (!sif || !sif->subsys) return;
  bus_type *subsys = sif->subsys;
  {
    mutex_guard g(&subsys->p->mutex);
    list_del_init(&sif->node);
    if (sif->remove_dev) {
      subsys_dev_iter iter;
      subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
      while (device *dev = subsys_dev_iter_next(&iter)) sif->remove_dev(dev, sif);
      subsys_dev_iter_exit(&iter);
    }
  }
  bus_put(subsys);
}

namespace {

void system_root_device_release(device *dev) { kfree(dev); }

// Registers a bus together with a root device of the same name below the given parent. If a step
// fails, the bus is unregistered again.
int subsys_register(bus_type *subsys, const attribute_group **groups, kobject *parent_of_root) {
  int err = bus_register(subsys);
  if (err < 0) return err;
  device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) {
    err = -ENOMEM;
    goto err_dev;
  }
  err = dev_set_name(dev, "%s", subsys->name);
  if (err < 0) goto err_name;
  dev->kobj.parent = parent_of_root;
  dev->groups = groups;
  dev->release = system_root_device_release;
  err = device_register(dev);
  if (err < 0) goto err_dev_reg;
  // Set only once the device is registered; on the error paths bus_unregister therefore does not
  // try to unregister the failed one.
  subsys->dev_root = dev;
  return 0;
err_dev_reg:
  // After device_register, even a failed one, the device must go by its reference count, and its
  // release frees it. Clearing the pointer turns the kfree below into a no-op.
  put_device(dev);
  dev = nullptr;
err_name:
  kfree(dev);
err_dev:
  bus_unregister(subsys);
  return err;
}

}  // namespace

int subsys_system_register(bus_type *subsys, const attribute_group **groups) {
  return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(bus_type *subsys, const attribute_group **groups) {
  kobject *virtual_dir = virtual_device_parent();
  // Checked before the bus is registered, so there is nothing to undo.
  if (!virtual_dir) return -ENOMEM;
  return subsys_register(subsys, groups, virtual_dir);
}

void bus_set_autoprobe(bus_type *bus, bool on) { bus->p->drivers_autoprobe = on; }

ssize_t bus_drivers_probe(bus_type *bus, const char *name, size_t count) {
  device *dev = bus_find_device_by_name(bus, nullptr, name);
  if (!dev) return -ENODEV;
  ssize_t err = bus_rescan_devices_helper(dev, nullptr) == 0 ? (ssize_t)count : -EINVAL;
  put_device(dev);
  return err;
}

// The same steps as bind_store, for callers inside the kernel.
ssize_t driver_bind(device_driver *drv, const char *name, size_t count) {
  bus_type *bus = bus_get(drv->bus);
  ssize_t err = -ENODEV;
  device *dev = bus_find_device_by_name(bus, nullptr, name);
  if (dev && !dev->driver && driver_match_device(drv, dev)) {
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    err = driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    // The three probe results map to count for bound, -ENODEV for not taken, and the error itself
    // otherwise.
    if (err > 0) err = (ssize_t)count;
    else if (err == 0) err = -ENODEV;
  }
  put_device(dev);
  bus_put(bus);
  return err;
}

ssize_t driver_unbind(device_driver *drv, const char *name, size_t count) {
  bus_type *bus = bus_get(drv->bus);
  ssize_t err = -ENODEV;
  device *dev = bus_find_device_by_name(bus, nullptr, name);
  if (dev && dev->driver == drv) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
    err = (ssize_t)count;
  }
  put_device(dev);
  bus_put(bus);
  return err;
}

// The bus must be registered first. A name can be used once per bus; a second driver of that name
// gets -EBUSY.
int driver_register(device_driver *drv) {
  BUG_ON(!drv->bus->p);
  if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
      (drv->bus->shutdown && drv->shutdown))
    printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
  if (driver_find(drv->name, drv->bus)) {
    printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
    return -EBUSY;
  }
  int ret = bus_add_driver(drv);
  if (ret) return ret;
  // The driver's own groups are made after it is on the bus, so devices may be bound before these
  // files exist. Should they fail, the driver is removed again completely.
  ret = sysfs_create_groups(&drv->p->kobj, drv->groups);
  if (ret) {
    bus_remove_driver(drv);
    return ret;
  }
  // Announced last, when the driver's directory has its files.
  kobject_uevent(&drv->p->kobj, KOBJ_ADD);
  return 0;
}

void driver_unregister(device_driver *drv) {
  // p is null for a driver that was never added or whose adding failed; the call then warns and
  // does nothing else.
  if (!drv || !drv->p) {
    WARN(1, "Unexpected driver unregister!\n");
    return;
  }
  sysfs_remove_groups(&drv->p->kobj, drv->groups);
  bus_remove_driver(drv);
}

device_driver *driver_find(const char *name, bus_type *bus) {
  kobject *k = kset_find_by_name(bus->p->drivers_kset, name);
  if (!k) return nullptr;
  driver_private *priv = to_driver(k);
  // The driver is registered on the bus: no reference is kept.
  kobject_put(k);
  return priv->driver;
}

// Walks the devices bound to this driver, by the driver's own list rather than the bus's. As in
// bus_for_each_dev, start itself is skipped and a non-zero result ends the walk.
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data)) {
  if (!drv) return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
  int error = 0;
  while (klist_node *n = klist_next(&i)) {
    error = fn(to_device_private_driver(n)->device, data);
    if (error) break;
  }
  klist_iter_exit(&i);
  return error;
}

// The match is returned with a reference for the caller to drop; null means no match or a driver
// that is not registered.
device *driver_find_device(device_driver *drv, device *start, void *data, int (*match)(device *dev, void *data)) {
  if (!drv || !drv->p) return nullptr;
  klist_iter i;
  klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
  device *found = nullptr;
  while (klist_node *n = klist_next(&i)) {
    device *dev = to_device_private_driver(n)->device;
    if (match(dev, data) && get_device(dev)) {
      found = dev;
      break;
    }
  }
  klist_iter_exit(&i);
  return found;
}

// Must run before a bus is registered, because bus_register places its kset in bus_kset. It also
// needs devices_kset to exist, as the system directory is made below it.
int buses_init() {
  bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
  if (!bus_kset) return -ENOMEM;
  system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
  if (!system_kset) return -ENOMEM;
  return 0;
}
