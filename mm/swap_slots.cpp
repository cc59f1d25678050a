// Swap slots: the count byte of every slot, continuation pages for counts
// above 62, slot allocation (sequential runs of 256 on rotating devices,
// per-CPU free clusters with deferred discard on non-rotational ones) and
// the use operations of fault, fork, unmap, reclaim and shared memory.
//
// Locking: an area's lock guards its map bytes, bounds, counts and cluster
// lists; the available list's lock is taken inside it. On this one
// processor both are interrupt masking, so every scan runs to its end
// under the lock and nothing it found can change behind it.
#include <veska/blkdev.h>
#include <veska/bdev.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/rmap.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/vmalloc.h>
#include <veska/workqueue.h>

namespace {

// --- Cluster words and lists ----------------------------------------------

inline unsigned cluster_data(swap_cluster c) { return c.word >> 8; }
// A cluster word keeps its flags in the low byte and a number above them. In a cluster with used
// slots the number counts those slots; in one queued on a list it is the index of the next
// cluster. The two meanings share the same bits, so a cluster must be off its list before it is
// counted.
inline unsigned cluster_flags(swap_cluster c) { return c.word & 0xff; }
inline void cluster_set(swap_cluster *c, unsigned data, unsigned flags) { c->word = (data << 8) | flags; }
inline void cluster_set_data(swap_cluster *c, unsigned data) { c->word = (data << 8) | (c->word & 0xff); }
inline bool cluster_is_free(swap_cluster c) { return cluster_flags(c) & CLUSTER_FLAG_FREE; }
// List heads and the per-CPU index are cluster words too. They need this flag for "none" because 0
// is a valid cluster index.
inline bool cluster_is_null(swap_cluster c) { return cluster_flags(c) & CLUSTER_FLAG_NEXT_NULL; }
inline bool cluster_list_empty(const swap_cluster_list *l) { return cluster_is_null(l->head); }
inline unsigned cluster_list_first(const swap_cluster_list *l) { return cluster_data(l->head); }

// Unlinks the head and returns its index; the list must not be empty. The successor is read from
// the removed cluster's own word, so callers reset that word only afterwards.
unsigned cluster_list_del_first(swap_info *si, swap_cluster_list *l) {
  unsigned idx = cluster_data(l->head);
  // Head and tail naming the same cluster means one entry. Its link is not read, since adding at
  // the tail does not terminate it and its number may mean nothing.
  if (cluster_data(l->tail) == idx) {
    cluster_set(&l->head, 0, CLUSTER_FLAG_NEXT_NULL);
    cluster_set(&l->tail, 0, CLUSTER_FLAG_NEXT_NULL);
  } else {
    cluster_set(&l->head, cluster_data(si->cluster_info[idx]), 0);
  }
  return idx;
}

// Counts a newly taken slot in its cluster. Areas without cluster_info keep no such counts, and
// the call does nothing for them.
void swap_cluster_inc(swap_info *si, unsigned long offset) {
  swap_cluster *ci = si->cluster_info;
  if (!ci) return;
  unsigned idx = (unsigned)(offset / SWAPFILE_CLUSTER);
  if (cluster_is_free(ci[idx])) {
    // Allocation only ever starts a free cluster from the head of the list.
    BUG_ON(cluster_list_first(&si->free_clusters) != idx);
    (void)cluster_list_del_first(si, &si->free_clusters);
    // Drops the free flag and the leftover list link, which would otherwise be read as the number
    // of used slots.
    cluster_set(&ci[idx], 0, 0);
  }
  BUG_ON(cluster_data(ci[idx]) >= SWAPFILE_CLUSTER);
  cluster_set_data(&ci[idx], cluster_data(ci[idx]) + 1);
}

// Undoes one swap_cluster_inc. When the count reaches 0 the whole cluster goes to the discard list
// or straight to the free list, so the caller must have cleared the slot's map byte already.
void swap_cluster_dec(swap_info *si, unsigned long offset) {
  swap_cluster *ci = si->cluster_info;
  if (!ci) return;
  unsigned idx = (unsigned)(offset / SWAPFILE_CLUSTER);
  BUG_ON(cluster_data(ci[idx]) == 0);
  cluster_set_data(&ci[idx], cluster_data(ci[idx]) - 1);
  if (cluster_data(ci[idx])) return;
  // Both flags are needed: an area that is no longer writable skips the discard and gets its
  // cluster back on the free list at once.
  if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
    // Bad until discarded, so that no scan hands out a slot whose old
    // contents the device may still be throwing away.
    memset(si->swap_map + (unsigned long)idx * SWAPFILE_CLUSTER, SWAP_MAP_BAD, SWAPFILE_CLUSTER);
    // Not flagged free yet: swap_discard_scheduled sets that flag once the discard has returned.
    cluster_set(&ci[idx], 0, 0);
    swap_cluster_list_add_tail(si, &si->discard_clusters, idx);
    // This path runs under the area lock while a discard may sleep, so the work item does it
    // later.
    schedule_work(&si->discard_work);
    return;
  }
  cluster_set(&ci[idx], 0, CLUSTER_FLAG_FREE);
  swap_cluster_list_add_tail(si, &si->free_clusters, idx);
}

// Discards nr_pages slots from start_page, walking the extents from the
// current one; the first error ends it.
void discard_swap_cluster(swap_info *si, unsigned long start_page, unsigned long nr_pages) {
  // Starting at the extent used last saves walking the list from its beginning when clusters are
  // near each other.
  swap_extent *se = si->curr_swap_extent;
  bool found = false;
  while (nr_pages) {
    if (found) se = list_next_entry(se, list);
    // A range may cross extents. If the extent starts at page 1000 with 100 pages and start_page
    // is 1050, offset is 50 and n is 50; of 256 pages the other 206 are looked up from page 1100
    // in the next extent.
    if (se->start_page <= start_page && start_page < se->start_page + se->nr_pages) {
      unsigned long offset = start_page - se->start_page;
      u64 block = se->start_block + offset;
      unsigned long n = se->nr_pages - offset;
      if (n > nr_pages) n = nr_pages;
      start_page += n;
      nr_pages -= n;
      found = true;
      si->curr_swap_extent = se;
      // Extents count in pages and the block layer in sectors of 512 bytes. With a PAGE_SHIFT of
      // 12 the shift is 3, so 256 pages become 2048 sectors.
      if (blkdev_issue_discard(si->bdev, (sector_t)(block << (PAGE_SHIFT - 9)), (sector_t)n << (PAGE_SHIFT - 9),
                               0x2400000, 0))
        break;
    } else if (!found) {
      se = list_next_entry(se, list);
      // Back at the starting extent without a match: no extent holds the page, and going on would
      // loop forever.
      if (se == si->curr_swap_extent) break;
    }
  }
}

// --- Count carry and borrow through continuation pages ---------------------

inline page *cont_next(page *p) { return list_entry(p->lru.next, page, lru); }
inline page *cont_prev(page *p) { return list_entry(p->lru.prev, page, lru); }
// A slot's digit lies at the same offset within each continuation page as its count byte has
// within its page of the swap map.
inline u8 *cont_digit(page *p, unsigned long offset) { return (u8 *)page_address(p) + (offset & ~PAGE_MASK); }

// Carries into or borrows from the digits above the swap-map byte, where count is that byte
// without the cache bit. The caller stores the new lowest digit itself. On a carry, false means a
// page is missing and nothing was changed; on a borrow, it means no higher digit is left above
// zero.
bool swap_count_continue(swap_info *si, unsigned long offset, u8 count) {
  page *head = vmalloc_to_page(si->swap_map + offset);
  // The mark on the page backing the map says that its lru field heads a list of continuation
  // pages. Without it no digit in that map page may carry the continued flag.
  if (page_private(head) != SWAP_CONT_MARK) {
    BUG_ON(count & COUNT_CONTINUED);
    return false;
  }
  page *p = cont_next(head);
  u8 *map = cont_digit(p, offset);
  // First overflow of this slot. The page may have served the slot before, so its old digit is
  // cleared before the 1 is added: a count of 63 is stored as map digit 0 and continuation digit
  // 1, worth 63.
  if (count == SWAP_MAP_MAX) {
    *map = 0;
  } else if (count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {
    // Skips full digits that have another above them. The flag promises that a further page
    // exists, so reaching the head here means the chain is corrupt.
    while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
      p = cont_next(p);
      BUG_ON(p == head);
      map = cont_digit(p, offset);
    }
    // The topmost digit is full, so the carry needs a new one. The check comes before any write,
    // so that the caller can add a page and try again.
    if (*map == SWAP_CONT_MAX) {
      p = cont_next(p);
      if (p == head) return false;
      map = cont_digit(p, offset);
      *map = 0;
    }
  } else {
    // Borrowing: the swap-map digit is 0 with a continuation.
    BUG_ON(count != COUNT_CONTINUED);
    // Digits that are 0 with more above them cannot lend, so the search climbs to the first
    // nonzero one.
    while (*map == COUNT_CONTINUED) {
      p = cont_next(p);
      BUG_ON(p == head);
      map = cont_digit(p, offset);
    }
    BUG_ON(*map == 0);
    *map -= 1;
    // If the lending digit drops to 0 it was the top one, and the digit below must lose its
    // continued flag. For a count of 63 the digit 1 becomes 0, the result is false and the map
    // byte goes back to a plain 62.
    u8 lower = *map ? COUNT_CONTINUED : 0;
    for (p = cont_prev(p); p != head; p = cont_prev(p)) {
      *cont_digit(p, offset) = SWAP_CONT_MAX | lower;
      lower = COUNT_CONTINUED;
    }
    return lower == COUNT_CONTINUED;
  }
  *map += 1;
  // The digits passed over were full, so after the carry each becomes 0 with the continued flag,
  // as 99 turns into 100.
  for (p = cont_prev(p); p != head; p = cont_prev(p)) *cont_digit(p, offset) = COUNT_CONTINUED;
  return true;
}

// Adds a use (1), the cache bit (0x40) or the shared-memory mark (0xbf).
int swap_map_get(swap_entry e, u8 usage) {
  unsigned type = swp_type(e);
  if ((int)type >= swap_area_count) {
    printk(KERN_ERR "swap_dup: %s%08lx\n", "Bad swap file entry ", e);
    return -EINVAL;
  }
  swap_info *si = swap_areas[type];
  unsigned long offset = swp_offset(e);
  irq_save_guard g;
  if (offset >= si->max) return -EINVAL;
  u8 count = si->swap_map[offset] & ~SWAP_HAS_CACHE;
  u8 has_cache = si->swap_map[offset] & SWAP_HAS_CACHE;
  if (count == SWAP_MAP_BAD) return -ENOENT;
  if (usage == SWAP_HAS_CACHE) {
    if (has_cache) return -EEXIST;
    // A slot without users must not enter the cache, as its contents are wanted by nobody.
    if (!count) return -ENOENT;
    has_cache = SWAP_HAS_CACHE;
  } else if (count || has_cache) {
    // The usage is added to the count, so the shared-memory mark comes out right only on a count
    // of 0, that is, on a slot held so far by the cache bit alone.
    if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX) count += usage;
    else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX) return -EINVAL;
    else if (swap_count_continue(si, offset, count)) count = COUNT_CONTINUED;
    else return -ENOMEM;
  } else {
    return -ENOENT;
  }
  si->swap_map[offset] = count | has_cache;
  return 0;
}

// --- The slot scan -----------------------------------------------------------

bool swap_cluster_try_ssd(swap_info *si, unsigned long *offset, unsigned long *scan_base) {
  swap_cpu_cluster *c = si->percpu_cluster;
  for (;;) {
    if (cluster_is_null(c->index)) {
      if (!cluster_list_empty(&si->free_clusters)) {
        // The cluster stays on the free list for now; swap_cluster_inc unlinks it when its first
        // slot is taken.
        c->index = si->free_clusters.head;
        c->next = cluster_list_first(&si->free_clusters) * SWAPFILE_CLUSTER;
      } else if (!cluster_list_empty(&si->discard_clusters)) {
        // Clusters waiting for discard are the last reserve, so they are processed here. This lets
        // go of the lock for a while, which is why the positions are read afresh from
        // cluster_next.
        swap_discard_scheduled(si);
        *scan_base = *offset = si->cluster_next;
        continue;
      } else {
        return false;
      }
    }
    unsigned long tmp = c->next;
    // For cluster 3 the end is 4 * 256 = 1024; the last cluster may reach beyond the area and is
    // cut at max.
    unsigned long end = (unsigned long)(cluster_data(c->index) + 1) * SWAPFILE_CLUSTER;
    if (end > si->max) end = si->max;
    while (tmp < end && si->swap_map[tmp]) tmp++;
    if (tmp >= end) {
      // The cluster is used up. Clearing the index makes the next round choose another one.
      cluster_set(&c->index, 0, CLUSTER_FLAG_NEXT_NULL);
      continue;
    }
    c->next = (unsigned)tmp + 1;
    *offset = *scan_base = tmp;
    return true;
  }
}

// A cache-only slot whose page nobody uses may be taken back while swap is
// filling up. Area lock held; the page operations take it again inside.
bool swap_try_free_cached_slot(swap_info *si, unsigned long offset) {
  page *p = find_get_page(&swapper_spaces[si->type], swp_entry((unsigned)si->type, offset));
  if (!p) return false;
  int freed = 0;
  // Interrupts are masked, so waiting for the page lock is not possible; a locked page just keeps
  // its slot.
  if (trylock_page(p)) {
    freed = swap_page_try_free(p);
    unlock_page(p);
  }
  put_page(p);
  return freed;
}

// Tells whether the scan should stop at a slot: it is free, or it is held by the cache alone while
// swap is nearly full and may be reclaimed.
inline bool scan_wants(swap_info *si, unsigned long offset) {
  u8 b = si->swap_map[offset];
  return !b || (vm_swap_full() && b == SWAP_HAS_CACHE);
}

// Finds a free slot, marks it with usage and returns its offset, or 0 if there is none. Offset 0
// can therefore not be handed out as a slot.
unsigned long swap_slot_scan(swap_info *si, u8 usage) {
  // Added rather than or-ed in, so both ways out have to subtract it exactly once.
  si->flags += SWP_SCANNING;
  unsigned long offset = si->cluster_next, scan_base = offset;
  if (si->cluster_info) {
    // With no wholly free cluster left the scan below goes through the
    // free slots of partly used ones, from cluster_next: failing here
    // would call the OOM killer with swap half empty.
    (void)swap_cluster_try_ssd(si, &offset, &scan_base);
  } else if (!si->cluster_nr--) {
    // With fewer than 256 free slots no such run can exist, so the search is spared for the next
    // 256 allocations.
    if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
      si->cluster_nr = SWAPFILE_CLUSTER - 1;
    } else {
      // A run of 256 free slots, so that pages written together lie
      // together on the disk.
      scan_base = offset = si->lowest_bit;
      unsigned long last = offset + SWAPFILE_CLUSTER - 1;
      bool found = false;
      for (; last <= si->highest_bit; offset++) {
        // A used slot moves the end of the wanted run. Starting at 10, last is 265; if slot 20 is
        // used, last becomes 276, and reaching it means that 21 to 276 are free, so offset steps
        // back to 21.
        if (si->swap_map[offset]) {
          last = offset + SWAPFILE_CLUSTER;
        } else if (offset == last) {
          offset -= SWAPFILE_CLUSTER - 1;
          si->cluster_next = (u32)offset;
          found = true;
          break;
        }
      }
      if (!found) offset = scan_base;
      si->cluster_nr = SWAPFILE_CLUSTER - 1;
    }
  }
  for (;;) {
    // checks:
    if (si->cluster_info) {
      // A free cluster that is not the next of the free list is kept for
      // whoever takes it from there. With the list empty no cluster is
      // free, so the loop ends once a pick fails.
      while (cluster_is_free(si->cluster_info[offset / SWAPFILE_CLUSTER]) &&
             !(!cluster_list_empty(&si->free_clusters) &&
               cluster_list_first(&si->free_clusters) == offset / SWAPFILE_CLUSTER)) {
        cluster_set(&si->percpu_cluster->index, 0, CLUSTER_FLAG_NEXT_NULL);
        if (!swap_cluster_try_ssd(si, &offset, &scan_base)) break;
      }
    }
    // A highest_bit of 0 stands for a full area.
    if (!(si->flags & SWP_WRITEOK) || !si->highest_bit) goto no_page;
    if (offset > si->highest_bit) scan_base = offset = si->lowest_bit;
    if (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
      // The page goes through the normal release path, which may change the map and cluster state,
      // so the slot is checked again from the top instead of being taken directly.
      if (swap_try_free_cached_slot(si, offset)) continue;
    }
    if (!si->swap_map[offset]) break;
    // scan on:
    bool found = false;
    // Searches upwards to highest_bit, then from lowest_bit up to scan_base, so the slots are gone
    // through once. A hit goes back to the top, where the cluster and reclaim checks apply to it
    // as well.
    while (++offset <= si->highest_bit) {
      if (scan_wants(si, offset)) {
        found = true;
        break;
      }
    }
    if (!found) {
      offset = si->lowest_bit;
      while (offset < scan_base) {
        if (scan_wants(si, offset)) {
          found = true;
          break;
        }
        offset++;
      }
    }
    if (!found) goto no_page;
  }
  // The bounds limit where free slots can be and are moved by just one step. The slot at a bound
  // may be in use; the scan steps over it.
  if (offset == si->lowest_bit) si->lowest_bit++;
  if (offset == si->highest_bit) si->highest_bit--;
  si->inuse_pages++;
  // The last slot is gone. These bounds make the next freed slot replace both, and swap_map_put
  // then sees the 0 and puts the area back on the available list.
  if (si->inuse_pages == si->pages) {
    si->lowest_bit = si->max;
    si->highest_bit = 0;
    plist_remove(&si->avail_list, &swap_avail_head);
  }
  si->swap_map[offset] = usage;
  swap_cluster_inc(si, offset);
  si->cluster_next = (u32)offset + 1;
  si->flags -= SWP_SCANNING;
  return offset;
no_page:
  si->flags -= SWP_SCANNING;
  return 0;
}

}  // namespace

// The list may be the free or the discard one. Both link through cluster_info, so a cluster can be
// on just one of them at a time.
void swap_cluster_list_add_tail(swap_info *si, swap_cluster_list *l, unsigned idx) {
  if (cluster_list_empty(l)) {
    cluster_set(&l->head, idx, 0);
    cluster_set(&l->tail, idx, 0);
    return;
  }
  unsigned tail = cluster_data(l->tail);
  // Changes the link alone, so that a free cluster keeps its free flag while others queue behind
  // it.
  cluster_set_data(&si->cluster_info[tail], idx);
  cluster_set(&l->tail, idx, 0);
}

// Empties the discard list and moves its clusters to the free list. It must be entered with
// interrupts masked and returns with them masked, but they are enabled in between, so callers must
// not rely on area state read earlier.
void swap_discard_scheduled(swap_info *si) {
  while (!cluster_list_empty(&si->discard_clusters)) {
    unsigned idx = cluster_list_del_first(si, &si->discard_clusters);
    // The area lock is dropped while the discard sleeps; its slots stay
    // bad, so no scan can take them meanwhile.
    local_irq_enable();
    discard_swap_cluster(si, (unsigned long)idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
    local_irq_disable();
    cluster_set(&si->cluster_info[idx], 0, CLUSTER_FLAG_FREE);
    swap_cluster_list_add_tail(si, &si->free_clusters, idx);
    // Turns the bad marks into free slots. This comes after the discard has returned, and the lock
    // held since then keeps the list and the map in step for others.
    memset(si->swap_map + (unsigned long)idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
  }
}

void swap_discard_work(work_item *w) {
  swap_info *si = container_of(w, swap_info, discard_work);
  irq_save_guard g;
  swap_discard_scheduled(si);
}

// Returns the area of an entry that is in use, or null after logging why not; the null entry is
// turned down silently. The order matters: the area is looked up only for a valid type, and the
// map is read only for an offset below max.
swap_info *swap_area_get_checked(swap_entry e) {
  if (!e) return nullptr;
  const char *why;
  unsigned type = swp_type(e);
  swap_info *si = nullptr;
  if ((int)type >= swap_area_count) {
    why = "Bad swap file entry ";
  } else {
    si = swap_areas[type];
    if (!(si->flags & SWP_USED)) why = "Unused swap file entry ";
    else if (swp_offset(e) >= si->max) why = "Bad swap offset entry ";
    else if (!si->swap_map[swp_offset(e)]) why = "Unused swap offset entry ";
    else return si;
  }
  printk(KERN_ERR "swap_free: %s%08lx\n", why, e);
  return nullptr;
}

// Drops one use or the cache bit and returns the byte that is left, where 0 means the slot was
// freed. Runs under the area lock.
u8 swap_map_put(swap_info *si, swap_entry e, u8 usage) {
  unsigned long offset = swp_offset(e);
  u8 count = si->swap_map[offset];
  u8 has_cache = count & SWAP_HAS_CACHE;
  count &= ~SWAP_HAS_CACHE;
  if (usage == SWAP_HAS_CACHE) {
    BUG_ON(!has_cache);
    has_cache = 0;
  } else if (count == SWAP_MAP_SHMEM) {
    count = 0;
  } else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
    // The low digit is 0 but higher digits exist. After the borrow it becomes 62, still flagged as
    // continued if anything is left above it.
    if (count == COUNT_CONTINUED)
      count = swap_count_continue(si, offset, count) ? (SWAP_MAP_MAX | COUNT_CONTINUED) : SWAP_MAP_MAX;
    else
      count--;
  }
  u8 left = count | has_cache;
  // Stored before swap_cluster_dec, which may mark the whole cluster bad; a later store would make
  // this slot look free before its discard.
  si->swap_map[offset] = left;
  if (!left) {
    swap_cluster_dec(si, offset);
    if (offset < si->lowest_bit) si->lowest_bit = (u32)offset;
    if (offset > si->highest_bit) {
      // A highest_bit of 0 is what the scan leaves on a full area when it takes it off the
      // available list, so this is the moment to put it back.
      bool was_full = !si->highest_bit;
      si->highest_bit = (u32)offset;
      if (was_full && (si->flags & SWP_WRITEOK)) {
        WARN_ON(!plist_node_empty(&si->avail_list));
        if (plist_node_empty(&si->avail_list)) plist_insert(&si->avail_list, &swap_avail_head);
      }
    }
    __atomic_add_fetch(&swap_free_slots, 1, __ATOMIC_RELAXED);
    si->inuse_pages--;
    if (si->flags & SWP_BLKDEV) {
      gendisk *d = si->bdev->bd_disk;
      // Tells the driver that the slot's contents are no longer needed. The call is made with the
      // area lock held, so the hook must not sleep.
      if (d && d->fops && d->fops->swap_free_hint) d->fops->swap_free_hint(si->bdev, offset);
    }
  }
  return left;
}

// Takes a slot for the cache from the available areas in list order and returns its entry, or 0 if
// none has room. The slot starts with the cache bit and no uses; swap_dup or swap_shmem_claim adds
// those.
swap_entry swap_slot_alloc() {
  if (__atomic_load_n(&swap_free_slots, __ATOMIC_RELAXED) <= 0) return 0;
  // Reserved before the search and given back at the end if no area yields a slot.
  __atomic_sub_fetch(&swap_free_slots, 1, __ATOMIC_RELAXED);
  irq_save_guard g;
start_over:
  swap_info *si, *next;
  plist_for_each_entry_safe(si, next, &swap_avail_head, avail_list) {
    // Behind the others of its priority: equal areas take turns.
    plist_requeue_node(&si->avail_list, &swap_avail_head);
    if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
      if (!plist_node_empty(&si->avail_list)) {
        if (!si->highest_bit) printk(KERN_WARNING "swap_info %d in list but !highest_bit\n", si->type);
        if (!(si->flags & SWP_WRITEOK)) printk(KERN_WARNING "swap_info %d in list but !SWP_WRITEOK\n", si->type);
        plist_remove(&si->avail_list, &swap_avail_head);
      }
    } else {
      unsigned long offset = swap_slot_scan(si, SWAP_HAS_CACHE);
      if (offset) return swp_entry((unsigned)si->type, offset);
    }
    // The scan can let go of the lock while it discards, so the next area may have left the list
    // by now. Following its links would lead nowhere, so the walk starts again; the list head
    // itself is no area and is exempt.
    if (&next->avail_list.node_link != &swap_avail_head.node_link && plist_node_empty(&next->avail_list))
      goto start_over;
  }
  __atomic_add_fetch(&swap_free_slots, 1, __ATOMIC_RELAXED);
  return 0;
}

// Adds a use, and on -ENOMEM adds a continuation page and tries again. Only a failure to get that
// page is reported; other errors of swap_map_get end the loop with 0.
int swap_dup(swap_entry e) {
  int err = 0;
  while (!err && swap_map_get(e, 1) == -ENOMEM) err = swap_continuation_add(e, gfp_atomic);
  return err;
}

void swap_release(swap_entry e) {
  swap_info *si = swap_area_get_checked(e);
  if (!si) return;
  irq_save_guard g;
  (void)swap_map_put(si, e, 1);
}

int swapcache_claim(swap_entry e) { return swap_map_get(e, SWAP_HAS_CACHE); }

void swapcache_release(swap_entry e) {
  swap_info *si = swap_area_get_checked(e);
  if (!si) return;
  irq_save_guard g;
  (void)swap_map_put(si, e, SWAP_HAS_CACHE);
}

int swap_shmem_claim(swap_entry e) { return swap_map_get(e, SWAP_MAP_SHMEM); }

// Drops a use without having the page at hand, and frees the cached copy if that was the last one.
// Returns 0 for a null or invalid entry, otherwise 1.
int swap_release_and_cache(swap_entry e) {
  swap_info *si = swap_area_get_checked(e);
  if (!si) return 0;
  page *p = nullptr;
  {
    irq_save_guard g;
    if (swap_map_put(si, e, 1) == SWAP_HAS_CACHE) {
      p = find_get_page(swap_address_space(e), e);
      // The lookup and trylock happen with interrupts masked, so a busy page is left alone rather
      // than waited for.
      if (p && !trylock_page(p)) {
        put_page(p);
        p = nullptr;
      }
    }
  }
  if (p) {
    // The last user is gone; the cached copy goes too unless a mapping
    // still holds it and swap has room to spare.
    if (PageSwapCache(p) && !PageWriteback(p) && (page_mapcount(p) <= 0 || vm_swap_full())) {
      swapcache_delete(p);
      page_flag_set(p, PG_dirty);
    }
    unlock_page(p);
    user_page_release(p);
  }
  return 1;
}

// Gives the raw count byte without the cache bit, not a full total. 0 and 1 are exact; a continued
// count still shows as more than 1 because its flag is set.
int page_swap_refs(page *p) {
  swap_entry e = page_private(p);
  unsigned type = swp_type(e);
  if (!e || (int)type >= swap_area_count) return 0;
  swap_info *si = swap_areas[type];
  if (!(si->flags & SWP_USED) || swp_offset(e) >= si->max) return 0;
  return si->swap_map[swp_offset(e)] & ~SWAP_HAS_CACHE;
}

// Tells whether the caller is the page's sole user and may write to it without a copy. Mappings
// and swap uses are added: one mapping and one swap entry make 2, so the page must be copied,
// while one mapping and no entry make 1.
bool swap_page_reuse(page *p) {
  BUG_ON(!PageLocked(p));
  int count = page_mapcount(p);
  if (count <= 1 && PageSwapCache(p)) {
    count += page_swap_refs(p);
    // During writeback the slot is still being written, so it is kept, though the page may be
    // reused all the same.
    if (count == 1 && !PageWriteback(p)) {
      // The one user keeps the page; its slot is no longer worth keeping.
      swapcache_delete(p);
      page_flag_set(p, PG_dirty);
    }
  }
  return count <= 1;
}

// Gives up the slot of a cached page that no swap entry refers to any more. Returns 1 if it did,
// and 0 if the page is not cached, is under writeback or still has uses.
int swap_page_try_free(page *p) {
  BUG_ON(!PageLocked(p));
  if (!PageSwapCache(p) || PageWriteback(p) || page_swap_refs(p)) return 0;
  swapcache_delete(p);
  // The memory copy is now the only one.
  page_flag_set(p, PG_dirty);
  return 1;
}

// Makes sure that the slot's next carry finds a digit to go into. Returns 0 also when no page was
// needed or the entry is invalid, so the caller has to repeat its swap_map_get to learn the
// outcome.
int swap_continuation_add(swap_entry e, gfp_t gfp) {
  // Allocated before interrupts are masked, since gfp may allow sleeping. A failure counts only
  // once the page proves necessary. It must be zeroed, because it holds digits for every slot of
  // the map page.
  page *np = alloc_page(gfp | gfp_zero);
  swap_info *si = swap_area_get_checked(e);
  if (!si) {
    if (np) __free_page(np);
    return 0;
  }
  irq_save_guard g;
  unsigned long offset = swp_offset(e);
  u8 count = si->swap_map[offset] & ~SWAP_HAS_CACHE;
  if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX) {
    // Another path made room meanwhile.
    if (np) __free_page(np);
    return 0;
  }
  if (!np) return -ENOMEM;
  page *head = vmalloc_to_page(si->swap_map + offset);
  if (page_private(head) != SWAP_CONT_MARK) {
    BUG_ON(count & COUNT_CONTINUED);
    INIT_LIST_HEAD(&head->lru);
    set_page_private(head, SWAP_CONT_MARK);
    si->flags |= SWP_CONTINUED;
  }
  page *lp;
  list_for_each_entry(lp, &head->lru, lru) {
    // The digit below has no continuation, yet this page exists because another slot of the same
    // map page needed it. It can serve this slot too, so the new page is not wanted.
    if (!(count & COUNT_CONTINUED)) goto room;
    count = *cont_digit(lp, offset);
    if ((count & ~COUNT_CONTINUED) != SWAP_CONT_MAX) goto room;
  }
  list_add_tail(&np->lru, &head->lru);
  return 0;
room:
  __free_page(np);
  return 0;
}

// Adds up the digits of a count. A map digit of 5 with a continuation digit of 2 gives 5 + 2 * 63
// = 131.
unsigned long swap_slot_count(swap_info *si, unsigned long offset) {
  u8 digit = si->swap_map[offset] & ~SWAP_HAS_CACHE;
  unsigned long count = digit & ~COUNT_CONTINUED;
  // The shared-memory mark includes the continued flag, so it has to be recognised before any
  // continuation is followed; it counts as one use.
  if (!(digit & COUNT_CONTINUED) || digit == SWAP_MAP_SHMEM) return digit == SWAP_MAP_SHMEM ? 1 : count;
  page *head = vmalloc_to_page(si->swap_map + offset);
  if (page_private(head) != SWAP_CONT_MARK) return count;
  unsigned long unit = SWAP_MAP_MAX + 1;
  page *p;
  list_for_each_entry(p, &head->lru, lru) {
    u8 d = *cont_digit(p, offset);
    count += (unsigned long)(d & ~COUNT_CONTINUED) * unit;
    if (!(d & COUNT_CONTINUED)) break;
    unit *= SWAP_CONT_MAX + 1;
  }
  return count;
}

// Frees the continuation pages of an area. The counts above 62 are lost with them, so the slots
// must no longer be in use.
void swap_continuation_free(swap_info *si) {
  if (!(si->flags & SWP_CONTINUED)) return;
  // One step per page of the map, as each of those pages heads its own list.
  for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
    page *head = vmalloc_to_page(si->swap_map + offset);
    if (page_private(head) != SWAP_CONT_MARK) continue;
    page *p, *n;
    list_for_each_entry_safe(p, n, &head->lru, lru) {
      list_del(&p->lru);
      __free_page(p);
    }
    // Without the mark, the list head left in lru is no longer taken for a list of continuation
    // pages.
    set_page_private(head, 0);
  }
  si->flags &= ~SWP_CONTINUED;
}
