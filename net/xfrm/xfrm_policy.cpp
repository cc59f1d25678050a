// The security policy database: per namespace, policies for the three
// traffic directions in priority-ordered chains (hashed by address when the
// selector's prefixes reach the thresholds, else in one inexact list per
// direction), an index table, the list of all policies, and per-socket
// policies that live only on that list.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/flow6.h>
#include <veska/jhash.h>
#include <veska/mm.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/xfrm.h>

void (*xfrm_ipv6_route_flush_hook)(net_namespace *net);

namespace {

// Serialises table growth against threshold rebuilds.
DEFINE_MUTEX(xfrm_policy_resize_mutex);

struct policy_lock_guard {
  bh_guard bh;
  explicit policy_lock_guard(net_namespace *) {}
  policy_lock_guard(const policy_lock_guard &) = delete;
  policy_lock_guard &operator=(const policy_lock_guard &) = delete;
};

u32 now_seconds() { return (u32)get_seconds(); }

// ---- Selector matching ----

bool addr4_match(u32 a, u32 b, u8 prefixlen) {
  if (!prefixlen) return true;
  if (prefixlen >= 32) return a == b;
  u32 mask = ~0u << (32 - prefixlen);
  return ((be32_to_cpu(be32{a}) ^ be32_to_cpu(be32{b})) & mask) == 0;
}

bool addr6_match(const u8 *a, const u8 *b, u8 prefixlen) {
  if (prefixlen > 128) prefixlen = 128;
  unsigned words = prefixlen / 32, rem = prefixlen % 32;
  if (words && memcmp(a, b, words * 4)) return false;
  if (rem) {
    u32 wa = get_unaligned_be32(a + words * 4), wb = get_unaligned_be32(b + words * 4);
    if ((wa ^ wb) & (~0u << (32 - rem))) return false;
  }
  return true;
}

struct port_pair {
  be16 d, s;
};

port_pair ports_of(u8 proto, const void *uli) {
  const u8 *u = (const u8 *)uli;
  switch (proto) {
    case 6:
    case 17:
    case 132:
    case 136: {
      port_pair p;
      __builtin_memcpy(&p.s, u, 2);
      __builtin_memcpy(&p.d, u + 2, 2);
      return p;
    }
    case 1:
    case 58:  // destination = code, source = type
      return {cpu_to_be16(u[1]), cpu_to_be16(u[0])};
    case 135:
      return {cpu_to_be16(0), cpu_to_be16(u[0])};
    case 47: {
      u32 key = get_unaligned_be32(u);
      return {cpu_to_be16((u16)(key & 0xffff)), cpu_to_be16((u16)(key >> 16))};
    }
    default:
      return {cpu_to_be16(0), cpu_to_be16(0)};
  }
}

bool ports_and_rest_match(const xfrm_flow_selector *sel, u8 proto, const void *uli, int oif) {
  port_pair p = ports_of(proto, uli);
  if (((p.d ^ sel->dport) & sel->dport_mask).raw) return false;
  if (((p.s ^ sel->sport) & sel->sport_mask).raw) return false;
  if (sel->proto && sel->proto != proto) return false;
  if (sel->ifindex && sel->ifindex != oif) return false;
  return true;
}

// ---- Chains ----

u32 prefix_mask(u8 bits) { return bits == 0 ? 0 : bits >= 32 ? ~0u : ~0u << (32 - bits); }

u32 addr4_hash2(const xfrm_address *d, const xfrm_address *s, u8 dbits, u8 sbits) {
  u32 dh = be32_to_cpu(be32{d->a4}) & prefix_mask(dbits);
  u32 sh = be32_to_cpu(be32{s->a4}) & prefix_mask(sbits);
  return jhash_2words(dh, sh, 0);
}

// Jenkins hash over the first n/32 whole words, seeded by the masked next
// word; words are read in host order.
u32 addr6_prefix_hash(const xfrm_address *a, u8 n) {
  if (n > 128) n = 128;
  unsigned words = n / 32, rem = n % 32;
  u32 init = 0;
  if (rem) init = be32_to_cpu(be32{a->a6[words]}) & (~0u << (32 - rem));
  u32 w[4];
  for (unsigned i = 0; i < words; i++) w[i] = be32_to_cpu(be32{a->a6[i]});
  // lookup3 over a word array
  u32 x = JHASH_INITVAL + (words << 2) + init, y = x, z = x;
  const u32 *k = w;
  unsigned len = words;
  auto mix = [&]() {
    x -= z;
    x ^= jhash_rol32(z, 4);
    z += y;
    y -= x;
    y ^= jhash_rol32(x, 6);
    x += z;
    z -= y;
    z ^= jhash_rol32(y, 8);
    y += x;
    x -= z;
    x ^= jhash_rol32(z, 16);
    z += y;
    y -= x;
    y ^= jhash_rol32(x, 19);
    x += z;
    z -= y;
    z ^= jhash_rol32(y, 4);
    y += x;
  };
  while (len > 3) {
    x += k[0];
    y += k[1];
    z += k[2];
    mix();
    len -= 3;
    k += 3;
  }
  switch (len) {
    case 3:
      z += k[2];
      [[fallthrough]];
    case 2:
      y += k[1];
      [[fallthrough]];
    case 1:
      x += k[0];
      z ^= y;
      z -= jhash_rol32(y, 14);
      x ^= z;
      x -= jhash_rol32(z, 11);
      y ^= x;
      y -= jhash_rol32(x, 25);
      z ^= y;
      z -= jhash_rol32(y, 16);
      x ^= z;
      x -= jhash_rol32(z, 4);
      y ^= x;
      y -= jhash_rol32(x, 14);
      z ^= y;
      z -= jhash_rol32(y, 24);
      break;
    case 0:
      break;
  }
  return z;
}

u32 addr_hash(const xfrm_address *d, const xfrm_address *s, u16 family, const xfrm_policy_bydst_table *t,
              u8 dbits4, u8 sbits4, u8 dbits6, u8 sbits6, u32 hmask) {
  (void)t;
  u32 h;
  if (family == AF_INET)
    h = addr4_hash2(d, s, dbits4, sbits4);
  else if (family == AF_INET6)
    h = addr6_prefix_hash(d, dbits6) ^ addr6_prefix_hash(s, sbits6);
  else
    h = 0;
  h ^= h >> 16;
  return h & hmask;
}

u32 idx_bucket(u32 index, u32 hmask) { return (index ^ (index >> 8)) & hmask; }

hlist_head *hash_table_alloc(u32 buckets) {
  size_t sz = buckets * sizeof(hlist_head);
  hlist_head *t;
  if (sz <= 4096)
    t = (hlist_head *)kzalloc(sz, GFP_KERNEL);
  else
    t = (hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, get_order(sz));
  return t;
}

void hash_table_free(hlist_head *t, u32 buckets) {
  size_t sz = buckets * sizeof(hlist_head);
  if (sz <= 4096)
    kfree(t);
  else
    free_pages((unsigned long)t, get_order(sz));
}

// ---- Linking ----

void policy_link_locked(xfrm_policy *pol, int dir) {
  netns_ipsec *x = &pol->net->xfrm;
  list_add(&pol->walk.all, &x->policy_all);
  x->policy_count[dir]++;
  xfrm_pol_hold(pol);
}

xfrm_policy *policy_unlink_locked(xfrm_policy *pol, int dir) {
  netns_ipsec *x = &pol->net->xfrm;
  if (list_empty(&pol->walk.all)) return nullptr;
  if (!hlist_unhashed(&pol->bydst)) {
    hlist_del_init_rcu(&pol->bydst);
    hlist_del_init(&pol->byidx);
  }
  list_del_init(&pol->walk.all);
  x->policy_count[dir]--;
  return pol;
}

void policy_kill(xfrm_policy *pol) {
  pol->walk.dead = 1;
  __atomic_add_fetch(&pol->genid, 1, __ATOMIC_RELAXED);
  if (del_timer(&pol->polq.hold_timer)) xfrm_pol_put(pol);
  skb_queue_purge(&pol->polq.hold_queue);
  if (del_timer(&pol->timer)) xfrm_pol_put(pol);
  xfrm_pol_put(pol);
}

bool index_in_use(netns_ipsec *x, u32 idx) {
  hlist_head *b = &x->policy_byidx[idx_bucket(idx, x->policy_idx_hmask)];
  hlist_node *n;
  hlist_for_each(n, b) if (container_of(n, xfrm_policy, byidx)->index == idx) return true;
  return false;
}

u32 index_generate(netns_ipsec *x, int dir, u32 preset) {
  for (;;) {
    u32 idx;
    if (preset) {
      idx = preset;
      preset = 0;
    } else {
      idx = x->idx_generator | (u32)dir;
      x->idx_generator += 8;
    }
    if (!idx) idx = 8;
    if (!index_in_use(x, idx)) return idx;
  }
}

bool policy_selector_equal(const xfrm_flow_selector *a, const xfrm_flow_selector *b) {
  return memcmp(a, b, sizeof(*a)) == 0;
}

bool policy_mark_compatible(const xfrm_policy *n, const xfrm_policy *e) {
  if (n->mark.v == e->mark.v && n->mark.m == e->mark.m) return true;
  return ((n->mark.v & n->mark.m) & e->mark.m) == e->mark.v && n->priority == e->priority;
}

bool grow_due(u32 hmask, u32 count) { return hmask + 1 < XFRM_HASH_MAX && count > hmask; }

void policy_lifetime_timer(unsigned long data);

// ---- Growth and rebuild ----

// Moves an old bucket into the new table keeping the order of entries that
// land in the same new bucket.
void bydst_transfer(hlist_head *list, hlist_head *ndsttable, u32 nhmask, u8 dbits4, u8 sbits4, u8 dbits6,
                    u8 sbits6) {
  while (!hlist_empty(list)) {
    hlist_node *entry0 = nullptr;
    u32 h0 = 0;
    hlist_node *n = list->first;
    while (n) {
      hlist_node *next = n->next;
      xfrm_policy *pol = container_of(n, xfrm_policy, bydst);
      u32 h = addr_hash(&pol->selector.daddr, &pol->selector.saddr, pol->family, nullptr, dbits4, sbits4,
                        dbits6, sbits6, nhmask);
      if (!entry0) {
        hlist_del_rcu(n);
        hlist_add_head_rcu(n, ndsttable + h);
        h0 = h;
        entry0 = n;
      } else if (h == h0) {
        hlist_del_rcu(n);
        hlist_add_behind(n, entry0);
        entry0 = n;
      }
      n = next;
    }
  }
}

void bydst_resize(net_namespace *net, int dir) {
  netns_ipsec *x = &net->xfrm;
  u32 hmask = x->policy_bydst[dir].hmask;
  u32 nhmask = (hmask + 1) * 2 - 1;
  hlist_head *ndst = hash_table_alloc(nhmask + 1);
  if (!ndst) return;
  hlist_head *odst;
  {
    policy_lock_guard g(net);
    xfrm_policy_bydst_table *t = &x->policy_bydst[dir];
    odst = t->table;
    for (int i = (int)hmask; i >= 0; i--)
      bydst_transfer(odst + i, ndst, nhmask, t->dbits4, t->sbits4, t->dbits6, t->sbits6);
    t->table = ndst;
    t->hmask = nhmask;
  }
  synchronize_rcu();
  hash_table_free(odst, hmask + 1);
}

void byidx_resize(net_namespace *net) {
  netns_ipsec *x = &net->xfrm;
  u32 hmask = x->policy_idx_hmask;
  u32 nhmask = (hmask + 1) * 2 - 1;
  hlist_head *nidx = hash_table_alloc(nhmask + 1);
  if (!nidx) return;
  hlist_head *oidx;
  {
    policy_lock_guard g(net);
    oidx = x->policy_byidx;
    for (u32 i = hmask + 1; i-- > 0;) {
      while (!hlist_empty(oidx + i)) {
        hlist_node *n = oidx[i].first;
        xfrm_policy *pol = container_of(n, xfrm_policy, byidx);
        hlist_del(n);
        hlist_add_head(n, nidx + idx_bucket(pol->index, nhmask));
      }
    }
    x->policy_byidx = nidx;
    x->policy_idx_hmask = nhmask;
  }
  synchronize_rcu();
  hash_table_free(oidx, hmask + 1);
}

bool idx_grow_due(netns_ipsec *x) {
  u32 total = x->policy_count[0] + x->policy_count[1] + x->policy_count[2];
  return x->policy_idx_hmask + 1 < XFRM_HASH_MAX && total > x->policy_idx_hmask;
}

void xfrm_policy_hash_grow_work(work_item *work) {
  net_namespace *net = container_of(work, net_namespace, xfrm.policy_hash_work);
  netns_ipsec *x = &net->xfrm;
  mutex_guard g(&xfrm_policy_resize_mutex);
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++)
    if (grow_due(x->policy_bydst[dir].hmask, x->policy_count[dir])) bydst_resize(net, dir);
  if (idx_grow_due(x)) byidx_resize(net);
}

void xfrm_policy_hash_rebuild_work(work_item *work) {
  net_namespace *net = container_of(work, net_namespace, xfrm.policy_hthresh_work);
  netns_ipsec *x = &net->xfrm;
  mutex_guard mg(&xfrm_policy_resize_mutex);
  u8 lbits4, rbits4, lbits6, rbits6;
  unsigned seq;
  do {
    seq = read_seqbegin(&x->hthresh_lock);
    lbits4 = x->hthresh_lbits4;
    rbits4 = x->hthresh_rbits4;
    lbits6 = x->hthresh_lbits6;
    rbits6 = x->hthresh_rbits6;
  } while (read_seqretry(&x->hthresh_lock, seq));

  policy_lock_guard g(net);
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    xfrm_policy_bydst_table *t = &x->policy_bydst[dir];
    while (!hlist_empty(&x->policy_inexact[dir])) hlist_del_init(x->policy_inexact[dir].first);
    for (u32 i = 0; i <= t->hmask; i++)
      while (!hlist_empty(&t->table[i])) hlist_del_init(t->table[i].first);
    if (dir == XFRM_POLICY_OUT) {
      t->dbits4 = rbits4;
      t->sbits4 = lbits4;
      t->dbits6 = rbits6;
      t->sbits6 = lbits6;
    } else {
      t->dbits4 = lbits4;
      t->sbits4 = rbits4;
      t->dbits6 = lbits6;
      t->sbits6 = rbits6;
    }
  }
  // Oldest first, so that equal priorities keep their insertion order.
  xfrm_policy *pol;
  list_for_each_entry_reverse(pol, &x->policy_all, walk.all) {
    if (pol->walk.dead) continue;
    int dir = (int)(pol->index & 7);
    if (dir >= XFRM_POLICY_MAX) continue;
    hlist_head *chain = xfrm_policy_chain_for_selector(net, &pol->selector, pol->family, dir);
    hlist_node *newpos = nullptr, *n;
    hlist_for_each(n, chain) {
      if (pol->priority >= container_of(n, xfrm_policy, bydst)->priority)
        newpos = n;
      else
        break;
    }
    if (newpos)
      hlist_add_behind(&pol->bydst, newpos);
    else
      hlist_add_head(&pol->bydst, chain);
  }
}

void policy_free_rcu(deferred_callback *rcu) {
  xfrm_policy *pol = container_of(rcu, xfrm_policy, rcu);
  kfree(pol);
}

const flow_cache_ops xfrm_policy_fc_ops = {
    .get = xfrm_policy_cache_get,
    .check = xfrm_policy_cache_check,
    .delete_obj = xfrm_policy_cache_delete,
};

}  // namespace

bool xfrm_flow_selector_match(const xfrm_flow_selector *sel, const void *fl, u16 family) {
  if (family == AF_INET) {
    const flow4 *f = (const flow4 *)fl;
    return addr4_match(f->daddr.raw, sel->daddr.a4, sel->prefixlen_d) &&
           addr4_match(f->saddr.raw, sel->saddr.a4, sel->prefixlen_s) &&
           ports_and_rest_match(sel, f->flowi4_proto, &f->uli, f->flowi4_oif);
  }
  if (family == AF_INET6) {
    const flow6 *f = (const flow6 *)fl;
    return addr6_match(f->daddr.s6_addr, sel->daddr.bytes, sel->prefixlen_d) &&
           addr6_match(f->saddr.s6_addr, sel->saddr.bytes, sel->prefixlen_s) &&
           ports_and_rest_match(sel, f->flowi6_proto, &f->uli, f->flowi6_oif);
  }
  return false;
}

hlist_head *xfrm_policy_chain_for_selector(net_namespace *net, const xfrm_flow_selector *sel, u16 family,
                                           int dir) {
  netns_ipsec *x = &net->xfrm;
  xfrm_policy_bydst_table *t = &x->policy_bydst[dir];
  if (family == AF_INET && (sel->prefixlen_d < t->dbits4 || sel->prefixlen_s < t->sbits4))
    return &x->policy_inexact[dir];
  if (family == AF_INET6 && (sel->prefixlen_d < t->dbits6 || sel->prefixlen_s < t->sbits6))
    return &x->policy_inexact[dir];
  return t->table +
         addr_hash(&sel->daddr, &sel->saddr, family, t, t->dbits4, t->sbits4, t->dbits6, t->sbits6, t->hmask);
}

hlist_head *xfrm_policy_chain_for_flow(net_namespace *net, const xfrm_address *daddr,
                                       const xfrm_address *saddr, u16 family, int dir) {
  xfrm_policy_bydst_table *t = &net->xfrm.policy_bydst[dir];
  return t->table + addr_hash(daddr, saddr, family, t, t->dbits4, t->sbits4, t->dbits6, t->sbits6, t->hmask);
}

flow_cache_object *xfrm_policy_cache_get(flow_cache_object *flo) {
  xfrm_policy *pol = container_of(flo, xfrm_policy, flo);
  if (READ_ONCE(pol->walk.dead)) return nullptr;
  xfrm_pol_hold(pol);
  return flo;
}

bool xfrm_policy_cache_check(flow_cache_object *flo) {
  return !READ_ONCE(container_of(flo, xfrm_policy, flo)->walk.dead);
}

void xfrm_policy_cache_delete(flow_cache_object *flo) { xfrm_pol_put(container_of(flo, xfrm_policy, flo)); }

xfrm_policy *xfrm_policy_alloc(net_namespace *net, gfp_t gfp) {
  auto *pol = (xfrm_policy *)kzalloc(sizeof(xfrm_policy), gfp);
  if (!pol) return nullptr;
  pol->net = net;
  INIT_LIST_HEAD(&pol->walk.all);
  INIT_HLIST_NODE(&pol->bydst);
  INIT_HLIST_NODE(&pol->byidx);
  pol->refcnt = 1;
  skb_queue_head_init(&pol->polq.hold_queue);
  setup_timer(&pol->timer, policy_lifetime_timer, (unsigned long)pol);
  setup_timer(&pol->polq.hold_timer, xfrm_policy_queue_timer, (unsigned long)pol);
  pol->flo.ops = &xfrm_policy_fc_ops;
  return pol;
}

void xfrm_policy_destroy(xfrm_policy *pol) {
  // A policy freed alive or with a pending timer is a caller's bug; the
  // timers are stopped anyway so that nothing runs on freed memory.
  WARN_ON(!pol->walk.dead);
  WARN_ON(del_timer(&pol->timer) | del_timer(&pol->polq.hold_timer));
  call_rcu(&pol->rcu, policy_free_rcu);
}

void xfrm_policy_queue_move(xfrm_policy *old, xfrm_policy *n) {
  skb_queue *src = &old->polq.hold_queue, *dst = &n->polq.hold_queue;
  if (skb_queue_empty(src)) return;
  while (skbuff *skb = __skb_dequeue(src)) __skb_queue_tail(dst, skb);
  // The packets are retried at once under the new policy.
  if (del_timer(&old->polq.hold_timer)) xfrm_pol_put(old);
  n->polq.timeout = 10;
  if (!mod_timer(&n->polq.hold_timer, jiffies)) xfrm_pol_hold(n);
}

int xfrm_policy_insert(int dir, xfrm_policy *policy, int excl) {
  net_namespace *net = policy->net;
  netns_ipsec *x = &net->xfrm;
  xfrm_policy *old = nullptr;
  {
    policy_lock_guard g(net);
    hlist_head *chain = xfrm_policy_chain_for_selector(net, &policy->selector, policy->family, dir);
    hlist_node *newpos = nullptr, *n;
    hlist_for_each(n, chain) {
      xfrm_policy *e = container_of(n, xfrm_policy, bydst);
      bool match = e->type == policy->type && policy_selector_equal(&e->selector, &policy->selector) &&
                   policy_mark_compatible(policy, e);
      if (match && !old) {
        if (excl) return -EEXIST;
        old = e;
        if (policy->priority > e->priority) continue;
        break;
      }
      if (match) pr_warn("xfrm: duplicate policy in a chain\n");
      if (e->priority <= policy->priority)
        newpos = n;
      else if (old)
        break;
    }
    if (newpos)
      hlist_add_behind(&policy->bydst, newpos);
    else
      hlist_add_head_rcu(&policy->bydst, chain);
    policy_link_locked(policy, dir);
    flow_cache_genid_bump(net);
    if (policy->family == AF_INET)
      ip_route_flush_cache(net);
    else if (xfrm_ipv6_route_flush_hook)
      xfrm_ipv6_route_flush_hook(net);
    if (old) {
      xfrm_policy_queue_move(old, policy);
      policy_unlink_locked(old, dir);
    }
    policy->index = old ? old->index : index_generate(x, dir, policy->index);
    hlist_add_head(&policy->byidx, x->policy_byidx + idx_bucket(policy->index, x->policy_idx_hmask));
    policy->curlft.add_time = now_seconds();
    policy->curlft.use_time = 0;
    if (!mod_timer(&policy->timer, jiffies + HZ)) xfrm_pol_hold(policy);
  }
  if (old)
    policy_kill(old);
  else if (grow_due(x->policy_bydst[dir].hmask, x->policy_count[dir]) || idx_grow_due(x))
    schedule_work(&x->policy_hash_work);
  return 0;
}

xfrm_policy *xfrm_policy_bysel_ctx(net_namespace *net, u32 mark, u8 type, int dir,
                                   const xfrm_flow_selector *sel, void *, int del, int *err) {
  *err = 0;
  xfrm_policy *ret = nullptr;
  {
    policy_lock_guard g(net);
    hlist_head *chain = xfrm_policy_chain_for_selector(net, sel, sel->family, dir);
    hlist_node *n;
    hlist_for_each(n, chain) {
      xfrm_policy *pol = container_of(n, xfrm_policy, bydst);
      if (pol->type == type && (mark & pol->mark.m) == pol->mark.v &&
          policy_selector_equal(sel, &pol->selector)) {
        xfrm_pol_hold(pol);
        if (del) policy_unlink_locked(pol, dir);
        ret = pol;
        break;
      }
    }
  }
  if (ret && del) policy_kill(ret);
  return ret;
}

xfrm_policy *xfrm_policy_byid(net_namespace *net, u32 mark, u8 type, int dir, u32 id, int del, int *err) {
  *err = -ENOENT;
  if ((int)(id & 7) != dir) return nullptr;
  *err = 0;
  netns_ipsec *x = &net->xfrm;
  xfrm_policy *ret = nullptr;
  {
    policy_lock_guard g(net);
    hlist_node *n;
    hlist_for_each(n, x->policy_byidx + idx_bucket(id, x->policy_idx_hmask)) {
      xfrm_policy *pol = container_of(n, xfrm_policy, byidx);
      if (pol->type == type && pol->index == id && (mark & pol->mark.m) == pol->mark.v) {
        xfrm_pol_hold(pol);
        if (del) policy_unlink_locked(pol, dir);
        ret = pol;
        break;
      }
    }
  }
  if (ret && del) policy_kill(ret);
  return ret;
}

int xfrm_policy_delete(xfrm_policy *pol, int dir) {
  xfrm_policy *unlinked;
  {
    policy_lock_guard g(pol->net);
    unlinked = policy_unlink_locked(pol, dir);
  }
  if (!unlinked) return -ENOENT;
  policy_kill(pol);
  return 0;
}

int xfrm_policy_flush(net_namespace *net, u8 type, bool) {
  netns_ipsec *x = &net->xfrm;
  int cnt = 0;
  local_bh_disable();
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    auto drain = [&](hlist_head *chain) {
      for (;;) {
        xfrm_policy *victim = nullptr;
        hlist_node *n;
        hlist_for_each(n, chain) {
          xfrm_policy *pol = container_of(n, xfrm_policy, bydst);
          if (pol->type == type) {
            victim = pol;
            break;
          }
        }
        if (!victim) return;
        policy_unlink_locked(victim, dir);
        local_bh_enable();
        cnt++;
        policy_kill(victim);
        local_bh_disable();
      }
    };
    drain(&x->policy_inexact[dir]);
    for (int i = (int)x->policy_bydst[dir].hmask; i >= 0; i--) drain(x->policy_bydst[dir].table + i);
  }
  local_bh_enable();
  return cnt ? 0 : -ESRCH;
}

void xfrm_policy_walk_init(xfrm_policy_walker *walk, u8 type) {
  INIT_LIST_HEAD(&walk->walk.all);
  walk->walk.dead = 1;
  walk->type = type;
  walk->seq = 0;
}

int xfrm_policy_walk(net_namespace *net, xfrm_policy_walker *walk,
                     int (*func)(xfrm_policy *, int, int, void *), void *data) {
  if (walk->type > XFRM_POLICY_TYPE_SUB && walk->type != XFRM_POLICY_TYPE_ANY) return -EINVAL;
  if (list_empty(&walk->walk.all) && walk->seq != 0) return 0;
  netns_ipsec *x = &net->xfrm;
  int error = 0;
  policy_lock_guard g(net);
  list_head *start = list_empty(&walk->walk.all) ? x->policy_all.next : walk->walk.all.next;
  for (list_head *l = start; l != &x->policy_all; l = l->next) {
    auto *e = container_of(l, xfrm_policy_walk_entry, all);
    if (e->dead) continue;  // killed, or a parked walker
    xfrm_policy *pol = container_of(e, xfrm_policy, walk);
    if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type) continue;
    error = func(pol, (int)(pol->index & 7), (int)walk->seq, data);
    if (error) {
      list_del(&walk->walk.all);
      list_add_tail(&walk->walk.all, l);
      return error;
    }
    walk->seq++;
  }
  if (walk->seq == 0) return -ENOENT;
  list_del_init(&walk->walk.all);
  return 0;
}

void xfrm_policy_walk_done(xfrm_policy_walker *walk, net_namespace *net) {
  if (list_empty(&walk->walk.all)) return;
  policy_lock_guard g(net);
  list_del(&walk->walk.all);
  INIT_LIST_HEAD(&walk->walk.all);
}

void xfrm_spd_getinfo(net_namespace *net, xfrm_spdinfo *si) {
  netns_ipsec *x = &net->xfrm;
  policy_lock_guard g(net);
  si->incnt = x->policy_count[0];
  si->outcnt = x->policy_count[1];
  si->fwdcnt = x->policy_count[2];
  si->inscnt = x->policy_count[3];
  si->outscnt = x->policy_count[4];
  si->fwdscnt = x->policy_count[5];
  si->spdhcnt = x->policy_idx_hmask;
  si->spdhmcnt = XFRM_HASH_MAX;
}

void xfrm_policy_hash_rebuild(net_namespace *net) { schedule_work(&net->xfrm.policy_hthresh_work); }

namespace {

void policy_lifetime_timer(unsigned long data) {
  auto *pol = (xfrm_policy *)data;
  if (READ_ONCE(pol->walk.dead)) {
    xfrm_pol_put(pol);
    return;
  }
  s32 now = (s32)now_seconds();
  s32 next = 0x7fffffff;
  int dir = (int)(pol->index & 7);
  bool warn = false;
  s32 base = pol->curlft.use_time ? (s32)pol->curlft.use_time : (s32)pol->curlft.add_time;
  bool expired = false;
  if (pol->lft.hard_add_expires_seconds) {
    s32 t = (s32)pol->lft.hard_add_expires_seconds + (s32)pol->curlft.add_time - now;
    if (t <= 0)
      expired = true;
    else if (t < next)
      next = t;
  }
  if (!expired && pol->lft.hard_use_expires_seconds) {
    s32 t = (s32)pol->lft.hard_use_expires_seconds + base - now;
    if (t <= 0)
      expired = true;
    else if (t < next)
      next = t;
  }
  if (expired) {
    if (!xfrm_policy_delete(pol, dir)) km_policy_expired(pol, dir, 1, 0);
    xfrm_pol_put(pol);
    return;
  }
  if (pol->lft.soft_add_expires_seconds) {
    s32 t = (s32)pol->lft.soft_add_expires_seconds + (s32)pol->curlft.add_time - now;
    if (t <= 0) {
      warn = true;
      t = 30;
    }
    if (t < next) next = t;
  }
  if (pol->lft.soft_use_expires_seconds) {
    s32 t = (s32)pol->lft.soft_use_expires_seconds + base - now;
    if (t <= 0) {
      warn = true;
      t = 30;
    }
    if (t < next) next = t;
  }
  if (warn) km_policy_expired(pol, dir, 0, 0);
  if (next != 0x7fffffff) {
    unsigned long ticks = next >= 21474836 ? 2147483646ul : (unsigned long)next * HZ;
    if (!mod_timer(&pol->timer, jiffies + ticks)) xfrm_pol_hold(pol);
  }
  xfrm_pol_put(pol);
}

}  // namespace

int xfrm_socket_policy_set(sock *sk, int dir, xfrm_policy *pol) {
  net_namespace *net = &init_net;
  xfrm_policy *old;
  {
    policy_lock_guard g(net);
    old = (xfrm_policy *)sk->sk_policy[dir];
    sk->sk_policy[dir] = pol;
    if (pol) {
      pol->curlft.add_time = now_seconds();
      pol->index = index_generate(&net->xfrm, XFRM_POLICY_SOCKET_BASE + dir, 0);
      policy_link_locked(pol, XFRM_POLICY_SOCKET_BASE + dir);
    }
    if (old) {
      if (pol) xfrm_policy_queue_move(old, pol);
      policy_unlink_locked(old, XFRM_POLICY_SOCKET_BASE + dir);
    }
  }
  if (old) policy_kill(old);
  return 0;
}

int xfrm_sk_policies_clone(sock *sk, const sock *osk) {
  for (int i = 0; i < 2; i++) {
    auto *p = (const xfrm_policy *)osk->sk_policy[i];
    if (!p) continue;
    xfrm_policy *np = xfrm_policy_alloc(p->net, GFP_ATOMIC);
    if (!np) return -ENOMEM;
    np->selector = p->selector;
    np->lft = p->lft;
    np->curlft = p->curlft;
    np->mark = p->mark;
    np->action = p->action;
    np->flags = p->flags;
    np->xfrm_nr = p->xfrm_nr;
    np->index = p->index;
    np->type = p->type;
    np->family = p->family;
    memcpy(np->xfrm_vec, p->xfrm_vec, np->xfrm_nr * sizeof(xfrm_policy_template));
    {
      policy_lock_guard g(p->net);
      policy_link_locked(np, XFRM_POLICY_SOCKET_BASE + i);
    }
    xfrm_pol_put(np);
    sk->sk_policy[i] = np;
  }
  return 0;
}

void xfrm_sk_free_policy(sock *sk) {
  for (int i = 0; i < 2; i++) {
    auto *p = (xfrm_policy *)sk->sk_policy[i];
    if (!p) continue;
    sk->sk_policy[i] = nullptr;
    (void)xfrm_policy_delete(p, XFRM_POLICY_SOCKET_BASE + i);
  }
}

int xfrm_policy_netns_setup(net_namespace *net) {
  netns_ipsec *x = &net->xfrm;
  INIT_LIST_HEAD(&x->policy_all);
  x->policy_byidx = hash_table_alloc(8);
  if (!x->policy_byidx) return -ENOMEM;
  x->policy_idx_hmask = 7;
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    xfrm_policy_bydst_table *t = &x->policy_bydst[dir];
    INIT_HLIST_HEAD(&x->policy_inexact[dir]);
    t->table = hash_table_alloc(8);
    if (!t->table) {
      while (dir-- > 0) hash_table_free(x->policy_bydst[dir].table, 8);
      hash_table_free(x->policy_byidx, 8);
      return -ENOMEM;
    }
    t->hmask = 7;
    t->dbits4 = t->sbits4 = 32;
    t->dbits6 = t->sbits6 = 128;
  }
  for (u32 &c : x->policy_count) c = 0;
  x->idx_generator = 0;
  x->hthresh_lbits4 = x->hthresh_rbits4 = 32;
  x->hthresh_lbits6 = x->hthresh_rbits6 = 128;
  x->hthresh_lock = __SEQLOCK_UNLOCKED(x->hthresh_lock);
  INIT_WORK(&x->policy_hash_work, xfrm_policy_hash_grow_work);
  INIT_WORK(&x->policy_hthresh_work, xfrm_policy_hash_rebuild_work);
  x->policy_ready = true;
  return 0;
}

void xfrm_policy_teardown(net_namespace *net) {
  netns_ipsec *x = &net->xfrm;
  flush_work(&x->policy_hash_work);
  (void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
  WARN_ON(!list_empty(&x->policy_all));
  for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
    WARN_ON(!hlist_empty(&x->policy_inexact[dir]));
    WARN_ON(!hlist_empty(x->policy_bydst[dir].table));
    hash_table_free(x->policy_bydst[dir].table, x->policy_bydst[dir].hmask + 1);
  }
  WARN_ON(!hlist_empty(x->policy_byidx));
  hash_table_free(x->policy_byidx, x->policy_idx_hmask + 1);
  x->policy_ready = false;
}

void xfrm_flow_ports(u8 proto, const void *uli, be16 *sport, be16 *dport) {
  port_pair p = ports_of(proto, uli);
  *sport = p.s;
  *dport = p.d;
}
