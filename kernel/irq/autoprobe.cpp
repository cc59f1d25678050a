// Autoprobe: finding the line of a device whose interrupt number is not
// known. Every unused line that allows probing is started; those that fire
// on their own meanwhile are dropped, and whichever fires once the driver
// made its device interrupt is the device's.
//
// Locking: the probe mutex is held from probe_irq_on to the matching
// probe_irq_off or probe_irq_mask, so one probe runs at a time; descriptor
// changes are made with interrupts off.
#include <veska/delay.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/mutex.h>

namespace {

DEFINE_MUTEX(probing_active);

bool probeable(const irq_desc *desc) { return !desc->action && !(desc->status & IRQ_NOPROBE); }

// A line still in autodetect whose flow handler ran has fired.
bool fired(const irq_desc *desc) { return !(desc->istate & IRQS_WAITING); }

void autodetect_end(irq_desc *desc) {
  desc->istate &= ~IRQS_AUTODETECT;
  irq_line_shutdown(desc);
}

}  // namespace

unsigned long probe_irq_on() {
  mutex_lock(&probing_active);
  // Lines that need a trigger type to be probed get the probe type; a line
  // still asserting from earlier has time to show itself.
  for (int i = NR_IRQS_DESC - 1; i >= 0; i--) {
    irq_desc *desc = irq_to_desc((unsigned)i);
    irq_save_guard g;
    if (!desc || !probeable(desc)) continue;
    if (desc->irq_data.chip->irq_set_type) desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
    irq_line_startup(desc, false);
  }
  msleep(20);

  for (int i = NR_IRQS_DESC - 1; i >= 0; i--) {
    irq_desc *desc = irq_to_desc((unsigned)i);
    irq_save_guard g;
    if (!desc || !probeable(desc)) continue;
    desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
    if (irq_line_startup(desc, false)) desc->istate |= IRQS_PENDING;
  }
  msleep(100);

  // What fires without the device's help is not the device.
  unsigned long mask = 0;
  for (unsigned i = 0; i < NR_IRQS_DESC; i++) {
    irq_desc *desc = irq_to_desc(i);
    irq_save_guard g;
    if (!desc || !(desc->istate & IRQS_AUTODETECT)) continue;
    if (fired(desc))
      autodetect_end(desc);
    else if (i < 32)
      mask |= 1ul << i;
  }
  return mask;
}

unsigned int probe_irq_mask(unsigned long val) {
  unsigned int mask = 0;
  for (unsigned i = 0; i < NR_IRQS_DESC; i++) {
    irq_desc *desc = irq_to_desc(i);
    irq_save_guard g;
    if (!desc || !(desc->istate & IRQS_AUTODETECT)) continue;
    if (i < 16 && fired(desc)) mask |= 1u << i;
    autodetect_end(desc);
  }
  mutex_unlock(&probing_active);
  return mask & (unsigned int)val;
}

int probe_irq_off(unsigned long) {
  int found = 0, count = 0;
  for (unsigned i = 0; i < NR_IRQS_DESC; i++) {
    irq_desc *desc = irq_to_desc(i);
    irq_save_guard g;
    if (!desc || !(desc->istate & IRQS_AUTODETECT)) continue;
    if (fired(desc)) {
      if (!count) found = (int)i;
      count++;
    }
    autodetect_end(desc);
  }
  mutex_unlock(&probing_active);
  return count > 1 ? -found : found;
}
