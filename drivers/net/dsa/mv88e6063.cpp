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

#include "mv88e60xx.h"

namespace {

constexpr mv88e60xx_chip chip = {.ports = 7, .port_base = 0x18, .global = 0x1f, .nested = false};
constexpr int REG_PHY(int p) { return 0x10 + p; }

const char *mv88e6063_probe(device *host_dev, int) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(host_dev);
  if (!bus) return nullptr;
  int ret = mdiobus_read(bus, chip.port_base, 0x03);
  if (ret >= 0 && (ret & 0xfff0) == 0x1530) return "Marvell 88E6063";
  return nullptr;
}

int mv88e6063_switch_reset(dsa_chip *ds) {
  int ret = mv88e60xx_disable_ports(ds, &chip);
  if (ret < 0) return ret;
  msleep(2);
  ret = mv88e60xx_write(ds, &chip, chip.global, 0x0a, 0xa130);
  if (ret < 0) return ret;
  for (int i = 0; i < 1000; i++) {
    ret = mv88e60xx_read(ds, &chip, chip.global, 0x00);
    if (ret < 0) return ret;
    if (!(ret & 0x8000)) return 0;
    msleep(1);
  }
  return -ETIMEDOUT;
}

int mv88e6063_setup(dsa_chip *ds) {
  int ret = mv88e6063_switch_reset(ds);
  if (ret >= 0) ret = mv88e60xx_write(ds, &chip, chip.global, 0x04, 0x0800);
  if (ret >= 0) ret = mv88e60xx_write(ds, &chip, chip.global, 0x0a, 0x2130);
  if (ret >= 0) ret = mv88e60xx_setup_ports(ds, &chip);
  return ret < 0 ? ret : 0;
}

int mv88e6063_set_addr(dsa_chip *ds, const u8 *addr) { return mv88e60xx_set_addr(ds, &chip, addr, 8); }

int mv88e6063_phy_read(dsa_chip *ds, int port, int regnum) {
  if (port < 0 || port > 7) return 0xffff;
  return mv88e60xx_read(ds, &chip, REG_PHY(port), regnum);
}

int mv88e6063_phy_write(dsa_chip *ds, int port, int regnum, u16 val) {
  if (port < 0 || port > 7) return 0xffff;
  return mv88e60xx_write(ds, &chip, REG_PHY(port), regnum, val);
}

void mv88e6063_poll_link(dsa_chip *ds) {
  for (int i = 0; i < DSA_MAX_PORTS; i++) {
    net_device *dev = ds->ports[i];
    if (!dev) continue;
    int link = 0, port_status = 0;
    if (dev->flags & IFF_UP) {
      port_status = mv88e60xx_read(ds, &chip, chip.port_base + i, 0x00);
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
