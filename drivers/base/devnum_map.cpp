// Device-number maps: 255 buckets by major number, each a list of ranges
// ordered by increasing length, all guarded by the owner's mutex.
#include <veska/devnum_map.h>
#include <veska/errno.h>
#include <veska/slab.h>

devnum_map *devnum_map_create(devnum_probe_t base_probe, struct mutex *lock) {
  devnum_map *p = (devnum_map *)kmalloc(sizeof(devnum_map), GFP_KERNEL);
  devnum_probe *base = (devnum_probe *)kzalloc(sizeof(*base), GFP_KERNEL);
  if (!p || !base) {
    kfree(p);
    kfree(base);
    return nullptr;
  }
  base->dev = 1;
  base->range = ~0ul;
  base->get = base_probe;
  for (unsigned int i = 0; i < DEVNUM_MAP_BUCKETS; i++) p->probes[i] = base;
  p->lock = lock;
  return p;
}

int devnum_map_add(devnum_map *domain, dev_t dev, unsigned long range, module *module, devnum_probe_t get,
                   devnum_lock_t lock, void *data) {
  unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  if (n > DEVNUM_MAP_BUCKETS) n = DEVNUM_MAP_BUCKETS;
  unsigned int index = MAJOR(dev);
  devnum_probe *arr = (devnum_probe *)kmalloc(sizeof(devnum_probe) * n, GFP_KERNEL);
  if (!arr) return -ENOMEM;
  for (unsigned int i = 0; i < n; i++) arr[i] = {nullptr, dev, range, module, get, lock, data};
  mutex_guard g(domain->lock);
  for (unsigned int i = 0; i < n; i++, index++) {
    // In front of the first range that is not shorter.
    devnum_probe **s = &domain->probes[index % DEVNUM_MAP_BUCKETS];
    while (*s && (*s)->range < range) s = &(*s)->next;
    arr[i].next = *s;
    *s = &arr[i];
  }
  return 0;
}

void devnum_map_remove(devnum_map *domain, dev_t dev, unsigned long range) {
  unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  if (n > DEVNUM_MAP_BUCKETS) n = DEVNUM_MAP_BUCKETS;
  unsigned int index = MAJOR(dev);
  devnum_probe *found = nullptr;
  {
    mutex_guard g(domain->lock);
    for (unsigned int i = 0; i < n; i++, index++) {
      for (devnum_probe **s = &domain->probes[index % DEVNUM_MAP_BUCKETS]; *s; s = &(*s)->next) {
        devnum_probe *p = *s;
        if (p->dev == dev && p->range == range) {
          *s = p->next;
          if (!found) found = p;
          break;
        }
      }
    }
  }
  // The records of one range are one array, whose first is found first.
  kfree(found);
}

kobject *devnum_map_lookup(devnum_map *domain, dev_t dev, int *index) {
  unsigned long best = ~0ul;
retry:
  mutex_lock(domain->lock);
  for (devnum_probe *p = domain->probes[MAJOR(dev) % DEVNUM_MAP_BUCKETS]; p; p = p->next) {
    if (p->dev > dev || p->dev + p->range - 1 < dev) continue;
    if (p->range - 1 >= best) break;
    // Modules are not loaded: a built-in owner is always there.
    devnum_probe_t probe_fn = p->get;
    void *data = p->data;
    best = p->range - 1;
    *index = (int)(dev - p->dev);
    if (p->lock && p->lock(dev, data) < 0) continue;
    mutex_unlock(domain->lock);
    kobject *kobj = probe_fn(dev, index, data);
    if (kobj) return kobj;
    goto retry;
  }
  mutex_unlock(domain->lock);
  return nullptr;
}
