// The preemption count and the execution-context tests built on it.
// Bits 8-15 count softirq service (0x100) and bottom-half disables (0x200
// each), bits 16-19 hard-interrupt nesting, bit 20 NMI.
//
// In the image the count lives in the running task's thread record, so a
// task switch carries it with the task; an interrupt counts itself in the
// record of the task it interrupted. The host build, which has no tasks,
// keeps one word (lib/up_interim.cpp) that tests set to act as interrupt
// context.
#pragma once
#include <veska/compiler.h>
#if !defined(VESKA_HOST)
#include <mips/thread_info.h>
#endif

#define SOFTIRQ_OFFSET 0x100u
#define SOFTIRQ_DISABLE_OFFSET 0x200u
#define SOFTIRQ_MASK 0xff00u
#define HARDIRQ_OFFSET 0x10000u
#define HARDIRQ_MASK 0xf0000u
#define NMI_OFFSET 0x100000u
#define NMI_MASK 0x100000u

#if defined(VESKA_HOST)
extern unsigned int interim_preempt_count;
static inline unsigned int *preempt_count_ptr() { return &interim_preempt_count; }
#else
static inline unsigned int *preempt_count_ptr() { return (unsigned int *)&current_thread_info()->preempt_count; }
#endif

static inline unsigned int preempt_count() { return READ_ONCE(*preempt_count_ptr()); }
static inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
static inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
static inline bool in_nmi() { return preempt_count() & NMI_MASK; }
// Hard or soft interrupt, NMI, or bottom halves disabled.
static inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
// Softirq handlers are running (as opposed to bottom halves merely disabled).
static inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }

// Changes of the count, by the interrupt entry, the softirq core and the
// bottom-half guards; and its repair after a handler that left it unbalanced.
static inline void preempt_count_add(unsigned int v) {
  unsigned int *count = preempt_count_ptr();
  WRITE_ONCE(*count, *count + v);
}
static inline void preempt_count_sub(unsigned int v) {
  unsigned int *count = preempt_count_ptr();
  WRITE_ONCE(*count, *count - v);
}
static inline void preempt_count_set(unsigned int v) { WRITE_ONCE(*preempt_count_ptr(), v); }
