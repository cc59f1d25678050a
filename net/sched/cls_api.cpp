// The classifier framework: the registry of kinds, a qdisc's chains of
// instances sorted by priority, the classification walk, the extensions
// through which filters carry actions, and the filter messages.
#include <veska/act_api.h>
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/inet.h>
#include <veska/module.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/pkt_cls.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>

// The "%s" format makes the name plain data, so a percent sign in a kind's name is not read as a
// conversion.
static int tcf_request_module_default(const char *name) { return request_module("%s", name); }
// Filter creation and the extended-match code both load modules through this pointer, so replacing
// it redirects both. Both callers drop the routing-netlink lock around the call.
int (*tcf_request_module)(const char *name) = tcf_request_module_default;

// Registered kinds, in registration order; changed under the
// routing-netlink lock.
static LIST_HEAD(tcf_proto_base);

// Links the caller's own structure into the list, so ops must stay alive until it is unregistered.
// A second kind with the same name gets -EEXIST, which keeps lookup by name unambiguous.
int register_tcf_proto_ops(tcf_proto_ops *ops) {
  tcf_proto_ops *t;
  list_for_each_entry (t, &tcf_proto_base, head)
    if (!strcmp(ops->kind, t->kind)) return -EEXIST;
  list_add_tail(&ops->head, &tcf_proto_base);
  return 0;
}

int unregister_tcf_proto_ops(tcf_proto_ops *ops) {
  // Instances of the kind free themselves through grace-period callbacks
  // that still call into it: let them finish first.
  rcu_barrier_sched();
  tcf_proto_ops *t;
  // The search compares addresses, not names: only the structure that was registered can remove
  // itself, and one that never was gets -ENOENT.
  list_for_each_entry (t, &tcf_proto_base, head)
    if (t == ops) {
      list_del(&t->head);
      return 0;
    }
  return -ENOENT;
}

// Success takes a reference on the owning module, which the caller must drop with module_put; for
// an instance, tcf_destroy does that. Null means no kind attribute, an unknown name, or a module
// that refused the reference.
const tcf_proto_ops *tcf_proto_lookup_ops(const netlink_attr *kind) {
  if (!kind) return nullptr;
  tcf_proto_ops *t;
  list_for_each_entry (t, &tcf_proto_base, head)
    if (!nla_strcmp(kind, t->kind)) return try_module_get(t->owner) ? t : nullptr;
  return nullptr;
}

// The protocol a buffer is classified by: an out-of-band VLAN tag's
// protocol when it carries one.
static be16 tc_skb_protocol(const skbuff *skb) {
  if (skb->vlan_tci & VLAN_TAG_PRESENT) return skb->vlan_proto;
  return skb->protocol;
}

// Restarts allowed after the first walk. With 4, a buffer gets five walks at most, and a fifth
// reclassify verdict ends in TC_ACT_SHOT.
constexpr int MAX_REC_LOOP = 4;

// Walks the chain from tp on and returns the first verdict that is not negative; a negative one
// means the instance has no opinion and the next is asked. TC_ACT_UNSPEC tells the caller that
// nobody decided. The walk follows next pointers under the bottom-half flavour of RCU, which is
// why chain changes publish and free instances with care.
int tc_classify(skbuff *skb, const tcf_proto *tp, tcf_result *res, bool compat_mode) {
  const tcf_proto *first = tp;
  be16 protocol = tc_skb_protocol(skb);
  int restarts = 0;
  for (;;) {
    int err = TC_ACT_UNSPEC;
    for (; tp; tp = rcu_dereference_bh(tp->next)) {
      if (tp->protocol != protocol && tp->protocol != cpu_to_be16(TC_PROTO_ALL)) continue;
      err = tp->classify(skb, tp, res);
      // In compat mode the reclassify verdict is returned to the caller by the next test instead
      // of restarting here.
      if (err == TC_ACT_RECLASSIFY && !compat_mode) break;
      if (err >= 0) return err;
    }
    // A null tp means the walk ran off the end of the chain; a break for reclassification leaves
    // tp on the instance that asked for it.
    if (!tp) return TC_ACT_UNSPEC;
    if (restarts++ >= MAX_REC_LOOP) {
      if (net_ratelimit())
        printk(KERN_NOTICE "%s: reclassify loop, rule prio %u, protocol %02x\n", tp->q->ops->id, tp->prio & 0xffff,
               be16_to_cpu(tp->protocol));
      return TC_ACT_SHOT;
    }
    // A restart goes back to the instance the caller passed in and reads the protocol again, since
    // the VLAN tag or protocol may have changed during the walk.
    tp = first;
    protocol = tc_skb_protocol(skb);
  }
}

static void tcf_proto_free_rcu(deferred_callback *head) { kfree(container_of(head, tcf_proto, rcu)); }

// Without force the kind may refuse by returning false, and then nothing has been released and tp
// stays usable. Once it agrees, the module reference goes after the last call through ops, and the
// memory is freed only after a grace period, because a classification walk may still be reading
// tp.
bool tcf_destroy(tcf_proto *tp, bool force) {
  if (!tp->ops->destroy(tp, force)) return false;
  module_put(tp->ops->owner);
  call_rcu_sched(&tp->rcu, tcf_proto_free_rcu);
  return true;
}

// Empties a whole chain. The head moves on before each instance is destroyed, so it never points
// at one that is already being torn down.
void tcf_destroy_chain(tcf_proto **fl) {
  while (tcf_proto *tp = *fl) {
    *fl = tp->next;
    tcf_destroy(tp, true);
  }
}

// --- filter messages ---

// A deletion names the filter by the handle it was asked for: fh is the
// kind's internal reference and never leaves the kernel.
static int tcf_fill_node(net_namespace *net, skbuff *skb, tcf_proto *tp, unsigned long fh, u32 handle, u32 portid,
                         u32 seq, u16 flags, int event) {
  u8 *b = skb->tail;
  // Everything from b onward belongs to this message. On failure the buffer is trimmed back to b,
  // so a dump keeps the complete messages that were written before it.
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), flags);
  if (!nlh) goto out_nlmsg_trim;
  {
    auto *tcm = (tcmsg *)nlmsg_data(nlh);
    tcm->tcm_family = 0;
    tcm->tcm__pad1 = 0;
    tcm->tcm__pad2 = 0;
    tcm->tcm_ifindex = qdisc_dev(tp->q)->ifindex;
    tcm->tcm_parent = tp->classid;
    tcm->tcm_info = TC_H_MAKE(tp->prio, tp->protocol.raw);
    tcm->tcm_handle = handle;
    if (nla_put_string(skb, TCA_KIND, tp->ops->kind)) goto out_nlmsg_trim;
    // Deletion notices go out after the filter was deleted, or with fh 0 for a whole instance, so
    // the kind is not asked to dump a reference that may be gone.
    if (event != RTM_DELTFILTER) {
      // The handle starts at 0 and the kind's dump fills it in through tcm; a message that
      // describes just the instance can therefore leave it at 0.
      tcm->tcm_handle = 0;
      if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm) < 0) goto out_nlmsg_trim;
    }
  }
  nlh->nlmsg_len = (u32)(skb->tail - b);
  return (int)skb->len;
out_nlmsg_trim:
  skb_trim(skb, (unsigned)(b - skb->data));
  return -1;
}

// Builds one message about tp and sends it to the traffic-control group, and to the requester too
// if it asked for an echo. The handle is read from the request n, which matters only for
// deletions. RTM_GETTFILTER is answered through here as well.
static int tfilter_notify(net_namespace *net, skbuff *oskb, nlmsghdr *n, tcf_proto *tp, unsigned long fh, int event) {
  u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  u32 handle = ((tcmsg *)nlmsg_data(n))->tcm_handle;
  if (tcf_fill_node(net, skb, tp, fh, handle, portid, n->nlmsg_seq, 0, event) <= 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  // An echo's length is no answer to the request.
  int err = rtnl_group_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
  return err > 0 ? 0 : err;
}

// Picks a priority just ahead of tp, the instance the new one will precede. On a chain with
// nothing there the result is 0xC0000000; ahead of that one, 0xC0000000 - 1 = 0xBFFFFFFF is masked
// to 0xBFFF0000. The low 16 bits stay clear because tcm_info carries the protocol there.
static u32 tcf_auto_prio(const tcf_proto *tp) {
  u32 first = TC_H_MAKE(0xC0000000u, 0u);
  if (tp) first = tp->prio - 1;
  return TC_H_MAJ(first);
}

static bool is_create(const nlmsghdr *n) {
  return n->nlmsg_type == RTM_NEWTFILTER && (n->nlmsg_flags & NLM_F_CREATE);
}

// One pass of a filter request; -EAGAIN asks for a replay after a module
// was loaded with the lock dropped.
static int tc_ctl_tfilter_once(skbuff *skb, nlmsghdr *n) {
  net_namespace *net = &init_net;
  netlink_attr *tca[TCA_MAX + 1];
  int err = nlmsg_parse(n, sizeof(tcmsg), tca, TCA_MAX, nullptr);
  if (err < 0) return err;
  auto *t = (tcmsg *)nlmsg_data(n);
  // The protocol travels in network order in the low half.
  be16 protocol{(u16)TC_H_MIN(t->tcm_info)};
  u32 prio = TC_H_MAJ(t->tcm_info);
  bool nprio = prio != 0;
  u32 parent = t->tcm_parent;
  unsigned long cl = 0;
  const qdisc_class_ops *cops;
  qdisc *q;
  tcf_proto **chain, **back, *tp;
  unsigned long fh;
  bool tp_created = false;

  if (!prio) {
    // Only a creation may leave the priority to the kernel.
    if (!is_create(n)) return -ENOENT;
    // This value only steers the search below: the walk passes explicit priorities under
    // 0x80000000 and stops at the first instance at or above it. The priority actually stored
    // comes from tcf_auto_prio.
    prio = TC_H_MAKE(0x80000000u, 0u);
  }
  net_device *dev = __dev_get_by_index(net, t->tcm_ifindex);
  if (!dev) return -ENODEV;
  // Parent 0 stands for the device's root qdisc, and its handle is then recorded as the parent.
  if (!parent) {
    q = dev->qdisc;
    parent = q->handle;
  } else {
    q = qdisc_lookup(dev, TC_H_MAJ(t->tcm_parent));
    if (!q) return -EINVAL;
  }
  cops = q->ops->cl_ops;
  if (!cops) return -EINVAL;
  if (!cops->tcf_chain) return -EOPNOTSUPP;
  if (TC_H_MIN(parent)) {
    // From here on a nonzero cl is a held class reference, so every exit has to go through errout,
    // which puts it back.
    cl = cops->get(q, parent);
    if (!cl) return -ENOENT;
  }
  chain = cops->tcf_chain(q, cl);
  err = -EINVAL;
  if (!chain) goto errout;

  // The chain is sorted by rising priority. The loop leaves back at the link where an instance of
  // this priority sits or would be inserted; tp is the exact match or null.
  for (back = chain; (tp = *back); back = &tp->next) {
    if (tp->prio >= prio) {
      if (tp->prio == prio) {
        // A priority holds a single protocol, so a different one is refused; protocol 0 in the
        // request accepts whatever is there. A kernel-chosen priority must not land on an existing
        // instance either.
        if (!nprio || (tp->protocol != protocol && protocol != be16{0})) goto errout;
      } else {
        tp = nullptr;
      }
      break;
    }
  }

  if (!tp) {
    if (!tca[TCA_KIND] || protocol == be16{0}) goto errout;
    err = -ENOENT;
    if (!is_create(n)) goto errout;
    err = -ENOBUFS;
    tp = (tcf_proto *)kzalloc(sizeof(*tp), GFP_KERNEL);
    if (!tp) goto errout;
    err = -ENOENT;
    const tcf_proto_ops *tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
    if (!tp_ops) {
      char name[16];
      // A length of sizeof(name) or more means the kind was cut short, and no module is requested
      // for it. The longest accepted name has 15 characters, so "cls_" plus the name plus the
      // terminator takes 20 of the 24 bytes.
      if (nla_strlcpy(name, tca[TCA_KIND], sizeof(name)) < sizeof(name)) {
        char modname[24];
        snprintf(modname, sizeof(modname), "cls_%s", name);
        rtnl_unlock();
        tcf_request_module(modname);
        rtnl_lock();
        tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
        // Found now: replay, since the lock was dropped and the chain may
        // have changed.
        if (tp_ops) {
          // The replay looks the kind up again and takes its own reference, so this one is given
          // back.
          module_put(tp_ops->owner);
          err = -EAGAIN;
        }
      }
      kfree(tp);
      goto errout;
    }
    tp->ops = tp_ops;
    tp->protocol = protocol;
    // *back is the instance that will follow the new one, or null at the end of the chain.
    tp->prio = nprio ? prio : tcf_auto_prio(*back);
    tp->q = q;
    tp->classify = tp_ops->classify;
    tp->classid = parent;
    err = tp_ops->init(tp);
    // No one else has seen tp yet, so a failed init is undone directly, without destroy or a grace
    // period. After init succeeds, teardown has to go through tcf_destroy.
    if (err) {
      module_put(tp_ops->owner);
      kfree(tp);
      goto errout;
    }
    // The new instance stays off the chain until its first filter is accepted, so packets never
    // meet a half-configured one.
    tp_created = true;
  } else if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
    goto errout;
  }

  // Zero means the kind has no filter under this handle; anything else is its internal reference.
  fh = tp->ops->get(tp, t->tcm_handle);
  if (!fh) {
    // Deleting handle 0 removes the whole instance with all its filters. It is unlinked first, so
    // that new walks no longer reach it when the destroy queues its memory for freeing.
    if (n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0) {
      {
        bh_guard bh;
        *back = tp->next;
      }
      tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
      tcf_destroy(tp, true);
      err = 0;
      goto errout;
    }
    err = -ENOENT;
    if (!is_create(n)) goto errout;
  } else {
    switch (n->nlmsg_type) {
      case RTM_NEWTFILTER:
        err = -EEXIST;
        // Without NLM_F_EXCL an existing filter is handed on to change, even when the request also
        // carries NLM_F_CREATE.
        if (n->nlmsg_flags & NLM_F_EXCL) {
          if (tp_created) tcf_destroy(tp, true);
          goto errout;
        }
        break;
      case RTM_DELTFILTER:
        err = tp->ops->delete_filter(tp, fh);
        if (err == 0) {
          tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
          tcf_proto *next = tp->next;
          // The kind decides whether the instance goes along with the filter; if it declines, for
          // example because others remain, the instance stays linked. The next pointer was saved
          // beforehand because an accepted destroy gives tp up.
          if (tcf_destroy(tp, false)) {
            bh_guard bh;
            *back = next;
          }
        }
        goto errout;
      case RTM_GETTFILTER:
        err = tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
        goto errout;
      default: err = -EINVAL; goto errout;
    }
  }

  // Creates or modifies the filter. Passing &fh lets the kind report the resulting reference for
  // the notice below, and the last argument is true when NLM_F_CREATE is absent.
  err = tp->ops->change(net, skb, tp, cl, t->tcm_handle, tca, &fh, !(n->nlmsg_flags & NLM_F_CREATE));
  if (err == 0) {
    if (tp_created) {
      // next is filled in before the release store publishes tp, so a concurrent walk that finds
      // the new instance also sees its contents and the rest of the chain.
      tp->next = *back;
      __atomic_store_n(back, tp, __ATOMIC_RELEASE);
    }
    tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
  } else if (tp_created) {
    tcf_destroy(tp, true);
  }
errout:
  if (cl) cops->put(q, cl);
  return err;
}

// Reading filters needs no privilege; creating and deleting need CAP_NET_ADMIN. Each replay starts
// over from the message itself, since nothing looked up before the lock was dropped can be relied
// on.
int tc_ctl_tfilter(skbuff *skb, nlmsghdr *n) {
  if (n->nlmsg_type != RTM_GETTFILTER && !netlink_net_capable(skb, CAP_NET_ADMIN)) return -EPERM;
  int err;
  do err = tc_ctl_tfilter_once(skb, n);
  while (err == -EAGAIN);
  return err;
}

namespace {
struct tcf_dump_args {
  tcf_walker w;
  skbuff *skb;
  netlink_dump_state *cb;
};
}  // namespace

// The cast back to tcf_dump_args works because w is its first member; keep it there.
static int tcf_node_dump(tcf_proto *tp, unsigned long n, tcf_walker *arg) {
  auto *a = (tcf_dump_args *)arg;
  return tcf_fill_node(&init_net, a->skb, tp, n, 0, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq,
                       NLM_F_MULTI, RTM_NEWTFILTER);
}

// Resumable dump: args[0] is the chain position to continue from, and args[1] is 0 until the
// instance's own message is out, then one more than the number of filters done. Lookup failures
// end the dump quietly by returning the length so far.
int tc_dump_tfilter(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  if (nlmsg_len(cb->nlh) < (int)sizeof(tcmsg)) return (int)skb->len;
  auto *tcm = (tcmsg *)nlmsg_data(cb->nlh);
  net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return (int)skb->len;
  qdisc *q;
  if (!tcm->tcm_parent) q = dev->qdisc;
  else q = qdisc_lookup(dev, TC_H_MAJ(tcm->tcm_parent));
  if (!q) return (int)skb->len;
  const qdisc_class_ops *cops = q->ops->cl_ops;
  if (!cops || !cops->tcf_chain) return (int)skb->len;
  unsigned long cl = 0;
  if (TC_H_MIN(tcm->tcm_parent)) {
    cl = cops->get(q, tcm->tcm_parent);
    if (!cl) return (int)skb->len;
  }
  tcf_proto **chain = cops->tcf_chain(q, cl);
  if (chain) {
    int s_t = (int)cb->args[0];
    int t = 0;
    for (tcf_proto *tp = *chain; tp; tp = tp->next, t++) {
      if (t < s_t) continue;
      // A zero priority or protocol in the request matches every instance.
      if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio) continue;
      if (TC_H_MIN(tcm->tcm_info) && be16{(u16)TC_H_MIN(tcm->tcm_info)} != tp->protocol) continue;
      // Filter progress belongs to the instance at s_t alone, so it is cleared on moving past it.
      if (t > s_t) memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
      if (cb->args[1] == 0) {
        if (tcf_fill_node(net, skb, tp, 0, 0, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                          RTM_NEWTFILTER) <= 0)
          break;
        cb->args[1] = 1;
      }
      if (!tp->ops->walk) continue;
      tcf_dump_args arg;
      arg.w.fn = tcf_node_dump;
      arg.skb = skb;
      arg.cb = cb;
      arg.w.stop = 0;
      // If a walk stops with count 5, args[1] becomes 6 and the next pass skips 5. A kind's walk
      // must therefore include the skipped filters in count.
      arg.w.skip = (int)cb->args[1] - 1;
      arg.w.count = 0;
      tp->ops->walk(tp, &arg.w);
      cb->args[1] = arg.w.count + 1;
      if (arg.w.stop) break;
    }
    cb->args[0] = t;
  }
  if (cl) cops->put(q, cl);
  return (int)skb->len;
}

// --- extensions ---

int tcf_exts_validate(net_namespace *net, tcf_proto *, netlink_attr **tb, netlink_attr *rate_tlv, tcf_exts *exts,
                      bool ovr) {
  // The list is set up even when no action follows, so that the other extension functions can work
  // on it.
  INIT_LIST_HEAD(&exts->actions);
  // police and action hold the kind's attribute numbers, with 0 for unsupported. The old police
  // form wins if both are present, and its type mark later makes tcf_exts_dump write the old
  // layout.
  if (exts->police && tb[exts->police]) {
    int err;
    tc_action *act = tcf_action_init_1(net, tb[exts->police], rate_tlv, "police", ovr, TCA_ACT_BIND, &err);
    if (!act) return err;
    act->type = exts->type = TCA_OLD_COMPAT;
    list_add(&act->list, &exts->actions);
  } else if (exts->action && tb[exts->action]) {
    int err = tcf_action_init(net, tb[exts->action], rate_tlv, nullptr, ovr, TCA_ACT_BIND, &exts->actions);
    if (err) return err;
  }
  return 0;
}

void tcf_exts_destroy(tcf_exts *exts) {
  tcf_action_destroy(&exts->actions, TCA_ACT_UNBIND);
  INIT_LIST_HEAD(&exts->actions);
}

// Swaps in new actions: the old ones are parked on tmp with bottom halves off and released after
// the guard ends. The head of src is not reset, so the caller must neither use nor destroy src
// afterwards.
void tcf_exts_change(tcf_proto *, tcf_exts *dst, tcf_exts *src) {
  LIST_HEAD(tmp);
  {
    bh_guard bh;
    list_splice_init(&dst->actions, &tmp);
    list_splice(&src->actions, &dst->actions);
    dst->type = src->type;
  }
  tcf_action_destroy(&tmp, TCA_ACT_UNBIND);
}

// Returning 0 without writing is normal for a filter with no actions. A failed action dump cancels
// the nest, so no half-written attribute remains.
int tcf_exts_dump(skbuff *skb, tcf_exts *exts) {
  if (!exts->action || list_empty(&exts->actions)) return 0;
  netlink_attr *nest;
  if (exts->type != TCA_OLD_COMPAT) {
    nest = nla_nest_start(skb, exts->action);
    if (!nest) return -1;
    if (tcf_action_dump(skb, &exts->actions, 0, 0) < 0) goto nla_put_failure;
    nla_nest_end(skb, nest);
  } else if (exts->police) {
    tc_action *act = list_first_entry(&exts->actions, tc_action, list);
    nest = nla_nest_start(skb, exts->police);
    if (!nest) return -1;
    if (tcf_action_dump_old(skb, act, 0, 0) < 0) goto nla_put_failure;
    nla_nest_end(skb, nest);
  }
  return 0;
nla_put_failure:
  nla_nest_cancel(skb, nest);
  return -1;
}

int tcf_exts_dump_stats(skbuff *skb, tcf_exts *exts) {
  if (list_empty(&exts->actions)) return 0;
  // Only the first action's statistics are reported, however many the filter carries.
  tc_action *a = list_first_entry(&exts->actions, tc_action, list);
  return tcf_action_copy_stats(skb, a, 1) < 0 ? -1 : 0;
}

// A filter without actions yields TC_ACT_OK, so its match alone counts as a verdict.
int tcf_exts_exec(skbuff *skb, tcf_exts *exts, tcf_result *res) {
  if (tcf_exts_is_available(exts)) return tcf_action_exec(skb, &exts->actions, res);
  return TC_ACT_OK;
}

static int __init tc_filter_init() {
  rtnl_register(0, RTM_NEWTFILTER, tc_ctl_tfilter, nullptr, nullptr);
  rtnl_register(0, RTM_DELTFILTER, tc_ctl_tfilter, nullptr, nullptr);
  // Only the get message has a dump handler, which lists filters; a single get goes through the
  // same handler as changes.
  rtnl_register(0, RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter, nullptr);
  return 0;
}
subsys_initcall(tc_filter_init);
