// VLAN ids on test devices with and without a receive filter, the
// hand-over of tagged frames to VLAN devices (cloning, re-tagging, priority,
// counters), transmit and header building, the accessors, and what no
// program can reach: challenged devices, the feature warning, lookups
// through a master and calls without the routing-netlink lock.
#include <veska/bottom_half.h>
#include <veska/byteorder.h>
#include <veska/err.h>
#include <veska/gro.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/if_vlan.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sch_generic.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

// A device with the 802.1Q receive filter: records what it is told.
struct filter_log {
  int adds, kills;
  u16 last_vid;
  // A test sets these to a negative errno to make the device refuse; filter_dev clears them to 0,
  // which means success.
  int add_result, kill_result;
} flog;

// The call is counted and its id noted before add_result is returned, so a refused add still
// raises adds and changes last_vid.
int filt_add(net_device *, be16, u16 vid) {
  flog.adds++;
  flog.last_vid = vid;
  return flog.add_result;
}
int filt_kill(net_device *, be16, u16 vid) {
  flog.kills++;
  flog.last_vid = vid;
  return flog.kill_result;
}

// Devices from filter_dev point at this one table, so a test can swap a callback here after
// registration and the device uses it at once. A further filter_dev call rewrites the table and
// clears flog for earlier devices too.
net_device_ops filt_ops;

net_device *filter_dev(bool open) {
  filt_ops = test_netdev_ops;
  filt_ops.ndo_vlan_rx_add_vid = filt_add;
  filt_ops.ndo_vlan_rx_kill_vid = filt_kill;
  flog = {};
  net_device *dev = test_netdev_alloc("tst%d");
  if (!dev) return nullptr;
  // The operations and the filter feature are in place before registration, so whatever reacts to
  // the register and open events already sees a filtering device.
  dev->netdev_ops = &filt_ops;
  dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
  rtnl_guard g;
  if (register_netdevice(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  if (open && dev_open(dev)) return nullptr;
  return dev;
}

const be16 Q = cpu_to_be16(ETH_P_8021Q);

// A null vlan_info means that the device holds no ids, so it counts as 0 instead of being
// dereferenced.
int vid_count(net_device *dev) {
  auto *vi = (vlan_info *)dev->vlan_info;
  return vi ? (int)vi->nr_vids : 0;
}

// A VLAN device of id vid on real, registered; null on failure.
net_device *make_vlan(net_device *real, u16 vid, u16 flags = VLAN_FLAG_REORDER_HDR, be16 proto = Q) {
  net_device *dev = alloc_netdev(sizeof(vlan_dev), "tv%d", NET_NAME_USER, vlan_netdev_setup);
  if (!dev) return nullptr;
  // The private area must describe the VLAN (protocol, id, real device, flags) before
  // vlan_register_dev is called. If that fails, the device was never registered, so free_netdev is
  // enough.
  vlan_dev *vd = vlan_dev_priv(dev);
  vd->vlan_proto = proto;
  vd->vlan_id = vid;
  vd->real_dev = real;
  vd->flags = flags;
  dev->mtu = real->mtu;
  rtnl_guard g;
  if (vlan_register_dev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

// Takes the lock itself, so it must not be called with an rtnl_guard held. The null list
// unregisters this device on its own, not as part of a batch; the caller must not use dev
// afterwards.
void drop_vlan(net_device *dev) {
  rtnl_guard g;
  vlan_unregister_dev(dev, nullptr);
}

const u8 REAL_MAC[6] = {0x02, 0, 0, 0, 0x77, 0x01};

net_device *plain_real() {
  net_device *real = test_netdev_register("tst%d", true);
  if (!real) return nullptr;
  memcpy(real->dev_addr, REAL_MAC, 6);
  real->header_ops = &eth_header_ops;
  return real;
}

// A received frame on dev whose tag the core already moved out.
skbuff *tagged_frame(net_device *dev, u16 tci, const u8 *dst, u8 pkt_class = PACKET_HOST) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  // A 14-byte Ethernet header and 28 bytes of payload. After the pull below the length is 28,
  // which is the figure the receive byte counter is later checked against.
  u8 *f = skb_put(skb, 14 + 28);
  memset(f, 0, 14 + 28);
  memcpy(f, dst, 6);
  f[6] = 0x02;
  f[11] = 0x99;
  f[12] = 0x08;
  f[13] = 0x06;
  // The MAC header offset is recorded before the pull; afterwards data already points at the
  // payload.
  skb_reset_mac_header(skb);
  skb_pull(skb, 14);
  skb_reset_network_header(skb);
  skb->mac_len = 14;
  skb->protocol = cpu_to_be16(0x0806);
  skb->dev = dev;
  skb->packet_class = pkt_class;
  __vlan_hwaccel_put_tag(skb, Q, tci);
  return skb;
}

}  // namespace

SELFTEST(vlan, filter_gets_vlan0_and_counted_ids) {
  // The log position is taken before the device opens, so that the message logged while it opens
  // falls inside the searched range.
  u64 seq = log_seq_now();
  net_device *dev = filter_dev(true);
  ASSERT_TRUE(dev);
  char want[64];
  snprintf(want, sizeof want, "8021q: adding VLAN 0 to HW filter on device %s", dev->name);
  EXPECT_EQ(logged_since(seq, want), 1);
  EXPECT_EQ(flog.adds, 1);
  EXPECT_EQ(flog.last_vid, 0);
  {
    rtnl_guard g;
    EXPECT_EQ(vlan_vid_add(dev, Q, 5), 0);
    EXPECT_EQ(vlan_vid_add(dev, Q, 5), 0);
    EXPECT_EQ(flog.adds, 2);  // one hardware entry for both
    // Two adds left two references on id 5. This delete drops the first, so the hardware is not
    // told yet; the second delete below reaches the kill callback.
    vlan_vid_del(dev, Q, 5);
    EXPECT_EQ(flog.kills, 0);
    flog.kill_result = -EIO;
    seq = log_seq_now();
    vlan_vid_del(dev, Q, 5);
    EXPECT_EQ(flog.kills, 1);
    snprintf(want, sizeof want, "failed to kill vid 8100/5 for device %s", dev->name);
    EXPECT_EQ(logged_since(seq, want), 1);
    flog.kill_result = 0;
    // A refused hardware add keeps the id out.
    flog.add_result = -ENOSPC;
    EXPECT_EQ(vlan_vid_add(dev, Q, 9), -ENOSPC);
    // The one id left is VLAN 0. Id 5 is gone although the hardware refused to remove it, and the
    // refused id 9 was never kept.
    EXPECT_EQ(vid_count(dev), 1);
    flog.add_result = 0;
    dev_close(dev);
  }
  // last_vid was 9 after the refused add, so reading 0 here shows that closing called the kill
  // callback for VLAN 0.
  EXPECT_EQ(flog.last_vid, 0);
  EXPECT_TRUE(dev->vlan_info == nullptr);  // the VLAN 0 entry went with the close
  test_netdev_destroy(dev);
}

SELFTEST(vlan, copying_ids_undoes_in_reverse) {
  // The target stays closed, so it gets no VLAN 0 entry: its add count starts at 0 and its
  // vlan_info can be null again after the undo.
  net_device *from = test_netdev_register("tst%d", false), *to = filter_dev(false);
  ASSERT_TRUE(from && to);
  {
  rtnl_guard g;
  // from's list is newest first: 3, 2, 1. The hardware refuses the third add.
  for (u16 v = 1; v <= 3; v++) EXPECT_EQ(vlan_vid_add(from, Q, v), 0);
  struct refuse_third {
    static int add(net_device *, be16, u16 vid) {
      flog.adds++;
      return flog.adds == 3 ? -ENOSPC : 0;
    }
    static int kill(net_device *, be16, u16 vid) {
      // Packs the order of the kills into one decimal number: starting from 0, killing 2 gives 2,
      // then killing 3 gives 2 * 10 + 3 = 23. The opposite order would give 32. The add callback
      // here leaves last_vid alone, so that the number stays intact.
      flog.last_vid = (u16)(flog.last_vid * 10 + vid);
      flog.kills++;
      return 0;
    }
  };
  filt_ops.ndo_vlan_rx_add_vid = refuse_third::add;
  filt_ops.ndo_vlan_rx_kill_vid = refuse_third::kill;
  // Ids are offered as 3, 2, 1. The first two are accepted, 1 is refused, and the two accepted
  // ones must be taken back.
  EXPECT_EQ(vlan_vids_add_by_dev(to, from), -ENOSPC);
  EXPECT_EQ(flog.kills, 2);
  EXPECT_EQ(flog.last_vid, 23);  // 2 undone before 3
  EXPECT_TRUE(to->vlan_info == nullptr);
  // Naming the device as both target and source removes from it every id on its own list.
  vlan_vids_del_by_dev(from, from);
  EXPECT_TRUE(from->vlan_info == nullptr);
  filt_ops.ndo_vlan_rx_add_vid = filt_add;
  filt_ops.ndo_vlan_rx_kill_vid = filt_kill;
  }
  test_netdev_destroy(from);
  test_netdev_destroy(to);
}

SELFTEST(vlan, receive_hands_over_with_priority_and_counts) {
  net_device *real = plain_real();
  ASSERT_TRUE(real);
  net_device *v5 = make_vlan(real, 5);
  ASSERT_TRUE(v5);
  {
    rtnl_guard g;
    // The buffer priority comes first and the tag priority second: frames tagged with priority 5
    // get skb->priority 42.
    EXPECT_EQ(vlan_set_ingress_map(v5, 42, 5), 0);
  }
  static const u8 other[6] = {0x02, 0, 0, 0, 0x55, 0x55};
  {
  rcu_read_guard r;
  // Tag priority 5, id 5: to v5 with buffer priority 42.
  skbuff *skb = tagged_frame(real, (5 << 13) | 5, REAL_MAC);
  ASSERT_TRUE(skb);
  skbuff *held = skb_get(skb);  // shared: must be cloned before it moves
  // The buffer is passed by address because the call may replace it. Afterwards skb is the clone
  // and held is still the first buffer, so both have to be freed.
  EXPECT_TRUE(vlan_rx_to_device(&skb));
  EXPECT_TRUE(skb != held);
  EXPECT_EQ(held->dev, real);
  EXPECT_EQ(skb->dev, v5);
  EXPECT_EQ(skb->priority, 42u);
  EXPECT_EQ(skb->vlan_tci, 0);
  kfree_skb(held);
  kfree_skb(skb);
  // Another host's frame to v5's own address becomes this host's.
  static const u8 own[6] = {0x02, 0, 0, 0, 0x66, 0x05};
  memcpy(v5->dev_addr, own, 6);
  skb = tagged_frame(real, 5, own, PACKET_OTHERHOST);
  EXPECT_TRUE(vlan_rx_to_device(&skb));
  EXPECT_EQ(skb->packet_class, PACKET_HOST);
  kfree_skb(skb);
  // The destination is a unicast address, so the multicast count of 1 checked below comes from the
  // packet class and not from the address bits.
  skb = tagged_frame(real, 5, other, PACKET_MULTICAST);
  EXPECT_TRUE(vlan_rx_to_device(&skb));
  kfree_skb(skb);
  // Another id has no device: the frame stays with the core, unchanged.
  skb = tagged_frame(real, 6, REAL_MAC);
  EXPECT_FALSE(vlan_rx_to_device(&skb));
  EXPECT_EQ(skb->dev, real);
  EXPECT_EQ(skb->vlan_tci, VLAN_TAG_PRESENT | 6);
  kfree_skb(skb);
  rtnl_link_stats64 st = {};
  dev_get_stats(v5, &st);
  // Three frames were handed over: the cloned one, the one to v5's own address and the multicast
  // one. At 28 bytes each that makes 84; the frame with id 6 adds nothing to v5's counters.
  EXPECT_EQ(st.rx_packets, 3u);
  EXPECT_EQ(st.rx_bytes, 3u * 28);
  EXPECT_EQ(st.multicast, 1u);
  }
  drop_vlan(v5);
  test_netdev_destroy(real);
}

SELFTEST(vlan, receive_without_reorder_puts_the_tag_back) {
  net_device *real = plain_real();
  ASSERT_TRUE(real);
  // Flags of 0 turn header reordering off, so the receive path has to write the tag back into the
  // frame.
  net_device *v5 = make_vlan(real, 5, 0);
  ASSERT_TRUE(v5);
  // Head room too short for the tag: the head is reallocated.
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 0);
  u8 *f = skb_put(skb, 14 + 28);
  memset(f, 0xab, 14 + 28);
  memcpy(f, REAL_MAC, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  skb_reset_mac_header(skb);
  skb_pull(skb, 14);
  skb_reset_network_header(skb);
  skb->dev = real;
  // Priority 3 and id 5 give the TCI 0x6005, expected below as the bytes 0x60 and 0x05 after the
  // tag type.
  __vlan_hwaccel_put_tag(skb, Q, (3 << 13) | 5);
  {
    rcu_read_guard r;
    EXPECT_TRUE(vlan_rx_to_device(&skb));
  }
  ASSERT_TRUE(skb);
  // The header address must be read again here: f points into the old head, which the call may
  // have replaced.
  const u8 *m = skb_mac_header(skb);
  EXPECT_EQ(memcmp(m, REAL_MAC, 6), 0);
  EXPECT_EQ(m[12], 0x81);
  EXPECT_EQ(m[13], 0x00);
  EXPECT_EQ((m[14] << 8) | m[15], (3 << 13) | 5);
  // The frame's first type field, 0x0800, has moved 4 bytes on to offset 16. The MAC header is now
  // 14 + 4 = 18 bytes long and data still points just behind it.
  EXPECT_EQ(m[16], 0x08);
  EXPECT_EQ(skb->mac_len, 18);
  EXPECT_EQ(skb->data - m, 18);
  kfree_skb(skb);
  drop_vlan(v5);
  test_netdev_destroy(real);
}

SELFTEST(vlan, transmit_and_header_building) {
  net_device *real = plain_real();
  ASSERT_TRUE(real);
  net_device *v5 = make_vlan(real, 5);
  net_device *raw = make_vlan(real, 6, 0);
  ASSERT_TRUE(v5 && raw);
  {
    rtnl_guard g;
    // Buffer priority 7 goes out as tag priority 3, so v5's frames should carry the TCI (3 << 13)
    // | 5.
    EXPECT_EQ(vlan_set_egress_map(v5, 7, 3), 0);
    EXPECT_EQ(dev_open(v5), 0);
    EXPECT_EQ(dev_open(raw), 0);
  }
  // Frames sent on real before this point must not shift the indexes into sent[] used below.
  test_priv(real)->nsent = 0;
  // Reorder header on: out of band, whatever the frame's type field says.
  static const u16 frame_types[] = {0x0800, 0x8100};
  for (u16 type : frame_types) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb_reserve(skb, 32);
    u8 *f = skb_put(skb, 60);
    memset(f, 0, 60);
    f[12] = (u8)(type >> 8);
    f[13] = (u8)type;
    skb->priority = 7;
    skb->dev = v5;
    skb_reset_mac_header(skb);
    EXPECT_EQ(dev_queue_xmit(skb), 0);
  }
  // Reorder header off and already tagged: sent as it is.
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 32);
  u8 *f = skb_put(skb, 60);
  memset(f, 0, 60);
  f[12] = 0x81;
  // Tag id 9 differs from raw's own id 6, so a rewritten tag would show in byte 15, and an added
  // one in the length.
  f[15] = 9;
  skb->dev = raw;
  skb_reset_mac_header(skb);
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  test_netdev_priv *p = test_priv(real);
  // An assertion, because the checks below index sent[0] to sent[2].
  ASSERT_TRUE(p->nsent == 3);
  for (int i = 0; i < 2; i++) {
    const skbuff *s = p->sent[i];
    // The tag may reach the real device in either form: inserted into the frame, which grows from
    // 60 to 64 bytes, or beside it in vlan_tci with the length unchanged. Both must carry id 5 and
    // priority 3.
    bool in_band = s->len == 64 && s->data[12] == 0x81 && ((s->data[14] << 8) | s->data[15]) == ((3 << 13) | 5);
    bool out_band = s->vlan_tci == (VLAN_TAG_PRESENT | (3 << 13) | 5) && s->vlan_proto == Q;
    EXPECT_TRUE(in_band || out_band);
  }
  EXPECT_EQ(p->sent[2]->len, 60u);
  EXPECT_EQ(p->sent[2]->data[15], 9);
  EXPECT_EQ(p->sent[2]->vlan_tci, 0);
  test_netdev_sent_free(real);
  rtnl_link_stats64 st = {};
  dev_get_stats(v5, &st);
  EXPECT_EQ(st.tx_packets, 2u);

  // Header building without reordering: 4 bytes with the type, or the length for 802.3.
  static const u16 header_types[] = {0x0800, ETH_P_802_3};
  for (u16 type : header_types) {
    skbuff *h = alloc_skb(128, GFP_KERNEL);
    ASSERT_TRUE(h);
    skb_reserve(h, 64);
    skb_put(h, 20);
    // The source address is passed as null, so the device's own is filled in, as the comparison
    // further down checks. The result is the header length, 14 + 4 = 18.
    int n = raw->header_ops->create(h, raw, type, REAL_MAC, nullptr, 20);
    EXPECT_EQ(n, 18);
    EXPECT_EQ(h->data[12], 0x81);
    EXPECT_EQ(h->data[15], 6);
    EXPECT_EQ((h->data[16] << 8) | h->data[17], type == 0x0800 ? 0x0800 : 20);
    EXPECT_EQ(memcmp(h->data + 6, raw->dev_addr, 6), 0);
    kfree_skb(h);
  }
  drop_vlan(v5);
  drop_vlan(raw);
  test_netdev_destroy(real);
}

SELFTEST(vlan, accessors_and_stacks) {
  net_device *real = plain_real();
  ASSERT_TRUE(real);
  net_device *v5 = make_vlan(real, 5);
  ASSERT_TRUE(v5);
  net_device *v5_7 = make_vlan(v5, 7, VLAN_FLAG_REORDER_HDR, cpu_to_be16(ETH_P_8021AD));
  ASSERT_TRUE(v5_7);
  // This accessor goes through the whole stack to the bottom device, whereas the link index
  // checked below names v5, the device directly underneath.
  EXPECT_EQ(vlan_dev_real_dev(v5_7), real);
  EXPECT_EQ(vlan_dev_vlan_id(v5_7), 7);
  EXPECT_TRUE(vlan_dev_vlan_proto(v5_7) == cpu_to_be16(ETH_P_8021AD));
  EXPECT_EQ(vlan_dev_priv(v5_7)->nest_level, 2u);
  EXPECT_EQ(dev_get_iflink(v5_7), v5->ifindex);
  {
    rtnl_guard g;
    EXPECT_TRUE(vlan_uses_dev(real));
    EXPECT_TRUE(vlan_uses_dev(v5));
    // Id 5 under this protocol is already taken on real by v5.
    EXPECT_EQ(vlan_real_dev_check(real, Q, 5), -EEXIST);
  }
  // Without the lock the change still happens, with the complaint logged.
  u64 seq = log_seq_now();
  EXPECT_EQ(vlan_vid_add(real, Q, 99), 0);
  EXPECT_EQ(logged_since(seq, "RTNL: assertion failed at"), 1);
  {
    rtnl_guard g;
    // Id 99 has to go again, since real is later expected to hold exactly one id.
    vlan_vid_del(real, Q, 99);
  }
  // A master without VLAN state of its own: the port's devices are found.
  net_device *port = test_netdev_register("tst%d", true);
  ASSERT_TRUE(port);
  {
    rtnl_guard g;
    // real becomes the master of port. With no VLAN devices on port itself, a lookup that starts
    // there finds v5 by going up to real; id 8 exists on neither.
    EXPECT_EQ(netdev_master_upper_dev_link(port, real), 0);
  }
  {
    rcu_read_guard r;
    EXPECT_EQ(__vlan_find_dev_deep_rcu(port, Q, 5), v5);
    EXPECT_TRUE(__vlan_find_dev_deep_rcu(port, Q, 8) == nullptr);
  }
  {
    rtnl_guard g;
    netdev_upper_dev_unlink(port, real);
  }
  test_netdev_destroy(port);
  // The real device unregistering takes both levels with it.
  EXPECT_EQ(vid_count(real), 1);
  char n5[IFNAMSIZ], n57[IFNAMSIZ];
  // The names are copied first because destroying real also unregisters v5 and v5_7, after which
  // their memory must not be read.
  strcpy(n5, v5->name);
  strcpy(n57, v5_7->name);
  test_netdev_destroy(real);
  rtnl_guard g;
  EXPECT_TRUE(__dev_get_by_name(&init_net, n5) == nullptr);
  EXPECT_TRUE(__dev_get_by_name(&init_net, n57) == nullptr);
}

SELFTEST(vlan, challenged_devices_and_feature_warning) {
  net_device *real = plain_real();
  ASSERT_TRUE(real);
  real->features |= NETIF_F_VLAN_CHALLENGED;
  u64 seq = log_seq_now();
  {
    rtnl_guard g;
    EXPECT_EQ(vlan_real_dev_check(real, Q, 5), -EOPNOTSUPP);
  }
  char want[64];
  snprintf(want, sizeof want, "8021q: VLANs not supported on %s", real->name);
  EXPECT_EQ(logged_since(seq, want), 1);
  // The flag must be cleared before a VLAN device is made, or creating it would be refused like
  // the check above.
  real->features &= ~NETIF_F_VLAN_CHALLENGED;
  // Tag insertion among the features offered to VLAN devices sets off the warning. It does not
  // stop the registration: v is still created.
  real->vlan_features = NETIF_F_HW_VLAN_CTAG_TX;
  seq = log_seq_now();
  net_device *v = make_vlan(real, 5);
  ASSERT_TRUE(v);
  EXPECT_EQ(logged_since(seq, "VLAN features are set incorrectly.  Q-in-Q configurations may not work correctly."),
            1);
  drop_vlan(v);
  real->vlan_features = 0;
  test_netdev_destroy(real);
}

// ---------------------------------------------------------------------------
// The real device's unicast list and the events VLAN devices follow.

namespace {

// Walks the list without taking a lock of its own; the callers hold the routing-netlink lock
// across the change and the check.
bool in_uc_list(net_device *dev, const u8 *addr) {
  hw_addr_entry *ha;
  list_for_each_entry (ha, &dev->uc.list, list)
    if (!memcmp(ha->addr, addr, ETH_ALEN)) return true;
  return false;
}

}  // namespace

SELFTEST(vlan, own_address_in_the_real_unicast_list) {
  net_device *real = plain_real();
  ASSERT_TRUE(real);
  net_device *v5 = make_vlan(real, 5);
  ASSERT_TRUE(v5);
  static const u8 own[6] = {0x02, 0, 0, 0, 0x05, 0x05};
  sockaddr sa = {};
  sa.sa_family = 1;
  memcpy(sa.sa_data, own, 6);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_set_mac_address(v5, &sa), 0);
    EXPECT_FALSE(in_uc_list(real, own));  // only while up
    EXPECT_EQ(dev_open(v5), 0);
    EXPECT_TRUE(in_uc_list(real, own));
    // The real device takes v5's address: the entry is no longer needed...
    memcpy(sa.sa_data, own, 6);
    // Writing dev_addr directly raises no event, so the address change is announced by hand. That
    // event is what makes v5 compare the addresses again.
    memcpy(real->dev_addr, own, 6);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, real);
    EXPECT_FALSE(in_uc_list(real, own));
    // ...and comes back when the real device moves on.
    memcpy(real->dev_addr, REAL_MAC, 6);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, real);
    EXPECT_TRUE(in_uc_list(real, own));
    dev_close(v5);
    // With v5 closed its address leaves the list, although it still differs from that of real.
    EXPECT_FALSE(in_uc_list(real, own));
  }
  drop_vlan(v5);
  test_netdev_destroy(real);
}

SELFTEST(vlan, peer_events_repeat_and_type_change_is_refused) {
  net_device *real = plain_real();
  ASSERT_TRUE(real);
  net_device *v5 = make_vlan(real, 5);
  ASSERT_TRUE(v5);
  event_log log;
  // The log watches v5 while the events below are raised on real, so whatever it records was
  // repeated by the VLAN code.
  event_log_init(&log, v5);
  ASSERT_TRUE(event_log_attach(&log) == 0);
  {
    rtnl_guard g;
    call_netdevice_notifiers(NETDEV_BONDING_FAILOVER, real);
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, real);
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, real);
    EXPECT_TRUE(EVENTS(&log, NETDEV_BONDING_FAILOVER, NETDEV_NOTIFY_PEERS, NETDEV_RESEND_IGMP));
    // The stop bit in the result is the veto: with a VLAN device on top, real may not change its
    // type. The same call passes once v5 is gone.
    EXPECT_TRUE(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, real) & NOTIFY_STOP_MASK);
  }
  // The log lives on this stack frame and must be detached before the function returns; doing it
  // here also keeps the events of v5's removal out of it.
  event_log_detach(&log);
  drop_vlan(v5);
  {
    rtnl_guard g;
    EXPECT_EQ(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, real) & NOTIFY_STOP_MASK, 0);
  }
  test_netdev_destroy(real);
}

// ---------------------------------------------------------------------------
// Receive offload across the tag.

namespace {

struct vgro_run {
  net_device *dev = nullptr;
  napi_context napi = {};
  unsigned nout = 0;
  bool ok = false;
};
// The receive handler gets just the buffer pointer, so it finds the run through this variable. It
// must be set before the first segment is fed in and stay valid until the handler is unregistered.
vgro_run *vgro_current;

// Counts a packet that came out of receive offload, frees it and reports it consumed, so that it
// goes no further up the stack.
int vgro_capture(skbuff **pskb) {
  vgro_current->nout++;
  kfree_skb(*pskb);
  return RX_HANDLER_CONSUMED;
}
int vgro_idle_poll(napi_context *napi, int) {
  napi_complete_done(napi, 0);
  return 0;
}

// A TCP segment of one flow (sequence seq, 100 bytes) behind `tags` tags of
// TCI tci, framed to dev.
skbuff *tagged_tcp(net_device *dev, unsigned tags, u16 tci, u32 seq) {
  constexpr unsigned PAY = 100;
  skbuff *skb = alloc_skb(128 + 4 * tags + 40 + PAY, GFP_KERNEL);
  if (!skb) return nullptr;
  // The packet is built from the inside out, so room for the Ethernet header and the tags is
  // reserved ahead of the IP header, with 64 bytes to spare.
  skb_reserve(skb, 64 + 4 * tags + 14);
  u8 *ip = skb_put(skb, 40 + PAY);
  memset(ip, 0, 40 + PAY);
  ip[0] = 0x45;
  put_unaligned_be16(40 + PAY, ip + 2);
  put_unaligned_be16((u16)(seq / 100), ip + 4);  // consecutive ids
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 6;
  static const u8 addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(ip + 12, addrs, 8);
  // The IP header checksum: the ten 16-bit words are added while the checksum field is still zero,
  // the carries are folded back in, and the complement is stored.
  u32 sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (u32)(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put_unaligned_be16((u16)~sum, ip + 10);
  u8 *tcp = ip + 20;
  put_unaligned_be16(1000, tcp);
  put_unaligned_be16(2000, tcp + 2);
  put_unaligned_be32(seq, tcp + 4);
  tcp[12] = 0x50;
  tcp[13] = 0x10;  // ACK
  put_unaligned_be16(1000, tcp + 14);
  for (unsigned i = 0; i < PAY; i++) tcp[20 + i] = (u8)i;
  // The TCP checksum field is left zero, so the segment depends on this mark to be accepted for
  // merging.
  skb->ip_summed = CHECKSUM_UNNECESSARY;  // as a checksumming MAC marks it
  // Holds the type the next header in front must announce. With two tags the inner one says
  // 0x0800, the outer one 0x8100 and the Ethernet header 0x8100; with no tags the Ethernet header
  // says 0x0800.
  u16 inner = 0x0800;
  for (unsigned t = 0; t < tags; t++) {
    u8 *v = skb_push(skb, 4);
    put_unaligned_be16(tci, v);
    put_unaligned_be16(inner, v + 2);
    inner = 0x8100;
  }
  u8 *eth = skb_push(skb, ETH_HLEN);
  memcpy(eth, dev->dev_addr, 6);
  memset(eth + 6, 0x02, 6);
  put_unaligned_be16(inner, eth + 12);
  // Pulls the Ethernet header, so data now starts at the outermost tag, or at the IP header if
  // there is none.
  skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

unsigned vgro_held(const vgro_run *r) {
  unsigned n = 0;
  for (skbuff *p = r->napi.gro_list; p; p = p->next) n++;
  return n;
}

}  // namespace

SELFTEST(vlan, gro_merges_across_the_tag) {
  vgro_run r;
  r.dev = test_netdev_register("tst%d", true);
  ASSERT_TRUE(r.dev);
  static const u8 mac[6] = {0x02, 0, 0, 0, 0x77, 0x02};
  memcpy(r.dev->dev_addr, mac, 6);
  {
    rtnl_guard g;
    ASSERT_TRUE(netdev_rx_handler_register(r.dev, vgro_capture, nullptr) == 0);
  }
  netif_napi_add(r.dev, &r.napi, vgro_idle_poll, 64);
  napi_enable(&r.napi);
  vgro_current = &r;
  int res[6];
  {
    bh_guard g;
    // One flow across tag 5 merges; the same flow under TCI 6 does not.
    res[0] = napi_gro_receive(&r.napi, tagged_tcp(r.dev, 1, 5, 1000));
    res[1] = napi_gro_receive(&r.napi, tagged_tcp(r.dev, 1, 5, 1100));
    // Sequence 1200 would continue the merged segments 1000 and 1100, so the different TCI is what
    // keeps this one apart.
    res[2] = napi_gro_receive(&r.napi, tagged_tcp(r.dev, 1, 6, 1200));
  }
  EXPECT_EQ(res[0], GRO_HELD);
  // Both results mean merged; they differ in whether the second buffer could be freed at once.
  EXPECT_TRUE(res[1] == GRO_MERGED || res[1] == GRO_MERGED_FREE);
  EXPECT_EQ(res[2], GRO_HELD);
  EXPECT_EQ(vgro_held(&r), 2u);
  {
    bh_guard g;
    // Passing false flushes all held packets, not just old ones. The two held flows reach the
    // capture handler here, and the two unmerged segments below bring nout to 4.
    napi_gro_flush(&r.napi, false);
    // Fifteen nested tags: the fifteenth stops the merge.
    res[3] = napi_gro_receive(&r.napi, tagged_tcp(r.dev, 15, 5, 1000));
    res[4] = napi_gro_receive(&r.napi, tagged_tcp(r.dev, 15, 5, 1100));
  }
  EXPECT_EQ(r.nout, 4u);
  EXPECT_EQ(res[3], GRO_NORMAL);
  EXPECT_EQ(res[4], GRO_NORMAL);
  EXPECT_EQ(vgro_held(&r), 0u);
  {
    bh_guard g;
    napi_gro_flush(&r.napi, false);
  }
  napi_disable(&r.napi);
  netif_napi_del(&r.napi);
  {
    rtnl_guard g;
    netdev_rx_handler_unregister(r.dev);
  }
  // Cleared after the handler is unregistered, since the handler dereferences it. The run itself
  // is on this stack frame, so the NAPI context also has to be disabled and deleted before the
  // function returns.
  vgro_current = nullptr;
  test_netdev_destroy(r.dev);
}
