// Dropping a reference count under a lock only when it reaches zero.
#include <veska/spinlock.h>

int _atomic_dec_and_lock(int *counter, spinlock_t *lock) {
  // While the count stays above 0 the lock is not needed.
  int old = __atomic_load_n(counter, __ATOMIC_RELAXED);
  while (old != 1) {
    if (__atomic_compare_exchange_n(counter, &old, old - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return 0;
  }
  spin_lock(lock);
  if (__atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL) == 0) return 1;
  spin_unlock(lock);
  return 0;
}
