// The resizable hash table: a randomised run against std::map through
// growth and shrinking, the resize thresholds, the chain limit, walks
// across a resize, the set-up errors and the hash functions.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "host_shim.h"

#include <veska/err.h>
#include <veska/errno.h>
#include <veska/rhashtable.h>

namespace {

// The table links these objects through the embedded node and makes no copy of them, so an item
// has to stay at its address for as long as it is in the table.
struct item {
  u32 key;
  rhash_link node;
  int value;
};

// With key_len set and no object_hash, the table hashes the u32 found at key_offset itself.
// head_offset leads from a link back to the item that contains it.
rhash_params key_params(bool shrink = true) {
  rhash_params p = {};
  p.key_len = sizeof(u32);
  p.key_offset = offsetof(item, key);
  p.head_offset = offsetof(item, node);
  p.auto_shrink = shrink;
  return p;
}

// Runs the deferred resizes and frees the tables they replaced.
void settle() {
  // Resizes are only queued by inserts and removals, so the loop runs queued work until none is
  // left. The barrier comes last because that work is what retires the old tables.
  while (host_run_work()) {
  }
  host_rcu_barrier();
}

// The cast holds because the table hands back the start of the object, not the address of its
// link.
item *lookup(rhashtable *ht, u32 key, const rhash_params &p) { return (item *)rhashtable_lookup_fast(ht, &key, p); }

TEST(Rhashtable, InitRefusesBadParameters) {
  rhashtable ht;
  rhash_params p = {};
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);  // neither key_len nor object_hash
  p = key_params();
  // The parameters are otherwise valid here, so the marker base alone causes the refusal.
  p.end_marker_base = 5;
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
  p = {};
  p.object_hash = [](const void *, u32, u32) -> u32 { return 0; };
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);  // object_hash without object_compare
  p = key_params();
  p.min_size = 3;
  p.max_size = 1000;
  p.expected_count = 100;
  // The minimum is rounded up to a power of two (3 to 4) and the maximum down (1000 to 512).
  // hard_max_entries was left at 0 and becomes twice the rounded maximum, 1024.
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  EXPECT_EQ(ht.params.min_size, 4u);
  EXPECT_EQ(ht.params.max_size, 512u);
  EXPECT_EQ(ht.params.hard_max_entries, 1024u);
  EXPECT_EQ(ht.table->size, 256u);  // 100 * 4 / 3 = 133, rounded up
  EXPECT_EQ(ht.max_chain, 16u);
  EXPECT_EQ(ht.key_len, 1u);  // counted in words for the word hash
  rhashtable_destroy(&ht);
  host_rcu_barrier();
}

TEST(Rhashtable, RandomisedAgainstReferenceMap) {
  rhashtable ht;
  const rhash_params p = key_params();
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  std::mt19937 rng(1112);
  std::map<u32, item *> ref;
  std::set<unsigned> sizes;
  for (int round = 0; round < 40000; round++) {
    // Grow for the first half, then drain.
    unsigned op = rng() % 10;
    // Growing rounds are 60% inserts, 20% removals and 20% lookups, which tends towards three
    // quarters of the 4096 keys, about 3072. Draining rounds are 10%, 70% and 20%, which tends
    // towards an eighth, about 512.
    bool growing = round < 20000;
    u32 key = rng() % 4096;
    if (op < (growing ? 6u : 1u)) {
      auto *it = new item{key, {}, round};
      int err = rhashtable_insert_fast(&ht, &it->node, p);
      if (ref.count(key)) {
        EXPECT_EQ(err, -EEXIST);
        // A refused item was never linked, so the test still owns it and frees it here.
        delete it;
      } else {
        ASSERT_EQ(err, 0);
        ref[key] = it;
      }
    } else if (op < 8) {
      auto found = ref.find(key);
      int err = found == ref.end() ? -ENOENT : rhashtable_remove_fast(&ht, &found->second->node, p);
      if (found != ref.end()) {
        ASSERT_EQ(err, 0);
        // This single thread holds no other reference, so the item can go straight after its
        // removal, without a grace period. It is freed before the erase, which invalidates the
        // iterator.
        delete found->second;
        ref.erase(found);
      }
    } else {
      item *got = lookup(&ht, key, p);
      auto found = ref.find(key);
      ASSERT_EQ(got, found == ref.end() ? nullptr : found->second) << "key " << key;
    }
    // Settling only every 97 rounds lets the operations in between meet a table whose resize is
    // still waiting to run.
    if (round % 97 == 0) {
      settle();
      sizes.insert(ht.table->size);
    }
    // Refused inserts and misses must leave the count alone, so it is compared after every round.
    ASSERT_EQ(ht.count, (int)ref.size());
  }
  settle();
  for (auto &[k, it] : ref) ASSERT_EQ(lookup(&ht, k, p), it);
  // The table went through growth to at least 2048 buckets and shrank back.
  EXPECT_GE(*sizes.rbegin(), 2048u);
  EXPECT_LT(ht.table->size, 2048u);
  int freed = 0;
  rhashtable_free_and_destroy(
      &ht, [](void *obj, void *arg) {
        // The callback receives the item itself and takes over its ownership. Counting the calls
        // shows that each entry still in the map was handed over.
        delete (item *)obj;
        ++*(int *)arg;
      },
      &freed);
  EXPECT_EQ(freed, (int)ref.size());
  host_rcu_barrier();
}

TEST(Rhashtable, ResizeThresholds) {
  rhashtable ht;
  const rhash_params p = key_params();
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  // The vector gets its full size at once: growing it later would move items whose nodes are
  // already linked.
  std::vector<item> items(128);
  // Growth starts above three quarters full, and 64 * 3 / 4 = 48, so 48 entries sit exactly on the
  // limit.
  for (u32 i = 0; i < 48; i++) {
    items[i].key = i;
    ASSERT_EQ(rhashtable_insert_fast(&ht, &items[i].node, p), 0);
  }
  settle();
  EXPECT_EQ(ht.table->size, 64u) << "48 entries do not grow a table of 64";
  items[48].key = 48;
  ASSERT_EQ(rhashtable_insert_fast(&ht, &items[48].node, p), 0);
  settle();
  EXPECT_EQ(ht.table->size, 128u) << "the 49th doubles it";
  for (u32 i = 49; i < 60; i++) {
    items[i].key = i;
    ASSERT_EQ(rhashtable_insert_fast(&ht, &items[i].node, p), 0);
  }
  settle();
  // Removing 59 down to 38 leaves 38 entries. Shrinking starts below 30% of the buckets, and 128 *
  // 3 / 10 = 38 in whole numbers, so this is the last count that keeps the size.
  for (u32 i = 59; i >= 38; i--) ASSERT_EQ(rhashtable_remove_fast(&ht, &items[i].node, p), 0);
  settle();
  EXPECT_EQ(ht.table->size, 128u) << "38 entries keep 128 buckets";
  // One entry fewer gives 37 * 3 / 2 = 55, which rounds up to 64.
  ASSERT_EQ(rhashtable_remove_fast(&ht, &items[37].node, p), 0);
  settle();
  EXPECT_EQ(ht.table->size, 64u) << "37 shrink to the power of two at or above 55";
  for (u32 i = 0; i < 37; i++) ASSERT_EQ(lookup(&ht, i, p), &items[i]);
  EXPECT_EQ(rhashtable_remove_fast(&ht, &items[37].node, p), -ENOENT);
  rhashtable_destroy(&ht);
  host_rcu_barrier();
}

TEST(Rhashtable, ChainLimitAsksForRehash) {
  for (bool unlimited : {false, true}) {
    rhash_params p = {};
    p.head_offset = offsetof(item, node);
    p.no_chain_limit = unlimited;
    p.object_hash = [](const void *, u32, u32) -> u32 { return 0; };  // one bucket for all
    // Like memcmp, the comparison returns 0 for a match and nonzero for a difference.
    p.object_compare = [](rhashtable_compare_arg *arg, const void *obj) -> int {
      return *(const u32 *)arg->key != ((const item *)obj)->key;
    };
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<item> items(17);
    for (u32 i = 0; i < 16; i++) {
      items[i].key = i;
      // A null result means the entry was linked. Otherwise the result is either a table, which
      // asks for another step, or an error pointer.
      ASSERT_EQ(rhashtable_insert_slow(&ht, &items[i].key, &items[i].node, ht.table), nullptr);
    }
    items[16].key = 16;
    void *res = rhashtable_insert_slow(&ht, &items[16].key, &items[16].node, ht.table);
    if (unlimited)
      EXPECT_EQ(res, nullptr) << "no_chain_limit takes a 17th";
    else
      EXPECT_EQ(res, ht.table) << "a 17th entry in one bucket asks for a rehash";
    // The bucket is already at or over the limit of 16, yet the answer is -EEXIST and not a table:
    // finding a duplicate takes precedence over the chain limit.
    EXPECT_EQ(rhashtable_insert_slow(&ht, &items[3].key, &items[3].node, ht.table), (void *)ERR_PTR(-EEXIST));
    settle();
    rhashtable_destroy(&ht);
    host_rcu_barrier();
  }
}

TEST(Rhashtable, HardLimitAndRehashRefusals) {
  rhash_params p = key_params(false);
  p.max_size = 4;
  p.hard_max_entries = 6;
  rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  std::vector<item> items(8);
  int ok = 0, last = 0;
  for (u32 i = 0; i < 8; i++) {
    items[i].key = i;
    // Keys 0 to 3 go in and the rest are refused. last ends up with the result for key 7.
    last = rhashtable_insert_fast(&ht, &items[i].node, p);
    if (!last) ok++;
    settle();
  }
  EXPECT_EQ(ok, 4) << "hard_max_entries rounds down to 4";
  EXPECT_EQ(last, -E2BIG);
  // A table that is not the current one is not reseeded.
  rhash_bucket_table fake = {};
  fake.size = 4;
  EXPECT_EQ(rhashtable_insert_rehash(&ht, &fake), -EBUSY);
  // The call only attaches the new table as next_table. The entries move when settle() runs the
  // queued work, so the link is checked before that.
  EXPECT_EQ(rhashtable_insert_rehash(&ht, ht.table), 0);  // same size, new seed
  ASSERT_NE(ht.table->next_table, nullptr);
  EXPECT_EQ(ht.table->next_table->size, ht.table->size);
  settle();
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(lookup(&ht, i, p), &items[i]);
  rhashtable_destroy(&ht);
  host_rcu_barrier();
}

TEST(Rhashtable, WalkAcrossResize) {
  rhashtable ht;
  const rhash_params p = key_params();
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  std::vector<item> items(80);
  for (u32 i = 0; i < 40; i++) {
    items[i].key = i;
    ASSERT_EQ(rhashtable_insert_fast(&ht, &items[i].node, p), 0);
  }
  settle();
  rhashtable_cursor it;
  ASSERT_EQ(rhashtable_walk_init(&ht, &it), 0);
  ASSERT_EQ(rhashtable_walk_start(&it), 0);
  for (int i = 0; i < 10; i++) {
    auto *obj = (item *)rhashtable_walk_next(&it);
    ASSERT_FALSE(IS_ERR_OR_NULL(obj));
  }
  rhashtable_walk_stop(&it);
  // Going from 40 to 80 entries passes the limit of 48 and doubles the 64 buckets, while the
  // cursor is stopped partway through the old table.
  for (u32 i = 40; i < 80; i++) {
    items[i].key = i;
    ASSERT_EQ(rhashtable_insert_fast(&ht, &items[i].node, p), 0);
  }
  settle();
  ASSERT_EQ(ht.table->size, 128u);
  // The -EAGAIN is a notice, not a failed start: the walk continues below without a second start
  // call.
  EXPECT_EQ(rhashtable_walk_start(&it), -EAGAIN) << "the walk learns of the new table";
  for (;;) {
    auto *obj = (item *)rhashtable_walk_next(&it);
    if (!obj) break;
    ASSERT_FALSE(IS_ERR(obj));
    // Only the key range is checked, since a walk interrupted by a resize may repeat entries.
    ASSERT_LT(obj->key, 80u);
  }
  rhashtable_walk_stop(&it);
  rhashtable_walk_exit(&it);

  // A resize that begins during a walk shows at the end of the old table.
  ASSERT_EQ(rhashtable_walk_init(&ht, &it), 0);
  ASSERT_EQ(rhashtable_walk_start(&it), 0);
  // The new table is attached, but no entry moves until settle() runs, so the old table still
  // holds all 80 entries for this walk.
  ASSERT_EQ(rhashtable_insert_rehash(&ht, ht.table), 0);
  std::set<u32> seen;
  void *obj;
  while ((obj = rhashtable_walk_next(&it)) && !IS_ERR(obj)) seen.insert(((item *)obj)->key);
  EXPECT_EQ(seen.size(), 80u) << "an undisturbed walk sees every entry";
  // obj keeps the value that ended the loop. With a next table attached, that is -EAGAIN in place
  // of the null that ends a plain walk.
  EXPECT_EQ(obj, (void *)ERR_PTR(-EAGAIN));
  rhashtable_walk_stop(&it);
  rhashtable_walk_exit(&it);
  settle();
  rhashtable_destroy(&ht);
  host_rcu_barrier();
}

TEST(Rhashtable, HashFunctions) {
  // lookup3 with little-endian word reads, as on this host.
  EXPECT_EQ(rhashtable_hash_bytes("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(rhashtable_hash_bytes("Four score and seven years ago", 30, 0), 0x17770551u);
  EXPECT_EQ(rhashtable_hash_bytes("Four score and seven years ago", 30, 1), 0xcd628161u);
  // Hashing n words must equal hashing the same 4 * n bytes with the same seed. Up to 3 words are
  // handled as a final block alone, while 4 and 5 also pass through the 12-byte mixing loop.
  u32 words[5] = {1, 2, 3, 0xdeadbeef, 42};
  for (u32 n = 0; n <= 5; n++)
    EXPECT_EQ(rhashtable_hash_words(words, n, 7), rhashtable_hash_bytes(words, 4 * n, 7)) << n << " words";
}

}  // namespace
