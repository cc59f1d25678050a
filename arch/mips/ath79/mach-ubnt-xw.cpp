// Ubiquiti's AR934x XW boards and the UniFi access points: the on-SoC
// radio calibrated from 0xbfff1000 beside a PCIe radio from 0xbfff5000
// (the Rocket M TI has the PCI radio only, from 0xbfff1000), both without
// an address of their own; MAC 0 stored at 0xbfff0000. The UniFi AP Pro
// and UniFi-AC-PRO put an AR8327 at address 0 of MDIO bus 0.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/phy-at803x.h>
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

// Describes eight boards as constant tables of set-up steps, each paired with a set-up name by
// ATH79_BOARD_SETUP at the end. The tables are constexpr, so building one touches no hardware; it
// only records pins, flash addresses and masks. Boards share fragments through steps(), so an edit
// to ubnt_radios or ubnt_xw_common reaches each board that includes it. Where a port names its
// PHYs, the MDIO bus mask, the port's phy_mask and any mdio_board_info address have to agree, or
// the MAC will look for a PHY the bus has skipped.
constexpr u32 ubnt_mac0 = 0xbfff0000, ubnt_mac1 = 0xbfff0006;
constexpr u32 ubnt_wmac_cal = 0xbfff1000, ubnt_pci_wmac_cal = 0xbfff5000;

constexpr polled_button_desc reset_on_gpio2[] = {key("reset", gpio_num{2}, kKeyRestart)};
constexpr polled_button_desc reset_on_gpio12[] = {key("reset", gpio_num{12}, kKeyRestart)};
// The UniFi AP Pro takes its button from here because GPIO 12, used for reset on the XW boards,
// drives its white dome LED.
constexpr polled_button_desc reset_on_gpio17[] = {key("reset", gpio_num{17}, kKeyRestart)};

// Both radios from flash, neither with an address of its own.
__initconst constexpr board_step ubnt_radios[] = {wmac(ubnt_wmac_cal), pci_wmac(ubnt_pci_wmac_cal)};

// Shared by the UniFi-AC-LITE and UniFi-AC-PRO tables, so a change of pin or polarity here affects
// both.
constexpr led_gpio_desc ubnt_dome_leds_7[] = {led("ubnt:white:dome", gpio_num{7}, kActiveHigh),
                                              led("ubnt:blue:dome", gpio_num{8}, kActiveHigh)};
constexpr led_gpio_desc uap_pro_leds[] = {led("ubnt:white:dome", gpio_num{12}, kActiveHigh),
                                          led("ubnt:blue:dome", gpio_num{13}, kActiveHigh)};
// GPIO 12 is left out of this run because the same boards use it for the reset button.
constexpr led_gpio_desc ubnt_xw_leds[] = {led("ubnt:red:link1", gpio_num{11}, kActiveLow),
                                          led("ubnt:orange:link2", gpio_num{16}, kActiveLow),
                                          led("ubnt:green:link3", gpio_num{13}, kActiveLow),
                                          led("ubnt:green:link4", gpio_num{14}, kActiveLow)};
// GPIO 17 is an LED here, so this list cannot be combined with reset_on_gpio17.
constexpr led_gpio_desc ubnt_agwp_leds[] = {led("ubnt:blue:wlan", gpio_num{13}, kActiveHigh),
                                            led("ubnt:white:status", gpio_num{17}, kActiveHigh)};
// Polarity changes halfway: GPIOs 16 to 18 light when low, 19 to 21 when high. Giving all six the
// same polarity would invert three of them.
constexpr led_gpio_desc ubnt_rm_ti_leds[] = {
    led("ubnt:green:link1", gpio_num{16}, kActiveLow),  led("ubnt:green:link2", gpio_num{17}, kActiveLow),
    led("ubnt:green:link3", gpio_num{18}, kActiveLow),  led("ubnt:green:link4", gpio_num{19}, kActiveHigh),
    led("ubnt:green:link5", gpio_num{20}, kActiveHigh), led("ubnt:green:link6", gpio_num{21}, kActiveHigh),
};

// Pad 0 in SGMII with its delay (UniFi-AC-PRO) or in RGMII with both clock
// delays (UniFi AP Pro), its CPU port forced.
constexpr ar8327_pad_cfg ubnt_sgmii_pad0 = ath79_ar8327_sgmii_pad(true, false);
constexpr ar8327_pad_cfg ubnt_rgmii_pad0 = ath79_ar8327_rgmii_pad();
// Only the first of the three pointers is set, so pad 0 is the one pad described. This data and
// the pad it points to are not marked __initconst, unlike the step tables, so a pointer to them
// stays valid after init memory is released.
const ar8327_platform_data ubnt_uf_ac_pro_ar8327_data = ath79_ar8327_data(&ubnt_sgmii_pad0, nullptr, nullptr);
const ar8327_platform_data uap_pro_ar8327_data = ath79_ar8327_data(&ubnt_rgmii_pad0, nullptr, nullptr);
const mdio_board_info ubnt_uf_ac_pro_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &ubnt_uf_ac_pro_ar8327_data}};
const mdio_board_info uap_pro_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &uap_pro_ar8327_data}};

// The PHYs' board data: option words for their driver.
const at803x_platform_data ubnt_loco_xw_phy_data = {.flags = 0x08000000, .reset_gpio = 0};
const at803x_platform_data ubnt_rm_ti_phy_data = {.flags = 0xe0000000, .reset_gpio = 0};
// Address 1 has to match the board's masks: 1 << 1 is 0x2, the port's phy_mask, and its complement
// 0xfffffffd is the bus mask.
const mdio_board_info ubnt_loco_xw_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 1, .platform_data = &ubnt_loco_xw_phy_data}};
// Address 4 corresponds to bit 4, the 0x10 in the phy_mask of this board's MAC 0.
const mdio_board_info ubnt_rm_ti_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 4, .platform_data = &ubnt_rm_ti_phy_data}};

// Flash, LEDs, button and radios of the XW boards; their MAC 0 in MII on
// MDIO bus 0 at the stored address, which each board refines.
__initconst constexpr board_step ubnt_xw_common[] = {
    flash(&m25p80_flash_data), leds(ubnt_xw_leds), buttons(reset_on_gpio12), steps(ubnt_radios), gmac_ar934x(0x12)};
// Being constexpr, this port cannot be altered by the calls chained onto it, so what one board
// adds does not leak into another.
constexpr eth_port ubnt_xw_ge0 = eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).mdio(0).address(mac_stored(ubnt_mac0));

// A set bit in the bus mask means that address is not probed. 0xffffffef clears only bit 4,
// leaving address 4, and phy_mask(0x10) selects that same address for the port.
__initconst constexpr board_step ubnt_uf_ac_lite_board[] = {
    flash(&mx25l12805d_flash_data),
    mdio_bus(kMdio0, 0xffffffef),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_SGMII).phy_mask(0x10).mdio(0).pll_10(0x1313).address(
        mac_stored(ubnt_mac0))),
    steps(ubnt_radios),
    leds(ubnt_dome_leds_7),
    buttons(reset_on_gpio2),
};

// Here phy_mask(0x1) is address 0, where the AR8327 sits according to ubnt_uf_ac_pro_mdio_info.
__initconst constexpr board_step ubnt_uf_ac_pro_board[] = {
    flash(&mx25l12805d_flash_data),
    mdio_info(ubnt_uf_ac_pro_mdio_info),
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_SGMII).phy_mask(0x1).mdio(0).address(mac_stored(ubnt_mac0))),
    usb(),
    steps(ubnt_radios),
    leds(ubnt_dome_leds_7),
    buttons(reset_on_gpio2),
};

__initconst constexpr board_step uap_pro_board[] = {
    flash(&m25p80_flash_data),
    leds(uap_pro_leds),
    buttons(reset_on_gpio17),
    steps(ubnt_radios),
    mdio_bus(kMdio0),
    mdio_info(uap_pro_mdio_info),
    gmac_ar934x(0x1),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(0x06000000).address(
        mac_stored(ubnt_mac0))),
};

// 0x23 is bits 0, 1 and 5, and 0xffffffdc is its complement, so the bus probes exactly the PHYs
// the port claims. With several PHYs no single one can speak for the MAC's link, hence the fixed
// 100 Mbit/s full duplex.
__initconst constexpr board_step ubnt_nm_xw_board[] = {
    steps(ubnt_xw_common),
    mdio_bus(kMdio0, 0xffffffdc),
    eth(ubnt_xw_ge0.phy_mask(0x23).link(SPEED_100).full_duplex()),
};

// One PHY serves the port, so no speed is forced, unlike in the table above.
__initconst constexpr board_step ubnt_loco_xw_board[] = {
    steps(ubnt_xw_common),
    mdio_info(ubnt_loco_xw_mdio_info),
    mdio_bus(kMdio0, 0xfffffffd),
    eth(ubnt_xw_ge0.phy_mask(0x2)),
};

// Spells out the common steps instead of including ubnt_xw_common, because the GMAC value is 0x1
// rather than 0x12 and the port runs in RGMII.
__initconst constexpr board_step ubnt_rm_xw_board[] = {
    flash(&m25p80_flash_data),
    leds(ubnt_xw_leds),
    buttons(reset_on_gpio12),
    steps(ubnt_radios),
    gmac_ar934x(0x1),
    mdio_bus(kMdio0, 0xffffffef),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x10).mdio(0).pll_1000(0x06000000).address(
        mac_stored(ubnt_mac0))),
};

// MAC 1 is the only port here, yet it takes the address stored for MAC 0.
__initconst constexpr board_step ubnt_agwp_board[] = {
    flash(&m25p80_flash_data),
    leds(ubnt_agwp_leds),
    buttons(reset_on_gpio12),
    steps(ubnt_radios),
    gmac_ar934x(0x40),
    mdio_bus(kMdio1),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).address(mac_stored(ubnt_mac0))),
};

// The Rocket M TI's second GMAC field pair, which no other board sets.
void __init ubnt_rm_ti_gmac_fields() { ath79_gmac_setup_field_pair(3, 3); }

// Two ports on two buses: MAC 0 finds its PHY at address 4 of bus 0, MAC 1 at address 3 of bus 1
// (0x8 is 1 << 3). MAC 1's address is read six bytes after MAC 0's, directly behind it in flash.
__initconst constexpr board_step ubnt_rm_ti_board[] = {
    flash(&m25p80_flash_data),
    leds(ubnt_rm_ti_leds),
    buttons(reset_on_gpio12),
    pci_wmac(ubnt_wmac_cal),
    gmac_ar934x(0x1),
    call(ubnt_rm_ti_gmac_fields),
    mdio_info(ubnt_rm_ti_mdio_info),
    mdio_bus(kMdio0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x10)
            .mdio(0)
            .pll_10(0x1313)
            .pll_1000(0x02000000)
            .address(mac_stored(ubnt_mac0))),
    mdio_bus(kMdio1),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).phy_mask(0x8).mdio(1).address(mac_stored(ubnt_mac1))),
};

}  // namespace

// Placed after the anonymous namespace closes, since names defined inside it would be local to
// this file and no other could refer to them.
ATH79_BOARD_SETUP(ubnt_uf_ac_lite_setup, ubnt_uf_ac_lite_board);
ATH79_BOARD_SETUP(ubnt_uf_ac_pro_setup, ubnt_uf_ac_pro_board);
ATH79_BOARD_SETUP(uap_pro_setup, uap_pro_board);
ATH79_BOARD_SETUP(ubnt_nm_xw_setup, ubnt_nm_xw_board);
ATH79_BOARD_SETUP(ubnt_loco_xw_setup, ubnt_loco_xw_board);
ATH79_BOARD_SETUP(ubnt_rm_xw_setup, ubnt_rm_xw_board);
ATH79_BOARD_SETUP(ubnt_agwp_setup, ubnt_agwp_board);
ATH79_BOARD_SETUP(ubnt_rm_ti_setup, ubnt_rm_ti_board);
