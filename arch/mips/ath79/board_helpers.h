// Shorthands the board set-ups write their tables with. Most boards wire
// their LEDs active low, so that is the default here; a board whose LEDs
// light on a high line says so at each record.
#pragma once
#include <veska/types.h>
#include <mips/mach-ath79/dev-board.h>

namespace ath79_board {

constexpr led_gpio_desc led(const char *name, unsigned gpio, bool active_low = true) {
  return ath79_gpio_led(name, gpio, active_low);
}
// An LED that is lit from the moment it is registered.
constexpr led_gpio_desc led_on(const char *name, unsigned gpio, bool active_low = true) {
  led_gpio_desc l = ath79_gpio_led(name, gpio, active_low);
  l.default_state = 1;
  return l;
}

}  // namespace ath79_board
