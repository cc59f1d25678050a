// Per-thread architecture state: the pending-work step of the return to user
// mode and the start of a freshly executed program.
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

// Called from the return-to-user loop with interrupts off; the loop tests
// the flags again afterwards with interrupts off.
extern "C" void mips_notify_resume(trap_frame *regs, u32, u32 flags) {
  (void)regs;
  arch_local_irq_enable();
  // Signal delivery (flag 1) belongs to the signal core, which is not part
  // of the image yet; nothing can raise the flag before it is.
  if (flags & (1u << TIF_NOTIFY_RESUME)) {
    // Queued task work runs here once the process core provides it; the
    // request itself is consumed so the loop ends.
    thread_flag_clear(current_thread_info(), TIF_NOTIFY_RESUME);
  }
}

void mips_enter_user_program(trap_frame *regs, u32 pc, u32 sp) {
  u32 status = regs->cp0_status & ~(ST0_CU1 | ST0_CU0 | ST0_FR | ST0_KSU);
  regs->cp0_status = status | KSU_USER;
  thread_info *ti = current_thread_info();
  thread_flag_clear(ti, TIF_USEDFPU);
  if (cpu_data.ase_flags & MIPS_ASE_DSP) {
    // A new program starts with clean accumulators and DSP control.
    __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                         "mthi $0, $ac1\n\tmtlo $0, $ac1\n\t"
                         "mthi $0, $ac2\n\tmtlo $0, $ac2\n\t"
                         "mthi $0, $ac3\n\tmtlo $0, $ac3\n\t"
                         "wrdsp $0, 0x3f\n\t.set pop");
  }
  thread_flag_clear(ti, TIF_USEDMSA);
  thread_flag_clear(ti, TIF_MSA_CTX_LIVE);
  regs->cp0_epc = pc;
  regs->regs[29] = sp;
}

void mips_thread_exit_hook() {}
void mips_thread_exec_hook() {}
