// Links between drivers and the module directories under /sys/module: a
// driver's "module" link and the module's "drivers/BUS:DRIVER" entries.
// Built-in drivers find their directory by their module name.
#include "base.h"
#include <veska/module.h>
#include <veska/moduleparam.h>
#include <veska/sprintf.h>
#include <veska/slab.h>
#include <veska/sysfs.h>

namespace {

char *make_driver_name(device_driver *drv) {
  return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

}  // namespace

void module_add_driver(module *mod, device_driver *drv) {
  if (!drv) return;
  kobject *mk = nullptr;
  if (mod) {
    mk = (kobject *)mod->mkobj;
  } else if (drv->mod_name) {
    // Built in: its parameters' directory, if the name has one; the
    // reference stays with the driver.
    mk = module_kobject_find(drv->mod_name);
    drv->p->mkobj = mk;
  }
  if (!mk) return;
  // Failures leave the links out; the driver works without them.
  (void)sysfs_create_link(&drv->p->kobj, mk, "module");
  char *name = make_driver_name(drv);
  if (!name) return;
  kobject *dir = module_drivers_dir_get(mk);
  if (dir) (void)sysfs_create_link(dir, &drv->p->kobj, name);
  kfree(name);
}

void module_remove_driver(device_driver *drv) {
  if (!drv) return;
  sysfs_remove_link(&drv->p->kobj, "module");
  kobject *mk = drv->owner ? (kobject *)drv->owner->mkobj : drv->p->mkobj;
  if (!mk) return;
  kobject *dir = module_drivers_dir_peek(mk);
  if (dir) {
    char *name = make_driver_name(drv);
    if (name) {
      sysfs_remove_link(dir, name);
      kfree(name);
    }
  }
  if (!drv->owner && drv->p->mkobj) {
    kobject_put(drv->p->mkobj);
    drv->p->mkobj = nullptr;
  }
}
