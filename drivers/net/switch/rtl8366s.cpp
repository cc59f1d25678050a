// The Realtek RTL8366S six-port switch on the two-wire management bus:
// identification, reset, set-up (after the board's initial register
// values), the two-word VLAN slots and the table, MIB counters in two
// areas, LEDs and its internal PHYs, registered as a switch named
// "RTL8366S".
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/of.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/printk.h>

#include "rtl8366_smi.h"

namespace {

// Serves the shared switch logic by translating its VLAN, MIB and PHY requests into this chip's
// register layout. Probe completes a bus record with limits, command bytes and the operation
// table, and the shared start routine takes over from there. Later calls arrive either through
// that table or through the attribute handlers, and both work on the same record. Nothing about
// the chip's settings is cached here: getters read registers, and setters that touch part of one
// use read-modify-write. Indirect accesses to the VLAN table, the counters and the PHYs are
// multi-step sequences whose order matters.
constexpr u32 S_CTRL = 0x0000, S_PORT_DISABLE = 0x0001, S_LEARN0 = 0x0002, S_LEARN1 = 0x0003, S_SETUP4 = 0x0004,
              S_VLAN_MC = 0x0016, S_MC_INDEX = 0x0058, S_PORT_STATUS = 0x0060, S_RESET = 0x0100,
              S_CHIP_VERSION = 0x0104, S_CHIP_ID = 0x0105, S_VLAN4K_CTRL = 0x010f, S_TABLE_ACCESS = 0x0180,
              S_TABLE_WRITE0 = 0x0185, S_TABLE_READ0 = 0x018b, S_SETUP379 = 0x0379, S_LED_BLINK = 0x0420,
              S_LED_CTRL = 0x0421, S_MIB_BASE0 = 0x1000, S_MIB_BASE1 = 0x1180, S_MIB_CTRL = 0x11f0,
              S_PHY_CTRL = 0x8028, S_PHY_DATA = 0x8029;
constexpr u32 S_CHIP_ID_VALUE = 0x8366;
constexpr u32 CTRL_VLAN = 1u << 13, CTRL_MAXLEN_MASK = 0x30;
constexpr u32 MIB_BUSY = 1u << 0, MIB_RESETTING = 1u << 1, MIB_RESET_ALL = 1u << 2;
constexpr u32 kPorts = 6, kCpuPort = 5, kPhys = 5, kSlots = 16, kVlans = 4096;

// The first column chooses one of two register areas. Area 0 gives a port 0x40 registers, which
// the rows up to offset 62 fill completely; the last four counters therefore sit in area 1, with
// eight registers per port. Lengths count 16-bit words.
const rtl8366_mib_counter rtl8366s_mib_counters[] = {
    {0, 0, 4, "IfInOctets"},
    {0, 4, 4, "EtherStatsOctets"},
    {0, 8, 2, "EtherStatsUnderSizePkts"},
    {0, 10, 2, "EtherFragments"},
    {0, 12, 2, "EtherStatsPkts64Octets"},
    {0, 14, 2, "EtherStatsPkts65to127Octets"},
    {0, 16, 2, "EtherStatsPkts128to255Octets"},
    {0, 18, 2, "EtherStatsPkts256to511Octets"},
    {0, 20, 2, "EtherStatsPkts512to1023Octets"},
    {0, 22, 2, "EtherStatsPkts1024to1518Octets"},
    {0, 24, 2, "EtherOversizeStats"},
    {0, 26, 2, "EtherStatsJabbers"},
    {0, 28, 2, "IfInUcastPkts"},
    {0, 30, 2, "EtherStatsMulticastPkts"},
    {0, 32, 2, "EtherStatsBroadcastPkts"},
    {0, 34, 2, "EtherStatsDropEvents"},
    {0, 36, 2, "Dot3StatsFCSErrors"},
    {0, 38, 2, "Dot3StatsSymbolErrors"},
    {0, 40, 2, "Dot3InPauseFrames"},
    {0, 42, 2, "Dot3ControlInUnknownOpcodes"},
    {0, 44, 4, "IfOutOctets"},
    {0, 48, 2, "Dot3StatsSingleCollisionFrames"},
    {0, 50, 2, "Dot3StatMultipleCollisionFrames"},
    {0, 52, 2, "Dot3sDeferredTransmissions"},
    {0, 54, 2, "Dot3StatsLateCollisions"},
    {0, 56, 2, "EtherStatsCollisions"},
    {0, 58, 2, "Dot3StatsExcessiveCollisions"},
    {0, 60, 2, "Dot3OutPauseFrames"},
    {0, 62, 2, "Dot1dBasePortDelayExceededDiscards"},
    {1, 0, 2, "Dot1dTpPortInDiscards"},
    {1, 2, 2, "IfOutUcastPkts"},
    {1, 4, 2, "IfOutMulticastPkts"},
    {1, 6, 2, "IfOutBroadcastPkts"},
};
constexpr u32 kMibCounters = sizeof rtl8366s_mib_counters / sizeof rtl8366s_mib_counters[0];
// Guards the literal 33 in the "mib" port attribute further down; both have to change when a
// counter is added or removed.
static_assert(kMibCounters == 33);

// Like the other names here it is in an unnamed namespace, which keeps it apart from the variable
// of the same name in the RTL8366RB driver.
bool printed_version = false;

// Contains a return: a failing read leaves the calling function with the bus error. The local is
// named err_ so that it does not hide an err passed in by the caller.
#define REG_RD(smi, addr, val)                     \
  do {                                             \
    int err_ = rtl8366_smi_read_reg(smi, addr, val); \
    if (err_) return err_;                         \
  } while (0)
// Stops the calling function at the first failing write. Registers written earlier in the sequence
// keep their new values, as nothing is rolled back.
#define REG_WR(smi, addr, val)                      \
  do {                                              \
    int err_ = rtl8366_smi_write_reg(smi, addr, val); \
    if (err_) return err_;                          \
  } while (0)

// ---- chip operations -------------------------------------------------------

// ---- chip operations -------------------------------------------------------

int s_detect(rtl8366_smi *smi) {
  // Identification needs an exact match of the id register. A bus failure is returned as it came,
  // and a different id becomes -ENODEV.
  u32 chip_id = 0, chip_ver = 0;
  int err = rtl8366_smi_read_reg(smi, S_CHIP_ID, &chip_id);
  if (err) {
    dev_err(smi->parent, "unable to read chip id\n");
    return err;
  }
  if (chip_id != S_CHIP_ID_VALUE) {
    dev_err(smi->parent, "unknown chip id (%04x)\n", chip_id);
    return -ENODEV;
  }
  err = rtl8366_smi_read_reg(smi, S_CHIP_VERSION, &chip_ver);
  if (err) {
    dev_err(smi->parent, "unable to read chip version\n");
    return err;
  }
  // Just the low four bits of the version are shown, and the driver behaves the same for all
  // versions.
  dev_info(smi->parent, "RTL%04x ver. %u chip found\n", chip_id, chip_ver & 0xf);
  return 0;
}

// Requests a reset and polls bit 0 of the same register until the chip clears it. Whether the
// request itself was acknowledged is ignored; the polling decides.
int s_reset_chip(rtl8366_smi *smi) {
  (void)rtl8366_smi_write_reg_noack(smi, S_RESET, 1);
  // Sleeping before the first read gives the chip time to react. Ten polls without success give
  // -EIO, as does a read that fails on the way.
  for (int timeout = 10; timeout > 0; timeout--) {
    msleep(1);
    u32 data;
    if (rtl8366_smi_read_reg(smi, S_RESET, &data)) return -EIO;
    if (!(data & 1)) return 0;
  }
  dev_err(smi->parent, "Timeout waiting for the switch to reset\n");
  return -EIO;
}

int s_setup(rtl8366_smi *smi) {
  // Platform data is optional: with none, or with an empty list, set-up goes straight to the
  // driver's own settings.
  auto *pdata = (const rtl8366s_platform_data *)dev_get_platdata(smi->parent);
  if (pdata && pdata->num_initvals && pdata->initvals) {
    dev_info(smi->parent, "applying initvals\n");
    // The board's values are written in list order and before the settings below, so where both
    // touch the same register bits the driver's value wins. A failing write ends the whole set-up.
    for (unsigned i = 0; i < pdata->num_initvals; i++)
      REG_WR(smi, pdata->initvals[i].reg, pdata->initvals[i].val);
  }
  // Puts 1 into the two-bit length field, the same field that the "max_length" attribute changes
  // later.
  int err = rtl8366_smi_rmwr(smi, S_CTRL, CTRL_MAXLEN_MASK, 1u << 4);
  if (err) return err;
  // A set bit disables learning, so writing 0 to both registers turns it on for all ports.
  REG_WR(smi, S_LEARN0, 0);
  REG_WR(smi, S_LEARN1, 0);
  REG_WR(smi, S_SETUP379, 0x3f);
  return rtl8366_smi_rmwr(smi, S_SETUP4, 1, 0);
}

// A slot is two consecutive registers here: slot 3 is at 0x1c and 0x1d. The structure is zeroed
// first and filled after both reads, so an error leaves it all zero.
int s_get_vlan_mc(rtl8366_smi *smi, u32 index, rtl8366_vlan_mc *vlanmc) {
  *vlanmc = {};
  if (index >= kSlots) return -EINVAL;
  u32 w0, w1;
  REG_RD(smi, S_VLAN_MC + 2 * index, &w0);
  REG_RD(smi, S_VLAN_MC + 2 * index + 1, &w1);
  vlanmc->vid = (u16)(w0 & 0xfff);
  vlanmc->priority = (u8)((w0 >> 12) & 7);
  // Six bits each for members and untagged ports and three for the filtering id share the second
  // word. The first holds the VLAN id and the priority.
  vlanmc->member = (u16)(w1 & 0x3f);
  vlanmc->untag = (u16)((w1 >> 6) & 0x3f);
  vlanmc->fid = (u8)((w1 >> 12) & 7);
  return 0;
}

// Members, untagged ports and filtering id share one word.
u32 s_ports_word(u32 member, u32 untag, u32 fid) { return member | untag << 6 | fid << 12; }

int s_set_vlan_mc(rtl8366_smi *smi, u32 index, const rtl8366_vlan_mc *vlanmc) {
  // s_ports_word does not mask its arguments, so this check is what keeps a stray member bit from
  // turning into an untagged port. Six ports allow port masks up to 0x3f.
  if (index >= kSlots || vlanmc->vid >= 4096 || vlanmc->priority > 7 || vlanmc->member > 0x3f ||
      vlanmc->untag > 0x3f || vlanmc->fid > 7)
    return -EINVAL;
  REG_WR(smi, S_VLAN_MC + 2 * index, (u32)vlanmc->vid | (u32)vlanmc->priority << 12);
  // Members 0x3f, untagged ports 0x1f and filtering id 1 pack to 0x3f + 0x7c0 + 0x1000 = 0x17ff.
  REG_WR(smi, S_VLAN_MC + 2 * index + 1, s_ports_word(vlanmc->member, vlanmc->untag, vlanmc->fid));
  return 0;
}

int s_get_vlan_4k(rtl8366_smi *smi, u32 vid, rtl8366_vlan_4k *vlan4k) {
  *vlan4k = {};
  if (vid >= 4096) return -EINVAL;
  // The id has to be in the write register before the access command is issued, and the read
  // registers are valid for this id just after the command.
  REG_WR(smi, S_TABLE_WRITE0, vid & 0xfff);
  REG_WR(smi, S_TABLE_ACCESS, 0x0e01);
  u32 w0, w1;
  REG_RD(smi, S_TABLE_READ0, &w0);
  REG_RD(smi, S_TABLE_READ0 + 1, &w1);
  // Taken from the argument, as the first result word is read but not used. The second word has
  // the same layout as in a slot.
  vlan4k->vid = (u16)vid;
  vlan4k->member = (u16)(w1 & 0x3f);
  vlan4k->untag = (u16)((w1 >> 6) & 0x3f);
  vlan4k->fid = (u8)((w1 >> 12) & 7);
  return 0;
}

int s_set_vlan_4k(rtl8366_smi *smi, const rtl8366_vlan_4k *vlan4k) {
  // The same limits as for a slot, but with no priority, which a table entry does not carry.
  if (vlan4k->vid >= 4096 || vlan4k->member > 0x3f || vlan4k->untag > 0x3f || vlan4k->fid > 7) return -EINVAL;
  REG_WR(smi, S_TABLE_WRITE0, vlan4k->vid & 0xfff);
  REG_WR(smi, S_TABLE_WRITE0 + 1, s_ports_word(vlan4k->member, vlan4k->untag, vlan4k->fid));
  // The command goes last: it is what stores the prepared words, so sending it earlier would store
  // whatever the write registers held before.
  REG_WR(smi, S_TABLE_ACCESS, 0x0f01);
  return 0;
}

int s_get_mc_index(rtl8366_smi *smi, int port, int *val) {
  if (port < 0 || (u32)port >= kPorts) return -EINVAL;
  u32 data;
  // Each register holds four 4-bit slot indexes. Port 5 is therefore in register 0x59, bits 4-7.
  REG_RD(smi, S_MC_INDEX + (u32)port / 4, &data);
  *val = (int)((data >> (4 * ((u32)port % 4))) & 0xf);
  return 0;
}

int s_set_mc_index(rtl8366_smi *smi, int port, int index) {
  if (port < 0 || (u32)port >= kPorts || index < 0 || (u32)index >= kSlots) return -EINVAL;
  const u32 shift = 4 * ((u32)port % 4);
  // The mask covers this port's four bits alone, so the other ports in the register keep their
  // slots.
  return rtl8366_smi_rmwr(smi, S_MC_INDEX + (u32)port / 4, 0xfu << shift, (u32)index << shift);
}

// Finds the counter's address, latches it, checks that the chip is ready and assembles the value
// from 16-bit words. On any error the caller's value is left untouched.
int s_get_mib_counter(rtl8366_smi *smi, int counter, int port, unsigned long long *val) {
  if (port < 0 || port > (int)kPorts || counter < 0 || counter >= (int)kMibCounters) return -EINVAL;
  const rtl8366_mib_counter &c = rtl8366s_mib_counters[counter];
  u32 addr;
  if (c.base == 0)
    addr = S_MIB_BASE0 + 0x40 * (u32)port;
  else if (c.base == 1)
    addr = S_MIB_BASE1 + 8 * (u32)port;
  else
    return -EINVAL;
  // Port 2 and the row {1, 2, 2} give 0x1180 + 0x10 + 2 = 0x1192. Area 1 starts right after the
  // area 0 blocks of the six ports, as 6 * 0x40 = 0x180.
  addr += c.offset;
  // Writing the counter's address latches it.
  REG_WR(smi, addr, 0);
  u32 data;
  REG_RD(smi, S_MIB_CTRL, &data);
  // The status is checked once, after the latch and before the data is read. -EBUSY means the
  // value is not ready yet, and retrying is left to the caller.
  if (data & MIB_BUSY) return -EBUSY;
  if (data & MIB_RESETTING) return -EIO;
  unsigned long long mibvalue = 0;
  // Starts at the highest word, because each pass shifts the earlier ones up by 16 bits; the word
  // at the lowest address ends up least significant.
  for (u32 i = c.length; i > 0; i--) {
    REG_RD(smi, addr + i - 1, &data);
    mibvalue = (mibvalue << 16) | (data & 0xffff);
  }
  *val = mibvalue;
  return 0;
}

bool s_is_vlan_valid(rtl8366_smi *smi, unsigned vlan) {
  // An exclusive bound, so 4095 is refused even with the 4K table on, and without it the highest
  // accepted id is 15.
  const unsigned max = smi->vlan4k_enabled ? 4095 : 16;
  return vlan != 0 && vlan < max;
}

int s_enable_vlan(rtl8366_smi *smi, int enable) {
  return rtl8366_smi_rmwr(smi, S_CTRL, CTRL_VLAN, enable ? CTRL_VLAN : 0);
}

// The 4K mode has a register of its own on this chip, separate from the VLAN enable bit in S_CTRL.
int s_enable_vlan4k(rtl8366_smi *smi, int enable) { return rtl8366_smi_rmwr(smi, S_VLAN4K_CTRL, 1, enable ? 1 : 0); }

int s_enable_port(rtl8366_smi *smi, int port, int enable) {
  // A set bit disables the port, hence the reversed choice of values. The port number must be in
  // range, as it is not checked before the shift.
  return rtl8366_smi_rmwr(smi, S_PORT_DISABLE, 1u << port, enable ? 0 : 1u << port);
}

// The window base is written out because the control register lies at 0x8028, not at the base. One
// bit per PHY follows: PHY 1, register 2 is at 0x8402.
u32 phy_window(int phy, int reg) { return 0x8000 + (1u << (9 + phy)) + (u32)reg; }

int s_read_phy_reg(rtl8366_smi *smi, int phy, int reg, u32 *val) {
  if (phy < 0 || phy >= (int)kPhys || reg < 0 || reg > 31) return -EINVAL;
  // Direction first, 1 for a read, then a dummy write to the window to trigger it, and then the
  // result from the data register. Other orders would return stale data.
  REG_WR(smi, S_PHY_CTRL, 1);
  REG_WR(smi, phy_window(phy, reg), 0);
  REG_RD(smi, S_PHY_DATA, val);
  return 0;
}

int s_write_phy_reg(rtl8366_smi *smi, int phy, int reg, u32 val) {
  if (phy < 0 || phy >= (int)kPhys || reg < 0 || reg > 31) return -EINVAL;
  REG_WR(smi, S_PHY_CTRL, 0);
  // This is the result the caller gets. The read-back afterwards runs whether or not the write
  // succeeded, and its outcome is ignored.
  int err = rtl8366_smi_write_reg(smi, phy_window(phy, reg), val);
  u32 dummy;
  (void)s_read_phy_reg(smi, phy, reg, &dummy);
  return err;
}

int s_mii_read(mii_bus *bus, int addr, int reg) {
  u32 val = 0;
  // An error or an out-of-range address looks like an absent PHY, since an MDIO bus with no device
  // answering reads as all ones.
  if (s_read_phy_reg((rtl8366_smi *)bus->priv, addr, reg, &val)) return 0xffff;
  return (int)val;
}

int s_mii_write(mii_bus *bus, int addr, int reg, u16 val) {
  return s_write_phy_reg((rtl8366_smi *)bus->priv, addr, reg, val);
}

// The shared code reaches the chip through this table, and it has to be in the record before the
// start routine is called.
const rtl8366_smi_ops rtl8366s_smi_ops = {
    .detect = s_detect,
    .reset_chip = s_reset_chip,
    .setup = s_setup,
    .mii_read = s_mii_read,
    .mii_write = s_mii_write,
    .get_vlan_mc = s_get_vlan_mc,
    .set_vlan_mc = s_set_vlan_mc,
    .get_vlan_4k = s_get_vlan_4k,
    .set_vlan_4k = s_set_vlan_4k,
    .get_mc_index = s_get_mc_index,
    .set_mc_index = s_set_mc_index,
    .get_mib_counter = s_get_mib_counter,
    .is_vlan_valid = s_is_vlan_valid,
    .enable_vlan = s_enable_vlan,
    .enable_vlan4k = s_enable_vlan4k,
    .enable_port = s_enable_port,
};

// ---- attributes ------------------------------------------------------------

rtl8366_smi *smi_of(switch_dev *dev) { return sw_to_rtl8366_smi(dev); }

int sw_set_learning(switch_dev *dev, const switch_attr *, switch_value *val) {
  rtl8366_smi *smi = smi_of(dev);
  // The value is a disable mask for the six ports: switching learning on writes 0, switching it
  // off writes 0x3f.
  const u32 data = val->value.i ? 0 : 0x3f;
  REG_WR(smi, S_LEARN0, data);
  REG_WR(smi, S_LEARN1, data);
  return 0;
}

int sw_get_learning(switch_dev *dev, const switch_attr *, switch_value *val) {
  u32 data;
  REG_RD(smi_of(dev), S_LEARN0, &data);
  // Learning counts as on when no disable bit is set in the first register; the second is written
  // alongside it and not read here.
  val->value.i = data == 0;
  return 0;
}

int sw_reset_mibs(switch_dev *dev, const switch_attr *, switch_value *) {
  return rtl8366_smi_rmwr(smi_of(dev), S_MIB_CTRL, 0, MIB_RESET_ALL);
}

int sw_set_blinkrate(switch_dev *dev, const switch_attr *, switch_value *val) {
  // Rates 0 to 5 are accepted although the field has three bits and could hold up to 7.
  if (val->value.i > 5) return -EINVAL;
  return rtl8366_smi_rmwr(smi_of(dev), S_LED_BLINK, 7, val->value.i);
}

int sw_get_blinkrate(switch_dev *dev, const switch_attr *, switch_value *val) {
  u32 data;
  REG_RD(smi_of(dev), S_LED_BLINK, &data);
  val->value.i = data & 7;
  return 0;
}

int sw_set_max_length(switch_dev *dev, const switch_attr *, switch_value *val) {
  // The field is two bits wide at bits 4 and 5. Without the check, larger values would spill into
  // the register's higher bits.
  if (val->value.i > 3) return -EINVAL;
  return rtl8366_smi_rmwr(smi_of(dev), S_CTRL, CTRL_MAXLEN_MASK, val->value.i << 4);
}

int sw_get_max_length(switch_dev *dev, const switch_attr *, switch_value *val) {
  u32 data;
  REG_RD(smi_of(dev), S_CTRL, &data);
  val->value.i = (data & CTRL_MAXLEN_MASK) >> 4;
  return 0;
}

int sw_reset_port_mib(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  // Port reset bits start at bit 3, because bit 2 resets all counters: port 0 is bit 3 and port 5
  // is bit 8.
  return rtl8366_smi_rmwr(smi_of(dev), S_MIB_CTRL, 0, 1u << (val->port_vlan + 3));
}

// Groups 0-3 in the LED control register, the CPU port's group 5 in the
// blink register; group 4 has no field.
int sw_set_port_led(switch_dev *dev, const switch_attr *, switch_value *val) {
  rtl8366_smi *smi = smi_of(dev);
  const u32 group = val->port_vlan;
  if (val->value.i > 15) return -EINVAL;
  // Group 5 shares the blink register with the blink rate, so the update is confined to bits 4-7.
  if (group == kCpuPort) return rtl8366_smi_rmwr(smi, S_LED_BLINK, 0xf0, val->value.i << 4);
  if (group > 3) return -EINVAL;
  // The groups are four bits apart: mode 9 for group 1 becomes 0x90 under mask 0xf0.
  return rtl8366_smi_rmwr(smi, S_LED_CTRL, 0xfu << (4 * group), val->value.i << (4 * group));
}

int sw_get_port_led(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan > 3) return -EINVAL;
  u32 data;
  REG_RD(smi_of(dev), S_LED_CTRL, &data);
  val->value.i = (data >> (4 * val->port_vlan)) & 0xf;
  return 0;
}

int sw_get_port_link(switch_dev *dev, int port, switch_link_state *link) {
  if (port < 0 || (u32)port >= kPorts) return -EINVAL;
  u32 data;
  REG_RD(smi_of(dev), S_PORT_STATUS + (u32)port / 2, &data);
  // The low byte belongs to the even port and the high byte to the odd one; shifting lets the
  // lines below use one set of bit positions.
  if (port % 2) data >>= 8;
  link->link = (data >> 4) & 1;
  // For a port without link just this field is filled in, so callers should not rely on speed or
  // duplex in that case.
  if (!link->link) return 0;
  link->duplex = (data >> 2) & 1;
  link->rx_flow = (data >> 6) & 1;
  link->tx_flow = (data >> 5) & 1;
  link->aneg = (data >> 7) & 1;
  // Indexed by the two lowest status bits; the fourth code has no speed and gives 0.
  static constexpr int speeds[4] = {10, 100, 1000, 0};
  link->speed = speeds[data & 3];
  return 0;
}

// The VLAN and 4K rows use the same shared handlers and are told apart by ofs, 1 and 2. The maxima
// of "blinkrate" and "max_length" repeat the limits checked in their setters.
const switch_attr rtl8366s_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_learning", "Enable learning, enable aging", sw_set_learning, sw_get_learning, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", rtl8366_sw_set_vlan_enable, rtl8366_sw_get_vlan_enable, 0,
     1, 1},
    {0, SWITCH_TYPE_INT, "enable_vlan4k", "Enable VLAN 4K mode", rtl8366_sw_set_vlan_enable,
     rtl8366_sw_get_vlan_enable, 0, 2, 1},
    {0, SWITCH_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", sw_reset_mibs, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "blinkrate", nullptr, sw_set_blinkrate, sw_get_blinkrate, 0, 0, 5},
    {0, SWITCH_TYPE_INT, "max_length", nullptr, sw_set_max_length, sw_get_max_length, 0, 0, 3},
};

const switch_attr rtl8366s_ports[] = {
    {0, SWITCH_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", sw_reset_port_mib, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "mib", "Get MIB counters for port", nullptr, rtl8366_sw_get_port_mib, 0, 0, 33},
    {0, SWITCH_TYPE_INT, "led", "Get/Set port group (0 - 3) led mode (0 - 15)", sw_set_port_led, sw_get_port_led, 0,
     0, 15},
};

const switch_attr rtl8366s_vlans[] = {
    {0, SWITCH_TYPE_STRING, "info", "Get vlan information", nullptr, rtl8366_sw_get_vlan_info, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "fid", "Get/Set vlan FID", rtl8366_sw_set_vlan_fid, rtl8366_sw_get_vlan_fid, 0, 0, 7},
};

// Unset operations are nullptr. VLAN membership, port VLAN ids and reset go to the shared code,
// which calls back into rtl8366s_smi_ops for the register work.
const switch_dev_ops rtl8366s_sw_ops = {
    .attr_global = {ARRAY_SIZE(rtl8366s_globals), rtl8366s_globals},
    .attr_port = {ARRAY_SIZE(rtl8366s_ports), rtl8366s_ports},
    .attr_vlan = {ARRAY_SIZE(rtl8366s_vlans), rtl8366s_vlans},
    .get_vlan_ports = rtl8366_sw_get_vlan_ports,
    .set_vlan_ports = rtl8366_sw_set_vlan_ports,
    .get_port_pvid = rtl8366_sw_get_port_pvid,
    .set_port_pvid = rtl8366_sw_set_port_pvid,
    .apply_config = nullptr,
    .reset_switch = rtl8366_sw_reset_switch,
    .get_port_link = sw_get_port_link,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

// ---- platform driver -------------------------------------------------------

int rtl8366s_probe(platform_device *pdev) {
  if (!printed_version) {
    pr_notice("Realtek RTL8366S ethernet switch driver version 0.2.2\n");
    printed_version = true;
  }
  rtl8366_smi *smi = rtl8366_smi_probe(pdev);
  // No record means there is nothing to undo, so probe simply reports that there is no device.
  if (!smi) return -ENODEV;
  smi->clk_delay = 10;
  smi->cmd_read = 0xa9;
  smi->cmd_write = 0xa8;
  smi->cpu_port = kCpuPort;
  smi->num_ports = kPorts;
  smi->ops = &rtl8366s_smi_ops;
  // Sixteen slots are available for member configurations, while the switch is registered with
  // 4096 VLANs, the size of the 4K table.
  smi->num_vlan_mc = kSlots;
  smi->mib_counters = rtl8366s_mib_counters;
  smi->num_mib_counters = kMibCounters;
  // After this call the record belongs to the shared code, which releases it on failure and in
  // rtl8366_smi_remove.
  return rtl8366_smi_start(pdev, smi, &rtl8366s_sw_ops, "RTL8366S", kVlans);
}

const of_match_entry rtl8366s_match[] = {{.compatible = "realtek,rtl8366s"}, {}};

platform_driver rtl8366s_driver = {
    .probe = rtl8366s_probe,
    .remove = rtl8366_smi_remove,
    .driver = {.name = "rtl8366s", .of_match_table = rtl8366s_match},
};

int __init rtl8366s_module_init() { return platform_driver_register(&rtl8366s_driver); }

}  // namespace

device_initcall(rtl8366s_module_init);
