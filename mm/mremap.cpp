// Resizing and moving mappings. A move copies the mapping record to its
// new place, moves the page-table entries (the pages stay) and unmaps the
// old range; the commit charge of any growth is returned on every failure.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/kernel.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>

namespace {

// Resizes a mapping in place or moves it, with three paths in sys_mremap: a fixed destination, a
// shrink or equal size, and growth. mremap_vma_check vets the range and takes the commit charge
// for growth, mremap_move_vma carries out a move, and vma_expandable tells whether growth fits
// where the mapping stands. Addresses and errors share one unsigned long: good results are page
// aligned, so a low bit set means a negative errno. Records change under the mmap write lock;
// locked growth is populated after it is dropped.
constexpr unsigned long MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2;

// Callers hold the mmap write lock and pass new_len no smaller than old_len, so the differences
// below cannot wrap. The charge is taken last, so an error return leaves nothing to give back;
// after success the caller must return *charged if a later step fails.
vm_area_struct *mremap_vma_check(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                 long *charged) {
  mm_struct *mm = current->mm;
  vm_area_struct *m = find_vma(mm, addr);
  if (!m || m->vm_start > addr) return (vm_area_struct *)ERR_PTR(-EFAULT);
  if (old_len > m->vm_end - addr) return (vm_area_struct *)ERR_PTR(-EFAULT);
  if (new_len == old_len) return m;
  unsigned long pgoff = (addr - m->vm_start) >> PAGE_SHIFT;
  pgoff += m->vm_pgoff;
  if (pgoff + (new_len >> PAGE_SHIFT) < pgoff) return (vm_area_struct *)ERR_PTR(-EINVAL);
  if (m->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) return (vm_area_struct *)ERR_PTR(-EFAULT);
  if (m->vm_flags & VM_LOCKED) {
    unsigned long locked = mm->locked_vm << PAGE_SHIFT;
    locked += new_len - old_len;
    if (locked > current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur && !capable(CAP_IPC_LOCK))
      return (vm_area_struct *)ERR_PTR(-EAGAIN);
  }
  if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT)) return (vm_area_struct *)ERR_PTR(-ENOMEM);
  if (m->vm_flags & VM_ACCOUNT) {
    long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
    if (vm_commit_check(mm, pages, cap_vm_admin(pages))) return (vm_area_struct *)ERR_PTR(-ENOMEM);
    *charged = pages;
  }
  return m;
}

unsigned long mremap_move_vma(vm_area_struct *m, unsigned long old_addr, unsigned long old_len,
                              unsigned long new_len, unsigned long new_addr, bool *locked) {
  mm_struct *mm = m->vm_mm;
  // Copying can add a record and unmapping the middle of the old mapping another, so a move starts
  // only with room to spare.
  if (mm->map_count >= sysctl_max_map_count - 3) return (unsigned long)-ENOMEM;
  unsigned long new_pgoff = m->vm_pgoff + ((old_addr - m->vm_start) >> PAGE_SHIFT);
  bool need_rmap_locks;
  vm_area_struct *n = vma_copy_to(&m, new_addr, new_len, new_pgoff, &need_rmap_locks);
  if (!n) return (unsigned long)-ENOMEM;
  unsigned long moved = pagetables_move_range(m, old_addr, n, new_addr, old_len, need_rmap_locks);
  long err = 0;
  if (moved < old_len)
    err = -ENOMEM;
  else if (m->vm_ops && m->vm_ops->mremap)
    err = m->vm_ops->mremap(n);
  unsigned long ret = new_addr;
  if (err) {
    // Put the entries back and unmap the new place instead.
    pagetables_move_range(n, new_addr, m, old_addr, moved, true);
    // The code below now removes the copy instead of the source, over its full new_len, since the
    // copy was made that long however few entries moved.
    m = n;
    old_addr = new_addr;
    old_len = new_len;
    ret = (unsigned long)err;
  }
  unsigned long vm_flags = m->vm_flags, excess = 0;
  bool split = false;
  if (vm_flags & VM_ACCOUNT) {
    // The charge travels with the pages, and clearing the flag keeps the unmap from giving it
    // back. The excess counts pages of m outside the range: moving 4 from the middle of 10 leaves
    // 6, in two pieces that need the flag again.
    m->vm_flags &= ~VM_ACCOUNT;
    excess = vma_pages(m) - (old_len >> PAGE_SHIFT);
    if (old_addr > m->vm_start && old_addr + old_len < m->vm_end) split = true;
  }
  // Old and new ranges are both counted until the unmap, and that passing peak must not stay in
  // hiwater_vm.
  unsigned long hiwater_vm = mm->hiwater_vm;
  mm_vm_stat_account(mm, m->vm_flags, m->vm_file, (long)(new_len >> PAGE_SHIFT));
  // Picked before the unmap, which may free m when the range begins at m's start; a remainder
  // behind the range is then found by address.
  vm_area_struct *before = m->vm_start < old_addr ? m : nullptr;
  if (mmap_unmap_region(mm, old_addr, old_len) < 0) vm_unacct_memory((long)excess);
  mm->hiwater_vm = hiwater_vm;
  if (excess) {
    if (before) {
      before->vm_flags |= VM_ACCOUNT;
      if (split && before->vm_next) before->vm_next->vm_flags |= VM_ACCOUNT;
    } else if (vm_area_struct *after = find_vma(mm, old_addr + old_len);
               after && after->vm_start == old_addr + old_len) {
      after->vm_flags |= VM_ACCOUNT;
    }
  }
  if (vm_flags & VM_LOCKED) {
    mm->locked_vm += new_len >> PAGE_SHIFT;
    *locked = true;
  }
  return ret;
}

// With m ending at 0x14000 and a delta of 0x2000, a next mapping at 0x15000 blocks the growth and
// one at 0x16000 does not.
bool vma_expandable(vm_area_struct *m, unsigned long delta) {
  unsigned long end = m->vm_end + delta;
  if (end < m->vm_end) return false;
  if (m->vm_next && m->vm_next->vm_start < end) return false;
  if (IS_ERR_VALUE(get_unmapped_area(nullptr, m->vm_start, end - m->vm_start, 0, MAP_FIXED))) return false;
  return true;
}

}  // namespace

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr) {
  mm_struct *mm = current->mm;
  if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE)) return -EINVAL;
  if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE)) return -EINVAL;
  if (addr & ~PAGE_MASK) return -EINVAL;
  old_len = PAGE_ALIGN(old_len);
  new_len = PAGE_ALIGN(new_len);
  if (!new_len) return -EINVAL;
  if (!mm) return -EFAULT;
  bool locked = false;
  long charged = 0;
  unsigned long ret;
  unsigned long populate_from = 0, populate_len = 0;
  {
    mmap_write_guard g(mm);
    if (flags & MREMAP_FIXED) {
      if (new_addr & ~PAGE_MASK) return -EINVAL;
      if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len) return -EINVAL;
      // The ranges may touch but not overlap: 0x4000 bytes at 0x10000 can go to 0x14000 but not to
      // 0x13000.
      if (addr + old_len > new_addr && new_addr + new_len > addr) return -EINVAL;
      // From here on the destination's old mappings are gone, even if a later step fails.
      int err = mmap_unmap_region(mm, new_addr, new_len);
      if (err) return err;
      if (old_len >= new_len) {
        // Cutting the tail first makes the lengths equal, so the check below takes no charge. With
        // lengths already equal there is nothing to cut, and an error from the empty range is
        // ignored.
        err = mmap_unmap_region(mm, addr + new_len, old_len - new_len);
        if (err && old_len != new_len) return err;
        old_len = new_len;
      }
      vm_area_struct *m = mremap_vma_check(addr, old_len, new_len, &charged);
      if (IS_ERR(m)) return PTR_ERR(m);
      unsigned long map_flags = MAP_FIXED | ((m->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0);
      ret = get_unmapped_area(m->vm_file, new_addr, new_len,
                              m->vm_pgoff + ((addr - m->vm_start) >> PAGE_SHIFT), map_flags);
      if (!(ret & ~PAGE_MASK)) ret = mremap_move_vma(m, addr, old_len, new_len, ret, &locked);
      if (ret & ~PAGE_MASK)
        vm_unacct_memory(charged);
      else if (locked && new_len > old_len)
        populate_from = ret + old_len, populate_len = new_len - old_len;
    } else if (old_len >= new_len) {
      int err = mmap_unmap_region(mm, addr + new_len, old_len - new_len);
      if (err && old_len != new_len) return err;
      return (long)addr;
    } else {
      vm_area_struct *m = mremap_vma_check(addr, old_len, new_len, &charged);
      if (IS_ERR(m)) return PTR_ERR(m);
      if (old_len == m->vm_end - addr && vma_expandable(m, new_len - old_len)) {
        unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
        if (vma_adjust_range(m, m->vm_start, addr + new_len, m->vm_pgoff, nullptr)) {
          vm_unacct_memory(charged);
          return -ENOMEM;
        }
        mm_vm_stat_account(mm, m->vm_flags, m->vm_file, (long)pages);
        if (m->vm_flags & VM_LOCKED) {
          mm->locked_vm += pages;
          populate_from = addr + old_len, populate_len = new_len - old_len;
        }
        ret = addr;
      } else if (flags & MREMAP_MAYMOVE) {
        unsigned long map_flags = (m->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
        ret = get_unmapped_area(m->vm_file, 0, new_len, m->vm_pgoff + ((addr - m->vm_start) >> PAGE_SHIFT),
                                map_flags);
        if (!(ret & ~PAGE_MASK)) ret = mremap_move_vma(m, addr, old_len, new_len, ret, &locked);
        if (ret & ~PAGE_MASK)
          vm_unacct_memory(charged);
        else if (locked)
          populate_from = ret + old_len, populate_len = new_len - old_len;
      } else {
        vm_unacct_memory(charged);
        ret = (unsigned long)-ENOMEM;
      }
    }
  }
  // Only the growth is populated, as the moved entries came along. A failure here does not undo
  // the resize, which is already complete.
  if (populate_len) (void)mm_populate_range(populate_from, populate_len, true);
  return (long)ret;
}
