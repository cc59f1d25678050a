// Shrinkers: caches that can give memory back (dentries, inodes and the
// like) register a count and a scan callback; a slab shrink asks each in
// proportion to the pages the caller scanned.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

// What a callback is asked: may it enter file systems (gfp_mask), how many
// objects to scan, for which memory node.
struct shrink_control {
  gfp_t gfp_mask;
  unsigned long nr_to_scan;
  int nid;
};

// A scan answer that means "no progress can be made now".
#define SHRINK_STOP (~0UL)

struct shrinker {
  unsigned long (*count_objects)(shrinker *s, shrink_control *sc);
  unsigned long (*scan_objects)(shrinker *s, shrink_control *sc);
  int seeks;
  long batch;  // objects per scan call; 0 means 128
  unsigned long flags;
  list_head list;
  long *nr_deferred;  // scan work carried over to the next call, one per node
};
#define SHRINKER_NUMA_AWARE 0x1
#define SHRINKER_MEMCG_AWARE 0x2
#define DEFAULT_SEEKS 2

// 0 or -ENOMEM.
[[nodiscard]] int register_shrinker(shrinker *s);
void unregister_shrinker(shrinker *s);
// Objects freed; 1 when the registry was busy (the caller tries again).
unsigned long shrink_slab(gfp_t gfp_mask, int nid, unsigned long nr_scanned, unsigned long nr_eligible);
// Full slab shrinks until one frees 10 objects or fewer.
void slab_drop_caches();
