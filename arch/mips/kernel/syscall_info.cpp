// Which system call a task is in, from its saved user registers, in the o32
// convention: for a stopped task's report and for a task reading its own.
#include <veska/errno.h>
#include <veska/sched.h>
#include <mips/mipsregs.h>
#include <mips/ptrace.h>
#include <mips/syscall.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

int task_syscall_info(task_struct *task, long *nr, unsigned long *args, unsigned int maxargs, unsigned long *sp,
                      unsigned long *pc) {
  if (maxargs > 6) return -EINVAL;
  // Another task's frame holds still only while that task is blocked.
  if (task != current && task->run_state == TASK_RUNNING) return -EAGAIN;
  thread_info *ti = task_thread_info(task);
  const trap_frame *regs = thread_user_frame(ti);
  // A kernel thread never entered from user mode: its frame is not one.
  if ((regs->cp0_status & ST0_KSU) != KSU_USER) return -EAGAIN;

  *sp = regs->regs[29];
  *pc = regs->cp0_epc;
  *nr = (long)(s32)ti->syscall;
  if (*nr == -1 || maxargs == 0) return 0;

  // The indirect call's own first argument is the number of the real one.
  unsigned first = *nr == SYSCALL_BASE ? 1 : 0;
  // Only user addresses: the stack pointer is whatever the program left.
  addr_limit_guard g(USER_ADDR_LIMIT);
  for (unsigned i = 0; i < maxargs; i++) {
    unsigned n = first + i;
    u32 v = 0;
    if (n < 4) v = regs->regs[4 + n];
    else if (get_user_u32(v, regs->regs[29] + 16 + 4 * (n - 4))) v = 0;
    args[i] = v;
  }
  return 0;
}
