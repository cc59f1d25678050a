#include "ipv4_test_net.h"

#include <veska/addrconf.h>
#include <veska/arp.h>
#include <veska/err.h>
#include <veska/etherdevice.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip_options.h>
#include <veska/rtnetlink.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

bool ipv4_stack_started() { return neigh_tables[NEIGH_ARP_TABLE] == &arp_tbl && ipv4_devconf_all(&init_net); }

ipv4_test_dev::ipv4_test_dev(const char *name, u8 id, const char *addr, int prefix) {
  dev = test_netdev_register(name, false);
  if (!dev) return;
  dev->header_ops = &eth_header_ops;
  const u8 mac[6] = {0x02, 0, 0, 0, id, 0x01};
  memcpy(dev->dev_addr, mac, 6);
  memset(dev->broadcast, 0xff, 6);
  rtnl_guard g;
  // No IPv6 link-local address: the device sends only what a case makes.
  inet6_device *idev = inet6_device_attach(dev);
  if (!IS_ERR_OR_NULL(idev)) idev->addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
  if (dev_open(dev) != 0) return;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return;
  inet_ifaddr *ifa = inet_ifaddr_alloc();
  if (!ifa) return;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_local = ifa->ifa_address = in_aton(addr);
  ifa->ifa_prefixlen = (u8)prefix;
  ifa->ifa_mask = inet_make_mask(prefix);
  ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
  ifa->ifa_flags = IFA_F_PERMANENT;
  memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  (void)inet_ifaddr_insert(ifa);
}

ipv4_test_dev::~ipv4_test_dev() {
  if (!dev) return;
  test_netdev_sent_free(dev);
  test_netdev_destroy(dev);
}

int ipv4_test_dev::sent() const { return test_priv(dev)->nsent; }
skbuff *ipv4_test_dev::frame(int i) const { return i < test_priv(dev)->nsent ? test_priv(dev)->sent[i] : nullptr; }
void ipv4_test_dev::clear() { test_netdev_sent_free(dev); }

skbuff *ipv4_test_packet(be32 saddr, be32 daddr, unsigned total, u16 frag_off, u8 ttl, const u8 *opts,
                         unsigned optlen) {
  unsigned hlen = 20 + ((optlen + 3) & ~3u);
  skbuff *skb = alloc_skb(total + 128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, total);
  memset(p, 0, hlen);
  for (unsigned i = hlen; i < total; i++) p[i] = (u8)(i - hlen);
  auto *iph = (iphdr *)p;
  iph->version_ihl = (u8)(0x40 | (hlen / 4));
  iph->tot_len = cpu_to_be16((u16)total);
  iph->id = cpu_to_be16(0x1234);
  iph->frag_off = cpu_to_be16(frag_off);
  iph->ttl = ttl;
  iph->protocol = 17;
  iph->saddr = saddr;
  iph->daddr = daddr;
  if (optlen) memcpy(p + 20, opts, optlen);
  skb_set_transport_header(skb, (int)hlen);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  ip_send_check(iph);
  return skb;
}

bool ipv4_header_ok(const iphdr *iph) { return ip_fast_csum(iph, ip_hdr_ihl(iph)) == 0; }

skbuff *arp_test_packet(net_device *dev, u16 op, const u8 *sha, be32 sip, const u8 *tha, be32 tip, u8 pkt_class) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  auto *arp = (arphdr *)skb_put(skb, sizeof(arphdr) + 20);
  arp->ar_hrd = cpu_to_be16(ARPHRD_ETHER);
  arp->ar_pro = cpu_to_be16(ETH_P_IP);
  arp->ar_hln = 6;
  arp->ar_pln = 4;
  arp->ar_op = cpu_to_be16(op);
  u8 *p = (u8 *)(arp + 1);
  memcpy(p, sha, 6);
  memcpy(p + 6, &sip, 4);
  if (tha)
    memcpy(p + 10, tha, 6);
  else
    memset(p + 10, 0, 6);
  memcpy(p + 16, &tip, 4);
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_ARP);
  skb->packet_class = pkt_class;
  return skb;
}

bool arp_frame(const skbuff *frame, arp_view *out) {
  if (!frame || frame->len < 14 + 28) return false;
  const u8 *d = frame->data;
  if (d[12] != 0x08 || d[13] != 0x06) return false;
  const u8 *a = d + 14;
  out->op = (u16)(a[6] << 8 | a[7]);
  out->sha = a + 8;
  memcpy(&out->sip, a + 14, 4);
  out->tha = a + 18;
  memcpy(&out->tip, a + 24, 4);
  return true;
}
