#include "mv88e60xx.h"

#include <veska/dsa.h>
#include <veska/errno.h>
#include <veska/phy.h>

int mv88e60xx_read(dsa_chip *ds, const mv88e60xx_chip *c, int addr, int reg) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(ds->master_dev);
  if (!bus) return -EINVAL;
  return c->nested ? mdiobus_read_nested(bus, addr, (u32)reg) : mdiobus_read(bus, addr, (u32)reg);
}

int mv88e60xx_write(dsa_chip *ds, const mv88e60xx_chip *c, int addr, int reg, u16 val) {
  mii_bus *bus = dsa_host_dev_to_mii_bus(ds->master_dev);
  if (!bus) return -EINVAL;
  return c->nested ? mdiobus_write_nested(bus, addr, (u32)reg, val) : mdiobus_write(bus, addr, (u32)reg, val);
}

int mv88e60xx_disable_ports(dsa_chip *ds, const mv88e60xx_chip *c) {
  for (int i = 0; i < c->ports; i++) {
    int ret = mv88e60xx_read(ds, c, c->port_base + i, 0x04);
    if (ret < 0) return ret;
    ret = mv88e60xx_write(ds, c, c->port_base + i, 0x04, (u16)(ret & 0xfffc));
    if (ret < 0) return ret;
  }
  return 0;
}

int mv88e60xx_setup_ports(dsa_chip *ds, const mv88e60xx_chip *c) {
  for (int p = 0; p < c->ports; p++) {
    int addr = c->port_base + p;
    bool cpu = dsa_is_cpu_port(ds, p);
    // Bits 12-15 of the map: the port's own address database.
    u16 map = (u16)(((p & 0xf) << 12) | (cpu ? ds->phys_port_mask : (1u << ds->dst->cpu_port)));
    int ret = mv88e60xx_write(ds, c, addr, 0x04, cpu ? 0x4103 : 0x0003);
    if (ret >= 0) ret = mv88e60xx_write(ds, c, addr, 0x06, map);
    // Addresses learnt on a port stay with that port.
    if (ret >= 0) ret = mv88e60xx_write(ds, c, addr, 0x0b, (u16)(1u << p));
    if (ret < 0) return ret;
  }
  return 0;
}

int mv88e60xx_set_addr(dsa_chip *ds, const mv88e60xx_chip *c, const u8 *addr, int first_shift) {
  const u16 words[3] = {(u16)((addr[0] << first_shift) | addr[1]), (u16)((addr[2] << 8) | addr[3]),
                        (u16)((addr[4] << 8) | addr[5])};
  for (int i = 0; i < 3; i++) {
    int ret = mv88e60xx_write(ds, c, c->global, 0x01 + i, words[i]);
    if (ret < 0) return ret;
  }
  return 0;
}
