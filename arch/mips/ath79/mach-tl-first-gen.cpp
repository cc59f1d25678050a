// TP-LINK boards of the first generation: the MAC base at 0xbf01fc00 and
// the radio's calibration at 0xbfff1000, written into a PCI card by the PCI
// fix-up or handed to the on-SoC radio.
#include <veska/dsa.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mtd.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/ath79_platform.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 tl_mac_base = 0xbf01fc00, tl_wmac_cal = 0xbfff1000;

// A port with the family's default interface, addressed from the base + k.
void add_eth(int id, int k) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  ath79_mac_with_offset(pd->mac_addr, (const u8 *)(uintptr_t)tl_mac_base, k);
  ath79_add_eth_device(id);
}

// The on-SoC radio, its address the base itself.
void add_soc_wmac() {
  u8 mac[6];
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)tl_mac_base, 0);
  ath79_add_wmac((const u8 *)(uintptr_t)tl_wmac_cal, mac);
}

void add_pci_wmac() {
  u8 mac[6];
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)tl_mac_base, 0);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)tl_wmac_cal, mac);
}

constexpr polled_button_desc tl_reset_qss_buttons[] = {key("reset", 11, kKeyRestart), key("qss", 12, kKeyWps)};
constexpr led_gpio_desc tl_wr841n_v7_leds[] = {led("tp-link:green:system", 1), led("tp-link:green:qss", 0)};
constexpr led_gpio_desc tl_mr3x20_leds[] = {led("tp-link:green:system", 1), led("tp-link:green:qss", 0),
                                            led("tp-link:green:3g", 8)};
constexpr led_gpio_desc tl_wa901nd_leds[] = {led("tp-link:green:lan", 13), led("tp-link:green:system", 1),
                                             led("tp-link:green:qss", 0)};
constexpr led_gpio_desc tl_wr741nd_leds[] = {
    led("tp-link:green:lan1", 13), led("tp-link:green:lan2", 14), led("tp-link:green:lan3", 15),
    led("tp-link:green:lan4", 16), led("tp-link:green:qss", 0),   led("tp-link:green:system", 1),
    led("tp-link:green:wan", 17),
};

constexpr led_gpio_desc tl_wa901nd_v2_leds[] = {
    led("tp-link:green:system", 2), led("tp-link:green:qss", 4, false), led("tp-link:green:wlan", 9)};
constexpr polled_button_desc tl_wa901nd_v2_buttons[] = {key("reset", 3, kKeyRestart), key("qss", 7, kKeyWps)};

void __init tl_wr841n_v7_common_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  add_buttons(tl_reset_qss_buttons);
  ath79_add_mdio_bus(0, 0);
  add_eth(1, -1);
  add_eth(0, 1);
  add_pci_wmac();
}

// The 3G routers: USB with its power line offered to user space.
void __init tl_mr3x20_setup(int radio_led) {
  tl_wr841n_v7_common_setup();
  add_leds(tl_mr3x20_leds);
  ath79_pci_wmac_set_led_gpio(0, radio_led);
  usb_power(6);
  ath79_add_usb();
}

void __init tl_wa901nd_common_setup() {
  ath79_add_mdio_bus(0, 0);
  add_eth(1, 0);
  ath79_add_spi_flash(&tplink_flash_data);
}

}  // namespace

void __init tl_wr841n_v7_setup() {
  tl_wr841n_v7_common_setup();
  add_leds(tl_wr841n_v7_leds);
  ath79_pci_wmac_set_led_gpio(0, 0);
}

void __init tl_mr3220_setup() { tl_mr3x20_setup(1); }

void __init tl_mr3420_setup() { tl_mr3x20_setup(0); }

void __init tl_wa901nd_setup() {
  ath79_gpio_func_update(0, 0xf8);
  tl_wa901nd_common_setup();
  add_leds(tl_wa901nd_leds);
  add_buttons(tl_reset_qss_buttons);
  add_pci_wmac();
}

// Flash and one port only: the card in the slot is left as enumerated.
void __init tl_wa7510n_setup() {
  tl_wa901nd_common_setup();
  (void)ath79_add_pci_controller();
}

void __init tl_wr741nd_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_gpio_func_update(0, 0xf8);
  add_leds(tl_wr741nd_leds);
  add_buttons(tl_reset_qss_buttons);
  ath79_add_mdio_bus(0, 0);
  add_eth(1, -1);
  add_eth(0, 1);
  ath79_pci_wmac_set_led_gpio(0, 1);
  add_pci_wmac();
}

// An AR913x board: one port on a PHY at address 12, the on-SoC radio.
void __init tl_wa901nd_v2_setup() {
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x1000;
  ath79_eth0_data.reset_bit = 0x300;
  add_eth(0, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_wa901nd_v2_leds);
  add_buttons(tl_wa901nd_v2_buttons);
  add_soc_wmac();
}

namespace {

constexpr led_gpio_desc tl_wr941nd_leds[] = {led("tp-link:green:system", 2), led("tp-link:red:qss", 4, false),
                                             led("tp-link:green:qss", 5, false),
                                             led("tp-link:green:wlan", 9)};

// The switch behind MAC 0: one chip at address 0 of MDIO bus 0.
dsa_chip_config tl_wr941nd_dsa_chip = {
    .host_dev = nullptr,
    .sw_addr = 0,
    .eeprom_len = 0,
    .of_node = nullptr,
    .port_names = {(char *)"wan", (char *)"lan1", (char *)"lan2", (char *)"lan3", (char *)"lan4", (char *)"cpu"},
    .port_dn = {},
    .rtable = nullptr,
};
dsa_config tl_wr941nd_dsa_data = {.netdev = nullptr, .of_netdev = nullptr, .nr_chips = 1, .chip = &tl_wr941nd_dsa_chip};

}  // namespace

// An AR913x board whose MAC 0 is the CPU port of a switch chip.
void __init tl_wr941nd_setup() {
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  add_eth(0, 0);
  ath79_add_dsa(&ath79_eth0_device.dev, &ath79_mdio0_device, &tl_wr941nd_dsa_data);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tl_wr941nd_leds);
  add_buttons(tl_wa901nd_v2_buttons);
  add_soc_wmac();
}

namespace {

constexpr led_gpio_desc tl_wr841n_v1_5_leds[] = {
    led("tp-link:green:system", 2), led("tp-link:red:qss", 5, false), led("tp-link:green:qss", 4, false)};

// Its boot loader keeps no TP-Link header: the kernel carries the table.
const mtd_part_spec tl_wr841n_v1_5_partitions[] = {
    {.name = "redboot", .size = 0x020000, .offset = 0x000000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "kernel", .size = 0x140000, .offset = 0x020000, .mask_flags = 0},
    {.name = "rootfs", .size = 0x280000, .offset = 0x160000, .mask_flags = 0},
    {.name = "config", .size = 0x020000, .offset = 0x3e0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "firmware", .size = 0x3c0000, .offset = 0x020000, .mask_flags = 0},
};
const spi_flash_board_data tl_wr841n_v1_5_flash_data = {.name = nullptr,
                                                        .parts = tl_wr841n_v1_5_partitions,
                                                        .nr_parts = (int)ARRAY_SIZE(tl_wr841n_v1_5_partitions),
                                                        .type = "m25p80",
                                                        .part_probes = nullptr};

}  // namespace

// An AR71xx board with the same switch chip behind MAC 0 and an empty PCI
// host.
void __init tl_wr841n_v1_5_setup() {
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  add_eth(0, 0);
  ath79_add_dsa(&ath79_eth0_device.dev, &ath79_mdio0_device, &tl_wr941nd_dsa_data);
  ath79_add_spi_flash(&tl_wr841n_v1_5_flash_data);
  add_leds(tl_wr841n_v1_5_leds);
  add_buttons(tl_wa901nd_v2_buttons);
  (void)ath79_add_pci_controller();
}
