// The IPv6 family of policy-routing rules: prefixes of source and
// destination and the traffic class over the rules core's record; the
// table action with source-address checks, suppression, and the two
// default rules (local table first, then main).
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/ip6_route.h>
#include <veska/ipv4_rules.h>
#include <veska/net_namespace.h>
#include <veska/netlink_attr.h>
#include <veska/rtnetlink.h>
#include <veska/string.h>

#include "ip6_route_internal.h"

namespace {

// Chooses the route for an IPv6 flow by policy rules. fib6_rules_route_lookup puts the table
// lookup function and an empty result into a fib6_lookup_ctx and runs the rules core, which calls
// back through the ops: match tests a rule, action fills the result, suppress may take it back.
// The result carries a route reference from one callback to the next, and the caller gets a
// referenced route, never null. Until a rule is configured or deleted, a shortcut asks the local
// and main tables directly.
struct fib6_rule {
  fib_rule common;
  rt6key src;
  rt6key dst;
  u8 tclass;
};

constexpr u32 FIB_RULE_FIND_SADDR = 0x00010000;
constexpr int FR_ACT_POLICY_FAILED = 12;
constexpr int RTNLGRP_IPV6_RULE = 19;

// The cast back works because rule_size in the ops is that of fib6_rule, with common embedded in
// it.
fib6_rule *to_rule6(fib_rule *r) { return container_of(r, fib6_rule, common); }

struct fib6_lookup_ctx {
  pol_lookup_t lookup;
  // Holds one reference while non-null; whoever clears or replaces it releases that first.
  ip6_dst *result;
};

int fib6_rule_action(fib_rule *rule, flowi *flp, int flags, fib_lookup_arg *arg) {
  auto *ctx = (fib6_lookup_ctx *)arg->lookup_ptr;
  auto *fl6 = (flow6 *)flp;
  net_namespace *net = rule->fr_net;
  netns_ip6_route *r = ip6_route_net(net);
  ip6_dst *rt = nullptr;
  int err;
  // A throw route an earlier rule found gives way to this rule's answer.
  if (ctx->result) {
    dst_release(&ctx->result->dst);
    ctx->result = nullptr;
  }
  switch (rule->action) {
    case FR_ACT_TO_TBL:
      break;
    case FR_ACT_UNREACHABLE:
      rt = r->null_entry;
      err = -ENETUNREACH;
      goto discard;
    case FR_ACT_PROHIBIT:
      rt = r->prohibit_entry;
      err = -EACCES;
      goto discard;
    case FR_ACT_POLICY_FAILED:
      rt = r->failed_policy_entry;
      err = -EACCES;
      goto discard;
    default:
      rt = r->blackhole_entry;
      err = -EINVAL;
      goto discard;
  }
  {
    fib6_table *table = fib6_get_table(net, rule->table);
    if (!table) return -EAGAIN;
    rt = ctx->lookup(net, table, fl6, flags);
    if (rt == r->null_entry) {
      dst_release(&rt->dst);
      return -EAGAIN;
    }
    fib6_rule *r6 = to_rule6(rule);
    // The rule matched without knowing the source, so the address that would be chosen is tested
    // against its prefix now; if it fits, the flow takes it over.
    if ((rule->flags & FIB_RULE_FIND_SADDR) && r6->src.plen && !(flags & RT6_LOOKUP_F_HAS_SADDR)) {
      in6_addr saddr;
      const net_device *dev = rt->idev ? rt->idev->dev : nullptr;
      if (ipv6_dev_get_saddr(net, dev, &fl6->daddr, (unsigned)flags >> 3, &saddr) ||
          !rt6_prefix_equal(&saddr, &r6->src.addr, r6->src.plen)) {
        dst_release(&rt->dst);
        return -EAGAIN;
      }
      fl6->saddr = saddr;
    }
    ctx->result = rt;
    // A throw route returns -EAGAIN here but stays in ctx->result, so a later rule or the final
    // lookup has to release it.
    return rt->dst.error;
  }
discard:
  // These entries are shared by the namespace, so the caller's reference is taken here; a route
  // from a table lookup already came with one.
  dst_hold(&rt->dst);
  ctx->result = rt;
  return err;
}

bool fib6_rule_suppress(fib_rule *rule, fib_lookup_arg *arg) {
  auto *ctx = (fib6_lookup_ctx *)arg->lookup_ptr;
  ip6_dst *rt = ctx->result;
  const net_device *dev = rt->idev ? rt->idev->dev : nullptr;
  // With suppress_prefixlen 0 a default route (plen 0) is dropped and a /64 kept; the signed
  // comparison lets -1 drop nothing by length.
  if ((int)rt->dst_key.plen <= rule->suppress_prefixlen ||
      (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)) {
    dst_release(&rt->dst);
    ctx->result = nullptr;
    return true;
  }
  return false;
}

int fib6_rule_match(fib_rule *rule, flowi *fl, int flags) {
  fib6_rule *r = to_rule6(rule);
  auto *fl6 = (flow6 *)fl;
  if (r->dst.plen && !rt6_prefix_equal(&fl6->daddr, &r->dst.addr, r->dst.plen)) return 0;
  if (r->src.plen) {
    if (flags & RT6_LOOKUP_F_HAS_SADDR) {
      if (!rt6_prefix_equal(&fl6->saddr, &r->src.addr, r->src.plen)) return 0;
    } else if (!(rule->flags & FIB_RULE_FIND_SADDR)) {
      return 0;
    }
  }
  // The word holds the class above the 20-bit label: 0x02e12345 shifted by 20 gives 0x2e.
  if (r->tclass && r->tclass != (u8)(be32_to_cpu(fl6->flowlabel) >> 20)) return 0;
  return 1;
}

int fib6_rule_configure(fib_rule *rule, skbuff *, fib_rule_hdr *frh, netlink_attr **tb) {
  fib6_rule *r = to_rule6(rule);
  net_namespace *net = rule->fr_net;
  if (rule->action == FR_ACT_TO_TBL) {
    if (rule->table == RT_TABLE_UNSPEC) return -EINVAL;
    // Creating the table now lets the action find it before any route is added; it stays even if
    // an address check below fails.
    if (!fib6_table_get_or_create(net, rule->table)) return -ENOBUFS;
  }
  if (frh->src_len) {
    if (!tb[FRA_SRC] || nla_len(tb[FRA_SRC]) < 16) return -EINVAL;
    memcpy(&r->src.addr, nla_data(tb[FRA_SRC]), 16);
  }
  if (frh->dst_len) {
    if (!tb[FRA_DST] || nla_len(tb[FRA_DST]) < 16) return -EINVAL;
    memcpy(&r->dst.addr, nla_data(tb[FRA_DST]), 16);
  }
  r->src.plen = frh->src_len;
  r->dst.plen = frh->dst_len;
  r->tclass = frh->tos;
  // Turns off the shortcut in fib6_rules_route_lookup for the whole namespace; set after the
  // checks, so a rule refused above leaves it on.
  ip6_route_net(net)->fib6_has_custom_rules = true;
  return 0;
}

int fib6_rule_compare(fib_rule *rule, fib_rule_hdr *frh, netlink_attr **tb) {
  fib6_rule *r = to_rule6(rule);
  // A field left at zero in the request is not compared, so such a request matches rules with any
  // value there.
  if (frh->src_len && r->src.plen != frh->src_len) return 0;
  if (frh->dst_len && r->dst.plen != frh->dst_len) return 0;
  if (frh->tos && r->tclass != frh->tos) return 0;
  if (frh->src_len && (!tb[FRA_SRC] || memcmp(nla_data(tb[FRA_SRC]), &r->src.addr, 16))) return 0;
  if (frh->dst_len && (!tb[FRA_DST] || memcmp(nla_data(tb[FRA_DST]), &r->dst.addr, 16))) return 0;
  return 1;
}

int fib6_rule_fill(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh) {
  fib6_rule *r = to_rule6(rule);
  frh->dst_len = (u8)r->dst.plen;
  frh->src_len = (u8)r->src.plen;
  frh->tos = r->tclass;
  // A zero prefix length means any address, so its attribute is left out.
  if ((r->dst.plen && nla_put(skb, FRA_DST, 16, &r->dst.addr)) ||
      (r->src.plen && nla_put(skb, FRA_SRC, 16, &r->src.addr)))
    return -ENOBUFS;
  return 0;
}

// A deleted rule changes the set the lookups walk as much as a new one.
int fib6_rule_delete(fib_rule *rule) {
  // Without this, deleting the main rule would leave the shortcut still asking the main table.
  ip6_route_net(rule->fr_net)->fib6_has_custom_rules = true;
  return 0;
}

// Room for both 16-byte addresses, the most fib6_rule_fill adds.
size_t fib6_rule_nlmsg_payload(fib_rule *) { return (size_t)nla_total_size(16) * 2; }

constinit const fib_rules_ops fib6_rules_ops_template = {
    .family = AF_INET6,
    .list = {},
    .rule_size = sizeof(fib6_rule),
    .addr_size = 16,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .action = fib6_rule_action,
    .suppress = fib6_rule_suppress,
    .match = fib6_rule_match,
    .configure = fib6_rule_configure,
    .delete_rule = fib6_rule_delete,
    .compare = fib6_rule_compare,
    .fill = fib6_rule_fill,
    .nlmsg_payload = fib6_rule_nlmsg_payload,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV6_RULE,
    .policy = fib_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

}  // namespace

dst_entry *fib6_rules_route_lookup(net_namespace *net, flow6 *fl6, int flags, pol_lookup_t lookup) {
  netns_ip6_route *r = ip6_route_net(net);
  if (!r->fib6_has_custom_rules && r->fib6_local_tbl && r->fib6_main_tbl) {
    // Only the two default rules: the local table, then the main one, with
    // what their walk would decide (nothing suppressed, throws pass on).
    ip6_dst *rt = lookup(net, r->fib6_local_tbl, fl6, flags);
    if (rt == r->null_entry || rt->dst.error == -EAGAIN) {
      dst_release(&rt->dst);
      rt = lookup(net, r->fib6_main_tbl, fl6, flags);
      if (rt->dst.error == -EAGAIN) {
        dst_release(&rt->dst);
        rt = r->null_entry;
        dst_hold(&rt->dst);
      }
    }
    return &rt->dst;
  }
  fib6_lookup_ctx ctx = {.lookup = lookup, .result = nullptr};
  fib_lookup_arg arg = {.lookup_ptr = &ctx, .result = nullptr, .rule = nullptr, .table = 0, .flags = FIB_LOOKUP_NOREF};
  fib_rules_lookup(r->fib6_rules_ops, (flowi *)fl6, flags, &arg);
  ip6_dst *rt = ctx.result;
  // No rule left a result; the null entry keeps the return value non-null.
  if (!rt) {
    rt = r->null_entry;
    dst_hold(&rt->dst);
    return &rt->dst;
  }
  // A throw with no later rule to answer it ends as no route.
  if (rt->dst.error == -EAGAIN) {
    dst_release(&rt->dst);
    rt = r->null_entry;
    dst_hold(&rt->dst);
  }
  return &rt->dst;
}

int fib6_rules_net_init(net_namespace *net) {
  fib_rules_ops *ops = fib_rules_register(&fib6_rules_ops_template, net);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  int err = fib_default_rule_add(ops, FIB_RULE_PREF_LOCAL, RT_TABLE_LOCAL, 0);
  if (!err) err = fib_default_rule_add(ops, FIB_RULE_PREF_MAIN, RT_TABLE_MAIN, 0);
  if (err) {
    fib_rules_unregister(ops);
    return err;
  }
  // Stored only after both default rules are in; on failure the namespace gets no pointer to the
  // unregistered ops.
  ip6_route_net(net)->fib6_rules_ops = ops;
  return 0;
}

void fib6_rules_net_exit(net_namespace *net) {
  fib_rules_unregister(ip6_route_net(net)->fib6_rules_ops);
  ip6_route_net(net)->fib6_rules_ops = nullptr;
}
