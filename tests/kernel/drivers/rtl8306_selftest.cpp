// The RTL8306 driver on a fixture bus with the chip's four register pages:
// the board fixup's identifiers on a scanned bus, the set-up and apply in
// the registers (the reset polled until it clears), a port list whose sixth
// entry is an untagged port (it stays untagged), the port VLAN index of a
// port taken out of its VLAN, and the attribute limits.
#include <veska/errno.h>
#include <veska/phy.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/switch.h>

#include "../../drivers/net/switch/rtl8306.h"
#include "log_search.h"

namespace {

struct paged_chip {
  u16 pages[4][7][32];
  u16 pgsel;
  int reset_reads;  // reads of PHY 0 register 16 until the reset bit clears
  int resets;
};
paged_chip *chip;

unsigned cur_page() { return ((chip->pgsel >> 15) & 1) | (((~chip->pgsel >> 1) & 1) << 1); }

int pc_read(mii_bus *, int addr, int reg) {
  if (addr > 6) return 0xffff;
  if (addr == 0 && reg == 16) {
    if (chip->reset_reads > 0 && --chip->reset_reads == 0) chip->pgsel &= (u16)~(1u << 12);
    return chip->pgsel;
  }
  return chip->pages[cur_page()][addr][reg & 31];
}

int pc_write(mii_bus *, int addr, int reg, u16 v) {
  if (addr > 6) return 0;
  if (addr == 0 && reg == 16) {
    if ((v & (1u << 12)) && !(chip->pgsel & (1u << 12))) {
      chip->resets++;
      chip->reset_reads = 3;
    }
    chip->pgsel = v;
    return 0;
  }
  chip->pages[cur_page()][addr][reg & 31] = v;
  return 0;
}

mii_bus *paged_bus() {
  chip = (paged_chip *)kzalloc(sizeof(paged_chip), GFP_KERNEL);
  mii_bus *bus = mdiobus_alloc_size(0);
  if (!chip || !bus) return nullptr;
  chip->pgsel = 0x0742;  // page 0
  for (int a = 0; a < 5; a++) {
    chip->pages[0][a][2] = 0x001c;
    chip->pages[0][a][3] = 0xc850;
    chip->pages[0][a][0] = 0x3100;
    chip->pages[0][a][1] = 0x782d;
  }
  chip->pages[0][4][30] = 0x5988;
  chip->pages[0][4][31] = 0x0102;  // type 1 (RTL8306SD), version 2
  chip->pages[0][5][2] = chip->pages[0][5][3] = 0xffff;
  chip->pages[0][6][2] = chip->pages[0][6][3] = 0xffff;
  chip->pages[0][0][18] = 0x0100;
  chip->pages[0][0][19] = 0x0800;
  bus->read = pc_read;
  bus->write = pc_write;
  bus->name = "rtl8306_fixture";
  bus->phy_mask = ~0x7fu;
  strlcpy(bus->id, "rtl8306-fixture", sizeof bus->id);
  return bus;
}

void drop_bus(mii_bus *bus) {
  if (bus->state == MDIOBUS_REGISTERED) mdiobus_unregister(bus);
  mdiobus_free(bus);
  kfree(chip);
  chip = nullptr;
}

// Registers by page, PHY and register.
u32 reg(unsigned page, unsigned phy, unsigned r) { return chip->pages[page][phy][r]; }

int set_ports(switch_dev *dev, u32 vlan, const switch_port_entry *e, u32 n) {
  switch_port_entry buf[8];
  for (u32 i = 0; i < n; i++) buf[i] = e[i];
  switch_value val = {};
  val.port_vlan = vlan;
  val.len = n;
  val.value.ports = buf;
  return dev->ops->set_vlan_ports(dev, &val);
}

int set_attr(switch_dev *dev, const switch_attr_list &l, const char *name, u32 pv, u32 v) {
  for (int i = 0; i < l.n_attr; i++) {
    if (strcmp(l.attr[i].name, name)) continue;
    switch_value val = {};
    val.attr = &l.attr[i];
    val.port_vlan = pv;
    val.value.i = v;
    return l.attr[i].set(dev, &l.attr[i], &val);
  }
  return -ENOENT;
}

}  // namespace

SELFTEST(rtl8306, fixup_setup_apply_and_vlan_ports) {
  mii_bus *bus = paged_bus();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(mdiobus_register(bus) == 0);
  // The fixup: identifier 0x8306 at addresses 0 and 4 only, and the driver
  // bound to both.
  phy_device *p0 = bus->phy_map[0], *p4 = bus->phy_map[4];
  ASSERT_TRUE(p0 && p4 && bus->phy_map[1]);
  EXPECT_EQ(p0->phy_id, 0x8306u);
  EXPECT_EQ(p4->phy_id, 0x8306u);
  EXPECT_EQ(bus->phy_map[1]->phy_id, 0x001cc850u);
  EXPECT_TRUE(p0->drv == rtl8306_phy_driver());
  EXPECT_TRUE(p4->drv == rtl8306_phy_driver());

  // Set-up from PHY 0 only.
  u64 seq = log_seq_now();
  EXPECT_EQ(rtl8306_phy_driver()->config_init(p4), 0);
  EXPECT_TRUE(rtl8306_switch(p4) == nullptr);
  EXPECT_EQ(rtl8306_phy_driver()->config_init(p0), 0);
  switch_dev *dev = rtl8306_switch(p0);
  ASSERT_TRUE(dev);
  EXPECT_EQ(logged_since(seq, "Registering RTL8306SD switch with Chip ID: 0x5988, version: 0x0002"), 1);
  EXPECT_EQ(chip->resets, 1);
  EXPECT_EQ(chip->pgsel & (1u << 12), 0u);
  EXPECT_EQ(cur_page(), 0u);
  // VLAN p = {p, 5} with index p and tag mode 3; port 5's VLAN all others.
  for (unsigned p = 0; p < 5; p++) {
    EXPECT_EQ(reg(0, p, 24) & 0x3f, (1u << p) | 0x20);
    EXPECT_EQ(reg(0, p, 24) >> 12, p);
    EXPECT_EQ(reg(0, p, 22) & 3, 3u);
    // Apply left both port enables and restarted negotiation.
    EXPECT_EQ(reg(0, p, 24) & 0xc00, 0xc00u);
  }
  EXPECT_EQ(reg(1, 0, 26) & 0x3f, 0x1fu);  // VLAN 5's members
  EXPECT_EQ(reg(1, 0, 26) >> 12, 5u);       // port 5's index
  EXPECT_EQ(reg(0, 6, 22) & 0x8000, 0x8000u);
  EXPECT_EQ(rtl8306_field_get(p0, 13), 0);  // VLANs off

  // A list of six whose sixth entry is the untagged port 4: untagged.
  EXPECT_EQ(set_attr(dev, dev->ops->attr_global, "enable_vlan", 0, 1), 0);
  const switch_port_entry six[] = {{5, SWITCH_PORT_FLAG_TAGGED_BIT}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
  EXPECT_EQ(set_ports(dev, 7, six, 6), 0);
  EXPECT_EQ(reg(0, 4, 22) & 3, 1u);
  EXPECT_EQ(reg(0, 4, 24) >> 12, 7u);
  EXPECT_EQ(reg(1, 2, 26) & 0x3f, 0x3fu);  // VLAN 7's members
  // Port 3 taken out of VLAN 7, its port VLAN: index 15; port 2 moved on
  // to VLAN 8 keeps that.
  const switch_port_entry fewer[] = {{0, 0}, {1, 0}, {4, 0}, {5, SWITCH_PORT_FLAG_TAGGED_BIT}};
  const switch_port_entry other[] = {{2, 0}, {5, SWITCH_PORT_FLAG_TAGGED_BIT}};
  EXPECT_EQ(set_ports(dev, 8, other, 2), 0);
  EXPECT_EQ(set_ports(dev, 7, fewer, 4), 0);
  EXPECT_EQ(reg(0, 3, 24) >> 12, 15u);
  EXPECT_EQ(reg(0, 2, 24) >> 12, 8u);
  EXPECT_EQ(reg(0, 0, 24) >> 12, 7u);

  // Limits.
  EXPECT_EQ(set_attr(dev, dev->ops->attr_port, "pvid", 0, 16), -EINVAL);
  EXPECT_EQ(set_attr(dev, dev->ops->attr_port, "pvid", 6, 1), -EINVAL);
  EXPECT_EQ(set_attr(dev, dev->ops->attr_vlan, "vid", 16, 1), -EINVAL);
  EXPECT_EQ(set_attr(dev, dev->ops->attr_vlan, "vid", 3, 4096), -EINVAL);
  EXPECT_EQ(set_attr(dev, dev->ops->attr_vlan, "vid", 15, 4095), 0);
  EXPECT_EQ(reg(1, 0, 31) & 0xfff, 0xfffu);
  switch_link_state link = {};
  EXPECT_EQ(dev->ops->get_port_link(dev, 6, &link), -EINVAL);
  EXPECT_EQ(dev->ops->get_port_link(dev, 1, &link), 0);
  EXPECT_EQ(link.link, 1);
  EXPECT_EQ(link.speed, 100);
  EXPECT_EQ(cur_page(), 0u);
  drop_bus(bus);
}
