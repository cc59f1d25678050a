// msync and mincore: what a range's mappings hold. Anonymous and private
// mappings have nothing to write back; shared file mappings sync through
// their file's fsync.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/pagemap.h>
#include <veska/sched.h>
#include <veska/shmem_fs.h>
#include <veska/swapfile.h>
#include <veska/string.h>
#include <mips/uaccess.h>

namespace {
constexpr unsigned long MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;

// 1 when the page is cached and up to date.
u8 mincore_cached(address_space *mapping, unsigned long index) {
  page *p = find_get_page(mapping, index);
  u8 state = p && PageUptodate(p) ? 1 : 0;
  if (p) page_cache_release(p);
  return state;
}

// The file's page at index. A tmpfs slot holding a swap entry answers for
// the swap cache's page of that entry; another file's exceptional entry is
// what is left of an evicted page.
u8 mincore_page_state(address_space *mapping, unsigned long index) {
  void *e = find_get_entry(mapping, index);
  if (radix_tree_exceptional_entry(e)) {
    if (!shmem_mapping(mapping)) return 0;
    swap_entry swap = radix_to_swp_entry(e);
    return mincore_cached(swap_address_space(swap), swap);
  }
  page *p = (page *)e;
  u8 state = p && PageUptodate(p) ? 1 : 0;
  if (p) page_cache_release(p);
  return state;
}

// Pages in a hole of a mapping: an anonymous hole holds nothing; a file
// mapping's hole reports what its file's page cache holds there.
void mincore_hole_fill(vm_area_struct *m, unsigned long start, unsigned long end, u8 *vec) {
  if (!m || !m->vm_file) {
    memset(vec, 0, (end - start) >> PAGE_SHIFT);
    return;
  }
  address_space *mapping = m->vm_file->f_mapping;
  for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, vec++)
    *vec = mincore_page_state(mapping, ((addr - m->vm_start) >> PAGE_SHIFT) + m->vm_pgoff);
}

int mincore_hole_cb(unsigned long start, unsigned long end, page_walk_ops *ops) {
  u8 *vec = (u8 *)ops->private_data;
  mincore_hole_fill(ops->vma, start, end, vec);
  ops->private_data = vec + ((end - start) >> PAGE_SHIFT);
  return 0;
}

int mincore_table_cb(pgd_t *pgd, unsigned long start, unsigned long end, page_walk_ops *ops) {
  u8 *vec = (u8 *)ops->private_data;
  pte_t *table = pgd_table(*pgd);
  for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, vec++) {
    pte_t e = table[pte_index(addr)];
    if (pte_none(e)) {
      mincore_hole_fill(ops->vma, addr, addr + PAGE_SIZE, vec);
    } else if (pte_present(e)) {
      *vec = 1;
    } else {
      // Swapped out: resident while the swap cache still has it.
      swap_entry swap = pte_to_swp_entry(e);
      *vec = mincore_cached(swap_address_space(swap), swap);
    }
  }
  ops->private_data = vec;
  return 0;
}
}  // namespace

long sys_msync(unsigned long start, unsigned long len, unsigned long flags) {
  if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if ((flags & MS_ASYNC) && (flags & MS_SYNC)) return -EINVAL;
  len = PAGE_ALIGN(len);
  unsigned long end = start + len;
  if (end < start) return -ENOMEM;
  if (end == start) return 0;
  mm_struct *mm = current->mm;
  if (!mm) return -ENOMEM;
  int unmapped_error = 0;
  down_read(&mm->mmap_sem);
  vm_area_struct *m = find_vma(mm, start);
  for (;;) {
    if (!m) {
      up_read(&mm->mmap_sem);
      return -ENOMEM;
    }
    if (start < m->vm_start) {
      start = m->vm_start;
      if (start >= end) {
        up_read(&mm->mmap_sem);
        return -ENOMEM;
      }
      unmapped_error = -ENOMEM;
    }
    if ((flags & MS_INVALIDATE) && (m->vm_flags & VM_LOCKED)) {
      up_read(&mm->mmap_sem);
      return -EBUSY;
    }
    file *f = m->vm_file;
    loff_t fstart = (loff_t)(start - m->vm_start) + ((loff_t)m->vm_pgoff << PAGE_SHIFT);
    loff_t fend = fstart + (loff_t)(min(end, m->vm_end) - start) - 1;
    start = m->vm_end;
    if ((flags & MS_SYNC) && f && (m->vm_flags & VM_SHARED)) {
      // Written back without the mapping lock: the file system may fault
      // or take its own locks.
      get_file(f);
      up_read(&mm->mmap_sem);
      int err = f->f_op->fsync ? f->f_op->fsync(f, fstart, fend, 1) : -EINVAL;
      fput(f);
      if (err || start >= end) return err ? err : unmapped_error;
      down_read(&mm->mmap_sem);
      m = find_vma(mm, start);
      continue;
    }
    if (start >= end) {
      up_read(&mm->mmap_sem);
      return unmapped_error;
    }
    m = m->vm_next;
  }
}

long sys_mincore(unsigned long start, unsigned long len, unsigned long vec) {
  if (start & ~PAGE_MASK) return -EINVAL;
  u32 limit = get_addr_limit() ? get_addr_limit() : 0xffffffffu;
  if (start > limit || len > limit - start) return -ENOMEM;
  unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
  if (!access_ok((u32)vec, (u32)pages)) return -EFAULT;
  mm_struct *mm = current->mm;
  if (!mm) return -ENOMEM;
  u8 *buf = (u8 *)__get_free_page(gfp_kernel);
  if (!buf) return -EAGAIN;
  long ret = 0;
  while (pages) {
    unsigned long n;
    {
      mmap_read_guard g(mm);
      vm_area_struct *m = find_vma(mm, start);
      if (!m || start < m->vm_start) {
        ret = -ENOMEM;
        break;
      }
      unsigned long end = min(m->vm_end, start + min(pages, (unsigned long)PAGE_SIZE) * PAGE_SIZE);
      n = (end - start) >> PAGE_SHIFT;
      page_walk_ops ops = {
          .pmd_entry = mincore_table_cb, .pte_hole = mincore_hole_cb, .mm = mm, .private_data = buf};
      int err = pagewalk_range(start, end, &ops);
      if (err) {
        ret = err;
        break;
      }
    }
    if (copy_to_user((u32)vec, buf, (u32)n)) {
      ret = -EFAULT;
      break;
    }
    pages -= n;
    vec += n;
    start += n * PAGE_SIZE;
  }
  free_page((unsigned long)buf);
  return ret;
}
