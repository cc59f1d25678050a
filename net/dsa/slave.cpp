// The slave devices of a switch tree: one network device per front port,
// sending through the master with the tree's tag, reaching its PHY over the
// slave MDIO bus, and passing bridge state and offload objects to the
// switch driver.
#include <veska/device.h>
#include <veska/dsa.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/ethtool.h>
#include <veska/kernel.h>
#include <veska/netdevice.h>
#include <veska/of.h>
#include <veska/of_net.h>
#include <veska/phy.h>
#include <veska/printk.h>
#include <veska/rtnl_bridge.h>
#include <veska/rtnl_link.h>
#include <veska/sch_generic.h>
#include <veska/skbuff.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/switchdev.h>

namespace {

dsa_port_priv *priv_of(const net_device *dev) { return (dsa_port_priv *)netdev_priv(dev); }
net_device *master_of(const dsa_port_priv *p) { return p->parent->dst->master_netdev; }

// ---- The slave MDIO bus ----

int dsa_port_mii_read(mii_bus *bus, int addr, int reg) {
  auto *ds = (dsa_chip *)bus->priv;
  if (ds->phys_mii_mask & (1u << addr)) return ds->drv->phy_read(ds, addr, reg);
  return 0xffff;
}

int dsa_port_mii_write(mii_bus *bus, int addr, int reg, u16 val) {
  auto *ds = (dsa_chip *)bus->priv;
  if (ds->phys_mii_mask & (1u << addr)) return ds->drv->phy_write(ds, addr, reg, val);
  return 0;
}

// ---- Device operations ----

int dsa_port_link_index(const net_device *dev) { return master_of(priv_of(dev))->ifindex; }

int dsa_port_open(net_device *dev) {
  dsa_port_priv *p = priv_of(dev);
  net_device *master = master_of(p);
  dsa_chip *ds = p->parent;
  u8 stp_state = p->bridge_dev ? 4 : 3;  // blocking inside a bridge, else forwarding
  int err;
  if (!(master->flags & IFF_UP)) return -ENETDOWN;
  if (!ether_addr_equal(dev->dev_addr, master->dev_addr)) {
    err = dev_uc_add(master, dev->dev_addr);
    if (err < 0) return err;
  }
  if (dev->flags & IFF_ALLMULTI) {
    err = dev_set_allmulti(master, 1);
    if (err < 0) goto del_unicast;
  }
  if (dev->flags & IFF_PROMISC) {
    err = dev_set_promiscuity(master, 1);
    if (err < 0) goto clear_allmulti;
  }
  if (ds->drv->port_enable) {
    err = ds->drv->port_enable(ds, p->port, p->phy);
    if (err) goto clear_promisc;
  }
  if (ds->drv->port_stp_update) ds->drv->port_stp_update(ds, p->port, stp_state);
  if (p->phy) phy_start(p->phy);
  return 0;

clear_promisc:
  if (dev->flags & IFF_PROMISC) (void)dev_set_promiscuity(master, -1);
clear_allmulti:
  if (dev->flags & IFF_ALLMULTI) (void)dev_set_allmulti(master, -1);
del_unicast:
  if (!ether_addr_equal(dev->dev_addr, master->dev_addr)) (void)dev_uc_del(master, dev->dev_addr);
  return err;
}

int dsa_port_close(net_device *dev) {
  dsa_port_priv *p = priv_of(dev);
  net_device *master = master_of(p);
  dsa_chip *ds = p->parent;
  if (p->phy) phy_stop(p->phy);
  dev_mc_unsync(master, dev);
  dev_uc_unsync(master, dev);
  if (dev->flags & IFF_ALLMULTI) (void)dev_set_allmulti(master, -1);
  if (dev->flags & IFF_PROMISC) (void)dev_set_promiscuity(master, -1);
  if (!ether_addr_equal(dev->dev_addr, master->dev_addr)) (void)dev_uc_del(master, dev->dev_addr);
  if (ds->drv->port_disable) ds->drv->port_disable(ds, p->port, p->phy);
  if (ds->drv->port_stp_update) ds->drv->port_stp_update(ds, p->port, 0);
  return 0;
}

netdev_tx_t dsa_port_xmit(skbuff *skb, net_device *dev) {
  dsa_port_priv *p = priv_of(dev);
  dev->stats.tx_packets++;
  dev->stats.tx_bytes += skb->len;
  skbuff *nskb = p->xmit(skb, dev);
  if (!nskb) return NETDEV_TX_OK;
  nskb->dev = master_of(p);
  (void)dev_queue_xmit(nskb);
  return NETDEV_TX_OK;
}

skbuff *dsa_port_xmit_untagged(skbuff *skb, net_device *) { return skb; }

void dsa_port_rx_flags_changed(net_device *dev, int change) {
  net_device *master = master_of(priv_of(dev));
  if (change & IFF_ALLMULTI) (void)dev_set_allmulti(master, dev->flags & IFF_ALLMULTI ? 1 : -1);
  if (change & IFF_PROMISC) (void)dev_set_promiscuity(master, dev->flags & IFF_PROMISC ? 1 : -1);
}

void dsa_port_sync_rx_mode(net_device *dev) {
  net_device *master = master_of(priv_of(dev));
  (void)dev_mc_sync(master, dev);
  (void)dev_uc_sync(master, dev);
}

int dsa_port_set_address(net_device *dev, void *a) {
  net_device *master = master_of(priv_of(dev));
  auto *addr = (const sockaddr *)a;
  const u8 *mac = (const u8 *)addr->sa_data;
  if (!is_valid_ether_addr(mac)) return -EADDRNOTAVAIL;
  if (dev->flags & IFF_UP) {
    if (!ether_addr_equal(mac, master->dev_addr)) {
      int err = dev_uc_add(master, mac);
      if (err < 0) return err;
    }
    if (!ether_addr_equal(dev->dev_addr, master->dev_addr)) (void)dev_uc_del(master, dev->dev_addr);
  }
  memcpy(dev->dev_addr, mac, ETH_ALEN);
  return 0;
}

int dsa_port_ioctl(net_device *dev, void *ifr, int cmd) {
  dsa_port_priv *p = priv_of(dev);
  if (p->phy) return phy_mii_ioctl(p->phy, ifr, cmd);
  return -EOPNOTSUPP;
}

// ---- Ethtool ----

int dsa_port_get_settings(net_device *dev, ethtool_cmd *cmd) {
  dsa_port_priv *p = priv_of(dev);
  if (!p->phy) return -EOPNOTSUPP;
  int err = phy_read_status(p->phy);
  if (err == 0) err = phy_ethtool_gset(p->phy, cmd);
  return err;
}

int dsa_port_set_settings(net_device *dev, ethtool_cmd *cmd) {
  dsa_port_priv *p = priv_of(dev);
  if (p->phy) return phy_ethtool_sset(p->phy, cmd);
  return -EOPNOTSUPP;
}

void dsa_port_drvinfo(net_device *, ethtool_drvinfo *drvinfo) {
  strscpy(drvinfo->driver, "dsa", sizeof(drvinfo->driver));
  strscpy(drvinfo->version, "0.1", sizeof(drvinfo->version));
  strscpy(drvinfo->fw_version, "N/A", sizeof(drvinfo->fw_version));
  strscpy(drvinfo->bus_info, "platform", sizeof(drvinfo->bus_info));
}

int dsa_port_regs_len(net_device *dev) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (ds->drv->get_regs_len) return ds->drv->get_regs_len(ds, p->port);
  return -EOPNOTSUPP;
}

void dsa_port_get_regs(net_device *dev, ethtool_regs *regs, void *buf) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (ds->drv->get_regs) ds->drv->get_regs(ds, p->port, regs, buf);
}

int dsa_port_restart_aneg(net_device *dev) {
  dsa_port_priv *p = priv_of(dev);
  if (p->phy) return genphy_restart_aneg(p->phy);
  return -EOPNOTSUPP;
}

u32 dsa_port_get_link(net_device *dev) {
  dsa_port_priv *p = priv_of(dev);
  if (p->phy) {
    (void)genphy_update_link(p->phy);
    return (u32)p->phy->link;
  }
  return (u32)-EOPNOTSUPP;
}

int dsa_port_eeprom_len(net_device *dev) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (ds->pd->eeprom_len) return ds->pd->eeprom_len;
  if (ds->drv->get_eeprom_len) return ds->drv->get_eeprom_len(ds);
  return 0;
}

int dsa_port_get_eeprom(net_device *dev, ethtool_eeprom *eeprom, u8 *data) {
  dsa_chip *ds = priv_of(dev)->parent;
  if (ds->drv->get_eeprom) return ds->drv->get_eeprom(ds, eeprom, data);
  return -EOPNOTSUPP;
}

int dsa_port_set_eeprom(net_device *dev, ethtool_eeprom *eeprom, u8 *data) {
  dsa_chip *ds = priv_of(dev)->parent;
  if (ds->drv->set_eeprom) return ds->drv->set_eeprom(ds, eeprom, data);
  return -EOPNOTSUPP;
}

constexpr const char dsa_port_stat_strings[4][ETH_GSTRING_LEN] = {"tx_packets", "tx_bytes", "rx_packets",
                                                                   "rx_bytes"};

void dsa_port_stat_names(net_device *dev, u32 stringset, u8 *data) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (stringset != ETH_SS_STATS) return;
  memcpy(data, dsa_port_stat_strings, sizeof(dsa_port_stat_strings));
  if (ds->drv->get_strings) ds->drv->get_strings(ds, p->port, data + sizeof(dsa_port_stat_strings));
}

void dsa_port_stats(net_device *dev, ethtool_stats *, u64 *data) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  data[0] = dev->stats.tx_packets;
  data[1] = dev->stats.tx_bytes;
  data[2] = dev->stats.rx_packets;
  data[3] = dev->stats.rx_bytes;
  if (ds->drv->get_ethtool_stats) ds->drv->get_ethtool_stats(ds, p->port, data + 4);
}

int dsa_port_stat_count(net_device *dev, int sset) {
  dsa_chip *ds = priv_of(dev)->parent;
  if (sset != (int)ETH_SS_STATS) return -EOPNOTSUPP;
  int count = 4;
  if (ds->drv->get_sset_count) count += ds->drv->get_sset_count(ds);
  return count;
}

void dsa_port_get_wol(net_device *dev, ethtool_wolinfo *w) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (ds->drv->get_wol) ds->drv->get_wol(ds, p->port, w);
}

int dsa_port_set_wol(net_device *dev, ethtool_wolinfo *w) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (ds->drv->set_wol) return ds->drv->set_wol(ds, p->port, w);
  return -EOPNOTSUPP;
}

int dsa_port_set_eee(net_device *dev, ethtool_eee *e) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (!ds->drv->set_eee) return -EOPNOTSUPP;
  int ret = ds->drv->set_eee(ds, p->port, p->phy, e);
  if (ret) return ret;
  if (p->phy) ret = phy_ethtool_set_eee(p->phy, e);
  return ret;
}

int dsa_port_get_eee(net_device *dev, ethtool_eee *e) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (!ds->drv->get_eee) return -EOPNOTSUPP;
  int ret = ds->drv->get_eee(ds, p->port, e);
  if (ret) return ret;
  if (p->phy) ret = phy_ethtool_get_eee(p->phy, e);
  return ret;
}

// ---- Switch offload ----

int dsa_port_attr_get(net_device *dev, switchdev_attr *attr) {
  dsa_chip *ds = priv_of(dev)->parent;
  switch (attr->id) {
    case SWITCHDEV_ATTR_ID_PORT_PARENT_ID: {
      u32 index = (u32)ds->index;
      memcpy(attr->u.ppid.id, &index, sizeof(index));
      attr->u.ppid.id_len = sizeof(index);
      return 0;
    }
    default:
      return -EOPNOTSUPP;
  }
}

int dsa_port_attr_set(net_device *dev, const switchdev_attr *attr, switchdev_trans *trans) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (attr->id != SWITCHDEV_ATTR_ID_PORT_STP_STATE) return -EOPNOTSUPP;
  if (switchdev_trans_ph_prepare(trans)) return ds->drv->port_stp_update ? 0 : -EOPNOTSUPP;
  return ds->drv->port_stp_update(ds, p->port, attr->u.stp_state);
}

int dsa_port_vlan_add(net_device *dev, const switchdev_obj_port_vlan *vlan, switchdev_trans *trans) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (switchdev_trans_ph_prepare(trans)) {
    if (!ds->drv->port_vlan_prepare || !ds->drv->port_vlan_add || !ds->drv->vlan_getnext) return -EOPNOTSUPP;
    if (!vlan->vid_begin) return -EOPNOTSUPP;
    // A VLAN already used by a port of another bridge cannot be shared.
    u16 vid = vlan->vid_begin - 1;
    for (;;) {
      unsigned long members = 0, untagged = 0;
      int err = ds->drv->vlan_getnext(ds, &vid, &members, &untagged);
      if (err == -ENOENT) break;
      if (err) return err;
      if (vid > vlan->vid_end) break;
      if (!members) continue;
      int lowest = __builtin_ctzl(members);
      net_device *other = lowest < DSA_MAX_PORTS ? ds->ports[lowest] : nullptr;
      net_device *other_br = other ? priv_of(other)->bridge_dev : nullptr;
      if (other && other_br != p->bridge_dev) return -EOPNOTSUPP;
    }
    return ds->drv->port_vlan_prepare(ds, p->port, vlan, trans);
  }
  return ds->drv->port_vlan_add(ds, p->port, vlan, trans);
}

int dsa_port_fdb_add(net_device *dev, const switchdev_obj_port_fdb *fdb, switchdev_trans *trans) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (!ds->drv->port_fdb_prepare || !ds->drv->port_fdb_add) return -EOPNOTSUPP;
  if (switchdev_trans_ph_prepare(trans)) return ds->drv->port_fdb_prepare(ds, p->port, fdb, trans);
  return ds->drv->port_fdb_add(ds, p->port, fdb, trans);
}

int dsa_port_obj_add(net_device *dev, const switchdev_obj *obj, switchdev_trans *trans) {
  switch (obj->id) {
    case SWITCHDEV_OBJ_ID_PORT_VLAN:
      return dsa_port_vlan_add(dev, (const switchdev_obj_port_vlan *)obj, trans);
    case SWITCHDEV_OBJ_ID_PORT_FDB:
      return dsa_port_fdb_add(dev, (const switchdev_obj_port_fdb *)obj, trans);
    default:
      return -EOPNOTSUPP;
  }
}

int dsa_port_obj_del(net_device *dev, const switchdev_obj *obj) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  switch (obj->id) {
    case SWITCHDEV_OBJ_ID_PORT_VLAN:
      if (!ds->drv->port_vlan_del) return -EOPNOTSUPP;
      return ds->drv->port_vlan_del(ds, p->port, (const switchdev_obj_port_vlan *)obj);
    case SWITCHDEV_OBJ_ID_PORT_FDB:
      if (!ds->drv->port_fdb_del) return -EOPNOTSUPP;
      return ds->drv->port_fdb_del(ds, p->port, (const switchdev_obj_port_fdb *)obj);
    default:
      return -EOPNOTSUPP;
  }
}

int dsa_port_vlan_dump(net_device *dev, switchdev_obj_port_vlan *vlan, switchdev_obj_dump_cb_t cb) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  if (!ds->drv->port_pvid_get || !ds->drv->vlan_getnext) return -EOPNOTSUPP;
  u16 pvid;
  int err = ds->drv->port_pvid_get(ds, p->port, &pvid);
  if (err) return err;
  u16 vid = 0;
  for (;;) {
    unsigned long members = 0, untagged = 0;
    err = ds->drv->vlan_getnext(ds, &vid, &members, &untagged);
    if (err) break;
    if (!(members & (1ul << p->port))) continue;
    u32 id = vlan->obj.id, oflags = vlan->obj.flags;
    *vlan = {};
    vlan->obj.id = id;
    vlan->obj.flags = oflags;
    vlan->vid_begin = vlan->vid_end = vid;
    if (vid == pvid) vlan->flags |= BRIDGE_VLAN_INFO_PVID;
    if (untagged & (1ul << p->port)) vlan->flags |= BRIDGE_VLAN_INFO_UNTAGGED;
    err = cb(&vlan->obj);
    if (err) break;
  }
  return err == -ENOENT ? 0 : err;
}

int dsa_port_obj_dump(net_device *dev, switchdev_obj *obj, switchdev_obj_dump_cb_t cb) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  switch (obj->id) {
    case SWITCHDEV_OBJ_ID_PORT_VLAN:
      return dsa_port_vlan_dump(dev, (switchdev_obj_port_vlan *)obj, cb);
    case SWITCHDEV_OBJ_ID_PORT_FDB:
      if (!ds->drv->port_fdb_dump) return -EOPNOTSUPP;
      return ds->drv->port_fdb_dump(ds, p->port, (switchdev_obj_port_fdb *)obj, cb);
    default:
      return -EOPNOTSUPP;
  }
}

// ---- Bridge membership ----

u32 dsa_bridge_port_mask(dsa_chip *ds, net_device *bridge) {
  u32 mask = 0;
  for (int port = 0; port < DSA_MAX_PORTS; port++) {
    if (!(ds->phys_port_mask & (1u << port))) continue;
    net_device *slave = ds->ports[port];
    if (slave && priv_of(slave)->bridge_dev == bridge) mask |= 1u << port;
  }
  return mask;
}

int dsa_port_bridge_join(dsa_port_priv *p, net_device *br) {
  dsa_chip *ds = p->parent;
  p->bridge_dev = br;
  if (!ds->drv->port_join_bridge) return -EOPNOTSUPP;
  int ret = ds->drv->port_join_bridge(ds, p->port, dsa_bridge_port_mask(ds, br));
  return ret;
}

int dsa_port_bridge_leave(dsa_port_priv *p) {
  dsa_chip *ds = p->parent;
  net_device *br = p->bridge_dev;
  int ret = -EOPNOTSUPP;
  p->bridge_dev = nullptr;
  if (ds->drv->port_leave_bridge) ret = ds->drv->port_leave_bridge(ds, p->port, dsa_bridge_port_mask(ds, br));
  // Outside the bridge the port forwards on its own again.
  if (ds->drv->port_stp_update) ds->drv->port_stp_update(ds, p->port, 3);
  return ret;
}

// ---- PHY ----

void dsa_port_link_changed(net_device *dev) {
  dsa_port_priv *p = priv_of(dev);
  dsa_chip *ds = p->parent;
  bool status_changed = false;
  phy_device *phy = p->phy;
  if (p->old_link != phy->link) {
    status_changed = true;
    p->old_link = phy->link;
  }
  if (p->old_duplex != phy->duplex) {
    status_changed = true;
    p->old_duplex = phy->duplex;
  }
  if (p->old_speed != phy->speed) {
    status_changed = true;
    p->old_speed = phy->speed;
  }
  if (ds->drv->adjust_link && status_changed) ds->drv->adjust_link(ds, p->port, phy);
  if (status_changed) phy_print_status(phy);
}

int dsa_port_connect_bus_phy(dsa_port_priv *p, net_device *dev, int addr) {
  dsa_chip *ds = p->parent;
  p->phy = ds->slave_mii_bus->phy_map[addr];
  if (!p->phy) {
    netdev_err(dev, "no phy at %d\n", addr);
    return -ENODEV;
  }
  if (p->phy_interface == PHY_INTERFACE_MODE_NA) p->phy_interface = p->phy->interface;
  int err = phy_connect_direct(dev, p->phy, dsa_port_link_changed, p->phy_interface);
  if (err) p->phy = nullptr;
  return err;
}

int dsa_port_phy_setup(dsa_port_priv *p, net_device *dev) {
  dsa_chip *ds = p->parent;
  device_node *port_dn = dev->dev.of_node;
  u32 phy_flags = 0;
  int ret;
  int mode = port_dn ? of_get_phy_mode(port_dn) : -ENODEV;
  p->phy_interface = mode < 0 ? PHY_INTERFACE_MODE_NA : mode;
  if (ds->drv->get_phy_flags) phy_flags = ds->drv->get_phy_flags(ds, p->port);
  device_node *phy_dn = port_dn ? of_parse_phandle(port_dn, "phy-handle", 0) : nullptr;
  if (phy_dn) {
    u32 phy_id;
    ret = of_property_read_u32(phy_dn, "reg", &phy_id);
    if (!ret && phy_id < PHY_MAX_ADDR && (ds->phys_mii_mask & (1u << phy_id))) {
      ret = dsa_port_connect_bus_phy(p, dev, (int)phy_id);
      if (ret) {
        netdev_err(dev, "failed to connect to phy%u: %d\n", phy_id, ret);
        return ret;
      }
    } else {
      phy_device *phy = of_phy_connect(dev, phy_dn, dsa_port_link_changed, phy_flags, p->phy_interface);
      p->phy = IS_ERR_OR_NULL(phy) ? nullptr : phy;
    }
  }
  if (p->phy) {
    netdev_info(dev, "attached PHY at address %d [%s]\n", p->phy->addr, p->phy->drv->name);
  } else {
    ret = dsa_port_connect_bus_phy(p, dev, p->port);
    if (ret) {
      netdev_err(dev, "failed to connect to port %d: %d\n", p->port, ret);
      return ret;
    }
  }
  return 0;
}

constinit const net_device_ops dsa_port_netdev_ops = {
    .ndo_open = dsa_port_open,
    .ndo_stop = dsa_port_close,
    .ndo_start_xmit = dsa_port_xmit,
    .ndo_change_rx_flags = dsa_port_rx_flags_changed,
    .ndo_set_rx_mode = dsa_port_sync_rx_mode,
    .ndo_set_mac_address = dsa_port_set_address,
    .ndo_do_ioctl = dsa_port_ioctl,
    .ndo_get_iflink = dsa_port_link_index,
    .ndo_fdb_add = switchdev_port_fdb_add,
    .ndo_fdb_del = switchdev_port_fdb_del,
    .ndo_fdb_dump = switchdev_port_fdb_dump,
    .ndo_bridge_setlink = switchdev_port_bridge_setlink,
    .ndo_bridge_getlink = switchdev_port_bridge_getlink,
    .ndo_bridge_dellink = switchdev_port_bridge_dellink,
};

constinit const ethtool_ops dsa_port_ethtool_ops = {
    .get_settings = dsa_port_get_settings,
    .set_settings = dsa_port_set_settings,
    .get_drvinfo = dsa_port_drvinfo,
    .get_regs_len = dsa_port_regs_len,
    .get_regs = dsa_port_get_regs,
    .get_wol = dsa_port_get_wol,
    .set_wol = dsa_port_set_wol,
    .nway_reset = dsa_port_restart_aneg,
    .get_link = dsa_port_get_link,
    .get_eeprom_len = dsa_port_eeprom_len,
    .get_eeprom = dsa_port_get_eeprom,
    .set_eeprom = dsa_port_set_eeprom,
    .get_strings = dsa_port_stat_names,
    .get_ethtool_stats = dsa_port_stats,
    .get_sset_count = dsa_port_stat_count,
    .get_eee = dsa_port_get_eee,
    .set_eee = dsa_port_set_eee,
};

constinit const switchdev_ops dsa_port_switchdev_ops = {
    .switchdev_port_attr_get = dsa_port_attr_get,
    .switchdev_port_attr_set = dsa_port_attr_set,
    .switchdev_port_obj_add = dsa_port_obj_add,
    .switchdev_port_obj_del = dsa_port_obj_del,
    .switchdev_port_obj_dump = dsa_port_obj_dump,
};

constinit const device_type dsa_type = {.name = "dsa"};

}  // namespace

void dsa_port_mii_bus_setup(dsa_chip *ds) {
  mii_bus *bus = ds->slave_mii_bus;
  bus->priv = ds;
  bus->name = "dsa slave smi";
  bus->read = dsa_port_mii_read;
  bus->write = dsa_port_mii_write;
  snprintf(bus->id, MII_BUS_ID_SIZE, "dsa-%d:%.2x", ds->index, ds->pd->sw_addr);
  bus->parent = ds->master_dev;
  // Only the front ports' addresses are probed.
  bus->phy_mask = ~ds->phys_mii_mask;
}

bool dsa_port_dev_check(const net_device *dev) { return dev->netdev_ops == &dsa_port_netdev_ops; }

int dsa_port_create(dsa_chip *ds, device *parent, int port, const char *name) {
  net_device *master = ds->dst->master_netdev;
  net_device *slave_dev = alloc_netdev(sizeof(dsa_port_priv), name, NET_NAME_UNKNOWN, ether_setup);
  if (!slave_dev) return -ENOMEM;
  slave_dev->features = master->vlan_features;
  slave_dev->vlan_features = master->vlan_features;
  slave_dev->ethtool_ops = &dsa_port_ethtool_ops;
  memcpy(slave_dev->dev_addr, master->dev_addr, ETH_ALEN);
  slave_dev->addr_assign_type = master->addr_assign_type;
  slave_dev->priv_flags |= IFF_NO_QUEUE;
  slave_dev->netdev_ops = &dsa_port_netdev_ops;
  slave_dev->switchdev_ops = &dsa_port_switchdev_ops;
  slave_dev->dev.type = &dsa_type;
  slave_dev->dev.parent = parent;
  slave_dev->dev.of_node = ds->pd->port_dn[port];

  dsa_port_priv *p = priv_of(slave_dev);
  p->dev = slave_dev;
  p->parent = ds;
  p->port = (u8)port;
  p->xmit = ds->dst->tag_protocol == DSA_TAG_PROTO_TRAILER ? dsa_trailer_xmit : dsa_port_xmit_untagged;
  p->old_link = -1;
  p->old_duplex = -1;
  p->old_speed = -1;
  ds->ports[port] = slave_dev;

  int ret = dsa_port_phy_setup(p, slave_dev);
  if (ret) {
    netdev_err(master, "error %d setting up slave phy\n", ret);
    ds->ports[port] = nullptr;
    free_netdev(slave_dev);
    return ret;
  }
  ret = register_netdev(slave_dev);
  if (ret) {
    netdev_err(master, "error %d registering interface %s\n", ret, slave_dev->name);
    phy_disconnect(p->phy);
    ds->ports[port] = nullptr;
    free_netdev(slave_dev);
    return ret;
  }
  netif_carrier_off(slave_dev);
  return 0;
}

int dsa_port_netdev_event(unsigned long event, net_device *dev, void *ptr) {
  if (event != NETDEV_CHANGEUPPER) return NOTIFY_DONE;
  dsa_port_priv *p = priv_of(dev);
  net_device *upper = netdev_master_upper_dev_get(dev);
  int err = 0;
  if (upper && upper->rtnl_link_ops && !strcmp(upper->rtnl_link_ops->kind, "bridge")) {
    err = dsa_port_bridge_join(p, upper);
  } else if (p->bridge_dev) {
    err = dsa_port_bridge_leave(p);
  }
  if (err && err != -EOPNOTSUPP) netdev_warn(dev, "failed to reflect master change\n");
  return NOTIFY_DONE;
}
