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
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 db120_mac0 = 0xbfff0000, db120_mac1 = 0xbfff0006;
constexpr u32 db120_wmac_cal = 0xbfff1000, db120_pci_wmac_cal = 0xbfff5000;

constexpr led_gpio_desc db120_leds[] = {
    led("db120:green:status", 14),  led("db120:green:wps", 15), led("db120:green:wlan-5g", 12),
    led("db120:green:wlan-2g", 13), led("db120:green:usb", 11),
};
constexpr polled_button_desc db120_buttons[] = {key("WPS button", 16, kKeyWps)};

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

}  // namespace

void __init db120_setup() {
  ath79_gpio_set_output_function(11, 0);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(db120_leds);
  add_buttons(db120_buttons);
  ath79_add_usb();
  ath79_add_wmac((const u8 *)(uintptr_t)db120_wmac_cal, nullptr);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)db120_pci_wmac_cal, nullptr);

  ath79_gmac_setup_ar934x(0x41);
  ath79_add_mdio_bus(1, 0);
  ath79_add_mdio_bus(0, 0);
  (void)mdio_board_info_register(db120_mdio_info, ARRAY_SIZE(db120_mdio_info));

  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  set_mac(0, db120_mac0);
  ath79_add_eth_device(0);

  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  set_mac(1, db120_mac1);
  ath79_add_eth_device(1);

  (void)ath79_add_nand_controller();
}
