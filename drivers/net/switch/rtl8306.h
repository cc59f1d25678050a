// The RTL8306 switch driver's entry points for its self-tests.
#pragma once
#include <veska/phy.h>
#include <veska/switch.h>

// The PHY driver "Realtek RTL8306S" (probe, config init, remove by hand).
phy_driver *rtl8306_phy_driver();
// Field `idx` of the register-field table, read through the chip's pages.
int rtl8306_field_get(phy_device *pdev, int idx);
// The switch registered from this PHY, or null.
switch_dev *rtl8306_switch(phy_device *pdev);
