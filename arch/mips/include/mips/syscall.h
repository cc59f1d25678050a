// The o32 system-call table and the architecture's own calls.
#pragma once

#define NR_SYSCALLS 360
#define SYSCALL_BASE 4000
// Set in a table word whose handler takes more than four argument words:
// only those calls fetch arguments 5-8 from the caller's stack.
#define SYSCALL_STACK_ARGS 1

#ifndef __ASSEMBLY__
#include <veska/types.h>

extern "C" {
// One handler address per call number 4000 + slot, with SYSCALL_STACK_ARGS
// set for the handlers that read arguments 5-8. Handlers take up to eight
// word arguments (5-8 from the caller's argument slots on its stack) and
// return a word; -1133..-1 mean an error.
extern const u32 sys_call_table[NR_SYSCALLS];

long syscall_not_implemented();
// Slot 0: syscall(number, ...).
long sys_syscall();
long sys_set_thread_area(unsigned long addr);
long sys_cachectl(unsigned long addr, unsigned long bytes, unsigned long op);
long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned long which);
// The entries of the calls whose result may be a value in the error range:
// sysmips (mips_sysmips does the work), times and time.
long sys_sysmips();
long mips_times_entry();
long mips_time_entry();
long mips_sysmips(long cmd, long arg1, long arg2, int *direct);
// fork and clone store the callee-saved registers into the frame, then go
// to the generic calls.
long mips_fork_entry();
long mips_clone_entry();
}

// sysmips commands.
enum : long {
  MIPS_FLUSH_CACHE = 3,
  MIPS_FIXADE = 7,
  MIPS_ATOMIC_SET = 2001,
};

// The system call `task` is in: its number (-1 when in none), up to six
// arguments, its user stack pointer and program counter. -EINVAL for more
// than six arguments, -EAGAIN when another task is not stopped or the task
// has no user frame.
struct task_struct;
int task_syscall_info(task_struct *task, long *nr, unsigned long *args, unsigned int maxargs, unsigned long *sp,
                      unsigned long *pc);

#endif
