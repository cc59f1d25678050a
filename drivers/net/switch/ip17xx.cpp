// The IC+ IP175A, IP175C, IP175D and IP178C 100 Mbit/s switches, managed
// over MDIO as a set of PHY addresses and registers. The driver binds to the
// switch's PHY address 0, identifies the model, registers it as a switch
// and writes port-based and 802.1Q VLANs, tag insertion and removal and the
// PVIDs into the chip on every change; to the PHY layer the switch is a PHY
// that is always linked at 100 Mbit/s full duplex.
#include "ip17xx.h"

#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

// One set of switch operations serves four chips, with the differences held in a constant model
// record: register addresses, bit positions and three function pointers. Probing picks the model,
// PHY configuration registers the switch and resets it, and each later VLAN, tag or PVID change
// edits the software state and calls the model's update function, which writes that state out in
// full. Three models share a table-driven update and the IP175D has its own. Register writes go
// through one routine that sleeps and reads back, so these paths must run where sleeping is
// allowed.
constexpr ip17xx_reg R(u32 phy, u32 reg) { return ip17xx_mkreg(phy, reg); }
// Marks a register that a model lacks. The access routines answer it with -EFAULT, so optional
// steps test for it first.
constexpr ip17xx_reg NOTREG = IP17XX_NOTREG;
// One -1 for each of nine ports; with_bit skips negative positions, so the loops need no per-model
// port limit.
#define NOBITS {-1, -1, -1, -1, -1, -1, -1, -1, -1}

// Declared ahead because the model records below store their addresses.
int ip17xx_update_state_generic(ip17xx_switch *state);
int ip17xx_set_vlan_mode_generic(ip17xx_switch *state);
int ip17xx_reset_generic(ip17xx_switch *state);
int ip175d_update_state(ip17xx_switch *state);
int ip175d_set_vlan_mode(ip17xx_switch *state);
int ip175d_reset(ip17xx_switch *state);

// Has no lookup or member registers, so an update writes just tags and PVIDs. It is the one model
// with an apply register, which ip17xx_apply sets on request.
constinit const ip17xx_model IP175A = {
    .name = "IP175A", .num_ports = 5, .cpu_port = 4,
    .pvid_reg = {R(0, 24), R(0, 25), R(0, 26), R(0, 27), R(0, 28), NOTREG, NOTREG, NOTREG, NOTREG},
    .add_tag_reg = R(0, 23), .remove_tag_reg = R(0, 23),
    .add_tag_bit = {11, 12, 13, 14, 15, -1, -1, -1, -1}, .remove_tag_bit = {6, 7, 8, 9, 10, -1, -1, -1, -1},
    .vlan_lookup_reg = NOTREG, .vlan_lookup_reg_port5 = NOTREG,
    .vlan_lookup_bit_even = NOBITS, .vlan_lookup_bit_odd = NOBITS,
    .vlan_member_reg = NOTREG, .vlan_member_bit_even = NOBITS, .vlan_member_bit_odd = NOBITS,
    .reset_val = 0, .reset_reg = NOTREG, .mode_reg = NOTREG, .mode_val = 0,
    .router_control_reg = NOTREG, .vlan_enable_bit = -1, .router_mode_bit = -1,
    .group_count_max = -1, .group_count_shift = -1,
    .apply_reg = R(0, 18), .apply_bit = 7, .one_reg_per_entry = false,
    .update_state = ip17xx_update_state_generic, .set_vlan_mode = ip17xx_set_vlan_mode_generic,
    .reset = ip17xx_reset_generic,
};

// Adding and removing tags share a register, with separate bits. The lookup and member registers
// each hold two ports or two entries, hence the different even and odd bit tables.
constinit const ip17xx_model IP175C = {
    .name = "IP175C", .num_ports = 6, .cpu_port = 5,
    .pvid_reg = {R(29, 24), R(29, 25), R(29, 26), R(29, 27), R(29, 28), R(29, 30), NOTREG, NOTREG, NOTREG},
    .add_tag_reg = R(29, 23), .remove_tag_reg = R(29, 23),
    .add_tag_bit = {11, 12, 13, 14, 15, 1, -1, -1, -1}, .remove_tag_bit = {6, 7, 8, 9, 10, 0, -1, -1, -1},
    .vlan_lookup_reg = R(29, 19), .vlan_lookup_reg_port5 = R(30, 18),
    .vlan_lookup_bit_even = {8, 9, 10, 11, 12, 15, -1, -1, -1},
    .vlan_lookup_bit_odd = {0, 1, 2, 3, 4, 7, -1, -1, -1},
    .vlan_member_reg = R(30, 1), .vlan_member_bit_even = {0, 1, 2, 3, 4, 5, -1, -1, -1},
    .vlan_member_bit_odd = {8, 9, 10, 11, 12, 13, -1, -1, -1},
    .reset_val = 0x175c, .reset_reg = R(30, 0), .mode_reg = R(29, 31), .mode_val = 0x175c,
    .router_control_reg = R(30, 9), .vlan_enable_bit = 7, .router_mode_bit = 3,
    .group_count_max = 8, .group_count_shift = 0,
    .apply_reg = NOTREG, .apply_bit = -1, .one_reg_per_entry = false,
    .update_state = ip17xx_update_state_generic, .set_vlan_mode = ip17xx_set_vlan_mode_generic,
    .reset = ip17xx_reset_generic,
};

// Nearly all addresses are absent because its own functions name their registers directly; the
// reset register is the one the common code uses.
constinit const ip17xx_model IP175D = {
    .name = "IP175D", .num_ports = 6, .cpu_port = 5,
    .pvid_reg = {NOTREG, NOTREG, NOTREG, NOTREG, NOTREG, NOTREG, NOTREG, NOTREG, NOTREG},
    .add_tag_reg = NOTREG, .remove_tag_reg = NOTREG, .add_tag_bit = NOBITS, .remove_tag_bit = NOBITS,
    .vlan_lookup_reg = NOTREG, .vlan_lookup_reg_port5 = NOTREG,
    .vlan_lookup_bit_even = NOBITS, .vlan_lookup_bit_odd = NOBITS,
    .vlan_member_reg = NOTREG, .vlan_member_bit_even = NOBITS, .vlan_member_bit_odd = NOBITS,
    .reset_val = 0x175d, .reset_reg = R(20, 2), .mode_reg = NOTREG, .mode_val = 0,
    .router_control_reg = NOTREG, .vlan_enable_bit = -1, .router_mode_bit = -1,
    .group_count_max = -1, .group_count_shift = -1,
    .apply_reg = NOTREG, .apply_bit = -1, .one_reg_per_entry = false,
    .update_state = ip175d_update_state, .set_vlan_mode = ip175d_set_vlan_mode, .reset = ip175d_reset,
};

// Each port and each VLAN entry has a register of its own, so the even and odd tables are equal.
// The member registers start at 30.14, right after the two tag registers.
constinit const ip17xx_model IP178C = {
    .name = "IP178C", .num_ports = 9, .cpu_port = 8,
    .pvid_reg = {R(30, 3), R(30, 4), R(30, 5), R(30, 6), R(30, 7), R(30, 8), R(30, 9), R(30, 10), R(30, 11)},
    .add_tag_reg = R(30, 12), .remove_tag_reg = R(30, 13),
    .add_tag_bit = {0, 1, 2, 3, 4, 5, 6, 7, 8}, .remove_tag_bit = {4, 5, 6, 7, 8, 9, 10, 11, 12},
    .vlan_lookup_reg = R(31, 0), .vlan_lookup_reg_port5 = NOTREG,
    .vlan_lookup_bit_even = {0, 1, 2, 3, 4, 5, 6, 7, 8}, .vlan_lookup_bit_odd = {0, 1, 2, 3, 4, 5, 6, 7, 8},
    .vlan_member_reg = R(30, 14), .vlan_member_bit_even = {0, 1, 2, 3, 4, 5, 6, 7, 8},
    .vlan_member_bit_odd = {0, 1, 2, 3, 4, 5, 6, 7, 8},
    .reset_val = 0x55aa, .reset_reg = R(30, 0), .mode_reg = NOTREG, .mode_val = 0,
    .router_control_reg = R(30, 30), .vlan_enable_bit = 3, .router_mode_bit = 11,
    .group_count_max = 8, .group_count_shift = 8,
    .apply_reg = NOTREG, .apply_bit = -1, .one_reg_per_entry = true,
    .update_state = ip17xx_update_state_generic, .set_vlan_mode = ip17xx_set_vlan_mode_generic,
    .reset = ip17xx_reset_generic,
};
#undef NOBITS

int ip_phy_read(ip17xx_switch *state, ip17xx_reg reg) {
  // Checked before the address is split, as the marker would otherwise be taken for a real PHY and
  // register.
  if (ip17xx_reg_absent(reg)) return -EFAULT;
  int phy = (int)(reg >> 16), r = (int)(reg & 0xffff);
  // Returns the 16-bit value or a negative error, so callers must test the sign before narrowing
  // it to u16.
  int v = mdiobus_read(state->mii_bus, phy, (u32)r);
  if (v < 0) pr_warn("IP17xx: Unable to get MII register %d,%d: error %d\n", phy, r, v);
  return v;
}

u16 with_bit(u16 v, int bit, bool on) {
  // Position -1 means the model has no such bit, and the value passes through unchanged.
  if (bit < 0) return v;
  return on ? (u16)(v | (1u << bit)) : (u16)(v & ~(1u << bit));
}

// Read-modify-write of one register through the write routine.
int ip_phy_update(ip17xx_switch *state, ip17xx_reg reg, u16 clear, u16 set) {
  int v = ip_phy_read(state, reg);
  if (v < 0) return v;
  // Bits outside both masks survive, and a bit in both ends up set because set is applied last.
  return ip17xx_phy_write(state, reg, (u16)(((u16)v & ~clear) | set));
}

// Six ports give 0x3f.
u32 all_ports(const ip17xx_switch *state) { return (1u << state->regs->num_ports) - 1; }

// ---- the generic models --------------------------------------------------

int ip17xx_update_state_generic(ip17xx_switch *state) {
  const ip17xx_model *m = state->regs;
  state->num_vlans = 0;
  for (int i = 0; i < IP17XX_MAX_VLANS; i++)
    if (state->vlans[i].ports) state->num_vlans = i + 1;
  for (int j = 0; j < IP17XX_MAX_PORTS; j++) {
    if (!state->vlan_enabled) {
      state->ports[j].shareports = all_ports(state);
      continue;
    }
    // A port may always reach itself, plus every port it shares an entry with. With entries 0x21
    // and 0x22, port 5 gets 0x23 and port 0 gets 0x21; a port in no entry stays alone.
    u32 share = 1u << j;
    for (int i = 0; i < IP17XX_MAX_VLANS; i++)
      if (state->vlans[i].ports & (1u << j)) share |= state->vlans[i].ports;
    state->ports[j].shareports = share;
  }
  // Tag insertion and removal.
  const struct {
    ip17xx_reg reg;
    const s8 *bits;
    u32 mask;
  } tags[] = {{m->add_tag_reg, m->add_tag_bit, state->add_tag}, {m->remove_tag_reg, m->remove_tag_bit, state->remove_tag}};
  for (const auto &t : tags) {
    if (ip17xx_reg_absent(t.reg)) continue;
    // Read afresh on each pass, because on the IP175A and IP175C both passes change the same
    // register and the second must keep what the first wrote.
    int v = ip_phy_read(state, t.reg);
    if (v < 0) return v;
    u16 w = (u16)v;
    // Bits of ports the model lacks are skipped, and the register's other bits are written back as
    // read.
    for (int j = 0; j < IP17XX_MAX_PORTS; j++) w = with_bit(w, t.bits[j], t.mask & (1u << j));
    int err = ip17xx_phy_write(state, t.reg, w);
    if (err) return err;
  }
  // Which ports each port may send to.
  if (!ip17xx_reg_absent(m->vlan_lookup_reg)) {
    for (int j = 0; j < m->num_ports; j++) {
      ip17xx_reg reg;
      if (m->one_reg_per_entry)
        reg = m->vlan_lookup_reg + (u32)j;
      else
        reg = j < 5 ? m->vlan_lookup_reg + (u32)(j / 2) : m->vlan_lookup_reg_port5;
      const s8 *bits = (j & 1) ? m->vlan_lookup_bit_odd : m->vlan_lookup_bit_even;
      // The register may also hold the neighbouring port's bits, so it is read before each change.
      int v = ip_phy_read(state, reg);
      if (v < 0) return v;
      u16 w = (u16)v;
      for (int k = 0; k < IP17XX_MAX_PORTS; k++) w = with_bit(w, bits[k], state->ports[j].shareports & (1u << k));
      int err = ip17xx_phy_write(state, reg, w);
      if (err) return err;
    }
  }
  // Membership of each VLAN entry.
  if (!ip17xx_reg_absent(m->vlan_member_reg)) {
    // All entries are written, also the empty ones, so that members of a cleared VLAN do not stay
    // in the chip. On a shared register, entries 4 and 5 both land at offset 2.
    for (int e = 0; e < IP17XX_MAX_VLANS; e++) {
      ip17xx_reg reg = m->vlan_member_reg + (u32)(m->one_reg_per_entry ? e : e / 2);
      const s8 *bits = (e & 1) ? m->vlan_member_bit_odd : m->vlan_member_bit_even;
      int v = ip_phy_read(state, reg);
      if (v < 0) return v;
      u16 w = (u16)v;
      for (int k = 0; k < IP17XX_MAX_PORTS; k++) w = with_bit(w, bits[k], state->vlans[e].ports & (1u << k));
      int err = ip17xx_phy_write(state, reg, w);
      if (err) return err;
    }
  }
  for (int j = 0; j < IP17XX_MAX_PORTS; j++) {
    if (ip17xx_reg_absent(m->pvid_reg[j])) continue;
    // These chips take the VLAN entry's index as it is, unlike the IP175D, which is given the tag.
    int err = ip17xx_phy_write(state, m->pvid_reg[j], (u16)state->ports[j].pvid);
    if (err) return err;
  }
  // Written last, so the tables are complete before VLAN handling is switched on.
  if (!ip17xx_reg_absent(m->router_control_reg)) {
    int v = ip_phy_read(state, m->router_control_reg);
    if (v < 0) return v;
    u16 w = with_bit((u16)v, m->router_mode_bit, false);
    w = with_bit(w, m->vlan_enable_bit, state->vlan_enabled);
    if (m->group_count_shift >= 0) {
      int max = m->group_count_max, shift = m->group_count_shift;
      // The field holds the group count minus one, and max - 1 doubles as its mask, which needs
      // max to be a power of two. With max 8, six entries write 5, anything above eight writes 7,
      // and none leaves 0.
      w = (u16)(w & ~((u32)(max - 1) << shift));
      if (state->num_vlans > max)
        w = (u16)(w | (u32)(max - 1) << shift);
      else if (state->num_vlans > 0)
        w = (u16)(w | (u32)(state->num_vlans - 1) << shift);
    }
    int err = ip17xx_phy_write(state, m->router_control_reg, w);
    if (err) return err;
  }
  return 0;
}

// Enabling needs no extra step here, because each update writes the VLAN enable bit from the
// state.
int ip17xx_set_vlan_mode_generic(ip17xx_switch *state) { return ip17xx_update_state_generic(state); }

int ip17xx_reset_generic(ip17xx_switch *state) {
  const ip17xx_model *m = state->regs;
  // The IP175C alone has a mode register, and it is set before the update fills the tables.
  if (!ip17xx_reg_absent(m->mode_reg)) {
    int err = ip17xx_phy_write(state, m->mode_reg, m->mode_val);
    if (err) return err;
  }
  return ip17xx_update_state_generic(state);
}

// ---- the IP175D ----------------------------------------------------------

int ip175d_update_state(ip17xx_switch *state) {
  // The three tables start at zero, so unused entries are written as empty.
  u16 ports[IP17XX_MAX_VLANS] = {}, tagged[IP17XX_MAX_VLANS] = {}, untag[IP17XX_MAX_VLANS] = {};
  u16 valid = 0;
  int err = 0;
  // Every write is tried; one failure is reported after the rest.
  auto put = [&](u32 phy, u32 reg, u16 v) {
    if (ip17xx_phy_write(state, R(phy, reg), v) < 0) err = -EIO;
  };
  for (int i = 0; i < IP17XX_MAX_VLANS; i++) {
    // With VLANs off every entry contains all six ports and gets a distinct tag, i + 1, while the
    // valid mask stays 0.
    if (!state->vlan_enabled) {
      put(22, 14 + (u32)i, (u16)(i + 1));
      ports[i] = 0x3f;
      continue;
    }
    // Tag 0 marks an entry as unused: its members are ignored and its valid bit stays clear.
    if (!state->vlans[i].tag) {
      put(22, 14 + (u32)i, 0);
      continue;
    }
    put(22, 14 + (u32)i, state->vlans[i].tag);
    valid = (u16)(valid | 1u << i);
    ports[i] = state->vlans[i].ports & 0x3f;
    // A port's tagging choice holds for all its VLANs; the mask with ports[i] limits it to this
    // entry's members.
    tagged[i] = (u16)(ports[i] & state->add_tag);
    untag[i] = (u16)(ports[i] & state->remove_tag);
  }
  for (u32 j = 0; j < 8; j++) {
    // Each register packs an even entry in the low byte and the next odd one in the high byte:
    // members 0x21 and 0x22 give 0x2221. The member, add-tag and remove-tag tables follow each
    // other, eight registers apiece.
    put(23, j, (u16)(ports[2 * j] | ports[2 * j + 1] << 8));
    put(23, 8 + j, (u16)(tagged[2 * j] | tagged[2 * j + 1] << 8));
    put(23, 16 + j, (u16)(untag[2 * j] | untag[2 * j + 1] << 8));
  }
  put(22, 10, valid);
  // The stored PVID is an index, so the chip gets the tag of that entry. With index 0 after a
  // reset that is 16.
  for (int p = 0; p < 6; p++) put(22, 4 + (u32)p, state->vlans[state->ports[p].pvid].tag);
  return err;
}

int ip175d_set_vlan_mode(ip17xx_switch *state) {
  int err;
  if (state->vlan_enabled)
    err = ip_phy_update(state, R(22, 0), 0x3fff, 63);
  else
    err = ip_phy_update(state, R(22, 0), 0xbfff, 0x8000);
  if (err) return err;
  if ((err = ip_phy_update(state, R(22, 1), 0x0fff, 0x0c3f))) return err;
  if ((err = ip_phy_update(state, R(22, 2), 0x0fff, 0))) return err;
  // Ports return to entry 0 before the update below writes the tables.
  for (int p = 0; p < 6; p++) state->ports[p].pvid = 0;
  return ip175d_update_state(state);
}

int ip175d_reset(ip17xx_switch *state) {
  // Clears the low two bits and keeps the rest of the register.
  int err = ip_phy_update(state, R(21, 22), 0x3, 0);
  if (err) return err;
  if ((err = ip17xx_phy_write(state, R(22, 3), 0x8100))) return err;
  // Cleared before the call, since the mode function reads it to choose its register values and
  // then writes all tables.
  state->vlan_enabled = 0;
  return ip175d_set_vlan_mode(state);
}

// ---- the switch ----------------------------------------------------------

ip17xx_switch *get_state(switch_dev *dev) { return container_of(dev, ip17xx_switch, dev); }

void ip17xx_reset_vlan_config(ip17xx_switch *state) {
  state->add_tag = 0;
  // Depends on vlan_enabled, so callers set that first. With VLANs on, ports begin untagged; with
  // them off, tags are left alone.
  state->remove_tag = state->vlan_enabled ? all_ports(state) : 0;
  for (int i = 0; i < IP17XX_MAX_VLANS; i++) {
    state->vlans[i].ports = 0;
    // Entry 0 cannot take its own number, as the IP175D treats tag 0 as unused, so it gets 16. The
    // others use their index.
    state->vlans[i].tag = (u16)(i ? i : 16);
  }
  for (auto &p : state->ports) p.pvid = 0;
}

int ip17xx_reset(switch_dev *dev) {
  ip17xx_switch *state = get_state(dev);
  const ip17xx_model *m = state->regs;
  if (!ip17xx_reg_absent(m->reset_reg)) {
    int err = ip17xx_phy_write(state, m->reset_reg, m->reset_val);
    if (err) return err;
  }
  // Resets the port PHYs but stops before the last port, which in every model is the CPU port: on
  // the IP178C that is addresses 0 to 7.
  for (int i = 0; i + 1 < m->num_ports; i++) {
    int err = ip17xx_phy_write(state, R((u32)i, MII_BMCR), BMCR_RESET);
    if (err) return err;
  }
  state->router_mode = 0;
  state->vlan_enabled = 0;
  // The software state is cleared before the model's reset, because that function writes it into
  // the chip.
  ip17xx_reset_vlan_config(state);
  return m->reset(state);
}

int ip17xx_get_enable_vlan(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = (u32)get_state(dev)->vlan_enabled;
  return 0;
}

int ip17xx_set_enable_vlan(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  int enable = val->value.i != 0;
  // Setting the current value again keeps the VLANs; a real change wipes members, tags and PVIDs
  // below.
  if (enable == state->vlan_enabled) return 0;
  state->vlan_enabled = enable;
  ip17xx_reset_vlan_config(state);
  return state->regs->set_vlan_mode(state);
}

int ip17xx_get_name(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.s = get_state(dev)->regs->name;
  val->len = (u32)strlen(val->value.s);
  return 0;
}

int ip17xx_set_phy(switch_dev *dev, const switch_attr *, switch_value *val) {
  // Numbers from 32 up deselect with -1, and so does a negative input, as the value is unsigned.
  // It is stored without touching the bus.
  get_state(dev)->proc_mii_phy = val->value.i < 32 ? (s16)val->value.i : (s16)-1;
  return 0;
}
int ip17xx_get_phy(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = (u32)(int)get_state(dev)->proc_mii_phy;
  return 0;
}
int ip17xx_set_reg(switch_dev *dev, const switch_attr *, switch_value *val) {
  get_state(dev)->proc_mii_reg = val->value.i < 32 ? (s16)val->value.i : (s16)-1;
  return 0;
}
int ip17xx_get_reg(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = (u32)(int)get_state(dev)->proc_mii_reg;
  return 0;
}

int ip17xx_get_val(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  // Both the PHY and the register must have been chosen first. The choice stays in the state, so
  // repeated reads hit the same register.
  if (state->proc_mii_phy < 0 || state->proc_mii_reg < 0) return -EINVAL;
  int v = ip_phy_read(state, R((u32)state->proc_mii_phy, (u32)state->proc_mii_reg));
  if (v < 0) return v;
  val->value.i = (u32)v;
  return 0;
}

int ip17xx_set_val(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  // The upper limit keeps the cast to u16 from dropping bits without notice.
  if (state->proc_mii_phy < 0 || state->proc_mii_reg < 0 || val->value.i > 0xffff) return -EINVAL;
  return ip17xx_phy_write(state, R((u32)state->proc_mii_phy, (u32)state->proc_mii_reg), (u16)val->value.i);
}

int ip17xx_get_port_status(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  int port = (int)val->port_vlan;
  // The CPU port is answered without a bus access, as it has no port PHY to ask.
  if (port == dev->cpu_port) {
    val->value.s = "up, 100 Mbps, cpu port";
    val->len = (u32)strlen(val->value.s);
    return 0;
  }
  if (port < 0 || port >= dev->ports) return -EINVAL;
  int ctrl = mdiobus_read(state->mii_bus, port, MII_BMCR);
  int status = mdiobus_read(state->mii_bus, port, MII_BMSR);
  // Register 18 holds the resolved link result, with 0x800 for speed and 0x400 for duplex.
  int speed = mdiobus_read(state->mii_bus, port, 18);
  if (ctrl < 0 || status < 0 || speed < 0) return -EIO;
  int n;
  if (status & BMSR_LSTATUS)
    n = snprintf(state->buf, sizeof state->buf, "up, %d Mbps, %s duplex", (speed & 0x800) ? 100 : 10,
                 (speed & 0x400) ? "full" : "half");
  else
    n = snprintf(state->buf, sizeof state->buf, "down");
  // Continues the text at offset n. The string lives in the state and not on the stack, so it
  // stays usable after the return but is overwritten by the next status query.
  if (ctrl & BMCR_ANENABLE)
    snprintf(state->buf + n, sizeof state->buf - (size_t)n, ", auto-negotiate%s",
             (status & BMSR_ANEGCOMPLETE) ? "" : " (in progress)");
  else
    snprintf(state->buf + n, sizeof state->buf - (size_t)n, ", fixed speed (%d)",
             (ctrl & BMCR_SPEED100) ? 100 : 10);
  val->value.s = state->buf;
  val->len = (u32)strlen(state->buf);
  return 0;
}

int ip17xx_get_port_speed(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  int port = (int)val->port_vlan;
  if (port == dev->cpu_port) {
    val->value.i = 100;
    return 0;
  }
  if (port < 0 || port >= dev->ports) return -EINVAL;
  int status = mdiobus_read(state->mii_bus, port, MII_BMSR);
  if (status < 0) return -EIO;
  // Without a link the speed bit is not consulted and the answer is 0.
  if (!(status & BMSR_LSTATUS)) {
    val->value.i = 0;
    return 0;
  }
  int speed = mdiobus_read(state->mii_bus, port, 18);
  if (speed < 0) return -EIO;
  val->value.i = (speed & 0x800) ? 100 : 10;
  return 0;
}

int ip17xx_set_port_speed(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  int port = (int)val->port_vlan;
  if (port == dev->cpu_port || port < 0 || port >= dev->ports) return -EINVAL;
  // 100 and 10 fix the speed with auto-negotiation off; any other value, 0 included, turns
  // auto-negotiation on. The duplex bit keeps its setting.
  u16 set = val->value.i == 100 ? BMCR_SPEED100 : val->value.i == 10 ? 0 : BMCR_ANENABLE;
  return ip_phy_update(state, R((u32)port, MII_BMCR), BMCR_SPEED100 | BMCR_ANENABLE, set);
}

int ip17xx_get_tagged(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  // The mask keeps the shift below the width of the type for any port number.
  u32 bit = 1u << (val->port_vlan & 31);
  bool add = state->add_tag & bit, remove = state->remove_tag & bit;
  // Add alone is 1, remove alone 0 and neither 2. Both together read as 3, a combination that
  // ip17xx_set_tagged does not create.
  val->value.i = add ? (remove ? 3 : 1) : (remove ? 0 : 2);
  return 0;
}

int ip17xx_set_tagged(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  u32 bit = 1u << val->port_vlan;
  // Both bits are cleared first, so the two masks cannot overlap, and a value other than 0 or 1
  // leaves the port's frames unaltered.
  state->add_tag &= ~bit;
  state->remove_tag &= ~bit;
  if (val->value.i == 0)
    state->remove_tag |= bit;
  else if (val->value.i == 1)
    state->add_tag |= bit;
  return state->regs->update_state(state);
}

int ip17xx_get_tag(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= IP17XX_MAX_VLANS) return -EINVAL;
  val->value.i = get_state(dev)->vlans[val->port_vlan].tag;
  return 0;
}

int ip17xx_set_tag(switch_dev *dev, const switch_attr *, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  if (val->port_vlan >= IP17XX_MAX_VLANS || val->value.i > 4095) return -EINVAL;
  // Every model stores the tag, but only the IP175D update uses it. There, 0 takes the entry out
  // of use.
  state->vlans[val->port_vlan].tag = (u16)val->value.i;
  return state->regs->update_state(state);
}

int ip17xx_get_ports(switch_dev *dev, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  if (val->port_vlan >= IP17XX_MAX_VLANS) return -EINVAL;
  u16 members = state->vlans[val->port_vlan].ports;
  val->len = 0;
  // Only the chip's own ports: the list has room for no more.
  for (int j = 0; j < dev->ports && j < IP17XX_MAX_PORTS; j++) {
    if (!(members & (1u << j))) continue;
    switch_port_entry &e = val->value.ports[val->len++];
    e.id = (u32)j;
    // The flag comes from the per-port mask, so a port shows the same tagging in every VLAN.
    e.flags = (state->add_tag & (1u << j)) ? SWITCH_PORT_FLAG_TAGGED_BIT : 0;
  }
  return 0;
}

int ip17xx_set_ports(switch_dev *dev, switch_value *val) {
  ip17xx_switch *state = get_state(dev);
  if (val->port_vlan >= IP17XX_MAX_VLANS) return -EINVAL;
  u16 members = 0;
  for (u32 i = 0; i < val->len; i++) {
    u32 p = val->value.ports[i].id;
    // The whole list is checked before any state changes, so a bad port leaves the configuration
    // as it was.
    if (p >= (u32)dev->ports) return -EINVAL;
    members = (u16)(members | 1u << p);
  }
  for (u32 i = 0; i < val->len; i++) {
    const switch_port_entry &e = val->value.ports[i];
    u32 bit = 1u << e.id;
    // Tagging belongs to the port and not to this VLAN, so the newest call also decides it for the
    // port's other VLANs. Ports missing from the list keep their setting.
    if (e.flags & SWITCH_PORT_FLAG_TAGGED_BIT) {
      state->add_tag |= bit;
      state->remove_tag &= ~bit;
    } else {
      state->add_tag &= ~bit;
      state->remove_tag |= bit;
    }
  }
  state->vlans[val->port_vlan].ports = members;
  return state->regs->update_state(state);
}

int ip17xx_get_pvid(switch_dev *dev, int port, int *val) {
  if (port < 0 || port >= dev->ports) return -EINVAL;
  *val = get_state(dev)->ports[port].pvid;
  return 0;
}

int ip17xx_set_pvid(switch_dev *dev, int port, int val) {
  ip17xx_switch *state = get_state(dev);
  // The PVID is an index into the VLAN table, not a VLAN ID; the bound matters because the IP175D
  // update uses it to index vlans[].
  if (port < 0 || port >= dev->ports || val < 0 || val >= IP17XX_MAX_VLANS) return -EINVAL;
  state->ports[port].pvid = val;
  return state->regs->update_state(state);
}

int ip17xx_apply(switch_dev *dev) {
  ip17xx_switch *state = get_state(dev);
  const ip17xx_model *m = state->regs;
  // Models without an apply register have nothing left to do, as each change has already been
  // written.
  if (ip17xx_reg_absent(m->apply_reg)) return 0;
  return ip_phy_update(state, m->apply_reg, 0, (u16)(1u << m->apply_bit));
}

constinit const switch_attr ip17xx_global[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Flag to enable or disable VLANs and tagging", ip17xx_set_enable_vlan,
     ip17xx_get_enable_vlan, 0, 0, 1},
    {0, SWITCH_TYPE_STRING, "name", "Returns the type of IC+ chip.", nullptr, ip17xx_get_name, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "phy", "Direct register access: set PHY (0-4, or 29,30,31)", ip17xx_set_phy, ip17xx_get_phy,
     0, 0, 0},
    {0, SWITCH_TYPE_INT, "reg", "Direct register access: set MII register number (0-31)", ip17xx_set_reg,
     ip17xx_get_reg, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "val", "Direct register access: read/write to register (0-65535)", ip17xx_set_val,
     ip17xx_get_val, 0, 0, 0},
};

constinit const switch_attr ip17xx_port[] = {
    {0, SWITCH_TYPE_STRING, "status", "Returns Detailed port status", nullptr, ip17xx_get_port_status, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "link", "Link speed. Can write 0 for auto-negotiate, or 10 or 100", ip17xx_set_port_speed,
     ip17xx_get_port_speed, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "tagged", "0 = untag, 1 = add tags, 2 = do not alter (This value is reset if vlans are altered)",
     ip17xx_set_tagged, ip17xx_get_tagged, 0, 0, 0},
};

constinit const switch_attr ip17xx_vlan[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4095) [IP175D only]", ip17xx_set_tag, ip17xx_get_tag, 0, 0, 4095},
};

constinit const switch_dev_ops ip17xx_ops = {
    .attr_global = {ARRAY_SIZE(ip17xx_global), ip17xx_global},
    .attr_port = {ARRAY_SIZE(ip17xx_port), ip17xx_port},
    .attr_vlan = {ARRAY_SIZE(ip17xx_vlan), ip17xx_vlan},
    .get_vlan_ports = ip17xx_get_ports,
    .set_vlan_ports = ip17xx_set_ports,
    .get_port_pvid = ip17xx_get_pvid,
    .set_port_pvid = ip17xx_set_pvid,
    .apply_config = ip17xx_apply,
    .reset_switch = ip17xx_reset,
    .get_port_link = nullptr,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

// ---- the PHY driver ------------------------------------------------------

int ip17xx_config_aneg(phy_device *) { return 0; }
// A non-zero result tells the PHY layer that negotiation is finished, so it does not wait for a
// switch that has no single link partner.
int ip17xx_aneg_done(phy_device *) { return BMSR_ANEGCOMPLETE; }

int ip17xx_read_status(phy_device *pdev) {
  pdev->speed = SPEED_100;
  pdev->duplex = DUPLEX_FULL;
  pdev->pause = pdev->asym_pause = 0;
  pdev->link = 1;
  return 0;
}

int ip17xx_update_link(phy_device *pdev) {
  pdev->link = 1;
  return 0;
}

// The wider mask of the next driver also matches this ID: 0x02430c50 masked with 0x0ffffc00 is
// 0x02430c00. Both use the same probe, which works out the model from the ID registers itself.
phy_driver ip175a_driver = {
    .phy_id = 0x02430c50, .name = "IC+ IP175A", .phy_id_mask = 0x0ffffff0, .features = 0x2cf,
    .flags = 0, .driver_data = nullptr, .soft_reset = nullptr, .config_init = ip17xx_config_phy,
    .probe = ip17xx_bind_phy, .suspend = nullptr, .resume = nullptr, .config_aneg = ip17xx_config_aneg,
    .aneg_done = ip17xx_aneg_done, .read_status = ip17xx_read_status, .update_link = ip17xx_update_link,
    .ack_interrupt = nullptr, .config_intr = nullptr, .did_interrupt = nullptr, .detach = nullptr,
    .remove = ip17xx_remove,
};

phy_driver ip17xx_driver = {
    .phy_id = 0x02430c00, .name = "IC+ IP17xx", .phy_id_mask = 0x0ffffc00, .features = 0x2cf,
    .flags = 0, .driver_data = nullptr, .soft_reset = nullptr, .config_init = ip17xx_config_phy,
    .probe = ip17xx_bind_phy, .suspend = nullptr, .resume = nullptr, .config_aneg = ip17xx_config_aneg,
    .aneg_done = ip17xx_aneg_done, .read_status = ip17xx_read_status, .update_link = ip17xx_update_link,
    .ack_interrupt = nullptr, .config_intr = nullptr, .did_interrupt = nullptr, .detach = nullptr,
    .remove = ip17xx_remove,
};

// The narrower ID is registered first, and the second driver is not tried if that fails.
int __init ip17xx_init() {
  int ret = phy_driver_register(&ip175a_driver);
  if (ret < 0) return ret;
  return phy_driver_register(&ip17xx_driver);
}

}  // namespace

int ip17xx_phy_write(ip17xx_switch *state, ip17xx_reg reg, u16 val) {
  if (ip17xx_reg_absent(reg)) return -EFAULT;
  int phy = (int)(reg >> 16), r = (int)(reg & 0xffff);
  int err = mdiobus_write(state->mii_bus, phy, (u32)r, val);
  if (err < 0) {
    pr_warn("IP17xx: Unable to write MII register %d,%d: error %d\n", phy, r, err);
    return err;
  }
  // The chip takes a while to commit a write; the read-back confirms it.
  usleep_range(2000, 2500);
  // A failed read-back counts as a failed write. At 2 ms or more per write a full update is slow:
  // the three IP175D tables alone are 24 writes, about 48 ms.
  int v = ip_phy_read(state, reg);
  return v < 0 ? v : 0;
}

int ip17xx_bind_phy(phy_device *pdev) {
  // The switch answers on several PHY addresses; claiming only address 0 gives one switch and not
  // one per port.
  if (pdev->addr != 0) return -ENODEV;
  auto *state = (ip17xx_switch *)kzalloc(sizeof(ip17xx_switch), GFP_KERNEL);
  if (!state) return -ENOMEM;
  state->mii_bus = pdev->bus;
  // Nothing is selected for direct register access until the user chooses a PHY and a register.
  state->proc_mii_phy = state->proc_mii_reg = -1;
  int id2 = mdiobus_read(pdev->bus, 0, MII_PHYSID1);
  int id3 = mdiobus_read(pdev->bus, 0, MII_PHYSID2);
  // Joins the vendor part of both ID registers: 0x243 << 6 is 0x90c0, and 0x0c50 >> 10 adds 3,
  // giving 0x90c3. A failed read is refused first, before its negative value is shifted.
  if (id2 < 0 || id3 < 0 || ((((u32)id3 >> 10) & 0x3f) | (u32)id2 << 6) != 0x90c3) {
    kfree(state);
    return -ENODEV;
  }
  // The model number is in bits 4 to 9: 0x0c50 gives 5, the IP175A.
  u32 model = ((u32)id3 >> 4) & 0x3f;
  if (model == 5) {
    state->regs = &IP175A;
  } else if (model == 0x18) {
    // Three chips share model 0x18 and are told apart by what else answers. The IP178C has a
    // further PHY at address 5 and the IP175D returns its number at 20.0; a failed read matches
    // neither, which leaves the IP175C.
    if (mdiobus_read(pdev->bus, 5, MII_PHYSID1) == 0x243)
      state->regs = &IP178C;
    else if (mdiobus_read(pdev->bus, 20, 0) == 0x175d)
      state->regs = &IP175D;
    else
      state->regs = &IP175C;
  } else {
    pr_warn("IP17xx: Found an unknown IC+ switch with model number %02x, revision %X.\n", model,
            (u32)id3 & 0xf);
    kfree(state);
    return -EPERM;
  }
  switch_dev *dev = &state->dev;
  dev->name = state->regs->name;
  dev->ports = state->regs->num_ports;
  dev->cpu_port = state->regs->cpu_port;
  dev->vlans = IP17XX_MAX_VLANS;
  dev->ops = &ip17xx_ops;
  // Set only once the model is known, so configuration and removal see either a complete state or
  // null.
  pdev->priv = state;
  pr_info("IP17xx: Found %s at %s\n", dev->name, phydev_name(pdev));
  return 0;
}

int ip17xx_config_phy(phy_device *pdev) {
  auto *state = (ip17xx_switch *)pdev->priv;
  if (!state) return -ENODEV;
  // A second attachment must not put the switch on the registry twice.
  if (!state->registered) {
    // A PHY that no MAC has attached is named after its bus.
    if (!pdev->attached_dev) state->dev.alias = state->mii_bus->name;
    // Done here and not in the probe because the network device may be attached by now. On failure
    // the flag stays 0, so a later call tries again.
    int err = register_switch(&state->dev, pdev->attached_dev);
    if (err < 0) return err;
    state->registered = 1;
  }
  // Runs on every configuration, also for a switch already registered, so VLAN settings return to
  // their defaults each time.
  return ip17xx_reset(&state->dev);
}

void ip17xx_remove(phy_device *pdev) {
  auto *state = (ip17xx_switch *)pdev->priv;
  if (!state) return;
  // Must precede the kfree, because the registered switch_dev is part of the state. The flag
  // covers a PHY that was probed but never configured.
  if (state->registered) unregister_switch(&state->dev);
  kfree(state);
  pdev->priv = nullptr;
}

device_initcall(ip17xx_init);
