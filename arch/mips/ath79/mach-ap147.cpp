// The chip vendor's QCA9533 reference board with the built-in switch: GE1
// in GMII on the switch, GE0 in MII on the switch's fifth PHY (taken out of
// the switch), both addressed from the word at 0xbfff0000, and the PCIe
// slot beside the on-SoC radio.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap147_mac = 0xbfff0000;
constexpr u32 ap147_wmac_cal = 0xbfff1000;

constexpr led_gpio_desc ap147_leds[] = {
    led("ap147:green:status", 13), led("ap147:green:wlan-2g", 12), led("ap147:green:lan1", 16),
    led("ap147:green:lan2", 15),   led("ap147:green:lan3", 14),    led("ap147:green:lan4", 11),
    led("ap147:green:wan", 4),
};
constexpr polled_button_desc ap147_buttons[] = {key("wps button", 17, kKeyWps)};

}  // namespace

void __init ap147_010_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ap147_leds);
  add_buttons(ap147_buttons);
  ath79_add_usb();
  (void)ath79_add_pci_controller();
  ath79_add_wmac((const u8 *)(uintptr_t)ap147_wmac_cal, nullptr);

  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_mdio_bus(0, 0);

  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  set_mac(1, ap147_mac);
  ath79_add_eth_device(1);

  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  set_mac(0, ap147_mac, 1);
  ath79_add_eth_device(0);

  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x10;
}
