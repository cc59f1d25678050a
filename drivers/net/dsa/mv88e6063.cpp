// The Marvell 88E6063: seven ports at fixed MDIO addresses (port p's
// registers at 24+p, the globals at 31, port p's PHY at 16+p), trailer
// tags on the CPU port, and a link poll that drives the ports' carriers
// from the switch's own port status.
#include <veska/delay.h>
#include <veska/dsa.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/sch_generic.h>

namespace {

constexpr int kPorts = 7;
constexpr int REG_PHY(int p) { return 0x10 + p; }
constexpr int REG_PORT(int p) { return 0x18 + p; }
constexpr int REG_GLOBAL = 0x1f;

int reg_read(dsa_chip *ds, int addr, int reg) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(ds->master_dev);
  if (!bus) return -EINVAL;
  return mdiobus_read(bus, addr, (u32)reg);
}

int reg_write(dsa_chip *ds, int addr, int reg, u16 val) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(ds->master_dev);
  if (!bus) return -EINVAL;
  return mdiobus_write(bus, addr, (u32)reg, val);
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

const char *mv88e6063_probe(device *host_dev, int) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(host_dev);
  if (!bus) return nullptr;
  int ret = mdiobus_read(bus, REG_PORT(0), 0x03);
  if (ret >= 0 && (ret & 0xfff0) == 0x1530) return "Marvell 88E6063";
  return nullptr;
}

int mv88e6063_switch_reset(dsa_chip *ds) {
  for (int i = 0; i < kPorts; i++) {
    int ret = REG_READ(REG_PORT(i), 0x04);
    REG_WRITE(REG_PORT(i), 0x04, ret & 0xfffc);
  }
  msleep(2);
  REG_WRITE(REG_GLOBAL, 0x0a, 0xa130);
  int i;
  for (i = 0; i < 1000; i++) {
    int ret = REG_READ(REG_GLOBAL, 0x00);
    if (!(ret & 0x8000)) break;
    msleep(1);
  }
  if (i == 1000) return -ETIMEDOUT;
  return 0;
}

int mv88e6063_setup_global(dsa_chip *ds) {
  REG_WRITE(REG_GLOBAL, 0x04, 0x0800);
  REG_WRITE(REG_GLOBAL, 0x0a, 0x2130);
  return 0;
}

int mv88e6063_setup_port(dsa_chip *ds, int p) {
  int addr = REG_PORT(p);
  REG_WRITE(addr, 0x04, dsa_is_cpu_port(ds, p) ? 0x4103 : 0x0003);
  REG_WRITE(addr, 0x06,
            ((p & 0xf) << 12) | (dsa_is_cpu_port(ds, p) ? ds->phys_port_mask : (1u << ds->dst->cpu_port)));
  REG_WRITE(addr, 0x0b, 1 << p);
  return 0;
}

int mv88e6063_setup(dsa_chip *ds) {
  int ret = mv88e6063_switch_reset(ds);
  if (ret < 0) return ret;
  ret = mv88e6063_setup_global(ds);
  if (ret < 0) return ret;
  for (int i = 0; i < kPorts; i++) {
    ret = mv88e6063_setup_port(ds, i);
    if (ret < 0) return ret;
  }
  return 0;
}

int mv88e6063_set_addr(dsa_chip *ds, const u8 *addr) {
  REG_WRITE(REG_GLOBAL, 0x01, (addr[0] << 8) | addr[1]);
  REG_WRITE(REG_GLOBAL, 0x02, (addr[2] << 8) | addr[3]);
  REG_WRITE(REG_GLOBAL, 0x03, (addr[4] << 8) | addr[5]);
  return 0;
}

int mv88e6063_port_to_phy_addr(int port) {
  if (port >= 0 && port <= 7) return REG_PHY(port);
  return -1;
}

int mv88e6063_phy_read(dsa_chip *ds, int port, int regnum) {
  int addr = mv88e6063_port_to_phy_addr(port);
  if (addr == -1) return 0xffff;
  return reg_read(ds, addr, regnum);
}

int mv88e6063_phy_write(dsa_chip *ds, int port, int regnum, u16 val) {
  int addr = mv88e6063_port_to_phy_addr(port);
  if (addr == -1) return 0xffff;
  return reg_write(ds, addr, regnum, val);
}

void mv88e6063_poll_link(dsa_chip *ds) {
  for (int i = 0; i < DSA_MAX_PORTS; i++) {
    net_device *dev = ds->ports[i];
    if (!dev) continue;
    int link = 0, port_status = 0;
    if (dev->flags & IFF_UP) {
      port_status = reg_read(ds, REG_PORT(i), 0x00);
      if (port_status < 0) continue;
      link = !!(port_status & 0x1000);
    }
    if (!link) {
      if (netif_carrier_ok(dev)) {
        netdev_info(dev, "link down\n");
        netif_carrier_off(dev);
      }
      continue;
    }
    int speed = (port_status & 0x0100) ? 100 : 10;
    int duplex = (port_status & 0x0200) ? 1 : 0;
    int fc = ((port_status & 0xc000) == 0xc000) ? 1 : 0;
    if (!netif_carrier_ok(dev)) {
      netdev_info(dev, "link up, %d Mb/s, %s duplex, flow control %sabled\n", speed, duplex ? "full" : "half",
                  fc ? "en" : "dis");
      netif_carrier_on(dev);
    }
  }
}

// Trailer tags, like the 88E6060: its set-up programs the CPU port for
// trailer frames, and the layer takes no other tag on the CPU switch.
dsa_switch_driver mv88e6063_switch_driver = {
    .list = {},
    .tag_protocol = DSA_TAG_PROTO_TRAILER,
    .priv_size = 0,
    .probe = mv88e6063_probe,
    .setup = mv88e6063_setup,
    .set_addr = mv88e6063_set_addr,
    .phy_read = mv88e6063_phy_read,
    .phy_write = mv88e6063_phy_write,
    .poll_link = mv88e6063_poll_link,
};

int __init mv88e6063_init() {
  register_switch_driver(&mv88e6063_switch_driver);
  return 0;
}

}  // namespace

device_initcall(mv88e6063_init);
