// Radix trees: a randomised run against a map model with a structural and
// tag-consistency checker, then the edge cases one by one.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "host_shim.h"

#include <veska/errno.h>
#include <veska/radix-tree.h>

namespace {

// The model's view of one index. The tags mask has the same layout as the mask check_node returns,
// so the two can be compared bit by bit.
struct entry {
  void *item;
  unsigned tags;  // bit t: tag t
};
using model_t = std::map<unsigned long, entry>;

// Makes a distinct pointer for an index that is only compared, not followed. Adding one keeps
// index 0 from becoming null, and the shift keeps the low three bits clear, so is_node cannot take
// an item for a node. Index 0 gives 8 and index 1 gives 16.
void *item_for(unsigned long index) { return (void *)((index + 1) << 3); }

class RadixTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A suite can be set up more than once in one process, for example when the tests are
    // repeated, but the tree's setup must run only once.
    static bool done = false;
    if (!done) radix_tree_setup();
    done = true;
  }
  // Lets the delayed node frees finish before the next test. The shrink test counts on this,
  // because it expects the barrier to report exactly one.
  void TearDown() override { host_rcu_barrier(); }
};

// The low bit of the root pointer marks a node; a bare item has it clear.
bool is_node(const void *p) { return (uintptr_t)p & RADIX_TREE_INDIRECT_PTR; }
// The mark must be removed before the pointer is followed. Only the root pointer needs this:
// check_node casts child slots directly.
radix_tree_node *to_node(void *p) { return (radix_tree_node *)((uintptr_t)p & ~1UL); }

// Checks node and below; returns the tags present under it (bit t).
unsigned check_node(radix_tree_node *node, unsigned height, radix_tree_node *parent, unsigned long base,
                    const model_t &model, int *items) {
  EXPECT_EQ(node->height_and_offset & RADIX_TREE_HEIGHT_MASK, height);
  EXPECT_EQ(node->parent, parent);
  EXPECT_TRUE(list_empty(&node->owner_list));
  unsigned used = 0, present = 0;
  // Number of indices one slot covers. With 64 slots per node it is 1 at height 1, 64 at height 2
  // and 4096 at height 3, so slot 3 of a height-2 node with base 0 starts at index 192.
  unsigned long span = 1UL << ((height - 1) * RADIX_TREE_MAP_SHIFT);
  for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
    void *slot = node->slots[i];
    unsigned below = 0;
    if (slot) {
      used++;
      unsigned long index = base + i * span;
      if (height == 1) {
        auto it = model.find(index);
        EXPECT_TRUE(it != model.end()) << "stray item at " << index;
        // The check above does not stop the test, so the iterator must be tested again before it
        // is followed.
        if (it != model.end()) {
          EXPECT_EQ(slot, it->second.item);
          below = it->second.tags;
        }
        ++*items;
      } else {
        radix_tree_node *child = (radix_tree_node *)slot;
        // A child records which slot of its parent it hangs in, above the height bits. The record
        // has to agree with the slot it was reached through.
        EXPECT_EQ(child->height_and_offset >> RADIX_TREE_HEIGHT_BITS, i);
        below = check_node(child, height - 1, node, index, model, items);
      }
    }
    // A slot's tag bit must be set exactly when something below it carries the tag. Empty slots
    // are checked as well, with below still 0, so a bit left behind by a deletion is found.
    for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
      EXPECT_EQ(test_bit(i, node->tags[t]), (bool)(below & (1u << t)))
          << "tag " << t << " slot " << i << " height " << height << " base " << base;
    // The union goes up to the caller, which compares it with the bit it holds for this whole
    // node.
    present |= below;
  }
  EXPECT_EQ(node->count, used);
  EXPECT_GT(used, 0u) << "empty node left in the tree";
  return present;
}

// The root has three shapes: null for an empty tree, a bare item for index 0 alone, or a marked
// pointer to the top node. Each is checked against the model on its own terms.
void check_tree(radix_tree *root, const model_t &model) {
  unsigned present = 0;
  int items = 0;
  if (!root->root_node) {
    EXPECT_TRUE(model.empty());
  } else if (!is_node(root->root_node)) {
    EXPECT_EQ(root->height, 0u);
    // Fatal, because the next lines follow model.begin().
    ASSERT_EQ(model.size(), 1u);
    EXPECT_EQ(model.begin()->first, 0u);
    EXPECT_EQ(root->root_node, model.begin()->second.item);
    present = model.begin()->second.tags;
    items = 1;
  } else {
    radix_tree_node *top = to_node(root->root_node);
    EXPECT_EQ(top->height_and_offset & RADIX_TREE_HEIGHT_MASK, root->height);
    present = check_node(top, root->height, nullptr, 0, model, &items);
  }
  // The walk proves that the items found belong to the model; equal counts then prove that none is
  // missing.
  EXPECT_EQ((size_t)items, model.size());
  for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
    EXPECT_EQ(radix_tree_tagged(root, t), (bool)(present & (1u << t))) << "root tag " << t;
}

// Mixes narrow and wide ranges. The narrow ones make operations meet on the same indices and let
// the tree shrink to a few items, while the wide ones force deep, sparse paths.
unsigned long random_index(std::mt19937 &rng) {
  switch (rng() % 6) {
    case 0:
      return rng() % 4;
    case 1:
    case 2:
      return rng() % 300;
    case 3:
      return rng() % (1UL << 14);
    case 4:
      return rng() % (1UL << 20);
    default:
      return rng();  // up to 2^32 - 1: full height on the image
  }
}

// Of 100 draws, 40 insert, 25 delete, 20 change a tag and 15 look up. While the model is empty,
// the delete and tag draws fall through to the lookup branch. The seed is fixed, so a failure
// comes back at the same step.
TEST_F(RadixTree, RandomOperationsAgainstModel) {
  std::mt19937 rng(777);
  RADIX_TREE(root, GFP_KERNEL);
  model_t model;
  for (int step = 0; step < 20000; step++) {
    unsigned op = rng() % 100;
    unsigned long index = random_index(rng);
    if (op < 40) {
      int r = radix_tree_insert(&root, index, item_for(index));
      if (model.count(index)) {
        ASSERT_EQ(r, -EEXIST);
      } else {
        ASSERT_EQ(r, 0);
        model[index] = {item_for(index), 0};
      }
    } else if (op < 65 && !model.empty()) {
      // Delete an existing index most of the time.
      auto it = model.lower_bound(index);
      // Takes the first existing index at or above the random one and wraps to the lowest when
      // there is none. The model is not empty here, so the iterator is valid.
      if (it == model.end()) it = model.begin();
      // The pointer 4 cannot be a stored item, because item_for leaves the low three bits clear.
      if (rng() % 4 == 0) {
        // A mismatching item is left alone.
        EXPECT_EQ(radix_tree_delete_item(&root, it->first, (void *)4), nullptr);
      }
      EXPECT_EQ(radix_tree_delete(&root, it->first), it->second.item);
      // Erased last, since the check above still reads the item through the iterator.
      model.erase(it);
    } else if (op < 85 && !model.empty()) {
      auto it = model.lower_bound(index);
      if (it == model.end()) it = model.begin();
      unsigned tag = rng() % RADIX_TREE_MAX_TAGS;
      if (rng() % 2) {
        EXPECT_EQ(radix_tree_tag_set(&root, it->first, tag), it->second.item);
        it->second.tags |= 1u << tag;
      } else {
        // Clearing a tag that was not set still returns the item.
        EXPECT_EQ(radix_tree_tag_clear(&root, it->first, tag), it->second.item);
        it->second.tags &= ~(1u << tag);
      }
    } else {
      auto it = model.find(index);
      EXPECT_EQ(radix_tree_lookup(&root, index), it == model.end() ? nullptr : it->second.item);
      unsigned tag = rng() % RADIX_TREE_MAX_TAGS;
      EXPECT_EQ(radix_tree_tag_get(&root, index, tag),
                it != model.end() && (it->second.tags & (1u << tag)) ? 1 : 0);
      // Gang lookups from a random start agree with the model's order.
      void *got[16];
      unsigned n = radix_tree_gang_lookup(&root, got, index, 16);
      auto m = model.lower_bound(index);
      for (unsigned i = 0; i < n; i++, ++m) {
        ASSERT_TRUE(m != model.end());
        EXPECT_EQ(got[i], m->second.item);
      }
      // Fewer than 16 results are right only if the model has nothing left from index on.
      EXPECT_TRUE(n == 16 || m == model.end());
      n = radix_tree_gang_lookup_tag(&root, got, index, 16, tag);
      m = model.lower_bound(index);
      for (unsigned i = 0; i < n; i++, ++m) {
        while (m != model.end() && !(m->second.tags & (1u << tag))) ++m;
        ASSERT_TRUE(m != model.end());
        EXPECT_EQ(got[i], m->second.item);
      }
      // A full batch stops for lack of room, so only a short one must have reached the end of the
      // tagged items.
      if (n < 16) {
        while (m != model.end() && !(m->second.tags & (1u << tag))) ++m;
        EXPECT_TRUE(m == model.end()) << "tagged lookup stopped early";
      }
    }
    // The full check visits the whole tree and is therefore run only every 500 steps; the return
    // values are compared at every step.
    if (step % 500 == 0) {
      check_tree(&root, model);
      // A fatal check inside check_tree leaves only that function, so the test has to stop itself.
      if (HasFailure()) return;
    }
  }
  check_tree(&root, model);
  while (!model.empty()) {
    EXPECT_EQ(radix_tree_delete(&root, model.begin()->first), model.begin()->second.item);
    model.erase(model.begin());
  }
  EXPECT_EQ(root.height, 0u);
  EXPECT_EQ(root.root_node, nullptr);
  // The root's tags share this word with the allocation flags. Equality with the flags alone
  // proves that no tag bit survived.
  EXPECT_EQ(root.gfp_and_tags, GFP_KERNEL & RADIX_TREE_GFP_MASK);
  EXPECT_GT(host_rcu_barrier(), 0u);
}

TEST_F(RadixTree, GrowthShapes) {
  RADIX_TREE(root, GFP_KERNEL);
  ASSERT_EQ(radix_tree_insert(&root, 0, item_for(0)), 0);
  EXPECT_EQ(root.height, 0u);
  // A single item at index 0 needs no node and sits in the root itself.
  EXPECT_EQ(root.root_node, item_for(0));
  ASSERT_EQ(radix_tree_insert(&root, 1, item_for(1)), 0);
  EXPECT_EQ(root.height, 1u);
  radix_tree_node *top = to_node(root.root_node);
  EXPECT_EQ(top->count, 2u);
  EXPECT_EQ(top->slots[0], item_for(0));
  EXPECT_EQ(top->slots[1], item_for(1));
  // A used index: -EEXIST, and the old item stays.
  EXPECT_EQ(radix_tree_insert(&root, 1, item_for(7)), -EEXIST);
  EXPECT_EQ(radix_tree_lookup(&root, 1), item_for(1));
  // Above the height's largest index: NULL without a walk.
  EXPECT_EQ(radix_tree_lookup(&root, 64), nullptr);
  EXPECT_EQ(radix_tree_lookup_slot(&root, 64), nullptr);
  radix_tree_delete(&root, 0);
  radix_tree_delete(&root, 1);

  RADIX_TREE(t2, GFP_KERNEL);
  // The first item already needs two levels, because one node reaches only up to index 63. Index
  // 64 is slot 1 of the top node and slot 0 of the node below.
  ASSERT_EQ(radix_tree_insert(&t2, 64, item_for(64)), 0);
  EXPECT_EQ(t2.height, 2u);
  ASSERT_EQ(radix_tree_insert(&t2, 0, item_for(0)), 0);
  radix_tree_node *node;
  void **slot;
  EXPECT_EQ(radix_tree_lookup_node(&t2, 64, &node, &slot), item_for(64));
  EXPECT_EQ(*slot, item_for(64));
  EXPECT_EQ(node->height_and_offset & RADIX_TREE_HEIGHT_MASK, 1u);
  // Deleting 64 shrinks to height 0, the item of 0 straight in the root.
  EXPECT_EQ(radix_tree_delete(&t2, 64), item_for(64));
  EXPECT_EQ(t2.height, 0u);
  EXPECT_EQ(t2.root_node, item_for(0));
  EXPECT_EQ(radix_tree_lookup(&t2, 0), item_for(0));
  radix_tree_delete(&t2, 0);

  // The last item of a height-3 tree: an empty height-0 root, tags clear.
  RADIX_TREE(t3, GFP_KERNEL);
  // Two levels end at 4095, so 5000 needs a third: 1 x 4096 + 14 x 64 + 8.
  ASSERT_EQ(radix_tree_insert(&t3, 5000, item_for(5000)), 0);
  EXPECT_EQ(t3.height, 3u);
  radix_tree_tag_set(&t3, 5000, 2);
  EXPECT_TRUE(radix_tree_tagged(&t3, 2));
  EXPECT_EQ(radix_tree_delete(&t3, 5000), item_for(5000));
  EXPECT_EQ(t3.height, 0u);
  EXPECT_EQ(t3.root_node, nullptr);
  EXPECT_FALSE(radix_tree_tagged(&t3, 2));
}

TEST_F(RadixTree, ShrinkLeavesRetryMarkForReaders) {
  RADIX_TREE(root, GFP_KERNEL);
  ASSERT_EQ(radix_tree_insert(&root, 0, item_for(0)), 0);
  ASSERT_EQ(radix_tree_insert(&root, 1, item_for(1)), 0);
  // A reader holds the slot of index 0 inside the height-1 node.
  void **slot = radix_tree_lookup_slot(&root, 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_FALSE(radix_tree_deref_retry(radix_tree_deref_slot(slot)));
  // With only index 0 left, the tree drops its node and moves the item into the root, while the
  // reader's slot still points into the old node.
  radix_tree_delete(&root, 1);
  EXPECT_EQ(root.height, 0u);
  // The node is not freed yet (a grace period has not passed), and its
  // stale copy of the item says "look again".
  EXPECT_TRUE(radix_tree_deref_retry(radix_tree_deref_slot(slot)));
  EXPECT_EQ(radix_tree_lookup(&root, 0), item_for(0));
  // Exactly one node was waiting to be freed. After this the slot points to freed memory and must
  // not be read again.
  EXPECT_EQ(host_rcu_barrier(), 1u);
  radix_tree_delete(&root, 0);
}

TEST_F(RadixTree, TagsAndTaggedLookups) {
  RADIX_TREE(root, GFP_KERNEL);
  // The first four share the lowest node, 64 and 200 lie in two others, and 4100 is above 4095 and
  // forces a third level.
  for (unsigned long i : {0UL, 3UL, 5UL, 6UL, 64UL, 200UL, 4100UL})
    ASSERT_EQ(radix_tree_insert(&root, i, item_for(i)), 0);
  radix_tree_tag_set(&root, 5, 1);
  EXPECT_TRUE(radix_tree_tagged(&root, 1));
  EXPECT_EQ(radix_tree_tag_get(&root, 5, 1), 1);
  EXPECT_EQ(radix_tree_tag_clear(&root, 5, 1), item_for(5));
  EXPECT_FALSE(radix_tree_tagged(&root, 1));
  radix_tree_tag_set(&root, 5, 1);
  radix_tree_tag_set(&root, 6, 1);
  // Index 6 in the same node still has the tag, so the bits above must stay set. Earlier, 5 was
  // the only tagged item and clearing it had to clear the root too.
  radix_tree_tag_clear(&root, 5, 1);
  EXPECT_TRUE(radix_tree_tagged(&root, 1));
  EXPECT_EQ(radix_tree_tag_get(&root, 6, 1), 1);
  EXPECT_EQ(radix_tree_tag_get(&root, 5, 1), 0);
  EXPECT_EQ(radix_tree_tag_clear(&root, 7, 1), nullptr);          // empty slot
  EXPECT_EQ(radix_tree_tag_clear(&root, 1UL << 20, 1), nullptr);  // outside

  for (unsigned long i : {3UL, 64UL, 200UL, 4100UL}) radix_tree_tag_set(&root, i, 0);
  void *got[8];
  ASSERT_EQ(radix_tree_gang_lookup_tag(&root, got, 0, 3, 0), 3u);
  EXPECT_EQ(got[0], item_for(3));
  EXPECT_EQ(got[1], item_for(64));
  EXPECT_EQ(got[2], item_for(200));
  ASSERT_EQ(radix_tree_gang_lookup_tag(&root, got, 65, 8, 0), 2u);
  EXPECT_EQ(got[1], item_for(4100));
  void **slots[8];
  ASSERT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 0, 8, 0), 4u);
  EXPECT_EQ(*slots[3], item_for(4100));
  unsigned long indices[8];
  // Starting at 4 finds 5, 6, 64, 200 and 4100, so position 2 is 64 and position 3 is 200.
  ASSERT_EQ(radix_tree_gang_lookup_slot(&root, slots, indices, 4, 8), 5u);
  EXPECT_EQ(indices[0], 5u);
  EXPECT_EQ(indices[3], 200u);
  EXPECT_EQ(*slots[2], item_for(64));
  EXPECT_EQ(radix_tree_gang_lookup(&root, got, 0, 0), 0u);
  EXPECT_EQ(radix_tree_gang_lookup_tag(&root, got, 0, 8, 2), 0u);  // no item has tag 2

  // Range tagging: tag 2 on items with tag 0 in [0, 199], at most 5.
  unsigned long first = 0;
  // first is read as the start and written back as the place to go on. Items 3 and 64 get the tag,
  // 200 lies past the end, and first becomes 199 + 1.
  EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 199, 5, 0, 2), 2u);
  EXPECT_EQ(first, 200u);
  EXPECT_EQ(radix_tree_tag_get(&root, 3, 2), 1);
  EXPECT_EQ(radix_tree_tag_get(&root, 64, 2), 1);
  EXPECT_EQ(radix_tree_tag_get(&root, 200, 2), 0);
  // A limit of one stops after the first and says where to go on.
  first = 100;
  EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, ~0UL, 1, 0, 2), 1u);
  EXPECT_EQ(radix_tree_tag_get(&root, 200, 2), 1);
  EXPECT_EQ(radix_tree_tag_get(&root, 4100, 2), 0);
  EXPECT_EQ(first, 201u);
  first = 201;
  EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, ~0UL, 10, 0, 2), 1u);
  EXPECT_EQ(radix_tree_tag_get(&root, 4100, 2), 1);
  // Tag consistency on the paths that range tagging set.
  model_t model;
  for (unsigned long i : {0UL, 3UL, 5UL, 6UL, 64UL, 200UL, 4100UL}) model[i] = {item_for(i), 0};
  // Masks, not tag numbers: 2 is tag 1, still set on index 6 from above, and 1 | 4 is tags 0 and
  // 2.
  model[6].tags = 2;
  for (unsigned long i : {3UL, 64UL, 200UL, 4100UL}) model[i].tags = 1 | 4;
  check_tree(&root, model);
  // Nothing carries if_tag 1 in range: *first jumps to the end.
  radix_tree_tag_clear(&root, 6, 1);
  first = 0;
  EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 10, 5, 1, 2), 0u);
  EXPECT_EQ(first, 11u);

  // Deleting a tagged item clears its tags up the tree.
  for (auto &kv : model) radix_tree_delete(&root, kv.first);
  EXPECT_FALSE(radix_tree_tagged(&root, 0));
  EXPECT_FALSE(radix_tree_tagged(&root, 2));
}

TEST_F(RadixTree, ChunkIterationAndFindItem) {
  RADIX_TREE(root, GFP_KERNEL);
  for (unsigned long i : {10UL, 11UL, 12UL, 14UL, 100UL, 1UL << 30})
    ASSERT_EQ(radix_tree_insert(&root, i, item_for(i)), 0);
  radix_tree_cursor iter;
  void **slot;
  std::vector<unsigned long> seen;
  radix_tree_for_each_slot(slot, &root, &iter, 11) seen.push_back(iter.index);
  EXPECT_EQ(seen, (std::vector<unsigned long>{11, 12, 14, 100, 1UL << 30}));

  // A contiguous scan stops at the first hole.
  seen.clear();
  // Unlike the scan above, this one must not skip holes: 13 is unused, so 14 is not reached.
  radix_tree_for_each_contig(slot, &root, &iter, 10) seen.push_back(iter.index);
  EXPECT_EQ(seen, (std::vector<unsigned long>{10, 11, 12}));
  seen.clear();
  radix_tree_for_each_contig(slot, &root, &iter, 13) seen.push_back(iter.index);
  EXPECT_TRUE(seen.empty());

  // A chunk ends at the node's end; tag bits start at the returned slot.
  radix_tree_tag_set(&root, 12, 0);
  radix_tree_tag_set(&root, 14, 0);
  radix_tree_iter_init(&iter, 0);
  // The tag number is combined with the flag, so this asks for tag 0.
  slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(iter.index, 12u);
  // Bit 0 stands for index 12, the returned slot. Indices 12 and 14 are tagged and 13 is not,
  // which gives binary 101.
  EXPECT_EQ(iter.tag_bits & 0x7, 0x5u);
  // The chunk reaches the node's end only when one long holds the tag bits of all its slots.
  if (RADIX_TREE_TAG_LONGS == 1) {
    EXPECT_EQ(iter.chunk_end, 64u);
  }
  seen.clear();
  radix_tree_for_each_tagged(slot, &root, &iter, 0, 0) seen.push_back(iter.index);
  EXPECT_EQ(seen, (std::vector<unsigned long>{12, 14}));

  // Searches by pointer and returns the index. The item for 13 was not inserted, which gives ~0UL.
  EXPECT_EQ(radix_tree_find_item(&root, item_for(100)), 100u);
  EXPECT_EQ(radix_tree_find_item(&root, item_for(1UL << 30)), 1UL << 30);
  EXPECT_EQ(radix_tree_find_item(&root, item_for(13)), ~0UL);
  for (unsigned long i : {10UL, 11UL, 12UL, 14UL, 100UL, 1UL << 30}) radix_tree_delete(&root, i);

  // Height 0: the root holds only index 0.
  ASSERT_EQ(radix_tree_insert(&root, 0, item_for(0)), 0);
  EXPECT_EQ(radix_tree_find_item(&root, item_for(0)), 0u);
  seen.clear();
  radix_tree_for_each_slot(slot, &root, &iter, 0) seen.push_back(iter.index);
  EXPECT_EQ(seen, (std::vector<unsigned long>{0}));
  radix_tree_delete(&root, 0);
}

TEST_F(RadixTree, PreloadForAtomicTrees) {
  host_log_clear();
  EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
  EXPECT_EQ(host_log(), "");
  EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
  radix_tree_preload_end();
  EXPECT_EQ(host_log(), "");
  // A tree whose flags cannot sleep builds its path from the reserve.
  RADIX_TREE(root, GFP_ATOMIC);
  // 2^25 lies above what four levels cover, 2^24 indices, so this one insert needs a path of five
  // nodes.
  ASSERT_EQ(radix_tree_insert(&root, 1UL << 25, item_for(1)), 0);
  EXPECT_EQ(radix_tree_lookup(&root, 1UL << 25), item_for(1));
  radix_tree_delete(&root, 1UL << 25);
  // Flags that cannot sleep draw a warning here, although the call still returns 0;
  // radix_tree_maybe_preload took the same flags silently above.
  EXPECT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
  EXPECT_NE(host_log().find("WARNING"), std::string::npos);
}

}  // namespace
