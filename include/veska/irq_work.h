// Interrupt work: a function that code running where almost nothing is
// allowed (interrupts off, inside the scheduler or the log lock) asks to run
// a little later in hard-interrupt context.
//
// The processor has no self-interrupt to raise for it, so queued items run
// from the next timer tick, or from an explicit irq_work_run. Queueing is
// lock-free and safe from any context; an item is claimed by
// compare-and-swap on its flags, so queueing it again before it ran is a
// no-op that returns false.
#pragma once
#include <veska/kernel.h>
#include <veska/llist.h>
#include <veska/types.h>

// Bits of irq_work::flags.
#define IRQ_WORK_PENDING 0x1ul  // queued, function not yet started
#define IRQ_WORK_BUSY 0x2ul     // queued or running
#define IRQ_WORK_LAZY 0x4ul     // run only from the tick
#define IRQ_WORK_CLAIMED (IRQ_WORK_PENDING | IRQ_WORK_BUSY)

// Embedded in its user.
struct irq_work {
  unsigned long flags;
  llist_node llnode;  // on the raised or the lazy list while pending
  void (*func)(irq_work *work);
};

#if !defined(VESKA_HOST)
static_assert(offsetof(irq_work, llnode) == 4 && offsetof(irq_work, func) == 8);
static_assert(sizeof(irq_work) == 12);
#endif

// For items defined statically: `irq_work w = IRQ_WORK_INIT(fn, 0);`.
#define IRQ_WORK_INIT(fn, lazy_flags) \
  { .flags = (lazy_flags), .llnode = {nullptr}, .func = (fn) }

static inline void init_irq_work(irq_work *work, void (*func)(irq_work *work)) {
  work->flags = 0;
  work->llnode.next = nullptr;
  work->func = func;
}

// False when the item was already pending; else queues it (on the lazy list
// for a lazy item) and returns true. An item whose function is running can
// be queued again and runs once more.
bool irq_work_queue(irq_work *work);
// Runs the raised list, then the lazy list; interrupts must be off.
void irq_work_run();
// The tick's part: the raised list when it is not empty, then the lazy list.
void irq_work_tick();
// Waits until the item is neither queued nor running.
void irq_work_sync(irq_work *work);
