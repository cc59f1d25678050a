// The built-in switch of the AR7240, AR9330 and AR934X SoCs, as the MAC and
// MDIO drivers reach it.
#pragma once
#include <veska/platform_data/ag71xx.h>
#include <veska/switch.h>
#include <veska/types.h>

struct ag71xx_port;
struct mii_bus;

struct ag71xx_builtin_switch {
  mii_bus *mii_bus;
  ag71xx_switch_platform_data *pdata;
  switch_dev swdev;
  u8 ver;
  u8 vlan;
  u16 vlan_id[16];
  u8 vlan_table[16];
  u8 vlan_tagged;
  u16 pvid[6];
  // Running sums of the byte counters (the chip's are taken on each read).
  u32 rx_good_bytes[6];
  u32 tx_bytes[6];
};

// The PHYs behind the switch (0-4) through its PHY register; other
// addresses read 0xffff and refuse writes without a bus cycle.
int ag71xx_switch_phy_read(mii_bus *bus, int addr, int reg);
int ag71xx_switch_phy_write(mii_bus *bus, int addr, int reg, u16 val);
int ag71xx_switch_probe(ag71xx_port *ag);
// The probe on a bus of the caller's own (`ag` may be null: no MAC).
int ag71xx_switch_probe_bus(ag71xx_port *ag, mii_bus *bus, ag71xx_switch_platform_data *pdata, int if_mode);
void ag71xx_switch_remove(ag71xx_builtin_switch *as);
void ag71xx_switch_start(ag71xx_port *ag);
void ag71xx_switch_stop(ag71xx_port *ag);
u32 ag71xx_switch_reg_read(ag71xx_builtin_switch *as, u32 reg);
void ag71xx_switch_reg_write(ag71xx_builtin_switch *as, u32 reg, u32 value);
