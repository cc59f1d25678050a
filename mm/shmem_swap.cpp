// tmpfs pages and swap: reclaim writes a file's page out by giving it a
// swap slot, moving it from the file's page cache into the swap cache and
// leaving the swap entry in its slot; swapoff brings such pages back into
// the files that own their entries.
//
// Locking: the list of files that may hold swap entries is guarded by its
// mutex (write-out, unuse and eviction); slot changes happen under the
// mapping's tree lock, which masks interrupts.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/irqflags.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/mutex.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/radix-tree.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>
#include <mips/page.h>
#include "shmem_internal.h"

namespace {

// Files that may have pages on swap; the unuse walk rotates it so that a
// search resumes where the last entry was found.
LIST_HEAD(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

// The slot at index, when it holds `expected`, takes `replacement`.
// Tree lock held.
int shmem_replace_entry(address_space *m, unsigned long index, void *expected, void *replacement) {
  radix_tree_node *node;
  void **slot;
  if (!radix_tree_lookup_node(&m->page_tree, index, &node, &slot) || *slot != expected) return -ENOENT;
  if (!node) {
    m->page_tree.gfp_and_tags &= RADIX_TREE_GFP_MASK;
  } else {
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) (void)radix_tree_tag_clear(&m->page_tree, index, tag);
  }
  rcu_assign_pointer(*slot, replacement);
  return 0;
}

// A page going to swap leaves the file's cache; its swap entry takes the
// slot.
void shmem_delete_from_page_cache(page *p, void *radswap) {
  address_space *m = p->mapping;
  {
    irq_save_guard g;  // the tree lock
    int err = shmem_replace_entry(m, p->index, p, radswap);
    BUG_ON(err);
    p->mapping = nullptr;
    m->nrpages--;
    mod_zone_page_state(page_zone(p), NR_FILE_PAGES, -1);
    mod_zone_page_state(page_zone(p), NR_SHMEM, -1);
  }
  put_page(p);
}

// One file's slot holding swap: the page goes back in. -EAGAIN when the
// file does not hold the entry.
int shmem_unuse_inode(shmem_inode_info *info, swap_entry swap, page **pagep) {
  address_space *m = info->vfs_inode.i_mapping;
  void *radswap = swp_to_radix_entry(swap);
  unsigned long index = radix_tree_find_item(&m->page_tree, radswap);
  if (index == ~0ul) return -EAGAIN;
  // The next search starts with this file.
  if (shmem_swaplist.next != &info->swaplist) list_move_tail(&shmem_swaplist, &info->swaplist);
  int err = 0;
  gfp_t gfp = mapping_gfp_mask(m);
  if (shmem_should_replace_page(*pagep, gfp)) {
    // The allocation may sleep: not under the list's mutex.
    mutex_unlock(&shmem_swaplist_mutex);
    err = shmem_replace_page(pagep, gfp);
    mutex_lock(&shmem_swaplist_mutex);
    // Meanwhile the file may have gone with its slot; while the entry is
    // still in use it cannot have.
    if (!err && !page_swap_refs(*pagep)) err = -ENOENT;
  }
  page *p = *pagep;
  if (!err) err = shmem_add_to_page_cache(p, m, index, radswap);
  if (err != -ENOMEM) {
    // Under the page's lock nobody else can free the entry meanwhile: a
    // slot that changed has let go of it.
    wait_on_page_writeback(p);
    swapcache_delete(p);
    (void)set_page_dirty(p);
    if (!err) {
      info->swapped--;
      swap_release(swap);
    }
  }
  return err;
}

}  // namespace

bool shmem_should_replace_page(page *p, gfp_t gfp) { return page_zonenum(p) > gfp_zone(gfp); }

// The locked swap-cache page *pagep lies in a zone the file may not use: a
// copy from an allowed zone takes over its place in the swap cache, and
// the caller holds the copy (locked) instead.
int shmem_replace_page(page **pagep, gfp_t gfp) {
  page *old = *pagep;
  swap_entry swap = page_private(old);
  address_space *space = swap_address_space(swap);
  page *np = alloc_page(gfp);
  if (!np) return -ENOMEM;
  get_page(np);  // the swap cache's reference; the first is the caller's
  copy_page(page_address(np), page_address(old));
  __flush_dcache_page(np);
  __page_flag_set(np, PG_locked);
  SetPageUptodate(np);
  __page_flag_set(np, PG_swapbacked);
  set_page_private(np, swap);
  page_flag_set(np, PG_swapcache);
  int err;
  {
    irq_save_guard g;  // the swap cache's tree lock
    err = shmem_replace_entry(space, swap, old, np);
    if (!err) {
      mod_zone_page_state(page_zone(np), NR_FILE_PAGES, 1);
      mod_zone_page_state(page_zone(old), NR_FILE_PAGES, -1);
    }
  }
  if (err) {
    // Gone from the swap cache meanwhile: the copy is dropped instead.
    old = np;
  } else {
    lru_cache_add_anon(np);
    *pagep = np;
  }
  page_flag_clear(old, PG_swapcache);
  set_page_private(old, 0);
  unlock_page(old);
  put_page(old);
  put_page(old);
  return err;
}

int shmem_add_to_page_cache(page *p, address_space *m, unsigned long index, void *expected) {
  BUG_ON(!PageLocked(p));
  BUG_ON(!PageSwapBacked(p));
  get_page(p);
  p->mapping = m;
  p->index = index;
  int err;
  {
    irq_save_guard g;  // the tree lock
    if (expected) err = shmem_replace_entry(m, index, expected, p);
    else err = radix_tree_insert(&m->page_tree, index, p);
    if (!err) {
      m->nrpages++;
      mod_zone_page_state(page_zone(p), NR_FILE_PAGES, 1);
      mod_zone_page_state(page_zone(p), NR_SHMEM, 1);
    }
  }
  if (err) {
    p->mapping = nullptr;
    put_page(p);
  }
  return err;
}

bool shmem_confirm_swap(address_space *m, unsigned long index, swap_entry swap) {
  rcu_read_guard g;
  return radix_tree_lookup(&m->page_tree, index) == swp_to_radix_entry(swap);
}

int shmem_free_swap(address_space *m, unsigned long index, void *radswap) {
  void *old;
  {
    irq_save_guard g;  // the tree lock
    old = radix_tree_delete_item(&m->page_tree, index, radswap);
  }
  if (old != radswap) return -ENOENT;
  (void)swap_release_and_cache(radix_to_swp_entry(radswap));
  return 0;
}

void shmem_swaplist_del(shmem_inode_info *info) {
  if (list_empty(&info->swaplist)) return;
  mutex_guard g(&shmem_swaplist_mutex);
  list_del_init(&info->swaplist);
}

// Only reclaim writes tmpfs pages out, and only to swap. A page stays in
// memory (dirty again) when the file is locked, there is no swap, no slot
// is free, or it belongs to a preallocation still running.
int shmem_writepage(page *p, writeback_request *wbc) {
  BUG_ON(!PageLocked(p));
  address_space *m = p->mapping;
  unsigned long index = p->index;
  inode *ino = m->host;
  shmem_inode_info *info = SHMEM_I(ino);
  swap_entry swap;
  if (info->flags & SHMEM_LOCKED) goto redirty;
  if (!__atomic_load_n(&swap_total_slots, __ATOMIC_RELAXED)) goto redirty;
  if (!wbc->for_reclaim) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/shmem", 1);
    }
    goto redirty;
  }
  if (!PageUptodate(p)) {
    shmem_falloc *fa = (shmem_falloc *)__atomic_load_n(&ino->i_private, __ATOMIC_ACQUIRE);
    if (fa && !fa->waitq && index >= fa->start && index < fa->next) {
      // Its preallocation may still fail and want it gone unwritten.
      fa->nr_unswapped++;
      goto redirty;
    }
    memset(page_address(p), 0, PAGE_SIZE);
    __flush_dcache_page(p);
    SetPageUptodate(p);
  }
  swap = swap_slot_alloc();
  if (!swap) goto redirty;
  {
    mutex_guard g(&shmem_swaplist_mutex);
    // On the list before the entry is in the file, so swapoff finds it.
    if (list_empty(&info->swaplist)) list_add_tail(&info->swaplist, &shmem_swaplist);
    if (!swapcache_add(p, swap, gfp_atomic)) {
      shmem_recalc_inode(ino);
      info->swapped++;
      (void)swap_shmem_claim(swap);
      shmem_delete_from_page_cache(p, swp_to_radix_entry(swap));
    } else {
      swapcache_release(swap);
      goto redirty;
    }
  }
  BUG_ON(page_mapcount(p) > 0);
  return swap_writepage(p, wbc);

redirty:
  (void)set_page_dirty(p);
  if (wbc->for_reclaim) return AOP_WRITEPAGE_ACTIVATE;
  unlock_page(p);
  return 0;
}

int shmem_unuse(swap_entry swap, page *p) {
  int err = 0;
  if (PageSwapCache(p) && page_private(p) == swap) {
    err = -EAGAIN;
    mutex_guard g(&shmem_swaplist_mutex);
    list_head *pos, *next;
    list_for_each_safe(pos, next, &shmem_swaplist) {
      shmem_inode_info *info = list_entry(pos, shmem_inode_info, swaplist);
      if (info->swapped) err = shmem_unuse_inode(info, swap, &p);
      else list_del_init(&info->swaplist);
      if (err != -EAGAIN) break;
    }
  }
  unlock_page(p);
  put_page(p);
  // Not found in any file: truncation freed it meanwhile.
  if (err == -EAGAIN || err == -ENOENT) err = 0;
  return err;
}
