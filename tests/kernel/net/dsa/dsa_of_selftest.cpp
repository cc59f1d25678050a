// Switch trees from a dtc-made device tree (of/dsa_selftest.dts), bound to
// a test MDIO bus and test network devices, with fake chip drivers whose
// every call is recorded: the tree's parsing limits, deferral and refusals,
// the set-up's failures, routing tables of a two-chip tree, slave devices
// with and without a PHY, and removal back to the references held before.
#include <veska/device.h>
#include <veska/dsa.h>
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/netdevice.h>
#include <veska/of.h>
#include <veska/of_fdt.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "log_search.h"
#include "netdev_test_dev.h"

extern const u8 dsa_selftest_blob[];

namespace {

// The fake chips answer at 0x10-0x14 of the test bus; 0x12's set-up fails
// and 0x13 belongs to a driver with a tag the layer refuses.
struct fake_calls {
  int probes, setups, set_addrs, phy_reads;
  u8 addr[6];
} fake;

mii_bus *test_bus;
u16 phy_regs[DSA_MAX_PORTS][32];

bool on_test_bus(device *host) { return dsa_host_dev_to_mii_bus(host) == test_bus; }

const char *fake_probe(device *host, int sw_addr) {
  fake.probes++;
  if (!on_test_bus(host) || sw_addr < 0x10 || sw_addr > 0x14 || sw_addr == 0x13) return nullptr;
  return "fake";
}
const char *fake_badtag_probe(device *host, int sw_addr) {
  return on_test_bus(host) && sw_addr == 0x13 ? "fake tagged" : nullptr;
}
int fake_setup(dsa_chip *ds) {
  fake.setups++;
  return ds->pd->sw_addr == 0x12 ? -EIO : 0;
}
int fake_set_addr(dsa_chip *, const u8 *addr) {
  fake.set_addrs++;
  memcpy(fake.addr, addr, 6);
  return 0;
}
// Ports' PHYs: a 10/100 PHY on every port but 3.
int fake_phy_read(dsa_chip *, int port, int reg) {
  fake.phy_reads++;
  if (port == 3 || port >= DSA_MAX_PORTS) return 0xffff;
  return phy_regs[port][reg & 31];
}
int fake_regs_len(dsa_chip *, int port) { return 64 + port; }
int fake_get_eeprom_len(dsa_chip *) { return 128; }
int fake_get_eeprom(dsa_chip *, ethtool_eeprom *, u8 *data) {
  data[0] = 0xee;
  return 0;
}
int fake_set_wol(dsa_chip *, int port, ethtool_wolinfo *) { return port; }
int fake_get_eee(dsa_chip *, int, ethtool_eee *) { return -EIO; }
int fake_phy_write(dsa_chip *, int port, int reg, u16 val) {
  if (port < DSA_MAX_PORTS && reg != MII_PHYSID1 && reg != MII_PHYSID2 && reg != MII_BMSR)
    phy_regs[port][reg & 31] = val & ~BMCR_RESET;
  return 0;
}

dsa_switch_driver fake_driver = {.list = {},
                                 .tag_protocol = DSA_TAG_PROTO_NONE,
                                 .priv_size = 16,
                                 .probe = fake_probe,
                                 .setup = fake_setup,
                                 .set_addr = fake_set_addr,
                                 .phy_read = fake_phy_read,
                                 .phy_write = fake_phy_write,
                                 .set_wol = fake_set_wol,
                                 .get_eee = fake_get_eee,
                                 .get_eeprom_len = fake_get_eeprom_len,
                                 .get_eeprom = fake_get_eeprom,
                                 .get_regs_len = fake_regs_len};
dsa_switch_driver fake_badtag_driver = {.list = {},
                                        .tag_protocol = 28,
                                        .priv_size = 0,
                                        .probe = fake_badtag_probe,
                                        .setup = fake_setup,
                                        .set_addr = fake_set_addr,
                                        .phy_read = fake_phy_read,
                                        .phy_write = fake_phy_write};

int host_read(mii_bus *, int, int) { return 0xffff; }
int host_write(mii_bus *, int, int, u16) { return 0; }

// The tree in place of the boot's while held, with its bus, its masters
// and the fake drivers registered.
struct [[nodiscard]] dsa_of_rig {
  device_node *saved = of_root;
  net_device *eth = nullptr, *eth2 = nullptr;
  bool ok = false;
  dsa_of_rig() {
    static device_node *tree;
    if (!tree) (void)of_fdt_unflatten_tree(dsa_selftest_blob, &tree);
    if (!tree) return;
    of_root = tree;
    for (auto &regs : phy_regs) {
      memset(regs, 0, sizeof regs);
      regs[MII_BMCR] = BMCR_ANENABLE;
      regs[MII_BMSR] = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ANEGCAPABLE;
      regs[MII_PHYSID1] = 0x0141;
      regs[MII_PHYSID2] = 0x0c80;
    }
    test_bus = mdiobus_alloc();
    if (!test_bus) return;
    test_bus->name = "dsa test";
    snprintf(test_bus->id, MII_BUS_ID_SIZE, "dsatest");
    test_bus->read = host_read;
    test_bus->write = host_write;
    test_bus->phy_mask = ~0u;
    test_bus->dev.of_node = of_find_node_by_path("/mdio");
    if (mdiobus_register(test_bus)) return;
    // IPv6 off: its address work holds and drops references of its own
    // while the cases count the master's.
    eth = test_netdev_register("dsm%d", true, true, 1, &test_netdev_ops, false);
    eth2 = test_netdev_register("dsm%d", true, true, 1, &test_netdev_ops, false);
    if (!eth || !eth2) return;
    const u8 mac[6] = {0x02, 0xd5, 0, 0, 0, 1};
    memcpy(eth->dev_addr, mac, 6);
    eth->dev.of_node = of_find_node_by_path("/ethernet");
    eth2->dev.of_node = of_find_node_by_path("/ethernet2");
    register_switch_driver(&fake_driver);
    register_switch_driver(&fake_badtag_driver);
    fake = {};
    ok = true;
  }
  ~dsa_of_rig() {
    unregister_switch_driver(&fake_driver);
    unregister_switch_driver(&fake_badtag_driver);
    if (eth) test_netdev_destroy(eth);
    if (eth2) test_netdev_destroy(eth2);
    if (test_bus) {
      if (test_bus->state == MDIOBUS_REGISTERED) mdiobus_unregister(test_bus);
      mdiobus_free(test_bus);
      test_bus = nullptr;
    }
    of_root = saved;
  }
  // A "dsa" platform device for the node; bound or not, as the probe said.
  platform_device *add(const char *path, int id) {
    platform_device *pdev = platform_device_alloc("dsa", id);
    if (!pdev) return nullptr;
    pdev->dev.of_node = of_find_node_by_path(path);
    if (platform_device_add(pdev)) {
      platform_device_put(pdev);
      return nullptr;
    }
    return pdev;
  }
  dsa_of_rig(const dsa_of_rig &) = delete;
  dsa_of_rig &operator=(const dsa_of_rig &) = delete;
};

net_device *named(const char *name) {
  rtnl_guard g;
  return __dev_get_by_name(&init_net, name);
}

#define NEED_RIG(r)                                              \
  dsa_of_rig r;                                                  \
  if (!r.ok) {                                                   \
    __st->skip = "the test tree, bus or devices could not be made"; \
    return;                                                      \
  }

}  // namespace

SELFTEST(dsa, tree_from_the_device_tree_and_its_removal) {
  NEED_RIG(r);
  int refs = netdev_refcnt_read(r.eth);
  u64 seq = log_seq_now();
  platform_device *pdev = r.add("/dsa-one", 300);
  ASSERT_TRUE(pdev);
  EXPECT_TRUE(pdev->dev.driver != nullptr);
  auto *dst = (dsa_tree *)r.eth->dsa_ptr;
  ASSERT_TRUE(dst);
  EXPECT_FALSE(netdev_uses_dsa(r.eth));  // no tag: the master's frames stay its own
  EXPECT_EQ(logged_since(seq, "[0]: detected a fake switch"), 1);
  EXPECT_EQ(fake.setups, 1);
  EXPECT_EQ(memcmp(fake.addr, r.eth->dev_addr, 6), 0);
  dsa_chip *ds = dst->ds[0];
  ASSERT_TRUE(ds);
  // Ports 0, 1 and 3 named, 5 the CPU; "reg" 12 ended the scan.
  EXPECT_EQ(ds->phys_port_mask, 0x0bu);
  EXPECT_EQ(dst->cpu_port, 5);
  EXPECT_EQ(dst->pd->nr_chips, 1u);
  EXPECT_EQ(dst->pd->chip[0].port_names[6], nullptr);
  EXPECT_EQ(dst->pd->chip[0].sw_addr, 0x10);
  // The port without PHY is skipped with its messages; the others come.
  EXPECT_EQ(logged_since(seq, "no phy at 3"), 1);
  EXPECT_EQ(logged_since(seq, "failed to connect to port 3: -19"), 1);
  EXPECT_EQ(logged_since(seq, "error -19 setting up slave phy"), 1);
  EXPECT_EQ(logged_since(seq, "[0]: can't create dsa slave device for port 3(dt3): -19"), 1);
  net_device *dt0 = named("dt0"), *dt1 = named("dt1");
  ASSERT_TRUE(dt0 && dt1);
  EXPECT_EQ(named("dt3"), nullptr);
  EXPECT_EQ(dt0->dev.of_node, of_find_node_by_path("/dsa-one/switch@10/port@0"));
  EXPECT_STREQ(ds->slave_mii_bus->id, "dsa-0:10");
  // The chip driver's own ethtool operations, where it has them.
  const ethtool_ops *ops = dt1->ethtool_ops;
  EXPECT_EQ(ops->get_regs_len(dt1), 65);
  EXPECT_EQ(ops->get_eeprom_len(dt1), 128);
  u8 byte = 0;
  ethtool_eeprom ee = {};
  EXPECT_EQ(ops->get_eeprom(dt1, &ee, &byte), 0);
  EXPECT_EQ(byte, 0xee);
  EXPECT_EQ(ops->set_eeprom(dt1, &ee, &byte), -EOPNOTSUPP);
  ethtool_wolinfo wol = {};
  EXPECT_EQ(ops->set_wol(dt1, &wol), 1);
  ethtool_eee eee = {};
  EXPECT_EQ(ops->get_eee(dt1, &eee), -EIO);
  EXPECT_EQ(ops->set_eee(dt1, &eee), -EOPNOTSUPP);
  // Without its PHY a slave answers nothing about the link.
  auto *priv = (dsa_port_priv *)netdev_priv(dt1);
  phy_device *phy = priv->phy;
  ASSERT_TRUE(phy);
  priv->phy = nullptr;
  ethtool_cmd cmd = {};
  EXPECT_EQ(ops->get_settings(dt1, &cmd), -EOPNOTSUPP);
  EXPECT_EQ(ops->set_settings(dt1, &cmd), -EOPNOTSUPP);
  EXPECT_EQ((int)ops->get_link(dt1), -EOPNOTSUPP);
  EXPECT_EQ(ops->nway_reset(dt1), -EOPNOTSUPP);
  EXPECT_EQ(dt1->netdev_ops->ndo_do_ioctl(dt1, nullptr, 0x8947), -EOPNOTSUPP);
  priv->phy = phy;
  EXPECT_EQ(ops->get_settings(dt1, &cmd), 0);
  // A second tree on the same master is refused.
  platform_device *again = r.add("/dsa-again", 301);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dev.driver, nullptr);
  EXPECT_EQ(logged_since(seq, "probe of dsa.301 failed with error -17"), 1);
  platform_device_unregister(again);
  // Removal: slaves, the slave bus and the references go.
  platform_device_unregister(pdev);
  EXPECT_EQ(named("dt0"), nullptr);
  EXPECT_EQ(named("dt1"), nullptr);
  EXPECT_EQ(r.eth->dsa_ptr, nullptr);
  EXPECT_EQ(netdev_refcnt_read(r.eth), refs);
}

SELFTEST(dsa, tree_refusals_and_deferral) {
  NEED_RIG(r);
  u64 seq = log_seq_now();
  // No "dsa,mii-bus" phandle: refused.
  platform_device *nobus = r.add("/dsa-nobus", 310);
  ASSERT_TRUE(nobus);
  EXPECT_EQ(logged_since(seq, "probe of dsa.310 failed with error -22"), 1);
  // Its "dsa,ethernet" has no device yet: deferred, not failed.
  platform_device *nodev = r.add("/dsa-nodev", 311);
  ASSERT_TRUE(nodev);
  EXPECT_EQ(nodev->dev.driver, nullptr);
  EXPECT_EQ(logged_since(seq, "dsa.311 failed"), 0);
  // Five switches nothing detects: four tried, and the probe waits.
  platform_device *five = r.add("/dsa-five", 312);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->dev.driver, nullptr);
  EXPECT_EQ(logged_since(seq, "[3]: could not detect attached switch"), 1);
  EXPECT_EQ(logged_since(seq, "[4]: could not detect"), 0);
  EXPECT_EQ(logged_since(seq, "[3]: couldn't create dsa switch instance (error -22)"), 1);
  EXPECT_EQ(logged_since(seq, "dsa.312 failed"), 0);
  for (platform_device *p : (platform_device *[]){nobus, nodev, five}) platform_device_unregister(p);
}

SELFTEST(dsa, switch_set_up_failures) {
  NEED_RIG(r);
  u64 seq = log_seq_now();
  platform_device *pdev = r.add("/dsa-failures", 320);
  ASSERT_TRUE(pdev);
  // Switch 0 comes; 1 has a second CPU port, 2 a failing set-up and 3 no
  // named port: each is skipped.
  EXPECT_TRUE(pdev->dev.driver != nullptr);
  EXPECT_EQ(logged_since(seq, "multiple cpu ports?!"), 1);
  EXPECT_EQ(logged_since(seq, "[1]: couldn't create dsa switch instance (error -22)"), 1);
  EXPECT_EQ(logged_since(seq, "[2]: couldn't create dsa switch instance (error -5)"), 1);
  EXPECT_EQ(logged_since(seq, "[3]: couldn't create dsa switch instance (error -22)"), 1);
  auto *dst = (dsa_tree *)r.eth2->dsa_ptr;
  ASSERT_TRUE(dst);
  EXPECT_TRUE(dst->ds[0] && !dst->ds[1] && !dst->ds[2] && !dst->ds[3]);
  EXPECT_TRUE(named("df0") != nullptr);
  EXPECT_EQ(named("df2"), nullptr);
  platform_device_unregister(pdev);
  // The CPU switch's tag must be none or the trailer.
  seq = log_seq_now();
  pdev = r.add("/dsa-badtag", 321);
  ASSERT_TRUE(pdev);
  EXPECT_EQ(logged_since(seq, "[0]: couldn't create dsa switch instance (error -99)"), 1);
  EXPECT_EQ(pdev->dev.driver, nullptr);
  platform_device_unregister(pdev);
}

SELFTEST(dsa, two_chip_routing_tables) {
  NEED_RIG(r);
  platform_device *pdev = r.add("/dsa-two", 330);
  ASSERT_TRUE(pdev);
  auto *dst = (dsa_tree *)r.eth2->dsa_ptr;
  ASSERT_TRUE(dst && dst->ds[0] && dst->ds[1]);
  const dsa_chip_config *c0 = &dst->pd->chip[0], *c1 = &dst->pd->chip[1];
  ASSERT_TRUE(c0->rtable && c1->rtable);
  EXPECT_EQ(c0->rtable[0], -1);
  EXPECT_EQ(c0->rtable[1], 4);
  EXPECT_EQ(c1->rtable[0], 4);
  EXPECT_EQ(c1->rtable[1], -1);
  EXPECT_EQ(dst->ds[0]->dsa_port_mask, 0x10u);
  EXPECT_EQ(dst->ds[1]->dsa_port_mask, 0x10u);
  EXPECT_EQ(dsa_upstream_port(dst->ds[1]), 4);
  EXPECT_EQ(dsa_upstream_port(dst->ds[0]), 5);
  EXPECT_TRUE(named("dw10") != nullptr);
  platform_device_unregister(pdev);
  EXPECT_EQ(named("dw10"), nullptr);
}
