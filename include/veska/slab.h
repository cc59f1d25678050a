// General-purpose and named-cache allocation. Blocks of the general
// allocator are aligned to 128 bytes (the cache line used for buffers given
// to devices that do not keep caches coherent); requests above 8192 bytes
// get whole pages.
#pragma once
#include <veska/gfp.h>
#include <veska/types.h>

// Cache flags as the rest of the system passes them.
#define SLAB_CONSISTENCY_CHECKS 0x00000100UL
#define SLAB_RED_ZONE 0x00000400UL
#define SLAB_POISON 0x00000800UL
#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_CACHE_DMA 0x00004000UL
#define SLAB_STORE_USER 0x00010000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define SLAB_PANIC 0x00040000UL
#define SLAB_DESTROY_BY_RCU 0x00080000UL
#define SLAB_TRACE 0x00200000UL
#define SLAB_NOLEAKTRACE 0x00800000UL

// What a size-0 request returns; kfree and kzfree ignore it.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(uintptr_t)(x) <= (unsigned long)(uintptr_t)ZERO_SIZE_PTR)

#define KMALLOC_MIN_SIZE 128
#define KMALLOC_SHIFT_LOW 7
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MAX_CACHE_SIZE 8192

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);
// What ksize says of the block kmalloc(size) gives, without the block: a
// caller that allocated it need not look its page up.
size_t kmalloc_block_size(size_t size);

void *__kmalloc(size_t size, gfp_t flags);
void *kmalloc_with_caller(size_t size, gfp_t flags, unsigned long caller);
void *kmalloc_order(size_t size, gfp_t flags, unsigned order);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void kzfree(const void *p);
// True once the general caches exist: boot-time allocators hand over then.
bool slab_ready();

struct kmem_cache;
kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *));
void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags);
void *kmem_cache_zalloc(kmem_cache *cache, gfp_t flags);
void kmem_cache_free(kmem_cache *cache, void *obj);
void kmem_cache_destroy(kmem_cache *cache);
int kmem_cache_shrink(kmem_cache *cache);
unsigned kmem_cache_size(kmem_cache *cache);
// All `count` objects, or 0 with none held.
int kmem_cache_alloc_bulk(kmem_cache *cache, gfp_t flags, size_t count, void **objs);
void kmem_cache_free_bulk(kmem_cache *cache, size_t count, void **objs);

// Start-up stages.
void slub_setup();
void slab_late_setup_stub();
// Boot options.
int slub_min_order_option(char *value);
int slub_max_order_option(char *value);
int slub_min_objects_option(char *value);
int slab_nomerge_option(char *value);
