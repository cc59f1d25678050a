// The CPU's software interrupt lines 0 and 1 as test interrupt sources: a
// Cause IP bit stays set until cleared, so it serves as an edge latch or as
// a device's level request. A scope can lend a line a test controller and
// flow handler; the line's own come back at its end.
#pragma once
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <mips/mipsregs.h>

static inline u32 sw_bit(unsigned irq) { return 0x100u << irq; }
static inline void sw_raise(unsigned irq) { write_c0_cause(read_c0_cause() | sw_bit(irq)); }
static inline void sw_lower(unsigned irq) { write_c0_cause(read_c0_cause() & ~sw_bit(irq)); }
static inline bool sw_unmasked(unsigned irq) { return read_c0_status() & sw_bit(irq); }

struct [[nodiscard]] sw_irq_line {
  unsigned irq;
  irq_desc saved;
  bool was_unmasked;
  // A null chip keeps the line's own controller and flow handler.
  sw_irq_line(unsigned n, const irq_chip *chip, irq_flow_handler_t handler) : irq(n) {
    irq_save_guard g;
    saved = *irq_to_desc(n);
    was_unmasked = sw_unmasked(n);
    if (chip) irq_set_chip_and_handler(n, chip, handler);
  }
  ~sw_irq_line() {
    irq_save_guard g;
    irq_desc *d = irq_to_desc(irq);
    sw_lower(irq);
    irq_set_chip_and_handler_name(irq, saved.irq_data.chip, saved.handle_irq, saved.name);
    d->state = saved.state;
    d->status = saved.status;
    d->istate = saved.istate;
    d->depth = saved.depth;
    d->irq_count = saved.irq_count;
    d->irqs_unhandled = saved.irqs_unhandled;
    write_c0_status(was_unmasked ? read_c0_status() | sw_bit(irq) : read_c0_status() & ~sw_bit(irq));
  }
  irq_desc *desc() const { return irq_to_desc(irq); }
  sw_irq_line(const sw_irq_line &) = delete;
  sw_irq_line &operator=(const sw_irq_line &) = delete;
};
