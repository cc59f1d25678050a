// Running a line's action chain as the flow handlers do, and the spurious
// detector's verdict on the run (kernel/irq): shared with the CPU lines'
// dispatch, which runs the usual case of both inline on every interrupt.
#pragma once
#include <veska/compiler.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/random.h>

// The spurious-interrupt detector (spurious.cpp): the verdict on one chain
// run, called after each unless noirqdebug.
void irq_note_result(irq_desc *desc, irq_return_t ret);
// The detector judges a line over windows of this many interrupts.
inline constexpr u32 IRQ_SPURIOUS_WINDOW = 100000;

// The usual verdict, made where the chain ends: a handler claimed the
// interrupt, no fixup option offers it to other lines, the line is not
// polled and the window goes on. Only the window's count moves.
static inline void irq_note_chain_result(irq_desc *desc, irq_return_t ret) {
  if (likely(ret == IRQ_RET_HANDLED && irqfixup < 2 && !(desc->istate & IRQS_POLLING) &&
             !(desc->status & IRQ_POLLED) && desc->irq_count < IRQ_SPURIOUS_WINDOW - 1)) {
    desc->irq_count++;
    return;
  }
  irq_note_result(desc, ret);
}

// The same for a claimed interrupt, with the noirqdebug test: the tests
// made together, in one branch.
static inline __attribute__((always_inline)) void irq_note_chain_claimed(irq_desc *desc) {
  u32 count = desc->irq_count;
  u32 usual = (u32)(irqfixup < 2) & ((desc->istate & IRQS_POLLING) == 0) & ((desc->status & IRQ_POLLED) == 0) &
              (count < IRQ_SPURIOUS_WINDOW - 1);
  if (likely(usual & !noirqdebug)) {
    desc->irq_count = count + 1;
    return;
  }
  if (!noirqdebug) irq_note_result(desc, IRQ_RET_HANDLED);
}

// The rare outcomes of a handler (handle.cpp): it left interrupts enabled;
// it asked for its thread (true when a thread was woken).
void irq_handler_enabled_irqs(unsigned int irq, irq_action *action);
bool irq_handler_wants_thread(irq_desc *desc, irq_action *action, unsigned int irq);
// What follows one action's run when it did not simply claim the
// interrupt with interrupts still off: the report, the thread's wake-up,
// the detector's verdict, and the flags the entropy input gets (the
// action's own for a claim or a woken thread, else 0). Out of line, so
// that the usual case keeps nothing across a call.
unsigned int irq_action_result_slow(irq_desc *desc, irq_action *action, int res);

// What follows one action's run: the detector's verdict (unless
// noirqdebug) and the flags the entropy input gets.
static inline __attribute__((always_inline)) unsigned int irq_action_result(irq_desc *desc, irq_action *action,
                                                                             int res) {
  // A claim with interrupts still off, tested in one branch: 0 then.
  u32 unusual = ((u32)res ^ IRQ_RET_HANDLED) | (u32)!irqs_disabled();
  asm("" : "+r"(unusual));
  if (likely(!unusual)) {
    unsigned int flags = action->flags;
    irq_note_chain_claimed(desc);
    return flags;
  }
  return irq_action_result_slow(desc, action, res);
}

// Runs the line's actions in order, then feeds the entropy pool and the
// spurious detector (handle.cpp). Interrupts off.
irq_return_t irq_run_actions(irq_desc *desc);

// The same, with a line of one action (the usual case) run inline in the
// flow handler: a per-CPU line runs it on every interrupt.
static inline __attribute__((always_inline)) irq_return_t irq_run_action_chain(irq_desc *desc) {
  irq_action *action = desc->action;
  if (unlikely(!action || action->next)) return irq_run_actions(desc);
  int res = action->handler((int)desc->irq_data.irq, action->dev_id);
  unsigned int flags = irq_action_result(desc, action, res);
  add_interrupt_randomness((int)desc->irq_data.irq, (int)flags);
  return (irq_return_t)res;
}
