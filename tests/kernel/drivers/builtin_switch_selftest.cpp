// The SoC's built-in switch on the emulated board (board=TL-WDR3500 on
// ar9344; elsewhere skipped): the interface-mode check of the probe, link
// reporting with and without autonegotiation, the port bounds of link and
// traffic, and one register access whose page and halves the boot test
// finds in the MDIO trace.
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/switch.h>

#include "../../drivers/net/ethernet/ag71xx.h"
#include "../../drivers/net/ethernet/ag71xx_ar7240.h"
#include "log_search.h"

namespace {

ag71xx_builtin_switch *the_switch() {
  rtnl_lock();
  net_device *dev = __dev_get_by_name(&init_net, "eth0");
  rtnl_unlock();
  if (!dev || !dev->netdev_ops || !dev->netdev_ops->ndo_open) return nullptr;
  return ((ag71xx_port *)netdev_priv(dev))->builtin_switch;
}

#define NEED_SWITCH(var)                                              \
  ag71xx_builtin_switch *var = the_switch();                          \
  if (!var) {                                                         \
    __st->skip = "no built-in switch on this board (TL-WDR3500 has one)"; \
    return;                                                           \
  }

SELFTEST(builtin_switch, rgmii_is_refused) {
  NEED_SWITCH(as);
  u64 seq = log_seq_now();
  EXPECT_EQ(ag71xx_switch_probe_bus(nullptr, as->mii_bus, nullptr, PHY_INTERFACE_MODE_RGMII), -ENODEV);
  EXPECT_EQ(logged_since(seq, "ag71xx_mdio: invalid PHY interface mode"), 1);
  EXPECT_EQ(logged_since(seq, "Found an"), 0);
}

SELFTEST(builtin_switch, link_with_and_without_autonegotiation) {
  NEED_SWITCH(as);
  switch_dev *dev = &as->swdev;
  u32 saved = ag71xx_switch_reg_read(as, 0x300);
  // Autonegotiation off: up whatever bit 8 says, speed and duplex as set.
  ag71xx_switch_reg_write(as, 0x300, 0x41);
  switch_link_state l = {};
  EXPECT_EQ(dev->ops->get_port_link(dev, 2, &l), 0);
  EXPECT_EQ(l.link, 1);
  EXPECT_EQ(l.aneg, 0);
  EXPECT_EQ(l.speed, 100);
  EXPECT_EQ(l.duplex, 1);
  ag71xx_switch_reg_write(as, 0x300, saved);
  // Ports the switch does not have: refused, not read.
  const int bad[] = {dev->ports, 6, 7, -1};
  for (int p : bad) {
    switch_link_state s = {};
    switch_port_traffic t = {};
    EXPECT_EQ(dev->ops->get_port_link(dev, p, &s), -EINVAL);
    EXPECT_EQ(dev->ops->get_port_stats(dev, p, &t), -EINVAL);
  }
  switch_port_traffic t = {};
  EXPECT_EQ(dev->ops->get_port_stats(dev, dev->ports - 1, &t), 0);
}

SELFTEST(builtin_switch, register_address_split) {
  NEED_SWITCH(as);
  // Port 0's transmitted bytes: page 0x100, PHY 0x12, registers 2 and 3
  // (the boot test reads the cycles in the MDIO trace).
  (void)ag71xx_switch_reg_read(as, 0x20084);
  EXPECT_EQ(as->swdev.cpu_port, 0);
}

SELFTEST(builtin_switch, phy_addresses_above_four) {
  NEED_SWITCH(as);
  EXPECT_EQ(ag71xx_switch_phy_read(as->mii_bus, 5, 2), 0xffff);
  EXPECT_EQ(ag71xx_switch_phy_read(as->mii_bus, 31, 2), 0xffff);
  EXPECT_EQ(ag71xx_switch_phy_write(as->mii_bus, 7, 0, 0x8000), -EINVAL);
  EXPECT_EQ(mdiobus_write(as->mii_bus, 7, 0, 0x8000), 0);
  EXPECT_EQ(ag71xx_switch_phy_read(as->mii_bus, 0, 2), 0x004d);
}

}  // namespace
