// The ethtool records exchanged with user programs (words in the
// processor's byte order, each beginning with its command word), and the
// helpers drivers put in their tables.
#pragma once
#include <veska/netdevice.h>

constexpr unsigned ETH_GSTRING_LEN = 32;
constexpr u32 ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2, ETH_SS_FEATURES = 4,
              ETH_SS_RSS_HASH_FUNCS = 5, ETH_SS_TUNABLES = 6;
constexpr unsigned NETDEV_FEATURE_COUNT = 44;
constexpr u32 ETHTOOL_ID_INACTIVE = 0, ETHTOOL_ID_ACTIVE = 1, ETHTOOL_ID_ON = 2, ETHTOOL_ID_OFF = 3;
constexpr u32 ETHTOOL_RX_COPYBREAK = 1, ETHTOOL_TX_COPYBREAK = 2, ETHTOOL_TUNABLE_U32 = 3;
constexpr unsigned NETDEV_RSS_KEY_LEN = 52;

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
static_assert(__builtin_offsetof(ethtool_cmd, speed_hi) == 28);
static inline u32 ethtool_cmd_speed(const ethtool_cmd *ep) { return ((u32)ep->speed_hi << 16) | ep->speed; }
static inline void ethtool_cmd_speed_set(ethtool_cmd *ep, u32 speed) {
  ep->speed = (u16)speed;
  ep->speed_hi = (u16)(speed >> 16);
}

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

struct ethtool_value {
  u32 cmd;
  u32 data;
};
struct ethtool_regs {
  u32 cmd, version, len;
};
struct ethtool_eeprom {
  u32 cmd, magic, offset, len;
};
struct ethtool_wolinfo {
  u32 cmd, supported, wolopts;
  u8 sopass[8];
};
static_assert(sizeof(ethtool_wolinfo) == 20);
// Wake-up events of wolopts: the magic packet.
constexpr u32 WAKE_MAGIC = 1u << 5;
struct ethtool_coalesce {
  u32 cmd;
  u32 words[22];
};
static_assert(sizeof(ethtool_coalesce) == 92);
struct ethtool_ringparam {
  u32 cmd, rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending, rx_pending,
      rx_mini_pending, rx_jumbo_pending, tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36);
struct ethtool_pauseparam {
  u32 cmd, autoneg, rx_pause, tx_pause;
};
struct ethtool_test {
  u32 cmd, flags, reserved, len;
};
struct ethtool_stats {
  u32 cmd, n_stats;
};
struct ethtool_gstrings {
  u32 cmd, string_set, len;
};
struct ethtool_sset_info {
  u32 cmd, reserved;
  u64 sset_mask;
};
static_assert(sizeof(ethtool_sset_info) == 16);
struct ethtool_perm_addr {
  u32 cmd, size;
};
struct ethtool_get_features_block {
  u32 available, requested, active, never_changed;
};
struct ethtool_set_features_block {
  u32 valid, requested;
};
struct ethtool_rxnfc {
  u32 cmd;
  u32 flow_type;
  u64 data;
  u8 fs[168];  // the flow description, the driver's
  u32 rule_cnt;
};
static_assert(sizeof(ethtool_rxnfc) == 192);
static_assert(__builtin_offsetof(ethtool_rxnfc, rule_cnt) == 184);
struct ethtool_rxfh_indir {
  u32 cmd, size;
};
struct ethtool_rxfh {
  u32 cmd, rss_context, indir_size, key_size;
  u8 hfunc;
  u8 rsvd8[3];
  u32 rsvd32;
};
static_assert(sizeof(ethtool_rxfh) == 24);
struct ethtool_flash {
  u32 cmd, region;
  char data[128];
};
static_assert(sizeof(ethtool_flash) == 136);
struct ethtool_channels {
  u32 cmd;
  u32 words[8];
};
static_assert(sizeof(ethtool_channels) == 36);
struct ethtool_dump {
  u32 cmd, version, flag, len;
};
struct ethtool_ts_info {
  u32 cmd, so_timestamping;
  s32 phc_index;
  u32 tx_types, tx_reserved[3], rx_filters, rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_info) == 44);
struct ethtool_modinfo {
  u32 cmd, type, eeprom_len, reserved[8];
};
static_assert(sizeof(ethtool_modinfo) == 44);
struct ethtool_eee {
  u32 cmd, supported, advertised, lp_advertised;
  u32 eee_active, eee_enabled, tx_lpi_enabled, tx_lpi_timer;
  u32 reserved[2];
};
static_assert(sizeof(ethtool_eee) == 40);
struct ethtool_tunable {
  u32 cmd, id, type_id, len;
};

// Runs one command of the request; the routing-netlink lock is held.
[[nodiscard]] int ethtool_dispatch(net_namespace *net, ifreq *ifr);
[[nodiscard]] int __ethtool_get_settings(net_device *dev, ethtool_cmd *cmd);
u32 ethtool_op_get_link(net_device *dev);
int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);
void netdev_rss_key_fill(void *buffer, size_t len);
extern const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN];
