// The IPv4 family of policy-routing rules: the IPv4 keys of a rule (source
// and destination prefixes, TOS, class tag) over the rules core's record,
// and the lookup through the rules once custom rules exist.
#pragma once
#include <veska/byteorder.h>
#include <veska/fib_rules.h>
#include <veska/types.h>

struct net_namespace;
struct flow4;
struct fib_result;

struct ipv4_fib_rule {
  fib_rule common;
  u8 dst_len;
  u8 src_len;
  u8 tos;
  be32 src;
  be32 srcmask;
  be32 dst;
  be32 dstmask;
  u32 tclassid;
};

// Rule actions of this family beyond the core's table, goto and no-op.
enum { FR_ACT_BLACKHOLE = 6, FR_ACT_UNREACHABLE = 7, FR_ACT_PROHIBIT = 8 };
// Attribute 11 carries the class tag.
constexpr int FRA_IPV4_FLOW = FRA_FLOW;
constexpr unsigned FIB_RULE_PREF_LOCAL = 0, FIB_RULE_PREF_MAIN = 0x7ffe, FIB_RULE_PREF_DEFAULT = 0x7fff;

// The lookup through the namespace's rules: 0 or a negated error
// (-128 when no rule decided).
[[nodiscard]] int __fib_lookup(net_namespace *net, const flow4 *flp, fib_result *res, unsigned flags);
int ipv4_rule_match(fib_rule *rule, flowi *fl, int flags);
int ipv4_rule_action(fib_rule *rule, flowi *fl, int flags, fib_lookup_arg *arg);
bool ipv4_rule_suppress(fib_rule *rule, fib_lookup_arg *arg);
int ipv4_rule_configure(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh, netlink_attr **tb);
int ipv4_rule_delete(fib_rule *rule);
int ipv4_rule_compare(fib_rule *rule, fib_rule_hdr *frh, netlink_attr **tb);
int ipv4_rule_fill(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh);
size_t ipv4_rule_msg_payload(fib_rule *rule);
void ipv4_rule_flush_cache(fib_rules_ops *ops);
// Per-namespace set-up: the family and its three default rules.
[[nodiscard]] int ipv4_rules_init(net_namespace *net);
void ipv4_rules_exit(net_namespace *net);
