// Marvell 88E1xxx and 88E3016 PHYs: interface timing for the RGMII, SGMII
// and RTBI modes, the chips' fixed register sequences, their interrupt
// scheme, their own status decoding, magic-packet wake-up on the 88E1318S,
// and board register writes from the device tree ("marvell,reg-init").
#include <veska/delay.h>
#include <veska/byteorder.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/netdevice.h>
#include <veska/of.h>
#include <veska/phy.h>

namespace {

// What a register number means depends on the page selected through MII_M_PAGE: 0x10 is a
// different register on pages 0, 2, 3 and 0x11. Code that switches pages must therefore switch
// back before it touches registers of the earlier page. MII_M_ADDR and MII_M_DATA add a second
// level, where the address stays selected for the data accesses that follow.
constexpr u32 MII_M_PSCR = 0x10, MII_M_PSSR = 0x11, MII_M_IMASK = 0x12, MII_M_IEVENT = 0x13, MII_M_EXT_CR = 0x14,
              MII_M_PAGE = 0x16, MII_M_EXT_SR = 0x1b, MII_M_ADDR = 0x1d, MII_M_DATA = 0x1e;
constexpr u16 MII_M_IMASK_INIT = 0x6400;
// Twelve reads have eleven sleeps between them, so the PHY gets at least 550 ms before the wait is
// given up.
constexpr int kRtbiResetPolls = 12;  // 50 ms apart, as the generic reset waits

// Clears first and then sets, so a bit in both masks ends up set, and a clear mask of 0 only adds
// bits. It works on whatever page is selected, and a failed read is returned without any write.
int phy_rmw(phy_device *phy, u32 reg, u16 clear, u16 set) {
  int v = phy_read(phy, reg);
  if (v < 0) return v;
  return phy_write(phy, reg, (u16)((v & ~clear) | set));
}

int marvell_ack_interrupt(phy_device *phy) {
  // Reading the event register is what acknowledges the interrupt; nothing is written back.
  int err = phy_read(phy, MII_M_IEVENT);
  return err < 0 ? err : 0;
}

int marvell_config_intr(phy_device *phy) {
  // Unmasks the same set of events that marvell_did_interrupt tests for, so the two must change
  // together.
  return phy_write(phy, MII_M_IMASK, phy->interrupts == PHY_INTERRUPT_ENABLED ? MII_M_IMASK_INIT : 0);
}

int marvell_did_interrupt(phy_device *phy) {
  int v = phy_read(phy, MII_M_IEVENT);
  // A failed read counts as no interrupt, and so do events outside the mask: 0x0400 gives 1,
  // 0x0080 gives 0.
  return v >= 0 && (v & MII_M_IMASK_INIT) ? 1 : 0;
}

// Writes from "marvell,reg-init": groups of (page, register, mask, value).
int marvell_of_reg_init(phy_device *phy) {
  device_node *np = phy->dev.of_node;
  if (!np) return 0;
  int len = 0;
  const be32 *cells = (const be32 *)of_get_property(np, "marvell,reg-init", &len);
  // One group is four cells of four bytes, so a property under 16 bytes holds no complete group.
  if (!cells || len < 16) return 0;
  int saved = phy_read(phy, MII_M_PAGE);
  if (saved < 0) return saved;
  int cur_page = saved, ret = 0;
  // An incomplete group at the end is ignored: 40 bytes are 10 cells, so groups start at cells 0
  // and 4 and the last two cells are unused.
  for (int i = 0; i + 4 <= len / 4; i += 4) {
    u16 page = (u16)be32_to_cpu(cells[i]), reg = (u16)be32_to_cpu(cells[i + 1]);
    u16 mask = (u16)be32_to_cpu(cells[i + 2]), val = (u16)be32_to_cpu(cells[i + 3]);
    if (page != cur_page) {
      // Updated before the write, so that the saved page is put back below even if this page
      // switch fails.
      cur_page = page;
      ret = phy_write(phy, MII_M_PAGE, page);
      if (ret < 0) break;
    }
    int keep = 0;
    // The mask names the bits to keep, not the bits to change. With mask 0xff0f, value 0x0050 and
    // a register holding 0x1234, 0x1204 is kept and 0x1254 is written. A mask of 0 writes the
    // value without reading first.
    if (mask) {
      keep = phy_read(phy, reg);
      if (keep < 0) {
        ret = keep;
        break;
      }
      keep &= mask;
    }
    ret = phy_write(phy, reg, (u16)(val | keep));
    if (ret < 0) break;
  }
  if (cur_page != saved) {
    int r = phy_write(phy, MII_M_PAGE, (u16)saved);
    // An error from the loop takes precedence over one from restoring the page.
    if (ret == 0) ret = r;
  }
  return ret;
}

int marvell_read_status(phy_device *phy) {
  int err = genphy_update_link(phy);
  if (err) return err;
  if (phy->autoneg == 1) {
    int status = phy_read(phy, MII_M_PSSR);
    if (status < 0) return status;
    int lpa = phy_read(phy, MII_LPA);
    if (lpa < 0) return lpa;
    int lpagb = phy_read(phy, MII_STAT1000);
    if (lpagb < 0) return lpagb;
    int adv = phy_read(phy, MII_ADVERTISE);
    if (adv < 0) return adv;
    // All four registers have been read by now, so a failed read leaves the earlier speed, duplex
    // and partner abilities untouched.
    phy->lp_advertising = 0;
    if (lpagb & LPA_1000HALF) phy->lp_advertising |= SUPPORTED_1000baseT_Half;
    if (lpagb & LPA_1000FULL) phy->lp_advertising |= SUPPORTED_1000baseT_Full;
    if (lpa & LPA_LPACK) phy->lp_advertising |= SUPPORTED_Autoneg;
    if (lpa & ADVERTISE_10HALF) phy->lp_advertising |= SUPPORTED_10baseT_Half;
    if (lpa & ADVERTISE_10FULL) phy->lp_advertising |= SUPPORTED_10baseT_Full;
    if (lpa & ADVERTISE_100HALF) phy->lp_advertising |= SUPPORTED_100baseT_Half;
    if (lpa & ADVERTISE_100FULL) phy->lp_advertising |= SUPPORTED_100baseT_Full;
    if (lpa & ADVERTISE_PAUSE_CAP) phy->lp_advertising |= SUPPORTED_Pause;
    if (lpa & ADVERTISE_PAUSE_ASYM) phy->lp_advertising |= SUPPORTED_Asym_Pause;
    // Speed and duplex come from the chip's resolved status, not from comparing the
    // advertisements: 0xa000 is 1000 full duplex, 0x4000 is 100 half duplex.
    phy->duplex = (status & 0x2000) ? DUPLEX_FULL : DUPLEX_HALF;
    switch (status & 0xc000) {
      case 0x8000: phy->speed = SPEED_1000; break;
      case 0x4000: phy->speed = SPEED_100; break;
      default: phy->speed = SPEED_10; break;
    }
    phy->pause = phy->asym_pause = 0;
    if (phy->duplex == DUPLEX_FULL) {
      // Pause counts only on a full duplex link, and only if both ends advertised it.
      int common = lpa & adv;
      phy->pause = (common & ADVERTISE_PAUSE_CAP) ? 1 : 0;
      phy->asym_pause = (common & ADVERTISE_PAUSE_ASYM) ? 1 : 0;
    }
  } else {
    int bmcr = phy_read(phy, MII_BMCR);
    if (bmcr < 0) return bmcr;
    phy->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    // The 1000 bit is tested first, so it wins if both speed bits are set.
    phy->speed = (bmcr & BMCR_SPEED1000) ? SPEED_1000 : (bmcr & BMCR_SPEED100) ? SPEED_100 : SPEED_10;
    phy->pause = phy->asym_pause = 0;
    phy->lp_advertising = 0;
  }
  return 0;
}

// R1.
int marvell_config_aneg(phy_device *phy) {
  int err = phy_write(phy, MII_BMCR, BMCR_RESET);
  if (err < 0) return err;
  // Each address write selects the target of the data writes after it. The last two entries both
  // go to address 5, so neither the order nor the repeated data write may be tidied away.
  const u16 seq[][2] = {{MII_M_ADDR, 0x1f}, {MII_M_DATA, 0x200c}, {MII_M_ADDR, 5}, {MII_M_DATA, 0}, {MII_M_DATA, 0x100}};
  for (auto &w : seq) {
    err = phy_write(phy, w[0], w[1]);
    if (err < 0) return err;
  }
  int pscr = phy_read(phy, MII_M_PSCR);
  if (pscr < 0) return pscr;
  // An mdix of 1 gives 0x00, 2 gives 0x20, and any other value, 0 included, gives 0x60. The
  // register is written only if these bits differ: with 0x0020 in them, mdix 2 causes no write and
  // mdix 1 does.
  u16 mdix = phy->mdix == 1 ? 0x00 : phy->mdix == 2 ? 0x20 : 0x60;
  if ((pscr & 0x60) != mdix) {
    err = phy_write(phy, MII_M_PSCR, (u16)((pscr & ~0x60) | mdix));
    if (err < 0) return err;
  }
  err = phy_write(phy, 0x18, 0x4100);
  if (err < 0) return err;
  err = genphy_config_aneg(phy);
  if (err < 0) return err;
  // With autonegotiation off, the speed and duplex just written by genphy_config_aneg take effect
  // only after a software reset. The reset bit is added to the current value so that those
  // settings survive the write.
  if (phy->autoneg != 1) {
    int bmcr = phy_read(phy, MII_BMCR);
    if (bmcr < 0) return bmcr;
    err = phy_write(phy, MII_BMCR, (u16)(bmcr | BMCR_RESET));
    if (err < 0) return err;
  }
  return 0;
}

// R2: the result of the generic set-up is not the routine's.
int m88e1118_config_aneg(phy_device *phy) {
  int err = phy_write(phy, MII_BMCR, BMCR_RESET);
  if (err < 0) return err;
  err = phy_write(phy, MII_M_PSCR, 0x60);
  if (err < 0) return err;
  (void)genphy_config_aneg(phy);
  return 0;
}

// Relies on RGMII, RGMII_ID, RGMII_RXID and RGMII_TXID being consecutive in the enumeration.
bool is_rgmii(int mode) { return mode >= PHY_INTERFACE_MODE_RGMII && mode <= PHY_INTERFACE_MODE_RGMII_TXID; }

// R3.
int m88e1121_config_aneg(phy_device *phy) {
  int oldpage = phy_read(phy, MII_M_PAGE);
  if (oldpage < 0) return oldpage;
  int err;
  if (is_rgmii(phy->interface)) {
    err = phy_write(phy, MII_M_PAGE, 2);
    if (err < 0) return err;
    int mscr = phy_read(phy, 0x15);
    if (mscr < 0) return mscr;
    // Both delay bits are cleared first, so plain RGMII ends up with neither. Bit 0x20 is the
    // receive delay and 0x10 the transmit delay; RGMII_ID sets both.
    mscr &= ~0x30;
    if (phy->interface == PHY_INTERFACE_MODE_RGMII_ID) mscr |= 0x30;
    else if (phy->interface == PHY_INTERFACE_MODE_RGMII_RXID) mscr |= 0x20;
    else if (phy->interface == PHY_INTERFACE_MODE_RGMII_TXID) mscr |= 0x10;
    err = phy_write(phy, 0x15, (u16)mscr);
    if (err < 0) return err;
  }
  // The reset and the control register write below belong to the page the routine started on, not
  // to page 2.
  err = phy_write(phy, MII_M_PAGE, (u16)oldpage);
  if (err < 0) return err;
  err = phy_write(phy, MII_BMCR, BMCR_RESET);
  if (err < 0) return err;
  err = phy_write(phy, MII_M_PSCR, 0x60);
  if (err < 0) return err;
  oldpage = phy_read(phy, MII_M_PAGE);
  if (oldpage < 0) return oldpage;
  err = phy_write(phy, MII_M_PAGE, 3);
  if (err < 0) return err;
  // On page 3 this number is a different register from the one that received 0x60 above, so the
  // page switch has to come first.
  err = phy_write(phy, MII_M_PSCR, 0x30);
  if (err < 0) return err;
  err = phy_write(phy, MII_M_PAGE, (u16)oldpage);
  if (err < 0) return err;
  return genphy_config_aneg(phy);
}

// R4.
int m88e1318_config_aneg(phy_device *phy) {
  int oldpage = phy_read(phy, MII_M_PAGE);
  if (oldpage < 0) return oldpage;
  int err = phy_write(phy, MII_M_PAGE, 2);
  if (err < 0) return err;
  err = phy_rmw(phy, MII_M_PSCR, 0, 0x40);
  if (err < 0) return err;
  // m88e1121_config_aneg takes the page it finds as the one to return to, so page 2 must not be
  // left selected when it is called.
  err = phy_write(phy, MII_M_PAGE, (u16)oldpage);
  if (err < 0) return err;
  return m88e1121_config_aneg(phy);
}

// R5.
int m88e1510_config_aneg(phy_device *phy) {
  int err = m88e1318_config_aneg(phy);
  if (err < 0) return err;
  // The driver entries that use this routine have no config_init, so the board's writes are
  // applied here. They follow the reset made by the calls above.
  return marvell_of_reg_init(phy);
}

int m88e1111_config_init(phy_device *phy) {
  int err;
  if (is_rgmii(phy->interface)) {
    int temp = phy_read(phy, MII_M_EXT_CR);
    if (temp < 0) return temp;
    // Bit 0x80 is the receive delay and 0x2 the transmit delay. The one-sided modes set their own
    // bit and clear the other, so 0x0002 becomes 0x0080 for RGMII_RXID. Plain RGMII writes back
    // both bits as read.
    if (phy->interface == PHY_INTERFACE_MODE_RGMII_ID)
      temp |= 0x82;
    else if (phy->interface == PHY_INTERFACE_MODE_RGMII_RXID)
      temp = (temp & ~0x2) | 0x80;
    else if (phy->interface == PHY_INTERFACE_MODE_RGMII_TXID)
      temp = (temp & ~0x80) | 0x2;
    err = phy_write(phy, MII_M_EXT_CR, (u16)temp);
    if (err < 0) return err;
    temp = phy_read(phy, MII_M_EXT_SR);
    if (temp < 0) return temp;
    // The chip's own bit 0x2000 chooses the mode: if it is set the low four bits become 0x3,
    // otherwise 0xb. The remaining bits are kept.
    u16 mode = (temp & 0x2000) ? 0x3 : 0xb;
    err = phy_write(phy, MII_M_EXT_SR, (u16)((temp & ~0xf) | mode));
    if (err < 0) return err;
  }
  if (phy->interface == PHY_INTERFACE_MODE_SGMII) {
    int temp = phy_read(phy, MII_M_EXT_SR);
    if (temp < 0) return temp;
    err = phy_write(phy, MII_M_EXT_SR, (u16)((temp & ~0xf) | 0x4 | 0x8000));
    if (err < 0) return err;
    // Selects page 0 while keeping the upper byte of the page register.
    err = phy_rmw(phy, MII_M_PAGE, 0xff, 0);
    if (err < 0) return err;
  }
  if (phy->interface == PHY_INTERFACE_MODE_RTBI) {
    err = phy_rmw(phy, MII_M_EXT_CR, 0, 0x82);
    if (err < 0) return err;
    int temp = phy_read(phy, MII_M_EXT_SR);
    if (temp < 0) return temp;
    // The mask 0xdff0 drops bit 0x2000 and the low four bits, so 0x2004 becomes 0x8007. Once the
    // reset is over, the same mask turns 0x8007 into 0x8009.
    err = phy_write(phy, MII_M_EXT_SR, (u16)((temp & 0xdff0) | 0x8007));
    if (err < 0) return err;
    err = phy_write(phy, MII_BMCR, BMCR_RESET);
    if (err < 0) return err;
    // The reset takes a bounded time; a PHY that never ends it has failed.
    int polls = 0;
    for (;;) {
      int bmcr = phy_read(phy, MII_BMCR);
      if (bmcr < 0) return bmcr;
      // The PHY clears this bit itself when the reset is complete; the second mode write has to
      // wait for that.
      if (!(bmcr & BMCR_RESET)) break;
      if (++polls >= kRtbiResetPolls) return -ETIMEDOUT;
      msleep(50);
    }
    temp = phy_read(phy, MII_M_EXT_SR);
    if (temp < 0) return temp;
    err = phy_write(phy, MII_M_EXT_SR, (u16)((temp & 0xdff0) | 0x8009));
    if (err < 0) return err;
  }
  // The board's writes come after the interface set-up, so they can override it, and before the
  // closing reset.
  err = marvell_of_reg_init(phy);
  if (err < 0) return err;
  return phy_write(phy, MII_BMCR, BMCR_RESET);
}

int m88e1118_config_init(phy_device *phy) {
  int err = phy_write(phy, MII_M_PAGE, 2);
  if (err < 0) return err;
  err = phy_write(phy, 0x15, 0x1070);
  if (err < 0) return err;
  err = phy_write(phy, MII_M_PAGE, 3);
  if (err < 0) return err;
  // Bit 1 of dev_flags chooses between two fixed values for this page 3 register.
  err = phy_write(phy, MII_M_PSCR, (phy->dev_flags & 2) ? 0x1100 : 0x021e);
  if (err < 0) return err;
  err = marvell_of_reg_init(phy);
  if (err < 0) return err;
  // marvell_of_reg_init returns to the page it found, which is 3 here, so page 0 has to be
  // selected explicitly before the reset.
  err = phy_write(phy, MII_M_PAGE, 0);
  if (err < 0) return err;
  return phy_write(phy, MII_BMCR, BMCR_RESET);
}

int m88e1149_config_init(phy_device *phy) {
  int err = phy_write(phy, MII_M_PAGE, 2);
  if (err < 0) return err;
  err = phy_write(phy, 0x15, 0x1048);
  if (err < 0) return err;
  err = marvell_of_reg_init(phy);
  if (err < 0) return err;
  // As in m88e1118_config_init, the page must be changed by hand: marvell_of_reg_init comes back
  // to page 2.
  err = phy_write(phy, MII_M_PAGE, 0);
  if (err < 0) return err;
  return phy_write(phy, MII_BMCR, BMCR_RESET);
}

int m88e1145_config_init(phy_device *phy) {
  const u16 seq[][2] = {{MII_M_ADDR, 0x1b}, {MII_M_DATA, 0x418f}, {MII_M_ADDR, 0x16}, {MII_M_DATA, 0xa2da}};
  int err;
  for (auto &w : seq) {
    err = phy_write(phy, w[0], w[1]);
    if (err < 0) return err;
  }
  if (phy->interface == PHY_INTERFACE_MODE_RGMII_ID) {
    err = phy_rmw(phy, MII_M_EXT_CR, 0, 0x82);
    if (err < 0) return err;
    // Bit 0 of dev_flags asks for additional writes through the address and data pair, and it is
    // considered only in RGMII_ID mode.
    if (phy->dev_flags & 1) {
      err = phy_write(phy, MII_M_ADDR, 0x12);
      if (err < 0) return err;
      int temp = phy_read(phy, MII_M_DATA);
      if (temp < 0) return temp;
      // Replaces bits 6 to 11 and keeps the others: 0x0fff becomes 0x04bf.
      err = phy_write(phy, MII_M_DATA, (u16)((temp & 0xf03f) | 0x480));
      if (err < 0) return err;
      err = phy_write(phy, MII_M_ADDR, 3);
      if (err < 0) return err;
      err = phy_write(phy, MII_M_DATA, 0x8000);
      if (err < 0) return err;
    }
  }
  if (phy->interface == PHY_INTERFACE_MODE_SGMII) {
    int temp = phy_read(phy, MII_M_EXT_SR);
    if (temp < 0) return temp;
    err = phy_write(phy, MII_M_EXT_SR, (u16)((temp & ~0xf) | 0x4 | 0x8000));
    if (err < 0) return err;
  }
  // No reset is needed at the end, because marvell_config_aneg, which this chip uses, begins with
  // one.
  return marvell_of_reg_init(phy);
}

// A failed read returns its error; it is never written back as a value.
int m88e1116r_config_init(phy_device *phy) {
  int temp = phy_read(phy, MII_BMCR);
  if (temp < 0) return temp;
  int err = phy_write(phy, MII_BMCR, (u16)(temp | BMCR_RESET));
  if (err < 0) return err;
  // Busy-waits for 500 times 1000 microseconds, half a second in all, without giving up the CPU.
  for (int i = 0; i < 500; i++) udelay(1000);
  err = phy_write(phy, MII_M_PAGE, 0);
  if (err < 0) return err;
  err = phy_rmw(phy, MII_M_PSCR, 0, 0x7860);
  if (err < 0) return err;
  err = phy_write(phy, MII_M_PAGE, 2);
  if (err < 0) return err;
  err = phy_rmw(phy, 0x15, 0, 0x30);
  if (err < 0) return err;
  err = phy_write(phy, MII_M_PAGE, 0);
  if (err < 0) return err;
  temp = phy_read(phy, MII_BMCR);
  if (temp < 0) return temp;
  // The second reset comes after the changes on pages 0 and 2, with page 0 selected again, and is
  // followed by the same half-second wait.
  err = phy_write(phy, MII_BMCR, (u16)(temp | BMCR_RESET));
  if (err < 0) return err;
  for (int i = 0; i < 500; i++) udelay(1000);
  return 0;
}

int m88e3016_config_init(phy_device *phy) { return phy_rmw(phy, MII_M_PSCR, 0x200, 0x30); }

int m88e3016_aneg_done(phy_device *phy) {
  int v = phy_read(phy, MII_M_PSSR);
  // There are three outcomes: a negative error, 0 while negotiation is still running, and 0x800
  // when it is done. Callers must test for a positive value, not for 1.
  return v < 0 ? v : (v & 0x800);
}

void m88e1318_get_wol(phy_device *phy, ethtool_wolinfo *wol) {
  wol->supported = 0x20;
  wol->wolopts = 0;
  if (phy_write(phy, MII_M_PAGE, 0x11) < 0) return;
  int v = phy_read(phy, MII_M_PSCR);
  // This is the bit that m88e1318_set_wol sets and clears. If either access fails, wake-up is
  // reported as off.
  if (v >= 0 && (v & 0x4000)) wol->wolopts |= 0x20;
  (void)phy_write(phy, MII_M_PAGE, 0);
}

int m88e1318_set_wol(phy_device *phy, ethtool_wolinfo *wol) {
  int oldpage = phy_read(phy, MII_M_PAGE);
  if (oldpage < 0) return oldpage;
  int err;
  if (wol->wolopts & 0x20) {
    err = phy_write(phy, MII_M_PAGE, 0);
    if (err < 0) return err;
    err = phy_rmw(phy, MII_M_IMASK, 0, 0x80);
    if (err < 0) return err;
    err = phy_write(phy, MII_M_PAGE, 3);
    if (err < 0) return err;
    int temp = phy_read(phy, MII_M_IMASK);
    if (temp < 0) return temp;
    // On page 3 this number is not the interrupt mask changed above. Bit 0x8000 is cleared and
    // 0x880 is set, so 0x8001 becomes 0x0881.
    err = phy_write(phy, MII_M_IMASK, (u16)((temp & 0x7fff) | 0x880));
    if (err < 0) return err;
    err = phy_write(phy, MII_M_PAGE, 0x11);
    if (err < 0) return err;
    const u8 *mac = phy->attached_dev ? phy->attached_dev->dev_addr : nullptr;
    if (!mac) return -ENODEV;
    const u32 regs[3] = {0x17, 0x18, 0x19};
    for (int i = 0; i < 3; i++) {
      // The address goes in from its end, with the later byte of each pair in the high half:
      // 00:11:22:33:44:55 puts 0x5544 in 0x17, 0x3322 in 0x18 and 0x1100 in 0x19.
      err = phy_write(phy, regs[i], (u16)(mac[5 - 2 * i] << 8 | mac[4 - 2 * i]));
      if (err < 0) return err;
    }
    // Bit 0x4000 turns matching on, so it is set only after the address has been loaded. Bit
    // 0x1000 is written in both branches.
    err = phy_rmw(phy, MII_M_PSCR, 0, 0x5000);
    if (err < 0) return err;
  } else {
    err = phy_write(phy, MII_M_PAGE, 0x11);
    if (err < 0) return err;
    err = phy_rmw(phy, MII_M_PSCR, 0x4000, 0x1000);
    if (err < 0) return err;
  }
  return phy_write(phy, MII_M_PAGE, (u16)oldpage);
}

constexpr phy_driver marvell_template(u32 id, const char *name, u32 features, int (*init)(phy_device *),
                                      int (*aneg)(phy_device *), int (*status)(phy_device *), bool did) {
  phy_driver d = {};
  d.phy_id = id;
  d.name = name;
  // The low four id bits are ignored, so a chip reporting 0x01410cc2 still matches the 88E1111
  // entry.
  d.phy_id_mask = 0xfffffff0;
  d.features = features;
  d.flags = PHY_HAS_INTERRUPT;
  d.config_init = init;
  d.config_aneg = aneg;
  d.read_status = status;
  d.ack_interrupt = marvell_ack_interrupt;
  d.config_intr = marvell_config_intr;
  d.did_interrupt = did ? marvell_did_interrupt : nullptr;
  d.suspend = genphy_suspend;
  d.resume = genphy_resume;
  return d;
}

// The order is significant, because marvell_init changes entries by their index.
phy_driver marvell_drivers[] = {
    marvell_template(0x01410c60, "Marvell 88E1101", 0x2ff, nullptr, marvell_config_aneg, genphy_read_status, false),
    marvell_template(0x01410c90, "Marvell 88E1112", 0x2ff, m88e1111_config_init, marvell_config_aneg,
                     genphy_read_status, false),
    marvell_template(0x01410cc0, "Marvell 88E1111", 0x2ff, m88e1111_config_init, marvell_config_aneg,
                     marvell_read_status, false),
    marvell_template(0x01410e10, "Marvell 88E1118", 0x2ff, m88e1118_config_init, m88e1118_config_aneg,
                     genphy_read_status, false),
    marvell_template(0x01410cb0, "Marvell 88E1121R", 0x2ff, nullptr, m88e1121_config_aneg, marvell_read_status,
                     true),
    marvell_template(0x01410e90, "Marvell 88E1318S", 0x2ff, nullptr, m88e1318_config_aneg, marvell_read_status,
                     true),
    marvell_template(0x01410cd0, "Marvell 88E1145", 0x2ff, m88e1145_config_init, marvell_config_aneg,
                     genphy_read_status, false),
    marvell_template(0x01410e50, "Marvell 88E1149R", 0x2ff, m88e1149_config_init, m88e1118_config_aneg,
                     genphy_read_status, false),
    marvell_template(0x01410e30, "Marvell 88E1240", 0x2ff, m88e1111_config_init, marvell_config_aneg,
                     genphy_read_status, false),
    marvell_template(0x01410e40, "Marvell 88E1116R", 0x2ff, m88e1116r_config_init, genphy_config_aneg,
                     genphy_read_status, false),
    marvell_template(0x01410dd0, "Marvell 88E1510", 0x2ff, nullptr, m88e1510_config_aneg, marvell_read_status,
                     true),
    marvell_template(0x01410eb0, "Marvell 88E1540", 0x2ff, nullptr, m88e1510_config_aneg, marvell_read_status,
                     true),
    marvell_template(0x01410e60, "Marvell 88E3016", 0x2cf, m88e3016_config_init, genphy_config_aneg,
                     marvell_read_status, true),
};

int __init marvell_init() {
  // Counting from 0, entry 5 is the 88E1318S and entry 12 the 88E3016. An entry inserted before
  // them shifts these indices and would give the hooks to the wrong chip. They are filled in
  // before registration, so the drivers are complete when the PHY library first sees them.
  marvell_drivers[5].get_wol = m88e1318_get_wol;
  marvell_drivers[5].set_wol = m88e1318_set_wol;
  marvell_drivers[12].aneg_done = m88e3016_aneg_done;
  return phy_drivers_register(marvell_drivers, (int)ARRAY_SIZE(marvell_drivers));
}

}  // namespace

// After the PHY library (its bus type) and before the MAC drivers bind.
device_initcall(marvell_init);
