// Changing the protection of existing mappings: mprotect splits or merges
// the mappings at the range's ends and rewrites their present entries.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <mips/tlbflush.h>

// Changes the access rights of a page range in both the mapping records and the page-table entries
// beneath them. sys_mprotect checks the request and, under the mmap write lock, hands each
// mapping's piece to vma_change_protection_fixup. That merges or splits records, stores the new
// flags and has pte_range_change_prot rewrite the present entries. The pprev pointer carries the
// resulting record back so the walk can go on. A failure midway leaves earlier pieces changed.
unsigned long pte_range_change_prot(vm_area_struct *m, unsigned long start, unsigned long end, u32 prot,
                                    bool dirty_accountable) {
  mm_struct *mm = m->vm_mm;
  unsigned long pages = 0;
  for (unsigned long addr = start; addr < end;) {
    unsigned long next = min(end, (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1));
    // At the top of the address space the rounded boundary wraps to 0, which would restart the
    // walk there.
    if (!next) next = end;
    pgd_t *pgd = &mm->pgd[pgd_index(addr)];
    if (pgd_none(*pgd)) {
      addr = next;
      continue;
    }
    if (*pgd & ~PAGE_MASK) {
      pmd_report_bad(pgd);
      addr = next;
      continue;
    }
    pte_t *table = pgd_table(*pgd);
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t *slot = &table[pte_index(addr)];
      pte_t old = *slot;
      if (!pte_present(old)) continue;
      pte_clear(mm, addr, slot);
      // Frame, cache mode, modified and accessed stay; the rest is new.
      pte_t e = (old & 0xfffffe0cu) | prot;
      if (dirty_accountable && (e & _PAGE_MODIFIED)) e |= _PAGE_WRITE | _PAGE_DIRTY;
      set_pte_at(mm, addr, slot, e);
      pages++;
    }
  }
  if (pages) mips_tlb_flush_range(&mm->context, start, end);
  return pages;
}

// On entry *pprev is the mapping before start, or m itself when start lies inside m. On success it
// is the record now covering the range, perhaps larger after a merge.
int vma_change_protection_fixup(vm_area_struct *m, vm_area_struct **pprev, unsigned long start,
                                unsigned long end, unsigned long newflags) {
  mm_struct *mm = m->vm_mm;
  unsigned long oldflags = m->vm_flags;
  long nrpages = (long)((end - start) >> PAGE_SHIFT);
  if (newflags == oldflags) {
    *pprev = m;
    return 0;
  }
  long charged = 0;
  // Only a private mapping that was neither writable nor charged pays here. VM_ACCOUNT then stays,
  // so 16 pages made writable, read-only and writable again are charged once.
  if ((newflags & VM_WRITE) &&
      !(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
    charged = nrpages;
    if (vm_commit_check(mm, charged, cap_vm_admin(charged))) return -ENOMEM;
    newflags |= VM_ACCOUNT;
  }
  unsigned long pgoff = m->vm_pgoff + ((start - m->vm_start) >> PAGE_SHIFT);
  vm_area_struct *merged = vma_try_merge(mm, *pprev, start, end, newflags, m->anon_vma, m->vm_file, pgoff);
  if (merged) {
    m = merged;
  } else {
    int err = 0;
    // The flags below are set on m as a whole, so the two cuts must leave m as exactly start to
    // end.
    if (start != m->vm_start) err = vma_split(mm, m, start, 1);
    if (!err && end != m->vm_end) err = vma_split(mm, m, end, 0);
    if (err) {
      vm_unacct_memory(charged);
      return err;
    }
  }
  *pprev = m;
  m->vm_flags = newflags;
  bool dirty_accountable = vma_wants_write_notify(m);
  vma_set_page_prot(m);
  pte_range_change_prot(m, start, end, m->vm_page_prot, dirty_accountable);
  if ((oldflags & (VM_LOCKED | VM_WRITE | VM_SHARED)) == VM_LOCKED && (newflags & VM_WRITE))
    (void)populate_vma_range(m, start, end, nullptr);
  mm_vm_stat_account(mm, oldflags, m->vm_file, -nrpages);
  mm_vm_stat_account(mm, newflags, m->vm_file, nrpages);
  return 0;
}

long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot) {
  const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
  prot &= ~grows;
  if (grows == (PROT_GROWSDOWN | PROT_GROWSUP)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!len) return 0;
  len = PAGE_ALIGN(len);
  unsigned long end = start + len;
  // A len within the last page of the address space aligns to 0, so end == start must fail too.
  if (end <= start) return -ENOMEM;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM)) return -EINVAL;
  if ((prot & PROT_READ) && (current->personality & 0x400000)) prot |= PROT_EXEC;
  unsigned long newlow = prot & (VM_READ | VM_WRITE | VM_EXEC);
  mm_struct *mm = current->mm;
  if (!mm) return -ENOMEM;
  mmap_write_guard g(mm);
  vm_area_struct *m = find_vma(mm, start);
  if (!m) return -ENOMEM;
  vm_area_struct *prev = m->vm_prev;
  if (grows & PROT_GROWSDOWN) {
    if (m->vm_start >= end) return -ENOMEM;
    start = m->vm_start;
    if (!(m->vm_flags & VM_GROWSDOWN)) return -EINVAL;
  } else {
    if (m->vm_start > start) return -ENOMEM;
    if (grows & PROT_GROWSUP) return -EINVAL;
  }
  if (start > m->vm_start) prev = m;
  for (unsigned long nstart = start;;) {
    unsigned long newflags = (m->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC)) | newlow;
    // Each access bit needs the bit four places above it set in the mapping. The shift lines the
    // two up: a request for bit 0x2 fails unless 0x20 is set.
    if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) return -EACCES;
    unsigned long tmp = min(m->vm_end, end);
    int err = vma_change_protection_fixup(m, &prev, nstart, tmp, newflags);
    if (err) return err;
    nstart = tmp;
    // A merge may have reached past tmp: if tmp was 0x5000 and prev now ends at 0x8000, the walk
    // resumes at 0x8000.
    if (nstart < prev->vm_end) nstart = prev->vm_end;
    if (nstart >= end) return 0;
    m = prev->vm_next;
    if (!m || m->vm_start != nstart) return -ENOMEM;
  }
}
