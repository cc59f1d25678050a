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

// One external MAC interface of the RTL8367: its delays, its mode (0-7)
// and the abilities it is forced to.
struct rtl8367_extif_config {
  unsigned txdelay;  // first delay, one bit
  unsigned rxdelay;  // second delay, three bits
  unsigned mode;
  struct {
    unsigned force_mode;
    unsigned nway;
    unsigned txpause;
    unsigned rxpause;
    unsigned link;
    unsigned duplex;
    unsigned speed;  // 0: 10, 1: 100, 2: 1000
  } ability;
};

// The RTL8367's board data: the common fields, then its two external
// interfaces (none leaves an interface off).
struct rtl8367_platform_data {
  unsigned gpio_sda;
  unsigned gpio_sck;
  void (*hw_reset)(int active);
  const rtl8367_extif_config *extif0_cfg;
  const rtl8367_extif_config *extif1_cfg;
};

// A register value the RTL8366S gets before its own set-up.
struct rtl8366s_initval {
  unsigned reg;
  u16 val;
};

// The RTL8366S's board data: the common fields, then its initial values.
struct rtl8366s_platform_data {
  unsigned gpio_sda;
  unsigned gpio_sck;
  void (*hw_reset)(int active);
  unsigned num_initvals;
  const rtl8366s_initval *initvals;
};
