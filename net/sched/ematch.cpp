// Extended-match trees: the registry of match kinds, building a tree from
// its netlink form, evaluating it with an explicit stack of containers,
// dumping it back and tearing it down.
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/module.h>
#include <veska/net_namespace.h>
#include <veska/netlink_attr.h>
#include <veska/pkt_cls.h>
#include <veska/pkt_ematch.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

// Registered kinds; changed under the routing-netlink lock.
static LIST_HEAD(ematch_ops);

// A hit holds a reference on the kind's module until tcf_em_tree_destroy, or the replay path in
// tcf_em_validate, drops it.
static const tcf_ematch_ops *tcf_em_lookup(u16 kind) {
  tcf_ematch_ops *e;
  list_for_each_entry (e, &ematch_ops, link)
    if (kind == e->kind) return try_module_get(e->owner) ? e : nullptr;
  return nullptr;
}

int tcf_em_register(tcf_ematch_ops *ops) {
  // Evaluation calls match without testing it, so a kind lacking one is refused here.
  if (!ops->match) return -EINVAL;
  tcf_ematch_ops *e;
  list_for_each_entry (e, &ematch_ops, link)
    if (ops->kind == e->kind) return -EEXIST;
  list_add_tail(&ops->link, &ematch_ops);
  return 0;
}

void tcf_em_unregister(tcf_ematch_ops *ops) { list_del(&ops->link); }

// A missing ops is the sole mark of a container, so evaluation must only see trees whose other
// members all have their kind resolved.
static bool tcf_em_is_container(const tcf_ematch *em) { return !em->ops; }
static bool tcf_em_is_simple(const tcf_ematch *em) { return em->flags & TCF_EM_SIMPLE; }
static bool tcf_em_is_inverted(const tcf_ematch *em) { return em->flags & TCF_EM_INVERT; }
static bool tcf_em_last_match(const tcf_ematch *em) { return (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_END; }
// Tells whether the current sequence is decided: at its last member, at a 0 joined by AND, or at a
// nonzero result joined by OR. A result of 1 followed by AND still needs the next member.
static bool tcf_em_early_end(const tcf_ematch *em, int result) {
  if (tcf_em_last_match(em)) return true;
  if (result == 0 && (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_AND) return true;
  if (result != 0 && (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_OR) return true;
  return false;
}

// Fills one zeroed match from its attribute. The caller has checked that the header fits, so
// data_len cannot be negative. On error the caller destroys the whole tree, which also drops any
// module reference taken here.
static int tcf_em_validate(tcf_proto *tp, tcf_ematch_tree_hdr *tree_hdr, tcf_ematch *em, netlink_attr *nla, int idx) {
  auto *em_hdr = (tcf_ematch_hdr *)nla_data(nla);
  int data_len = nla_len(nla) - (int)sizeof(*em_hdr);
  void *data = (u8 *)em_hdr + sizeof(*em_hdr);
  net_namespace *net = &init_net;
  (void)tp;

  // The two relation bits encode end, AND or OR; both set together is no relation.
  if ((em_hdr->flags & TCF_EM_REL_MASK) == TCF_EM_REL_MASK) return -EINVAL;
  if (em_hdr->kind == TCF_EM_CONTAINER) {
    // Containers may only point forward: no loops, no self jumps.
    if (data_len < (int)sizeof(u32)) return -EINVAL;
    u32 ref;
    memcpy(&ref, data, sizeof(ref));
    // With three matches, the container at index 0 may refer to 1 or 2, and the one at index 2 to
    // nothing. Evaluation relies on this to terminate.
    if (ref >= tree_hdr->nmatches || ref <= (u32)idx) return -EINVAL;
    em->data = ref;
  } else {
    em->ops = tcf_em_lookup(em_hdr->kind);
    if (!em->ops) {
      int err = -ENOENT;
      char modname[32];
      snprintf(modname, sizeof(modname), "ematch-kind-%u", em_hdr->kind);
      // The module loader may sleep; the lock's deferred work stays for
      // whoever holds it next.
      rtnl_mutex_release();
      tcf_request_module(modname);
      rtnl_lock();
      em->ops = tcf_em_lookup(em_hdr->kind);
      if (em->ops) {
        // Loaded with the lock dropped: the caller replays.
        module_put(em->ops->owner);
        em->ops = nullptr;
        err = -EAGAIN;
      }
      return err;
    }
    if (em->ops->datalen && data_len < em->ops->datalen) return -EINVAL;
    // A kind with its own change does the storing itself; the branches below are the default for
    // the others.
    if (em->ops->change) {
      int err = em->ops->change(net, data, data_len, em);
      if (err < 0) return err;
    } else if (data_len > 0) {
      // A simple match keeps its 32-bit value in the data field itself, while other payloads are
      // copied and data holds the pointer. The flag must stay true to that choice, because destroy
      // and dump use it to tell value from pointer.
      if (em_hdr->flags & TCF_EM_SIMPLE) {
        if (data_len < (int)sizeof(u32)) return -EINVAL;
        u32 v;
        memcpy(&v, data, sizeof(v));
        em->data = v;
      } else {
        void *v = kmemdup(data, (size_t)data_len, GFP_KERNEL);
        if (!v) return -ENOBUFS;
        em->data = (unsigned long)v;
      }
    }
  }
  em->matchid = em_hdr->matchid;
  em->flags = em_hdr->flags;
  em->datalen = (unsigned)data_len;
  em->net = net;
  return 0;
}

static const netlink_attr_policy em_policy[TCA_EMATCH_TREE_MAX + 1] = {
    {},
    {NLA_UNSPEC, sizeof(tcf_ematch_tree_hdr)},
    {NLA_NESTED, 0},
};

// A missing attribute is valid and gives an empty tree. On any error, -EAGAIN included, the tree
// is freed and left empty, so a replay can build it afresh.
int tcf_em_tree_validate(tcf_proto *tp, netlink_attr *nla, tcf_ematch_tree *tree) {
  memset(tree, 0, sizeof(*tree));
  if (!nla) return 0;
  netlink_attr *tb[TCA_EMATCH_TREE_MAX + 1];
  int err = nla_parse(tb, TCA_EMATCH_TREE_MAX, (netlink_attr *)nla_data(nla), nla_len(nla), em_policy);
  if (err < 0) return err;
  netlink_attr *rt_hdr = tb[TCA_EMATCH_TREE_HDR];
  netlink_attr *rt_list = tb[TCA_EMATCH_TREE_LIST];
  if (!rt_hdr || !rt_list) return -EINVAL;
  memcpy(&tree->hdr, nla_data(rt_hdr), sizeof(tree->hdr));
  auto *tree_hdr = &tree->hdr;

  auto *rt_match = (netlink_attr *)nla_data(rt_list);
  int list_len = nla_len(rt_list);
  int idx = 0;
  // Zeroed memory lets a failed build be destroyed halfway, since members not reached have no ops.
  // An announced count of 0 still allocates a byte, because a null pointer here means failure.
  tree->matches = (tcf_ematch *)kzalloc(tree_hdr->nmatches ? sizeof(tcf_ematch) * tree_hdr->nmatches : 1, GFP_KERNEL);
  if (!tree->matches) return -EINVAL;

  // Members come numbered 1, 2, ... in order, each at least a header long.
  while (nla_ok(rt_match, list_len)) {
    err = -EINVAL;
    if (rt_match->nla_type != (u16)(idx + 1)) goto errout_abort;
    // Checked before the slot is touched, so surplus members cannot write past the array.
    if (idx >= tree_hdr->nmatches) goto errout_abort;
    if (nla_len(rt_match) < (int)sizeof(tcf_ematch_hdr)) goto errout_abort;
    err = tcf_em_validate(tp, tree_hdr, &tree->matches[idx], rt_match, idx);
    if (err < 0) goto errout_abort;
    rt_match = nla_next(rt_match, &list_len);
    idx++;
  }
  // Fewer members than announced would leave empty matches behind.
  if (idx != tree_hdr->nmatches) {
    err = -EINVAL;
    goto errout_abort;
  }
  return 0;
errout_abort:
  tcf_em_tree_destroy(tree);
  return err;
}

void tcf_em_tree_destroy(tcf_ematch_tree *tree) {
  // Matches are reset to null at the end, which makes a second call harmless.
  if (!tree->matches) return;
  for (int i = 0; i < tree->hdr.nmatches; i++) {
    tcf_ematch *em = &tree->matches[i];
    // Containers own nothing: their data is an index, not memory.
    if (!em->ops) continue;
    if (em->ops->destroy) em->ops->destroy(em);
    else if (!tcf_em_is_simple(em)) kfree((void *)em->data);
    module_put(em->ops->owner);
  }
  tree->hdr.nmatches = 0;
  kfree(tree->matches);
  tree->matches = nullptr;
}

// Writes the tree in the form tcf_em_tree_validate reads, with members numbered from 1. A -1
// leaves the partial nest in the buffer, so it has to be trimmed off further up.
int tcf_em_tree_dump(skbuff *skb, tcf_ematch_tree *tree, int tlv) {
  netlink_attr *top_start = nla_nest_start(skb, tlv);
  if (!top_start) return -1;
  if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr)) return -1;
  netlink_attr *list_start = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
  if (!list_start) return -1;
  u8 *tail = skb->tail;
  for (int i = 0; i < tree->hdr.nmatches; i++) {
    auto *match_start = (netlink_attr *)tail;
    tcf_ematch *em = &tree->matches[i];
    tcf_ematch_hdr em_hdr = {em->matchid, (u16)(em->ops ? em->ops->kind : TCF_EM_CONTAINER), em->flags, 0};
    if (nla_put(skb, i + 1, sizeof(em_hdr), &em_hdr)) return -1;
    if (em->ops && em->ops->dump) {
      if (em->ops->dump(skb, em) < 0) return -1;
    } else if (tcf_em_is_container(em) || tcf_em_is_simple(em)) {
      u32 u = (u32)em->data;
      if (nla_put_nohdr(skb, sizeof(u), &u)) return -1;
    } else if (em->datalen > 0) {
      if (nla_put_nohdr(skb, (int)em->datalen, (void *)em->data)) return -1;
    }
    tail = skb->tail;
    // The payload was appended without a header of its own, so the member's length is corrected
    // here to cover it.
    match_start->nla_len = (u16)(tail - (u8 *)match_start);
  }
  nla_nest_end(skb, list_start);
  nla_nest_end(skb, top_start);
  return 0;
}

static int tcf_em_match(skbuff *skb, tcf_ematch *em, tcf_pkt_info *info) {
  int r = em->ops->match(skb, em, info);
  return tcf_em_is_inverted(em) ? !r : r;
}

// Returns nonzero for a match, 0 for none and -1 when containers nest too deeply. Take A AND (B OR
// C), stored as A, container to 2, B, C. If A is 0 the walk ends at once with 0. If A and B are 1,
// index 1 is pushed, B settles the OR, the container is popped as the last member, and 1 is
// returned.
int __tcf_em_tree_match(skbuff *skb, tcf_ematch_tree *tree, tcf_pkt_info *info) {
  int stackp = 0, match_idx = 0, res = 0;
  int stack[CONFIG_NET_EMATCH_STACK];
proceed:
  while (match_idx < tree->hdr.nmatches) {
    tcf_ematch *cur_match = &tree->matches[match_idx];
    if (tcf_em_is_container(cur_match)) {
      // The depth is checked here because validation limits only the direction of references, not
      // how deeply they nest.
      if (stackp >= CONFIG_NET_EMATCH_STACK) goto stack_overflow;
      stack[stackp++] = match_idx;
      match_idx = (int)cur_match->data;
      goto proceed;
    }
    res = tcf_em_match(skb, cur_match, info);
    if (tcf_em_early_end(cur_match, res)) break;
    match_idx++;
  }
  while (stackp > 0) {
    match_idx = stack[--stackp];
    tcf_ematch *cur_match = &tree->matches[match_idx];
    // The group's result now stands for the container, so its own inversion and relation apply. If
    // that settles the outer sequence too, the loop pops the next container; otherwise evaluation
    // resumes right after this one.
    if (tcf_em_is_inverted(cur_match)) res = !res;
    if (tcf_em_early_end(cur_match, res)) continue;
    match_idx++;
    goto proceed;
  }
  return res;
stack_overflow:
  if (net_ratelimit()) printk(KERN_WARNING "tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
  return -1;
}
