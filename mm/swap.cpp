// The zone LRU lists and the per-CPU page vectors that batch work on them:
// additions, rotations to the tail after write-back, deactivation of clean
// pages, the two-step promotion of mark_page_accessed, and the release of
// a page's last reference, which takes it off its list before freeing.
//
// One processor: "per-CPU" vectors are plain statics used with interrupts
// masked (rotation is queued from write-back completion, in interrupt
// context).
#include <veska/pagemap.h>
#include <veska/bug.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mutex.h>
#include <veska/rmap.h>
#include <veska/swap.h>
#include <veska/uio.h>
#include <veska/workqueue.h>

int swap_cluster_shift;


pagevec lru_add_pvec;

namespace {

pagevec lru_rotate_pvec, lru_deactivate_pvec;

inline int page_type(const page *p) { return page_is_file_cache(p); }

// The page's last reference went: off its list, then back to the allocator.
void page_release_last(page *p) {
  if (PageLRU(p)) {
    irq_save_guard g;
    __page_flag_clear(p, PG_lru);
    del_page_from_lru_list(p, page_zone(p), page_off_lru(p));
  }
  __page_flag_clear(p, PG_active);
  if (PageAnon(p)) p->mapping = nullptr;
}

// A compound page whose head count reached 0: off its list, then its
// destructor (the one kind here frees the block to the buddy lists).
void compound_release_last(page *head) {
  page_release_last(head);
  pages_free_to_buddy(head, compound_order(head));
}

// An anonymous compound page that is not a slab also counts each pin of a
// tail in that tail's map count, so that the pins could be handed to the
// tails if the compound page were split.
bool head_counts_tail_pins(const page *head) { return PageAnon(head) && !PageSlab(head); }

}  // namespace

bool __get_page_tail(page *p) {
  page *head = compound_head(p);
  if (head == p || !PageHead(head)) return false;  // no longer a tail
  irq_save_guard g;
  __atomic_fetch_add(&head->_count, 1, __ATOMIC_RELAXED);
  if (head_counts_tail_pins(head)) p->_mapcount++;
  return true;
}

namespace {

void put_compound_page(page *p) {
  page *head = compound_head(p);
  if (head != p && !PageHead(head)) {
    // Split meanwhile: the reference is the page's own.
    if (put_page_testzero(p)) {
      page_release_last(p);
      page_free_hot_cold(p, false);
    }
    return;
  }
  if (head != p && head_counts_tail_pins(head)) {
    irq_save_guard g;
    p->_mapcount--;
  }
  if (put_page_testzero(head)) compound_release_last(head);
}

// Runs fn on each page of the vector under its zone's LRU lock (taken once
// for the whole batch: one processor, one lock), then drops the vector's
// references.
void pagevec_lru_move(pagevec *pvec, void (*fn)(page *p, zone *z)) {
  {
    irq_save_guard g;
    for (unsigned i = 0; i < pvec->nr; i++) fn(pvec->pages[i], page_zone(pvec->pages[i]));
  }
  release_pages(pvec->pages, (int)pvec->nr, pvec->cold);
  pagevec_reinit(pvec);
}

void rotate_fn(page *p, zone *z) {
  if (PageLRU(p) && !PageActive(p) && !PageUnevictable(p))
    list_move_tail(&p->lru, &z->lruvec.lists[page_lru_base_type(p)]);
}

void deactivate_fn(page *p, zone *z) {
  if (!PageLRU(p) || PageUnevictable(p) || page_mapcount(p) > 0) return;
  int file = page_type(p);
  int lru = page_lru_base_type(p);
  del_page_from_lru_list(p, z, lru + (PageActive(p) ? 1 : 0));
  __page_flag_clear(p, PG_active);
  __page_flag_clear(p, PG_referenced);
  add_page_to_lru_list(p, z, lru);
  if (PageWriteback(p) || PageDirty(p)) {
    // Reclaim it as soon as write-back ends: the rotation then puts it at
    // the tail.
    page_flag_set(p, PG_reclaim);
  } else {
    // Clean: first in line for reclaim.
    list_move_tail(&p->lru, &z->lruvec.lists[lru]);
  }
  z->lruvec.recent_scanned[file]++;
}

void activate_locked(page *p, zone *z) {
  if (!PageLRU(p) || PageActive(p) || PageUnevictable(p)) return;
  int file = page_type(p);
  int lru = page_lru_base_type(p);
  del_page_from_lru_list(p, z, lru);
  __page_flag_set(p, PG_active);
  add_page_to_lru_list(p, z, lru + 1);
  z->lruvec.recent_scanned[file]++;
  z->lruvec.recent_rotated[file]++;
}

// A page still waiting in the add vector is activated there: it lands on
// the active list when the vector drains.
void activate_in_add_vector(page *p) {
  for (int i = (int)lru_add_pvec.nr - 1; i >= 0; i--) {
    if (lru_add_pvec.pages[i] == p) {
      page_flag_set(p, PG_active);
      return;
    }
  }
}

void drain_rotate_locked() {
  if (pagevec_count(&lru_rotate_pvec)) pagevec_lru_move(&lru_rotate_pvec, rotate_fn);
}

DEFINE_MUTEX(lru_drain_mutex);

void lru_drain_work_fn(work_item *) { lru_add_drain_local(); }
DECLARE_WORK(lru_drain_work, lru_drain_work_fn);

}  // namespace

// ---------------------------------------------------------------------------
// Adding and moving.

// A page's list (page_lru) from its flag word read once.
static __always_inline int lru_of_flags(u32 f) {
  static_assert(LRU_INACTIVE_ANON == 0 && LRU_ACTIVE_ANON == 1 && LRU_INACTIVE_FILE == 2);
  const u32 file = ((f >> PG_swapbacked) & 1) ^ 1, active = (f >> PG_active) & 1;
  return (f & (1u << PG_unevictable)) ? LRU_UNEVICTABLE : (int)(2 * file + active);
}

// The counts of a run of pages the add vector's drain put on one list:
// the list's zone and system counters, and the zone's scanned and rotated
// counts, from the flag word the run's pages share (interrupts masked).
static __always_inline void lru_add_count_run(u32 f, u32 n) {
  const u32 file = ((f >> PG_swapbacked) & 1) ^ 1, active = (f >> PG_active) & 1;
  const int lru = lru_of_flags(f);
  zone *z = zone_table[f >> ZONE_FLAG_SHIFT];
  __mod_zone_page_state(z, lru_counter(lru), n);
  z->lruvec.recent_scanned[file] += n;
  z->lruvec.recent_rotated[file] += active ? n : 0;
}

// The add vector's drain: each page joins its list and, in the same pass
// with interrupts masked, the vector's reference goes. A page that keeps
// other references needs no atomic update for that (nothing else runs);
// one whose reference was the last, and a compound page, wait in the
// vector's front and go through release_pages afterwards, in their order,
// as before: a page leaving its list does not move the others.
//
// Pages in a row whose zone and list bits agree (a fault's pages all do)
// form a run: each joins the run's list at its head as before, and the
// run's counts are added once when it ends. Nothing reads them in
// between: interrupts are masked for the whole pass.
void __pagevec_lru_add(pagevec *pvec) {
  constexpr u32 run_bits = 1u << PG_unevictable | 1u << PG_swapbacked | 1u << PG_active | ~0u << ZONE_FLAG_SHIFT;
  const unsigned nr = pvec->nr;
  unsigned rest = 0;
  {
    irq_save_guard g;
    u32 run_f = 0, run = 0;
    list_head *run_list = nullptr;
    for (unsigned i = 0; i < nr; i++) {
      page *p = pvec->pages[i];
      const u32 f = p->flags;
      if (unlikely(f & (1u << PG_lru))) {
        if (run) lru_add_count_run(run_f, run);
        BUG();
      }
      p->flags = f | (1u << PG_lru);
      if (!run || ((f ^ run_f) & run_bits)) {
        if (run) lru_add_count_run(run_f, run);
        run_list = &zone_table[f >> ZONE_FLAG_SHIFT]->lruvec.lists[lru_of_flags(f)];
        run_f = f;
        run = 0;
      }
      run++;
      list_add(&p->lru, run_list);
      if (likely(!(((f >> PG_head) | p->compound_head) & 1) && p->_count > 1))
        p->_count--;
      else
        pvec->pages[rest++] = p;
    }
    if (run) lru_add_count_run(run_f, run);
  }
  if (rest) release_pages(pvec->pages, (int)rest, pvec->cold);
  pagevec_reinit(pvec);
}

void lru_cache_add(page *p) {
  BUG_ON(PageActive(p) && PageUnevictable(p));
  BUG_ON(PageLRU(p));
  get_page(p);
  if (!pagevec_space(&lru_add_pvec)) __pagevec_lru_add(&lru_add_pvec);
  pagevec_add(&lru_add_pvec, p);
}

void lru_cache_add_file(page *p) {
  page_flag_clear(p, PG_active);
  lru_cache_add(p);
}

void lru_cache_add_anon(page *p) {
  page_flag_clear(p, PG_active);
  lru_cache_add(p);
}

void lru_add_new_mapped_page_slow(page *p, vm_area_struct *m) {
  if ((m->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED) {
    __page_flag_set(p, PG_active);
    p->_count++;
    if (!pagevec_space(&lru_add_pvec)) __pagevec_lru_add(&lru_add_pvec);
    pagevec_add(&lru_add_pvec, p);
    return;
  }
  // A locked mapping: the page can never be reclaimed while mapped there.
  if (!page_flag_test(p, PG_mlocked)) {
    page_flag_set(p, PG_mlocked);
    mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
  }
  lru_add_unevictable(p);
}

void lru_add_unevictable(page *p) {
  zone *z = page_zone(p);
  irq_save_guard g;
  __page_flag_clear(p, PG_active);
  __page_flag_set(p, PG_unevictable);
  __page_flag_set(p, PG_lru);
  add_page_to_lru_list(p, z, LRU_UNEVICTABLE);
}

void lru_rotate_reclaimable(page *p) {
  if (PageLocked(p) || PageDirty(p) || PageActive(p) || PageUnevictable(p) || !PageLRU(p)) return;
  get_page(p);
  irq_save_guard g;
  if (!pagevec_add(&lru_rotate_pvec, p)) pagevec_lru_move(&lru_rotate_pvec, rotate_fn);
}

void lru_activate_page(page *p) {
  irq_save_guard g;
  activate_locked(p, page_zone(p));
}

void mark_page_accessed(page *p) {
  if (!PageActive(p) && !PageUnevictable(p) && PageReferenced(p)) {
    if (PageLRU(p))
      lru_activate_page(p);
    else
      activate_in_add_vector(p);
    page_flag_clear(p, PG_referenced);
    if (page_is_file_cache(p)) workingset_note_activation(p);
  } else if (!PageReferenced(p)) {
    page_flag_set(p, PG_referenced);
  }
}

void lru_deactivate_clean_page(page *p) {
  if (PageUnevictable(p) || page_count(p) == 0) return;
  get_page(p);
  if (!pagevec_add(&lru_deactivate_pvec, p)) pagevec_lru_move(&lru_deactivate_pvec, deactivate_fn);
}

void lru_add_drain_local() {
  if (pagevec_count(&lru_add_pvec)) __pagevec_lru_add(&lru_add_pvec);
  {
    irq_save_guard g;
    drain_rotate_locked();
  }
  if (pagevec_count(&lru_deactivate_pvec)) pagevec_lru_move(&lru_deactivate_pvec, deactivate_fn);
}

void lru_add_drain_all_cpus() {
  mutex_guard g(&lru_drain_mutex);
  if (!pagevec_count(&lru_add_pvec) && !pagevec_count(&lru_rotate_pvec) && !pagevec_count(&lru_deactivate_pvec))
    return;
  schedule_work(&lru_drain_work);
  flush_work(&lru_drain_work);
}

// ---------------------------------------------------------------------------
// Releasing.

void put_single_page_last(page *p) {
  page_release_last(p);
  page_free_hot_cold(p, false);
}

void put_page(page *p) {
  if (unlikely(PageCompound(p))) return put_compound_page(p);
  if (put_page_testzero(p)) put_single_page_last(p);
}

void release_pages(page **pages, int nr, bool cold) {
  LIST_HEAD(pages_to_free);
  zone *locked = nullptr;
  unsigned long flags = 0;
  unsigned lock_batch = 0;
  for (int i = 0; i < nr; i++) {
    page *p = pages[i];
    if (unlikely(PageCompound(p))) {
      if (locked) {
        local_irq_restore(flags);
        locked = nullptr;
      }
      put_page(p);
      continue;
    }
    // Interrupts stay masked for at most 32 pages in a row.
    if (locked && ++lock_batch == 32) {
      local_irq_restore(flags);
      locked = nullptr;
    }
    if (!put_page_testzero(p)) continue;
    if (PageLRU(p)) {
      zone *z = page_zone(p);
      if (z != locked) {
        if (locked) local_irq_restore(flags);
        lock_batch = 0;
        locked = z;
        local_irq_save(flags);
      }
      __page_flag_clear(p, PG_lru);
      del_page_from_lru_list(p, z, page_off_lru(p));
    }
    __page_flag_clear(p, PG_active);
    if (PageAnon(p)) p->mapping = nullptr;
    list_add(&p->lru, &pages_to_free);
  }
  if (locked) local_irq_restore(flags);
  page_list_free_hot_cold(&pages_to_free, cold);
}

void __pagevec_release(pagevec *pvec) {
  lru_add_drain_local();
  release_pages(pvec->pages, (int)pagevec_count(pvec), pvec->cold);
  pagevec_reinit(pvec);
}

void put_pages_list(list_head *pages) {
  while (!list_empty(pages)) {
    page *p = list_last_entry(pages, page, lru);
    list_del(&p->lru);
    put_page(p);
  }
}

unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start, unsigned nr_pages) {
  pvec->nr = find_get_pages(mapping, start, min(nr_pages, PAGEVEC_SIZE), pvec->pages);
  return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index, int tag,
                            unsigned nr_pages) {
  pvec->nr = find_get_pages_tag(mapping, index, tag, min(nr_pages, PAGEVEC_SIZE), pvec->pages);
  return pagevec_count(pvec);
}

unsigned pagevec_lookup_all_entries(pagevec *pvec, address_space *mapping, unsigned long start,
                                    unsigned nr_entries, unsigned long *indices) {
  pvec->nr = pagecache_lookup_entries(mapping, start, min(nr_entries, PAGEVEC_SIZE), (void **)pvec->pages, indices);
  return pagevec_count(pvec);
}

void pagevec_drop_exceptional(pagevec *pvec) {
  unsigned j = 0;
  for (unsigned i = 0; i < pagevec_count(pvec); i++) {
    page *p = pvec->pages[i];
    // Exceptional entries (shadows, swap entries) have bit 1 set.
    if (!((uintptr_t)p & 2)) pvec->pages[j++] = p;
  }
  pvec->nr = j;
}

int get_kernel_pages(const kvec *kiov, int nr_segs, int write, page **pages) {
  (void)write;
  for (int seg = 0; seg < nr_segs; seg++) {
    if (kiov[seg].iov_len != PAGE_SIZE) {
      __WARN_REPORT_NULL_AT("mm/swap", 385);
      return seg;
    }
    pages[seg] = virt_to_page(kiov[seg].iov_base);
    get_page(pages[seg]);
  }
  return nr_segs;
}

int get_kernel_page(unsigned long start, int write, page **pages) {
  kvec kiov = {(void *)start, PAGE_SIZE};
  return get_kernel_pages(&kiov, 1, write, pages);
}
