// The 74HC153 dual 4-to-1 multiplexer read as 8 input lines through four
// lines of another controller.
#pragma once
#include <veska/types.h>

struct nxp_74hc153_platform_data {
  unsigned gpio_base;
  unsigned gpio_pin_s0;
  unsigned gpio_pin_s1;
  unsigned gpio_pin_1y;
  unsigned gpio_pin_2y;
};
