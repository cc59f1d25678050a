// The inet peer store: an AVL tree of per-host records per family.
//
// Readers descend without locks under RCU, bounded to INET_PEER_MAXDEPTH
// levels and checked against the sequence count, so a tree rotating under
// them costs a retry through the locked pass, never a loop. Writers hold the
// sequence lock's write side with bottom halves off; they record the path of
// links they followed so insertion, collection and rebalancing touch only
// that path.
#include <veska/bottom_half.h>
#include <veska/inetpeer.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/workqueue.h>

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

namespace {

// The shared empty child: both links to itself, height 0.
constinit inet_peer peer_fake_node = {.avl_left = &peer_fake_node, .avl_right = &peer_fake_node};
constexpr inet_peer *peer_avl_empty = &peer_fake_node;

kmem_cache *peer_cachep;

// Detached trees and records still referenced when the collector ran.
list_head gc_list = LIST_HEAD_INIT(gc_list);
DEFINE_SPINLOCK(gc_lock);
delayed_work_item gc_work;
constexpr unsigned long GC_DELAY = 60 * HZ;

int addr_compare(const inet_peer_addr *a, const inet_peer_addr *b) {
  int n = a->family == 2 ? 2 : 4;
  for (int i = 0; i < n; i++) {
    if (a->a4[i].raw == b->a4[i].raw) continue;
    return a->a4[i].raw < b->a4[i].raw ? -1 : 1;
  }
  return 0;
}

// A reference unless the record is being removed (count -1).
bool get_unless_removed(inet_peer *p) {
  int c = __atomic_load_n(&p->refcnt, __ATOMIC_RELAXED);
  while (c != -1)
    if (__atomic_compare_exchange_n(&p->refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  return false;
}

inet_peer *lookup_rcu(const inet_peer_addr *daddr, inet_peer_base *base) {
  inet_peer *u = rcu_dereference(base->root);
  int count = 0;
  while (u != peer_avl_empty) {
    int cmp = addr_compare(daddr, &u->daddr);
    if (cmp == 0) return get_unless_removed(u) ? u : nullptr;
    u = cmp < 0 ? rcu_dereference(u->avl_left) : rcu_dereference(u->avl_right);
    if (unlikely(++count == INET_PEER_MAXDEPTH)) break;
  }
  return nullptr;
}

// The path of links followed by a writer.
struct peer_path {
  inet_peer **links[INET_PEER_MAXDEPTH];
  int depth;
};

// Under the write side: the node holding `daddr` or the sentinel, with the
// path to it (the last link points at the result).
inet_peer *lookup_locked(const inet_peer_addr *daddr, peer_path *path, inet_peer_base *base) {
  inet_peer **v = &base->root;
  path->depth = 0;
  for (inet_peer *u = *v; u != peer_avl_empty; u = *v) {
    path->links[path->depth++] = v;
    int cmp = addr_compare(daddr, &u->daddr);
    if (cmp == 0) return u;
    v = cmp < 0 ? &u->avl_left : &u->avl_right;
    if (path->depth == INET_PEER_MAXDEPTH) return peer_avl_empty;  // cannot happen in a balanced tree
  }
  path->links[path->depth++] = v;
  return peer_avl_empty;
}

u32 node_height(const inet_peer *p) { return p->avl_height; }

void rebalance(peer_path *path, int depth) {
  while (depth > 0) {
    inet_peer **nodep = path->links[--depth];
    inet_peer *node = *nodep;
    if (node == peer_avl_empty) continue;
    inet_peer *l = node->avl_left, *r = node->avl_right;
    u32 lh = node_height(l), rh = node_height(r);
    if (lh > rh + 1) {
      inet_peer *ll = l->avl_left, *lr = l->avl_right;
      u32 llh = node_height(ll), lrh = node_height(lr);
      if (llh >= lrh) {
        rcu_assign_pointer(node->avl_left, lr);
        node->avl_height = lrh + 1;
        rcu_assign_pointer(l->avl_right, node);
        l->avl_height = node->avl_height + 1;
        rcu_assign_pointer(*nodep, l);
      } else {
        inet_peer *lrl = lr->avl_left, *lrr = lr->avl_right;
        rcu_assign_pointer(node->avl_left, lrr);
        node->avl_height = rh + 1;
        rcu_assign_pointer(l->avl_right, lrl);
        l->avl_height = rh + 1;
        rcu_assign_pointer(lr->avl_left, l);
        rcu_assign_pointer(lr->avl_right, node);
        lr->avl_height = rh + 2;
        rcu_assign_pointer(*nodep, lr);
      }
    } else if (rh > lh + 1) {
      inet_peer *rr = r->avl_right, *rl = r->avl_left;
      u32 rrh = node_height(rr), rlh = node_height(rl);
      if (rrh >= rlh) {
        rcu_assign_pointer(node->avl_right, rl);
        node->avl_height = rlh + 1;
        rcu_assign_pointer(r->avl_left, node);
        r->avl_height = node->avl_height + 1;
        rcu_assign_pointer(*nodep, r);
      } else {
        inet_peer *rlr = rl->avl_right, *rll = rl->avl_left;
        rcu_assign_pointer(node->avl_right, rll);
        node->avl_height = lh + 1;
        rcu_assign_pointer(r->avl_left, rlr);
        r->avl_height = lh + 1;
        rcu_assign_pointer(rl->avl_right, r);
        rcu_assign_pointer(rl->avl_left, node);
        rl->avl_height = lh + 2;
        rcu_assign_pointer(*nodep, rl);
      }
    } else {
      node->avl_height = (lh > rh ? lh : rh) + 1;
    }
  }
}

void free_peer_rcu(deferred_callback *head) {
  inet_peer *p = container_of(head, inet_peer, rcu);
  kmem_cache_free(peer_cachep, p);
}

// Unlinks `p` from the tree (write side held) and frees it after a grace period.
void unlink_from_pool(inet_peer *p, inet_peer_base *base) {
  peer_path path;
  if (lookup_locked(&p->daddr, &path, base) != p) return;
  inet_peer **delp = path.links[path.depth - 1];
  int delp_index = path.depth - 1;
  if (p->avl_left == peer_avl_empty) {
    rcu_assign_pointer(*delp, p->avl_right);
    path.depth--;
  } else {
    // The rightmost node of the left subtree takes p's place.
    inet_peer **v = &p->avl_left;
    path.links[path.depth++] = v;
    while ((*v)->avl_right != peer_avl_empty && path.depth < INET_PEER_MAXDEPTH) {
      v = &(*v)->avl_right;
      path.links[path.depth++] = v;
    }
    inet_peer *t = *v;
    rcu_assign_pointer(*v, t->avl_left);
    // The path entry that named p's left link now names t's.
    path.depth--;
    t->avl_left = p->avl_left;
    t->avl_right = p->avl_right;
    t->avl_height = p->avl_height;
    rcu_assign_pointer(*delp, t);
    path.links[delp_index + 1] = &t->avl_left;
  }
  rebalance(&path, path.depth);
  base->total--;
  call_rcu(&p->rcu, free_peer_rcu);
}

// Collects unreferenced, old-enough records on the recorded path.
int collect_path(inet_peer_base *base, peer_path *path) {
  u32 ttl = 0;
  if (base->total < inet_peer_threshold)
    ttl = (u32)(inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / HZ * base->total / inet_peer_threshold * HZ);
  inet_peer *victims = nullptr;
  u32 now = (u32)jiffies;
  for (int i = path->depth - 1; i >= 0; i--) {
    inet_peer *p = *path->links[i];
    if (p == peer_avl_empty) continue;
    if (__atomic_load_n(&p->refcnt, __ATOMIC_RELAXED) != 0) continue;
    if (now - p->dtime < ttl) continue;
    int zero = 0;
    if (!__atomic_compare_exchange_n(&p->refcnt, &zero, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) continue;
    p->gc_next = victims;
    victims = p;
  }
  int n = 0;
  while (victims) {
    inet_peer *p = victims;
    victims = p->gc_next;
    unlink_from_pool(p, base);
    n++;
  }
  return n;
}

void peer_collector(work_item *) {
  list_head mine;
  INIT_LIST_HEAD(&mine);
  {
    bh_guard bh;
    spin_lock_guard g(&gc_lock);
    list_splice_init(&gc_list, &mine);
  }
  if (list_empty(&mine)) return;
  inet_peer *p, *n;
  list_for_each_entry_safe (p, n, &mine, gc_list) {
    cond_resched();
    // Children queue behind their parent, so the loop reaches them too.
    if (p->avl_left != peer_avl_empty) {
      list_add_tail(&p->avl_left->gc_list, &mine);
      p->avl_left = peer_avl_empty;
    }
    if (p->avl_right != peer_avl_empty) {
      list_add_tail(&p->avl_right->gc_list, &mine);
      p->avl_right = peer_avl_empty;
    }
    n = list_entry(p->gc_list.next, inet_peer, gc_list);
    if (__atomic_load_n(&p->refcnt, __ATOMIC_ACQUIRE) == 0) {
      list_del(&p->gc_list);
      kmem_cache_free(peer_cachep, p);
    }
  }
  if (list_empty(&mine)) return;
  {
    bh_guard bh;
    spin_lock_guard g(&gc_lock);
    list_splice(&mine, &gc_list);
  }
  schedule_delayed_work(&gc_work, GC_DELAY);
}

void detach_deferred(deferred_callback *head) {
  inet_peer *root = container_of(head, inet_peer, gc_rcu);
  {
    spin_lock_guard g(&gc_lock);
    list_add_tail(&root->gc_list, &gc_list);
  }
  schedule_delayed_work(&gc_work, GC_DELAY);
}

}  // namespace

void inet_peer_base_init(inet_peer_base *base) {
  base->root = peer_avl_empty;
  base->lock.sequence = 0;
  base->total = 0;
}

inet_peer *inet_getpeer(inet_peer_base *base, const inet_peer_addr *daddr, int create) {
  bool invalidated;
  {
    rcu_read_guard rcu;
    unsigned seq = read_seqbegin(&base->lock);
    inet_peer *p = lookup_rcu(daddr, base);
    invalidated = read_seqretry(&base->lock, seq);
    if (p) return p;
  }
  if (!create && !invalidated) return nullptr;

  bh_guard bh;
  write_seqlock(&base->lock);
  peer_path path;
  bool collected = false;
  inet_peer *p;
  for (;;) {
    p = lookup_locked(daddr, &path, base);
    if (p != peer_avl_empty) {
      if (get_unless_removed(p)) {
        write_sequnlock(&base->lock);
        return p;
      }
      // A record marked for removal is never revived: take it out now
      // and make a fresh one in its place.
      unlink_from_pool(p, base);
      continue;
    }
    if (collected) break;
    collected = true;
    if (!collect_path(base, &path) || !create) break;
  }
  p = create ? (inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC) : nullptr;
  if (p) {
    p->daddr = *daddr;
    p->refcnt = 1;
    p->rid = 0;
    p->metrics[0] = ~0u;
    p->rate_tokens = 0;
    // A head start of 60 s fills the first token computation to its cap.
    p->rate_last = jiffies - 60 * HZ;
    p->dtime = (u32)jiffies;
    p->avl_height = 1;
    p->avl_left = peer_avl_empty;
    p->avl_right = peer_avl_empty;
    INIT_LIST_HEAD(&p->gc_list);
    rcu_assign_pointer(*path.links[path.depth - 1], p);
    rebalance(&path, path.depth - 1);
    base->total++;
  }
  write_sequnlock(&base->lock);
  return p;
}

void inet_putpeer(inet_peer *p) {
  p->dtime = (u32)jiffies;
  __atomic_sub_fetch(&p->refcnt, 1, __ATOMIC_RELEASE);
}

bool inet_peer_xrlim_allow(inet_peer *peer, int timeout) {
  if (!peer) return true;
  unsigned long now = jiffies;
  unsigned long token = peer->rate_tokens + (now - peer->rate_last);
  if (token > (unsigned long)(6 * timeout)) token = (unsigned long)(6 * timeout);
  peer->rate_last = now;
  bool rc = false;
  if (token >= (unsigned long)timeout) {
    token -= (unsigned long)timeout;
    rc = true;
  }
  peer->rate_tokens = (u32)token;
  return rc;
}

void inetpeer_invalidate_tree(inet_peer_base *base) {
  inet_peer *root;
  {
    bh_guard bh;
    write_seqlock(&base->lock);
    root = base->root;
    if (root != peer_avl_empty) {
      base->root = peer_avl_empty;
      base->total = 0;
    }
    write_sequnlock(&base->lock);
  }
  if (root != peer_avl_empty) call_rcu(&root->gc_rcu, detach_deferred);
}

void inet_peer_store_init() {
  // Smaller machines keep fewer records before collecting hard.
  if (totalram_pages <= 2048)
    inet_peer_threshold >>= 4;
  else if (totalram_pages <= 4096)
    inet_peer_threshold >>= 2;
  else if (totalram_pages <= 8192)
    inet_peer_threshold >>= 1;
  peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  INIT_DEFERRABLE_WORK(&gc_work, peer_collector);
}
