// Per-thread architecture state: the pending-work step of the return to user
// mode, the start of a freshly executed program, and a new task's first
// frame and switch state.
#include <veska/kernel.h>
#include <veska/sched.h>
#include <mips/cpu-info.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/traps.h>
#include <veska/string.h>

// The return-to-user loop's reschedule, with interrupts off on entry.
extern "C" void mips_schedule_from_return() { schedule(); }

// A new task's first switch lands in a first-return routine: the switch
// hands over the state of the task it left, whose task the scheduler needs.
extern "C" void mips_first_return_finish(mips_thread_state *prev) {
  sched_finish_fork_switch(container_of(prev, task_struct, thread));
}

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

int mips_task_dup(task_struct *dst, task_struct *src) {
  if (src == current && (cpu_data.ase_flags & MIPS_ASE_DSP)) {
    u32 *d = src->thread.dsp.dspr;
    __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                         "mfhi %0, $ac1\n\tmflo %1, $ac1\n\t"
                         "mfhi %2, $ac2\n\tmflo %3, $ac2\n\t"
                         "mfhi %4, $ac3\n\tmflo %5, $ac3\n\t"
                         "rddsp %6, 0x3f\n\t.set pop"
                         : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3]), "=r"(d[4]), "=r"(d[5]),
                           "=r"(src->thread.dsp.dspcontrol));
  }
  memcpy(dst, src, sizeof *dst);
  return 0;
}

int mips_thread_setup_child(unsigned long clone_flags, unsigned long usp_or_fn, unsigned long arg, task_struct *p) {
  thread_info *ti = task_thread_info(p);
  p->set_child_tid = p->clear_child_tid = 0;
  // The child is in no system call until it makes one.
  ti->syscall = (u32)-1;
  trap_frame *child = thread_user_frame(ti);
  u32 status = read_c0_status() & ~(ST0_CU1 | ST0_CU2);
  p->thread.cp0_status = status;

  if (p->task_flags & PF_KTHREAD) {
    memset(child, 0, sizeof *child);
    ti->addr_limit = KERNEL_ADDR_LIMIT;
    p->thread.reg16 = (u32)usp_or_fn;
    p->thread.reg17 = (u32)arg;
    p->thread.reg29 = (u32)(uintptr_t)child;
    p->thread.reg31 = (u32)(uintptr_t)mips_kthread_first_return;
    child->cp0_status = status | ST0_EXL;
    return 0;
  }

  const trap_frame *parent = thread_user_frame(current_thread_info());
  *child = *parent;
  child->regs[7] = 0;  // a3: no error
  child->regs[2] = 0;  // v0: the child sees 0
  if (usp_or_fn) child->regs[29] = (u32)usp_or_fn;
  ti->addr_limit = USER_ADDR_LIMIT;
  p->thread.reg29 = (u32)(uintptr_t)child;
  p->thread.reg31 = (u32)(uintptr_t)mips_fork_first_return;
  child->cp0_status &= ~(ST0_CU1 | ST0_CU2);
  thread_flag_clear(ti, TIF_USEDFPU);
  thread_flag_clear(ti, TIF_USEDMSA);
  thread_flag_clear(ti, TIF_MSA_CTX_LIVE);
  if (clone_flags & CLONE_SETTLS) ti->tp_value = parent->regs[7];
  return 0;
}
