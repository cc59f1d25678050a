// The zone LRU lists and what works on them: adding, promoting, rotating
// and releasing pages (mm/swap.cpp), page reclaim with direct reclaim and
// kswapd (mm/vmscan.cpp) and working-set detection (mm/workingset.cpp).
//
// Locking: the lists, their counters and a zone's reclaim statistics are
// guarded by the zone's LRU lock, which on this one processor is masking
// interrupts (write-back completion rotates pages from interrupt context).
#pragma once
#include <veska/gfp.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmzone.h>
#include <veska/page-flags.h>
#include <veska/pagevec.h>

struct vm_area_struct;
struct address_space;
struct shrinker;
struct shrink_control;

// ---------------------------------------------------------------------------
// Which list a page is on.

static inline bool PageLRU(const page *p) { return page_flag_test(p, PG_lru); }
static inline bool PageActive(const page *p) { return page_flag_test(p, PG_active); }
static inline bool PageUnevictable(const page *p) { return page_flag_test(p, PG_unevictable); }
static inline bool PageSwapBacked(const page *p) { return page_flag_test(p, PG_swapbacked); }
static inline bool PageReferenced(const page *p) { return page_flag_test(p, PG_referenced); }
static inline bool PageMlocked(const page *p) { return page_flag_test(p, PG_mlocked); }
static inline bool PageReclaim(const page *p) { return page_flag_test(p, PG_reclaim); }
static inline bool PageSwapCache(const page *p) { return page_flag_test(p, PG_swapcache); }
static inline bool PagePrivate(const page *p) { return page_flag_test(p, PG_private); }

// 1 for a file page, 0 for a swap-backed ("anonymous") one.
static inline int page_is_file_cache(const page *p) { return !PageSwapBacked(p); }
static inline lru_list page_lru_base_type(const page *p) {
  return page_is_file_cache(p) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}
static inline lru_list page_lru(const page *p) {
  if (PageUnevictable(p)) return LRU_UNEVICTABLE;
  return (lru_list)((int)page_lru_base_type(p) + (PageActive(p) ? 1 : 0));
}
static inline bool is_file_lru(int lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
static inline bool is_active_lru(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
static inline zone_stat_item lru_counter(int lru) { return (zone_stat_item)((int)NR_INACTIVE_ANON + lru); }
static_assert((int)NR_INACTIVE_ANON + (int)LRU_UNEVICTABLE == (int)NR_UNEVICTABLE);

// With the LRU lock held.
static inline void add_page_to_lru_list(page *p, zone *z, int lru) {
  list_add(&p->lru, &z->lruvec.lists[lru]);
  __mod_zone_page_state(z, lru_counter(lru), 1);
}
static inline void del_page_from_lru_list(page *p, zone *z, int lru) {
  list_del(&p->lru);
  __mod_zone_page_state(z, lru_counter(lru), -1);
}
// The list a page leaves for good (release): its unevictable or active
// flag goes with it.
static inline int page_off_lru(page *p) {
  if (PageUnevictable(p)) {
    __page_flag_clear(p, PG_unevictable);
    return LRU_UNEVICTABLE;
  }
  int lru = page_lru_base_type(p);
  if (PageActive(p)) {
    __page_flag_clear(p, PG_active);
    lru++;
  }
  return lru;
}

static inline bool get_page_unless_zero(page *p) {
  int c = __atomic_load_n(&p->_count, __ATOMIC_RELAXED);
  while (c) {
    if (__atomic_compare_exchange_n(&p->_count, &c, c + 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// LRU lists and page vectors (mm/swap.cpp).

// Pages read together by swap readahead, as a shift.
extern int swap_cluster_shift;

void lru_cache_add(page *p);
void lru_cache_add_file(page *p);
void lru_cache_add_anon(page *p);
// The vector new pages wait in before they join their LRU list.
extern pagevec lru_add_pvec;
void lru_add_new_mapped_page_slow(page *p, vm_area_struct *m);
// A page a fault has just allocated joins the active list (or, in a locked
// mapping, the unevictable one). No list, mapping or interrupt knows the
// page yet, so its flags and count change without atomic updates, and it
// can be neither on a list nor unevictable. The common case, a vector with
// room, is inline.
static inline void lru_add_new_mapped_page(page *p, vm_area_struct *m) {
  if (__builtin_expect((m->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED && pagevec_space(&lru_add_pvec), 1)) {
    __page_flag_set(p, PG_active);
    p->_count++;
    pagevec_add(&lru_add_pvec, p);
    return;
  }
  lru_add_new_mapped_page_slow(p, m);
}
void lru_add_unevictable(page *p);
void lru_rotate_reclaimable(page *p);
void lru_activate_page(page *p);
void mark_page_accessed(page *p);
void lru_deactivate_clean_page(page *p);
void lru_add_drain_local();
void lru_add_drain_all_cpus();
void put_page(page *p);
void release_pages(page **pages, int nr, bool cold);
void put_pages_list(list_head *pages);
struct kvec;
int get_kernel_pages(const kvec *kiov, int nr_segs, int write, page **pages);
int get_kernel_page(unsigned long start, int write, page **pages);

// ---------------------------------------------------------------------------
// Reclaim (mm/vmscan.cpp).

struct reclaim_request {
  unsigned long nr_to_reclaim;  // goal of the pass
  gfp_t gfp_mask;
  int order;
  const void *nodemask;
  void *target_group;  // always none
  int priority;        // 12 down to 0: a list of S pages is scanned S >> priority
  unsigned may_writepage : 1;
  unsigned may_unmap : 1;
  unsigned may_swap : 1;
  unsigned may_thrash : 1;  // may ignore group reserves
  unsigned hibernation_mode : 1;
  unsigned compaction_ready : 1;
  unsigned long nr_scanned;
  unsigned long nr_reclaimed;
};

constexpr unsigned long SWAP_CLUSTER_MAX = 32;
constexpr int DEF_PRIORITY = 12;

// Isolation modes.
constexpr unsigned ISOLATE_CLEAN = 1, ISOLATE_UNMAPPED = 2, ISOLATE_ASYNC_MIGRATE = 4, ISOLATE_UNEVICTABLE = 8;

// /proc/sys/vm/swappiness: 0-100, weighing anonymous against file pages.
extern int vm_swappiness;

unsigned long zone_lru_reclaimable_pages(zone *z);
bool zone_still_reclaimable(zone *z);
bool reclaim_zone_pass(zone *z, reclaim_request *req, bool is_classzone);
[[nodiscard]] int lru_isolate_page(page *p);
void lru_putback_page(page *p);
bool page_is_evictable(page *p);
void lru_rescue_unevictable(page **pages, int nr);
int page_remove_mapping(address_space *mapping, page *p);
int reclaim_page_remove(address_space *mapping, page *p, bool reclaimed);
bool reclaim_may_throttle();
// The per-page decision procedure over an isolated list; pages reclaimed.
struct reclaim_counts {
  unsigned long dirty, unqueued_dirty, congested, writeback, immediate;
};
unsigned long reclaim_page_list(list_head *pages, zone *z, reclaim_request *req, unsigned ttu_flags,
                                reclaim_counts *counts, bool force_reclaim);
unsigned long reclaim_inactive_list(unsigned long nr, zone *z, reclaim_request *req, int lru);
void age_active_list(unsigned long nr, zone *z, reclaim_request *req, int lru);

// Direct reclaim, kswapd and drop-slab.
unsigned long reclaim_try_free_pages(zonelist *zl, int order, gfp_t gfp, const void *nodemask);
void kswapd_wake(zone *z, int order, int classzone_idx);
[[nodiscard]] int kswapd_start(int nid);
int kswapd_setup();
bool zone_meets_high_watermark(zone *z, int order, unsigned long gap, int classzone_idx);
bool pgdat_is_balanced(pgdat *pg, int order, int classzone_idx);
bool pgdat_reserve_ok(pgdat *pg);
int kswapd_balance_pgdat(pgdat *pg, int order, int *classzone_idx);
static inline bool current_is_kswapd();

// Zone flags that tell later reclaim passes to slow down.
constexpr unsigned ZONE_CONGESTED = 2;  // many pages under write-back to congested devices
constexpr unsigned ZONE_DIRTY = 3;      // many dirty pages not yet queued for write-back
constexpr unsigned ZONE_WRITEBACK = 4;  // many pages under write-back

// ---------------------------------------------------------------------------
// Working-set detection (mm/workingset.cpp).

void *workingset_shadow_make(address_space *mapping, page *p);
bool workingset_refault_check(void *shadow);
void workingset_note_activation(page *p);
struct list_lru;
struct radix_tree_node;
extern list_lru shadow_node_lru;
// A page-cache tree leaf holding shadow entries and no page is listed on
// shadow_node_lru with its mapping recorded in it; it leaves the list when
// it gains a page or loses its last shadow, before the tree may free it.
// Tree lock held; listing a listed node (or unlisting an unlisted one)
// changes nothing.
void workingset_node_track(radix_tree_node *node, address_space *mapping);
void workingset_node_untrack(radix_tree_node *node);
unsigned long shadow_node_count(shrinker *s, shrink_control *sc);
unsigned long shadow_node_scan(shrinker *s, shrink_control *sc);
int workingset_setup();
// The two values a shadow entry packs.
void workingset_shadow_unpack(void *shadow, int *zone_idx, unsigned long *eviction);

#include <veska/sched.h>
static inline bool current_is_kswapd() { return current->task_flags & PF_KSWAPD; }
