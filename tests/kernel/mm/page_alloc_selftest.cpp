// The page allocator on the running kernel: buddy split and merge, migrate
// types and stealing, the per-CPU lists, watermarks and the allocation
// path, exact and fragment allocations, the page checks; and the boot-time
// allocators behind them.
//
// The buddy cases run on an isolated zone: with interrupts off, the Normal
// zone's free lists are moved aside, the case builds exactly the free blocks
// it needs from whole 1024-page blocks it took beforehand, and everything is
// put back afterwards.
#include <veska/bootmem.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/math.h>
#include <veska/memblock.h>
#include <veska/mm.h>
#include <veska/percpu.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <mips/mipsregs.h>

#include "../../mm/slab.h"
#include "bench_window.h"

namespace {

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

bool is_buddy_head(const page *p, unsigned order) { return p->_mapcount == -128 && p->private_data == order; }

bool list_has(const list_head *head, const page *p) {
  const list_head *pos;
  unsigned n = 0;
  for (pos = head->next; pos != head && n < 100000; pos = pos->next, n++)
    if (pos == &p->lru) return true;
  return false;
}

unsigned list_len(const list_head *head) {
  unsigned n = 0;
  for (const list_head *pos = head->next; pos != head && n < 100000; pos = pos->next) n++;
  return n;
}

bool on_any_free_list(zone *z, const page *p) {
  for (int o = 0; o < MAX_ORDER; o++)
    for (int t = 0; t < MIGRATE_TYPES; t++)
      if (list_has(&z->free_area[o].free_list[t], p)) return true;
  pcp_set *pcp = z->pageset;
  for (int t = 0; t < MIGRATE_PCPTYPES; t++)
    if (list_has(&pcp->lists[t], p)) return true;
  return false;
}

// Every free list holds as many blocks as its count says, each a marked
// head of its order in this zone, and the per-CPU count matches its lists.
bool free_lists_consistent(zone *z) {
  irq_save_guard g;
  for (int o = 0; o < MAX_ORDER; o++) {
    unsigned n = 0;
    for (int t = 0; t < MIGRATE_TYPES; t++) {
      list_head *head = &z->free_area[o].free_list[t];
      for (list_head *pos = head->next; pos != head; pos = pos->next) {
        page *p = list_entry(pos, page, lru);
        if (!is_buddy_head(p, (unsigned)o) || page_zone(p) != z) {
          printk("# order %d type %d: pfn %lx is no free head (mapcount %d private %lu)\n", o, t, page_to_pfn(p),
                 p->_mapcount, p->private_data);
          return false;
        }
        if (++n > z->free_area[o].nr_free) break;
      }
    }
    if (n != z->free_area[o].nr_free) {
      printk("# order %d: %u blocks listed, %u counted\n", o, n, z->free_area[o].nr_free);
      return false;
    }
  }
  unsigned pcp = 0;
  for (int t = 0; t < MIGRATE_PCPTYPES; t++) pcp += list_len(&z->pageset->lists[t]);
  if (pcp != z->pageset->count) printk("# per-CPU: %u listed, %u counted\n", pcp, z->pageset->count);
  return pcp == z->pageset->count;
}

// The Normal zone with empty free lists, for as long as the object lives.
struct isolated_zone {
  zone *z;
  free_area saved[MAX_ORDER];
  s32 saved_free_zone, saved_free_all, saved_batch;
  u32 saved_highatomic;
  unsigned long irqflags;

  explicit isolated_zone(zone *zz) : z(zz) {
    local_irq_save(irqflags);
    for (int o = 0; o < MAX_ORDER; o++) {
      for (int t = 0; t < MIGRATE_TYPES; t++) {
        INIT_LIST_HEAD(&saved[o].free_list[t]);
        list_splice_init(&z->free_area[o].free_list[t], &saved[o].free_list[t]);
      }
      saved[o].nr_free = z->free_area[o].nr_free;
      z->free_area[o].nr_free = 0;
    }
    saved_free_zone = z->vm_stat[NR_FREE_PAGES];
    saved_free_all = vm_stat[NR_FREE_PAGES];
    saved_batch = z->vm_stat[NR_ALLOC_BATCH];
    saved_highatomic = z->nr_reserved_highatomic;
  }

  // Takes every block still on the test lists off them.
  void empty() {
    for (int o = 0; o < MAX_ORDER; o++) {
      for (int t = 0; t < MIGRATE_TYPES; t++) {
        list_head *head = &z->free_area[o].free_list[t];
        while (!list_empty(head)) {
          page *p = list_first_entry(head, page, lru);
          list_del(&p->lru);
          p->_mapcount = -1;
          p->private_data = 0;
        }
      }
      z->free_area[o].nr_free = 0;
    }
  }

  ~isolated_zone() {
    empty();
    for (int o = 0; o < MAX_ORDER; o++) {
      for (int t = 0; t < MIGRATE_TYPES; t++) list_splice(&saved[o].free_list[t], &z->free_area[o].free_list[t]);
      z->free_area[o].nr_free = saved[o].nr_free;
    }
    z->vm_stat[NR_FREE_PAGES] = saved_free_zone;
    vm_stat[NR_FREE_PAGES] = saved_free_all;
    z->vm_stat[NR_ALLOC_BATCH] = saved_batch;
    z->nr_reserved_highatomic = saved_highatomic;
    local_irq_restore(irqflags);
  }
  isolated_zone(const isolated_zone &) = delete;
  isolated_zone &operator=(const isolated_zone &) = delete;
};

// A whole 1024-page block taken before the zone is isolated; its pages are
// made "allocated" again and the block freed when the case ends.
struct test_block {
  page *p = nullptr;
  int old_type = 0;

  bool get() {
    p = alloc_pages(gfp_kernel | gfp_nowarn, PAGEBLOCK_ORDER);
    if (p) old_type = get_pageblock_migratetype(p);
    return p;
  }

  // Frees pages [off, off + 2^order) into the (isolated) zone's lists.
  void free_piece(unsigned long off, unsigned order) {
    set_page_count(p + off, 0);
    pages_free_to_buddy(p + off, order);
  }

  void put() {
    if (!p) return;
    for (unsigned long i = 0; i < PAGEBLOCK_PAGES; i++) {
      page *q = p + i;
      q->flags &= 1u << ZONE_FLAG_SHIFT;
      q->_mapcount = -1;
      q->private_data = 0;
      q->index = 0;
      q->mapping = nullptr;
      set_page_count(q, 0);
      INIT_LIST_HEAD(&q->lru);
    }
    set_page_count(p, 1);
    pageblock_migratetype_set(p, old_type);
    __free_pages(p, PAGEBLOCK_ORDER);
    p = nullptr;
  }

  // A case that stops early gives its block back all the same, so the
  // cases after it still find whole blocks.
  ~test_block() { put(); }
};

// On boards under 32 MiB the image and the boot allocations may leave no
// whole block free at all; the cases that need one report that they cannot
// run there.
#define GET_FIRST_BLOCK(blk)                                                                       \
  do {                                                                                             \
    if (!(blk).get() && totalram_pages < 8 * PAGEBLOCK_PAGES)                                      \
      SELFTEST_SKIP("needs a free block of 1024 pages");                                           \
    ASSERT_TRUE((blk).p);                                                                          \
  } while (0)

// The cases that need two whole blocks at once cannot run on the smallest
// boards, where the image and the boot allocations leave only one free.
#define GET_SECOND_BLOCK(blk)                                                                      \
  do {                                                                                             \
    if (!(blk).get() && totalram_pages < 8 * PAGEBLOCK_PAGES)                                      \
      SELFTEST_SKIP("needs two free blocks of 1024 pages");                                        \
    ASSERT_TRUE((blk).p);                                                                          \
  } while (0)

// Sets mobility grouping for the case (under 16 MiB the boot turns it off;
// the fallback cases need it on).
struct mobility_grouping {
  bool saved = page_group_by_mobility_disabled;
  explicit mobility_grouping(bool on) { page_group_by_mobility_disabled = !on; }
  ~mobility_grouping() { page_group_by_mobility_disabled = saved; }
  mobility_grouping(const mobility_grouping &) = delete;
  mobility_grouping &operator=(const mobility_grouping &) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------
// Buddy lists.

SELFTEST(page_alloc, split_halves_merge_and_count) {
  test_block a;
  GET_FIRST_BLOCK(a);
  zone *z = normal();
  long free_before;
  bool order1_head, tail_clean, lists_after_pair, full_merge, counted;
  {
    isolated_zone iso(z);
    free_before = zone_page_state(z, NR_FREE_PAGES);
    int t = get_pageblock_migratetype(a.p);
    a.free_piece(0, 0);
    a.free_piece(1, 0);
    order1_head = is_buddy_head(a.p, 1) && list_has(&z->free_area[1].free_list[t], a.p);
    tail_clean = a.p[1]._mapcount == -1 && a.p[1].private_data == 0;
    lists_after_pair = z->free_area[0].nr_free == 0 && z->free_area[1].nr_free == 1 &&
                       zone_page_state(z, NR_FREE_PAGES) == free_before + 2;
    // The rest of the block, piece by piece, merges back into one block.
    for (unsigned o = 1; o < PAGEBLOCK_ORDER; o++) a.free_piece(1ul << o, o);
    full_merge = is_buddy_head(a.p, PAGEBLOCK_ORDER) && z->free_area[PAGEBLOCK_ORDER].nr_free == 1;
    counted = zone_page_state(z, NR_FREE_PAGES) == free_before + (long)PAGEBLOCK_PAGES;
  }
  a.put();
  EXPECT_TRUE(order1_head);
  EXPECT_TRUE(tail_clean);
  EXPECT_TRUE(lists_after_pair);
  EXPECT_TRUE(full_merge);
  EXPECT_TRUE(counted);
  EXPECT_TRUE(free_lists_consistent(z));
}

SELFTEST(page_alloc, block_likely_to_merge_goes_to_tail) {
  test_block a, b;
  GET_FIRST_BLOCK(a);
  GET_SECOND_BLOCK(b);
  zone *z = normal();
  bool tail, head;
  {
    isolated_zone iso(z);
    pageblock_migratetype_set(b.p, get_pageblock_migratetype(a.p));
    int t = get_pageblock_migratetype(a.p);
    a.free_piece(8, 3);  // the order-3 buddy of a's first 8 pages
    b.free_piece(4, 2);  // an order-2 block whose higher buddy is in use
    a.free_piece(4, 2);  // its order-3 partner [a+0, a+8) is not free, but [a+8, a+16) is
    list_head *l2 = &z->free_area[2].free_list[t];
    tail = list_last_entry(l2, page, lru) == a.p + 4;
    head = list_first_entry(l2, page, lru) == b.p + 4;
  }
  a.put();
  b.put();
  EXPECT_TRUE(tail);
  EXPECT_TRUE(head);
}

SELFTEST(page_alloc, buddy_of_other_zone_never_merged) {
  test_block a;
  GET_FIRST_BLOCK(a);
  zone *z = normal();
  bool separate;
  {
    isolated_zone iso(z);
    a.free_piece(1, 0);
    set_page_zone(a.p + 1, ZONE_MOVABLE);
    a.free_piece(0, 0);
    separate = is_buddy_head(a.p, 0) && is_buddy_head(a.p + 1, 0) && z->free_area[0].nr_free == 2 &&
               z->free_area[1].nr_free == 0;
    set_page_zone(a.p + 1, ZONE_NORMAL);
  }
  a.put();
  EXPECT_TRUE(separate);
}

SELFTEST(page_alloc, fallback_order_without_stealing) {
  mobility_grouping on(true);
  test_block r, u;
  GET_FIRST_BLOCK(r);
  GET_SECOND_BLOCK(u);
  zone *z = normal();
  bool first_from_reclaimable, type_kept, unmovable_untouched, halves_on_movable, then_unmovable;
  {
    isolated_zone iso(z);
    pageblock_migratetype_set(r.p, MIGRATE_RECLAIMABLE);
    pageblock_migratetype_set(u.p, MIGRATE_UNMOVABLE);
    r.free_piece(8, 3);
    u.free_piece(8, 3);
    page *p = buddy_take(z, 0, MIGRATE_MOVABLE);
    first_from_reclaimable = p == r.p + 8 && p->index == MIGRATE_MOVABLE;
    type_kept = get_pageblock_migratetype(r.p) == MIGRATE_RECLAIMABLE;
    unmovable_untouched = list_has(&z->free_area[3].free_list[MIGRATE_UNMOVABLE], u.p + 8);
    halves_on_movable = true;
    for (int o = 0; o < 3; o++)
      halves_on_movable &= list_len(&z->free_area[o].free_list[MIGRATE_MOVABLE]) == 1;
    for (int i = 0; i < 7; i++) (void)buddy_take(z, 0, MIGRATE_MOVABLE);
    p = buddy_take(z, 0, MIGRATE_MOVABLE);
    then_unmovable = p == u.p + 8 && get_pageblock_migratetype(u.p) == MIGRATE_UNMOVABLE;
  }
  r.put();
  u.put();
  EXPECT_TRUE(first_from_reclaimable);
  EXPECT_TRUE(type_kept);
  EXPECT_TRUE(unmovable_untouched);
  EXPECT_TRUE(halves_on_movable);
  EXPECT_TRUE(then_unmovable);
}

SELFTEST(page_alloc, unmovable_request_steals_the_block) {
  mobility_grouping on(true);
  test_block m, n;
  GET_FIRST_BLOCK(m);
  GET_SECOND_BLOCK(n);
  zone *z = normal();
  bool got_big_piece, block_retyped, small_piece_moved, whole_block_retyped;
  {
    isolated_zone iso(z);
    pageblock_migratetype_set(m.p, MIGRATE_MOVABLE);
    m.free_piece(8, 3);
    m.free_piece(512, 9);
    page *p = buddy_take(z, 0, MIGRATE_UNMOVABLE);
    got_big_piece = p == m.p + 512;
    block_retyped = get_pageblock_migratetype(m.p) == MIGRATE_UNMOVABLE;
    small_piece_moved = list_has(&z->free_area[3].free_list[MIGRATE_UNMOVABLE], m.p + 8);
    // A whole free block taken by another type becomes that type.
    iso.empty();
    pageblock_migratetype_set(n.p, MIGRATE_MOVABLE);
    n.free_piece(0, PAGEBLOCK_ORDER);
    p = buddy_take(z, 0, MIGRATE_RECLAIMABLE);
    whole_block_retyped = p == n.p && get_pageblock_migratetype(n.p) == MIGRATE_RECLAIMABLE;
  }
  m.put();
  n.put();
  EXPECT_TRUE(got_big_piece);
  EXPECT_TRUE(block_retyped);
  EXPECT_TRUE(small_piece_moved);
  EXPECT_TRUE(whole_block_retyped);
}

SELFTEST(page_alloc, pageblock_types_do_not_disturb_neighbours) {
  mobility_grouping on(true);
  test_block a;
  GET_FIRST_BLOCK(a);
  unsigned long pfn = page_to_pfn(a.p);
  zone *z = normal();
  bool have_next = zone_spans_pfn(z, pfn + PAGEBLOCK_PAGES), have_prev = pfn >= z->zone_start_pfn + PAGEBLOCK_PAGES;
  int next = have_next ? get_pageblock_migratetype(a.p + PAGEBLOCK_PAGES) : 0;
  int prev = have_prev ? get_pageblock_migratetype(a.p - PAGEBLOCK_PAGES) : 0;
  static const int types[] = {MIGRATE_RECLAIMABLE, MIGRATE_HIGHATOMIC, MIGRATE_UNMOVABLE};
  for (int t : types) {
    pageblock_migratetype_set(a.p, t);
    EXPECT_EQ(get_pageblock_migratetype(a.p), t);
    if (have_next) EXPECT_EQ(get_pageblock_migratetype(a.p + PAGEBLOCK_PAGES), next);
    if (have_prev) EXPECT_EQ(get_pageblock_migratetype(a.p - PAGEBLOCK_PAGES), prev);
  }
  a.put();
}

SELFTEST(page_alloc, grouping_off_keeps_one_type) {
  test_block a;
  GET_FIRST_BLOCK(a);
  {
    mobility_grouping off(false);
    static const struct {
      int set, stored;
    } cases[] = {{MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
                 {MIGRATE_MOVABLE, MIGRATE_UNMOVABLE},
                 {MIGRATE_HIGHATOMIC, MIGRATE_HIGHATOMIC}};
    for (const auto &c : cases) {
      pageblock_migratetype_set(a.p, c.set);
      EXPECT_EQ(get_pageblock_migratetype(a.p), c.stored);
    }
    EXPECT_EQ(gfpflags_to_migratetype(gfp_movable | gfp_reclaimable), (int)MIGRATE_UNMOVABLE);
  }
  a.put();
}

SELFTEST(page_alloc, highatomic_reserve_is_kept_apart) {
  mobility_grouping on(true);
  test_block a;
  GET_FIRST_BLOCK(a);
  zone *z = normal();
  bool reserved, plain_request_fails, harder_request_served, unreserved;
  {
    isolated_zone iso(z);
    u32 before = z->nr_reserved_highatomic;
    highatomic_reserve(a.p, z, 1);
    reserved = get_pageblock_migratetype(a.p) == MIGRATE_HIGHATOMIC && z->nr_reserved_highatomic == before + 1024;
    a.free_piece(16, 4);
    plain_request_fails = !buddy_take(z, 0, MIGRATE_MOVABLE) && !buddy_take(z, 0, MIGRATE_UNMOVABLE);
    harder_request_served = buddy_take(z, 0, MIGRATE_HIGHATOMIC) == a.p + 16;
    // A reserve only shrinks while it holds more than one block.
    z->nr_reserved_highatomic += 1024;
    highatomic_unreserve(&contig_page_data.node_zonelist, ZONE_NORMAL, MIGRATE_MOVABLE);
    unreserved = get_pageblock_migratetype(a.p) == MIGRATE_MOVABLE && z->nr_reserved_highatomic == before + 1024;
  }
  a.put();
  EXPECT_TRUE(reserved);
  EXPECT_TRUE(plain_request_fails);
  EXPECT_TRUE(harder_request_served);
  EXPECT_TRUE(unreserved);
}

// ---------------------------------------------------------------------------
// Per-CPU lists.

SELFTEST(page_alloc, pcp_batch_size_by_zone_size) {
  static const struct {
    u32 managed, batch;
  } cases[] = {{7000, 0}, {8191, 0}, {8192, 1}, {16384, 3}, {65536, 15}, {131072, 31}, {200000, 31}};
  for (const auto &c : cases) {
    zone z = {};
    z.managed_pages = c.managed;
    EXPECT_EQ(zone_pcp_batch_size(&z), c.batch);
  }
  zone z = {};
  pcp_set pcp = {};
  z.managed_pages = 16384;
  zone_pcp_marks_set(&z, &pcp);
  EXPECT_EQ(pcp.high, 18u);
  EXPECT_EQ(pcp.batch, 3u);
  z.managed_pages = 7000;
  zone_pcp_marks_set(&z, &pcp);
  EXPECT_EQ(pcp.high, 0u);
  EXPECT_EQ(pcp.batch, 1u);
  int old = percpu_pagelist_fraction;
  percpu_pagelist_fraction = 8;
  z.managed_pages = 16384;
  zone_pcp_marks_set(&z, &pcp);
  EXPECT_EQ(pcp.high, 2048u);
  EXPECT_EQ(pcp.batch, 96u);
  percpu_pagelist_fraction = 100;
  zone_pcp_marks_set(&z, &pcp);
  EXPECT_EQ(pcp.high, 163u);
  EXPECT_EQ(pcp.batch, 40u);
  percpu_pagelist_fraction = old;
}

SELFTEST(page_alloc, pcp_trims_a_batch_at_the_high_mark) {
  zone *z = normal();
  pcp_set *pcp = z->pageset;
  // Zones under 32 MiB have a high mark of 0: every free goes straight
  // back to the buddy lists.
  ASSERT_TRUE(pcp->batch > 0);
  constexpr int MAX_N = 160;
  const int N = min<int>((int)(pcp->high + 2 * pcp->batch + 2), MAX_N);
  page *pages[MAX_N];
  irq_save_guard g;
  for (int i = 0; i < N; i++) {
    pages[i] = alloc_page(gfp_kernel);
    ASSERT_TRUE(pages[i]);
  }
  pcp_drain_local(z);
  EXPECT_EQ(pcp->count, 0u);
  long free_before = zone_page_state(z, NR_FREE_PAGES);
  u32 expect = 0, most = 0;
  bool never_at_high = true;
  for (int i = 0; i < N; i++) {
    __free_page(pages[i]);
    if (++expect >= pcp->high) expect -= pcp->batch;
    most = max(most, pcp->count);
    never_at_high &= pcp->count < max(pcp->high, 1u);
  }
  EXPECT_EQ(pcp->count, expect);
  EXPECT_TRUE(never_at_high);
  EXPECT_EQ(most, pcp->high ? min<u32>(pcp->high - 1, (u32)N) : 0);
  if (pcp->high < 2) {
    EXPECT_TRUE(free_lists_consistent(z));
    return;
  }
  EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), free_before + (long)(N - expect));
  // A hot page is handed out first, a cold one last.
  pcp_drain_local(z);
  page *hot = alloc_page(gfp_kernel | gfp_movable), *cold = alloc_page(gfp_kernel | gfp_movable);
  ASSERT_TRUE(hot && cold);
  int mt = get_pageblock_migratetype(hot);
  ASSERT_TRUE(mt == get_pageblock_migratetype(cold));
  gfp_t gfp = gfp_kernel | (mt == MIGRATE_RECLAIMABLE ? gfp_reclaimable : mt == MIGRATE_UNMOVABLE ? 0 : gfp_movable);
  list_head *list = &pcp->lists[mt < MIGRATE_PCPTYPES ? mt : MIGRATE_MOVABLE];
  set_page_count(cold, 0);  // what __free_pages leaves for it
  page_free_hot_cold(cold, true);
  EXPECT_TRUE(list_last_entry(list, page, lru) == cold);
  __free_page(hot);
  EXPECT_TRUE(list_first_entry(list, page, lru) == hot);
  EXPECT_TRUE(alloc_page(gfp) == hot);
  EXPECT_TRUE(alloc_page(gfp | gfp_cold) == cold);
  __free_page(hot);
  __free_page(cold);
  EXPECT_TRUE(free_lists_consistent(z));
}

// A single page goes to the per-CPU list of its block's type, or to the
// movable one for the high-atomic type, with the type kept in its index,
// and is the next page of that type handed out, as a fresh page.
SELFTEST(page_alloc, pcp_list_by_block_type) {
  mobility_grouping on(true);
  test_block a;
  GET_FIRST_BLOCK(a);
  zone *z = page_zone(a.p);
  pcp_set *pcp = z->pageset;
  static const struct {
    int type;
    gfp_t gfp;
    int list;
  } cases[] = {{MIGRATE_UNMOVABLE, 0, MIGRATE_UNMOVABLE},
               {MIGRATE_RECLAIMABLE, gfp_reclaimable, MIGRATE_RECLAIMABLE},
               {MIGRATE_MOVABLE, gfp_movable, MIGRATE_MOVABLE},
               {MIGRATE_HIGHATOMIC, gfp_movable, MIGRATE_MOVABLE}};
  // A zone under 32 MiB keeps no per-CPU pages: there is nothing to see.
  if (pcp->high < 2) return;
  irq_save_guard g;
  pcp_drain_local(z);
  for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
    page *q = a.p + 1 + i;
    pageblock_migratetype_set(a.p, cases[i].type);
    set_page_count(q, 1);
    __free_page(q);
    EXPECT_EQ(pcp->count, 1u);
    EXPECT_EQ(q->index, (unsigned long)cases[i].type);
    EXPECT_TRUE(list_first_entry(&pcp->lists[cases[i].list], page, lru) == q);
    page *back = alloc_page(gfp_kernel | cases[i].gfp);
    EXPECT_TRUE(back == q);
    if (back != q) continue;
    EXPECT_EQ(pcp->count, 0u);
    EXPECT_EQ(page_count(q), 1);
    EXPECT_EQ(q->index, 0ul);
    EXPECT_EQ(q->private_data, 0ul);
  }
  EXPECT_TRUE(free_lists_consistent(z));
}

SELFTEST(page_alloc, refill_keeps_split_order) {
  test_block a;
  GET_FIRST_BLOCK(a);
  zone *z = normal();
  bool first, order_kept, counted;
  {
    isolated_zone iso(z);
    pcp_set *live = z->pageset;
    pcp_set own = {.count = 0, .high = 18, .batch = 3, .lists = {}};
    for (list_head &l : own.lists) INIT_LIST_HEAD(&l);
    z->pageset = &own;
    pageblock_migratetype_set(a.p, MIGRATE_MOVABLE);
    a.free_piece(0, 2);
    long free_before = zone_page_state(z, NR_FREE_PAGES);
    page *p = pcp_take(z, MIGRATE_MOVABLE, false);
    first = p == a.p;
    list_head *l = &own.lists[MIGRATE_MOVABLE];
    order_kept = own.count == 2 && list_first_entry(l, page, lru) == a.p + 1 && list_last_entry(l, page, lru) == a.p + 2;
    counted = zone_page_state(z, NR_FREE_PAGES) == free_before - 3;
    z->pageset = live;
  }
  a.put();
  EXPECT_TRUE(first);
  EXPECT_TRUE(order_kept);
  EXPECT_TRUE(counted);
}

// A refill that splits a larger block, hot and cold: the batch's pages in
// split order, each unmarked and typed, and the split's other halves left
// as marked heads of their orders with their counts.
SELFTEST(page_alloc, refill_split_leaves_the_halves_listed) {
  test_block a;
  GET_FIRST_BLOCK(a);
  zone *z = normal();
  for (int round = 0; round < 2; round++) {
    const bool cold = round == 1;
    bool first, order_kept, unmarked, halves, counted, consistent;
    {
      isolated_zone iso(z);
      pcp_set *live = z->pageset;
      pcp_set own = {.count = 0, .high = 18, .batch = 3, .lists = {}};
      for (list_head &l : own.lists) INIT_LIST_HEAD(&l);
      z->pageset = &own;
      pageblock_migratetype_set(a.p, MIGRATE_MOVABLE);
      a.free_piece(0, 3);
      long free_before = zone_page_state(z, NR_FREE_PAGES);
      page *p = pcp_take(z, MIGRATE_MOVABLE, cold);
      first = p == a.p;
      // Hot pages queue after each other from the head, cold ones before
      // each other from the tail: either way the take leaves the other two.
      list_head *l = &own.lists[MIGRATE_MOVABLE];
      page *head = list_first_entry(l, page, lru), *tail = list_last_entry(l, page, lru);
      order_kept = own.count == 2 && head == (cold ? a.p + 2 : a.p + 1) && tail == (cold ? a.p + 1 : a.p + 2);
      unmarked = true;
      for (page *q = a.p + 1; q != a.p + 3; q++)
        unmarked &= q->_mapcount == -1 && q->private_data == 0 && q->index == MIGRATE_MOVABLE;
      halves = is_buddy_head(a.p + 3, 0) && is_buddy_head(a.p + 4, 2) && z->free_area[0].nr_free == 1 &&
               z->free_area[1].nr_free == 0 && z->free_area[2].nr_free == 1 && z->free_area[3].nr_free == 0;
      counted = zone_page_state(z, NR_FREE_PAGES) == free_before - 3;
      consistent = free_lists_consistent(z);
      z->pageset = live;
    }
    a.put();
    EXPECT_TRUE(first);
    EXPECT_TRUE(order_kept);
    EXPECT_TRUE(unmarked);
    EXPECT_TRUE(halves);
    EXPECT_TRUE(counted);
    EXPECT_TRUE(consistent);
    if (!cold) GET_FIRST_BLOCK(a);
  }
}

// A refill that empties its own type's lists goes on with the fallback
// types page by page, and then with the pieces the fallback's split left
// on the type's lists, all in split order.
SELFTEST(page_alloc, refill_goes_on_through_the_fallback) {
  mobility_grouping on(true);
  test_block a, r;
  GET_FIRST_BLOCK(a);
  GET_SECOND_BLOCK(r);
  zone *z = normal();
  bool first, order_kept, typed, counted, lists_empty;
  {
    isolated_zone iso(z);
    pcp_set *live = z->pageset;
    pcp_set own = {.count = 0, .high = 30, .batch = 5, .lists = {}};
    for (list_head &l : own.lists) INIT_LIST_HEAD(&l);
    z->pageset = &own;
    pageblock_migratetype_set(a.p, MIGRATE_MOVABLE);
    pageblock_migratetype_set(r.p, MIGRATE_RECLAIMABLE);
    a.free_piece(0, 0);
    r.free_piece(8, 2);
    long free_before = zone_page_state(z, NR_FREE_PAGES);
    page *p = pcp_take(z, MIGRATE_MOVABLE, false);
    first = p == a.p;
    const page *expect[] = {r.p + 8, r.p + 9, r.p + 10, r.p + 11};
    list_head *l = &own.lists[MIGRATE_MOVABLE], *pos = l->next;
    order_kept = own.count == 4;
    typed = true;
    for (const page *e : expect) {
      order_kept &= pos != l && list_entry(pos, page, lru) == e;
      typed &= e->index == MIGRATE_MOVABLE;
      pos = pos->next;
    }
    order_kept &= pos == l;
    counted = zone_page_state(z, NR_FREE_PAGES) == free_before - 5;
    lists_empty = true;
    for (int o = 0; o < MAX_ORDER; o++) lists_empty &= z->free_area[o].nr_free == 0;
    z->pageset = live;
  }
  a.put();
  r.put();
  EXPECT_TRUE(first);
  EXPECT_TRUE(order_kept);
  EXPECT_TRUE(typed);
  EXPECT_TRUE(counted);
  EXPECT_TRUE(lists_empty);
}

// ---------------------------------------------------------------------------
// Watermarks and the allocation path.

SELFTEST(page_alloc, watermark_test_cases) {
  zone z = {};
  for (free_area &a : z.free_area)
    for (list_head &l : a.free_list) INIT_LIST_HEAD(&l);
  page block = {};
  static const struct {
    long free;
    unsigned order;
    unsigned long mark;
    unsigned mode;
    s32 reserve;
    u32 highatomic;
    bool listed;  // an order-3 block on the movable list
    bool pass;
  } cases[] = {
      {101, 0, 100, 0, 0, 0, false, true},
      {100, 0, 100, 0, 0, 0, false, false},
      {60, 0, 100, ALLOC_HIGH, 0, 0, false, true},  // half the mark
      {50, 0, 100, ALLOC_HIGH, 0, 0, false, false},
      {39, 0, 100, ALLOC_HIGH | ALLOC_HARDER, 0, 0, false, true},  // 3/8 of it
      {38, 0, 100, ALLOC_HIGH | ALLOC_HARDER, 0, 0, false, false},
      {140, 0, 100, 0, 40, 0, false, false},  // the low-memory reserve counts
      {141, 0, 100, 0, 40, 0, false, true},
      {150, 0, 100, 0, 0, 50, false, false},  // the high-atomic reserve too
      {150, 0, 100, ALLOC_HARDER, 0, 50, false, true},
      {200, 3, 100, 0, 0, 0, false, false},  // no block of the order
      {200, 3, 100, 0, 0, 0, true, true},
      {107, 3, 100, 0, 0, 0, true, false},  // the block itself does not count
  };
  for (const auto &c : cases) {
    z.vm_stat[NR_FREE_PAGES] = (s32)c.free;
    z.lowmem_reserve[0] = c.reserve;
    z.nr_reserved_highatomic = c.highatomic;
    INIT_LIST_HEAD(&z.free_area[3].free_list[MIGRATE_MOVABLE]);
    z.free_area[3].nr_free = 0;
    if (c.listed) {
      list_add(&block.lru, &z.free_area[3].free_list[MIGRATE_MOVABLE]);
      z.free_area[3].nr_free = 1;
    }
    EXPECT_EQ(zone_watermark_test(&z, c.order, c.mark, 0, c.mode), c.pass);
  }
  // Harder requests take a listed order even when only high-atomic blocks
  // hold it.
  INIT_LIST_HEAD(&z.free_area[3].free_list[MIGRATE_MOVABLE]);
  list_add(&block.lru, &z.free_area[3].free_list[MIGRATE_HIGHATOMIC]);
  z.free_area[3].nr_free = 1;
  z.vm_stat[NR_FREE_PAGES] = 200;
  z.nr_reserved_highatomic = 0;
  EXPECT_FALSE(zone_watermark_test(&z, 3, 100, 0, 0));
  EXPECT_TRUE(zone_watermark_test(&z, 3, 100, 0, ALLOC_HARDER));
}

SELFTEST(page_alloc, min_free_kbytes_and_watermarks) {
  EXPECT_EQ(int_sqrt(15360ul * 4 * 16), 991ul);
  zone *z = normal();
  zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
  int expect = clamp((int)int_sqrt(nr_free_buffer_pages() * 4 * 16), 128, 65536);
  EXPECT_EQ(zone_watermarks_init(), 0);
  EXPECT_EQ(min_free_kbytes, expect);
  // The minimum is shared out by the zones' sizes (a movable zone exists
  // with movablecore= or kernelcore=).
  unsigned long all = z->managed_pages + movable->managed_pages, reserve = 0;
  zone *const zones[] = {z, movable};
  for (zone *each : zones) {
    if (!each->managed_pages) continue;
    u32 min = (u32)((u64)(min_free_kbytes / 4) * each->managed_pages / all);
    EXPECT_EQ(each->watermark[WMARK_MIN], min);
    EXPECT_EQ(each->watermark[WMARK_LOW], min + min / 4);
    EXPECT_EQ(each->watermark[WMARK_HIGH], min + min / 2);
    EXPECT_EQ(zone_page_state(each, NR_ALLOC_BATCH),
              (long)(each->watermark[WMARK_HIGH] - each->watermark[WMARK_LOW]));
    EXPECT_EQ(each->inactive_ratio, 1u);
  }
  // Normal keeps 1/32 of the movable zone back from movable requests.
  EXPECT_EQ(z->lowmem_reserve[ZONE_MOVABLE], (s32)(movable->managed_pages / 32));
  reserve = z->lowmem_reserve[ZONE_MOVABLE] + z->watermark[WMARK_HIGH] +
            (movable->managed_pages ? movable->watermark[WMARK_HIGH] : 0);
  EXPECT_EQ(totalreserve_pages, reserve);
}

SELFTEST(page_alloc, slow_path_lets_atomic_requests_dip) {
  zone *z = normal();
  irq_save_guard g;
  u32 saved[NR_WMARK] = {z->watermark[0], z->watermark[1], z->watermark[2]};
  long free_pages = zone_page_state(z, NR_FREE_PAGES);
  // Free pages lie below the low mark but above 3/8 of the min mark.
  z->watermark[WMARK_MIN] = (u32)(free_pages * 2);
  z->watermark[WMARK_LOW] = (u32)(free_pages * 2 + free_pages / 2);
  z->watermark[WMARK_HIGH] = (u32)(free_pages * 3);
  page *atomic = alloc_page(gfp_atomic | gfp_nowarn);
  // Without direct reclaim (which would give the processor away and then
  // call the out-of-memory killer) the request fails at once.
  page *plain = alloc_page((gfp_kernel & ~gfp_direct_reclaim) | gfp_nowarn);
  page *reserve = alloc_page(gfp_kernel | gfp_memalloc | gfp_nowarn);
  page *huge = alloc_pages(gfp_atomic | gfp_nowarn, MAX_ORDER);
  for (int i = 0; i < NR_WMARK; i++) z->watermark[i] = saved[i];
  EXPECT_TRUE(atomic);
  EXPECT_FALSE(plain);
  ASSERT_TRUE(reserve);
  EXPECT_EQ(reserve->index, ~0ul);
  EXPECT_FALSE(huge);
  if (atomic) {
    EXPECT_EQ(atomic->index, 0ul);
    __free_page(atomic);
  }
  __free_page(reserve);
}

SELFTEST(page_alloc, fresh_pages_are_clean) {
  page *p = alloc_pages(gfp_kernel | gfp_zero | gfp_comp, 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(p->_mapcount, -1);
  EXPECT_TRUE(PageHead(p));
  EXPECT_EQ(compound_order(p), 2u);
  EXPECT_TRUE(compound_head(p + 3) == p);
  const u32 *w = (const u32 *)page_address(p);
  u32 any = 0;
  for (unsigned long i = 0; i < 4 * PAGE_SIZE / 4; i++) any |= w[i];
  EXPECT_EQ(any, 0u);
  compound_page_free(p);
  EXPECT_FALSE(PageTail(p + 1));
  EXPECT_EQ(__get_free_pages(gfp_kernel | gfp_nowarn, MAX_ORDER), 0ul);
}

// A zone whose fair batch ran out, when no other zone may serve the
// request, has its batch reset and serves it itself; a zeroed page taken
// from the per-CPU list is cleared like any other.
SELFTEST(page_alloc, fair_batch_reset_and_zeroed_single_pages) {
  zone *z = normal();
  for (zone &other : contig_page_data.node_zones)
    if (&other != z && other.managed_pages) SELFTEST_SKIP("another zone may serve the request");
  const long batch = (long)(z->watermark[WMARK_HIGH] - z->watermark[WMARK_LOW]);
  irq_save_guard g;
  page *dirty = alloc_page(gfp_kernel);
  ASSERT_TRUE(dirty);
  memset(page_address(dirty), 0xa5, PAGE_SIZE);
  __free_page(dirty);
  long global = global_page_state(NR_ALLOC_BATCH) - zone_page_state(z, NR_ALLOC_BATCH);
  z->flags |= 1ul << ZONE_FAIR_DEPLETED;
  page *p = alloc_page(gfp_kernel | gfp_zero);
  ASSERT_TRUE(p);
  EXPECT_FALSE(z->flags & (1ul << ZONE_FAIR_DEPLETED));
  EXPECT_EQ(zone_page_state(z, NR_ALLOC_BATCH), batch - 1);
  EXPECT_EQ(global_page_state(NR_ALLOC_BATCH), global + batch - 1);
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(p->index, 0ul);
  const u32 *w = (const u32 *)page_address(p);
  u32 any = 0;
  for (unsigned long i = 0; i < PAGE_SIZE / 4; i++) any |= w[i];
  EXPECT_EQ(any, 0u);
  __free_page(p);
}

// ---------------------------------------------------------------------------
// Exact and fragment allocations.

SELFTEST(page_alloc, reserved_area_is_poisoned_and_freed) {
  // Four pages made reserved as boot memory leaves them; the range given
  // covers only the middle two whole pages.
  page *p = alloc_pages(gfp_kernel, 2);
  ASSERT_TRUE(p);
  split_page(p, 2);
  u8 *base = (u8 *)page_address(p);
  memset(base, 0x11, 4 * PAGE_SIZE);
  for (int i = 0; i < 4; i++) {
    SetPageReserved(p + i);
    adjust_managed_page_count(p + i, -1);
  }
  unsigned long total = totalram_pages;
  unsigned long freed;
  bool middle_poisoned = true;
  {
    irq_save_guard g;  // nothing may take the freed pages before the look
    freed = free_reserved_area(base + 100, base + 4 * PAGE_SIZE - 100, 0xcc, "selftest");
    for (unsigned long i = PAGE_SIZE; i < 3 * PAGE_SIZE; i++) middle_poisoned &= base[i] == 0xcc;
  }
  EXPECT_EQ(freed, 2ul);
  EXPECT_EQ(totalram_pages, total + 2);
  EXPECT_TRUE(middle_poisoned);
  EXPECT_TRUE(PageReserved(p) && PageReserved(p + 3));
  EXPECT_FALSE(PageReserved(p + 1) || PageReserved(p + 2));
  EXPECT_EQ(base[PAGE_SIZE - 1], 0x11);
  EXPECT_EQ(base[3 * PAGE_SIZE], 0x11);
  // The ends go back too, without poison (-1).
  EXPECT_EQ(free_reserved_area(base, base + PAGE_SIZE, -1, nullptr), 1ul);
  EXPECT_EQ(free_reserved_area(base + 3 * PAGE_SIZE, base + 4 * PAGE_SIZE, -1, nullptr), 1ul);
  EXPECT_EQ(totalram_pages, total + 4);
  EXPECT_TRUE(free_lists_consistent(normal()));
}

SELFTEST(page_alloc, exact_allocations_keep_whole_pages) {
  void *a = alloc_pages_exact(12289, gfp_kernel);
  ASSERT_TRUE(a);
  page *p = virt_to_page(a);
  for (int i = 0; i < 4; i++) EXPECT_EQ(page_count(p + i), 1);
  free_pages_exact(a, 12289);
  void *b = alloc_pages_exact(8193, gfp_kernel);
  ASSERT_TRUE(b);
  page *q = virt_to_page(b);
  for (int i = 0; i < 3; i++) EXPECT_EQ(page_count(q + i), 1);
  EXPECT_EQ(page_count(q + 3), 0);
  free_pages_exact(b, 8193);
  EXPECT_TRUE(free_lists_consistent(normal()));
}

SELFTEST(page_alloc, fragments_come_from_the_end) {
  page_frag_cache nc = {};
  char *f1 = (char *)__alloc_page_frag(&nc, 2000, gfp_kernel);
  char *f2 = (char *)__alloc_page_frag(&nc, 2000, gfp_kernel);
  char *f3 = (char *)__alloc_page_frag(&nc, 2000, gfp_kernel);
  ASSERT_TRUE(f1 && f2 && f3);
  page *head = virt_to_head_page(f1);
  EXPECT_EQ(nc.size, 32768u);
  EXPECT_EQ((unsigned long)(f1 - (char *)nc.va), 30768ul);
  EXPECT_EQ((unsigned long)(f2 - (char *)nc.va), 28768ul);
  EXPECT_EQ((unsigned long)(f3 - (char *)nc.va), 26768ul);
  EXPECT_EQ(head->_count, 32768);
  EXPECT_EQ(nc.pagecnt_bias, 32765u);
  __free_page_frag(f1);
  __free_page_frag(f2);
  __free_page_frag(f3);
  // Used up with every fragment back: the same block again.
  void *block = nc.va;
  char *again = (char *)__alloc_page_frag(&nc, 28000, gfp_kernel);
  EXPECT_TRUE(again == (char *)block + 32768 - 28000);
  EXPECT_EQ(head->_count, 32768);
  // With a fragment still out, a new block.
  char *other = (char *)__alloc_page_frag(&nc, 8000, gfp_kernel);
  EXPECT_TRUE(other && nc.va != block);
  EXPECT_EQ(head->_count, 1);
  __free_page_frag(again);
  __free_page_frag(other);
  // The cache lets go of its block.
  page *last = virt_to_head_page(nc.va);
  if (__atomic_sub_fetch(&last->_count, nc.pagecnt_bias, __ATOMIC_ACQ_REL) == 0)
    pages_free_to_buddy(last, compound_order(last));
  EXPECT_TRUE(free_lists_consistent(normal()));
}

// ---------------------------------------------------------------------------
// Page checks.

SELFTEST(page_alloc, double_free_is_reported_and_contained) {
  zone *z = normal();
  // The contained pages are lost for good: not where every page counts.
  if (global_page_state(NR_FREE_PAGES) < 256) SELFTEST_SKIP("too few free pages to lose two for good");
  // Order 0 goes through the per-CPU list (straight to the buddy lists
  // when its high mark is 0); order 1 always goes to the buddy lists,
  // where the second free finds the page marked as a free head.
  static const unsigned orders[] = {0, 1};
  for (unsigned order : orders) {
    page *p = alloc_pages(gfp_kernel, order);
    ASSERT_TRUE(p);
    __free_pages(p, order);
    __free_pages(p, order);  // reported as bad: "nonzero _count"
    EXPECT_EQ(p->_count, -1);
    EXPECT_TRUE(free_lists_consistent(z));
    pcp_drain_local(z);
    EXPECT_TRUE(free_lists_consistent(z));
    // Handed out again, the page is refused and never reaches a caller.
    constexpr int N = 64;
    page *pages[N];
    bool seen = false;
    for (int i = 0; i < N; i++) {
      pages[i] = alloc_pages(gfp_kernel, order);
      seen |= pages[i] && p >= pages[i] && p < pages[i] + (1u << order);
    }
    for (page *q : pages)
      if (q) __free_pages(q, order);
    EXPECT_FALSE(seen);
    EXPECT_TRUE(free_lists_consistent(z));
  }
}

SELFTEST(page_alloc, mapped_page_freed_is_kept_out) {
  zone *z = normal();
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  p->_mapcount = 0;
  __free_page(p);  // "nonzero mapcount"
  EXPECT_EQ(p->_mapcount, -1);
  EXPECT_FALSE(on_any_free_list(z, p));
  page *q = alloc_pages(gfp_kernel, 1);
  ASSERT_TRUE(q);
  q[1].flags |= 1u << PG_lru;
  set_page_count(q, 1);
  __free_pages(q, 1);  // a bad tail keeps the whole block out
  EXPECT_FALSE(on_any_free_list(z, q));
  EXPECT_FALSE(on_any_free_list(z, q + 1));
  EXPECT_TRUE(free_lists_consistent(z));
}

// A block released at boot loses its reserved flags and counts and passes
// the free check on its way to the buddy lists; a bad page keeps the whole
// block out, and keeps its other flags for the report.
SELFTEST(page_alloc, boot_release_checks_every_page) {
  zone *z = normal();
  if (global_page_state(NR_FREE_PAGES) < 256) SELFTEST_SKIP("too few free pages to lose four for good");
  constexpr unsigned ORDER = 2, NR = 1u << ORDER;
  for (int bad_page = -1; bad_page < (int)NR; bad_page += 2) {
    page *p = alloc_pages(gfp_kernel, ORDER);
    ASSERT_TRUE(p);
    // As boot memory holds it: every page reserved, with a reference.
    for (unsigned i = 0; i < NR; i++) {
      SetPageReserved(p + i);
      set_page_count(p + i, 1);
    }
    if (bad_page >= 0) p[bad_page].flags |= 1u << PG_lru;
    u32 managed = z->managed_pages;
    pages_boot_release(p, page_to_pfn(p), ORDER);
    EXPECT_EQ(z->managed_pages, managed + NR);
    z->managed_pages = managed;  // the pages were counted when they were taken
    for (unsigned i = 0; i < NR; i++) {
      EXPECT_FALSE(PageReserved(p + i));
      EXPECT_EQ(p[i]._count, 0);
    }
    // Freed, the block may have merged with its buddy into a larger one.
    bool free = false;
    for (unsigned o = 0; o < MAX_ORDER; o++)
      free |= is_buddy_head(pfn_to_page(page_to_pfn(p) & ~((1ul << o) - 1)), o);
    EXPECT_EQ(free, bad_page < 0);
    if (bad_page >= 0) EXPECT_TRUE(page_flag_test(p + bad_page, PG_lru));
    EXPECT_TRUE(free_lists_consistent(z));
  }
}

namespace {

// Every buddy list in order, folded into one value.
u32 free_lists_hash(zone *z) {
  u32 h = 2166136261u;
  irq_save_guard g;
  for (int o = 0; o < MAX_ORDER; o++)
    for (int t = 0; t < MIGRATE_TYPES; t++) {
      list_head *head = &z->free_area[o].free_list[t];
      h = (h ^ (u32)(o * MIGRATE_TYPES + t + 1)) * 16777619u;
      for (list_head *pos = head->next; pos != head; pos = pos->next)
        h = (h ^ (u32)page_to_pfn(list_entry(pos, page, lru))) * 16777619u;
    }
  return h;
}

// A largest-order block taken from the buddy lists, made to look as boot
// memory holds it.
page *boot_like_block() {
  page *p = alloc_pages(gfp_kernel | gfp_movable, MAX_ORDER - 1);
  if (!p) return nullptr;
  for (unsigned long i = 0; i < (1ul << (MAX_ORDER - 1)); i++) {
    SetPageReserved(p + i);
    set_page_count(p + i, 1);
  }
  return p;
}

}  // namespace

// Boot memory hands a free, aligned block of the largest order over at once:
// the lists end as they would after its 32 runs merged one by one.
SELFTEST(page_alloc, boot_block_release_matches_its_runs) {
  zone *z = normal();
  page *p = boot_like_block();
  if (!p) SELFTEST_SKIP("no free block of the largest order");
  const unsigned long nr = 1ul << (MAX_ORDER - 1), pfn = page_to_pfn(p);
  u32 managed = z->managed_pages;
  for (unsigned long i = 0; i < nr; i += 32) pages_boot_release(p + i, pfn + i, 5);
  EXPECT_EQ(z->managed_pages, managed + nr);
  u32 by_runs = free_lists_hash(z);
  // The block went back to the head of its list: it is the one taken again.
  EXPECT_TRUE(boot_like_block() == p);
  pages_boot_release_block(p, pfn, 5);
  EXPECT_EQ(z->managed_pages, managed + 2 * nr);
  EXPECT_EQ(free_lists_hash(z), by_runs);
  z->managed_pages = managed;
  for (unsigned long i = 0; i < nr; i++) {
    EXPECT_FALSE(PageReserved(p + i));
    EXPECT_EQ(p[i]._count, 0);
  }
  EXPECT_TRUE(free_lists_consistent(z));

  // A bad page in the fourth run: that run stays out, every other is freed.
  if (global_page_state(NR_FREE_PAGES) < 2048) return;
  p = boot_like_block();
  ASSERT_TRUE(p);
  p[3 * 32 + 5].flags |= 1u << PG_lru;
  pages_boot_release_block(p, page_to_pfn(p), 5);
  EXPECT_EQ(z->managed_pages, managed + nr);
  z->managed_pages = managed;
  for (unsigned long i = 0; i < nr; i += 32) {
    bool free = false;
    for (unsigned o = 0; o < MAX_ORDER; o++)
      free |= is_buddy_head(pfn_to_page((pfn + i) & ~((1ul << o) - 1)), o);
    EXPECT_EQ(free, i != 3 * 32);
  }
  EXPECT_TRUE(free_lists_consistent(z));
}

namespace {

// What a free leaves in a page record, list link included.
struct page_fields {
  u32 flags;
  address_space *mapping;
  unsigned long index;
  s32 mapcount, count;
  list_head *next, *prev;
  unsigned long private_data;
  bool operator==(const page_fields &o) const {
    return flags == o.flags && mapping == o.mapping && index == o.index && mapcount == o.mapcount &&
           count == o.count && next == o.next && prev == o.prev && private_data == o.private_data;
  }
};
page_fields fields_of(const page *p) {
  return {p->flags, p->mapping, p->index, p->_mapcount, p->_count, p->lru.next, p->lru.prev, p->private_data};
}

}  // namespace

// A single frame of boot memory, released while its zone has only the boot
// per-CPU set (empty, high mark 0, batch 1), ends as __free_pages through
// that set leaves it. In two blocks of four, the first two pages of one
// are freed the usual way and those of the other by the boot release: the
// first pages must look alike (neither merges, the second page still
// taken), and so must the second ones, which merge into the first; the set
// stays empty.
SELFTEST(page_alloc, boot_single_frames_free_as_through_the_boot_set) {
  zone *z = normal();
  page *a = alloc_pages(gfp_kernel | gfp_movable, 2), *b = alloc_pages(gfp_kernel | gfp_movable, 2);
  if (!a || !b) {
    if (a) __free_pages(a, 2);
    if (b) __free_pages(b, 2);
    SELFTEST_SKIP("no two free blocks of four pages");
  }
  for (int i = 0; i < 4; i++) {
    SetPageReserved(a + i);
    SetPageReserved(b + i);
    set_page_count(a + i, 1);
    set_page_count(b + i, 1);
  }
  pcp_set boot_like = {.count = 0, .high = 0, .batch = 1, .lists = {}};
  for (list_head &l : boot_like.lists) INIT_LIST_HEAD(&l);
  u32 managed = z->managed_pages;
  page_fields usual[2], boot[2];
  {
    irq_save_guard g;  // nothing else may use the swapped-in set
    pcp_set *own = z->pageset;
    z->pageset = &boot_like;
    for (int i = 0; i < 2; i++) {
      ClearPageReserved(a + i);
      __free_pages(a + i, 0);
      usual[i] = fields_of(a + i);
    }
    for (int i = 0; i < 2; i++) {
      pages_boot_release(b + i, page_to_pfn(b + i), 0);
      boot[i] = fields_of(b + i);
    }
    z->pageset = own;
  }
  EXPECT_EQ(z->managed_pages, managed + 2);
  z->managed_pages = managed;
  for (int i = 0; i < 2; i++) {
    if (!(usual[i] == boot[i]))
      printk("# page %d: flags %x/%x index %lu/%lu mapcount %d/%d link %p %p/%p %p\n", i, usual[i].flags,
             boot[i].flags, usual[i].index, boot[i].index, usual[i].mapcount, boot[i].mapcount, usual[i].next,
             usual[i].prev, boot[i].next, boot[i].prev);
    EXPECT_TRUE(usual[i] == boot[i]);
  }
  EXPECT_EQ(boot_like.count, 0u);
  for (list_head &l : boot_like.lists) EXPECT_TRUE(list_empty(&l));
  for (int i = 2; i < 4; i++) {
    ClearPageReserved(a + i);
    ClearPageReserved(b + i);
    __free_pages(a + i, 0);
    __free_pages(b + i, 0);
  }
  EXPECT_TRUE(free_lists_consistent(z));
}

// A flag the free check does not look at is cleared on the way, as the
// check clears it, whether the block goes at once or run by run; a
// mapping or map count anywhere in the block keeps that page's run out.
SELFTEST(page_alloc, boot_block_release_clears_unchecked_flags) {
  zone *z = normal();
  // A single run: the same outcome as a block's.
  page *p = alloc_pages(gfp_kernel, 5);
  if (!p) SELFTEST_SKIP("no free run of 32 pages");
  for (unsigned i = 0; i < 32; i++) {
    SetPageReserved(p + i);
    set_page_count(p + i, 1);
  }
  p[7].flags |= 1u << PG_referenced;
  u32 managed = z->managed_pages;
  pages_boot_release(p, page_to_pfn(p), 5);
  EXPECT_EQ(z->managed_pages, managed + 32);
  z->managed_pages = managed;
  EXPECT_EQ(p[7].flags & PAGE_FLAGS_MASK, 0u);
  bool free = false;
  for (unsigned o = 5; o < MAX_ORDER; o++) free |= is_buddy_head(pfn_to_page(page_to_pfn(p) & ~((1ul << o) - 1)), o);
  EXPECT_TRUE(free);
  EXPECT_TRUE(free_lists_consistent(z));

  // Whole blocks, the odd page at each of the eight places of the release's
  // round; the cases that lose a run for good come last, since a small
  // board has few blocks of the largest order to lose.
  const unsigned long nr = 1ul << (MAX_ORDER - 1);
  static const struct {
    unsigned long at;  // the page given the odd state
    int what;          // 0 referenced flag, 1 dirty flag, 2 a mapping, 3 a map count
    bool freed;
  } cases[] = {{200, 0, true}, {0, 1, true}, {nr - 1, 0, true}, {65, 0, true},  {130, 1, true},  {259, 0, true},
               {388, 1, true}, {517, 0, true}, {646, 1, true},  {33, 2, false}, {1000, 3, false}};
  for (const auto &c : cases) {
    if (!c.freed && global_page_state(NR_FREE_PAGES) < 2048) SELFTEST_SKIP("too few free pages to lose a run for good");
    p = boot_like_block();
    if (!p) SELFTEST_SKIP("no free block of the largest order");
    const unsigned long pfn = page_to_pfn(p);
    page *odd = p + c.at;
    if (c.what == 0) odd->flags |= 1u << PG_referenced;
    if (c.what == 1) odd->flags |= 1u << PG_dirty;
    if (c.what == 2) odd->mapping = (address_space *)(uintptr_t)0x80001000u;
    if (c.what == 3) odd->_mapcount = 0;
    managed = z->managed_pages;
    pages_boot_release_block(p, pfn, 5);
    EXPECT_EQ(z->managed_pages, managed + nr);
    z->managed_pages = managed;
    const unsigned long odd_run = c.at & ~31ul;
    for (unsigned long i = 0; i < nr; i++) {
      EXPECT_FALSE(PageReserved(p + i));
      EXPECT_EQ(p[i]._count, 0);
      // Freed pages hold nothing but their zone bit.
      if (c.freed || i - odd_run >= 32) EXPECT_EQ(p[i].flags & PAGE_FLAGS_MASK, 0u);
    }
    if (c.freed) {
      EXPECT_TRUE(is_buddy_head(p, MAX_ORDER - 1));
    } else {
      for (unsigned long i = 0; i < nr; i += 32) {
        free = false;
        for (unsigned o = 0; o < MAX_ORDER; o++) free |= is_buddy_head(pfn_to_page((pfn + i) & ~((1ul << o) - 1)), o);
        EXPECT_EQ(free, i != odd_run);
      }
      if (c.what == 2) odd->mapping = nullptr;  // the run is out for good; leave no stray pointer
    }
    EXPECT_TRUE(free_lists_consistent(z));
  }
}

SELFTEST(page_alloc, counters_and_names) {
  EXPECT_STREQ(vmstat_names[NR_FREE_PAGES], "nr_free_pages");
  EXPECT_STREQ(vmstat_names[NR_PAGES_SCANNED], "nr_pages_scanned");
  EXPECT_STREQ(vmstat_names[NR_FREE_CMA_PAGES], "nr_free_cma");
  long sum = 0;
  zone *z;
  for_each_zone(z) sum += zone_page_state(z, NR_FREE_PAGES);
  EXPECT_EQ(sum, global_page_state(NR_FREE_PAGES));
  EXPECT_STREQ(pageflag_names[PG_mlocked], "mlocked");
  EXPECT_EQ(gfp_zone(gfp_movable | gfp_highmem), (int)ZONE_MOVABLE);
  EXPECT_EQ(gfp_zone(gfp_movable), (int)ZONE_NORMAL);
  EXPECT_EQ(gfpflags_to_migratetype(gfp_movable), page_group_by_mobility_disabled ? 0 : 1);
}

// ---------------------------------------------------------------------------
// Memory initialisation.

SELFTEST(page_alloc, zone_records_match_frames) {
  zone *z = normal();
  zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
  unsigned long start = z->zone_start_pfn, end = start + z->spanned_pages;
  EXPECT_TRUE(pfn_to_page(start) == mem_map + start);
  for (unsigned long pfn = start; pfn < end; pfn += 997) EXPECT_EQ(page_zonenum(pfn_to_page(pfn)), (int)ZONE_NORMAL);
  // With movablecore= or kernelcore= the top of memory is the movable
  // zone, and the zone list tries it first.
  zoneref *refs = contig_page_data.node_zonelist._zonerefs;
  if (movable->present_pages) {
    EXPECT_EQ(movable->zone_start_pfn, end);
    for (unsigned long pfn = end; pfn < end + movable->spanned_pages; pfn += 997)
      EXPECT_EQ(page_zonenum(pfn_to_page(pfn)), (int)ZONE_MOVABLE);
    EXPECT_EQ(refs[0].zone, movable);
    EXPECT_EQ(refs[1].zone, z);
    refs++;
  } else {
    EXPECT_EQ(refs[0].zone, z);
  }
  EXPECT_TRUE(refs[1].zone == nullptr);
  EXPECT_EQ(contig_page_data.node_present_pages, z->present_pages + movable->present_pages);
  // The image and boot allocations stay reserved.
  EXPECT_TRUE(PageReserved(virt_to_page(_text)));
  EXPECT_TRUE(PageReserved(virt_to_page(mem_map)));
  // The frames that hold the page records themselves are never freed or
  // used for anything else: their records are still as the zones' set-up
  // wrote them, eight to a round, each with its own empty link.
  page *const first = virt_to_page(mem_map + start), *const last = virt_to_page(mem_map + end - 1);
  EXPECT_TRUE(last - first >= 15);
  int bad = 0;
  for (page *p = first; p <= last; p++) {
    bad += (p->flags & PAGE_FLAGS_MASK) != 1u << PG_reserved || page_zonenum(p) != (int)ZONE_NORMAL;
    bad += p->mapping != nullptr || p->index != 0 || p->_mapcount != -1 || p->_count != 1;
    bad += p->lru.next != &p->lru || p->lru.prev != &p->lru || p->private_data != 0;
  }
  EXPECT_EQ(bad, 0);
}

SELFTEST(page_alloc, wait_table_sizes) {
  static const struct {
    unsigned long pages;
    u32 entries, bits;
  } cases[] = {{10000, 64, 6}, {500, 4, 2}, {2000000, 4096, 12}};
  for (const auto &c : cases) {
    zone z = {};
    ASSERT_TRUE(zone_wait_table_setup(&z, c.pages) == 0);
    EXPECT_EQ(z.wait_table_hash_nr_entries, c.entries);
    EXPECT_EQ(z.wait_table_bits, c.bits);
    vfree(z.wait_table);
  }
}

SELFTEST(page_alloc, hash_table_size_from_kernel_pages) {
  unsigned long saved = nr_kernel_pages;
  nr_kernel_pages = 4096;  // 16 MiB
  unsigned shift = 0, mask = 0;
  void *t = large_hash_table_alloc("selftest", 8, 0, 13, 0, &shift, &mask, 0, 0);
  nr_kernel_pages = saved;
  ASSERT_TRUE(t);
  EXPECT_EQ(shift, 11u);
  EXPECT_EQ(mask, 2047u);
  free_pages_exact(t, 16384);
}

// ---------------------------------------------------------------------------
// Boot memory regions, on tables of their own for the length of a case.

namespace {

memblock_region_rec scratch_mem[INIT_MEMBLOCK_REGIONS], scratch_res[INIT_MEMBLOCK_REGIONS];

// Boot memory regions on tables of their own for the length of a case.
struct memblock_scratch {
  memblock_state saved;
  memblock_scratch() {
    saved = memblock;
    memset(scratch_mem, 0, sizeof scratch_mem);
    memset(scratch_res, 0, sizeof scratch_res);
    scratch_mem[0].node = scratch_res[0].node = MAX_NUMNODES;
    memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, scratch_mem, "memory"};
    memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, scratch_res, "reserved"};
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
  }
  ~memblock_scratch() { memblock = saved; }
  memblock_scratch(const memblock_scratch &) = delete;
  memblock_scratch &operator=(const memblock_scratch &) = delete;
};

}  // namespace

SELFTEST(boot_mem, memblock_adds_merge_and_split) {
  memblock_scratch scratch;
  memblock_region_array *m = &memblock.memory;
  EXPECT_EQ(memblock_add(0x1000, 0x2000), 0);
  EXPECT_EQ(memblock_add(0x2000, 0x3000), 0);
  EXPECT_EQ(m->count, 1u);
  EXPECT_EQ(m->regions[0].base, 0x1000u);
  EXPECT_EQ(m->regions[0].size, 0x4000u);
  EXPECT_EQ(m->total_size, 0x4000u);
  EXPECT_EQ(memblock_add(0x1000, 0x4000), 0);  // already there
  EXPECT_EQ(m->count, 1u);
  EXPECT_EQ(m->total_size, 0x4000u);
  EXPECT_EQ(memblock_add_node_range(0x5000, 0x1000, 0), 0);  // touching, other node
  EXPECT_EQ(m->count, 2u);
  EXPECT_EQ(memblock_remove_memory_range(0x2000, 0x1000), 0);
  EXPECT_EQ(m->count, 3u);
  EXPECT_EQ(m->regions[0].size, 0x1000u);
  EXPECT_EQ(m->regions[1].base, 0x3000u);
  EXPECT_EQ(memblock_remove_memory_range(0, 0x10000), 0);
  EXPECT_EQ(m->count, 1u);
  EXPECT_EQ(m->regions[0].size, 0u);
  EXPECT_EQ(m->regions[0].node, MAX_NUMNODES);
  // Sizes that would wrap are clamped; at the very top nothing remains.
  EXPECT_EQ(memblock_add(0xfffff000u, 0x10000), 0);
  EXPECT_EQ(m->regions[0].size, 0xfffu);
  EXPECT_EQ(memblock_add(0xffffffffu, 0x100), 0);
  EXPECT_EQ(m->count, 1u);
}

SELFTEST(boot_mem, memblock_full_array_cannot_grow_yet) {
  memblock_scratch scratch;
  int ret = 0;
  for (u32 i = 0; i < INIT_MEMBLOCK_REGIONS && !ret; i++) ret = memblock_add(0x100000 + i * 0x2000, 0x1000);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(memblock.memory.count, INIT_MEMBLOCK_REGIONS);
  // The 129th: growing is not allowed yet.
  EXPECT_EQ(memblock_add(0x100000 + 128 * 0x2000, 0x1000), -12);
  EXPECT_EQ(memblock.memory.count, INIT_MEMBLOCK_REGIONS);
}

SELFTEST(boot_mem, memblock_allocates_top_down_above_first_page) {
  memblock_scratch scratch;
  EXPECT_EQ(memblock_add(0, 0x100000), 0);
  EXPECT_EQ(memblock_reserve(0xf0000, 0x10000), 0);
  EXPECT_EQ(memblock_find_free_top_down(0x1000, 0x1000, 0, 0, NUMA_NO_NODE, 0), 0xef000u);
  memblock_limit_set(0x80000);
  EXPECT_EQ(memblock_alloc_in_range(0x800, 0x100, 0, 0, 0), 0x7f800u);
  EXPECT_TRUE(memblock_addr_is_reserved(0x7f800));
  EXPECT_TRUE(memblock_range_is_reserved(0x7f000, 0x1000));
  EXPECT_FALSE(memblock_addr_is_reserved(0x7f7ff));
  EXPECT_EQ(memblock_find_free_top_down(0x2000, 0x1000, 0, 0x3000, NUMA_NO_NODE, 0), 0x1000u);
  EXPECT_EQ(memblock_find_free_top_down(0x3000, 0x1000, 0, 0x3000, NUMA_NO_NODE, 0), 0u);
  EXPECT_EQ(memblock_ram_end(), 0x100000u);
  EXPECT_EQ(memblock_memory_below_pfn(0x10), 0x10000u);
  int i;
  unsigned long sp, ep;
  int nid, n = 0;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &sp, &ep, &nid) n++;
  EXPECT_EQ(n, 1);
}

namespace {

// A bootmem record of its own over the pages of a block taken from the
// page allocator; boot memory allocates only while slab is not ready.
struct bootmem_scratch {
  bootmem_node_rec saved;
  page *block;
  unsigned long first_pfn;
  slab_states saved_state;
  unsigned long irqflags;

  explicit bootmem_scratch(page *b) : block(b) {
    local_irq_save(irqflags);
    bootmem_node_rec *rec = &bootmem_node_data[0];
    saved = *rec;
    first_pfn = page_to_pfn(b);
    // Frame 0 of the block holds the bitmap, all 64 frames start reserved;
    // the record stays where it is on the node list.
    rec->node_bootmem_map = (unsigned long *)page_address(b);
    rec->node_min_pfn = first_pfn;
    rec->node_low_pfn = first_pfn + 64;
    rec->hint_idx = 0;
    rec->last_end_off = 0;
    memset(rec->node_bootmem_map, 0xff, 8);
    saved_state = slab_state;
    slab_state = SLAB_DOWN;
  }
  ~bootmem_scratch() {
    slab_state = saved_state;
    bootmem_node_data[0] = saved;
    local_irq_restore(irqflags);
  }
  bool reserved(unsigned long pfn) {
    unsigned long idx = pfn - first_pfn;
    return (bootmem_node_data[0].node_bootmem_map[idx / 32] >> (idx % 32)) & 1;
  }
  unsigned long phys(unsigned long frame) { return PFN_PHYS(first_pfn + frame); }
  void reset_hint() {
    bootmem_node_data[0].hint_idx = 0;
    bootmem_node_data[0].last_end_off = 0;
  }
  bootmem_scratch(const bootmem_scratch &) = delete;
  bootmem_scratch &operator=(const bootmem_scratch &) = delete;
};

}  // namespace

SELFTEST(boot_mem, bootmem_marks_whole_frames) {
  page *b = alloc_pages(gfp_kernel, 6);
  // Late in a full run the smallest board may have no 256 KiB block left.
  if (!b) SELFTEST_SKIP("no free block of 64 pages");
  bool freed_inner, reserved_outer, exclusive_refused, exclusive_undone, across_words = true;
  {
    bootmem_scratch s(b);
    bootmem_free_range(s.phys(8), 8 * PAGE_SIZE);
    bootmem_free_range(s.phys(1) + 0x800, 0x3800);  // frames 2, 3, 4
    freed_inner = s.reserved(s.first_pfn + 1) && !s.reserved(s.first_pfn + 2) && !s.reserved(s.first_pfn + 4) &&
                  s.reserved(s.first_pfn + 5);
    (void)bootmem_reserve_range(s.phys(1) + 0x800, 0x3800, 0);  // frames 1 to 4
    reserved_outer = s.reserved(s.first_pfn + 2) && s.reserved(s.first_pfn + 4) && !s.reserved(s.first_pfn + 8);
    // An exclusive reservation whose last frame is taken changes nothing.
    (void)bootmem_reserve_range(s.phys(15), PAGE_SIZE, 0);
    exclusive_refused = bootmem_reserve_range(s.phys(12), 4 * PAGE_SIZE, BOOTMEM_EXCLUSIVE) == -16;
    exclusive_undone = !s.reserved(s.first_pfn + 12) && !s.reserved(s.first_pfn + 14) && s.reserved(s.first_pfn + 15);
    // Across the bitmap's first word into its second, then the whole second.
    bootmem_free_range(s.phys(20), 30 * PAGE_SIZE);
    for (unsigned long f = 16; f < 64; f++) across_words &= s.reserved(s.first_pfn + f) == (f < 20 || f >= 50);
    bootmem_free_range(s.phys(50), 14 * PAGE_SIZE);
    for (unsigned long f = 20; f < 64; f++) across_words &= !s.reserved(s.first_pfn + f);
  }
  __free_pages(b, 6);
  EXPECT_TRUE(across_words);
  EXPECT_TRUE(freed_inner);
  EXPECT_TRUE(reserved_outer);
  EXPECT_TRUE(exclusive_refused);
  EXPECT_TRUE(exclusive_undone);
}

SELFTEST(boot_mem, bootmem_packs_small_allocations) {
  page *b = alloc_pages(gfp_kernel, 6);
  // Late in a full run the smallest board may have no 256 KiB block left.
  if (!b) SELFTEST_SKIP("no free block of 64 pages");
  char *x, *y, *z;
  unsigned long base;
  bool goal_ignored;
  {
    bootmem_scratch s(b);
    bootmem_free_range(s.phys(1), 63 * PAGE_SIZE);
    base = (unsigned long)(uintptr_t)__va(s.phys(1));
    x = (char *)bootmem_alloc_try(100, 32, 0);
    y = (char *)bootmem_alloc_try(100, 32, 0);
    // A goal above the node is ignored.
    z = (char *)bootmem_alloc_try(5000, PAGE_SIZE, 0xffff0000ul);
    goal_ignored = z && (unsigned long)(uintptr_t)z >= base;
  }
  __free_pages(b, 6);
  EXPECT_EQ((unsigned long)(uintptr_t)x, base);
  EXPECT_EQ((unsigned long)(uintptr_t)y, base + 128);
  EXPECT_TRUE(goal_ignored);
  EXPECT_EQ((unsigned long)(uintptr_t)z, base + PAGE_SIZE);
}

// An allocation comes cleared unless its caller fills it itself.
SELFTEST(boot_mem, bootmem_clears_unless_asked_not_to) {
  page *b = alloc_pages(gfp_kernel, 6);
  // Late in a full run the smallest board may have no 256 KiB block left.
  if (!b) SELFTEST_SKIP("no free block of 64 pages");
  bool both = false, cleared = true, kept = true;
  {
    bootmem_scratch s(b);
    bootmem_free_range(s.phys(1), 63 * PAGE_SIZE);
    memset(__va(s.phys(1)), 0xa5, 2 * PAGE_SIZE);
    const unsigned char *x = (const unsigned char *)bootmem_alloc_try(PAGE_SIZE, PAGE_SIZE, 0);
    const unsigned char *y = (const unsigned char *)bootmem_alloc_uncleared_try(PAGE_SIZE, PAGE_SIZE, 0);
    both = x == __va(s.phys(1)) && y == __va(s.phys(2));
    for (unsigned long i = 0; both && i < PAGE_SIZE; i++) {
      cleared &= x[i] == 0;
      kept &= y[i] == 0xa5;
    }
  }
  __free_pages(b, 6);
  EXPECT_TRUE(both);
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(kept);
}

// Between the page-table set-up and the copy of the memory-block
// reservations, boot memory must keep clear of those reservations itself.
SELFTEST(boot_mem, allocation_avoids_uncopied_reservations) {
  page *b = alloc_pages(gfp_kernel, 6);
  // Late in a full run the smallest board may have no 256 KiB block left.
  if (!b) SELFTEST_SKIP("no free block of 64 pages");
  bool saved = bootmem_memblock_reservations_copied;
  unsigned long base, at_reserved, after_copy;
  int reserved_ok;
  {
    bootmem_scratch s(b);
    bootmem_free_range(s.phys(1), 63 * PAGE_SIZE);
    base = (unsigned long)(uintptr_t)__va(s.phys(1));
    // A reservation right where the next allocation would go.
    reserved_ok = memblock_reserve(s.phys(1), 2 * PAGE_SIZE);
    bootmem_memblock_reservations_copied = false;
    at_reserved = (unsigned long)(uintptr_t)bootmem_alloc_try(100, 32, 0);
    // Once the reservations are copied the bitmap alone decides; frames
    // 1 and 2 are free in it, so the first fit is frame 1 again.
    bootmem_memblock_reservations_copied = true;
    s.reset_hint();
    after_copy = (unsigned long)(uintptr_t)bootmem_alloc_try(100, 32, 0);
    bootmem_memblock_reservations_copied = saved;
    (void)memblock_free(s.phys(1), 2 * PAGE_SIZE);
  }
  __free_pages(b, 6);
  EXPECT_EQ(reserved_ok, 0);
  EXPECT_EQ(at_reserved, base + 2 * PAGE_SIZE);
  EXPECT_EQ(after_copy, base);
}

SELFTEST(boot_mem, command_line_copies) {
  ASSERT_TRUE(saved_cmdline && initcall_cmdline && static_cmdline);
  EXPECT_STREQ(saved_cmdline, boot_cmdline);
  size_t len = strlen(boot_cmdline) + 1;
  // Packed into the same page, 32-byte aligned, one after the other.
  EXPECT_EQ((unsigned long)(initcall_cmdline - saved_cmdline), (unsigned long)ALIGN(len, 32ul));
  EXPECT_EQ((uintptr_t)saved_cmdline % 32, 0u);
}

// ---------------------------------------------------------------------------
// Per-CPU areas.

SELFTEST(percpu, sizes_and_alignment) {
  EXPECT_TRUE(__alloc_percpu(32769, 4) == nullptr);
  EXPECT_TRUE(__alloc_percpu(16, 8192) == nullptr);
  char *a = (char *)__alloc_percpu(4, 4);
  char *b = (char *)__alloc_percpu(1, 1);
  char *c = (char *)__alloc_percpu(8, 8);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((uintptr_t)a % 4, 0u);
  EXPECT_EQ((uintptr_t)b % 2, 0u);  // a 1-byte area is 2 bytes
  EXPECT_EQ((uintptr_t)c % 8, 0u);
  EXPECT_TRUE(b + 2 <= a || b >= a + 4);
  EXPECT_TRUE(c + 8 <= b || c >= b + 2);
  EXPECT_EQ(*(u32 *)a, 0u);
  memset(c, 0xff, 8);
  free_percpu(c);
  char *d = (char *)__alloc_percpu(8, 8);
  ASSERT_TRUE(d);
  EXPECT_EQ(*(u32 *)d | *(u32 *)(d + 4), 0u);  // zeroed again
  free_percpu(a);
  free_percpu(b);
  free_percpu(d);
  free_percpu(nullptr);
}

SELFTEST(percpu, chunks_come_and_go) {
  (void)pcpu_async_enable();
  pcpu_balance_work();
  long free_before = global_page_state(NR_FREE_PAGES);
  void *x = __alloc_percpu(32768, 4);
  void *y = __alloc_percpu(32768, 4);
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(x != y);
  EXPECT_EQ((uintptr_t)x % PAGE_SIZE, 0u);
  EXPECT_TRUE(global_page_state(NR_FREE_PAGES) <= free_before - 16);
  free_percpu(x);
  EXPECT_FALSE(pcpu_balance_pending());  // the only free chunk
  free_percpu(y);
  EXPECT_TRUE(pcpu_balance_pending());  // a second one: one of them goes
  long before_balance = global_page_state(NR_FREE_PAGES);
  pcpu_balance_work();
  EXPECT_TRUE(global_page_state(NR_FREE_PAGES) >= before_balance + 8);
  // An atomic request never creates a chunk; the balance work does.
  void *z = __alloc_percpu(32768, 4);
  ASSERT_TRUE(z);
  EXPECT_TRUE(__alloc_percpu_gfp(32768, 4, gfp_atomic) == nullptr);
  EXPECT_TRUE(pcpu_balance_pending());
  long before_create = global_page_state(NR_FREE_PAGES);
  pcpu_balance_work();
  EXPECT_TRUE(global_page_state(NR_FREE_PAGES) <= before_create - 8);
  void *w = __alloc_percpu_gfp(32768, 4, gfp_atomic);
  EXPECT_TRUE(w != nullptr);
  free_percpu(z);
  free_percpu(w);
  pcpu_balance_work();
}

SELFTEST(percpu, requests_search_the_slots_in_order) {
  // A chunk left with 64 bytes sits in a low slot, far below the first
  // chunk's: a small request must be served from it, and an atomic one
  // (which never makes a chunk) too, even with every slot between them
  // empty.
  (void)pcpu_async_enable();
  pcpu_balance_work();
  char *big = (char *)__alloc_percpu(32768 - 64, 4);
  ASSERT_TRUE(big);
  char *a = (char *)__alloc_percpu_gfp(16, 4, gfp_atomic);
  char *b = (char *)__alloc_percpu(16, 4);
  EXPECT_TRUE(a >= big && a < big + 32768);
  EXPECT_TRUE(b >= big && b < big + 32768);
  EXPECT_TRUE(a != b);
  free_percpu(a);
  free_percpu(b);
  free_percpu(big);
  pcpu_balance_work();
}

// ---------------------------------------------------------------------------
// Cost of a single-page allocation and free from the per-CPU lists, in
// emulated instructions (Count ticks once per two).

SELFTEST(mm_bench, page_alloc_free) {
  constexpr u32 N = 4096;
  page *warm = alloc_page(gfp_kernel);
  ASSERT_TRUE(warm);
  __free_page(warm);
  irq_save_guard g;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) {
    page *p = alloc_page(gfp_kernel);
    __free_page(p);
  }
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  u32 per_pair = ticks * 2 / N;
  printk("page_alloc_free %u instructions\n", per_pair);
  EXPECT_TRUE(per_pair > 0);
}
