// Mutexes: sleeping locks with one owner, for process context only. Waiters
// queue in arrival order; an unlock wakes the first of them, which must then
// take the lock itself (a task that asks first may get it instead).
//
//   { mutex_guard g(&dev->lock); ... }
//
// Locking: lock_count and the waiter list are changed only in process
// context on the one processor (the kernel is not preemptible and mutexes
// are never taken in interrupt context), so plain loads and stores serve.
#pragma once
#include <veska/compiler.h>
#include <veska/list.h>
#include <veska/types.h>

struct task_struct;

struct mutex {
  // 1 unlocked, 0 locked without waiters, negative locked with possible
  // waiters.
  int lock_count;
  list_head waiter_list;
};

// On the sleeper's stack while it waits.
struct mutex_waiter {
  list_head link;
  task_struct *task;
};

#define __MUTEX_INITIALIZER(name) {1, LIST_HEAD_INIT((name).waiter_list)}
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

void __mutex_init(mutex *lock, const char *name, void *key);
#define mutex_init(m) __mutex_init((m), #m, nullptr)

void mutex_lock(mutex *lock);
// 0, or -EINTR when a signal (a fatal one for the killable form) is pending.
[[nodiscard]] int mutex_lock_interruptible(mutex *lock);
[[nodiscard]] int mutex_lock_killable(mutex *lock);
// 1 when the lock was taken, else 0.
[[nodiscard]] int mutex_trylock(mutex *lock);
void mutex_unlock(mutex *lock);
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)

// The same two inline, for the hottest callers (a pipe's reads and
// writes); the contended cases stay out of line.
void mutex_lock_contended(mutex *lock);
void mutex_unlock_contended(mutex *lock);
static __always_inline void mutex_lock_inline(mutex *lock) {
  int c = __atomic_load_n(&lock->lock_count, __ATOMIC_RELAXED) - 1;
  __atomic_store_n(&lock->lock_count, c, __ATOMIC_RELAXED);
  if (c < 0) mutex_lock_contended(lock);
  // After the test, not between the store and it: the store still comes
  // before everything the lock guards, and can fill the branch's delay slot.
  __asm__ __volatile__("" ::: "memory");
}
static __always_inline void mutex_unlock_inline(mutex *lock) {
  __asm__ __volatile__("" ::: "memory");
  int c = __atomic_load_n(&lock->lock_count, __ATOMIC_RELAXED);
  __atomic_store_n(&lock->lock_count, c + 1, __ATOMIC_RELAXED);
  if (c < 0) mutex_unlock_contended(lock);
}

static inline bool mutex_is_locked(const mutex *lock) { return __atomic_load_n(&lock->lock_count, __ATOMIC_RELAXED) != 1; }

// Decrements *counter; takes the mutex only when that reaches 0, and then
// returns 1 holding it. 0 otherwise.
int atomic_dec_and_mutex_lock(int *counter, mutex *lock);

struct [[nodiscard]] mutex_guard {
  mutex *lock;
  explicit mutex_guard(mutex *m) : lock(m) { mutex_lock(lock); }
  ~mutex_guard() { mutex_unlock(lock); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;
};

// ---------------------------------------------------------------------------
// Wound/wait mutexes: several mutexes taken through one acquire context. When
// two contexts contend, the younger one (larger ticket) backs off with
// -EDEADLK, drops what it holds and retries, so the set is deadlock-free.

struct ww_class {
  unsigned long stamp;  // atomic: the last ticket handed out
};
#define DEFINE_WW_CLASS(name) ww_class name = {0}

struct ww_acquire_ctx {
  task_struct *task;
  unsigned long ticket;     // smaller is older
  unsigned int held_count;  // mutexes held through this context
};

struct ww_mutex {
  mutex base;
  ww_acquire_ctx *holder_ctx;  // the context holding it, or none
};

#define __WW_MUTEX_INITIALIZER(name) {__MUTEX_INITIALIZER((name).base), nullptr}

void ww_mutex_init(ww_mutex *lock, ww_class *cls);
void ww_acquire_init(ww_acquire_ctx *ctx, ww_class *cls);
static inline void ww_acquire_done(ww_acquire_ctx *) {}
static inline void ww_acquire_fini(ww_acquire_ctx *) {}

// 0, -EALREADY when the context already holds the lock, -EDEADLK when it
// must back off; the interruptible form also -EINTR.
[[nodiscard]] int __ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx);
[[nodiscard]] int __ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx);
void ww_mutex_unlock(ww_mutex *lock);

[[nodiscard]] static inline int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx) {
  if (ctx) return __ww_mutex_lock(lock, ctx);
  mutex_lock(&lock->base);
  return 0;
}
[[nodiscard]] static inline int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx) {
  if (ctx) return __ww_mutex_lock_interruptible(lock, ctx);
  return mutex_lock_interruptible(&lock->base);
}
[[nodiscard]] static inline int ww_mutex_trylock(ww_mutex *lock) { return mutex_trylock(&lock->base); }
static inline bool ww_mutex_is_locked(const ww_mutex *lock) { return mutex_is_locked(&lock->base); }
