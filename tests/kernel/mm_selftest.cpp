// User address spaces: the mapping calls and their error numbers, the
// tree invariants under a long random sequence, the faults (zero page,
// first write, copy-on-write after a copy of the address space, stack
// growth) and the signals of bad user accesses.
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/mmu_context.h>
#include <mips/traps.h>
#include <mips/uaccess.h>
#include "usermode.h"

namespace {

// Makes mm the current address space of the test task for a scope.
struct mm_scope {
  task_struct *self;
  mm_struct *mm, *old_mm, *old_active;
  explicit mm_scope(mm_struct *m) : self(current), mm(m), old_mm(current->mm), old_active(current->active_mm) {
    self->mm = self->active_mm = mm;
    switch_mm(old_active, mm, self);
  }
  ~mm_scope() {
    self->mm = old_mm;
    self->active_mm = old_active;
    mips_switch_context(&mm->context, old_active ? &old_active->context : &init_mm_context);
  }
};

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
        {0, 0, RW, ANON, -EINVAL},                             // length 0
        {0, 0xfffff001ul, RW, ANON, -ENOMEM},                  // rounds to 0
        {0x10000001, 4096, RW, ANON | MAP_FIXED, -EINVAL},     // fixed, unaligned
        {0, 4096, RW, MAP_ANONYMOUS, -EINVAL},                 // no type
        {0, 4096, RW, ANON | MAP_HUGETLB, -EINVAL},            // huge pages
        {0, 4096, RW, MAP_PRIVATE, -EBADF},                    // no descriptor
        {0, 0x90000000ul, RW, ANON, -ENOMEM},                  // beyond the space
        {0x7ffff000, 0x2000, RW, ANON | MAP_FIXED, -EINVAL},   // fixed past the top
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
        {0x10000001, 4096, RW, -EINVAL},       // unaligned start
        {0x10000000, 0, 0x40, 0},              // length 0 looks at nothing
        {0x10000000, 4096, 0x40, -EINVAL},     // unknown bit
        {0x10000000, 4096, PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
        {0x20000000, 4096, RW, -ENOMEM},       // nothing mapped
        {0x10000000, 0x5000, RW, -ENOMEM},     // runs past the mapping
        {0x0ffff000, 0x2000, RW, -ENOMEM},     // starts in a hole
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
    // Shared mappings would need the shared-memory file system.
    EXPECT_EQ(mmap_anon(0, 0x1000, RW, MAP_SHARED), -ENODEV);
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
      switch (r % 4) {
        case 0: {
          // A new mapping covers its whole range...
          if (mmap_anon(addr, len, prot, MAP_PRIVATE | MAP_FIXED) != (long)addr) break;
          vm_area_struct *m = find_vma(mm, addr);
          if (!m || m->vm_start > addr || m->vm_end < addr + len) bad_step = step;
          // It joined the neighbours it touches where flags and offsets
          // allow (older neighbours of those may stay apart).
          auto joinable = [](vm_area_struct *lo, vm_area_struct *hi) {
            return lo && hi && lo->vm_end == hi->vm_start && lo->vm_flags == hi->vm_flags &&
                   lo->vm_pgoff + vma_pages(lo) == hi->vm_pgoff;
          };
          if (m && m->vm_start == addr && joinable(m->vm_prev, m)) bad_step = step;
          if (m && m->vm_end == addr + len && joinable(m, m->vm_next)) bad_step = step;
          break;
        }
        case 1: (void)sys_munmap(addr, len); break;
        case 2: (void)sys_mprotect(addr, len, prot); break;
        default: {
          vm_area_struct *m = find_vma(mm, addr);
          if (m && m->vm_start <= addr)
            (void)sys_mremap(addr, min(len, m->vm_end - addr), len + PAGE_SIZE, 1, 0);
          break;
        }
      }
      if (!vma_tree_check(mm)) bad_step = step;
    }
    EXPECT_EQ(bad_step, -1);
  }
  mmput(mm);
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
      EXPECT_EQ(r.addr, (u32)(c.sig && c.code == SEGV_ACCERR ? c.store_to : c.store_to == 0x30001000 ? c.store_to : c.load_from));
    }
  }
  // The stack grew to cover the page below the fault too (its guard).
  EXPECT_TRUE(find_vma(mm, 0x3000e000)->vm_start <= 0x3000e000ul);
  mmput(mm);
}
