// The routing tables' level-compressed trie: node records, the longest-prefix
// lookup with backtracking, the position search among a leaf's routes, node
// rebuilding (inflate, halve, collapse) and the key-order leaf walk.
//
// Keys are addresses as 32-bit numbers in host order. Writers hold the
// routing-netlink lock; readers take none, so every child pointer is stored
// with a release after the child is complete, and a replaced node goes only
// after a grace period.
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

#include "fib_internal.h"

kmem_cache *fn_alias_kmem;
kmem_cache *trie_leaf_kmem;

// Indexed by fa_type, so the rows must stay in the numeric order of the route types. Error 0 lets
// a lookup go on to the nexthops; a negative error is what it returns.
const fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},          // unspecified
    {0, RT_SCOPE_UNIVERSE},         // unicast
    {0, RT_SCOPE_HOST},             // local
    {0, RT_SCOPE_LINK},             // broadcast
    {0, RT_SCOPE_LINK},             // anycast
    {0, RT_SCOPE_UNIVERSE},         // multicast
    {-EINVAL, RT_SCOPE_UNIVERSE},   // blackhole
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    {-EACCES, RT_SCOPE_UNIVERSE},   // prohibit
    {-EAGAIN, RT_SCOPE_UNIVERSE},   // throw: rules go on with the next one
    {-EINVAL, RT_SCOPE_NOWHERE},    // address translation
    {-EINVAL, RT_SCOPE_NOWHERE},    // external resolver
    {-EACCES, RT_SCOPE_UNIVERSE},   // refused
};

static constexpr int MAX_WORK = 10;
// Nodes waiting for their grace period may hold at most this much before a
// writer waits for one.
static constexpr size_t TNODE_FREE_SYNC = 128 * 4096;
// Bytes queued by trie_node_free_list() since its last synchronize_sched(). Nodes that collapse()
// queues itself are not counted.
static size_t tnode_free_size;

static inline bool trie_is_root(const fib_trie_node *n) { return n->pos == KEYLENGTH; }
static inline fib_trie_node *node_parent(const fib_trie_node *n) { return READ_ONCE(n->parent); }
static inline void node_set_parent(fib_trie_node *n, fib_trie_node *tp) { WRITE_ONCE(n->parent, tp); }
// Child slots of an internal node; leaves and the root have none to walk.
static inline unsigned long child_length(const fib_trie_node *tn) { return (1ul << tn->bits) & ~1ul; }
static inline fib_trie_node *get_child(fib_trie_node *tn, unsigned long i) { return trie_children(tn)[i]; }
static inline fib_trie_node *get_child_rcu(fib_trie_node *tn, unsigned long i) {
  return rcu_dereference(trie_children(tn)[i]);
}

static inline unsigned long get_index(u32 key, const fib_trie_node *kv) {
  // The root consumes no bits: a shift by the whole key width would be
  // undefined, and every key goes to its only slot.
  if (kv->pos == KEYLENGTH) return 0;
  return (unsigned long)((key ^ kv->key) >> kv->pos);
}

// The key differs from the node in a bit at or above the node's lowest set
// key bit, that is, outside the bits the node leaves to its children.
static inline bool prefix_mismatch(u32 key, const fib_trie_node *n) {
  u32 prefix = n->key;
  return ((key ^ prefix) & (prefix | -prefix)) != 0;
}

// Full means that no key bits are skipped between parent and child, as with a parent at pos 8 and
// a child with pos 5 and bits 3. An empty slot or a leaf is never full.
static inline bool tnode_full(const fib_trie_node *tn, const fib_trie_node *n) {
  return n && !trie_is_leaf(n) && n->pos + n->bits == tn->pos;
}

// --- allocation --------------------------------------------------------------

unsigned fib_trie_objects_live;

// For internal nodes that no reader can reach any more. The 4096 limit must match the one in
// trie_node_new(), as it tells kzalloc memory from vzalloc memory.
void trie_node_free_now(fib_trie_node *n) {
  fib_trie_objects_live--;
  if (trie_node_size(n->bits) <= 4096)
    kfree(n);
  else
    vfree(n);
}

static void trie_node_free_rcu(deferred_callback *head) {
  fib_trie_node *n = container_of(head, fib_trie_node, rcu);
  if (trie_is_leaf(n))
    fib_cache_free(trie_leaf_kmem, n);
  else
    trie_node_free_now(n);
}

static void node_free(fib_trie_node *n) { call_rcu_sched(&n->rcu, trie_node_free_rcu); }

fib_trie_node *trie_node_new(u32 key, int pos, int bits) {
  if (bits >= 30) return nullptr;
  size_t sz = trie_node_size(bits);
  fib_trie_node *tn = (fib_trie_node *)(sz <= 4096 ? kzalloc(sz, GFP_KERNEL) : vzalloc(sz));
  if (!tn) return nullptr;
  fib_trie_objects_live++;
  unsigned shift = (unsigned)(pos + bits);
  tn->empty_children = 1u << bits;
  tn->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
  tn->pos = (u8)pos;
  tn->bits = (u8)bits;
  // A suffix length equal to pos says that no route below leaves more than pos low bits open.
  // trie_put_child() raises it as children arrive.
  tn->slen = (u8)pos;
  return tn;
}

// Nodes freed together are chained through their deferred-free links.
static inline void tnode_free_init(fib_trie_node *tn) { tn->rcu.next = nullptr; }
static inline void tnode_free_append(fib_trie_node *tn, fib_trie_node *n) {
  n->rcu.next = tn->rcu.next;
  tn->rcu.next = &n->rcu;
}

void trie_node_free_list(fib_trie_node *tn) {
  deferred_callback *head = &tn->rcu;
  while (head) {
    deferred_callback *next = head->next;  // read before the record is queued
    fib_trie_node *n = container_of(head, fib_trie_node, rcu);
    tnode_free_size += trie_is_leaf(n) ? sizeof(fib_trie_node) : trie_node_size(n->bits);
    node_free(n);
    head = next;
  }
  // Past 524288 bytes the writer waits for a grace period, so this function can sleep and must not
  // be called inside a read-side section.
  if (tnode_free_size >= TNODE_FREE_SYNC) {
    tnode_free_size = 0;
    synchronize_sched();
  }
}

// --- child bookkeeping --------------------------------------------------------

void trie_put_child(fib_trie_node *tn, unsigned long i, fib_trie_node *n) {
  // Keeps the empty count, the full count and the suffix length in step with the slots. Resizing
  // and lookups rely on them, so slots below the root must not be written directly.
  fib_trie_node **slots = trie_children(tn);
  fib_trie_node *chi = slots[i];
  if (!n && chi) {
    if (++tn->empty_children == 0) tn->full_children++;
  } else if (n && !chi) {
    if (tn->empty_children-- == 0) tn->full_children--;
  }
  bool wasfull = tnode_full(tn, chi), isfull = tnode_full(tn, n);
  if (wasfull && !isfull)
    tn->full_children--;
  else if (!wasfull && isfull)
    tn->full_children++;
  // The value only grows here. After a removal it may stay too high until trie_update_suffix()
  // recounts it, which costs lookups extra visits but hides no route.
  if (n && tn->slen < n->slen) tn->slen = n->slen;
  rcu_assign_pointer(slots[i], n);
}

static void put_child_root(fib_trie_node *tp, u32 key, fib_trie_node *n) {
  if (trie_is_root(tp))
    rcu_assign_pointer(trie_children(tp)[0], n);
  else
    trie_put_child(tp, get_index(key, tp), n);
}

// Runs after the new node is published. A reader backing up from a child not yet redirected
// reaches the replaced node, which still has its slots and its parent and lives until its grace
// period ends.
void trie_update_children(fib_trie_node *tn) {
  for (unsigned long i = child_length(tn); i;) {
    fib_trie_node *inode = get_child(tn, --i);
    if (!inode) continue;
    // A child made by this rebuild already points here: its own children
    // still point at the node it was split from.
    if (node_parent(inode) == tn && !trie_is_leaf(inode))
      trie_update_children(inode);
    else
      node_set_parent(inode, tn);
  }
}

// A route that leaves s low bits open has zeros there, so a child with suffix length pos + k can
// sit only at an index divisible by 2^k. Each longer suffix found therefore widens the stride, and
// most slots of a large node can be passed over.
void trie_update_suffix(fib_trie_node *tn) {
  unsigned slen = tn->pos;
  u64 stride = 2;
  unsigned long len = child_length(tn);
  for (u64 i = 0; i < len; i += stride) {
    fib_trie_node *n = get_child(tn, (unsigned long)i);
    if (!n || n->slen <= slen) continue;
    // With pos 8, a child of suffix length 10 at index 4 takes the stride from 2 to 8 and i back
    // to 0, so the next probe is index 8.
    stride <<= (n->slen - slen);
    slen = n->slen;
    i &= ~(stride - 1);
    // Only index 0, which was probed first, can hold a suffix of pos + bits or more. Once pos +
    // bits - 1 is reached, no later child can beat it.
    if (slen + 1 >= (unsigned)tn->pos + tn->bits) break;
  }
  tn->slen = (u8)slen;
}

// --- rebuilding -----------------------------------------------------------------

static fib_trie_node *trie_replace(fib_trie_node *trie, fib_trie_node *oldtnode, fib_trie_node *tn) {
  // The order matters: tn knows its parent before readers can reach it, and the old nodes are
  // queued for freeing only after nothing in the trie points to them.
  fib_trie_node *tp = node_parent(oldtnode);
  node_set_parent(tn, tp);
  put_child_root(tp, tn->key, tn);
  trie_update_children(tn);
  trie_node_free_list(oldtnode);
  // The children rebuilt out of full nodes may want rebuilding themselves.
  for (unsigned long i = child_length(tn); i;) {
    fib_trie_node *inode = get_child(tn, --i);
    if (tnode_full(tn, inode)) tn = trie_resize(trie, inode);
  }
  return tp;
}

// Doubles a node by taking in the next lower key bit: pos 8 and bits 2 become pos 7 and bits 3,
// and old slot i spreads over 2i and 2i + 1. Returns the parent, or null when memory runs out; the
// trie is then unchanged.
static fib_trie_node *inflate(fib_trie_node *trie, fib_trie_node *oldtnode) {
  fib_trie_node *tn = trie_node_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
  if (!tn) return nullptr;
  tnode_free_init(oldtnode);
  tnode_free_init(tn);
  u32 m = 1u << tn->pos;
  for (unsigned long i = child_length(oldtnode); i;) {
    fib_trie_node *inode = get_child(oldtnode, --i);
    if (!inode) continue;
    if (!tnode_full(oldtnode, inode)) {
      // A leaf, or a node that skips bits, moves as a whole. Its key already has the new bit and
      // picks one of the two slots.
      trie_put_child(tn, get_index(inode->key, tn), inode);
      continue;
    }
    // A full child is absorbed: its halves become children of the new node.
    tnode_free_append(oldtnode, inode);
    if (inode->bits == 1) {
      trie_put_child(tn, 2 * i + 1, get_child(inode, 1));
      trie_put_child(tn, 2 * i, get_child(inode, 0));
      continue;
    }
    // Splits the child at its top bit: pos 5 and bits 3 become two nodes of pos 5 and bits 2. m is
    // that top bit, here 1 << 7, and is set in the upper half's key.
    fib_trie_node *node1 = trie_node_new(inode->key | m, inode->pos, inode->bits - 1);
    if (!node1) goto nomem;
    tnode_free_append(tn, node1);
    {
      fib_trie_node *node0 = trie_node_new(inode->key, inode->pos, inode->bits - 1);
      if (!node0) goto nomem;
      tnode_free_append(tn, node0);
      // k walks the upper half while j walks the lower one. bits is at least 2 here, so j starts
      // even and two steps a round end exactly at 0. With 8 children the first round moves 7, 3, 6
      // and 2.
      for (unsigned long k = child_length(inode), j = k / 2; j;) {
        trie_put_child(node1, --j, get_child(inode, --k));
        trie_put_child(node0, j, get_child(inode, j));
        trie_put_child(node1, --j, get_child(inode, --k));
        trie_put_child(node0, j, get_child(inode, j));
      }
      // This early parent link is what trie_update_children() tests to descend into the halves and
      // redirect the children they took over.
      node1->parent = tn;
      node0->parent = tn;
      trie_put_child(tn, 2 * i + 1, node1);
      trie_put_child(tn, 2 * i, node0);
    }
  }
  // The new nodes are live now: only the old ones go.
  tn->rcu.next = nullptr;
  return trie_replace(trie, oldtnode, tn);
nomem:
  // Nothing has been published: free the new nodes at once.
  for (deferred_callback *h = &tn->rcu; h;) {
    deferred_callback *next = h->next;
    trie_node_free_now(container_of(h, fib_trie_node, rcu));
    h = next;
  }
  return nullptr;
}

// Folds slots 2i and 2i + 1 into slot i of a node half the size. A lone child moves up directly;
// two children get a new 1-bit node at the old pos. Null means out of memory with the trie
// unchanged.
static fib_trie_node *halve(fib_trie_node *trie, fib_trie_node *oldtnode) {
  fib_trie_node *tn = trie_node_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
  if (!tn) return nullptr;
  tnode_free_init(oldtnode);
  tnode_free_init(tn);
  for (unsigned long i = child_length(oldtnode); i;) {
    fib_trie_node *node1 = get_child(oldtnode, --i);
    fib_trie_node *node0 = get_child(oldtnode, --i);
    if (!node1 || !node0) {
      trie_put_child(tn, i / 2, node1 ? node1 : node0);
      continue;
    }
    fib_trie_node *inode = trie_node_new(node0->key, oldtnode->pos, 1);
    if (!inode) {
      for (deferred_callback *h = &tn->rcu; h;) {
        deferred_callback *next = h->next;
        trie_node_free_now(container_of(h, fib_trie_node, rcu));
        h = next;
      }
      return nullptr;
    }
    tnode_free_append(tn, inode);
    trie_put_child(inode, 1, node1);
    trie_put_child(inode, 0, node0);
    inode->parent = tn;
    trie_put_child(tn, i / 2, inode);
  }
  tn->rcu.next = nullptr;
  return trie_replace(trie, oldtnode, tn);
}

// Puts the only child, or null if there is none, in the node's own slot. The child's key holds the
// skipped bits, so none are lost.
static fib_trie_node *collapse(fib_trie_node *oldtnode) {
  fib_trie_node *n = nullptr;
  for (unsigned long i = child_length(oldtnode); !n && i;) n = get_child(oldtnode, --i);
  fib_trie_node *tp = node_parent(oldtnode);
  put_child_root(tp, oldtnode->key, n);
  if (n) node_set_parent(n, tp);
  node_free(oldtnode);
  return tp;
}

// A full child counts twice because it fills both new slots. With 8 slots, 6 in use and 2 of them
// full, 50 * 8 reaches 8 * 50. Directly below the root the limit is 8 * 30, so 5 are enough. At
// pos 0 there is no lower bit to take.
static bool should_inflate(const fib_trie_node *tp, const fib_trie_node *tn) {
  unsigned long used = child_length(tn);
  unsigned long threshold = used * (trie_is_root(tp) ? 30 : 50);
  used -= tn->empty_children;
  used += tn->full_children;
  return used > 1 && tn->pos && 50 * used >= threshold;
}

// With 16 slots the limit is 400, so 2 or 3 children cause halving and 4 do not; directly below
// the root it is 240, so only 2 do. The gap to the inflate limit keeps nodes from swinging between
// sizes.
static bool should_halve(const fib_trie_node *tp, const fib_trie_node *tn) {
  unsigned long used = child_length(tn);
  unsigned long threshold = used * (trie_is_root(tp) ? 15 : 25);
  used -= tn->empty_children;
  return used > 1 && tn->bits > 1 && 100 * used < threshold;
}

static bool should_collapse(const fib_trie_node *tn) { return child_length(tn) - tn->empty_children < 2; }

// Returns the parent, from which trie_rebalance() climbs on. The node passed in may be queued for
// freeing, so callers must not use it afterwards.
fib_trie_node *trie_resize(fib_trie_node *trie, fib_trie_node *tn) {
  fib_trie_node *tp = node_parent(tn);
  unsigned long cindex = get_index(tn->key, tp);
  int max_work = MAX_WORK;

  while (should_inflate(tp, tn) && max_work) {
    tp = inflate(trie, tn);
    if (!tp) break;
    max_work--;
    tn = get_child(tp, cindex);
  }
  // A failed inflate leaves tp null and tn in place, so the parent is read again. Lack of memory
  // costs a good shape, not routes.
  tp = node_parent(tn);
  if (max_work != MAX_WORK) return tp;

  while (should_halve(tp, tn) && max_work) {
    tp = halve(trie, tn);
    if (!tp) break;
    max_work--;
    tn = get_child(tp, cindex);
  }
  if (should_collapse(tn)) return collapse(tn);
  tp = node_parent(tn);
  if (max_work != MAX_WORK) return tp;

  // Without a rebuild, the suffix length may be too high after a removal, or still unknown to the
  // parent after an insertion.
  if (tn->slen > tn->pos) {
    trie_update_suffix(tn);
    if (tn->slen > tp->slen) tp->slen = tn->slen;
  }
  return tp;
}

void trie_rebalance(fib_trie_node *trie, fib_trie_node *tn) {
  while (!trie_is_root(tn)) tn = trie_resize(trie, tn);
}

// --- lookups ---------------------------------------------------------------------

fib_trie_node *trie_find_node(fib_trie_node *trie, fib_trie_node **tp, u32 key) {
  // Finds only an exact key. Even when the result is null, *tp is the node whose slot for this key
  // an insertion has to change.
  fib_trie_node *pn, *n = trie;
  unsigned long index = 0;
  do {
    pn = n;
    n = get_child_rcu(n, index);
    if (!n) break;
    index = get_index(key, n);
    // A leaf matches only its own key; a node only keys sharing its bits.
    if (index >> n->bits) {
      n = nullptr;
      break;
    }
  } while (!trie_is_leaf(n));
  *tp = pn;
  return n;
}

// Aliases are sorted by rising suffix length, then falling table id, falling TOS and rising
// priority value. The result is the first one not ahead of the given TOS and priority, so callers
// must still compare both. Null means that this suffix and table have no such alias.
fib_alias *fib_find_alias_pos(hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id) {
  if (!fah) return nullptr;
  fib_alias *fa;
  hlist_for_each_entry (fa, fah, fa_list) {
    if (fa->fa_slen < slen) continue;
    if (fa->fa_slen != slen) break;
    if (fa->tb_id > tb_id) continue;
    if (fa->tb_id != tb_id) break;
    if (fa->fa_tos > tos) continue;
    if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos) return fa;
  }
  return nullptr;
}

// Returns 0 with res filled in, the error of the matched route type, or -EAGAIN without a match.
// Table ids are not compared: in a shared trie the routes of both tables compete, and for equal
// prefixes the higher id comes first.
int fib_table_lookup(fib_table *tb, const flow4 *flp, fib_lookup_result *res, int fib_flags) {
  fib_trie_node *root = tb->tb_trie;
  u32 key = be32_to_cpu(flp->daddr);
  fib_trie_node *pn = root, *n;
  unsigned long cindex = 0, index;
  fib_trie_node **cptr;
  fib_alias *fa;

  n = get_child_rcu(pn, 0);
  if (!n) return -EAGAIN;

  // Descend to the longest candidate, remembering the deepest node that
  // has shorter prefixes below it.
  for (;;) {
    index = get_index(key, n);
    if (index >> n->bits) break;
    if (trie_is_leaf(n)) goto found;
    if (n->slen > n->pos) {
      pn = n;
      cindex = index;
    }
    n = get_child_rcu(n, index);
    if (unlikely(!n)) goto backtrace;
  }

  // Prefix search, backing up through the remembered nodes.
  for (;;) {
    // A shorter prefix has zeros in the bits it leaves open, so below a node reached this way slot
    // 0 is the one to follow.
    cptr = trie_children(n);
    if (unlikely(prefix_mismatch(key, n)) || n->slen == n->pos) goto backtrace;
    if (unlikely(trie_is_leaf(n))) break;
    while ((n = rcu_dereference(*cptr)) == nullptr) {
    backtrace:
      while (!cindex) {
        u32 pkey = pn->key;
        if (trie_is_root(pn)) return -EAGAIN;
        pn = node_parent(pn);
        cindex = get_index(pkey, pn);
      }
      // Clearing the lowest set bit gives the next shorter prefix: index 6 (110) leads to 4 (100),
      // then to 0. The indexes between them cannot cover the key.
      cindex &= cindex - 1;
      cptr = &trie_children(pn)[cindex];
    }
  }

found:
  index = key ^ n->key;
  hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
    fib_info *fi = fa->fa_info;
    if (fa->fa_slen != KEYLENGTH && (index >> fa->fa_slen)) continue;
    if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos) continue;
    if (READ_ONCE(fi->fib_dead)) continue;
    if (fi->fib_scope < flp->flowi4_scope) continue;
    if (!(fa->fa_state & FA_S_ACCESSED)) fa->fa_state |= FA_S_ACCESSED;
    int err = fib_props[fa->fa_type].error;
    if (unlikely(err < 0)) return err;
    if (fi->fib_flags & RTNH_F_DEAD) continue;
    for (int nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
      const fib_nexthop *nh = &fi->fib_nh[nhsel];
      u32 nhf = READ_ONCE(nh->nh_flags);
      if (nhf & RTNH_F_DEAD) continue;
      if ((nhf & RTNH_F_LINKDOWN) && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE) &&
          fib_dev_ignores_linkdown(nh->nh_dev))
        continue;
      if (!(flp->flowi4_flags & FLOWI_FLAG_SKIP_NH_OIF) && flp->flowi4_oif && flp->flowi4_oif != nh->nh_oif)
        continue;
      if (!(fib_flags & FIB_LOOKUP_NOREF_FLAG)) __atomic_fetch_add(&fi->fib_clntref, 1, __ATOMIC_RELAXED);
      res->prefixlen = (u8)(KEYLENGTH - fa->fa_slen);
      res->nh_sel = (u8)nhsel;
      res->type = fa->fa_type;
      res->scope = fi->fib_scope;
      res->fi = fi;
      res->table = tb;
      res->fa_head = &n->leaf;
      return 0;
    }
  }
  // No alias here was usable, but a shorter prefix may be. pn and cindex still mark where to go
  // on.
  goto backtrace;
}

// Returns the leaf with the smallest key not below `key`. *tn becomes its parent, so the next call
// can start there, provided that node cannot be freed between the calls.
fib_trie_node *trie_leaf_walk(fib_trie_node **tn, u32 key) {
  fib_trie_node *pn, *n = *tn;
  unsigned long cindex;

  do {
    pn = n;
    // A key not above the node's own puts the whole subtree ahead, so the scan starts at slot 0. A
    // key past the subtree gives an index beyond the slots, and the second loop climbs.
    cindex = (key > pn->key) ? get_index(key, pn) : 0;
    if (cindex >> pn->bits) break;
    n = get_child_rcu(pn, cindex++);
    if (!n) break;
    if (trie_is_leaf(n) && n->key >= key) goto found;
  } while (!trie_is_leaf(n));

  while (!trie_is_root(pn)) {
    if (cindex >= (1ul << pn->bits)) {
      fib_trie_node *pp = node_parent(pn);
      cindex = get_index(pn->key, pp) + 1;
      pn = pp;
      continue;
    }
    n = get_child_rcu(pn, cindex++);
    if (!n) continue;
    if (trie_is_leaf(n)) goto found;
    pn = n;
    cindex = 0;
  }
  *tn = pn;
  return nullptr;
found:
  *tn = pn;
  return n;
}

// --- tables ------------------------------------------------------------------------

fib_table *fib_table_alloc(u32 id, fib_table *share) {
  size_t sz = sizeof(fib_table) + (share ? 0 : trie_node_size(0));
  fib_table *tb = (fib_table *)kzalloc(sz, GFP_KERNEL);
  if (!tb) return nullptr;
  tb->tb_id = id;
  if (share) {
    tb->tb_trie = share->tb_trie;
  } else {
    fib_trie_node *root = tb->tb_root;
    root->key = 0;
    // This pos marks the root for trie_is_root(). With the largest suffix length already set,
    // node_push_suffix() stops here at the latest.
    root->pos = KEYLENGTH;
    root->bits = 0;
    root->slen = KEYLENGTH;
    tb->tb_trie = root;
  }
  return tb;
}

static void fib_table_free_rcu(deferred_callback *head) { kfree(container_of(head, fib_table, rcu)); }

void fib_table_free(fib_table *tb) {
  call_rcu_sched(&tb->rcu, fib_table_free_rcu);
  fib_lookup_memo_flush();
}
