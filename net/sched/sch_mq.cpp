// The multiqueue root "mq": device activation puts it on devices with
// several transmit queues, each of which gets its own FQ-CoDel child.
// Class n stands for transmit queue n-1. The root owns its children only
// between init and attach; afterwards each belongs to its queue, and the
// root's counters are sums made at each dump.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/pkt_sched.h>
#include <veska/sch_fifo.h>
#include <veska/slab.h>

namespace {

struct mq_sched {
  qdisc **qdiscs;
};

mq_sched *mq_priv(qdisc *sch) { return (mq_sched *)qdisc_priv(sch); }

void mq_destroy(qdisc *sch) {
  mq_sched *priv = mq_priv(sch);
  if (!priv->qdiscs) return;
  net_device *dev = qdisc_dev(sch);
  for (unsigned i = 0; i < dev->num_tx_queues && priv->qdiscs[i]; i++) qdisc_destroy(priv->qdiscs[i]);
  kfree(priv->qdiscs);
  priv->qdiscs = nullptr;
}

int mq_init(qdisc *sch, netlink_attr *) {
  net_device *dev = qdisc_dev(sch);
  mq_sched *priv = mq_priv(sch);
  if (sch->parent != TC_H_ROOT || dev->num_tx_queues < 2) return -EOPNOTSUPP;
  priv->qdiscs = (qdisc **)kzalloc(dev->num_tx_queues * sizeof(qdisc *), GFP_KERNEL);
  if (!priv->qdiscs) return -ENOMEM;
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    qdisc *child = qdisc_create_dflt(&dev->_tx[i], &fq_codel_qdisc_ops, TC_H_MAKE(TC_H_MAJ(sch->handle), i + 1));
    if (!child) {
      mq_destroy(sch);
      return -ENOMEM;
    }
    priv->qdiscs[i] = child;
    child->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
  }
  sch->flags |= TCQ_F_MQROOT;
  return 0;
}

void mq_attach(qdisc *sch) {
  net_device *dev = qdisc_dev(sch);
  mq_sched *priv = mq_priv(sch);
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    qdisc *child = priv->qdiscs[i];
    qdisc *old = dev_graft_qdisc(&dev->_tx[i], child);
    if (old) qdisc_destroy(old);
    if (i < dev->real_num_tx_queues) qdisc_list_add(child);
  }
  kfree(priv->qdiscs);
  priv->qdiscs = nullptr;
}

int mq_dump(qdisc *sch, skbuff *) {
  net_device *dev = qdisc_dev(sch);
  sch->q.qlen = 0;
  sch->bstats = {};
  sch->qstats = {};
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    qdisc *q = dev->_tx[i].qdisc_sleeping;
    bh_guard g;
    sch->q.qlen += q->q.qlen;
    sch->bstats.bytes += q->bstats.bytes;
    sch->bstats.packets += q->bstats.packets;
    sch->qstats.backlog += q->qstats.backlog;
    sch->qstats.drops += q->qstats.drops;
    sch->qstats.requeues += q->qstats.requeues;
    sch->qstats.overlimits += q->qstats.overlimits;
  }
  return 0;
}

netdev_tx_queue *mq_queue_get(qdisc *sch, unsigned long cl) {
  net_device *dev = qdisc_dev(sch);
  unsigned long ntx = cl - 1;
  if (ntx >= dev->num_tx_queues) return nullptr;
  return &dev->_tx[ntx];
}

netdev_tx_queue *mq_select_queue(qdisc *sch, tcmsg *tcm) {
  netdev_tx_queue *q = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
  return q ? q : &qdisc_dev(sch)->_tx[0];
}

int mq_graft(qdisc *sch, unsigned long cl, qdisc *n, qdisc **old) {
  netdev_tx_queue *dev_queue = mq_queue_get(sch, cl);
  net_device *dev = qdisc_dev(sch);
  if (dev->flags & IFF_UP) dev_deactivate(dev);
  *old = dev_graft_qdisc(dev_queue, n);
  if (n) n->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
  if (dev->flags & IFF_UP) dev_activate(dev);
  return 0;
}

qdisc *mq_leaf(qdisc *sch, unsigned long cl) { return mq_queue_get(sch, cl)->qdisc_sleeping; }

unsigned long mq_get(qdisc *sch, u32 classid) {
  unsigned ntx = TC_H_MIN(classid);
  if (!mq_queue_get(sch, ntx)) return 0;
  return ntx;
}

void mq_put(qdisc *, unsigned long) {}

int mq_dump_class(qdisc *sch, unsigned long cl, skbuff *, tcmsg *tcm) {
  netdev_tx_queue *dev_queue = mq_queue_get(sch, cl);
  tcm->tcm_parent = TC_H_ROOT;
  tcm->tcm_handle |= TC_H_MIN((u32)cl);
  tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
  return 0;
}

int mq_dump_class_stats(qdisc *sch, unsigned long cl, gnet_dump *d) {
  qdisc *q = mq_queue_get(sch, cl)->qdisc_sleeping;
  if (gnet_stats_copy_basic(d, nullptr, &q->bstats) < 0 || gnet_stats_copy_queue(d, nullptr, &q->qstats, q->q.qlen) < 0)
    return -1;
  return 0;
}

void mq_walk(qdisc *sch, qdisc_walker *arg) {
  net_device *dev = qdisc_dev(sch);
  if (arg->stop) return;
  arg->count = arg->skip;
  for (unsigned ntx = (unsigned)arg->skip; ntx < dev->num_tx_queues; ntx++) {
    if (arg->fn(sch, ntx + 1, arg) < 0) {
      arg->stop = 1;
      break;
    }
    arg->count++;
  }
}

constinit const qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .qlen_notify = nullptr,
    .get = mq_get,
    .put = mq_put,
    .change = nullptr,
    .delete_class = nullptr,
    .walk = mq_walk,
    .tcf_chain = nullptr,
    .bind_tcf = nullptr,
    .unbind_tcf = nullptr,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

}  // namespace

constinit qdisc_ops mq_qdisc_ops = {
    .next = nullptr,
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .enqueue = nullptr,
    .dequeue = nullptr,
    .peek = nullptr,
    .drop = nullptr,
    .init = mq_init,
    .reset = nullptr,
    .destroy = mq_destroy,
    .change = nullptr,
    .attach = mq_attach,
    .dump = mq_dump,
    .dump_stats = nullptr,
    .owner = nullptr,
};
