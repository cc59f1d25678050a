// Policy-routing rules: the per-namespace rule families, the ordered rule
// lists with goto targets, the lookup walk, the add, delete and dump
// messages, and the interface events that attach and detach rules named by
// device.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/init.h>
#include <veska/ip_tunnels.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

// Keeps one ordered rule list per address family and uses it to choose what happens to a flow. A
// family hands a template to fib_rules_register, which links a copy into the namespace, and
// netlink messages then find that copy through fib_nl_parse. Lookups walk the list under RCU while
// adds, deletes and device events change it under the rtnl lock, so a rule is complete before it
// is linked and is freed after a grace period. The list, the goto pointers and the goto counters
// must change together: lookups follow the pointers and the add path relies on the unresolved
// count.
constinit const netlink_attr_policy fib_rule_policy[FRA_MAX + 1] = {
    [FRA_UNSPEC] = {},
    [FRA_DST] = {},
    [FRA_SRC] = {},
    [FRA_IIFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
    [FRA_GOTO] = {.type = NLA_U32, .len = 0},
    [FRA_UNUSED2] = {},
    [FRA_PRIORITY] = {.type = NLA_U32, .len = 0},
    [FRA_UNUSED3] = {},
    [FRA_UNUSED4] = {},
    [FRA_UNUSED5] = {},
    [FRA_FWMARK] = {.type = NLA_U32, .len = 0},
    [FRA_FLOW] = {.type = NLA_U32, .len = 0},
    [FRA_TUN_ID] = {},
    [FRA_SUPPRESS_IFGROUP] = {.type = NLA_U32, .len = 0},
    [FRA_SUPPRESS_PREFIXLEN] = {.type = NLA_U32, .len = 0},
    [FRA_TABLE] = {.type = NLA_U32, .len = 0},
    [FRA_FWMASK] = {.type = NLA_U32, .len = 0},
    [FRA_OIFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
};

namespace {

constexpr int FIB_RULE_MIN_SIZE = 112;

void fib_rule_free_rcu(deferred_callback *head) { kfree(container_of(head, fib_rule, rcu)); }

// A zero selector is not checked, and the family's own match runs only when the shared tests have
// passed. FIB_RULE_INVERT flips the result even when a shared test failed, so an inverted rule
// whose interface is detached does match.
bool fib_rule_matches(fib_rules_ops *ops, fib_rule *rule, flowi *fl, int flags) {
  int ret = 0;
  if (rule->iifindex && rule->iifindex != fl->flowi_iif) goto out;
  if (rule->oifindex && rule->oifindex != fl->flowi_oif) goto out;
  // Only bits set in the mask count. With mark 0x10 and mask 0xf0, a flow mark of 0x1f gives 0x0f
  // & 0xf0 = 0 and passes, while 0x25 gives 0x35 & 0xf0 = 0x30 and fails. A mask of 0 accepts any
  // mark.
  if ((rule->mark ^ fl->flowi_mark) & rule->mark_mask) goto out;
  if (rule->tun_id && rule->tun_id != fl->flowi_tun_key.tun_id) goto out;
  ret = ops->match(rule, fl, flags);
out:
  return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// A plain walk without an RCU read section of its own, so the caller must keep the family list
// from changing; fib_rules_register takes the rtnl lock before calling it.
fib_rules_ops *lookup_rules_ops(net_namespace *net, int family) {
  fib_rules_ops *ops;
  list_for_each_entry (ops, &net->rules_ops, list)
    if (ops->family == family) return ops;
  return nullptr;
}

void flush_route_cache(fib_rules_ops *ops) {
  if (ops->flush_cache) ops->flush_cache(ops);
}

// An index of -1 means the rule names an interface that is not present, and 0 means it names none.
// Only -1 is filled in here, so rules without a name stay open to every interface.
void attach_rules(list_head *rules, net_device *dev) {
  fib_rule *rule;
  list_for_each_entry (rule, rules, list) {
    if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0) rule->iifindex = dev->ifindex;
    if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0) rule->oifindex = dev->ifindex;
  }
}

// Going back to -1 rather than 0 matters: 0 would turn a rule for one interface into a rule for
// all of them. The stored name stays, so attach_rules can bind the rule again later.
void detach_rules(list_head *rules, net_device *dev) {
  fib_rule *rule;
  list_for_each_entry (rule, rules, list) {
    if (rule->iifindex == dev->ifindex) rule->iifindex = -1;
    if (rule->oifindex == dev->ifindex) rule->oifindex = -1;
  }
}

size_t fib_rule_nlmsg_size(fib_rules_ops *ops, fib_rule *rule) {
  // An upper bound that has to grow with fib_nl_fill_rule. A u32 attribute takes a 4-byte header
  // and 4 bytes of value, so eight of them reserve 64 bytes; the shared part of the fill writes at
  // most seven. What ops->fill adds is covered by nlmsg_payload.
  size_t payload = NLMSG_ALIGN(sizeof(fib_rule_hdr)) + (size_t)nla_total_size(IFNAMSIZ) * 2 +
                   (size_t)nla_total_size(4) * 8 + (size_t)nla_total_size(8);
  if (ops->nlmsg_payload) payload += ops->nlmsg_payload(rule);
  return payload;
}

int fib_nl_fill_rule(skbuff *skb, fib_rule *rule, u32 pid, u32 seq, int type, int flags, fib_rules_ops *ops) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(fib_rule_hdr), flags);
  if (!nlh) return -EMSGSIZE;
  auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
  frh->family = (u8)ops->family;
  // The header has room for eight bits of the table number, so table 1000 shows up here as 232.
  // FRA_TABLE carries the full value, and both the add and the delete path prefer it.
  frh->table = (u8)rule->table;
  frh->res1 = 0;
  frh->res2 = 0;
  frh->action = rule->action;
  frh->flags = rule->flags;
  // The pointer is only compared with null and not followed, so rcu_access_pointer is enough. The
  // flag describes the state at this moment and goes into the message, not into the rule.
  if (rule->action == FR_ACT_GOTO && !rcu_access_pointer(rule->ctarget)) frh->flags |= FIB_RULE_UNRESOLVED;
  if (nla_put_u32(skb, FRA_TABLE, rule->table) || nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen))
    goto nla_put_failure;
  if (rule->iifname[0]) {
    if (nla_put_string(skb, FRA_IIFNAME, rule->iifname)) goto nla_put_failure;
    if (rule->iifindex == -1) frh->flags |= FIB_RULE_IIF_DETACHED;
  }
  if (rule->oifname[0]) {
    if (nla_put_string(skb, FRA_OIFNAME, rule->oifname)) goto nla_put_failure;
    if (rule->oifindex == -1) frh->flags |= FIB_RULE_OIF_DETACHED;
  }
  // The mask is sent along with any nonzero mark, even when the mask is 0. Without it, feeding the
  // message back through fib_nl_newrule would give the rule a mask of all ones.
  if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
      (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
      ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
      (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)) ||
      (rule->tun_id && nla_put_u64(skb, FRA_TUN_ID, rule->tun_id)))
    goto nla_put_failure;
  if (rule->suppress_ifgroup != -1 && nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup))
    goto nla_put_failure;
  if (ops->fill(rule, skb, frh) < 0) goto nla_put_failure;
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void notify_rule_change(int event, fib_rule *rule, fib_rules_ops *ops, nlmsghdr *nlh, u32 pid) {
  net_namespace *net = ops->fro_net;
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
  if (skb) {
    err = fib_nl_fill_rule(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, event, 0, ops);
    if (err < 0) {
      // The size estimate missed something: a bug of this file's.
      WARN_ON(err == -EMSGSIZE);
      kfree_skb(skb);
    } else {
      rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL);
      return;
    }
  }
  // Listeners are told that a change went by unreported, whether the buffer could not be allocated
  // or could not be filled.
  rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

// The checks add and delete share: the header, the family, the attributes
// and the prefix lengths.
int fib_nl_parse(skbuff *, nlmsghdr *nlh, fib_rules_ops **opsp, netlink_attr **tb) {
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(fib_rule_hdr))) return -EINVAL;
  auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
  fib_rules_ops *ops = lookup_rules_ops(&init_net, frh->family);
  if (!ops) return -EAFNOSUPPORT;
  int err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, ops->policy);
  if (err < 0) return err;
  // A prefix length of 0 skips these checks. Otherwise the address must be present, exactly
  // addr_size bytes long and no shorter than the prefix: with 4-byte addresses, 32 is accepted and
  // 33 refused.
  if (frh->src_len && (!tb[FRA_SRC] || frh->src_len > ops->addr_size * 8 || nla_len(tb[FRA_SRC]) != ops->addr_size))
    return -EINVAL;
  if (frh->dst_len && (!tb[FRA_DST] || frh->dst_len > ops->addr_size * 8 || nla_len(tb[FRA_DST]) != ops->addr_size))
    return -EINVAL;
  *opsp = ops;
  return 0;
}

}  // namespace

void fib_rule_put(fib_rule *rule) {
  if (__atomic_sub_fetch(&rule->refcnt, 1, __ATOMIC_ACQ_REL) == 0) call_rcu(&rule->rcu, fib_rule_free_rcu);
}

fib_rules_ops *fib_rules_register(const fib_rules_ops *tmpl, net_namespace *net) {
  // These five callbacks are called without a null test elsewhere, so a template lacking one is
  // refused. The optional ones, such as suppress and delete_rule, are tested at each call.
  if (tmpl->rule_size < FIB_RULE_MIN_SIZE || !tmpl->action || !tmpl->match || !tmpl->configure ||
      !tmpl->compare || !tmpl->fill)
    return (fib_rules_ops *)ERR_PTR(-EINVAL);
  auto *ops = (fib_rules_ops *)kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL);
  if (!ops) return (fib_rules_ops *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&ops->rules_list);
  ops->fro_net = net;
  rtnl_guard g;
  // The lookup and the insertion share one hold of the rtnl lock, so two registrations of the same
  // family cannot both succeed.
  if (lookup_rules_ops(net, ops->family)) {
    kfree(ops);
    return (fib_rules_ops *)ERR_PTR(-EEXIST);
  }
  list_add_tail_rcu(&ops->list, &net->rules_ops);
  return ops;
}

void fib_rules_unregister(fib_rules_ops *ops) {
  {
    rtnl_guard g;
    list_del_rcu(&ops->list);
    fib_rule *rule, *tmp;
    list_for_each_entry_safe (rule, tmp, &ops->rules_list, list) {
      list_del_rcu(&rule->list);
      if (ops->delete_rule) ops->delete_rule(rule);
      fib_rule_put(rule);
    }
  }
  // Freed after a grace period because a lookup that began earlier may still use the list head and
  // callbacks inside ops.
  kfree_rcu(ops, rcu);
}

int fib_default_rule_add(fib_rules_ops *ops, u32 pref, u32 table, u32 flags) {
  auto *r = (fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
  if (!r) return -ENOMEM;
  r->refcnt = 1;
  r->action = FR_ACT_TO_TBL;
  r->pref = pref;
  r->table = table;
  r->flags = flags;
  r->fr_net = ops->fro_net;
  // Zero would be a real value for both suppressors, so -1 marks them as unset; the zeroed
  // allocation covers the other selectors.
  r->suppress_prefixlen = -1;
  r->suppress_ifgroup = -1;
  // Only while the family is set up: appended, not sorted.
  list_add_tail(&r->list, &ops->rules_list);
  return 0;
}

int fib_rules_lookup(fib_rules_ops *ops, flowi *fl, int flags, fib_lookup_arg *arg) {
  int err;
  rcu_read_guard g;
  list_head *head = &ops->rules_list;
  for (list_head *pos = rcu_dereference(head->next); pos != head; pos = rcu_dereference(pos->next)) {
    fib_rule *rule = container_of(pos, fib_rule, list);
  jumped:
    if (!fib_rule_matches(ops, rule, fl, flags)) continue;
    if (rule->action == FR_ACT_GOTO) {
      // A goto without a target falls through to the next rule. Otherwise the walk goes on at the
      // target, which is itself tested first, and moving pos makes the rules behind it follow.
      fib_rule *target = rcu_dereference(rule->ctarget);
      if (!target) continue;
      rule = target;
      pos = &target->list;
      goto jumped;
    } else if (rule->action == FR_ACT_NOP) {
      continue;
    } else {
      err = ops->action(rule, fl, flags, arg);
    }
    // The action found a result, but the family may discard it because of the rule's suppress
    // settings; the walk then continues as if the rule had not applied. An action returning
    // -EAGAIN also passes the flow on.
    if (!err && ops->suppress && ops->suppress(rule, arg)) continue;
    if (err != -EAGAIN) {
      if ((arg->flags & FIB_LOOKUP_NOREF)) {
        arg->rule = rule;
        return err;
      }
      // Takes a reference only while the count is above zero. At zero the rule is already on its
      // way to being freed, and raising the count would not stop that, so the lookup reports
      // -ESRCH.
      int c = __atomic_load_n(&rule->refcnt, __ATOMIC_RELAXED);
      while (c && !__atomic_compare_exchange_n(&rule->refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      }
      if (!c) return -ESRCH;
      arg->rule = rule;
      return err;
    }
  }
  return -ESRCH;
}

int fib_nl_newrule(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[FRA_MAX + 1];
  fib_rules_ops *ops = nullptr;
  int err = fib_nl_parse(skb, nlh, &ops, tb);
  if (err) return err;
  auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
  auto *rule = (fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
  if (!rule) return -ENOMEM;
  rule->fr_net = net;
  bool unresolved = false;
  fib_rule *last = nullptr, *r;

  if (tb[FRA_PRIORITY]) {
    rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
  } else {
    // Just before the second rule, which sits after the local-table one.
    list_head *first = ops->rules_list.next;
    if (first != &ops->rules_list && first->next != &ops->rules_list) {
      fib_rule *second = container_of(first->next, fib_rule, list);
      // With rules at 0, 32766 and 32767 the new one gets 32765, and the next one added without a
      // preference gets 32764, so later additions come first. With fewer than two rules the
      // preference stays 0.
      if (second->pref) rule->pref = second->pref - 1;
    }
  }
  if (tb[FRA_IIFNAME]) {
    // Set before the device search, so that a rule for an interface that does not exist yet waits
    // for attach_rules instead of matching every interface.
    rule->iifindex = -1;
    nla_strlcpy(rule->iifname, tb[FRA_IIFNAME], IFNAMSIZ);
    net_device *dev = __dev_get_by_name(net, rule->iifname);
    if (dev) rule->iifindex = dev->ifindex;
  }
  if (tb[FRA_OIFNAME]) {
    rule->oifindex = -1;
    nla_strlcpy(rule->oifname, tb[FRA_OIFNAME], IFNAMSIZ);
    net_device *dev = __dev_get_by_name(net, rule->oifname);
    if (dev) rule->oifindex = dev->ifindex;
  }
  if (tb[FRA_FWMARK]) {
    rule->mark = nla_get_u32(tb[FRA_FWMARK]);
    if (rule->mark) rule->mark_mask = 0xFFFFFFFF;
  }
  if (tb[FRA_FWMASK]) rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
  if (tb[FRA_TUN_ID]) rule->tun_id = nla_get_u64(tb[FRA_TUN_ID]);
  rule->action = frh->action;
  rule->flags = frh->flags;
  rule->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
  rule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
  rule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]) : -1;

  err = -EINVAL;
  if (tb[FRA_GOTO]) {
    if (rule->action != FR_ACT_GOTO) goto errout_free;
    rule->target = nla_get_u32(tb[FRA_GOTO]);
    // Gotos only lead forward, so walks always end.
    if (rule->target <= rule->pref) goto errout_free;
    list_for_each_entry (r, &ops->rules_list, list) {
      if (r->pref == rule->target) {
        rule->ctarget = r;
        break;
      }
    }
    // A missing target is not an error. The rule is counted as waiting, and a later rule added
    // with that preference completes it.
    if (!rule->ctarget) unresolved = true;
  } else if (rule->action == FR_ACT_GOTO) {
    goto errout_free;
  }

  err = ops->configure(rule, skb, frh, tb);
  if (err < 0) goto errout_free;

  // Finds the last rule whose preference is not higher, so a rule with an equal preference lands
  // behind those already there.
  list_for_each_entry (r, &ops->rules_list, list) {
    if (r->pref > rule->pref) break;
    last = r;
  }
  // The list's own reference, taken before linking: a lookup that met the rule with a count of
  // zero would give up with -ESRCH.
  fib_rule_get(rule);
  if (last) list_add_rcu(&rule->list, &last->list);
  else list_add_rcu(&rule->list, &ops->rules_list);

  if (ops->unresolved_rules) {
    // Gotos that waited for this preference find their target now.
    list_for_each_entry (r, &ops->rules_list, list) {
      if (r->action == FR_ACT_GOTO && r->target == rule->pref && !rcu_dereference_protected(r->ctarget, 1)) {
        rcu_assign_pointer(r->ctarget, rule);
        if (--ops->unresolved_rules == 0) break;
      }
    }
  }
  if (rule->action == FR_ACT_GOTO) ops->nr_goto_rules++;
  if (unresolved) ops->unresolved_rules++;
  if (rule->tun_id) ip_tunnel_need_metadata();

  notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
  flush_route_cache(ops);
  return 0;

errout_free:
  kfree(rule);
  return err;
}

int fib_nl_delrule(skbuff *skb, nlmsghdr *nlh) {
  netlink_attr *tb[FRA_MAX + 1];
  fib_rules_ops *ops = nullptr;
  int err = fib_nl_parse(skb, nlh, &ops, tb);
  if (err) return err;
  auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
  u32 table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
  fib_rule *rule, *tmp, *r;
  // Removes the first rule that fits and returns, which is why the walk may unlink the current
  // entry. A zero action or table and absent attributes fit any rule. If the first fit is
  // permanent, the search ends with -EPERM.
  list_for_each_entry (rule, &ops->rules_list, list) {
    if (frh->action && frh->action != rule->action) continue;
    if (table && table != rule->table) continue;
    if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY])) continue;
    if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname)) continue;
    if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname)) continue;
    if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK])) continue;
    if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK])) continue;
    if (tb[FRA_TUN_ID] && rule->tun_id != nla_get_u64(tb[FRA_TUN_ID])) continue;
    if (!ops->compare(rule, frh, tb)) continue;
    if (rule->flags & FIB_RULE_PERMANENT) return -EPERM;
    if (ops->delete_rule) {
      // Asked before anything is changed, so a refusal leaves the rule, the counters and the gotos
      // as they were.
      err = ops->delete_rule(rule);
      if (err) return err;
    }
    if (rule->tun_id) ip_tunnel_unneed_metadata();
    list_del_rcu(&rule->list);
    if (rule->action == FR_ACT_GOTO) {
      ops->nr_goto_rules--;
      if (!rcu_dereference_protected(rule->ctarget, 1)) ops->unresolved_rules--;
    }
    // Gotos that led here wait for a new target.
    if (ops->nr_goto_rules > 0) {
      list_for_each_entry (tmp, &ops->rules_list, list) {
        if (rcu_dereference_protected(tmp->ctarget, 1) == rule) {
          rcu_assign_pointer(tmp->ctarget, (fib_rule *)nullptr);
          ops->unresolved_rules++;
        }
      }
    }
    (void)r;
    // The message is built from the rule, so it has to go out before the put that may release it.
    notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
    fib_rule_put(rule);
    flush_route_cache(ops);
    return 0;
  }
  return -ENOENT;
}

static int dump_rules(skbuff *skb, netlink_dump_state *cb, fib_rules_ops *ops) {
  int idx = 0, err = 0;
  fib_rule *rule;
  rcu_read_guard g;
  list_for_each_entry_rcu(rule, &ops->rules_list, list) {
    if (idx < cb->args[1]) goto skip;
    err = fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE, NLM_F_MULTI, ops);
    if (err) break;
  skip:
    idx++;
  }
  // On a full buffer idx still names the rule that did not fit, so the next call starts with it.
  // After a complete walk it equals the number of rules.
  cb->args[1] = idx;
  return err;
}

static int fib_nl_dumprule(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  int family = 0;
  if (nlmsg_len(cb->nlh) >= (int)sizeof(fib_rule_hdr)) family = ((fib_rule_hdr *)nlmsg_data(cb->nlh))->family;
  if (family) {
    fib_rules_ops *ops = lookup_rules_ops(net, family);
    if (!ops) return -EAFNOSUPPORT;
    (void)dump_rules(skb, cb, ops);
    return (int)skb->len;
  }
  int idx = 0;
  fib_rules_ops *ops;
  list_for_each_entry (ops, &net->rules_ops, list) {
    if (idx < cb->args[0]) goto skip;
    if (dump_rules(skb, cb, ops) < 0) break;
    // The next family starts at its first rule. When the buffer fills up, the break skips this
    // line and keeps the position inside the current family.
    cb->args[1] = 0;
  skip:
    idx++;
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

static int fib_rules_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  net_namespace *net = dev_net(dev);
  ASSERT_RTNL();
  fib_rules_ops *ops;
  switch (event) {
    case NETDEV_REGISTER:
      list_for_each_entry (ops, &net->rules_ops, list) attach_rules(&ops->rules_list, dev);
      break;
    case NETDEV_CHANGENAME:
      list_for_each_entry (ops, &net->rules_ops, list) {
        // Detaching first drops rules bound under the old name; the second walk then binds those
        // that carry the new one.
        detach_rules(&ops->rules_list, dev);
        attach_rules(&ops->rules_list, dev);
      }
      break;
    case NETDEV_UNREGISTER:
      list_for_each_entry (ops, &net->rules_ops, list) detach_rules(&ops->rules_list, dev);
      break;
  }
  return NOTIFY_DONE;
}

static notifier_block fib_rules_notifier = {.notifier_call = fib_rules_event, .next = nullptr, .priority = 0};

static int fib_rules_init() {
  rtnl_register(0, RTM_NEWRULE, fib_nl_newrule, nullptr, nullptr);
  rtnl_register(0, RTM_DELRULE, fib_nl_delrule, nullptr, nullptr);
  rtnl_register(0, RTM_GETRULE, nullptr, fib_nl_dumprule, nullptr);
  int err = register_netdevice_notifier(&fib_rules_notifier);
  // Without the notifier, rules would not follow interfaces coming, going or being renamed, so the
  // message handlers are withdrawn as well.
  if (err < 0) {
    rtnl_unregister(0, RTM_NEWRULE);
    rtnl_unregister(0, RTM_DELRULE);
    rtnl_unregister(0, RTM_GETRULE);
  }
  return err;
}
subsys_initcall(fib_rules_init);
