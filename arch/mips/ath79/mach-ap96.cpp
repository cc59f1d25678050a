// The chip vendor's AR7161 board with two PCI radios: eth0 over the four
// PHYs at MDIO addresses 0-3 and eth1 on the PHY at address 4, both in
// RGMII and addressed from the word at 0xbfff0000, and the radios in slots
// 17 and 18, each calibrated from its own flash block, which also holds its
// MAC address.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap96_mac = 0xbfff0000;
constexpr u32 ap96_wmac0_cal = 0xbfff1000, ap96_wmac0_mac = 0xbfff120c;
constexpr u32 ap96_wmac1_cal = 0xbfff5000, ap96_wmac1_mac = 0xbfff520c;

constexpr led_gpio_desc ap96_leds[] = {
    led("ap96:green:led2", 2), led("ap96:green:led3", 1),  led("ap96:orange:led4", 6),
    led("ap96:green:led5", 5), led("ap96:green:led12", 0), led("ap96:green:wps", 4),
};
constexpr polled_button_desc ap96_buttons[] = {key("reset", 3, kKeyRestart), key("wps", 8, kKeyWps)};

}  // namespace

void __init ap96_setup() {
  ath79_add_mdio_bus(0, 0xffffffe0);

  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0xf;
  ath79_eth0_data.speed = SPEED_1000;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  set_mac(0, ap96_mac);
  ath79_add_eth_device(0);

  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth1_data.phy_mask = 0x10;
  ath79_eth1_pll_data.pll_1000 = 0x1f000000;
  set_mac(1, ap96_mac, 1);
  ath79_add_eth_device(1);

  ath79_add_usb();
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ap96_leds);
  add_buttons(ap96_buttons);
  ath79_add_pci_wmac_pair((const u8 *)(uintptr_t)ap96_wmac0_cal, (const u8 *)(uintptr_t)ap96_wmac0_mac,
                          (const u8 *)(uintptr_t)ap96_wmac1_cal, (const u8 *)(uintptr_t)ap96_wmac1_mac);
}
