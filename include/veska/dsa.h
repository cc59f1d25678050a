// Distributed switch: a switch chip managed over MDIO whose CPU port is
// cabled to one of the SoC's MACs (the master device). Each front port
// becomes a network device of its own (a slave device); frames between
// the slaves and the master carry a per-frame tag naming the port.
#pragma once
#include <veska/list.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct device;
struct device_node;
struct net_device;
struct mii_bus;
struct phy_device;
struct skbuff;
struct packet_handler;
struct ethtool_wolinfo;
struct ethtool_eee;
struct ethtool_regs;
struct ethtool_eeprom;
struct switchdev_trans;
struct switchdev_obj_port_vlan;
struct switchdev_obj_port_fdb;
struct switchdev_obj;

constexpr int DSA_MAX_SWITCHES = 4, DSA_MAX_PORTS = 12;
enum : u32 { DSA_TAG_PROTO_NONE = 0, DSA_TAG_PROTO_TRAILER = 2 };

struct dsa_chip;

// What a switch-chip driver offers; every slot after setup may be empty.
struct dsa_switch_driver {
  list_head list;
  u32 tag_protocol;
  int priv_size;
  const char *(*probe)(device *host_dev, int sw_addr);
  int (*setup)(dsa_chip *ds);
  int (*set_addr)(dsa_chip *ds, const u8 *addr);
  u32 (*get_phy_flags)(dsa_chip *ds, int port);
  int (*phy_read)(dsa_chip *ds, int port, int regnum);
  int (*phy_write)(dsa_chip *ds, int port, int regnum, u16 val);
  void (*poll_link)(dsa_chip *ds);
  void (*adjust_link)(dsa_chip *ds, int port, phy_device *phydev);
  void (*fixed_link_update)(dsa_chip *ds, int port, void *st);
  void (*get_strings)(dsa_chip *ds, int port, u8 *data);
  void (*get_ethtool_stats)(dsa_chip *ds, int port, u64 *data);
  int (*get_sset_count)(dsa_chip *ds);
  void (*get_wol)(dsa_chip *ds, int port, ethtool_wolinfo *w);
  int (*set_wol)(dsa_chip *ds, int port, ethtool_wolinfo *w);
  int (*suspend)(dsa_chip *ds);
  int (*resume)(dsa_chip *ds);
  int (*port_enable)(dsa_chip *ds, int port, phy_device *phy);
  void (*port_disable)(dsa_chip *ds, int port, phy_device *phy);
  int (*set_eee)(dsa_chip *ds, int port, phy_device *phydev, ethtool_eee *e);
  int (*get_eee)(dsa_chip *ds, int port, ethtool_eee *e);
  int (*get_eeprom_len)(dsa_chip *ds);
  int (*get_eeprom)(dsa_chip *ds, ethtool_eeprom *eeprom, u8 *data);
  int (*set_eeprom)(dsa_chip *ds, ethtool_eeprom *eeprom, u8 *data);
  int (*get_regs_len)(dsa_chip *ds, int port);
  void (*get_regs)(dsa_chip *ds, int port, ethtool_regs *regs, void *p);
  int (*port_join_bridge)(dsa_chip *ds, int port, u32 br_port_mask);
  int (*port_leave_bridge)(dsa_chip *ds, int port, u32 br_port_mask);
  int (*port_stp_update)(dsa_chip *ds, int port, u8 state);
  int (*port_vlan_prepare)(dsa_chip *ds, int port, const switchdev_obj_port_vlan *vlan, switchdev_trans *trans);
  int (*port_vlan_add)(dsa_chip *ds, int port, const switchdev_obj_port_vlan *vlan, switchdev_trans *trans);
  int (*port_vlan_del)(dsa_chip *ds, int port, const switchdev_obj_port_vlan *vlan);
  int (*port_pvid_get)(dsa_chip *ds, int port, u16 *pvid);
  int (*vlan_getnext)(dsa_chip *ds, u16 *vid, unsigned long *ports, unsigned long *untagged);
  int (*port_fdb_prepare)(dsa_chip *ds, int port, const switchdev_obj_port_fdb *fdb, switchdev_trans *trans);
  int (*port_fdb_add)(dsa_chip *ds, int port, const switchdev_obj_port_fdb *fdb, switchdev_trans *trans);
  int (*port_fdb_del)(dsa_chip *ds, int port, const switchdev_obj_port_fdb *fdb);
  int (*port_fdb_dump)(dsa_chip *ds, int port, switchdev_obj_port_fdb *fdb, int (*cb)(switchdev_obj *obj));
};

// One chip of a tree, as platform data or as built from a device tree.
struct dsa_chip_config {
  device *host_dev;  // the MDIO bus's device, referenced
  int sw_addr;
  int eeprom_len;
  device_node *of_node;
  char *port_names[DSA_MAX_PORTS];
  device_node *port_dn[DSA_MAX_PORTS];
  s8 *rtable;  // per chip: the local port towards it, -1 none
};
static_assert(sizeof(dsa_chip_config) == 116);

struct dsa_config {
  device *netdev;
  net_device *of_netdev;
  u32 nr_chips;
  dsa_chip_config *chip;
};
static_assert(sizeof(dsa_config) == 16);

using dsa_rcv_fn = int (*)(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);

// A switch tree, hung on its master's dsa_ptr once complete.
struct dsa_tree {
  dsa_config *pd;
  net_device *master_netdev;
  dsa_rcv_fn rcv;
  u32 tag_protocol;
  s8 cpu_switch;
  s8 cpu_port;
  bool link_poll_needed;
  work_item link_poll_work;
  wheel_timer link_poll_timer;
  dsa_chip *ds[DSA_MAX_SWITCHES];
};

struct dsa_chip {
  dsa_tree *dst;
  int index;
  u32 tag_protocol;
  dsa_chip_config *pd;
  dsa_switch_driver *drv;
  device *master_dev;  // the host (MDIO bus) device
  u32 dsa_port_mask;
  u32 phys_port_mask;
  u32 phys_mii_mask;
  mii_bus *slave_mii_bus;
  net_device *ports[DSA_MAX_PORTS];
  alignas(8) u8 priv[];
};

static inline void *ds_to_priv(dsa_chip *ds) { return ds->priv; }
static inline bool dsa_is_cpu_port(const dsa_chip *ds, int p) {
  return ds->index == ds->dst->cpu_switch && p == ds->dst->cpu_port;
}
static inline u8 dsa_upstream_port(const dsa_chip *ds) {
  const dsa_tree *dst = ds->dst;
  if (dst->cpu_switch == ds->index) return (u8)dst->cpu_port;
  return (u8)ds->pd->rtable[dst->cpu_switch];
}

void register_switch_driver(dsa_switch_driver *drv);
void unregister_switch_driver(dsa_switch_driver *drv);
mii_bus *dsa_host_dev_to_mii_bus(device *dev);

// A master whose tree has a tag receiver: its frames all carry tags.
bool netdev_uses_dsa(const net_device *dev);

// The slave devices (net/dsa/slave.cpp).
void dsa_port_mii_bus_setup(dsa_chip *ds);
int dsa_port_create(dsa_chip *ds, device *parent, int port, const char *name);
bool dsa_port_dev_check(const net_device *dev);
int dsa_port_netdev_event(unsigned long event, net_device *dev, void *ptr);

// The trailer tag (net/dsa/tag_trailer.cpp).
skbuff *dsa_trailer_xmit(skbuff *skb, net_device *dev);
int dsa_trailer_rcv(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);

// The private area of a slave device.
struct dsa_port_priv {
  net_device *dev;
  skbuff *(*xmit)(skbuff *skb, net_device *dev);
  dsa_chip *parent;
  u8 port;
  phy_device *phy;
  int phy_interface;
  int old_link, old_speed, old_duplex;
  net_device *bridge_dev;
};
