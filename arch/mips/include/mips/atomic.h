// Word-sized atomic updates with load-linked/store-conditional, for the hot
// paths where the compiler's own sequence costs more: it neither folds the
// field offset into ll/sc nor fills the branch delay slot.
#pragma once
#include <veska/compiler.h>

// *v -= 1; returns the new value.
static __always_inline int arch_atomic_dec_return(int *v) {
  int old, val;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n"
      "1:\tll %0, %2\n\t"
      "addiu %1, %0, -1\n\t"
      "sc %1, %2\n\t"
      "beqz %1, 1b\n\t"
      " addiu %1, %0, -1\n\t"
      ".set pop"
      : "=&r"(old), "=&r"(val), "+m"(*v)
      :
      : "memory");
  return val;
}
