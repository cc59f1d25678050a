// The record layouts the assembly fast paths of the allocator rely on.
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/page-flags.h>
#include <stddef.h>

#include "../../../mm/slab.h"
#include "slab-fast.h"

// Stops the build when a record, flag or size limit of the slab allocator no longer matches the
// number slab-fast.h gives its assembly. Nothing here runs or takes space in the kernel.
static_assert(offsetof(kmem_cache, cpu_area) == KMEM_CACHE_CPU_AREA);
static_assert(offsetof(kmem_cache, size) == KMEM_CACHE_SIZE);
static_assert(offsetof(kmem_cache, object_size) == KMEM_CACHE_OBJECT_SIZE);
static_assert(offsetof(kmem_cache, free_offset) == KMEM_CACHE_FREE_OFFSET);
static_assert(offsetof(kmem_cache, free_tag_offset) == KMEM_CACHE_FREE_TAG_OFFSET);
static_assert(offsetof(slab_cpu, freelist) == SLAB_CPU_FREELIST);
static_assert(offsetof(slab_cpu, tid) == SLAB_CPU_TID);
static_assert(offsetof(slab_cpu, page) == SLAB_CPU_PAGE);
static_assert(sizeof(page) == 1u << PAGE_RECORD_SHIFT);
static_assert(offsetof(page, flags) == PAGE_FLAGS);
// Offsets 12, 20 and 28 are also those of _mapcount, lru and private_data in page-fast-layout.cpp,
// so the slab fields share storage with them.
static_assert(offsetof(page, counters) == PAGE_COUNTERS);
static_assert(offsetof(page, compound_head) == PAGE_COMPOUND_HEAD);
static_assert(offsetof(page, slab_cache) == PAGE_SLAB_CACHE);
static_assert(1u << PG_slab == PAGE_FLAG_SLAB);
static_assert(SLAB_FREE_TAG == (SLAB_FREE_TAG_HI << 16 | SLAB_FREE_TAG_LO));
static_assert(gfp_zero == GFP_ZERO);
static_assert(sizeof(kmalloc_small_caches) / sizeof(kmalloc_small_caches[0]) == KMALLOC_SMALL_MAX / 8);
static_assert(KMALLOC_MAX_CACHE_SIZE == KMALLOC_CACHE_MAX && KMALLOC_MAX_CACHE_SIZE == 1 << KMALLOC_SHIFT_HIGH);
// slab-fast.h has no name for either value, so they are compared with literals.
static_assert(PAGE_OFFSET == 0x80000000ul && PAGE_SHIFT == 12);
