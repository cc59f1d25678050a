// The Marvell 88E6060: six ports, its registers reached as PHY registers
// at the switch's base address on the host's MDIO bus (port p at base+8+p,
// the globals at base+15, port p's PHY at base+p), trailer tags on the CPU
// port.
#include <veska/delay.h>
#include <veska/dsa.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/phy.h>

namespace {

constexpr int kPorts = 6;
constexpr int REG_PORT(int p) { return 8 + p; }
constexpr int REG_GLOBAL = 0x0f;

int reg_read(dsa_chip *ds, int addr, int reg) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(ds->master_dev);
  if (!bus) return -EINVAL;
  return mdiobus_read_nested(bus, ds->pd->sw_addr + addr, (u32)reg);
}

int reg_write(dsa_chip *ds, int addr, int reg, u16 val) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(ds->master_dev);
  if (!bus) return -EINVAL;
  return mdiobus_write_nested(bus, ds->pd->sw_addr + addr, (u32)reg, val);
}

#define REG_READ(addr, reg)                 \
  ({                                        \
    int __ret = reg_read(ds, addr, reg);    \
    if (__ret < 0) return __ret;            \
    __ret;                                  \
  })
#define REG_WRITE(addr, reg, val)                     \
  ({                                                  \
    int __ret = reg_write(ds, addr, reg, (u16)(val)); \
    if (__ret < 0) return __ret;                      \
  })

const char *mv88e6060_probe(device *host_dev, int sw_addr) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(host_dev);
  if (!bus) return nullptr;
  int ret = mdiobus_read(bus, sw_addr + REG_PORT(0), 0x03);
  if (ret < 0) return nullptr;
  if (ret == 0x0600) return "Marvell 88E6060 (A0)";
  if (ret == 0x0601 || ret == 0x0602) return "Marvell 88E6060 (B0)";
  if ((ret & 0xfff0) == 0x0600) return "Marvell 88E6060";
  return nullptr;
}

int mv88e6060_switch_reset(dsa_chip *ds) {
  // Stop every port so no frame is mid-flight while the switch resets.
  for (int i = 0; i < kPorts; i++) {
    int ret = REG_READ(REG_PORT(i), 0x04);
    REG_WRITE(REG_PORT(i), 0x04, ret & 0xfffc);
  }
  usleep_range(2000, 4000);
  REG_WRITE(REG_GLOBAL, 0x0a, 0xa130);
  unsigned long timeout = jiffies + 1 * HZ;
  while (time_before(jiffies, timeout)) {
    int ret = REG_READ(REG_GLOBAL, 0x00);
    if (ret & 0x800) return 0;
    usleep_range(1000, 2000);
  }
  return -ETIMEDOUT;
}

int mv88e6060_setup_global(dsa_chip *ds) {
  // Maximum frame size 1536; the address table's normal settings.
  REG_WRITE(REG_GLOBAL, 0x04, 0x0400);
  REG_WRITE(REG_GLOBAL, 0x0a, 0x2130);
  return 0;
}

int mv88e6060_setup_port(dsa_chip *ds, int p) {
  int addr = REG_PORT(p);
  // The CPU port forwards with trailers; the others forward plainly.
  REG_WRITE(addr, 0x04, dsa_is_cpu_port(ds, p) ? 0x4103 : 0x0003);
  // Each port may send only to the CPU port; the CPU port to every port.
  REG_WRITE(addr, 0x06,
            ((p & 0xf) << 12) | (dsa_is_cpu_port(ds, p) ? ds->phys_port_mask : (1u << ds->dst->cpu_port)));
  // Addresses learnt on a port stay with that port.
  REG_WRITE(addr, 0x0b, 1 << p);
  return 0;
}

int mv88e6060_setup(dsa_chip *ds) {
  int ret = mv88e6060_switch_reset(ds);
  if (ret < 0) return ret;
  ret = mv88e6060_setup_global(ds);
  if (ret < 0) return ret;
  for (int i = 0; i < kPorts; i++) {
    ret = mv88e6060_setup_port(ds, i);
    if (ret < 0) return ret;
  }
  return 0;
}

int mv88e6060_set_addr(dsa_chip *ds, const u8 *addr) {
  REG_WRITE(REG_GLOBAL, 0x01, (addr[0] << 9) | addr[1]);
  REG_WRITE(REG_GLOBAL, 0x02, (addr[2] << 8) | addr[3]);
  REG_WRITE(REG_GLOBAL, 0x03, (addr[4] << 8) | addr[5]);
  return 0;
}

int mv88e6060_port_to_phy_addr(int port) {
  if (port >= 0 && port < kPorts) return port;
  return -1;
}

int mv88e6060_phy_read(dsa_chip *ds, int port, int regnum) {
  int addr = mv88e6060_port_to_phy_addr(port);
  if (addr == -1) return 0xffff;
  return reg_read(ds, addr, regnum);
}

int mv88e6060_phy_write(dsa_chip *ds, int port, int regnum, u16 val) {
  int addr = mv88e6060_port_to_phy_addr(port);
  if (addr == -1) return 0xffff;
  return reg_write(ds, addr, regnum, val);
}

dsa_switch_driver mv88e6060_switch_driver = {
    .list = {},
    .tag_protocol = DSA_TAG_PROTO_TRAILER,
    .priv_size = 0,
    .probe = mv88e6060_probe,
    .setup = mv88e6060_setup,
    .set_addr = mv88e6060_set_addr,
    .phy_read = mv88e6060_phy_read,
    .phy_write = mv88e6060_phy_write,
};

int __init mv88e6060_init() {
  register_switch_driver(&mv88e6060_switch_driver);
  return 0;
}

}  // namespace

device_initcall(mv88e6060_init);
