// Actions: running a list, the kind registry and index tables, binding to
// filters, and the action messages with their exact complaints.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/act_api.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "log_search.h"
#include "netdev_test_dev.h"
#include "tc_test_kinds.h"

namespace {

// Actions whose answers come from a script: each call takes the next one.
struct scripted {
  int answers[4];
  int n, calls;
};
scripted scripts[3];
int scripted_act(skbuff *, const tc_action *a, tcf_result *) {
  auto *s = (scripted *)a->priv;
  // Calls past the end of the script repeat its last answer: with n = 2 the calls read answers 0,
  // 1, 1, 1. n must be at least 1, since 0 would index -1.
  int r = s->answers[s->calls < s->n ? s->calls : s->n - 1];
  s->calls++;
  return r;
}
tc_action_ops scripted_ops = {};

// The lookup takes no reference: the tests call it repeatedly and still see the same counts.
tcf_common *find(u32 index) { return tcf_hash_lookup(index, tctest_act_ops.hinfo); }

// The table member of a standalone action of the test kind.
void put_action(tc_msg &m, u16 order, u32 index, int first = TC_ACT_PIPE, int then = TC_ACT_PIPE,
                const char *kind = "tctest") {
  // The nest's type is the action's place in the list, counted from 1.
  m.nest(order);
  m.put_str(TCA_ACT_KIND, kind);
  // The index goes in twice, as the generic attribute that get and delete read and as the kind's
  // own option for creating the record. 0 leaves both out.
  if (index) m.put_u32(TCA_ACT_INDEX, index);
  m.nest(TCA_ACT_OPTIONS);
  m.put_u32(TCTEST_ACT_FIRST, (u32)first);
  m.put_u32(TCTEST_ACT_THEN, (u32)then);
  if (index) m.put_u32(TCTEST_ACT_INDEX, index);
  m.end();
  m.end();
}

tc_msg action_msg(u16 type, u16 flags) {
  tcamsg hdr = {};
  return tc_msg(type, flags, &hdr, sizeof(hdr));
}

int action_request(tc_nl_client &c, u16 type, u16 flags, u32 index, int first = TC_ACT_PIPE) {
  tc_msg m = action_msg(type, flags);
  m.nest(TCA_ACT_TAB);
  put_action(m, 1, index, first);
  m.end();
  return c.request(m);
}

// Flushes one kind. NLM_F_ROOT and a member with a kind but no index set this apart from deleting
// a single record.
int delete_all(tc_nl_client &c, const char *kind) {
  tc_msg m = action_msg(RTM_DELACTION, NLM_F_ROOT);
  m.nest(TCA_ACT_TAB);
  m.nest(1);
  m.put_str(TCA_ACT_KIND, kind);
  m.end();
  m.end();
  return c.request(m);
}

bool tables_empty() {
  tcf_hashinfo *h = tctest_act_ops.hinfo;
  // hmask is the number of the last bucket, not the count, so the loop includes it: a mask of 15
  // means 16 buckets.
  for (unsigned i = 0; i <= h->hmask; i++)
    if (!hlist_empty(&h->htab[i])) return false;
  return true;
}

}  // namespace

SELFTEST(tc_act, exec_runs_the_list) {
  scripted_ops.act = scripted_act;
  // counts says how many scripted answers each action has, and calls how often it must run. The
  // third row, for example, stops at the first action's TC_ACT_OK, so the other two run 0 times.
  const struct {
    int n;
    int answers[3][4];
    int counts[3];
    int want;
    int calls[3];
  } cases[] = {
      {2, {{TC_ACT_PIPE}, {TC_ACT_SHOT}}, {1, 1}, TC_ACT_SHOT, {1, 1}},
      {2, {{TC_ACT_PIPE}, {TC_ACT_PIPE}}, {1, 1}, TC_ACT_PIPE, {1, 1}},
      {3, {{TC_ACT_OK}, {TC_ACT_SHOT}, {TC_ACT_SHOT}}, {1, 1, 1}, TC_ACT_OK, {1, 0, 0}},
      // Repeat calls the same action again until it answers otherwise.
      {2, {{TC_ACT_REPEAT, TC_ACT_REPEAT, TC_ACT_PIPE}, {TC_ACT_STOLEN}}, {3, 1}, TC_ACT_STOLEN, {3, 1}},
      {0, {}, {}, TC_ACT_UNSPEC, {}},
  };
  for (const auto &c : cases) {
    LIST_HEAD(list);
    tc_action acts[3] = {};
    for (int i = 0; i < c.n; i++) {
      scripts[i] = {};
      memcpy(scripts[i].answers, c.answers[i], sizeof(scripts[i].answers));
      scripts[i].n = c.counts[i];
      // priv leads scripted_act back to the script of this action.
      acts[i].priv = &scripts[i];
      acts[i].ops = &scripted_ops;
      list_add_tail(&acts[i].list, &list);
    }
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_TRUE(skb);
    EXPECT_EQ(tcf_action_exec(skb, &list, nullptr), c.want);
    for (int i = 0; i < c.n; i++) EXPECT_EQ(scripts[i].calls, c.calls[i]);
    // A buffer marked to skip classification runs nothing, once.
    skb->tc_verdict = TC_NCLS | 0x2000;
    // Cleared so that any call made in the second run would show.
    for (int i = 0; i < c.n; i++) scripts[i].calls = 0;
    // This holds for the empty list too: the skip answers TC_ACT_OK where the plain run gave
    // TC_ACT_UNSPEC. The TC_NCLS bit is used up, while the 0x2000 beside it stays.
    EXPECT_EQ(tcf_action_exec(skb, &list, nullptr), TC_ACT_OK);
    EXPECT_EQ(skb->tc_verdict, 0x2000);
    for (int i = 0; i < c.n; i++) EXPECT_EQ(scripts[i].calls, 0);
    kfree_skb(skb);
  }
}

SELFTEST(tc_act, registry_rules) {
  tctest_kinds_register();
  static tc_action_ops no_act = {};
  // Each of the first three candidates breaks one rule: no_act has no act callback, same_type has
  // a new name but a type already taken, and same_kind has a new type but a name already taken.
  // fresh clashes with nothing.
  strlcpy(no_act.kind, "tctest_noact", sizeof(no_act.kind));
  no_act.dump = tctest_act_ops.dump;
  no_act.init = tctest_act_ops.init;
  static tc_action_ops same_type = tctest_act_ops;
  strlcpy(same_type.kind, "tctest_type", sizeof(same_type.kind));
  static tc_action_ops same_kind = tctest_act_ops;
  same_kind.type = 251;
  static tc_action_ops fresh = tctest_act_ops;
  strlcpy(fresh.kind, "tctest_fresh", sizeof(fresh.kind));
  fresh.type = 252;
  // Left empty so that registration has to fill in the default lookup and walker.
  fresh.lookup = nullptr;
  fresh.walk = nullptr;
  rtnl_guard g;
  EXPECT_EQ(tcf_register_action(&no_act, 15), -EINVAL);
  EXPECT_EQ(tcf_register_action(&same_type, 15), -EEXIST);
  EXPECT_EQ(tcf_register_action(&same_kind, 15), -EEXIST);
  EXPECT_EQ(tcf_unregister_action(&fresh), -ENOENT);
  EXPECT_EQ(tcf_register_action(&fresh, 15), 0);
  EXPECT_EQ(fresh.lookup, &tcf_hash_search);
  EXPECT_EQ(fresh.walk, &tcf_generic_walker);
  EXPECT_EQ(fresh.hinfo->hmask, 15u);
  EXPECT_EQ(tcf_unregister_action(&fresh), 0);
}

SELFTEST(tc_act, indexes_skip_zero_and_wrap) {
  tctest_kinds_register();
  rtnl_guard g;
  tcf_hashinfo *h = tctest_act_ops.hinfo;
  // The counter belongs to the shared test table, so it is put back at the end.
  u32 saved = h->index;
  tc_action a = {};
  a.ops = &tctest_act_ops;
  // Index 1 is taken, so after the last value the next free one is 2.
  ASSERT_TRUE(tcf_hash_create(1, nullptr, &a, sizeof(tctest_act_rec), 0, false) == 0);
  // Creating only prepares the record; its index counts as taken, and lookups find it, after the
  // insert.
  tcf_hash_insert(&a);
  h->index = 0xFFFFFFFEu;
  // From 0xFFFFFFFE the next index is 0xFFFFFFFF. Then the counter wraps to 0, which is skipped, 1
  // is taken, and 2 is given out.
  EXPECT_EQ(tcf_hash_new_index(h), 0xFFFFFFFFu);
  EXPECT_EQ(tcf_hash_new_index(h), 2u);
  EXPECT_EQ(h->index, 2u);
  h->index = 0;
  EXPECT_EQ(tcf_hash_new_index(h), 2u);
  // Index 0 means that no record was named, so there is nothing to find.
  EXPECT_EQ(tcf_hash_check(0, &a, 0), 0);
  // Binding raises both counts, the references from 1 to 2 and the bindings from 0 to 1.
  EXPECT_EQ(tcf_hash_check(1, &a, 1), 1);
  EXPECT_EQ(find(1)->tcfc_refcnt, 2);
  EXPECT_EQ(find(1)->tcfc_bindcnt, 1);
  // A release that is not a binding's own is refused while a binding stands. The binding's release
  // then lowers both counts and returns 0; the next one drops the last reference, removes the
  // record and returns 1.
  EXPECT_EQ(__tcf_hash_release(&a, false, true), -EPERM);
  EXPECT_EQ(__tcf_hash_release(&a, true, true), 0);
  EXPECT_EQ(__tcf_hash_release(&a, false, true), 1);
  EXPECT_TRUE(find(1) == nullptr);
  h->index = saved;
}

SELFTEST(tc_act, messages) {
  tctest_kinds_register();
  tc_nl_client c(0x7c110);
  // Group numbers start at 1 and mask bits at 0, hence the shift by RTNLGRP_TC - 1. This second
  // client only listens for the group's notices.
  tc_nl_client l(0x7c111, 1u << (RTNLGRP_TC - 1));
  ASSERT_TRUE(c.s && l.s);
  l.drain();
  {
    u64 seq = log_seq_now();
    tc_msg m = action_msg(RTM_NEWACTION, 0);
    EXPECT_EQ(c.request(m), -EINVAL);
    EXPECT_EQ(logged_since(seq, "tc_ctl_action: received NO action attribs"), 1);
  }
  {
    tc_request_log log;
    tc_msg m = action_msg(RTM_NEWACTION, 0);
    m.nest(TCA_ACT_TAB);
    put_action(m, 1, 7, TC_ACT_PIPE, TC_ACT_PIPE, "nosuch");
    m.end();
    EXPECT_EQ(c.request(m), -ENOENT);
    // The missing kind is asked for once, under its name with the act_ prefix, before the request
    // fails.
    EXPECT_EQ(log.count("act_nosuch"), 1);
  }
  EXPECT_EQ(action_request(c, RTM_NEWACTION, 0, 7), 0);
  // This is the listener's own input buffer, so each later receive overwrites what h and the
  // attribute pointers taken from it refer to.
  u8 *buf = l.in;
  int n = l.recv(buf, tc_nl_client::BUF);
  ASSERT_TRUE(n > 0);
  EXPECT_EQ(((nlmsghdr *)buf)->nlmsg_type, RTM_NEWACTION);
  ASSERT_TRUE(find(7));
  // Made by a message and not by a filter, the record has one reference and no binding.
  EXPECT_EQ(find(7)->tcfc_refcnt, 1);
  EXPECT_EQ(find(7)->tcfc_bindcnt, 0);
  EXPECT_EQ(action_request(c, RTM_NEWACTION, 0, 7), -EEXIST);
  EXPECT_EQ(action_request(c, RTM_NEWACTION, NLM_F_REPLACE, 7, TC_ACT_SHOT), 0);
  // find returns the common head; the cast relies on the record beginning with it.
  EXPECT_EQ(((tctest_act_rec *)find(7))->first, TC_ACT_SHOT);
  l.drain();

  // A get answers the requester alone, with the record's kind and index.
  c.reply_len = 0;
  EXPECT_EQ(action_request(c, RTM_GETACTION, 0, 7), 0);
  EXPECT_EQ(((nlmsghdr *)c.reply)->nlmsg_type, RTM_GETACTION);
  const netlink_attr *tab = tc_find_attr(c.reply, sizeof(tcamsg), TCA_ACT_TAB);
  ASSERT_TRUE(tab);
  const netlink_attr *m1 = nla_find((const netlink_attr *)nla_data(tab), nla_len(tab), 1);
  ASSERT_TRUE(m1);
  const netlink_attr *kind = nla_find((const netlink_attr *)nla_data(m1), nla_len(m1), TCA_ACT_KIND);
  ASSERT_TRUE(kind);
  EXPECT_STREQ((const char *)nla_data(kind), "tctest");
  EXPECT_TRUE(nla_find((const netlink_attr *)nla_data(m1), nla_len(m1), TCA_ACT_STATS) != nullptr);
  EXPECT_EQ(l.drain(), 0);
  EXPECT_EQ(action_request(c, RTM_GETACTION, 0, 8), -ENOENT);

  // Deleting: the record, then nothing.
  EXPECT_EQ(action_request(c, RTM_DELACTION, 0, 7), 0);
  EXPECT_TRUE(find(7) == nullptr);
  n = l.recv(buf, tc_nl_client::BUF);
  ASSERT_TRUE(n > 0);
  EXPECT_EQ(((nlmsghdr *)buf)->nlmsg_type, RTM_DELACTION);
  EXPECT_EQ(action_request(c, RTM_DELACTION, 0, 7), -ENOENT);

  // Deleting all of an empty kind answers 0 and tells nobody.
  EXPECT_EQ(delete_all(c, "tctest"), 0);
  EXPECT_EQ(l.drain(), 0);
  EXPECT_EQ(delete_all(c, "nosuch"), -EINVAL);
  EXPECT_EQ(action_request(c, RTM_NEWACTION, 0, 21), 0);
  EXPECT_EQ(action_request(c, RTM_NEWACTION, 0, 22), 0);
  l.drain();
  EXPECT_EQ(delete_all(c, "tctest"), 0);
  n = l.recv(buf, tc_nl_client::BUF);
  ASSERT_TRUE(n > 0);
  auto *h = (nlmsghdr *)buf;
  EXPECT_EQ(h->nlmsg_type, RTM_DELACTION);
  EXPECT_TRUE(h->nlmsg_flags & NLM_F_ROOT);
  tab = tc_find_attr(buf, sizeof(tcamsg), TCA_ACT_TAB);
  ASSERT_TRUE(tab);
  // A flush reports a single member numbered 0 that holds the count of deleted records, not one
  // member for each record.
  const netlink_attr *m0 = nla_find((const netlink_attr *)nla_data(tab), nla_len(tab), 0);
  ASSERT_TRUE(m0);
  const netlink_attr *cnt = nla_find((const netlink_attr *)nla_data(m0), nla_len(m0), TCA_FCNT);
  ASSERT_TRUE(cnt);
  EXPECT_EQ(nla_get_u32(cnt), 2u);
  EXPECT_TRUE(tables_empty());
}

SELFTEST(tc_act, dump_and_walker) {
  tctest_kinds_register();
  tc_nl_client c(0x7c112);
  ASSERT_TRUE(c.s);
  for (u32 i = 31; i <= 33; i++) EXPECT_EQ(action_request(c, RTM_NEWACTION, 0, i), 0);
  skbuff *rq = alloc_skb(0, GFP_KERNEL);
  ASSERT_TRUE(rq);
  NETLINK_CB(rq).portid = 0x7c112;
  // Keeps the dump's place from one call to the next, so the same object goes into every call of
  // the loop below.
  netlink_dump_state cb = {};
  cb.skb = rq;
  {
    // Without a kind nothing is dumped.
    tc_msg bad = action_msg(RTM_GETACTION, NLM_F_DUMP);
    cb.nlh = bad.nlh();
    skbuff *out = alloc_skb(1024, GFP_KERNEL);
    ASSERT_TRUE(out);
    u64 seq = log_seq_now();
    rtnl_guard g;  // dumps run under the lock, as the callback mutex
    EXPECT_EQ(tc_dump_action(out, &cb), 0);
    EXPECT_EQ(logged_since(seq, "tc_dump_action: action bad kind"), 1);
    kfree_skb(out);
  }
  tc_msg req = action_msg(RTM_GETACTION, NLM_F_DUMP);
  req.nest(TCA_ACT_TAB);
  req.nest(1);
  req.put_str(TCA_ACT_KIND, "tctest");
  req.end();
  req.end();
  // This points into req's own message, so req has to outlive the loop.
  cb.nlh = req.nlh();
  int total = 0, calls = 0;
  // The limit makes a dump that never finishes fail the count of calls below instead of hanging
  // the test.
  for (; calls < 8; calls++) {
    skbuff *out = alloc_skb(2048, GFP_KERNEL);
    ASSERT_TRUE(out);
    int len;
    {
      rtnl_guard g;
      len = tc_dump_action(out, &cb);
    }
    if (len > 0) {
      auto *h = (nlmsghdr *)out->data;
      EXPECT_TRUE(h->nlmsg_flags & NLM_F_MULTI);
      const netlink_attr *tab = tc_find_attr(out->data, sizeof(tcamsg), TCA_ACT_TAB);
      ASSERT_TRUE(tab);
      const netlink_attr *a;
      int rem;
      nla_for_each_attr(a, (const netlink_attr *)nla_data(tab), nla_len(tab), rem) total++;
    }
    kfree_skb(out);
    if (len == 0) break;
  }
  EXPECT_EQ(total, 3);
  // All three records fit the first buffer. The second call returns 0 and breaks out before calls
  // is raised again, so it stays at 1.
  EXPECT_EQ(calls, 1);
  {
    tc_action a = {};
    a.ops = &tctest_act_ops;
    skbuff *out = alloc_skb(256, GFP_KERNEL);
    ASSERT_TRUE(out);
    u64 seq = log_seq_now();
    EXPECT_EQ(tcf_generic_walker(out, &cb, RTM_NEWTFILTER, &a), -EINVAL);
    // 44 is the value of RTM_NEWTFILTER, a message type that the walker does not handle.
    EXPECT_EQ(logged_since(seq, "tcf_generic_walker: unknown action 44"), 1);
    kfree_skb(out);
  }
  kfree_skb(rq);
  EXPECT_EQ(delete_all(c, "tctest"), 0);
  EXPECT_TRUE(tables_empty());
}

SELFTEST(tc_act, bound_to_filters) {
  tctest_kinds_register();
  tc_nl_client c(0x7c113);
  ASSERT_TRUE(c.s);
  net_device *dev = test_netdev_register("tca%d", true, false);
  ASSERT_TRUE(dev);
  // A standalone record that a filter then binds by index.
  EXPECT_EQ(action_request(c, RTM_NEWACTION, 0, 11, TC_ACT_SHOT), 0);
  tc_msg m = tc_filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 1, 1, TC_PROTO_ALL);
  m.put_str(TCA_KIND, "tctest");
  m.nest(TCA_OPTIONS);
  m.put_u32(TCTEST_CLS_CLASSID, 3);
  m.nest(TCTEST_CLS_ACT);
  put_action(m, 1, 9, TC_ACT_PIPE);  // created bound
  put_action(m, 2, 11, TC_ACT_SHOT, TC_ACT_SHOT);  // binds the standalone one
  m.end();
  m.end();
  EXPECT_EQ(c.request(m), 0);
  ASSERT_TRUE(find(9) && find(11));
  EXPECT_EQ(find(9)->tcfc_bindcnt, 1);
  EXPECT_EQ(find(11)->tcfc_bindcnt, 1);
  // One reference from its own creation and one from the filter.
  EXPECT_EQ(find(11)->tcfc_refcnt, 2);
  // Pipe, then shot.
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb->protocol = cpu_to_be16(0x0800);
  tcf_result res;
  // Class 0 asks for the qdisc's own chain. The callback gives the address of the head pointer,
  // hence the extra dereference.
  tcf_proto *tp = *dev->qdisc->ops->cl_ops->tcf_chain(dev->qdisc, 0);
  // Record 9 answers pipe, which moves on to 11, and 11 ends the walk with shot.
  EXPECT_EQ(tc_classify(skb, tp, &res, false), TC_ACT_SHOT);
  kfree_skb(skb);
  // The filter's dump carries its actions in order.
  {
    tc_msg get = tc_filter_msg(RTM_GETTFILTER, NLM_F_ECHO, dev->ifindex, 0, 1, 1, TC_PROTO_ALL);
    c.reply_len = 0;
    EXPECT_EQ(c.request(get), 0);
    const netlink_attr *opt = tc_find_attr(c.reply, sizeof(tcmsg), TCA_OPTIONS);
    ASSERT_TRUE(opt);
    const netlink_attr *tab = nla_find((const netlink_attr *)nla_data(opt), nla_len(opt), TCTEST_CLS_ACT);
    ASSERT_TRUE(tab);
    u32 want_index[] = {9, 11};
    // Members are numbered from 1 in list order, so i + 1 finds the action for want_index[i].
    for (int i = 0; i < 2; i++) {
      const netlink_attr *mem = nla_find((const netlink_attr *)nla_data(tab), nla_len(tab), i + 1);
      ASSERT_TRUE(mem);
      const netlink_attr *o = nla_find((const netlink_attr *)nla_data(mem), nla_len(mem), TCA_ACT_OPTIONS);
      ASSERT_TRUE(o);
      const netlink_attr *ix = nla_find((const netlink_attr *)nla_data(o), nla_len(o), TCTEST_ACT_INDEX);
      ASSERT_TRUE(ix);
      EXPECT_EQ(nla_get_u32(ix), want_index[i]);
    }
  }
  // Bound records refuse a standalone delete.
  EXPECT_EQ(action_request(c, RTM_DELACTION, 0, 9), -EPERM);
  EXPECT_EQ(action_request(c, RTM_DELACTION, 0, 11), -EPERM);
  // The bindings make the flush fail as well, and record 11 must survive it for the checks after
  // the filter's deletion.
  EXPECT_EQ(delete_all(c, "tctest"), -EPERM);
  // The filter's deletion releases them: its own goes, the shared one stays.
  tc_msg del = tc_filter_msg(RTM_DELTFILTER, 0, dev->ifindex, 0, 1, 1, TC_PROTO_ALL);
  EXPECT_EQ(c.request(del), 0);
  EXPECT_TRUE(find(9) == nullptr);
  ASSERT_TRUE(find(11));
  // Only the standalone reference is left, so the delete that was refused above now succeeds.
  EXPECT_EQ(find(11)->tcfc_bindcnt, 0);
  EXPECT_EQ(action_request(c, RTM_DELACTION, 0, 11), 0);
  EXPECT_TRUE(tables_empty());
  test_netdev_destroy(dev);
}

SELFTEST(tc_act, old_policer_form) {
  tctest_kinds_register();
  tc_nl_client c(0x7c114);
  ASSERT_TRUE(c.s);
  net_device *dev = test_netdev_register("tcp%d", true, false);
  ASSERT_TRUE(dev);
  tc_msg m = tc_filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 1, 1, TC_PROTO_ALL);
  m.put_str(TCA_KIND, "tctest");
  m.nest(TCA_OPTIONS);
  m.put_u32(TCTEST_CLS_CLASSID, 3);
  // The old form puts the options straight into this nest, with no numbered member and no kind
  // name. The record goes to the policer kind's own table, which is why the lookups below use
  // tctest_police_ops.
  m.nest(TCTEST_CLS_POLICE);
  m.put_u32(TCTEST_ACT_FIRST, (u32)TC_ACT_SHOT);
  m.put_u32(TCTEST_ACT_INDEX, 41);
  m.end();
  m.end();
  EXPECT_EQ(c.request(m), 0);
  tcf_common *p = tcf_hash_lookup(41, tctest_police_ops.hinfo);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tcfc_bindcnt, 1);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb);
  tcf_result res;
  tcf_proto *tp = *dev->qdisc->ops->cl_ops->tcf_chain(dev->qdisc, 0);
  EXPECT_EQ(tc_classify(skb, tp, &res, false), TC_ACT_SHOT);
  kfree_skb(skb);
  // The dump gives the policer back in its old form: its options alone.
  tc_msg get = tc_filter_msg(RTM_GETTFILTER, NLM_F_ECHO, dev->ifindex, 0, 1, 1, TC_PROTO_ALL);
  c.reply_len = 0;
  EXPECT_EQ(c.request(get), 0);
  const netlink_attr *opt = tc_find_attr(c.reply, sizeof(tcmsg), TCA_OPTIONS);
  ASSERT_TRUE(opt);
  EXPECT_TRUE(nla_find((const netlink_attr *)nla_data(opt), nla_len(opt), TCTEST_CLS_ACT) == nullptr);
  const netlink_attr *pol = nla_find((const netlink_attr *)nla_data(opt), nla_len(opt), TCTEST_CLS_POLICE);
  ASSERT_TRUE(pol);
  const netlink_attr *ix = nla_find((const netlink_attr *)nla_data(pol), nla_len(pol), TCTEST_ACT_INDEX);
  ASSERT_TRUE(ix);
  EXPECT_EQ(nla_get_u32(ix), 41u);
  const netlink_attr *first = nla_find((const netlink_attr *)nla_data(pol), nla_len(pol), TCTEST_ACT_FIRST);
  ASSERT_TRUE(first);
  EXPECT_EQ(nla_len(first), 4);  // the verdict, not a kind's name
  EXPECT_EQ(nla_get_s32(first), TC_ACT_SHOT);
  tc_msg del = tc_filter_msg(RTM_DELTFILTER, 0, dev->ifindex, 0, 1, 1, TC_PROTO_ALL);
  EXPECT_EQ(c.request(del), 0);
  // The filter held the only reference, so deleting the filter removes the policer too.
  EXPECT_TRUE(tcf_hash_lookup(41, tctest_police_ops.hinfo) == nullptr);
  test_netdev_destroy(dev);
}
