// Pages: the page-record array, frame and address conversions, the page
// allocator's entry points and the memory reports built on it.
#pragma once
#include <veska/bitops.h>
#include <veska/gfp.h>
#include <veska/kernel.h>
#include <veska/mm_types.h>
#include <veska/mmzone.h>
#include <veska/page-flags.h>
#include <mips/page.h>

// The record of frame p is mem_map[p].
extern page *mem_map;
// Frames of directly mapped memory (the architecture sets it at the end of
// memory set-up), and pages handed to the page allocator.
extern unsigned long max_mapnr;
extern unsigned long totalram_pages;
extern unsigned long high_memory;

static inline unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - mem_map); }
static inline page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline void *page_address(const page *p) { return __va(PFN_PHYS(page_to_pfn(p))); }
static inline page *virt_to_page(const volatile void *kaddr) { return pfn_to_page(PFN_DOWN(__pa(kaddr))); }
static inline page *virt_to_head_page(const volatile void *kaddr) { return compound_head(virt_to_page(kaddr)); }

// The smallest order whose block holds `size` bytes (0 for one page or less).
static inline unsigned get_order(unsigned long size) {
  return size <= PAGE_SIZE ? 0 : (unsigned)fls_long((size - 1) >> PAGE_SHIFT);
}

static inline int page_zonenum(const page *p) { return (int)(p->flags >> ZONE_FLAG_SHIFT); }
// The zone records by index: one load instead of scaling the index by the
// record's size.
extern zone *const zone_table[MAX_NR_ZONES];
static inline zone *page_zone(const page *p) { return zone_table[p->flags >> ZONE_FLAG_SHIFT]; }
static inline void set_page_zone(page *p, int zid) {
  p->flags = (p->flags & ~(1u << ZONE_FLAG_SHIFT)) | ((u32)zid << ZONE_FLAG_SHIFT);
}

// Reference counts are changed atomically: pages are freed from interrupt
// handlers too.
static inline int page_count(const page *p) { return __atomic_load_n(&compound_head(const_cast<page *>(p))->_count, __ATOMIC_RELAXED); }
static inline void set_page_count(page *p, int v) { __atomic_store_n(&p->_count, v, __ATOMIC_RELAXED); }
// One processor: the counts need atomicity against interrupt handlers
// only, and ordering against the compiler.
// A tail page's reference goes to its head (mm/swap.cpp); false when the
// page stopped being a tail meanwhile.
bool __get_page_tail(page *p);
static inline void get_page(page *p) {
  barrier();
  if (__builtin_expect(PageTail(p), 0) && __get_page_tail(p)) {
    barrier();
    return;
  }
  __atomic_fetch_add(&p->_count, 1, __ATOMIC_RELAXED);
  barrier();
}
static inline bool put_page_testzero(page *p) {
  barrier();
  bool zero = __atomic_sub_fetch(&p->_count, 1, __ATOMIC_RELAXED) == 0;
  barrier();
  return zero;
}
static inline void page_mapcount_reset(page *p) { p->_mapcount = -1; }
static inline unsigned long page_private(const page *p) { return p->private_data; }
static inline void set_page_private(page *p, unsigned long v) { p->private_data = v; }

// The page allocator (mm/page_alloc.cpp).
page *__alloc_pages_nodemask(gfp_t flags, unsigned order, zonelist *zl, const void *nodemask);
static inline page *alloc_pages(gfp_t flags, unsigned order) {
  return __alloc_pages_nodemask(flags, order, node_zonelist(0, flags), nullptr);
}
static inline page *alloc_page(gfp_t flags) { return alloc_pages(flags, 0); }
unsigned long __get_free_pages(gfp_t flags, unsigned order);
static inline unsigned long __get_free_page(gfp_t flags) { return __get_free_pages(flags, 0); }
unsigned long get_zeroed_page(gfp_t flags);
void __free_pages(page *p, unsigned order);
static inline void __free_page(page *p) { __free_pages(p, 0); }
void free_pages(unsigned long addr, unsigned order);
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
page *kmem_pages_alloc(int node, gfp_t flags, unsigned order);
page *kmem_pages_alloc_order(gfp_t flags, unsigned order);
void kmem_pages_release(page *p, unsigned order);
void kmem_pages_free(unsigned long addr, unsigned order);
void page_free_hot_cold(page *p, bool cold);
void page_list_free_hot_cold(list_head *list, bool cold);
void pages_free_to_buddy(page *p, unsigned order);
void compound_page_free(page *p);
void compound_page_prep(page *p, unsigned order);
void split_page(page *p, unsigned order);
void pcp_drain_local(zone *z);
void pcp_drain_all(zone *z);
page *buddy_take(zone *z, unsigned order, int migratetype);
page *pcp_take(zone *z, int migratetype, bool cold);
int pageblock_flags_get(const page *p, unsigned long pfn);
void pageblock_migratetype_set(page *p, int migratetype);
static inline int get_pageblock_migratetype(const page *p) { return pageblock_flags_get(p, page_to_pfn(p)); }
int free_pages_move_block(zone *z, page *p, int migratetype);
void highatomic_reserve(page *p, zone *z, unsigned order);
void highatomic_unreserve(zonelist *zl, int highest_zoneidx, int migratetype);
void pages_boot_release(page *p, unsigned long pfn, unsigned order);
// Boot memory's release of a free, aligned block of the largest order that
// it hands over as runs of 2^run_order pages in ascending order: their
// merges would end in this one block at the head of its list, every other
// list as it was, so it goes there directly. A run that is not plain or has
// a bad page sends the block back run by run, so only that run stays out.
void pages_boot_release_block(page *p, unsigned long pfn, unsigned run_order);
bool page_check_before_free(page *p, unsigned order);
void bad_page_report(page *p, const char *reason, u32 bad_flags);
__printf(3, 4) void warn_alloc_failed(gfp_t flags, unsigned order, const char *fmt, ...);
void dump_page(page *p, const char *reason);
void dump_page_bad(page *p, const char *reason, u32 bad_flags);

// Batch and high mark of a zone's per-CPU lists.
u32 zone_pcp_batch_size(const zone *z);
void zone_pcp_marks_set(zone *z, pcp_set *pcp);
extern int percpu_pagelist_fraction;

// The allocation path and the watermarks (mm/page_alloc.cpp).
constexpr unsigned ALLOC_WMARK_MIN = 0x0, ALLOC_WMARK_LOW = 0x1, ALLOC_WMARK_HIGH = 0x2, ALLOC_WMARK_MASK = 0x3,
                   ALLOC_NO_WATERMARKS = 0x4, ALLOC_HARDER = 0x10, ALLOC_HIGH = 0x20, ALLOC_CPUSET = 0x40,
                   ALLOC_FAIR = 0x100;
bool zone_watermark_test(zone *z, unsigned order, unsigned long mark, int classzone_idx, unsigned mode);
bool zone_watermark_test_safe(zone *z, unsigned order, unsigned long mark, int classzone_idx);
bool gfp_may_use_reserves(gfp_t flags);

// Memory initialisation (mm/page_alloc_init.cpp).
void zones_init_from_ranges(const unsigned long *max_zone_pfn);
// The zones' set-up that follows writes the records of frames below
// end_pfn reserved, for an architecture that marks them so next.
void memmap_reserve_below(unsigned long end_pfn);
void free_area_init_node(int nid, unsigned long node_start_pfn);
void mm_build_zonelists(pgdat *p, zone *z);
void page_alloc_init_stub();
void zone_pcp_sets_setup();
int zone_watermarks_init();
void zone_watermarks_setup();
void zone_lowmem_reserve_setup();
void *large_hash_table_alloc(const char *name, unsigned long bucketsize, unsigned long numentries, int scale,
                             int flags, unsigned *hash_shift, unsigned *hash_mask, unsigned long low_limit,
                             unsigned long high_limit);
constexpr int HASH_EARLY = 0x1, HASH_SMALL = 0x2;
void mem_report_print(const char *extra);
// "Mem-Info:", the free-area report and the RAM totals.
void show_memory_summary(unsigned filter);
void adjust_managed_page_count(page *p, long count);
void pages_mark_reserved_range(unsigned long start, unsigned long end);
int early_frame_node(unsigned long pfn);
int zone_wait_table_setup(zone *z, unsigned long zone_size_pages);
extern int min_free_kbytes;
extern int user_min_free_kbytes;
// The vm settings' handlers (page_alloc_init.cpp, page_alloc.cpp).
struct sysctl_table;
int min_free_kbytes_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int lowmem_reserve_ratio_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int percpu_pagelist_fraction_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
extern int sysctl_lowmem_reserve_ratio[1];
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;
extern unsigned long nr_kernel_pages, nr_all_pages;
extern unsigned long vm_total_pages;
extern bool mm_booting;  // until the start-up sequence is over
int kernelcore_option(char *value);
int movablecore_option(char *value);

// Small services on the page allocator (mm/page_frag.cpp, mm/vmstat.cpp).
struct page_frag_cache {
  void *va;
  u16 offset;
  u16 size;
  u32 pagecnt_bias;
  bool pfmemalloc;
};
void *__alloc_page_frag(page_frag_cache *nc, unsigned fragsz, gfp_t flags);
// Its common case built into the caller (a driver's receive refill, once a
// frame): a fragment carved from the block at hand, calling nothing, or
// nullptr when the cache needs a block, which __alloc_page_frag (or its
// caller's wrapper) then takes.
static inline __attribute__((always_inline)) void *__page_frag_carve(page_frag_cache *nc, unsigned fragsz) {
  char *va = (char *)nc->va;
  int offset = (int)nc->offset - (int)fragsz;
  if (__builtin_expect(!va || offset < 0, 0)) return nullptr;
  nc->pagecnt_bias--;
  nc->offset = (u16)offset;
  return va + offset;
}
void __free_page_frag(void *addr);
void *alloc_pages_exact(size_t size, gfp_t flags);
void free_pages_exact(void *virt, size_t size);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void mm_show_free_areas(unsigned filter);
unsigned long nr_free_buffer_pages();
unsigned long free_pagecache_pages_count();
// The memory fields of the system-information record, in pages.
struct sysinfo_mem {
  unsigned long totalram, freeram, sharedram, bufferram, totalhigh, freehigh;
  unsigned long totalswap, freeswap;  // filled by swap_fill_sysinfo
  u32 mem_unit;
};
void si_meminfo(sysinfo_mem *val);
