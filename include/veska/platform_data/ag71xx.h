// What board code tells the SoC Ethernet MAC and MDIO drivers.
#pragma once
#include <veska/types.h>

struct device;
struct mii_bus;

// The built-in switch record of the MAC that carries it.
struct ag71xx_switch_platform_data {
  u8 phy4_mii_en;    // bit 7: port 4 taken out of the switch (AR934x)
  u8 phy_poll_mask;  // PHYs 0-4 the link poll ignores
};

constexpr u32 AG71XX_FLAG_GIGABIT = 1u << 31, AG71XX_FLAG_AR913X = 1u << 30, AG71XX_FLAG_AR7240 = 1u << 29,
              AG71XX_FLAG_AR724X = 1u << 28, AG71XX_FLAG_SWITCH_HEADER = 1u << 27,
              AG71XX_FLAG_FLOW_CONTROL = 1u << 26;

struct ag71xx_platform_data {
  int phy_if_mode;
  u32 phy_mask;
  int speed;
  int duplex;
  u32 reset_bit;
  u8 mac_addr[6];
  device *mii_bus_dev;
  u32 flags;
  ag71xx_switch_platform_data *switch_data;
  void (*ddr_flush)();
  void (*set_speed)(int speed);
  u32 fifo_cfg1, fifo_cfg2, fifo_cfg3;
  u32 max_frame_len;
  u32 desc_pktlen_mask;
};

constexpr u32 AG71XX_MDIO_FLAG_BUILTIN_SWITCH = 1u << 31, AG71XX_MDIO_FLAG_AR7240 = 1u << 30,
              AG71XX_MDIO_FLAG_AR9330 = 1u << 29, AG71XX_MDIO_FLAG_AR934X = 1u << 28;

struct ag71xx_mdio_platform_data {
  u32 phy_mask;
  u32 flags;
  u32 mdio_clock;
  u32 ref_clock;
  int (*reset)(mii_bus *bus);
};
