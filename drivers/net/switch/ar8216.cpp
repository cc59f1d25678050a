// External Atheros switch chips that show themselves as PHYs 0x004dxxxx:
// one PHY driver binds to the chip's PHY addresses 0 and 4, tells the chip
// from its identifier register and registers one switch per MDIO bus. The
// shared core (paged register access, VLAN state and its programming,
// mirroring, the address table, the MIB counters and their poll, link
// reporting towards the PHY layer) and the AR8216, AR8236 and AR8316
// operations live here; the AR8327/AR8337 operations in ar8327.cpp.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/init.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/printk.h>
#include <veska/sch_generic.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "ar8216.h"

namespace {

// Reaches a switch's 32-bit registers through 16-bit MDIO cycles and keeps the wanted
// configuration in an ar8xxx_switch record. Binding a PHY finds or creates the record for its bus;
// start_switch then initialises the chip, resets the settings, applies them and starts the counter
// poll. VLAN setters change fields in the record, and ar8xxx_sw_hw_apply later writes them through
// the ar8xxx_chip operations, while mirror setters reach the chip at once. reg_mutex covers
// multi-register programming and mib_lock the counters; both are taken before the bus's mdio_lock,
// which the register helpers take themselves. The last PHY to unbind tears the record down.
constexpr u32 AR8216_REG_CTRL = 0x0000, AR8216_REG_FLOOD_MASK = 0x002c, AR8216_REG_GLOBAL_CTRL = 0x0030,
              AR8216_REG_VTU = 0x0040, AR8216_REG_VTU_DATA = 0x0044, AR8216_REG_ATU_FUNC0 = 0x0050,
              AR8216_REG_ATU_FUNC1 = 0x0054, AR8216_REG_ATU_FUNC2 = 0x0058, AR8216_REG_ATU_CTRL = 0x005c,
              AR8216_REG_MIB_FUNC = 0x0080, AR8216_GLOBAL_CPUPORT = 0x0078, AR8316_REG_POSTRIP = 0x0008,
              AR8216_REG_TAG_PRIORITY = 0x0038;
constexpr u32 AR8216_VTU_OP_FLUSH = 1, AR8216_VTU_OP_LOAD = 2, AR8216_VTU_ACTIVE = 8, AR8216_VTU_VID_S = 16;
// The two flush codes already contain the ACTIVE bit (9 is 8|1, 0x0d is 8|5), so writing one
// starts the operation. The VTU codes above do not, and ar8216_vtu_op adds the bit.
constexpr u32 AR8216_ATU_ACTIVE = 8, AR8216_ATU_OP_FLUSH = 9, AR8216_ATU_OP_FLUSH_PORT = 0x0d;
// The operation code sits in bits 24 to 26 of the MIB function register, and the busy bit that
// mib_op polls is bit 17.
constexpr u32 AR8216_MIB_FUNC = 7u << 24, AR8216_MIB_BUSY = 1u << 17, AR8XXX_MIB_FUNC_FLUSH = 1,
              AR8XXX_MIB_FUNC_CAPTURE = 3;
constexpr int AR8216_PORT_CPU = 0;

// Each port owns a 0x100-byte register block that starts one block up: port 0 at 0x100, port 5 at
// 0x600. The four helpers below and here differ in the word offset inside that block.
u32 port_status_reg(int p) { return 0x100 * (u32)(p + 1); }
u32 port_ctrl_reg(int p) { return 0x100 * (u32)(p + 1) + 4; }
u32 port_vlan_reg(int p) { return 0x100 * (u32)(p + 1) + 8; }
u32 port_vlan2_reg(int p) { return 0x100 * (u32)(p + 1) + 12; }

// The switch records, one per MDIO bus.
LIST_HEAD(ar8xxx_dev_list);
// Guards the list and the use_count of the records on it. Bind holds it from lookup to insertion,
// so PHYs 0 and 4 of one bus cannot create two records.
DEFINE_MUTEX(ar8xxx_dev_list_lock);

// Splits a register address into the three parts of an MDIO access: bits 9 to 17 are the page,
// bits 6 to 8 select the PHY address and bits 2 to 5 the register pair. For example 0x204 gives
// page 1, r2 0, r1 2, and 0x005c gives page 0, r2 1, r1 0x0e.
void split_addr(u32 regaddr, u16 *r1, u16 *r2, u16 *page) {
  // Bits 0 and 1 of the address are lost and r1 is even, so the low half of a register lies at r1
  // and the high half at r1 + 1.
  regaddr >>= 1;
  *r1 = regaddr & 0x1e;
  regaddr >>= 5;
  *r2 = regaddr & 0x7;
  regaddr >>= 3;
  *page = regaddr & 0x1ff;
}

// Called with the bus lock held.
u32 mii_read32(ar8xxx_switch *priv, int phy_id, int regnum) {
  mii_bus *bus = priv->mii_bus;
  int lo = bus->read(bus, phy_id, regnum);
  int hi = bus->read(bus, phy_id, regnum + 1);
  // Masking both halves to 16 bits keeps the sign bits of a negative bus return out of the other
  // half. No error is passed on to the caller.
  return ((u32)hi & 0xffff) << 16 | ((u32)lo & 0xffff);
}

// Writes the two halves in the order the chip table asks for; with mii_lo_first at 0 the high half
// goes first. The caller holds the bus lock, so that nothing comes between the halves.
void mii_write32(ar8xxx_switch *priv, int phy_id, int regnum, u32 val) {
  mii_bus *bus = priv->mii_bus;
  u16 lo = (u16)val, hi = (u16)(val >> 16);
  // chip is null until id_chip has looked it up, hence the test before the flag is read.
  if (priv->chip && priv->chip->mii_lo_first) {
    (void)bus->write(bus, phy_id, regnum, lo);
    (void)bus->write(bus, phy_id, regnum + 1, hi);
  } else {
    (void)bus->write(bus, phy_id, regnum + 1, hi);
    (void)bus->write(bus, phy_id, regnum, lo);
  }
}

// The page lives in the chip and affects every paged access that follows, so the selection and the
// access it serves must share one hold of mdio_lock. PHY address 0x18 lies just above the 0x10 to
// 0x17 range used for data.
void page_select(ar8xxx_switch *priv, u16 page) {
  (void)priv->mii_bus->write(priv->mii_bus, 0x18, 0, page);
  // The new page gets 5 microseconds to take effect before the data cycles start.
  udelay(5);
}

// Paged read for callers that already hold mdio_lock. ar8xxx_read is the locking form; calling
// that one with the lock held would deadlock.
u32 read_locked(ar8xxx_switch *priv, u32 reg) {
  u16 r1, r2, page;
  split_addr(reg & 0x3ffff, &r1, &r2, &page);
  page_select(priv, page);
  return mii_read32(priv, 0x10 | r2, r1);
}

void write_locked(ar8xxx_switch *priv, u32 reg, u32 val) {
  u16 r1, r2, page;
  split_addr(reg & 0x3ffff, &r1, &r2, &page);
  page_select(priv, page);
  mii_write32(priv, 0x10 | r2, r1, val);
}

// --- the MIB counters ---------------------------------------------------------

int mib_op(ar8xxx_switch *priv, u32 op) {
  // Starts a flush or capture and waits for the busy bit to clear, giving up with -ETIMEDOUT after
  // ten polls of 1 to 2 ms. Callers hold mib_lock, so that two operations do not overlap. It
  // sleeps, so it needs process context.
  u32 reg = priv->chip->mib_func;
  {
    mutex_guard g(&priv->mii_bus->mdio_lock);
    // Replaces just the function field. Bit 30, which ar8216_init_globals sets on the AR8236 and
    // AR8316, survives because it lies outside the mask.
    u32 v = (read_locked(priv, reg) & ~AR8216_MIB_FUNC) | op << 24;
    write_locked(priv, reg, v);
  }
  for (int i = 0; i < 10; i++) {
    // The bus lock is taken afresh for each poll rather than held over the sleeps, so other MDIO
    // users can get in between.
    if (!(ar8xxx_read(priv, reg) & AR8216_MIB_BUSY)) return 0;
    usleep_range(1000, 2000);
  }
  return -ETIMEDOUT;
}

// Adds one port's captured counters to the 64-bit software totals, treating each capture as an
// increment since the last. With flush set the registers are still read, but the values are
// dropped and the totals become zero. The caller holds mib_lock and has run a successful capture.
void mib_fetch_port_stat(ar8xxx_switch *priv, int port, bool flush) {
  const ar8xxx_chip *chip = priv->chip;
  // mib_stats is one flat array with num_mibs entries per port: with the AR8216's 37 counters,
  // port 2 starts at entry 74. Its registers start at 0x19000 + 2 * 0xa0 = 0x19140.
  u64 *mib = &priv->mib_stats[port * chip->num_mibs];
  u32 base = chip->reg_port_stats_start + chip->reg_port_stats_length * (u32)port;
  for (unsigned i = 0; i < chip->num_mibs; i++) {
    const ar8xxx_mib_desc *m = &chip->mib_decs[i];
    u64 t = ar8xxx_read(priv, base + m->offset);
    // A counter of size 2 spans two registers, low word first.
    if (m->size == 2) t |= (u64)ar8xxx_read(priv, base + m->offset + 4) << 32;
    if (flush)
      mib[i] = 0;
    else
      mib[i] += t;
  }
}

// Periodic poll that services one port per run and then re-arms itself, so a full round takes as
// many runs as the switch has ports.
void mib_work_func(work_item *work) {
  ar8xxx_switch *priv = container_of(to_delayed_work(work), ar8xxx_switch, mib_work);
  {
    mutex_guard g(&priv->mib_lock);
    if (mib_op(priv, AR8XXX_MIB_FUNC_CAPTURE) == 0) mib_fetch_port_stat(priv, priv->mib_next_port, false);
    // The port advances even when the capture failed, so one timeout does not hold up the
    // rotation; the skipped port is read on its next turn.
    priv->mib_next_port++;
    // dev.ports is read anew on each run because ar8xxx_config_phy can lower it from 6 to 5 when
    // port 4 becomes a separate PHY.
    if (priv->mib_next_port >= priv->dev.ports) priv->mib_next_port = 0;
  }
  (void)schedule_delayed_work(&priv->mib_work, AR8XXX_MIB_WORK_DELAY);
}

bool has_mibs(ar8xxx_switch *priv) { return priv->chip->caps & AR8XXX_CAP_MIB_COUNTERS; }

// "%lu.%lu %s" of a byte count.
void format_size(char *out, size_t n, u64 v) {
  const char *unit;
  u64 div;
  if (v < (1ull << 20))
    unit = "KiB", div = 1ull << 10;
  else if (v < (1ull << 30))
    unit = "MiB", div = 1ull << 20;
  else
    unit = "GiB", div = 1ull << 30;
  // One decimal digit, truncated rather than rounded: 1536 gives 1 and 512 * 10 / 1024 = 5,
  // printed as 1.5 KiB, while 2047 gives 1.9 KiB. Values under 1024 come out as 0.x KiB.
  unsigned long whole = (unsigned long)(v / div), tenths = (unsigned long)((v % div) * 10 / div);
  snprintf(out, n, "%lu.%lu %s", whole, tenths, unit);
}

// --- the AR8216 family ---------------------------------------------------------

bool chip_is(const ar8xxx_switch *priv, u8 ver) { return priv->chip_ver == ver; }

u32 ar8216_read_port_status(ar8xxx_switch *priv, int port) { return ar8xxx_read(priv, port_status_reg(port)); }

// Brings a port to a neutral state before ar8216_setup_port fills in its VLAN fields. The CPU port
// gets a fixed status word that differs on the AR8316; the other ports share one value.
void ar8216_init_port(ar8xxx_switch *priv, int port) {
  ar8xxx_write(priv, port_ctrl_reg(port), 0x4004);
  ar8xxx_write(priv, port_vlan_reg(port), 0);
  if (port == AR8216_PORT_CPU)
    ar8xxx_write(priv, port_status_reg(port), chip_is(priv, AR8XXX_VER_AR8316) ? 0x17e : 0x14d);
  else
    ar8xxx_write(priv, port_status_reg(port), 0x200);
}

// Writes the port's tagging mode, default VLAN and member mask. members is the bit mask of ports
// this one may forward to, as computed by ar8xxx_sw_hw_apply.
void ar8216_setup_port(ar8xxx_switch *priv, int port, u32 members) {
  u32 egress, ingress, pvid;
  if (priv->vlan) {
    // pvid[] holds an index into the VLAN table, not a VLAN ID, so it is translated through
    // vlan_id[] first.
    pvid = priv->vlan_id[priv->pvid[port]];
    egress = (priv->vlan_tagged & (1u << port)) ? 2 : 1;
    ingress = 3;
  } else {
    // With VLANs off each port uses its own number as default VLAN, and the member mask alone
    // decides where frames may go.
    pvid = (u32)port;
    egress = 0;
    ingress = 0;
  }
  // The two-byte header is switched on for the AR8216's CPU port in VLAN mode alone.
  // ar8216_mangle_tx and ar8216_mangle_rx test the same vlan flag, so both sides agree on whether
  // the header is present.
  u32 header = (chip_is(priv, AR8XXX_VER_AR8216) && priv->vlan && port == AR8216_PORT_CPU) ? 0x800 : 0;
  (void)ar8xxx_rmw(priv, port_ctrl_reg(port), 0x6b87, egress << 8 | 0x4004 | header);
  // The AR8236 splits these fields over two registers, the others pack them into one. Packed
  // example: default VLAN 1, members 0x01, ingress 3 gives 0xc0010001. With VLANs off the same
  // port would get 0x00010001.
  if (chip_is(priv, AR8XXX_VER_AR8236)) {
    (void)ar8xxx_rmw(priv, port_vlan_reg(port), 0x0fff0000, pvid << 16);
    (void)ar8xxx_rmw(priv, port_vlan2_reg(port), 0xc07f0000, ingress << 30 | members << 16);
  } else {
    (void)ar8xxx_rmw(priv, port_vlan_reg(port), 0xc1ff0fff, pvid | members << 16 | ingress << 30);
  }
}

// Chip-wide defaults, written by ar8xxx_sw_reset_switch after the ports are initialised. The last
// branch is the AR8316. The global control field is 11 bits wide on the AR8216 and 14 on the other
// two, so 9028 would not fit the first mask.
void ar8216_init_globals(ar8xxx_switch *priv) {
  if (chip_is(priv, AR8XXX_VER_AR8216)) {
    ar8xxx_write(priv, AR8216_REG_TAG_PRIORITY, 0xc000050e);
    (void)ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, 0x7ff, 1528);
  } else if (chip_is(priv, AR8XXX_VER_AR8236)) {
    (void)ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, 0x3fff, 9028);
    ar8xxx_reg_set(priv, AR8216_REG_ATU_CTRL, 0x100000);
    ar8xxx_reg_set(priv, AR8216_REG_FLOOD_MASK, 0x6000000);
    (void)ar8xxx_rmw(priv, AR8216_REG_MIB_FUNC, 0x47000000, 0x40000000);
  } else {
    ar8xxx_write(priv, AR8216_REG_TAG_PRIORITY, 0xc000050e);
    ar8xxx_write(priv, AR8216_REG_FLOOD_MASK, 0x3f003f);
    (void)ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, 0x3fff, 9028);
    (void)ar8xxx_rmw(priv, AR8216_REG_MIB_FUNC, 0x47000000, 0x40000000);
  }
}

// Runs one VLAN table operation. If the previous one does not finish in time the request is
// dropped, with the log line from ar8216_wait_bit as the only sign.
void ar8216_vtu_op(ar8xxx_switch *priv, u32 op, u32 val) {
  if (ar8216_wait_bit(priv, AR8216_REG_VTU, AR8216_VTU_ACTIVE, 0)) return;
  // The data word must be in place before the command starts the load. Loading VLAN 5 with ports
  // 0x03 writes 0x803 here and then 0x5000a to the command register; the mask with 7 is needed
  // because op also carries the VLAN ID in its upper half.
  if ((op & 7) == AR8216_VTU_OP_LOAD) ar8xxx_write(priv, AR8216_REG_VTU_DATA, (val & 0x3ff) | 0x800);
  ar8xxx_write(priv, AR8216_REG_VTU, op | AR8216_VTU_ACTIVE);
}

void ar8216_vtu_flush(ar8xxx_switch *priv) { ar8216_vtu_op(priv, AR8216_VTU_OP_FLUSH, 0); }

void ar8216_vtu_load_vlan(ar8xxx_switch *priv, u32 vid, u32 port_mask) {
  ar8216_vtu_op(priv, AR8216_VTU_OP_LOAD | vid << AR8216_VTU_VID_S, port_mask);
}

// Waits for the previous address table operation, then starts the flush and returns without
// waiting for its end. The next operation does that wait. A timeout is returned and nothing is
// written.
int ar8216_atu_flush(ar8xxx_switch *priv) {
  int ret = ar8216_wait_bit(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE, 0);
  if (!ret) ar8xxx_write(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_OP_FLUSH);
  return ret;
}

int ar8216_atu_flush_port(ar8xxx_switch *priv, int port) {
  int ret = ar8216_wait_bit(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE, 0);
  // The port number goes into bits 8 and up, so flushing port 3 writes 0x30d.
  if (!ret) ar8xxx_write(priv, AR8216_REG_ATU_FUNC0, (u32)port << 8 | AR8216_ATU_OP_FLUSH_PORT);
  return ret;
}

// Rebuilds mirroring from the record. It first turns everything off, so that a former source port
// does not keep its mirror bits when the source changes. The caller holds reg_mutex.
void ar8216_set_mirror_regs(ar8xxx_switch *priv) {
  (void)ar8xxx_rmw(priv, AR8216_GLOBAL_CPUPORT, 0xf0, 0xf0);
  for (int p = 0; p < 6; p++) ar8xxx_reg_clear(priv, port_ctrl_reg(p), 3u << 16);
  // A port number out of range, or the same port for both roles, leaves mirroring off. That covers
  // the state after a reset, where both are 0.
  if (priv->source_port >= 6 || priv->monitor_port >= 6 || priv->source_port == priv->monitor_port) return;
  (void)ar8xxx_rmw(priv, AR8216_GLOBAL_CPUPORT, 0xf0, (u32)priv->monitor_port << 4);
  if (priv->mirror_rx) ar8xxx_reg_set(priv, port_ctrl_reg(priv->source_port), 1u << 17);
  if (priv->mirror_tx) ar8xxx_reg_set(priv, port_ctrl_reg(priv->source_port), 1u << 16);
}

// Direct 32-bit accesses: the walk's start selected page 0.
u32 direct_read(ar8xxx_switch *priv, u32 reg) {
  // The page part is computed and left unused, so these helpers suit page 0 registers alone. The
  // address table registers 0x50 to 0x58 qualify: they split to page 0 and r2 1. The caller holds
  // mdio_lock for the whole walk.
  u16 r1, r2, page;
  split_addr(reg, &r1, &r2, &page);
  return mii_read32(priv, 0x10 | r2, r1);
}
void direct_write(ar8xxx_switch *priv, u32 reg, u32 v) {
  u16 r1, r2, page;
  split_addr(reg, &r1, &r2, &page);
  mii_write32(priv, 0x10 | r2, r1, v);
}

int direct_wait(ar8xxx_switch *priv, u32 reg, u32 mask) {
  // Up to 20 polls with 10 microseconds between them. It cannot use ar8216_wait_bit, which takes
  // the bus lock that the walk already holds.
  for (int i = 0; i < 20; i++) {
    if (!(direct_read(priv, reg) & mask)) return 0;
    udelay(10);
  }
  return -ETIMEDOUT;
}

// Steps through the hardware address table: INITIALIZE once, then GET_NEXT until the status comes
// back 0. The position is kept in the chip's own registers, so nothing else may touch them between
// calls; ar8xxx_sw_get_arl_table ensures this by holding both reg_mutex and the bus lock.
void ar8216_get_arl_entry(ar8xxx_switch *priv, arl_entry *a, u32 *status, arl_op op) {
  if (op == AR8XXX_ARL_INITIALIZE) {
    page_select(priv, 0);
    if (direct_wait(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE))
      pr_err("ar8216: timeout waiting for atu to become ready\n");
    // The value lacks the ACTIVE bit, so it only prepares the walk. The first GET_NEXT sets the
    // bit and starts the first lookup.
    direct_write(priv, AR8216_REG_ATU_FUNC0, 6);
    direct_write(priv, AR8216_REG_ATU_FUNC1, 0);
    direct_write(priv, AR8216_REG_ATU_FUNC2, 0);
    *status = 0;
    return;
  }
  // Setting ACTIVE on top of the current contents repeats the prepared operation from where the
  // last one stopped.
  direct_write(priv, AR8216_REG_ATU_FUNC0, direct_read(priv, AR8216_REG_ATU_FUNC0) | AR8216_ATU_ACTIVE);
  (void)direct_wait(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE);
  u32 w0 = direct_read(priv, AR8216_REG_ATU_FUNC0), w1 = direct_read(priv, AR8216_REG_ATU_FUNC1),
      w2 = direct_read(priv, AR8216_REG_ATU_FUNC2);
  (void)w0;
  *status = (w2 >> 16) & 0xf;
  if (!*status) return;
  a->port = 0;
  // The entry carries a port mask and the lowest set bit wins: w2 = 0x000f0006 means status 0xf
  // and port 1. With no bit set in range the port stays 0.
  for (int p = 0; p < priv->dev.ports; p++)
    if (w2 & (1u << p)) {
      a->port = (u8)p;
      break;
    }
  a->mac[0] = (u8)(w1 >> 24), a->mac[1] = (u8)(w1 >> 16), a->mac[2] = (u8)(w1 >> 8), a->mac[3] = (u8)w1;
  a->mac[4] = (u8)(w0 >> 24), a->mac[5] = (u8)(w0 >> 16);
}


int ar8216_hw_init(ar8xxx_switch *priv) {
  // Configuration can run again for the same switch; the flag keeps later runs from resetting the
  // PHYs and dropping links.
  if (priv->initialized) return 0;
  ar8xxx_phy_init(priv);
  priv->initialized = true;
  return 0;
}

// Picks the mode word from the MAC interface and the use of port 4, and touches the chip only if
// it holds something else. priv->phy must be set before the call. An unsupported interface gives
// -EINVAL with nothing written.
int ar8316_hw_init(ar8xxx_switch *priv) {
  u32 val = ar8xxx_read(priv, AR8316_REG_POSTRIP), newval;
  phy_device *phy = priv->phy;
  if (phy->interface == PHY_INTERFACE_MODE_RGMII) {
    if (priv->port4_phy) {
      newval = 0x81461bea;
      pr_info("ar8316: Using port 4 as PHY\n");
    } else {
      newval = 0x01261be2;
      pr_info("ar8316: Using port 4 as switch port\n");
    }
  } else if (phy->interface == PHY_INTERFACE_MODE_GMII) {
    newval = 0x010e5b71;
  } else {
    pr_err("ar8316: unsupported mii mode: %d.\n", phy->interface);
    return -EINVAL;
  }
  // A chip that already holds the wanted word skips the one-second wait and the PHY reset. When
  // PHY 4 is configured later on RGMII the wanted word changes, so the sequence runs again.
  if (val != newval) {
    ar8xxx_write(priv, AR8316_REG_POSTRIP, newval);
    if (priv->port4_phy && phy->interface == PHY_INTERFACE_MODE_RGMII) {
      ar8xxx_phy_dbg_write(priv, 4, 0x12, 0x480c);
      ar8xxx_phy_dbg_write(priv, 4, 0x00, 0x824e);
      ar8xxx_phy_dbg_write(priv, 4, 0x05, 0x3d47);
      msleep(1000);
    }
    ar8xxx_phy_init(priv);
  }
  priv->initialized = true;
  return 0;
}

// --- the shared attribute handlers ------------------------------------------------

}  // namespace

// Polls until the masked bits equal val, so it can wait for bits to set as well as to clear. It
// reads 21 times with 10 microseconds between, logs the last value on failure and returns
// -ETIMEDOUT. The caller must not hold mdio_lock.
int ar8216_wait_bit(ar8xxx_switch *priv, int reg, u32 mask, u32 val) {
  u32 t = 0;
  for (int i = 0; i < 21; i++) {
    t = ar8xxx_read(priv, (u32)reg);
    if ((t & mask) == val) return 0;
    udelay(10);
  }
  pr_err("ar8216: timeout on reg %08x: %08x & %08x != %08x\n", (unsigned)reg, t, mask, val);
  return -ETIMEDOUT;
}

// One lock hold covers the page selection and both 16-bit halves, so no other bus user can switch
// the page in between.
u32 ar8xxx_read(ar8xxx_switch *priv, u32 reg) {
  mutex_guard g(&priv->mii_bus->mdio_lock);
  return read_locked(priv, reg);
}

void ar8xxx_write(ar8xxx_switch *priv, u32 reg, u32 val) {
  mutex_guard g(&priv->mii_bus->mdio_lock);
  write_locked(priv, reg, val);
}

// Read and write happen under a single lock hold, so concurrent updates of other fields in the
// register are not lost. Bits of val outside mask are ORed in as well. Returns the value written.
u32 ar8xxx_rmw(ar8xxx_switch *priv, u32 reg, u32 mask, u32 val) {
  mutex_guard g(&priv->mii_bus->mdio_lock);
  u32 v = (read_locked(priv, reg) & ~mask) | val;
  write_locked(priv, reg, v);
  return v;
}

// Debug registers are reached indirectly: 0x1d takes the address, 0x1e the data. Both writes share
// the lock so another access cannot change the address in between.
void ar8xxx_phy_dbg_write(ar8xxx_switch *priv, int phy_addr, u16 dbg_addr, u16 dbg_data) {
  mii_bus *bus = priv->mii_bus;
  mutex_guard g(&bus->mdio_lock);
  (void)bus->write(bus, phy_addr, 0x1d, dbg_addr);
  (void)bus->write(bus, phy_addr, 0x1e, dbg_data);
}

// Standard indirect MMD access through registers 13 and 14: select the device, give the register
// number, switch to data mode with 0x4000, then transfer the data. The four cycles depend on each
// other and stay under one lock.
void ar8xxx_phy_mmd_write(ar8xxx_switch *priv, int phy_addr, u16 addr, u16 reg, u16 data) {
  mii_bus *bus = priv->mii_bus;
  mutex_guard g(&bus->mdio_lock);
  (void)bus->write(bus, phy_addr, 0x0d, addr);
  (void)bus->write(bus, phy_addr, 0x0e, reg);
  (void)bus->write(bus, phy_addr, 0x0d, (u16)(addr | 0x4000));
  (void)bus->write(bus, phy_addr, 0x0e, data);
}

u16 ar8xxx_phy_mmd_read(ar8xxx_switch *priv, int phy_addr, u16 addr, u16 reg) {
  mii_bus *bus = priv->mii_bus;
  mutex_guard g(&bus->mdio_lock);
  (void)bus->write(bus, phy_addr, 0x0d, addr);
  (void)bus->write(bus, phy_addr, 0x0e, reg);
  (void)bus->write(bus, phy_addr, 0x0d, (u16)(addr | 0x4000));
  return (u16)bus->read(bus, phy_addr, 0x0e);
}

// Sets up and resets the PHYs at addresses 0 to 4, then waits for them together. The advertisement
// registers are written before the reset, which also enables autonegotiation, so that the first
// negotiation uses them. It sleeps for at least 20 ms.
void ar8xxx_phy_init(ar8xxx_switch *priv) {
  mii_bus *bus = priv->mii_bus;
  for (int i = 0; i < 5; i++) {
    if (priv->chip->phy_fixup) priv->chip->phy_fixup(priv, i);
    (void)mdiobus_write(bus, i, MII_ADVERTISE, 0x0de0);
    if (priv->chip->caps & AR8XXX_CAP_GIGE) (void)mdiobus_write(bus, i, MII_CTRL1000, 0x0200);
    (void)mdiobus_write(bus, i, MII_BMCR, 0x9000);
  }
  // Waits up to about 600 ms for the self-clearing reset bit to drop in all five PHYs. A read
  // error ends the wait at once, and running out of tries is not reported.
  for (int tries = 0; tries < 30; tries++) {
    msleep(20);
    bool busy = false;
    for (int i = 0; i < 5; i++) {
      int v = mdiobus_read(bus, i, MII_BMCR);
      if (v < 0) return;
      if (v & BMCR_RESET) busy = true;
    }
    if (!busy) {
      // A short extra pause after the last reset bit has cleared, before the PHYs are used.
      usleep_range(1000, 2000);
      return;
    }
  }
}

// Changes the record only; the chip follows when ar8xxx_sw_hw_apply runs. The same holds for the
// VLAN ID, default VLAN and port list setters below.
int ar8xxx_sw_set_vlan(switch_dev *dev, const switch_attr *, switch_value *val) {
  swdev_to_ar8xxx(dev)->vlan = val->value.i != 0;
  return 0;
}
int ar8xxx_sw_get_vlan(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = swdev_to_ar8xxx(dev)->vlan;
  return 0;
}

// port_vlan is a slot in the VLAN table and the value is the ID used on the wire, so slot 3 may
// carry VLAN 100. The upper limit comes from the attribute table, 4094.
int ar8xxx_sw_set_vid(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= AR8X16_MAX_VLANS || val->value.i > (u32)attr->max) return -EINVAL;
  priv->vlan_id[val->port_vlan] = (u16)val->value.i;
  return 0;
}
int ar8xxx_sw_get_vid(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = swdev_to_ar8xxx(dev)->vlan_id[val->port_vlan];
  return 0;
}

int ar8xxx_sw_get_pvid(switch_dev *dev, int port, int *vlan) {
  if (port < 0 || port >= AR8X16_MAX_PORTS) return -EINVAL;
  *vlan = swdev_to_ar8xxx(dev)->pvid[port];
  return 0;
}
// Stores a slot number, not a VLAN ID, which is why it is checked against the number of slots.
int ar8xxx_sw_set_pvid(switch_dev *dev, int port, int vlan) {
  if (port < 0 || port >= AR8X16_MAX_PORTS || vlan < 0 || vlan >= dev->vlans) return -EINVAL;
  swdev_to_ar8xxx(dev)->pvid[port] = (u16)vlan;
  return 0;
}

// Expands the slot's port mask into a list. Tagging is kept per port and not per VLAN, so a tagged
// port is reported as tagged in each VLAN it belongs to.
int ar8xxx_sw_get_ports(switch_dev *dev, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= AR8X16_MAX_VLANS) return -EINVAL;
  u8 ports = priv->vlan_table[val->port_vlan];
  val->len = 0;
  for (int i = 0; i < dev->ports; i++) {
    if (!(ports & (1u << i))) continue;
    switch_port_entry *p = &val->value.ports[val->len++];
    p->id = (u32)i;
    p->flags = (priv->vlan_tagged & (1u << i)) ? SWITCH_PORT_FLAG_TAGGED_BIT : 0;
  }
  return 0;
}

// Replaces the member list of one slot; ports absent from the new list drop out because the mask
// is cleared first. An empty list leaves the slot empty, and ar8xxx_sw_hw_apply then skips it.
int ar8xxx_sw_set_ports(switch_dev *dev, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  u8 *vt = &priv->vlan_table[val->port_vlan];
  *vt = 0;
  for (u32 i = 0; i < val->len; i++) {
    const switch_port_entry *p = &val->value.ports[i];
    u8 bit = (u8)(1u << p->id);
    if (p->flags & SWITCH_PORT_FLAG_TAGGED_BIT) {
      priv->vlan_tagged |= bit;
    } else {
      // An untagged port can belong to one VLAN only: it becomes the port's default and the port
      // leaves the other slots. Moving port 2 from slot 1 to slot 3 sets pvid[2] to 3 and clears
      // bit 0x04 in vlan_table[1].
      priv->vlan_tagged &= (u8)~bit;
      priv->pvid[p->id] = (u16)val->port_vlan;
      for (int j = 0; j < AR8X16_MAX_VLANS; j++)
        if ((u32)j != val->port_vlan) priv->vlan_table[j] &= (u8)~bit;
    }
    *vt |= bit;
  }
  return 0;
}

// Writes the recorded configuration to the chip: VLAN table first, then each port, mirroring and
// the ageing time. It takes reg_mutex itself, so callers must not hold it.
int ar8xxx_sw_hw_apply(switch_dev *dev) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  const ar8xxx_chip *chip = priv->chip;
  u8 portmask[AR8X16_MAX_PORTS] = {};
  mutex_guard g(&priv->reg_mutex);
  chip->vtu_flush(priv);
  if (!priv->init) {
    for (int j = 0; j < AR8X16_MAX_VLANS; j++) {
      u8 vp = priv->vlan_table[j];
      if (!vp) continue;
      // A port may reach the other members of each VLAN it shares, but not itself. One VLAN with
      // ports 0, 1 and 2 (0x07) gives masks 0x06, 0x05 and 0x03; several VLANs add up.
      for (int i = 0; i < dev->ports; i++)
        if (vp & (1u << i)) portmask[i] |= (u8)(vp & ~(1u << i));
      chip->vtu_load_vlan(priv, priv->vlan_id[j], vp);
    }
  } else {
    // During start_switch there is no VLAN setup yet, so the ports can talk to the CPU port but
    // not to one another. With six ports the CPU port gets 0x3e and each other port 0x01.
    for (int i = 0; i < dev->ports; i++) {
      if (i == AR8216_PORT_CPU) continue;
      portmask[i] = 1u << AR8216_PORT_CPU;
      portmask[AR8216_PORT_CPU] |= (u8)(1u << i);
    }
  }
  for (int i = 0; i < dev->ports; i++) chip->setup_port(priv, i, portmask[i]);
  chip->set_mirror_regs(priv);
  // The register counts in units of 7 seconds, rounded to the nearest: the default 300 gives 303 /
  // 7 = 43. Only the low 16 bits change, which keeps the bit ar8216_init_globals sets in this
  // register on the AR8236.
  if (chip->reg_arl_ctrl) (void)ar8xxx_rmw(priv, chip->reg_arl_ctrl, 0xffff, (u32)(priv->arl_age_time + 3) / 7);
  return 0;
}

// Returns the record and the chip to defaults: VLANs off, slot numbers equal to VLAN IDs, no
// members, no mirroring.
int ar8xxx_sw_reset_switch(switch_dev *dev) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  const ar8xxx_chip *chip = priv->chip;
  {
    mutex_guard g(&priv->reg_mutex);
    priv->vlan = 0;
    memset(priv->vlan_table, 0, sizeof priv->vlan_table);
    priv->vlan_tagged = 0;
    memset(priv->pvid, 0, sizeof priv->pvid);
    priv->mirror_rx = priv->mirror_tx = 0;
    priv->source_port = priv->monitor_port = 0;
    for (int i = 0; i < AR8X16_MAX_VLANS; i++) priv->vlan_id[i] = (u16)i;
    for (int i = 0; i < dev->ports; i++) chip->init_port(priv, i);
    priv->arl_age_time = 300;
    chip->init_globals(priv);
  }
  // Called after the lock scope has ended, because the apply step takes reg_mutex again.
  return chip->sw_hw_apply(dev);
}

int ar8xxx_sw_set_reset_mibs(switch_dev *dev, const switch_attr *, switch_value *) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (!has_mibs(priv)) return -EOPNOTSUPP;
  // Holding mib_lock over both steps keeps the poll from adding old hardware counts to the freshly
  // cleared totals.
  mutex_guard g(&priv->mib_lock);
  memset(priv->mib_stats, 0, sizeof(u64) * priv->chip->num_mibs * (size_t)dev->ports);
  return mib_op(priv, AR8XXX_MIB_FUNC_FLUSH);
}

int ar8xxx_sw_set_port_reset_mib(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (!has_mibs(priv)) return -EOPNOTSUPP;
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  mutex_guard g(&priv->mib_lock);
  int ret = mib_op(priv, AR8XXX_MIB_FUNC_CAPTURE);
  if (ret) return ret;
  // The capture and the discarding read use up what the hardware had counted so far, so the next
  // poll does not bring those counts back.
  mib_fetch_port_stat(priv, (int)val->port_vlan, true);
  return 0;
}

// Takes a fresh capture, adds it to the totals and prints them. The text lives in priv->buf, so
// the next query overwrites it.
int ar8xxx_sw_get_port_mib(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  const ar8xxx_chip *chip = priv->chip;
  if (!has_mibs(priv)) return -EOPNOTSUPP;
  int port = (int)val->port_vlan;
  if (port >= dev->ports) return -EINVAL;
  mutex_guard g(&priv->mib_lock);
  int ret = mib_op(priv, AR8XXX_MIB_FUNC_CAPTURE);
  if (ret) return ret;
  mib_fetch_port_stat(priv, port, false);
  u64 *mib = &priv->mib_stats[port * chip->num_mibs];
  size_t len = 0, size = sizeof priv->buf;
  bool any = false;
  len += (size_t)snprintf(priv->buf + len, size - len, "MIB counters\n");
  // snprintf returns the length it would have needed, so len can pass size when the buffer fills.
  // Each further write checks len first, as size - len would otherwise wrap to a huge value.
  for (unsigned i = 0; i < chip->num_mibs && len < size; i++) {
    const char *name = chip->mib_decs[i].name;
    if (mib[i]) any = true;
    len += (size_t)snprintf(priv->buf + len, size - len, "%-12s: %llu", name, (unsigned long long)mib[i]);
    // Byte counters get a readable size from 1024 up, for example 1536 (1.5 KiB). They are
    // recognised by name, so renaming these table entries would drop the suffix.
    if ((!strcmp(name, "TxByte") || !strcmp(name, "RxGoodByte")) && mib[i] >= 1024) {
      char sz[32];
      format_size(sz, sizeof sz, mib[i]);
      if (len < size) len += (size_t)snprintf(priv->buf + len, size - len, " (%s)", sz);
    }
    if (len < size) len += (size_t)snprintf(priv->buf + len, size - len, "\n");
  }
  val->value.s = any ? priv->buf : "No MIB data";
  val->len = (u32)strlen(val->value.s);
  return 0;
}

// Collects the hardware address table and then prints it grouped by port. The walk is finished and
// both locks are released before the text is built.
int ar8xxx_sw_get_arl_table(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (!priv->chip->get_arl_entry) return -EOPNOTSUPP;
  int n = 0;
  {
    mutex_guard g(&priv->reg_mutex);
    // Held for the entire walk, because the entry reader relies on the page chosen at the start.
    // The readers it calls must therefore use the non-locking access helpers.
    mutex_guard b(&priv->mii_bus->mdio_lock);
    u32 status;
    arl_entry a;
    priv->chip->get_arl_entry(priv, &a, &status, AR8XXX_ARL_INITIALIZE);
    // The bound ends the walk even if the chip keeps returning entries without a zero status.
    for (int guard = 0; guard < 4096; guard++) {
      priv->chip->get_arl_entry(priv, &a, &status, AR8XXX_ARL_GET_NEXT);
      if (!status) break;
      bool dup = false;
      for (int j = 0; j < n; j++)
        if (priv->arl_table[j].port == a.port && !memcmp(priv->arl_table[j].mac, a.mac, 6)) dup = true;
      // An address already seen on the same port is skipped, so repeats do not use up the limited
      // record array. The same address on another port is kept.
      if (dup) continue;
      if (n < AR8XXX_NUM_ARL_RECORDS) priv->arl_table[n++] = a;
      if (n == AR8XXX_NUM_ARL_RECORDS) break;
    }
  }
  size_t len = 0, size = sizeof priv->arl_buf;
  len += (size_t)snprintf(priv->arl_buf, size, "address resolution table\n");
  if (n == AR8XXX_NUM_ARL_RECORDS)
    len += (size_t)snprintf(priv->arl_buf + len, size - len, "Too many entries found, displaying the first %d only!\n",
                            AR8XXX_NUM_ARL_RECORDS);
  for (int p = 0; p < dev->ports; p++)
    for (int j = 0; j < n && len < size; j++) {
      const arl_entry *a = &priv->arl_table[j];
      if (a->port != p) continue;
      len += (size_t)snprintf(priv->arl_buf + len, size - len, "Port %d: MAC %02x:%02x:%02x:%02x:%02x:%02x\n", p,
                              a->mac[0], a->mac[1], a->mac[2], a->mac[3], a->mac[4], a->mac[5]);
    }
  val->value.s = priv->arl_buf;
  val->len = (u32)strlen(priv->arl_buf);
  return 0;
}

int ar8xxx_sw_set_flush_arl_table(switch_dev *dev, const switch_attr *, switch_value *) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  mutex_guard g(&priv->reg_mutex);
  // A chip without this operation counts as success, not as an error.
  return priv->chip->atu_flush ? priv->chip->atu_flush(priv) : 0;
}

int ar8xxx_sw_set_flush_port_arl_table(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  mutex_guard g(&priv->reg_mutex);
  return priv->chip->atu_flush_port ? priv->chip->atu_flush_port(priv, (int)val->port_vlan) : 0;
}

namespace {

// Mirror settings take effect on each change, without waiting for an apply. While source and
// monitor are being set one after the other, a temporary clash simply leaves mirroring off.
void apply_mirror(ar8xxx_switch *priv) {
  mutex_guard g(&priv->reg_mutex);
  priv->chip->set_mirror_regs(priv);
}

}  // namespace

int ar8xxx_sw_set_mirror_rx_enable(switch_dev *dev, const switch_attr *, switch_value *val) {
  swdev_to_ar8xxx(dev)->mirror_rx = val->value.i != 0;
  apply_mirror(swdev_to_ar8xxx(dev));
  return 0;
}
int ar8xxx_sw_get_mirror_rx_enable(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = swdev_to_ar8xxx(dev)->mirror_rx;
  return 0;
}
int ar8xxx_sw_set_mirror_tx_enable(switch_dev *dev, const switch_attr *, switch_value *val) {
  swdev_to_ar8xxx(dev)->mirror_tx = val->value.i != 0;
  apply_mirror(swdev_to_ar8xxx(dev));
  return 0;
}
int ar8xxx_sw_get_mirror_tx_enable(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = swdev_to_ar8xxx(dev)->mirror_tx;
  return 0;
}
int ar8xxx_sw_set_mirror_monitor_port(switch_dev *dev, const switch_attr *, switch_value *val) {
  swdev_to_ar8xxx(dev)->monitor_port = (int)val->value.i;
  apply_mirror(swdev_to_ar8xxx(dev));
  return 0;
}
int ar8xxx_sw_get_mirror_monitor_port(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = (u32)swdev_to_ar8xxx(dev)->monitor_port;
  return 0;
}
int ar8xxx_sw_set_mirror_source_port(switch_dev *dev, const switch_attr *, switch_value *val) {
  swdev_to_ar8xxx(dev)->source_port = (int)val->value.i;
  apply_mirror(swdev_to_ar8xxx(dev));
  return 0;
}
int ar8xxx_sw_get_mirror_source_port(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = (u32)swdev_to_ar8xxx(dev)->source_port;
  return 0;
}

// Fills in the link state from one status read. If the link is down the remaining fields stay as
// the caller passed them, so callers should clear the structure first.
int ar8xxx_sw_get_port_link(switch_dev *dev, int port, switch_link_state *link) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (port < 0 || port >= dev->ports) return -EINVAL;
  u32 status = priv->chip->read_port_status(priv, port);
  link->aneg = (status & AR8216_PORT_STATUS_LINK_AUTO) != 0;
  if (link->aneg) {
    link->link = (status & AR8216_PORT_STATUS_LINK_UP) != 0;
  } else {
    // A port with forced settings counts as up, unless the get_port_link callback returns a clear
    // 0 or 1. Other return values are ignored.
    link->link = 1;
    if (priv->get_port_link) {
      int l = priv->get_port_link((unsigned)port);
      if (l == 0 || l == 1) link->link = (u8)l;
    }
  }
  if (!link->link) return 0;
  link->duplex = (status & AR8216_PORT_STATUS_DUPLEX) != 0;
  link->tx_flow = (status & AR8216_PORT_STATUS_TXFLOW) != 0;
  link->rx_flow = (status & AR8216_PORT_STATUS_RXFLOW) != 0;
  // Energy saving state is asked for on autonegotiated full-duplex links, and only where the chip
  // has the operation; the three chips in this driver's own tables leave it null.
  if (link->aneg && link->duplex && priv->chip->read_port_eee_status)
    link->eee = priv->chip->read_port_eee_status(priv, port);
  switch (status & AR8216_PORT_STATUS_SPEED) {
    case 0: link->speed = SPEED_10; break;
    case 1: link->speed = SPEED_100; break;
    case 2: link->speed = SPEED_1000; break;
    default: link->speed = 0; break;
  }
  return 0;
}

// Counter layout of the AR8236 and AR8316: width in 32-bit words, register offset, printed name. A
// width of 2 takes two registers, so RxGoodByte at 0x3c is followed by 0x44. The entry count must
// match num_mibs in the chip tables, which sizes the totals.
constinit const ar8xxx_mib_desc ar8236_mibs[39] = {
    {1, 0x00, "RxBroad"},     {1, 0x04, "RxPause"},     {1, 0x08, "RxMulti"},     {1, 0x0c, "RxFcsErr"},
    {1, 0x10, "RxAlignErr"},  {1, 0x14, "RxRunt"},      {1, 0x18, "RxFragment"},  {1, 0x1c, "Rx64Byte"},
    {1, 0x20, "Rx128Byte"},   {1, 0x24, "Rx256Byte"},   {1, 0x28, "Rx512Byte"},   {1, 0x2c, "Rx1024Byte"},
    {1, 0x30, "Rx1518Byte"},  {1, 0x34, "RxMaxByte"},   {1, 0x38, "RxTooLong"},   {2, 0x3c, "RxGoodByte"},
    {2, 0x44, "RxBadByte"},   {1, 0x4c, "RxOverFlow"},  {1, 0x50, "Filtered"},    {1, 0x54, "TxBroad"},
    {1, 0x58, "TxPause"},     {1, 0x5c, "TxMulti"},     {1, 0x60, "TxUnderRun"},  {1, 0x64, "Tx64Byte"},
    {1, 0x68, "Tx128Byte"},   {1, 0x6c, "Tx256Byte"},   {1, 0x70, "Tx512Byte"},   {1, 0x74, "Tx1024Byte"},
    {1, 0x78, "Tx1518Byte"},  {1, 0x7c, "TxMaxByte"},   {1, 0x80, "TxOverSize"},  {2, 0x84, "TxByte"},
    {1, 0x8c, "TxCollision"}, {1, 0x90, "TxAbortCol"},  {1, 0x94, "TxMultiCol"},  {1, 0x98, "TxSingleCol"},
    {1, 0x9c, "TxExcDefer"},  {1, 0xa0, "TxDefer"},     {1, 0xa4, "TxLateCol"},
};

namespace {

// The AR8216 has no separate 1518-byte buckets, so it has two counters fewer and later offsets
// shift: RxGoodByte is at 0x38 and not 0x3c, TxByte at 0x7c and not 0x84. The last counter ends
// exactly at the 0xa0 port stride.
constinit const ar8xxx_mib_desc ar8216_mibs[37] = {
    {1, 0x00, "RxBroad"},     {1, 0x04, "RxPause"},     {1, 0x08, "RxMulti"},     {1, 0x0c, "RxFcsErr"},
    {1, 0x10, "RxAlignErr"},  {1, 0x14, "RxRunt"},      {1, 0x18, "RxFragment"},  {1, 0x1c, "Rx64Byte"},
    {1, 0x20, "Rx128Byte"},   {1, 0x24, "Rx256Byte"},   {1, 0x28, "Rx512Byte"},   {1, 0x2c, "Rx1024Byte"},
    {1, 0x30, "RxMaxByte"},   {1, 0x34, "RxTooLong"},   {2, 0x38, "RxGoodByte"},  {2, 0x40, "RxBadByte"},
    {1, 0x48, "RxOverFlow"},  {1, 0x4c, "Filtered"},    {1, 0x50, "TxBroad"},     {1, 0x54, "TxPause"},
    {1, 0x58, "TxMulti"},     {1, 0x5c, "TxUnderRun"},  {1, 0x60, "Tx64Byte"},    {1, 0x64, "Tx128Byte"},
    {1, 0x68, "Tx256Byte"},   {1, 0x6c, "Tx512Byte"},   {1, 0x70, "Tx1024Byte"},  {1, 0x74, "TxMaxByte"},
    {1, 0x78, "TxOverSize"},  {2, 0x7c, "TxByte"},      {1, 0x84, "TxCollision"}, {1, 0x88, "TxAbortCol"},
    {1, 0x8c, "TxMultiCol"},  {1, 0x90, "TxSingleCol"}, {1, 0x94, "TxExcDefer"},  {1, 0x98, "TxDefer"},
    {1, 0x9c, "TxLateCol"},
};

// The last number is the largest accepted value. The mirror ports stop at 5, in line with the
// six-port check in ar8216_set_mirror_regs. A null handler makes an attribute read-only or
// write-only.
constinit const switch_attr ar8xxx_sw_attr_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", ar8xxx_sw_set_vlan, ar8xxx_sw_get_vlan, 0, 0, 1},
    {0, SWITCH_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", ar8xxx_sw_set_reset_mibs, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "enable_mirror_rx", "Enable mirroring of RX packets", ar8xxx_sw_set_mirror_rx_enable,
     ar8xxx_sw_get_mirror_rx_enable, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "enable_mirror_tx", "Enable mirroring of TX packets", ar8xxx_sw_set_mirror_tx_enable,
     ar8xxx_sw_get_mirror_tx_enable, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "mirror_monitor_port", "Mirror monitor port", ar8xxx_sw_set_mirror_monitor_port,
     ar8xxx_sw_get_mirror_monitor_port, 0, 0, 5},
    {0, SWITCH_TYPE_INT, "mirror_source_port", "Mirror source port", ar8xxx_sw_set_mirror_source_port,
     ar8xxx_sw_get_mirror_source_port, 0, 0, 5},
    {0, SWITCH_TYPE_STRING, "arl_table", "Get ARL table", nullptr, ar8xxx_sw_get_arl_table, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush ARL table", ar8xxx_sw_set_flush_arl_table, nullptr, 0, 0, 0},
};
constinit const switch_attr ar8xxx_sw_attr_port[] = {
    {0, SWITCH_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", ar8xxx_sw_set_port_reset_mib, nullptr, 0,
     0, 0},
    {0, SWITCH_TYPE_STRING, "mib", "Get port's MIB counters", nullptr, ar8xxx_sw_get_port_mib, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush port's ARL table entries", ar8xxx_sw_set_flush_port_arl_table,
     nullptr, 0, 0, 0},
};
constinit const switch_attr ar8xxx_sw_attr_vlan[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4094)", ar8xxx_sw_set_vid, ar8xxx_sw_get_vid, 0, 0, 4094},
};

// The VLAN and default-VLAN handlers only update the record; apply_config is the step that carries
// their changes to the chip.
constinit const switch_dev_ops ar8xxx_sw_ops = {
    .attr_global = {ARRAY_SIZE(ar8xxx_sw_attr_globals), ar8xxx_sw_attr_globals},
    .attr_port = {ARRAY_SIZE(ar8xxx_sw_attr_port), ar8xxx_sw_attr_port},
    .attr_vlan = {ARRAY_SIZE(ar8xxx_sw_attr_vlan), ar8xxx_sw_attr_vlan},
    .get_vlan_ports = ar8xxx_sw_get_ports,
    .set_vlan_ports = ar8xxx_sw_set_ports,
    .get_port_pvid = ar8xxx_sw_get_pvid,
    .set_port_pvid = ar8xxx_sw_set_pvid,
    .apply_config = ar8xxx_sw_hw_apply,
    .reset_switch = ar8xxx_sw_reset_switch,
    .get_port_link = ar8xxx_sw_get_port_link,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

// Operations shared by the three chip tables below; the functions themselves branch on the chip
// version where they differ. C++ requires designated initialisers in declaration order, so the
// macro must stay between swops and mib_decs.
#define AR8216_FAMILY_OPS                                                                             \
  .init_globals = ar8216_init_globals, .init_port = ar8216_init_port, .setup_port = ar8216_setup_port, \
  .read_port_status = ar8216_read_port_status, .read_port_eee_status = nullptr,                       \
  .atu_flush = ar8216_atu_flush, .atu_flush_port = ar8216_atu_flush_port,                             \
  .vtu_flush = ar8216_vtu_flush, .vtu_load_vlan = ar8216_vtu_load_vlan, .phy_fixup = nullptr,         \
  .set_mirror_regs = ar8216_set_mirror_regs, .get_arl_entry = ar8216_get_arl_entry,                   \
  .sw_hw_apply = ar8xxx_sw_hw_apply

// config_at_probe is 0 in these three tables, so the switch is started from ar8xxx_config_phy,
// once the interface mode is known, and not while binding.
constinit const ar8xxx_chip ar8216_chip = {
    .caps = AR8XXX_CAP_MIB_COUNTERS, .config_at_probe = 0, .mii_lo_first = 0,
    .reg_port_stats_start = 0x19000, .reg_port_stats_length = 0xa0, .reg_arl_ctrl = AR8216_REG_ATU_CTRL,
    .hw_init = ar8216_hw_init, .cleanup = nullptr, .name = "Atheros AR8216", .vlans = 16, .ports = 6,
    .swops = &ar8xxx_sw_ops, AR8216_FAMILY_OPS, .mib_decs = ar8216_mibs, .num_mibs = 37, .mib_func = 0x80,
};
constinit const ar8xxx_chip ar8236_chip = {
    .caps = AR8XXX_CAP_MIB_COUNTERS, .config_at_probe = 0, .mii_lo_first = 0,
    .reg_port_stats_start = 0x20000, .reg_port_stats_length = 0x100, .reg_arl_ctrl = AR8216_REG_ATU_CTRL,
    .hw_init = ar8216_hw_init, .cleanup = nullptr, .name = "Atheros AR8236", .vlans = 16, .ports = 6,
    .swops = &ar8xxx_sw_ops, AR8216_FAMILY_OPS, .mib_decs = ar8236_mibs, .num_mibs = 39, .mib_func = 0x80,
};
constinit const ar8xxx_chip ar8316_chip = {
    .caps = AR8XXX_CAP_GIGE | AR8XXX_CAP_MIB_COUNTERS, .config_at_probe = 0, .mii_lo_first = 0,
    .reg_port_stats_start = 0x20000, .reg_port_stats_length = 0x100, .reg_arl_ctrl = AR8216_REG_ATU_CTRL,
    .hw_init = ar8316_hw_init, .cleanup = nullptr, .name = "Atheros AR8316", .vlans = AR8X16_MAX_VLANS, .ports = 6,
    .swops = &ar8xxx_sw_ops, AR8216_FAMILY_OPS, .mib_decs = ar8236_mibs, .num_mibs = 39, .mib_func = 0x80,
};

}  // namespace

// --- the AR8216's two-byte header on the CPU port ------------------------------------

skbuff *ar8216_mangle_tx(net_device *dev, skbuff *skb) {
  // Transmit hook for the AR8216: puts the two-byte header in front of the frame while VLAN mode
  // is on. A null return means the frame has been freed here, so the caller must not touch it
  // again.
  auto *priv = (ar8xxx_switch *)dev->phy_priv;
  if (!priv) {
    kfree_skb(skb);
    return nullptr;
  }
  if (!priv->vlan) return skb;
  // The header needs two free bytes before the data. The expansion may move the buffer, so the
  // data pointer is taken only afterwards, and GFP_ATOMIC is used because transmit code may not
  // sleep.
  if (skb_headroom(skb) < 2 && pskb_expand_head(skb, 2, 0, GFP_ATOMIC)) {
    kfree_skb(skb);
    return nullptr;
  }
  u8 *buf = __skb_push(skb, 2);
  buf[0] = 0x10;
  buf[1] = 0x80;
  return skb;
}

skbuff *ar8216_mangle_rx(net_device *dev, skbuff *skb) {
  auto *priv = (ar8xxx_switch *)dev->phy_priv;
  // Without VLAN mode the chip adds no header, so nothing may be stripped. Frames with fewer than
  // two bytes in the linear part are passed on unchanged.
  if (!priv || !priv->vlan || skb->len - skb->data_len < 2) return skb;
  // The source port must be read before the header is pulled. The field can hold up to 7, hence
  // the range check before it is used as an index below.
  u8 port = skb->data[0] & 7;
  (void)__skb_pull(skb, 2);
  u8 *buf = skb->data;
  // A tagged frame from an untagged port carries its PVID's id.
  if (skb->len >= 16 && buf[12] == 0x81 && buf[13] == 0x00 && port < AR8X16_MAX_PORTS &&
      !(priv->vlan_tagged & (1u << port))) {
    // Only the 12-bit VLAN ID is replaced and the upper four bits of the tag stay. With VLAN 100,
    // tag bytes 0xa0 0x01 become 0xa0 0x64.
    u16 vid = priv->vlan_id[priv->pvid[port]];
    buf[14] = (u8)((buf[14] & 0xf0) | ((vid >> 8) & 0x0f));
    buf[15] = (u8)vid;
  }
  return skb;
}

namespace {

// --- the PHY driver ------------------------------------------------------------

const ar8xxx_chip *chip_of(u8 ver) {
  switch (ver) {
    case AR8XXX_VER_AR8216: return &ar8216_chip;
    case AR8XXX_VER_AR8236: return &ar8236_chip;
    case AR8XXX_VER_AR8316: return &ar8316_chip;
    case AR8XXX_VER_AR8327: return &ar8327_chip;
    case AR8XXX_VER_AR8337: return &ar8337_chip;
    default: return nullptr;
  }
}

// Identifies the chip and sets chip_ver, chip_rev and chip. All ones means that nothing answered,
// and ten further reads must agree with the first before the value is believed. An ID of 0x1234
// would split into version 0x12 and revision 0x34.
int id_chip(ar8xxx_switch *priv) {
  u32 val = ar8xxx_read(priv, AR8216_REG_CTRL);
  if (val == ~0u) return -ENODEV;
  u16 id = (u16)val;
  for (int i = 0; i < 10; i++) {
    val = ar8xxx_read(priv, AR8216_REG_CTRL);
    if (val == ~0u || (u16)val != id) return -ENODEV;
  }
  priv->chip_ver = (u8)(id >> 8);
  priv->chip_rev = (u8)id;
  priv->chip = chip_of(priv->chip_ver);
  if (!priv->chip) {
    pr_err("ar8216: Unknown Atheros device [ver=%d, rev=%d]\n", priv->chip_ver, priv->chip_rev);
    return -ENODEV;
  }
  return 0;
}

// First start of the hardware. The init flag makes the apply step inside the reset use the
// CPU-only port masks; once it is cleared, later applies follow the VLAN table.
int start_switch(ar8xxx_switch *priv) {
  priv->init = true;
  int ret = priv->chip->hw_init(priv);
  if (ret) return ret;
  ret = ar8xxx_sw_reset_switch(&priv->dev);
  if (ret) return ret;
  priv->init = false;
  // The poll starts last, when the chip is set up. A failed start therefore leaves no work queued
  // that would have to be cancelled before the record is freed.
  if (has_mibs(priv)) (void)schedule_delayed_work(&priv->mib_work, AR8XXX_MIB_WORK_DELAY);
  return 0;
}

// The driver's ID mask accepts any PHY of the 0x004d group, so this check narrows it to buses
// where one of the first five addresses shows a known switch PHY. Addresses that fail to read are
// skipped.
bool is_switch_phy(mii_bus *bus) {
  static const u32 ids[] = {0x004dd033, 0x004dd034, 0x004dd036, 0x004dd041, 0x004dd042, 0x004dd043};
  for (int a = 0; a < 5; a++) {
    int hi = mdiobus_read(bus, a, MII_PHYSID1), lo = mdiobus_read(bus, a, MII_PHYSID2);
    if (hi < 0 || lo < 0) continue;
    u32 id = (u32)hi << 16 | (u32)lo;
    for (u32 w : ids)
      if (id == w) return true;
  }
  return false;
}

// Frees the record and what it owns. It must already be off the list, with no poll pending. The
// optional pointers may be null, which kfree accepts.
void free_priv(ar8xxx_switch *priv) {
  if (priv->chip && priv->chip->cleanup) priv->chip->cleanup(priv);
  kfree(priv->chip_data);
  kfree(priv->mib_stats);
  kfree(priv);
}

}  // namespace

// Attaches a PHY to the switch record of its bus, creating the record on first use. Each bound PHY
// holds one count, and ar8xxx_unbind_phy gives it back. Addresses other than 0 and 4 are refused
// with -ENODEV.
int ar8xxx_bind_phy(phy_device *phydev) {
  if (phydev->addr != 0 && phydev->addr != 4) return -ENODEV;
  if (!is_switch_phy(phydev->bus)) return -ENODEV;
  mutex_guard g(&ar8xxx_dev_list_lock);
  ar8xxx_switch *priv = nullptr, *p;
  list_for_each_entry (p, &ar8xxx_dev_list, list)
    if (p->mii_bus == phydev->bus) {
      priv = p;
      break;
    }
  bool fresh = false;
  if (!priv) {
    // Zeroed memory matters here: the chip pointer, the counts, the initialized flag and the
    // optional buffers all start out empty.
    priv = (ar8xxx_switch *)kzalloc(sizeof(ar8xxx_switch), GFP_KERNEL);
    if (!priv) return -ENOMEM;
    priv->mii_bus = phydev->bus;
    mutex_init(&priv->reg_mutex);
    mutex_init(&priv->mib_lock);
    INIT_DELAYED_WORK(&priv->mib_work, mib_work_func);
    int ret = id_chip(priv);
    if (ret) {
      kfree(priv);
      return ret;
    }
    switch_dev *swdev = &priv->dev;
    swdev->cpu_port = AR8216_PORT_CPU;
    swdev->name = priv->chip->name;
    swdev->vlans = priv->chip->vlans;
    swdev->ports = priv->chip->ports;
    swdev->ops = priv->chip->swops;
    swdev->alias = priv->mii_bus->name;
    swdev->of_node = phydev->dev.of_node;
    if (has_mibs(priv)) {
      priv->mib_stats = (u64 *)kzalloc(sizeof(u64) * priv->chip->num_mibs * (size_t)swdev->ports, GFP_KERNEL);
      if (!priv->mib_stats) {
        kfree(priv);
        return -ENOMEM;
      }
    }
    ret = register_switch(swdev, nullptr);
    if (ret) {
      free_priv(priv);
      return ret;
    }
    pr_info("%s: %s rev. %u switch registered on %s\n", swdev->devname, swdev->name, priv->chip_rev,
            dev_name(&priv->mii_bus->dev));
    // Added only after registration has succeeded, so a record that failed to register is not
    // found by the other PHY.
    list_add(&priv->list, &ar8xxx_dev_list);
    fresh = true;
  }
  priv->use_count++;
  // PHY 0 stands for the link to the CPU port, so it offers a single full-duplex mode. PHY 4 keeps
  // what it already supports and gains gigabit on chips that have it.
  if (phydev->addr == 0) {
    if (priv->chip->caps & AR8XXX_CAP_GIGE)
      phydev->supported = phydev->advertising = SUPPORTED_1000baseT_Full;
    else
      phydev->supported = phydev->advertising = SUPPORTED_100baseT_Full;
    if (priv->chip->config_at_probe) {
      priv->phy = phydev;
      int ret = start_switch(priv);
      if (ret) {
        // Gives back the count taken above and removes the record if no other PHY uses it. The
        // poll needs no cancelling, as start_switch queues it only on success.
        priv->use_count--;
        if (!priv->use_count) {
          list_del(&priv->list);
          unregister_switch(&priv->dev);
          free_priv(priv);
        }
        return ret;
      }
    }
  } else if (priv->chip->caps & AR8XXX_CAP_GIGE) {
    phydev->supported |= SUPPORTED_1000baseT_Full;
    phydev->advertising |= SUPPORTED_1000baseT_Full;
  }
  (void)fresh;
  phydev->priv = priv;
  return 0;
}

// Starts the switch for chips that were not started while binding. For the others it only makes
// sure that autonegotiation is on, where 0x1200 enables and restarts it.
int ar8xxx_config_phy(phy_device *phydev) {
  auto *priv = (ar8xxx_switch *)phydev->priv;
  if (WARN_ON(!priv)) return -ENODEV;
  if (priv->chip->config_at_probe) {
    if (phydev->autoneg) {
      int bmcr = phy_read(phydev, MII_BMCR);
      if (bmcr >= 0 && !(bmcr & BMCR_ANENABLE)) {
        dev_info(&phydev->dev, "ANEG disabled, re-enabling ...\n");
        (void)phy_write(phydev, MII_BMCR, (u16)(bmcr | 0x1200));
      }
    }
    return 0;
  }
  priv->phy = phydev;
  if (phydev->addr != 0) {
    if (chip_is(priv, AR8XXX_VER_AR8316)) {
      // On the AR8316, configuring PHY 4 means that port 4 works as a separate PHY. The switch
      // then has five ports, and hw_init runs again to select the matching mode word.
      priv->port4_phy = true;
      priv->dev.ports = 5;
      priv->initialized = false;
      return priv->chip->hw_init(priv);
    }
    return 0;
  }
  int ret = start_switch(priv);
  if (ret) return ret;
  if (chip_is(priv, AR8XXX_VER_AR8216) && phydev->attached_dev) {
    net_device *dev = phydev->attached_dev;
    // phy_priv is set before the hooks are installed, because ar8216_mangle_tx drops frames while
    // it is null.
    dev->phy_priv = priv;
    dev->priv_flags |= IFF_NO_IP_ALIGN;
    dev->rx_mangle = ar8216_mangle_rx;
    dev->tx_mangle = ar8216_mangle_tx;
  }
  return 0;
}

// Reports link state to the PHY layer. On a link change it also compares the ports with the cached
// link_up values, so that each transition is handled and logged once.
int ar8xxx_read_phy_status(phy_device *phydev) {
  auto *priv = (ar8xxx_switch *)phydev->priv;
  if (phydev->state == PHY_CHANGELINK) {
    mutex_guard g(&priv->reg_mutex);
    for (int i = 0; i < priv->dev.ports; i++) {
      u8 up = (priv->chip->read_port_status(priv, i) & AR8216_PORT_STATUS_LINK_UP) != 0;
      if (up == priv->link_up[i]) continue;
      priv->link_up[i] = up;
      // Addresses learned on a port that went down are flushed, so traffic for a host that moved
      // to another port is not sent to the dead one.
      if (!up && priv->chip->atu_flush_port) (void)priv->chip->atu_flush_port(priv, i);
      dev_info(&priv->phy->dev, "Port %d is %s\n", i, up ? "up" : "down");
    }
  }
  if (phydev->addr != 0) return genphy_read_status(phydev);
  // Cleared first because ar8xxx_sw_get_port_link leaves most fields untouched when the link is
  // down. PHY 0 reports the CPU port, port 0, in place of its own registers.
  switch_link_state link = {};
  (void)ar8xxx_sw_get_port_link(&priv->dev, 0, &link);
  phydev->link = link.link;
  if (!phydev->link) return 0;
  phydev->speed = link.speed == 10 || link.speed == 100 || link.speed == 1000 ? link.speed : 0;
  phydev->duplex = link.duplex;
  phydev->state = PHY_RUNNING;
  if (phydev->attached_dev) netif_carrier_on(phydev->attached_dev);
  if (phydev->adjust_link && phydev->attached_dev) phydev->adjust_link(phydev->attached_dev);
  return 0;
}

int ar8xxx_config_aneg(phy_device *phydev) {
  // PHY 0 represents the CPU link, so there is nothing to negotiate there; PHY 4 uses the generic
  // routine.
  if (phydev->addr == 0) return 0;
  return genphy_config_aneg(phydev);
}

// Reports success without touching the PHY. The PHYs are reset together in ar8xxx_phy_init.
int ar8xxx_soft_reset(phy_device *) { return 0; }

// Takes the hooks and the record pointer off the network device. While phy_priv is null and the
// hooks are still set, transmitted frames are dropped and received ones pass unchanged.
void ar8xxx_detach_phy(phy_device *phydev) {
  net_device *dev = phydev->attached_dev;
  if (WARN_ON(!dev)) return;
  dev->phy_priv = nullptr;
  dev->priv_flags &= ~IFF_NO_IP_ALIGN;
  dev->rx_mangle = nullptr;
  dev->tx_mangle = nullptr;
}

// Drops one use of the record; the last user dismantles it. The record leaves the list under the
// lock, so a PHY bound later cannot pick it up.
void ar8xxx_unbind_phy(phy_device *phydev) {
  auto *priv = (ar8xxx_switch *)phydev->priv;
  if (WARN_ON(!priv)) return;
  phydev->priv = nullptr;
  {
    mutex_guard g(&ar8xxx_dev_list_lock);
    if (--priv->use_count > 0) return;
    list_del(&priv->list);
  }
  // The poll re-arms itself, so the synchronous cancel is needed: it waits for a running poll and
  // stops the re-arming. Only after that may the memory be freed.
  unregister_switch(&priv->dev);
  (void)cancel_delayed_work_sync(&priv->mib_work);
  free_priv(priv);
}

namespace {

// The mask compares just the upper half of the PHY ID, so many PHYs match. ar8xxx_bind_phy makes
// the real decision and refuses the ones that do not belong to a switch.
phy_driver ar8xxx_phy_driver = {
    .phy_id = 0x004d0000, .name = "Atheros AR8216/AR8236/AR8316", .phy_id_mask = 0xffff0000, .features = 0x2cf,
    .flags = 0, .driver_data = nullptr, .soft_reset = ar8xxx_soft_reset, .config_init = ar8xxx_config_phy,
    .probe = ar8xxx_bind_phy, .suspend = nullptr, .resume = nullptr, .config_aneg = ar8xxx_config_aneg,
    .aneg_done = nullptr, .read_status = ar8xxx_read_phy_status, .update_link = nullptr, .ack_interrupt = nullptr,
    .config_intr = nullptr, .did_interrupt = nullptr, .detach = ar8xxx_detach_phy, .remove = ar8xxx_unbind_phy,
    .match_phy_device = nullptr, .ts_info = nullptr, .hwtstamp = nullptr,
};

int __init ar8xxx_init() { return phy_driver_register(&ar8xxx_phy_driver); }

}  // namespace

device_initcall(ar8xxx_init);
