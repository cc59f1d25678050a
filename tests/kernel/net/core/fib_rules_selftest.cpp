// Policy rules on a self-test rule family (family 12): preferences and
// their order, gotos and their targets, rules named by absent devices,
// permanent rules, dumps and lookups; and the lightweight-tunnel registry.
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/netlink.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

namespace {

// Both the registered template and the messages carry this number, so a request reaches the ops
// under test. Family 99 in the registration test has no ops.
constexpr int TEST_FAMILY = 12;

// Leaves the rule's table in arg, from which lookup() reads the decision. -EAGAIN sends the walk
// on to the next rule: the default rule at preference 0 has table 255, so it is passed over and a
// later rule such as 32765 with table 10 answers.
int test_action(fib_rule *rule, flowi *, int, fib_lookup_arg *arg) {
  // Table 255 stands for a table that knows nothing about the flow.
  if (!rule->table || rule->table == 255) return -EAGAIN;
  arg->table = rule->table;
  return 0;
}
// Accepts any flow, so a rule is passed over here only through the selectors the core checks
// itself, such as incoming device and mark.
int test_match(fib_rule *, flowi *, int) { return 1; }
int test_configure(fib_rule *, skbuff *, fib_rule_hdr *, netlink_attr **) { return 0; }
// Calls any rule equal as far as the family goes. Which rule a delete removes then rests on what
// the core compares, such as action, table and preference.
int test_compare(fib_rule *, fib_rule_hdr *, netlink_attr **) { return 1; }
int test_fill(fib_rule *, skbuff *, fib_rule_hdr *) { return 0; }

// Indexed by attribute type, so an entry's position decides which attribute it checks. Inserting
// one in the middle would shift the checks of all that follow.
constinit const netlink_attr_policy test_policy[FRA_MAX + 1] = {
    {NLA_UNSPEC, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_STRING, 15}, {NLA_U32, 0}, {NLA_UNSPEC, 0},
    {NLA_U32, 0},    {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_U32, 0}, {NLA_U32, 0},
    {NLA_U64, 0},    {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_STRING, 15},
};

// Builds a fresh value for each call, so a test can spoil one field, as registration does with
// rule_size and fill, without affecting the next attempt.
fib_rules_ops test_template() {
  fib_rules_ops t = {};
  t.family = TEST_FAMILY;
  t.rule_size = 128;
  t.addr_size = 4;
  t.action = test_action;
  t.match = test_match;
  t.configure = test_configure;
  t.compare = test_compare;
  t.fill = test_fill;
  t.nlgroup = 8;
  t.policy = test_policy;
  return t;
}

// A family with the usual three default rules.
struct family_scope {
  // What fib_rules_register returned, either the ops or an error pointer. Tests must check IS_ERR
  // before they use it, because the constructor cannot report a failure.
  fib_rules_ops *ops;
  family_scope() {
    fib_rules_ops t = test_template();
    ops = fib_rules_register(&t, &init_net);
    if (IS_ERR(ops)) return;
    (void)fib_default_rule_add(ops, 0, 255, FIB_RULE_PERMANENT);
    (void)fib_default_rule_add(ops, 32766, 254, 0);
    (void)fib_default_rule_add(ops, 32767, 253, 0);
  }
  // Frees family 12 for the next test. While one scope is alive, a second registration answers
  // -EEXIST.
  ~family_scope() {
    if (!IS_ERR(ops)) fib_rules_unregister(ops);
  }
};

// One rule request, built in a chain and sent in the same expression. The temporary lives until
// the end of the full expression, so the buffer outlasts send() and is then freed. Attributes have
// to be added before send().
struct rule_msg {
  skbuff *skb;
  nlmsghdr *nlh;
  rule_msg(int type, u8 action, u8 table = 0) {
    skb = alloc_skb(512, GFP_KERNEL);
    nlh = nlmsg_put(skb, 0, 1, type, sizeof(fib_rule_hdr), NLM_F_REQUEST | NLM_F_CREATE);
    auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
    // Clears the fields not set below, such as src_len, dst_len and flags, so the message asks for
    // nothing beyond the constructor's arguments.
    memset(frh, 0, sizeof(*frh));
    frh->family = TEST_FAMILY;
    frh->action = action;
    frh->table = table;
  }
  ~rule_msg() { kfree_skb(skb); }
  rule_msg &u32_attr(int type, u32 v) {
    (void)nla_put_u32(skb, type, v);
    return *this;
  }
  rule_msg &str(int type, const char *s) {
    (void)nla_put_string(skb, type, s);
    return *this;
  }
  int send() {
    // Fixes the message length from what has been put so far; an attribute added later would not
    // be counted.
    nlmsg_end(skb, nlh);
    // The handlers are called directly instead of through a netlink socket, so the rtnl lock has
    // to be taken here.
    rtnl_guard g;
    return nlh->nlmsg_type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh) : fib_nl_delrule(skb, nlh);
  }
};

// The preferences of the family's rules in list order.
int prefs(fib_rules_ops *ops, u32 *out, int max) {
  int n = 0;
  fib_rule *r;
  list_for_each_entry (r, &ops->rules_list, list)
    if (n < max) out[n++] = r->pref;
  // The count stops at max, so a result equal to max can also mean that there are more rules.
  return n;
}

// Needs both values because a preference can repeat: 32766 holds tables 254 and 11 in one test.
// The pointer is borrowed from the list and is good while the rule stays in it.
fib_rule *rule_at(fib_rules_ops *ops, u32 pref, u32 table) {
  fib_rule *r;
  list_for_each_entry (r, &ops->rules_list, list)
    if (r->pref == pref && r->table == table) return r;
  return nullptr;
}

// The table a lookup decides, or the error.
int lookup(fib_rules_ops *ops, int iif = 0) {
  flowi fl = {};
  fl.flowi_iif = iif;
  fib_lookup_arg arg = {};
  // The lookup takes no reference on the rule it finds, so there is none to drop afterwards.
  arg.flags = FIB_LOOKUP_NOREF;
  int err = fib_rules_lookup(ops, &fl, 0, &arg);
  // Errors are negative and tables are not, so one int can carry both.
  return err ? err : (int)arg.table;
}

// The flags each dumped rule message of the family carries, by preference.
u32 dumped_flags(u32 pref) {
  skbuff *req = alloc_skb(64, GFP_KERNEL);
  nlmsghdr *rh = nlmsg_put(req, 0, 7, RTM_GETRULE, sizeof(fib_rule_hdr), NLM_F_REQUEST | NLM_F_DUMP);
  memset(nlmsg_data(rh), 0, sizeof(fib_rule_hdr));
  ((fib_rule_hdr *)nlmsg_data(rh))->family = TEST_FAMILY;
  nlmsg_end(req, rh);
  netlink_dump_state cb = {};
  cb.skb = req;
  cb.nlh = rh;
  // The dump function is called once and not resumed, so the rules of a test must fit into this
  // one buffer.
  skbuff *out = alloc_skb(4096, GFP_KERNEL);
  // Returned when no dumped rule has the preference, which keeps a missing rule apart from one
  // with flags 0.
  u32 found = 0xffffffff;
  {
    rtnl_guard g;
    (void)rtnl_get_dumpit(0, RTM_GETRULE)(out, &cb);
  }
  // Signed, because nlmsg_next subtracts the aligned message length and may take the remainder
  // below zero.
  int rem = (int)out->len;
  for (nlmsghdr *h = (nlmsghdr *)out->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
    auto *frh = (fib_rule_hdr *)nlmsg_data(h);
    netlink_attr *a = nla_find(nlmsg_attrdata(h, sizeof(*frh)), nlmsg_attrlen(h, sizeof(*frh)), FRA_PRIORITY);
    // A message without FRA_PRIORITY counts as preference 0.
    u32 p = a ? nla_get_u32(a) : 0;
    if (p == pref && h->nlmsg_type == RTM_NEWRULE && (h->nlmsg_flags & NLM_F_MULTI)) found = frh->flags;
  }
  kfree_skb(out);
  kfree_skb(req);
  return found;
}

}  // namespace

SELFTEST(fib_rules, registration) {
  fib_rules_ops t = test_template();
  t.rule_size = 100;
  EXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EINVAL);
  t = test_template();
  t.fill = nullptr;
  EXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EINVAL);
  // The two refused attempts must have left the family unclaimed, or this registration would fail.
  family_scope f;
  ASSERT_TRUE(!IS_ERR(f.ops));
  t = test_template();
  EXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EEXIST);
  // A family nobody registered.
  rule_msg m(RTM_NEWRULE, FR_ACT_TO_TBL, 10);
  ((fib_rule_hdr *)nlmsg_data(m.nlh))->family = 99;
  EXPECT_EQ(m.send(), -EAFNOSUPPORT);
}

SELFTEST(fib_rules, preferences_and_order) {
  family_scope f;
  ASSERT_TRUE(!IS_ERR(f.ops));
  // With no FRA_PRIORITY the rule lands one below the default rule at 32766, so it gets 32765.
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 10).send(), 0);
  EXPECT_TRUE(rule_at(f.ops, 32765, 10) != nullptr);
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 11).u32_attr(FRA_PRIORITY, 32766).send(), 0);
  u32 p[8];
  ASSERT_TRUE(prefs(f.ops, p, 8) == 5);
  const u32 want[5] = {0, 32765, 32766, 32766, 32767};
  for (int i = 0; i < 5; i++) EXPECT_EQ(p[i], want[i]);
  // The list starts with preferences 0 and 32765, so the third entry is the first of the two at
  // 32766.
  fib_rule *third = container_of(f.ops->rules_list.next->next->next, fib_rule, list);
  EXPECT_EQ(third->table, 254u);  // the existing 32766 stays first
  // The first rule that decides.
  EXPECT_EQ(lookup(f.ops), 10);
  // Permanent rules stay.
  EXPECT_EQ(rule_msg(RTM_DELRULE, 0, 255).u32_attr(FRA_PRIORITY, 0).send(), -EPERM);
  EXPECT_EQ(rule_msg(RTM_DELRULE, 0, 10).send(), 0);
  EXPECT_EQ(rule_msg(RTM_DELRULE, 0, 10).send(), -ENOENT);
  // With table 10 gone, 255 is passed over and the older rule at 32766 answers before the one with
  // table 11.
  EXPECT_EQ(lookup(f.ops), 254);
  // A source length without its address, and a wrong address size.
  rule_msg bad(RTM_NEWRULE, FR_ACT_TO_TBL, 12);
  ((fib_rule_hdr *)nlmsg_data(bad.nlh))->src_len = 8;
  EXPECT_EQ(bad.send(), -EINVAL);
  rule_msg bad2(RTM_NEWRULE, FR_ACT_TO_TBL, 12);
  ((fib_rule_hdr *)nlmsg_data(bad2.nlh))->dst_len = 33;
  // The address has the family's 4 bytes, but a prefix of 33 bits is one longer than they hold.
  bad2.u32_attr(FRA_DST, 0x0a000000);
  EXPECT_EQ(bad2.send(), -EINVAL);
}

SELFTEST(fib_rules, gotos_and_their_targets) {
  family_scope f;
  ASSERT_TRUE(!IS_ERR(f.ops));
  // Refused are a goto to its own preference, one backwards and one without a target, then a
  // target on a rule that is no goto. Since gotos lead forwards only, a lookup cannot loop.
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 100).u32_attr(FRA_GOTO, 100).send(), -EINVAL);
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 100).u32_attr(FRA_GOTO, 50).send(), -EINVAL);
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 100).send(), -EINVAL);
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 20).u32_attr(FRA_GOTO, 500).send(), -EINVAL);

  // A goto whose target comes later is unresolved until it does.
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 100).u32_attr(FRA_GOTO, 500).send(), 0);
  EXPECT_EQ(f.ops->unresolved_rules, 1);
  EXPECT_EQ(dumped_flags(100), FIB_RULE_UNRESOLVED);
  // This rule lies between the goto and its target. It would answer 21 if the jump did not happen.
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 21).u32_attr(FRA_PRIORITY, 300).send(), 0);
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 50).u32_attr(FRA_PRIORITY, 500).send(), 0);
  EXPECT_EQ(f.ops->unresolved_rules, 0);
  EXPECT_EQ(dumped_flags(100), 0u);
  // The goto jumps over 300 to 500.
  EXPECT_EQ(lookup(f.ops), 50);
  // Its target goes: flag 4 again, and lookups pass the goto by.
  EXPECT_EQ(rule_msg(RTM_DELRULE, 0, 50).send(), 0);
  EXPECT_EQ(dumped_flags(100), FIB_RULE_UNRESOLVED);
  EXPECT_EQ(f.ops->unresolved_rules, 1);
  EXPECT_EQ(lookup(f.ops), 21);
  // Deleting a goto that is still unresolved has to lower both counters, the unresolved one and
  // that of all gotos.
  EXPECT_EQ(rule_msg(RTM_DELRULE, FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 100).send(), 0);
  EXPECT_EQ(f.ops->unresolved_rules, 0);
  EXPECT_EQ(f.ops->nr_goto_rules, 0);
}

SELFTEST(fib_rules, rules_named_by_absent_devices) {
  family_scope f;
  ASSERT_TRUE(!IS_ERR(f.ops));
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 60).u32_attr(FRA_PRIORITY, 200).str(FRA_IIFNAME, "rulex0").send(), 0);
  fib_rule *r = rule_at(f.ops, 200, 60);
  ASSERT_TRUE(r);
  // -1 stands for a named device that does not exist, and the rule stays listed but matches no
  // flow.
  EXPECT_EQ(r->iifindex, -1);
  EXPECT_EQ(dumped_flags(200), FIB_RULE_IIF_DETACHED);
  net_device *dev = test_netdev_register("rulex0", false);
  ASSERT_TRUE(dev);
  // Registering the device fills in the index of the rule already in the list, so r needs no
  // second search.
  EXPECT_EQ(r->iifindex, dev->ifindex);
  EXPECT_EQ(dumped_flags(200), 0u);
  EXPECT_EQ(lookup(f.ops, dev->ifindex), 60);
  EXPECT_EQ(lookup(f.ops, dev->ifindex + 1), 254);
  test_netdev_destroy(dev);
  EXPECT_EQ(r->iifindex, -1);
  // A mark matches under its mask only.
  EXPECT_EQ(rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 70).u32_attr(FRA_PRIORITY, 150).u32_attr(FRA_FWMARK, 0x12).send(), 0);
  r = rule_at(f.ops, 150, 70);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mark_mask, 0xffffffffu);
  // No FRA_FWMASK was given, so all bits count. The flow's mark 0 differs from 0x12, the rule at
  // 200 is detached again, and the lookup falls through to 254.
  EXPECT_EQ(lookup(f.ops), 254);
}

namespace {
// Consumes the packet as an output function must, and returns an unusual number that shows whether
// lwtunnel_output passes the result on unchanged.
int fake_output(net_namespace *, sock *, skbuff *skb) {
  kfree_skb(skb);
  return 7;
}
constinit const lwtunnel_encap_ops fake_encap = {
    .build_state = nullptr, .output = fake_output, .input = nullptr, .fill_encap = nullptr,
    .get_encap_size = nullptr, .cmp_encap = nullptr};
// A second address, used to show that a taken slot is refused and that ops which do not own a slot
// cannot clear it.
constinit const lwtunnel_encap_ops other_encap = {};
// Global because a destructor receives nothing but the packet. The loops reset it before each
// packet.
int freed;
void count_free(skbuff *) { freed++; }
}  // namespace

SELFTEST(lwtunnel, registry_and_outputs) {
  EXPECT_EQ(lwtunnel_encap_add_ops(&fake_encap, 5), -ERANGE);
  ASSERT_TRUE(lwtunnel_encap_add_ops(&fake_encap, LWTUNNEL_ENCAP_ILA) == 0);
  EXPECT_EQ(lwtunnel_encap_add_ops(&other_encap, LWTUNNEL_ENCAP_ILA), -1);
  EXPECT_EQ(lwtunnel_build_state(nullptr, 0, nullptr, 2, nullptr, nullptr), -EINVAL);
  // The type is registered but has no build_state, unlike type 0 above, which is no valid type at
  // all.
  EXPECT_EQ(lwtunnel_build_state(nullptr, LWTUNNEL_ENCAP_ILA, nullptr, 2, nullptr, nullptr), -EOPNOTSUPP);

  lwtunnel_state *a = lwtunnel_state_alloc(8), *b = lwtunnel_state_alloc(8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(lwtunnel_cmp_encap(nullptr, nullptr), 0);
  EXPECT_EQ(lwtunnel_cmp_encap(a, nullptr), 1);
  a->type = LWTUNNEL_ENCAP_ILA;
  // The types differ, since b still has type 0.
  EXPECT_EQ(lwtunnel_cmp_encap(a, b), 1);
  EXPECT_EQ(lwtunnel_get_encap_size(a), 0);
  // A type without a fill adds nothing and is no error.
  skbuff *msg = alloc_skb(64, GFP_KERNEL);
  EXPECT_EQ(lwtunnel_fill_encap(msg, a), 0);
  EXPECT_EQ(msg->len, 0u);
  kfree_skb(msg);

  auto *dst = (dst_entry *)kzalloc(sizeof(dst_entry), GFP_KERNEL);
  ASSERT_TRUE(dst);
  struct {
    lwtunnel_state *state;
    bool with_route;
    int want;
  } cases[] = {{nullptr, false, -EINVAL}, {b, true, 0}, {a, true, 7}};
  for (auto &c : cases) {
    freed = 0;
    skbuff *skb = alloc_skb(32, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb->destructor = count_free;
    dst->lwtstate = c.state;
    // The low bit marks the route as borrowed, so freeing the packet drops no reference on dst,
    // which this test frees itself.
    if (c.with_route) skb->route_ref = (unsigned long)dst | 1;  // not counted
    EXPECT_EQ(lwtunnel_output(&init_net, nullptr, skb), c.want);
    // The packet is freed exactly once on the error path as well as on the two successful ones.
    EXPECT_EQ(freed, 1);
  }
  // Input: type 0 frees and answers 0; a type without input, -EOPNOTSUPP.
  lwtunnel_state *inputs[2] = {b, a};
  for (lwtunnel_state *state : inputs) {
    freed = 0;
    skbuff *skb = alloc_skb(32, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb->destructor = count_free;
    dst->lwtstate = state;
    skb->route_ref = (unsigned long)dst | 1;
    EXPECT_EQ(lwtunnel_input(skb), state == b ? 0 : -EOPNOTSUPP);
    EXPECT_EQ(freed, 1);
  }
  kfree(dst);
  kfree(a);
  kfree(b);
  EXPECT_EQ(lwtunnel_encap_del_ops(&fake_encap, 0), -ERANGE);
  EXPECT_EQ(lwtunnel_encap_del_ops(&other_encap, LWTUNNEL_ENCAP_ILA), -1);
  // Removes the entry this test added, after a wrong type and a wrong owner have been refused.
  EXPECT_EQ(lwtunnel_encap_del_ops(&fake_encap, LWTUNNEL_ENCAP_ILA), 0);
}
