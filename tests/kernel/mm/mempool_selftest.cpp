// Memory pools keep their reserve; list_lru walks; the memory utilities.
#include <veska/err.h>
#include <veska/kernel.h>
#include <veska/list_lru.h>
#include <veska/mempool.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/util.h>
#include <veska/vmalloc.h>

namespace {

// An element allocator that can be told to fail, counting what it does.
struct counting_source {
  bool fail;
  int allocated, freed;
};

void *counting_alloc(gfp_t flags, void *data) {
  auto *src = (counting_source *)data;
  if (src->fail) return nullptr;
  void *p = __kmalloc(32, flags);
  if (p) src->allocated++;
  return p;
}

void counting_free(void *element, void *data) {
  ((counting_source *)data)->freed++;
  kfree(element);
}

}  // namespace

SELFTEST(mempool, failing_allocator_gives_no_pool) {
  counting_source src = {true, 0, 0};
  EXPECT_TRUE(mempool_create(2, counting_alloc, counting_free, &src) == nullptr);
  mempool_destroy(nullptr);
}

SELFTEST(mempool, reserve_serves_when_the_allocator_fails) {
  counting_source src = {false, 0, 0};
  mempool *pool = mempool_create(2, counting_alloc, counting_free, &src);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->curr_nr, 2);
  EXPECT_EQ(src.allocated, 2);
  // While the allocator works the reserve is not touched.
  void *fresh = mempool_alloc(pool, gfp_kernel);
  EXPECT_EQ(pool->curr_nr, 2);
  src.fail = true;
  void *second = pool->elements[1];
  void *a = mempool_alloc(pool, gfp_atomic);
  void *b = mempool_alloc(pool, gfp_atomic);
  EXPECT_TRUE(a == second);  // the most recently added first
  EXPECT_TRUE(b && b != a);
  EXPECT_EQ(pool->curr_nr, 0);
  EXPECT_TRUE(mempool_alloc(pool, gfp_atomic) == nullptr);  // cannot wait
  // A freed element refills the reserve before anything goes back.
  mempool_free(a, pool);
  EXPECT_EQ(pool->curr_nr, 1);
  EXPECT_EQ(src.freed, 0);
  mempool_free(b, pool);
  mempool_free(fresh, pool);  // the reserve is full: back to the allocator
  EXPECT_EQ(pool->curr_nr, 2);
  EXPECT_EQ(src.freed, 1);
  mempool_free(nullptr, pool);
  mempool_destroy(pool);
  EXPECT_EQ(src.freed, 3);
}

SELFTEST(mempool, resize_both_ways) {
  counting_source src = {false, 0, 0};
  mempool *pool = mempool_create(4, counting_alloc, counting_free, &src);
  ASSERT_TRUE(pool);
  EXPECT_EQ(mempool_resize(pool, 2), 0);
  EXPECT_EQ(pool->min_nr, 2);
  EXPECT_EQ(pool->curr_nr, 2);
  EXPECT_EQ(src.freed, 2);
  EXPECT_EQ(mempool_resize(pool, 6), 0);
  EXPECT_EQ(pool->min_nr, 6);
  EXPECT_EQ(pool->curr_nr, 6);
  // Growing stops quietly when the allocator fails.
  src.fail = true;
  EXPECT_EQ(mempool_resize(pool, 8), 0);
  EXPECT_EQ(pool->min_nr, 8);
  EXPECT_EQ(pool->curr_nr, 6);
  mempool_destroy(pool);
}

SELFTEST(mempool, element_kinds) {
  kmem_cache *cache = kmem_cache_create("selftest-pool", 48, 0, SLAB_NOLEAKTRACE, nullptr);
  ASSERT_TRUE(cache);
  mempool *slab_pool = mempool_create(3, mempool_alloc_slab, mempool_free_slab, cache);
  mempool *kmalloc_pool = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)(uintptr_t)300);
  mempool *page_pool = mempool_create(1, mempool_alloc_pages, mempool_free_pages, (void *)(uintptr_t)2);
  ASSERT_TRUE(slab_pool && kmalloc_pool && page_pool);
  void *o = mempool_alloc(slab_pool, gfp_kernel);
  void *k = mempool_alloc(kmalloc_pool, gfp_kernel);
  page *p = (page *)mempool_alloc(page_pool, gfp_kernel);
  ASSERT_TRUE(o && k && p);
  EXPECT_EQ(ksize(k), 512u);
  EXPECT_EQ(page_count(p), 1);
  mempool_free(o, slab_pool);
  mempool_free(k, kmalloc_pool);
  mempool_free(p, page_pool);
  mempool_destroy(slab_pool);
  mempool_destroy(kmalloc_pool);
  mempool_destroy(page_pool);
  kmem_cache_destroy(cache);
}

// ---------------------------------------------------------------------------
// list_lru.

namespace {

struct lru_item {
  list_head link;
  int id;
};

int isolate_calls;
lru_status always_retry(list_head *, list_lru_node *, spinlock_t *, void *) {
  isolate_calls++;
  return LRU_RETRY;
}

lru_status remove_even(list_head *item, list_lru_node *list, spinlock_t *, void *) {
  isolate_calls++;
  lru_item *it = container_of(item, lru_item, link);
  if (it->id % 2) return LRU_ROTATE;
  list_lru_isolate(list, item);
  return LRU_REMOVED;
}

}  // namespace

SELFTEST(mempool, list_lru_add_del_walk) {
  list_lru lru;
  ASSERT_TRUE(list_lru_init(&lru) == 0);
  lru_item items[6];
  for (int i = 0; i < 6; i++) {
    items[i].id = i;
    INIT_LIST_HEAD(&items[i].link);
    EXPECT_TRUE(list_lru_add(&lru, &items[i].link));
  }
  EXPECT_FALSE(list_lru_add(&lru, &items[0].link));
  EXPECT_EQ(list_lru_count_node(&lru, 0), 6ul);
  EXPECT_TRUE(list_lru_del(&lru, &items[5].link));
  EXPECT_FALSE(list_lru_del(&lru, &items[5].link));
  EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 5ul);
  // A budget of 5 ends the walk even when every call asks for a rescan.
  unsigned long budget = 5;
  isolate_calls = 0;
  EXPECT_EQ(list_lru_walk_node(&lru, 0, always_retry, nullptr, &budget), 0ul);
  EXPECT_EQ(isolate_calls, 5);
  EXPECT_EQ(budget, 0ul);
  budget = 10;
  isolate_calls = 0;
  EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, remove_even, nullptr, &budget), 3ul);
  EXPECT_EQ(list_lru_count_node(&lru, 0), 2ul);
  EXPECT_TRUE(list_empty(&items[0].link));
  EXPECT_FALSE(list_empty(&items[1].link));
  list_lru_destroy(&lru);
  EXPECT_TRUE(lru.node == nullptr);
  list_lru_destroy(&lru);
}

// ---------------------------------------------------------------------------
// Memory utilities.

SELFTEST(mempool, utilities) {
  // Read-only strings are kept, copies freed alike.
  const char *lit = "selftest literal";
  EXPECT_TRUE(kstrdup_const(lit, gfp_kernel) == lit);
  kfree_const(lit);
  char *abc = kstrndup("abcdef", 3, gfp_kernel);
  EXPECT_STREQ(abc, "abc");
  kfree(abc);
  void *small = __kmalloc(64, gfp_kernel), *large = vmalloc(3 * PAGE_SIZE);
  ASSERT_TRUE(small && large);
  kvfree(small);
  kvfree(large);
  // Kernel memory that may fault: a mapped word, then an unmapped address
  // of the kernel's mapped range, which reaches the page-fault path through
  // the generated TLB handlers and comes back as -14.
  u32 src = 0x12345678, dst = 0;
  EXPECT_EQ(probe_kernel_read(&dst, &src, sizeof dst), 0l);
  EXPECT_EQ(dst, 0x12345678u);
  EXPECT_EQ(probe_kernel_read(&dst, (const void *)0xe0001000, sizeof dst), -14l);
  EXPECT_EQ(probe_kernel_write((void *)0xe0001000, &src, sizeof src), -14l);
  // The commit limit from the ratio, or from kbytes when set.
  unsigned long saved_kbytes = sysctl_overcommit_kbytes;
  sysctl_overcommit_kbytes = 1024;
  EXPECT_EQ(vm_overcommit_limit(), 256ul);
  sysctl_overcommit_kbytes = saved_kbytes;
  EXPECT_EQ(vm_overcommit_limit(), totalram_pages * (unsigned long)sysctl_overcommit_ratio / 100);
}

SELFTEST(mempool, frame_vectors) {
  frame_vector *small = frame_vector_create(1021), *big = frame_vector_create(1022);
  ASSERT_TRUE(small && big);
  EXPECT_FALSE(is_vmalloc_addr(small));
  EXPECT_TRUE(is_vmalloc_addr(big));
  EXPECT_TRUE(frame_vector_create(0) == nullptr);
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  small->nr_frames = 1;
  small->ptrs[0] = p;
  frame_vector_to_pfns(small);
  EXPECT_TRUE(small->is_pfns);
  EXPECT_EQ((unsigned long)(uintptr_t)small->ptrs[0], page_to_pfn(p));
  EXPECT_EQ(frame_vector_to_pages(small), 0);
  EXPECT_TRUE(small->ptrs[0] == p);
  frame_vector_to_pfns(small);
  small->ptrs[0] = (void *)(uintptr_t)max_mapnr;  // no such frame
  EXPECT_EQ(frame_vector_to_pages(small), -22);
  __free_page(p);
  frame_vector_destroy(small);
  frame_vector_destroy(big);
}
