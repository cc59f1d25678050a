// A pool of integer tags 0..nr_tags-1 with per-CPU caches of free tags: an
// allocation takes from this CPU's cache, refills it from the global free
// list in batches, and steals a whole cache from another CPU when the list
// is empty. A CPU's cache is used with interrupts off; the global list and
// stealing take the pool lock.
#pragma once
#include <veska/spinlock.h>
#include <veska/types.h>
#include <veska/wait.h>

struct percpu_ida_cpu {
  spinlock_t lock;  // for stealing
  unsigned int nr_free;
  unsigned int freelist[];
};

struct percpu_ida {
  unsigned int nr_tags;
  unsigned int percpu_max_size;    // capacity of a CPU's cache
  unsigned int percpu_batch_size;  // tags moved at a time
  percpu_ida_cpu *tag_cpu;         // per-CPU
  unsigned long cpus_have_tags;    // CPUs whose cache is not empty
  // The global part, under lock.
  spinlock_t lock;
  unsigned int cpu_last_stolen;
  waitqueue_head wait;
  unsigned int nr_free;
  unsigned int *freelist;
};

constexpr unsigned int IDA_DEFAULT_PCPU_BATCH_MOVE = 32;
constexpr unsigned int IDA_DEFAULT_PCPU_SIZE = IDA_DEFAULT_PCPU_BATCH_MOVE * 3 / 2;

[[nodiscard]] int __percpu_ida_init(percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                                    unsigned long batch_size);
[[nodiscard]] static inline int percpu_ida_init(percpu_ida *pool, unsigned long nr_tags) {
  return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
void percpu_ida_destroy(percpu_ida *pool);
// A tag, -ENOSPC for the running state when none is free, or -ERESTARTSYS
// when a sleeping state's signal arrives first.
int percpu_ida_alloc(percpu_ida *pool, int state);
void percpu_ida_free(percpu_ida *pool, unsigned int tag);
// Free tags in that CPU's cache, or in the global list for cpu == the CPU count.
unsigned int percpu_ida_free_tags(percpu_ida *pool, int cpu);
typedef int (*percpu_ida_cb)(unsigned int tag, void *data);
int percpu_ida_for_each_free(percpu_ida *pool, percpu_ida_cb fn, void *data);
