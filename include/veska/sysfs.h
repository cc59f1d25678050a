// sysfs: kernel objects shown as directories under /sys, their attributes as
// small text files (show and store of the object type's sysfs_ops), binary
// attributes as files of arbitrary content, groups of files optionally in a
// subdirectory, and links between objects. A thin layer over one kernfs tree.
#pragma once
#include <veska/types.h>

struct file;
struct kobject;
struct kernfs_node;
struct kernfs_file_ops;
struct vm_area_struct;

struct attribute {
  const char *name;
  u16 mode;  // permission bits; SYSFS_PREALLOC asks for a buffer made at open
};

#define SYSFS_PREALLOC 0x1000

struct sysfs_bin_attr {
  attribute attr;
  s64 size;  // 0: unbounded
  void *private_;
  ssize_t (*read)(file *f, kobject *kobj, sysfs_bin_attr *attr, char *buf, s64 off, size_t count);
  ssize_t (*write)(file *f, kobject *kobj, sysfs_bin_attr *attr, char *buf, s64 off, size_t count);
  int (*mmap)(file *f, kobject *kobj, sysfs_bin_attr *attr, vm_area_struct *vma);
};

struct attribute_group {
  const char *name;  // subdirectory, or none for the object's own directory
  u16 (*is_visible)(kobject *kobj, attribute *attr, int index);
  u16 (*is_bin_visible)(kobject *kobj, sysfs_bin_attr *attr, int index);
  attribute **attrs;          // none-terminated
  sysfs_bin_attr **bin_attrs;  // none-terminated
};

struct sysfs_ops {
  ssize_t (*show)(kobject *kobj, attribute *attr, char *buf);
  ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

// A file of a plain kernel object: the attribute followed by its routines.
struct kobj_attribute {
  attribute attr;
  ssize_t (*show)(kobject *kobj, kobj_attribute *attr, char *buf);
  ssize_t (*store)(kobject *kobj, kobj_attribute *attr, const char *buf, size_t count);
};

#define SYSFS_MAGIC 0x62656572

extern kernfs_node *sysfs_root_node;

int sysfs_root_init();

[[nodiscard]] int sysfs_kobject_dir_create(kobject *kobj, const void *ns);
void sysfs_kobject_dir_remove(kobject *kobj);
[[nodiscard]] int sysfs_kobject_dir_rename(kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_kobject_dir_move(kobject *kobj, kobject *new_parent, const void *new_ns);
[[nodiscard]] int sysfs_create_mount_point(kobject *parent, const char *name);
void sysfs_remove_mount_point(kobject *parent, const char *name);
void sysfs_dup_warn(kernfs_node *parent, const char *name);

[[nodiscard]] int sysfs_attr_file_add(kernfs_node *parent, const attribute *attr, bool is_bin, u16 mode,
                                      const void *ns);
// The kernfs operations of a plain attribute file of the object behind
// `parent`, without and with SYSFS_PREALLOC; false, with nothing reported,
// when the object's type has no sysfs operations.
[[nodiscard]] bool sysfs_attr_kfops(kernfs_node *parent, const kernfs_file_ops *ops[2]);
[[nodiscard]] int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
static inline int sysfs_create_file(kobject *kobj, const attribute *attr) {
  return sysfs_create_file_ns(kobj, attr, nullptr);
}
[[nodiscard]] int sysfs_create_files(kobject *kobj, const attribute **attrs);
[[nodiscard]] int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
[[nodiscard]] int sysfs_chmod_file(kobject *kobj, const attribute *attr, u16 mode);
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
static inline void sysfs_remove_file(kobject *kobj, const attribute *attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
void sysfs_remove_files(kobject *kobj, const attribute **attrs);
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group);
bool sysfs_file_remove_self(kobject *kobj, const attribute *attr);
[[nodiscard]] int sysfs_create_bin_file(kobject *kobj, const sysfs_bin_attr *attr);
void sysfs_remove_bin_file(kobject *kobj, const sysfs_bin_attr *attr);
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);

[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_link_delete_ns(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
                                       const void *new_ns);
[[nodiscard]] int sysfs_link_create_in(kernfs_node *parent, kobject *target, const char *name, bool warn);
[[nodiscard]] int sysfs_link_create_in_dir(kernfs_node *parent, kobject *target, const char *name);
[[nodiscard]] int __compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *other, const char *name);

[[nodiscard]] int sysfs_create_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_update_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_create_groups(kobject *kobj, const attribute_group **groups);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups);
[[nodiscard]] int sysfs_merge_group(kobject *kobj, const attribute_group *grp);
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_add_link_to_group(kobject *kobj, const char *group, kobject *target, const char *link);
void sysfs_remove_link_from_group(kobject *kobj, const char *group, const char *link);
