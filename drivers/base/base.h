// What the device model's files share among themselves.
#pragma once
#include <veska/device.h>
#include <veska/sprintf.h>

static inline subsys_private *to_subsys_private(kobject *kobj) {
  return container_of(to_kset(kobj), subsys_private, subsys);
}
static inline device_private *to_device_private_parent(klist_node *n) {
  return container_of(n, device_private, knode_parent);
}
static inline device_private *to_device_private_driver(klist_node *n) {
  return container_of(n, device_private, knode_driver);
}
static inline device_private *to_device_private_bus(klist_node *n) {
  return container_of(n, device_private, knode_bus);
}
static inline device_driver *driver_of_knode(klist_node *n) {
  return container_of(n, driver_private, knode_bus)->driver;
}
static inline int driver_match_device(device_driver *drv, device *dev) {
  return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// The name "MAJOR:MINOR" of a device number's link, the text "%u:%u" gives,
// without the formatter: at most 4 + 1 + 7 characters and the terminator.
static inline void devt_link_name(char (&buf)[16], dev_t devt) {
  static_assert(sizeof(dev_t) == 4 && MINORBITS == 20);
  char *p = decimal_put32(buf, MAJOR(devt));
  *p++ = ':';
  *decimal_put32(p, MINOR(devt)) = '\0';
}

extern kobj_type device_ktype;
extern kobj_type bus_ktype;

// The whole lock/probe/unlock of unbinding, for callers holding the lock.
void __device_release_driver(device *dev, device *parent);
void driver_deferred_probe_add(device *dev);
bool driver_allows_async_probing(device_driver *drv);
int devices_init();
int buses_init();
int classes_init();
int platform_bus_init();
// A driver's links with its module's /sys/module directory.
void module_add_driver(module *mod, device_driver *drv);
void module_remove_driver(device_driver *drv);
extern const kset_event_ops device_uevent_ops;
int cpu_dev_init();
int container_dev_init();
// /sys/devices/virtual, made on first use.
kobject *virtual_device_parent();
// The class's glue-directory set.
kset *class_glue_dirs(class_ *cls);
void klist_class_dev_get(klist_node *n);
void klist_class_dev_put(klist_node *n);
