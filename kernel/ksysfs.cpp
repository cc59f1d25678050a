// /sys/kernel: the directory other parts hang their own directories from
// (debug and security file systems, memory management, module parameters)
// and a few attributes of the kernel core.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kobject.h>
#include <veska/kstrtox.h>
#include <veska/rcupdate.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

kobject *kernel_kobj;

namespace {

ssize_t fscaps_show(kobject *, kobj_attribute *, char *buf) { return sprintf(buf, "%d\n", 1); }

ssize_t uevent_seqnum_show(kobject *, kobj_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

ssize_t uevent_helper_show(kobject *, kobj_attribute *, char *buf) { return sprintf(buf, "%s\n", uevent_helper); }

ssize_t uevent_helper_store(kobject *, kobj_attribute *, const char *buf, size_t count) {
  if (count + 1 > UEVENT_HELPER_PATH_LEN) return -ENOENT;
  memcpy(uevent_helper, buf, count);
  uevent_helper[count] = 0;
  if (count && uevent_helper[count - 1] == '\n') uevent_helper[count - 1] = 0;
  return (ssize_t)count;
}

ssize_t rcu_expedited_show(kobject *, kobj_attribute *, char *buf) { return sprintf(buf, "%d\n", rcu_expedited); }

ssize_t rcu_expedited_store(kobject *, kobj_attribute *, const char *buf, size_t count) {
  if (kstrtoint(buf, 0, &rcu_expedited)) return -EINVAL;
  return (ssize_t)count;
}

kobj_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
kobj_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobj_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};
kobj_attribute rcu_expedited_attr = {{"rcu_expedited", 0644}, rcu_expedited_show, rcu_expedited_store};

attribute *kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr,
                             &rcu_expedited_attr.attr, nullptr};
const attribute_group kernel_attr_group = {nullptr, nullptr, nullptr, kernel_attrs, nullptr};

}  // namespace

int __init kernel_kobj_init() {
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  if (!kernel_kobj) return -ENOMEM;
  int err = sysfs_create_group(kernel_kobj, &kernel_attr_group);
  if (err) {
    kobject_put(kernel_kobj);
    kernel_kobj = nullptr;
    return err;
  }
  return 0;
}
core_initcall(kernel_kobj_init);
