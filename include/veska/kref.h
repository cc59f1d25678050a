// Reference counts of embedded objects. The processor is single and the
// kernel is not preemptible, but counts are also dropped from interrupt
// handlers, so each change masks interrupts around the read-modify-write.
#pragma once
#include <veska/bug.h>
#include <veska/irqflags.h>

struct kref {
  int refcount;
};

#define KREF_INIT(n) {(n)}

static inline void kref_init(kref *k) { k->refcount = 1; }
static inline unsigned int kref_read(const kref *k) { return (unsigned int)__atomic_load_n(&k->refcount, __ATOMIC_RELAXED); }

static inline void kref_get(kref *k) {
  int old;
  {
    irq_save_guard g;
    old = k->refcount++;
  }
  // A get on a count already at 0 revives an object that is being freed.
  WARN_ON_ONCE(old == 0);
}

// Drops one reference; the last one calls release and returns 1.
static inline int kref_put(kref *k, void (*release)(kref *k)) {
  int now;
  {
    irq_save_guard g;
    now = --k->refcount;
  }
  if (now == 0) {
    release(k);
    return 1;
  }
  return 0;
}

// Takes a reference unless the count already reached 0: 1 taken, 0 not.
[[nodiscard]] static inline int kref_get_unless_zero(kref *k) {
  irq_save_guard g;
  if (k->refcount == 0) return 0;
  k->refcount++;
  return 1;
}
