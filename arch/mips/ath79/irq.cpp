// The SoC's interrupt controllers: the miscellaneous controller of the reset
// block (32 sources behind CPU line 6) and, on AR934x and later, the
// second-level status word behind CPU lines 2 and 3. A device that signals
// completion may still have DMA writes posted in the DDR controller, so the
// first-level dispatcher flushes the line's write buffer before its handler
// runs.
//
// Numbers: 0-7 CPU lines, 8-39 miscellaneous bits 0-31, 40-44 PCI, 46-50
// the second-level groups.
#include <veska/init.h>
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/of_irq.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <mips/irq.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mips_machine.h>
#include <mips/mipsregs.h>

namespace {

constexpr u32 MISC_INT_STATUS = 0x10;
constexpr u32 MISC_INT_ENABLE = 0x14;
constexpr u32 INT_STATUS2 = 0xac;
constexpr unsigned MISC_IRQ_BASE = 8;
constexpr unsigned MISC_IRQ_COUNT = 32;
constexpr unsigned IP2_IRQ_PCIE = 46, IP2_IRQ_WMAC = 47;
constexpr unsigned IP3_IRQ_USB1 = 48, IP3_IRQ_USB2 = 49, IP3_IRQ_PCIE2 = 50;
constexpr unsigned MISC_CPU_LINE = 6;

volatile u32 *reset_reg(u32 offset) { return (volatile u32 *)(uintptr_t)(ath79_reset_base + offset); }

// Each write is read back so it has reached the controller before the
// handler goes on.
void reset_rmw(u32 offset, u32 clear, u32 set) {
  volatile u32 *r = reset_reg(offset);
  *r = (*r & ~clear) | set;
  (void)*r;
}

void misc_unmask(irq_data *d) { reset_rmw(MISC_INT_ENABLE, 0, 1u << (d->irq - MISC_IRQ_BASE)); }
void misc_mask(irq_data *d) { reset_rmw(MISC_INT_ENABLE, 1u << (d->irq - MISC_IRQ_BASE), 0); }
// Status bits are cleared by writing them as 0.
void misc_ack(irq_data *d) { reset_rmw(MISC_INT_STATUS, 1u << (d->irq - MISC_IRQ_BASE), 0); }

// A sub-source of IP2 or IP3 is enabled by enabling its whole CPU line.
// Otherwise the group chips are the do-nothing chip, copied at set-up.
void ip2_enable(irq_data *) { enable_irq(MIPS_CPU_IRQ_BASE + 2); }
void ip2_disable(irq_data *) { disable_irq(MIPS_CPU_IRQ_BASE + 2); }
void ip3_enable(irq_data *) { enable_irq(MIPS_CPU_IRQ_BASE + 3); }
void ip3_disable(irq_data *) { disable_irq(MIPS_CPU_IRQ_BASE + 3); }

irq_chip ip2_chip, ip3_chip;

void ath79_group_chips_make() {
  ip2_chip = dummy_irq_chip;
  ip2_chip.irq_enable = ip2_enable;
  ip2_chip.irq_disable = ip2_disable;
  ip3_chip = dummy_irq_chip;
  ip3_chip.irq_enable = ip3_enable;
  ip3_chip.irq_disable = ip3_disable;
}

void ath79_misc_irq_handler(irq_desc *) {
  u32 pending = *reset_reg(MISC_INT_STATUS) & *reset_reg(MISC_INT_ENABLE);
  if (!pending) {
    mips_note_spurious_irq();
    return;
  }
  // One snapshot, lowest source first: a source that fires meanwhile
  // raises the line again.
  while (pending) {
    unsigned bit = (unsigned)__builtin_ctz(pending);
    generic_handle_irq(MISC_IRQ_BASE + bit);
    pending &= ~(1u << bit);
  }
}

void ath79_ip2_dispatch_ar934x(irq_desc *) {
  u32 status = *reset_reg(INT_STATUS2);
  if (status & 0x1f0) {
    ath79_ddr_wb_flush(3);
    generic_handle_irq(IP2_IRQ_PCIE);
  } else if (status & 0xf) {
    ath79_ddr_wb_flush(4);
    generic_handle_irq(IP2_IRQ_WMAC);
  } else {
    mips_note_spurious_irq();
  }
}

void ath79_ip2_dispatch_qca955x(irq_desc *) {
  u32 status = *reset_reg(INT_STATUS2) & 0x1ff;
  if (!status) {
    mips_note_spurious_irq();
    return;
  }
  if (status & 0x1f0) generic_handle_irq(IP2_IRQ_PCIE);
  if (status & 0xf) generic_handle_irq(IP2_IRQ_WMAC);
}

void ath79_ip3_dispatch_qca955x(irq_desc *) {
  u32 status = *reset_reg(INT_STATUS2) & 0x1101f000u;
  if (!status) {
    mips_note_spurious_irq();
    return;
  }
  if (status & (1u << 24)) generic_handle_irq(IP3_IRQ_USB1);
  if (status & (1u << 28)) generic_handle_irq(IP3_IRQ_USB2);
  if (status & 0x1f000) generic_handle_irq(IP3_IRQ_PCIE2);
}

}  // namespace

// TP9343 and QCA956x keep their timer source off until the late time hook.
void ath79_misc_enable_timer_irq() { reset_rmw(MISC_INT_ENABLE, 0, 1u << 28); }

extern constinit irq_chip ath79_misc_irq_chip;

namespace {

int misc_map(irq_domain *, unsigned int irq, irq_hw_number_t) {
  irq_set_chip_and_handler(irq, &ath79_misc_irq_chip, handle_level_irq);
  return 0;
}

constinit const irq_domain_ops misc_irq_domain_ops = {
    .map = misc_map,
    .xlate = irq_domain_xlate_onecell,
};

int __init ath79_misc_intc_of_common(device_node *node) {
  unsigned int irq = irq_of_parse_and_map(node, 0);
  if (!irq) panic("Failed to get MISC IRQ");
  if (!irq_domain_add_legacy(node, MISC_IRQ_COUNT, MISC_IRQ_BASE, 0, &misc_irq_domain_ops, nullptr))
    panic("Failed to add MISC irqdomain");
  *reset_reg(MISC_INT_ENABLE) = 0;
  (void)*reset_reg(MISC_INT_ENABLE);
  *reset_reg(MISC_INT_STATUS) = 0;
  (void)*reset_reg(MISC_INT_STATUS);
  irq_set_chained_handler_and_data(irq, ath79_misc_irq_handler, nullptr);
  return 0;
}

}  // namespace

int __init ath79_cpu_intc_of_setup(device_node *node, device_node *parent) {
  int count = of_count_phandle_with_args(node, "qca,ddr-wb-channels", "#qca,ddr-wb-channel-cells");
  for (int i = 0; i < count; i++) {
    u32 irq = (u32)i;
    (void)of_property_read_u32_index(node, "qca,ddr-wb-channel-interrupts", (u32)i, &irq);
    if (irq >= ARRAY_SIZE(ath79_irq_wb_channel)) continue;
    of_phandle_ref args;
    int err = of_parse_phandle_with_args(node, "qca,ddr-wb-channels", "#qca,ddr-wb-channel-cells", i, &args);
    if (err) return err;
    ath79_irq_set_wb_channel(irq, (s32)args.args[0]);
    pr_info("IRQ: Set flush channel of IRQ%d to %d\n", irq, args.args[0]);
  }
  return mips_cpu_intc_of_setup(node, parent);
}

// AR71xx and AR913x: masking is the acknowledge.
int __init ath79_misc_intc_of_setup_ar7100(device_node *node, device_node *) {
  ath79_misc_irq_chip.irq_mask_ack = misc_mask;
  ath79_misc_irq_chip.irq_ack = nullptr;
  return ath79_misc_intc_of_common(node);
}

int __init ath79_misc_intc_of_setup_ar7240(device_node *node, device_node *) {
  ath79_misc_irq_chip.irq_ack = misc_ack;
  ath79_misc_irq_chip.irq_mask_ack = nullptr;
  return ath79_misc_intc_of_common(node);
}

namespace {

constinit const of_match_entry ath79_intc_of_table[] = {
    {.name = "", .type = "", .compatible = "qca,ar7100-cpu-intc", .data = (const void *)ath79_cpu_intc_of_setup},
    {.name = "", .type = "", .compatible = "qca,ar7240-misc-intc",
     .data = (const void *)ath79_misc_intc_of_setup_ar7240},
    {.name = "", .type = "", .compatible = "qca,ar7100-misc-intc",
     .data = (const void *)ath79_misc_intc_of_setup_ar7100},
    {.name = "", .type = "", .compatible = "mti,cpu-interrupt-controller",
     .data = (const void *)mips_cpu_intc_of_setup},
    {},
};

}  // namespace

// Its acknowledge slot depends on the family, so the table is chosen at
// set-up rather than fixed in read-only data.
constinit irq_chip ath79_misc_irq_chip = {
    .name = "MISC",
    .irq_mask = misc_mask,
    .irq_unmask = misc_unmask,
};

// DDR write-buffer channel of each CPU line, -1 for none.
constinit s32 ath79_irq_wb_channel[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
namespace {
// The lines with a channel, bit n for line n: the dispatcher's one test of
// an interrupt, kept with the table by its one writer below.
constinit u32 ath79_irq_wb_lines;
}  // namespace

void ath79_irq_set_wb_channel(unsigned int line, s32 channel) {
  if (line >= ARRAY_SIZE(ath79_irq_wb_channel)) return;
  ath79_irq_wb_channel[line] = channel;
  if (channel == -1)
    ath79_irq_wb_lines &= ~(1u << line);
  else
    ath79_irq_wb_lines |= 1u << line;
}

int ath79_c0_compare_irq() { return 7; }
int get_c0_perfcount_int() { return MISC_IRQ_BASE + 5; }

void ath79_irq_setup() {
  ath79_group_chips_make();
  // A device-tree board takes its controllers from the tree.
  if (mips_machtype == MACH_DTB) {
    of_irq_init_controllers(ath79_intc_of_table);
    return;
  }

  u32 type = ath79_soc_type;
  if (type >= ATH79_SOC_AR7130 && type <= ATH79_SOC_AR9331) {
    ath79_irq_set_wb_channel(2, 3);
    ath79_irq_set_wb_channel(3, 2);
  } else if (type >= ATH79_SOC_AR9341 && type <= ATH79_SOC_QCA9533) {
    ath79_irq_set_wb_channel(3, 2);
  }

  mips_cpu_intc_setup();

  *reset_reg(MISC_INT_ENABLE) = 0;
  (void)*reset_reg(MISC_INT_ENABLE);
  *reset_reg(MISC_INT_STATUS) = 0;
  (void)*reset_reg(MISC_INT_STATUS);

  // AR71xx and AR913x have no writable status: masking is the
  // acknowledge. Everyone else clears the status bit.
  if (soc_is_ar71xx() || soc_is_ar913x()) {
    ath79_misc_irq_chip.irq_mask_ack = misc_mask;
    ath79_misc_irq_chip.irq_ack = nullptr;
  } else {
    ath79_misc_irq_chip.irq_ack = misc_ack;
    ath79_misc_irq_chip.irq_mask_ack = nullptr;
  }

  for (unsigned irq = MISC_IRQ_BASE; irq < MISC_IRQ_BASE + MISC_IRQ_COUNT; irq++)
    irq_set_chip_and_handler(irq, &ath79_misc_irq_chip, handle_level_irq);
  irq_set_chained_handler_and_data(MIPS_CPU_IRQ_BASE + MISC_CPU_LINE, ath79_misc_irq_handler, nullptr);

  if (soc_is_ar934x() || soc_is_qca953x()) {
    irq_set_chip_and_handler(IP2_IRQ_PCIE, &ip2_chip, handle_level_irq);
    irq_set_chip_and_handler(IP2_IRQ_WMAC, &ip2_chip, handle_level_irq);
    irq_set_chained_handler_and_data(MIPS_CPU_IRQ_BASE + 2, ath79_ip2_dispatch_ar934x, nullptr);
  } else if (soc_is_qca955x() || soc_is_tp9343() || soc_is_qca956x()) {
    irq_set_chip_and_handler(IP2_IRQ_PCIE, &ip2_chip, handle_level_irq);
    irq_set_chip_and_handler(IP2_IRQ_WMAC, &ip2_chip, handle_level_irq);
    irq_set_chained_handler_and_data(MIPS_CPU_IRQ_BASE + 2, ath79_ip2_dispatch_qca955x, nullptr);
    irq_set_chip_and_handler(IP3_IRQ_USB1, &ip3_chip, handle_level_irq);
    irq_set_chip_and_handler(IP3_IRQ_USB2, &ip3_chip, handle_level_irq);
    irq_set_chip_and_handler(IP3_IRQ_PCIE2, &ip3_chip, handle_level_irq);
    irq_set_chained_handler_and_data(MIPS_CPU_IRQ_BASE + 3, ath79_ip3_dispatch_qca955x, nullptr);
    if (soc_is_tp9343() || soc_is_qca956x())
      late_time_init_hook = ath79_misc_enable_timer_irq;
  }
}

namespace {

// Highest line first (the timer, 7, before everything else), each after
// its devices' DDR write buffer.
noinline void dispatch_cpu_lines(u32 pending) {
  do {
    unsigned line = 31 - (unsigned)__builtin_clz(pending);
    if (ath79_irq_wb_channel[line] != -1) ath79_ddr_wb_flush((u32)ath79_irq_wb_channel[line]);
    mips_dispatch_irq(MIPS_CPU_IRQ_BASE + line);
    pending &= ~(1u << line);
    // A line's handler may return through interrupts enabled (softirqs on
    // the way out), and a nested interrupt may already have served a
    // lower line: its request is gone from Cause, and running its
    // handlers would only count it as unhandled.
    pending &= (read_c0_cause() & ST0_IM) >> 8;
  } while (pending);
}

}  // namespace

extern "C" void ath79_irq_dispatch() {
  u32 pending = (read_c0_status() & read_c0_cause() & ST0_IM) >> 8;
  if (unlikely(!pending)) [[clang::musttail]] return mips_note_spurious_irq();
  unsigned line = 31 - (unsigned)__builtin_clz(pending);
  // The usual case: one line, without a write buffer to flush, and Cause
  // was just read. The softirqs on the way out are the dispatcher's last
  // step: a jump, with its frame already gone.
  if (likely(pending == 1u << line && !(pending & ath79_irq_wb_lines))) {
    mips_dispatch_irq_flow(MIPS_CPU_IRQ_BASE + line);
    if (irq_context_exit_count()) [[clang::musttail]] return irq_context_exit_softirqs();
    return;
  }
  dispatch_cpu_lines(pending);
}
