// Offsets and constants that the allocator's assembly fast paths
// (slab-fast.S) read; slab-fast-layout.cpp checks each against the C
// records, so a layout change fails the build instead of the allocator.
#pragma once

#define KMEM_CACHE_CPU_AREA 0
#define KMEM_CACHE_SIZE 12
#define KMEM_CACHE_OBJECT_SIZE 16
#define KMEM_CACHE_FREE_OFFSET 20
#define KMEM_CACHE_FREE_TAG_OFFSET 80

#define SLAB_CPU_FREELIST 0
#define SLAB_CPU_TID 4
#define SLAB_CPU_PAGE 8

#define PAGE_RECORD_SHIFT 5  // the page record is 32 bytes
#define PAGE_FLAGS 0
#define PAGE_COUNTERS 12
#define PAGE_COMPOUND_HEAD 20
#define PAGE_SLAB_CACHE 28
#define PAGE_FLAG_SLAB 0x80

#define SLAB_FREE_TAG_HI 0xa5c3
#define SLAB_FREE_TAG_LO 0xf00d
#define GFP_ZERO 0x8000
// kmalloc_small_caches covers the requests of 1 to 192 bytes, 8 bytes a slot.
#define KMALLOC_SMALL_MAX 192
// kmalloc_caches covers the larger requests up to this size, a power of two a slot.
#define KMALLOC_CACHE_MAX 8192
