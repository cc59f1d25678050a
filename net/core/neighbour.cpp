// Neighbour tables and entries: the entry hash with its growth, creation
// and destruction, forced and periodic collection, the resolution state
// machine with its timer, the output paths, device flushes and parameter
// sets. Readers find entries under RCU; the hash and collection run under
// the table lock, each entry's state, queue and timer under its own lock,
// all with bottom halves off because the timers run in softirq context.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/inet.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/neighbour.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "neighbour_internal.h"

// Finds, creates, resolves and frees neighbour entries. __neigh_create links an entry into the
// hash; sending through an unresolved one reaches __neigh_event_send, which queues the packet and
// starts the timer. neigh_update then supplies an address and sends the queue, or neigh_timer_fire
// runs out of probes and fails it. The hash, a pending timer and outside users each hold a
// reference, and the last release leads to neigh_destroy, which demands an entry already marked
// dead. Where both locks are held, the table's is taken before the entry's.
neigh_table *neigh_tables[NEIGH_NR_TABLES];
static ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

int register_netevent_notifier(notifier_block *nb) {
  return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}
int unregister_netevent_notifier(notifier_block *nb) {
  return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}
int call_netevent_notifiers(unsigned long val, void *v) {
  return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}

namespace {

// The table lock and an entry's lock, both with bottom halves off.
struct [[nodiscard]] tbl_guard {
  // Members are built in this order and destroyed in reverse, so bottom halves go off before the
  // lock is taken and come back after it is dropped.
  bh_guard bh;
  spin_lock_guard l;
  explicit tbl_guard(neigh_table *tbl) : l(&tbl->lock) {}
};
struct [[nodiscard]] entry_guard {
  bh_guard bh;
  spin_lock_guard l;
  explicit entry_guard(neighbour *n) : l(&n->lock) {}
};

// The output of an entry not yet set up or already flushed: it consumes the packet, as every
// output function must.
int neigh_blackhole(neighbour *, skbuff *skb) {
  kfree_skb(skb);
  return -ENETDOWN;
}

// Drops the hash's reference. The caller has unlinked the entry, marked it dead and let go of its
// lock, since neigh_destroy takes that lock if this was the last reference.
void neigh_cleanup_and_release(neighbour *n) {
  if (n->parms->neigh_cleanup) n->parms->neigh_cleanup(n);
  neigh_notify_msg(n, RTM_DELNEIGH, 0);
  neigh_release(n);
}

// The acquire load pairs with the release in bucket_set: a reader that sees an entry also sees the
// fields filled in before it was linked.
neighbour *bucket_get(neighbour **slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
void bucket_set(neighbour **slot, neighbour *n) { __atomic_store_n(slot, n, __ATOMIC_RELEASE); }

// The top bits of the hash choose the bucket: a shift of 3 keeps h >> 29, which is 0 to 7. A shift
// of 0 is handled apart because shifting a 32-bit value by 32 is undefined.
unsigned bucket_of(const neigh_table *tbl, const neigh_hash *nht, const void *pkey, const net_device *dev) {
  u32 h = tbl->hash(pkey, dev, const_cast<u32 *>(nht->hash_rnd));
  return nht->hash_shift ? h >> (32 - nht->hash_shift) : 0;
}

neigh_hash *neigh_hash_alloc(unsigned shift) {
  size_t size = (size_t(1) << shift) * sizeof(neighbour *);
  auto *ret = (neigh_hash *)kmalloc(sizeof(neigh_hash), GFP_ATOMIC);
  if (!ret) return nullptr;
  neighbour **buckets;
  // neigh_hash_free_rcu repeats this size test to pick the matching release, so the two must
  // change together. With 8-byte pointers and 4096-byte pages, shifts up to 9 come from kzalloc.
  if (size <= PAGE_SIZE) buckets = (neighbour **)kzalloc(size, GFP_ATOMIC);
  else buckets = (neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size));
  if (!buckets) {
    kfree(ret);
    return nullptr;
  }
  ret->hash_buckets = buckets;
  ret->hash_shift = shift;
  for (u32 &r : ret->hash_rnd) r = get_random_int() | 1;
  return ret;
}

void neigh_hash_free_rcu(deferred_callback *head) {
  neigh_hash *nht = container_of(head, neigh_hash, rcu);
  size_t size = (size_t(1) << nht->hash_shift) * sizeof(neighbour *);
  if (size <= PAGE_SIZE) kfree(nht->hash_buckets);
  else free_pages((unsigned long)nht->hash_buckets, get_order(size));
  kfree(nht);
}

// Called with the table lock held. If memory is short the old hash stays in use, with longer
// chains. Entries are relinked in place while readers may be on them, so a lockless lookup can
// miss one; __neigh_create therefore searches again under the lock.
neigh_hash *neigh_hash_grow(neigh_table *tbl, unsigned new_shift) {
  NEIGH_CACHE_STAT_INC(tbl, hash_grows);
  neigh_hash *old = tbl->nht;
  neigh_hash *nht = neigh_hash_alloc(new_shift);
  if (!nht) return old;
  for (u32 i = 0; i < (1u << old->hash_shift); i++) {
    neighbour *n, *next;
    for (n = old->hash_buckets[i]; n; n = next) {
      unsigned b = bucket_of(tbl, nht, n->primary_key, n->dev);
      // Saved before n->next is redirected into the new chain, or the rest of the old one would be
      // lost.
      next = n->next;
      n->next = nht->hash_buckets[b];
      bucket_set(&nht->hash_buckets[b], n);
    }
  }
  __atomic_store_n(&tbl->nht, nht, __ATOMIC_RELEASE);
  // Readers may still hold the old bucket array, so it is freed only after a grace period.
  call_rcu(&old->rcu, neigh_hash_free_rcu);
  return nht;
}

// Entries only the hash still holds, and that are not permanent, go.
int neigh_forced_gc(neigh_table *tbl) {
  int shrunk = 0;
  NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
  tbl_guard g(tbl);
  neigh_hash *nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
    neighbour **np = &nht->hash_buckets[i];
    neighbour *n;
    while ((n = *np) != nullptr) {
      bool gone = false;
      {
        spin_lock_guard l(&n->lock);
        // A count of 1 is the hash's own reference. It also means that no timer is pending, since
        // neigh_add_timer holds one.
        if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) == 1 && !(n->nud_state & NUD_PERMANENT)) {
          bucket_set(np, n->next);
          n->dead = 1;
          gone = true;
        }
      }
      if (gone) {
        shrunk = 1;
        // Outside the entry lock but still under the table lock. np is not advanced, as it already
        // leads to the next entry.
        neigh_cleanup_and_release(n);
        continue;
      }
      np = &n->next;
    }
  }
  // neigh_alloc measures its five seconds between collections from here, even when nothing was
  // freed.
  tbl->last_flush = jiffies;
  return shrunk;
}

void neigh_add_timer(neighbour *n, unsigned long when) {
  // The pending timer owns this reference, taken before arming so that the handler can drop it
  // however soon it runs.
  neigh_hold(n);
  if (unlikely(mod_timer(&n->timer, when))) {
    printk(KERN_WARNING "NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
    dump_stack();
  }
}

// Gives back the timer's reference only when a pending timer was really removed; a handler already
// running drops its own. The state must still be the one the timer was armed in, so callers do
// this before changing nud_state.
int neigh_del_timer(neighbour *n) {
  if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
    neigh_release(n);
    return 1;
  }
  return 0;
}

// The oldest packet off the entry's queue. A control packet that waited
// leaves the table's total here, whatever becomes of it next (sent,
// reported, or freed while someone else still holds it).
__always_inline skbuff *neigh_queue_pop(neighbour *n) {
  skbuff *skb = __skb_dequeue(&n->arp_queue);
  if (!skb) return nullptr;
  n->arp_queue_len_bytes -= skb->truesize;
  if (skb->destructor == neigh_wait_free) skb_orphan(skb);
  return skb;
}

void neigh_queue_purge(neighbour *n) {
  skbuff *skb;
  while ((skb = neigh_queue_pop(n)) != nullptr) kfree_skb(skb);
  n->arp_queue_len_bytes = 0;
}

// The caller holds the table lock. A null dev matches every entry.
void neigh_flush_dev(neigh_table *tbl, net_device *dev) {
  neigh_hash *nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
    neighbour **np = &nht->hash_buckets[i];
    neighbour *n;
    while ((n = *np) != nullptr) {
      if (dev && n->dev != dev) {
        np = &n->next;
        continue;
      }
      bucket_set(np, n->next);
      {
        spin_lock_guard l(&n->lock);
        // The timer's reference goes first, so that a count other than 1 below means an outside
        // user.
        neigh_del_timer(n);
        n->dead = 1;
        if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) != 1) {
          // Someone still uses it: make it harmless until they let go.
          neigh_queue_purge(n);
          n->output = neigh_blackhole;
          n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
        }
      }
      neigh_cleanup_and_release(n);
    }
  }
}

}  // namespace

void neigh_changeaddr(neigh_table *tbl, net_device *dev) {
  tbl_guard g(tbl);
  neigh_flush_dev(tbl, dev);
}

int neigh_ifdown(neigh_table *tbl, net_device *dev) {
  {
    tbl_guard g(tbl);
    neigh_flush_dev(tbl, dev);
    pneigh_ifdown(tbl, dev);
  }
  // Waits for a handler that is already running, so it is done after the table lock is released.
  del_timer_sync(&tbl->proxy_timer);
  pneigh_queue_purge(&tbl->proxy_queue);
  return 0;
}

static neighbour *neigh_alloc(neigh_table *tbl, net_device *dev) {
  int entries = __atomic_fetch_add(&tbl->entries, 1, __ATOMIC_RELAXED);
  // entries is the count before this one. With thresholds of 512 and 1024, a count of 600 collects
  // only if the last run is over five seconds old, while 1024 always collects. Only the upper
  // threshold can refuse the entry, and only if the collection freed nothing.
  if (entries >= tbl->gc_thresh3 || (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
    if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
      if (net_ratelimit()) printk(KERN_INFO "neighbour: %s: neighbor table overflow!\n", tbl->id);
      NEIGH_CACHE_STAT_INC(tbl, table_fulls);
      __atomic_fetch_sub(&tbl->entries, 1, __ATOMIC_RELAXED);
      return nullptr;
    }
  }
  auto *n = (neighbour *)kzalloc((size_t)tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC);
  if (!n) {
    __atomic_fetch_sub(&tbl->entries, 1, __ATOMIC_RELAXED);
    return nullptr;
  }
  skb_queue_head_init(&n->arp_queue);
  spin_lock_init(&n->lock);
  n->updated = n->used = jiffies;
  n->nud_state = NUD_NONE;
  n->output = neigh_blackhole;
  n->parms = &tbl->parms;
  // neigh_destroy gives this reference to the parameter set back through neigh_parms_put.
  __atomic_fetch_add(&n->parms->refcnt, 1, __ATOMIC_RELAXED);
  setup_timer(&n->timer, neigh_timer_fire, (unsigned long)n);
  NEIGH_CACHE_STAT_INC(tbl, allocs);
  n->tbl = tbl;
  n->refcnt = 1;
  // Dead until it is in the hash, so that an entry dropped halfway through creation passes the
  // check in neigh_destroy.
  n->dead = 1;
  return n;
}

neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev) {
  NEIGH_CACHE_STAT_INC(tbl, lookups);
  bh_guard bh;
  rcu_read_guard g;
  neigh_hash *nht = __atomic_load_n(&tbl->nht, __ATOMIC_ACQUIRE);
  unsigned b = bucket_of(tbl, nht, pkey, dev);
  for (neighbour *n = bucket_get(&nht->hash_buckets[b]); n; n = bucket_get(&n->next)) {
    if (n->dev == dev && tbl->key_eq(n, pkey)) {
      NEIGH_CACHE_STAT_INC(tbl, hits);
      // An entry on its way out is found but not handed out.
      int c = __atomic_load_n(&n->refcnt, __ATOMIC_RELAXED);
      // Raises the count only while it is not zero: a failed exchange reloads c, and zero means
      // destruction has begun and must not be undone.
      while (c && !__atomic_compare_exchange_n(&n->refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      }
      return c ? n : nullptr;
    }
  }
  return nullptr;
}

neighbour *neigh_lookup_nodev(neigh_table *tbl, net_namespace *, const void *pkey) {
  NEIGH_CACHE_STAT_INC(tbl, lookups);
  bh_guard bh;
  rcu_read_guard g;
  neigh_hash *nht = __atomic_load_n(&tbl->nht, __ATOMIC_ACQUIRE);
  // Hashed with a null device, so this finds entries only in a table whose hash gives the same
  // bucket whatever the device.
  unsigned b = bucket_of(tbl, nht, pkey, nullptr);
  for (neighbour *n = bucket_get(&nht->hash_buckets[b]); n; n = bucket_get(&n->next)) {
    if (!memcmp(n->primary_key, pkey, (size_t)tbl->key_len)) {
      NEIGH_CACHE_STAT_INC(tbl, hits);
      int c = __atomic_load_n(&n->refcnt, __ATOMIC_RELAXED);
      while (c && !__atomic_compare_exchange_n(&n->refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      }
      return c ? n : nullptr;
    }
  }
  return nullptr;
}

// Returns the entry for the key, new or already present, or an ERR_PTR, never null. Without
// want_ref the caller gets no reference and must be inside an RCU read section, as neigh_xmit is.
neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref) {
  neighbour *n1, *n = neigh_alloc(tbl, dev);
  if (!n) return (neighbour *)ERR_PTR(-ENOBUFS);
  memcpy(n->primary_key, pkey, (size_t)tbl->key_len);
  n->dev = dev;
  dev_hold(dev, NETDEV_HOLD_NEIGH);

  // These hooks run before the table lock is taken and before the entry can be found by others.
  int error = tbl->constructor ? tbl->constructor(n) : 0;
  if (error < 0) goto out_release;
  if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_construct) {
    error = dev->netdev_ops->ndo_neigh_construct(dev, n);
    if (error < 0) goto out_release;
  }
  if (n->parms->neigh_setup) {
    error = n->parms->neigh_setup(n);
    if (error < 0) goto out_release;
  }
  // Two base times back is older than any reachable_time, which stays below one and a half, so a
  // new entry never looks freshly confirmed.
  n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME) << 1);

  {
    tbl_guard g(tbl);
    neigh_hash *nht = tbl->nht;
    // Grows once there are more entries than buckets. The count already includes this one, so the
    // first 8 buckets become 16 with the ninth entry.
    if (__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED) > (1 << nht->hash_shift))
      nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
    unsigned b = bucket_of(tbl, nht, pkey, dev);
    // neigh_parms_release marks the set dead under this same lock, so no entry joins the hash with
    // a set that has been withdrawn.
    if (n->parms->dead) {
      error = -EINVAL;
      goto out_release_unlocked;
    }
    // Another caller may have added the same key since this one's lookup; the entry already in the
    // hash wins.
    for (n1 = nht->hash_buckets[b]; n1; n1 = n1->next) {
      if (n1->dev == dev && tbl->key_eq(n1, pkey)) {
        if (want_ref) neigh_hold(n1);
        goto out_found;
      }
    }
    n->dead = 0;
    // Taken before the entry is published, on top of the initial reference, which now belongs to
    // the hash.
    if (want_ref) neigh_hold(n);
    n->next = nht->hash_buckets[b];
    bucket_set(&nht->hash_buckets[b], n);
    return n;
  out_found:;
  }
  // The spare entry was never linked, so this releases its only reference, after the guard has
  // dropped the table lock.
  neigh_release(n);
  return n1;

out_release_unlocked:
out_release:
  neigh_release(n);
  return (neighbour *)ERR_PTR(error);
}

static void neigh_destroy_rcu(deferred_callback *head) { kfree(container_of(head, neighbour, rcu)); }

void neigh_destroy(neighbour *n) {
  NEIGH_CACHE_STAT_INC(n->tbl, destroys);
  // An entry not marked dead may still be linked in the hash, so it is reported and kept rather
  // than freed.
  if (!n->dead) {
    printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", n);
    dump_stack();
    return;
  }
  // A pending timer holds a reference, so none should be left once the count has reached zero.
  if (neigh_del_timer(n)) printk(KERN_WARNING "neighbour: Impossible event\n");
  {
    entry_guard g(n);
    neigh_queue_purge(n);
  }
  net_device *dev = n->dev;
  if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_destroy) dev->netdev_ops->ndo_neigh_destroy(dev, n);
  dev_put(dev, NETDEV_HOLD_NEIGH);
  neigh_parms_put(n->parms);
  __atomic_fetch_sub(&n->tbl->entries, 1, __ATOMIC_RELAXED);
  // A lockless reader may still be standing on the entry, so the memory itself waits for a grace
  // period.
  call_rcu(&n->rcu, neigh_destroy_rcu);
}

// The output while resolution goes on, or the connected one once it is done.
static void neigh_suspect(neighbour *n) { n->output = n->ops->output; }
static void neigh_connect(neighbour *n) { n->output = n->ops->connected_output; }

// An incomplete entry starts with probes at the unicast count, so it gets the application and
// multicast ones. With 3 unicast, 0 application and 3 multicast it starts at 3 and fails at 6,
// after three solicitations. A probing entry starts at 0.
static int neigh_max_probes(const neighbour *n) {
  const neigh_parms *p = n->parms;
  return NEIGH_VAR(p, NEIGH_VAR_UCAST_PROBES) + NEIGH_VAR(p, NEIGH_VAR_APP_PROBES) +
         (n->nud_state & NUD_PROBE ? NEIGH_VAR(p, NEIGH_VAR_MCAST_REPROBES) : NEIGH_VAR(p, NEIGH_VAR_MCAST_PROBES));
}

// Called with the entry lock held; the packets go to the error report with
// it released, since the report may send and so take the lock again.
static void neigh_invalidate(neighbour *n) {
  NEIGH_CACHE_STAT_INC(n->tbl, res_failed);
  n->updated = jiffies;
  skbuff *skb;
  // The state is tested on each pass because the lock was dropped for the report: if the entry has
  // left the failed state meanwhile, the reporting stops.
  while (n->nud_state == NUD_FAILED && (skb = neigh_queue_pop(n)) != nullptr) {
    spin_unlock(&n->lock);
    local_bh_enable();
    n->ops->error_report(n, skb);
    local_bh_disable();
    spin_lock(&n->lock);
  }
  neigh_queue_purge(n);
}

// Sends a solicitation; releases the entry lock (and bottom halves) first.
static void neigh_probe(neighbour *n) {
  // The newest pending packet is the one that triggered this probe.
  skbuff *last = skb_queue_empty(&n->arp_queue) ? nullptr : n->arp_queue.prev;
  // The original may be sent or freed once the lock is released, so the solicitation gets a clone,
  // or null when the queue is empty or memory is short.
  skbuff *copy = last ? skb_clone(last, GFP_ATOMIC) : nullptr;
  spin_unlock(&n->lock);
  local_bh_enable();
  if (n->ops->solicit) n->ops->solicit(n, copy);
  __atomic_fetch_add(&n->probes, 1, __ATOMIC_RELAXED);
  kfree_skb(copy);
}

// Runs holding the reference that neigh_add_timer or the previous run took for it, and drops that
// one at the end.
void neigh_timer_fire(unsigned long arg) {
  auto *n = (neighbour *)arg;
  unsigned long now = jiffies, next = now + HZ;
  int notify = 0;
  local_bh_disable();
  spin_lock(&n->lock);
  u8 state = n->nud_state;
  bool probe = false;
  // The state may have changed between expiry and taking the lock; then only the reference is
  // dropped.
  if (!(state & NUD_IN_TIMER)) goto out;

  if (state & NUD_REACHABLE) {
    // Take a reachable time of 30 s, a delay of 5 s, confirmation at 0 and last use at 28 s. At 31
    // s the first test fails and 31 is within 33, so the entry goes to delay until 36 s. Had the
    // last use been at 20 s, it would turn stale and get no further timer.
    if (time_before_eq(now, n->confirmed + (unsigned long)n->parms->reachable_time)) {
      next = n->confirmed + (unsigned long)n->parms->reachable_time;
    } else if (time_before_eq(now, n->used + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_DELAY_PROBE_TIME))) {
      n->nud_state = NUD_DELAY;
      n->updated = jiffies;
      neigh_suspect(n);
      next = now + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_DELAY_PROBE_TIME);
    } else {
      n->nud_state = NUD_STALE;
      n->updated = jiffies;
      neigh_suspect(n);
      notify = 1;
    }
  } else if (state & NUD_DELAY) {
    // A confirmation that came in during the delay restores the entry without any probe; otherwise
    // probing starts from zero.
    if (time_before_eq(now, n->confirmed + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_DELAY_PROBE_TIME))) {
      n->nud_state = NUD_REACHABLE;
      n->updated = jiffies;
      neigh_connect(n);
      notify = 1;
      next = n->confirmed + (unsigned long)n->parms->reachable_time;
    } else {
      n->nud_state = NUD_PROBE;
      n->updated = jiffies;
      __atomic_store_n(&n->probes, 0, __ATOMIC_RELAXED);
      notify = 1;
      next = now + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_RETRANS_TIME);
    }
  } else {
    // Incomplete or probe.
    next = now + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_RETRANS_TIME);
  }

  if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
      __atomic_load_n(&n->probes, __ATOMIC_RELAXED) >= neigh_max_probes(n)) {
    n->nud_state = NUD_FAILED;
    notify = 1;
    // Drops and retakes the entry lock around each report, so the entry's state may differ when it
    // returns.
    neigh_invalidate(n);
    goto out;
  }

  if (n->nud_state & NUD_IN_TIMER) {
    // The deadline may be close or already past, and half a second is the least wait, so that the
    // timer cannot fire over and over.
    if (time_before(next, jiffies + HZ / 2)) next = jiffies + HZ / 2;
    // A zero result means the timer was idle, so the new run needs its own reference. Otherwise
    // someone armed it meanwhile and already holds one.
    if (!mod_timer(&n->timer, next)) neigh_hold(n);
  }
  probe = n->nud_state & (NUD_INCOMPLETE | NUD_PROBE);
out:
  if (probe) {
    neigh_probe(n);
  } else {
    spin_unlock(&n->lock);
    local_bh_enable();
  }
  if (notify) neigh_update_notify(n);
  neigh_release(n);
}

// Returns 0 when the caller may send the packet itself, and 1 when the packet was queued or freed
// and must not be touched again.
int __neigh_event_send(neighbour *n, skbuff *skb) {
  bool immediate_probe = false, shed = false;
  local_bh_disable();
  spin_lock(&n->lock);
  int rc = 0;
  if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) goto out_unlock_bh;
  if (n->dead) goto out_dead;

  if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
    if (NEIGH_VAR(n->parms, NEIGH_VAR_MCAST_PROBES) + NEIGH_VAR(n->parms, NEIGH_VAR_APP_PROBES)) {
      // Starting at the unicast count uses those probes up in advance: there is no address yet to
      // send them to.
      __atomic_store_n(&n->probes, NEIGH_VAR(n->parms, NEIGH_VAR_UCAST_PROBES), __ATOMIC_RELAXED);
      n->nud_state = NUD_INCOMPLETE;
      n->updated = jiffies;
      unsigned long next = jiffies + max((unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_RETRANS_TIME), (unsigned long)(HZ / 2));
      neigh_add_timer(n, next);
      immediate_probe = true;
    } else {
      n->nud_state = NUD_FAILED;
      n->updated = jiffies;
      spin_unlock(&n->lock);
      local_bh_enable();
      kfree_skb(skb);
      return 1;
    }
  } else if (n->nud_state & NUD_STALE) {
    // A stale address is still used: the packet goes out at once, and the timer later checks
    // whether the entry was confirmed.
    neigh_add_timer(n, jiffies + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_DELAY_PROBE_TIME));
    n->nud_state = NUD_DELAY;
    n->updated = jiffies;
  }

  if (n->nud_state == NUD_INCOMPLETE) {
    if (skb) {
      // Makes room by dropping the oldest packets. One bigger than the whole limit empties the
      // queue and is then queued alone.
      while (n->arp_queue_len_bytes + skb->truesize > (u32)NEIGH_VAR(n->parms, NEIGH_VAR_QUEUE_LEN_BYTES)) {
        skbuff *buff = neigh_queue_pop(n);
        if (!buff) break;
        kfree_skb(buff);
        NEIGH_CACHE_STAT_INC(n->tbl, unres_discards);
      }
      neigh_skb_dst_force(skb);
      // Before queueing, because it may replace the packet's destructor, by which neigh_queue_pop
      // recognises such a packet.
      shed = neigh_wait_take(n, skb);
      __skb_queue_tail(&n->arp_queue, skb);
      n->arp_queue_len_bytes += skb->truesize;
    }
    rc = 1;
  }
out_unlock_bh:
  // The oldest waiting packet may be another entry's: its lock is taken
  // with this one's released.
  if (shed) {
    spin_unlock(&n->lock);
    neigh_wait_shed(n->tbl);
    spin_lock(&n->lock);
  }
  if (immediate_probe) {
    neigh_probe(n);
  } else {
    spin_unlock(&n->lock);
    local_bh_enable();
  }
  return rc;

out_dead:
  // A dead but stale entry has an address, so the caller may still send; only the timer is not
  // started.
  if (n->nud_state & NUD_STALE) goto out_unlock_bh;
  spin_unlock(&n->lock);
  local_bh_enable();
  kfree_skb(skb);
  return 1;
}

static void neigh_update_hhs(neighbour *n) {
  const header_ops *ho = n->dev->header_ops;
  if (!ho || !ho->cache_update) return;
  hh_cache *hh = &n->hh;
  if (hh->hh_len) {
    // Senders copy the cached header without the entry lock, so the sequence lock makes them retry
    // if it changes under them. A zero length means no header was built yet.
    write_seqlock(&hh->hh_lock);
    ho->cache_update(hh, n->dev, n->ha);
    write_sequnlock(&hh->hh_lock);
  }
}

// Applies news about an entry from any source. lladdr may be null to keep the known address. Once
// the address question is settled, lladdr == n->ha stands for "unchanged", and the later steps
// compare the pointers, not the bytes.
int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags) {
  int notify = 0, err = 0;
  local_bh_disable();
  spin_lock(&n->lock);
  net_device *dev = n->dev;
  u8 old = n->nud_state;
  bool update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;

  // Fixed entries yield only to an administrative change.
  if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT))) {
    err = -EPERM;
    goto out;
  }
  if (n->dead) {
    err = -EPERM;
    goto out;
  }

  if (!(new_state & NUD_VALID)) {
    // Comes before nud_state is overwritten, since neigh_del_timer looks at the old state.
    neigh_del_timer(n);
    if (old & NUD_CONNECTED) neigh_suspect(n);
    n->nud_state = new_state;
    err = 0;
    notify = old & NUD_VALID;
    if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
      neigh_invalidate(n);
      notify = 1;
    }
    goto out;
  }

  // Which address the entry ends up with.
  if (!dev->addr_len) {
    lladdr = n->ha;
  } else if (lladdr) {
    if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len)) lladdr = n->ha;
  } else {
    err = -EINVAL;
    // Without an address given or known, a valid state cannot be entered.
    if (!(old & NUD_VALID)) goto out;
    lladdr = n->ha;
  }

  if (new_state & NUD_CONNECTED) n->confirmed = jiffies;
  n->updated = jiffies;

  err = 0;
  if (old & NUD_VALID) {
    // A different address without the override flag is not taken over. With the weak flag a
    // connected entry keeps its address but turns stale, so it is checked at its next use;
    // otherwise the update ends here, without an error.
    if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
      update_isrouter = false;
      if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
        lladdr = n->ha;
        new_state = NUD_STALE;
      } else {
        goto out;
      }
    } else if (lladdr == n->ha && new_state == NUD_STALE &&
               ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
      // Hearing the same address again does not downgrade the entry: a reachable one told "stale"
      // stays reachable, and its timer runs on.
      new_state = old;
    }
  }

  if (new_state != old) {
    // The old timer goes before the state changes and a new one is added, or the timer would be
    // armed twice. States other than reachable start with a delay of 0, so their timer runs at
    // once.
    neigh_del_timer(n);
    if (new_state & NUD_PROBE) __atomic_store_n(&n->probes, 0, __ATOMIC_RELAXED);
    if (new_state & NUD_IN_TIMER)
      neigh_add_timer(n, jiffies + ((new_state & NUD_REACHABLE) ? (unsigned long)n->parms->reachable_time : 0));
    n->nud_state = new_state;
    notify = 1;
  }

  if (lladdr != n->ha) {
    // neigh_build_and_send reads the address without the entry lock and uses this sequence to
    // notice a half-written one.
    write_seqlock(&n->ha_lock);
    memcpy(&n->ha, lladdr, dev->addr_len);
    write_sequnlock(&n->ha_lock);
    neigh_update_hhs(n);
    // A new address nobody has confirmed gets an old timestamp, so the next timer run does not
    // take it for reachable.
    if (!(new_state & NUD_CONNECTED))
      n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME) << 1);
    notify = 1;
  }
  // The output function and the waiting packets depend on the state alone, so an address change by
  // itself ends here.
  if (new_state == old) goto out;
  if (new_state & NUD_CONNECTED) neigh_connect(n);
  else neigh_suspect(n);
  if (!(old & NUD_VALID)) {
    skbuff *skb;
    // Packets that waited go out now, in order. Without a route cache
    // there is no other neighbour for them to go through.
    while ((n->nud_state & NUD_VALID) && (skb = neigh_queue_pop(n)) != nullptr) {
      neighbour *n1 = n;
      // The output function may come back into this entry and take its lock, so it is released for
      // each packet; that is why the loop tests the state again.
      spin_unlock(&n->lock);
      n1->output(n1, skb);
      spin_lock(&n->lock);
    }
    neigh_queue_purge(n);
  }
out:
  if (update_isrouter) {
    n->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (u8)(n->flags | NTF_ROUTER) : (u8)(n->flags & ~NTF_ROUTER);
  }
  spin_unlock(&n->lock);
  local_bh_enable();
  // After the lock is released, so that the listeners may take it.
  if (notify) neigh_update_notify(n);
  return err;
}

void neigh_update_notify(neighbour *n) {
  call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
  neigh_notify_msg(n, RTM_NEWNEIGH, 0);
}

// Takes no lock itself, so the caller must hold the entry's. A failed entry becomes incomplete for
// one retransmission time, able to accept an answer.
void __neigh_set_probe_once(neighbour *n) {
  if (n->dead) return;
  n->updated = jiffies;
  if (!(n->nud_state & NUD_FAILED)) return;
  n->nud_state = NUD_INCOMPLETE;
  // Already at the limit, so the first timer run fails the entry again without sending a
  // solicitation.
  __atomic_store_n(&n->probes, neigh_max_probes(n), __ATOMIC_RELAXED);
  neigh_add_timer(n, jiffies + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_RETRANS_TIME));
}

// Records the sender of a solicitation. An entry is created only if there is an address to store
// or the device needs none; otherwise only a known one is updated. The caller gets a reference, or
// null.
neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev) {
  neighbour *n = (lladdr || !dev->addr_len) ? __neigh_create(tbl, saddr, dev, true) : neigh_lookup(tbl, saddr, dev);
  if (IS_ERR_OR_NULL(n)) return nullptr;
  (void)neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
  return n;
}

static int dev_hard_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr,
                           unsigned len) {
  if (!dev->header_ops || !dev->header_ops->create) return 0;
  return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

// Called only when header_ops and its cache hook are known to exist.
static void neigh_hh_init(neighbour *n) {
  const header_ops *ho = n->dev->header_ops;
  entry_guard g(n);
  // Only the first user builds it; later ones see the length set.
  if (!n->hh.hh_len) ho->cache(n, &n->hh, n->tbl->protocol);
}

static int neigh_build_and_send(neighbour *n, skbuff *skb) {
  net_device *dev = n->dev;
  int err;
  unsigned seq;
  do {
    // A repeated pass would put a second header in front of the first; pulling back to the network
    // header removes the one built from the torn address.
    __skb_pull(skb, (unsigned)skb_network_offset(skb));
    seq = read_seqbegin(&n->ha_lock);
    err = dev_hard_header(skb, dev, be16_to_cpu(skb->protocol), n->ha, nullptr, skb->len);
  } while (read_seqretry(&n->ha_lock, seq));
  if (err >= 0) return dev_queue_xmit(skb);
  kfree_skb(skb);
  return -EINVAL;
}

int neigh_resolve_output(neighbour *n, skbuff *skb) {
  // Nonzero means the packet now waits in the queue or was dropped, so it is no longer ours. That
  // counts as success here.
  if (neigh_event_send(n, skb)) return 0;
  const header_ops *ho = n->dev->header_ops;
  if (ho && ho->cache && !n->hh.hh_len) neigh_hh_init(n);
  return neigh_build_and_send(n, skb);
}

int neigh_connected_output(neighbour *n, skbuff *skb) { return neigh_build_and_send(n, skb); }

int neigh_direct_output(neighbour *, skbuff *skb) { return dev_queue_xmit(skb); }

// Consumes the packet on every path. A real table index resolves addr as a protocol address;
// NEIGH_LINK_TABLE takes it as a finished link-layer address. Any other index, or an empty table
// slot, gives -EAFNOSUPPORT.
int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb) {
  int err = -EAFNOSUPPORT;
  if (likely(index < NEIGH_NR_TABLES)) {
    neigh_table *tbl = neigh_tables[index];
    if (!tbl) goto out;
    neighbour *n;
    {
      bh_guard bh;
      rcu_read_guard g;
      // No reference is taken, so the RCU section must last until the output function has
      // returned.
      n = neigh_lookup_noref(tbl, addr, dev);
      if (!n) n = __neigh_create(tbl, addr, dev, false);
      err = (int)PTR_ERR(n);
      if (IS_ERR(n)) goto out_kfree_skb;
      err = n->output(n, skb);
    }
    return err;
  }
  if (index == NEIGH_LINK_TABLE) {
    err = dev_hard_header(skb, dev, be16_to_cpu(skb->protocol), addr, nullptr, skb->len);
    if (err < 0) goto out_kfree_skb;
    return dev_queue_xmit(skb);
  }
out:
  kfree_skb(skb);
  return err;
out_kfree_skb:
  kfree_skb(skb);
  return err;
}

// The result is valid only inside the caller's RCU read section, and it may already be on its way
// out.
neighbour *neigh_lookup_noref(neigh_table *tbl, const void *pkey, net_device *dev) {
  neigh_hash *nht = __atomic_load_n(&tbl->nht, __ATOMIC_ACQUIRE);
  unsigned b = bucket_of(tbl, nht, pkey, dev);
  for (neighbour *n = bucket_get(&nht->hash_buckets[b]); n; n = bucket_get(&n->next))
    if (n->dev == dev && tbl->key_eq(n, pkey)) return n;
  return nullptr;
}

// Spreads the time from half the base to just under one and a half: a base of 30000 gives 15000 to
// 44999. A base of 0 gives 0 and avoids dividing by it.
unsigned long neigh_rand_reach_time(unsigned long base) {
  return base ? (get_random_int() % base) + (base >> 1) : 0;
}

static void neigh_periodic_work(work_item *work) {
  neigh_table *tbl = container_of(to_delayed_work(work), neigh_table, gc_work);
  NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
  {
    tbl_guard g(tbl);
    neigh_hash *nht = tbl->nht;
    // Reachable times are drawn anew now and then, so that peers never
    // settle into probing in step.
    if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
      tbl->last_rand = jiffies;
      neigh_parms *p;
      list_for_each_entry (p, &tbl->parms_list, list)
        p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, NEIGH_VAR_BASE_REACHABLE_TIME));
    }
    // Below the first threshold nothing is collected, however old it is.
    if (__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED) >= tbl->gc_thresh1) {
      for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        neighbour **np = &nht->hash_buckets[i];
        neighbour *n;
        while ((n = *np) != nullptr) {
          spin_lock(&n->lock);
          u8 state = n->nud_state;
          // Entries with a pending timer are left to the timer's own state changes.
          if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
            spin_unlock(&n->lock);
            np = &n->next;
            continue;
          }
          // Age counts from the later of use and confirmation, so an entry that was just confirmed
          // is not collected as unused.
          if (time_before(n->used, n->confirmed)) n->used = n->confirmed;
          if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) == 1 &&
              (state == NUD_FAILED ||
               time_after(jiffies, n->used + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_GC_STALETIME)))) {
            *np = n->next;
            n->dead = 1;
            spin_unlock(&n->lock);
            neigh_cleanup_and_release(n);
            continue;
          }
          spin_unlock(&n->lock);
          np = &n->next;
        }
        // One processor: the bucket walk gives others their turn between
        // buckets through the scheduler tick, not here.
      }
    }
  }
  // Queues itself again each time, so a changed base time affects the interval from the next run
  // on.
  queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                     (unsigned long)NEIGH_VAR(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME) >> 1);
}

// Starts as a copy of the table's own set; the fields that must not be shared are then reset. The
// caller receives the one reference, which neigh_parms_release gives back.
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl) {
  auto *p = (neigh_parms *)kmemdup(&tbl->parms, sizeof(neigh_parms), GFP_KERNEL);
  if (!p) return nullptr;
  p->tbl = tbl;
  p->refcnt = 1;
  p->dead = 0;
  p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, NEIGH_VAR_BASE_REACHABLE_TIME));
  dev_hold(dev, NETDEV_HOLD_NEIGH);
  p->dev = dev;
  p->sysctl_table = nullptr;
  if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
    dev_put(dev, NETDEV_HOLD_NEIGH);
    kfree(p);
    return nullptr;
  }
  {
    tbl_guard g(tbl);
    list_add(&p->list, &tbl->parms.list);
  }
  // The copied bits tell what was written to the default set. Cleared, they let later writes to
  // the default reach this device.
  p->data_state = 0;
  return p;
}

static void neigh_rcu_free_parms(deferred_callback *head) {
  neigh_parms_put(container_of(head, neigh_parms, rcu_head));
}

void neigh_parms_release(neigh_table *tbl, neigh_parms *parms) {
  // The table's own set is part of the table and is never released this way.
  if (!parms || parms == &tbl->parms) return;
  {
    tbl_guard g(tbl);
    list_del(&parms->list);
    parms->dead = 1;
  }
  if (parms->dev) dev_put(parms->dev, NETDEV_HOLD_NEIGH);
  // Gives up the first reference after a grace period, for readers still on the list. Entries
  // using the set hold their own, so the last of them may free it much later.
  call_rcu(&parms->rcu_head, neigh_rcu_free_parms);
}

void neigh_parms_put(neigh_parms *p) {
  if (__atomic_sub_fetch(&p->refcnt, 1, __ATOMIC_ACQ_REL) == 0) kfree(p);
}

// Index 0 stands for the table's own set. No reference is taken for the caller.
neigh_parms *lookup_neigh_parms(neigh_table *tbl, net_namespace *, int ifindex) {
  neigh_parms *p;
  list_for_each_entry (p, &tbl->parms_list, list) {
    if ((p->dev && p->dev->ifindex == ifindex) || (!ifindex && p == &tbl->parms)) return p;
  }
  return nullptr;
}

// Runs once per table; a failed allocation panics. The statistics come before the proc file that
// prints them.
void neigh_table_init(int index, neigh_table *tbl) {
  INIT_LIST_HEAD(&tbl->parms_list);
  list_add(&tbl->parms.list, &tbl->parms_list);
  tbl->parms.refcnt = 1;
  tbl->parms.tbl = tbl;
  tbl->parms.reachable_time =
      (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME));
  spin_lock_init(&tbl->lock);

  tbl->stats = (neigh_stats *)kzalloc(sizeof(neigh_stats), GFP_KERNEL);
  if (!tbl->stats) panic("cannot create neighbour cache statistics");
  if (neigh_stat_proc_create(tbl)) panic("cannot create neighbour proc dir entry");
  tbl->nht = neigh_hash_alloc(3);
  tbl->phash_buckets = (pneigh_entry **)kzalloc((PNEIGH_HASHMASK + 1) * sizeof(pneigh_entry *), GFP_KERNEL);
  if (!tbl->nht || !tbl->phash_buckets) panic("cannot allocate neighbour cache hashes");
  tbl->waiting = (neigh_wait_queue *)kzalloc(sizeof(neigh_wait_queue), GFP_KERNEL);
  if (!tbl->waiting) panic("cannot allocate neighbour cache waiting queue");

  // The size is rounded up to 8 bytes so that the device's private area behind the entry starts
  // aligned: a sum of 316 becomes 320.
  if (!tbl->entry_size)
    tbl->entry_size = (int)ALIGN(offsetof(neighbour, primary_key) + (size_t)tbl->key_len, 8);
  else if (tbl->entry_size % 8)
    WARN_ON(tbl->entry_size % 8);

  INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
  queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
  setup_timer(&tbl->proxy_timer, neigh_proxy_timer_fire, (unsigned long)tbl);
  tbl->proxy_timer.flags |= TIMER_DEFERRABLE;
  skb_queue_head_init(&tbl->proxy_queue);

  tbl->last_flush = jiffies;
  tbl->last_rand = jiffies + (unsigned long)tbl->parms.reachable_time * 20;
  // Last, so that the table can be found through the array only when it is complete.
  neigh_tables[index] = tbl;
}

// Undoes neigh_table_init. The slot is emptied first, so that neigh_xmit no longer finds the
// table; then the work and timer are stopped before what they use is freed.
int neigh_table_clear(int index, neigh_table *tbl) {
  neigh_tables[index] = nullptr;
  cancel_delayed_work_sync(&tbl->gc_work);
  del_timer_sync(&tbl->proxy_timer);
  pneigh_queue_purge(&tbl->proxy_queue);
  (void)neigh_ifdown(tbl, nullptr);
  if (__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED)) printk(KERN_CRIT "neighbour: neighbour leakage\n");
  // Through RCU, as lookups may still be walking the buckets.
  call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
  tbl->nht = nullptr;
  kfree(tbl->phash_buckets);
  tbl->phash_buckets = nullptr;
  // An entry still held elsewhere keeps its queue; its packets no longer
  // find the table when they go.
  kfree(tbl->waiting);
  tbl->waiting = nullptr;
  // The proc file goes before the counters, since its show function reads tbl->stats.
  neigh_stat_proc_remove(tbl);
  kfree(tbl->stats);
  tbl->stats = nullptr;
  return 0;
}

// The callback runs with the table lock held and bottom halves off, so it must neither sleep nor
// take that lock.
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie) {
  bh_guard bh;
  rcu_read_guard g;
  neigh_hash *nht = __atomic_load_n(&tbl->nht, __ATOMIC_ACQUIRE);
  spin_lock_guard l(&tbl->lock);  // keeps the hash from growing under the walk
  for (u32 i = 0; i < (1u << nht->hash_shift); i++)
    for (neighbour *n = nht->hash_buckets[i]; n; n = n->next) cb(n, cookie);
}

// The caller holds the table lock. A nonzero result from cb, which runs under the entry lock,
// removes the entry.
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *)) {
  neigh_hash *nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
    neighbour **np = &nht->hash_buckets[i];
    neighbour *n;
    while ((n = *np) != nullptr) {
      int release;
      {
        spin_lock_guard l(&n->lock);
        release = cb(n);
        if (release) {
          bucket_set(np, n->next);
          n->dead = 1;
        } else {
          // Advances only past an entry that stays; after a removal np already leads to the next
          // one.
          np = &n->next;
        }
      }
      if (release) neigh_cleanup_and_release(n);
    }
  }
}
