// Running a line's action chain, and what happens to interrupts nobody
// handles.
#include <veska/random.h>
#include <veska/bug.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include "internals.h"

namespace {

// Runs the actions attached to a line, passes work to their threads and reports interrupts nobody
// expects. irq_handle_event brackets the chain with IRQ_DATA_INPROGRESS, and irq_run_actions calls
// the handlers in list order. A handler that returns IRQ_WAKE_THREAD leads through
// irq_handler_wants_thread to irq_thread_wake, which updates threads_oneshot and threads_active;
// the flow handlers and synchronize_irq read these. Stray interrupts end in a descriptor dump and
// mips_unexpected_irq.
irq_return_t bad_chained_irq(int irq, void *) {
  WARN_ONCE(true, "Chained irq %d should not call an action\n", irq);
  return IRQ_RET_NONE;
}

void print_flag(u32 word, u32 bit, const char *name) {
  if (word & bit) printk("%14s set\n", name);
}

}  // namespace

// Gives the action's thread work (kernel/irq/manage.cpp runs it). A thread
// that is exiting gets nothing: it would never account for the run.
void irq_thread_wake(irq_desc *desc, irq_action *action) {
  if (!action->thread || (action->thread->task_flags & PF_EXITING)) return;
  // The fetch-or both sets the run flag and tells whether it was set before. If it was, the
  // pending run is already counted: two interrupts before the thread starts make one run and add 1
  // to threads_active, not 2.
  if (__atomic_fetch_or(&action->thread_flags, IRQ_THREAD_RUN, __ATOMIC_SEQ_CST) & IRQ_THREAD_RUN)
    return;
  desc->threads_oneshot |= action->thread_mask;
  // Counted before the wake-up, so that synchronize_irq cannot see zero while a run is still due.
  __atomic_fetch_add(&desc->threads_active, 1, __ATOMIC_SEQ_CST);
  wake_up_process(action->thread);
}

// The rare outcomes of a handler, out of the chain's loop.
noinline void irq_handler_enabled_irqs(unsigned int irq, irq_action *action) {
  WARN_ONCE(true, "irq %u handler %pF enabled interrupts\n", irq, (void *)action->handler);
  // The flow handlers rely on interrupts being off, so that state is restored before the chain
  // goes on.
  local_irq_disable();
}

noinline bool irq_handler_wants_thread(irq_desc *desc, irq_action *action, unsigned int irq) {
  if (!action->thread_fn) {
    // The flag limits the message to one per action, as a misbehaving handler could otherwise
    // flood the log on every interrupt.
    if (!(action->thread_flags & IRQ_THREAD_WARNED)) {
      action->thread_flags |= IRQ_THREAD_WARNED;
      printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.\n", irq,
             action->name);
    }
    return false;
  }
  irq_thread_wake(desc, action);
  return true;
}

// Deals with the result of a single handler that has already run. The action's flags go back to
// the caller, and nothing is fed to the random pool here, unlike in irq_run_actions.
unsigned int irq_action_result_slow(irq_desc *desc, irq_action *action, int res) {
  unsigned int irq = desc->irq_data.irq;
  if (unlikely(!irqs_disabled())) irq_handler_enabled_irqs(irq, action);
  unsigned int flags = 0;
  if (res == IRQ_RET_HANDLED || (res == IRQ_WAKE_THREAD && irq_handler_wants_thread(desc, action, irq)))
    flags = action->flags;
  if (!noirqdebug) irq_note_chain_result(desc, (irq_return_t)res);
  return flags;
}

irq_return_t irq_run_actions(irq_desc *desc) {
  unsigned int irq = desc->irq_data.irq;
  int result = IRQ_RET_NONE;
  unsigned int flags = 0;
  for (irq_action *action = desc->action; action; action = action->next) {
    int res = action->handler((int)irq, action->dev_id);
    if (unlikely(!irqs_disabled())) irq_handler_enabled_irqs(irq, action);
    if (likely(res == IRQ_RET_HANDLED))
      flags |= action->flags;
    else if (unlikely(res == IRQ_WAKE_THREAD) && irq_handler_wants_thread(desc, action, irq))
      flags |= action->flags;
    // Results are ORed, so a claim by one handler on a shared line survives a neighbour that
    // returns IRQ_RET_NONE later in the chain.
    result |= res;
  }
  add_interrupt_randomness((int)irq, (int)flags);
  if (!noirqdebug) irq_note_chain_result(desc, (irq_return_t)result);
  return (irq_return_t)result;
}

constinit irq_action chained_action = {.handler = bad_chained_irq};

irq_return_t irq_handle_event(irq_desc *desc) {
  // Cleared before the chain runs, so finding it set afterwards means another interrupt came in
  // meanwhile. handle_edge_irq loops on exactly that.
  desc->istate &= ~IRQS_PENDING;
  desc->state |= IRQ_DATA_INPROGRESS;
  irq_return_t r = irq_run_action_chain(desc);
  desc->state &= ~IRQ_DATA_INPROGRESS;
  return r;
}

void irq_wake_thread(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  if (WARN_ON_ONCE(desc->status & IRQ_PER_CPU_COOKIE)) return;
  irq_save_guard g;
  for (irq_action *action = desc->action; action; action = action->next) {
    // dev_id tells the sharers of a line apart. The walk ends at the first match, even if that
    // action has no thread function.
    if (action->dev_id == dev_id) {
      if (action->thread_fn) irq_thread_wake(desc, action);
      break;
    }
  }
}

namespace {

void irq_desc_dump(irq_desc *desc) {
  unsigned int irq = desc->irq_data.irq;
  printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, (void *)desc, desc->depth,
         desc->irq_count, desc->irqs_unhandled);
  printk("->handle_irq():  %p, ", (void *)desc->handle_irq);
  printk("->irq_data.chip(): %p, ", (const void *)desc->irq_data.chip);
  printk("->action(): %p\n", (void *)desc->action);
  if (desc->action) printk("->action->handler(): %p, ", (void *)desc->action->handler);
  print_flag(desc->status, IRQ_LEVEL, "IRQ_LEVEL");
  print_flag(desc->status, IRQ_PER_CPU, "IRQ_PER_CPU");
  print_flag(desc->status, IRQ_NOPROBE, "IRQ_NOPROBE");
  print_flag(desc->status, IRQ_NOREQUEST, "IRQ_NOREQUEST");
  print_flag(desc->status, IRQ_NOTHREAD, "IRQ_NOTHREAD");
  print_flag(desc->status, IRQ_NOAUTOEN, "IRQ_NOAUTOEN");
  print_flag(desc->istate, IRQS_AUTODETECT, "IRQS_AUTODETECT");
  print_flag(desc->istate, IRQS_REPLAY, "IRQS_REPLAY");
  print_flag(desc->istate, IRQS_WAITING, "IRQS_WAITING");
  print_flag(desc->istate, IRQS_PENDING, "IRQS_PENDING");
}

}  // namespace

// An acknowledge on a line nobody set up: the dump and the architecture's
// report.
void irq_desc_report_bad(unsigned int irq) {
  // Called with a bare number from the acknowledge of no_irq_chip; without a descriptor the dump
  // is skipped, but the architecture still gets its report.
  if (irq_desc *desc = irq_to_desc(irq)) irq_desc_dump(desc);
  mips_unexpected_irq(irq);
}

void handle_bad_irq(irq_desc *desc) {
  irq_desc_dump(desc);
  // The line's own counter may be absent; the global sum counts the interrupt either way.
  if (desc->kstat_irqs) (*desc->kstat_irqs)++;
  irqs_sum++;
  mips_unexpected_irq(desc->irq_data.irq);
}
