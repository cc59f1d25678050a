// The "cpu" subsystem, the processor devices, their topology and their
// cache information.
// This processor is single: cpu0 is the only device, always on-line.
#include "base.h"
#include <veska/cpu.h>
#include <veska/bitmap.h>
#include <veska/cpumask.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <mips/page.h>

namespace {

// Registers the processor bus and cpu0's device, and publishes read-only sysfs files about them.
// cpu_dev_init sets up the bus with its root files; cpu_device_register then adds a processor and
// records cpu0 in cpu_sys_devices, the slot get_cpu_device reads. The init calls for the cache
// directory and the topology group hang their entries below that device, so it must be registered
// before they run. The match callback returns 0 whatever it is given, so no driver is matched to a
// device on this bus.
int cpu_subsys_match(device *, device_driver *) { return 0; }

// Filled only after registration has succeeded, so get_cpu_device gives null until cpu0 is there.
device *cpu_sys_devices[1];

void cpu_device_release(device *) {
  // The processor's record is static: nothing is freed.
}

// Pairs with the kzalloc in cpu_device_create. It must not serve a processor's own device, which
// is embedded in a larger record.
void cpu_device_create_release(device *dev) { kfree(dev); }

cpu_cacheinfo cpu0_cacheinfo;
// Null while there is no cache directory; get_cpu_cache_device passes that null on.
device *cpu0_cache_dev;

// Undoes detect_cache_attributes, also after a partial fill. The loop tests info_list before using
// it and kfree ignores null, so a call without an array changes nothing.
void free_cache_attributes(unsigned int cpu) {
  cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
  for (unsigned int i = 0; ci->info_list && i < ci->num_leaves; i++) ci->info_list[i].shared_cpu_map &= ~(1ul << cpu);
  kfree(ci->info_list);
  ci->info_list = nullptr;
}

// init_cache_level must set num_leaves first, because the array is sized from it;
// populate_cache_leaves then fills the entries. An error leaves no array behind.
int detect_cache_attributes(unsigned int cpu) {
  cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
  if (init_cache_level(cpu) || !ci->num_leaves) return -ENOENT;
  // Zeroed, so shared_cpu_map starts without stray bits before this processor's bit is or-ed in.
  ci->info_list = (cacheinfo *)kzalloc(ci->num_leaves * sizeof(cacheinfo), GFP_KERNEL);
  if (!ci->info_list) return -ENOMEM;
  int ret = populate_cache_leaves(cpu);
  if (ret) {
    free_cache_attributes(cpu);
    return ret;
  }
  // Device-tree cache nodes come with the device tree; the architecture's
  // leaves stand as they are.
  for (unsigned int i = 0; i < ci->num_leaves; i++) ci->info_list[i].shared_cpu_map |= 1ul << cpu;
  return 0;
}

// Builds one "cache" device below cpu0 and one child for each leaf that is not marked
// disable_sysfs.
int cacheinfo_sysfs_init() {
  int ret = detect_cache_attributes(0);
  if (ret) return 0;  // no cache levels: no "cache" directory
  device *parent = get_cpu_device(0);
  cpu0_cache_dev = cpu_device_create(parent, nullptr, nullptr, "cache");
  if (IS_ERR(cpu0_cache_dev)) {
    ret = PTR_ERR(cpu0_cache_dev);
    // The error pointer must not stay in the global, or get_cpu_cache_device would hand it out as
    // a device.
    cpu0_cache_dev = nullptr;
    free_cache_attributes(0);
    printk(KERN_ERR "error populating cacheinfo..cpu%d\n", 0);
    return ret;
  }
  cpu_cacheinfo *ci = get_cpu_cacheinfo(0);
  for (unsigned int i = 0; i < ci->num_leaves; i++) {
    if (ci->info_list[i].disable_sysfs) continue;
    // The number is the leaf's position, so hidden leaves leave gaps: with the middle one of three
    // disabled, the names are index0 and index2.
    device *d = cpu_device_create(cpu0_cache_dev, &ci->info_list[i], nullptr, "index%1u", i);
    if (IS_ERR(d)) {
      device_unregister(cpu0_cache_dev);
      cpu0_cache_dev = nullptr;
      free_cache_attributes(0);
      printk(KERN_ERR "error populating cacheinfo..cpu%d\n", 0);
      return PTR_ERR(d);
    }
  }
  return 0;
}
device_initcall(cacheinfo_sysfs_init);

}  // namespace

bus_type cpu_subsys = {.name = "cpu", .dev_name = "cpu", .dev_root = nullptr, .dev_attrs = nullptr,
                       .bus_groups = nullptr, .dev_groups = nullptr, .drv_groups = nullptr,
                       .match = cpu_subsys_match, .uevent = nullptr, .probe = nullptr, .remove = nullptr,
                       .shutdown = nullptr, .online = nullptr, .offline = nullptr, .suspend = nullptr,
                       .resume = nullptr, .pm = nullptr, .iommu_ops = nullptr, .p = nullptr, .lock_key = nullptr};

// Weak default that an architecture can override. With it in force detect_cache_attributes returns
// -ENOENT, and start-up goes on without a cache directory.
__weak int init_cache_level(unsigned int) { return -ENOENT; }
__weak int populate_cache_leaves(unsigned int) { return -ENOENT; }

// The number is ignored: one record serves whatever is passed.
cpu_cacheinfo *get_cpu_cacheinfo(unsigned int) { return &cpu0_cacheinfo; }
device *get_cpu_cache_device(unsigned int cpu) { return cpu == 0 ? cpu0_cache_dev : nullptr; }

// Registers the device embedded in the caller's record. The record must outlive the device, and
// its hotpluggable field must be set before the call.
int cpu_device_register(cpu *cpu, unsigned int num) {
  // Clears the whole embedded device, so anything a caller stored in it earlier is lost.
  memset(&cpu->dev, 0, sizeof(cpu->dev));
  cpu->dev.id = num;
  cpu->dev.bus = &cpu_subsys;
  cpu->dev.release = cpu_device_release;
  // The sense is inverted: a processor that is not hotpluggable gets offline_disabled set.
  cpu->dev.offline_disabled = !cpu->hotpluggable;
  cpu->dev.offline = num != 0;
  // The processor's device-tree node comes with the device tree.
  int error = device_register(&cpu->dev);
  // The array has a single slot, so only number 0 may be stored.
  if (!error && num == 0) cpu_sys_devices[0] = &cpu->dev;
  return error;
}

device *get_cpu_device(unsigned int cpu) { return cpu == 0 ? cpu_sys_devices[0] : nullptr; }

// Steps back from the device to the record around it. The null test comes first and gives false
// for other numbers and before registration.
bool cpu_is_hotpluggable(unsigned int cpu) {
  device *dev = get_cpu_device(cpu);
  return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

// Allocates, names and adds a device below parent. The result is a device or an error pointer, not
// null, so callers test it with IS_ERR.
device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups, const char *fmt, ...) {
  device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return ERR_PTR(-ENOMEM);
  device_initialize(dev);
  dev->parent = parent;
  dev->groups = groups;
  dev->release = cpu_device_create_release;
  dev_set_drvdata(dev, drvdata);
  va_list vargs;
  va_start(vargs, fmt);
  int retval = kobject_set_name_va(&dev->kobj, fmt, vargs);
  va_end(vargs);
  // Adding is tried only once the name is set; the first step that fails supplies the error
  // returned.
  if (!retval) retval = device_add(dev);
  if (retval) {
    // After device_initialize the memory belongs to the reference count. Dropping the last
    // reference also frees the name and then runs cpu_device_create_release; a plain kfree would
    // leak the name.
    put_device(dev);
    return ERR_PTR(retval);
  }
  return dev;
}

namespace {

// The root files of /sys/devices/system/cpu: which processors exist and
// run, in list form.
ssize_t cpu_mask_list_show(const cpumask *m, char *buf) {
  // The flag true selects the list form; topology_own_mask_show passes false for the mask form.
  return bitmap_print_to_pagebuf(true, buf, m->bits, NR_CPUS);
}
ssize_t cpu_online_list_show(device *, device_attribute *, char *buf) {
  return cpu_mask_list_show(cpu_online_mask, buf);
}
ssize_t cpu_possible_list_show(device *, device_attribute *, char *buf) {
  return cpu_mask_list_show(cpu_possible_mask, buf);
}
ssize_t cpu_present_list_show(device *, device_attribute *, char *buf) {
  return cpu_mask_list_show(cpu_present_mask, buf);
}
ssize_t cpu_kernel_max_show(device *, device_attribute *, char *buf) {
  // The highest number, not a count: an NR_CPUS of 1 prints 0.
  return snprintf(buf, PAGE_SIZE, "%d\n", NR_CPUS - 1);
}
// Possible but not on-line. Every processor that exists is supported
// here, so no unsupported numbers follow.
ssize_t cpu_offline_show(device *, device_attribute *, char *buf) {
  // Uses the first word of each mask only, which is enough while NR_CPUS fits in one long. With
  // cpu0 possible and on-line, 1 & ~1 is 0 and the list is empty.
  cpumask offline = {{cpu_possible_mask->bits[0] & ~cpu_online_mask->bits[0]}};
  return cpu_mask_list_show(&offline, buf);
}
// No processor is kept from the scheduler.
ssize_t cpu_isolated_show(device *, device_attribute *, char *buf) {
  static constinit const cpumask none = {};
  return cpu_mask_list_show(&none, buf);
}

constinit device_attribute cpu_root_online_attr = {{"online", 0444}, cpu_online_list_show, nullptr};
constinit device_attribute cpu_root_possible_attr = {{"possible", 0444}, cpu_possible_list_show, nullptr};
constinit device_attribute cpu_root_present_attr = {{"present", 0444}, cpu_present_list_show, nullptr};
constinit device_attribute cpu_root_kernel_max_attr = {{"kernel_max", 0444}, cpu_kernel_max_show, nullptr};
constinit device_attribute cpu_root_offline_attr = {{"offline", 0444}, cpu_offline_show, nullptr};
constinit device_attribute cpu_root_isolated_attr = {{"isolated", 0444}, cpu_isolated_show, nullptr};
// The null entry ends the array, so a new file goes in front of it.
attribute *cpu_root_attrs[] = {&cpu_root_online_attr.attr,
                               &cpu_root_possible_attr.attr,
                               &cpu_root_present_attr.attr,
                               &cpu_root_kernel_max_attr.attr,
                               &cpu_root_offline_attr.attr,
                               &cpu_root_isolated_attr.attr,
                               nullptr};
// Without a name the files land in the directory itself; topology_attr_group has one and gets a
// subdirectory.
constinit const attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
const attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// cpuN/topology: one processor, alone in its core and package.
ssize_t topology_physical_package_id_show(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", -1);
}
ssize_t topology_core_id_show(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", 0);
}
// Serves thread_siblings and core_siblings alike, since a lone processor has only itself in both.
// It relies on dev->id being the processor number, as cpu_device_register sets it.
ssize_t topology_own_mask_show(device *dev, device_attribute *, char *buf) {
  return bitmap_print_to_pagebuf(false, buf, cpumask_of(dev->id)->bits, NR_CPUS);
}
ssize_t topology_own_list_show(device *dev, device_attribute *, char *buf) {
  return bitmap_print_to_pagebuf(true, buf, cpumask_of(dev->id)->bits, NR_CPUS);
}

constinit device_attribute topology_physical_package_id_attr = {
    {"physical_package_id", 0444}, topology_physical_package_id_show, nullptr};
constinit device_attribute topology_core_id_attr = {{"core_id", 0444}, topology_core_id_show, nullptr};
constinit device_attribute topology_thread_siblings_attr = {
    {"thread_siblings", 0444}, topology_own_mask_show, nullptr};
constinit device_attribute topology_thread_siblings_list_attr = {
    {"thread_siblings_list", 0444}, topology_own_list_show, nullptr};
constinit device_attribute topology_core_siblings_attr = {
    {"core_siblings", 0444}, topology_own_mask_show, nullptr};
constinit device_attribute topology_core_siblings_list_attr = {
    {"core_siblings_list", 0444}, topology_own_list_show, nullptr};
attribute *topology_attrs[] = {&topology_physical_package_id_attr.attr,
                               &topology_core_id_attr.attr,
                               &topology_thread_siblings_attr.attr,
                               &topology_thread_siblings_list_attr.attr,
                               &topology_core_siblings_attr.attr,
                               &topology_core_siblings_list_attr.attr,
                               nullptr};
constinit const attribute_group topology_attr_group = {.name = "topology", .attrs = topology_attrs};

int topology_sysfs_init() {
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    device *dev = get_cpu_device(cpu);
    // A number that is off-line or has no device is passed over and is not an error.
    if (!cpu_online(cpu) || !dev) continue;
    int err = sysfs_create_group(&dev->kobj, &topology_attr_group);
    if (err) return err;
  }
  return 0;
}
device_initcall(topology_sysfs_init);

}  // namespace

// Must run before the first cpu_device_register, which puts its device on this bus.
int cpu_dev_init() { return subsys_system_register(&cpu_subsys, cpu_root_attr_groups); }
