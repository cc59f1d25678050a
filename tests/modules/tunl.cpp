// vtest_tunl: an IPv4-in-IPv4 tunnel driver's control device "tunl0". Its
// ioctl makes (0x89f1) and removes (0x89f2) tunnel devices named by the
// 52-byte tunnel record the request points at, a record in kernel memory;
// the devices carry the record and give its link as their partner. They
// send nothing themselves: whoever routes through them encapsulates first.
// Uses the kernel's own headers.
#define VMOD_KERNEL_HEADERS
#include <veska/errno.h>
#include <veska/mroute.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/skbuff.h>
#include <vmod.h>

namespace {

constexpr unsigned short ARPHRD_TUNNEL = 768;

struct tunnel {
  ip_tunnel_parm parms;
};

net_device *tunl0;

netdev_tx_t tunnel_xmit(skbuff *skb, net_device *dev) {
  dev->stats.tx_dropped++;
  kfree_skb(skb);
  return NETDEV_TX_OK;
}

int tunnel_iflink(const net_device *dev) { return ((tunnel *)netdev_priv(dev))->parms.link; }

int tunnel_ioctl(net_device *dev, void *arg, int cmd);

const net_device_ops tunnel_ops = {
    .ndo_start_xmit = tunnel_xmit, .ndo_do_ioctl = tunnel_ioctl, .ndo_get_iflink = tunnel_iflink};

// The names of the tunnels made, to take them down with the driver.
char made[32][IFNAMSIZ];

void tunnel_setup(net_device *dev) {
  dev->netdev_ops = &tunnel_ops;
  dev->type = ARPHRD_TUNNEL;
  dev->mtu = 1480;
  dev->hard_header_len = 20;
  dev->addr_len = 4;
  dev->flags = IFF_NOARP;
  dev->tx_queue_len = 0;
}

// Called by the kernel with the routing-netlink lock held.
int tunnel_ioctl(net_device *dev, void *arg, int cmd) {
  if (dev != tunl0) return -EINVAL;
  auto *p = (ip_tunnel_parm *)(unsigned long)((ifreq *)arg)->u.ifru_data;
  if (p->iph[0] != 0x45 || p->iph[9] != IPPROTO_IPIP) return -EINVAL;
  p->name[sizeof p->name - 1] = 0;
  if (cmd == SIOCADDTUNNEL) {
    if (__dev_get_by_name(&init_net, p->name)) return -EEXIST;
    net_device *t = alloc_netdev_mqs(sizeof(tunnel), p->name, NET_NAME_USER, tunnel_setup, 1, 1);
    if (!t) return -ENOMEM;
    ((tunnel *)netdev_priv(t))->parms = *p;
    memcpy(t->dev_addr, &p->iph[12], 4);
    memcpy(t->broadcast, &p->iph[16], 4);
    t->destructor = free_netdev;
    int err = register_netdevice(t);
    if (err) {
      free_netdev(t);
      return err;
    }
    for (auto &n : made) {
      if (n[0]) continue;
      memcpy(n, p->name, IFNAMSIZ);
      break;
    }
    return 0;
  }
  if (cmd == SIOCDELTUNNEL) {
    net_device *t = __dev_get_by_name(&init_net, p->name);
    if (!t || t == tunl0 || t->netdev_ops != &tunnel_ops) return -ENODEV;
    unregister_netdevice_queue(t, nullptr);
    return 0;
  }
  return -EINVAL;
}

int __init tunl_init() {
  tunl0 = alloc_netdev_mqs(sizeof(tunnel), "tunl0", NET_NAME_UNKNOWN, tunnel_setup, 1, 1);
  if (!tunl0) return -ENOMEM;
  rtnl_lock();
  int err = register_netdevice(tunl0);
  rtnl_unlock();
  if (err) free_netdev(tunl0);
  return err;
}

void tunl_exit() {
  rtnl_lock();
  // Tunnels still made through tunl0 go with it.
  for (auto &n : made) {
    net_device *t = n[0] ? __dev_get_by_name(&init_net, n) : nullptr;
    if (t && t->netdev_ops == &tunnel_ops) unregister_netdevice_queue(t, nullptr);
  }
  unregister_netdevice_queue(tunl0, nullptr);
  rtnl_unlock();
  free_netdev(tunl0);
}

}  // namespace

MODULE_RECORD("vtest_tunl", tunl_init, tunl_exit);
