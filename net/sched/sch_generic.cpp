// The qdisc core: the built-in "noop" and "noqueue" disciplines, creation
// and destruction, the run loop that feeds the driver, activation of a
// device's queues, the transmit watchdog and the carrier switches.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/if_vlan.h>
#include <veska/div64.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/percpu.h>
#include <veska/pkt_sched.h>
#include <veska/printk.h>
#include <veska/sch_generic.h>
#include <veska/sch_fifo.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timer.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/sched/sch_generic"


static int noop_enqueue(skbuff *skb, qdisc *) {
  kfree_skb(skb);
  return NET_XMIT_CN;
}
static skbuff *noop_dequeue(qdisc *) { return nullptr; }

constinit const qdisc_ops noop_qdisc_ops = {
    .next = nullptr, .cl_ops = nullptr, .id = "noop", .priv_size = 0, .enqueue = noop_enqueue,
    .dequeue = noop_dequeue, .peek = noop_dequeue, .drop = nullptr, .init = nullptr, .reset = nullptr,
    .destroy = nullptr, .change = nullptr, .attach = nullptr, .dump = nullptr, .dump_stats = nullptr,
    .owner = nullptr,
};

static int noqueue_init(qdisc *q, netlink_attr *) {
  // No enqueue: the transmit path hands buffers straight to the driver.
  q->enqueue = nullptr;
  return 0;
}

constinit qdisc_ops noqueue_qdisc_ops = {
    .next = nullptr, .cl_ops = nullptr, .id = "noqueue", .priv_size = 0, .enqueue = noop_enqueue,
    .dequeue = noop_dequeue, .peek = noop_dequeue, .drop = nullptr, .init = noqueue_init, .reset = nullptr,
    .destroy = nullptr, .change = nullptr, .attach = nullptr, .dump = nullptr, .dump_stats = nullptr,
    .owner = nullptr,
};

static netdev_tx_queue noop_netdev_queue = {
    .dev = nullptr, .qdisc = &noop_qdisc, .qdisc_sleeping = &noop_qdisc, .xmit_lock_owner = -1,
    .trans_start = 0, .trans_timeout = 0, .state = 0, .dql = {},
};
qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .limit = 0,
    .ops = &noop_qdisc_ops,
    .stab = nullptr,
    .list = LIST_HEAD_INIT(noop_qdisc.list),
    .handle = 0,
    .parent = 0,
    .reshape_fail = nullptr,
    .u32_node = nullptr,
    .__parent = nullptr,
    .dev_queue = &noop_netdev_queue,
    .rate_est = {},
    .cpu_bstats = nullptr,
    .cpu_qstats = nullptr,
    .next_sched = nullptr,
    .gso_skb = nullptr,
    .state = 0,
    .q = {},
    .bstats = {},
    .running = 0,
    .qstats = {},
    .rcu = {},
    .padded = 0,
    .refcnt = 0,
};


qdisc *qdisc_alloc(netdev_tx_queue *dev_queue, const qdisc_ops *ops) {
  size_t size = ((sizeof(qdisc) + 63) & ~63u) + ops->priv_size;
  char *p = (char *)kzalloc(size, GFP_KERNEL);
  if (!p) return (qdisc *)ERR_PTR(-ENOBUFS);
  qdisc *q = (qdisc *)p;
  if ((uintptr_t)p & 63) {
    kfree(p);
    p = (char *)kzalloc(size + 63, GFP_KERNEL);
    if (!p) return (qdisc *)ERR_PTR(-ENOBUFS);
    q = (qdisc *)(((uintptr_t)p + 63) & ~(uintptr_t)63);
    q->padded = (int)((char *)q - p);
  }
  INIT_LIST_HEAD(&q->list);
  q->ops = ops;
  q->enqueue = ops->enqueue;
  q->dequeue = ops->dequeue;
  q->dev_queue = dev_queue;
  dev_hold(dev_queue->dev);
  q->refcnt = 1;
  return q;
}

qdisc *qdisc_create_dflt(netdev_tx_queue *dev_queue, const qdisc_ops *ops, u32 parentid) {
  if (!ops) return nullptr;
  qdisc *q = qdisc_alloc(dev_queue, ops);
  if (IS_ERR(q)) return nullptr;
  q->parent = parentid;
  if (!ops->init || ops->init(q, nullptr) == 0) return q;
  qdisc_destroy(q);
  return nullptr;
}

void qdisc_reset(qdisc *q) {
  if (q->ops->reset) q->ops->reset(q);
  if (q->gso_skb) {
    kfree_skb_list(q->gso_skb);
    q->gso_skb = nullptr;
    q->q.qlen = 0;
  }
}

static void qdisc_free_deferred(deferred_callback *head) {
  qdisc *q = container_of(head, qdisc, rcu);
  kfree((char *)q - q->padded);
}

void qdisc_destroy(qdisc *q) {
  if (q->flags & TCQ_F_BUILTIN) return;
  if (--q->refcnt) return;
  list_del_init(&q->list);
  // The size table and the estimator watch this record: both go with it.
  qdisc_put_stab(q->stab);
  q->stab = nullptr;
  gen_kill_estimator(&q->bstats, &q->rate_est);
  if (q->cpu_bstats) free_percpu(q->cpu_bstats);
  if (q->cpu_qstats) free_percpu(q->cpu_qstats);
  if (q->ops->reset) q->ops->reset(q);
  if (q->ops->destroy) q->ops->destroy(q);
  dev_put(qdisc_dev(q));
  kfree_skb_list(q->gso_skb);
  q->gso_skb = nullptr;
  call_rcu_sched(&q->rcu, qdisc_free_deferred);
}

qdisc *dev_graft_qdisc(netdev_tx_queue *dev_queue, qdisc *q) {
  bh_guard g;
  qdisc *oqdisc = dev_queue->qdisc_sleeping;
  if (oqdisc && oqdisc->refcnt <= 1) qdisc_reset(oqdisc);
  if (!q) q = &noop_qdisc;
  dev_queue->qdisc_sleeping = q;
  dev_queue->qdisc = &noop_qdisc;
  return oqdisc;
}

static void dev_watchdog(unsigned long data);

void dev_init_scheduler(net_device *dev) {
  dev->qdisc = &noop_qdisc;
  for (unsigned i = 0; i < dev->num_tx_queues; i++)
    dev->_tx[i].qdisc = dev->_tx[i].qdisc_sleeping = &noop_qdisc;
  if (dev->ingress_queue) dev->ingress_queue->qdisc = dev->ingress_queue->qdisc_sleeping = &noop_qdisc;
  setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

static void shutdown_scheduler_queue(netdev_tx_queue *q) {
  qdisc *sleeping = q->qdisc_sleeping;
  if (!sleeping) return;
  q->qdisc = q->qdisc_sleeping = &noop_qdisc;
  qdisc_destroy(sleeping);
}

void dev_shutdown(net_device *dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) shutdown_scheduler_queue(&dev->_tx[i]);
  if (dev->ingress_queue) shutdown_scheduler_queue(dev->ingress_queue);
  qdisc_destroy(dev->qdisc);
  dev->qdisc = &noop_qdisc;
  WARN_ON(timer_pending(&dev->watchdog_timer));
}

// Freezing keeps the watchdog and the run loop off the queues while they change.
static void netif_tx_freeze_all(net_device *dev) {
  bh_guard g;
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    netdev_tx_queue *q = &dev->_tx[i];
    q->xmit_lock_owner = 0;
    set_bit(__QUEUE_STATE_FROZEN, &q->state);
    q->xmit_lock_owner = -1;
  }
}

static void netif_tx_unfreeze_all(net_device *dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    clear_bit(__QUEUE_STATE_FROZEN, &dev->_tx[i].state);
    netif_schedule_queue(&dev->_tx[i]);
  }
}

void dev_watchdog_up(net_device *dev) {
  if (!dev->netdev_ops->ndo_tx_timeout) return;
  if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 5 * HZ;
  if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo))) dev_hold(dev);
}

static void dev_watchdog(unsigned long data) {
  auto *dev = (net_device *)data;
  static bool warned;
  netif_tx_freeze_all(dev);
  bool some_queue_active = false;
  for (unsigned i = 0; i < dev->num_tx_queues; i++)
    if (dev->_tx[i].qdisc != &noop_qdisc) some_queue_active = true;
  if (some_queue_active && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
      netdev_tx_queue *txq = &dev->_tx[i];
      unsigned long trans_start = txq->trans_start ? txq->trans_start : dev->trans_start;
      if (netif_xmit_stopped(txq) && time_after(jiffies, trans_start + dev->watchdog_timeo)) {
        txq->trans_timeout++;
        if (!warned) {
          warned = true;
          WARN(1, KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
               netdev_driver_name(dev), i);
        }
        dev->netdev_ops->ndo_tx_timeout(dev);
        break;
      }
    }
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo))) dev_hold(dev);
  }
  netif_tx_unfreeze_all(dev);
  dev_put(dev);
}

static void attach_one_default_qdisc(net_device *dev, netdev_tx_queue *q) {
  const qdisc_ops *ops = (dev->priv_flags & IFF_NO_QUEUE) ? &noqueue_qdisc_ops : &fq_codel_qdisc_ops;
  qdisc *qd = qdisc_create_dflt(q, ops, TC_H_ROOT);
  if (!qd) {
    netdev_info(dev, "activation failed\n");
    return;
  }
  if (dev->num_tx_queues == 1) qd->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
  q->qdisc_sleeping = qd;
}

static void attach_default_qdiscs(net_device *dev) {
  if (dev->num_tx_queues < 2 || (dev->priv_flags & IFF_NO_QUEUE)) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) attach_one_default_qdisc(dev, &dev->_tx[i]);
    dev->qdisc = dev->_tx[0].qdisc_sleeping;
    if (dev->qdisc != &noop_qdisc) dev->qdisc->refcnt++;
  } else {
    qdisc *qd = qdisc_create_dflt(&dev->_tx[0], &mq_qdisc_ops, TC_H_ROOT);
    if (qd) {
      dev->qdisc = qd;
      if (qd->ops->attach) qd->ops->attach(qd);
    }
  }
}

static void transition_one_qdisc(netdev_tx_queue *q, bool set_time) {
  qdisc *new_qdisc = q->qdisc_sleeping;
  if (!(new_qdisc->flags & TCQ_F_BUILTIN)) clear_bit(__QDISC_STATE_DEACTIVATED, &new_qdisc->state);
  q->qdisc = new_qdisc;
  if (set_time) q->trans_start = 0;
}

void dev_activate(net_device *dev) {
  if (dev->qdisc == &noop_qdisc) attach_default_qdiscs(dev);
  // Without carrier the queues wait for the next carrier-on event.
  if (!netif_carrier_ok(dev)) return;
  for (unsigned i = 0; i < dev->num_tx_queues; i++) transition_one_qdisc(&dev->_tx[i], true);
  if (dev->ingress_queue) transition_one_qdisc(dev->ingress_queue, false);
  if (dev->num_tx_queues) {
    dev->trans_start = jiffies;
    dev_watchdog_up(dev);
  }
}

static void dev_deactivate_queue(netdev_tx_queue *q) {
  qdisc *qd = q->qdisc;
  if (!qd) return;
  bh_guard g;
  if (!(qd->flags & TCQ_F_BUILTIN)) set_bit(__QDISC_STATE_DEACTIVATED, &qd->state);
  q->qdisc = &noop_qdisc;
  qdisc_reset(qd);
}

static void dev_watchdog_down(net_device *dev) {
  netif_tx_freeze_all(dev);
  if (del_timer(&dev->watchdog_timer)) dev_put(dev);
  netif_tx_unfreeze_all(dev);
}

static bool some_qdisc_is_busy(net_device *dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    bh_guard g;
    qdisc *q = dev->_tx[i].qdisc_sleeping;
    if (qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state)) return true;
  }
  return false;
}

void dev_deactivate_many(list_head *head) {
  net_device *dev;
  bool sync_needed = false;
  list_for_each_entry (dev, head, close_list) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) dev_deactivate_queue(&dev->_tx[i]);
    if (dev->ingress_queue) dev_deactivate_queue(dev->ingress_queue);
    dev_watchdog_down(dev);
    if (!dev->dismantle) sync_needed = true;
  }
  if (sync_needed) synchronize_net();
  list_for_each_entry (dev, head, close_list)
    while (some_qdisc_is_busy(dev)) yield();
}

void dev_deactivate(net_device *dev) {
  LIST_HEAD(single);
  list_add(&dev->close_list, &single);
  dev_deactivate_many(&single);
  list_del(&single);
}

static void dev_requeue_skb(skbuff *skb, qdisc *q) {
  q->gso_skb = skb;
  q->qstats.requeues++;
  q->q.qlen++;
  __netif_schedule(q);
}

int qdisc_xmit_direct(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, bool validate) {
  if (validate) skb = validate_xmit_skb_list(skb, dev);
  if (!skb) return (int)q->q.qlen;

  int ret = NETDEV_TX_BUSY;
  bool lockless = dev->features & NETIF_F_LLTX;
  if (!lockless) txq->xmit_lock_owner = 0;
  if (!netif_xmit_frozen_or_stopped(txq)) skb = netdev_xmit_list(skb, dev, txq, &ret);
  if (!lockless) txq->xmit_lock_owner = -1;
  return qdisc_xmit_result(skb, q, dev, txq, ret);
}

int qdisc_xmit_refused(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, int ret) {
  int result;
  if (ret == NETDEV_TX_LOCKED) {
    if (txq->xmit_lock_owner == 0) {
      // The driver transmitted into itself.
      kfree_skb_list(skb);
      if (net_ratelimit()) pr_warn("Dead loop on netdevice %s, fix it urgently!\n", dev->name);
      result = (int)q->q.qlen;
    } else {
      softnet.cpu_collision++;
      dev_requeue_skb(skb, q);
      result = 0;
    }
  } else {
    if (ret != NETDEV_TX_BUSY && net_ratelimit())
      pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, (int)q->q.qlen);
    dev_requeue_skb(skb, q);
    result = 0;
  }
  if (result && netif_xmit_frozen_or_stopped(txq)) result = 0;
  return result;
}

// One buffer, or a bulk the queue's byte limit allows; null when the run
// should stop. *validate says whether the buffers still need fitting.
static skbuff *dequeue_skb(qdisc *q, bool *validate, int *packets) {
  *packets = 1;
  skbuff *skb = q->gso_skb;
  if (skb) {
    netdev_tx_queue *txq = netdev_get_tx_queue(qdisc_dev(q), skb->queue_index);
    if (netif_xmit_frozen_or_stopped(txq)) return nullptr;
    q->gso_skb = nullptr;
    q->q.qlen--;
    *validate = false;
    return skb;
  }
  *validate = true;
  if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue)) return nullptr;
  skb = q->dequeue(q);
  if (skb && (q->flags & TCQ_F_ONETXQUEUE)) {
    const dql *d = &q->dev_queue->dql;
    int bytelimit = (int)(d->limit - (d->queued_total - d->completed_total)) - (int)skb->len;
    skbuff *tail = skb;
    while (bytelimit > 0) {
      skbuff *n = q->dequeue(q);
      if (!n) break;
      bytelimit -= (int)n->len;
      tail->next = n;
      tail = n;
      (*packets)++;
    }
    tail->next = nullptr;
  }
  return skb;
}

void qdisc_run_loop(qdisc *q) {
  int quota = dev_weight;
  for (;;) {
    bool validate;
    int packets;
    skbuff *skb = dequeue_skb(q, &validate, &packets);
    if (!skb) break;
    net_device *dev = qdisc_dev(q);
    netdev_tx_queue *txq = netdev_get_tx_queue(dev, skb->queue_index);
    int more;
    if (!qdisc_xmit_plain(skb, q, dev, txq, validate, &more)) more = qdisc_xmit_direct(skb, q, dev, txq, validate);
    if (!more) break;
    quota -= packets;
    if (quota <= 0 || need_resched()) {
      __netif_schedule(q);
      break;
    }
  }
  qdisc_run_end(q);
}

void netif_carrier_on(net_device *dev) {
  if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    if (dev->reg_state == NETREG_UNINITIALIZED) return;
    __atomic_add_fetch(&dev->carrier_changes, 1, __ATOMIC_RELAXED);
    linkwatch_fire_event(dev);
    if (netif_running(dev)) dev_watchdog_up(dev);
  }
}

void netif_carrier_off(net_device *dev) {
  if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    if (dev->reg_state == NETREG_UNINITIALIZED) return;
    __atomic_add_fetch(&dev->carrier_changes, 1, __ATOMIC_RELAXED);
    linkwatch_fire_event(dev);
  }
}

unsigned long dev_trans_start(net_device *dev) {
  if (is_vlan_dev(dev)) dev = vlan_dev_real_dev(dev);
  unsigned long res = dev->trans_start;
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    unsigned long val = dev->_tx[i].trans_start;
    if (val && time_after(val, res)) res = val;
  }
  dev->trans_start = res;
  return res;
}

void psched_ratecfg_precompute(psched_ratecfg *r, const tc_ratespec *conf, u64 rate64) {
  memset(r, 0, sizeof(*r));
  r->overhead = conf->overhead;
  r->rate_bytes_ps = max<u64>(conf->rate, rate64);
  r->linklayer = conf->linklayer & 0x0f;
  r->mult = 1;
  if (r->rate_bytes_ps > 0) {
    u64 factor = 1000000000ull;
    for (;;) {
      r->mult = (u32)div64_u64(factor, r->rate_bytes_ps);
      if ((r->mult & (1u << 31)) || (factor & (1ull << 63))) break;
      factor <<= 1;
      r->shift++;
    }
  }
}
