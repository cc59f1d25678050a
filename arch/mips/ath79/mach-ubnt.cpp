// Ubiquiti boards of the first generation: the RouterStation family on the
// AR7161, addressed from the boot loader's "ethaddr" with the PCI host; the
// M-series boards with one PCI radio calibrated from 0xbfff1000 and their
// MACs stored at 0xbfff0000 and 0xbfff0006; and the AirGateway with the
// on-SoC radio.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ubnt_mac0 = 0xbfff0000, ubnt_mac1 = 0xbfff0006, ubnt_cal = 0xbfff1000;
// The byte of PCI radio 0's record the Outdoor+ sets before the radio is
// registered: the radio driver reads it as a board option.
constexpr size_t kUopRadioOptionByte = 4172;

constexpr polled_button_desc ubnt_reset_button[] = {key("reset", 12, kKeyRestart)};

void add_pci_radio() { ath79_add_pci_wmac((const u8 *)(uintptr_t)ubnt_cal, nullptr); }

// ---- the RouterStation family ----------------------------------------------

constexpr polled_button_desc ubnt_rs_buttons[] = {key("sw4", 8, kKeyRestart)};
constexpr led_gpio_desc ubnt_rs_leds[] = {led("ubnt:green:rf", 2, false)};
constexpr led_gpio_desc ubnt_ls_sr71_leds[] = {
    led("ubnt:green:d22", 5, false), led("ubnt:green:d23", 4, false), led("ubnt:green:d24", 2, false),
    led("ubnt:red:d25", 0, false),   led("ubnt:red:d26", 1, false),   led("ubnt:green:d27", 6, false),
    led("ubnt:green:d28", 7, false),
};

void __init ubnt_rs_common_setup() {
  ath79_add_spi_flash(&redboot_flash_data);
  add_buttons(ubnt_rs_buttons);
  (void)ath79_add_pci_controller();
}

// ---- the M series ------------------------------------------------------------

constexpr led_gpio_desc ubnt_bm_leds[] = {led("ubnt:red:link1", 0, false), led("ubnt:orange:link2", 1, false),
                                          led("ubnt:green:link3", 11, false),
                                          led("ubnt:green:link4", 7, false)};
constexpr led_gpio_desc ubnt_uf_leds[] = {led("ubnt:orange:dome", 1, false),
                                          led("ubnt:green:dome", 0, false)};
constexpr led_gpio_desc ubnt_u20_leds[] = {led("ubnt:orange:front", 1, false),
                                           led("ubnt:green:front", 0, false)};
constexpr led_gpio_desc ubnt_uop_leds[] = {led("ubnt:white:front", 1, false),
                                           led("ubnt:blue:front", 0, false)};
constexpr led_gpio_desc ubnt_ar_leds[] = {led("ubnt:green:globe", 0, true),
                                          led_on("ubnt:green:power", 11, true)};
constexpr led_gpio_desc ubnt_agw_leds[] = {led("ubnt:blue:wlan", 0, false),
                                           led("ubnt:white:status", 1, false)};

// Both ports at their stored addresses on the bus's first five PHYs.
void __init ubnt_two_ports() {
  ath79_add_mdio_bus(0, 0xffffffe0);
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
  set_mac(1, ubnt_mac1);
  ath79_add_eth_device(1);
}

}  // namespace

void __init ubnt_rs_setup() {
  ubnt_rs_common_setup();
  ath79_add_mdio_bus(0, 0xffe0ffff);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x100000;
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth1_data.speed = SPEED_100;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_mac_local(ath79_eth1_data.mac_addr, ath79_cmdline_mac);
  ath79_add_eth_device(1);
  ath79_add_usb();
  add_leds(ubnt_rs_leds);
}

void __init ubnt_rspro_setup() {
  ubnt_rs_common_setup();
  ath79_add_mdio_bus(0, 0xffffffe0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth1_data.phy_mask = 0xf;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_mac_local(ath79_eth1_data.mac_addr, ath79_cmdline_mac);
  ath79_add_eth_device(1);
  ath79_add_usb();
  add_leds(ubnt_rs_leds);
}

void __init ubnt_lsx_setup() { ubnt_rs_common_setup(); }

void __init ubnt_ls_sr71_setup() {
  ubnt_rs_common_setup();
  ath79_add_mdio_bus(0, 0xfffffffd);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x2;
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_add_eth_device(0);
  add_leds(ubnt_ls_sr71_leds);
}

// Bullet M and the XM board; first in the Nanostation M and Rocket M. The
// second port's address is prepared for a set-up that registers it.
void __init ubnt_bm_setup() {
  add_leds(ubnt_bm_leds);
  add_buttons(ubnt_reset_button);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_pci_radio();
  ath79_add_mdio_bus(0, 0xffffffef);
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
  set_mac(1, ubnt_mac1);
}

void __init ubnt_nm_setup() {
  ubnt_bm_setup();
  ath79_add_eth_device(1);
}

void __init ubnt_rm_setup() {
  ubnt_bm_setup();
  ath79_add_usb();
}

void __init ubnt_uf_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_mdio_bus(0, 0xffffffef);
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
  add_pci_radio();
  add_leds(ubnt_uf_leds);
  add_buttons(ubnt_reset_button);
}

void __init ubnt_u20_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ubnt_two_ports();
  add_pci_radio();
  add_leds(ubnt_u20_leds);
  add_buttons(ubnt_reset_button);
}

void __init ubnt_ar_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_mdio_bus(0, 0xffffffef);
  ath79_mac_local(ath79_eth1_data.mac_addr, (const u8 *)(uintptr_t)ubnt_mac0);
  ath79_add_eth_device(1);
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
  ath79_add_usb();
  add_pci_radio();
  add_leds(ubnt_ar_leds);
  add_buttons(ubnt_reset_button);
}

void __init ubnt_uop_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ubnt_two_ports();
  ((u8 *)ath79_pci_wmac_get_pdata(0))[kUopRadioOptionByte] = 1;
  add_pci_radio();
  add_leds(ubnt_uop_leds);
  add_buttons(ubnt_reset_button);
}

void __init ubnt_agw_setup() {
  ath79_gpio_func_update(0, 0xf8);
  volatile u32 *strap = (volatile u32 *)(uintptr_t)(ath79_reset_base + 0xac);
  *strap = *strap | 0x40000;
  (void)*strap;
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ubnt_agw_leds);
  add_buttons(ubnt_reset_button);
  ath79_add_mdio_bus(0, 0);
  set_mac(1, ubnt_mac0);
  ath79_add_eth_device(1);
  set_mac(0, ubnt_mac1);
  ath79_add_eth_device(0);
  ath79_add_wmac((const u8 *)(uintptr_t)ubnt_cal, nullptr);
}
