// 802.2 LLC, SNAP and the spanning-tree service over "lo": frames built by
// hand go through the receive core to test SAPs, clients and users.
#include <veska/bottom_half.h>
#include <veska/byteorder.h>
#include <veska/llc.h>
#include <veska/mmzone.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "stp_user_aside.h"

namespace {

struct {
  int calls;
  unsigned len;
  skbuff *skb;
  int type_calls;
  skbuff *type_skb;
  int station_calls;
} seen;

int sap_rcv(skbuff *skb, net_device *, packet_handler *, net_device *) {
  seen.calls++;
  seen.len = skb->len;
  seen.skb = skb;
  kfree_skb(skb);
  return 0;
}
void type1_rcv(llc_sap *, skbuff *skb) {
  seen.type_calls++;
  seen.type_skb = skb;
  kfree_skb(skb);
}
void station_rcv(skbuff *skb) {
  seen.station_calls++;
  kfree_skb(skb);
}

const u8 test_dest[6] = {0x02, 0, 0, 0, 0, 0x01};

// An 802.3 frame: destination, source, length field, then the LLC bytes and
// the payload, padded to `total` bytes of frame.
skbuff *frame(const u8 *dest, u16 length_field, const u8 *llc, unsigned llc_len, unsigned total) {
  skbuff *skb = alloc_skb(total + 32, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 16);
  u8 *f = skb_put(skb, total);
  memset(f, 0x5a, total);
  memcpy(f, dest, 6);
  memset(f + 6, 0x02, 6);
  f[12] = (u8)(length_field >> 8);
  f[13] = (u8)length_field;
  memcpy(f + 14, llc, llc_len);
  skb->dev = loopback_dev;
  skb->mac_header = (u16)(f - skb->head);
  skb_pull(skb, 14);
  skb->network_header = (u16)(skb->data - skb->head);
  skb->protocol = cpu_to_be16(ETH_P_802_2);
  skb->packet_class = PACKET_HOST;
  return skb;
}

void deliver(skbuff *skb) {
  bh_guard g;
  (void)netif_receive_skb(skb);
}

}  // namespace

SELFTEST(netdev_llc, lengths_and_handlers) {
  ASSERT_TRUE(loopback_dev);
  memset(&seen, 0, sizeof(seen));
  llc_sap *sap = llc_sap_open(0x60, sap_rcv);
  ASSERT_TRUE(sap);
  EXPECT_EQ(llc_sap_open(0x60, sap_rcv), (llc_sap *)nullptr);
  const u8 ui[3] = {0x60, 0x60, 0x03};
  // A length field below the LLC header: dropped.
  deliver(frame(test_dest, 2, ui, 3, 60));
  EXPECT_EQ(seen.calls, 0);
  // Padding past the length field is trimmed: 20 - 3 bytes remain.
  deliver(frame(test_dest, 20, ui, 3, 60));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.len, 17u);
  // With a connectionless handler the SAP's function gets a clone and the
  // handler the frame itself.
  llc_add_pack(LLC_DEST_SAP, type1_rcv);
  skbuff *f = frame(test_dest, 20, ui, 3, 60);
  deliver(f);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.type_calls, 1);
  EXPECT_EQ(seen.type_skb, f);
  EXPECT_NE(seen.skb, f);
  // A connection-oriented frame (SABME) has no handler: only the SAP's.
  const u8 sabme[3] = {0x60, 0x60, 0x6f};
  deliver(frame(test_dest, 20, sabme, 3, 60));
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(seen.type_calls, 1);
  llc_remove_pack(LLC_DEST_SAP);
  // Other hosts' frames and SAPs nobody opened are dropped.
  f = frame(test_dest, 20, ui, 3, 60);
  f->packet_class = PACKET_OTHERHOST;
  deliver(f);
  const u8 other[3] = {0x64, 0x60, 0x03};
  deliver(frame(test_dest, 20, other, 3, 60));
  EXPECT_EQ(seen.calls, 3);
  // DSAP 0 goes to the station handler, or nowhere.
  const u8 null_sap[3] = {0x00, 0x60, 0x03};
  deliver(frame(test_dest, 20, null_sap, 3, 60));
  EXPECT_EQ(seen.station_calls, 0);
  llc_set_station_handler(station_rcv);
  deliver(frame(test_dest, 20, null_sap, 3, 60));
  EXPECT_EQ(seen.station_calls, 1);
  llc_set_station_handler(nullptr);
  EXPECT_EQ(seen.calls, 3);
  llc_sap_put(sap);
  synchronize_net();
  EXPECT_EQ(llc_sap_find(0x60), (llc_sap *)nullptr);
}

namespace {

int snap_calls;
unsigned snap_len;
u16 snap_type;
int snap_client_rcv(skbuff *skb, net_device *, packet_handler *pt, net_device *) {
  snap_calls++;
  snap_len = skb->len;
  snap_type = be16_to_cpu(pt->type);
  kfree_skb(skb);
  return 0;
}

int stp_calls, garp21_calls, garp22_calls;
void stp_rcv(const stp_proto *, skbuff *skb, net_device *) {
  stp_calls++;
  kfree_skb(skb);
}
void garp21_rcv(const stp_proto *, skbuff *skb, net_device *) {
  garp21_calls++;
  kfree_skb(skb);
}
void garp22_rcv(const stp_proto *, skbuff *skb, net_device *) {
  garp22_calls++;
  kfree_skb(skb);
}

}  // namespace

SELFTEST(netdev_llc, snap_clients) {
  ASSERT_TRUE(loopback_dev);
  static const u8 id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
  static const u8 unknown[5] = {0x00, 0x00, 0x0c, 0x20, 0x01};
  datalink_client *c = register_snap_client(id, snap_client_rcv);
  ASSERT_TRUE(c);
  EXPECT_EQ(register_snap_client(id, snap_client_rcv), (datalink_client *)nullptr);
  u8 llc[8] = {0xaa, 0xaa, 0x03};
  memcpy(llc + 3, id, 5);
  snap_calls = 0;
  deliver(frame(test_dest, 30, llc, 8, 60));
  EXPECT_EQ(snap_calls, 1);
  EXPECT_EQ(snap_len, 30u - 8u);
  EXPECT_EQ(snap_type, ETH_P_SNAP);
  memcpy(llc + 3, unknown, 5);
  deliver(frame(test_dest, 30, llc, 8, 60));
  EXPECT_EQ(snap_calls, 1);
  unregister_snap_client(c);
  memcpy(llc + 3, id, 5);
  deliver(frame(test_dest, 30, llc, 8, 60));
  EXPECT_EQ(snap_calls, 1);
  // SNAP holds its SAP from start-up.
  EXPECT_EQ(llc_sap_open(LLC_SAP_SNAP, snap_client_rcv), (llc_sap *)nullptr);
}

SELFTEST(netdev_llc, stp_and_garp_users) {
  ASSERT_TRUE(loopback_dev);
  stp_user_aside aside;
  static const stp_proto stp = {{0, 0, 0, 0, 0, 0}, stp_rcv, nullptr};
  static const stp_proto garp21 = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, garp21_rcv, nullptr};
  static const stp_proto garp22 = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x22}, garp22_rcv, nullptr};
  ASSERT_TRUE(stp_proto_register(&stp) == 0);
  ASSERT_TRUE(stp_proto_register(&garp21) == 0);
  ASSERT_TRUE(stp_proto_register(&garp22) == 0);
  // One SAP for all of them: a second open of 0x42 fails.
  EXPECT_EQ(llc_sap_open(LLC_SAP_BSPAN, sap_rcv), (llc_sap *)nullptr);
  stp_calls = garp21_calls = garp22_calls = 0;
  const u8 bpdu[3] = {0x42, 0x42, 0x03};
  static const u8 stp_dest[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
  deliver(frame(stp_dest, 40, bpdu, 3, 60));
  deliver(frame(garp21.group_address, 40, bpdu, 3, 60));
  EXPECT_EQ(stp_calls, 1);
  EXPECT_EQ(garp21_calls, 1);
  EXPECT_EQ(garp22_calls, 0);
  // A GARP-range address of another prefix, and a wrong SSAP: dropped.
  static const u8 near21[6] = {0x01, 0x80, 0xc2, 0x00, 0x01, 0x21};
  deliver(frame(near21, 40, bpdu, 3, 60));
  const u8 bad[3] = {0x42, 0x43, 0x03};
  deliver(frame(stp_dest, 40, bad, 3, 60));
  EXPECT_EQ(stp_calls + garp21_calls + garp22_calls, 2);
  stp_proto_unregister(&garp22);
  stp_proto_unregister(&garp21);
  stp_proto_unregister(&stp);
  synchronize_net();
  // The last user gone, the SAP is free again.
  llc_sap *sap = llc_sap_open(LLC_SAP_BSPAN, sap_rcv);
  EXPECT_TRUE(sap != nullptr);
  if (sap) llc_sap_put(sap);
}

SELFTEST(netdev_llc, ui_send_on_lo) {
  ASSERT_TRUE(loopback_dev);
  {
    rtnl_guard g;
    if (!(loopback_dev->flags & IFF_UP)) EXPECT_EQ(dev_open(loopback_dev), 0);
  }
  memset(&seen, 0, sizeof(seen));
  llc_sap *sap = llc_sap_open(0x62, sap_rcv);
  ASSERT_TRUE(sap);
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 64);
  memset(skb_put(skb, 10), 0x11, 10);
  skb->dev = loopback_dev;
  // Through "lo" it comes back to the same SAP as a UI frame.
  EXPECT_EQ(llc_build_and_send_ui_pkt(sap, skb, loopback_dev->dev_addr, 0x62), 0);
  for (int i = 0; i < 50 && !seen.calls; i++) synchronize_net();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.len, 10u);
  llc_sap_put(sap);
}

// Random 802.3 length fields and LLC headers, with a test SAP, a SNAP
// client and a spanning-tree user listening: every frame is taken or
// dropped, and the slab comes back to where it was.
SELFTEST(netdev_llc, random_headers) {
  ASSERT_TRUE(loopback_dev);
  llc_sap *sap = llc_sap_open(0x60, sap_rcv);
  ASSERT_TRUE(sap);
  static const u8 id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
  datalink_client *c = register_snap_client(id, snap_client_rcv);
  ASSERT_TRUE(c);
  static const stp_proto stp = {{0, 0, 0, 0, 0, 0}, stp_rcv, nullptr};
  ASSERT_TRUE(stp_proto_register(&stp) == 0);
  static const u8 dests[3][6] = {
      {0x02, 0, 0, 0, 0, 0x01}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  u32 x = 0x9e3779b9;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  memset(&seen, 0, sizeof(seen));
  snap_calls = stp_calls = 0;
  long slab_before = global_page_state(NR_SLAB_UNRECLAIMABLE);
  for (int i = 0; i < 2000; i++) {
    u8 llc[8];
    for (u8 &b : llc) b = (u8)next();
    // Mostly headers that reach a listener, so their later checks run too.
    if (next() % 2) llc[0] = next() % 2 ? 0x60 : (next() % 2 ? 0xaa : 0x42);
    unsigned llc_len = 1 + next() % 8, total = 14 + llc_len + next() % 100;
    u16 length_field = (u16)(next() % 4 ? next() % 120 : next());
    skbuff *skb = frame(dests[next() % 3], length_field, llc, llc_len, total);
    ASSERT_TRUE(skb);
    deliver(skb);
  }
  synchronize_net();
  EXPECT_TRUE(seen.calls + snap_calls + stp_calls > 0);
  stp_proto_unregister(&stp);
  unregister_snap_client(c);
  llc_sap_put(sap);
  synchronize_net();
  // Caches keep some slabs: a leak of the frames would be far more.
  EXPECT_TRUE(global_page_state(NR_SLAB_UNRECLAIMABLE) <= slab_before + 4);
}
