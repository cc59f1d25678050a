// Slab caches and kmalloc on the running kernel: size classes, merging,
// layouts and alignment, constructors, the bulk calls, shrinking and
// destruction, resizing, and frees that would corrupt a freelist.
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/kobject.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <mips/mipsregs.h>

#include "../../mm/slab.h"
#include "bench_window.h"

// A destroyed cache's record goes with its /sys/kernel/slab object; a
// reference held across the destruction keeps it readable for the checks.
static void slab_record_pin(kmem_cache *s) { kobject_get(&s->kobj); }
static void slab_record_unpin(kmem_cache *s) { kobject_put(&s->kobj); }

namespace {

kmem_cache *cache_of(const void *p) {
  page *pg = virt_to_head_page(p);
  return PageSlab(pg) ? pg->slab_cache : nullptr;
}

int ctor_calls;
void counting_ctor(void *obj) {
  ctor_calls++;
  *(u32 *)obj = 0x5eed5eed;
}

unsigned partial_count(kmem_cache *s) { return s->node[0]->nr_partial; }

}  // namespace

SELFTEST(slab, kmalloc_size_classes) {
  static const struct {
    size_t size;
    int index;
  } cases[] = {{1, 7},     {128, 7},   {129, 8},    {192, 8},    {193, 8},    {256, 8},   {257, 9},
               {512, 9},   {513, 10},  {1024, 10},  {1025, 11},  {2048, 11},  {2049, 12}, {4096, 12},
               {4097, 13}, {8192, 13}};
  for (const auto &c : cases) {
    void *p = __kmalloc(c.size, gfp_kernel);
    ASSERT_TRUE(p);
    EXPECT_TRUE(cache_of(p) == kmalloc_caches[c.index]);
    EXPECT_EQ((uintptr_t)p % 128, 0u);
    EXPECT_EQ(kmalloc_block_size(c.size), ksize(p));
    kfree(p);
  }
  EXPECT_STREQ(kmalloc_caches[7]->name, "kmalloc-128");
  EXPECT_STREQ(kmalloc_caches[13]->name, "kmalloc-8192");
  // Above the classes: whole pages of a compound block.
  void *big = __kmalloc(8193, gfp_kernel);
  ASSERT_TRUE(big);
  EXPECT_TRUE(cache_of(big) == nullptr);
  EXPECT_EQ(compound_order(virt_to_page(big)), 2u);  // the smallest block that holds it
  EXPECT_EQ(ksize(big), 16384u);
  EXPECT_EQ(kmalloc_block_size(8193), 16384u);
  kfree(big);

  EXPECT_TRUE(__kmalloc(0, gfp_kernel) == ZERO_SIZE_PTR);
  kfree(ZERO_SIZE_PTR);
  kfree(nullptr);
  EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
  EXPECT_EQ(kmalloc_block_size(0), 0u);
}

SELFTEST(slab, class_layouts) {
  static const struct {
    int index;
    unsigned order, objects;
  } cases[] = {{7, 0, 32}, {8, 0, 16}, {9, 0, 8}, {10, 1, 8}, {11, 2, 8}, {12, 3, 8}, {13, 3, 4}};
  for (const auto &c : cases) {
    kmem_cache *s = kmalloc_caches[c.index];
    EXPECT_EQ(layout_order(s->layout), c.order);
    EXPECT_EQ(layout_objects(s->layout), c.objects);
    EXPECT_EQ(s->align, 128);
  }
  kmem_cache *odd = kmem_cache_create("selftest-12000", 12000, 0, 0, nullptr);
  ASSERT_TRUE(odd);
  EXPECT_EQ(layout_order(odd->layout), 2u);
  EXPECT_EQ(layout_objects(odd->layout), 1u);
  kmem_cache_destroy(odd);
}

SELFTEST(slab, merging_rules) {
  // "slab_nomerge" on the command line turns merging off altogether.
  const bool merging = !slab_nomerge;
  int refs = kmalloc_caches[7]->refcount;
  kmem_cache *same = kmem_cache_create("selftest-128", 128, 0, 0, nullptr);
  ASSERT_TRUE(same);
  EXPECT_EQ(same == kmalloc_caches[7], merging);
  EXPECT_EQ(kmalloc_caches[7]->refcount, refs + (merging ? 1 : 0));
  kmem_cache *other = kmem_cache_create("selftest-100", 100, 0, 0, nullptr);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other != kmalloc_caches[7]);
  EXPECT_EQ(other->size, 104);
  EXPECT_EQ(other->align, 8);
  kmem_cache *with_ctor = kmem_cache_create("selftest-ctor", 128, 0, 0, counting_ctor);
  kmem_cache *rcu = kmem_cache_create("selftest-rcu", 128, 0, SLAB_DESTROY_BY_RCU, nullptr);
  ASSERT_TRUE(with_ctor && rcu);
  EXPECT_TRUE(with_ctor != kmalloc_caches[7]);
  EXPECT_TRUE(rcu != kmalloc_caches[7]);
  // A second cache of the same shape merges into the first mergeable one.
  kmem_cache *twin = kmem_cache_create("selftest-100b", 100, 0, 0, nullptr);
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin == other, merging);
  // Destroying after one creation and one merge frees only at the second.
  kmem_cache_destroy(twin);
  if (merging) EXPECT_EQ(other->refcount, 1);
  slab_record_pin(other);
  kmem_cache_destroy(other);
  EXPECT_EQ(other->refcount, 0);
  slab_record_unpin(other);
  kmem_cache_destroy(same);
  EXPECT_EQ(kmalloc_caches[7]->refcount, refs);
  kmem_cache_destroy(with_ctor);
  kmem_cache_destroy(rcu);
}

SELFTEST(slab, alignment_rules) {
  static const struct {
    size_t size, align;
    unsigned long flags;
    int want;
  } cases[] = {
      {20, 0, SLAB_HWCACHE_ALIGN, 32}, {10, 0, SLAB_HWCACHE_ALIGN, 16}, {5, 0, SLAB_HWCACHE_ALIGN, 8},
      {20, 64, SLAB_HWCACHE_ALIGN, 64}, {20, 0, 0, 8},                  {20, 6, 0, 8},
      {100, 256, 0, 256},
  };
  for (const auto &c : cases) {
    kmem_cache *s = kmem_cache_create("selftest-align", c.size, c.align, c.flags | SLAB_NOLEAKTRACE, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->align, c.want);
    void *a = kmem_cache_alloc(s, gfp_kernel), *b = kmem_cache_alloc(s, gfp_kernel);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((uintptr_t)a % (unsigned)c.want, 0u);
    EXPECT_EQ((uintptr_t)b % (unsigned)c.want, 0u);
    kmem_cache_free(s, a);
    kmem_cache_free(s, b);
    kmem_cache_destroy(s);
  }
}

SELFTEST(slab, constructor_runs_once_per_object) {
  ctor_calls = 0;
  kmem_cache *s = kmem_cache_create("selftest-ctor2", 64, 0, 0, counting_ctor);
  ASSERT_TRUE(s);
  EXPECT_EQ(ctor_calls, 0);
  u32 *o = (u32 *)kmem_cache_alloc(s, gfp_kernel);
  ASSERT_TRUE(o);
  unsigned objects = layout_objects(s->layout);
  EXPECT_EQ(ctor_calls, (int)objects);
  EXPECT_EQ(*o, 0x5eed5eedu);
  // The object keeps its constructed state across a free.
  o[1] = 77;
  kmem_cache_free(s, o);
  u32 *again = (u32 *)kmem_cache_alloc(s, gfp_kernel);
  EXPECT_TRUE(again == o);
  EXPECT_EQ(o[1], 77u);
  EXPECT_EQ(ctor_calls, (int)objects);
  kmem_cache_free(s, again);
  kmem_cache_destroy(s);
}

// A new slab's free chain, with the free pointer at the object's start
// (no constructor), after the object (destroyed by RCU, or constructed):
// the first slab hands out every object once, in address order at the
// stride, each constructed once where the cache has a constructor; the
// next allocation starts a slab of its own.
SELFTEST(slab, new_slab_chain_in_address_order) {
  static const struct {
    size_t size;
    unsigned long flags;
    bool ctor;
  } cases[] = {{24, 0, false}, {200, 0, false}, {24, SLAB_DESTROY_BY_RCU, false}, {40, 0, true}};
  for (const auto &c : cases) {
    ctor_calls = 0;
    kmem_cache *s =
        kmem_cache_create("selftest-chain", c.size, 0, c.flags | SLAB_NOLEAKTRACE, c.ctor ? counting_ctor : nullptr);
    ASSERT_TRUE(s);
    const unsigned objects = layout_objects(s->layout);
    char **got = (char **)kmalloc((objects + 1) * sizeof(char *), gfp_kernel);
    ASSERT_TRUE(got && objects > 1);
    bool in_order = true;
    for (unsigned i = 0; i <= objects; i++) {
      got[i] = (char *)kmem_cache_alloc(s, gfp_kernel);
      if (!got[i]) in_order = false;
      else if (i && i < objects) in_order &= got[i] == got[0] + i * (unsigned)s->size;
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ((uintptr_t)got[0] & ~PAGE_MASK, 0u);
    EXPECT_TRUE(got[objects] && virt_to_head_page(got[objects]) != virt_to_head_page(got[0]));
    EXPECT_EQ(ctor_calls, c.ctor ? (int)(2 * objects) : 0);
    for (unsigned i = 0; i <= objects; i++)
      if (got[i]) kmem_cache_free(s, got[i]);
    kfree(got);
    kmem_cache_destroy(s);
  }
}

SELFTEST(slab, zeroing_and_resizing) {
  char *p = (char *)__kmalloc(100, gfp_kernel);
  ASSERT_TRUE(p);
  memset(p, 0x5a, 100);
  EXPECT_TRUE(krealloc(p, 120, gfp_kernel) == p);  // usable size 128
  char *q = (char *)krealloc(p, 300, gfp_kernel);
  ASSERT_TRUE(q && q != p);
  EXPECT_EQ(q[99], 0x5a);
  EXPECT_TRUE(krealloc(q, 0, gfp_kernel) == ZERO_SIZE_PTR);
  char *n = (char *)krealloc(nullptr, 50, gfp_kernel);
  ASSERT_TRUE(n);
  EXPECT_EQ(ksize(n), 128u);
  char *keep = (char *)__krealloc(n, 500, gfp_kernel);
  ASSERT_TRUE(keep && keep != n);
  kfree(n);  // __krealloc leaves the old block
  kfree(keep);
  char *z = (char *)kzalloc(200, gfp_kernel);
  ASSERT_TRUE(z);
  bool zero = true;
  for (int i = 0; i < 200; i++) zero &= z[i] == 0;
  EXPECT_TRUE(zero);
  memset(z, 0x77, 200);
  kzfree(z);
  // A zeroed block of a power-of-two class, used and freed first so that
  // the same object comes back dirty: cleared over its whole size.
  char *w = (char *)kmalloc(3000, gfp_kernel);
  ASSERT_TRUE(w);
  memset(w, 0x77, 4096);
  kfree(w);
  char *wz = (char *)kzalloc(3000, gfp_kernel);
  ASSERT_TRUE(wz);
  EXPECT_TRUE(wz == w);
  EXPECT_TRUE(memchr_inv(wz, 0, 4096) == nullptr);
  kfree(wz);
  kzfree(nullptr);
  kzfree(ZERO_SIZE_PTR);
}

// Sizes no block or range can hold fail at once on every path to the
// general allocator and leave a block being resized intact.
// Past 2 GiB a doubling search for the order would wrap and never end.
SELFTEST(slab, sizes_past_the_page_allocator_fail_at_once) {
  static const struct {
    size_t size;
    bool past_ram;  // vmalloc's range and page count refuse it too
  } cases[] = {
      {(PAGE_SIZE << (MAX_ORDER - 1)) + 1, false},  // one byte past the largest block
      {0x7fffffffu, true}, {0x80000000u, true}, {0x80000040u, true},  // around 2 GiB, as a 2^28-entry map asks
      {0xfffff000u, true}, {0xfffff001u, true},  // 4 GiB less a page, and one byte more
      {(size_t)-1, true},                        // the largest size: 4 GiB less a byte
  };
  char *keep = (char *)__kmalloc(100, gfp_kernel);
  ASSERT_TRUE(keep);
  memset(keep, 0x3c, 100);
  const gfp_t quiet = gfp_kernel | gfp_nowarn;
  for (const auto &c : cases) {
    EXPECT_TRUE(__kmalloc(c.size, quiet) == nullptr);
    EXPECT_TRUE(kzalloc(c.size, quiet) == nullptr);
    EXPECT_TRUE(kmalloc_with_caller(c.size, quiet, 0) == nullptr);
    EXPECT_TRUE(krealloc(keep, c.size, quiet) == nullptr);
    EXPECT_TRUE(__krealloc(keep, c.size, quiet) == nullptr);
    EXPECT_TRUE(alloc_pages_exact(c.size, quiet) == nullptr);
    if (!c.past_ram) continue;
    EXPECT_TRUE(__vmalloc(c.size, quiet | gfp_highmem, vm_kernel_prot()) == nullptr);
    EXPECT_TRUE(__get_vm_area(c.size, VM_IOREMAP, VMALLOC_START, VMALLOC_END) == nullptr);
  }
  EXPECT_EQ(keep[99], 0x3c);
  kfree(keep);
}

// A named cache's zeroing allocation clears an object that was dirtied
// before its free; a null cache gives null and a null object is ignored.
SELFTEST(slab, cache_zalloc_and_null_cases) {
  kmem_cache *s = kmem_cache_create("selftest-z", 100, 0, SLAB_NOLEAKTRACE, nullptr);
  ASSERT_TRUE(s);
  char *a = (char *)kmem_cache_alloc(s, gfp_kernel);
  ASSERT_TRUE(a);
  memset(a, 0x5a, 100);
  kmem_cache_free(s, a);
  char *z = (char *)kmem_cache_zalloc(s, gfp_kernel);
  EXPECT_TRUE(z == a);  // the freelist hands the last freed object back
  bool zero = z != nullptr;
  for (int i = 0; z && i < 100; i++) zero &= z[i] == 0;
  EXPECT_TRUE(zero);
  kmem_cache_free(s, nullptr);
  EXPECT_TRUE(kmem_cache_alloc(nullptr, gfp_kernel) == nullptr);
  kmem_cache_free(s, z);
  kmem_cache_destroy(s);
}

SELFTEST(slab, bulk_calls) {
  kmem_cache *s = kmem_cache_create("selftest-bulk", 256, 0, SLAB_NOLEAKTRACE, nullptr);
  ASSERT_TRUE(s);
  void *objs[40];
  // A failed bulk call holds nothing, so there is nothing to free either.
  if (kmem_cache_alloc_bulk(s, gfp_kernel, 40, objs) != 40) {
    kmem_cache_destroy(s);
    ASSERT_TRUE(false && "40 objects allocated");
  }
  bool distinct = true;
  for (int i = 0; i < 40; i++)
    for (int j = 0; j < i; j++) distinct &= objs[i] != objs[j];
  EXPECT_TRUE(distinct);
  kmem_cache_free_bulk(s, 40, objs);
  bool cleared = true;
  for (void *o : objs) cleared &= o == nullptr;
  EXPECT_TRUE(cleared);
  EXPECT_EQ(kmem_cache_shrink(s), 0);
  slab_record_pin(s);
  kmem_cache_destroy(s);
  EXPECT_EQ(s->refcount, 0);
  EXPECT_TRUE(s->cpu_area == nullptr);  // shut down: nothing was left
  slab_record_unpin(s);
}

SELFTEST(slab, bulk_failure_holds_nothing) {
  // Four objects per slab: the fifth needs pages that are refused.
  kmem_cache *s = kmem_cache_create("selftest-8k", 8192, 0, SLAB_NOLEAKTRACE, nullptr);
  ASSERT_TRUE(s);
  zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
  void *objs[5];
  int got;
  void *first = kmem_cache_alloc(s, gfp_kernel);  // the first slab exists
  if (!first) {
    kmem_cache_destroy(s);
    ASSERT_TRUE(first);
  }
  {
    irq_save_guard g;
    u32 saved[NR_WMARK] = {z->watermark[0], z->watermark[1], z->watermark[2]};
    kmem_cache_free(s, first);
    z->watermark[WMARK_MIN] = z->watermark[WMARK_LOW] = z->watermark[WMARK_HIGH] = 0x7fffffff;
    got = kmem_cache_alloc_bulk(s, gfp_nowait | gfp_nowarn, 5, objs);
    for (int i = 0; i < NR_WMARK; i++) z->watermark[i] = saved[i];
  }
  EXPECT_EQ(got, 0);
  slab_record_pin(s);
  kmem_cache_destroy(s);
  EXPECT_TRUE(s->cpu_area == nullptr);  // the four were given back
  slab_record_unpin(s);
}

SELFTEST(slab, shrink_orders_partial_slabs) {
  kmem_cache *s = kmem_cache_create("selftest-512", 512, 0, SLAB_NOLEAKTRACE, nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE(layout_objects(s->layout) == 8);
  void *objs[24];
  for (void *&o : objs) {
    o = kmem_cache_alloc(s, gfp_kernel);
    ASSERT_TRUE(o);
  }
  // Slabs of objs[0..7], [8..15], [16..23] (the last is the CPU's): free two
  // in the first, one in the second.
  kmem_cache_free(s, objs[0]);
  kmem_cache_free(s, objs[1]);
  kmem_cache_free(s, objs[8]);
  EXPECT_EQ(partial_count(s), 2u);
  EXPECT_EQ(kmem_cache_shrink(s), 0);
  list_head *l = &s->node[0]->partial;
  page *first = list_first_entry(l, page, lru);
  EXPECT_TRUE(first == virt_to_head_page(objs[8]));  // one free object
  EXPECT_TRUE(list_next_entry(first, lru) == virt_to_head_page(objs[0]));  // two
  for (int i = 2; i < 24; i++)
    if (i != 8) kmem_cache_free(s, objs[i]);
  // An emptied slab stays partial while the node keeps fewer than
  // min_partial of them.
  EXPECT_TRUE(partial_count(s) >= 1);
  EXPECT_TRUE(partial_count(s) <= s->min_partial);
  slab_record_pin(s);
  kmem_cache_destroy(s);
  EXPECT_TRUE(s->cpu_area == nullptr);
  slab_record_unpin(s);
}

SELFTEST(slab, busy_cache_is_kept) {
  kmem_cache *s = kmem_cache_create("selftest-busy", 1024, 0, SLAB_NOLEAKTRACE, nullptr);
  ASSERT_TRUE(s);
  void *objs[10];
  for (void *&o : objs) o = kmem_cache_alloc(s, gfp_kernel);
  kmem_cache_free(s, objs[9]);
  // "kmem_cache_destroy selftest-busy: Slab cache still has objects"
  kmem_cache_destroy(s);
  EXPECT_TRUE(s->cpu_area != nullptr);
  bool listed = false;
  kmem_cache *pos;
  list_for_each_entry(pos, &slab_caches, list_link) listed |= pos == s;
  EXPECT_TRUE(listed);
  for (int i = 0; i < 9; i++) kmem_cache_free(s, objs[i]);
}

SELFTEST(slab, bad_frees_leave_freelists_intact) {
  kmem_cache *s = kmem_cache_create("selftest-df", 64, 0, SLAB_NOLEAKTRACE, nullptr);
  ASSERT_TRUE(s);
  char *a = (char *)kmem_cache_alloc(s, gfp_kernel);
  char *b = (char *)kmem_cache_alloc(s, gfp_kernel);
  ASSERT_TRUE(a && b);
  kmem_cache_free(s, a);
  kmem_cache_free(s, a);      // "double free of object"
  kmem_cache_free(s, b + 8);  // "free of a pointer that is no object"
  // Neither got onto the freelist: the next objects are all distinct.
  void *objs[70];
  bool distinct = true;
  for (int i = 0; i < 70; i++) {
    objs[i] = kmem_cache_alloc(s, gfp_kernel);
    for (int j = 0; j < i; j++) distinct &= objs[i] != objs[j];
    distinct &= objs[i] != b;
  }
  EXPECT_TRUE(distinct);
  // An object freed, taken and freed again is a plain free, even though it
  // still carries the old tag.
  for (void *o : objs) kmem_cache_free(s, o);
  kmem_cache_free(s, b);
  slab_record_pin(s);
  kmem_cache_destroy(s);
  EXPECT_TRUE(s->cpu_area == nullptr);
  slab_record_unpin(s);

  char *k = (char *)__kmalloc(64, gfp_kernel);
  kfree(k);
  kfree(k);  // reported, not freed again
  char *k1 = (char *)__kmalloc(64, gfp_kernel), *k2 = (char *)__kmalloc(64, gfp_kernel);
  EXPECT_TRUE(k1 != k2);
  kfree(k1);
  kfree(k2);
  char *big = (char *)__kmalloc(20000, gfp_kernel);
  ASSERT_TRUE(big);
  kfree(big + PAGE_SIZE);  // inside the block: refused
  EXPECT_EQ(page_count(virt_to_page(big)), 1);
  kfree(big);
  kfree(big);  // the block is free already: refused
  kmem_cache *other = kmem_cache_create("selftest-df2", 64, 0, SLAB_NOLEAKTRACE, nullptr);
  void *x = kmem_cache_alloc(other, gfp_kernel);
  kmem_cache_free(kmalloc_caches[7], x);  // the wrong cache: refused
  kmem_cache_free(other, x);
  slab_record_pin(other);
  kmem_cache_destroy(other);
  EXPECT_TRUE(other->cpu_area == nullptr);
  slab_record_unpin(other);
}

// kfree's common case and each way out of it, on the general caches: an
// object in a later page of a multi-page slab, an object of a slab that is
// no longer the CPU's, a pointer inside an object, and a zeroing request
// served from the CPU freelist.
SELFTEST(slab, kfree_paths) {
  kmem_cache *s = kmalloc_caches[11];  // kmalloc-2048: slabs of several pages
  ASSERT_TRUE(layout_order(s->layout) > 0);
  const unsigned per_slab = layout_objects(s->layout);
  void *objs[40] = {};
  void *in_tail = nullptr;
  ASSERT_TRUE(2 * per_slab < ARRAY_SIZE(objs));
  // Past one whole slab, up to an object in a tail page of the CPU slab:
  // the last one taken, so that slab is still the CPU's.
  unsigned n = 0;
  while (n < ARRAY_SIZE(objs) && !in_tail) {
    void *o = objs[n++] = __kmalloc(2048, gfp_kernel);
    ASSERT_TRUE(o);
    page *head = virt_to_head_page(o);
    if (n > per_slab && head == s->cpu_area->page && (unsigned long)((char *)o - (char *)page_address(head)) >= PAGE_SIZE)
      in_tail = o;
  }
  // The slab of objs[0] is full and no longer the CPU's by now.
  page *first = virt_to_head_page(objs[0]);
  EXPECT_TRUE(first != s->cpu_area->page);
  kfree(objs[0]);
  EXPECT_TRUE(slab_object_on_freelists(s, first, objs[0]));
  EXPECT_EQ(slab_inuse(first->counters), per_slab - 1);
  ASSERT_TRUE(in_tail != nullptr);
  kfree(in_tail);
  EXPECT_TRUE(s->cpu_area->freelist == in_tail);
  void *again = __kmalloc(2048, gfp_kernel);
  EXPECT_TRUE(again == in_tail);
  for (unsigned i = 1; i < n; i++)
    if (objs[i] != in_tail) kfree(objs[i]);
  kfree(again);

  // Inside an object: refused, and the object stays allocated.
  char *p = (char *)__kmalloc(64, gfp_kernel);
  ASSERT_TRUE(p);
  kmem_cache *k = cache_of(p);
  kfree(p + 8);
  EXPECT_TRUE(!slab_object_on_freelists(k, virt_to_head_page(p), p));
  EXPECT_TRUE(!slab_object_on_freelists(k, virt_to_head_page(p), p + 8));
  memset(p, 0xa5, 64);
  kfree(p);
  EXPECT_TRUE(k->cpu_area->freelist == p);
  char *z = (char *)__kmalloc(64, gfp_kernel | gfp_zero);
  EXPECT_TRUE(z == p);
  bool zero = true;
  for (unsigned i = 0; i < 64; i++) zero &= z[i] == 0;
  EXPECT_TRUE(zero);
  kfree(z);
}

SELFTEST(slab, boot_caches) {
  EXPECT_TRUE(slab_ready());
  EXPECT_STREQ(kmem_cache_cache->name, "kmem_cache");
  EXPECT_STREQ(kmem_cache_node_cache->name, "kmem_cache_node");
  EXPECT_EQ(kmem_cache_cache->refcount, -1);
  EXPECT_TRUE(cache_of(kmalloc_caches[9]) == kmem_cache_cache);
  EXPECT_TRUE(cache_of(kmalloc_caches[9]->node[0]) == kmem_cache_node_cache);
  EXPECT_EQ(kmem_cache_size(kmalloc_caches[10]), 1024u);
}

// Cost of a 64-byte kmalloc and kfree pair, in emulated instructions
// (Count ticks once per two).
SELFTEST(mm_bench, kmalloc64_free) {
  constexpr u32 N = 4096;
  kfree(__kmalloc(64, gfp_kernel));
  irq_save_guard g;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) kfree(__kmalloc(64, gfp_kernel));
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  u32 per_pair = ticks * 2 / N;
  printk("kmalloc64_free %u instructions\n", per_pair);
  EXPECT_TRUE(per_pair > 0);
}
