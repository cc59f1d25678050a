// The chip vendor's AR9344 reference board with an AR8327 on GE0 (RGMII,
// MDIO bus 0) and the built-in switch on GE1, the on-SoC radio beside a
// PCIe radio, and the NAND controller.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 db120_mac0 = 0xbfff0000, db120_mac1 = 0xbfff0006;
constexpr u32 db120_wmac_cal = 0xbfff1000, db120_pci_wmac_cal = 0xbfff5000;

constexpr led_gpio_desc db120_leds[] = {
    led("db120:green:status", gpio_num{14}), led("db120:green:wps", gpio_num{15}),
    led("db120:green:wlan-5g", gpio_num{12}), led("db120:green:wlan-2g", gpio_num{13}),
    led("db120:green:usb", gpio_num{11}),
};
constexpr polled_button_desc db120_buttons[] = {key("WPS button", gpio_num{16}, kKeyWps)};

// The AR8327 at address 0 of MDIO bus 0: pad 0 in RGMII with both clock
// delays, the CPU port forced to 1000 Mbit/s full duplex with pause both
// ways, and its LED control words with open-drain outputs.
constexpr ar8327_pad_cfg db120_ar8327_pad0 = {.mode = AR8327_PAD_MAC_RGMII, .rxclk_sel = 0, .txclk_sel = 0,
                                              .pipe_rxclk_sel = 0, .rxclk_delay_en = 1, .txclk_delay_en = 1,
                                              .sgmii_delay_en = 0, .txclk_delay_sel = 1, .rxclk_delay_sel = 2,
                                              .mac06_exchange_dis = 0};
constexpr ar8327_led_cfg db120_ar8327_leds = {.led_ctrl0 = 0x0, .led_ctrl1 = 0xc737c737, .led_ctrl2 = 0x0,
                                              .led_ctrl3 = 0x00c30c00, .open_drain = 1};
const ar8327_platform_data db120_ar8327_data = {
    .pad0_cfg = &db120_ar8327_pad0, .pad5_cfg = nullptr, .pad6_cfg = nullptr, .sgmii_cfg = nullptr,
    .port0_cfg = {.force_link = AR8327_PORT_FORCE, .speed = 2,
                  .flags = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE},
    .port6_cfg = {}, .led_cfg = &db120_ar8327_leds, .get_port_link = nullptr, .num_leds = 0, .leds = nullptr};
const mdio_board_info db120_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &db120_ar8327_data}};

__initconst constexpr board_step db120_board[] = {
    gpio_out_func(gpio_num{11}, 0),
    flash(&m25p80_flash_data),
    leds(db120_leds),
    buttons(db120_buttons),
    usb(),
    wmac(db120_wmac_cal),
    pci_wmac(db120_pci_wmac_cal),
    gmac_ar934x(0x41),
    mdio_bus(kMdio1),
    mdio_bus(kMdio0),
    mdio_info(db120_mdio_info),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .mdio(0)
            .pll_1000(0x06000000)
            .address(mac_stored(db120_mac0))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(db120_mac1))),
    nand(),
};

}  // namespace

ATH79_BOARD_SETUP(db120_setup, db120_board);
