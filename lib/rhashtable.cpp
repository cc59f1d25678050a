// The slow paths of the resizable hash table: set-up, insertion when a
// chain or the table has grown too long, attaching a bigger (or reseeded)
// table, the deferred worker that moves entries over, walks that survive a
// resize, and destruction.
#include <veska/rhashtable.h>
#include <veska/gfp.h>
#include <veska/slab.h>
#include <veska/util.h>
// Declared here, not through vmalloc.h: that header also declares records
// the host build cannot hold, and the host tests supply this one.
void *vzalloc(unsigned long size);

#include <veska/random.h>

namespace {

// Keeps a chained hash table usable while its entries move between bucket arrays. The arrays form
// a list through next_table with the oldest in ht->table: rhashtable_insert_slow links into the
// newest, while the worker drains the oldest, makes its successor current and frees it through
// RCU. When the newest is too full or a chain too long, rhashtable_insert_slow hands that table
// back, and rhashtable_insert_rehash can attach a successor to it. The worker runs under
// ht->mutex; ht->lock guards the lists of parked walkers. A walk goes through init, start, next,
// stop and exit in that order.
constexpr unsigned HASH_DEFAULT_SIZE = 64;
constexpr unsigned HASH_MIN_SIZE = 4;
// A bucket that already holds 16 entries refuses a 17th and asks for a new table, unless
// no_chain_limit is set.
constexpr unsigned RHT_ELASTICITY = 16;
constexpr unsigned BUCKET_LOCKS_PER_CPU = 128;
constexpr unsigned NR_CPUS_ = 1;
constexpr size_t KMALLOC_TABLE_LIMIT = 8 * 4096;

u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// The lookup3 mix and final steps.
#define RHT_MIX(a, b, c)       \
  do {                         \
    a -= c; a ^= rol32(c, 4);  c += b; \
    b -= a; b ^= rol32(a, 6);  a += c; \
    c -= b; c ^= rol32(b, 8);  b += a; \
    a -= c; a ^= rol32(c, 16); c += b; \
    b -= a; b ^= rol32(a, 19); a += c; \
    c -= b; c ^= rol32(b, 4);  b += a; \
  } while (0)
#define RHT_FINAL(a, b, c)             \
  do {                                 \
    c ^= b; c -= rol32(b, 14);         \
    a ^= c; a -= rol32(c, 11);         \
    b ^= a; b -= rol32(a, 25);         \
    c ^= b; c -= rol32(b, 16);         \
    a ^= c; a -= rol32(c, 4);          \
    b ^= a; b -= rol32(a, 14);         \
    c ^= b; c -= rol32(b, 24);         \
  } while (0)

// Copying the bytes lets a key start at any address, where a plain u32 load would need alignment.
u32 load_word(const u8 *k) {
  u32 w;
  memcpy(&w, k, 4);  // the processor's byte order
  return w;
}

// Doubles from 1, so 0 and 1 both give 1, and 85 gives 128.
unsigned roundup_pow2(unsigned long n) {
  unsigned r = 1;
  while (r < n) r <<= 1;
  return r;
}
unsigned rounddown_pow2(unsigned long n) {
  unsigned r = 1;
  while ((unsigned long)r * 2 <= n) r <<= 1;
  return r;
}

void bucket_table_free(rhash_bucket_table *tbl) { kvfree(tbl); }
// The RCU callback receives only the embedded member, so container_of finds the table around it.
void bucket_table_free_rcu(deferred_callback *rcu) {
  bucket_table_free(container_of(rcu, rhash_bucket_table, deferred_callback));
}

// Returns null on failure. With may_sleep false there is only the atomic kmalloc, whatever the
// size, so large tables are more likely to fail there.
rhash_bucket_table *bucket_table_alloc(rhashtable *ht, unsigned nbuckets, bool may_sleep) {
  size_t size = sizeof(rhash_bucket_table) + nbuckets * sizeof(rhash_link *);
  rhash_bucket_table *tbl = nullptr;
  // Every field and bucket is written below, so the memory need not be
  // cleared first.
  if (size <= KMALLOC_TABLE_LIMIT || !may_sleep)
    tbl = (rhash_bucket_table *)kmalloc(size, (may_sleep ? GFP_KERNEL : GFP_ATOMIC) | __GFP_NOWARN | gfp_noretry);
  // Serves both tables over the kmalloc limit and smaller ones whose kmalloc failed.
  if (!tbl && may_sleep) tbl = (rhash_bucket_table *)vzalloc(size);
  if (!tbl) return nullptr;
  tbl->size = nbuckets;
  tbl->moved_buckets = 0;
  unsigned locks = ht->params.locks_per_cpu * NR_CPUS_;
  // A mask needs a power of two: 64 buckets and the default 128 locks give min(32, 128) - 1 = 31.
  // With fewer than two buckets the subtraction would wrap; the minimum size of 4 rules that out.
  tbl->lock_mask = (nbuckets / 2 < locks ? nbuckets / 2 : locks) - 1;
  tbl->locks = nullptr;
  INIT_LIST_HEAD(&tbl->parked_walkers);
  tbl->deferred_callback = {};
  tbl->next_table = nullptr;
  // Each table draws its own seed, so even a new table of the same size spreads a crowded chain
  // differently.
  get_random_bytes(&tbl->seed, sizeof tbl->seed);
  // Bucket i's end marker is ((base + i) << 1) | 1: the first one, then two
  // more a bucket, kept in a register (a store through the table could
  // otherwise be taken to change the base).
  uintptr_t marker = (uintptr_t)rht_nulls_marker(ht, 0);
  for (rhash_link **b = tbl->buckets, **const end = b + nbuckets; b != end; b++, marker += 2)
    *b = (rhash_link *)marker;
  return tbl;
}

rhash_bucket_table *last_table(rhash_bucket_table *tbl) {
  while (tbl->next_table) tbl = tbl->next_table;
  return tbl;
}

// Takes the last entry of an old bucket's chain and pushes it at the head
// of its bucket in the new table; -ENOENT when the old bucket is empty.
int rehash_one(rhashtable *ht, rhash_bucket_table *old_tbl, unsigned old_hash) {
  rhash_bucket_table *new_tbl = old_tbl->next_table;
  rhash_link **pprev = &old_tbl->buckets[old_hash];
  rhash_link *entry = *pprev;
  if (rht_is_a_nulls(entry)) return -ENOENT;
  // Only the last entry can move without cutting off others: a reader standing on it follows its
  // changed next pointer into the new chain, and no old entries come after it.
  while (!rht_is_a_nulls(entry->next)) {
    pprev = &entry->next;
    entry = entry->next;
  }
  unsigned new_hash = rht_head_bucket(ht, new_tbl, entry);
  rhash_link *next = entry->next;  // the old bucket's nulls marker
  // The order matters to lockless readers: the entry gets its new successor, becomes reachable in
  // the new bucket, and only then leaves the old one. At no moment is it missing from both tables.
  rcu_assign_pointer(entry->next, new_tbl->buckets[new_hash]);
  rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
  rcu_assign_pointer(*pprev, next);
  return 0;
}

int rehash_table(rhashtable *ht) {
  rhash_bucket_table *old_tbl = ht->table;
  rhash_bucket_table *new_tbl = old_tbl->next_table;
  if (!new_tbl) return 0;
  for (unsigned b = 0; b < old_tbl->size; b++) {
    {
      // The guard covers one bucket at a time, so it is released between buckets instead of being
      // held for the whole table.
      bh_guard g;
      while (!rehash_one(ht, old_tbl, b)) {
      }
    }
    old_tbl->moved_buckets++;
  }
  // Published before the lock is taken: a walker that read the old table under ht->lock is already
  // on its list and gets cleared below, and a later one finds the new table.
  rcu_assign_pointer(ht->table, new_tbl);
  {
    spin_lock_guard g(&ht->lock);
    rhashtable_walker *w;
    // The walkers are not unlinked, because the list head goes away with the old table. A null
    // table tells walk start and exit to leave the list node alone.
    list_for_each_entry(w, &old_tbl->parked_walkers, list) w->table = nullptr;
  }
  call_rcu(&old_tbl->deferred_callback, bucket_table_free_rcu);
  // Another table was attached behind the new one meanwhile; the error makes the worker queue
  // itself for a further pass.
  return new_tbl->next_table ? -EAGAIN : 0;
}

int resize_to(rhashtable *ht, rhash_bucket_table *old_tbl, unsigned size) {
  rhash_bucket_table *tbl = bucket_table_alloc(ht, size, true);
  if (!tbl) return -ENOMEM;
  rcu_assign_pointer(old_tbl->next_table, tbl);
  return 0;
}

void deferred_worker(work_item *work) {
  rhashtable *ht = container_of(work, rhashtable, resize_work);
  int err;
  {
    mutex_guard g(&ht->mutex);
    // The load is judged on the newest table, which receives insertions, although rehash_table
    // drains the oldest.
    rhash_bucket_table *tbl = last_table(ht->table);
    if (rht_grow_above_75(ht, tbl)) {
      (void)resize_to(ht, tbl, tbl->size * 2);
    } else if (ht->params.auto_shrink && rht_shrink_below_30(ht, tbl) && !ht->table->next_table) {
      unsigned long count = (unsigned long)__atomic_load_n(&ht->count, __ATOMIC_RELAXED);
      // Leaves room to spare: 20 entries give 30, rounded up to 32 buckets. An empty table gives
      // 1, which min_size then raises.
      unsigned size = roundup_pow2(count * 3 / 2);
      if (size < ht->params.min_size) size = ht->params.min_size;
      if (size < tbl->size) (void)resize_to(ht, tbl, size);
    }
    // Runs even when no resize was started above, since rhashtable_insert_rehash may have attached
    // a table. Without a successor it returns 0 and nothing is queued again.
    err = rehash_table(ht);
  }
  if (err) schedule_work(&ht->resize_work);
}

}  // namespace

u32 rhashtable_hash_bytes(const void *key, u32 length, u32 seed) {
  const u8 *k = (const u8 *)key;
  u32 a, b, c;
  a = b = c = 0xdeadbeef + length + seed;
  // Stops with 1 to 12 bytes left, so the tail always gets the final mixing: a 13-byte key takes
  // one round, and its last byte is added to a.
  while (length > 12) {
    a += load_word(k);
    b += load_word(k + 4);
    c += load_word(k + 8);
    RHT_MIX(a, b, c);
    length -= 12;
    k += 12;
  }
  if (!length) return c;
  // The tail bytewise: byte i of a word weighs 256^(i mod 4).
  u32 *abc[3] = {&a, &b, &c};
  for (u32 i = 0; i < length; i++) *abc[i / 4] += (u32)k[i] << (8 * (i % 4));
  RHT_FINAL(a, b, c);
  return c;
}

// Gives the same hash as the byte version for words * 4 bytes on a little-endian processor. The
// key is read through a u32 pointer and must be aligned for it.
u32 rhashtable_hash_words(const void *key, u32 words, u32 seed) {
  const u32 *k = (const u32 *)key;
  u32 a, b, c;
  a = b = c = 0xdeadbeef + (words << 2) + seed;
  while (words > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    RHT_MIX(a, b, c);
    words -= 3;
    k += 3;
  }
  switch (words) {
    case 3:
      c += k[2];
      [[fallthrough]];
    case 2:
      b += k[1];
      [[fallthrough]];
    case 1:
      a += k[0];
      RHT_FINAL(a, b, c);
      break;
  }
  return c;
}

namespace {
// Here len counts 32-bit words, because rhashtable_init has already divided ht->key_len by 4.
u32 hash_words_bytes_len(const void *key, u32 len, u32 seed) { return rhashtable_hash_words(key, len, seed); }
}  // namespace

int rhashtable_init(rhashtable *ht, const rhash_params *params) {
  if ((!params->key_len && !params->object_hash) || (params->object_hash && !params->object_compare))
    return -EINVAL;
  if (params->end_marker_base && params->end_marker_base < (1u << 27)) return -EINVAL;
  memset(ht, 0, sizeof *ht);
  __mutex_init(&ht->mutex, "&ht->mutex", nullptr);
  spin_lock_init(&ht->lock);
  ht->params = *params;
  rhash_params *p = &ht->params;
  if (p->min_size) p->min_size = roundup_pow2(p->min_size);
  if (p->max_size) p->max_size = rounddown_pow2(p->max_size);
  // A max_size of 100 becomes 64 and then allows 128 entries. If both limits are zero the result
  // is zero, which rhashtable_insert_slow takes as no limit.
  if (p->hard_max_entries)
    p->hard_max_entries = rounddown_pow2(p->hard_max_entries);
  else
    p->hard_max_entries = p->max_size * 2;
  if (p->min_size < HASH_MIN_SIZE) p->min_size = HASH_MIN_SIZE;
  unsigned size = HASH_DEFAULT_SIZE;
  if (p->expected_count) {
    // Keeps the expected load at 75% or less: 100 entries give 133, rounded up to 256 buckets.
    size = roundup_pow2(p->expected_count * 4 / 3);
    if (size < p->min_size) size = p->min_size;
  }
  ht->max_chain = p->no_chain_limit ? 0 : RHT_ELASTICITY;
  p->locks_per_cpu = p->locks_per_cpu ? roundup_pow2(p->locks_per_cpu) : BUCKET_LOCKS_PER_CPU;
  ht->key_len = p->key_len;
  if (!p->key_hash) {
    p->key_hash = rhashtable_hash_bytes;
    // A 16-byte key is hashed as 4 words. Only ht->key_len changes unit; params.key_len stays in
    // bytes, and so does ht->key_len when the caller supplies its own hash.
    if (!(ht->key_len & 3)) {
      ht->key_len /= 4;
      p->key_hash = hash_words_bytes_len;
    }
  }
  rhash_bucket_table *tbl = bucket_table_alloc(ht, size, true);
  if (!tbl) return -ENOMEM;
  __atomic_store_n(&ht->count, 0, __ATOMIC_RELAXED);
  RCU_INIT_POINTER(ht->table, tbl);
  INIT_WORK(&ht->resize_work, deferred_worker);
  return 0;
}

// Returns null once the entry is linked, an error pointer for a duplicate or a full table, or else
// the table that needs a successor, with the entry not inserted. A null key skips the search for
// duplicates.
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_link *entry, rhash_bucket_table *table) {
  rhash_bucket_table *tbl = table;
  // An equal key in any table of the chain refuses the insertion.
  for (;;) {
    if (key) {
      unsigned b = rht_head_bucket(ht, tbl, entry);
      for (rhash_link *he = tbl->buckets[b]; !rht_is_a_nulls(he); he = he->next)
        if (rht_key_equal(ht, key, rht_obj(ht, he))) return ERR_PTR(-EEXIST);
    }
    if (!tbl->next_table) break;
    // Entries move from older to newer tables, so the search follows the same direction.
    tbl = tbl->next_table;
  }
  if (ht->params.hard_max_entries &&
      (unsigned)__atomic_load_n(&ht->count, __ATOMIC_RELAXED) >= ht->params.hard_max_entries)
    return ERR_PTR(-E2BIG);
  unsigned b = rht_head_bucket(ht, tbl, entry);
  unsigned chain = 0;
  for (rhash_link *he = tbl->buckets[b]; !rht_is_a_nulls(he); he = he->next) chain++;
  // With 64 buckets the second test holds from 65 entries on, but a table already at max_size
  // accepts longer chains instead of asking to grow.
  if ((ht->max_chain && chain >= ht->max_chain) ||
      ((unsigned)__atomic_load_n(&ht->count, __ATOMIC_RELAXED) > tbl->size &&
       (!ht->params.max_size || tbl->size < ht->params.max_size)))
    return tbl;
  // The entry must point at the rest of the chain before the bucket points at it, or a reader
  // would lose the chain.
  rcu_assign_pointer(entry->next, tbl->buckets[b]);
  rcu_assign_pointer(tbl->buckets[b], entry);
  __atomic_add_fetch(&ht->count, 1, __ATOMIC_RELAXED);
  if (rht_grow_above_75(ht, tbl) || (ht->params.auto_shrink && rht_shrink_below_30(ht, tbl)))
    schedule_work(&ht->resize_work);
  return nullptr;
}

// Must not sleep, hence the atomic allocation. Zero means that a successor is attached, by this
// call or by another.
int rhashtable_insert_rehash(rhashtable *ht, rhash_bucket_table *table) {
  unsigned size = table->size;
  int err = -EBUSY;
  // Below 75% load the trouble is a long chain, so the size stays and only the seed changes. That
  // is refused with -EBUSY while an older table is still being drained.
  if (rht_grow_above_75(ht, table))
    size *= 2;
  else if (ht->table != table)
    goto fail;
  {
    err = -ENOMEM;
    rhash_bucket_table *new_tbl = bucket_table_alloc(ht, size, false);
    if (!new_tbl) goto fail;
    if (table->next_table) {
      bucket_table_free(new_tbl);
      return 0;  // someone else is resizing: -EEXIST, quietly
    }
    rcu_assign_pointer(table->next_table, new_tbl);
    schedule_work(&ht->resize_work);
    return 0;
  }
fail:
  if (table->next_table) return 0;
  // The worker may sleep for memory, so it can grow the table where the atomic attempt failed, if
  // the load still calls for it.
  if (err == -ENOMEM) schedule_work(&ht->resize_work);
  return err;
}

int rhashtable_walk_init(rhashtable *ht, rhashtable_cursor *iter) {
  iter->ht = ht;
  iter->position = nullptr;
  iter->slot = 0;
  iter->skip = 0;
  iter->walker = (rhashtable_walker *)kmalloc(sizeof *iter->walker, GFP_KERNEL);
  if (!iter->walker) return -ENOMEM;
  spin_lock_guard g(&ht->lock);
  iter->walker->table = ht->table;
  list_add(&iter->walker->list, &iter->walker->table->parked_walkers);
  return 0;
}

// Call it on a stopped walk: between start and stop the walker is on no list, yet its table is
// set, and list_del would unlink it twice.
void rhashtable_walk_exit(rhashtable_cursor *iter) {
  {
    spin_lock_guard g(&iter->ht->lock);
    if (iter->walker->table) list_del(&iter->walker->list);
  }
  kfree(iter->walker);
}

// The RCU read lock is held on return even with -EAGAIN, so rhashtable_walk_stop must follow in
// both cases.
int rhashtable_walk_start(rhashtable_cursor *iter) {
  rcu_read_lock();
  rhashtable *ht = iter->ht;
  spin_lock_guard g(&ht->lock);
  if (iter->walker->table) list_del(&iter->walker->list);
  if (!iter->walker->table) {
    // The table was replaced while the walk was stopped.
    iter->walker->table = rcu_dereference(ht->table);
    return -EAGAIN;
  }
  return 0;
}

void *rhashtable_walk_next(rhashtable_cursor *iter) {
  rhashtable *ht = iter->ht;
  rhash_bucket_table *tbl = iter->walker->table;
  rhash_link *p = iter->position;
  if (p) {
    p = rcu_dereference(p->next);
    iter->skip++;
    if (!rht_is_a_nulls(p)) {
      iter->position = p;
      return rht_obj(ht, p);
    }
    iter->skip = 0;
    iter->slot++;
  }
  for (; iter->slot < tbl->size; iter->slot++) {
    unsigned skip = iter->skip;
    p = rcu_dereference(tbl->buckets[iter->slot]);
    while (!rht_is_a_nulls(p) && skip) {
      p = rcu_dereference(p->next);
      skip--;
    }
    if (!rht_is_a_nulls(p)) {
      iter->position = p;
      return rht_obj(ht, p);
    }
    iter->skip = 0;
  }
  iter->position = nullptr;
  // Entries moved during the walk are in the next table, so a walk during a resize can return the
  // same object twice.
  iter->walker->table = rcu_dereference(tbl->next_table);
  if (iter->walker->table) {
    // A resize is under way: start over on the new table.
    iter->slot = 0;
    iter->skip = 0;
    return ERR_PTR(-EAGAIN);
  }
  // Puts the finished table back so that rhashtable_walk_stop still has one to park on.
  iter->walker->table = tbl;
  return nullptr;
}

void rhashtable_walk_stop(rhashtable_cursor *iter) {
  rhashtable *ht = iter->ht;
  rhash_bucket_table *tbl = iter->walker->table;
  {
    spin_lock_guard g(&ht->lock);
    // Tested under the lock that rehash_table takes to clear walkers: with buckets still to move,
    // that clearing is yet to come and will reach this walker. Otherwise the table may be about to
    // go, so the walker drops it.
    if (tbl && tbl->moved_buckets < tbl->size)
      list_add(&iter->walker->list, &tbl->parked_walkers);
    else
      iter->walker->table = nullptr;
  }
  iter->position = nullptr;
  rcu_read_unlock();
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg) {
  (void)cancel_work_sync(&ht->resize_work);
  // Taken only after the work is cancelled: the worker needs this mutex, and waiting for it with
  // the mutex held would deadlock.
  mutex_guard g(&ht->mutex);
  rhash_bucket_table *tbl = ht->table;
  while (tbl) {
    if (free_fn) {
      for (unsigned i = 0; i < tbl->size; i++) {
        rhash_link *he = tbl->buckets[i];
        while (!rht_is_a_nulls(he)) {
          // Read first, because free_fn may release the object that holds the link.
          rhash_link *next = he->next;
          free_fn(rht_obj(ht, he), arg);
          he = next;
        }
      }
    }
    rhash_bucket_table *next = tbl->next_table;
    // Freed at once without a grace period, so no reader may still be using the table.
    bucket_table_free(tbl);
    tbl = next;
  }
  ht->table = nullptr;
}

void rhashtable_destroy(rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }
