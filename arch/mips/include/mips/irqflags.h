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
static __always_inline void arch_local_irq_restore(unsigned long flags) {
  if (flags & 1) arch_local_irq_enable();
  else arch_local_irq_disable();
}
static __always_inline bool arch_irqs_disabled() {
  unsigned long s;
  __asm__ __volatile__("mfc0 %0, $12" : "=r"(s));
  return !(s & 1);
}
