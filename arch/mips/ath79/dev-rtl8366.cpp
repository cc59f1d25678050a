// The Realtek switch devices of the boards that put both MACs behind one.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-rtl8366.h>

platform_device ath79_rtl8366s_device = {
    .name = "rtl8366s", .id = -1, .id_auto = false, .dev = {}, .num_resources = 0, .resource_ = nullptr,
    .id_entry = nullptr, .driver_override = nullptr, .mfd_cell_ = nullptr};
platform_device ath79_rtl8366rb_device = {
    .name = "rtl8366rb", .id = -1, .id_auto = false, .dev = {}, .num_resources = 0, .resource_ = nullptr,
    .id_entry = nullptr, .driver_override = nullptr, .mfd_cell_ = nullptr};

void __init ath79_add_rtl8366_ports(platform_device *sw, u32 pll0, u32 pll1) {
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.speed = SPEED_1000;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_eth0_data.mii_bus_dev = &sw->dev;
  if (pll0) ath79_eth0_pll_data.pll_1000 = pll0;
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth1_data.phy_mask = 0x10;
  ath79_eth1_data.mii_bus_dev = &sw->dev;
  if (pll1) ath79_eth1_pll_data.pll_1000 = pll1;
  ath79_add_eth_device(1);
}

void __init ath79_register_rtl8366(platform_device *sw, void *pdata) {
  sw->dev.platform_data = pdata;
  if (platform_device_register(sw)) pr_err("%s: cannot register the switch device\n", sw->name);
}
