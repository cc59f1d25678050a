// The platform bus: devices, naming with automatic instance numbers,
// resource claiming and lookup, matching, the driver wrappers and the bulk
// and one-shot registrations.
#include "base.h"
#include <veska/platform_device.h>
#include <veska/of_irq.h>
#include <veska/of_platform.h>
#include <veska/errno.h>
#include <veska/idr.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

// Pairs devices with drivers on a software bus and manages what each device owns. A device is
// allocated, given private copies of its resources and data, then added, which names it, claims
// its address ranges and hands it to the driver core; deletion reverses the add, and the last
// reference frees the memory. Registering a driver points its core hooks at wrappers here that
// convert to the platform types and call the driver's own callbacks. Automatic instance numbers
// come from one allocator shared by all devices. platform_bus_init has to run before devices or
// drivers are registered.
device platform_bus = {.init_name = "platform"};

namespace {

constinit DEFINE_IDA(platform_devid_ida);

// The name is stored behind the device in the same allocation, so it lives exactly as long as the
// device and needs no free of its own.
struct platform_object {
  platform_device pdev;
  char name[];
};

// Runs when the last reference goes. The attached buffers are freed before pa, because the
// pointers to them lie inside it. Only devices from platform_device_alloc get this hook, since
// container_of needs the enclosing platform_object.
void platform_device_release(device *dev) {
  platform_object *pa = container_of(dev, platform_object, pdev.dev);
  kfree(pa->pdev.dev.platform_data);
  kfree(pa->pdev.mfd_cell_);
  kfree(pa->pdev.resource_);
  kfree(pa->pdev.driver_override);
  kfree(pa);
}

// The table must end with an entry whose name is empty, or the loop runs past it. A hit is also
// stored in id_entry, so the driver can later see which entry matched.
const platform_device_id *platform_match_id(const platform_device_id *id, platform_device *pdev) {
  for (; id->name[0]; id++) {
    if (strcmp(pdev->name, id->name) == 0) {
      pdev->id_entry = id;
      return id;
    }
  }
  return nullptr;
}

// The tests run from most to least specific, and an override or an id table settles the answer
// alone. A driver "foo" whose id_table lists only "foo-a" therefore does not match a device named
// "foo" by name, and a device with an override is refused by every driver of another name.
int platform_match(device *dev, device_driver *drv) {
  platform_device *pdev = to_platform_device(dev);
  platform_driver *pdrv = to_platform_driver(drv);
  if (pdev->driver_override) return !strcmp(pdev->driver_override, drv->name);
  if (of_match_device(drv->of_match_table, dev)) return 1;
  if (pdrv->id_table) return platform_match_id(pdrv->id_table, pdev) != nullptr;
  return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(device *dev, uevent_env *env) {
  platform_device *pdev = to_platform_device(dev);
  int rc = of_device_uevent_modalias_var(dev, env);
  // Only -ENODEV falls through to the name-based alias; success or another error from the
  // device-tree helper is final, so MODALIAS is not added twice.
  if (rc != -ENODEV) return rc;
  return add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
}

int platform_pm_nop(device *) { return 0; }

struct platform_pm_ops {
  int (*prepare)(device *dev);
  int (*complete)(device *dev);
};
constinit const platform_pm_ops platform_dev_pm_ops = {.prepare = platform_pm_nop, .complete = platform_pm_nop};

int platform_drv_probe(device *_dev) {
  platform_driver *drv = to_platform_driver(_dev->driver);
  platform_device *dev = to_platform_device(_dev);
  // The node's clock defaults are applied here once the clock framework has them.
  int ret = drv->probe ? drv->probe(dev) : 0;
  // A deferred probe would be retried later, but __platform_driver_probe clears drv->probe once
  // registration returns. Turning the deferral into -ENXIO makes the failure final.
  if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
    dev_warn(_dev, "probe deferral not supported\n");
    ret = -ENXIO;
  }
  return ret;
}

int platform_drv_probe_fail(device *) { return -ENXIO; }

int platform_drv_remove(device *_dev) {
  platform_driver *drv = to_platform_driver(_dev->driver);
  return drv->remove ? drv->remove(to_platform_device(_dev)) : 0;
}

void platform_drv_shutdown(device *_dev) {
  platform_driver *drv = to_platform_driver(_dev->driver);
  if (drv->shutdown) drv->shutdown(to_platform_device(_dev));
}

// Releases entries upto-1 down to 0, newest claim first. Entries without a parent were not
// claimed, such as interrupts, and are skipped.
void release_claimed(platform_device *pdev, int upto) {
  for (int i = upto - 1; i >= 0; i--) {
    resource *r = &pdev->resource_[i];
    if (r->parent) release_resource(r);
  }
}

}  // namespace

// The device files of the bus: "modalias" and "driver_override".
ssize_t platform_modalias_file_show(device *dev, device_attribute *, char *buf);
ssize_t platform_driver_override_file_show(device *dev, device_attribute *, char *buf);
ssize_t platform_driver_override_file_store(device *dev, device_attribute *, const char *buf, size_t count);
constinit device_attribute platform_modalias_attr = {{"modalias", 0444}, platform_modalias_file_show, nullptr};
constinit device_attribute platform_driver_override_attr = {
    {"driver_override", 0644}, platform_driver_override_file_show, platform_driver_override_file_store};
attribute *platform_dev_attrs[] = {&platform_modalias_attr.attr, &platform_driver_override_attr.attr, nullptr};
constinit const attribute_group platform_dev_group = {.attrs = platform_dev_attrs};
const attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

bus_type platform_bus_type = {
    .name = "platform", .dev_name = nullptr, .dev_root = nullptr, .dev_attrs = nullptr, .bus_groups = nullptr,
    .dev_groups = platform_dev_groups, .drv_groups = nullptr, .match = platform_match, .uevent = platform_uevent,
    .probe = nullptr, .remove = nullptr, .shutdown = nullptr, .online = nullptr, .offline = nullptr,
    .suspend = nullptr, .resume = nullptr, .pm = &platform_dev_pm_ops, .iommu_ops = nullptr, .p = nullptr,
    .lock_key = nullptr};

platform_device *platform_device_alloc(const char *name, int id) {
  size_t len = strlen(name) + 1;
  // len counts the terminating NUL, so "uart" asks for 5 bytes beyond the structure. Zeroed memory
  // leaves the resource, data and override pointers null, which the release hook can pass to
  // kfree.
  platform_object *pa = (platform_object *)kzalloc(sizeof(*pa) + len, GFP_KERNEL);
  if (!pa) return nullptr;
  memcpy(pa->name, name, len);
  pa->pdev.name = pa->name;
  pa->pdev.id = id;
  device_initialize(&pa->pdev.dev);
  pa->pdev.dev.release = platform_device_release;
  return &pa->pdev;
}

// The table is copied, so the caller may keep or discard its own. The old table is freed only
// after the copy succeeds, so -ENOMEM leaves the device unchanged. A null res clears the table and
// sets the count to 0 whatever num says. The previous table must be heap memory, as it goes to
// kfree.
int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num) {
  resource *r = nullptr;
  if (res) {
    r = (resource *)kmemdup(res, sizeof(resource) * num, GFP_KERNEL);
    if (!r) return -ENOMEM;
  }
  kfree(pdev->resource_);
  pdev->resource_ = r;
  pdev->num_resources = r ? num : 0;
  return 0;
}

// Follows the same copy-then-replace order as the resources: on -ENOMEM the old data stays, and
// null data removes it.
int platform_device_add_data(platform_device *pdev, const void *data, size_t size) {
  void *d = nullptr;
  if (data) {
    d = kmemdup(data, size, GFP_KERNEL);
    if (!d) return -ENOMEM;
  }
  kfree(pdev->dev.platform_data);
  pdev->dev.platform_data = d;
  return 0;
}

int platform_device_add(platform_device *pdev) {
  if (!pdev) return -EINVAL;
  if (!pdev->dev.parent) pdev->dev.parent = &platform_bus;
  pdev->dev.bus = &platform_bus_type;
  int ret;
  unsigned int i;
  switch (pdev->id) {
    default: ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id); break;
    case PLATFORM_DEVID_NONE: ret = dev_set_name(&pdev->dev, "%s", pdev->name); break;
    case PLATFORM_DEVID_AUTO:
      // An end of 0 means no upper limit. If the allocator returns 0 for a device "foo", its name
      // becomes "foo.0.auto"; the suffix keeps it apart from a fixed id 0, which gives "foo.0". A
      // failure here returns directly because there is nothing to undo yet.
      ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
      if (ret < 0) return ret;
      pdev->id = ret;
      pdev->id_auto = true;
      ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
      break;
  }
  // Must skip the failed label, since i has no value until the loop below starts.
  if (ret) goto err_out;
  for (i = 0; i < pdev->num_resources; i++) {
    resource *r = &pdev->resource_[i];
    // Unnamed resources borrow the device name, so this has to come after dev_set_name.
    if (!r->name) r->name = dev_name(&pdev->dev);
    resource *p = r->parent;
    // A parent set beforehand is kept; otherwise memory and port ranges go under their global
    // roots. Other types, such as interrupts, get no parent and are not claimed.
    if (!p) {
      if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_MEM) p = &iomem_resource;
      else if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_IO) p = &ioport_resource;
    }
    if (p && resource_insert(p, r)) {
      dev_err(&pdev->dev, "failed to claim resource %d\n", i);
      ret = -EBUSY;
      goto failed;
    }
  }
  ret = device_add(&pdev->dev);
  if (ret == 0) return ret;
failed:
  // i is the number of entries already handled. If entry 2 fails to claim, entries 1 and 0 are
  // released and entry 2 is left alone; if device_add fails, i equals num_resources and all claims
  // are dropped.
  release_claimed(pdev, (int)i);
err_out:
  if (pdev->id_auto) {
    ida_simple_remove(&platform_devid_ida, pdev->id);
    // Restoring the automatic marker lets a later add draw a fresh number instead of reusing one
    // that now belongs to the allocator.
    pdev->id = PLATFORM_DEVID_AUTO;
    pdev->id_auto = false;
  }
  return ret;
}

// For devices the caller allocated itself. One from platform_device_alloc is already initialised
// and goes to platform_device_add instead.
int platform_device_register(platform_device *pdev) {
  device_initialize(&pdev->dev);
  return platform_device_add(pdev);
}

void platform_device_del(platform_device *pdev) {
  if (!pdev) return;
  // Comes first so that the driver is unbound before the ranges it uses are given back.
  device_del(&pdev->dev);
  if (pdev->id_auto) {
    ida_simple_remove(&platform_devid_ida, pdev->id);
    pdev->id = PLATFORM_DEVID_AUTO;
    pdev->id_auto = false;
  }
  release_claimed(pdev, (int)pdev->num_resources);
}

void platform_device_put(platform_device *pdev) {
  if (pdev) put_device(&pdev->dev);
}

// The put must come last, because it may free the device that the delete still works on.
void platform_device_unregister(platform_device *pdev) {
  platform_device_del(pdev);
  platform_device_put(pdev);
}

// Returns an ERR_PTR code on failure, not null. The resources and data are copied, so pdevinfo may
// be temporary.
platform_device *platform_device_register_full(const platform_device_info *pdevinfo) {
  platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
  if (!pdev) return ERR_PTR(-ENOMEM);
  int ret;
  pdev->dev.parent = pdevinfo->parent;
  pdev->dev.fwnode = pdevinfo->fwnode;
  // A zero mask leaves the device's mask pointer null.
  if (pdevinfo->dma_mask) {
    pdev->dev.dma_mask = (u64 *)kmalloc(sizeof(*pdev->dev.dma_mask), GFP_KERNEL);
    if (!pdev->dev.dma_mask) {
      ret = -ENOMEM;
      goto err;
    }
    *pdev->dev.dma_mask = pdevinfo->dma_mask;
    pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
  }
  ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
  if (ret) goto err;
  ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
  if (ret) goto err;
  ret = platform_device_add(pdev);
  if (ret) goto err;
  return pdev;
err:
  // The mask is freed and cleared before the put, which may free pdev itself. The put then lets
  // the release hook free the copied resources and data.
  kfree(pdev->dev.dma_mask);
  pdev->dev.dma_mask = nullptr;
  platform_device_put(pdev);
  return ERR_PTR(ret);
}

// All or nothing: if devs[2] fails, devs[1] and then devs[0] are unregistered and the error is
// returned.
int platform_add_devices(platform_device **devs, int num) {
  for (int i = 0; i < num; i++) {
    int ret = platform_device_register(devs[i]);
    if (ret) {
      while (--i >= 0) platform_device_unregister(devs[i]);
      return ret;
    }
  }
  return 0;
}

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num) {
  for (u32 i = 0; i < dev->num_resources; i++) {
    resource *r = &dev->resource_[i];
    // num drops only on entries of the right type, because && stops earlier for the others. In a
    // table of memory, interrupt, memory, asking for memory number 1 skips the first entry,
    // ignores the interrupt and returns the third.
    if (type == (r->flags & IORESOURCE_TYPE_BITS) && num-- == 0) return r;
  }
  return nullptr;
}

resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name) {
  for (u32 i = 0; i < dev->num_resources; i++) {
    resource *r = &dev->resource_[i];
    if (!r->name) continue;
    if (type == (r->flags & IORESOURCE_TYPE_BITS) && !strcmp(r->name, name)) return r;
  }
  return nullptr;
}

int platform_get_irq(platform_device *dev, unsigned int num) {
  if (dev->dev.of_node) {
    int ret = of_irq_get(dev->dev.of_node, (int)num);
    // A deferral must reach the caller so the probe can be retried once the interrupt controller
    // is there. Zero and other errors fall back to the resource table.
    if (ret > 0 || ret == -EPROBE_DEFER) return ret;
  }
  resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
  return r ? (int)r->start : -ENXIO;
}

int platform_get_irq_byname(platform_device *dev, const char *name) {
  if (dev->dev.of_node) {
    int ret = of_irq_get_byname(dev->dev.of_node, name);
    if (ret > 0 || ret == -EPROBE_DEFER) return ret;
  }
  resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
  return r ? (int)r->start : -ENXIO;
}

// Overwrites the core probe, remove and shutdown hooks on each call; the driver's own callbacks
// stay in the platform_driver and are reached through the wrappers.
int __platform_driver_register(platform_driver *drv, module *owner) {
  drv->driver.owner = owner;
  drv->driver.bus = &platform_bus_type;
  drv->driver.probe = platform_drv_probe;
  drv->driver.remove = platform_drv_remove;
  drv->driver.shutdown = platform_drv_shutdown;
  return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver *drv) { driver_unregister(&drv->driver); }

// On failure the drivers registered so far are removed in reverse, so the caller has nothing to
// clean up. i-- tests before it decrements, which ends the unsigned countdown correctly at 0.
int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner) {
  for (unsigned int i = 0; i < count; i++) {
    int err = __platform_driver_register(drivers[i], owner);
    if (err < 0) {
      printk(KERN_ERR "failed to register platform driver %ps: %d\n", drivers[i], err);
      while (i--) platform_driver_unregister(drivers[i]);
      return err;
    }
  }
  return 0;
}

void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count) {
  while (count--) platform_driver_unregister(drivers[count]);
}

namespace {

// A nonzero result stops the walk at the first device, so driver_for_each_device returns nonzero
// exactly when something is bound.
int platform_bound_any(device *, void *) { return 1; }

}  // namespace

// Registers a driver whose probe may run only during this call, which allows the function to be
// discarded afterwards. Probing is therefore forced synchronous, deferral is refused and the sysfs
// bind files are suppressed. Returns -ENODEV, with the driver unregistered again, if no device was
// bound.
int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *), module *module) {
  if (drv->driver.probe_type_ == PROBE_PREFER_ASYNCHRONOUS) {
    printk(KERN_ERR "%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
           "__platform_driver_probe");
    return -EINVAL;
  }
  drv->driver.probe_type_ = PROBE_FORCE_SYNCHRONOUS;
  drv->prevent_deferred_probe = true;
  drv->driver.suppress_bind_attrs = true;
  drv->probe = probe;
  int retval = __platform_driver_register(drv, module);
  int code = retval;
  {
    spin_lock_irqsave_guard g(&drv->driver.bus->p->klist_drivers.k_lock);
    drv->probe = nullptr;
    if (code == 0 && !driver_for_each_device(&drv->driver, nullptr, nullptr, platform_bound_any)) retval = -ENODEV;
    // Clearing drv->probe alone is not enough: platform_drv_probe treats a missing callback as
    // success and would bind later devices. The failing hook turns them away with -ENXIO.
    drv->driver.probe = platform_drv_probe_fail;
  }
  // The two differ only when registration worked but nothing bound. A failed registration leaves
  // them equal and must not be unregistered. This waits until the spinlock is dropped, as
  // unregistering can sleep.
  if (code != retval) platform_driver_unregister(drv);
  return retval;
}

// The device is added before the driver, because the one-shot probe needs a device to bind at
// once. If that probe fails the device is deleted and then put; earlier failures need only the
// put.
platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          const resource *res, unsigned int n_res, const void *data,
                                          size_t size, module *module) {
  platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
  int error;
  if (!pdev) return ERR_PTR(-ENOMEM);
  error = platform_device_add_resources(pdev, res, n_res);
  if (error) goto err_pdev_put;
  error = platform_device_add_data(pdev, data, size);
  if (error) goto err_pdev_put;
  error = platform_device_add(pdev);
  if (error) goto err_pdev_put;
  error = __platform_driver_probe(driver, probe, module);
  if (error) goto err_pdev_del;
  return pdev;
err_pdev_del:
  platform_device_del(pdev);
err_pdev_put:
  platform_device_put(pdev);
  return ERR_PTR(error);
}

ssize_t platform_modalias_show(device *dev, char *buf, size_t size) {
  platform_device *pdev = to_platform_device(dev);
  size_t limit = size < 4096 ? size : 4096;
  if (dev->of_node) {
    ssize_t n = of_device_modalias_string(dev, buf, (ssize_t)limit - 1);
    if (n > (ssize_t)limit - 2) n = (ssize_t)limit - 2;
    buf[n] = '\n';
    buf[n + 1] = '\0';
    return n + 1;
  }
  int len = snprintf(buf, limit, "platform:%s\n", pdev->name);
  // snprintf returns the length it wanted, not what it stored. With a limit of 4096, at most 4095
  // characters fit before the NUL, so longer results are reported as 4095.
  return len > (int)limit - 1 ? (ssize_t)limit - 1 : len;
}

ssize_t platform_driver_override_show(device *dev, char *buf, size_t size) {
  platform_device *pdev = to_platform_device(dev);
  return snprintf(buf, size, "%s\n", pdev->driver_override ? pdev->driver_override : "");
}

ssize_t platform_driver_override_store(device *dev, const char *buf, size_t count) {
  platform_device *pdev = to_platform_device(dev);
  if (count > 4096) return -EINVAL;
  size_t len = 0;
  while (len < count && buf[len] && buf[len] != '\n') len++;
  char *driver_override = kstrndup(buf, len, GFP_KERNEL);
  if (!driver_override) return -ENOMEM;
  // Read and replaced under the device lock, which matching holds.
  device_lock(dev);
  char *old = pdev->driver_override;
  // An empty write or a lone newline gives len 0 and removes the override, so matching goes back
  // to the tables and the name. An empty string kept here would instead match no named driver.
  if (len) {
    pdev->driver_override = driver_override;
  } else {
    kfree(driver_override);
    pdev->driver_override = nullptr;
  }
  device_unlock(dev);
  kfree(old);
  return (ssize_t)count;
}

ssize_t platform_modalias_file_show(device *dev, device_attribute *, char *buf) {
  return platform_modalias_show(dev, buf, 4096);
}
ssize_t platform_driver_override_file_show(device *dev, device_attribute *, char *buf) {
  return platform_driver_override_show(dev, buf, 4096);
}
ssize_t platform_driver_override_file_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return platform_driver_override_store(dev, buf, count);
}

// The root device is registered first because platform_device_add uses it as the default parent,
// and it is removed again if the bus cannot be registered.
int platform_bus_init() {
  early_platform_cleanup();
  int error = device_register(&platform_bus);
  if (error) return error;
  error = bus_register(&platform_bus_type);
  if (error) device_unregister(&platform_bus);
  return error;
}
