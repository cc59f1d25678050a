// Tasks that run a function of the calling program on a stack of their own.
#pragma once
#include <vu/syscall.h>

// A task cloned with `flags` (the exit signal in the low byte) running
// fn(arg) on the stack whose top is given; it exits with what fn returns.
// The new task's id, or a negative error.
inline long vu_clone_call(long flags, long (*fn)(long), long arg, char *stack_top) {
  register long v0 __asm__("$2") = NR_clone;
  register long a0 __asm__("$4") = flags;
  register long a1 __asm__("$5") = (long)stack_top;
  register long a3 __asm__("$7");
  register long s0 __asm__("$16") = (long)fn;
  register long s1 __asm__("$17") = arg;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "syscall\n\t"
      "bnez $7, 1f\n\t"
      " nop\n\t"
      "bnez $2, 1f\n\t"
      " nop\n\t"
      "jalr $16\n\t"
      " move $4, $17\n\t"
      "move $4, $2\n\t"
      "li $2, 4001\n\t"
      "syscall\n"
      "1:\n\t.set pop"
      : "+r"(v0), "+r"(a0), "+r"(a1), "=r"(a3)
      : "r"(s0), "r"(s1)
      : "$3", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "memory");
  return a3 ? -v0 : v0;
}

namespace vu_detail {
inline long run_and_exit_0(long fn) {
  ((void (*)())fn)();
  return 0;
}
}  // namespace vu_detail

// The same for a function without argument or result: the task exits 0
// when fn returns.
inline long vu_clone_run(long flags, void (*fn)(), char *stack_top) {
  return vu_clone_call(flags, vu_detail::run_and_exit_0, (long)fn, stack_top);
}

// A thread of the calling process: same thread group, address space and
// signal handlers.
inline long vu_spawn_thread(void (*fn)(), char *stack_top) {
  return vu_clone_run(0x10000 | 0x800 | 0x100, fn, stack_top);  // CLONE_THREAD, CLONE_SIGHAND, CLONE_VM
}
