// The chip vendor's QCA9563 reference board: an AR8327 at address 0 of
// MDIO bus 0 on GE0 (SGMII), the on-SoC radio and the PCIe slot. MDIO bus
// 0 is registered as it stands, without the bus set-up.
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

constexpr u32 ap152_mac = 0xbfff0000, ap152_wmac_cal = 0xbfff1000;

constexpr led_gpio_desc ap152_leds[] = {led("ap152:green:usb0", 7), led("ap152:green:usb1", 8)};
constexpr polled_button_desc ap152_buttons[] = {key("WPS button", 1, kKeyWps),
                                                key("Reset button", 2, kKeyRestart)};

constexpr ar8327_pad_cfg ap152_ar8327_pad0 = ath79_ar8327_sgmii_pad(true, false);
const ar8327_platform_data ap152_ar8327_data = ath79_ar8327_data(&ap152_ar8327_pad0, nullptr, nullptr);
const mdio_board_info ap152_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &ap152_ar8327_data}};

}  // namespace

void __init ap152_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ap152_leds);
  add_buttons(ap152_buttons);
  ath79_add_usb();
  // MDIO bus 0 without the bus set-up: its record stays all zero.
  if (platform_device_register(&ath79_mdio0_device)) pr_err("ar71xx: cannot register MDIO bus 0\n");
  (void)mdio_board_info_register(ap152_mdio_info, ARRAY_SIZE(ap152_mdio_info));
  ath79_add_wmac((const u8 *)(uintptr_t)ap152_wmac_cal, nullptr);
  (void)ath79_add_pci_controller();

  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.speed = SPEED_1000;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  set_mac(0, ap152_mac);
  ath79_add_eth_device(0);
}
