// Reverse mapping: anon_vma records and their chains, the per-page map
// counts and mapping words, and the walk over every mapping of a page with
// its users (references, cleaning, unmapping, the locked-mapping check).
// Chain lists and trees change under the root anon_vma's lock held for
// writing; walks hold it for reading.
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mmzone.h>
#include <veska/page-flags.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <mips/tlbflush.h>

namespace {

kmem_cache *anon_vma_cachep;
kmem_cache *anon_vma_chain_cachep;

// Runs when the slab sets up an object, not on each allocation. A freed record must therefore go
// back with its lock free, its count 0 and its tree empty, as anon_vma_alloc does not reset the
// lock or the tree.
void anon_vma_ctor(void *data) {
  anon_vma *av = (anon_vma *)data;
  init_rwsem(&av->lock);
  av->refcount = 0;
  av->rb_root_chains = RB_ROOT;
}

// The initial refcount is held for the record's chains and dropped by anon_vma_unlink_all when the
// last one goes. The initial degree of 1 stands for a root's link to itself as parent or, for a
// record made at fork, for the child mapping that uses it.
anon_vma *anon_vma_alloc() {
  anon_vma *av = (anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
  if (!av) return nullptr;
  av->refcount = 1;
  av->degree = 1;
  av->root = av;
  av->parent = av;
  return av;
}

anon_vma_chain *avc_alloc(gfp_t gfp) {
  return (anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}
void avc_free(anon_vma_chain *c) { kmem_cache_free(anon_vma_chain_cachep, c); }

// Needs the root's lock held for writing. The chain goes to the head of the mapping's list, so a
// mapping's newest anon_vma comes first and the root last. vma is set before the insert because
// the tree orders chains by their mapping's page range.
void avc_link(vm_area_struct *m, anon_vma_chain *c, anon_vma *av) {
  c->vma = m;
  c->av = av;
  list_add(&c->same_vma, &m->anon_vma_chain);
  anon_vma_itree::insert(c, &av->rb_root_chains);
}

// Takes root for writing, letting go of the previous one.
anon_vma *lock_root(anon_vma *held, anon_vma *root) {
  // All chains of one mapping are expected to share a root, so normally the lock is taken once and
  // kept through the loop.
  if (root != held) {
    WARN_ONCE(held, "mm/rmap:231: anon_vma root changed while locked\n");
    if (held) up_write(&held->lock);
    down_write(&root->lock);
  }
  return root;
}
void unlock_root(anon_vma *root) {
  if (root) up_write(&root->lock);
}

void page_set_anon_rmap(page *p, vm_area_struct *m, unsigned long addr, bool exclusive) {
  if (PageAnon(p)) return;
  // A page that may be shared with relatives has to name the root, whose tree reaches the whole
  // family. Naming a younger anon_vma would hide the older mappings from a walk.
  anon_vma *av = exclusive ? m->anon_vma : m->anon_vma->root;
  // The low bit marks the word as an anon_vma pointer; page_anon_vma takes it off again.
  p->mapping = (address_space *)((uintptr_t)av + 1);
  // The linear page offset, from which walks compute the address back. With 4 KiB pages, vm_start
  // 0x10000000, vm_pgoff 0x10000 and addr 0x10003000 give 0x10003.
  p->index = ((addr - m->vm_start) >> PAGE_SHIFT) + m->vm_pgoff;
}

void mod_state(page *p, zone_stat_item item, long delta) { mod_zone_page_state(page_zone(p), item, delta); }

}  // namespace

void __init anon_vma_cache_setup() {
  // SLAB_DESTROY_BY_RCU delays the return of slab pages, not the reuse of objects: a late reader
  // finds an anon_vma there, though maybe a different one. SLAB_PANIC is why neither cache pointer
  // is tested.
  anon_vma_cachep =
      kmem_cache_create("anon_vma", sizeof(anon_vma), 0, SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
  anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 4, SLAB_PANIC, nullptr);
}

// Drops one reference and frees the record only at zero. The caller must not hold the root's lock,
// since it may be taken for writing here.
void anon_vma_put_free(anon_vma *av) {
  if (__atomic_sub_fetch(&av->refcount, 1, __ATOMIC_ACQ_REL)) return;
  anon_vma *root = av->root;
  // Readers that found the record through a page and hold the root's lock
  // are gone once it can be taken.
  if (root->lock.holders) {
    down_write(&root->lock);
    up_write(&root->lock);
  }
  kmem_cache_free(anon_vma_cachep, av);
  // Each non-root record holds a reference on its root, given back once the record is gone. The
  // recursion is one level deep, as a root is its own root.
  if (root != av) anon_vma_put_free(root);
}

// A neighbour's anon_vma that a new mapping may share: adjacent, the same
// file, flags differing at most in the access bits, linear offsets, and a
// single chain.
static anon_vma *reusable(vm_area_struct *lo, vm_area_struct *hi, vm_area_struct *theirs) {
  if (!lo || !hi || lo->vm_end != hi->vm_start || lo->vm_file != hi->vm_file) return nullptr;
  if ((lo->vm_flags ^ hi->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC)) return nullptr;
  if (lo->vm_pgoff + vma_pages(lo) != hi->vm_pgoff) return nullptr;
  anon_vma *av = theirs->anon_vma;
  // A single chain means the neighbour has no anon_vmas inherited through fork, so sharing this
  // one record is enough.
  if (av && list_is_singular(&theirs->anon_vma_chain)) return av;
  return nullptr;
}

anon_vma *anon_vma_find_mergeable(vm_area_struct *m) {
  // The next neighbour is tried before the previous one. Where there is none, m fills the third
  // argument, but reusable returns on the null pointer before using it.
  if (anon_vma *av = reusable(m, m->vm_next, m->vm_next ? m->vm_next : m)) return av;
  return reusable(m->vm_prev, m, m->vm_prev ? m->vm_prev : m);
}

int anon_vma_attach_new(vm_area_struct *m) {
  // Both allocations may sleep, so they come before the locks are taken.
  anon_vma_chain *c = avc_alloc(GFP_KERNEL);
  if (!c) return -ENOMEM;
  anon_vma *av = anon_vma_find_mergeable(m), *allocated = nullptr;
  if (!av) {
    av = allocated = anon_vma_alloc();
    if (!av) {
      avc_free(c);
      return -ENOMEM;
    }
  }
  down_write(&av->root->lock);
  {
    spin_lock_irqsave_guard g(&m->vm_mm->page_table_lock);
    // Another thread of the same mm may have attached an anon_vma in the meantime. Its choice
    // stands, the spare objects are freed below, and the result is still success.
    if (!m->anon_vma) {
      m->anon_vma = av;
      avc_link(m, c, av);
      // Counts this mapping. A new root ends up with degree 2: its link to itself and this user.
      av->degree++;
      allocated = nullptr;
      c = nullptr;
    }
  }
  up_write(&av->root->lock);
  if (allocated) anon_vma_put_free(allocated);
  if (c) avc_free(c);
  return 0;
}

int anon_vma_clone_chains(vm_area_struct *dst, vm_area_struct *src) {
  anon_vma *root = nullptr;
  anon_vma_chain *pc;
  // Oldest first: avc_link adds at the head, so dst ends up in the same order as src.
  list_for_each_entry_reverse(pc, &src->anon_vma_chain, same_vma) {
    // The root's lock is held from the second round on, so this attempt must not sleep. On failure
    // the lock is dropped before the sleeping attempt, and lock_root takes it again.
    anon_vma_chain *c = avc_alloc(gfp_nowait | gfp_nowarn);
    if (!c) {
      unlock_root(root);
      root = nullptr;
      c = avc_alloc(GFP_KERNEL);
      if (!c) {
        // The degree has not been raised for dst yet; with the pointer still set,
        // anon_vma_unlink_all would lower it wrongly.
        dst->anon_vma = nullptr;
        anon_vma_unlink_all(dst);
        return -ENOMEM;
      }
    }
    anon_vma *av = pc->av;
    root = lock_root(root, av->root);
    avc_link(dst, c, av);
    // A degree below 2 means no mapping uses this anon_vma as its own and it has at most one
    // child, so dst can take it over. This keeps repeated forks from growing the chain without
    // end. A root does not qualify while it has a user or child besides its link to itself.
    if (!dst->anon_vma && av != src->anon_vma && av->degree < 2) dst->anon_vma = av;
  }
  if (dst->anon_vma) dst->anon_vma->degree++;
  unlock_root(root);
  return 0;
}

// The child gets a chain to each of the parent's anon_vmas, so pages shared at fork are found from
// both sides. It also needs an anon_vma of its own for pages it creates later: one reused by the
// clone, or a new one below.
int anon_vma_prepare_fork(vm_area_struct *child, vm_area_struct *parent) {
  if (!parent->anon_vma) return 0;
  // Cleared so that the clone may choose one to reuse; the clone leaves a pointer that is already
  // set alone.
  child->anon_vma = nullptr;
  int err = anon_vma_clone_chains(child, parent);
  if (err) return err;
  if (child->anon_vma) return 0;
  anon_vma *av = anon_vma_alloc();
  anon_vma_chain *c = av ? avc_alloc(GFP_KERNEL) : nullptr;
  if (!c) {
    // av is still its own root here, so this frees it alone.
    if (av) anon_vma_put_free(av);
    anon_vma_unlink_all(child);
    return -ENOMEM;
  }
  av->root = parent->anon_vma->root;
  av->parent = parent->anon_vma;
  // Keeps the root, whose lock guards this record too, alive for as long as the record exists.
  __atomic_fetch_add(&av->root->refcount, 1, __ATOMIC_RELAXED);
  child->anon_vma = av;
  down_write(&av->root->lock);
  avc_link(child, c, av);
  parent->anon_vma->degree++;
  up_write(&av->root->lock);
  return 0;
}

// Works in two passes. The first, under the root's lock, takes the chains out of their trees and
// frees those whose anon_vma is still in use. The second, after unlocking, releases the emptied
// anon_vmas, because anon_vma_put_free may take that same lock for writing.
void anon_vma_unlink_all(vm_area_struct *m) {
  anon_vma *root = nullptr;
  anon_vma_chain *c, *n;
  list_for_each_entry_safe(c, n, &m->anon_vma_chain, same_vma) {
    anon_vma *av = c->av;
    root = lock_root(root, av->root);
    anon_vma_itree::remove(c, &av->rb_root_chains);
    // An anon_vma with chains left stays; an empty one is let go below.
    if (RB_EMPTY_ROOT(&av->rb_root_chains)) {
      // An empty tree means the anon_vma is about to go, so its parent loses a child. For a root
      // this removes its link to itself.
      av->parent->degree--;
      continue;
    }
    list_del(&c->same_vma);
    avc_free(c);
  }
  if (m->anon_vma) m->anon_vma->degree--;
  unlock_root(root);
  // Newest first: a root is released last.
  list_for_each_entry_safe(c, n, &m->anon_vma_chain, same_vma) {
    anon_vma *av = c->av;
    // With no chains left, neither a mapping nor a child should still count on it.
    WARN_ON(av->degree);
    anon_vma_put_free(av);
    list_del(&c->same_vma);
    avc_free(c);
  }
}

// Takes the chains out of the trees but leaves them on the mapping's list, so
// anon_vma_chains_insert can put them back. The pair belongs around a change of the mapping's
// range, since the trees are ordered by it. The caller holds the root's lock for writing.
void anon_vma_chains_remove(vm_area_struct *m) {
  anon_vma_chain *c;
  list_for_each_entry(c, &m->anon_vma_chain, same_vma) anon_vma_itree::remove(c, &c->av->rb_root_chains);
}

void anon_vma_chains_insert(vm_area_struct *m) {
  anon_vma_chain *c;
  list_for_each_entry(c, &m->anon_vma_chain, same_vma) anon_vma_itree::insert(c, &c->av->rb_root_chains);
}

// ---------------------------------------------------------------------------
// Page map counts.

void page_anon_rmap_add_new(page *p, vm_area_struct *m, unsigned long addr) {
  // The page is the fault's own until its entry is written: its flag word
  // needs no atomic update, and it has no mapping yet.
  __page_flag_set(p, PG_swapbacked);
  page_anon_rmap_set_new(p, m, addr);
}

void page_anon_rmap_add_ex(page *p, vm_area_struct *m, unsigned long addr, bool exclusive) {
  // _mapcount starts at -1, so 0 means the first mapping. Only that one changes the zone count and
  // sets the mapping word.
  if (++p->_mapcount == 0) {
    mod_state(p, NR_ANON_PAGES, 1);
    page_set_anon_rmap(p, m, addr, exclusive);
  }
}

void page_anon_rmap_add(page *p, vm_area_struct *m, unsigned long addr) {
  page_anon_rmap_add_ex(p, m, addr, false);
}

void page_file_rmap_add(page *p) {
  if (++p->_mapcount == 0) mod_state(p, NR_FILE_MAPPED, 1);
}

void page_rmap_remove(page *p) {
  // Still mapped elsewhere while the count is 0 or more. The mapping word is not cleared at the
  // end, so an unmapped page can go on naming an anon_vma; anon_vma_lock_page_read checks the map
  // count for that reason.
  if (--p->_mapcount >= 0) return;
  mod_state(p, PageAnon(p) ? NR_ANON_PAGES : NR_FILE_MAPPED, -1);
  page_mlock_clear(p);
}

// Narrows later walks to m's own anon_vma. Valid only when no older relative still maps the page,
// as its mapping would no longer be found. The index stays as it is.
void page_anon_rmap_move(page *p, vm_area_struct *m, unsigned long) {
  p->mapping = (address_space *)((uintptr_t)m->anon_vma + 1);
}

anon_vma *page_anon_vma(page *p) {
  uintptr_t w = (uintptr_t)compound_head(p)->mapping;
  // Only the low bits 01 mean an anon_vma; a file mapping or any other tag gives null.
  return (w & 3) == 1 ? (anon_vma *)(w - 1) : nullptr;
}

long page_address_in_mapping(page *p, vm_area_struct *m) {
  if (PageAnon(p)) {
    anon_vma *av = page_anon_vma(p);
    // Roots are compared because a page may name the root or any relative of the mapping's
    // anon_vma.
    if (!m->anon_vma || !av || m->anon_vma->root != av->root) return -EFAULT;
  } else if (!m->vm_file || !p->mapping) {
    return -EFAULT;
  }
  // With 4 KiB pages, vm_start 0x400000, vm_pgoff 2 and index 5 give 0x403000. An index outside
  // the mapping yields an address that the range test rejects. The page table is not consulted, so
  // the page need not be mapped there.
  unsigned long addr = m->vm_start + ((p->index - m->vm_pgoff) << PAGE_SHIFT);
  if (addr < m->vm_start || addr >= m->vm_end) return -EFAULT;
  return (long)addr;
}

// The slot of addr in mm when it maps p.
static pte_t *page_check_address_pte(page *p, mm_struct *mm, unsigned long addr) {
  pte_t *slot = pte_offset(mm, addr);
  if (!slot || !pte_present(*slot) || pte_pfn(*slot) != page_to_pfn(p)) return nullptr;
  return slot;
}

// ---------------------------------------------------------------------------
// The walk.

anon_vma *anon_vma_lock_page_read(page *p) {
  anon_vma *av = page_anon_vma(p);
  if (!av || page_mapcount(p) <= 0) return nullptr;
  anon_vma *root = av->root;
  if (down_read_trylock(&root->lock)) {
    // The last mapping may have gone between the first test and taking the lock.
    if (page_mapcount(p) <= 0) {
      up_read(&root->lock);
      return nullptr;
    }
    return av;
  }
  if (!__atomic_load_n(&av->refcount, __ATOMIC_RELAXED)) return nullptr;
  // The lock is contended and waiting for it may sleep; the reference keeps the record from being
  // freed meanwhile.
  __atomic_fetch_add(&av->refcount, 1, __ATOMIC_RELAXED);
  if (page_mapcount(p) <= 0) {
    anon_vma_put_free(av);
    return nullptr;
  }
  down_read(&root->lock);
  if (__atomic_sub_fetch(&av->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
    // This was the last reference. The read lock has to go first, because anon_vma_put_free may
    // wait for the same lock for writing. The count is raised again because that method drops one
    // itself.
    up_read(&root->lock);
    __atomic_fetch_add(&av->refcount, 1, __ATOMIC_RELAXED);
    anon_vma_put_free(av);
    return nullptr;
  }
  return av;
}

// A file page is found through its file's interval tree of mappings.
static int rmap_walk_file(page *p, rmap_walk_ctl *ctl) {
  address_space *mapping = p->mapping;
  if (!mapping) return SWAP_AGAIN;
  int ret = SWAP_AGAIN;
  unsigned long pgoff = p->index;
  rwsem_read_guard g(&mapping->i_mmap_rwsem);
  for (vm_area_struct *m = vma_itree_iter_first(&mapping->i_mmap, pgoff, pgoff); m;
       m = vma_itree_iter_next(m, pgoff, pgoff)) {
    if (ctl->invalid_vma && ctl->invalid_vma(m, ctl->arg)) continue;
    unsigned long addr = m->vm_start + ((pgoff - m->vm_pgoff) << PAGE_SHIFT);
    ret = ctl->rmap_one(p, m, addr, ctl->arg);
    // SWAP_AGAIN means carry on with the next mapping; any other result ends the walk and is
    // returned.
    if (ret != SWAP_AGAIN) break;
    if (ctl->done && ctl->done(p)) break;
  }
  return ret;
}

// Calls rmap_one for each mapping whose range covers the page's offset. Covering the offset does
// not prove that the page is mapped there, since a relative may hold its own copy, so callbacks
// check the page table entry themselves. An anon_lock returning null ends the walk with
// SWAP_AGAIN.
int rmap_walk_page(page *p, rmap_walk_ctl *ctl) {
  if (!PageAnon(p)) return rmap_walk_file(p, ctl);
  anon_vma *av;
  if (ctl->anon_lock) {
    av = ctl->anon_lock(p);
  } else {
    av = page_anon_vma(p);
    if (av) down_read(&av->root->lock);
  }
  if (!av) return SWAP_AGAIN;
  int ret = SWAP_AGAIN;
  unsigned long pgoff = p->index;
  // The page's own anon_vma tree suffices: fork links each child mapping into the parent's
  // anon_vmas, so descendants are in it too.
  for (anon_vma_chain *c = anon_vma_itree::iter_first(&av->rb_root_chains, pgoff, pgoff); c;
       c = anon_vma_itree::iter_next(c, pgoff, pgoff)) {
    vm_area_struct *m = c->vma;
    if (ctl->invalid_vma && ctl->invalid_vma(m, ctl->arg)) continue;
    unsigned long addr = m->vm_start + ((pgoff - m->vm_pgoff) << PAGE_SHIFT);
    ret = ctl->rmap_one(p, m, addr, ctl->arg);
    if (ret != SWAP_AGAIN) break;
    if (ctl->done && ctl->done(p)) break;
  }
  up_read(&av->root->lock);
  return ret;
}

namespace {

struct referenced_tally {
  // Mappings still to be found; at zero the walk can stop early.
  int mapcount;
  int referenced;
  unsigned long vm_flags;
};

int referenced_one(page *p, vm_area_struct *m, unsigned long addr, void *arg) {
  referenced_tally *t = (referenced_tally *)arg;
  pte_t *slot = page_check_address_pte(p, m->vm_mm, addr);
  if (!slot) return SWAP_AGAIN;
  if (m->vm_flags & VM_LOCKED) {
    t->vm_flags |= VM_LOCKED;
    // One locked mapping settles the matter, so the walk stops and the caller sees VM_LOCKED in
    // the flags.
    return SWAP_FAIL;
  }
  // The order matters: the accessed bit is cleared for sequential mappings too, but their use does
  // not count as a reference.
  if (pte_clear_young_flush(m, addr, slot) && !(m->vm_flags & VM_SEQ_READ)) {
    t->referenced++;
    t->vm_flags |= m->vm_flags;
  }
  if (!--t->mapcount) return SWAP_SUCCESS;
  return SWAP_AGAIN;
}

bool page_not_mapped(page *p) { return page_mapcount(p) <= 0; }

int unmap_one(page *p, vm_area_struct *m, unsigned long addr, void *arg) {
  unsigned flags = (unsigned)(uintptr_t)arg;
  mm_struct *mm = m->vm_mm;
  // For munlock only mappings that are still locked matter.
  if ((flags & TTU_MUNLOCK) && !(m->vm_flags & VM_LOCKED)) return SWAP_AGAIN;
  pte_t *slot = page_check_address_pte(p, mm, addr);
  if (!slot) return SWAP_AGAIN;
  if (!(flags & TTU_IGNORE_MLOCK)) {
    if (m->vm_flags & VM_LOCKED) {
      page_mlock_set(p);
      // Ends the walk with the page marked mlocked and the entry untouched.
      return SWAP_MLOCK;
    }
    if (flags & TTU_MUNLOCK) return SWAP_AGAIN;
  }
  // A recently used page stays mapped. The test clears the accessed bit, so a later attempt can
  // succeed if the page is not used again.
  if (!(flags & TTU_IGNORE_ACCESS) && pte_clear_young_flush(m, addr, slot)) return SWAP_FAIL;
  // Clearing and flushing come before the modified bit is read, so no write through an old
  // translation can be missed. The bit then moves to the page, because the entry is going away.
  pte_t old = pte_clear_flush(m, addr, slot);
  if (old & _PAGE_MODIFIED) page_flag_set(p, PG_dirty);
  // Recorded before the counters below shrink the resident size.
  mm->hiwater_rss = max(mm->hiwater_rss, get_mm_rss(mm));
  if (PageAnon(p)) {
    // Reclaim unmaps only pages already in the swap cache: the entry
    // names the page's slot.
    swap_entry entry = page_private(p);
    // The swap entry about to be written needs its own count on the slot. If it cannot be had, the
    // old entry goes back and the page stays mapped.
    if (!PageSwapCache(p) || swap_dup(entry) < 0) {
      set_pte_at(mm, addr, slot, old);
      return SWAP_FAIL;
    }
    swap_mmlist_add(mm, nullptr);
    add_mm_counter(mm, MM_ANONPAGES, -1);
    add_mm_counter(mm, MM_SWAPENTS, 1);
    set_pte_at(mm, addr, slot, swp_entry_to_pte(entry));
  } else {
    // The entry simply stays empty; a later fault can find the page again through the file.
    add_mm_counter(mm, MM_FILEPAGES, -1);
  }
  // The map count drops before the mapping's page reference, since that release may free the page.
  page_rmap_remove(p);
  user_page_release(p);
  return SWAP_AGAIN;
}

// The two read hints contradict each other, so having both on a downward-growing mapping serves as
// a marker.
bool skip_exec_stack(vm_area_struct *m, void *) {
  return (m->vm_flags & VM_GROWSDOWN) &&
         (m->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) == (VM_SEQ_READ | VM_RAND_READ);
}

}  // namespace

// Returns how many mappings used the page since the last call, clearing their accessed bits on the
// way. vm_flags collects the flags of those mappings, plus VM_LOCKED if a locked one was met.
int page_count_references(page *p, int locked, void *filter, unsigned long *vm_flags) {
  (void)locked;
  (void)filter;
  *vm_flags = 0;
  if (page_mapcount(p) <= 0 || !p->mapping) return 0;
  referenced_tally t = {page_mapcount(p), 0, 0};
  rmap_walk_ctl ctl = {.arg = &t, .rmap_one = referenced_one, .anon_lock = anon_vma_lock_page_read};
  rmap_walk_page(p, &ctl);
  *vm_flags = t.vm_flags;
  return t.referenced;
}

namespace {

// Write-protects and cleans the entry of p in one shared mapping.
int mkclean_one(page *p, vm_area_struct *m, unsigned long addr, void *arg) {
  if (!(m->vm_flags & VM_SHARED)) return SWAP_AGAIN;
  pte_t *slot = page_check_address_pte(p, m->vm_mm, addr);
  if (!slot) return SWAP_AGAIN;
  pte_t e = *slot;
  // An entry neither writable nor modified needs no change, which saves a flush.
  if (e & (_PAGE_WRITE | _PAGE_MODIFIED)) {
    pte_t old = pte_clear_flush(m, addr, slot);
    // Write permission goes together with the modified bit, so the next write faults and can be
    // noticed. Leaving the entry writable would let data change unseen after writeback.
    pte_t ne = old & ~(_PAGE_WRITE | _PAGE_DIRTY | _PAGE_MODIFIED);
    set_pte_at(m->vm_mm, addr, slot, ne);
    if (old & _PAGE_MODIFIED) (*(int *)arg)++;
  }
  return SWAP_AGAIN;
}

// Writes through a private mapping go to a copy, so they do not dirty the file's page.
bool mkclean_skip(vm_area_struct *m, void *) { return !(m->vm_flags & VM_SHARED); }

}  // namespace

int page_mkclean(page *p) {
  // Only file pages are written back.
  if (page_mapcount(p) <= 0 || PageAnon(p) || !p->mapping) return 0;
  int cleaned = 0;
  rmap_walk_ctl ctl = {.arg = &cleaned, .rmap_one = mkclean_one, .invalid_vma = mkclean_skip};
  rmap_walk_page(p, &ctl);
  return cleaned;
}

rmap_result page_unmap_all(page *p, unmap_flags flags) {
  rmap_walk_ctl ctl = {.arg = (void *)(uintptr_t)flags,
                       .rmap_one = unmap_one,
                       .done = page_not_mapped,
                       .anon_lock = anon_vma_lock_page_read};
  if ((flags & TTU_MIGRATION) && PageAnon(p)) ctl.invalid_vma = skip_exec_stack;
  int ret = rmap_walk_page(p, &ctl);
  // A full walk ends in SWAP_AGAIN even when it removed the last mapping, so the map count decides
  // success. SWAP_MLOCK is kept, as the caller has to treat such a page differently.
  if (ret != SWAP_MLOCK && page_not_mapped(p)) ret = SWAP_SUCCESS;
  return (rmap_result)ret;
}

// Unmaps nothing: with this flag unmap_one passes over unlocked mappings and stops at the first
// locked one that maps the page, having set its mlock mark again. The result is then SWAP_MLOCK;
// SWAP_AGAIN means no such mapping was found.
int page_munlock_walk(page *p) {
  rmap_walk_ctl ctl = {.arg = (void *)(uintptr_t)TTU_MUNLOCK,
                       .rmap_one = unmap_one,
                       .done = page_not_mapped,
                       .anon_lock = anon_vma_lock_page_read};
  return rmap_walk_page(p, &ctl);
}
