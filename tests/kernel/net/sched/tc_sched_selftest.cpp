// Statistics blocks and rate estimators, the FIFO qdiscs and the
// multiqueue root, and the qdisc and class messages, on test devices with
// one and four transmit queues.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gen_stats.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/pkt_sched.h>
#include <veska/prandom.h>
#include <veska/preempt.h>
#include <veska/rtnetlink.h>
#include <veska/sch_fifo.h>
#include <veska/sch_fq_codel.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "netdev_test_dev.h"
#include "tc_test_kinds.h"
#include "tick_wait.h"

namespace {

skbuff *pkt(unsigned len) {
  skbuff *skb = alloc_skb(64 + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  memset(skb_put(skb, 64), 0, 64);
  qdisc_skb_cb_of(skb)->pkt_len = len;
  return skb;
}

// The attribute of this type among those from `start` to the buffer's end.
const netlink_attr *attr_in(const void *start, int len, int type) {
  return nla_find((const netlink_attr *)start, len, type);
}

struct stats_out {
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  gnet_dump d;
  ~stats_out() { kfree_skb(skb); }
  const netlink_attr *nest() { return attr_in(skb->data, (int)skb->len, TCA_STATS2); }
  const netlink_attr *in_nest(int type) {
    const netlink_attr *n = nest();
    return n ? attr_in(nla_data(n), nla_len(n), type) : nullptr;
  }
};

// A rate attribute: interval, shift (or `len` raw bytes).
struct rate_attr {
  alignas(4) u8 buf[8];
  rate_attr(int interval, u8 shift, int len = 2) {
    auto *a = (netlink_attr *)buf;
    a->nla_len = (u16)(4 + len);
    a->nla_type = TCA_RATE;
    buf[4] = (u8)(s8)interval;
    buf[5] = shift;
  }
  const netlink_attr *get() const { return (const netlink_attr *)buf; }
};

}  // namespace

SELFTEST(tc_stats, rate_attributes_and_compat_record) {
  gnet_stats_basic_packed b = {.bytes = 1234, .packets = 5};
  gnet_stats_queue qs = {.qlen = 0, .backlog = 7, .drops = 3, .requeues = 1, .overlimits = 2};
  const struct {
    u64 bps;
    bool want64;
  } rates[] = {{5000000000ull, true}, {1000, false}};
  for (const auto &r : rates) {
    stats_out o;
    gnet_stats_rate_est64 est = {.bps = r.bps, .pps = 9};
    ASSERT_TRUE(o.skb);
    EXPECT_EQ(gnet_stats_start_copy_compat(o.skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &o.d), 0);
    EXPECT_TRUE(in_softirq());
    EXPECT_EQ(gnet_stats_copy_basic(&o.d, nullptr, &b), 0);
    // No counters given: the rate is written whether or not an estimator runs.
    EXPECT_EQ(gnet_stats_copy_rate_est(&o.d, nullptr, &est), 0);
    EXPECT_EQ(gnet_stats_copy_queue(&o.d, nullptr, &qs, 4), 0);
    EXPECT_EQ(gnet_stats_finish_copy(&o.d), 0);
    EXPECT_FALSE(in_softirq());
    const netlink_attr *a2 = o.in_nest(TCA_STATS_RATE_EST), *a5 = o.in_nest(TCA_STATS_RATE_EST64);
    ASSERT_TRUE(a2 && nla_len(a2) == 8);
    const auto *e32 = (const gnet_stats_rate_est *)nla_data(a2);
    EXPECT_EQ(e32->bps, r.want64 ? 0xFFFFFFFFu : (u32)r.bps);
    EXPECT_EQ(a5 != nullptr, r.want64);
    if (a5) EXPECT_EQ(((const gnet_stats_rate_est64 *)nla_data(a5))->bps, r.bps);
    const netlink_attr *c = attr_in(o.skb->data, (int)o.skb->len, TCA_STATS);
    ASSERT_TRUE(c && nla_len(c) == 40);
    tc_stats ts;
    memcpy(&ts, nla_data(c), sizeof(ts));
    EXPECT_EQ(ts.bytes, 1234ull);
    EXPECT_EQ(ts.packets, 5u);
    EXPECT_EQ(ts.drops, 3u);
    EXPECT_EQ(ts.overlimits, 2u);
    EXPECT_EQ(ts.qlen, 4u);
    EXPECT_EQ(ts.backlog, 7u);
    EXPECT_EQ(ts.bps, e32->bps);
    EXPECT_EQ(ts.pps, 9u);
  }
  // Counters without an estimator: no rate, zero rates in the record; and
  // without compatibility types no 40-byte record at all.
  {
    stats_out o;
    gnet_stats_rate_est64 est = {.bps = 77, .pps = 1};
    EXPECT_EQ(gnet_stats_start_copy_compat(o.skb, TCA_STATS2, TCA_STATS, 0, nullptr, &o.d), 0);
    rtnl_lock();
    EXPECT_EQ(gnet_stats_copy_rate_est(&o.d, &b, &est), 0);
    rtnl_unlock();
    EXPECT_EQ(gnet_stats_finish_copy(&o.d), 0);
    EXPECT_TRUE(o.in_nest(TCA_STATS_RATE_EST) == nullptr);
    const netlink_attr *c = attr_in(o.skb->data, (int)o.skb->len, TCA_STATS);
    ASSERT_TRUE(c);
    EXPECT_EQ(((const tc_stats *)nla_data(c))->bps, 0u);
  }
  {
    stats_out o;
    EXPECT_EQ(gnet_stats_start_copy(o.skb, TCA_STATS2, nullptr, &o.d), 0);
    EXPECT_EQ(gnet_stats_copy_basic(&o.d, nullptr, &b), 0);
    EXPECT_EQ(gnet_stats_finish_copy(&o.d), 0);
    EXPECT_TRUE(attr_in(o.skb->data, (int)o.skb->len, TCA_STATS) == nullptr);
    EXPECT_EQ(o.skb->len, 4u + 20u);
  }
}

SELFTEST(tc_stats, full_message_ends_every_writer) {
  gnet_stats_basic_packed b = {.bytes = 1, .packets = 1};
  gnet_stats_rate_est64 est = {.bps = 1, .pps = 1};
  gnet_stats_queue qs = {};
  u32 app[10] = {};
  // Room for the nest and nothing after it: each writer in turn fails.
  for (int which = 0; which < 4; which++) {
    skbuff *skb = alloc_skb(8, GFP_KERNEL);
    ASSERT_TRUE(skb);
    (void)skb_put(skb, skb_tailroom(skb) - 4);
    gnet_dump d;
    EXPECT_EQ(gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d), 0);
    int r = which == 0   ? gnet_stats_copy_basic(&d, nullptr, &b)
            : which == 1 ? gnet_stats_copy_rate_est(&d, nullptr, &est)
            : which == 2 ? gnet_stats_copy_queue(&d, nullptr, &qs, 0)
                         : gnet_stats_copy_app(&d, app, sizeof(app));
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(in_softirq());
    EXPECT_TRUE(d.xstats == nullptr);
    kfree_skb(skb);
  }
}

SELFTEST(tc_stats, estimator_parameters_and_rate) {
  gnet_stats_basic_packed b = {};
  gnet_stats_rate_est64 est = {};
  const struct {
    int interval, len;
  } bad[] = {{-3, 2}, {4, 2}, {0, 1}};
  for (const auto &c : bad) EXPECT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, rate_attr(c.interval, 0, c.len).get()), -EINVAL);
  rtnl_lock();
  EXPECT_FALSE(gen_estimator_active(&b, &est));
  rtnl_unlock();
  // Interval 0 (one second) with shift 0: the rate is the last second's bytes.
  EXPECT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, rate_attr(0, 0).get()), 0);
  rtnl_lock();
  EXPECT_TRUE(gen_estimator_active(&b, &est));
  rtnl_unlock();
  {
    bh_guard g;
    b.bytes += 4000;
    b.packets += 4;
  }
  EXPECT_TRUE(selftest_idle_until([&] { return est.bps != 0; }, 3 * HZ));
  local_irq_enable();
  EXPECT_EQ(est.bps, 4000ull);
  EXPECT_EQ(est.pps, 4ull);
  gen_kill_estimator(&b, &est);
  rtnl_lock();
  EXPECT_FALSE(gen_estimator_active(&b, &est));
  rtnl_unlock();
}

namespace {

qdisc *fifo(net_device *dev, const qdisc_ops *ops, int limit) {
  alignas(4) u8 buf[8];
  auto *a = (netlink_attr *)buf;
  a->nla_len = 8;
  a->nla_type = TCA_OPTIONS;
  memcpy(buf + 4, &limit, 4);
  qdisc *q = qdisc_alloc(&dev->_tx[0], ops);
  if (IS_ERR(q)) return nullptr;
  q->parent = TC_H_ROOT;
  if (ops->init(q, limit < 0 ? nullptr : a) != 0) {
    qdisc_destroy(q);
    return nullptr;
  }
  return q;
}

}  // namespace

SELFTEST(tc_fifo, limits_and_verdicts) {
  net_device *dev = test_netdev_register("tcf%d", false, false);
  ASSERT_TRUE(dev);
  // pfifo with limit 0: every packet dropped and counted, no direct hand-off.
  qdisc *q = fifo(dev, &pfifo_qdisc_ops, 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->flags & TCQ_F_CAN_BYPASS, 0u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(q->enqueue(pkt(100), q), NET_XMIT_DROP);
  EXPECT_EQ(q->qstats.drops, 3u);
  EXPECT_EQ(q->q.qlen, 0u);
  qdisc_destroy(q);
  // bfifo without options: queue length times (MTU + header).
  q = fifo(dev, &bfifo_qdisc_ops, -1);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, 1514000u);
  EXPECT_TRUE(q->flags & TCQ_F_CAN_BYPASS);
  qdisc_destroy(q);
  q = fifo(dev, &bfifo_qdisc_ops, 250);
  EXPECT_EQ(q->enqueue(pkt(200), q), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->enqueue(pkt(51), q), NET_XMIT_DROP);
  EXPECT_EQ(q->enqueue(pkt(50), q), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->qstats.backlog, 250u);
  EXPECT_EQ(q->ops->drop(q), 50u);
  EXPECT_EQ(q->qstats.drops, 1u);  // drop() does not count
  skbuff *s = q->dequeue(q);
  EXPECT_EQ(q->bstats.bytes, 200ull);
  kfree_skb(s);
  qdisc_destroy(q);
  // pfifo_head_drop at its limit keeps the newest and answers 2.
  q = fifo(dev, &pfifo_head_drop_qdisc_ops, 2);
  ASSERT_TRUE(q);
  skbuff *p[3] = {pkt(10), pkt(20), pkt(30)};
  EXPECT_EQ(q->enqueue(p[0], q), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->enqueue(p[1], q), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->enqueue(p[2], q), NET_XMIT_CN);
  EXPECT_EQ(q->q.qlen, 2u);
  EXPECT_EQ(q->qstats.drops, 1u);
  EXPECT_EQ(q->qstats.backlog, 50u);
  EXPECT_EQ(q->ops->peek(q), p[1]);
  // A bad option is refused; fifo_set_limit changes the limit.
  EXPECT_EQ(fifo_set_limit(q, 7), 0);
  EXPECT_EQ(q->limit, 7u);
  qdisc_destroy(q);
  // The default child of a class-based parent: parent id = major:1.
  qdisc parent_rec = {};
  parent_rec.handle = 0x50000;
  parent_rec.dev_queue = &dev->_tx[0];
  q = fifo_create_dflt(&parent_rec, &bfifo_qdisc_ops, 3000);
  ASSERT_TRUE(!IS_ERR(q));
  EXPECT_EQ(q->parent, 0x50001u);
  EXPECT_EQ(q->limit, 3000u);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

SELFTEST(tc_mq, four_queues_graft_and_sums) {
  net_device *one = test_netdev_register("tcm%d", false, false, 1);
  net_device *dev = test_netdev_register("tcm%d", true, false, 4);
  ASSERT_TRUE(one && dev);
  // Refused away from the root and on a single-queue device.
  qdisc *q = qdisc_alloc(&one->_tx[0], &mq_qdisc_ops);
  ASSERT_TRUE(!IS_ERR(q));
  q->parent = TC_H_ROOT;
  EXPECT_EQ(mq_qdisc_ops.init(q, nullptr), -EOPNOTSUPP);
  qdisc_destroy(q);
  q = qdisc_alloc(&dev->_tx[0], &mq_qdisc_ops);
  q->parent = 0x10001;
  EXPECT_EQ(mq_qdisc_ops.init(q, nullptr), -EOPNOTSUPP);
  qdisc_destroy(q);
  // Opened: mq at the root, an FQ-CoDel child on every queue.
  EXPECT_EQ(dev->qdisc->ops, &mq_qdisc_ops);
  EXPECT_TRUE(dev->qdisc->flags & TCQ_F_MQROOT);
  for (unsigned i = 0; i < 4; i++) {
    qdisc *c = dev->_tx[i].qdisc_sleeping;
    EXPECT_EQ(c->ops, &fq_codel_qdisc_ops);
    EXPECT_EQ(c->flags & (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT), TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT);
    EXPECT_EQ(c->parent, i + 1);
    c->bstats.bytes = 100 * (i + 1);
    c->qstats.drops = 1;
  }
  EXPECT_EQ(dev->qdisc->ops->dump(dev->qdisc, nullptr), 0);
  EXPECT_EQ(dev->qdisc->bstats.bytes, 1000ull);
  EXPECT_EQ(dev->qdisc->qstats.drops, 4u);
  // Grafting pfifo on class 2 replaces queue 1's child.
  {
    rtnl_guard g;
    qdisc *p = qdisc_create_dflt(&dev->_tx[1], &pfifo_qdisc_ops, 2);
    ASSERT_TRUE(p);
    p->handle = 0x70000;
    EXPECT_EQ(qdisc_graft(dev, dev->qdisc, nullptr, nullptr, 2, p, nullptr), 0);
    EXPECT_EQ(dev->_tx[1].qdisc_sleeping, p);
    EXPECT_EQ(p->flags & (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT), TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT);
    EXPECT_EQ(qdisc_leaf(dev->qdisc, 2), p);
    EXPECT_TRUE(qdisc_leaf(dev->qdisc, 5) == nullptr);
  }
  test_netdev_destroy(dev);
  test_netdev_destroy(one);
}

namespace {

// A traffic-control request as a privileged kernel sender makes it.
struct tc_req {
  skbuff *skb;
  nlmsghdr *nlh;
  tc_req(int type, u16 flags, int ifindex, u32 handle, u32 parent) {
    skb = alloc_skb(512, GFP_KERNEL);
    nlh = nlmsg_put(skb, 0, 1, type, sizeof(tcmsg), NLM_F_REQUEST | flags);
    auto *t = (tcmsg *)nlmsg_data(nlh);
    memset(t, 0, sizeof(*t));
    t->tcm_ifindex = ifindex;
    t->tcm_handle = handle;
    t->tcm_parent = parent;
    NETLINK_CB(skb).flags = NETLINK_SKB_DST;
  }
  ~tc_req() { kfree_skb(skb); }
  tc_req &kind(const char *k) {
    (void)nla_put_string(skb, TCA_KIND, k);
    return *this;
  }
  tc_req &attr(int type, const void *p, int len) {
    (void)nla_put(skb, type, len, p);
    return *this;
  }
  int run() {
    nlmsg_end(skb, nlh);
    rtnl_guard g;
    return rtnl_get_doit(0, nlh->nlmsg_type)(skb, nlh);
  }
};

// Qdiscs on the device's list besides the root.
int listed(net_device *dev) {
  rtnl_guard g;
  int n = 0;
  qdisc *q;
  list_for_each_entry (q, &dev->qdisc->list, list) n++;
  return n;
}

// One pass of a dump of `type` for the device; the messages land in `out`.
struct tc_dump {
  skbuff *req, *out;
  netlink_dump_state cb = {};
  tc_dump(int type, int ifindex, unsigned room = 3000) {
    req = alloc_skb(128, GFP_KERNEL);
    nlmsghdr *rh = nlmsg_put(req, 0, 9, type, sizeof(tcmsg), NLM_F_REQUEST | NLM_F_DUMP);
    memset(nlmsg_data(rh), 0, sizeof(tcmsg));
    ((tcmsg *)nlmsg_data(rh))->tcm_ifindex = ifindex;
    nlmsg_end(req, rh);
    cb.skb = req;
    cb.nlh = rh;
    out = alloc_skb(room, GFP_KERNEL);
    // Exactly `room` bytes, whatever the allocator rounded up to.
    skb_reserve(out, (int)(skb_tailroom(out) - room));
  }
  int pass() {
    skb_trim(out, 0);
    rtnl_guard g;
    (void)rtnl_get_dumpit(0, cb.nlh->nlmsg_type)(out, &cb);
    int n = 0, rem = (int)out->len;
    for (nlmsghdr *h = (nlmsghdr *)out->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) n++;
    return n;
  }
  ~tc_dump() {
    kfree_skb(out);
    kfree_skb(req);
  }
};

}  // namespace

SELFTEST(tc_qdisc_msg, create_replace_delete) {
  net_device *dev = test_netdev_register("tcq%d", true, false);
  ASSERT_TRUE(dev);
  int ix = dev->ifindex;
  qdisc *dflt = dev->qdisc;
  EXPECT_EQ(dflt->ops, &fq_codel_qdisc_ops);
  // The default root cannot be deleted; parent 0 names nothing to delete from.
  EXPECT_EQ(tc_req(RTM_DELQDISC, 0, ix, 0, TC_H_ROOT).run(), -ENOENT);
  EXPECT_EQ(tc_req(RTM_DELQDISC, 0, ix, 0, 0).run(), -EINVAL);
  EXPECT_EQ(tc_req(RTM_DELQDISC, 0, ix + 1000, 0, TC_H_ROOT).run(), -ENODEV);
  // A short message is refused.
  {
    tc_req r(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x10000, TC_H_ROOT);
    nlmsg_end(r.skb, r.nlh);
    r.nlh->nlmsg_len = 30;
    rtnl_guard g;
    EXPECT_EQ(tc_modify_qdisc(r.skb, r.nlh), -EINVAL);
  }
  // A new root 1:0 replaces FQ-CoDel.
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x10000, TC_H_ROOT).kind("pfifo").run(), 0);
  EXPECT_EQ(dev->qdisc->ops, &pfifo_qdisc_ops);
  EXPECT_EQ(dev->qdisc->handle, 0x10000u);
  EXPECT_EQ(dev->_tx[0].qdisc, dev->qdisc);
  EXPECT_EQ(dev->qdisc->limit, 1000u);
  // Again with the exclusive flag: it exists.
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, ix, 0x10000, TC_H_ROOT).kind("pfifo").run(), -EEXIST);
  // Changed in place (same handle): the new limit.
  u32 lim = 5;
  EXPECT_EQ(tc_req(RTM_NEWQDISC, 0, ix, 0x10000, TC_H_ROOT).kind("pfifo").attr(TCA_OPTIONS, &lim, 4).run(), 0);
  EXPECT_EQ(dev->qdisc->limit, 5u);
  EXPECT_EQ(tc_req(RTM_NEWQDISC, 0, ix, 0x10000, TC_H_ROOT).kind("bfifo").run(), -EINVAL);
  // An unknown kind: -ENOENT and nothing left.
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ix, 0, TC_H_ROOT).kind("nosuchkind").run(), -ENOENT);
  EXPECT_EQ(dev->qdisc->ops, &pfifo_qdisc_ops);
  // Creations without a handle take successive automatic ones.
  u32 h[2];
  for (u32 &hv : h) {
    EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ix, 0, TC_H_ROOT).kind("bfifo").run(), 0);
    hv = dev->qdisc->handle;
    EXPECT_TRUE(hv >= 0x80010000u && TC_H_MIN(hv) == 0);
  }
  EXPECT_TRUE(h[1] == h[0] + 0x10000 || h[1] == 0x80010000u);
  // Class requests on a qdisc without classes.
  EXPECT_EQ(tc_req(RTM_GETTCLASS, 0, ix, 0, TC_H_ROOT).run(), -EINVAL);
  // Delete: the device falls back to its default root.
  EXPECT_EQ(tc_req(RTM_DELQDISC, 0, ix, 0, TC_H_ROOT).kind("pfifo").run(), -EINVAL);
  EXPECT_EQ(tc_req(RTM_DELQDISC, 0, ix, 0, TC_H_ROOT).run(), 0);
  EXPECT_EQ(dev->qdisc->ops, &fq_codel_qdisc_ops);
  EXPECT_EQ(dev->qdisc->handle, 0u);
  // A rate estimator on the multiqueue root is refused; elsewhere it runs.
  u8 est[2] = {(u8)-2, 2};
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x20000, TC_H_ROOT).kind("pfifo").attr(TCA_RATE, est, 2).run(), 0);
  {
    rtnl_guard g;
    EXPECT_TRUE(gen_estimator_active(&dev->qdisc->bstats, &dev->qdisc->rate_est));
  }
  gnet_stats_basic_packed *watched = &dev->qdisc->bstats;
  gnet_stats_rate_est64 *rate = &dev->qdisc->rate_est;
  EXPECT_EQ(tc_req(RTM_DELQDISC, 0, ix, 0x20000, TC_H_ROOT).run(), 0);
  {
    rtnl_guard g;
    EXPECT_FALSE(gen_estimator_active(watched, rate));
  }
  test_netdev_destroy(dev);
}

SELFTEST(tc_qdisc_msg, fq_codel_classes_and_dump_layout) {
  net_device *dev = test_netdev_register("tcq%d", true, false);
  ASSERT_TRUE(dev);
  int ix = dev->ifindex;
  EXPECT_EQ(tc_req(RTM_GETTCLASS, 0, ix, 1, 0).run(), -ENOENT);
  EXPECT_EQ(tc_req(RTM_DELTCLASS, 0, ix, 1, 0).run(), -ENOENT);
  EXPECT_EQ(tc_req(RTM_NEWTCLASS, 0, ix, 1, 0).run(), -ENOENT);
  EXPECT_EQ(tc_req(RTM_NEWTCLASS, NLM_F_CREATE, ix, 1, 0).run(), -EOPNOTSUPP);
  // Two active flows: the class dump lists them with their 40-byte records.
  qdisc *q = dev->qdisc;
  const u32 flows[] = {3, 9};
  for (u32 flow : flows) {
    skbuff *s = pkt(100);
    s->priority = flow;  // major 0 = the default root's handle
    bh_guard g;
    EXPECT_EQ(q->enqueue(s, q), NET_XMIT_SUCCESS);
  }
  {
    tc_dump d(RTM_GETTCLASS, ix);
    EXPECT_EQ(d.pass(), 2);
    auto *h = (nlmsghdr *)d.out->data;
    EXPECT_EQ(((tcmsg *)nlmsg_data(h))->tcm_handle, 3u);
    EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
    const netlink_attr *x = nla_find(nlmsg_attrdata(h, sizeof(tcmsg)), nlmsg_attrlen(h, sizeof(tcmsg)), TCA_XSTATS);
    ASSERT_TRUE(x);
    EXPECT_EQ(nla_len(x), 40);
    EXPECT_EQ(d.pass(), 0);  // resumed: nothing more
  }
  // The qdisc dump: kind, options, the statistics nest {4, 1, 3}, the
  // 40-byte compatibility record and the 40-byte extended record.
  {
    skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    rtnl_lock();
    int len = tc_fill_qdisc(skb, q, TC_H_ROOT, 0, 0, 0, RTM_NEWQDISC);
    rtnl_unlock();
    EXPECT_TRUE(len > 0);
    auto *h = (nlmsghdr *)skb->data;
    const netlink_attr *a;
    int rem;
    int types[8], n = 0;
    nla_for_each_attr (a, nlmsg_attrdata(h, sizeof(tcmsg)), nlmsg_attrlen(h, sizeof(tcmsg)), rem)
      if (n < 8) types[n++] = nla_type(a);
    ASSERT_TRUE(n == 5);
    const int want[] = {TCA_KIND, TCA_OPTIONS, TCA_STATS2, TCA_STATS, TCA_XSTATS};
    for (int i = 0; i < 5; i++) EXPECT_EQ(types[i], want[i]);
    const netlink_attr *st = nla_find(nlmsg_attrdata(h, sizeof(tcmsg)), nlmsg_attrlen(h, sizeof(tcmsg)), TCA_STATS2);
    n = 0;
    nla_for_each_attr (a, (const netlink_attr *)nla_data(st), nla_len(st), rem)
      if (n < 8) types[n++] = nla_type(a);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(types[0], TCA_STATS_APP);
    EXPECT_EQ(types[1], TCA_STATS_BASIC);
    EXPECT_EQ(types[2], TCA_STATS_QUEUE);
    const netlink_attr *c = nla_find(nlmsg_attrdata(h, sizeof(tcmsg)), nlmsg_attrlen(h, sizeof(tcmsg)), TCA_STATS);
    EXPECT_EQ(nla_len(c), 40);
    EXPECT_EQ(((const tc_stats *)nla_data(c))->qlen, 2u);
    EXPECT_FALSE(in_softirq());
    kfree_skb(skb);
  }
  test_netdev_destroy(dev);
}

SELFTEST(tc_qdisc_msg, mq_class_graft_and_loops) {
  net_device *dev = test_netdev_register("tcq%d", true, false, 4);
  ASSERT_TRUE(dev);
  int ix = dev->ifindex;
  EXPECT_EQ(listed(dev), 4);
  // The qdisc dump resumes: passes with room for few messages list what
  // one large pass does (mq and its four children at least).
  {
    tc_dump whole(RTM_GETQDISC, 0, NLMSG_GOODSIZE);
    int all = 0;
    for (int i = 0, got; i < 64 && (got = whole.pass()) > 0; i++) all += got;
    tc_dump d(RTM_GETQDISC, 0, 400);
    int total = 0, passes = 0;
    for (int got; passes < 256 && (got = d.pass()) > 0; passes++) total += got;
    EXPECT_EQ(total, all);
    EXPECT_TRUE(all >= 5);
    EXPECT_TRUE(passes >= 3);
  }
  // pfifo on class 2 of the default mq (handle 0).
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x30000, 0x2).kind("pfifo").run(), 0);
  qdisc *p = dev->_tx[1].qdisc_sleeping;
  EXPECT_EQ(p->ops, &pfifo_qdisc_ops);
  EXPECT_EQ(p->handle, 0x30000u);
  EXPECT_EQ(p->flags & (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT), TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT);
  EXPECT_EQ(listed(dev), 4);
  // mq refuses a parent other than the root.
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x40000, 0x3).kind("mq").run(), -EOPNOTSUPP);
  // Grafting a qdisc under itself loops.
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ix, 0x30000, 0x30001).kind("pfifo").run(), -ELOOP);
  // Under a qdisc without classes: no graft operation.
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x50000, 0x30001).kind("pfifo").run(), -EOPNOTSUPP);
  EXPECT_EQ(listed(dev), 4);
  EXPECT_EQ(tc_req(RTM_GETTCLASS, 0, ix, 2, 0).run(), 0);
  EXPECT_EQ(tc_req(RTM_GETTCLASS, 0, ix, 9, 0).run(), -ENOENT);
  {
    tc_dump d(RTM_GETTCLASS, ix);
    EXPECT_EQ(d.pass(), 4);
    auto *h = (nlmsghdr *)d.out->data;
    h = (nlmsghdr *)((u8 *)h + NLMSG_ALIGN(h->nlmsg_len));
    auto *t = (tcmsg *)nlmsg_data(h);
    EXPECT_EQ(t->tcm_parent, TC_H_ROOT);
    EXPECT_EQ(t->tcm_handle, 2u);
    EXPECT_EQ(t->tcm_info, 0x30000u);
  }
  // Deleting the child puts noop on that queue until the next activation.
  EXPECT_EQ(tc_req(RTM_DELQDISC, 0, ix, 0x30000, 0x2).run(), 0);
  EXPECT_EQ(listed(dev), 3);
  test_netdev_destroy(dev);
}

SELFTEST(tc_qdisc_msg, random_requests_leave_nothing) {
  net_device *dev = test_netdev_register("tcq%d", true, false);
  ASSERT_TRUE(dev);
  int ix = dev->ifindex;
  qdisc *root = dev->qdisc;
  u32 seed = 0x7c5u;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u; };
  const int types[] = {RTM_NEWQDISC, RTM_DELQDISC, RTM_GETQDISC, RTM_NEWTCLASS, RTM_DELTCLASS, RTM_GETTCLASS};
  const char *kinds[] = {"fq_codel", "pfifo", "bfifo", "mq", "zzz", ""};
  for (int i = 0; i < 300; i++) {
    int type = types[rnd() % 6];
    // Never the create flag: nothing may come to exist.
    u16 flags = (u16)(rnd() & (NLM_F_EXCL | NLM_F_REPLACE | NLM_F_ECHO));
    u32 handle = (rnd() & 1) ? rnd() : (rnd() & 0x3) << 16;
    u32 parent = (rnd() & 1) ? TC_H_ROOT : rnd();
    if (type == RTM_DELQDISC && parent == TC_H_ROOT) parent = 0;  // the root itself may go: not this
    tc_req r(type, flags, (rnd() & 7) ? ix : (int)rnd(), handle, parent);
    int nattr = (int)(rnd() % 4);
    for (int a = 0; a < nattr; a++) {
      u8 junk[12];
      for (u8 &b : junk) b = (u8)rnd();
      int t = (int)(rnd() % 10);
      if (t == TCA_KIND) r.kind(kinds[rnd() % 6]);
      else if (t != TCA_OPTIONS || type != RTM_NEWQDISC) r.attr(t, junk, (int)(rnd() % 12));
    }
    int err = r.run();
    if (type != RTM_GETQDISC && type != RTM_GETTCLASS) EXPECT_TRUE(err < 0);
  }
  EXPECT_EQ(dev->qdisc, root);
  EXPECT_EQ(root->ops, &fq_codel_qdisc_ops);
  EXPECT_EQ(listed(dev), 0);
  test_netdev_destroy(dev);
}

SELFTEST(tc_qdisc_msg, kind_requests_loops_and_shared_size_tables) {
  tctest_kinds_register();
  net_device *dev = test_netdev_register("tcq%d", true, false);
  ASSERT_TRUE(dev);
  int ix = dev->ifindex;
  // An unknown kind: one module request, then -ENOENT.
  {
    tc_request_log log;
    EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ix, 0, TC_H_ROOT).kind("nosuchkind").run(), -ENOENT);
    EXPECT_EQ(log.count("sch_nosuchkind"), 1);
  }
  // A class-based root 1:0 with a second one on its class 1; grafting the
  // root under its own child loops.
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x10000, TC_H_ROOT).kind("tctest_cls").run(), 0);
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x20000, 0x10001).kind("tctest_cls").run(), 0);
  EXPECT_EQ(listed(dev), 1);
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x10000, 0x20001).kind("tctest_cls").run(), -ELOOP);
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x20000, 0x20002).kind("tctest_cls").run(), -ELOOP);
  // Class messages reach the kind's classes: get answers, delete has no operation.
  EXPECT_EQ(tc_req(RTM_GETTCLASS, 0, ix, 0x10002, 0).run(), 0);
  EXPECT_EQ(tc_req(RTM_DELTCLASS, 0, ix, 0x10002, 0).run(), -EOPNOTSUPP);
  EXPECT_EQ(tc_req(RTM_GETTCLASS, 0, ix, 0x20001, 0x10000).run(), -EINVAL);
  // The class dump resumes across passes: four classes of each qdisc.
  {
    tc_dump d(RTM_GETTCLASS, ix, 600);
    int total = 0;
    for (int i = 0, got; i < 16 && (got = d.pass()) > 0; i++) total += got;
    EXPECT_EQ(total, 8);
  }
  // Two qdiscs with the same size table share one.
  alignas(4) u8 stab[4 + 4 + sizeof(tc_sizespec)] = {};
  auto *outer = (netlink_attr *)stab, *base = (netlink_attr *)(stab + 4);
  outer->nla_len = sizeof(stab);
  outer->nla_type = TCA_STAB;
  base->nla_len = 4 + sizeof(tc_sizespec);
  base->nla_type = 1;
  tc_sizespec sizes = {};
  sizes.overhead = 24;
  memcpy(stab + 8, &sizes, sizeof(sizes));
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x30000, 0x10002).kind("pfifo").attr(TCA_STAB, stab + 4, sizeof(stab) - 4).run(), 0);
  EXPECT_EQ(tc_req(RTM_NEWQDISC, NLM_F_CREATE, ix, 0x40000, 0x10003).kind("bfifo").attr(TCA_STAB, stab + 4, sizeof(stab) - 4).run(), 0);
  {
    rtnl_guard g;
    qdisc *a = qdisc_lookup(dev, 0x30000), *b = qdisc_lookup(dev, 0x40000);
    ASSERT_TRUE(a && b && a->stab);
    EXPECT_EQ(a->stab, b->stab);
    EXPECT_EQ(a->stab->refcnt, 2);
    EXPECT_EQ(a->stab->szopts.overhead, 24);
  }
  // Deleting the root takes the whole tree with it.
  EXPECT_EQ(tc_req(RTM_DELQDISC, 0, ix, 0x10000, TC_H_ROOT).run(), 0);
  EXPECT_EQ(listed(dev), 0);
  EXPECT_EQ(dev->qdisc->ops, &fq_codel_qdisc_ops);
  test_netdev_destroy(dev);
}
