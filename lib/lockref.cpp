// Lock-guarded reference counts. Without a compare-and-swap fast path, every
// operation runs under the lock.
#include <veska/lockref.h>

// Counts references under the embedded spinlock, with a negative count meaning dead. The *_or_lock
// operations return 1 with the lock released, or 0 with it still held, so that the caller can go
// on under it and must unlock.
void lockref_get(lockref *lockref) {
  spin_lock_guard g(&lockref->lock);
  lockref->count++;
}

int lockref_get_not_zero(lockref *lockref) {
  spin_lock_guard g(&lockref->lock);
  if (lockref->count <= 0) return 0;
  lockref->count++;
  return 1;
}

int lockref_get_or_lock(lockref *lockref) {
  spin_lock(&lockref->lock);
  if (lockref->count <= 0) return 0;
  lockref->count++;
  spin_unlock(&lockref->lock);
  return 1;
}

int lockref_put_return(lockref *) { return -1; }

int lockref_put_or_lock(lockref *lockref) {
  spin_lock(&lockref->lock);
  // The last reference is not dropped here: the count stays as it was.
  if (lockref->count <= 1) return 0;
  lockref->count--;
  spin_unlock(&lockref->lock);
  return 1;
}

void lockref_mark_dead(lockref *lockref) { lockref->count = LOCKREF_DEAD; }

int lockref_get_not_dead(lockref *lockref) {
  spin_lock_guard g(&lockref->lock);
  if (lockref->count < 0) return 0;
  lockref->count++;
  return 1;
}
