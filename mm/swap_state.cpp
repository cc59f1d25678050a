// The swap cache: one address space per area, indexed by the whole swap
// entry, holding pages on their way to swap or read back from it; and
// swap-in readahead, whose window follows how many read-ahead pages were
// used.
//
// Locking: tree changes happen with interrupts masked (the tree lock);
// lookups are lockless. A page being added is locked and unseen until
// inserted, and the slot's cache bit admits a single creator.
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/radix-tree.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/writeback.h>

namespace {

constinit const address_space_operations swap_aops = {
    .writepage = swap_writepage,
    .set_page_dirty = swap_set_page_dirty,
};

struct swap_cache_stats {
  // These are bumped by plain increments and serve nothing but the report in
  // swapcache_show_info().
  unsigned long add_total, del_total, find_success, find_total;
};
swap_cache_stats swap_cache_info;

int __init swapper_spaces_setup() {
  for (auto &as : swapper_spaces) {
    // Inserts run with interrupts masked, so tree nodes must come from an allocation that cannot
    // sleep. A failure needs no warning because __swapcache_add() backs out.
    INIT_RADIX_TREE(&as.page_tree, gfp_atomic | gfp_nowarn);
    as.a_ops = &swap_aops;
    INIT_LIST_HEAD(&as.private_list);
  }
  return 0;
}
core_initcall(swapper_spaces_setup);

// The window of the next swap-in: grows with the read-ahead pages that
// were used, and falls by at most half per fault.
unsigned swapin_nr_pages(unsigned long offset) {
  unsigned max_pages = 1u << swap_cluster_shift;
  // The exchange takes the hits away, so each one widens a single window only.
  unsigned hits = (unsigned)__atomic_exchange_n(&swap_readahead_hits, 0, __ATOMIC_RELAXED);
  unsigned pages = hits + 2;
  // Without hits the window is 2 if this fault sits next to the remembered offset, else 1. Five
  // hits give 7, rounded up to 8. Sizes stay powers of two because swap_readahead() turns them
  // into a mask.
  if (pages == 2) {
    if (offset != swap_readahead_prev_offset + 1 && offset != swap_readahead_prev_offset - 1) pages = 1;
    swap_readahead_prev_offset = offset;
  } else {
    unsigned roundup = 4;
    while (roundup < pages) roundup <<= 1;
    pages = roundup;
  }
  if (pages > max_pages) pages = max_pages;
  unsigned last = (unsigned)__atomic_load_n(&swap_readahead_last_window, __ATOMIC_RELAXED);
  // After a window of 8, isolated faults without hits still get 4, then 2, then 1.
  if (pages < last / 2) pages = last / 2;
  __atomic_store_n(&swap_readahead_last_window, (int)pages, __ATOMIC_RELAXED);
  return pages;
}

}  // namespace

address_space swapper_spaces[MAX_SWAPFILES];
// The starting value makes the first window 4 + 2 = 6, rounded up to 8, before the cap is applied.
int swap_readahead_hits = 4;
unsigned long swap_readahead_prev_offset;
int swap_readahead_last_window;

// The caller holds the page lock and already owns the slot's cache bit. On failure the page is put
// back as it came, but the cache bit stays with the caller, who must release it.
int __swapcache_add(page *p, swap_entry e) {
  BUG_ON(!PageLocked(p));
  BUG_ON(PageSwapCache(p));
  BUG_ON(!PageSwapBacked(p));
  // The reference, flag and entry are set before the insert, since a lockless lookup can return
  // the page the moment it is in the tree.
  get_page(p);
  page_flag_set(p, PG_swapcache);
  set_page_private(p, e);
  address_space *as = swap_address_space(e);
  int err;
  {
    irq_save_guard g;
    err = radix_tree_insert(&as->page_tree, e, p);
    if (!err) {
      as->nrpages++;
      mod_zone_page_state(page_zone(p), NR_FILE_PAGES, 1);
      swap_cache_info.add_total++;
    }
  }
  if (err) {
    // The slot's cache bit makes a duplicate impossible: only memory fails.
    set_page_private(p, 0);
    page_flag_clear(p, PG_swapcache);
    put_page(p);
  }
  return err;
}

int swapcache_add(page *p, swap_entry e, gfp_t gfp) {
  // Nodes are set aside here, where gfp may still allow sleeping. A successful preload has to be
  // ended even when the insert fails.
  int err = radix_tree_maybe_preload(gfp);
  if (err) return err;
  err = __swapcache_add(p, e);
  radix_tree_preload_end();
  return err;
}

// Runs with interrupts already masked. The cache's page reference and the slot's cache bit are
// left for the caller to drop, as swapcache_delete() does.
void __swapcache_delete(page *p) {
  BUG_ON(!PageLocked(p));
  BUG_ON(!PageSwapCache(p));
  BUG_ON(PageWriteback(p));
  swap_entry e = page_private(p);
  address_space *as = swap_address_space(e);
  (void)radix_tree_delete_item(&as->page_tree, e, p);
  set_page_private(p, 0);
  page_flag_clear(p, PG_swapcache);
  as->nrpages--;
  mod_zone_page_state(page_zone(p), NR_FILE_PAGES, -1);
  swap_cache_info.del_total++;
}

void swapcache_delete(page *p) {
  // Read now, because __swapcache_delete() zeroes the private word.
  swap_entry e = page_private(p);
  {
    irq_save_guard g;
    __swapcache_delete(p);
  }
  // The slot is released only after the page has left the tree; otherwise a new claimant could
  // meet an index that is still occupied.
  swapcache_release(e);
  put_page(p);
}

int swapcache_add_new(page *p) {
  BUG_ON(!PageLocked(p));
  BUG_ON(!PageUptodate(p));
  swap_entry e = swap_slot_alloc();
  if (!e) return 0;
  // High priority without the emergency reserves: reclaim must not eat
  // into what it is trying to refill.
  int err = swapcache_add(p, e, gfp_high | gfp_nomemalloc | gfp_nowarn);
  if (!err) {
    // The new slot holds no copy yet, so the page must count as unwritten.
    page_flag_set(p, PG_dirty);
    return 1;
  }
  swapcache_release(e);
  return 0;
}

page *swapcache_lookup(swap_entry e) {
  page *p = find_get_page(swap_address_space(e), e);
  if (p) {
    swap_cache_info.find_success++;
    // swap_readahead() leaves this mark on pages read ahead of need. Clearing it lets one page
    // score one hit.
    if (test_and_clear_page_flag(p, PG_reclaim)) __atomic_add_fetch(&swap_readahead_hits, 1, __ATOMIC_RELAXED);
  }
  swap_cache_info.find_total++;
  return p;
}

void swapcache_free_pages(page **pages, int n) {
  lru_add_drain_local();
  for (int i = 0; i < n; i++) {
    page *p = pages[i];
    // This is opportunistic: a page locked elsewhere keeps its slot, yet still loses its reference
    // below.
    if (PageSwapCache(p) && page_mapcount(p) <= 0 && trylock_page(p)) {
      (void)swap_page_try_free(p);
      unlock_page(p);
    }
  }
  release_pages(pages, n, false);
}

// Returns a referenced page, or null when memory runs out or the slot cannot be claimed. When
// created is set, the page is locked and holds no data yet, so the caller must start the read.
page *__swapcache_read_async(swap_entry e, gfp_t gfp, vm_area_struct *, unsigned long, bool *created) {
  *created = false;
  address_space *as = swap_address_space(e);
  page *found = nullptr, *np = nullptr;
  for (;;) {
    found = find_get_page(as, e);
    if (found) break;
    // The spare page is kept across retries and dropped at the end if another path wins.
    if (!np) {
      np = alloc_page(gfp);
      if (!np) break;
    }
    if (radix_tree_maybe_preload(gfp & gfp_kernel)) break;
    int err = swapcache_claim(e);
    if (err == -EEXIST) {
      // Another path is adding this very page.
      radix_tree_preload_end();
      _cond_resched();
      continue;
    }
    if (err) {
      radix_tree_preload_end();
      break;
    }
    __page_flag_set(np, PG_locked);
    __page_flag_set(np, PG_swapbacked);
    err = __swapcache_add(np, e);
    radix_tree_preload_end();
    if (!err) {
      lru_cache_add_anon(np);
      *created = true;
      return np;
    }
    // Undone so that the page can be used for another try or freed.
    __page_flag_clear(np, PG_swapbacked);
    __page_flag_clear(np, PG_locked);
    swapcache_release(e);
    if (err == -ENOMEM) break;
  }
  if (np) put_page(np);
  return found;
}

page *swapcache_read_async(swap_entry e, gfp_t gfp, vm_area_struct *m, unsigned long addr) {
  bool created;
  page *p = __swapcache_read_async(e, gfp, m, addr, &created);
  if (created) (void)swap_readpage(p);
  return p;
}

page *swap_readahead(swap_entry e, gfp_t gfp, vm_area_struct *m, unsigned long addr) {
  unsigned long offset = swp_offset(e);
  if (swap_cluster_shift > 0) {
    unsigned long mask = swapin_nr_pages(offset) - 1;
    if (mask) {
      // Offset 21 with a window of 8 gives mask 7 and reads slots 16 to 23.
      unsigned long start = offset & ~mask, end = offset | mask;
      if (!start) start = 1;  // the header
      {
        blk_plug_guard plug;
        for (unsigned long o = start; o <= end; o++) {
          page *p = swapcache_read_async(swp_entry(swp_type(e), o), gfp, m, addr);
          if (!p) continue;
          if (o != offset) page_flag_set(p, PG_reclaim);
          // The cache keeps the page; the wanted one is looked up again below.
          put_page(p);
        }
      }
      lru_add_drain_local();
    }
  }
  return swapcache_read_async(e, gfp, m, addr);
}

unsigned long swapcache_total_pages() {
  unsigned long n = 0;
  for (auto &as : swapper_spaces) n += as.nrpages;
  return n;
}

void swapcache_show_info() {
  printk("%lu pages in swap cache\n", swapcache_total_pages());
  printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
         swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
  printk("Free swap  = %ldkB\n", swap_free_slots << (PAGE_SHIFT - 10));
  printk("Total swap = %lukB\n", (unsigned long)swap_total_slots << (PAGE_SHIFT - 10));
}
