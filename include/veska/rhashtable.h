// A hash table of intrusive entries that resizes itself in a work item
// while lookups run under RCU without locks. A resize builds a second
// bucket table and moves entries one at a time, so a reader always finds an
// entry in the old or the new table. Chains end in a nulls marker that
// names their bucket.
//
// Locking: readers hold the RCU read lock. Insertions and removals disable
// bottom halves (the bucket lock of this uniprocessor build) and work on
// the last table of the chain during a resize. `mutex` serialises the
// resize worker, destruction and table publication; `lock` guards the
// walker lists.
//
//   struct obj { u32 key; rhash_link node; };
//   const rhash_params p = {.key_len = 4, .key_offset = offsetof(obj, key),
//                           .head_offset = offsetof(obj, node), .auto_shrink = true};
//   rhashtable_init(&ht, &p);
//   rhashtable_insert_fast(&ht, &o->node, p);
//   obj *found = (obj *)rhashtable_lookup_fast(&ht, &key, p);
#pragma once
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/rcupdate.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct rhash_link {
  rhash_link *next;
};

struct rhash_bucket_table {
  unsigned size;  // a power of two
  unsigned moved_buckets;
  u32 seed;
  unsigned lock_mask;
  void *locks;  // bucket locks take no memory on this uniprocessor build
  list_head parked_walkers;
  ::deferred_callback deferred_callback;
  rhash_bucket_table *next_table;
  rhash_link *buckets[];
};

struct rhashtable_compare_arg {
  struct rhashtable *ht;
  const void *key;
};

using rht_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void *obj, u32 len, u32 seed);
using rht_obj_cmpfn_t = int (*)(rhashtable_compare_arg *arg, const void *obj);

struct rhash_params {
  size_t expected_count;
  u16 key_len;
  u16 key_offset;
  u16 head_offset;
  unsigned hard_max_entries;
  unsigned max_size;
  unsigned min_size;
  u32 end_marker_base;
  bool no_chain_limit;
  bool auto_shrink;
  unsigned locks_per_cpu;
  rht_hashfn_t key_hash;
  rht_obj_hashfn_t object_hash;
  rht_obj_cmpfn_t object_compare;
};

struct rhashtable {
  rhash_bucket_table *table;
  int count;         // atomic
  unsigned key_len;  // bytes, or 32-bit words with the word hash
  unsigned max_chain;
  rhash_params params;
  work_item resize_work;
  ::mutex mutex;    // "&ht->mutex"
  spinlock_t lock;  // the walker lists
};

struct rhashtable_walker {
  list_head list;
  rhash_bucket_table *table;
};

struct rhashtable_cursor {
  rhashtable *ht;
  rhash_link *position;
  rhashtable_walker *walker;
  unsigned slot;
  unsigned skip;
};

u32 rhashtable_hash_bytes(const void *key, u32 length, u32 seed);
u32 rhashtable_hash_words(const void *key, u32 words, u32 seed);

[[nodiscard]] int rhashtable_init(rhashtable *ht, const rhash_params *params);
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_link *entry, rhash_bucket_table *table);
[[nodiscard]] int rhashtable_insert_rehash(rhashtable *ht, rhash_bucket_table *table);
[[nodiscard]] int rhashtable_walk_init(rhashtable *ht, rhashtable_cursor *iter);
void rhashtable_walk_exit(rhashtable_cursor *iter);
[[nodiscard]] int rhashtable_walk_start(rhashtable_cursor *iter);
void *rhashtable_walk_next(rhashtable_cursor *iter);
void rhashtable_walk_stop(rhashtable_cursor *iter);
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);

// --- the inline fast paths --------------------------------------------------

static inline bool rht_is_a_nulls(const rhash_link *p) { return (uintptr_t)p & 1; }
static inline rhash_link *rht_nulls_marker(const rhashtable *ht, unsigned bucket) {
  return (rhash_link *)(uintptr_t)(((ht->params.end_marker_base + bucket) << 1) | 1);
}
static inline void *rht_obj(const rhashtable *ht, const rhash_link *he) {
  return (char *)he - ht->params.head_offset;
}
static inline unsigned rht_bucket_index(const rhash_bucket_table *tbl, u32 hash) {
  return (hash >> 5) & (tbl->size - 1);
}
static inline u32 rht_key_hash(const rhashtable *ht, const void *key, u32 seed) {
  return ht->params.key_hash(key, ht->key_len, seed);
}
static inline unsigned rht_key_bucket(const rhashtable *ht, const rhash_bucket_table *tbl, const void *key) {
  return rht_bucket_index(tbl, rht_key_hash(ht, key, tbl->seed));
}
static inline unsigned rht_head_bucket(const rhashtable *ht, const rhash_bucket_table *tbl,
                                       const rhash_link *he) {
  const char *obj = (const char *)rht_obj(ht, he);
  if (ht->params.object_hash)
    return rht_bucket_index(tbl, ht->params.object_hash(obj, ht->key_len, tbl->seed));
  return rht_key_bucket(ht, tbl, obj + ht->params.key_offset);
}
static inline bool rht_key_equal(rhashtable *ht, const void *key, const void *obj) {
  if (ht->params.object_compare) {
    rhashtable_compare_arg arg = {ht, key};
    return ht->params.object_compare(&arg, obj) == 0;
  }
  return memcmp((const char *)obj + ht->params.key_offset, key, ht->params.key_len) == 0;
}
static inline bool rht_grow_above_75(const rhashtable *ht, const rhash_bucket_table *tbl) {
  return __atomic_load_n(&ht->count, __ATOMIC_RELAXED) > (int)(tbl->size / 4 * 3) &&
         (!ht->params.max_size || tbl->size < ht->params.max_size);
}
static inline bool rht_shrink_below_30(const rhashtable *ht, const rhash_bucket_table *tbl) {
  return __atomic_load_n(&ht->count, __ATOMIC_RELAXED) < (int)(tbl->size * 3 / 10) &&
         tbl->size > ht->params.min_size;
}

// The object with `key`, or null. Under the RCU read lock.
static inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key, const rhash_params &) {
  rcu_read_guard g;
  for (rhash_bucket_table *tbl = rcu_dereference(ht->table); tbl; tbl = rcu_dereference(tbl->next_table)) {
    for (rhash_link *he = rcu_dereference(tbl->buckets[rht_key_bucket(ht, tbl, key)]); !rht_is_a_nulls(he);
         he = rcu_dereference(he->next)) {
      void *obj = rht_obj(ht, he);
      if (rht_key_equal(ht, key, obj)) return obj;
    }
  }
  return nullptr;
}

// Inserts; -EEXIST for a duplicate key, -E2BIG at the hard limit, or the
// error of a rehash that could not be started.
[[nodiscard]] static inline int rhashtable_insert_fast(rhashtable *ht, rhash_link *entry, const rhash_params &) {
  const void *key = (const char *)rht_obj(ht, entry) + ht->params.key_offset;
  if (ht->params.object_hash) key = nullptr;  // no comparable key
  bh_guard g;
  for (;;) {
    void *res = rhashtable_insert_slow(ht, key, entry, rcu_dereference(ht->table));
    if (!res) return 0;
    if (IS_ERR(res)) return (int)PTR_ERR(res);
    int err = rhashtable_insert_rehash(ht, (rhash_bucket_table *)res);
    if (err) return err;
  }
}

// Removes; -ENOENT when the entry is in no table.
[[nodiscard]] static inline int rhashtable_remove_fast(rhashtable *ht, rhash_link *entry, const rhash_params &) {
  bh_guard g;
  for (rhash_bucket_table *tbl = ht->table; tbl; tbl = tbl->next_table) {
    rhash_link **pprev = &tbl->buckets[rht_head_bucket(ht, tbl, entry)];
    for (rhash_link *he = *pprev; !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
      if (he != entry) continue;
      rcu_assign_pointer(*pprev, entry->next);
      __atomic_sub_fetch(&ht->count, 1, __ATOMIC_RELAXED);
      if (ht->params.auto_shrink && rht_shrink_below_30(ht, tbl)) schedule_work(&ht->resize_work);
      return 0;
    }
  }
  return -ENOENT;
}
