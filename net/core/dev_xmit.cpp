// The transmit path: queue choice, the qdisc or direct hand-off, the taps'
// copy, the transmit soft interrupt, queue control and freeing buffers from
// any context.
#include <veska/bottom_half.h>
#include <veska/dev_offload.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/flow_dissector.h>
#include <veska/inet.h>
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/pkt_sched.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

softnet_data softnet;
int dev_weight = 64, netdev_budget = 300, netdev_max_backlog = 1000, netdev_tstamp_prequeue = 1;
int timestamp_users;
// Depth of nested transmits through queue-less devices.
static int xmit_recursion;
constexpr int XMIT_RECURSION_LIMIT = 10;

bool dev_xmit_nested() { return xmit_recursion > 0; }

void __netif_schedule(qdisc *q) {
  if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state)) return;
  irq_save_guard g;
  q->next_sched = nullptr;
  *softnet.output_queue_tailp = q;
  softnet.output_queue_tailp = &q->next_sched;
  softirq_raise_irqoff(NET_TX_SOFTIRQ);
}

void netif_schedule_queue(netdev_tx_queue *txq) {
  if (!netif_xmit_stopped(txq)) __netif_schedule(txq->qdisc);
}

void netif_tx_wake_queue(netdev_tx_queue *txq) {
  // A running queue needs no atomic clear to stay running.
  if (test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state) && test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state))
    __netif_schedule(txq->qdisc);
}

void netdev_tx_bytes_stop(netdev_tx_queue *q) {
  set_bit(__QUEUE_STATE_STACK_XOFF, &q->state);
  // A completion between the reading and the stop found no stop to undo:
  // a second reading that shows room undoes it here.
  __sync_synchronize();
  if (dql_avail(&q->dql) >= 0) clear_bit(__QUEUE_STATE_STACK_XOFF, &q->state);
}

void netdev_tx_bytes_restart(netdev_tx_queue *q) {
  __sync_synchronize();
  if (dql_avail(&q->dql) < 0) return;
  if (test_and_clear_bit(__QUEUE_STATE_STACK_XOFF, &q->state)) netif_schedule_queue(q);
}

void netif_wake_subqueue(net_device *dev, u16 queue_index) { netif_tx_wake_queue(netdev_get_tx_queue(dev, queue_index)); }

void netif_tx_stop_all_queues(net_device *dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) netif_tx_stop_queue(&dev->_tx[i]);
}

void netif_device_detach(net_device *dev) {
  if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device *dev) {
  if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) netif_tx_wake_queue(&dev->_tx[i]);
    dev_watchdog_up(dev);
  }
}

void __dev_kfree_skb_irq(skbuff *skb, int reason) {
  if (!skb) return;
  if (__atomic_sub_fetch(&skb->users, 1, __ATOMIC_ACQ_REL) != 0) return;
  *(int *)skb->control_block = reason;
  irq_save_guard g;
  skb->next = softnet.completion_queue;
  softnet.completion_queue = skb;
  softirq_raise_irqoff(NET_TX_SOFTIRQ);
}

void __dev_kfree_skb_any(skbuff *skb, int reason) {
  if (in_irq() || irqs_disabled()) __dev_kfree_skb_irq(skb, reason);
  else consume_skb(skb);
}

// The output queue, taken whole and left empty; null when it was empty.
static __always_inline qdisc *netdev_tx_take_output() {
  if (!softnet.output_queue) return nullptr;
  irq_save_guard g;
  qdisc *head = softnet.output_queue;
  softnet.output_queue = nullptr;
  softnet.output_queue_tailp = &softnet.output_queue;
  return head;
}

// Each qdisc taken from the output queue, run in turn.
static void netdev_tx_run_list(qdisc *head) {
  while (head) {
    qdisc *q = head;
    head = head->next_sched;
    clear_bit(__QDISC_STATE_SCHED, &q->state);
    if (qdisc_run_begin(q)) qdisc_run_loop(q);
  }
}

// Buffers freed in interrupt context first, then the output queue.
static noinline void netdev_tx_softirq_general() {
  if (softnet.completion_queue) {
    skbuff *clist;
    {
      irq_save_guard g;
      clist = softnet.completion_queue;
      softnet.completion_queue = nullptr;
    }
    while (clist) {
      skbuff *skb = clist;
      clist = clist->next;
      WARN_ON(__atomic_load_n(&skb->users, __ATOMIC_RELAXED));
      __kfree_skb(skb);
    }
  }
  netdev_tx_run_list(netdev_tx_take_output());
}

// With nothing to free and one qdisc scheduled, as a rule, the soft
// interrupt ends in that qdisc's run, and needs no frame of its own.
void netdev_tx_softirq() {
  if (softnet.completion_queue) [[unlikely]] [[clang::musttail]] return netdev_tx_softirq_general();
  qdisc *q = netdev_tx_take_output();
  if (!q) return;
  if (q->next_sched) [[unlikely]] return netdev_tx_run_list(q);
  clear_bit(__QDISC_STATE_SCHED, &q->state);
  if (qdisc_run_begin(q)) qdisc_run_loop(q);
}

int netif_set_real_num_tx_queues(net_device *dev, unsigned txq) {
  if (txq < 1 || txq > dev->num_tx_queues) return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
    ASSERT_RTNL();
    int rc = netif_sysfs_tx_queues_update(dev, dev->real_num_tx_queues, txq);
    if (rc) return rc;
    if (dev->num_tc) {
      if (dev->tc_to_txq[0].offset + dev->tc_to_txq[0].count > txq) {
        pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification "
                "disabled!\n");
        dev->num_tc = 0;
      } else {
        for (int i = 1; i < 16; i++) {
          int q = dev->prio_tc_map[i];
          if (dev->tc_to_txq[q].offset + dev->tc_to_txq[q].count > txq) {
            pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting "
                    "map to 0\n",
                    i, q);
            if (dev->num_tc) dev->prio_tc_map[i] = 0;
          }
        }
      }
    }
    if (txq < dev->real_num_tx_queues) {
      bh_guard g;
      for (unsigned i = txq; i < dev->real_num_tx_queues; i++) qdisc_reset(dev->_tx[i].qdisc);
    }
  }
  dev->real_num_tx_queues = txq;
  return 0;
}

int netif_set_real_num_rx_queues(net_device *dev, unsigned rxq) {
  if (rxq < 1 || rxq > dev->num_rx_queues) return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED) {
    ASSERT_RTNL();
    int rc = netif_sysfs_rx_queues_update(dev, dev->real_num_rx_queues, rxq);
    if (rc) return rc;
  }
  dev->real_num_rx_queues = rxq;
  return 0;
}

int netif_get_num_default_rss_queues() { return 1; }

u16 __skb_tx_hash(const net_device *dev, skbuff *skb, unsigned num_tx_queues) {
  if (skb->queue_index) {
    unsigned h = skb->queue_index - 1u;
    while (h >= num_tx_queues) h -= num_tx_queues;
    return (u16)h;
  }
  u16 qoffset = 0, qcount = (u16)num_tx_queues;
  if (dev->num_tc) {
    u8 tc = dev->prio_tc_map[skb->priority & 15];
    qoffset = dev->tc_to_txq[tc].offset;
    qcount = dev->tc_to_txq[tc].count;
  }
  if (!skb->l4_hash && !skb->sw_hash) __skb_get_hash(skb);
  return (u16)(qoffset + (u16)(((u64)skb->hash * qcount) >> 32));
}

static u16 netdev_default_tx_queue(net_device *dev, skbuff *skb) {
  // Sockets remember no queue yet: every buffer takes its flow's queue.
  return __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
}

static noinline netdev_tx_queue *netdev_select_tx_queue_of(net_device *dev, skbuff *skb, void *accel_priv) {
  int index = 0;
  {
    const net_device_ops *ops = dev->netdev_ops;
    index = ops->ndo_select_queue ? ops->ndo_select_queue(dev, skb, accel_priv, netdev_default_tx_queue)
                                  : netdev_default_tx_queue(dev, skb);
    if (!accel_priv && (unsigned)index >= dev->real_num_tx_queues) {
      if (net_ratelimit())
        pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
                dev->real_num_tx_queues);
      index = 0;
    }
  }
  skb->queue_index = (u16)index;
  return netdev_get_tx_queue(dev, index);
}

// A device with one queue, as a rule: its first, without a choice.
static __always_inline netdev_tx_queue *netdev_select_tx_queue(net_device *dev, skbuff *skb, void *accel_priv) {
  if (dev->real_num_tx_queues != 1) [[unlikely]] return netdev_select_tx_queue_of(dev, skb, accel_priv);
  skb->queue_index = 0;
  return netdev_get_tx_queue(dev, 0);
}

static bool tap_skips(const packet_handler *pt, const skbuff *skb) {
  if (!pt->af_packet_priv || !skb->sk) return false;
  if (pt->id_match) return pt->id_match(const_cast<packet_handler *>(pt), skb->sk);
  return pt->af_packet_priv == skb->sk;
}

// The taps see one clone, marked outgoing.
static noinline void dev_queue_xmit_taps(skbuff *skb, net_device *dev) {
  packet_handler *pt_prev = nullptr;
  skbuff *skb2 = nullptr;
  list_head *lists[2] = {&ptype_all, &dev->ptype_all};
  for (list_head *head : lists) {
    packet_handler *pt;
    list_for_each_entry (pt, head, list) {
      if (tap_skips(pt, skb)) continue;
      if (pt_prev) {
        __atomic_add_fetch(&skb2->users, 1, __ATOMIC_RELAXED);
        pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
        pt_prev = pt;
        continue;
      }
      skb2 = skb_clone(skb, GFP_ATOMIC);
      if (!skb2) goto out;
      skb2->timestamp = timestamp_users > 0 ? ktime_get_real() : 0;
      skb2->mac_header = (u16)(skb2->data - skb2->head);
      u8 *nh = skb2->head + skb2->network_header;
      if (nh < skb2->data || nh > skb2->tail) {
        if (net_ratelimit())
          pr_crit("protocol %04x is buggy, dev %s\n", be16_to_cpu(skb2->protocol), dev->name);
        skb2->network_header = skb2->mac_header;
      }
      skb2->transport_header = skb2->network_header;
      skb2->packet_class = PACKET_OUTGOING;
      pt_prev = pt;
    }
  }
out:
  if (pt_prev) pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
}

static noinline skbuff *xmit_list_each(skbuff *first, net_device *dev, netdev_tx_queue *txq, int *ret) {
  skbuff *skb = first;
  int rc = NETDEV_TX_OK;
  while (skb) {
    skbuff *next = skb->next;
    skb->next = nullptr;
    if (!list_empty(&ptype_all) || !list_empty(&dev->ptype_all)) dev_queue_xmit_taps(skb, dev);
    if (dev->tx_mangle) {
      skb = dev->tx_mangle(dev, skb);
      if (!skb) {
        rc = NETDEV_TX_OK;
        skb = next;
        continue;
      }
    }
    skb->more_to_send = next != nullptr;
    rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1) txq->trans_start = jiffies;
    if (!dev_xmit_complete(rc)) {
      skb->next = next;
      *ret = rc;
      return skb;
    }
    skb = next;
    if (netif_xmit_stopped(txq) && skb) {
      rc = NETDEV_TX_BUSY;
      break;
    }
  }
  *ret = rc;
  return skb;
}

// One buffer and no tap.
static inline __attribute__((always_inline)) bool netdev_xmit_untapped(const skbuff *skb, const net_device *dev) {
  return !skb->next && list_empty(&ptype_all) && list_empty(&dev->ptype_all);
}

// One buffer, no tap, no mangling: the driver's transmit alone.
static inline __attribute__((always_inline)) bool netdev_xmit_alone(const skbuff *skb, const net_device *dev) {
  return netdev_xmit_untapped(skb, dev) && !dev->tx_mangle;
}

static inline __attribute__((always_inline)) int netdev_xmit_one(skbuff *skb, net_device *dev, netdev_tx_queue *txq) {
  skb->more_to_send = false;
  int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
  if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1) txq->trans_start = jiffies;
  return rc;
}

skbuff *netdev_xmit_list(skbuff *first, net_device *dev, netdev_tx_queue *txq, int *ret) {
  if (first && netdev_xmit_alone(first, dev)) {
    int rc = netdev_xmit_one(first, dev, txq);
    *ret = rc;
    return dev_xmit_complete(rc) ? nullptr : first;
  }
  return xmit_list_each(first, dev, txq, ret);
}

static u32 qdisc_pkt_len_of(const skbuff *skb) {
  u32 len = skb->len;
  const skb_shared_block *shinfo = skb_shinfo(skb);
  if (shinfo->gso_size) {
    u32 hdr_len = skb->transport_header - skb->mac_header;
    if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
      hdr_len += 4 * (skb->head[skb->transport_header + 12] >> 4);
    else
      hdr_len += 8;
    u32 segs = shinfo->gso_segs;
    if (shinfo->gso_type & SKB_GSO_DODGY) segs = (skb->len - hdr_len + shinfo->gso_size - 1) / shinfo->gso_size;
    if (segs > 1) len += (segs - 1) * hdr_len;
  }
  return len;
}

static int dev_xmit_via_qdisc(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq) {
  qdisc_skb_cb_of(skb)->pkt_len = qdisc_pkt_len_of(skb);
  if (q->stab) __qdisc_calculate_pkt_len(skb, q->stab);
  if (test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
    kfree_skb(skb);
    return NET_XMIT_DROP;
  }
  if ((q->flags & TCQ_F_CAN_BYPASS) && !q->q.qlen && qdisc_run_begin(q)) {
    q->bstats.bytes += qdisc_skb_cb_of(skb)->pkt_len;
    q->bstats.packets += skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    int more;
    if (!qdisc_xmit_plain(skb, q, dev, txq, true, &more)) more = qdisc_xmit_direct(skb, q, dev, txq, true);
    if (more) qdisc_run_loop(q);
    else qdisc_run_end(q);
    return NET_XMIT_SUCCESS;
  }
  int rc = q->enqueue(skb, q) & NET_XMIT_MASK;
  // Behind a stopped queue (a burst that passed the byte limit) the run
  // would only take and drop the run bit.
  if (!qdisc_run_stops_at_once(q) && qdisc_run_begin(q)) qdisc_run_loop(q);
  return rc;
}

static __always_inline int dev_xmit_without_queue(skbuff *skb, net_device *dev, netdev_tx_queue *txq);

// Built into both entries at the end: a transmit is one call.
static inline __attribute__((always_inline)) int dev_queue_xmit_core(skbuff *skb, void *accel_priv) {
  net_device *dev = skb->dev;
  skb->mac_header = (u16)(skb->data - skb->head);
  if (skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP)
    __skb_tstamp_tx(skb, nullptr, skb->sk, 1);

  bh_guard g;
  if (dev->priv_flags & IFF_XMIT_DST_RELEASE) {
    skb_dst_drop(skb);
  } else if (skb->route_ref & 1) {
    // Only a route not yet counted needs the call.
    skb_dst_force(skb);
  }
  if (skb->offload_mark && skb->offload_mark == dev->offload_fwd_mark) {
    // The switch chip already forwarded this frame.
    consume_skb(skb);
    return 0;
  }
  netdev_tx_queue *txq = netdev_select_tx_queue(dev, skb, accel_priv);
  qdisc *q = txq->qdisc;
  skb->tc_verdict = (u16)((skb->tc_verdict & ~0x3000) | (2 << 12));
  if (q->enqueue) return dev_xmit_via_qdisc(skb, q, dev, txq);
  return dev_xmit_without_queue(skb, dev, txq);
}

// A refusal of a device without a queue: the whole list freed and counted.
static noinline int dev_xmit_without_queue_drop(skbuff *skb, net_device *dev, int rc) {
  __atomic_add_fetch(&dev->tx_dropped, 1, __ATOMIC_RELAXED);
  kfree_skb_list(skb);
  return rc;
}

// A device without a queue (a virtual one, as a rule): straight to its
// transmit under the queue's lock, or dropped.
static noinline int dev_xmit_without_queue_general(skbuff *skb, net_device *dev, netdev_tx_queue *txq) {
  if (!(dev->flags & IFF_UP)) return dev_xmit_without_queue_drop(skb, dev, -ENETDOWN);
  if (txq->xmit_lock_owner == 0 || xmit_recursion > XMIT_RECURSION_LIMIT) [[unlikely]] {
    if (net_ratelimit()) pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
    return dev_xmit_without_queue_drop(skb, dev, -ENETDOWN);
  }
  if (!skb->next && netdev_xmit_needs_fitting(skb)) {
    skb = netdev_validate_xmit(skb, dev);
    if (!skb) return dev_xmit_without_queue_drop(nullptr, dev, -ENOMEM);
  }
  bool lockless = dev->features & NETIF_F_LLTX;
  if (!lockless) txq->xmit_lock_owner = 0;
  if (!netif_xmit_stopped(txq)) [[likely]] {
    int rc;
    xmit_recursion++;
    skb = netdev_xmit_list(skb, dev, txq, &rc);
    xmit_recursion--;
    if (dev_xmit_complete(rc)) [[likely]] {
      if (!lockless) txq->xmit_lock_owner = -1;
      return rc;
    }
  }
  if (!lockless) txq->xmit_lock_owner = -1;
  if (net_ratelimit()) pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
  return dev_xmit_without_queue_drop(skb, dev, -ENETDOWN);
}

[[gnu::cold]] noinline static int dev_xmit_without_queue_refused(skbuff *skb, net_device *dev) {
  if (net_ratelimit()) pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
  return dev_xmit_without_queue_drop(skb, dev, -ENETDOWN);
}

// Built into the transmit core: one plain buffer (nothing to fit, no tap,
// no mangling) for a running device's running queue, which is what a
// virtual device is handed as a rule, goes to the driver in this frame;
// anything else takes the general path above, which finds the same
// answers to the tests made here before it goes on.
static __always_inline int dev_xmit_without_queue(skbuff *skb, net_device *dev, netdev_tx_queue *txq) {
  if (!(dev->flags & IFF_UP) || txq->xmit_lock_owner == 0 || xmit_recursion > XMIT_RECURSION_LIMIT ||
      !netdev_xmit_alone(skb, dev) || netdev_xmit_needs_fitting(skb) || netif_xmit_stopped(txq)) [[unlikely]]
    return dev_xmit_without_queue_general(skb, dev, txq);
  bool lockless = dev->features & NETIF_F_LLTX;
  if (!lockless) txq->xmit_lock_owner = 0;
  xmit_recursion++;
  skb->more_to_send = false;
  int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
  xmit_recursion--;
  // The lock's owner was free at the test above and is this processor while
  // the driver runs when the device takes the lock: the owner's test after
  // a sent buffer is the device's flag.
  if (!lockless) {
    if (rc == NETDEV_TX_OK) txq->trans_start = jiffies;
    txq->xmit_lock_owner = -1;
  }
  if (!dev_xmit_complete(rc)) [[unlikely]] return dev_xmit_without_queue_refused(skb, dev);
  return rc;
}

int dev_queue_xmit(skbuff *skb) { return dev_queue_xmit_core(skb, nullptr); }
int dev_queue_xmit_accel(skbuff *skb, void *accel_priv) { return dev_queue_xmit_core(skb, accel_priv); }

int dev_fill_metadata_dst(net_device *dev, skbuff *skb) {
  if (!dev->netdev_ops || !dev->netdev_ops->ndo_fill_metadata_dst) return -EINVAL;
  dst_entry *dst = skb_dst(skb);
  if (!dst || !(dst->flags & DST_METADATA)) return -ENOMEM;
  auto *md = (metadata_dst *)dst;
  ip_tunnel_info *info = &md->tun_info;
  // The driver fills the information in place: a private copy keeps the
  // shared entry (and whoever else holds it) untouched.
  metadata_dst *copy = metadata_dst_alloc(info->options_len, GFP_ATOMIC);
  if (!copy) return -ENOMEM;
  memcpy(&copy->tun_info, info, sizeof(*info) + info->options_len);
  skb_dst_drop(skb);
  skb_dst_set(skb, &copy->dst);
  if (!(copy->tun_info.mode & IP_TUNNEL_INFO_TX)) return -EINVAL;
  return dev->netdev_ops->ndo_fill_metadata_dst(dev, skb);
}
