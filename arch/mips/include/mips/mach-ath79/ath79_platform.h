// Platform data of the SoC devices every board has.
#pragma once
#include <veska/types.h>

// "ath79-gpio": the line count and whether the output-enable register's
// bits mean input when set.
struct ath79_gpio_platform_data {
  u32 ngpios;
  bool oe_inverted;
};

// Registers the device-tree devices, then for boards of the built-in table
// the SoC's GPIO controller, serial port and watchdog, then the board's own.
int ath79_devices_init();
void ath79_add_gpio();
void ath79_add_uart();
void ath79_add_wdt();
void ath79_generic_board_setup();
