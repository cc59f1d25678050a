// The receive path (backlog, receive core, NAPI and the receive soft
// interrupt), Ethernet framing and the loopback device.
#include <veska/bottom_half.h>
#include <veska/delay.h>
#include <veska/sprintf.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "log_search.h"
#include "netdev_test_dev.h"
#include "skb_fixtures.h"

namespace {

// The value is not below 0x0600, so eth_type_trans takes it as a protocol and not as a frame
// length.
constexpr u16 TEST_PROTO = 0x88b5;

skbuff *rx_frame(net_device *dev, u16 proto = TEST_PROTO, unsigned len = 64) {
  // The atomic allocation is needed because tests call this with bottom halves off. Beyond len
  // there are 64 bytes, 32 as headroom and 32 behind the data.
  skbuff *skb = alloc_skb(len + 64, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  memset(skb_put(skb, len), 0x11, len);
  skb->dev = dev;
  skb->protocol = cpu_to_be16(proto);
  // The link header offset is set to the start of the data, as if the driver had already dealt
  // with the header. Protocol and device are filled in by hand for the same reason.
  skb->mac_header = (u16)(skb->data - skb->head);
  return skb;
}

net_device *rx_dev(const char *name) { return test_netdev_register(name, true); }

struct handler_log {
  // What a handler saw at its latest call, with the number of calls. The values are copied because
  // the buffer is gone once the handler returns.
  int calls;
  int users;
  int packet_class;
  u16 vlan_tci;
  net_device *dev;
};
handler_log proto_log, tap_log, exact_log;

int log_and_free(handler_log *log, skbuff *skb, net_device *dev) {
  log->calls++;
  // The fields must be read before kfree_skb, which may free the buffer. A users count of 1 means
  // that the handler was given the last reference, 2 that someone else still holds one.
  log->users = skb->users;
  log->packet_class = skb->packet_class;
  log->vlan_tci = skb->vlan_tci;
  log->dev = dev;
  kfree_skb(skb);
  return 0;
}
int proto_fn(skbuff *skb, net_device *dev, packet_handler *, net_device *) { return log_and_free(&proto_log, skb, dev); }
int tap_fn(skbuff *skb, net_device *dev, packet_handler *, net_device *) { return log_and_free(&tap_log, skb, dev); }
int exact_fn(skbuff *skb, net_device *dev, packet_handler *, net_device *) { return log_and_free(&exact_log, skb, dev); }

// The null device makes this handler match frames from any device. It is shared by several tests,
// so each has to remove it before it ends, on the skip paths too.
packet_handler proto_pt = {cpu_to_be16(TEST_PROTO), nullptr, proto_fn, nullptr, nullptr, {}};

void logs_clear() {
  proto_log = {};
  tap_log = {};
  exact_log = {};
}

}  // namespace

SELFTEST(netdev_rx, backlog_limit_and_drops) {
  net_device *dev = rx_dev("bl%d");
  ASSERT_TRUE(dev);
  dev_add_pack(&proto_pt);
  logs_clear();
  // Made beforehand, where the allocator may wait; the smallest boards have
  // no room for a thousand of them (about 700 KiB) at all.
  if (totalram_pages < 4096) {
    dev_remove_pack(&proto_pt);
    test_netdev_destroy(dev);
    SELFTEST_SKIP("no room for a full backlog of buffers on this board");
  }
  // 1001 buffers fill the queue and one more is there to be refused.
  static skbuff *frames[1002];
  for (auto &f : frames) {
    f = alloc_skb(128, GFP_KERNEL);
    if (f) {
      skb_reserve(f, 32);
      memset(skb_put(f, 64), 0x11, 64);
      f->dev = dev;
      f->protocol = cpu_to_be16(TEST_PROTO);
      f->mac_header = (u16)(f->data - f->head);
    }
  }
  bool all = true;
  for (auto *f : frames) all = all && f;
  if (!all) {
    // Some entries may be null at this point; kfree_skb accepts those.
    for (auto *f : frames) kfree_skb(f);
    dev_remove_pack(&proto_pt);
    test_netdev_destroy(dev);
    SELFTEST_SKIP("no room for a full backlog of buffers on this board");
  }
  // The softnet counter runs on across tests, so only its increase is checked. The device is new,
  // so its own drop counter can be compared with plain numbers.
  u32 dropped = softnet.dropped;
  {
    // With bottom halves off the receive soft interrupt cannot drain the queue while it is being
    // filled.
    bh_guard g;
    int queued = 0;
    for (int i = 0; i < 1001; i++) queued += netif_rx(frames[i]) == 0;
    // A queue that is exactly at its limit still takes a buffer, so a limit of 1000 lets 1001 in.
    EXPECT_EQ(queued, 1001);
    EXPECT_EQ(netif_rx(frames[1001]), 1);
    EXPECT_EQ(softnet.dropped, dropped + 1);
    EXPECT_EQ(dev->rx_dropped, 1);
  }
  // The soft interrupt delivers the backlog in budget-sized runs.
  for (int i = 0; i < 100 && proto_log.calls < 1001; i++) msleep(10);
  EXPECT_EQ(proto_log.calls, 1001);
  EXPECT_EQ(proto_log.users, 1);

  // A device that is not running drops.
  clear_bit(__LINK_STATE_START, &dev->state);
  EXPECT_EQ(netif_rx(rx_frame(dev)), 1);
  EXPECT_EQ(dev->rx_dropped, 2);
  // The bit is put back because the next step needs a device that accepts frames again.
  set_bit(__LINK_STATE_START, &dev->state);

  // Buffers of a device going away leave the backlog with it.
  {
    bh_guard g;
    for (int i = 0; i < 3; i++) EXPECT_EQ(netif_rx(rx_frame(dev)), 0);
    // The guard is still held, so all three buffers are in the queue when it is flushed. The
    // unchanged call count below shows that they were dropped and not delivered.
    backlog_flush_device(dev);
    EXPECT_EQ(skb_queue_len(&softnet.input_pkt_queue), 0u);
  }
  EXPECT_EQ(proto_log.calls, 1001);
  dev_remove_pack(&proto_pt);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_rx, handlers_taps_and_vlan_class) {
  net_device *dev = rx_dev("hd%d");
  ASSERT_TRUE(dev);
  logs_clear();
  // Nobody takes the protocol: counted, 1.
  EXPECT_EQ(netif_receive_skb(rx_frame(dev)), 1);
  EXPECT_EQ(dev->rx_dropped, 1);

  // The tap is bound to this device and lives on the stack, so it must be removed before the test
  // returns.
  packet_handler tap = {cpu_to_be16(ETH_P_ALL), dev, tap_fn, nullptr, nullptr, {}};
  dev_add_pack(&tap);
  dev_add_pack(&proto_pt);
  u32 processed = softnet.processed;
  EXPECT_EQ(netif_receive_skb(rx_frame(dev)), 0);
  EXPECT_EQ(softnet.processed, processed + 1);
  EXPECT_EQ(tap_log.calls, 1);
  EXPECT_EQ(tap_log.users, 2);  // its own reference
  EXPECT_EQ(proto_log.calls, 1);
  EXPECT_EQ(proto_log.users, 1);  // the caller's

  // A tag no VLAN device takes: delivered to another host, tag removed.
  skbuff *skb = rx_frame(dev);
  // The flag says that a tag is there and the low 12 bits hold the VLAN id, here 5. No VLAN device
  // has that id.
  skb->vlan_tci = VLAN_TAG_PRESENT | 5;
  EXPECT_EQ(netif_receive_skb(skb), 0);
  EXPECT_EQ(proto_log.packet_class, PACKET_OTHERHOST);
  EXPECT_EQ(proto_log.vlan_tci, 0);
  skb = rx_frame(dev);
  skb->vlan_tci = VLAN_TAG_PRESENT;  // priority only: still for this host
  EXPECT_EQ(netif_receive_skb(skb), 0);
  EXPECT_EQ(proto_log.packet_class, PACKET_HOST);
  dev_remove_pack(&tap);
  dev_remove_pack(&proto_pt);
  test_netdev_destroy(dev);
}

namespace {
net_device *rx_upper;
int rx_handler_answer;
int rx_handler_calls;
// The receive core acts on the returned value, so the handler has to do what goes with it. For
// "consumed" it owns the buffer and frees it; for "another" it changes the device, and the core
// starts over with that one.
int test_rx_handler(skbuff **pskb) {
  rx_handler_calls++;
  if (rx_handler_answer == RX_HANDLER_CONSUMED) {
    kfree_skb(*pskb);
    *pskb = nullptr;
  } else if (rx_handler_answer == RX_HANDLER_ANOTHER) {
    (*pskb)->dev = rx_upper;
  }
  return rx_handler_answer;
}
}  // namespace

SELFTEST(netdev_rx, receive_handler_results) {
  net_device *lower = rx_dev("lw%d");
  rx_upper = rx_dev("up%d");
  ASSERT_TRUE(lower && rx_upper);
  dev_add_pack(&proto_pt);
  // Bound to the lower device, whereas proto_pt takes any. The difference shows which answers
  // limit delivery to handlers that name the device.
  packet_handler exact = {cpu_to_be16(TEST_PROTO), lower, exact_fn, nullptr, nullptr, {}};
  dev_add_pack(&exact);
  {
    rtnl_guard g;
    EXPECT_EQ(netdev_rx_handler_register(lower, test_rx_handler, nullptr), 0);
    // A device holds one receive handler at a time, so even the same function is refused.
    EXPECT_EQ(netdev_rx_handler_register(lower, test_rx_handler, nullptr), -EBUSY);
    EXPECT_TRUE(netdev_is_rx_handler_busy(lower));
  }
  static const struct {
    // Each row gives the handler's answer and what must follow. In the second row the frame moves
    // to the upper device, which has no receive handler, so the second pass delivers it. The exact
    // handler still runs, because the frame first arrived on the lower device.
    int result, want_ret, proto_calls, exact_calls, passes;
  } cases[] = {
      {RX_HANDLER_CONSUMED, 0, 0, 0, 1},
      {RX_HANDLER_ANOTHER, 0, 1, 1, 2},  // again as received on the upper device
      {RX_HANDLER_EXACT, 0, 0, 1, 1},
      {RX_HANDLER_PASS, 0, 1, 1, 1},
  };
  for (auto &c : cases) {
    logs_clear();
    rx_handler_answer = c.result;
    u32 processed = softnet.processed;
    EXPECT_EQ(netif_receive_skb(rx_frame(lower)), c.want_ret);
    EXPECT_EQ(proto_log.calls, c.proto_calls);
    EXPECT_EQ(exact_log.calls, c.exact_calls);
    // The unsigned difference stays right even if the counter wraps between the two reads.
    EXPECT_EQ(softnet.processed - processed, (u32)c.passes);
  }
  {
    rtnl_guard g;
    netdev_rx_handler_unregister(lower);
  }
  dev_remove_pack(&exact);
  dev_remove_pack(&proto_pt);
  test_netdev_destroy(lower);
  test_netdev_destroy(rx_upper);
}

namespace {
struct test_napi {
  napi_context napi;
  int polls;
  // The value of poll_seq at the latest poll, which puts the polls of all contexts in one
  // sequence.
  int order;
};
bool napi_busy;
bool napi_resched;
int poll_seq;
int busy_poll(napi_context *n, int budget) {
  auto *t = container_of(n, test_napi, napi);
  t->polls++;
  t->order = ++poll_seq;
  // An idle poll completes the context and reports no work. A busy one returns the whole budget
  // without completing, which tells the core to keep the context scheduled and poll it again.
  if (!napi_busy) {
    napi_complete_done(n, 0);
    return 0;
  }
  if (napi_resched) {
    // Cleared before scheduling, so only one poll misbehaves and later ones run normally.
    napi_resched = false;
    __napi_schedule(n);
  }
  return budget;
}
}  // namespace

SELFTEST(netdev_rx, napi_budget_and_squeeze) {
  net_device *dev = rx_dev("np%d");
  ASSERT_TRUE(dev);
  static test_napi ctx[6];
  // Static storage keeps its contents between runs, so the contexts are cleared before they are
  // added.
  memset(ctx, 0, sizeof(ctx));
  for (auto &c : ctx) {
    netif_napi_add(dev, &c.napi, busy_poll, 64);
    napi_enable(&c.napi);
  }
  u32 squeeze = softnet.time_squeeze;
  {
    bh_guard g;
    napi_busy = true;
    poll_seq = 0;
    for (auto &c : ctx) EXPECT_TRUE(napi_schedule(&c.napi));
    // The soft interrupt handler is called by hand. The guard keeps the real one from running, so
    // exactly one run is observed.
    netdev_rx_softirq(nullptr);
    // Each poll reports 64, so five make 320 and end the run, while four, 256, do not. The sixth
    // context gets no turn, and the run counts as squeezed once.
    for (int i = 0; i < 5; i++) EXPECT_EQ(ctx[i].polls, 1);
    EXPECT_EQ(ctx[5].polls, 0);
    EXPECT_EQ(softnet.time_squeeze, squeeze + 1);
    // The sixth first, then the five in the order they ran.
    const list_head *pos = softnet.poll_list.next;
    EXPECT_EQ(pos, &ctx[5].napi.poll_list);
    for (int i = 0; i < 5; i++) {
      pos = pos->next;
      EXPECT_EQ(pos, &ctx[i].napi.poll_list);
    }
    // With contexts left over, the soft interrupt must have been raised again, or they would wait
    // for the next unrelated interrupt.
    EXPECT_TRUE(local_softirq_pending() & (1u << NET_RX_SOFTIRQ));
    // Switched off before the guard ends: leaving it runs the pending soft interrupt, which must
    // now find polls that complete. The check that follows relies on this.
    napi_busy = false;
  }
  for (auto &c : ctx) EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &c.napi.state));

  // A driver that schedules itself again inside a poll that used its budget.
  u64 seq = log_seq_now();
  {
    bh_guard g;
    napi_busy = true;
    napi_resched = true;
    EXPECT_TRUE(napi_schedule(&ctx[0].napi));
    netdev_rx_softirq(nullptr);
    // The context is still scheduled, so it has to find an idle poll when the guard ends.
    napi_busy = false;
  }
  char msg[64];
  snprintf(msg, sizeof(msg), "%s: Budget exhausted after napi rescheduled", dev->name);
  EXPECT_EQ(logged_since(seq, msg), 1);

  // Weight above 64: one message per boot, the weight kept.
  static test_napi heavy[2];
  memset(heavy, 0, sizeof(heavy));
  seq = log_seq_now();
  netif_napi_add(dev, &heavy[0].napi, busy_poll, 128);
  // The second context is just as heavy but must not add a message, so the count below stays at 1.
  netif_napi_add(dev, &heavy[1].napi, busy_poll, 128);
  EXPECT_EQ(heavy[0].napi.weight, 128);
  EXPECT_EQ(logged_since(seq, "netif_napi_add() called with weight 128 on device"), 1);

  // Held buffers and a flush time-out: kept, timer armed.
  napi_context *n = &heavy[0].napi;
  napi_enable(n);
  // The bit is set by hand to make the context look as if it were being polled, the state
  // napi_complete_done expects and clears.
  set_bit(NAPI_STATE_SCHED, &n->state);
  n->gro_list = rx_frame(dev);
  // The count has to agree with the list, which was filled by hand with one buffer.
  n->gro_count = 1;
  dev->gro_flush_timeout = 20000;
  // Work was done (3) and the device has a flush time-out of 20000 ns, so the held buffer waits
  // for the timer instead of being passed up now.
  napi_complete_done(n, 3);
  EXPECT_TRUE(n->gro_list != nullptr);
  EXPECT_TRUE(hrtimer_active(&n->timer));
  EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &n->state));
  // Stopped by hand so that it cannot fire and flush the buffer that the last check needs.
  hrtimer_cancel(&n->timer);
  napi_disable(n);
  // Disabling leaves both bits set, so nobody can schedule the context until it is enabled again.
  EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &n->state) && test_bit(NAPI_STATE_NPSVC, &n->state));
  // Freed with the context.
  netif_napi_del(n);
  EXPECT_EQ(n->gro_list, (skbuff *)nullptr);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_rx, napi_ids) {
  static napi_context a, b;
  memset(&a, 0, sizeof(a));
  memset(&b, 0, sizeof(b));
  napi_hash_add(&a);
  napi_hash_add(&b);
  // An id of 0 stands for no context, so neither may get it.
  EXPECT_TRUE(a.napi_id != 0 && b.napi_id != 0 && a.napi_id != b.napi_id);
  EXPECT_EQ(napi_by_id(a.napi_id), &a);
  napi_hash_del(&a);
  EXPECT_EQ(napi_by_id(a.napi_id), (napi_context *)nullptr);
  napi_hash_del(&b);
}

SELFTEST(netdev_eth, classify_frames) {
  net_device *dev = alloc_etherdev_mqs(0, 1, 1);
  ASSERT_TRUE(dev);
  // The name is still a pattern, as the number is filled in only at registration. That is also why
  // free_netdev alone is enough at the end.
  EXPECT_STREQ(dev->name, "eth%d");
  EXPECT_EQ(dev->type, ARPHRD_ETHER);
  EXPECT_EQ(dev->mtu, 1500u);
  EXPECT_EQ(dev->tx_queue_len, 1000u);
  EXPECT_EQ(dev->flags, IFF_BROADCAST | IFF_MULTICAST);
  EXPECT_EQ(dev->broadcast[5], 0xff);
  static const u8 own[6] = {0x02, 0, 0, 0, 0, 1};
  memcpy(dev->dev_addr, own, 6);
  static const struct {
    // A type field below 0x0600 is a length, as with 0x05dc (1500). Then the first two payload
    // bytes decide: ff ff gives protocol 0x0001 and anything else 0x0004. Only a frame for another
    // host is marked to skip receive offload.
    u8 dest[6];
    u16 type;
    u8 first[2];
    u8 want_class;
    u16 want_proto;
    bool skip_offload;
  } cases[] = {
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0800, {0x45, 0}, PACKET_BROADCAST, 0x0800, false},
      {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0x0800, {0x45, 0}, PACKET_MULTICAST, 0x0800, false},
      {{0x02, 0, 0, 0, 0, 1}, 0x86dd, {0x60, 0}, PACKET_HOST, 0x86dd, false},
      {{0x02, 0, 0, 0, 0, 9}, 0x0800, {0x45, 0}, PACKET_OTHERHOST, 0x0800, true},
      {{0x02, 0, 0, 0, 0, 1}, 0x05dc, {0xff, 0xff}, PACKET_HOST, 0x0001, false},
      {{0x02, 0, 0, 0, 0, 1}, 0x05dc, {0xaa, 0xaa}, PACKET_HOST, 0x0004, false},
  };
  for (auto &c : cases) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    u8 *p = skb_put(skb, 64);
    memset(p, 0, 64);
    memcpy(p, c.dest, 6);
    memcpy(p + 6, own, 6);
    p[12] = (u8)(c.type >> 8);
    p[13] = (u8)c.type;
    p[14] = c.first[0];
    p[15] = c.first[1];
    be16 proto = eth_type_trans(skb, dev);
    EXPECT_EQ(be16_to_cpu(proto), c.want_proto);
    EXPECT_EQ(skb->packet_class, c.want_class);
    EXPECT_EQ((bool)skb->skip_rx_offload, c.skip_offload);
    // The 14-byte header has been pulled from the 64 bytes.
    EXPECT_EQ(skb->len, 50u);
    kfree_skb(skb);
  }
  // Within the mask of the upper devices' addresses: still offloadable.
  dev->local_addr_mask[5] = 0x08;
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  u8 *p = skb_put(skb, 64);
  memset(p, 0, 64);
  memcpy(p, own, 6);
  p[5] = 9;
  p[12] = 8;
  eth_type_trans(skb, dev);
  EXPECT_EQ(skb->packet_class, PACKET_OTHERHOST);
  EXPECT_FALSE(skb->skip_rx_offload);
  kfree_skb(skb);
  // A runt is not pulled.
  skb = alloc_skb(64, GFP_KERNEL);
  // Ten bytes cannot hold the 14-byte header, so nothing is removed.
  skb_put(skb, 10);
  memset(skb->data, 0, 10);
  eth_type_trans(skb, dev);
  EXPECT_EQ(skb->len, 10u);
  kfree_skb(skb);
  free_netdev(dev);
}

SELFTEST(netdev_eth, header_mtu_address_headlen) {
  net_device *dev = alloc_etherdev_mqs(0, 1, 1);
  ASSERT_TRUE(dev);
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 64);
  // Without a destination the header is still pushed, but the negative length tells the caller
  // that the address has to be filled in later.
  EXPECT_EQ(eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), -14);
  EXPECT_EQ(skb->len, 14u);
  static const u8 dst[6] = {2, 1, 1, 1, 1, 1};
  // For protocol 0x0001 the type field carries the length, here 46, and not the protocol.
  EXPECT_EQ(eth_header(skb, dev, 0x0001, dst, nullptr, 46), 14);
  EXPECT_EQ(skb->data[12], 0);
  EXPECT_EQ(skb->data[13], 46);
  u8 src[6];
  // eth_header_parse reads the source address through this offset, so it must point at the header
  // just pushed.
  skb->mac_header = (u16)(skb->data - skb->head);
  EXPECT_EQ(eth_header_parse(skb, src), 6);
  kfree_skb(skb);
  // A device without ARP has nothing to resolve, so a missing destination becomes all zeros and
  // the header counts as complete.
  dev->flags |= IFF_NOARP;
  skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 64);
  EXPECT_EQ(eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), 14);
  EXPECT_TRUE(is_zero_ether_addr(skb->data));
  kfree_skb(skb);

  static const struct {
    int mtu, want;
  } mtus[] = {{68, 0}, {1500, 0}, {67, -EINVAL}, {1501, -EINVAL}};
  for (auto &m : mtus) EXPECT_EQ(eth_change_mtu(dev, m.mtu), m.want);

  sockaddr sa = {};
  memcpy(sa.sa_data, "\x02\x00\x00\x00\x00\x07", 6);
  set_bit(__LINK_STATE_START, &dev->state);
  EXPECT_EQ(eth_mac_addr(dev, &sa), -EBUSY);
  // A running device refuses a new address unless this flag allows the change while it is up.
  dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
  EXPECT_EQ(eth_mac_addr(dev, &sa), 0);
  EXPECT_EQ(dev->dev_addr[5], 7);
  // An odd first byte marks a multicast address, which a device cannot have as its own.
  sa.sa_data[0] = 1;
  EXPECT_EQ(eth_mac_addr(dev, &sa), -EADDRNOTAVAIL);
  memset(sa.sa_data, 0, 6);
  EXPECT_EQ(eth_mac_addr(dev, &sa), -EADDRNOTAVAIL);
  // The two refused addresses must not have been stored, so the one ending in 07 is still in place
  // and valid.
  EXPECT_EQ(eth_validate_addr(dev), 0);
  clear_bit(__LINK_STATE_START, &dev->state);

  u8 frame[sizeof(fx_tcp4)];
  memcpy(frame, fx_tcp4, sizeof(frame));
  // This byte is the TCP data offset, behind 14 bytes of Ethernet and 20 of IPv4. Its upper half
  // counts 32-bit words: 8 * 4 = 32.
  frame[14 + 20 + 12] = 0x80;  // a 32-byte TCP header
  EXPECT_EQ(eth_get_headlen(frame, sizeof(frame)), 14u + 20 + 32);
  // Too short for an Ethernet header, so the whole length is returned.
  EXPECT_EQ(eth_get_headlen(frame, 13), 13u);
  free_netdev(dev);
}

namespace {
int lo_calls;
u32 lo_len;
int lo_fn(skbuff *skb, net_device *, packet_handler *, net_device *) {
  lo_calls++;
  lo_len = skb->len;
  kfree_skb(skb);
  return 0;
}
packet_handler lo_pt = {cpu_to_be16(TEST_PROTO), nullptr, lo_fn, nullptr, nullptr, {}};

skbuff *lo_frame() {
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = skb_put(skb, 64);
  memset(p, 0, 64);
  // Loopback is given a complete Ethernet frame, so the protocol goes into the header bytes. The
  // receive side reads it from there and removes 14 of the 64 bytes, which is why the handler sees
  // 50.
  p[12] = (u8)(TEST_PROTO >> 8);
  p[13] = (u8)TEST_PROTO;
  skb->dev = loopback_dev;
  return skb;
}
}  // namespace

SELFTEST(netdev_lo, settings_and_counters) {
  ASSERT_TRUE(loopback_dev);
  net_device *lo = loopback_dev;
  EXPECT_STREQ(lo->name, "lo");
  EXPECT_EQ(lo->ifindex, 1);
  EXPECT_EQ(lo->mtu, 65536u);
  EXPECT_EQ(lo->type, ARPHRD_LOOPBACK);
  EXPECT_TRUE(lo->flags & IFF_LOOPBACK);
  EXPECT_TRUE(lo->priv_flags & IFF_NO_QUEUE);
  EXPECT_FALSE(lo->priv_flags & IFF_XMIT_DST_RELEASE);
  // Only the bits in the mask are required; others may be on as well.
  EXPECT_EQ(lo->features & 0x14401b3469ull, 0x14401b3469ull);
  EXPECT_EQ(lo->ethtool_ops->get_link(lo), 1u);
  {
    rtnl_guard g;
    if (!(lo->flags & IFF_UP)) EXPECT_EQ(dev_open(lo), 0);
  }
  dev_add_pack(&lo_pt);
  rtnl_link_stats64 before, after;
  // Other traffic may have used loopback before, so the counters are compared by difference.
  dev_get_stats(lo, &before);
  lo_calls = 0;
  EXPECT_EQ(dev_queue_xmit(lo_frame()), 0);
  for (int i = 0; i < 100 && !lo_calls; i++) msleep(10);
  EXPECT_EQ(lo_calls, 1);
  EXPECT_EQ(lo_len, 50u);
  dev_get_stats(lo, &after);
  EXPECT_EQ(after.tx_packets - before.tx_packets, 1u);
  EXPECT_EQ(after.rx_packets - before.rx_packets, 1u);
  EXPECT_EQ(after.rx_bytes - before.rx_bytes, 50u);
  EXPECT_EQ(after.tx_bytes, after.rx_bytes);

  // What the backlog refuses is not counted.
  {
    bh_guard g;
    int saved = netdev_max_backlog;
    // Even an empty queue is above a limit of -1, so the next frame is refused. The limit is
    // global, so it is restored before the guard ends and anything else can run.
    netdev_max_backlog = -1;
    // The transmit itself still reports success; the refusal shows up only in the counters.
    EXPECT_EQ(dev_queue_xmit(lo_frame()), 0);
    netdev_max_backlog = saved;
  }
  rtnl_link_stats64 last;
  dev_get_stats(lo, &last);
  EXPECT_EQ(last.tx_packets, after.tx_packets);
  EXPECT_EQ(last.rx_dropped, after.rx_dropped + 1);
  dev_remove_pack(&lo_pt);
}

// ---------------------------------------------------------------------------
// Costs in emulated instructions (Count ticks once per two). The handlers
// keep the buffers, so their release stays outside the measured part.

namespace {
constexpr u32 BENCH_N = 1024;

// All frames of a run or none: a board too small for them says so.
bool alloc_frames(skbuff **frames, u32 n, skbuff *(*make)()) {
  for (u32 i = 0; i < n; i++) {
    // When one allocation fails, those already made are freed from the newest back, and the caller
    // owns nothing.
    frames[i] = make();
    if (!frames[i]) {
      while (i) kfree_skb(frames[--i]);
      return false;
    }
  }
  return true;
}
skbuff *bench_kept[BENCH_N];
u32 bench_count;
int bench_keep(skbuff *skb, net_device *, packet_handler *, net_device *) {
  // The bound protects the array from frames beyond the run's own; such extra ones are freed at
  // once.
  if (bench_count < BENCH_N) bench_kept[bench_count++] = skb;
  else kfree_skb(skb);
  return 0;
}
void bench_release() {
  for (u32 i = 0; i < bench_count; i++) kfree_skb(bench_kept[i]);
  bench_count = 0;
}
}  // namespace

// A thousand buffers (about 700 KiB): not on the smallest boards.
static bool room_for_bench_frames() { return totalram_pages >= 4096; }

SELFTEST(netdev_bench, loopback_packet) {
  ASSERT_TRUE(loopback_dev);
  if (!room_for_bench_frames()) SELFTEST_SKIP("no room for the benchmark's buffers on this board");
  {
    rtnl_guard g;
    if (!(loopback_dev->flags & IFF_UP)) EXPECT_EQ(dev_open(loopback_dev), 0);
  }
  packet_handler keep = {cpu_to_be16(TEST_PROTO), nullptr, bench_keep, nullptr, nullptr, {}};
  dev_add_pack(&keep);
  constexpr u32 N = BENCH_N;
  // Static because 1024 pointers are too many for a kernel stack.
  static skbuff *frames[N];
  if (!alloc_frames(frames, N, [] { return lo_frame(); })) {
    dev_remove_pack(&keep);
    SELFTEST_SKIP("not enough memory for the frames");
  }
  bench_count = 0;
  // Interrupts stay on: leaving each transmit's section runs the receive
  // soft interrupt, which must not start with them masked.
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) (void)dev_queue_xmit(frames[i]);
  // The unsigned difference stays right if Count wraps once during the run.
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  // Each transmit runs the receive soft interrupt on leaving its section.
  EXPECT_EQ(bench_count, N);
  // Two instructions per tick, shared among the frames: 512000 ticks for 1024 frames would give
  // 1000.
  u32 per = ticks * 2 / N;
  printk("loopback_packet %u instructions\n", per);
  bench_release();
  dev_remove_pack(&keep);
}

SELFTEST(netdev_bench, netif_receive_frame) {
  if (!room_for_bench_frames()) SELFTEST_SKIP("no room for the benchmark's buffers on this board");
  net_device *dev = rx_dev("bn%d");
  ASSERT_TRUE(dev);
  packet_handler keep = {cpu_to_be16(TEST_PROTO), nullptr, bench_keep, nullptr, nullptr, {}};
  dev_add_pack(&keep);
  constexpr u32 N = BENCH_N;
  static skbuff *frames[N];
  // The maker is a plain function pointer, so its lambda cannot capture the local device and reads
  // it from this static instead.
  static net_device *frame_dev;
  frame_dev = dev;
  if (!alloc_frames(frames, N, [] { return rx_frame(frame_dev); })) {
    dev_remove_pack(&keep);
    test_netdev_destroy(dev);
    SELFTEST_SKIP("not enough memory for the frames");
  }
  bench_count = 0;
  u32 ticks;
  {
    bh_guard b;  // as in a poll
    // Declared after the bottom-half guard so that it ends first. Leaving the bottom-half section
    // may run soft interrupts, which must not start with interrupts masked.
    irq_save_guard g;
    selftest_bench_begin();
    u32 start = read_c0_count();
    // The handler runs inside this call, so nothing has to be waited for and the count is complete
    // when the loop ends.
    for (u32 i = 0; i < N; i++) netif_receive_skb(frames[i]);
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(bench_count, N);
  u32 per = ticks * 2 / N;
  printk("netif_receive_frame %u instructions\n", per);
  bench_release();
  dev_remove_pack(&keep);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_rx, forward_into_another_device) {
  net_device *dev = rx_dev("fw%d");
  ASSERT_TRUE(dev);
  dev_add_pack(&proto_pt);
  logs_clear();
  auto eth_frame = [&](unsigned len) {
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8 *p = skb_put(skb, len);
    memset(p, 0, len);
    // Addressed to the device itself, so that the frame is classed as for this host after
    // forwarding.
    memcpy(p, dev->dev_addr, 6);
    p[12] = (u8)(TEST_PROTO >> 8);
    p[13] = (u8)TEST_PROTO;
    skb->priority = 7;
    return skb;
  };
  EXPECT_EQ(dev_forward_skb(dev, eth_frame(64)), 0);
  // Forwarding only puts the frame in the receive backlog, so the handler runs a little later.
  for (int i = 0; i < 100 && !proto_log.calls; i++) msleep(10);
  EXPECT_EQ(proto_log.calls, 1);
  EXPECT_EQ(proto_log.dev, dev);
  EXPECT_EQ(proto_log.packet_class, PACKET_HOST);
  // A full frame with one tag fits; one byte more does not.
  skbuff *big = eth_frame(1500 + 14 + 4);
  EXPECT_TRUE(is_skb_forwardable(dev, big));
  skb_put(big, 1);
  EXPECT_FALSE(is_skb_forwardable(dev, big));
  EXPECT_EQ(dev_forward_skb(dev, big), 1);
  EXPECT_EQ(dev->rx_dropped, 1);
  dev->flags &= ~IFF_UP;
  EXPECT_EQ(dev_forward_skb(dev, eth_frame(64)), 1);
  // The flag was cleared directly, without closing the device, so it is put back before the device
  // is destroyed.
  dev->flags |= IFF_UP;
  EXPECT_EQ(dev->rx_dropped, 2);
  dev_remove_pack(&proto_pt);
  test_netdev_destroy(dev);
}
