// sysfs directories of kernel objects and the duplicate-name report.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/sysfs.h>
#include <mips/page.h>

// Orders clearing an object's directory pointer against reading it for a
// link target.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

// Without memory for the path the warning still goes out, with a null path. The buffer is freed
// after WARN because path may point into it.
void sysfs_dup_warn(kernfs_node *parent, const char *name) {
  char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
  const char *path = buf ? kernfs_path(parent, buf, PAGE_SIZE) : nullptr;
  WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n", path, name);
  kfree(buf);
}

int sysfs_kobject_dir_create(kobject *kobj, const void *ns) {
  if (WARN_ON(!kobj)) return -EINVAL;
  // An object with no parent goes under the sysfs root; one whose parent has no directory fails
  // with -ENOENT. The object becomes the node's private data, which the attribute code reads back
  // through sysfs_file_kobj.
  kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_node;
  if (!parent) return -ENOENT;
  kernfs_node *kn = kernfs_dir_create(parent, kobject_name(kobj), S_IFDIR | 0755, kobj, ns);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_dup_warn(parent, kobject_name(kobj));
    return (int)PTR_ERR(kn);
  }
  kobj->sd = kn;
  return 0;
}

void sysfs_kobject_dir_remove(kobject *kobj) {
  kernfs_node *kn;
  {
    // Link creation reads sd and takes its reference under the same lock, so it sees either a node
    // that is still held or null. A second removal finds null and does nothing.
    spin_lock_guard g(&sysfs_symlink_target_lock);
    kn = kobj->sd;
    kobj->sd = nullptr;
  }
  if (kn) {
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    kernfs_node_remove(kn);
  }
}

int sysfs_kobject_dir_rename(kobject *kobj, const char *new_name, const void *new_ns) {
  kernfs_node *parent = kernfs_parent_get(kobj->sd);
  int ret = kernfs_node_move(kobj->sd, parent, new_name, new_ns);
  kernfs_put(parent);
  return ret;
}

int sysfs_kobject_dir_move(kobject *kobj, kobject *new_parent, const void *new_ns) {
  kernfs_node *kn = kobj->sd;
  // A missing new parent, or one without a directory, moves the object to the top of the tree
  // under its old name.
  kernfs_node *new_parent_kn = new_parent && new_parent->sd ? new_parent->sd : sysfs_root_node;
  return kernfs_node_move(kn, new_parent_kn, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject *parent, const char *name) {
  kernfs_node *kn = kernfs_empty_dir_create(parent->sd, name);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_dup_warn(parent->sd, name);
    return (int)PTR_ERR(kn);
  }
  return 0;
}

void sysfs_remove_mount_point(kobject *parent, const char *name) {
  (void)kernfs_remove_child(parent->sd, name, nullptr);
}
