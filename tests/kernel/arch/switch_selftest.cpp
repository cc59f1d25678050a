// The context switch between two kernel stacks: each side keeps its
// callee-saved registers, its stack pointer and its thread record; the
// interrupt mask and enable stay as they are; the resumed side is told
// which state it switched away from.
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/bootinfo.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>
#include <mips/thread_stack.h>

extern "C" {
// Loads s0-s7 and fp with patterns, switches, and returns a bit mask of the
// ones that came back changed; the switch's result goes to switch_returned.
u32 switch_probe(mips_thread_state *prev, mips_thread_state *next, thread_info *next_ti);
void switch_other_entry();
void switch_other_main();
// What the other side saw on arrival: s0-s7, fp, sp, gp, kernel_stack_top, Status.
u32 other_seen[13];
mips_thread_state *switch_returned;
}

__asm__(".pushsection .text.switch_probe, \"ax\"\n.set push\n.set noreorder\n"
        ".globl switch_probe\nswitch_probe:\n"
        " addiu $29, $29, -48\n sw $31, 44($29)\n sw $30, 40($29)\n"
        " sw $16, 0($29)\n sw $17, 4($29)\n sw $18, 8($29)\n sw $19, 12($29)\n"
        " sw $20, 16($29)\n sw $21, 20($29)\n sw $22, 24($29)\n sw $23, 28($29)\n"
        " li $16, 0x5a000010\n li $17, 0x5a000011\n li $18, 0x5a000012\n li $19, 0x5a000013\n"
        " li $20, 0x5a000014\n li $21, 0x5a000015\n li $22, 0x5a000016\n li $23, 0x5a000017\n"
        " li $30, 0x5a00001e\n"
        " jal mips_switch_context\n nop\n"
        " lui $8, %hi(switch_returned)\n sw $2, %lo(switch_returned)($8)\n"
        " move $2, $0\n"
        " li $9, 0x5a000010\n beq $16, $9, 1f\n nop\n ori $2, $2, 0x001\n1:"
        " li $9, 0x5a000011\n beq $17, $9, 1f\n nop\n ori $2, $2, 0x002\n1:"
        " li $9, 0x5a000012\n beq $18, $9, 1f\n nop\n ori $2, $2, 0x004\n1:"
        " li $9, 0x5a000013\n beq $19, $9, 1f\n nop\n ori $2, $2, 0x008\n1:"
        " li $9, 0x5a000014\n beq $20, $9, 1f\n nop\n ori $2, $2, 0x010\n1:"
        " li $9, 0x5a000015\n beq $21, $9, 1f\n nop\n ori $2, $2, 0x020\n1:"
        " li $9, 0x5a000016\n beq $22, $9, 1f\n nop\n ori $2, $2, 0x040\n1:"
        " li $9, 0x5a000017\n beq $23, $9, 1f\n nop\n ori $2, $2, 0x080\n1:"
        " li $9, 0x5a00001e\n beq $30, $9, 1f\n nop\n ori $2, $2, 0x100\n1:"
        " lw $16, 0($29)\n lw $17, 4($29)\n lw $18, 8($29)\n lw $19, 12($29)\n"
        " lw $20, 16($29)\n lw $21, 20($29)\n lw $22, 24($29)\n lw $23, 28($29)\n"
        " lw $30, 40($29)\n lw $31, 44($29)\n jr $31\n addiu $29, $29, 48\n"
        ".globl switch_other_entry\nswitch_other_entry:\n"
        " lui $8, %hi(other_seen)\n addiu $8, $8, %lo(other_seen)\n"
        " sw $16, 0($8)\n sw $17, 4($8)\n sw $18, 8($8)\n sw $19, 12($8)\n"
        " sw $20, 16($8)\n sw $21, 20($8)\n sw $22, 24($8)\n sw $23, 28($8)\n"
        " sw $30, 32($8)\n sw $29, 36($8)\n sw $28, 40($8)\n"
        " lui $9, %hi(kernel_stack_top)\n lw $9, %lo(kernel_stack_top)($9)\n sw $9, 44($8)\n"
        " mfc0 $9, $12\n sw $9, 48($8)\n"
        " j switch_other_main\n nop\n"
        ".set pop\n.popsection\n");

namespace {

DEFINE_THREAD_STACK(other_stack);
mips_thread_state main_state, other_state;
thread_info *main_ti;
unsigned other_resumed;

thread_info *other_ti() { return (thread_info *)other_stack; }

}  // namespace

// The other side: every time it is switched to again it counts and goes
// back to the test.
void switch_other_main() {
  for (;;) {
    mips_switch_context(&other_state, &main_state, main_ti);
    other_resumed++;
  }
}

SELFTEST(switch, two_kernel_stacks) {
  unsigned long flags = arch_local_irq_save();
  u32 saved_kst = kernel_stack_top;
  main_ti = current_thread_info();
  *other_ti() = *main_ti;
  other_ti()->tp_value = 0x7777;

  other_state = mips_thread_state{};
  const u32 other_regs[8] = {0x0b000010, 0x0b000011, 0x0b000012, 0x0b000013,
                             0x0b000014, 0x0b000015, 0x0b000016, 0x0b000017};
  memcpy(&other_state.reg16, other_regs, sizeof other_regs);
  other_state.reg30 = 0x0b00001e;
  u32 other_sp = (u32)(uintptr_t)other_stack + THREAD_SIZE - 32;
  other_state.reg29 = other_sp;
  other_state.reg31 = (u32)(uintptr_t)switch_other_entry;
  // Its own interrupt mask and enable must not come back with it.
  u32 live = read_c0_status();
  other_state.cp0_status = (live & ~(ST0_IM | ST0_IE)) | (~live & ST0_IM) | ST0_IE;
  other_resumed = 0;

  u32 changed = switch_probe(&main_state, &other_state, other_ti());
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(switch_returned, &other_state);
  for (unsigned i = 0; i < 8; i++) EXPECT_EQ(other_seen[i], other_regs[i]);
  EXPECT_EQ(other_seen[8], 0x0b00001eu);
  EXPECT_EQ(other_seen[9], other_sp);
  EXPECT_EQ(other_seen[10], (u32)(uintptr_t)other_ti());
  EXPECT_EQ(other_seen[11], (u32)(uintptr_t)other_ti() + THREAD_SIZE - 32);
  EXPECT_EQ(other_seen[12] & (ST0_IM | ST0_IE), live & (ST0_IM | ST0_IE));
  EXPECT_EQ(current_thread_info(), main_ti);
  EXPECT_EQ(kernel_stack_top, (u32)(uintptr_t)main_ti + THREAD_SIZE - 32);

  // Twice more: the other side resumes where it switched away.
  for (unsigned round = 1; round <= 2; round++) {
    EXPECT_EQ(switch_probe(&main_state, &other_state, other_ti()), 0u);
    EXPECT_EQ(other_resumed, round);
  }
  EXPECT_EQ(current_thread_info()->tp_value, main_ti->tp_value);
  kernel_stack_top = saved_kst;
  arch_local_irq_restore(flags);
}
