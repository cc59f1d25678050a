// Board data of the Realtek switches managed over two GPIO lines: the data
// and clock lines and the board's hook that drives the chip's reset pin.
#pragma once
#include <veska/types.h>

struct rtl8366_platform_data {
  unsigned gpio_sda;
  unsigned gpio_sck;
  void (*hw_reset)(int active);  // 1 asserts the reset, 0 releases it
};

enum rtl8366_type { RTL8366_TYPE_UNKNOWN = 0, RTL8366_TYPE_S = 1, RTL8366_TYPE_RB = 2 };

// Which RTL8366 variant answers on the board's two lines (SDA, SCK).
int rtl8366_detect_chip_type(const unsigned *gpios);
