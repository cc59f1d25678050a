// TP-LINK boards whose SoC carries the built-in switch and the radio: the
// GMAC configuration of the single-chip parts, the MAC base at 0xbf01fc00
// (0xbf00fc00 on the TL-WDR6500 v2) and the radio's calibration at
// 0xbfff1000. The ports take the base or a neighbour of it as each board
// has them labelled.
#include <veska/gpio.h>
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

constexpr u32 tl_mac_base = 0xbf01fc00, tl_wdr6500_v2_mac_base = 0xbf00fc00, tl_wmac_cal = 0xbfff1000;

const char *const tl_64k_part_probes[] = {"tp-link-64k", nullptr};
const spi_flash_board_data tl_64k_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = tl_64k_part_probes};

// A port with the family's defaults, addressed from the base + k.
void add_eth(int id, u32 base, int k) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  ath79_mac_with_offset(pd->mac_addr, (const u8 *)(uintptr_t)base, k);
  ath79_add_eth_device(id);
}

// The switch's CPU port: GE1 in GMII, full duplex (speed 0: the default).
void add_eth_switch_port(u32 base, int k, int speed) {
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  if (speed) ath79_eth1_data.speed = speed;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  add_eth(1, base, k);
}

// GE0 in MII on the switch's fifth PHY, taken out of the switch.
void add_eth_phy4_port(u32 base, int k) {
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  add_eth(0, base, k);
}

void add_wmac(u32 base, int k) {
  u8 mac[6];
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)base, k);
  ath79_add_wmac((const u8 *)(uintptr_t)tl_wmac_cal, mac);
}

// The built-in switch record: the PHY-4 flag, and the PHYs the poll skips.
void switch_phy4(u8 poll_mask) {
  ath79_switch_data.phy4_mii_en |= 0x80;
  if (poll_mask) ath79_switch_data.phy_poll_mask = poll_mask;
}

// ---- the 3G routers and pocket routers ------------------------------------

constexpr led_gpio_desc tl_mr11u_leds[] = {led("tp-link:green:3g", 27, true), led("tp-link:green:wlan", 26, true),
                                           led("tp-link:green:lan", 17, true)};
constexpr polled_button_desc tl_mr11u_buttons[] = {key("reset", 11, kKeyRestart, false),
                                                   key("wps", 20, kKeyWps, false)};
constexpr polled_button_desc tl_reset11_buttons[] = {key("reset", 11, kKeyRestart, false)};
constexpr polled_button_desc tl_mr3040_v2_buttons[] = {
    key("reset", 11, kKeyRestart, false), slide("sw1", 19, kKeyButton0), slide("sw2", 20, kKeyButton1)};

constexpr led_gpio_desc tl_blue_system_leds[] = {led("tp-link:blue:system", 27, true)};
constexpr led_gpio_desc tl_mr13u_leds[] = {led("tp-link:blue:system", 27, false)};
constexpr polled_button_desc tl_mr13u_buttons[] = {key("reset", 11, kKeyRestart, false),
                                                   key("sw1", 6, kKeyButton0, false),
                                                   key("sw2", 7, kKeyButton1, false)};

constexpr led_gpio_desc tl_mr3020_leds[] = {led("tp-link:green:3g", 27, true), led("tp-link:green:wlan", 0, false),
                                            led("tp-link:green:lan", 17, true), led("tp-link:green:wps", 26, true)};
constexpr polled_button_desc tl_mr3020_buttons[] = {
    key("wps", 11, kKeyWps, false), key("sw1", 18, kKeyButton0, false), key("sw2", 20, kKeyButton1, false)};

constexpr led_gpio_desc tl_wa701nd_v2_leds[] = {led("tp-link:green:wlan", 0, false), led("tp-link:green:qss", 1, false),
                                                led("tp-link:green:lan", 17, true),
                                                led("tp-link:green:system", 27, true)};
constexpr polled_button_desc tl_wa701nd_v2_buttons[] = {key("reset", 11, kKeyRestart, false),
                                                        key("qss", 26, kKeyWps, false)};

constexpr polled_button_desc tl_wr720n_v3_buttons[] = {key("reset", 11, kKeyRestart, false),
                                                       key("sw1", 18, kKeyButton0, false),
                                                       key("sw2", 20, kKeyButton1, false)};

void __init tl_mr11u_common_setup() {
  ath79_gpio_func_update(0, 0x30);
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_mr11u_leds);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(0, tl_mac_base, 0);
  add_wmac(tl_mac_base, 0);
}

// The pocket routers: one port on the base, a second one below it where
// the board has it; the USB port powered from `usb_gpio`.
void __init tl_wr703n_common_setup(unsigned usb_gpio, bool second_port) {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_blue_system_leds);
  add_buttons(-1, tl_reset11_buttons);
  usb_power(usb_gpio);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(0, tl_mac_base, 0);
  if (second_port) add_eth(1, tl_mac_base, -1);
  add_wmac(tl_mac_base, 0);
}

// ---- the routers with the switch in the SoC ------------------------------

constexpr led_gpio_desc tl_wa7210n_v2_leds[] = {
    led("tp-link:green:lan", 17, true),     led("tp-link:green:signal1", 0, false),
    led("tp-link:green:signal2", 1, false), led("tp-link:green:signal3", 27, true),
    led("tp-link:green:signal4", 26, true),
};

constexpr led_gpio_desc tl_wa801nd_v3_leds[] = {
    led("tp-link:green:system", 13, true),    led("tp-link:green:lan", 3, true),
    led("tp-link:green:wlan", 12, true),      led("tp-link:red:security", 11, false),
    led("tp-link:green:security", 15, false),
};
constexpr polled_button_desc tl_reset2_wifi1_buttons[] = {key("Reset button", 2, kKeyRestart, true),
                                                          key("WIFI button", 1, kKeyRfkill, true)};

constexpr led_gpio_desc tl_wdr6500_v2_leds[] = {
    led("tp-link:green:lan1", 17, true), led("tp-link:green:lan2", 16, true),
    led("tp-link:green:lan3", 15, true), led("tp-link:green:lan4", 14, true),
    led("tp-link:green:wan", 18, true),  led("tp-link:white:system", 21, false),
};
constexpr polled_button_desc tl_wdr6500_v2_buttons[] = {key("Reset button", 1, kKeyRestart, true)};

constexpr led_gpio_desc tl_wr741nd_v4_leds[] = {
    led("tp-link:green:lan1", 14, false),  led("tp-link:green:lan2", 15, false),
    led("tp-link:green:lan3", 16, false),  led("tp-link:green:lan4", 17, true),
    led("tp-link:green:qss", 1, false),    led("tp-link:green:system", 27, true),
    led("tp-link:green:wan", 13, false),   led("tp-link:green:wlan", 0, false),
};
constexpr polled_button_desc tl_wr741nd_v4_buttons[] = {key("reset", 11, kKeyRestart, false),
                                                        key("WPS", 26, kKeyWps, false)};
constexpr led_gpio_desc tl_mr3220_v2_leds[] = {
    led("tp-link:green:lan1", 14, false), led("tp-link:green:lan2", 15, false),
    led("tp-link:green:lan3", 16, false), led("tp-link:green:lan4", 17, true),
    led("tp-link:green:qss", 1, false),   led("tp-link:green:system", 27, true),
    led("tp-link:green:wan", 13, false),  led("tp-link:green:wlan", 0, false),
    led("tp-link:green:3g", 26, false),
};
constexpr polled_button_desc tl_mr3220_v2_buttons[] = {key("WPS", 11, kKeyWps, false),
                                                       key("WIFI button", 24, kKeyRfkill, false)};

constexpr led_gpio_desc tl_blue_system13_leds[] = {led("tp-link:blue:system", 13, true)};
constexpr polled_button_desc tl_wr810n_buttons[] = {key("reset", 12, kKeyRestart, true),
                                                    slide("switch_b0", 1, kKeyButton0),
                                                    slide("switch_b1", 0, kKeyButton1)};

constexpr led_gpio_desc tl_wr841n_v9_leds[] = {
    led("tp-link:green:lan1", 16, true), led("tp-link:green:lan2", 15, true), led("tp-link:green:lan3", 14, true),
    led("tp-link:green:lan4", 11, true), led("tp-link:green:qss", 3, true),   led("tp-link:green:wan", 4, true),
    led("tp-link:green:wlan", 13, true),
};
constexpr led_gpio_desc tl_wr841n_v11_leds[] = {
    led("tp-link:green:lan1", 16, true),      led("tp-link:green:lan2", 15, true),
    led("tp-link:green:lan3", 14, true),      led("tp-link:green:lan4", 11, true),
    led("tp-link:green:qss", 3, true),        led("tp-link:green:system", 1, true),
    led("tp-link:green:wan", 4, true),        led("tp-link:green:wan_status", 2, true),
    led("tp-link:green:wlan", 13, true),
};
constexpr polled_button_desc tl_wr841n_v9_buttons[] = {key("Reset button", 12, kKeyRestart, true),
                                                       key("WIFI button", 17, kKeyRfkill, true)};
constexpr led_gpio_desc tl_wr842n_v3_leds[] = {
    led("tp-link:green:lan1", 12, true), led("tp-link:green:lan2", 13, true), led("tp-link:green:lan3", 14, true),
    led("tp-link:green:lan4", 15, true), led("tp-link:green:wan", 11, true),  led("tp-link:red:wan", 4, true),
    led("tp-link:green:wlan", 3, true),  led("tp-link:green:system", 2, true), led("tp-link:green:3g", 16, true),
    led("tp-link:green:wps", 17, true),
};
constexpr polled_button_desc tl_wr842n_v3_buttons[] = {key("Reset button", 1, kKeyRestart, true),
                                                       key("WIFI button", 0, kKeyRfkill, true)};

// Both GMAC configuration bits set, the LED-function pins 3-7 back to GPIO.
void __init tl_wr741nd_v4_common_setup() {
  ath79_gmac_setup_ar933x(1, 1);
  ath79_gpio_func_update(0, 0xf8);
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(1, tl_mac_base, -1);
  add_eth(0, tl_mac_base, 1);
  add_wmac(tl_mac_base, 0);
}

void __init tl_wr841n_v9_common_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_mdio_bus(0, 0);
  add_eth_switch_port(tl_mac_base, 0, 0);
  add_eth_phy4_port(tl_mac_base, 1);
  add_wmac(tl_mac_base, 0);
  switch_phy4(0x10);
}

}  // namespace

void __init tl_mr11u_setup() {
  tl_mr11u_common_setup();
  add_buttons(-1, tl_mr11u_buttons);
  usb_power(8);
}

void __init tl_mr3040_setup() {
  tl_mr11u_common_setup();
  add_buttons(-1, tl_reset11_buttons);
  usb_power(18);
}

void __init tl_mr3040_v2_setup() {
  tl_mr11u_common_setup();
  add_buttons(-1, tl_mr3040_v2_buttons);
  usb_power(18);
}

void __init tl_mr13u_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_mr13u_leds);
  add_buttons(-1, tl_mr13u_buttons);
  usb_power(18);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(0, tl_mac_base, 0);
  add_wmac(tl_mac_base, 0);
}

void __init tl_mr3020_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_mr3020_leds);
  add_buttons(-1, tl_mr3020_buttons);
  usb_power(8);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(0, tl_mac_base, 0);
  add_wmac(tl_mac_base, 0);
}

void __init tl_wa701nd_v2_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  add_leds(tl_wa701nd_v2_leds);
  add_buttons(-1, tl_wa701nd_v2_buttons);
  usb_power(8);
  ath79_add_usb();
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(0, tl_mac_base, 0);
  // The second port has no address of its own: it gets a random one.
  ath79_add_eth_device(1);
  add_wmac(tl_mac_base, 0);
}

void __init tl_wa7210n_v2_setup() {
  add_buttons(-1, tl_reset11_buttons);
  add_leds(tl_wa7210n_v2_leds);
  ath79_gpio_func_update(0x1c, 0);
  ath79_gmac_setup_ar933x(0, 0);
  add_eth(0, tl_mac_base, -1);
  add_eth(1, tl_mac_base, 1);
  ath79_add_mdio_bus(0, 0);
  add_wmac(tl_mac_base, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  // The AR933x has no PCI host: the registration reports it and nothing
  // more happens.
  (void)ath79_add_pci_controller();
}

void __init tl_wa801nd_v3_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_mdio_bus(0, 0);
  add_eth_switch_port(tl_mac_base, 0, 0);
  add_eth_phy4_port(tl_mac_base, 1);
  add_wmac(tl_mac_base, 0);
  add_leds(tl_wa801nd_v3_leds);
  add_buttons(1, tl_reset2_wifi1_buttons);
  switch_phy4(0x10);
}

void __init tl_wdr6500_v2_setup() {
  ath79_add_spi_flash(&tl_64k_flash_data);
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_mdio_bus(1, 0);
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  add_eth(0, tl_wdr6500_v2_mac_base, 1);
  add_eth_switch_port(tl_wdr6500_v2_mac_base, 0, SPEED_1000);
  add_wmac(tl_wdr6500_v2_mac_base, -1);
  (void)ath79_add_pci_controller();
  ath79_add_usb();
  add_leds(tl_wdr6500_v2_leds);
  add_buttons(1, tl_wdr6500_v2_buttons);
  switch_phy4(0x10);
}

void __init tl_mr10u_setup() { tl_wr703n_common_setup(18, false); }
void __init tl_wr703n_setup() { tl_wr703n_common_setup(8, false); }
void __init tl_wr710n_setup() { tl_wr703n_common_setup(8, true); }

void __init tl_wr720n_v3_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_blue_system_leds);
  add_buttons(-1, tl_wr720n_v3_buttons);
  usb_power(8);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(0, tl_mac_base, 1);
  add_eth(1, tl_mac_base, 2);
  add_wmac(tl_mac_base, 0);
}

void __init tl_wr741nd_v4_setup() {
  tl_wr741nd_v4_common_setup();
  add_leds(tl_wr741nd_v4_leds);
  add_buttons(1, tl_wr741nd_v4_buttons);
}

void __init tl_mr3220_v2_setup() {
  tl_wr741nd_v4_common_setup();
  usb_power(8);
  ath79_add_usb();
  add_leds(tl_mr3220_v2_leds);
  add_buttons(1, tl_mr3220_v2_buttons);
}

void __init tl_wr802n_v1_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_mdio_bus(0, 0);
  add_eth_phy4_port(tl_mac_base, 1);
  add_wmac(tl_mac_base, 0);
  add_leds(tl_blue_system13_leds);
  add_buttons(1, tl_reset11_buttons);
  switch_phy4(0);
}

void __init tl_wr810n_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_blue_system13_leds);
  add_buttons(-1, tl_wr810n_buttons);
  ath79_add_mdio_bus(0, 0);
  add_eth_phy4_port(tl_mac_base, 1);
  add_eth_switch_port(tl_mac_base, -1, SPEED_1000);
  add_wmac(tl_mac_base, 0);
  usb_power(11);
  ath79_add_usb();
  switch_phy4(0x10);
}

void __init tl_wr841n_v9_setup() {
  tl_wr841n_v9_common_setup();
  add_leds(tl_wr841n_v9_leds);
  add_buttons(1, tl_wr841n_v9_buttons);
}

void __init tl_wr841n_v11_setup() {
  tl_wr841n_v9_common_setup();
  add_leds(tl_wr841n_v11_leds);
  add_buttons(1, tl_wr841n_v9_buttons);
}

void __init tl_wr842n_v3_setup() {
  tl_wr841n_v9_common_setup();
  add_leds(tl_wr842n_v3_leds);
  add_buttons(1, tl_wr842n_v3_buttons);
  ath79_add_usb();
}
