// The /sys/module directory of a component or module and its attribute
// records, shared by the parameter files and the module loader's files.
#pragma once
#include <veska/kobject.h>
#include <veska/module.h>
#include <veska/sysfs.h>

struct completion;
struct module_param;
struct module_param_attrs;

// A /sys/module directory: built-in parameters get one without a module.
// A loaded module carries its own in the record's reserved bytes.
struct module_kobject {
  kobject kobj;
  module *mod;
  kobject *drivers_dir;
  module_param_attrs *mp;
  completion *kobj_completion;
};
static_assert(sizeof(module_kobject) == sizeof(((module *)nullptr)->mkobj));
static_assert(__builtin_offsetof(module, mkobj) % alignof(module_kobject) == 0);

// One file of a module directory. The set-up, test and free operations
// serve the files whose value comes from the image (version, srcversion).
struct module_attribute {
  attribute attr;
  ssize_t (*show)(module_attribute *ma, module_kobject *mk, char *buf);
  ssize_t (*store)(module_attribute *ma, module_kobject *mk, const char *buf, size_t len);
  void (*setup)(module *mod, const char *value);
  int (*test)(module *mod);
  void (*free)(module *mod);
};

struct param_attribute {
  module_attribute mattr;
  const module_param *param;
};

struct module_param_attrs {
  unsigned num;
  attribute_group grp;
  param_attribute attrs[];
};

extern kset *module_kset;
extern kobj_type module_ktype;

static inline module_kobject *module_mkobj(module *mod) { return (module_kobject *)(void *)mod->mkobj; }

// The loaded module's "parameters" group: a file per parameter with a mode.
int module_param_sysfs_add(module *mod, const module_param *kparam, unsigned num);
void module_param_sysfs_remove(module *mod);
