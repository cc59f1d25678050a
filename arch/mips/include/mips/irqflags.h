// Interrupt enable state of the one processor (Status.IE), with release-2 di/ei.
#pragma once
#include <veska/types.h>

static __always_inline void arch_local_irq_disable() { __asm__ __volatile__("di\n\tehb" ::: "memory"); }
static __always_inline void arch_local_irq_enable() { __asm__ __volatile__("ei\n\tehb" ::: "memory"); }
static __always_inline unsigned long arch_local_irq_save() {
  unsigned long flags;
  __asm__ __volatile__("di %0\n\tehb" : "=r"(flags) : : "memory");
  return flags;
}
// One path for both outcomes: di always runs (in the branch's delay slot)
// and ei follows only when the saved state had interrupts on. Both are
// atomic updates of Status.IE, so an interrupt in between changes nothing.
static __always_inline void arch_local_irq_restore(unsigned long flags) {
  unsigned long tmp;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "andi %0, %1, 1\n\t"
      "beqz %0, 1f\n\t"
      " di\n\t"
      "ei\n"
      "1:\tehb\n\t"
      ".set pop"
      : "=&r"(tmp)
      : "r"(flags)
      : "memory");
}
static __always_inline bool arch_irqs_disabled() {
  unsigned long s;
  __asm__ __volatile__("mfc0 %0, $12" : "=r"(s));
  return !(s & 1);
}
