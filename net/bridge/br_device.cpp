// The bridge's own network device: set-up, open and stop, MTU, address,
// features, counters and the ethtool answers.
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/percpu.h>
#include <veska/irqflags.h>
#include <veska/random.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "br_private.h"

namespace {

// Gives a bridge its face as a network device. br_dev_setup fills the device and the bridge record
// with defaults, and br_netdev_ops then leads the network core to the handlers here and to those
// for forwarding, ioctl and table requests. br_dev_init allocates the counters, which br_dev_free
// releases with the device, or br_dev_unwind when creation fails early. The bridge also holds a
// fake route, whose metrics br_dev_change_mtu keeps in step with the device's MTU.
constexpr unsigned RTAX_MTU_INDEX = 1;  // metric 2 (MTU), 1-based

int br_dev_init(net_device *dev) {
  br_bridge *br = br_of(dev);
  br->stats = (br_port_stats *)__alloc_percpu(sizeof(br_port_stats), 8);
  if (!br->stats) return -ENOMEM;
  memset(br->stats, 0, sizeof(*br->stats));
  return 0;
}

int br_dev_open(net_device *dev) {
  br_bridge *br = br_of(dev);
  netdev_update_features(dev);
  // Clears the driver's stop mark on queue 0, so that transmission can start; br_dev_stop stops
  // the queues again.
  clear_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, 0)->state);
  br_stp_bridge_up(br);
  br_multicast_open(br);
  return 0;
}

int br_dev_stop(net_device *dev) {
  br_stp_bridge_down(br_of(dev));
  br_multicast_stop(br_of(dev));
  netif_tx_stop_all_queues(dev);
  return 0;
}

void br_dev_set_rx_mode(net_device *) {}

void br_dev_change_rx_flags(net_device *dev, int change) {
  // change holds the flags that were altered, not their new values. Only a change of promiscuous
  // mode concerns the ports.
  if (change & (int)IFF_PROMISC) br_ports_set_promisc(br_of(dev));
}

int br_dev_set_mac_address(net_device *dev, void *p) {
  br_bridge *br = br_of(dev);
  const sockaddr *addr = (const sockaddr *)p;
  const u8 *mac = (const u8 *)addr->sa_data;
  if (!is_valid_ether_addr(mac)) return -EADDRNOTAVAIL;
  br_lock_guard g(br);
  // Compared under the bridge lock, so the address cannot change between test and update by
  // another holder of that lock. Setting the present address again succeeds without doing
  // anything.
  if (!ether_addr_equal(dev->dev_addr, mac)) br_set_bridge_addr(br, mac);
  return 0;
}

int br_dev_change_mtu(net_device *dev, int new_mtu) {
  br_bridge *br = br_of(dev);
  // Both ends are allowed: if br_ports_min_mtu gives 1500, then 68 and 1500 pass while 67 and 1501
  // are refused. Negative values fail here too, before the cast to u32.
  if (new_mtu < 68 || new_mtu > br_ports_min_mtu(br)) return -EINVAL;
  dev->mtu = (u32)new_mtu;
  // The fake route's metrics pointer leads to this array, so the new MTU is seen through the route
  // as well.
  br->fake_metrics[RTAX_MTU_INDEX] = (u32)new_mtu;
  return 0;
}

rtnl_link_stats64 *br_dev_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
  br_bridge *br = br_of(dev);
  br_port_stats sum;
  {
    irq_save_guard g;
    sum = *this_cpu_ptr(br->stats);
  }
  stats->tx_bytes = sum.tx_bytes;
  stats->tx_packets = sum.tx_packets;
  stats->rx_bytes = sum.rx_bytes;
  stats->rx_packets = sum.rx_packets;
  // Drops are kept in two places, the device's plain statistics and its separate tx_dropped
  // counter, and are reported as one sum.
  stats->tx_dropped = dev->stats.tx_dropped + (u64)dev->tx_dropped;
  stats->multicast = dev->stats.multicast;
  return stats;
}

int br_dev_add_slave(net_device *dev, net_device *slave_dev) { return br_port_add(br_of(dev), slave_dev); }
int br_dev_del_slave(net_device *dev, net_device *slave_dev) { return br_port_del(br_of(dev), slave_dev); }

netdev_features_t br_dev_fix_features(net_device *dev, netdev_features_t features) {
  return br_features_fix(br_of(dev), features);
}

netdev_features_t br_features_check(skbuff *, net_device *, netdev_features_t features) { return features; }

void br_dev_get_drvinfo(net_device *, ethtool_drvinfo *info) {
  strlcpy(info->driver, "bridge", sizeof(info->driver));
  strlcpy(info->version, "2.3", sizeof(info->version));
  strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
  strlcpy(info->bus_info, "N/A", sizeof(info->bus_info));
}

const ethtool_ops br_ethtool_ops = {.get_drvinfo = br_dev_get_drvinfo, .get_link = ethtool_op_get_link};

void br_dev_free(net_device *dev) {
  // The counters go first, because they are reached through dev, which free_netdev gives back.
  free_percpu(br_of(dev)->stats);
  free_netdev(dev);
}

}  // namespace

// A bridge whose creation failed goes back to free_netdev at once, without
// its delete operation or destructor: what the settings and the address of
// the request made in the record must go first (its local entries, a
// timer, the counters of a registration that failed late).
void br_dev_unwind(net_device *dev) {
  br_bridge *br = br_of(dev);
  br_fdb_delete_port_entries(br, nullptr, 0, true);
  // The _sync form also waits for a handler that is already running, so none of these timers can
  // touch the record after it is freed.
  del_timer_sync(&br->gc_timer);
  del_timer_sync(&br->hello_timer);
  del_timer_sync(&br->tcn_timer);
  del_timer_sync(&br->topology_change_timer);
  br_multicast_stop(br);
  // Only a device that never got past the uninitialized state has its counters freed here;
  // otherwise they are left to br_dev_free. Clearing the pointer guards against a second free.
  if (dev->reg_state == NETREG_UNINITIALIZED && br->stats) {
    free_percpu(br->stats);
    br->stats = nullptr;
  }
}

namespace {

// The fake route's operations: the route never leaves the bridge, so
// only the questions the IPv4/IPv6 filters ask are answered.
unsigned br_fake_mtu(const dst_entry *dst) { return dst->dev->mtu; }
// The route's metrics are marked read-only, and null refuses a writable copy of them.
u32 *br_fake_cow_metrics(dst_entry *, unsigned long) { return nullptr; }
void br_fake_update_pmtu(dst_entry *, sock *, skbuff *, u32) {}
void br_fake_redirect(dst_entry *, sock *, skbuff *) {}
neighbour *br_fake_neigh_lookup(const dst_entry *, skbuff *, const void *) { return nullptr; }

}  // namespace

dst_ops br_fake_dst_ops = {
    .family = 2,
    .mtu = br_fake_mtu,
    .cow_metrics = br_fake_cow_metrics,
    .update_pmtu = br_fake_update_pmtu,
    .redirect = br_fake_redirect,
    .neigh_lookup = br_fake_neigh_lookup,
};

namespace {
constinit const device_type br_type = {.name = "bridge"};
}  // namespace

constinit const net_device_ops br_netdev_ops = {
    .ndo_init = br_dev_init,
    .ndo_open = br_dev_open,
    .ndo_stop = br_dev_stop,
    .ndo_start_xmit = br_dev_start_xmit,
    .ndo_change_rx_flags = br_dev_change_rx_flags,
    .ndo_set_rx_mode = br_dev_set_rx_mode,
    .ndo_set_mac_address = br_dev_set_mac_address,
    .ndo_do_ioctl = br_dev_do_ioctl,
    .ndo_change_mtu = br_dev_change_mtu,
    .ndo_get_stats64 = br_dev_get_stats64,
    .ndo_add_slave = br_dev_add_slave,
    .ndo_del_slave = br_dev_del_slave,
    .ndo_fix_features = br_dev_fix_features,
    .ndo_features_check = br_features_check,
    .ndo_fdb_add = br_fdb_add_request,
    .ndo_fdb_del = br_fdb_del_request,
    .ndo_fdb_dump = br_fdb_dump,
    .ndo_bridge_setlink = br_af_setlink,
    .ndo_bridge_getlink = br_af_getlink,
    .ndo_bridge_dellink = br_af_dellink,
};

void br_fake_rtable_init(br_bridge *br) {
  dst_entry *rt = &br->fake_rtable;
  memset(rt, 0, sizeof(*rt));
  memcpy(br->fake_metrics, dst_default_metrics, sizeof(br->fake_metrics));
  // The bridge itself holds this one reference. The route is part of the bridge record, so paired
  // holds and releases must never bring the count to zero.
  rt->__refcnt = 1;
  rt->dev = br->dev;
  rt->path = rt;
  // The low bits of the pointer serve as flags. This works because the array of u32 is aligned,
  // which leaves those bits zero in its address.
  rt->_metrics = (unsigned long)br->fake_metrics | DST_METRICS_READ_ONLY;
  rt->flags = DST_NOXFRM | DST_FAKE_RTABLE;
  rt->ops = &br_fake_dst_ops;
}

void br_dev_setup(net_device *dev) {
  br_bridge *br = br_of(dev);
  u8 addr[6];
  get_random_bytes(addr, 6);
  // Clearing the lowest bit makes the address unicast, and setting the next marks it as locally
  // administered. A random first byte of 0x55 becomes 0x54 and then 0x56.
  addr[0] &= 0xFE;
  addr[0] |= 0x02;
  // Must come before the assignments below, which replace some of the general Ethernet defaults it
  // sets.
  ether_setup(dev);
  memcpy(dev->dev_addr, addr, 6);
  dev->addr_assign_type = NET_ADDR_RANDOM;
  dev->netdev_ops = &br_netdev_ops;
  dev->ethtool_ops = &br_ethtool_ops;
  dev->destructor = br_dev_free;
  dev->dev.type = &br_type;
  dev->priv_flags = IFF_EBRIDGE | IFF_NO_QUEUE;

  constexpr netdev_features_t common = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | BR_F_FRAGLIST |
                                       BR_F_GSO_SOFTWARE | NETIF_F_GSO;
  constexpr netdev_features_t vlan_tx = BR_F_HW_VLAN_CTAG_TX | BR_F_HW_VLAN_STAG_TX;
  dev->features = common | vlan_tx | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
  // hw_features lists what may be switched on and off by the user. NETIF_F_LLTX and
  // NETIF_F_NETNS_LOCAL are left out, as they are fixed traits of the device.
  dev->hw_features = common | vlan_tx;
  dev->vlan_features = common;

  br->dev = dev;
  INIT_LIST_HEAD(&br->port_list);
  spin_lock_init(&br->lock);
  spin_lock_init(&br->hash_lock);
  for (hlist_head &h : br->hash) INIT_HLIST_HEAD(&h);
  // The two priority bytes are read high byte first: 0x80, 0x00 is 32768, the usual middle value.
  // In STP the lower id wins.
  br->bridge_id_.prio[0] = 0x80;
  br->bridge_id_.prio[1] = 0x00;
  memcpy(br->bridge_id_.addr, addr, 6);
  static constexpr u8 group[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
  memcpy(br->group_addr, group, 6);
  br->stp_enabled = BR_NO_STP;
  br->group_fwd_mask = 0;
  br->group_fwd_mask_required = 0;
  // A new bridge takes itself for the root, so this copy must follow the filling of bridge_id_.
  br->designated_root = br->bridge_id_;
  // Each pair holds the bridge's own setting and the value in use. They start equal because the
  // bridge is its own root; under another root the values in use come from that one.
  br->bridge_max_age = br->max_age = 2000;
  br->bridge_hello_time = br->hello_time = 200;
  br->bridge_forward_delay = br->forward_delay = 1500;
  br->ageing_time = 30000;
  // Needs br->dev, set above, because the route copies that pointer.
  br_fake_rtable_init(br);
  br_bridge_timers_init(br);

  br_multicast_init(br);
}
