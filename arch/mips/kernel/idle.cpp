// The wait routines of the idle task.
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/asm-offsets.h>
#include <mips/idle.h>
#include <mips/thread_info.h>

void (*cpu_wait)();

#define IDLE_STR(x) #x
#define IDLE_XSTR(x) IDLE_STR(x)
#define _TIF_NEED_RESCHED_MASK 4  // 1 << TIF_NEED_RESCHED
static_assert(_TIF_NEED_RESCHED_MASK == 1u << TIF_NEED_RESCHED);

// The flag test and the `wait` share one aligned 32-byte block with `wait`
// as its last word: the interrupt entry rolls an EPC inside the block back
// to its start, and once `wait` has run the EPC is past the block.
__asm__(".text\n"
        ".set push\n"
        ".set noreorder\n"
        ".align 5\n"
        ".globl __mips_r4k_wait\n"
        ".type __mips_r4k_wait, @function\n"
        "__mips_r4k_wait:\n"
        "  lw $8, " IDLE_XSTR(TI_FLAGS) "($28)\n"
        "  andi $8, $8, " IDLE_XSTR(_TIF_NEED_RESCHED_MASK) "\n"
        "  bnez $8, 1f\n"
        "   nop\n"
        "  nop\n"
        "  nop\n"
        "  nop\n"
        "  wait\n"
        "1: jr $31\n"
        "   nop\n"
        ".size __mips_r4k_wait, . - __mips_r4k_wait\n"
        ".set pop\n");

void mips_r4k_wait_irqoff_entry() {
  local_irq_enable();
  __mips_r4k_wait();
}

void mips_r4k_wait_irqoff() {
  local_irq_disable();
  if (!test_thread_flag(TIF_NEED_RESCHED)) __asm__ __volatile__("wait" ::: "memory");
  local_irq_enable();
}

void mips_idle_wait() {
  if (cpu_wait)
    cpu_wait();
  else
    local_irq_enable();
}

namespace {
bool wait_disabled;
}

int mips_option_nowait(char *) {
  wait_disabled = true;
  return 1;
}

void mips_wait_select() {
  cpu_wait = nullptr;
  if (wait_disabled) {
    printk("Wait instruction disabled.\n");
    return;
  }
  if (cpu_data.isa_flags & MIPS_CPU_ISA_R6) {
    cpu_wait = mips_r4k_wait_irqoff;
    return;
  }
  switch (cpu_data.cpu_type) {
    case CPU_24K:
    case CPU_34K:
    case CPU_1004K:
    case CPU_M14KC:
    case CPU_M14KEC:
    case CPU_INTERAPTIV:
    case CPU_P5600:
    case CPU_PROAPTIV:
    case CPU_1074K:
    case CPU_M5150:
    case CPU_QEMU_GENERIC:
      // Config7 bit 31: the core wakes from `wait` with interrupts masked.
      cpu_wait = (read_c0_config7() & (1u << 31)) ? mips_r4k_wait_irqoff : mips_r4k_wait_irqoff_entry;
      break;
    case CPU_74K:
      cpu_wait = cpu_revision() >= 68 ? mips_r4k_wait_irqoff : mips_r4k_wait_irqoff_entry;
      break;
    case CPU_I6400:
    case CPU_20KC:
    case CPU_SB1:
    case CPU_SB1A:
    case CPU_SB1A + 1:
    case CPU_SB1A + 2:
      break;
    default:
      if (cpu_data.cpu_type >= CPU_4KC && cpu_data.cpu_type <= CPU_QEMU_GENERIC)
        cpu_wait = mips_r4k_wait_irqoff_entry;
      break;
  }
}
