// sysfs attribute groups: sets of files in an object's directory or in a
// named subdirectory, with per-attribute visibility.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/printk.h>
#include <veska/sysfs.h>
#include <mips/page.h>

namespace {
// The prealloc bit and rw-rw-r--: wider modes are cut back with a report.
constexpr u16 SYSFS_GROUP_MODE_MASK = 0x11b4;

// Removes by name and ignores the results, so files that were hidden or not yet made do not
// matter; this lets the error path of sysfs_group_files_create use it on a half-built group.
void sysfs_group_files_remove(kernfs_node *parent, const attribute_group *grp) {
  if (grp->attrs)
    for (attribute *const *a = grp->attrs; *a; a++) (void)kernfs_remove_child(parent, (*a)->name, nullptr);
  if (grp->bin_attrs)
    for (sysfs_bin_attr *const *b = grp->bin_attrs; *b; b++)
      (void)kernfs_remove_child(parent, (*b)->attr.name, nullptr);
}

// A group's attributes go to kernfs as the heads of a run of files.
static_assert(sizeof(attribute) == sizeof(kernfs_file_head) &&
              offsetof(attribute, name) == offsetof(kernfs_file_head, name) &&
              offsetof(attribute, mode) == offsetof(kernfs_file_head, mode));

// Extra bits are reported and dropped, not refused: 0666 becomes 0664, and 0755 becomes 0644.
u16 sysfs_group_mode_check(const char *name, u16 mode) {
  if (mode & ~SYSFS_GROUP_MODE_MASK) {
    WARN(1, "Attribute %s: Invalid permissions 0%o\n", name, (unsigned)mode);
    mode &= SYSFS_GROUP_MODE_MASK;
  }
  return mode;
}

// One plain attribute's file, as sysfs_attr_file_add makes it, with the
// operations the group's walk chose once for all its files.
int sysfs_group_attr_file_add(kernfs_node *parent, attribute *a, u16 mode, const kernfs_file_ops *const ops[2]) {
  kernfs_node *kn = kernfs_file_create(parent, a->name, mode & 0777, PAGE_SIZE, ops[(mode & SYSFS_PREALLOC) ? 1 : 0],
                                       a, nullptr);
  if (likely(!IS_ERR(kn))) return 0;
  if (PTR_ERR(kn) == -EEXIST) sysfs_dup_warn(parent, a->name);
  return (int)PTR_ERR(kn);
}

int sysfs_group_files_create(kernfs_node *parent, kobject *kobj, const attribute_group *grp, bool update) {
  int error = 0;
  if (grp->attrs) {
    // Every file of the group has the same object and so the same
    // operations; without them each attribute goes the general way, which
    // reports it.
    const kernfs_file_ops *ops[2];
    bool have_ops = sysfs_attr_kfops(parent, ops);
    int i = 0;
    // A group with no visibility test makes its files in one run, up to an
    // attribute whose mode the check below would cut back (which then goes
    // on one file at a time, with its report).
    if (likely(have_ops) && !update && !grp->is_visible) {
      // The returned index is where the loop below resumes: at the closing null when the whole run
      // succeeded, or at the attribute whose mode needs cutting. After -EEXIST it is the attribute
      // that failed, which the report relies on.
      i = kernfs_file_run_create(parent, (const kernfs_file_head *const *)grp->attrs, SYSFS_GROUP_MODE_MASK,
                                 SYSFS_PREALLOC, ops, PAGE_SIZE, &error);
      if (error == -EEXIST) sysfs_dup_warn(parent, grp->attrs[i]->name);
    }
    for (; grp->attrs[i] && !error; i++) {
      attribute *a = grp->attrs[i];
      // The old file goes before visibility is asked, so an attribute that has become invisible
      // disappears on an update.
      if (update) (void)kernfs_remove_child(parent, a->name, nullptr);
      u16 mode = a->mode;
      if (grp->is_visible) {
        mode = grp->is_visible(kobj, a, i);
        // Zero from the callback means no file at all, not a file without permissions.
        if (!mode) continue;
      }
      mode = sysfs_group_mode_check(a->name, mode);
      error = likely(have_ops) ? sysfs_group_attr_file_add(parent, a, mode, ops)
                               : sysfs_attr_file_add(parent, a, false, mode, nullptr);
    }
  }
  if (!error && grp->bin_attrs) {
    // Binary attributes are numbered from 0 on their own, and is_bin_visible gets that index. An
    // error among the plain attributes skips them altogether.
    for (int i = 0; grp->bin_attrs[i] && !error; i++) {
      sysfs_bin_attr *b = grp->bin_attrs[i];
      if (update) (void)kernfs_remove_child(parent, b->attr.name, nullptr);
      u16 mode = b->attr.mode;
      if (grp->is_bin_visible) {
        mode = grp->is_bin_visible(kobj, b, i);
        if (!mode) continue;
      }
      mode = sysfs_group_mode_check(b->attr.name, mode);
      error = sysfs_attr_file_add(parent, &b->attr, true, mode, nullptr);
    }
  }
  if (error) sysfs_group_files_remove(parent, grp);
  return error;
}

// Creation without an object directory warns, while an update in that state fails quietly with
// -EINVAL. A named group gets a subdirectory whose private data is the object, so the file
// handlers can find it through the parent node; an unnamed one puts its files straight into the
// object's directory.
int sysfs_group_create_common(kobject *kobj, bool update, const attribute_group *grp) {
  if (WARN_ON(!kobj || (!update && !kobj->sd))) return -EINVAL;
  if (!kobj->sd) return -EINVAL;
  if (!grp->attrs && !grp->bin_attrs) {
    WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
         grp->name ? grp->name : "");
    return -EINVAL;
  }
  kernfs_node *kn;
  if (grp->name) {
    kn = kernfs_dir_create(kobj->sd, grp->name, S_IFDIR | 0755, kobj, nullptr);
    if (IS_ERR(kn)) {
      if (PTR_ERR(kn) == -EEXIST) sysfs_dup_warn(kobj->sd, grp->name);
      return (int)PTR_ERR(kn);
    }
  } else {
    kn = kobj->sd;
  }
  // This extra reference keeps the node usable after kernfs_node_remove, until the kernfs_put at
  // the end.
  kernfs_get(kn);
  int error = sysfs_group_files_create(kn, kobj, grp, update);
  // Only a subdirectory made here is removed; for an unnamed group kn is the object's own
  // directory and must stay.
  if (error && grp->name) kernfs_node_remove(kn);
  kernfs_put(kn);
  return error;
}
}  // namespace

int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return sysfs_group_create_common(kobj, false, grp); }

int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return sysfs_group_create_common(kobj, true, grp); }

// A failing group has already cleaned up after itself, so the undo starts one before it: a failure
// at index 2 removes groups 1 and 0. A null list counts as success.
int sysfs_create_groups(kobject *kobj, const attribute_group **groups) {
  if (!groups) return 0;
  for (int i = 0; groups[i]; i++) {
    int error = sysfs_create_group(kobj, groups[i]);
    if (error) {
      while (--i >= 0) sysfs_remove_group(kobj, groups[i]);
      return error;
    }
  }
  return 0;
}

// A named group must exist, or a warning is given and nothing is removed; its directory goes after
// its files. An unnamed group loses its files but the object's directory remains.
void sysfs_remove_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kobj->sd;
  kernfs_node *kn;
  if (grp->name) {
    kn = parent ? kernfs_find_and_get_ns(parent, grp->name, nullptr) : nullptr;
    if (!kn) {
      WARN(1, "sysfs group %p not found for kobject '%s'\n", (const void *)grp, kobject_name(kobj));
      return;
    }
  } else {
    kn = parent;
    kernfs_get(kn);
  }
  if (!kn) return;
  sysfs_group_files_remove(kn, grp);
  if (grp->name) kernfs_node_remove(kn);
  kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const attribute_group **groups) {
  if (!groups) return;
  for (int i = 0; groups[i]; i++) sysfs_remove_group(kobj, groups[i]);
}

// Adds the plain attributes to a named group that must already exist. The visibility callbacks,
// the binary attributes and the group mode mask play no part here.
int sysfs_merge_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kobj->sd ? kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr) : nullptr;
  if (!parent) return -ENOENT;
  int error = 0;
  int i = 0;
  if (grp->attrs) {
    for (; grp->attrs[i] && !error; i++)
      error = sysfs_attr_file_add(parent, grp->attrs[i], false, grp->attrs[i]->mode, nullptr);
    if (error)
      while (--i >= 0) (void)kernfs_remove_child(parent, grp->attrs[i]->name, nullptr);
  }
  kernfs_put(parent);
  return error;
}

// Takes out only the files in this set; the group's directory stays.
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kobj->sd ? kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr) : nullptr;
  if (!parent) return;
  if (grp->attrs)
    for (attribute *const *a = grp->attrs; *a; a++) (void)kernfs_remove_child(parent, (*a)->name, nullptr);
  kernfs_put(parent);
}

// A missing group directory gives -ENOENT here, while sysfs_remove_link_from_group treats it as
// nothing to do.
int sysfs_add_link_to_group(kobject *kobj, const char *group, kobject *target, const char *link) {
  kernfs_node *parent = kobj->sd ? kernfs_find_and_get_ns(kobj->sd, group, nullptr) : nullptr;
  if (!parent) return -ENOENT;
  int error = sysfs_link_create_in_dir(parent, target, link);
  kernfs_put(parent);
  return error;
}

void sysfs_remove_link_from_group(kobject *kobj, const char *group, const char *link) {
  kernfs_node *parent = kobj->sd ? kernfs_find_and_get_ns(kobj->sd, group, nullptr) : nullptr;
  if (!parent) return;
  (void)kernfs_remove_child(parent, link, nullptr);
  kernfs_put(parent);
}
