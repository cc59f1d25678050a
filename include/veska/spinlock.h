// Spin locks on a non-preemptible uniprocessor: there is no other CPU to
// spin against and no kernel preemption, so taking a plain spin lock only has
// to stop the compiler from moving accesses across it, and the _irqsave forms
// additionally mask interrupts. A spinlock_t occupies no memory when its owner
// declares it [[no_unique_address]].
//
// INTERIM (see docs/interim-services.md): lock debugging (owner, recursion
// checks) is not there yet; the interface is final.
#pragma once
#include <veska/compiler.h>
#include <veska/irqflags.h>

struct spinlock_t {};

#define __SPIN_LOCK_UNLOCKED(name) \
  spinlock_t {}
#define DEFINE_SPINLOCK(name) spinlock_t name
static inline void spin_lock_init(spinlock_t *) {}
static inline void spin_lock(spinlock_t *) { barrier(); }
static inline void spin_unlock(spinlock_t *) { barrier(); }
static inline void spin_lock_irq(spinlock_t *) { local_irq_disable(); }
static inline void spin_unlock_irq(spinlock_t *) { local_irq_enable(); }
#define spin_lock_irqsave(lock, flags) \
  do {                                 \
    (void)(lock);                      \
    local_irq_save(flags);             \
  } while (0)
#define spin_unlock_irqrestore(lock, flags) \
  do {                                      \
    (void)(lock);                           \
    local_irq_restore(flags);               \
  } while (0)

// Decrements *counter; 1 with `lock` held when it reached 0, else 0.
int _atomic_dec_and_lock(int *counter, spinlock_t *lock);

struct [[nodiscard]] spin_lock_guard {
  spinlock_t *lock;
  explicit spin_lock_guard(spinlock_t *l) : lock(l) { spin_lock(lock); }
  ~spin_lock_guard() { spin_unlock(lock); }
  spin_lock_guard(const spin_lock_guard &) = delete;
  spin_lock_guard &operator=(const spin_lock_guard &) = delete;
};

struct [[nodiscard]] spin_lock_irqsave_guard {
  spinlock_t *lock;
  unsigned long flags;
  explicit spin_lock_irqsave_guard(spinlock_t *l) : lock(l) { spin_lock_irqsave(lock, flags); }
  ~spin_lock_irqsave_guard() { spin_unlock_irqrestore(lock, flags); }
  spin_lock_irqsave_guard(const spin_lock_irqsave_guard &) = delete;
  spin_lock_irqsave_guard &operator=(const spin_lock_irqsave_guard &) = delete;
};
