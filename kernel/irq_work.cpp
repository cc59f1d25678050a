// Interrupt work: claiming an item, the two lock-free pending lists, and
// running them from the tick.
//
// The flags word carries the whole state of an item and is only changed by
// compare-and-swap or exchange, so queueing needs no lock and may happen
// from any context, an interrupt that arrives in the middle of another
// queueing included.
#include <veska/bug.h>
#include <veska/irq_work.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>

namespace {

// Items of the raised list run at the tick or at an explicit irq_work_run;
// the lazy list is the same here, as there is no self-interrupt to make the
// raised list any faster.
LLIST_HEAD(irq_work_raised);
LLIST_HEAD(irq_work_lazy);

// Sets pending and busy unless pending is already set. An item that is busy
// but not pending is running its function and may be queued again.
bool irq_work_claim(irq_work *work) {
  unsigned long flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
  for (;;) {
    unsigned long found = flags;
    if (__atomic_compare_exchange_n(&work->flags, &found, flags | IRQ_WORK_CLAIMED, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return true;
    if (found & IRQ_WORK_PENDING) return false;
    flags = found;
  }
}

// Interrupts off. The whole list is taken at once, so an item queued by one
// of the functions (itself included) waits for the next run.
void irq_work_run_list(llist_head *list) {
  if (llist_empty(list)) return;
  llist_node *node = llist_del_all(list);
  while (node) {
    irq_work *work = llist_entry(node, irq_work, llnode);
    // Read before the call: the function may queue the item again.
    node = llist_next(node);
    // From here the item may be queued again.
    unsigned long flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
    __atomic_exchange_n(&work->flags, flags, __ATOMIC_SEQ_CST);
    work->func(work);
    // Stays busy when it was queued again meanwhile.
    unsigned long expected = flags;
    __atomic_compare_exchange_n(&work->flags, &expected, flags & ~IRQ_WORK_BUSY, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
}

}  // namespace

bool irq_work_queue(irq_work *work) {
  if (!irq_work_claim(work)) return false;
  llist_head *list = (__atomic_load_n(&work->flags, __ATOMIC_RELAXED) & IRQ_WORK_LAZY) ? &irq_work_lazy
                                                                                       : &irq_work_raised;
  // No self-interrupt exists to raise when the list was empty: the item
  // waits for the tick or an explicit irq_work_run.
  (void)llist_add(&work->llnode, list);
  return true;
}

void irq_work_run() {
  // The functions count on interrupts being off; a caller that forgot is
  // reported, and the lists still run as they must.
  WARN_ON_ONCE(!irqs_disabled());
  irq_save_guard g;
  irq_work_run_list(&irq_work_raised);
  irq_work_run_list(&irq_work_lazy);
}

void irq_work_tick() {
  irq_save_guard g;
  if (!llist_empty(&irq_work_raised)) irq_work_run_list(&irq_work_raised);
  irq_work_run_list(&irq_work_lazy);
}

void irq_work_sync(irq_work *work) {
  bool irqs_off = irqs_disabled();
  WARN_ON_ONCE(irqs_off);
  for (;;) {
    unsigned long flags = __atomic_load_n(&work->flags, __ATOMIC_SEQ_CST);
    if (!(flags & IRQ_WORK_BUSY)) return;
    if (irqs_off) {
      // With interrupts off on the one processor no tick can come to run
      // the item, so it is run here. Busy without pending means its
      // function is running beneath this very call and cannot finish first.
      if (!(flags & IRQ_WORK_PENDING)) return;
      irq_work_run_list(&irq_work_raised);
      irq_work_run_list(&irq_work_lazy);
    }
    barrier();
  }
}
