// Unaligned loads and stores: emulated in kernel mode always, in user mode
// only for a task that asked (TIF_FIXADE), in a delay slot resuming where
// the branch goes, and a fault during the emulation ending at the access's
// fix-up or in SIGSEGV with EPC and ra as they were.
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>
#include <mips/traps.h>
#include <mips/uaccess.h>

#include "usermode.h"

namespace {

alignas(8) u8 buf[16];

// Kernel accesses at buf + 1 in every width, and in delay slots.
struct kernel_results {
  u32 lh, lhu, lw1, lw2, lw3;
  u32 taken, not_taken, link, linked_ra;
};
kernel_results kr;

void kernel_accesses(void *) {
  const u8 bytes[16] = {0x00, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  memcpy(buf, bytes, sizeof buf);
  u8 *b = buf;
  __asm__ __volatile__("lh %0, 1(%1)" : "=r"(kr.lh) : "r"(b) : "memory");
  __asm__ __volatile__("lhu %0, 1(%1)" : "=r"(kr.lhu) : "r"(b) : "memory");
  __asm__ __volatile__("lw %0, 1(%1)" : "=r"(kr.lw1) : "r"(b) : "memory");
  __asm__ __volatile__("lw %0, 2(%1)" : "=r"(kr.lw2) : "r"(b) : "memory");
  __asm__ __volatile__("lw %0, 3(%1)" : "=r"(kr.lw3) : "r"(b) : "memory");
  u32 half = 0xa1b2, word = 0xc1d2e3f4;
  __asm__ __volatile__("sh %0, 9(%1)" : : "r"(half), "r"(b) : "memory");
  __asm__ __volatile__("sw %0, 11(%1)" : : "r"(word), "r"(b) : "memory");
  // A taken branch with the load in its delay slot goes to the target,
  // a branch not taken to the instruction after the slot.
  __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                       "li %0, 1\n\t"
                       "beq $0, $0, 1f\n\t"
                       " lw %0, 1(%1)\n\t"
                       "li %0, 0\n"
                       "1:\n\t.set pop"
                       : "=&r"(kr.taken)
                       : "r"(b)
                       : "memory");
  __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                       "bne $0, $0, 1f\n\t"
                       " lw %0, 3(%1)\n\t"
                       "addiu %0, %0, 1\n"
                       "1:\n\t.set pop"
                       : "=&r"(kr.not_taken)
                       : "r"(b)
                       : "memory");
  // A linking jump: the store in its slot, then the target, with ra set.
  __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                       "move $24, $31\n\t"
                       "bal 1f\n\t"
                       " sw %2, 5(%1)\n\t"
                       "li %0, 0\n"
                       "1: move %0, $31\n\t"
                       "la %3, 1b\n\t"
                       "move $31, $24\n\t.set pop"
                       : "=&r"(kr.link), "+r"(b), "+r"(word), "=&r"(kr.linked_ra)
                       :
                       : "$24", "memory");
}

}  // namespace

SELFTEST(unaligned, kernel_loads_and_stores) {
  u32 before = unaligned_instructions;
  um_result r = um_kernel_run(kernel_accesses, nullptr);
  ASSERT_EXITED(r);
  EXPECT_EQ(kr.lh, 0xffff8001u);
  EXPECT_EQ(kr.lhu, 0x00008001u);
  EXPECT_EQ(kr.lw1, 0x80010203u);
  EXPECT_EQ(kr.lw2, 0x01020304u);
  EXPECT_EQ(kr.lw3, 0x02030405u);
  EXPECT_EQ(buf[9], 0xa1);
  EXPECT_EQ(buf[10], 0xb2);
  EXPECT_EQ(buf[11], 0xc1);
  EXPECT_EQ(buf[14], 0xf4);
  EXPECT_EQ(kr.taken, 0x80010203u);
  EXPECT_EQ(kr.not_taken, 0x02030406u);
  // bal links the address after its delay slot.
  EXPECT_EQ(kr.link, kr.linked_ra - 4);
  EXPECT_EQ(buf[5], 0xc1);
  EXPECT_EQ(buf[8], 0xf4);
  EXPECT_EQ(unaligned_instructions - before, 10u);
}

namespace {

int fault_result;

// A kernel access to user memory with a fix-up of its own: the emulation
// faults on the invalid page and the access resumes at its fix-up.
void kernel_user_access(void *) {
  u32 v = 0;
  int err = 0;
  __asm__ __volatile__("1: lw %1, 1(%2)\n"
                       "2:\n\t" FIXUP_SECTION "3: li %0, %3\n\t"
                       "j 2b\n\t" FIXUP_END EX_TABLE(1b, 3b)
                       : "+r"(err), "+r"(v)
                       : "r"(UM_BAD), "i"(-EFAULT)
                       : "memory");
  fault_result = err;
}

}  // namespace

SELFTEST(unaligned, kernel_fault_goes_to_fixup) {
  fault_result = 0;
  um_result r = um_kernel_run(kernel_user_access, nullptr);
  ASSERT_EXITED(r);
  EXPECT_EQ(fault_result, -EFAULT);
  // The emulation's own load took the first fix-up.
  EXPECT_EQ(um_fixups, 1u);
}

namespace {

// s0 = the data area; the word at +4 holds 0x11223344, +8 0x8899aabb.
#define UM_DATA_SETUP                                                                              \
  "li $16, 0x400c00\n li $8, 0x11223344\n sw $8, 4($16)\n li $8, 0x8899aabb\n sw $8, 8($16)\n"
UM_PROGRAM(user_lw, UM_DATA_SETUP "lw $9, 5($16)\n lhu $10, 7($16)\n lh $11, 7($16)\n" UM_EXIT);
UM_PROGRAM(user_sw, UM_DATA_SETUP "li $8, 0x01020304\n sw $8, 13($16)\n sh $8, 19($16)\n"
                    "lw $9, 12($16)\n lw $10, 16($16)\n lw $11, 20($16)\n" UM_EXIT);
// A store into the invalid page from a jal's delay slot.
UM_PROGRAM(user_sw_fault, "li $16, 0x401000\n nop\n jal 0x400100\n sw $8, 1($16)\n" UM_EXIT);
// A jump to an address that is not a multiple of 4.
UM_PROGRAM(user_fetch, "li $8, 0x400002\n jr $8\n nop\n" UM_EXIT);

um_setup fixade() {
  um_setup s{};
  s.thread_flags = 1u << TIF_FIXADE;
  return s;
}

}  // namespace

SELFTEST(unaligned, user_emulation_is_opt_in) {
  um_setup on = fixade();
  u32 before = unaligned_instructions;
  um_result r = um_run(UM_CODE(user_lw), &on);
  ASSERT_EXITED(r);
  EXPECT_EQ(r.regs.regs[9], 0x22334488u);
  EXPECT_EQ(r.regs.regs[10], 0x00004488u);
  EXPECT_EQ(r.regs.regs[11], 0x00004488u);
  EXPECT_EQ(unaligned_instructions - before, 3u);

  r = um_run(UM_CODE(user_sw), &on);
  ASSERT_EXITED(r);
  EXPECT_EQ(r.regs.regs[9] & 0x00ffffffu, 0x00010203u);
  EXPECT_EQ(r.regs.regs[10] >> 24, 0x04u);
  EXPECT_EQ(r.regs.regs[10] & 0xffu, 0x03u);
  EXPECT_EQ(r.regs.regs[11] >> 24, 0x04u);

  // Without the flag, or with emulation switched off, SIGBUS.
  r = um_run(UM_CODE(user_lw));
  EXPECT_TRUE(r.how == um_end::signalled);
  EXPECT_EQ(r.sig, SIGBUS);
  EXPECT_EQ(r.addr, UM_DATA + 5);
  unaligned_action = 1;
  r = um_run(UM_CODE(user_lw), &on);
  unaligned_action = 0;
  EXPECT_EQ(r.sig, SIGBUS);
}

SELFTEST(unaligned, user_faults) {
  um_setup on = fixade();
  um_result r = um_run(UM_CODE(user_sw_fault), &on);
  EXPECT_TRUE(r.how == um_end::signalled);
  EXPECT_EQ(r.sig, SIGSEGV);
  // The emulation's store took the fix-up; EPC and ra are as before the
  // attempt: the jal, and the link the jal itself already wrote.
  EXPECT_EQ(CAUSE_EXCCODE(r.regs.cp0_cause), 5u);
  EXPECT_EQ(um_fixups, 1u);
  EXPECT_EQ(r.regs.cp0_epc, UM_BASE + 0xc);
  EXPECT_EQ(r.regs.regs[31], UM_BASE + 0x14);

  r = um_run(UM_CODE(user_fetch), &on);
  EXPECT_TRUE(r.how == um_end::signalled);
  EXPECT_EQ(r.sig, SIGBUS);
  EXPECT_EQ(r.addr, UM_BASE + 2);
}
