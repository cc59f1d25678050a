// Offload feature sets: the consistency rules that turn a requested set
// into one the device can run, the driver's say, and the notices.
#include <veska/bug.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>

namespace {

constexpr netdev_features_t bit(unsigned n) { return 1ull << n; }
constexpr netdev_features_t F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
// The only feature an upper device turns off below it.
constexpr netdev_features_t F_UPPER_DISABLES = NETIF_F_LRO;

netdev_features_t netdev_fix_features(net_device *dev, netdev_features_t f) {
  if ((f & NETIF_F_HW_CSUM) && (f & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
    netdev_warn(dev, "mixed HW and IP checksum settings.\n");
    f &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
  }
  if ((f & F_ALL_TSO) && !(f & NETIF_F_SG)) f &= ~F_ALL_TSO;
  if ((f & NETIF_F_TSO) && !(f & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) f &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
  if ((f & NETIF_F_TSO6) && !(f & (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM))) f &= ~NETIF_F_TSO6;
  // ECN segmentation alone means nothing.
  if ((f & F_ALL_TSO) == NETIF_F_TSO_ECN) f &= ~NETIF_F_TSO_ECN;
  if ((f & NETIF_F_GSO) && !(f & NETIF_F_SG)) f &= ~NETIF_F_GSO;
  if (f & NETIF_F_UFO) {
    bool csum = (f & NETIF_F_HW_CSUM) || ((f & NETIF_F_IP_CSUM) && (f & NETIF_F_IPV6_CSUM));
    if (!csum || !(f & NETIF_F_SG)) f &= ~NETIF_F_UFO;
  }
  // Busy polling is there exactly when the driver has the operation.
  if (dev->netdev_ops && dev->netdev_ops->ndo_busy_poll) f |= NETIF_F_BUSY_POLL;
  else f &= ~NETIF_F_BUSY_POLL;
  return f;
}

}  // namespace

int netdev_features_recompute(net_device *dev) {
  ASSERT_RTNL();
  netdev_features_t f = (dev->features & ~dev->hw_features) | dev->wanted_features;
  if (dev->netdev_ops->ndo_fix_features) f = dev->netdev_ops->ndo_fix_features(dev, f);
  f = netdev_fix_features(dev, f);
  // An upper device that does not want LRO keeps it off here: merged
  // frames cannot be forwarded as they arrived.
  netdev_adjacency *adj;
  list_for_each_entry (adj, &dev->adj_list.upper, list)
    f &= ~(F_UPPER_DISABLES & ~adj->dev->wanted_features);
  bool changed = f != dev->features;
  int err = 0;
  if (changed && dev->netdev_ops->ndo_set_features) err = dev->netdev_ops->ndo_set_features(dev, f);
  if (err < 0) {
    netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &f, &dev->features);
    return -1;
  }
  // What this device gave up, the devices below give up too.
  list_for_each_entry (adj, &dev->adj_list.lower, list) {
    net_device *lower = adj->dev;
    netdev_features_t drop = F_UPPER_DISABLES & ~f & lower->features;
    for (unsigned b = 0; drop; b++) {
      netdev_features_t feature = bit(b);
      if (!(drop & feature)) continue;
      drop &= ~feature;
      lower->wanted_features &= ~feature;
      netdev_update_features(lower);
      WARN(lower->features & feature, "netdevice: %s%s\nfailed to disable %pNF on %s!\n", dev->name,
           netdev_reg_state(dev), &feature, lower->name);
    }
  }
  if (changed && !err) dev->features = f;
  return changed ? 1 : 0;
}

void netdev_update_features(net_device *dev) {
  if (netdev_features_recompute(dev)) netdev_features_change(dev);
}

void netdev_change_features(net_device *dev) {
  netdev_features_recompute(dev);
  netdev_features_change(dev);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
                                            netdev_features_t mask) {
  if (mask & NETIF_F_HW_CSUM) mask |= NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
  mask |= bit(10);
  constexpr netdev_features_t one_for_all =
      bit(0) | bit(1) | bit(3) | bit(4) | bit(5) | bit(6) | bit(10) | bit(16) | bit(17) | bit(18) | bit(19) | bit(20);
  constexpr netdev_features_t all_for_all = bit(21) | bit(35);
  all |= one & mask & one_for_all;
  all &= one | ~all_for_all;
  if (all & NETIF_F_HW_CSUM) all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
  return all;
}

void dev_disable_lro(net_device *dev) {
  dev->wanted_features &= ~NETIF_F_LRO;
  netdev_update_features(dev);
  WARN(dev->features & NETIF_F_LRO, "netdevice: %s%s\nfailed to disable LRO!\n", dev->name, netdev_reg_state(dev));
  netdev_adjacency *adj;
  list_for_each_entry (adj, &dev->adj_list.lower, list)
    dev_disable_lro(adj->dev);
}
