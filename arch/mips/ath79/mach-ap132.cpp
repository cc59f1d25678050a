// The chip vendor's QCA9556 reference board: an AR8327 at address 0 of MDIO
// bus 1 on GE1 (SGMII), the on-SoC radio, and two GPIOs routed to SoC
// signals by writing the GPIO block's registers themselves.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap132_mac = 0xbfff0000, ap132_wmac_cal = 0xbfff1000;
// The GPIO block's registers the board writes directly: the one whose
// bits 16-23 name a GPIO for an input signal, and the output functions of
// GPIOs 16-19.
constexpr u32 kGpioRegInput = 0x50, kGpioRegOutFunc4 = 0x3c;

constexpr led_gpio_desc ap132_leds[] = {led("ap132:red:status", gpio_num{14}), led("ap132:red:wps", gpio_num{15}),
                                        led("ap132:red:wlan-2g", gpio_num{13}), led("ap132:red:usb", gpio_num{4})};
constexpr polled_button_desc ap132_buttons[] = {key("WPS button", gpio_num{16}, kKeyWps)};

// Pad 0 to the SoC's SGMII MAC with its delay; the CPU port forced to
// 1000 Mbit/s full duplex with pause both ways.
constexpr ar8327_pad_cfg ap132_ar8327_pad0 = ath79_ar8327_sgmii_pad(true, false);
const ar8327_platform_data ap132_ar8327_data = ath79_ar8327_data(&ap132_ar8327_pad0, nullptr, nullptr);
const mdio_board_info ap132_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.1", .phy_addr = 0, .platform_data = &ap132_ar8327_data}};

void gpio_reg_rmw(u32 reg, u32 clear, u32 set) {
  volatile u32 *r = (volatile u32 *)(uintptr_t)(ath79_gpio_base + reg);
  *r = (*r & ~clear) | set;
  (void)*r;
}

// GPIO 19 feeds the input signal of bits 16-23; GPIOs 17 and 19 drive (a
// clear output-enable bit drives the pin here) the SoC signals 0x21 and
// 0x20.
void __init ap132_route_pins() {
  gpio_reg_rmw(kGpioRegInput, 0xffu << 16, 19u << 16);
  gpio_reg_rmw(AR71XX_GPIO_REG_OE, (1u << 19) | (1u << 17), 0);
  gpio_reg_rmw(kGpioRegOutFunc4, 0xffu << 8 | 0xffu << 24, 0x21u << 8 | 0x20u << 24);
}

__initconst constexpr board_step ap132_board[] = {
    flash(&m25p80_flash_data),
    leds(ap132_leds),
    buttons(ap132_buttons),
    usb(),
    wmac(ap132_wmac_cal),
    call(ap132_route_pins),
    mdio_bus(kMdio1),
    mdio_info(ap132_mdio_info),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_SGMII)
            .phy_mask(0x1)
            .link(SPEED_1000)
            .full_duplex()
            .mdio(1)
            .pll_1000(0x03000101)
            .address(mac_stored(ap132_mac))),
};

}  // namespace

ATH79_BOARD_SETUP(ap132_setup, ap132_board);
