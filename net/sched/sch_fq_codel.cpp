// Fair queuing with CoDel: buffers sorted into flows by a hash, flows
// served by deficit round robin with newly active flows first, and the
// CoDel control law run on each flow's sojourn times. Overload drops a
// batch from the fattest flow.
//
// The qdisc core serialises every operation (run bit, bottom halves off
// during changes); change also holds the routing-netlink lock.
#include <veska/bottom_half.h>
#include <veska/byteorder.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/flow_dissector.h>
#include <veska/flow_hash.h>
#include <veska/gen_stats.h>
#include <veska/init.h>
#include <veska/netdevice.h>
#include <veska/netlink_attr.h>
#include <veska/pkt_cls.h>
#include <veska/pkt_sched.h>
#include <veska/prandom.h>
#include <veska/rtnetlink.h>
#include <veska/sch_fq_codel.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/util.h>
#include <veska/vmalloc.h>

codel_time codel_get_time() { return (codel_time)((u64)ktime_get() >> CODEL_SHIFT); }
u32 codel_time_to_us(codel_time val) { return (u32)(((u64)val << CODEL_SHIFT) / 1000); }
codel_time us_to_codel_time(u32 us) { return (codel_time)(((u64)us * 1000) >> CODEL_SHIFT); }
static bool codel_time_after(codel_time a, codel_time b) { return (s32)(b - a) < 0; }
static bool codel_time_before(codel_time a, codel_time b) { return (s32)(a - b) < 0; }

static codel_time *codel_enqueue_time(skbuff *skb) { return (codel_time *)qdisc_skb_cb_of(skb)->data; }
static u32 qdisc_pkt_len(const skbuff *skb) { return qdisc_skb_cb_of(skb)->pkt_len; }

static fq_codel_sched_data *priv_of(qdisc *sch) { return (fq_codel_sched_data *)qdisc_priv(sch); }

static unsigned fq_codel_hash(const fq_codel_sched_data *q, skbuff *skb) {
  u32 hash = skb_get_hash_perturb(skb, q->perturbation);
  return (unsigned)(((u64)hash * q->flows_cnt) >> 32);
}

// The classifier chain's flow for a buffer, or 0 with *qerr the verdict
// of its drop.
static noinline unsigned fq_codel_classify_chain(skbuff *skb, fq_codel_sched_data *q, tcf_proto *filter, int *qerr) {
  *qerr = NET_XMIT_SUCCESS | __NET_XMIT_BYPASS;
  tcf_result res;
  int result = tc_classify(skb, filter, &res, false);
  if (result >= 0) {
    if (result == TC_ACT_STOLEN || result == TC_ACT_QUEUED) {  // an action took it
      *qerr = NET_XMIT_SUCCESS | __NET_XMIT_STOLEN;
      return 0;
    }
    if (result == TC_ACT_SHOT) return 0;
    if (TC_H_MIN(res.classid) <= q->flows_cnt) return TC_H_MIN(res.classid);
  }
  return 0;
}

// The 1-based flow of a buffer, or 0 with *qerr the verdict of its drop.
static __always_inline unsigned fq_codel_classify(skbuff *skb, qdisc *sch, int *qerr) {
  fq_codel_sched_data *q = priv_of(sch);
  if (TC_H_MAJ(skb->priority) == sch->handle && TC_H_MIN(skb->priority) > 0 &&
      TC_H_MIN(skb->priority) <= q->flows_cnt)
    return TC_H_MIN(skb->priority);
  tcf_proto *filter = q->filter_list;
  if (!filter) return fq_codel_hash(q, skb) + 1;
  return fq_codel_classify_chain(skb, q, filter, qerr);
}

static skbuff *dequeue_head(fq_codel_flow *flow) {
  skbuff *skb = flow->head;
  flow->head = skb->next;
  skb->next = nullptr;
  return skb;
}

static void flow_queue_add(fq_codel_flow *flow, skbuff *skb) {
  if (!flow->head) flow->head = skb;
  else flow->tail->next = skb;
  flow->tail = skb;
  skb->next = nullptr;
}

static unsigned fq_codel_drop(qdisc *sch, unsigned max_packets) {
  fq_codel_sched_data *q = priv_of(sch);
  u32 maxbacklog = 0;
  unsigned idx = 0;
  for (unsigned i = 0; i < q->flows_cnt; i++)
    if (q->backlogs[i] > maxbacklog) {
      maxbacklog = q->backlogs[i];
      idx = i;
    }
  u32 threshold = maxbacklog >> 1;
  fq_codel_flow *flow = &q->flows[idx];
  unsigned i = 0, len = 0, mem = 0;
  do {
    skbuff *skb = dequeue_head(flow);
    len += qdisc_pkt_len(skb);
    mem += skb->truesize;
    kfree_skb(skb);
  } while (++i < max_packets && len < threshold && flow->head);
  flow->dropped += i;
  q->backlogs[idx] -= len;
  q->memory_usage -= mem;
  sch->qstats.drops += i;
  sch->qstats.backlog -= len;
  sch->q.qlen -= i;
  return idx;
}

static unsigned fq_codel_qdisc_drop(qdisc *sch) {
  fq_codel_sched_data *q = priv_of(sch);
  // Nothing queued: nothing to take, and no empty flow is touched.
  if (!sch->q.qlen || !q->flows) return 0;
  unsigned prev_backlog = sch->qstats.backlog;
  fq_codel_drop(sch, 1);
  return prev_backlog - sch->qstats.backlog;
}

// Over the packet or memory limit: a batch drop from the fattest flow.
static noinline int fq_codel_enqueue_overlimit(qdisc *sch, fq_codel_sched_data *q, unsigned idx, unsigned pkt_len,
                                               bool memory_limited) {
  unsigned prev_qlen = sch->q.qlen, prev_backlog = sch->qstats.backlog;
  unsigned ret_idx = fq_codel_drop(sch, q->drop_batch_size);
  prev_qlen -= sch->q.qlen;
  prev_backlog -= sch->qstats.backlog;
  q->drop_overlimit += prev_qlen;
  if (memory_limited) q->drop_overmemory += prev_qlen;
  // The buffer itself may be gone: only its remembered length is used.
  if (ret_idx == idx) {
    qdisc_tree_reduce_backlog(sch, (int)prev_qlen - 1, prev_backlog - pkt_len);
    return NET_XMIT_CN;
  }
  qdisc_tree_reduce_backlog(sch, (int)prev_qlen, prev_backlog);
  return NET_XMIT_SUCCESS;
}

// The stamped buffer at the tail of flow idx, with the flow's and the
// qdisc's backlog; a flow that was idle joins the new flows with a
// quantum. Gives the buffer's length.
static __always_inline unsigned fq_codel_flow_add(skbuff *skb, qdisc *sch, fq_codel_sched_data *q, unsigned idx) {
  fq_codel_flow *flow = &q->flows[idx];
  flow_queue_add(flow, skb);
  unsigned pkt_len = qdisc_pkt_len(skb);
  q->backlogs[idx] += pkt_len;
  sch->qstats.backlog += pkt_len;
  if (list_empty(&flow->flowchain)) {
    list_add_tail(&flow->flowchain, &q->new_flows);
    q->new_flow_count++;
    flow->deficit = (int)q->quantum;
  }
  return pkt_len;
}

// Every enqueue: the full classification and the clock read through its
// source, the limits' batch drop.
static noinline int fq_codel_enqueue_slow(skbuff *skb, qdisc *sch) {
  fq_codel_sched_data *q = priv_of(sch);
  int ret = 0;
  unsigned idx = fq_codel_classify(skb, sch, &ret);
  if (idx == 0) {
    if (ret & __NET_XMIT_BYPASS) sch->qstats.drops++;
    kfree_skb(skb);
    return ret;
  }
  idx--;
  *codel_enqueue_time(skb) = codel_get_time();
  unsigned pkt_len = fq_codel_flow_add(skb, sch, q, idx);
  q->memory_usage += skb->truesize;
  bool memory_limited = q->memory_usage > q->memory_limit;
  if (++sch->q.qlen <= sch->limit && !memory_limited) return NET_XMIT_SUCCESS;
  return fq_codel_enqueue_overlimit(sch, q, idx, pkt_len, memory_limited);
}

// The usual enqueue, which calls nothing: the flow from the priority or
// from the hash of the header words, the clock read in line, both limits
// kept. Every other case (the classifier chain, a packet the dissector
// walks, the clock read through its source, a limit reached) takes the
// full enqueue before anything is changed; the compiler must end it with
// a jump, so that no stack frame is needed.
static int fq_codel_enqueue(skbuff *skb, qdisc *sch) {
  fq_codel_sched_data *q = priv_of(sch);
  unsigned idx;
  u32 prio = skb->priority;
  if (TC_H_MAJ(prio) == sch->handle && TC_H_MIN(prio) > 0 && TC_H_MIN(prio) <= q->flows_cnt) {
    idx = TC_H_MIN(prio) - 1;
  } else {
    u32 hash;
    if (q->filter_list || !flow_hash_v4_inline(skb, q->perturbation, &hash))
      [[clang::musttail]] return fq_codel_enqueue_slow(skb, sch);
    idx = (unsigned)(((u64)hash * q->flows_cnt) >> 32);
  }
  ktime_t t;
  u32 memory = q->memory_usage + skb->truesize;
  if (!ktime_get_inline(&t) || sch->q.qlen >= sch->limit || memory > q->memory_limit)
    [[clang::musttail]] return fq_codel_enqueue_slow(skb, sch);
  *codel_enqueue_time(skb) = (codel_time)((u64)t >> CODEL_SHIFT);
  (void)fq_codel_flow_add(skb, sch, q, idx);
  q->memory_usage = memory;
  sch->q.qlen++;
  return NET_XMIT_SUCCESS;
}

// Taking a buffer for CoDel; its share of the qdisc's backlog is taken
// by the sojourn test.
static skbuff *fq_codel_dequeue_head(qdisc *sch, fq_codel_flow *flow) {
  fq_codel_sched_data *q = priv_of(sch);
  if (!flow->head) return nullptr;
  skbuff *skb = dequeue_head(flow);
  q->backlogs[flow - q->flows] -= qdisc_pkt_len(skb);
  q->memory_usage -= skb->truesize;
  sch->q.qlen--;
  return skb;
}

static __always_inline bool codel_should_drop(skbuff *skb, qdisc *sch, fq_codel_sched_data *q, codel_vars *vars,
                                              codel_time now) {
  if (!skb) {
    vars->first_above_time = 0;
    return false;
  }
  vars->ldelay = now - *codel_enqueue_time(skb);
  sch->qstats.backlog -= qdisc_pkt_len(skb);
  if (qdisc_pkt_len(skb) > q->cstats.maxpacket) q->cstats.maxpacket = qdisc_pkt_len(skb);
  if (codel_time_before(vars->ldelay, q->cparams.target) || sch->qstats.backlog <= q->cparams.mtu) {
    vars->first_above_time = 0;
    return false;
  }
  if (vars->first_above_time == 0) {
    vars->first_above_time = now + q->cparams.interval;
    return false;
  }
  return codel_time_after(now, vars->first_above_time);
}

void codel_newton_step(codel_vars *vars) {
  u32 invsqrt = (u32)vars->rec_inv_sqrt << 16;
  u32 invsqrt2 = (u32)(((u64)invsqrt * invsqrt) >> 32);
  u64 val = (3ull << 32) - ((u64)vars->count * invsqrt2);
  val >>= 2;
  val = (val * invsqrt) >> (32 - 2 + 1);
  vars->rec_inv_sqrt = (u16)(val >> 16);
}

codel_time codel_control_law(codel_time t, codel_time interval, u16 rec_inv_sqrt) {
  return t + (codel_time)(((u64)interval * ((u32)rec_inv_sqrt << 16)) >> 32);
}

bool fq_codel_set_ce(skbuff *skb) {
  u8 *nh = skb->head + skb->network_header;
  u16 proto = be16_to_cpu(skb->protocol);
  if (proto == ETH_P_IP) {
    if (nh + 20 > skb->tail) return false;
    u8 tos = nh[1];
    u32 ecn = (u32)(tos + 1) & 3;
    if (!(ecn & 2)) return !ecn;
    u32 check = get_unaligned_be16(nh + 10);
    check += 0xFFFB + ecn;
    check = (check + (check >= 0xFFFF)) & 0xFFFF;
    nh[10] = (u8)(check >> 8);
    nh[11] = (u8)check;
    nh[1] = tos | 3;
    return true;
  }
  if (proto == ETH_P_IPV6) {
    if (nh + 40 > skb->tail) return false;
    if (!((nh[1] >> 4) & 3)) return false;
    be32 from, to;
    memcpy(&from, nh, 4);
    to = from | cpu_to_be32(0x00300000);
    memcpy(nh, &to, 4);
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(csum_sub(skb->csum, from.raw), to.raw);
    return true;
  }
  return false;
}

static void codel_drop(skbuff *skb, qdisc *sch, fq_codel_sched_data *q) {
  q->cstats.drop_len += qdisc_pkt_len(skb);
  kfree_skb(skb);
  sch->qstats.drops++;
  q->cstats.drop_count++;
}

// The control law's states: a flow dropping, or one whose head is to be
// dropped. Its drops and ECN marks go to the flow's dropped counter.
static noinline skbuff *codel_dequeue_dropping(qdisc *sch, fq_codel_sched_data *q, fq_codel_flow *flow, skbuff *skb,
                                               codel_time now, bool drop) {
  codel_vars *vars = &flow->cvars;
  u32 prev_drop_count = q->cstats.drop_count, prev_ecn_mark = q->cstats.ecn_mark;
  if (vars->dropping) {
    if (!drop) {
      vars->dropping = false;
    } else {
      while (vars->dropping && !codel_time_before(now, vars->drop_next)) {
        vars->count++;
        codel_newton_step(vars);
        if (q->cparams.ecn && fq_codel_set_ce(skb)) {
          q->cstats.ecn_mark++;
          vars->drop_next = codel_control_law(vars->drop_next, q->cparams.interval, vars->rec_inv_sqrt);
          goto end;
        }
        codel_drop(skb, sch, q);
        skb = fq_codel_dequeue_head(sch, flow);
        if (!codel_should_drop(skb, sch, q, vars, now)) {
          vars->dropping = false;
        } else {
          vars->drop_next = codel_control_law(vars->drop_next, q->cparams.interval, vars->rec_inv_sqrt);
        }
      }
    }
  } else {
    if (q->cparams.ecn && fq_codel_set_ce(skb)) {
      q->cstats.ecn_mark++;
    } else {
      codel_drop(skb, sch, q);
      skb = fq_codel_dequeue_head(sch, flow);
      (void)codel_should_drop(skb, sch, q, vars, now);
    }
    vars->dropping = true;
    u32 delta = vars->count - vars->lastcount;
    if (delta > 1 && codel_time_before(now - vars->drop_next, 16 * q->cparams.interval)) {
      vars->count = delta;
      codel_newton_step(vars);
    } else {
      vars->count = 1;
      vars->rec_inv_sqrt = 0xFFFF;
    }
    vars->lastcount = vars->count;
    vars->drop_next = codel_control_law(now, q->cparams.interval, vars->rec_inv_sqrt);
  }
end:
  if (skb && codel_time_after(vars->ldelay, q->cparams.ce_threshold) && fq_codel_set_ce(skb))
    q->cstats.ce_mark++;
  flow->dropped += q->cstats.drop_count - prev_drop_count;
  flow->dropped += q->cstats.ecn_mark - prev_ecn_mark;
  return skb;
}

// CoDel on one flow. Most buffers find it neither dropping nor due to
// drop: the sojourn test and the CE threshold alone, with one clock read.
static __always_inline skbuff *codel_dequeue(qdisc *sch, fq_codel_sched_data *q, fq_codel_flow *flow) {
  codel_vars *vars = &flow->cvars;
  skbuff *skb = fq_codel_dequeue_head(sch, flow);
  if (!skb) {
    vars->dropping = false;
    return nullptr;
  }
  codel_time now = codel_get_time();
  bool drop = codel_should_drop(skb, sch, q, vars, now);
  if (vars->dropping || drop) return codel_dequeue_dropping(sch, q, flow, skb, now, drop);
  if (codel_time_after(vars->ldelay, q->cparams.ce_threshold) && fq_codel_set_ce(skb)) q->cstats.ce_mark++;
  return skb;
}

// The flow the dequeue serves next: the first new flow, else the first old
// one, with deficit left; a flow that has spent its deficit gets a quantum
// more and goes to the end of the old list. Null with no flow active;
// *from_new tells which list it heads.
static __always_inline fq_codel_flow *fq_codel_next_flow(fq_codel_sched_data *q, bool *from_new) {
  for (;;) {
    list_head *head = &q->new_flows;
    if (list_empty(head)) {
      head = &q->old_flows;
      if (list_empty(head)) return nullptr;
    }
    fq_codel_flow *flow = list_first_entry(head, fq_codel_flow, flowchain);
    if (flow->deficit > 0) {
      *from_new = head == &q->new_flows;
      return flow;
    }
    flow->deficit += (int)q->quantum;
    list_move_tail(&flow->flowchain, &q->old_flows);
  }
}

// A flow found empty leaves the lists; one that empties while old ones wait
// queues behind them instead, so emptying repeatedly gives no head start.
static __always_inline void fq_codel_flow_emptied(fq_codel_sched_data *q, fq_codel_flow *flow, bool from_new) {
  if (from_new && !list_empty(&q->old_flows)) list_move_tail(&flow->flowchain, &q->old_flows);
  else list_del_init(&flow->flowchain);
}

// Every dequeue: CoDel's states, drops and marks, the clock read through
// its source, the drops reported up the tree.
static noinline skbuff *fq_codel_dequeue_slow(qdisc *sch) {
  fq_codel_sched_data *q = priv_of(sch);
  for (;;) {
    bool from_new;
    fq_codel_flow *flow = fq_codel_next_flow(q, &from_new);
    if (!flow) return nullptr;
    skbuff *skb = codel_dequeue(sch, q, flow);
    if (!skb) {
      fq_codel_flow_emptied(q, flow, from_new);
      continue;
    }
    unsigned pkt_len = qdisc_pkt_len(skb);
    sch->bstats.bytes += pkt_len;
    sch->bstats.packets += skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    flow->deficit -= (int)pkt_len;
    if (q->cstats.drop_count && sch->q.qlen) {
      qdisc_tree_reduce_backlog(sch, (int)q->cstats.drop_count, q->cstats.drop_len);
      q->cstats.drop_count = 0;
      q->cstats.drop_len = 0;
    }
    return skb;
  }
}

// The usual dequeue, which calls nothing: the lists and deficits, the
// flow's head under its target sojourn with the flow not dropping, the CE
// threshold not passed and no drops to report, the clock read in line.
// Every other case takes the full dequeue at the flow chosen before its
// head is taken; the compiler must end it with a jump, so that no stack
// frame is needed.
static skbuff *fq_codel_dequeue(qdisc *sch) {
  fq_codel_sched_data *q = priv_of(sch);
  for (;;) {
    bool from_new;
    fq_codel_flow *flow = fq_codel_next_flow(q, &from_new);
    if (!flow) return nullptr;
    skbuff *skb = flow->head;
    if (!skb) {
      flow->cvars.dropping = false;
      fq_codel_flow_emptied(q, flow, from_new);
      continue;
    }
    codel_vars *vars = &flow->cvars;
    ktime_t t;
    if (!ktime_get_inline(&t) || vars->dropping || q->cstats.drop_count) [[clang::musttail]] return fq_codel_dequeue_slow(sch);
    codel_time now = (codel_time)((u64)t >> CODEL_SHIFT);
    codel_time ldelay = now - *codel_enqueue_time(skb);
    unsigned pkt_len = qdisc_pkt_len(skb);
    u32 backlog = sch->qstats.backlog - pkt_len;
    if ((!codel_time_before(ldelay, q->cparams.target) && backlog > q->cparams.mtu) ||
        codel_time_after(ldelay, q->cparams.ce_threshold))
      [[clang::musttail]] return fq_codel_dequeue_slow(sch);
    flow->head = skb->next;
    skb->next = nullptr;
    q->backlogs[flow - q->flows] -= pkt_len;
    q->memory_usage -= skb->truesize;
    sch->q.qlen--;
    vars->ldelay = ldelay;
    sch->qstats.backlog = backlog;
    if (pkt_len > q->cstats.maxpacket) q->cstats.maxpacket = pkt_len;
    vars->first_above_time = 0;
    sch->bstats.bytes += pkt_len;
    sch->bstats.packets += skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    flow->deficit -= (int)pkt_len;
    return skb;
  }
}

static void fq_codel_reset(qdisc *sch) {
  fq_codel_sched_data *q = priv_of(sch);
  INIT_LIST_HEAD(&q->new_flows);
  INIT_LIST_HEAD(&q->old_flows);
  if (q->flows) {
    for (unsigned i = 0; i < q->flows_cnt; i++) {
      fq_codel_flow *flow = &q->flows[i];
      while (flow->head) {
        skbuff *skb = dequeue_head(flow);
        sch->qstats.backlog -= qdisc_pkt_len(skb);
        kfree_skb(skb);
      }
      INIT_LIST_HEAD(&flow->flowchain);
      memset(&flow->cvars, 0, sizeof(flow->cvars));
    }
    memset(q->backlogs, 0, q->flows_cnt * sizeof(u32));
  }
  sch->q.qlen = 0;
  q->memory_usage = 0;
}

static constinit const netlink_attr_policy fq_codel_policy[TCA_FQ_CODEL_MAX + 1] = {
    {0, 0},         {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
    {NLA_U32, 0},   {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
};

static int fq_codel_change(qdisc *sch, netlink_attr *opt) {
  fq_codel_sched_data *q = priv_of(sch);
  if (!opt) return -EINVAL;
  netlink_attr *tb[TCA_FQ_CODEL_MAX + 1];
  int err = nla_parse(tb, TCA_FQ_CODEL_MAX, (const netlink_attr *)nla_data(opt), nla_len(opt), fq_codel_policy);
  if (err < 0) return err;
  if (tb[TCA_FQ_CODEL_FLOWS]) {
    if (q->flows) return -EINVAL;
    u32 n = nla_get_u32(tb[TCA_FQ_CODEL_FLOWS]);
    if (!n || n > 65536) return -EINVAL;
    q->flows_cnt = n;
  }
  ASSERT_RTNL();
  bh_guard g;
  if (tb[TCA_FQ_CODEL_TARGET]) q->cparams.target = us_to_codel_time(nla_get_u32(tb[TCA_FQ_CODEL_TARGET]));
  if (tb[TCA_FQ_CODEL_CE_THRESHOLD])
    q->cparams.ce_threshold = us_to_codel_time(nla_get_u32(tb[TCA_FQ_CODEL_CE_THRESHOLD]));
  if (tb[TCA_FQ_CODEL_INTERVAL]) q->cparams.interval = us_to_codel_time(nla_get_u32(tb[TCA_FQ_CODEL_INTERVAL]));
  if (tb[TCA_FQ_CODEL_LIMIT]) sch->limit = nla_get_u32(tb[TCA_FQ_CODEL_LIMIT]);
  if (tb[TCA_FQ_CODEL_ECN]) q->cparams.ecn = !!nla_get_u32(tb[TCA_FQ_CODEL_ECN]);
  if (tb[TCA_FQ_CODEL_QUANTUM]) {
    u32 v = nla_get_u32(tb[TCA_FQ_CODEL_QUANTUM]);
    q->quantum = v < 256 ? 256 : v;
  }
  if (tb[TCA_FQ_CODEL_DROP_BATCH_SIZE]) {
    u32 v = nla_get_u32(tb[TCA_FQ_CODEL_DROP_BATCH_SIZE]);
    q->drop_batch_size = v < 1 ? 1 : v;
  }
  if (tb[TCA_FQ_CODEL_MEMORY_LIMIT]) {
    u32 v = nla_get_u32(tb[TCA_FQ_CODEL_MEMORY_LIMIT]);
    q->memory_limit = v > (1u << 31) ? (1u << 31) : v;
  }
  while (sch->q.qlen > sch->limit || q->memory_usage > q->memory_limit) {
    skbuff *skb = fq_codel_dequeue(sch);
    if (!skb) break;
    q->cstats.drop_len += qdisc_pkt_len(skb);
    kfree_skb(skb);
    q->cstats.drop_count++;
  }
  qdisc_tree_reduce_backlog(sch, (int)q->cstats.drop_count, q->cstats.drop_len);
  q->cstats.drop_count = 0;
  q->cstats.drop_len = 0;
  return 0;
}

// Zeroed memory, from the general allocator when it has it at once.
static void *fq_codel_zalloc(size_t sz) {
  void *ptr = kzalloc(sz, GFP_KERNEL | __GFP_NOWARN);
  if (!ptr) ptr = vzalloc(sz);
  return ptr;
}

static void fq_codel_destroy(qdisc *sch) {
  fq_codel_sched_data *q = priv_of(sch);
  tcf_destroy_chain(&q->filter_list);
  if (q->backlogs) kvfree(q->backlogs);
  if (q->flows) kvfree(q->flows);
  q->backlogs = nullptr;
  q->flows = nullptr;
}

static int fq_codel_init(qdisc *sch, netlink_attr *opt) {
  fq_codel_sched_data *q = priv_of(sch);
  net_device *dev = qdisc_dev(sch);
  sch->limit = 10 * 1024;
  q->flows_cnt = 1024;
  q->memory_limit = 32u << 17;
  q->drop_batch_size = 64;
  q->quantum = dev->mtu + dev->hard_header_len;
  q->perturbation = prandom_u32();
  INIT_LIST_HEAD(&q->new_flows);
  INIT_LIST_HEAD(&q->old_flows);
  q->cparams.interval = us_to_codel_time(100000) ;
  q->cparams.target = us_to_codel_time(5000);
  q->cparams.ce_threshold = CODEL_DISABLED_THRESHOLD;
  q->cparams.mtu = dev->mtu + dev->hard_header_len;
  q->cparams.ecn = true;
  q->cstats = {};
  if (opt) {
    int err = fq_codel_change(sch, opt);
    if (err) return err;
  }
  if (!q->flows) {
    q->flows = (fq_codel_flow *)fq_codel_zalloc(q->flows_cnt * sizeof(fq_codel_flow));
    if (!q->flows) return -ENOMEM;
    q->backlogs = (u32 *)fq_codel_zalloc(q->flows_cnt * sizeof(u32));
    if (!q->backlogs) {
      kvfree(q->flows);
      q->flows = nullptr;
      return -ENOMEM;
    }
    for (unsigned i = 0; i < q->flows_cnt; i++) INIT_LIST_HEAD(&q->flows[i].flowchain);
  }
  if (sch->limit) sch->flags |= TCQ_F_CAN_BYPASS;
  else sch->flags &= ~TCQ_F_CAN_BYPASS;
  return 0;
}

// A nested attribute under construction: its header is fixed up at the end.
static netlink_attr *nest_start(skbuff *skb, int type) {
  if (skb_tailroom(skb) < NLA_HDRLEN) return nullptr;
  auto *start = (netlink_attr *)skb->tail;
  if (nla_put(skb, type, 0, nullptr)) return nullptr;
  return start;
}
static int nest_end(skbuff *skb, netlink_attr *start) {
  start->nla_len = (u16)(skb->tail - (u8 *)start);
  return (int)skb->len;
}

static int fq_codel_dump(qdisc *sch, skbuff *skb) {
  fq_codel_sched_data *q = priv_of(sch);
  u8 *mark = skb->tail;
  netlink_attr *opts = nest_start(skb, 2);
  if (!opts) return -1;
  const struct {
    int type;
    u32 value;
  } rows[] = {
      {TCA_FQ_CODEL_TARGET, codel_time_to_us(q->cparams.target)},
      {TCA_FQ_CODEL_LIMIT, sch->limit},
      {TCA_FQ_CODEL_INTERVAL, codel_time_to_us(q->cparams.interval)},
      {TCA_FQ_CODEL_ECN, q->cparams.ecn ? 1u : 0u},
      {TCA_FQ_CODEL_QUANTUM, q->quantum},
      {TCA_FQ_CODEL_DROP_BATCH_SIZE, q->drop_batch_size},
      {TCA_FQ_CODEL_MEMORY_LIMIT, q->memory_limit},
      {TCA_FQ_CODEL_FLOWS, q->flows_cnt},
      {TCA_FQ_CODEL_CE_THRESHOLD, codel_time_to_us(q->cparams.ce_threshold)},
  };
  for (const auto &r : rows) {
    if (r.type == TCA_FQ_CODEL_CE_THRESHOLD && q->cparams.ce_threshold == CODEL_DISABLED_THRESHOLD) continue;
    if (nla_put(skb, r.type, 4, &r.value)) {
      skb->len -= (u32)(skb->tail - mark);
      skb->tail = mark;
      return -1;
    }
  }
  return nest_end(skb, opts);
}

void fq_codel_fill_xstats(qdisc *sch, tc_fq_codel_xstats *st) {
  fq_codel_sched_data *q = priv_of(sch);
  memset(st, 0, sizeof(*st));
  st->type = cpu_to_be32(TCA_FQ_CODEL_XSTATS_QDISC);
  st->qdisc_stats.maxpacket = cpu_to_be32(q->cstats.maxpacket);
  st->qdisc_stats.drop_overlimit = cpu_to_be32(q->drop_overlimit);
  st->qdisc_stats.ecn_mark = cpu_to_be32(q->cstats.ecn_mark);
  st->qdisc_stats.new_flow_count = cpu_to_be32(q->new_flow_count);
  st->qdisc_stats.ce_mark = cpu_to_be32(q->cstats.ce_mark);
  st->qdisc_stats.memory_usage = cpu_to_be32(q->memory_usage);
  st->qdisc_stats.drop_overmemory = cpu_to_be32(q->drop_overmemory);
  u32 n = 0;
  list_head *pos;
  list_for_each (pos, &q->new_flows) n++;
  st->qdisc_stats.new_flows_len = cpu_to_be32(n);
  n = 0;
  list_for_each (pos, &q->old_flows) n++;
  st->qdisc_stats.old_flows_len = cpu_to_be32(n);
}

static int fq_codel_dump_stats(qdisc *sch, void *d) {
  tc_fq_codel_xstats st;
  fq_codel_fill_xstats(sch, &st);
  return gnet_stats_copy_app((gnet_dump *)d, &st, sizeof(st));
}

// Flows appear as classes 1..flow count.
static qdisc *fq_codel_leaf(qdisc *, unsigned long) { return nullptr; }
static unsigned long fq_codel_get(qdisc *, u32) { return 0; }
static void fq_codel_put(qdisc *, unsigned long) {}
static unsigned long fq_codel_bind(qdisc *sch, unsigned long, u32) {
  // Classified buffers must take the queue, never the direct hand-off.
  sch->flags &= ~TCQ_F_CAN_BYPASS;
  return 0;
}
static tcf_proto **fq_codel_find_tcf(qdisc *sch, unsigned long cl) {
  if (cl) return nullptr;
  return &priv_of(sch)->filter_list;
}
static int fq_codel_dump_class(qdisc *, unsigned long cl, skbuff *, tcmsg *tcm) {
  auto *handle = (u32 *)((u8 *)tcm + 8);  // the message's handle word
  *handle |= TC_H_MIN((u32)cl);
  return 0;
}

void fq_codel_fill_class_xstats(qdisc *sch, unsigned long cl, tc_fq_codel_xstats *st, u32 *qlen) {
  fq_codel_sched_data *q = priv_of(sch);
  memset(st, 0, sizeof(*st));
  *qlen = 0;
  if (cl == 0 || cl > q->flows_cnt) return;
  const fq_codel_flow *flow = &q->flows[cl - 1];
  st->type = cpu_to_be32(TCA_FQ_CODEL_XSTATS_CLASS);
  st->class_stats.deficit = cpu_to_be32((u32)flow->deficit);
  st->class_stats.ldelay = cpu_to_be32(codel_time_to_us(flow->cvars.ldelay));
  st->class_stats.count = cpu_to_be32(flow->cvars.count);
  st->class_stats.lastcount = cpu_to_be32(flow->cvars.lastcount);
  st->class_stats.dropping = cpu_to_be32(flow->cvars.dropping);
  if (flow->cvars.dropping) {
    s32 delta = (s32)(flow->cvars.drop_next - codel_get_time());
    s32 us = delta < 0 ? -(s32)codel_time_to_us((codel_time)-delta) : (s32)codel_time_to_us((codel_time)delta);
    st->class_stats.drop_next = cpu_to_be32((u32)us);
  }
  for (const skbuff *skb = flow->head; skb; skb = skb->next) (*qlen)++;
}

static int fq_codel_dump_class_stats(qdisc *sch, unsigned long cl, gnet_dump *d) {
  fq_codel_sched_data *q = priv_of(sch);
  tc_fq_codel_xstats st;
  u32 qlen;
  fq_codel_fill_class_xstats(sch, cl, &st, &qlen);
  gnet_stats_queue qs = {};
  if (cl >= 1 && cl <= q->flows_cnt) {
    qs.backlog = q->backlogs[cl - 1];
    qs.drops = q->flows[cl - 1].dropped;
  }
  if (gnet_stats_copy_queue(d, nullptr, &qs, qlen) < 0) return -1;
  if (cl >= 1 && cl <= q->flows_cnt) return gnet_stats_copy_app(d, &st, sizeof(st));
  return 0;
}

static void fq_codel_walk(qdisc *sch, qdisc_walker *arg) {
  fq_codel_sched_data *q = priv_of(sch);
  if (arg->stop) return;
  for (unsigned i = 0; i < q->flows_cnt; i++) {
    if (list_empty(&q->flows[i].flowchain) || arg->count < arg->skip) {
      arg->count++;
      continue;
    }
    if (arg->fn(sch, i + 1, arg) < 0) {
      arg->stop = 1;
      break;
    }
    arg->count++;
  }
}

static constinit const qdisc_class_ops fq_codel_class_ops = {
    .select_queue = nullptr,
    .graft = nullptr,
    .leaf = fq_codel_leaf,
    .qlen_notify = nullptr,
    .get = fq_codel_get,
    .put = fq_codel_put,
    .change = nullptr,
    .delete_class = nullptr,
    .walk = fq_codel_walk,
    .tcf_chain = fq_codel_find_tcf,
    .bind_tcf = fq_codel_bind,
    .unbind_tcf = fq_codel_put,
    .dump = fq_codel_dump_class,
    .dump_stats = fq_codel_dump_class_stats,
};

constinit qdisc_ops fq_codel_qdisc_ops = {
    .next = nullptr,
    .cl_ops = &fq_codel_class_ops,
    .id = "fq_codel",
    .priv_size = sizeof(fq_codel_sched_data),
    .enqueue = fq_codel_enqueue,
    .dequeue = fq_codel_dequeue,
    .peek = qdisc_peek_dequeued,
    .drop = fq_codel_qdisc_drop,
    .init = fq_codel_init,
    .reset = fq_codel_reset,
    .destroy = fq_codel_destroy,
    .change = fq_codel_change,
    .attach = nullptr,
    .dump = fq_codel_dump,
    .dump_stats = fq_codel_dump_stats,
    .owner = nullptr,
};

// The scheduler's start-up registered it already; this second attempt is
// refused and changes nothing.
static int fq_codel_module_init() {
  (void)register_qdisc(&fq_codel_qdisc_ops);
  return 0;
}
device_initcall(fq_codel_module_init);
