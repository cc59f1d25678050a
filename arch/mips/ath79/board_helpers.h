// Shorthands the board set-ups write their tables with. Most boards wire
// their LEDs and buttons active low, so that is the default here; a board
// whose lines are active high says so at each record.
#pragma once
#include <veska/types.h>
#include <mips/mach-ath79/dev-board.h>

namespace ath79_board {

// The input codes the boards' buttons and switches report.
constexpr u32 kKeyPower = 116, kKeyRfkill = 247, kKeyButton0 = 256, kKeyButton1 = 257, kKeyButton2 = 258,
              kKeyButton3 = 259, kKeyButton4 = 260, kKeyButton5 = 261, kKeyButton6 = 262, kKeyButton7 = 263,
              kKeyButton8 = 264, kKeyFunction = 373, kKeyRestart = 408, kKeyWps = 529;
// The debounce time of the boards' buttons.
constexpr int kDebounceMs = 60;

constexpr led_gpio_desc led(const char *name, unsigned gpio, bool active_low = true) {
  return ath79_gpio_led(name, gpio, active_low);
}
// An LED that is lit from the moment it is registered.
constexpr led_gpio_desc led_on(const char *name, unsigned gpio, bool active_low = true) {
  led_gpio_desc l = ath79_gpio_led(name, gpio, active_low);
  l.default_state = 1;
  return l;
}

constexpr polled_button_desc key(const char *desc, int gpio, u32 code, bool active_low = true) {
  return ath79_polled_key(desc, gpio, code, kDebounceMs, active_low);
}
// A slide switch: it reports switch events, and its line is high when on.
constexpr polled_button_desc slide(const char *desc, int gpio, u32 code, bool active_low = false) {
  return ath79_polled_switch(desc, gpio, code, kDebounceMs, active_low);
}

}  // namespace ath79_board
