// The processor's own interrupt controller, "MIPS": lines 0-7, each enabled
// by its Status.IM bit and reported in Cause.IP. Line n is interrupt n.
#include <veska/irq.h>
#include <veska/panic.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>

namespace {

// Read-modify-write of Status: the caller keeps interrupts off.
void mips_cpu_unmask(irq_data *d) {
  write_c0_status(read_c0_status() | (0x100u << (d->irq - MIPS_CPU_IRQ_BASE)));
}

void mips_cpu_mask(irq_data *d) {
  write_c0_status(read_c0_status() & ~(0x100u << (d->irq - MIPS_CPU_IRQ_BASE)));
}

constinit const irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_enable = mips_cpu_unmask,
    .irq_disable = mips_cpu_mask,
    .irq_ack = mips_cpu_mask,
    .irq_mask = mips_cpu_mask,
    .irq_mask_ack = mips_cpu_mask,
    .irq_unmask = mips_cpu_unmask,
    .irq_eoi = mips_cpu_unmask,
};

int mips_cpu_intc_map(unsigned int irq) {
  irq_set_chip_and_handler(irq, &mips_cpu_irq_controller, handle_cpu_irq);
  return 0;
}

}  // namespace

void mips_cpu_intc_setup() {
  // Every line masked, no software interrupt pending.
  write_c0_status(read_c0_status() & ~ST0_IM);
  write_c0_cause(read_c0_cause() & ~CAUSEF_IP);
  // The interrupt domains are not part of the image yet: the eight numbers
  // are the eight hardware lines, set up as the domain's map would.
  for (unsigned int line = 0; line < MIPS_CPU_IRQS; line++)
    if (mips_cpu_intc_map(MIPS_CPU_IRQ_BASE + line)) panic("Failed to add irqdomain for MIPS CPU");
}
