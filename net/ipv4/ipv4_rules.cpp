// The IPv4 family of policy rules: source, destination and TOS matching,
// the table and error actions, suppression of too-general answers, and the
// three default rules (local, main, default).
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ipv4_rules.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/string.h>

namespace {

// TOS values a rule may name: the four TOS bits, nothing of precedence or ECN.

ipv4_fib_rule *to_rule4(fib_rule *rule) { return container_of(rule, ipv4_fib_rule, common); }

// The copy goes through memcpy, so the attribute's payload needs no particular alignment. It reads
// 4 bytes without looking at the attribute's length, which the caller must have settled
// beforehand.
be32 nla_get_in_addr(const netlink_attr *nla) {
  be32 v;
  memcpy(&v, nla_data(nla), 4);
  return v;
}

// The first free table id from 1 upward, created at once.
fib_table *fib_empty_table(net_namespace *net) {
  // With only ids 253 to 255 in use, for example, the search stops at 1. Null means either that
  // all ids up to RT_TABLE_LOCAL are taken or that creating the table failed.
  for (u32 id = 1; id <= RT_TABLE_LOCAL; id++)
    if (!fib_table_by_id(net, id)) return fib_table_get_or_create(net, id);
  return nullptr;
}

// rule_size has to be that of the whole ipv4_fib_rule, because to_rule4 steps from the embedded
// common part out to the record around it.
constinit const fib_rules_ops fib4_rules_ops_template = {
    .family = AF_INET,
    .list = {},
    .rule_size = sizeof(ipv4_fib_rule),
    .addr_size = sizeof(u32),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .action = ipv4_rule_action,
    .suppress = ipv4_rule_suppress,
    .match = ipv4_rule_match,
    .configure = ipv4_rule_configure,
    .delete_rule = ipv4_rule_delete,
    .compare = ipv4_rule_compare,
    .fill = ipv4_rule_fill,
    .nlmsg_payload = ipv4_rule_msg_payload,
    .flush_cache = ipv4_rule_flush_cache,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

}  // namespace

// Runs the flow through the namespace's rules. The rule that answered is left in arg.rule, which
// stays null when none did, and then the class id is 0.
int __fib_lookup(net_namespace *net, const flow4 *flp, fib_result *res, unsigned flags) {
  fib_lookup_arg arg = {
      .lookup_ptr = nullptr, .result = res, .rule = nullptr, .table = 0, .flags = (int)flags};
  int err = fib_rules_lookup(net->ipv4.rules_ops, (flowi *)const_cast<flow4 *>(flp), 0, &arg);
  // The class id is read before the reference is dropped, since the put may release the rule.
  res->tclassid = arg.rule ? to_rule4(arg.rule)->tclassid : 0;
  if (arg.rule && !(flags & FIB_LOOKUP_NOREF)) fib_rule_put(arg.rule);
  // "No rule gave an answer" is reported to callers as an unreachable network.
  if (err == -ESRCH) err = -ENETUNREACH;
  return err;
}

int ipv4_rule_action(fib_rule *rule, flowi *flp, int flags, fib_lookup_arg *arg) {
  switch (rule->action) {
    case FR_ACT_TO_TBL:
      break;
    case FR_ACT_UNREACHABLE:
      return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
      return -EACCES;
    case FR_ACT_BLACKHOLE:
    default:
      return -EINVAL;
  }
  fib_table *tbl = fib_table_by_id(rule->fr_net, rule->table);
  // A rule to a table that does not exist yet passes the flow on.
  if (!tbl) return -EAGAIN;
  // The table lookup fills the caller's fib_result through arg->result; its error code goes back
  // to the rule walk unchanged.
  return fib_table_lookup(tbl, (const flow4 *)flp, (fib_result *)arg->result, arg->flags);
}

// Returning true discards the route just found. With suppress_prefixlen 0, a default route (prefix
// length 0) is rejected while a /24 is kept.
bool ipv4_rule_suppress(fib_rule *rule, fib_lookup_arg *arg) {
  auto *result = (fib_result *)arg->result;
  net_device *dev = nullptr;
  if (result->fi && result->fi->fib_nhs) dev = result->fi->fib_nh[0].nh_dev;
  // The unset value -1 suppresses nothing.
  if ((int)result->prefixlen <= rule->suppress_prefixlen ||
      (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)) {
    // A rejected result is not handed on, so the reference the lookup took on it is dropped here,
    // unless the lookup was asked to take none.
    if (!(arg->flags & FIB_LOOKUP_NOREF) && result->fi) fib_info_put(result->fi);
    return true;
  }
  return false;
}

int ipv4_rule_match(fib_rule *rule, flowi *fl, int flags) {
  ipv4_fib_rule *r = to_rule4(rule);
  auto *fl4 = (flow4 *)fl;
  if (((fl4->saddr ^ r->src) & r->srcmask).raw || ((fl4->daddr ^ r->dst) & r->dstmask).raw) return 0;
  if (r->tos && r->tos != fl4->flowi4_tos) return 0;
  return 1;
}

int ipv4_rule_configure(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh, netlink_attr **tb) {
  net_namespace *net = rule->fr_net;
  ipv4_fib_rule *r = to_rule4(rule);
  if (frh->tos & ~IPTOS_TOS_MASK) return -EINVAL;
  // The local table is split off before the rule is changed, so a failure here leaves nothing to
  // undo.
  int err = fib_local_table_unmerge(net);
  if (err) return err;
  if (rule->table == RT_TABLE_UNSPEC && rule->action == FR_ACT_TO_TBL) {
    fib_table *table = fib_empty_table(net);
    if (!table) return -ENOBUFS;
    rule->table = table->tb_id;
  }
  if (frh->src_len) r->src = nla_get_in_addr(tb[FRA_SRC]);
  if (frh->dst_len) r->dst = nla_get_in_addr(tb[FRA_DST]);
  if (tb[FRA_FLOW]) {
    r->tclassid = nla_get_u32(tb[FRA_FLOW]);
    // Counted after the last failing return; ipv4_rule_delete takes the count back under the same
    // nonzero test.
    if (r->tclassid) net->ipv4.fib_num_tclassid_users++;
  }
  r->src_len = frh->src_len;
  r->srcmask = inet_make_mask(r->src_len);
  r->dst_len = frh->dst_len;
  r->dstmask = inet_make_mask(r->dst_len);
  r->tos = frh->tos;
  net->ipv4.fib_has_custom_rules = true;
  fib_tables_flush_offloaded(net);
  return 0;
}

int ipv4_rule_delete(fib_rule *rule) {
  net_namespace *net = rule->fr_net;
  int err = fib_local_table_unmerge(net);
  if (err) return err;
  if (to_rule4(rule)->tclassid) net->ipv4.fib_num_tclassid_users--;
  // Deleting a rule also sets the flag, because the set may then differ from the three default
  // rules.
  net->ipv4.fib_has_custom_rules = true;
  fib_tables_flush_offloaded(net);
  return 0;
}

// Tells whether an existing rule fits a request. Fields that are zero or absent in the request are
// not compared, so a request with src_len 0 also fits a rule that has a source prefix.
int ipv4_rule_compare(fib_rule *rule, fib_rule_hdr *frh, netlink_attr **tb) {
  ipv4_fib_rule *r = to_rule4(rule);
  if (frh->src_len && r->src_len != frh->src_len) return 0;
  if (frh->dst_len && r->dst_len != frh->dst_len) return 0;
  if (frh->tos && r->tos != frh->tos) return 0;
  if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW])) return 0;
  if (frh->src_len && r->src != nla_get_in_addr(tb[FRA_SRC])) return 0;
  if (frh->dst_len && r->dst != nla_get_in_addr(tb[FRA_DST])) return 0;
  return 1;
}

int ipv4_rule_fill(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh) {
  ipv4_fib_rule *r = to_rule4(rule);
  frh->dst_len = r->dst_len;
  frh->src_len = r->src_len;
  frh->tos = r->tos;
  if ((r->dst_len && nla_put(skb, FRA_DST, 4, &r->dst)) ||
      (r->src_len && nla_put(skb, FRA_SRC, 4, &r->src)) ||
      (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid)))
    return -ENOBUFS;
  return 0;
}

// Room for the three attributes ipv4_rule_fill may add: 4 bytes of header and 4 of payload each,
// 24 bytes in total. A further attribute there needs to be counted here.
size_t ipv4_rule_msg_payload(fib_rule *) { return (size_t)nla_total_size(4) * 3; }

void ipv4_rule_flush_cache(fib_rules_ops *ops) { ip_route_flush_cache(ops->fro_net); }

int ipv4_rules_init(net_namespace *net) {
  fib_rules_ops *ops = fib_rules_register(&fib4_rules_ops_template, net);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  int err = fib_default_rule_add(ops, FIB_RULE_PREF_LOCAL, RT_TABLE_LOCAL, 0);
  if (!err) err = fib_default_rule_add(ops, FIB_RULE_PREF_MAIN, RT_TABLE_MAIN, 0);
  if (!err) err = fib_default_rule_add(ops, FIB_RULE_PREF_DEFAULT, RT_TABLE_DEFAULT, 0);
  if (err) {
    fib_rules_unregister(ops);
    return err;
  }
  // The operations are published after all three default rules are in place; on an earlier failure
  // they are unregistered and rules_ops is not set.
  net->ipv4.rules_ops = ops;
  net->ipv4.fib_has_custom_rules = false;
  return 0;
}

void ipv4_rules_exit(net_namespace *net) { fib_rules_unregister(net->ipv4.rules_ops); }
