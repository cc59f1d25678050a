// What the descriptor, chip and flow-handler code share inside kernel/irq.
#pragma once
#include <veska/compiler.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/irq_chain.h>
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

// The detector's verdict and the action chain's run, which the CPU lines'
// dispatch also inlines, are in <veska/irq_chain.h>.

// The timer that polls the lines the detector switched off.
struct wheel_timer;
extern wheel_timer poll_spurious_irq_timer;
