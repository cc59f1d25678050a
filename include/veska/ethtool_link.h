// The ethtool records the PHY library and Ethernet drivers fill: link
// settings, wake-on-LAN, energy-efficient Ethernet, ring sizes and driver
// information. Fixed layouts shared with programs.
#pragma once
#include <veska/types.h>

struct ethtool_cmd {
  u32 cmd;
  u32 supported;
  u32 advertising;
  u16 speed;
  u8 duplex;
  u8 port;
  u8 phy_address;
  u8 transceiver;
  u8 autoneg;
  u8 mdio_support;
  u32 maxtxpkt;
  u32 maxrxpkt;
  u16 speed_hi;
  u8 eth_tp_mdix;
  u8 eth_tp_mdix_ctrl;
  u32 lp_advertising;
  u32 reserved[2];
};
static_assert(sizeof(ethtool_cmd) == 44);

static inline u32 ethtool_cmd_speed(const ethtool_cmd *ep) { return (u32)ep->speed_hi << 16 | ep->speed; }
static inline void ethtool_cmd_speed_set(ethtool_cmd *ep, u32 speed) {
  ep->speed = (u16)speed;
  ep->speed_hi = (u16)(speed >> 16);
}

struct ethtool_wolinfo {
  u32 cmd;
  u32 supported;
  u32 wolopts;
  u8 sopass[6];
  u8 pad[2];
};
static_assert(sizeof(ethtool_wolinfo) == 20);

struct ethtool_eee {
  u32 cmd;
  u32 supported;
  u32 advertised;
  u32 lp_advertised;
  u32 eee_active;
  u32 eee_enabled;
  u32 tx_lpi_enabled;
  u32 tx_lpi_timer;
  u32 reserved[2];
};
static_assert(sizeof(ethtool_eee) == 40);

struct ethtool_value {
  u32 cmd;
  u32 data;
};

struct ethtool_drvinfo {
  u32 cmd;
  char driver[32];
  char version[32];
  char fw_version[32];
  char bus_info[32];
  char erom_version[32];
  char reserved2[12];
  u32 n_priv_flags;
  u32 n_stats;
  u32 testinfo_len;
  u32 eedump_len;
  u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);

struct ethtool_ringparam {
  u32 cmd;
  u32 rx_max_pending;
  u32 rx_mini_max_pending;
  u32 rx_jumbo_max_pending;
  u32 tx_max_pending;
  u32 rx_pending;
  u32 rx_mini_pending;
  u32 rx_jumbo_pending;
  u32 tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36);

// MII register access inside an interface request, after the name.
struct mii_ioctl_data {
  u16 phy_id;
  u16 reg_num;
  u16 val_in;
  u16 val_out;
};
constexpr int SIOCGMIIPHY = 0x8947, SIOCGMIIREG = 0x8948, SIOCSMIIREG = 0x8949;
