// A reference count guarded by a spin lock, as directory entries use it: the
// lock also guards the owner's other fields, so "take a reference unless
// dead" and "drop one, or keep the lock for the final teardown" are single
// steps. A count of -128 marks the object dead.
#pragma once
#include <veska/spinlock.h>

struct lockref {
  // Takes no room on this uniprocessor build (see spinlock.h).
  [[no_unique_address]] spinlock_t lock;
  int count;
};
static_assert(sizeof(lockref) == 4);

#define LOCKREF_DEAD (-128)

static inline bool __lockref_is_dead(const lockref *lockref) { return lockref->count < 0; }

void lockref_get(lockref *lockref);
// 1 after taking a reference; 0 when the count is <= 0.
[[nodiscard]] int lockref_get_not_zero(lockref *lockref);
// 1 after taking a reference on a positive count; 0 with the lock held
// (for the caller to release) when the count is <= 0.
[[nodiscard]] int lockref_get_or_lock(lockref *lockref);
// There is no lock-free path in this build: always -1, so callers take the
// locked path.
[[nodiscard]] int lockref_put_return(lockref *lockref);
// 1 after dropping a reference from a count above 1; 0 with the lock held
// when the count is <= 1 (the caller does the final put).
[[nodiscard]] int lockref_put_or_lock(lockref *lockref);
// The caller holds the lock.
void lockref_mark_dead(lockref *lockref);
// 1 after taking a reference; 0 when the object is dead.
[[nodiscard]] int lockref_get_not_dead(lockref *lockref);
