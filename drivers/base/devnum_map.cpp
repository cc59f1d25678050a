// Device-number maps. Each bucket holds the probes of the majors that hash
// to it, shortest range first, so the first containing probe of a walk is
// the most specific one; the catch-all probe ends every bucket.
#include <veska/devnum_map.h>
#include <veska/errno.h>
#include <veska/slab.h>

namespace {

// With no module loader every owner is built in: pinning always succeeds
// and there is nothing to release.
inline bool owner_get(module *) { return true; }
inline void owner_put(module *) {}

// Number of buckets a range touches; a range over more than 255 majors is
// entered only in the first 255 from its first major on.
unsigned probe_count(dev_t dev, unsigned long range) {
  unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  return n > DEVNUM_MAP_BUCKETS ? DEVNUM_MAP_BUCKETS : n;
}

}  // namespace

devnum_map *devnum_map_create(devnum_get_fn base_probe, mutex *lock) {
  auto *map = static_cast<devnum_map *>(kzalloc(sizeof(devnum_map), GFP_KERNEL));
  auto *base = static_cast<devnum_probe *>(kzalloc(sizeof(devnum_probe), GFP_KERNEL));
  if (!map || !base) {
    kfree(base);
    kfree(map);
    return nullptr;
  }
  base->dev = 1;
  base->range = ~0ul;
  base->get = base_probe;
  for (auto &head : map->probes) head = base;
  map->lock = lock;
  return map;
}

int devnum_map_add(devnum_map *map, dev_t dev, unsigned long range, module *owner, devnum_get_fn get,
                   devnum_lock_fn lock, void *data) {
  unsigned n = probe_count(dev, range);
  auto *p = static_cast<devnum_probe *>(kmalloc(sizeof(devnum_probe) * n, GFP_KERNEL));
  if (!p) return -ENOMEM;
  for (unsigned i = 0; i < n; i++) p[i] = {nullptr, dev, range, owner, get, lock, data};
  mutex_guard g(map->lock);
  unsigned major = MAJOR(dev);
  for (unsigned i = 0; i < n; i++) {
    devnum_probe **s = &map->probes[(major + i) % DEVNUM_MAP_BUCKETS];
    while (*s && (*s)->range < range) s = &(*s)->next;
    p[i].next = *s;
    *s = &p[i];
  }
  return 0;
}

void devnum_map_remove(devnum_map *map, dev_t dev, unsigned long range) {
  unsigned n = probe_count(dev, range);
  unsigned major = MAJOR(dev);
  devnum_probe *found = nullptr;
  {
    mutex_guard g(map->lock);
    for (unsigned i = 0; i < n; i++) {
      for (devnum_probe **s = &map->probes[(major + i) % DEVNUM_MAP_BUCKETS]; *s; s = &(*s)->next) {
        devnum_probe *p = *s;
        if (p->dev == dev && p->range == range) {
          *s = p->next;
          if (!found) found = p;
          break;
        }
      }
    }
  }
  // The records of one range are one array; the first one found is its
  // start because buckets are walked from the range's first major on.
  kfree(found);
}

kobject *devnum_map_lookup(devnum_map *map, dev_t dev, int *index) {
  unsigned long best = ~0ul;
retry:
  mutex_lock(map->lock);
  for (devnum_probe *p = map->probes[MAJOR(dev) % DEVNUM_MAP_BUCKETS]; p; p = p->next) {
    if (p->dev > dev || p->dev + p->range - 1 < dev) continue;
    if (p->range - 1 >= best) break;
    if (!owner_get(p->owner)) continue;
    module *owner = p->owner;
    void *data = p->data;
    devnum_get_fn probe = p->get;
    best = p->range - 1;
    *index = (int)(dev - p->dev);
    if (p->lock && p->lock(dev, data) < 0) {
      owner_put(owner);
      continue;
    }
    mutex_unlock(map->lock);
    kobject *obj = probe(dev, index, data);
    owner_put(owner);
    if (obj) return obj;
    goto retry;
  }
  mutex_unlock(map->lock);
  return nullptr;
}
