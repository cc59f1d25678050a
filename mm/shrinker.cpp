// The shrinker registry and the proportional slab shrink. Reclaim never
// blocks on a registration: the shrink only try-locks the registry.
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/printk.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/shrinker.h>
#include <veska/slab.h>

namespace {

// Turns page-scan pressure into object-scan requests to the registered shrinkers. shrink_slab
// walks the list under the read lock and calls do_shrink_slab, which sizes the work from the ratio
// of scanned to eligible pages and carries unscanned work over in nr_deferred. Registration and
// removal take the write lock, so an entry cannot leave the list during a walk.
LIST_HEAD(shrinker_list);
rwsem shrinker_rwsem = {0, LIST_HEAD_INIT(shrinker_rwsem.waiter_list)};

constexpr long SHRINK_BATCH = 128;

unsigned long do_shrink_slab(shrink_control *sc, shrinker *s, unsigned long nr_scanned, unsigned long nr_eligible) {
  unsigned long freeable = s->count_objects(s, sc);
  if (freeable == 0) return 0;
  long batch_size = s->batch ? s->batch : SHRINK_BATCH;
  long nr = __atomic_exchange_n(&s->nr_deferred[0], 0, __ATOMIC_RELAXED);
  // With 500 freeable objects, seeks 2, nothing deferred and 1000 of 1000 pages scanned, delta is
  // 2000 * 500 / 1001 = 999. Seven batches of 128 scan 896 objects and the remaining 103 are
  // deferred.
  u64 delta = (4 * (u64)nr_scanned) / (u64)s->seeks;
  delta *= freeable;
  delta /= nr_eligible + 1;
  long total_scan = nr + (long)delta;
  long base;
  if (total_scan < 0) {
    printk(KERN_ERR "vmscan: shrink_slab: %pF negative objects to delete nr=%ld\n", (void *)s->scan_objects,
           total_scan);
    total_scan = (long)freeable;
    base = nr;
  } else {
    base = total_scan;
  }
  // Objects that are cheap to recreate and few scanned pages: do not empty
  // the cache in one go.
  if (delta < freeable / 4 && total_scan > (long)(freeable / 2)) total_scan = (long)(freeable / 2);
  if (total_scan > (long)(freeable * 2)) total_scan = (long)(freeable * 2);

  unsigned long freed = 0;
  long scanned = 0;
  // The second test serves caches smaller than a batch: with 50 freeable and 100 to scan, one call
  // asks for 100.
  while (total_scan >= batch_size || total_scan >= (long)freeable) {
    long nr_to_scan = total_scan < batch_size ? total_scan : batch_size;
    sc->nr_to_scan = (unsigned long)nr_to_scan;
    unsigned long ret = s->scan_objects(s, sc);
    if (ret == SHRINK_STOP) break;
    freed += ret;
    total_scan -= nr_to_scan;
    scanned += nr_to_scan;
    cond_resched();
  }
  long next = base - scanned;
  if (next > 0) __atomic_fetch_add(&s->nr_deferred[0], next, __ATOMIC_RELAXED);
  return freed;
}

}  // namespace

int register_shrinker(shrinker *s) {
  // One memory node: a node-aware shrinker is asked for node 0 only.
  s->flags &= ~SHRINKER_NUMA_AWARE;
  s->nr_deferred = (long *)kzalloc(sizeof(long), GFP_KERNEL);
  if (!s->nr_deferred) return -ENOMEM;
  rwsem_write_guard g(&shrinker_rwsem);
  list_add_tail(&s->list, &shrinker_list);
  return 0;
}

void unregister_shrinker(shrinker *s) {
  {
    rwsem_write_guard g(&shrinker_rwsem);
    list_del(&s->list);
  }
  // The write lock has waited out running walks, and the entry is off the list, so no walk can
  // still use the counter.
  kfree(s->nr_deferred);
  s->nr_deferred = nullptr;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, unsigned long nr_scanned, unsigned long nr_eligible) {
  if (nr_scanned == 0) nr_scanned = 32;
  // A busy registry reports 1 object freed, which is low enough to end the loop in
  // slab_drop_caches.
  if (!down_read_trylock(&shrinker_rwsem)) return 1;
  unsigned long freed = 0;
  shrinker *s;
  list_for_each_entry(s, &shrinker_list, list) {
    shrink_control sc = {gfp_mask, 0, (s->flags & SHRINKER_NUMA_AWARE) ? nid : 0};
    freed += do_shrink_slab(&sc, s, nr_scanned, nr_eligible);
  }
  up_read(&shrinker_rwsem);
  cond_resched();
  return freed;
}

void slab_drop_caches() {
  unsigned long freed;
  do {
    freed = shrink_slab(GFP_KERNEL, 0, 1000, 1000);
  } while (freed > 10);
}
