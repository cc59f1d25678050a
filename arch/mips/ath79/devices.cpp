// The platform devices every board has: what the device tree describes,
// then for boards of the built-in table the SoC's GPIO controller, its
// serial port and its watchdog, then the selected board's own devices.
// Runs once, after the platform bus and its early drivers exist.
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/ioport.h>
#include <veska/kernel.h>
#include <veska/platform_device.h>
#include <veska/serial_8250.h>
#include <veska/of_platform.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/ath79_platform.h>
#include <mips/mips_machine.h>


namespace {

constexpr u32 ATH79_MISC_IRQ_GPIO = 8 + 2, ATH79_MISC_IRQ_UART = 8 + 3;

constinit const resource ath79_gpio_resources[] = {
    {.start = AR71XX_GPIO_BASE, .end = AR71XX_GPIO_BASE + 0xff, .name = nullptr, .flags = IORESOURCE_MEM},
    {.start = ATH79_MISC_IRQ_GPIO, .end = ATH79_MISC_IRQ_GPIO, .name = nullptr, .flags = IORESOURCE_IRQ},
};

constinit ath79_gpio_platform_data ath79_gpio_pdata = {};

constinit const resource ath79_uart_resources[] = {
    {.start = AR71XX_UART_BASE, .end = AR71XX_UART_BASE + 0xff, .name = nullptr, .flags = IORESOURCE_MEM},
};

constexpr u32 AR71XX_UART_FLAGS = UPF_BOOT_AUTOCONF | UPF_SKIP_TEST | UPF_IOREMAP;

constinit serial8250_platform_port ath79_uart_data[] = {
    {.io_base = 0, .mem_base = nullptr, .map_base = AR71XX_UART_BASE, .irq = ATH79_MISC_IRQ_UART, .irq_flags = 0,
     .uart_clock = 0, .private_data = nullptr, .reg_shift = 2, .io_type = UPIO_MEM32, .hub6 = 0, .spare = 0,
     .flags = AR71XX_UART_FLAGS, .type = 0},
    {},
};
static_assert(AR71XX_UART_FLAGS == 0x90000040);

constinit const resource ar933x_uart_resources[] = {
    {.start = AR71XX_UART_BASE, .end = AR71XX_UART_BASE + 0xff, .name = nullptr, .flags = IORESOURCE_MEM},
    {.start = ATH79_MISC_IRQ_UART, .end = ATH79_MISC_IRQ_UART, .name = nullptr, .flags = IORESOURCE_IRQ},
};

constinit const resource ath79_wdt_resources[] = {
    {.start = AR71XX_RESET_BASE + 0x08, .end = AR71XX_RESET_BASE + 0x0f, .name = nullptr, .flags = IORESOURCE_MEM},
};

void register_device(const char *name, int id, const resource *res, unsigned num_res, const void *data,
                     size_t size_data) {
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = name, .id = id, .res = res,
                               .num_res = num_res, .data = data, .size_data = size_data, .dma_mask = 0};
  (void)platform_device_register_full(&info);
}

struct gpio_family {
  bool (*is)();
  u32 ngpios;
  bool oe_inverted;
};

bool is_ar7240() { return ath79_soc_type == ATH79_SOC_AR7240; }
bool is_ar7241_2() { return ath79_soc_type == ATH79_SOC_AR7241 || ath79_soc_type == ATH79_SOC_AR7242; }

constexpr gpio_family gpio_families[] = {
    {soc_is_ar71xx, 16, false}, {is_ar7240, 18, false},     {is_ar7241_2, 20, false},
    {soc_is_ar913x, 22, false}, {soc_is_ar933x, 30, false}, {soc_is_ar934x, 23, true},
    {soc_is_qca953x, 18, true}, {soc_is_qca955x, 24, true}, {soc_is_tp9343, 23, true},
    {soc_is_qca956x, 23, true},
};

}  // namespace

void __init ath79_add_gpio() {
  for (const gpio_family &f : gpio_families) {
    if (!f.is()) continue;
    ath79_gpio_pdata.ngpios = f.ngpios;
    ath79_gpio_pdata.oe_inverted = f.oe_inverted;
    break;
  }
  register_device("ath79-gpio", -1, ath79_gpio_resources, ARRAY_SIZE(ath79_gpio_resources), &ath79_gpio_pdata,
                  sizeof ath79_gpio_pdata);
  ath79_gpio_base = KSEG1ADDR(AR71XX_GPIO_BASE);
}

void __init ath79_add_uart() {
  u32 rate = ath79_clock_rate_by_name("uart");
  if (soc_is_ar71xx() || soc_is_ar913x()) ath79_gpio_func_set_bits(1u << 8);
  else if (soc_is_ar724x() || soc_is_ar933x()) ath79_gpio_func_set_bits(1u << 1);
  if (soc_is_ar933x()) {
    register_device("ar933x-uart", -1, ar933x_uart_resources, ARRAY_SIZE(ar933x_uart_resources), nullptr, 0);
  } else {
    ath79_uart_data[0].uart_clock = rate;
    // The 16550 driver takes the platform-device id 0.
    register_device("serial8250", 0, ath79_uart_resources, ARRAY_SIZE(ath79_uart_resources), ath79_uart_data,
                    sizeof ath79_uart_data);
  }
}

void __init ath79_add_wdt() {
  register_device("ath79-wdt", -1, ath79_wdt_resources, ARRAY_SIZE(ath79_wdt_resources), nullptr, 0);
}

// The generic board has no devices beyond the SoC's own.
void __init ath79_generic_board_setup() {}

int __init ath79_devices_init() {
  // Devices the tree describes on its buses come first.
  (void)of_platform_populate(nullptr, of_default_bus_table, nullptr, nullptr);
  if (mips_machtype == MACH_DTB) return 0;
  ath79_add_gpio();
  ath79_add_uart();
  ath79_add_wdt();
  mips_board_run_setup();
  return 0;
}

arch_initcall(ath79_devices_init);
