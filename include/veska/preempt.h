// The preemption count and the execution-context tests built on it.
// Bits 8-15 count softirq service (0x100) and bottom-half disables (0x200
// each), bits 16-19 hard-interrupt nesting, bit 20 NMI.
//
// INTERIM (see docs/interim-services.md): the count belongs in the thread
// record at the base of the kernel stack; until that exists it is one word
// for the one processor, defined in lib/up_interim.cpp. Tests may set it to
// act as interrupt context.
#pragma once
#include <veska/compiler.h>

#define SOFTIRQ_OFFSET 0x100u
#define SOFTIRQ_DISABLE_OFFSET 0x200u
#define SOFTIRQ_MASK 0xff00u
#define HARDIRQ_OFFSET 0x10000u
#define HARDIRQ_MASK 0xf0000u
#define NMI_OFFSET 0x100000u
#define NMI_MASK 0x100000u

extern unsigned int interim_preempt_count;

static inline unsigned int preempt_count() { return READ_ONCE(interim_preempt_count); }
static inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
static inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
static inline bool in_nmi() { return preempt_count() & NMI_MASK; }
// Hard or soft interrupt, NMI, or bottom halves disabled.
static inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
// Softirq handlers are running (as opposed to bottom halves merely disabled).
static inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }

// Changes of the count, by the interrupt entry, the softirq core and the
// bottom-half guards; and its repair after a handler that left it unbalanced.
static inline void preempt_count_add(unsigned int v) { WRITE_ONCE(interim_preempt_count, interim_preempt_count + v); }
static inline void preempt_count_sub(unsigned int v) { WRITE_ONCE(interim_preempt_count, interim_preempt_count - v); }
static inline void preempt_count_set(unsigned int v) { WRITE_ONCE(interim_preempt_count, v); }
