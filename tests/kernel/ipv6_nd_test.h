// An Ethernet test device with IPv6 state of its own (configuration
// defaults, neighbour parameters, MLD state) and received ICMPv6 messages
// made for it, for the neighbour-discovery and MLD self-tests.
#pragma once
#include <veska/checksum.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/etherdevice.h>
#include <veska/addrconf.h>
#include <veska/ip6_route.h>
#include <veska/inet.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/neighbour.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

inline in6_addr A6(const char *s) {
  in6_addr a{};
  (void)in6_pton(s, -1, a.s6_addr, -1, nullptr);
  return a;
}

inline const u8 peer_mac[6] = {0x02, 0, 0, 0, 0, 0xab};
inline const u8 own_mac[6] = {0x02, 0, 0, 0, 0, 0x10};

// An Ethernet test device with IPv6 state: the configuration's defaults
// and its own neighbour parameters.
struct nd_dev {
  net_device *dev = nullptr;
  inet6_device *idev = nullptr;
  explicit nd_dev(const char *name = "nd%d") {
    dev = test_netdev_register(name, false);
    if (!dev) return;
    dev->header_ops = &eth_header_ops;
    dev->addr_len = ETH_ALEN;
    dev->hard_header_len = ETH_HLEN;
    dev->type = ARPHRD_ETHER;
    dev->mtu = 1500;
    memcpy(dev->dev_addr, own_mac, 6);
    {
      // The device's IPv6 state comes from the address configuration; it
      // makes no link-local address of its own, so the tests see only the
      // addresses and groups they make.
      rtnl_guard lock;
      inet6_device *i = inet6_device_attach(dev);
      if (IS_ERR_OR_NULL(i)) return;
      i->addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
      if (dev_open(dev)) return;
    }
    idev = __in6_dev_get(dev);
    if (!idev) return;
    idev->cnf.hop_limit = 64;
    idev->cnf.mtu = 1500;
    idev->cnf.accept_ra = 1;
    idev->cnf.accept_ra_defrtr = 1;
    idev->cnf.accept_ra_min_hop_limit = 1;
    idev->cnf.accept_ra_pinfo = 1;
    idev->cnf.accept_ra_mtu = 1;
    idev->cnf.suppress_frag_ndisc = 1;
    idev->cnf.mldv1_unsolicited_report_interval = 10 * HZ;
    idev->cnf.mldv2_unsolicited_report_interval = HZ;
  }
  ~nd_dev() {
    if (!dev) return;
    test_netdev_sent_free(dev);
    test_netdev_destroy(dev);
  }
  bool ok() const { return dev && idev && idev->nd_parms; }
};

// The device with 2001:db8:1::1/64 ready and the peer's entry resolved, so
// that the kernel's answers reach its queue at once; own() adds further
// addresses (a link-local one) and resolve() further peers, with the same
// MAC.
struct answer_dev : nd_dev {
  inet6_address *ifp[2] = {};
  bool ready = false;
  explicit answer_dev(const char *name, const char *peer) : nd_dev(name) {
    if (!nd_dev::ok()) return;
    idev->cnf.accept_dad = 0;
    ready = own("2001:db8:1::1", 0) && resolve(peer);
    test_netdev_sent_free(dev);  // what the address's start sent
  }
  bool own(const char *addr, int scope) {
    unsigned k = ifp[0] ? 1 : 0;
    if (ifp[k]) return false;
    in6_addr a = A6(addr);
    {
      rtnl_guard lock;
      inet6_address *i = inet6_address_add(idev, &a, nullptr, 64, scope, IFA_F_PERMANENT, INFINITY_LIFE_TIME,
                                           INFINITY_LIFE_TIME);
      if (IS_ERR(i)) return false;
      ifp[k] = i;
      // Its on-link prefix, as an address added over netlink gets it.
      prefix_route_add(&a, 64, dev, 0, 0);
      // Without DAD the address is usable as soon as its work has run
      // (which joins its solicited-node group).
      dad_request(i);
    }
    for (int n = 0; n < 30 && (ifp[k]->flags & IFA_F_TENTATIVE); n++) msleep(10);
    if (ifp[k]->flags & IFA_F_TENTATIVE) {
      printk("# %s: %s stays tentative (state %d)\n", dev->name, addr, (int)ifp[k]->state);
      return false;
    }
    return true;
  }
  bool resolve(const char *peer) {
    in6_addr p = A6(peer);
    neighbour *n = __neigh_create(&nd_tbl, &p, dev, true);
    if (IS_ERR_OR_NULL(n)) {
      printk("# %s: no entry for %s\n", dev->name, peer);
      return false;
    }
    (void)neigh_update(n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return true;
  }
  ~answer_dev() {
    rtnl_guard lock;
    for (inet6_address *i : ifp)
      if (i) inet6_address_delete(i);
  }
  bool ok() const { return nd_dev::ok() && ready; }
  int sent() const { return test_priv(dev)->nsent; }
};

// The received packet as the link layer hands it over: data at the IPv6
// header.
inline void at_network_header(skbuff *skb, net_device *dev) {
  skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
  skb->dev = dev;
  skb->input_ifindex = dev->ifindex;
  memset(skb->control_block, 0, sizeof(skb->control_block));
}

// A received ICMPv6 message as the IPv6 delivery hands it over: data at the
// ICMPv6 header, the checksum right unless asked otherwise.
struct rx_spec {
  const char *src = "fe80::ff:fe00:ab";
  const char *dst = "ff02::1:ff00:1";
  u8 hop = 255;
  u8 packet_class = PACKET_MULTICAST;
  bool fragmented = false;
};
inline skbuff *rx_packet(net_device *dev, const rx_spec &s, const u8 *msg, unsigned len) {
  skbuff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 *d = skb_put(skb, 40 + len);
  auto *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16((u16)len);
  h->nexthdr = NEXTHDR_ICMP;
  h->hop_limit = s.hop;
  h->saddr = A6(s.src);
  h->daddr = A6(s.dst);
  memcpy(d + 40, msg, len);
  d[42] = d[43] = 0;
  u16 c = csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, len, NEXTHDR_ICMP, csum_partial(d + 40, len, 0));
  put_unaligned_be16(c, d + 42);
  skb_reset_network_header(skb);
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->packet_class = s.packet_class;
  if (s.fragmented) IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
  return skb;
}

