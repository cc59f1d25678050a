// Register services shared by the platform and the SoC drivers: block
// resets, DDR write-buffer flushes and PCI windows, GPIO pin functions.
//
// The reset register is shared by every block's driver, so its
// read-modify-write runs with interrupts off; a write that must land before
// the caller's next step is followed by a read of the same register.
#include <veska/irqflags.h>
#include <veska/panic.h>
#include <mips/mach-ath79/ath79.h>

u32 ath79_ddr_block = KSEG1ADDR(AR71XX_DDR_CTRL_BASE);
u32 ath79_gpio_base = KSEG1ADDR(AR71XX_GPIO_BASE);

u32 ath79_ddr_wb_flush_regs;

namespace {

u32 ath79_ddr_pci_window_regs;  // 0: this family has none

volatile u32 *reg(u32 addr) { return (volatile u32 *)(uintptr_t)addr; }

u32 reset_register() {
  if (soc_is_ar71xx()) return ath79_reset_base + AR71XX_RESET_REG_RESET_MODULE;
  if (ath79_soc_type >= ATH79_SOC_AR7240 && ath79_soc_type <= ATH79_SOC_QCA956X)
    return ath79_reset_base + AR724X_RESET_REG_RESET_MODULE;
  panic("Reset register not defined for this SOC");
}

u32 reset_update(u32 set, u32 clear) {
  volatile u32 *r = reg(reset_register());
  irq_save_guard g;
  *r = (*r | set) & ~clear;
  return *r;
}

bool soc_has_legacy_gpio() {
  return ath79_soc_type >= ATH79_SOC_AR7130 && ath79_soc_type <= ATH79_SOC_AR9331;
}

u32 gpio_func_register() {
  return ath79_gpio_base + (soc_has_legacy_gpio() ? AR71XX_GPIO_REG_FUNC : AR934X_GPIO_REG_FUNC);
}

}  // namespace

u32 ath79_device_reset_set(u32 mask) { return reset_update(mask, 0); }
u32 ath79_device_reset_clear(u32 mask) { return reset_update(0, mask); }

u32 ath79_device_reset_get() {
  irq_save_guard g;
  return *reg(reset_register());
}

void ath79_ddr_ctrl_init() {
  // AR724x, AR913x and AR933x flush at 0x7c and have no PCI windows; the
  // other families keep the windows at 0x7c and flush at 0x9c.
  if (ath79_soc_type >= ATH79_SOC_AR7240 && ath79_soc_type <= ATH79_SOC_AR9331) {
    ath79_ddr_wb_flush_regs = ath79_ddr_block + 0x7c;
    ath79_ddr_pci_window_regs = 0;
  } else {
    ath79_ddr_wb_flush_regs = ath79_ddr_block + 0x9c;
    ath79_ddr_pci_window_regs = ath79_ddr_block + 0x7c;
  }
}

void ath79_ddr_wb_flush(u32 channel) { ath79_ddr_wb_flush_channel(channel); }

void ath79_ddr_set_pci_windows() {
  if (!ath79_ddr_pci_window_regs) return;
  volatile u32 *w = reg(ath79_ddr_pci_window_regs);
  for (u32 i = 0; i < 7; i++) w[i] = 0x10000000u + i * 0x01000000u;
  w[7] = 0x07000000u;
}

void ath79_gpio_func_update(u32 enable, u32 disable) {
  volatile u32 *r = reg(gpio_func_register());
  *r = enable | (*r & ~disable);
  (void)*r;
}

void ath79_gpio_func_set_bits(u32 mask) { ath79_gpio_func_update(mask, 0); }
void ath79_gpio_func_clear_bits(u32 mask) { ath79_gpio_func_update(0, mask); }

void ath79_gpio_func2_update(u32 enable, u32 disable) {
  volatile u32 *r = reg(ath79_gpio_base + AR71XX_GPIO_REG_FUNC2);
  *r = enable | (*r & ~disable);
  (void)*r;
}

void ath79_gpio_set_output_function(unsigned pin, u32 function) {
  volatile u32 *r = reg(ath79_gpio_base + AR934X_GPIO_REG_OUT_FUNC0 + 4 * (pin / 4));
  unsigned shift = 8 * (pin % 4);
  *r = (*r & ~(0xffu << shift)) | ((function & 0xff) << shift);
  (void)*r;
}

int ath79_gpio_set_direction_bit(unsigned pin, bool output) {
  volatile u32 *r = reg(ath79_gpio_base + AR71XX_GPIO_REG_OE);
  u32 bit = 1u << (pin % 32);
  // From AR934x on (QCA953x, QCA955x, TP9343 and QCA956x too) a clear bit
  // drives the pin, as the GPIO driver and the SoC device records have it.
  bool inverted = ath79_soc_type >= ATH79_SOC_AR9341;
  if (output != inverted)
    *r = *r | bit;
  else
    *r = *r & ~bit;
  return 0;
}
