// Branch emulation for handlers that complete a delay-slot instruction
// themselves: the result must be what the processor would have done with the
// branch at EPC.
#include <veska/printk.h>
#include <mips/branch.h>
#include <mips/cpu-info.h>
#include <mips/traps.h>
#include <mips/uaccess.h>

namespace {

// Command name for the messages; no task record exists yet to name one.
const char *current_comm() { return ""; }

// The condition codes live in the task's saved FP control/status word; with
// no FPU and no FP state kept yet, that word is still its reset value.
u32 current_fcr31() { return 0; }

u32 dsp_pos() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set dsp\n\trddsp %0, 0x01\n\t.set pop" : "=r"(v));
  return v & 0x3f;
}

bool cpu_is_r6() { return cpu_data.isa_flags & MIPS_CPU_ISA_R6; }

constexpr unsigned mips16_reg_map[8] = {16, 17, 2, 3, 4, 5, 6, 7};

int r2_branch_on_r6() {
  printk(KERN_INFO "%s: R2 branch but r2-to-r6 emulator is not preset - sending SIGILL.\n",
         current_comm());
  mips_force_sig(SIGILL, -1, 0);
  return BRANCH_SIGNALLED;
}

}  // namespace

int __compute_return_epc_for_insn(trap_frame *regs, u32 insn) {
  const u32 epc = regs->cp0_epc;
  const unsigned op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
  const unsigned rd = (insn >> 11) & 31;
  const u32 target = epc + 4 + ((u32)(s32)(s16)(insn & 0xffff) << 2);
  const s32 vs = (s32)regs->regs[rs], vt = (s32)regs->regs[rt];
  bool taken;
  bool likely = false;

  switch (op) {
  case 0x00:  // SPECIAL: jr, jalr
    switch (insn & 0x3f) {
    case 0x08:
      if (cpu_is_r6()) return r2_branch_on_r6();
      regs->cp0_epc = regs->regs[rs];
      return BRANCH_DONE;
    case 0x09: {
      u32 to = regs->regs[rs];  // before the link, which may name the same register
      if (rd) regs->regs[rd] = epc + 8;
      regs->cp0_epc = to;
      return BRANCH_DONE;
    }
    default:
      return BRANCH_DONE;
    }

  case 0x01:  // REGIMM
    switch (rt) {
    case 0x00: taken = vs < 0; break;                 // bltz
    case 0x02: taken = vs < 0; likely = true; break;  // bltzl
    case 0x01: taken = vs >= 0; break;                // bgez
    case 0x03: taken = vs >= 0; likely = true; break; // bgezl
    case 0x10:                                        // bltzal (rs 0: never taken)
    case 0x12:                                        // bltzall
    case 0x11:                                        // bgezal (rs 0: always taken)
    case 0x13:                                        // bgezall
      if (cpu_is_r6() && (rs || (rt & 2))) return r2_branch_on_r6();
      regs->regs[31] = epc + 8;
      taken = (rt & 1) ? vs >= 0 : vs < 0;
      likely = rt & 2;
      break;
    case 0x1c:  // bposge32
      if (!(cpu_data.ase_flags & MIPS_ASE_DSP)) {
        printk("%s: DSP branch but not DSP ASE - sending SIGBUS.\n", current_comm());
        mips_force_sig(SIGBUS, -1, 0);
        return BRANCH_SIGNALLED;
      }
      taken = dsp_pos() >= 32;
      break;
    default:
      return BRANCH_DONE;
    }
    break;

  case 0x02:  // j
  case 0x03:  // jal
  case 0x1d:  // jalx
    if (op != 0x02) regs->regs[31] = epc + 8;
    regs->cp0_epc = ((epc + 4) & 0xf0000000u) | ((insn & 0x03ffffffu) << 2) | (op == 0x1d ? 1 : 0);
    return BRANCH_DONE;

  case 0x04: taken = vs == vt; break;                  // beq
  case 0x14: taken = vs == vt; likely = true; break;   // beql
  case 0x05: taken = vs != vt; break;                  // bne
  case 0x15: taken = vs != vt; likely = true; break;   // bnel
  case 0x06: taken = vs <= 0; break;                   // blez
  case 0x16: taken = vs <= 0; likely = true; break;    // blezl
  case 0x07: taken = vs > 0; break;                    // bgtz
  case 0x17: taken = vs > 0; likely = true; break;     // bgtzl

  case 0x11:  // COP1
    if (rs == 0x08) {  // bc1f, bc1t, bc1fl, bc1tl
      unsigned cc = (insn >> 18) & 7;
      u32 fcr31 = current_fcr31();
      bool bit = fcr31 & (cc ? 1u << (24 + cc) : 1u << 23);
      taken = (insn & (1u << 16)) ? bit : !bit;
      likely = insn & (1u << 17);
      break;
    }
    if (rs == 0x09 || rs == 0x0d) {
      if (!cpu_is_r6()) return BRANCH_ILLEGAL;
      regs->cp0_epc = epc + 8;
      return BRANCH_DONE;
    }
    return BRANCH_DONE;

  case 0x08: case 0x18: case 0x32: case 0x36: case 0x3a: case 0x3e:
    // Release-6 compact branches.
    if (!cpu_is_r6()) return BRANCH_ILLEGAL;
    if (op == 0x3a || op == 0x3e) regs->regs[31] = epc + 4;
    regs->cp0_epc = epc + 8;
    return BRANCH_DONE;

  default:
    return BRANCH_DONE;
  }

  if (likely && cpu_is_r6()) return r2_branch_on_r6();
  if (taken) {
    regs->cp0_epc = target;
    return likely ? BRANCH_LIKELY_TAKEN : BRANCH_DONE;
  }
  regs->cp0_epc = epc + 8;
  return BRANCH_DONE;
}

int __compute_return_epc(trap_frame *regs) {
  u32 epc = regs->cp0_epc;
  if (epc & 3) {
    printk("%s: unaligned epc - sending SIGBUS.\n", current_comm());
    mips_force_sig(SIGBUS, -1, 0);
    return BRANCH_SIGNALLED;
  }
  u32 insn;
  if (get_user_u32(insn, epc)) {
    mips_force_sig(SIGSEGV, -1, 0);
    return BRANCH_SIGNALLED;
  }
  return __compute_return_epc_for_insn(regs, insn);
}

u32 mips_isa_exception_epc(const trap_frame *regs) {
  u32 epc = regs->cp0_epc;
  if (!(epc & 1)) return epc;
  u32 half;
  if (get_user_u16(half, epc & ~1u)) return epc + 2;
  // A 32-bit jump (JAL/JALX) puts its delay slot 4 bytes on.
  return (half >> 11) == 0x03 ? epc + 4 : epc + 2;
}

int mips_mips16_compute_return_epc(trap_frame *regs) {
  u32 epc = regs->cp0_epc;
  u32 first;
  if (get_user_u16(first, epc & ~1u)) {
    mips_force_sig(SIGSEGV, -1, 0);
    return BRANCH_SIGNALLED;
  }
  unsigned major = first >> 11;
  if (major == 0x1d && (first & 0x1f) == 0) {  // jr/jalr group
    u32 to = (first & (1u << 5)) ? regs->regs[31] : regs->regs[mips16_reg_map[(first >> 8) & 7]];
    if (first & (1u << 6)) regs->regs[31] = epc + ((first & (1u << 7)) ? 2 : 4);
    regs->cp0_epc = to;
    return BRANCH_DONE;
  }
  if (major == 0x1e) {  // EXTEND
    regs->cp0_epc = epc + 4;
    return BRANCH_DONE;
  }
  if (major == 0x03) {  // JAL/JALX
    u32 second;
    if (get_user_u16(second, (epc & ~1u) + 2)) {
      mips_force_sig(SIGSEGV, -1, 0);
      return BRANCH_SIGNALLED;
    }
    regs->regs[31] = epc + 6;
    u32 to = (second << 2) | (((first >> 5) & 0x1f) << 18) | ((first & 0x1f) << 23);
    to |= (epc + 4) & 0xf0000000u;
    if (!(first & (1u << 10))) to |= 1;  // JAL stays in MIPS16, JALX leaves it
    regs->cp0_epc = to;
    return BRANCH_DONE;
  }
  regs->cp0_epc = epc + 2;
  return BRANCH_DONE;
}

int mips_micromips_skip_delay(trap_frame *regs) {
  u32 pc = regs->cp0_epc & ~1u;
  for (int i = 0; i < 2; i++) {
    u32 half;
    if (get_user_u16(half, pc)) {
      mips_force_sig(SIGSEGV, -1, 0);
      return BRANCH_SIGNALLED;
    }
    // 16-bit encodings have 1, 2 or 3 in the low bits of the major opcode.
    unsigned low = (half >> 10) & 7;
    u32 len = (low >= 1 && low <= 3) ? 2 : 4;
    if (!access_ok(pc, len)) {
      mips_force_sig(SIGSEGV, -1, 0);
      return BRANCH_SIGNALLED;
    }
    pc += len;
  }
  regs->cp0_epc = pc | 1;
  return BRANCH_DONE;
}
