// The VLAN network device: set-up from its real device, open and close
// with the real device's address lists, transmit and header building with
// the priority maps, and the requests it passes down to the real device.
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/ethtool.h>
#include <veska/ethtool_link.h>
#include <veska/export.h>
#include <veska/if_vlan.h>
#include <veska/irqflags.h>
#include <veska/netdevice.h>
#include <veska/percpu.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

// Runs a VLAN device as a thin layer over the real device in vd->real_dev. vlan_netdev_setup
// attaches the operation tables, and the init hook later copies flags, features and addresses from
// the real device, so real_dev must be set before registration. On transmit the tag gets the id
// and the mapped priority, either in the header builder or in vlan_dev_xmit, and the frame is
// queued on the real device. Opening and closing add and remove what the device needs from the one
// below. The priority maps and flags are changed by the vlan_set functions and read on the data
// paths.
constexpr netdev_features_t F_SOFT_FEATURES = 0x1B4800, F_GSO_SOFTWARE = (1ull << 16) | (1ull << 17) | (1ull << 19) |
                                                                         (1ull << 20),
                            F_FCOE_MASK = 0xA0200000;

// Asked per protocol, because a device may insert 802.1Q tags in hardware and not 802.1ad ones.
bool vlan_hw_offload_capable(netdev_features_t features, be16 proto) {
  if (proto == cpu_to_be16(ETH_P_8021Q) && (features & NETIF_F_HW_VLAN_CTAG_TX)) return true;
  if (proto == cpu_to_be16(ETH_P_8021AD) && (features & NETIF_F_HW_VLAN_STAG_TX)) return true;
  return false;
}

// A generic checksum bit stands for the IPv4 and IPv6 ones when two sets meet.
netdev_features_t intersect_features(netdev_features_t f1, netdev_features_t f2) {
  // If f1 has the generic bit and f2 only the IPv4 one, f1 first gains the IPv4 and IPv6 bits, and
  // the result keeps IPv4. A plain AND would lose it.
  if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
    if (f1 & NETIF_F_HW_CSUM) f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    else f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
  }
  return f1 & f2;
}

}  // namespace

// The low four bits pick a chain, so priorities 3 and 19 share chain 3 and the full value has to
// be compared. The result is already shifted to its place in the tag; a priority with no entry
// gives 0.
u16 vlan_dev_get_egress_qos(const net_device *dev, u32 skb_priority) {
  for (const vlan_egress_map_entry *mp = vlan_dev_priv(dev)->egress_priority_map[skb_priority & 0xf]; mp;
       mp = mp->next)
    if (mp->skb_priority == skb_priority) return mp->vlan_qos;
  return 0;
}

namespace {

// Writes the tag into the frame only when header reordering is off. Otherwise it builds just the
// real device's header, and vlan_dev_xmit attaches the tag out of band.
int vlan_header_build(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr, unsigned len) {
  vlan_dev *vd = vlan_dev_priv(dev);
  int vhdrlen = 0;
  if (!(vd->flags & VLAN_FLAG_REORDER_HDR)) {
    // The frame grows from the inside out: the tag takes the original type, and the Ethernet
    // header put in front of it then carries the VLAN protocol as its type.
    u8 *vhdr = skb_push(skb, VLAN_HLEN);
    put_unaligned_be16((u16)(vd->vlan_id | vlan_dev_get_egress_qos(dev, skb->priority)), vhdr);
    // 802.3 and 802.2 frames have a length in the place of the type.
    put_unaligned_be16((type != ETH_P_802_3 && type != ETH_P_802_2) ? type : (u16)len, vhdr + 2);
    skb->protocol = vd->vlan_proto;
    type = be16_to_cpu(vd->vlan_proto);
    vhdrlen = VLAN_HLEN;
  }
  // Filled in before the real device builds the header, which would otherwise use its own address
  // as the source.
  if (!saddr) saddr = dev->dev_addr;
  net_device *real = vd->real_dev;
  int rc = real->header_ops->create(skb, real, type, daddr, saddr, len + vhdrlen);
  // A 14-byte Ethernet header is reported as 18 with the tag; zero and negative results are passed
  // on as they are.
  if (rc > 0) rc += vhdrlen;
  return rc;
}

// Used where the real device inserts tags itself: no room is taken in the data, and vlan_dev_xmit
// supplies the tag out of band.
int vlan_header_passthru(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr,
                         unsigned len) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  if (!saddr) saddr = dev->dev_addr;
  return real->header_ops->create(skb, real, type, daddr, saddr, len);
}

constinit const header_ops vlan_header_ops = {
    .create = vlan_header_build, .parse = eth_header_parse, .cache = nullptr, .cache_update = nullptr};
constinit const header_ops vlan_passthru_header_ops = {
    .create = vlan_header_passthru, .parse = eth_header_parse, .cache = nullptr, .cache_update = nullptr};

netdev_tx_t vlan_dev_xmit(skbuff *skb, net_device *dev) {
  vlan_dev *vd = vlan_dev_priv(dev);
  be16 type;
  memcpy(&type, skb->data + 2 * ETH_ALEN, 2);
  // A frame already carrying this tag in its data goes out as it is,
  // unless the device keeps tags out of band.
  if (type != vd->vlan_proto || (vd->flags & VLAN_FLAG_REORDER_HDR))
    __vlan_hwaccel_put_tag(skb, vd->vlan_proto, (u16)(vd->vlan_id | vlan_dev_get_egress_qos(dev, skb->priority)));
  skb->dev = vd->real_dev;
  // Saved now, because the frame may no longer exist once dev_queue_xmit returns.
  unsigned len = skb->len;
  int ret = dev_queue_xmit(skb);
  vlan_dev_stats *st = vd->vlan_pcpu_stats;
  irq_save_guard g;
  // NET_XMIT_CN reports congestion, not a certain loss of this frame, so it counts as sent.
  if (ret == NET_XMIT_SUCCESS || ret == NET_XMIT_CN) {
    st->tx_packets++;
    st->tx_bytes += len;
  } else {
    st->tx_dropped++;
  }
  return (netdev_tx_t)ret;
}

int vlan_dev_set_mtu(net_device *dev, int new_mtu) {
  // The unsigned comparison also refuses negative values: -1 becomes 4294967295.
  if ((u32)new_mtu > vlan_dev_priv(dev)->real_dev->mtu) return -ERANGE;
  dev->mtu = (u32)new_mtu;
  return 0;
}

// Fails if the real device is down, unless the binding is loose. The labels at the end undo, in
// reverse order, only the steps that had succeeded.
int vlan_dev_up(net_device *dev) {
  vlan_dev *vd = vlan_dev_priv(dev);
  net_device *real = vd->real_dev;
  int err;
  if (!(real->flags & IFF_UP) && !(vd->flags & VLAN_FLAG_LOOSE_BINDING)) return -ENETDOWN;
  if (!ether_addr_equal(dev->dev_addr, real->dev_addr)) {
    err = dev_uc_add(real, dev->dev_addr);
    if (err < 0) goto out;
  }
  if (dev->flags & IFF_ALLMULTI) {
    err = dev_set_allmulti(real, 1);
    if (err < 0) goto del_unicast;
  }
  if (dev->flags & IFF_PROMISC) {
    err = dev_set_promiscuity(real, 1);
    if (err < 0) goto clear_allmulti;
  }
  // The starting value from which vlan_sync_address later tells that the real device's address has
  // changed.
  memcpy(vd->real_dev_addr, real->dev_addr, ETH_ALEN);
  if (netif_carrier_ok(real)) netif_carrier_on(dev);
  return 0;

clear_allmulti:
  if (dev->flags & IFF_ALLMULTI) (void)dev_set_allmulti(real, -1);
del_unicast:
  if (!ether_addr_equal(dev->dev_addr, real->dev_addr)) (void)dev_uc_del(real, dev->dev_addr);
out:
  netif_carrier_off(dev);
  return err;
}

int vlan_dev_close(net_device *dev) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  // First the addresses passed down by vlan_dev_sync_rx_mode are withdrawn, then what vlan_dev_up
  // requested, so that the real device's counts come out even.
  dev_mc_unsync(real, dev);
  dev_uc_unsync(real, dev);
  if (dev->flags & IFF_ALLMULTI) (void)dev_set_allmulti(real, -1);
  if (dev->flags & IFF_PROMISC) (void)dev_set_promiscuity(real, -1);
  if (!ether_addr_equal(dev->dev_addr, real->dev_addr)) (void)dev_uc_del(real, dev->dev_addr);
  netif_carrier_off(dev);
  return 0;
}

int vlan_dev_set_address(net_device *dev, void *p) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  auto *addr = (const sockaddr *)p;
  const u8 *a = (const u8 *)addr->sa_data;
  if (!is_valid_ether_addr(a)) return -EADDRNOTAVAIL;
  // A closed device only records the address; vlan_dev_up adds it to the real device's list later.
  if (dev->flags & IFF_UP) {
    if (!ether_addr_equal(a, real->dev_addr)) {
      // The new address goes in before the old one comes out, so a failure leaves the old address
      // in force.
      int err = dev_uc_add(real, a);
      if (err < 0) return err;
    }
    if (!ether_addr_equal(dev->dev_addr, real->dev_addr)) (void)dev_uc_del(real, dev->dev_addr);
  }
  memcpy(dev->dev_addr, a, ETH_ALEN);
  return 0;
}

int vlan_dev_mii_ioctl(net_device *dev, void *p, int cmd) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  const net_device_ops *ops = real->netdev_ops;
  ifreq ifrr;
  // The real device gets a copy with its own name in it. Only the union is copied back, so the
  // caller keeps the VLAN device's name.
  memcpy(&ifrr, p, sizeof(ifrr));
  strlcpy(ifrr.ifr_name, real->name, IFNAMSIZ);
  int err = -EOPNOTSUPP;
  switch (cmd) {
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
    case 0x89b0:  // set hardware timestamping
    case 0x89b1:  // get hardware timestamping
      if (netif_device_present(real) && ops->ndo_do_ioctl) err = ops->ndo_do_ioctl(real, &ifrr, cmd);
      break;
  }
  if (!err) memcpy(&((ifreq *)p)->u, &ifrr.u, sizeof(ifrr.u));
  return err;
}

int vlan_dev_neigh_params(net_device *dev, void *pa) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  const net_device_ops *ops = real->netdev_ops;
  // Having no hook on the real device is no error: the parameters stay as they are and the result
  // is 0.
  if (netif_device_present(real) && ops->ndo_neigh_setup) return ops->ndo_neigh_setup(real, pa);
  return 0;
}

// The real device counts such requests, so each change is passed on as plus or minus one. For a
// closed device nothing is sent, since vlan_dev_up reads the flags itself.
void vlan_dev_rx_flags_changed(net_device *dev, int change) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  if (dev->flags & IFF_UP) {
    if (change & IFF_ALLMULTI) (void)dev_set_allmulti(real, dev->flags & IFF_ALLMULTI ? 1 : -1);
    if (change & IFF_PROMISC) (void)dev_set_promiscuity(real, dev->flags & IFF_PROMISC ? 1 : -1);
  }
}

void vlan_dev_sync_rx_mode(net_device *dev) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  (void)dev_mc_sync(real, dev);
  (void)dev_uc_sync(real, dev);
}

int vlan_dev_link_index(const net_device *dev) { return vlan_dev_priv(dev)->real_dev->ifindex; }

rtnl_link_stats64 *vlan_dev_stats64(net_device *dev, rtnl_link_stats64 *stats) {
  const vlan_dev_stats *p = vlan_dev_priv(dev)->vlan_pcpu_stats;
  if (!p) return stats;
  vlan_dev_stats s;
  {
    // The counters are copied in one go with interrupts off, so an update cannot leave packets and
    // bytes from different moments.
    irq_save_guard g;
    s = *p;
  }
  stats->rx_packets = s.rx_packets;
  stats->rx_bytes = s.rx_bytes;
  stats->multicast = s.rx_multicast;
  stats->tx_packets = s.tx_packets;
  stats->tx_bytes = s.tx_bytes;
  stats->rx_errors = s.rx_errors;
  stats->tx_dropped = s.tx_dropped;
  return stats;
}

netdev_features_t vlan_dev_adjust_features(net_device *dev, netdev_features_t features) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  netdev_features_t old = features;
  features = intersect_features(features, real->vlan_features);
  // Receive checksumming is offered even if vlan_features lacks it; the next intersection keeps it
  // only if the real device has it switched on.
  features |= NETIF_F_RXCSUM;
  features = intersect_features(features, real->features);
  // Requested features in this mask survive whatever the real device lacks.
  features |= old & F_SOFT_FEATURES;
  features |= NETIF_F_LLTX;
  return features;
}

int vlan_dev_setup_from_real(net_device *dev);
void vlan_dev_teardown(net_device *dev);

}  // namespace

// A false result means that VLAN offload bits were passed on to a VLAN device. The fields are set
// all the same, and the init hook goes on regardless.
bool vlan_dev_inherit_features(net_device *dev, net_device *real) {
  dev->hw_features = 0xE03B007Bull;
  dev->features |= real->vlan_features | NETIF_F_LLTX | F_GSO_SOFTWARE;
  dev->gso_max_size = real->gso_max_size;
  if (dev->features & NETIF_F_VLAN_OFFLOADS) {
    netdev_warn(real, "VLAN features are set incorrectly.  Q-in-Q configurations may not work correctly.\n");
    return false;
  }
  return true;
}

// The header length has to match whoever writes the tag: over Ethernet it is 14 bytes when the
// real device inserts it and 14 + 4 = 18 otherwise. Runs at set-up and again on each feature
// change of the real device.
void vlan_dev_update_header(net_device *dev, net_device *real) {
  vlan_dev *vd = vlan_dev_priv(dev);
  if (vlan_hw_offload_capable(real->features, vd->vlan_proto)) {
    dev->header_ops = &vlan_passthru_header_ops;
    dev->hard_header_len = real->hard_header_len;
  } else {
    dev->header_ops = &vlan_header_ops;
    dev->hard_header_len = (u16)(real->hard_header_len + VLAN_HLEN);
  }
}

namespace {

constinit const net_device_ops vlan_netdev_ops = {
    .ndo_init = vlan_dev_setup_from_real,
    .ndo_uninit = vlan_dev_teardown,
    .ndo_open = vlan_dev_up,
    .ndo_stop = vlan_dev_close,
    .ndo_start_xmit = vlan_dev_xmit,
    .ndo_select_queue = nullptr,
    .ndo_change_rx_flags = vlan_dev_rx_flags_changed,
    .ndo_set_rx_mode = vlan_dev_sync_rx_mode,
    .ndo_set_mac_address = vlan_dev_set_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = vlan_dev_mii_ioctl,
    .ndo_set_config = nullptr,
    .ndo_change_mtu = vlan_dev_set_mtu,
    .ndo_neigh_setup = vlan_dev_neigh_params,
    .ndo_tx_timeout = nullptr,
    .ndo_get_stats64 = vlan_dev_stats64,
    .ndo_get_stats = nullptr,
    .ndo_vlan_rx_add_vid = nullptr,
    .ndo_vlan_rx_kill_vid = nullptr,
    .ndo_busy_poll = nullptr,
    .ndo_add_slave = nullptr,
    .ndo_del_slave = nullptr,
    .ndo_fix_features = vlan_dev_adjust_features,
    .ndo_set_features = nullptr,
    .ndo_change_carrier = nullptr,
    .ndo_get_phys_port_id = nullptr,
    .ndo_get_phys_port_name = nullptr,
    .ndo_features_check = nullptr,
    .ndo_get_iflink = vlan_dev_link_index,
    .ndo_change_proto_down = nullptr,
    .ndo_fill_metadata_dst = nullptr,
    .ndo_neigh_construct = nullptr,
    .ndo_neigh_destroy = nullptr,
    .ndo_fdb_add = nullptr,
    .ndo_fdb_del = nullptr,
    .ndo_fdb_dump = nullptr,
    .ndo_bridge_setlink = nullptr,
    .ndo_bridge_getlink = nullptr,
    .ndo_bridge_dellink = nullptr,
};

int vlan_dev_setup_from_real(net_device *dev) {
  vlan_dev *vd = vlan_dev_priv(dev);
  net_device *real = vd->real_dev;
  netif_carrier_off(dev);
  // The device starts closed, without the real device's promiscuous, all-multicast or bonding
  // roles.
  dev->flags = real->flags & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_MASTER | IFF_SLAVE);
  // The no-carrier and dormant marks are taken from the real device, and the present mark is set
  // whatever its state there.
  dev->state = (real->state & ((1ul << __LINK_STATE_NOCARRIER) | (1ul << __LINK_STATE_DORMANT))) |
               (1ul << __LINK_STATE_PRESENT);
  (void)vlan_dev_inherit_features(dev, real);
  dev->vlan_features = real->vlan_features & ~F_FCOE_MASK;
  dev->dev_id = real->dev_id;
  // An all-zero address means that none was chosen, so the real device's is taken along with the
  // note of how it was assigned.
  if (is_zero_ether_addr(dev->dev_addr)) {
    memcpy(dev->dev_addr, real->dev_addr, ETH_ALEN);
    dev->addr_assign_type = real->addr_assign_type;
  }
  if (is_zero_ether_addr(dev->broadcast)) memcpy(dev->broadcast, real->broadcast, real->addr_len);
  dev->needed_headroom = real->needed_headroom;
  vlan_dev_update_header(dev, real);
  dev->netdev_ops = &vlan_netdev_ops;
  // Freed in vlan_dev_destroy, not in vlan_dev_teardown, which releases only the egress map.
  vd->vlan_pcpu_stats = (vlan_dev_stats *)kzalloc(sizeof(vlan_dev_stats), GFP_KERNEL);
  if (!vd->vlan_pcpu_stats) return -ENOMEM;
  return 0;
}

void vlan_dev_teardown(net_device *dev) {
  vlan_dev *vd = vlan_dev_priv(dev);
  for (auto &chain : vd->egress_priority_map) {
    while (vlan_egress_map_entry *pm = chain) {
      // The chain head moves on before the entry is freed, so the next pointer is never read from
      // freed memory.
      chain = pm->next;
      kfree(pm);
    }
  }
}

void vlan_dev_destroy(net_device *dev) {
  vlan_dev *vd = vlan_dev_priv(dev);
  kfree(vd->vlan_pcpu_stats);
  vd->vlan_pcpu_stats = nullptr;
  free_netdev(dev);
}

int vlan_ethtool_settings(net_device *dev, ethtool_cmd *cmd) {
  return __ethtool_get_settings(vlan_dev_priv(dev)->real_dev, cmd);
}

void vlan_ethtool_drvinfo(net_device *, ethtool_drvinfo *info) {
  strlcpy(info->driver, "802.1Q VLAN Support", sizeof(info->driver));
  strlcpy(info->version, "1.8", sizeof(info->version));
  strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
}

int vlan_ethtool_ts_info(net_device *dev, ethtool_ts_info *info) {
  net_device *real = vlan_dev_priv(dev)->real_dev;
  const ethtool_ops *ops = real->ethtool_ops;
  // Hardware timestamps are the real device's business. Without its hook only software ones are
  // reported, and index -1 says that there is no hardware clock.
  if (ops && ops->get_ts_info) return ops->get_ts_info(real, info);
  info->so_timestamping = 0x18;  // software receive and software timestamps
  info->phc_index = -1;
  return 0;
}

constinit const ethtool_ops vlan_ethtool_ops = {
    .get_settings = vlan_ethtool_settings,
    .get_drvinfo = vlan_ethtool_drvinfo,
    .get_link = ethtool_op_get_link,
    .get_ts_info = vlan_ethtool_ts_info,
};

}  // namespace

void vlan_netdev_setup(net_device *dev) {
  ether_setup(dev);
  dev->priv_flags |= IFF_802_1Q_VLAN | IFF_NO_QUEUE;
  // Transmit changes the frame's tag and device, so a sender may not hand in one that it shares.
  // The route stays attached because the real device's queue comes after this one.
  dev->priv_flags &= ~(IFF_TX_SKB_SHARING | IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
  dev->netdev_ops = &vlan_netdev_ops;
  dev->destructor = vlan_dev_destroy;
  dev->ethtool_ops = &vlan_ethtool_ops;
  // Zero marks the broadcast address as unset, which makes vlan_dev_setup_from_real copy the real
  // device's.
  memset(dev->broadcast, 0, ETH_ALEN);
}

// The tag priority is cut to three bits, so 9 sets entry 1. The counter follows the nonzero
// entries: going from 0 to 4 raises it, 4 to 6 leaves it, and 6 to 0 lowers it.
int vlan_set_ingress_map(net_device *dev, u32 skb_prio, u32 vlan_prio) {
  vlan_dev *vd = vlan_dev_priv(dev);
  u32 old = vd->ingress_priority_map[vlan_prio & 7];
  vd->ingress_priority_map[vlan_prio & 7] = skb_prio;
  if (old && !skb_prio) vd->nr_ingress_mappings--;
  else if (!old && skb_prio) vd->nr_ingress_mappings++;
  return 0;
}

int vlan_set_egress_map(net_device *dev, u32 skb_prio, u32 vlan_prio) {
  vlan_dev *vd = vlan_dev_priv(dev);
  // Stored ready for the tag: priority 5 becomes 0xA000, and bits above the three-bit field are
  // cut off.
  u16 qos = (u16)((vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK);
  for (vlan_egress_map_entry *mp = vd->egress_priority_map[skb_prio & 0xf]; mp; mp = mp->next) {
    if (mp->skb_priority == skb_prio) {
      if (mp->vlan_qos && !qos) vd->nr_egress_mappings--;
      else if (!mp->vlan_qos && qos) vd->nr_egress_mappings++;
      // Changed in place, even to zero: records leave a chain only in vlan_dev_teardown, so a new
      // mapping does not pull one from under a transmit that is reading it.
      mp->vlan_qos = qos;
      return 0;
    }
  }
  auto *np = (vlan_egress_map_entry *)kmalloc(sizeof(vlan_egress_map_entry), GFP_KERNEL);
  if (!np) return -ENOBUFS;
  np->skb_priority = skb_prio;
  np->vlan_qos = qos;
  np->next = vd->egress_priority_map[skb_prio & 0xf];
  // Transmit walks the chains without the lock: the record is whole first.
  rcu_assign_pointer(vd->egress_priority_map[skb_prio & 0xf], np);
  if (qos) vd->nr_egress_mappings++;
  return 0;
}

int vlan_set_flags(net_device *dev, u32 flags, u32 mask) {
  vlan_dev *vd = vlan_dev_priv(dev);
  // One unknown bit refuses the whole request before a flag has changed.
  if (mask & ~(u32)(VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING | VLAN_FLAG_MVRP))
    return -EINVAL;
  // Bits outside the mask keep their value: binary 0101 with mask 0100 and flags 0 becomes 0001.
  vd->flags = (u16)((vd->flags & ~mask) | (flags & mask));
  return 0;
}

// Gives the device directly below, which may itself be a VLAN device, unlike vlan_dev_real_dev.
void vlan_dev_get_realdev_name(const net_device *dev, char *result, size_t size) {
  strlcpy(result, vlan_dev_priv(dev)->real_dev->name, size);
}
