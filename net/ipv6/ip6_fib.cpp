// The IPv6 routing tables: one binary radix tree per table, keyed bit by
// bit on the destination prefix, whose nodes may carry a second tree keyed
// on the source prefix. Insertion splits at most one node, removal repairs
// the tree upward, walkers survive changes between resumptions, and every
// change stamps a serial number on the nodes it passes so cached routes
// fail their next check.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "ip6_route_internal.h"

// Walkers that may be suspended between calls, so removals can move them.
constinit list_head fib6_walkers = LIST_HEAD_INIT(fib6_walkers);

namespace {

kmem_cache *fib6_node_kmem;

fib6_node *node_alloc() { return (fib6_node *)kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC); }
void node_free(fib6_node *fn) { kmem_cache_free(fib6_node_kmem, fn); }

// Bit `bit` of the address. A node of bit 128 has no children, so what
// its bit reads as does not matter as long as the read stays in the address.
bool addr_bit_set(const in6_addr *a, unsigned bit) {
  return (be32_to_cpu(a->s6_addr32[(bit >> 5) & 3]) >> (31 - (bit & 31))) & 1;
}

// The first bit where the two differ; 128 when equal.
unsigned addr_diff(const in6_addr *a, const in6_addr *b) {
  for (unsigned i = 0; i < 4; i++) {
    u32 x = be32_to_cpu(a->s6_addr32[i]) ^ be32_to_cpu(b->s6_addr32[i]);
    if (x) return i * 32 + (unsigned)__builtin_clz(x);
  }
  return 128;
}

rt6key *route_key(ip6_dst *rt, size_t offset) { return (rt6key *)((u8 *)rt + offset); }

void walker_link(fib6_tree_walker *w) {
  bh_guard g;
  list_add(&w->lh, &fib6_walkers);
}
void walker_unlink(fib6_tree_walker *w) {
  bh_guard g;
  list_del(&w->lh);
}

void set_expires(ip6_dst *rt, unsigned long expires) {
  rt->dst.expires = expires;
  rt->flags |= RTF_EXPIRES;
}
void clear_expires(ip6_dst *rt) {
  rt->dst.expires = 0;
  rt->flags &= ~RTF_EXPIRES;
}

}  // namespace

int fib6_new_sernum(net_namespace *net) {
  netns_ip6_route *r = ip6_route_net(net);
  int old = r->fib6_sernum, next;
  do {
    next = old < 0x7fffffff ? old + 1 : 1;
  } while (!__atomic_compare_exchange_n(&r->fib6_sernum, &old, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return next;
}

fib6_table *fib6_get_table(net_namespace *net, u32 id) {
  if (id == 0) id = RT_TABLE_MAIN;
  netns_ip6_route *r = ip6_route_net(net);
  if (!r || !r->fib_table_hash) return nullptr;
  // The two tables every lookup tries live at known places.
  if (id == RT_TABLE_MAIN && r->fib6_main_tbl) return r->fib6_main_tbl;
  if (id == RT_TABLE_LOCAL && r->fib6_local_tbl) return r->fib6_local_tbl;
  fib6_table *tb;
  hlist_for_each_entry_rcu(tb, &r->fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)], tb6_hlist) if (tb->tb6_id == id) return tb;
  return nullptr;
}

static fib6_table *fib6_alloc_table(net_namespace *net, u32 id) {
  auto *tb = (fib6_table *)kzalloc(sizeof(fib6_table), GFP_ATOMIC);
  if (!tb) return nullptr;
  tb->tb6_id = id;
  tb->tb6_root.leaf = ip6_route_net(net)->null_entry;
  tb->tb6_root.fn_flags = RTN_ROOT | RTN_TL_ROOT | RTN_RTINFO;
  inet_peer_base_init(&tb->tb6_peers);
  return tb;
}

static void fib6_link_table(net_namespace *net, fib6_table *tb) {
  bh_guard g;
  hlist_add_head_rcu(&tb->tb6_hlist, &ip6_route_net(net)->fib_table_hash[tb->tb6_id & (FIB6_TABLE_HASHSZ - 1)]);
}

fib6_table *fib6_table_get_or_create(net_namespace *net, u32 id) {
  if (id == 0) id = RT_TABLE_MAIN;
  fib6_table *tb = fib6_get_table(net, id);
  if (tb) return tb;
  tb = fib6_alloc_table(net, id);
  if (tb) fib6_link_table(net, tb);
  return tb;
}

// Insertion of one key below `root`: the node whose bit equals the length,
// made when missing. An error pointer when a node cannot be had or the
// request does not allow creating one.
static fib6_node *fib6_add_1(fib6_node *root, const in6_addr *addr, unsigned plen, size_t offset, bool allow_create,
                             bool replace_required, int sernum) {
  fib6_node *fn = root, *pn = nullptr, *in, *ln;
  rt6key *key = nullptr;
  bool dir = false;
  do {
    key = route_key(fn->leaf, offset);
    if (plen < fn->fn_bit || !rt6_prefix_equal(&key->addr, addr, fn->fn_bit)) {
      if (!allow_create) {
        if (replace_required) {
          pr_warn("IPv6: Can't replace route, no match found\n");
          return (fib6_node *)ERR_PTR(-ENOENT);
        }
        pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
      }
      goto insert_above;
    }
    if (plen == fn->fn_bit) {
      if (!(fn->fn_flags & RTN_RTINFO)) {
        ip6_route_release_tree_ref(fn->leaf);
        fn->leaf = nullptr;
      }
      fn->fn_sernum = sernum;
      return fn;
    }
    fn->fn_sernum = sernum;
    dir = addr_bit_set(addr, fn->fn_bit);
    pn = fn;
    fn = dir ? fn->right : fn->left;
  } while (fn);

  if (!allow_create) {
    if (replace_required) {
      pr_warn("IPv6: Can't replace route, no match found\n");
      return (fib6_node *)ERR_PTR(-ENOENT);
    }
    pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
  }
  ln = node_alloc();
  if (!ln) return (fib6_node *)ERR_PTR(-ENOMEM);
  ln->fn_bit = (u16)plen;
  ln->parent = pn;
  ln->fn_sernum = sernum;
  if (dir) pn->right = ln;
  else pn->left = ln;
  return ln;

insert_above:
  pn = fn->parent;
  {
    unsigned bit = addr_diff(addr, &key->addr);
    if (plen > bit) {
      in = node_alloc();
      ln = node_alloc();
      if (!in || !ln) {
        if (in) node_free(in);
        if (ln) node_free(ln);
        return (fib6_node *)ERR_PTR(-ENOMEM);
      }
      in->fn_bit = (u16)bit;
      in->parent = pn;
      in->leaf = fn->leaf;
      ip6_route_hold_tree(in->leaf);
      in->fn_sernum = sernum;
      if (pn->right == fn) pn->right = in;
      else pn->left = in;
      ln->fn_bit = (u16)plen;
      ln->parent = in;
      fn->parent = in;
      ln->fn_sernum = sernum;
      if (addr_bit_set(addr, bit)) {
        in->right = ln;
        in->left = fn;
      } else {
        in->left = ln;
        in->right = fn;
      }
    } else {
      ln = node_alloc();
      if (!ln) return (fib6_node *)ERR_PTR(-ENOMEM);
      ln->fn_bit = (u16)plen;
      ln->parent = pn;
      ln->fn_sernum = sernum;
      if (pn->right == fn) pn->right = ln;
      else pn->left = ln;
      if (addr_bit_set(&key->addr, plen)) ln->right = fn;
      else ln->left = fn;
      fn->parent = ln;
    }
  }
  return ln;
}

static bool rt6_qualify_for_ecmp(const ip6_dst *rt) {
  return (rt->flags & (RTF_GATEWAY | RTF_ADDRCONF | RTF_DYNAMIC)) == RTF_GATEWAY;
}

static int fib6_commit_metrics(ip6_dst *rt, route_metrics_config *mxc) {
  if (!mxc || !mxc->mx) return 0;
  if (rt->dst.flags & DST_HOST) {
    u32 *mp = dst_metrics_write_ptr(&rt->dst);
    if (!mp) return -ENOMEM;
    for (unsigned i = 0; i < RTAX_MAX; i++)
      if (mxc->mx_valid & (1u << i)) mp[i] = mxc->mx[i];
  } else {
    // The route takes the array over; the caller's free finds it gone.
    unsigned long old = rt->dst._metrics;
    if (!(old & DST_METRICS_READ_ONLY)) kfree((void *)(old & ~DST_METRICS_FLAGS));
    rt->dst._metrics = (unsigned long)mxc->mx;
    mxc->mx = nullptr;
  }
  return 0;
}

// A key holder for a node that holds no routes: a route from below.
static ip6_dst *fib6_find_prefix(net_namespace *net, fib6_node *fn) {
  if (fn->fn_flags & RTN_ROOT) return ip6_route_net(net)->null_entry;
  while (fn) {
    if (fn->left) return fn->left->leaf;
    if (fn->right) return fn->right->leaf;
    fn = fn->subtree;
  }
  return nullptr;
}

// Non-route nodes above that borrowed `rt` as key holder get another one.
static void fib6_purge_rt(ip6_dst *rt, fib6_node *fn, net_namespace *net) {
  if (__atomic_load_n(&rt->tree_refs, __ATOMIC_RELAXED) > 1) {
    while (fn) {
      if (!(fn->fn_flags & RTN_RTINFO) && fn->leaf == rt) {
        ip6_dst *nl = fib6_find_prefix(net, fn);
        if (!nl) nl = ip6_route_net(net)->null_entry;
        fn->leaf = nl;
        ip6_route_hold_tree(nl);
        ip6_route_release_tree_ref(rt);
      }
      fn = fn->parent;
    }
    BUG_ON(__atomic_load_n(&rt->tree_refs, __ATOMIC_RELAXED) != 1);
  }
}

// Routes learnt from advertisements are counted as they enter and leave the
// tree (their flags and interface state do not change while they are in
// it): the namespace bounds them on their own, and each device its prefix
// routes and default routers.
static void rt6_learnt_account(netns_ip6_route *r, ip6_dst *rt, int delta) {
  if ((rt->flags & (RTF_ADDRCONF | RTF_CACHE | RTF_PCPU)) != RTF_ADDRCONF) return;
  r->learnt_routes += delta;
  if ((rt->flags & RTF_PREFIX_RT) && rt->idev) rt->idev->ra_prefix_routes = (u16)(rt->idev->ra_prefix_routes + delta);
  if ((rt->flags & RTF_DEFAULT) && rt->idev) rt->idev->ra_default_routers = (u16)(rt->idev->ra_default_routers + delta);
}

static int fib6_add_rt2node(fib6_node *fn, ip6_dst *rt, route_notify_info *info, route_metrics_config *mxc) {
  net_namespace *net = info->nl_net;
  netns_ip6_route *r = ip6_route_net(net);
  ip6_dst **ins = &fn->leaf, **fallback_ins = nullptr, *iter;
  bool replace = info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE);
  bool add = !info->nlh || (info->nlh->nlmsg_flags & NLM_F_CREATE);
  bool found = false;
  bool rt_can_ecmp = rt6_qualify_for_ecmp(rt);
  int err;

  for (iter = fn->leaf; iter; iter = rt6_next(iter)) {
    if (iter->metric == rt->metric) {
      if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_EXCL)) return -EEXIST;
      if (replace) {
        if (rt_can_ecmp == rt6_qualify_for_ecmp(iter)) {
          found = true;
          break;
        }
        if (rt_can_ecmp && !fallback_ins) fallback_ins = ins;
        goto next_iter;
      }
      if (iter->dst.dev == rt->dst.dev && iter->idev == rt->idev && ipv6_addr_equal(&iter->gateway, &rt->gateway)) {
        rt->nsiblings = 0;
        if (!(iter->flags & RTF_EXPIRES)) return -EEXIST;
        if (!(rt->flags & RTF_EXPIRES)) clear_expires(iter);
        else set_expires(iter, rt->dst.expires);
        iter->pmtu = rt->pmtu;
        return -EEXIST;
      }
      if (rt_can_ecmp && rt6_qualify_for_ecmp(iter)) rt->nsiblings++;
    }
    if (iter->metric > rt->metric) break;
  next_iter:
    ins = (ip6_dst **)&iter->dst.next;
  }
  if (fallback_ins && !found) {
    ins = fallback_ins;
    iter = *ins;
    found = true;
  }
  if (ins == &fn->leaf) fn->rr_ptr = nullptr;

  if (rt->nsiblings) {
    ip6_dst *sibling;
    for (sibling = fn->leaf; sibling; sibling = rt6_next(sibling))
      if (sibling->metric == rt->metric && rt6_qualify_for_ecmp(sibling)) {
        list_add_tail(&rt->siblings, &sibling->siblings);
        break;
      }
    unsigned members = 0;
    ip6_dst *sib;
    list_for_each_entry(sib, &rt->siblings, siblings) {
      sib->nsiblings++;
      BUG_ON(sib->nsiblings != rt->nsiblings);
      members++;
    }
    BUG_ON(members != rt->nsiblings);
  }

  if (!replace || !found) {
    if (replace && !add) {
      pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
      return -ENOENT;
    }
    if (!add) pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    err = fib6_commit_metrics(rt, mxc);
    if (err) return err;
    rt->dst.next = &(*ins)->dst;
    if (!*ins) rt->dst.next = nullptr;
    *ins = rt;
    rt->node = fn;
    ip6_route_hold_tree(rt);
    ip6_route_notify(RTM_NEWROUTE, rt, info, 0);
    r->rt6_stats->fib_rt_entries++;
    rt6_learnt_account(r, rt, 1);
    if (!(fn->fn_flags & RTN_RTINFO)) {
      r->rt6_stats->fib_route_nodes++;
      fn->fn_flags |= RTN_RTINFO;
    }
    return 0;
  }

  // Replacement of iter, and of the siblings it had.
  err = fib6_commit_metrics(rt, mxc);
  if (err) return err;
  unsigned nsiblings = iter->nsiblings;
  rt->node = fn;
  rt->dst.next = iter->dst.next;
  ip6_route_hold_tree(rt);
  ip6_route_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
  rt6_learnt_account(r, rt, 1);
  rt6_learnt_account(r, iter, -1);
  if (!(fn->fn_flags & RTN_RTINFO)) {
    r->rt6_stats->fib_route_nodes++;
    fn->fn_flags |= RTN_RTINFO;
  }
  *ins = rt;
  list_del_init(&iter->siblings);
  iter->node = nullptr;
  fib6_purge_rt(iter, fn, net);
  if (fn->rr_ptr == iter) fn->rr_ptr = nullptr;
  ip6_route_release_tree_ref(iter);
  if (nsiblings) {
    ins = (ip6_dst **)&rt->dst.next;
    iter = *ins;
    while (iter) {
      if (iter->metric > rt->metric) break;
      if (rt6_qualify_for_ecmp(iter)) {
        *ins = rt6_next(iter);
        list_del_init(&iter->siblings);
        iter->node = nullptr;
        rt6_learnt_account(r, iter, -1);
        fib6_purge_rt(iter, fn, net);
        if (fn->rr_ptr == iter) fn->rr_ptr = nullptr;
        ip6_route_release_tree_ref(iter);
        nsiblings--;
      } else {
        ins = (ip6_dst **)&iter->dst.next;
      }
      iter = *ins;
    }
    WARN_ON(nsiblings != 0);
  }
  return 0;
}

void fib6_gc_timer_ensure(net_namespace *net) {
  netns_ip6_route *r = ip6_route_net(net);
  if (!timer_pending(&r->ip6_fib_timer)) mod_timer(&r->ip6_fib_timer, jiffies + (unsigned long)r->ip6_rt_gc_interval);
}

// Repairs the tree from a node that lost its last route; returns the node
// the repair stopped at.
static fib6_node *fib6_repair_tree(net_namespace *net, fib6_node *fn) {
  netns_ip6_route *r = ip6_route_net(net);
  for (;;) {
    fib6_node *pn = fn->parent, *child = nullptr;
    int children = 0, nstate = FWS_L;
    WARN_ON(fn->fn_flags & RTN_RTINFO);
    WARN_ON(fn->fn_flags & RTN_TL_ROOT);
    WARN_ON(fn->leaf);
    if (fn->right) {
      child = fn->right;
      children |= 1;
    }
    if (fn->left) {
      child = fn->left;
      children |= 2;
    }
    if (children == 3 || fn->subtree || (children && (fn->fn_flags & RTN_ROOT))) {
      fn->leaf = fib6_find_prefix(net, fn);
      if (!fn->leaf) {
        WARN_ON(!fn->leaf);
        fn->leaf = r->null_entry;
      }
      ip6_route_hold_tree(fn->leaf);
      return pn;
    }
    if (pn->subtree == fn) {
      // A subtree root going away: its owner loses the subtree.
      pn->subtree = nullptr;
      nstate = FWS_L;
    } else {
      WARN_ON(fn->fn_flags & RTN_ROOT);
      if (pn->right == fn) pn->right = child;
      else if (pn->left == fn) pn->left = child;
      else WARN_ON(1);
      if (child) child->parent = pn;
      nstate = FWS_R;
    }
    {
      bh_guard g;
      fib6_tree_walker *w;
      list_for_each_entry(w, &fib6_walkers, lh) {
        if (!child) {
          if (w->root == fn) {
            w->root = w->node = nullptr;
          } else if (w->node == fn) {
            w->node = pn;
            w->state = nstate;
          }
        } else {
          if (w->root == fn) w->root = child;
          if (w->node == fn) {
            w->node = child;
            if (children & 2) w->state = w->state >= FWS_R ? FWS_U : FWS_S;
            else w->state = w->state >= FWS_C ? FWS_U : FWS_S;
          }
        }
      }
    }
    node_free(fn);
    if ((pn->fn_flags & RTN_RTINFO) || pn->subtree) return pn;
    ip6_route_release_tree_ref(pn->leaf);
    pn->leaf = nullptr;
    fn = pn;
  }
}

// Undoes what a refused insertion left in the tree, so that the caller's one
// free of the route is its only one. `pn` is the destination node reached
// (null when none was), `fn` the node that was to receive the route: `pn`
// itself, or a node of its source subtree.
//
// The route may have become `pn`'s key holder. That borrow goes back
// without the release that frees a route at its last tree reference: the
// route was never in the tree, and freeing it there as well would put it
// on the garbage list twice. A node made (or emptied) for the route goes
// again, with what that leaves empty above it, subtree and destination
// node included; a destination node that stays gets a key holder from
// below.
static void fib6_insert_undo(net_namespace *net, fib6_node *pn, fib6_node *fn, ip6_dst *rt) {
  netns_ip6_route *r = ip6_route_net(net);
  if (!pn) return;
  if (pn->leaf == rt && !(pn->fn_flags & RTN_RTINFO)) {
    // The null entry stands in while the repair below may still run up
    // through this node, which releases the key holder it finds.
    pn->leaf = r->null_entry;
    ip6_route_hold_tree(r->null_entry);
    __atomic_sub_fetch(&rt->tree_refs, 1, __ATOMIC_RELAXED);
  }
  WARN_ON(__atomic_load_n(&rt->tree_refs, __ATOMIC_RELAXED) != 0);
  if (fn && !(fn->fn_flags & (RTN_RTINFO | RTN_ROOT)) && !fn->leaf) {
    // The repair stops at a node that stays; `pn` stays exactly when it is
    // that node or above it.
    fib6_node *kept = fib6_repair_tree(net, fn);
    while (kept && kept != pn) kept = kept->parent;
    if (!kept) return;
  }
  // What stays of `pn` holds routes, or has a holder of its own, or still
  // has the stand-in (or nothing) and gets one from below.
  if ((pn->fn_flags & RTN_RTINFO) || (pn->leaf && pn->leaf != r->null_entry)) return;
  ip6_dst *holder = fib6_find_prefix(net, pn);
  if (!holder) {
    WARN_ON(1);
    holder = r->null_entry;
  }
  ip6_route_hold_tree(holder);
  if (pn->leaf) ip6_route_release_tree_ref(pn->leaf);
  pn->leaf = holder;
}

int fib6_tree_insert(fib6_node *root, ip6_dst *rt, route_notify_info *info, route_metrics_config *mxc) {
  net_namespace *net = info->nl_net;
  netns_ip6_route *r = ip6_route_net(net);
  fib6_node *fn, *pn = nullptr;
  int err = -ENOMEM;
  bool allow_create = true, replace_required = false;
  int sernum = fib6_new_sernum(net);

  if ((rt->dst.flags & DST_NOCACHE) && dst_refcnt(&rt->dst) == 0) {
    WARN_ONCE(1, "IPv6: inserting an unreferenced uncached route\n");
    return -EINVAL;
  }
  if (info->nlh) {
    if (!(info->nlh->nlmsg_flags & NLM_F_CREATE)) allow_create = false;
    if (info->nlh->nlmsg_flags & NLM_F_REPLACE) replace_required = true;
    if (!allow_create && !replace_required) pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
  }

  fn = fib6_add_1(root, &rt->dst_key.addr, rt->dst_key.plen, __builtin_offsetof(ip6_dst, dst_key), allow_create,
                  replace_required, sernum);
  if (IS_ERR(fn)) {
    err = (int)PTR_ERR(fn);
    fn = nullptr;
    goto out;
  }
  pn = fn;

  if (rt->src_key.plen) {
    fib6_node *sn;
    if (!fn->subtree) {
      fib6_node *sfn = node_alloc();
      if (!sfn) goto st_failure;
      sfn->leaf = r->null_entry;
      ip6_route_hold_tree(r->null_entry);
      sfn->fn_flags = RTN_ROOT;
      sfn->fn_sernum = sernum;
      sn = fib6_add_1(sfn, &rt->src_key.addr, rt->src_key.plen, __builtin_offsetof(ip6_dst, src_key), allow_create,
                      replace_required, sernum);
      if (IS_ERR(sn)) {
        // Only the new subtree root exists below sfn when the first key fails.
        ip6_route_release_tree_ref(sfn->leaf);
        node_free(sfn);
        err = (int)PTR_ERR(sn);
        goto st_failure;
      }
      sfn->parent = fn;
      fn->subtree = sfn;
    } else {
      sn = fib6_add_1(fn->subtree, &rt->src_key.addr, rt->src_key.plen, __builtin_offsetof(ip6_dst, src_key),
                      allow_create, replace_required, sernum);
      if (IS_ERR(sn)) {
        err = (int)PTR_ERR(sn);
        goto st_failure;
      }
    }
    if (!fn->leaf) {
      fn->leaf = rt;
      ip6_route_hold_tree(rt);
    }
    fn = sn;
  }

  err = fib6_add_rt2node(fn, rt, info, mxc);
  if (!err) {
    if ((rt->flags & (RTF_EXPIRES | RTF_CACHE)) && !timer_pending(&r->ip6_fib_timer))
      mod_timer(&r->ip6_fib_timer, jiffies + (unsigned long)r->ip6_rt_gc_interval);
    if (!(rt->flags & RTF_CACHE)) fib6_clones_prune(net, pn);
    rt->dst.flags &= (u16)~DST_NOCACHE;
  }

out:
  if (err) fib6_insert_undo(net, pn, fn, rt);
  if (err && !(rt->dst.flags & DST_NOCACHE)) ip6_dst_free(rt);
  return err;

st_failure:
  if (fn && !(fn->fn_flags & (RTN_RTINFO | RTN_ROOT)) && !fn->leaf) fib6_repair_tree(net, fn);
  if (!(rt->dst.flags & DST_NOCACHE)) ip6_dst_free(rt);
  return err;
}

// Lookup: descend by the destination's bits to the last node, noting the
// nodes that hold routes (or a source subtree) on the way, then take the
// deepest of those whose key covers the destination. Every node shares its
// first bits with the nodes below it, so one comparison with the last
// node's key tells how far up the keys cover: exactly the nodes whose bit is
// at most the first differing bit. Bits only grow on the way down, so at
// most 129 nodes are noted.
// The destination tree notes nodes with a source subtree too; a source
// subtree never has one. Each kind gets its own loop.
template <bool SUBTREE_SRC>
static fib6_node *fib6_lookup_1(fib6_node *root, const in6_addr *daddr, const in6_addr *saddr) {
  const in6_addr *addr = SUBTREE_SRC ? saddr : daddr;
  constexpr size_t offset = SUBTREE_SRC ? __builtin_offsetof(ip6_dst, src_key) : __builtin_offsetof(ip6_dst, dst_key);
  fib6_node *noted[130];
  unsigned n = 0;
  fib6_node *fn = root;
  for (;;) {
    if ((fn->fn_flags & RTN_RTINFO) || (!SUBTREE_SRC && fn->subtree)) noted[n++] = fn;
    unsigned bit = fn->fn_bit;
    // The bit, moved up to the sign.
    s32 word = (s32)(be32_to_cpu(addr->s6_addr32[(bit >> 5) & 3]) << (bit & 31));
    fib6_node *next = word < 0 ? fn->right : fn->left;
    if (!next) break;
    fn = next;
  }
  unsigned covered = addr_diff(addr, &route_key(fn->leaf, offset)->addr);
  while (n) {
    fn = noted[--n];
    if (fn->fn_bit > covered) continue;
    if (!SUBTREE_SRC && fn->subtree) {
      fib6_node *sfn = fib6_lookup_1<true>(fn->subtree, daddr, saddr);
      if (sfn) return sfn;
    } else {
      return fn;
    }
  }
  return nullptr;
}

fib6_node *fib6_node_lookup(fib6_node *root, const in6_addr *daddr, const in6_addr *saddr) {
  static constinit const in6_addr any = {};
  fib6_node *fn = fib6_lookup_1<false>(root, daddr, saddr ? saddr : &any);
  if (!fn || (fn->fn_flags & RTN_TL_ROOT)) fn = root;
  return fn;
}

fib6_node *fib6_node_backtrack(fib6_node *fn, const in6_addr *saddr) {
  static constinit const in6_addr any = {};
  if (!saddr) saddr = &any;
  for (;;) {
    if (fn->fn_flags & RTN_TL_ROOT) return nullptr;
    fib6_node *pn = fn->parent;
    if (pn->subtree && pn->subtree != fn) {
      fib6_node *sn = fib6_lookup_1<true>(pn->subtree, nullptr, saddr);
      fn = sn ? sn : pn->subtree;
    } else {
      fn = pn;
    }
    if (fn->fn_flags & RTN_RTINFO) return fn;
  }
}

static fib6_node *fib6_locate_1(fib6_node *root, const in6_addr *addr, int plen, size_t offset) {
  for (fib6_node *fn = root; fn;) {
    rt6key *key = route_key(fn->leaf, offset);
    if ((int)fn->fn_bit > plen && plen >= 0) return nullptr;
    if (!rt6_prefix_equal(&key->addr, addr, fn->fn_bit)) return nullptr;
    if ((int)fn->fn_bit == plen) return fn;
    fn = addr_bit_set(addr, fn->fn_bit) ? fn->right : fn->left;
  }
  return nullptr;
}

fib6_node *fib6_node_locate(fib6_node *root, const in6_addr *daddr, int dst_len, const in6_addr *saddr,
                            int src_len) {
  fib6_node *fn = fib6_locate_1(root, daddr, dst_len, __builtin_offsetof(ip6_dst, dst_key));
  if (fn && src_len) {
    WARN_ON(!saddr);
    fn = (fn->subtree && saddr) ? fib6_locate_1(fn->subtree, saddr, src_len, __builtin_offsetof(ip6_dst, src_key))
                                : nullptr;
  }
  if (fn && (fn->fn_flags & RTN_RTINFO)) return fn;
  return nullptr;
}

int fib6_tree_remove(ip6_dst *rt, route_notify_info *info) {
  net_namespace *net = info->nl_net;
  netns_ip6_route *r = ip6_route_net(net);
  fib6_node *fn = rt->node;
  if (!fn || rt == r->null_entry) return -ENOENT;
  if (rt->dst.obsolete > 0) {
    WARN_ON(fn);
    return -ENOENT;
  }
  if (!(rt->flags & RTF_CACHE)) {
    fib6_node *pn = fn;
    if (rt->src_key.plen) {
      while (!(pn->fn_flags & RTN_ROOT)) pn = pn->parent;
      pn = pn->parent;
    }
    fib6_clones_prune(net, pn);
  }
  ip6_dst **rtp;
  for (rtp = &fn->leaf; *rtp; rtp = (ip6_dst **)&(*rtp)->dst.next)
    if (*rtp == rt) break;
  if (!*rtp) return -ENOENT;

  *rtp = rt6_next(rt);
  rt->node = nullptr;
  r->rt6_stats->fib_rt_entries--;
  rt6_learnt_account(r, rt, -1);
  r->rt6_stats->fib_discarded_routes++;
  if (fn->rr_ptr == rt) fn->rr_ptr = nullptr;
  if (rt->nsiblings) {
    ip6_dst *sib, *next;
    list_for_each_entry_safe(sib, next, &rt->siblings, siblings) sib->nsiblings--;
    rt->nsiblings = 0;
    list_del_init(&rt->siblings);
  }
  {
    bh_guard g;
    fib6_tree_walker *w;
    list_for_each_entry(w, &fib6_walkers, lh) {
      if (w->state == FWS_C && w->leaf == rt) {
        w->leaf = rt6_next(rt);
        if (!w->leaf) w->state = FWS_U;
      }
    }
  }
  rt->dst.next = nullptr;
  if (!fn->leaf) {
    fn->fn_flags &= (u16)~RTN_RTINFO;
    r->rt6_stats->fib_route_nodes--;
    fn = fib6_repair_tree(net, fn);
  }
  fib6_purge_rt(rt, fn, net);
  ip6_route_notify(RTM_DELROUTE, rt, info, 0);
  ip6_route_release_tree_ref(rt);
  return 0;
}

int fib6_walk_resume(fib6_tree_walker *w) {
  for (;;) {
    fib6_node *fn = w->node, *pn;
    if (!fn) return 0;
    if (w->prune && fn != w->root && (fn->fn_flags & RTN_RTINFO) && w->state < FWS_C) {
      w->state = FWS_C;
      w->leaf = fn->leaf;
    }
    switch (w->state) {
      case FWS_S:
        if (fn->subtree) {
          w->node = fn->subtree;
          continue;
        }
        w->state = FWS_L;
        [[fallthrough]];
      case FWS_L:
        if (fn->left) {
          w->node = fn->left;
          w->state = FWS_S;
          continue;
        }
        w->state = FWS_R;
        [[fallthrough]];
      case FWS_R:
        if (fn->right) {
          w->node = fn->right;
          w->state = FWS_S;
          continue;
        }
        w->state = FWS_C;
        w->leaf = fn->leaf;
        [[fallthrough]];
      case FWS_C:
        if (w->leaf && (fn->fn_flags & RTN_RTINFO)) {
          if (w->skip) {
            w->skip--;
            goto skip;
          }
          int err = w->func(w);
          if (err) return err;
          w->count++;
          continue;
        }
      skip:
        w->state = FWS_U;
        [[fallthrough]];
      case FWS_U:
        if (fn == w->root) return 0;
        pn = fn->parent;
        w->node = pn;
        if (pn->subtree == fn) {
          WARN_ON(!(fn->fn_flags & RTN_ROOT));
          w->state = FWS_L;
          continue;
        }
        if (pn->left == fn) {
          w->state = FWS_R;
          continue;
        }
        if (pn->right == fn) {
          w->state = FWS_C;
          w->leaf = w->node->leaf;
          continue;
        }
        WARN_ON(1);
        continue;
    }
  }
}

int fib6_walk_start(fib6_tree_walker *w) {
  w->state = FWS_S;
  w->node = w->root;
  walker_link(w);
  int res = fib6_walk_resume(w);
  if (res <= 0) walker_unlink(w);
  return res;
}

namespace {

struct fib6_tree_cleaner {
  fib6_tree_walker w;
  net_namespace *net;
  int (*func)(ip6_dst *, void *);
  int sernum;
  void *arg;
};

int fib6_clean_node(fib6_tree_walker *w) {
  auto *c = container_of(w, fib6_tree_cleaner, w);
  route_notify_info info = {.nlh = nullptr, .nl_net = c->net, .portid = 0};
  if (c->sernum && w->node->fn_sernum != c->sernum) w->node->fn_sernum = c->sernum;
  if (!c->func) {
    w->leaf = nullptr;
    return 0;
  }
  for (ip6_dst *rt = w->leaf; rt; rt = rt6_next(rt)) {
    int res = c->func(rt, c->arg);
    if (res < 0) {
      w->leaf = rt;
      if (fib6_tree_remove(rt, &info)) continue;
      return 0;
    }
    WARN_ON(res != 0);
  }
  w->leaf = nullptr;
  return 0;
}

void fib6_clean_tree(net_namespace *net, fib6_node *root, int (*func)(ip6_dst *, void *), bool prune, int sernum,
                     void *arg) {
  fib6_tree_cleaner c = {};
  c.w.root = root;
  c.w.func = fib6_clean_node;
  c.w.prune = prune;
  c.net = net;
  c.func = func;
  c.sernum = sernum;
  c.arg = arg;
  fib6_walk_start(&c.w);
}

void fib6_clean_all_sernum(net_namespace *net, int (*func)(ip6_dst *, void *), int sernum, void *arg) {
  netns_ip6_route *r = ip6_route_net(net);
  for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
    fib6_table *tb;
    hlist_for_each_entry_rcu(tb, &r->fib_table_hash[h], tb6_hlist) {
      bh_guard g;
      fib6_clean_tree(net, &tb->tb6_root, func, false, sernum, arg);
    }
  }
}

int fib6_prune_clone(ip6_dst *rt, void *) { return (rt->flags & RTF_CACHE) ? -1 : 0; }

struct gc_args {
  unsigned long timeout;
  int more;
};

int fib6_age(ip6_dst *rt, void *arg) {
  auto *gc = (gc_args *)arg;
  unsigned long now = jiffies;
  if ((rt->flags & RTF_EXPIRES) && rt->dst.expires) {
    if (time_after(now, rt->dst.expires)) return -1;
    gc->more++;
  } else if (rt->flags & RTF_CACHE) {
    if (dst_refcnt(&rt->dst) == 0 && time_after_eq(now, rt->dst.lastuse + gc->timeout)) return -1;
    if (rt->flags & RTF_GATEWAY) {
      neighbour *n = ip6_route_neigh_lookup_noref(rt);
      if (!n || !(n->flags & NTF_ROUTER)) return -1;
    }
    gc->more++;
  }
  return 0;
}

// Eviction of clones made from ICMPv6 messages (path MTU, redirects) when
// the counted entries reach "max_size": the unheld ones go least recently
// used first. A round finds the ages of the oldest candidates (a min-heap
// of them), then removes the candidates at least that old. Ages, not
// pointers, cross from one walk to the next, so nothing stale is kept
// should the tree change in between. A round takes up to a sixteenth of a
// limit of 4096, so that at the limit a clone costs about two walks of the
// tree per sixteenth of it.
constexpr int EVICT_ROUND = 256;

bool clone_evictable(const ip6_dst *rt) {
  return (rt->flags & RTF_CACHE) && !(rt->dst.flags & DST_NOCOUNT) && dst_refcnt(&rt->dst) == 0;
}

// The heap of one round; the rounds run with bottom halves off, one at a
// time.
unsigned long evict_ages[EVICT_ROUND];

struct evict_scan {
  unsigned long now;
  int size, want;
  unsigned long *age;  // min-heap: age[0] is the youngest kept
};

void heap_sift_down(unsigned long *a, int n, int i) {
  for (;;) {
    int c = 2 * i + 1;
    if (c >= n) return;
    if (c + 1 < n && a[c + 1] < a[c]) c++;
    if (a[i] <= a[c]) return;
    unsigned long t = a[i];
    a[i] = a[c];
    a[c] = t;
    i = c;
  }
}

int evict_scan_route(ip6_dst *rt, void *arg) {
  auto *s = (evict_scan *)arg;
  if (!clone_evictable(rt)) return 0;
  unsigned long age = s->now - rt->dst.lastuse;
  if (s->size < s->want) {
    int i = s->size++;
    s->age[i] = age;
    while (i && s->age[(i - 1) / 2] > s->age[i]) {
      unsigned long t = s->age[i];
      s->age[i] = s->age[(i - 1) / 2];
      s->age[(i - 1) / 2] = t;
      i = (i - 1) / 2;
    }
  } else if (age > s->age[0]) {
    s->age[0] = age;
    heap_sift_down(s->age, s->size, 0);
  }
  return 0;
}

struct evict_cut {
  unsigned long now, threshold;
  int older_left, equal_left;  // what the scan kept: older than, and at, the threshold
  dst_ops *ops;
  int removed;
};

int evict_cut_route(ip6_dst *rt, void *arg) {
  auto *c = (evict_cut *)arg;
  if (!clone_evictable(rt)) return 0;
  unsigned long age = c->now - rt->dst.lastuse;
  if (age > c->threshold && c->older_left) {
    c->older_left--;
  } else if (age == c->threshold && c->equal_left) {
    c->equal_left--;
  } else {
    return 0;
  }
  // Gone from the tree and unheld, it waits only for its grace period:
  // it stops taking room now, not when the deferred free comes round.
  rt->dst.flags |= DST_NOCOUNT;
  atomic64_dec(&c->ops->pcpuc_entries);
  c->removed++;
  return -1;
}

}  // namespace

int fib6_evict_clones(net_namespace *net, int count) {
  netns_ip6_route *r = ip6_route_net(net);
  int removed = 0;
  bh_guard g;
  while (removed < count) {
    evict_scan scan;
    scan.age = evict_ages;
    scan.now = jiffies;
    scan.size = 0;
    scan.want = count - removed < EVICT_ROUND ? count - removed : EVICT_ROUND;
    fib6_tree_clean_all(net, evict_scan_route, &scan);
    if (!scan.size) break;
    evict_cut cut = {.now = scan.now, .threshold = scan.age[0], .older_left = 0, .equal_left = 0,
                     .ops = &r->ip6_dst_ops, .removed = 0};
    for (int i = 0; i < scan.size; i++) {
      if (scan.age[i] > cut.threshold) cut.older_left++;
      else cut.equal_left++;
    }
    fib6_tree_clean_all(net, evict_cut_route, &cut);
    if (!cut.removed) break;
    removed += cut.removed;
  }
  return removed;
}

void fib6_tree_clean_all(net_namespace *net, int (*func)(ip6_dst *, void *), void *arg) {
  fib6_clean_all_sernum(net, func, 0, arg);
}

void fib6_trees_flush(net_namespace *net) { fib6_clean_all_sernum(net, nullptr, fib6_new_sernum(net), nullptr); }

void (*__fib6_flush_trees)(net_namespace *net);

void fib6_clones_prune(net_namespace *net, fib6_node *fn) { fib6_clean_tree(net, fn, fib6_prune_clone, true, 0, nullptr); }

void fib6_collect_garbage(unsigned long expires, net_namespace *net, bool) {
  netns_ip6_route *r = ip6_route_net(net);
  gc_args gc = {.timeout = expires ? expires : (unsigned long)r->ip6_rt_gc_interval, .more = 0};
  gc.more = ip6_icmp_routes_collect();
  fib6_tree_clean_all(net, fib6_age, &gc);
  unsigned long now = jiffies;
  r->last_gc = now;
  if (gc.more) mod_timer(&r->ip6_fib_timer, round_jiffies(now + (unsigned long)r->ip6_rt_gc_interval));
  else del_timer(&r->ip6_fib_timer);
}

static void fib6_gc_timer_cb(unsigned long) {
  fib6_collect_garbage(0, &init_net, true);
}

int fib6_net_init(net_namespace *net) {
  netns_ip6_route *r = ip6_route_net(net);
  setup_timer(&r->ip6_fib_timer, fib6_gc_timer_cb, 0);
  r->rt6_stats = (rt6_stats *)kzalloc(sizeof(rt6_stats), GFP_KERNEL);
  if (!r->rt6_stats) return -ENOMEM;
  r->fib_table_hash = (hlist_head *)kzalloc(sizeof(hlist_head) * FIB6_TABLE_HASHSZ, GFP_KERNEL);
  if (!r->fib_table_hash) goto out_stats;
  r->fib6_main_tbl = fib6_alloc_table(net, RT_TABLE_MAIN);
  if (!r->fib6_main_tbl) goto out_hash;
  r->fib6_local_tbl = fib6_alloc_table(net, RT_TABLE_LOCAL);
  if (!r->fib6_local_tbl) goto out_main;
  fib6_link_table(net, r->fib6_main_tbl);
  fib6_link_table(net, r->fib6_local_tbl);
  return 0;
out_main:
  kfree(r->fib6_main_tbl);
  r->fib6_main_tbl = nullptr;
out_hash:
  kfree(r->fib_table_hash);
  r->fib_table_hash = nullptr;
out_stats:
  kfree(r->rt6_stats);
  r->rt6_stats = nullptr;
  return -ENOMEM;
}

void fib6_net_exit(net_namespace *net) {
  netns_ip6_route *r = ip6_route_net(net);
  ip6_routes_device_down(net, nullptr);
  del_timer_sync(&r->ip6_fib_timer);
  for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
    fib6_table *tb;
    hlist_node *tmp;
    hlist_for_each_entry_safe(tb, tmp, &r->fib_table_hash[h], tb6_hlist) {
      hlist_del(&tb->tb6_hlist);
      inetpeer_invalidate_tree(&tb->tb6_peers);
      kfree(tb);
    }
  }
  r->fib6_main_tbl = r->fib6_local_tbl = nullptr;
  kfree(r->fib_table_hash);
  r->fib_table_hash = nullptr;
  kfree(r->rt6_stats);
  r->rt6_stats = nullptr;
}

int fib6_init() {
  fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(fib6_node), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!fib6_node_kmem) return -ENOMEM;
  __fib6_flush_trees = fib6_trees_flush;
  return 0;
}

void fib6_exit() {
  __fib6_flush_trees = nullptr;
  kmem_cache_destroy(fib6_node_kmem);
  fib6_node_kmem = nullptr;
}
