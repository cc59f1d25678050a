// The per-CPU tag allocator. This machine has one CPU, so each per-CPU part
// is a single cache; the stealing walk still follows cpus_have_tags from
// the last CPU stolen from, which finds nothing but this CPU's own cache.
#if !defined(VESKA_HOST)
#include <veska/bitops.h>
#include <veska/cpumask.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/percpu.h>
#include <veska/percpu_ida.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/string.h>

namespace {

percpu_ida_cpu *cpu_cache(percpu_ida *pool, int cpu) { return per_cpu_ptr(pool->tag_cpu, cpu); }

// Moves nr tags from the end of one list to the end of the other.
void move_tags(unsigned int *dst, unsigned int *dst_nr, unsigned int *src, unsigned int *src_nr,
               unsigned int nr) {
  *src_nr -= nr;
  // src_nr is already reduced, so it marks the first tag to move: 10 tags with nr 4 leave 6, and
  // entries 6 to 9 are copied. nr must not exceed the source's count.
  memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned int) * nr);
  *dst_nr += nr;
}

// Takes a whole cache of another CPU that has tags; pool lock held.
void steal_tags(percpu_ida *pool, percpu_ida_cpu *tags) {
  // Limits the walk to the number of bits set at the start. A set bit is only a hint, as
  // alloc_local_tag can empty a cache without clearing it.
  unsigned int cpus = (unsigned int)hweight_long(pool->cpus_have_tags);
  unsigned int cpu = pool->cpu_last_stolen;
  for (; cpus; cpus--) {
    // The next CPU with tags after the last one stolen from, wrapping.
    unsigned int next = cpu + 1;
    while (next < NR_CPUS && !test_bit(next, &pool->cpus_have_tags)) next++;
    if (next >= NR_CPUS) {
      next = 0;
      while (next < NR_CPUS && !test_bit(next, &pool->cpus_have_tags)) next++;
      if (next >= NR_CPUS) break;
    }
    cpu = next;
    pool->cpu_last_stolen = cpu;
    percpu_ida_cpu *remote = cpu_cache(pool, (int)cpu);
    // Right in either case: the cache is emptied below or was empty already. This CPU's own cache
    // is empty whenever percpu_ida_alloc calls here.
    clear_bit(cpu, &pool->cpus_have_tags);
    if (remote == tags) continue;
    {
      spin_lock_guard g(&remote->lock);
      if (remote->nr_free) {
        // Writes from slot 0, which loses nothing only because tags is empty on entry.
        memcpy(tags->freelist, remote->freelist, sizeof(unsigned int) * remote->nr_free);
        tags->nr_free = remote->nr_free;
        remote->nr_free = 0;
      }
    }
    if (tags->nr_free) break;
  }
}

void alloc_global_tags(percpu_ida *pool, percpu_ida_cpu *tags) {
  move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free,
            min(pool->nr_free, pool->percpu_batch_size));
}

int alloc_local_tag(percpu_ida_cpu *tags) {
  spin_lock_guard g(&tags->lock);
  if (!tags->nr_free) return -ENOSPC;
  return (int)tags->freelist[--tags->nr_free];
}

}  // namespace

// Tries this CPU's cache first, then under the pool lock the global list, then other caches. With
// TASK_RUNNING it never sleeps and returns -ENOSPC when nothing is found; other states wait for a
// tag or a signal.
int percpu_ida_alloc(percpu_ida *pool, int state) {
  DEFINE_WAIT(wait);
  int tag = -ENOSPC;
  unsigned long flags;
  local_irq_save(flags);
  percpu_ida_cpu *tags = cpu_cache(pool, (int)smp_processor_id());
  tag = alloc_local_tag(tags);
  if (tag >= 0) {
    local_irq_restore(flags);
    return tag;
  }
  for (;;) {
    spin_lock(&pool->lock);
    // Join the queue before looking, so a free after the look wakes us.
    if (state != TASK_RUNNING) prepare_to_wait(&pool->wait, &wait, state);
    if (!tags->nr_free) alloc_global_tags(pool, tags);
    if (!tags->nr_free) steal_tags(pool, tags);
    if (tags->nr_free) {
      tag = (int)tags->freelist[--tags->nr_free];
      // Tags left after a refill can be stolen, so the cache is advertised.
      if (tags->nr_free) set_bit((int)smp_processor_id(), &pool->cpus_have_tags);
    }
    spin_unlock(&pool->lock);
    local_irq_restore(flags);
    if (tag >= 0 || state == TASK_RUNNING) break;
    // Checked only after the search failed, so a tag already taken is returned rather than lost to
    // a signal.
    if (signal_pending_state(state, current)) {
      tag = -ERESTARTSYS;
      break;
    }
    schedule();
    local_irq_save(flags);
    // The task may wake on another CPU, so the cache is looked up again.
    tags = cpu_cache(pool, (int)smp_processor_id());
  }
  if (state != TASK_RUNNING) finish_wait(&pool->wait, &wait);
  return tag;
}

// The tag must come from this pool and be freed once; nothing here checks it, and a duplicate
// would be handed out twice.
void percpu_ida_free(percpu_ida *pool, unsigned int tag) {
  unsigned long flags;
  local_irq_save(flags);
  percpu_ida_cpu *tags = cpu_cache(pool, (int)smp_processor_id());
  unsigned int nr_free;
  {
    spin_lock_guard g(&tags->lock);
    tags->freelist[tags->nr_free++] = tag;
    nr_free = tags->nr_free;
  }
  // Only the step from empty to one tag sets the bit and wakes a waiter; later frees find the bit
  // set.
  if (nr_free == 1) {
    set_bit((int)smp_processor_id(), &pool->cpus_have_tags);
    wake_up(&pool->wait);
  }
  if (nr_free == pool->percpu_max_size) {
    // The cache lock has been dropped by now, as steal_tags takes a cache lock inside the pool
    // lock and the reverse order could deadlock. The count is therefore read again, since the
    // cache may have been emptied in between.
    spin_lock_guard g(&pool->lock);
    // A full cache gives a batch back, so other CPUs are not starved.
    if (tags->nr_free == pool->percpu_max_size) {
      move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free, pool->percpu_batch_size);
      wake_up(&pool->wait);
    }
  }
  local_irq_restore(flags);
}

// Also cleans up after a half-finished __percpu_ida_init. No allocation, free or waiter may still
// be using the pool.
void percpu_ida_destroy(percpu_ida *pool) {
  free_percpu(pool->tag_cpu);
  pool->tag_cpu = nullptr;
  if (pool->freelist)
    free_pages((unsigned long)pool->freelist, get_order(pool->nr_tags * sizeof(unsigned int)));
  pool->freelist = nullptr;
}

int __percpu_ida_init(percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                      unsigned long batch_size) {
  memset(pool, 0, sizeof(*pool));
  init_waitqueue_head(&pool->wait);
  spin_lock_init(&pool->lock);
  // Tags are handed out as non-negative ints.
  if (nr_tags > (1ul << 31)) {
    pr_err("percpu_ida_init(): nr_tags too large\n");
    return -EINVAL;
  }
  // The highest tag is nr_tags - 1, so even the limit of 2147483648 ends at 2147483647, which fits
  // an int and leaves negative values for errors.
  pool->nr_tags = (unsigned int)nr_tags;
  pool->percpu_max_size = (unsigned int)max_size;
  pool->percpu_batch_size = (unsigned int)batch_size;
  pool->freelist = (unsigned int *)__get_free_pages(GFP_KERNEL, get_order(nr_tags * sizeof(unsigned int)));
  if (!pool->freelist) return -ENOMEM;
  // All tags start in the global list and leave from its end: with 8 tags and a batch of 4, the
  // first refill takes 4 to 7 and the first tag handed out is 7.
  for (unsigned int i = 0; i < pool->nr_tags; i++) pool->freelist[i] = i;
  pool->nr_free = pool->nr_tags;
  // The slots follow the structure in the same block, so a cache holds at most max_size tags.
  pool->tag_cpu = (percpu_ida_cpu *)__alloc_percpu(sizeof(percpu_ida_cpu) + max_size * sizeof(unsigned int),
                                                   sizeof(unsigned int));
  if (!pool->tag_cpu) {
    percpu_ida_destroy(pool);
    return -ENOMEM;
  }
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    spin_lock_init(&cpu_cache(pool, cpu)->lock);
    cpu_cache(pool, cpu)->nr_free = 0;
  }
  return 0;
}

// NR_CPUS selects the global list. No lock is taken, so the count may be out of date on return.
unsigned int percpu_ida_free_tags(percpu_ida *pool, int cpu) {
  if (cpu == NR_CPUS) return pool->nr_free;
  return cpu_cache(pool, cpu)->nr_free;
}

// Calls fn for the free tags, caches first, until it returns nonzero, which becomes the result. fn
// runs with interrupts off and a spinlock held, so it must not sleep or call back into this pool's
// alloc or free.
int percpu_ida_for_each_free(percpu_ida *pool, percpu_ida_cb fn, void *data) {
  irq_save_guard irq;
  int err = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    percpu_ida_cpu *remote = cpu_cache(pool, cpu);
    spin_lock_guard g(&remote->lock);
    for (unsigned int i = 0; i < remote->nr_free; i++) {
      err = fn(remote->freelist[i], data);
      if (err) return err;
    }
  }
  spin_lock_guard g(&pool->lock);
  for (unsigned int i = 0; i < pool->nr_free; i++) {
    err = fn(pool->freelist[i], data);
    if (err) break;
  }
  return err;
}
#endif
