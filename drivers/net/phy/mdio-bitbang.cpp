// Clause-22 and clause-45 management frames in software: each bit is set on
// the data line, then clocked with MDC, as the IEEE frame format has it.
// A whole transaction runs with interrupts off so that its timing holds.
#include <veska/delay.h>
#include <veska/irqflags.h>
#include <veska/mdio-bitbang.h>
#include <veska/phy.h>

namespace {

// Builds management frames out of the line callbacks in mdiobb_ops and offers them as the read and
// write methods of a mii_bus. A transfer sends a command header, preceded for clause 45 by an
// address frame, then moves 16 data bits and releases the data line. The bits pass through
// mdiobb_send_bit or mdiobb_get_bit, which both leave MDC low for the next one. Frames must not
// overlap on the wires; the mutex in mdiobus_read and mdiobus_write sees to that.
constexpr int MDIO_READ = 2, MDIO_WRITE = 1;
constexpr int MDIO_C45 = 1 << 15, MDIO_C45_ADDR = MDIO_C45 | 0, MDIO_C45_WRITE = MDIO_C45 | 1,
              MDIO_C45_READ = MDIO_C45 | 3;
constexpr unsigned MDIO_SETUP_NS = 250, MDIO_HOLD_NS = 250, MDIO_DELAY_NS = 250, MDIO_READ_DELAY_NS = 350;

void mdiobb_send_bit(mdiobb_ctrl *ctrl, int val) {
  const mdiobb_ops *ops = ctrl->ops;
  ops->set_mdio_data(ctrl, val);
  ndelay(MDIO_SETUP_NS);
  ops->set_mdc(ctrl, 1);
  ndelay(MDIO_HOLD_NS);
  ops->set_mdc(ctrl, 0);
}

int mdiobb_get_bit(mdiobb_ctrl *ctrl) {
  const mdiobb_ops *ops = ctrl->ops;
  ndelay(MDIO_DELAY_NS);
  ops->set_mdc(ctrl, 1);
  ndelay(MDIO_READ_DELAY_NS);
  ops->set_mdc(ctrl, 0);
  return ops->get_mdio_data(ctrl);
}

void mdiobb_send_num(mdiobb_ctrl *ctrl, u16 val, int bits) {
  for (int i = bits - 1; i >= 0; i--) mdiobb_send_bit(ctrl, (val >> i) & 1);
}

// Shifts bits in from the top: 1, 0, 1 gives 1, 2, then 5. The callback must return exactly 0 or
// 1, because its whole value is ORed in.
u16 mdiobb_get_num(mdiobb_ctrl *ctrl, int bits) {
  u16 ret = 0;
  for (int i = bits - 1; i >= 0; i--) {
    ret = (u16)(ret << 1);
    ret = (u16)(ret | mdiobb_get_bit(ctrl));
  }
  return ret;
}

// Leaves the data line driven: a write goes straight on to its turnaround, a read must release the
// line first. MDIO_C45_READ sends start 0 0 and opcode 1 1; MDIO_READ sends 0 1 and 1 0.
void mdiobb_cmd(mdiobb_ctrl *ctrl, int op, u8 phy, u8 reg) {
  const mdiobb_ops *ops = ctrl->ops;
  ops->set_mdio_dir(ctrl, 1);
  for (int i = 0; i < 32; i++) mdiobb_send_bit(ctrl, 1);
  // Start: 01 for clause 22, 00 for clause 45.
  mdiobb_send_bit(ctrl, 0);
  mdiobb_send_bit(ctrl, (op & MDIO_C45) ? 0 : 1);
  mdiobb_send_bit(ctrl, (op >> 1) & 1);
  mdiobb_send_bit(ctrl, op & 1);
  mdiobb_send_num(ctrl, phy, 5);
  mdiobb_send_num(ctrl, reg, 5);
}

// The clause-45 address frame; returns the MMD for the frame that follows.
int mdiobb_cmd_addr(mdiobb_ctrl *ctrl, int phy, u32 addr) {
  // Low bits of 0x30001 give MMD 3 and register 1.
  unsigned dev_addr = (addr >> 16) & 0x1f;
  unsigned reg = addr & 0xffff;
  mdiobb_cmd(ctrl, MDIO_C45_ADDR, (u8)phy, (u8)dev_addr);
  mdiobb_send_bit(ctrl, 1);
  mdiobb_send_bit(ctrl, 0);
  mdiobb_send_num(ctrl, (u16)reg, 16);
  ctrl->ops->set_mdio_dir(ctrl, 0);
  mdiobb_get_bit(ctrl);
  return (int)dev_addr;
}

int mdiobb_read(mii_bus *bus, int phy, int reg) {
  mdiobb_ctrl *ctrl = (mdiobb_ctrl *)bus->priv;
  // Spans both clause-45 frames, so the line callbacks must not sleep.
  irq_save_guard g;
  if ((u32)reg & MII_ADDR_C45) {
    // From here reg holds the MMD; the register number has gone out in the address frame.
    reg = mdiobb_cmd_addr(ctrl, phy, (u32)reg);
    mdiobb_cmd(ctrl, MDIO_C45_READ, (u8)phy, (u8)reg);
  } else {
    mdiobb_cmd(ctrl, MDIO_READ, (u8)phy, (u8)(reg & 0x1f));
  }
  ctrl->ops->set_mdio_dir(ctrl, 0);
  mdiobb_get_bit(ctrl);  // turnaround
  int ret = mdiobb_get_num(ctrl, 16);
  mdiobb_get_bit(ctrl);
  return ret;
}

int mdiobb_write(mii_bus *bus, int phy, int reg, u16 val) {
  mdiobb_ctrl *ctrl = (mdiobb_ctrl *)bus->priv;
  irq_save_guard g;
  if ((u32)reg & MII_ADDR_C45) {
    reg = mdiobb_cmd_addr(ctrl, phy, (u32)reg);
    mdiobb_cmd(ctrl, MDIO_C45_WRITE, (u8)phy, (u8)reg);
  } else {
    mdiobb_cmd(ctrl, MDIO_WRITE, (u8)phy, (u8)(reg & 0x1f));
  }
  mdiobb_send_bit(ctrl, 1);
  mdiobb_send_bit(ctrl, 0);
  mdiobb_send_num(ctrl, val, 16);
  ctrl->ops->set_mdio_dir(ctrl, 0);
  mdiobb_get_bit(ctrl);
  return 0;
}

int mdiobb_reset(mii_bus *bus) {
  mdiobb_ctrl *ctrl = (mdiobb_ctrl *)bus->priv;
  if (ctrl->reset) ctrl->reset(bus);
  return 0;
}

}  // namespace

// The bus keeps a pointer to ctrl, which must outlive it; free_mdio_bitbang leaves ctrl to its
// owner.
mii_bus *alloc_mdio_bitbang(mdiobb_ctrl *ctrl) {
  mii_bus *bus = mdiobus_alloc_size(0);
  if (!bus) return nullptr;
  // Built-in owners only: nothing to pin.
  bus->read = mdiobb_read;
  bus->write = mdiobb_write;
  bus->reset = mdiobb_reset;
  bus->priv = ctrl;
  return bus;
}

void free_mdio_bitbang(mii_bus *bus) { mdiobus_free(bus); }
