// General-purpose and named-cache allocation. The allocator itself belongs to
// memory management; library code only calls these.
#pragma once
#include <veska/types.h>

#define __GFP_NOWARN 0x200u
#define __GFP_ZERO 0x8000u
// The caller may reclaim memory itself, and so sleep.
#define __GFP_DIRECT_RECLAIM 0x400000u
#define GFP_ATOMIC 0x2080020u
#define GFP_KERNEL 0x24000c0u
#define GFP_NOWAIT 0x2000000u

static inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

// Cache flags.
#define SLAB_RECLAIM_ACCOUNT 0x20000UL
#define SLAB_PANIC 0x40000UL

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);

struct kmem_cache;
kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *));
void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags);
void *kmem_cache_zalloc(kmem_cache *cache, gfp_t flags);
void kmem_cache_free(kmem_cache *cache, void *obj);
void kmem_cache_destroy(kmem_cache *cache);
