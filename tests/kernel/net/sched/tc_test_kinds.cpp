// The self-tests' traffic-control kinds and their netlink client.
#include "tc_test_kinds.h"

#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/rtnetlink.h>
#include <veska/sch_fifo.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

netlink_attr *parse_nest(netlink_attr **tb, int max, const netlink_attr *nla) {
  if (nla_parse(tb, max, (const netlink_attr *)nla_data(nla), nla_len(nla), nullptr) < 0) return nullptr;
  return (netlink_attr *)nla;
}

// --- the classifier ---

struct tctest_filter {
  bool used;
  u32 handle;
  int verdict;
  tcf_result res;
  tcf_exts exts;
};
constexpr int TCTEST_FILTERS = 8;
struct tctest_head {
  tctest_filter f[TCTEST_FILTERS];
};

int tctest_classify(skbuff *skb, const tcf_proto *tp, tcf_result *res) {
  auto *head = (tctest_head *)tp->root;
  for (auto &f : head->f) {
    if (!f.used) continue;
    *res = f.res;
    if (tcf_exts_is_available(&f.exts)) {
      int r = tcf_exts_exec(skb, &f.exts, res);
      if (r < 0) continue;
      return r;
    }
    return f.verdict;
  }
  return TC_ACT_UNSPEC;
}

int tctest_init(tcf_proto *tp) {
  tp->root = kzalloc(sizeof(tctest_head), GFP_KERNEL);
  return tp->root ? 0 : -ENOBUFS;
}

void tctest_unbind(tcf_proto *tp, tctest_filter *f) {
  const qdisc_class_ops *cops = tp->q->ops->cl_ops;
  if (f->res.cls && cops->unbind_tcf) cops->unbind_tcf(tp->q, f->res.cls);
  f->res.cls = 0;
}

bool tctest_destroy(tcf_proto *tp, bool force) {
  auto *head = (tctest_head *)tp->root;
  if (!force)
    for (auto &f : head->f)
      if (f.used) return false;
  for (auto &f : head->f)
    if (f.used) {
      tctest_unbind(tp, &f);
      tcf_exts_destroy(&f.exts);
    }
  kfree(head);
  tp->root = nullptr;
  return true;
}

unsigned long tctest_get(tcf_proto *tp, u32 handle) {
  auto *head = (tctest_head *)tp->root;
  for (auto &f : head->f)
    if (f.used && f.handle == handle) return (unsigned long)&f;
  return 0;
}

int tctest_change(net_namespace *net, skbuff *, tcf_proto *tp, unsigned long base, u32 handle, netlink_attr **tca,
                  unsigned long *arg, bool ovr) {
  auto *head = (tctest_head *)tp->root;
  if (!tca[TCA_OPTIONS]) return *arg ? 0 : -EINVAL;
  netlink_attr *tb[TCTEST_CLS_MAX + 1];
  if (!parse_nest(tb, TCTEST_CLS_MAX, tca[TCA_OPTIONS])) return -EINVAL;
  if ((tb[TCTEST_CLS_CLASSID] && nla_len(tb[TCTEST_CLS_CLASSID]) < 4) ||
      (tb[TCTEST_CLS_VERDICT] && nla_len(tb[TCTEST_CLS_VERDICT]) < 4))
    return -EINVAL;
  auto *f = (tctest_filter *)*arg;
  if (!f) {
    if (!tb[TCTEST_CLS_CLASSID]) return -EINVAL;
    if (!handle)
      for (u32 h = 1; h <= TCTEST_FILTERS && !handle; h++)
        if (!tctest_get(tp, h)) handle = h;
    if (!handle || tctest_get(tp, handle)) return -EINVAL;
    for (auto &slot : head->f)
      if (!slot.used) {
        f = &slot;
        break;
      }
    if (!f) return -ENOBUFS;
  }
  tcf_exts e;
  tcf_exts_init(&e, TCTEST_CLS_ACT, TCTEST_CLS_POLICE);
  int err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &e, ovr);
  if (err) return err;
  if (!f->used) {
    memset(f, 0, sizeof(*f));
    tcf_exts_init(&f->exts, TCTEST_CLS_ACT, TCTEST_CLS_POLICE);
    f->handle = handle;
  }
  if (tb[TCTEST_CLS_CLASSID]) {
    tctest_unbind(tp, f);
    f->res.classid = nla_get_u32(tb[TCTEST_CLS_CLASSID]);
    f->res.cls = tp->q->ops->cl_ops->bind_tcf(tp->q, base, f->res.classid);
  }
  if (tb[TCTEST_CLS_VERDICT]) f->verdict = nla_get_s32(tb[TCTEST_CLS_VERDICT]);
  tcf_exts_change(tp, &f->exts, &e);
  f->used = true;
  *arg = (unsigned long)f;
  return 0;
}

int tctest_delete(tcf_proto *tp, unsigned long arg) {
  auto *f = (tctest_filter *)arg;
  tctest_unbind(tp, f);
  tcf_exts_destroy(&f->exts);
  f->used = false;
  return 0;
}

void tctest_walk(tcf_proto *tp, tcf_walker *w) {
  auto *head = (tctest_head *)tp->root;
  for (auto &f : head->f) {
    if (!f.used) continue;
    if (w->count < w->skip) {
      w->count++;
      continue;
    }
    if (w->fn(tp, (unsigned long)&f, w) < 0) {
      w->stop = 1;
      break;
    }
    w->count++;
  }
}

int tctest_dump(net_namespace *, tcf_proto *, unsigned long fh, skbuff *skb, tcmsg *t) {
  if (!fh) return (int)skb->len;
  auto *f = (tctest_filter *)fh;
  t->tcm_handle = f->handle;
  netlink_attr *nest = nla_nest_start(skb, TCA_OPTIONS);
  if (!nest) return -1;
  if (nla_put_u32(skb, TCTEST_CLS_CLASSID, f->res.classid) || nla_put_s32(skb, TCTEST_CLS_VERDICT, f->verdict) ||
      tcf_exts_dump(skb, &f->exts) < 0) {
    nla_nest_cancel(skb, nest);
    return -1;
  }
  nla_nest_end(skb, nest);
  return (int)skb->len;
}

// --- the action ---

int tctest_act(skbuff *skb, const tc_action *a, tcf_result *) {
  auto *rec = (tctest_act_rec *)a->priv;
  rec->common.tcfc_bstats.bytes += skb->len;
  rec->common.tcfc_bstats.packets++;
  return ++rec->calls == 1 ? rec->first : rec->then;
}

int tctest_act_init(net_namespace *, netlink_attr *nla, netlink_attr *est, tc_action *a, int ovr, int bind) {
  if (!nla) return -EINVAL;
  netlink_attr *tb[TCTEST_ACT_MAX + 1];
  if (!parse_nest(tb, TCTEST_ACT_MAX, nla)) return -EINVAL;
  for (int i = 1; i <= TCTEST_ACT_MAX; i++)
    if (tb[i] && nla_len(tb[i]) < 4) return -EINVAL;
  u32 index = tb[TCTEST_ACT_INDEX] ? nla_get_u32(tb[TCTEST_ACT_INDEX]) : 0;
  bool created = false;
  if (tcf_hash_check(index, a, bind)) {
    if (bind) return 0;
    // The record stays in its table; the check's reference is not kept.
    tcf_hash_release(a, bind);
    if (!ovr) return -EEXIST;
  } else {
    int err = tcf_hash_create(index, est, a, sizeof(tctest_act_rec), bind, false);
    if (err) return err;
    created = true;
  }
  auto *rec = (tctest_act_rec *)a->priv;
  rec->first = tb[TCTEST_ACT_FIRST] ? nla_get_s32(tb[TCTEST_ACT_FIRST]) : TC_ACT_OK;
  rec->then = tb[TCTEST_ACT_THEN] ? nla_get_s32(tb[TCTEST_ACT_THEN]) : rec->first;
  rec->calls = 0;
  if (!created) return 0;
  tcf_hash_insert(a);
  return 1;
}

int tctest_act_dump(skbuff *skb, tc_action *a, int, int) {
  auto *rec = (tctest_act_rec *)a->priv;
  if (nla_put_s32(skb, TCTEST_ACT_FIRST, rec->first) || nla_put_s32(skb, TCTEST_ACT_THEN, rec->then) ||
      nla_put_u32(skb, TCTEST_ACT_INDEX, rec->common.tcfc_index))
    return -1;
  return (int)skb->len;
}

// --- the match ---

int tctest_em_match(skbuff *, tcf_ematch *m, tcf_pkt_info *) {
  tctest_em_calls++;
  return (int)m->data;
}

// --- the class-based qdisc ---

constexpr unsigned TCTEST_CLASSES = 4;
struct tctest_sched {
  tcf_proto *filter_list;
  struct {
    qdisc *leaf;
    tcf_proto *filters;
  } cls[TCTEST_CLASSES];
  unsigned next;
};
tctest_sched *sched_of(qdisc *sch) { return (tctest_sched *)qdisc_priv(sch); }

int tctest_q_enqueue(skbuff *skb, qdisc *sch) {
  tctest_sched *q = sched_of(sch);
  unsigned minor = 1;
  if (q->filter_list) {
    tcf_result res = {};
    int r = tc_classify(skb, q->filter_list, &res, false);
    if (r == TC_ACT_SHOT || r == TC_ACT_STOLEN || r == TC_ACT_QUEUED || r < 0) {
      sch->qstats.drops++;
      kfree_skb(skb);
      return r == TC_ACT_SHOT || r < 0 ? (NET_XMIT_SUCCESS | __NET_XMIT_BYPASS) : (NET_XMIT_SUCCESS | __NET_XMIT_STOLEN);
    }
    minor = TC_H_MIN(res.classid);
    if (minor < 1 || minor > TCTEST_CLASSES) minor = 1;
  }
  qdisc *leaf = q->cls[minor - 1].leaf;
  int ret = leaf->enqueue(skb, leaf);
  if (ret == NET_XMIT_SUCCESS) sch->q.qlen++;
  else sch->qstats.drops++;
  return ret;
}

skbuff *tctest_q_dequeue(qdisc *sch) {
  tctest_sched *q = sched_of(sch);
  for (unsigned i = 0; i < TCTEST_CLASSES; i++) {
    qdisc *leaf = q->cls[(q->next + i) % TCTEST_CLASSES].leaf;
    if (skbuff *skb = leaf->dequeue(leaf)) {
      q->next = (q->next + i + 1) % TCTEST_CLASSES;
      sch->q.qlen--;
      return skb;
    }
  }
  return nullptr;
}

skbuff *tctest_q_peek(qdisc *sch) {
  tctest_sched *q = sched_of(sch);
  for (unsigned i = 0; i < TCTEST_CLASSES; i++) {
    qdisc *leaf = q->cls[(q->next + i) % TCTEST_CLASSES].leaf;
    if (leaf->ops->peek)
      if (skbuff *skb = leaf->ops->peek(leaf)) return skb;
  }
  return nullptr;
}

int tctest_q_init(qdisc *sch, netlink_attr *) {
  tctest_sched *q = sched_of(sch);
  for (unsigned i = 0; i < TCTEST_CLASSES; i++) {
    qdisc *leaf = qdisc_create_dflt(sch->dev_queue, &pfifo_qdisc_ops, TC_H_MAKE(sch->handle, i + 1));
    q->cls[i].leaf = leaf ? leaf : &noop_qdisc;
  }
  return 0;
}

void tctest_q_reset(qdisc *sch) {
  tctest_sched *q = sched_of(sch);
  for (auto &c : q->cls) qdisc_reset(c.leaf);
  sch->q.qlen = 0;
}

void tctest_q_destroy(qdisc *sch) {
  tctest_sched *q = sched_of(sch);
  tcf_destroy_chain(&q->filter_list);
  for (auto &c : q->cls) {
    tcf_destroy_chain(&c.filters);
    qdisc_destroy(c.leaf);
    c.leaf = &noop_qdisc;
  }
}

int tctest_q_graft(qdisc *sch, unsigned long cl, qdisc *n, qdisc **old) {
  tctest_sched *q = sched_of(sch);
  if (!n) n = &noop_qdisc;
  {
    bh_guard bh;
    *old = q->cls[cl - 1].leaf;
    q->cls[cl - 1].leaf = n;
    qdisc_tree_reduce_backlog(*old, (int)(*old)->q.qlen, (*old)->qstats.backlog);
    qdisc_reset(*old);
  }
  return 0;
}

qdisc *tctest_q_leaf(qdisc *sch, unsigned long cl) { return sched_of(sch)->cls[cl - 1].leaf; }

unsigned long tctest_q_get(qdisc *, u32 classid) {
  u32 minor = TC_H_MIN(classid);
  return minor >= 1 && minor <= TCTEST_CLASSES ? minor : 0;
}

void tctest_q_put(qdisc *, unsigned long) {}

void tctest_q_walk(qdisc *sch, qdisc_walker *w) {
  if (w->stop) return;
  for (unsigned i = 1; i <= TCTEST_CLASSES; i++) {
    if (w->count < w->skip) {
      w->count++;
      continue;
    }
    if (w->fn(sch, i, w) < 0) {
      w->stop = 1;
      return;
    }
    w->count++;
  }
}

tcf_proto **tctest_q_chain(qdisc *sch, unsigned long cl) {
  tctest_sched *q = sched_of(sch);
  return cl ? &q->cls[cl - 1].filters : &q->filter_list;
}

unsigned long tctest_q_bind(qdisc *sch, unsigned long, u32 classid) { return tctest_q_get(sch, classid); }

int tctest_q_dump_class(qdisc *sch, unsigned long cl, skbuff *, tcmsg *tcm) {
  tcm->tcm_parent = TC_H_ROOT;
  tcm->tcm_handle = TC_H_MAKE(sch->handle, (u32)cl);
  tcm->tcm_info = sched_of(sch)->cls[cl - 1].leaf->handle;
  return 0;
}

constinit const qdisc_class_ops tctest_cls_class_ops = {
    .select_queue = nullptr,
    .graft = tctest_q_graft,
    .leaf = tctest_q_leaf,
    .qlen_notify = nullptr,
    .get = tctest_q_get,
    .put = tctest_q_put,
    .change = nullptr,
    .delete_class = nullptr,
    .walk = tctest_q_walk,
    .tcf_chain = tctest_q_chain,
    .bind_tcf = tctest_q_bind,
    .unbind_tcf = tctest_q_put,
    .dump = tctest_q_dump_class,
    .dump_stats = nullptr,
};

char requests[8][32];
int nrequests;
int record_request(const char *name) {
  if (nrequests < 8) strlcpy(requests[nrequests++], name, sizeof(requests[0]));
  return 0;
}

}  // namespace

int tctest_em_calls;

tcf_proto_ops tctest_cls_ops = {
    .head = {},
    .kind = "tctest",
    .classify = tctest_classify,
    .init = tctest_init,
    .destroy = tctest_destroy,
    .get = tctest_get,
    .change = tctest_change,
    .delete_filter = tctest_delete,
    .walk = tctest_walk,
    .dump = tctest_dump,
    .owner = nullptr,
};

tc_action_ops tctest_act_ops = {
    .head = {},
    .hinfo = nullptr,
    .kind = "tctest",
    .type = 250,
    .owner = nullptr,
    .act = tctest_act,
    .dump = tctest_act_dump,
    .cleanup = nullptr,
    .lookup = nullptr,
    .init = tctest_act_init,
    .walk = nullptr,
};

tc_action_ops tctest_police_ops = {
    .head = {},
    .hinfo = nullptr,
    .kind = "police",
    .type = 251,
    .owner = nullptr,
    .act = tctest_act,
    .dump = tctest_act_dump,
    .cleanup = nullptr,
    .lookup = nullptr,
    .init = tctest_act_init,
    .walk = nullptr,
};

tcf_ematch_ops tctest_em_ops = {
    .kind = TCTEST_EM_KIND,
    .datalen = 0,
    .change = nullptr,
    .match = tctest_em_match,
    .destroy = nullptr,
    .dump = nullptr,
    .owner = nullptr,
    .link = {},
};

qdisc_ops tctest_cls_qdisc_ops = {
    .next = nullptr,
    .cl_ops = &tctest_cls_class_ops,
    .id = "tctest_cls",
    .priv_size = sizeof(tctest_sched),
    .enqueue = tctest_q_enqueue,
    .dequeue = tctest_q_dequeue,
    .peek = tctest_q_peek,
    .drop = nullptr,
    .init = tctest_q_init,
    .reset = tctest_q_reset,
    .destroy = tctest_q_destroy,
    .change = nullptr,
    .attach = nullptr,
    .dump = nullptr,
    .dump_stats = nullptr,
    .owner = nullptr,
};

void tctest_kinds_register() {
  static bool done;
  if (done) return;
  rtnl_guard g;
  done = register_tcf_proto_ops(&tctest_cls_ops) == 0 && tcf_register_action(&tctest_act_ops, 15) == 0 &&
         tcf_register_action(&tctest_police_ops, 15) == 0 &&
         tcf_em_register(&tctest_em_ops) == 0 && register_qdisc(&tctest_cls_qdisc_ops) == 0;
}

tc_request_log::tc_request_log() {
  saved = tcf_request_module;
  nrequests = 0;
  tcf_request_module = record_request;
}
tc_request_log::~tc_request_log() { tcf_request_module = saved; }
int tc_request_log::count(const char *name) const {
  int n = 0;
  for (int i = 0; i < nrequests; i++) n += !strcmp(requests[i], name);
  return n;
}

// --- messages ---

tc_msg::tc_msg(u16 type, u16 flags, const void *hdr, u32 hdr_len) {
  memset(buf, 0, sizeof(buf));
  len = NLMSG_HDRLEN + NLMSG_ALIGN(hdr_len);
  memcpy(buf + NLMSG_HDRLEN, hdr, hdr_len);
  nlh()->nlmsg_type = type;
  nlh()->nlmsg_flags = (u16)(flags | NLM_F_REQUEST);
  nlh()->nlmsg_len = len;
}

void tc_msg::put(u16 type, const void *data, u32 n) {
  if (len + NLA_ALIGN((int)n + 4) > sizeof(buf)) return;
  auto *a = (netlink_attr *)(buf + len);
  a->nla_len = (u16)(4 + n);
  a->nla_type = type;
  memcpy(buf + len + 4, data, n);
  len += (u32)NLA_ALIGN((int)n + 4);
  nlh()->nlmsg_len = len;
}

void tc_msg::put_str(u16 type, const char *s) { put(type, s, (u32)strlen(s) + 1); }

void tc_msg::nest(u16 type) {
  stack[depth++] = (netlink_attr *)(buf + len);
  put(type, nullptr, 0);
}

void tc_msg::end() {
  netlink_attr *a = stack[--depth];
  a->nla_len = (u16)(buf + len - (u8 *)a);
}

tc_msg tc_filter_msg(u16 type, u16 flags, int ifindex, u32 parent, u32 handle, u32 prio, u16 proto) {
  tcmsg t = {};
  t.tcm_ifindex = ifindex;
  t.tcm_parent = parent;
  t.tcm_handle = handle;
  t.tcm_info = TC_H_MAKE(prio << 16, proto);
  return tc_msg(type, flags, &t, sizeof(t));
}

tc_nl_client::tc_nl_client(u32 pid, u32 groups) : portid(pid) {
  reply = (u8 *)kzalloc(BUF, GFP_KERNEL);
  in = (u8 *)kzalloc(BUF, GFP_KERNEL);
  if (!reply || !in) return;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 0, &s)) {
    s = nullptr;
    return;
  }
  sockaddr_nl a = {AF_NETLINK, 0, portid, groups};
  if (kernel_bind(s, (sockaddr *)&a, sizeof a)) {
    sock_release(s);
    s = nullptr;
  }
}

tc_nl_client::~tc_nl_client() {
  if (s) sock_release(s);
  kfree(reply);
  kfree(in);
}

int tc_nl_client::recv(u8 *buf, u32 len) {
  sock_msg rm = {};
  kvec rv = {buf, len};
  return kernel_recvmsg(s, &rm, &rv, 1, len, MSG_DONTWAIT);
}

int tc_nl_client::drain() {
  int n = 0;
  while (recv(in, BUF) >= 0) n++;
  return n;
}

int tc_nl_client::request(tc_msg &m) {
  if (!s) return -ENOMEM;
  static u32 seq = 1000;
  m.nlh()->nlmsg_flags |= NLM_F_ACK;
  m.nlh()->nlmsg_seq = ++seq;
  sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
  sock_msg sm = {};
  sm.msg_name = &to;
  sm.msg_namelen = sizeof to;
  kvec v = {m.buf, m.len};
  int err = kernel_sendmsg(s, &sm, &v, 1, m.len);
  if (err < 0) return err;
  for (int tries = 0; tries < 64; tries++) {
    int n = recv(in, BUF);
    if (n < (int)sizeof(nlmsghdr)) return n < 0 ? n : -EIO;
    auto *h = (nlmsghdr *)in;
    if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq) return ((nlmsgerr *)nlmsg_data(h))->error;
    memcpy(reply, in, (u32)n < BUF ? (u32)n : BUF);
    reply_len = n;
  }
  return -EIO;
}

const netlink_attr *tc_find_attr(const u8 *msg, u32 hdr_len, u16 type) {
  auto *h = (const nlmsghdr *)msg;
  u32 off = NLMSG_HDRLEN + NLMSG_ALIGN(hdr_len);
  while (off + 4 <= h->nlmsg_len) {
    auto *a = (const netlink_attr *)(msg + off);
    if (a->nla_len < 4) break;
    if ((a->nla_type & NLA_TYPE_MASK) == type) return a;
    off += (u32)NLA_ALIGN(a->nla_len);
  }
  return nullptr;
}
