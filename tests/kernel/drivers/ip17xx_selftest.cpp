// The IC+ switch driver on a fixture bus of plain registers: the write
// routine's wait and read-back and its failures, model identification and
// its refusals, the IP175C's VLAN state in its registers (the group count
// at its maximum, port lists limited to the chip's ports) and the IP175D's
// VLAN table.
#include <veska/errno.h>
#include <veska/phy.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

#include "../../drivers/net/switch/ip17xx.h"
#include "log_search.h"

namespace {

struct ip_fixture {
  u16 regs[32][32];
  int fail_write;  // returned by every write when non-zero
  int writes, reads;
};
ip_fixture *fx;

int fx_read(mii_bus *, int addr, int reg) {
  fx->reads++;
  return fx->regs[addr & 31][reg & 31];
}

int fx_write(mii_bus *, int addr, int reg, u16 v) {
  if (fx->fail_write) return fx->fail_write;
  fx->writes++;
  fx->regs[addr & 31][reg & 31] = v;
  return 0;
}

// A bus whose PHY 0 identifies as model `number`; 5.2 and 20.0 as given.
mii_bus *fixture_bus(u16 number, u16 reg5_2 = 0xffff, u16 reg20_0 = 0xffff) {
  fx = (ip_fixture *)kzalloc(sizeof(ip_fixture), GFP_KERNEL);
  mii_bus *bus = mdiobus_alloc_size(0);
  if (!fx || !bus) return nullptr;
  fx->regs[0][2] = 0x0243;
  fx->regs[0][3] = (u16)(0x0c00 | (number & 0x3f) << 4);
  fx->regs[5][2] = reg5_2;
  fx->regs[20][0] = reg20_0;
  bus->read = fx_read;
  bus->write = fx_write;
  bus->name = "ip17xx_fixture";
  mutex_init(&bus->mdio_lock);
  strlcpy(bus->id, "ip17xx-fixture", sizeof bus->id);
  return bus;
}

void drop(mii_bus *bus, phy_device *p) {
  if (p) {
    ip17xx_remove(p);
    phy_device_free(p);
  }
  kfree(bus);
  kfree(fx);
  fx = nullptr;
}

// PHY 0 of a fixture bus, bound by the driver; null when that failed.
phy_device *bound_phy(mii_bus **bus, u16 number, u16 reg5_2 = 0xffff, u16 reg20_0 = 0xffff) {
  *bus = fixture_bus(number, reg5_2, reg20_0);
  if (!*bus) return nullptr;
  phy_device *p = phy_device_create(*bus, 0, 0x02430d80, false, nullptr);
  if (IS_ERR(p)) return nullptr;
  if (ip17xx_bind_phy(p)) {
    phy_device_free(p);
    return nullptr;
  }
  return p;
}

const switch_attr *attr(const switch_attr_list &l, const char *name) {
  for (int i = 0; i < l.n_attr; i++)
    if (!strcmp(l.attr[i].name, name)) return &l.attr[i];
  return nullptr;
}

int set_int(switch_dev *dev, const switch_attr_list &l, const char *name, u32 pv, u32 v) {
  const switch_attr *a = attr(l, name);
  if (!a) return -ENOENT;
  switch_value val = {};
  val.attr = a;
  val.port_vlan = pv;
  val.value.i = v;
  return a->set(dev, a, &val);
}

int set_ports(switch_dev *dev, u32 vlan, const u32 *ports, u32 n, u32 tagged) {
  switch_port_entry e[IP17XX_MAX_PORTS] = {};
  for (u32 i = 0; i < n; i++) {
    e[i].id = ports[i];
    e[i].flags = (tagged & (1u << ports[i])) ? SWITCH_PORT_FLAG_TAGGED_BIT : 0;
  }
  switch_value val = {};
  val.port_vlan = vlan;
  val.len = n;
  val.value.ports = e;
  return dev->ops->set_vlan_ports(dev, &val);
}

}  // namespace

SELFTEST(ip17xx, write_waits_reads_back_and_reports_failures) {
  mii_bus *bus;
  phy_device *p = bound_phy(&bus, 0x18);
  ASSERT_TRUE(p);
  auto *state = (ip17xx_switch *)p->priv;
  int reads = fx->reads;
  ktime_t t0 = ktime_get();
  EXPECT_EQ(ip17xx_phy_write(state, ip17xx_mkreg(30, 0), 0x175c), 0);
  EXPECT_TRUE(ktime_get() - t0 >= 2000000);
  EXPECT_EQ(fx->reads, reads + 1);
  EXPECT_EQ(fx->regs[30][0], 0x175c);
  EXPECT_EQ(ip17xx_phy_write(state, IP17XX_NOTREG, 1), -EFAULT);
  fx->fail_write = -EIO;
  u64 seq = log_seq_now();
  EXPECT_EQ(ip17xx_phy_write(state, ip17xx_mkreg(29, 23), 1), -EIO);
  EXPECT_EQ(logged_since(seq, "IP17xx: Unable to write MII register 29,23: error -5"), 1);
  // A reset that cannot write stops at its first register.
  int writes = fx->writes;
  EXPECT_EQ(state->dev.ops->reset_switch(&state->dev), -EIO);
  EXPECT_EQ(fx->writes, writes);
  drop(bus, p);
}

SELFTEST(ip17xx, models_and_refusals) {
  const struct {
    u16 number, reg5_2, reg20_0;
    int addr;
    int err;
    const char *name;
    int ports, cpu;
  } cases[] = {
      {5, 0xffff, 0xffff, 0, 0, "IP175A", 5, 4},
      {0x18, 0xffff, 0xffff, 0, 0, "IP175C", 6, 5},
      {0x18, 0xffff, 0x175d, 0, 0, "IP175D", 6, 5},
      {0x18, 0x0243, 0xffff, 0, 0, "IP178C", 9, 8},
      {0x19, 0xffff, 0xffff, 0, -1, nullptr, 0, 0},
      {0x18, 0xffff, 0xffff, 1, -ENODEV, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    mii_bus *bus = fixture_bus(c.number, c.reg5_2, c.reg20_0);
    ASSERT_TRUE(bus);
    phy_device *p = phy_device_create(bus, c.addr, 0x02430c00, false, nullptr);
    ASSERT_TRUE(!IS_ERR(p));
    u64 seq = log_seq_now();
    EXPECT_EQ(ip17xx_bind_phy(p), c.err);
    if (c.name) {
      auto *state = (ip17xx_switch *)p->priv;
      EXPECT_STREQ(state->dev.name, c.name);
      EXPECT_EQ(state->dev.ports, c.ports);
      EXPECT_EQ(state->dev.cpu_port, c.cpu);
      EXPECT_EQ(state->dev.vlans, 16);
      EXPECT_EQ(logged_since(seq, "IP17xx: Found "), 1);
    } else {
      EXPECT_TRUE(p->priv == nullptr);
    }
    if (c.number == 0x19)
      EXPECT_EQ(logged_since(seq, "IP17xx: Found an unknown IC+ switch with model number 19, revision 0."), 1);
    drop(bus, p);
  }
  // A bus that is no IC+ chip.
  mii_bus *bus = fixture_bus(0x18);
  ASSERT_TRUE(bus);
  fx->regs[0][2] = 0x1234;
  phy_device *p = phy_device_create(bus, 0, 0x02430c00, false, nullptr);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_EQ(ip17xx_bind_phy(p), -ENODEV);
  drop(bus, p);
}

SELFTEST(ip17xx, ip175c_vlan_state) {
  mii_bus *bus;
  phy_device *p = bound_phy(&bus, 0x18);
  ASSERT_TRUE(p);
  auto *state = (ip17xx_switch *)p->priv;
  switch_dev *dev = &state->dev;
  ASSERT_TRUE(dev->ops->reset_switch(dev) == 0);
  EXPECT_EQ(fx->regs[30][0], 0x175c);
  EXPECT_EQ(fx->regs[29][31], 0x175c);
  // VLANs off: every port shares with every other; entry 0's id is 16.
  EXPECT_EQ(fx->regs[29][19], 0x9f9f);
  EXPECT_EQ(state->vlans[0].tag, 16);
  EXPECT_EQ(state->vlans[15].tag, 15);
  EXPECT_EQ(set_int(dev, dev->ops->attr_global, "enable_vlan", 0, 1), 0);
  EXPECT_EQ(fx->regs[30][9] & 0x80, 0x80);
  // Ten entries with members: the group count at its maximum 8 - 1.
  for (u32 e = 0; e < 10; e++) {
    const u32 ports[] = {e % 5, 5};
    EXPECT_EQ(set_ports(dev, e, ports, 2, 1u << 5), 0);
  }
  EXPECT_EQ(state->num_vlans, 10);
  EXPECT_EQ(fx->regs[30][9] & 7, 7);
  // Two entries: the count is groups - 1.
  EXPECT_EQ(set_int(dev, dev->ops->attr_global, "enable_vlan", 0, 0), 0);
  EXPECT_EQ(set_int(dev, dev->ops->attr_global, "enable_vlan", 0, 1), 0);
  const u32 two[] = {1, 2};
  EXPECT_EQ(set_ports(dev, 1, two, 2, 1u << 2), 0);
  EXPECT_EQ(fx->regs[30][9] & 0x8f, 0x81);
  EXPECT_EQ(fx->regs[29][23] & (1u << 13), 1u << 13);  // port 2 adds tags
  EXPECT_EQ(fx->regs[29][23] & (1u << 7), 1u << 7);    // port 1 removes them
  EXPECT_EQ(fx->regs[30][1], 0x0600);                  // entry 1: ports 1, 2
  // A port list holds the chip's ports only, whatever the entry says.
  state->vlans[3].ports = 0xffff;
  switch_port_entry buf[IP17XX_MAX_PORTS + 4] = {};
  switch_value val = {};
  val.port_vlan = 3;
  val.value.ports = buf;
  EXPECT_EQ(dev->ops->get_vlan_ports(dev, &val), 0);
  EXPECT_EQ(val.len, 6u);
  // Refusals.
  EXPECT_EQ(dev->ops->set_port_pvid(dev, 0, 16), -EINVAL);
  EXPECT_EQ(set_int(dev, dev->ops->attr_vlan, "vid", 3, 4096), -EINVAL);
  EXPECT_EQ(set_int(dev, dev->ops->attr_vlan, "vid", 16, 5), -EINVAL);
  EXPECT_EQ(set_int(dev, dev->ops->attr_port, "link", 5, 10), -EINVAL);
  const u32 bad[] = {1, 9};
  EXPECT_EQ(set_ports(dev, 2, bad, 2, 0), -EINVAL);
  drop(bus, p);
}

SELFTEST(ip17xx, ip175d_vlan_table) {
  mii_bus *bus;
  phy_device *p = bound_phy(&bus, 0x18, 0xffff, 0x175d);
  ASSERT_TRUE(p);
  auto *state = (ip17xx_switch *)p->priv;
  switch_dev *dev = &state->dev;
  fx->regs[21][22] = 0x0007;
  fx->regs[22][0] = 0x4000;
  ASSERT_TRUE(dev->ops->reset_switch(dev) == 0);
  EXPECT_EQ(fx->regs[20][2], 0x175d);
  EXPECT_EQ(fx->regs[21][22], 0x0004);
  EXPECT_EQ(fx->regs[22][3], 0x8100);
  EXPECT_EQ(fx->regs[22][0], 0xc000);  // VLANs off
  EXPECT_EQ(fx->regs[22][1] & 0xfff, 0xc3f);
  // VLANs off: entry i gets id i + 1 and all six ports.
  EXPECT_EQ(fx->regs[22][14], 1);
  EXPECT_EQ(fx->regs[22][29], 16);
  EXPECT_EQ(fx->regs[23][7], 0x3f3f);
  EXPECT_EQ(fx->regs[22][10], 0);
  EXPECT_EQ(set_int(dev, dev->ops->attr_global, "enable_vlan", 0, 1), 0);
  EXPECT_EQ(fx->regs[22][0] & 0x3fff, 63);
  EXPECT_EQ(set_int(dev, dev->ops->attr_vlan, "vid", 3, 100), 0);
  const u32 ports[] = {0, 1, 5};
  EXPECT_EQ(set_ports(dev, 3, ports, 3, 1u << 5), 0);
  EXPECT_EQ(dev->ops->set_port_pvid(dev, 0, 3), 0);
  EXPECT_EQ(fx->regs[22][17], 100);
  EXPECT_EQ(fx->regs[22][10] & 0x8, 0x8);
  EXPECT_EQ(fx->regs[23][1], 0x2300);       // entry 3, high byte
  EXPECT_EQ(fx->regs[23][9], 0x2000);       // tagged: the CPU port
  EXPECT_EQ(fx->regs[23][17] >> 8, 0x03);   // untagging: ports 0 and 1
  EXPECT_EQ(fx->regs[22][4], 100);          // port 0's PVID entry's id
  // A failing bus: every write is still tried, and the update says -EIO.
  fx->fail_write = -EIO;
  EXPECT_EQ(dev->ops->set_port_pvid(dev, 1, 3), -EIO);
  drop(bus, p);
}
