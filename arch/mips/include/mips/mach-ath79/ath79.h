// SoC register blocks, reached through the uncached window.
#pragma once
#include <mips/addrspace.h>
#include <veska/platform_data/gpio-ath79.h>

#define AR71XX_APB_BASE 0x18000000u
#define AR71XX_DDR_CTRL_BASE 0x18000000u
#define AR71XX_UART_BASE 0x18020000u
#define AR71XX_GPIO_BASE 0x18040000u
#define AR71XX_PLL_BASE 0x18050000u
#define AR71XX_RESET_BASE 0x18060000u

#define AR71XX_RESET_REG_REV_ID 0x90
#define AR71XX_GPIO_REG_FUNC 0x28

static inline u32 ath79_raw_readl(u32 phys) { return *(volatile u32 *)(uintptr_t)KSEG1ADDR(phys); }
static inline void ath79_raw_writel(u32 phys, u32 v) { *(volatile u32 *)(uintptr_t)KSEG1ADDR(phys) = v; }

void ath79_early_putchar(int c);
// Unmasks the miscellaneous controller's timer line (irq.cpp).
void ath79_misc_enable_timer_irq();
// Up to n characters of s (fewer at a NUL) through ath79_early_putchar, each
// '\n' preceded by '\r': the early console's text in one call.
void ath79_early_write(const char *s, unsigned n);

// SoC identity, decoded once by ath79_soc_setup.
enum ath79_soc_type_code : u32 {
  ATH79_SOC_UNKNOWN = 0,
  ATH79_SOC_AR7130 = 1,
  ATH79_SOC_AR7141 = 2,
  ATH79_SOC_AR7161 = 3,
  ATH79_SOC_AR7240 = 4,
  ATH79_SOC_AR7241 = 5,
  ATH79_SOC_AR7242 = 6,
  ATH79_SOC_AR9130 = 7,
  ATH79_SOC_AR9132 = 8,
  ATH79_SOC_AR9330 = 9,
  ATH79_SOC_AR9331 = 10,
  ATH79_SOC_AR9341 = 11,
  ATH79_SOC_AR9342 = 12,
  ATH79_SOC_AR9344 = 13,
  ATH79_SOC_QCA9533 = 14,
  ATH79_SOC_QCA9556 = 15,
  ATH79_SOC_QCA9558 = 16,
  ATH79_SOC_TP9343 = 17,
  ATH79_SOC_QCA956X = 18,
};

extern u32 ath79_soc_type;
extern u32 ath79_soc_revision;
extern char ath79_soc_description[64];
extern u32 ath79_reset_base;  // uncached address of the reset block
extern u32 ath79_pll_block;   // uncached address of the PLL/clock block
extern u32 ath79_ddr_block;   // uncached address of the DDR controller
extern u32 ath79_gpio_base;   // uncached address of the GPIO block

static inline bool soc_is_ar71xx() { return ath79_soc_type >= ATH79_SOC_AR7130 && ath79_soc_type <= ATH79_SOC_AR7161; }
static inline bool soc_is_ar724x() { return ath79_soc_type >= ATH79_SOC_AR7240 && ath79_soc_type <= ATH79_SOC_AR7242; }
static inline bool soc_is_ar913x() { return ath79_soc_type == ATH79_SOC_AR9130 || ath79_soc_type == ATH79_SOC_AR9132; }
static inline bool soc_is_ar933x() { return ath79_soc_type == ATH79_SOC_AR9330 || ath79_soc_type == ATH79_SOC_AR9331; }
static inline bool soc_is_ar934x() { return ath79_soc_type >= ATH79_SOC_AR9341 && ath79_soc_type <= ATH79_SOC_AR9344; }
static inline bool soc_is_qca953x() { return ath79_soc_type == ATH79_SOC_QCA9533; }
static inline bool soc_is_qca955x() { return ath79_soc_type == ATH79_SOC_QCA9556 || ath79_soc_type == ATH79_SOC_QCA9558; }
static inline bool soc_is_tp9343() { return ath79_soc_type == ATH79_SOC_TP9343; }
static inline bool soc_is_qca956x() { return ath79_soc_type == ATH79_SOC_QCA956X; }

// Register blocks beyond the ones above.
#define AR934X_SRIF_BASE 0x18116000u

// Registers of the reset block.
#define AR71XX_RESET_REG_RESET_MODULE 0x24
#define AR724X_RESET_REG_RESET_MODULE 0x1c
#define AR933X_RESET_REG_BOOTSTRAP 0xac
#define AR934X_RESET_REG_BOOTSTRAP 0xb0
#define ATH79_RESET_FULL_CHIP (1u << 24)

// Registers of the GPIO block.
#define AR71XX_GPIO_REG_FUNC2 0x30
#define AR934X_GPIO_REG_FUNC 0x6c
#define AR934X_GPIO_REG_OUT_FUNC0 0x2c

// Start-up of the platform, in this order, from the architecture set-up.
void ath79_prom_setup();
void ath79_soc_setup();
// Copies the device tree into boot memory and expands it.
void ath79_dt_unflatten();
// Called before start-up memory is freed: firmware memory would go here.
void ath79_free_firmware_memory_stub();
void ath79_clocks_setup();

// The SoC clocks: the rates computed from the PLL words, registered as
// fixed-rate root clocks with lookups of their names, plus the "wdt" and
// "uart" aliases; the device tree's PLL provider.
struct clk;
struct device_node;
void ath79_clocks_compute();
clk *ath79_clock_register_fixed(const char *name, unsigned long rate);
unsigned long ath79_clock_rate_by_name(const char *name);
void ath79_pll_of_provider_setup(device_node *node);

// Appends " name=value" to the firmware command line (truncating).
void ath79_cmdline_append_option(const char *name, const char *value);
// Applies the image's own command-line buffer; 1 when it was used.
int ath79_cmdline_from_image();
const char *ath79_system_type();
__noreturn void ath79_machine_halt();
__noreturn void ath79_machine_restart(char *command);


// PLL arithmetic of the fractional PLLs: ref * (nint + nfrac / frac) / refdiv,
// divided by 2^outdiv.
u32 ath79_pll_fraction_rate(u32 ref, u32 refdiv, u32 nint, u32 nfrac, u32 frac, u32 outdiv);

// Reset controller: set or clear bits (1 = held in reset); both return the
// register as read back after the write.
u32 ath79_device_reset_set(u32 mask);
u32 ath79_device_reset_clear(u32 mask);
u32 ath79_device_reset_get();

// DDR controller: write-buffer flushes on behalf of DMA masters, PCI windows.
void ath79_ddr_ctrl_init();
void ath79_ddr_wb_flush(u32 channel);
// The first channel's flush register (set by ath79_ddr_ctrl_init).
extern u32 ath79_ddr_wb_flush_regs;
// The flush itself, inline for a caller whose channel is fixed (an Ethernet
// MAC's poll): the register's address folds to one load. The controller
// clears bit 0 when the flush is done; the second round catches data that
// entered the buffer during the first.
static inline void ath79_ddr_wb_flush_channel(u32 channel) {
  volatile u32 *r = (volatile u32 *)(uintptr_t)(ath79_ddr_wb_flush_regs + 4 * channel);
  for (int round = 0; round < 2; round++) {
    *r = 1;
    while (*r & 1) {
    }
  }
}
void ath79_ddr_set_pci_windows();

// GPIO pin functions.
void ath79_gpio_func_update(u32 enable, u32 disable);
void ath79_gpio_func_set_bits(u32 mask);
void ath79_gpio_func_clear_bits(u32 mask);
void ath79_gpio_func2_update(u32 enable, u32 disable);
void ath79_gpio_set_output_function(unsigned pin, u32 function);
int ath79_gpio_set_direction_bit(unsigned pin, bool output);
