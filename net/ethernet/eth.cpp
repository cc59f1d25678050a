// Ethernet framing shared by every Ethernet-like device.
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/dsa.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/neighbour.h>
#include <veska/flow_dissector.h>
#include <veska/kernel.h>
#include <veska/sprintf.h>

// Whether two addresses differ anywhere outside the device's mask of bits in
// which its upper devices' addresses differ from its own.
static bool eth_differs_outside_mask(const u8 *a, const u8 *b, const u8 *mask) {
  for (unsigned i = 0; i < ETH_ALEN; i++)
    if ((a[i] ^ b[i]) & ~mask[i]) return true;
  return false;
}

// The link header pulled and the frame's class set; the protocol is the
// caller's to read.
static inline __attribute__((always_inline)) const ethhdr *eth_classify(skbuff *skb, net_device *dev) {
  skb->mac_header = (u16)(skb->data - skb->head);
  if (skb->len >= ETH_HLEN) {
    BUG_ON(skb->len - skb->data_len < ETH_HLEN);
    __skb_pull(skb, ETH_HLEN);
  }
  const ethhdr *eth = eth_hdr(skb);
  if (is_multicast_ether_addr(eth->h_dest)) {
    skb->packet_class = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
  } else if (!ether_addr_equal(eth->h_dest, dev->dev_addr)) {
    skb->packet_class = PACKET_OTHERHOST;
    if (eth_differs_outside_mask(eth->h_dest, dev->dev_addr, dev->local_addr_mask)) skb->skip_rx_offload = 1;
  }
  return eth;
}

// An 802.3 length in place of a type: raw frames start with 0xFFFF, the
// rest is 802.2.
static noinline u16 eth_length_frame_type(skbuff *skb, net_device *) {
  u8 first[2];
  if (skb->len >= 2 && skb_copy_bits(skb, 0, first, 2) == 0 && first[0] == 0xff && first[1] == 0xff)
    return cpu_to_be16(ETH_P_802_3).raw;
  return cpu_to_be16(ETH_P_802_2).raw;
}

static noinline u16 eth_type_trans_general(skbuff *skb, net_device *dev) {
  skb->dev = dev;
  if (dev->rx_mangle) {
    skb = dev->rx_mangle(dev, skb);
    if (!skb) return 0;
  }
  const ethhdr *eth = eth_classify(skb, dev);
  // Only a switch's conduit has a tree: the others skip the call.
  if (unlikely(dev->dsa_ptr) && netdev_uses_dsa(dev)) return cpu_to_be16(ETH_P_XDSA).raw;
  if (be16_to_cpu(eth->h_proto) >= ETH_P_802_3_MIN) return eth->h_proto.raw;
  return eth_length_frame_type(skb, dev);
}

// A device without a receive mangler or a switch tree, as most are: no
// frame of its own.
u16 eth_type_trans_raw(skbuff *skb, net_device *dev) {
  if (unlikely(dev->rx_mangle || dev->dsa_ptr)) [[clang::musttail]] return eth_type_trans_general(skb, dev);
  skb->dev = dev;
  const ethhdr *eth = eth_classify(skb, dev);
  if (unlikely(be16_to_cpu(eth->h_proto) < ETH_P_802_3_MIN)) [[clang::musttail]] return eth_length_frame_type(skb, dev);
  return eth->h_proto.raw;
}

int eth_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr, unsigned len) {
  auto *eth = (ethhdr *)skb_push(skb, ETH_HLEN);
  eth->h_proto = cpu_to_be16(type != ETH_P_802_3 && type != ETH_P_802_2 ? type : (u16)len);
  memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
  if (daddr) {
    memcpy(eth->h_dest, daddr, ETH_ALEN);
    return ETH_HLEN;
  }
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
    memset(eth->h_dest, 0, ETH_ALEN);
    return ETH_HLEN;
  }
  return -ETH_HLEN;
}

int eth_header_parse(const skbuff *skb, u8 *haddr) {
  memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
  return ETH_ALEN;
}

// The cached header ends on a 16-byte boundary so that the payload after
// it starts aligned when the header is copied in front of it.
int eth_header_cache(const neighbour *neigh, hh_cache *hh, be16 type) {
  if (type == cpu_to_be16(ETH_P_802_3)) return -1;
  auto *eth = (ethhdr *)(hh->hh_data + HH_DATA_OFF(ETH_HLEN));
  eth->h_proto = type;
  memcpy(eth->h_source, neigh->dev->dev_addr, ETH_ALEN);
  memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
  // Readers check the length first: it goes last.
  __atomic_store_n(&hh->hh_len, (u16)ETH_HLEN, __ATOMIC_RELEASE);
  return 0;
}

void eth_header_cache_update(hh_cache *hh, const net_device *, const u8 *haddr) {
  memcpy(hh->hh_data + HH_DATA_OFF(ETH_HLEN), haddr, ETH_ALEN);
}

constinit const header_ops eth_header_ops = {.create = eth_header,
                                             .parse = eth_header_parse,
                                             .cache = eth_header_cache,
                                             .cache_update = eth_header_cache_update};

int eth_prepare_mac_addr_change(net_device *dev, void *p) {
  auto *addr = (const sockaddr *)p;
  if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev)) return -EBUSY;
  if (!is_valid_ether_addr((const u8 *)addr->sa_data)) return -EADDRNOTAVAIL;
  return 0;
}

void eth_commit_mac_addr_change(net_device *dev, void *p) {
  memcpy(dev->dev_addr, ((const sockaddr *)p)->sa_data, ETH_ALEN);
}

int eth_mac_addr(net_device *dev, void *p) {
  int ret = eth_prepare_mac_addr_change(dev, p);
  if (ret < 0) return ret;
  eth_commit_mac_addr_change(dev, p);
  return 0;
}

int eth_change_mtu(net_device *dev, int new_mtu) {
  if (new_mtu < (int)ETH_MIN_MTU || new_mtu > (int)ETH_DATA_LEN) return -EINVAL;
  dev->mtu = new_mtu;
  return 0;
}

int eth_validate_addr(net_device *dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

void ether_setup(net_device *dev) {
  dev->header_ops = &eth_header_ops;
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->priv_flags |= IFF_TX_SKB_SHARING;
  memset(dev->broadcast, 0xff, ETH_ALEN);
}

net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned txqs, unsigned rxqs) {
  return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}

namespace {
void devm_free_netdev(device *, void *res) { free_netdev(*(net_device **)res); }
}  // namespace

net_device *devm_alloc_etherdev_mqs(device *dev, int sizeof_priv, unsigned txqs, unsigned rxqs) {
  auto **dr = (net_device **)devres_alloc(devm_free_netdev, sizeof(net_device *), GFP_KERNEL);
  if (!dr) return nullptr;
  net_device *netdev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
  if (!netdev) {
    devres_free(dr);
    return nullptr;
  }
  *dr = netdev;
  devres_add(dev, dr);
  return netdev;
}

u32 eth_get_headlen(const void *data, unsigned len) {
  if (len < ETH_HLEN) return len;
  const ethhdr *eth = (const ethhdr *)data;
  flow_keys keys;
  if (!__skb_flow_dissect(nullptr, &flow_keys_buf_dissector, &keys, data, eth->h_proto, ETH_HLEN, (int)len, 0))
    return max<u32>(keys.control.thoff, ETH_HLEN);
  u32 thoff = keys.control.thoff, extra = 0;
  const u8 *p = (const u8 *)data;
  switch (keys.basic.ip_proto) {
    case 6:
      extra = thoff + 13 <= len ? max<u32>(4u * (p[thoff + 12] >> 4), 20u) : 20;
      break;
    case 17: case 136: case 1: case 2: case 58: extra = 8; break;
    case 33: case 132: extra = 12; break;
  }
  return min<u32>(thoff + extra, len);
}

int sysfs_format_mac(char *buf, const u8 *addr, int len) { return scnprintf(buf, 4096, "%*phC\n", len, addr); }
