// The trailer tag: four bytes at the very end of each frame between the
// master and the switch's CPU port. Sent: 0x80, the destination port's bit,
// 0x10, 0; received: 0x80, the source port number, flags, 0.
#include <veska/dsa.h>
#include <veska/etherdevice.h>
#include <veska/kernel.h>
#include <veska/netdevice.h>
#include <veska/skbuff.h>
#include <veska/string.h>

namespace {

constexpr unsigned kTrailerLen = 4, kMinFrame = 60;

}  // namespace

skbuff *dsa_trailer_xmit(skbuff *skb, net_device *dev) {
  auto *p = (dsa_port_priv *)netdev_priv(dev);
  // The switch strips the trailer from the frame's end: the frame must be
  // padded first, or the switch would take padding for the trailer.
  unsigned padlen = skb->len < kMinFrame ? kMinFrame - skb->len : 0;
  skbuff *nskb = alloc_skb(NET_IP_ALIGN + skb->len + padlen + kTrailerLen, GFP_ATOMIC);
  if (!nskb) {
    kfree_skb(skb);
    return nullptr;
  }
  skb_reserve(nskb, NET_IP_ALIGN);
  skb_reset_mac_header(nskb);
  skb_set_network_header(nskb, (int)(skb_network_header(skb) - skb->data));
  skb_set_transport_header(nskb, (int)(skb_transport_header(skb) - skb->data));
  skb_copy_and_csum_dev(skb, skb_put(nskb, skb->len));
  kfree_skb(skb);
  if (padlen) memset(skb_put(nskb, padlen), 0, padlen);
  u8 *trailer = skb_put(nskb, kTrailerLen);
  trailer[0] = 0x80;
  trailer[1] = (u8)(1u << p->port);
  trailer[2] = 0x10;
  trailer[3] = 0x00;
  return nskb;
}

int dsa_trailer_rcv(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
  auto *dst = (dsa_tree *)dev->dsa_ptr;
  if (unlikely(!dst)) goto out_drop;
  {
    dsa_chip *ds = dst->ds[0];
    if (skb_cloned(skb)) {
      // The trailer is trimmed in place: a clone's sharer must not see it go.
      skbuff *copy = skb_copy(skb, GFP_ATOMIC);
      kfree_skb(skb);
      if (!copy) return 0;
      skb = copy;
    }
    if (skb_linearize(skb)) goto out_drop;
    // A runt shorter than the trailer has none: reading it would run off
    // the buffer's start.
    if (skb->len < kTrailerLen) goto out_drop;
    const u8 *trailer = skb->tail - kTrailerLen;
    if (trailer[0] != 0x80 || (trailer[1] & 0xf8) || (trailer[2] & 0xef) || trailer[3]) goto out_drop;
    unsigned source_port = trailer[1] & 7;
    if (!ds || source_port >= DSA_MAX_PORTS || !ds->ports[source_port]) goto out_drop;
    net_device *slave = ds->ports[source_port];
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    __skb_trim(skb, skb->len - kTrailerLen);
    skb->dev = slave;
    skb_push(skb, ETH_HLEN);
    skb->packet_class = PACKET_HOST;
    skb->protocol = eth_type_trans(skb, slave);
    slave->stats.rx_packets++;
    slave->stats.rx_bytes += skb->len;
    (void)netif_receive_skb(skb);
    return 0;
  }
out_drop:
  kfree_skb(skb);
  return 0;
}
