// Classifier chains: the classification walk on hand-made chains, and the
// filter messages on test devices with FQ-CoDel or the class-based test
// qdisc at the root.
#include <veska/bottom_half.h>
#include <veska/byteorder.h>
#include <veska/errno.h>
#include <veska/net_sysctl.h>
#include <veska/ratelimit.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/pkt_cls.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sch_fq_codel.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "log_search.h"
#include "netdev_test_dev.h"
#include "tc_test_kinds.h"

namespace {

// Tests classifier chains in two ways: tc_classify is run over tcf_proto objects built on the
// stack, and netlink requests are sent to test devices. The answer functions stand in for
// classifiers and all count into walk_calls, which must be zeroed before each walk that is
// checked. For the message tests, cls_dev prepares a device with the class-based qdisc, add_filter
// changes its chains, and root_chain, chain_len and next_notice show the outcome. Each such test
// ends by destroying its device.
int walk_calls;
int answer_none(skbuff *, const tcf_proto *, tcf_result *) {
  walk_calls++;
  return TC_ACT_UNSPEC;
}
int answer_ok(skbuff *, const tcf_proto *, tcf_result *res) {
  walk_calls++;
  // A recognisable class, so that a test can see the result was filled in.
  res->classid = 0x10002;
  return TC_ACT_OK;
}
int answer_reclassify(skbuff *, const tcf_proto *, tcf_result *) {
  walk_calls++;
  return TC_ACT_RECLASSIFY;
}

skbuff *pkt(u16 proto, unsigned len = 64) {
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  memset(skb_put(skb, len), 0, len);
  skb->protocol = cpu_to_be16(proto);
  // The header is stored as an offset from head, not as a pointer.
  skb->network_header = (u16)(skb->data - skb->head);
  // Set by hand, because these packets reach classifiers and qdiscs without the usual transmit
  // path that fills it in.
  qdisc_skb_cb_of(skb)->pkt_len = len;
  return skb;
}

// A device with the class-based test qdisc as root 1:0.
net_device *cls_dev(tc_nl_client &c) {
  tctest_kinds_register();
  net_device *dev = test_netdev_register("tcf%d", true, false);
  if (!dev) return nullptr;
  tcmsg t = {};
  t.tcm_ifindex = dev->ifindex;
  t.tcm_parent = TC_H_ROOT;
  t.tcm_handle = 0x10000;
  tc_msg m(RTM_NEWQDISC, NLM_F_CREATE, &t, sizeof(t));
  m.put_str(TCA_KIND, "tctest_cls");
  // The qdisc's ops are checked as well as the answer. On either failure the device is destroyed
  // here, so a null result leaves the caller nothing to undo.
  if (c.request(m) != 0 || dev->qdisc->ops != &tctest_cls_qdisc_ops) {
    test_netdev_destroy(dev);
    return nullptr;
  }
  return dev;
}

// A new-filter request of the test kind steering to classid.
int add_filter(tc_nl_client &c, net_device *dev, u16 flags, u32 parent, u32 handle, u32 prio, u16 proto, u32 classid,
               int verdict = TC_ACT_OK, const char *kind = "tctest") {
  tc_msg m = tc_filter_msg(RTM_NEWTFILTER, flags, dev->ifindex, parent, handle, prio, proto);
  if (kind) m.put_str(TCA_KIND, kind);
  m.nest(TCA_OPTIONS);
  m.put_u32(TCTEST_CLS_CLASSID, classid);
  // Verdicts can be negative, such as TC_ACT_UNSPEC at -1, and travel as their 32-bit pattern.
  m.put_u32(TCTEST_CLS_VERDICT, (u32)verdict);
  m.end();
  return c.request(m);
}

// Gives the first instance on the qdisc's own chain, or null when the chain is empty. Fetch it
// again after each change, since adding or deleting an instance can replace the head.
tcf_proto *root_chain(net_device *dev) { return *dev->qdisc->ops->cl_ops->tcf_chain(dev->qdisc, 0); }

int chain_len(tcf_proto *tp) {
  int n = 0;
  for (; tp; tp = tp->next) n++;
  return n;
}

// The info word of the next traffic-control notification of a type.
bool next_notice(tc_nl_client &l, u16 type, u32 *info, u32 *handle = nullptr) {
  u8 *buf = l.in;
  // Notices of other types are dropped, and a receive that brings no complete message ends the
  // search. The cast to int matters: without it a negative n would be compared as a huge unsigned
  // number.
  for (;;) {
    int n = l.recv(buf, tc_nl_client::BUF);
    if (n < (int)(NLMSG_HDRLEN + sizeof(tcmsg))) return false;
    auto *h = (nlmsghdr *)buf;
    if (h->nlmsg_type != type) continue;
    auto *t = (tcmsg *)nlmsg_data(h);
    *info = t->tcm_info;
    if (handle) *handle = t->tcm_handle;
    return true;
  }
}

// Clears the limiter's window, so that messages held back by earlier tests do not stop the next
// one from being logged.
void reset_net_ratelimit() {
  net_ratelimit_state.printed = 0;
  net_ratelimit_state.missed = 0;
  net_ratelimit_state.start = 0;
}

}  // namespace

SELFTEST(tc_cls, classify_walk) {
  static qdisc owner;
  owner.ops = &fq_codel_qdisc_ops;
  using cls_fn = int (*)(skbuff *, const tcf_proto *, tcf_result *);
  const struct {
    u16 proto[2];
    cls_fn fn[2];
    u16 pkt_proto;
    u16 vlan_proto;  // non-zero: an out-of-band tag of this protocol
    int want;
    int calls;
  } cases[] = {
      // An IPv4 instance never sees IPv6.
      {{0x0800, 0}, {answer_ok, nullptr}, 0x86DD, 0, TC_ACT_UNSPEC, 0},
      {{0x0800, TC_PROTO_ALL}, {answer_none, answer_ok}, 0x0800, 0, TC_ACT_OK, 2},
      {{0x0800, 0x0800}, {answer_none, answer_none}, 0x0800, 0, TC_ACT_UNSPEC, 2},
      // The tag's protocol is what counts.
      {{0x0800, 0x88A8}, {answer_ok, answer_ok}, 0x0800, 0x88A8, TC_ACT_OK, 1},
  };
  for (const auto &c : cases) {
    tcf_proto tp[2] = {};
    for (int i = 0; i < 2; i++) {
      tp[i].protocol = cpu_to_be16(c.proto[i]);
      tp[i].classify = c.fn[i];
      tp[i].q = &owner;
    }
    if (c.fn[1]) tp[0].next = &tp[1];
    skbuff *skb = pkt(c.pkt_proto);
    ASSERT_TRUE(skb);
    if (c.vlan_proto) {
      skb->vlan_proto = cpu_to_be16(c.vlan_proto);
      // The tag is kept outside the packet data. The present bit marks it as real, and 5 is the
      // VLAN id.
      skb->vlan_tci = VLAN_TAG_PRESENT | 5;
    }
    tcf_result res = {};
    walk_calls = 0;
    EXPECT_EQ(tc_classify(skb, &tp[0], &res, false), c.want);
    // Instances passed over are not counted: in the last row the tag makes the packet 0x88A8, so
    // the IPv4 instance is skipped and one call remains.
    EXPECT_EQ(walk_calls, c.calls);
    if (c.want == TC_ACT_OK) EXPECT_EQ(res.classid, 0x10002u);
    kfree_skb(skb);
  }
  // With an empty chain the walk ends before it looks at the buffer or the result, so both may be
  // null.
  EXPECT_EQ(tc_classify(nullptr, nullptr, nullptr, false), TC_ACT_UNSPEC);
}

SELFTEST(tc_cls, reclassify_loop_is_shot) {
  static qdisc owner;
  owner.ops = &fq_codel_qdisc_ops;
  tcf_proto tp = {};
  tp.protocol = cpu_to_be16(0x0800);
  tp.prio = 0x00050000;
  tp.classify = answer_reclassify;
  tp.q = &owner;
  skbuff *skb = pkt(0x0800);
  ASSERT_TRUE(skb);
  tcf_result res;
  reset_net_ratelimit();
  u64 seq = log_seq_now();
  walk_calls = 0;
  EXPECT_EQ(tc_classify(skb, &tp, &res, false), TC_ACT_SHOT);
  // The first walk and four restarts make 5 calls; after that the answer is turned into a drop.
  EXPECT_EQ(walk_calls, 5);
  EXPECT_EQ(logged_since(seq, "fq_codel: reclassify loop, rule prio 0, protocol 800"), 1);
  // Old callers see the answer itself.
  walk_calls = 0;
  // With the last argument true the first answer comes back as it is, with no restart.
  EXPECT_EQ(tc_classify(skb, &tp, &res, true), TC_ACT_RECLASSIFY);
  EXPECT_EQ(walk_calls, 1);
  kfree_skb(skb);
}

SELFTEST(tc_cls, registry) {
  tctest_kinds_register();
  static tcf_proto_ops again = tctest_cls_ops;
  static tcf_proto_ops other = tctest_cls_ops;
  strlcpy(other.kind, "tctest_other", sizeof(other.kind));
  rtnl_guard g;
  // again carries a name that is already registered. other is only a copy until its own
  // registration, so removing it before that fails.
  EXPECT_EQ(register_tcf_proto_ops(&again), -EEXIST);
  EXPECT_EQ(unregister_tcf_proto_ops(&other), -ENOENT);
  EXPECT_EQ(register_tcf_proto_ops(&other), 0);
  alignas(4) u8 kind[20] = {};
  auto *a = (netlink_attr *)kind;
  // A hand-made attribute: 4 bytes of header, then 12 letters and their zero byte, 17 in all. The
  // buffer is aligned to 4, as attributes must be.
  a->nla_len = 4 + 13;
  a->nla_type = TCA_KIND;
  memcpy(kind + 4, "tctest_other", 13);
  EXPECT_EQ(tcf_proto_lookup_ops(a), &other);
  EXPECT_EQ(unregister_tcf_proto_ops(&other), 0);
  EXPECT_EQ(tcf_proto_lookup_ops(a), (const tcf_proto_ops *)nullptr);
}

SELFTEST(tc_cls, request_errors) {
  tc_nl_client c(0x7c100);
  ASSERT_TRUE(c.s);
  net_device *dev = cls_dev(c);
  ASSERT_TRUE(dev);
  {
    tc_request_log log;
    // An unknown kind is asked for once, then the request fails.
    EXPECT_EQ(add_filter(c, dev, NLM_F_CREATE, 0, 0, 1, 0x0800, 0x10001, TC_ACT_OK, "nosuch"), -ENOENT);
    EXPECT_EQ(log.count("cls_nosuch"), 1);
  }
  // The rows run in order on one device and build on each other. Those before the first expected 0
  // must leave the chain empty; that row creates the instance at priority 1, and the rows after it
  // clash with it or add to it.
  const struct {
    u16 type, flags;
    int ifindex;  // 0: the device's
    u32 parent, prio;
    u16 proto;
    const char *kind;
    int want;
  } cases[] = {
      {RTM_NEWTFILTER, 0, 0, 0, 0, 0x0800, "tctest", -ENOENT},         // priority 0 needs create
      {RTM_GETTFILTER, 0, 0, 0, 0, 0x0800, nullptr, -ENOENT},
      {RTM_NEWTFILTER, NLM_F_CREATE, 99999, 0, 1, 0x0800, "tctest", -ENODEV},
      {RTM_NEWTFILTER, NLM_F_CREATE, 0, 0x50000, 1, 0x0800, "tctest", -EINVAL},  // no such qdisc
      {RTM_NEWTFILTER, NLM_F_CREATE, 0, 0x10009, 1, 0x0800, "tctest", -ENOENT},  // no such class
      {RTM_NEWTFILTER, NLM_F_CREATE, 0, 0, 1, 0x0800, nullptr, -EINVAL},         // no kind
      {RTM_NEWTFILTER, NLM_F_CREATE, 0, 0, 1, 0, "tctest", -EINVAL},             // no protocol
      {RTM_NEWTFILTER, 0, 0, 0, 1, 0x0800, "tctest", -ENOENT},                   // no create flag
      {RTM_DELTFILTER, 0, 0, 0, 1, 0x0800, nullptr, -EINVAL},  // no instance, no kind
      {RTM_NEWTFILTER, NLM_F_CREATE, 0, 0, 1, 0x0800, "tctest", 0},
      {RTM_NEWTFILTER, NLM_F_CREATE, 0, 0, 1, 0x86DD, "tctest", -EINVAL},  // same priority, other protocol
      {RTM_NEWTFILTER, NLM_F_CREATE, 0, 0, 1, 0x0800, "tctest_other", -EINVAL},  // other kind
      {RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 0, 0, 1, 0x0800, "tctest", 0},  // a second filter
  };
  for (const auto &k : cases) {
    tc_msg m = tc_filter_msg(k.type, k.flags, k.ifindex ? k.ifindex : dev->ifindex, k.parent, 0, k.prio, k.proto);
    if (k.kind) m.put_str(TCA_KIND, k.kind);
    m.nest(TCA_OPTIONS);
    m.put_u32(TCTEST_CLS_CLASSID, 0x10001);
    m.end();
    tc_request_log log;
    EXPECT_EQ(c.request(m), k.want);
  }
  // Handle 1 exists: exclusive creation of it is refused.
  EXPECT_EQ(add_filter(c, dev, NLM_F_CREATE | NLM_F_EXCL, 0, 1, 1, 0x0800, 0x10003), -EEXIST);
  // A qdisc without classes takes no filters.
  {
    tcmsg t = {};
    t.tcm_ifindex = dev->ifindex;
    // Placed below class 2 of the root, so the root stays in place and the new qdisc is addressed
    // by its own handle, 0x20000.
    t.tcm_parent = 0x10002;
    t.tcm_handle = 0x20000;
    tc_msg m(RTM_NEWQDISC, NLM_F_CREATE, &t, sizeof(t));
    m.put_str(TCA_KIND, "pfifo");
    ASSERT_TRUE(c.request(m) == 0);
    EXPECT_EQ(add_filter(c, dev, NLM_F_CREATE, 0x20000, 0, 1, 0x0800, 0x10001), -EINVAL);
  }
  // Two filters were added, but both sit in the one instance at priority 1, and the chain is a
  // list of instances.
  EXPECT_EQ(chain_len(root_chain(dev)), 1);
  test_netdev_destroy(dev);
}

SELFTEST(tc_cls, automatic_priorities_and_notices) {
  tc_nl_client c(0x7c101);
  tc_nl_client l(0x7c102, 1u << (RTNLGRP_TC - 1));
  ASSERT_TRUE(c.s && l.s);
  net_device *dev = cls_dev(c);
  ASSERT_TRUE(dev);
  l.drain();
  u32 info, handle;
  // Priority 0 with the create flag asks for an automatic one. An empty chain gives 0xC000, and
  // the next new instance gets one less than the head, 0xBFFF. The info word holds the priority in
  // its upper half and the protocol in its lower.
  EXPECT_EQ(add_filter(c, dev, NLM_F_CREATE, 0, 0, 0, 0x0800, 0x10002), 0);
  ASSERT_TRUE(next_notice(l, RTM_NEWTFILTER, &info, &handle));
  EXPECT_EQ(info, 0xC0000800u);
  EXPECT_EQ(handle, 1u);
  EXPECT_EQ(add_filter(c, dev, NLM_F_CREATE, 0, 0, 0, 0x86DD, 0x10003), 0);
  ASSERT_TRUE(next_notice(l, RTM_NEWTFILTER, &info));
  EXPECT_EQ(info, 0xBFFF86DDu);
  tcf_proto *tp = root_chain(dev);
  ASSERT_TRUE(tp && tp->next);
  // Lower values come first, so the newer instance now heads the chain. Here the lower half is
  // zero, unlike in the info word.
  EXPECT_EQ(tp->prio, 0xBFFF0000u);
  EXPECT_EQ(tp->next->prio, 0xC0000000u);
  // Parent 0 in the request is resolved to the root qdisc's handle.
  EXPECT_EQ(tp->classid, 0x10000u);

  // A get answers the requester only when it asks for an echo.
  l.drain();
  tc_msg get = tc_filter_msg(RTM_GETTFILTER, NLM_F_ECHO, dev->ifindex, 0, 1, 0xC000, 0x0800);
  c.reply_len = 0;
  EXPECT_EQ(c.request(get), 0);
  EXPECT_EQ(((nlmsghdr *)c.reply)->nlmsg_type, RTM_NEWTFILTER);
  const netlink_attr *opt = tc_find_attr(c.reply, sizeof(tcmsg), TCA_OPTIONS);
  ASSERT_TRUE(opt);
  const netlink_attr *cid = nla_find((const netlink_attr *)nla_data(opt), nla_len(opt), TCTEST_CLS_CLASSID);
  ASSERT_TRUE(cid);
  EXPECT_EQ(nla_get_u32(cid), 0x10002u);
  // The echoed answer goes to the group as well, so the listener sees it too.
  ASSERT_TRUE(next_notice(l, RTM_NEWTFILTER, &info));

  // Deleting a filter, then a whole instance by handle 0.
  tc_msg del = tc_filter_msg(RTM_DELTFILTER, 0, dev->ifindex, 0, 1, 0xC000, 0x0800);
  EXPECT_EQ(c.request(del), 0);
  ASSERT_TRUE(next_notice(l, RTM_DELTFILTER, &info, &handle));
  EXPECT_EQ(handle, 1u);
  // The deleted filter was the last one in its instance, so the instance went with it.
  EXPECT_EQ(chain_len(root_chain(dev)), 1);
  tc_msg del_all = tc_filter_msg(RTM_DELTFILTER, 0, dev->ifindex, 0, 0, 0xBFFF, 0x86DD);
  EXPECT_EQ(c.request(del_all), 0);
  ASSERT_TRUE(next_notice(l, RTM_DELTFILTER, &info, &handle));
  EXPECT_EQ(info, 0xBFFF86DDu);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(chain_len(root_chain(dev)), 0);
  test_netdev_destroy(dev);
}

SELFTEST(tc_cls, dumps_resume) {
  tc_nl_client c(0x7c103);
  ASSERT_TRUE(c.s);
  net_device *dev = cls_dev(c);
  ASSERT_TRUE(dev);
  for (u32 prio = 1; prio <= 3; prio++)
    for (u32 h = 1; h <= 2; h++) EXPECT_EQ(add_filter(c, dev, NLM_F_CREATE, 0, h, prio, 0x0800, 0x10000 + h), 0);
  // A filter on class 2's own chain stays out of the root's dump.
  EXPECT_EQ(add_filter(c, dev, NLM_F_CREATE, 0x10002, 0, 1, 0x0800, 0x10001), 0);

  tc_msg req = tc_filter_msg(RTM_GETTFILTER, NLM_F_DUMP, dev->ifindex, 0, 0, 0, 0);
  // Carries the dump's place between calls; a fresh one would start again from the first instance.
  netlink_dump_state cb = {};
  skbuff *rq = alloc_skb(0, GFP_KERNEL);
  ASSERT_TRUE(rq);
  NETLINK_CB(rq).portid = 0;
  cb.skb = rq;
  cb.nlh = req.nlh();
  int seen[4][3] = {};  // [prio][handle]
  int calls = 0, msgs = 0;
  for (; calls < 40; calls++) {
    skbuff *out = alloc_skb(180, GFP_KERNEL);
    ASSERT_TRUE(out);
    // An allocation can have more room than was asked for. Reserving the surplus leaves exactly
    // 180 bytes, so the messages cannot all fit in one call.
    skb_reserve(out, skb_tailroom(out) - 180);
    int len;
    {
      rtnl_guard g;  // dumps run under the lock, as the callback mutex
      len = tc_dump_tfilter(out, &cb);
    }
    for (u32 off = 0; off + NLMSG_HDRLEN <= out->len;) {
      auto *h = (nlmsghdr *)(out->data + off);
      auto *t = (tcmsg *)nlmsg_data(h);
      u32 prio = t->tcm_info >> 16;
      // Handle 0 marks the message for the instance itself; 1 and 2 are its filters.
      if (prio >= 1 && prio <= 3 && t->tcm_handle <= 2) seen[prio][t->tcm_handle]++;
      EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
      msgs++;
      // Messages start at aligned offsets, so the step is the aligned length and not the bare one.
      off += NLMSG_ALIGN(h->nlmsg_len);
    }
    kfree_skb(out);
    if (len == 0) break;
  }
  EXPECT_TRUE(calls > 2);  // the messages needed several calls
  // 3 instances with 1 message of their own and 2 filters each make 9. The filter on class 2's
  // chain would raise the count.
  EXPECT_EQ(msgs, 9);
  // Exactly one of each: a call that resumed in the wrong place would show as 0 or 2.
  for (int p = 1; p <= 3; p++)
    for (int h = 0; h <= 2; h++) EXPECT_EQ(seen[p][h], 1);
  kfree_skb(rq);
  test_netdev_destroy(dev);
}

SELFTEST(tc_cls, fq_codel_steering) {
  tctest_kinds_register();
  tc_nl_client c(0x7c104);
  ASSERT_TRUE(c.s);
  net_device *dev = test_netdev_register("tcq%d", true, false);
  ASSERT_TRUE(dev);
  qdisc *q = dev->qdisc;
  ASSERT_TRUE(q->ops == &fq_codel_qdisc_ops);
  EXPECT_TRUE(q->flags & TCQ_F_CAN_BYPASS);
  EXPECT_EQ(add_filter(c, dev, NLM_F_CREATE, 0, 1, 1, TC_PROTO_ALL, 5), 0);
  // With a filter in place a packet may no longer go round the queue, since it has to be
  // classified first.
  EXPECT_FALSE(q->flags & TCQ_F_CAN_BYPASS);
  auto *fq = (fq_codel_sched_data *)qdisc_priv(q);
  const struct {
    int verdict;
    int want_ret;
    bool queued;
  } cases[] = {
      {TC_ACT_OK, NET_XMIT_SUCCESS, true},
      {TC_ACT_SHOT, __NET_XMIT_BYPASS, false},
      {TC_ACT_UNSPEC, __NET_XMIT_BYPASS, false},  // no match
  };
  for (const auto &k : cases) {
    // Without the create flag, and with the existing handle 1, this changes the verdict of the
    // filter added above.
    EXPECT_EQ(add_filter(c, dev, 0, 0, 1, 1, TC_PROTO_ALL, 5, k.verdict), 0);
    skbuff *skb = pkt(0x0800);
    ASSERT_TRUE(skb);
    u32 drops = q->qstats.drops;
    int ret;
    {
      bh_guard bh;
      ret = q->enqueue(skb, q);
    }
    EXPECT_EQ(ret, k.want_ret);
    // Class ids count from 1 and flows from 0, so classid 5 lands in flows[4].
    EXPECT_EQ(fq->flows[4].head != nullptr, k.queued);
    // A packet that is shot or matches nothing is never queued and counts as one drop.
    EXPECT_EQ(q->qstats.drops, drops + (k.queued ? 0 : 1));
    bh_guard bh;
    // Empties the flow, so that the next case does not find this one's packet in it.
    qdisc_reset(q);
  }
  test_netdev_destroy(dev);
}

SELFTEST(tc_cls, random_messages_leave_nothing) {
  tc_nl_client c(0x7c105);
  ASSERT_TRUE(c.s);
  net_device *dev = cls_dev(c);
  ASSERT_TRUE(dev);
  tc_request_log log;
  static const u16 types[] = {RTM_NEWTFILTER, RTM_DELTFILTER, RTM_GETTFILTER,
                              RTM_NEWACTION,  RTM_DELACTION,  RTM_GETACTION};
  static const u16 flag_sets[] = {0, NLM_F_CREATE, NLM_F_CREATE | NLM_F_EXCL, NLM_F_REPLACE, NLM_F_ECHO};
  static const u32 parents[] = {0, 0x10000, 0x10002, 0x10007, 0x30000, TC_H_ROOT};
  // The last name is longer than the 16 bytes a kind may take.
  static const char *const kinds[] = {nullptr, "tctest", "nosuch", "tctest_cls_and_more_than_16"};
  u32 seed = 0x5eed;
  auto rnd = [&seed](u32 n) {
    // A linear congruential step from a fixed starting value. The low 8 bits are dropped below
    // because the low bits of such a generator repeat after a short cycle.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  int accepted = 0;
  for (int i = 0; i < 300; i++) {
    u16 type = types[rnd(6)];
    u16 flags = flag_sets[rnd(5)];
    const char *kind = kinds[rnd(4)];
    int err;
    // The three filter types have lower numbers than the three action types, so one comparison
    // tells the two message families apart.
    if (type < RTM_NEWACTION) {
      tc_msg m = tc_filter_msg(type, flags, rnd(4) ? dev->ifindex : (int)rnd(1000), parents[rnd(6)], rnd(3),
                               rnd(3), rnd(2) ? 0x0800 : (u16)rnd(0x10000));
      if (kind) m.put_str(TCA_KIND, kind);
      if (rnd(4)) {
        // Options whose values are all too short to be taken.
        m.nest(TCA_OPTIONS);
        for (u32 n = rnd(4); n; n--) {
          u8 junk[3] = {(u8)rnd(256), (u8)rnd(256), (u8)rnd(256)};
          // 1 to 3 bytes, short of the 4 that a u32 option needs.
          m.put((u16)(1 + rnd(4)), junk, 1 + rnd(3));
        }
        if (rnd(2)) {
          m.nest(TCTEST_CLS_ACT);
          m.nest(1);
          m.put_str(TCA_ACT_KIND, rnd(2) ? "tctest" : "nosuch");
          m.nest(TCA_ACT_OPTIONS);
          m.put(TCTEST_ACT_FIRST, "\x01", 1);
          m.end();
          m.end();
          m.end();
        }
        m.end();
      }
      err = c.request(m);
    } else {
      tcamsg hdr = {};
      // About one action message in three carries NLM_F_ROOT, which turns a delete into a flush of
      // a whole kind.
      tc_msg m(type, flags | (rnd(3) ? 0 : NLM_F_ROOT), &hdr, sizeof(hdr));
      if (rnd(5)) {
        m.nest(TCA_ACT_TAB);
        for (u32 n = rnd(3); n; n--) {
          m.nest((u16)(1 + rnd(3)));
          if (kind) m.put_str(TCA_ACT_KIND, kind);
          if (rnd(2)) m.put_u32(TCA_ACT_INDEX, rnd(4));
          m.nest(TCA_ACT_OPTIONS);
          m.put((u16)(1 + rnd(3)), "\x02\x03", 1 + rnd(2));
          m.end();
          m.end();
        }
        m.end();
      }
      err = c.request(m);
    }
    // What is accepted (dumps, deletes of all of nothing, empty action
    // tables) changes nothing.
    if (err >= 0) accepted++;
  }
  // Out of 300 messages at least 201 must be refused.
  EXPECT_TRUE(accepted < 100);
  EXPECT_EQ(chain_len(root_chain(dev)), 0);
  // The classes have chains of their own, where a parent such as 0x10002 would have put a filter;
  // an empty root chain alone would not show that.
  for (unsigned long cl = 1; cl <= 4; cl++) EXPECT_EQ(chain_len(*dev->qdisc->ops->cl_ops->tcf_chain(dev->qdisc, cl)), 0);
  tcf_hashinfo *h = tctest_act_ops.hinfo;
  for (unsigned i = 0; i <= h->hmask; i++) EXPECT_TRUE(hlist_empty(&h->htab[i]));
  // The root qdisc is still the one that cls_dev put there.
  EXPECT_EQ(dev->qdisc->ops, &tctest_cls_qdisc_ops);
  test_netdev_destroy(dev);
}
