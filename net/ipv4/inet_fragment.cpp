// The fragment-queue engine shared by IPv4 and IPv6 reassembly: lookup and
// creation of queues in a seeded hash, killing and destruction, and the
// eviction work that relieves memory pressure in bounded slices.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet_frag.h>
#include <veska/jiffies.h>
#include <veska/random.h>
#include <veska/sched.h>
#include <veska/slab.h>

namespace {

// Keeps partly received datagrams as reference-counted queues in hash chains. A new queue has a
// reference for its creator, its armed timer and its chain; inet_frag_kill takes back the last
// two, and inet_frag_destroy then frees the memory and returns its charge to the namespace.
// Lookups start the worker when memory passes the low threshold or a chain grows too long, and it
// expires a slice of buckets per run and may re-seed the hash. Each chain has its own lock, while
// rnd_seqlock tells a hash taken under an old seed from a current one.
constexpr unsigned HASH_MASK = INETFRAGS_HASHSZ - 1;

// The seed may be re-drawn between hashing and locking: lock, then check
// that the hash was taken under the seed that is still current.
inet_frag_bucket *get_frag_bucket_locked(frag_queue *fq, inet_frag_family *f) {
  // Returns with chain_lock held, and the caller must drop it. If a rebuild moves the queue from
  // bucket 3 to 9 in between, the retry releases 3 and locks 9, so the list is not changed under
  // the wrong lock.
  for (;;) {
    unsigned seq = read_seqbegin(&f->rnd_seqlock);
    inet_frag_bucket *hb = &f->hash[f->hashfn(fq) & HASH_MASK];
    spin_lock(&hb->chain_lock);
    if (!read_seqretry(&f->rnd_seqlock, seq)) return hb;
    spin_unlock(&hb->chain_lock);
  }
}

bool inet_fragq_should_evict(const frag_queue *q) {
  // A low_thresh of 0 makes every queue of the namespace evictable whatever its memory use;
  // inet_frags_exit_net relies on this.
  return q->net->low_thresh == 0 || frag_mem_limit(q->net) >= q->net->low_thresh;
}

void inet_frag_schedule_worker(inet_frag_family *f) {
  if (!work_pending(&f->frags_work)) schedule_work(&f->frags_work);
}

// Moves every queue whose hash under the new seed names another bucket.
void inet_frag_secret_rebuild(inet_frag_family *f) {
  bh_guard g;
  write_seqlock(&f->rnd_seqlock);
  // Callers tested the interval without the lock, so it is tested again here.
  if (time_before(jiffies, f->last_rebuild_jiffies + INETFRAGS_MIN_REBUILD_INTERVAL)) {
    write_sequnlock(&f->rnd_seqlock);
    return;
  }
  get_random_bytes(&f->rnd, sizeof(u32));
  for (unsigned i = 0; i < INETFRAGS_HASHSZ; i++) {
    inet_frag_bucket *hb = &f->hash[i];
    spin_lock(&hb->chain_lock);
    frag_queue *q;
    hlist_node *n;
    hlist_for_each_entry_safe (q, n, &hb->chain, list) {
      unsigned hval = f->hashfn(q) & HASH_MASK;
      // A queue moved to a higher bucket is met again when the loop gets there, and this test
      // leaves it in place.
      if (hval == i) continue;
      inet_frag_bucket *hb_dest = &f->hash[hval];
      // The destination's lock nests inside this bucket's: there is one
      // processor and bottom halves are off, so no inversion can spin.
      spin_lock(&hb_dest->chain_lock);
      hlist_del(&q->list);
      hlist_add_head(&q->list, &hb_dest->chain);
      spin_unlock(&hb_dest->chain_lock);
    }
    spin_unlock(&hb->chain_lock);
  }
  f->rebuild = false;
  f->last_rebuild_jiffies = jiffies;
  write_sequnlock(&f->rnd_seqlock);
}

}  // namespace

unsigned inet_frag_bucket_evict(inet_frag_family *f, inet_frag_bucket *hb) {
  hlist_head expired;
  INIT_HLIST_HEAD(&expired);
  unsigned evicted = 0;
  spin_lock(&hb->chain_lock);
  frag_queue *fq;
  hlist_node *n;
  hlist_for_each_entry_safe (fq, n, &hb->chain, list) {
    if (!inet_fragq_should_evict(fq)) continue;
    // A queue whose timer already fired is being expired by it.
    if (!del_timer(&fq->timer)) continue;
    // Stopping the timer leaves its reference with us, which keeps the queue alive until
    // frag_expire is called in the timer's stead.
    hlist_add_head(&fq->list_evictor, &expired);
    ++evicted;
  }
  spin_unlock(&hb->chain_lock);
  // Runs after the unlock, because a handler that calls inet_frag_kill takes this same chain lock.
  hlist_for_each_entry_safe (fq, n, &expired, list_evictor) f->frag_expire((unsigned long)fq);
  return evicted;
}

void inet_frag_worker(work_item *work) {
  inet_frag_family *f = container_of(work, inet_frag_family, frags_work);
  unsigned i, evicted = 0;
  {
    bh_guard g;
    for (i = f->next_bucket; i < f->next_bucket + INETFRAGS_EVICT_BUCKETS; i++) {
      evicted += inet_frag_bucket_evict(f, &f->hash[i & HASH_MASK]);
      if (evicted > INETFRAGS_EVICT_MAX) {
        // The break skips the loop's own step. A run that starts at bucket 5 and passes the limit
        // in 7 must store 8, or the next would visit 7 again.
        i++;
        break;
      }
    }
    f->next_bucket = i & HASH_MASK;
  }
  if (f->rebuild && time_after(jiffies, f->last_rebuild_jiffies + INETFRAGS_MIN_REBUILD_INTERVAL))
    inet_frag_secret_rebuild(f);
}

int inet_frags_init(inet_frag_family *f) {
  INIT_WORK(&f->frags_work, inet_frag_worker);
  // Four buckets a round through a pointer: the loop's own steps are a
  // pointer step and one compare.
  static_assert(INETFRAGS_HASHSZ % 4 == 0);
  for (inet_frag_bucket *b = f->hash, *const end = b + INETFRAGS_HASHSZ; b != end; b += 4) {
    for (int k = 0; k < 4; k++) {
      spin_lock_init(&b[k].chain_lock);
      INIT_HLIST_HEAD(&b[k].chain);
    }
  }
  f->rnd_seqlock.sequence = 0;
  spin_lock_init(&f->rnd_seqlock.lock);
  f->last_rebuild_jiffies = 0;
  f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, nullptr);
  return f->frags_cachep ? 0 : -ENOMEM;
}

void inet_frags_fini(inet_frag_family *f) {
  // The worker must be stopped first, since expiring queues can still use the cache.
  cancel_work_sync(&f->frags_work);
  kmem_cache_destroy(f->frags_cachep);
  f->frags_cachep = nullptr;
}

void inet_frags_exit_net(inet_frag_ns *nf, inet_frag_family *f) {
  nf->low_thresh = 0;
  for (;;) {
    unsigned seq = read_seqbegin(&f->rnd_seqlock);
    {
      bh_guard g;
      for (unsigned i = 0; i < INETFRAGS_HASHSZ; i++) inet_frag_bucket_evict(f, &f->hash[i]);
    }
    _cond_resched();
    // A rebuild during the sweep may have moved queues into buckets already visited, and a queue
    // whose timer had fired was skipped, so sweep until the seed held still and no memory is
    // charged.
    if (!read_seqretry(&f->rnd_seqlock, seq) && frag_mem_limit(nf) == 0) break;
  }
}

void inet_frag_kill(frag_queue *fq, inet_frag_family *f) {
  // The caller needs a reference of its own, as neither decrement here checks for zero. An idle
  // queue goes from 3 to 1. A second call finds no timer and the flag set, and changes nothing.
  if (del_timer(&fq->timer)) __atomic_fetch_sub(&fq->refcnt, 1, __ATOMIC_RELAXED);
  if (!(fq->flags & INET_FRAG_COMPLETE)) {
    inet_frag_bucket *hb = get_frag_bucket_locked(fq, f);
    hlist_del(&fq->list);
    fq->flags |= INET_FRAG_COMPLETE;
    spin_unlock(&hb->chain_lock);
    __atomic_fetch_sub(&fq->refcnt, 1, __ATOMIC_RELAXED);
  }
}

void inet_frag_destroy(frag_queue *q, inet_frag_family *f) {
  WARN_ON_AT(!(q->flags & INET_FRAG_COMPLETE), "net/ipv4/inet_fragment", 302);
  WARN_ON_AT(del_timer(&q->timer) != 0, "net/ipv4/inet_fragment", 303);
  // Read now because q is freed before the charge is returned.
  inet_frag_ns *nf = q->net;
  unsigned sum_truesize = 0;
  skbuff *fp = q->fragments;
  while (fp) {
    skbuff *xp = fp->next;
    sum_truesize += fp->truesize;
    if (f->skb_free) f->skb_free(fp);
    kfree_skb(fp);
    fp = xp;
  }
  // Fragments of 768 and 768 bytes with a qsize of 200 give back 1736; the qsize part was charged
  // by inet_frag_find.
  unsigned sum = sum_truesize + f->qsize;
  if (f->destructor) f->destructor(q);
  kmem_cache_free(f->frags_cachep, q);
  sub_frag_mem_limit(nf, (int)sum);
}

void inet_frag_maybe_warn_overflow(frag_queue *, const char *) {}

frag_queue *inet_frag_find(inet_frag_ns *nf, inet_frag_family *f, const void *key, u32 hash) {
  // Eviction starts at the low threshold, well before high_thresh makes creation fail.
  if (frag_mem_limit(nf) > nf->low_thresh) inet_frag_schedule_worker(f);
  inet_frag_bucket *hb = &f->hash[hash & HASH_MASK];
  int depth = 0;
  spin_lock(&hb->chain_lock);
  frag_queue *q;
  hlist_for_each_entry (q, &hb->chain, list) {
    if (q->net == nf && f->match(q, key)) {
      // Taken under the chain lock: inet_frag_kill needs that lock to unhash the queue, so the
      // chain's reference still holds it here.
      __atomic_fetch_add(&q->refcnt, 1, __ATOMIC_RELAXED);
      spin_unlock(&hb->chain_lock);
      return q;
    }
    depth++;
  }
  spin_unlock(&hb->chain_lock);

  if (depth > (int)INETFRAGS_MAXDEPTH) {
    if (time_after(jiffies, f->last_rebuild_jiffies + INETFRAGS_MIN_REBUILD_INTERVAL)) {
      f->rebuild = true;
      inet_frag_schedule_worker(f);
    }
    // Callers must tell this error pointer from the null returned for exhausted memory.
    return ERR_PTR(-ENOBUFS);
  }

  if (frag_mem_limit(nf) > nf->high_thresh) {
    inet_frag_schedule_worker(f);
    return nullptr;
  }
  q = (frag_queue *)kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC);
  if (!q) return nullptr;
  q->net = nf;
  f->constructor(q, key);
  add_frag_mem_limit(nf, (int)f->qsize);
  setup_timer(&q->timer, f->frag_expire, (unsigned long)q);
  spin_lock_init(&q->lock);
  q->refcnt = 1;

  // Hashed afresh from the queue the constructor filled in, since the seed may have changed after
  // the caller computed its hash.
  hb = get_frag_bucket_locked(q, f);
  // mod_timer returns 0 for a timer that was not pending, so the newly armed timer gets its
  // reference here.
  if (!mod_timer(&q->timer, jiffies + (unsigned long)nf->timeout)) __atomic_fetch_add(&q->refcnt, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&q->refcnt, 1, __ATOMIC_RELAXED);
  hlist_add_head(&q->list, &hb->chain);
  spin_unlock(&hb->chain_lock);
  return q;
}

void inet_frag_own_queued(frag_queue *q, skbuff *prev, skbuff *skb) {
  unsigned low = skb->network_header;
  if (skb_mac_header_was_set(skb) && skb->mac_header < low) low = skb->mac_header;
  // Headroom reaches back to the lower header. With data at offset 84, network header at 64 and
  // MAC header at 50, it is 34 bytes. If the copy fails, the original stays queued.
  skbuff *own = skb_copy_expand(skb, (int)(skb->data - (skb->head + low)), 0, GFP_ATOMIC);
  if (!own) return;
  own->next = skb->next;
  if (prev)
    prev->next = own;
  else
    q->fragments = own;
  if (q->fragments_tail == skb) q->fragments_tail = own;
  // inet_frag_destroy subtracts the truesize of what is queued then, so the charge must follow the
  // swap: 2304 replaced by 768 adds -1536.
  add_frag_mem_limit(q->net, (int)own->truesize - (int)skb->truesize);
  consume_skb(skb);
}
