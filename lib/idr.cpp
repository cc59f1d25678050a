// Identifier maps and allocators.
//
// Identifier arithmetic that can step past 2^31 - 1 is done in 64 bits, so
// running off the end of the space is an ENOSPC, never a signed overflow.
#include <veska/bitmap.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/idr.h>
#include <veska/preempt.h>
#include <veska/string.h>

namespace {

kmem_cache *layer_cache;

// Layers preloaded by idr_preload for the one processor, chained through
// slots[0].
struct {
  int count;
  idr_layer *head;
} preload_list;

inline int layer_prefix_mask(int level) { return ~idr_max_for_layers(level + 1); }

idr_layer *pop_spare(struct idr *map) {
  spin_lock_irqsave_guard g(&map->lock);
  idr_layer *p = map->spare_layers;
  if (p) {
    map->spare_layers = (idr_layer *)p->slots[0];
    map->spare_count--;
    p->slots[0] = nullptr;
  }
  return p;
}

void push_spare_locked(struct idr *map, idr_layer *p) {
  p->slots[0] = map->spare_layers;
  map->spare_layers = p;
  map->spare_count++;
}

void push_spare(struct idr *map, idr_layer *p) {
  spin_lock_irqsave_guard g(&map->lock);
  push_spare_locked(map, p);
}

// An allocator takes layers only from its own spares (it is called with a
// lock held); a map tries the slab quietly, then the preload list (not from
// interrupts: it belongs to the task that filled it), then the slab again
// with the failure warning.
idr_layer *layer_alloc(gfp_t gfp, struct idr *spares_only) {
  if (spares_only) {
    // An allocator's spares are kept uncleared (most go back to the slab
    // unused); the one taken into the tree is cleared here.
    idr_layer *p = pop_spare(spares_only);
    if (p) memset(p, 0, sizeof(*p));
    return p;
  }
  idr_layer *p = (idr_layer *)kmem_cache_zalloc(layer_cache, gfp | __GFP_NOWARN);
  if (p) return p;
  if (!in_interrupt() && preload_list.head) {
    p = preload_list.head;
    preload_list.head = (idr_layer *)p->slots[0];
    preload_list.count--;
    p->slots[0] = nullptr;
    return p;
  }
  return (idr_layer *)kmem_cache_zalloc(layer_cache, gfp);
}

void layer_free_callback(deferred_callback *callback) {
  kmem_cache_free(layer_cache, container_of(callback, idr_layer, callback));
}

// Readers may still be walking the layer: it goes back after a grace period.
void free_layer(struct idr *map, idr_layer *p) {
  if (map->last_leaf == p) RCU_INIT_POINTER(map->last_leaf, nullptr);
  call_rcu_sched(&p->callback, layer_free_callback);
}

// After an identifier (or an allocator chunk's last bit) is taken: set its
// leaf bit, and each parent's bit while the layer below became full.
void mark_full(idr_layer **path, int id) {
  idr_layer *p = path[0];
  __set_bit((unsigned long)(id & IDR_MASK), p->bitmap);
  for (int l = 1; bitmap_full(p->bitmap, IDR_SIZE) && (p = path[l]); l++) {
    id >>= IDR_BITS;
    __set_bit((unsigned long)(id & IDR_MASK), p->bitmap);
  }
}

// Descends from the top to the lowest free leaf slot at or after *start,
// creating missing layers on the way; path[0] is the leaf, path[l] the layer
// of level l. The identifier, -ENOSPC, -ENOMEM, or -EAGAIN with *start
// raised when the tree must grow first.
int descend(struct idr *map, s64 *start, idr_layer **path, gfp_t gfp, struct idr *spares_only) {
  s64 id = *start;
restart:
  idr_layer *p = map->top;
  int l = map->layers;
  path[l--] = nullptr;
  for (;;) {
    int shift = IDR_BITS * l;
    unsigned long n = (unsigned long)((id >> shift) & IDR_MASK);
    unsigned long m = find_next_zero_bit(p->bitmap, IDR_SIZE, n);
    if (m == IDR_SIZE) {
      // Nothing free below this layer: go up one level, to the next slot.
      l++;
      s64 old = id;
      id = (id | ((1LL << (IDR_BITS * l)) - 1)) + 1;
      if (id > idr_max_for_layers(map->layers)) {
        *start = id;
        return -EAGAIN;
      }
      p = path[l];
      BUG_ON(!p);
      // Same parent: go on there; otherwise from the top again.
      int above = IDR_BITS * (l + 1);
      if (old >> above == id >> above) continue;
      goto restart;
    }
    if (m != n) id = ((id >> shift) ^ (s64)n ^ (s64)m) << shift;
    if (id >= (s64)MAX_IDR_BIT || id < 0) return -ENOSPC;
    if (l == 0) break;
    if (!p->slots[m]) {
      idr_layer *child = layer_alloc(gfp, spares_only);
      if (!child) return -ENOMEM;
      child->level = l - 1;
      child->base_id = (int)id & layer_prefix_mask(child->level);
      rcu_assign_pointer(p->slots[m], (void *)child);
      p->count++;
    }
    path[l--] = p;
    p = (idr_layer *)p->slots[m];
  }
  path[l] = p;
  return (int)id;
}

// Grows the tree until start fits, then descends; repeats when the descent
// ran off the top.
int get_empty_slot(struct idr *map, int start, idr_layer **path, gfp_t gfp, struct idr *spares_only) {
  s64 id = start;
  for (;;) {
    // A descent that ran off a full four-layer tree.
    if (id >= (s64)MAX_IDR_BIT) return -ENOSPC;
    idr_layer *p = map->top;
    int layers = map->layers;
    if (!p) {
      p = layer_alloc(gfp, spares_only);
      if (!p) return -ENOMEM;
      p->level = 0;
      layers = 1;
    }
    while (id > idr_max_for_layers(layers)) {
      layers++;
      if (!p->count) {
        // An empty tree just lifts its top.
        p->level++;
        WARN_ON_ONCE(p->base_id);
        continue;
      }
      idr_layer *up = layer_alloc(gfp, spares_only);
      if (!up) {
        // Undo this attempt: the layers added above the old top go back to
        // the spares (a spare is cleared when it is taken again).
        spin_lock_irqsave_guard g(&map->lock);
        while (p && p != map->top) {
          idr_layer *added = p;
          p = (idr_layer *)p->slots[0];
          push_spare_locked(map, added);
        }
        return -ENOMEM;
      }
      up->slots[0] = p;
      up->count = 1;
      up->level = layers - 1;
      up->base_id = (int)id & layer_prefix_mask(up->level);
      if (bitmap_full(p->bitmap, IDR_SIZE)) __set_bit(0, up->bitmap);
      p = up;
    }
    rcu_assign_pointer(map->top, p);
    map->layers = layers;
    int v = descend(map, &id, path, gfp, spares_only);
    if (v != -EAGAIN) return v;
  }
}

void fill_slot(struct idr *map, void *ptr, int id, idr_layer **path) {
  rcu_assign_pointer(map->last_leaf, path[0]);
  rcu_assign_pointer(path[0]->slots[id & IDR_MASK], ptr);
  path[0]->count++;
  mark_full(path, id);
}

// The first non-empty leaf slot at or after id; NULL when none.
void *next_entry(struct idr *map, s64 id, int *found) {
  idr_layer *top = rcu_dereference(map->top);
  if (!top) return nullptr;
  s64 max = idr_max_for_layers(top->level + 1);
  while (id >= 0 && id <= max) {
    idr_layer *p = top;
    for (;;) {
      int shift = IDR_BITS * p->level;
      int slot = (int)((id >> shift) & IDR_MASK);
      void *child = nullptr;
      while (slot < IDR_SIZE && !(child = rcu_dereference(p->slots[slot]))) slot++;
      if (!child) {
        // Nothing left in this layer: past its coverage, from the top.
        id = ((id >> (shift + IDR_BITS)) + 1) << (shift + IDR_BITS);
        break;
      }
      if (slot != ((id >> shift) & IDR_MASK)) id = ((id >> (shift + IDR_BITS) << IDR_BITS) + slot) << shift;
      if (p->level == 0) {
        *found = (int)id;
        return child;
      }
      p = (idr_layer *)child;
    }
  }
  return nullptr;
}

void free_tree(struct idr *map, idr_layer *p) {
  if (p->level > 0)
    for (void *child : p->slots)
      if (child) free_tree(map, (idr_layer *)child);
  free_layer(map, p);
}

void idr_remove_warning(int id) { WARN_AT(1, "lib/idr", 505, "idr_remove called for id=%d which is not allocated.\n", id); }

}  // namespace

void idr_init_cache() {
  layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_init(struct idr *map) { memset(map, 0, sizeof(*map)); }

void idr_preload(gfp_t gfp) {
  WARN_ON_ONCE_AT(in_interrupt(), "lib/idr", 401);
  while (preload_list.count < MAX_IDR_FREE) {
    idr_layer *p = (idr_layer *)kmem_cache_zalloc(layer_cache, gfp);
    if (!p) break;
    p->slots[0] = preload_list.head;
    preload_list.head = p;
    preload_list.count++;
  }
}

int idr_alloc(struct idr *map, void *ptr, int start, int end, gfp_t gfp) {
  int max = end > 0 ? end - 1 : INT_MAX;
  if (WARN_ON_ONCE_AT(start < 0, "lib/idr", 459)) return -EINVAL;
  if (max < start) return -ENOSPC;
  idr_layer *path[MAX_IDR_LEVEL + 1];
  int id = get_empty_slot(map, start, path, gfp, nullptr);
  if (id < 0) return id;
  if (id > max) return -ENOSPC;
  fill_slot(map, ptr, id, path);
  return id;
}

int idr_alloc_cyclic(struct idr *map, void *ptr, int start, int end, gfp_t gfp) {
  int id = idr_alloc(map, ptr, max(start, map->next_cyclic), end, gfp);
  if (id == -ENOSPC) id = idr_alloc(map, ptr, start, end, gfp);
  // After the largest identifier the next start wraps negative, which
  // max() above turns back into start.
  if (id >= 0) map->next_cyclic = (int)((unsigned int)id + 1);
  return id;
}

void *idr_find_slowpath(struct idr *map, int id) {
  if (id < 0) return nullptr;
  idr_layer *p = rcu_dereference(map->top);
  if (!p) return nullptr;
  // The top's own level: a reader may race with the tree growing.
  if (id > idr_max_for_layers(p->level + 1)) return nullptr;
  void *slot = p;
  for (int shift = p->level * IDR_BITS; slot; shift -= IDR_BITS) {
    slot = rcu_dereference(((idr_layer *)slot)->slots[(id >> shift) & IDR_MASK]);
    if (!shift) break;
  }
  return slot;
}

void *idr_replace(struct idr *map, void *ptr, int id) {
  if (id < 0) return ERR_PTR(-EINVAL);
  idr_layer *p = map->top;
  if (!p || id > idr_max_for_layers(p->level + 1)) return ERR_PTR(-ENOENT);
  for (int shift = p->level * IDR_BITS; shift > 0 && p; shift -= IDR_BITS)
    p = (idr_layer *)p->slots[(id >> shift) & IDR_MASK];
  int n = id & IDR_MASK;
  if (!p || !test_bit((unsigned long)n, p->bitmap)) return ERR_PTR(-ENOENT);
  void *old = p->slots[n];
  rcu_assign_pointer(p->slots[n], ptr);
  return old;
}

void idr_remove(struct idr *map, int id) {
  if (id < 0) return;
  if (id > idr_max_for_layers(map->layers)) {
    idr_remove_warning(id);
    return;
  }
  // links[k] is the pointer that refers to the layer at depth k - 1 (the
  // top's is map->top); links[0] marks the end of the climb.
  void **links[MAX_IDR_LEVEL + 2];
  int depth = 0;
  links[depth] = nullptr;
  links[++depth] = (void **)&map->top;
  idr_layer *p = map->top;
  // A subtree that loses an identifier is no longer full. (An identifier
  // that is not allocated has no full subtree on its path, so a failed
  // removal changes nothing.)
  for (int shift = (map->layers - 1) * IDR_BITS; shift > 0 && p; shift -= IDR_BITS) {
    int n = (id >> shift) & IDR_MASK;
    __clear_bit((unsigned long)n, p->bitmap);
    links[++depth] = &p->slots[n];
    p = (idr_layer *)p->slots[n];
  }
  int n = id & IDR_MASK;
  if (!p || !test_bit((unsigned long)n, p->bitmap)) {
    idr_remove_warning(id);
    return;
  }
  __clear_bit((unsigned long)n, p->bitmap);
  RCU_INIT_POINTER(p->slots[n], nullptr);
  // Unlink and free each layer that became empty, upwards.
  idr_layer *to_free = nullptr;
  while (links[depth] && !--((idr_layer *)*links[depth])->count) {
    if (to_free) free_layer(map, to_free);
    to_free = (idr_layer *)*links[depth];
    RCU_INIT_POINTER(*links[depth], nullptr);
    depth--;
  }
  if (!links[depth]) map->layers = 0;
  if (to_free) free_layer(map, to_free);

  // Drop one level when only the top's slot 0 is left.
  idr_layer *top = map->top;
  if (top && top->count == 1 && map->layers > 1 && top->slots[0]) {
    rcu_assign_pointer(map->top, (idr_layer *)top->slots[0]);
    map->layers--;
    top->count = 0;
    bitmap_zero(top->bitmap, IDR_SIZE);
    free_layer(map, top);
  }
}

int idr_for_each(struct idr *map, int (*fn)(int id, void *p, void *data), void *data) {
  int id;
  for (void *p = next_entry(map, 0, &id); p; p = next_entry(map, (s64)id + 1, &id)) {
    int error = fn(id, p, data);
    if (error) return error;
  }
  return 0;
}

void *idr_get_next(struct idr *map, int *nextid) {
  if (*nextid < 0) return nullptr;
  int id;
  void *p = next_entry(map, *nextid, &id);
  if (p) *nextid = id;
  return p;
}

namespace {
int has_entry(int, void *, void *) { return 1; }
}  // namespace

bool idr_is_empty(struct idr *map) { return idr_for_each(map, has_entry, nullptr) == 0; }

void idr_destroy(struct idr *map) {
  idr_layer *top = map->top;
  RCU_INIT_POINTER(map->top, nullptr);
  if (top) free_tree(map, top);
  map->layers = 0;
  while (map->spare_count) kmem_cache_free(layer_cache, pop_spare(map));
}

// --- identifier allocators ------------------------------------------------------

namespace {

// The spare chunk, or frees the chunk when a spare is already held.
void keep_or_free_chunk(ida *ida, ida_bitmap_chunk *chunk) {
  {
    spin_lock_irqsave_guard g(&ida->idr.lock);
    if (!ida->spare_chunk) {
      ida->spare_chunk = chunk;
      chunk = nullptr;
    }
  }
  kfree(chunk);
}

void free_chunks(idr_layer *p) {
  for (void *child : p->slots) {
    if (!child) continue;
    if (p->level > 0)
      free_chunks((idr_layer *)child);
    else
      kfree(child);
  }
}

DEFINE_SPINLOCK(simple_ida_lock);

}  // namespace

void ida_init(ida *ida) { memset(ida, 0, sizeof(*ida)); }

int ida_pre_get(ida *ida, gfp_t gfp) {
  while (ida->idr.spare_count < MAX_IDR_FREE) {
    // Cleared when the tree takes it (layer_alloc).
    idr_layer *p = (idr_layer *)kmem_cache_alloc(layer_cache, gfp);
    if (!p) return 0;
    push_spare(&ida->idr, p);
  }
  if (!ida->spare_chunk) {
    ida_bitmap_chunk *chunk = (ida_bitmap_chunk *)kmalloc(sizeof(ida_bitmap_chunk), gfp);
    if (!chunk) return 0;
    keep_or_free_chunk(ida, chunk);
  }
  return 1;
}

namespace {

// The end of every successful allocation: the bit taken, the chunk's count,
// and one spare layer shed to keep the footprint small (a thousand
// identifiers fit in one chunk).
// The chunk number is below MAX_IDR_BIT / IDA_BITMAP_BITS + 1 (the callers
// checked its first identifier), so the sum fits 32 bits unsigned.
__always_inline int ida_take(ida *ida, idr_layer **path, int chunk_nr, ida_bitmap_chunk *chunk, unsigned long bit,
                             int *p_id) {
  u32 id = (u32)chunk_nr * IDA_BITMAP_BITS + (u32)bit;
  if (id >= MAX_IDR_BIT) return -ENOSPC;
  __set_bit(bit, chunk->bitmap);
  if (++chunk->busy == IDA_BITMAP_BITS) mark_full(path, chunk_nr);
  *p_id = (int)id;
  // A spare layer left over from the pre-get goes back (only layers are
  // kept in the count; a spare chunk stays for the next new chunk).
  if (ida->idr.spare_count) {
    idr_layer *p = pop_spare(&ida->idr);
    if (p) kmem_cache_free(layer_cache, p);
  }
  return 0;
}

int ida_get_new_in_chunk(ida *ida, int chunk_nr, int offset, int *p_id);

}  // namespace

int ida_get_new_above_search(ida *ida, int start, int *p_id) {
  return ida_get_new_in_chunk(ida, start / IDA_BITMAP_BITS, start % IDA_BITMAP_BITS, p_id);
}

namespace {

// The searches: the first chunk at or after chunk_nr with a free bit at or
// after offset (offset only counts in chunk_nr itself).
int ida_get_new_in_chunk(ida *ida, int chunk_nr, int offset, int *p_id) {
  idr_layer *path[MAX_IDR_LEVEL + 1];
  for (;;) {
    int t = -1;
    idr_layer *leaf = ida->idr.top;
    if (ida->idr.layers == 1 && chunk_nr <= IDR_MASK) {
      // A single leaf (up to 253,952 identifiers): its first chunk slot
      // that is not full, as the descent from the top would find it.
      unsigned long m = find_next_zero_bit(leaf->bitmap, IDR_SIZE, (unsigned long)chunk_nr);
      if (m < IDR_SIZE) {
        t = (int)m;
        path[0] = leaf;
        path[1] = nullptr;
      }
    }
    if (t < 0) t = get_empty_slot(&ida->idr, chunk_nr, path, 0, &ida->idr);
    // Layers come only from the spares: a shortage means "pre-get again".
    if (t < 0) return t == -ENOMEM ? -EAGAIN : t;
    if ((s64)t * IDA_BITMAP_BITS >= (s64)MAX_IDR_BIT) return -ENOSPC;
    if (t != chunk_nr) offset = 0;
    chunk_nr = t;

    ida_bitmap_chunk *chunk = (ida_bitmap_chunk *)path[0]->slots[chunk_nr & IDR_MASK];
    if (!chunk) {
      {
        spin_lock_irqsave_guard g(&ida->idr.lock);
        chunk = ida->spare_chunk;
        ida->spare_chunk = nullptr;
      }
      if (!chunk) return -EAGAIN;
      memset(chunk, 0, sizeof(*chunk));
      rcu_assign_pointer(path[0]->slots[chunk_nr & IDR_MASK], (void *)chunk);
      path[0]->count++;
    }

    unsigned long bit = find_next_zero_bit(chunk->bitmap, IDA_BITMAP_BITS, (unsigned long)offset);
    if (bit == IDA_BITMAP_BITS) {
      chunk_nr++;
      offset = 0;
      continue;
    }
    return ida_take(ida, path, chunk_nr, chunk, bit, p_id);
  }
}

}  // namespace

int ida_get_new_above_noting(ida *ida, ida_chunk_hint *hint, int start, int *p_id) {
  int ret = ida_get_new_above(ida, start, p_id);
  hint->chunk = nullptr;
  if (ret) return ret;
  int chunk_nr = *p_id / IDA_BITMAP_BITS;
  // The last chunk would hand out identifiers past the largest.
  if ((s64)(chunk_nr + 1) * IDA_BITMAP_BITS > (s64)MAX_IDR_BIT) return 0;
  // The chunk is the identifier map's entry for its number.
  hint->chunk = (ida_bitmap_chunk *)idr_find_slowpath(&ida->idr, chunk_nr);
  hint->base = chunk_nr * IDA_BITMAP_BITS;
  return 0;
}

void ida_remove(ida *ida, int id) {
  int chunk_nr = id / IDA_BITMAP_BITS;
  int offset = id % IDA_BITMAP_BITS;
  idr_layer *p = ida->idr.top;
  if (id >= 0 && chunk_nr <= idr_max_for_layers(ida->idr.layers)) {
    // A chunk losing a bit is no longer full, nor is anything above it.
    for (int shift = (ida->idr.layers - 1) * IDR_BITS; shift > 0 && p; shift -= IDR_BITS) {
      int n = (chunk_nr >> shift) & IDR_MASK;
      __clear_bit((unsigned long)n, p->bitmap);
      p = (idr_layer *)p->slots[n];
    }
    if (p) {
      int n = chunk_nr & IDR_MASK;
      __clear_bit((unsigned long)n, p->bitmap);
      ida_bitmap_chunk *chunk = (ida_bitmap_chunk *)p->slots[n];
      if (chunk && test_bit((unsigned long)offset, chunk->bitmap)) {
        __clear_bit((unsigned long)offset, chunk->bitmap);
        if (--chunk->busy == 0) {
          // idr_remove takes a set leaf bit as "allocated".
          __set_bit((unsigned long)n, p->bitmap);
          idr_remove(&ida->idr, chunk_nr);
          keep_or_free_chunk(ida, chunk);
        }
        return;
      }
    }
  }
  WARN_AT(1, "lib/idr", 1051, "ida_remove called for id=%d which is not allocated.\n", id);
}

void ida_destroy(ida *ida) {
  // The chunks are the allocator's own memory, unlike an idr's pointers.
  if (ida->idr.top) free_chunks(ida->idr.top);
  idr_destroy(&ida->idr);
  kfree(ida->spare_chunk);
  ida->spare_chunk = nullptr;
}

int ida_simple_get(ida *ida, int start, int end, gfp_t gfp) {
  if (WARN_ON_ONCE(start < 0 || end < 0)) return -EINVAL;
  unsigned int max = end == 0 ? MAX_IDR_BIT : (unsigned int)end - 1;
  if (end && end <= start) return -ENOSPC;
  for (;;) {
    if (!ida_pre_get(ida, gfp)) return -ENOMEM;
    int ret, id;
    {
      spin_lock_irqsave_guard g(&simple_ida_lock);
      ret = ida_get_new_above(ida, start, &id);
      if (!ret) {
        if ((unsigned int)id > max) {
          ida_remove(ida, id);
          ret = -ENOSPC;
        } else {
          ret = id;
        }
      }
    }
    if (ret != -EAGAIN) return ret;
  }
}

void ida_simple_remove(ida *ida, int id) {
  spin_lock_irqsave_guard g(&simple_ida_lock);
  ida_remove(ida, id);
}
