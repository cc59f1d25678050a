// sysfs links between kernel objects.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/spinlock.h>
#include <veska/sysfs.h>

// Creates, removes and renames links that lead from one object's directory to another's. Creation
// reads the target's directory pointer and takes a reference under the shared lock, so a
// concurrent sysfs_kobject_dir_remove cannot free the node while the link is being made. Removal
// and renaming find the link by name, in some cases together with the target's namespace tag.
extern spinlock_t sysfs_symlink_target_lock;

int sysfs_link_create_in(kernfs_node *parent, kobject *target, const char *name, bool warn) {
  kernfs_node *target_kn;
  {
    spin_lock_guard g(&sysfs_symlink_target_lock);
    target_kn = target->sd;
    if (target_kn) kernfs_get(target_kn);
  }
  if (!target_kn) return -ENOENT;
  kernfs_node *kn = kernfs_link_create(parent, name, target_kn);
  kernfs_put(target_kn);
  if (!IS_ERR(kn)) return 0;
  if (warn && PTR_ERR(kn) == -EEXIST) sysfs_dup_warn(parent, name);
  return (int)PTR_ERR(kn);
}

int sysfs_link_create_in_dir(kernfs_node *parent, kobject *target, const char *name) {
  return sysfs_link_create_in(parent, target, name, true);
}

// A null object means the sysfs root. A missing source directory gives -EFAULT, whereas a target
// without a directory gives -ENOENT.
int sysfs_create_link(kobject *kobj, kobject *target, const char *name) {
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;
  if (!parent) return -EFAULT;
  return sysfs_link_create_in(parent, target, name, true);
}

void sysfs_remove_link(kobject *kobj, const char *name) {
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;
  (void)kernfs_remove_child(parent, name, nullptr);
}

void sysfs_link_delete_ns(kobject *kobj, kobject *target, const char *name) {
  const void *ns = nullptr;
  // The lookup has to use the tag the link was made with, and links carry one only in a directory
  // marked KERNFS_NS.
  if (target->sd && kobj->sd && (kobj->sd->flags & KERNFS_NS)) ns = target->sd->ns;
  (void)kernfs_remove_child(kobj->sd, name, ns);
}

int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns) {
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;
  if (!parent) return -EFAULT;
  // Only a namespace-enabled directory tags its links (with their target's
  // tag); elsewhere a tagged target's link has none.
  const void *old_ns = nullptr;
  if (target->sd && (parent->flags & KERNFS_NS)) old_ns = target->sd->ns;
  if (!(parent->flags & KERNFS_NS)) new_ns = nullptr;
  kernfs_node *kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
  if (!kn) return -ENOENT;
  int result = -EINVAL;
  // target_kn has meaning only for a link, so the type is tested first. A name that belongs to
  // something else, or to a link to another object, is left alone with -EINVAL.
  if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == target)
    result = kernfs_node_move(kn, parent, new_name, new_ns);
  kernfs_put(kn);
  return result;
}

// Links to the entry called name inside other's directory, not to the directory itself, and gives
// the link that same name in kobj's directory.
int __compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *other, const char *name) {
  kernfs_node *other_kn;
  {
    spin_lock_guard g(&sysfs_symlink_target_lock);
    other_kn = other->sd;
    if (other_kn) kernfs_get(other_kn);
  }
  if (!other_kn) return -ENOENT;
  kernfs_node *entry = kernfs_find_and_get_ns(other_kn, name, nullptr);
  // The entry has its own reference from the lookup, so the directory can be released before the
  // link is made.
  kernfs_put(other_kn);
  if (!entry) return -ENOENT;
  kernfs_node *link = kernfs_link_create(kobj->sd, name, entry);
  int err = 0;
  if (IS_ERR(link)) {
    err = (int)PTR_ERR(link);
    if (err == -EEXIST) sysfs_dup_warn(kobj->sd, name);
  }
  kernfs_put(entry);
  return err;
}
