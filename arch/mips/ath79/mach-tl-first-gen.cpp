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
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 tl_mac_base = 0xbf01fc00, tl_wmac_cal = 0xbfff1000;

// A port with the family's default interface, addressed from the base + k.
constexpr eth_port tl_port(int id, int k) { return eth_port(id).address(mac_stored(tl_mac_base, k)); }

constexpr polled_button_desc tl_reset_qss_buttons[] = {key("reset", gpio_num{11}, kKeyRestart),
                                                       key("qss", gpio_num{12}, kKeyWps)};
constexpr led_gpio_desc tl_wr841n_v7_leds[] = {led("tp-link:green:system", gpio_num{1}),
                                               led("tp-link:green:qss", gpio_num{0})};
constexpr led_gpio_desc tl_mr3x20_leds[] = {led("tp-link:green:system", gpio_num{1}),
                                            led("tp-link:green:qss", gpio_num{0}),
                                            led("tp-link:green:3g", gpio_num{8})};
constexpr led_gpio_desc tl_wa901nd_leds[] = {led("tp-link:green:lan", gpio_num{13}),
                                             led("tp-link:green:system", gpio_num{1}),
                                             led("tp-link:green:qss", gpio_num{0})};
constexpr led_gpio_desc tl_wr741nd_leds[] = {
    led("tp-link:green:lan1", gpio_num{13}), led("tp-link:green:lan2", gpio_num{14}),
    led("tp-link:green:lan3", gpio_num{15}), led("tp-link:green:lan4", gpio_num{16}),
    led("tp-link:green:qss", gpio_num{0}), led("tp-link:green:system", gpio_num{1}),
    led("tp-link:green:wan", gpio_num{17}),
};

constexpr led_gpio_desc tl_wa901nd_v2_leds[] = {
    led("tp-link:green:system", gpio_num{2}), led("tp-link:green:qss", gpio_num{4}, kActiveHigh),
    led("tp-link:green:wlan", gpio_num{9})};
constexpr polled_button_desc tl_wa901nd_v2_buttons[] = {key("reset", gpio_num{3}, kKeyRestart),
                                                        key("qss", gpio_num{7}, kKeyWps)};

// The radios take the base itself as their address.
__initconst constexpr board_step tl_wr841n_v7_common[] = {
    flash(&tplink_flash_data),
    buttons(tl_reset_qss_buttons),
    mdio_bus(kMdio0),
    eth(tl_port(1, -1)),
    eth(tl_port(0, 1)),
    pci_wmac(tl_wmac_cal, mac_stored(tl_mac_base)),
};

__initconst constexpr board_step tl_wr841n_v7_board[] = {steps(tl_wr841n_v7_common), leds(tl_wr841n_v7_leds),
                                                         pci_wmac_led(kRadio0, gpio_num{0})};

// The 3G routers: USB with its power line offered to user space.
__initconst constexpr board_step tl_mr3220_board[] = {
    steps(tl_wr841n_v7_common), leds(tl_mr3x20_leds), pci_wmac_led(kRadio0, gpio_num{1}),
    usb_power_on(gpio_num{6}), usb(),
};
__initconst constexpr board_step tl_mr3420_board[] = {
    steps(tl_wr841n_v7_common), leds(tl_mr3x20_leds), pci_wmac_led(kRadio0, gpio_num{0}),
    usb_power_on(gpio_num{6}), usb(),
};

__initconst constexpr board_step tl_wa901nd_common[] = {mdio_bus(kMdio0), eth(tl_port(1, 0)), flash(&tplink_flash_data)};

__initconst constexpr board_step tl_wa901nd_board[] = {
    gpio_func(0, 0xf8),
    steps(tl_wa901nd_common),
    leds(tl_wa901nd_leds),
    buttons(tl_reset_qss_buttons),
    pci_wmac(tl_wmac_cal, mac_stored(tl_mac_base)),
};

// Flash and one port only: the card in the slot is left as enumerated.
__initconst constexpr board_step tl_wa7510n_board[] = {steps(tl_wa901nd_common), pci()};

__initconst constexpr board_step tl_wr741nd_board[] = {
    flash(&tplink_flash_data),
    gpio_func(0, 0xf8),
    leds(tl_wr741nd_leds),
    buttons(tl_reset_qss_buttons),
    mdio_bus(kMdio0),
    eth(tl_port(1, -1)),
    eth(tl_port(0, 1)),
    pci_wmac_led(kRadio0, gpio_num{1}),
    pci_wmac(tl_wmac_cal, mac_stored(tl_mac_base)),
};

// An AR913x board: one port on a PHY at address 12, the on-SoC radio.
__initconst constexpr board_step tl_wa901nd_v2_board[] = {
    mdio_bus(kMdio0),
    eth(tl_port(0, 0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x1000).reset_bit(0x300)),
    flash(&tplink_flash_data),
    leds(tl_wa901nd_v2_leds),
    buttons(tl_wa901nd_v2_buttons),
    wmac(tl_wmac_cal, mac_stored(tl_mac_base)),
};

}  // namespace

ATH79_BOARD_SETUP(tl_wr841n_v7_setup, tl_wr841n_v7_board);
ATH79_BOARD_SETUP(tl_mr3220_setup, tl_mr3220_board);
ATH79_BOARD_SETUP(tl_mr3420_setup, tl_mr3420_board);
ATH79_BOARD_SETUP(tl_wa901nd_setup, tl_wa901nd_board);
ATH79_BOARD_SETUP(tl_wa7510n_setup, tl_wa7510n_board);
ATH79_BOARD_SETUP(tl_wr741nd_setup, tl_wr741nd_board);
ATH79_BOARD_SETUP(tl_wa901nd_v2_setup, tl_wa901nd_v2_board);

namespace {

constexpr led_gpio_desc tl_wr941nd_leds[] = {led("tp-link:green:system", gpio_num{2}),
                                             led("tp-link:red:qss", gpio_num{4}, kActiveHigh),
                                             led("tp-link:green:qss", gpio_num{5}, kActiveHigh),
                                             led("tp-link:green:wlan", gpio_num{9})};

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

// An AR913x board whose MAC 0 is the CPU port of a switch chip.
__initconst constexpr board_step tl_wr941nd_board[] = {
    mdio_bus(kMdio0),
    eth(tl_port(0, 0).if_mode(PHY_INTERFACE_MODE_RMII).link(SPEED_100).full_duplex()),
    dsa(0, kMdio0, &tl_wr941nd_dsa_data),
    flash(&tplink_flash_data),
    leds(tl_wr941nd_leds),
    buttons(tl_wa901nd_v2_buttons),
    wmac(tl_wmac_cal, mac_stored(tl_mac_base)),
};

}  // namespace

ATH79_BOARD_SETUP(tl_wr941nd_setup, tl_wr941nd_board);

namespace {

constexpr led_gpio_desc tl_wr841n_v1_5_leds[] = {
    led("tp-link:green:system", gpio_num{2}), led("tp-link:red:qss", gpio_num{5}, kActiveHigh),
    led("tp-link:green:qss", gpio_num{4}, kActiveHigh)};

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

// An AR71xx board with the same switch chip behind MAC 0 and an empty PCI
// host.
__initconst constexpr board_step tl_wr841n_v1_5_board[] = {
    mdio_bus(kMdio0),
    eth(tl_port(0, 0).if_mode(PHY_INTERFACE_MODE_RMII).link(SPEED_100).full_duplex()),
    dsa(0, kMdio0, &tl_wr941nd_dsa_data),
    flash(&tl_wr841n_v1_5_flash_data),
    leds(tl_wr841n_v1_5_leds),
    buttons(tl_wa901nd_v2_buttons),
    pci(),
};

}  // namespace

ATH79_BOARD_SETUP(tl_wr841n_v1_5_setup, tl_wr841n_v1_5_board);
