// Page reclaim: one pass over a zone (how much of each LRU list to scan at
// a priority, isolation, active-list aging, the per-page decisions of the
// page-list shrinker), and its two drivers: direct reclaim from the
// allocator's slow path and the kswapd thread, which keeps every zone
// above its high watermark in the background.
//
// Page locks are only try-locked here, so reclaim never waits for one; the
// LRU lock (interrupts masked) is held for isolation and putback only.
#include <veska/writeback.h>
#include <veska/backing-dev.h>
#include <veska/pagemap.h>
#include <veska/bug.h>
#include <veska/buffer_head.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/kthread.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/printk.h>
#include <veska/radix-tree.h>
#include <veska/rmap.h>
#include <veska/shrinker.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/timer.h>
#include <veska/wait.h>

int vm_swappiness = 60;


namespace {


long free_swap_pages() { return __atomic_load_n(&swap_free_slots, __ATOMIC_RELAXED); }
bool in_laptop_mode() { return laptop_mode; }

void reclaim_congestion_wait(long timeout) {
  (void)congestion_wait(BLK_RW_ASYNC, timeout);
}

// Page-cache users may wait on a page reclaim holds: they are woken.
void reclaim_unlock_page(page *p) { unlock_page(p); }

// The page-cache view of a page: its file's mapping, the swap cache's
// space for a swap-cache page, or none for other anonymous pages.
address_space *page_mapping(page *p) {
  if (PageSwapCache(p)) return swap_address_space(page_private(p));
  if (PageAnon(p)) return nullptr;
  return p->mapping;
}

long lru_size(zone *z, int lru) { return zone_page_state(z, lru_counter(lru)); }

bool inactive_anon_is_low(zone *z) {
  if (free_swap_pages() <= 0) return false;
  return (unsigned long)lru_size(z, LRU_INACTIVE_ANON) * z->inactive_ratio <
         (unsigned long)lru_size(z, LRU_ACTIVE_ANON);
}
bool inactive_file_is_low(zone *z) { return lru_size(z, LRU_INACTIVE_FILE) < lru_size(z, LRU_ACTIVE_FILE); }
bool inactive_list_is_low(zone *z, int lru) {
  return is_file_lru(lru) ? inactive_file_is_low(z) : inactive_anon_is_low(z);
}

// ---------------------------------------------------------------------------
// Isolation and putback.

int isolate_one(page *p, unsigned mode) {
  if (!PageLRU(p)) return -EINVAL;
  if (PageUnevictable(p) && !(mode & ISOLATE_UNEVICTABLE)) return -EINVAL;
  if (mode & (ISOLATE_CLEAN | ISOLATE_ASYNC_MIGRATE)) {
    if (PageWriteback(p)) return -EBUSY;
    if (PageDirty(p)) {
      if (mode & ISOLATE_CLEAN) return -EBUSY;
      address_space *mapping = page_mapping(p);
      if (!mapping || !mapping->a_ops->migratepage) return -EBUSY;
    }
  }
  if ((mode & ISOLATE_UNMAPPED) && page_mapcount(p) > 0) return -EBUSY;
  if (!get_page_unless_zero(p)) return -EBUSY;
  __page_flag_clear(p, PG_lru);
  return 0;
}

// Up to nr pages from the tail of list lru onto dst; LRU lock held.
unsigned long lru_isolate_batch(unsigned long nr, zone *z, list_head *dst, unsigned long *nr_scanned, unsigned mode,
                                int lru) {
  list_head *src = &z->lruvec.lists[lru];
  unsigned long taken = 0, scan;
  for (scan = 0; scan < nr && taken < nr && !list_empty(src); scan++) {
    page *p = list_last_entry(src, page, lru);
    switch (isolate_one(p, mode)) {
      case 0:
        list_move(&p->lru, dst);
        taken++;
        break;
      case -EBUSY:
        list_move(&p->lru, src);
        break;
      default:
        BUG();
    }
  }
  __mod_zone_page_state(z, lru_counter(lru), -(long)taken);
  *nr_scanned = scan;
  return taken;
}

// The isolation reference of a page whose others went meanwhile: the page
// is freed with the rest of the batch. LRU lock held.
bool putback_drop_ref(page *p, zone *z, int lru, list_head *to_free) {
  if (!put_page_testzero(p)) return false;
  __page_flag_clear(p, PG_lru);
  __page_flag_clear(p, PG_active);
  del_page_from_lru_list(p, z, lru);
  if (PageAnon(p)) p->mapping = nullptr;
  if (PageCompound(p)) {
    local_irq_enable();
    pages_free_to_buddy(p, compound_order(p));
    local_irq_disable();
  } else {
    list_add(&p->lru, to_free);
  }
  return true;
}

// Survivors of a shrink back to their lists; pages freed meanwhile are
// left on `pages` for the caller to free. LRU lock held.
void lru_putback_batch(zone *z, list_head *pages) {
  LIST_HEAD(to_free);
  while (!list_empty(pages)) {
    page *p = list_last_entry(pages, page, lru);
    list_del(&p->lru);
    if (unlikely(!page_is_evictable(p))) {
      local_irq_enable();
      lru_putback_page(p);
      local_irq_disable();
      continue;
    }
    __page_flag_set(p, PG_lru);
    int lru = page_lru(p);
    add_page_to_lru_list(p, z, lru);
    if (is_active_lru(lru)) z->lruvec.recent_rotated[is_file_lru(lru)]++;
    (void)putback_drop_ref(p, z, lru, &to_free);
  }
  list_splice(&to_free, pages);
}

// Aged pages back to list lru (heads); freed ones onto to_free. LRU lock held.
unsigned long move_pages_to_lru(zone *z, list_head *list, list_head *to_free, int lru) {
  unsigned long moved = 0;
  while (!list_empty(list)) {
    page *p = list_last_entry(list, page, lru);
    list_del(&p->lru);
    __page_flag_set(p, PG_lru);
    add_page_to_lru_list(p, z, lru);
    moved++;
    (void)putback_drop_ref(p, z, lru, to_free);
  }
  return moved;
}

bool too_many_isolated(zone *z, int file, reclaim_request *req) {
  long inactive = zone_page_state(z, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
  long isolated = zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
  // Callers that may do I/O and enter file systems are many and cheap to
  // hold back: let them have fewer isolated pages.
  if ((req->gfp_mask & (gfp_io | gfp_fs)) == (gfp_io | gfp_fs)) inactive >>= 3;
  return isolated > inactive;
}

unsigned isolate_mode(const reclaim_request *req) {
  unsigned mode = 0;
  if (!req->may_unmap) mode |= ISOLATE_UNMAPPED;
  if (!req->may_writepage) mode |= ISOLATE_CLEAN;
  return mode;
}

// ---------------------------------------------------------------------------
// The page-list shrinker.

enum page_references { PAGEREF_RECLAIM, PAGEREF_RECLAIM_CLEAN, PAGEREF_KEEP, PAGEREF_ACTIVATE };

page_references page_check_references(page *p) {
  unsigned long vm_flags = 0;
  int referenced_ptes = page_count_references(p, 1, nullptr, &vm_flags);
  bool referenced_page = __atomic_fetch_and(&p->flags, ~(1u << PG_referenced), __ATOMIC_RELAXED) &
                         (1u << PG_referenced);
  // The reverse map found a locked mapping: culled at the unmap step.
  if (vm_flags & VM_LOCKED) return PAGEREF_RECLAIM;
  if (referenced_ptes) {
    if (PageSwapBacked(p)) return PAGEREF_ACTIVATE;
    // A file page used through a mapping: kept on its first trip to the
    // tail, activated on the second.
    page_flag_set(p, PG_referenced);
    if (referenced_page || referenced_ptes > 1) return PAGEREF_ACTIVATE;
    if (vm_flags & VM_EXEC) return PAGEREF_ACTIVATE;
    return PAGEREF_KEEP;
  }
  if (referenced_page && !PageSwapBacked(p)) return PAGEREF_RECLAIM_CLEAN;
  return PAGEREF_RECLAIM;
}

enum pageout_result { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };

// Writing a dirty page out for reclaim. The page must have no users but
// reclaim and its cache.
pageout_result pageout(page *p, address_space *mapping) {
  if (page_count(p) - (PagePrivate(p) ? 1 : 0) != 2) return PAGE_KEEP;
  if (!mapping) return PAGE_KEEP;  // orphaned: only buffers could say it is clean
  if (!mapping->a_ops->writepage) return PAGE_ACTIVATE;
  // A task that may not write to swap leaves a congested device alone (no
  // task carries a device of its own here).
  if (!(current->task_flags & PF_SWAPWRITE) && mapping->host && wb_congested(&inode_backing_dev(mapping->host)->wb, 1u << WB_async_congested))
    return PAGE_KEEP;
  if (!clear_page_dirty_for_io(p)) return PAGE_CLEAN;
  writeback_request wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = SWAP_CLUSTER_MAX;
  wbc.range_start = 0;
  wbc.range_end = LLONG_MAX;
  wbc.for_reclaim = 1;
  page_flag_set(p, PG_reclaim);
  int res = mapping->a_ops->writepage(p, &wbc);
  if (res < 0 && page_mapping(p) == mapping) mapping_set_error(mapping, res);
  if (res == AOP_WRITEPAGE_ACTIVATE) {
    page_flag_clear(p, PG_reclaim);
    return PAGE_ACTIVATE;
  }
  // Write-back that did not start (or is already over) needs no marker.
  if (!PageWriteback(p)) page_flag_clear(p, PG_reclaim);
  mod_zone_page_state(page_zone(p), NR_VMSCAN_WRITE, 1);
  return PAGE_SUCCESS;
}

}  // namespace

unsigned long reclaim_page_list(list_head *pages, zone *z, reclaim_request *req, unsigned ttu_flags,
                                reclaim_counts *counts, bool force_reclaim) {
  LIST_HEAD(ret_pages);
  LIST_HEAD(free_pages);
  unsigned long nr_reclaimed = 0;
  reclaim_counts c = {};
  while (!list_empty(pages)) {
    cond_resched();
    page *p = list_last_entry(pages, page, lru);
    list_del(&p->lru);
    address_space *mapping = nullptr;
    page_references references = PAGEREF_RECLAIM_CLEAN;
    bool may_enter_fs, dirty, writeback;

    if (!trylock_page(p)) goto keep;
    req->nr_scanned++;
    if (unlikely(!page_is_evictable(p))) goto cull_mlocked;
    if (!req->may_unmap && page_mapcount(p) > 0) goto keep_locked;
    // A mapped or swap-cache page costs twice to reclaim.
    if (page_mapcount(p) > 0 || PageSwapCache(p)) req->nr_scanned++;
    may_enter_fs = (req->gfp_mask & gfp_fs) || (PageSwapCache(p) && (req->gfp_mask & gfp_io));

    if (page_is_file_cache(p)) {
      dirty = PageDirty(p);
      writeback = PageWriteback(p);
      if (PagePrivate(p) && p->mapping && p->mapping->a_ops->is_dirty_writeback)
        p->mapping->a_ops->is_dirty_writeback(p, &dirty, &writeback);
    } else {
      dirty = writeback = false;
    }
    if (dirty || writeback) c.dirty++;
    if (dirty && !writeback) c.unqueued_dirty++;
    // No backing device reports congestion yet; a page under write-back
    // already marked for reclaim is one reclaim keeps meeting.
    mapping = page_mapping(p);
    if (writeback && PageReclaim(p)) c.congested++;

    if (PageWriteback(p)) {
      if (current_is_kswapd() && PageReclaim(p) && (z->flags & (1ul << ZONE_WRITEBACK))) {
        c.immediate++;
        goto keep_locked;
      }
      page_flag_set(p, PG_reclaim);
      c.writeback++;
      goto keep_locked;
    }

    if (!force_reclaim) references = page_check_references(p);
    switch (references) {
      case PAGEREF_ACTIVATE:
        goto activate_locked;
      case PAGEREF_KEEP:
        goto keep_locked;
      default:
        break;
    }

    if (PageAnon(p) && !PageSwapCache(p)) {
      if (!(req->gfp_mask & gfp_io)) goto keep_locked;
      if (!swapcache_add_new(p)) goto activate_locked;
      may_enter_fs = true;
      mapping = page_mapping(p);
    }

    if (page_mapcount(p) > 0 && mapping) {
      switch (page_unmap_all(p, ttu_flags)) {
        case SWAP_FAIL:
          goto activate_locked;
        case SWAP_AGAIN:
          goto keep_locked;
        case SWAP_MLOCK:
          goto cull_mlocked;
        default:
          break;
      }
    }

    if (PageDirty(p)) {
      // Only kswapd writes file pages, and only once the zone is known to
      // be full of dirty ones; others leave them to the flushers and mark
      // them for reclaim when their write-back ends.
      if (page_is_file_cache(p) && (!current_is_kswapd() || !(z->flags & (1ul << ZONE_DIRTY)))) {
        mod_zone_page_state(z, NR_VMSCAN_IMMEDIATE, 1);
        page_flag_set(p, PG_reclaim);
        goto keep_locked;
      }
      if (references == PAGEREF_RECLAIM_CLEAN || !may_enter_fs || !req->may_writepage) goto keep_locked;
      switch (pageout(p, mapping)) {
        case PAGE_KEEP:
          goto keep_locked;
        case PAGE_ACTIVATE:
          goto activate_locked;
        case PAGE_SUCCESS:
          if (PageWriteback(p) || PageDirty(p)) goto keep;
          if (!trylock_page(p)) goto keep;
          if (PageDirty(p) || PageWriteback(p)) goto keep_locked;
          mapping = page_mapping(p);
          break;
        case PAGE_CLEAN:
          break;
      }
    }

    if (PagePrivate(p)) {
      if (!try_to_release_page(p, req->gfp_mask)) goto activate_locked;
      if (!mapping && page_count(p) == 1) {
        reclaim_unlock_page(p);
        if (put_page_testzero(p)) goto free_it;
        // Someone else holds the last reference and frees it.
        nr_reclaimed++;
        continue;
      }
    }

    if (!mapping || !reclaim_page_remove(mapping, p, true)) goto keep_locked;
    __page_flag_clear(p, PG_locked);
  free_it:
    nr_reclaimed++;
    list_add(&p->lru, &free_pages);
    continue;

  cull_mlocked:
    if (PageSwapCache(p)) (void)swap_page_try_free(p);
    reclaim_unlock_page(p);
    list_add(&p->lru, &ret_pages);
    continue;

  activate_locked:
    if (PageSwapCache(p) && vm_swap_full()) (void)swap_page_try_free(p);
    page_flag_set(p, PG_active);
  keep_locked:
    reclaim_unlock_page(p);
  keep:
    list_add(&p->lru, &ret_pages);
  }
  page_list_free_hot_cold(&free_pages, true);
  list_splice(&ret_pages, pages);
  if (counts) {
    counts->dirty += c.dirty;
    counts->unqueued_dirty += c.unqueued_dirty;
    counts->congested += c.congested;
    counts->writeback += c.writeback;
    counts->immediate += c.immediate;
  }
  return nr_reclaimed;
}

int reclaim_page_remove(address_space *mapping, page *p, bool reclaimed) {
  BUG_ON(!PageLocked(p));
  BUG_ON(mapping != page_mapping(p) && !PageSwapCache(p));
  irq_save_guard g;  // the tree lock
  // The cache's reference and ours, and nobody else's: a lookup racing
  // with this either got its reference first or fails to get one.
  int expected = 2;
  if (!__atomic_compare_exchange_n(&p->_count, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 0;
  if (unlikely(PageDirty(p))) {
    set_page_count(p, 2);
    return 0;
  }
  if (PageSwapCache(p)) {
    swap_entry entry = page_private(p);
    __swapcache_delete(p);
    swapcache_release(entry);
    // Nobody maps it and nobody else holds it: its anon_vma link goes
    // before it is freed.
    p->mapping = nullptr;
  } else {
    void *shadow = nullptr;
    if (reclaimed && page_is_file_cache(p) && !(mapping->flags & (1ul << AS_EXITING)))
      shadow = workingset_shadow_make(mapping, p);
    page_cache_remove_locked(p, shadow);
    if (mapping->a_ops->freepage) mapping->a_ops->freepage(p);
  }
  return 1;
}

int page_remove_mapping(address_space *mapping, page *p) {
  if (reclaim_page_remove(mapping, p, false)) {
    // The caller's reference stays.
    set_page_count(p, 1);
    return 1;
  }
  return 0;
}

bool page_is_evictable(page *p) {
  if (PageMlocked(p)) return false;
  address_space *mapping = page_mapping(p);
  return !(mapping && (mapping->flags & (1ul << AS_UNEVICTABLE)));
}

int lru_isolate_page(page *p) {
  if (!PageLRU(p)) return -EBUSY;
  zone *z = page_zone(p);
  irq_save_guard g;
  if (!PageLRU(p)) return -EBUSY;
  get_page(p);
  __page_flag_clear(p, PG_lru);
  del_page_from_lru_list(p, z, page_lru(p));
  return 0;
}

void lru_putback_page(page *p) {
  for (;;) {
    page_flag_clear(p, PG_unevictable);
    bool evictable = page_is_evictable(p);
    if (evictable) {
      lru_cache_add(p);
    } else {
      lru_add_unevictable(p);
      // It may have become evictable before it reached the list (an
      // munlock racing with us): take it back and try again.
      if (page_is_evictable(p) && !lru_isolate_page(p)) {
        put_page(p);
        continue;
      }
    }
    break;
  }
  put_page(p);
}

void lru_rescue_unevictable(page **pages, int nr) {
  for (int i = 0; i < nr; i++) {
    page *p = pages[i];
    zone *z = page_zone(p);
    irq_save_guard g;
    if (!PageLRU(p) || !PageUnevictable(p) || !page_is_evictable(p)) continue;
    __page_flag_clear(p, PG_unevictable);
    del_page_from_lru_list(p, z, LRU_UNEVICTABLE);
    add_page_to_lru_list(p, z, page_lru_base_type(p));
  }
}

bool reclaim_may_throttle() {
  // A task that writes for others (a loop or server thread) is not held
  // back while the device it is filling can take more.
  if (!(current->task_flags & PF_LESS_THROTTLE)) return true;
  backing_dev *bdi = current->backing_dev_info;
  if (!bdi) return true;
  return wb_congested(&bdi->wb, 1u << WB_async_congested);
}

unsigned long zone_lru_reclaimable_pages(zone *z) {
  unsigned long n = (unsigned long)(lru_size(z, LRU_ACTIVE_FILE) + lru_size(z, LRU_INACTIVE_FILE));
  if (free_swap_pages() > 0) n += (unsigned long)(lru_size(z, LRU_ACTIVE_ANON) + lru_size(z, LRU_INACTIVE_ANON));
  return n;
}

bool zone_still_reclaimable(zone *z) {
  return (unsigned long)zone_page_state(z, NR_PAGES_SCANNED) < zone_lru_reclaimable_pages(z) * 6;
}

// ---------------------------------------------------------------------------
// Shrinking and aging lists.

unsigned long reclaim_inactive_list(unsigned long nr, zone *z, reclaim_request *req, int lru) {
  int file = is_file_lru(lru);
  if (!current_is_kswapd()) {
    while (unlikely(too_many_isolated(z, file, req))) {
      reclaim_congestion_wait(10);
      // The task is dying: let it go and free its memory.
      if (fatal_signal_pending(current)) return SWAP_CLUSTER_MAX;
    }
  }
  lru_add_drain_local();
  LIST_HEAD(list);
  unsigned long nr_scanned, nr_taken;
  {
    irq_save_guard g;
    nr_taken = lru_isolate_batch(nr, z, &list, &nr_scanned, isolate_mode(req), lru);
    __mod_zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)nr_taken);
    __mod_zone_page_state(z, NR_PAGES_SCANNED, (long)nr_scanned);
  }
  if (!nr_taken) return 0;
  reclaim_counts c = {};
  unsigned long nr_reclaimed = reclaim_page_list(&list, z, req, TTU_UNMAP, &c, false);
  {
    irq_save_guard g;
    z->lruvec.recent_scanned[file] += (u32)nr_taken;
    lru_putback_batch(z, &list);
    __mod_zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)nr_taken);
  }
  page_list_free_hot_cold(&list, true);

  if (c.writeback && c.writeback == nr_taken) z->flags |= 1ul << ZONE_WRITEBACK;
  if (c.dirty && c.dirty == c.congested) z->flags |= 1ul << ZONE_CONGESTED;
  if (c.unqueued_dirty == nr_taken) z->flags |= 1ul << ZONE_DIRTY;
  if (current_is_kswapd() && c.immediate && reclaim_may_throttle()) reclaim_congestion_wait(10);
  if (!req->hibernation_mode && !current_is_kswapd() && reclaim_may_throttle()) {
    (void)wait_iff_congested(z, BLK_RW_ASYNC, 10);
  }
  return nr_reclaimed;
}

void age_active_list(unsigned long nr, zone *z, reclaim_request *req, int lru) {
  int file = is_file_lru(lru);
  lru_add_drain_local();
  LIST_HEAD(hold);
  LIST_HEAD(active);
  LIST_HEAD(inactive);
  unsigned long nr_scanned, nr_taken, nr_rotated = 0;
  {
    irq_save_guard g;
    nr_taken = lru_isolate_batch(nr, z, &hold, &nr_scanned, isolate_mode(req), lru);
    __mod_zone_page_state(z, NR_PAGES_SCANNED, (long)nr_scanned);
    z->lruvec.recent_scanned[file] += (u32)nr_taken;
    __mod_zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)nr_taken);
  }
  while (!list_empty(&hold)) {
    cond_resched();
    page *p = list_last_entry(&hold, page, lru);
    list_del(&p->lru);
    if (unlikely(!page_is_evictable(p))) {
      lru_putback_page(p);
      continue;
    }
    unsigned long vm_flags = 0;
    if (page_count_references(p, 0, nullptr, &vm_flags)) {
      nr_rotated++;
      // Mapped program text stays active: evicting it costs the most.
      if ((vm_flags & VM_EXEC) && page_is_file_cache(p)) {
        list_add(&p->lru, &active);
        continue;
      }
    }
    page_flag_clear(p, PG_active);
    list_add(&p->lru, &inactive);
  }
  {
    irq_save_guard g;
    z->lruvec.recent_rotated[file] += (u32)nr_rotated;
    int base = lru - (is_active_lru(lru) ? 1 : 0);
    (void)move_pages_to_lru(z, &active, &hold, base + 1);
    (void)move_pages_to_lru(z, &inactive, &hold, base);
    __mod_zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)nr_taken);
  }
  page_list_free_hot_cold(&hold, true);
}

namespace {

unsigned long shrink_list(int lru, unsigned long nr, zone *z, reclaim_request *req) {
  if (is_active_lru(lru)) {
    if (inactive_list_is_low(z, lru)) age_active_list(nr, z, req, lru);
    return 0;
  }
  return reclaim_inactive_list(nr, z, req, lru);
}

enum scan_balance { SCAN_EQUAL, SCAN_FRACT, SCAN_ANON, SCAN_FILE };

// How many pages of lists 0-3 to scan; *lru_pages is the zone's LRU page
// count as the slab pressure sees it.
void get_scan_count(zone *z, reclaim_request *req, unsigned long nr[4], unsigned long *lru_pages) {
  u64 fraction[2] = {0, 0}, denominator = 0;
  bool force_scan = current_is_kswapd() && !zone_still_reclaimable(z);
  scan_balance balance;
  int W = vm_swappiness;
  if (!req->may_swap || free_swap_pages() <= 0) {
    balance = SCAN_FILE;
  } else if (!req->priority && W) {
    balance = SCAN_EQUAL;
  } else {
    unsigned long file = (unsigned long)(lru_size(z, LRU_ACTIVE_FILE) + lru_size(z, LRU_INACTIVE_FILE));
    unsigned long free = (unsigned long)zone_page_state(z, NR_FREE_PAGES);
    if (file + free <= z->watermark[WMARK_HIGH]) {
      balance = SCAN_ANON;
    } else if (!inactive_file_is_low(z)) {
      balance = SCAN_FILE;
    } else {
      unsigned long anon = (unsigned long)(lru_size(z, LRU_ACTIVE_ANON) + lru_size(z, LRU_INACTIVE_ANON));
      lruvec *v = &z->lruvec;
      {
        irq_save_guard g;
        if (v->recent_scanned[0] > anon / 4) {
          v->recent_scanned[0] /= 2;
          v->recent_rotated[0] /= 2;
        }
        if (v->recent_scanned[1] > file / 4) {
          v->recent_scanned[1] /= 2;
          v->recent_rotated[1] /= 2;
        }
      }
      u64 ap = (u64)W * (v->recent_scanned[0] + 1) / (v->recent_rotated[0] + 1);
      u64 fp = (u64)(200 - W) * (v->recent_scanned[1] + 1) / (v->recent_rotated[1] + 1);
      fraction[0] = ap;
      fraction[1] = fp;
      denominator = ap + fp + 1;
      balance = SCAN_FRACT;
    }
  }
  for (int pass = 0; pass < 2; pass++) {
    bool some_scanned = false;
    *lru_pages = 0;
    for (int lru = 0; lru < 4; lru++) {
      int file = is_file_lru(lru);
      unsigned long size = (unsigned long)lru_size(z, lru);
      unsigned long scan = size >> req->priority;
      if (!scan && pass && force_scan) scan = min(size, SWAP_CLUSTER_MAX);
      switch (balance) {
        case SCAN_EQUAL:
          break;
        case SCAN_FRACT:
          scan = (unsigned long)(scan * fraction[file] / denominator);
          break;
        case SCAN_FILE:
        case SCAN_ANON:
          if ((balance == SCAN_FILE) != (bool)file) {
            size = 0;
            scan = 0;
          }
          break;
      }
      *lru_pages += size;
      nr[lru] = scan;
      some_scanned |= scan != 0;
    }
    // Nothing at this priority: a kswapd that must make progress scans a
    // little of each list anyway, once.
    if (some_scanned || !force_scan) break;
  }
}

void shrink_zone_lists(zone *z, reclaim_request *req, unsigned long *lru_pages) {
  unsigned long nr[4], targets[4];
  get_scan_count(z, req, nr, lru_pages);
  for (int i = 0; i < 4; i++) targets[i] = nr[i];
  unsigned long nr_to_reclaim = req->nr_to_reclaim, nr_reclaimed = 0;
  // Direct reclaim at the first priority goes through the whole pass: it
  // should not stop early when the goal is small.
  bool scan_adjusted = !current_is_kswapd() && req->priority == DEF_PRIORITY;
  while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
    for (int lru = 0; lru < 4; lru++) {
      if (!nr[lru]) continue;
      unsigned long n = min(nr[lru], SWAP_CLUSTER_MAX);
      nr[lru] -= n;
      nr_reclaimed += shrink_list(lru, n, z, req);
    }
    if (nr_reclaimed < nr_to_reclaim || scan_adjusted) continue;
    unsigned long nr_anon = nr[0] + nr[1], nr_file = nr[2] + nr[3];
    if (!nr_file || !nr_anon) break;
    // The goal is met: keep the balance of what was asked by scanning the
    // other type in proportion to what the smaller one got through.
    int stop, go;
    unsigned long percentage;
    if (nr_file > nr_anon) {
      stop = LRU_INACTIVE_ANON;
      go = LRU_INACTIVE_FILE;
      percentage = nr_anon * 100 / (targets[0] + targets[1] + 1);
    } else {
      stop = LRU_INACTIVE_FILE;
      go = LRU_INACTIVE_ANON;
      percentage = nr_file * 100 / (targets[2] + targets[3] + 1);
    }
    nr[stop] = nr[stop + 1] = 0;
    for (int lru = go; lru <= go + 1; lru++) {
      unsigned long scanned = targets[lru] - nr[lru];
      nr[lru] = targets[lru] * (100 - percentage) / 100;
      nr[lru] -= min(nr[lru], scanned);
    }
    scan_adjusted = true;
  }
  req->nr_reclaimed += nr_reclaimed;
  if (inactive_anon_is_low(z)) age_active_list(SWAP_CLUSTER_MAX, z, req, LRU_ACTIVE_ANON);
  reclaim_writeout_throttle(req->gfp_mask);
}

}  // namespace

bool reclaim_zone_pass(zone *z, reclaim_request *req, bool is_classzone) {
  unsigned long reclaimed = req->nr_reclaimed, scanned = req->nr_scanned, lru_pages = 0;
  shrink_zone_lists(z, req, &lru_pages);
  if (is_classzone) (void)shrink_slab(req->gfp_mask, 0, req->nr_scanned - scanned, lru_pages);
  return req->nr_reclaimed != reclaimed;
}

// ---------------------------------------------------------------------------
// Direct reclaim.

bool zone_meets_high_watermark(zone *z, int order, unsigned long gap, int classzone_idx) {
  return zone_watermark_test_safe(z, (unsigned)order, z->watermark[WMARK_HIGH] + gap, classzone_idx);
}

namespace {

// kswapd balance runs in a row that had work and reclaimed nothing. Direct
// reclaimers are held back while the lowest zone is deep in its reserve so
// that kswapd can catch up; when kswapd cannot (every page on the lists is
// busy or pinned), holding them back only makes kswapd and the waiters wake
// each other for ever while the allocation never reaches the out-of-memory
// step. After this many empty runs nobody waits for kswapd; a run or a
// direct pass that reclaims a page starts the count again.
constexpr unsigned MAX_KSWAPD_EMPTY_RUNS = 16;
unsigned kswapd_empty_runs;

bool kswapd_cannot_help() { return __atomic_load_n(&kswapd_empty_runs, __ATOMIC_RELAXED) >= MAX_KSWAPD_EMPTY_RUNS; }
void reclaim_made_progress() { __atomic_store_n(&kswapd_empty_runs, 0, __ATOMIC_RELAXED); }

}  // namespace

bool pgdat_reserve_ok(pgdat *pg) {
  zone *z = &pg->node_zones[0];
  unsigned long reserve = 0, free = 0;
  if (populated_zone(z) && zone_lru_reclaimable_pages(z)) {
    reserve = z->watermark[WMARK_MIN];
    free = (unsigned long)zone_page_state(z, NR_FREE_PAGES);
  }
  if (!reserve) return true;
  bool ok = free > reserve / 2;
  if (!ok && waitqueue_active(&pg->kswapd_wait)) {
    pg->classzone_idx = min(pg->classzone_idx, 0);
    wake_up_interruptible(&pg->kswapd_wait);
  }
  return ok;
}

namespace {

// Holds direct reclaimers back while the lowest zone is deep in its
// reserve, so kswapd can catch up; true when the caller should give up
// because it is dying.
bool throttle_direct_reclaim(gfp_t gfp, zonelist *zl, const void *nodemask) {
  if (current->task_flags & PF_KTHREAD) return false;
  if (fatal_signal_pending(current)) return false;
  zoneref *zr = zonelist_next_zone(zl->_zonerefs, 0, nodemask);
  if (!zr->zone) return false;
  pgdat *pg = zr->zone->zone_pgdat;
  if (kswapd_cannot_help() || pgdat_reserve_ok(pg)) return false;
  if (!(gfp & gfp_fs)) {
    (void)wait_event_interruptible_timeout(pg->pfmemalloc_wait, kswapd_cannot_help() || pgdat_reserve_ok(pg), HZ);
  } else {
    (void)wait_event_killable(pg->pfmemalloc_wait, kswapd_cannot_help() || pgdat_reserve_ok(pg));
  }
  return fatal_signal_pending(current);
}

bool shrink_zones(zonelist *zl, reclaim_request *req) {
  gfp_t orig = req->gfp_mask;
  if (buffer_heads_over_limit) req->gfp_mask |= gfp_highmem;
  int high = gfp_zone(req->gfp_mask);
  bool reclaimable = false;
  for (zoneref *zr = zonelist_next_zone(zl->_zonerefs, high, req->nodemask); zr->zone;
       zr = zonelist_next_zone(zr + 1, high, req->nodemask)) {
    zone *z = zr->zone;
    if (!populated_zone(z)) continue;
    int classzone_idx = high;
    while (classzone_idx > 0 && !populated_zone(&z->zone_pgdat->node_zones[classzone_idx])) classzone_idx--;
    if (req->priority != DEF_PRIORITY && !zone_still_reclaimable(z)) continue;
    if (reclaim_zone_pass(z, req, zone_idx(z) == classzone_idx)) reclaimable = true;
    if (!reclaimable && zone_still_reclaimable(z)) reclaimable = true;
  }
  req->gfp_mask = orig;
  return reclaimable;
}

// Direct reclaim passes in a row that reclaimed nothing yet answered "retry"
// because some zone still looked reclaimable. Any page freed to the buddy
// lists resets a zone's scan count, so a zone whose LRU pages cannot really
// go (pinned, busy, or refaulting at once) may look reclaimable forever
// while a trickle of frees elsewhere goes on; the allocator would then loop
// without ever reaching the out-of-memory step. Past this many empty passes
// in a row the answer is "nothing reclaimable"; a pass that reclaims a page
// starts the count again. Updated without a lock: concurrent reclaimers can
// only shift the count by a pass or two.
constexpr unsigned MAX_EMPTY_RETRY_PASSES = 16;
unsigned empty_retry_passes;

unsigned long do_try_to_free_pages(zonelist *zl, reclaim_request *req) {
  unsigned long total_scanned = 0;
  bool zones_reclaimable;
  for (;;) {
    do {
      req->nr_scanned = 0;
      zones_reclaimable = shrink_zones(zl, req);
      total_scanned += req->nr_scanned;
      if (req->nr_reclaimed >= req->nr_to_reclaim) break;
      if (req->priority < DEF_PRIORITY - 2) req->may_writepage = 1;
      // Scanning much without progress: dirty pages are in the way, so
      // get the flushers going and let reclaim write too.
      if (total_scanned > req->nr_to_reclaim + req->nr_to_reclaim / 2) {
        wb_wake_all_flushers(in_laptop_mode() ? 0 : (long)total_scanned, WB_REASON_TRY_TO_FREE_PAGES);
        req->may_writepage = 1;
      }
    } while (--req->priority >= 0);
    if (req->nr_reclaimed) {
      __atomic_store_n(&empty_retry_passes, 0, __ATOMIC_RELAXED);
      reclaim_made_progress();
      return req->nr_reclaimed;
    }
    if (req->may_thrash) break;
    req->priority = DEF_PRIORITY;
    req->may_thrash = 1;
  }
  if (!zones_reclaimable) return 0;
  if (__atomic_add_fetch(&empty_retry_passes, 1, __ATOMIC_RELAXED) > MAX_EMPTY_RETRY_PASSES) {
    __atomic_store_n(&empty_retry_passes, 0, __ATOMIC_RELAXED);
    return 0;
  }
  return 1;
}

}  // namespace

unsigned long reclaim_try_free_pages(zonelist *zl, int order, gfp_t gfp, const void *nodemask) {
  if (current->task_flags & PF_MEMALLOC_NOIO) gfp &= ~(gfp_io | gfp_fs);
  reclaim_request req = {};
  req.nr_to_reclaim = SWAP_CLUSTER_MAX;
  req.gfp_mask = gfp;
  req.order = order;
  req.nodemask = nodemask;
  req.priority = DEF_PRIORITY;
  req.may_writepage = !in_laptop_mode();
  req.may_unmap = 1;
  req.may_swap = 1;
  if (throttle_direct_reclaim(gfp, zl, nodemask)) return 1;
  return do_try_to_free_pages(zl, &req);
}

// ---------------------------------------------------------------------------
// kswapd.

bool pgdat_is_balanced(pgdat *pg, int order, int classzone_idx) {
  unsigned long managed = 0, balanced = 0;
  for (int i = 0; i <= classzone_idx && i < MAX_NR_ZONES; i++) {
    zone *z = &pg->node_zones[i];
    if (!populated_zone(z)) continue;
    managed += z->managed_pages;
    // A zone nothing can be taken from any more counts as balanced, or
    // kswapd would spin on it.
    if (!zone_still_reclaimable(z)) {
      balanced += z->managed_pages;
      continue;
    }
    if (zone_meets_high_watermark(z, order, 0, i))
      balanced += z->managed_pages;
    else if (!order)
      return false;
  }
  if (order) return balanced >= managed / 4;
  return true;
}

void kswapd_wake(zone *z, int order, int classzone_idx) {
  if (!populated_zone(z)) return;
  pgdat *pg = z->zone_pgdat;
  if (pg->kswapd_max_order < order) {
    pg->kswapd_max_order = order;
    pg->classzone_idx = min(pg->classzone_idx, classzone_idx);
  }
  if (!waitqueue_active(&pg->kswapd_wait)) return;
  if (zone_meets_high_watermark(z, order, 0, 0)) return;
  wake_up_interruptible(&pg->kswapd_wait);
}

namespace {

void zone_flags_clear_pressure(zone *z) { z->flags &= ~(1ul << ZONE_CONGESTED | 1ul << ZONE_DIRTY); }

// One zone of a balance run; true when the priority need not be raised.
bool kswapd_shrink_zone(zone *z, int classzone_idx, reclaim_request *req) {
  req->nr_to_reclaim = max<unsigned long>(SWAP_CLUSTER_MAX, z->watermark[WMARK_HIGH]);
  unsigned long gap = min<unsigned long>(z->watermark[WMARK_LOW], (z->managed_pages + 99) / 100);
  if (zone_meets_high_watermark(z, req->order, gap, classzone_idx)) return true;
  (void)reclaim_zone_pass(z, req, zone_idx(z) == classzone_idx);
  z->flags &= ~(1ul << ZONE_WRITEBACK);
  if (zone_still_reclaimable(z) && zone_meets_high_watermark(z, req->order, 0, classzone_idx))
    zone_flags_clear_pressure(z);
  return req->nr_scanned >= req->nr_to_reclaim;
}

void kswapd_age_active_anon(zone *z, reclaim_request *req) {
  if (free_swap_pages() <= 0) return;
  if (inactive_anon_is_low(z)) age_active_list(SWAP_CLUSTER_MAX, z, req, LRU_ACTIVE_ANON);
}

}  // namespace

int kswapd_balance_pgdat(pgdat *pg, int order, int *classzone_idx) {
  int end_zone = 0;
  reclaim_request req = {};
  req.gfp_mask = GFP_KERNEL;
  req.order = order;
  req.priority = DEF_PRIORITY;
  req.may_writepage = !in_laptop_mode();
  req.may_unmap = 1;
  req.may_swap = 1;
  unsigned long reclaimed = 0;
  bool worked = false;
  do {
    bool raise_priority = true;
    req.nr_reclaimed = 0;
    bool need = false;
    for (int i = pg->nr_zones - 1; i >= 0; i--) {
      zone *z = &pg->node_zones[i];
      if (!populated_zone(z)) continue;
      if (req.priority != DEF_PRIORITY && !zone_still_reclaimable(z)) continue;
      kswapd_age_active_anon(z, &req);
      if (!zone_meets_high_watermark(z, order, 0, 0)) {
        end_zone = i;
        need = true;
        break;
      }
      zone_flags_clear_pressure(z);
    }
    if (!need) break;
    worked = true;
    if (req.priority < DEF_PRIORITY - 2) req.may_writepage = 1;
    for (int i = 0; i <= end_zone; i++) {
      zone *z = &pg->node_zones[i];
      if (!populated_zone(z)) continue;
      if (req.priority != DEF_PRIORITY && !zone_still_reclaimable(z)) continue;
      req.nr_scanned = 0;
      if (kswapd_shrink_zone(z, end_zone, &req)) raise_priority = false;
    }
    reclaimed += req.nr_reclaimed;
    if (waitqueue_active(&pg->pfmemalloc_wait) && pgdat_reserve_ok(pg)) wake_up_all(&pg->pfmemalloc_wait);
    // A higher order was asked for and enough came back to make it likely;
    // the rest of the run only restores order-0 balance.
    if (order && req.nr_reclaimed >= 2ul << order) order = req.order = 0;
    if (kthread_should_stop()) break;
    if (raise_priority || !req.nr_reclaimed) req.priority--;
  } while (req.priority >= 1 && !pgdat_is_balanced(pg, order, *classzone_idx));
  if (reclaimed)
    reclaim_made_progress();
  else if (worked)
    __atomic_add_fetch(&kswapd_empty_runs, 1, __ATOMIC_RELAXED);
  *classzone_idx = end_zone;
  return order;
}

namespace {

void kswapd_try_to_sleep(pgdat *pg, int order, int classzone_idx) {
  if (kthread_should_stop()) return;
  DEFINE_WAIT(wait);
  prepare_to_wait(&pg->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  if (waitqueue_active(&pg->pfmemalloc_wait)) wake_up_all(&pg->pfmemalloc_wait);
  long remaining = 0;
  // A short nap first: when something wakes kswapd within it, the node
  // went out of balance again at once and sleeping was premature.
  if (pgdat_is_balanced(pg, order, classzone_idx)) remaining = schedule_timeout(10);
  finish_wait(&pg->kswapd_wait, &wait);
  prepare_to_wait(&pg->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  if (!remaining) {
    if (waitqueue_active(&pg->pfmemalloc_wait)) wake_up_all(&pg->pfmemalloc_wait);
    if (pgdat_is_balanced(pg, order, classzone_idx) && !kthread_should_stop()) schedule();
  }
  finish_wait(&pg->kswapd_wait, &wait);
}

int kswapd_thread_main(void *arg) {
  pgdat *pg = (pgdat *)arg;
  current->task_flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
  int order = 0, new_order = 0, balanced_order = 0;
  int classzone_idx = pg->nr_zones - 1, new_classzone_idx = classzone_idx, balanced_classzone_idx = classzone_idx;
  for (;;) {
    if (balanced_classzone_idx >= new_classzone_idx && balanced_order == new_order) {
      new_order = pg->kswapd_max_order;
      new_classzone_idx = pg->classzone_idx;
      pg->kswapd_max_order = 0;
      pg->classzone_idx = pg->nr_zones - 1;
    }
    if (order < new_order || classzone_idx > new_classzone_idx) {
      // A harder request came in during the run: no sleep before it.
      order = new_order;
      classzone_idx = new_classzone_idx;
    } else {
      kswapd_try_to_sleep(pg, balanced_order, balanced_classzone_idx);
      order = new_order = pg->kswapd_max_order;
      classzone_idx = new_classzone_idx = pg->classzone_idx;
      pg->kswapd_max_order = 0;
      pg->classzone_idx = pg->nr_zones - 1;
    }
    if (kthread_should_stop()) break;
    balanced_classzone_idx = classzone_idx;
    balanced_order = kswapd_balance_pgdat(pg, order, &balanced_classzone_idx);
  }
  current->task_flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
  return 0;
}

}  // namespace

int kswapd_start(int nid) {
  pgdat *pg = NODE_DATA(nid);
  if (pg->kswapd) return 0;
  pg->classzone_idx = pg->nr_zones - 1;
  task_struct *t = kthread_run(kswapd_thread_main, pg, "kswapd%d", nid);
  if (IS_ERR(t)) {
    if (mm_booting) panic("vmscan: Failed to start kswapd on node %d\n", nid);
    printk(KERN_ERR "vmscan: Failed to start kswapd on node %d\n", nid);
    return (int)PTR_ERR(t);
  }
  pg->kswapd = t;
  return 0;
}

int __init kswapd_setup() {
  swap_cluster_shift = totalram_pages >= 4096 ? 3 : 2;
  return kswapd_start(0);
}
device_initcall(kswapd_setup);
