// User page tables: table allocation, the page-fault handler (zero page,
// new anonymous pages, copy-on-write with reuse), the entry operations,
// unmapping through a TLB gather, freeing tables under removed mappings,
// the fork copy and the page-table move of mremap.
//
// Every fault reads the entry, may sleep (allocation), and re-reads the
// slot before installing: a changed slot is never an error, the access is
// simply retried.
#include <veska/bug.h>
#include <veska/debugfs.h>
#include <veska/init.h>
#include <veska/libfs.h>
#include <veska/read_write.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mm_fault.h>
#include <veska/mmzone.h>
#include <veska/jiffies.h>
#include <veska/panic.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/writeback.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <mips/cacheflush.h>
#include <mips/page.h>
#include <mips/tlbflush.h>
#include <mips/uaccess.h>

// The stack report belongs to the oops code, which may not be there yet.

unsigned long zero_pfn;
unsigned long fault_around_bytes = 65536;

namespace {

constexpr gfp_t gfp_user_movable = gfp_kernel | gfp_highmem | gfp_movable;

inline pte_t pte_mkyoung(pte_t e) { return e | _PAGE_ACCESSED | _PAGE_VALID; }
inline pte_t pte_mkold(pte_t e) { return e & ~(_PAGE_ACCESSED | _PAGE_VALID); }
inline pte_t pte_mkdirty(pte_t e) { return e | _PAGE_MODIFIED | ((e & _PAGE_WRITE) ? _PAGE_DIRTY : 0); }
inline pte_t pte_mkwrite(pte_t e) { return e | _PAGE_WRITE | ((e & _PAGE_MODIFIED) ? _PAGE_DIRTY : 0); }
inline pte_t pte_wrprotect(pte_t e) { return e & ~(_PAGE_WRITE | _PAGE_DIRTY); }
inline pte_t pte_mkclean(pte_t e) { return e & ~(_PAGE_MODIFIED | _PAGE_DIRTY); }
inline pte_t maybe_mkwrite(pte_t e, const vm_area_struct *m) {
  return (m->vm_flags & VM_WRITE) ? pte_mkwrite(e) : e;
}

inline void page_unlock(page *p) { unlock_page(p); }

// A write through a file mapping dirties the file's page for write-back;
// pages of other mapping operations are their owners' to track.
void file_page_dirty(vm_area_struct *m, page *p) {
  if (m->vm_file)
    set_page_dirty(p);
  else
    page_flag_set(p, PG_dirty);
}

inline pte_t *pair_partner(pte_t *ptep) { return (pte_t *)((uintptr_t)ptep ^ sizeof(pte_t)); }

void update_mmu(vm_area_struct *m, unsigned long addr, pte_t e) {
  mips_tlb_update_entry(&m->vm_mm->context, addr, e);
}
void flush_tlb_page(vm_area_struct *m, unsigned long addr) { mips_tlb_flush_page(&m->vm_mm->context, addr); }

// A fork copy only counts one more mapping.
void page_dup_rmap(page *p) { p->_mapcount++; }

}  // namespace

// The reference a mapping or a pin held goes; the last one frees the page.
void user_page_release(page *p) {
  if (page_count(p) == 1 && page_mapcount(p) <= 0) {
    p->mapping = nullptr;
    page_mapcount_reset(p);
    __page_flag_clear(p, PG_uptodate);
  }
  // Off its LRU list if this was the last reference.
  put_page(p);
}

// The setting's write (its debugfs file): whole pages, at most a table's
// worth, rounded down to a power of two; below one page gives one page.
int fault_around_bytes_set(u64 val) {
  if (val >> 32 || val / PAGE_SIZE > PTRS_PER_PTE) return -EINVAL;
  if (val <= PAGE_SIZE)
    fault_around_bytes = PAGE_SIZE;
  else
    fault_around_bytes = 1ul << (31 - __builtin_clz((u32)val));
  return 0;
}

namespace {
int fault_around_bytes_get(void *, u64 *val) {
  *val = fault_around_bytes;
  return 0;
}
int fault_around_bytes_write(void *, u64 val) { return fault_around_bytes_set(val); }
int fault_around_bytes_open(inode *ino, file *f) {
  return simple_attr_open(ino, f, fault_around_bytes_get, fault_around_bytes_write, "%llu\n");
}
constinit const file_operations fault_around_bytes_fops = {
    .llseek = generic_file_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = fault_around_bytes_open,
    .release = simple_attr_release,
};
}  // namespace

int __init fault_around_debugfs() {
  if (!debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops))
    printk(KERN_WARNING "Failed to create fault_around_bytes in debugfs");
  return 0;
}
late_initcall(fault_around_debugfs);

unsigned long zero_pfn_for(unsigned long addr) { return zero_pfn + ((addr & zero_page_mask) >> PAGE_SHIFT); }

// ---------------------------------------------------------------------------
// Tables and entries.

int pte_table_alloc(mm_struct *mm, pgd_t *pgd_entry) {
  page *p = alloc_page(gfp_kernel | gfp_zero);
  if (!p) return -ENOMEM;
  mod_zone_page_state(page_zone(p), NR_PAGETABLE, 1);
  spin_lock_irqsave_guard g(&mm->page_table_lock);
  if (pgd_none(*pgd_entry)) {
    mm->nr_ptes++;
    *pgd_entry = (pgd_t)(uintptr_t)page_address(p);
    return 0;
  }
  mod_zone_page_state(page_zone(p), NR_PAGETABLE, -1);
  __free_pages(p, 0);
  return 0;
}

pte_t *pte_offset(mm_struct *mm, unsigned long addr) {
  pgd_t e = mm->pgd[pgd_index(addr)];
  if (pgd_none(e)) return nullptr;
  return &pgd_table(e)[pte_index(addr)];
}

static pte_t *pte_alloc_map(mm_struct *mm, unsigned long addr) {
  pgd_t *pgd = &mm->pgd[pgd_index(addr)];
  if (pgd_none(*pgd) && pte_table_alloc(mm, pgd)) return nullptr;
  return &pgd_table(*pgd)[pte_index(addr)];
}

static inline void pte_store(pte_t *slot, pte_t pte) {
  *slot = pte;
  if (pte & _PAGE_GLOBAL) {
    pte_t *buddy = pair_partner(slot);
    if (pte_none(*buddy)) *buddy |= _PAGE_GLOBAL;
  }
}

void set_pte_at(mm_struct *, unsigned long addr, pte_t *slot, pte_t pte) {
  if (pte_present(pte) && (!pte_present(*slot) || pte_pfn(*slot) != pte_pfn(pte)))
    mips_cache_update_pte(addr, pte);
  pte_store(slot, pte);
}

void pte_clear(mm_struct *, unsigned long, pte_t *slot) {
  *slot = (*pair_partner(slot) & _PAGE_GLOBAL) ? _PAGE_GLOBAL : 0;
}

bool pte_set_access_flags(vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t entry, bool) {
  if (*slot == entry) return false;
  *slot = entry;
  flush_tlb_page(m, addr);
  return true;
}

bool pte_clear_young_flush(vm_area_struct *m, unsigned long addr, pte_t *slot) {
  if (!(*slot & _PAGE_ACCESSED)) return false;
  *slot = pte_mkold(*slot);
  flush_tlb_page(m, addr);
  return true;
}

pte_t pte_clear_flush(vm_area_struct *m, unsigned long addr, pte_t *slot) {
  pte_t old = *slot;
  pte_clear(m->vm_mm, addr, slot);
  flush_tlb_page(m, addr);
  return old;
}

void pmd_report_bad(pgd_t *pgd_entry) {
  printk("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 33, (unsigned long)*pgd_entry);
  *pgd_entry = (pgd_t)(uintptr_t)empty_pte_table;
}

static bool pgd_bad(pgd_t e) { return !pgd_none(e) && (e & ~PAGE_MASK); }

void pte_report_bad(vm_area_struct *m, unsigned long addr, pte_t pte, page *p) {
  static unsigned long resume, nr_shown, nr_unshown;
  if (nr_shown == 60) {
    if (time_before(jiffies, resume)) {
      nr_unshown++;
      return;
    }
    if (nr_unshown) {
      printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
      nr_unshown = 0;
    }
    nr_shown = 0;
  }
  if (nr_shown++ == 0) resume = jiffies + 6000;
  pgd_t pgd = m->vm_mm->pgd[pgd_index(addr)];
  printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm, (u64)pte,
         (u64)pgd);
  if (p) dump_page(p, "bad pte");
  printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr, m->vm_flags,
         (void *)m->anon_vma, (void *)nullptr, ((addr - m->vm_start) >> PAGE_SHIFT) + m->vm_pgoff);
  printk(KERN_ALERT "file:%pD fault:%pf mmap:%pf readpage:%pf\n", (void *)m->vm_file,
         m->vm_ops ? (void *)m->vm_ops->fault : nullptr, (void *)nullptr, (void *)nullptr);
  dump_stack();
  add_taint(5, 1);
}

page *pte_to_normal_page(vm_area_struct *m, unsigned long addr, pte_t pte) {
  unsigned long pfn = pte_pfn(pte);
  if (m->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) {
    if (m->vm_flags & VM_MIXEDMAP) {
      if (pfn >= max_mapnr) return nullptr;
    } else {
      unsigned long off = (addr - m->vm_start) >> PAGE_SHIFT;
      if (pfn == m->vm_pgoff + off) return nullptr;
      if ((m->vm_flags & (VM_SHARED | VM_MAYWRITE)) != VM_MAYWRITE) return nullptr;
    }
  }
  if (is_zero_pfn(pfn)) return nullptr;
  if (pfn >= max_mapnr) {
    pte_report_bad(m, addr, pte, nullptr);
    return nullptr;
  }
  return pfn_to_page(pfn);
}

void fault_install_pte(vm_area_struct *m, unsigned long addr, page *p, pte_t *slot, bool write, bool anon) {
  pte_t e = pfn_pte(page_to_pfn(p), m->vm_page_prot);
  if (write) e = maybe_mkwrite(pte_mkdirty(e), m);
  if (anon) {
    add_mm_counter(m->vm_mm, MM_ANONPAGES, 1);
    page_anon_rmap_add_new(p, m, addr);
    lru_add_new_mapped_page(p, m);
  } else {
    add_mm_counter(m->vm_mm, MM_FILEPAGES, 1);
    page_file_rmap_add(p);
  }
  set_pte_at(m->vm_mm, addr, slot, e);
  update_mmu(m, addr, e);
}

int fault_call_handler(vm_area_struct *m, unsigned long addr, unsigned long pgoff, unsigned flags, page *cow,
                       page **out) {
  vm_fault_request req = {.flags = flags, .pgoff = pgoff, .address = addr & PAGE_MASK, .cow_page = cow};
  int ret = m->vm_ops->fault(m, &req);
  *out = req.result_page;
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) return ret;
  if (!req.result_page) return ret;
  if (!(ret & VM_FAULT_LOCKED)) {
    page_flag_set(req.result_page, PG_locked);
    ret |= VM_FAULT_LOCKED;
  }
  return ret;
}

int fault_page_mkwrite(vm_area_struct *m, page *p, unsigned long addr) {
  vm_fault_request req = {.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE,
                          .pgoff = p->index,
                          .address = addr & PAGE_MASK,
                          .result_page = p};
  int ret = m->vm_ops->page_mkwrite(m, &req);
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_LOCKED)) return ret;
  page_flag_set(p, PG_locked);
  if (!p->mapping) {
    // Truncated meanwhile: the fault is tried again.
    page_flag_clear(p, PG_locked);
    return 0;
  }
  return ret | VM_FAULT_LOCKED;
}

// ---------------------------------------------------------------------------
// Faults.

namespace {

page *alloc_zeroed_user_page(vm_area_struct *, unsigned long) {
  page *p = alloc_page(gfp_user_movable);
  if (!p) return nullptr;
  clear_page(page_address(p));
  __page_flag_set(p, PG_uptodate);
  return p;
}

// A fault's new page whose slot was filled meanwhile goes back (its
// flags with it); the fault is done.
noinline int fault_page_unneeded(page *p) {
  __free_pages(p, 0);
  return 0;
}

}  // namespace

// The write fault on an empty anonymous entry: a new zeroed page. Inline
// in its two forms, each of its own so that it keeps only the page, the
// mapping, the address and the slot (and the page-fault entry's frame)
// across its calls.
template <bool ends_attempt>
static __always_inline int fault_anonymous_write_body(vm_area_struct *m, unsigned long addr, pte_t *slot) {
  if (anon_vma_attach(m)) return VM_FAULT_OOM;
  page *p = alloc_page(gfp_user_movable);
  if (!p) return VM_FAULT_OOM;
  clear_page(page_address(p));
  if (!pte_none(*slot)) {
    if (!ends_attempt) return fault_page_unneeded(p);
    // The fault is done all the same: counted, and the map lock released.
    fault_page_unneeded(p);
    task_struct *tsk = current;
    tsk->min_flt++;
    up_read(&tsk->mm->mmap_sem);
    return 0;
  }
  // The mapping's own address space (the fault's): read again rather than
  // kept across the allocation and the clear.
  add_mm_counter(m->vm_mm, MM_ANONPAGES, 1);
  // The form that ends the attempt counts the page later, under the mask
  // its end takes for the TLB reload (one mask less); the count is still
  // in place before the map lock is released.
  if (ends_attempt) page_anon_rmap_set_new_uncounted(p, m, addr);
  else page_anon_rmap_set_new(p, m, addr);
  // The page is the fault's own until its entry is written: its new flags
  // (up to date, swap-backed, and active when it joins the add vector) go
  // in one store, made in each arm of the one test. The allocation found
  // the rest of the word clear. The vector's count is read once: to the
  // compiler, the stores to the page could have changed it.
  constexpr unsigned long new_flags = 1u << PG_uptodate | 1u << PG_swapbacked;
  pagevec *pv = &lru_add_pvec;
  const unsigned nr = pv->nr;
  if (likely((m->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED && nr != PAGEVEC_SIZE)) {
    p->flags |= new_flags | 1u << PG_active;
    p->_count++;
    pv->pages[nr] = p;
    pv->nr = nr + 1;
  } else {
    p->flags |= new_flags;
    lru_add_new_mapped_page_slow(p, m);
  }
  // set_pte_at for a slot found none, and the TLB update, with the page
  // and the slot at hand. The entry is made after the calls (the cache
  // hook's test needs only its present bit, which is the protection's):
  // the mapping's protection and flags cannot change under the map lock.
  if ((m->vm_page_prot & _PAGE_PRESENT) && unlikely(page_flag_test(p, PG_dcache_dirty)))
    mips_cache_flush_deferred(p);
  pte_t e = pfn_pte(page_to_pfn(p), m->vm_page_prot);
  if (m->vm_flags & VM_WRITE) e = pte_mkwrite(pte_mkdirty(e));
  pte_store(slot, e);
  if (ends_attempt) {
    // The page's zone and system anonymous-page count, the reload of the
    // TLB pair, the minor-fault count and the map lock's release, in that
    // order, under one interrupt mask.
    unsigned long irq = arch_local_irq_save();
    page_anon_rmap_count_new_irqs_off(p);
    mips_tlb_update_slot_irqs_off(&m->vm_mm->context, addr, slot);
    task_struct *tsk = current;
    tsk->min_flt++;
    up_read_irqs_off(&tsk->mm->mmap_sem, irq);
  } else {
    mips_tlb_update_slot(&m->vm_mm->context, addr, slot);
  }
  return 0;
}

noinline int fault_anonymous_write(vm_area_struct *m, unsigned long addr, pte_t *slot) {
  return fault_anonymous_write_body<false>(m, addr, slot);
}

// Its only error is out of memory, which the entry's retry path reports
// as the write it is.
void fault_anonymous_write_end(trap_frame *regs, vm_area_struct *m, unsigned long addr, pte_t *slot) {
  // The trap frame waits in the frame, not in a saved register: only the
  // error reads it.
  trap_frame *volatile regs_kept = regs;
  int fault = fault_anonymous_write_body<true>(m, addr, slot);
  if (unlikely(fault)) fault_retry(regs_kept, addr, FAULT_FLAG_WRITE, fault);
}

// The anonymous fault of a shared mapping, a stack's guard page or a read;
// the write fault of a stack goes on to fault_anonymous_write.
noinline int fault_anonymous(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, unsigned flags) {
  if (m->vm_flags & VM_SHARED) return VM_FAULT_SIGBUS;
  if ((m->vm_flags & VM_GROWSDOWN) && (addr & PAGE_MASK) == m->vm_start) {
    // The guard below a stack: it grows first, and never into a mapping
    // that is not a stack.
    vm_area_struct *prev = m->vm_prev;
    if (prev && prev->vm_end == m->vm_start) {
      if (!(prev->vm_flags & VM_GROWSDOWN)) return VM_FAULT_SIGSEGV;
    } else if (m->vm_start < PAGE_SIZE || vma_expand_down(m, m->vm_start - PAGE_SIZE) < 0) {
      return VM_FAULT_SIGSEGV;
    }
  }
  if (!(flags & FAULT_FLAG_WRITE)) {
    if (!pte_none(*slot)) return 0;
    pte_t e = pfn_pte(zero_pfn_for(addr), m->vm_page_prot) & ~(_PAGE_WRITE | _PAGE_DIRTY);
    set_pte_at(mm, addr, slot, e);
    update_mmu(m, addr, e);
    return 0;
  }
  return fault_anonymous_write(m, addr, slot);
}

namespace {

int fault_cow_copy(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e, page *old) {
  if (anon_vma_attach(m)) {
    if (old) user_page_release(old);
    return VM_FAULT_OOM;
  }
  page *n;
  if (is_zero_pfn(pte_pfn(e))) {
    n = alloc_zeroed_user_page(m, addr);
  } else {
    n = alloc_page(gfp_user_movable);
    if (n) {
      if (old) {
        copy_page(page_address(n), page_address(old));
      } else if (__copy_from_user_inatomic(page_address(n), (u32)(addr & PAGE_MASK), PAGE_SIZE)) {
        clear_page(page_address(n));
      }
      __page_flag_set(n, PG_uptodate);
    }
  }
  if (!n) {
    if (old) user_page_release(old);
    return VM_FAULT_OOM;
  }
  bool installed = false;
  if (*slot == e) {
    if (old && !PageAnon(old)) {
      add_mm_counter(mm, MM_FILEPAGES, -1);
      add_mm_counter(mm, MM_ANONPAGES, 1);
    } else if (!old) {
      add_mm_counter(mm, MM_ANONPAGES, 1);
    }
    pte_t ne = maybe_mkwrite(pte_mkdirty(pfn_pte(page_to_pfn(n), m->vm_page_prot)), m);
    pte_clear_flush(m, addr, slot);
    page_anon_rmap_add_new(n, m, addr);
    lru_add_new_mapped_page(n, m);
    set_pte_at(mm, addr, slot, ne);
    update_mmu(m, addr, ne);
    if (old) {
      page_rmap_remove(old);
      // The reference this mapping held.
      user_page_release(old);
    }
    installed = true;
  } else {
    __free_pages(n, 0);
  }
  if (old && installed && (m->vm_flags & VM_LOCKED)) {
    // The locked mapping now holds the copy; the original stays locked in
    // memory only for another locked mapping.
    lock_page(old);
    (void)page_munlock_one(old);
    unlock_page(old);
  }
  if (old) user_page_release(old);
  return installed ? VM_FAULT_WRITE : 0;
}

int fault_write_protected(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e) {
  page *old = pte_to_normal_page(m, addr, e);
  bool reuse = false;
  if (!old) {
    if ((m->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
      reuse = true;
    else
      return fault_cow_copy(mm, m, addr, slot, e, nullptr);
  } else if ((m->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED) && !PageAnon(old)) {
    // A shared writable file page: the write goes to the file's page.
    if (m->vm_ops && m->vm_ops->page_mkwrite) {
      get_page(old);
      int tmp = fault_page_mkwrite(m, old, addr);
      if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
        user_page_release(old);
        return tmp;
      }
      if (*slot != e) {
        page_unlock(old);
        user_page_release(old);
        return 0;
      }
      page_unlock(old);
      user_page_release(old);
    }
    file_page_dirty(m, old);
    if (m->vm_file) balance_dirty_pages_ratelimited(m->vm_file->f_mapping);
    reuse = true;
  } else if (PageAnon(old)) {
    // Only this address space uses it (no other mapping, no swap entry):
    // the page becomes its own, and later walks need not visit the
    // parent's or siblings' mappings.
    if (!trylock_page(old)) {
      get_page(old);
      lock_page(old);
      if (*slot != e) {
        unlock_page(old);
        user_page_release(old);
        return 0;
      }
      put_page(old);
    }
    reuse = swap_page_reuse(old);
    if (reuse && m->anon_vma) page_anon_rmap_move(old, m, addr);
    unlock_page(old);
  }
  if (reuse) {
    pte_t ne = maybe_mkwrite(pte_mkdirty(pte_mkyoung(e)), m);
    if (pte_set_access_flags(m, addr, slot, ne, true)) update_mmu(m, addr, ne);
    return VM_FAULT_WRITE;
  }
  get_page(old);
  return fault_cow_copy(mm, m, addr, slot, e, old);
}

// The fault operation handed out a page (locked) or, for a copy fault,
// may have filled the copy itself and returned none.
int fault_file_read(vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e, unsigned long pgoff,
                    unsigned flags) {
  if (m->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
    unsigned long n = fault_around_bytes >> PAGE_SHIFT;
    unsigned long start = max(addr & ~(n * PAGE_SIZE - 1) & PAGE_MASK, m->vm_start);
    unsigned long off = ((addr - start) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
    pte_t *first_slot = slot - off;
    unsigned long first = pgoff - off;
    unsigned long last = min(min(first - ((start >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1,
                                 m->vm_pgoff + vma_pages(m) - 1),
                             first + n - 1);
    while (!pte_none(*first_slot) && first <= last && start < m->vm_end) {
      first_slot++;
      first++;
      start += PAGE_SIZE;
    }
    if (first <= last && start < m->vm_end) {
      vm_fault_request req = {
          .flags = flags, .pgoff = first, .address = start, .max_pgoff = last, .pte = first_slot};
      m->vm_ops->map_pages(m, &req);
      if (*slot != e) return 0;
    }
  }
  page *p;
  int ret = fault_call_handler(m, addr, pgoff, flags, nullptr, &p);
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) return ret;
  if (*slot != e) {
    page_unlock(p);
    user_page_release(p);
    return ret;
  }
  fault_install_pte(m, addr, p, slot, false, false);
  page_unlock(p);
  return ret;
}

int fault_file_cow(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e,
                   unsigned long pgoff, unsigned flags) {
  if (anon_vma_attach(m)) return VM_FAULT_OOM;
  page *n = alloc_page(gfp_user_movable);
  if (!n) return VM_FAULT_OOM;
  page *p;
  int ret = fault_call_handler(m, addr, pgoff, flags, n, &p);
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
    __free_pages(n, 0);
    return ret;
  }
  if (p) copy_page(page_address(n), page_address(p));
  __page_flag_set(n, PG_uptodate);
  if (*slot != e) {
    __free_pages(n, 0);
    if (p) {
      page_unlock(p);
      user_page_release(p);
    }
    return ret;
  }
  (void)mm;
  fault_install_pte(m, addr, n, slot, true, true);
  if (p) {
    page_unlock(p);
    user_page_release(p);
  }
  return ret;
}

int fault_file_shared(vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e, unsigned long pgoff,
                      unsigned flags) {
  page *p;
  int ret = fault_call_handler(m, addr, pgoff, flags, nullptr, &p);
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) return ret;
  if (m->vm_ops->page_mkwrite) {
    page_unlock(p);
    int tmp = fault_page_mkwrite(m, p, addr);
    if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
      user_page_release(p);
      return tmp;
    }
  }
  if (*slot != e) {
    page_unlock(p);
    user_page_release(p);
    return ret;
  }
  fault_install_pte(m, addr, p, slot, true, false);
  file_page_dirty(m, p);
  page_unlock(p);
  if (m->vm_file) balance_dirty_pages_ratelimited(m->vm_file->f_mapping);
  return ret;
}

}  // namespace

noinline int fault_swap_in(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, unsigned flags, pte_t e) {
  swap_entry entry = pte_to_swp_entry(e);
  int ret = 0;
  page *p = swapcache_lookup(entry);
  if (!p) {
    p = swap_readahead(entry, gfp_user_movable, m, addr);
    // Gone meanwhile (another fault or an unmap) is no failure.
    if (!p) return *slot == e ? VM_FAULT_OOM : 0;
    ret = VM_FAULT_MAJOR;
  }
  if (!trylock_page(p) && !fault_lock_page_or_retry(p, mm, flags)) {
    put_page(p);
    return ret | VM_FAULT_RETRY;
  }
  if (!PageSwapCache(p) || page_private(p) != entry || *slot != e) {
    unlock_page(p);
    put_page(p);
    return ret;
  }
  if (!PageUptodate(p) || anon_vma_attach(m)) {
    bool io = !PageUptodate(p);
    unlock_page(p);
    put_page(p);
    return io ? VM_FAULT_SIGBUS : VM_FAULT_OOM;
  }
  add_mm_counter(mm, MM_ANONPAGES, 1);
  add_mm_counter(mm, MM_SWAPENTS, -1);
  pte_t ne = pfn_pte(page_to_pfn(p), m->vm_page_prot);
  bool exclusive = false;
  if ((flags & FAULT_FLAG_WRITE) && swap_page_reuse(p)) {
    ne = maybe_mkwrite(pte_mkdirty(ne), m);
    flags &= ~FAULT_FLAG_WRITE;
    ret |= VM_FAULT_WRITE;
    exclusive = true;
  }
  // The lookup's reference becomes the mapping's.
  set_pte_at(mm, addr, slot, ne);
  page_anon_rmap_add_ex(p, m, addr, exclusive);
  swap_release(entry);
  if (vm_swap_full() || (m->vm_flags & VM_LOCKED) || PageMlocked(p)) (void)swap_page_try_free(p);
  unlock_page(p);
  if (flags & FAULT_FLAG_WRITE) {
    int r = fault_write_protected(mm, m, addr, slot, ne);
    ret |= r;
    if (r & VM_FAULT_ERROR) ret &= VM_FAULT_ERROR;
    return ret;
  }
  update_mmu(m, addr, ne);
  return ret;
}

noinline int fault_file(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e,
                        unsigned flags) {
  if (!m->vm_ops->fault) return VM_FAULT_SIGBUS;
  unsigned long pgoff = (((addr & PAGE_MASK) - m->vm_start) >> PAGE_SHIFT) + m->vm_pgoff;
  if (!(flags & FAULT_FLAG_WRITE)) return fault_file_read(m, addr, slot, e, pgoff, flags);
  if (!(m->vm_flags & VM_SHARED)) return fault_file_cow(mm, m, addr, slot, e, pgoff, flags);
  return fault_file_shared(m, addr, slot, e, pgoff, flags);
}

noinline int fault_present(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e,
                           unsigned flags) {
  if (flags & FAULT_FLAG_WRITE) {
    if (!(e & _PAGE_WRITE)) return fault_write_protected(mm, m, addr, slot, e);
    e = pte_mkdirty(e);
  }
  e = pte_mkyoung(e);
  if (pte_set_access_flags(m, addr, slot, e, flags & FAULT_FLAG_WRITE))
    update_mmu(m, addr, e);
  else if (flags & FAULT_FLAG_WRITE)
    flush_tlb_page(m, addr);
  return 0;
}

// The directory has no table for the address yet: the table first, then
// the fault as any other.
noinline int fault_new_table(mm_struct *mm, vm_area_struct *m, unsigned long addr, unsigned flags, pgd_t *pgd) {
  if (pte_table_alloc(mm, pgd)) return VM_FAULT_OOM;
  return handle_mm_fault(mm, m, addr, flags);
}

fault_result handle_mm_fault(mm_struct *mm, vm_area_struct *m, unsigned long addr, unsigned flags) {
  return handle_mm_fault_inline(current, mm, m, addr, flags);
}

// ---------------------------------------------------------------------------
// The TLB gather.

void mmu_gather_init(tlb_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end) {
  tlb->mm = mm;
  tlb->fullmm = !start && end == ~0ul;
  tlb->need_flush_all = false;
  tlb->batch_count = 0;
  tlb->local = {nullptr, 0, TLB_GATHER_LOCAL, tlb->local_pages};
  tlb->active = &tlb->local;
  tlb->start = tlb->fullmm ? ~0ul : TASK_SIZE;
  tlb->end = tlb->fullmm ? ~0ul : 0;
}

static void tlb_widen(tlb_gather *tlb, unsigned long addr) {
  if (tlb->fullmm) return;
  tlb->start = min(tlb->start, addr);
  tlb->end = max(tlb->end, addr + PAGE_SIZE);
}

int mmu_gather_add_page(tlb_gather *tlb, page *p) {
  tlb_gather_batch *b = tlb->active;
  b->pages[b->nr++] = p;
  if (b->nr == b->max) {
    if (!b->next) {
      if (tlb->batch_count == TLB_GATHER_MAX_BATCHES) return 0;
      unsigned long pg = __get_free_page(gfp_nowait | gfp_nowarn);
      if (!pg) return 0;
      tlb_gather_batch *nb = (tlb_gather_batch *)pg;
      nb->next = nullptr;
      nb->nr = 0;
      nb->pages = (page **)(nb + 1);
      nb->max = (unsigned)((PAGE_SIZE - sizeof *nb) / sizeof(page *));
      b->next = nb;
      tlb->batch_count++;
    }
    tlb->active = b = b->next;
  }
  return (int)(b->max - b->nr);
}

void mmu_gather_free_batches(tlb_gather *tlb) {
  for (tlb_gather_batch *b = &tlb->local; b && b->nr; b = b->next) {
    for (unsigned i = 0; i < b->nr; i++) {
      page *p = b->pages[i];
      // An unmapped swap-cache page whose slot nobody uses goes with it.
      if (PageSwapCache(p) && page_mapcount(p) <= 0 && trylock_page(p)) {
        (void)swap_page_try_free(p);
        unlock_page(p);
      }
      user_page_release(p);
    }
    b->nr = 0;
  }
  tlb->active = &tlb->local;
}

void mmu_gather_flush(tlb_gather *tlb) {
  if (tlb->end) {
    mips_tlb_flush_mm(&tlb->mm->context);
    tlb->start = tlb->fullmm ? ~0ul : TASK_SIZE;
    tlb->end = tlb->fullmm ? ~0ul : 0;
  }
  mmu_gather_free_batches(tlb);
}

void mmu_gather_finish(tlb_gather *tlb, unsigned long, unsigned long) {
  mmu_gather_flush(tlb);
  tlb_gather_batch *b = tlb->local.next;
  while (b) {
    tlb_gather_batch *n = b->next;
    free_page((unsigned long)b);
    b = n;
  }
  tlb->local.next = nullptr;
  tlb->batch_count = 0;
}

// ---------------------------------------------------------------------------
// Zapping.

void zap_vma_range(tlb_gather *tlb, vm_area_struct *m, unsigned long start, unsigned long end,
                   const address_space *only) {
  start = max(start, m->vm_start);
  end = min(end, m->vm_end);
  if (start >= end) return;
  mm_struct *mm = m->vm_mm;
  unsigned long addr = start;
  while (addr < end) {
    unsigned long next = min(end, (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1));
    if (!next) next = end;
    pgd_t *pgd = &mm->pgd[pgd_index(addr)];
    if (pgd_none(*pgd)) {
      addr = next;
      continue;
    }
    if (pgd_bad(*pgd)) {
      pmd_report_bad(pgd);
      addr = next;
      continue;
    }
    long anon = 0, file = 0, swapped = 0;
    bool force_flush = false;
    pte_t *table = pgd_table(*pgd);
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t *slot = &table[pte_index(addr)];
      pte_t e = *slot;
      if (pte_none(e)) continue;
      if (pte_present(e)) {
        page *p = pte_to_normal_page(m, addr, e);
        // Private copies stay when only the file's own pages go.
        if (only && (!p || p->mapping != only)) continue;
        pte_clear(mm, addr, slot);
        tlb_widen(tlb, addr);
        if (!p) continue;
        if (PageAnon(p)) {
          anon--;
        } else {
          file--;
          if ((e & _PAGE_MODIFIED) && m->vm_file) set_page_dirty(p);
          if (e & _PAGE_ACCESSED) page_flag_set(p, PG_referenced);
        }
        page_rmap_remove(p);
        if (p->_mapcount < -1) pte_report_bad(m, addr, e, p);
        if (!mmu_gather_add_page(tlb, p)) {
          force_flush = true;
          addr += PAGE_SIZE;
          break;
        }
        continue;
      }
      // A swap entry: a file-range unmap leaves private copies alone.
      if (only) continue;
      swapped--;
      if (!swap_release_and_cache(pte_to_swp_entry(e))) pte_report_bad(m, addr, e, nullptr);
      pte_clear(mm, addr, slot);
    }
    add_mm_counter(mm, MM_ANONPAGES, anon);
    add_mm_counter(mm, MM_FILEPAGES, file);
    add_mm_counter(mm, MM_SWAPENTS, swapped);
    if (force_flush) mmu_gather_flush(tlb);
  }
}

void zap_vma_list(tlb_gather *tlb, vm_area_struct *m, unsigned long start, unsigned long end) {
  for (; m && m->vm_start < end; m = m->vm_next) zap_vma_range(tlb, m, start, end);
}

void zap_vma_range_single(vm_area_struct *m, unsigned long start, unsigned long size, const address_space *only) {
  tlb_gather tlb;
  mm_struct *mm = m->vm_mm;
  mmu_gather_init(&tlb, mm, start, start + size);
  mm->hiwater_rss = max(mm->hiwater_rss, get_mm_rss(mm));
  zap_vma_range(&tlb, m, start, start + size, only);
  mmu_gather_finish(&tlb, start, start + size);
}

void unmap_mapping_range(address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows) {
  unsigned long first = (unsigned long)(holebegin >> PAGE_SHIFT);
  unsigned long count = (unsigned long)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (holelen <= 0 || (u64)((holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT) > 0xffffffffull)
    count = (unsigned long)(0x100000000ull - first);
  unsigned long last = first + count - 1;
  if (last < first) last = ~0ul;
  const address_space *only = even_cows ? nullptr : mapping;
  rwsem_write_guard g(&mapping->i_mmap_rwsem);
  for (vm_area_struct *m = vma_itree_iter_first(&mapping->i_mmap, first, last); m;
       m = vma_itree_iter_next(m, first, last)) {
    unsigned long vba = m->vm_pgoff, vea = vba + vma_pages(m) - 1;
    unsigned long zba = max(first, vba), zea = min(last, vea);
    zap_vma_range_single(m, ((zba - vba) << PAGE_SHIFT) + m->vm_start, (zea - zba + 1) << PAGE_SHIFT, only);
  }
}

// ---------------------------------------------------------------------------
// Freeing tables.

void pgtables_free_range(tlb_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                         unsigned long ceiling) {
  addr &= ~(PGDIR_SIZE - 1);
  if (addr < floor) {
    addr += PGDIR_SIZE;
    if (!addr) return;
  }
  if (ceiling) {
    ceiling &= ~(PGDIR_SIZE - 1);
    if (!ceiling) return;
  }
  if (end - 1 > ceiling - 1) end -= PGDIR_SIZE;
  if (addr > end - 1) return;
  mm_struct *mm = tlb->mm;
  // Counted by directory slot: a range that starts in the first slot (a
  // mapping below 4 MiB) has addr 0, and one that ends at the top wraps.
  for (unsigned long i = pgd_index(addr), last = pgd_index(end - 1); i <= last; i++, addr += PGDIR_SIZE) {
    pgd_t *pgd = &mm->pgd[i];
    if (pgd_none(*pgd)) continue;
    if (pgd_bad(*pgd)) {
      pmd_report_bad(pgd);
      continue;
    }
    page *tp = virt_to_page((void *)(uintptr_t)*pgd);
    *pgd = (pgd_t)(uintptr_t)empty_pte_table;
    tlb_widen(tlb, addr);
    mod_zone_page_state(page_zone(tp), NR_PAGETABLE, -1);
    mm->nr_ptes--;
    if (!mmu_gather_add_page(tlb, tp)) mmu_gather_flush(tlb);
  }
}

void pgtables_free_vmas(tlb_gather *tlb, vm_area_struct *m, unsigned long floor, unsigned long ceiling) {
  while (m) {
    vm_area_struct *next = m->vm_next;
    unsigned long start = m->vm_start;
    anon_vma_unlink_all(m);
    vma_unlink_file(m);
    while (next && next->vm_start <= m->vm_end + PGDIR_SIZE) {
      m = next;
      next = m->vm_next;
      anon_vma_unlink_all(m);
      vma_unlink_file(m);
    }
    pgtables_free_range(tlb, start, m->vm_end, floor, next ? next->vm_start : ceiling);
    m = next;
  }
}

// ---------------------------------------------------------------------------
// The fork copy.

int pagetables_copy_range(mm_struct *dst, mm_struct *src, vm_area_struct *m) {
  // Mappings without private pages are rebuilt by faults.
  if (!(m->vm_flags & (VM_PFNMAP | VM_MIXEDMAP | VM_HUGETLB)) && !m->anon_vma) return 0;
  bool cow = (m->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
  for (unsigned long addr = m->vm_start; addr < m->vm_end;) {
    unsigned long next = min(m->vm_end, (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1));
    if (!next) next = m->vm_end;
    pgd_t spgd = src->pgd[pgd_index(addr)];
    if (pgd_none(spgd)) {
      addr = next;
      continue;
    }
    if (pgd_bad(spgd)) {
      pmd_report_bad(&src->pgd[pgd_index(addr)]);
      addr = next;
      continue;
    }
    pte_t *dtable = pte_alloc_map(dst, addr);
    if (!dtable) return -ENOMEM;
    dtable -= pte_index(addr);
    pte_t *stable = pgd_table(spgd);
    long anon = 0, file = 0, swapped = 0;
    swap_entry need_cont = 0;
    for (; addr < next; addr += PAGE_SIZE) {
      unsigned i = pte_index(addr);
      pte_t e = stable[i];
      if (pte_none(e)) continue;
      if (!pte_present(e)) {
        swap_entry entry = pte_to_swp_entry(e);
        if (swap_dup(entry) < 0) {
          // The count needs a continuation page, which may sleep: get it
          // outside the run and copy this entry again.
          need_cont = entry;
          break;
        }
        swap_mmlist_add(dst, src);
        swapped++;
        dtable[i] = e;
        continue;
      }
      if (cow) {
        stable[i] = pte_wrprotect(stable[i]);
        e = pte_wrprotect(e);
      }
      if (m->vm_flags & VM_SHARED) e = pte_mkclean(e);
      e = pte_mkold(e);
      page *p = pte_to_normal_page(m, addr, e);
      if (p) {
        get_page(p);
        page_dup_rmap(p);
        if (PageAnon(p))
          anon++;
        else
          file++;
      }
      dtable[i] = e;
    }
    add_mm_counter(dst, MM_ANONPAGES, anon);
    add_mm_counter(dst, MM_FILEPAGES, file);
    add_mm_counter(dst, MM_SWAPENTS, swapped);
    if (need_cont && swap_continuation_add(need_cont, gfp_kernel) < 0) return -ENOMEM;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The move of mremap: entries change address, pages stay.

unsigned long pagetables_move_range(vm_area_struct *m, unsigned long old_addr, vm_area_struct *new_m,
                                    unsigned long new_addr, unsigned long len, bool) {
  mm_struct *mm = m->vm_mm;
  unsigned long done = 0;
  bool moved = false;
  unsigned long old_start = old_addr;
  while (done < len) {
    unsigned long step = min(len - done, PGDIR_SIZE - (old_addr & (PGDIR_SIZE - 1)));
    if (pgd_none(mm->pgd[pgd_index(old_addr)])) {
      old_addr += step;
      new_addr += step;
      done += step;
      continue;
    }
    step = min(step, PGDIR_SIZE - (new_addr & (PGDIR_SIZE - 1)));
    step = min(step, 64ul * PAGE_SIZE);
    if (!pte_alloc_map(mm, new_addr)) break;
    for (unsigned long off = 0; off < step; off += PAGE_SIZE) {
      pte_t *os = pte_offset(mm, old_addr + off);
      if (pte_none(*os)) continue;
      pte_t e = *os;
      pte_clear(mm, old_addr + off, os);
      set_pte_at(mm, new_addr + off, pte_offset(mm, new_addr + off), e);
      moved = true;
    }
    old_addr += step;
    new_addr += step;
    done += step;
  }
  if (moved) mips_tlb_flush_range(&mm->context, old_start, old_start + done);
  return done;
}

// ---------------------------------------------------------------------------
// Raw frames and single pages inserted by drivers.

int remap_pfn_range(vm_area_struct *m, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot) {
  unsigned long end = addr + PAGE_ALIGN(size);
  if ((m->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) {
    // A private writable mapping is remapped whole: its offset then names
    // the first frame, which is how its own frames are told from copies.
    if (addr != m->vm_start || end != m->vm_end) return -EINVAL;
    m->vm_pgoff = pfn;
  }
  m->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
  mm_struct *mm = m->vm_mm;
  for (; addr < end; addr += PAGE_SIZE, pfn++) {
    pte_t *slot = pte_alloc_map(mm, addr);
    if (!slot) return -ENOMEM;
    BUG_ON(!pte_none(*slot));
    set_pte_at(mm, addr, slot, pfn_pte(pfn, prot));
  }
  return 0;
}

int vm_iomap_memory(vm_area_struct *m, phys_addr_t start, unsigned long len) {
  if (start + len < start) return -EINVAL;
  unsigned long pfn = start >> PAGE_SHIFT;
  unsigned long pages = ((start & ~PAGE_MASK) + len + ~PAGE_MASK) >> PAGE_SHIFT;
  if (pfn + pages < pfn) return -EINVAL;
  if (m->vm_pgoff > pages) return -EINVAL;
  pfn += m->vm_pgoff;
  pages -= m->vm_pgoff;
  if (vma_pages(m) > pages) return -EINVAL;
  return remap_pfn_range(m, m->vm_start, pfn, m->vm_end - m->vm_start, m->vm_page_prot);
}

static int insert_page(vm_area_struct *m, unsigned long addr, page *p) {
  if (PageAnon(p)) return -EINVAL;
  pte_t *slot = pte_alloc_map(m->vm_mm, addr);
  if (!slot) return -ENOMEM;
  if (!pte_none(*slot)) return -EBUSY;
  get_page(p);
  add_mm_counter(m->vm_mm, MM_FILEPAGES, 1);
  page_file_rmap_add(p);
  set_pte_at(m->vm_mm, addr, slot, pfn_pte(page_to_pfn(p), m->vm_page_prot));
  return 0;
}

int vm_insert_page(vm_area_struct *m, unsigned long addr, page *p) {
  if (addr < m->vm_start || addr >= m->vm_end) return -EFAULT;
  if (!page_count(p)) return -EINVAL;
  if (!(m->vm_flags & VM_MIXEDMAP)) {
    BUG_ON(m->vm_flags & VM_PFNMAP);
    m->vm_flags |= VM_MIXEDMAP;
  }
  return insert_page(m, addr, p);
}

static int insert_pfn(vm_area_struct *m, unsigned long addr, unsigned long pfn) {
  pte_t *slot = pte_alloc_map(m->vm_mm, addr);
  if (!slot) return -ENOMEM;
  if (!pte_none(*slot)) return -EBUSY;
  pte_t e = pfn_pte(pfn, m->vm_page_prot);
  set_pte_at(m->vm_mm, addr, slot, e);
  update_mmu(m, addr, e);
  return 0;
}

int vm_insert_pfn(vm_area_struct *m, unsigned long addr, unsigned long pfn) {
  BUG_ON(!(m->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
  BUG_ON((m->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
  if (addr < m->vm_start || addr >= m->vm_end) return -EFAULT;
  return insert_pfn(m, addr, pfn);
}

int vm_insert_mixed(vm_area_struct *m, unsigned long addr, unsigned long pfn) {
  BUG_ON(!(m->vm_flags & VM_MIXEDMAP));
  if (addr < m->vm_start || addr >= m->vm_end) return -EFAULT;
  if (pfn < max_mapnr) return insert_page(m, addr, pfn_to_page(pfn));
  return insert_pfn(m, addr, pfn);
}

int zap_vma_ptes(vm_area_struct *m, unsigned long addr, unsigned long size) {
  if (addr < m->vm_start || addr + size > m->vm_end || !(m->vm_flags & VM_PFNMAP)) return -1;
  zap_vma_range_single(m, addr, size);
  return 0;
}

int follow_pfn(vm_area_struct *m, unsigned long addr, unsigned long *pfn) {
  if (!(m->vm_flags & (VM_IO | VM_PFNMAP))) return -EINVAL;
  pgd_t pgd = m->vm_mm->pgd[pgd_index(addr)];
  if (pgd_none(pgd) || pgd_bad(pgd)) return -EINVAL;
  pte_t e = pgd_table(pgd)[pte_index(addr)];
  if (!pte_present(e)) return -EINVAL;
  *pfn = pte_pfn(e);
  return 0;
}

int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size,
                        int (*fn)(pte_t *slot, page *table, unsigned long addr, void *data), void *data) {
  unsigned long end = addr + size;
  if (end <= addr) return -EINVAL;
  for (; addr < end; addr += PAGE_SIZE) {
    pgd_t *pgd = (mm ? mm->pgd : kernel_pgd) + pgd_index(addr);
    if (pgd_none(*pgd)) {
      int err = mm ? pte_table_alloc(mm, pgd) : pte_table_alloc_kernel(pgd, addr);
      if (err) return -ENOMEM;
    }
    pte_t *table = pgd_table(*pgd);
    int err = fn(&table[pte_index(addr)], virt_to_page(table), addr, data);
    if (err) return err;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Another address space's memory (tracing, /proc): page by page through
// pinned pages, short when a page cannot be pinned.

int mm_access_remote(mm_struct *mm, unsigned long addr, void *buf, int len, int write) {
  mmap_read_guard g(mm);
  u8 *b = (u8 *)buf;
  int done = 0;
  while (done < len) {
    page *p;
    vm_area_struct *m;
    if (get_user_pages(nullptr, mm, addr, 1, write, 1, &p, &m) <= 0 || !p) break;
    int offset = (int)(addr & ~PAGE_MASK);
    int n = min(len - done, (int)PAGE_SIZE - offset);
    u8 *kaddr = (u8 *)page_address(p) + offset;
    if (write) {
      memcpy(kaddr, b, (size_t)n);
      page_flag_set(p, PG_dirty);
    } else {
      memcpy(b, kaddr, (size_t)n);
    }
    user_page_release(p);
    done += n;
    b += n;
    addr += (unsigned long)n;
  }
  return done;
}

int task_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, int write) {
  mm_struct *mm = get_task_mm(tsk);
  if (!mm) return 0;
  int ret = mm_access_remote(mm, addr, buf, len, write);
  mmput(mm);
  return ret;
}

void vma_print_addr(const char *prefix, unsigned long addr) {
  if (preempt_count()) return;
  mm_struct *mm = current->mm;
  if (!mm) return;
  mmap_read_guard g(mm);
  vm_area_struct *m = find_vma(mm, addr);
  // Only file mappings are named, by their file's last path element, once
  // files can be mapped.
  if (m && m->vm_file && m->vm_start <= addr)
    printk("%s%s[%lx+%lx]", prefix, "?", m->vm_start, m->vm_end - m->vm_start);
}
