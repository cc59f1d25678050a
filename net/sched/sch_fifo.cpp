// The first-in-first-out qdiscs: "pfifo" counts packets, "bfifo" bytes,
// and "pfifo_head_drop" makes room at its limit by dropping the oldest.
// They keep no private data: the buffers are the qdisc's own queue and
// the limit its limit field.
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/netdevice.h>
#include <veska/netlink_attr.h>
#include <veska/sch_fifo.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

// Keeps one singly linked queue of buffers per qdisc and applies a limit as each buffer arrives.
// The enqueue functions either append at the tail or take an over-limit path, and dequeue takes
// from the head. Whatever links or unlinks a buffer must change head, tail, qlen and backlog
// together, since the limit tests read those counts. The ops tables at the end join these pieces
// into three kinds, and the last two functions let another qdisc create such a queue and set its
// limit.
static u32 qdisc_pkt_len(const skbuff *skb) { return qdisc_skb_cb_of(skb)->pkt_len; }

int qdisc_enqueue_tail(skbuff *skb, qdisc *sch) {
  skb->next = nullptr;
  if (sch->q.tail) sch->q.tail->next = skb;
  else sch->q.head = skb;
  sch->q.tail = skb;
  sch->q.qlen++;
  sch->qstats.backlog += qdisc_pkt_len(skb);
  return NET_XMIT_SUCCESS;
}

// The drop is counted even when the reshape_fail hook returns 0 and the result is success.
// Otherwise the buffer is freed here, so callers must not touch it afterwards.
int qdisc_reshape_fail(skbuff *skb, qdisc *sch) {
  sch->qstats.drops++;
  if (sch->reshape_fail && sch->reshape_fail(skb, sch) == 0) return NET_XMIT_SUCCESS;
  kfree_skb(skb);
  return NET_XMIT_DROP;
}

static skbuff *queue_take_head(qdisc *sch) {
  skbuff *skb = sch->q.head;
  if (!skb) return nullptr;
  sch->q.head = skb->next;
  // Without this, the next enqueue would link its buffer behind one that has already left the
  // queue.
  if (!sch->q.head) sch->q.tail = nullptr;
  skb->next = nullptr;
  sch->q.qlen--;
  sch->qstats.backlog -= qdisc_pkt_len(skb);
  return skb;
}

skbuff *qdisc_dequeue_head(qdisc *sch) {
  skbuff *skb = queue_take_head(sch);
  if (skb) {
    sch->bstats.bytes += qdisc_pkt_len(skb);
    // A segmented buffer counts as its segments, so gso_segs of 3 adds 3 packets; a plain one, or
    // a segment count of 0, adds 1.
    u16 segs = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 0;
    sch->bstats.packets += segs ? segs : 1;
  }
  return skb;
}

skbuff *qdisc_peek_head(qdisc *sch) { return sch->q.head; }

unsigned qdisc_queue_drop_head(qdisc *sch) {
  skbuff *skb = queue_take_head(sch);
  if (!skb) return 0;
  unsigned len = qdisc_pkt_len(skb);
  kfree_skb(skb);
  return len;
}

unsigned qdisc_queue_drop(qdisc *sch) {
  skbuff *skb = sch->q.tail;
  if (!skb) return 0;
  // A singly linked queue: find the buffer before the last.
  skbuff *prev = nullptr;
  // This walk grows with queue length. With a single buffer it ends at once, prev stays null, and
  // head and tail both become null.
  for (skbuff *p = sch->q.head; p != skb; p = p->next) prev = p;
  if (prev) prev->next = nullptr;
  else sch->q.head = nullptr;
  sch->q.tail = prev;
  sch->q.qlen--;
  // The length must be read before the buffer is freed.
  unsigned len = qdisc_pkt_len(skb);
  sch->qstats.backlog -= len;
  kfree_skb(skb);
  return len;
}

void qdisc_reset_queue(qdisc *sch) {
  skbuff *skb = sch->q.head;
  sch->q.head = sch->q.tail = nullptr;
  sch->q.qlen = 0;
  sch->qstats.backlog = 0;
  while (skb) {
    skbuff *next = skb->next;
    skb->next = nullptr;
    kfree_skb(skb);
    skb = next;
  }
}

static int bfifo_enqueue(skbuff *skb, qdisc *sch) {
  // The limit is inclusive: with limit 3000 and backlog 1500, a 1500-byte buffer fits and a
  // 1501-byte one does not.
  if (sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit) return qdisc_enqueue_tail(skb, sch);
  return qdisc_reshape_fail(skb, sch);
}

static int pfifo_enqueue(skbuff *skb, qdisc *sch) {
  if (sch->q.qlen < sch->limit) return qdisc_enqueue_tail(skb, sch);
  return qdisc_reshape_fail(skb, sch);
}

static int pfifo_tail_enqueue(skbuff *skb, qdisc *sch) {
  if (sch->q.qlen < sch->limit) return qdisc_enqueue_tail(skb, sch);
  unsigned prev_backlog = sch->qstats.backlog;
  // At the limit the oldest buffer makes room for the newest.
  (void)qdisc_queue_drop_head(sch);
  sch->qstats.drops++;
  qdisc_enqueue_tail(skb, sch);
  // One buffer left and one came, so the packet count is unchanged and only bytes differ: dropping
  // 1500 and adding 100 reports 1400.
  qdisc_tree_reduce_backlog(sch, 0, prev_backlog - sch->qstats.backlog);
  return NET_XMIT_CN;
}

static int fifo_init(qdisc *sch, netlink_attr *opt) {
  bool is_bfifo = sch->ops == &bfifo_qdisc_ops;
  net_device *dev = qdisc_dev(sch);
  if (!opt) {
    u32 limit = dev->tx_queue_len;
    if (is_bfifo) limit *= dev->mtu + dev->hard_header_len;
    sch->limit = limit;
  } else {
    if (nla_len(opt) < (int)sizeof(tc_fifo_qopt)) return -EINVAL;
    tc_fifo_qopt ctl;
    memcpy(&ctl, nla_data(opt), sizeof(ctl));
    sch->limit = ctl.limit;
  }
  // A byte limit must hold one full frame, for example 1500 + 14 = 1514, before bypass is allowed.
  // This also runs as the change operation, so a lowered limit has to clear the flag again.
  bool bypass = is_bfifo ? sch->limit >= dev->mtu + dev->hard_header_len : sch->limit >= 1;
  if (bypass) sch->flags |= TCQ_F_CAN_BYPASS;
  else sch->flags &= ~TCQ_F_CAN_BYPASS;
  return 0;
}

static int fifo_dump(qdisc *sch, skbuff *skb) {
  tc_fifo_qopt opt = {.limit = sch->limit};
  if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt)) return -1;
  return (int)skb->len;
}

#define FIFO_OPS(name, kind, enq, drop_fn)                                                                     \
  constinit qdisc_ops name = {                                                                                 \
      .next = nullptr, .cl_ops = nullptr, .id = kind, .priv_size = 0, .enqueue = enq,                          \
      .dequeue = qdisc_dequeue_head, .peek = qdisc_peek_head, .drop = drop_fn, .init = fifo_init,              \
      .reset = qdisc_reset_queue, .destroy = nullptr, .change = fifo_init, .attach = nullptr, .dump = fifo_dump, \
      .dump_stats = nullptr, .owner = nullptr,                                                                 \
  }

FIFO_OPS(pfifo_qdisc_ops, "pfifo", pfifo_enqueue, qdisc_queue_drop);
FIFO_OPS(bfifo_qdisc_ops, "bfifo", bfifo_enqueue, qdisc_queue_drop);
FIFO_OPS(pfifo_head_drop_qdisc_ops, "pfifo_head_drop", pfifo_tail_enqueue, qdisc_queue_drop_head);

int fifo_set_limit(qdisc *q, unsigned limit) {
  // All three kinds: "pfifo", "bfifo", "pfifo_head_drop".
  if (strncmp(q->ops->id + 1, "fifo", 4) != 0) return 0;
  auto *nla = (netlink_attr *)kmalloc(nla_attr_size(sizeof(tc_fifo_qopt)), GFP_KERNEL);
  if (!nla) return -ENOMEM;
  nla->nla_type = 36;  // the kinds' change reads only the payload
  nla->nla_len = (u16)nla_attr_size(sizeof(tc_fifo_qopt));
  tc_fifo_qopt opt = {.limit = limit};
  memcpy(nla_data(nla), &opt, sizeof(opt));
  int ret = q->ops->change(q, nla);
  kfree(nla);
  return ret;
}

// Failure comes back as an error pointer, never null, so callers must test for that. A queue whose
// limit can't be set is destroyed first.
qdisc *fifo_create_dflt(qdisc *sch, const qdisc_ops *ops, unsigned limit) {
  qdisc *q = qdisc_create_dflt(sch->dev_queue, ops, TC_H_MAKE(sch->handle, 1));
  if (!q) return (qdisc *)ERR_PTR(-ENOMEM);
  int err = fifo_set_limit(q, limit);
  if (err < 0) {
    qdisc_destroy(q);
    return (qdisc *)ERR_PTR(err);
  }
  return q;
}
