// Swap areas: the table of up to 32 areas, the on-disk header and its
// checks, slot-to-block extents, swapon and swapoff with swapoff's pass
// that brings every swapped page back, /proc/swaps and the totals.
//
// Locking: the swapon mutex is held across enabling an area, /proc/swaps
// and swapoff's teardown; the table and both priority lists change with
// interrupts masked (the swap and available-list locks). The unuse pass
// holds no lock while it reads: the area is off the lists, so nothing new
// is allocated from it.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/genhd.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mutex.h>
#include <veska/namei.h>
#include <veska/oom.h>
#include <veska/open.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/poll.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/rmap.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/shmem_fs.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/vmalloc.h>
#include <veska/wait.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>

// Records are never freed or removed once entered. A closed area stays here with flags 0 until
// alloc_swap_info() reuses it, so every index below swap_area_count can be followed without a null
// test.
swap_info *swap_areas[MAX_SWAPFILES];
int swap_area_count;
long swap_free_slots;
long swap_total_slots;
// Both lists are keyed by the negated priority, which puts the area with the highest swap priority
// first.
plist_head swap_active_head = PLIST_HEAD_INIT(swap_active_head);
plist_head swap_avail_head = PLIST_HEAD_INIT(swap_avail_head);
DEFINE_MUTEX(swapon_mutex);
// Address spaces that may hold swap entries. unuse_all_mms() visits nothing else, so one missing
// here would keep its entries through swapoff.
LIST_HEAD(swap_mmlist);

namespace {

// The last automatic priority handed out. It starts at 0, so automatic areas get -1, -2 and so on,
// and rank below those given an explicit priority of 0 or more.
int swap_auto_prio;
int proc_swaps_event;
DECLARE_WAIT_QUEUE_HEAD(proc_swaps_wait);

constexpr unsigned SWAP_HEADER_VERSION = 1;
constexpr unsigned MAX_SWAP_BADPAGES = 637;
// Byte offsets into the header page. The bad-page table can end at 1536 + 4 * 637 = 4084, just
// short of the signature at 4086, whose 10 bytes close the 4096-byte page.
constexpr unsigned HDR_VERSION = 1024, HDR_LAST_PAGE = 1028, HDR_NR_BADPAGES = 1032, HDR_BADPAGES = 1536,
                   HDR_MAGIC = 4086;
static_assert(HDR_BADPAGES + 4 * MAX_SWAP_BADPAGES <= HDR_MAGIC);
static_assert(HDR_MAGIC + 10 == PAGE_SIZE);

inline u32 hdr_word(const u8 *h, unsigned off) { return *(const u32 *)(h + off); }
inline void hdr_set_word(u8 *h, unsigned off, u32 v) { *(u32 *)(h + off) = v; }

void proc_swaps_changed() {
  // The count moves before the wakeup, so a woken poller finds a new value.
  __atomic_add_fetch(&proc_swaps_event, 1, __ATOMIC_RELAXED);
  wake_up_interruptible(&proc_swaps_wait);
}

// Returns a record marked SWP_USED, which keeps other callers off it, or an error pointer. It is
// allocated up front because gfp_kernel may sleep and the search runs with interrupts masked.
swap_info *alloc_swap_info() {
  swap_info *p = (swap_info *)kzalloc(sizeof(swap_info), gfp_kernel);
  if (!p) return (swap_info *)ERR_PTR(-ENOMEM);
  int type;
  {
    irq_save_guard g;  // the swap lock
    for (type = 0; type < swap_area_count; type++)
      if (!(swap_areas[type]->flags & SWP_USED)) break;
    if (type >= MAX_SWAPFILES) {
      kfree(p);
      return (swap_info *)ERR_PTR(-EPERM);
    }
    if (type >= swap_area_count) {
      p->type = (s8)type;
      swap_areas[type] = p;
      // The entry is in place before the count admits it.
      __atomic_store_n(&swap_area_count, swap_area_count + 1, __ATOMIC_RELEASE);
    } else {
      // An idle record exists, so the fresh one is not needed. The old one keeps its type, as its
      // index is unchanged.
      kfree(p);
      p = swap_areas[type];
    }
    INIT_LIST_HEAD(&p->first_swap_extent.list);
    plist_node_init(&p->list, 0);
    plist_node_init(&p->avail_list, 0);
    p->flags = SWP_USED;
  }
  INIT_WORK(&p->discard_work, swap_discard_work);
  return p;
}

// For a regular file this returns with i_mutex held, on -EBUSY too; sys_swapon() unlocks it. For a
// block device, p acts as the holder of the exclusive open.
int claim_swapfile(swap_info *p, inode *ino) {
  if (S_ISBLK(ino->i_mode)) {
    p->bdev = bdgrab(I_BDEV(ino));
    int err = blkdev_get(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, p);
    if (err < 0) {
      p->bdev = nullptr;
      return err;
    }
    p->old_block_size = p->bdev->bd_block_size;
    err = set_blocksize(p->bdev, PAGE_SIZE);
    if (err < 0) return err;
    // Set only once the block size has been changed, so that the error path in sys_swapon()
    // restores the old size just when there is something to restore.
    p->flags |= SWP_BLKDEV;
    return 0;
  }
  if (S_ISREG(ino->i_mode)) {
    // Borrowed from the filesystem without an open of its own, which is why teardown closes the
    // device only for block device areas.
    p->bdev = (block_device *)ino->i_sb->s_bdev;
    mutex_lock(&ino->i_mutex);
    if (ino->i_flags & S_SWAPFILE) return -EBUSY;
    return 0;
  }
  return -EINVAL;
}

// The header's slot count, or 0 when it is refused.
unsigned long read_swap_header(swap_info *p, u8 *h, inode *ino) {
  if (memcmp(h + HDR_MAGIC, "SWAPSPACE2", 10)) {
    printk(KERN_ERR "Unable to find swap-space signature\n");
    return 0;
  }
  // Converting the page in place lets setup_swap_map_and_extents() read the same header later
  // without caring about byte order.
  if (hdr_word(h, HDR_VERSION) == __builtin_bswap32(SWAP_HEADER_VERSION)) {
    // Written in the other byte order.
    hdr_set_word(h, HDR_VERSION, __builtin_bswap32(hdr_word(h, HDR_VERSION)));
    hdr_set_word(h, HDR_LAST_PAGE, __builtin_bswap32(hdr_word(h, HDR_LAST_PAGE)));
    hdr_set_word(h, HDR_NR_BADPAGES, __builtin_bswap32(hdr_word(h, HDR_NR_BADPAGES)));
    // Checked before the loop, which would otherwise run past the table and the page. Headers in
    // native order meet the same limit further down.
    if (hdr_word(h, HDR_NR_BADPAGES) > MAX_SWAP_BADPAGES) return 0;
    for (unsigned i = 0; i < hdr_word(h, HDR_NR_BADPAGES); i++)
      hdr_set_word(h, HDR_BADPAGES + 4 * i, __builtin_bswap32(hdr_word(h, HDR_BADPAGES + 4 * i)));
  }
  if (hdr_word(h, HDR_VERSION) != SWAP_HEADER_VERSION) {
    printk(KERN_WARNING "Unable to handle swap header version %d\n", (int)hdr_word(h, HDR_VERSION));
    return 0;
  }
  p->lowest_bit = 1;
  p->cluster_next = 1;
  p->cluster_nr = 0;
  unsigned long last_page = hdr_word(h, HDR_LAST_PAGE);
  unsigned long maxpages;
  if (last_page > SWP_PTE_MAX_SLOTS) {
    printk(KERN_WARNING "Truncating oversized swap area, only using %luk out of %luk\n",
           SWP_PTE_MAX_SLOTS << (PAGE_SHIFT - 10), last_page << (PAGE_SHIFT - 10));
    maxpages = SWP_PTE_MAX_SLOTS;
  } else if (last_page == SWP_PTE_MAX_SLOTS) {
    maxpages = SWP_PTE_MAX_SLOTS;
  } else {
    // last_page is an index, not a count: 99 gives maxpages 100 and highest_bit 99.
    maxpages = last_page + 1;
  }
  p->highest_bit = (u32)maxpages - 1;
  unsigned long swapfilepages = (unsigned long)(u32)(i_size_read(ino) >> PAGE_SHIFT);
  // A size of zero pages skips this comparison.
  if (swapfilepages && maxpages > swapfilepages) {
    printk(KERN_WARNING "Swap area shorter than signature indicates\n");
    return 0;
  }
  if (hdr_word(h, HDR_NR_BADPAGES) && S_ISREG(ino->i_mode)) return 0;
  if (hdr_word(h, HDR_NR_BADPAGES) > MAX_SWAP_BADPAGES) return 0;
  return maxpages;
}

// The slot count lives above the low eight bits, which carry the cluster flags. An area without
// clusters passes null and nothing is counted.
inline void cluster_count_slot(swap_cluster *ci, unsigned long slot) {
  if (ci) ci[slot / SWAPFILE_CLUSTER].word += 1u << 8;
}

// Returns the number of extents or a negative errno. On the way it marks unusable slots, sets
// p->max and p->pages, and queues the free clusters.
int setup_swap_map_and_extents(swap_info *p, u8 *h, u8 *swap_map, swap_cluster *ci, unsigned long maxpages,
                               u64 *span) {
  unsigned long last_page = hdr_word(h, HDR_LAST_PAGE);
  // Slot 0 holds the header, so an area of 100 slots has at most 99 to offer.
  unsigned long nr_good = maxpages - 1;
  p->free_clusters.head.word = p->free_clusters.tail.word = CLUSTER_FLAG_NEXT_NULL;
  p->discard_clusters.head.word = p->discard_clusters.tail.word = CLUSTER_FLAG_NEXT_NULL;
  for (unsigned i = 0; i < hdr_word(h, HDR_NR_BADPAGES); i++) {
    unsigned long bad = hdr_word(h, HDR_BADPAGES + 4 * i);
    if (bad == 0 || bad > last_page) return -EINVAL;
    // In a truncated area a listed bad page may lie beyond maxpages. It is valid, but has no byte
    // in the map.
    if (bad < maxpages) {
      swap_map[bad] = SWAP_MAP_BAD;
      nr_good--;
      cluster_count_slot(ci, bad);
    }
  }
  // Slots past the end count as used, so no cluster beyond it is free.
  for (unsigned long i = maxpages; i < ALIGN(maxpages, (unsigned long)SWAPFILE_CLUSTER); i++)
    cluster_count_slot(ci, i);
  int nr_extents = 0;
  if (nr_good) {
    swap_map[0] = SWAP_MAP_BAD;
    cluster_count_slot(ci, 0);
    p->max = (u32)maxpages;
    p->pages = (u32)nr_good;
    if (p->flags & SWP_BLKDEV) {
      p->curr_swap_extent = nullptr;
      nr_extents = swap_extent_add(p, 0, maxpages, 0);
      *span = p->pages;
    } else {
      nr_extents = swapfile_map_extents(p, p->swap_file, span);
    }
    if (nr_extents < 0) return nr_extents;
    // Read back because mapping the file's extents is handed p and may have changed the figure.
    nr_good = p->pages;
  }
  if (!nr_good) {
    printk(KERN_WARNING "Empty swap-file\n");
    return -EINVAL;
  }
  if (!ci) return nr_extents;
  unsigned long nr_clusters = DIV_ROUND_UP(maxpages, (unsigned long)SWAPFILE_CLUSTER);
  // The walk starts at the cluster holding cluster_next and wraps, so that cluster heads the queue
  // if it is free. With 4 clusters and a start in cluster 2, the order is 2, 3, 0, 1.
  unsigned long idx = (p->cluster_next / SWAPFILE_CLUSTER) % nr_clusters;
  for (unsigned long i = 0; i < nr_clusters; i++, idx = (idx + 1) % nr_clusters) {
    // A cluster with even one used or bad slot stays off the free list. Cluster 0 is always among
    // them, because the header slot was counted.
    if (ci[idx].word >> 8) continue;
    ci[idx].word = CLUSTER_FLAG_FREE;
    swap_cluster_list_add_tail(p, &p->free_clusters, (unsigned)idx);
  }
  return nr_extents;
}

int discard_swap(swap_info *si) {
  swap_extent *se = &si->first_swap_extent;
  // Extents count in pages while discards count in 512-byte sectors, hence the shift, which is 3
  // for 4096-byte pages. Adding one page spares the header: with start_block 0 the discard begins
  // at sector 8.
  sector_t start = (sector_t)((se->start_block + 1) << (PAGE_SHIFT - 9));
  sector_t nr = (sector_t)(se->nr_pages - 1) << (PAGE_SHIFT - 9);
  int err = 0;
  if (nr) {
    err = blkdev_issue_discard(si->bdev, start, nr, gfp_kernel, 0);
    if (err) return err;
    _cond_resched();
  }
  // The iteration covers only the chained extents; the embedded first one was dealt with above.
  list_for_each_entry(se, &si->first_swap_extent.list, list) {
    err = blkdev_issue_discard(si->bdev, (sector_t)(se->start_block << (PAGE_SHIFT - 9)),
                               (sector_t)se->nr_pages << (PAGE_SHIFT - 9), gfp_kernel, 0);
    if (err) break;
    _cond_resched();
  }
  return err;
}

// --- swapoff's pass ------------------------------------------------------------

// The next slot in use after prev, wrapping once to slot 1; 0 when none.
unsigned long find_next_to_unuse(swap_info *si, unsigned long prev) {
  // With max 10 and prev 7, slots 8 and 9 are tried, then 1 to 7, and then the search ends. With
  // prev 0 there is a single pass.
  unsigned long max = si->max, i = prev;
  for (;;) {
    if (++i >= max) {
      if (!prev) return 0;
      // Round to slot 1, up to where the search began.
      max = prev + 1;
      prev = 0;
      i = 1;
    }
    // A slot whose only user is the swap cache is non-zero too, so it is returned and its page
    // gets dropped from the cache.
    u8 b = si->swap_map[i];
    if (b && b != SWAP_MAP_BAD) return i;
  }
}

// Returns 1 when the entry was replaced by the page, 0 when the pte no longer holds it, or a
// negative errno. The caller holds the page lock and mmap_sem.
int unuse_pte(vm_area_struct *m, unsigned long addr, pte_t *slot, swap_entry entry, page *p) {
  if (!p) return -ENOMEM;
  if (*slot != swp_entry_to_pte(entry)) return 0;
  mm_struct *mm = m->vm_mm;
  add_mm_counter(mm, MM_SWAPENTS, -1);
  add_mm_counter(mm, MM_ANONPAGES, 1);
  // This reference belongs to the new mapping.
  get_page(p);
  // Not young: the page earns its place again by use.
  pte_t e = pfn_pte(page_to_pfn(p), m->vm_page_prot) & ~(_PAGE_ACCESSED | _PAGE_VALID);
  set_pte_at(mm, addr, slot, e);
  mips_cache_update_pte(addr, e);
  mips_tlb_update_entry(&mm->context, addr, e);
  page_anon_rmap_add(p, m, addr);
  // The slot loses this user only after the pte maps the page, so it cannot be reused while the
  // pte still names it.
  swap_release(entry);
  lru_activate_page(p);
  return 1;
}

// Stops at the first match and passes on its 1. A further match elsewhere keeps the slot in use,
// so swap_area_unuse() comes round to it again.
int unuse_range(vm_area_struct *m, unsigned long addr, unsigned long end, swap_entry entry, page *p) {
  mm_struct *mm = m->vm_mm;
  pte_t want = swp_entry_to_pte(entry);
  while (addr < end) {
    pgd_t *pgd = &mm->pgd[pgd_index(addr)];
    unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    // At the top of the address space the sum wraps to 0, which has to be read as the end of the
    // range.
    if (!next || next > end) next = end;
    if (pgd_none(*pgd)) {
      addr = next;
      continue;
    }
    // A table address is page aligned, so low bits here mean a damaged entry. It is reported and
    // its whole span skipped.
    if (*pgd & ~PAGE_MASK) {
      pmd_report_bad(pgd);
      addr = next;
      continue;
    }
    pte_t *table = pgd_table(*pgd);
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t *slot = &table[pte_index(addr)];
      if (*slot != want) continue;
      int ret = unuse_pte(m, addr, slot, entry, p);
      if (ret) return ret;
    }
  }
  return 0;
}

// The page is locked on entry and again on return, though the lock may be dropped in between. A
// match is reported as 0, like no match; only errors are negative.
int swap_unuse_mm(mm_struct *mm, swap_entry entry, page *p) {
  if (!down_read_trylock(&mm->mmap_sem)) {
    // The holder of the map lock may be waiting for this very page.
    lru_activate_page(p);
    unlock_page(p);
    down_read(&mm->mmap_sem);
    // While unlocked, the page may have left the swap cache, so the caller tests that again
    // afterwards.
    lock_page(p);
  }
  int ret = 0;
  for (vm_area_struct *m = mm->mmap; m; m = m->vm_next) {
    if (!m->anon_vma) continue;
    unsigned long start = m->vm_start, end = m->vm_end;
    // A page that already has an anonymous mapping gives its address in the area, so one pte is
    // checked instead of the whole range. A negative result means it does not fall in this area.
    if (PageAnon(p)) {
      long addr = page_address_in_mapping(p, m);
      if (addr < 0) continue;
      start = (unsigned long)addr;
      end = start + PAGE_SIZE;
    }
    ret = unuse_range(m, start, end, entry, p);
    if (ret) break;
  }
  up_read(&mm->mmap_sem);
  return ret < 0 ? ret : 0;
}

// Takes a reference only while there are users, since a count of 0 means teardown has begun and
// must not be reversed. A failed exchange reloads users, so the loop always judges a current
// value.
bool mm_get_if_used(mm_struct *mm) {
  int users = __atomic_load_n(&mm->mm_users, __ATOMIC_RELAXED);
  while (users) {
    if (__atomic_compare_exchange_n(&mm->mm_users, &users, users + 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return true;
  }
  return false;
}

// Every address space that may hold entry gets its page, until the slot
// has no user left.
int unuse_all_mms(swap_info *si, unsigned long offset, swap_entry entry, page *p) {
  mm_struct *prev = nullptr;
  int ret = 0;
  for (;;) {
    mm_struct *mm = nullptr;
    {
      irq_save_guard g;  // the list's lock
      // The reference held on prev keeps it on the list while interrupts are enabled, so the walk
      // can resume from its next pointer.
      list_head *pos = prev ? prev->mmlist.next : swap_mmlist.next;
      for (; pos != &swap_mmlist; pos = pos->next) {
        mm_struct *c = list_entry(pos, mm_struct, mmlist);
        if (mm_get_if_used(c)) {
          mm = c;
          break;
        }
      }
    }
    // Dropped only after the next one is pinned, and outside the masked section, because the last
    // mmput() may sleep.
    if (prev) mmput(prev);
    if (!mm) break;
    prev = mm;
    if (!(si->swap_map[offset] & ~SWAP_HAS_CACHE)) continue;
    ret = swap_unuse_mm(mm, entry, p);
    if (ret) {
      mmput(mm);
      break;
    }
    // No user is left, so the remaining address spaces need no visit.
    if (!(si->swap_map[offset] & ~SWAP_HAS_CACHE)) {
      mmput(mm);
      break;
    }
  }
  return ret;
}

void swap_area_disable_lists(swap_info *p) {
  irq_save_guard g;
  // The area may already be off the available list.
  if (!plist_node_empty(&p->avail_list)) plist_remove(&p->avail_list, &swap_avail_head);
  if (p->prio < 0) {
    // Automatic priorities stay dense: every later area moves up one.
    for (swap_info *si = list_next_entry(p, list.node_link); &si->list.node_link != &swap_active_head.node_link;
         si = list_next_entry(si, list.node_link)) {
      // With areas at -1, -2 and -3, switching off -2 lifts -3 to -2, and the counter goes from -3
      // to -2. The list keys are negated priorities, so they move the other way. All later entries
      // shift alike, so the order holds without reinserting them.
      si->prio++;
      si->list.priority--;
      si->avail_list.priority--;
    }
    swap_auto_prio++;
  }
  plist_remove(&p->list, &swap_active_head);
  // The whole size is taken off, slots in use included; swap_fill_sysinfo() adds those back while
  // swapoff is running.
  __atomic_sub_fetch(&swap_free_slots, (long)p->pages, __ATOMIC_RELAXED);
  swap_total_slots -= p->pages;
  p->flags &= ~SWP_WRITEOK;
}

}  // namespace

namespace {

// Uses the given priority as it is, even a negative one. sys_swapoff() relies on this to return an
// area to its old rank after a failure.
void swap_area_enable_at(swap_info *p, int prio, u8 *swap_map, swap_cluster *cluster_info) {
  irq_save_guard g;
  p->prio = (s16)prio;
  p->list.priority = -p->prio;
  p->avail_list.priority = -p->prio;
  // The map has to be in place before the flag and the list entries make the area available.
  p->swap_map = swap_map;
  p->cluster_info = cluster_info;
  p->flags |= SWP_WRITEOK;
  __atomic_add_fetch(&swap_free_slots, (long)p->pages, __ATOMIC_RELAXED);
  swap_total_slots += p->pages;
  plist_insert(&p->list, &swap_active_head);
  plist_insert(&p->avail_list, &swap_avail_head);
}

}  // namespace

void swap_area_enable(swap_info *p, int prio, u8 *swap_map, swap_cluster *cluster_info) {
  // Any negative value just asks for the next automatic priority; the value itself is not used.
  if (prio < 0) {
    irq_save_guard g;
    prio = --swap_auto_prio;
  }
  swap_area_enable_at(p, prio, swap_map, cluster_info);
}

void swap_mmlist_add(mm_struct *mm, mm_struct *after) {
  // A cheap test for the common case. It is repeated with interrupts masked, since another path
  // may have added the mm in between.
  if (!list_empty(&mm->mmlist)) return;
  irq_save_guard g;
  if (list_empty(&mm->mmlist)) list_add(&mm->mmlist, after ? &after->mmlist : &swap_mmlist);
}

// Returns 1 for a new extent, 0 when the last one was extended, or -ENOMEM. Extents must come in
// slot order without gaps.
int swap_extent_add(swap_info *si, unsigned long start_page, unsigned long nr_pages, u64 start_block) {
  if (!si->curr_swap_extent) {
    // The first extent is the embedded one.
    swap_extent *se = &si->first_swap_extent;
    INIT_LIST_HEAD(&se->list);
    se->start_page = (u32)start_page;
    se->nr_pages = (u32)nr_pages;
    se->start_block = start_block;
    si->curr_swap_extent = se;
    return 1;
  }
  swap_extent *last = list_entry(si->first_swap_extent.list.prev, swap_extent, list);
  BUG_ON(last->start_page + last->nr_pages != start_page);
  // If slots 0 to 9 lie at block 100, then slot 10 at block 110 extends that extent, while slot 10
  // at block 200 needs a new one.
  if (last->start_block + last->nr_pages == start_block) {
    last->nr_pages += (u32)nr_pages;
    return 0;
  }
  swap_extent *se = (swap_extent *)kmalloc(sizeof(*se), gfp_kernel);
  if (!se) return -ENOMEM;
  se->start_page = (u32)start_page;
  se->nr_pages = (u32)nr_pages;
  se->start_block = start_block;
  list_add_tail(&se->list, &si->first_swap_extent.list);
  return 1;
}

void swap_extents_destroy(swap_info *si) {
  // A null curr_swap_extent means that no extents were set up. The first one is part of the
  // swap_info, so only the chained ones are freed.
  if (!si->curr_swap_extent) return;
  while (!list_empty(&si->first_swap_extent.list)) {
    swap_extent *se = list_first_entry(&si->first_swap_extent.list, swap_extent, list);
    list_del(&se->list);
    kfree(se);
  }
  si->curr_swap_extent = nullptr;
}

swap_info *page_swap_area(page *p) {
  BUG_ON(!PageSwapCache(p));
  return swap_areas[swp_type(page_private(p))];
}

address_space *__page_file_mapping(page *p) { return page_swap_area(p)->swap_file->f_mapping; }

unsigned long __page_file_index(page *p) {
  BUG_ON(!PageSwapCache(p));
  return swp_offset(page_private(p));
}

// The result counts in pages, as start_block does, not in 512-byte sectors. For an extent with
// start_page 10 and start_block 200, slot 13 yields 203.
u64 swap_page_sector(page *p, block_device **bdev) {
  swap_info *si = page_swap_area(p);
  unsigned long offset = swp_offset(page_private(p));
  *bdev = si->bdev;
  // The search starts at the extent that matched last and follows the ring. Coming back to that
  // point means that no extent covers the slot.
  swap_extent *se = si->curr_swap_extent;
  for (;;) {
    if (se->start_page <= offset && offset < se->start_page + se->nr_pages) {
      si->curr_swap_extent = se;
      return se->start_block + (offset - se->start_page);
    }
    se = list_next_entry(se, list);
    BUG_ON(se == si->curr_swap_extent);
  }
}

void swap_fill_sysinfo(sysinfo_mem *info) {
  long extra = 0;
  irq_save_guard g;
  for (int type = 0; type < swap_area_count; type++) {
    swap_info *si = swap_areas[type];
    // These areas are in the middle of swapoff or swapon. Their full size is not in the totals,
    // but occupied slots still exist: 300 slots in use out of 1000 add 300 to both figures.
    if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK)) extra += si->inuse_pages;
  }
  info->freeswap = (unsigned long)(swap_free_slots + extra);
  info->totalswap = (unsigned long)(swap_total_slots + extra);
}

// The area must already be off the lists, or new slots could be taken behind the scan. The pass
// goes round until no slot is in use, and stops early on a signal or an error.
int swap_area_unuse(unsigned type) {
  swap_info *si = swap_areas[type];
  unsigned long i = 0;
  int ret = 0;
  while ((i = find_next_to_unuse(si, i)) != 0) {
    if (signal_pending(current)) {
      ret = -EINTR;
      break;
    }
    swap_entry entry = swp_entry(type, i);
    page *p = swapcache_read_async(entry, 0x24200ca, nullptr, 0);
    if (!p) {
      // The slot may have been freed during the attempt, in which case a null page is no failure.
      u8 b = si->swap_map[i];
      if (!b || b == SWAP_MAP_BAD) continue;
      ret = -ENOMEM;
      break;
    }
    // The first waits let pending I/O finish without holding the lock. Writeback can start again
    // before the lock is taken, hence the wait after it.
    wait_on_page_locked(p);
    wait_on_page_writeback(p);
    lock_page(p);
    wait_on_page_writeback(p);
    u8 count = si->swap_map[i] & ~SWAP_HAS_CACHE;
    if (count == SWAP_MAP_SHMEM) {
      // A tmpfs file's page: the file takes it back (and releases it).
      ret = shmem_unuse(entry, p);
      if (ret < 0) break;
      _cond_resched();
      continue;
    }
    if (count & ~SWAP_HAS_CACHE) ret = unuse_all_mms(si, i, entry, p);
    if (ret) {
      unlock_page(p);
      put_page(p);
      break;
    }
    // Users remain, so the slot will be read again. Its copy must be brought up to date before the
    // cached page goes, or the next read would return old data. The page is locked again after the
    // write.
    if ((si->swap_map[i] & ~SWAP_HAS_CACHE) && PageDirty(p) && PageSwapCache(p)) {
      writeback_request wbc = {};
      wbc.sync_mode = WB_SYNC_NONE;
      (void)swap_writepage(p, &wbc);
      lock_page(p);
      wait_on_page_writeback(p);
    }
    // The page may have left the cache or moved to another slot while it was unlocked. Writeback
    // has to be over because __swapcache_delete() insists on it.
    if (PageSwapCache(p) && page_private(p) == entry) {
      wait_on_page_writeback(p);
      swapcache_delete(p);
    }
    // The slot no longer backs this page, so memory may hold the only copy.
    page_flag_set(p, PG_dirty);
    unlock_page(p);
    user_page_release(p);
    _cond_resched();
  }
  return ret;
}

// Until swap_area_enable() the record is claimed but not writable, so nothing is allocated from
// it. Failures after the claim go to bad_swap, where null locals tell what there is to undo.
long sys_swapon(u32 specialfile, int swap_flags) {
  if (swap_flags & ~SWAP_FLAGS_VALID) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  swap_info *p = alloc_swap_info();
  if (IS_ERR(p)) return PTR_ERR(p);
  pathname *name = nullptr;
  file *swap_file = nullptr;
  inode *ino = nullptr;
  page *hdr_page = nullptr;
  u8 *swap_map = nullptr;
  swap_cluster *cluster_info = nullptr;
  bool inode_locked = false;
  int error;
  unsigned long maxpages;
  u64 span = 0;
  int nr_extents;
  u8 *h;
  address_space *mapping;

  name = pathname_get_user(specialfile);
  if (IS_ERR(name)) {
    error = (int)PTR_ERR(name);
    name = nullptr;
    goto bad_swap;
  }
  swap_file = file_open_pathname(name, O_RDWR | O_LARGEFILE, 0);
  if (IS_ERR(swap_file)) {
    error = (int)PTR_ERR(swap_file);
    swap_file = nullptr;
    goto bad_swap;
  }
  p->swap_file = swap_file;
  mapping = swap_file->f_mapping;
  ino = mapping->host;
  error = claim_swapfile(p, ino);
  // Noted before the error test, because claim_swapfile() returns with i_mutex held even when it
  // refuses a regular file.
  inode_locked = S_ISREG(ino->i_mode);
  if (error) goto bad_swap;
  if (!mapping->a_ops->readpage) {
    error = -EINVAL;
    goto bad_swap;
  }
  hdr_page = read_cache_page(mapping, 0, (page_filler_t)mapping->a_ops->readpage, swap_file);
  if (IS_ERR(hdr_page)) {
    error = (int)PTR_ERR(hdr_page);
    hdr_page = nullptr;
    goto bad_swap;
  }
  h = (u8 *)page_address(hdr_page);
  maxpages = read_swap_header(p, h, ino);
  if (!maxpages) {
    error = -EINVAL;
    goto bad_swap;
  }
  // One byte per slot, zeroed so that every slot starts out free.
  swap_map = (u8 *)vzalloc(maxpages);
  if (!swap_map) {
    error = -ENOMEM;
    goto bad_swap;
  }
  p->max = (u32)maxpages;
  if (p->bdev && blk_queue_flag(bdev_get_queue(p->bdev), QUEUE_FLAG_NONROT)) {
    p->flags |= SWP_SOLIDSTATE;
    // Spread where writes start over the device.
    p->cluster_next = 1 + (u32)(prandom_u32() % p->highest_bit);
    cluster_info = (swap_cluster *)vzalloc(sizeof(swap_cluster) * DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER));
    p->percpu_cluster = (swap_cpu_cluster *)kzalloc(sizeof(swap_cpu_cluster), gfp_kernel);
    // Either allocation may have succeeded alone. The error path frees both, and freeing null does
    // nothing.
    if (!cluster_info || !p->percpu_cluster) {
      error = -ENOMEM;
      goto bad_swap;
    }
    p->percpu_cluster->index.word = CLUSTER_FLAG_NEXT_NULL;
  }
  p->cluster_info = cluster_info;
  p->swap_map = swap_map;
  nr_extents = setup_swap_map_and_extents(p, h, swap_map, cluster_info, maxpages, &span);
  if (nr_extents < 0) {
    error = nr_extents;
    goto bad_swap;
  }
  if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) && blk_queue_flag(bdev_get_queue(p->bdev), QUEUE_FLAG_DISCARD)) {
    p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
    // Both kinds of discard are on by default, and each qualifier leaves just one: ONCE keeps the
    // whole-area discard done here, PAGES keeps the page discard.
    if (swap_flags & SWAP_FLAG_DISCARD_ONCE) p->flags &= ~SWP_PAGE_DISCARD;
    else if (swap_flags & SWAP_FLAG_DISCARD_PAGES) p->flags &= ~SWP_AREA_DISCARD;
    if (p->flags & SWP_AREA_DISCARD) {
      int err = discard_swap(p);
      // A failed discard is only logged; the area is enabled all the same.
      if (err) printk(KERN_ERR "swapon: discard_swap(%p): %d\n", (void *)p, err);
    }
  }
  {
    mutex_guard g(&swapon_mutex);
    int prio = (swap_flags & SWAP_FLAG_PREFER) ? (swap_flags & SWAP_FLAG_PRIO_MASK) : -1;
    swap_area_enable(p, prio, swap_map, cluster_info);
    printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
           p->pages << (PAGE_SHIFT - 10), name->name, p->prio, nr_extents,
           (unsigned long long)span << (PAGE_SHIFT - 10), (p->flags & SWP_SOLIDSTATE) ? "SS" : "",
           (p->flags & SWP_DISCARDABLE) ? "D" : "", (p->flags & SWP_AREA_DISCARD) ? "s" : "",
           (p->flags & SWP_PAGE_DISCARD) ? "c" : "", "");
  }
  proc_swaps_changed();
  // Still under the i_mutex taken in claim_swapfile(), so a second swapon of the same file finds
  // the flag and gets -EBUSY.
  if (S_ISREG(ino->i_mode)) ino->i_flags |= S_SWAPFILE;
  put_page(hdr_page);
  pathname_put(name);
  if (inode_locked) mutex_unlock(&ino->i_mutex);
  return 0;

bad_swap:
  kfree(p->percpu_cluster);
  p->percpu_cluster = nullptr;
  if (p->bdev && (p->flags & SWP_BLKDEV)) {
    (void)set_blocksize(p->bdev, (int)p->old_block_size);
    blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
  } else if (p->bdev && S_ISBLK(ino->i_mode)) {
    // The device was opened but its block size not changed, so it is only closed.
    blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
  }
  p->bdev = nullptr;
  swap_extents_destroy(p);
  p->swap_map = nullptr;
  p->cluster_info = nullptr;
  {
    irq_save_guard g;
    p->swap_file = nullptr;
    // From here another swapon may claim the record, so the remaining cleanup works on locals
    // alone.
    p->flags = 0;
  }
  vfree(swap_map);
  vfree(cluster_info);
  if (inode_locked) mutex_unlock(&ino->i_mutex);
  if (swap_file) (void)filp_close(swap_file, nullptr);
  if (hdr_page) put_page(hdr_page);
  if (name) pathname_put(name);
  return error;
}

long sys_swapoff(u32 specialfile) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  BUG_ON(!current->mm);
  pathname *name = pathname_get_user(specialfile);
  if (IS_ERR(name)) return PTR_ERR(name);
  file *victim = file_open_pathname(name, O_RDWR | O_LARGEFILE, 0);
  if (IS_ERR(victim)) {
    pathname_put(name);
    return PTR_ERR(victim);
  }
  long err = 0;
  address_space *mapping = victim->f_mapping;
  swap_info *p = nullptr;
  {
    irq_save_guard g;
    swap_info *si;
    plist_for_each_entry(si, &swap_active_head, list) {
      // Areas are matched by mapping rather than by name, so another path to the same file also
      // finds the area.
      if ((si->flags & SWP_WRITEOK) && si->swap_file->f_mapping == mapping) {
        p = si;
        break;
      }
    }
  }
  int old_prio;
  file *swap_file;
  u8 *swap_map;
  swap_cluster *cluster_info;
  swap_cpu_cluster *pc;
  inode *ino;
  if (!p) {
    err = -EINVAL;
    goto out;
  }
  if (vm_commit_check(current->mm, (long)p->pages, false)) {
    err = -ENOMEM;
    goto out;
  }
  // Only the verdict of the commit check was wanted, so the pages it charged are given back at
  // once.
  vm_unacct_memory((long)p->pages);
  old_prio = p->prio;
  swap_area_disable_lists(p);
  current->signal->flags |= SIGNAL_OOM_ORIGIN;
  err = swap_area_unuse((unsigned)p->type);
  current->signal->flags &= ~SIGNAL_OOM_ORIGIN;
  if (err) {
    // Back on the lists as it was.
    if (old_prio < 0) {
      irq_save_guard g;
      swap_info *si;
      plist_for_each_entry(si, &swap_active_head, list) {
        // Undoes the shift made when the area was taken off. If the old priority was -2, an area
        // now at -2 returns to -3 and the counter drops by one, leaving -2 vacant.
        if (si->prio < 0 && si->prio <= old_prio) {
          si->prio--;
          si->list.priority++;
          si->avail_list.priority++;
        }
      }
      swap_auto_prio--;
    }
    swap_area_enable_at(p, old_prio, p->swap_map, p->cluster_info);
    goto out;
  }
  // Pending discard work must finish before the extents and cluster data it may use are freed.
  flush_work(&p->discard_work);
  swap_extents_destroy(p);
  swap_continuation_free(p);
  {
    mutex_guard g(&swapon_mutex);
    bool any_in_use = false;
    for (int t = 0; t < swap_area_count; t++)
      if ((swap_areas[t]->flags & SWP_USED) && swap_areas[t]->inuse_pages) any_in_use = true;
    // With no slot in use anywhere, no address space can still hold an entry. Each node is
    // reinitialised so that swap_mmlist_add() sees it as absent and can add it again.
    if (!any_in_use) {
      irq_save_guard ig;
      while (!list_empty(&swap_mmlist)) list_del_init(swap_mmlist.next);
    }
    {
      irq_save_guard ig;
      p->highest_bit = 0;
    }
    // Scans in progress are counted in the flags from SWP_SCANNING upward. The map must not go
    // while one is running, so this sleeps a tick at a time until they are done.
    while (p->flags >= SWP_SCANNING) {
      __set_current_state(TASK_UNINTERRUPTIBLE);
      (void)schedule_timeout(1);
    }
    irq_save_guard ig;
    swap_file = p->swap_file;
    p->swap_file = nullptr;
    p->max = 0;
    // The pointers are detached with interrupts masked and freed afterwards. The null map also
    // hides the record from /proc/swaps.
    swap_map = p->swap_map;
    p->swap_map = nullptr;
    cluster_info = p->cluster_info;
    p->cluster_info = nullptr;
    pc = p->percpu_cluster;
    p->percpu_cluster = nullptr;
  }
  kfree(pc);
  vfree(swap_map);
  vfree(cluster_info);
  ino = swap_file->f_mapping->host;
  if (S_ISBLK(ino->i_mode)) {
    (void)set_blocksize(p->bdev, (int)p->old_block_size);
    blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
  } else {
    mutex_guard g(&ino->i_mutex);
    ino->i_flags &= ~S_SWAPFILE;
  }
  p->bdev = nullptr;
  (void)filp_close(swap_file, nullptr);
  {
    irq_save_guard g;
    // Comes last, as a zero here lets alloc_swap_info() hand the record out again.
    p->flags = 0;
  }
  proc_swaps_changed();
// victim is the file opened by this call, separate from the swap_file that swapon kept open.
out:
  (void)filp_close(victim, nullptr);
  pathname_put(name);
  return err;
}

// --- /proc/swaps -------------------------------------------------------------

namespace {

void *swap_start(seq_file *, loff_t *pos) {
  // Taken even if no entry is found, because swap_stop() unlocks in every case.
  mutex_lock(&swapon_mutex);
  if (!*pos) return seq_header_token;
  loff_t l = *pos;
  for (int type = 0; type < swap_area_count; type++) {
    swap_info *si = swap_areas[type];
    // A claimed record without a map, as early in swapon or late in swapoff, is passed over. With
    // areas 0 and 2 live, position 1 is area 0 and position 2 is area 2.
    if (!(si->flags & SWP_USED) || !si->swap_map) continue;
    if (!--l) return si;
  }
  return nullptr;
}

void *swap_next(seq_file *, void *v, loff_t *pos) {
  int type = v == seq_header_token ? 0 : ((swap_info *)v)->type + 1;
  ++*pos;
  for (; type < swap_area_count; type++) {
    swap_info *si = swap_areas[type];
    if ((si->flags & SWP_USED) && si->swap_map) return si;
  }
  return nullptr;
}

void swap_stop(seq_file *, void *) { mutex_unlock(&swapon_mutex); }

int swap_show(seq_file *m, void *v) {
  if (v == seq_header_token) {
    seq_puts(m, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
    return 0;
  }
  swap_info *si = (swap_info *)v;
  char *buf = (char *)kmalloc(PAGE_SIZE, gfp_kernel);
  if (!buf) return -ENOMEM;
  char *path = file_path(si->swap_file, buf, PAGE_SIZE);
  size_t before = m->count;
  if (!IS_ERR(path)) seq_escape(m, path, " \t\n\\");
  kfree(buf);
  // Measured from the buffer's growth, because escaping can make the name longer than the path.
  int len = (int)(m->count - before);
  bool blk = S_ISBLK(file_inode(si->swap_file)->i_mode);
  // A 9-character name is followed by 31 blanks to fill 40 columns; a name of 40 or more gets one.
  seq_printf(m, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ", blk ? "partition" : "file\t",
             si->pages << (PAGE_SHIFT - 10), si->inuse_pages << (PAGE_SHIFT - 10), si->prio);
  return 0;
}

constinit const seq_operations swaps_op = {
    .start = swap_start,
    .stop = swap_stop,
    .next = swap_next,
    .show = swap_show,
};

int swaps_open(inode *, file *f) {
  // The new reader then starts from the present event count, so poll reports only changes made
  // after the open.
  int ret = seq_open(f, &swaps_op);
  if (ret) return ret;
  ((seq_file *)f->private_data)->poll_mark = __atomic_load_n(&proc_swaps_event, __ATOMIC_RELAXED);
  return 0;
}

unsigned swaps_poll(file *f, poll_table *pt) {
  seq_file *s = (seq_file *)f->private_data;
  // Registering before reading the count means that a change in between still wakes the caller.
  poll_wait(f, &proc_swaps_wait, pt);
  int ev = __atomic_load_n(&proc_swaps_event, __ATOMIC_RELAXED);
  if (s->poll_mark != ev) {
    // Moving the mark reports a change once per open file; plain readability is returned every
    // time.
    s->poll_mark = ev;
    return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
  }
  return POLLIN | POLLRDNORM;
}

constinit const file_operations proc_swaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = swaps_poll,
    .open = swaps_open,
    .release = seq_release,
};

int __init proc_swaps_init() {
  proc_create("swaps", 0, nullptr, &proc_swaps_operations);
  return 0;
}
device_initcall(proc_swaps_init);

}  // namespace
