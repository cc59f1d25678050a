// The device core: the device life cycle, placement in the hierarchy (the
// "virtual" directory and per-class glue directories), class devices on
// request, root devices, renaming and moving, on/off-line and shutdown.
//
// Each device's directory in /sys follows its kobject's parent chain;
// device_add makes its files ("uevent", "dev", "online") and links
// ("subsystem", "device", the class and major:minor links) and device_del
// takes them away in the reverse order.
#include "base.h"
#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/mm.h>
#include <veska/kstrtox.h>
#include <veska/sched.h>
#include <veska/sprintf.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/of.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/fwnode.h>

kset *devices_kset;
kobject *dev_kobj;
kobject *sysfs_dev_char_kobj;
kobject *sysfs_dev_block_kobj;
void (*platform_notify)(device *dev);
void (*platform_notify_remove)(device *dev);

namespace {

// Serialises glue-directory lookup, creation and release.
constinit DEFINE_MUTEX(gdp_mutex);
kobject *virtual_dir;

void device_release(kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  device_private *p = dev->p;
  // Managed resources go first: they may still use the device.
  devres_release_all(dev);
  if (dev->release) dev->release(dev);
  else if (dev->type && dev->type->release) dev->type->release(dev);
  else if (dev->class_ && dev->class_->dev_release) dev->class_->dev_release(dev);
  else
    WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
         dev_name(dev));
  kfree(p);
}

const void *device_namespace(kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_) return dev->class_->namespace_(dev);
  return nullptr;
}

ssize_t dev_attr_show(kobject *kobj, attribute *attr, char *buf) {
  device_attribute *dev_attr = container_of(attr, device_attribute, attr);
  return dev_attr->show ? dev_attr->show(kobj_to_dev(kobj), dev_attr, buf) : -EIO;
}

ssize_t dev_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  device_attribute *dev_attr = container_of(attr, device_attribute, attr);
  return dev_attr->store ? dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count) : -EIO;
}

constinit const sysfs_ops dev_sysfs_ops = {.show = dev_attr_show, .store = dev_attr_store};

void klist_children_get(klist_node *n) { get_device(to_device_private_parent(n)->device); }
void klist_children_put(klist_node *n) { put_device(to_device_private_parent(n)->device); }

int device_private_init(device *dev) {
  dev->p = (device_private *)kzalloc(sizeof(*dev->p), GFP_KERNEL);
  if (!dev->p) return -ENOMEM;
  dev->p->device = dev;
  klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
  INIT_LIST_HEAD(&dev->p->deferred_probe);
  return 0;
}

// Glue directories: one per (class, parent directory), counted by the
// devices in it.
struct class_dir {
  kobject kobj;
  class_ *class_;
};

void class_dir_release(kobject *kobj) { kfree(container_of(kobj, class_dir, kobj)); }

const kobj_ns_type_operations *class_dir_child_ns_type(kobject *kobj) {
  return container_of(kobj, class_dir, kobj)->class_->ns_type;
}

constinit kobj_type class_dir_ktype = {.release = class_dir_release, .sysfs_ops = &kobj_sysfs_ops,
                                       .default_attrs = nullptr, .child_ns_type = class_dir_child_ns_type,
                                       .namespace_ = nullptr};

kobject *class_dir_create_and_add(class_ *cls, kobject *parent_kobj) {
  class_dir *dir = (class_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
  if (!dir) return nullptr;
  dir->class_ = cls;
  kobject_init(&dir->kobj, &class_dir_ktype);
  dir->kobj.kset = class_glue_dirs(cls);
  if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name)) {
    kobject_put(&dir->kobj);
    return nullptr;
  }
  return &dir->kobj;
}

kobject *get_device_parent(device *dev, device *parent) {
  if (dev->class_) {
    kobject *parent_kobj;
    if (!parent) {
      parent_kobj = virtual_device_parent();
    } else if (parent->class_ && !dev->class_->ns_type) {
      return &parent->kobj;
    } else {
      parent_kobj = &parent->kobj;
    }
    mutex_guard g(&gdp_mutex);
    kset *glue = class_glue_dirs(dev->class_);
    {
      spin_lock_irqsave_guard lg(&glue->list_lock);
      kobject *k;
      list_for_each_entry(k, &glue->list, entry) {
        if (k->parent == parent_kobj) return kobject_get(k);
      }
    }
    return class_dir_create_and_add(dev->class_, parent_kobj);
  }
  if (parent) return &parent->kobj;
  if (dev->bus && dev->bus->dev_root) return &dev->bus->dev_root->kobj;
  return nullptr;
}

void cleanup_glue_dir(device *dev, kobject *glue_dir) {
  if (!glue_dir || !dev->class_ || glue_dir->kset != class_glue_dirs(dev->class_)) return;
  mutex_guard g(&gdp_mutex);
  kobject_put(glue_dir);
}

struct root_device {
  device dev;
  module *owner;
};

void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }
void device_create_release(device *dev) { kfree(dev); }

}  // namespace

kobject *virtual_device_parent() {
  if (!virtual_dir) virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
  return virtual_dir;
}

kobj_type device_ktype = {.release = device_release, .sysfs_ops = &dev_sysfs_ops, .default_attrs = nullptr,
                          .child_ns_type = nullptr, .namespace_ = device_namespace};

void device_initialize(device *dev) {
  dev->kobj.kset = devices_kset;
  kobject_init(&dev->kobj, &device_ktype);
  INIT_LIST_HEAD(&dev->dma_pools);
  __mutex_init(&dev->mutex, "&dev->mutex", nullptr);
  INIT_LIST_HEAD(&dev->devres_head);
  if (!(dev->power.flags & DEV_PM_EARLY_INIT)) {
    dev->power.qos = nullptr;
    dev->power.flags |= DEV_PM_EARLY_INIT;
  }
}

int dev_set_name(device *dev, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  int err = kobject_set_name_va(&dev->kobj, fmt, vargs);
  va_end(vargs);
  return err;
}

device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device *dev) {
  if (dev) kobject_put(&dev->kobj);
}

int device_create_file(device *dev, const device_attribute *attr) {
  if (!dev) return 0;
  WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n", attr->attr.name);
  WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n", attr->attr.name);
  return sysfs_create_file_ns(&dev->kobj, &attr->attr, nullptr);
}

void device_remove_file(device *dev, const device_attribute *attr) {
  if (dev) sysfs_remove_file_ns(&dev->kobj, &attr->attr, nullptr);
}

bool device_remove_file_self(device *dev, const device_attribute *attr) {
  return dev ? sysfs_file_remove_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(device *dev, const sysfs_bin_attr *attr) {
  return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device *dev, const sysfs_bin_attr *attr) {
  if (dev) sysfs_remove_bin_file(&dev->kobj, attr);
}

namespace {

// The device hotplug lock: taken by the "online" file, and only tried
// there, so a write never sleeps on it while other locks are held.
DEFINE_MUTEX(device_hotplug_lock);

ssize_t uevent_show(device *dev, device_attribute *, char *buf) { return device_uevent_show(dev, buf, PAGE_SIZE); }
ssize_t uevent_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return device_uevent_store(dev, buf, count);
}
device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

ssize_t dev_show(device *dev, device_attribute *, char *buf) { return device_dev_show(dev, buf, PAGE_SIZE); }
device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

ssize_t online_show(device *dev, device_attribute *, char *buf) {
  device_lock(dev);
  bool val = !dev->offline;
  device_unlock(dev);
  return scnprintf(buf, PAGE_SIZE, "%u\n", val);
}

ssize_t online_store(device *dev, device_attribute *, const char *buf, size_t count) {
  bool val;
  int ret = kstrtobool(buf, &val);
  if (ret < 0) return ret;
  if (!mutex_trylock(&device_hotplug_lock)) {
    // Restarted rather than waited for.
    msleep(5);
    thread_flag_set(current_thread_info(), TIF_SIGPENDING);
    return -ERESTARTNOINTR;
  }
  ret = val ? device_online(dev) : device_offline(dev);
  mutex_unlock(&device_hotplug_lock);
  return ret < 0 ? ret : (ssize_t)count;
}
device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

// Where the "MAJOR:MINOR" link of a device goes: its class's directory, or
// /sys/dev/char without a class.
kobject *device_to_dev_kobj(device *dev) { return dev->class_ ? dev->class_->dev_kobj : sysfs_dev_char_kobj; }

int device_create_sys_dev_entry(device *dev) {
  kobject *kobj = device_to_dev_kobj(dev);
  if (!kobj) return 0;
  char devt_str[16];
  devt_link_name(devt_str, dev->devt);
  return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(device *dev) {
  kobject *kobj = device_to_dev_kobj(dev);
  if (!kobj) return;
  char devt_str[16];
  devt_link_name(devt_str, dev->devt);
  sysfs_remove_link(kobj, devt_str);
}

// "subsystem", "device" (towards the parent) and the link in the class's
// directory, for class devices.
int device_add_class_symlinks(device *dev) {
  if (!dev->class_) return 0;
  int error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
  if (error) return error;
  // (Partitions of the block layer will not get the "device" link.)
  if (dev->parent) {
    error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
    if (error) goto out_subsys;
  }
  error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
  if (error) goto out_device;
  return 0;
out_device:
  sysfs_remove_link(&dev->kobj, "device");
out_subsys:
  sysfs_remove_link(&dev->kobj, "subsystem");
  return error;
}

void device_remove_class_symlinks(device *dev) {
  if (!dev->class_) return;
  if (dev->parent) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(&dev->kobj, "subsystem");
  // The class's directory may be namespace-tagged: the link carries the
  // device's tag.
  sysfs_link_delete_ns(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

bool device_supports_offline(device *dev) { return dev->bus && dev->bus->online && dev->bus->offline; }

}  // namespace

namespace {
// A link to the node's directory, when the node is shown in sysfs; a
// failure costs only the link.
void device_add_of_node_link(device *dev) {
  if (!dev->of_node || !dev->of_node->kobj.state_in_sysfs) return;
  int error = sysfs_create_link(&dev->kobj, &dev->of_node->kobj, "of_node");
  if (error) dev_warn(dev, "Error %d creating of_node link\n", error);
}

// The class's, the type's and the device's own attribute groups, in that
// order; a failure takes back what was made before it.

int device_add_attrs(device *dev) {
  class_ *cls = dev->class_;
  const device_type *type = dev->type;
  int error = 0;
  if (cls) {
    error = sysfs_create_groups(&dev->kobj, cls->dev_groups);
    if (error) return error;
  }
  if (type) {
    error = sysfs_create_groups(&dev->kobj, type->groups);
    if (error) goto err_class;
  }
  error = sysfs_create_groups(&dev->kobj, dev->groups);
  if (error) goto err_type;
  if (device_supports_offline(dev) && !dev->offline_disabled) {
    error = device_create_file(dev, &dev_attr_online);
    if (error) goto err_own;
  }
  return 0;
err_own:
  sysfs_remove_groups(&dev->kobj, dev->groups);
err_type:
  if (type) sysfs_remove_groups(&dev->kobj, type->groups);
err_class:
  if (cls) sysfs_remove_groups(&dev->kobj, cls->dev_groups);
  return error;
}

void device_remove_attrs(device *dev) {
  device_remove_file(dev, &dev_attr_online);
  sysfs_remove_groups(&dev->kobj, dev->groups);
  if (dev->type) sysfs_remove_groups(&dev->kobj, dev->type->groups);
  if (dev->class_) sysfs_remove_groups(&dev->kobj, dev->class_->dev_groups);
}
}  // namespace

int device_add(device *dev) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  int error;
  device *parent = nullptr;
  kobject *kobj;
  if (!dev->p) {
    error = device_private_init(dev);
    if (error) goto done;
  }
  if (dev->init_name) {
    error = dev_set_name(dev, "%s", dev->init_name);
    dev->init_name = nullptr;
    if (error) goto name_error;
  }
  if (!dev_name(dev) && dev->bus && dev->bus->dev_name) {
    error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    if (error) goto name_error;
  }
  if (!dev_name(dev)) {
    error = -EINVAL;
    goto name_error;
  }
  parent = get_device(dev->parent);
  kobj = get_device_parent(dev, parent);
  if (kobj) dev->kobj.parent = kobj;
  error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
  if (error) {
    cleanup_glue_dir(dev, kobj);
    goto kobj_error;
  }
  if (platform_notify) platform_notify(dev);
  error = device_create_file(dev, &dev_attr_uevent);
  if (error) goto attr_error;
  device_add_of_node_link(dev);
  error = device_add_class_symlinks(dev);
  if (error) goto symlink_error;
  error = device_add_attrs(dev);
  if (error) goto attrs_error;
  error = bus_add_device(dev);
  if (error) goto bus_error;
  if (MAJOR(dev->devt)) {
    error = device_create_file(dev, &dev_attr_dev);
    if (error) goto devattr_error;
    error = device_create_sys_dev_entry(dev);
    if (error) goto devtattr_error;
  }
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);
  kobject_uevent(&dev->kobj, KOBJ_ADD);
  bus_probe_device(dev);
  if (parent) klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
  if (dev->class_) {
    mutex_guard g(&dev->class_->p->mutex);
    klist_add_tail(&dev->knode_class, &dev->class_->p->klist_devices);
    class_interface *intf;
    list_for_each_entry(intf, &dev->class_->p->interfaces, node) {
      if (intf->add_dev) intf->add_dev(dev, intf);
    }
  }
done:
  put_device(dev);
  return error;
devtattr_error:
  device_remove_file(dev, &dev_attr_dev);
devattr_error:
  bus_remove_device(dev);
bus_error:
  device_remove_attrs(dev);
attrs_error:
  device_remove_class_symlinks(dev);
symlink_error:
  if (dev->of_node) sysfs_remove_link(&dev->kobj, "of_node");
  device_remove_file(dev, &dev_attr_uevent);
attr_error:
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  kobject_del(&dev->kobj);
  cleanup_glue_dir(dev, kobj);
kobj_error:
  put_device(parent);
name_error:
  kfree(dev->p);
  dev->p = nullptr;
  goto done;
}

int device_register(device *dev) {
  device_initialize(dev);
  return device_add(dev);
}

void device_del(device *dev) {
  device *parent = dev->parent;
  kobject *glue_dir = nullptr;
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
  if (parent) klist_del(&dev->p->knode_parent);
  if (MAJOR(dev->devt)) {
    device_remove_sys_dev_entry(dev);
    device_remove_file(dev, &dev_attr_dev);
  }
  if (dev->class_) {
    device_remove_class_symlinks(dev);
    mutex_guard g(&dev->class_->p->mutex);
    class_interface *intf;
    list_for_each_entry(intf, &dev->class_->p->interfaces, node) {
      if (intf->remove_dev) intf->remove_dev(dev, intf);
    }
    klist_del(&dev->knode_class);
  }
  if (dev->of_node) sysfs_remove_link(&dev->kobj, "of_node");
  device_remove_file(dev, &dev_attr_uevent);
  device_remove_attrs(dev);
  bus_remove_device(dev);
  driver_deferred_probe_del(dev);
  if (platform_notify_remove) platform_notify_remove(dev);
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_REMOVED_DEVICE, dev);
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  glue_dir = dev->kobj.parent;
  kobject_del(&dev->kobj);
  cleanup_glue_dir(dev, glue_dir);
  put_device(parent);
}

void device_unregister(device *dev) {
  device_del(dev);
  put_device(dev);
}

namespace {

device *device_create_groups_vargs(class_ *cls, device *parent, dev_t devt, void *drvdata,
                                   const attribute_group **groups, const char *fmt, va_list args) {
  if (IS_ERR_OR_NULL(cls)) return ERR_PTR(-ENODEV);
  device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return ERR_PTR(-ENOMEM);
  device_initialize(dev);
  dev->devt = devt;
  dev->class_ = cls;
  dev->parent = parent;
  dev->groups = groups;
  dev->release = device_create_release;
  dev_set_drvdata(dev, drvdata);
  int retval = kobject_set_name_va(&dev->kobj, fmt, args);
  if (!retval) retval = device_add(dev);
  if (retval) {
    put_device(dev);
    return ERR_PTR(retval);
  }
  return dev;
}

int __match_devt(device *dev, const void *data) { return dev->devt == *(const dev_t *)data; }

}  // namespace

device *device_create_vargs(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt,
                            va_list args) {
  return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

device *device_create(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
  va_end(vargs);
  return dev;
}

device *device_create_with_groups(class_ *cls, device *parent, dev_t devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
  va_end(vargs);
  return dev;
}

void device_destroy(class_ *cls, dev_t devt) {
  device *dev = class_find_device(cls, nullptr, &devt, __match_devt);
  if (dev) {
    put_device(dev);
    device_unregister(dev);
  }
}

device *__root_device_register(const char *name, module *owner) {
  root_device *root = (root_device *)kzalloc(sizeof(*root), GFP_KERNEL);
  if (!root) return ERR_PTR(-ENOMEM);
  int err = dev_set_name(&root->dev, "%s", name);
  if (err) {
    kfree(root);
    return ERR_PTR(err);
  }
  root->dev.release = root_device_release;
  err = device_register(&root->dev);
  if (err) {
    put_device(&root->dev);
    return ERR_PTR(err);
  }
  // With an owner module the "module" link is made here; modules come later.
  root->owner = owner;
  return &root->dev;
}

void root_device_unregister(device *dev) { device_unregister(dev); }

const char *dev_driver_string(const device *dev) {
  device_driver *drv = READ_ONCE(dev->driver);
  if (drv) return drv->name;
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return "";
}

int device_rename(device *dev, const char *new_name) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  int error = -ENOMEM;
  char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
  if (old_device_name) {
    // A class device's link in the class directory is renamed first, so the
    // class never shows the old name for the new directory.
    error = 0;
    if (dev->class_ && dev->class_->p)
      error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, &dev->kobj, old_device_name, new_name,
                                   kobject_ns_tag(&dev->kobj));
    if (!error) error = kobject_rename(&dev->kobj, new_name);
  }
  put_device(dev);
  kfree(old_device_name);
  return error;
}

void devices_kset_move_last(device *dev) {
  if (!devices_kset) return;
  spin_lock_irqsave_guard g(&devices_kset->list_lock);
  list_move_tail(&dev->kobj.entry, &devices_kset->list);
}

int device_move(device *dev, device *new_parent, dpm_order order) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  new_parent = get_device(new_parent);
  kobject *new_parent_kobj = get_device_parent(dev, new_parent);
  kobject *old_dir = dev->kobj.parent;
  int error = kobject_move(&dev->kobj, new_parent_kobj);
  if (error) {
    cleanup_glue_dir(dev, new_parent_kobj);
    put_device(new_parent);
    put_device(dev);
    return error;
  }
  device *old_parent = dev->parent;
  dev->parent = new_parent;
  if (old_parent) klist_remove(&dev->p->knode_parent);
  if (new_parent) klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
  {
    spin_lock_irqsave_guard g(&devices_kset->list_lock);
    switch (order) {
      case DPM_ORDER_NONE: break;
      case DPM_ORDER_DEV_AFTER_PARENT: list_move(&dev->kobj.entry, &new_parent->kobj.entry); break;
      case DPM_ORDER_PARENT_BEFORE_DEV: list_move_tail(&new_parent->kobj.entry, &dev->kobj.entry); break;
      case DPM_ORDER_DEV_LAST: list_move_tail(&dev->kobj.entry, &devices_kset->list); break;
    }
  }
  cleanup_glue_dir(dev, old_dir);
  put_device(old_parent);
  put_device(dev);
  return 0;
}

namespace {

int device_for_each_child_dir(device *parent, void *data, int (*fn)(device *, void *), bool forward) {
  if (!parent->p) return 0;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  int error = 0;
  while (klist_node *n = forward ? klist_next(&i) : klist_prev(&i)) {
    error = fn(to_device_private_parent(n)->device, data);
    if (error) break;
  }
  klist_iter_exit(&i);
  return error;
}

}  // namespace

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data)) {
  return device_for_each_child_dir(parent, data, fn, true);
}

int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data)) {
  return device_for_each_child_dir(parent, data, fn, false);
}

device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data)) {
  if (!parent || !parent->p) return nullptr;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  device *child = nullptr;
  while (klist_node *n = klist_next(&i)) {
    device *d = to_device_private_parent(n)->device;
    if (match(d, data) && get_device(d)) {
      child = d;
      break;
    }
  }
  klist_iter_exit(&i);
  return child;
}

namespace {

int device_check_offline(device *dev, void *data) {
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret) return ret;
  return dev->bus && dev->bus->offline && dev->bus->online && !dev->offline ? -EBUSY : 0;
}

}  // namespace

int device_offline(device *dev) {
  if (dev->offline_disabled) return -EPERM;
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret) return ret;
  device_lock(dev);
  if (dev->bus && dev->bus->offline && dev->bus->online) {
    if (dev->offline) {
      ret = 1;
    } else {
      ret = dev->bus->offline(dev);
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
        dev->offline = true;
      }
    }
  }
  device_unlock(dev);
  return ret;
}

int device_online(device *dev) {
  int ret = 0;
  device_lock(dev);
  if (dev->bus && dev->bus->online && dev->bus->offline) {
    if (dev->offline) {
      ret = dev->bus->online(dev);
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_ONLINE);
        dev->offline = false;
      }
    } else {
      ret = 1;
    }
  }
  device_unlock(dev);
  return ret;
}

void device_shutdown_all() {
  if (!devices_kset) return;
  unsigned long flags;
  spin_lock_irqsave(&devices_kset->list_lock, flags);
  while (!list_empty(&devices_kset->list)) {
    device *dev = kobj_to_dev(list_entry(devices_kset->list.prev, kobject, entry));
    device *parent = get_device(dev->parent);
    get_device(dev);
    list_del_init(&dev->kobj.entry);
    spin_unlock_irqrestore(&devices_kset->list_lock, flags);
    if (parent) device_lock(parent);
    device_lock(dev);
    if (dev->bus && dev->bus->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->bus->shutdown(dev);
    } else if (dev->driver && dev->driver->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->driver->shutdown(dev);
    }
    device_unlock(dev);
    if (parent) device_unlock(parent);
    put_device(dev);
    put_device(parent);
    spin_lock_irqsave(&devices_kset->list_lock, flags);
  }
  spin_unlock_irqrestore(&devices_kset->list_lock, flags);
}

namespace {

// A handle is primary when its secondary slot holds a handle or none; a
// secondary handle carries an error value there.
bool fwnode_is_primary(fwnode_handle *fwnode) { return fwnode && !IS_ERR(fwnode->secondary); }

}  // namespace

void set_primary_fwnode(device *dev, fwnode_handle *fwnode) {
  fwnode_handle *fn = dev->fwnode;
  if (fwnode) {
    if (fwnode_is_primary(fn)) fn = fn->secondary;
    if (fn) {
      WARN_ON(fwnode->secondary);
      fwnode->secondary = fn;
    }
    dev->fwnode = fwnode;
  } else {
    dev->fwnode = fwnode_is_primary(fn) ? fn->secondary : nullptr;
  }
}

void set_secondary_fwnode(device *dev, fwnode_handle *fwnode) {
  if (fwnode) fwnode->secondary = ERR_PTR(-ENODEV);
  if (fwnode_is_primary(dev->fwnode)) dev->fwnode->secondary = fwnode;
  else dev->fwnode = fwnode;
}
