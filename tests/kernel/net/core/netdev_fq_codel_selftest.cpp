// FQ-CoDel driven through its operations on a test device with a queue,
// and the qdisc registry, handles and shared tables around it.
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/checksum.h>
#include <veska/cred.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/netdevice.h>
#include <veska/pkt_sched.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sch_fq_codel.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

int freed;
void count_free(skbuff *) { freed++; }

// A buffer that counts as len bytes, flow-steered by priority when flow is
// non-zero. Only the first 128 bytes exist: the qdisc goes by the length
// in the control block, and the smallest boards need their memory.
skbuff *pkt(unsigned len, u32 flow, u16 proto = 0) {
  unsigned real = len < 128 ? len : 128;
  skbuff *skb = alloc_skb(real + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  memset(skb_put(skb, real), 0, real);
  skb->priority = flow ? 0x10000u | flow : 0;
  skb->protocol = cpu_to_be16(proto);
  skb->network_header = (u16)(skb->data - skb->head);
  skb->destructor = count_free;
  qdisc_skb_cb_of(skb)->pkt_len = len;
  return skb;
}

// Options as a nested attribute: pairs of (type, value).
struct opts {
  alignas(4) u8 buf[128];
  netlink_attr *nest() { return (netlink_attr *)buf; }
  opts(size_t n, const u32 (*rows)[2]) {
    memset(buf, 0, sizeof(buf));
    auto *head = (netlink_attr *)buf;
    u8 *p = buf + 4;
    for (size_t i = 0; i < n; i++) {
      auto *a = (netlink_attr *)p;
      a->nla_len = 8;
      a->nla_type = (u16)rows[i][0];
      memcpy(p + 4, &rows[i][1], 4);
      p += 8;
    }
    head->nla_len = (u16)(p - buf);
    head->nla_type = 2;
  }
};
#define OPTS(...)                                            \
  ({                                                         \
    static const u32 rows_[][2] = {__VA_ARGS__};             \
    opts(sizeof(rows_) / sizeof(rows_[0]), rows_);           \
  })

qdisc *make(net_device *dev, netlink_attr *opt = nullptr, int *err = nullptr) {
  qdisc *q = qdisc_alloc(&dev->_tx[0], &fq_codel_qdisc_ops);
  if (IS_ERR(q)) return nullptr;
  q->handle = 0x10000;
  q->parent = TC_H_ROOT;
  q->flags |= TCQ_F_NOPARENT;
  rtnl_guard g;
  int e = fq_codel_qdisc_ops.init(q, opt);
  if (err) *err = e;
  if (e) {
    qdisc_destroy(q);
    return nullptr;
  }
  return q;
}

int change(qdisc *q, opts o) {
  rtnl_guard g;
  return fq_codel_qdisc_ops.change(q, o.nest());
}

fq_codel_sched_data *fq(qdisc *q) { return (fq_codel_sched_data *)qdisc_priv(q); }

int flow_len(qdisc *q, unsigned idx) {
  int n = 0;
  for (skbuff *s = fq(q)->flows[idx].head; s; s = s->next) n++;
  return n;
}

void drain(qdisc *q) {
  while (skbuff *s = q->dequeue(q)) kfree_skb(s);
}

net_device *queued_dev() { return test_netdev_register("fqc%d", false, false); }

// Keeps four 1000-byte buffers of flow 1 queued, each enqueued `waited`
// ago; an IPv4 kind gets a header with the given TOS byte.
void keep_standing(qdisc *q, codel_time waited, u16 proto = 0, u8 tos = 0) {
  while (q->q.qlen < 4) {
    skbuff *p = pkt(1000, 1, proto);
    if (proto == 0x0800) {
      p->data[0] = 0x45;
      p->data[1] = tos;
    }
    (void)q->enqueue(p, q);
    *(codel_time *)qdisc_skb_cb_of(p)->data = codel_get_time() - waited;
  }
}

}  // namespace

SELFTEST(netdev_fq_codel, defaults_and_dump_order) {
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  qdisc *q = make(dev);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, 10240u);
  EXPECT_EQ(fq(q)->flows_cnt, 1024u);
  EXPECT_EQ(fq(q)->quantum, 1514u);
  EXPECT_EQ(fq(q)->memory_limit, 4194304u);
  EXPECT_EQ(fq(q)->cparams.target, 4882u);
  EXPECT_EQ(fq(q)->cparams.interval, 97656u);
  EXPECT_TRUE(q->flags & TCQ_F_CAN_BYPASS);

  for (int pass = 0; pass < 2; pass++) {
    skbuff *msg = alloc_skb(256, GFP_KERNEL);
    ASSERT_TRUE(msg);
    EXPECT_TRUE(fq_codel_qdisc_ops.dump(q, msg) > 0);
    auto *nest = (netlink_attr *)msg->data;
    EXPECT_EQ(nest->nla_type, 2);
    static const int order[] = {1, 2, 3, 4, 6, 8, 9, 5, 7};
    u32 values[10] = {};
    int i = 0;
    netlink_attr *a;
    int rem;
    nla_for_each_attr(a, (netlink_attr *)nla_data(nest), nla_len(nest), rem) {
      if (i < 9) EXPECT_EQ(nla_type(a), order[i]);
      memcpy(&values[nla_type(a) % 10], nla_data(a), 4);
      i++;
    }
    // 1024-ns units: 1000 us is stored as 976 and reads back 999.
    EXPECT_EQ(values[1], pass ? 999u : 4999u);
    EXPECT_EQ(values[3], 99999u);
    // The CE threshold only once it is set.
    EXPECT_EQ(i, pass ? 9 : 8);
    kfree_skb(msg);
    if (!pass) EXPECT_EQ(change(q, OPTS({7, 2000}, {1, 1000})), 0);
  }
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_fq_codel, option_limits) {
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  int err = 0;
  EXPECT_EQ(make(dev, OPTS({5, 0}).nest(), &err), (qdisc *)nullptr);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_EQ(make(dev, OPTS({5, 65537}).nest(), &err), (qdisc *)nullptr);
  EXPECT_EQ(err, -EINVAL);
  qdisc *q = make(dev, OPTS({5, 16}).nest());
  ASSERT_TRUE(q);
  EXPECT_EQ(fq(q)->flows_cnt, 16u);
  // The tables exist: the count is fixed.
  EXPECT_EQ(change(q, OPTS({5, 16})), -EINVAL);
  {
    rtnl_guard g;
    EXPECT_EQ(fq_codel_qdisc_ops.change(q, nullptr), -EINVAL);
  }
  EXPECT_EQ(change(q, OPTS({6, 100}, {8, 0}, {9, 0xFFFFFFFF}, {4, 0})), 0);
  EXPECT_EQ(fq(q)->quantum, 256u);
  EXPECT_EQ(fq(q)->drop_batch_size, 1u);
  EXPECT_EQ(fq(q)->memory_limit, 2147483648u);
  EXPECT_FALSE(fq(q)->cparams.ecn);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_fq_codel, classification) {
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  qdisc *q = make(dev, OPTS({5, 8}).nest());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->enqueue(pkt(100, 5), q), NET_XMIT_SUCCESS);
  EXPECT_EQ(flow_len(q, 4), 1);
  // Minor 0, minors past the flow count and another handle's major fall
  // back to the hash: one flow for the three equal buffers, whichever.
  skbuff *a = pkt(100, 0), *b = pkt(100, 9), *c = pkt(100, 3);
  c->priority = 0x20003;
  EXPECT_EQ(q->enqueue(a, q), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->enqueue(b, q), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->enqueue(c, q), NET_XMIT_SUCCESS);
  int hashed = -1;
  for (unsigned i = 0; i < 8; i++)
    if (flow_len(q, i) >= 3) hashed = (int)i;
  ASSERT_TRUE(hashed >= 0);
  EXPECT_EQ(flow_len(q, 4), hashed == 4 ? 4 : 1);
  EXPECT_EQ(q->q.qlen, 4u);
  EXPECT_EQ(fq(q)->new_flow_count, hashed == 4 ? 1u : 2u);
  drain(q);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_fq_codel, overload_batch_drop) {
  if (totalram_pages < 4096) SELFTEST_SKIP("the smallest boards lack room for its queues");
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  // A fat flow of 100 buffers of 1000 bytes: the 100th is over the limit
  // and half the flow's backlog goes, not the whole batch of 64.
  qdisc *q = make(dev, OPTS({2, 99}, {5, 16}).nest());
  ASSERT_TRUE(q);
  freed = 0;
  int rc = 0;
  for (int i = 0; i < 100; i++) rc = q->enqueue(pkt(1000, 1), q);
  EXPECT_EQ(rc, NET_XMIT_CN);
  EXPECT_EQ(freed, 50);
  EXPECT_EQ(q->q.qlen, 50u);
  EXPECT_EQ(q->qstats.drops, 50u);
  EXPECT_EQ(q->qstats.backlog, 50000u);
  EXPECT_EQ(fq(q)->drop_overlimit, 50u);
  EXPECT_EQ(fq(q)->flows[0].dropped, 50u);
  drain(q);
  qdisc_destroy(q);

  // Over the limit with another flow the fattest: that flow pays and the
  // buffer stays (0); when the buffer's own flow is fattest, 2.
  q = make(dev, OPTS({2, 10}, {5, 16}, {8, 1}).nest());
  ASSERT_TRUE(q);
  for (int i = 0; i < 7; i++) EXPECT_EQ(q->enqueue(pkt(500, 1), q), NET_XMIT_SUCCESS);
  for (int i = 0; i < 3; i++) EXPECT_EQ(q->enqueue(pkt(500, 2), q), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->enqueue(pkt(500, 2), q), NET_XMIT_SUCCESS);
  EXPECT_EQ(flow_len(q, 0), 6);
  EXPECT_EQ(flow_len(q, 1), 4);
  EXPECT_EQ(q->enqueue(pkt(500, 1), q), NET_XMIT_CN);
  EXPECT_EQ(flow_len(q, 0), 6);
  // The drop operation takes one buffer of the fattest flow; on an empty
  // qdisc it takes nothing.
  EXPECT_EQ(fq_codel_qdisc_ops.drop(q), 500u);
  EXPECT_EQ(flow_len(q, 0), 5);
  drain(q);
  EXPECT_EQ(fq_codel_qdisc_ops.drop(q), 0u);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_fq_codel, round_robin_and_old_list) {
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  qdisc *q = make(dev, OPTS({5, 16}, {6, 1000}).nest());
  ASSERT_TRUE(q);
  // Flow 1 uses its deficit and goes to the old list.
  for (int i = 0; i < 3; i++) (void)q->enqueue(pkt(600, 1), q);
  skbuff *s = q->dequeue(q);
  EXPECT_EQ(s->priority, 0x10001u);
  kfree_skb(s);
  s = q->dequeue(q);
  kfree_skb(s);
  // Deficit spent: flow 1 is old now. A new flow is served first.
  (void)q->enqueue(pkt(100, 2), q);
  s = q->dequeue(q);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->priority, 0x10002u);
  kfree_skb(s);
  // Flow 2 is empty while flow 1 waits on the old list: it goes behind it.
  s = q->dequeue(q);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->priority, 0x10001u);
  kfree_skb(s);
  fq_codel_flow *f2 = &fq(q)->flows[1];
  EXPECT_FALSE(list_empty(&f2->flowchain));
  EXPECT_EQ(f2->flowchain.next, &fq(q)->old_flows);
  EXPECT_EQ(q->dequeue(q), (skbuff *)nullptr);
  EXPECT_TRUE(list_empty(&f2->flowchain));
  EXPECT_EQ(q->q.qlen, 0u);
  EXPECT_EQ(q->qstats.backlog, 0u);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_fq_codel, codel_drops_standing_queue) {
  if (totalram_pages < 4096) SELFTEST_SKIP("the smallest boards lack room for its queues");
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  qdisc *q = make(dev, OPTS({5, 16}).nest());
  ASSERT_TRUE(q);
  fq_codel_flow *f = &fq(q)->flows[0];
  // Every buffer waited 10 ms; one leaves each 2 ms for 400 ms.
  s64 start = ktime_get();
  codel_time ten_ms = us_to_codel_time(10000), one_ms = us_to_codel_time(1000);
  s64 first_drop = -1;
  s64 gaps[16];
  int ngaps = 0;
  s64 last_drop = 0;
  u32 drops = q->qstats.drops, drops_before = drops, flow_dropped = f->dropped;
  while (ktime_get() - start < 400000000) {
    keep_standing(q, ten_ms);
    kfree_skb(q->dequeue(q));
    if (q->qstats.drops != drops) {
      s64 now = ktime_get() - start;
      if (first_drop < 0) first_drop = now;
      else if (ngaps < 16) gaps[ngaps++] = now - last_drop;
      last_drop = now;
      drops = q->qstats.drops;
    }
    udelay(2000);
  }
  // The first drop comes one interval after the queue first stood.
  EXPECT_TRUE(first_drop >= 95000000 && first_drop < 130000000);
  EXPECT_TRUE(f->cvars.dropping);
  EXPECT_TRUE(ngaps >= 3);
  // Each gap is the control law's interval / sqrt(count) (the square root
  // kept by one Newton step per count), to within the 2 ms of the loop.
  codel_vars sim = {};
  sim.count = 1;
  sim.rec_inv_sqrt = 0xFFFF;
  for (int i = 0; i < ngaps; i++) {
    s64 want = (s64)codel_control_law(0, fq(q)->cparams.interval, sim.rec_inv_sqrt) << CODEL_SHIFT;
    EXPECT_TRUE(gaps[i] > want - 3000000 && gaps[i] < want + 3000000);
    if (i) EXPECT_TRUE(gaps[i] < gaps[0]);
    sim.count++;
    codel_newton_step(&sim);
  }
  EXPECT_TRUE(f->cvars.count >= 4);
  // Every drop was CoDel's on this flow, and the flow counts each.
  EXPECT_EQ(f->dropped - flow_dropped, q->qstats.drops - drops_before);
  // Short waits end the dropping state once they reach the head.
  for (int i = 0; i < 8; i++) {
    skbuff *p = pkt(1000, 1);
    (void)q->enqueue(p, q);
    *(codel_time *)qdisc_skb_cb_of(p)->data = codel_get_time() - one_ms;
  }
  for (int i = 0; i < 8 && f->cvars.ldelay > us_to_codel_time(5000); i++) kfree_skb(q->dequeue(q));
  EXPECT_TRUE(f->cvars.ldelay < us_to_codel_time(5000));
  EXPECT_FALSE(f->cvars.dropping);
  drain(q);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

// With ECN on, a standing queue of ECT packets is marked, not dropped:
// the marks count as the flow's drops and the queue's drop counter stays.
SELFTEST(netdev_fq_codel, codel_marks_ect_standing_queue) {
  if (totalram_pages < 4096) SELFTEST_SKIP("the smallest boards lack room for its queues");
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  qdisc *q = make(dev, OPTS({5, 16}).nest());
  ASSERT_TRUE(q);
  fq_codel_flow *f = &fq(q)->flows[0];
  s64 start = ktime_get();
  codel_time ten_ms = us_to_codel_time(10000);
  u32 marked = 0, out = 0;
  s64 first_mark = -1;
  while (ktime_get() - start < 250000000) {
    keep_standing(q, ten_ms, 0x0800, 0x02);  // ECT(0)
    skbuff *p = q->dequeue(q);
    ASSERT_TRUE(p);
    out++;
    if ((p->data[1] & 3) == 3) {
      if (first_mark < 0) first_mark = ktime_get() - start;
      marked++;
    }
    kfree_skb(p);
    udelay(2000);
  }
  EXPECT_EQ(q->qstats.drops, 0u);
  EXPECT_TRUE(marked >= 2);
  EXPECT_TRUE(marked < out);
  EXPECT_TRUE(first_mark >= 95000000 && first_mark < 130000000);
  EXPECT_EQ(fq(q)->cstats.ecn_mark, marked);
  EXPECT_EQ(f->dropped, marked);
  EXPECT_TRUE(f->cvars.dropping);
  drain(q);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_fq_codel, ecn_marks) {
  // IPv4: not-ECT is not markable, ECT(0) and ECT(1) become CE with the
  // header checksum still right, CE counts as marked unchanged.
  struct {
    u8 tos;
    bool marked;
    u8 tos_after;
  } const v4[] = {{0x00, false, 0x00}, {0x02, true, 0x03}, {0x01, true, 0x03}, {0x03, true, 0x03}};
  for (auto &c : v4) {
    skbuff *skb = pkt(40, 0, 0x0800);
    u8 *h = skb->data;
    h[0] = 0x45;
    h[1] = c.tos;
    h[3] = 40;
    h[8] = 64;
    h[9] = 17;
    h[12] = 10, h[15] = 1, h[16] = 10, h[19] = 2;
    u16 sum = csum_fold(csum_partial(h, 20, 0));
    h[10] = (u8)(sum >> 8);
    h[11] = (u8)sum;
    EXPECT_EQ(fq_codel_set_ce(skb), c.marked);
    EXPECT_EQ(h[1], c.tos_after);
    EXPECT_EQ(csum_fold(csum_partial(h, 20, 0)), 0);
    kfree_skb(skb);
  }
  // IPv6: the traffic class gets CE and a complete checksum follows.
  skbuff *skb = pkt(40, 0, 0x86dd);
  u8 *h = skb->data;
  h[0] = 0x60;
  h[1] = 0x20;  // ECT(0)
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(h, 40, 0);
  EXPECT_TRUE(fq_codel_set_ce(skb));
  EXPECT_EQ(h[1], 0x30);
  EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(h, 40, 0)));
  h[1] = 0;
  EXPECT_FALSE(fq_codel_set_ce(skb));
  kfree_skb(skb);
  // Too short for its header, or another protocol: never marked.
  skb = pkt(10, 0, 0x0800);
  skb->data[1] = 0x02;
  EXPECT_FALSE(fq_codel_set_ce(skb));
  kfree_skb(skb);
  skb = pkt(40, 0, 0x0806);
  EXPECT_FALSE(fq_codel_set_ce(skb));
  kfree_skb(skb);
}

SELFTEST(netdev_fq_codel, limit_lowered_reset_destroy) {
  if (totalram_pages < 4096) SELFTEST_SKIP("the smallest boards lack room for its queues");
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  qdisc *q = make(dev, OPTS({5, 16}).nest());
  ASSERT_TRUE(q);
  freed = 0;
  for (int i = 0; i < 20; i++) (void)q->enqueue(pkt(200, 1 + i % 3), q);
  EXPECT_EQ(change(q, OPTS({2, 5})), 0);
  EXPECT_EQ(q->q.qlen, 5u);
  EXPECT_EQ(freed, 15);
  EXPECT_EQ(q->qstats.backlog, 1000u);
  // Reset frees what is left; destroy with buffers queued frees them too.
  qdisc_reset(q);
  EXPECT_EQ(freed, 20);
  EXPECT_EQ(q->q.qlen, 0u);
  EXPECT_EQ(q->qstats.backlog, 0u);
  EXPECT_EQ(fq(q)->memory_usage, 0u);
  EXPECT_TRUE(list_empty(&fq(q)->new_flows));
  for (int i = 0; i < 3; i++) (void)q->enqueue(pkt(200, 4), q);
  qdisc_destroy(q);
  EXPECT_EQ(freed, 23);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_fq_codel, attached_at_open) {
  net_device *dev = test_netdev_register("fqc%d", true, false);
  ASSERT_TRUE(dev);
  qdisc *q = dev->_tx[0].qdisc;
  EXPECT_EQ(q->ops, &fq_codel_qdisc_ops);
  EXPECT_EQ(dev->qdisc, q);
  EXPECT_EQ(q->flags & (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT), TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT);
  // Traffic through the transmit path reaches the driver.
  skbuff *skb = pkt(60, 0);
  skb->dev = dev;
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  EXPECT_EQ(test_priv(dev)->nsent, 1);
  test_netdev_sent_free(dev);
  // Reducing the backlog of a single-queue root touches nothing above it.
  qdisc_tree_reduce_backlog(q, 1, 100);
  test_netdev_destroy(dev);
  // The queue-less test device keeps the direct hand-off.
  dev = test_netdev_register("fqc%d", true, true);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->_tx[0].qdisc->ops, &noqueue_qdisc_ops);
  test_netdev_destroy(dev);
}

namespace {

int dummy_enqueue(skbuff *skb, qdisc *) {
  kfree_skb(skb);
  return 0;
}
skbuff *dummy_dequeue(qdisc *) { return nullptr; }
unsigned long dummy_get(qdisc *, u32) { return 1; }
void dummy_put(qdisc *, unsigned long) {}
void dummy_walk(qdisc *, qdisc_walker *) {}
qdisc *dummy_leaf(qdisc *, unsigned long) { return nullptr; }

struct test_class {
  qdisc_class_common common;
};

}  // namespace

SELFTEST(netdev_qdisc_api, registry) {
  rtnl_guard g;
  static qdisc_ops dup = {};
  strlcpy(dup.id, "fq_codel", sizeof(dup.id));
  EXPECT_EQ(register_qdisc(&dup), -EEXIST);
  EXPECT_EQ(register_qdisc(&fq_codel_qdisc_ops), -EEXIST);
  static qdisc_ops no_peek = {};
  strlcpy(no_peek.id, "tstnopeek", sizeof(no_peek.id));
  no_peek.dequeue = dummy_dequeue;
  EXPECT_EQ(register_qdisc(&no_peek), -EINVAL);
  static qdisc_ops bare = {};
  strlcpy(bare.id, "tstbare", sizeof(bare.id));
  EXPECT_EQ(register_qdisc(&bare), 0);
  EXPECT_EQ((void *)bare.enqueue, (void *)noop_qdisc_ops.enqueue);
  EXPECT_EQ((void *)bare.dequeue, (void *)noop_qdisc_ops.dequeue);
  EXPECT_EQ((void *)bare.peek, (void *)noop_qdisc_ops.peek);
  EXPECT_EQ(qdisc_lookup_default("tstbare"), &bare);
  EXPECT_EQ(unregister_qdisc(&bare), 0);
  EXPECT_EQ(unregister_qdisc(&bare), -ENOENT);
  EXPECT_EQ(qdisc_lookup_default("tstbare"), (const qdisc_ops *)nullptr);
  // Class operations need get, put, walk and leaf.
  static qdisc_class_ops cops = {};
  static qdisc_ops classful = {};
  strlcpy(classful.id, "tstclass", sizeof(classful.id));
  classful.enqueue = dummy_enqueue;
  classful.cl_ops = &cops;
  cops.get = dummy_get;
  cops.put = dummy_put;
  cops.walk = dummy_walk;
  EXPECT_EQ(register_qdisc(&classful), -EINVAL);
  cops.leaf = dummy_leaf;
  EXPECT_EQ(register_qdisc(&classful), 0);
  EXPECT_EQ(unregister_qdisc(&classful), 0);
  // The kinds start-up registered.
  const char *const kinds[] = {"fq_codel", "noqueue", "blackhole"};
  for (const char *k : kinds) EXPECT_TRUE(qdisc_lookup_default(k) != nullptr);
}

SELFTEST(netdev_qdisc_api, default_kind) {
  char name[16];
  EXPECT_EQ(qdisc_set_default("no-such-kind"), -ENOENT);
  qdisc_get_default(name, sizeof(name));
  EXPECT_TRUE(selftest_streq(name, "fq_codel"));
  cred *c = prepare_creds();
  ASSERT_TRUE(c);
  cap_lower(c->cap_effective, CAP_NET_ADMIN);
  const cred *old = override_creds(c);
  EXPECT_EQ(qdisc_set_default("fq_codel"), -EPERM);
  revert_creds(old);
  put_cred(c);
  EXPECT_EQ(qdisc_set_default("fq_codel"), 0);
}

SELFTEST(netdev_qdisc_api, size_tables) {
  // Nest 8 holding the 24-byte size-table record and four entries.
  alignas(4) u8 buf[64] = {};
  auto *nest = (netlink_attr *)buf;
  auto *base = (netlink_attr *)(buf + 4);
  base->nla_len = 4 + 24;
  base->nla_type = 1;
  tc_sizespec s = {.cell_log = 6, .size_log = 0, .cell_align = -1, .overhead = 24, .linklayer = 0, .mpu = 0,
                   .mtu = 0, .tsize = 4};
  memcpy(buf + 8, &s, sizeof(s));
  auto *data = (netlink_attr *)(buf + 32);
  data->nla_len = 4 + 8;
  data->nla_type = 2;
  const u16 entries[4] = {64, 128, 192, 256};
  memcpy(buf + 36, entries, 8);
  nest->nla_len = 44;
  nest->nla_type = 8;
  rtnl_guard g;
  qdisc_size_table *t = qdisc_get_stab(nest);
  ASSERT_TRUE(!IS_ERR(t));
  qdisc_size_table *t2 = qdisc_get_stab(nest);
  EXPECT_EQ(t2, t);
  EXPECT_EQ(t->refcnt, 2);
  struct {
    unsigned len, want;
  } const cases[] = {{100, 128}, {300, 384}, {1, 64}};
  for (auto &c : cases) {
    skbuff *skb = alloc_skb(c.len, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb_put(skb, c.len);
    __qdisc_calculate_pkt_len(skb, t);
    EXPECT_EQ(qdisc_skb_cb_of(skb)->pkt_len, c.want);
    kfree_skb(skb);
  }
  qdisc_put_stab(t2);
  qdisc_put_stab(t);
  // Without entries and with a large negative overhead: length 1.
  s.tsize = 0;
  s.overhead = -500;
  memcpy(buf + 8, &s, sizeof(s));
  nest->nla_len = 32;
  t = qdisc_get_stab(nest);
  ASSERT_TRUE(!IS_ERR(t));
  skbuff *skb = pkt(100, 0);
  __qdisc_calculate_pkt_len(skb, t);
  EXPECT_EQ(qdisc_skb_cb_of(skb)->pkt_len, 1u);
  kfree_skb(skb);
  qdisc_put_stab(t);
  // Entries promised but missing, or no size-table record.
  s.tsize = 4;
  memcpy(buf + 8, &s, sizeof(s));
  EXPECT_EQ(PTR_ERR(qdisc_get_stab(nest)), (long)-EINVAL);
  base->nla_type = 3;
  EXPECT_EQ(PTR_ERR(qdisc_get_stab(nest)), (long)-EINVAL);
}

SELFTEST(netdev_qdisc_api, rate_tables_detect_atm) {
  alignas(4) static u8 buf[4 + 1024];
  auto *tab = (netlink_attr *)buf;
  tab->nla_len = 4 + 1024;
  tab->nla_type = 3;
  u32 *t = (u32 *)(buf + 4);
  // ATM: sizes within one 48-byte cell cost the same.
  for (unsigned i = 0; i < 256; i++) t[i] = 100 * (((i + 1) * 8 + 47) / 48);
  tc_ratespec r = {.cell_log = 3, .linklayer = 0, .overhead = 0, .cell_align = 0, .mpu = 0, .rate = 125000};
  rtnl_guard g;
  qdisc_rate_table *rt = qdisc_get_rtab(&r, tab);
  ASSERT_TRUE(rt);
  EXPECT_EQ(r.linklayer, 2);
  EXPECT_EQ(rt->rate.linklayer, 0);
  tc_ratespec r0 = {.cell_log = 3, .linklayer = 0, .overhead = 0, .cell_align = 0, .mpu = 0, .rate = 125000};
  EXPECT_EQ(qdisc_get_rtab(&r0, tab), rt);
  EXPECT_EQ(rt->refcnt, 2);
  qdisc_put_rtab(rt);
  qdisc_put_rtab(rt);
  // Ethernet: every size its own cost; and any rate above 100 Mbit/s.
  for (unsigned i = 0; i < 256; i++) t[i] = 10 * (i + 1);
  tc_ratespec e = r0;
  rt = qdisc_get_rtab(&e, tab);
  EXPECT_EQ(e.linklayer, 1);
  qdisc_put_rtab(rt);
  for (unsigned i = 0; i < 256; i++) t[i] = 100 * (((i + 1) * 8 + 47) / 48);
  tc_ratespec fast = r0;
  fast.rate = 12500001;
  rt = qdisc_get_rtab(&fast, tab);
  EXPECT_EQ(fast.linklayer, 1);
  qdisc_put_rtab(rt);
  tc_ratespec none = r0;
  none.rate = 0;
  EXPECT_EQ(qdisc_get_rtab(&none, tab), (qdisc_rate_table *)nullptr);
}

SELFTEST(netdev_qdisc_api, class_hash_and_warnings) {
  qdisc_class_hash h;
  ASSERT_TRUE(qdisc_class_hash_init(&h) == 0);
  EXPECT_EQ(h.hashsize, 4u);
  test_class cls[6];
  for (int i = 0; i < 6; i++) {
    cls[i].common.classid = 0x10000u + (u32)i * 17;
    qdisc_class_hash_insert(&h, &cls[i].common);
    rtnl_guard g;
    qdisc_class_hash_grow(nullptr, &h);
    EXPECT_EQ(h.hashsize, i < 3 ? 4u : 8u);
  }
  EXPECT_EQ(h.hashmask, 7u);
  for (auto &c : cls) EXPECT_EQ(qdisc_class_find(&h, c.common.classid), &c.common);
  qdisc_class_hash_remove(&h, &cls[0].common);
  EXPECT_EQ(qdisc_class_find(&h, cls[0].common.classid), (qdisc_class_common *)nullptr);
  EXPECT_EQ(h.hashelems, 5u);
  qdisc_class_hash_destroy(&h);

  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  qdisc *q = qdisc_alloc(&dev->_tx[0], &blackhole_qdisc_ops);
  ASSERT_TRUE(!IS_ERR(q));
  q->handle = 0x20000;
  u64 seq = log_seq_now();
  qdisc_warn_nonwc("tstwarn", q);
  qdisc_warn_nonwc("tstwarn", q);
  EXPECT_EQ(logged_since(seq, "tstwarn: blackhole qdisc 2: is non-work-conserving?"), 1);
  // Blackhole counts and frees.
  freed = 0;
  EXPECT_EQ(q->enqueue(pkt(60, 0), q), NET_XMIT_SUCCESS);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(q->qstats.drops, 1u);
  EXPECT_EQ(q->dequeue(q), (skbuff *)nullptr);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_qdisc_api, psched_line) {
  char line[64];
  psched_show_line(line, sizeof(line));
  if (hrtimer_resolution == 1) EXPECT_TRUE(selftest_streq(line, "000003e8 00000040 000f4240 3b9aca00\n"));
  else EXPECT_TRUE(selftest_streq(line, "000003e8 00000040 000f4240 00000064\n"));
}

// ---------------------------------------------------------------------------
// Cost in emulated instructions (Count ticks once per two): one enqueue and
// one dequeue of a 64-byte UDP/IPv4 frame with 16 flows active and CoDel
// not dropping. The dequeued buffers are freed outside the measured part.

namespace {

skbuff *udp_frame(u16 sport) {
  skbuff *skb = pkt(64, 0, 0x0800);
  if (!skb) return nullptr;
  u8 *h = skb->data;
  h[0] = 0x45;
  h[3] = 64;
  h[8] = 64;
  h[9] = 17;
  h[12] = 192, h[13] = 168, h[14] = 1, h[15] = 2;
  h[16] = 192, h[17] = 168, h[18] = 1, h[19] = 1;
  h[20] = (u8)(sport >> 8), h[21] = (u8)sport;
  h[22] = 0x13, h[23] = 0x89;
  h[25] = 44;
  skb->transport_header = (u16)(skb->network_header + 20);
  return skb;
}

}  // namespace

SELFTEST(netdev_bench, fq_codel_enqueue_dequeue) {
  if (totalram_pages < 4096) SELFTEST_SKIP("no room for the benchmark's buffers on the smallest boards");
  net_device *dev = queued_dev();
  ASSERT_TRUE(dev);
  qdisc *q = make(dev);
  ASSERT_TRUE(q);
  constexpr u32 N = 512;
  auto **in = (skbuff **)kmalloc(2 * N * sizeof(skbuff *), GFP_KERNEL);
  ASSERT_TRUE(in);
  skbuff **out = in + N;
  for (u32 i = 0; i < N; i++) in[i] = udp_frame((u16)(4000 + i % 16));
  for (u32 i = 0; i < 16; i++) (void)q->enqueue(udp_frame((u16)(4000 + i)), q);
  u32 ticks;
  {
    bh_guard b;
    irq_save_guard g;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) {
      (void)q->enqueue(in[i], q);
      out[i] = q->dequeue(q);
    }
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  u32 got = 0;
  for (u32 i = 0; i < N; i++)
    if (skbuff *s = out[i]) {
      got++;
      kfree_skb(s);
    }
  EXPECT_EQ(got, N);
  EXPECT_EQ(q->qstats.drops, 0u);
  EXPECT_EQ(q->q.qlen, 16u);
  kfree(in);
  printk("fq_codel_enqueue_dequeue %u instructions\n", ticks * 2 / N);
  qdisc_destroy(q);
  test_netdev_destroy(dev);
}
