// The page record: one per 4 KiB page frame, in one array indexed by frame
// number. Its 32 bytes are shared by the buddy allocator (free blocks), the
// slab allocator (slab view), compound blocks (tail pages) and the page
// cache; which view is live follows from the flags and the map count.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

struct address_space;
struct kmem_cache;

struct page {
  // Bits 0-20 page flags (page-flags.h), 21-30 zero, 31 the zone index.
  u32 flags;
  // The address space of a page-cache page, or with bit 0 set the
  // anonymous-mapping record; 0 while free.
  address_space *mapping;
  union {
    // Offset in the mapping; the migrate type while free on a per-CPU
    // list; -1 right after an allocation from the emergency reserve.
    unsigned long index;
    void *freelist;  // slab: free objects not owned by a CPU
  };
  union {
    // -1 unmapped, -128 head of a free buddy block, n >= 0: n + 1 mappings.
    s32 _mapcount;
    // slab, from the top bit down: inuse (16), objects (15), frozen (1).
    u32 counters;
  };
  s32 _count;  // references; 0 while free
  union {
    list_head lru;  // buddy, per-CPU or LRU list; slab partial list
    struct {
      // Every tail page of a compound block: its head, with bit 0 set.
      unsigned long compound_head;
      // The first tail page only.
      u16 compound_dtor;
      u16 compound_order;
    };
  };
  union {
    // The order of a free buddy block; owner data of a page in use.
    unsigned long private_data;
    kmem_cache *slab_cache;
  };
};

#if !defined(VESKA_HOST)
static_assert(sizeof(page) == 32);
static_assert(offsetof(page, flags) == 0);
static_assert(offsetof(page, mapping) == 4);
static_assert(offsetof(page, index) == 8);
static_assert(offsetof(page, _mapcount) == 12);
static_assert(offsetof(page, _count) == 16);
static_assert(offsetof(page, lru) == 20);
static_assert(offsetof(page, compound_dtor) == 24);
static_assert(offsetof(page, compound_order) == 26);
static_assert(offsetof(page, private_data) == 28);
#endif

// Slab counters word.
constexpr u32 slab_counters(u32 inuse, u32 objects, bool frozen) { return inuse << 16 | objects << 1 | (frozen ? 1u : 0u); }
constexpr u32 slab_inuse(u32 c) { return c >> 16; }
constexpr u32 slab_objects(u32 c) { return (c >> 1) & 0x7fff; }
constexpr bool slab_frozen(u32 c) { return c & 1; }
