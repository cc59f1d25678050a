// Device classes: registration and creation, iteration and search over a
// class's devices, class interfaces and compatibility directories.
#include "base.h"
#include <veska/sysfs.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/slab.h>
#include <veska/sprintf.h>

kset *class_kset;

namespace {

void class_release(kobject *kobj) {
  subsys_private *cp = to_subsys_private(kobj);
  class_ *cls = cp->class_;
  if (cls->class_release) cls->class_release(cls);
  kfree(cp);
}

ssize_t class_attr_show(kobject *kobj, attribute *attr, char *buf) {
  class_attribute *ca = container_of(attr, class_attribute, attr);
  return ca->show ? ca->show(to_subsys_private(kobj)->class_, ca, buf) : -EIO;
}

ssize_t class_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  class_attribute *ca = container_of(attr, class_attribute, attr);
  return ca->store ? ca->store(to_subsys_private(kobj)->class_, ca, buf, count) : -EIO;
}

const kobj_ns_type_operations *class_child_ns_type(kobject *kobj) {
  return to_subsys_private(kobj)->class_->ns_type;
}

constinit const sysfs_ops class_sysfs_ops = {.show = class_attr_show, .store = class_attr_store};
constinit kobj_type class_ktype = {.release = class_release, .sysfs_ops = &class_sysfs_ops,
                                   .default_attrs = nullptr, .child_ns_type = class_child_ns_type,
                                   .namespace_ = nullptr};

void class_create_release(class_ *cls) { kfree(cls); }

device *next_class_device(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? container_of(n, device, knode_class) : nullptr;
}

}  // namespace

void klist_class_dev_get(klist_node *n) { get_device(container_of(n, device, knode_class)); }
void klist_class_dev_put(klist_node *n) { put_device(container_of(n, device, knode_class)); }

kset *class_glue_dirs(class_ *cls) { return &cls->p->glue_dirs; }

int __class_register(class_ *cls, const void *key) {
  subsys_private *cp = (subsys_private *)kzalloc(sizeof(*cp), GFP_KERNEL);
  if (!cp) return -ENOMEM;
  klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
  INIT_LIST_HEAD(&cp->interfaces);
  kset_initialize(&cp->glue_dirs);
  __mutex_init(&cp->mutex, "subsys mutex", const_cast<void *>(key));
  int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
  if (error) {
    kfree(cp);
    return error;
  }
  if (!cls->dev_kobj) cls->dev_kobj = sysfs_dev_char_kobj;
  cp->subsys.kobj.kset = class_kset;
  cp->subsys.kobj.ktype = &class_ktype;
  cp->class_ = cls;
  cls->p = cp;
  error = kset_register(&cp->subsys);
  if (error) {
    kfree(cp->subsys.kobj.name);
    kfree(cp);
    cls->p = nullptr;
    return error;
  }
  kset_get(&cp->subsys);
  int made = 0;
  for (class_attribute *a = cls->class_attrs; a && a->attr.name; a++, made++) {
    error = class_create_file_ns(cls, a, nullptr);
    if (error) break;
  }
  if (error)
    while (made--) class_remove_file_ns(cls, &cls->class_attrs[made], nullptr);
  kset_put(&cp->subsys);
  return error;
}

int class_create_file_ns(class_ *cls, const class_attribute *attr, const void *ns) {
  if (!cls) return -EINVAL;
  return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(class_ *cls, const class_attribute *attr, const void *ns) {
  if (cls) sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_unregister(class_ *cls) {
  for (class_attribute *a = cls->class_attrs; a && a->attr.name; a++) class_remove_file_ns(cls, a, nullptr);
  kset_unregister(&cls->p->subsys);
}

class_ *__class_create(module *owner, const char *name, const void *key) {
  class_ *cls = (class_ *)kzalloc(sizeof(*cls), GFP_KERNEL);
  if (!cls) return ERR_PTR(-ENOMEM);
  cls->name = name;
  cls->owner = owner;
  cls->class_release = class_create_release;
  int retval = __class_register(cls, key);
  if (retval) {
    kfree(cls);
    return ERR_PTR(retval);
  }
  return cls;
}

void class_destroy(class_ *cls) {
  if (IS_ERR_OR_NULL(cls)) return;
  class_unregister(cls);
}

ssize_t show_class_attr_string(class_ *, class_attribute *attr, char *buf) {
  class_attribute_string *cs = container_of(attr, class_attribute_string, attr);
  return snprintf(buf, 4096, "%s\n", cs->str);
}

void class_dev_iter_init(class_dev_iter *iter, class_ *cls, device *start, const device_type *type) {
  klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
  iter->type = type;
}

device *class_dev_iter_next(class_dev_iter *iter) {
  for (;;) {
    device *dev = next_class_device(&iter->ki);
    if (!dev) return nullptr;
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(class_ *cls, device *start, void *data, int (*fn)(device *, void *)) {
  if (!cls) return -EINVAL;
  if (!cls->p) {
    WARN(1, "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
    return -EINVAL;
  }
  class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  int error = 0;
  while (device *dev = class_dev_iter_next(&iter)) {
    error = fn(dev, data);
    if (error) break;
  }
  class_dev_iter_exit(&iter);
  return error;
}

device *class_find_device(class_ *cls, device *start, const void *data, int (*match)(device *, const void *)) {
  if (!cls) return nullptr;
  if (!cls->p) {
    WARN(1, "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
    return nullptr;
  }
  class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  device *dev;
  while ((dev = class_dev_iter_next(&iter))) {
    if (match(dev, data)) {
      get_device(dev);
      break;
    }
  }
  class_dev_iter_exit(&iter);
  return dev;
}

int class_interface_register(class_interface *intf) {
  if (!intf || !intf->class_) return -ENODEV;
  class_ *parent = intf->class_;
  kset_get(&parent->p->subsys);
  mutex_guard g(&parent->p->mutex);
  list_add_tail(&intf->node, &parent->p->interfaces);
  if (intf->add_dev) {
    class_dev_iter iter;
    class_dev_iter_init(&iter, parent, nullptr, nullptr);
    while (device *dev = class_dev_iter_next(&iter)) intf->add_dev(dev, intf);
    class_dev_iter_exit(&iter);
  }
  return 0;
}

void class_interface_unregister(class_interface *intf) {
  class_ *parent = intf->class_;
  if (!parent) return;
  {
    mutex_guard g(&parent->p->mutex);
    list_del_init(&intf->node);
    if (intf->remove_dev) {
      class_dev_iter iter;
      class_dev_iter_init(&iter, parent, nullptr, nullptr);
      while (device *dev = class_dev_iter_next(&iter)) intf->remove_dev(dev, intf);
      class_dev_iter_exit(&iter);
    }
  }
  kset_put(&parent->p->subsys);
}

class_compat *class_compat_register(const char *name) {
  class_compat *cls = (class_compat *)kmalloc(sizeof(*cls), GFP_KERNEL);
  if (!cls) return nullptr;
  cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
  if (!cls->kobj) {
    kfree(cls);
    return nullptr;
  }
  return cls;
}

void class_compat_unregister(class_compat *cls) {
  kobject_put(cls->kobj);
  kfree(cls);
}

int class_compat_create_link(class_compat *cls, device *dev, device *device_link) {
  int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
  if (error) return error;
  // Old tools look for the device behind the compatibility entry.
  if (device_link) {
    error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
    if (error) sysfs_remove_link(cls->kobj, dev_name(dev));
  }
  return error;
}

void class_compat_remove_link(class_compat *cls, device *dev, device *device_link) {
  if (device_link) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init() {
  class_kset = kset_create_and_add("class", nullptr, nullptr);
  return class_kset ? 0 : -ENOMEM;
}
