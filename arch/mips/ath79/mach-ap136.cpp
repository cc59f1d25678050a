// The chip vendor's QCA9558 reference boards AP135-020, AP136-010 and
// AP136-020: an AR8327 at address 0 of MDIO bus 0 on both MACs (GE0 in
// RGMII, GE1 in SGMII), the NAND controller beside the NOR flash, the
// on-SoC radio and a PCIe radio or slot. The boards differ in which switch
// pad faces which MAC and in GE0's PLL word at 1000 Mbit/s.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap136_mac = 0xbfff0000, ap136_wmac_cal = 0xbfff1000, ap136_pci_wmac_cal = 0xbfff5000;

// The LED table is the AP136's; the AP135-020 renames its entries before it
// is registered, so it is writable start-up data.
led_gpio_desc ap136_leds[] = {
    led("ap136:green:status", 19), led("ap136:red:status", 14),  led("ap136:green:wps", 20),
    led("ap136:red:wps", 15),      led("ap136:red:wlan-2g", 13), led("ap136:red:usb", 4),
};
constexpr const char *ap135_led_names[ARRAY_SIZE(ap136_leds)] = {"ap135:green:status", "ap135:red:status",
                                                                 "ap135:green:wps",    "ap135:red:wps",
                                                                 "ap135:red:wlan-2g",  "ap135:red:usb"};
constexpr polled_button_desc ap136_buttons[] = {key("WPS button", 16, kKeyWps),
                                                key("RFKILL button", 21, kKeyRfkill)};

// The pad records each board fills before the shared set-up registers the
// switch's board data.
ar8327_pad_cfg ap136_ar8327_pad0, ap136_ar8327_pad6;

const ar8327_platform_data ap136_ar8327_data =
    ath79_ar8327_data(&ap136_ar8327_pad0, &ap136_ar8327_pad6, nullptr);
const mdio_board_info ap136_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &ap136_ar8327_data}};

void __init ap136_common_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ap136_leds);
  add_buttons(ap136_buttons);
  ath79_add_usb();
  (void)ath79_add_nand_controller();
  ath79_add_wmac((const u8 *)(uintptr_t)ap136_wmac_cal, nullptr);

  ath79_gmac_setup_qca955x(0x1);
  ath79_add_mdio_bus(0, 0);
  (void)mdio_board_info_register(ap136_mdio_info, ARRAY_SIZE(ap136_mdio_info));

  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  set_mac(0, ap136_mac);
  ath79_add_eth_device(0);

  // No address of its own: the port gets a random one.
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_add_eth_device(1);
}

// Pad 6 to GE0 in RGMII, pad 0 to GE1 in SGMII. The PLL words set after
// the shared set-up still reach the ports: they are read at each link
// change.
void __init ap136_020_common_setup() {
  ap136_ar8327_pad6 = ath79_ar8327_rgmii_pad();
  ap136_ar8327_pad0 = ath79_ar8327_sgmii_pad(true, false);
  ap136_common_setup();
  ath79_eth0_pll_data.pll_1000 = 0x56000000;
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
}

}  // namespace

void __init ap136_010_setup() {
  ap136_ar8327_pad6 = ath79_ar8327_sgmii_pad(false, true);
  ap136_ar8327_pad0 = ath79_ar8327_rgmii_pad();
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
  ath79_eth0_pll_data.pll_1000 = 0xa6000000;
  ap136_common_setup();
  ath79_add_pci_wmac((const u8 *)(uintptr_t)ap136_pci_wmac_cal, nullptr);
}

void __init ap136_020_setup() {
  ap136_020_common_setup();
  ath79_add_pci_wmac((const u8 *)(uintptr_t)ap136_pci_wmac_cal, nullptr);
}

void __init ap135_020_setup() {
  for (size_t i = 0; i < ARRAY_SIZE(ap136_leds); i++) ap136_leds[i].name = ap135_led_names[i];
  ap136_020_common_setup();
  (void)ath79_add_pci_controller();
}
