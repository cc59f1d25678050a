// Memory pools. The reserve is consulted only after the element allocator
// failed, so normal operation never touches it; a sleeping caller that finds
// it empty waits for a returned element, retrying the allocator every five
// seconds, and so never fails.
#include <veska/mempool.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

// Keeps a reserve of preallocated elements as a stack: curr_nr counts the filled slots at the
// bottom of the elements array and, under the pool's lock, never passes min_nr. Creation fills the
// stack through the pool's alloc callback. Allocation tries that callback first and pops from the
// stack when it fails, while freeing pushes until the stack is full again and only then uses the
// free callback. The callbacks run with the lock dropped, so code that retakes it has to test the
// counts again.
void add_element(mempool *pool, void *element) {
  BUG_ON(pool->curr_nr >= pool->min_nr);
  pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool *pool) {
  BUG_ON(pool->curr_nr <= 0);
  return pool->elements[--pool->curr_nr];
}

}  // namespace

// Empties only the reserve. An element still handed out has to be returned earlier, because
// mempool_free reads the pool that is freed here. A partly filled pool is fine, which the failure
// path of creation relies on.
void mempool_destroy(mempool *pool) {
  if (unlikely(!pool)) return;
  while (pool->curr_nr) pool->free(remove_element(pool), pool->pool_data);
  kfree(pool->elements);
  kfree(pool);
}

mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data) {
  return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, gfp_kernel, -1);
}

mempool *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
                             gfp_t gfp_mask, int) {
  // Zeroed memory makes curr_nr start at 0, which the fill loop and mempool_destroy both count
  // from.
  mempool *pool = (mempool *)__kmalloc(sizeof(*pool), gfp_mask | gfp_zero);
  if (!pool) return nullptr;
  pool->elements = (void **)__kmalloc((size_t)min_nr * sizeof(void *), gfp_mask);
  if (!pool->elements) {
    kfree(pool);
    return nullptr;
  }
  spin_lock_init(&pool->lock);
  pool->min_nr = min_nr;
  pool->pool_data = pool_data;
  __init_waitqueue_head(&pool->wait, "&pool->wait", nullptr);
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  // Callbacks and pool_data are set before this loop, so a failure at, say, the third of four
  // elements can call mempool_destroy to free the two already stored.
  while (pool->curr_nr < pool->min_nr) {
    void *element = pool->alloc(gfp_mask, pool->pool_data);
    if (unlikely(!element)) {
      mempool_destroy(pool);
      return nullptr;
    }
    add_element(pool, element);
  }
  return pool;
}

int mempool_resize(mempool *pool, int new_min_nr) {
  BUG_ON(new_min_nr <= 0);
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  if (new_min_nr <= pool->min_nr) {
    // The lock is dropped round each free callback and elements may come back meanwhile, so the
    // count is read afresh on every turn. The loop ends with the lock held and curr_nr at or below
    // the new minimum.
    while (new_min_nr < pool->curr_nr) {
      void *element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      pool->free(element, pool->pool_data);
      spin_lock_irqsave(&pool->lock, flags);
    }
    pool->min_nr = new_min_nr;
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
  }
  spin_unlock_irqrestore(&pool->lock, flags);

  // Bounds the array size before multiplying by the pointer size.
  if ((unsigned)new_min_nr >= (1u << 30)) return -ENOMEM;
  void **new_elements = (void **)__kmalloc((size_t)new_min_nr * sizeof(void *), gfp_kernel);
  if (!new_elements) return -ENOMEM;
  spin_lock_irqsave(&pool->lock, flags);
  // The allocation ran unlocked, so the minimum is compared again before the larger array replaces
  // the present one.
  if (unlikely(new_min_nr <= pool->min_nr)) {
    // Another resize went first.
    spin_unlock_irqrestore(&pool->lock, flags);
    kfree(new_elements);
    return 0;
  }
  memcpy(new_elements, pool->elements, (size_t)pool->curr_nr * sizeof(void *));
  kfree(pool->elements);
  pool->elements = new_elements;
  pool->min_nr = new_min_nr;
  while (pool->curr_nr < pool->min_nr) {
    spin_unlock_irqrestore(&pool->lock, flags);
    void *element = pool->alloc(gfp_kernel, pool->pool_data);
    // A failed top-up still counts as success: the larger minimum stays, and later calls to
    // mempool_free fill the remaining slots.
    if (!element) return 0;
    spin_lock_irqsave(&pool->lock, flags);
    // Others may have filled the reserve during the unlocked allocation; the surplus element then
    // goes back to its allocator.
    if (pool->curr_nr < pool->min_nr) {
      add_element(pool, element);
    } else {
      spin_unlock_irqrestore(&pool->lock, flags);
      pool->free(element, pool->pool_data);
      return 0;
    }
  }
  spin_unlock_irqrestore(&pool->lock, flags);
  return 0;
}

void *mempool_alloc(mempool *pool, gfp_t gfp_mask) {
  gfp_mask |= gfp_nomemalloc | gfp_noretry | gfp_nowarn;
  // The first try does not reclaim or start I/O: the reserve may do.
  gfp_t gfp_temp = gfp_mask & ~(gfp_direct_reclaim | gfp_io);
  for (;;) {
    void *element = pool->alloc(gfp_temp, pool->pool_data);
    if (likely(element)) return element;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (likely(pool->curr_nr)) {
      element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      return element;
    }
    // The reserve is empty after the restrained try, so the caller's full mask is used next. If
    // that mask had neither flag to begin with, both masks are equal and this extra round is
    // skipped.
    if (gfp_temp != gfp_mask) {
      spin_unlock_irqrestore(&pool->lock, flags);
      gfp_temp = gfp_mask;
      continue;
    }
    if (!gfpflags_allow_blocking(gfp_mask)) {
      spin_unlock_irqrestore(&pool->lock, flags);
      return nullptr;
    }
    // Wait for an element to come back, at most five seconds between tries.
    DEFINE_WAIT(wait);
    // Queued before the lock is dropped: mempool_free needs the lock to add an element and wakes
    // afterwards, so a return in between cannot be missed.
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&pool->lock, flags);
    (void)io_schedule_timeout(5 * HZ);
    finish_wait(&pool->wait, &wait);
  }
}

void mempool_free(void *element, mempool *pool) {
  if (unlikely(!element)) return;
  // This unlocked look spares the lock while the reserve is full. The test is repeated under the
  // lock, since another caller may take the last slot first.
  if (unlikely(pool->curr_nr < pool->min_nr)) {
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (likely(pool->curr_nr < pool->min_nr)) {
      add_element(pool, element);
      spin_unlock_irqrestore(&pool->lock, flags);
      wake_up(&pool->wait);
      return;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
  }
  pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data) {
  return kmem_cache_alloc((kmem_cache *)pool_data, gfp_mask);
}
void mempool_free_slab(void *element, void *pool_data) { kmem_cache_free((kmem_cache *)pool_data, element); }

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) {
  // pool_data holds the byte count itself, not a pointer to it.
  return __kmalloc((size_t)(uintptr_t)pool_data, gfp_mask);
}
void mempool_kfree(void *element, void *) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data) {
  // pool_data holds the page order, so 2 gives four pages. The same value reaches
  // mempool_free_pages, which must free with the order used here.
  return alloc_pages(gfp_mask, (unsigned)(uintptr_t)pool_data);
}
void mempool_free_pages(void *element, void *pool_data) { __free_pages((page *)element, (unsigned)(uintptr_t)pool_data); }
