// Queueing disciplines: the record, its operations table, and the core
// that attaches them to a device's transmit queues and runs them.
//
// Lifetime: a qdisc lives from qdisc_alloc (count 1) to its last
// qdisc_destroy; the memory goes after a grace period, because the transmit
// path reads the active pointer without a lock. Built-in ones (noop) are
// never counted or freed.
#pragma once
#include <veska/dev_offload.h>
#include <veska/gen_stats.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>

struct netlink_attr;
struct qdisc_size_table;
struct qdisc_class_ops;

constexpr u32 TCQ_F_BUILTIN = 0x1, TCQ_F_INGRESS = 0x2, TCQ_F_CAN_BYPASS = 0x4, TCQ_F_MQROOT = 0x8,
              TCQ_F_ONETXQUEUE = 0x10, TCQ_F_CPUSTATS = 0x20, TCQ_F_NOPARENT = 0x40, TCQ_F_WARN_NONWC = 0x10000;
constexpr unsigned __QDISC_STATE_SCHED = 0, __QDISC_STATE_DEACTIVATED = 1, __QDISC_STATE_THROTTLED = 2;
constexpr u32 TC_H_ROOT = 0xFFFFFFFFu, TC_H_INGRESS = 0xFFFFFFF1u;
// Enqueue verdicts.
constexpr int NET_XMIT_SUCCESS = 0, NET_XMIT_DROP = 1, NET_XMIT_CN = 2, NET_XMIT_MASK = 0x0f;
// Driver transmit codes besides NETDEV_TX_OK and NETDEV_TX_BUSY.
constexpr int NETDEV_TX_LOCKED = 0x20;
static inline bool dev_xmit_complete(int rc) { return rc < 0x0f; }
// Transmit-queue state bits.
constexpr unsigned __QUEUE_STATE_DRV_XOFF = 0, __QUEUE_STATE_STACK_XOFF = 1, __QUEUE_STATE_FROZEN = 2;

struct qdisc;

struct qdisc_ops {
  qdisc_ops *next;
  const qdisc_class_ops *cl_ops;
  char id[16];
  int priv_size;
  int (*enqueue)(skbuff *skb, qdisc *sch);
  skbuff *(*dequeue)(qdisc *sch);
  skbuff *(*peek)(qdisc *sch);
  unsigned (*drop)(qdisc *sch);
  int (*init)(qdisc *sch, netlink_attr *arg);
  void (*reset)(qdisc *sch);
  void (*destroy)(qdisc *sch);
  int (*change)(qdisc *sch, netlink_attr *arg);
  void (*attach)(qdisc *sch);
  int (*dump)(qdisc *sch, skbuff *skb);
  int (*dump_stats)(qdisc *sch, void *d);
  void *owner;
};

struct qdisc_skb_head {
  skbuff *head;
  skbuff *tail;
  u32 qlen;
};

struct qdisc {
  int (*enqueue)(skbuff *skb, qdisc *sch);
  skbuff *(*dequeue)(qdisc *sch);
  u32 flags;
  u32 limit;
  const qdisc_ops *ops;
  qdisc_size_table *stab;
  list_head list;
  u32 handle;
  u32 parent;
  int (*reshape_fail)(skbuff *skb, qdisc *sch);
  void *u32_node;
  qdisc *__parent;
  netdev_tx_queue *dev_queue;
  gnet_stats_rate_est64 rate_est;
  gnet_stats_basic_cpu *cpu_bstats;
  gnet_stats_queue *cpu_qstats;
  qdisc *next_sched;
  skbuff *gso_skb;  // the buffer the driver refused, sent first
  unsigned long state;
  qdisc_skb_head q;
  gnet_stats_basic_packed bstats;
  unsigned long running;  // bit 0: one context runs it
  gnet_stats_queue qstats;
  deferred_callback rcu;
  int padded;
  int refcnt;
};

// The queueing layer's part of a queued buffer's control block.
struct qdisc_skb_cb {
  u32 pkt_len;
  u16 slave_dev_queue_mapping;
  u16 tc_classid;
  u8 data[20];
};
static_assert(sizeof(qdisc_skb_cb) == 28);
static inline qdisc_skb_cb *qdisc_skb_cb_of(const skbuff *skb) { return (qdisc_skb_cb *)skb->control_block; }
static inline void *qdisc_priv(qdisc *q) { return (char *)q + ((sizeof(qdisc) + 63) & ~63u); }
static inline net_device *qdisc_dev(const qdisc *q) { return q->dev_queue->dev; }

extern qdisc noop_qdisc;
extern const qdisc_ops noop_qdisc_ops;
extern qdisc_ops noqueue_qdisc_ops;  // registered, so its link changes

qdisc *qdisc_alloc(netdev_tx_queue *dev_queue, const qdisc_ops *ops);  // or an error pointer
qdisc *qdisc_create_dflt(netdev_tx_queue *dev_queue, const qdisc_ops *ops, u32 parentid);
void qdisc_reset(qdisc *q);
void qdisc_destroy(qdisc *q);
qdisc *dev_graft_qdisc(netdev_tx_queue *dev_queue, qdisc *q);
void dev_init_scheduler(net_device *dev);
void dev_shutdown(net_device *dev);
void dev_activate(net_device *dev);
void dev_deactivate(net_device *dev);
void dev_deactivate_many(list_head *head);
void qdisc_run_loop(qdisc *q);
int qdisc_xmit_direct(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, bool validate);
int qdisc_xmit_refused(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, int ret);
void dev_watchdog_up(net_device *dev);
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
unsigned long dev_trans_start(net_device *dev);
static inline bool qdisc_run_begin(qdisc *q) { return !test_and_set_bit(0, &q->running); }
static inline void qdisc_run_end(qdisc *q) { clear_bit(0, &q->running); }
static inline bool qdisc_is_running(qdisc *q) { return test_bit(0, &q->running); }

struct psched_ratecfg {
  u64 rate_bytes_ps;
  u32 mult;
  u16 overhead;
  u8 linklayer;
  u8 shift;
};
struct tc_ratespec {
  u8 cell_log;
  u8 linklayer;
  u16 overhead;
  s16 cell_align;
  u16 mpu;
  u32 rate;
};
void psched_ratecfg_precompute(psched_ratecfg *r, const tc_ratespec *conf, u64 rate64);

// Transmit-queue state.
static inline bool netif_xmit_stopped(const netdev_tx_queue *q) {
  return q->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF));
}
static inline bool netif_xmit_frozen_or_stopped(const netdev_tx_queue *q) {
  return q->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF) |
                     (1ul << __QUEUE_STATE_FROZEN));
}
static inline void netif_tx_stop_queue(netdev_tx_queue *q) { set_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }

// A transmit queue's byte accounting, kept by its driver: the bytes handed
// to the hardware and those it finished. While the bytes in flight exceed
// the queue's limit the queue is stopped (state bit 1); the completion
// that leaves room again restarts it.
// The driver adds the bytes it hands over with dql_queued and calls
// netdev_tx_bytes_stop when dql_avail is then below 0; it reports finished
// bytes with dql_completed and calls netdev_tx_bytes_restart when the
// queue is stopped by the limit.
void netdev_tx_bytes_stop(netdev_tx_queue *q);
void netdev_tx_bytes_restart(netdev_tx_queue *q);
// A rebuilt ring: no bytes in flight, no stop by the limit.
static inline void netdev_tx_bytes_reset(netdev_tx_queue *q) {
  clear_bit(__QUEUE_STATE_STACK_XOFF, &q->state);
  dql_reset(&q->dql);
}

// What a direct transmit returns once the driver has had the buffers (skb,
// what it did not take): the qdisc's queue length, 0 when the run should
// stop; a refusal is requeued or dropped out of line.
static inline int qdisc_xmit_result(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, int ret) {
  if (unlikely(!dev_xmit_complete(ret))) return qdisc_xmit_refused(skb, q, dev, txq, ret);
  int result = (int)q->q.qlen;
  return result && netif_xmit_frozen_or_stopped(txq) ? 0 : result;
}

// The direct transmit of one plain buffer in place, as qdisc_xmit_direct
// makes it: nothing to fit (or fitted already, when validate is false), no
// tap, its own list's tail, a running queue. A device's own header (a
// switch's) goes on under the transmit lock, as the list's walk puts it
// on; a buffer the mangler dropped counts as sent. True with *more what
// qdisc_xmit_direct returns; false, with nothing done, for any other
// buffer.
static __always_inline bool qdisc_xmit_plain(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq,
                                             bool validate, int *more) {
  if (skb->next || !list_empty(&ptype_all) || !list_empty(&dev->ptype_all) ||
      (validate && netdev_xmit_needs_fitting(skb)) || netif_xmit_frozen_or_stopped(txq)) [[unlikely]]
    return false;
  if (validate) skb->prev = skb;
  bool lockless = dev->features & NETIF_F_LLTX;
  if (!lockless) txq->xmit_lock_owner = 0;
  int ret = NETDEV_TX_OK;
  if (dev->tx_mangle) [[unlikely]] skb = dev->tx_mangle(dev, skb);
  if (skb) [[likely]] {
    skb->more_to_send = false;
    ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (ret == NETDEV_TX_OK && txq->xmit_lock_owner != -1) txq->trans_start = jiffies;
  }
  if (!lockless) txq->xmit_lock_owner = -1;
  *more = qdisc_xmit_result(skb, q, dev, txq, ret);
  return true;
}

// Whether a run of q would stop before it took a buffer: its one transmit
// queue stopped or frozen, and so the queue of a buffer it holds requeued.
// The completion or wake that ends the stop schedules the run.
static __always_inline bool qdisc_run_stops_at_once(const qdisc *q) {
  if (!(q->flags & TCQ_F_ONETXQUEUE) || !netif_xmit_frozen_or_stopped(q->dev_queue)) return false;
  const skbuff *held = q->gso_skb;
  return !held || netif_xmit_frozen_or_stopped(netdev_get_tx_queue(qdisc_dev(q), held->queue_index));
}

// The transmit path.
[[nodiscard]] int dev_queue_xmit(skbuff *skb);
// Whether this runs inside another device's transmit (a tunnel sending).
bool dev_xmit_nested();
[[nodiscard]] int dev_queue_xmit_accel(skbuff *skb, void *accel_priv);
skbuff *netdev_xmit_list(skbuff *first, net_device *dev, netdev_tx_queue *txq, int *ret);
void __netif_schedule(qdisc *q);
void netif_schedule_queue(netdev_tx_queue *txq);
void netif_tx_wake_queue(netdev_tx_queue *txq);
void netif_wake_subqueue(net_device *dev, u16 queue_index);
void netif_tx_stop_all_queues(net_device *dev);
void netif_device_detach(net_device *dev);
void netif_device_attach(net_device *dev);
void __dev_kfree_skb_irq(skbuff *skb, int reason);
void __dev_kfree_skb_any(skbuff *skb, int reason);
[[nodiscard]] int netif_set_real_num_tx_queues(net_device *dev, unsigned txq);
[[nodiscard]] int netif_set_real_num_rx_queues(net_device *dev, unsigned rxq);
int netif_get_num_default_rss_queues();
u16 __skb_tx_hash(const net_device *dev, skbuff *skb, unsigned num_tx_queues);
void netdev_tx_softirq();
