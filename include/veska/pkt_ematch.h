// Extended matches: small trees of match predicates joined by AND/OR, with
// inversion and grouping in containers, that a classifier carries in its
// filters. Kinds register at run time.
#pragma once
#include <veska/list.h>
#include <veska/netlink_attr.h>
#include <veska/skbuff.h>

struct module;
struct net_namespace;
struct tcf_proto;

// Flags of a match: the relation to the next one, inversion, a simple
// (one 32-bit value) datum.
constexpr u16 TCF_EM_REL_END = 0, TCF_EM_REL_AND = 1, TCF_EM_REL_OR = 2, TCF_EM_REL_MASK = 3;
constexpr u16 TCF_EM_INVERT = 0x4, TCF_EM_SIMPLE = 0x8;
constexpr u16 TCF_EM_CONTAINER = 0;
// Attributes of a tree, and the deepest nesting evaluation follows.
constexpr int TCA_EMATCH_TREE_UNSPEC = 0, TCA_EMATCH_TREE_HDR = 1, TCA_EMATCH_TREE_LIST = 2, TCA_EMATCH_TREE_MAX = 2;
constexpr int CONFIG_NET_EMATCH_STACK = 32;

struct tcf_ematch_tree_hdr {
  u16 nmatches;
  u16 progid;
};
static_assert(sizeof(tcf_ematch_tree_hdr) == 4);

struct tcf_ematch_hdr {
  u16 matchid;
  u16 kind;
  u16 flags;
  u16 pad;
};
static_assert(sizeof(tcf_ematch_hdr) == 8);

struct tcf_pkt_info {
  u8 *ptr;
  int nexthdr;
};

struct tcf_ematch_ops;
struct tcf_ematch {
  const tcf_ematch_ops *ops;  // none for a container
  unsigned long data;         // copied data, a simple value, or a container's target
  unsigned int datalen;
  u16 matchid;
  u16 flags;
  net_namespace *net;
};

struct tcf_ematch_tree {
  tcf_ematch_tree_hdr hdr;
  tcf_ematch *matches;
};

struct tcf_ematch_ops {
  int kind;
  int datalen;  // 0: any
  int (*change)(net_namespace *net, void *data, int len, tcf_ematch *m);
  int (*match)(skbuff *skb, tcf_ematch *m, tcf_pkt_info *info);
  void (*destroy)(tcf_ematch *m);
  int (*dump)(skbuff *skb, tcf_ematch *m);
  module *owner;
  list_head link;
};

[[nodiscard]] int tcf_em_register(tcf_ematch_ops *ops);
void tcf_em_unregister(tcf_ematch_ops *ops);
[[nodiscard]] int tcf_em_tree_validate(tcf_proto *tp, netlink_attr *nla, tcf_ematch_tree *tree);
void tcf_em_tree_destroy(tcf_ematch_tree *tree);
int tcf_em_tree_dump(skbuff *skb, tcf_ematch_tree *tree, int tlv);
int __tcf_em_tree_match(skbuff *skb, tcf_ematch_tree *tree, tcf_pkt_info *info);
// An empty tree matches everything.
static inline int tcf_em_tree_match(skbuff *skb, tcf_ematch_tree *tree, tcf_pkt_info *info) {
  if (tree->hdr.nmatches) return __tcf_em_tree_match(skb, tree, info);
  return 1;
}
