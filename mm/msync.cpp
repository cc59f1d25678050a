// msync and mincore: what a range's mappings hold. Anonymous and private
// mappings have nothing to write back; shared file mappings sync through
// their file once files can be mapped.
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <mips/uaccess.h>

namespace {
constexpr unsigned long MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;

// One byte a page for [addr, end) inside m: 1 when resident.
void mincore_fill(vm_area_struct *m, unsigned long addr, unsigned long end, u8 *vec) {
  mm_struct *mm = m->vm_mm;
  for (; addr < end; addr += PAGE_SIZE) {
    pte_t *slot = pte_offset(mm, addr);
    // A hole of an anonymous mapping holds nothing; file pages would be
    // looked up in their page cache.
    *vec++ = slot && pte_present(*slot) ? 1 : 0;
  }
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
  mmap_read_guard g(mm);
  vm_area_struct *m = find_vma(mm, start);
  for (;;) {
    if (!m) return -ENOMEM;
    if (start < m->vm_start) {
      start = m->vm_start;
      if (start >= end) return -ENOMEM;
      unmapped_error = -ENOMEM;
    }
    if ((flags & MS_INVALIDATE) && (m->vm_flags & VM_LOCKED)) return -EBUSY;
    start = m->vm_end;
    if (start >= end) return unmapped_error;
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
      mincore_fill(m, start, end, buf);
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
