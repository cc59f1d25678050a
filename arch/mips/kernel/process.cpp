// Per-thread architecture state: the pending-work step of the return to user
// mode, the start of a freshly executed program, and a new task's first
// frame and switch state.
#include <veska/personality.h>
#include <veska/random.h>
#include <veska/signal.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mmap.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/task_work.h>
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
  arch_local_irq_enable();
  if (flags & (1u << TIF_SIGPENDING)) mips_signal_handle(regs);
  if (flags & (1u << TIF_NOTIFY_RESUME)) {
    // Cleared first: work queued while the list runs asks again.
    thread_flag_clear(current_thread_info(), TIF_NOTIFY_RESUME);
    task_works_run();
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

void mips_dsp_save(task_struct *t) {
  u32 *d = t->thread.dsp.dspr;
  __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                       "mfhi %0, $ac1\n\tmflo %1, $ac1\n\t"
                       "mfhi %2, $ac2\n\tmflo %3, $ac2\n\t"
                       "mfhi %4, $ac3\n\tmflo %5, $ac3\n\t"
                       "rddsp %6, 0x3f\n\t.set pop"
                       : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3]), "=r"(d[4]), "=r"(d[5]),
                         "=r"(t->thread.dsp.dspcontrol));
}

int mips_task_dup(task_struct *dst, task_struct *src) {
  if (src == current && (cpu_data.ase_flags & MIPS_ASE_DSP)) mips_dsp_save(src);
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

// ---------------------------------------------------------------------------
// Where a sleeping task resumes, for the wait channel.

sched_frame_info schedule_frame_info = {0, 0, 0, -1};

namespace {

constexpr u32 OP_J = 2, OP_JAL = 3, OP_SW = 0x2b, OP_SD = 0x3f;
constexpr u32 FN_JR = 8, FN_JALR = 9;

u32 insn_op(u32 w) { return w >> 26; }
u32 insn_rs(u32 w) { return (w >> 21) & 31; }
u32 insn_rt(u32 w) { return (w >> 16) & 31; }
s32 insn_simm(u32 w) { return (s16)(w & 0xffff); }

bool is_jump(u32 w) {
  u32 op = insn_op(w);
  return op == OP_J || op == OP_JAL || (op == 0 && ((w & 0x3f) == FN_JR || (w & 0x3f) == FN_JALR));
}

}  // namespace

int __init mips_sched_frame_analyse() {
  const u32 *code = (const u32 *)(uintptr_t)&schedule;
  // A scheduler entry that only jumps on: its target holds the frame.
  for (int i = 0; i < 8; i++) {
    if (insn_op(code[i]) == OP_J) {
      u32 here = (u32)(uintptr_t)&code[i];
      code = (const u32 *)(uintptr_t)(((code[i] << 2) & 0x0fffffff) | (here & 0xf0000000));
      break;
    }
  }
  sched_frame_info info = {(u32)(uintptr_t)code, 0, 0, -1};
  for (int i = 0; i < 128; i++) {
    u32 w = code[i];
    if (is_jump(w)) break;
    if (!info.frame_size) {
      // addiu or daddiu sp, sp, -N.
      if ((w & 0xbc000000) == 0x24000000 && insn_rs(w) == REG_SP && insn_rt(w) == REG_SP && insn_simm(w) < 0)
        info.frame_size = (u32)-insn_simm(w);
      continue;
    }
    if ((insn_op(w) == OP_SW || insn_op(w) == OP_SD) && insn_rs(w) == REG_SP && insn_rt(w) == REG_RA) {
      info.pc_offset = insn_simm(w) / 4;
      break;
    }
  }
  schedule_frame_info = info;
  if (info.pc_offset < 0) printk("Can't analyze schedule() prologue at %p\n", (void *)(uintptr_t)&schedule);
  return 0;
}
arch_initcall(mips_sched_frame_analyse);

unsigned long mips_thread_resume_pc(const task_struct *task) {
  if (task->thread.reg31 == (u32)(uintptr_t)mips_fork_first_return) return task->thread.reg31;
  if (schedule_frame_info.pc_offset < 0) return 0;
  return ((const unsigned long *)(uintptr_t)task->thread.reg29)[schedule_frame_info.pc_offset];
}

unsigned long mips_task_wchan(const task_struct *task) {
  if (!task || task == current || task->run_state == TASK_RUNNING || !task->stack) return 0;
  return mips_thread_resume_pc(task);
}

// ---------------------------------------------------------------------------
// The randomised top of a new program's stack.

unsigned long mips_stack_top_random(unsigned long sp) {
  bool randomise = !(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space != 0;
  if (randomise) sp -= get_random_int() & 0xfff;
  return sp & ~7ul;
}

// ---------------------------------------------------------------------------
// The floating-point mode of prctl: bit 0 64-bit registers (FR), bit 1
// hybrid registers (FRE).

int mips_fp_mode_get(const task_struct *task) {
  const thread_info *ti = task_thread_info(task);
  int mode = 0;
  if (!thread_flag_test(ti, TIF_32BIT_FPREGS)) mode |= PR_FP_MODE_FR;
  if (thread_flag_test(ti, TIF_HYBRID_FPREGS)) mode |= PR_FP_MODE_FRE;
  return mode;
}

int mips_fp_mode_set(task_struct *task, unsigned long value) {
  if (value & ~(unsigned long)(PR_FP_MODE_FR | PR_FP_MODE_FRE)) return -EOPNOTSUPP;
  // The caller gives the FPU up, so its next FP instruction traps and sees
  // the new mode.
  if (task->group_leader == current->group_leader) {
    thread_user_frame(current_thread_info())->cp0_status &= ~ST0_CU1;
    thread_flag_clear(current_thread_info(), TIF_USEDFPU);
  }
  // No other thread of the group can run between the first change and the
  // last on this processor, so no thread sees a mixed mode and the address
  // space needs no switching mark for them to wait on.
  task_struct *t;
  for_each_thread_of(task->group_leader, t) {
    thread_info *ti = task_thread_info(t);
    if (value & PR_FP_MODE_FR) {
      thread_flag_clear(ti, TIF_32BIT_FPREGS);
    } else {
      thread_flag_set(ti, TIF_32BIT_FPREGS);
      thread_flag_clear(ti, TIF_MSA_CTX_LIVE);
    }
    if (value & PR_FP_MODE_FRE)
      thread_flag_set(ti, TIF_HYBRID_FPREGS);
    else
      thread_flag_clear(ti, TIF_HYBRID_FPREGS);
  }
  return 0;
}

// Stores the FPU's registers into the task's FP context: with Status.FR
// the odd registers are registers of their own, then the even ones and
// the control/status word. Only a processor with an FPU may call it.
extern "C" void _save_fp(task_struct *task) {
  u64 *fpr = task->thread.fpu.fpr;
  if (read_c0_status() & ST0_FR) {
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\t.set fp=64\n\t"
                         "sdc1 $f1, 8(%0)\n\tsdc1 $f3, 24(%0)\n\tsdc1 $f5, 40(%0)\n\tsdc1 $f7, 56(%0)\n\t"
                         "sdc1 $f9, 72(%0)\n\tsdc1 $f11, 88(%0)\n\tsdc1 $f13, 104(%0)\n\tsdc1 $f15, 120(%0)\n\t"
                         "sdc1 $f17, 136(%0)\n\tsdc1 $f19, 152(%0)\n\tsdc1 $f21, 168(%0)\n\tsdc1 $f23, 184(%0)\n\t"
                         "sdc1 $f25, 200(%0)\n\tsdc1 $f27, 216(%0)\n\tsdc1 $f29, 232(%0)\n\tsdc1 $f31, 248(%0)\n\t"
                         ".set pop"
                         :
                         : "r"(fpr)
                         : "memory");
  }
  u32 fcr31;
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\t"
                       "sdc1 $f0, 0(%1)\n\tsdc1 $f2, 16(%1)\n\tsdc1 $f4, 32(%1)\n\tsdc1 $f6, 48(%1)\n\t"
                       "sdc1 $f8, 64(%1)\n\tsdc1 $f10, 80(%1)\n\tsdc1 $f12, 96(%1)\n\tsdc1 $f14, 112(%1)\n\t"
                       "sdc1 $f16, 128(%1)\n\tsdc1 $f18, 144(%1)\n\tsdc1 $f20, 160(%1)\n\tsdc1 $f22, 176(%1)\n\t"
                       "sdc1 $f24, 192(%1)\n\tsdc1 $f26, 208(%1)\n\tsdc1 $f28, 224(%1)\n\tsdc1 $f30, 240(%1)\n\t"
                       "cfc1 %0, $31\n\t"
                       ".set pop"
                       : "=r"(fcr31)
                       : "r"(fpr)
                       : "memory");
  task->thread.fpu.fcr31 = fcr31;
}
