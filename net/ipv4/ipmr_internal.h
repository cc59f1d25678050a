// What the multicast routing files share among themselves.
#pragma once
#include <veska/mroute.h>
#include <veska/spinlock.h>

struct kmem_cache;

// Writers of VIF slots and of an existing entry's thresholds.
extern spinlock_t ipmr_vif_lock;
// The unresolved queues, their counts and timers.
extern spinlock_t ipmr_unres_lock;
extern kmem_cache *ipmr_cache_slab;
extern const fib_rules_ops ipmr_rules_ops_template;

// A zeroed entry from the slab cache; frees after a grace period.
ipmr_cache_entry *ipmr_cache_alloc(gfp_t flags);
void ipmr_cache_free(ipmr_cache_entry *c);
