// The AR8xxx switch core shared by the AR8216/AR8236/AR8316 and the
// AR8327/AR8337: the switch record, the chip descriptor with its
// operations, and the register access the chip operations use.
#pragma once
#include <veska/mutex.h>
#include <veska/switch.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct mii_bus;
struct phy_device;
struct ar8xxx_switch;

constexpr u32 AR8XXX_CAP_GIGE = 1u << 0, AR8XXX_CAP_MIB_COUNTERS = 1u << 1;
constexpr int AR8X16_MAX_VLANS = 128, AR8X16_MAX_PORTS = 8, AR8XXX_NUM_ARL_RECORDS = 100;
constexpr int AR8XXX_MIB_WORK_DELAY = 200;  // ticks

// Chip versions (identifier bits 8-15).
constexpr u8 AR8XXX_VER_AR8216 = 0x01, AR8XXX_VER_AR8236 = 0x03, AR8XXX_VER_AR8316 = 0x10,
             AR8XXX_VER_AR8327 = 0x12, AR8XXX_VER_AR8337 = 0x13;

// Port registers of the AR8216 family.
constexpr u32 AR8216_PORT_STATUS_SPEED = 3, AR8216_PORT_STATUS_TXFLOW = 1u << 4, AR8216_PORT_STATUS_RXFLOW = 1u << 5,
              AR8216_PORT_STATUS_DUPLEX = 1u << 6, AR8216_PORT_STATUS_LINK_UP = 1u << 8,
              AR8216_PORT_STATUS_LINK_AUTO = 1u << 9;

struct ar8xxx_mib_desc {
  unsigned size;  // 32-bit words
  unsigned offset;
  const char *name;
};

struct arl_entry {
  u8 port;
  u8 mac[6];
};

enum arl_op { AR8XXX_ARL_INITIALIZE, AR8XXX_ARL_GET_NEXT };

struct ar8xxx_chip {
  u32 caps;
  u8 config_at_probe;
  u8 mii_lo_first;
  u32 reg_port_stats_start, reg_port_stats_length;
  u32 reg_arl_ctrl;
  int (*hw_init)(ar8xxx_switch *priv);
  void (*cleanup)(ar8xxx_switch *priv);
  const char *name;
  int vlans;
  int ports;
  const switch_dev_ops *swops;
  void (*init_globals)(ar8xxx_switch *priv);
  void (*init_port)(ar8xxx_switch *priv, int port);
  void (*setup_port)(ar8xxx_switch *priv, int port, u32 members);
  u32 (*read_port_status)(ar8xxx_switch *priv, int port);
  u32 (*read_port_eee_status)(ar8xxx_switch *priv, int port);
  int (*atu_flush)(ar8xxx_switch *priv);
  int (*atu_flush_port)(ar8xxx_switch *priv, int port);
  void (*vtu_flush)(ar8xxx_switch *priv);
  void (*vtu_load_vlan)(ar8xxx_switch *priv, u32 vid, u32 port_mask);
  void (*phy_fixup)(ar8xxx_switch *priv, int phy);
  void (*set_mirror_regs)(ar8xxx_switch *priv);
  void (*get_arl_entry)(ar8xxx_switch *priv, arl_entry *a, u32 *status, arl_op op);
  int (*sw_hw_apply)(switch_dev *dev);
  const ar8xxx_mib_desc *mib_decs;
  u8 num_mibs;
  u8 mib_func;
};

struct ar8xxx_switch {
  switch_dev dev;
  mii_bus *mii_bus;
  phy_device *phy;
  int (*get_port_link)(unsigned port);
  mutex reg_mutex;
  u8 chip_ver;
  u8 chip_rev;
  const ar8xxx_chip *chip;
  void *chip_data;
  u8 initialized;
  u8 port4_phy;
  char buf[2048];
  arl_entry arl_table[AR8XXX_NUM_ARL_RECORDS];
  char arl_buf[3456];
  u8 link_up[AR8X16_MAX_PORTS];
  u8 init;
  mutex mib_lock;
  delayed_work_item mib_work;
  int mib_next_port;
  u64 *mib_stats;
  list_head list;
  unsigned use_count;
  u8 vlan;
  u16 vlan_id[AR8X16_MAX_VLANS];
  u8 vlan_table[AR8X16_MAX_VLANS];
  u8 vlan_tagged;
  u16 pvid[AR8X16_MAX_PORTS];
  int arl_age_time;
  u8 mirror_rx;
  u8 mirror_tx;
  int source_port;
  int monitor_port;
};

static inline ar8xxx_switch *swdev_to_ar8xxx(switch_dev *swdev) {
  return container_of(swdev, ar8xxx_switch, dev);
}

u32 ar8xxx_read(ar8xxx_switch *priv, u32 reg);
void ar8xxx_write(ar8xxx_switch *priv, u32 reg, u32 val);
u32 ar8xxx_rmw(ar8xxx_switch *priv, u32 reg, u32 mask, u32 val);
static inline void ar8xxx_reg_set(ar8xxx_switch *priv, u32 reg, u32 val) { (void)ar8xxx_rmw(priv, reg, 0, val); }
static inline void ar8xxx_reg_clear(ar8xxx_switch *priv, u32 reg, u32 val) { (void)ar8xxx_rmw(priv, reg, val, 0); }
int ar8216_wait_bit(ar8xxx_switch *priv, int reg, u32 mask, u32 val);
void ar8xxx_phy_dbg_write(ar8xxx_switch *priv, int phy_addr, u16 dbg_addr, u16 dbg_data);
void ar8xxx_phy_mmd_write(ar8xxx_switch *priv, int phy_addr, u16 addr, u16 reg, u16 data);
u16 ar8xxx_phy_mmd_read(ar8xxx_switch *priv, int phy_addr, u16 addr, u16 reg);
void ar8xxx_phy_init(ar8xxx_switch *priv);

// The shared switch operations and attribute handlers, for the chips'
// tables.
int ar8xxx_sw_set_vlan(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_vlan(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_reset_mibs(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_mirror_rx_enable(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_mirror_rx_enable(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_mirror_tx_enable(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_mirror_tx_enable(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_mirror_monitor_port(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_mirror_monitor_port(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_mirror_source_port(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_mirror_source_port(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_arl_table(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_flush_arl_table(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_port_reset_mib(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_port_mib(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_flush_port_arl_table(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_set_vid(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_vid(switch_dev *dev, const switch_attr *attr, switch_value *val);
int ar8xxx_sw_get_pvid(switch_dev *dev, int port, int *vlan);
int ar8xxx_sw_set_pvid(switch_dev *dev, int port, int vlan);
int ar8xxx_sw_get_ports(switch_dev *dev, switch_value *val);
int ar8xxx_sw_set_ports(switch_dev *dev, switch_value *val);
int ar8xxx_sw_hw_apply(switch_dev *dev);
int ar8xxx_sw_reset_switch(switch_dev *dev);
int ar8xxx_sw_get_port_link(switch_dev *dev, int port, switch_link_state *link);

extern const ar8xxx_chip ar8327_chip, ar8337_chip;

// The PHY driver's operations, the AR8216 header hooks and the AR8327's
// board-record and device-tree set-up (also for the self-tests).
struct net_device;
struct skbuff;
struct device_node;
struct ar8327_pad_cfg;
struct ar8327_platform_data;
int ar8xxx_bind_phy(phy_device *phydev);
void ar8xxx_unbind_phy(phy_device *phydev);
int ar8xxx_config_phy(phy_device *phydev);
int ar8xxx_read_phy_status(phy_device *phydev);
skbuff *ar8216_mangle_rx(net_device *dev, skbuff *skb);
skbuff *ar8216_mangle_tx(net_device *dev, skbuff *skb);
u32 ar8327_pad_value(const ar8327_pad_cfg *cfg);
int ar8327_hw_config_of(ar8xxx_switch *priv, device_node *np);
int ar8327_hw_config_pdata(ar8xxx_switch *priv, const ar8327_platform_data *pdata);
struct device_attribute;
// The "enable_hw_mode" file of an LED with mode 0.
const device_attribute *ar8327_led_hw_mode_attr();
extern const ar8xxx_mib_desc ar8236_mibs[39];
