// The action framework: the registry of kinds, each kind's table of
// records by index, creation and binding from netlink attributes, running
// an action list, the netlink form of actions and the action messages.
#include <veska/act_api.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/gen_stats.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/module.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/sched/act_api"

// What a kind's init and a release report.
constexpr int ACT_P_CREATED = 1, ACT_P_DELETED = 1;

// Registered kinds; changed under the routing-netlink lock.
static LIST_HEAD(act_base);

static int nla_parse_nest(netlink_attr **tb, int maxtype, const netlink_attr *nla) {
  return nla_parse(tb, maxtype, (const netlink_attr *)nla_data(nla), nla_len(nla), nullptr);
}

int tcf_register_action(tc_action_ops *act, unsigned mask) {
  if (!act->act || !act->dump || !act->init) return -EINVAL;
  if (!act->lookup) act->lookup = tcf_hash_search;
  if (!act->walk) act->walk = tcf_generic_walker;
  auto *hinfo = (tcf_hashinfo *)kmalloc(sizeof(tcf_hashinfo), GFP_KERNEL);
  if (!hinfo) return -ENOMEM;
  hinfo->htab = (hlist_head *)kzalloc((size_t)(mask + 1) * sizeof(hlist_head), GFP_KERNEL);
  if (!hinfo->htab) {
    kfree(hinfo);
    return -ENOMEM;
  }
  hinfo->hmask = mask;
  hinfo->index = 0;
  tc_action_ops *a;
  list_for_each_entry (a, &act_base, head)
    if (act->type == a->type || !strcmp(act->kind, a->kind)) {
      kfree(hinfo->htab);
      kfree(hinfo);
      return -EEXIST;
    }
  act->hinfo = hinfo;
  list_add_tail(&act->head, &act_base);
  return 0;
}

int tcf_unregister_action(tc_action_ops *act) {
  tc_action_ops *a;
  list_for_each_entry (a, &act_base, head)
    if (a == act) {
      list_del(&act->head);
      kfree(act->hinfo->htab);
      kfree(act->hinfo);
      act->hinfo = nullptr;
      return 0;
    }
  return -ENOENT;
}

// A kind by name, with its module reference taken.
static const tc_action_ops *tc_lookup_action_n(const char *kind) {
  tc_action_ops *a;
  list_for_each_entry (a, &act_base, head)
    if (!strcmp(kind, a->kind)) return try_module_get(a->owner) ? a : nullptr;
  return nullptr;
}

static const tc_action_ops *tc_lookup_action(const netlink_attr *kind) {
  if (!kind) return nullptr;
  tc_action_ops *a;
  list_for_each_entry (a, &act_base, head)
    if (!nla_strcmp(kind, a->kind)) return try_module_get(a->owner) ? a : nullptr;
  return nullptr;
}

// --- the index tables ---

tcf_common *tcf_hash_lookup(u32 index, tcf_hashinfo *hinfo) {
  bh_guard bh;
  tcf_common *p;
  hlist_for_each_entry (p, &hinfo->htab[index & hinfo->hmask], tcfc_head)
    if (p->tcfc_index == index) return p;
  return nullptr;
}

u32 tcf_hash_new_index(tcf_hashinfo *hinfo) {
  u32 val = hinfo->index;
  do {
    if (++val == 0) val = 1;
  } while (tcf_hash_lookup(val, hinfo));
  hinfo->index = val;
  return val;
}

int tcf_hash_search(tc_action *a, u32 index) {
  tcf_common *p = tcf_hash_lookup(index, a->ops->hinfo);
  if (!p) return 0;
  a->priv = p;
  return 1;
}

int tcf_hash_check(u32 index, tc_action *a, int bind) {
  tcf_common *p;
  if (index && (p = tcf_hash_lookup(index, a->ops->hinfo))) {
    if (bind) p->tcfc_bindcnt++;
    p->tcfc_refcnt++;
    a->priv = p;
    return 1;
  }
  return 0;
}

static void tcf_free_deferred(deferred_callback *head) {
  tcf_common *p = container_of(head, tcf_common, tcfc_rcu);
  kfree(p->cpu_bstats);
  kfree(p->cpu_qstats);
  kfree(p);
}

void tcf_hash_cleanup(tc_action *a, netlink_attr *est) {
  auto *p = tcf_act_common(a);
  if (est) gen_kill_estimator(&p->tcfc_bstats, &p->tcfc_rate_est);
  call_rcu_sched(&p->tcfc_rcu, tcf_free_deferred);
}

int tcf_hash_create(u32 index, netlink_attr *est, tc_action *a, int size, int bind, bool cpustats) {
  auto *p = (tcf_common *)kzalloc((size_t)size, GFP_KERNEL);
  if (!p) return -ENOMEM;
  p->tcfc_refcnt = 1;
  if (bind) p->tcfc_bindcnt = 1;
  if (cpustats) {
    p->cpu_bstats = (gnet_stats_basic_cpu *)kzalloc(sizeof(*p->cpu_bstats), GFP_KERNEL);
    p->cpu_qstats = (gnet_stats_queue *)kzalloc(sizeof(*p->cpu_qstats), GFP_KERNEL);
    if (!p->cpu_bstats || !p->cpu_qstats) {
      kfree(p->cpu_bstats);
      kfree(p->cpu_qstats);
      kfree(p);
      return -ENOMEM;
    }
  }
  p->tcfc_index = index ? index : tcf_hash_new_index(a->ops->hinfo);
  p->tcfc_tm.install = p->tcfc_tm.lastuse = jiffies;
  p->tcfc_tm.expires = 0;
  if (est) {
    int err = gen_new_estimator(&p->tcfc_bstats, p->cpu_bstats, &p->tcfc_rate_est, &p->tcfc_lock, est);
    if (err) {
      kfree(p->cpu_bstats);
      kfree(p->cpu_qstats);
      kfree(p);
      return err;
    }
  }
  a->priv = p;
  return 0;
}

void tcf_hash_insert(tc_action *a) {
  auto *p = tcf_act_common(a);
  tcf_hashinfo *hinfo = a->ops->hinfo;
  bh_guard bh;
  hlist_add_head(&p->tcfc_head, &hinfo->htab[p->tcfc_index & hinfo->hmask]);
}

int __tcf_hash_release(tc_action *a, bool bind, bool strict) {
  auto *p = tcf_act_common(a);
  if (!p) return 0;
  if (bind) p->tcfc_bindcnt--;
  else if (strict && p->tcfc_bindcnt > 0) return -EPERM;
  p->tcfc_refcnt--;
  if (p->tcfc_bindcnt > 0 || p->tcfc_refcnt > 0) return 0;
  if (a->ops->cleanup) a->ops->cleanup(a, bind);
  {
    bh_guard bh;
    hlist_del(&p->tcfc_head);
  }
  gen_kill_estimator(&p->tcfc_bstats, &p->tcfc_rate_est);
  call_rcu_sched(&p->tcfc_rcu, tcf_free_deferred);
  return ACT_P_DELETED;
}

// --- execution ---

int tcf_action_exec(skbuff *skb, const list_head *actions, tcf_result *res) {
  if (skb->tc_verdict & TC_NCLS) {
    skb->tc_verdict &= (u16)~TC_NCLS;
    return TC_ACT_OK;
  }
  int ret = TC_ACT_UNSPEC;
  const tc_action *a;
  list_for_each_entry (a, actions, list) {
    do ret = a->ops->act(skb, a, res);
    while (ret == TC_ACT_REPEAT);
    if (ret != TC_ACT_PIPE) break;
  }
  return ret;
}

// --- creation and release ---

tc_action *tcf_action_init_1(net_namespace *net, netlink_attr *nla, netlink_attr *est, const char *name, int ovr,
                             int bind, int *errp) {
  char act_name[16];
  netlink_attr *tb[TCA_ACT_MAX + 1];
  int err;
  if (!name) {
    err = nla_parse_nest(tb, TCA_ACT_MAX, nla);
    if (err < 0) goto err_out;
    err = -EINVAL;
    if (!tb[TCA_ACT_KIND] || nla_strlcpy(act_name, tb[TCA_ACT_KIND], sizeof(act_name)) >= sizeof(act_name))
      goto err_out;
  } else {
    err = -EINVAL;
    if (strlcpy(act_name, name, sizeof(act_name)) >= sizeof(act_name)) goto err_out;
  }
  {
    const tc_action_ops *a_o = tc_lookup_action_n(act_name);
    if (!a_o) {
      char modname[24];
      snprintf(modname, sizeof(modname), "act_%s", act_name);
      rtnl_unlock();
      tcf_request_module(modname);
      rtnl_lock();
      a_o = tc_lookup_action_n(act_name);
      // Loaded with the lock dropped: the caller replays the request.
      if (a_o) {
        module_put(a_o->owner);
        err = -EAGAIN;
      } else {
        err = -ENOENT;
      }
      goto err_out;
    }
    auto *a = (tc_action *)kzalloc(sizeof(tc_action), GFP_KERNEL);
    if (!a) {
      module_put(a_o->owner);
      err = -ENOMEM;
      goto err_out;
    }
    a->ops = a_o;
    INIT_LIST_HEAD(&a->list);
    err = name ? a_o->init(net, nla, est, a, ovr, bind) : a_o->init(net, tb[TCA_ACT_OPTIONS], est, a, ovr, bind);
    if (err < 0) {
      kfree(a);
      module_put(a_o->owner);
      goto err_out;
    }
    // Only records that were created keep a reference on their kind.
    if (err != ACT_P_CREATED) module_put(a_o->owner);
    return a;
  }
err_out:
  *errp = err;
  return nullptr;
}

int tcf_action_destroy(list_head *actions, int bind) {
  tc_action *a, *tmp;
  list_for_each_entry_safe (a, tmp, actions, list) {
    int ret = __tcf_hash_release(a, bind, true);
    if (ret == ACT_P_DELETED) module_put(a->ops->owner);
    else if (ret < 0) return ret;
    list_del(&a->list);
    kfree(a);
  }
  return 0;
}

int tcf_action_init(net_namespace *net, netlink_attr *nla, netlink_attr *est, const char *name, int ovr, int bind,
                    list_head *actions) {
  netlink_attr *tb[TCA_ACT_MAX_PRIO + 1];
  int err = nla_parse_nest(tb, TCA_ACT_MAX_PRIO, nla);
  if (err < 0) return err;
  for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
    tc_action *act = tcf_action_init_1(net, tb[i], est, name, ovr, bind, &err);
    if (!act) {
      tcf_action_destroy(actions, bind);
      return err;
    }
    act->order = i;
    list_add_tail(&act->list, actions);
  }
  return 0;
}

// Frees the list elements and leaves the records.
static void cleanup_a(list_head *actions) {
  tc_action *a, *tmp;
  list_for_each_entry_safe (a, tmp, actions, list) {
    list_del(&a->list);
    kfree(a);
  }
}

// --- dumping ---

int tcf_action_copy_stats(skbuff *skb, tc_action *a, int compat_mode) {
  auto *p = tcf_act_common(a);
  if (!p) return -1;
  gnet_dump d;
  int err;
  if (compat_mode) {
    if (a->type != TCA_OLD_COMPAT) return 0;
    err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &p->tcfc_lock, &d);
  } else {
    err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &p->tcfc_lock, &d);
  }
  if (err < 0) return -1;
  if (gnet_stats_copy_basic(&d, p->cpu_bstats, &p->tcfc_bstats) < 0 ||
      gnet_stats_copy_rate_est(&d, &p->tcfc_bstats, &p->tcfc_rate_est) < 0 ||
      gnet_stats_copy_queue(&d, p->cpu_qstats, &p->tcfc_qstats, p->tcfc_qstats.qlen) < 0)
    return -1;
  if (gnet_stats_finish_copy(&d) < 0) return -1;
  return 0;
}

int tcf_action_dump_old(skbuff *skb, tc_action *a, int bind, int ref) { return a->ops->dump(skb, a, bind, ref); }

int tcf_action_dump_1(skbuff *skb, tc_action *a, int bind, int ref) {
  u8 *b = skb->tail;
  netlink_attr *nest;
  if (nla_put_string(skb, TCA_ACT_KIND, a->ops->kind)) goto fail;
  if (tcf_action_copy_stats(skb, a, 0)) goto fail;
  nest = nla_nest_start(skb, TCA_ACT_OPTIONS);
  if (!nest) goto fail;
  if (tcf_action_dump_old(skb, a, bind, ref) > 0) {
    nla_nest_end(skb, nest);
    return 1;
  }
fail:
  skb_trim(skb, (unsigned)(b - skb->data));
  return -1;
}

int tcf_action_dump(skbuff *skb, list_head *actions, int bind, int ref) {
  tc_action *a;
  list_for_each_entry (a, actions, list) {
    netlink_attr *nest = nla_nest_start(skb, a->order);
    if (!nest) return -1;
    if (tcf_action_dump_1(skb, a, bind, ref) < 0) {
      nla_nest_cancel(skb, nest);
      return -1;
    }
    nla_nest_end(skb, nest);
  }
  return 0;
}

int tca_get_fill(skbuff *skb, list_head *actions, u32 portid, u32 seq, u16 flags, int event, int bind, int ref) {
  u8 *b = skb->tail;
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcamsg), flags);
  netlink_attr *nest;
  if (!nlh) goto out_nlmsg_trim;
  {
    auto *t = (tcamsg *)nlmsg_data(nlh);
    t->tca_family = 0;
    t->tca__pad1 = 0;
    t->tca__pad2 = 0;
  }
  nest = nla_nest_start(skb, TCA_ACT_TAB);
  if (!nest) goto out_nlmsg_trim;
  if (tcf_action_dump(skb, actions, bind, ref) < 0) goto out_nlmsg_trim;
  nla_nest_end(skb, nest);
  nlh->nlmsg_len = (u32)(skb->tail - b);
  return (int)skb->len;
out_nlmsg_trim:
  skb_trim(skb, (unsigned)(b - skb->data));
  return -1;
}

// --- the default walk ---

static int tcf_dump_walker(skbuff *skb, netlink_dump_state *cb, tc_action *a) {
  tcf_hashinfo *hinfo = a->ops->hinfo;
  int s_i = (int)cb->args[0], n_i = 0, index = -1;
  bh_guard bh;
  for (unsigned i = 0; i < hinfo->hmask + 1; i++) {
    tcf_common *p;
    hlist_for_each_entry (p, &hinfo->htab[i], tcfc_head) {
      index++;
      if (index < s_i) continue;
      a->priv = p;
      a->order = n_i;
      netlink_attr *nest = nla_nest_start(skb, a->order);
      if (!nest) goto done;
      if (tcf_action_dump_1(skb, a, 0, 0) < 0) {
        nla_nest_cancel(skb, nest);
        goto done;
      }
      nla_nest_end(skb, nest);
      n_i++;
      if (n_i >= TCA_ACT_MAX_PRIO) goto done;
    }
  }
done:
  cb->args[0] += n_i;
  return n_i;
}

static int tcf_del_walker(skbuff *skb, tc_action *a) {
  tcf_hashinfo *hinfo = a->ops->hinfo;
  int n_i = 0, ret = -EINVAL;
  netlink_attr *nest = nla_nest_start(skb, a->order);
  if (!nest) return -EINVAL;
  if (nla_put_string(skb, TCA_ACT_KIND, a->ops->kind)) goto nla_put_failure;
  for (unsigned i = 0; i < hinfo->hmask + 1; i++) {
    tcf_common *p;
    hlist_node *n;
    hlist_for_each_entry_safe (p, n, &hinfo->htab[i], tcfc_head) {
      a->priv = p;
      ret = __tcf_hash_release(a, false, true);
      if (ret == ACT_P_DELETED) {
        module_put(a->ops->owner);
        n_i++;
      } else if (ret < 0) {
        goto nla_put_failure;
      }
    }
  }
  if (nla_put_u32(skb, TCA_FCNT, (u32)n_i)) {
    ret = -EINVAL;
    goto nla_put_failure;
  }
  nla_nest_end(skb, nest);
  return n_i;
nla_put_failure:
  nla_nest_cancel(skb, nest);
  return ret;
}

int tcf_generic_walker(skbuff *skb, netlink_dump_state *cb, int type, tc_action *a) {
  if (type == RTM_DELACTION) return tcf_del_walker(skb, a);
  if (type == RTM_GETACTION) return tcf_dump_walker(skb, cb, a);
  WARN(1, "tcf_generic_walker: unknown action %d\n", type);
  return -EINVAL;
}

// --- action messages ---

static int tc_notify_send(skbuff *skb, net_namespace *net, u32 portid, const nlmsghdr *n) {
  int ret = rtnl_group_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
  return ret > 0 ? 0 : ret;
}

static int tcf_add_notify(net_namespace *net, nlmsghdr *n, list_head *actions, u32 portid) {
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, n->nlmsg_flags, RTM_NEWACTION, 0, 0) <= 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return tc_notify_send(skb, net, portid, n);
}

static tc_action *tcf_action_get_1(netlink_attr *nla, int *errp) {
  netlink_attr *tb[TCA_ACT_MAX + 1];
  tc_action *a;
  u32 index;
  int err = nla_parse_nest(tb, TCA_ACT_MAX, nla);
  if (err < 0) goto err_out;
  err = -EINVAL;
  if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < (int)sizeof(index)) goto err_out;
  index = nla_get_u32(tb[TCA_ACT_INDEX]);
  err = -ENOMEM;
  a = (tc_action *)kzalloc(sizeof(*a), GFP_KERNEL);
  if (!a) goto err_out;
  INIT_LIST_HEAD(&a->list);
  err = -EINVAL;
  a->ops = tc_lookup_action(tb[TCA_ACT_KIND]);
  if (!a->ops) goto err_free;
  err = -ENOENT;
  if (a->ops->lookup(a, index) == 0) {
    module_put(a->ops->owner);
    goto err_free;
  }
  module_put(a->ops->owner);
  return a;
err_free:
  kfree(a);
err_out:
  *errp = err;
  return nullptr;
}

static int tca_action_flush(net_namespace *net, netlink_attr *nla, nlmsghdr *n, u32 portid) {
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  u8 *b = skb->tail;
  netlink_attr *tb[TCA_ACT_MAX + 1];
  netlink_attr *nest;
  nlmsghdr *nlh;
  tc_action a = {};
  INIT_LIST_HEAD(&a.list);
  int err = nla_parse_nest(tb, TCA_ACT_MAX, nla);
  if (err < 0) goto err_out;
  err = -EINVAL;
  a.ops = tc_lookup_action(tb[TCA_ACT_KIND]);
  if (!a.ops) goto err_out;
  nlh = nlmsg_put(skb, portid, n->nlmsg_seq, RTM_DELACTION, sizeof(tcamsg), 0);
  if (!nlh) goto out_module_put;
  {
    auto *t = (tcamsg *)nlmsg_data(nlh);
    t->tca_family = 0;
    t->tca__pad1 = 0;
    t->tca__pad2 = 0;
  }
  nest = nla_nest_start(skb, TCA_ACT_TAB);
  if (!nest) goto out_module_put;
  err = a.ops->walk(skb, nullptr, RTM_DELACTION, &a);
  // Nothing deleted: nothing to tell.
  if (err <= 0) goto out_module_put;
  nla_nest_end(skb, nest);
  nlh->nlmsg_len = (u32)(skb->tail - b);
  nlh->nlmsg_flags |= NLM_F_ROOT;
  module_put(a.ops->owner);
  return tc_notify_send(skb, net, portid, n);
out_module_put:
  module_put(a.ops->owner);
err_out:
  kfree_skb(skb);
  return err;
}

static int tcf_del_notify(net_namespace *net, nlmsghdr *n, list_head *actions, u32 portid) {
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, RTM_DELACTION, 0, 1) <= 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  int ret = tcf_action_destroy(actions, 0);
  if (ret < 0) {
    kfree_skb(skb);
    return ret;
  }
  return tc_notify_send(skb, net, portid, n);
}

static int act_get_notify(net_namespace *net, u32 portid, nlmsghdr *n, list_head *actions, int event) {
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, event, 0, 0) <= 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return rtnl_unicast(skb, net, portid);
}

static int tca_action_gd(net_namespace *net, netlink_attr *nla, nlmsghdr *n, u32 portid, int event) {
  netlink_attr *tb[TCA_ACT_MAX_PRIO + 1];
  LIST_HEAD(actions);
  int ret = nla_parse_nest(tb, TCA_ACT_MAX_PRIO, nla);
  if (ret < 0) return ret;
  if (event == RTM_DELACTION && (n->nlmsg_flags & NLM_F_ROOT)) {
    if (!tb[1]) return -EINVAL;
    return tca_action_flush(net, tb[1], n, portid);
  }
  for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
    tc_action *act = tcf_action_get_1(tb[i], &ret);
    if (!act) goto err;
    act->order = i;
    list_add_tail(&act->list, &actions);
  }
  if (event == RTM_GETACTION) {
    ret = act_get_notify(net, portid, n, &actions, event);
  } else {
    ret = tcf_del_notify(net, n, &actions, portid);
    if (!ret) return 0;
  }
err:
  cleanup_a(&actions);
  return ret;
}

static int tcf_action_add(net_namespace *net, netlink_attr *nla, nlmsghdr *n, u32 portid, int ovr) {
  LIST_HEAD(actions);
  int ret = tcf_action_init(net, nla, nullptr, nullptr, ovr, 0, &actions);
  if (ret) return ret;
  ret = tcf_add_notify(net, n, &actions, portid);
  cleanup_a(&actions);
  return ret;
}

int tc_ctl_action(skbuff *skb, nlmsghdr *n) {
  net_namespace *net = &init_net;
  u32 portid = skb ? NETLINK_CB(skb).portid : 0;
  if (n->nlmsg_type != RTM_GETACTION && !netlink_net_capable(skb, CAP_NET_ADMIN)) return -EPERM;
  for (;;) {
    netlink_attr *tca[TCAA_MAX + 1];
    int ret = nlmsg_parse(n, sizeof(tcamsg), tca, TCAA_MAX, nullptr);
    if (ret < 0) return ret;
    if (!tca[TCA_ACT_TAB]) {
      printk(KERN_NOTICE "tc_ctl_action: received NO action attribs\n");
      return -EINVAL;
    }
    switch (n->nlmsg_type) {
      case RTM_NEWACTION:
        ret = tcf_action_add(net, tca[TCA_ACT_TAB], n, portid, (n->nlmsg_flags & NLM_F_REPLACE) ? 1 : 0);
        if (ret == -EAGAIN) continue;
        return ret;
      case RTM_DELACTION:
      case RTM_GETACTION: return tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, n->nlmsg_type);
      default: return -EINVAL;
    }
  }
}

// The kind of the first action of a dump request.
static netlink_attr *find_dump_kind(const nlmsghdr *n) {
  netlink_attr *tb[TCAA_MAX + 1], *tb2[TCA_ACT_MAX_PRIO + 1], *tb3[TCA_ACT_MAX + 1];
  if (nlmsg_parse(n, sizeof(tcamsg), tb, TCAA_MAX, nullptr) < 0) return nullptr;
  if (!tb[TCA_ACT_TAB]) return nullptr;
  if (nla_parse_nest(tb2, TCA_ACT_MAX_PRIO, tb[TCA_ACT_TAB]) < 0) return nullptr;
  if (!tb2[1]) return nullptr;
  if (nla_parse_nest(tb3, TCA_ACT_MAX, tb2[1]) < 0) return nullptr;
  return tb3[TCA_ACT_KIND];
}

int tc_dump_action(skbuff *skb, netlink_dump_state *cb) {
  u8 *b = skb->tail;
  netlink_attr *kind = find_dump_kind(cb->nlh);
  if (!kind) {
    pr_info("tc_dump_action: action bad kind\n");
    return 0;
  }
  tc_action a = {};
  INIT_LIST_HEAD(&a.list);
  a.ops = tc_lookup_action(kind);
  if (!a.ops) return 0;
  nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, cb->nlh->nlmsg_type, sizeof(tcamsg), 0);
  netlink_attr *nest;
  int ret;
  if (!nlh) goto out_module_put;
  {
    auto *t = (tcamsg *)nlmsg_data(nlh);
    t->tca_family = 0;
    t->tca__pad1 = 0;
    t->tca__pad2 = 0;
  }
  nest = nla_nest_start(skb, TCA_ACT_TAB);
  if (!nest) goto out_module_put;
  ret = a.ops->walk(skb, cb, RTM_GETACTION, &a);
  if (ret <= 0) goto out_module_put;
  nla_nest_end(skb, nest);
  nlh->nlmsg_len = (u32)(skb->tail - b);
  if (NETLINK_CB(cb->skb).portid) nlh->nlmsg_flags |= NLM_F_MULTI;
  module_put(a.ops->owner);
  return (int)skb->len;
out_module_put:
  module_put(a.ops->owner);
  skb_trim(skb, (unsigned)(b - skb->data));
  return (int)skb->len;
}

static int __init tc_action_init() {
  rtnl_register(0, RTM_NEWACTION, tc_ctl_action, nullptr, nullptr);
  rtnl_register(0, RTM_DELACTION, tc_ctl_action, nullptr, nullptr);
  rtnl_register(0, RTM_GETACTION, tc_ctl_action, tc_dump_action, nullptr);
  return 0;
}
subsys_initcall(tc_action_init);
