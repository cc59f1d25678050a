// The chip vendor's AR7161 reference board with two MACs and no switch:
// eth0 with a PHY at MDIO address 20, eth1 a fixed 100 Mbit/s full-duplex
// RMII link, both addressed from the boot loader's "ethaddr=" option, and
// the SoC's PCI host bridge for its slots.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

const polled_button_desc pb42_buttons[] = {key("sw4", 8, kKeyButton0), key("sw5", 3, kKeyButton1)};

}  // namespace

void __init pb42_setup() {
  ath79_add_spi_flash(&redboot_flash_data);
  ath79_add_mdio_bus(0, 0xffe0ffff);

  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x100000;

  ath79_mac_with_offset(ath79_eth1_data.mac_addr, ath79_cmdline_mac, 1);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth1_data.speed = SPEED_100;
  ath79_eth1_data.duplex = DUPLEX_FULL;

  ath79_add_eth_device(0);
  ath79_add_eth_device(1);

  add_buttons(pb42_buttons);
  (void)ath79_add_pci_controller();
}
