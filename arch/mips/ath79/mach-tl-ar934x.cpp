// TP-LINK boards built on the AR934x-type GMAC configuration: their LEDs,
// buttons, flash, GPIO preparation, USB, radios (the PCI ones included),
// Ethernet ports, MDIO buses and the AR8327 switch records of the MDIO
// board information.
//
// Flash addresses are read in the uncached window of the boot flash: the
// MAC base at 0xbf01fc00 (or 0xbf830008, 0xbf030008) and the radios'
// calibration at 0xbfff1000 and 0xbfff5000.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mdio-bitbang.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/ath79_platform.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 tl_mac_base = 0xbf01fc00, tl_cpe_mac_base = 0xbf830008, eap120_mac_base = 0xbf030008;
constexpr u32 tl_wmac_cal = 0xbfff1000, tl_pci_wmac_cal = 0xbfff5000;

// The on-SoC radio with a MAC derived from `base` (offset k).
void add_wmac(u32 cal, u32 base, int k) {
  u8 mac[6];
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)base, k);
  ath79_add_wmac((const u8 *)(uintptr_t)cal, mac);
}

// The PCI radio in slot 0 with a MAC derived from `base` (offset k).
void add_pci_wmac(u32 cal, u32 base, int k) {
  u8 mac[6];
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)base, k);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)cal, mac);
}

void tl_gpio_prepare() { ath79_gpio_func_update(0x2, 0x40); }

// One MAC: interface mode, PHY mask (0: none given), the MDIO bus device
// (none: the default one), and its address from `base` plus `k`.
void add_eth(int id, int mode, u32 phy_mask, platform_device *mdio, u32 base, int k) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  pd->phy_if_mode = mode;
  if (phy_mask) pd->phy_mask = phy_mask;
  if (mdio) pd->mii_bus_dev = &mdio->dev;
  ath79_mac_with_offset(pd->mac_addr, (const u8 *)(uintptr_t)base, k);
  ath79_add_eth_device(id);
}

// The built-in switch record: the PHY-4 flag and the PHYs the poll ignores.
void switch_data(u8 poll_mask) {
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = poll_mask;
}

// ---- the CPE and WBS outdoor boards ---------------------------------------

constexpr polled_button_desc tl_cpe_buttons[] = {key("Reset button", 4, kKeyRestart)};

void __init tl_cpe_common_setup() {
  tl_gpio_prepare();
  add_buttons(1, tl_cpe_buttons);
  ath79_wmac_set_ext_lna_gpio(0, 18);
  ath79_wmac_set_ext_lna_gpio(1, 19);
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_mdio_bus(1, 0);
  add_eth(1, PHY_INTERFACE_MODE_GMII, 0, nullptr, tl_cpe_mac_base, 0);
}

constexpr led_gpio_desc wbs510_leds[] = {
    led("tp-link:green:lan0", 11),  led("tp-link:green:lan1", 12),  led("tp-link:green:link1", 13),
    led("tp-link:green:link2", 14), led("tp-link:green:link3", 15), led("tp-link:green:link4", 2),
};
constexpr led_gpio_desc cpe510_leds[] = {
    led("tp-link:green:lan0", 11),  led("tp-link:green:lan1", 12),  led("tp-link:green:link1", 13),
    led("tp-link:green:link2", 14), led("tp-link:green:link3", 15), led("tp-link:green:link4", 16),
};

}  // namespace

void __init wbs510_setup() {
  add_leds(wbs510_leds);
  tl_cpe_common_setup();
  add_wmac(tl_wmac_cal, tl_cpe_mac_base, 0);
}

void __init cpe510_setup() {
  add_leds(cpe510_leds);
  tl_cpe_common_setup();
  add_wmac(tl_wmac_cal, tl_cpe_mac_base, 0);
}

void __init cpe210_setup() { cpe510_setup(); }

namespace {

constexpr led_gpio_desc eap120_leds[] = {
    led("eap120:red:system", 12), led("eap120:yellow:system", 13), led("eap120:green:system", 15)};
constexpr polled_button_desc eap120_buttons[] = {key("Reset button", 4, kKeyRestart)};
mdio_gpio_platform_data eap120_mdio_gpio_data;
platform_device eap120_mdio_gpio_device;

}  // namespace

void __init eap120_setup() {
  add_leds(eap120_leds);
  add_buttons(1, eap120_buttons);
  ath79_add_spi_flash(&m25p80_flash_data);
  eap120_mdio_gpio_data.mdc = 17;
  eap120_mdio_gpio_data.mdio = 16;
  eap120_mdio_gpio_data.phy_mask = 0xffffffef;
  eap120_mdio_gpio_device.name = "mdio-gpio";
  eap120_mdio_gpio_device.id = 0;
  eap120_mdio_gpio_device.dev.platform_data = &eap120_mdio_gpio_data;
  (void)platform_device_register(&eap120_mdio_gpio_device);
  ath79_gmac_setup_ar934x(0x1);
  ath79_eth0_pll_data = {0x1313, 0x101, 0xe000000};
  add_eth(0, PHY_INTERFACE_MODE_RGMII, 0x10, &eap120_mdio_gpio_device, eap120_mac_base, 0);
  add_wmac(tl_wmac_cal, eap120_mac_base, 0);
}

// ---- range extenders and access points -------------------------------------

namespace {

constexpr led_gpio_desc tl_wa830re_v2_leds[] = {
    led("tp-link:green:qss", 15), led("tp-link:green:system", 14), led("tp-link:green:lan", 18)};
constexpr polled_button_desc tl_wa830re_v2_buttons[] = {key("Reset button", 17, kKeyRestart),
                                                        slide("RFKILL switch", 16, kKeyRfkill)};

void __init tl_wa750re_common_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_gmac_setup_ar934x(0x80);
  ath79_add_mdio_bus(1, 0);
  add_eth(0, PHY_INTERFACE_MODE_MII, 0x1, &ath79_mdio1_device, tl_mac_base, 0);
  add_wmac(tl_wmac_cal, tl_mac_base, 0);
}

constexpr led_gpio_desc tl_wa750re_leds[] = {
    led("tp-link:orange:lan", 20),     led("tp-link:orange:wlan", 13),    led("tp-link:orange:re", 15),
    led("tp-link:orange:signal1", 0),  led("tp-link:orange:signal2", 1),  led("tp-link:orange:signal3", 2),
    led("tp-link:orange:signal4", 3),  led("tp-link:orange:signal5", 4),
};
constexpr polled_button_desc tl_wa750re_buttons[] = {key("Reset button", 17, kKeyRestart),
                                                     key("WPS", 16, kKeyWps)};
constexpr led_gpio_desc tl_wa801nd_v2_leds[] = {led("tp-link:green:lan", 18), led("tp-link:green:wlan", 13),
                                                led("tp-link:green:qss", 15), led("tp-link:green:system", 14)};
constexpr led_gpio_desc tl_wa850re_leds[] = {
    led("tp-link:blue:lan", 20),    led("tp-link:blue:wlan", 13),   led("tp-link:blue:re", 15),
    led("tp-link:blue:signal1", 0), led("tp-link:blue:signal2", 1), led("tp-link:blue:signal3", 2),
    led("tp-link:blue:signal4", 3), led("tp-link:blue:signal5", 4),
};
constexpr led_gpio_desc tl_wa860re_leds[] = {led("tp-link:green:lan", 20), led("tp-link:green:power", 14),
                                             led("tp-link:orange:power", 12), led("tp-link:green:wlan", 2),
                                             led("tp-link:orange:wlan", 0)};
constexpr polled_button_desc tl_wa860re_buttons[] = {key("Reset button", 17, kKeyRestart),
                                                     key("WPS", 16, kKeyWps), key("ONOFF", 11, kKeyButton1)};
constexpr led_gpio_desc tl_wa901nd_v3_leds[] = {led("tp-link:green:lan", 18), led("tp-link:green:wlan", 13),
                                                led("tp-link:green:qss", 15), led("tp-link:green:system", 14)};
constexpr polled_button_desc tl_wa901nd_v3_buttons[] = {key("Reset button", 17, kKeyRestart)};

}  // namespace

void __init tl_wa830re_v2_setup() {
  tl_gpio_prepare();
  ath79_gpio_set_output_function(4, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_gmac_setup_ar934x(0x80);
  ath79_add_mdio_bus(1, 0);
  add_eth(0, PHY_INTERFACE_MODE_MII, 0x1, &ath79_mdio1_device, tl_mac_base, 0);
  add_wmac(tl_wmac_cal, tl_mac_base, 0);
  add_leds(tl_wa830re_v2_leds);
  add_buttons(1, tl_wa830re_v2_buttons);
  switch_data(0x1);
}

void __init tl_wa750re_setup() {
  tl_wa750re_common_setup();
  add_leds(tl_wa750re_leds);
  add_buttons(-1, tl_wa750re_buttons);
}

void __init tl_wa801nd_v2_setup() {
  tl_wa750re_common_setup();
  add_leds(tl_wa801nd_v2_leds);
  add_buttons(-1, tl_wa750re_buttons);
}

void __init tl_wa850re_setup() {
  tl_wa750re_common_setup();
  add_leds(tl_wa850re_leds);
  add_buttons(-1, tl_wa750re_buttons);
}

void __init tl_wa860re_setup() {
  tl_wa750re_common_setup();
  add_leds(tl_wa860re_leds);
  add_buttons(-1, tl_wa860re_buttons);
}

void __init tl_wa901nd_v3_setup() {
  tl_wa750re_common_setup();
  add_leds(tl_wa901nd_v3_leds);
  add_buttons(-1, tl_wa901nd_v3_buttons);
}

// ---- dual-band routers ----------------------------------------------------------

namespace {

constexpr led_gpio_desc tl_wdr3320_v2_leds[] = {led("tp-link:green:qss", 15), led("tp-link:green:system", 14),
                                                led("tp-link:green:wlan5g", 12)};
constexpr polled_button_desc tl_wdr3320_v2_buttons[] = {key("reset", 16, kKeyRestart)};
constexpr led_gpio_desc tl_wdr3500_leds[] = {led("tp-link:green:qss", 15), led("tp-link:green:system", 14),
                                             led("tp-link:green:usb", 11), led("tp-link:green:wlan2g", 13)};
constexpr polled_button_desc tl_wdr3500_buttons[] = {key("QSS button", 16, kKeyWps),
                                                     slide("RFKILL switch", 17, kKeyRfkill)};
constexpr led_gpio_desc tl_wdr4300_leds[] = {led("tp-link:blue:qss", 15), led("tp-link:blue:system", 14),
                                             led("tp-link:green:usb1", 11), led("tp-link:green:usb2", 12),
                                             led("tp-link:blue:wlan2g", 13)};
constexpr polled_button_desc tl_wdr4300_buttons[] = {key("QSS button", 16, kKeyWps),
                                                     slide("RFKILL switch", 17, kKeyRfkill, true)};
constexpr led_gpio_desc tl_wr1041n_v2_leds[] = {led("tp-link:green:system", 12), led("tp-link:green:wps", 13),
                                                led("tp-link:green:wlan", 11)};
constexpr polled_button_desc tl_wr1041n_v2_buttons[] = {key("reset", 14, kKeyRestart)};

}  // namespace

void __init tl_wdr3320_v2_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_wdr3320_v2_leds);
  add_buttons(-1, tl_wdr3320_v2_buttons);
  add_wmac(tl_wmac_cal, tl_mac_base, 0);
  ath79_pci_wmac_set_led_gpio(0, 0);
  ath79_gmac_setup_ar934x(0x40);
  ath79_add_mdio_bus(1, 0);
  add_eth(1, PHY_INTERFACE_MODE_GMII, 0, nullptr, tl_mac_base, 0);
  add_eth(0, PHY_INTERFACE_MODE_MII, 0x10, &ath79_mdio1_device, tl_mac_base, 1);
  add_pci_wmac(tl_pci_wmac_cal, tl_mac_base, -1);
  ath79_add_usb();
  ath79_gpio_set_output_function(18, 41);
  ath79_gpio_set_output_function(20, 42);
  ath79_gpio_set_output_function(21, 43);
  ath79_gpio_set_output_function(22, 44);
  ath79_gpio_set_output_function(4, 45);
  switch_data(0x10);
}

void __init tl_wdr3500_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_wdr3500_leds);
  add_buttons(-1, tl_wdr3500_buttons);
  add_wmac(tl_wmac_cal, tl_mac_base, 0);
  ath79_pci_wmac_set_led_gpio(0, 0);
  ath79_gmac_setup_ar934x(0x40);
  ath79_add_mdio_bus(1, 0);
  add_eth(1, PHY_INTERFACE_MODE_GMII, 0, nullptr, tl_mac_base, -1);
  add_eth(0, PHY_INTERFACE_MODE_MII, 0x10, &ath79_mdio1_device, tl_mac_base, 2);
  add_pci_wmac(tl_pci_wmac_cal, tl_mac_base, 1);
  usb_power(12, "USB power");
  ath79_add_usb();
  ath79_gpio_set_output_function(19, 44);
  ath79_gpio_set_output_function(20, 43);
  ath79_gpio_set_output_function(21, 42);
  ath79_gpio_set_output_function(22, 41);
  ath79_gpio_set_output_function(18, 45);
  switch_data(0x10);
}

namespace {

// The AR8327 at address 0 of MDIO bus 0: pad 0 in RGMII with both clock
// delays, the CPU port forced to 1000 Mbit/s full duplex with pause both
// ways.
constexpr ar8327_pad_cfg tl_ar8327_pad0 = {.mode = AR8327_PAD_MAC_RGMII, .rxclk_sel = 0, .txclk_sel = 0,
                                           .pipe_rxclk_sel = 0, .rxclk_delay_en = 1, .txclk_delay_en = 1,
                                           .sgmii_delay_en = 0, .txclk_delay_sel = 1, .rxclk_delay_sel = 2,
                                           .mac06_exchange_dis = 0};
constexpr ar8327_led_cfg tl_wdr4300_ar8327_leds = {.led_ctrl0 = 0xc737c737, .led_ctrl1 = 0, .led_ctrl2 = 0,
                                                   .led_ctrl3 = 0x30c300, .open_drain = 1};
constexpr ar8327_port_cfg tl_ar8327_cpu_port = {
    .force_link = AR8327_PORT_FORCE, .speed = 2,
    .flags = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE};
const ar8327_platform_data tl_wdr4300_ar8327_data = {.pad0_cfg = &tl_ar8327_pad0, .pad5_cfg = nullptr,
                                                     .pad6_cfg = nullptr, .sgmii_cfg = nullptr,
                                                     .port0_cfg = tl_ar8327_cpu_port, .port6_cfg = {},
                                                     .led_cfg = &tl_wdr4300_ar8327_leds, .get_port_link = nullptr,
                                                     .num_leds = 0, .leds = nullptr};
const ar8327_platform_data tl_wr1041n_v2_ar8327_data = {.pad0_cfg = &tl_ar8327_pad0, .pad5_cfg = nullptr,
                                                        .pad6_cfg = nullptr, .sgmii_cfg = nullptr,
                                                        .port0_cfg = tl_ar8327_cpu_port, .port6_cfg = {},
                                                        .led_cfg = nullptr, .get_port_link = nullptr,
                                                        .num_leds = 0, .leds = nullptr};
const mdio_board_info tl_wdr4300_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &tl_wdr4300_ar8327_data}};
const mdio_board_info tl_wr1041n_v2_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &tl_wr1041n_v2_ar8327_data}};

}  // namespace

void __init tl_wdr4300_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_wdr4300_leds);
  add_buttons(-1, tl_wdr4300_buttons);
  ath79_wmac_set_ext_lna_gpio(0, 18);
  ath79_wmac_set_ext_lna_gpio(1, 19);
  add_wmac(tl_wmac_cal, tl_mac_base, -1);
  ath79_pci_wmac_set_led_gpio(0, 0);
  ath79_gmac_setup_ar934x(0x1);
  (void)mdio_board_info_register(tl_wdr4300_mdio_info, ARRAY_SIZE(tl_wdr4300_mdio_info));
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  add_eth(0, PHY_INTERFACE_MODE_RGMII, 0x1, &ath79_mdio0_device, tl_mac_base, -2);
  add_pci_wmac(tl_pci_wmac_cal, tl_mac_base, 0);
  usb_power(22, "USB1 power");
  usb_power(21, "USB2 power");
  ath79_add_usb();
}

void __init tl_wr1041n_v2_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_wr1041n_v2_leds);
  add_buttons(-1, tl_wr1041n_v2_buttons);
  add_wmac(tl_wmac_cal, tl_mac_base, 0);
  ath79_gmac_setup_ar934x(0x41);
  (void)mdio_board_info_register(tl_wr1041n_v2_mdio_info, ARRAY_SIZE(tl_wr1041n_v2_mdio_info));
  ath79_add_mdio_bus(1, 0);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  add_eth(0, PHY_INTERFACE_MODE_RGMII, 0x1, &ath79_mdio0_device, tl_mac_base, 1);
}

// ---- the TL-WR841N v8 family ----------------------------------------------------

namespace {

void __init tl_wr841n_v8_common_setup() {
  tl_gpio_prepare();
  ath79_gpio_set_output_function(4, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_gmac_setup_ar934x(0x80);
  ath79_add_mdio_bus(1, 0);
  add_eth(0, PHY_INTERFACE_MODE_MII, 0x1, &ath79_mdio1_device, tl_mac_base, -1);
  add_eth(1, PHY_INTERFACE_MODE_GMII, 0, nullptr, tl_mac_base, 0);
  add_wmac(tl_wmac_cal, tl_mac_base, 0);
  switch_data(0x1);
}

constexpr led_gpio_desc tl_wr841n_v8_leds[] = {
    led("tp-link:green:lan1", 19), led("tp-link:green:lan2", 20),   led("tp-link:green:lan3", 21),
    led("tp-link:green:lan4", 12), led("tp-link:green:qss", 15),    led("tp-link:green:system", 14),
    led("tp-link:green:wan", 18),  led("tp-link:green:wlan", 13),
};
constexpr led_gpio_desc tl_wr941nd_v5_leds[] = {
    led("tp-link:green:lan1", 19), led("tp-link:green:lan2", 20),   led("tp-link:green:lan3", 2),
    led("tp-link:green:lan4", 3),  led("tp-link:green:qss", 15),    led("tp-link:green:system", 14),
    led("tp-link:green:wan", 18),  led("tp-link:green:wlan", 13),
};
constexpr led_gpio_desc tl_wr842n_v2_leds[] = {
    led("tp-link:green:lan1", 19), led("tp-link:green:lan2", 20),   led("tp-link:green:lan3", 21),
    led("tp-link:green:lan4", 12), led("tp-link:green:qss", 15),    led("tp-link:green:system", 14),
    led("tp-link:green:wan", 18),  led("tp-link:green:wlan", 13),   led("tp-link:green:3g", 11),
};
constexpr polled_button_desc tl_wr841n_v8_buttons[] = {key("Reset button", 17, kKeyRestart),
                                                       slide("RFKILL switch", 16, kKeyRfkill)};
constexpr polled_button_desc tl_mr3420_v2_buttons[] = {key("Reset button", 17, kKeyRestart),
                                                       key("WPS", 16, kKeyWps, false)};

}  // namespace

void __init tl_wr841n_v8_setup() {
  tl_wr841n_v8_common_setup();
  add_leds(tl_wr841n_v8_leds);
  add_buttons(1, tl_wr841n_v8_buttons);
}

void __init tl_wr941nd_v5_setup() {
  tl_wr841n_v8_common_setup();
  add_leds(tl_wr941nd_v5_leds);
  add_buttons(1, tl_wr841n_v8_buttons);
}

void __init tl_wr842n_v2_setup() {
  tl_wr841n_v8_common_setup();
  add_leds(tl_wr842n_v2_leds);
  add_buttons(1, tl_wr841n_v8_buttons);
  usb_power(4, "USB power");
  ath79_add_usb();
}

void __init tl_mr3420_v2_setup() {
  tl_wr841n_v8_common_setup();
  add_leds(tl_wr842n_v2_leds);
  add_buttons(1, tl_mr3420_v2_buttons);
  usb_power(4, "USB power");
  ath79_add_usb();
}
