// vmalloc and vmap areas: a range allocator over the kernel's mapped
// virtual space (a red-black tree and an address-ordered list of ranges
// with a resumable search), page mappings through the kernel page tables,
// and lazily freed ranges that go back in batches after one TLB flush.
// Small vm_map_ram requests come from 4 MiB blocks.
//
// Locking: the tree, list and search cache are touched only in process
// context, which this processor never preempts; purges are serialised by a
// flag the lazy path only tries. vfree from interrupt context defers.
#include <veska/vmalloc.h>
#include <veska/mmap.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/llist.h>
#include <veska/mm.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/radix-tree.h>
#include <veska/ratelimit.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/up_interim.h>
#include <veska/workqueue.h>
#include <mips/cacheflush.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>

namespace {

// Serves kernel memory that is contiguous only in virtual addresses. An allocation reserves a
// range through get_vm_area_node and alloc_vmap_area, then vmalloc_area_node collects single pages
// and map_vm_area enters them in the kernel tables. On freeing, vm_area_remove unmaps the range
// and marks it lazily free, and only then do the pages go back. The range stays in the tree until
// purge_vmap_area_lazy_core has flushed the TLB, since stale entries could otherwise serve the
// next user of the address. vm_map_ram does without vmalloc_area records and carves small requests
// from vmap_block records found through a radix tree.
constexpr gfp_t GFP_RECLAIM_MASK = 0x02493ee0;
constexpr unsigned long LAZY_MAX_PAGES = 8192;
constexpr unsigned VMAP_MAX_ALLOC = 32;
constexpr unsigned long VMAP_BBMAP_BITS = 1024;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
constexpr int IOREMAP_MAX_ORDER = 19;

rb_root vmap_area_root = RB_ROOT;
LIST_HEAD(vmap_area_list);
// Where the next search may resume: the last range handed out, or the one before a range freed at
// or below it. The three values after it tell whether a resumed search might miss a hole.
rb_node *free_vmap_cache;
unsigned long cached_hole_size;
unsigned long cached_vstart;
unsigned long cached_align;
unsigned long vmap_lazy_nr;
bool vmap_initialized;
bool purge_running;

vmalloc_area *vmlist __initdata;
unsigned long vm_init_off __initdata;

// Bookkeeping of one 4 MiB block. free counts the pages not yet handed out and dirty those
// returned, so 1024 - free - dirty pages are live. Pages are handed out once, from low to high; a
// returned page is not reused until the whole block has been retired. The block is on
// vmap_block_queue while free is above zero.
struct vmap_block {
  vmap_area *va;
  unsigned long free, dirty;
  unsigned long dirty_min, dirty_max;
  list_head free_list;
  deferred_callback rcu_head;
  list_head purge;
};

LIST_HEAD(vmap_block_queue);
RADIX_TREE(vmap_block_tree, gfp_atomic);

llist_head vfree_deferred_list;
void vfree_work_fn(work_item *) { vfree_deferred_run(); }
DECLARE_WORK(vfree_work, vfree_work_fn);

// The shift matches the block size, 1024 pages of 4 KiB. Blocks are aligned to their size, so all
// addresses in one share an index provided that VMALLOC_START lies on a 4 MiB boundary.
unsigned long addr_to_vb_idx(unsigned long addr) { return (addr - VMALLOC_START) >> 22; }

// ---------------------------------------------------------------------------
// Kernel page tables.

void vunmap_page_range(unsigned long addr, unsigned long end) {
  for (; addr < end; addr += PAGE_SIZE) {
    pte_t *ptep = kernel_pte_lookup(addr);
    if (!ptep) continue;
    pte_t pte = *ptep;
    WARN_ON(!pte_none(pte) && !pte_present(pte));
    clear_kernel_pte(ptep);
  }
}

// Returns the number of pages mapped, or -ENOMEM. A failure leaves the pages entered so far in
// place, and the caller has to unmap the range.
int vmap_page_range_noflush(unsigned long start, unsigned long end, u32 prot, page **pages) {
  int nr = 0;
  for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, nr++) {
    pgd_t *pgd = &kernel_pgd[pgd_index(addr)];
    if (pgd_none(*pgd) && pte_table_alloc_kernel(pgd, addr)) return -ENOMEM;
    pte_t *ptep = &pgd_table(*pgd)[pte_index(addr)];
    page *p = pages[nr];
    if (WARN_ON(!pte_none(*ptep)) || WARN_ON(!p)) return -ENOMEM;
    set_kernel_pte(ptep, pfn_pte(page_to_pfn(p), prot));
  }
  return nr;
}

int vmap_page_range(unsigned long start, unsigned long end, u32 prot, page **pages) {
  int ret = vmap_page_range_noflush(start, end, prot, pages);
  flush_cache_vmap(start, end);
  return ret;
}

// ---------------------------------------------------------------------------
// Ranges.

vmap_area *find_vmap_area_locked(unsigned long addr) {
  rb_node *n = vmap_area_root.top_node;
  while (n) {
    vmap_area *va = rb_entry(n, vmap_area, rb_node);
    if (addr < va->va_start) n = n->left;
    else if (addr >= va->va_end) n = n->right;
    else return va;
  }
  return nullptr;
}

void insert_vmap_area(vmap_area *va) {
  rb_node **p = &vmap_area_root.top_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    vmap_area *tmp = rb_entry(parent, vmap_area, rb_node);
    if (va->va_start < tmp->va_end) p = &(*p)->left;
    else if (va->va_end > tmp->va_start) p = &(*p)->right;
    else BUG();
  }
  rb_link_node(&va->rb_node, parent, p);
  rb_insert_color(&va->rb_node, &vmap_area_root);
  // alloc_vmap_area walks the list to find holes, so it must stay in address order; the
  // predecessor in the tree gives the place.
  rb_node *prev = rb_prev(&va->rb_node);
  if (prev) list_add_rcu(&va->list, &rb_entry(prev, vmap_area, rb_node)->list);
  else list_add_rcu(&va->list, &vmap_area_list);
}

void free_vmap_area_locked(vmap_area *va) {
  if (free_vmap_cache) {
    if (va->va_end < cached_vstart) {
      free_vmap_cache = nullptr;
    } else {
      vmap_area *cache = rb_entry(free_vmap_cache, vmap_area, rb_node);
      // Steps the cache back so the next search can see the hole this range leaves. rb_prev needs
      // the node still linked, hence the place before rb_erase.
      if (va->va_start <= cache->va_start) free_vmap_cache = rb_prev(&va->rb_node);
    }
  }
  rb_erase(&va->rb_node, &vmap_area_root);
  RB_CLEAR_NODE(&va->rb_node);
  list_del_rcu(&va->list);
  kfree_rcu(va, rcu_head);
}

void free_vmap_block_record(vmap_block *vb);

// Frees the ranges marked VM_LAZY_FREE after a single TLB flush. The caller's start and end are
// widened by each range found, which lets vm_unmap_aliases add its dirty block pages; a caller
// with nothing to add passes ~0 and 0, an empty interval. sync also retires idle blocks, and
// force_flush flushes even when no range was found.
void purge_vmap_area_lazy_core(unsigned long *start, unsigned long *end, bool sync, bool force_flush) {
  if (!sync && !force_flush) {
    if (purge_running) return;
  }
  // Set before blocks are retired: free_vmap_block_record may push the lazy count over its limit
  // and try a purge of its own, which then returns at the test above.
  purge_running = true;
  if (sync) {
    // Blocks whose pages are all free or dirty go as a whole.
    LIST_HEAD(purge);
    vmap_block *vb, *n;
    list_for_each_entry_safe(vb, n, &vmap_block_queue, free_list) {
      // Nothing is live when free and dirty add up to 1024, such as 960 and 64. A wholly dirty
      // block is passed over because vb_free retires it.
      if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS)) continue;
      vb->free = 0;
      vb->dirty = VMAP_BBMAP_BITS;
      vb->dirty_min = 0;
      vb->dirty_max = VMAP_BBMAP_BITS;
      list_del(&vb->free_list);
      list_add_tail(&vb->purge, &purge);
    }
    // Retired ahead of the walk below, so that the blocks' ranges are marked in time for this same
    // flush.
    list_for_each_entry_safe(vb, n, &purge, purge) {
      list_del(&vb->purge);
      free_vmap_block_record(vb);
    }
  }
  LIST_HEAD(valist);
  unsigned long nr = 0;
  vmap_area *va, *n_va;
  list_for_each_entry(va, &vmap_area_list, list) {
    if (!(va->flags & VM_LAZY_FREE)) continue;
    *start = min(*start, va->va_start);
    *end = max(*end, va->va_end);
    nr += (va->va_end - va->va_start) >> PAGE_SHIFT;
    list_add_tail(&va->purge_list, &valist);
    va->flags |= VM_LAZY_FREEING;
    va->flags &= ~VM_LAZY_FREE;
  }
  if (nr) vmap_lazy_nr -= nr;
  // The flush must precede the frees: a freed range can be handed out again at once, while the TLB
  // may still hold its old translations.
  if (nr || force_flush) mips_tlb_flush_kernel_range(*start, *end);
  list_for_each_entry_safe(va, n_va, &valist, purge_list) free_vmap_area_locked(va);
  purge_running = false;
}

void purge_vmap_area_lazy() {
  unsigned long start = ~0ul, end = 0;
  purge_vmap_area_lazy_core(&start, &end, true, false);
}

void try_purge_vmap_area_lazy() {
  unsigned long start = ~0ul, end = 0;
  purge_vmap_area_lazy_core(&start, &end, false, false);
}

void free_vmap_area_noflush(vmap_area *va) {
  va->flags |= VM_LAZY_FREE;
  vmap_lazy_nr += (va->va_end - va->va_start) >> PAGE_SHIFT;
  if (unlikely(vmap_lazy_nr > LAZY_MAX_PAGES)) try_purge_vmap_area_lazy();
}

void free_unmap_vmap_area(vmap_area *va) {
  flush_cache_vunmap(va->va_start, va->va_end);
  vunmap_page_range(va->va_start, va->va_end);
  free_vmap_area_noflush(va);
}

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           gfp_t gfp) {
  BUG_ON(!size || offset_in_page(size) || (align & (align - 1)));
  // Allocated before the search because it may sleep, and another task could then change the tree
  // and the search cache midway.
  vmap_area *va = (vmap_area *)__kmalloc(sizeof(vmap_area), gfp & GFP_RECLAIM_MASK);
  if (unlikely(!va)) return (vmap_area *)ERR_PTR(-ENOMEM);
  bool purged = false;
  for (;;) {
    unsigned long addr;
    vmap_area *first;
    // Starts over when a place already passed might fit. After a hole of 3 pages was skipped, a
    // request for 2 searches from vstart again, while one for 4 resumes at the cache. A lower
    // start or a weaker alignment also forces a fresh search.
    if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) {
    nocache:
      cached_hole_size = 0;
      free_vmap_cache = nullptr;
    }
    cached_vstart = vstart;
    cached_align = align;
    if (free_vmap_cache) {
      first = rb_entry(free_vmap_cache, vmap_area, rb_node);
      addr = ALIGN(first->va_end, align);
      if (addr < vstart) goto nocache;
      if (addr + size < addr) goto overflow;
    } else {
      addr = ALIGN(vstart, align);
      if (addr + size < addr) goto overflow;
      rb_node *n = vmap_area_root.top_node;
      first = nullptr;
      while (n) {
        vmap_area *tmp = rb_entry(n, vmap_area, rb_node);
        // Looks for the lowest range that ends at or above addr, the first that can be in the way.
        // If there is none, the space from addr upwards is free.
        if (tmp->va_end >= addr) {
          first = tmp;
          if (tmp->va_start <= addr) break;
          n = n->left;
        } else {
          n = n->right;
        }
      }
      if (!first) goto found;
    }
    // Moves on until the gap before first holds the request. Say ranges cover pages 0-1 and 5-6
    // and 4 pages are wanted: from page 2 the request would end at 6, beyond 5, so a hole of 3 is
    // recorded and the search goes on at page 7.
    while (addr + size > first->va_start && addr + size <= vend) {
      if (addr + cached_hole_size < first->va_start) cached_hole_size = first->va_start - addr;
      addr = ALIGN(first->va_end, align);
      if (addr + size < addr) goto overflow;
      if (list_is_last(&first->list, &vmap_area_list)) goto found;
      first = list_next_entry(first, list);
    }
  found:
    if (addr + size > vend) goto overflow;
    va->va_start = addr;
    va->va_end = addr + size;
    va->flags = 0;
    va->vm = nullptr;
    insert_vmap_area(va);
    free_vmap_cache = &va->rb_node;
    return va;
  overflow:
    // Lazily freed ranges still occupy the tree, so one synchronous purge may open up space. A
    // second failure is final and gives -EBUSY.
    if (!purged) {
      purge_vmap_area_lazy();
      purged = true;
      continue;
    }
    static DEFINE_RATELIMIT_WINDOW(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (___ratelimit(&rs, "alloc_vmap_area"))
      printk(KERN_WARNING "vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n", size);
    kfree(va);
    return (vmap_area *)ERR_PTR(-EBUSY);
  }
}

void setup_vmalloc_vm(vmalloc_area *vm, vmap_area *va, unsigned long flags, const void *caller) {
  vm->flags = flags;
  vm->addr = (void *)va->va_start;
  vm->size = va->va_end - va->va_start;
  vm->caller = caller;
  va->vm = vm;
  va->flags |= VM_VM_AREA;
}

vmalloc_area *get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
                               unsigned long end, gfp_t gfp, const void *caller) {
  BUG_ON(in_interrupt());
  // The alignment grows with the size, between one page and 512 KiB: 0x3000 bytes have fls 14 and
  // are aligned to 16 KiB.
  if (flags & VM_IOREMAP) align = 1ul << clamp(fls(size), (int)PAGE_SHIFT, IOREMAP_MAX_ORDER);
  size = PAGE_ALIGN(size);
  // A size the range cannot hold fails here: with the guard page added it
  // could wrap to a small or zero size.
  if (unlikely(!size || size > VMALLOC_END - VMALLOC_START)) return nullptr;
  vmalloc_area *area = (vmalloc_area *)__kmalloc(sizeof(*area), (gfp & GFP_RECLAIM_MASK) | gfp_zero);
  if (unlikely(!area)) return nullptr;
  // The guard page is reserved but not mapped, so an access just past the end faults instead of
  // reaching the next area. Three pages thus take four in the range, and area_mapped_size
  // subtracts the extra one.
  if (!(flags & VM_NO_GUARD)) size += PAGE_SIZE;
  vmap_area *va = alloc_vmap_area(size, align, start, end, gfp);
  if (IS_ERR(va)) {
    kfree(area);
    return nullptr;
  }
  setup_vmalloc_vm(area, va, flags, caller);
  return area;
}

unsigned long area_mapped_size(const vmalloc_area *area) {
  return (area->flags & VM_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

// vfree passes true to give back the pages and their array as well; vunmap passes false, because
// those pages still belong to whoever mapped them.
void vunmap_core(const void *addr, bool deallocate_pages) {
  if (!addr) return;
  if (WARN(!IS_ALIGNED((unsigned long)(uintptr_t)addr, PAGE_SIZE), "Trying to vfree() bad address (%p)\n", addr))
    return;
  vmalloc_area *area = vm_area_remove(addr);
  if (unlikely(!area)) {
    WARN(true, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  if (deallocate_pages) {
    for (unsigned i = 0; i < area->nr_pages; i++) {
      page *p = area->pages[i];
      BUG_ON(!p);
      __free_page(p);
    }
    if (area->flags & VM_VPAGES) vfree(area->pages);
    else kfree(area->pages);
  }
  kfree(area);
}


void *vmalloc_area_node(vmalloc_area *area, gfp_t gfp, u32 prot) {
  const gfp_t nested_gfp = (gfp & GFP_RECLAIM_MASK) | gfp_zero;
  const gfp_t alloc_mask = gfp | gfp_nowarn;
  unsigned nr_pages = (unsigned)(area_mapped_size(area) >> PAGE_SHIFT);
  unsigned long array_size = (unsigned long)nr_pages * sizeof(page *);
  area->nr_pages = nr_pages;
  page **pages;
  // One page holds 1024 pointers, enough for 4 MiB. The array of a larger area comes from
  // __vmalloc, which re-enters this function with a far smaller size, so the nesting ends soon.
  // VM_VPAGES records how the array is to be freed.
  if (array_size > PAGE_SIZE) {
    pages = (page **)__vmalloc(array_size, nested_gfp | gfp_highmem, vm_kernel_prot());
    area->flags |= VM_VPAGES;
  } else {
    pages = (page **)__kmalloc(array_size, nested_gfp);
  }
  area->pages = pages;
  // vfree would walk the array that could not be obtained, so the range and the record are
  // released by hand.
  if (!area->pages) {
    (void)vm_area_remove(area->addr);
    kfree(area);
    return nullptr;
  }
  for (unsigned i = 0; i < area->nr_pages; i++) {
    page *p = alloc_page(alloc_mask);
    if (unlikely(!p)) {
      // Cut down to the pages in hand, because vfree frees exactly nr_pages entries.
      area->nr_pages = i;
      goto fail;
    }
    area->pages[i] = p;
    if (gfpflags_allow_blocking(gfp)) cond_resched();
  }
  if (map_vm_area(area, prot, pages)) goto fail;
  return area->addr;
fail:
  warn_alloc_failed(gfp, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                    (long)(area->nr_pages * PAGE_SIZE), (long)area->size);
  // Undoes a mapping that stopped halfway and frees the pages, the array and the area record, so
  // vmalloc_node_range has nothing left to clean up.
  vfree(area->addr);
  return nullptr;
}

void *vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                         gfp_t gfp, u32 prot, unsigned long vm_flags, const void *caller) {
  unsigned long real_size = size;
  size = PAGE_ALIGN(size);
  // Refuses a zero size, one that wrapped to zero in PAGE_ALIGN, and more pages than the machine
  // has.
  if (!size || (size >> PAGE_SHIFT) > totalram_pages) {
    warn_alloc_failed(gfp, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
    return nullptr;
  }
  vmalloc_area *area = get_vm_area_node(size, align, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end, gfp, caller);
  if (!area) {
    warn_alloc_failed(gfp, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
    return nullptr;
  }
  void *addr = vmalloc_area_node(area, gfp, prot);
  if (!addr) return nullptr;
  area->flags &= ~VM_UNINITIALIZED;
  return addr;
}

void *vmalloc_simple(unsigned long size, gfp_t gfp, unsigned long align, unsigned long vm_flags) {
  return vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp, vm_kernel_prot(), vm_flags,
                            __builtin_return_address(0));
}

// ---------------------------------------------------------------------------
// vm_map_ram blocks.

void free_vmap_block_record(vmap_block *vb) {
  vmap_block *tmp = (vmap_block *)radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb->va->va_start));
  BUG_ON(tmp != vb);
  // vb_free has already unmapped each piece, so only the address range is left to free.
  free_vmap_area_noflush(vb->va);
  kfree_rcu(vb, rcu_head);
}

void *new_vmap_block(unsigned order, gfp_t gfp) {
  vmap_block *vb = (vmap_block *)__kmalloc(sizeof(vmap_block), gfp & GFP_RECLAIM_MASK);
  if (unlikely(!vb)) return ERR_PTR(-ENOMEM);
  // Aligned to its own size so that vb_free can get a piece's offset by masking the address.
  vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, gfp);
  if (IS_ERR(va)) {
    kfree(vb);
    return va;
  }
  int err = radix_tree_preload(gfp);
  if (unlikely(err)) {
    kfree(vb);
    free_vmap_area_noflush(va);
    return ERR_PTR(err);
  }
  vb->va = va;
  vb->free = VMAP_BBMAP_BITS - (1ul << order);
  vb->dirty = 0;
  // An empty interval: the first min and max in vb_free replace both ends.
  vb->dirty_min = VMAP_BBMAP_BITS;
  vb->dirty_max = 0;
  INIT_LIST_HEAD(&vb->free_list);
  err = radix_tree_insert(&vmap_block_tree, addr_to_vb_idx(va->va_start), vb);
  BUG_ON(err);
  radix_tree_preload_end();
  list_add_tail(&vb->free_list, &vmap_block_queue);
  return (void *)va->va_start;
}

void *vb_alloc(unsigned long size, gfp_t gfp) {
  BUG_ON(offset_in_page(size) || size > PAGE_SIZE * VMAP_MAX_ALLOC);
  if (WARN_ON(size == 0)) return nullptr;
  // Rounds up to a power of two: 5 pages give order 3 and use up 8. vb_free repeats the rounding,
  // so the same 8 are counted as dirty.
  unsigned order = get_order(size);
  vmap_block *vb;
  list_for_each_entry(vb, &vmap_block_queue, free_list) {
    if (vb->free < (1ul << order)) continue;
    // The count of pages handed out is also the offset of the next piece: with free at 1000 it
    // starts at page 24.
    unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
    void *vaddr = (void *)(vb->va->va_start + (pages_off << PAGE_SHIFT));
    vb->free -= 1ul << order;
    // A used-up block leaves the queue but stays reachable through the radix tree until its pieces
    // are returned.
    if (vb->free == 0) list_del(&vb->free_list);
    return vaddr;
  }
  return new_vmap_block(order, gfp);
}

void vb_free(const void *addr, unsigned long size) {
  BUG_ON(offset_in_page(size) || size > PAGE_SIZE * VMAP_MAX_ALLOC);
  unsigned long a = (unsigned long)(uintptr_t)addr;
  flush_cache_vunmap(a, a + size);
  unsigned order = get_order(size);
  unsigned long offset = (a & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
  vmap_block *vb = (vmap_block *)radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx(a));
  BUG_ON(!vb);
  vunmap_page_range(a, a + size);
  vb->dirty_min = min(vb->dirty_min, offset);
  // Returning 5 pages at offset 24 gives the bounds 24 and 32 and adds 8 to dirty. No TLB flush
  // happens here; vm_unmap_aliases reads the bounds to flush on demand.
  vb->dirty_max = max(vb->dirty_max, offset + (1ul << order));
  vb->dirty += 1ul << order;
  if (vb->dirty == VMAP_BBMAP_BITS) {
    BUG_ON(vb->free);
    free_vmap_block_record(vb);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

u32 vm_kernel_prot() { return mips_kernel_prot(); }

vmalloc_area *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end) {
  return get_vm_area_node(size, 1, flags, start, end, gfp_kernel, __builtin_return_address(0));
}

vmalloc_area *vm_area_get_with_caller(unsigned long size, unsigned long flags) {
  return get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, gfp_kernel, __builtin_return_address(0));
}

vmalloc_area *vm_area_get_with_caller_at(unsigned long size, unsigned long flags, const void *caller) {
  return get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, gfp_kernel, caller);
}

vmalloc_area *find_vm_area(const void *addr) {
  vmap_area *va = find_vmap_area_locked((unsigned long)(uintptr_t)addr);
  return va && (va->flags & VM_VM_AREA) ? va->vm : nullptr;
}

vmalloc_area *vm_area_remove(const void *addr) {
  vmap_area *va = find_vmap_area_locked((unsigned long)(uintptr_t)addr);
  if (!va || !(va->flags & VM_VM_AREA)) return nullptr;
  vmalloc_area *vm = va->vm;
  // Cleared so that a second removal of the same address finds no area, though the range itself
  // stays in the tree until a purge.
  va->vm = nullptr;
  va->flags &= ~VM_VM_AREA;
  free_unmap_vmap_area(va);
  return vm;
}

void free_vm_area(vmalloc_area *area) {
  vmalloc_area *ret = vm_area_remove(area->addr);
  BUG_ON(ret != area);
  kfree(area);
}

// Reserves address space and builds its page tables without mapping any page. Unless ptes is null,
// it receives a pointer to the table entry of each page.
vmalloc_area *alloc_vm_area(unsigned long size, u32 **ptes) {
  vmalloc_area *area = get_vm_area_node(size, 1, VM_IOREMAP, VMALLOC_START, VMALLOC_END, gfp_kernel,
                                        __builtin_return_address(0));
  if (!area) return nullptr;
  unsigned long addr = (unsigned long)(uintptr_t)area->addr;
  for (unsigned long off = 0; off < PAGE_ALIGN(size); off += PAGE_SIZE) {
    pgd_t *pgd = &kernel_pgd[pgd_index(addr + off)];
    if (pgd_none(*pgd) && pte_table_alloc_kernel(pgd, addr + off)) {
      free_vm_area(area);
      return nullptr;
    }
    if (ptes) *ptes++ = &pgd_table(*pgd)[pte_index(addr + off)];
  }
  return area;
}

int map_vm_area(vmalloc_area *area, u32 prot, page **pages) {
  unsigned long addr = (unsigned long)(uintptr_t)area->addr;
  int err = vmap_page_range(addr, addr + area_mapped_size(area), prot, pages);
  return err > 0 ? 0 : err;
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size) { vunmap_page_range(addr, addr + size); }

void unmap_kernel_range(unsigned long addr, unsigned long size) {
  unsigned long end = addr + size;
  flush_cache_vunmap(addr, end);
  vunmap_page_range(addr, end);
  // Flushed at once rather than lazily, since the range is not given up here and may be mapped
  // anew.
  mips_tlb_flush_kernel_range(addr, end);
}

page *vmalloc_to_page(const void *addr) {
  pte_t *ptep = kernel_pte_lookup((unsigned long)(uintptr_t)addr);
  if (!ptep || !pte_present(*ptep)) return nullptr;
  return pfn_to_page(pte_pfn(*ptep));
}

unsigned long vmalloc_to_pfn(const void *addr) {
  page *p = vmalloc_to_page(addr);
  return p ? page_to_pfn(p) : 0;
}

void *vmap(page **pages, unsigned count, unsigned long flags, u32 prot) {
  if (count > totalram_pages) return nullptr;
  vmalloc_area *area = vm_area_get_with_caller_at((unsigned long)count << PAGE_SHIFT, flags,
                                                  __builtin_return_address(0));
  if (!area) return nullptr;
  if (map_vm_area(area, prot, pages)) {
    // Also clears a mapping that stopped halfway and frees the area record; the pages stay with
    // the caller.
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}

void vunmap(const void *addr) {
  BUG_ON(in_interrupt());
  vunmap_core(addr, false);
}

void vfree(const void *addr) {
  BUG_ON(in_nmi());
  if (!addr) return;
  // Process context uses the tree and list without locks, so an interrupt may only queue the
  // block. llist_add returns true when the list was empty, so one work item serves the whole
  // batch.
  if (unlikely(in_interrupt())) {
    // The block's first word carries the link.
    if (llist_add((llist_node *)const_cast<void *>(addr), &vfree_deferred_list)) (void)schedule_work(&vfree_work);
    return;
  }
  vunmap_core(addr, true);
}

void vfree_deferred_run() {
  llist_node *t = llist_del_all(&vfree_deferred_list);
  while (t) {
    // Read before the block is unmapped, as the link lies inside it.
    llist_node *next = t->next;
    vunmap_core(t, true);
    t = next;
  }
}

void *vm_map_ram(page **pages, unsigned count, int, u32 prot) {
  unsigned long size = (unsigned long)count << PAGE_SHIFT;
  unsigned long addr;
  void *mem;
  // Up to 32 pages come from a block, more get a range of their own. vm_unmap_ram chooses by count
  // too, so it must be given the same count as here.
  if (likely(count <= VMAP_MAX_ALLOC)) {
    mem = vb_alloc(size, gfp_kernel);
    if (!mem || IS_ERR(mem)) return nullptr;
    addr = (unsigned long)(uintptr_t)mem;
  } else {
    vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, gfp_kernel);
    if (IS_ERR(va)) return nullptr;
    addr = va->va_start;
    mem = (void *)addr;
  }
  if (vmap_page_range(addr, addr + size, prot, pages) < 0) {
    vm_unmap_ram(mem, count);
    return nullptr;
  }
  return mem;
}

void vm_unmap_ram(const void *mem, unsigned count) {
  unsigned long size = (unsigned long)count << PAGE_SHIFT, addr = (unsigned long)(uintptr_t)mem;
  BUG_ON(!addr || addr < VMALLOC_START || addr > VMALLOC_END || !IS_ALIGNED(addr, PAGE_SIZE));
  if (likely(count <= VMAP_MAX_ALLOC)) {
    vb_free(mem, size);
    return;
  }
  vmap_area *va = find_vmap_area_locked(addr);
  BUG_ON(!va);
  free_unmap_vmap_area(va);
}

// Flushes translations whose removal was put off. Pages returned to a block that is still queued
// have no lazy range of their own, so their bounds are gathered here and passed on as the starting
// interval.
void vm_unmap_aliases() {
  if (unlikely(!vmap_initialized)) return;
  unsigned long start = ~0ul, end = 0;
  bool flush = false;
  vmap_block *vb;
  list_for_each_entry(vb, &vmap_block_queue, free_list) {
    if (!vb->dirty) continue;
    unsigned long va_start = vb->va->va_start;
    start = min(va_start + (vb->dirty_min << PAGE_SHIFT), start);
    end = max(va_start + (vb->dirty_max << PAGE_SHIFT), end);
    flush = true;
  }
  purge_vmap_area_lazy_core(&start, &end, true, flush);
}

void *vmalloc(unsigned long size) { return vmalloc_simple(size, gfp_kernel | gfp_highmem, 1, 0); }
void *vzalloc(unsigned long size) { return vmalloc_simple(size, gfp_kernel | gfp_highmem | gfp_zero, 1, 0); }
void *vmalloc_node(unsigned long size, int) { return vmalloc(size); }
void *vzalloc_node(unsigned long size, int) { return vzalloc(size); }
void *vmalloc_32(unsigned long size) { return vmalloc_simple(size, gfp_kernel, 1, 0); }
// Zeroed so that no old kernel data shows up in user space; VM_USERMAP is the flag
// remap_vmalloc_range_partial demands.
void *vmalloc_user(unsigned long size) {
  return vmalloc_simple(size, gfp_kernel | gfp_highmem | gfp_zero, 0x40000, VM_USERMAP);
}
void *vmalloc_32_user(unsigned long size) { return vmalloc_simple(size, gfp_kernel | gfp_zero, 1, VM_USERMAP); }
void *__vmalloc(unsigned long size, gfp_t flags, u32 prot) {
  return vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, flags, prot, 0, __builtin_return_address(0));
}

// Nothing to synchronise: every address space shares the kernel's tables.
void vmalloc_sync_stub() {}

// Hands out ranges upwards from VMALLOC_START before the allocator is set up. The caller's record
// must stay allocated, because vmalloc_setup points to it instead of copying it.
void __init vm_area_register_early(vmalloc_area *vm, unsigned long align) {
  BUG_ON(vmap_initialized);
  unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
  vm_init_off = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;
  vm->addr = (void *)addr;
  // Sorted by address: each registration lies above the ones before.
  vmalloc_area **link = &vmlist;
  while (*link) {
    BUG_ON((unsigned long)(uintptr_t)(*link)->addr + (*link)->size > addr);
    link = &(*link)->next;
  }
  vm->next = nullptr;
  *link = vm;
}

void __init vmalloc_setup() {
  init_llist_head(&vfree_deferred_list);
  // Enters the early ranges in the tree so that alloc_vmap_area steers round them.
  for (vmalloc_area *tmp = vmlist; tmp; tmp = tmp->next) {
    vmap_area *va = (vmap_area *)__kmalloc(sizeof(vmap_area), gfp_nowait | gfp_zero);
    BUG_ON(!va);
    va->flags = VM_VM_AREA;
    va->va_start = (unsigned long)(uintptr_t)tmp->addr;
    va->va_end = va->va_start + tmp->size;
    va->vm = tmp;
    insert_vmap_area(va);
  }
  vmap_initialized = true;
}

// ---------------------------------------------------------------------------
// vmalloc memory in user mappings.

int remap_vmalloc_range_partial(vm_area_struct *m, unsigned long uaddr, void *kaddr, unsigned long size) {
  size = PAGE_ALIGN(size);
  if ((uaddr | (unsigned long)kaddr) & ~PAGE_MASK) return -EINVAL;
  vmalloc_area *area = find_vm_area(kaddr);
  if (!area || !(area->flags & VM_USERMAP)) return -EINVAL;
  if ((unsigned long)kaddr + size > (unsigned long)area->addr + area_mapped_size(area)) return -EINVAL;
  for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
    int err = vm_insert_page(m, uaddr + off, vmalloc_to_page((u8 *)kaddr + off));
    // An error leaves the pages inserted before it in the user mapping.
    if (err) return err;
  }
  // VM_DONTEXPAND keeps mremap from growing the mapping beyond the pages inserted here.
  m->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
  return 0;
}

int remap_vmalloc_range(vm_area_struct *m, void *addr, unsigned long pgoff) {
  return remap_vmalloc_range_partial(m, m->vm_start, (u8 *)addr + (pgoff << PAGE_SHIFT), m->vm_end - m->vm_start);
}
