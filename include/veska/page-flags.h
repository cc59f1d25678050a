// Page flags: bits 0-20 of the page record's flag word. Their names are the
// ones the page dump prints. The allocator changes them only on pages it
// owns (free, or being handed out), so plain read-modify-write is enough
// there; flags of pages in use that interrupt handlers may also change go
// through the atomic forms.
#pragma once
#include <veska/mm_types.h>

enum pageflags : unsigned {
  PG_locked,
  PG_error,
  PG_referenced,
  PG_uptodate,
  PG_dirty,
  PG_lru,
  PG_active,
  PG_slab,
  PG_owner_priv_1,
  PG_arch_1,
  PG_reserved,
  PG_private,
  PG_private_2,
  PG_writeback,
  PG_head,
  PG_swapcache,
  PG_mappedtodisk,
  PG_reclaim,
  PG_swapbacked,
  PG_unevictable,
  PG_mlocked,
  NR_PAGEFLAGS,
};
static_assert(NR_PAGEFLAGS == 21);

// Slab pages taken from the emergency reserve.
constexpr unsigned PG_slab_pfmemalloc = PG_active;
// The kernel-address lines of the page may hold data not yet written back.
constexpr unsigned PG_dcache_dirty = PG_arch_1;

constexpr u32 PAGE_FLAGS_MASK = (1u << NR_PAGEFLAGS) - 1;
constexpr u32 PAGE_FLAGS_CHECK_AT_FREE = 0x18bce1;
constexpr u32 PAGE_FLAGS_CHECK_AT_PREP = 0x1fffff;
static_assert(PAGE_FLAGS_CHECK_AT_FREE ==
              (1u << PG_locked | 1u << PG_lru | 1u << PG_active | 1u << PG_slab | 1u << PG_reserved |
               1u << PG_private | 1u << PG_private_2 | 1u << PG_writeback | 1u << PG_swapcache |
               1u << PG_unevictable | 1u << PG_mlocked));
constexpr unsigned ZONE_FLAG_SHIFT = 31;

extern const char *const pageflag_names[NR_PAGEFLAGS];

static inline bool page_flag_test(const page *p, unsigned bit) { return p->flags & (1u << bit); }
static inline void __page_flag_set(page *p, unsigned bit) { p->flags |= 1u << bit; }
static inline void __page_flag_clear(page *p, unsigned bit) { p->flags &= ~(1u << bit); }
static inline void page_flag_set(page *p, unsigned bit) { __atomic_fetch_or(&p->flags, 1u << bit, __ATOMIC_RELAXED); }
static inline void page_flag_clear(page *p, unsigned bit) {
  __atomic_fetch_and(&p->flags, ~(1u << bit), __ATOMIC_RELAXED);
}

static inline bool PageReserved(const page *p) { return page_flag_test(p, PG_reserved); }
static inline void SetPageReserved(page *p) { __page_flag_set(p, PG_reserved); }
static inline void ClearPageReserved(page *p) { __page_flag_clear(p, PG_reserved); }
static inline bool PageSlab(const page *p) { return page_flag_test(p, PG_slab); }
static inline bool PageHead(const page *p) { return page_flag_test(p, PG_head); }
static inline bool PageTail(const page *p) { return p->compound_head & 1; }
static inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
static inline page *compound_head(page *p) { return PageTail(p) ? (page *)(p->compound_head - 1) : p; }
static inline unsigned compound_order(const page *p) { return PageHead(p) ? p[1].compound_order : 0; }

// Page-cache state. Lock, dirty and write-back bits of pages in a cache
// change under other tasks' feet and from I/O completions: always atomic.
static inline bool test_and_set_page_flag(page *p, unsigned bit) {
  return __atomic_fetch_or(&p->flags, 1u << bit, __ATOMIC_ACQUIRE) & (1u << bit);
}
static inline bool test_and_clear_page_flag(page *p, unsigned bit) {
  return __atomic_fetch_and(&p->flags, ~(1u << bit), __ATOMIC_RELEASE) & (1u << bit);
}
static inline bool PageLocked(const page *p) { return page_flag_test(p, PG_locked); }
static inline bool PageUptodate(const page *p) { return page_flag_test(p, PG_uptodate); }
static inline void SetPageUptodate(page *p) { page_flag_set(p, PG_uptodate); }
static inline void ClearPageUptodate(page *p) { page_flag_clear(p, PG_uptodate); }
static inline bool PageDirty(const page *p) { return page_flag_test(p, PG_dirty); }
static inline bool PageWriteback(const page *p) { return page_flag_test(p, PG_writeback); }
static inline bool PageError(const page *p) { return page_flag_test(p, PG_error); }
static inline void SetPageError(page *p) { page_flag_set(p, PG_error); }
static inline void ClearPageError(page *p) { page_flag_clear(p, PG_error); }
// The readahead mark shares its bit with the reclaim flag; a page under
// write-back never counts as marked.
static inline bool PageReadahead(const page *p) {
  return (p->flags & (1u << PG_reclaim | 1u << PG_writeback)) == 1u << PG_reclaim;
}
static inline void SetPageReadahead(page *p) { page_flag_set(p, PG_reclaim); }
static inline void ClearPageReadahead(page *p) { page_flag_clear(p, PG_reclaim); }
static inline bool page_has_private(const page *p) { return p->flags & (1u << PG_private | 1u << PG_private_2); }
