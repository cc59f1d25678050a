// The chip vendor's AR9344 reference board with the built-in switch: GE1
// in GMII on the switch, GE0 in MII on the switch's fifth PHY (taken out of
// the switch), the LAN LED pins routed to the switch's LED signals, and the
// on-SoC radio driving its LED on GPIO 12.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap143_mac0 = 0xbfff0000, ap143_mac1 = 0xbfff0006;
constexpr u32 ap143_wmac_cal = 0xbfff1000;
constexpr unsigned ap143_wmac_led = 12;

constexpr led_gpio_desc ap143_leds[] = {led("ap143:green:status", 13), led("ap143:green:wlan", 12)};
constexpr polled_button_desc ap143_buttons[] = {key("WPS button", 17, kKeyWps)};

// The pins that show the switch's port LEDs and the signal each carries.
struct pin_function {
  unsigned gpio;
  u32 function;
};
constexpr pin_function ap143_led_pins[] = {{4, 45}, {16, 41}, {15, 42}, {14, 43}, {11, 44}};

}  // namespace

void __init ap143_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  for (const pin_function &p : ap143_led_pins) ath79_gpio_set_direction_bit(p.gpio, true);
  for (const pin_function &p : ap143_led_pins) ath79_gpio_set_output_function(p.gpio, p.function);

  add_leds(ap143_leds);
  add_buttons(ap143_buttons);
  ath79_add_usb();

  ath79_wmac_set_led_gpio(ap143_wmac_led);
  ath79_add_wmac((const u8 *)(uintptr_t)ap143_wmac_cal, nullptr);

  ath79_add_mdio_bus(0, 0);
  ath79_add_mdio_bus(1, 0);

  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  set_mac(0, ap143_mac0);
  ath79_add_eth_device(0);

  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  set_mac(1, ap143_mac1);
  ath79_add_eth_device(1);

  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x10;
}
