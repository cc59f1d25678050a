// PHYs of a device-tree MDIO bus on GPIO lines ("gpio-0", from a
// "virtual,mdio-gpio" node) set up as a MAC's attach would: each one's
// hardware initialisation runs its driver's set-up, which applies the
// node's properties over the bit-banged bus (the boot test reads the bus
// cycles from the emulator's MDIO trace). Boards without that bus skip.
#include <veska/device.h>
#include <veska/phy.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>

SELFTEST(mdio_gpio_dt, phys_set_up_over_gpio_lines) {
  int found = 0;
  for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
    char name[24];
    snprintf(name, sizeof name, "gpio-0:%02x", addr);
    device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, name);
    if (!d) continue;
    phy_device *phy = to_phy_device(d);
    found++;
    EXPECT_TRUE(phy->drv != nullptr);
    if (phy->drv) EXPECT_EQ(phy_init_hw(phy), 0);
    put_device(d);
  }
  if (!found) SELFTEST_SKIP("no device-tree MDIO bus on GPIO lines");
}
