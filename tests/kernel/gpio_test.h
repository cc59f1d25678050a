// The SoC GPIO controller for the self-tests: the line count and
// output-enable polarity each family must have, and the controller itself,
// the board's own when the SoC code registered it, else a device of the
// same name and resources registered for the test.
#pragma once
#include <veska/gpio_driver.h>
#include <veska/ioport.h>
#include <veska/platform_data/gpio-ath79.h>
#include <veska/platform_device.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>

struct soc_gpio_expect {
  u32 ngpios;
  bool oe_inverted;
};

inline const soc_gpio_expect &soc_gpio_for_this_soc() {
  // Indexed by SoC type 1-18.
  static const soc_gpio_expect table[19] = {
      {0, false},  {16, false}, {16, false}, {16, false}, {18, false}, {20, false}, {20, false},
      {22, false}, {22, false}, {30, false}, {30, false}, {23, true},  {23, true},  {23, true},
      {18, true},  {24, true},  {24, true},  {23, true},  {23, true},
  };
  return table[ath79_soc_type < 19 ? ath79_soc_type : 0];
}

inline volatile u32 *soc_gpio_reg(u32 off) { return (volatile u32 *)(uintptr_t)(KSEG1ADDR(AR71XX_GPIO_BASE) + off); }

inline int soc_gpio_chip_match(gpiochip *chip, void *) { return chip->label && !strcmp(chip->label, "ath79"); }

struct soc_gpio_holder {
  gpiochip *chip = nullptr;
  platform_device *own = nullptr;
  soc_gpio_holder() {
    chip = gpiochip_find(nullptr, soc_gpio_chip_match);
    if (chip) return;
    static resource res[2];
    res[0] = {AR71XX_GPIO_BASE, AR71XX_GPIO_BASE + 0xff, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr};
    res[1] = {10, 10, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr};
    static ath79_gpio_platform_data pd;
    pd.ngpios = soc_gpio_for_this_soc().ngpios;
    pd.oe_inverted = soc_gpio_for_this_soc().oe_inverted;
    platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "ath79-gpio", .id = -1,
                                 .res = res, .num_res = 2, .data = &pd, .size_data = sizeof pd, .dma_mask = 0};
    platform_device *p = platform_device_register_full(&info);
    if (IS_ERR(p)) return;
    own = p;
    chip = gpiochip_find(nullptr, soc_gpio_chip_match);
  }
  ~soc_gpio_holder() {
    if (own) platform_device_unregister(own);
  }
  soc_gpio_holder(const soc_gpio_holder &) = delete;
  soc_gpio_holder &operator=(const soc_gpio_holder &) = delete;
};
