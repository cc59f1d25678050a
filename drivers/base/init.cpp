// Driver-model start-up: the top of the device hierarchy and the buses
// every later step needs, made once before the first initcall.
#include <veska/of.h>
#include "base.h"
#include <veska/errno.h>
#include <veska/panic.h>

// Builds the fixed upper levels of the device tree in sysfs, then brings up the buses and
// subsystems that hang from it. driver_model_init is the single entry point and runs the steps in
// order, so the shared kobjects made by devices_init exist before buses, classes and devices are
// registered. Only a failing cpu_dev_init stops start-up, by a panic.
kobject *firmware_kobj;

namespace {

struct container_dev {
  device dev;
  int (*offline)(container_dev *cdev);
};

int trivial_online(device *) { return 0; }

// The cast back is valid only for a device embedded in a container_dev, so everything put on
// container_subsys must be one. A container without its own offline hook reports 0, which lets it
// go offline.
int container_offline(device *dev) {
  container_dev *cdev = container_of(dev, container_dev, dev);
  return cdev->offline ? cdev->offline(cdev) : 0;
}

bus_type container_subsys = {.name = "container", .dev_name = "container", .dev_root = nullptr,
                             .dev_attrs = nullptr, .bus_groups = nullptr, .dev_groups = nullptr,
                             .drv_groups = nullptr, .match = nullptr, .uevent = nullptr, .probe = nullptr,
                             .remove = nullptr, .shutdown = nullptr, .online = trivial_online,
                             .offline = container_offline, .suspend = nullptr, .resume = nullptr, .pm = nullptr,
                             .iommu_ops = nullptr, .p = nullptr, .lock_key = nullptr};

int firmware_init() {
  firmware_kobj = kobject_create_and_add("firmware", nullptr);
  return firmware_kobj ? 0 : -ENOMEM;
}

}  // namespace

int devices_init() {
  devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
  if (!devices_kset) return -ENOMEM;
  dev_kobj = kobject_create_and_add("dev", nullptr);
  if (!dev_kobj) goto dev_kobj_err;
  sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
  if (!sysfs_dev_block_kobj) goto block_kobj_err;
  sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
  if (!sysfs_dev_char_kobj) goto char_kobj_err;
  return 0;
// The labels undo in reverse order of creation and fall through: if "char" fails, "block", "dev"
// and the kset are all dropped, while a failing "dev" drops the kset alone.
char_kobj_err:
  kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
  kobject_put(dev_kobj);
dev_kobj_err:
  kset_unregister(devices_kset);
  return -ENOMEM;
}

int container_dev_init() {
  int ret = subsys_system_register(&container_subsys, nullptr);
  if (ret) printk(KERN_ERR "%s() failed: %d\n", "container_dev_init", ret);
  return ret;
}

void driver_model_init() {
  devices_init();
  buses_init();
  classes_init();
  firmware_init();
  platform_bus_init();
  if (cpu_dev_init()) panic("Failed to register CPU subsystem");
  container_dev_init();
  of_sysfs_tree_init();
}
