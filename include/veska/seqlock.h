// Sequence locks: writers make the count odd for the time of a change,
// lock-free readers take an even count and redo their work when it moved.
// One processor and no kernel preemption: the writer side needs no spin.
#pragma once
#include <veska/compiler.h>
#include <veska/spinlock.h>

struct seqlock_t {
  unsigned int sequence;
  [[no_unique_address]] spinlock_t lock;
};

#define __SEQLOCK_UNLOCKED(name) {0, {}}
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)

static inline void write_seqlock(seqlock_t *sl) {
  spin_lock(&sl->lock);
  __atomic_store_n(&sl->sequence, sl->sequence + 1, __ATOMIC_RELEASE);
}
static inline void write_sequnlock(seqlock_t *sl) {
  __atomic_store_n(&sl->sequence, sl->sequence + 1, __ATOMIC_RELEASE);
  spin_unlock(&sl->lock);
}
// An even count; waits while a writer is inside (only an interrupted
// writer can be, and it cannot be waited for from its own interrupt).
static inline unsigned int read_seqbegin(const seqlock_t *sl) {
  unsigned int s;
  while ((s = __atomic_load_n(&sl->sequence, __ATOMIC_ACQUIRE)) & 1) barrier();
  return s;
}
static inline bool read_seqretry(const seqlock_t *sl, unsigned int start) {
  return __atomic_load_n(&sl->sequence, __ATOMIC_ACQUIRE) != start;
}
// The exclusive reader side: writers are kept out, the count is left alone.
static inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }
