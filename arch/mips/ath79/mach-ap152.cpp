// The chip vendor's QCA9563 reference board: an AR8327 at address 0 of
// MDIO bus 0 on GE0 (SGMII), the on-SoC radio and the PCIe slot. MDIO bus
// 0 is registered as it stands, without the bus set-up.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap152_mac = 0xbfff0000, ap152_wmac_cal = 0xbfff1000;

constexpr led_gpio_desc ap152_leds[] = {led("ap152:green:usb0", gpio_num{7}), led("ap152:green:usb1", gpio_num{8})};
constexpr polled_button_desc ap152_buttons[] = {key("WPS button", gpio_num{1}, kKeyWps),
                                                key("Reset button", gpio_num{2}, kKeyRestart)};

constexpr ar8327_pad_cfg ap152_ar8327_pad0 = ath79_ar8327_sgmii_pad(true, false);
const ar8327_platform_data ap152_ar8327_data = ath79_ar8327_data(&ap152_ar8327_pad0, nullptr, nullptr);
const mdio_board_info ap152_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &ap152_ar8327_data}};

__initconst constexpr board_step ap152_board[] = {
    flash(&m25p80_flash_data),
    leds(ap152_leds),
    buttons(ap152_buttons),
    usb(),
    mdio_device(kMdio0),
    mdio_info(ap152_mdio_info),
    wmac(ap152_wmac_cal),
    pci(),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_SGMII)
            .phy_mask(0x1)
            .link(SPEED_1000)
            .full_duplex()
            .mdio(0)
            .address(mac_stored(ap152_mac))),
};

}  // namespace

ATH79_BOARD_SETUP(ap152_setup, ap152_board);
