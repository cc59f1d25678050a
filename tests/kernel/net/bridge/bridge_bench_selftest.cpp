// Cost of bridging one frame in emulated instructions (the count register
// ticks once per two): a 64-byte frame to a learnt unicast address, from
// the port's receive handler through learning and the table lookup to the
// other port's transmit, over 1,000 frames.
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <mips/mipsregs.h>

#include "../../net/bridge/br_private.h"
#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

constexpr u32 FRAMES = 1000;

net_device *bench_port(u8 lo) {
  net_device *dev = test_netdev_register("brb%d", true);
  if (dev) {
    const u8 mac[6] = {0x02, 0, 0, 0, 0xbb, lo};
    memcpy(dev->dev_addr, mac, 6);
  }
  return dev;
}

skbuff *bench_frame(net_device *dev, const u8 *dst, const u8 *src) {
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 16);
  u8 *f = skb_put(skb, 64);
  memset(f, 0, 64);
  memcpy(f, dst, 6);
  memcpy(f + 6, src, 6);
  f[12] = 0x08;
  skb->dev = dev;
  skb->mac_header = (u16)(f - skb->head);
  skb_pull(skb, 14);
  skb->network_header = (u16)(skb->data - skb->head);
  skb->protocol = cpu_to_be16(0x0800);
  skb->packet_class = PACKET_OTHERHOST;
  return skb;
}

}  // namespace

SELFTEST(bridge_bench, forward_packet) {
  if (br_bridge_create(&init_net, "brbench")) SELFTEST_SKIP("no bridge could be made");
  net_device *br, *a = bench_port(1), *b = bench_port(2);
  {
    rtnl_guard g;
    br = __dev_get_by_name(&init_net, "brbench");
    ASSERT_TRUE(br && a && b);
    EXPECT_EQ(dev_open(br), 0);
    EXPECT_EQ(br_port_add(br_of(br), a), 0);
    EXPECT_EQ(br_port_add(br_of(br), b), 0);
  }
  static const u8 host_a[6] = {0x02, 0, 0, 0, 0xaa, 1}, host_b[6] = {0x02, 0, 0, 0, 0xaa, 2};
  u32 ticks = 0;
  int handled = 0;
  {
    bh_guard bh;
    rcu_read_guard rcu;
    // B speaks first, so A's frames find it in the table.
    skbuff *skb = bench_frame(b, host_a, host_b);
    ASSERT_TRUE(skb);
    (void)br_rx_handler(&skb);
    test_netdev_sent_free(a);
    selftest_bench_begin();
    for (u32 i = 0; i < FRAMES; i++) {
      skb = bench_frame(a, host_b, host_a);
      if (!skb) break;
      u32 start = read_c0_count();
      handled += br_rx_handler(&skb) == RX_HANDLER_CONSUMED;
      ticks += read_c0_count() - start;
      if (test_priv(b)->nsent >= 64) test_netdev_sent_free(b);
    }
    selftest_bench_end();
  }
  EXPECT_EQ(handled, (int)FRAMES);
  EXPECT_EQ(test_priv(a)->nsent, 0);  // nothing flooded back
  printk("br_forward_packet %u instructions\n", ticks * 2 / FRAMES);
  test_netdev_sent_free(b);
  {
    rtnl_guard g;
    br_bridge_delete(br, nullptr);
  }
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}
