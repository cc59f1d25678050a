// The one-call user program of um_syscall.
#include "um_syscall.h"

#include <veska/printk.h>

namespace {
UM_PROGRAM(one_call, "syscall\n" UM_EXIT);
enum : unsigned { V0 = 2, A0 = 4, A3 = 7, SP = 29 };
}  // namespace

long um_syscall(u32 nr, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5) {
  um_setup s{};
  s.regs[V0] = nr;
  s.regs[A0] = a0;
  s.regs[A0 + 1] = a1;
  s.regs[A0 + 2] = a2;
  s.regs[A3] = a3;
  s.regs[SP] = UM_STACK;
  s.stack[4] = a4;
  s.stack[5] = a5;
  // The runner clears the page: keep the buffers the caller prepared.
  static u32 saved[(UM_STACK - UM_DATA) / 4];
  for (u32 i = 0; i < sizeof saved / 4; i++) saved[i] = *um_word(UM_DATA + 4 * i);
  um_result r = um_run_with_data(UM_CODE(one_call), &s, saved, sizeof saved);
  if (!um_exited(r)) {
    um_report(r);
    return UM_NO_RESULT;
  }
  return r.regs.regs[A3] ? -(long)r.regs.regs[V0] : (long)r.regs.regs[V0];
}
