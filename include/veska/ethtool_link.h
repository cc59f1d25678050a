// The ethtool records the PHY library and Ethernet drivers fill (link
// settings, wake-on-LAN, energy-efficient Ethernet, ring sizes, driver
// information) are the ethtool interface's own; the MII register requests
// of the interface ioctls come with them.
#pragma once
#include <veska/ethtool.h>
#include <veska/types.h>

// MII register access inside an interface request, after the name.
struct mii_ioctl_data {
  u16 phy_id;
  u16 reg_num;
  u16 val_in;
  u16 val_out;
};
constexpr int SIOCGMIIPHY = 0x8947, SIOCGMIIREG = 0x8948, SIOCSMIIREG = 0x8949;
