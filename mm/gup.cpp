// Pinning the pages behind user addresses, populating ranges, and the
// borrowing of an address space by a kernel thread. Every walk holds the
// mapping lock for reading.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <mips/tlbflush.h>

namespace {

constexpr int EHWPOISON = 168;

// The page behind addr without faulting: the page, null when a fault is
// needed, or an error pointer.
page *gup_follow_page(vm_area_struct *m, unsigned long addr, unsigned flags) {
  mm_struct *mm = m->vm_mm;
  auto no_table = [&]() -> page * {
    if ((flags & FOLL_DUMP) && (!m->vm_ops || !m->vm_ops->fault)) return (page *)ERR_PTR(-EFAULT);
    return nullptr;
  };
  pgd_t pgd = mm->pgd[pgd_index(addr)];
  if (pgd_none(pgd) || (pgd & ~PAGE_MASK)) return no_table();
  pte_t *slot = &pgd_table(pgd)[pte_index(addr)];
  pte_t e = *slot;
  if (!pte_present(e)) return pte_none(e) ? no_table() : nullptr;
  if ((flags & FOLL_WRITE) && !(e & _PAGE_WRITE) &&
      !((flags & FOLL_FORCE) && (flags & FOLL_COW) && (e & _PAGE_MODIFIED)))
    return nullptr;
  page *p = pte_to_normal_page(m, addr, e);
  if (!p) {
    if (flags & FOLL_DUMP) return (page *)ERR_PTR(-EFAULT);
    if (is_zero_pfn(pte_pfn(e))) {
      p = pfn_to_page(pte_pfn(e));
    } else {
      if (flags & FOLL_GET) return (page *)ERR_PTR(-EFAULT);
      return (page *)ERR_PTR(-EEXIST);
    }
  }
  if (flags & FOLL_GET) get_page(p);
  if (flags & FOLL_TOUCH) {
    if ((flags & FOLL_WRITE) && !(e & _PAGE_MODIFIED)) page_flag_set(p, PG_dirty);
    page_flag_set(p, PG_referenced);
  }
  return p;
}

}  // namespace

long __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                      unsigned gup_flags, page **pages, vm_area_struct **vmas, int *locked) {
  if (!nr_pages) return 0;
  if (!(gup_flags & FOLL_FORCE)) gup_flags |= FOLL_NUMA;
  long done = 0;
  vm_area_struct *m = nullptr;
  auto stop = [&](long err) { return done ? done : err; };
  while (nr_pages) {
    if (!m || start >= m->vm_end) {
      m = find_extend_vma(mm, start);
      if (!m || (m->vm_flags & (VM_IO | VM_PFNMAP))) return stop(-EFAULT);
      unsigned long f = m->vm_flags;
      if (gup_flags & FOLL_WRITE) {
        if (!(f & VM_WRITE)) {
          if (!(gup_flags & FOLL_FORCE)) return stop(-EFAULT);
          if ((f & (VM_SHARED | VM_MAYWRITE)) != VM_MAYWRITE) return stop(-EFAULT);
        }
      } else if (!(f & VM_READ)) {
        if (!(gup_flags & FOLL_FORCE) || !(f & VM_MAYREAD)) return stop(-EFAULT);
      }
    }
    if (fatal_signal_pending(current)) return stop(-ERESTARTSYS);
    cond_resched();
    page *p;
    while (!(p = gup_follow_page(m, start, gup_flags))) {
      if ((gup_flags & (FOLL_MLOCK | FOLL_POPULATE)) == FOLL_MLOCK) goto next_page;
      if ((gup_flags & FOLL_POPULATE) && (m->vm_flags & VM_GROWSDOWN) && start == m->vm_start &&
          !(m->vm_prev && m->vm_prev->vm_end == start && (m->vm_prev->vm_flags & VM_GROWSDOWN)))
        goto next_page;
      unsigned fault_flags = 0;
      if (gup_flags & FOLL_WRITE) fault_flags |= FAULT_FLAG_WRITE;
      if (locked) fault_flags |= FAULT_FLAG_ALLOW_RETRY;
      if (gup_flags & FOLL_NOWAIT) fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
      if (gup_flags & FOLL_TRIED) fault_flags |= FAULT_FLAG_TRIED;
      int ret = handle_mm_fault(mm, m, start, fault_flags);
      if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM) return stop(-ENOMEM);
        if ((ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) && (gup_flags & FOLL_HWPOISON))
          return stop(-EHWPOISON);
        return stop(-EFAULT);
      }
      if (tsk) {
        if (ret & VM_FAULT_MAJOR) tsk->maj_flt++;
        else tsk->min_flt++;
      }
      if (ret & VM_FAULT_RETRY) {
        if (locked) *locked = 0;
        return done;
      }
      if ((ret & VM_FAULT_WRITE) && !(m->vm_flags & VM_WRITE)) gup_flags |= FOLL_COW;
    }
    if (IS_ERR(p)) {
      if (PTR_ERR(p) == -EEXIST) goto next_page;
      return stop(PTR_ERR(p));
    }
    if (pages) pages[done] = p;
    if (vmas) vmas[done] = m;
    done++;
    start += PAGE_SIZE;
    nr_pages--;
    continue;
  next_page:
    // A skipped page counts as done: the caller asked for the range.
    if (pages) pages[done] = nullptr;
    if (vmas) vmas[done] = m;
    done++;
    start += PAGE_SIZE;
    nr_pages--;
  }
  return done;
}

long get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages, int write,
                    int force, page **pages, vm_area_struct **vmas) {
  unsigned flags = FOLL_TOUCH | (pages ? FOLL_GET : 0) | (write ? FOLL_WRITE : 0) | (force ? FOLL_FORCE : 0);
  return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, nullptr);
}

long get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                             int write, int force, page **pages) {
  mmap_read_guard g(mm);
  return get_user_pages(tsk, mm, start, nr_pages, write, force, pages, nullptr);
}

long populate_vma_range(vm_area_struct *m, unsigned long start, unsigned long end, int *locked) {
  unsigned flags = FOLL_TOUCH | FOLL_POPULATE | FOLL_MLOCK;
  if (m->vm_flags & VM_LOCKONFAULT) flags &= ~FOLL_POPULATE;
  if ((m->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE) flags |= FOLL_WRITE;
  if (m->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)) flags |= FOLL_FORCE;
  return __get_user_pages(current, m->vm_mm, start, (end - start) >> PAGE_SHIFT, flags, nullptr, nullptr, locked);
}

int mm_populate_range(unsigned long start, unsigned long len, bool ignore_errors) {
  mm_struct *mm = current->mm;
  unsigned long end = start + len;
  mmap_read_guard g(mm);
  for (unsigned long nstart = start; nstart < end;) {
    vm_area_struct *m = find_vma(mm, nstart);
    if (!m || m->vm_start >= end) break;
    unsigned long nend = min(end, m->vm_end);
    if (m->vm_flags & (VM_IO | VM_PFNMAP)) {
      nstart = nend;
      continue;
    }
    if (nstart < m->vm_start) nstart = m->vm_start;
    long ret = populate_vma_range(m, nstart, nend, nullptr);
    if (ret < 0) {
      if (ignore_errors) {
        nstart = nend;
        continue;
      }
      return (int)ret;
    }
    nstart += (unsigned long)ret * PAGE_SIZE;
    if (!ret) nstart = nend;
  }
  return 0;
}

void use_mm(mm_struct *mm) {
  task_struct *tsk = current;
  mm_struct *active;
  {
    irq_save_guard g;
    active = tsk->active_mm;
    if (active != mm) {
      mmgrab(mm);
      tsk->active_mm = mm;
    }
    if (tsk->mm != mm) vmacache_flush(tsk);
    tsk->mm = mm;
    switch_mm(active, mm, tsk);
  }
  if (active && active != mm) mmdrop(active);
}

void unuse_mm(mm_struct *) {
  irq_save_guard g;
  current->mm = nullptr;
}
