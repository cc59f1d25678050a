// The qdisc registry and the default kind, handles and a device's qdisc
// list, backlog propagation to ancestors, size and rate tables, the
// wake-up timer, the class hash, /proc/net/psched and the scheduler's
// start-up with the blackhole kind.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/mm.h>
#include <veska/netdevice.h>
#include <veska/pkt_sched.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/read_write.h>
#include <veska/rtnetlink.h>
#include <veska/sch_fifo.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/sched/sch_api"

// Registered kinds in registration order; changed under the
// routing-netlink lock (at start-up, before anything runs concurrently).
static qdisc_ops *qdisc_base;
const qdisc_ops *default_qdisc_ops = &fq_codel_qdisc_ops;

int register_qdisc(qdisc_ops *qops) {
  qdisc_ops **qp;
  for (qp = &qdisc_base; *qp; qp = &(*qp)->next)
    if (!strcmp(qops->id, (*qp)->id)) return -EEXIST;
  if (!qops->enqueue) qops->enqueue = noop_qdisc_ops.enqueue;
  if (!qops->peek) {
    if (qops->dequeue) return -EINVAL;
    qops->peek = noop_qdisc_ops.peek;
  }
  if (!qops->dequeue) qops->dequeue = noop_qdisc_ops.dequeue;
  if (const qdisc_class_ops *cops = qops->cl_ops) {
    if (!(cops->get && cops->put && cops->walk && cops->leaf)) return -EINVAL;
    if (cops->tcf_chain && !(cops->bind_tcf && cops->unbind_tcf)) return -EINVAL;
  }
  qops->next = nullptr;
  *qp = qops;
  return 0;
}

int unregister_qdisc(qdisc_ops *qops) {
  for (qdisc_ops **qp = &qdisc_base; *qp; qp = &(*qp)->next)
    if (*qp == qops) {
      *qp = qops->next;
      qops->next = nullptr;
      return 0;
    }
  return -ENOENT;
}

const qdisc_ops *qdisc_lookup_ops(const netlink_attr *kind) {
  if (!kind) return nullptr;
  for (qdisc_ops *q = qdisc_base; q; q = q->next)
    if (!nla_strcmp(kind, q->id)) return q;
  return nullptr;
}

const qdisc_ops *qdisc_lookup_default(const char *name) {
  for (qdisc_ops *q = qdisc_base; q; q = q->next)
    if (!strcmp(name, q->id)) return q;
  return nullptr;
}

void qdisc_get_default(char *name, size_t len) {
  rtnl_guard g;
  strlcpy(name, default_qdisc_ops->id, len);
}

int qdisc_set_default(const char *name) {
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  rtnl_guard g;
  const qdisc_ops *ops = qdisc_lookup_default(name);
  if (!ops) {
    // The module loader may sleep; the lock is not held across it.
    rtnl_unlock();
    request_module("sch_%s", name);
    rtnl_lock();
    ops = qdisc_lookup_default(name);
  }
  if (!ops) return -ENOENT;
  default_qdisc_ops = ops;
  return 0;
}

qdisc *qdisc_match_from_root(qdisc *root, u32 handle) {
  if (!(root->flags & TCQ_F_BUILTIN) && root->handle == handle) return root;
  qdisc *q;
  list_for_each_entry (q, &root->list, list)
    if (q->handle == handle) return q;
  return nullptr;
}

qdisc *qdisc_lookup(net_device *dev, u32 handle) {
  qdisc *q = qdisc_match_from_root(dev->qdisc, handle);
  if (q) return q;
  if (dev->ingress_queue) q = qdisc_match_from_root(dev->ingress_queue->qdisc_sleeping, handle);
  return q;
}

qdisc *qdisc_leaf(qdisc *p, u32 classid) {
  const qdisc_class_ops *cops = p->ops->cl_ops;
  if (!cops) return nullptr;
  unsigned long cl = cops->get(p, classid);
  if (!cl) return nullptr;
  qdisc *leaf = cops->leaf(p, cl);
  cops->put(p, cl);
  return leaf;
}

void qdisc_list_add(qdisc *q) {
  if (q->parent == TC_H_ROOT || (q->flags & TCQ_F_INGRESS)) return;
  qdisc *root = qdisc_dev(q)->qdisc;
  WARN_ON_ONCE(root == &noop_qdisc);
  ASSERT_RTNL();
  list_add_tail(&q->list, &root->list);
}

void qdisc_list_del(qdisc *q) {
  if (q->parent == TC_H_ROOT || (q->flags & TCQ_F_INGRESS)) return;
  ASSERT_RTNL();
  list_del_init(&q->list);
}

namespace {

struct check_loop_arg {
  qdisc_walker w;
  qdisc *p;
  int depth;
};

int check_loop_fn(qdisc *q, unsigned long cl, qdisc_walker *w) {
  auto *arg = (check_loop_arg *)w;
  qdisc *leaf = q->ops->cl_ops->leaf(q, cl);
  if (!leaf) return 0;
  if (leaf == arg->p || arg->depth > 7) return -ELOOP;
  return qdisc_check_loop(leaf, arg->p, arg->depth + 1);
}

}  // namespace

int qdisc_check_loop(qdisc *q, qdisc *p, int depth) {
  const qdisc_class_ops *cops = q->ops->cl_ops;
  if (!cops) return 0;
  check_loop_arg arg = {.w = {.stop = 0, .skip = 0, .count = 0, .fn = check_loop_fn}, .p = p, .depth = depth};
  cops->walk(q, &arg.w);
  return arg.w.stop ? -ELOOP : 0;
}

void qdisc_tree_reduce_backlog(qdisc *sch, int n, unsigned len) {
  if (n == 0 && len == 0) return;
  u32 drops = n < 0 ? 0 : (u32)n;
  while (u32 parentid = sch->parent) {
    if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_H_INGRESS) || (sch->flags & TCQ_F_NOPARENT)) return;
    qdisc *parent = qdisc_lookup(qdisc_dev(sch), TC_H_MAJ(parentid));
    if (!parent) {
      WARN_ON_ONCE(parentid != TC_H_ROOT);
      return;
    }
    const qdisc_class_ops *cops = parent->ops->cl_ops;
    if (cops && cops->qlen_notify) {
      unsigned long cl = cops->get(parent, parentid);
      cops->qlen_notify(parent, cl);
      cops->put(parent, cl);
    }
    parent->q.qlen -= (u32)n;
    parent->qstats.backlog -= len;
    parent->qstats.drops += drops;
    sch = parent;
  }
}

void qdisc_warn_nonwc(const char *txt, qdisc *qdisc) {
  if (qdisc->flags & TCQ_F_WARN_NONWC) return;
  pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id, qdisc->handle >> 16);
  qdisc->flags |= TCQ_F_WARN_NONWC;
}

skbuff *qdisc_peek_dequeued(qdisc *sch) {
  if (!sch->gso_skb) {
    sch->gso_skb = sch->dequeue(sch);
    // Still part of the queue until it is taken for real.
    if (sch->gso_skb) sch->q.qlen++;
  }
  return sch->gso_skb;
}

static hrtimer_restart qdisc_watchdog_fire(hrtimer *timer) {
  qdisc_watchdog *wd = container_of(timer, qdisc_watchdog, timer);
  clear_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
  __netif_schedule(wd->qdisc->dev_queue->qdisc);
  return HRTIMER_NORESTART;
}

void qdisc_watchdog_init(qdisc_watchdog *wd, qdisc *qdisc) {
  hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
  wd->timer.function = qdisc_watchdog_fire;
  wd->qdisc = qdisc;
}

void qdisc_watchdog_schedule_ns(qdisc_watchdog *wd, u64 expires, bool throttle) {
  if (test_bit(__QDISC_STATE_DEACTIVATED, &wd->qdisc->dev_queue->qdisc_sleeping->state)) return;
  if (throttle) set_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
  hrtimer_start(&wd->timer, (ktime_t)expires, HRTIMER_MODE_ABS_PINNED);
}

void qdisc_watchdog_cancel(qdisc_watchdog *wd) {
  hrtimer_cancel(&wd->timer);
  clear_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
}

// Size tables in use, shared by identical specifications.
static LIST_HEAD(qdisc_stab_list);

static constinit const netlink_attr_policy stab_policy[TCA_STAB_MAX + 1] = {
    {0, 0}, {NLA_UNSPEC, sizeof(tc_sizespec)}, {NLA_BINARY, 1024}};

qdisc_size_table *qdisc_get_stab(const netlink_attr *opt) {
  netlink_attr *tb[TCA_STAB_MAX + 1];
  int err = nla_parse(tb, TCA_STAB_MAX, (const netlink_attr *)nla_data(opt), nla_len(opt), stab_policy);
  if (err < 0) return (qdisc_size_table *)ERR_PTR(err);
  if (!tb[TCA_STAB_BASE] || nla_len(tb[TCA_STAB_BASE]) != (int)sizeof(tc_sizespec))
    return (qdisc_size_table *)ERR_PTR(-EINVAL);
  tc_sizespec s;
  memcpy(&s, nla_data(tb[TCA_STAB_BASE]), sizeof(s));
  const u16 *tab = nullptr;
  if (s.tsize > 0) {
    if (!tb[TCA_STAB_DATA]) return (qdisc_size_table *)ERR_PTR(-EINVAL);
    tab = (const u16 *)nla_data(tb[TCA_STAB_DATA]);
    if ((u32)nla_len(tb[TCA_STAB_DATA]) != s.tsize * sizeof(u16)) return (qdisc_size_table *)ERR_PTR(-EINVAL);
  }
  qdisc_size_table *stab;
  list_for_each_entry (stab, &qdisc_stab_list, list) {
    if (memcmp(&stab->szopts, &s, sizeof(s))) continue;
    if (tab && memcmp(stab->data, tab, s.tsize * sizeof(u16))) continue;
    stab->refcnt++;
    return stab;
  }
  stab = (qdisc_size_table *)kmalloc(sizeof(*stab) + s.tsize * sizeof(u16), GFP_KERNEL);
  if (!stab) return (qdisc_size_table *)ERR_PTR(-ENOMEM);
  stab->refcnt = 1;
  stab->szopts = s;
  if (tab) memcpy(stab->data, tab, s.tsize * sizeof(u16));
  list_add_tail(&stab->list, &qdisc_stab_list);
  return stab;
}

static void qdisc_size_table_free(deferred_callback *head) {
  kfree(container_of(head, qdisc_size_table, rcu));
}

void qdisc_put_stab(qdisc_size_table *tab) {
  if (!tab || --tab->refcnt) return;
  list_del(&tab->list);
  call_rcu_sched(&tab->rcu, qdisc_size_table_free);
}

void __qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab) {
  int pkt_len = (int)skb->len + stab->szopts.overhead;
  if (stab->szopts.tsize) {
    int slot = pkt_len + stab->szopts.cell_align;
    if (slot < 0) slot = 0;
    slot >>= stab->szopts.cell_log;
    u32 tsize = stab->szopts.tsize;
    if ((u32)slot < tsize) pkt_len = stab->data[slot];
    else pkt_len = (int)(stab->data[tsize - 1] * ((u32)slot / tsize) + stab->data[(u32)slot % tsize]);
    pkt_len <<= stab->szopts.size_log;
  }
  if (pkt_len < 1) pkt_len = 1;
  qdisc_skb_cb_of(skb)->pkt_len = (u32)pkt_len;
}

// Rate tables in use, newest first.
static qdisc_rate_table *qdisc_rtab_list;

// Whether the table was computed for ATM cells: two packet sizes in one
// 48-byte cell step cost the same.
static u8 tc_linklayer_detect(const tc_ratespec *r, const u32 *rtab) {
  constexpr u32 ATM_CELL_PAYLOAD = 48;
  u32 low = (r->mpu + ATM_CELL_PAYLOAD - 1) / ATM_CELL_PAYLOAD * ATM_CELL_PAYLOAD;
  u32 high = (low + 1 + ATM_CELL_PAYLOAD - 1) / ATM_CELL_PAYLOAD * ATM_CELL_PAYLOAD;
  u32 cell_low = low >> r->cell_log;
  u32 cell_high = (high >> r->cell_log) - 1;
  if (r->rate > 12500000 || rtab[0] == 0) return 1;
  if (cell_high > cell_low && cell_high < 256 && rtab[cell_low] == rtab[cell_high]) return 2;
  return 1;
}

qdisc_rate_table *qdisc_get_rtab(tc_ratespec *r, const netlink_attr *tab) {
  if (!tab || r->rate == 0 || r->cell_log == 0 || nla_len(tab) != 1024) return nullptr;
  for (qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
    if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(rtab->data, nla_data(tab), 1024)) {
      rtab->refcnt++;
      return rtab;
    }
  }
  auto *rtab = (qdisc_rate_table *)kmalloc(sizeof(qdisc_rate_table), GFP_KERNEL);
  if (!rtab) return nullptr;
  rtab->rate = *r;
  rtab->refcnt = 1;
  memcpy(rtab->data, nla_data(tab), 1024);
  if (r->linklayer == 0) r->linklayer = tc_linklayer_detect(r, rtab->data);
  rtab->next = qdisc_rtab_list;
  qdisc_rtab_list = rtab;
  return rtab;
}

void qdisc_put_rtab(qdisc_rate_table *tab) {
  if (!tab || --tab->refcnt) return;
  for (qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next)
    if (*rtabp == tab) {
      *rtabp = tab->next;
      kfree(tab);
      return;
    }
}

static hlist_head *qdisc_class_hash_alloc(unsigned n) {
  unsigned size = n * sizeof(hlist_head);
  hlist_head *h = size <= PAGE_SIZE ? (hlist_head *)kmalloc(size, GFP_KERNEL)
                                    : (hlist_head *)__get_free_pages(GFP_KERNEL, get_order(size));
  if (h)
    for (unsigned i = 0; i < n; i++) INIT_HLIST_HEAD(&h[i]);
  return h;
}

static void qdisc_class_hash_free(hlist_head *h, unsigned n) {
  unsigned size = n * sizeof(hlist_head);
  if (size <= PAGE_SIZE) kfree(h);
  else free_pages((unsigned long)h, get_order(size));
}

static unsigned qdisc_class_hash_of(u32 id, unsigned mask) {
  id ^= id >> 8;
  id ^= id >> 4;
  return id & mask;
}

int qdisc_class_hash_init(qdisc_class_hash *h) {
  unsigned size = 4;
  h->hash = qdisc_class_hash_alloc(size);
  if (!h->hash) return -ENOMEM;
  h->hashsize = size;
  h->hashmask = size - 1;
  h->hashelems = 0;
  return 0;
}

void qdisc_class_hash_insert(qdisc_class_hash *h, qdisc_class_common *cl) {
  INIT_HLIST_NODE(&cl->hnode);
  hlist_add_head(&cl->hnode, &h->hash[qdisc_class_hash_of(cl->classid, h->hashmask)]);
  h->hashelems++;
}

void qdisc_class_hash_remove(qdisc_class_hash *h, qdisc_class_common *cl) {
  hlist_del(&cl->hnode);
  h->hashelems--;
}

void qdisc_class_hash_grow(qdisc *, qdisc_class_hash *h) {
  if (h->hashelems * 4 <= h->hashsize * 3) return;
  unsigned nsize = h->hashsize * 2, nmask = nsize - 1;
  hlist_head *nhash = qdisc_class_hash_alloc(nsize);
  if (!nhash) return;
  hlist_head *ohash = h->hash;
  unsigned osize = h->hashsize;
  ASSERT_RTNL();
  {
    bh_guard g;
    for (unsigned i = 0; i < osize; i++) {
      qdisc_class_common *cl;
      hlist_node *next;
      hlist_for_each_entry_safe (cl, next, &ohash[i], hnode) {
        hlist_del(&cl->hnode);
        hlist_add_head(&cl->hnode, &nhash[qdisc_class_hash_of(cl->classid, nmask)]);
      }
    }
    h->hash = nhash;
    h->hashsize = nsize;
    h->hashmask = nmask;
  }
  qdisc_class_hash_free(ohash, osize);
}

void qdisc_class_hash_destroy(qdisc_class_hash *h) { qdisc_class_hash_free(h->hash, h->hashsize); }

qdisc_class_common *qdisc_class_find(const qdisc_class_hash *h, u32 id) {
  qdisc_class_common *cl;
  hlist_for_each_entry (cl, &h->hash[qdisc_class_hash_of(id, h->hashmask)], hnode)
    if (cl->classid == id) return cl;
  return nullptr;
}

int psched_show_line(char *buf, size_t len) {
  return snprintf(buf, len, "%08x %08x %08x %08x\n", 1000u, 64u, 1000000u,
                  (u32)(1000000000u / hrtimer_resolution));
}

static int blackhole_enqueue(skbuff *skb, qdisc *sch) {
  kfree_skb(skb);
  sch->qstats.drops++;
  return NET_XMIT_SUCCESS;
}
static skbuff *blackhole_dequeue(qdisc *) { return nullptr; }

constinit qdisc_ops blackhole_qdisc_ops = {
    .next = nullptr, .cl_ops = nullptr, .id = "blackhole", .priv_size = 0, .enqueue = blackhole_enqueue,
    .dequeue = blackhole_dequeue, .peek = blackhole_dequeue, .drop = nullptr, .init = nullptr, .reset = nullptr,
    .destroy = nullptr, .change = nullptr, .attach = nullptr, .dump = nullptr, .dump_stats = nullptr,
    .owner = nullptr,
};

static int blackhole_init() { return register_qdisc(&blackhole_qdisc_ops); }
device_initcall(blackhole_init);

static int psched_show(seq_file *seq, void *) {
  char line[40];
  psched_show_line(line, sizeof(line));
  seq_puts(seq, line);
  return 0;
}
static int psched_open(inode *ino, file *f) { return single_open_net(ino, f, psched_show); }
static constinit const file_operations psched_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = psched_open, .release = single_release_net};

static int psched_net_init(net_namespace *net) {
  return proc_create("psched", 0, net->proc_net, &psched_fops) ? 0 : -ENOMEM;
}
static void psched_net_exit(net_namespace *net) { remove_proc_entry("psched", net->proc_net); }
static pernet_ops psched_net_ops = {{}, psched_net_init, psched_net_exit, nullptr, nullptr, 0};

int pktsched_init() {
  int err = register_pernet_subsys(&psched_net_ops);
  if (err) {
    pr_err("pktsched_init: cannot initialize per netns operations\n");
    return err;
  }
  rtnl_guard g;
  // Registration cannot fail for kinds of distinct names.
  (void)register_qdisc(&fq_codel_qdisc_ops);
  (void)register_qdisc(&pfifo_qdisc_ops);
  (void)register_qdisc(&bfifo_qdisc_ops);
  (void)register_qdisc(&pfifo_head_drop_qdisc_ops);
  (void)register_qdisc(&mq_qdisc_ops);
  (void)register_qdisc(&noqueue_qdisc_ops);
  (void)tc_qdisc_messages_register();
  return 0;
}
subsys_initcall(pktsched_init);
