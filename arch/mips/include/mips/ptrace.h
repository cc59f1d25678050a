// The register frame every exception, interrupt and system call saves on the
// kernel stack. Its layout is part of the system-call convention (arguments
// 5-8 sit in its argument area) and of what debuggers read, so it is fixed.
#pragma once
#include <mips/asm-offsets.h>

#ifndef __ASSEMBLY__
#include <veska/types.h>
#include <stddef.h>

struct trap_frame {
  // The o32 argument save area of the handler the entry calls; words 4-7
  // carry system-call arguments 5-8.
  u32 args[8];
  // General registers 0-31. Slot 0 holds 0, or after a failed system call
  // the call number for a restart; slot 26 (k0) keeps a system call's
  // original fourth argument; slot 27 (k1) is never written.
  u32 regs[32];
  u32 cp0_status;
  u32 hi;
  u32 lo;
  u32 cp0_badvaddr;  // only the entries that need it store it
  u32 cp0_cause;
  u32 cp0_epc;
};

static_assert(sizeof(trap_frame) == TF_SIZE);
static_assert(offsetof(trap_frame, args) + 16 == TF_ARG4);
static_assert(offsetof(trap_frame, regs) == TF_R0);
static_assert(offsetof(trap_frame, regs) + 4 * 29 == TF_R29);
static_assert(offsetof(trap_frame, regs) + 4 * 31 == TF_R31);
static_assert(offsetof(trap_frame, cp0_status) == TF_STATUS);
static_assert(offsetof(trap_frame, hi) == TF_HI);
static_assert(offsetof(trap_frame, lo) == TF_LO);
static_assert(offsetof(trap_frame, cp0_badvaddr) == TF_BADVADDR);
static_assert(offsetof(trap_frame, cp0_cause) == TF_CAUSE);
static_assert(offsetof(trap_frame, cp0_epc) == TF_EPC);

// Register numbers the handlers name.
enum : unsigned {
  REG_ZERO = 0, REG_AT = 1, REG_V0 = 2, REG_V1 = 3, REG_A0 = 4, REG_A1 = 5, REG_A2 = 6,
  REG_A3 = 7, REG_T9 = 25, REG_K0 = 26, REG_K1 = 27, REG_GP = 28, REG_SP = 29, REG_FP = 30,
  REG_RA = 31,
};

// The frame's Status says which mode the exception interrupted: KSU (bits
// 3-4) equal to 0x10 is user mode, anything else counts as kernel mode.
static inline bool user_mode(const trap_frame *regs) { return (regs->cp0_status & 0x18) == 0x10; }

static inline unsigned exception_code(const trap_frame *regs) {
  return (regs->cp0_cause >> 2) & 0x1f;
}

// Cause.BD: the exception hit the delay slot of the branch at EPC.
static inline bool delay_slot(const trap_frame *regs) { return regs->cp0_cause & 0x80000000u; }

// The instruction the exception is about: EPC, or the delay slot after it.
static inline u32 exception_epc(const trap_frame *regs) {
  return regs->cp0_epc + (delay_slot(regs) ? 4 : 0);
}
#endif
