// Entering and leaving hard-interrupt context, which the architecture's
// dispatcher puts around every interrupt number: the count's
// hard-interrupt level, and on the way out of the outermost level the
// pending softirqs. Interrupts off. Inline, since every interrupt makes
// both steps; the rare halves are in kernel/softirq.cpp.
#pragma once
#include <veska/bottom_half.h>
#include <veska/clockchips.h>
#include <veska/compiler.h>
#include <veska/interrupt.h>
#include <veska/preempt.h>
#include <veska/sched.h>

// The outermost level ended with softirqs pending: run them here, or leave
// them to the softirq thread.
void irq_context_exit_softirqs();

static inline void irq_context_enter() {
  // The idle task's tick update, when the tick has one to make.
  if (tick_on_irq_entry_has_work && unlikely(is_idle_task(current)) && !in_interrupt()) {
    // Bottom halves off over the idle tick's catch-up; interrupts are off
    // here, so dropping the unit again needs none of the enable's checks.
    local_bh_disable();
    tick_on_irq_entry();
    barrier();
    preempt_count_add(HARDIRQ_OFFSET - SOFTIRQ_DISABLE_OFFSET);
    return;
  }
  preempt_count_add(HARDIRQ_OFFSET);
}

// Leaves hard-interrupt context; true when that ended the outermost level
// with softirqs pending, for a caller that makes irq_context_exit_softirqs
// its last step itself.
static inline bool irq_context_exit_count() {
  // Interrupts are off: the count just written is the count, no need to
  // read it back.
  unsigned int count = preempt_count() - HARDIRQ_OFFSET;
  preempt_count_set(count);
  // Both tests in one branch (the compiler would give each its own, and
  // each its own delay slot): 0 when the level is outermost and softirqs
  // are pending.
  u32 stay = (count & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK)) | (u32)(local_softirq_pending() == 0);
  asm("" : "+r"(stay));
  return unlikely(!stay);
}

static inline void irq_context_exit() {
  if (irq_context_exit_count()) irq_context_exit_softirqs();
}
