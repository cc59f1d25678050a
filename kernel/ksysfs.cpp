// /sys/kernel: the directory other parts hang their own directories from
// (debug and security file systems, memory management, module parameters)
// and a few attributes of the kernel core, with the image's notes.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kobject.h>
#include <veska/kstrtox.h>
#include <veska/rcupdate.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

kobject *kernel_kobj;

extern "C" const char __start_notes[], __stop_notes[];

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

// The image's note area: the linker's build-id note (a 20-byte SHA-1 under
// the owner "GNU"), placed by the linker script.
constexpr s64 NOTES_SIZE = 36;
ssize_t notes_read(file *, kobject *, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  s64 size = __stop_notes - __start_notes;
  if (size > NOTES_SIZE) size = NOTES_SIZE;
  if (off < 0 || off >= size) return 0;
  if ((s64)count > size - off) count = (size_t)(size - off);
  memcpy(buf, __start_notes + off, count);
  return (ssize_t)count;
}
constinit const sysfs_bin_attr notes_attr = {.attr = {"notes", 0444},
                                             .size = NOTES_SIZE,
                                             .private_ = nullptr,
                                             .read = notes_read,
                                             .write = nullptr,
                                             .mmap = nullptr};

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
  err = sysfs_create_bin_file(kernel_kobj, &notes_attr);
  if (err) {
    sysfs_remove_group(kernel_kobj, &kernel_attr_group);
    kobject_put(kernel_kobj);
    kernel_kobj = nullptr;
    return err;
  }
  return 0;
}
core_initcall(kernel_kobj_init);
