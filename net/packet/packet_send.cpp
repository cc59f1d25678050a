// Sending on packet sockets without a ring: whole frames (raw), frames
// whose link header the device builds (datagram), the legacy socket's
// frames by device name, the transmit-queue choice and the transmit that
// bypasses the queueing discipline.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dev_offload.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/flow_dissector.h>
#include <veska/inet.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/rcupdate.h>
#include <veska/sch_generic.h>
#include <veska/string.h>
#include <veska/uio.h>

#include "af_packet.h"

int packet_sendmsg(socket *so, sock_msg *m, size_t len) {
  packet_sock_info *po = pkt_sk(so->sk);
  if (po->tx_ring.pg_vec) return tpacket_send(po, m);
  return packet_send_plain(so, m, len);
}

u16 packet_choose_tx_queue(net_device *dev, skbuff *skb) {
  const net_device_ops *ops = dev->netdev_ops;
  u16 queue = 0;
  if (ops->ndo_select_queue) {
    queue = ops->ndo_select_queue(dev, skb, nullptr, [](net_device *, skbuff *) -> u16 { return 0; });
    if (queue >= dev->real_num_tx_queues) {
      if (net_ratelimit())
        pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, queue,
                dev->real_num_tx_queues);
      queue = 0;
    }
  }
  skb->queue_index = queue;
  return queue;
}

int packet_xmit_direct(skbuff *skb) {
  net_device *dev = skb->dev;
  skbuff *orig = skb;
  if (!netif_running(dev) || !netif_carrier_ok(dev)) goto drop;
  skb = netdev_validate_xmit(skb, dev);
  if (skb != orig) goto drop;
  {
    netdev_tx_queue *txq = netdev_get_tx_queue(dev, skb->queue_index);
    int ret = NETDEV_TX_BUSY;
    bh_guard b;
    bool lockless = dev->features & NETIF_F_LLTX;
    if (!lockless) txq->xmit_lock_owner = 0;
    if (!netif_xmit_frozen_or_stopped(txq)) {
      skbuff *left = netdev_xmit_list(skb, dev, txq, &ret);
      if (!left) skb = nullptr;
    }
    if (!lockless) txq->xmit_lock_owner = -1;
    if (ret == NETDEV_TX_OK) txq->trans_start = jiffies;
    if (!dev_xmit_complete(ret) && skb) kfree_skb(skb);
    return ret;
  }
drop:
  __atomic_add_fetch(&dev->tx_dropped, 1, __ATOMIC_RELAXED);
  if (skb) kfree_skb_list(skb);
  return 1;  // dropped
}

bool packet_extra_vlan_len_allowed(const net_device *dev, skbuff *skb) {
  if (dev->type != 1) return false;  // Ethernet only
  skb_reset_mac_header(skb);
  if (skb_headlen(skb) < ETH_HLEN) return false;
  const u8 *h = skb_mac_header(skb);
  return h[12] == 0x81 && h[13] == 0x00;
}

// A raw frame shorter than the link header: zero-filled for the raw-I/O
// capability, refused otherwise (no device here validates short headers).
int packet_short_header_check(sock *sk, net_device *dev, skbuff *skb, unsigned len) {
  if (len >= dev->hard_header_len) return 0;
  if (!ns_capable(init_net.user_ns, CAP_SYS_RAWIO)) return -EINVAL;
  unsigned pad = dev->hard_header_len - len;
  if ((unsigned)skb_tailroom(skb) < pad) return -EINVAL;
  memset(skb_put(skb, pad), 0, pad);
  return 0;
}

unsigned packet_send_headroom(const net_device *dev) {
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

static void packet_probe_transport(skbuff *skb, int offset_hint) {
  flow_keys keys;
  if (skb_transport_header_was_set(skb)) return;
  if (skb_flow_dissect_flow_keys(skb, &keys, 0))
    skb_set_transport_header(skb, keys.control.thoff);
  else
    skb_set_transport_header(skb, offset_hint);
}

static int packet_vnet_parse(sock_msg *m, size_t *len, packet_vnet_hdr *vh, u16 *gso_type) {
  if (*len < sizeof(*vh)) return -EINVAL;
  *len -= sizeof(*vh);
  if (copy_from_iter(vh, sizeof(*vh), &m->msg_iter) != sizeof(*vh)) return -EFAULT;
  if ((vh->flags & VNET_HDR_F_NEEDS_CSUM) && (u32)vh->csum_start + vh->csum_offset + 2 > vh->hdr_len)
    vh->hdr_len = (u16)(vh->csum_start + vh->csum_offset + 2);
  if (vh->hdr_len > *len) return -EINVAL;
  *gso_type = 0;
  if (vh->gso_type != VNET_HDR_GSO_NONE) {
    switch (vh->gso_type & ~VNET_HDR_GSO_ECN) {
      case VNET_HDR_GSO_TCPV4:
        *gso_type = SKB_GSO_TCPV4;
        break;
      case VNET_HDR_GSO_TCPV6:
        *gso_type = SKB_GSO_TCPV6;
        break;
      case VNET_HDR_GSO_UDP:
        *gso_type = SKB_GSO_UDP;
        break;
      default:
        return -EINVAL;
    }
    if (vh->gso_type & VNET_HDR_GSO_ECN) *gso_type |= SKB_GSO_TCP_ECN;
    if (vh->gso_size == 0) return -EINVAL;
  }
  return 0;
}

int packet_send_plain(socket *so, sock_msg *m, size_t len) {
  sock *sk = so->sk;
  packet_sock_info *po = pkt_sk(sk);
  auto *saddr = (packet_link_addr *)m->msg_name;
  net_device *dev;
  be16 proto;
  const u8 *addr = nullptr;
  int err;
  if (!saddr) {
    rcu_read_guard r;
    dev = po->cached_dev;
    if (dev) dev_hold(dev);
    proto = po->num;
  } else {
    if (m->msg_namelen < (int)sizeof(packet_link_addr)) return -EINVAL;
    if (m->msg_namelen < 12 + saddr->sll_halen) return -EINVAL;
    proto = saddr->sll_protocol;
    addr = saddr->sll_addr;
    dev = dev_get_by_index(&init_net, saddr->sll_ifindex);
  }
  if (!dev) return -ENXIO;
  skbuff *skb = nullptr;
  packet_vnet_hdr vh{};
  u16 gso_type = 0;
  unsigned extra_len = 0;
  int reserve = 0;
  int offset = 0;
  unsigned hlen, tlen, linear;
  sockcm_cookie cookie = {sk->sk_mark};
  if (!(dev->flags & IFF_UP)) {
    err = -ENETDOWN;
    goto out_unlock;
  }
  if (m->msg_controllen) {
    err = sock_cmsg_send(sk, m, &cookie);
    if (err) goto out_unlock;
  }
  if (so->type == SOCK_RAW) reserve = dev->hard_header_len;
  if (po->has_vnet_hdr) {
    err = packet_vnet_parse(m, &len, &vh, &gso_type);
    if (err) goto out_unlock;
  }
  if (sock_flag(sk, SOCK_NOFCS)) {
    // No device here can send without its frame check sequence.
    err = -EPROTONOSUPPORT;
    goto out_unlock;
  }
  err = -EMSGSIZE;
  if (!gso_type && len > dev->mtu + reserve + VLAN_HLEN + extra_len) goto out_unlock;
  hlen = packet_send_headroom(dev);
  tlen = dev->needed_tailroom;
  linear = (unsigned)len;
  if (hlen + tlen + len >= 4096 && vh.hdr_len) {
    unsigned hh = len < dev->hard_header_len ? (unsigned)len : dev->hard_header_len;
    linear = vh.hdr_len > hh ? vh.hdr_len : hh;
  }
  skb = sock_alloc_send_pskb(sk, hlen + tlen + linear, len - linear, m->msg_flags & MSG_DONTWAIT, &err, 0);
  if (!skb) goto out_unlock;
  skb_reserve(skb, (int)hlen);
  skb_reset_network_header(skb);
  skb_set_network_header(skb, reserve);
  err = -EINVAL;
  if (so->type == SOCK_DGRAM) {
    offset = dev->header_ops && dev->header_ops->create
                 ? dev->header_ops->create(skb, dev, be16_to_cpu(proto), addr, nullptr, (unsigned)len)
                 : 0;
    if (offset < 0) goto out_free;
  }
  // Only the linear part is put here; the page part comes with the copy.
  skb_put(skb, linear);
  skb->data_len = (u32)(len - linear);
  skb->len += (u32)(len - linear);
  err = skb_copy_datagram_from_iter(skb, offset, &m->msg_iter, (int)len);
  if (err) goto out_free;
  if (so->type == SOCK_RAW) {
    err = packet_short_header_check(sk, dev, skb, (unsigned)len);
    if (err) goto out_free;
  }
  __sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
  if (!gso_type && len > dev->mtu + reserve + extra_len && !packet_extra_vlan_len_allowed(dev, skb)) {
    err = -EMSGSIZE;
    goto out_free;
  }
  skb->protocol = proto;
  skb->dev = dev;
  skb->priority = sk->sk_priority;
  skb->mark = cookie.mark;
  packet_choose_tx_queue(dev, skb);
  if (po->has_vnet_hdr) {
    if (vh.flags & VNET_HDR_F_NEEDS_CSUM) {
      if (!skb_partial_csum_set(skb, vh.csum_start, vh.csum_offset)) {
        err = -EINVAL;
        goto out_free;
      }
    }
    skb_shinfo(skb)->gso_size = vh.gso_size;
    skb_shinfo(skb)->gso_type = gso_type;
    if (gso_type) {
      skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
      skb_shinfo(skb)->gso_segs = 0;
    }
    len += sizeof(vh);
  }
  packet_probe_transport(skb, reserve);
  err = po->xmit(skb);
  if (err > 0 && err != 2) {
    err = -ENOBUFS;
    goto out_unlock;
  }
  dev_put(dev);
  return (int)len;
out_free:
  kfree_skb(skb);
out_unlock:
  dev_put(dev);
  return err;
}

int packet_send_legacy(socket *so, sock_msg *m, size_t len) {
  sock *sk = so->sk;
  auto *saddr = (packet_legacy_addr *)m->msg_name;
  if (!saddr) return -ENOTCONN;
  if (m->msg_namelen < (int)sizeof(sockaddr)) return -EINVAL;
  be16 proto = m->msg_namelen == (int)sizeof(packet_legacy_addr) ? saddr->spkt_protocol : be16{};
  char name[14];
  memcpy(name, saddr->spkt_device, 13);
  name[13] = 0;
  skbuff *skb = nullptr;
  int err;
  unsigned extra_len = 0;
  sockcm_cookie cookie = {sk->sk_mark};
  net_device *dev = dev_get_by_name(&init_net, name);
  if (!dev) return -ENODEV;
  if (!(dev->flags & IFF_UP)) {
    err = -ENETDOWN;
    goto out_unlock;
  }
  if (sock_flag(sk, SOCK_NOFCS)) {
    err = -EPROTONOSUPPORT;
    goto out_unlock;
  }
  if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + extra_len) {
    err = -EMSGSIZE;
    goto out_unlock;
  }
  if (m->msg_controllen) {
    err = sock_cmsg_send(sk, m, &cookie);
    if (err) goto out_unlock;
  }
  {
    unsigned hlen = packet_send_headroom(dev);
    unsigned tlen = dev->needed_tailroom;
    skb = sock_wmalloc(sk, len + hlen + tlen, 0, GFP_KERNEL);
    if (!skb) {
      err = -ENOBUFS;
      goto out_unlock;
    }
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    if (dev->header_ops) {
      unsigned hh = dev->hard_header_len;
      if (len >= hh) skb_set_network_header(skb, (int)hh);
    }
    if (copy_from_iter(skb_put(skb, (unsigned)len), len, &m->msg_iter) != len) {
      err = -EFAULT;
      goto out_free;
    }
  }
  err = packet_short_header_check(sk, dev, skb, (unsigned)len);
  if (err) goto out_free;
  if (!(dev->flags & IFF_UP)) {
    err = -ENETDOWN;
    goto out_free;
  }
  if (len > dev->mtu + dev->hard_header_len + extra_len && !packet_extra_vlan_len_allowed(dev, skb)) {
    err = -EMSGSIZE;
    goto out_free;
  }
  skb->protocol = proto;
  skb->dev = dev;
  skb->priority = sk->sk_priority;
  skb->mark = cookie.mark;
  __sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
  packet_probe_transport(skb, 0);
  (void)dev_queue_xmit(skb);
  dev_put(dev);
  return (int)len;
out_free:
  kfree_skb(skb);
out_unlock:
  dev_put(dev);
  return err;
}
