// The records and set-up steps board_helpers.h declares.
#include "board_helpers.h"
#include <veska/gpio.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>

namespace ath79_board {
namespace {

const char *const tplink_part_probes[] = {"tp-link", nullptr};
const char *const cmdline_part_probes[] = {"cmdlinepart", nullptr};
const char *const redboot_part_probes[] = {"RedBoot", nullptr};

}  // namespace

const spi_flash_board_data m25p80_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = nullptr};
const spi_flash_board_data tplink_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = tplink_part_probes};
const spi_flash_board_data cmdline_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = cmdline_part_probes};
const spi_flash_board_data redboot_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = redboot_part_probes};
const spi_flash_board_data mx25l12805d_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "mx25l12805d", .part_probes = nullptr};

void set_mac(int id, u32 addr, int k) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  ath79_mac_with_offset(pd->mac_addr, flash_at(addr), k);
}

// The bus keeps a copy of the record.
void add_mdio0_chip(const void *pdata, int phy_addr) {
  const mdio_board_info info = {.bus_id = "ag71xx-mdio.0", .phy_addr = phy_addr, .platform_data = pdata};
  (void)mdio_board_info_register(&info, 1);
}

void usb_power(unsigned gpio, const char *label) {
  (void)gpio_request_one(gpio, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT, label);
}

void qca955x_switch_ports(u32 pll0) {
  ath79_gmac_setup_qca955x(0x1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = pll0;
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
}

}  // namespace ath79_board
