// What SoC code tells the "ath79-gpio" driver when there is no device-tree
// node: the line count and whether a set output-enable bit means input.
#pragma once
#include <veska/types.h>

// Registers of the GPIO block, which the SoC code also programs.
constexpr u32 AR71XX_GPIO_REG_OE = 0x00, AR71XX_GPIO_REG_IN = 0x04, AR71XX_GPIO_REG_SET = 0x0c,
              AR71XX_GPIO_REG_CLEAR = 0x10;

struct ath79_gpio_platform_data {
  u32 ngpios;
  bool oe_inverted;
};
