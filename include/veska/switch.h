// Switch chips as programs see them: a driver describes each switch it
// finds as a switch_dev with its operations and named attributes and
// registers it; the registry offers every switch through the generic
// netlink family "switch" (list switches, list attributes, get and set them
// globally, per port and per VLAN), adds the default attributes ("apply",
// "reset", "pvid", "link", "ports"), reads an optional port map from the
// device tree and gives the switch an LED trigger named like it.
#pragma once
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct device_node;
struct net_device;
struct switch_dev;
struct switch_attr;
struct switch_trig;

// Value types of an attribute.
enum switch_val_type : int {
  SWITCH_TYPE_UNSPEC = 0,
  SWITCH_TYPE_INT = 1,
  SWITCH_TYPE_STRING = 2,
  SWITCH_TYPE_PORTS = 3,
  SWITCH_TYPE_LINK = 4,
  SWITCH_TYPE_NOVAL = 5,
};

// Commands and attributes of the "switch" family.
enum : u8 {
  SWITCH_CMD_UNSPEC,
  SWITCH_CMD_GET_SWITCH,
  SWITCH_CMD_NEW_ATTR,
  SWITCH_CMD_LIST_GLOBAL,
  SWITCH_CMD_GET_GLOBAL,
  SWITCH_CMD_SET_GLOBAL,
  SWITCH_CMD_LIST_PORT,
  SWITCH_CMD_GET_PORT,
  SWITCH_CMD_SET_PORT,
  SWITCH_CMD_LIST_VLAN,
  SWITCH_CMD_GET_VLAN,
  SWITCH_CMD_SET_VLAN,
};

enum : int {
  SWITCH_ATTR_UNSPEC,
  SWITCH_ATTR_TYPE,
  SWITCH_ATTR_ID,
  SWITCH_ATTR_DEV_NAME,
  SWITCH_ATTR_ALIAS,
  SWITCH_ATTR_NAME,
  SWITCH_ATTR_VLANS,
  SWITCH_ATTR_PORTS,
  SWITCH_ATTR_PORTMAP,
  SWITCH_ATTR_CPU_PORT,
  SWITCH_ATTR_OP_ID,
  SWITCH_ATTR_OP_TYPE,
  SWITCH_ATTR_OP_NAME,
  SWITCH_ATTR_OP_PORT,
  SWITCH_ATTR_OP_VLAN,
  SWITCH_ATTR_OP_VALUE_INT,
  SWITCH_ATTR_OP_VALUE_STR,
  SWITCH_ATTR_OP_VALUE_PORTS,
  SWITCH_ATTR_OP_VALUE_LINK,
  SWITCH_ATTR_OP_DESCRIPTION,
  SWITCH_ATTR_PORT,
  SWITCH_ATTR_MAX = 21,
};

// Inside a port-list entry, a link value and a port-map entry.
enum : int { SWITCH_PORT_ID = 1, SWITCH_PORT_FLAG_TAGGED = 2 };
enum : int {
  SWITCH_LINK_FLAG_LINK = 1,
  SWITCH_LINK_FLAG_DUPLEX = 2,
  SWITCH_LINK_FLAG_ANEG = 3,
  SWITCH_LINK_FLAG_TX_FLOW = 4,
  SWITCH_LINK_FLAG_RX_FLOW = 5,
  SWITCH_LINK_SPEED = 6,
  SWITCH_LINK_FLAG_EEE_100BASET = 7,
  SWITCH_LINK_FLAG_EEE_1000BASET = 8,
};
enum : int { SWITCH_PORTMAP_SEGMENT = 1, SWITCH_PORTMAP_VIRT = 2 };

constexpr int SWITCH_ATTR_DEFAULTS_OFFSET = 0x1000;
constexpr u32 SWITCH_PORT_FLAG_TAGGED_BIT = 4;  // flags of a tagged member (1 << SWITCH_PORT_FLAG_TAGGED)
constexpr u32 SWLIB_LINK_EEE_100 = 0x08, SWLIB_LINK_EEE_1000 = 0x20;
constexpr int SWITCH_MAX = 32;

struct switch_port_entry {
  u32 id;
  u32 flags;
};

struct switch_port_map_entry {
  u32 virt;
  const char *segment;
};

struct switch_link_state {
  u8 link;
  u8 duplex;
  u8 aneg;
  u8 tx_flow;
  u8 rx_flow;
  int speed;
  u32 eee;
};

struct switch_port_traffic {
  u32 tx_bytes;
  u32 rx_bytes;
};

struct switch_value {
  const switch_attr *attr;
  u32 port_vlan;
  u32 len;
  union {
    const char *s;
    u32 i;
    switch_port_entry *ports;
    switch_link_state *link;
  } value;
};

struct switch_attr {
  int disabled;
  int type;
  const char *name;
  const char *description;
  int (*set)(switch_dev *dev, const switch_attr *attr, switch_value *val);
  int (*get)(switch_dev *dev, const switch_attr *attr, switch_value *val);
  // The driver's own words; the drivers here keep a maximum in `max`.
  int id;
  int ofs;
  int max;
};
static_assert(sizeof(switch_attr) == 9 * sizeof(void *));

struct switch_attr_list {
  int n_attr;
  const switch_attr *attr;
};

struct switch_dev_ops {
  switch_attr_list attr_global, attr_port, attr_vlan;
  int (*get_vlan_ports)(switch_dev *dev, switch_value *val);
  int (*set_vlan_ports)(switch_dev *dev, switch_value *val);
  int (*get_port_pvid)(switch_dev *dev, int port, int *val);
  int (*set_port_pvid)(switch_dev *dev, int port, int val);
  int (*apply_config)(switch_dev *dev);
  int (*reset_switch)(switch_dev *dev);
  int (*get_port_link)(switch_dev *dev, int port, switch_link_state *link);
  int (*set_port_link)(switch_dev *dev, int port, switch_link_state *link);
  int (*get_port_stats)(switch_dev *dev, int port, switch_port_traffic *stats);
  int (*phy_read16)(switch_dev *dev, int addr, u8 reg, u16 *value);
  int (*phy_write16)(switch_dev *dev, int addr, u8 reg, u16 value);
};

struct switch_dev {
  device_node *of_node;
  const switch_dev_ops *ops;
  char devname[16];
  const char *name;
  const char *alias;
  net_device *netdev;
  int ports;
  int vlans;
  int cpu_port;
  int id;
  list_head dev_list;
  u32 def_global, def_port, def_vlan;
  mutex sw_mutex;
  switch_port_entry *portbuf;
  switch_port_map_entry *portmap;
  switch_link_state linkbuf;
  char buf[128];
  switch_trig *led_trigger;
};

[[nodiscard]] int register_switch(switch_dev *dev, net_device *netdev);
void unregister_switch(switch_dev *dev);

struct genl_family;
// The "switch" family, for in-kernel tests of its handlers.
const genl_family *switch_genl_family();

// A registered switch by its number ("switch%d"), for in-kernel users.
switch_dev *switch_find_by_devname(const char *devname);
