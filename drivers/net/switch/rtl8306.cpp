// The Realtek RTL8306S/SD/SDM six-port 10/100 switch on a MAC's MDIO bus.
// It answers there as several PHYs whose registers, spread over four pages,
// hold the switch settings. A board fixup recognises the chip and gives its
// PHYs 0 and 4 the identifier 0x8306; the PHY driver bound to them registers
// the switch from PHY 0. Every setting is one entry of a table of register
// fields.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mutex.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/printk.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/switch.h>

#include "rtl8306.h"

namespace {

constexpr int RTL8306_NUM_PORTS = 6, RTL8306_CPU_PORT = 5, RTL8306_NUM_VLANS = 16, RTL8306_NUM_REGS = 121;
constexpr int RTL8306_REG_PAGE = 16;
constexpr u16 RTL8306_REG_PAGE_LO = 1u << 15, RTL8306_REG_PAGE_HI = 1u << 1;
constexpr u32 RTL8306_MAGIC = 0x8306, RTL8306_CHIP_ID = 0x5988;

enum : int {
  RTL_REG_CHIPID = 0,
  RTL_REG_CHIPVER,
  RTL_REG_CHIPTYPE,
  RTL_REG_CPUPORT,
  RTL_REG_EN_CPUPORT,
  RTL_REG_EN_TAG_OUT,
  RTL_REG_EN_TAG_CLR,
  RTL_REG_EN_TAG_IN,
  RTL_REG_TRAP_CPU,
  RTL_REG_CPU_LINKUP,
  RTL_REG_TRUNK_PORTSEL,
  RTL_REG_EN_TRUNK,
  RTL_REG_RESET,
  RTL_REG_VLAN_ENABLE,
  RTL_REG_VLAN_FILTER,
  RTL_REG_VLAN_TAG_ONLY,
  RTL_REG_VLAN_TAG_AWARE,
  RTL_REG_VLAN0_ID,  // VLAN v: id at 17 + 2v, member mask at 18 + 2v
  RTL_REG_VLAN0_PORTMASK,
  RTL_REG_PORT0_PVID = 49,  // port p's block of 12 at 49 + 12p
};
enum : int {
  RTL_PORT_PVID = 0,
  RTL_PORT_NULL_VID_REPLACE,
  RTL_PORT_NON_PVID_DISCARD,
  RTL_PORT_VID_INSERT,
  RTL_PORT_TAG_INSERT,
  RTL_PORT_LINK,
  RTL_PORT_SPEED,
  RTL_PORT_NWAY,
  RTL_PORT_NRESTART,
  RTL_PORT_DUPLEX,
  RTL_PORT_RXEN,
  RTL_PORT_TXEN,
  RTL_PORT_FIELDS,
};
constexpr int vlan_id_field(int v) { return RTL_REG_VLAN0_ID + 2 * v; }
constexpr int vlan_ports_field(int v) { return RTL_REG_VLAN0_PORTMASK + 2 * v; }
constexpr int port_field(int p, int f) { return RTL_REG_PORT0_PVID + RTL_PORT_FIELDS * p + f; }
static_assert(port_field(RTL8306_NUM_PORTS, 0) == RTL8306_NUM_REGS);

// Tag modes of a port.
constexpr u32 RTL_TAG_UNTAGGED = 1, RTL_TAG_TAGGED = 2, RTL_TAG_KEEP = 3;

struct rtl_reg {
  int page, phy, reg, bits, shift, inverted;
};

struct rtl_table {
  rtl_reg r[RTL8306_NUM_REGS];
};

constexpr rtl_table make_table() {
  rtl_table t = {};
  const rtl_reg globals[] = {
      {0, 4, 30, 16, 0, 0}, {0, 4, 31, 8, 0, 0},  {0, 4, 31, 2, 8, 0},  {2, 4, 21, 3, 0, 0},
      {3, 2, 21, 1, 15, 1}, {3, 2, 21, 1, 12, 0}, {3, 2, 21, 1, 11, 0}, {0, 4, 21, 1, 7, 0},
      {3, 2, 22, 1, 6, 0},  {0, 6, 22, 1, 15, 0}, {0, 0, 16, 1, 6, 1},  {0, 0, 19, 1, 11, 1},
      {0, 0, 16, 1, 12, 0}, {0, 0, 18, 1, 8, 1},  {0, 0, 16, 1, 9, 1},  {0, 0, 16, 1, 8, 1},
      {0, 0, 16, 1, 10, 1},
  };
  for (int i = 0; i < 17; i++) t.r[i] = globals[i];
  for (int v = 0; v < RTL8306_NUM_VLANS; v++) {
    int page, phy, reg;
    if (v < 5) {
      page = 0, phy = v, reg = 24;
    } else if (v < 10) {
      page = 1, phy = v - 5, reg = 26;
    } else if (v < 15) {
      page = 1, phy = v - 10, reg = 28;
    } else {
      page = 1, phy = 0, reg = 30;
    }
    t.r[vlan_id_field(v)] = {page, phy, reg + 1, 12, 0, 0};
    t.r[vlan_ports_field(v)] = {page, phy, reg, 6, 0, 0};
  }
  for (int p = 0; p < RTL8306_NUM_PORTS; p++) {
    int phy = p < 5 ? p : 6;
    const rtl_reg fields[RTL_PORT_FIELDS] = {
        {0, phy, 24, 4, 12, 0}, {0, phy, 22, 1, 12, 0}, {0, phy, 22, 1, 11, 0}, {0, phy, 22, 2, 9, 0},
        {0, phy, 22, 2, 0, 0},  {0, phy, 1, 1, 2, 0},   {0, phy, 0, 1, 13, 0},  {0, phy, 0, 1, 12, 0},
        {0, phy, 0, 1, 9, 0},   {0, phy, 0, 1, 8, 0},   {0, phy, 24, 1, 10, 0}, {0, phy, 24, 1, 11, 0},
    };
    for (int f = 0; f < RTL_PORT_FIELDS; f++) t.r[port_field(p, f)] = fields[f];
  }
  // Port 5's VLAN index lives beside VLAN 5's member mask.
  t.r[port_field(5, RTL_PORT_PVID)] = {1, 0, 26, 4, 12, 0};
  return t;
}
constexpr rtl_table rtl_regs = make_table();
static_assert(rtl_regs.r[RTL_REG_VLAN_TAG_AWARE].shift == 10);
static_assert(rtl_regs.r[vlan_id_field(15)].reg == 31 && rtl_regs.r[vlan_ports_field(15)].page == 1);

struct rtl_priv {
  switch_dev dev;
  int do_cpu;
  int page;
  mii_bus *bus;
  int type;
  char hwname[17];
  bool fixup;
  bool registered;
};
#define to_rtl(d) container_of(d, rtl_priv, dev)

// Page bit 0 is bit 15 of PHY 0 register 16, page bit 1 the inverse of
// its bit 1; the other bits of that register are left as they are. Called
// with the bus lock held.
void rtl_set_page(rtl_priv *priv, int page) {
  if (priv->fixup || page < 0 || page > 3) return;
  mii_bus *bus = priv->bus;
  u16 pgsel = (u16)bus->read(bus, 0, RTL8306_REG_PAGE);
  if (page & 1)
    pgsel |= RTL8306_REG_PAGE_LO;
  else
    pgsel &= (u16)~RTL8306_REG_PAGE_LO;
  if (page & 2)
    pgsel &= (u16)~RTL8306_REG_PAGE_HI;
  else
    pgsel |= RTL8306_REG_PAGE_HI;
  (void)bus->write(bus, 0, RTL8306_REG_PAGE, pgsel);
}

// One paged access: the bus lock is held across the page selection and the
// access, and page 0 is selected again afterwards, so the PHY layer's own
// reads of the port PHYs (through the bus lock) never see another page.
struct rtl_page_guard {
  rtl_priv *priv;
  int page;
  rtl_page_guard(rtl_priv *p, int pg) : priv(p), page(pg) {
    mutex_lock(&priv->bus->mdio_lock);
    rtl_set_page(priv, page);
  }
  ~rtl_page_guard() {
    if (page) rtl_set_page(priv, 0);
    mutex_unlock(&priv->bus->mdio_lock);
  }
  rtl_page_guard(const rtl_page_guard &) = delete;
  rtl_page_guard &operator=(const rtl_page_guard &) = delete;
};

u32 field_mask(const rtl_reg &r) { return r.bits >= 16 ? 0xffffu : (1u << r.bits) - 1; }

int rtl_get(switch_dev *dev, int idx) {
  rtl_priv *priv = to_rtl(dev);
  if (idx < 0 || idx >= RTL8306_NUM_REGS) return -EINVAL;
  const rtl_reg &r = rtl_regs.r[idx];
  rtl_page_guard g(priv, r.page);
  int v = priv->bus->read(priv->bus, r.phy, r.reg);
  if (v < 0) return v;
  u32 val = (u32)v >> r.shift;
  if (r.inverted) val = ~val;
  return (int)(val & field_mask(r));
}

int rtl_set(switch_dev *dev, int idx, u32 val) {
  rtl_priv *priv = to_rtl(dev);
  if (idx < 0 || idx >= RTL8306_NUM_REGS) return -EINVAL;
  const rtl_reg &r = rtl_regs.r[idx];
  u32 mask = field_mask(r) << r.shift;
  val <<= r.shift;
  if (r.inverted) val = ~val;
  val &= mask;
  rtl_page_guard g(priv, r.page);
  int v = priv->bus->read(priv->bus, r.phy, r.reg);
  if (v < 0) return v;
  int err = priv->bus->write(priv->bus, r.phy, r.reg, (u16)(((u32)v & ~mask) | val));
  if (err < 0) return err;
  return priv->bus->read(priv->bus, r.phy, r.reg);
}

// The link settings of a port that some register-22 writes disturb.
struct rtl_link_save {
  int nway, speed, duplex;
};
rtl_link_save rtl_save_link(switch_dev *dev, int port) {
  return {rtl_get(dev, port_field(port, RTL_PORT_NWAY)), rtl_get(dev, port_field(port, RTL_PORT_SPEED)),
          rtl_get(dev, port_field(port, RTL_PORT_DUPLEX))};
}
void rtl_restore_link(switch_dev *dev, int port, const rtl_link_save &s) {
  if (s.nway >= 0) (void)rtl_set(dev, port_field(port, RTL_PORT_NWAY), (u32)s.nway);
  if (s.speed >= 0) (void)rtl_set(dev, port_field(port, RTL_PORT_SPEED), (u32)s.speed);
  if (s.duplex >= 0) (void)rtl_set(dev, port_field(port, RTL_PORT_DUPLEX), (u32)s.duplex);
}

int rtl_hw_apply(switch_dev *dev) {
  rtl_priv *priv = to_rtl(dev);
  rtl_link_save port5 = rtl_save_link(dev, 5);
  for (int i = 0; i < 5; i++) {
    (void)rtl_set(dev, port_field(i, RTL_PORT_RXEN), 0);
    (void)rtl_set(dev, port_field(i, RTL_PORT_TXEN), 0);
  }
  int trunk_en, trunk_psel;
  {
    rtl_page_guard g(priv, 0);
    trunk_en = priv->bus->read(priv->bus, 0, 19);
    trunk_psel = priv->bus->read(priv->bus, 0, 16);
  }
  (void)rtl_set(dev, RTL_REG_EN_TRUNK, 1);
  (void)rtl_set(dev, RTL_REG_TRUNK_PORTSEL, 1);
  (void)rtl_set(dev, RTL_REG_RESET, 1);
  for (int i = 0; i < 10; i++) {
    int v;
    {
      rtl_page_guard g(priv, 0);
      v = priv->bus->read(priv->bus, 0, 16);
    }
    if (v >= 0 && !(v & (1 << 12))) break;
    msleep(1);
  }
  for (int i = 0; i < 5; i++) {
    (void)rtl_set(dev, port_field(i, RTL_PORT_RXEN), 1);
    (void)rtl_set(dev, port_field(i, RTL_PORT_TXEN), 1);
    (void)rtl_set(dev, port_field(i, RTL_PORT_NRESTART), 1);
  }
  if (trunk_en >= 0 && !(trunk_en & (1 << 11))) (void)rtl_set(dev, RTL_REG_EN_TRUNK, 1);
  if (trunk_psel >= 0 && !(trunk_psel & (1 << 6))) (void)rtl_set(dev, RTL_REG_TRUNK_PORTSEL, 1);
  rtl_restore_link(dev, 5, port5);
  (void)rtl_set(dev, RTL_REG_CPU_LINKUP, 1);
  return 0;
}

void rtl_phy_save(switch_dev *dev, int port, rtl_link_save *s) { *s = rtl_save_link(dev, port); }

int rtl_reset(switch_dev *dev) {
  rtl_priv *priv = to_rtl(dev);
  static constexpr int cleared[] = {RTL_REG_VLAN_ENABLE, RTL_REG_VLAN_FILTER, RTL_REG_EN_TRUNK,
                                    RTL_REG_TRUNK_PORTSEL};
  for (int f : cleared) (void)rtl_set(dev, f, 0);
  if (priv->do_cpu) {
    (void)rtl_set(dev, RTL_REG_CPUPORT, (u32)dev->cpu_port);
    (void)rtl_set(dev, RTL_REG_EN_CPUPORT, 1);
  } else {
    (void)rtl_set(dev, RTL_REG_CPUPORT, 7);
    (void)rtl_set(dev, RTL_REG_EN_CPUPORT, 0);
  }
  static constexpr int tag_fields[] = {RTL_REG_EN_TAG_OUT, RTL_REG_EN_TAG_IN, RTL_REG_EN_TAG_CLR};
  for (int f : tag_fields) (void)rtl_set(dev, f, 0);
  for (int v = 0; v < RTL8306_NUM_VLANS; v++) {
    (void)rtl_set(dev, vlan_id_field(v), (u32)v);
    (void)rtl_set(dev, vlan_ports_field(v), 0);
  }
  const u32 cpu = 1u << dev->cpu_port, all = (1u << dev->ports) - 1;
  for (int p = 0; p < dev->ports; p++) {
    (void)rtl_set(dev, vlan_ports_field(p), p == dev->cpu_port ? all & ~cpu : (1u << p) | cpu);
    (void)rtl_set(dev, port_field(p, RTL_PORT_PVID), (u32)p);
    (void)rtl_set(dev, port_field(p, RTL_PORT_NULL_VID_REPLACE), 1);
    (void)rtl_set(dev, port_field(p, RTL_PORT_VID_INSERT), 1);
    (void)rtl_set(dev, port_field(p, RTL_PORT_TAG_INSERT), RTL_TAG_KEEP);
  }
  return rtl_hw_apply(dev);
}

// ---- attributes ----------------------------------------------------------

// The attribute's field: its base plus its stride times the request's port
// or VLAN number.
int attr_field(const switch_attr *attr, const switch_value *val) {
  return attr->id + attr->ofs * (int)val->port_vlan;
}

int rtl_attr_set_int(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  int idx = attr_field(attr, val);
  if (idx < 0 || idx >= RTL8306_NUM_REGS) return -EINVAL;
  if (attr->max > 0 && val->value.i > (u32)attr->max) return -EINVAL;
  const rtl_reg &r = rtl_regs.r[idx];
  // Register 22 of ports 4 and 5 shares the chip's latch with their link
  // settings: they are put back after the write.
  bool save = r.page == 0 && r.reg == 22 && (val->port_vlan == 4 || val->port_vlan == 5);
  rtl_link_save s = {};
  if (save) rtl_phy_save(dev, (int)val->port_vlan, &s);
  int ret = rtl_set(dev, idx, val->value.i);
  if (save) rtl_restore_link(dev, (int)val->port_vlan, s);
  return ret < 0 ? ret : 0;
}

int rtl_attr_get_int(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  int idx = attr_field(attr, val);
  if (idx < 0 || idx >= RTL8306_NUM_REGS) return -EINVAL;
  int v = rtl_get(dev, idx);
  if (v < 0) return v;
  val->value.i = (u32)v;
  return 0;
}

int rtl_attr_set_port(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  if (val->port_vlan >= RTL8306_NUM_PORTS) return -EINVAL;
  return rtl_attr_set_int(dev, attr, val);
}
int rtl_attr_get_port(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  if (val->port_vlan >= RTL8306_NUM_PORTS) return -EINVAL;
  return rtl_attr_get_int(dev, attr, val);
}
int rtl_attr_set_vlan(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  if (val->port_vlan >= (u32)dev->vlans) return -EINVAL;
  return rtl_attr_set_int(dev, attr, val);
}
int rtl_attr_get_vlan(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  if (val->port_vlan >= (u32)dev->vlans) return -EINVAL;
  return rtl_attr_get_int(dev, attr, val);
}

int rtl_get_vlan(switch_dev *dev, const switch_attr *, switch_value *val) {
  int v = rtl_get(dev, RTL_REG_VLAN_ENABLE);
  if (v < 0) return v;
  val->value.i = (u32)v;
  return 0;
}

int rtl_set_vlan(switch_dev *dev, const switch_attr *, switch_value *val) {
  rtl_priv *priv = to_rtl(dev);
  u32 en = val->value.i ? 1 : 0;
  (void)rtl_set(dev, RTL_REG_EN_TAG_OUT, en && priv->do_cpu);
  (void)rtl_set(dev, RTL_REG_EN_TAG_IN, en && priv->do_cpu);
  (void)rtl_set(dev, RTL_REG_EN_TAG_CLR, en && priv->do_cpu);
  (void)rtl_set(dev, RTL_REG_VLAN_TAG_AWARE, en);
  if (en) (void)rtl_set(dev, RTL_REG_VLAN_FILTER, en);
  for (int i = 0; i < RTL8306_NUM_PORTS; i++) {
    // Register 22 of ports 4 and 5 disturbs their own link settings.
    rtl_link_save s = {};
    if (i > 3) rtl_phy_save(dev, i, &s);
    (void)rtl_set(dev, port_field(i, RTL_PORT_NULL_VID_REPLACE), 1);
    (void)rtl_set(dev, port_field(i, RTL_PORT_VID_INSERT), (en && i == dev->cpu_port) ? 0 : 1);
    (void)rtl_set(dev, port_field(i, RTL_PORT_TAG_INSERT),
                  en ? (i == dev->cpu_port ? RTL_TAG_TAGGED : RTL_TAG_UNTAGGED) : RTL_TAG_KEEP);
    if (i > 3) rtl_restore_link(dev, i, s);
  }
  (void)rtl_set(dev, RTL_REG_VLAN_ENABLE, en);
  return 0;
}

int rtl_get_ports(switch_dev *dev, switch_value *val) {
  if (val->port_vlan >= (u32)dev->vlans) return -EINVAL;
  int mask = rtl_get(dev, vlan_ports_field((int)val->port_vlan));
  if (mask < 0) return mask;
  val->len = 0;
  for (int i = 0; i < dev->ports; i++) {
    if (!(mask & (1 << i))) continue;
    switch_port_entry &e = val->value.ports[val->len++];
    e.id = (u32)i;
    int mode = rtl_get(dev, port_field(i, RTL_PORT_TAG_INSERT));
    e.flags = (mode == (int)RTL_TAG_TAGGED || i == dev->cpu_port) ? SWITCH_PORT_FLAG_TAGGED_BIT : 0;
  }
  return 0;
}

int rtl_set_ports(switch_dev *dev, switch_value *val) {
  if (val->port_vlan >= (u32)dev->vlans) return -EINVAL;
  int v = (int)val->port_vlan;
  u32 mask = 0;
  for (u32 i = 0; i < val->len; i++) {
    if (val->value.ports[i].id >= (u32)dev->ports) return -EINVAL;
    mask |= 1u << val->value.ports[i].id;
  }
  for (u32 i = 0; i < val->len; i++) {
    const switch_port_entry &e = val->value.ports[i];
    int port = (int)e.id;
    if (port == dev->cpu_port) continue;
    bool untagged = !(e.flags & SWITCH_PORT_FLAG_TAGGED_BIT);
    if (untagged) (void)rtl_set(dev, port_field(port, RTL_PORT_PVID), (u32)v);
    (void)rtl_set(dev, port_field(port, RTL_PORT_NON_PVID_DISCARD), untagged);
    (void)rtl_set(dev, port_field(port, RTL_PORT_VID_INSERT), untagged);
    (void)rtl_set(dev, port_field(port, RTL_PORT_TAG_INSERT), untagged ? RTL_TAG_UNTAGGED : RTL_TAG_TAGGED);
  }
  int old = rtl_get(dev, vlan_ports_field(v));
  int err = rtl_set(dev, vlan_ports_field(v), mask);
  if (err < 0) return err;
  if (old < 0) return 0;
  // A port taken out of the VLAN it belonged to untagged goes to the
  // unused index 15.
  u32 left = (u32)old & ~mask;
  for (int i = 0; i < dev->ports; i++) {
    if (i == dev->cpu_port || !(left & (1u << i))) continue;
    if (rtl_get(dev, port_field(i, RTL_PORT_PVID)) == v) (void)rtl_set(dev, port_field(i, RTL_PORT_PVID), 15);
  }
  return 0;
}

int rtl_get_port_link(switch_dev *dev, int port, switch_link_state *link) {
  if (port < 0 || port >= RTL8306_NUM_PORTS) return -EINVAL;
  link->link = rtl_get(dev, port_field(port, RTL_PORT_LINK)) > 0;
  if (!link->link) return 0;
  link->duplex = rtl_get(dev, port_field(port, RTL_PORT_DUPLEX)) > 0;
  link->aneg = rtl_get(dev, port_field(port, RTL_PORT_NWAY)) > 0;
  link->speed = rtl_get(dev, port_field(port, RTL_PORT_SPEED)) > 0 ? SPEED_100 : SPEED_10;
  return 0;
}

constinit const switch_attr rtl_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", rtl_set_vlan, rtl_get_vlan, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "trunk", "Enable port trunking", rtl_attr_set_int, rtl_attr_get_int, RTL_REG_EN_TRUNK, 0,
     1},
    {0, SWITCH_TYPE_INT, "trunk_sel", "Select ports for trunking (0: 0,1 - 1: 3,4)", rtl_attr_set_int,
     rtl_attr_get_int, RTL_REG_TRUNK_PORTSEL, 0, 1},
};
constinit const switch_attr rtl_port[] = {
    {0, SWITCH_TYPE_INT, "pvid", "Port VLAN ID", rtl_attr_set_port, rtl_attr_get_port, RTL_REG_PORT0_PVID,
     RTL_PORT_FIELDS, 15},
};
constinit const switch_attr rtl_vlan[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (1-4095)", rtl_attr_set_vlan, rtl_attr_get_vlan, RTL_REG_VLAN0_ID, 2, 4095},
};

constinit const switch_dev_ops rtl8306_ops = {
    .attr_global = {ARRAY_SIZE(rtl_globals), rtl_globals},
    .attr_port = {ARRAY_SIZE(rtl_port), rtl_port},
    .attr_vlan = {ARRAY_SIZE(rtl_vlan), rtl_vlan},
    .get_vlan_ports = rtl_get_ports,
    .set_vlan_ports = rtl_set_ports,
    .get_port_pvid = nullptr,
    .set_port_pvid = nullptr,
    .apply_config = rtl_hw_apply,
    .reset_switch = rtl_reset,
    .get_port_link = rtl_get_port_link,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

// ---- the PHY driver ------------------------------------------------------

int rtl8306_fixup(phy_device *pdev) {
  if (pdev->addr != 0 && pdev->addr != 4) return 0;
  // No page is selected: the driver leaves the chip on page 0 between its
  // accesses. The read takes the bus lock, since at attach time the PHY
  // layer may be using the bus.
  int chipid = mdiobus_read(pdev->bus, 4, 30);
  if (chipid == (int)RTL8306_CHIP_ID) pdev->phy_id = RTL8306_MAGIC;
  return 0;
}

int rtl8306_probe(phy_device *pdev) {
  auto *priv = (rtl_priv *)kzalloc(sizeof(rtl_priv), GFP_KERNEL);
  if (!priv) return -ENOMEM;
  priv->bus = pdev->bus;
  priv->page = -1;
  pdev->priv = priv;
  return 0;
}

int rtl8306_config_init(phy_device *pdev) {
  auto *priv = (rtl_priv *)pdev->priv;
  if (pdev->addr != 0 || !priv) return 0;
  // A second attachment keeps the switch it registered.
  if (priv->registered) return 0;
  switch_dev *dev = &priv->dev;
  dev->cpu_port = RTL8306_CPU_PORT;
  dev->ports = RTL8306_NUM_PORTS;
  dev->vlans = RTL8306_NUM_VLANS;
  dev->ops = &rtl8306_ops;
  priv->do_cpu = 0;
  priv->page = -1;
  priv->bus = pdev->bus;
  {
    rtl_page_guard g(priv, 0);
  }
  int chipid = rtl_get(dev, RTL_REG_CHIPID);
  int chipver = rtl_get(dev, RTL_REG_CHIPVER);
  int chiptype = rtl_get(dev, RTL_REG_CHIPTYPE);
  priv->type = chiptype;
  const char *name = chiptype == 1 ? "RTL8306SD" : chiptype == 3 ? "RTL8306SDM" : "RTL8306S";
  strlcpy(priv->hwname, name, sizeof priv->hwname);
  dev->name = priv->hwname;
  (void)rtl_reset(dev);
  pr_info("Registering %s switch with Chip ID: 0x%04x, version: 0x%04x\n", dev->name, chipid, chipver);
  // A PHY that no MAC has attached is named after its bus.
  if (!pdev->attached_dev) dev->alias = priv->bus->name;
  int err = register_switch(dev, pdev->attached_dev);
  if (err < 0) {
    kfree(priv);
    pdev->priv = nullptr;
    return err;
  }
  priv->registered = true;
  return 0;
}

int rtl8306_config_aneg(phy_device *pdev) {
  auto *priv = (rtl_priv *)pdev->priv;
  if (pdev->addr == 4 && priv) {
    (void)rtl_set(&priv->dev, port_field(4, RTL_PORT_NWAY), 1);
    (void)rtl_set(&priv->dev, port_field(4, RTL_PORT_NRESTART), 1);
  }
  return 0;
}

int rtl8306_read_status(phy_device *pdev) {
  auto *priv = (rtl_priv *)pdev->priv;
  if (pdev->addr == 4 && priv) {
    int bmcr, bmsr;
    {
      rtl_page_guard g(priv, 0);
      bmcr = priv->bus->read(priv->bus, 4, MII_BMCR);
      bmsr = priv->bus->read(priv->bus, 4, MII_BMSR);
    }
    if (bmcr < 0 || bmsr < 0) return bmcr < 0 ? bmcr : bmsr;
    pdev->speed = (bmcr & BMCR_SPEED100) ? SPEED_100 : SPEED_10;
    pdev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    pdev->link = (bmsr & BMSR_LSTATUS) ? 1 : 0;
  } else {
    pdev->speed = SPEED_100;
    pdev->duplex = DUPLEX_FULL;
    pdev->link = 1;
  }
  net_device *ndev = pdev->attached_dev;
  if (pdev->link) {
    pdev->state = PHY_RUNNING;
    if (ndev) netif_carrier_on(ndev);
  } else {
    pdev->state = PHY_NOLINK;
    if (ndev) netif_carrier_off(ndev);
  }
  if (ndev && pdev->adjust_link) pdev->adjust_link(ndev);
  return 0;
}

void rtl8306_remove(phy_device *pdev) {
  auto *priv = (rtl_priv *)pdev->priv;
  if (!priv) return;
  if (priv->registered) unregister_switch(&priv->dev);
  kfree(priv);
  pdev->priv = nullptr;
}

phy_driver rtl8306_driver = {
    .phy_id = RTL8306_MAGIC, .name = "Realtek RTL8306S", .phy_id_mask = 0xffffffff, .features = 0x2cf,
    .flags = 0, .driver_data = nullptr, .soft_reset = nullptr, .config_init = rtl8306_config_init,
    .probe = rtl8306_probe, .suspend = nullptr, .resume = nullptr, .config_aneg = rtl8306_config_aneg,
    .aneg_done = nullptr, .read_status = rtl8306_read_status, .update_link = nullptr, .ack_interrupt = nullptr,
    .config_intr = nullptr, .did_interrupt = nullptr, .detach = nullptr, .remove = rtl8306_remove,
};

int __init rtl8306_init() {
  int err = phy_register_fixup_for_id(PHY_ANY_ID, rtl8306_fixup);
  if (err) return err;
  return phy_driver_register(&rtl8306_driver);
}

}  // namespace

// For self-tests: a field of the switch behind a PHY bound to this driver.
int rtl8306_field_get(phy_device *pdev, int idx) {
  auto *priv = (rtl_priv *)pdev->priv;
  return priv ? rtl_get(&priv->dev, idx) : -ENODEV;
}

phy_driver *rtl8306_phy_driver() { return &rtl8306_driver; }

switch_dev *rtl8306_switch(phy_device *pdev) {
  auto *priv = (rtl_priv *)pdev->priv;
  return priv && priv->registered ? &priv->dev : nullptr;
}

// The fixup must be in place before any MAC's MDIO bus is scanned, or the
// chip's PHYs keep their own identifiers and bind the generic driver.
subsys_initcall_sync(rtl8306_init);
