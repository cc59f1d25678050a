// Device-number maps: the object that serves a device number is found from
// registered ranges, the shortest containing range first, with a catch-all
// range tried last.
#pragma once
#include <veska/device.h>

struct devnum_map;
typedef kobject *(*devnum_probe_t)(dev_t dev, int *index, void *data);
typedef int (*devnum_lock_t)(dev_t dev, void *data);

devnum_map *devnum_map_create(devnum_probe_t base_probe, struct mutex *lock);
[[nodiscard]] int devnum_map_add(devnum_map *domain, dev_t dev, unsigned long range, module *module,
                                 devnum_probe_t probe, devnum_lock_t lock, void *data);
void devnum_map_remove(devnum_map *domain, dev_t dev, unsigned long range);
kobject *devnum_map_lookup(devnum_map *domain, dev_t dev, int *index);
