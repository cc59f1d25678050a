// The page-fault entry of the TLB handlers: a fault is resolved by the
// memory manager, signalled to the user program, sent to a kernel access's
// fix-up, or it oopses. Also the lock-free page pinning of the current
// address space.
#include <mips/tlbflush.h>
#include <veska/oom.h>
#include <veska/bug.h>
#include <veska/irqflags.h>
#include <veska/preempt.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mm_fault.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>
#include <mips/ptrace.h>
#include <mips/traps.h>
#include <mips/uaccess.h>
#include <veska/vmalloc.h>

int show_unhandled_signals = 1;

namespace {

bool from_user(const trap_frame *regs) { return (regs->cp0_status & 0x18) == 0x10; }

void report_segv(trap_frame *regs, unsigned long write, unsigned long address) {
  static DEFINE_RATELIMIT_WINDOW(rs, 500, 10);
  if (!show_unhandled_signals || !___ratelimit(&rs, "__do_page_fault")) return;
  // A task with its own SIGSEGV handler hears of the fault itself.
  if (current->sighand && current->sighand->action[SIGSEGV - 1].sa_handler != SIG_DFL) return;
  printk(KERN_INFO "\ndo_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx", current->comm,
         write ? "write access to" : "read access from", 8, address);
  printk(KERN_INFO "epc = %0*lx in", 8, (unsigned long)regs->cp0_epc);
  vma_print_addr(" ", regs->cp0_epc);
  printk(KERN_INFO "ra  = %0*lx in", 8, (unsigned long)regs->regs[31]);
  vma_print_addr(" ", regs->regs[31]);
  printk(KERN_INFO "\n");
}

__noreturn void no_context(trap_frame *regs, unsigned long address) {
  oops_in_progress = 1;
  printk(
      KERN_ALERT
      "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, ra == %0*lx\n",
      0, 8, address, 8, (unsigned long)regs->cp0_epc, 8, (unsigned long)regs->regs[31]);
  mips_die("Oops", regs);
}

// Kernel mode with no way to resolve the fault: a fix-up, or an oops.
void kernel_fault(trap_frame *regs, unsigned long address) {
  if (mips_fixup_exception(regs)) {
    current->thread.cp0_baduaddr = (u32)address;
    return;
  }
  no_context(regs, address);
}

// The mapping of the address when the task's cache of recent mappings is
// current and holds it, found without a call; null for anything else (a
// miss, a cache to reset, a record of another address space), which is
// find_vma's.
__always_inline vm_area_struct *fault_cached_vma(task_struct *tsk, mm_struct *mm, unsigned long address) {
  if (!(tsk->task_flags & PF_KTHREAD) && tsk->vmacache_seqnum == mm->vmacache_seqnum) {
    for (vm_area_struct *m : tsk->vmacache) {
      if (!m) continue;
      if (m->vm_mm != mm) break;
      if (m->vm_start <= address && m->vm_end > address) return m;
    }
  }
  return nullptr;
}

// The access is not mapped or not allowed: the map lock goes (when held),
// then the user program gets SIGSEGV, or a kernel access its fix-up or an
// oops.
noinline void fault_bad_area(trap_frame *regs, unsigned long write, unsigned long address, int si_code,
                             mm_struct *locked) {
  if (locked) up_read(&locked->mmap_sem);
  if (from_user(regs)) {
    task_struct *tsk = current;
    tsk->thread.cp0_badvaddr = (u32)address;
    tsk->thread.error_code = (u32)write;
    report_segv(regs, write, address);
    tsk->thread.trap_nr = (regs->cp0_cause >> 2) & 0x1f;
    mips_force_sig(SIGSEGV, si_code, (u32)address);
    return;
  }
  kernel_fault(regs, address);
}

// handle_mm_fault answered with an error bit; the map lock is held.
noinline void fault_error(trap_frame *regs, unsigned long write, unsigned long address, int fault, mm_struct *mm) {
  if (fault & VM_FAULT_OOM) {
    up_read(&mm->mmap_sem);
    if (!from_user(regs)) return kernel_fault(regs, address);
    // The killer frees memory (or finds this task is the victim); the
    // access is simply taken again on the way back.
    oom_on_page_fault();
    return;
  }
  if (fault & VM_FAULT_SIGSEGV) return fault_bad_area(regs, write, address, SEGV_ACCERR, mm);
  if (fault & VM_FAULT_SIGBUS) {
    up_read(&mm->mmap_sem);
    if (!from_user(regs)) return kernel_fault(regs, address);
    task_struct *tsk = current;
    tsk->thread.trap_nr = (regs->cp0_cause >> 2) & 0x1f;
    tsk->thread.cp0_badvaddr = (u32)address;
    mips_force_sig(SIGBUS, BUS_ADRERR, (u32)address);
    return;
  }
  BUG();
}

noinline void fault_vmalloc(trap_frame *regs, unsigned long address) {
  // The kernel's half of this directory may be older than the kernel's
  // own: copy the entry and retry.
  unsigned idx = pgd_index(address);
  pgd_t *pgd = (pgd_t *)(uintptr_t)tlb_refill_pgd;
  pgd_t k = kernel_pgd[idx];
  // Nothing to copy means the entry itself forbids the access: retrying
  // would fault again for ever.
  if (pgd_none(k) || pgd[idx] == k) return kernel_fault(regs, address);
  pgd[idx] = k;
  if (!pte_present(pgd_table(k)[pte_index(address)])) return kernel_fault(regs, address);
}

// The mapping's access test. The write flag is the fault flags' own (the
// entry passes 1 or 0), so that it need not be kept apart across calls.
__always_inline bool fault_access_allowed(const vm_area_struct *m, unsigned flags) {
  return (flags & FAULT_FLAG_WRITE) ? (m->vm_flags & VM_WRITE) : (m->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

// The mapping of an address the task's cache did not answer for, under
// the map lock, with its start and access tests; null after the bad-area
// outcome, which drops the lock. Only find_vma's answer can start above
// the address (and grow down to it when it is a stack).
noinline vm_area_struct *fault_find_mapping(trap_frame *regs, unsigned long address, mm_struct *mm,
                                            unsigned flags) {
  // A retried fault has passed the access check once: a mapping gone
  // since is reported as an access not allowed.
  int code = (flags & FAULT_FLAG_TRIED) ? SEGV_ACCERR : SEGV_MAPERR;
  vm_area_struct *m = find_vma(mm, address);
  if (m && m->vm_start > address &&
      (!(m->vm_flags & VM_GROWSDOWN) || !find_extend_vma(mm, address) || m->vm_start > address))
    m = nullptr;
  if (m) {
    if (fault_access_allowed(m, flags)) return m;
    code = SEGV_ACCERR;
  }
  fault_bad_area(regs, flags & FAULT_FLAG_WRITE, address, code, mm);
  return nullptr;
}

// One attempt's mapping, under the map lock, with its start and access
// tests; null after the bad-area outcome, which drops the lock. A mapping
// from the task's cache holds the address.
__always_inline vm_area_struct *fault_mapping_locked(trap_frame *regs, unsigned long address, task_struct *tsk,
                                                     mm_struct *mm, unsigned flags) {
  vm_area_struct *m = fault_cached_vma(tsk, mm, address);
  if (!m) return fault_find_mapping(regs, address, mm, flags);
  if (!fault_access_allowed(m, flags)) {
    fault_bad_area(regs, flags & FAULT_FLAG_WRITE, address, SEGV_ACCERR, mm);
    return nullptr;
  }
  return m;
}

__always_inline vm_area_struct *fault_mapping(trap_frame *regs, unsigned long address, task_struct *tsk,
                                              mm_struct *mm, unsigned flags) {
  down_read(&mm->mmap_sem);
  return fault_mapping_locked(regs, address, tsk, mm, flags);
}

}  // namespace

// An attempt that did not simply resolve the fault: a fatal signal while
// it waited, an error, or a retry (counted first, then taken once more
// without the permission to retry).
void fault_retry(trap_frame *regs, unsigned long address, unsigned flags, int fault) {
  task_struct *tsk = current;
  mm_struct *mm = tsk->mm;
  for (;;) {
    if ((fault & VM_FAULT_RETRY) && fatal_signal_pending(tsk)) {
      // The task is dying. A program's access ends here, the signal taking
      // it on the way out. The kernel's own access to user memory fails
      // through its fix-up instead: taken again it would only fault the
      // same way, on a page the dying task no longer waits for and that
      // nothing preempts it to let go, and the call would never reach the
      // exit where the task dies.
      if (!from_user(regs)) kernel_fault(regs, address);
      return;
    }
    if (fault & VM_FAULT_ERROR) return fault_error(regs, flags & FAULT_FLAG_WRITE, address, fault, mm);
    if (!(flags & FAULT_FLAG_ALLOW_RETRY)) break;
    if (fault & VM_FAULT_MAJOR)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
    if (!(fault & VM_FAULT_RETRY)) break;
    // The path that answered retry dropped the map lock before sleeping
    // on the page.
    flags &= ~FAULT_FLAG_ALLOW_RETRY;
    flags |= FAULT_FLAG_TRIED;
    vm_area_struct *m = fault_mapping(regs, address, tsk, mm, flags);
    if (!m) return;
    fault = handle_mm_fault(mm, m, address, flags);
  }
  up_read(&mm->mmap_sem);
}

namespace {

// The outcomes __do_page_fault leaves for have its own form, so that each
// is a jump (a jump to another form is not made where a function has more
// than one way out): the trap frame, the fault flags, the address and a
// word of the outcome's own (unused, the saved interrupt state, or the
// mapping). Each finishes the attempt.

// The fault of any kind on a mapping found and allowed, under the map
// lock, to its end: the answer's outcome, the count and the release.
noinline void fault_handle(trap_frame *regs, unsigned long flags, unsigned long address, unsigned long mapping) {
  // What only the retry and the error read waits in the frame, not in
  // saved registers.
  trap_frame *volatile regs_kept = regs;
  volatile unsigned long flags_kept = flags, address_kept = address;
  task_struct *tsk = current;
  int fault = handle_mm_fault_inline(tsk, tsk->mm, (vm_area_struct *)mapping, address, (unsigned)flags);
  if (unlikely(fault & (VM_FAULT_RETRY | VM_FAULT_ERROR)))
    return fault_retry(regs_kept, address_kept, (unsigned)flags_kept, fault);
  // The running task and its address space are read again rather than
  // kept in saved registers across the fault.
  tsk = current;
  if (fault & VM_FAULT_MAJOR)
    tsk->maj_flt++;
  else
    tsk->min_flt++;
  up_read(&tsk->mm->mmap_sem);
}

// The mapping the task's cache did not answer for, and the fault on it.
noinline void fault_find_and_handle(trap_frame *regs, unsigned long flags, unsigned long address, unsigned long) {
  vm_area_struct *m = fault_find_mapping(regs, address, current->mm, (unsigned)flags);
  if (m) fault_handle(regs, flags, address, (unsigned long)m);
}

// The map lock was not free: the wait (entered with interrupts masked,
// `irq` as the lock's attempt saved them), then the whole attempt.
noinline void fault_lock_wait(trap_frame *regs, unsigned long flags, unsigned long address, unsigned long irq) {
  task_struct *tsk = current;
  mm_struct *mm = tsk->mm;
  down_read_wait(&mm->mmap_sem, irq);
  vm_area_struct *m = fault_mapping_locked(regs, address, tsk, mm, (unsigned)flags);
  if (m) fault_handle(regs, flags, address, (unsigned long)m);
}

noinline void fault_in_vmalloc(trap_frame *regs, unsigned long, unsigned long address, unsigned long) {
  fault_vmalloc(regs, address);
}

// Faults disabled, an atomic context or no address space.
noinline void fault_no_context_or_mm(trap_frame *regs, unsigned long flags, unsigned long address, unsigned long) {
  fault_bad_area(regs, flags & FAULT_FLAG_WRITE, address, SEGV_MAPERR, nullptr);
}

noinline void fault_access_denied(trap_frame *regs, unsigned long flags, unsigned long address, unsigned long) {
  fault_bad_area(regs, flags & FAULT_FLAG_WRITE, address, SEGV_ACCERR, current->mm);
}

}  // namespace

// The common fault, a write on an empty entry of a mapping found in the
// task's cache, without a frame: every other case, and the common one
// once its kind is known, leaves by a jump to a function that finishes the
// attempt, so that no value waits here across a call. The entry passes
// the write flag as 1 or 0 and leaves the fourth word unset.
extern "C" void __do_page_fault(trap_frame *regs, unsigned long write, unsigned long address, unsigned long) {
  // The flags carry the write flag from here on: the empty statement hides
  // that the flag is `write`'s own, so that the compiler does not keep
  // `write` in a register of its own as well.
  unsigned long flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
  if (write) flags |= FAULT_FLAG_WRITE;
  if (from_user(regs)) flags |= FAULT_FLAG_USER;
  __asm__("" : "+r"(flags));
  if (address >= VMALLOC_START && address <= VMALLOC_END)
    [[clang::musttail]] return fault_in_vmalloc(regs, flags, address, 0);
  task_struct *tsk = current;
  mm_struct *mm = tsk->mm;
  if (tsk->pagefault_disabled || preempt_count() || !mm)
    [[clang::musttail]] return fault_no_context_or_mm(regs, flags, address, 0);
  // down_read, its wait a jump to the rest of the attempt.
  unsigned long irq;
  if (unlikely(!down_read_uncontended(&mm->mmap_sem, &irq)))
    [[clang::musttail]] return fault_lock_wait(regs, flags, address, irq);
  vm_area_struct *m = fault_cached_vma(tsk, mm, address);
  if (!m) [[clang::musttail]] return fault_find_and_handle(regs, flags, address, 0);
  if (!fault_access_allowed(m, (unsigned)flags)) [[clang::musttail]] return fault_access_denied(regs, flags, address, 0);
  // The anonymous write fault's own case of the dispatch. A file mapping
  // leaves first, before any walk: fault_handle makes the whole dispatch,
  // which every other kind takes again there.
  if (likely(!m->vm_ops && (flags & FAULT_FLAG_WRITE) && !(m->vm_flags & (VM_SHARED | VM_GROWSDOWN)))) {
    pgd_t pgd = mm->pgd[pgd_index(address)];
    if (likely(!pgd_none(pgd))) {
      pte_t *slot = &pgd_table(pgd)[pte_index(address)];
      if (likely(pte_none(*slot))) {
        WRITE_ONCE(tsk->run_state, TASK_RUNNING);
        return fault_anonymous_write_end(regs, m, address, slot);
      }
    }
  }
  [[clang::musttail]] return fault_handle(regs, flags, address, (unsigned long)m);
}

long get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages) {
  return get_user_pages_unlocked(current, current->mm, start & PAGE_MASK, (unsigned long)nr_pages & 0xfffff,
                                 write, 0, pages);
}

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages) {
  start &= PAGE_MASK;
  unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
  unsigned long end = start + len;
  if (!access_ok((u32)start, (u32)len) || end < start) return 0;
  mm_struct *mm = current->mm;
  if (!mm) return 0;
  int nr = 0;
  // Interrupts stay off so no table can be freed under the walk.
  irq_save_guard g;
  for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
    pgd_t pgd = mm->pgd[pgd_index(addr)];
    if (pgd_none(pgd)) break;
    pte_t e = pgd_table(pgd)[pte_index(addr)];
    if (!pte_present(e) || (write && !(e & _PAGE_WRITE))) break;
    if (pte_pfn(e) >= max_mapnr) break;
    page *p = pfn_to_page(pte_pfn(e));
    get_page(p);
    page_flag_set(compound_head(p), PG_referenced);
    pages[nr++] = p;
  }
  return nr;
}
