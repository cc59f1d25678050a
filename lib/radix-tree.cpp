// Radix trees.
//
// Lock order: none of its own; writers hold the owner's lock. The node
// reserve is touched only outside interrupt context, and a task cannot be
// preempted between filling and using it.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/preempt.h>
#include <veska/radix-tree.h>
#include <veska/up_interim.h>

namespace {

// The largest index a tree of each height can hold.
struct height_table {
  unsigned long max[RADIX_TREE_MAX_PATH + 1];
  constexpr height_table() : max() {
    for (unsigned int h = 0; h <= RADIX_TREE_MAX_PATH; h++) {
      unsigned int bits = h * RADIX_TREE_MAP_SHIFT;
      max[h] = bits >= RADIX_TREE_INDEX_BITS ? ~0UL : (1UL << bits) - 1;
    }
  }
};
constexpr height_table maxindex_table;
#if __SIZEOF_LONG__ == 4
static_assert(RADIX_TREE_MAX_PATH == 6 && RADIX_TREE_PRELOAD_SIZE == 11);
static_assert(maxindex_table.max[5] == 1073741823UL && maxindex_table.max[6] == 4294967295UL);
#endif

inline unsigned long maxindex(unsigned int height) { return maxindex_table.max[height]; }

kmem_cache *node_cache;

// Nodes for insertions whose flags cannot sleep, chained through owner_data.
struct {
  unsigned int nr;
  radix_tree_node *nodes;
} reserve;

inline bool is_indirect(const void *p) { return (uintptr_t)p & RADIX_TREE_INDIRECT_PTR; }
inline void *ptr_to_indirect(radix_tree_node *node) {
  return (void *)((uintptr_t)node | RADIX_TREE_INDIRECT_PTR);
}
inline radix_tree_node *indirect_to_ptr(void *p) {
  return (radix_tree_node *)((uintptr_t)p & ~RADIX_TREE_INDIRECT_PTR);
}
inline unsigned int node_height(const radix_tree_node *node) {
  return node->height_and_offset & RADIX_TREE_HEIGHT_MASK;
}
inline unsigned int node_offset(const radix_tree_node *node) {
  return node->height_and_offset >> RADIX_TREE_HEIGHT_BITS;
}

inline gfp_t root_gfp(const radix_tree *root) { return root->gfp_and_tags & RADIX_TREE_GFP_MASK; }
inline bool root_tag_get(const radix_tree *root, unsigned int tag) { return radix_tree_tagged(root, tag); }
inline void root_tag_set(radix_tree *root, unsigned int tag) {
  root->gfp_and_tags |= 1u << (tag + RADIX_TREE_ROOT_TAG_SHIFT);
}
inline void root_tag_clear(radix_tree *root, unsigned int tag) {
  root->gfp_and_tags &= ~(1u << (tag + RADIX_TREE_ROOT_TAG_SHIFT));
}
inline void root_tag_clear_all(radix_tree *root) { root->gfp_and_tags &= RADIX_TREE_GFP_MASK; }

inline bool tag_get(const radix_tree_node *node, unsigned int tag, unsigned long offset) {
  return test_bit(offset, node->tags[tag]);
}
inline void tag_set(radix_tree_node *node, unsigned int tag, unsigned long offset) {
  __set_bit(offset, node->tags[tag]);
}
inline void tag_clear(radix_tree_node *node, unsigned int tag, unsigned long offset) {
  __clear_bit(offset, node->tags[tag]);
}
inline bool any_tag_set(const radix_tree_node *node, unsigned int tag) {
  for (unsigned long word : node->tags[tag])
    if (word) return true;
  return false;
}

void node_ctor(void *obj) {
  radix_tree_node *node = (radix_tree_node *)obj;
  *node = radix_tree_node{};
  INIT_LIST_HEAD(&node->owner_list);
}

radix_tree_node *node_alloc(radix_tree *root) {
  radix_tree_node *node = nullptr;
  gfp_t gfp = root_gfp(root);
  // A caller that cannot sleep may have preloaded; interrupt handlers never
  // use the reserve, which belongs to the task that filled it.
  if (!gfpflags_allow_blocking(gfp) && !in_interrupt() && reserve.nr) {
    node = reserve.nodes;
    reserve.nodes = (radix_tree_node *)node->owner_data;
    node->owner_data = nullptr;
    reserve.nr--;
  }
  if (!node) node = (radix_tree_node *)kmem_cache_alloc(node_cache, gfp);
  BUG_ON(is_indirect(node));
  return node;
}

// A grace period after the node left the tree, no reader can still see it.
// Only slot 0, the count and the tags of slot 0 can still be set (a node
// freed by shrinking keeps its one child); the rest is cleared as well so
// that every node goes back to the cache as its constructor left it.
void node_free_callback(deferred_callback *callback) {
  radix_tree_node *node = container_of(callback, radix_tree_node, callback);
  for (auto &tag : node->tags)
    for (unsigned long &word : tag) word = 0;
  node->slots[0] = nullptr;
  node->count = 0;
  node->height_and_offset = 0;
  node->parent = nullptr;
  node->owner_data = nullptr;
  kmem_cache_free(node_cache, node);
}

void node_free(radix_tree_node *node) {
  // A user's list still holding the node would be left pointing at freed
  // memory: users unlink their nodes before the tree may free them.
  BUG_ON(!list_empty(&node->owner_list));
  call_rcu_sched(&node->callback, node_free_callback);
}

int preload(gfp_t gfp) {
  while (reserve.nr < RADIX_TREE_PRELOAD_SIZE) {
    radix_tree_node *node = (radix_tree_node *)kmem_cache_alloc(node_cache, gfp);
    if (!node) return -ENOMEM;
    // The allocation may have slept while another task filled the reserve.
    if (reserve.nr < RADIX_TREE_PRELOAD_SIZE) {
      node->owner_data = reserve.nodes;
      reserve.nodes = node;
      reserve.nr++;
    } else {
      kmem_cache_free(node_cache, node);
    }
  }
  return 0;
}

// Adds levels on top until index fits. Nodes added before a failure stay:
// the tree is valid at every step.
int extend(radix_tree *root, unsigned long index) {
  unsigned int height = root->height + 1;
  while (index > maxindex(height)) height++;
  if (!root->root_node) {
    root->height = height;
    return 0;
  }
  do {
    radix_tree_node *node = node_alloc(root);
    if (!node) return -ENOMEM;
    // The old top becomes slot 0: its tags are the root's.
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      if (root_tag_get(root, tag)) tag_set(node, tag, 0);
    unsigned int new_height = root->height + 1;
    BUG_ON(new_height & ~RADIX_TREE_HEIGHT_MASK);
    node->height_and_offset = new_height;
    node->count = 1;
    node->parent = nullptr;
    void *child = root->root_node;
    if (new_height > 1) {
      radix_tree_node *old_top = indirect_to_ptr(child);
      old_top->parent = node;
      child = old_top;
    }
    node->slots[0] = child;
    rcu_assign_pointer(root->root_node, ptr_to_indirect(node));
    root->height = new_height;
  } while (height > root->height);
  return 0;
}

// The walk shared by every lookup: the item at index with its node and slot.
void *lookup(const radix_tree *root, unsigned long index, radix_tree_node **nodep, void ***slotp) {
  radix_tree_node *node;
  void **slot;
  void *p = radix_tree_walk(root, index, &node, &slot);
  if (!p) return nullptr;
  if (nodep) *nodep = node;
  if (slotp) *slotp = slot;
  // The item itself is the answer even with the retry bit.
  return indirect_to_ptr(p);
}

// Removes the top levels while the top holds only slot 0.
void shrink(radix_tree *root) {
  while (root->height > 0) {
    radix_tree_node *top = indirect_to_ptr(root->root_node);
    if (top->count != 1 || !top->slots[0]) break;
    void *child = top->slots[0];
    if (root->height > 1) {
      radix_tree_node *child_node = (radix_tree_node *)child;
      child_node->parent = nullptr;
      child = ptr_to_indirect(child_node);
    }
    rcu_assign_pointer(root->root_node, child);
    root->height--;
    // Readers still in the old top read its slot 0; at height 0 that is the
    // item, which the root now holds unmarked: mark the stale copy retry.
    if (root->height == 0)
      WRITE_ONCE(top->slots[0], (void *)((uintptr_t)top->slots[0] | RADIX_TREE_INDIRECT_PTR));
    node_free(top);
  }
}

// Prunes node and its ancestors while they are empty, then shrinks.
void delete_node(radix_tree *root, radix_tree_node *node) {
  do {
    if (node->count) {
      if (node == indirect_to_ptr(root->root_node)) shrink(root);
      return;
    }
    radix_tree_node *parent = node->parent;
    if (parent) {
      WRITE_ONCE(parent->slots[node_offset(node)], nullptr);
      parent->count--;
    } else {
      root_tag_clear_all(root);
      root->height = 0;
      WRITE_ONCE(root->root_node, nullptr);
    }
    node_free(node);
    node = parent;
  } while (node);
}

}  // namespace

bool __radix_tree_delete_node(radix_tree *root, radix_tree_node *node) {
  bool deleted = !node->count;
  delete_node(root, node);
  return deleted;
}

void radix_tree_setup() {
  node_cache = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                 SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, node_ctor);
}

int radix_tree_preload(gfp_t gfp) {
  WARN_ON_ONCE_AT(!gfpflags_allow_blocking(gfp), "lib/radix-tree", 294);
  return preload(gfp);
}

int radix_tree_maybe_preload(gfp_t gfp) {
  if (gfpflags_allow_blocking(gfp)) return preload(gfp);
  return 0;
}

int radix_tree_create_slot(radix_tree *root, unsigned long index, radix_tree_node **nodep, void ***slotp) {
  if (index > maxindex(root->height)) RETURN_IF_ERR(extend(root, index));

  radix_tree_node *node = nullptr;
  radix_tree_node *child = indirect_to_ptr(root->root_node);
  unsigned int height = root->height;
  unsigned int shift = height ? (height - 1) * RADIX_TREE_MAP_SHIFT : 0;
  unsigned long offset = 0;
  while (height > 0) {
    if (!child) {
      child = node_alloc(root);
      if (!child) return -ENOMEM;
      child->height_and_offset = height;
      child->parent = node;
      if (node) {
        child->height_and_offset |= (unsigned int)offset << RADIX_TREE_HEIGHT_BITS;
        rcu_assign_pointer(node->slots[offset], (void *)child);
        node->count++;
      } else {
        rcu_assign_pointer(root->root_node, ptr_to_indirect(child));
      }
    }
    offset = (index >> shift) & RADIX_TREE_MAP_MASK;
    node = child;
    child = (radix_tree_node *)node->slots[offset];
    shift -= RADIX_TREE_MAP_SHIFT;
    height--;
  }
  if (nodep) *nodep = node;
  if (slotp) *slotp = node ? &node->slots[offset] : &root->root_node;
  return 0;
}

int radix_tree_insert(radix_tree *root, unsigned long index, void *item) {
  BUG_ON(is_indirect(item));
  radix_tree_node *node;
  void **slot;
  RETURN_IF_ERR(radix_tree_create_slot(root, index, &node, &slot));
  if (*slot) return -EEXIST;
  rcu_assign_pointer(*slot, item);
  if (node) node->count++;
  return 0;
}

void *radix_tree_lookup(const radix_tree *root, unsigned long index) {
  return lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(const radix_tree *root, unsigned long index) {
  void **slot;
  return lookup(root, index, nullptr, &slot) ? slot : nullptr;
}

void *radix_tree_lookup_node(const radix_tree *root, unsigned long index, radix_tree_node **nodep,
                             void ***slotp) {
  return lookup(root, index, nodep, slotp);
}

void *radix_tree_tag_set(radix_tree *root, unsigned long index, unsigned int tag) {
  unsigned int height = root->height;
  BUG_ON(index > maxindex(height));
  void *p = root->root_node;
  if (height) {
    radix_tree_node *node = indirect_to_ptr(p);
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    for (;;) {
      unsigned long offset = (index >> shift) & RADIX_TREE_MAP_MASK;
      if (!tag_get(node, tag, offset)) tag_set(node, tag, offset);
      p = node->slots[offset];
      BUG_ON(!p);
      if (--height == 0) break;
      node = (radix_tree_node *)p;
      shift -= RADIX_TREE_MAP_SHIFT;
    }
  }
  if (p && !root_tag_get(root, tag)) root_tag_set(root, tag);
  return p;
}

void *radix_tree_tag_clear(radix_tree *root, unsigned long index, unsigned int tag) {
  unsigned int height = root->height;
  if (index > maxindex(height)) return nullptr;
  radix_tree_node *node = nullptr;
  void *p = root->root_node;
  unsigned long offset = 0;
  if (height) {
    node = indirect_to_ptr(p);
    unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
    for (;;) {
      if (!node) return nullptr;
      shift -= RADIX_TREE_MAP_SHIFT;
      offset = (index >> shift) & RADIX_TREE_MAP_MASK;
      p = node->slots[offset];
      if (!shift) break;
      node = (radix_tree_node *)p;
    }
  }
  if (!p) return nullptr;
  // Upwards from the item's node: a level whose node still has the tag
  // elsewhere keeps the bit above it.
  while (node) {
    if (!tag_get(node, tag, offset)) return p;
    tag_clear(node, tag, offset);
    if (any_tag_set(node, tag)) return p;
    index >>= RADIX_TREE_MAP_SHIFT;
    offset = index & RADIX_TREE_MAP_MASK;
    node = node->parent;
  }
  if (root_tag_get(root, tag)) root_tag_clear(root, tag);
  return p;
}

int radix_tree_tag_get(const radix_tree *root, unsigned long index, unsigned int tag) {
  if (!root_tag_get(root, tag)) return 0;
  void *p = rcu_dereference(root->root_node);
  if (!p) return 0;
  if (!is_indirect(p)) return index == 0;
  radix_tree_node *node = indirect_to_ptr(p);
  unsigned int height = node_height(node);
  if (index > maxindex(height)) return 0;
  unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
  for (;;) {
    if (!node) return 0;
    unsigned long offset = (index >> shift) & RADIX_TREE_MAP_MASK;
    if (!tag_get(node, tag, offset)) return 0;
    if (height == 1) return 1;
    node = (radix_tree_node *)rcu_dereference(node->slots[offset]);
    shift -= RADIX_TREE_MAP_SHIFT;
    height--;
  }
}

void *radix_tree_delete_item(radix_tree *root, unsigned long index, void *item) {
  radix_tree_node *node;
  void **slot;
  void *entry = lookup(root, index, &node, &slot);
  if (!entry || (item && entry != item)) return nullptr;
  if (!node) {
    root_tag_clear_all(root);
    WRITE_ONCE(root->root_node, nullptr);
    return entry;
  }
  unsigned long offset = index & RADIX_TREE_MAP_MASK;
  for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
    if (tag_get(node, tag, offset)) radix_tree_tag_clear(root, index, tag);
  WRITE_ONCE(node->slots[offset], nullptr);
  node->count--;
  delete_node(root, node);
  return entry;
}

unsigned long radix_tree_range_tag_if_tagged(radix_tree *root, unsigned long *first_index,
                                             unsigned long last_index, unsigned long max_to_tag,
                                             unsigned int if_tag, unsigned int set_tag) {
  unsigned int height = root->height;
  unsigned long index = *first_index;
  last_index = min(last_index, maxindex(height));
  if (index > last_index || !max_to_tag) return 0;
  if (!root_tag_get(root, if_tag)) {
    *first_index = last_index + 1;
    return 0;
  }
  if (height == 0) {
    *first_index = last_index + 1;
    root_tag_set(root, set_tag);
    return 1;
  }

  unsigned long tagged = 0;
  unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
  radix_tree_node *node = indirect_to_ptr(root->root_node);
  // The parent of `node` as far as ancestors may still lack set_tag; none
  // once they are known to have it.
  radix_tree_node *untagged_parent = nullptr;
  for (;;) {
    unsigned long offset = (index >> shift) & RADIX_TREE_MAP_MASK;
    if (node->slots[offset] && tag_get(node, if_tag, offset)) {
      if (shift) {
        untagged_parent = node;
        node = (radix_tree_node *)node->slots[offset];
        shift -= RADIX_TREE_MAP_SHIFT;
        continue;
      }
      tagged++;
      tag_set(node, set_tag, offset);
      unsigned long up = index;
      for (radix_tree_node *n = untagged_parent; n; n = n->parent) {
        up >>= RADIX_TREE_MAP_SHIFT;
        unsigned long up_offset = up & RADIX_TREE_MAP_MASK;
        if (tag_get(n, set_tag, up_offset)) break;
        tag_set(n, set_tag, up_offset);
      }
      untagged_parent = nullptr;
    }
    // Next slot at this level; climb once the step leaves the node.
    index = ((index >> shift) + 1) << shift;
    if (index > last_index || !index) break;
    if (tagged >= max_to_tag) break;
    while (((index >> shift) & RADIX_TREE_MAP_MASK) == 0) {
      node = node->parent;
      shift += RADIX_TREE_MAP_SHIFT;
    }
  }
  if (tagged) root_tag_set(root, set_tag);
  *first_index = index;
  return tagged;
}

void **radix_tree_next_chunk(const radix_tree *root, radix_tree_cursor *iter, unsigned int flags) {
  unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
  bool tagged = flags & RADIX_TREE_ITER_TAGGED;
  if (tagged && !root_tag_get(root, tag)) return nullptr;

  unsigned long index = iter->chunk_end;
  // chunk_end wrapped past the largest index: the scan is over.
  if (!index && iter->index) return nullptr;

  void *p = rcu_dereference(root->root_node);
  if (!is_indirect(p)) {
    if (p && !index) {
      iter->index = 0;
      iter->chunk_end = 1;
      iter->tag_bits = 1;
      return (void **)&root->root_node;
    }
    return nullptr;
  }
  radix_tree_node *top = indirect_to_ptr(p);

restart:
  unsigned int shift = (node_height(top) - 1) * RADIX_TREE_MAP_SHIFT;
  unsigned long offset = index >> shift;
  if (offset >= RADIX_TREE_MAP_SIZE) return nullptr;
  radix_tree_node *node = top;
  for (;;) {
    bool hole = tagged ? !tag_get(node, tag, offset) : !rcu_dereference(node->slots[offset]);
    if (hole) {
      if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
      if (tagged) {
        offset = find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset + 1);
      } else {
        while (++offset < RADIX_TREE_MAP_SIZE)
          if (rcu_dereference(node->slots[offset])) break;
      }
      // The first index of that slot; unsigned arithmetic wraps to 0 past
      // the largest index.
      index &= ~((RADIX_TREE_MAP_SIZE << shift) - 1);
      index += offset << shift;
      if (!index) return nullptr;
      if (offset == RADIX_TREE_MAP_SIZE) goto restart;
    }
    if (!shift) break;
    radix_tree_node *child = (radix_tree_node *)rcu_dereference(node->slots[offset]);
    // Deleted under a reader: start again from the top.
    if (!child) goto restart;
    node = indirect_to_ptr(child);
    shift -= RADIX_TREE_MAP_SHIFT;
    offset = (index >> shift) & RADIX_TREE_MAP_MASK;
  }

  iter->index = index;
  iter->chunk_end = (index | RADIX_TREE_MAP_MASK) + 1;
  if (tagged) {
    // One word of tag bits from the current slot on; a chunk starting in a
    // word other than the last takes the next word's bits too and is cut to
    // one word's length.
    unsigned long tag_long = offset / BITS_PER_LONG, tag_bit = offset % BITS_PER_LONG;
    iter->tag_bits = node->tags[tag][tag_long] >> tag_bit;
    if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
      if (tag_bit) iter->tag_bits |= node->tags[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
      iter->chunk_end = index + BITS_PER_LONG;
    }
  }
  return &node->slots[offset];
}

unsigned int radix_tree_gang_lookup(const radix_tree *root, void **results, unsigned long first,
                                    unsigned int max) {
  if (!max) return 0;
  radix_tree_cursor iter;
  void **slot;
  unsigned int n = 0;
  radix_tree_for_each_slot(slot, root, &iter, first) {
    void *item = rcu_dereference(*slot);
    if (!item) continue;
    if (radix_tree_deref_retry(item)) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    results[n] = item;
    if (++n == max) break;
  }
  return n;
}

unsigned int radix_tree_gang_lookup_slot(const radix_tree *root, void ***results, unsigned long *indices,
                                         unsigned long first, unsigned int max) {
  if (!max) return 0;
  radix_tree_cursor iter;
  void **slot;
  unsigned int n = 0;
  radix_tree_for_each_slot(slot, root, &iter, first) {
    results[n] = slot;
    if (indices) indices[n] = iter.index;
    if (++n == max) break;
  }
  return n;
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree *root, void **results, unsigned long first,
                                        unsigned int max, unsigned int tag) {
  if (!max) return 0;
  radix_tree_cursor iter;
  void **slot;
  unsigned int n = 0;
  radix_tree_for_each_tagged(slot, root, &iter, first, tag) {
    void *item = rcu_dereference(*slot);
    if (!item) continue;
    if (radix_tree_deref_retry(item)) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    results[n] = item;
    if (++n == max) break;
  }
  return n;
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree *root, void ***results, unsigned long first,
                                             unsigned int max, unsigned int tag) {
  if (!max) return 0;
  radix_tree_cursor iter;
  void **slot;
  unsigned int n = 0;
  radix_tree_for_each_tagged(slot, root, &iter, first, tag) {
    results[n] = slot;
    if (++n == max) break;
  }
  return n;
}

namespace {

// One pass: descends to the leftmost non-empty subtree at or after index
// and compares the item with the 64 slots of that leaf. Returns the index
// to continue from (0 once found or past the end).
unsigned long find_in_leaf(radix_tree_node *node, void *item, unsigned long index, unsigned long *found) {
  unsigned int height = node_height(node);
  unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
  for (; height > 1; height--) {
    shift -= RADIX_TREE_MAP_SHIFT;
    unsigned long i = (index >> shift) & RADIX_TREE_MAP_MASK;
    while (!rcu_dereference(node->slots[i])) {
      index &= ~((1UL << shift) - 1);
      index += 1UL << shift;
      if (!index || ++i == RADIX_TREE_MAP_SIZE) return index;
    }
    node = (radix_tree_node *)rcu_dereference(node->slots[i]);
  }
  index &= ~RADIX_TREE_MAP_MASK;
  for (unsigned long i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
    if (rcu_dereference(node->slots[i]) == item) {
      *found = index + i;
      return 0;
    }
  }
  return index + RADIX_TREE_MAP_SIZE;
}

}  // namespace

unsigned long radix_tree_find_item(radix_tree *root, void *item) {
  unsigned long index = 0, found = -1UL;
  for (;;) {
    unsigned long max_index;
    {
      rcu_read_guard g;
      void *p = rcu_dereference(root->root_node);
      if (!is_indirect(p)) {
        if (p && p == item) found = 0;
        break;
      }
      radix_tree_node *top = indirect_to_ptr(p);
      max_index = maxindex(node_height(top));
      if (index > max_index) break;
      index = find_in_leaf(top, item, index, &found);
    }
    if (!index || index > max_index) break;
    cond_resched();
  }
  return found;
}
