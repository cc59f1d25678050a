// The chip vendor's AR9344 reference board with the built-in switch: GE1
// in GMII on the switch, GE0 in MII on the switch's fifth PHY (taken out of
// the switch), the LAN LED pins routed to the switch's LED signals, and the
// on-SoC radio driving its LED on GPIO 12.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap143_mac0 = 0xbfff0000, ap143_mac1 = 0xbfff0006;
constexpr u32 ap143_wmac_cal = 0xbfff1000;
constexpr unsigned ap143_wmac_led = 12;

constexpr led_gpio_desc ap143_leds[] = {led("ap143:green:status", gpio_num{13}), led("ap143:green:wlan", gpio_num{12})};
constexpr polled_button_desc ap143_buttons[] = {key("WPS button", gpio_num{17}, kKeyWps)};

__initconst constexpr board_step ap143_board[] = {
    flash(&m25p80_flash_data),
    // The pins that show the switch's port LEDs, and the signal each carries.
    gpio_dir(gpio_num{4}, true),
    gpio_dir(gpio_num{16}, true),
    gpio_dir(gpio_num{15}, true),
    gpio_dir(gpio_num{14}, true),
    gpio_dir(gpio_num{11}, true),
    gpio_out_func(gpio_num{4}, 45),
    gpio_out_func(gpio_num{16}, 41),
    gpio_out_func(gpio_num{15}, 42),
    gpio_out_func(gpio_num{14}, 43),
    gpio_out_func(gpio_num{11}, 44),
    leds(ap143_leds),
    buttons(ap143_buttons),
    usb(),
    wmac_led(gpio_num{ap143_wmac_led}),
    wmac(ap143_wmac_cal),
    mdio_bus(kMdio0),
    mdio_bus(kMdio1),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_MII)
            .phy_mask(0x10)
            .link(SPEED_100)
            .full_duplex()
            .address(mac_stored(ap143_mac0))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(ap143_mac1))),
    switch_phy4(0x10),
};

}  // namespace

ATH79_BOARD_SETUP(ap143_setup, ap143_board);
