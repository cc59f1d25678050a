// The attribute records that objects shown in /sys declare. Only the
// records live here for now: the files themselves come with the sysfs
// file system, which reads these records when it creates them.
#pragma once
#include <veska/types.h>

struct kobject;

struct attribute {
  const char *name;
  u16 mode;  // file mode bits
};

struct attribute_group {
  const char *name;  // subdirectory, or none for the object's own directory
  u16 (*is_visible)(kobject *kobj, attribute *attr, int index);
  attribute **attrs;  // none-terminated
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
