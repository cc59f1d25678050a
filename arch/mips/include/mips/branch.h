// Where to resume after an instruction the kernel completed itself: the next
// instruction, or, when the exception hit a branch delay slot (EPC points at
// the branch, Cause.BD set), wherever the branch would have gone.
#pragma once
#include <veska/types.h>
#include <mips/ptrace.h>

// Results of the decoders: 0 EPC updated, 1 a branch-likely was taken (its
// delay slot must still run), -4 not a branch this CPU executes (the caller
// sends SIGILL), -14 a signal has already been sent.
enum : int {
  BRANCH_DONE = 0,
  BRANCH_LIKELY_TAKEN = 1,
  BRANCH_ILLEGAL = -4,
  BRANCH_SIGNALLED = -14,
};

// Updates EPC (and the link register of linking branches) for the branch
// at EPC as the processor would have executed it.
int __compute_return_epc_for_insn(trap_frame *regs, u32 insn);
// EPC must be word aligned (else SIGBUS); fetches the branch at EPC.
int __compute_return_epc(trap_frame *regs);

// The return address after the instruction the exception is about:
// EPC + 4 outside a delay slot, the branch's outcome inside one.
static inline int mips_compute_return_epc(trap_frame *regs) {
  if (!delay_slot(regs)) {
    regs->cp0_epc += 4;
    return BRANCH_DONE;
  }
  return __compute_return_epc(regs);
}

// MIPS16e (EPC bit 0 set): the delay-slot instruction's address, and the
// return address after the jump at EPC.
u32 mips_isa_exception_epc(const trap_frame *regs);
int mips_mips16_compute_return_epc(trap_frame *regs);
// microMIPS: steps EPC over the branch and its delay slot.
int mips_micromips_skip_delay(trap_frame *regs);
