// Gives back the empty slabs that a memory-hungry case left in the general
// caches, so the cases after it on the smallest board find those pages
// free.
#pragma once
#include <veska/rcupdate.h>
#include <veska/slab.h>

extern kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];

inline void selftest_slab_trim() {
  // Objects freed after a grace period must be back first.
  rcu_barrier_sched();
  for (kmem_cache *c : kmalloc_caches)
    if (c) (void)kmem_cache_shrink(c);
}
