// The Realtek RTL8367 (reported as 8367R or 8367M): ten ports with the CPU
// on port 9, managed on the two-wire bus with a slow clock. Its set-up
// writes a table chosen by the chip's revision, PHY data and mode, then
// configures the two external MAC interfaces; its PHYs are reached through
// a command register with a busy flag.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/of.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/printk.h>
#include <veska/string.h>

#include "rtl8366_smi.h"

namespace {

// Several of these are the first register of a group and are indexed by the methods below:
// R67_PORT_CFG by 0x20 per port, R67_VLAN_MC by four per slot, R67_MC_INDEX by one per pair of
// ports, and R67_EXTIF_RGMXF and R67_EXTIF_FORCE by interface id.
constexpr u32 R67_PORT_CFG = 0x000e, R67_EXTIF_SEL = 0x03f7, R67_TABLE_CMD = 0x0500, R67_TABLE_VID = 0x0501,
              R67_TABLE_DATA = 0x0503, R67_MC_INDEX = 0x0700, R67_VLAN_MC = 0x0728, R67_VLAN_CTRL = 0x07a8,
              R67_SETUP7A9 = 0x07a9, R67_PORT_ENABLE = 0x08a2, R67_MIB_DATA = 0x1000, R67_MIB_ADDR = 0x1004,
              R67_MIB_CTRL = 0x1005, R67_SWC_CTRL = 0x1200, R67_CHIP_REV = 0x1301, R67_CHIP_MODE = 0x1302,
              R67_EXTIF_SETUP0 = 0x1303, R67_EXTIF_SETUP1 = 0x1304, R67_EXTIF_MODE = 0x1305,
              R67_EXTIF_RGMXF = 0x1306, R67_EXTIF_FORCE = 0x1310, R67_RESET = 0x1322, R67_PORT_STATUS = 0x1352,
              R67_CHIP_NUMBER = 0x13c0, R67_CHIP_VERSION = 0x13c1, R67_CHIP_DEBUG = 0x13c2, R67_PHY_CMD = 0x1f00,
              R67_PHY_STATUS = 0x1f01, R67_PHY_ADDR = 0x1f02, R67_PHY_WDATA = 0x1f03, R67_PHY_RDATA = 0x1f04;
// PHY_BUSY is tested in R67_PHY_STATUS. The MIB bits all belong to R67_MIB_CTRL, where the first
// two are read as state and bit 11 is written as a command.
constexpr u32 PHY_BUSY = 1u << 2, MIB_BUSY = 1u << 0, MIB_RESETTING = 1u << 1, MIB_RESET_ALL = 1u << 11;
// PHY numbers stop at 8 although ports run to 9, so the CPU port has no PHY that the PHY methods
// will accept. kSlots bounds both the member configuration index and, with the 4K table off, the
// VLAN number.
constexpr u32 kPorts = 10, kCpuPort = 9, kPhys = 9, kSlots = 32, kVlans = 4096;

// Each row gives an offset and a length in 16-bit words, then the name. The rows are contiguous,
// each offset being the previous offset plus the previous length, and the last ends at word 78,
// inside the 0x50 words that r67_get_mib_counter allots to each port. Four-word counters must
// start on a multiple of four, because they are read from a single four-register window.
const rtl8366_mib_counter rtl8367_mib_counters[] = {
    {0, 0, 4, "IfInOctets"},
    {0, 4, 2, "Dot3StatsFCSErrors"},
    {0, 6, 2, "Dot3StatsSymbolErrors"},
    {0, 8, 2, "Dot3InPauseFrames"},
    {0, 10, 2, "Dot3ControlInUnknownOpcodes"},
    {0, 12, 2, "EtherStatsFragments"},
    {0, 14, 2, "EtherStatsJabbers"},
    {0, 16, 2, "IfInUcastPkts"},
    {0, 18, 2, "EtherStatsDropEvents"},
    {0, 20, 4, "EtherStatsOctets"},
    {0, 24, 2, "EtherStatsUnderSizePkts"},
    {0, 26, 2, "EtherOversizeStats"},
    {0, 28, 2, "EtherStatsPkts64Octets"},
    {0, 30, 2, "EtherStatsPkts65to127Octets"},
    {0, 32, 2, "EtherStatsPkts128to255Octets"},
    {0, 34, 2, "EtherStatsPkts256to511Octets"},
    {0, 36, 2, "EtherStatsPkts512to1023Octets"},
    {0, 38, 2, "EtherStatsPkts1024to1518Octets"},
    {0, 40, 2, "EtherStatsMulticastPkts"},
    {0, 42, 2, "EtherStatsBroadcastPkts"},
    {0, 44, 4, "IfOutOctets"},
    {0, 48, 2, "Dot3StatsSingleCollisionFrames"},
    {0, 50, 2, "Dot3StatMultipleCollisionFrames"},
    {0, 52, 2, "Dot3sDeferredTransmissions"},
    {0, 54, 2, "Dot3StatsLateCollisions"},
    {0, 56, 2, "EtherStatsCollisions"},
    {0, 58, 2, "Dot3StatsExcessiveCollisions"},
    {0, 60, 2, "Dot3OutPauseFrames"},
    {0, 62, 2, "Dot1dBasePortDelayExceededDiscards"},
    {0, 64, 2, "Dot1dTpPortInDiscards"},
    {0, 66, 2, "IfOutUcastPkts"},
    {0, 68, 2, "IfOutMulticastPkts"},
    {0, 70, 2, "IfOutBroadcastPkts"},
    {0, 72, 2, "OutOampduPkts"},
    {0, 74, 2, "InOampduPkts"},
    {0, 76, 2, "PktgenPkts"},
};
constexpr u32 kMibCounters = ARRAY_SIZE(rtl8367_mib_counters);
// The row number is the counter index taken by r67_get_mib_counter, so adding or dropping a row
// has to be a deliberate change here too.
static_assert(kMibCounters == 36);

// One register write of an initialisation table; rows are written in array order.
struct rtl8367_initval {
  u16 reg;
  u16 val;
};

// The initialisation tables by revision: only the rows known here, in
// their order; the remainder of each table is the chip maker's data.
const rtl8367_initval rtl8367_initvals_0_0[] = {
    {0x133f, 0x0030}, {0x133e, 0x000e}, {0x221f, 0x0000}, {0x2215, 0x1006},
    {0x221f, 0x0005}, {0x2200, 0x00c6}, {0x221f, 0x0007}, {0x221e, 0x0048},
};
const rtl8367_initval rtl8367_initvals_0_1[] = {
    {0x133f, 0x0030}, {0x133e, 0x000e}, {0x221f, 0x0000}, {0x2215, 0x1006},
    {0x221f, 0x0005}, {0x2200, 0x00c6}, {0x221f, 0x0007}, {0x221e, 0x0048},
};
const rtl8367_initval rtl8367_initvals_1_0[] = {{0x1b24, 0x0000}, {0x1b25, 0x0000}, {0x1b26, 0x0000}, {0x1b27, 0x0000}};
const rtl8367_initval rtl8367_initvals_1_1[] = {{0x1b24, 0x0000}, {0x1b25, 0x0000}, {0x1b26, 0x0000}, {0x1b27, 0x0000}};
const rtl8367_initval rtl8367_initvals_2_0[] = {{0x1b24, 0x0000}, {0x1b25, 0x0000}, {0x1b26, 0x0000}, {0x1b27, 0x0000}};
const rtl8367_initval rtl8367_initvals_2_1[] = {{0x1b24, 0x0000}, {0x1b25, 0x0000}, {0x1b26, 0x0000}, {0x1b27, 0x0000}};

// The table and count arrays run in parallel and share one index: 0 for chip mode 0, 1 for modes 1
// and 2. The name is used only in the error message for an unknown mode.
struct initval_pair {
  const char *name;
  const rtl8367_initval *table[2];
  unsigned count[2];
};
// Entry 0 serves revision 0. Revision 1 uses entry 1 or 2, depending on what r67_init_regs reads
// from PHY 0.
const initval_pair rtl8367_init_regs[3] = {
    {"rtl8367_init_regs0", {rtl8367_initvals_0_0, rtl8367_initvals_0_1},
     {ARRAY_SIZE(rtl8367_initvals_0_0), ARRAY_SIZE(rtl8367_initvals_0_1)}},
    {"rtl8367_init_regs1", {rtl8367_initvals_1_0, rtl8367_initvals_1_1},
     {ARRAY_SIZE(rtl8367_initvals_1_0), ARRAY_SIZE(rtl8367_initvals_1_1)}},
    {"rtl8367_init_regs2", {rtl8367_initvals_2_0, rtl8367_initvals_2_1},
     {ARRAY_SIZE(rtl8367_initvals_2_0), ARRAY_SIZE(rtl8367_initvals_2_1)}},
};

// These three macros hide a return: on a bus error they leave the calling function at once with
// that error. They fit only functions returning int that have nothing to release, and a sequence
// broken this way leaves its earlier register writes in place.
#define REG_RD(smi, addr, val)                       \
  do {                                               \
    int err_ = rtl8366_smi_read_reg(smi, addr, val); \
    if (err_) return err_;                           \
  } while (0)
#define REG_WR(smi, addr, val)                        \
  do {                                                \
    int err_ = rtl8366_smi_write_reg(smi, addr, val); \
    if (err_) return err_;                            \
  } while (0)
#define REG_RMW(smi, addr, mask, val)                     \
  do {                                                    \
    int err_ = rtl8366_smi_rmwr(smi, addr, mask, val);    \
    if (err_) return err_;                                \
  } while (0)

// ---- internal PHYs ---------------------------------------------------------

int r67_read_phy_reg(rtl8366_smi *smi, u32 phy, u32 reg, u32 *val) {
  // The bounds keep the computed address inside the PHY window. The highest one accepted, PHY 8
  // register 31, gives 0x2000 + 256 + 31 = 0x211f.
  if (phy >= kPhys || reg > 31) return -EINVAL;
  u32 data;
  REG_RD(smi, R67_PHY_STATUS, &data);
  // A command still running from before is refused without touching the address register, so it is
  // not disturbed.
  if (data & PHY_BUSY) return -ETIMEDOUT;
  // The address must be in place before the command starts the access. PHY 3 register 2, for
  // example, becomes 0x2000 + 96 + 2 = 0x2062.
  REG_WR(smi, R67_PHY_ADDR, 0x2000 + 32 * phy + reg);
  REG_WR(smi, R67_PHY_CMD, 1);
  // The status is read once, not polled; a busy flag still set at this point counts as a timeout.
  REG_RD(smi, R67_PHY_STATUS, &data);
  if (data & PHY_BUSY) {
    dev_err(smi->parent, "phy read timed out\n");
    return -ETIMEDOUT;
  }
  // The data register is read only after the busy flag has been seen clear, and val is left
  // untouched on every earlier failure.
  REG_RD(smi, R67_PHY_RDATA, val);
  return 0;
}

int r67_write_phy_reg(rtl8366_smi *smi, u32 phy, u32 reg, u32 val) {
  if (phy >= kPhys || reg > 31) return -EINVAL;
  u32 data;
  REG_RD(smi, R67_PHY_STATUS, &data);
  if (data & PHY_BUSY) return -ETIMEDOUT;
  // Data and address are both loaded before the command. Command 3 starts a write, where
  // r67_read_phy_reg uses 1 for a read.
  REG_WR(smi, R67_PHY_WDATA, val);
  REG_WR(smi, R67_PHY_ADDR, 0x2000 + 32 * phy + reg);
  REG_WR(smi, R67_PHY_CMD, 3);
  REG_RD(smi, R67_PHY_STATUS, &data);
  if (data & PHY_BUSY) {
    dev_err(smi->parent, "phy write timed out\n");
    return -ETIMEDOUT;
  }
  return 0;
}

// An MDIO read has no separate error path here, so any failure comes back as 0xffff, the value an
// absent PHY gives on the bus.
int r67_mii_read(mii_bus *bus, int addr, int reg) {
  u32 val = 0;
  if (addr < 0 || reg < 0 || r67_read_phy_reg((rtl8366_smi *)bus->priv, (u32)addr, (u32)reg, &val)) return 0xffff;
  return (int)val;
}

// After a successful write the register is read back and both the value and the result of that
// read are dropped, so only the write decides the return value. Registers that change when read
// are therefore affected by a write through this path.
int r67_mii_write(mii_bus *bus, int addr, int reg, u16 val) {
  if (addr < 0 || reg < 0) return -EINVAL;
  auto *smi = (rtl8366_smi *)bus->priv;
  int err = r67_write_phy_reg(smi, (u32)addr, (u32)reg, val);
  if (!err) {
    u32 t;
    (void)r67_read_phy_reg(smi, (u32)addr, (u32)reg, &t);
  }
  return err;
}

// ---- set-up ----------------------------------------------------------------

int r67_init_regs(rtl8366_smi *smi) {
  // This write comes before the revision and mode are read, and a failure here ends the set-up.
  REG_WR(smi, R67_CHIP_DEBUG, 0x0249);
  u32 data;
  REG_RD(smi, R67_CHIP_REV, &data);
  // The revision is the top four bits of the register: a value of 0x1000 gives rlvid 1.
  const u32 rlvid = (data >> 12) & 0xf;
  REG_RD(smi, R67_CHIP_MODE, &data);
  const u32 mode = data & 7;
  const initval_pair *pair;
  if (rlvid == 0) {
    pair = &rtl8367_init_regs[0];
  } else if (rlvid == 1) {
    // Revision 1 covers two kinds of chip, told apart by a value in PHY 0. Register 31 is written
    // first, then register 5, and the answer is read from register 6. The steps depend on each
    // other, so the first error skips the rest.
    int err = r67_write_phy_reg(smi, 0, 31, 5);
    if (!err) err = r67_write_phy_reg(smi, 0, 5, 0x3ffe);
    u32 phy_data = 0;
    if (!err) err = r67_read_phy_reg(smi, 0, 6, &phy_data);
    if (err) return err;
    if (phy_data == 0x94eb) {
      pair = &rtl8367_init_regs[1];
    } else if (phy_data == 0x2104) {
      pair = &rtl8367_init_regs[2];
    } else {
      dev_err(smi->parent, "unknow phy data %04x\n", phy_data);
      // An unrecognised value stops the set-up before any table row is written, since no table can
      // be chosen for it.
      return -ENODEV;
    }
  } else {
    dev_err(smi->parent, "unknow rlvid %u\n", rlvid);
    return -ENODEV;
  }
  // The mode field is three bits wide and can hold 0 to 7, but tables exist only for 0 to 2. The
  // check follows the choice of pair because the message prints its name.
  if (mode > 2) {
    dev_err(smi->parent, "%s: unknow mode %u\n", pair->name, mode);
    return -ENODEV;
  }
  // Modes 1 and 2 share the second table.
  const unsigned which = mode == 0 ? 0 : 1;
  for (unsigned i = 0; i < pair->count[which]; i++)
    REG_WR(smi, pair->table[which][i].reg, pair->table[which][i].val);
  return 0;
}

// Prepares the pins and selection bits that a mode needs, then writes the mode itself last. Modes
// 0, 2 and 3 take the default branch, which clears the bits that modes 4 to 6 set. The caller has
// already limited mode to 0 to 7, so it fits the three-bit field.
int r67_extif_set_mode(rtl8366_smi *smi, int id, unsigned mode) {
  // The selection bits run opposite to the ids: interface 0 uses bit 1 and interface 1 uses bit 0.
  const u32 sel_bit = id == 0 ? 2u : 1u;
  switch (mode) {
    case 1:
    case 7:
      REG_WR(smi, R67_EXTIF_SETUP0, 0x0367);
      REG_WR(smi, R67_EXTIF_SETUP1, 0x7777);
      break;
    case 4:
    case 5:
      REG_RMW(smi, R67_EXTIF_SEL, sel_bit, sel_bit);
      break;
    case 6:
      // Bit 8 belongs to interface 0 and bit 9 to interface 1, while the second register is
      // separate for each interface.
      REG_RMW(smi, R67_EXTIF_SETUP0, 1u << (8 + id), 1u << (8 + id));
      REG_RMW(smi, R67_EXTIF_RGMXF + (u32)id, 1u << 6, 1u << 6);
      break;
    default:
      REG_RMW(smi, R67_EXTIF_SEL, sel_bit, 0);
      REG_RMW(smi, R67_EXTIF_RGMXF + (u32)id, 1u << 6, 0);
      break;
  }
  // Each interface has its own nibble, so the other one keeps its mode: mode 5 on interface 1
  // writes 0x50 under mask 0x70.
  REG_RMW(smi, R67_EXTIF_MODE, 7u << (4 * id), mode << (4 * id));
  return 0;
}

// A null configuration means mode 0. The mode is then still written, which turns off whatever was
// selected before, but the link ability and delays are left alone.
int r67_extif_init(rtl8366_smi *smi, int id, const rtl8367_extif_config *cfg) {
  const unsigned mode = cfg ? cfg->mode : 0;
  if (mode > 7) {
    dev_err(smi->parent, "invalid mode for external interface %d\n", id);
    return -EINVAL;
  }
  int err = r67_extif_set_mode(smi, id, mode);
  if (err || !cfg || mode == 0) return err;
  const auto &a = cfg->ability;
  // Packs the ability into the layout of the force register. Forced mode, both pauses, link, full
  // duplex and speed 2 give 0x1000 | 0x40 | 0x20 | 0x10 | 0x4 | 0x2 = 0x1076.
  u32 v = (a.force_mode ? 1u << 12 : 0) | (a.nway ? 1u << 7 : 0) | (a.txpause ? 1u << 6 : 0) |
          (a.rxpause ? 1u << 5 : 0) | (a.link ? 1u << 4 : 0) | (a.duplex ? 1u << 2 : 0) | (a.speed & 3);
  // The mask 0x10f7 is exactly the set of bits built above, so flags that are off in the
  // configuration are cleared and not merely left as they were.
  REG_RMW(smi, R67_EXTIF_FORCE + (u32)id, 0x10f7, v);
  // The receive delay takes bits 0 to 2 and the transmit delay bit 3; larger values are cut down
  // without an error. Receive delay 2 with transmit delay 1 gives 0xa.
  REG_RMW(smi, R67_EXTIF_RGMXF + (u32)id, 0xf, (cfg->rxdelay & 7) | (cfg->txdelay & 1) << 3);
  return 0;
}

// An interface's nine-cell property: delays, mode, then force, transmit
// pause, receive pause, link, duplex and speed.
int r67_extif_init_of(rtl8366_smi *smi, int id, const char *name) {
  int len = 0;
  const void *prop = of_get_property(smi->parent->of_node, name, &len);
  // A missing property is not an error: the interface is set to mode 0.
  if (!prop) return r67_extif_init(smi, id, nullptr);
  // The length is in bytes, nine cells of four. It is checked before any cell is read, so the
  // fixed indices below stay within the property.
  if (len != 9 * 4) {
    dev_err(smi->parent, "%s property is invalid\n", name);
    return -EINVAL;
  }
  // The nway flag has no cell in the property and stays zero from this initialisation.
  rtl8367_extif_config cfg = {};
  cfg.txdelay = of_read_cell_at(prop, 0);
  cfg.rxdelay = of_read_cell_at(prop, 1);
  cfg.mode = of_read_cell_at(prop, 2);
  cfg.ability.force_mode = of_read_cell_at(prop, 3);
  cfg.ability.txpause = of_read_cell_at(prop, 4);
  cfg.ability.rxpause = of_read_cell_at(prop, 5);
  cfg.ability.link = of_read_cell_at(prop, 6);
  cfg.ability.duplex = of_read_cell_at(prop, 7);
  cfg.ability.speed = of_read_cell_at(prop, 8);
  return r67_extif_init(smi, id, &cfg);
}

// The revision table goes in first and the settings below are applied on top of it, so they win
// where both touch a register, as with 0x1b24. Any error ends the set-up with the later steps not
// done.
int r67_setup(rtl8366_smi *smi) {
  int err = r67_init_regs(smi);
  if (err) return err;
  // With a device tree node the platform data is not looked at, even if the properties are
  // missing. Without either source both interfaces end up in mode 0.
  if (smi->parent->of_node) {
    err = r67_extif_init_of(smi, 0, "realtek,extif0");
    if (!err) err = r67_extif_init_of(smi, 1, "realtek,extif1");
  } else {
    auto *pdata = (const rtl8367_platform_data *)dev_get_platdata(smi->parent);
    err = r67_extif_init(smi, 0, pdata ? pdata->extif0_cfg : nullptr);
    if (!err) err = r67_extif_init(smi, 1, pdata ? pdata->extif1_cfg : nullptr);
  }
  if (err) return err;
  // Sets the two-bit length field at bit 13 to 1, which the max_length attribute describes as 1536
  // bytes.
  REG_RMW(smi, R67_SWC_CTRL, 0x6000, 0x2000);
  REG_WR(smi, R67_SETUP7A9, 0x3ff);
  // Clears bits 4 and 5 in the configuration of every port, the CPU port included; port 9 is at
  // 0x000e + 0x120 = 0x012e.
  for (u32 p = 0; p < kPorts; p++) REG_RMW(smi, R67_PORT_CFG + 0x20 * p, 0x0030, 0);
  REG_RMW(smi, 0x1b24, 0x00ff, 0x00ff);
  REG_RMW(smi, 0x1b03, 0x7000, 0x4000);
  REG_WR(smi, 0x1b00, 0x1472);
  REG_RMW(smi, 0x1b02, 0x000e, 0x0002);
  REG_RMW(smi, 0x1b03, 0x400f, 0x0002);
  return 0;
}

int r67_reset_chip(rtl8366_smi *smi) {
  (void)rtl8366_smi_write_reg_noack(smi, R67_RESET, 1);
  // The chip gets a full second before the first poll. The reset bit must then read back as clear
  // within ten reads about a millisecond apart. A bus error during polling ends the wait at once.
  msleep(1000);
  for (int i = 0; i < 10; i++) {
    u32 data;
    REG_RD(smi, R67_RESET, &data);
    if (!(data & 1)) return 0;
    msleep(1);
  }
  dev_err(smi->parent, "chip reset timed out\n");
  return -ETIMEDOUT;
}

// Accepts only the two known chip numbers and returns -ENODEV for others. The version is read for
// the log line alone, yet failing to read it still fails detection.
int r67_detect(rtl8366_smi *smi) {
  u32 chip_num = 0, chip_ver = 0;
  int err = rtl8366_smi_read_reg(smi, R67_CHIP_NUMBER, &chip_num);
  if (err) {
    dev_err(smi->parent, "unable to read chip number\n");
    return err;
  }
  const char *name;
  if (chip_num == 0x3670) {
    name = "8367R";
  } else if (chip_num == 0x3671) {
    name = "8367M";
  } else {
    dev_err(smi->parent, "unknown chip number (%04x)\n", chip_num);
    return -ENODEV;
  }
  err = rtl8366_smi_read_reg(smi, R67_CHIP_VERSION, &chip_ver);
  if (err) {
    dev_err(smi->parent, "unable to read chip version\n");
    return err;
  }
  dev_info(smi->parent, "RTL%s ver. %u chip found\n", name, chip_ver & 0xf);
  return 0;
}

// ---- VLANs, ports and counters ---------------------------------------------

int r67_get_vlan_mc(rtl8366_smi *smi, u32 index, rtl8366_vlan_mc *vlanmc) {
  *vlanmc = {};
  // The result is already zeroed at this point, so a caller that ignores the error sees an empty
  // entry, not stale data.
  if (index >= kSlots) return -EINVAL;
  u32 w[4];
  // Slot 5 occupies the four registers from 0x0728 + 20 = 0x073c. All four are read, but the third
  // is not used below.
  for (u32 i = 0; i < 4; i++) REG_RD(smi, R67_VLAN_MC + 4 * index + i, &w[i]);
  vlanmc->member = (u16)w[0];
  vlanmc->fid = (u8)(w[1] & 7);
  vlanmc->vid = (u16)(w[3] & 0xfff);
  return 0;
}

int r67_set_vlan_mc(rtl8366_smi *smi, u32 index, const rtl8366_vlan_mc *vlanmc) {
  // Everything is checked before the first write, so a rejected entry leaves the slot as it was. A
  // bus error midway can still leave the slot partly updated.
  if (index >= kSlots || vlanmc->vid >= 4096 || vlanmc->priority > 7 || vlanmc->fid > 7) return -EINVAL;
  // The order is member, filter id, zero, VLAN id, matching what r67_get_vlan_mc unpacks.
  const u32 w[4] = {vlanmc->member, vlanmc->fid, 0, vlanmc->vid};
  for (u32 i = 0; i < 4; i++) REG_WR(smi, R67_VLAN_MC + 4 * index + i, w[i]);
  return 0;
}

int r67_get_vlan_4k(rtl8366_smi *smi, u32 vid, rtl8366_vlan_4k *vlan4k) {
  *vlan4k = {};
  if (vid >= 4096) return -EINVAL;
  // The 4K table is reached indirectly: the VLAN id is set first, then command 3 fetches that
  // entry into the data registers, which are read afterwards. These registers are shared with
  // r67_set_vlan_4k, so the two sequences must not interleave.
  REG_WR(smi, R67_TABLE_VID, vid);
  REG_WR(smi, R67_TABLE_CMD, 3);
  u32 w[4];
  for (u32 i = 0; i < 4; i++) REG_RD(smi, R67_TABLE_DATA + i, &w[i]);
  vlan4k->vid = (u16)vid;
  vlan4k->member = (u16)w[0];
  vlan4k->fid = (u8)(w[1] & 7);
  // The untag mask is split over two registers: its low two bits sit at bits 14 and 15 of the
  // third word and the rest starts at bit 0 of the fourth. Words 0x4000 and 0x0080 give 1 | 0x200
  // = 0x201, that is ports 0 and 9.
  vlan4k->untag = (u16)(((w[2] >> 14) & 3) | w[3] << 2);
  return 0;
}

int r67_set_vlan_4k(rtl8366_smi *smi, const rtl8366_vlan_4k *vlan4k) {
  if (vlan4k->vid >= 4096 || vlan4k->fid > 7) return -EINVAL;
  // All four data words and the VLAN id are loaded before the command, because the command is what
  // stores them. An untag mask of 0x201 is split into 0x4000 and 0x0080.
  REG_WR(smi, R67_TABLE_DATA, vlan4k->member);
  REG_WR(smi, R67_TABLE_DATA + 1, vlan4k->fid);
  REG_WR(smi, R67_TABLE_DATA + 2, (u32)(vlan4k->untag & 3) << 14);
  REG_WR(smi, R67_TABLE_DATA + 3, (u32)vlan4k->untag >> 2);
  REG_WR(smi, R67_TABLE_VID, vlan4k->vid);
  // Command 0x13 differs from the fetch command 3 by bit 4 alone.
  REG_WR(smi, R67_TABLE_CMD, 0x13);
  return 0;
}

int r67_get_mc_index(rtl8366_smi *smi, int port, int *val) {
  if (port < 0 || (u32)port >= kPorts) return -EINVAL;
  u32 data;
  // Two ports share a register, the even one in the low byte and the odd one in the high byte.
  // Port 5 is at 0x0702, bits 8 to 12.
  REG_RD(smi, R67_MC_INDEX + (u32)port / 2, &data);
  *val = (int)((data >> (8 * ((u32)port % 2))) & 0x1f);
  return 0;
}

int r67_set_mc_index(rtl8366_smi *smi, int port, int index) {
  if (port < 0 || (u32)port >= kPorts || index < 0 || (u32)index >= kSlots) return -EINVAL;
  const u32 shift = 8 * ((u32)port % 2);
  // The five-bit mask covers slots 0 to 31 and leaves the neighbouring port's index unchanged.
  return rtl8366_smi_rmwr(smi, R67_MC_INDEX + (u32)port / 2, 0x1fu << shift, (u32)index << shift);
}

int r67_get_mib_counter(rtl8366_smi *smi, int counter, int port, unsigned long long *val) {
  if (port < 0 || port > (int)kPorts || counter < 0 || counter >= (int)kMibCounters) return -EINVAL;
  const rtl8366_mib_counter &c = rtl8367_mib_counters[counter];
  // The address counts groups of four words, and writing it selects the group to appear in the
  // data window. Port 1 with offset 6 gives (80 + 6) / 4 = 21.
  REG_WR(smi, R67_MIB_ADDR, (0x50 * (u32)port + c.offset) / 4);
  u32 data;
  REG_RD(smi, R67_MIB_CTRL, &data);
  // The window is valid only when neither flag is set. Nothing is retried here: a busy unit gives
  // -EBUSY and one being reset gives -EIO.
  if (data & MIB_BUSY) return -EBUSY;
  if (data & MIB_RESETTING) return -EIO;
  // Finds the highest word of the counter within the window. Offset 4 with length 2 ends at word
  // 1, offset 6 at word 3. The port does not matter, since 0x50 is a multiple of four.
  const u32 last = c.length == 4 ? 3 : (c.offset + 1) % 4;
  unsigned long long mibvalue = 0;
  // Words are read from the highest down and shifted in, so the word at the higher address becomes
  // the more significant one: 0x0001 then 0x0002 gives 0x10002.
  for (u32 i = 0; i < c.length; i++) {
    REG_RD(smi, R67_MIB_DATA + last - i, &data);
    mibvalue = (mibvalue << 16) | (data & 0xffff);
  }
  *val = mibvalue;
  return 0;
}

// VLAN 0 is never valid. The range is 1 to 4094 with the 4K table enabled and 1 to 31 without it.
bool r67_is_vlan_valid(rtl8366_smi *smi, unsigned vlan) {
  const unsigned max = smi->vlan4k_enabled ? 4095 : kSlots;
  return vlan != 0 && vlan < max;
}

int r67_enable_vlan(rtl8366_smi *smi, int enable) {
  return rtl8366_smi_rmwr(smi, R67_VLAN_CTRL, 1, enable ? 1 : 0);
}

// The 4K table is always in use on this chip.
int r67_enable_vlan4k(rtl8366_smi *, int) { return 0; }

int r67_enable_port(rtl8366_smi *smi, int port, int enable) {
  return rtl8366_smi_write_reg(smi, R67_PORT_ENABLE + (u32)port, enable ? 0x3ff : 0);
}

// The table through which the shared rtl8366 layer reaches this chip; rtl8367_probe attaches it to
// the smi structure.
const rtl8366_smi_ops rtl8367_smi_ops = {
    .detect = r67_detect,
    .reset_chip = r67_reset_chip,
    .setup = r67_setup,
    .mii_read = r67_mii_read,
    .mii_write = r67_mii_write,
    .get_vlan_mc = r67_get_vlan_mc,
    .set_vlan_mc = r67_set_vlan_mc,
    .get_vlan_4k = r67_get_vlan_4k,
    .set_vlan_4k = r67_set_vlan_4k,
    .get_mc_index = r67_get_mc_index,
    .set_mc_index = r67_set_mc_index,
    .get_mib_counter = r67_get_mib_counter,
    .is_vlan_valid = r67_is_vlan_valid,
    .enable_vlan = r67_enable_vlan,
    .enable_vlan4k = r67_enable_vlan4k,
    .enable_port = r67_enable_port,
};

// ---- attributes --------------------------------------------------------------

rtl8366_smi *smi_of(switch_dev *dev) { return sw_to_rtl8366_smi(dev); }

// The mask is 0 and the reset bit is given only as the value, so no other bit is asked to be
// cleared.
int sw_reset_mibs(switch_dev *dev, const switch_attr *, switch_value *) {
  return rtl8366_smi_rmwr(smi_of(dev), R67_MIB_CTRL, 0, MIB_RESET_ALL);
}

int sw_reset_port_mib(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  // Reset bits start at bit 2, eight ports to a register. Port 3 uses bit 5 of 0x1005, and port 9
  // uses bit 3 of 0x1006.
  return rtl8366_smi_rmwr(smi_of(dev), R67_MIB_CTRL + val->port_vlan / 8, 0, 1u << (val->port_vlan % 8 + 2));
}

int sw_get_max_length(switch_dev *dev, const switch_attr *, switch_value *val) {
  u32 data;
  REG_RD(smi_of(dev), R67_SWC_CTRL, &data);
  val->value.i = (data >> 13) & 3;
  return 0;
}

int sw_set_max_length(switch_dev *dev, const switch_attr *, switch_value *val) {
  // The field holds two bits, so a larger value would spill into the bits above it.
  if (val->value.i > 3) return -EINVAL;
  return rtl8366_smi_rmwr(smi_of(dev), R67_SWC_CTRL, 0x6000, val->value.i << 13);
}

int sw_get_port_link(switch_dev *dev, int port, switch_link_state *link) {
  if (port < 0 || (u32)port >= kPorts) return -EINVAL;
  u32 data;
  REG_RD(smi_of(dev), R67_PORT_STATUS + (u32)port, &data);
  link->link = (data >> 4) & 1;
  // With the link down only the link field is filled in; the others keep what the caller put
  // there.
  if (!link->link) return 0;
  link->duplex = (data >> 2) & 1;
  link->rx_flow = (data >> 5) & 1;
  link->tx_flow = (data >> 6) & 1;
  link->aneg = (data >> 7) & 1;
  // Speed code 3 has no rate assigned and is reported as 0. A status of 0x0076 decodes as link up,
  // full duplex, both pauses on, no negotiation, 1000.
  static constexpr int speeds[4] = {10, 100, 1000, 0};
  link->speed = speeds[data & 3];
  return 0;
}

// The first two entries share the same setter and getter and are told apart by the number before
// the last, 1 or 2. The last number of max_length, 3, agrees with the limit in sw_set_max_length.
const switch_attr rtl8367_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", rtl8366_sw_set_vlan_enable, rtl8366_sw_get_vlan_enable, 0,
     1, 1},
    {0, SWITCH_TYPE_INT, "enable_vlan4k", "Enable VLAN 4K mode", rtl8366_sw_set_vlan_enable,
     rtl8366_sw_get_vlan_enable, 0, 2, 1},
    {0, SWITCH_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", sw_reset_mibs, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "max_length",
     "Get/Set the maximum length of valid packets(0:1522, 1:1536, 2:1552, 3:16000)", sw_set_max_length,
     sw_get_max_length, 0, 0, 3},
};

const switch_attr rtl8367_ports[] = {
    {0, SWITCH_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", sw_reset_port_mib, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "mib", "Get MIB counters for port", nullptr, rtl8366_sw_get_port_mib, 0, 0, 33},
};

// The fid limit of 7 matches the check in both VLAN setters.
const switch_attr rtl8367_vlans[] = {
    {0, SWITCH_TYPE_STRING, "info", "Get vlan information", nullptr, rtl8366_sw_get_vlan_info, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "fid", "Get/Set vlan FID", rtl8366_sw_set_vlan_fid, rtl8366_sw_get_vlan_fid, 0, 0, 7},
};

// VLAN, port VLAN id and reset requests go to the shared rtl8366 helpers; only the link state is
// read by a function of this driver.
const switch_dev_ops rtl8367_sw_ops = {
    .attr_global = {ARRAY_SIZE(rtl8367_globals), rtl8367_globals},
    .attr_port = {ARRAY_SIZE(rtl8367_ports), rtl8367_ports},
    .attr_vlan = {ARRAY_SIZE(rtl8367_vlans), rtl8367_vlans},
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

int rtl8367_probe(platform_device *pdev) {
  // The shared layer supplies the structure, and the chip's bus commands, sizes, counters and
  // operations are filled in before rtl8366_smi_start is handed it.
  rtl8366_smi *smi = rtl8366_smi_probe(pdev);
  if (!smi) return -ENODEV;
  smi->clk_delay = 1500;
  smi->cmd_read = 0xb9;
  smi->cmd_write = 0xb8;
  smi->cpu_port = kCpuPort;
  smi->num_ports = kPorts;
  smi->ops = &rtl8367_smi_ops;
  smi->num_vlan_mc = kSlots;
  smi->mib_counters = rtl8367_mib_counters;
  smi->num_mib_counters = kMibCounters;
  return rtl8366_smi_start(pdev, smi, &rtl8367_sw_ops, "RTL8367", kVlans);
}

void rtl8367_shutdown(platform_device *pdev) {
  auto *smi = (rtl8366_smi *)platform_get_drvdata(pdev);
  // The driver data is checked because it may be null if no switch was set up. A reset that fails
  // is ignored, as shutdown has no way to report it.
  if (smi) (void)r67_reset_chip(smi);
}

// The empty entry ends the list.
const of_match_entry rtl8367_match[] = {{.compatible = "realtek,rtl8367"}, {}};

platform_driver rtl8367_driver = {
    .probe = rtl8367_probe,
    .remove = rtl8366_smi_remove,
    .shutdown = rtl8367_shutdown,
    .driver = {.name = "rtl8367", .of_match_table = rtl8367_match},
};

int __init rtl8367_module_init() { return platform_driver_register(&rtl8367_driver); }

}  // namespace

device_initcall(rtl8367_module_init);
