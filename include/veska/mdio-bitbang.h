// MDIO management frames driven in software over two (or three) lines.
#pragma once
#include <veska/types.h>

struct mii_bus;
struct module;
struct mdiobb_ctrl;

struct mdiobb_ops {
  module *owner;
  void (*set_mdc)(mdiobb_ctrl *ctrl, int level);
  void (*set_mdio_dir)(mdiobb_ctrl *ctrl, int output);
  void (*set_mdio_data)(mdiobb_ctrl *ctrl, int value);
  int (*get_mdio_data)(mdiobb_ctrl *ctrl);
};

struct mdiobb_ctrl {
  const mdiobb_ops *ops;
  int (*reset)(mii_bus *bus);
};

mii_bus *alloc_mdio_bitbang(mdiobb_ctrl *ctrl);
void free_mdio_bitbang(mii_bus *bus);

// Platform data of an "mdio-gpio" device.
struct mdio_gpio_platform_data {
  int mdc;
  int mdio;
  int mdo;  // 0: none
  bool mdc_active_low;
  bool mdio_active_low;
  bool mdo_active_low;
  u32 phy_mask;
  u32 phy_ignore_ta_mask;
  int irqs[32];
  int (*reset)(mii_bus *bus);
};
