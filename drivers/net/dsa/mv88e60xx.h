// What the Marvell 88E6060 and 88E6063 drivers share: both reach their
// port and global registers as PHY registers of the host's MDIO bus and
// set their ports up alike; they differ in where those registers sit, how
// many ports there are and which bus accessors they use.
#pragma once
#include <veska/types.h>

struct dsa_chip;

struct mv88e60xx_chip {
  int ports;      // 6 or 7
  int port_base;  // MDIO address of port 0's registers
  int global;     // MDIO address of the globals
  bool nested;    // the nested bus accessors
};

// A register of the host's bus; -EINVAL without a bus.
int mv88e60xx_read(dsa_chip *ds, const mv88e60xx_chip *c, int addr, int reg);
int mv88e60xx_write(dsa_chip *ds, const mv88e60xx_chip *c, int addr, int reg, u16 val);
// Every port's state to disabled (register 4 bits 0-1).
int mv88e60xx_disable_ports(dsa_chip *ds, const mv88e60xx_chip *c);
// Control, port map and association vector of every port: the CPU port
// forwards with trailers to the front ports, the others only to the CPU.
int mv88e60xx_setup_ports(dsa_chip *ds, const mv88e60xx_chip *c);
// The switch's MAC address in globals 1-3; byte 0 shifted by first_shift.
int mv88e60xx_set_addr(dsa_chip *ds, const mv88e60xx_chip *c, const u8 *addr, int first_shift);
