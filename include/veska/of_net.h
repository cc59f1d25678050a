// Network and NAND descriptions in the device tree: the PHY interface mode
// by name, the MAC address, the NAND controller's ECC and bus settings.
#pragma once
#include <veska/of.h>

extern const char *const of_phy_mode_names[16];
extern const char *const of_nand_ecc_mode_names[6];

struct device;

int of_get_phy_mode(device_node *np);
// The node's "reg" as an MDIO address 0-31, or an error.
int of_mdio_parse_addr(device *dev, const device_node *np);
const void *of_get_mac_address(device_node *np);
int of_get_nand_ecc_mode(device_node *np);
int of_get_nand_ecc_step_size(device_node *np);
int of_get_nand_ecc_strength(device_node *np);
int of_get_nand_bus_width(device_node *np);
bool of_get_nand_on_flash_bbt(device_node *np);
