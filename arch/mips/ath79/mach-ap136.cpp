// The chip vendor's QCA9558 reference boards AP135-020, AP136-010 and
// AP136-020: an AR8327 at address 0 of MDIO bus 0 on both MACs (GE0 in
// RGMII, GE1 in SGMII), the NAND controller beside the NOR flash, the
// on-SoC radio and a PCIe radio or slot. The boards differ in which switch
// pad faces which MAC and in GE0's PLL word at 1000 Mbit/s.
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

constexpr u32 ap136_mac = 0xbfff0000, ap136_wmac_cal = 0xbfff1000, ap136_pci_wmac_cal = 0xbfff5000;

constexpr led_gpio_desc ap136_leds[] = {
    led("ap136:green:status", gpio_num{19}), led("ap136:red:status", gpio_num{14}),
    led("ap136:green:wps", gpio_num{20}), led("ap136:red:wps", gpio_num{15}), led("ap136:red:wlan-2g", gpio_num{13}),
    led("ap136:red:usb", gpio_num{4}),
};
// The AP136's table under the AP135-020's names.
constexpr led_gpio_desc ap135_leds[] = {
    led("ap135:green:status", gpio_num{19}), led("ap135:red:status", gpio_num{14}),
    led("ap135:green:wps", gpio_num{20}), led("ap135:red:wps", gpio_num{15}), led("ap135:red:wlan-2g", gpio_num{13}),
    led("ap135:red:usb", gpio_num{4}),
};
constexpr polled_button_desc ap136_buttons[] = {key("WPS button", gpio_num{16}, kKeyWps),
                                                key("RFKILL button", gpio_num{21}, kKeyRfkill)};

// The AP136-010 faces GE0 with pad 0 in RGMII and GE1 with pad 6 in SGMII;
// the AP136-020 and the AP135-020 the other way round.
constexpr ar8327_pad_cfg ap136_010_pad0 = ath79_ar8327_rgmii_pad();
constexpr ar8327_pad_cfg ap136_010_pad6 = ath79_ar8327_sgmii_pad(false, true);
constexpr ar8327_pad_cfg ap136_020_pad0 = ath79_ar8327_sgmii_pad(true, false);
constexpr ar8327_pad_cfg ap136_020_pad6 = ath79_ar8327_rgmii_pad();
const ar8327_platform_data ap136_010_ar8327_data = ath79_ar8327_data(&ap136_010_pad0, &ap136_010_pad6, nullptr);
const ar8327_platform_data ap136_020_ar8327_data = ath79_ar8327_data(&ap136_020_pad0, &ap136_020_pad6, nullptr);

// What follows the LEDs on every board: the buttons, USB, NAND, the on-SoC
// radio and the bus of the switch.
__initconst constexpr board_step ap136_common[] = {
    buttons(ap136_buttons), usb(), nand(), wmac(ap136_wmac_cal), gmac_qca955x(0x1), mdio_bus(kMdio0),
};

// GE0 in RGMII to the switch, GE1 in SGMII with no address of its own (it
// gets a random one); each board adds GE0's PLL word at 1000 Mbit/s.
constexpr eth_port ap136_ge0 =
    eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).address(mac_stored(ap136_mac));
constexpr eth_port ap136_ge1 =
    eth_port(1).if_mode(PHY_INTERFACE_MODE_SGMII).link(SPEED_1000).full_duplex().pll_1000(0x03000101);

__initconst constexpr board_step ap136_010_board[] = {
    flash(&m25p80_flash_data),
    leds(ap136_leds),
    steps(ap136_common),
    mdio0_chip(&ap136_010_ar8327_data),
    eth(ap136_ge0.pll_1000(0xa6000000)),
    eth(ap136_ge1),
    pci_wmac(ap136_pci_wmac_cal),
};
__initconst constexpr board_step ap136_020_board[] = {
    flash(&m25p80_flash_data),
    leds(ap136_leds),
    steps(ap136_common),
    mdio0_chip(&ap136_020_ar8327_data),
    eth(ap136_ge0.pll_1000(0x56000000)),
    eth(ap136_ge1),
    pci_wmac(ap136_pci_wmac_cal),
};
__initconst constexpr board_step ap135_020_board[] = {
    flash(&m25p80_flash_data),
    leds(ap135_leds),
    steps(ap136_common),
    mdio0_chip(&ap136_020_ar8327_data),
    eth(ap136_ge0.pll_1000(0x56000000)),
    eth(ap136_ge1),
    pci(),
};

}  // namespace

ATH79_BOARD_SETUP(ap136_010_setup, ap136_010_board);
ATH79_BOARD_SETUP(ap136_020_setup, ap136_020_board);
ATH79_BOARD_SETUP(ap135_020_setup, ap135_020_board);
