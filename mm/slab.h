// Private to the slab allocator: the cache, per-CPU and node records, and
// the lock-free fast paths shared by the named caches and kmalloc.
//
// Locking: a cache's per-CPU record (freelist, tid) is compared and
// replaced with interrupts masked, so an interrupt handler that used the
// cache in between makes the fast path start over. The node's partial list
// and every slab's (freelist, counters) change with interrupts masked.
#pragma once
#include <veska/compiler.h>
#include <veska/irqflags.h>
#include <veska/kobject.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/slab.h>
#include <veska/string.h>

struct slab_cpu {
  void *freelist;     // first free object of the CPU slab
  unsigned long tid;  // grows on every change of freelist
  struct page *page;  // the CPU slab, frozen
  struct page *partial;  // frozen partial slabs: never used
} __aligned(8);
static_assert(sizeof(slab_cpu) == 4 * sizeof(void *));

struct kmem_cache_node {
  u32 nr_partial;
  list_head partial;  // slabs with some objects free, through page->lru
};

struct kmem_cache {
  slab_cpu *cpu_area;
  u32 flags;
  u32 min_partial;
  int size;         // object stride in the slab
  int object_size;  // what the creator asked for
  int free_offset;  // of the free pointer inside a free object
  int cpu_partial;
  u32 layout;  // order << 16 | objects
  u32 max_layout;
  u32 min_layout;
  gfp_t page_flags;
  int refcount;  // -1: a boot cache, never merged
  void (*ctor)(void *);
  int used_size;
  int align;
  int reserved;
  const char *name;
  list_head list_link;
  kmem_cache_node *node[1];
  // Where a freed object carries its freed tag (see slab_free), or -1
  // when the object has no word to spare for it.
  int free_tag_offset;
  kobject kobj;  // its /sys/kernel/slab directory
};

enum slab_states : int { SLAB_DOWN, SLAB_PARTIAL, SLAB_PARTIAL_NODE, SLAB_UP, SLAB_FULL };
extern slab_states slab_state;
extern kmem_cache *kmem_cache_cache;       // "kmem_cache"
extern kmem_cache *kmem_cache_node_cache;  // "kmem_cache_node"
extern list_head slab_caches;
struct mutex;
extern mutex slab_mutex;
extern kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
// kmalloc_caches[size_index[(size - 1) / 8]] for the requests of 1 to 192
// bytes, in one table for the assembly fast path; set with them.
extern kmem_cache *kmalloc_small_caches[24];
extern int slub_min_order, slub_max_order, slub_min_objects;
extern int slab_nomerge;

constexpr int ARCH_KMALLOC_MINALIGN = 128;
constexpr int CACHE_LINE_SIZE = 32;
constexpr u32 SLAB_NEVER_MERGE = 0x00a90c00;
constexpr u32 SLAB_MERGE_SAME = 0x00024000;
constexpr u32 CACHE_CREATE_MASK = 0x008e6000;
constexpr unsigned long SLAB_FREE_TAG = 0xa5c3f00dul;

constexpr unsigned layout_order(u32 x) { return x >> 16; }
constexpr unsigned layout_objects(u32 x) { return x & 0xffff; }

int calculate_alignment(unsigned long flags, int align, int size);
int __kmem_cache_open(kmem_cache *s, unsigned long flags);
int __kmem_cache_shutdown(kmem_cache *s);
int __kmem_cache_shrink(kmem_cache *s);
void create_kmalloc_caches();
kmem_cache *create_boot_cache_record(const char *name, int size, unsigned long flags);
int slab_alias_add(kmem_cache *s, const char *name);

// Names merged into a cache before the sysfs side exists to show them.
struct saved_alias {
  kmem_cache *s;
  const char *name;
  saved_alias *next;
};
extern saved_alias *alias_list;
bool slab_unmergeable(const kmem_cache *s);

// The sysfs side (/sys/kernel/slab).
int sysfs_slab_add(kmem_cache *s);
int sysfs_slab_alias(kmem_cache *s, const char *name);
void sysfs_slab_remove(kmem_cache *s);
// Lays the cache out again with the given page order; flushes its CPU slab.
bool slab_layout_with_order(kmem_cache *s, int order);
void slab_flush_cpu(kmem_cache *s);
void *__slab_alloc(kmem_cache *s, gfp_t flags, slab_cpu *c);
void __slab_free(kmem_cache *s, page *pg, void *head, void *tail, int cnt);
void slab_bad_free(kmem_cache *s, const void *x, const char *what);
bool slab_object_on_freelists(kmem_cache *s, page *pg, const void *x);

static __always_inline void *get_freepointer(const kmem_cache *s, void *object) {
  return *(void **)((char *)object + s->free_offset);
}
static __always_inline void set_freepointer(const kmem_cache *s, void *object, void *fp) {
  *(void **)((char *)object + s->free_offset) = fp;
}
static __always_inline unsigned long *free_tag_slot(const kmem_cache *s, const void *object) {
  return (unsigned long *)((char *)const_cast<void *>(object) + s->free_tag_offset);
}

// The allocation and free paths beyond the CPU freelist (slub.cpp). They
// finish the whole call, so the fast paths keep nothing live across them.
void *slab_alloc_slow(kmem_cache *s, gfp_t flags);
// The whole of __kmalloc and kfree. The assembly versions
// (arch/mips/mm/slab-fast.S) handle the common case, a small request and a
// free to the CPU slab, and leave everything else to these.
extern "C" void *__kmalloc_slow(size_t size, gfp_t flags);
extern "C" void kfree_slow(const void *x);
extern "C" void kmem_cache_free_slow(kmem_cache *s, void *x);
void *slab_alloc_finish(kmem_cache *s, void *object, gfp_t flags);
void slab_free_slow(kmem_cache *s, page *pg, void *x);

static __always_inline void *slab_alloc(kmem_cache *s, gfp_t flags) {
  slab_cpu *c = s->cpu_area;
  unsigned long tid = READ_ONCE(c->tid);
  barrier();
  void *object = READ_ONCE(c->freelist);
  if (unlikely(!object)) return slab_alloc_slow(s, flags);
  void *next = get_freepointer(s, object);
  unsigned long irqflags = arch_local_irq_save();
  if (unlikely(c->freelist != object || c->tid != tid)) {
    // An interrupt handler used the cache in between: start over.
    arch_local_irq_restore(irqflags);
    return slab_alloc_slow(s, flags);
  }
  c->freelist = next;
  c->tid = tid + 1;
  arch_local_irq_restore(irqflags);
  if (unlikely(flags & gfp_zero)) return slab_alloc_finish(s, object, flags);
  if (s->free_tag_offset >= 0) *free_tag_slot(s, object) = 0;
  return object;
}

// An object freed again, or a pointer that is no object of its slab, is
// reported and not freed: either would corrupt the free lists. A freed
// object carries a tag derived from its address; a tag match is only a
// suspicion (the object may hold that value), settled by a look at the
// slab's free lists. Both unusual cases finish the free out of line.
void slab_free_suspect(kmem_cache *s, page *pg, void *x);

static __always_inline bool slab_object_valid(const kmem_cache *s, const page *pg, const void *x) {
  unsigned long off = (unsigned long)((const char *)x - (const char *)page_address(pg));
  return !(off % (unsigned)s->size) && off < slab_objects(pg->counters) * (unsigned)s->size;
}

static __always_inline bool slab_free_tag_clean(const kmem_cache *s, void *x) {
  if (s->free_tag_offset < 0) return true;
  unsigned long *tag = free_tag_slot(s, x), want = (unsigned long)(uintptr_t)x ^ SLAB_FREE_TAG;
  if (unlikely(*tag == want)) return false;
  *tag = want;
  return true;
}

// slab_free_checks for callers that go on with the free themselves.
static __always_inline bool slab_free_checks(kmem_cache *s, page *pg, void *x) {
  if (unlikely(!slab_object_valid(s, pg, x))) {
    slab_bad_free(s, x, "free of a pointer that is no object");
    return false;
  }
  if (s->free_tag_offset >= 0) {
    unsigned long *tag = free_tag_slot(s, x);
    if (unlikely(*tag == ((unsigned long)(uintptr_t)x ^ SLAB_FREE_TAG)) && slab_object_on_freelists(s, pg, x)) {
      slab_bad_free(s, x, "double free of object");
      return false;
    }
    *tag = (unsigned long)(uintptr_t)x ^ SLAB_FREE_TAG;
  }
  return true;
}

static __always_inline void slab_free(kmem_cache *s, page *pg, void *x) {
  if (unlikely(!slab_object_valid(s, pg, x) || !slab_free_tag_clean(s, x))) return slab_free_suspect(s, pg, x);
  slab_cpu *c = s->cpu_area;
  unsigned long tid = READ_ONCE(c->tid);
  barrier();
  if (unlikely(pg != c->page)) return slab_free_slow(s, pg, x);
  void *old = READ_ONCE(c->freelist);
  set_freepointer(s, x, old);
  unsigned long irqflags = arch_local_irq_save();
  if (unlikely(c->freelist != old || c->tid != tid)) {
    arch_local_irq_restore(irqflags);
    return slab_free_slow(s, pg, x);
  }
  c->freelist = x;
  c->tid = tid + 1;
  arch_local_irq_restore(irqflags);
}
