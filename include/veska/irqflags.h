// Interrupt masking on the one processor. Spin locks and every state that
// interrupt handlers also touch are guarded by these.
//
// The architecture provides the arch_local_irq_* routines for the image
// (CP0 Status.IE, mips/irqflags.h). INTERIM (see docs/interim-services.md):
// the host build, which has no interrupts, makes them no-ops here.
#pragma once
#include <veska/compiler.h>

#if defined(VESKA_HOST)
static inline unsigned long arch_local_irq_save() { return 0; }
static inline void arch_local_irq_restore(unsigned long) {}
static inline void arch_local_irq_disable() {}
static inline void arch_local_irq_enable() {}
static inline bool arch_irqs_disabled() { return false; }
#else
#include <mips/irqflags.h>
#endif

#define local_irq_save(flags)        \
  do {                               \
    (flags) = arch_local_irq_save(); \
  } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() arch_irqs_disabled()

// Interrupts off for a scope: `{ irq_save_guard g; list_add_tail(...); }`.
struct [[nodiscard]] irq_save_guard {
  unsigned long flags;
  irq_save_guard() { local_irq_save(flags); }
  ~irq_save_guard() { local_irq_restore(flags); }
  irq_save_guard(const irq_save_guard &) = delete;
  irq_save_guard &operator=(const irq_save_guard &) = delete;
};
