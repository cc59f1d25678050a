// Identifier maps and allocators: randomised runs against std::map/std::set
// with a checker of the layer tree, then the edge cases.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_shim.h"

#include <veska/err.h>
#include <veska/errno.h>
#include <veska/idr.h>
#include <veska/preempt.h>

namespace {

// Adding 1 keeps the pointer for identifier 0 from being null, which would look like an empty
// slot; the shift keeps the low three bits clear. Identifier 0 gives 8 and 17 gives 144.
void *ptr_for(int id) { return (void *)(((uintptr_t)id + 1) << 3); }

// Shared set-up for the map and allocator tests. The log is cleared before each test, so a warning
// found there belongs to that test, and the RCU barrier after it keeps deferred work from reaching
// the next one.
class Idr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool done = false;
    // The guard keeps the cache from being set up twice when the suite is repeated in one process.
    if (!done) idr_init_cache();
    done = true;
  }
  void SetUp() override { host_log_clear(); }
  void TearDown() override { host_rcu_barrier(); }
};

bool full(const idr_layer *p) {
  for (int i = 0; i < IDR_SIZE; i++)
    if (!test_bit((unsigned long)i, p->bitmap)) return false;
  return true;
}

// Checks the layer and below; returns whether its subtree is full. `leaf`
// holds a leaf's slot check: for an idr, "bit set" means "slot used".
template <typename LeafCheck>
bool check_layer(const idr_layer *p, int level, int base, LeafCheck leaf, int *leaves) {
  EXPECT_EQ(p->level, level);
  // A layer's base is a multiple of the range it covers. The leaf for 256 to 511 has base 256.
  EXPECT_EQ(p->base_id, base & ~idr_max_for_layers(level + 1));
  int used = 0;
  for (int i = 0; i < IDR_SIZE; i++) {
    if (!p->slots[i]) {
      // On inner levels a set bit means that everything below is taken, so an empty slot must have
      // it clear or allocation would pass over free identifiers.
      if (level > 0) {
        EXPECT_FALSE(test_bit((unsigned long)i, p->bitmap)) << "full bit on a hole";
      }
      continue;
    }
    used++;
    // Each level adds 8 bits: slot 1 on level 1 starts at 256, and slot 3 on level 2 at 196608.
    int id = base + (i << (IDR_BITS * level));
    if (level == 0) {
      leaf(p, i, id);
    } else {
      bool child_full = check_layer((const idr_layer *)p->slots[i], level - 1, id, leaf, leaves);
      // Equality catches both errors: a stale bit hides free identifiers, and a missing one sends
      // allocation into a full subtree.
      EXPECT_EQ(test_bit((unsigned long)i, p->bitmap), child_full) << "level " << level << " slot " << i;
    }
  }
  if (level == 0) ++*leaves;
  // The count covers occupied slots, whether or not the subtrees below them are full.
  EXPECT_EQ(p->count, used);
  return full(p);
}

void check_idr(struct idr *map, const std::map<int, void *> &model) {
  // A map without a top layer must be empty, but the reverse does not hold: a map with layers may
  // have an empty model, since a failed allocation can leave layers behind.
  if (!map->top) {
    EXPECT_EQ(map->layers, 0);
    EXPECT_TRUE(model.empty());
    return;
  }
  EXPECT_EQ(map->layers, map->top->level + 1);
  size_t found = 0;
  int leaves = 0;
  check_layer(
      map->top, map->top->level, 0,
      [&](const idr_layer *leaf, int i, int id) {
        // Each used slot must be in the model with the same pointer. Together with the equal
        // totals below this proves that the two sets match, as a missing identifier would lower
        // `found`.
        auto it = model.find(id);
        EXPECT_TRUE(it != model.end()) << "stray id " << id;
        if (it != model.end()) {
          EXPECT_EQ(leaf->slots[i], it->second);
        }
        EXPECT_TRUE(test_bit((unsigned long)i, leaf->bitmap)) << "id " << id;
        found++;
      },
      &leaves);
  EXPECT_EQ(found, model.size());
  // The hint may be null, but when set it must point to a leaf, because a lookup can use it
  // without walking down from the top.
  if (map->last_leaf) {
    EXPECT_EQ(map->last_leaf->level, 0);
  }
}

// The lowest identifier in [start, end) that the model leaves free, or -ENOSPC.
int model_alloc(const std::map<int, void *> &model, int start, int end) {
  // An end of 0 or less means no upper bound. The limit is then 2^31, which needs the wider type.
  long long limit = end > 0 ? end : (long long)INT_MAX + 1;
  long long id = start;
  // Steps over the unbroken run that begins at `start`. With 5, 6 and 8 taken, a start of 5 gives
  // 7. If INT_MAX is taken, the id reaches 2^31 without overflow and fails the limit test.
  for (auto it = model.lower_bound(start); it != model.end() && it->first == id; ++it) id++;
  return id < limit ? (int)id : -ENOSPC;
}

// The ranges force trees of different heights: below 600 touches a few leaves, 70000 passes the
// two-layer limit of 65536, and 2^24 passes that of three layers. The last case crowds the top of
// the int range, where unbounded allocations can run out.
int random_start(std::mt19937 &rng) {
  switch (rng() % 5) {
    case 0:
      return 0;
    case 1:
      return (int)(rng() % 600);
    case 2:
      return (int)(rng() % 70000);
    case 3:
      return (int)(rng() % (1u << 24)) + 1000;
    default:
      return INT_MAX - (int)(rng() % 400);
  }
}

TEST_F(Idr, RandomOperationsAgainstModel) {
  std::mt19937 rng(31337);
  DEFINE_IDR(map);
  std::map<int, void *> model;
  for (int step = 0; step < 20000; step++) {
    // Of 100 draws, 45 allocate, 30 remove, 5 replace and 20 look up. With an empty model, the
    // remove and replace draws become lookups.
    unsigned op = rng() % 100;
    if (op < 45) {
      int start = random_start(rng);
      long long bound = (long long)start + (long long)(rng() % 300);
      // Two thirds of the calls have no upper bound. A bound equal to a nonzero start makes an
      // empty range, for which the model expects -ENOSPC.
      int end = rng() % 3 || bound > INT_MAX ? 0 : (int)bound;
      // The expected identifier is worked out before the call because the stored pointer is built
      // from it.
      int want = model_alloc(model, start, end);
      void *p = ptr_for(want < 0 ? 0 : want);
      int got = idr_alloc(&map, p, start, end, GFP_KERNEL);
      ASSERT_EQ(got, want) << "start " << start << " end " << end;
      if (got >= 0) model[got] = p;
    } else if (op < 75 && !model.empty()) {
      // Picks the first allocated identifier at or above a random point, falling back to the
      // lowest one. Since it is always allocated, the run must end with an empty log.
      auto it = model.lower_bound(random_start(rng));
      if (it == model.end()) it = model.begin();
      idr_remove(&map, it->first);
      model.erase(it);
    } else if (op < 80 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, (long)(rng() % model.size()));
      void *fresh = ptr_for(it->first + 1);
      EXPECT_EQ(idr_replace(&map, fresh, it->first), it->second);
      it->second = fresh;
    } else {
      int id = random_start(rng);
      auto it = model.find(id);
      EXPECT_EQ(idr_find(&map, id), it == model.end() ? nullptr : it->second);
      // `next` goes in as the lowest identifier wanted and comes back as the one found, which
      // matches lower_bound on the model.
      int next = id;
      void *p = idr_get_next(&map, &next);
      auto lb = model.lower_bound(id);
      if (lb == model.end()) {
        EXPECT_EQ(p, nullptr);
      } else {
        EXPECT_EQ(next, lb->first);
        EXPECT_EQ(p, lb->second);
      }
    }
    // The check walks the whole tree, so it runs only every 400 steps. EXPECT failures inside the
    // helpers do not end the test, hence the explicit return after one.
    if (step % 400 == 0) {
      check_idr(&map, model);
      if (HasFailure()) return;
    }
  }
  check_idr(&map, model);
  // idr_for_each visits in increasing order and agrees with the model.
  std::vector<std::pair<int, void *>> walked;
  idr_for_each(
      &map,
      [](int id, void *p, void *data) {
        ((std::vector<std::pair<int, void *>> *)data)->push_back({id, p});
        return 0;
      },
      &walked);
  // std::map iterates in ascending key order, so this equality checks the order of the visits as
  // well as their contents.
  EXPECT_EQ(walked, (std::vector<std::pair<int, void *>>(model.begin(), model.end())));
  EXPECT_EQ(host_log(), "") << "no warning expected for valid calls";
  // Only the map under test shrinks here; the model is left alone, so iterating over it stays
  // valid.
  for (auto &kv : model) idr_remove(&map, kv.first);
  EXPECT_TRUE(idr_is_empty(&map));
  EXPECT_EQ(map.top, nullptr);
  EXPECT_EQ(map.layers, 0);
  idr_destroy(&map);
}

TEST_F(Idr, RangeAndLayerEdges) {
  DEFINE_IDR(map);
  // The end is exclusive, so [0, 1) offers identifier 0 alone and the second request finds
  // nothing.
  EXPECT_EQ(idr_alloc(&map, ptr_for(0), 0, 1, GFP_KERNEL), 0);
  EXPECT_EQ(idr_alloc(&map, ptr_for(0), 0, 1, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(idr_alloc(&map, ptr_for(0), 10, 10, GFP_KERNEL), -ENOSPC);  // end - 1 < start
  EXPECT_EQ(idr_alloc(&map, ptr_for(0), -1, 0, GFP_KERNEL), -EINVAL);
  EXPECT_NE(host_log().find("WARNING"), std::string::npos);
  idr_remove(&map, 0);
  idr_destroy(&map);

  // Start 256 on an empty map builds two layers; the find goes through the hint.
  DEFINE_IDR(m2);
  EXPECT_EQ(idr_alloc(&m2, ptr_for(256), 256, 0, GFP_KERNEL), 256);
  EXPECT_EQ(m2.layers, 2);
  ASSERT_NE(m2.last_leaf, nullptr);
  EXPECT_EQ(m2.last_leaf->base_id, 256);
  EXPECT_EQ(idr_find(&m2, 256), ptr_for(256));
  EXPECT_EQ(idr_find(&m2, 257), nullptr);
  EXPECT_EQ(idr_find(&m2, -1), nullptr);
  // Two layers cover 0 to 65535. An identifier beyond that must be turned away before its high
  // bits are cut off and it lands in a valid slot.
  EXPECT_EQ(idr_find(&m2, 1 << 16), nullptr);  // above the range
  idr_destroy(&m2);

  // Filling 0..255 makes the leaf full; the next one grows a layer whose
  // bit 0 says "full below".
  DEFINE_IDR(m3);
  for (int i = 0; i < 256; i++) ASSERT_EQ(idr_alloc(&m3, ptr_for(i), 0, 0, GFP_KERNEL), i);
  EXPECT_EQ(m3.layers, 1);
  EXPECT_TRUE(full(m3.top));
  EXPECT_EQ(idr_alloc(&m3, ptr_for(256), 0, 0, GFP_KERNEL), 256);
  EXPECT_EQ(m3.layers, 2);
  // The old full leaf became slot 0 of the new top, so the growth step has to set this bit itself;
  // no allocation below slot 0 will do it.
  EXPECT_TRUE(test_bit(0, m3.top->bitmap));
  EXPECT_FALSE(test_bit(1, m3.top->bitmap));
  // Freeing one identifier clears the full bits on its path.
  idr_remove(&m3, 17);
  EXPECT_FALSE(test_bit(0, m3.top->bitmap));
  // 17 is now the lowest free identifier, and taking it fills the leaf again, so the full bit must
  // come back on the way up.
  EXPECT_EQ(idr_alloc(&m3, ptr_for(17), 0, 0, GFP_KERNEL), 17);
  EXPECT_TRUE(test_bit(0, m3.top->bitmap));
  // A failed bounded allocation may leave empty layers; the map is still empty
  // once every identifier is gone.
  idr_remove(&m3, 256);
  // 0 to 255 are all taken, so the bound of 256 leaves nothing, although 256 itself is free.
  EXPECT_EQ(idr_alloc(&m3, ptr_for(0), 0, 256, GFP_KERNEL), -ENOSPC);
  for (int i = 0; i < 256; i++) idr_remove(&m3, i);
  EXPECT_TRUE(idr_is_empty(&m3));
  idr_destroy(&m3);
  EXPECT_EQ(m3.top, nullptr);
  EXPECT_EQ(host_log().find("idr_remove called"), std::string::npos);
}

TEST_F(Idr, RemoveUnallocatedWarnsAndChangesNothing) {
  DEFINE_IDR(map);
  EXPECT_EQ(idr_alloc(&map, ptr_for(300), 300, 0, GFP_KERNEL), 300);
  EXPECT_EQ(idr_alloc(&map, ptr_for(5), 5, 0, GFP_KERNEL), 5);
  std::map<int, void *> model = {{5, ptr_for(5)}, {300, ptr_for(300)}};
  // Four ways to be absent: 6 and 301 are empty slots in existing leaves, 1 << 20 is above what
  // two layers cover, and 600 is in range but has no leaf.
  for (int id : {6, 301, 1 << 20, 600}) {
    host_log_clear();
    idr_remove(&map, id);
    EXPECT_NE(host_log().find("idr_remove called for id=" + std::to_string(id) + " which is not allocated."),
              std::string::npos)
        << host_log();
    check_idr(&map, model);
  }
  host_log_clear();
  // A negative identifier returns without a warning, unlike the positive ones above.
  idr_remove(&map, -3);  // ignored
  EXPECT_EQ(host_log(), "");
  // Errors come back encoded in the pointer: -EINVAL for a negative identifier, -ENOENT for one
  // that is not allocated, whether or not the tree reaches that far.
  EXPECT_EQ(idr_replace(&map, ptr_for(1), -1), ERR_PTR(-EINVAL));
  EXPECT_EQ(idr_replace(&map, ptr_for(1), 6), ERR_PTR(-ENOENT));
  EXPECT_EQ(idr_replace(&map, ptr_for(1), 1 << 20), ERR_PTR(-ENOENT));
  EXPECT_EQ(idr_replace(&map, ptr_for(1), 5), ptr_for(5));
  EXPECT_EQ(idr_find(&map, 5), ptr_for(1));
  // Walks skip nothing from an unaligned start.
  int next = 6;
  EXPECT_EQ(idr_get_next(&map, &next), ptr_for(300));
  EXPECT_EQ(next, 300);
  next = 301;
  EXPECT_EQ(idr_get_next(&map, &next), nullptr);
  // Removing the last identifiers empties the map.
  idr_remove(&map, 5);
  idr_remove(&map, 300);
  EXPECT_EQ(map.layers, 0);
  EXPECT_EQ(map.top, nullptr);
  // The hint has to go with its leaf, or the next lookup would follow a pointer to a freed layer.
  EXPECT_EQ(map.last_leaf, nullptr);
  EXPECT_EQ(idr_replace(&map, ptr_for(1), 5), ERR_PTR(-ENOENT));
  idr_destroy(&map);
}

TEST_F(Idr, CyclicAllocationWraps) {
  DEFINE_IDR(map);
  EXPECT_EQ(idr_alloc_cyclic(&map, ptr_for(1), 1, 5, GFP_KERNEL), 1);
  EXPECT_EQ(idr_alloc_cyclic(&map, ptr_for(2), 1, 5, GFP_KERNEL), 2);
  EXPECT_EQ(idr_alloc_cyclic(&map, ptr_for(3), 1, 5, GFP_KERNEL), 3);
  idr_remove(&map, 2);
  // The search continues after the last identifier handed out, 3, so it gives 4 although 2 is
  // free.
  EXPECT_EQ(idr_alloc_cyclic(&map, ptr_for(4), 1, 5, GFP_KERNEL), 4);  // not the freed 2
  // The next position, 5, is the exclusive end. The search restarts at 1, which is taken, and
  // finds 2; now 1 to 4 are all in use.
  EXPECT_EQ(idr_alloc_cyclic(&map, ptr_for(2), 1, 5, GFP_KERNEL), 2);  // wrapped
  EXPECT_EQ(idr_alloc_cyclic(&map, ptr_for(9), 1, 5, GFP_KERNEL), -ENOSPC);
  idr_destroy(&map);

  // At the top of the identifier space.
  DEFINE_IDR(top);
  // Holding 1 here makes the later wrap skip it and return 2.
  EXPECT_EQ(idr_alloc(&top, ptr_for(1), 1, 2, GFP_KERNEL), 1);
  EXPECT_EQ(idr_alloc_cyclic(&top, ptr_for(0), INT_MAX - 1, 0, GFP_KERNEL), INT_MAX - 1);
  // Identifiers have 31 bits and each layer resolves 8, so the highest ones need four layers.
  EXPECT_EQ(top.layers, 4);
  EXPECT_EQ(idr_alloc_cyclic(&top, ptr_for(0), INT_MAX - 1, 0, GFP_KERNEL), INT_MAX);
  // After 2^31 - 1, the lowest free identifier at or above the start.
  EXPECT_EQ(idr_alloc_cyclic(&top, ptr_for(0), 1, 0, GFP_KERNEL), 2);
  EXPECT_EQ(idr_alloc(&top, ptr_for(0), INT_MAX, 0, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(idr_find(&top, INT_MAX), ptr_for(0));
  idr_destroy(&top);
}

TEST_F(Idr, PreloadFeedsAtomicAllocations) {
  DEFINE_IDR(map);
  idr_preload(GFP_KERNEL);
  // 1 << 20 lies between 2^16 and 2^24, so the empty map must gain three layers in a single call
  // that may not sleep.
  EXPECT_EQ(idr_alloc(&map, ptr_for(0), 1 << 20, 0, GFP_NOWAIT), 1 << 20);
  idr_preload_end();
  EXPECT_EQ(host_log(), "");
  // Pretends to be in a hard interrupt, where preloading must warn. The count is put back to 0
  // directly, with no idr_preload_end for this call.
  interim_preempt_count = HARDIRQ_OFFSET;
  idr_preload(GFP_ATOMIC);
  interim_preempt_count = 0;
  EXPECT_NE(host_log().find("WARNING"), std::string::npos);
  idr_destroy(&map);
}

// --- identifier allocators ------------------------------------------------------

TEST_F(Idr, IdaRandomAgainstSet) {
  std::mt19937 rng(4242);
  DEFINE_IDA(ida);
  std::set<int> model;
  for (int step = 0; step < 20000; step++) {
    if (rng() % 100 < 60 || model.empty()) {
      // Half of the starts fall below 3000 and fill chunks densely; the rest spread over larger
      // ranges and make the tree deep and sparse.
      int start = rng() % 2   ? (int)(rng() % 3000)
                  : rng() % 2 ? (int)(rng() % 200000)
                              : (int)(rng() % 300000000);
      // A bounded request covers 1 to 50 identifiers, so the range is never empty and -ENOSPC can
      // only mean that all of it is taken.
      int end = rng() % 2 ? 0 : start + 1 + (int)(rng() % 50);
      long long id = start;
      for (auto it = model.lower_bound(start); it != model.end() && *it == id; ++it) id++;
      int want = (end == 0 || id < end) ? (int)id : -ENOSPC;
      ASSERT_EQ(ida_simple_get(&ida, start, end, GFP_KERNEL), want) << start << ".." << end;
      if (want >= 0) model.insert(want);
    } else {
      auto it = model.lower_bound((int)(rng() % 200000));
      if (it == model.end()) it = model.begin();
      ida_simple_remove(&ida, *it);
      model.erase(it);
    }
  }
  // The tree maps chunk numbers to chunks whose busy counts and bits agree
  // with the model; a full chunk is marked in its leaf.
  std::map<int, void *> chunks;
  // An identifier splits into a chunk number and a bit. With 992 bits to a chunk, 5000 is bit 40
  // of chunk 5, as 5 * 992 = 4960.
  for (int id : model) chunks[id / IDA_BITMAP_BITS] = nullptr;
  size_t ids = 0;
  int leaves = 0;
  if (ida.idr.top)
    check_layer(
        ida.idr.top, ida.idr.top->level, 0,
        [&](const idr_layer *leaf, int i, int chunk_nr) {
          auto *chunk = (const ida_bitmap_chunk *)leaf->slots[i];
          // A chunk that has lost its last identifier must have left the tree.
          EXPECT_TRUE(chunks.count(chunk_nr)) << "chunk " << chunk_nr << " should be gone";
          long busy = 0;
          for (int b = 0; b < IDA_BITMAP_BITS; b++) {
            bool set = test_bit((unsigned long)b, chunk->bitmap);
            EXPECT_EQ(set, model.count(chunk_nr * IDA_BITMAP_BITS + b) == 1);
            busy += set;
          }
          EXPECT_EQ(chunk->busy, busy);
          // In an allocator's leaf the bit means that the chunk is full, whereas in a map's leaf
          // it means that the slot is used.
          EXPECT_EQ(test_bit((unsigned long)i, leaf->bitmap), busy == IDA_BITMAP_BITS);
          ids += (size_t)busy;
        },
        &leaves);
  // The bit checks only reach chunks that are in the tree; the total also exposes identifiers
  // whose chunk is missing.
  EXPECT_EQ(ids, model.size());
  EXPECT_EQ(host_log(), "");
  ida_destroy(&ida);
}

TEST_F(Idr, IdaChunksRangesAndErrors) {
  DEFINE_IDA(ida);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
  for (int i = 3; i <= 992; i++) ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
  // 991 and 992 live in different chunks.
  ASSERT_NE(ida.idr.top, nullptr);
  auto *chunk0 = (ida_bitmap_chunk *)ida.idr.top->slots[0];
  auto *chunk1 = (ida_bitmap_chunk *)ida.idr.top->slots[1];
  ASSERT_NE(chunk0, nullptr);
  ASSERT_NE(chunk1, nullptr);
  // The loops took 0 to 992, which is 993 identifiers: chunk 0 is full with 992 and chunk 1 holds
  // just 992 itself.
  EXPECT_EQ(chunk0->busy, IDA_BITMAP_BITS);
  EXPECT_EQ(chunk1->busy, 1);
  EXPECT_TRUE(test_bit(0, ida.idr.top->bitmap));  // chunk 0 is full
  ida_simple_remove(&ida, 991);
  EXPECT_FALSE(test_bit(0, ida.idr.top->bitmap));
  EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 991);

  // Freeing every identifier of a chunk releases it into the spare slot.
  kfree(ida.spare_chunk);
  // The spare slot is emptied first so that the chunk released next can be kept there and
  // recognised by its address.
  ida.spare_chunk = nullptr;
  ida_remove(&ida, 992);
  EXPECT_EQ(ida.spare_chunk, chunk1);
  EXPECT_EQ(ida.idr.top->slots[1], nullptr);

  // Ranges and their errors.
  EXPECT_EQ(ida_simple_get(&ida, 5000, 5003, GFP_KERNEL), 5000);
  EXPECT_EQ(ida_simple_get(&ida, 5000, 5003, GFP_KERNEL), 5001);
  EXPECT_EQ(ida_simple_get(&ida, 5000, 5003, GFP_KERNEL), 5002);
  EXPECT_EQ(ida_simple_get(&ida, 5000, 5003, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(ida_simple_get(&ida, 7000, 7000, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(ida_simple_get(&ida, 9000, 8000, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(ida_simple_get(&ida, -1, 0, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(ida_simple_get(&ida, INT_MAX, 0, GFP_KERNEL), INT_MAX);
  EXPECT_EQ(ida_simple_get(&ida, INT_MAX, 0, GFP_KERNEL), -ENOSPC);

  // Unallocated identifiers warn with the identifier.
  host_log_clear();
  // Each one is absent differently: 993 belongs to the chunk just released, 4999 is a clear bit in
  // the chunk that holds 5000, 1 << 28 has no chunk, and -5 is negative, which warns here although
  // idr_remove ignores it.
  for (int id : {993, 4999, 1 << 28, -5}) {
    ida_remove(&ida, id);
    EXPECT_NE(host_log().find("ida_remove called for id=" + std::to_string(id) + " which is not allocated."),
              std::string::npos)
        << id;
  }
  ida_destroy(&ida);
  EXPECT_EQ(ida.spare_chunk, nullptr);
  EXPECT_EQ(ida.idr.top, nullptr);
}

// ida_get_new_above takes memory only from what ida_pre_get has stocked. Callers therefore stock
// up, try, and on -EAGAIN stock up again.
TEST_F(Idr, IdaGetNewNeedsSpares) {
  DEFINE_IDA(ida);
  int id = -1;
  EXPECT_EQ(ida_get_new_above(&ida, 0, &id), -EAGAIN);
  ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
  EXPECT_EQ(ida.idr.spare_count, MAX_IDR_FREE);
  EXPECT_NE(ida.spare_chunk, nullptr);
  // Identifier 10 needs one leaf and one chunk, both taken from the spares.
  EXPECT_EQ(ida_get_new_above(&ida, 10, &id), 0);
  EXPECT_EQ(id, 10);
  // The chunk was used, and one spare layer was shed.
  EXPECT_EQ(ida.spare_chunk, nullptr);
  EXPECT_EQ(ida.idr.spare_count, MAX_IDR_FREE - 2);
  // Another chunk needs another spare chunk.
  EXPECT_EQ(ida_get_new_above(&ida, 5000, &id), -EAGAIN);
  ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
  EXPECT_EQ(ida_get_new_above(&ida, 5000, &id), 0);
  EXPECT_EQ(id, 5000);
  ida_destroy(&ida);
}

// A spare layer's contents are never read: the layers the tree takes are
// cleared then, whatever the spares held (every byte but the chain).
TEST_F(Idr, IdaSparesMayHoldAnything) {
  DEFINE_IDA(ida);
  std::set<int> model;
  // The starts make the tree grow in steps: 300 shares chunk 0 with 7, 20000000 is in chunk 20161
  // and needs two layers, and 300000000 is in chunk 302419 and needs three. The last two return to
  // chunks that already exist.
  for (int start : {7, 300, 70000, 20000000, 300000000, 299999990, 5}) {
    ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
    for (idr_layer *p = ida.idr.spare_layers; p; p = (idr_layer *)p->slots[0]) {
      // Spares are chained through slot 0, so that pointer is saved before the fill and put back
      // after it. Any other byte that reached the tree uncleared would upset the counts, bits or
      // slots that check_layer compares.
      void *next = p->slots[0];
      __builtin_memset((void *)p, 0xa5, sizeof(*p));
      p->slots[0] = next;
    }
    int id = -1;
    ASSERT_EQ(ida_get_new_above(&ida, start, &id), 0) << start;
    long long want = start;
    for (auto it = model.lower_bound(start); it != model.end() && *it == want; ++it) want++;
    EXPECT_EQ(id, want);
    model.insert(id);
  }
  int leaves = 0;
  size_t ids = 0;
  ASSERT_NE(ida.idr.top, nullptr);
  EXPECT_EQ(ida.idr.layers, ida.idr.top->level + 1);
  check_layer(
      ida.idr.top, ida.idr.top->level, 0,
      [&](const idr_layer *leaf, int i, int chunk_nr) {
        auto *chunk = (const ida_bitmap_chunk *)leaf->slots[i];
        for (int b = 0; b < IDA_BITMAP_BITS; b++) {
          bool set = test_bit((unsigned long)b, chunk->bitmap);
          EXPECT_EQ(set, model.count(chunk_nr * IDA_BITMAP_BITS + b) == 1) << chunk_nr << " " << b;
          ids += set;
        }
        // Seven identifiers cannot fill a chunk of 992, so a set bit here could only be left over
        // from the fill pattern.
        EXPECT_FALSE(test_bit((unsigned long)i, leaf->bitmap));
      },
      &leaves);
  EXPECT_EQ(ids, model.size());
  for (int id : model) ida_remove(&ida, id);
  EXPECT_EQ(host_log(), "");
  ida_destroy(&ida);
}

}  // namespace
