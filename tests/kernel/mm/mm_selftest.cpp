// User address spaces: the mapping calls and their error numbers, the
// tree invariants under a long random sequence, the faults (zero page,
// first write, copy-on-write after a copy of the address space, stack
// growth) and the signals of bad user accesses.
#include <veska/shmem_fs.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/open.h>
#include <veska/pagemap.h>
#include <veska/binfmts.h>
#include <veska/read_write.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mm_fault.h>
#include <veska/prandom.h>
#include <veska/rmap.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/signal.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <veska/mmzone.h>
#include <mips/cacheflush.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>
#include <mips/uaccess.h>
#include "bench_window.h"
#include "mm_scope.h"
#include <veska/writeback.h>
#include "swap_test.h"
#include "usermode.h"
#include "vfs_test.h"

namespace {

constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

long mmap_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags) {
  return sys_mips_mmap2(addr, len, prot, flags | MAP_ANONYMOUS, (unsigned long)-1, 0);
}

u32 peek(unsigned long addr) {
  u32 v = 0xdeadbeef;
  if (copy_from_user(&v, (u32)addr, 4)) return 0xfa17fa17u;
  return v;
}
bool poke(unsigned long addr, u32 v) { return copy_to_user((u32)addr, &v, 4) == 0; }

pte_t pte_of(mm_struct *mm, unsigned long addr) {
  pte_t *p = pte_offset(mm, addr);
  return p ? *p : 0;
}

}  // namespace

SELFTEST(mm, mmap_error_numbers) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    struct call_case {
      unsigned long addr, len, prot, flags;
      long want;
    };
    static const call_case cases[] = {
        {0, 0, RW, ANON, -EINVAL},                            // length 0
        {0, 0xfffff001ul, RW, ANON, -ENOMEM},                 // rounds to 0
        {0x10000001, 4096, RW, ANON | MAP_FIXED, -EINVAL},    // fixed, unaligned
        {0, 4096, RW, MAP_ANONYMOUS, -EINVAL},                // no type
        {0, 4096, RW, ANON | MAP_HUGETLB, -EINVAL},           // huge pages
        {0, 4096, RW, MAP_PRIVATE, -EBADF},                   // no descriptor
        {0, 0x90000000ul, RW, ANON, -ENOMEM},                 // beyond the space
        {0x7ffff000, 0x2000, RW, ANON | MAP_FIXED, -EINVAL},  // fixed past the top
        {0, 4096, RW, ANON | MAP_GROWSDOWN | MAP_SHARED, -EINVAL},
    };
    for (const call_case &c : cases)
      EXPECT_EQ(sys_mips_mmap2(c.addr, c.len, c.prot, c.flags, (unsigned long)-1, 0), c.want);
    EXPECT_EQ(sys_mips_mmap(0, 4096, RW, ANON, (unsigned long)-1, 100), -EINVAL);

    long a = mmap_anon(0x10000000, 0x3000, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    EXPECT_EQ(a, 0x10000000);
    struct prot_case {
      unsigned long start, len, prot;
      long want;
    };
    static const prot_case pcases[] = {
        {0x10000001, 4096, RW, -EINVAL},    // unaligned start
        {0x10000000, 0, 0x40, 0},           // length 0 looks at nothing
        {0x10000000, 4096, 0x40, -EINVAL},  // unknown bit
        {0x10000000, 4096, PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
        {0x20000000, 4096, RW, -ENOMEM},                          // nothing mapped
        {0x10000000, 0x5000, RW, -ENOMEM},                        // runs past the mapping
        {0x0ffff000, 0x2000, RW, -ENOMEM},                        // starts in a hole
        {0x10000000, 4096, PROT_GROWSDOWN | PROT_READ, -EINVAL},  // not a stack
    };
    for (const prot_case &c : pcases) EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.want);
    // The part before the hole was changed.
    EXPECT_EQ(find_vma(mm, 0x10000000)->vm_flags & VM_WRITE, VM_WRITE);
    EXPECT_EQ(sys_munmap(0x10000001, 4096), -EINVAL);
    EXPECT_EQ(sys_munmap(0x10000000, 0), -EINVAL);
    EXPECT_EQ(sys_munmap(0x7ffff000, 0x2000), -EINVAL);
    EXPECT_EQ(sys_mremap(0x10000000, 4096, 8192, 4, 0), -EINVAL);
    EXPECT_EQ(sys_mremap(0x10000000, 4096, 8192, 2, 0), -EINVAL);
    EXPECT_EQ(sys_mremap(0x10000000, 4096, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_mremap(0x30000000, 4096, 8192, 1, 0), -EFAULT);
    EXPECT_EQ(sys_mremap(0x10000000, 0x4000, 0x8000, 1, 0), -EFAULT);
    EXPECT_EQ(sys_mremap(0x10000000, 0x3000, 0x2000, 3, 0x10001000), -EINVAL);  // overlapping
    EXPECT_EQ(sys_msync(0x10000000, 4096, 1 | 4), -EINVAL);
    EXPECT_EQ(sys_msync(0x10000000, 4096, 8), -EINVAL);
    EXPECT_EQ(sys_msync(0x0fffe000, 0x4000, 4), -ENOMEM);  // a gap before the mapping
    EXPECT_EQ(sys_msync(0x10000000, 0x3000, 4), 0);
    EXPECT_EQ(sys_mincore(0x10000001, 4096, 0x10000000), -EINVAL);
    EXPECT_EQ(sys_mincore(0x20000000, 4096, 0x10000000), -ENOMEM);
    {
      addr_limit_guard lg(USER_ADDR_LIMIT);
      EXPECT_EQ(sys_mincore(0x10000000, 4096, 0x80000000), -EFAULT);
    }
    EXPECT_EQ(sys_mlock2(0x10000000, 4096, 2), -EINVAL);
    EXPECT_EQ(sys_mlockall(0), -EINVAL);
    EXPECT_EQ(sys_mlockall(8), -EINVAL);
    EXPECT_EQ(sys_mlock(0x20000000, 4096), -ENOMEM);
  }
  mmput(mm);
}

SELFTEST(mm, munmap_mprotect_mremap_shapes) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    // Two adjacent private mappings of one protection are one mapping.
    EXPECT_EQ(mmap_anon(0x10000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    EXPECT_EQ(mmap_anon(0x10002000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x10002000);
    EXPECT_EQ(mm->map_count, 1);
    // The middle page goes: three become two.
    EXPECT_EQ(sys_munmap(0x10001000, 0x1000), 0);
    EXPECT_EQ(mm->map_count, 2);
    EXPECT_EQ(find_vma(mm, 0x10001000)->vm_start, 0x10002000ul);
    // mprotect splits in three, and merges back.
    EXPECT_EQ(sys_mprotect(0x10002000, 0x1000, PROT_READ), 0);
    EXPECT_EQ(mm->map_count, 3);
    EXPECT_EQ(sys_mprotect(0x10002000, 0x1000, RW), 0);
    EXPECT_EQ(mm->map_count, 2);
    EXPECT_TRUE(vma_tree_check(mm));
    // The split limit: nothing changes when the count is reached.
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = mm->map_count;
    EXPECT_EQ(sys_munmap(0x10002000, 0x1000), -ENOMEM);
    EXPECT_EQ(mm->map_count, 2);
    sysctl_max_map_count = saved;
    // mremap: shrink in place, grow in place, move when blocked.
    EXPECT_TRUE(poke(0x10002000, 0x1234));
    EXPECT_EQ(sys_mremap(0x10002000, 0x2000, 0x1000, 0, 0), 0x10002000);
    EXPECT_EQ(find_vma(mm, 0x10002000)->vm_end, 0x10003000ul);
    EXPECT_EQ(sys_mremap(0x10002000, 0x1000, 0x3000, 0, 0), 0x10002000);
    EXPECT_EQ(mmap_anon(0x10005000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x10005000);
    EXPECT_EQ(sys_mremap(0x10002000, 0x3000, 0x4000, 0, 0), -ENOMEM);
    long moved = sys_mremap(0x10002000, 0x3000, 0x4000, 1, 0);
    EXPECT_TRUE(moved > 0 && moved != 0x10002000);
    EXPECT_EQ(peek((unsigned long)moved), 0x1234u);
    EXPECT_EQ(find_vma(mm, 0x10002000)->vm_start, 0x10005000ul);
    EXPECT_EQ(sys_mremap((unsigned long)moved, 0x4000, 0x1000, 3, 0x30000000), 0x30000000);
    EXPECT_EQ(peek(0x30000000), 0x1234u);
    EXPECT_TRUE(vma_tree_check(mm));

    // brk: below the start keeps the end, up, down, and up again merged.
    mm->start_brk = mm->brk = 0x00800000;
    EXPECT_EQ(sys_brk(0x00700000), 0x00800000);
    EXPECT_EQ(sys_brk(0x00803000), 0x00803000);
    EXPECT_EQ(sys_brk(0x00801000), 0x00801000);
    EXPECT_EQ(sys_brk(0x00804000), 0x00804000);
    EXPECT_EQ(find_vma(mm, 0x00800000)->vm_end, 0x00804000ul);
    EXPECT_EQ(mmap_anon(0x00806000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED), 0x00806000);
    // Within one page of the next mapping: refused.
    EXPECT_EQ(sys_brk(0x00805800), 0x00804000);

    // mincore: untouched 0, touched 1; mlock faults in.
    u8 vec[4] = {9, 9, 9, 9};
    EXPECT_EQ(mmap_anon(0x40000000, 0x4000, RW, MAP_PRIVATE | MAP_FIXED), 0x40000000);
    EXPECT_TRUE(poke(0x40001000, 1));
    EXPECT_EQ(mmap_anon(0x40010000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED), 0x40010000);
    EXPECT_EQ(sys_mincore(0x40000000, 0x4000, 0x40010000), 0);
    EXPECT_EQ(copy_from_user(vec, 0x40010000, 4), 0u);
    EXPECT_EQ(vec[0], 0);
    EXPECT_EQ(vec[1], 1);
    EXPECT_EQ(vec[2], 0);
    EXPECT_EQ(sys_mlock(0x40002000, 0x1000), 0);
    EXPECT_TRUE(pte_present(pte_of(mm, 0x40002000)));
    EXPECT_EQ(mm->locked_vm, 1ul);
    EXPECT_EQ(sys_munlock(0x40002000, 0x1000), 0);
    EXPECT_EQ(mm->locked_vm, 0ul);
    EXPECT_EQ(sys_mlockall(2), 0);
    EXPECT_EQ(mmap_anon(0x41000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x41000000);
    EXPECT_TRUE(pte_present(pte_of(mm, 0x41001000)));
    EXPECT_EQ(sys_munlockall(), 0);
    EXPECT_TRUE(vma_tree_check(mm));
  }
  mmput(mm);
}

SELFTEST(mm, placement_hints_and_colour) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    mm->mmap_base = 0x2aaab000;
    mm->get_unmapped_area = arch_get_unmapped_area;
    // A free hint is taken as it stands (rounded to a page).
    EXPECT_EQ(mmap_anon(0x10000800, 0x1000, RW, MAP_PRIVATE), 0x10000000);
    // An occupied hint: the bottom-up search from the base.
    EXPECT_EQ(mmap_anon(0x10000000, 0x1000, RW, MAP_PRIVATE), 0x2aaab000);
    EXPECT_EQ(mmap_anon(0, 0x1000, RW, MAP_PRIVATE), 0x2aaac000);
    // Top-down below the base.
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    mm->mmap_base = 0x70000000;
    EXPECT_EQ(mmap_anon(0, 0x2000, RW, MAP_PRIVATE), 0x6fffe000);
    EXPECT_EQ(mmap_anon(0, 0x1000, RW, MAP_PRIVATE), 0x6fffd000);
    EXPECT_TRUE(vma_tree_check(mm));
    // Shared anonymous memory lives in an unnamed tmpfs file.
    long sh = mmap_anon(0, 0x1000, RW, MAP_SHARED);
    EXPECT_EQ(sh, 0x6fffc000);
    vm_area_struct *shared = find_vma(mm, (unsigned long)sh);
    EXPECT_TRUE(shared && shared->vm_file && shmem_mapping(shared->vm_file->f_mapping));
    // The gap search with an alignment: the lowest aligned free address.
    vm_gap_request req = {0, 0x1000, 0x10000000, 0x20000000, 0xffff, 0x3000};
    EXPECT_EQ(vma_gap_search_up(&req), 0x10003000ul);
  }
  mmput(mm);
}

SELFTEST(mm, random_sequence_keeps_tree_invariants) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    prandom_state st = {0x5eed1234, 0x12345678, 0x9abcdef0, 0x0badf00d};
    int bad_step = -1;
    for (int step = 0; step < 4000 && bad_step < 0; step++) {
      u32 r = prandom_u32_state(&st);
      unsigned long addr = 0x10000000ul + ((r >> 8) % 256) * PAGE_SIZE;
      unsigned long len = (1 + (prandom_u32_state(&st) % 8)) * PAGE_SIZE;
      unsigned long prot = (r & 1) ? RW : PROT_READ;
      switch (r % 5) {
        case 4:
          (void)poke(addr, step);
          break;
        case 0: {
          // A new mapping covers its whole range...
          if (mmap_anon(addr, len, prot, MAP_PRIVATE | MAP_FIXED) != (long)addr) break;
          vm_area_struct *m = find_vma(mm, addr);
          if (!m || m->vm_start > addr || m->vm_end < addr + len) bad_step = step;
          // It joined the neighbours it touches where flags and offsets
          // allow (older neighbours of those may stay apart).
          auto anon_ok = [](vm_area_struct *a, vm_area_struct *b) {
            if (a->anon_vma && b->anon_vma) return a->anon_vma == b->anon_vma;
            vm_area_struct *owner = a->anon_vma ? a : b;
            return !owner->anon_vma || list_is_singular(&owner->anon_vma_chain);
          };
          auto joinable = [&](vm_area_struct *lo, vm_area_struct *hi) {
            return lo && hi && lo->vm_end == hi->vm_start && lo->vm_flags == hi->vm_flags &&
                   lo->vm_pgoff + vma_pages(lo) == hi->vm_pgoff && anon_ok(lo, hi);
          };
          if (m && m->vm_start == addr && joinable(m->vm_prev, m)) bad_step = step;
          if (m && m->vm_end == addr + len && joinable(m, m->vm_next)) bad_step = step;
          break;
        }
        case 1:
          (void)sys_munmap(addr, len);
          break;
        case 2:
          (void)sys_mprotect(addr, len, prot);
          break;
        default: {
          vm_area_struct *m = find_vma(mm, addr);
          if (m && m->vm_start <= addr)
            (void)sys_mremap(addr, min(len, m->vm_end - addr), len + PAGE_SIZE, 1, 0);
          break;
        }
      }
      if (!vma_tree_check(mm)) bad_step = step;
      // Each mapping with anonymous pages is found in its anon_vma's
      // interval tree under exactly its page range.
      for (vm_area_struct *m = mm->mmap; m; m = m->vm_next) {
        if (!m->anon_vma) continue;
        unsigned long first = m->vm_pgoff, last = first + vma_pages(m) - 1;
        bool found = false;
        for (anon_vma_chain *c = anon_vma_itree::iter_first(&m->anon_vma->rb_root_chains, first, last); c;
             c = anon_vma_itree::iter_next(c, first, last))
          if (c->vma == m) found = avc_first(c) == first && avc_last(c) == last;
        if (!found) bad_step = step;
      }
    }
    EXPECT_EQ(bad_step, -1);
  }
  mmput(mm);
}

namespace {
page *page_at(mm_struct *mm, unsigned long addr) {
  pte_t e = pte_of(mm, addr);
  return pte_present(e) && !is_zero_pfn(pte_pfn(e)) ? pfn_to_page(pte_pfn(e)) : nullptr;
}
bool on_unevictable_list(page *p) {
  list_head *head = &page_zone(p)->lruvec.lists[LRU_UNEVICTABLE];
  for (list_head *l = head->next; l != head; l = l->next)
    if (l == &p->lru) return true;
  return false;
}
}  // namespace

// Pages of a locked mapping carry the mlocked flag and sit on the
// unevictable list; munlock, a copy-on-write away from the locked page and
// unmapping bring them back and the counters follow.
SELFTEST(mm, locked_pages_are_unevictable_until_unlocked) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  mm_struct *child = nullptr;
  lru_add_drain_all_cpus();
  long mlock0 = global_page_state(NR_MLOCK), unev0 = global_page_state(NR_UNEVICTABLE);
  {
    mm_scope s(mm);
    constexpr unsigned long A = 0x10000000;
    EXPECT_EQ(mmap_anon(A, 0x4000, RW, MAP_PRIVATE | MAP_FIXED), (long)A);
    // Two pages are present before the lock, two are faulted in by it.
    EXPECT_TRUE(poke(A, 1));
    EXPECT_TRUE(poke(A + 0x1000, 2));
    EXPECT_EQ(sys_mlock(A, 0x4000), 0);
    lru_add_drain_all_cpus();
    for (unsigned long a = A; a < A + 0x4000; a += 0x1000) {
      page *p = page_at(mm, a);
      ASSERT_TRUE(p);
      EXPECT_TRUE(PageMlocked(p));
      EXPECT_TRUE(PageUnevictable(p) && PageLRU(p) && on_unevictable_list(p));
    }
    EXPECT_EQ(global_page_state(NR_MLOCK) - mlock0, 4);
    EXPECT_EQ(global_page_state(NR_UNEVICTABLE) - unev0, 4);
    page *first = page_at(mm, A);

    // munlock of the upper half returns those pages to the evictable lists.
    EXPECT_EQ(sys_munlock(A + 0x2000, 0x2000), 0);
    lru_add_drain_all_cpus();
    page *p2 = page_at(mm, A + 0x2000);
    EXPECT_FALSE(PageMlocked(p2));
    EXPECT_FALSE(PageUnevictable(p2));
    EXPECT_FALSE(on_unevictable_list(p2));
    EXPECT_TRUE(PageLRU(p2));
    EXPECT_EQ(global_page_state(NR_MLOCK) - mlock0, 2);
    EXPECT_EQ(global_page_state(NR_UNEVICTABLE) - unev0, 2);

    // A child shares page 0 unlocked; the parent's write copies it, and the
    // original, mapped only by the child now, is evictable again.
    child = dup_mm(current);
    ASSERT_TRUE(child);
    EXPECT_TRUE(poke(A, 3));
    lru_add_drain_all_cpus();
    page *copy = page_at(mm, A);
    ASSERT_TRUE(copy && copy != first);
    EXPECT_TRUE(PageMlocked(copy) && on_unevictable_list(copy));
    EXPECT_FALSE(PageMlocked(first));
    EXPECT_FALSE(on_unevictable_list(first));
    EXPECT_EQ(global_page_state(NR_MLOCK) - mlock0, 2);

    // Unmapping a locked range releases its pages' locked state.
    EXPECT_EQ(sys_munmap(A, 0x2000), 0);
    EXPECT_EQ(mm->locked_vm, 0ul);
    EXPECT_EQ(global_page_state(NR_MLOCK), mlock0);
    // mlockall and munlockall over what is left.
    EXPECT_EQ(sys_mlockall(1), 0);
    lru_add_drain_all_cpus();
    // Populating a writable private range breaks the sharing with the
    // child: the page is the parent's own copy now.
    p2 = page_at(mm, A + 0x2000);
    ASSERT_TRUE(p2);
    EXPECT_TRUE(PageMlocked(p2) && on_unevictable_list(p2));
    EXPECT_EQ(global_page_state(NR_MLOCK) - mlock0, 2);
    EXPECT_EQ(sys_munlockall(), 0);
    EXPECT_FALSE(PageMlocked(p2) || PageUnevictable(p2));
    EXPECT_EQ(global_page_state(NR_MLOCK), mlock0);
    // A locked mapping torn down with its address space leaves nothing.
    EXPECT_EQ(sys_mlock(A + 0x2000, 0x2000), 0);
    EXPECT_EQ(global_page_state(NR_MLOCK) - mlock0, 2);
  }
  mmput(child);
  mmput(mm);
  lru_add_drain_all_cpus();
  EXPECT_EQ(global_page_state(NR_MLOCK), mlock0);
  EXPECT_EQ(global_page_state(NR_UNEVICTABLE), unev0);
}

SELFTEST(mm, zero_page_then_copy_and_fork_copy_on_write) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  mm_struct *child = nullptr;
  {
    mm_scope s(mm);
    EXPECT_EQ(mmap_anon(0x10000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    // A read maps the zero page, read-only and uncounted.
    EXPECT_EQ(peek(0x10000000), 0u);
    pte_t e = pte_of(mm, 0x10000000);
    EXPECT_TRUE(is_zero_pfn(pte_pfn(e)));
    EXPECT_EQ(e & _PAGE_WRITE, 0u);
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
    // The first write gets a page of its own.
    EXPECT_TRUE(poke(0x10000000, 0x11));
    e = pte_of(mm, 0x10000000);
    EXPECT_FALSE(is_zero_pfn(pte_pfn(e)));
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1);
    EXPECT_TRUE(poke(0x10001000, 0x22));

    child = dup_mm(current);
    ASSERT_TRUE(child);
    // Both sides share the page read-only.
    EXPECT_EQ(pte_pfn(pte_of(child, 0x10000000)), pte_pfn(pte_of(mm, 0x10000000)));
    EXPECT_EQ(pte_of(mm, 0x10000000) & _PAGE_WRITE, 0u);
    EXPECT_EQ(pfn_to_page(pte_pfn(e))->_mapcount, 1);
    EXPECT_TRUE(poke(0x10000000, 0x33));
    EXPECT_NE(pte_pfn(pte_of(child, 0x10000000)), pte_pfn(pte_of(mm, 0x10000000)));
  }
  {
    mm_scope s(child);
    EXPECT_EQ(peek(0x10000000), 0x11u);
    EXPECT_TRUE(poke(0x10000000, 0x44));
    // The child is now the page's only user: it reuses it.
    EXPECT_EQ(pte_pfn(pte_of(child, 0x10001000)), pte_pfn(pte_of(mm, 0x10001000)));
  }
  {
    mm_scope s(mm);
    EXPECT_EQ(peek(0x10000000), 0x33u);
    EXPECT_EQ(peek(0x10001000), 0x22u);
  }
  mmput(child);
  {
    mm_scope s(mm);
    // The parent is now alone on the second page: reused, not copied.
    unsigned long pfn = pte_pfn(pte_of(mm, 0x10001000));
    EXPECT_TRUE(poke(0x10001000, 0x55));
    EXPECT_EQ(pte_pfn(pte_of(mm, 0x10001000)), pfn);
  }
  mmput(mm);
}

namespace {

// Stores to a0, then loads from a1; a2 != 0 writes below the stack.
UM_PROGRAM(mm_store_load, "sw $4, 0($5)\n nop\n lw $2, 0($6)\n nop\n" UM_EXIT);

struct fault_case {
  const char *what;
  unsigned long store_to, load_from;
  int sig, code;
};

}  // namespace

SELFTEST(mm, user_faults_signal_and_stacks_grow) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(mmap_anon(0x00400000, 0x1000, RW | PROT_EXEC, MAP_PRIVATE | MAP_FIXED), 0x00400000);
    EXPECT_EQ(copy_to_user(0x00400000, um_mm_store_load_start,
                           (u32)((um_mm_store_load_end - um_mm_store_load_start) * 4)),
              0u);
    EXPECT_EQ(mmap_anon(0x10000000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    EXPECT_EQ(mmap_anon(0x20000000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED), 0x20000000);
    // A stack: grows down on a fault below it, until the mapping below.
    EXPECT_EQ(mmap_anon(0x30010000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), 0x30010000);
    EXPECT_EQ(mmap_anon(0x30000000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED), 0x30000000);
  }
  static const fault_case cases[] = {
      {"plain", 0x20000000, 0x20000000, 0, 0},
      {"write to read-only", 0x10000000, 0x20000000, SIGSEGV, SEGV_ACCERR},
      {"read of unmapped", 0x20000000, 0x50000000, SIGSEGV, SEGV_MAPERR},
      {"below the stack", 0x3000f000, 0x3000e000, 0, 0},
      {"stack into the mapping below", 0x30001000, 0x20000000, SIGSEGV, SEGV_MAPERR},
  };
  for (const fault_case &c : cases) {
    um_setup su = {};
    su.regs[4] = 0x77;
    su.regs[5] = (u32)c.store_to;
    su.regs[6] = (u32)c.load_from;
    su.regs[29] = 0x20000800;
    um_result r = um_run_mm(mm, 0x00400000, &su);
    if (!c.sig) {
      if (!um_exited(r)) printk("# %s\n", c.what);
      ASSERT_EXITED(r);
      EXPECT_EQ(r.regs.regs[2], c.load_from == c.store_to ? 0x77u : 0u);
    } else {
      EXPECT_EQ((int)r.how, (int)um_end::signalled);
      EXPECT_EQ(r.sig, c.sig);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.addr, (u32)(c.sig && c.code == SEGV_ACCERR ? c.store_to
                              : c.store_to == 0x30001000     ? c.store_to
                                                             : c.load_from));
    }
  }
  // The stack grew to cover the page below the fault too (its guard).
  EXPECT_TRUE(find_vma(mm, 0x3000e000)->vm_start <= 0x3000e000ul);
  // Growth stops at the stack limit: a store beyond it is a SIGSEGV.
  rlimit saved = current->signal->rlim[RLIMIT_STACK];
  current->signal->rlim[RLIMIT_STACK].rlim_cur = 0x6000;
  um_setup su = {};
  su.regs[5] = 0x30008000;
  su.regs[6] = 0x20000000;
  su.regs[29] = 0x20000800;
  um_result r = um_run_mm(mm, 0x00400000, &su);
  EXPECT_EQ((int)r.how, (int)um_end::signalled);
  EXPECT_EQ(r.sig, SIGSEGV);
  EXPECT_EQ(r.addr, 0x30008000u);
  current->signal->rlim[RLIMIT_STACK] = saved;
  mmput(mm);
}

namespace {

// mmap2(0, 0x2000, RW, private|anonymous, -1, 0) with the last two
// arguments on the stack; a store and load in the new mapping; munmap of
// its first page; then a load there, which faults. s0: the address, s1:
// the loaded word, s2: the munmap result.
UM_PROGRAM(mm_calls,
           "li $8, -1\n sw $8, 16($29)\n sw $0, 20($29)\n"
           "li $4, 0\n li $5, 0x2000\n li $6, 3\n li $7, 0x802\n li $2, 4210\n syscall\n"
           "move $16, $2\n li $8, 0x5a5a\n sw $8, 4100($16)\n lw $17, 4100($16)\n"
           "move $4, $16\n li $5, 0x1000\n li $2, 4091\n syscall\n move $18, $2\n"
           "lw $19, 0($16)\n" UM_EXIT);

// fork; the child reads the shared word, writes its own value and exits
// with 7 when it saw the parent's value and then its own; the parent
// writes its value, waits and keeps the status in s1 and its word in s2.
UM_PROGRAM(mm_fork,
           "move $19, $4\n li $2, 4002\n syscall\n bnez $2, 1f\n nop\n"
           "lw $8, 0($19)\n li $9, 0x22\n sw $9, 0($19)\n lw $10, 0($19)\n li $4, 1\n"
           "li $11, 0x11\n bne $8, $11, 2f\n nop\n bne $10, $9, 2f\n nop\n li $4, 7\n"
           "2: li $2, 4001\n syscall\n"
           "1: move $16, $2\n li $9, 0x33\n sw $9, 0($19)\n"
           "move $4, $16\n addiu $5, $29, 8\n li $6, 0\n li $2, 4007\n syscall\n"
           "lw $17, 8($29)\n lw $18, 0($19)\n" UM_EXIT);

// Touches a1 pages from a0 on, one store each.
UM_PROGRAM(mm_touch, "1: sw $0, 0($4)\n addiu $5, $5, -1\n bnez $5, 1b\n addiu $4, $4, 4096\n" UM_EXIT);
// The same with one load each.
UM_PROGRAM(mm_peek, "1: lw $8, 0($4)\n addiu $5, $5, -1\n bnez $5, 1b\n addiu $4, $4, 4096\n" UM_EXIT);

// An address space with a code page at 0x00400000 holding `code` and a
// stack page below 0x20001000.
mm_struct *program_mm(const u32 *start, const u32 *end) {
  mm_struct *mm = mm_create();
  if (!mm) return nullptr;
  mm_scope s(mm);
  mm->get_unmapped_area = arch_get_unmapped_area;
  mm->mmap_base = 0x2aaab000;
  if (mmap_anon(0x00400000, 0x1000, RW | PROT_EXEC, MAP_PRIVATE | MAP_FIXED) != 0x00400000 ||
      mmap_anon(0x20000000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED) != 0x20000000 ||
      copy_to_user(0x00400000, start, (u32)((end - start) * 4))) {
    mmput(mm);
    return nullptr;
  }
  return mm;
}

um_setup stack_setup(u32 a0 = 0, u32 a1 = 0) {
  um_setup su = {};
  su.regs[4] = a0;
  su.regs[5] = a1;
  su.regs[29] = 0x20000800;
  return su;
}

}  // namespace

SELFTEST(mm, user_program_maps_and_unmaps) {
  mm_struct *mm = program_mm(UM_CODE(mm_calls));
  ASSERT_TRUE(mm);
  um_setup su = stack_setup();
  um_result r = um_run_mm(mm, 0x00400000, &su);
  // The load from the unmapped first page ends the run.
  EXPECT_EQ((int)r.how, (int)um_end::signalled);
  EXPECT_EQ(r.sig, SIGSEGV);
  EXPECT_EQ(r.code, SEGV_MAPERR);
  u32 addr = r.regs.regs[16];
  EXPECT_EQ(addr, 0x2aaab000u);
  EXPECT_EQ(r.addr, addr);
  EXPECT_EQ(r.regs.regs[17], 0x5a5au);
  EXPECT_EQ(r.regs.regs[18], 0u);
  EXPECT_EQ(find_vma(mm, addr)->vm_start, (unsigned long)addr + 0x1000);
  mmput(mm);
}

SELFTEST(mm, user_fork_copies_on_write_on_both_sides) {
  mm_struct *mm = program_mm(UM_CODE(mm_fork));
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(mmap_anon(0x10000000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    EXPECT_TRUE(poke(0x10000000, 0x11));
  }
  um_setup su = stack_setup(0x10000000);
  um_result r = um_run_mm(mm, 0x00400000, &su);
  ASSERT_EXITED(r);
  EXPECT_TRUE((int)r.regs.regs[16] > 0);
  EXPECT_EQ(r.regs.regs[17], 7u << 8);  // the child saw 0x11, then its own 0x22
  EXPECT_EQ(r.regs.regs[18], 0x33u);    // the parent kept its own write
  mmput(mm);
}

namespace {

// Instructions per fault of the program at 0x00400000 over n pages from
// 0x10000000: its first run, which faults on each page, less its second.
u32 instructions_per_fault(mm_struct *mm, u32 n, um_result r[2]) {
  um_setup su = stack_setup(0x10000000, n);
  selftest_bench_begin();
  u32 t0 = read_c0_count();
  r[0] = um_run_mm(mm, 0x00400000, &su);
  u32 t1 = read_c0_count();
  selftest_bench_end();
  u32 t2 = read_c0_count();
  r[1] = um_run_mm(mm, 0x00400000, &su);
  u32 t3 = read_c0_count();
  return ((t1 - t0) - (t3 - t2)) * 2 / n;
}

}  // namespace

// The cost of one first-touch fault on an anonymous page, from the
// exception to the return to user: touching fresh pages minus touching
// the same pages again.
SELFTEST(vm_bench, page_fault_anon) {
  constexpr u32 N = 64;
  mm_struct *mm = program_mm(UM_CODE(mm_touch));
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(mmap_anon(0x10000000, N * 4096, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
  }
  um_result r[2];
  u32 per_fault = instructions_per_fault(mm, N, r);
  ASSERT_EXITED(r[0]);
  ASSERT_EXITED(r[1]);
  printk("page_fault_anon %u instructions\n", per_fault);
  EXPECT_TRUE(per_fault > 0);
  mmput(mm);
}

namespace {

// Sends n pages of mm from addr out as reclaim would: into the swap cache,
// unmapped to swap entries, written, and dropped from memory. The number
// sent.
int swap_out_pages(mm_struct *mm, unsigned long addr, u32 n) {
  int out = 0;
  for (u32 i = 0; i < n; i++) {
    page *p = pfn_to_page(pte_pfn(pte_of(mm, addr + i * 4096)));
    get_page(p);
    lock_page(p);
    if (swapcache_add_new(p) && page_unmap_all(p, (unmap_flags)(TTU_IGNORE_ACCESS | TTU_IGNORE_MLOCK)) == SWAP_SUCCESS) {
      writeback_request wbc = {};
      wbc.sync_mode = WB_SYNC_ALL;
      (void)clear_page_dirty_for_io(p);
      (void)swap_writepage(p, &wbc);
      wait_on_page_writeback(p);
      lock_page(p);
      if (PageSwapCache(p)) swapcache_delete(p);
      out++;
    }
    unlock_page(p);
    user_page_release(p);
  }
  return out;
}

// The use count of the slot addr's entry names (the cache bit, which
// readahead may have set, left out).
u8 slot_uses(mm_struct *mm, unsigned long addr) {
  pte_t e = pte_of(mm, addr);
  if (!e || pte_present(e)) return 0xff;
  swap_entry s = pte_to_swp_entry(e);
  return swap_areas[swp_type(s)]->swap_map[swp_offset(s)] & ~SWAP_HAS_CACHE;
}

}  // namespace

// Swap entries through fork, a fault, exit, unmap and swapoff: each
// holder counts once in its slot, and swapoff brings the contents back.
SELFTEST(mm, swap_entries_through_fork_unmap_and_swapoff) {
  constexpr u32 N = 8;
  constexpr unsigned long A = 0x10000000;
  swap_test_disk d(2048);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  swap_info *si = d.area();
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(mmap_anon(A, N * 4096, RW, MAP_PRIVATE | MAP_FIXED), (long)A);
    for (u32 i = 0; i < N; i++) EXPECT_TRUE(poke(A + i * 4096, 0x5a5a0000 | i));
    EXPECT_EQ(swap_out_pages(mm, A, N), (int)N);
    EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), (long)N);
    EXPECT_EQ(slot_uses(mm, A), 1);
    {
      // Swapped out and dropped from the swap cache: not resident.
      kernel_buffers kb;
      u8 vec[N];
      EXPECT_EQ(sys_mincore(A, N * 4096, U(vec)), 0l);
      u32 resident = 0;
      for (u8 v : vec) resident += v & 1;
      EXPECT_EQ(resident, 0u);
      // Read back into the swap cache, the second page is resident again.
      page *c = swapcache_read_async(pte_to_swp_entry(pte_of(mm, A + 4096)), GFP_HIGHUSER_MOVABLE, nullptr, 0);
      ASSERT_TRUE(c);
      wait_on_page_locked(c);
      EXPECT_EQ(sys_mincore(A, 2 * 4096, U(vec)), 0l);
      EXPECT_TRUE(vec[0] == 0 && vec[1] == 1);
      lock_page(c);
      if (PageSwapCache(c)) swapcache_delete(c);
      unlock_page(c);
      put_page(c);
    }
    EXPECT_EQ(si->inuse_pages, N);
    mm_struct *child = dup_mm(current);
    ASSERT_TRUE(child);
    EXPECT_EQ(get_mm_counter(child, MM_SWAPENTS), (long)N);
    EXPECT_EQ(slot_uses(mm, A + 4096), 2);
    // The parent's fault takes its entry's use; the page stays cached for
    // the child's entry.
    EXPECT_EQ(peek(A), 0x5a5a0000u);
    EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), (long)N - 1);
    EXPECT_EQ(slot_uses(child, A), 1);
    mmput(child);
    EXPECT_EQ(slot_uses(mm, A + 4096), 1);
    // Unmapping drops the entries of the last two pages.
    EXPECT_EQ(vm_munmap(A + (N - 2) * 4096, 2 * 4096), 0);
    EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), (long)N - 3);
    EXPECT_EQ(si->inuse_pages, N - 2);  // five entries and the cached page's slot
    EXPECT_EQ(d.swapoff(), 0l);
    EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), 0l);
    u32 good = 0;
    for (u32 i = 0; i < N - 2; i++) good += peek(A + i * 4096) == (0x5a5a0000 | i);
    EXPECT_EQ(good, N - 2);
  }
  mmput(mm);
}

// The cost of one fault on an anonymous page swapped out to the RAM test
// disk, from the exception to the return to user (readahead included):
// touching the swapped pages minus touching them again once present.
SELFTEST(vm_bench, swap_fault_in) {
  constexpr u32 N = 64;
  swap_test_disk d(2048);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  mm_struct *mm = program_mm(UM_CODE(mm_touch));
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(mmap_anon(0x10000000, N * 4096, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
  }
  um_setup su = stack_setup(0x10000000, N);
  um_result r[3];
  r[0] = um_run_mm(mm, 0x00400000, &su);
  ASSERT_EXITED(r[0]);
  long anon = get_mm_counter(mm, MM_ANONPAGES);
  int out = swap_out_pages(mm, 0x10000000, N);
  EXPECT_EQ(out, (int)N);
  EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), (long)N);
  selftest_bench_begin();
  u32 t0 = read_c0_count();
  r[1] = um_run_mm(mm, 0x00400000, &su);
  u32 t1 = read_c0_count();
  selftest_bench_end();
  u32 t2 = read_c0_count();
  r[2] = um_run_mm(mm, 0x00400000, &su);
  u32 t3 = read_c0_count();
  ASSERT_EXITED(r[1]);
  ASSERT_EXITED(r[2]);
  EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), 0l);
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), anon);
  u32 per_fault = ((t1 - t0) - (t3 - t2)) * 2 / N;
  printk("swap_fault_in %u instructions\n", per_fault);
  EXPECT_TRUE(per_fault > 0);
  mmput(mm);
}

// The cost of one read fault on a file page already in the page cache,
// without fault-around: reading fresh mappings of a cached file minus
// reading them again.
SELFTEST(vm_bench, page_fault_file) {
  constexpr u32 N = 64;
  file *f = filp_open("/vm_bench_file", O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_TRUE(!IS_ERR(f));
  const char *zeros = (const char *)page_address(pfn_to_page(zero_pfn));
  loff_t pos = 0;
  for (u32 i = 0; i < N; i++) EXPECT_EQ(__kernel_write(f, zeros, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
  mm_struct *mm = program_mm(UM_CODE(mm_peek));
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(vm_mmap(f, 0x10000000, N * 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), 0x10000000ul);
  }
  unsigned long saved_around = fault_around_bytes;
  fault_around_bytes = 4096;
  um_result r[2];
  u32 per_fault = instructions_per_fault(mm, N, r);
  fault_around_bytes = saved_around;
  ASSERT_EXITED(r[0]);
  ASSERT_EXITED(r[1]);
  printk("page_fault_file %u instructions\n", per_fault);
  EXPECT_TRUE(per_fault > 0);
  EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), (long)N);
  mmput(mm);
  fput(f);
  {
    kernel_buffers kb;
    EXPECT_EQ(sys_unlink((u32)(uintptr_t)"/vm_bench_file"), 0);
  }
}

// A shared file page written through a mapping: write-protecting it for
// write-out (page_mkclean, through the file's tree of mappings) reports the
// dirty entry, and the next store faults and dirties the page again.
SELFTEST(mm, shared_file_pages_clean_and_dirty_again) {
  file *f = filp_open("/mm_shared_file", O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_TRUE(!IS_ERR(f));
  const char *zeros = (const char *)page_address(pfn_to_page(zero_pfn));
  loff_t pos = 0;
  EXPECT_EQ(__kernel_write(f, zeros, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(vm_mmap(f, 0x10000000, PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED, 0), 0x10000000ul);
    EXPECT_TRUE(poke(0x10000000, 0x1234));
    page *p = find_get_page(f->f_mapping, 0);
    ASSERT_TRUE(p);
    EXPECT_TRUE(PageDirty(p));
    EXPECT_TRUE(pte_of(mm, 0x10000000) & _PAGE_WRITE);
    page_flag_clear(p, PG_dirty);
    lock_page(p);
    EXPECT_EQ(page_mkclean(p), 1);
    EXPECT_EQ(page_mkclean(p), 0);
    unlock_page(p);
    EXPECT_EQ(pte_of(mm, 0x10000000) & _PAGE_WRITE, 0u);
    EXPECT_EQ(peek(0x10000000), 0x1234u);  // reading needs no fault
    EXPECT_FALSE(PageDirty(p));
    EXPECT_TRUE(poke(0x10000004, 0x5678));
    EXPECT_TRUE(PageDirty(p));
    EXPECT_TRUE(pte_of(mm, 0x10000000) & _PAGE_WRITE);
    EXPECT_EQ(((u32 *)page_address(p))[1], 0x5678u);
    page_cache_release(p);
  }
  mmput(mm);
  u32 word = 0;
  EXPECT_EQ(kernel_read(f, 0, &word, 4), 4);
  EXPECT_EQ(word, 0x1234u);
  fput(f);
  {
    kernel_buffers kb;
    EXPECT_EQ(sys_unlink((u32)(uintptr_t)"/mm_shared_file"), 0);
  }
}

// A fork of a process with 1 MiB of touched anonymous memory, the child's
// exit and the parent's wait, less the same program's run without them.
SELFTEST(vm_bench, fork_exit_wait) {
  // The child copies the parent's page tables and touched pages' mappings:
  // a small board late in a full run may not hold them.
  if (global_page_state(NR_FREE_PAGES) < 1024) SELFTEST_SKIP("needs 4 MiB free for the fork");
  mm_struct *mm = program_mm(UM_CODE(mm_fork));
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(mmap_anon(0x10000000, 1u << 20, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    for (u32 a = 0x10000000; a < 0x10100000; a += 4096) EXPECT_TRUE(poke(a, 0x11));
  }
  mm_struct *idle = program_mm(UM_CODE(mm_touch));
  ASSERT_TRUE(idle);
  um_setup su = stack_setup(0x10000000);
  um_setup su_idle = stack_setup(0x20000000, 1);
  u32 t0 = read_c0_count();
  um_result r = um_run_mm(mm, 0x00400000, &su);
  u32 t1 = read_c0_count();
  um_result base = um_run_mm(idle, 0x00400000, &su_idle);
  u32 t2 = read_c0_count();
  ASSERT_EXITED(r);
  ASSERT_EXITED(base);
  EXPECT_EQ(r.regs.regs[17], 7u << 8);
  u32 cost = ((t1 - t0) - (t2 - t1)) * 2;
  printk("fork_exit_wait %u instructions\n", cost);
  EXPECT_TRUE(cost > 0);
  mmput(idle);
  mmput(mm);
}

namespace {
int count_slots(pte_t *slot, page *, unsigned long, void *data) {
  if (pte_none(*slot)) ++*(int *)data;
  return 0;
}
}  // namespace

SELFTEST(mm, driver_pages_frames_and_remote_access) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  u32 *kbuf = (u32 *)vmalloc_user(2 * PAGE_SIZE);
  ASSERT_TRUE(kbuf);
  kbuf[0] = 0xabcd0001;
  kbuf[1024] = 0xabcd0002;
  {
    mm_scope s(mm);
    // vmalloc memory shown to user space.
    EXPECT_EQ(mmap_anon(0x10000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    vm_area_struct *m = find_vma(mm, 0x10000000);
    EXPECT_EQ(remap_vmalloc_range(m, kbuf, 0), 0);
    EXPECT_EQ(peek(0x10000000), 0xabcd0001u);
    EXPECT_EQ(peek(0x10001000), 0xabcd0002u);
    EXPECT_EQ(m->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP | VM_MIXEDMAP),
              VM_DONTEXPAND | VM_DONTDUMP | VM_MIXEDMAP);
    EXPECT_EQ(remap_vmalloc_range(m, kbuf, 1), -EINVAL);  // runs past the area
    EXPECT_EQ(vm_insert_page(m, 0x10000000, vmalloc_to_page(kbuf)), -EBUSY);
    EXPECT_EQ(vm_insert_page(m, 0x10002000, vmalloc_to_page(kbuf)), -EFAULT);
    EXPECT_EQ(page_get_mapping(vmalloc_to_page(kbuf)), (address_space *)nullptr);

    // An anonymous page is refused.
    EXPECT_EQ(mmap_anon(0x20000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x20000000);
    EXPECT_TRUE(poke(0x20000000, 9));
    page *anon = pfn_to_page(pte_pfn(pte_of(mm, 0x20000000)));
    EXPECT_EQ(page_get_mapping(anon), (address_space *)nullptr);
    EXPECT_EQ(vm_insert_page(find_vma(mm, 0x20000000), 0x20001000, anon), -EINVAL);

    // Raw frames: a private writable mapping only whole; its frames are
    // found again by follow_pfn and by the frame vectors.
    EXPECT_EQ(mmap_anon(0x30000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x30000000);
    vm_area_struct *r = find_vma(mm, 0x30000000);
    unsigned long pfn = page_to_pfn(vmalloc_to_page(kbuf));
    EXPECT_EQ(remap_pfn_range(r, 0x30001000, pfn, PAGE_SIZE, r->vm_page_prot), -EINVAL);
    EXPECT_EQ(mmap_anon(0x31000000, 0x2000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x31000000);
    r = find_vma(mm, 0x31000000);
    EXPECT_EQ(remap_pfn_range(r, 0x31000000, 0x1000, 0x2000, r->vm_page_prot), 0);
    unsigned long got = 0;
    EXPECT_EQ(follow_pfn(r, 0x31001000, &got), 0);
    EXPECT_EQ(got, 0x1001ul);
    EXPECT_EQ(follow_pfn(find_vma(mm, 0x20000000), 0x20000000, &got), -EINVAL);
    frame_vector *vec = frame_vector_create(4);
    ASSERT_TRUE(vec);
    EXPECT_EQ(get_vaddr_frames(0x31000000, 4, false, false, vec), 2);
    EXPECT_TRUE(vec->is_pfns);
    EXPECT_EQ(((unsigned long *)vec->ptrs)[1], 0x1001ul);
    put_vaddr_frames(vec);
    int before = page_count(anon);
    EXPECT_EQ(get_vaddr_frames(0x20000000, 1, true, false, vec), 1);
    EXPECT_EQ(page_count(anon), before + 1);
    put_vaddr_frames(vec);
    EXPECT_EQ(page_count(anon), before);
    EXPECT_EQ(vec->nr_frames, 0u);
    frame_vector_destroy(vec);
    EXPECT_EQ(get_vaddr_frames(0x50000000, 1, false, false, vec = frame_vector_create(1)), -EFAULT);
    frame_vector_destroy(vec);

    // The lock-free pin stops at the first page not present.
    page *pages[2];
    EXPECT_EQ(__get_user_pages_fast(0x20000000, 2, 1, pages), 1);
    EXPECT_EQ(pages[0], anon);
    user_page_release(pages[0]);
    EXPECT_EQ(get_user_pages_fast(0x20001000, 1, 1, pages), 1);
    user_page_release(pages[0]);

    int empty = 0;
    EXPECT_EQ(apply_to_page_range(mm, 0x20000000, 0x2000, count_slots, &empty), 0);
    EXPECT_EQ(empty, 0);
  }
  // Another address space's memory, through pinned pages.
  mm_struct *other = mm_create();
  ASSERT_TRUE(other);
  {
    mm_scope s(other);
    EXPECT_EQ(mmap_anon(0x10000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
  }
  const char msg[] = "across the page";
  EXPECT_EQ(mm_access_remote(other, 0x10000ff8, (void *)msg, sizeof msg, 1), (int)sizeof msg);
  char back[sizeof msg] = {};
  EXPECT_EQ(mm_access_remote(other, 0x10000ff8, back, sizeof back, 0), (int)sizeof back);
  EXPECT_STREQ(back, msg);
  EXPECT_EQ(mm_access_remote(other, 0x10001ffc, back, 8, 0), 4);
  // Kernel threads have no address space to lend.
  EXPECT_EQ(get_task_mm(current), (mm_struct *)nullptr);
  mmput(other);
  mmput(mm);
  vfree(kbuf);
}

SELFTEST(mm, kernel_stack_accounting) {
  void *stack = (void *)__get_free_pages(GFP_KERNEL, 1);
  ASSERT_TRUE(stack);
  long before = global_page_state(NR_KERNEL_STACK);
  kernel_stack_account(stack, 1);
  EXPECT_EQ(global_page_state(NR_KERNEL_STACK), before + 1);
  kernel_stack_account(stack, -1);
  EXPECT_EQ(global_page_state(NR_KERNEL_STACK), before);
  free_pages((unsigned long)stack, 1);
}

namespace {
int count_visit(page *, vm_area_struct *, unsigned long, void *arg) {
  ++*(int *)arg;
  return SWAP_AGAIN;
}
}  // namespace

SELFTEST(mm, reverse_map_follows_forks) {
  mm_struct *parent = mm_create();
  ASSERT_TRUE(parent);
  mm_struct *child = nullptr, *grandchild = nullptr;
  page *shared = nullptr;
  anon_vma *root = nullptr;
  {
    mm_scope s(parent);
    EXPECT_EQ(mmap_anon(0x10000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    EXPECT_TRUE(poke(0x10000000, 1));
    EXPECT_TRUE(poke(0x10001000, 2));
    vm_area_struct *m = find_vma(parent, 0x10000000);
    root = m->anon_vma;
    ASSERT_TRUE(root);
    EXPECT_EQ(root->root, root);
    shared = pfn_to_page(pte_pfn(pte_of(parent, 0x10000000)));
    EXPECT_EQ(page_anon_vma(shared), root);
    EXPECT_EQ(shared->index, 0x10000ul);
    child = dup_mm(current);
    ASSERT_TRUE(child);
  }
  vm_area_struct *cm = find_vma(child, 0x10000000);
  ASSERT_TRUE(cm->anon_vma);
  EXPECT_NE(cm->anon_vma, root);
  EXPECT_EQ(cm->anon_vma->root, root);
  EXPECT_EQ(page_mapcount(shared), 2);
  {
    mm_scope s(child);
    EXPECT_TRUE(poke(0x10000000, 3));
  }
  // The child's copy belongs to its own anon_vma; the parent's page is
  // still found through both mappings, and the child's has no entry for it.
  page *copy = pfn_to_page(pte_pfn(pte_of(child, 0x10000000)));
  EXPECT_EQ(page_anon_vma(copy), cm->anon_vma);
  EXPECT_EQ(page_mapcount(shared), 1);
  int visits = 0;
  rmap_walk_ctl ctl = {.arg = &visits, .rmap_one = count_visit};
  EXPECT_EQ(rmap_walk_page(shared, &ctl), (int)SWAP_AGAIN);
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(page_address_in_mapping(shared, cm), 0x10000000l);
  // Recently used: unmapping fails and leaves the entry.
  {
    mm_scope s(parent);
    EXPECT_EQ(peek(0x10000000), 1u);
  }
  *pte_offset(parent, 0x10000000) |= _PAGE_ACCESSED;
  EXPECT_EQ(page_unmap_all(shared, TTU_UNMAP), (int)SWAP_FAIL);
  EXPECT_TRUE(pte_present(pte_of(parent, 0x10000000)));
  // A locked mapping is reported by the reference count.
  unsigned long flags = 0;
  find_vma(parent, 0x10000000)->vm_flags |= VM_LOCKED;
  EXPECT_EQ(page_count_references(shared, 0, nullptr, &flags), 0);
  EXPECT_EQ(flags & VM_LOCKED, VM_LOCKED);
  // Reclaim holds the page lock here; the locked mapping marks the page
  // locked in memory.
  lock_page(shared);
  EXPECT_EQ(page_unmap_all(shared, TTU_UNMAP), (int)SWAP_MLOCK);
  unlock_page(shared);
  EXPECT_TRUE(PageMlocked(shared));
  find_vma(parent, 0x10000000)->vm_flags &= ~VM_LOCKED;

  // Three generations: once the child is gone its anon_vma serves only the
  // grandchild (degree 1), and the grandchild's own fork reuses it.
  anon_vma *cav = cm->anon_vma;
  mmput(parent);
  {
    mm_scope s(child);
    grandchild = dup_mm(current);
    ASSERT_TRUE(grandchild);
  }
  mmput(child);
  EXPECT_EQ(cav->degree, 1u);
  mm_struct *great = nullptr;
  {
    mm_scope s(grandchild);
    great = dup_mm(current);
    ASSERT_TRUE(great);
  }
  EXPECT_EQ(find_vma(great, 0x10000000)->anon_vma, cav);
  {
    mm_scope s(great);
    EXPECT_EQ(peek(0x10000000), 3u);
    EXPECT_EQ(peek(0x10001000), 2u);
  }
  mmput(great);
  mmput(grandchild);
}

namespace {
// Loads from a0 into v0.
UM_PROGRAM(mm_load, "lw $2, 0($4)\n nop\n" UM_EXIT);
}  // namespace

SELFTEST(mm, special_mappings_and_layout) {
  mm_struct *mm = program_mm(UM_CODE(mm_load));
  ASSERT_TRUE(mm);
  page *pg = alloc_page(gfp_kernel | gfp_zero);
  ASSERT_TRUE(pg);
  ((u32 *)page_address(pg))[1] = 0x7654321;
  page *pages[] = {pg, nullptr};
  static const special_mapping_desc desc = {"[vdso]", nullptr};
  special_mapping_desc d = desc;
  d.pages = pages;
  {
    mm_scope s(mm);
    vm_area_struct *m = special_mapping_install(mm, 0x60000000, 0x2000, VM_READ | VM_MAYREAD, &d);
    ASSERT_TRUE(!IS_ERR(m));
    EXPECT_EQ(m->vm_ops->name(m), d.name);
    EXPECT_EQ(m->vm_flags & VM_DONTEXPAND, VM_DONTEXPAND);
    // Overlaps are refused, and special mappings never merge.
    EXPECT_EQ(PTR_ERR(special_mapping_install(mm, 0x60001000, 0x1000, VM_READ, &d)), -ENOMEM);
  }
  struct load_case {
    u32 addr;
    um_end how;
    int sig;
    u32 v0;
  };
  static const load_case cases[] = {
      {0x60000004, um_end::exited, 0, 0x7654321},
      {0x60001000, um_end::signalled, SIGBUS, 0},  // past the page array
  };
  for (const load_case &c : cases) {
    um_setup su = stack_setup(c.addr);
    um_result r = um_run_mm(mm, 0x00400000, &su);
    EXPECT_EQ((int)r.how, (int)c.how);
    if (c.sig)
      EXPECT_EQ(r.sig, c.sig);
    else
      EXPECT_EQ(r.regs.regs[2], c.v0);
  }
  EXPECT_EQ(page_count(pg), 2);  // the page array's and the mapping's
  EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 1);

  // Layouts: bottom-up with an unlimited stack, else top-down below the
  // stack gap; the heap start moves up by less than 8 MiB.
  rlimit saved = current->signal->rlim[RLIMIT_STACK];
  current->signal->rlim[RLIMIT_STACK].rlim_cur = RLIM_INFINITY;
  mips_mmap_choose_layout(mm);
  EXPECT_EQ(mm->mmap_base, 0x2aaab000ul);
  EXPECT_EQ(mm->get_unmapped_area, arch_get_unmapped_area);
  current->signal->rlim[RLIMIT_STACK].rlim_cur = 8ul << 20;
  mips_mmap_choose_layout(mm);
  EXPECT_EQ(mm->mmap_base, 0x80000000ul - (128ul << 20));
  EXPECT_EQ(mm->get_unmapped_area, arch_get_unmapped_area_topdown);
  current->signal->rlim[RLIMIT_STACK] = saved;
  mm->brk = 0x00801234;
  for (int i = 0; i < 8; i++) {
    unsigned long b = mips_brk_randomize(mm);
    EXPECT_TRUE(b >= mm->brk && b < mm->brk + (0x800ul << 12) + PAGE_SIZE && !(b & ~PAGE_MASK));
  }
  mmput(mm);
  __free_pages(pg, 0);
}

SELFTEST(mm, populate_sync_and_file_page_calls) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    // MAP_POPULATE faults the pages in at once, MAP_LOCKED too.
    EXPECT_EQ(mmap_anon(0x10000000, 0x3000, RW, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE), 0x10000000);
    EXPECT_TRUE(pte_present(pte_of(mm, 0x10002000)));
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 3);
    EXPECT_EQ(mmap_anon(0x20000000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED | MAP_LOCKED), 0x20000000);
    EXPECT_TRUE(pte_present(pte_of(mm, 0x20000000)));
    EXPECT_EQ(mm->locked_vm, 1ul);
    // msync of anonymous memory has nothing to write; a locked range may
    // not be invalidated.
    EXPECT_EQ(sys_msync(0x10000000, 0x3000, 4), 0);
    EXPECT_EQ(sys_msync(0x20000000, 0x1000, 2), -EBUSY);
    // remap_file_pages is only for shared file mappings.
    EXPECT_EQ(sys_remap_file_pages(0x10000000, 0x1000, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_remap_file_pages(0x10000000, 0x1000, 1, 0, 0), -EINVAL);
    // vm_mmap and vm_brk, the loader's forms.
    EXPECT_EQ(vm_mmap(nullptr, 0x30000000, 0x1000, RW, ANON | MAP_FIXED, 100), (unsigned long)-EINVAL);
    EXPECT_EQ(vm_mmap(nullptr, 0x30000000, 0x1000, RW, ANON | MAP_FIXED, 0), 0x30000000ul);
    EXPECT_EQ(vm_brk(0x00800000, 0x1800), 0x00800000ul);
    EXPECT_EQ(find_vma(mm, 0x00800000)->vm_end, 0x00802000ul);
  }
  mmput(mm);
}

namespace {

// A stand-in for a file's page cache: four pages behind a mapping's
// operations, as the file layer will provide them.
struct test_object {
  page *pages[4];
  int mkwrite_calls;
};

int object_fault(vm_area_struct *m, vm_fault_request *req) {
  test_object *o = (test_object *)m->vm_private_data;
  if (req->pgoff >= 4) return VM_FAULT_SIGBUS;
  get_page(o->pages[req->pgoff]);
  req->result_page = o->pages[req->pgoff];
  return 0;
}

void object_map_pages(vm_area_struct *m, vm_fault_request *req) {
  test_object *o = (test_object *)m->vm_private_data;
  unsigned long addr = req->address;
  pte_t *slot = req->pte;
  for (unsigned long pg = req->pgoff; pg <= req->max_pgoff && pg < 4; pg++, slot++, addr += PAGE_SIZE) {
    if (!pte_none(*slot)) continue;
    get_page(o->pages[pg]);
    fault_install_pte(m, addr, o->pages[pg], slot, false, false);
  }
}

int object_mkwrite(vm_area_struct *m, vm_fault_request *) {
  ((test_object *)m->vm_private_data)->mkwrite_calls++;
  return 0;
}

constinit const vm_ops object_ops = {
    .fault = object_fault, .map_pages = object_map_pages, .page_mkwrite = object_mkwrite};

}  // namespace

SELFTEST(mm, faults_through_mapping_operations) {
  test_object o = {};
  for (u32 i = 0; i < 4; i++) {
    o.pages[i] = alloc_page(gfp_kernel | gfp_zero);
    ASSERT_TRUE(o.pages[i]);
    o.pages[i]->mapping = (address_space *)&o;  // owned by the object
    o.pages[i]->index = i;
    ((u32 *)page_address(o.pages[i]))[0] = 0x100 + i;
  }
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  unsigned long saved_around = fault_around_bytes;
  {
    mm_scope s(mm);
    constexpr unsigned long PRIV = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    constexpr unsigned long SHARED = PRIV | VM_SHARED | VM_MAYSHARE;
    vm_area_struct *pm = special_mapping_create(mm, 0x10000000, 0x4000, PRIV, &o, &object_ops);
    vm_area_struct *sm = special_mapping_create(mm, 0x20000000, 0x4000, SHARED, &o, &object_ops);
    ASSERT_TRUE(!IS_ERR(pm) && !IS_ERR(sm));
    // As a file mapping gets it: writes are announced to page_mkwrite.
    vma_set_page_prot(sm);
    EXPECT_EQ(sm->vm_page_prot & _PAGE_WRITE, 0u);
    // A read maps the object's page, and fault-around its neighbours.
    EXPECT_EQ(peek(0x10000000), 0x100u);
    EXPECT_EQ(pte_pfn(pte_of(mm, 0x10000000)), page_to_pfn(o.pages[0]));
    EXPECT_EQ(pte_pfn(pte_of(mm, 0x10003000)), page_to_pfn(o.pages[3]));
    EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 4);
    // A private write gets a copy; the object stays as it was.
    EXPECT_TRUE(poke(0x10001000, 0x55));
    EXPECT_NE(pte_pfn(pte_of(mm, 0x10001000)), page_to_pfn(o.pages[1]));
    EXPECT_EQ(((u32 *)page_address(o.pages[1]))[0], 0x101u);
    EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 3);
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1);
    EXPECT_TRUE(poke(0x10002004, 0x66));  // a write fault on a fresh slot: the copy fault
    EXPECT_EQ(((u32 *)page_address(o.pages[2]))[1], 0u);
    // A shared write goes to the object's page, after page_mkwrite.
    fault_around_bytes = 4096;
    EXPECT_TRUE(poke(0x20002000, 0x77));
    EXPECT_EQ(((u32 *)page_address(o.pages[2]))[0], 0x77u);
    EXPECT_EQ(o.mkwrite_calls, 1);
    EXPECT_TRUE(page_flag_test(o.pages[2], PG_dirty));
    // Without fault-around a read maps just its own page.
    EXPECT_EQ(peek(0x20000000), 0x100u);
    EXPECT_FALSE(pte_present(pte_of(mm, 0x20001000)));
    // A read then a write of a shared page: made writable in place.
    EXPECT_TRUE(poke(0x20000000, 0x88));
    EXPECT_EQ(pte_pfn(pte_of(mm, 0x20000000)), page_to_pfn(o.pages[0]));
    EXPECT_EQ(o.mkwrite_calls, 2);
    EXPECT_EQ(((u32 *)page_address(o.pages[0]))[0], 0x88u);
  }
  fault_around_bytes = saved_around;
  mmput(mm);
  for (page *p : o.pages) {
    EXPECT_EQ(page_count(p), 1);
    p->mapping = nullptr;
    page_mapcount_reset(p);
    __page_flag_clear(p, PG_dirty);
    __free_pages(p, 0);
  }
}

namespace {

// Mapping operations whose first faults answer retry, as a file's does
// after it dropped the map lock to wait for a locked page.
struct retry_object {
  page *pg;
  unsigned flags[3];
  int calls;
  // How many attempts allowed to retry answer retry.
  int retries;
};

int retry_fault(vm_area_struct *m, vm_fault_request *req) {
  retry_object *o = (retry_object *)m->vm_private_data;
  if (o->calls < 3) o->flags[o->calls] = req->flags;
  if (o->calls++ < o->retries && (req->flags & FAULT_FLAG_ALLOW_RETRY)) {
    up_read(&m->vm_mm->mmap_sem);
    return VM_FAULT_RETRY;
  }
  get_page(o->pg);
  req->result_page = o->pg;
  return 0;
}

constinit const vm_ops retry_ops = {.fault = retry_fault};

// The kernel's read of a word whose page, in an address space of its own,
// comes through retry_ops' faults, with SIGKILL pending meanwhile when
// `dying`; the fault counts it added to the task, and the page's count once
// the address space is gone. The page goes back after.
struct retry_read {
  u32 value;
  unsigned long minor, major;
  int page_refs;
};
retry_read read_through_retries(retry_object *o, bool dying) {
  retry_read r = {};
  o->pg = alloc_page(gfp_kernel | gfp_zero);
  if (!o->pg) return r;
  o->pg->mapping = (address_space *)o;
  ((u32 *)page_address(o->pg))[0] = 0x5eed;
  mm_struct *mm = mm_create();
  if (mm) {
    mm_scope s(mm);
    vm_area_struct *rm = special_mapping_create(mm, 0x10000000, 0x1000, VM_READ | VM_MAYREAD, o, &retry_ops);
    if (!IS_ERR(rm)) {
      unsigned long min0 = current->min_flt, maj0 = current->maj_flt;
      if (dying) {
        sigaddset(&current->pending.signal, SIGKILL);
        set_thread_flag(TIF_SIGPENDING);
      }
      r.value = peek(0x10000000);
      if (dying) {
        sigdelset(&current->pending.signal, SIGKILL);
        recalc_sigpending();
      }
      r.minor = current->min_flt - min0;
      r.major = current->maj_flt - maj0;
    }
  }
  if (mm) mmput(mm);
  r.page_refs = page_count(o->pg);
  o->pg->mapping = nullptr;
  page_mapcount_reset(o->pg);
  __free_pages(o->pg, 0);
  return r;
}

}  // namespace

// A fault answered with retry is counted once, then taken again without
// the permission to retry, and resolves.
SELFTEST(mm, retried_fault_is_counted_once) {
  retry_object o = {};
  o.retries = 1;
  retry_read r = read_through_retries(&o, false);
  EXPECT_EQ(r.value, 0x5eedu);
  EXPECT_EQ(o.calls, 2);
  EXPECT_TRUE((o.flags[0] & FAULT_FLAG_ALLOW_RETRY) && !(o.flags[0] & FAULT_FLAG_TRIED));
  EXPECT_TRUE(!(o.flags[1] & FAULT_FLAG_ALLOW_RETRY) && (o.flags[1] & FAULT_FLAG_TRIED));
  EXPECT_EQ(r.minor, 1ul);
  EXPECT_EQ(r.major, 0ul);
  EXPECT_EQ(r.page_refs, 1);
}

// With SIGKILL pending, the kernel's access to user memory whose fault
// answers retry (as a file's does while another task keeps its page
// locked) fails at once through its fix-up, rather than faulting again and
// again for as long as the page stays out of reach.
SELFTEST(mm, kernel_access_retried_under_fatal_signal_fails) {
  retry_object o = {};
  o.retries = 100;
  retry_read r = read_through_retries(&o, true);
  EXPECT_EQ(r.value, 0xfa17fa17u);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(r.page_refs, 1);
}

// The anonymous write fault finishes the attempt itself: when another
// fault filled the slot while this one allocated and cleared its page, its
// page goes back, the entry stays the other fault's, and the fault is
// still counted and releases the map lock.
SELFTEST(mm, anonymous_write_fault_that_finds_its_slot_filled) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    long addr = mmap_anon(0, PAGE_SIZE, RW, ANON);
    ASSERT_TRUE(addr > 0);
    ASSERT_TRUE(poke((unsigned long)addr, 0x600d));
    pte_t *slot = pte_offset(mm, (unsigned long)addr);
    ASSERT_TRUE(slot && pte_present(*slot));
    const pte_t before = *slot;
    const long anon = get_mm_counter(mm, MM_ANONPAGES);
    const long anon_zone = global_page_state(NR_ANON_PAGES);
    const int holders = mm->mmap_sem.holders;
    trap_frame regs = {};
    down_read(&mm->mmap_sem);
    vm_area_struct *m = find_vma(mm, (unsigned long)addr);
    ASSERT_TRUE(m);
    const unsigned long min0 = current->min_flt;
    fault_anonymous_write_end(&regs, m, (unsigned long)addr, slot);
    EXPECT_EQ(current->min_flt - min0, 1ul);
    EXPECT_EQ(mm->mmap_sem.holders, holders);
    EXPECT_EQ(*slot, before);
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), anon);
    EXPECT_EQ(global_page_state(NR_ANON_PAGES), anon_zone);
    EXPECT_EQ(peek((unsigned long)addr), 0x600du);
  }
  mmput(mm);
}

SELFTEST(mm, colour_placement_and_fault_around_setting) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  unsigned long saved_mask = cache_colour_mask;
  cache_colour_mask = 0x3fff;
  {
    mm_scope s(mm);
    mm->mmap_base = 0x2aaab000;
    // A shared mapping keeps its colour: hint 0x10001000 becomes 0x10004000.
    EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x10001000, 0x1000, 0, MAP_SHARED), 0x10004000ul);
    EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x10001000, 0x1000, 2, MAP_SHARED), 0x10006000ul);
    EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x10001000, 0x1000, 0, MAP_PRIVATE), 0x10001000ul);
    // Fixed and shared: address and offset must agree in colour.
    EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x10001000, 0x1000, 0, MAP_SHARED | MAP_FIXED),
              (unsigned long)-EINVAL);
    EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x10001000, 0x1000, 1, MAP_SHARED | MAP_FIXED), 0x10001000ul);
    EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x7ffff000, 0x2000, 0, MAP_FIXED), (unsigned long)-EINVAL);
    EXPECT_EQ(arch_get_unmapped_area(nullptr, 0, 0x80001000, 0, 0), (unsigned long)-ENOMEM);
    // Without a hint the colour search from the base.
    EXPECT_EQ(arch_get_unmapped_area(nullptr, 0, 0x1000, 1, MAP_SHARED), 0x2aaad000ul);
  }
  cache_colour_mask = saved_mask;
  mmput(mm);

  unsigned long saved = fault_around_bytes;
  struct set_case {
    u64 val;
    int ret;
    unsigned long now;
  };
  static const set_case cases[] = {
      {4096, 0, 4096},
      {100, 0, 4096},
      {8192, 0, 8192},
      {5000, 0, 4096},
      {65536, 0, 65536},
      {4194304, 0, 4194304},
      {4198400, -EINVAL, 4194304},
      {1ull << 32, -EINVAL, 4194304},
  };
  for (const set_case &c : cases) {
    EXPECT_EQ(fault_around_bytes_set(c.val), c.ret);
    EXPECT_EQ(fault_around_bytes, c.now);
  }
  fault_around_bytes = saved;
}

namespace {
int walk_hole(unsigned long start, unsigned long end, page_walk_ops *ops) {
  *(unsigned long *)ops->private_data += (end - start) >> PAGE_SHIFT;
  return 0;
}
int walk_pte(pte_t *slot, unsigned long, unsigned long, page_walk_ops *ops) {
  if (pte_present(*slot)) *((unsigned long *)ops->private_data + 1) += 1;
  return 0;
}
}  // namespace

SELFTEST(mm, pinning_fixups_dumps_and_walks) {
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    EXPECT_EQ(mmap_anon(0x10000000, 0x3000, RW, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    EXPECT_EQ(mmap_anon(0x20000000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x20000000);
    // Core-dump fetches: an untouched page is none and builds no table.
    EXPECT_EQ(core_dump_get_page(0x10000000), (page *)nullptr);
    EXPECT_EQ(mm->nr_ptes, 0l);
    EXPECT_EQ(peek(0x10000000), 0u);  // the zero page: still none
    EXPECT_EQ(core_dump_get_page(0x10000000), (page *)nullptr);
    EXPECT_TRUE(poke(0x10001000, 0x31));
    page *p = core_dump_get_page(0x10001000);
    ASSERT_TRUE(p);
    EXPECT_EQ(*(u32 *)page_address(p), 0x31u);
    user_page_release(p);
    // The futex fix-up: a write fault on a read-only mapping is refused.
    EXPECT_EQ(user_fault_fixup(current, mm, 0x20000000, FAULT_FLAG_WRITE), -EFAULT);
    EXPECT_EQ(user_fault_fixup(current, mm, 0x30000000, 0), -EFAULT);
    EXPECT_EQ(user_fault_fixup(current, mm, 0x10002000, FAULT_FLAG_WRITE), 0);
    EXPECT_TRUE(pte_present(pte_of(mm, 0x10002000)));
    // A forced write into a private read-only mapping (a debugger's poke)
    // breaks the copy once and pins the copy; the entry stays read-only.
    page *pin = nullptr;
    EXPECT_EQ(get_user_pages_unlocked(current, mm, 0x20000000, 1, 1, 1, &pin), 1);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pte_pfn(pte_of(mm, 0x20000000)), page_to_pfn(pin));
    EXPECT_EQ(pte_of(mm, 0x20000000) & _PAGE_WRITE, 0u);
    *(u32 *)page_address(pin) = 0x42;
    user_page_release(pin);
    EXPECT_EQ(peek(0x20000000), 0x42u);
    // Without force it is refused.
    EXPECT_EQ(get_user_pages_unlocked(current, mm, 0x20000000, 1, 1, 0, &pin), -EFAULT);
    int locked = 1;
    page *two[2];
    {
      mmap_read_guard g(mm);
      EXPECT_EQ(get_user_pages_locked(current, mm, 0x10000000, 2, 0, 0, two, &locked), 2);
      EXPECT_EQ(locked, 1);
    }
    user_page_release(two[0]);
    user_page_release(two[1]);

    // The walker: holes outside and inside mappings, entries inside.
    unsigned long counts[2] = {0, 0};
    page_walk_ops ops = {.pte_entry = walk_pte, .pte_hole = walk_hole, .mm = mm, .private_data = counts};
    EXPECT_EQ(pagewalk_range(0x0fffe000, 0x10003000, &ops), 0);
    EXPECT_EQ(counts[0], 2ul);  // the two pages before the mapping
    EXPECT_EQ(counts[1], 3ul);  // zero page, the touched page and the fixed-up one
    EXPECT_EQ(pagewalk_range(0x10003000, 0x10003000, &ops), -EINVAL);
  }
  mmput(mm);
}

SELFTEST(mm, shared_memory_lock_accounting) {
  uid_record *u = current->real_cred->user;
  rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
  int count = u->count;
  unsigned long before = u->locked_shm;
  current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = before * PAGE_SIZE + 2 * PAGE_SIZE;
  EXPECT_TRUE(user_shm_lock_account(PAGE_SIZE + 1, u));  // two pages
  EXPECT_EQ(u->locked_shm, before + 2);
  EXPECT_EQ(u->count, count + 1);
  // Over the limit: refused unless the task may lock memory anyway (the
  // self-test task runs with every capability).
  EXPECT_EQ(user_shm_lock_account(PAGE_SIZE, u), capable(14));
  if (u->locked_shm == before + 3) user_shm_unlock_account(PAGE_SIZE, u);
  user_shm_unlock_account(PAGE_SIZE + 1, u);
  EXPECT_EQ(u->locked_shm, before);
  EXPECT_EQ(u->count, count);
  current->signal->rlim[RLIMIT_MEMLOCK] = saved;
}

SELFTEST(mm, limits_of_an_unprivileged_task) {
  long base = vm_memory_committed();
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  cred *c = prepare_creds();
  ASSERT_TRUE(c);
  c->cap_effective = CAP_EMPTY_SET;
  const cred *old = override_creds(c);
  put_cred(c);
  rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
  current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = PAGE_SIZE;
  {
    mm_scope s(mm);
    struct limit_case {
      const char *what;
      long got, want;
    };
    EXPECT_EQ(mmap_anon(0x10000000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED | MAP_LOCKED), 0x10000000);
    EXPECT_EQ(mmap_anon(0x11000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED), 0x11000000);
    const limit_case cases[] = {
        {"locked mmap over the limit",
         mmap_anon(0x12000000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED | MAP_LOCKED), -EAGAIN},
        {"mlock over the limit", sys_mlock(0x11000000, 0x2000), -ENOMEM},
        {"locked growth over the limit", sys_mremap(0x10000000, 0x1000, 0x2000, 1, 0), -EAGAIN},
        {"mapping below the minimum address", mmap_anon(0, 0x1000, RW, MAP_PRIVATE | MAP_FIXED), -EPERM},
    };
    for (const limit_case &lc : cases) {
      if (lc.got != lc.want) printk("# %s\n", lc.what);
      EXPECT_EQ(lc.got, lc.want);
    }
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 0;
    EXPECT_EQ(sys_mlock(0x11000000, 0x1000), -EPERM);
    EXPECT_EQ(sys_mlockall(1), -EPERM);
    EXPECT_EQ(mmap_anon(0x12000000, 0x1000, RW, MAP_PRIVATE | MAP_FIXED | MAP_LOCKED), -EPERM);
    // A mapping that may never be written refuses PROT_WRITE.
    vm_area_struct *ro =
        special_mapping_create(mm, 0x20000000, 0x1000, VM_READ | VM_MAYREAD, nullptr, nullptr);
    ASSERT_TRUE(!IS_ERR(ro));
    EXPECT_EQ(sys_mprotect(0x20000000, 0x1000, PROT_READ | PROT_WRITE), -EACCES);
    // The strict commit policy refuses what the limit cannot hold, and
    // leaves the committed count as it was; the permissive one never does.
    int policy = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
    sysctl_overcommit_memory = 2;
    sysctl_overcommit_ratio = 0;
    long committed = vm_memory_committed();
    EXPECT_EQ(mmap_anon(0x30000000, 0x100000, RW, MAP_PRIVATE | MAP_FIXED), -ENOMEM);
    EXPECT_EQ(vm_memory_committed(), committed);
    // Read-only private memory is not charged.
    EXPECT_EQ(mmap_anon(0x30000000, 0x100000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x30000000);
    sysctl_overcommit_memory = 1;
    EXPECT_EQ(mmap_anon(0x40000000, 0x100000, RW, MAP_PRIVATE | MAP_FIXED), 0x40000000);
    EXPECT_EQ(vm_memory_committed(), committed + 256);
    sysctl_overcommit_memory = policy;
    sysctl_overcommit_ratio = ratio;
  }
  current->signal->rlim[RLIMIT_MEMLOCK] = saved;
  revert_creds(old);
  // The address space's charges all go with it.
  mmput(mm);
  EXPECT_EQ(vm_memory_committed(), base);
}

SELFTEST(mm, file_mapping_interval_tree) {
  // Mappings of one file by page range; a fork's copy goes right after its
  // parent, and equal ranges come back in that order.
  static vm_area_struct v[5];
  const unsigned long ranges[5][2] = {{0, 3}, {2, 2}, {2, 2}, {8, 9}, {2, 2}};
  rb_root root = RB_ROOT;
  for (int i = 0; i < 5; i++) {
    v[i] = vm_area_struct{};
    v[i].vm_pgoff = ranges[i][0];
    v[i].vm_start = 0x10000000;
    v[i].vm_end = 0x10000000 + (ranges[i][1] - ranges[i][0] + 1) * PAGE_SIZE;
  }
  vma_itree_insert(&v[0], &root);
  vma_itree_insert(&v[1], &root);
  vma_itree_insert(&v[2], &root);
  vma_itree_insert(&v[3], &root);
  vma_itree_insert_after(&v[4], &v[1], &root);
  vm_area_struct *order[5] = {};
  int n = 0;
  for (vm_area_struct *m = vma_itree_iter_first(&root, 2, 2); m && n < 5; m = vma_itree_iter_next(m, 2, 2))
    order[n++] = m;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(order[0], &v[0]);
  EXPECT_EQ(order[1], &v[1]);
  EXPECT_EQ(order[2], &v[4]);
  EXPECT_EQ(order[3], &v[2]);
  EXPECT_EQ(vma_itree_iter_first(&root, 4, 7), (vm_area_struct *)nullptr);
  EXPECT_EQ(vma_itree_iter_first(&root, 10, 20), (vm_area_struct *)nullptr);
  EXPECT_EQ(vma_itree_iter_first(&root, 9, 9), &v[3]);
  vma_itree_remove(&v[0], &root);
  EXPECT_EQ(vma_itree_iter_first(&root, 0, 1), (vm_area_struct *)nullptr);
  EXPECT_EQ(vma_itree_iter_first(&root, 0, 2), &v[1]);
}

SELFTEST(mm, kernel_window_faults_copy_the_directory_entry) {
  u32 *mem = (u32 *)vmalloc(PAGE_SIZE);
  ASSERT_TRUE(mem);
  mem[1] = 0x600d;
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  unsigned long va = (unsigned long)(uintptr_t)mem;
  unsigned idx = pgd_index(va);
  {
    mm_scope s(mm);
    // A directory older than the kernel's: the entry is copied on the fault.
    mm->pgd[idx] = (pgd_t)(uintptr_t)empty_pte_table;
    mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
    EXPECT_EQ(READ_ONCE(mem[1]), 0x600du);
    EXPECT_EQ(mm->pgd[idx], kernel_pgd[idx]);
    // The kernel's entry itself forbids the access: the fix-up answers.
    pte_t *ptep = kernel_pte_lookup(va);
    pte_t full = *ptep;
    *ptep = 0;
    mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
    u32 v = 0;
    EXPECT_EQ(probe_kernel_read(&v, mem, sizeof v), -14l);
    *ptep = full;
    mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
    EXPECT_EQ(probe_kernel_read(&v, mem + 1, sizeof v), 0l);
    EXPECT_EQ(v, 0x600du);
  }
  mmput(mm);
  vfree(mem);
}
