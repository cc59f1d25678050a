// Truncation and invalidation: page-cache pages leave a file's
// address_space without losing data still wanted and without racing with
// readers that hold references. Truncation removes everything in a range
// (waiting for locks and write-back, zeroing partial pages);
// invalidate_mapping_pages removes what can go at once;
// invalidate_inode_pages2_range removes all it can and says what it could
// not.
//
// Callers that shrink a file hold its inode lock; faults racing with them
// are caught by unmapping again after the truncation.
#include <veska/swap.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/rmap.h>
#include <veska/shmem_fs.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>


namespace {

constexpr unsigned BATCH = 14;

void warn_once_at(bool *warned, const char *file, int line) {
  if (*warned) return;
  *warned = true;
  printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);
}

void release_entries(void **entries, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (!radix_tree_exceptional_entry(entries[i])) put_page((page *)entries[i]);
}

void zero_page_range(page *p, unsigned from, unsigned to) {
  memset((char *)page_address(p) + from, 0, to - from);
  __flush_dcache_page(p);
}

// A partial page at either end of a truncated range.
void truncate_partial_page(address_space *m, unsigned long index, unsigned from, unsigned to) {
  page *p = find_lock_page(m, index);
  if (!p) return;
  wait_on_page_writeback(p);
  zero_page_range(p, from, to);
  if (page_has_private(p)) page_do_invalidate(p, from, to - from);
  unlock_page(p);
  put_page(p);
}

}  // namespace

void page_do_invalidate(page *p, unsigned offset, unsigned length) {
  void (*fn)(page *, unsigned, unsigned) = p->mapping ? p->mapping->a_ops->invalidatepage : nullptr;
  if (fn) {
    fn(p, offset, length);
    return;
  }
  // No buffer heads here: private data without an invalidate operation
  // cannot exist; a whole-page invalidation drops the marks.
  if (!offset && length == PAGE_SIZE) p->flags &= ~(1u << PG_private | 1u << PG_private_2);
}

void shadow_entry_clear(address_space *m, unsigned long index, void *entry) {
  // The exceptional entries of a shared-memory file are its swap entries,
  // which that file system frees itself.
  if (shmem_mapping(m)) return;
  irq_save_guard g;
  radix_tree_node *node;
  void **slot;
  // A page may have replaced the entry since the caller's lockless lookup.
  if (!radix_tree_lookup_node(&m->page_tree, index, &node, &slot) || *slot != entry) return;
  WRITE_ONCE(*slot, nullptr);
  m->nrshadows--;
  if (!node) return;
  workingset_node_shadows_dec(node);
  // Off the list before the tree frees the node.
  if (!workingset_node_shadows(node)) workingset_node_untrack(node);
  (void)__radix_tree_delete_node(&m->page_tree, node);
}

int truncate_inode_page(address_space *m, page *p) {
  if (page_mapcount(p) > 0) unmap_mapping_range(m, (loff_t)p->index << PAGE_SHIFT, PAGE_SIZE, 0);
  if (p->mapping != m) return -EIO;
  if (page_has_private(p)) page_do_invalidate(p, 0, PAGE_SIZE);
  // After the invalidation: a file system may dirty the page inside it.
  cancel_dirty_page(p);
  page_flag_clear(p, PG_mappedtodisk);
  delete_from_page_cache(p);
  return 0;
}

int generic_error_remove_page(address_space *m, page *p) {
  if (!m) return -EINVAL;
  if (!S_ISREG(m->host->i_mode)) return -EIO;
  return truncate_inode_page(m, p);
}

void truncate_inode_pages_range(address_space *m, loff_t lstart, loff_t lend) {
  if (!m->nrpages && !m->nrshadows) return;
  // Page indices are 32 bits wide and the last one, 0xffffffff, is a real
  // index: the bounds are kept in 64 bits so the end past it cannot wrap to
  // 0 and leave that page behind.
  u64 start = (u64)(lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned partial_start = (unsigned)(lstart & (PAGE_SIZE - 1));
  u64 end;
  unsigned partial_end;
  if (lend == -1) {
    end = (u64)~0ul + 1;
    partial_end = 0;
  } else {
    end = (u64)(lend + 1) >> PAGE_SHIFT;
    partial_end = (unsigned)((lend + 1) & (PAGE_SIZE - 1));
  }
  void *entries[BATCH];
  unsigned long indices[BATCH];
  static bool warned_275, warned_363;

  // First pass: whatever can go without sleeping.
  u64 index = start;
  while (index < end) {
    unsigned n = pagecache_lookup_entries(m, (unsigned long)index, (unsigned)min(end - index, (u64)BATCH),
                                          entries, indices);
    if (!n) break;
    bool stop = false;
    for (unsigned i = 0; i < n; i++) {
      index = indices[i];
      if (index >= end) {
        stop = true;
        break;
      }
      if (radix_tree_exceptional_entry(entries[i])) {
        shadow_entry_clear(m, index, entries[i]);
        continue;
      }
      page *p = (page *)entries[i];
      if (!trylock_page(p)) continue;
      if (p->index != index) warn_once_at(&warned_275, "mm/truncate", 275);
      if (PageWriteback(p)) {
        unlock_page(p);
        continue;
      }
      (void)truncate_inode_page(m, p);
      unlock_page(p);
    }
    release_entries(entries, n);
    cond_resched();
    if (stop) break;
    index++;
  }

  if (partial_start) {
    unsigned top = PAGE_SIZE;
    if (start > end) {
      // The whole range lies inside this one page.
      top = partial_end;
      partial_end = 0;
    }
    truncate_partial_page(m, (unsigned long)(start - 1), partial_start, top);
  }
  if (partial_end) truncate_partial_page(m, (unsigned long)end, 0, partial_end);
  if (start >= end) return;

  // Second pass: sleep on each page until nothing is left in the range.
  index = start;
  for (;;) {
    cond_resched();
    unsigned n = pagecache_lookup_entries(m, (unsigned long)index, (unsigned)min(end - index, (u64)BATCH),
                                          entries, indices);
    if (!n) {
      if (index == start) break;
      index = start;
      continue;
    }
    if (index == start && indices[0] >= end) {
      release_entries(entries, n);
      break;
    }
    bool restart = false;
    for (unsigned i = 0; i < n; i++) {
      index = indices[i];
      if (index >= end) {
        index = start - 1;
        restart = true;
        break;
      }
      if (radix_tree_exceptional_entry(entries[i])) {
        shadow_entry_clear(m, index, entries[i]);
        continue;
      }
      page *p = (page *)entries[i];
      lock_page(p);
      if (p->index != index) warn_once_at(&warned_363, "mm/truncate", 363);
      wait_on_page_writeback(p);
      (void)truncate_inode_page(m, p);
      unlock_page(p);
    }
    release_entries(entries, n);
    if (restart) {
      index = start;
      continue;
    }
    index++;
  }
}

void truncate_inode_pages(address_space *m, loff_t start) { truncate_inode_pages_range(m, start, -1); }

void truncate_inode_pages_final(address_space *m) {
  mapping_set_exiting(m);
  if (m->nrpages || m->nrshadows) {
    // A pass through the tree lock orders the exiting bit against reclaim
    // leaving a new shadow entry.
    { irq_save_guard g; }
    truncate_inode_pages(m, 0);
  }
}

void truncate_pagecache(inode *ino, loff_t newsize) {
  address_space *m = ino->i_mapping;
  loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
  unmap_mapping_range(m, holebegin, 0, 1);
  truncate_inode_pages(m, newsize);
  unmap_mapping_range(m, holebegin, 0, 1);
}

void truncate_setsize(inode *ino, loff_t newsize) {
  loff_t old = ino->i_size;
  i_size_write(ino, newsize);
  if (newsize > old) pagecache_isize_extended(ino, old, newsize);
  truncate_pagecache(ino, newsize);
}

void truncate_pagecache_range(inode *ino, loff_t lstart, loff_t lend) {
  address_space *m = ino->i_mapping;
  loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
  loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
  if (unmap_end > unmap_start) unmap_mapping_range(m, unmap_start, 1 + unmap_end - unmap_start, 0);
  truncate_inode_pages_range(m, lstart, lend);
}

void pagecache_isize_extended(inode *ino, loff_t from, loff_t to) {
  static bool warned;
  if (ino->i_size < to) warn_once_at(&warned, "mm/truncate", 740);
  unsigned bsize = 1u << ino->i_blkbits;
  if (from >= to || bsize == PAGE_SIZE) return;
  loff_t rounded = (from + bsize - 1) & ~(loff_t)(bsize - 1);
  if (to <= rounded || !(rounded & (PAGE_SIZE - 1))) return;
  page *p = find_lock_page(ino->i_mapping, (unsigned long)(from >> PAGE_SHIFT));
  if (!p) return;
  if (page_mkclean(p)) set_page_dirty(p);
  unlock_page(p);
  put_page(p);
}

int invalidate_inode_page(page *p) {
  address_space *m = p->mapping;
  if (!m) return 0;
  if (PageDirty(p) || PageWriteback(p) || page_mapcount(p) > 0) return 0;
  if (page_has_private(p) && !try_to_release_page(p, 0)) return 0;
  // Only the cache and the caller's lookup may hold it.
  if (page_count(p) > 2) return 0;
  {
    irq_save_guard g;
    if (PageDirty(p)) return 0;
    page_cache_remove_locked(p, nullptr);
  }
  if (m->a_ops->freepage) m->a_ops->freepage(p);
  put_page(p);
  return 1;
}

namespace {

// The walk both invalidations share: the cache entries of [start, end] in
// batches, shadow entries cleared, each page locked and its index checked,
// then handed to `visit` with its index; visit unlocks it. With `trylock`
// a page whose lock is held is passed over instead of waited for.
template <typename Visit>
void invalidate_walk(address_space *m, unsigned long start, unsigned long end, bool trylock, bool *warned,
                     int warn_line, Visit visit) {
  void *entries[BATCH];
  unsigned long indices[BATCH];
  unsigned long index = start;
  while (index <= end) {
    unsigned n = pagecache_lookup_entries(m, index, (unsigned)min(end - index, (unsigned long)BATCH - 1) + 1, entries, indices);
    if (!n) break;
    bool stop = false;
    for (unsigned i = 0; i < n; i++) {
      index = indices[i];
      if (index > end) {
        stop = true;
        break;
      }
      if (radix_tree_exceptional_entry(entries[i])) {
        shadow_entry_clear(m, index, entries[i]);
        continue;
      }
      page *p = (page *)entries[i];
      if (!trylock)
        lock_page(p);
      else if (!trylock_page(p))
        continue;
      if (p->index != index) warn_once_at(warned, "mm/truncate", warn_line);
      visit(p, index);
    }
    release_entries(entries, n);
    cond_resched();
    if (stop) break;
    index++;
    if (!index) break;
  }
}

}  // namespace

unsigned long invalidate_mapping_pages(address_space *m, unsigned long start, unsigned long end) {
  static bool warned;
  unsigned long count = 0;
  invalidate_walk(m, start, end, true, &warned, 483, [&](page *p, unsigned long) {
    int ret = invalidate_inode_page(p);
    unlock_page(p);
    if (!ret) lru_deactivate_clean_page(p);
    count += (unsigned long)ret;
  });
  return count;
}

int invalidate_inode_pages2_range(address_space *m, unsigned long start, unsigned long end) {
  static bool warned;
  int ret = 0;
  bool did_range_unmap = false;
  invalidate_walk(m, start, end, false, &warned, 594, [&](page *p, unsigned long index) {
    if (p->mapping != m) {
      unlock_page(p);
      return;
    }
    wait_on_page_writeback(p);
    if (page_mapcount(p) > 0) {
      if (!did_range_unmap) {
        unmap_mapping_range(m, (loff_t)index << PAGE_SHIFT, (loff_t)(1 + end - index) << PAGE_SHIFT, 0);
        did_range_unmap = true;
      } else {
        unmap_mapping_range(m, (loff_t)index << PAGE_SHIFT, PAGE_SIZE, 0);
      }
    }
    BUG_ON(page_mapcount(p) > 0);
    if (PageDirty(p) && p->mapping == m && m->a_ops->launder_page) {
      int err = m->a_ops->launder_page(p);
      if (err) {
        if (err < 0 && !ret) ret = err;
        unlock_page(p);
        return;
      }
    }
    bool removed = false;
    if (p->mapping == m && (!page_has_private(p) || try_to_release_page(p, gfp_kernel))) {
      irq_save_guard g;
      if (!PageDirty(p)) {
        page_cache_remove_locked(p, nullptr);
        removed = true;
      }
    }
    if (removed) {
      if (m->a_ops->freepage) m->a_ops->freepage(p);
      put_page(p);
    } else if (!ret) {
      ret = -EBUSY;
    }
    unlock_page(p);
  });
  return ret;
}

int invalidate_inode_pages2(address_space *m) { return invalidate_inode_pages2_range(m, 0, ~0ul); }
