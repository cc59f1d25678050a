// The user address-space layout chosen at exec, the placement of new
// mappings (shared and file mappings keep one cache colour in every
// process, as the data cache can alias), the page directory of an address
// space and the switch between address spaces.
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/prandom.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/string.h>
#include <mips/cacheflush.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>

// vm.legacy_va_layout: place mappings bottom-up from the unmapped base.
int legacy_va_layout;

namespace {

constexpr unsigned long TASK_UNMAPPED_BASE = 0x2aaab000ul;
constexpr unsigned long MIN_GAP = 128ul << 20;
constexpr unsigned long MAX_GAP = TASK_SIZE / 6 * 5;
constexpr unsigned ADDR_COMPAT_LAYOUT = 0x0200000;


unsigned long colour_mask() { return cache_colour_mask; }
unsigned long colour_align(unsigned long addr, unsigned long pgoff) {
  unsigned long mask = colour_mask();
  return ((addr + mask) & ~mask) + ((pgoff << PAGE_SHIFT) & mask);
}

unsigned long mmap_gap() {
  unsigned long gap = current->signal->rlim[RLIMIT_STACK].rlim_cur;
  return min(max(gap, MIN_GAP), MAX_GAP);
}

unsigned long get_area_common(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                              unsigned long flags, bool topdown) {
  mm_struct *mm = current->mm;
  if (len > TASK_SIZE) return (unsigned long)-ENOMEM;
  if (flags & MAP_FIXED) {
    if (addr > TASK_SIZE - len) return (unsigned long)-EINVAL;
    if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & colour_mask() & PAGE_MASK))
      return (unsigned long)-EINVAL;
    return addr;
  }
  bool do_colour = f || (flags & MAP_SHARED);
  if (addr) {
    addr = do_colour ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
    vm_area_struct *m = find_vma(mm, addr);
    if (TASK_SIZE - len >= addr && (!m || addr + len <= m->vm_start)) return addr;
  }
  vm_gap_request req = {};
  req.length = len;
  req.align_mask = do_colour ? (colour_mask() & PAGE_MASK) : 0;
  req.align_offset = pgoff << PAGE_SHIFT;
  if (topdown) {
    req.flags = VM_UNMAPPED_AREA_TOPDOWN;
    req.low_limit = PAGE_SIZE;
    req.high_limit = mm->mmap_base;
    addr = vma_gap_search_down(&req);
    if (!(addr & ~PAGE_MASK)) return addr;
  }
  req.flags = 0;
  req.low_limit = mm->mmap_base;
  req.high_limit = TASK_SIZE;
  return vma_gap_search_up(&req);
}

}  // namespace

unsigned long arch_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
  return get_area_common(f, addr, len, pgoff, flags, false);
}

unsigned long arch_get_unmapped_area_topdown(file *f, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags) {
  return get_area_common(f, addr, len, pgoff, flags, true);
}

unsigned long mips_mmap_random_offset() { return (prandom_u32() & 0xfff) << PAGE_SHIFT; }

void mips_mmap_choose_layout(mm_struct *mm) {
  unsigned long random = (current->task_flags & PF_RANDOMIZE) ? mips_mmap_random_offset() : 0;
  if ((current->personality & ADDR_COMPAT_LAYOUT) ||
      current->signal->rlim[RLIMIT_STACK].rlim_cur == RLIM_INFINITY || legacy_va_layout) {
    mm->mmap_base = TASK_UNMAPPED_BASE + random;
    mm->get_unmapped_area = arch_get_unmapped_area;
  } else {
    mm->mmap_base = PAGE_ALIGN(TASK_SIZE - mmap_gap() - random);
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
  }
}

unsigned long mips_brk_randomize(mm_struct *mm) {
  unsigned long base = mm->brk;
  unsigned long ret = PAGE_ALIGN(base + (prandom_u32() & 0x7ff) * PAGE_SIZE);
  return ret < mm->brk ? mm->brk : ret;
}

// A directory: the user half points at the empty table, the kernel half
// is the kernel's as it stands (later kernel tables are copied in by the
// fault handler).
pgd_t *pgd_alloc(mm_struct *) {
  pgd_t *pgd = (pgd_t *)__get_free_page(gfp_kernel);
  if (!pgd) return nullptr;
  mips_pgd_fill_invalid(pgd);
  memcpy(pgd + USER_PTRS_PER_PGD, kernel_pgd + USER_PTRS_PER_PGD,
         (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
  return pgd;
}

void pgd_free(mm_struct *, pgd_t *pgd) { free_page((unsigned long)pgd); }

void switch_mm(mm_struct *prev, mm_struct *next, task_struct *) {
  mips_switch_context(prev ? &prev->context : mips_active_context, &next->context);
}

// The o32 entries: mmap takes a byte offset, mmap2 one in 4 KiB units.
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, unsigned long offset) {
  if (offset & ~PAGE_MASK) return -EINVAL;
  return sys_mmap_pgoff(addr, len, prot, flags, fd, offset >> PAGE_SHIFT);
}

long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) {
  return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff >> (PAGE_SHIFT - 12));
}
