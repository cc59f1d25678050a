// The LRU lists and page vectors, the page-list shrinker's decisions over
// a small test mapping (clean pages go, dirty, locked, mapped and
// write-back pages stay), shadow entries and refault activation, the
// tree-node count that weighs shadows apart from pages with the list of
// shadow-only nodes and its shrinker, direct reclaim and kswapd freeing
// clean cache pages, and the out-of-memory score with its adjustment.
// Every case uses at most a hundred pages and a few hundred KiB of tree
// nodes.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/delay.h>
#include <veska/fs.h>
#include <veska/irqflags.h>
#include <veska/list_lru.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/pagemap.h>
#include <veska/notifier.h>
#include <veska/oom.h>
#include <veska/radix-tree.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/mmzone.h>
#include <veska/selftest.h>
#include <veska/shrinker.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/uio.h>
#include <mips/mipsregs.h>
#include "bench_window.h"

namespace {

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

page *file_page() {
  page *p = alloc_page(gfp_kernel);
  if (p) page_flag_clear(p, PG_swapbacked);
  return p;
}

// A page cache of its own: pages in a tree, each holding the cache's
// reference, on the LRU as file pages.
struct test_mapping {
  address_space as;
  page *pages[32];
  int n;
};

void mapping_init(test_mapping *t) {
  memset(t, 0, sizeof *t);
  address_space_init_once(&t->as);
  t->as.a_ops = &empty_aops;
}

// n clean, up-to-date pages at indexes 0..n-1, drained onto the inactive
// file list; false when memory ran out.
bool mapping_fill(test_mapping *t, int n) {
  for (int i = 0; i < n; i++) {
    page *p = file_page();
    if (!p) return false;
    p->mapping = &t->as;
    p->index = (unsigned long)i;
    page_flag_set(p, PG_uptodate);
    if (radix_tree_insert(&t->as.page_tree, p->index, p)) {
      p->mapping = nullptr;
      __free_page(p);
      return false;
    }
    t->as.nrpages++;
    mod_zone_page_state(page_zone(p), NR_FILE_PAGES, 1);
    lru_cache_add_file(p);
    // The allocation's reference becomes the cache's.
    t->pages[t->n++] = p;
  }
  lru_add_drain_local();
  return true;
}

bool slot_is_shadow(test_mapping *t, unsigned long index) {
  void *e = radix_tree_lookup(&t->as.page_tree, index);
  return e && ((uintptr_t)e & 2);
}

bool slot_is_page(test_mapping *t, int i) { return radix_tree_lookup(&t->as.page_tree, (unsigned long)i) == t->pages[i]; }

// Drops whatever the test left: pages still cached (on the LRU or in the
// caller's isolated hands) and shadow entries.
void mapping_teardown(test_mapping *t) {
  lru_add_drain_local();
  for (int i = 0; i < t->n; i++) {
    void *e = radix_tree_lookup(&t->as.page_tree, (unsigned long)i);
    if (!e) continue;
    // A shadow weighs more than one in its node's count, and the node may
    // be listed for the shrinker: only the page cache's own clearing
    // keeps both right.
    if (radix_tree_exceptional_entry(e)) {
      shadow_entry_clear(&t->as, (unsigned long)i, e);
      continue;
    }
    (void)radix_tree_delete(&t->as.page_tree, (unsigned long)i);
    page *p = (page *)e;
    if (PageLRU(p) && !lru_isolate_page(p)) put_page(p);
    p->flags &= ~(1u << PG_dirty | 1u << PG_locked | 1u << PG_writeback | 1u << PG_reclaim | 1u << PG_referenced);
    page_mapcount_reset(p);
    p->mapping = nullptr;
    mod_zone_page_state(page_zone(p), NR_FILE_PAGES, -1);
    put_page(p);
  }
}

}  // namespace

SELFTEST(lru, two_accesses_promote_and_vectors_drain) {
  zone *z = normal();
  lru_add_drain_local();
  long inactive = zone_page_state(z, NR_INACTIVE_FILE), active = zone_page_state(z, NR_ACTIVE_FILE);
  page *p = file_page(), *q = file_page();
  ASSERT_TRUE(p && q);

  // Queued, not yet listed: the vector holds a reference of its own.
  lru_cache_add_file(p);
  EXPECT_FALSE(PageLRU(p));
  EXPECT_EQ(page_count(p), 2);
  // Two accesses while still queued land it on the active list.
  mark_page_accessed(p);
  EXPECT_TRUE(PageReferenced(p));
  mark_page_accessed(p);
  EXPECT_FALSE(PageReferenced(p));
  lru_add_drain_local();
  EXPECT_TRUE(PageLRU(p) && PageActive(p));
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(zone_page_state(z, NR_ACTIVE_FILE), active + 1);

  // Listed first: one access references it, the second activates it and
  // counts as an activation for working-set detection.
  lru_cache_add_file(q);
  lru_add_drain_local();
  EXPECT_TRUE(PageLRU(q) && !PageActive(q));
  EXPECT_EQ(zone_page_state(z, NR_INACTIVE_FILE), inactive + 1);
  mark_page_accessed(q);
  EXPECT_TRUE(PageReferenced(q) && !PageActive(q));
  u32 age = z->inactive_age;
  mark_page_accessed(q);
  EXPECT_TRUE(PageActive(q) && !PageReferenced(q));
  EXPECT_EQ(z->inactive_age, age + 1);
  EXPECT_EQ(zone_page_state(z, NR_INACTIVE_FILE), inactive);

  // Deactivating a clean page puts it at the tail of the inactive list; a
  // dirty one is marked to be reclaimed once written.
  page_flag_set(q, PG_dirty);
  for (int i = 0; i < 2; i++) lru_deactivate_clean_page(i ? p : q);
  lru_add_drain_local();
  EXPECT_TRUE(!PageActive(p) && !PageActive(q));
  EXPECT_TRUE(PageReclaim(q) && !PageReclaim(p));
  EXPECT_EQ(list_last_entry(&z->lruvec.lists[LRU_INACTIVE_FILE], page, lru), p);
  page_flag_clear(q, PG_dirty);
  page_flag_clear(q, PG_reclaim);

  // The last reference takes the page off its list first.
  put_page(p);
  put_page(q);
  EXPECT_EQ(zone_page_state(z, NR_INACTIVE_FILE), inactive);
  EXPECT_EQ(zone_page_state(z, NR_ACTIVE_FILE), active);
}

// The drain drops the vector's references while it lists the pages: a
// page whose last reference that was leaves its list again and goes back
// to the allocator; the others stay listed in their order, and every page
// counts as scanned.
SELFTEST(lru, drain_frees_a_page_only_the_vector_held) {
  zone *z = normal();
  lru_add_drain_local();
  long inactive = zone_page_state(z, NR_INACTIVE_FILE);
  u32 scanned = z->lruvec.recent_scanned[1];
  page *p = file_page(), *gone = file_page(), *q = file_page();
  ASSERT_TRUE(p && gone && q);
  lru_cache_add_file(p);
  lru_cache_add_file(gone);
  lru_cache_add_file(q);
  put_page(gone);
  EXPECT_EQ(page_count(gone), 1);
  lru_add_drain_local();
  EXPECT_FALSE(PageLRU(gone));
  EXPECT_EQ(page_count(gone), 0);
  EXPECT_TRUE(PageLRU(p) && PageLRU(q));
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(page_count(q), 1);
  list_head *head = &z->lruvec.lists[LRU_INACTIVE_FILE];
  EXPECT_EQ(list_first_entry(head, page, lru), q);
  EXPECT_EQ(q->lru.next, &p->lru);
  EXPECT_EQ(zone_page_state(z, NR_INACTIVE_FILE), inactive + 2);
  EXPECT_EQ(z->lruvec.recent_scanned[1], scanned + 3);
  put_page(p);
  put_page(q);
  EXPECT_EQ(zone_page_state(z, NR_INACTIVE_FILE), inactive);
}

// One drain of pages of every list, in runs of one and of two: each page
// on its own list in its order, and every list's zone and system counter,
// the scanned and the rotated counts each raised by its own pages.
SELFTEST(lru, drain_counts_each_run_on_its_own_list) {
  zone *z = normal();
  static const struct {
    bool anon, active, unevictable;
  } kinds[] = {{false, false, false}, {false, false, false}, {true, true, false}, {true, true, false},
               {true, false, false},  {true, false, true},   {false, true, false}, {false, false, false}};
  constexpr int n = (int)ARRAY_SIZE(kinds);
  page *pages[n];
  for (int i = 0; i < n; i++) {
    pages[i] = alloc_page(gfp_kernel);
    ASSERT_TRUE(pages[i]);
    ASSERT_TRUE(page_zone(pages[i]) == z);
    if (!kinds[i].anon) page_flag_clear(pages[i], PG_swapbacked);
    else page_flag_set(pages[i], PG_swapbacked);
    if (kinds[i].active) page_flag_set(pages[i], PG_active);
    if (kinds[i].unevictable) page_flag_set(pages[i], PG_unevictable);
  }
  lru_add_drain_local();
  long zone_before[NR_LRU_LISTS], all_before[NR_LRU_LISTS], want[NR_LRU_LISTS] = {};
  u32 scanned[2] = {z->lruvec.recent_scanned[0], z->lruvec.recent_scanned[1]};
  u32 rotated[2] = {z->lruvec.recent_rotated[0], z->lruvec.recent_rotated[1]};
  u32 want_scanned[2] = {}, want_rotated[2] = {};
  for (int l = 0; l < NR_LRU_LISTS; l++) {
    zone_before[l] = zone_page_state(z, lru_counter(l));
    all_before[l] = vm_stat[lru_counter(l)];
  }
  page *last_on[NR_LRU_LISTS] = {}, *before_last[NR_LRU_LISTS] = {};
  for (int i = 0; i < n; i++) {
    lru_cache_add(pages[i]);
    int file = kinds[i].anon ? 0 : 1;
    int l = kinds[i].unevictable ? LRU_UNEVICTABLE : 2 * file + (kinds[i].active ? 1 : 0);
    want[l]++;
    want_scanned[file]++;
    want_rotated[file] += kinds[i].active ? 1 : 0;
    before_last[l] = last_on[l];
    last_on[l] = pages[i];
  }
  lru_add_drain_local();
  for (int l = 0; l < NR_LRU_LISTS; l++) {
    EXPECT_EQ(zone_page_state(z, lru_counter(l)) - zone_before[l], want[l]);
    EXPECT_EQ(vm_stat[lru_counter(l)] - all_before[l], want[l]);
    if (!last_on[l]) continue;
    EXPECT_TRUE(list_first_entry(&z->lruvec.lists[l], page, lru) == last_on[l]);
    if (before_last[l]) EXPECT_TRUE(last_on[l]->lru.next == &before_last[l]->lru);
  }
  for (int f = 0; f < 2; f++) {
    EXPECT_EQ(z->lruvec.recent_scanned[f] - scanned[f], want_scanned[f]);
    EXPECT_EQ(z->lruvec.recent_rotated[f] - rotated[f], want_rotated[f]);
  }
  for (page *p : pages) {
    EXPECT_TRUE(PageLRU(p));
    EXPECT_EQ(page_count(p), 1);
    put_page(p);
  }
  for (int l = 0; l < NR_LRU_LISTS; l++) EXPECT_EQ(zone_page_state(z, lru_counter(l)), zone_before[l]);
}

SELFTEST(lru, batches_of_fourteen_and_rotation) {
  zone *z = normal();
  lru_add_drain_local();
  page *pages[PAGEVEC_SIZE + 1];
  for (page *&p : pages) {
    p = file_page();
    ASSERT_TRUE(p);
  }
  for (unsigned i = 0; i < PAGEVEC_SIZE; i++) lru_cache_add_file(pages[i]);
  EXPECT_FALSE(PageLRU(pages[0]));
  // The fifteenth empties the full vector onto the lists first.
  lru_cache_add_file(pages[PAGEVEC_SIZE]);
  EXPECT_TRUE(PageLRU(pages[0]) && PageLRU(pages[PAGEVEC_SIZE - 1]));
  EXPECT_FALSE(PageLRU(pages[PAGEVEC_SIZE]));
  lru_add_drain_local();

  // Rotation after write-back: a dirty page stays where it is, a clean
  // inactive one moves to the tail once the vector drains.
  page *clean = pages[3], *dirty = pages[4];
  page_flag_set(dirty, PG_dirty);
  lru_rotate_reclaimable(dirty);
  lru_rotate_reclaimable(clean);
  EXPECT_EQ(page_count(dirty), 1);
  EXPECT_EQ(page_count(clean), 2);
  lru_add_drain_local();
  EXPECT_EQ(list_last_entry(&z->lruvec.lists[LRU_INACTIVE_FILE], page, lru), clean);
  page_flag_clear(dirty, PG_dirty);

  // release_pages frees a batch and lowers the list counters.
  long inactive = zone_page_state(z, NR_INACTIVE_FILE);
  release_pages(pages, PAGEVEC_SIZE + 1, true);
  EXPECT_EQ(zone_page_state(z, NR_INACTIVE_FILE), inactive - (long)(PAGEVEC_SIZE + 1));
}

// A tail's reference is the head's; an anonymous head also counts the pin
// in the tail's map count, and the last put through a tail frees the block.
SELFTEST(lru, tail_references_go_to_the_head) {
  page *head = alloc_pages(gfp_kernel | gfp_comp, 1);
  ASSERT_TRUE(head);
  page *tail = head + 1;
  get_page(tail);
  EXPECT_EQ(page_count(head), 2);
  EXPECT_EQ(tail->_count, 0);
  EXPECT_EQ(tail->_mapcount, -1);
  put_page(tail);
  EXPECT_EQ(page_count(head), 1);

  static anon_vma fake;
  head->mapping = (address_space *)((uintptr_t)&fake | 1);
  get_page(tail);
  get_page(tail);
  EXPECT_EQ(page_count(head), 3);
  EXPECT_EQ(tail->_mapcount, 1);  // two pins
  put_page(tail);
  EXPECT_EQ(tail->_mapcount, 0);
  put_page(tail);
  EXPECT_EQ(tail->_mapcount, -1);
  EXPECT_EQ(page_count(head), 1);
  // The last reference, dropped through the tail, releases the whole block.
  get_page(tail);
  put_page(head);
  long free_before = global_page_state(NR_FREE_PAGES);
  put_page(tail);
  EXPECT_EQ(global_page_state(NR_FREE_PAGES) - free_before, 2);
  EXPECT_FALSE(PageTail(tail));
}

SELFTEST(lru, kernel_pages_by_vector_and_cluster_shift) {
  page *pg = alloc_page(gfp_kernel);
  ASSERT_TRUE(pg);
  void *va = page_address(pg);
  kvec good[2] = {{va, PAGE_SIZE}, {va, 100}};
  page *out[2] = {};
  // A vector that is not exactly one page warns and ends the count there.
  EXPECT_EQ(get_kernel_pages(good, 2, 0, out), 1);
  EXPECT_EQ(out[0], pg);
  EXPECT_EQ(page_count(pg), 2);
  put_page(out[0]);
  EXPECT_EQ(get_kernel_pages(good + 1, 1, 0, out), 0);
  __free_page(pg);
  EXPECT_EQ(swap_cluster_shift, totalram_pages >= 4096 ? 3 : 2);
}

SELFTEST(reclaim, clean_pages_go_and_busy_pages_stay) {
  zone *z = normal();
  static test_mapping t;
  mapping_init(&t);
  lru_add_drain_local();
  long file_pages = zone_page_state(z, NR_INACTIVE_FILE) + zone_page_state(z, NR_ACTIVE_FILE);
  long anon_pages = zone_page_state(z, NR_INACTIVE_ANON) + zone_page_state(z, NR_ACTIVE_ANON);
  if (!mapping_fill(&t, 8)) {
    mapping_teardown(&t);
    SELFTEST_SKIP("no memory for the test mapping");
  }
  enum { CLEAN0, CLEAN1, DIRTY, LOCKED, WRITEBACK, MAPPED, ONCE_USED, SWAPBACKED };
  LIST_HEAD(list);
  for (int i = 0; i < t.n; i++) {
    ASSERT_TRUE(lru_isolate_page(t.pages[i]) == 0);
    list_add(&t.pages[i]->lru, &list);
  }
  // Off the lists now, so the type may change without confusing their
  // counters.
  page_flag_set(t.pages[DIRTY], PG_dirty);
  page_flag_set(t.pages[LOCKED], PG_locked);
  page_flag_set(t.pages[WRITEBACK], PG_writeback);
  t.pages[MAPPED]->_mapcount = 0;  // one user mapping (no reverse map for files: cannot be unmapped)
  page_flag_set(t.pages[ONCE_USED], PG_referenced);
  page_flag_set(t.pages[SWAPBACKED], PG_swapbacked);
  long immediate = zone_page_state(z, NR_VMSCAN_IMMEDIATE);
  u32 age = z->inactive_age;
  unsigned long nrpages = t.as.nrpages;
  reclaim_request req = {};
  req.nr_to_reclaim = SWAP_CLUSTER_MAX;
  req.gfp_mask = gfp_kernel;
  req.may_unmap = 1;
  req.may_swap = 1;
  reclaim_counts c = {};
  unsigned long freed = reclaim_page_list(&list, z, &req, TTU_UNMAP, &c, false);

  // Clean, unlocked, unmapped pages are reclaimed (a file page used once
  // since it was listed too, being clean); the file pages leave shadow
  // entries, the swap-backed one does not.
  EXPECT_EQ(freed, 4ul);
  EXPECT_TRUE(slot_is_shadow(&t, CLEAN0) && slot_is_shadow(&t, CLEAN1) && slot_is_shadow(&t, ONCE_USED));
  EXPECT_EQ(radix_tree_lookup(&t.as.page_tree, SWAPBACKED), nullptr);
  EXPECT_EQ(t.as.nrpages, nrpages - 4);
  EXPECT_EQ(t.as.nrshadows, 3ul);
  EXPECT_EQ(z->inactive_age, age + 3);
  // The others stay, in the caller's hands.
  const int kept[] = {DIRTY, LOCKED, WRITEBACK, MAPPED};
  for (int i : kept) EXPECT_TRUE(slot_is_page(&t, i));
  // Direct reclaim does not write file pages: a dirty one is marked for
  // reclaim when its write-back ends; so is one already under write-back.
  EXPECT_TRUE(PageReclaim(t.pages[DIRTY]) && PageReclaim(t.pages[WRITEBACK]));
  EXPECT_EQ(zone_page_state(z, NR_VMSCAN_IMMEDIATE), immediate + 1);
  EXPECT_EQ(c.dirty, 2ul);
  EXPECT_EQ(c.unqueued_dirty, 1ul);
  EXPECT_EQ(c.writeback, 1ul);
  EXPECT_TRUE(PageLocked(t.pages[LOCKED]));  // never taken, so never released
  EXPECT_FALSE(PageLocked(t.pages[DIRTY]));

  // The survivors go back to their lists.
  page *p, *n;
  list_for_each_entry_safe(p, n, &list, lru) {
    list_del(&p->lru);
    lru_putback_page(p);
  }
  mapping_teardown(&t);
  EXPECT_EQ(zone_page_state(z, NR_INACTIVE_FILE) + zone_page_state(z, NR_ACTIVE_FILE), file_pages);
  EXPECT_EQ(zone_page_state(z, NR_INACTIVE_ANON) + zone_page_state(z, NR_ACTIVE_ANON), anon_pages);
}

SELFTEST(reclaim, direct_reclaim_frees_clean_cache_pages) {
  static test_mapping t;
  mapping_init(&t);
  if (!mapping_fill(&t, 16)) {
    mapping_teardown(&t);
    SELFTEST_SKIP("no memory for the test mapping");
  }
  unsigned long got;
  {
    current->task_flags |= PF_MEMALLOC;
    got = reclaim_try_free_pages(node_zonelist(0, gfp_kernel), 0, gfp_kernel, nullptr);
    current->task_flags &= ~PF_MEMALLOC;
  }
  int shadows = 0;
  for (int i = 0; i < t.n; i++) shadows += slot_is_shadow(&t, (unsigned long)i);
  // At the last priorities every page of the lists is scanned: all of ours
  // are clean and unused, so all go.
  EXPECT_EQ(shadows, 16);
  EXPECT_TRUE(got >= 16);
  mapping_teardown(&t);
}

// A zone whose LRU pages cannot go, while pages are freed elsewhere between
// the passes (which starts its scan count again), keeps looking reclaimable:
// direct reclaim answers "retry" for it only a bounded number of passes in
// a row, then "nothing reclaimable", so the allocator reaches its
// out-of-memory step. A pass that reclaims a page answers with its count.
namespace {
// A free elsewhere: a block straight back to the buddy lists (single pages
// would wait on the per-CPU list), as the page frees of a busy system do.
void trickle_free() {
  page *p = alloc_pages(gfp_kernel, 1);
  if (p) __free_pages(p, 1);
}
}  // namespace

SELFTEST(reclaim, busy_lists_lead_to_nothing_reclaimable) {
  zonelist *zl = node_zonelist(0, gfp_kernel);
  auto direct = [zl] {
    current->task_flags |= PF_MEMALLOC;
    unsigned long got = reclaim_try_free_pages(zl, 0, gfp_kernel, nullptr);
    current->task_flags &= ~PF_MEMALLOC;
    return got;
  };
  // Whatever else the lists hold goes first.
  while (direct() > 1) {
  }
  static test_mapping t;
  mapping_init(&t);
  if (!mapping_fill(&t, 16)) {
    mapping_teardown(&t);
    SELFTEST_SKIP("no memory for the test mapping");
  }
  for (int i = 0; i < t.n; i++) lock_page(t.pages[i]);
  int passes = 0;
  unsigned long got = 1;
  while (passes < 40 && got == 1) {
    trickle_free();
    got = direct();
    passes++;
  }
  EXPECT_EQ(got, 0ul);
  EXPECT_TRUE(passes <= 17);
  // One page that can go again: the next pass, after a free elsewhere,
  // reclaims it.
  unlock_page(t.pages[0]);
  trickle_free();
  EXPECT_TRUE(direct() >= 1);
  EXPECT_TRUE(slot_is_shadow(&t, 0));
  for (int i = 1; i < t.n; i++) unlock_page(t.pages[i]);
  mapping_teardown(&t);
}

// The lowest zone deep in its reserve (atomic allocations may take it below
// half its min mark) while every page on its lists is busy: kswapd cannot
// bring the reserve back, so a direct reclaimer held back for kswapd would
// wait for ever while the two wake each other. It is let go once kswapd's
// runs come back empty, and reclaim answers.
SELFTEST(reclaim, held_back_reclaimer_goes_on_when_kswapd_cannot_help) {
  static test_mapping t;
  mapping_init(&t);
  if (!mapping_fill(&t, 16)) {
    mapping_teardown(&t);
    SELFTEST_SKIP("no memory for the test mapping");
  }
  for (int i = 0; i < t.n; i++) lock_page(t.pages[i]);
  zone *z = page_zone(t.pages[0]);
  LIST_HEAD(held);
  for (page *p; (p = alloc_pages(gfp_atomic | gfp_nowarn, 0));) list_add(&p->lru, &held);
  long free = zone_page_state(z, NR_FREE_PAGES);
  bool deep = free <= (long)z->watermark[WMARK_MIN] / 2;
  unsigned long got = 2;
  if (deep) {
    // Kernel threads are never held back: the self-test's thread stands in
    // for a program's task for the call.
    unsigned kthread = current->task_flags & PF_KTHREAD;
    current->task_flags = (current->task_flags & ~PF_KTHREAD) | PF_MEMALLOC;
    got = reclaim_try_free_pages(node_zonelist(0, gfp_kernel), 0, gfp_kernel, nullptr);
    current->task_flags = (current->task_flags & ~PF_MEMALLOC) | kthread;
  }
  page *p, *n;
  list_for_each_entry_safe(p, n, &held, lru) {
    list_del(&p->lru);
    __free_page(p);
  }
  for (int i = 0; i < t.n; i++) unlock_page(t.pages[i]);
  mapping_teardown(&t);
  if (!deep) SELFTEST_SKIP("atomic allocations stopped above half the min mark");
  EXPECT_TRUE(got <= 1);
}

namespace {

// Every free page, held by the next case; the killer's notifier gives them
// all back and counts its calls.
LIST_HEAD(held_pages);
unsigned held_pages_asked;

void hold_free_pages() {
  for (page *p; (p = alloc_pages(gfp_atomic | gfp_nowarn, 0));) {
    irq_save_guard g;
    list_add(&p->lru, &held_pages);
  }
}

int give_held_pages_back(notifier_block *, unsigned long event, void *arg) {
  if (event != 0) return NOTIFY_DONE;
  LIST_HEAD(back);
  {
    irq_save_guard g;
    held_pages_asked++;
    list_splice_init(&held_pages, &back);
  }
  unsigned long n = 0;
  page *p, *next;
  list_for_each_entry_safe(p, next, &back, lru) {
    list_del(&p->lru);
    __free_page(p);
    n++;
  }
  *(unsigned long *)arg += n;
  return NOTIFY_OK;
}

}  // namespace

// A request that asks to be repeated (as a socket buffer's head does) with
// memory full and reclaim coming back empty: it must go on to the
// out-of-memory step, whose notifier gives the memory back, instead of
// waiting for ever for reclaim to free the pages it asked for.
SELFTEST(reclaim, repeated_request_reaches_the_killer_once_reclaim_is_empty) {
  static notifier_block nb = {};
  nb.notifier_call = give_held_pages_back;
  held_pages_asked = 0;
  ASSERT_TRUE(register_oom_notifier(&nb) == 0);
  unsigned long progress = 1;
  for (int round = 0; progress && round < 256; round++) {
    hold_free_pages();
    current->task_flags |= PF_MEMALLOC;
    progress = reclaim_try_free_pages(node_zonelist(0, gfp_kernel), 0, gfp_kernel, nullptr);
    current->task_flags &= ~PF_MEMALLOC;
  }
  hold_free_pages();
  page *got = progress ? nullptr : alloc_pages(gfp_kernel | gfp_repeat | gfp_nowarn, 0);
  unsigned asked = held_pages_asked;
  unsigned long freed = 0;
  (void)give_held_pages_back(nullptr, 0, &freed);
  EXPECT_EQ(unregister_oom_notifier(&nb), 0);
  if (got) __free_page(got);
  if (progress) SELFTEST_SKIP("reclaim went on freeing pages");
  EXPECT_TRUE(got != nullptr);
  EXPECT_TRUE(asked >= 1);
}

// Pages locked in memory sit out reclaim on the unevictable list, however
// hard it presses; a locked page that reaches the shrinker anyway is culled
// back to that list, and once unlocked it is reclaimable again.
SELFTEST(reclaim, locked_pages_survive_until_unlocked) {
  static test_mapping t;
  mapping_init(&t);
  if (!mapping_fill(&t, 8)) {
    mapping_teardown(&t);
    SELFTEST_SKIP("no memory for the test mapping");
  }
  constexpr int L1 = 2, L2 = 5;
  long mlocked = global_page_state(NR_MLOCK);
  for (int i : (const int[]){L1, L2}) {
    lock_page(t.pages[i]);
    page_mlock_set(t.pages[i]);
    unlock_page(t.pages[i]);
    EXPECT_TRUE(PageMlocked(t.pages[i]) && PageUnevictable(t.pages[i]) && PageLRU(t.pages[i]));
  }
  EXPECT_EQ(global_page_state(NR_MLOCK), mlocked + 2);
  {
    current->task_flags |= PF_MEMALLOC;
    (void)reclaim_try_free_pages(node_zonelist(0, gfp_kernel), 0, gfp_kernel, nullptr);
    current->task_flags &= ~PF_MEMALLOC;
  }
  EXPECT_TRUE(slot_is_page(&t, L1) && slot_is_page(&t, L2));

  reclaim_request req = {};
  req.nr_to_reclaim = SWAP_CLUSTER_MAX;
  req.gfp_mask = gfp_kernel;
  req.may_unmap = 1;
  zone *z = page_zone(t.pages[L1]);
  auto shrink = [&](int count) {
    LIST_HEAD(list);
    int taken = 0;
    for (int i = 0; i < t.n; i++) {
      if (!slot_is_page(&t, i) || lru_isolate_page(t.pages[i])) continue;
      list_add(&t.pages[i]->lru, &list);
      taken++;
    }
    reclaim_counts c = {};
    unsigned long freed = reclaim_page_list(&list, z, &req, TTU_UNMAP, &c, false);
    page *p, *n;
    list_for_each_entry_safe(p, n, &list, lru) {
      list_del(&p->lru);
      lru_putback_page(p);
    }
    EXPECT_EQ(taken, count);
    return freed;
  };
  // Whatever the press left is handed to the shrinker: the locked pages
  // come back, on the unevictable list.
  int left = 0;
  for (int i = 0; i < t.n; i++) left += slot_is_page(&t, i);
  EXPECT_EQ(shrink(left), (unsigned long)(left - 2));
  for (int i : (const int[]){L1, L2}) {
    EXPECT_TRUE(slot_is_page(&t, i));
    EXPECT_TRUE(PageUnevictable(t.pages[i]) && PageLRU(t.pages[i]));
  }
  page_mlock_clear(t.pages[L1]);
  page_mlock_clear(t.pages[L2]);
  EXPECT_EQ(global_page_state(NR_MLOCK), mlocked);
  lru_add_drain_all_cpus();
  EXPECT_FALSE(PageUnevictable(t.pages[L1]) || PageUnevictable(t.pages[L2]));
  EXPECT_EQ(shrink(2), 2ul);
  EXPECT_TRUE(slot_is_shadow(&t, L1) && slot_is_shadow(&t, L2));
  mapping_teardown(&t);
}

namespace {

struct counting_cache {
  shrinker s;
  unsigned long objects;
  int nscans;
  unsigned long last_scan;
};
unsigned long counting_count(shrinker *s, shrink_control *) { return container_of(s, counting_cache, s)->objects; }
unsigned long counting_scan(shrinker *s, shrink_control *sc) {
  counting_cache *c = container_of(s, counting_cache, s);
  c->nscans++;
  c->last_scan = sc->nr_to_scan;
  return 0;
}

}  // namespace

SELFTEST(reclaim, zone_pass_shrinks_slab_for_the_classzone_only) {
  static counting_cache full, empty;
  full = {};
  empty = {};
  counting_cache *const both[] = {&full, &empty};
  for (counting_cache *c : both) {
    c->s.count_objects = counting_count;
    c->s.scan_objects = counting_scan;
    c->s.seeks = DEFAULT_SEEKS;
  }
  full.objects = 1000;
  ASSERT_TRUE(register_shrinker(&full.s) == 0);
  if (register_shrinker(&empty.s)) {
    unregister_shrinker(&full.s);
    ASSERT_TRUE(false);
  }
  reclaim_request req = {};
  req.nr_to_reclaim = SWAP_CLUSTER_MAX;
  req.gfp_mask = gfp_kernel;
  req.priority = DEF_PRIORITY;
  req.may_unmap = 1;
  // Not the classzone: the lists only.
  (void)reclaim_zone_pass(normal(), &req, false);
  EXPECT_EQ(full.nscans, 0);
  // The classzone: the caches in batches of 128, in proportion to the
  // pages scanned against the pages on the lists; an empty cache is
  // never asked.
  (void)reclaim_zone_pass(normal(), &req, true);
  EXPECT_TRUE(full.nscans >= 1);
  EXPECT_EQ(full.last_scan, 128ul);
  EXPECT_EQ(empty.nscans, 0);
  unregister_shrinker(&full.s);
  unregister_shrinker(&empty.s);

  // With no swap only the file lists are scanned, even at the last
  // priority: an active anonymous page is neither aged nor scanned.
  page *a = alloc_page(gfp_kernel);
  ASSERT_TRUE(a);
  page_flag_set(a, PG_swapbacked);
  page_flag_set(a, PG_active);
  lru_cache_add(a);
  lru_add_drain_local();
  u32 anon_scanned = normal()->lruvec.recent_scanned[0];
  req.priority = 0;
  (void)reclaim_zone_pass(normal(), &req, false);
  EXPECT_TRUE(PageLRU(a) && PageActive(a));
  EXPECT_EQ(normal()->lruvec.recent_scanned[0], anon_scanned);
  put_page(a);
}

SELFTEST(workingset, shadow_stamp_and_refault_distance) {
  zone *z = normal();
  static test_mapping t;
  mapping_init(&t);
  page *p = file_page();
  ASSERT_TRUE(p);
  irq_save_guard g;
  u32 saved_age = z->inactive_age;
  s32 saved_active = z->vm_stat[NR_ACTIVE_FILE];
  unsigned long refaults = (unsigned long)zone_page_state(z, WORKINGSET_REFAULT);

  // Evicted at age 5: the stamp (bits 3 and up) reads 6.
  z->inactive_age = 5;
  void *shadow = workingset_shadow_make(&t.as, p);
  EXPECT_EQ((uintptr_t)shadow & 3, (uintptr_t)2);
  EXPECT_EQ((uintptr_t)shadow >> 3, (uintptr_t)6);
  EXPECT_EQ(((uintptr_t)shadow >> 2) & 1, (uintptr_t)ZONE_NORMAL);
  // Refaulting at age 20: distance 14, activated with 14 active file pages
  // but not with 13.
  z->inactive_age = 20;
  z->vm_stat[NR_ACTIVE_FILE] = 14;
  EXPECT_TRUE(workingset_refault_check(shadow));
  z->vm_stat[NR_ACTIVE_FILE] = 13;
  EXPECT_FALSE(workingset_refault_check(shadow));
  EXPECT_EQ((unsigned long)zone_page_state(z, WORKINGSET_REFAULT), refaults + 2);
  // A stamp that wrapped past 2^29 still measures the right distance.
  z->inactive_age = (1u << 29) - 2;
  shadow = workingset_shadow_make(&t.as, p);
  z->inactive_age = (1u << 29) + 3;
  z->vm_stat[NR_ACTIVE_FILE] = 4;
  EXPECT_TRUE(workingset_refault_check(shadow));
  z->vm_stat[NR_ACTIVE_FILE] = 3;
  EXPECT_FALSE(workingset_refault_check(shadow));

  z->inactive_age = saved_age;
  z->vm_stat[NR_ACTIVE_FILE] = saved_active;
  __free_page(p);
}

SELFTEST(workingset, exiting_mapping_leaves_no_shadow_and_node_limit) {
  static test_mapping t;
  mapping_init(&t);
  if (!mapping_fill(&t, 1)) {
    mapping_teardown(&t);
    SELFTEST_SKIP("no memory for the test mapping");
  }
  t.as.flags |= 1ul << 30;  // the final truncation is under way
  page *p = t.pages[0];
  ASSERT_TRUE(lru_isolate_page(p) == 0);
  page_flag_set(p, PG_locked);
  EXPECT_EQ(reclaim_page_remove(&t.as, p, true), 1);
  EXPECT_EQ(radix_tree_lookup(&t.as.page_tree, 0), nullptr);
  EXPECT_EQ(t.as.nrshadows, 0ul);
  page_flag_clear(p, PG_locked);
  set_page_count(p, 1);
  put_page(p);

  // The shadow-node shrinker has nothing to do until the list holds more
  // than one node per 16 pages of memory.
  shrink_control sc = {gfp_kernel, 0, 0};
  EXPECT_EQ(shadow_node_count(nullptr, &sc), 0ul);
}

SELFTEST(kswapd, wakes_below_low_and_sleeps_at_high) {
  pgdat *pg = NODE_DATA(0);
  zone *z = normal();
  ASSERT_TRUE(pg->kswapd);
  // Asleep at the start: every zone is above its high mark.
  for (int i = 0; i < 50 && !waitqueue_active(&pg->kswapd_wait); i++) msleep(10);
  ASSERT_TRUE(waitqueue_active(&pg->kswapd_wait));
  static test_mapping t;
  mapping_init(&t);
  if (!mapping_fill(&t, 32)) {
    mapping_teardown(&t);
    SELFTEST_SKIP("no memory for the test mapping");
  }
  // Above the high mark nothing is woken.
  kswapd_wake(z, 0, 0);
  EXPECT_TRUE(waitqueue_active(&pg->kswapd_wait));

  // Free memory now lies below the low and high marks, still above the
  // minimum: allocations succeed in the slow path, which wakes kswapd.
  u32 saved[NR_WMARK];
  {
    irq_save_guard g;
    for (int i = 0; i < NR_WMARK; i++) saved[i] = z->watermark[i];
    u32 free = (u32)zone_page_state(z, NR_FREE_PAGES);
    z->watermark[WMARK_LOW] = free + 64;
    z->watermark[WMARK_HIGH] = free + 96;
  }
  page *p = alloc_page(gfp_kernel);
  EXPECT_TRUE(p);
  EXPECT_FALSE(waitqueue_active(&pg->kswapd_wait));
  if (p) __free_page(p);
  // It reclaims the clean cache pages while the zone stays short.
  int shadows = 0;
  for (int i = 0; i < 100 && shadows < 16; i++) {
    msleep(10);
    shadows = 0;
    for (int j = 0; j < t.n; j++) shadows += slot_is_shadow(&t, (unsigned long)j);
  }
  {
    irq_save_guard g;
    for (int i = 0; i < NR_WMARK; i++) z->watermark[i] = saved[i];
  }
  EXPECT_TRUE(shadows >= 16);
  // Balanced again, it goes back to sleep.
  for (int i = 0; i < 100 && !waitqueue_active(&pg->kswapd_wait); i++) msleep(10);
  EXPECT_TRUE(waitqueue_active(&pg->kswapd_wait));
  EXPECT_TRUE(pgdat_is_balanced(pg, 0, 0));
  mapping_teardown(&t);
}

namespace {

struct fake_process {
  task_struct task;
  mm_struct mm;
  signal_group sig;
  cred creds;
};

void fake_init(fake_process *f, long rss, int adj, bool admin) {
  memset(f, 0, sizeof *f);
  f->task.pid = f->task.tgid = 4242;
  f->task.exit_signal = 17;
  INIT_LIST_HEAD(&f->task.thread_group);
  f->task.mm = &f->mm;
  f->task.signal = &f->sig;
  f->sig.oom_score_adj = (s16)adj;
  f->mm.rss_stat[MM_ANONPAGES] = rss;
  f->creds = *current->cred;
  f->creds.usage = 1 << 20;  // never freed through this copy
  if (admin)
    cap_raise(f->creds.cap_effective, CAP_SYS_ADMIN);
  else
    cap_lower(f->creds.cap_effective, CAP_SYS_ADMIN);
  f->task.cred = f->task.real_cred = &f->creds;
}

}  // namespace

SELFTEST(oom, badness_score_and_adjustment) {
  static fake_process f;
  // 25,000 pages of memory: each unit of adjustment is worth 25 pages.
  struct {
    long rss;
    int adj;
    bool admin;
    unsigned long want;
  } cases[] = {
      {1000, 0, false, 1000},   {1000, 500, false, 13500}, {1000, -1000, false, 0},
      {1000, -999, false, 1},   {1000, 0, true, 970},      {1000, 1000, true, 970 + 25000},
  };
  for (auto &c : cases) {
    fake_init(&f, c.rss, c.adj, c.admin);
    EXPECT_EQ(oom_task_badness(&f.task, 25000), c.want);
  }
  // Page tables and swap entries count too.
  fake_init(&f, 100, 0, false);
  f.mm.nr_ptes = 3;
  f.mm.rss_stat[MM_SWAPENTS] = 7;
  EXPECT_EQ(oom_task_badness(&f.task, 25000), 110ul);
  // Kernel threads and init are never candidates.
  f.task.task_flags = PF_KTHREAD;
  EXPECT_EQ(oom_task_badness(&f.task, 25000), 0ul);
  fake_init(&f, 100, 0, false);
  f.task.tgid = 1;
  EXPECT_EQ(oom_task_badness(&f.task, 25000), 0ul);
  // Without an address space there is nothing to free.
  fake_init(&f, 100, 0, false);
  f.task.mm = nullptr;
  EXPECT_EQ(oom_task_badness(&f.task, 25000), 0ul);
}

SELFTEST(oom, reported_score_does_not_wrap) {
  // Points per thousand of memory.
  EXPECT_EQ(oom_reported_score(13500, 25000), 540u);
  EXPECT_EQ(oom_reported_score(4096, 4096), 1000u);
  // A process asking to be chosen first has all-ones points: times 1000
  // that needs more than 32 bits (a 32-bit product would give 1048575).
  EXPECT_EQ(oom_reported_score(0xffffffffu, 4096), 1048575999u);
  // So does a large footprint on a large machine (32 bits: 88).
  EXPECT_EQ(oom_reported_score(5000000, 8000000), 625u);
}

SELFTEST(oom, victims_are_counted_until_they_exit) {
  int before = oom_victims_count();
  oom_mark_victim(current);
  oom_mark_victim(current);  // once only
  EXPECT_EQ(oom_victims_count(), before + 1);
  EXPECT_TRUE(test_thread_flag(TIF_MEMDIE));
  // A victim may take pages from the reserves.
  EXPECT_TRUE(gfp_may_use_reserves(gfp_kernel));
  oom_clear_victim();
  EXPECT_EQ(oom_victims_count(), before);
  EXPECT_FALSE(test_thread_flag(TIF_MEMDIE));
  EXPECT_FALSE(gfp_may_use_reserves(gfp_kernel));
}

namespace {

int give_back(notifier_block *, unsigned long event, void *arg) {
  if (event == 0) *(unsigned long *)arg += 5;
  return NOTIFY_OK;
}

}  // namespace

SELFTEST(oom, notifiers_first_and_manual_requests_never_panic) {
  // Only kernel threads and init exist here: a real request would find no
  // candidate and panic, unless a notifier gives memory back first.
  static notifier_block nb = {};
  nb.notifier_call = give_back;
  ASSERT_TRUE(register_oom_notifier(&nb) == 0);
  oom_request req = {node_zonelist(0, gfp_kernel), nullptr, gfp_kernel, 0};
  EXPECT_TRUE(oom_select_and_kill(&req));
  EXPECT_EQ(unregister_oom_notifier(&nb), 0);
  // A request by hand neither panics (even with panic_on_oom) nor kills
  // when there is nobody to choose.
  int saved = sysctl_panic_on_oom;
  sysctl_panic_on_oom = 1;
  oom_request manual = {nullptr, nullptr, 0, -1};
  EXPECT_TRUE(oom_select_and_kill(&manual));
  sysctl_panic_on_oom = saved;
  EXPECT_EQ(oom_victims_count(), 0);
}

SELFTEST(workingset, shadow_only_node_is_pruned) {
  // A tree node whose slots hold nothing but shadow entries, counted the
  // way the page cache counts them (128 a shadow), as the page cache lists
  // it: the shrinker clears it and deletes it from the tree.
  static test_mapping t;
  mapping_init(&t);
  static u32 items[2];
  ASSERT_TRUE(radix_tree_insert(&t.as.page_tree, 64, &items[0]) == 0);
  if (radix_tree_insert(&t.as.page_tree, 65, &items[1])) {
    (void)radix_tree_delete(&t.as.page_tree, 64);
    ASSERT_TRUE(false);
  }
  radix_tree_node *node = nullptr;
  void **slot = nullptr;
  ASSERT_TRUE(radix_tree_lookup_node(&t.as.page_tree, 64, &node, &slot) && node);
  unsigned long reclaimed = (unsigned long)global_page_state(WORKINGSET_NODERECLAIM);
  {
    irq_save_guard g;
    node->slots[0] = (void *)((6ul << 3) | 2);
    node->slots[1] = (void *)((7ul << 3) | 2);
    node->count = 2 * 128;
    node->owner_data = &t.as;
    t.as.nrshadows = 2;
    EXPECT_TRUE(list_lru_add(&shadow_node_lru, &node->owner_list));
  }
  shrink_control sc = {gfp_kernel, 1, 0};
  EXPECT_EQ(shadow_node_count(nullptr, &sc), 0ul);  // one node is far below the limit
  EXPECT_EQ(shadow_node_scan(nullptr, &sc), 1ul);
  EXPECT_EQ(t.as.nrshadows, 0ul);
  EXPECT_EQ(radix_tree_lookup(&t.as.page_tree, 64), nullptr);
  EXPECT_EQ(t.as.page_tree.root_node, nullptr);
  EXPECT_EQ((unsigned long)global_page_state(WORKINGSET_NODERECLAIM), reclaimed + 1);
}

namespace {

// A page cache filled through the real insertion path, its pages evicted
// through reclaim's removal, which leaves shadow entries.
struct shadow_fixture {
  address_space as;
  page *pages[80];
};

void shadow_fixture_init(shadow_fixture *f) {
  memset(f, 0, sizeof *f);
  address_space_init_once(&f->as);
  f->as.a_ops = &empty_aops;
}

// Pages at indexes first..first+n-1, each held by the cache alone and on
// a file LRU list; false when memory ran out.
bool shadow_fixture_fill(shadow_fixture *f, unsigned long first, unsigned long n) {
  for (unsigned long i = first; i < first + n; i++) {
    page *p = file_page();
    if (!p) return false;
    page_flag_set(p, PG_uptodate);
    if (add_to_page_cache_lru(p, &f->as, i, gfp_kernel)) {
      __free_page(p);
      return false;
    }
    unlock_page(p);
    put_page(p);  // the cache's reference is the one left
    f->pages[i] = p;
  }
  lru_add_drain_local();
  return true;
}

// Reclaim's eviction of one clean page: a shadow takes its slot.
bool shadow_fixture_evict(shadow_fixture *f, unsigned long i) {
  page *p = f->pages[i];
  if (lru_isolate_page(p)) return false;
  page_flag_set(p, PG_locked);
  int removed = reclaim_page_remove(&f->as, p, true);
  page_flag_clear(p, PG_locked);
  if (!removed) {
    lru_putback_page(p);
    return false;
  }
  f->pages[i] = nullptr;
  set_page_count(p, 1);
  put_page(p);
  return true;
}

radix_tree_node *leaf_of(address_space *m, unsigned long index) {
  radix_tree_node *node = nullptr;
  void **slot;
  (void)radix_tree_lookup_node(&m->page_tree, index, &node, &slot);
  return node;
}

bool listed(radix_tree_node *node) { return node && !list_empty(&node->owner_list); }

unsigned long shadow_nodes() {
  irq_save_guard g;
  return list_lru_count_node(&shadow_node_lru, 0);
}

}  // namespace

SELFTEST(workingset, node_count_splits_pages_from_shadows) {
  static shadow_fixture f;
  shadow_fixture_init(&f);
  address_space *m = &f.as;
  unsigned long listed_before = shadow_nodes();
  if (!shadow_fixture_fill(&f, 0, 80)) {
    truncate_inode_pages(m, 0);
    SELFTEST_SKIP("no memory for 80 cache pages");
  }
  radix_tree_node *full = leaf_of(m, 0), *part = leaf_of(m, 64);
  ASSERT_TRUE(full && part && full != part);
  EXPECT_EQ(full->count, 64u);
  EXPECT_EQ(part->count, 16u);

  // Each eviction trades a page for a shadow: 1 off, 128 on.
  for (unsigned long i = 0; i < 10; i++) ASSERT_TRUE(shadow_fixture_evict(&f, i));
  EXPECT_EQ(full->count, 54u + 10 * 128);
  EXPECT_EQ(m->nrpages, 70ul);
  EXPECT_EQ(m->nrshadows, 10ul);
  EXPECT_FALSE(listed(full));
  // The last page going leaves a node of shadows only: listed, naming its
  // file.
  for (unsigned long i = 10; i < 64; i++) ASSERT_TRUE(shadow_fixture_evict(&f, i));
  EXPECT_EQ(full->count, 64u * 128);
  EXPECT_EQ(workingset_node_pages(full), 0u);
  EXPECT_EQ(workingset_node_shadows(full), 64u);
  EXPECT_TRUE(listed(full));
  EXPECT_EQ(full->owner_data, (void *)m);
  EXPECT_EQ(shadow_nodes(), listed_before + 1);

  // A page read back over a shadow takes the node off the list; the shadow
  // it replaced reaches the refault check.
  unsigned long refaults = (unsigned long)global_page_state(WORKINGSET_REFAULT);
  EXPECT_TRUE(radix_tree_exceptional_entry(find_get_entry(m, 5)));
  ASSERT_TRUE(shadow_fixture_fill(&f, 5, 1));
  EXPECT_EQ((unsigned long)global_page_state(WORKINGSET_REFAULT), refaults + 1);
  EXPECT_EQ(full->count, 63u * 128 + 1);
  EXPECT_EQ(m->nrshadows, 63ul);
  EXPECT_FALSE(listed(full));
  EXPECT_EQ(shadow_nodes(), listed_before);
  // Deleted without a shadow, the page leaves the shadows behind: the node
  // stays and is listed again.
  page *p = f.pages[5];
  lock_page(p);
  get_page(p);
  delete_from_page_cache(p);
  unlock_page(p);
  put_page(p);
  f.pages[5] = nullptr;
  EXPECT_EQ(leaf_of(m, 0), full);
  EXPECT_EQ(full->count, 63u * 128);
  EXPECT_TRUE(listed(full));

  // Truncating a range of shadows: the other leaf keeps its pages and is
  // never listed.
  for (unsigned long i = 64; i < 72; i++) ASSERT_TRUE(shadow_fixture_evict(&f, i));
  EXPECT_EQ(part->count, 8u + 8 * 128);
  truncate_inode_pages_range(m, 64 * PAGE_SIZE, 72 * PAGE_SIZE - 1);
  EXPECT_EQ(part->count, 8u);
  EXPECT_EQ(m->nrshadows, 63ul);
  EXPECT_EQ(m->nrpages, 8ul);
  EXPECT_FALSE(listed(part));
  // The rest goes, shadows and pages: the nodes leave the list before the
  // tree frees them.
  truncate_inode_pages(m, 0);
  EXPECT_EQ(m->nrpages, 0ul);
  EXPECT_EQ(m->nrshadows, 0ul);
  EXPECT_EQ(m->page_tree.root_node, nullptr);
  EXPECT_EQ(shadow_nodes(), listed_before);
}

SELFTEST(workingset, tree_grown_over_a_root_shadow_weighs_it) {
  // A one-page file evicted keeps its shadow in the root itself; a page
  // far off makes the tree grow over it.
  static shadow_fixture f;
  shadow_fixture_init(&f);
  address_space *m = &f.as;
  unsigned long listed_before = shadow_nodes();
  if (!shadow_fixture_fill(&f, 0, 1)) {
    truncate_inode_pages(m, 0);
    SELFTEST_SKIP("no memory for a cache page");
  }
  ASSERT_TRUE(shadow_fixture_evict(&f, 0));
  EXPECT_EQ(m->page_tree.height, 0u);
  EXPECT_TRUE(radix_tree_exceptional_entry(m->page_tree.root_node));
  if (!shadow_fixture_fill(&f, 70, 1)) {
    truncate_inode_pages(m, 0);
    SELFTEST_SKIP("no memory for a cache page");
  }
  radix_tree_node *low = leaf_of(m, 0), *high = leaf_of(m, 70);
  ASSERT_TRUE(low && high && low != high);
  EXPECT_EQ(low->count, 128u);
  EXPECT_EQ(high->count, 1u);
  EXPECT_TRUE(listed(low));
  EXPECT_FALSE(listed(high));
  // The page coming back replaces the shadow and unlists its node.
  ASSERT_TRUE(shadow_fixture_fill(&f, 0, 1));
  EXPECT_EQ(low->count, 1u);
  EXPECT_FALSE(listed(low));
  EXPECT_EQ(m->nrshadows, 0ul);
  truncate_inode_pages(m, 0);
  EXPECT_EQ(m->nrpages, 0ul);
  EXPECT_EQ(m->page_tree.root_node, nullptr);
  EXPECT_EQ(shadow_nodes(), listed_before);
}

SELFTEST(workingset, shadow_nodes_past_the_limit_are_reclaimed) {
  // Enough files' worth of shadow-only nodes to pass one node per 16
  // pages of memory: one shadow in every 64th slot, each left by a page
  // removed with a shadow.
  static shadow_fixture f;
  shadow_fixture_init(&f);
  address_space *m = &f.as;
  unsigned long limit = NODE_DATA(0)->node_present_pages / 16;
  unsigned long before = shadow_nodes();
  const unsigned long over = 3;
  unsigned long n = before > limit ? over : limit - before + over;
  page *p = file_page();
  ASSERT_TRUE(p);
  page_flag_set(p, PG_locked);
  unsigned long made = 0;
  for (; made < n; made++) {
    if (add_to_page_cache_locked(p, m, made * RADIX_TREE_MAP_SIZE, gfp_kernel)) break;
    {
      irq_save_guard g;
      page_cache_remove_locked(p, (void *)((made << 3) | RADIX_TREE_EXCEPTIONAL_ENTRY));
    }
    put_page(p);  // the cache's reference
  }
  page_flag_clear(p, PG_locked);
  put_page(p);
  if (made < n) {
    truncate_inode_pages(m, 0);
    SELFTEST_SKIP("no memory for the tree nodes");
  }
  EXPECT_EQ(m->nrshadows, n);
  EXPECT_EQ(shadow_nodes(), before + n);

  shrink_control sc = {gfp_kernel, 0, 0};
  unsigned long excess = shadow_node_count(nullptr, &sc);
  EXPECT_EQ(excess, before + n - limit);
  unsigned long reclaimed = (unsigned long)global_page_state(WORKINGSET_NODERECLAIM);
  sc.nr_to_scan = excess;
  EXPECT_EQ(shadow_node_scan(nullptr, &sc), excess);
  EXPECT_EQ((unsigned long)global_page_state(WORKINGSET_NODERECLAIM), reclaimed + excess);
  EXPECT_EQ(shadow_node_count(nullptr, &sc), 0ul);
  EXPECT_EQ(shadow_nodes(), limit);
  // The oldest nodes go first: older files' before ours, then ours from
  // index 0 up, one shadow each.
  unsigned long ours = excess > before ? excess - before : 0;
  EXPECT_EQ(m->nrshadows, n - ours);
  if (ours) EXPECT_EQ(radix_tree_lookup(&m->page_tree, (ours - 1) * RADIX_TREE_MAP_SIZE), nullptr);
  EXPECT_TRUE(radix_tree_exceptional_entry(radix_tree_lookup(&m->page_tree, ours * RADIX_TREE_MAP_SIZE)));

  truncate_inode_pages(m, 0);
  EXPECT_EQ(m->nrshadows, 0ul);
  EXPECT_EQ(m->page_tree.root_node, nullptr);
  EXPECT_EQ(shadow_nodes(), limit - (n - ours));
}

// Instructions per page that kswapd's balancing pass frees from clean page
// cache: 256 clean file pages on the inactive list and the zone's marks
// raised so that only reclaiming most of them balances it; the pass runs
// in this thread, and every file page it frees counts (its slab shrinking
// and list ageing included).
SELFTEST(reclaim_bench, reclaim_page) {
  // The pass needs clean cache to free beside the memory the board keeps.
  if (global_page_state(NR_FREE_PAGES) < 1024) SELFTEST_SKIP("needs 4 MiB free for the measured cache");
  constexpr int N = 256;
  static address_space as;
  memset(&as, 0, sizeof as);
  address_space_init_once(&as);
  as.a_ops = &empty_aops;
  zone *z = normal();
  int n = 0;
  for (; n < N; n++) {
    page *p = file_page();
    if (!p) break;
    page_flag_set(p, PG_uptodate);
    if (add_to_page_cache_lru(p, &as, (unsigned long)n, gfp_kernel)) {
      __free_page(p);
      break;
    }
    unlock_page(p);
    put_page(p);  // the cache holds its own reference now
  }
  lru_add_drain_local();
  if (n < N) {
    truncate_inode_pages_final(&as);
    SELFTEST_SKIP("no memory for the cache pages");
  }
  u32 saved[NR_WMARK];
  {
    irq_save_guard g;
    for (int i = 0; i < NR_WMARK; i++) saved[i] = z->watermark[i];
    u32 free = (u32)zone_page_state(z, NR_FREE_PAGES);
    z->watermark[WMARK_LOW] = free + N / 2;
    z->watermark[WMARK_HIGH] = free + N * 3 / 4;
  }
  long cached = zone_page_state(z, NR_FILE_PAGES);
  int classzone = ZONE_NORMAL;
  selftest_bench_begin();
  u32 t0 = read_c0_count();
  (void)kswapd_balance_pgdat(NODE_DATA(0), 0, &classzone);
  u32 t1 = read_c0_count();
  selftest_bench_end();
  long freed = cached - zone_page_state(z, NR_FILE_PAGES);
  {
    irq_save_guard g;
    for (int i = 0; i < NR_WMARK; i++) z->watermark[i] = saved[i];
  }
  EXPECT_TRUE(freed >= N / 2);
  if (freed > 0) printk("reclaim_page %u instructions\n", (u32)((u64)(t1 - t0) * 2 / (u64)freed));
  truncate_inode_pages_final(&as);
}
