// 802.2 LLC, SNAP and the spanning-tree service on a real wire: PB42's eth0
// with a host on its tap. Runs only when the command line says "llc_wire"
// (the host test that decodes the frames and sends its own). The board sends
// a UI frame, a SNAP frame and a bridge PDU; then it counts what the host's
// 802.3 frames reach until the host's closing UI frame ("end") arrives, and
// prints the counts and eth0's packet counters for the host to compare.
#include <veska/delay.h>
#include <veska/init.h>
#include <veska/llc.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "stp_user_aside.h"

namespace {

constexpr u8 TEST_SAP = 0x60;
const u8 snap_id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 stp_group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

struct {
  int sap, snap, stp, garp21;
  unsigned lengths[8];
  bool ended;
} wire;

int wire_sap_rcv(skbuff *skb, net_device *, packet_handler *, net_device *) {
  if (wire.sap < 8) wire.lengths[wire.sap] = skb->len;
  wire.sap++;
  if (skb->len == 3 && !memcmp(skb->data, "end", 3)) wire.ended = true;
  kfree_skb(skb);
  return 0;
}
int wire_snap_rcv(skbuff *skb, net_device *, packet_handler *, net_device *) {
  wire.snap++;
  kfree_skb(skb);
  return 0;
}
void wire_stp_rcv(const stp_proto *, skbuff *skb, net_device *) {
  wire.stp++;
  kfree_skb(skb);
}
void wire_garp21_rcv(const stp_proto *, skbuff *skb, net_device *) {
  wire.garp21++;
  kfree_skb(skb);
}

skbuff *payload(net_device *dev, const char *text) {
  size_t n = strlen(text);
  skbuff *skb = alloc_skb(n + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 48);
  memcpy(skb_put(skb, (unsigned)n), text, n);
  skb->dev = dev;
  return skb;
}

}  // namespace

SELFTEST(llc_wire, frames_on_eth0) {
  if (!saved_cmdline || !strstr(saved_cmdline, "llc_wire=host"))
    SELFTEST_SKIP("needs the host test on eth0 (llc_wire=host)");
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  if (!dev) SELFTEST_SKIP("no eth0");
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(dev), 0);
  }
  for (int i = 0; i < 100 && !netif_carrier_ok(dev); i++) msleep(100);
  ASSERT_TRUE(netif_carrier_ok(dev));
  memset(&wire, 0, sizeof wire);
  llc_sap *sap = llc_sap_open(TEST_SAP, wire_sap_rcv);
  ASSERT_TRUE(sap);
  datalink_client *snap = register_snap_client(snap_id, wire_snap_rcv);
  ASSERT_TRUE(snap);
  static const stp_proto stp = {{0, 0, 0, 0, 0, 0}, wire_stp_rcv, nullptr};
  static const stp_proto garp21 = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, wire_garp21_rcv, nullptr};
  stp_user_aside aside;
  ASSERT_TRUE(stp_proto_register(&stp) == 0);
  ASSERT_TRUE(stp_proto_register(&garp21) == 0);

  // What the host decodes.
  EXPECT_EQ(llc_build_and_send_ui_pkt(sap, payload(dev, "veska-ui"), broadcast, TEST_SAP), 0);
  EXPECT_EQ(snap->request(snap, payload(dev, "veska-snap"), broadcast), 0);
  llc_sap *bspan = llc_sap_find(LLC_SAP_BSPAN);
  ASSERT_TRUE(bspan);
  // A topology-change notice: protocol 0, version 0, type 0x80.
  skbuff *tcn = payload(dev, "");
  ASSERT_TRUE(tcn);
  memset(skb_put(tcn, 4), 0, 4);
  tcn->data[3] = 0x80;
  EXPECT_EQ(llc_build_and_send_ui_pkt(bspan, tcn, stp_group, LLC_SAP_BSPAN), 0);
  llc_sap_put(bspan);
  pr_info("llc_wire: sent, waiting\n");

  // What the host sends, up to its closing frame.
  for (int i = 0; i < 600 && !__atomic_load_n(&wire.ended, __ATOMIC_ACQUIRE); i++) msleep(100);
  EXPECT_TRUE(wire.ended);
  pr_info("llc_wire: sap %d lengths %u %u %u snap %d stp %d garp21 %d\n", wire.sap, wire.lengths[0],
          wire.lengths[1], wire.lengths[2], wire.snap, wire.stp, wire.garp21);
  // The good frame, the padded one trimmed to its length field, the end.
  EXPECT_EQ(wire.sap, 3);
  EXPECT_EQ(wire.lengths[0], 9u);
  EXPECT_EQ(wire.lengths[1], 17u);
  EXPECT_EQ(wire.snap, 1);
  EXPECT_EQ(wire.stp, 0);
  EXPECT_EQ(wire.garp21, 1);

  stp_proto_unregister(&garp21);
  stp_proto_unregister(&stp);
  unregister_snap_client(snap);
  llc_sap_put(sap);
  synchronize_net();
  {
    rtnl_guard g;
    EXPECT_EQ(dev_close(dev), 0);
  }
  rtnl_link_stats64 st;
  dev_get_stats(dev, &st);
  pr_info("llc_wire: eth0 rx %llu tx %llu\n", (unsigned long long)st.rx_packets, (unsigned long long)st.tx_packets);
  dev_put(dev);
}
