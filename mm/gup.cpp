// Pinning the pages behind user addresses, populating ranges, and the
// borrowing of an address space by a kernel thread. Every walk holds the
// mapping lock for reading.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/pagemap.h>
#include <veska/swap.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <mips/tlbflush.h>

namespace {

constexpr int EHWPOISON = 168;

}  // namespace

// The page behind addr without faulting: the page, null when a fault is
// needed, or an error pointer. No huge pages: the page mask is always 0.
page *gup_follow_page(vm_area_struct *m, unsigned long addr, unsigned flags, unsigned *page_mask) {
  if (page_mask) *page_mask = 0;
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
  if ((flags & FOLL_MLOCK) && (m->vm_flags & VM_LOCKED) && p->mapping && trylock_page(p)) {
    // A page already present when its mapping became locked: it may still
    // wait in this CPU's add vector, off every list.
    lru_add_drain_local();
    page_mlock_set(p);
    unlock_page(p);
  }
  return p;
}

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
    while (!(p = gup_follow_page(m, start, gup_flags, nullptr))) {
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
        if (ret & VM_FAULT_MAJOR)
          tsk->maj_flt++;
        else
          tsk->min_flt++;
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

long get_user_pages_locked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           int write, int force, page **pages, int *locked) {
  unsigned flags = FOLL_TOUCH | (pages ? FOLL_GET : 0) | (write ? FOLL_WRITE : 0) | (force ? FOLL_FORCE : 0);
  long done = 0;
  bool lock_dropped = false;
  for (;;) {
    long ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, nullptr, locked);
    if (!locked) return ret;
    if (ret > 0) {
      nr_pages -= (unsigned long)ret;
      start += (unsigned long)ret << PAGE_SHIFT;
      done += ret;
      if (pages) pages += ret;
    }
    if (!nr_pages) break;
    if (*locked) {
      // No fault dropped the lock: the walk stopped for good.
      if (!done) done = ret;
      break;
    }
    // A fault gave up the lock: take it again and retry the faulting page
    // alone, without leave to drop it.
    lock_dropped = true;
    *locked = 1;
    down_read(&mm->mmap_sem);
    ret = __get_user_pages(tsk, mm, start, 1, flags | FOLL_TRIED, pages, nullptr, nullptr);
    if (ret != 1) {
      if (!done) done = ret;
      break;
    }
    nr_pages--;
    done++;
    if (!nr_pages) break;
    if (pages) pages++;
    start += PAGE_SIZE;
  }
  if (lock_dropped && *locked) {
    // The caller's lock section was broken: say so by handing it back free.
    up_read(&mm->mmap_sem);
    *locked = 0;
  }
  return done;
}

long __get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                               int write, int force, page **pages, unsigned gup_flags) {
  (void)gup_flags;
  int locked = 1;
  down_read(&mm->mmap_sem);
  long ret = get_user_pages_locked(tsk, mm, start, nr_pages, write, force, pages, &locked);
  if (locked) up_read(&mm->mmap_sem);
  return ret;
}

long get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                             int write, int force, page **pages) {
  return __get_user_pages_unlocked(tsk, mm, start, nr_pages, write, force, pages, 0);
}

int user_fault_fixup(task_struct *tsk, mm_struct *mm, unsigned long address, unsigned fault_flags) {
  vm_area_struct *m = find_extend_vma(mm, address);
  if (!m || address < m->vm_start) return -EFAULT;
  unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
  if (!(m->vm_flags & need)) return -EFAULT;
  int ret = handle_mm_fault(mm, m, address, fault_flags);
  if (ret & VM_FAULT_ERROR) {
    if (ret & VM_FAULT_OOM) return -ENOMEM;
    if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) return -EHWPOISON;
    return -EFAULT;
  }
  if (tsk) {
    if (ret & VM_FAULT_MAJOR)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
  }
  return 0;
}

page *core_dump_get_page(unsigned long addr) {
  page *p;
  vm_area_struct *m;
  if (__get_user_pages(current, current->mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &p, &m, nullptr) < 1)
    return nullptr;
  return p;
}

// ---------------------------------------------------------------------------
// The page-table walker.

int pagewalk_range(unsigned long start, unsigned long end, page_walk_ops *ops) {
  if (start >= end || !ops->mm) return -EINVAL;
  mm_struct *mm = ops->mm;
  vm_area_struct *m = find_vma(mm, start);
  while (start < end) {
    unsigned long next;
    if (!m) {
      ops->vma = nullptr;
      next = end;
    } else if (start < m->vm_start) {
      ops->vma = nullptr;
      next = min(end, m->vm_start);
    } else {
      ops->vma = m;
      next = min(end, m->vm_end);
      int skip = 0;
      if (ops->test_walk) {
        skip = ops->test_walk(start, next, ops);
      } else if (m->vm_flags & VM_PFNMAP) {
        if (ops->pte_hole) {
          int err = ops->pte_hole(start, next, ops);
          if (err) return err;
        }
        skip = 1;
      }
      if (skip < 0) return skip;
      m = m->vm_next;
      if (skip > 0) {
        start = next;
        continue;
      }
    }
    if ((ops->vma || ops->pte_hole) && (ops->pmd_entry || ops->pte_entry || ops->pte_hole)) {
      for (unsigned long addr = start; addr < next;) {
        unsigned long piece = min(next, (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1));
        if (!piece) piece = next;
        pgd_t *pgd = &mm->pgd[pgd_index(addr)];
        int err = 0;
        if (pgd_none(*pgd) || !ops->vma) {
          if (ops->pte_hole) err = ops->pte_hole(addr, piece, ops);
        } else if (ops->pmd_entry || ops->pte_entry) {
          if (ops->pmd_entry) err = ops->pmd_entry(pgd, addr, piece, ops);
          for (unsigned long a = addr; !err && ops->pte_entry && a < piece; a += PAGE_SIZE)
            err = ops->pte_entry(&pgd_table(*pgd)[pte_index(a)], a, a + PAGE_SIZE, ops);
        }
        if (err) return err;
        addr = piece;
      }
    }
    start = next;
    if (!ops->vma && m && start >= m->vm_start) continue;
  }
  return 0;
}

long populate_vma_range(vm_area_struct *m, unsigned long start, unsigned long end, int *locked) {
  unsigned flags = FOLL_TOUCH | FOLL_POPULATE | FOLL_MLOCK;
  if (m->vm_flags & VM_LOCKONFAULT) flags &= ~FOLL_POPULATE;
  if ((m->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE) flags |= FOLL_WRITE;
  if (m->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)) flags |= FOLL_FORCE;
  return __get_user_pages(current, m->vm_mm, start, (end - start) >> PAGE_SHIFT, flags, nullptr, nullptr,
                          locked);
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
