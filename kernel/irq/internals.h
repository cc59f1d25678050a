// What the descriptor, chip and flow-handler code share inside kernel/irq.
#pragma once
#include <veska/compiler.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/random.h>

void irq_desc_mark_allocated(unsigned int irq);
void irq_desc_report_bad(unsigned int irq);
// Marks the action's thread as having work and wakes it. Interrupts off.
void irq_thread_wake(irq_desc *desc, irq_action *action);
// Takes a removed domain's generic chips off the chip list and frees them.
void irq_domain_release_generic_chips(irq_domain *d);

// A descriptor taken for a change: interrupts off, and the chip's bus lock
// when the caller asks for it (slow controllers commit their changes in the
// unlock). The descriptor may be null: the guard then does nothing more.
struct [[nodiscard]] irq_desc_guard {
  irq_desc *desc;
  bool bus;
  unsigned long flags;
  irq_desc_guard(unsigned int irq, bool bus_lock) : desc(irq_to_desc(irq)), bus(bus_lock && desc) {
    if (bus && desc->irq_data.chip->irq_bus_lock) desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
    local_irq_save(flags);
  }
  ~irq_desc_guard() {
    local_irq_restore(flags);
    if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
      desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
  }
  irq_desc_guard(const irq_desc_guard &) = delete;
  irq_desc_guard &operator=(const irq_desc_guard &) = delete;
};

// The spurious-interrupt detector (spurious.cpp): the verdict on one chain
// run, called after each unless noirqdebug, and the timer that polls the
// lines it switched off.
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

// The rare outcomes of a handler (handle.cpp): it left interrupts enabled;
// it asked for its thread (true when a thread was woken).
void irq_handler_enabled_irqs(unsigned int irq, irq_action *action);
bool irq_handler_wants_thread(irq_desc *desc, irq_action *action, unsigned int irq);

// Runs the line's actions in order, then feeds the entropy pool and the
// spurious detector (handle.cpp). Interrupts off.
irq_return_t irq_run_actions(irq_desc *desc);

// The same, with a line of one action (the usual case) run inline in the
// flow handler: a per-CPU line runs it on every interrupt.
static inline __attribute__((always_inline)) irq_return_t irq_run_action_chain(irq_desc *desc) {
  irq_action *action = desc->action;
  if (unlikely(!action || action->next)) return irq_run_actions(desc);
  int res = action->handler((int)desc->irq_data.irq, action->dev_id);
  if (unlikely(!irqs_disabled())) irq_handler_enabled_irqs(desc->irq_data.irq, action);
  // Only a claimed interrupt (or a woken thread) lends its action's flags
  // to the entropy input.
  unsigned int flags = 0;
  if (likely(res == IRQ_RET_HANDLED))
    flags = action->flags;
  else if (unlikely(res == IRQ_WAKE_THREAD) && irq_handler_wants_thread(desc, action, desc->irq_data.irq))
    flags = action->flags;
  add_interrupt_randomness((int)desc->irq_data.irq, (int)flags);
  if (!noirqdebug) irq_note_chain_result(desc, (irq_return_t)res);
  return (irq_return_t)res;
}
struct wheel_timer;
extern wheel_timer poll_spurious_irq_timer;
