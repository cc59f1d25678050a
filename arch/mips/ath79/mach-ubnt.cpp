// Ubiquiti boards of the first generation: the RouterStation family on the
// AR7161, addressed from the boot loader's "ethaddr" with the PCI host; the
// M-series boards with one PCI radio calibrated from 0xbfff1000 and their
// MACs stored at 0xbfff0000 and 0xbfff0006; and the AirGateway with the
// on-SoC radio.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ubnt_mac0 = 0xbfff0000, ubnt_mac1 = 0xbfff0006, ubnt_cal = 0xbfff1000;
// The byte of PCI radio 0's record the Outdoor+ sets before the radio is
// registered: the radio driver reads it as a board option.
constexpr size_t kUopRadioOptionByte = 4172;

constexpr polled_button_desc ubnt_reset_button[] = {key("reset", gpio_num{12}, kKeyRestart)};


// ---- the RouterStation family ----------------------------------------------

constexpr polled_button_desc ubnt_rs_buttons[] = {key("sw4", gpio_num{8}, kKeyRestart)};
constexpr led_gpio_desc ubnt_rs_leds[] = {led("ubnt:green:rf", gpio_num{2}, kActiveHigh)};
constexpr led_gpio_desc ubnt_ls_sr71_leds[] = {
    led("ubnt:green:d22", gpio_num{5}, kActiveHigh), led("ubnt:green:d23", gpio_num{4}, kActiveHigh),
    led("ubnt:green:d24", gpio_num{2}, kActiveHigh), led("ubnt:red:d25", gpio_num{0}, kActiveHigh),
    led("ubnt:red:d26", gpio_num{1}, kActiveHigh), led("ubnt:green:d27", gpio_num{6}, kActiveHigh),
    led("ubnt:green:d28", gpio_num{7}, kActiveHigh),
};

__initconst constexpr board_step ubnt_rs_common[] = {flash(&redboot_flash_data), buttons(ubnt_rs_buttons), pci()};

// ---- the M series ------------------------------------------------------------

constexpr led_gpio_desc ubnt_bm_leds[] = {led("ubnt:red:link1", gpio_num{0}, kActiveHigh),
                                          led("ubnt:orange:link2", gpio_num{1}, kActiveHigh),
                                          led("ubnt:green:link3", gpio_num{11}, kActiveHigh),
                                          led("ubnt:green:link4", gpio_num{7}, kActiveHigh)};
constexpr led_gpio_desc ubnt_uf_leds[] = {led("ubnt:orange:dome", gpio_num{1}, kActiveHigh),
                                          led("ubnt:green:dome", gpio_num{0}, kActiveHigh)};
constexpr led_gpio_desc ubnt_u20_leds[] = {led("ubnt:orange:front", gpio_num{1}, kActiveHigh),
                                           led("ubnt:green:front", gpio_num{0}, kActiveHigh)};
constexpr led_gpio_desc ubnt_uop_leds[] = {led("ubnt:white:front", gpio_num{1}, kActiveHigh),
                                           led("ubnt:blue:front", gpio_num{0}, kActiveHigh)};
constexpr led_gpio_desc ubnt_ar_leds[] = {led("ubnt:green:globe", gpio_num{0}, kActiveLow),
                                          led_on("ubnt:green:power", gpio_num{11}, kActiveLow)};
constexpr led_gpio_desc ubnt_agw_leds[] = {led("ubnt:blue:wlan", gpio_num{0}, kActiveHigh),
                                           led("ubnt:white:status", gpio_num{1}, kActiveHigh)};

// Both ports at their stored addresses on the bus's first five PHYs.
__initconst constexpr board_step ubnt_two_ports[] = {
    mdio_bus(kMdio0, 0xffffffe0), eth(eth_port(0).address(mac_stored(ubnt_mac0))),
    eth(eth_port(1).address(mac_stored(ubnt_mac1)))};

__initconst constexpr board_step ubnt_rs_board[] = {
    steps(ubnt_rs_common),
    mdio_bus(kMdio0, 0xffe0ffff),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x100000).address(mac_cmdline())),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RMII).link(SPEED_100).full_duplex().address(mac_cmdline_local())),
    usb(),
    leds(ubnt_rs_leds),
};

__initconst constexpr board_step ubnt_rspro_board[] = {
    steps(ubnt_rs_common),
    mdio_bus(kMdio0, 0xffffffe0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x10).address(mac_cmdline())),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0xf)
            .link(SPEED_1000)
            .full_duplex()
            .address(mac_cmdline_local())),
    usb(),
    leds(ubnt_rs_leds),
};

__initconst constexpr board_step ubnt_lsx_board[] = {steps(ubnt_rs_common)};

__initconst constexpr board_step ubnt_ls_sr71_board[] = {
    steps(ubnt_rs_common),
    mdio_bus(kMdio0, 0xfffffffd),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x2).address(mac_cmdline())),
    leds(ubnt_ls_sr71_leds),
};

// Bullet M and the XM board; first in the Nanostation M and Rocket M. The
// second port's address is prepared for a set-up that registers it.
__initconst constexpr board_step ubnt_bm_board[] = {
    leds(ubnt_bm_leds),
    buttons(ubnt_reset_button),
    flash(&m25p80_flash_data),
    pci_wmac(ubnt_cal),
    mdio_bus(kMdio0, 0xffffffef),
    eth(eth_port(0).address(mac_stored(ubnt_mac0))),
    eth_record(eth_port(1).address(mac_stored(ubnt_mac1))),
};
__initconst constexpr board_step ubnt_nm_board[] = {steps(ubnt_bm_board), eth(eth_port(1))};
__initconst constexpr board_step ubnt_rm_board[] = {steps(ubnt_bm_board), usb()};

__initconst constexpr board_step ubnt_uf_board[] = {
    flash(&m25p80_flash_data), mdio_bus(kMdio0, 0xffffffef), eth(eth_port(0).address(mac_stored(ubnt_mac0))),
    pci_wmac(ubnt_cal),        leds(ubnt_uf_leds),      buttons(ubnt_reset_button),
};

__initconst constexpr board_step ubnt_u20_board[] = {
    flash(&m25p80_flash_data), steps(ubnt_two_ports),        pci_wmac(ubnt_cal),
    leds(ubnt_u20_leds),       buttons(ubnt_reset_button),
};

__initconst constexpr board_step ubnt_ar_board[] = {
    flash(&m25p80_flash_data),
    mdio_bus(kMdio0, 0xffffffef),
    eth(eth_port(1).address(mac_stored_local(ubnt_mac0))),
    eth(eth_port(0).address(mac_stored(ubnt_mac0))),
    usb(),
    pci_wmac(ubnt_cal),
    leds(ubnt_ar_leds),
    buttons(ubnt_reset_button),
};

// The Outdoor+ sets a byte of PCI radio 0's record before the radio is
// registered: the radio driver reads it as a board option.
void __init ubnt_uop_radio_option() { ((u8 *)ath79_pci_wmac_get_pdata(0))[kUopRadioOptionByte] = 1; }

__initconst constexpr board_step ubnt_uop_board[] = {
    flash(&m25p80_flash_data), steps(ubnt_two_ports),    call(ubnt_uop_radio_option), pci_wmac(ubnt_cal),
    leds(ubnt_uop_leds),       buttons(ubnt_reset_button),
};

// The AirGateway's strap bit at 0x18060000 + 0xac, set once its pin
// functions are cleared and before anything is registered.
void __init ubnt_agw_strap() {
  volatile u32 *strap = (volatile u32 *)(uintptr_t)(ath79_reset_base + 0xac);
  *strap = *strap | 0x40000;
  (void)*strap;
}

__initconst constexpr board_step ubnt_agw_board[] = {
    gpio_func(0, 0xf8),
    call(ubnt_agw_strap),
    flash(&m25p80_flash_data),
    leds(ubnt_agw_leds),
    buttons(ubnt_reset_button),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_stored(ubnt_mac0))),
    eth(eth_port(0).address(mac_stored(ubnt_mac1))),
    wmac(ubnt_cal),
};

}  // namespace

ATH79_BOARD_SETUP(ubnt_rs_setup, ubnt_rs_board);
ATH79_BOARD_SETUP(ubnt_rspro_setup, ubnt_rspro_board);
ATH79_BOARD_SETUP(ubnt_lsx_setup, ubnt_lsx_board);
ATH79_BOARD_SETUP(ubnt_ls_sr71_setup, ubnt_ls_sr71_board);
ATH79_BOARD_SETUP(ubnt_bm_setup, ubnt_bm_board);
ATH79_BOARD_SETUP(ubnt_nm_setup, ubnt_nm_board);
ATH79_BOARD_SETUP(ubnt_rm_setup, ubnt_rm_board);
ATH79_BOARD_SETUP(ubnt_uf_setup, ubnt_uf_board);
ATH79_BOARD_SETUP(ubnt_u20_setup, ubnt_u20_board);
ATH79_BOARD_SETUP(ubnt_ar_setup, ubnt_ar_board);
ATH79_BOARD_SETUP(ubnt_uop_setup, ubnt_uop_board);
ATH79_BOARD_SETUP(ubnt_agw_setup, ubnt_agw_board);
