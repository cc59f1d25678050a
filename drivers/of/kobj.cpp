// The tree in sysfs: /sys/firmware/devicetree/base with one directory per
// node and one read-only file per property. Names that collide in a
// directory get "#1", "#2", ... appended.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/kernfs.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

kset *of_sysfs_kset;

namespace {

bool name_taken(kernfs_node *dir, const char *name) {
  kernfs_node *kn = kernfs_find_and_get_ns(dir, name, nullptr);
  if (!kn) return false;
  kernfs_put(kn);
  return true;
}

// The name itself, or a fresh copy with "#i" appended; none when memory
// runs out.
const char *safe_name(kobject *kobj, const char *orig_name) {
  const char *name = orig_name;
  int i = 0;
  while (i < 16 && name && kobj->sd && name_taken(kobj->sd, name)) {
    if (name != orig_name) kfree(name);
    name = kasprintf(GFP_KERNEL, "%s#%i", orig_name, ++i);
  }
  if (name && name != orig_name)
    pr_warn("device-tree: Duplicate name in %s, renamed to \"%s\"\n", kobject_name(kobj), name);
  return name;
}

ssize_t of_node_property_read(file *, kobject *, sysfs_bin_attr *bin_attr, char *buf, s64 offset, size_t count) {
  dt_property *pp = container_of(bin_attr, dt_property, attr);
  if (!bin_attr->size || offset >= pp->length) return 0;
  if ((s64)count > pp->length - offset) count = (size_t)(pp->length - offset);
  memcpy(buf, (const u8 *)pp->value + offset, count);
  return (ssize_t)count;
}

bool node_in_sysfs(const device_node *np) { return np->kobj.state_in_sysfs; }

int attach_node_sysfs(device_node *np) {
  np->kobj.kset = of_sysfs_kset;
  const char *name;
  int rc;
  if (!np->parent) {
    // The kset is the root's parent directory.
    rc = kobject_add(&np->kobj, nullptr, "%s", safe_name(&of_sysfs_kset->kobj, "base"));
  } else {
    const char *last = strrchr(np->full_name, '/');
    name = safe_name(&np->parent->kobj, last ? last + 1 : np->full_name);
    if (!name) return -ENOMEM;
    rc = kobject_add(&np->kobj, &np->parent->kobj, "%s", name);
  }
  if (rc) return rc;
  for (dt_property *pp = np->properties; pp; pp = pp->next) (void)__of_add_property_sysfs(np, pp);
  return 0;
}

}  // namespace

int __of_add_property_sysfs(device_node *np, dt_property *pp) {
  if (!of_sysfs_kset || !node_in_sysfs(np)) return 0;
  // Security material reads as empty, and only for the owner.
  bool secure = strncmp(pp->name, "security-", 9) == 0;
  pp->attr.attr.name = safe_name(&np->kobj, pp->name);
  pp->attr.attr.mode = secure ? 0400 : 0444;
  pp->attr.size = secure ? 0 : pp->length;
  pp->attr.read = of_node_property_read;
  int rc = sysfs_create_bin_file(&np->kobj, &pp->attr);
  if (rc) pr_warn("error adding attribute %s to node %s\n", pp->name, np->full_name);
  return rc;
}

void __init of_sysfs_tree_init() {
  {
    mutex_guard m(&of_tree_mutex);
    of_sysfs_kset = kset_create_and_add("devicetree", nullptr, firmware_kobj);
    if (!of_sysfs_kset) {
      pr_err("devicetree: failed to register existing nodes\n");
      return;
    }
    device_node *np;
    for_each_of_allnodes(np) (void)attach_node_sysfs(np);
  }
  if (of_root) proc_symlink("device-tree", nullptr, "/sys/firmware/devicetree/base");
}
