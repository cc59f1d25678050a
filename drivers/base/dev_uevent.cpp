// The device part of device events (which objects send them, and their
// variables), device-node names, the "uevent" and "dev" files' contents,
// device messages with their log dictionary, and the generic attribute
// operations for attributes that show one variable.
#include <veska/of_platform.h>
#include "base.h"
#include <veska/errno.h>
#include <veska/kstrtox.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

// Describes devices to user space through event variables, sysfs files and kernel messages. For an
// event, the filter drops silent objects, the name callback gives the subsystem and dev_uevent
// collects the variables, asking the bus, class and type last; device_uevent_show runs the same
// filter and collector without sending anything. Messages about a device end in dev_vprintk_emit,
// which attaches a small dictionary naming the subsystem and device. Events take the bus's name
// before the class's, while the dictionary prefers the class.
const char *dev_uevent_name(kset *, kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return nullptr;
}

}  // namespace

const kset_event_ops device_uevent_ops = {.filter = dev_uevent_filter, .name = dev_uevent_name,
                                          .uevent = dev_uevent};

int dev_uevent_filter(kset *, kobject *kobj) {
  // Glue directories and devices with neither bus nor class are silent.
  if (kobj->ktype != &device_ktype) return 0;
  device *dev = kobj_to_dev(kobj);
  return dev->bus || dev->class_;
}

// Asks the type, then the class, then falls back on the device's own name. The caller frees *tmp,
// which is null when the own name is returned, and must be done with the result by then. Null
// comes back only when the copy cannot be allocated.
const char *device_get_devnode(device *dev, u16 *mode, u32 *uid, u32 *gid, const char **tmp) {
  *tmp = nullptr;
  if (dev->type && dev->type->devnode) *tmp = dev->type->devnode(dev, mode, uid, gid);
  if (*tmp) return *tmp;
  if (dev->class_ && dev->class_->devnode) *tmp = dev->class_->devnode(dev, mode);
  if (*tmp) return *tmp;
  // A '!' stands for the slash that a sysfs name cannot hold: "a!b0" gives "a/b0". The change is
  // made in a copy, so the device keeps its name.
  if (!strchr(dev_name(dev), '!')) return dev_name(dev);
  char *s = kstrdup(dev_name(dev), GFP_KERNEL);
  if (!s) return nullptr;
  for (char *p = s; *p; p++)
    if (*p == '!') *p = '/';
  *tmp = s;
  return s;
}

int dev_uevent(kset *, kobject *kobj, uevent_env *env) {
  device *dev = kobj_to_dev(kobj);
  int retval = 0;
  // Major number 0 means the device has no number, so the node variables are left out.
  if (MAJOR(dev->devt)) {
    if (add_uevent_key_u32(env, "MAJOR=", MAJOR(dev->devt))) return -ENOMEM;
    if (add_uevent_key_u32(env, "MINOR=", MINOR(dev->devt))) return -ENOMEM;
    u16 mode = 0;
    u32 uid = 0, gid = 0;
    const char *tmp;
    const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
    // Without a name the event still goes out, only without DEVNAME and the mode and owner
    // variables.
    if (name) {
      int err = add_uevent_key_str(env, "DEVNAME=", name);
      // Permission bits only, in octal: 0660 gives "DEVMODE=0660". A zero mode, uid or gid adds no
      // variable.
      if (!err && mode) err = add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
      if (!err && uid) err = add_uevent_key_u32(env, "DEVUID=", uid);
      if (!err && gid) err = add_uevent_key_u32(env, "DEVGID=", gid);
      // Done before the error check, so both ways out free it, and after the last use of name,
      // which may point to the same memory.
      kfree(tmp);
      if (err) return err;
    }
  }
  if (dev->type && dev->type->name && add_uevent_key_str(env, "DEVTYPE=", dev->type->name)) return -ENOMEM;
  if (dev->driver && add_uevent_key_str(env, "DRIVER=", dev->driver->name)) return -ENOMEM;
  of_device_uevent_vars(dev, env);
  if (dev->bus && dev->bus->uevent) retval = dev->bus->uevent(dev, env);
  if (dev->class_ && dev->class_->dev_uevent) retval = dev->class_->dev_uevent(dev, env);
  if (dev->type && dev->type->uevent) retval = dev->type->uevent(dev, env);
  return retval;
}

// Finds the kset as the nearest one at or above the device and uses its callbacks. A device that
// the filter silences reads as an empty file.
ssize_t device_uevent_show(device *dev, char *buf, size_t size) {
  kobject *top_kobj = &dev->kobj;
  while (!top_kobj->kset && top_kobj->parent) top_kobj = top_kobj->parent;
  if (!top_kobj->kset) return 0;
  kset *kset = top_kobj->kset;
  if (!kset->uevent_ops || !kset->uevent_ops->uevent) return 0;
  if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj)) return 0;
  uevent_env *env = (uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  if (!env) return -ENOMEM;
  size_t count = 0;
  if (!kset->uevent_ops->uevent(kset, &dev->kobj, env)) {
    // scnprintf returns the bytes really stored, so count stays below size. The length wanted, as
    // snprintf returns it, could make size - count wrap around.
    for (int i = 0; i < env->envp_idx; i++) count += scnprintf(buf + count, size - count, "%s\n", env->envp[i]);
  }
  kfree(env);
  return (ssize_t)count;
}

// Sends the event named in the buffer. The write counts as fully consumed whether or not the
// action was known.
ssize_t device_uevent_store(device *dev, const char *buf, size_t count) {
  kobject_action action;
  if (kobject_action_parse(buf, count, &action) == 0) kobject_uevent(&dev->kobj, action);
  else dev_err(dev, "uevent: unknown action-string\n");
  return (ssize_t)count;
}

ssize_t device_dev_show(device *dev, char *buf, size_t size) {
  return snprintf(buf, size, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

namespace {

constexpr size_t DEV_DICT_SIZE = 128;

// Returns the dictionary's length, or 0 for none. For block device 8:1, "SUBSYSTEM=block" takes 15
// bytes, the NUL makes 16 and "DEVICE=b8:1" adds 11, which gives 27.
size_t create_syslog_header(const device *dev, char *hdr, size_t hdrlen) {
  const char *subsys;
  if (dev->class_) subsys = dev->class_->name;
  else if (dev->bus) subsys = dev->bus->name;
  else return 0;
  size_t pos = snprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys);
  // snprintf returns the length it wanted, so a value equal to hdrlen already means a cut text. At
  // 127 of 128 the NUL uses up the last byte, and the second check catches the missing room.
  if (pos >= hdrlen) goto overflow;
  // The entries are separated by a NUL.
  pos++;
  if (MAJOR(dev->devt)) {
    char c = !strcmp(subsys, "block") ? 'b' : 'c';
    pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
  } else {
    // "DEVICE=n%u" for network interfaces comes with the network core.
    pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
  }
  if (pos >= hdrlen) goto overflow;
  return pos;
overflow:
  // Plain printk, because dev_warn would come back here for the same device and overflow again
  // without end.
  printk(KERN_WARNING "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
  return 0;
}

// A level string is the SOH character and a digit, so SOH and '3' give 3. Other strings give -1.
int level_of(const char *level) { return level[0] == KERN_SOH_ASCII && level[1] >= '0' && level[1] <= '7' ? level[1] - '0' : -1; }

// %pV expands the caller's format and arguments inside this one, so prefix and text go out as one
// message. A null device is allowed and gets no dictionary.
int __dev_printk(const char *level, const device *dev, nested_format *vaf) {
  if (dev) return dev_printk_emit(level_of(level), dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
  return printk("%s(NULL device *): %pV", level, vaf);
}

}  // namespace

int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args) {
  char hdr[DEV_DICT_SIZE];
  size_t hdrlen = dev ? create_syslog_header(dev, hdr, sizeof(hdr)) : 0;
  return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = dev_vprintk_emit(level, dev, fmt, args);
  va_end(args);
  return r;
}

int dev_printk(const char *level, const device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Holds a pointer to args, so va_end has to wait until the message has been printed.
  nested_format vaf = {fmt, &args};
  int r = __dev_printk(level, dev, &vaf);
  va_end(args);
  return r;
}

// Each use defines a function that differs from dev_printk only in its fixed level.
#define DEFINE_DEV_PRINTK(func, kern_level)                   \
  int func(const device *dev, const char *fmt, ...) {         \
    va_list args;                                             \
    va_start(args, fmt);                                      \
    nested_format vaf = {fmt, &args};                             \
    int r = __dev_printk(kern_level, dev, &vaf);              \
    va_end(args);                                             \
    return r;                                                 \
  }

DEFINE_DEV_PRINTK(dev_emerg, KERN_EMERG)
DEFINE_DEV_PRINTK(dev_alert, KERN_ALERT)
DEFINE_DEV_PRINTK(dev_crit, KERN_CRIT)
DEFINE_DEV_PRINTK(dev_err, KERN_ERR)
DEFINE_DEV_PRINTK(dev_warn, KERN_WARNING)
DEFINE_DEV_PRINTK(dev_notice, KERN_NOTICE)
DEFINE_DEV_PRINTK(_dev_info, KERN_INFO)

namespace {

// The attribute must sit inside a dev_ext_attribute. The variable's type is not recorded, so the
// show and store functions chosen have to fit it.
void *ext_var(device_attribute *attr) { return container_of(attr, dev_ext_attribute, attr)->var; }

}  // namespace

ssize_t device_show_ulong(device *, device_attribute *attr, char *buf) {
  return snprintf(buf, 4096, "%lx\n", *(unsigned long *)ext_var(attr));
}

ssize_t device_store_ulong(device *, device_attribute *attr, const char *buf, size_t size) {
  char *end;
  // Base 0 goes by the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
  unsigned long new_val = simple_strtoul(buf, &end, 0);
  // No digits were found, so the variable keeps its value. Text after a number, such as a newline,
  // is ignored.
  if (end == buf) return -EINVAL;
  *(unsigned long *)ext_var(attr) = new_val;
  return (ssize_t)size;
}

ssize_t device_show_int(device *, device_attribute *attr, char *buf) {
  return snprintf(buf, 4096, "%d\n", *(int *)ext_var(attr));
}

ssize_t device_store_int(device *, device_attribute *attr, const char *buf, size_t size) {
  char *end;
  long new_val = simple_strtol(buf, &end, 0);
  if (end == buf) return -EINVAL;
  *(int *)ext_var(attr) = (int)new_val;
  return (ssize_t)size;
}

ssize_t device_show_bool(device *, device_attribute *attr, char *buf) {
  return snprintf(buf, 4096, "%d\n", *(bool *)ext_var(attr));
}

ssize_t device_store_bool(device *, device_attribute *attr, const char *buf, size_t size) {
  // Parsed straight into the variable, which therefore has to be a real bool.
  if (kstrtobool(buf, (bool *)ext_var(attr)) < 0) return -EINVAL;
  return (ssize_t)size;
}
