// The slab allocator: page blocks carved into equal objects chained through
// a free pointer. The one CPU owns one frozen slab per cache and allocates
// from and frees to it without locks; other slabs are partial (on the
// node's list), full (on no list) or go back to the page allocator when
// empty. No debugging support is built.
#include "slab.h"

#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/panic.h>
#include <veska/percpu.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>

// Hands out and takes back fixed-size objects from slabs whose free objects form linked lists. An
// allocation tries the CPU freelist, then the CPU slab's own freelist, then the node's partial
// list, and last a new slab from the page allocator. A free goes to the CPU freelist when the
// object lies in the CPU slab, otherwise to the slab's own freelist, which may move the slab on or
// off the partial list or discard it. A slab owned by the CPU is frozen and counts its objects on
// the CPU freelist as in use; deactivate_slab corrects the count when the slab is let go. Changes
// to this state need interrupts masked, and tid grows so that an interrupted fast path notices
// them. At boot two static cache records serve until bootstrap replaces them with allocated ones.
slab_states slab_state;
kmem_cache *kmem_cache_cache;
kmem_cache *kmem_cache_node_cache;
int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;

namespace {

// This bound keeps an object count within the low 16 bits of a packed layout word.
constexpr int MAX_OBJS_PER_PAGE = 32767;

kmem_cache boot_kmem_cache __initdata;
kmem_cache boot_kmem_cache_node __initdata;

inline int order_objects(unsigned order, unsigned long size, int reserved) {
  return (int)(((PAGE_SIZE << order) - (unsigned long)reserved) / size);
}

inline u32 layout_make(unsigned order, unsigned long size, int reserved) {
  return order << 16 | (u32)order_objects(order, size, reserved);
}

inline kmem_cache_node *get_node(kmem_cache *s) { return s->node[0]; }

// A slab built from the emergency page reserves serves only requests that may use those reserves
// themselves.
inline bool pfmemalloc_match(const page *pg, gfp_t flags) {
  return !page_flag_test(pg, PG_slab_pfmemalloc) || gfp_may_use_reserves(flags);
}

// ---------------------------------------------------------------------------
// Layout.

int slab_order(int size, int min_objects, int max_order, int fract_leftover, int reserved) {
  int min_order = slub_min_order;
  if (order_objects((unsigned)min_order, (unsigned long)size, reserved) > MAX_OBJS_PER_PAGE)
    return (int)get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;
  int order;
  // Tries orders upwards until the unused tail is at most 1/fract_leftover of the block. With
  // 4096-byte pages, 384-byte objects and a fraction of 16, order 0 holds 10 objects and leaves
  // 256 bytes, exactly the limit. A result above max_order tells the caller that no order passed.
  for (order = max(min_order, (int)get_order((unsigned long)min_objects * size + reserved)); order <= max_order;
       order++) {
    unsigned long slab_size = PAGE_SIZE << order;
    unsigned long rem = (slab_size - (unsigned long)reserved) % (unsigned long)size;
    if (rem <= slab_size / (unsigned long)fract_leftover) break;
  }
  return order;
}

int calculate_order(int size, int reserved) {
  int min_objects = slub_min_objects ? slub_min_objects : 8;
  int max_objects = order_objects((unsigned)slub_max_order, (unsigned long)size, reserved);
  // Large objects cannot reach the wanted count: with 4096-byte pages and order 3, at most four
  // 8192-byte objects fit, so the search starts at four instead of eight.
  min_objects = min(min_objects, max_objects);
  while (min_objects > 1) {
    // Tolerated waste grows from 1/16 to 1/8 to 1/4 of the block before the wanted object count is
    // lowered by one.
    for (int fraction = 16; fraction >= 4; fraction /= 2) {
      int order = slab_order(size, min_objects, slub_max_order, fraction, reserved);
      if (order <= slub_max_order) return order;
    }
    min_objects--;
  }
  // With a fraction of 1 any leftover passes, so this takes the smallest permitted order that
  // holds one object. The attempt after it ignores slub_max_order, for objects larger than such a
  // block.
  int order = slab_order(size, 1, slub_max_order, 1, reserved);
  if (order <= slub_max_order) return order;
  order = slab_order(size, 1, MAX_ORDER, 1, reserved);
  if (order < MAX_ORDER) return order;
  return -ENOSYS;
}

bool calculate_sizes(kmem_cache *s, int forced_order) {
  u32 flags = s->flags;
  int size = ALIGN(s->object_size, (int)sizeof(void *));
  s->used_size = size;
  // The contents of a constructed object, or of one that RCU readers may still see, must survive
  // while it is free, so the free pointer goes behind the object. In other caches it overlays the
  // object's first word, which costs no space.
  if ((flags & SLAB_DESTROY_BY_RCU) || s->ctor) {
    s->free_offset = size;
    size += (int)sizeof(void *);
  } else {
    s->free_offset = 0;
  }
  size = ALIGN(size, s->align);
  s->size = size;
  int order = forced_order >= 0 ? forced_order : calculate_order(size, s->reserved);
  if (order < 0) return false;
  s->page_flags = 0;
  if (order) s->page_flags |= gfp_comp;
  if (flags & SLAB_CACHE_DMA) s->page_flags |= gfp_dma;
  if (flags & SLAB_RECLAIM_ACCOUNT) s->page_flags |= gfp_reclaimable;
  s->layout = layout_make((unsigned)order, (unsigned long)size, s->reserved);
  s->min_layout = layout_make(get_order((unsigned long)size), (unsigned long)size, s->reserved);
  if (layout_objects(s->layout) > layout_objects(s->max_layout)) s->max_layout = s->layout;
  // The freed tag needs a word of the free object that is neither the
  // free pointer nor, for constructed or RCU caches, part of the object.
  int tag = s->free_offset + (int)sizeof(void *);
  // For 20-byte objects aligned to 8, with 4-byte words, a plain cache has stride 24, the free
  // pointer at 0 and the tag at 4. With a constructor the free pointer sits at 20 and fills the
  // stride, so no word is left and the offset is -1.
  s->free_tag_offset = tag + (int)sizeof(unsigned long) <= s->size ? tag : -1;
  // A forced order too small for even one object gives a count of zero and is reported as failure.
  return layout_objects(s->layout) != 0;
}

// ---------------------------------------------------------------------------
// Slabs.

// The chain of a cache with a constructor: each object is constructed
// before its free pointer is written. Out of line, so that a slab without
// one keeps no registers for the constructor's calls.
noinline void slab_chain_constructed(char *p, char *const last, int size, int free_offset, void (*const ctor)(void *)) {
  for (; p != last; p += size) {
    ctor(p);
    *(void **)(p + free_offset) = p + size;
  }
  ctor(p);
  *(void **)(p + free_offset) = nullptr;
}

// The second attempt, with the smallest order that holds an object. Out of
// line: the common path keeps no registers for its arguments.
noinline page *allocate_slab_min_pages(kmem_cache *s, gfp_t flags) {
  return alloc_pages(flags | gfp_notrack, layout_order(s->min_layout));
}

page *allocate_slab(kmem_cache *s, gfp_t flags) {
  if (unlikely(flags & 0xfc000006u)) {
    printk(KERN_EMERG "gfp: %u\n", flags & 0xfc000006u);
    BUG();
  }
  flags &= 0x024f3ee0u;
  flags &= gfp_allowed_mask;
  bool may_sleep = gfpflags_allow_blocking(flags);
  // __slab_alloc calls with interrupts masked, but an allocation that may block needs them on.
  // They are masked again before the return, so the caller must expect handlers to have used the
  // cache in between. The boot-time call passes gfp_nowait and does not enter this branch.
  if (may_sleep) local_irq_enable();
  flags |= s->page_flags;
  u32 oo = s->layout;
  gfp_t alloc_gfp = (flags | gfp_nowarn | gfp_noretry) & ~gfp_nofail;
  // A block larger than the minimum is optional, so the first attempt does without direct reclaim
  // and the reserves. If it fails, the minimum order is tried with the caller's own flags.
  if ((alloc_gfp & gfp_direct_reclaim) && layout_order(oo) > layout_order(s->min_layout))
    alloc_gfp = (alloc_gfp | gfp_nomemalloc) & ~gfp_direct_reclaim;
  page *pg = alloc_pages(alloc_gfp | gfp_notrack, layout_order(oo));
  if (unlikely(!pg)) {
    pg = allocate_slab_min_pages(s, flags);
    // The object count and the page accounting below must follow the block really obtained, not
    // the preferred layout.
    oo = s->min_layout;
  }
  if (pg) {
    // An index of all ones marks a page taken from the reserves. It is read before the page's
    // fields are set up for slab use.
    bool pfmemalloc = pg->index == ~0ul;
    unsigned objects = layout_objects(oo);
    pg->slab_cache = s;
    __page_flag_set(pg, PG_slab);
    if (pfmemalloc) __page_flag_set(pg, PG_slab_pfmemalloc);
    char *start = (char *)page_address(pg);
    // The stride, the free pointer's offset and the constructor are read
    // once: to the compiler, each store of the chain could change them.
    const int size = s->size, free_offset = s->free_offset;
    void (*const ctor)(void *) = s->ctor;
    if (likely(objects)) {
      char *p = start, *const last = start + (objects - 1) * size;
      if (ctor) {
        slab_chain_constructed(p, last, size, free_offset, ctor);
      } else {
        // Two pointers step by the stride: the free pointer's word and
        // the object after its own, which it holds. Both are hidden from
        // the loop's rewriting, which would otherwise add a base to an
        // index for the word and again for the value.
        char *q = p + free_offset, *const q_last = last + free_offset, *next = p + size;
        for (; q != q_last; q += size, next += size) {
          hide_value(q);
          hide_value(next);
          *(void **)q = next;
        }
        *(void **)q = nullptr;
      }
    }
    pg->freelist = start;
    // A new slab starts frozen with its whole object count in use, because __slab_alloc takes the
    // entire chain for the CPU at once. The early node setup, which does not do so, rewrites the
    // counters.
    pg->counters = slab_counters(objects, objects, true);
    // mod_zone_page_state, inline: no call between the chain and the end.
    irq_save_guard g;
    __mod_zone_page_state(page_zone(pg),
                          (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                          1l << layout_order(oo));
  }
  if (may_sleep) local_irq_disable();
  return pg;
}

// The page must already be off the partial list. The cache record is still read here for the
// accounting, so it has to outlive its slabs, including those waiting for an RCU callback.
void __free_slab(kmem_cache *s, page *pg) {
  unsigned order = compound_order(pg);
  long pages = 1l << order;
  mod_zone_page_state(page_zone(pg), (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                      -pages);
  __page_flag_clear(pg, PG_slab_pfmemalloc);
  __page_flag_clear(pg, PG_slab);
  page_mapcount_reset(pg);
  pg->freelist = nullptr;
  pg->slab_cache = nullptr;
  __free_pages(pg, order);
}

void rcu_free_slab(deferred_callback *h) {
  // The cache is found through the page, whose slab_cache stays set until __free_slab clears it.
  page *pg = container_of((list_head *)h, page, lru);
  __free_slab(pg->slab_cache, pg);
}

void discard_slab(kmem_cache *s, page *pg) {
  if (unlikely(s->flags & SLAB_DESTROY_BY_RCU)) {
    // The list link doubles as the callback record.
    call_rcu_sched((deferred_callback *)&pg->lru, rcu_free_slab);
  } else {
    __free_slab(s, pg);
  }
}

// get_partial searches from the head, so a slab added at the tail is reused later and has more
// time to collect frees.
inline void add_partial(kmem_cache_node *n, page *pg, bool tail) {
  n->nr_partial++;
  if (tail) list_add_tail(&pg->lru, &n->partial);
  else list_add(&pg->lru, &n->partial);
}

inline void remove_partial(kmem_cache_node *n, page *pg) {
  list_del(&pg->lru);
  n->nr_partial--;
}

// Moves the CPU slab's free objects back to the slab and lets go of it.
void deactivate_slab(kmem_cache *s, page *pg, void *freelist) {
  kmem_cache_node *n = get_node(s);
  // Sampled before the loop below fills the slab's own freelist: a slab that already had frees of
  // its own goes to the tail, others to the head.
  bool tail = pg->freelist != nullptr;
  u32 inuse = slab_inuse(pg->counters);
  void *nextfree;
  // Moves the objects one by one in front of the slab's own freelist and takes each off the in-use
  // count. With 16 objects counted in use and 5 on the CPU freelist, 11 remain. The last object
  // has no successor and is moved after the loop.
  while (freelist && (nextfree = get_freepointer(s, freelist))) {
    set_freepointer(s, freelist, pg->freelist);
    pg->freelist = freelist;
    inuse--;
    freelist = nextfree;
  }
  if (freelist) {
    set_freepointer(s, freelist, pg->freelist);
    pg->freelist = freelist;
    inuse--;
  }
  u32 objects = slab_objects(pg->counters);
  pg->counters = slab_counters(inuse, objects, false);
  // An empty slab is kept while the node has fewer than min_partial slabs, so that alternating
  // allocations and frees do not keep going to the page allocator. A slab with no free object goes
  // on no list; __slab_free adds it when an object comes back.
  if (!inuse && n->nr_partial >= s->min_partial) discard_slab(s, pg);
  else if (pg->freelist) add_partial(n, pg, tail);
}

void flush_slab(kmem_cache *s, slab_cpu *c) {
  deactivate_slab(s, c->page, c->freelist);
  c->page = nullptr;
  c->freelist = nullptr;
  // A fast path interrupted between reading tid and masking interrupts fails its comparison after
  // this and takes the slow path.
  c->tid++;
}

void flush_all(kmem_cache *s) {
  irq_save_guard g;
  slab_cpu *c = s->cpu_area;
  if (c->page) flush_slab(s, c);
}

// Takes the slab's own freelist; a slab left without objects is dropped
// (full, on no list).
void *get_freelist(page *pg) {
  void *freelist = pg->freelist;
  u32 objects = slab_objects(pg->counters);
  pg->freelist = nullptr;
  // If there was something to take, the slab stays frozen and its objects all count as in use.
  // Otherwise it is unfrozen as a full slab, so that a later free puts it on the partial list.
  pg->counters = slab_counters(objects, objects, freelist != nullptr);
  return freelist;
}

void *get_partial(kmem_cache *s, gfp_t flags, slab_cpu *c) {
  kmem_cache_node *n = get_node(s);
  if (!n || !n->nr_partial) return nullptr;
  page *pg, *tmp;
  list_for_each_entry_safe(pg, tmp, &n->partial, lru) {
    if (!pfmemalloc_match(pg, flags)) continue;
    void *freelist = pg->freelist;
    u32 objects = slab_objects(pg->counters);
    pg->freelist = nullptr;
    // The CPU takes the whole freelist, so the in-use count becomes the full object count even if
    // only part was allocated. The caller loads c->freelist; c->page is set here.
    pg->counters = slab_counters(objects, objects, true);
    remove_partial(n, pg);
    WARN_ON(!freelist);
    c->page = pg;
    return freelist;
  }
  return nullptr;
}

void init_kmem_cache_node(kmem_cache_node *n) {
  n->nr_partial = 0;
  INIT_LIST_HEAD(&n->partial);
}

// Before "kmem_cache_node" exists, its own node record comes straight out
// of its first slab, which then sits on its partial list.
void __init early_kmem_cache_node_alloc() {
  page *pg = allocate_slab(kmem_cache_node_cache, gfp_nowait);
  if (!pg) panic("SLUB: Unable to allocate memory from node 0");
  kmem_cache_node *n = (kmem_cache_node *)pg->freelist;
  pg->freelist = get_freepointer(kmem_cache_node_cache, n);
  // One object, the node record itself, is in use. The slab must not stay frozen, or __slab_free
  // would leave its list handling to a CPU that does not own it.
  pg->counters = slab_counters(1, slab_objects(pg->counters), false);
  kmem_cache_node_cache->node[0] = n;
  init_kmem_cache_node(n);
  add_partial(n, pg, true);
}

bool init_kmem_cache_nodes(kmem_cache *s) {
  // Holds only for the first boot cache, the one for node records. slub_setup then advances the
  // state, and later caches take their node record from that cache.
  if (slab_state == SLAB_DOWN) {
    early_kmem_cache_node_alloc();
    return true;
  }
  kmem_cache_node *n = (kmem_cache_node *)kmem_cache_alloc(kmem_cache_node_cache, gfp_kernel);
  if (!n) {
    s->node[0] = nullptr;
    return false;
  }
  init_kmem_cache_node(n);
  s->node[0] = n;
  return true;
}

void free_kmem_cache_nodes(kmem_cache *s) {
  if (s->node[0]) kmem_cache_free(kmem_cache_node_cache, s->node[0]);
  s->node[0] = nullptr;
}

// Replaces a static boot record by an allocated copy. The copy shares the CPU area and the node
// record through its pointers, and the partial list's head lies in the node record, so the list
// survives the copying.
__init kmem_cache *bootstrap(kmem_cache *static_cache) {
  kmem_cache *s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cache, gfp_nowait);
  memcpy(s, static_cache, (size_t)kmem_cache_cache->object_size);
  // Puts the CPU slab on the partial list, where the loop below finds it and points its page at
  // the new record. Without the flush that page would keep naming the static record.
  flush_all(s);
  kmem_cache_node *n = get_node(s);
  page *pg;
  list_for_each_entry(pg, &n->partial, lru) pg->slab_cache = s;
  list_add(&s->list_link, &slab_caches);
  return s;
}

int __init parse_slub_int(char *value, int *out) {
  int v;
  // On a missing or malformed value the setting keeps its former value and 0 is returned.
  if (!value || kstrtoint(value, 0, &v)) return 0;
  *out = v;
  return 1;
}

}  // namespace

// A negative order has the order computed again; any other is used as given. Existing slabs keep
// their block, as each records its own object count.
bool slab_layout_with_order(kmem_cache *s, int order) { return calculate_sizes(s, order); }
void slab_flush_cpu(kmem_cache *s) { flush_all(s); }

// ---------------------------------------------------------------------------
// Slow paths (interrupts masked).

void *__slab_alloc(kmem_cache *s, gfp_t flags, slab_cpu *c) {
  page *pg = c->page;
  void *freelist;
  if (pg) {
    if (unlikely(!pfmemalloc_match(pg, flags))) {
      // The CPU slab comes from the reserves and this request may not use them: the slab is given
      // back with its free objects and another is looked for.
      flush_slab(s, c);
    } else {
      freelist = c->freelist;
      if (!freelist) freelist = get_freelist(pg);
      if (freelist) goto load_freelist;
      // get_freelist found nothing and has already unfrozen the slab, so the CPU merely forgets
      // it.
      c->page = nullptr;
    }
  }
  freelist = get_partial(s, flags, c);
  if (!freelist) {
    pg = allocate_slab(s, flags);
    if (!pg) return nullptr;
    // allocate_slab may have enabled interrupts, and a handler may have installed a CPU slab
    // meanwhile. Overwriting it without a flush would lose its free objects.
    if (c->page) flush_slab(s, c);
    freelist = pg->freelist;
    pg->freelist = nullptr;
    c->page = pg;
  }
load_freelist:
  // The first object goes to the caller and the rest of the chain becomes the CPU freelist.
  c->freelist = get_freepointer(s, freelist);
  c->tid++;
  return freelist;
}

// Returns a chain of cnt objects, linked from head to tail, to a slab with one update. A single
// free passes the same object as head and tail.
void __slab_free(kmem_cache *s, page *pg, void *head, void *tail, int cnt) {
  irq_save_guard g;
  void *prior = pg->freelist;
  u32 counters = pg->counters;
  set_freepointer(s, tail, prior);
  u32 inuse = slab_inuse(counters) - (u32)cnt;
  bool frozen = slab_frozen(counters);
  pg->freelist = head;
  pg->counters = slab_counters(inuse, slab_objects(counters), frozen);
  // The owning CPU keeps a frozen slab off the lists and collects these objects later through
  // get_freelist or deactivate_slab.
  if (frozen) return;
  kmem_cache_node *n = get_node(s);
  if (!inuse && n->nr_partial >= s->min_partial) {
    // An earlier freelist means that the slab was on the partial list. Without one it was full and
    // on no list, as happens when a slab of a single object gets that object back.
    if (prior) remove_partial(n, pg);
    discard_slab(s, pg);
    return;
  }
  if (!prior) add_partial(n, pg, true);
}

void *slab_alloc_finish(kmem_cache *s, void *object, gfp_t flags) {
  // A tag left in place would send the next free of an untouched object through the freelist
  // search. The memset alone may miss it: a 4-byte object with stride 8 and 4-byte words has its
  // tag at offset 4, behind object_size.
  if (s->free_tag_offset >= 0) *free_tag_slot(s, object) = 0;
  if (flags & gfp_zero) memset(object, 0, (size_t)s->object_size);
  return object;
}

// The CPU freelist is empty, or an interrupt changed it under the fast
// path: the fast path once more, then a slab from the node or the pages.
void *slab_alloc_slow(kmem_cache *s, gfp_t flags) {
  void *object;
  {
    irq_save_guard g;
    slab_cpu *c = s->cpu_area;
    object = c->freelist;
    if (object) {
      c->freelist = get_freepointer(s, object);
      c->tid++;
    } else {
      object = __slab_alloc(s, flags, c);
    }
  }
  return object ? slab_alloc_finish(s, object, flags) : nullptr;
}

void slab_free_suspect(kmem_cache *s, page *pg, void *x) {
  // The repeated checks tell a real double free from an object that merely holds the tag value.
  // The second kind gets its tag and is freed normally.
  if (!slab_free_checks(s, pg, x)) return;
  slab_free_slow(s, pg, x);
}

void slab_free_slow(kmem_cache *s, page *pg, void *x) {
  {
    irq_save_guard g;
    slab_cpu *c = s->cpu_area;
    if (pg == c->page) {
      set_freepointer(s, x, c->freelist);
      c->freelist = x;
      c->tid++;
      return;
    }
  }
  // Interrupts were on for a moment, so the slab may have become the CPU slab by now. __slab_free
  // then sees the frozen bit and adds the object to the slab's own freelist, which is still
  // correct.
  __slab_free(s, pg, x, x, 1);
}

bool slab_object_on_freelists(kmem_cache *s, page *pg, const void *x) {
  irq_save_guard g;
  // Bounds both walks, so a damaged chain that loops cannot hang the search. Two walks are needed
  // because the free objects of the CPU slab can be split between the CPU freelist and the slab's
  // own.
  unsigned limit = slab_objects(pg->counters);
  if (pg == s->cpu_area->page) {
    unsigned n = 0;
    for (void *p = s->cpu_area->freelist; p && n <= limit; p = get_freepointer(s, p), n++)
      if (p == x) return true;
  }
  unsigned n = 0;
  for (void *p = pg->freelist; p && n <= limit; p = get_freepointer(s, p), n++)
    if (p == x) return true;
  return false;
}

void slab_bad_free(kmem_cache *s, const void *x, const char *what) {
  printk(KERN_ERR "BUG %s: %s %p\n", s ? s->name : "kmalloc", what, x);
}

// ---------------------------------------------------------------------------
// Cache opening and closing.

int calculate_alignment(unsigned long flags, int align, int size) {
  // Cache-line alignment is halved while the object fits in half of it: 12 bytes get 16, 6 bytes
  // get 8 and 100 bytes get the full 32. The larger of this and the requested alignment wins, and
  // 8 is the minimum.
  if (flags & SLAB_HWCACHE_ALIGN) {
    int ralign = CACHE_LINE_SIZE;
    while (size <= ralign / 2) ralign /= 2;
    align = max(align, ralign);
  }
  if (align < 8) align = 8;
  return ALIGN(align, (int)sizeof(void *));
}

int __kmem_cache_open(kmem_cache *s, unsigned long flags) {
  s->flags = (u32)flags;
  s->reserved = 0;
  if (calculate_sizes(s, -1)) {
    // About half the binary logarithm of the stride, held between 5 and 10. A stride of 128 gives
    // 3, raised to 5; a stride of 8192 gives 6.
    int min_partial = (fls((unsigned)s->size) - 1) / 2;
    s->min_partial = (u32)clamp(min_partial, 5, 10);
    s->cpu_partial = 0;
    if (init_kmem_cache_nodes(s)) {
      s->cpu_area = (slab_cpu *)__alloc_percpu(sizeof(slab_cpu), 2 * sizeof(void *));
      if (s->cpu_area) {
        s->cpu_area->tid = 0;
        return 0;
      }
      free_kmem_cache_nodes(s);
    }
  }
  if (flags & SLAB_PANIC)
    panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n", s->name,
          (unsigned long)s->size, (unsigned)s->size, layout_order(s->layout), (unsigned)s->free_offset, flags);
  return -EINVAL;
}

int __kmem_cache_shutdown(kmem_cache *s) {
  flush_all(s);
  kmem_cache_node *n = get_node(s);
  page *pg, *tmp;
  {
    irq_save_guard g;
    list_for_each_entry_safe(pg, tmp, &n->partial, lru) {
      if (slab_inuse(pg->counters)) continue;
      remove_partial(n, pg);
      discard_slab(s, pg);
    }
    // A partial slab with live objects remains. The cache keeps its CPU area and node record and
    // the caller learns of the failure through the 1.
    if (n->nr_partial) return 1;
  }
  free_percpu(s->cpu_area);
  s->cpu_area = nullptr;
  free_kmem_cache_nodes(s);
  return 0;
}

int __kmem_cache_shrink(kmem_cache *s) {
  constexpr int SHRINK_PROMOTE_MAX = 32;
  flush_all(s);
  kmem_cache_node *n = get_node(s);
  LIST_HEAD(discard);
  list_head promote[SHRINK_PROMOTE_MAX];
  for (list_head &l : promote) INIT_LIST_HEAD(&l);
  {
    irq_save_guard g;
    page *pg, *tmp;
    list_for_each_entry_safe(pg, tmp, &n->partial, lru) {
      int free = (int)slab_objects(pg->counters) - (int)slab_inuse(pg->counters);
      BUG_ON(free <= 0);
      // Empty slabs move to a private list and are discarded after interrupts are back on. Slabs
      // with up to 32 free objects are sorted by that number: one with 3 free goes to promote[2].
      // Others keep their place and end up behind the sorted ones.
      if (free == (int)slab_objects(pg->counters)) {
        list_move(&pg->lru, &discard);
        n->nr_partial--;
      } else if (free <= SHRINK_PROMOTE_MAX) {
        list_move(&pg->lru, promote + free - 1);
      }
    }
    // Fewest free objects first: those slabs fill up soonest.
    for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--) list_splice(promote + i, &n->partial);
  }
  page *pg, *tmp;
  list_for_each_entry_safe(pg, tmp, &discard, lru) discard_slab(s, pg);
  return 0;
}

kmem_cache *__init create_boot_cache_record(const char *name, int size, unsigned long flags) {
  kmem_cache *s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cache, gfp_nowait);
  if (!s) panic("Out of memory when creating slab %s\n", name);
  s->name = name;
  s->size = s->object_size = size;
  s->align = calculate_alignment(flags, ARCH_KMALLOC_MINALIGN, size);
  int err = __kmem_cache_open(s, flags);
  if (err) panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, (size_t)size, err);
  return s;
}

namespace {

void __init create_boot_cache(kmem_cache *s, const char *name, int size, unsigned long flags) {
  s->name = name;
  s->size = s->object_size = size;
  s->align = calculate_alignment(flags, ARCH_KMALLOC_MINALIGN, size);
  int err = __kmem_cache_open(s, flags);
  if (err) panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, (size_t)size, err);
  // A negative count makes slab_unmergeable refuse the cache, so no later cache is folded into it.
  s->refcount = -1;
}

}  // namespace

void __init slub_setup() {
  kmem_cache_node_cache = &boot_kmem_cache_node;
  kmem_cache_cache = &boot_kmem_cache;
  // Node records come first, since opening any cache needs one. The order continues with the cache
  // for cache records, and only then can bootstrap allocate replacements for both static records.
  create_boot_cache(kmem_cache_node_cache, "kmem_cache_node", sizeof(kmem_cache_node), SLAB_HWCACHE_ALIGN);
  slab_state = SLAB_PARTIAL;
  create_boot_cache(kmem_cache_cache, "kmem_cache", (int)sizeof(kmem_cache), SLAB_HWCACHE_ALIGN);
  kmem_cache_cache = bootstrap(&boot_kmem_cache);
  kmem_cache_node_cache = bootstrap(&boot_kmem_cache_node);
  create_kmalloc_caches();
  printk(KERN_INFO "SLUB: HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%d, Nodes=%d\n", CACHE_LINE_SIZE,
         slub_min_order, slub_max_order, slub_min_objects, 1, 1);
}

// Nothing is left for the late stage: no CPU can come and go.
void __init slab_late_setup_stub() {}

// ---------------------------------------------------------------------------
// The object interface.

// kmem_cache_alloc and kmem_cache_zalloc are the assembly fast path
// (arch/mips/mm/slab-fast.S), which ends in slab_alloc_slow or memset.

// The cases of kmem_cache_free the assembly version does not finish.
void kmem_cache_free_slow(kmem_cache *s, void *x) {
  if (unlikely(!x)) return;
  page *pg = virt_to_head_page(x);
  if (unlikely(!PageSlab(pg) || pg->slab_cache != s)) {
    slab_bad_free(s, x, "free of an object of another cache");
    return;
  }
  slab_free(s, pg, x);
}

void kfree_slow(const void *x) {
  if (unlikely(ZERO_OR_NULL_PTR(x))) return;
  page *pg = virt_to_head_page(x);
  if (unlikely(!PageSlab(pg))) {
    if (!PageCompound(pg)) {
      // A page with no references left was freed already.
      if (pg->_count <= 0) {
        slab_bad_free(nullptr, x, "double free of block");
        return;
      }
      BUG();
    }
    if (x != page_address(pg)) {
      slab_bad_free(nullptr, x, "free of a pointer that is no block");
      return;
    }
    __free_pages(pg, compound_order(pg));
    return;
  }
  slab_free(pg->slab_cache, pg, const_cast<void *>(x));
}

size_t ksize(const void *x) {
  if (unlikely(ZERO_OR_NULL_PTR(x))) return 0;
  page *pg = virt_to_head_page(x);
  if (unlikely(!PageSlab(pg))) {
    if (WARN_ON(!PageCompound(pg))) return PAGE_SIZE;
    return PAGE_SIZE << compound_order(pg);
  }
  kmem_cache *s = pg->slab_cache;
  // An RCU cache reports only the bytes before its free pointer; the others report the full
  // stride, padding included.
  return (s->flags & SLAB_DESTROY_BY_RCU) ? (size_t)s->used_size : (size_t)s->size;
}

unsigned kmem_cache_size(kmem_cache *s) { return (unsigned)s->object_size; }

int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t count, void **objs) {
  unsigned long irqflags;
  local_irq_save(irqflags);
  slab_cpu *c = s->cpu_area;
  size_t i;
  for (i = 0; i < count; i++) {
    void *object = c->freelist;
    if (unlikely(!object)) {
      // The loop has taken objects without touching tid, and __slab_alloc may let interrupts in,
      // so the change is published first.
      c->tid++;
      objs[i] = __slab_alloc(s, flags, c);
      if (unlikely(!objs[i])) {
        local_irq_restore(irqflags);
        // The call is all or nothing: the objects obtained so far are freed and 0 is returned.
        for (size_t j = 0; j < i; j++) kmem_cache_free(s, objs[j]);
        return 0;
      }
      continue;
    }
    c->freelist = get_freepointer(s, object);
    objs[i] = object;
  }
  c->tid++;
  local_irq_restore(irqflags);
  for (i = 0; i < count; i++) {
    if (s->free_tag_offset >= 0) *free_tag_slot(s, objs[i]) = 0;
    if (flags & gfp_zero) memset(objs[i], 0, (size_t)s->object_size);
  }
  return (int)count;
}

namespace {

// The checks of slab_free for one object of a detached chain: the object
// must not already be on the slab's lists or in the chain being built.
bool bulk_object_ok(kmem_cache *s, page *pg, void *x, void *chain) {
  unsigned long off = (unsigned long)((char *)x - (char *)page_address(pg));
  if (off % (unsigned)s->size || off >= slab_objects(pg->counters) * (unsigned)s->size) {
    slab_bad_free(s, x, "free of a pointer that is no object");
    return false;
  }
  if (s->free_tag_offset < 0) return true;
  unsigned long *tag = free_tag_slot(s, x), want = (unsigned long)(uintptr_t)x ^ SLAB_FREE_TAG;
  if (*tag == want) {
    bool seen = slab_object_on_freelists(s, pg, x);
    // An object repeated within the same array is not on any slab list yet, so the chain under
    // construction is searched too. Its first occurrence has set the tag that leads here.
    for (void *p = chain; p && !seen; p = get_freepointer(s, p)) seen = p == x;
    if (seen) {
      slab_bad_free(s, x, "double free of object");
      return false;
    }
  }
  *tag = want;
  return true;
}

}  // namespace

void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p) {
  if (WARN_ON(!size)) return;
  do {
    // The last entry starts a chain of the entries of its slab before it;
    // the scan gives up at the third entry of another slab, and the next
    // round starts after the first one it skipped.
    while (size && !p[size - 1]) size--;
    if (!size) return;
    void *object = p[--size];
    p[size] = nullptr;
    page *pg = virt_to_head_page(object);
    // With no cache given, each round uses the cache its slab belongs to, so the array may mix
    // objects of several caches.
    kmem_cache *cache = s ? s : pg->slab_cache;
    if (!PageSlab(pg) || pg->slab_cache != cache) {
      slab_bad_free(cache, object, "free of an object of another cache");
      continue;
    }
    if (!bulk_object_ok(cache, pg, object, nullptr)) continue;
    set_freepointer(cache, object, nullptr);
    void *head = object, *tail = object;
    int cnt = 1, lookahead = 3;
    size_t first_skipped = 0;
    bool skipped = false;
    while (size) {
      object = p[--size];
      if (!object) continue;
      if (virt_to_head_page(object) == pg) {
        p[size] = nullptr;
        if (!bulk_object_ok(cache, pg, object, head)) continue;
        set_freepointer(cache, object, head);
        head = object;
        cnt++;
        continue;
      }
      if (!skipped) {
        skipped = true;
        // Entries taken are cleared, so a later round can pass over the same range. For a1 b1 a2
        // b2 a3 from slabs A and B, the first round chains the three a entries, remembers 4 at b2
        // and resumes there; the second finds b2 and b1.
        first_skipped = size + 1;
      }
      if (!--lookahead) break;
    }
    if (skipped) size = first_skipped;
    irq_save_guard g;
    slab_cpu *c = cache->cpu_area;
    if (pg == c->page) {
      // The whole chain is spliced in with one update. No count is needed here, as objects on the
      // CPU freelist still count as in use.
      set_freepointer(cache, tail, c->freelist);
      c->freelist = head;
      c->tid++;
    } else {
      __slab_free(cache, pg, head, tail, cnt);
    }
  } while (size);
}

int kmem_cache_shrink(kmem_cache *s) { return __kmem_cache_shrink(s); }

// ---------------------------------------------------------------------------
// Boot options.

int __init slub_min_order_option(char *value) {
  int r = parse_slub_int(value, &slub_min_order);
  if (slub_min_order > MAX_ORDER - 1) slub_min_order = MAX_ORDER - 1;
  return r;
}

int __init slub_max_order_option(char *value) {
  int r = parse_slub_int(value, &slub_max_order);
  if (slub_max_order > MAX_ORDER - 1) slub_max_order = MAX_ORDER - 1;
  // Lowers the minimum to the new maximum, so that the order search does not begin above its own
  // limit.
  if (slub_min_order > slub_max_order) slub_min_order = slub_max_order;
  return r;
}

// Zero selects the built-in target of 8 objects in calculate_order.
int __init slub_min_objects_option(char *value) { return parse_slub_int(value, &slub_min_objects); }
