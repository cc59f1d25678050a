// Routing-netlink messages for qdiscs (36 new, 37 delete, 38 get and dump)
// and classes (40, 41, 42): creation, change and grafting of qdiscs, their
// notifications to the traffic-control group, and resumable dumps.
//
// Every handler runs under the routing-netlink lock; it is dropped only
// around a module request for an unknown kind, after which the request is
// replayed from the start.
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gen_stats.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/percpu.h>
#include <veska/pkt_cls.h>
#include <veska/pkt_sched.h>
#include <veska/rtnetlink.h>
#include <veska/sched.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sprintf.h>

namespace {

// Undoes a statistics block that a failing discipline hook left open.
void gnet_dump_release(gnet_dump *d) {
  if (!d->locked) return;
  kfree(d->xstats);
  d->xstats = nullptr;
  d->locked = false;
  local_bh_enable();
}

int qdisc_dump_stab(skbuff *skb, const qdisc_size_table *stab) {
  netlink_attr *nest = nla_nest_start(skb, TCA_STAB);
  if (!nest) return -1;
  if (nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts)) {
    nla_nest_cancel(skb, nest);
    return -1;
  }
  nla_nest_end(skb, nest);
  return 0;
}

bool tc_qdisc_dump_ignore(const qdisc *q) { return q->flags & TCQ_F_BUILTIN; }

// A handle of the form 8xxx:0 not in use on the device, or 0.
u32 qdisc_alloc_handle(net_device *dev) {
  static u32 autohandle = 0x80000000u;
  for (int i = 0x8000; i > 0; i--) {
    autohandle += 0x10000u;
    if (autohandle == TC_H_MAKE(TC_H_ROOT, 0)) autohandle = 0x80000000u;
    if (!qdisc_lookup(dev, autohandle)) return autohandle;
    cond_resched();
  }
  return 0;
}

int qdisc_change(qdisc *sch, netlink_attr **tca) {
  if (tca[TCA_OPTIONS]) {
    if (!sch->ops->change) return -EINVAL;
    int err = sch->ops->change(sch, tca[TCA_OPTIONS]);
    if (err) return err;
  }
  qdisc_size_table *stab = nullptr;
  if (tca[TCA_STAB]) {
    stab = qdisc_get_stab(tca[TCA_STAB]);
    if (IS_ERR(stab)) return (int)PTR_ERR(stab);
  }
  qdisc_size_table *ostab = sch->stab;
  sch->stab = stab;
  qdisc_put_stab(ostab);
  // A bad estimator leaves the old one; the change itself stands.
  if (tca[TCA_RATE] && !(sch->flags & TCQ_F_MQROOT))
    (void)gen_replace_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, nullptr, tca[TCA_RATE]);
  return 0;
}

void notify_and_destroy(skbuff *skb, nlmsghdr *n, u32 clid, qdisc *old, qdisc *new_q) {
  if (new_q || old) qdisc_notify(skb, n, clid, old, new_q);
  if (old) qdisc_destroy(old);
}

u32 request_portid(const skbuff *skb) { return skb ? NETLINK_CB((skbuff *)skb).portid : 0; }

}  // namespace

int tc_fill_qdisc(skbuff *skb, qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event) {
  u8 *b = skb->tail;
  cond_resched();
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), flags);
  if (!nlh) return -1;
  auto *tcm = (tcmsg *)nlmsg_data(nlh);
  tcm->tcm_family = 0;
  tcm->tcm__pad1 = 0;
  tcm->tcm__pad2 = 0;
  tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
  tcm->tcm_handle = q->handle;
  tcm->tcm_parent = clid;
  tcm->tcm_info = (u32)q->refcnt;
  gnet_dump d;
  d.locked = false;
  d.xstats = nullptr;
  if (nla_put_string(skb, TCA_KIND, q->ops->id)) goto fail;
  if (q->ops->dump && q->ops->dump(q, skb) < 0) goto fail;
  if (q->stab && qdisc_dump_stab(skb, q->stab) < 0) goto fail;
  if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d) < 0) goto fail;
  if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0) goto fail;
  if (gnet_stats_copy_basic(&d, (q->flags & TCQ_F_CPUSTATS) ? q->cpu_bstats : nullptr, &q->bstats) < 0 ||
      gnet_stats_copy_rate_est(&d, &q->bstats, &q->rate_est) < 0 ||
      gnet_stats_copy_queue(&d, (q->flags & TCQ_F_CPUSTATS) ? q->cpu_qstats : nullptr, &q->qstats, q->q.qlen) < 0)
    goto fail;
  if (gnet_stats_finish_copy(&d) < 0) goto fail;
  nlh->nlmsg_len = (u32)(skb->tail - b);
  return (int)skb->len;
fail:
  gnet_dump_release(&d);
  skb_trim(skb, (unsigned)(b - skb->data));
  return -1;
}

int qdisc_notify(skbuff *oskb, nlmsghdr *n, u32 clid, qdisc *old, qdisc *new_q) {
  u32 portid = request_portid(oskb);
  u32 seq = n ? n->nlmsg_seq : 0;
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (old && !tc_qdisc_dump_ignore(old) && tc_fill_qdisc(skb, old, clid, portid, seq, 0, RTM_DELQDISC) < 0)
    goto err_out;
  if (new_q && !tc_qdisc_dump_ignore(new_q) &&
      tc_fill_qdisc(skb, new_q, clid, portid, seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
    goto err_out;
  if (skb->len) return rtnl_group_send(skb, &init_net, portid, RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_ECHO));
err_out:
  kfree_skb(skb);
  return -EINVAL;
}

qdisc *qdisc_create(net_device *dev, netdev_tx_queue *dev_queue, qdisc *p, u32 parent, u32 handle,
                    netlink_attr **tca, int *errp) {
  netlink_attr *kind = tca[TCA_KIND];
  const qdisc_ops *ops = qdisc_lookup_ops(kind);
  qdisc *sch;
  int err;
  if (!ops && kind) {
    char name[16];
    if (nla_strlcpy(name, kind, sizeof(name)) < sizeof(name)) {
      // The loader may sleep and take this lock itself.
      char modname[24];
      snprintf(modname, sizeof(modname), "sch_%s", name);
      rtnl_unlock();
      tcf_request_module(modname);
      rtnl_lock();
      // Found now: the caller replays the request, whose state may have
      // changed while the lock was free.
      if (qdisc_lookup_ops(kind)) {
        *errp = -EAGAIN;
        return nullptr;
      }
    }
  }
  if (!ops) {
    *errp = -ENOENT;
    return nullptr;
  }
  sch = qdisc_alloc(dev_queue, ops);
  if (IS_ERR(sch)) {
    *errp = (int)PTR_ERR(sch);
    return nullptr;
  }
  sch->parent = parent;
  if (handle == TC_H_INGRESS) {
    sch->flags |= TCQ_F_INGRESS;
    handle = TC_H_MAKE(TC_H_INGRESS, 0);
  } else {
    if (handle == 0) {
      handle = qdisc_alloc_handle(dev);
      if (!handle) {
        err = -ENOMEM;
        goto err_free;
      }
    }
    if (dev->num_tx_queues < 2) sch->flags |= TCQ_F_ONETXQUEUE;
  }
  sch->handle = handle;
  if (ops->init && (err = ops->init(sch, tca[TCA_OPTIONS])) != 0) goto err_free;
  if (sch->flags & TCQ_F_CPUSTATS) {
    sch->cpu_bstats = (gnet_stats_basic_cpu *)__alloc_percpu(sizeof(gnet_stats_basic_cpu), 8);
    sch->cpu_qstats = (gnet_stats_queue *)__alloc_percpu(sizeof(gnet_stats_queue), 4);
    err = -ENOMEM;
    if (!sch->cpu_bstats || !sch->cpu_qstats) goto err_destroy;
  }
  if (tca[TCA_STAB]) {
    qdisc_size_table *stab = qdisc_get_stab(tca[TCA_STAB]);
    if (IS_ERR(stab)) {
      err = (int)PTR_ERR(stab);
      goto err_destroy;
    }
    sch->stab = stab;
  }
  if (tca[TCA_RATE]) {
    err = -EOPNOTSUPP;
    if (sch->flags & TCQ_F_MQROOT) goto err_destroy;
    err = gen_new_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, nullptr, tca[TCA_RATE]);
    if (err) goto err_destroy;
  }
  qdisc_list_add(sch);
  return sch;

err_destroy:
  if (sch->cpu_bstats) free_percpu(sch->cpu_bstats);
  if (sch->cpu_qstats) free_percpu(sch->cpu_qstats);
  qdisc_put_stab(sch->stab);
  if (ops->destroy) ops->destroy(sch);
err_free:
  dev_put(dev);
  kfree((char *)sch - sch->padded);
  *errp = err;
  return nullptr;
}

int qdisc_graft(net_device *dev, qdisc *parent, skbuff *skb, nlmsghdr *n, u32 classid, qdisc *new_q,
                qdisc *old) {
  if (parent) {
    const qdisc_class_ops *cops = parent->ops->cl_ops;
    if (!cops || !cops->graft) return -EOPNOTSUPP;
    unsigned long cl = cops->get(parent, classid);
    if (!cl) return -ENOENT;
    int err = cops->graft(parent, cl, new_q, &old);
    cops->put(parent, cl);
    if (!err) notify_and_destroy(skb, n, classid, old, new_q);
    return err;
  }
  bool ingress = (old && (old->flags & TCQ_F_INGRESS)) || (new_q && (new_q->flags & TCQ_F_INGRESS));
  unsigned num_q = dev->num_tx_queues;
  if (ingress) {
    if (!dev->ingress_queue) return -ENOENT;
    num_q = 1;
  }
  bool up = dev->flags & IFF_UP;
  if (up) dev_deactivate(dev);
  // A qdisc with an attach operation places itself (and its children).
  if (!new_q || !new_q->ops->attach) {
    for (unsigned i = 0; i < num_q; i++) {
      netdev_tx_queue *dev_queue = ingress ? dev->ingress_queue : &dev->_tx[i];
      qdisc *prev = dev_graft_qdisc(dev_queue, new_q);
      if (new_q && i > 0) new_q->refcnt++;
      if (ingress) old = prev;
      else qdisc_destroy(prev);
    }
  }
  if (!ingress) {
    notify_and_destroy(skb, n, classid, dev->qdisc, new_q);
    if (new_q && !new_q->ops->attach) new_q->refcnt++;
    dev->qdisc = new_q ? new_q : &noop_qdisc;
    if (new_q && new_q->ops->attach) new_q->ops->attach(new_q);
  } else {
    notify_and_destroy(skb, n, classid, old, new_q);
  }
  if (up) dev_activate(dev);
  return 0;
}

namespace {

// The parent's qdisc and the qdisc at the parent, for a non-zero parent.
int resolve_parent(net_device *dev, u32 clid, bool create_ingress, qdisc **pp, qdisc **qp) {
  *pp = *qp = nullptr;
  if (clid == TC_H_ROOT) {
    *qp = dev->qdisc;
  } else if (TC_H_MAJ(clid) == TC_H_MAJ(TC_H_INGRESS)) {
    netdev_tx_queue *iq = create_ingress ? dev_ingress_queue_get_or_create(dev) : dev->ingress_queue;
    if (iq) *qp = iq->qdisc_sleeping;
  } else {
    *pp = qdisc_lookup(dev, TC_H_MAJ(clid));
    if (!*pp) return -ENOENT;
    *qp = qdisc_leaf(*pp, clid);
  }
  return 0;
}

}  // namespace

int tc_get_qdisc(skbuff *skb, nlmsghdr *n) {
  net_namespace *net = &init_net;
  if (n->nlmsg_type != RTM_GETQDISC && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  netlink_attr *tca[TCA_MAX + 1];
  int err = nlmsg_parse(n, sizeof(tcmsg), tca, TCA_MAX, nullptr);
  if (err < 0) return err;
  auto *tcm = (tcmsg *)nlmsg_data(n);
  net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return -ENODEV;
  u32 clid = tcm->tcm_parent;
  qdisc *p = nullptr, *q = nullptr;
  if (clid) {
    err = resolve_parent(dev, clid, false, &p, &q);
    if (err) return err;
    if (!q) return -ENOENT;
    if (tcm->tcm_handle && q->handle != tcm->tcm_handle) return -EINVAL;
  } else {
    q = qdisc_lookup(dev, tcm->tcm_handle);
    if (!q) return -ENOENT;
  }
  if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id)) return -EINVAL;
  if (n->nlmsg_type == RTM_DELQDISC) {
    if (!clid) return -EINVAL;
    if (q->handle == 0) return -ENOENT;
    return qdisc_graft(dev, p, skb, n, clid, nullptr, q);
  }
  (void)qdisc_notify(skb, n, clid, nullptr, q);
  return 0;
}

int tc_modify_qdisc(skbuff *skb, nlmsghdr *n) {
  net_namespace *net = &init_net;
  if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
replay:
  netlink_attr *tca[TCA_MAX + 1];
  int err = nlmsg_parse(n, sizeof(tcmsg), tca, TCA_MAX, nullptr);
  if (err < 0) return err;
  auto *tcm = (tcmsg *)nlmsg_data(n);
  net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return -ENODEV;
  u32 clid = tcm->tcm_parent;
  u16 flags = n->nlmsg_flags;
  qdisc *p = nullptr, *q = nullptr;
  if (clid) {
    err = resolve_parent(dev, clid, true, &p, &q);
    if (err) return err;
    if (q && q->handle == 0) q = nullptr;
    if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
      if (tcm->tcm_handle) {
        if (q && !(flags & NLM_F_REPLACE)) return -EEXIST;
        if (TC_H_MIN(tcm->tcm_handle)) return -EINVAL;
        q = qdisc_lookup(dev, tcm->tcm_handle);
        if (!q) goto create_n_graft;
        if (flags & NLM_F_EXCL) return -EEXIST;
        if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id)) return -EINVAL;
        if (q == p || (p && qdisc_check_loop(q, p, 0))) return -ELOOP;
        q->refcnt++;
        goto graft;
      }
      if (!q) goto create_n_graft;
      if ((flags & NLM_F_CREATE) && (flags & NLM_F_REPLACE) &&
          ((flags & NLM_F_EXCL) || (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))))
        goto create_n_graft;
    }
  } else {
    if (!tcm->tcm_handle) return -EINVAL;
    q = qdisc_lookup(dev, tcm->tcm_handle);
  }

  // Change an existing qdisc in place.
  if (!q) return -ENOENT;
  if (flags & NLM_F_EXCL) return -EEXIST;
  if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id)) return -EINVAL;
  err = qdisc_change(q, tca);
  if (err == 0) (void)qdisc_notify(skb, n, clid, nullptr, q);
  return err;

create_n_graft:
  if (!(flags & NLM_F_CREATE)) return -ENOENT;
  if (clid == TC_H_INGRESS) {
    if (!dev->ingress_queue) return -ENOENT;
    q = qdisc_create(dev, dev->ingress_queue, p, tcm->tcm_parent, tcm->tcm_parent, tca, &err);
  } else {
    netdev_tx_queue *dev_queue;
    if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue) dev_queue = p->ops->cl_ops->select_queue(p, tcm);
    else if (p) dev_queue = p->dev_queue;
    else dev_queue = &dev->_tx[0];
    q = qdisc_create(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err);
  }
  if (!q) {
    if (err == -EAGAIN) goto replay;
    return err;
  }

graft:
  err = qdisc_graft(dev, p, skb, n, clid, q, nullptr);
  if (err) {
    qdisc_destroy(q);
    return err;
  }
  return 0;
}

namespace {

int tc_dump_qdisc_root(qdisc *root, skbuff *skb, netlink_dump_state *cb, int *q_idx_p, int s_q_idx) {
  if (!root) return 0;
  int q_idx = *q_idx_p;
  auto dump_one = [&](qdisc *q) {
    if (q_idx < s_q_idx) {
      q_idx++;
      return 0;
    }
    if (!tc_qdisc_dump_ignore(q) && tc_fill_qdisc(skb, q, q->parent, request_portid(cb->skb), cb->nlh->nlmsg_seq,
                                                  NLM_F_MULTI, RTM_NEWQDISC) <= 0)
      return -1;
    q_idx++;
    return 0;
  };
  int ret = dump_one(root);
  if (!ret) {
    qdisc *q;
    list_for_each_entry (q, &root->list, list)
      if ((ret = dump_one(q)) < 0) break;
  }
  *q_idx_p = q_idx;
  return ret;
}

}  // namespace

int tc_dump_qdisc(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  int s_idx = (int)cb->args[0], s_q_idx = (int)cb->args[1];
  int idx = 0, q_idx = 0;
  net_device *dev;
  for_each_netdev (net, dev) {
    if (idx < s_idx) {
      idx++;
      continue;
    }
    if (idx > s_idx) s_q_idx = 0;
    q_idx = 0;
    if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx) < 0) break;
    if (dev->ingress_queue && tc_dump_qdisc_root(dev->ingress_queue->qdisc_sleeping, skb, cb, &q_idx, s_q_idx) < 0)
      break;
    idx++;
  }
  cb->args[0] = idx;
  cb->args[1] = q_idx;
  return (int)skb->len;
}

int tc_fill_tclass(skbuff *skb, qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event) {
  const qdisc_class_ops *cops = q->ops->cl_ops;
  u8 *b = skb->tail;
  cond_resched();
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), flags);
  if (!nlh) return -1;
  auto *tcm = (tcmsg *)nlmsg_data(nlh);
  tcm->tcm_family = 0;
  tcm->tcm__pad1 = 0;
  tcm->tcm__pad2 = 0;
  tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
  tcm->tcm_parent = q->handle;
  tcm->tcm_handle = q->handle;
  tcm->tcm_info = 0;
  gnet_dump d;
  d.locked = false;
  d.xstats = nullptr;
  if (nla_put_string(skb, TCA_KIND, q->ops->id)) goto fail;
  if (cops->dump && cops->dump(q, cl, skb, tcm) < 0) goto fail;
  if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d) < 0) goto fail;
  if (cops->dump_stats && cops->dump_stats(q, cl, &d) < 0) goto fail;
  if (gnet_stats_finish_copy(&d) < 0) goto fail;
  nlh->nlmsg_len = (u32)(skb->tail - b);
  return (int)skb->len;
fail:
  gnet_dump_release(&d);
  skb_trim(skb, (unsigned)(b - skb->data));
  return -1;
}

int tclass_notify(skbuff *oskb, nlmsghdr *n, qdisc *q, unsigned long cl, int event) {
  u32 portid = request_portid(oskb);
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (tc_fill_tclass(skb, q, cl, portid, n->nlmsg_seq, 0, event) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return rtnl_group_send(skb, &init_net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

int tc_ctl_tclass(skbuff *skb, nlmsghdr *n) {
  net_namespace *net = &init_net;
  if (n->nlmsg_type != RTM_GETTCLASS && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  netlink_attr *tca[TCA_MAX + 1];
  int err = nlmsg_parse(n, sizeof(tcmsg), tca, TCA_MAX, nullptr);
  if (err < 0) return err;
  auto *tcm = (tcmsg *)nlmsg_data(n);
  net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return -ENODEV;

  // Fill in the qdisc's major where the request left it out.
  u32 pid = tcm->tcm_parent, clid = tcm->tcm_handle, qid = TC_H_MAJ(clid);
  if (pid != TC_H_ROOT) {
    u32 qid1 = TC_H_MAJ(pid);
    if (qid && qid1) {
      if (qid != qid1) return -EINVAL;
    } else if (qid1) {
      qid = qid1;
    } else if (qid == 0) {
      qid = dev->qdisc->handle;
    }
    if (pid) pid = TC_H_MAKE(qid, pid);
  } else if (qid == 0) {
    qid = dev->qdisc->handle;
  }
  qdisc *q = qdisc_lookup(dev, qid);
  if (!q) return -ENOENT;
  const qdisc_class_ops *cops = q->ops->cl_ops;
  if (!cops) return -EINVAL;
  if (clid == 0) {
    if (pid == TC_H_ROOT) clid = qid;
  } else {
    clid = TC_H_MAKE(qid, clid);
  }
  unsigned long cl = clid ? cops->get(q, clid) : 0;
  if (cl == 0) {
    err = -ENOENT;
    if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE)) return err;
  } else {
    switch (n->nlmsg_type) {
      case RTM_NEWTCLASS:
        err = -EEXIST;
        if (n->nlmsg_flags & NLM_F_EXCL) goto out;
        break;
      case RTM_DELTCLASS:
        err = -EOPNOTSUPP;
        if (cops->delete_class) err = cops->delete_class(q, cl);
        if (err == 0) (void)tclass_notify(skb, n, q, cl, RTM_DELTCLASS);
        goto out;
      case RTM_GETTCLASS:
        err = tclass_notify(skb, n, q, cl, RTM_NEWTCLASS);
        goto out;
      default:
        err = -EINVAL;
        goto out;
    }
  }
  {
    unsigned long new_cl = cl;
    err = -EOPNOTSUPP;
    if (cops->change) err = cops->change(q, clid, pid, tca, &new_cl);
    if (err == 0) (void)tclass_notify(skb, n, q, new_cl, RTM_NEWTCLASS);
  }
out:
  if (cl) cops->put(q, cl);
  return err;
}

namespace {

struct qdisc_dump_args {
  qdisc_walker w;
  skbuff *skb;
  netlink_dump_state *cb;
};

int qdisc_class_dump(qdisc *q, unsigned long cl, qdisc_walker *arg) {
  auto *a = (qdisc_dump_args *)arg;
  return tc_fill_tclass(a->skb, q, cl, request_portid(a->cb->skb), a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
                        RTM_NEWTCLASS);
}

int tc_dump_tclass_qdisc(qdisc *q, skbuff *skb, const tcmsg *tcm, netlink_dump_state *cb, int *t_p, int s_t) {
  if (tc_qdisc_dump_ignore(q) || *t_p < s_t || !q->ops->cl_ops ||
      (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
    (*t_p)++;
    return 0;
  }
  if (*t_p > s_t) memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
  qdisc_dump_args arg = {.w = {.stop = 0, .skip = (int)cb->args[1], .count = 0, .fn = qdisc_class_dump},
                         .skb = skb, .cb = cb};
  q->ops->cl_ops->walk(q, &arg.w);
  cb->args[1] = arg.w.count;
  if (arg.w.stop) return -1;
  (*t_p)++;
  return 0;
}

int tc_dump_tclass_root(qdisc *root, skbuff *skb, const tcmsg *tcm, netlink_dump_state *cb, int *t_p, int s_t) {
  if (!root) return 0;
  if (tc_dump_tclass_qdisc(root, skb, tcm, cb, t_p, s_t) < 0) return -1;
  qdisc *q;
  list_for_each_entry (q, &root->list, list)
    if (tc_dump_tclass_qdisc(q, skb, tcm, cb, t_p, s_t) < 0) return -1;
  return 0;
}

}  // namespace

int tc_dump_tclass(skbuff *skb, netlink_dump_state *cb) {
  if (nlmsg_len(cb->nlh) < (int)sizeof(tcmsg)) return 0;
  const auto *tcm = (const tcmsg *)nlmsg_data(cb->nlh);
  net_device *dev = dev_get_by_index(&init_net, tcm->tcm_ifindex);
  if (!dev) return 0;
  int s_t = (int)cb->args[0], t = 0;
  if (tc_dump_tclass_root(dev->qdisc, skb, tcm, cb, &t, s_t) == 0 && dev->ingress_queue)
    (void)tc_dump_tclass_root(dev->ingress_queue->qdisc_sleeping, skb, tcm, cb, &t, s_t);
  cb->args[0] = t;
  dev_put(dev);
  return (int)skb->len;
}

int tc_qdisc_messages_register() {
  rtnl_register(0, RTM_NEWQDISC, tc_modify_qdisc, nullptr, nullptr);
  rtnl_register(0, RTM_DELQDISC, tc_get_qdisc, nullptr, nullptr);
  rtnl_register(0, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, nullptr);
  rtnl_register(0, RTM_NEWTCLASS, tc_ctl_tclass, nullptr, nullptr);
  rtnl_register(0, RTM_DELTCLASS, tc_ctl_tclass, nullptr, nullptr);
  rtnl_register(0, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, nullptr);
  return 0;
}
