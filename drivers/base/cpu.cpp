// The "cpu" subsystem, the processor devices and their cache information.
// This processor is single: cpu0 is the only device, always on-line.
#include "base.h"
#include <veska/cpu.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

int cpu_subsys_match(device *, device_driver *) { return 0; }

device *cpu_sys_devices[1];

void cpu_device_release(device *) {
  // The processor's record is static: nothing is freed.
}

void cpu_device_create_release(device *dev) { kfree(dev); }

cpu_cacheinfo cpu0_cacheinfo;
device *cpu0_cache_dev;

void free_cache_attributes(unsigned int cpu) {
  cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
  for (unsigned int i = 0; ci->info_list && i < ci->num_leaves; i++) ci->info_list[i].shared_cpu_map &= ~(1ul << cpu);
  kfree(ci->info_list);
  ci->info_list = nullptr;
}

int detect_cache_attributes(unsigned int cpu) {
  cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
  if (init_cache_level(cpu) || !ci->num_leaves) return -ENOENT;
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

int cacheinfo_sysfs_init() {
  int ret = detect_cache_attributes(0);
  if (ret) return 0;  // no cache levels: no "cache" directory
  device *parent = get_cpu_device(0);
  cpu0_cache_dev = cpu_device_create(parent, nullptr, nullptr, "cache");
  if (IS_ERR(cpu0_cache_dev)) {
    ret = PTR_ERR(cpu0_cache_dev);
    cpu0_cache_dev = nullptr;
    free_cache_attributes(0);
    printk(KERN_ERR "error populating cacheinfo..cpu%d\n", 0);
    return ret;
  }
  cpu_cacheinfo *ci = get_cpu_cacheinfo(0);
  for (unsigned int i = 0; i < ci->num_leaves; i++) {
    if (ci->info_list[i].disable_sysfs) continue;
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

__weak int init_cache_level(unsigned int) { return -ENOENT; }
__weak int populate_cache_leaves(unsigned int) { return -ENOENT; }

cpu_cacheinfo *get_cpu_cacheinfo(unsigned int) { return &cpu0_cacheinfo; }
device *get_cpu_cache_device(unsigned int cpu) { return cpu == 0 ? cpu0_cache_dev : nullptr; }

int cpu_device_register(cpu *cpu, unsigned int num) {
  memset(&cpu->dev, 0, sizeof(cpu->dev));
  cpu->dev.id = num;
  cpu->dev.bus = &cpu_subsys;
  cpu->dev.release = cpu_device_release;
  cpu->dev.offline_disabled = !cpu->hotpluggable;
  cpu->dev.offline = num != 0;
  // The processor's device-tree node comes with the device tree.
  int error = device_register(&cpu->dev);
  if (!error && num == 0) cpu_sys_devices[0] = &cpu->dev;
  return error;
}

device *get_cpu_device(unsigned int cpu) { return cpu == 0 ? cpu_sys_devices[0] : nullptr; }

bool cpu_is_hotpluggable(unsigned int cpu) {
  device *dev = get_cpu_device(cpu);
  return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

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
  if (!retval) retval = device_add(dev);
  if (retval) {
    put_device(dev);
    return ERR_PTR(retval);
  }
  return dev;
}

int cpu_dev_init() {
  // The root files (online, possible, present, kernel_max, offline,
  // isolated) are this subsystem's groups, made by sysfs.
  return subsys_system_register(&cpu_subsys, nullptr);
}
