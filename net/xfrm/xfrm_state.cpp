// The security association database: states hashed three ways (by
// destination and request id, by address pair, by SPI) over one bucket mask,
// plus the namespace list that walks and linear lookups use. The last
// reference moves a state to the garbage list; the garbage work frees it
// with its timers cancelled, so no timer can run on freed memory.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/module.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/xfrm.h>
#include <veska/xfrm_internal.h>

namespace {

// Keeps IPsec states from allocation to release and answers lookups by SPI, address pair, request
// id or acquire sequence. A state comes from xfrm_state_alloc, is linked by insert, add, update or
// the acquire path, and leaves through __xfrm_state_delete, which marks it DEAD and drops the
// tables' reference; the final put queues it for deferred freeing. Lookups return a state with a
// reference that the caller must put. Functions ending in _locked leave it to the caller to enter
// the bh_guard. A per-state timer enforces time limits, while xfrm_state_check_expire tests byte
// and packet limits.
DEFINE_SPINLOCK(xfrm_state_gc_lock);
u32 acqseq;  // atomic

u32 now_seconds() { return (u32)get_seconds(); }

u32 a4(const xfrm_address *a) { return be32_to_cpu(be32{a->a4}); }
u32 a6w(const xfrm_address *a, int i) { return be32_to_cpu(be32{a->a6[i]}); }

// Both the sum and the XOR are symmetric, so swapping source and destination gives the same term.
// IPv6 mixes only the low 64 bits of each address.
u32 addr_term(const xfrm_address *d, const xfrm_address *s, u16 family) {
  if (family == AF_INET) return a4(d) + a4(s);
  if (family == AF_INET6) return a6w(d, 2) ^ a6w(d, 3) ^ a6w(s, 2) ^ a6w(s, 3);
  return 0;
}

hlist_head *hash_table_alloc(u32 buckets) {
  size_t sz = buckets * sizeof(hlist_head);
  // With 8-byte heads, up to 512 buckets come from the slab and larger tables from whole pages.
  // Both ways return zeroed memory, which is what an empty hlist_head looks like.
  if (sz <= 4096) return (hlist_head *)kzalloc(sz, GFP_KERNEL);
  return (hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, get_order(sz));
}
// The bucket count must be the one the table was allocated with, because it alone decides which
// allocator gets the memory back.
void hash_table_free(hlist_head *t, u32 buckets) {
  size_t sz = buckets * sizeof(hlist_head);
  if (sz <= 4096)
    kfree(t);
  else
    free_pages((unsigned long)t, get_order(sz));
}

bool addr_equal(const xfrm_address *a, const xfrm_address *b, u16 family) {
  return family == AF_INET ? a->a4 == b->a4 : memcmp(a, b, 16) == 0;
}
bool addr_any(const xfrm_address *a, u16 family) {
  if (family == AF_INET) return a->a4 == 0;
  return (a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]) == 0;
}

// With m 0xf0 and v 0x10, mark 0x12 matches because 0x12 & 0xf0 is 0x10. A zero m and v accept
// every mark.
bool mark_ok(u32 mark, const xfrm_state *x) { return (mark & x->mark.m) == x->mark.v; }

bool is_spi_keyed(u8 proto) {
  return proto == IPPROTO_AH_XFRM || proto == IPPROTO_ESP_XFRM || proto == IPPROTO_COMP_XFRM ||
         proto == IPSEC_PROTO_ANY;
}

// Filter 0 passes everything, while IPSEC_PROTO_ANY passes just AH, ESP and IPcomp. Other values
// must match exactly.
bool proto_passes(u8 filter, u8 proto) {
  if (filter == 0) return true;
  if (filter == IPSEC_PROTO_ANY) return is_spi_keyed(proto) && proto != IPSEC_PROTO_ANY;
  return filter == proto;
}

// Inline for the per-packet SPI lookup.
inline u32 spi_hash_inline(net_namespace *net, const xfrm_address *d, be32 spi, u8 proto, u16 family) {
  u32 h = be32_to_cpu(spi) ^ proto;
  if (family == AF_INET)
    h ^= a4(d);
  else if (family == AF_INET6)
    h ^= a6w(d, 2) ^ a6w(d, 3);
  // The shifts fold high bits into the low ones, since the mask keeps only the low bits.
  return (h ^ (h >> 10) ^ (h >> 20)) & net->xfrm.state_hmask;
}

void state_hash_grow_work(work_item *work);
void state_gc_work(work_item *work);
hrtimer_restart state_lifetime_timer(hrtimer *t);
void state_replay_timer(unsigned long data);

}  // namespace

u32 xfrm_dst_hash(net_namespace *net, const xfrm_address *d, const xfrm_address *s, u32 reqid, u16 family) {
  u32 h = family ^ reqid ^ addr_term(d, s, family);
  return (h ^ (h >> 16)) & net->xfrm.state_hmask;
}
// Leaves reqid out, so lookups that know just the addresses can find the chain.
u32 xfrm_src_hash(net_namespace *net, const xfrm_address *d, const xfrm_address *s, u16 family) {
  u32 h = family ^ addr_term(d, s, family);
  return (h ^ (h >> 16)) & net->xfrm.state_hmask;
}
u32 xfrm_spi_hash(net_namespace *net, const xfrm_address *d, be32 spi, u8 proto, u16 family) {
  return spi_hash_inline(net, d, spi, proto, family);
}

// Growth needs a collision as well as more states than the mask. With 8 buckets the mask is 7, so
// the eighth state can trigger it if it landed in an occupied bucket. The resize itself runs later
// from the work item, as it allocates with GFP_KERNEL.
void xfrm_state_hash_grow_check(net_namespace *net, bool had_collision) {
  netns_ipsec *x = &net->xfrm;
  if (had_collision && x->state_hmask + 1 < XFRM_HASH_MAX && x->state_num > x->state_hmask)
    schedule_work(&x->state_hash_work);
}

// The delay is relative to now. Callers that changed the limits pass 1 and let the timer handler
// work out the real deadlines.
void xfrm_state_start_lifetime(xfrm_state *x, s64 seconds) {
  tasklet_hrtimer_start(&x->mtimer, ktime_set(seconds, 0), HRTIMER_MODE_REL);
}

xfrm_state *xfrm_state_alloc(net_namespace *net) {
  // GFP_ATOMIC because acq_find_or_create allocates inside a bh_guard.
  auto *x = (xfrm_state *)kzalloc(sizeof(xfrm_state), GFP_ATOMIC);
  if (!x) return nullptr;
  x->net = net;
  // This first reference belongs to the caller. Linking takes none of its own, so the caller's
  // reference becomes the one that __xfrm_state_delete drops.
  x->refcnt = 1;
  x->tunnel_users = 0;
  INIT_LIST_HEAD(&x->km.all);
  INIT_HLIST_NODE(&x->bydst);
  INIT_HLIST_NODE(&x->bysrc);
  INIT_HLIST_NODE(&x->byspi);
  // Both timers are set up before the state can be released, since the garbage path cancels them
  // unconditionally, even on a state that was never linked.
  tasklet_hrtimer_init(&x->mtimer, state_lifetime_timer, CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
  setup_timer(&x->rtimer, state_replay_timer, (unsigned long)x);
  x->curlft.add_time = now_seconds();
  // The limits must not stay at the zero from kzalloc: xfrm_state_check_expire compares with >=,
  // so 0 bytes against a limit of 0 would expire the state on its first check.
  x->lft.soft_byte_limit = x->lft.hard_byte_limit = XFRM_INF;
  x->lft.soft_packet_limit = x->lft.hard_packet_limit = XFRM_INF;
  spin_lock_init(&x->lock);
  return x;
}

// Runs when the last reference goes. The state must be DEAD by then, and one that was never linked
// has to be marked so by its owner, as xfrm_state_update does.
void __xfrm_state_destroy(xfrm_state *x) {
  WARN_ON(x->km.state != XFRM_STATE_DEAD);
  netns_ipsec *nx = &x->net->xfrm;
  {
    bh_guard g;
    spin_lock_guard l(&xfrm_state_gc_lock);
    // The bydst node can carry the garbage list because deletion has already taken the state off
    // its hash chain.
    hlist_add_head(&x->bydst, &nx->state_gc_list);
  }
  schedule_work(&nx->state_gc_work);
}

namespace {

void state_gc_destroy(xfrm_state *x) {
  // Both timers stop before anything is freed, because their handlers use the state and its
  // members.
  tasklet_hrtimer_cancel(&x->mtimer);
  del_timer_sync(&x->rtimer);
  kfree(x->aalg);
  kfree(x->ealg);
  kfree(x->calg);
  // The key manager that fills the combined-mode record hands it over.
  kfree(x->aead);
  kfree(x->encap);
  kfree(x->coaddr);
  kfree(x->replay_esn);
  kfree(x->preplay_esn);
  if (x->inner_mode) xfrm_mode_put(x->inner_mode);
  if (x->inner_mode_iaf) xfrm_mode_put(x->inner_mode_iaf);
  if (x->outer_mode) xfrm_mode_put(x->outer_mode);
  if (x->type) {
    // The destructor runs while x and its type are still held, but the algorithm, encapsulation
    // and replay buffers above are already freed, so it must not touch them.
    if (x->type->destructor) x->type->destructor(x);
    xfrm_type_put(x->type);
  }
  kfree(x);
}

void state_gc_work(work_item *work) {
  netns_ipsec *nx = container_of(work, netns_ipsec, state_gc_work);
  hlist_head gc;
  {
    bh_guard g;
    spin_lock_guard l(&xfrm_state_gc_lock);
    gc.first = nx->state_gc_list.first;
    // The first node's pprev still points at the shared list head. Without this repair hlist_del
    // would update that head instead of gc, and the loop below would keep seeing the same node.
    if (gc.first) gc.first->pprev = &gc.first;
    INIT_HLIST_HEAD(&nx->state_gc_list);
  }
  // Destruction happens outside the lock, which is held just long enough to detach the list.
  while (!hlist_empty(&gc)) {
    hlist_node *n = gc.first;
    hlist_del(n);
    state_gc_destroy(container_of(n, xfrm_state, bydst));
  }
}

// Doubles all three tables together, because they share one mask.
void state_hash_grow_work(work_item *work) {
  netns_ipsec *nx = container_of(work, netns_ipsec, state_hash_work);
  net_namespace *net = container_of(nx, net_namespace, xfrm);
  u32 osize = nx->state_hmask + 1;
  u32 nsize = osize * 2;
  if (nsize > XFRM_HASH_MAX) return;
  hlist_head *ndst = hash_table_alloc(nsize), *nsrc = hash_table_alloc(nsize),
             *nspi = hash_table_alloc(nsize);
  // A partial allocation is given back and the old tables stay in use. A later colliding insert
  // can schedule another attempt.
  if (!ndst || !nsrc || !nspi) {
    if (ndst) hash_table_free(ndst, nsize);
    if (nsrc) hash_table_free(nsrc, nsize);
    if (nspi) hash_table_free(nspi, nsize);
    return;
  }
  hlist_head *odst, *osrc, *ospi;
  {
    bh_guard g;
    odst = nx->state_bydst;
    osrc = nx->state_bysrc;
    ospi = nx->state_byspi;
    // The mask changes before the rehash because the hash functions read it from the namespace.
    // With the old mask the upper half of the new tables would stay empty.
    nx->state_hmask = nsize - 1;
    for (u32 i = osize; i-- > 0;) {
      // Walking the bydst chains reaches every linked state once, and its other two nodes are
      // moved along with it.
      while (!hlist_empty(odst + i)) {
        xfrm_state *x = container_of(odst[i].first, xfrm_state, bydst);
        hlist_del(&x->bydst);
        hlist_add_head(&x->bydst, ndst + xfrm_dst_hash(net, &x->id.daddr, &x->props.saddr, x->props.reqid,
                                                       x->props.family));
        hlist_del(&x->bysrc);
        hlist_add_head(&x->bysrc, nsrc + xfrm_src_hash(net, &x->id.daddr, &x->props.saddr, x->props.family));
        // A state without an SPI is on no byspi chain, so there is nothing to unlink.
        if (x->id.spi.raw) {
          hlist_del(&x->byspi);
          hlist_add_head(&x->byspi,
                         nspi + xfrm_spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family));
        }
      }
    }
    nx->state_bydst = ndst;
    nx->state_bysrc = nsrc;
    nx->state_byspi = nspi;
  }
  // The old arrays are freed only after a grace period, so RCU readers that picked up an old table
  // pointer have finished with it.
  synchronize_rcu();
  hash_table_free(odst, osize);
  hash_table_free(osrc, osize);
  hash_table_free(ospi, osize);
}

// Puts a state on the namespace list and its hash chains and starts its timers. The addresses,
// reqid, family and protocol must be final by now: they choose the buckets, and a later change
// would leave the state where lookups do not search.
void state_link_locked(xfrm_state *x) {
  net_namespace *net = x->net;
  netns_ipsec *nx = &net->xfrm;
  list_add(&x->km.all, &nx->state_all);
  hlist_head *b =
      nx->state_bydst + xfrm_dst_hash(net, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
  bool collision = !hlist_empty(b);
  hlist_add_head(&x->bydst, b);
  hlist_add_head(&x->bysrc,
                 nx->state_bysrc + xfrm_src_hash(net, &x->id.daddr, &x->props.saddr, x->props.family));
  // SPI 0 means none assigned yet; xfrm_alloc_spi adds the state to this table later.
  if (x->id.spi.raw)
    hlist_add_head(&x->byspi, nx->state_byspi +
                                  xfrm_spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family));
  xfrm_state_start_lifetime(x, 1);
  if (x->replay_maxage) mod_timer(&x->rtimer, jiffies + x->replay_maxage);
  // The count goes up before the growth check, so the check includes this state.
  nx->state_num++;
  xfrm_state_hash_grow_check(net, collision);
}

// Raises the generation of linked states that share the new one's addresses, reqid, family and
// mark. It runs before the new state is linked, so xnew's own genid stays as it was.
void state_bump_genids(xfrm_state *xnew) {
  net_namespace *net = xnew->net;
  u16 family = xnew->props.family;
  u32 reqid = xnew->props.reqid;
  u32 mark = xnew->mark.v & xnew->mark.m;
  hlist_node *n;
  hlist_for_each(
      n, net->xfrm.state_bydst + xfrm_dst_hash(net, &xnew->id.daddr, &xnew->props.saddr, reqid, family)) {
    xfrm_state *x = container_of(n, xfrm_state, bydst);
    if (x->props.family == family && x->props.reqid == reqid && (mark & x->mark.m) == x->mark.v &&
        addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
        addr_equal(&x->props.saddr, &xnew->props.saddr, family))
      x->genid++;
  }
}

}  // namespace

xfrm_state *xfrm_state_find_spi_locked(net_namespace *net, u32 mark, const xfrm_address *daddr, be32 spi,
                                       u8 proto, u16 family) {
  hlist_node *n;
  hlist_for_each(n, net->xfrm.state_byspi + spi_hash_inline(net, daddr, spi, proto, family)) {
    xfrm_state *x = container_of(n, xfrm_state, byspi);
    // The SPI tells states apart best, so it is compared first.
    if (x->id.spi != spi || x->id.proto != proto || x->props.family != family ||
        !addr_equal(&x->id.daddr, daddr, family) || !mark_ok(mark, x))
      continue;
    // The reference is taken before the caller leaves its bh_guard, so the state outlives a
    // deletion that follows.
    xfrm_state_hold(x);
    return x;
  }
  return nullptr;
}

xfrm_state *xfrm_state_find_addr_locked(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                        const xfrm_address *saddr, u8 proto, u16 family) {
  hlist_node *n;
  hlist_for_each(n, net->xfrm.state_bysrc + xfrm_src_hash(net, daddr, saddr, family)) {
    xfrm_state *x = container_of(n, xfrm_state, bysrc);
    if (x->props.family != family || x->id.proto != proto || !addr_equal(&x->id.daddr, daddr, family) ||
        !addr_equal(&x->props.saddr, saddr, family) || !mark_ok(mark, x))
      continue;
    xfrm_state_hold(x);
    return x;
  }
  return nullptr;
}

namespace {

// No table is keyed by sequence number, so this scans every bydst bucket. Only states still in ACQ
// count.
xfrm_state *find_acq_seq_locked(net_namespace *net, u32 mark, u32 seq) {
  netns_ipsec *nx = &net->xfrm;
  for (u32 i = 0; i <= nx->state_hmask; i++) {
    hlist_node *n;
    hlist_for_each(n, nx->state_bydst + i) {
      xfrm_state *x = container_of(n, xfrm_state, bydst);
      if (x->km.seq == seq && mark_ok(mark, x) && x->km.state == XFRM_STATE_ACQ) {
        xfrm_state_hold(x);
        return x;
      }
    }
  }
  return nullptr;
}

// Looks for an acquire state, a placeholder without an SPI, and can create one. With create zero
// it is a pure lookup. Null therefore means either not found or no memory.
xfrm_state *acq_find_or_create(net_namespace *net, const xfrm_mark_rule *m, u16 family, u8 mode, u32 reqid,
                               u8 proto, const xfrm_address *daddr, const xfrm_address *saddr, int create) {
  netns_ipsec *nx = &net->xfrm;
  u32 mark = m->v & m->m;
  u32 h = xfrm_dst_hash(net, daddr, saddr, reqid, family);
  hlist_node *n;
  hlist_for_each(n, nx->state_bydst + h) {
    xfrm_state *x = container_of(n, xfrm_state, bydst);
    if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
        x->km.state != XFRM_STATE_ACQ || x->id.spi.raw || x->id.proto != proto ||
        (mark & x->mark.m) != x->mark.v || !addr_equal(&x->id.daddr, daddr, family) ||
        !addr_equal(&x->props.saddr, saddr, family))
      continue;
    xfrm_state_hold(x);
    return x;
  }
  if (!create) return nullptr;
  xfrm_state *x = xfrm_state_alloc(net);
  if (!x) return nullptr;
  if (family == AF_INET) {
    x->sel.daddr.a4 = daddr->a4;
    x->sel.saddr.a4 = saddr->a4;
    // The selector covers exactly one host pair, hence the full prefix length.
    x->sel.prefixlen_d = x->sel.prefixlen_s = 32;
    x->props.saddr.a4 = saddr->a4;
    x->id.daddr.a4 = daddr->a4;
  } else if (family == AF_INET6) {
    x->sel.daddr = *daddr;
    x->sel.saddr = *saddr;
    x->sel.prefixlen_d = x->sel.prefixlen_s = 128;
    x->props.saddr = *saddr;
    x->id.daddr = *daddr;
  }
  x->km.state = XFRM_STATE_ACQ;
  x->id.proto = proto;
  x->props.family = family;
  x->props.mode = mode;
  x->props.reqid = reqid;
  x->mark = *m;
  // With the default of 30, the lifetime timer finds the hard limit reached about 30 seconds after
  // creation and removes a placeholder that nobody completed.
  x->lft.hard_add_expires_seconds = nx->sysctl_acq_expires;
  // Two references now exist, one for the tables and one for the caller. A state found above
  // likewise comes back with its own reference.
  xfrm_state_hold(x);
  xfrm_state_start_lifetime(x, nx->sysctl_acq_expires);
  list_add(&x->km.all, &nx->state_all);
  hlist_head *b = nx->state_bydst + h;
  bool collision = !hlist_empty(b);
  hlist_add_head(&x->bydst, b);
  hlist_add_head(&x->bysrc, nx->state_bysrc + xfrm_src_hash(net, daddr, saddr, family));
  nx->state_num++;
  xfrm_state_hash_grow_check(net, collision);
  return x;
}

}  // namespace

// Links without looking for duplicates; xfrm_state_add is the entry that refuses them.
void xfrm_state_insert(xfrm_state *x) {
  bh_guard g;
  state_bump_genids(x);
  state_link_locked(x);
}

// Adds a finished state and retires the acquire placeholder it answers. On -EEXIST nothing has
// been linked and x still belongs to the caller.
int xfrm_state_add(xfrm_state *x) {
  net_namespace *net = x->net;
  u16 family = x->props.family;
  bool use_spi = is_spi_keyed(x->id.proto);
  u32 mark = x->mark.v & x->mark.m;
  xfrm_state *existing, *acq = nullptr, *stale = nullptr;
  {
    bh_guard g;
    existing =
        use_spi ? xfrm_state_find_spi_locked(net, mark, &x->id.daddr, x->id.spi, x->id.proto, family)
                : xfrm_state_find_addr_locked(net, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
    if (!existing) {
      if (use_spi && x->km.seq) {
        acq = find_acq_seq_locked(net, mark, x->km.seq);
        // A sequence number can name a placeholder for another protocol or destination. That one
        // is only released, never deleted, and the search goes on by addresses.
        if (acq && (acq->id.proto != x->id.proto || !addr_equal(&acq->id.daddr, &x->id.daddr, family))) {
          stale = acq;
          acq = nullptr;
        }
      }
      // Passing create as 0 matters here: the aim is to find a placeholder to retire, not to make
      // one.
      if (use_spi && !acq)
        acq = acq_find_or_create(net, &x->mark, family, x->props.mode, x->props.reqid, x->id.proto,
                                 &x->id.daddr, &x->props.saddr, 0);
      state_bump_genids(x);
      state_link_locked(x);
    }
  }
  if (existing) {
    xfrm_state_put(existing);
    return -EEXIST;
  }
  if (stale) xfrm_state_put(stale);
  // The placeholder goes after x is linked, so the flow always has a state in the tables. Deletion
  // drops the tables' reference and the put drops the lookup's.
  if (acq) {
    (void)xfrm_state_delete(acq);
    xfrm_state_put(acq);
  }
  return 0;
}

// Replaces an acquire placeholder with x, or copies x's settings into the existing valid state. On
// success the caller's reference to x is used up, by the tables in the first case and by a put in
// the second; on error the caller keeps it.
int xfrm_state_update(xfrm_state *x) {
  net_namespace *net = x->net;
  bool use_spi = is_spi_keyed(x->id.proto);
  u32 mark = x->mark.v & x->mark.m;
  xfrm_state *x1;
  xfrm_state *to_put = nullptr;
  {
    bh_guard g;
    x1 = use_spi
             ? xfrm_state_find_spi_locked(net, mark, &x->id.daddr, x->id.spi, x->id.proto, x->props.family)
             : xfrm_state_find_addr_locked(net, mark, &x->id.daddr, &x->props.saddr, x->id.proto,
                                           x->props.family);
    if (!x1) return -ESRCH;
    // A state that serves as a tunnel for others is not updated, and the caller gets -EEXIST.
    if (__atomic_load_n(&x1->tunnel_users, __ATOMIC_RELAXED)) {
      to_put = x1;
    } else if (x1->km.state == XFRM_STATE_ACQ) {
      state_bump_genids(x);
      state_link_locked(x);
      to_put = x;  // marks the replacement below
    }
  }
  if (to_put == x1) {
    xfrm_state_put(x1);
    return -EEXIST;
  }
  if (to_put == x) {
    (void)xfrm_state_delete(x1);
    xfrm_state_put(x1);
    return 0;
  }
  int err = -EINVAL;
  {
    bh_guard g;
    // The state may have expired or been deleted since the first guarded block, so it is tested
    // again; err then stays -EINVAL.
    if (x1->km.state == XFRM_STATE_VALID) {
      // The contents are copied, not the pointers, so each state goes on owning its own buffer.
      if (x->encap && x1->encap) *x1->encap = *x->encap;
      if (x->coaddr && x1->coaddr) *x1->coaddr = *x->coaddr;
      if (!use_spi && memcmp(&x->sel, &x1->sel, sizeof(x1->sel))) x1->sel = x->sel;
      x1->lft = x->lft;
      // Clearing dying lets the new soft limits give their own warning.
      x1->km.dying = 0;
      xfrm_state_start_lifetime(x1, 1);
      // The traffic counters are kept, so usage may already exceed the new limits and is checked
      // right away.
      if (x1->curlft.use_time) (void)xfrm_state_check_expire(x1);
      err = 0;
      // x was never linked, so it is marked DEAD by hand to satisfy the check in
      // __xfrm_state_destroy when the put below is the last.
      x->km.state = XFRM_STATE_DEAD;
    }
  }
  if (!err) xfrm_state_put(x);
  xfrm_state_put(x1);
  return err;
}

int __xfrm_state_delete(xfrm_state *x) {
  // This test makes deletion happen once. A second caller gets -ESRCH, and neither the count nor
  // the tables' reference drops twice.
  if (x->km.state == XFRM_STATE_DEAD) return -ESRCH;
  x->km.state = XFRM_STATE_DEAD;
  netns_ipsec *nx = &x->net->xfrm;
  list_del_init(&x->km.all);
  hlist_del_init(&x->bydst);
  hlist_del_init(&x->bysrc);
  if (x->id.spi.raw) hlist_del_init(&x->byspi);
  nx->state_num--;
  // This releases the tables' reference and may be the last, so callers that use x afterwards need
  // their own.
  xfrm_state_put(x);
  return 0;
}

int xfrm_state_delete(xfrm_state *x) {
  bh_guard g;
  return __xfrm_state_delete(x);
}

// Deletes the states that pass the protocol filter, skipping those in use as tunnels. Returns
// -ESRCH when none was deleted.
int xfrm_state_flush(net_namespace *net, u8 proto, bool) {
  netns_ipsec *nx = &net->xfrm;
  int cnt = 0;
  local_bh_disable();
  // The mask is read again on each turn because the table may grow while bottom halves are
  // enabled. If it doubles from 8 to 16 during bucket 3, the rest of that chain lands in 3 or 11,
  // and both are still visited.
  for (u32 i = 0; i <= nx->state_hmask; i++) {
  restart:
    hlist_node *n;
    hlist_for_each(n, nx->state_bydst + i) {
      xfrm_state *x = container_of(n, xfrm_state, bydst);
      if (__atomic_load_n(&x->tunnel_users, __ATOMIC_RELAXED) || !proto_passes(proto, x->id.proto)) continue;
      // Deletion drops the tables' reference, so this one keeps x alive until the put, which runs
      // with bottom halves enabled.
      xfrm_state_hold(x);
      if (!__xfrm_state_delete(x)) cnt++;
      local_bh_enable();
      xfrm_state_put(x);
      local_bh_disable();
      // The chain may have changed meanwhile, so the saved position is useless. The restart makes
      // progress because the deleted state is no longer on the chain.
      goto restart;
    }
  }
  local_bh_enable();
  return cnt ? 0 : -ESRCH;
}

void xfrm_state_delete_tunnel(xfrm_state *x) {
  xfrm_state *t = x->tunnel;
  if (!t) return;
  // A count of 2 before the decrement means this user's departure leaves 1, and the tunnel is then
  // removed. Deletion drops just the tables' reference; the one x holds keeps t valid for the
  // decrement.
  if (__atomic_load_n(&t->tunnel_users, __ATOMIC_RELAXED) == 2) (void)xfrm_state_delete(t);
  __atomic_fetch_sub(&t->tunnel_users, 1, __ATOMIC_RELAXED);
  xfrm_state_put(t);
  x->tunnel = nullptr;
}

xfrm_state *xfrm_state_lookup(net_namespace *net, u32 mark, const xfrm_address *daddr, be32 spi, u8 proto,
                              u16 family) {
  bh_guard g;
  return xfrm_state_find_spi_locked(net, mark, daddr, spi, proto, family);
}

xfrm_state *xfrm_state_lookup_byaddr(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                     const xfrm_address *saddr, u8 proto, u16 family) {
  bh_guard g;
  return xfrm_state_find_addr_locked(net, mark, daddr, saddr, proto, family);
}

// Without a destination address the SPI hash cannot be computed, so this walks the whole namespace
// list.
xfrm_state *xfrm_state_lookup_byspi(net_namespace *net, be32 spi, u16 family) {
  bh_guard g;
  list_head *l;
  for (l = net->xfrm.state_all.next; l != &net->xfrm.state_all; l = l->next) {
    auto *e = container_of(l, xfrm_state_walk_entry, all);
    if (e->state == XFRM_STATE_DEAD) continue;  // parked walkers too
    xfrm_state *x = container_of(e, xfrm_state, km);
    if (x->props.family == family && x->id.spi == spi) {
      xfrm_state_hold(x);
      return x;
    }
  }
  return nullptr;
}

// Returns the first VALID state on the reqid and address chain. An all-zero source on either side
// matches, but only among states that hash to the bucket of the given addresses.
xfrm_state *xfrm_stateonly_find(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                const xfrm_address *saddr, u16 family, u8 mode, u8 proto, u32 reqid) {
  bh_guard g;
  hlist_node *n;
  hlist_for_each(n, net->xfrm.state_bydst + xfrm_dst_hash(net, daddr, saddr, reqid, family)) {
    xfrm_state *x = container_of(n, xfrm_state, bydst);
    if (x->props.family == family && x->props.reqid == reqid && mark_ok(mark, x) &&
        !(x->props.flags & XFRM_STATE_WILDRECV) && addr_equal(&x->id.daddr, daddr, family) &&
        (addr_equal(&x->props.saddr, saddr, family) || addr_any(saddr, family) ||
         addr_any(&x->props.saddr, family)) &&
        mode == x->props.mode && proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
      xfrm_state_hold(x);
      return x;
    }
  }
  return nullptr;
}

xfrm_state *xfrm_find_acq_byseq(net_namespace *net, u32 mark, u32 seq) {
  bh_guard g;
  return find_acq_seq_locked(net, mark, seq);
}

xfrm_state *xfrm_find_acq(net_namespace *net, const xfrm_mark_rule *mark, u8 mode, u32 reqid, u8 proto,
                          const xfrm_address *daddr, const xfrm_address *saddr, int create, u16 family) {
  bh_guard g;
  return acq_find_or_create(net, mark, family, mode, reqid, proto, daddr, saddr, create);
}

u32 xfrm_get_acqseq() {
  u32 res;
  // The counter wraps, and 0 is skipped because xfrm_state_add reads a zero km.seq as no sequence
  // number.
  do {
    res = __atomic_add_fetch(&acqseq, 1, __ATOMIC_RELAXED);
  } while (!res);
  return res;
}

int verify_spi_info(u8 proto, u32 min, u32 max) {
  switch (proto) {
    case IPPROTO_AH_XFRM:
    case IPPROTO_ESP_XFRM:
      break;
    case IPPROTO_COMP_XFRM:
      // IPcomp identifiers are 16 bits wide, so 0xffff is the highest allowed.
      if (max >= 0x10000) return -EINVAL;
      break;
    default:
      return -EINVAL;
  }
  if (min > max) return -EINVAL;
  return 0;
}

// SPI 0 means "no SPI" to the tables, so it is never handed out; the range
// is counted in 64 bits so that 0..0xffffffff is not an empty range.
int xfrm_alloc_spi(xfrm_state *x, u32 low, u32 high) {
  net_namespace *net = x->net;
  u32 mark = x->mark.v & x->mark.m;
  bh_guard g;
  if (x->km.state == XFRM_STATE_DEAD) return -ENOENT;
  // An SPI already assigned is kept and counts as success, whatever range was asked for.
  if (x->id.spi.raw) return 0;
  if (low == high) {
    // Equal bounds ask for one particular value, which fails if it is 0 or already taken.
    if (low == 0) return -ENOENT;
    xfrm_state *x0 =
        xfrm_state_find_spi_locked(net, mark, &x->id.daddr, cpu_to_be32(low), x->id.proto, x->props.family);
    if (x0) {
      xfrm_state_put(x0);
      return -ENOENT;
    }
    x->id.spi = cpu_to_be32(low);
  } else {
    u64 range = (u64)high - low + 1;
    for (u64 tries = 0; tries < range; tries++) {
      // For 0x100 to 0x1ff the range is 256, so a draw of 0x12345 leaves 0x45 and gives 0x145.
      // Draws are independent and may repeat, so -ENOENT does not prove that every value is taken.
      u32 spi = low + (u32)((u64)prandom_u32() % range);
      if (!spi) continue;
      xfrm_state *x0 =
          xfrm_state_find_spi_locked(net, mark, &x->id.daddr, cpu_to_be32(spi), x->id.proto, x->props.family);
      if (!x0) {
        x->id.spi = cpu_to_be32(spi);
        break;
      }
      xfrm_state_put(x0);
    }
  }
  if (!x->id.spi.raw) return -ENOENT;
  // Until now the state was on no byspi chain, since its bucket depends on the SPI just chosen.
  hlist_add_head(&x->byspi, net->xfrm.state_byspi +
                                xfrm_spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family));
  return 0;
}

// Checks the byte and packet counters against the limits and stamps the first use, from which the
// use-time limits count.
int xfrm_state_check_expire(xfrm_state *x) {
  if (!x->curlft.use_time) x->curlft.use_time = now_seconds();
  if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
    x->km.state = XFRM_STATE_EXPIRED;
    // The zero-delay timer does the removal and the hard notice; its handler sees EXPIRED and
    // skips the time calculations.
    tasklet_hrtimer_start(&x->mtimer, ktime_set(0, 0), HRTIMER_MODE_REL);
    return -EINVAL;
  }
  // The dying flag limits the soft warning to one until the limits are updated.
  if (!x->km.dying &&
      (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
    x->km.dying = 1;
    km_state_expired(x, 0, 0);
  }
  return 0;
}

namespace {

// Works out the nearest time limit, sends the soft warning when due, and either rearms itself or
// removes the state.
hrtimer_restart state_lifetime_timer(hrtimer *t) {
  auto *tt = container_of(t, tasklet_hrtimer, timer);
  xfrm_state *x = container_of(tt, xfrm_state, mtimer);
  bh_guard g;
  if (x->km.state == XFRM_STATE_DEAD) return HRTIMER_NORESTART;
  s32 now = (s32)now_seconds();
  // This value stands for no deadline. If it survives, the state has no pending time limit and the
  // timer is not started again.
  s32 next = 0x7fffffff;
  bool warn = false;
  if (x->km.state == XFRM_STATE_EXPIRED) goto expired;
  if (x->lft.hard_add_expires_seconds) {
    // A hard limit of 100 on a state added 70 seconds ago leaves 30.
    s32 tmo = (s32)x->lft.hard_add_expires_seconds + (s32)x->curlft.add_time - now;
    if (tmo <= 0) {
      if (x->xflags & XFRM_SOFT_EXPIRE) {
        // The wall clock jumped past the hard limit while a soft expiry was
        // pending: keep the relative timing instead of expiring at once.
        x->curlft.add_time = (u64)(s64)(now - x->saved_tmo - 1);
        // With a hard limit of 100 and a saved soft wait of 80, add_time becomes now - 81 and 20
        // seconds remain. The soft check below then gets a negative value and sends its warning.
        tmo = (s32)x->lft.hard_add_expires_seconds - x->saved_tmo;
      } else {
        goto expired;
      }
    }
    if (tmo < next) next = tmo;
  }
  if (x->lft.hard_use_expires_seconds) {
    // Before the first use, now cancels out and the full limit remains, so an unused state does
    // not run down.
    s32 tmo =
        (s32)x->lft.hard_use_expires_seconds + (x->curlft.use_time ? (s32)x->curlft.use_time : now) - now;
    if (tmo <= 0) goto expired;
    if (tmo < next) next = tmo;
  }
  if (!x->km.dying) {
    if (x->lft.soft_add_expires_seconds) {
      s32 tmo = (s32)x->lft.soft_add_expires_seconds + (s32)x->curlft.add_time - now;
      if (tmo <= 0) {
        warn = true;
        x->xflags &= ~XFRM_SOFT_EXPIRE;
      } else if (tmo < next) {
        next = tmo;
        // The flag and the saved wait are recorded when the soft limit is the next event so far;
        // the hard check above relies on them if the clock jumps.
        x->xflags |= XFRM_SOFT_EXPIRE;
        x->saved_tmo = tmo;
      }
    }
    if (x->lft.soft_use_expires_seconds) {
      s32 tmo =
          (s32)x->lft.soft_use_expires_seconds + (x->curlft.use_time ? (s32)x->curlft.use_time : now) - now;
      if (tmo <= 0)
        warn = true;
      else if (tmo < next)
        next = tmo;
    }
    x->km.dying = warn;
    if (warn) km_state_expired(x, 0, 0);
  }
  if (next != 0x7fffffff) xfrm_state_start_lifetime(x, next);
  return HRTIMER_NORESTART;

expired:
  if (x->km.state == XFRM_STATE_ACQ && !x->id.spi.raw) x->km.state = XFRM_STATE_EXPIRED;
  {
    // The hard notice goes out before the database drops its reference.
    xfrm_state_hold(x);
    // The hold above keeps x valid for the notice after deletion drops the tables' reference.
    // Testing the result ties the notice to the call that really removed the state.
    if (!__xfrm_state_delete(x)) km_state_expired(x, 1, 0);
    xfrm_state_put(x);
  }
  return HRTIMER_NORESTART;
}

void state_replay_timer(unsigned long data) {
  auto *x = (xfrm_state *)data;
  bh_guard g;
  if (x->km.state != XFRM_STATE_VALID) return;
  // With nobody listening, the event is not sent; the flag records that it was put off.
  if (xfrm_aevent_is_on(x->net))
    x->repl->notify(x, XFRM_REPLAY_TIMEOUT);
  else
    x->xflags |= XFRM_TIME_DEFER;
}

// Compares whole 32-bit words first, then the leftover bits. An IPv4 /24 has no whole word and
// uses mask 0xffffff00 on the first; length 0 matches any address.
bool addr_prefix_match(const xfrm_address *a, const xfrm_address *b, u8 plen, u16 family) {
  unsigned max = family == AF_INET ? 32 : 128;
  if (plen > max) plen = (u8)max;
  unsigned words = plen / 32, rem = plen % 32;
  for (unsigned i = 0; i < words; i++)
    if (a->a6[i] != b->a6[i]) return false;
  // The test also avoids a shift by 32, which is undefined for a 32-bit value.
  if (rem) {
    u32 m = ~0u << (32 - rem);
    if ((be32_to_cpu(be32{a->a6[words]}) ^ be32_to_cpu(be32{b->a6[words]})) & m) return false;
  }
  return true;
}

bool walk_filter_match(const xfrm_state *x, const xfrm_state_addr_filter *f) {
  if (!f) return true;
  // A filter family other than IPv4 or IPv6 does not restrict the family; the prefixes are then
  // compared by the state's own.
  if ((f->family == AF_INET || f->family == AF_INET6) && x->props.family != f->family) return false;
  return addr_prefix_match(&x->props.saddr, &f->saddr, f->splen, x->props.family) &&
         addr_prefix_match(&x->id.daddr, &f->daddr, f->dplen, x->props.family);
}

}  // namespace

bool xfrm_aevent_is_on(net_namespace *net) {
  // The pointer is read once, so the null test and the call use the same value.
  sock *nlsk = READ_ONCE(net->xfrm.nlsk);
  return nlsk && netlink_has_listeners(nlsk, XFRMNLGRP_AEVENTS);
}

void xfrm_state_walk_init(xfrm_state_walker *walk, u8 proto, xfrm_state_addr_filter *filter) {
  INIT_LIST_HEAD(&walk->walk.all);
  // The walker's entry sits in the same list as the states while parked. DEAD is the mark by which
  // list walks skip it instead of treating it as an xfrm_state.
  walk->walk.state = XFRM_STATE_DEAD;
  walk->walk.proto = proto;
  walk->walk.seq = 0;
  walk->walk.filter = filter;
}

// Calls func for each matching state and can be resumed. When func returns nonzero, the walker is
// parked in the list and the next call goes on from there.
int xfrm_state_walk(net_namespace *net, xfrm_state_walker *walk, int (*func)(xfrm_state *, int, void *),
                    void *data) {
  // An unlinked walker with a nonzero count has already finished, so another call returns 0
  // instead of starting over.
  if (list_empty(&walk->walk.all) && walk->walk.seq != 0) return 0;
  netns_ipsec *nx = &net->xfrm;
  bh_guard g;
  list_head *start = list_empty(&walk->walk.all) ? nx->state_all.next : walk->walk.all.next;
  for (list_head *l = start; l != &nx->state_all; l = l->next) {
    auto *e = container_of(l, xfrm_state_walk_entry, all);
    if (e->state == XFRM_STATE_DEAD) continue;
    xfrm_state *x = container_of(e, xfrm_state, km);
    if (!proto_passes(walk->walk.proto, x->id.proto)) continue;
    if (!walk_filter_match(x, walk->walk.filter)) continue;
    int err = func(x, (int)walk->walk.seq, data);
    if (err) {
      list_del(&walk->walk.all);
      // The walker is placed just before the state that func refused, so that state is offered
      // again with the same sequence number.
      list_add_tail(&walk->walk.all, l);
      return err;
    }
    walk->walk.seq++;
  }
  if (walk->walk.seq == 0) return -ENOENT;
  // Leaving the list with seq nonzero is what marks the walk as complete.
  list_del_init(&walk->walk.all);
  return 0;
}

// The walker owns its filter and frees it here. This must also be called for a walk that is
// abandoned while parked, or its entry would remain in the namespace list.
void xfrm_state_walk_done(xfrm_state_walker *walk, net_namespace *) {
  kfree(walk->walk.filter);
  walk->walk.filter = nullptr;
  if (list_empty(&walk->walk.all)) return;
  bh_guard g;
  list_del_init(&walk->walk.all);
}

void xfrm_sad_getinfo(net_namespace *net, xfrmk_sadinfo *si) {
  bh_guard g;
  si->sadhcnt = net->xfrm.state_hmask;
  si->sadhmcnt = XFRM_HASH_MAX;
  si->sadcnt = net->xfrm.state_num;
}

int xfrm_state_netns_setup(net_namespace *net) {
  netns_ipsec *nx = &net->xfrm;
  INIT_LIST_HEAD(&nx->state_all);
  nx->state_bydst = hash_table_alloc(8);
  nx->state_bysrc = hash_table_alloc(8);
  nx->state_byspi = hash_table_alloc(8);
  // Any table that was allocated is freed, so a failed setup leaves nothing for teardown to do.
  if (!nx->state_bydst || !nx->state_bysrc || !nx->state_byspi) {
    if (nx->state_bydst) hash_table_free(nx->state_bydst, 8);
    if (nx->state_bysrc) hash_table_free(nx->state_bysrc, 8);
    if (nx->state_byspi) hash_table_free(nx->state_byspi, 8);
    return -ENOMEM;
  }
  // The mask is the bucket count minus one, so the count must remain a power of two; doubling
  // keeps it so.
  nx->state_hmask = 7;
  nx->state_num = 0;
  INIT_WORK(&nx->state_hash_work, state_hash_grow_work);
  INIT_HLIST_HEAD(&nx->state_gc_list);
  INIT_WORK(&nx->state_gc_work, state_gc_work);
  return 0;
}

void xfrm_state_teardown(net_namespace *net) {
  netns_ipsec *nx = &net->xfrm;
  // A pending resize finishes first, so it cannot swap the tables while they are being taken down.
  flush_work(&nx->state_hash_work);
  (void)xfrm_state_flush(net, IPSEC_PROTO_ANY, false);
  // The flush queues states whose last reference it drops, so the garbage work is waited for after
  // it.
  flush_work(&nx->state_gc_work);
  WARN_ON(!list_empty(&nx->state_all));
  WARN_ON(!hlist_empty(nx->state_bydst));
  WARN_ON(!hlist_empty(nx->state_bysrc));
  WARN_ON(!hlist_empty(nx->state_byspi));
  hash_table_free(nx->state_bydst, nx->state_hmask + 1);
  hash_table_free(nx->state_bysrc, nx->state_hmask + 1);
  hash_table_free(nx->state_byspi, nx->state_hmask + 1);
}
