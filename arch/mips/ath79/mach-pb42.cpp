// The chip vendor's AR7161 reference board with two MACs and no switch:
// eth0 with a PHY at MDIO address 20, eth1 a fixed 100 Mbit/s full-duplex
// RMII link, both addressed from the boot loader's "ethaddr=" option, and
// the SoC's PCI host bridge for its slots.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

const polled_button_desc pb42_buttons[] = {key("sw4", gpio_num{8}, kKeyButton0), key("sw5", gpio_num{3}, kKeyButton1)};

__initconst constexpr board_step pb42_board[] = {
    flash(&redboot_flash_data),
    mdio_bus(kMdio0, 0xffe0ffff),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x100000).address(mac_cmdline(0))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RMII).link(SPEED_100).full_duplex().address(mac_cmdline(1))),
    buttons(pb42_buttons),
    pci(),
};

}  // namespace

ATH79_BOARD_SETUP(pb42_setup, pb42_board);
