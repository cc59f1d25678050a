// Kernel objects and object sets. An object in sysfs has its directory there,
// with its type's default attributes; kobject_get_path still walks the
// parent chain, which names the same place.
//
// Image only: the sets' locks and the event sending sleep.
#if !defined(VESKA_HOST)
#include <veska/kobject.h>
#include <veska/kernfs.h>
#include <veska/sysfs.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

void kobj_kset_join(kobject *kobj) {
  if (!kobj->kset) return;
  kset_get(kobj->kset);
  spin_lock_irqsave_guard g(&kobj->kset->list_lock);
  list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(kobject *kobj) {
  if (!kobj->kset) return;
  {
    spin_lock_irqsave_guard g(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
  }
  kset_put(kobj->kset);
}

void kobject_init_internal(kobject *kobj) {
  kref_init(&kobj->kref);
  INIT_LIST_HEAD(&kobj->entry);
  kobj->state_in_sysfs = 0;
  kobj->state_add_uevent_sent = 0;
  kobj->state_remove_uevent_sent = 0;
  kobj->state_initialized = 1;
}

namespace {
// The directory, then each default attribute (the first failure takes the
// directory away again). The extra node reference keeps kobj->sd valid even
// when an ancestor's directory is removed first.
int kobject_dir_create(kobject *kobj) {
  int error = sysfs_kobject_dir_create(kobj, kobject_ns_tag(kobj));
  if (error) return error;
  if (kobj->ktype && kobj->ktype->default_attrs) {
    for (attribute **a = kobj->ktype->default_attrs; *a; a++) {
      error = sysfs_create_file(kobj, *a);
      if (error) {
        sysfs_kobject_dir_remove(kobj);
        return error;
      }
    }
  }
  kernfs_node *sd = kobj->sd;
  kernfs_get(sd);
  if (kobj->ktype && kobj->ktype->child_ns_type) {
    const kobj_ns_type_operations *ops = kobj->ktype->child_ns_type(kobj);
    if (ops) {
      BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE || ops->type >= KOBJ_NS_TYPES ||
             !kobject_ns_type_registered(ops->type));
      kernfs_dir_ns_enable(sd);
    }
  }
  return 0;
}
}  // namespace

int kobject_add_internal(kobject *kobj) {
  if (!kobj) return -ENOENT;
  if (!kobj->name || !kobj->name[0]) {
    WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
    return -EINVAL;
  }
  kobject *parent = kobject_get(kobj->parent);
  if (kobj->kset) {
    if (!parent) parent = kobject_get(&kobj->kset->kobj);
    kobj_kset_join(kobj);
    kobj->parent = parent;
  }
  int error = kobject_dir_create(kobj);
  if (error) {
    kobj_kset_leave(kobj);
    kobject_put(parent);
    kobj->parent = nullptr;
    if (error == -EEXIST)
      WARN(1, "%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
              "directory.\n", "kobject_add_internal", kobject_name(kobj));
    else
      WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), error,
           parent ? kobject_name(parent) : "'none'");
    return error;
  }
  kobj->state_in_sysfs = 1;
  return 0;
}

int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs) {
  int retval = kobject_set_name_va(kobj, fmt, vargs);
  if (retval) {
    printk(KERN_ERR "kobject: can not set name properly!\n");
    return retval;
  }
  kobj->parent = parent;
  return kobject_add_internal(kobj);
}

void kobject_cleanup(kobject *kobj) {
  kobj_type *t = kobj->ktype;
  const char *name = kobj->name;
  if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) kobject_uevent(kobj, KOBJ_REMOVE);
  if (kobj->state_in_sysfs) kobject_del(kobj);
  if (t && t->release) t->release(kobj);
  // The release may have freed the object: the name was saved before it.
  kfree(name);
}

void kobject_release(kref *kref) { kobject_cleanup(container_of(kref, kobject, kref)); }

void dynamic_kobj_release(kobject *kobj) { kfree(kobj); }

ssize_t kobj_attr_show(kobject *kobj, attribute *attr, char *buf) {
  kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
  return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
  return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

constinit kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release, .sysfs_ops = &kobj_sysfs_ops, .default_attrs = nullptr,
    .child_ns_type = nullptr, .namespace_ = nullptr};

void kset_release(kobject *kobj) { kfree(to_kset(kobj)); }

const kobj_ns_type_operations *kset_child_ns_type(kobject *kobj) {
  return kobj->parent ? kobject_child_ns_type(kobj->parent) : nullptr;
}

constinit kobj_type kset_ktype = {.release = kset_release, .sysfs_ops = &kobj_sysfs_ops, .default_attrs = nullptr,
                                  .child_ns_type = kset_child_ns_type, .namespace_ = nullptr};

// One table per namespace type; only the network namespace exists.
constinit const kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];
constinit DEFINE_SPINLOCK(kobj_ns_type_lock);

}  // namespace

const sysfs_ops kobj_sysfs_ops = {.show = kobj_attr_show, .store = kobj_attr_store};

void kobject_init(kobject *kobj, kobj_type *ktype) {
  const char *err_str;
  if (!kobj) {
    err_str = "invalid kobject pointer!";
    goto error;
  }
  if (!ktype) {
    err_str = "must have a ktype to be initialized properly!\n";
    goto error;
  }
  if (kobj->state_initialized) {
    printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
    dump_stack();
  }
  kobject_init_internal(kobj);
  kobj->ktype = ktype;
  return;
error:
  printk(KERN_ERR "kobject (%p): %s\n", kobj, err_str);
  dump_stack();
}

int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...) {
  if (!kobj) return -EINVAL;
  if (!kobj->state_initialized) {
    printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
           kobject_name(kobj) ? kobject_name(kobj) : "", kobj);
    dump_stack();
    return -EINVAL;
  }
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  if (retval) {
    if (retval == -EEXIST)
      WARN(1, "%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
           "kobject_add_internal", kobject_name(kobj));
    else
      WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal",
           kobject_name(kobj) ? kobject_name(kobj) : "", retval, parent ? kobject_name(parent) : "'none'");
    kobj_kset_leave(kobj);
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
  }
  return retval;
}

int kobject_init_and_add(kobject *kobj, kobj_type *ktype, kobject *parent, const char *fmt, ...) {
  kobject_init(kobj, ktype);
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  if (retval) {
    kobj_kset_leave(kobj);
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
  }
  return retval;
}

kobject *kobject_alloc_plain() {
  kobject *kobj = (kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
  if (!kobj) return nullptr;
  kobject_init(kobj, &dynamic_kobj_ktype);
  return kobj;
}

kobject *kobject_create_and_add(const char *name, kobject *parent) {
  kobject *kobj = kobject_alloc_plain();
  if (!kobj) return nullptr;
  int retval = kobject_add(kobj, parent, "%s", name);
  if (retval) {
    printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
    kobject_put(kobj);
    kobj = nullptr;
  }
  return kobj;
}

kobject *kobject_get(kobject *kobj) {
  if (kobj) {
    if (!kobj->state_initialized)
      WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
           kobject_name(kobj) ? kobject_name(kobj) : "", kobj);
    kref_get(&kobj->kref);
  }
  return kobj;
}

kobject *kobject_get_unless_zero(kobject *kobj) {
  if (kobj && !kref_get_unless_zero(&kobj->kref)) return nullptr;
  return kobj;
}

void kobject_put(kobject *kobj) {
  if (!kobj) return;
  if (!kobj->state_initialized)
    WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
         kobject_name(kobj) ? kobject_name(kobj) : "", kobj);
  kref_put(&kobj->kref, kobject_release);
}

void kobject_del(kobject *kobj) {
  if (!kobj) return;
  kernfs_node *sd = kobj->sd;
  sysfs_kobject_dir_remove(kobj);
  kernfs_put(sd);
  kobj->state_in_sysfs = 0;
  kobj_kset_leave(kobj);
  kobject_put(kobj->parent);
  kobj->parent = nullptr;
}

int kobject_set_name_va(kobject *kobj, const char *fmt, va_list vargs) {
  if (kobj->name && !fmt) return 0;
  char *s;
  // A '/' would make the name a path in sysfs: it becomes '!'.
  if (fmt && fmt[0] == '%' && fmt[1] == 's' && !fmt[2]) {
    // Most names come whole as "%s": the formatter's text is a copy of
    // the argument (a pointer into the first page prints as "(null)"),
    // made in an allocation of kstrdup's size and changed as it is copied.
    va_list copy;
    va_copy(copy, vargs);
    const char *name = va_arg(copy, const char *);
    va_end(copy);
    if ((uintptr_t)name < 4096) name = "(null)";
    size_t size = strlen(name) + 1;
    s = (char *)kmalloc(size, GFP_KERNEL);
    if (!s) return -ENOMEM;
    for (size_t i = 0; i < size; i++) s[i] = name[i] == '/' ? '!' : name[i];
  } else {
    s = kvasprintf(GFP_KERNEL, fmt, vargs);
    if (!s) return -ENOMEM;
    for (char *p = s; *p; p++)
      if (*p == '/') *p = '!';
  }
  if (kobj->name) kfree(kobj->name);
  kobj->name = s;
  return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  int retval = kobject_set_name_va(kobj, fmt, vargs);
  va_end(vargs);
  return retval;
}

namespace {

// The names' lengths of the first levels are kept for the copy, which
// would otherwise measure every name again.
constexpr int kobj_path_kept = 16;
struct kobj_path_lens {
  int len[kobj_path_kept];
};

// The path's length without its terminator; 0 when a name is missing.
size_t kobj_path_measure(kobject *kobj, kobj_path_lens *l) {
  size_t len = 0;
  int depth = 0;
  for (kobject *k = kobj; k; k = k->parent, depth++) {
    const char *name = kobject_name(k);
    if (!name) return 0;
    int cur = (int)strlen(name);
    if (depth < kobj_path_kept) l->len[depth] = cur;
    len += (size_t)cur + 1;
  }
  return len;
}

// "/" and a name for each level, from the end, after the terminator: every
// byte of the len + 1 is written.
void kobj_path_fill(kobject *kobj, const kobj_path_lens *l, char *buf, size_t len) {
  char *p = buf + len;
  *p = '\0';
  int depth = 0;
  for (kobject *k = kobj; k; k = k->parent, depth++) {
    const char *name = kobject_name(k);
    int cur = depth < kobj_path_kept ? l->len[depth] : (int)strlen(name);
    p -= cur;
    memcpy_short(p, name, (size_t)cur);
    *--p = '/';
  }
}

}  // namespace

char *kobject_get_path(kobject *kobj, gfp_t gfp) {
  kobj_path_lens l;
  size_t len = kobj_path_measure(kobj, &l);
  if (!len) return nullptr;
  char *path = (char *)kmalloc(len + 1, gfp);
  if (!path) return nullptr;
  kobj_path_fill(kobj, &l, path, len);
  return path;
}

int kobject_path_put(kobject *kobj, char *buf, size_t space) {
  kobj_path_lens l;
  size_t len = kobj_path_measure(kobj, &l);
  if (!len) return 0;
  if (len >= space) return -ENOSPC;
  kobj_path_fill(kobj, &l, buf, len);
  return (int)len;
}

int kobject_rename(kobject *kobj, const char *new_name) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  if (!kobj->parent) {
    kobject_put(kobj);
    return -EINVAL;
  }
  int error = -ENOMEM;
  char *devpath_string = nullptr, *name = nullptr;
  char *envp[2];
  char *devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!devpath) goto out;
  devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
  if (!devpath_string) goto out;
  sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
  envp[0] = devpath_string;
  envp[1] = nullptr;
  name = kstrdup(new_name, GFP_KERNEL);
  if (!name) goto out;
  if (kobj->sd) {
    error = sysfs_kobject_dir_rename(kobj, name, kobject_ns_tag(kobj));
    if (error) {
      kfree(name);
      name = nullptr;
      goto out;
    }
  }
  kfree(kobj->name);
  kobj->name = name;
  kobject_uevent_env(kobj, KOBJ_MOVE, envp);
  error = 0;
out:
  kfree(devpath_string);
  kfree(devpath);
  kobject_put(kobj);
  return error;
}

int kobject_move(kobject *kobj, kobject *new_parent) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  new_parent = kobject_get(new_parent);
  if (!new_parent && kobj->kset) new_parent = kobject_get(&kobj->kset->kobj);
  int error = -ENOMEM;
  char *devpath_string = nullptr;
  char *envp[2];
  kobject *old_parent;
  char *devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!devpath) goto out;
  devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
  if (!devpath_string) goto out;
  sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
  envp[0] = devpath_string;
  envp[1] = nullptr;
  if (kobj->sd) {
    error = sysfs_kobject_dir_move(kobj, new_parent, kobject_ns_tag(kobj));
    if (error) goto out;
  }
  old_parent = kobj->parent;
  kobj->parent = new_parent;
  new_parent = old_parent;
  kobject_uevent_env(kobj, KOBJ_MOVE, envp);
  error = 0;
out:
  kobject_put(new_parent);
  kobject_put(kobj);
  kfree(devpath_string);
  kfree(devpath);
  return error;
}

const kobj_ns_type_operations *kobject_child_ns_type(kobject *kobj) {
  if (!kobj->ktype || !kobj->ktype->child_ns_type) return nullptr;
  return kobj->ktype->child_ns_type(kobj);
}

const kobj_ns_type_operations *kobject_ns_ops(kobject *kobj) {
  return kobj->parent ? kobject_child_ns_type(kobj->parent) : nullptr;
}

const void *kobject_ns_tag(kobject *kobj) {
  const kobj_ns_type_operations *ops = kobject_ns_ops(kobj);
  if (!ops || ops->type == KOBJ_NS_TYPE_NONE) return nullptr;
  return kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
}

int kobject_ns_ops_register(const kobj_ns_type_operations *ops) {
  if (ops->type != KOBJ_NS_TYPE_NET) return -EINVAL;
  spin_lock_guard g(&kobj_ns_type_lock);
  if (kobj_ns_ops_tbl[ops->type]) return -EBUSY;
  kobj_ns_ops_tbl[ops->type] = ops;
  return 0;
}

bool kobject_ns_type_registered(kobj_ns_type type) {
  if (type != KOBJ_NS_TYPE_NET) return false;
  spin_lock_guard g(&kobj_ns_type_lock);
  return kobj_ns_ops_tbl[type] != nullptr;
}

bool kobject_ns_may_mount(kobj_ns_type type) {
  spin_lock_guard g(&kobj_ns_type_lock);
  if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type]) return kobj_ns_ops_tbl[type]->current_may_mount();
  return true;
}

void *kobject_ns_grab_current(kobj_ns_type type) {
  spin_lock_guard g(&kobj_ns_type_lock);
  if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type]) return kobj_ns_ops_tbl[type]->grab_current_ns();
  return nullptr;
}

void kobject_ns_drop(kobj_ns_type type, void *ns) {
  spin_lock_guard g(&kobj_ns_type_lock);
  if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
    kobj_ns_ops_tbl[type]->drop_ns(ns);
}

void kset_initialize(kset *k) {
  kobject_init_internal(&k->kobj);
  INIT_LIST_HEAD(&k->list);
  spin_lock_init(&k->list_lock);
}

int kset_register(kset *k) {
  if (!k) return -EINVAL;
  kset_initialize(k);
  int err = kobject_add_internal(&k->kobj);
  if (err) return err;
  kobject_uevent(&k->kobj, KOBJ_ADD);
  return 0;
}

void kset_unregister(kset *k) {
  if (!k) return;
  kobject_del(&k->kobj);
  kobject_put(&k->kobj);
}

kset *kset_create_and_add(const char *name, const kset_event_ops *uevent_ops, kobject *parent_kobj) {
  kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
  if (!k) return nullptr;
  if (kobject_set_name(&k->kobj, "%s", name)) {
    kfree(k);
    return nullptr;
  }
  k->uevent_ops = uevent_ops;
  k->kobj.parent = parent_kobj;
  k->kobj.ktype = &kset_ktype;
  k->kobj.kset = nullptr;
  if (kset_register(k)) {
    kfree(k->kobj.name);
    kfree(k);
    return nullptr;
  }
  return k;
}

kobject *kset_find_by_name(kset *kset, const char *name) {
  spin_lock_irqsave_guard g(&kset->list_lock);
  kobject *k;
  // Most names of a set differ from the one sought in their first
  // character: that test comes before the call of the whole compare.
  const char first = name[0];
  list_for_each_entry(k, &kset->list, entry) {
    const char *n = kobject_name(k);
    if (n && n[0] == first && !strcmp(n, name)) return kobject_get_unless_zero(k);
  }
  return nullptr;
}
#endif
