// The Realtek RTL8366RB six-port gigabit switch on the two-wire management
// bus: identification, reset, set-up, the VLAN slots and table, MIB
// counters, port disable, mirroring, rate limits, LEDs and its internal
// PHYs, registered as a switch named "RTL8366RB".
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/of.h>
#include <veska/printk.h>

#include "rtl8366_smi.h"

namespace {

// Turns requests from the shared switch logic into register accesses on this chip. Probe fills a
// bus record with the chip's timing, limits and operation tables and hands it to the shared start
// routine; after that, control comes in through those tables. The chip operations serve the shared
// VLAN, MIB and PHY code, while the attribute handlers recover the same record from the switch
// device embedded in it. Settings live in the chip's registers, so getters read the hardware
// afresh and partial updates use read-modify-write to keep neighbouring fields. Bus errors travel
// up as negative values, except in the PHY read, which reports 0xffff.
constexpr u32 RB_CTRL = 0x0000, RB_PORT_DISABLE = 0x0001, RB_LEARN0 = 0x0002, RB_LEARN1 = 0x0003,
              RB_SETUP4 = 0x0004, RB_MIRROR = 0x0007, RB_PORT_STATUS = 0x0014, RB_VLAN_MC = 0x0020,
              RB_MC_INDEX = 0x0063, RB_RESET = 0x0100, RB_TABLE_ACCESS = 0x0180, RB_TABLE_WRITE0 = 0x0185,
              RB_TABLE_READ0 = 0x018c, RB_RATE_IN = 0x0200, RB_RATE_OUT = 0x02d1, RB_RATE_OUT_CTRL = 0x02f8,
              RB_SETUP37F = 0x037f, RB_LED_BLINK = 0x0430, RB_LED_CTRL = 0x0431, RB_CHIP_ID = 0x0509,
              RB_CHIP_VERSION = 0x050a, RB_MIB_BASE = 0x1000, RB_MIB_CTRL = 0x13f0, RB_PHY_CTRL = 0x8000,
              RB_PHY_DATA = 0x8002;
constexpr u32 RB_CHIP_ID_VALUE = 0x5937;
constexpr u32 CTRL_QOS = 1u << 15, CTRL_VLAN4K = 1u << 14, CTRL_VLAN = 1u << 13, CTRL_MAXLEN_MASK = 0x30;
constexpr u32 MIRROR_RX = 1u << 8, MIRROR_TX = 1u << 9, MIRROR_PAUSE = 1u << 10, MIRROR_ISO = 1u << 11;
constexpr u32 MIB_BUSY = 1u << 0, MIB_RESETTING = 1u << 1, MIB_RESET_ALL = 1u << 11;
// kMaxRate is kRateNoLimit times 64 (16383 * 64 = 1048512), so the largest rate a user may enter
// is the one that stands for no limit. Change the two together.
constexpr u32 kPorts = 6, kCpuPort = 5, kPhys = 5, kSlots = 16, kVlans = 4096, kMaxRate = 1048512;
constexpr u32 kRateNoLimit = 0x3fff;

// Offsets and lengths count 16-bit registers inside a port's block, so length 2 is a 32-bit
// counter and length 4 a 64-bit one. The rows are contiguous and end at 72, which fits the 0x50
// registers between ports. The base column is 0 throughout and rb_get_mib_counter does not read
// it.
const rtl8366_mib_counter rtl8366rb_mib_counters[] = {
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
    {0, 64, 2, "Dot1dTpPortInDiscards"},
    {0, 66, 2, "IfOutUcastPkts"},
    {0, 68, 2, "IfOutMulticastPkts"},
    {0, 70, 2, "IfOutBroadcastPkts"},
};
constexpr u32 kMibCounters = sizeof rtl8366rb_mib_counters / sizeof rtl8366rb_mib_counters[0];
// The "mib" port attribute below carries the literal 33 as its maximum, so a row added to or taken
// from the table has to be matched there.
static_assert(kMibCounters == 33);

// Shared by all probes of this driver, so the banner appears once however many devices are bound.
bool printed_version = false;

// Returns from the enclosing function on a bus error, passing the code on unchanged. Use it just
// in functions that return int and hold nothing that needs releasing at that point. The do/while
// wrapper makes it a single statement, so it works as an unbraced loop body.
#define REG_RD(smi, addr, val)                     \
  do {                                             \
    int err_ = rtl8366_smi_read_reg(smi, addr, val); \
    if (err_) return err_;                         \
  } while (0)
// The write counterpart, with the same hidden return: in a sequence of writes, those before the
// failing one stay in effect and those after it are not attempted.
#define REG_WR(smi, addr, val)                      \
  do {                                              \
    int err_ = rtl8366_smi_write_reg(smi, addr, val); \
    if (err_) return err_;                          \
  } while (0)

// ---- chip operations -------------------------------------------------------

int rb_detect(rtl8366_smi *smi) {
  // A failed read passes the bus error on, while a chip that answers with another id gives
  // -ENODEV, so the two cases can be told apart by the caller.
  u32 chip_id = 0, chip_ver = 0;
  int err = rtl8366_smi_read_reg(smi, RB_CHIP_ID, &chip_id);
  if (err) {
    dev_err(smi->parent, "unable to read chip id\n");
    return err;
  }
  if (chip_id != RB_CHIP_ID_VALUE) {
    dev_err(smi->parent, "unknown chip id (%04x)\n", chip_id);
    return -ENODEV;
  }
  err = rtl8366_smi_read_reg(smi, RB_CHIP_VERSION, &chip_ver);
  if (err) {
    dev_err(smi->parent, "unable to read chip version\n");
    return err;
  }
  // The low four bits of the version register are printed for information; no later step depends
  // on them.
  dev_info(smi->parent, "RTL%04x ver. %u chip found\n", chip_id, chip_ver & 0xf);
  return 0;
}

// Sets bit 0 of the reset register and waits for the chip to clear it. The result of the write is
// dropped, because success is judged by that bit reading back as 0.
int rb_reset_chip(rtl8366_smi *smi) {
  (void)rtl8366_smi_write_reg_noack(smi, RB_RESET, 1);
  // Up to ten polls with a sleep before each, so a chip that stays in reset is given up after at
  // least 10 ms. A failed read ends the wait at once with -EIO, whatever code the bus returned.
  for (int timeout = 10; timeout > 0; timeout--) {
    msleep(1);
    u32 data;
    if (rtl8366_smi_read_reg(smi, RB_RESET, &data)) return -EIO;
    if (!(data & 1)) return 0;
  }
  dev_err(smi->parent, "Timeout waiting for the switch to reset\n");
  return -EIO;
}

// Brings the chip to the driver's defaults: length field 1, learning on for all ports and bit 0 of
// RB_SETUP4 clear. The first failing step ends the sequence, and the steps before it stay applied.
int rb_setup(rtl8366_smi *smi) {
  int err = rtl8366_smi_rmwr(smi, RB_CTRL, CTRL_MAXLEN_MASK, 1u << 4);
  if (err) return err;
  // These registers are inverted: a set bit turns learning off, so 0 enables it, just as
  // sw_set_learning does.
  REG_WR(smi, RB_LEARN0, 0);
  REG_WR(smi, RB_LEARN1, 0);
  REG_WR(smi, RB_SETUP37F, 0x3f);
  return rtl8366_smi_rmwr(smi, RB_SETUP4, 1, 0);
}

// Reads one member-configuration slot of three consecutive registers; slot 2 sits at 0x26 to 0x28.
// The output is cleared first and filled after all three reads have succeeded, so on any error the
// caller sees zeros and not a mixture.
int rb_get_vlan_mc(rtl8366_smi *smi, u32 index, rtl8366_vlan_mc *vlanmc) {
  *vlanmc = {};
  if (index >= kSlots) return -EINVAL;
  u32 w[3];
  for (u32 i = 0; i < 3; i++) REG_RD(smi, RB_VLAN_MC + 3 * index + i, &w[i]);
  // Word 0 holds the VLAN id in bits 0-11 and the priority in bits 12-14; word 1 the members in
  // the low byte and the untagged ports in the high byte; word 2 the filtering id in bits 0-2.
  vlanmc->vid = (u16)(w[0] & 0xfff);
  vlanmc->priority = (u8)((w[0] >> 12) & 7);
  vlanmc->member = (u16)(w[1] & 0xff);
  vlanmc->untag = (u16)((w[1] >> 8) & 0xff);
  vlanmc->fid = (u8)(w[2] & 7);
  return 0;
}

int rb_set_vlan_mc(rtl8366_smi *smi, u32 index, const rtl8366_vlan_mc *vlanmc) {
  // Values too wide for their field are refused and not cut down, since extra bits would run into
  // the neighbouring field of the same word.
  if (index >= kSlots || vlanmc->vid >= 4096 || vlanmc->priority > 7 || vlanmc->member > 0xff ||
      vlanmc->untag > 0xff || vlanmc->fid > 7)
    return -EINVAL;
  // For example, id 5 with priority 3 packs to 0x3005, and members 0x3f with untagged ports 0x1f
  // pack to 0x1f3f.
  const u32 w[3] = {(u32)vlanmc->vid | (u32)vlanmc->priority << 12, (u32)vlanmc->member | (u32)vlanmc->untag << 8,
                    vlanmc->fid};
  for (u32 i = 0; i < 3; i++) REG_WR(smi, RB_VLAN_MC + 3 * index + i, w[i]);
  return 0;
}

// The table is reached indirectly: the id goes into the first write register, the access command
// starts the lookup and the result is then taken from the read registers. Reading before the
// command would return the result of an earlier access.
int rb_get_vlan_4k(rtl8366_smi *smi, u32 vid, rtl8366_vlan_4k *vlan4k) {
  *vlan4k = {};
  if (vid >= 4096) return -EINVAL;
  REG_WR(smi, RB_TABLE_WRITE0, vid & 0xfff);
  REG_WR(smi, RB_TABLE_ACCESS, 0x0e01);
  u32 w[3];
  for (u32 i = 0; i < 3; i++) REG_RD(smi, RB_TABLE_READ0 + i, &w[i]);
  // The id comes from the argument; word 0 of the result is read but not used. The other two words
  // are laid out as in a member-configuration slot.
  vlan4k->vid = (u16)vid;
  vlan4k->member = (u16)(w[1] & 0xff);
  vlan4k->untag = (u16)((w[1] >> 8) & 0xff);
  vlan4k->fid = (u8)(w[2] & 7);
  return 0;
}

int rb_set_vlan_4k(rtl8366_smi *smi, const rtl8366_vlan_4k *vlan4k) {
  if (vlan4k->vid >= 4096 || vlan4k->member > 0xff || vlan4k->untag > 0xff || vlan4k->fid > 7) return -EINVAL;
  // The three data words have to be in place before the access command, which goes last because it
  // is what commits them to the table. If one of these writes fails, the command is not sent.
  REG_WR(smi, RB_TABLE_WRITE0, vlan4k->vid & 0xfff);
  REG_WR(smi, RB_TABLE_WRITE0 + 1, (u32)vlan4k->member | (u32)vlan4k->untag << 8);
  REG_WR(smi, RB_TABLE_WRITE0 + 2, vlan4k->fid);
  REG_WR(smi, RB_TABLE_ACCESS, 0x0f01);
  return 0;
}

int rb_get_mc_index(rtl8366_smi *smi, int port, int *val) {
  if (port < 0 || (u32)port >= kPorts) return -EINVAL;
  u32 data;
  // Four ports share a register, four bits each. Port 5 is in register 0x64 at bits 4-7.
  REG_RD(smi, RB_MC_INDEX + (u32)port / 4, &data);
  *val = (int)((data >> (4 * ((u32)port % 4))) & 0xf);
  return 0;
}

int rb_set_mc_index(rtl8366_smi *smi, int port, int index) {
  if (port < 0 || (u32)port >= kPorts || index < 0 || (u32)index >= kSlots) return -EINVAL;
  const u32 shift = 4 * ((u32)port % 4);
  // Read-modify-write, because a plain write would reset the slot index of up to three other ports
  // in the same register.
  return rtl8366_smi_rmwr(smi, RB_MC_INDEX + (u32)port / 4, 0xfu << shift, (u32)index << shift);
}

// Reads a counter in three steps that must keep their order: latch it, check the control register,
// then collect its 16-bit words. The output is written on success alone.
int rb_get_mib_counter(rtl8366_smi *smi, int counter, int port, unsigned long long *val) {
  if (port < 0 || port > (int)kPorts || counter < 0 || counter >= (int)kMibCounters) return -EINVAL;
  const rtl8366_mib_counter &c = rtl8366rb_mib_counters[counter];
  // A port's block is 0x50 registers long: counter offset 48 of port 2 is at 0x1000 + 0xa0 + 0x30
  // = 0x10d0.
  const u32 addr = RB_MIB_BASE + 0x50 * (u32)port + c.offset;
  // Writing the counter's address latches it.
  REG_WR(smi, addr, 0);
  u32 data;
  REG_RD(smi, RB_MIB_CTRL, &data);
  // Busy gives -EBUSY, so the caller may try again; there is no waiting here. A reset in progress
  // gives -EIO, as the words would not form a usable value.
  if (data & MIB_BUSY) return -EBUSY;
  if (data & MIB_RESETTING) return -EIO;
  unsigned long long mibvalue = 0;
  // The least significant word has the lowest address, so the loop runs from the top down and
  // shifts. With 0x5678 at addr and 0x1234 at addr + 1 the result is 0x12345678.
  for (u32 i = c.length; i > 0; i--) {
    REG_RD(smi, addr + i - 1, &data);
    mibvalue = (mibvalue << 16) | (data & 0xffff);
  }
  *val = mibvalue;
  return 0;
}

bool rb_is_vlan_valid(rtl8366_smi *smi, unsigned vlan) {
  // The bound is exclusive: ids 1 to 4094 are accepted with the 4K table on, and 1 to 15 without
  // it. Id 0 is refused in both modes.
  const unsigned max = smi->vlan4k_enabled ? 4095 : 16;
  return vlan != 0 && vlan < max;
}

int rb_enable_vlan(rtl8366_smi *smi, int enable) {
  return rtl8366_smi_rmwr(smi, RB_CTRL, CTRL_VLAN, enable ? CTRL_VLAN : 0);
}

int rb_enable_vlan4k(rtl8366_smi *smi, int enable) {
  return rtl8366_smi_rmwr(smi, RB_CTRL, CTRL_VLAN4K, enable ? CTRL_VLAN4K : 0);
}

int rb_enable_port(rtl8366_smi *smi, int port, int enable) {
  // The register holds disable bits, so enabling a port clears its bit. The port is used directly
  // as a shift count and must be a valid port number.
  return rtl8366_smi_rmwr(smi, RB_PORT_DISABLE, 1u << port, enable ? 0 : 1u << port);
}

// Each PHY has a window selected by one address bit, starting at bit 9: PHY 0 starts at 0x8200,
// and register 5 of PHY 2 is at 0x8805. Callers check both numbers first.
u32 phy_window(int phy, int reg) { return RB_PHY_CTRL + (1u << (9 + phy)) + (u32)reg; }

int rb_read_phy_reg(rtl8366_smi *smi, int phy, int reg, u32 *val) {
  if (phy < 0 || phy >= (int)kPhys || reg < 0 || reg > 31) return -EINVAL;
  // The control register selects the direction, 1 for read and 0 for write, and must be set before
  // the window is touched. The write to the window then starts the read, and its result appears in
  // the data register.
  REG_WR(smi, RB_PHY_CTRL, 1);
  REG_WR(smi, phy_window(phy, reg), 0);
  REG_RD(smi, RB_PHY_DATA, val);
  return 0;
}

int rb_write_phy_reg(rtl8366_smi *smi, int phy, int reg, u32 val) {
  if (phy < 0 || phy >= (int)kPhys || reg < 0 || reg > 31) return -EINVAL;
  REG_WR(smi, RB_PHY_CTRL, 0);
  // The error is kept and returned after the read-back that follows. That read's value and result
  // are both discarded, so a failing read-back does not turn a good write into an error.
  int err = rtl8366_smi_write_reg(smi, phy_window(phy, reg), val);
  u32 dummy;
  (void)rb_read_phy_reg(smi, phy, reg, &dummy);
  return err;
}

int rb_mii_read(mii_bus *bus, int addr, int reg) {
  u32 val = 0;
  // All failures become 0xffff, the value an MDIO bus gives when no device answers, so PHY probing
  // sees an empty address and not an error code.
  if (rb_read_phy_reg((rtl8366_smi *)bus->priv, addr, reg, &val)) return 0xffff;
  return (int)val;
}

int rb_mii_write(mii_bus *bus, int addr, int reg, u16 val) {
  return rb_write_phy_reg((rtl8366_smi *)bus->priv, addr, reg, val);
}

const rtl8366_smi_ops rtl8366rb_smi_ops = {
    .detect = rb_detect,
    .reset_chip = rb_reset_chip,
    .setup = rb_setup,
    .mii_read = rb_mii_read,
    .mii_write = rb_mii_write,
    .get_vlan_mc = rb_get_vlan_mc,
    .set_vlan_mc = rb_set_vlan_mc,
    .get_vlan_4k = rb_get_vlan_4k,
    .set_vlan_4k = rb_set_vlan_4k,
    .get_mc_index = rb_get_mc_index,
    .set_mc_index = rb_set_mc_index,
    .get_mib_counter = rb_get_mib_counter,
    .is_vlan_valid = rb_is_vlan_valid,
    .enable_vlan = rb_enable_vlan,
    .enable_vlan4k = rb_enable_vlan4k,
    .enable_port = rb_enable_port,
};

// ---- attributes ------------------------------------------------------------

rtl8366_smi *smi_of(switch_dev *dev) { return sw_to_rtl8366_smi(dev); }

// A boolean or a field of one register, named by the attribute's id
// (register) and ofs (mask).
int sw_get_bits(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  u32 data;
  REG_RD(smi_of(dev), (u32)attr->id, &data);
  // The mask has to be non-zero, as counting the trailing zeros of 0 is undefined. With mask 0xf0
  // the shift is 4, so a register value of 0x50 reads as 5.
  const u32 mask = (u32)attr->ofs;
  val->value.i = (data & mask) >> __builtin_ctz(mask);
  return 0;
}

int sw_set_bits(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  const u32 mask = (u32)attr->ofs;
  // For attributes with a maximum of 1, any non-zero input counts as 1; without this an input of 2
  // would be shifted out of the mask and switch the feature off.
  u32 v = attr->max == 1 ? (val->value.i ? 1u : 0u) : val->value.i;
  return rtl8366_smi_rmwr(smi_of(dev), (u32)attr->id, mask, (v << __builtin_ctz(mask)) & mask);
}

int sw_set_learning(switch_dev *dev, const switch_attr *, switch_value *val) {
  rtl8366_smi *smi = smi_of(dev);
  // Inverted sense: 0 enables learning and 0x3f, one bit for each of the six ports, disables it.
  // Both registers get the same value.
  const u32 data = val->value.i ? 0 : 0x3f;
  REG_WR(smi, RB_LEARN0, data);
  REG_WR(smi, RB_LEARN1, data);
  return 0;
}

int sw_get_learning(switch_dev *dev, const switch_attr *, switch_value *val) {
  u32 data;
  REG_RD(smi_of(dev), RB_LEARN0, &data);
  // Reports 1 just when no port has its disable bit set; a partly disabled state reads as 0. The
  // first register stands for both.
  val->value.i = data == 0;
  return 0;
}

int sw_reset_mibs(switch_dev *dev, const switch_attr *, switch_value *) {
  // The mask is 0 because there is no field to clear, just the reset bit to set.
  return rtl8366_smi_rmwr(smi_of(dev), RB_MIB_CTRL, 0, MIB_RESET_ALL);
}

int sw_set_blinkrate(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->value.i > 5) return -EINVAL;
  // The rate takes the low three bits of this register; bits 4-7 hold the LED mode of group 5 and
  // have to survive the update.
  return rtl8366_smi_rmwr(smi_of(dev), RB_LED_BLINK, 7, val->value.i);
}

int sw_get_blinkrate(switch_dev *dev, const switch_attr *, switch_value *val) {
  u32 data;
  REG_RD(smi_of(dev), RB_LED_BLINK, &data);
  val->value.i = data & 7;
  return 0;
}

int sw_reset_port_mib(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  // The per-port reset bits start at bit 2, above the busy and resetting flags: port 0 is bit 2
  // and port 5 is bit 7.
  return rtl8366_smi_rmwr(smi_of(dev), RB_MIB_CTRL, 0, 1u << (val->port_vlan + 2));
}

// Groups 0-3 have a field each in the LED control register and the CPU
// port's group 5 one in the blink register; there is no field for group 4.
int sw_set_port_led(switch_dev *dev, const switch_attr *, switch_value *val) {
  rtl8366_smi *smi = smi_of(dev);
  const u32 group = val->port_vlan;
  if (val->value.i > 15) return -EINVAL;
  // The CPU port's group is tested before the range check below, which would otherwise refuse it
  // together with group 4.
  if (group == kCpuPort) return rtl8366_smi_rmwr(smi, RB_LED_BLINK, 0xf0, val->value.i << 4);
  if (group > 3) return -EINVAL;
  // Four bits per group: mode 6 for group 2 is written as 0x600 under mask 0xf00.
  return rtl8366_smi_rmwr(smi, RB_LED_CTRL, 0xfu << (4 * group), val->value.i << (4 * group));
}

int sw_get_port_led(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan > 3) return -EINVAL;
  u32 data;
  REG_RD(smi_of(dev), RB_LED_CTRL, &data);
  val->value.i = (data >> (4 * val->port_vlan)) & 0xf;
  return 0;
}

int sw_set_port_disable(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  // Here 1 means disabled, the opposite of the enable argument of rb_enable_port, although both
  // change the same register bit.
  const u32 bit = 1u << val->port_vlan;
  return rtl8366_smi_rmwr(smi_of(dev), RB_PORT_DISABLE, bit, val->value.i ? bit : 0);
}

int sw_get_port_disable(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  u32 data;
  REG_RD(smi_of(dev), RB_PORT_DISABLE, &data);
  val->value.i = (data >> val->port_vlan) & 1;
  return 0;
}

// kbit/s to the chip's units of 64 kbit/s; 0 and anything too large mean
// no limit.
u32 rate_to_reg(u32 v) { return (v == 0 || v >= kMaxRate) ? kRateNoLimit : (v - 1) / 64; }
// Undoes rate_to_reg up to rounding: 1000 kbit/s is stored as 999 / 64 = 15 and reads back as
// 1024. The no-limit code needs its own case, as the plain formula would give 1048576, above the
// attribute's maximum.
u32 reg_to_rate(u32 r) { return r == kRateNoLimit ? kRateNoLimit * 64 : (r + 1) * 64; }

int sw_set_port_rate_in(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  // The caller's value is overwritten with the register code, so it no longer holds kbit/s when
  // the handler returns.
  val->value.i = rate_to_reg(val->value.i);
  // Bit 14 lies just above the 14-bit rate and is set along with it; hence the mask of 0x7fff here
  // and the narrower kRateNoLimit mask in the getter.
  return rtl8366_smi_rmwr(smi_of(dev), RB_RATE_IN + val->port_vlan, 0x7fff, val->value.i | 1u << 14);
}

int sw_get_port_rate_in(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  u32 data;
  REG_RD(smi_of(dev), RB_RATE_IN + val->port_vlan, &data);
  val->value.i = reg_to_rate(data & kRateNoLimit);
  return 0;
}

int sw_set_port_rate_out(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  rtl8366_smi *smi = smi_of(dev);
  // Bit 9 of the common output rate register is set before the port's own rate, and if that fails
  // the rate is left as it was.
  int err = rtl8366_smi_rmwr(smi, RB_RATE_OUT_CTRL, 1u << 9, 1u << 9);
  if (err) return err;
  val->value.i = rate_to_reg(val->value.i);
  return rtl8366_smi_rmwr(smi, RB_RATE_OUT + val->port_vlan, kRateNoLimit, val->value.i);
}

int sw_get_port_rate_out(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= kPorts) return -EINVAL;
  u32 data;
  REG_RD(smi_of(dev), RB_RATE_OUT + val->port_vlan, &data);
  val->value.i = reg_to_rate(data & kRateNoLimit);
  return 0;
}

int sw_get_port_link(switch_dev *dev, int port, switch_link_state *link) {
  if (port < 0 || (u32)port >= kPorts) return -EINVAL;
  u32 data;
  // Two ports share a register, the odd one in the high byte, so port 3 is the high byte of 0x15.
  // After the shift both cases use the same bit positions.
  REG_RD(smi_of(dev), RB_PORT_STATUS + (u32)port / 2, &data);
  if (port % 2) data >>= 8;
  link->link = (data >> 4) & 1;
  // With the link down the call still succeeds but leaves the other fields as the caller passed
  // them.
  if (!link->link) return 0;
  link->duplex = (data >> 2) & 1;
  link->rx_flow = (data >> 6) & 1;
  link->tx_flow = (data >> 5) & 1;
  link->aneg = (data >> 7) & 1;
  static constexpr int speeds[4] = {10, 100, 1000, 0};
  // Speed code 3 maps to 0. A status byte of 0x96 means link up, full duplex, autonegotiation, no
  // flow control and 1000 Mbit/s.
  link->speed = speeds[data & 3];
  return 0;
}

// A bounded setter for the fields that take a number.
int sw_set_bits_checked(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  // Rejects what sw_set_bits would silently cut to the mask: 0x12 under a four-bit mask would
  // otherwise select port 2.
  if (val->value.i > (u32)attr->max) return -EINVAL;
  return sw_set_bits(dev, attr, val);
}

// Rows using the generic bit handlers need a register in id and a contiguous, non-zero mask in
// ofs. The two VLAN rows share their handlers and differ in ofs, 1 and 2.
const switch_attr rtl8366rb_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_learning", "Enable learning, enable aging", sw_set_learning, sw_get_learning, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", rtl8366_sw_set_vlan_enable, rtl8366_sw_get_vlan_enable, 0,
     1, 1},
    {0, SWITCH_TYPE_INT, "enable_vlan4k", "Enable VLAN 4K mode", rtl8366_sw_set_vlan_enable,
     rtl8366_sw_get_vlan_enable, 0, 2, 1},
    {0, SWITCH_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", sw_reset_mibs, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "blinkrate", nullptr, sw_set_blinkrate, sw_get_blinkrate, 0, 0, 5},
    {0, SWITCH_TYPE_INT, "enable_qos", "Enable QOS", sw_set_bits, sw_get_bits, (int)RB_CTRL, (int)CTRL_QOS, 1},
    {0, SWITCH_TYPE_INT, "enable_mirror_rx", "Enable mirroring of RX packets", sw_set_bits, sw_get_bits,
     (int)RB_MIRROR, (int)MIRROR_RX, 1},
    {0, SWITCH_TYPE_INT, "enable_mirror_tx", "Enable mirroring of TX packets", sw_set_bits, sw_get_bits,
     (int)RB_MIRROR, (int)MIRROR_TX, 1},
    {0, SWITCH_TYPE_INT, "enable_monitor_isolation", "Enable isolation of monitor port (TX packets will be dropped)",
     sw_set_bits, sw_get_bits, (int)RB_MIRROR, (int)MIRROR_ISO, 1},
    {0, SWITCH_TYPE_INT, "enable_mirror_pause_frames", "Enable mirroring of RX pause frames", sw_set_bits,
     sw_get_bits, (int)RB_MIRROR, (int)MIRROR_PAUSE, 1},
    {0, SWITCH_TYPE_INT, "mirror_monitor_port", "Mirror monitor port", sw_set_bits_checked, sw_get_bits,
     (int)RB_MIRROR, 0xf0, 5},
    {0, SWITCH_TYPE_INT, "mirror_source_port", "Mirror source port", sw_set_bits_checked, sw_get_bits,
     (int)RB_MIRROR, 0x0f, 5},
};

const switch_attr rtl8366rb_ports[] = {
    {0, SWITCH_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", sw_reset_port_mib, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "mib", "Get MIB counters for port", nullptr, rtl8366_sw_get_port_mib, 0, 0, 33},
    {0, SWITCH_TYPE_INT, "led", "Get/Set port group (0 - 3) led mode (0 - 15)", sw_set_port_led, sw_get_port_led, 0,
     0, 15},
    {0, SWITCH_TYPE_INT, "disable", "Get/Set port state (enabled or disabled)", sw_set_port_disable,
     sw_get_port_disable, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "rate_in", "Get/Set port ingress (incoming) bandwidth limit in kbps", sw_set_port_rate_in,
     sw_get_port_rate_in, 0, 0, (int)kMaxRate},
    {0, SWITCH_TYPE_INT, "rate_out", "Get/Set port egress (outgoing) bandwidth limit in kbps", sw_set_port_rate_out,
     sw_get_port_rate_out, 0, 0, (int)kMaxRate},
};

// The maximum of 7 matches the three-bit filtering id that the slot and table setters accept.
const switch_attr rtl8366rb_vlans[] = {
    {0, SWITCH_TYPE_STRING, "info", "Get vlan information", nullptr, rtl8366_sw_get_vlan_info, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "fid", "Get/Set vlan FID", rtl8366_sw_set_vlan_fid, rtl8366_sw_get_vlan_fid, 0, 0, 7},
};

// The link state getter is this chip's own; the other operations set here are the shared ones,
// which reach the chip through rtl8366rb_smi_ops.
const switch_dev_ops rtl8366rb_sw_ops = {
    .attr_global = {ARRAY_SIZE(rtl8366rb_globals), rtl8366rb_globals},
    .attr_port = {ARRAY_SIZE(rtl8366rb_ports), rtl8366rb_ports},
    .attr_vlan = {ARRAY_SIZE(rtl8366rb_vlans), rtl8366rb_vlans},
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

int rtl8366rb_probe(platform_device *pdev) {
  if (!printed_version) {
    pr_notice("Realtek RTL8366RB ethernet switch driver version 0.2.4\n");
    printed_version = true;
  }
  rtl8366_smi *smi = rtl8366_smi_probe(pdev);
  if (!smi) return -ENODEV;
  // The record must be complete before rtl8366_smi_start, which brings up the bus and registers
  // the switch using these fields.
  smi->clk_delay = 10;
  smi->cmd_read = 0xa9;
  smi->cmd_write = 0xa8;
  smi->cpu_port = kCpuPort;
  smi->num_ports = kPorts;
  smi->ops = &rtl8366rb_smi_ops;
  smi->num_vlan_mc = kSlots;
  smi->mib_counters = rtl8366rb_mib_counters;
  smi->num_mib_counters = kMibCounters;
  // Its result is returned directly, with no clean-up here, because the start routine leaves
  // nothing behind on failure.
  return rtl8366_smi_start(pdev, smi, &rtl8366rb_sw_ops, "RTL8366RB", kVlans);
}

// The empty entry ends the list; new compatible strings go before it.
const of_match_entry rtl8366rb_match[] = {{.compatible = "rtl8366rb"}, {}};

platform_driver rtl8366rb_driver = {
    .probe = rtl8366rb_probe,
    .remove = rtl8366_smi_remove,
    .driver = {.name = "rtl8366rb", .of_match_table = rtl8366rb_match},
};

int __init rtl8366rb_module_init() { return platform_driver_register(&rtl8366rb_driver); }

}  // namespace

device_initcall(rtl8366rb_module_init);
