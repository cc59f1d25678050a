// The dispatch of a fault to its kind. handle_mm_fault (mmap.h) is this
// dispatch out of line; the page-fault entry has it inline, so that the
// common fault calls its kind directly, without a frame between them.
#pragma once
#include <veska/mmap.h>
#include <veska/sched.h>
#include <mips/pgtable.h>

// The kinds of fault (mm/memory.cpp), each a function of its own so that
// none keeps the registers of another. The mapping lock is held.
int fault_new_table(mm_struct *mm, vm_area_struct *m, unsigned long addr, unsigned flags, pgd_t *pgd);
int fault_present(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e, unsigned flags);
int fault_swap_in(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, unsigned flags, pte_t e);
int fault_file(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t e, unsigned flags);
// A shared mapping, a stack's guard page or a read of an anonymous mapping.
int fault_anonymous(mm_struct *mm, vm_area_struct *m, unsigned long addr, pte_t *slot, unsigned flags);
// The write fault on an empty entry of any other anonymous mapping.
int fault_anonymous_write(vm_area_struct *m, unsigned long addr, pte_t *slot);

struct trap_frame;
// The page-fault entry's end of an attempt that did not simply resolve the
// fault (arch/mips/mm/fault.cpp): a fatal signal, an error or a retry.
void fault_retry(trap_frame *regs, unsigned long address, unsigned flags, int fault);
// fault_anonymous_write for the page-fault entry, taken to the attempt's
// end: the minor-fault count and the map lock's release, or the
// out-of-memory outcome.
void fault_anonymous_write_end(trap_frame *regs, vm_area_struct *m, unsigned long addr, pte_t *slot);

// `tsk` is the running task, as the caller has it at hand.
static __always_inline fault_result handle_mm_fault_inline(task_struct *tsk, mm_struct *mm, vm_area_struct *m,
                                                           unsigned long addr, unsigned flags) {
  WRITE_ONCE(tsk->run_state, TASK_RUNNING);
  pgd_t *pgd = &mm->pgd[pgd_index(addr)];
  if (pgd_none(*pgd)) return fault_new_table(mm, m, addr, flags, pgd);
  pte_t *slot = &pgd_table(*pgd)[pte_index(addr)];
  pte_t e = *slot;
  if (pte_present(e)) return fault_present(mm, m, addr, slot, e, flags);
  if (!pte_none(e)) return fault_swap_in(mm, m, addr, slot, flags, e);
  if (m->vm_ops) return fault_file(mm, m, addr, slot, e, flags);
  if (likely(!(m->vm_flags & (VM_SHARED | VM_GROWSDOWN)) && (flags & FAULT_FLAG_WRITE)))
    return fault_anonymous_write(m, addr, slot);
  return fault_anonymous(mm, m, addr, slot, flags);
}
