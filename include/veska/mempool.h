// Memory pools: a reserve of preallocated elements so that an allocation
// that must make progress (block I/O, for example) can always get one,
// waiting for a returned element when the reserve is empty.
#pragma once
#include <veska/gfp.h>
#include <veska/spinlock.h>
#include <veska/wait.h>

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

// Locking: the reserve is changed with interrupts masked; the element
// functions run with interrupts on.
struct mempool {
  [[no_unique_address]] spinlock_t lock;
  int min_nr;        // size of the reserve
  int curr_nr;       // elements held, 0 <= curr_nr <= min_nr
  void **elements;   // a stack of min_nr slots
  void *pool_data;
  mempool_alloc_t *alloc;
  mempool_free_t *free;
  waitqueue_head wait;
};

mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
mempool *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
                             gfp_t gfp_mask, int node);
[[nodiscard]] int mempool_resize(mempool *pool, int new_min_nr);
void *mempool_alloc(mempool *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool *pool);
void mempool_destroy(mempool *pool);

// Element functions: a slab cache, a kmalloc size, a page order.
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);
