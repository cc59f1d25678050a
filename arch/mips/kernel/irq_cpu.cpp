// The processor's own interrupt controller, "MIPS": lines 0-7, each enabled
// by its Status.IM bit and reported in Cause.IP. Line n is interrupt n.
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/panic.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>

namespace {

// Read-modify-write of Status: the caller keeps interrupts off.
void mips_cpu_unmask(irq_data *d) { mips_cpu_irq_unmask(d->irq); }

void mips_cpu_mask(irq_data *d) { mips_cpu_irq_mask(d->irq); }

}  // namespace

// handle_cpu_irq (kernel/irq/chip.cpp) and the SoC dispatcher's inline
// copy of its steps (mips_cpu_line_flow) know this table by its address
// and make its acknowledge and end directly.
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

void mips_cpu_line_run_actions(irq_desc *desc) {
  irq_run_actions(desc);
  mips_cpu_irq_unmask(desc->irq_data.irq);
}

namespace {

int mips_cpu_intc_map(irq_domain *, unsigned int irq, irq_hw_number_t) {
  irq_set_chip_and_handler(irq, &mips_cpu_irq_controller, handle_cpu_irq);
  return 0;
}

constinit const irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

}  // namespace

namespace {

void __init mips_cpu_intc_common(device_node *of_node) {
  // Every line masked, no software interrupt pending.
  write_c0_status(read_c0_status() & ~ST0_IM);
  write_c0_cause(read_c0_cause() & ~CAUSEF_IP);
  if (!irq_domain_add_legacy(of_node, MIPS_CPU_IRQS, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops,
                             nullptr))
    panic("Failed to add irqdomain for MIPS CPU");
}

}  // namespace

void __init mips_cpu_intc_setup() { mips_cpu_intc_common(nullptr); }

int __init mips_cpu_intc_of_setup(device_node *of_node, device_node *) {
  mips_cpu_intc_common(of_node);
  return 0;
}
