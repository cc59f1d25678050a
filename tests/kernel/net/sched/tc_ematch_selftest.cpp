// Extended-match trees: validation of their netlink form, evaluation with
// relations, inversion and containers, the stack limit, and dumps.
#include <veska/errno.h>
#include <veska/net_sysctl.h>
#include <veska/netlink.h>
#include <veska/ratelimit.h>
#include <veska/pkt_ematch.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "log_search.h"
#include "tc_test_kinds.h"

namespace {

struct em {
  u16 kind;
  u16 flags;
  u32 value;     // the simple value, or a container's target
  int data_len;  // bytes of value given (4 normally)
};

// A tree attribute (type 1) with `count` in its header and the given members.
struct em_tree_msg {
  tc_msg m{0, 0, nullptr, 0};
  em_tree_msg(u16 count, const em *list, int n, int first_member = 1) {
    m.nest(1);
    tcf_ematch_tree_hdr hdr = {count, 0};
    m.put(TCA_EMATCH_TREE_HDR, &hdr, sizeof(hdr));
    m.nest(TCA_EMATCH_TREE_LIST);
    for (int i = 0; i < n; i++) {
      alignas(4) u8 buf[12];
      tcf_ematch_hdr h = {(u16)i, list[i].kind, list[i].flags, 0};
      memcpy(buf, &h, 8);
      memcpy(buf + 8, &list[i].value, 4);
      m.put((u16)(first_member + i), buf, (u32)(8 + list[i].data_len));
    }
    m.end();
    m.end();
  }
  netlink_attr *attr() { return (netlink_attr *)(m.buf + NLMSG_HDRLEN); }
};

constexpr u16 K = TCTEST_EM_KIND, C = TCF_EM_CONTAINER;
constexpr u16 AND = TCF_EM_REL_AND, OR = TCF_EM_REL_OR, END = TCF_EM_REL_END, INV = TCF_EM_INVERT,
              S = TCF_EM_SIMPLE;

int validate(em_tree_msg &t, tcf_ematch_tree *tree) {
  rtnl_guard g;
  return tcf_em_tree_validate(nullptr, t.attr(), tree);
}

}  // namespace

SELFTEST(tc_ematch, relations_and_inversion) {
  tctest_kinds_register();
  const struct {
    em list[4];
    int n;
    int want, calls;
  } cases[] = {
      {{{K, S | AND, 0, 4}, {K, S | END, 1, 4}}, 2, 0, 1},  // AND stops at a false A
      {{{K, S | OR, 1, 4}, {K, S | END, 0, 4}}, 2, 1, 1},   // OR stops at a true A
      {{{K, S | AND, 1, 4}, {K, S | END, 1, 4}}, 2, 1, 2},
      {{{K, S | OR, 0, 4}, {K, S | END, 0, 4}}, 2, 0, 2},
      {{{K, S | INV | END, 0, 4}}, 1, 1, 1},
      // (A AND B) inverted, OR C: the container answers !(1 && 0) = 1, so C is not asked.
      {{{C, INV | OR, 2, 4}, {K, S | END, 0, 4}, {K, S | AND, 1, 4}, {K, S | END, 0, 4}}, 4, 1, 2},
      // A container whose group is true, AND the next match.
      {{{C, AND, 2, 4}, {K, S | END, 0, 4}, {K, S | END, 1, 4}}, 3, 0, 2},
  };
  for (const auto &c : cases) {
    em_tree_msg t((u16)c.n, c.list, c.n);
    tcf_ematch_tree tree;
    ASSERT_TRUE(validate(t, &tree) == 0);
    EXPECT_EQ(tree.hdr.nmatches, c.n);
    tctest_em_calls = 0;
    EXPECT_EQ(tcf_em_tree_match(nullptr, &tree, nullptr), c.want);
    EXPECT_EQ(tctest_em_calls, c.calls);
    tcf_em_tree_destroy(&tree);
    EXPECT_EQ(tree.hdr.nmatches, 0);
  }
  // No attribute: an empty tree that matches everything.
  tcf_ematch_tree tree;
  EXPECT_EQ(tcf_em_tree_validate(nullptr, nullptr, &tree), 0);
  EXPECT_EQ(tcf_em_tree_match(nullptr, &tree, nullptr), 1);
}

SELFTEST(tc_ematch, validation_refusals) {
  tctest_kinds_register();
  const struct {
    em list[3];
    int n;
    u16 count;
    int first_member;
    int want;
  } cases[] = {
      {{{C, END, 0, 4}, {K, S, 1, 4}}, 2, 2, 1, -EINVAL},           // a container pointing at itself
      {{{K, S | AND, 1, 4}, {C, END, 0, 4}}, 2, 2, 1, -EINVAL},     // or back
      {{{C, END, 2, 4}, {K, S, 1, 4}}, 2, 2, 1, -EINVAL},           // or past the end
      {{{C, END, 1, 2}, {K, S, 1, 4}}, 2, 2, 1, -EINVAL},           // a short target
      {{{K, S | 3, 1, 4}}, 1, 1, 1, -EINVAL},                       // relation 3
      {{{K, S | AND, 1, 4}, {K, S, 1, 4}}, 2, 3, 1, -EINVAL},       // fewer members than the count
      {{{K, S | AND, 1, 4}, {K, S, 1, 4}}, 2, 1, 1, -EINVAL},       // more
      {{{K, S, 1, 4}}, 1, 1, 2, -EINVAL},                           // misnumbered member
      {{{K, S, 1, 2}}, 1, 1, 1, -EINVAL},                           // a simple value of 2 bytes
      {{{K, AND, 0x11223344, 4}, {K, S, 1, 4}}, 2, 2, 1, 0},        // copied data
  };
  for (const auto &c : cases) {
    em_tree_msg t(c.count, c.list, c.n, c.first_member);
    tcf_ematch_tree tree;
    EXPECT_EQ(validate(t, &tree), c.want);
    if (c.want) EXPECT_EQ(tree.hdr.nmatches, 0);
    tcf_em_tree_destroy(&tree);
  }
  // An unknown kind is asked for by number.
  tc_request_log log;
  em one[] = {{77, S, 1, 4}};
  em_tree_msg t(1, one, 1);
  tcf_ematch_tree tree;
  EXPECT_EQ(validate(t, &tree), -ENOENT);
  EXPECT_EQ(log.count("ematch-kind-77"), 1);
}

SELFTEST(tc_ematch, container_depth) {
  tctest_kinds_register();
  // Containers 0..depth-1, each holding the next; the last entry a true match.
  static const int depths[] = {32, 33};
  for (int depth : depths) {
    static em list[34];
    for (int i = 0; i < depth; i++) list[i] = {C, END, (u32)(i + 1), 4};
    list[depth] = {K, S | END, 1, 4};
    em_tree_msg t((u16)(depth + 1), list, depth + 1);
    tcf_ematch_tree tree;
    ASSERT_TRUE(validate(t, &tree) == 0);
    net_ratelimit_state.printed = 0;
    net_ratelimit_state.start = 0;
    u64 seq = log_seq_now();
    EXPECT_EQ(tcf_em_tree_match(nullptr, &tree, nullptr), depth == 32 ? 1 : -1);
    EXPECT_EQ(logged_since(seq, "tc ematch: local stack overflow, increase NET_EMATCH_STACK"), depth == 32 ? 0 : 1);
    tcf_em_tree_destroy(&tree);
  }
}

SELFTEST(tc_ematch, dump_round_trip) {
  tctest_kinds_register();
  em list[] = {{C, INV | OR, 2, 4}, {K, S | END, 7, 4}, {K, AND, 0xA1B2C3D4, 4}, {K, S | END, 0, 4}};
  em_tree_msg t(4, list, 4);
  tcf_ematch_tree tree;
  ASSERT_TRUE(validate(t, &tree) == 0);
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  ASSERT_TRUE(skb);
  EXPECT_EQ(tcf_em_tree_dump(skb, &tree, 1), 0);
  // The dump is the request again, byte for byte.
  EXPECT_EQ(skb->len, t.attr()->nla_len);
  EXPECT_EQ(memcmp(skb->data, t.attr(), skb->len), 0);
  tcf_ematch_tree again;
  {
    rtnl_guard g;
    EXPECT_EQ(tcf_em_tree_validate(nullptr, (netlink_attr *)skb->data, &again), 0);
  }
  EXPECT_EQ(again.hdr.nmatches, 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(again.matches[i].flags, tree.matches[i].flags);
    EXPECT_EQ(again.matches[i].datalen, tree.matches[i].datalen);
  }
  EXPECT_EQ(again.matches[0].data, 2u);
  EXPECT_EQ(memcmp((void *)again.matches[2].data, (void *)tree.matches[2].data, 4), 0);
  tcf_em_tree_destroy(&again);
  tcf_em_tree_destroy(&tree);
  // No room: -1.
  skbuff *tiny = alloc_skb(16, GFP_KERNEL);
  ASSERT_TRUE(tiny);
  skb_reserve(tiny, skb_tailroom(tiny) - 16);
  ASSERT_TRUE(validate(t, &tree) == 0);
  EXPECT_EQ(tcf_em_tree_dump(tiny, &tree, 1), -1);
  tcf_em_tree_destroy(&tree);
  kfree_skb(tiny);
  kfree_skb(skb);
}
