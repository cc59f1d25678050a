// The chip vendor's AR7161 board with two PCI radios: eth0 over the four
// PHYs at MDIO addresses 0-3 and eth1 on the PHY at address 4, both in
// RGMII and addressed from the word at 0xbfff0000, and the radios in slots
// 17 and 18, each calibrated from its own flash block, which also holds its
// MAC address.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap96_mac = 0xbfff0000;
constexpr u32 ap96_wmac0_cal = 0xbfff1000, ap96_wmac0_mac = 0xbfff120c;
constexpr u32 ap96_wmac1_cal = 0xbfff5000, ap96_wmac1_mac = 0xbfff520c;

constexpr led_gpio_desc ap96_leds[] = {
    led("ap96:green:led2", gpio_num{2}), led("ap96:green:led3", gpio_num{1}),  led("ap96:orange:led4", gpio_num{6}),
    led("ap96:green:led5", gpio_num{5}), led("ap96:green:led12", gpio_num{0}), led("ap96:green:wps", gpio_num{4}),
};
constexpr polled_button_desc ap96_buttons[] = {key("reset", gpio_num{3}, kKeyRestart),
                                               key("wps", gpio_num{8}, kKeyWps)};

__initconst constexpr board_step ap96_board[] = {
    mdio_bus(kMdio0, 0xffffffe0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0xf)
            .link(SPEED_1000)
            .full_duplex()
            .address(mac_stored(ap96_mac))),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x10)
            .pll_1000(0x1f000000)
            .address(mac_stored(ap96_mac, 1))),
    usb(),
    flash(&m25p80_flash_data),
    leds(ap96_leds),
    buttons(ap96_buttons),
    pci_wmac_pair(ap96_wmac0_cal, mac_at(ap96_wmac0_mac), ap96_wmac1_cal, mac_at(ap96_wmac1_mac)),
};

}  // namespace

ATH79_BOARD_SETUP(ap96_setup, ap96_board);
