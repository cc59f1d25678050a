// Device-number maps: the object that serves a device number is found from
// registered ranges, the shortest containing range first, with a catch-all
// range tried last.
#pragma once
#include <veska/device.h>

typedef kobject *(*devnum_probe_t)(dev_t dev, int *index, void *data);
typedef int (*devnum_lock_t)(dev_t dev, void *data);

// One registered range, in every bucket its majors fall in.
struct devnum_probe {
  devnum_probe *next;
  dev_t dev;
  unsigned long range;
  module *owner;
  devnum_probe_t get;
  devnum_lock_t lock;
  void *data;
};

constexpr unsigned int DEVNUM_MAP_BUCKETS = 255;

// 255 buckets by major number, each a list of ranges ordered by increasing
// length, all guarded by the owner's mutex.
struct devnum_map {
  devnum_probe *probes[DEVNUM_MAP_BUCKETS];
  struct mutex *lock;
};

devnum_map *devnum_map_create(devnum_probe_t base_probe, struct mutex *lock);
[[nodiscard]] int devnum_map_add(devnum_map *domain, dev_t dev, unsigned long range, module *module,
                                 devnum_probe_t probe, devnum_lock_t lock, void *data);
void devnum_map_remove(devnum_map *domain, dev_t dev, unsigned long range);
kobject *devnum_map_lookup(devnum_map *domain, dev_t dev, int *index);
