// The buddy page allocator and the allocation path: free lists by order and
// migrate type, splitting and merging, stealing between migrate types, the
// per-CPU lists of single pages, the page checks on the way in and out, and
// the zone walk against the watermarks with its slow path.
//
// Every change of the free lists, the per-CPU lists and the page counters
// happens with interrupts masked; interrupt handlers free pages too.
#include <veska/backing-dev.h>
#include <veska/bug.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/module.h>
#include <veska/panic.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/mutex.h>
#include <veska/sysctl.h>
#include <veska/irqflags.h>
#include <veska/mutex.h>
#include <veska/oom.h>
#include <veska/swap.h>
#include <veska/timer.h>
#include <mips/atomic.h>

page *mem_map;
unsigned long max_mapnr;
unsigned long totalram_pages;
unsigned long high_memory;
pgdat contig_page_data;
zone *const zone_table[MAX_NR_ZONES] = {&contig_page_data.node_zones[ZONE_NORMAL],
                                        &contig_page_data.node_zones[ZONE_MOVABLE]};
s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
gfp_t gfp_allowed_mask = gfp_boot_mask;
bool page_group_by_mobility_disabled;
int percpu_pagelist_fraction;

const char *const pageflag_names[NR_PAGEFLAGS] = {
    "locked",       "error",   "referenced", "uptodate",  "dirty",      "lru",          "active",
    "slab",         "owner_priv_1", "arch_1", "reserved", "private",   "private_2",    "writeback",
    "head",         "swapcache", "mappedtodisk", "reclaim", "swapbacked", "unevictable", "mlocked",
};

namespace {

constexpr s32 BUDDY_MAPCOUNT = -128;

// When a type's lists are empty; the high-atomic type never falls back.
constexpr int fallbacks[MIGRATE_TYPES][2] = {
    [MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
    [MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
    [MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
    [MIGRATE_HIGHATOMIC] = {MIGRATE_TYPES, MIGRATE_TYPES},
};

inline void set_page_order(page *p, unsigned order) {
  p->private_data = order;
  p->_mapcount = BUDDY_MAPCOUNT;
}

inline void rmv_page_order(page *p) {
  p->_mapcount = -1;
  p->private_data = 0;
}

inline bool page_is_buddy(const page *p, const page *buddy, unsigned order) {
  return buddy->_mapcount == BUDDY_MAPCOUNT && buddy->private_data == order &&
         page_zonenum(buddy) == page_zonenum(p);
}

// The pageblock bitmap counts blocks from the zone's first frame rounded
// down to a block; a block's three type bits sit most significant first.
__always_inline void pageblock_position(const zone *z, unsigned long pfn, u32 **word, unsigned *shift) {
  unsigned long block = (pfn - ALIGN_DOWN(z->zone_start_pfn, PAGEBLOCK_PAGES)) >> PAGEBLOCK_ORDER;
  unsigned long bitidx = block * 4;
  *word = &z->pageblock_flags[bitidx / 32];
  *shift = 29 - (unsigned)(bitidx % 32);
}

__always_inline int block_migratetype(const zone *z, unsigned long pfn) {
  u32 *word;
  unsigned shift;
  pageblock_position(z, pfn, &word, &shift);
  return (int)((READ_ONCE(*word) >> shift) & 7);
}

// The same straight from a page record: the block number is the record's
// byte offset in the array over 32 x 1024.
__always_inline int page_block_migratetype(const zone *z, const page *p) {
  unsigned long block = (((uintptr_t)p - (uintptr_t)mem_map) >> (PAGEBLOCK_ORDER + 5)) - (z->zone_start_pfn >> PAGEBLOCK_ORDER);
  u32 word = READ_ONCE(z->pageblock_flags[block >> 3]);
  return (int)((word >> (29 - ((block & 7) << 2))) & 7);
}

inline void set_freepage_migratetype(page *p, int mt) { p->index = (unsigned long)mt; }

inline void counter_zero(zone *z, zone_stat_item item) { __mod_zone_page_state(z, item, -z->vm_stat[item]); }

// Steps 3 and 4 of a block's free: merge with free buddies, then queue.
void free_one_page_locked(zone *z, page *p, unsigned long pfn, unsigned order, int mt) {
  __mod_zone_page_state(z, NR_FREE_PAGES, 1l << order);
  unsigned long page_idx = pfn & ((1ul << MAX_ORDER) - 1);
  while (order < MAX_ORDER - 1) {
    unsigned long buddy_idx = page_idx ^ (1ul << order);
    page *buddy = p + (buddy_idx - page_idx);
    if (!page_is_buddy(p, buddy, order)) break;
    list_del(&buddy->lru);
    z->free_area[order].nr_free--;
    rmv_page_order(buddy);
    unsigned long combined = buddy_idx & page_idx;
    p = p + (combined - page_idx);
    page_idx = combined;
    order++;
  }
  set_page_order(p, order);
  // A block whose buddy one order up is free is likely to merge soon: keep
  // it at the tail so it is taken last.
  if (order < MAX_ORDER - 2) {
    unsigned long combined = (page_idx ^ (1ul << order)) & page_idx;
    page *higher = p + (combined - page_idx);
    unsigned long hbuddy_idx = combined ^ (1ul << (order + 1));
    page *hbuddy = p + (hbuddy_idx - page_idx);
    if (page_is_buddy(higher, hbuddy, order + 1)) {
      list_add_tail(&p->lru, &z->free_area[order].free_list[mt]);
      z->free_area[order].nr_free++;
      return;
    }
  }
  list_add(&p->lru, &z->free_area[order].free_list[mt]);
  z->free_area[order].nr_free++;
}

// Splits a block of order `high` down to `low`, handing each upper half to
// the free lists of `mt`.
inline void expand(zone *z, page *p, unsigned low, unsigned high, int mt) {
  unsigned long size = 1ul << high;
  while (high > low) {
    high--;
    size >>= 1;
    list_add(&p[size].lru, &z->free_area[high].free_list[mt]);
    z->free_area[high].nr_free++;
    set_page_order(&p[size], high);
  }
}

// `relinked`: the caller links the block into a list of its own at once,
// so it leaves the free list without the unlinked marks.
template <bool relinked = false>
__always_inline page *rmqueue_smallest(zone *z, unsigned order, int mt) {
  // A rolled loop: unrolled over the eleven orders, the per-CPU refill that
  // inlines it keeps a pointer per order and spills them on every take.
#pragma clang loop unroll(disable)
  for (unsigned o = order; o < MAX_ORDER; o++) {
    free_area *area = &z->free_area[o];
    list_head *head = &area->free_list[mt], *first = READ_ONCE(head->next);
    if (first == head) continue;
    page *p = list_entry(first, page, lru);
    if (relinked)
      __list_del(head, first->next);
    else
      list_del(&p->lru);
    rmv_page_order(p);
    area->nr_free--;
    expand(z, p, order, o, mt);
    set_freepage_migratetype(p, mt);
    return p;
  }
  return nullptr;
}

page *rmqueue_fallback(zone *z, unsigned order, int start_mt) {
  for (int o = MAX_ORDER - 1; o >= (int)order; o--) {
    free_area *area = &z->free_area[o];
    if (!area->nr_free) continue;
    for (int ft : fallbacks[start_mt]) {
      if (ft == MIGRATE_TYPES) break;
      if (list_empty(&area->free_list[ft])) continue;
      bool can_steal = o >= MAX_ORDER / 2 || start_mt == MIGRATE_UNMOVABLE || start_mt == MIGRATE_RECLAIMABLE ||
                       page_group_by_mobility_disabled;
      page *p = list_first_entry(&area->free_list[ft], page, lru);
      if (can_steal) {
        if (o >= PAGEBLOCK_ORDER) {
          for (page *q = p; q < p + (1ul << o); q += PAGEBLOCK_PAGES) pageblock_migratetype_set(q, start_mt);
        } else {
          int moved = free_pages_move_block(z, p, start_mt);
          if (moved >= (int)(PAGEBLOCK_PAGES / 2) || page_group_by_mobility_disabled)
            pageblock_migratetype_set(p, start_mt);
        }
      }
      list_del(&p->lru);
      area->nr_free--;
      rmv_page_order(p);
      expand(z, p, order, (unsigned)o, start_mt);
      set_freepage_migratetype(p, start_mt);
      return p;
    }
  }
  return nullptr;
}

// The free checks of one page; false (after the report) when it is bad.
inline bool free_page_check(page *p) {
  const char *reason = nullptr;
  u32 bad_flags = 0;
  if (unlikely(p->_mapcount != -1)) reason = "nonzero mapcount";
  if (unlikely(p->mapping)) reason = "non-NULL mapping";
  if (unlikely(p->_count != 0)) reason = "nonzero _count";
  if (unlikely(p->flags & PAGE_FLAGS_CHECK_AT_FREE)) {
    reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
    bad_flags = PAGE_FLAGS_CHECK_AT_FREE;
  }
  if (unlikely(reason)) {
    bad_page_report(p, reason, bad_flags);
    return false;
  }
  p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
  return true;
}

// Returns `count` pages of the per-CPU lists to the buddy lists, going
// round the lists so that no single type is emptied first.
void pcp_lists_free_batch(zone *z, int count, pcp_set *pcp) {
  int mt = 0, batch_free = 0, to_free = count;
  counter_zero(z, NR_PAGES_SCANNED);
  while (to_free) {
    list_head *list;
    do {
      batch_free++;
      if (++mt == MIGRATE_PCPTYPES) mt = 0;
      list = &pcp->lists[mt];
    } while (list_empty(list));
    // Only this list has pages left.
    if (batch_free == MIGRATE_PCPTYPES) batch_free = to_free;
    do {
      page *p = list_last_entry(list, page, lru);
      list_del(&p->lru);
      free_one_page_locked(z, p, page_to_pfn(p), 0, (int)p->index);
    } while (--to_free && --batch_free && !list_empty(list));
  }
}

void zone_pcp_drain(zone *z) {
  irq_save_guard g;
  pcp_set *pcp = z->pageset;
  if (pcp->count) {
    pcp_lists_free_batch(z, (int)pcp->count, pcp);
    pcp->count = 0;
  }
}

}  // namespace

void mod_zone_page_state(zone *z, zone_stat_item item, long delta) {
  irq_save_guard g;
  __mod_zone_page_state(z, item, delta);
}

pgdat *pgdat_first() { return &contig_page_data; }
pgdat *pgdat_next(pgdat *) { return nullptr; }
zone *zone_next(zone *z) {
  pgdat *p = z->zone_pgdat ? z->zone_pgdat : &contig_page_data;
  return z + 1 < p->node_zones + MAX_NR_ZONES ? z + 1 : nullptr;
}
zoneref *zonelist_next_zone(zoneref *z, int highest_zoneidx, const void *) {
  while (z->zone && z->zone_idx > highest_zoneidx) z++;
  return z;
}

// ---------------------------------------------------------------------------
// Pageblock migrate types.

int pageblock_flags_get(const page *p, unsigned long pfn) { return block_migratetype(page_zone(p), pfn); }

void pageblock_migratetype_set(page *p, int mt) {
  if (page_group_by_mobility_disabled && mt < MIGRATE_PCPTYPES) mt = MIGRATE_UNMOVABLE;
  zone *z = page_zone(p);
  u32 *word;
  unsigned shift;
  pageblock_position(z, page_to_pfn(p), &word, &shift);
  u32 mask = 7u << shift, old = __atomic_load_n(word, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | ((u32)mt << shift), true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
}

int free_pages_move_block(zone *z, page *p, int mt) {
  unsigned long start_pfn = ALIGN_DOWN(page_to_pfn(p), PAGEBLOCK_PAGES);
  page *start = pfn_to_page(start_pfn), *end = start + PAGEBLOCK_PAGES - 1;
  if (!zone_spans_pfn(z, start_pfn)) start = p;
  if (!zone_spans_pfn(z, start_pfn + PAGEBLOCK_PAGES - 1)) return 0;
  int moved = 0;
  for (page *q = start; q <= end;) {
    if (q->_mapcount != BUDDY_MAPCOUNT) {
      q++;
      continue;
    }
    unsigned order = (unsigned)q->private_data;
    list_move(&q->lru, &z->free_area[order].free_list[mt]);
    q += 1ul << order;
    moved += 1 << order;
  }
  return moved;
}

// ---------------------------------------------------------------------------
// Taking blocks.

// Inline in the per-CPU refill loop, which takes a whole batch.
template <bool relinked = false>
static __always_inline page *__buddy_take(zone *z, unsigned order, int mt) {
  page *p = rmqueue_smallest<relinked>(z, order, mt);
  if (unlikely(!p) && mt != MIGRATE_HIGHATOMIC) p = rmqueue_fallback(z, order, mt);
  return p;
}

page *buddy_take(zone *z, unsigned order, int mt) { return __buddy_take(z, order, mt); }

namespace {

// Queues a page of the refill after the one before, so that the list
// keeps the order the pages were split in.
__always_inline list_head *pcp_refill_queue(page *p, list_head *pos, bool cold) {
  if (likely(!cold)) list_add(&p->lru, pos);
  else list_add_tail(&p->lru, pos);
  return &p->lru;
}

__always_inline void pcp_refill_count(zone *z, pcp_set *pcp, u32 taken) {
  pcp->count += taken;
  __mod_zone_page_state(z, NR_FREE_PAGES, -(long)taken);
}

// The rest of a refill once the type's own lists ran dry: page by page
// with the fallback types, as the whole refill would have gone on.
noinline void pcp_refill_fallback(zone *z, pcp_set *pcp, list_head *pos, int mt, bool cold, u32 taken) {
  for (const u32 batch = pcp->batch; taken < batch; taken++) {
    page *p = __buddy_take<true>(z, 0, mt);
    if (!p) break;
    pos = pcp_refill_queue(p, pos, cold);
  }
  pcp_refill_count(z, pcp, taken);
}

}  // namespace

// The refill of an empty per-CPU list: a batch of single pages from the
// buddy lists (interrupts are masked: the batch cannot change under the
// loop). Out of line, so that the allocation paths that take from the
// list keep their registers for their own values; the fallback types are
// a call of their own, so that the common loop keeps no frame. Also
// called by the assembly fast path (arch/mips/mm/page-fast.S).
//
// Each take is the buddy allocator's smallest-first take of one page,
// written for order 0 so that the loop keeps few values: one pointer walks
// the orders' lists of the type, and a split hands each upper half to the
// order below as it steps back down.
extern "C" void pcp_refill(zone *z, list_head *list, int mt, bool cold) {
  free_area *const areas = z->free_area;
  const unsigned long mt_off = (unsigned long)mt * sizeof(list_head);
  list_head *pos = list;
  u32 left = z->pageset->batch;
  for (; left; left--) {
    free_area *area = areas;
    list_head *head, *first;
#pragma clang loop unroll(disable)
    for (;;) {
      head = (list_head *)((char *)area->free_list + mt_off);
      first = READ_ONCE(head->next);
      if (first != head) break;
      if (unlikely(++area == areas + MAX_ORDER)) {
        pcp_set *pcp = z->pageset;
        const u32 taken = pcp->batch - left;
        if (mt != MIGRATE_HIGHATOMIC) return pcp_refill_fallback(z, pcp, pos, mt, cold, taken);
        return pcp_refill_count(z, pcp, taken);
      }
    }
    page *p = list_entry(first, page, lru);
    __list_del(head, first->next);
    rmv_page_order(p);
    area->nr_free--;
    // expand(z, p, 0, order, mt), from the order's area down.
    for (unsigned long off = (unsigned long)(area - areas); area != areas;) {
      area--;
      off--;
      page *half = p + (1ul << off);
      list_add(&half->lru, (list_head *)((char *)area->free_list + mt_off));
      area->nr_free++;
      set_page_order(half, (unsigned)off);
    }
    set_freepage_migratetype(p, mt);
    pos = pcp_refill_queue(p, pos, cold);
  }
  pcp_set *pcp = z->pageset;
  pcp_refill_count(z, pcp, pcp->batch);
}

static __always_inline page *__pcp_take(zone *z, int mt, bool cold) {
  pcp_set *pcp = z->pageset;
  list_head *list = &pcp->lists[mt];
  if (unlikely(list_empty(list))) {
    pcp_refill(z, list, mt, cold);
    if (list_empty(list)) return nullptr;
  }
  page *p = cold ? list_last_entry(list, page, lru) : list_first_entry(list, page, lru);
  list_del(&p->lru);
  pcp->count--;
  return p;
}

page *pcp_take(zone *z, int mt, bool cold) { return __pcp_take(z, mt, cold); }

// ---------------------------------------------------------------------------
// Freeing.

bool page_check_before_free(page *p, unsigned order) {
  bool compound = PageHead(p) || PageTail(p);
  if ((unsigned long)(uintptr_t)p->mapping & 1) p->mapping = nullptr;
  // One pass that only ORs the fields a free page must have clear (boot
  // releases whole blocks this way); a page found wrong sends the block
  // through the page-by-page check, which reports it. Good pages have lost
  // their preparation flags either way, as the check would have done.
  page *const end = p + (1ul << order);
  if (compound)
    for (page *q = p + 1; q != end; q++) q->compound_head = 0;
  u32 any_bad = 0;
#pragma clang loop unroll_count(4)
  for (page *q = p; q != end; q++) {
    u32 f = q->flags;
    u32 bad = (u32)(q->_mapcount + 1) | (u32)(uintptr_t)q->mapping | (u32)q->_count | (f & PAGE_FLAGS_CHECK_AT_FREE);
    q->flags = bad ? f : f & ~PAGE_FLAGS_CHECK_AT_PREP;
    any_bad |= bad;
  }
  if (likely(!any_bad)) return true;
  int bad = 0;
  for (page *q = p; q != end; q++)
    if (!free_page_check(q)) bad++;
  return bad == 0;
}

namespace {

// A block whose pages all passed the free check goes onto the buddy lists.
void pages_free_checked_to_buddy(page *p, unsigned order) {
  unsigned long pfn = page_to_pfn(p);
  int mt = pageblock_flags_get(p, pfn);
  zone *z = page_zone(p);
  irq_save_guard g;
  counter_zero(z, NR_PAGES_SCANNED);
  free_one_page_locked(z, p, pfn, order, mt);
}

}  // namespace

void pages_free_to_buddy(page *p, unsigned order) {
  if (!page_check_before_free(p, order)) return;
  pages_free_checked_to_buddy(p, order);
}

namespace {

// Trims the lists at their high mark, then lets interrupts in again: the
// free path ends here, so it needs no frame of its own.
noinline void pcp_trim_and_restore(zone *z, pcp_set *pcp, unsigned long irqflags) {
  u32 batch = READ_ONCE(pcp->batch);
  pcp_lists_free_batch(z, (int)batch, pcp);
  pcp->count -= batch;
  arch_local_irq_restore(irqflags);
}

// The per-CPU free of a page that passed its checks.
__always_inline void pcp_free_checked(page *p, bool cold) {
  p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
  zone *z = page_zone(p);
  int mt = page_block_migratetype(z, p);
  set_freepage_migratetype(p, mt);
  unsigned long irqflags = arch_local_irq_save();
  pcp_set *pcp = z->pageset;
  if (unlikely(mt >= MIGRATE_PCPTYPES)) mt = MIGRATE_MOVABLE;
  if (likely(!cold)) list_add(&p->lru, &pcp->lists[mt]);
  else list_add_tail(&p->lru, &pcp->lists[mt]);
  if (unlikely(++pcp->count >= pcp->high)) return pcp_trim_and_restore(z, pcp, irqflags);
  arch_local_irq_restore(irqflags);
}

}  // namespace

void page_free_hot_cold(page *p, bool cold) {
  if (unlikely(!free_page_check(p))) return;
  pcp_free_checked(p, cold);
}

void page_list_free_hot_cold(list_head *list, bool cold) {
  page *p, *next;
  list_for_each_entry_safe(p, next, list, lru) page_free_hot_cold(p, cold);
}

bool bad_page_print(page *p, const char *reason, u32 bad_flags);

namespace {

// A page freed once more than it was taken is already free: on a per-CPU
// list, or on a buddy list, perhaps inside a larger merged block. Its
// buddy marker must stay as it is or that list breaks; the negative count
// alone keeps it from being handed out again, since the allocation checks
// refuse it.
noinline void free_count_underflow(page *p) {
  bad_page_print(p, "nonzero _count", 0);
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

}  // namespace

// The whole of __free_pages; its common case is also assembly
// (arch/mips/mm/page-fast.S), which leaves everything else to this.
extern "C" void __free_pages_slow(page *p, unsigned order) {
  int count = arch_atomic_dec_return(&p->_count);
  if (unlikely(count != 0)) {
    // Freed again: the page stays out of the lists, marked bad.
    if (unlikely(count < 0)) return free_count_underflow(p);
    return;
  }
  if (unlikely(order)) return pages_free_to_buddy(p, order);
  // The count is 0 already; the other free checks, then the per-CPU list.
  if (unlikely((p->_mapcount + 1) | (int)(uintptr_t)p->mapping | (int)(p->flags & PAGE_FLAGS_CHECK_AT_FREE)))
    return page_free_hot_cold(p, false);
  pcp_free_checked(p, false);
}

void free_pages(unsigned long addr, unsigned order) {
  if (addr) __free_pages(virt_to_page((void *)(uintptr_t)addr), order);
}

void kmem_pages_release(page *p, unsigned order) { __free_pages(p, order); }
void kmem_pages_free(unsigned long addr, unsigned order) { free_pages(addr, order); }

void compound_page_prep(page *p, unsigned order) {
  unsigned long nr = 1ul << order;
  p[1].compound_dtor = 1;
  p[1].compound_order = (u16)order;
  __page_flag_set(p, PG_head);
  for (unsigned long i = 1; i < nr; i++) {
    set_page_count(p + i, 0);
    p[i].compound_head = (unsigned long)(uintptr_t)p | 1;
  }
}

void compound_page_free(page *p) { __free_pages(p, compound_order(p)); }

void split_page(page *p, unsigned order) {
  for (unsigned long i = 1; i < (1ul << order); i++) set_page_count(p + i, 1);
}

void pcp_drain_local(zone *z) {
  if (z) {
    zone_pcp_drain(z);
    return;
  }
  zone *zz;
  for_each_populated_zone(zz) zone_pcp_drain(zz);
}

void pcp_drain_all(zone *z) {
  // The only CPU is this one; it holds pages when any set is not empty.
  bool has_pcps = false;
  if (z) {
    has_pcps = z->pageset->count != 0;
  } else {
    zone *zz;
    for_each_populated_zone(zz) has_pcps |= zz->pageset->count != 0;
  }
  if (has_pcps) pcp_drain_local(z);
}

namespace {

enum class boot_run { not_plain, good, bad };

// A plain block (boot memory's runs of 32: no compound page, no anonymous
// first page): one pass clears each page's reserved flag and count and
// makes the free check __free_pages would make next, with the same result.
// A block that is not plain is left untouched.
boot_run boot_run_prepare(page *p, unsigned order) {
  if (PageHead(p) || PageTail(p) || ((uintptr_t)p->mapping & 1)) return boot_run::not_plain;
  page *const end = p + (1ul << order);
  u32 any_bad = 0;
#pragma clang loop unroll_count(8)
  for (page *q = p; q != end; q++) {
    u32 f = q->flags & ~(1u << PG_reserved);
    q->_count = 0;
    u32 bad = (u32)(q->_mapcount + 1) | (u32)(uintptr_t)q->mapping | (f & PAGE_FLAGS_CHECK_AT_FREE);
    // A bad page keeps its other flags for the report.
    q->flags = bad ? f : f & ~PAGE_FLAGS_CHECK_AT_PREP;
    any_bad |= bad;
  }
  return any_bad ? boot_run::bad : boot_run::good;
}

}  // namespace

namespace {

// The first pass over boot memory's free pages: each page's reserved flag
// and count are cleared, as every way through the release below clears
// them first. It answers whether nothing more is to be done before the
// buddy lists: every page passes the free check with no other flag set
// (so none is left to clear) and the first page of every run is plain.
// Otherwise the run-by-run release goes over the same pages and decides
// page by page, seeing them as it would have without this pass.
bool boot_pages_clear_plain(page *p, unsigned long nr, unsigned long run) {
  page *const end = p + nr;
  unsigned long tails = 0;
  for (page *q = p; q != end; q += run) tails |= q->compound_head;
  u32 flags_any = 0, mapping_any = 0, mapcount_all = ~0u;
  auto one = [&](page *q) {
    u32 f = q->flags;
    flags_any |= f;
    mapping_any |= (u32)(uintptr_t)q->mapping;
    mapcount_all &= (u32)q->_mapcount;
    q->flags = f & ~(1u << PG_reserved);
    q->_count = 0;
  };
  page *q = p;
  for (unsigned long odd = nr % 8; odd; odd--) one(q++);
  // Eight pages a round on one pointer, stepped before the round so the
  // last store can fill the branch's delay slot.
  if (q != end) do {
      q += 8;
      __asm__("" : "+r"(q));
#pragma clang loop unroll(full)
      for (int i = 8; i > 0; i--) one(q - i);
    } while (q != end);
  return !(tails & 1) && !(flags_any & (PAGE_FLAGS_CHECK_AT_PREP & ~(1u << PG_reserved))) && !mapping_any &&
         mapcount_all == ~0u;
}

// A single frame of boot memory (reserved flag and count already cleared),
// freed as __free_pages frees it while its zone has only the boot per-CPU
// set (empty, high mark 0, batch 1): onto that set's list and, the mark
// reached, at once from there to the buddy lists. The page ends as that
// way leaves it: its block's type in the index word, its link as the
// list's removal leaves it, the set empty again. False, with nothing
// changed, for a page that fails the free check (the usual way reports
// it) or another per-CPU set.
bool boot_frame_release(page *p) {
  zone *z = page_zone(p);
  const pcp_set *pcp = z->pageset;
  if (pcp->count || pcp->high || pcp->batch != 1) return false;
  if ((p->_mapcount + 1) | (int)(uintptr_t)p->mapping | (int)(p->flags & PAGE_FLAGS_CHECK_AT_FREE)) return false;
  p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
  int mt = page_block_migratetype(z, p);
  set_freepage_migratetype(p, mt);
  irq_save_guard g;
  p->lru.next = LIST_POISON1;
  p->lru.prev = LIST_POISON2;
  counter_zero(z, NR_PAGES_SCANNED);
  free_one_page_locked(z, p, page_to_pfn(p), 0, mt);
  return true;
}

void pages_boot_release_runs(page *p, unsigned order) {
  unsigned long nr = 1ul << order;
  if (order) {
    boot_run r = boot_run_prepare(p, order);
    if (r != boot_run::not_plain) {
      page_zone(p)->managed_pages += nr;
      // Only a bad page sends the block through the check itself, which
      // reports it and keeps the block out of the lists.
      if (r == boot_run::good || page_check_before_free(p, order)) pages_free_checked_to_buddy(p, order);
      return;
    }
  }
  if (!order) {
    ClearPageReserved(p);
    set_page_count(p, 0);
    page_zone(p)->managed_pages += 1;
    if (boot_frame_release(p)) return;
    set_page_count(p, 1);
    __free_pages(p, 0);
    return;
  }
#pragma clang loop unroll_count(4)
  for (unsigned long i = 0; i < nr; i++) {
    ClearPageReserved(p + i);
    set_page_count(p + i, 0);
  }
  page_zone(p)->managed_pages += nr;
  set_page_count(p, 1);
  __free_pages(p, order);
}

}  // namespace

void pages_boot_release(page *p, unsigned long, unsigned order) {
  if (order && boot_pages_clear_plain(p, 1ul << order, 1ul << order)) {
    page_zone(p)->managed_pages += 1ul << order;
    pages_free_checked_to_buddy(p, order);
    return;
  }
  pages_boot_release_runs(p, order);
}

void pages_boot_release_block(page *p, unsigned long pfn, unsigned run_order) {
  constexpr unsigned order = MAX_ORDER - 1;
  const unsigned long nr = 1ul << order, run = 1ul << run_order;
  if (page_zone(p) == page_zone(p + nr - 1) && boot_pages_clear_plain(p, nr, run)) {
    page_zone(p)->managed_pages += nr;
    pages_free_checked_to_buddy(p, order);
    return;
  }
  unsigned long i = 0;
  if (page_zone(p) == page_zone(p + nr - 1))
    for (; i < nr; i += run)
      if (boot_run_prepare(p + i, run_order) != boot_run::good) break;
  if (i == nr) {
    page_zone(p)->managed_pages += nr;
    pages_free_checked_to_buddy(p, order);
    return;
  }
  // Run by run after all: those already checked go first, in order, as
  // their own releases would have.
  for (unsigned long j = 0; j < i; j += run) {
    page_zone(p + j)->managed_pages += run;
    pages_free_checked_to_buddy(p + j, run_order);
  }
  for (; i < nr; i += run) pages_boot_release_runs(p + i, run_order);
}

// ---------------------------------------------------------------------------
// High-atomic blocks.

void highatomic_reserve(page *p, zone *z, unsigned) {
  unsigned long max_managed = z->managed_pages / 100 + PAGEBLOCK_PAGES;
  if (z->nr_reserved_highatomic >= max_managed) return;
  irq_save_guard g;
  if (z->nr_reserved_highatomic >= max_managed) return;
  if (get_pageblock_migratetype(p) != MIGRATE_HIGHATOMIC) {
    z->nr_reserved_highatomic += PAGEBLOCK_PAGES;
    pageblock_migratetype_set(p, MIGRATE_HIGHATOMIC);
    (void)free_pages_move_block(z, p, MIGRATE_HIGHATOMIC);
  }
}

void highatomic_unreserve(zonelist *zl, int highest_zoneidx, int mt) {
  for (zoneref *zr = zl->_zonerefs; zr->zone; zr++) {
    if (zr->zone_idx > highest_zoneidx) continue;
    zone *z = zr->zone;
    if (z->nr_reserved_highatomic <= PAGEBLOCK_PAGES) continue;
    irq_save_guard g;
    for (unsigned o = 0; o < MAX_ORDER; o++) {
      free_area *area = &z->free_area[o];
      if (list_empty(&area->free_list[MIGRATE_HIGHATOMIC])) continue;
      page *p = list_first_entry(&area->free_list[MIGRATE_HIGHATOMIC], page, lru);
      z->nr_reserved_highatomic -= min<u32>(PAGEBLOCK_PAGES, z->nr_reserved_highatomic);
      pageblock_migratetype_set(p, mt);
      (void)free_pages_move_block(z, p, mt);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Per-CPU batch and high marks.

u32 zone_pcp_batch_size(const zone *z) {
  u32 batch = z->managed_pages / 1024;
  if (batch * PAGE_SIZE > 512 * 1024) batch = (512 * 1024) / PAGE_SIZE;
  batch /= 4;
  if (batch < 1) batch = 1;
  batch += batch / 2;
  // The largest power of two not above it, minus one: batches that are
  // not powers of two keep refills from aliasing in the cache.
  return (1u << (fls(batch) - 1)) - 1;
}

namespace {

void pcp_update(pcp_set *pcp, u32 high, u32 batch) {
  // A reader never sees a batch above the high mark.
  WRITE_ONCE(pcp->batch, 1u);
  barrier();
  WRITE_ONCE(pcp->high, high);
  barrier();
  WRITE_ONCE(pcp->batch, batch);
}

}  // namespace

void zone_pcp_marks_set(zone *z, pcp_set *pcp) {
  if (percpu_pagelist_fraction) {
    u32 high = z->managed_pages / (u32)percpu_pagelist_fraction;
    pcp_update(pcp, high, clamp<u32>(high / 4, 1, 96));
  } else {
    u32 batch = zone_pcp_batch_size(z);
    pcp_update(pcp, 6 * batch, max<u32>(1, batch));
  }
}

// ---------------------------------------------------------------------------
// Reports.

namespace {

const char *current_comm() { return current->comm; }

unsigned long bad_page_resume;
unsigned long bad_page_nr_shown;
unsigned long bad_page_nr_unshown;

void dump_page_flags(u32 flags) {
  printk(KERN_EMERG "flags: %#lx(", (unsigned long)flags);
  u32 rest = flags & PAGE_FLAGS_MASK;
  const char *delim = "";
  for (unsigned bit = 0; bit < NR_PAGEFLAGS && rest; bit++) {
    if (!(rest & (1u << bit))) continue;
    printk(KERN_CONT "%s%s", delim, pageflag_names[bit]);
    rest &= ~(1u << bit);
    delim = "|";
  }
  if (rest) printk(KERN_CONT "%s%#lx", delim, (unsigned long)rest);
  printk(KERN_CONT ")\n");
}

}  // namespace

void dump_page_bad(page *p, const char *reason, u32 bad_flags) {
  printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", (void *)p, p->_count,
         p->_mapcount + 1, (void *)p->mapping, p->index);
  dump_page_flags(p->flags);
  if (reason) printk(KERN_ALERT "page dumped because: %s\n", reason);
  if (p->flags & bad_flags) {
    printk(KERN_ALERT "bad because of flags:\n");
    dump_page_flags(p->flags & bad_flags);
  }
}

void dump_page(page *p, const char *reason) { dump_page_bad(p, reason, 0); }

// Prints the report unless too many came in the last minute; false when it
// was suppressed.
bool bad_page_print(page *p, const char *reason, u32 bad_flags) {
  if (bad_page_nr_shown == 60) {
    if (time_before(jiffies, bad_page_resume)) {
      bad_page_nr_unshown++;
      return false;
    }
    if (bad_page_nr_unshown) {
      printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", bad_page_nr_unshown);
      bad_page_nr_unshown = 0;
    }
    bad_page_nr_shown = 0;
  }
  if (bad_page_nr_shown++ == 0) bad_page_resume = jiffies + 60 * HZ;
  printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(p));
  dump_page_bad(p, reason, bad_flags);
  print_loaded_modules();
  dump_stack();
  return true;
}

void bad_page_report(page *p, const char *reason, u32 bad_flags) {
  bad_page_print(p, reason, bad_flags);
  // The page can never again be taken for a free block.
  page_mapcount_reset(p);
  // Counted even when the report itself was held back.
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void warn_alloc_failed(gfp_t flags, unsigned order, const char *fmt, ...) {
  static DEFINE_RATELIMIT_WINDOW(nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  if ((flags & gfp_nowarn) || !___ratelimit(&nopage_rs, "warn_alloc_failed")) return;
  if (fmt) {
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_WARNING "%pV", &vaf);
    va_end(args);
  }
  printk(KERN_WARNING "%s: page allocation failure: order:%u, mode:0x%x\n", current_comm(), order, flags);
  dump_stack();
  show_memory_summary(0);
}

// ---------------------------------------------------------------------------
// The allocation path.


namespace {

struct alloc_context {
  zonelist *zonelist;
  const void *nodemask;
  zone *preferred_zone;
  int classzone_idx;
  int migratetype;
  int high_zoneidx;
};


inline void zero_pages(page *p, unsigned order) {
  for (unsigned long i = 0; i < (1ul << order); i++) memset(page_address(p + i), 0, PAGE_SIZE);
}

// Step f of the zone walk; false (after the report) when a page is bad.
bool prep_new_page(page *p, unsigned order, gfp_t flags, unsigned mode) {
  for (unsigned long i = 0; i < (1ul << order); i++) {
    page *q = p + i;
    const char *reason = nullptr;
    if (unlikely(q->_mapcount != -1)) reason = "nonzero mapcount";
    if (unlikely(q->mapping)) reason = "non-NULL mapping";
    if (unlikely(q->_count != 0)) reason = "nonzero _count";
    if (unlikely(q->flags & PAGE_FLAGS_CHECK_AT_PREP)) reason = "PAGE_FLAGS_CHECK_AT_PREP flag set";
    if (unlikely(reason)) {
      bad_page_report(q, reason, (q->flags & PAGE_FLAGS_CHECK_AT_PREP) ? PAGE_FLAGS_CHECK_AT_PREP : 0);
      return false;
    }
  }
  p->private_data = 0;
  set_page_count(p, 1);
  if (flags & gfp_zero) zero_pages(p, order);
  if (order && (flags & gfp_comp)) compound_page_prep(p, order);
  p->index = (mode & ALLOC_NO_WATERMARKS) ? ~0ul : 0;
  return true;
}

inline page *zone_take(zone *z, unsigned order, gfp_t flags, unsigned mode, int mt) {
  page *p;
  unsigned long irqflags;
  local_irq_save(irqflags);
  if (likely(order == 0)) {
    p = pcp_take(z, mt, flags & gfp_cold);
    if (unlikely(!p)) {
      local_irq_restore(irqflags);
      return nullptr;
    }
  } else {
    WARN_ON_ONCE((flags & gfp_nofail) && order > 1);
    p = nullptr;
    if (mode & ALLOC_HARDER) p = rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
    if (!p) p = buddy_take(z, order, mt);
    if (!p) {
      local_irq_restore(irqflags);
      return nullptr;
    }
    __mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
  }
  __mod_zone_page_state(z, NR_ALLOC_BATCH, -(1l << order));
  if (z->vm_stat[NR_ALLOC_BATCH] <= 0 && !(z->flags & (1ul << ZONE_FAIR_DEPLETED)))
    z->flags |= 1ul << ZONE_FAIR_DEPLETED;
  local_irq_restore(irqflags);
  return p;
}

void reset_alloc_batches(zone *preferred) {
  zone *z = preferred->zone_pgdat->node_zones;
  do {
    mod_zone_page_state(z, NR_ALLOC_BATCH,
                        (long)(z->watermark[WMARK_HIGH] - z->watermark[WMARK_LOW]) - z->vm_stat[NR_ALLOC_BATCH]);
    z->flags &= ~(1ul << ZONE_FAIR_DEPLETED);
  } while (z++ != preferred);
}

page *freelist_get_page(gfp_t flags, unsigned order, unsigned mode, const alloc_context *ac) {
  for (;;) {
    bool fair_skipped = false;
    for (zoneref *zr = ac->zonelist->_zonerefs; zr->zone; zr++) {
      if (zr->zone_idx > ac->high_zoneidx) continue;
      zone *z = zr->zone;
      if ((mode & ALLOC_FAIR) && (z->flags & (1ul << ZONE_FAIR_DEPLETED))) {
        fair_skipped = true;
        continue;
      }
      unsigned long mark = z->watermark[mode & ALLOC_WMARK_MASK];
      if (!zone_watermark_test(z, order, mark, ac->classzone_idx, mode) && !(mode & ALLOC_NO_WATERMARKS))
        continue;
      for (;;) {
        page *p = zone_take(z, order, flags, mode, ac->migratetype);
        if (!p) break;
        if (unlikely(!prep_new_page(p, order, flags, mode))) continue;
        if (order && (mode & ALLOC_HARDER)) highatomic_reserve(p, z, order);
        return p;
      }
    }
    if (!(mode & ALLOC_FAIR)) return nullptr;
    mode &= ~ALLOC_FAIR;
    if (fair_skipped) reset_alloc_batches(ac->preferred_zone);
    else return nullptr;
  }
}

unsigned gfp_to_alloc_flags(gfp_t flags) {
  unsigned mode = ALLOC_WMARK_MIN | ALLOC_CPUSET;
  mode |= flags & gfp_high;
  static_assert(ALLOC_HIGH == gfp_high);
  if (flags & gfp_atomic_bit) {
    if (!(flags & gfp_nomemalloc)) mode |= ALLOC_HARDER;
    mode &= ~ALLOC_CPUSET;
  } else if (rt_task(current) && !in_interrupt()) {
    mode |= ALLOC_HARDER;
  }
  if (gfp_may_use_reserves(flags)) mode |= ALLOC_NO_WATERMARKS;
  return mode;
}

bool first_zone_within(alloc_context *ac) {
  zoneref *zr = zonelist_next_zone(ac->zonelist->_zonerefs, ac->high_zoneidx, ac->nodemask);
  if (!zr->zone) return false;
  ac->preferred_zone = zr->zone;
  ac->classzone_idx = zr->zone_idx;
  return true;
}

void alloc_congestion_wait(alloc_context *ac, long timeout) {
  (void)wait_iff_congested(ac->preferred_zone, 0, timeout);
}

page *alloc_pages_slowpath(gfp_t flags, unsigned order, alloc_context *ac) {
  if (order >= (unsigned)MAX_ORDER) {
    WARN_ON_ONCE(!(flags & gfp_nowarn));
    return nullptr;
  }
  if (WARN_ON_ONCE((flags & (gfp_atomic_bit | gfp_direct_reclaim)) == (gfp_atomic_bit | gfp_direct_reclaim)))
    flags &= ~gfp_atomic_bit;
  unsigned long pages_reclaimed = 0;
  for (;;) {
    if (flags & gfp_kswapd_reclaim) {
      for (zoneref *zr = zonelist_next_zone(ac->zonelist->_zonerefs, ac->high_zoneidx, ac->nodemask); zr->zone;
           zr = zonelist_next_zone(zr + 1, ac->high_zoneidx, ac->nodemask))
        kswapd_wake(zr->zone, (int)order, ac->classzone_idx);
    }
    unsigned mode = gfp_to_alloc_flags(flags);
    if (!(mode & ALLOC_CPUSET) && !ac->nodemask) (void)first_zone_within(ac);
    page *p = freelist_get_page(flags, order, mode & ~ALLOC_NO_WATERMARKS, ac);
    if (p) return p;
    if (mode & ALLOC_NO_WATERMARKS) {
      alloc_context any = *ac;
      any.zonelist = node_zonelist(0, flags);
      for (;;) {
        p = freelist_get_page(flags, order, ALLOC_NO_WATERMARKS, &any);
        if (p || !(flags & gfp_nofail)) break;
        alloc_congestion_wait(ac, 2);
      }
      if (p) return p;
    }
    if (!(flags & gfp_direct_reclaim)) {
      WARN_ON_ONCE(flags & gfp_nofail);
      break;
    }
    // A task inside reclaim already must not recurse into it; a victim
    // that found nothing even in the reserves gives up and exits.
    if (current->task_flags & PF_MEMALLOC) break;
    if (test_thread_flag(TIF_MEMDIE) && !(flags & gfp_nofail)) break;

    cond_resched();
    unsigned long progress;
    {
      current->task_flags |= PF_MEMALLOC;
      progress = reclaim_try_free_pages(ac->zonelist, (int)order, flags, ac->nodemask);
      current->task_flags &= ~PF_MEMALLOC;
    }
    cond_resched();
    if (progress) {
      p = freelist_get_page(flags, order, mode & ~ALLOC_NO_WATERMARKS, ac);
      if (!p) {
        // Pages may sit in reserves and per-CPU lists that this walk
        // cannot see: give them back and look once more.
        highatomic_unreserve(ac->zonelist, ac->high_zoneidx, ac->migratetype);
        pcp_drain_all(nullptr);
        p = freelist_get_page(flags, order, mode & ~ALLOC_NO_WATERMARKS, ac);
      }
      if (p) return p;
    }
    if (flags & gfp_noretry) break;
    pages_reclaimed += progress;
    // A request that asks to be repeated retries only while reclaim still
    // frees something: once it comes back empty, retrying would wait for
    // ever on memory nobody gives back, so it goes on to the out-of-memory
    // step.
    if (progress && (order <= 3 || ((flags & gfp_repeat) && pages_reclaimed < (1ul << order)))) {
      alloc_congestion_wait(ac, 2);
      continue;
    }

    // Out of memory.
    if (!mutex_trylock(&oom_mutex)) {
      (void)schedule_timeout_uninterruptible(1);
      continue;
    }
    p = freelist_get_page(flags | gfp_hardwall, order, ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
    if (p) {
      mutex_unlock(&oom_mutex);
      return p;
    }
    // The killer is not called for large orders, for a task dumping core,
    // or for requests that must stay on their node; a request that cannot
    // enter file systems keeps looping instead.
    bool call_killer = true;
    progress = 0;
    if (!(flags & gfp_nofail)) {
      if ((current->task_flags & PF_DUMPCORE) || order > 3) {
        call_killer = false;
      } else if (!(flags & gfp_fs)) {
        call_killer = false;
        progress = 1;
      } else if (flags & gfp_thisnode) {
        call_killer = false;
      }
    }
    if (call_killer) {
      oom_request req = {ac->zonelist, ac->nodemask, flags, (int)order};
      if (oom_select_and_kill(&req)) {
        progress = 1;
      } else if (flags & gfp_nofail) {
        WARN_ON_ONCE(true);
        progress = 1;
      }
    }
    mutex_unlock(&oom_mutex);
    if (!progress) break;
  }
  warn_alloc_failed(flags, order, nullptr);
  return nullptr;
}

}  // namespace

bool zone_watermark_test(zone *z, unsigned order, unsigned long mark, int classzone_idx, unsigned mode) {
  long min = (long)mark;
  long free_pages = z->vm_stat[NR_FREE_PAGES] - ((1l << order) - 1);
  if (mode & ALLOC_HIGH) min -= min / 2;
  if (mode & ALLOC_HARDER) min -= min / 4;
  else free_pages -= (long)z->nr_reserved_highatomic;
  if (free_pages <= min + z->lowmem_reserve[classzone_idx]) return false;
  if (!order) return true;
  for (unsigned o = order; o < MAX_ORDER; o++) {
    free_area *area = &z->free_area[o];
    if (!area->nr_free) continue;
    if (mode & ALLOC_HARDER) return true;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
      if (!list_empty(&area->free_list[mt])) return true;
  }
  return false;
}

bool zone_watermark_test_safe(zone *z, unsigned order, unsigned long mark, int classzone_idx) {
  return zone_watermark_test(z, order, mark, classzone_idx, 0);
}

bool gfp_may_use_reserves(gfp_t flags) {
  if (flags & gfp_nomemalloc) return false;
  if (flags & gfp_memalloc) return true;
  unsigned int pc = preempt_count();
  bool in_reclaim = current->task_flags & PF_MEMALLOC;
  if ((pc & SOFTIRQ_OFFSET) && in_reclaim) return true;
  return !(pc & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK)) && (in_reclaim || test_thread_flag(TIF_MEMDIE));
}

namespace {

noinline page *alloc_pages_walk(gfp_t flags, unsigned order, zonelist *zl, const void *nodemask) {
  alloc_context ac = {zl, nodemask, nullptr, 0, gfpflags_to_migratetype(flags), gfp_zone(flags)};
  if (unlikely(!zl->_zonerefs[0].zone)) return nullptr;
  if (unlikely(!first_zone_within(&ac))) return nullptr;
  page *p = freelist_get_page(flags | gfp_hardwall, order, ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR, &ac);
  if (likely(p)) return p;
  return alloc_pages_slowpath(flags, order, &ac);
}

noinline page *alloc_fast_bad_page(page *p, gfp_t flags, zonelist *zl, const void *nodemask) {
  (void)prep_new_page(p, 0, 0, 0);  // reports it; the walk takes another
  return alloc_pages_walk(flags, 0, zl, nodemask);
}

}  // namespace

// The first step of the zone walk for one page (zeroed or not), as the walk
// itself would take it: the first allowed zone, not fair-depleted (or the
// only one, its batches then reset as the walk resets them), above its low mark,
// with a page on its per-CPU list, refilled from the buddy lists when it is
// empty. Anything else takes the whole walk.
// Also in assembly (arch/mips/mm/page-fast.S), which leaves every case
// but the plain one to this.
extern "C" page *__alloc_pages_nodemask_slow(gfp_t flags, unsigned order, zonelist *zl, const void *nodemask) {
  flags &= gfp_allowed_mask;
  if (unlikely(order | (flags & gfp_cold))) return alloc_pages_walk(flags, order, zl, nodemask);
  int high = gfp_zone(flags);
  zoneref *zr = zl->_zonerefs;
  while (zr->zone && zr->zone_idx > high) zr++;
  zone *z = zr->zone;
  if (unlikely(!z)) return nullptr;
  if (unlikely(z->flags & (1ul << ZONE_FAIR_DEPLETED))) {
    // The walk's fair pass skips a zone whose batch ran out. When no other
    // zone of the list may serve the request, that pass finds nothing and
    // the walk resets the batches and asks this zone again, as done here.
    zoneref *other = zr + 1;
    while (other->zone && other->zone_idx > high) other++;
    if (other->zone) return alloc_pages_walk(flags, order, zl, nodemask);
    reset_alloc_batches(z);
  }
  long free_pages = z->vm_stat[NR_FREE_PAGES] - (long)z->nr_reserved_highatomic;
  if (unlikely(free_pages <= (long)z->watermark[WMARK_LOW] + z->lowmem_reserve[zr->zone_idx]))
    return alloc_pages_walk(flags, order, zl, nodemask);
  int mt = gfpflags_to_migratetype(flags);
  unsigned long irqflags = arch_local_irq_save();
  pcp_set *pcp = z->pageset;
  list_head *list = &pcp->lists[mt], *first = list->next;
  page *p;
  if (likely(first != list)) {
    __list_del(list, first->next);
    pcp->count--;
    p = list_entry(first, page, lru);
  } else {
    // An empty list is refilled here, just as the walk would refill it in
    // this zone, its first choice; only a refill that finds nothing walks.
    p = __pcp_take(z, mt, false);
    if (unlikely(!p)) {
      arch_local_irq_restore(irqflags);
      return alloc_pages_walk(flags, order, zl, nodemask);
    }
  }
  z->vm_stat[NR_ALLOC_BATCH]--;
  vm_stat[NR_ALLOC_BATCH]--;
  if (unlikely(z->vm_stat[NR_ALLOC_BATCH] <= 0)) z->flags |= 1ul << ZONE_FAIR_DEPLETED;
  arch_local_irq_restore(irqflags);
  if (unlikely((p->_mapcount + 1) | (int)(uintptr_t)p->mapping | p->_count | (int)(p->flags & PAGE_FLAGS_CHECK_AT_PREP)))
    return alloc_fast_bad_page(p, flags, zl, nodemask);
  p->private_data = 0;
  p->_count = 1;
  p->index = 0;
  // A zeroed page (a page table's, say) is cleared as the walk's
  // preparation would clear it.
  if (flags & gfp_zero) zero_pages(p, 0);
  return p;
}

unsigned long __get_free_pages(gfp_t flags, unsigned order) {
  page *p = alloc_pages(flags, order);
  return p ? (unsigned long)(uintptr_t)page_address(p) : 0;
}

unsigned long get_zeroed_page(gfp_t flags) { return __get_free_pages(flags | gfp_zero, 0); }

page *kmem_pages_alloc(int, gfp_t flags, unsigned order) { return alloc_pages(flags, order); }
page *kmem_pages_alloc_order(gfp_t flags, unsigned order) { return alloc_pages(flags, order); }

// --- /proc/sys/vm/percpu_pagelist_fraction ----------------------------------

namespace {
DEFINE_MUTEX(pcp_fraction_mutex);
}

int percpu_pagelist_fraction_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  mutex_guard g(&pcp_fraction_mutex);
  int old = percpu_pagelist_fraction;
  int rc = proc_dointvec_minmax(t, write, ubuf, lenp, ppos);
  if (!write || rc < 0) return rc;
  if (percpu_pagelist_fraction && percpu_pagelist_fraction < 8) {
    percpu_pagelist_fraction = old;
    return -EINVAL;
  }
  if (percpu_pagelist_fraction == old) return 0;
  zone *z;
  for_each_populated_zone(z) zone_pcp_marks_set(z, z->pageset);
  return 0;
}
