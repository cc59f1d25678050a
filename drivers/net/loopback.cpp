// The loopback device "lo": what is transmitted on it is received on it
// again through the backlog. It is the namespace's first device, so it
// takes interface index 1.
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/panic.h>
#include <veska/percpu.h>
#include <veska/printk.h>

// Setting up a namespace allocates and registers one device, and registration calls back to
// allocate its per-CPU packet and byte counters. A transmitted skb is detached from its sender,
// given a counted route and an Ethernet protocol, then handed to the backlog along with the
// running CPU's counters. The statistics call reports one pair of numbers for both directions,
// because a packet sent here is also the packet received. Release clears the global pointer before
// it frees the counters and the device.
struct loop_counters {
  u64 packets;
  u64 bytes;
};

net_device *loopback_dev;

static netdev_tx_t loop_transmit(skbuff *skb, net_device *dev) {
  // The sending socket must let go of the buffer before the same skb enters the receive path.
  skb_orphan(skb);
  // The transmit core has counted the route already, as a rule.
  if (skb->route_ref & 1) [[unlikely]] skb_dst_force(skb);
  skb->protocol = eth_type_trans(skb, dev);
  // Counted only when queued, under the queue's own interrupt mask.
  auto *lb = this_cpu_ptr((loop_counters *)dev->lstats);
  (void)netif_rx_count(skb, &lb->packets, &lb->bytes);
  return NETDEV_TX_OK;
}

static rtnl_link_stats64 *loop_fetch_stats64(net_device *dev, rtnl_link_stats64 *stats) {
  u64 packets, bytes;
  {
    // With local interrupts off, no interrupt on this CPU can update the counters between the two
    // reads.
    irq_save_guard g;
    auto *lb = per_cpu_ptr((const loop_counters *)dev->lstats, 0);
    packets = lb->packets;
    bytes = lb->bytes;
  }
  stats->rx_packets = stats->tx_packets = packets;
  stats->rx_bytes = stats->tx_bytes = bytes;
  return stats;
}

static u32 loop_get_link(net_device *) { return 1; }

static constinit const ethtool_ops loop_ethtool_ops = {.get_link = loop_get_link};

static int loop_dev_prepare(net_device *dev) {
  dev->lstats = __alloc_percpu(sizeof(loop_counters), alignof(loop_counters));
  return dev->lstats ? 0 : -ENOMEM;
}

static void loop_release_dev(net_device *dev) {
  loopback_dev = nullptr;
  free_percpu(dev->lstats);
  free_netdev(dev);
}

static constinit const net_device_ops loop_ops = {
    .ndo_init = loop_dev_prepare,
    .ndo_start_xmit = loop_transmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = loop_fetch_stats64,
};

constexpr netdev_features_t LOOPBACK_FEATURES = 0x14401b3469ull, LOOPBACK_HW_FEATURES = 0x1b0000ull;

static void loop_setup(net_device *dev) {
  dev->mtu = 65536;
  dev->hard_header_len = ETH_HLEN;
  dev->addr_len = ETH_ALEN;
  dev->type = ARPHRD_LOOPBACK;
  dev->flags = IFF_LOOPBACK;
  // The core must not drop the route at transmit, because the same skb comes back on the receive
  // side still carrying it.
  dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
  dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
  dev->hw_features = LOOPBACK_HW_FEATURES;
  dev->features = LOOPBACK_FEATURES;
  dev->ethtool_ops = &loop_ethtool_ops;
  dev->header_ops = &eth_header_ops;
  dev->netdev_ops = &loop_ops;
  dev->destructor = loop_release_dev;
}

static int loop_ns_create(net_namespace *net) {
  int err = -ENOMEM;
  net_device *dev = alloc_netdev_mqs(0, "lo", NET_NAME_UNKNOWN, loop_setup, 1, 1);
  if (dev) {
    err = register_netdev(dev);
    if (!err) {
      BUG_ON(dev->ifindex != 1);
      loopback_dev = dev;
      return 0;
    }
    free_netdev(dev);
  }
  // A failed allocation arrives here with err still -ENOMEM, a failed registration with its own
  // code. Neither returns to the caller.
  panic("loopback: Failed to register netdevice: %d\n", err);
}

static pernet_ops loopback_net_ops = {
    .list = {}, .init = loop_ns_create, .exit = nullptr, .exit_batch = nullptr, .id = nullptr, .size = 0};

int loopback_net_register() { return register_pernet_device(&loopback_net_ops); }
