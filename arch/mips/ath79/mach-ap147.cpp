// The chip vendor's QCA9533 reference board with the built-in switch: GE1
// in GMII on the switch, GE0 in MII on the switch's fifth PHY (taken out of
// the switch), both addressed from the word at 0xbfff0000, and the PCIe
// slot beside the on-SoC radio.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap147_mac = 0xbfff0000;
constexpr u32 ap147_wmac_cal = 0xbfff1000;

constexpr led_gpio_desc ap147_leds[] = {
    led("ap147:green:status", gpio_num{13}), led("ap147:green:wlan-2g", gpio_num{12}),
    led("ap147:green:lan1", gpio_num{16}), led("ap147:green:lan2", gpio_num{15}), led("ap147:green:lan3", gpio_num{14}),
    led("ap147:green:lan4", gpio_num{11}), led("ap147:green:wan", gpio_num{4}),
};
constexpr polled_button_desc ap147_buttons[] = {key("wps button", gpio_num{17}, kKeyWps)};

__initconst constexpr board_step ap147_board[] = {
    flash(&m25p80_flash_data),
    leds(ap147_leds),
    buttons(ap147_buttons),
    usb(),
    pci(),
    wmac(ap147_wmac_cal),
    gmac_ar933x(false, false),
    mdio_bus(kMdio0),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).full_duplex().address(mac_stored(ap147_mac))),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_MII)
            .phy_mask(0x10)
            .link(SPEED_100)
            .full_duplex()
            .address(mac_stored(ap147_mac, 1))),
    switch_phy4(0x10),
};

}  // namespace

ATH79_BOARD_SETUP(ap147_010_setup, ap147_board);
