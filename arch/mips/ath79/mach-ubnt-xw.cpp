// Ubiquiti's AR934x XW boards and the UniFi access points: the on-SoC
// radio calibrated from 0xbfff1000 beside a PCIe radio from 0xbfff5000
// (the Rocket M TI has the PCI radio only, from 0xbfff1000), both without
// an address of their own; MAC 0 stored at 0xbfff0000. The UniFi AP Pro
// and UniFi-AC-PRO put an AR8327 at address 0 of MDIO bus 0.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/phy-at803x.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ubnt_mac0 = 0xbfff0000, ubnt_mac1 = 0xbfff0006;
constexpr u32 ubnt_wmac_cal = 0xbfff1000, ubnt_pci_wmac_cal = 0xbfff5000;

constexpr polled_button_desc reset_on_gpio2[] = {key("reset", 2, kKeyRestart)};
constexpr polled_button_desc reset_on_gpio12[] = {key("reset", 12, kKeyRestart)};
constexpr polled_button_desc reset_on_gpio17[] = {key("reset", 17, kKeyRestart)};

// Both radios from flash, neither with an address of its own.
void add_radios() {
  ath79_add_wmac((const u8 *)(uintptr_t)ubnt_wmac_cal, nullptr);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)ubnt_pci_wmac_cal, nullptr);
}

constexpr led_gpio_desc ubnt_dome_leds_7[] = {led("ubnt:white:dome", 7, false),
                                              led("ubnt:blue:dome", 8, false)};
constexpr led_gpio_desc uap_pro_leds[] = {led("ubnt:white:dome", 12, false),
                                          led("ubnt:blue:dome", 13, false)};
constexpr led_gpio_desc ubnt_xw_leds[] = {led("ubnt:red:link1", 11, true), led("ubnt:orange:link2", 16, true),
                                          led("ubnt:green:link3", 13, true),
                                          led("ubnt:green:link4", 14, true)};
constexpr led_gpio_desc ubnt_agwp_leds[] = {led("ubnt:blue:wlan", 13, false),
                                            led("ubnt:white:status", 17, false)};
constexpr led_gpio_desc ubnt_rm_ti_leds[] = {
    led("ubnt:green:link1", 16, true),  led("ubnt:green:link2", 17, true),
    led("ubnt:green:link3", 18, true),  led("ubnt:green:link4", 19, false),
    led("ubnt:green:link5", 20, false), led("ubnt:green:link6", 21, false),
};

// Pad 0 in SGMII with its delay (UniFi-AC-PRO) or in RGMII with both clock
// delays (UniFi AP Pro), its CPU port forced.
constexpr ar8327_pad_cfg ubnt_sgmii_pad0 = ath79_ar8327_sgmii_pad(true, false);
constexpr ar8327_pad_cfg ubnt_rgmii_pad0 = ath79_ar8327_rgmii_pad();
const ar8327_platform_data ubnt_uf_ac_pro_ar8327_data = ath79_ar8327_data(&ubnt_sgmii_pad0, nullptr, nullptr);
const ar8327_platform_data uap_pro_ar8327_data = ath79_ar8327_data(&ubnt_rgmii_pad0, nullptr, nullptr);
const mdio_board_info ubnt_uf_ac_pro_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &ubnt_uf_ac_pro_ar8327_data}};
const mdio_board_info uap_pro_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &uap_pro_ar8327_data}};

// The PHYs' board data: option words for their driver.
const at803x_platform_data ubnt_loco_xw_phy_data = {.flags = 0x08000000, .reset_gpio = 0};
const at803x_platform_data ubnt_rm_ti_phy_data = {.flags = 0xe0000000, .reset_gpio = 0};
const mdio_board_info ubnt_loco_xw_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 1, .platform_data = &ubnt_loco_xw_phy_data}};
const mdio_board_info ubnt_rm_ti_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 4, .platform_data = &ubnt_rm_ti_phy_data}};

// Flash, LEDs, button and radios of the XW boards; MAC 0 is prepared in
// MII on MDIO bus 0 for the calling set-up to register.
void __init ubnt_xw_common_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ubnt_xw_leds);
  add_buttons(reset_on_gpio12);
  add_radios();
  ath79_gmac_setup_ar934x(0x12);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  set_mac(0, ubnt_mac0);
}

}  // namespace

void __init ubnt_uf_ac_lite_setup() {
  ath79_add_spi_flash(&mx25l12805d_flash_data);
  ath79_add_mdio_bus(0, 0xffffffef);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_10 = 0x1313;
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
  add_radios();
  add_leds(ubnt_dome_leds_7);
  add_buttons(reset_on_gpio2);
}

void __init ubnt_uf_ac_pro_setup() {
  ath79_add_spi_flash(&mx25l12805d_flash_data);
  (void)mdio_board_info_register(ubnt_uf_ac_pro_mdio_info, ARRAY_SIZE(ubnt_uf_ac_pro_mdio_info));
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
  ath79_add_usb();
  add_radios();
  add_leds(ubnt_dome_leds_7);
  add_buttons(reset_on_gpio2);
}

void __init uap_pro_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(uap_pro_leds);
  add_buttons(reset_on_gpio17);
  add_radios();
  ath79_add_mdio_bus(0, 0);
  (void)mdio_board_info_register(uap_pro_mdio_info, ARRAY_SIZE(uap_pro_mdio_info));
  ath79_gmac_setup_ar934x(0x1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
}

void __init ubnt_nm_xw_setup() {
  ubnt_xw_common_setup();
  ath79_add_mdio_bus(0, 0xffffffdc);
  ath79_eth0_data.phy_mask = 0x23;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_add_eth_device(0);
}

void __init ubnt_loco_xw_setup() {
  ubnt_xw_common_setup();
  (void)mdio_board_info_register(ubnt_loco_xw_mdio_info, ARRAY_SIZE(ubnt_loco_xw_mdio_info));
  ath79_add_mdio_bus(0, 0xfffffffd);
  ath79_eth0_data.phy_mask = 0x2;
  ath79_add_eth_device(0);
}

void __init ubnt_rm_xw_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ubnt_xw_leds);
  add_buttons(reset_on_gpio12);
  add_radios();
  ath79_gmac_setup_ar934x(0x1);
  ath79_add_mdio_bus(0, 0xffffffef);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
}

void __init ubnt_agwp_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ubnt_agwp_leds);
  add_buttons(reset_on_gpio12);
  add_radios();
  ath79_gmac_setup_ar934x(0x40);
  ath79_add_mdio_bus(1, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  set_mac(1, ubnt_mac0);
  ath79_add_eth_device(1);
}

void __init ubnt_rm_ti_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(ubnt_rm_ti_leds);
  add_buttons(reset_on_gpio12);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)ubnt_wmac_cal, nullptr);
  ath79_gmac_setup_ar934x(0x1);
  ath79_gmac_setup_field_pair(3, 3);
  (void)mdio_board_info_register(ubnt_rm_ti_mdio_info, ARRAY_SIZE(ubnt_rm_ti_mdio_info));
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_10 = 0x1313;
  ath79_eth0_pll_data.pll_1000 = 0x02000000;
  set_mac(0, ubnt_mac0);
  ath79_add_eth_device(0);
  ath79_add_mdio_bus(1, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.phy_mask = 0x8;
  ath79_eth1_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(1, ubnt_mac1);
  ath79_add_eth_device(1);
}
