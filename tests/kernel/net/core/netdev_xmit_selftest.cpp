// The qdisc core and the transmit path, through the test device and a
// first-in first-out discipline of the tests' own.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/delay.h>
#include <veska/sprintf.h>

#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

skbuff *frame(net_device *dev, unsigned len = 64) {
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  memset(skb_put(skb, len), 0xab, len);
  skb->dev = dev;
  skb->protocol = cpu_to_be16(0x0800);
  skb_reset_network_header(skb);
  return skb;
}

net_device *up_dev(const char *name, bool queueless = true, unsigned txqs = 1,
                   const net_device_ops *ops = &test_netdev_ops) {
  // Only what a case sends leaves the device: its IPv6 stays off.
  return test_netdev_register(name, true, queueless, txqs, ops, false);
}

void down_dev(net_device *dev) {
  test_netdev_sent_free(dev);
  test_netdev_destroy(dev);
}

// A FIFO discipline of the tests: its own queue in q->q.
int fifo_enqueue(skbuff *skb, qdisc *q) {
  skb->next = nullptr;
  if (q->q.tail) q->q.tail->next = skb;
  else q->q.head = skb;
  q->q.tail = skb;
  q->q.qlen++;
  return NET_XMIT_SUCCESS;
}
skbuff *fifo_dequeue(qdisc *q) {
  skbuff *skb = q->q.head;
  if (!skb) return nullptr;
  q->q.head = skb->next;
  if (!q->q.head) q->q.tail = nullptr;
  skb->next = nullptr;
  q->q.qlen--;
  return skb;
}
void fifo_reset(qdisc *q) {
  while (skbuff *skb = fifo_dequeue(q)) kfree_skb(skb);
}
int fifo_enqueues;
int fifo_enqueue_counted(skbuff *skb, qdisc *q) {
  fifo_enqueues++;
  return fifo_enqueue(skb, q);
}

constinit const qdisc_ops test_fifo_ops = {
    .next = nullptr, .cl_ops = nullptr, .id = "testfifo", .priv_size = 0, .enqueue = fifo_enqueue_counted,
    .dequeue = fifo_dequeue, .peek = nullptr, .drop = nullptr, .init = nullptr, .reset = fifo_reset,
    .destroy = nullptr, .change = nullptr, .attach = nullptr, .dump = nullptr, .dump_stats = nullptr,
    .owner = nullptr,
};

// Puts a FIFO on queue 0 of an up device and activates it.
qdisc *graft_fifo(net_device *dev, u32 flags) {
  rtnl_guard g;
  qdisc *q = qdisc_create_dflt(&dev->_tx[0], &test_fifo_ops, TC_H_ROOT);
  if (!q) return nullptr;
  q->flags |= flags;
  dev_deactivate(dev);
  qdisc *old = dev_graft_qdisc(&dev->_tx[0], q);
  if (old) qdisc_destroy(old);
  qdisc_destroy(dev->qdisc);
  dev->qdisc = q;
  q->refcnt++;
  dev_activate(dev);
  return q;
}

}  // namespace

SELFTEST(netdev_qdisc, noop_noqueue_and_bypass) {
  net_device *dev = up_dev("nq0");
  ASSERT_TRUE(dev);
  skbuff *skb = frame(dev);
  EXPECT_EQ(noop_qdisc.enqueue(skb, &noop_qdisc), NET_XMIT_CN);
  EXPECT_EQ(noop_qdisc.dequeue(&noop_qdisc), (skbuff *)nullptr);
  // A queue-less device gets "noqueue": no enqueue, straight to the driver.
  EXPECT_EQ(dev->_tx[0].qdisc->ops, &noqueue_qdisc_ops);
  EXPECT_EQ(dev->_tx[0].qdisc->enqueue, nullptr);
  EXPECT_EQ(dev->qdisc, dev->_tx[0].qdisc);
  EXPECT_EQ(dev_queue_xmit(frame(dev)), 0);
  EXPECT_EQ(test_priv(dev)->nsent, 1);

  // An empty FIFO that may bypass does not see the buffer.
  qdisc *q = graft_fifo(dev, TCQ_F_CAN_BYPASS);
  ASSERT_TRUE(q);
  fifo_enqueues = 0;
  EXPECT_EQ(dev_queue_xmit(frame(dev)), 0);
  EXPECT_EQ(fifo_enqueues, 0);
  EXPECT_EQ(test_priv(dev)->nsent, 2);
  EXPECT_EQ(q->bstats.packets, 1u);
  q->flags &= ~TCQ_F_CAN_BYPASS;
  EXPECT_EQ(dev_queue_xmit(frame(dev)), 0);
  EXPECT_EQ(fifo_enqueues, 1);
  EXPECT_EQ(test_priv(dev)->nsent, 3);
  down_dev(dev);
}

namespace {
// A device's own transmit header (as a switch's): two bytes pushed, or the
// buffer dropped; records the transmit lock's owner it ran under.
bool mangle_drops;
int mangle_calls, mangle_lock_owner;
skbuff *push_two(net_device *dev, skbuff *skb) {
  mangle_calls++;
  mangle_lock_owner = dev->_tx[0].xmit_lock_owner;
  if (mangle_drops) {
    kfree_skb(skb);
    return nullptr;
  }
  u8 *h = skb_push(skb, 2);
  h[0] = 0x10;
  h[1] = 0x80;
  return skb;
}
}  // namespace

// The header goes on once, under the transmit lock, whether the buffer
// bypasses an empty discipline or leaves from its queue; one the mangler
// drops is counted as sent and reaches no driver.
SELFTEST(netdev_qdisc, device_header_direct_and_queued) {
  net_device *dev = up_dev("mh0");
  ASSERT_TRUE(dev);
  qdisc *q = graft_fifo(dev, TCQ_F_CAN_BYPASS);
  ASSERT_TRUE(q);
  test_netdev_priv *p = test_priv(dev);
  dev->tx_mangle = push_two;
  mangle_drops = false;
  mangle_calls = 0;
  mangle_lock_owner = -1;
  fifo_enqueues = 0;
  struct {
    bool bypass, drops;
    int sent;
  } cases[] = {{true, false, 1}, {false, false, 2}, {true, true, 2}, {false, true, 2}};
  u64 packets = q->bstats.packets;
  for (auto &c : cases) {
    if (c.bypass) q->flags |= TCQ_F_CAN_BYPASS;
    else q->flags &= ~TCQ_F_CAN_BYPASS;
    mangle_drops = c.drops;
    int calls = mangle_calls;
    mangle_lock_owner = -1;
    EXPECT_EQ(dev_queue_xmit(frame(dev)), 0);
    EXPECT_EQ(mangle_calls, calls + 1);
    EXPECT_EQ(mangle_lock_owner, 0);
    EXPECT_EQ(dev->_tx[0].xmit_lock_owner, -1);
    EXPECT_EQ(p->nsent, c.sent);
    EXPECT_EQ(q->q.qlen, 0u);
    if (!c.drops) {
      skbuff *sent = p->sent[c.sent - 1];
      EXPECT_EQ(sent->len, 66u);
      EXPECT_EQ(sent->data[0], 0x10);
      EXPECT_EQ(sent->data[1], 0x80);
      EXPECT_EQ(sent->data[2], 0xab);
    }
  }
  // Only the two queued buffers went through the discipline's queue; the
  // two that bypassed it are in its counts.
  EXPECT_EQ(fifo_enqueues, 2);
  EXPECT_EQ(q->bstats.packets - packets, 2u);
  dev->tx_mangle = nullptr;
  down_dev(dev);
}

SELFTEST(netdev_qdisc, activation_carrier_and_watchdog) {
  // Carrier lost: defaults attached, nothing active, no watchdog.
  net_device *dev = test_netdev_alloc("ca0");
  dev->netdev_ops = &test_netdev_ops_wd;
  ASSERT_TRUE(!register_netdev(dev));
  netif_carrier_off(dev);
  EXPECT_EQ(dev->carrier_changes, 1);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(dev), 0);
    EXPECT_EQ(dev->_tx[0].qdisc, &noop_qdisc);
    EXPECT_TRUE(dev->_tx[0].qdisc_sleeping != &noop_qdisc);
    EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
    // The time-out of 0 becomes five seconds once the watchdog runs.
    netif_carrier_on(dev);
    EXPECT_EQ(dev->carrier_changes, 2);
    EXPECT_TRUE(timer_pending(&dev->watchdog_timer));
    EXPECT_EQ(dev->watchdog_timeo, 500);
    dev_activate(dev);
    EXPECT_EQ(dev->_tx[0].qdisc, dev->_tx[0].qdisc_sleeping);
    // A repeated switch is no change.
    netif_carrier_on(dev);
    EXPECT_EQ(dev->carrier_changes, 2);
  }
  down_dev(dev);

  // No time-out operation: no watchdog at all.
  net_device *plain = up_dev("ca1");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(timer_pending(&plain->watchdog_timer));
  EXPECT_EQ(plain->watchdog_timeo, 0);
  down_dev(plain);
}

SELFTEST(netdev_qdisc, watchdog_reports_stall_once) {
  net_device *dev = up_dev("wd0", true, 1, &test_netdev_ops_wd);
  ASSERT_TRUE(dev);
  dev->watchdog_timeo = 50;
  {
    bh_guard g;
    dev_watchdog_up(dev);
  }
  u64 seq = log_seq_now();
  netif_tx_stop_queue(&dev->_tx[0]);
  dev->_tx[0].trans_start = jiffies;
  msleep(2600);
  EXPECT_TRUE(test_priv(dev)->timeouts >= 2);
  EXPECT_EQ(logged_since(seq, "NETDEV WATCHDOG: wd0 (): transmit queue 0 timed out"), 1);
  netif_tx_wake_queue(&dev->_tx[0]);
  down_dev(dev);
}

SELFTEST(netdev_qdisc, requeue_and_driver_codes) {
  net_device *dev = up_dev("rq0");
  ASSERT_TRUE(dev);
  qdisc *q = graft_fifo(dev, TCQ_F_ONETXQUEUE);
  ASSERT_TRUE(q);
  test_netdev_priv *p = test_priv(dev);
  u64 seq = log_seq_now();

  // Busy: silent, requeued, and the requeued buffer leaves first.
  p->xmit_code = NETDEV_TX_BUSY;
  skbuff *first = frame(dev);
  {
    bh_guard g;
    EXPECT_EQ(dev_queue_xmit(first), 0);
    EXPECT_EQ(q->gso_skb, first);
    EXPECT_EQ(q->qstats.requeues, 1u);
    EXPECT_EQ(dev_queue_xmit(frame(dev)), 0);  // the run stops behind the requeued one
    // While its queue is stopped the requeued buffer waits.
    p->xmit_code = 0;
    netif_tx_stop_queue(&dev->_tx[0]);
    if (qdisc_run_begin(q)) qdisc_run_loop(q);
    EXPECT_EQ(p->nsent, 0);
    clear_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state);
    if (qdisc_run_begin(q)) qdisc_run_loop(q);
  }
  EXPECT_EQ(p->nsent, 2);
  EXPECT_EQ(p->sent[0], first);
  EXPECT_EQ(logged_since(seq, "BUG rq0"), 0);

  // An unknown code: reported and requeued.
  p->xmit_code = 0x17;
  {
    bh_guard g;
    EXPECT_EQ(dev_queue_xmit(frame(dev)), 0);
    EXPECT_TRUE(q->gso_skb != nullptr);
    p->xmit_code = 0;
  }
  EXPECT_EQ(logged_since(seq, "BUG rq0 code 23 qlen 0"), 1);

  // Locked under its own lock: the buffer is freed as a dead loop.
  msleep(5500);  // a fresh rate-limit window
  dev->features |= NETIF_F_LLTX;
  p->xmit_code = NETDEV_TX_LOCKED;
  p->claim_lock = true;
  int before = p->nsent;
  EXPECT_EQ(dev_queue_xmit(frame(dev)), 0);
  EXPECT_EQ(q->gso_skb, (skbuff *)nullptr);
  EXPECT_EQ(logged_since(seq, "Dead loop on netdevice rq0, fix it urgently!"), 1);
  EXPECT_EQ(p->nsent, before);
  dev->_tx[0].xmit_lock_owner = -1;
  p->xmit_code = 0;
  p->claim_lock = false;
  dev->features &= ~NETIF_F_LLTX;
  down_dev(dev);
}

SELFTEST(netdev_qdisc, bulk_limit_and_quota) {
  net_device *dev = up_dev("bk0");
  ASSERT_TRUE(dev);
  qdisc *q = graft_fifo(dev, TCQ_F_ONETXQUEUE);
  ASSERT_TRUE(q);
  test_netdev_priv *p = test_priv(dev);
  // A run yields when a task waits to run: let the work the device's
  // bring-up queued (address configuration) run first.
  msleep(20);
  {
    bh_guard g;
    // Room for 100 bytes: a bulk of two 64-byte buffers, told to the
    // driver through more_to_send.
    dql *d = &dev->_tx[0].dql;
    d->limit = d->queued_total - d->completed_total + 100;
    for (int i = 0; i < 4; i++) fifo_enqueue(frame(dev), q);
    if (qdisc_run_begin(q)) qdisc_run_loop(q);
    EXPECT_EQ(p->nsent, 4);
    static const bool more[4] = {true, false, true, false};
    for (int i = 0; i < 4 && i < p->nsent; i++) EXPECT_EQ((bool)p->sent[i]->more_to_send, more[i]);
    test_netdev_sent_free(dev);

    // One run takes at most dev_weight packets and leaves the rest to the
    // transmit soft interrupt.
    d->limit = 0;
    for (int i = 0; i < 70; i++) fifo_enqueue(frame(dev), q);
    if (qdisc_run_begin(q)) qdisc_run_loop(q);
    EXPECT_EQ(p->nsent, 64);
    EXPECT_TRUE(test_bit(__QDISC_STATE_SCHED, &q->state));
  }
  EXPECT_EQ(q->q.qlen, 0u);
  EXPECT_EQ(p->nsent, 70);
  down_dev(dev);
}

SELFTEST(netdev_qdisc, graft_destroy_and_ratecfg) {
  EXPECT_EQ(noop_qdisc.refcnt, 0);
  qdisc_destroy(&noop_qdisc);
  EXPECT_EQ(noop_qdisc.refcnt, 0);
  net_device *dev = up_dev("gr0");
  ASSERT_TRUE(dev);
  qdisc *q = qdisc_create_dflt(&dev->_tx[0], &test_fifo_ops, TC_H_ROOT);
  ASSERT_TRUE(q);
  EXPECT_EQ((uintptr_t)q % 64, 0u);
  q->refcnt = 2;
  qdisc_destroy(q);
  EXPECT_EQ(q->refcnt, 1);
  qdisc_destroy(q);
  psched_ratecfg r;
  tc_ratespec rates = {};
  psched_ratecfg_precompute(&r, &rates, 0);
  EXPECT_EQ(r.mult, 1u);
  EXPECT_EQ(r.shift, 0);
  rates.rate = 125000;  // 1 Mbit/s: 8000 ns a byte
  psched_ratecfg_precompute(&r, &rates, 0);
  EXPECT_EQ((u32)(((u64)1 * r.mult) >> r.shift), 8000u);
  down_dev(dev);
}

SELFTEST(netdev_xmit, offload_mark_and_down_device) {
  net_device *dev = up_dev("xm0");
  ASSERT_TRUE(dev);
  dev->offload_fwd_mark = 7;
  skbuff *skb = frame(dev);
  skb->offload_mark = 7;
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  EXPECT_EQ(test_priv(dev)->nsent, 0);
  // Down while its queue still has no qdisc of its own: dropped and counted.
  dev->flags &= ~IFF_UP;
  EXPECT_EQ(dev_queue_xmit(frame(dev)), -ENETDOWN);
  EXPECT_EQ(dev->tx_dropped, 1);
  dev->flags |= IFF_UP;
  // Closed: its queues are on noop, which drops with congestion.
  {
    rtnl_guard g;
    EXPECT_EQ(dev_close(dev), 0);
  }
  EXPECT_EQ(dev_queue_xmit(frame(dev)), NET_XMIT_CN);
  EXPECT_EQ(test_priv(dev)->nsent, 0);
  down_dev(dev);
}

SELFTEST(netdev_xmit, dead_loops_and_stopped_virtual_device) {
  net_device *chain[12];
  for (int i = 0; i < 12; i++) {
    chain[i] = up_dev("ch%d");
    ASSERT_TRUE(chain[i]);
  }
  for (int i = 0; i < 11; i++) test_priv(chain[i])->forward_to = chain[i + 1];
  msleep(5500);
  u64 seq = log_seq_now();
  EXPECT_EQ(dev_queue_xmit(frame(chain[0])), -ENETDOWN);
  for (int i = 0; i < 11; i++) EXPECT_EQ(test_priv(chain[i])->forwarded, 1);
  EXPECT_EQ(test_priv(chain[11])->nsent, 0);
  EXPECT_EQ(chain[11]->tx_dropped, 1);
  char msg[64];
  snprintf(msg, sizeof(msg), "Dead loop on virtual device %s, fix it urgently!", chain[11]->name);
  EXPECT_EQ(logged_since(seq, msg), 1);
  // Ten nested transmits pass: eleven devices keep the buffer.
  test_priv(chain[10])->forward_to = nullptr;
  EXPECT_EQ(dev_queue_xmit(frame(chain[0])), 0);
  EXPECT_EQ(test_priv(chain[10])->nsent, 1);
  for (int i = 0; i < 12; i++) down_dev(chain[i]);

  msleep(5500);
  net_device *self = up_dev("self0");
  ASSERT_TRUE(self);
  test_priv(self)->forward_to = self;
  EXPECT_EQ(dev_queue_xmit(frame(self)), -ENETDOWN);
  EXPECT_EQ(test_priv(self)->forwarded, 1);
  EXPECT_EQ(logged_since(seq, "Dead loop on virtual device self0, fix it urgently!"), 1);
  test_priv(self)->forward_to = nullptr;
  netif_tx_stop_queue(&self->_tx[0]);
  EXPECT_EQ(dev_queue_xmit(frame(self)), -ENETDOWN);
  EXPECT_EQ(logged_since(seq, "Virtual device self0 asks to queue packet!"), 1);
  EXPECT_EQ(self->tx_dropped, 2);
  down_dev(self);
}

SELFTEST(netdev_xmit, queue_choice_and_counts) {
  net_device *dev = up_dev("mq0", true, 2, &test_netdev_ops_wd);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->_tx[1].qdisc->ops, &noqueue_qdisc_ops);
  test_priv(dev)->select_queue = 3;
  u64 seq = log_seq_now();
  skbuff *skb = frame(dev);
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  EXPECT_EQ(logged_since(seq, "mq0 selects TX queue 3, but real number of TX queues is 2"), 1);
  EXPECT_EQ(test_priv(dev)->sent[0]->queue_index, 0);
  test_priv(dev)->select_queue = -1;
  skb = frame(dev);
  skb->queue_index = 4;  // recorded on receive as queue 3: 3 mod 2
  EXPECT_EQ(__skb_tx_hash(dev, skb, 2), 1);
  kfree_skb(skb);
  {
    rtnl_guard g;
    EXPECT_EQ(netif_set_real_num_tx_queues(dev, 0), -EINVAL);
    EXPECT_EQ(netif_set_real_num_tx_queues(dev, 3), -EINVAL);
    dev->num_tc = 2;
    dev->tc_to_txq[0] = {1, 0};
    dev->tc_to_txq[1] = {1, 1};
    dev->prio_tc_map[5] = 1;
    EXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
    EXPECT_EQ(logged_since(seq, "Priority 5 to tc mapping 1 is no longer valid. Setting map to 0"), 1);
    EXPECT_EQ(dev->prio_tc_map[5], 0);
    dev->tc_to_txq[0] = {2, 0};
    EXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
    EXPECT_EQ(logged_since(seq, "invalidating tc mappings. Priority traffic classification disabled!"), 1);
    EXPECT_EQ(dev->num_tc, 0);
    EXPECT_EQ(netif_set_real_num_rx_queues(dev, 2), -EINVAL);
  }
  EXPECT_EQ(netif_get_num_default_rss_queues(), 1);
  down_dev(dev);
}

namespace {
skbuff *tap_seen[2];
int tap_class[2];
int tap_users[2];
int tap_fn(skbuff *skb, net_device *, packet_handler *pt, net_device *) {
  int i = pt->af_packet_priv == (void *)1 ? 1 : 0;
  tap_seen[i] = skb;
  tap_class[i] = skb->packet_class;
  tap_users[i] = skb->users;
  kfree_skb(skb);
  return 0;
}
}  // namespace

SELFTEST(netdev_xmit, taps_share_one_clone) {
  net_device *dev = up_dev("tp0");
  ASSERT_TRUE(dev);
  packet_handler a = {}, b = {};
  a.type = b.type = cpu_to_be16(ETH_P_ALL);
  a.func = b.func = tap_fn;
  b.af_packet_priv = (void *)1;
  b.dev = dev;
  dev_add_pack(&a);
  dev_add_pack(&b);
  skbuff *skb = frame(dev);
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  EXPECT_TRUE(tap_seen[0] != nullptr);
  EXPECT_EQ(tap_seen[0], tap_seen[1]);
  EXPECT_TRUE(tap_seen[0] != test_priv(dev)->sent[0]);
  EXPECT_EQ(tap_class[0], PACKET_OUTGOING);
  EXPECT_EQ(tap_users[0], 2);  // the earlier tap holds an extra reference
  EXPECT_EQ(tap_users[1], 1);

  // A network header outside the data is reported and reset.
  msleep(5500);
  u64 seq = log_seq_now();
  skb = frame(dev);
  skb->network_header = (u16)(skb->data - skb->head - 8);
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  EXPECT_EQ(logged_since(seq, "protocol 0800 is buggy, dev tp0"), 1);
  dev_remove_pack(&a);
  dev_remove_pack(&b);
  seq = log_seq_now();
  dev_remove_pack(&a);
  EXPECT_EQ(logged_since(seq, "dev_remove_pack: "), 1);
  down_dev(dev);
}

SELFTEST(netdev_xmit, free_from_interrupt_context_and_detach) {
  net_device *dev = up_dev("fr0", true, 1, &test_netdev_ops_wd);
  ASSERT_TRUE(dev);
  skbuff *skb = frame(dev);
  {
    bh_guard g;
    __dev_kfree_skb_irq(skb, 0);
    EXPECT_EQ(softnet.completion_queue, skb);
  }
  EXPECT_EQ(softnet.completion_queue, (skbuff *)nullptr);
  netif_device_detach(dev);
  EXPECT_TRUE(netif_xmit_stopped(&dev->_tx[0]));
  EXPECT_FALSE(netif_device_present(dev));
  {
    bh_guard g;
    if (del_timer(&dev->watchdog_timer)) dev_put(dev);
    dev->watchdog_timeo = 0;
  }
  netif_device_attach(dev);
  EXPECT_FALSE(netif_xmit_stopped(&dev->_tx[0]));
  EXPECT_EQ(dev->watchdog_timeo, 500);
  EXPECT_TRUE(timer_pending(&dev->watchdog_timer));
  down_dev(dev);
}

namespace {
int stacked_iflink(const net_device *dev) { return dev->ifindex + 1000; }
net_device_ops stacked_ops;

bool linkwatch_idle(net_device *dev) { return !test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state); }
unsigned long wait_linkwatch(net_device *dev) {
  unsigned long start = jiffies;
  for (int i = 0; i < 300 && !linkwatch_idle(dev); i++) msleep(10);
  return jiffies - start;
}
}  // namespace

SELFTEST(netdev_linkwatch, flaps_coalesce_to_one_run) {
  net_device *dev = up_dev("lw0");
  ASSERT_TRUE(dev);
  // An event handled now holds the next ordinary run off for a second.
  netif_carrier_off(dev);
  netif_carrier_on(dev);
  wait_linkwatch(dev);
  ASSERT_TRUE(linkwatch_idle(dev));
  msleep(300);
  event_log log;
  event_log_init(&log, dev);
  ASSERT_TRUE(!event_log_attach(&log));
  unsigned long start = jiffies;
  netif_carrier_off(dev);
  msleep(50);
  netif_carrier_on(dev);
  msleep(50);
  netif_carrier_off(dev);
  msleep(50);
  netif_carrier_on(dev);
  wait_linkwatch(dev);
  unsigned long took = jiffies - start;
  EXPECT_TRUE(took >= 60 && took <= 80);
  EXPECT_TRUE(EVENTS(&log, NETDEV_CHANGE));
  EXPECT_EQ(dev->operstate, 6);
  EXPECT_EQ(dev->carrier_changes, 6);
  EXPECT_EQ(dev->_tx[0].qdisc, dev->_tx[0].qdisc_sleeping);
  event_log_detach(&log);
  down_dev(dev);
}

SELFTEST(netdev_linkwatch, states_urgency_and_forget) {
  stacked_ops = test_netdev_ops;
  stacked_ops.ndo_get_iflink = stacked_iflink;
  net_device *st = up_dev("sk0", true, 1, &stacked_ops);
  net_device *pl = up_dev("pl0");
  ASSERT_TRUE(st && pl);
  // A stacked device is handled at once, and without carrier its lower layer is down.
  msleep(1100);
  netif_carrier_off(pl);  // an ordinary event: holds the next ordinary run off
  netif_carrier_off(st);
  EXPECT_TRUE(wait_linkwatch(st) <= 5);
  EXPECT_EQ(st->operstate, 3);
  wait_linkwatch(pl);
  EXPECT_EQ(pl->operstate, 2);

  // Dormant mode with carrier: dormant, not up; the dormant bit alike.
  pl->link_mode = 1;
  netif_carrier_on(pl);
  wait_linkwatch(pl);
  EXPECT_EQ(pl->operstate, 5);
  pl->link_mode = 0;
  set_bit(__LINK_STATE_DORMANT, &pl->state);
  linkwatch_fire_event(pl);
  wait_linkwatch(pl);
  EXPECT_EQ(pl->operstate, 5);
  clear_bit(__LINK_STATE_DORMANT, &pl->state);
  linkwatch_fire_event(pl);
  wait_linkwatch(pl);
  EXPECT_EQ(pl->operstate, 6);

  // Unregistering with an event pending processes it and drops its reference.
  netif_carrier_off(pl);
  EXPECT_FALSE(linkwatch_idle(pl));
  unregister_netdev(pl);
  EXPECT_TRUE(linkwatch_idle(pl));
  EXPECT_EQ(pl->operstate, 2);
  free_netdev(pl);
  down_dev(st);
}
