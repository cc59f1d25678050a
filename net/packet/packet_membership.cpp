// Link-layer memberships of packet sockets: multicast and unicast
// addresses, promiscuous and all-multicast modes, counted per socket and
// applied to the device once per distinct record. Changed under the
// routing-netlink lock.
#include <veska/errno.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "af_packet.h"

// Turns a socket's membership requests into device settings and takes them back.
// packet_membership_add and packet_membership_drop count repeated requests on one record, and this
// function is called when a record appears or goes away, with what as +1 or -1. Records are also
// removed in bulk, by packet_membership_flush for a socket and by packet_membership_dev_gone for a
// device. Address types need the device's exact address length, and an unknown type succeeds
// without touching the device.
int packet_membership_apply(net_device *dev, packet_membership *i, int what) {
  switch (i->type) {
    case PACKET_MR_MULTICAST:
      if (i->alen != dev->addr_len) return -EINVAL;
      return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
      return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
      return dev_set_allmulti(dev, what);
    case PACKET_MR_UNICAST:
      if (i->alen != dev->addr_len) return -EINVAL;
      return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    default:
      return 0;
  }
}

// The lengths are compared before the bytes, so memcmp covers the same length on both sides.
static bool packet_membership_same(const packet_membership *ml, const packet_mreq *mreq) {
  return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
         memcmp(ml->addr, mreq->mr_address, ml->alen) == 0;
}

int packet_membership_add(sock *sk, const packet_mreq *mreq) {
  packet_sock_info *po = pkt_sk(sk);
  rtnl_guard r;
  net_device *dev = __dev_get_by_index(&init_net, mreq->mr_ifindex);
  if (!dev) return -ENODEV;
  // A shorter address passes here, as the modes without an address may give length 0; the address
  // types are held to the exact length when applied.
  if (mreq->mr_alen > dev->addr_len) return -EINVAL;
  auto *i = (packet_membership *)kzalloc(sizeof(packet_membership), GFP_KERNEL);
  if (!i) return -ENOBUFS;
  for (packet_membership *ml = po->mclist; ml; ml = ml->next) {
    if (packet_membership_same(ml, mreq)) {
      // The device already has this setting, so a repeat raises the count and the record allocated
      // above is thrown away.
      ml->count++;
      kfree(i);
      return 0;
    }
  }
  i->type = mreq->mr_type;
  i->ifindex = mreq->mr_ifindex;
  i->alen = mreq->mr_alen;
  memcpy(i->addr, mreq->mr_address, i->alen);
  i->count = 1;
  i->next = po->mclist;
  po->mclist = i;
  int err = packet_membership_apply(dev, i, +1);
  if (err) {
    // The lock has been held since the record was linked, so it is still the head and unlinking it
    // restores the old list.
    po->mclist = i->next;
    kfree(i);
  }
  return err;
}

// Dropping something never added returns 0 as well.
int packet_membership_drop(sock *sk, const packet_mreq *mreq) {
  packet_sock_info *po = pkt_sk(sk);
  rtnl_guard r;
  for (packet_membership **mlp = &po->mclist; *mlp; mlp = &(*mlp)->next) {
    packet_membership *ml = *mlp;
    if (!packet_membership_same(ml, mreq)) continue;
    // After three adds and two drops the count is 1 and the device keeps the setting; the third
    // drop undoes it. If the device is already gone, the record is just freed.
    if (--ml->count == 0) {
      *mlp = ml->next;
      net_device *dev = __dev_get_by_index(&init_net, ml->ifindex);
      if (dev) (void)packet_membership_apply(dev, ml, -1);
      kfree(ml);
    }
    break;
  }
  return 0;
}

// Socket release: every record undone once, whatever its count.
void packet_membership_flush(sock *sk) {
  packet_sock_info *po = pkt_sk(sk);
  // The caller must already hold the routing-netlink lock, unlike for add and drop, which take it
  // themselves.
  ASSERT_RTNL();
  while (packet_membership *ml = po->mclist) {
    po->mclist = ml->next;
    net_device *dev = __dev_get_by_index(&init_net, ml->ifindex);
    if (dev) (void)packet_membership_apply(dev, ml, -1);
    kfree(ml);
  }
}

// The device is being unregistered: its records are undone and freed.
void packet_membership_dev_gone(packet_sock_info *po, net_device *dev) {
  // Walks by the address of the link, so unlinking needs no previous record. After a removal that
  // link already points to the next record and must not be advanced.
  for (packet_membership **mlp = &po->mclist; *mlp;) {
    packet_membership *ml = *mlp;
    if (ml->ifindex != dev->ifindex) {
      mlp = &ml->next;
      continue;
    }
    (void)packet_membership_apply(dev, ml, -1);
    *mlp = ml->next;
    kfree(ml);
  }
}
