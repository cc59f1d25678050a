// NETGEAR, Linksys and Belkin boards: the WNDAP360 with two PCI radios, the
// WNR2000 family with the switch in the SoC or behind an AR8216, the
// WPN824N-shaped boards whose PCI radio drives LEDs and buttons on its own
// GPIO lines, and the Belkin AC1750DB with an AR8327 on both MACs. MAC 0
// is stored at 0xbfff0000 and MAC 1 at 0xbfff0006 unless a board says
// otherwise.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mtd.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/platform_device.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-rtl8366.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ng_mac0 = 0xbfff0000, ng_mac1 = 0xbfff0006;
constexpr u32 ng_cal = 0xbfff1000, ng_cal1 = 0xbfff5000;
// The radio address some boards keep inside the calibration block.
constexpr u32 ng_cal_mac = 0xbfff108c;

constexpr led_gpio_desc led_default_on(const char *name, unsigned gpio) {
  led_gpio_desc l = ath79_gpio_led(name, gpio, true);
  l.default_trigger = "default-on";
  return l;
}
template <size_t N>
void radio_leds(const led_gpio_desc (&leds)[N]) {
  ath79_pci_wmac_set_leds(0, leds, (int)N);
}
template <size_t N>
void radio_buttons(const polled_button_desc (&b)[N]) {
  ath79_pci_wmac_set_buttons(0, b, (int)N, kPollMs);
}
// Each LED's line to plain GPIO output, one after the other.
template <size_t N>
void route_leds(const led_gpio_desc (&leds)[N]) {
  for (const led_gpio_desc &l : leds) ath79_gpio_set_output_function(l.gpio, 0);
}

// ---- Belkin AC1750DB -----------------------------------------------------------

constexpr led_gpio_desc f9k1115v2_leds[] = {led("belkin:amber:status", 15), led("belkin:blue:status", 20),
                                            led("belkin:blue:wps", 19), led("belkin:amber:wps", 14),
                                            led("belkin:green:usb2", 4)};
constexpr polled_button_desc reset_wps_buttons[] = {key("Reset button", 17, kKeyRestart),
                                                    key("WPS button", 16, kKeyWps)};
constexpr ar8327_pad_cfg f9k1115v2_pad0 = ath79_ar8327_rgmii_pad();
constexpr ar8327_pad_cfg f9k1115v2_pad6 = ath79_ar8327_sgmii_pad(false, true);
const ar8327_platform_data f9k1115v2_ar8327_data =
    ath79_ar8327_data(&f9k1115v2_pad0, &f9k1115v2_pad6, nullptr);
const mdio_board_info f9k1115v2_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &f9k1115v2_ar8327_data}};

// ---- WNDAP360, WNR2000 ------------------------------------------------------------

constexpr u32 ng_pci_mac0 = 0xbfff120c, ng_pci_mac1 = 0xbfff520c;
constexpr led_gpio_desc wndap360_leds[] = {led("netgear:green:power", 2), led("netgear:orange:power", 0)};
constexpr polled_button_desc wndap360_buttons[] = {key("reset", 8, kKeyRestart)};
constexpr led_gpio_desc wnr2000_leds[] = {led("netgear:green:power", 14), led("netgear:amber:power", 7),
                                          led("netgear:green:wps", 4), led("netgear:blue:wlan", 6)};
constexpr polled_button_desc wnr2000_buttons[] = {key("reset", 21, kKeyRestart, false),
                                                  key("wps", 8, kKeyWps, false)};

// ---- the WPN824N-shaped boards ------------------------------------------------------

constexpr led_gpio_desc wpn824n_leds[] = {
    led("netgear:amber:wan", 0),   led("netgear:amber:status", 1), led("netgear:amber:lan1", 6),
    led("netgear:amber:lan2", 7),  led("netgear:amber:lan3", 8),   led("netgear:amber:lan4", 12),
    led("netgear:green:lan1", 13), led("netgear:green:lan2", 14),  led("netgear:green:lan3", 15),
    led("netgear:green:lan4", 16), led("netgear:green:wan", 17),
};
constexpr led_gpio_desc wpn824n_radio_leds[] = {led("netgear:green:power", 0), led("netgear:blue:wps1", 5),
                                                led("netgear:blue:wps2", 9), led("netgear:amber:test", 10)};
constexpr polled_button_desc wpn824n_radio_buttons[] = {key("reset", 7, kKeyRestart),
                                                        key("rfkill", 8, kKeyRfkill), key("wps", 6, kKeyWps)};
constexpr led_gpio_desc wnr1000v2_leds[] = {
    led("netgear:amber:lan1", 6),  led("netgear:amber:lan2", 7),   led("netgear:amber:lan3", 8),
    led("netgear:amber:lan4", 12), led("netgear:amber:test", 1),   led("netgear:amber:wan", 0),
    led("netgear:green:lan1", 13), led("netgear:green:lan2", 14),  led("netgear:green:lan3", 15),
    led("netgear:green:lan4", 16), led("netgear:green:power", 11), led("netgear:green:wan", 17),
};
constexpr led_gpio_desc wnr1000v2_radio_leds[] = {led("netgear:green:wps", 5)};
constexpr led_gpio_desc wnr612v2_leds[] = {led("netgear:green:power", 11), led("netgear:green:lan1", 13),
                                           led("netgear:green:lan2", 14), led("netgear:green:wan", 17)};
constexpr polled_button_desc wnr612v2_radio_buttons[] = {key("reset", 7, kKeyRestart)};
constexpr led_gpio_desc wnr2000v3_leds[] = {
    led("netgear:green:wan", 0),   led("netgear:amber:lan1", 1),  led("netgear:amber:lan2", 6),
    led("netgear:amber:lan3", 8),  led("netgear:amber:lan4", 12), led("netgear:green:wps", 7),
    led("netgear:green:lan1", 13), led("netgear:green:lan2", 14), led("netgear:green:lan3", 15),
    led("netgear:green:lan4", 16), led("netgear:amber:wan", 17),
};
constexpr polled_button_desc wnr2000v3_buttons[] = {key("wps", 11, kKeyWps)};
constexpr led_gpio_desc wnr2000v3_radio_leds[] = {led_on("netgear:green:power", 3),
                                                  led("netgear:amber:test", 2)};
constexpr polled_button_desc wnr2000v3_radio_buttons[] = {key("reset", 8, kKeyRestart),
                                                          key("rfkill", 9, kKeyRfkill)};
constexpr led_gpio_desc wnr2200_leds[] = {
    led("netgear:amber:lan1", 6),  led("netgear:amber:lan2", 0),  led("netgear:amber:lan3", 11),
    led("netgear:amber:lan4", 1),  led("netgear:amber:wan", 12),  led("netgear:green:lan1", 13),
    led("netgear:green:lan2", 14), led("netgear:green:lan3", 15), led("netgear:green:lan4", 16),
    led("netgear:green:usb", 8),   led("netgear:green:wan", 17),  led("netgear:green:wps", 7),
};
constexpr led_gpio_desc wnr2200_radio_leds[] = {led("netgear:amber:test", 1),
                                                led_on("netgear:green:power", 2)};
constexpr polled_button_desc wnr2200_radio_buttons[] = {key("reset", 6, kKeyRestart),
                                                        key("rfkill", 3, kKeyRfkill), key("wps", 5, kKeyWps)};

// ---- WNR2000 V4 ------------------------------------------------------------------

constexpr led_gpio_desc wnr2000v4_leds[] = {
    led_default_on("netgear:green:power", 0),
    led("netgear:amber:status", 1),
    led("netgear:green:wan", 17),
    led("netgear:amber:wan", 22),
    led("netgear:blue:wlan", 12),
    led("netgear:green:lan1", 13),
    led("netgear:green:lan2", 14),
    led("netgear:green:lan3", 15),
    led("netgear:green:lan4", 16),
    led("netgear:amber:lan1", 18),
    led("netgear:amber:lan2", 19),
    led("netgear:amber:lan3", 20),
    led("netgear:amber:lan4", 21),
    led("netgear:green:wps", 2),
};
constexpr polled_button_desc wnr2000v4_buttons[] = {
    key("WPS button", 3, kKeyWps), key("Reset button", 4, kKeyRestart), key("WLAN button", 11, kKeyRfkill)};

// The PCI radio's address: the one inside its calibration block when that
// is not blank, else MAC 0's first five bytes and one more than the larger
// of the two ports' last bytes, never 0.
void __init wnr2000v3_common_setup(u8 *r) {
  const u8 *cal_mac = (const u8 *)(uintptr_t)ng_cal_mac;
  bool blank = true;
  for (int i = 0; i < 6; i++)
    if (cal_mac[i] != 0xff) blank = false;
  if (!blank) {
    memcpy(r, cal_mac, 6);
    return;
  }
  const u8 *m = (const u8 *)(uintptr_t)ng_mac0;
  memcpy(r, m, 5);
  u8 last = (m[5] > m[11] ? m[5] : m[11]) + 1;
  r[5] = last ? last : 1;
}

// The two RMII ports: eth0 at 100 Mbit/s full duplex to the switch, eth1
// on PHY 4.
void __init ng_rmii_ports(u32 mac0, int k0, u32 mac1, int k1) {
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  set_mac(0, mac0, k0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth1_data.phy_mask = 0x10;
  set_mac(1, mac1, k1);
  ath79_add_eth_device(1);
}

void __init wpn824n_common_setup(const u8 *radio_mac) {
  ng_rmii_ports(ng_mac0, 0, ng_mac1, 0);
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)ng_cal, radio_mac);
}

}  // namespace

void __init f9k1115v2_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(f9k1115v2_leds);
  add_buttons(-1, reset_wps_buttons);
  ath79_add_wmac((const u8 *)(uintptr_t)ng_cal, nullptr);
  ath79_add_mdio_bus(0, 0);
  (void)mdio_board_info_register(f9k1115v2_mdio_info, ARRAY_SIZE(f9k1115v2_mdio_info));
  ath79_gmac_setup_qca955x(0x1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0xa6000000;
  set_mac(0, ng_mac0, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
  set_mac(1, ng_mac1, 0);
  ath79_add_eth_device(1);
  (void)ath79_add_pci_controller();
  ath79_add_usb();
  usb_power(21, "USB2 power");
}

void __init wndap360_setup() {
  ath79_add_mdio_bus(0, 0xfffffff0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0xf;
  ath79_eth0_data.speed = SPEED_1000;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_eth0_pll_data.pll_1000 = 0x11110000;
  set_mac(0, ng_pci_mac0, 1);
  ath79_add_eth_device(0);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(wndap360_leds);
  add_buttons(-1, wndap360_buttons);
  ath79_pci_wmac_set_led_gpio(0, 5);
  ath79_pci_wmac_set_led_gpio(1, 5);
  ath79_add_pci_wmac_pair((const u8 *)(uintptr_t)ng_cal, (const u8 *)(uintptr_t)ng_pci_mac0,
                          (const u8 *)(uintptr_t)ng_cal1, (const u8 *)(uintptr_t)ng_pci_mac1);
}

void __init wnr2000_setup() {
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_eth0_data.flags |= AG71XX_FLAG_SWITCH_HEADER;
  set_mac(0, ng_cal, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth1_data.phy_mask = 0x10;
  set_mac(1, ng_cal, 1);
  ath79_add_eth_device(1);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(wnr2000_leds);
  add_buttons(-1, wnr2000_buttons);
  ath79_add_wmac((const u8 *)(uintptr_t)ng_cal, nullptr);
}

void __init wpn824n_setup() {
  ath79_gpio_func_update(0x1, 0x4f8);
  wpn824n_common_setup(nullptr);
  add_leds(wpn824n_leds);
  ath79_pci_wmac_set_led_gpio(0, 1);
  ath79_pci_wmac_set_led_name(0, "netgear:blue:wlan");
  radio_leds(wpn824n_radio_leds);
  radio_buttons(wpn824n_radio_buttons);
}

void __init wnr1000v2_setup() {
  ath79_gpio_func_update(0x3, 0x81ff8);
  u8 r[6];
  wnr2000v3_common_setup(r);
  wpn824n_common_setup(r);
  add_leds(wnr1000v2_leds);
  ath79_pci_wmac_set_led_gpio(0, 1);
  ath79_pci_wmac_set_led_name(0, "netgear:blue:wlan");
  radio_leds(wnr1000v2_radio_leds);
  radio_buttons(wpn824n_radio_buttons);
}

void __init wnr612v2_setup() {
  ath79_gpio_func_update(0x3, 0x81ff8);
  u8 r[6];
  wnr2000v3_common_setup(r);
  wpn824n_common_setup(r);
  add_leds(wnr612v2_leds);
  ath79_pci_wmac_set_led_gpio(0, 1);
  ath79_pci_wmac_set_led_name(0, "netgear:green:wlan");
  ath79_pci_wmac_set_leds(0, nullptr, 0);
  radio_buttons(wnr612v2_radio_buttons);
}

void __init wnr2000v3_setup() {
  ath79_gpio_func_update(0x3, 0x181ff8);
  u8 r[6];
  wnr2000v3_common_setup(r);
  wpn824n_common_setup(r);
  add_leds(wnr2000v3_leds);
  add_buttons(PLATFORM_DEVID_AUTO, wnr2000v3_buttons);
  ath79_pci_wmac_set_led_gpio(0, 1);
  ath79_pci_wmac_set_led_name(0, "netgear:blue:wlan");
  radio_leds(wnr2000v3_radio_leds);
  radio_buttons(wnr2000v3_radio_buttons);
}

void __init wnr2000v4_setup() {
  ath79_add_mdio_bus(1, 0);
  ath79_add_usb();
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_gmac_setup_ar934x(0x40);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(0, ng_mac0, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  set_mac(1, ng_mac1, 0);
  ath79_add_eth_device(1);
  ath79_add_wmac((const u8 *)(uintptr_t)ng_cal, (const u8 *)(uintptr_t)ng_mac0);
  route_leds(wnr2000v4_leds);
  add_leds(wnr2000v4_leds);
  add_buttons(-1, wnr2000v4_buttons);
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x10;
}

void __init wnr2200_setup() {
  ath79_gpio_func_update(0x3, 0x81ff8);
  ng_rmii_ports(ng_mac0, 0, ng_mac1, 0);
  ath79_add_spi_flash(&m25p80_flash_data);
  u8 r[6];
  wnr2000v3_common_setup(r);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)ng_cal, r);
  add_leds(wnr2200_leds);
  ath79_pci_wmac_set_led_gpio(0, 0);
  ath79_pci_wmac_set_led_name(0, "netgear:blue:wlan");
  radio_leds(wnr2200_radio_leds);
  radio_buttons(wnr2200_radio_buttons);
  ath79_pci_wmac_set_gpio_init(0, 0x10, 0x10);
  ath79_add_usb();
}

// ---- the NAND boards: R6100, WNDR4300 and WNDR3700 v4 ---------------------------

namespace {

constexpr led_gpio_desc r6100_leds[] = {
    led("netgear:green:power", 17), led("netgear:amber:power", 14), led("netgear:green:wan", 13),
    led("netgear:amber:wan", 15),   led("netgear:blue:usb", 11),    led("netgear:blue:wlan", 0),
};
constexpr polled_button_desc r6100_buttons[] = {key("Reset button", 12, kKeyRestart, false),
                                                key("WPS button", 3, kKeyWps, false),
                                                slide("RFKILL switch", 1, kKeyRfkill)};

constexpr led_gpio_desc wndr4300_leds[] = {
    led("netgear:green:power", 0), led("netgear:amber:power", 2),   led("netgear:green:wan", 1),
    led("netgear:amber:wan", 3),   led("netgear:green:usb", 13),    led("netgear:green:wps", 16),
    led("netgear:amber:wps", 17),  led("netgear:green:wlan2g", 11), led("netgear:blue:wlan5g", 14),
};
constexpr polled_button_desc wndr4300_buttons[] = {key("Reset button", 21, kKeyRestart),
                                                   key("WPS button", 12, kKeyWps),
                                                   key("Wireless button", 15, kKeyRfkill)};
constexpr ar8327_pad_cfg wndr4300_pad0 = ath79_ar8327_rgmii_pad();
constexpr ar8327_led_cfg wndr4300_ar8327_leds = {
    .led_ctrl0 = 0xc737c737, .led_ctrl1 = 0x0, .led_ctrl2 = 0x0, .led_ctrl3 = 0x0030c300, .open_drain = 0};
const ar8327_platform_data wndr4300_ar8327_data =
    ath79_ar8327_data(&wndr4300_pad0, nullptr, &wndr4300_ar8327_leds);
const mdio_board_info wndr4300_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &wndr4300_ar8327_data}};

}  // namespace

void __init r6100_setup() {
  add_leds(r6100_leds);
  add_buttons(-1, r6100_buttons);
  ath79_gmac_setup_ar934x(0x80);
  ath79_add_mdio_bus(1, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_add_eth_device(1);
  usb_power(16);
  ath79_nfc_set_mode(1);
  (void)ath79_add_nand_controller();
  ath79_add_usb();
  ath79_add_wmac_named_cal();
  ath79_add_pci_wmac_named_cal();
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x1;
}

void __init wndr4300_setup() {
  route_leds(wndr4300_leds);
  add_leds(wndr4300_leds);
  add_buttons(-1, wndr4300_buttons);
  ath79_gmac_setup_ar934x(0x1);
  (void)mdio_board_info_register(wndr4300_mdio_info, ARRAY_SIZE(wndr4300_mdio_info));
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  ath79_add_eth_device(0);
  ath79_nfc_set_mode(1);
  (void)ath79_add_nand_controller();
  ath79_add_usb();
  ath79_add_wmac_named_cal();
  ath79_pci_wmac_set_gpio_init(0, 0x1, 0x1);
  ath79_add_pci_wmac_named_cal();
}

// ---- Linksys WRT160NL --------------------------------------------------------------

namespace {

constexpr u32 wrt160nl_env = 0xbf7e0000, wrt160nl_env_size = 0x10000;
const char *const cybertan_part_probes[] = {"cybertan", nullptr};
const spi_flash_board_data wrt160nl_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = cybertan_part_probes};
constexpr led_gpio_desc wrt160nl_leds[] = {led_default_on("wrt160nl:blue:power", 14),
                                           led("wrt160nl:amber:wps", 9), led("wrt160nl:blue:wps", 8),
                                           led("wrt160nl:blue:wlan", 6)};
constexpr polled_button_desc wrt160nl_buttons[] = {key("reset", 21, kKeyRestart), key("wps", 7, kKeyWps)};

}  // namespace

void __init wrt160nl_setup() {
  const void *env = (const void *)(uintptr_t)wrt160nl_env;
  u8 a[6] = {};
  if (ath79_eth_find_mac_in_flash(env, wrt160nl_env_size, "lan_hwaddr=", a) == 0) {
    ath79_mac_with_offset(ath79_eth0_data.mac_addr, a, 0);
    ath79_mac_with_offset(ath79_eth1_data.mac_addr, a, 1);
  }
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth1_data.phy_mask = 0x10;
  ath79_add_eth_device(0);
  ath79_add_eth_device(1);
  ath79_add_spi_flash(&wrt160nl_flash_data);
  ath79_add_usb();
  u8 wl[6];
  bool have_wl = ath79_eth_find_mac_in_flash(env, wrt160nl_env_size, "wl0_hwaddr=", wl) == 0;
  ath79_add_wmac((const u8 *)(uintptr_t)ng_cal, have_wl ? wl : nullptr);
  add_leds(wrt160nl_leds);
  add_buttons(-1, wrt160nl_buttons);
}

// ---- Linksys WRT400N ---------------------------------------------------------------

namespace {

// "firmware" spans the kernel and the root, which have their own entries.
const mtd_part_spec wrt400n_partitions[] = {
    {.name = "uboot", .size = 0x030000, .offset = 0x000000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "env", .size = 0x010000, .offset = 0x030000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "veska", .size = 0x140000, .offset = 0x040000, .mask_flags = 0},
    {.name = "rootfs", .size = 0x630000, .offset = 0x180000, .mask_flags = 0},
    {.name = "nvram", .size = 0x010000, .offset = 0x7b0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "factory", .size = 0x010000, .offset = 0x7c0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "language", .size = 0x020000, .offset = 0x7d0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "caldata", .size = 0x010000, .offset = 0x7f0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "firmware", .size = 0x770000, .offset = 0x040000, .mask_flags = 0},
};
const spi_flash_board_data wrt400n_flash_data = {.name = nullptr,
                                                 .parts = wrt400n_partitions,
                                                 .nr_parts = (int)ARRAY_SIZE(wrt400n_partitions),
                                                 .type = "m25p80",
                                                 .part_probes = nullptr};
// The power LED is active high, lit by the "default-on" trigger.
constexpr led_gpio_desc wrt400n_power_led() {
  led_gpio_desc l = led("wrt400n:blue:power", 1, false);
  l.default_trigger = "default-on";
  return l;
}
constexpr led_gpio_desc wrt400n_leds[] = {led("wrt400n:blue:wps", 4), led("wrt400n:amber:wps", 5),
                                          led("wrt400n:blue:wlan", 6), wrt400n_power_led()};
constexpr polled_button_desc wrt400n_buttons[] = {key("reset", 8, kKeyRestart), key("wlsec", 3, kKeyWps)};

}  // namespace

void __init wrt400n_setup() {
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  set_mac(0, ng_pci_mac0, 1);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth1_data.phy_mask = 0x10;
  set_mac(1, ng_pci_mac0, 2);
  ath79_add_eth_device(1);
  ath79_add_spi_flash(&wrt400n_flash_data);
  add_leds(wrt400n_leds);
  add_buttons(-1, wrt400n_buttons);
  ath79_add_pci_wmac_pair((const u8 *)(uintptr_t)ng_cal, nullptr, (const u8 *)(uintptr_t)ng_cal1, nullptr);
}

// ---- WNDR3700: both MACs behind an RTL8366S, two PCI radios -----------------

namespace {

constexpr u32 wndr3700_pci_mac1 = 0xbfff000c, wndr3700_pll_1000 = 0x11110000;
constexpr led_gpio_desc wndr3700_leds[] = {
    led("netgear:green:power", 2), led("netgear:orange:power", 1), led("netgear:green:wps", 4),
    led("netgear:orange:wps", 0),  led("netgear:green:wan", 6),
};
constexpr polled_button_desc wndr3700_buttons[] = {key("reset", 8, kKeyRestart), key("wps", 3, kKeyWps),
                                                   key("wifi", 11, kKeyButton2)};
rtl8366s_platform_data wndr3700_rtl8366s_data = {
    .gpio_sda = 5, .gpio_sck = 7, .hw_reset = nullptr, .num_initvals = 0, .initvals = nullptr};

}  // namespace

void __init wndr3700_setup() {
  ath79_mac_local(ath79_eth0_data.mac_addr, (const u8 *)(uintptr_t)ng_mac0);
  set_mac(1, ng_mac1, 0);
  ath79_add_rtl8366_ports(&ath79_rtl8366s_device, wndr3700_pll_1000, wndr3700_pll_1000);
  ath79_add_usb();
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(wndr3700_leds);
  add_buttons(-1, wndr3700_buttons);
  ath79_register_rtl8366(&ath79_rtl8366s_device, &wndr3700_rtl8366s_data);
  // The USB LED's driver is outside the image; it takes no resources.
  ath79_register_board_device("wndr3700-led-usb", -1, nullptr, 0, nullptr, 0);
  ath79_pci_wmac_set_led_gpio(0, 5);
  ath79_pci_wmac_set_led_gpio(1, 5);
  ath79_pci_wmac_set_gpio_init(0, 0x3c0, 0x280);
  ath79_pci_wmac_set_gpio_init(1, 0x3c0, 0x180);
  ath79_add_pci_wmac_pair((const u8 *)(uintptr_t)ng_cal, (const u8 *)(uintptr_t)ng_mac0,
                          (const u8 *)(uintptr_t)ng_cal1, (const u8 *)(uintptr_t)wndr3700_pci_mac1);
}
