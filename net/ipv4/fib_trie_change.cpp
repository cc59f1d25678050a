// Route changes in a table's trie: insertion with the replace, append,
// exclusive and create rules, deletion, the flushes of dead and offloaded
// routes, the resumable dump and the split of the local table out of a
// shared trie. Everything here runs under the routing-netlink lock; lookups
// running at the same time see the old or the new alias list, never a
// freed record.
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/kernel.h>
#include <veska/netlink.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/vmalloc.h>

#include "fib_internal.h"

static inline fib_trie_node *node_parent(const fib_trie_node *n) { return n->parent; }
static inline bool trie_is_root(const fib_trie_node *n) { return n->pos == KEYLENGTH; }
static inline unsigned long get_index(u32 key, const fib_trie_node *kv) {
  if (kv->pos == KEYLENGTH) return 0;
  return (unsigned long)((key ^ kv->key) >> kv->pos);
}
static inline fib_trie_node *get_child(fib_trie_node *tn, unsigned long i) { return trie_children(tn)[i]; }
static void put_child_root(fib_trie_node *tp, u32 key, fib_trie_node *n) {
  if (trie_is_root(tp))
    rcu_assign_pointer(trie_children(tp)[0], n);
  else
    trie_put_child(tp, get_index(key, tp), n);
}

static void alias_free_rcu(deferred_callback *head) {
  fib_cache_free(fn_alias_kmem, container_of(head, fib_alias, rcu));
}
void fib_alias_free_rcu(fib_alias *fa) { call_rcu_sched(&fa->rcu, alias_free_rcu); }

static void leaf_free_rcu(deferred_callback *head) {
  fib_cache_free(trie_leaf_kmem, container_of(head, fib_trie_node, rcu));
}

// Publishing list changes: the new record is complete before a reader can
// reach it.
static void hlist_add_before_pub(hlist_node *n, hlist_node *next) {
  n->pprev = next->pprev;
  n->next = next;
  rcu_assign_pointer(*(n->pprev), n);
  next->pprev = &n->next;
}
static void hlist_add_behind_pub(hlist_node *n, hlist_node *prev) {
  n->next = prev->next;
  n->pprev = &prev->next;
  rcu_assign_pointer(prev->next, n);
  if (n->next) n->next->pprev = &n->next;
}
// The old record keeps its next pointer, so a reader standing on it can finish the list. Only
// pprev is cleared.
static void hlist_replace_pub(hlist_node *old, hlist_node *n) {
  hlist_node *next = old->next;
  n->next = next;
  n->pprev = old->pprev;
  rcu_assign_pointer(*n->pprev, n);
  if (next) next->pprev = &n->next;
  old->pprev = nullptr;
}

// Takes no reference on fi. The caller's reference passes to the alias once it is linked, so a
// failure before that just frees the alias.
static fib_alias *alias_new(fib_info *fi, u8 tos, u8 type, u8 state, u8 slen, u32 tb_id) {
  fib_alias *fa = (fib_alias *)fib_cache_alloc(fn_alias_kmem);
  if (!fa) return nullptr;
  fa->fa_list.next = nullptr;
  fa->fa_list.pprev = nullptr;
  fa->fa_info = fi;
  fa->fa_tos = tos;
  fa->fa_type = type;
  fa->fa_state = state;
  fa->fa_slen = slen;
  fa->tb_id = tb_id;
  fa->fa_default = -1;
  fa->rcu.next = nullptr;
  fa->rcu.function = nullptr;
  return fa;
}

// An ancestor that already has this suffix length ends the climb, since those above it have at
// least as much. The root holds KEYLENGTH and stops any value.
static void node_push_suffix(fib_trie_node *tn, u8 slen) {
  while (tn->slen < slen) {
    tn->slen = slen;
    tn = node_parent(tn);
  }
}

// Another child may still hold the old maximum, so each node is recounted. If a recount changes
// nothing, the ancestors need no change either.
static void node_pull_suffix(fib_trie_node *tn, u8 slen) {
  u8 node_slen = tn->slen;
  while (node_slen > tn->pos && node_slen > slen) {
    trie_update_suffix(tn);
    if (tn->slen == node_slen) break;
    tn = node_parent(tn);
    node_slen = tn->slen;
  }
}

// Adds a leaf for a key the trie does not have. On -ENOMEM nothing has been published, and fa
// still belongs to the caller, who frees it.
static int fib_insert_node(fib_trie_node *trie, fib_trie_node *tp, fib_alias *fa, u32 key) {
  fib_trie_node *l = (fib_trie_node *)fib_cache_alloc(trie_leaf_kmem);
  if (!l) return -ENOMEM;
  l->rcu.next = nullptr;
  l->rcu.function = nullptr;
  l->empty_children = 0;
  l->full_children = 0;
  l->key = key;
  l->pos = 0;
  l->bits = 0;
  l->slen = fa->fa_slen;
  INIT_HLIST_HEAD(&l->leaf);
  hlist_add_head(&fa->fa_list, &l->leaf);

  fib_trie_node *n = get_child(tp, get_index(key, tp));
  if (n) {
    // Another leaf or node sits in the slot: join both under a 1-bit node
    // at the first bit where their keys differ.
    int pos = 31 - __builtin_clz(key ^ n->key);
    fib_trie_node *tn = trie_node_new(key, pos, 1);
    if (!tn) {
      fib_cache_free(trie_leaf_kmem, l);
      return -ENOMEM;
    }
    tn->parent = tp;
    // n is in its new slot before tn is published, so readers can reach n's routes throughout the
    // change.
    trie_put_child(tn, get_index(key, tn) ^ 1, n);
    put_child_root(tp, key, tn);
    WRITE_ONCE(n->parent, tn);
    tp = tn;
  }
  l->parent = tp;
  put_child_root(tp, key, l);
  // Storing the leaf raised the suffix length of tp alone. The climb hands it on to the ancestors
  // as well as resizing them.
  trie_rebalance(trie, tp);
  return 0;
}

int trie_insert_alias(fib_trie_node *trie, fib_trie_node *tp, fib_trie_node *l, fib_alias *new_fa, fib_alias *fa,
                      u32 key) {
  // With fa given, the new alias goes right before it. With null, the place is found by suffix
  // length and table id, behind its equals, so aliases added one after another keep their order.
  if (!l) return fib_insert_node(trie, tp, new_fa, key);
  if (fa) {
    hlist_add_before_pub(&new_fa->fa_list, &fa->fa_list);
  } else {
    fib_alias *last = nullptr;
    hlist_for_each_entry (fa, &l->leaf, fa_list) {
      if (fa->fa_slen > new_fa->fa_slen) break;
      if (fa->fa_slen == new_fa->fa_slen && fa->tb_id < new_fa->tb_id) break;
      last = fa;
    }
    if (last)
      hlist_add_behind_pub(&new_fa->fa_list, &last->fa_list);
    else
      hlist_add_head_rcu(&new_fa->fa_list, &l->leaf);
  }
  // The leaf now has a shorter prefix than before. Unless the ancestors learn of it, lookups
  // backing up would pass this subtree by.
  if (l->slen < new_fa->fa_slen) {
    l->slen = new_fa->fa_slen;
    node_push_suffix(tp, new_fa->fa_slen);
  }
  return 0;
}

static bool fib_prefix_bad(u8 plen, u32 key) { return plen > KEYLENGTH || (plen < KEYLENGTH && (key << plen)); }

int fib_trie_insert_route(fib_table *tb, fib_route_config *cfg) {
  fib_lookup_memo_flush_guard memo_flush;
  fib_trie_node *trie = tb->tb_trie;
  u32 key = be32_to_cpu(cfg->fc_dst);
  u8 plen = cfg->fc_dst_len, slen = (u8)(KEYLENGTH - plen), tos = cfg->fc_tos;
  u32 nlflags = cfg->fc_nlflags;
  fib_alias *fa, *new_fa;
  fib_trie_node *l, *tp;
  int err;

  ASSERT_RTNL();
  if (fib_prefix_bad(plen, key)) return -EINVAL;

  // This reference ends up with the linked alias. Each way through `out` gives it back, also when
  // replacing by an identical route returns 0.
  fib_info *fi = fib_info_create(cfg);
  if (IS_ERR(fi)) return (int)PTR_ERR(fi);

  l = trie_find_node(trie, &tp, key);
  fa = l ? fib_find_alias_pos(&l->leaf, slen, tos, fi->fib_priority, tb->tb_id) : nullptr;

  if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
    fib_alias *fa_first = fa, *fa_match = nullptr;
    err = -EEXIST;
    // An exclusive request fails as soon as prefix, TOS and priority are taken, even if the
    // nexthops differ.
    if (nlflags & NLM_F_EXCL) goto out;
    // The run of aliases equal in suffix, table, TOS and priority: an
    // identical route in it is the match; fa ends at the next position.
    for (; fa; fa = hlist_entry_safe(fa->fa_list.next, fib_alias, fa_list)) {
      if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_tos != tos) break;
      if (fa->fa_info->fib_priority != fi->fib_priority) break;
      if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
        fa_match = fa;
        break;
      }
    }

    if (nlflags & NLM_F_REPLACE) {
      if (fa_match) {
        // Replacing aims at the first alias of the run. An identical route already there counts as
        // done; one further back gives -EEXIST.
        if (fa_match == fa_first) err = 0;
        goto out;
      }
      fa = fa_first;
      err = -ENOBUFS;
      new_fa = alias_new(fi, fa->fa_tos, cfg->fc_type, fa->fa_state & ~FA_S_ACCESSED, fa->fa_slen, tb->tb_id);
      if (!new_fa) goto out;
      // The offload is asked before the list changes, so after a refusal there is only an unlinked
      // alias to free.
      err = fib_offload_add(key, plen, fi, new_fa->fa_tos, cfg->fc_type, nlflags, tb->tb_id);
      if (err) {
        fib_offload_abort(fi);
        fib_cache_free(fn_alias_kmem, new_fa);
        goto out;
      }
      u8 state = fa->fa_state;
      fib_info *fi_old = fa->fa_info;
      hlist_replace_pub(&fa->fa_list, &new_fa->fa_list);
      fib_alias_free_rcu(fa);
      fib_info_release(fi_old);
      // FA_S_ACCESSED is set by lookups. If none used the old alias, there is no reason to flush
      // the route cache.
      if (state & FA_S_ACCESSED) fib_flush_route_cache(cfg->fc_nlinfo.nl_net);
      fib_route_notify(RTM_NEWROUTE, cpu_to_be32(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo,
                       NLM_F_REPLACE);
      return 0;
    }
    if (fa_match) goto out;
    // A plain create goes before its equals. With append, fa is the first alias behind the run, or
    // null at the end of the list, and trie_insert_alias() then finds the place.
    if (!(nlflags & NLM_F_APPEND)) fa = fa_first;
  }

  err = -ENOENT;
  // A replace that found nothing to replace also gets here and needs the create flag to add the
  // route.
  if (!(nlflags & NLM_F_CREATE)) goto out;

  err = -ENOBUFS;
  new_fa = alias_new(fi, tos, cfg->fc_type, 0, slen, tb->tb_id);
  if (!new_fa) goto out;
  err = fib_offload_add(key, plen, fi, tos, cfg->fc_type, nlflags, tb->tb_id);
  if (err) {
    fib_offload_abort(fi);
    fib_cache_free(fn_alias_kmem, new_fa);
    goto out;
  }
  err = trie_insert_alias(trie, tp, l, new_fa, fa, key);
  if (err) {
    // The trie had no memory for the new key. The offload has already accepted the route, so it is
    // withdrawn before the alias is freed.
    fib_offload_del(key, plen, fi, tos, cfg->fc_type, tb->tb_id);
    fib_cache_free(fn_alias_kmem, new_fa);
    goto out;
  }
  if (!plen) tb->tb_num_default++;
  fib_flush_route_cache(cfg->fc_nlinfo.nl_net);
  fib_route_notify(RTM_NEWROUTE, cpu_to_be32(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo, 0);
  return 0;

out:
  fib_info_release(fi);
  return err;
}

static void fib_remove_alias(fib_trie_node *trie, fib_trie_node *tp, fib_trie_node *l, fib_alias *old) {
  // Was this the leaf's shortest prefix (the one its suffix length says)?
  hlist_node **pprev = old->fa_list.pprev;
  // Treats the link that points to `old` as the next field of an alias. That holds only if `old`
  // is not first in the leaf, so fa may be used only after both early returns below: a first alias
  // either empties the leaf or has a successor.
  fib_alias *fa = hlist_entry(pprev, fib_alias, fa_list.next);

  hlist_del_rcu(&old->fa_list);
  if (hlist_empty(&l->leaf)) {
    put_child_root(tp, l->key, nullptr);
    call_rcu_sched(&l->rcu, leaf_free_rcu);
    // Taking the leaf out may leave tp with one child or too few. The climb collapses or halves
    // such nodes and recounts the suffix lengths.
    trie_rebalance(trie, tp);
    return;
  }
  if (*pprev) return;  // not the last alias: the suffix length stands
  l->slen = fa->fa_slen;
  node_pull_suffix(tp, fa->fa_slen);
}

int fib_trie_delete_route(fib_table *tb, fib_route_config *cfg) {
  fib_lookup_memo_flush_guard memo_flush;
  fib_trie_node *trie = tb->tb_trie;
  u32 key = be32_to_cpu(cfg->fc_dst);
  u8 plen = cfg->fc_dst_len, slen = (u8)(KEYLENGTH - plen), tos = cfg->fc_tos;
  fib_trie_node *l, *tp;
  fib_alias *fa, *fa_to_delete = nullptr;

  ASSERT_RTNL();
  if (fib_prefix_bad(plen, key)) return -EINVAL;
  l = trie_find_node(trie, &tp, key);
  if (!l) return -ESRCH;
  // Priority 0 makes the search stop at the first alias of this TOS, whatever its priority. It may
  // also return one with a lower TOS, which the first test in the loop turns away.
  fa = fib_find_alias_pos(&l->leaf, slen, tos, 0, tb->tb_id);
  if (!fa) return -ESRCH;

  for (; fa; fa = hlist_entry_safe(fa->fa_list.next, fib_alias, fa_list)) {
    fib_info *fi = fa->fa_info;
    if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_tos != tos) break;
    // Type, source and protocol match anything when zero, and so does scope when it is
    // RT_SCOPE_NOWHERE. The first alias that passes is deleted, so a loose request removes one
    // route, not all that fit.
    if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
        (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
        (!cfg->fc_prefsrc.raw || fi->fib_prefsrc == cfg->fc_prefsrc) &&
        (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nexthop_match(cfg, fi) == 0) {
      fa_to_delete = fa;
      break;
    }
  }
  if (!fa_to_delete) return -ESRCH;

  fib_offload_del(key, plen, fa_to_delete->fa_info, tos, cfg->fc_type, tb->tb_id);
  // The notice is built while the alias and its route information are still held. Both are given
  // up last, after the unlinking.
  fib_route_notify(RTM_DELROUTE, cpu_to_be32(key), fa_to_delete, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
  if (!plen) tb->tb_num_default--;
  fib_remove_alias(trie, tp, l, fa_to_delete);
  if (fa_to_delete->fa_state & FA_S_ACCESSED) fib_flush_route_cache(cfg->fc_nlinfo.nl_net);
  fib_info_release(fa_to_delete->fa_info);
  fib_alias_free_rcu(fa_to_delete);
  return 0;
}

// Walks the trie depth first from the last child to the first, calling
// `leaf_fn` on each leaf; an emptied leaf is unlinked and freed, and each
// internal node is resized once its children are done.
template <typename F>
static int trie_walk_reverse(fib_trie_node *trie, F leaf_fn) {
  fib_trie_node *pn = trie;
  unsigned long cindex = 1;  // the root has one slot
  int found = 0;
  for (;;) {
    // cindex is one more than the slot to visit next. A node with 4 slots starts at 4 and visits
    // 3, 2, 1 and 0; the next test then finds 0 and climbs. After the climb it is the slot just
    // finished, so the scan goes on to its left.
    if (!(cindex--)) {
      u32 pkey = pn->key;
      if (trie_is_root(pn)) break;
      // Resizing may replace pn; its slot in the parent stays the same.
      pn = trie_resize(trie, pn);
      cindex = get_index(pkey, pn);
      continue;
    }
    fib_trie_node *n = get_child(pn, cindex);
    if (!n) continue;
    if (!trie_is_leaf(n)) {
      pn = n;
      cindex = 1ul << n->bits;
      continue;
    }
    u8 slen = 0;
    found += leaf_fn(n, &slen);
    // Aliases are sorted by rising suffix length, so the last one the callback keeps gives the
    // leaf's value. The nodes above are recounted when trie_resize() reaches them.
    n->slen = slen;
    if (hlist_empty(&n->leaf)) {
      put_child_root(pn, n->key, nullptr);
      call_rcu_sched(&n->rcu, leaf_free_rcu);
    }
  }
  return found;
}

int fib_trie_flush(fib_table *tb) {
  fib_lookup_memo_flush_guard memo_flush;
  ASSERT_RTNL();
  return trie_walk_reverse(tb->tb_trie, [tb](fib_trie_node *n, u8 *slen) {
    int found = 0;
    fib_alias *fa;
    hlist_node *tmp;
    hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
      fib_info *fi = fa->fa_info;
      if (!fi || !(fi->fib_flags & RTNH_F_DEAD)) {
        *slen = fa->fa_slen;
        continue;
      }
      // The offload entry is withdrawn while the alias still holds its reference on fi, and the
      // alias itself waits for a grace period because readers may be standing on it.
      fib_offload_del(n->key, KEYLENGTH - fa->fa_slen, fi, fa->fa_tos, fa->fa_type, tb->tb_id);
      hlist_del_rcu(&fa->fa_list);
      fib_info_release(fa->fa_info);
      fib_alias_free_rcu(fa);
      found++;
    }
    return found;
  });
}

// Withdraws this table's routes from the offload but keeps them in the trie. Aliases of another
// table are dropped without releasing their references, so fib_trie_unmerge_local() must have
// copied them first.
void fib_trie_flush_offloaded(fib_table *tb) {
  fib_lookup_memo_flush_guard memo_flush;
  trie_walk_reverse(tb->tb_trie, [tb](fib_trie_node *n, u8 *slen) {
    fib_alias *fa;
    hlist_node *tmp;
    hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
      fib_info *fi = fa->fa_info;
      if (fa->tb_id != tb->tb_id) {
        // A route of the table that shared this trie: its copy lives on in
        // that table, which holds the reference.
        hlist_del_rcu(&fa->fa_list);
        fib_alias_free_rcu(fa);
        continue;
      }
      if (fi && (fi->fib_flags & RTNH_F_OFFLOAD))
        fib_offload_del(n->key, KEYLENGTH - fa->fa_slen, fi, fa->fa_tos, fa->fa_type, tb->tb_id);
      *slen = fa->fa_slen;
    }
    return 0;
  });
}

static int fib_trie_dump_leaf(fib_trie_node *l, fib_table *tb, skbuff *skb, netlink_dump_state *cb) {
  u32 key = l->key;
  long i = 0, s_i = cb->args[4];
  fib_alias *fa;
  hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
    // Aliases of other tables are counted too, so the saved index is a position in the whole list.
    // Resuming at 3 passes over the first three, whichever table they belong to.
    if (i < s_i || fa->tb_id != tb->tb_id) {
      i++;
      continue;
    }
    if (fib_route_fill_msg(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id,
                           fa->fa_type, cpu_to_be32(key), KEYLENGTH - fa->fa_slen, fa->fa_tos, fa->fa_info,
                           NLM_F_MULTI) < 0) {
      // Alias i did not fit in the message, so it is the first to be tried in the next round.
      cb->args[4] = i;
      return -1;
    }
    i++;
  }
  cb->args[4] = i;
  return (int)skb->len;
}

int fib_trie_dump(fib_table *tb, skbuff *skb, netlink_dump_state *cb) {
  fib_trie_node *tp = tb->tb_trie, *l;
  // Resumable state: leaves done, the key to go on from, the alias index.
  long count = cb->args[2];
  u32 key = (u32)cb->args[3];

  while ((l = trie_leaf_walk(&tp, key)) != nullptr) {
    if (fib_trie_dump_leaf(l, tb, skb, cb) < 0) {
      // Saves the key the walk started from. Searching from it again leads to the same leaf while
      // the trie is unchanged, and args[4] skips the aliases already sent.
      cb->args[3] = key;
      cb->args[2] = count;
      return -1;
    }
    ++count;
    key = l->key + 1;
    cb->args[4] = 0;
    if (key < l->key) break;  // wrapped past the last key
  }
  cb->args[3] = key;
  cb->args[2] = count;
  return (int)skb->len;
}

// Needs no grace periods, as the trie was never published. Route information is not released,
// because the copies made by fib_trie_unmerge_local() hold no reference of their own.
static void fib_trie_free_now(fib_table *tb) {
  // Frees every node, leaf and alias of a trie no reader has seen.
  fib_trie_node *pn = tb->tb_trie;
  unsigned long cindex = 1;
  for (;;) {
    if (!(cindex--)) {
      if (trie_is_root(pn)) break;
      fib_trie_node *up = node_parent(pn);
      // The slot in the parent is worked out from pn's key, so this has to come before pn is
      // freed.
      cindex = get_index(pn->key, up);
      trie_node_free_now(pn);
      pn = up;
      continue;
    }
    fib_trie_node *n = get_child(pn, cindex);
    if (!n) continue;
    if (!trie_is_leaf(n)) {
      pn = n;
      cindex = 1ul << n->bits;
      continue;
    }
    fib_alias *fa;
    hlist_node *tmp;
    hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) fib_cache_free(fn_alias_kmem, fa);
    fib_cache_free(trie_leaf_kmem, n);
  }
  kfree(tb);
}

// Returns oldtb itself if it already has its own trie, a new local table otherwise, or null when
// memory runs out. The shared trie is only read, so a failure leaves it whole; on success it still
// has its local aliases until fib_trie_flush_offloaded() drops them.
fib_table *fib_trie_unmerge_local(fib_table *oldtb) {
  fib_lookup_memo_flush_guard memo_flush;
  ASSERT_RTNL();
  if (oldtb->tb_trie == oldtb->tb_root) return oldtb;
  fib_table *local_tb = fib_table_alloc(RT_TABLE_LOCAL, nullptr);
  if (!local_tb) return nullptr;
  fib_trie_node *lt = local_tb->tb_trie, *l, *tp = oldtb->tb_trie;
  u32 key = 0;

  while ((l = trie_leaf_walk(&tp, key)) != nullptr) {
    fib_alias *fa;
    hlist_for_each_entry (fa, &l->leaf, fa_list) {
      if (fa->tb_id != local_tb->tb_id) continue;
      fib_alias *new_fa = (fib_alias *)fib_cache_alloc(fn_alias_kmem);
      if (!new_fa) goto out;
      // The copy shares the route information without a reference of its
      // own: the shared trie's alias goes without releasing it.
      *new_fa = *fa;
      new_fa->fa_list.next = nullptr;
      new_fa->fa_list.pprev = nullptr;
      fib_trie_node *ltp;
      // Searched anew for each alias. The insertion before may have created this leaf, and its
      // rebalancing may have replaced the parent found earlier.
      fib_trie_node *ll = trie_find_node(lt, &ltp, l->key);
      if (trie_insert_alias(lt, ltp, ll, new_fa, nullptr, l->key)) {
        fib_cache_free(fn_alias_kmem, new_fa);
        goto out;
      }
    }
    key = l->key + 1;
    if (key < l->key) break;
  }
  return local_tb;
out:
  fib_trie_free_now(local_tb);
  return nullptr;
}
