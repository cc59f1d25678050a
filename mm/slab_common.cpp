// The list of slab caches, cache creation (folding compatible caches into
// one), destruction, and the general-purpose allocator: seven size classes
// "kmalloc-128" to "kmalloc-8192", whole pages above that.
//
// Locking: creation, destruction and the alias list are serialised by the
// slab mutex.
#include "slab.h"

#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mutex.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/string.h>

LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
kmem_cache *kmalloc_small_caches[24];
int slab_nomerge;

namespace {

// The class of each 8-byte step of sizes 1 to 192.
s8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2};

const char *const kmalloc_names[KMALLOC_SHIFT_HIGH + 1] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "kmalloc-128", "kmalloc-256", "kmalloc-512", "kmalloc-1024", "kmalloc-2048", "kmalloc-4096", "kmalloc-8192",
};

}  // namespace

saved_alias *alias_list;

bool slab_unmergeable(const kmem_cache *s) {
  return slab_nomerge || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

namespace {

kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, void (*ctor)(void *)) {
  if (slab_nomerge || (flags & SLAB_NEVER_MERGE) || ctor) return nullptr;
  int isize = ALIGN((int)size, (int)sizeof(void *));
  int ialign = calculate_alignment(flags, (int)align, isize);
  isize = ALIGN(isize, ialign);
  kmem_cache *s;
  // Oldest first: the list has the newest cache at its head.
  list_for_each_entry_reverse(s, &slab_caches, list_link) {
    // The size window [isize, isize + sizeof(void *)) first, in one
    // unsigned compare: it rules out nearly every cache, and the tests
    // are all of one conjunction, so their order changes no outcome.
    if ((unsigned)(s->size - isize) >= sizeof(void *)) continue;
    if (slab_unmergeable(s)) continue;
    if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME)) continue;
    if ((s->size & ~(ialign - 1)) != s->size) continue;
    return s;
  }
  return nullptr;
}

kmem_cache *kmem_cache_alias(size_t size, size_t align, unsigned long flags, const char *name,
                             void (*ctor)(void *)) {
  kmem_cache *s = find_mergeable(size, align, flags, ctor);
  if (!s) return nullptr;
  s->refcount++;
  s->object_size = max(s->object_size, (int)size);
  s->used_size = max(s->used_size, ALIGN((int)size, (int)sizeof(void *)));
  if (sysfs_slab_alias(s, name)) {
    s->refcount--;
    return nullptr;
  }
  return s;
}

kmem_cache *do_kmem_cache_create(const char *name, size_t size, int align, unsigned long flags,
                                 void (*ctor)(void *)) {
  kmem_cache *s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cache, gfp_kernel);
  if (!s) return (kmem_cache *)ERR_PTR(-ENOMEM);
  s->name = name;
  s->object_size = s->size = (int)size;
  s->align = align;
  s->ctor = ctor;
  int err = __kmem_cache_open(s, flags);
  if (err) {
    kmem_cache_free(kmem_cache_cache, s);
    return (kmem_cache *)ERR_PTR(err);
  }
  s->refcount = 1;
  list_add(&s->list_link, &slab_caches);
  if (slab_state == SLAB_FULL) {
    err = sysfs_slab_add(s);
    if (err) {
      list_del(&s->list_link);
      (void)__kmem_cache_shutdown(s);
      kmem_cache_free(kmem_cache_cache, s);
      return (kmem_cache *)ERR_PTR(err);
    }
  }
  return s;
}

inline kmem_cache *kmalloc_slab(size_t size) {
  unsigned index;
  if (size <= 192) {
    if (!size) return (kmem_cache *)ZERO_SIZE_PTR;
    index = (unsigned)size_index[(size - 1) / 8];
  } else {
    index = (unsigned)fls((unsigned)(size - 1));
  }
  return kmalloc_caches[index];
}

}  // namespace

int slab_alias_add(kmem_cache *s, const char *name) {
  saved_alias *al = (saved_alias *)__kmalloc(sizeof(saved_alias), gfp_kernel);
  if (!al) return -ENOMEM;
  al->s = s;
  al->name = name;
  al->next = alias_list;
  alias_list = al;
  return 0;
}

bool slab_ready() { return slab_state >= SLAB_UP; }

void __init create_kmalloc_caches() {
  for (int i = 0; i < 16; i++) size_index[i] = KMALLOC_SHIFT_LOW;
  for (int i = 16; i < 24; i++) size_index[i] = KMALLOC_SHIFT_LOW + 1;
  for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
    if (kmalloc_caches[i]) continue;
    kmem_cache *s = create_boot_cache_record(kmalloc_names[i], 1 << i, 0);
    list_add(&s->list_link, &slab_caches);
    s->refcount = 1;
    kmalloc_caches[i] = s;
  }
  for (unsigned i = 0; i < ARRAY_SIZE(kmalloc_small_caches); i++)
    kmalloc_small_caches[i] = kmalloc_caches[size_index[i]];
  slab_state = SLAB_UP;
}

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *)) {
  int err = 0;
  kmem_cache *s;
  flags &= CACHE_CREATE_MASK;
  mutex_lock(&slab_mutex);
  s = kmem_cache_alias(size, align, flags, name, ctor);
  if (!s) {
    const char *cache_name = kstrdup_const(name, gfp_kernel);
    if (!cache_name) {
      err = -ENOMEM;
    } else {
      s = do_kmem_cache_create(cache_name, size, calculate_alignment(flags, (int)align, (int)size), flags, ctor);
      if (IS_ERR(s)) {
        err = (int)PTR_ERR(s);
        kfree_const(cache_name);
      }
    }
  }
  mutex_unlock(&slab_mutex);
  if (err) {
    if (flags & SLAB_PANIC) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
    printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d", name, err);
    return nullptr;
  }
  return s;
}

void kmem_cache_destroy(kmem_cache *s) {
  if (unlikely(!s)) return;
  bool need_rcu_barrier;
  {
    mutex_guard g(&slab_mutex);
    s->refcount--;
    if (s->refcount > 0) return;
    need_rcu_barrier = s->flags & SLAB_DESTROY_BY_RCU;
    if (__kmem_cache_shutdown(s)) {
      printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
      return;
    }
    list_del(&s->list_link);
  }
  // Deferred slab frees of an RCU cache complete before the cache goes:
  // no reader can be inside a read section while its caller runs.
  if (need_rcu_barrier) rcu_barrier();
  // The record and its name go with the last reference on its sysfs
  // object; a cache destroyed before sysfs exists keeps its record.
  sysfs_slab_remove(s);
}

// ---------------------------------------------------------------------------
// General-purpose allocation.

void *kmalloc_order(size_t size, gfp_t flags, unsigned order) {
  page *pg = kmem_pages_alloc_order(flags | gfp_comp, order);
  return pg ? page_address(pg) : nullptr;
}

void *__kmalloc_slow(size_t size, gfp_t flags) {
  // get_order is bounded for every size: past the largest block it gives an
  // order the page allocator refuses at once.
  if (unlikely(size > KMALLOC_MAX_CACHE_SIZE)) return kmalloc_order(size, flags, get_order(size));
  kmem_cache *s = kmalloc_slab(size);
  if (unlikely(ZERO_OR_NULL_PTR(s))) return s;
  return slab_alloc(s, flags);
}

size_t kmalloc_block_size(size_t size) {
  if (unlikely(size > KMALLOC_MAX_CACHE_SIZE)) return PAGE_SIZE << get_order(size);
  kmem_cache *s = kmalloc_slab(size);
  if (unlikely(ZERO_OR_NULL_PTR(s))) return 0;
  return (s->flags & SLAB_DESTROY_BY_RCU) ? (size_t)s->used_size : (size_t)s->size;
}

// kmalloc and kzalloc are entries of the assembly __kmalloc.
void *kmalloc_with_caller(size_t size, gfp_t flags, unsigned long) { return __kmalloc(size, flags); }

void *__krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (unlikely(!new_size)) return ZERO_SIZE_PTR;
  size_t ks = p ? ksize(p) : 0;
  if (ks >= new_size) return const_cast<void *>(p);
  void *ret = __kmalloc(new_size, flags);
  if (ret && p) memcpy(ret, p, ks);
  return ret;
}

void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (unlikely(!new_size)) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  void *ret = __krealloc(p, new_size, flags);
  if (ret && p != ret) kfree(p);
  return ret;
}

void kzfree(const void *p) {
  if (unlikely(ZERO_OR_NULL_PTR(p))) return;
  size_t ks = ksize(p);
  memzero_explicit(const_cast<void *>(p), ks);
  kfree(p);
}

int __init slab_nomerge_option(char *) {
  slab_nomerge = 1;
  return 1;
}
