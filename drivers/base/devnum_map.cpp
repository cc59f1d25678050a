// Device-number maps: 255 buckets by major number, each a list of ranges
// ordered by increasing length, all guarded by the owner's mutex.
#include <veska/devnum_map.h>
#include <veska/errno.h>
#include <veska/slab.h>

namespace {

constexpr unsigned int DEVNUM_BUCKETS = 255;

struct probe {
  probe *next;
  dev_t dev;
  unsigned long range;
  module *owner;
  devnum_probe_t get;
  devnum_lock_t lock;
  void *data;
};

}  // namespace

struct devnum_map {
  probe *probes[DEVNUM_BUCKETS];
  struct mutex *lock;
};

devnum_map *devnum_map_create(devnum_probe_t base_probe, struct mutex *lock) {
  devnum_map *p = (devnum_map *)kmalloc(sizeof(devnum_map), GFP_KERNEL);
  probe *base = (probe *)kzalloc(sizeof(*base), GFP_KERNEL);
  if (!p || !base) {
    kfree(p);
    kfree(base);
    return nullptr;
  }
  base->dev = 1;
  base->range = ~0ul;
  base->get = base_probe;
  for (unsigned int i = 0; i < DEVNUM_BUCKETS; i++) p->probes[i] = base;
  p->lock = lock;
  return p;
}

int devnum_map_add(devnum_map *domain, dev_t dev, unsigned long range, module *module, devnum_probe_t get,
                   devnum_lock_t lock, void *data) {
  unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  if (n > DEVNUM_BUCKETS) n = DEVNUM_BUCKETS;
  unsigned int index = MAJOR(dev);
  probe *arr = (probe *)kmalloc(sizeof(probe) * n, GFP_KERNEL);
  if (!arr) return -ENOMEM;
  for (unsigned int i = 0; i < n; i++) arr[i] = {nullptr, dev, range, module, get, lock, data};
  mutex_guard g(domain->lock);
  for (unsigned int i = 0; i < n; i++, index++) {
    // In front of the first range that is not shorter.
    probe **s = &domain->probes[index % DEVNUM_BUCKETS];
    while (*s && (*s)->range < range) s = &(*s)->next;
    arr[i].next = *s;
    *s = &arr[i];
  }
  return 0;
}

void devnum_map_remove(devnum_map *domain, dev_t dev, unsigned long range) {
  unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  if (n > DEVNUM_BUCKETS) n = DEVNUM_BUCKETS;
  unsigned int index = MAJOR(dev);
  probe *found = nullptr;
  {
    mutex_guard g(domain->lock);
    for (unsigned int i = 0; i < n; i++, index++) {
      for (probe **s = &domain->probes[index % DEVNUM_BUCKETS]; *s; s = &(*s)->next) {
        probe *p = *s;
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
  for (probe *p = domain->probes[MAJOR(dev) % DEVNUM_BUCKETS]; p; p = p->next) {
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
