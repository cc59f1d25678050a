// The SoC Ethernet MAC on the emulated board with its PHY: opening the
// device brings the link up through the PHY state machine, frames of the
// test's own ethertype come back with their addresses swapped, transmit
// chains split as the ring's chunk size says, and the control entry points
// (MTU, rings, ethtool, MII) keep their rules. The cases need a board that
// registers the MACs (machtype=PB42); elsewhere they are skipped.
#include <veska/bottom_half.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include <mips/addrspace.h>
#include <mips/mach-ath79/ath79.h>

#include "../../drivers/net/ethernet/ag71xx.h"
#include "log_search.h"

namespace {

constexpr u16 kBounceType = 0x88b5;

net_device *find(const char *name) {
  rtnl_lock();
  net_device *dev = __dev_get_by_name(&init_net, name);
  rtnl_unlock();
  return dev;
}

#define NEED_DEV(var, name)                                               \
  net_device *var = find(name);                                           \
  if (!var || !var->netdev_ops || var->netdev_ops->ndo_open == nullptr) { \
    __st->skip = "no " name " on this board (machtype=PB42 has it)";      \
    return;                                                               \
  }

// eth0's rings are the case's own: its link is up and no frame comes from
// the emulator.
#define NEED_OWN_RING(dev)                                                                            \
  if (!netif_running(dev) || !netif_carrier_ok(dev)) {                                              \
    __st->skip = "eth0 has no link";                                                                \
    return;                                                                                         \
  }                                                                                                 \
  if (selftest_boot_option("ag71xx_test=bounce") || selftest_boot_option("ag71xx_test=refill")) {   \
    __st->skip = "frames from the emulator use the ring";                                           \
    return;                                                                                         \
  }

ag71xx_port *port(net_device *dev) { return (ag71xx_port *)netdev_priv(dev); }

// "ag71xx.msg_level=0" turns the link messages off.
bool ag71xx_msg_quiet() { return selftest_boot_option("ag71xx.msg_level=0"); }

int open_dev(net_device *dev) {
  rtnl_lock();
  int err = netif_running(dev) ? 0 : dev_open(dev);
  rtnl_unlock();
  return err;
}

void close_dev(net_device *dev) {
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
}

bool wait_carrier(net_device *dev, bool on, unsigned ms) {
  for (unsigned t = 0; t < ms; t += 10) {
    if (netif_carrier_ok(dev) == on) return true;
    msleep(10);
  }
  return netif_carrier_ok(dev) == on;
}

// Waits for frames to start arriving (at most 5 s), then until none has
// arrived for a second.
void wait_replay(net_device *dev, u32 before) {
  for (int i = 0; i < 500 && dev->stats.rx_packets == before; i++) msleep(10);
  u32 last = dev->stats.rx_packets;
  for (int quiet = 0; quiet < 100;) {
    msleep(10);
    u32 now = dev->stats.rx_packets;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

int bounced;
int bounce(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
  skb_push(skb, ETH_HLEN);
  u8 *h = skb->data, tmp[ETH_ALEN];
  memcpy(tmp, h, ETH_ALEN);
  memcpy(h, h + ETH_ALEN, ETH_ALEN);
  memcpy(h + ETH_ALEN, tmp, ETH_ALEN);
  skb->dev = dev;
  bounced++;
  netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
  if (txq->qdisc != &noop_qdisc) return dev_queue_xmit(skb);
  // No default discipline is built into this image: hand the frame to the
  // driver as the queue's owner would, here in the receive soft interrupt.
  txq->xmit_lock_owner = 0;
  int r = dev->netdev_ops->ndo_start_xmit(skb, dev);
  txq->xmit_lock_owner = -1;
  return r;
}

packet_handler bounce_handler = {};

skbuff *frame(net_device *dev, unsigned len) {
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = skb_put(skb, len);
  for (unsigned i = 0; i < len; i++) p[i] = (u8)i;
  skb->dev = dev;
  return skb;
}

}  // namespace

SELFTEST(ag71xx, probe_records) {
  NEED_DEV(eth0, "eth0");
  NEED_DEV(eth1, "eth1");
  const u8 mac0[6] = {0x02, 0, 0, 0, 0, 0x10}, mac1[6] = {0x02, 0, 0, 0, 0, 0x11};
  EXPECT_EQ(memcmp(eth0->dev_addr, mac0, 6), 0);
  EXPECT_EQ(memcmp(eth1->dev_addr, mac1, 6), 0);
  EXPECT_TRUE(port(eth0)->phy_dev != nullptr);
  EXPECT_TRUE(port(eth1)->phy_dev == nullptr);
  // AR7161 splits frames over a 512-slot ring; the receive ring has 256.
  EXPECT_EQ(port(eth0)->tx_ring.split, 512u);
  EXPECT_EQ(port(eth0)->tx_ring.order, 9u);
  EXPECT_EQ(port(eth0)->rx_ring.order, 8u);
  // The PHY is restricted to what the gigabit MAC can do.
  EXPECT_EQ(port(eth0)->phy_dev->supported & ~0x2ffu, 0u);
  EXPECT_TRUE(port(eth0)->phy_dev->supported & SUPPORTED_1000baseT_Full);
  ethtool_drvinfo info = {};
  ag71xx_get_drvinfo(eth0, &info);
  EXPECT_STREQ(info.driver, "ag71xx");
  EXPECT_STREQ(info.version, "0.5.35");
  EXPECT_STREQ(info.bus_info, "ag71xx.0");
}

SELFTEST(ag71xx, control_while_closed) {
  NEED_DEV(eth0, "eth0");
  NEED_DEV(eth1, "eth1");
  // The frame limit is 1540: MTU + 24 must fit.
  EXPECT_EQ(ag71xx_set_mtu(eth0, 1516), 0);
  EXPECT_EQ(eth0->mtu, 1516u);
  EXPECT_EQ(ag71xx_set_mtu(eth0, 1517), -EINVAL);
  EXPECT_EQ(ag71xx_set_mtu(eth0, 67), -EINVAL);
  EXPECT_EQ(ag71xx_set_mtu(eth0, 1500), 0);

  ethtool_ringparam r = {};
  ag71xx_get_ringparam(eth0, &r);
  EXPECT_EQ(r.rx_max_pending, 256u);
  EXPECT_EQ(r.tx_max_pending, 128u);
  EXPECT_EQ(r.rx_pending, 256u);
  EXPECT_EQ(r.tx_pending, 128u);  // 512 split slots shown as 128
  ethtool_ringparam w = {};
  w.rx_pending = 100;
  w.tx_pending = 300;
  EXPECT_EQ(ag71xx_set_ringparam(eth0, &w), 0);
  EXPECT_EQ(port(eth0)->rx_ring.order, 7u);
  EXPECT_EQ(port(eth0)->tx_ring.order, 9u);
  ag71xx_get_ringparam(eth0, &r);
  EXPECT_EQ(r.rx_pending, 128u);
  EXPECT_EQ(r.tx_pending, 128u);
  w = {};
  w.rx_pending = 256;
  w.tx_pending = 128;
  w.rx_mini_pending = 1;
  EXPECT_EQ(ag71xx_set_ringparam(eth0, &w), -EINVAL);
  w.rx_mini_pending = 0;
  w.rx_jumbo_pending = 1;
  EXPECT_EQ(ag71xx_set_ringparam(eth0, &w), -EINVAL);
  w.rx_jumbo_pending = 0;
  w.tx_pending = 0;
  EXPECT_EQ(ag71xx_set_ringparam(eth0, &w), -EINVAL);
  w.tx_pending = 128;
  EXPECT_EQ(ag71xx_set_ringparam(eth0, &w), 0);
  EXPECT_EQ(port(eth0)->rx_ring.order, 8u);

  // Settings go through the PHY; the fixed link has none.
  ethtool_cmd cmd = {};
  EXPECT_EQ(ag71xx_get_settings(eth0, &cmd), 0);
  EXPECT_EQ(cmd.phy_address, 20);
  EXPECT_EQ(ag71xx_get_settings(eth1, &cmd), -ENODEV);
  cmd = {};
  EXPECT_EQ(ag71xx_get_settings(eth0, &cmd), 0);
  cmd.phy_address = 3;
  EXPECT_EQ(ag71xx_set_settings(eth0, &cmd), -EINVAL);
  // MII requests reach the PHY; the fixed link refuses them.
  char ifr[32] = {};
  mii_ioctl_data *mii = (mii_ioctl_data *)(ifr + 16);
  mii->reg_num = 2;
  EXPECT_EQ(eth0->netdev_ops->ndo_do_ioctl(eth0, ifr, SIOCGMIIPHY), 0);
  EXPECT_EQ(mii->phy_id, 20);
  EXPECT_EQ(mii->val_out, port(eth0)->phy_dev->phy_id >> 16);  // identifier high half
  mii->reg_num = 3;
  EXPECT_EQ(eth0->netdev_ops->ndo_do_ioctl(eth0, ifr, SIOCGMIIREG), 0);
  EXPECT_EQ(mii->val_out, port(eth0)->phy_dev->phy_id & 0xffff);
  EXPECT_EQ(eth1->netdev_ops->ndo_do_ioctl(eth1, ifr, SIOCGMIIREG), -EOPNOTSUPP);
  EXPECT_EQ(eth0->netdev_ops->ndo_do_ioctl(eth0, ifr, 0x8946), -EOPNOTSUPP);
}

SELFTEST(ag71xx, link_up) {
  NEED_DEV(eth0, "eth0");
  NEED_DEV(eth1, "eth1");
  u64 seq = log_seq_now();
  EXPECT_EQ(open_dev(eth1), 0);
  // The fixed link comes up at once.
  EXPECT_TRUE(netif_carrier_ok(eth1));
  EXPECT_EQ(logged_since(seq, "eth1: link up (100Mbps/Full duplex)"), ag71xx_msg_quiet() ? 0 : 1);
  // Frames from the emulator start with the link: be ready for them.
  if (selftest_boot_option("ag71xx_test=bounce")) {
    bounce_handler.type = cpu_to_be16(kBounceType);
    bounce_handler.func = bounce;
    dev_add_pack(&bounce_handler);
  }
  EXPECT_EQ(open_dev(eth0), 0);
  EXPECT_TRUE(wait_carrier(eth0, true, 5000));
  // At the speed the PHY negotiated with the emulator's partner.
  char want[64];
  snprintf(want, sizeof want, "eth0: link up (%dMbps/%s duplex)", port(eth0)->speed,
           port(eth0)->duplex == 1 ? "Full" : "Half");
  EXPECT_EQ(logged_since(seq, want), ag71xx_msg_quiet() ? 0 : 1);
  EXPECT_TRUE(port(eth0)->speed == 1000 || port(eth0)->speed == 100);
  // The speed change switched GE0's interface clock (PLL 0x10 on this
  // family) and set the MII speed bits.
  u32 pll = *(volatile u32 *)(uintptr_t)(ath79_pll_block + 0x10);
  u32 mii = *(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070000);
  EXPECT_EQ(pll, port(eth0)->speed == 1000 ? 0x00110000u : 0x00001099u);
  EXPECT_EQ((mii >> 4) & 3, port(eth0)->speed == 1000 ? 2u : 1u);
  EXPECT_EQ(mii & 3, 1u);  // MII mode
  EXPECT_EQ((*(volatile u32 *)(uintptr_t)(ath79_pll_block + 0x04) >> 17) & 3, 0u);
  // Running: the MTU cannot change.
  EXPECT_EQ(ag71xx_set_mtu(eth0, 1400), -EBUSY);
}

SELFTEST(ag71xx, transmit_split) {
  NEED_DEV(eth0, "eth0");
  NEED_OWN_RING(eth0);
  ag71xx_port *ag = port(eth0);
  struct {
    unsigned len;
    unsigned chunks[3];
  } cases[] = {{1514, {512, 512, 490}}, {516, {508, 8, 0}}, {517, {512, 5, 0}}, {5, {5, 0, 0}}, {60, {60, 0, 0}}};
  for (auto &c : cases) {
    u32 start = ag->tx_ring.curr;
    skbuff *skb = frame(eth0, c.len);
    EXPECT_TRUE(skb != nullptr);
    if (!skb) return;
    EXPECT_EQ((int)ag71xx_xmit_frame(skb, eth0), (int)NETDEV_TX_OK);
    unsigned used = ag->tx_ring.curr - start;
    unsigned want = c.chunks[2] ? 3 : c.chunks[1] ? 2 : 1;
    EXPECT_EQ(used, want);
    for (unsigned k = 0; k < used && k < 3; k++) {
      ag71xx_desc *d = (ag71xx_desc *)(ag->tx_ring.descs + AG71XX_DESC_SIZE * ((start + k) & 511));
      EXPECT_EQ(d->ctrl & 0xfff, c.chunks[k]);
      EXPECT_EQ(!!(d->ctrl & DESC_MORE), k + 1 < used);
    }
  }
  u32 dropped = eth0->stats.tx_dropped;
  u32 curr = ag->tx_ring.curr;
  skbuff *tiny = frame(eth0, 4);
  if (tiny) EXPECT_EQ((int)ag71xx_xmit_frame(tiny, eth0), (int)NETDEV_TX_OK);
  EXPECT_EQ(eth0->stats.tx_dropped, dropped + 1);
  EXPECT_EQ(ag->tx_ring.curr, curr);
  // Everything queued is sent and reclaimed.
  for (int i = 0; i < 100 && ag->tx_ring.dirty != ag->tx_ring.curr; i++) msleep(10);
  EXPECT_EQ(ag->tx_ring.dirty, ag->tx_ring.curr);
}

// The reclaim frees the sent buffers as its context allows: with interrupts
// masked (as the fast reset reclaims) they wait on the completion queue for
// the transmit soft interrupt; in the poll they are freed at once (every
// other case that sends).
SELFTEST(ag71xx, reclaim_with_interrupts_masked) {
  NEED_DEV(eth0, "eth0");
  NEED_OWN_RING(eth0);
  ag71xx_port *ag = port(eth0);
  for (int i = 0; i < 100 && ag->tx_ring.dirty != ag->tx_ring.curr; i++) msleep(10);
  EXPECT_EQ(ag->tx_ring.dirty, ag->tx_ring.curr);
  skbuff *a = frame(eth0, 60), *b = frame(eth0, 100);
  EXPECT_TRUE(a && b);
  if (!a || !b) {
    kfree_skb(a);
    kfree_skb(b);
    return;
  }
  u32 packets = eth0->stats.tx_packets, bytes = eth0->stats.tx_bytes;
  unsigned queued = 0;
  bool sent = true;
  {
    irq_save_guard g;
    EXPECT_EQ((int)ag71xx_xmit_frame(a, eth0), (int)NETDEV_TX_OK);
    EXPECT_EQ((int)ag71xx_xmit_frame(b, eth0), (int)NETDEV_TX_OK);
    // The engine sends both while the poll cannot run.
    u32 last = (ag->tx_ring.curr - 1) & ((1u << ag->tx_ring.order) - 1);
    ag71xx_desc *d = (ag71xx_desc *)(ag->tx_ring.descs + AG71XX_DESC_SIZE * last);
    for (int i = 0; i < 1000000 && !(READ_ONCE(d->ctrl) & DESC_EMPTY); i++) {
    }
    sent = READ_ONCE(d->ctrl) & DESC_EMPTY;
    if (sent) ag71xx_tx_reclaim(ag, false);
    for (skbuff *q = softnet.completion_queue; q; q = q->next) queued += q == a || q == b;
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(queued, 2u);
  EXPECT_EQ(ag->tx_ring.dirty, ag->tx_ring.curr);
  EXPECT_EQ(eth0->stats.tx_packets, packets + 2);
  EXPECT_EQ(eth0->stats.tx_bytes, bytes + 160);
  // The transmit soft interrupt frees them.
  for (int i = 0; i < 100 && softnet.completion_queue; i++) msleep(10);
  EXPECT_TRUE(softnet.completion_queue == nullptr);
}

// The queue's byte limit: a send that takes the bytes in flight past the
// limit stops the queue, one that reaches it exactly does not, and the
// completion that leaves room restarts it. With interrupts masked the poll
// cannot reclaim in between; the limit starts from a fresh ring's 0.
SELFTEST(ag71xx, byte_limit_stops_and_restarts) {
  NEED_DEV(eth0, "eth0");
  NEED_OWN_RING(eth0);
  ag71xx_port *ag = port(eth0);
  netdev_tx_queue *q = netdev_get_tx_queue(eth0, 0);
  for (int i = 0; i < 100 && ag->tx_ring.dirty != ag->tx_ring.curr; i++) msleep(10);
  ASSERT_TRUE(ag->tx_ring.dirty == ag->tx_ring.curr);
  auto stopped_by_limit = [&] { return test_bit(__QUEUE_STATE_STACK_XOFF, &q->state); };
  // Sends one 60-byte frame and waits, interrupts masked, until the
  // engine has sent it.
  auto send = [&]() -> bool {
    skbuff *skb = frame(eth0, 60);
    if (!skb || ag71xx_xmit_frame(skb, eth0) != NETDEV_TX_OK) return false;
    u32 last = (ag->tx_ring.curr - 1) & ((1u << ag->tx_ring.order) - 1);
    ag71xx_desc *d = (ag71xx_desc *)(ag->tx_ring.descs + AG71XX_DESC_SIZE * last);
    for (int i = 0; i < 1000000 && !(READ_ONCE(d->ctrl) & DESC_EMPTY); i++) {
    }
    return READ_ONCE(d->ctrl) & DESC_EMPTY;
  };
  {
    irq_save_guard g;
    netdev_tx_bytes_reset(q);
    // Over the limit of 0: stopped, and the core sees the queue stopped.
    EXPECT_TRUE(send());
    EXPECT_TRUE(stopped_by_limit());
    EXPECT_TRUE(netif_xmit_stopped(q));
    // The completion of a queue that ran dry raises the limit to the 60
    // bytes and restarts the queue.
    ag71xx_tx_reclaim(ag, false);
    EXPECT_EQ(q->dql.limit, 60u);
    EXPECT_FALSE(stopped_by_limit());
    EXPECT_FALSE(netif_xmit_stopped(q));
    // Exactly the limit in flight: still running; past it: stopped.
    EXPECT_TRUE(send());
    EXPECT_FALSE(stopped_by_limit());
    EXPECT_TRUE(send());
    EXPECT_TRUE(stopped_by_limit());
    ag71xx_tx_reclaim(ag, false);
    EXPECT_FALSE(stopped_by_limit());
    EXPECT_EQ(ag->tx_ring.dirty, ag->tx_ring.curr);
  }
  // The freed buffers wait for the transmit soft interrupt.
  for (int i = 0; i < 100 && softnet.completion_queue; i++) msleep(10);
  EXPECT_TRUE(softnet.completion_queue == nullptr);
}

SELFTEST(ag71xx, bounce) {
  NEED_DEV(eth0, "eth0");
  if (!selftest_boot_option("ag71xx_test=bounce")) {
    __st->skip = "needs frames from the emulator (ag71xx_test=bounce)";
    return;
  }
  if (!netif_carrier_ok(eth0)) {
    __st->skip = "eth0 has no link";
    return;
  }
  u32 tx_dropped = eth0->stats.tx_dropped;
  // The replay runs until the emulator's file ends.
  wait_replay(eth0, 0);
  dev_remove_pack(&bounce_handler);
  ag71xx_port *ag = port(eth0);
  for (int i = 0; i < 100 && ag->tx_ring.dirty != ag->tx_ring.curr; i++) msleep(10);
  EXPECT_TRUE(bounced > 0);
  EXPECT_EQ(eth0->stats.tx_dropped, tx_dropped);
  EXPECT_EQ((int)eth0->stats.rx_packets, bounced);
  EXPECT_EQ(eth0->stats.rx_dropped, 0u);
  EXPECT_EQ(eth0->stats.rx_fifo_errors, 0u);
  pr_info("ag71xx bounce: rx %u tx %u bounced %d\n", eth0->stats.rx_packets, eth0->stats.tx_packets, bounced);
}

SELFTEST(ag71xx, refill_failure) {
  NEED_DEV(eth0, "eth0");
  if (!selftest_boot_option("ag71xx_test=refill")) {
    __st->skip = "needs frames from the emulator (ag71xx_test=refill)";
    return;
  }
  if (!netif_carrier_ok(eth0)) {
    __st->skip = "eth0 has no link";
    return;
  }
  ag71xx_port *ag = port(eth0);
  u64 seq = log_seq_now();
  u32 before = eth0->stats.rx_packets;
  // The next three receive buffers cannot be allocated.
  ag->refill_fail = 3;
  wait_replay(eth0, before);
  EXPECT_EQ(ag->refill_fail, 0);
  EXPECT_TRUE(logged_since(seq, "eth0: out of memory") >= 1);
  EXPECT_TRUE(eth0->stats.rx_packets > before);
  // The ring is whole again: every slot has its buffer.
  u32 missing = 0;
  for (u32 i = 0; i < (1u << ag->rx_ring.order); i++) missing += ag->rx_ring.slots[i].rx.rx_buf == nullptr;
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(ag->rx_ring.curr, ag->rx_ring.dirty);
}

SELFTEST(ag71xx, wire_down_and_up) {
  NEED_DEV(eth0, "eth0");
  if (!selftest_boot_option("ag71xx_test=wire")) {
    __st->skip = "needs the emulator to pull the cable (ag71xx_test=wire)";
    return;
  }
  if (!netif_carrier_ok(eth0)) {
    __st->skip = "eth0 has no link";
    return;
  }
  ag71xx_port *ag = port(eth0);
  u64 seq = log_seq_now();
  u32 rx_head = 0;
  // The emulator takes the cable away, then gives it back.
  EXPECT_TRUE(wait_carrier(eth0, false, 10000));
  EXPECT_EQ(logged_since(seq, "eth0: link down"), 1);
  EXPECT_EQ(ag->link, 0);
  // Halted, rings kept.
  EXPECT_TRUE(ag->rx_ring.slots != nullptr);
  EXPECT_TRUE(ag->tx_ring.slots != nullptr);
  rx_head = *(volatile u32 *)((char *)ag->regs + 0x190);
  EXPECT_EQ(*(volatile u32 *)((char *)ag->regs + 0x198), 0u);  // interrupts off
  EXPECT_TRUE(wait_carrier(eth0, true, 10000));
  EXPECT_EQ(logged_since(seq, "eth0: link up (1000Mbps/Full duplex)"), 1);
  // This family resumes receiving where it stopped.
  EXPECT_EQ(*(volatile u32 *)((char *)ag->regs + 0x190), rx_head);
  EXPECT_EQ(*(volatile u32 *)((char *)ag->regs + 0x198), 0xd9u);
}

// The built-in switch's header (flag 27): two bytes 0x10 0x80 before every
// frame sent; on receive a header whose second byte names a port (a low
// nibble that is not 0) drops the frame, else the header is stripped. The
// received frames are put in the ring as the engine would (no frame comes
// from the emulator here), so the ring is reset by closing and opening the
// device afterwards.
// The test frames' handler: counts them and keeps the first byte after the
// link header of the last one.
int test_rx_count;
u8 test_rx_first;
int test_rx(skbuff *skb, net_device *, packet_handler *, net_device *) {
  test_rx_count++;
  test_rx_first = skb->len ? skb->data[0] : 0;
  kfree_skb(skb);
  return 0;
}

SELFTEST(ag71xx, switch_header_both_ways) {
  NEED_DEV(eth0, "eth0");
  NEED_OWN_RING(eth0);
  ag71xx_port *ag = port(eth0);
  auto *pdata = (ag71xx_platform_data *)ag->pdev->dev.platform_data;
  if (pdata->flags & (AG71XX_FLAG_AR724X | AG71XX_FLAG_SWITCH_HEADER)) {
    __st->skip = "this MAC's receive offset depends on the flag";
    return;
  }
  // The data path reads its copy of the flag, taken at probe.
  pdata->flags |= AG71XX_FLAG_SWITCH_HEADER;
  ag->switch_header = true;

  // Sending: the header goes in front, and the descriptor counts it.
  local_bh_disable();
  u32 start = ag->tx_ring.curr;
  skbuff *skb = frame(eth0, 60);
  EXPECT_TRUE(skb != nullptr);
  if (skb) {
    EXPECT_EQ((int)ag71xx_xmit_frame(skb, eth0), (int)NETDEV_TX_OK);
    auto *d = (ag71xx_desc *)(ag->tx_ring.descs + AG71XX_DESC_SIZE * (start & 511));
    EXPECT_EQ(d->ctrl & 0xfff, 62u);
    const u8 *wire = (const u8 *)KSEG1ADDR(d->data);
    EXPECT_EQ(wire[0], 0x10);
    EXPECT_EQ(wire[1], 0x80);
    EXPECT_EQ(wire[2], 0);
    EXPECT_EQ(wire[61], 59);
  }
  local_bh_enable();
  for (int i = 0; i < 100 && ag->tx_ring.dirty != ag->tx_ring.curr; i++) msleep(10);

  // Receiving: one frame for our port, one naming port 1.
  static const u16 kType = 0x88b6;
  packet_handler h = {};
  h.type = cpu_to_be16(kType);
  h.func = test_rx;
  dev_add_pack(&h);
  test_rx_count = 0;
  u32 rx_packets = eth0->stats.rx_packets, rx_dropped = eth0->stats.rx_dropped;
  local_bh_disable();
  u32 mask = (1u << ag->rx_ring.order) - 1;
  for (int k = 0; k < 2; k++) {
    u32 i = (ag->rx_ring.curr + k) & mask;
    auto *d = (ag71xx_desc *)(ag->rx_ring.descs + AG71XX_DESC_SIZE * i);
    u8 *buf = (u8 *)ag->rx_ring.slots[i].rx.rx_buf;
    ASSERT_TRUE(buf && (d->ctrl & DESC_EMPTY));
    u8 *f = buf + 64;
    f[0] = 0x10;
    f[1] = k ? 0x81 : 0x80;
    memcpy(f + 2, eth0->dev_addr, ETH_ALEN);
    memset(f + 8, 0x02, ETH_ALEN);
    f[14] = kType >> 8;
    f[15] = kType & 0xff;
    for (int j = 16; j < 66; j++) f[j] = (u8)(0xa0 + j);
    d->ctrl = 66 + 4;  // the length the engine writes counts the checksum
  }
  napi_schedule(&ag->napi);
  local_bh_enable();
  for (int i = 0; i < 50 && eth0->stats.rx_packets < rx_packets + 2; i++) msleep(10);
  dev_remove_pack(&h);
  pdata->flags &= ~AG71XX_FLAG_SWITCH_HEADER;
  ag->switch_header = false;
  EXPECT_EQ(eth0->stats.rx_packets, rx_packets + 2);
  EXPECT_EQ(eth0->stats.rx_dropped, rx_dropped + 1);
  EXPECT_EQ(test_rx_count, 1);
  EXPECT_EQ(test_rx_first, 0xa0 + 16);
  close_dev(eth0);
  EXPECT_EQ(open_dev(eth0), 0);
  EXPECT_TRUE(wait_carrier(eth0, true, 10000));
}

// Every slot holds a stored frame and no refill succeeds: the polls take
// the whole ring once, then stop at the slot that waits for its area, poll
// after poll, and the refill makes the ring whole once memory is back.
SELFTEST(ag71xx, refill_failing_round_the_ring) {
  NEED_DEV(eth0, "eth0");
  NEED_OWN_RING(eth0);
  ag71xx_port *ag = port(eth0);
  static const u16 kType = 0x88b5;
  packet_handler h = {};
  h.type = cpu_to_be16(kType);
  h.func = test_rx;
  dev_add_pack(&h);
  test_rx_count = 0;
  u32 rx_packets = eth0->stats.rx_packets;
  u32 size = 1u << ag->rx_ring.order, mask = size - 1;
  local_bh_disable();
  // A ring the engine has not stored into, every slot with its area.
  bool whole = ag->rx_ring.curr == ag->rx_ring.dirty;
  for (u32 i = 0; i < size && whole; i++)
    whole = ag->rx_ring.slots[i].rx.rx_buf &&
            (((ag71xx_desc *)(ag->rx_ring.descs + AG71XX_DESC_SIZE * i))->ctrl & DESC_EMPTY);
  if (!whole) {
    local_bh_enable();
    dev_remove_pack(&h);
    ASSERT_TRUE(whole);
  }
  for (u32 k = 0; k < size; k++) {
    u32 i = (ag->rx_ring.curr + k) & mask;
    auto *d = (ag71xx_desc *)(ag->rx_ring.descs + AG71XX_DESC_SIZE * i);
    u8 *f = (u8 *)ag->rx_ring.slots[i].rx.rx_buf + ag->rx_offset;
    memcpy(f, eth0->dev_addr, ETH_ALEN);
    memset(f + 6, 0x02, ETH_ALEN);
    f[12] = kType >> 8;
    f[13] = kType & 0xff;
    memset(f + 14, (int)k, 46);
    d->ctrl = 60 + 4;
  }
  ag->refill_fail = 1 << 20;
  napi_schedule(&ag->napi);
  local_bh_enable();
  // Each poll takes its budget, then starves; the refill timer runs the next.
  for (int i = 0; i < 1000 && ag->rx_ring.curr - ag->rx_ring.dirty < size; i++) msleep(10);
  EXPECT_EQ(ag->rx_ring.curr - ag->rx_ring.dirty, size);
  // Two more starved polls, each of which found the slot at dirty first.
  int tries = ag->refill_fail;
  for (int i = 0; i < 1000 && ag->refill_fail > tries - 2; i++) msleep(10);
  EXPECT_TRUE(ag->refill_fail <= tries - 2);
  EXPECT_EQ(test_rx_count, (int)size);
  // In ring order, the last slot's frame last.
  EXPECT_EQ(test_rx_first, (u8)(size - 1));
  EXPECT_EQ(eth0->stats.rx_packets, rx_packets + size);
  EXPECT_EQ(ag->rx_ring.curr - ag->rx_ring.dirty, size);
  local_bh_disable();
  ag->refill_fail = 0;
  local_bh_enable();
  for (int i = 0; i < 1000 && ag->rx_ring.curr != ag->rx_ring.dirty; i++) msleep(10);
  dev_remove_pack(&h);
  EXPECT_EQ(ag->rx_ring.curr, ag->rx_ring.dirty);
  u32 missing = 0;
  for (u32 i = 0; i < size; i++) missing += ag->rx_ring.slots[i].rx.rx_buf == nullptr;
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(test_rx_count, (int)size);
  close_dev(eth0);
  EXPECT_EQ(open_dev(eth0), 0);
  EXPECT_TRUE(wait_carrier(eth0, true, 10000));
}

SELFTEST(ag71xx, link_down_and_close) {
  NEED_DEV(eth0, "eth0");
  NEED_DEV(eth1, "eth1");
  if (!netif_running(eth0)) {
    __st->skip = "eth0 is not open";
    return;
  }
  u64 seq = log_seq_now();
  close_dev(eth0);
  close_dev(eth1);
  EXPECT_FALSE(netif_carrier_ok(eth0));
  EXPECT_EQ(logged_since(seq, "eth1: link down"), ag71xx_msg_quiet() ? 0 : 1);
  EXPECT_TRUE(port(eth0)->rx_ring.slots == nullptr);
  EXPECT_TRUE(port(eth0)->tx_ring.slots == nullptr);
  // The PHY state machine takes the link down on its next pass.
  for (int i = 0; i < 300 && port(eth0)->link; i++) msleep(10);
  EXPECT_EQ(port(eth0)->link, 0);
}
