// Attaching controllers and flow handlers to lines, the controller
// primitives every flow handler uses, and the flow handlers themselves.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/irq.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <mips/irq.h>
#include "internals.h"

namespace {

// Keeps three things in step for an interrupt line: the flags in its irq_desc, the callbacks of
// its irq_chip, and the flow handler that runs when it fires. The setters install chip, handler
// and data. The irq_line_* primitives call whichever callback the chip provides and record the
// result in IRQ_DATA_DISABLED and IRQ_DATA_MASKED. Flow handlers build on these and on
// irq_handle_event; several leave IRQS_PENDING behind when the chain cannot run, and enable_irq
// later has irq_line_resend act on it. The chip must be set before the handler, because
// __irq_set_handler refuses a real handler on a line without one.
const irq_chip *chip_of(irq_desc *desc) { return desc->irq_data.chip; }

void count(irq_desc *desc) {
  (*desc->kstat_irqs)++;
  irqs_sum++;
}

// Mirrors the settings into the controller-facing word.
void rebuild_state(irq_desc *desc) {
  // The derived bits are dropped first, so a setting cleared in status also disappears from state.
  // Run-time bits such as IRQ_DATA_MASKED and IRQ_DATA_INPROGRESS pass through untouched.
  u32 st = desc->state & ~(IRQ_TYPE_SENSE_MASK | IRQ_DATA_LEVEL | IRQ_DATA_PER_CPU | IRQ_DATA_NOBALANCE |
                           IRQ_DATA_MOVE_IN_CONTEXT);
  u32 s = desc->status;
  if (s & IRQ_NOBALANCE) st |= IRQ_DATA_NOBALANCE;
  if (s & IRQ_PER_CPU) st |= IRQ_DATA_PER_CPU;
  if (s & IRQ_MOVE_IN_CONTEXT) st |= IRQ_DATA_MOVE_IN_CONTEXT;
  if (s & IRQ_LEVEL) st |= IRQ_DATA_LEVEL;
  st |= s & IRQ_TYPE_SENSE_MASK;
  desc->state = st;
}

// Whether the flow handler may run the chain now.
bool may_run(irq_desc *desc) {
  // IRQ_DATA_INPROGRESS means a chain is already running on this line, so a second entry must not
  // start it again. The caller decides what becomes of the refused interrupt.
  if (!(desc->state & (IRQ_DATA_INPROGRESS | IRQ_DATA_WAKE_ARMED))) return true;
  if (desc->istate & IRQS_POLLING)
    WARN_ONCE(true, "irq poll in progress on cpu %d for irq %d\n", 0, desc->irq_data.irq);
  return false;
}

void cond_unmask(irq_desc *desc) {
  // A bit left in threads_oneshot means a handler thread still has to quiet the device; unmasking
  // before that would let the line fire again at once.
  if (!(desc->state & IRQ_DATA_DISABLED) && (desc->state & IRQ_DATA_MASKED) && !desc->threads_oneshot)
    irq_line_unmask(desc);
}

void eoi(irq_desc *desc) {
  if (chip_of(desc)->irq_eoi) chip_of(desc)->irq_eoi(&desc->irq_data);
}

}  // namespace

// ---------------------------------------------------------------------------
// Setters.

int irq_set_chip(unsigned int irq, const irq_chip *chip) {
  irq_desc_guard g(irq, false);
  if (!g.desc) return -EINVAL;
  // A null chip becomes no_irq_chip, so the primitives can test callbacks without first testing
  // the chip pointer.
  g.desc->irq_data.chip = chip ? chip : &no_irq_chip;
  irq_desc_mark_allocated(irq);
  return 0;
}

int irq_set_handler_data(unsigned int irq, void *data) {
  irq_desc_guard g(irq, false);
  if (!g.desc) return -EINVAL;
  g.desc->handler_data = data;
  return 0;
}

int irq_set_chip_data(unsigned int irq, void *data) {
  irq_desc_guard g(irq, false);
  if (!g.desc) return -EINVAL;
  g.desc->irq_data.chip_data = data;
  return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type) {
  irq_desc_guard g(irq, true);
  if (!g.desc || (g.desc->status & IRQ_PER_CPU_COOKIE)) return -EINVAL;
  return irq_line_set_trigger(g.desc, type & IRQ_TYPE_SENSE_MASK);
}

void irq_modify_status(unsigned int irq, u32 clear, u32 set) {
  irq_desc_guard g(irq, false);
  if (!g.desc) return;
  // Clear is applied before set, so a bit named in both ends up set. Bits outside IRQF_MODIFY_MASK
  // are ignored in both arguments.
  g.desc->status = (g.desc->status & ~(clear & IRQF_MODIFY_MASK)) | (set & IRQF_MODIFY_MASK);
  rebuild_state(g.desc);
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handler, int is_chained,
                       const char *name) {
  irq_desc_guard g(irq, true);
  irq_desc *desc = g.desc;
  if (!desc) return;
  if (!handler) {
    handler = handle_bad_irq;
  } else if (WARN_ONCE(chip_of(desc) == &no_irq_chip, "irq %u: handler set without a chip\n", irq)) {
    return;
  }
  if (handler == handle_bad_irq) {
    // Taking the handler away silences the line first, while the chip that can mask it is still
    // installed.
    if (chip_of(desc) != &no_irq_chip) irq_line_mask_ack(desc);
    desc->state |= IRQ_DATA_DISABLED;
    if (is_chained) desc->action = nullptr;
    desc->depth = 1;
  }
  desc->handle_irq = handler;
  desc->name = name;
  if (handler != handle_bad_irq && is_chained) {
    // A chained line belongs to its flow handler, so probing, ordinary requests and threading are
    // shut out. chained_action only marks the line as taken and warns if it is ever called.
    desc->status |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
    desc->action = &chained_action;
    irq_line_startup(desc, true);
  }
}

void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip,
                                   irq_flow_handler_t handler, const char *name) {
  irq_set_chip(irq, chip);
  __irq_set_handler(irq, handler, 0, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handler, void *data) {
  __irq_set_handler(irq, handler, 1, nullptr);
  irq_desc_guard g(irq, false);
  if (g.desc) g.desc->handler_data = data;
}

// ---------------------------------------------------------------------------
// Controller primitives.

int irq_line_startup(irq_desc *desc, bool resend) {
  int ret = 0;
  // Both are reset before the controller is touched, so an interrupt that fires at once does not
  // find the line disabled. Any nested disable count is discarded, not decremented.
  desc->state &= ~IRQ_DATA_DISABLED;
  desc->depth = 0;
  if (chip_of(desc)->irq_startup) {
    ret = (int)chip_of(desc)->irq_startup(&desc->irq_data);
    desc->state &= ~IRQ_DATA_MASKED;
  } else {
    irq_line_enable(desc);
  }
  if (resend) irq_line_resend(desc);
  return ret;
}

void irq_line_shutdown(irq_desc *desc) {
  desc->state |= IRQ_DATA_DISABLED;
  desc->depth = 1;
  const irq_chip *c = chip_of(desc);
  // Only the first callback the chip provides is called, in the order shutdown, disable, mask.
  if (c->irq_shutdown) c->irq_shutdown(&desc->irq_data);
  else if (c->irq_disable) c->irq_disable(&desc->irq_data);
  else if (c->irq_mask) c->irq_mask(&desc->irq_data);
  desc->state |= IRQ_DATA_MASKED;
}

void irq_line_enable(irq_desc *desc) {
  desc->state &= ~IRQ_DATA_DISABLED;
  const irq_chip *c = chip_of(desc);
  if (c->irq_enable) c->irq_enable(&desc->irq_data);
  else if (c->irq_unmask) c->irq_unmask(&desc->irq_data);
  desc->state &= ~IRQ_DATA_MASKED;
}

// Disabling is lazy when the chip has no irq_disable and IRQ_UNLAZY_DISABLE is clear: only the
// flag is set and the hardware stays open. If an interrupt then arrives, handle_edge_irq, for
// example, sees the flag, sets IRQS_PENDING and masks the line, and enable_irq replays it. A
// disabled flag therefore does not imply a masked line.
void irq_line_disable(irq_desc *desc) {
  desc->state |= IRQ_DATA_DISABLED;
  if (chip_of(desc)->irq_disable) {
    chip_of(desc)->irq_disable(&desc->irq_data);
    desc->state |= IRQ_DATA_MASKED;
  } else if (desc->status & IRQ_UNLAZY_DISABLE) {
    irq_line_mask(desc);
  }
}

void irq_line_mask(irq_desc *desc) {
  if (chip_of(desc)->irq_mask) {
    chip_of(desc)->irq_mask(&desc->irq_data);
    desc->state |= IRQ_DATA_MASKED;
  }
}

void irq_line_unmask(irq_desc *desc) {
  if (chip_of(desc)->irq_unmask) {
    chip_of(desc)->irq_unmask(&desc->irq_data);
    desc->state &= ~IRQ_DATA_MASKED;
  }
}

void irq_line_mask_ack(irq_desc *desc) {
  const irq_chip *c = chip_of(desc);
  if (c->irq_mask_ack) {
    c->irq_mask_ack(&desc->irq_data);
  } else {
    if (c->irq_mask) c->irq_mask(&desc->irq_data);
    if (c->irq_ack) c->irq_ack(&desc->irq_data);
  }
  desc->state |= IRQ_DATA_MASKED;
}

// Completes what handle_fasteoi_irq held back: for a CHIP_EOI_THREADED chip the end of interrupt
// was not sent while threads were outstanding, so it goes out here, before the unmask.
void irq_line_unmask_threaded(irq_desc *desc) {
  if (chip_of(desc)->flags & CHIP_EOI_THREADED) eoi(desc);
  irq_line_unmask(desc);
}

void irq_line_resend(irq_desc *desc) {
  // A level line raises itself again while its source asks.
  if (desc->status & IRQ_LEVEL) {
    desc->istate &= ~IRQS_PENDING;
    return;
  }
  // A replay is already under way; the flag goes away when a flow handler that tracks it next
  // takes the interrupt.
  if (desc->istate & IRQS_REPLAY) return;
  if (desc->istate & IRQS_PENDING) {
    desc->istate = (desc->istate & ~IRQS_PENDING) | IRQS_REPLAY;
    if (chip_of(desc)->irq_retrigger) chip_of(desc)->irq_retrigger(&desc->irq_data);
  }
}

int irq_line_set_trigger(irq_desc *desc, unsigned long type) {
  const irq_chip *c = chip_of(desc);
  // A chip that cannot set types reports success and leaves state and status alone, so a return of
  // 0 does not prove that the type was applied.
  if (!c || !c->irq_set_type) return 0;
  bool unmask = false;
  // Some controllers must not have a line open while its type changes. The unmask at the end
  // happens on failure too, but never for a disabled line.
  if (c->flags & CHIP_SET_TYPE_MASKED) {
    if (!(desc->state & IRQ_DATA_MASKED)) irq_line_mask(desc);
    if (!(desc->state & IRQ_DATA_DISABLED)) unmask = true;
  }
  type &= IRQ_TYPE_SENSE_MASK;
  int ret = c->irq_set_type(&desc->irq_data, (unsigned int)type);
  switch (ret) {
  case IRQ_SET_MASK_OK:
  case IRQ_SET_MASK_OK_DONE:
    desc->state = (desc->state & ~IRQ_TYPE_SENSE_MASK) | (u32)type;
    [[fallthrough]];
  case IRQ_SET_MASK_OK_NOCOPY: {
    // After IRQ_SET_MASK_OK this reads back what was just stored; with NOCOPY the bits are taken
    // as state already holds them. Moving from a level type to an edge type thus clears both
    // IRQ_LEVEL and IRQ_DATA_LEVEL, which irq_line_resend depends on.
    u32 trigger = desc->state & IRQ_TYPE_SENSE_MASK;
    desc->status = (desc->status & ~IRQ_TYPE_SENSE_MASK) | trigger;
    desc->state &= ~IRQ_DATA_LEVEL;
    if (trigger & IRQ_TYPE_LEVEL_MASK) {
      desc->status |= IRQ_LEVEL;
      desc->state |= IRQ_DATA_LEVEL;
    } else {
      desc->status &= ~IRQ_LEVEL;
    }
    ret = 0;
    break;
  }
  default:
    printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", type,
           desc->irq_data.irq, (void *)c->irq_set_type);
    break;
  }
  if (unmask) irq_line_unmask(desc);
  return ret;
}

// ---------------------------------------------------------------------------
// Flow handlers; all run with interrupts off.

void handle_simple_irq(irq_desc *desc) {
  if (!may_run(desc)) return;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  count(desc);
  // The interrupt is only remembered here. No controller callback is made, so the line is not
  // masked either.
  if (!desc->action || (desc->state & IRQ_DATA_DISABLED)) {
    desc->istate |= IRQS_PENDING;
    return;
  }
  irq_handle_event(desc);
}

void handle_level_irq(irq_desc *desc) {
  // A level input stays asserted until the device is served, so it is masked before anything else.
  // The early returns below leave it masked on purpose, or it would fire without end.
  irq_line_mask_ack(desc);
  if (!may_run(desc)) return;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  count(desc);
  if (!desc->action || (desc->state & IRQ_DATA_DISABLED)) {
    desc->istate |= IRQS_PENDING;
    return;
  }
  irq_handle_event(desc);
  cond_unmask(desc);
}

void handle_fasteoi_irq(irq_desc *desc) {
  const irq_chip *c = chip_of(desc);
  if (!may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  count(desc);
  if (!desc->action || (desc->state & IRQ_DATA_DISABLED)) {
    desc->istate |= IRQS_PENDING;
    irq_line_mask(desc);
    goto out;
  }
  // A oneshot line has to stay masked until its threads are done, since the end of interrupt alone
  // would let it fire again.
  if (desc->istate & IRQS_ONESHOT_LINE) irq_line_mask(desc);
  irq_handle_event(desc);
  // Without oneshot, only the end of interrupt is due. With it, the line is also unmasked if no
  // thread was woken; if one was, the line stays masked, and a CHIP_EOI_THREADED chip waits for
  // irq_line_unmask_threaded even for the end of interrupt.
  if (!(desc->istate & IRQS_ONESHOT_LINE)) {
    eoi(desc);
  } else if (!(desc->state & IRQ_DATA_DISABLED) && (desc->state & IRQ_DATA_MASKED) &&
             !desc->threads_oneshot) {
    eoi(desc);
    irq_line_unmask(desc);
  } else if (!(c->flags & CHIP_EOI_THREADED)) {
    eoi(desc);
  }
  return;
out:
  if (!(c->flags & CHIP_EOI_IF_HANDLED)) eoi(desc);
}

void handle_edge_irq(irq_desc *desc) {
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  // An edge is not repeated by the hardware, so one that cannot be served now must be recorded. If
  // the chain is already running, the loop below sees IRQS_PENDING afterwards and runs the chain
  // once more.
  if (!may_run(desc) || (desc->state & IRQ_DATA_DISABLED) || !desc->action) {
    desc->istate |= IRQS_PENDING;
    irq_line_mask_ack(desc);
    return;
  }
  count(desc);
  if (chip_of(desc)->irq_ack) chip_of(desc)->irq_ack(&desc->irq_data);
  do {
    // Checked on each pass, because the action may have gone away since the last one.
    if (!desc->action) {
      irq_line_mask(desc);
      return;
    }
    // An edge that came in while the chain ran masked the line; it runs
    // again now, unmasked.
    if ((desc->istate & IRQS_PENDING) && !(desc->state & IRQ_DATA_DISABLED) &&
        (desc->state & IRQ_DATA_MASKED))
      irq_line_unmask(desc);
    irq_handle_event(desc);
  } while ((desc->istate & IRQS_PENDING) && !(desc->state & IRQ_DATA_DISABLED));
}

void handle_cpu_irq(irq_desc *desc) {
  // The processor's own controller has a dedicated flow; none of the steps below run for it.
  if (likely(chip_of(desc) == &mips_cpu_irq_controller)) {
    mips_cpu_line_flow(desc);
    return;
  }
  count(desc);
  if (chip_of(desc)->irq_ack) chip_of(desc)->irq_ack(&desc->irq_data);
  irq_run_action_chain(desc);
  if (chip_of(desc)->irq_eoi) chip_of(desc)->irq_eoi(&desc->irq_data);
}

// Calls the first action's thread_fn directly in the caller's context, without a hard handler or a
// thread wake-up. Interrupts are off only around the bookkeeping, while IRQ_DATA_INPROGRESS stays
// set across the call so that synchronize_hardirq can wait for it.
void handle_nested_irq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  irq_action *action;
  {
    irq_save_guard g;
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    count(desc);
    action = desc->action;
    if (!action || (desc->state & IRQ_DATA_DISABLED)) {
      desc->istate |= IRQS_PENDING;
      return;
    }
    desc->state |= IRQ_DATA_INPROGRESS;
  }
  irq_return_t ret = action->thread_fn((int)irq, action->dev_id);
  irq_save_guard g;
  if (!noirqdebug) irq_note_result(desc, ret);
  desc->state &= ~IRQ_DATA_INPROGRESS;
}

// ---------------------------------------------------------------------------
// The nested disable count.

void disable_irq_nosync(unsigned int irq) {
  irq_desc_guard g(irq, true);
  if (!g.desc || (g.desc->status & IRQ_PER_CPU_COOKIE)) return;
  // Only the step from 0 to 1 touches the line. Two disables give depth 2; the first enable_irq
  // brings it to 1 and the second reopens the line.
  if (!g.desc->depth++) irq_line_disable(g.desc);
}

bool synchronize_hardirq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return true;
  for (;;) {
    while (READ_ONCE(desc->state) & IRQ_DATA_INPROGRESS) barrier();
    // The flag is read again with interrupts off, as a new run may have begun after the spin
    // ended.
    irq_save_guard g;
    if (!(desc->state & IRQ_DATA_INPROGRESS)) break;
  }
  // False tells synchronize_irq that handler threads are still at work.
  return __atomic_load_n(&desc->threads_active, __ATOMIC_ACQUIRE) == 0;
}

void synchronize_irq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  // And for the handler threads the line has woken.
  if (!synchronize_hardirq(irq))
    wait_event(desc->wait_for_threads, __atomic_load_n(&desc->threads_active, __ATOMIC_ACQUIRE) == 0);
}

// Must not be called from the line's own handler: it would wait for an IRQ_DATA_INPROGRESS that
// only its own return can clear. disable_irq_nosync does not wait.
void disable_irq(unsigned int irq) {
  disable_irq_nosync(irq);
  synchronize_irq(irq);
}

void enable_irq(unsigned int irq) {
  irq_desc_guard g(irq, true);
  irq_desc *desc = g.desc;
  if (!desc) return;
  if (!desc->irq_data.chip) {
    printk(KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq);
    return;
  }
  switch (desc->depth) {
  case 0:
    WARN_ONCE(true, "Unbalanced enable for IRQ %d\n", irq);
    break;
  case 1:
    desc->status |= IRQ_NOPROBE;
    // The line is enabled before the resend, so that a retriggered interrupt is not turned away as
    // disabled and merely marked pending again.
    irq_line_enable(desc);
    irq_line_resend(desc);
    desc->depth = 0;
    break;
  default:
    desc->depth--;
    break;
  }
}
