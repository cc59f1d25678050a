// Locking mappings in memory (mlock, mlock2, munlock, mlockall,
// munlockall). Locked mappings are faulted in at once (unless they lock on
// fault) and counted in the address space's locked pages. Their pages carry
// the mlocked flag, are counted in nr_mlock and sit on the unevictable list,
// where reclaim never looks; unlocking returns them to the evictable lists
// unless another locked mapping still maps them.
//
// Locking: page-level calls run with the page locked; the LRU moves run with
// interrupts masked (the zone's LRU lock on this one processor).
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mmap.h>
#include <veska/pagemap.h>
#include <veska/pagevec.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/swap.h>

namespace {

constexpr unsigned long MCL_CURRENT = 1, MCL_FUTURE = 2, MCL_ONFAULT = 4;

unsigned long memlock_limit_pages() { return current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT; }

int mlock_apply_range(unsigned long start, unsigned long len, unsigned long flags) {
  unsigned long end = start + len;
  if (end < start) return -EINVAL;
  if (end == start) return 0;
  mm_struct *mm = current->mm;
  vm_area_struct *m = find_vma(mm, start);
  if (!m || m->vm_start > start) return -ENOMEM;
  vm_area_struct *prev = start > m->vm_start ? m : m->vm_prev;
  for (unsigned long nstart = start;;) {
    unsigned long newflags = (m->vm_flags & VM_LOCKED_CLEAR_MASK) | flags;
    unsigned long tmp = min(m->vm_end, end);
    int err = mlock_fixup_range(m, &prev, nstart, tmp, newflags);
    if (err) return err;
    if (nstart < prev->vm_end) nstart = prev->vm_end;
    if (nstart >= end) return 0;
    m = prev->vm_next;
    if (!m || m->vm_start != nstart) return -ENOMEM;
  }
}

long mlock_range_core(unsigned long start, unsigned long len, unsigned long flags) {
  if (!can_do_mlock()) return -EPERM;
  len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
  start &= PAGE_MASK;
  mm_struct *mm = current->mm;
  if (!mm) return -ENOMEM;
  {
    mmap_write_guard g(mm);
    if (mm->locked_vm + (len >> PAGE_SHIFT) > memlock_limit_pages() && !capable(CAP_IPC_LOCK)) return -ENOMEM;
    int err = mlock_apply_range(start, len, flags);
    if (err) return err;
  }
  int err = mm_populate_range(start, len, false);
  if (err == -EFAULT) return -ENOMEM;
  if (err == -ENOMEM) return -EAGAIN;
  return err;
}

int mlockall_apply(unsigned long flags) {
  mm_struct *mm = current->mm;
  mm->def_flags &= VM_LOCKED_CLEAR_MASK;
  if (flags & MCL_FUTURE) {
    mm->def_flags |= VM_LOCKED;
    if (flags & MCL_ONFAULT) mm->def_flags |= VM_LOCKONFAULT;
    if (!(flags & MCL_CURRENT)) return 0;
  }
  unsigned long to_add = 0;
  if (flags & MCL_CURRENT) to_add = VM_LOCKED | ((flags & MCL_ONFAULT) ? VM_LOCKONFAULT : 0);
  vm_area_struct *prev = nullptr;
  for (vm_area_struct *m = mm->mmap; m; m = prev->vm_next) {
    unsigned long newflags = (m->vm_flags & VM_LOCKED_CLEAR_MASK) | to_add;
    if (mlock_fixup_range(m, &prev, m->vm_start, m->vm_end, newflags)) prev = m;
    cond_resched();
  }
  return 0;
}

}  // namespace

bool can_do_mlock() {
  if (current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur != 0) return true;
  return capable(CAP_IPC_LOCK);
}

int mlock_fixup_range(vm_area_struct *m, vm_area_struct **pprev, unsigned long start, unsigned long end,
                      unsigned long newflags) {
  mm_struct *mm = m->vm_mm;
  if (newflags == m->vm_flags || (m->vm_flags & VM_SPECIAL)) {
    *pprev = m;
    return 0;
  }
  unsigned long pgoff = m->vm_pgoff + ((start - m->vm_start) >> PAGE_SHIFT);
  vm_area_struct *merged = vma_try_merge(mm, *pprev, start, end, newflags, m->anon_vma, m->vm_file, pgoff);
  if (merged) {
    m = merged;
  } else {
    int err = 0;
    if (start != m->vm_start) err = vma_split(mm, m, start, 1);
    if (!err && end != m->vm_end) err = vma_split(mm, m, end, 0);
    if (err) return err;
  }
  *pprev = m;
  unsigned long pages = (end - start) >> PAGE_SHIFT;
  if (newflags & VM_LOCKED) {
    mm->locked_vm += pages;
    // The populate step faults the pages in and marks them.
    m->vm_flags = newflags;
  } else {
    mm->locked_vm -= pages;
    munlock_mapping_range(m, start, end);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Page-level locking state.

void page_mlock_set(page *p) {
  BUG_ON(!PageLocked(p));
  if (test_and_set_page_flag(p, PG_mlocked)) return;
  mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
  // Back through the put-back path, which sends it to the unevictable list.
  if (!lru_isolate_page(p)) lru_putback_page(p);
}

void page_mlock_clear(page *p) {
  if (!test_and_clear_page_flag(p, PG_mlocked)) return;
  mod_zone_page_state(page_zone(p), NR_MLOCK, -1);
  if (!lru_isolate_page(p)) lru_putback_page(p);
}

namespace {

// Off its list with the lookup's reference standing in for the isolation
// reference. Interrupts are masked by the caller.
bool munlock_take_from_lru(page *p, zone *z, bool take_ref) {
  if (!PageLRU(p)) return false;
  if (take_ref) get_page(p);
  __page_flag_clear(p, PG_lru);
  del_page_from_lru_list(p, z, page_lru(p));
  return true;
}

// An isolated page whose mlocked flag was just cleared: another locked
// mapping may still map it, which marks it again; then back to the LRU
// (dropping the isolation reference).
void munlock_isolated_page(page *p) {
  if (page_mapcount(p) > 1) (void)page_munlock_walk(p);
  lru_putback_page(p);
}

// Up to PAGEVEC_SIZE pages of one zone, each with the lookup's reference.
void munlock_page_batch(page **pages, unsigned nr, zone *z) {
  page *taken[PAGEVEC_SIZE];
  unsigned ntaken = 0;
  pagevec putback;
  pagevec_init(&putback, 0);
  {
    irq_save_guard g;
    long cleared = 0;
    for (unsigned i = 0; i < nr; i++) {
      page *p = pages[i];
      if (test_and_clear_page_flag(p, PG_mlocked)) {
        cleared++;
        if (munlock_take_from_lru(p, z, false)) {
          taken[ntaken++] = p;
          continue;
        }
      }
      pagevec_add(&putback, p);
    }
    // Every page that lost the flag leaves the count, also one that was
    // off the LRU just now: it is no longer locked in memory either way.
    __mod_zone_page_state(z, NR_MLOCK, -cleared);
  }
  pagevec_release(&putback);

  pagevec fast;
  pagevec_init(&fast, 0);
  for (unsigned i = 0; i < ntaken; i++) {
    page *p = taken[i];
    lock_page(p);
    if (page_mapcount(p) <= 1 && page_is_evictable(p)) {
      // Nobody else can lock it in memory: straight back, the lookup's
      // reference going with the vector.
      page_flag_clear(p, PG_unevictable);
      pagevec_add(&fast, p);
      unlock_page(p);
      continue;
    }
    get_page(p);  // for the put-back, so the lookup's pin outlives the unlock
    munlock_isolated_page(p);
    unlock_page(p);
    put_page(p);
  }
  if (pagevec_count(&fast)) __pagevec_lru_add(&fast);
}

}  // namespace

int page_munlock_one(page *p) {
  BUG_ON(!PageLocked(p));
  zone *z = page_zone(p);
  bool taken;
  {
    irq_save_guard g;
    if (!test_and_clear_page_flag(p, PG_mlocked)) return 0;
    __mod_zone_page_state(z, NR_MLOCK, -1);
    taken = munlock_take_from_lru(p, z, true);
  }
  if (taken) munlock_isolated_page(p);
  return 1;
}

void munlock_mapping_range(vm_area_struct *m, unsigned long start, unsigned long end) {
  m->vm_flags &= VM_LOCKED_CLEAR_MASK;
  while (start < end) {
    page *p = gup_follow_page(m, start, FOLL_GET | FOLL_DUMP, nullptr);
    if (!p || IS_ERR(p)) {
      start += PAGE_SIZE;
      continue;
    }
    page *batch[PAGEVEC_SIZE];
    unsigned nr = 0;
    batch[nr++] = p;
    zone *z = page_zone(p);
    start += PAGE_SIZE;
    // Neighbours in the same page table and zone join the batch.
    pte_t *slot = pte_offset(m->vm_mm, start - PAGE_SIZE);
    while (nr < PAGEVEC_SIZE && start < end && slot && pte_index(start) != 0) {
      pte_t e = *++slot;
      if (!pte_present(e)) break;
      page *q = pte_to_normal_page(m, start, e);
      if (!q || page_zone(q) != z) break;
      get_page(q);
      batch[nr++] = q;
      start += PAGE_SIZE;
    }
    munlock_page_batch(batch, nr, z);
    cond_resched();
  }
}

long sys_mlock(unsigned long start, unsigned long len) { return mlock_range_core(start, len, VM_LOCKED); }

long sys_mlock2(unsigned long start, unsigned long len, unsigned long flags) {
  if (flags & ~1ul) return -EINVAL;
  return mlock_range_core(start, len, flags ? VM_LOCKED | VM_LOCKONFAULT : VM_LOCKED);
}

long sys_munlock(unsigned long start, unsigned long len) {
  len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
  start &= PAGE_MASK;
  mm_struct *mm = current->mm;
  if (!mm) return -ENOMEM;
  mmap_write_guard g(mm);
  return mlock_apply_range(start, len, 0);
}

long sys_mlockall(unsigned long flags) {
  if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT))) return -EINVAL;
  if (!can_do_mlock()) return -EPERM;
  mm_struct *mm = current->mm;
  if (!mm) return -ENOMEM;
  {
    mmap_write_guard g(mm);
    if ((flags & MCL_CURRENT) && mm->total_vm > memlock_limit_pages() && !capable(CAP_IPC_LOCK))
      return -ENOMEM;
    mlockall_apply(flags);
  }
  if (flags & MCL_CURRENT) (void)mm_populate_range(0, TASK_SIZE, true);
  return 0;
}

long sys_munlockall() {
  mm_struct *mm = current->mm;
  if (!mm) return 0;
  mmap_write_guard g(mm);
  return mlockall_apply(0);
}

// Locked shared-memory segments are charged to their user.
bool user_shm_lock_account(size_t size, uid_record *user) {
  unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned long limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
  bool allowed =
      limit == RLIM_INFINITY || user->locked_shm + pages <= limit >> PAGE_SHIFT || capable(CAP_IPC_LOCK);
  if (!allowed) return false;
  get_uid(user);
  user->locked_shm += pages;
  return true;
}

void user_shm_unlock_account(size_t size, uid_record *user) {
  user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  uid_record_put(user);
}
