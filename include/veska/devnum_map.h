// Device-number maps: for a device number, the object of the smallest
// registered range that contains it. Owners (the character-device layer,
// the block layer) supply the mutex that guards the lists; the map's
// callbacks run without it.
#pragma once
#include <veska/kdev_t.h>
#include <veska/mutex.h>
#include <veska/types.h>

struct module;
// The object a map hands out. The device model's object type is not here
// yet; owners cast their own records.
struct kobject;

typedef kobject *(*devnum_get_fn)(dev_t dev, int *index, void *data);
typedef int (*devnum_lock_fn)(dev_t dev, void *data);

struct devnum_probe {
  devnum_probe *next;
  dev_t dev;
  unsigned long range;
  module *owner;
  devnum_get_fn get;
  devnum_lock_fn lock;
  void *data;
};

constexpr unsigned DEVNUM_MAP_BUCKETS = 255;

struct devnum_map {
  devnum_probe *probes[DEVNUM_MAP_BUCKETS];
  mutex *lock;
};

[[nodiscard]] devnum_map *devnum_map_create(devnum_get_fn base_probe, mutex *lock);
[[nodiscard]] int devnum_map_add(devnum_map *map, dev_t dev, unsigned long range, module *owner,
                                 devnum_get_fn get, devnum_lock_fn lock, void *data);
void devnum_map_remove(devnum_map *map, dev_t dev, unsigned long range);
[[nodiscard]] kobject *devnum_map_lookup(devnum_map *map, dev_t dev, int *index);
