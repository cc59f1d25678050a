// Address errors: a load or store at an address that is not a multiple of
// its size. Kernel code is always emulated; a user task only when it asked
// for it (TIF_FIXADE, through sysmips). The emulation does the access with
// byte or unaligned-pair instructions and resumes after the instruction.
#include <mips/setup.h>
#include <veska/bug.h>
#include <veska/debugfs.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <mips/branch.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>
#include <mips/traps.h>
#include <mips/uaccess.h>

// 0 emulate quietly, 1 SIGBUS instead of emulating, 2 report and emulate.
u32 unaligned_action;
// Accesses emulated so far.
u32 unaligned_instructions;

namespace {

enum class outcome { done, fault, bus_error, illegal, cop2, fp };

int load_u8(u32 &v, u32 addr) { return __get_user_u8(v, addr); }

int load_half(u32 &v, u32 addr, bool sign) {
  u32 hi, lo;
  if (load_u8(hi, addr) || load_u8(lo, addr + 1)) return -EFAULT;
  v = (hi << 8) | lo;
  if (sign) v = (u32)(s32)(s16)v;
  return 0;
}

int store_half(u32 v, u32 addr) {
  if (__put_user_u8(v >> 8, addr) || __put_user_u8(v & 0xff, addr + 1)) return -EFAULT;
  return 0;
}

int load_word(u32 &v, u32 addr) {
  int err = 0;
  u32 val = 0;
  __asm__ __volatile__("1: lwl %1, 0(%2)\n"
                       "2: lwr %1, 3(%2)\n"
                       "3:\n\t" FIXUP_SECTION "4: li %0, %3\n\t"
                       "j 3b\n\t" FIXUP_END EX_TABLE(1b, 4b) EX_TABLE(2b, 4b)
                       : "+r"(err), "+r"(val)
                       : "r"(addr), "i"(-EFAULT)
                       : "memory");
  v = val;
  return err;
}

int store_word(u32 v, u32 addr) {
  int err = 0;
  __asm__ __volatile__("1: swl %1, 0(%2)\n"
                       "2: swr %1, 3(%2)\n"
                       "3:\n\t" FIXUP_SECTION "4: li %0, %3\n\t"
                       "j 3b\n\t" FIXUP_END EX_TABLE(1b, 4b) EX_TABLE(2b, 4b)
                       : "+r"(err)
                       : "r"(v), "r"(addr), "i"(-EFAULT)
                       : "memory");
  return err;
}

bool range_ok(u32 addr, u32 size) { return ((addr | (addr + size)) & get_addr_limit()) == 0; }

// One emulated load or store of `size` bytes into or from register `reg`;
// `advance` moves EPC past the instruction.
template <typename Advance>
outcome emulate_access(trap_frame *regs, u32 addr, unsigned reg, u32 size, bool store, bool sign,
                       Advance advance) {
  if (!range_ok(addr, size)) return outcome::bus_error;
  if (store) {
    u32 v = regs->regs[reg];
    advance();
    int err = size == 2 ? store_half(v, addr) : store_word(v, addr);
    return err ? outcome::fault : outcome::done;
  }
  u32 v;
  int err = size == 2 ? load_half(v, addr, sign) : load_word(v, addr);
  if (err) return outcome::fault;
  advance();
  if (reg) regs->regs[reg] = v;
  return outcome::done;
}

outcome emulate_mips32(trap_frame *regs, u32 insn, u32 addr) {
  unsigned rt = (insn >> 16) & 31;
  auto advance = [regs] { mips_compute_return_epc(regs); };
  switch (insn >> 26) {
  case 0x21: return emulate_access(regs, addr, rt, 2, false, true, advance);   // lh
  case 0x25: return emulate_access(regs, addr, rt, 2, false, false, advance);  // lhu
  case 0x23: return emulate_access(regs, addr, rt, 4, false, false, advance);  // lw
  case 0x29: return emulate_access(regs, addr, rt, 2, true, false, advance);   // sh
  case 0x2b: return emulate_access(regs, addr, rt, 4, true, false, advance);   // sw
  case 0x31: case 0x35: case 0x39: case 0x3d:                                  // lwc1 ... sdc1
    return outcome::fp;
  case 0x32: case 0x36: case 0x3a: case 0x3e:                                  // lwc2 ... sdc2
    return outcome::cop2;
  // These cannot be unaligned, or are not emulated: the access itself is
  // what the task did wrong.
  case 0x1a: case 0x1b: case 0x20: case 0x22: case 0x24: case 0x26: case 0x28: case 0x2a:
  case 0x2c: case 0x2d: case 0x2e: case 0x30: case 0x34: case 0x38: case 0x3c:
    return outcome::bus_error;
  default:
    return outcome::illegal;
  }
}

constexpr unsigned mips16_reg_map[8] = {16, 17, 2, 3, 4, 5, 6, 7};

outcome emulate_mips16(trap_frame *regs, u32 addr) {
  u32 epc = regs->cp0_epc;
  u32 insn = 0;
  bool extended = false;
  if (__get_user_u16(insn, epc - 1)) insn = 0;
  if ((insn >> 11) == 0x1e) {
    extended = true;
    if (__get_user_u16(insn, epc + 1)) insn = 0;
  } else if (delay_slot(regs)) {
    u32 at = epc - 1 + ((insn >> 11) == 0x03 ? 4 : 2);
    if (!range_ok(at, 2)) return outcome::bus_error;
    if (__get_user_u16(insn, at)) return outcome::bus_error;
  }

  unsigned major = insn >> 11;
  unsigned rx = mips16_reg_map[(insn >> 8) & 7], ry = mips16_reg_map[(insn >> 5) & 7];
  auto advance = [regs, extended] {
    if (delay_slot(regs)) mips_mips16_compute_return_epc(regs);
    else regs->cp0_epc += extended ? 4 : 2;
  };
  if (major == 0x1f) {
    unsigned fn = insn & 7;
    return (fn == 3 || fn >= 5) ? outcome::bus_error : outcome::illegal;
  }
  switch (major) {
  case 0x11: return emulate_access(regs, addr, ry, 2, false, true, advance);   // lh
  case 0x15: return emulate_access(regs, addr, ry, 2, false, false, advance);  // lhu
  case 0x12:                                                                   // lwsp
  case 0x16: return emulate_access(regs, addr, rx, 4, false, false, advance);  // lwpc
  case 0x13: return emulate_access(regs, addr, ry, 4, false, false, advance);  // lw
  case 0x19: return emulate_access(regs, addr, ry, 2, true, false, advance);   // sh
  case 0x1a: return emulate_access(regs, addr, rx, 4, true, false, advance);   // swsp
  case 0x1b: return emulate_access(regs, addr, ry, 4, true, false, advance);   // sw
  case 0x0c:                                                                   // I8: swrasp
    if (((insn >> 8) & 7) != 2) return outcome::bus_error;
    return emulate_access(regs, addr, 31, 4, true, false, advance);
  case 0x10: case 0x14: case 0x18:                                             // lb, lbu, sb
    return outcome::bus_error;
  default:
    return outcome::illegal;
  }
}

}  // namespace

extern "C" void mips_do_address_error(trap_frame *regs) {
  u32 addr = regs->cp0_badvaddr;
  bool compressed = regs->cp0_epc & 1;
  // A fetch from a bad address: BadVAddr is EPC itself (or, for MIPS16e,
  // the halfword address EPC - 1).
  bool fetch = addr == regs->cp0_epc || (compressed && addr == regs->cp0_epc - 1);
  if (fetch || (user_mode(regs) && !test_thread_flag(TIF_FIXADE)) || unaligned_action == 1) {
    mips_die_if_kernel("Kernel unaligned instruction access", regs);
    mips_force_sig(SIGBUS, BUS_ADRERR, addr);
    return;
  }
  if (unaligned_action == 2) mips_show_oops_details(regs);

  u32 old_epc = regs->cp0_epc, old_ra = regs->regs[31];
  u32 insn = 0;
  outcome r;
  {
    addr_limit_guard g(user_mode(regs) ? get_addr_limit() : KERNEL_ADDR_LIMIT);
    if (compressed) {
      r = emulate_mips16(regs, addr);
    } else {
      if (__get_user_u32(insn, exception_epc(regs))) insn = 0;
      r = emulate_mips32(regs, insn, addr);
    }
  }

  switch (r) {
  case outcome::done:
    unaligned_instructions++;
    return;
  case outcome::cop2:
    // lwc2, ldc2, swc2, sdc2: actions 1-4.
    mips_cop2_notify(1 + (((insn >> 26) - 0x32) >> 2), regs);
    unaligned_instructions++;
    return;
  case outcome::fp:
    mips_die_if_kernel("Unaligned FP access in kernel code", regs);
    // Only a task with the FPU enabled gets this far: without CU1 the
    // instruction raises coprocessor-unusable first.
    if (!test_thread_flag(TIF_USEDFPU)) __asm__ __volatile__("break 12");
    regs->cp0_status &= ~ST0_CU1;
    clear_thread_flag(TIF_USEDFPU);
    mips_force_sig(SIGILL, -1, 0);
    return;
  case outcome::fault:
    regs->cp0_epc = old_epc;
    regs->regs[31] = old_ra;
    if (mips_fixup_exception(regs)) return;
    mips_die_if_kernel("Unhandled kernel unaligned access", regs);
    mips_force_sig(SIGSEGV, SEGV_MAPERR, addr);
    return;
  case outcome::bus_error:
    mips_die_if_kernel("Unhandled kernel unaligned access", regs);
    mips_force_sig(SIGBUS, BUS_ADRERR, addr);
    return;
  case outcome::illegal:
    mips_die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs);
    mips_force_sig(SIGILL, -1, 0);
    return;
  }
}

// The two knobs in debugfs, in the architecture's "mips" directory.

int __init mips_unaligned_debugfs_init() {
  if (!mips_debugfs_dir) return -ENODEV;
  if (!debugfs_create_u32("unaligned_instructions", 0444, mips_debugfs_dir, &unaligned_instructions)) return -ENOMEM;
  if (!debugfs_create_u32("unaligned_action", 0644, mips_debugfs_dir, &unaligned_action)) return -ENOMEM;
  return 0;
}
arch_initcall(mips_unaligned_debugfs_init);
