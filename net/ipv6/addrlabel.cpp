// Source address selection over the host's addresses, and the address-label
// policy table it compares labels from (with its routing-netlink messages).
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "addrconf_internal.h"

namespace {

// A policy row: addresses under prefix/prefixlen get label. The bits of prefix past prefixlen are
// zero, so equal rows compare equal as whole addresses. In ifindex and addrtype, 0 accepts any
// device or type. refcnt starts at 1 for the table itself.
struct ipv6_label_entry {
  in6_addr prefix;
  int prefixlen;
  int ifindex;
  int addrtype;
  u32 label;
  hlist_node list;
  int refcnt;
  deferred_callback rcu;
};

// Sorted by falling prefixlen and, within one length, with device-bound rows ahead of those for
// any device. Lookups stop at the first match and so depend on this order.
hlist_head label_list;
// Goes up on insertion and replacement but not on deletion, unlike label_gen. Replies to get and
// dump requests carry it as ifal_seq.
u32 label_seq;
// Counts every change of the table, deletions too; starts above 0 so that
// a fresh address record's cached label is never taken as valid.
u32 label_gen = 1;

struct label_init_row {
  in6_addr prefix;
  int len;
  u32 label;
};
// Bytes not given are zero, so a prefix is written only as far as its last nonzero byte.
#define A6(...) {{{__VA_ARGS__}}}
// The order of rows here doesn't matter, since ipv6_label_insert sorts them: the row of length 0
// is inserted first yet ends up last in the list.
const label_init_row label_init_table[] = {
    {A6(0), 0, 1},
    {A6(0xfc), 7, 5},
    {A6(0xfe, 0xc0), 10, 11},
    {A6(0x20, 0x02), 16, 2},
    {A6(0x3f, 0xfe), 16, 12},
    {A6(0x20, 0x01), 32, 6},
    {A6(0x20, 0x01, 0x00, 0x10), 28, 7},
    {A6(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff), 96, 4},
    {A6(0), 96, 3},
    {A6(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1), 128, 0},
};
#undef A6

// Call after the list has been changed. The release store pairs with the acquire load in rule 5,
// so whoever sees the new number also sees the new list. On wraparound 0xFFFFFFFF is followed by
// 1, because 0 marks a label that was never cached.
void label_changed() { __atomic_store_n(&label_gen, label_gen + 1 ? label_gen + 1 : 1, __ATOMIC_RELEASE); }

// Drops one reference. The last one frees the entry through call_rcu, because lockless walkers may
// still be standing on it after it was unlinked.
void label_put(ipv6_label_entry *p) {
  if (__atomic_sub_fetch(&p->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
    call_rcu(&p->rcu, [](deferred_callback *h) { kfree(container_of(h, ipv6_label_entry, rcu)); });
}

// Word-wise prefix test; most entries differ in the first word, so the
// lookup per candidate source stays a few instructions per entry.
inline bool prefix_match_fast(const in6_addr *a, const in6_addr *p, int plen) {
  int i = 0;
  // Whole words are tested only for equality, so they need no byte swapping.
  for (; plen >= 32; plen -= 32, i++) {
    if (a->s6_addr32[i].raw != p->s6_addr32[i].raw) return false;
  }
  // Needed for lengths that are multiples of 32: a shift by 32 below would be undefined, and for
  // 128 the index would already be past the last word. Length 0 matches everything.
  if (!plen) return true;
  // In CPU order the leading address bits are the high bits, so the shift drops those outside the
  // prefix. With plen 28, second halves 0x0010 and 0x001f differ by 0xf, which shifted by 4 gives
  // 0, a match; 0x0010 and 0x0020 differ by 0x30, which gives 3, no match.
  u32 x = be32_to_cpu(a->s6_addr32[i]) ^ be32_to_cpu(p->s6_addr32[i]);
  return (x >> (32 - plen)) == 0;
}

// addrtype must already be reduced to the mapped, v4-compatible and loopback bits, since it is
// compared for equality and a leftover scope bit would make typed rows fail.
inline bool label_match(const ipv6_label_entry *p, const in6_addr *addr, int addrtype, int ifindex) {
  if (p->ifindex && p->ifindex != ifindex) return false;
  if (p->addrtype && p->addrtype != addrtype) return false;
  return prefix_match_fast(addr, &p->prefix, p->prefixlen);
}

}  // namespace

// Relies on the list order to return the most specific row. Call it inside an RCU read section;
// the pointer is good only until that section ends, unless a reference is taken. Returns null if
// no row matches.
ipv6_label_entry *ipv6_label_match_first(const in6_addr *addr, int type, int ifindex) {
  ipv6_label_entry *p;
  hlist_for_each_entry_rcu(p, &label_list, list) {
    if (label_match(p, addr, type, ifindex)) return p;
  }
  return nullptr;
}

// Copies the label out while the read guard is held, so callers never touch the entry. 0xFFFFFFFF
// means that no row matched; netlink requests with that label are refused, which keeps the value
// unambiguous.
u32 ipv6_label_lookup(net_namespace *, const in6_addr *addr, int type, int ifindex) {
  type &= IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK;
  rcu_read_guard g;
  ipv6_label_entry *p = ipv6_label_match_first(addr, type, ifindex);
  return p ? p->label : 0xFFFFFFFFu;
}

// Returns an unlinked entry or an ERR_PTR, never null. Until ipv6_label_insert succeeds the caller
// owns it and may kfree it directly, as no reader can have seen it.
ipv6_label_entry *ipv6_label_alloc(const in6_addr *prefix, int prefixlen, int ifindex, u32 label) {
  int addrtype = (int)(__ipv6_addr_type(prefix) & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK));
  // The type filter is kept only where the prefix covers just that type. A mapped prefix cut to
  // /90 also covers addresses that aren't mapped, and a filter would wrongly reject them, so it
  // becomes 0. A mapped prefix longer than 96 is refused.
  switch (addrtype) {
    case IPV6_ADDR_MAPPED:
      if (prefixlen > 96) return (ipv6_label_entry *)ERR_PTR(-EINVAL);
      if (prefixlen < 96) addrtype = 0;
      break;
    case IPV6_ADDR_COMPATv4:
      if (prefixlen != 96) addrtype = 0;
      break;
    case IPV6_ADDR_LOOPBACK:
      if (prefixlen != 128) addrtype = 0;
      break;
    default:
      break;
  }
  auto *p = (ipv6_label_entry *)kzalloc(sizeof(ipv6_label_entry), GFP_KERNEL);
  if (!p) return (ipv6_label_entry *)ERR_PTR(-ENOMEM);
  ipv6_addr_prefix(&p->prefix, prefix, (unsigned)prefixlen);
  p->prefixlen = prefixlen;
  p->ifindex = ifindex;
  p->addrtype = addrtype;
  p->label = label;
  p->refcnt = 1;
  return p;
}

// Places newp by the list order and takes over the caller's reference on success. On -EEXIST the
// list is untouched and the caller still owns newp.
int ipv6_label_insert(ipv6_label_entry *newp, bool replace) {
  bh_guard g;
  if (hlist_empty(&label_list)) {
    hlist_add_head_rcu(&newp->list, &label_list);
    label_seq++;
    label_changed();
    return 0;
  }
  ipv6_label_entry *p, *last = nullptr;
  hlist_node *n;
  hlist_for_each_entry_safe(p, n, &label_list, list) {
    // The label and addrtype aren't part of a row's identity, so a request with the same prefix,
    // length and device but another label is a replacement, not a second row.
    if (p->prefixlen == newp->prefixlen && p->ifindex == newp->ifindex && ipv6_addr_equal(&p->prefix, &newp->prefix)) {
      if (!replace) return -EEXIST;
      // The new row goes in right at the old one's position, so the sort order holds without a
      // further search.
      hlist_add_before(&newp->list, &p->list);
      hlist_del_rcu(&p->list);
      label_put(p);
      label_seq++;
      label_changed();
      return 0;
    }
    // The first row that must come after newp. With rows /96 on device 3, /96 on any device and
    // /32, a new /96 on device 5 goes before the second, and a /64 before the /32.
    if ((p->prefixlen == newp->prefixlen && !p->ifindex) || p->prefixlen < newp->prefixlen) {
      hlist_add_before(&newp->list, &p->list);
      label_seq++;
      label_changed();
      return 0;
    }
    last = p;
  }
  // No row has to follow newp, so it goes to the end. The list wasn't empty, so last is set by
  // now.
  hlist_add_behind(&newp->list, &last->list);
  label_seq++;
  label_changed();
  return 0;
}

// A failed row doesn't stop the loop, so the remaining defaults are still loaded. The first error
// is returned, except that a later -ENOMEM from the allocation takes its place.
int ipv6_label_namespace_init(net_namespace *) {
  int err = 0;
  for (const label_init_row &r : label_init_table) {
    ipv6_label_entry *p = ipv6_label_alloc(&r.prefix, r.len, 0, r.label);
    if (IS_ERR(p)) {
      if (!err || PTR_ERR(p) == -ENOMEM) err = (int)PTR_ERR(p);
      continue;
    }
    int e = ipv6_label_insert(p, false);
    if (e) {
      kfree(p);
      if (!err) err = e;
    }
  }
  return err;
}

// The namespace exit: every entry unlinked and freed after a grace period.
void ipv6_label_namespace_exit(net_namespace *) {
  bh_guard g;
  ipv6_label_entry *p;
  hlist_node *n;
  hlist_for_each_entry_safe(p, n, &label_list, list) {
    hlist_del_rcu(&p->list);
    label_put(p);
  }
  // One change of the generation after the loop is enough to make cached labels stale.
  label_changed();
}

namespace {
pernet_ops ipv6_label_ops = {.list = {}, .init = ipv6_label_namespace_init, .exit = ipv6_label_namespace_exit,
                             .exit_batch = nullptr, .id = nullptr, .size = 0};
}  // namespace

int ipv6_label_init() { return register_pernet_subsys(&ipv6_label_ops); }
void ipv6_label_cleanup() { unregister_pernet_subsys(&ipv6_label_ops); }

// ---------------------------------------------------------------------------
// Label messages.

namespace {

// Fixed header of a label message, followed by the attributes. Its layout is shared with user
// space, hence the size check below.
struct ifaddrlblmsg {
  u8 ifal_family;
  u8 __ifal_reserved;
  u8 ifal_prefixlen;
  u8 ifal_flags;
  u32 ifal_index;
  u32 ifal_seq;
};
static_assert(sizeof(ifaddrlblmsg) == 12);
constexpr int IFAL_ADDRESS = 1, IFAL_LABEL = 2;
constexpr netlink_attr_policy ifal_policy[3] = {
    [0] = {},
    [IFAL_ADDRESS] = {.type = NLA_UNSPEC, .len = 16},
    [IFAL_LABEL] = {.type = NLA_UNSPEC, .len = 4},
};
constexpr int RTM_NEWADDRLABEL = 72, RTM_DELADDRLABEL = 73, RTM_GETADDRLABEL = 74;

// Appends one complete message or nothing: when an attribute doesn't fit, the started message is
// cancelled, so a dump buffer never ends in a partial row. Returns -EMSGSIZE then.
int ipv6_label_fill(skbuff *skb, const ipv6_label_entry *p, u32 seq, u32 portid, u32 lseq, int event,
                    unsigned flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrlblmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  *(ifaddrlblmsg *)nlmsg_data(nlh) = ifaddrlblmsg{.ifal_family = AF_INET6, .__ifal_reserved = 0,
                                                  .ifal_prefixlen = (u8)p->prefixlen, .ifal_flags = 0,
                                                  .ifal_index = (u32)p->ifindex, .ifal_seq = lseq};
  if (nla_put(skb, IFAL_ADDRESS, 16, &p->prefix) || nla_put_u32(skb, IFAL_LABEL, p->label)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Serves both the add and the delete message. Both must carry an address and a label, although
// deletion doesn't compare the label.
int ipv6_label_netlink_newdel(skbuff *, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifaddrlblmsg))) return -EINVAL;
  netlink_attr *tb[3];
  int err = nlmsg_parse(nlh, sizeof(ifaddrlblmsg), tb, 2, ifal_policy);
  if (err < 0) return err;
  auto *m = (ifaddrlblmsg *)nlmsg_data(nlh);
  if (m->ifal_family != AF_INET6 || m->ifal_prefixlen > 128 || !tb[IFAL_ADDRESS] || !tb[IFAL_LABEL]) return -EINVAL;
  u32 label = nla_get_u32(tb[IFAL_LABEL]);
  if (label == 0xFFFFFFFFu) return -EINVAL;
  const in6_addr *pfx = (const in6_addr *)nla_data(tb[IFAL_ADDRESS]);
  switch (nlh->nlmsg_type) {
    case RTM_NEWADDRLABEL: {
      // Only adding requires the device to exist; a row whose device has gone can still be deleted
      // by its index.
      if (m->ifal_index && !__dev_get_by_index(net, (int)m->ifal_index)) return -EINVAL;
      ipv6_label_entry *p = ipv6_label_alloc(pfx, m->ifal_prefixlen, (int)m->ifal_index, label);
      if (IS_ERR(p)) return (int)PTR_ERR(p);
      err = ipv6_label_insert(p, nlh->nlmsg_flags & NLM_F_REPLACE);
      if (err) kfree(p);
      return err;
    }
    case RTM_DELADDRLABEL: {
      in6_addr prefix;
      // Stored prefixes have their host bits cleared, so the request's must be cleared too:
      // 2001:db8::5/32 then finds the row 2001:db8::/32.
      ipv6_addr_prefix(&prefix, pfx, m->ifal_prefixlen);
      bh_guard g;
      ipv6_label_entry *p;
      hlist_node *n;
      hlist_for_each_entry_safe(p, n, &label_list, list) {
        if (p->prefixlen == m->ifal_prefixlen && p->ifindex == (int)m->ifal_index &&
            ipv6_addr_equal(&p->prefix, &prefix)) {
          hlist_del_rcu(&p->list);
          label_put(p);
          label_changed();
          return 0;
        }
      }
      return -ESRCH;
    }
    default:
      return -EOPNOTSUPP;
  }
}

// Answers which row applies to one full address, hence the required length of 128. The reply
// carries the matching row's own prefix and length, not the address asked for.
int ipv6_label_netlink_get(skbuff *in_skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifaddrlblmsg))) return -EINVAL;
  netlink_attr *tb[3];
  int err = nlmsg_parse(nlh, sizeof(ifaddrlblmsg), tb, 2, ifal_policy);
  if (err < 0) return err;
  auto *m = (ifaddrlblmsg *)nlmsg_data(nlh);
  if (m->ifal_family != AF_INET6 || m->ifal_prefixlen != 128) return -EINVAL;
  if (m->ifal_index && !__dev_get_by_index(net, (int)m->ifal_index)) return -EINVAL;
  if (!tb[IFAL_ADDRESS]) return -EINVAL;
  const in6_addr *addr = (const in6_addr *)nla_data(tb[IFAL_ADDRESS]);
  ipv6_label_entry *p;
  {
    rcu_read_guard g;
    p = ipv6_label_match_first(addr, (int)(__ipv6_addr_type(addr) & 0x1090), (int)m->ifal_index);
    if (p && !__atomic_add_fetch(&p->refcnt, 0, __ATOMIC_RELAXED)) p = nullptr;
    if (p) __atomic_add_fetch(&p->refcnt, 1, __ATOMIC_RELAXED);
  }
  if (!p) return -ESRCH;
  // GFP_KERNEL may sleep, which isn't allowed in an RCU read section, so the buffer is allocated
  // after that section has ended.
  skbuff *skb = nlmsg_new(56 - NLMSG_HDRLEN, GFP_KERNEL);
  if (!skb) {
    label_put(p);
    return -ENOBUFS;
  }
  u32 portid = NETLINK_CB(in_skb).portid;
  err = ipv6_label_fill(skb, p, nlh->nlmsg_seq, portid, label_seq, RTM_NEWADDRLABEL, 0);
  // Dropped before err is looked at, so success and failure both give the reference back.
  label_put(p);
  if (err < 0) {
    __WARN_REPORT_NULL_AT("net/ipv6/addrlabel", 576);
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, portid);
}

// Resumable: args[0] holds the index of the first row not yet sent. If rows 0 to 9 fit and row 10
// doesn't, idx stays 10 and the next call skips ten rows. Once all rows are sent, a further call
// adds nothing and returns the empty buffer's length, which ends the dump.
int ipv6_label_netlink_dump(skbuff *skb, netlink_dump_state *cb) {
  long idx = 0, s_idx = cb->args[0];
  rcu_read_guard g;
  ipv6_label_entry *p;
  hlist_for_each_entry_rcu(p, &label_list, list) {
    if (idx >= s_idx && ipv6_label_fill(skb, p, cb->nlh->nlmsg_seq, NETLINK_CB(cb->skb).portid, label_seq,
                                        RTM_NEWADDRLABEL, NLM_F_MULTI) < 0)
      break;
    idx++;
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

}  // namespace

namespace {
const addrconf_rtnl_handler label_handlers[] = {
    {RTM_NEWADDRLABEL, ipv6_label_netlink_newdel, nullptr},
    {RTM_DELADDRLABEL, ipv6_label_netlink_newdel, nullptr},
    {RTM_GETADDRLABEL, ipv6_label_netlink_get, ipv6_label_netlink_dump},
};
constexpr unsigned LABEL_HANDLERS = sizeof(label_handlers) / sizeof(label_handlers[0]);
}  // namespace

int ipv6_label_netlink_register() { return addrconf_rtnl_handlers_register(label_handlers, LABEL_HANDLERS); }
void ipv6_label_netlink_unregister() { addrconf_rtnl_handlers_unregister(label_handlers, LABEL_HANDLERS); }

// ---------------------------------------------------------------------------
// Source selection.

namespace {

// The destination's side of the comparison, worked out once per selection. An ifindex of 0 means
// that no outgoing device was given.
struct saddr_target {
  const in6_addr *addr;
  int ifindex;
  int scope;
  u32 label;
  unsigned prefs;
};

// One slot of the contest between addresses. ifa is counted only while the slot is the best one; a
// candidate's pointer is just borrowed during the scan.
struct saddr_score {
  int rule;
  u32 addr_type;
  inet6_address *ifa;
  u32 scorebits;
  int scopedist;
  int matchlen;
  u32 key;  // the results of the nine rules as one number
};

const in6_addr teredo_like = {{{0x20, 0x01, 0x00, 0x10}}};

// Rule i for a slot: its value, which also sets bit i of the slot's result
// bits (rules 2 and 8 keep theirs as the scope distance and match length).
[[gnu::always_inline]] inline int saddr_rule_eval(net_namespace *net, saddr_score *score, const saddr_target *dst,
                                                   int i) {
  int ret = 0;
  inet6_address *ifa = score->ifa;
  switch (i) {
    case 0:
      ret = !!ifa;
      break;
    case 1:
      ret = ipv6_addr_equal(&ifa->addr, dst->addr);
      break;
    case 2: {
      int s = __ipv6_addr_src_scope(score->addr_type);
      // Favours the smallest scope that still reaches the destination. For destination scope 14, a
      // source of scope 14 gives -14 and one of scope 2 gives -126, so 14 wins. For destination
      // scope 2 they give -14 and -2, so 2 wins.
      ret = s >= dst->scope ? -s : s - 128;
      score->scopedist = ret;
      break;
    }
    case 3:
      ret = (score->addr_type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK)) ||
            !(ifa->flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC));
      break;
    case 4:
      ret = !dst->ifindex || dst->ifindex == ifa->idev->dev->ifindex;
      break;
    case 5: {
      // An address's label changes only with the table: keep it.
      u32 gen = __atomic_load_n(&label_gen, __ATOMIC_ACQUIRE);
      if (ifa->label_gen != gen) {
        ifa->label_cache = ipv6_label_lookup(net, &ifa->addr, (int)score->addr_type, ifa->idev->dev->ifindex);
        ifa->label_gen = gen;
      }
      ret = ifa->label_cache == dst->label;
      break;
    }
    case 6: {
      // A preference in the request overrides the device's use_tempaddr. The result is 1 when the
      // address is of the wanted kind: temporary with p set, or not temporary with p zero.
      int p = (dst->prefs & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC)) ? (int)(dst->prefs & IPV6_PREFER_SRC_TMP)
                                                                         : ifa->idev->cnf.use_tempaddr >= 2;
      ret = (!(ifa->flags & IFA_F_TEMPORARY)) ^ (p != 0);
      break;
    }
    case 7:
      ret = prefix_match_fast(&ifa->addr, &teredo_like, 28) == prefix_match_fast(dst->addr, &teredo_like, 28);
      break;
    case 8: {
      ret = ipv6_addr_diff(&ifa->addr, dst->addr);
      // Bits beyond the address's own prefix don't count: 70 common bits on a /64 address score
      // 64.
      if (ret > (int)ifa->prefix_len) ret = (int)ifa->prefix_len;
      score->matchlen = ret;
      break;
    }
    default:
      break;
  }
  if (ret) score->scorebits |= 1u << i;
  score->rule = i;
  return ret;
}

// The nine rules compared one after the other, the first difference
// deciding, are one comparison of a number holding their results from the
// most significant bit down: rule 0 (1 bit), 1 (1), 2 (the scope
// distance, -128..0, as 0..128 in 8 bits), 3 to 7 (1 each), 8 (the match
// length, 8 bits). An empty slot's number is 0, below any candidate's.
inline u32 saddr_score_key(net_namespace *net, saddr_score *score, const saddr_target *dst) {
  score->scorebits = 0;
  u32 k = (u32)saddr_rule_eval(net, score, dst, 0);
  k = k << 1 | (u32)saddr_rule_eval(net, score, dst, 1);
  k = k << 8 | (u32)(saddr_rule_eval(net, score, dst, 2) + 128);
  k = k << 1 | (u32)saddr_rule_eval(net, score, dst, 3);
  k = k << 1 | (u32)saddr_rule_eval(net, score, dst, 4);
  k = k << 1 | (u32)saddr_rule_eval(net, score, dst, 5);
  k = k << 1 | (u32)saddr_rule_eval(net, score, dst, 6);
  k = k << 1 | (u32)saddr_rule_eval(net, score, dst, 7);
  return k << 8 | (u32)saddr_rule_eval(net, score, dst, 8);
}

// Can be called for several devices in turn, with best and cand carrying the result along. Each
// address is scored in the cand slot, and a winner swaps the two pointers, so the loser's slot is
// reused.
void saddr_scan_device(net_namespace *net, const saddr_target *dst, inet6_device *idev, saddr_score **best,
                       saddr_score **cand) {
  bh_guard g;
  inet6_address *ifa;
  list_for_each_entry (ifa, &idev->addr_list, if_list) {
    // Optimistic addresses may compete while still tentative; rule 3 then ranks them below
    // preferred ones.
    if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC)) continue;
    saddr_score *score = *cand;
    score->addr_type = __ipv6_addr_type(&ifa->addr);
    if (score->addr_type == IPV6_ADDR_ANY || (score->addr_type & IPV6_ADDR_MULTICAST)) continue;
    score->rule = -1;
    score->ifa = ifa;
    score->key = saddr_score_key(net, score, dst);
    // All rules equal: the earlier address stays the best.
    if (score->key <= (*best)->key) continue;
    // Exactly one reference is held, on the current best, so it stays valid after this device's
    // scan is over.
    if ((*best)->ifa) in6_ifa_put((*best)->ifa);
    in6_ifa_hold(ifa);
    *cand = *best;
    *best = score;
  }
}

}  // namespace

// Writes saddr only on success and returns -EADDRNOTAVAIL if no address qualifies. A null dst_dev
// means that addresses on all devices compete.
int ipv6_dev_get_saddr(net_namespace *net, const net_device *dst_dev, const in6_addr *daddr, unsigned prefs,
                       in6_addr *saddr) {
  saddr_score scores[2];
  saddr_score *best = &scores[0], *cand = &scores[1];
  u32 dst_type = __ipv6_addr_type(daddr);
  saddr_target dst{.addr = daddr,
                   .ifindex = dst_dev ? dst_dev->ifindex : 0,
                   .scope = __ipv6_addr_src_scope(dst_type),
                   .label = ipv6_label_lookup(net, daddr, (int)dst_type, dst_dev ? dst_dev->ifindex : 0),
                   .prefs = prefs};
  // Key 0 lets the first usable address win, as rule 0 makes any real candidate's key nonzero.
  best->rule = -1;
  best->ifa = nullptr;
  best->scorebits = 0;
  best->key = 0;
  rcu_read_guard g;
  if (dst_dev) {
    inet6_device *idev = __in6_dev_get(dst_dev);
    // Here only the outgoing device's addresses may be used, so the search ends even if it has
    // none, rather than falling back to other devices.
    if ((dst_type & IPV6_ADDR_MULTICAST) || dst.scope <= (int)IPV6_ADDR_SCOPE_LINKLOCAL ||
        (idev && idev->cnf.use_oif_addrs_only)) {
      if (idev) saddr_scan_device(net, &dst, idev, &best, &cand);
      goto out;
    }
  }
  {
    net_device *dev;
    for_each_netdev(net, dev) {
      inet6_device *idev = __in6_dev_get(dev);
      if (idev) saddr_scan_device(net, &dst, idev, &best, &cand);
    }
  }
out:
  if (!best->ifa) return -EADDRNOTAVAIL;
  *saddr = best->ifa->addr;
  // The address has been copied out, so the reference taken in the scan can go.
  in6_ifa_put(best->ifa);
  return 0;
}
