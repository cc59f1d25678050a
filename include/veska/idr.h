// Identifier maps (idr: small non-negative integers to pointers) and
// identifier allocators (ida: integers only, 992 to a 128-byte chunk).
// Both are embedded in their users; all-zero is a valid empty one.
//
// The map is a tree of layers taking 8 identifier bits each (at most 4
// layers for identifiers 0 .. 2^31 - 1). Allocation, removal, replacement
// and destruction are serialised by the caller's own lock; idr_find,
// idr_for_each and idr_get_next may run under rcu_read_lock() at the same
// time: slots and the top are published with release ordering, and layers
// are freed only after a grace period.
#pragma once
#include <veska/bitops.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/spinlock.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define MAX_IDR_SHIFT ((int)sizeof(int) * 8 - 1)
#define MAX_IDR_BIT (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
// Spare layers a map (or the preload list) keeps: enough to grow by every
// level and create a full path.
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)

struct idr_layer {
  int base_id;  // the identifier bits above this layer's coverage
  int level;    // 0: a leaf, whose slots hold the users' pointers
  void *slots[IDR_SIZE];
  int count;  // non-empty slots
  union {
    // Leaf: identifier base_id + n is allocated. Inner: slot n's subtree is full.
    DECLARE_BITMAP(bitmap, IDR_SIZE);
    // Used once the layer is being freed, when the bitmap is no longer read.
    deferred_callback callback;
  };
};

struct idr {
  idr_layer *last_leaf;  // leaf of the latest allocation: the lookup shortcut
  idr_layer *top;
  int layers;
  int next_cyclic;
  // Guards only the spare list and (for an ida) the spare chunk.
  [[no_unique_address]] spinlock_t lock;
  int spare_count;
  idr_layer *spare_layers;  // chained through slots[0]
};

#define IDR_INIT(name) \
  {}
#define DEFINE_IDR(name) idr name = IDR_INIT(name)

// The largest identifier a tree of that many layers holds.
static inline int idr_max_for_layers(int layers) {
  int bits = min(layers * IDR_BITS, MAX_IDR_SHIFT);
  return (int)((1U << bits) - 1);
}

// Creates the layer cache; once, at start-up.
void idr_init_cache();

void idr_init(idr *idr);
// Fills the preload list up to MAX_IDR_FREE layers with gfp, stopping
// quietly at the first failure; the caller then allocates with flags that do
// not sleep.
void idr_preload(gfp_t gfp);
// Ends the preloaded section. Nothing can take the list from under a task on
// this non-preemptible processor, so there is nothing to undo.
static inline void idr_preload_end() {}
// Lowest free identifier in [start, end) (end <= 0: no upper bound), mapped
// to ptr. -EINVAL for start < 0, -ENOSPC when none is free, -ENOMEM.
[[nodiscard]] int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp);
// As idr_alloc, from where the previous cyclic allocation ended, wrapping
// to start once.
[[nodiscard]] int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_find_slowpath(idr *idr, int id);
// The pointer mapped to id, or NULL.
static inline void *idr_find(idr *idr, int id) {
  idr_layer *hint = rcu_dereference(idr->last_leaf);
  if (hint && (id & ~IDR_MASK) == hint->base_id) return rcu_dereference(hint->slots[id & IDR_MASK]);
  return idr_find_slowpath(idr, id);
}
// Maps id to ptr instead; the old pointer, or ERR_PTR(-EINVAL / -ENOENT).
void *idr_replace(idr *idr, void *ptr, int id);
// Frees id; warns when it is not allocated.
void idr_remove(idr *idr, int id);
// fn(id, pointer, data) for every identifier in increasing order; stops at
// and returns the first non-zero result.
int idr_for_each(idr *idr, int (*fn)(int id, void *p, void *data), void *data);
// The first pointer at or above *nextid, storing its identifier there; NULL.
void *idr_get_next(idr *idr, int *nextid);
bool idr_is_empty(idr *idr);
// Frees every layer (after a grace period); users' pointers are untouched.
void idr_destroy(idr *idr);

#define idr_for_each_entry(idr, entry, id) \
  for (id = 0; ((entry) = (__typeof__(entry))idr_get_next(idr, &(id))) != nullptr; ++id)

// --- identifier allocators ------------------------------------------------------

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_BITS 992

struct ida_bitmap_chunk {
  long busy;
  unsigned long bitmap[BITS_TO_LONGS(IDA_BITMAP_BITS)];
};
#if __SIZEOF_LONG__ == 4
static_assert(sizeof(ida_bitmap_chunk) == IDA_CHUNK_SIZE);
#endif

struct ida {
  struct idr idr;  // chunk number to chunk
  ida_bitmap_chunk *spare_chunk;
};

#define IDA_INIT(name) \
  {}
#define DEFINE_IDA(name) ida name = IDA_INIT(name)

void ida_init(ida *ida);
// Stocks the spare layers and the spare chunk: 1, or 0 when an allocation failed.
[[nodiscard]] int ida_pre_get(ida *ida, gfp_t gfp);
// The searches of ida_get_new_above, for everything but its in-order case.
[[nodiscard]] int ida_get_new_above_search(ida *ida, int start, int *id);
// Lowest free identifier >= start, from the spares only: 0, -EAGAIN when a
// spare is missing (call ida_pre_get and retry), -ENOSPC past 2^31 - 1.
//
// Inline for the in-order case: callers that hand out numbers in order ask
// just above the last one, which is then free in an existing chunk that is
// not full, the answer the searches would give. A chunk whose bit in the
// leaf says it is full has every bit set, so the test of the asked-for bit
// alone sends it to the searches.
[[nodiscard]] static inline int ida_get_new_above(ida *ida, int start, int *p_id) {
  if ((unsigned)start < IDR_SIZE * IDA_BITMAP_BITS && ida->idr.layers == 1) {
    unsigned chunk_nr = (unsigned)start / IDA_BITMAP_BITS;
    unsigned offset = (unsigned)start - chunk_nr * IDA_BITMAP_BITS;
    ida_bitmap_chunk *chunk = (ida_bitmap_chunk *)ida->idr.top->slots[chunk_nr];
    if (chunk && !test_bit(offset, chunk->bitmap) && chunk->busy + 1 < IDA_BITMAP_BITS && !ida->idr.spare_count) {
      // The id is below MAX_IDR_BIT: one leaf holds fewer chunks than that.
      __set_bit(offset, chunk->bitmap);
      chunk->busy++;
      *p_id = start;
      return 0;
    }
  }
  return ida_get_new_above_search(ida, start, p_id);
}
// A caller's note of the chunk its latest identifier came from, so that the
// in-order case needs no lookup of the chunk. Only ida_remove and
// ida_destroy free a chunk: the caller forgets the note (chunk null)
// whenever it removes an identifier. All-zero is a valid empty note.
struct ida_chunk_hint {
  ida_bitmap_chunk *chunk;
  int base;  // the chunk's first identifier
};
// ida_get_new_above, noting the chunk of the identifier it gives in *hint.
[[nodiscard]] int ida_get_new_above_noting(ida *ida, ida_chunk_hint *hint, int start, int *p_id);
// As ida_get_new_above, with the noted chunk tried first: when it covers
// start, whose bit is free, the answer is start (a noted chunk is never the
// last one, which ends past 2^31 - 1), taken as the searches would take it.
[[nodiscard]] static inline int ida_get_new_above_hinted(ida *ida, ida_chunk_hint *hint, int start, int *p_id) {
  ida_bitmap_chunk *chunk = hint->chunk;
  unsigned offset = (unsigned)start - (unsigned)hint->base;
  if (chunk && offset < IDA_BITMAP_BITS && !test_bit(offset, chunk->bitmap) && chunk->busy + 1 < IDA_BITMAP_BITS &&
      !ida->idr.spare_count) {
    __set_bit(offset, chunk->bitmap);
    chunk->busy++;
    *p_id = start;
    return 0;
  }
  return ida_get_new_above_noting(ida, hint, start, p_id);
}
// Frees one identifier; warns when it is not allocated.
void ida_remove(ida *ida, int id);
void ida_destroy(ida *ida);
// An identifier in [start, end) (end 0: no upper bound) under one lock for
// all allocators, allocating as needed: the identifier, -ENOSPC, -ENOMEM, or
// -EINVAL for a negative bound.
[[nodiscard]] int ida_simple_get(ida *ida, int start, int end, gfp_t gfp);
void ida_simple_remove(ida *ida, int id);
