// The chip vendor's AR933x reference boards: the built-in switch on both
// MACs, addressed from the words at 0xbfff0000 and 0xbfff0006, and the
// on-SoC radio whose MAC lies inside its own calibration block.
#include <veska/init.h>
#include <veska/kernel.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap121_mac0 = 0xbfff0000, ap121_mac1 = 0xbfff0006;
constexpr u32 ap121_wmac_cal = 0xbfff1000, ap121_wmac_mac = 0xbfff1002;

constexpr led_gpio_desc ap121_leds[] = {led("ap121:green:usb", 1, false), led("ap121:green:wlan", 0, false)};
constexpr polled_button_desc ap121_buttons[] = {key("jumpstart button", 11, kKeyWps),
                                                key("reset button", 12, kKeyRestart)};
constexpr led_gpio_desc ap121_mini_leds[] = {led("ap121:green:wlan", 0, false)};
constexpr polled_button_desc ap121_mini_buttons[] = {key("jumpstart button", 12, kKeyWps),
                                                     key("reset button", 11, kKeyRestart)};

void __init ap121_common_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_wmac((const u8 *)(uintptr_t)ap121_wmac_cal, (const u8 *)(uintptr_t)ap121_wmac_mac);
  ath79_add_mdio_bus(0, 0);
  set_mac(1, ap121_mac1);
  ath79_add_eth_device(1);
  set_mac(0, ap121_mac0);
  ath79_add_eth_device(0);
}

}  // namespace

void __init ap121_setup() {
  ap121_common_setup();
  add_leds(ap121_leds);
  add_buttons(ap121_buttons);
  ath79_add_usb();
}

void __init ap121_mini_setup() {
  ap121_common_setup();
  add_leds(ap121_mini_leds);
  add_buttons(ap121_mini_buttons);
}
