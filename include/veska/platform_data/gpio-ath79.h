// What SoC code tells the "ath79-gpio" driver when there is no device-tree
// node: the line count and whether a set output-enable bit means input.
#pragma once
#include <veska/types.h>

struct ath79_gpio_platform_data {
  u32 ngpios;
  bool oe_inverted;
};
