// The switch built into the AR7240, AR9330 and AR934X SoCs behind their
// first MAC: chip detection, reset and fixed set-up, VLAN or port-isolation
// programming, the link poll that drives the MAC's own link, per-port link
// and byte counters, and the access to the switch's PHYs through its PHY
// register, which the MDIO bus of such a MAC uses for every PHY cycle.
//
// The switch's 32-bit registers are reached in pages through the MDIO
// master: a page select at PHY 31 register 16, then two 16-bit halves. A
// write sends the high half first, so that the low half's write is the one
// that takes effect.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/mutex.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/switch.h>

#include "ag71xx.h"
#include "ag71xx_ar7240.h"

namespace {

// Byte offsets into the switch's register space, which reg_read and reg_write split up:
// REG_MDIO_CTRL, 0x98, becomes page 0, PHY 0x12, register 12 for the low half and 13 for the high
// half.
constexpr u32 REG_MASK_CTRL = 0x00, REG_MAC_ADDR0 = 0x20, REG_MAC_ADDR1 = 0x24, REG_FLOOD_MASK = 0x2c,
              REG_GLOBAL_CTRL = 0x30, REG_VTU = 0x40, REG_VTU_DATA = 0x44, REG_SERVICE_TAG = 0x70,
              REG_CPU_PORT = 0x78, REG_MIB_FUNC = 0x80, REG_MDIO_CTRL = 0x98;
constexpr u32 AR934X_REG_OPER_MODE0 = 0x04, AR934X_REG_OPER_MODE1 = 0x08, AR934X_REG_QM_CTRL = 0x3c,
              AR934X_REG_AT_CTRL = 0x5c, AR7240_REG_AT_CTRL = 0x5c, REG_TAG_PRIORITY = 0x74;
constexpr u32 MASK_CTRL_RESET = 1u << 31, MASK_CTRL_VERSION_SHIFT = 8;
constexpr u32 VTU_OP_FLUSH = 1, VTU_OP_LOAD = 2, VTU_ACTIVE = 1u << 3, VTU_VID_SHIFT = 16;
constexpr u32 VTUDATA_MEMBER = 0x3ff, VTUDATA_VALID = 1u << 11;
constexpr u32 MIB_FUNC_CAPTURE = 3u << 24, MIB_FUNC_MASK = 7u << 24, MIB_BUSY = 1u << 17;
// Both commands contain bit 31, which is also MDIO_BUSY, so issuing one sets the very bit that
// wait_bit_clear then polls.
constexpr u32 MDIO_BUSY = 1u << 31, MDIO_WRITE = 0xc0000000u, MDIO_READ = 0xc8000000u;
constexpr u32 PORT_STATUS_SPEED = 3, PORT_STATUS_TXFLOW = 1u << 4, PORT_STATUS_RXFLOW = 1u << 5,
              PORT_STATUS_DUPLEX = 1u << 6, PORT_STATUS_LINK_UP = 1u << 8, PORT_STATUS_LINK_AUTO = 1u << 9;
constexpr u32 PORT_CTRL_NOVLAN = 0x6004, PORT_CTRL_VLAN_UNTAG = 0x6104, PORT_CTRL_VLAN_TAG = 0x6204;
constexpr u32 PORT_VLAN_MODE_SECURE = 3;
constexpr int NUM_PHYS = 5, NUM_VLANS = 16, MAX_PORTS = 6, CPU_PORT = 0;
constexpr unsigned LINK_POLL = 50, START_DELAY = 10;  // ticks

u32 port_status_reg(int p) { return 0x100 * (u32)(p + 1); }
u32 port_ctrl_reg(int p) { return 0x104 + 0x100 * (u32)p; }
u32 port_vlan_reg(int p) { return 0x108 + 0x100 * (u32)p; }
u32 port_vlan2_reg(int p) { return 0x10c + 0x100 * (u32)p; }
u32 stats_rxgood_reg(int p) { return 0x20000 + 0x100 * (u32)p + 0x3c; }
u32 stats_tx_reg(int p) { return 0x20000 + 0x100 * (u32)p + 0x84; }

// Every built-in switch's register traffic, one operation at a time.
DEFINE_MUTEX(reg_mutex);

ag71xx_mdio *mdio_of(mii_bus *bus) { return (ag71xx_mdio *)bus->priv; }

void page_select(ag71xx_mdio *am, u32 reg) { (void)ag71xx_mdio_raw_write(am, 0x1f, 0x10, (u16)((reg >> 9) & 0x1ff)); }

// Callers hold reg_mutex. The selected page applies to the accesses after it, so the select and
// both halves must run as one unit, here with interrupts off. Offset bits 6-8 pick PHY 0x10-0x17,
// bits 2-5 an even register; the odd one after it has the high half.
u32 reg_read(mii_bus *bus, u32 reg) {
  ag71xx_mdio *am = mdio_of(bus);
  irq_save_guard g;
  page_select(am, reg);
  int phy = 0x10 | (int)((reg >> 6) & 7), r = (int)((reg >> 1) & 0x1e);
  u32 lo = (u32)ag71xx_mdio_raw_read(am, phy, r) & 0xffff;
  u32 hi = (u32)ag71xx_mdio_raw_read(am, phy, r + 1) & 0xffff;
  return hi << 16 | lo;
}

void reg_write(mii_bus *bus, u32 reg, u32 value) {
  ag71xx_mdio *am = mdio_of(bus);
  irq_save_guard g;
  page_select(am, reg);
  int phy = 0x10 | (int)((reg >> 6) & 7), r = (int)((reg >> 1) & 0x1e);
  (void)ag71xx_mdio_raw_write(am, phy, r + 1, (u16)(value >> 16));
  (void)ag71xx_mdio_raw_write(am, phy, r, (u16)value);
}

// Takes reg_mutex itself, as do sw_write, sw_rmw and sw_set_bits; code that already holds the
// mutex has to use reg_read and reg_write instead.
u32 sw_read(mii_bus *bus, u32 reg) {
  mutex_guard g(&reg_mutex);
  return reg_read(bus, reg);
}

void sw_write(mii_bus *bus, u32 reg, u32 value) {
  mutex_guard g(&reg_mutex);
  reg_write(bus, reg, value);
}

// One hold of the mutex spans the read and the write, so no other update of the register can fall
// between them and be lost. Returns the value written.
u32 sw_rmw(mii_bus *bus, u32 reg, u32 mask, u32 value) {
  mutex_guard g(&reg_mutex);
  u32 v = (reg_read(bus, reg) & ~mask) | value;
  reg_write(bus, reg, v);
  return v;
}

void sw_set_bits(mii_bus *bus, u32 reg, u32 bits) { (void)sw_rmw(bus, reg, 0, bits); }

// Called with reg_mutex held.
int wait_bit_clear(mii_bus *bus, u32 reg, u32 mask, int tries) {
  // Sleeps 1-2 ms after each look that finds a bit of mask still set, so it must not be called
  // with interrupts off.
  for (int i = 0; i < tries; i++) {
    if (!(reg_read(bus, reg) & mask)) return 0;
    usleep_range(1000, 2000);
  }
  return -ETIMEDOUT;
}

ag71xx_builtin_switch *sw_of(switch_dev *dev) { return container_of(dev, ag71xx_builtin_switch, swdev); }

// Waits for the previous table operation, not for its own, which may still be active on return. If
// the table stays active through all 5 tries, nothing is issued.
void vtu_op(ag71xx_builtin_switch *as, u32 op, u32 data) {
  mutex_guard g(&reg_mutex);
  if (wait_bit_clear(as->mii_bus, REG_VTU, VTU_ACTIVE, 5)) return;
  // The member data has to be in place before the operation starts; a flush has none. Loading VID
  // 100 ends in a write of 0x64000a: VID, active bit 8, load code 2.
  if ((op & 7) == VTU_OP_LOAD) reg_write(as->mii_bus, REG_VTU_DATA, data);
  reg_write(as->mii_bus, REG_VTU, op | VTU_ACTIVE);
}

// Clears the port controls, resets the chip, restarts the PHYs and then writes the fixed
// registers. Port roles and VLANs are left to hw_apply, which takes them from the fields kept in
// memory.
int sw_reset(ag71xx_builtin_switch *as) {
  mii_bus *bus = as->mii_bus;
  for (int p = 0; p < MAX_PORTS; p++) sw_write(bus, port_ctrl_reg(p), 0);
  usleep_range(2000, 3000);
  {
    mutex_guard g(&reg_mutex);
    reg_write(bus, REG_MASK_CTRL, MASK_CTRL_RESET);
    (void)wait_bit_clear(bus, REG_MASK_CTRL, MASK_CTRL_RESET, 1000);
  }
  for (int i = 0; i < NUM_PHYS; i++) {
    (void)ag71xx_switch_phy_write(bus, i, MII_ADVERTISE, 0x0de0);
    (void)ag71xx_switch_phy_write(bus, i, MII_BMCR, 0x9000);
  }
  bool done = false;
  // At least 600 ms pass before -ETIMEDOUT, and the registers below then stay unwritten. A PHY
  // read that times out gives 0xffff, which has the reset bit set and so counts as not done.
  for (int tries = 0; tries < 30 && !done; tries++) {
    msleep(20);
    done = true;
    for (int i = 0; i < NUM_PHYS; i++)
      if (ag71xx_switch_phy_read(bus, i, MII_BMCR) & BMCR_RESET) done = false;
  }
  if (!done) return -ETIMEDOUT;
  usleep_range(1000, 2000);
  sw_write(bus, REG_CPU_PORT, 0x1f0);
  sw_write(bus, REG_SERVICE_TAG, 0xfa50);
  if (as->ver == 2) {
    sw_write(bus, AR934X_REG_AT_CTRL, 0x6002b);
    sw_set_bits(bus, AR934X_REG_QM_CTRL, 0x8000);
    sw_set_bits(bus, REG_FLOOD_MASK, 0x02010000);
    (void)sw_rmw(bus, REG_GLOBAL_CTRL, 0x3fff, 0x3fff);
    sw_set_bits(bus, REG_MIB_FUNC, 1u << 30);
  } else {
    sw_write(bus, AR7240_REG_AT_CTRL, 0x1e002b);
    sw_set_bits(bus, REG_FLOOD_MASK, 0x04000000);
    (void)sw_rmw(bus, REG_GLOBAL_CTRL, 0x7ff, 0x7ff);
  }
  (void)sw_rmw(bus, REG_TAG_PRIORITY, 0xffff, 0);
  return 0;
}

void setup_port(ag71xx_builtin_switch *as, int port, u32 members) {
  mii_bus *bus = as->mii_bus;
  u32 ctrl, vid, mode;
  // 0x200 is PORT_STATUS_LINK_AUTO. 0x7e leaves that bit clear and fixes the CPU port at speed
  // code 2 (1000), full duplex and flow control both ways.
  sw_write(bus, port_status_reg(port), port == CPU_PORT ? 0x7e : 0x200);
  if (as->vlan) {
    // pvid is an index into the VLAN table, not a VLAN ID: pvid 3 with vlan_id[3] at 100 gives VID
    // 100.
    vid = as->vlan_id[as->pvid[port]];
    ctrl = (as->vlan_tagged & (1u << port)) ? PORT_CTRL_VLAN_TAG : PORT_CTRL_VLAN_UNTAG;
    mode = PORT_VLAN_MODE_SECURE;
  } else {
    vid = (u32)port;
    ctrl = PORT_CTRL_NOVLAN;
    mode = 0;
  }
  u32 all = (1u << as->swdev.ports) - 1;
  // With 5 ports, all is 0x1f: the CPU port defaults to 0x1e, any other port to 1, the CPU port
  // alone. In VLAN mode this applies to a port that shares no VLAN.
  if (!members) members = port == CPU_PORT ? all & ~1u : 1u;
  members &= ~(1u << port);
  sw_write(bus, port_ctrl_reg(port), ctrl);
  // Version 1 packs all three values into one register, version 2 spreads them over two. VID 1,
  // members 1 and mode 3 give 0xc0010001, or 0x00010000 and 0xc0010000.
  if (as->ver == 1) {
    sw_write(bus, port_vlan_reg(port), (vid & 0xfff) | members << 16 | mode << 30);
  } else {
    sw_write(bus, port_vlan_reg(port), vid << 16);
    sw_write(bus, port_vlan2_reg(port), members << 16 | mode << 30);
  }
}

// The VLAN setters below change only fields in memory; this writes them to the chip. The flush
// comes first, so a VLAN that has lost its members goes away by not being loaded again.
int hw_apply(switch_dev *dev) {
  ag71xx_builtin_switch *as = sw_of(dev);
  u8 masks[MAX_PORTS] = {};
  vtu_op(as, VTU_OP_FLUSH, 0);
  if (as->vlan) {
    for (int v = 0; v < NUM_VLANS; v++) {
      u8 m = as->vlan_table[v];
      if (!m) continue;
      // A port's mask collects every port it shares a VLAN with: members 0x07 add 0x06 to port 0's
      // mask, 0x05 to port 1's and 0x03 to port 2's.
      for (int p = 0; p < dev->ports; p++)
        if (m & (1u << p)) masks[p] |= (u8)(m & ~(1u << p));
      vtu_op(as, VTU_OP_LOAD | (u32)as->vlan_id[v] << VTU_VID_SHIFT, (m & VTUDATA_MEMBER) | VTUDATA_VALID);
    }
  } else {
    for (int p = 1; p < dev->ports; p++) {
      masks[0] |= (u8)(1u << p);
      masks[p] = 1;
    }
  }
  for (int p = 0; p < dev->ports; p++) setup_port(as, p, masks[p]);
  return 0;
}

int reset_switch_op(switch_dev *dev) {
  (void)sw_reset(sw_of(dev));
  return 0;
}

int set_vlan_mode(switch_dev *dev, const switch_attr *, switch_value *val) {
  sw_of(dev)->vlan = val->value.i != 0;
  return 0;
}

int get_vlan_mode(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = sw_of(dev)->vlan;
  return 0;
}

// port_vlan is the table index, 0-15, and the value is the VLAN ID stored there. The chip sees it
// at the next hw_apply.
int set_vid(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  if (val->value.i > (u32)attr->max) return -EINVAL;
  sw_of(dev)->vlan_id[val->port_vlan] = (u16)val->value.i;
  return 0;
}

int get_vid(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = sw_of(dev)->vlan_id[val->port_vlan];
  return 0;
}

int get_pvid_op(switch_dev *dev, int port, int *vlan) {
  *vlan = sw_of(dev)->pvid[port];
  return 0;
}

int set_pvid_op(switch_dev *dev, int port, int vlan) {
  if (vlan < 0 || vlan >= NUM_VLANS) return -EINVAL;
  sw_of(dev)->pvid[port] = (u16)vlan;
  return 0;
}

// Tagging is kept per port, not per VLAN, so a port shows the same flag in each VLAN it belongs
// to.
int get_ports_op(switch_dev *dev, switch_value *val) {
  ag71xx_builtin_switch *as = sw_of(dev);
  u8 m = as->vlan_table[val->port_vlan];
  val->len = 0;
  for (int p = 0; p < dev->ports; p++) {
    if (!(m & (1u << p))) continue;
    switch_port_entry *e = &val->value.ports[val->len++];
    e->id = (u32)p;
    e->flags = (as->vlan_tagged & (1u << p)) ? SWITCH_PORT_FLAG_TAGGED_BIT : 0;
  }
  return 0;
}

int set_ports_op(switch_dev *dev, switch_value *val) {
  ag71xx_builtin_switch *as = sw_of(dev);
  u32 v = val->port_vlan;
  as->vlan_table[v] = 0;
  for (u32 i = 0; i < val->len; i++) {
    const switch_port_entry *e = &val->value.ports[i];
    u8 bit = (u8)(1u << e->id);
    if (e->flags & SWITCH_PORT_FLAG_TAGGED_BIT) {
      as->vlan_tagged |= bit;
    } else {
      // Adding a port untagged moves it: this VLAN becomes its pvid and it leaves all the others.
      // A port added tagged keeps its pvid and its other memberships.
      as->vlan_tagged &= (u8)~bit;
      as->pvid[e->id] = (u16)v;
      for (int j = 0; j < NUM_VLANS; j++)
        if ((u32)j != v) as->vlan_table[j] &= (u8)~bit;
    }
    as->vlan_table[v] |= bit;
  }
  return 0;
}

int get_port_link_op(switch_dev *dev, int port, switch_link_state *link) {
  // Only ports the switch has: a missing one's status would read as linked.
  if (port < 0 || port >= dev->ports) return -EINVAL;
  u32 st = sw_read(sw_of(dev)->mii_bus, port_status_reg(port));
  link->aneg = (st & PORT_STATUS_LINK_AUTO) != 0;
  // An autonegotiating port without link returns early, leaving the caller's speed, duplex and
  // flow fields untouched. A port with fixed settings is reported as up without looking at the
  // link bit.
  if (link->aneg) {
    link->link = (st & PORT_STATUS_LINK_UP) != 0;
    if (!link->link) return 0;
  } else {
    link->link = 1;
  }
  link->duplex = (st & PORT_STATUS_DUPLEX) != 0;
  link->tx_flow = (st & PORT_STATUS_TXFLOW) != 0;
  link->rx_flow = (st & PORT_STATUS_RXFLOW) != 0;
  switch (st & PORT_STATUS_SPEED) {
    case 0: link->speed = SPEED_10; break;
    case 1: link->speed = SPEED_100; break;
    case 2: link->speed = SPEED_1000; break;
    default: break;
  }
  return 0;
}

int get_port_stats_op(switch_dev *dev, int port, switch_port_traffic *stats) {
  if (port < 0 || port >= dev->ports) return -EINVAL;
  ag71xx_builtin_switch *as = sw_of(dev);
  mii_bus *bus = as->mii_bus;
  int err;
  {
    mutex_guard g(&reg_mutex);
    // Replaces bits 24-26 only, so that bit 30, which sw_reset sets on version 2, is kept.
    reg_write(bus, REG_MIB_FUNC, (reg_read(bus, REG_MIB_FUNC) & ~MIB_FUNC_MASK) | MIB_FUNC_CAPTURE);
    err = wait_bit_clear(bus, REG_MIB_FUNC, MIB_BUSY, 10);
    if (!err)
      for (int p = 0; p < dev->ports; p++) {
        as->rx_good_bytes[p] += reg_read(bus, stats_rxgood_reg(p));
        as->tx_bytes[p] += reg_read(bus, stats_tx_reg(p));
      }
  }
  stats->rx_bytes = as->rx_good_bytes[port];
  stats->tx_bytes = as->tx_bytes[port];
  return 0;
}

constinit const switch_attr global_attrs[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", set_vlan_mode, get_vlan_mode, 0, 0, 1},
};
constinit const switch_attr vlan_attrs[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID", set_vid, get_vid, 0, 0, 4094},
};

constinit const switch_dev_ops builtin_ops = {
    .attr_global = {ARRAY_SIZE(global_attrs), global_attrs},
    .attr_port = {0, nullptr},
    .attr_vlan = {ARRAY_SIZE(vlan_attrs), vlan_attrs},
    .get_vlan_ports = get_ports_op,
    .set_vlan_ports = set_ports_op,
    .get_port_pvid = get_pvid_op,
    .set_port_pvid = set_pvid_op,
    .apply_config = hw_apply,
    .reset_switch = reset_switch_op,
    .get_port_link = get_port_link_op,
    .set_port_link = nullptr,
    .get_port_stats = get_port_stats_op,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

// Holds the MAC's link up while at least one PHY not excluded by phy_poll_mask has link. It
// requeues itself until ag71xx_switch_stop cancels it, and leaves speed and duplex as
// ag71xx_switch_start set them.
void link_poll(work_item *work) {
  ag71xx_port *ag = container_of(to_delayed_work(work), ag71xx_port, link_work);
  ag71xx_builtin_switch *as = ag->builtin_switch;
  u32 ignore = as->pdata ? as->pdata->phy_poll_mask : 0;
  int link = 0;
  for (int i = 0; i < NUM_PHYS; i++) {
    if (ignore & (1u << i)) continue;
    if (ag71xx_switch_phy_read(as->mii_bus, i, MII_BMSR) & BMSR_LSTATUS) {
      link = 1;
      break;
    }
  }
  {
    // The PHY reads above can sleep, so they are finished before interrupts go off. The MAC is
    // reprogrammed only when the link has changed.
    irq_save_guard g;
    if (link != ag->link) {
      ag->link = link;
      ag71xx_apply_link(ag, true);
    }
  }
  (void)schedule_delayed_work(&ag->link_work, LINK_POLL);
}

}  // namespace

// Command, busy flag and result share one register, so the mutex is held from the command until
// the data is fetched. Register 1 of PHY 1 is asked for with 0xc8210000. A cycle that does not
// finish also reads 0xffff.
int ag71xx_switch_phy_read(mii_bus *bus, int addr, int reg) {
  if (addr < 0 || addr >= NUM_PHYS) return 0xffff;
  mutex_guard g(&reg_mutex);
  reg_write(bus, REG_MDIO_CTRL, MDIO_READ | (u32)addr << 21 | ((u32)reg & 0x1f) << 16);
  if (wait_bit_clear(bus, REG_MDIO_CTRL, MDIO_BUSY, 5)) return 0xffff;
  return (int)(reg_read(bus, REG_MDIO_CTRL) & 0xffff);
}

int ag71xx_switch_phy_write(mii_bus *bus, int addr, int reg, u16 val) {
  if (addr < 0 || addr >= NUM_PHYS) return -EINVAL;
  mutex_guard g(&reg_mutex);
  reg_write(bus, REG_MDIO_CTRL, MDIO_WRITE | (u32)addr << 21 | ((u32)reg & 0x1f) << 16 | val);
  return wait_bit_clear(bus, REG_MDIO_CTRL, MDIO_BUSY, 5);
}

u32 ag71xx_switch_reg_read(ag71xx_builtin_switch *as, u32 reg) { return sw_read(as->mii_bus, reg); }
void ag71xx_switch_reg_write(ag71xx_builtin_switch *as, u32 reg, u32 value) { sw_write(as->mii_bus, reg, value); }

// Returns -ENODEV for every failure, a failed allocation included. With a MAC, the new state is
// handed over in ag->builtin_switch; without one, no link poll is set up.
int ag71xx_switch_probe_bus(ag71xx_port *ag, mii_bus *bus, ag71xx_switch_platform_data *pdata, int if_mode) {
  u16 id1 = (u16)ag71xx_switch_phy_read(bus, 0, MII_PHYSID1), id2 = (u16)ag71xx_switch_phy_read(bus, 0, MII_PHYSID2);
  if (id1 != 0x004d || (id2 != 0xd041 && id2 != 0xd042)) {
    pr_err("%s: unknown phy id '%04x:%04x'\n", bus->name, id1, id2);
    return -ENODEV;
  }
  auto *as = (ag71xx_builtin_switch *)kzalloc(sizeof(ag71xx_builtin_switch), GFP_KERNEL);
  if (!as) return -ENODEV;
  as->mii_bus = bus;
  as->pdata = pdata;
  u32 ctrl = sw_read(bus, REG_MASK_CTRL);
  as->ver = (u8)(ctrl >> MASK_CTRL_VERSION_SHIFT);
  switch_dev *dev = &as->swdev;
  if (as->ver == 1) {
    dev->name = "AR7240/AR9330 built-in switch";
    dev->ports = 5;
  } else if (as->ver == 2) {
    dev->name = "AR934X built-in switch";
    if (if_mode == PHY_INTERFACE_MODE_GMII) {
      sw_set_bits(bus, AR934X_REG_OPER_MODE0, 0x40);
    } else if (if_mode == PHY_INTERFACE_MODE_MII) {
      sw_set_bits(bus, AR934X_REG_OPER_MODE0, 0x400);
    } else {
      pr_err("%s: invalid PHY interface mode\n", bus->name);
      kfree(as);
      return -ENODEV;
    }
    dev->ports = MAX_PORTS;
    if (pdata && (pdata->phy4_mii_en & 0x80)) {
      dev->ports = 5;
      sw_set_bits(bus, AR934X_REG_OPER_MODE1, 1u << 28);
    }
  } else {
    pr_err("%s: unsupported chip, ctrl=%08x\n", bus->name, ctrl);
    kfree(as);
    return -ENODEV;
  }
  dev->cpu_port = CPU_PORT;
  dev->vlans = NUM_VLANS;
  dev->ops = &builtin_ops;
  if (register_switch(dev, ag ? ag->dev : nullptr)) {
    kfree(as);
    return -ENODEV;
  }
  pr_info("%s: Found an %s\n", bus->name, dev->name);
  // Table entry n starts with VLAN ID n, and entry 0 holds all ports, 0x1f for 5 of them. As pvid
  // starts at 0, enabling VLAN mode alone keeps the ports together, untagged.
  for (int i = 0; i < NUM_VLANS; i++) as->vlan_id[i] = (u16)i;
  as->vlan_table[0] = (u8)((1u << dev->ports) - 1);
  if (ag) {
    ag->builtin_switch = as;
    INIT_DELAYED_WORK(&ag->link_work, link_poll);
  }
  (void)sw_reset(as);
  return 0;
}

int ag71xx_switch_probe(ag71xx_port *ag) {
  ag71xx_platform_data *pdata = (ag71xx_platform_data *)ag->pdev->dev.platform_data;
  return ag71xx_switch_probe_bus(ag, ag->mii_bus, pdata->switch_data, pdata->phy_if_mode);
}

void ag71xx_switch_remove(ag71xx_builtin_switch *as) {
  if (!as) return;
  unregister_switch(&as->swdev);
  kfree(as);
}

// Relies on the probe having set builtin_switch and initialised link_work. The reset comes before
// the address and port set-up, and the poll is started last.
void ag71xx_switch_start(ag71xx_port *ag) {
  ag71xx_builtin_switch *as = ag->builtin_switch;
  (void)sw_reset(as);
  ag->speed = SPEED_1000;
  ag->duplex = DUPLEX_FULL;
  const u8 *mac = ag->dev->dev_addr;
  sw_write(as->mii_bus, REG_MAC_ADDR0, (u32)mac[4] << 8 | mac[5]);
  sw_write(as->mii_bus, REG_MAC_ADDR1, (u32)mac[0] << 24 | (u32)mac[1] << 16 | (u32)mac[2] << 8 | mac[3]);
  (void)hw_apply(&as->swdev);
  (void)schedule_delayed_work(&ag->link_work, START_DELAY);
}

// Waits for a running link_poll, which sleeps and takes reg_mutex, so call it with interrupts on
// and that mutex free.
void ag71xx_switch_stop(ag71xx_port *ag) { (void)cancel_delayed_work_sync(&ag->link_work); }
