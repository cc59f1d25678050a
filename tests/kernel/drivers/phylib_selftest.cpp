// The PHY library over a bus of the test's own whose registers live in
// memory: identification, registration and scan unwinding, fixups, board
// information, driver binding at attach, speed limits, the generic reset's
// time-out, suspend under wake-on-LAN, and the MDIO master's dividers.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/etherdevice.h>
#include <veska/jiffies.h>
#include <veska/phy.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include "../../drivers/net/ethernet/ag71xx.h"
#include "log_search.h"

namespace {

struct fake_bus {
  u16 regs[PHY_MAX_ADDR][32];
  u32 present;      // addresses with a PHY
  int fail_addr;    // reads there fail with -EIO
  bool reset_stuck; // BMCR reset never clears
  int reads;
};

int fake_read(mii_bus *bus, int addr, int reg) {
  fake_bus *f = (fake_bus *)bus->priv;
  f->reads++;
  if (addr == f->fail_addr) return -EIO;
  if (reg & MII_ADDR_C45) return 0xffff;
  if (!(f->present & (1u << addr))) return 0xffff;
  return f->regs[addr][reg & 31];
}

int fake_write(mii_bus *bus, int addr, int reg, u16 val) {
  fake_bus *f = (fake_bus *)bus->priv;
  if (reg == MII_BMCR && (val & BMCR_RESET) && !f->reset_stuck) val &= ~BMCR_RESET;
  f->regs[addr][reg & 31] = val;
  return 0;
}

void set_phy(fake_bus *f, int addr, u32 id) {
  f->present |= 1u << addr;
  f->regs[addr][MII_PHYSID1] = (u16)(id >> 16);
  f->regs[addr][MII_PHYSID2] = (u16)id;
  f->regs[addr][MII_BMSR] = 0x7949;  // 10/100, ext status, AN capable
  f->regs[addr][MII_ESTATUS] = 0x3000;
  f->regs[addr][MII_BMCR] = 0x1140;
}

mii_bus *make_bus(const char *id, u32 mask) {
  mii_bus *bus = mdiobus_alloc_size(sizeof(fake_bus));
  if (!bus) return nullptr;
  fake_bus *f = (fake_bus *)bus->priv;
  f->fail_addr = -1;
  bus->name = "fake_mdio";
  snprintf(bus->id, MII_BUS_ID_SIZE, "%s", id);
  bus->read = fake_read;
  bus->write = fake_write;
  bus->phy_mask = mask;
  return bus;
}

void drop_bus(mii_bus *bus) {
  if (bus->state == MDIOBUS_REGISTERED) mdiobus_unregister(bus);
  mdiobus_free(bus);
}

int fixup_runs;
int count_fixup(phy_device *) {
  fixup_runs++;
  return 0;
}

u32 wol_opts;
void fake_get_wol(phy_device *, ethtool_wolinfo *wol) { wol->wolopts = wol_opts; }

}  // namespace

SELFTEST(phylib, identification_and_scan) {
  mii_bus *bus = make_bus("fake-scan", ~0x3fu);  // addresses 0-5
  if (!bus) return;
  fake_bus *f = (fake_bus *)bus->priv;
  set_phy(f, 1, 0x01410cc2);
  set_phy(f, 2, 0x1fffffff);  // low 29 bits all ones: nothing there
  set_phy(f, 3, 0xe0000000u | 0x1fffffff);
  set_phy(f, 4, 0x004dd072);
  u64 seq = log_seq_now();
  EXPECT_EQ(mdiobus_register(bus), 0);
  EXPECT_EQ(logged_since(seq, "libphy: fake_mdio: probed"), 1);
  EXPECT_TRUE(bus->phy_map[0] == nullptr);
  EXPECT_TRUE(bus->phy_map[1] != nullptr);
  EXPECT_TRUE(bus->phy_map[2] == nullptr);
  EXPECT_TRUE(bus->phy_map[3] == nullptr);
  EXPECT_TRUE(bus->phy_map[4] != nullptr);
  if (bus->phy_map[1]) {
    EXPECT_EQ(bus->phy_map[1]->phy_id, 0x01410cc2u);
    EXPECT_STREQ(phydev_name(bus->phy_map[1]), "fake-scan:01");
    EXPECT_EQ(bus->phy_map[1]->duplex, -1);
    EXPECT_EQ(bus->phy_map[1]->link, 1);
    EXPECT_EQ(bus->phy_map[1]->interface, (int)PHY_INTERFACE_MODE_GMII);
    // The vendor driver claims it whatever its revision bits.
    EXPECT_TRUE(bus->phy_map[1]->drv != nullptr);
    if (bus->phy_map[1]->drv) EXPECT_STREQ(bus->phy_map[1]->drv->name, "Marvell 88E1111");
  }
  EXPECT_TRUE(phy_find_first(bus) == bus->phy_map[1]);
  drop_bus(bus);

  // A bus without a name is refused; all addresses masked still probes.
  bus = make_bus("fake-noname", 0);
  if (!bus) return;
  bus->name = nullptr;
  EXPECT_EQ(mdiobus_register(bus), -EINVAL);
  bus->name = "fake_masked";
  bus->phy_mask = ~0u;
  seq = log_seq_now();
  EXPECT_EQ(mdiobus_register(bus), 0);
  EXPECT_EQ(logged_since(seq, "libphy: fake_masked: probed"), 1);
  EXPECT_EQ(((fake_bus *)bus->priv)->reads, 0);
  drop_bus(bus);
}

SELFTEST(phylib, scan_error_unwinds) {
  mii_bus *bus = make_bus("fake-err", 0);
  if (!bus) return;
  fake_bus *f = (fake_bus *)bus->priv;
  for (int a = 0; a < 5; a++) set_phy(f, a, 0x00221600u + (u32)a);
  f->fail_addr = 5;
  EXPECT_EQ(mdiobus_register(bus), -EIO);
  for (int a = 0; a < PHY_MAX_ADDR; a++) EXPECT_TRUE(bus->phy_map[a] == nullptr);
  EXPECT_EQ(bus->state, (u32)MDIOBUS_ALLOCATED);
  EXPECT_FALSE(device_is_registered(&bus->dev));
  drop_bus(bus);
}

SELFTEST(phylib, board_info_and_fixups) {
  static int pdata_a, pdata_b;
  const mdio_board_info info[] = {{"fake-info", 3, &pdata_a}, {"fake-info", 3, &pdata_b}, {"other", 3, &pdata_a}};
  EXPECT_EQ(mdio_board_info_register(info, 3), 0);
  fixup_runs = 0;
  EXPECT_EQ(phy_register_fixup_for_uid(PHY_ANY_UID, 0xffffffff, count_fixup), 0);
  mii_bus *bus = make_bus("fake-info", ~(1u << 3));
  if (!bus) return;
  set_phy((fake_bus *)bus->priv, 3, 0x00112230);  // no driver claims it
  EXPECT_EQ(mdiobus_register(bus), 0);
  phy_device *phy = bus->phy_map[3];
  EXPECT_TRUE(phy != nullptr);
  if (!phy) return;
  // The last matching entry wins.
  EXPECT_TRUE(phy->dev.platform_data == &pdata_b);
  // The catch-all fixup ran at registration (and earlier registrations of
  // this boot do not matter: only the count from here on).
  EXPECT_EQ(fixup_runs, 1);
  EXPECT_TRUE(phy->has_fixups);
  // Attach binds the generic driver and runs the fixups again.
  net_device *dev = alloc_etherdev_mqs(0, 1, 1);
  EXPECT_TRUE(dev != nullptr);
  if (dev) {
    EXPECT_EQ(phy_attach_direct(dev, phy, 0, PHY_INTERFACE_MODE_MII), 0);
    EXPECT_TRUE(phy->drv == &genphy_driver[0]);
    EXPECT_EQ(fixup_runs, 2);
    EXPECT_TRUE(dev->phydev == phy);
    EXPECT_EQ(phy->state, (u32)PHY_READY);
    EXPECT_EQ(phy_attach_direct(dev, phy, 0, PHY_INTERFACE_MODE_MII), -EBUSY);
    // genphy_config_init: 10/100 from BMSR, 1000 from the extended status.
    EXPECT_EQ(phy->supported, 0xfffu & (0xf80u | 0x40 | 0xf | 0x30));
    EXPECT_EQ(phy_set_max_speed(phy, 100), 0);
    EXPECT_EQ(phy->supported, 0x2cfu & phy->supported);
    EXPECT_EQ(phy->supported & 0x30, 0u);
    EXPECT_EQ(phy->advertising, phy->supported);
    EXPECT_EQ(phy_set_max_speed(phy, 2500), -ENOTSUPP);
    EXPECT_EQ(phy->supported & ~(u32)(SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII), 0u);
    phy_detach(phy);
    EXPECT_TRUE(phy->dev.driver == nullptr);
    EXPECT_TRUE(phy->attached_dev == nullptr);
    EXPECT_TRUE(phy->suspended);
    free_netdev(dev);
  }
  drop_bus(bus);
}

SELFTEST(phylib, reset_timeout_and_suspend) {
  mii_bus *bus = make_bus("fake-rst", ~(1u << 7));
  if (!bus) return;
  fake_bus *f = (fake_bus *)bus->priv;
  set_phy(f, 7, 0x00221610);
  EXPECT_EQ(mdiobus_register(bus), 0);
  phy_device *phy = bus->phy_map[7];
  EXPECT_TRUE(phy != nullptr);
  if (!phy) return;
  f->reset_stuck = true;
  unsigned long t0 = jiffies;
  EXPECT_EQ(genphy_soft_reset(phy), -ETIMEDOUT);
  // 12 waits of 50 ms.
  EXPECT_TRUE(jiffies - t0 >= 60);
  f->reset_stuck = false;
  EXPECT_EQ(genphy_soft_reset(phy), 0);
  static phy_driver wol_drv = {};
  wol_drv.get_wol = fake_get_wol;
  phy_driver *saved = phy->drv;
  phy->drv = &wol_drv;
  wol_opts = 0x20;
  EXPECT_EQ(phy_suspend(phy), -EBUSY);
  EXPECT_FALSE(phy->suspended);
  wol_opts = 0;
  EXPECT_EQ(phy_suspend(phy), 0);
  EXPECT_TRUE(phy->suspended);
  EXPECT_EQ(phy_resume(phy), 0);
  EXPECT_FALSE(phy->suspended);
  phy->drv = saved;
  drop_bus(bus);
}

SELFTEST(phylib, mdio_dividers) {
  bool found;
  // Table A (flag 28): 40 MHz down to 2 MHz takes divisor 20, index 6.
  EXPECT_EQ(ag71xx_mdio_divider_index(AG71XX_MDIO_FLAG_AR934X, 40000000, 2000000, &found), 6);
  EXPECT_TRUE(found);
  // Nothing fits: the family's default.
  struct {
    u32 flags;
    int index;
  } defaults[] = {{AG71XX_MDIO_FLAG_AR7240, 2},
                  {AG71XX_MDIO_FLAG_BUILTIN_SWITCH, 4},
                  {AG71XX_MDIO_FLAG_AR934X, 11},
                  {0, 7},
                  {AG71XX_MDIO_FLAG_AR934X | AG71XX_MDIO_FLAG_BUILTIN_SWITCH, 7}};
  for (auto &d : defaults) {
    EXPECT_EQ(ag71xx_mdio_divider_index(d.flags, 400000000, 1000, &found), d.index);
    EXPECT_FALSE(found);
    EXPECT_EQ(ag71xx_mdio_divider_index(d.flags, 0, 0, &found), d.index);
  }
  // Table B and C pick their own first fitting divisor.
  EXPECT_EQ(ag71xx_mdio_divider_index(AG71XX_MDIO_FLAG_AR7240, 100000000, 25000000, &found), 2);
  EXPECT_EQ(ag71xx_mdio_divider_index(0, 40000000, 5000000, &found), 3);
}

// Ethtool requests a MAC driver hands straight to the PHY, on a kernel
// record (the address limit lifted as for a kernel caller).
SELFTEST(phylib, ethtool_requests_handed_to_the_phy) {
  mii_bus *bus = make_bus("fake-ethtool", ~(1u << 7));
  if (!bus) return;
  fake_bus *f = (fake_bus *)bus->priv;
  set_phy(f, 7, 0x00221610);
  EXPECT_EQ(mdiobus_register(bus), 0);
  phy_device *phy = bus->phy_map[7];
  ASSERT_TRUE(phy != nullptr);
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  auto uaddr = [](void *p) { return (u32)(uintptr_t)p; };

  ethtool_cmd ecmd;
  memset(&ecmd, 0xa5, sizeof ecmd);
  ecmd.cmd = 1;
  EXPECT_EQ(phy_ethtool_ioctl(phy, uaddr(&ecmd)), 0);
  EXPECT_EQ(ecmd.cmd, 1u);
  EXPECT_EQ(ecmd.phy_address, 7);
  EXPECT_EQ(ecmd.reserved[0], 0u);  // the record is filled from zero

  ethtool_value link = {10, 0xff};
  EXPECT_EQ(phy_ethtool_ioctl(phy, uaddr(&link)), 0);
  EXPECT_EQ(link.cmd, 10u);
  EXPECT_EQ(link.data, 0u);
  f->regs[7][MII_BMSR] |= BMSR_LSTATUS;
  link = {10, 0xff};
  EXPECT_EQ(phy_ethtool_ioctl(phy, uaddr(&link)), 0);
  EXPECT_EQ(link.data, 1u);

  u32 restart = 9;
  EXPECT_EQ(phy_ethtool_ioctl(phy, uaddr(&restart)), 0);
  EXPECT_EQ(f->regs[7][MII_BMCR], 0x1140 | BMCR_ANRESTART);
  f->regs[7][MII_BMCR] = 0x0100;  // autonegotiation off: nothing to restart
  EXPECT_EQ(phy_ethtool_ioctl(phy, uaddr(&restart)), -EINVAL);
  u32 other = 0x99;
  EXPECT_EQ(phy_ethtool_ioctl(phy, uaddr(&other)), -EOPNOTSUPP);
  drop_bus(bus);
}
