// Platform data of the SoC devices every board has.
#pragma once
#include <veska/platform_data/gpio-ath79.h>
#include <veska/types.h>

// Registers the device-tree devices, then for boards of the built-in table
// the SoC's GPIO controller, serial port and watchdog, then the board's own.
int ath79_devices_init();
void ath79_add_gpio();
void ath79_add_uart();
void ath79_add_wdt();
void ath79_generic_board_setup();
