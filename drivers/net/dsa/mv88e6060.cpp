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

#include "mv88e60xx.h"

namespace {

constexpr int kPorts = 6;

mv88e60xx_chip chip_of(const dsa_chip *ds) {
  int base = ds->pd->sw_addr;
  return {.ports = kPorts, .port_base = base + 8, .global = base + 0x0f, .nested = true};
}

const char *mv88e6060_probe(device *host_dev, int sw_addr) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(host_dev);
  if (!bus) return nullptr;
  int ret = mdiobus_read(bus, sw_addr + 8, 0x03);
  if (ret < 0) return nullptr;
  if (ret == 0x0600) return "Marvell 88E6060 (A0)";
  if (ret == 0x0601 || ret == 0x0602) return "Marvell 88E6060 (B0)";
  if ((ret & 0xfff0) == 0x0600) return "Marvell 88E6060";
  return nullptr;
}

int mv88e6060_switch_reset(dsa_chip *ds, const mv88e60xx_chip *c) {
  // Stop every port so no frame is mid-flight while the switch resets.
  int ret = mv88e60xx_disable_ports(ds, c);
  if (ret < 0) return ret;
  usleep_range(2000, 4000);
  ret = mv88e60xx_write(ds, c, c->global, 0x0a, 0xa130);
  if (ret < 0) return ret;
  unsigned long timeout = jiffies + 1 * HZ;
  while (time_before(jiffies, timeout)) {
    ret = mv88e60xx_read(ds, c, c->global, 0x00);
    if (ret < 0) return ret;
    if (ret & 0x800) return 0;
    usleep_range(1000, 2000);
  }
  return -ETIMEDOUT;
}

int mv88e6060_setup(dsa_chip *ds) {
  mv88e60xx_chip c = chip_of(ds);
  int ret = mv88e6060_switch_reset(ds, &c);
  // Maximum frame size 1536; the address table's normal settings.
  if (ret >= 0) ret = mv88e60xx_write(ds, &c, c.global, 0x04, 0x0400);
  if (ret >= 0) ret = mv88e60xx_write(ds, &c, c.global, 0x0a, 0x2130);
  if (ret >= 0) ret = mv88e60xx_setup_ports(ds, &c);
  return ret < 0 ? ret : 0;
}

int mv88e6060_set_addr(dsa_chip *ds, const u8 *addr) {
  mv88e60xx_chip c = chip_of(ds);
  return mv88e60xx_set_addr(ds, &c, addr, 9);
}

int mv88e6060_phy_read(dsa_chip *ds, int port, int regnum) {
  if (port < 0 || port >= kPorts) return 0xffff;
  mv88e60xx_chip c = chip_of(ds);
  return mv88e60xx_read(ds, &c, ds->pd->sw_addr + port, regnum);
}

int mv88e6060_phy_write(dsa_chip *ds, int port, int regnum, u16 val) {
  if (port < 0 || port >= kPorts) return 0xffff;
  mv88e60xx_chip c = chip_of(ds);
  return mv88e60xx_write(ds, &c, ds->pd->sw_addr + port, regnum, val);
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
