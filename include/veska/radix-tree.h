// Radix trees: an unsigned long index maps to an item pointer, with three
// tag bits per item that can be searched quickly (the page cache marks dirty
// and write-back pages with them). Each node level takes 6 index bits: 64
// slots per node. The tree is embedded in its owner; all-zero is empty.
//
// Writers (insert, delete, tag changes) are serialised by the owner's lock.
// Readers (lookups, chunk iteration, gang lookups, radix_tree_find_item) may
// run under rcu_read_lock() at the same time: slots and the root are
// published with release ordering and nodes are freed only after a grace
// period. A slot value with bit 0 set tells such a reader to retry.
#pragma once
#include <veska/bitops.h>
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_TAG_LONGS (RADIX_TREE_MAP_SIZE / BITS_PER_LONG)
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH DIV_ROUND_UP(RADIX_TREE_INDEX_BITS, RADIX_TREE_MAP_SHIFT)
// Enough nodes for one insertion that grows the tree to full height.
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

// In `root_node`: the value is a node, not an item. In a slot: retry.
#define RADIX_TREE_INDIRECT_PTR 1UL

// The allocation flags live in the low 26 bits of gfp_and_tags, the root
// tags above them.
#define RADIX_TREE_ROOT_TAG_SHIFT 26
#define RADIX_TREE_GFP_MASK ((1u << RADIX_TREE_ROOT_TAG_SHIFT) - 1)

#define RADIX_TREE_HEIGHT_BITS 7
#define RADIX_TREE_HEIGHT_MASK ((1u << RADIX_TREE_HEIGHT_BITS) - 1)

struct radix_tree_node {
  // Height above the items in the low 7 bits (1: the slots hold items), the
  // slot number in the parent above them.
  unsigned int height_and_offset;
  // Non-empty slots. A user may weigh its items differently (the page
  // cache counts a shadow entry as 128) as long as the count is 0 exactly
  // when the node is empty and 1 only when it holds a single item: freeing
  // and shrinking go by these two values.
  unsigned int count;
  union {
    struct {
      radix_tree_node *parent;  // none at the top
      void *owner_data;         // free for the tree's user
    };
    // Used once the node is being freed; readers no longer follow parent.
    deferred_callback callback;
  };
  list_head owner_list;  // for the tree's user; empty when allocated
  void *slots[RADIX_TREE_MAP_SIZE];
  // Bit i of tag t: some item under slot i carries tag t.
  unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree {
  unsigned int height;
  gfp_t gfp_and_tags;
  // The item of index 0 itself at height 0, else the top node with bit 0 set.
  void *root_node;
};

#define RADIX_TREE_INIT(gfp) \
  { 0, (gfp), nullptr }
#define RADIX_TREE(name, gfp) radix_tree name = RADIX_TREE_INIT(gfp)
static inline void INIT_RADIX_TREE(radix_tree *root, gfp_t gfp) {
  root->height = 0;
  root->gfp_and_tags = gfp & RADIX_TREE_GFP_MASK;
  root->root_node = nullptr;
}

// Creates the node cache; once, at start-up.
void radix_tree_setup();

// 0, -ENOMEM, or -EEXIST when the slot is used (the old item stays).
[[nodiscard]] int radix_tree_insert(radix_tree *root, unsigned long index, void *item);
// Grows the tree and creates the path to index; the node holding the slot
// (none at height 0) and the slot's address (&root->root_node at height 0).
[[nodiscard]] int radix_tree_create_slot(radix_tree *root, unsigned long index, radix_tree_node **nodep,
                                         void ***slotp);
void *radix_tree_lookup(const radix_tree *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree *root, unsigned long index);
// The item, with the node and slot that hold it.
void *radix_tree_lookup_node(const radix_tree *root, unsigned long index, radix_tree_node **nodep,
                             void ***slotp);
// Removes the item at index if it is `item` (any item for NULL); the removed
// item or NULL.
void *radix_tree_delete_item(radix_tree *root, unsigned long index, void *item);
static inline void *radix_tree_delete(radix_tree *root, unsigned long index) {
  return radix_tree_delete_item(root, index, nullptr);
}

// Frees node, which its user emptied slot by slot, and its ancestors
// that became empty; whether node was empty and so went.
bool __radix_tree_delete_node(radix_tree *root, radix_tree_node *node);

// The index must hold an item (the path must exist); returns the item.
void *radix_tree_tag_set(radix_tree *root, unsigned long index, unsigned int tag);
// The item, or NULL when index is outside the tree or its slot is empty.
void *radix_tree_tag_clear(radix_tree *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree *root, unsigned long index, unsigned int tag);
// Whether any item carries the tag.
static inline bool radix_tree_tagged(const radix_tree *root, unsigned int tag) {
  return root->gfp_and_tags & (1u << (tag + RADIX_TREE_ROOT_TAG_SHIFT));
}
// Sets set_tag on up to max_to_tag items in [*first_index, last_index] that
// carry if_tag; how many were tagged. *first_index becomes the next index
// to scan.
unsigned long radix_tree_range_tag_if_tagged(radix_tree *root, unsigned long *first_index,
                                             unsigned long last_index, unsigned long max_to_tag,
                                             unsigned int if_tag, unsigned int set_tag);

// Index of the slot holding item, or -1UL.
unsigned long radix_tree_find_item(radix_tree *root, void *item);

// Fill the node reserve (for insertions with flags that cannot sleep): 0 or
// -ENOMEM. The _maybe form does it only when gfp may sleep.
[[nodiscard]] int radix_tree_preload(gfp_t gfp);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp);
// Ends the preloaded section. Nothing can take the reserve from under a
// task on this non-preemptible processor, so there is nothing to undo.
static inline void radix_tree_preload_end() {}

// --- slot iteration ----------------------------------------------------------

struct radix_tree_cursor {
  unsigned long index;      // index of the current slot
  unsigned long chunk_end;  // first index after the chunk
  unsigned long tag_bits;   // tagged iteration: bit 0 is the current slot
};

#define RADIX_TREE_ITER_TAG_MASK 0x00ffu
#define RADIX_TREE_ITER_TAGGED 0x0100u
#define RADIX_TREE_ITER_CONTIG 0x0200u

// The first slot of the next chunk at or after cursor->chunk_end, or NULL.
void **radix_tree_next_chunk(const radix_tree *root, radix_tree_cursor *iter, unsigned int flags);

static inline void **radix_tree_iter_init(radix_tree_cursor *iter, unsigned long start) {
  // index 0 with chunk_end start: the scan has not wrapped.
  iter->index = 0;
  iter->chunk_end = start;
  return nullptr;
}
// Rescan the chunk from the current index (a slot said retry).
static inline void **radix_tree_iter_retry(radix_tree_cursor *iter) {
  iter->chunk_end = iter->index;
  return nullptr;
}
static inline unsigned long radix_tree_chunk_size(const radix_tree_cursor *iter) {
  return iter->chunk_end - iter->index;
}
// The next slot within the chunk, or NULL at its end.
static inline void **radix_tree_next_slot(void **slot, radix_tree_cursor *iter, unsigned int flags) {
  if (flags & RADIX_TREE_ITER_TAGGED) {
    iter->tag_bits >>= 1;
    if (iter->tag_bits) {
      if (iter->tag_bits & 1) {
        iter->index++;
        return slot + 1;
      }
      if (!(flags & RADIX_TREE_ITER_CONTIG)) {
        unsigned long skip = __ffs(iter->tag_bits);
        iter->tag_bits >>= skip;
        iter->index += skip + 1;
        return slot + skip + 1;
      }
    }
  } else {
    unsigned long left = radix_tree_chunk_size(iter) - 1;
    while (left--) {
      slot++;
      iter->index++;
      if (READ_ONCE(*slot)) return slot;
      if (flags & RADIX_TREE_ITER_CONTIG) {
        iter->chunk_end = 0;  // a hole ends a contiguous scan
        break;
      }
    }
  }
  return nullptr;
}

#define radix_tree_for_each_chunk_slot(slot, iter, flags) \
  for (; slot; slot = radix_tree_next_slot(slot, iter, flags))
#define radix_tree_for_each_slot(slot, root, iter, start)                                               \
  for (slot = radix_tree_iter_init(iter, start); slot || (slot = radix_tree_next_chunk(root, iter, 0)); \
       slot = radix_tree_next_slot(slot, iter, 0))
#define radix_tree_for_each_contig(slot, root, iter, start)                        \
  for (slot = radix_tree_iter_init(iter, start);                                   \
       slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG)); \
       slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                           \
  for (slot = radix_tree_iter_init(iter, start);                                           \
       slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
       slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))

// The walk of every lookup, inline for the page cache's hit path: the item
// at `index` as read (a reader that raced with shrinking to height 0 sees
// it with the retry bit), with its slot and node (none at height 0), or
// null. The top node's own height bounds the index: a reader may race with
// a writer changing the root's.
static __always_inline void *radix_tree_walk(const radix_tree *root, unsigned long index,
                                             radix_tree_node **nodep, void ***slotp) {
  void *p = rcu_dereference(root->root_node);
  if (!p) return nullptr;
  if (!((uintptr_t)p & RADIX_TREE_INDIRECT_PTR)) {
    if (index > 0) return nullptr;
    *nodep = nullptr;
    *slotp = (void **)&root->root_node;
    return p;
  }
  radix_tree_node *node = (radix_tree_node *)((uintptr_t)p & ~RADIX_TREE_INDIRECT_PTR);
  unsigned int height = node->height_and_offset & RADIX_TREE_HEIGHT_MASK;
  unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
  if (shift < RADIX_TREE_INDEX_BITS && (index >> shift)) return nullptr;
  for (;;) {
    shift -= RADIX_TREE_MAP_SHIFT;
    void **slot = &node->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
    p = rcu_dereference(*slot);
    if (!p) return nullptr;
    if (--height == 0) {
      *nodep = node;
      *slotp = slot;
      return p;
    }
    node = (radix_tree_node *)((uintptr_t)p & ~RADIX_TREE_INDIRECT_PTR);
  }
}

// Reading a slot found by a lookup: under RCU, a value with bit 0 set means
// the tree changed under the reader, which must look again.
static inline void *radix_tree_deref_slot(void **slot) { return rcu_dereference(*slot); }
static inline bool radix_tree_deref_retry(const void *item) {
  return unlikely((uintptr_t)item & RADIX_TREE_INDIRECT_PTR);
}

// Gang lookups: up to max items (or slots) from first on, in index order;
// the number found.
unsigned int radix_tree_gang_lookup(const radix_tree *root, void **results, unsigned long first,
                                    unsigned int max);
unsigned int radix_tree_gang_lookup_slot(const radix_tree *root, void ***results, unsigned long *indices,
                                         unsigned long first, unsigned int max);
unsigned int radix_tree_gang_lookup_tag(const radix_tree *root, void **results, unsigned long first,
                                        unsigned int max, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree *root, void ***results, unsigned long first,
                                             unsigned int max, unsigned int tag);
