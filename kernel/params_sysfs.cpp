// /sys/module: a directory per component with built-in parameters (named
// by the part of the parameter name before the first '.', "kernel" for
// bare names) and per loaded module, each with a "parameters" group whose
// files read and write the parameters under their lock.
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kobject.h>
#include <veska/module.h>
#include <veska/moduleparam.h>
#include <veska/mutex.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include "module_sysfs.h"

// Turns the table of built-in parameters and each loaded module's own table into sysfs attribute
// groups. Both paths go through add_sysfs_param, which grows the list hung on a module_kobject;
// the group is registered only after that list is complete, because each growth step frees the
// previous arrays. A file access comes in through module_sysfs_ops, which recovers the
// module_kobject and the attribute from their embedded members and calls the attribute's hook. For
// parameters that hook is param_attr_show or param_attr_store, which call the parameter's own get
// or set.
extern const module_param __start___param[], __stop___param[];

kset *module_kset;

namespace {

bool module_sysfs_initialized;
constexpr size_t MODULE_NAME_MAX = 60;

ssize_t param_attr_show(module_attribute *mattr, module_kobject *mk, char *buf) {
  const module_param *kp = container_of(mattr, param_attribute, mattr)->param;
  if (!kp->ops->get) return -EPERM;
  kernel_param_lock(mk->mod);
  int count = kp->ops->get(buf, kp);
  kernel_param_unlock(mk->mod);
  // The text gains a newline and a terminator, so get must leave two bytes free in buf: "Y" with
  // count 1 becomes "Y\n" with count 2. Zero and negative results are returned unchanged.
  if (count > 0) {
    buf[count++] = '\n';
    buf[count] = 0;
  }
  return count;
}

ssize_t param_attr_store(module_attribute *mattr, module_kobject *mk, const char *buf, size_t len) {
  const module_param *kp = container_of(mattr, param_attribute, mattr)->param;
  if (!kp->ops->set) return -EPERM;
  // The input comes with a length, so set is given a private copy with a null byte added at the
  // end. The copy is allocated before the lock is taken and freed after it is released.
  char *copy = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  memcpy(copy, buf, len);
  copy[len] = 0;
  kernel_param_lock(mk->mod);
  // The taint is applied before set runs, so it stays even when set then rejects the value.
  if (kp->flags & PARAM_FL_UNSAFE) {
    printk(KERN_WARNING "Setting dangerous option %s - tainting kernel\n", kp->name);
    add_taint(TAINT_USER, LOCKDEP_STILL_OK);
  }
  int err = kp->ops->set(copy, kp);
  kernel_param_unlock(mk->mod);
  kfree(copy);
  return err ? err : (ssize_t)len;
}

// Appends one parameter to a directory's attribute list, which is made
// again one entry longer each time.
int add_sysfs_param(module_kobject *mk, const module_param *kp, const char *name) {
  // Must not run once the group is registered, since the arrays that sysfs would be using are
  // freed below.
  unsigned num = mk->mp ? mk->mp->num : 0;
  size_t size = sizeof(module_param_attrs) + sizeof(param_attribute) * (num + 1);
  auto *mp = (module_param_attrs *)kzalloc(size, GFP_KERNEL);
  if (!mp) return -ENOMEM;
  // One pointer per parameter plus a null end mark: with num 2 the new list has three parameters
  // and four pointers, the last left null by kzalloc.
  auto **attrs = (attribute **)kzalloc(sizeof(attribute *) * (num + 2), GFP_KERNEL);
  if (!attrs) {
    kfree(mp);
    return -ENOMEM;
  }
  if (mk->mp) memcpy(mp->attrs, mk->mp->attrs, sizeof(param_attribute) * num);
  param_attribute *pa = &mp->attrs[num];
  pa->param = kp;
  pa->mattr.attr.name = name;
  pa->mattr.attr.mode = kp->perm;
  pa->mattr.show = param_attr_show;
  // Any write bit in the mode brings the store hook: 0644 & 0222 is 0200, while 0444 & 0222 is 0
  // and leaves it null, which module_attr_store answers with -EIO.
  pa->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
  mp->num = num + 1;
  // The pointers are rebuilt from entry 0 rather than copied, since each must lead into the new
  // array and the old one is about to go.
  for (unsigned i = 0; i <= num; i++) attrs[i] = &mp->attrs[i].mattr.attr;
  mp->grp.name = "parameters";
  mp->grp.attrs = attrs;
  // The old list is freed only after both allocations have succeeded, so a failed call leaves it
  // intact.
  if (mk->mp) {
    kfree(mk->mp->grp.attrs);
    kfree(mk->mp);
  }
  mk->mp = mp;
  return 0;
}

void free_module_param_attrs(module_kobject *mk) {
  if (!mk->mp) return;
  kfree(mk->mp->grp.attrs);
  kfree(mk->mp);
  mk->mp = nullptr;
}

// The directory's attribute operations: each attribute's own show and store.
ssize_t module_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *mk = container_of(kobj, module_kobject, kobj);
  auto *ma = container_of(attr, module_attribute, attr);
  return ma->show ? ma->show(ma, mk, buf) : -EIO;
}
ssize_t module_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  auto *mk = container_of(kobj, module_kobject, kobj);
  auto *ma = container_of(attr, module_attribute, attr);
  return ma->store ? ma->store(ma, mk, buf, len) : -EIO;
}
constinit const sysfs_ops module_sysfs_ops = {module_attr_show, module_attr_store};

void module_kobj_release(kobject *kobj) {
  auto *mk = container_of(kobj, module_kobject, kobj);
  if (mk->kobj_completion) complete(mk->kobj_completion);
}

}  // namespace

kobj_type module_ktype = {module_kobj_release, &module_sysfs_ops, nullptr, nullptr, nullptr};

namespace {

int uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &module_ktype; }
constinit const kset_event_ops module_uevent_ops = {uevent_filter, nullptr, nullptr};

// Returns the directory with a reference that the caller must drop, whether it was found or has
// just been made. A new object leaves here with two: the one from its initialisation and the one
// taken at the end.
module_kobject *module_kobject_locate(const char *name) {
  if (kobject *kobj = kset_find_by_name(module_kset, name)) return container_of(kobj, module_kobject, kobj);
  auto *mk = (module_kobject *)kzalloc(sizeof(module_kobject), GFP_KERNEL);
  if (!mk) return nullptr;
  mk->kobj.kset = module_kset;
  int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
  if (err) {
    kobject_put(&mk->kobj);
    printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
    return nullptr;
  }
  // The directory is kept for good: this reference is never dropped.
  kobject_get(&mk->kobj);
  return mk;
}

void kernel_add_sysfs_param(const char *name, const module_param *kparam, size_t name_skip) {
  module_kobject *mk = module_kobject_locate(name);
  if (!mk) return;
  if (add_sysfs_param(mk, kparam, kparam->name + name_skip))
    printk(KERN_WARNING "%s: adding parameter %s failed\n", name, kparam->name);
  kobject_put(&mk->kobj);
}

}  // namespace

// A parameter with perm 0 gets no file. Any failure releases the whole list, so a module never
// keeps a partly built one.
int module_param_sysfs_add(module *mod, const module_param *kparam, unsigned num) {
  bool params = false;
  for (unsigned i = 0; i < num; i++) {
    if (!kparam[i].perm) continue;
    params = true;
    int err = add_sysfs_param(module_mkobj(mod), &kparam[i], kparam[i].name);
    if (err) {
      free_module_param_attrs(module_mkobj(mod));
      return err;
    }
  }
  // Without a visible parameter mp may still be null, so the group below must not be touched.
  if (!params) return 0;
  int err = sysfs_create_group(&module_mkobj(mod)->kobj, &module_mkobj(mod)->mp->grp);
  if (err) free_module_param_attrs(module_mkobj(mod));
  return err;
}

void module_param_sysfs_remove(module *mod) {
  module_kobject *mk = module_mkobj(mod);
  if (mk->mp) {
    // The group leaves sysfs before its arrays are freed, because its files point into them.
    sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    free_module_param_attrs(module_mkobj(mod));
  }
}

int __init module_param_sysfs_init() {
  module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
  if (!module_kset) {
    printk(KERN_WARNING "%s (%d): error creating kset\n", "kernel/params", __LINE__);
    return -ENOMEM;
  }
  module_sysfs_initialized = true;
  for (const module_param *kp = __start___param; kp < __stop___param; kp++) {
    if (!kp->perm) continue;
    const char *dot = strchr(kp->name, '.');
    char modname[MODULE_NAME_MAX];
    size_t name_len;
    if (!dot) {
      strcpy(modname, "kernel");
      name_len = 0;
    } else {
      // For "printk.console_suspend" the dot is at 6, so name_len is 7, modname becomes "printk"
      // and the file is named "console_suspend". A prefix over 59 characters is cut in modname,
      // but name_len still skips all of it.
      name_len = (size_t)(dot - kp->name) + 1;
      size_t n = name_len - 1 < MODULE_NAME_MAX - 1 ? name_len - 1 : MODULE_NAME_MAX - 1;
      memcpy_short(modname, kp->name, n);
      modname[n] = 0;
    }
    kernel_add_sysfs_param(modname, kp, name_len);
  }
  // Each directory's group is made once its parameters are all listed,
  // then the directory is announced, once, with its parameters in place.
  kobject *k;
  list_for_each_entry(k, &module_kset->list, entry) {
    auto *mk = container_of(k, module_kobject, kobj);
    if (mk->mp && sysfs_create_group(k, &mk->mp->grp)) printk(KERN_WARNING "%s: adding parameters failed\n", k->name);
    (void)kobject_uevent(k, KOBJ_ADD);
  }
  return 0;
}
subsys_initcall(module_param_sysfs_init);

kobject *module_kobject_find(const char *name) { return module_kset ? kset_find_by_name(module_kset, name) : nullptr; }

// The mutex keeps two callers from both creating the directory. A null result is stored as it is,
// so a later call tries again.
kobject *module_drivers_dir_get(kobject *mkobj) {
  static DEFINE_MUTEX(drivers_dir_mutex);
  module_kobject *mk = container_of(mkobj, module_kobject, kobj);
  mutex_guard g(&drivers_dir_mutex);
  if (!mk->drivers_dir) mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
  return mk->drivers_dir;
}

// Takes no mutex and creates nothing: the result is null until module_drivers_dir_get has
// succeeded.
kobject *module_drivers_dir_peek(kobject *mkobj) { return container_of(mkobj, module_kobject, kobj)->drivers_dir; }

