// Mutexes and wound/wait mutexes.
//
// lock_count: 1 free, 0 held, negative held with possible waiters. The fast
// paths are one step on the count; the slow path queues a waiter and sets the
// count to -1 so that the owner's unlock comes through the slow path and
// wakes the first waiter. A woken waiter is not handed the lock: it takes it
// when it runs, or goes back to sleep when another task was quicker.
//
// The waiter list needs no lock: it is changed only in process context, the
// kernel is not preemptible and interrupt handlers never take mutexes, so
// nothing else runs between a waiter's test of the count and its sleep.
#include <veska/bug.h>
#include <veska/compiler.h>
#include <veska/errno.h>
#include <veska/mutex.h>
#include <veska/sched.h>

namespace {

int count_xchg(mutex *lock, int v) { return __atomic_exchange_n(&lock->lock_count, v, __ATOMIC_ACQUIRE); }
int count_read(const mutex *lock) { return __atomic_load_n(&lock->lock_count, __ATOMIC_RELAXED); }

ww_mutex *ww_of(mutex *lock) { return container_of(lock, ww_mutex, base); }

// The older context (smaller ticket; the lower address on equal tickets)
// wins; the younger must drop what it holds.
int ww_check_stamp(mutex *lock, ww_acquire_ctx *ctx) {
  ww_acquire_ctx *hold = READ_ONCE(ww_of(lock)->holder_ctx);
  if (!hold) return 0;
  if (ctx->ticket - hold->ticket <= (unsigned long)LONG_MAX && (ctx->ticket != hold->ticket || ctx > hold))
    return -EDEADLK;
  return 0;
}

// Waiters queued behind the previous owner re-check their context against
// the new one: some of them may now have to back off.
void ww_set_context(ww_mutex *lock, ww_acquire_ctx *ctx) {
  ctx->held_count++;
  WRITE_ONCE(lock->holder_ctx, ctx);
  mutex_waiter *w;
  list_for_each_entry(w, &lock->base.waiter_list, link) wake_up_process(w->task);
}

// Out of line: the fast paths that call it stay leaves with no frame.
noinline int mutex_lock_common(mutex *lock, long state, ww_acquire_ctx *ctx) {
  if (ctx && READ_ONCE(ww_of(lock)->holder_ctx) == ctx) return -EALREADY;

  task_struct *task = current;
  int ret = 0;
  if (count_read(lock) == 1 && count_xchg(lock, 0) == 1) goto acquired;

  {
    mutex_waiter waiter = {.link = LIST_HEAD_INIT(waiter.link), .task = task};
    list_add_tail(&waiter.link, &lock->waiter_list);
    for (;;) {
      // -1: whoever holds it now must unlock through the slow path.
      if (count_read(lock) >= 0 && count_xchg(lock, -1) == 1) break;
      if (signal_pending_state(state, task)) {
        ret = -EINTR;
        break;
      }
      if (ctx && ctx->held_count > 0) {
        ret = ww_check_stamp(lock, ctx);
        if (ret) break;
      }
      __set_current_state(state);
      schedule_with_preempt_disabled();
    }
    __set_current_state(TASK_RUNNING);
    list_del(&waiter.link);
    if (ret) return ret;
    // Without waiters the next unlock can take the fast path again.
    if (list_empty(&lock->waiter_list)) __atomic_store_n(&lock->lock_count, 0, __ATOMIC_RELAXED);
  }

acquired:
  if (ctx) ww_set_context(ww_of(lock), ctx);
  return 0;
}

noinline void mutex_unlock_slowpath(mutex *lock) {
  __atomic_store_n(&lock->lock_count, 1, __ATOMIC_RELEASE);
  if (!list_empty(&lock->waiter_list)) {
    mutex_waiter *w = list_first_entry(&lock->waiter_list, mutex_waiter, link);
    wake_up_process(w->task);
  }
}

// The count moves only in process context on the one processor, and the
// kernel does not preempt: nothing runs between the load and the store of
// these steps, so plain accesses serve (the barriers keep the compiler from
// moving the critical section's accesses across them).
bool fastpath_lock(mutex *lock) {
  int c = count_read(lock) - 1;
  __atomic_store_n(&lock->lock_count, c, __ATOMIC_RELAXED);
  __asm__ __volatile__("" ::: "memory");
  return c >= 0;
}

}  // namespace

void __mutex_init(mutex *lock, const char *, void *) {
  lock->lock_count = 1;
  INIT_LIST_HEAD(&lock->waiter_list);
}

void mutex_lock_contended(mutex *lock) { mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr); }
void mutex_unlock_contended(mutex *lock) { mutex_unlock_slowpath(lock); }

void mutex_lock(mutex *lock) { mutex_lock_inline(lock); }

int mutex_lock_interruptible(mutex *lock) {
  if (fastpath_lock(lock)) return 0;
  return mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

int mutex_lock_killable(mutex *lock) {
  if (fastpath_lock(lock)) return 0;
  return mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

int mutex_trylock(mutex *lock) {
  int expected = 1;
  return __atomic_compare_exchange_n(&lock->lock_count, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void mutex_unlock(mutex *lock) { mutex_unlock_inline(lock); }

int atomic_dec_and_mutex_lock(int *counter, mutex *lock) {
  // While the count stays above 0 the mutex is not needed.
  int old = __atomic_load_n(counter, __ATOMIC_RELAXED);
  while (old != 1) {
    if (__atomic_compare_exchange_n(counter, &old, old - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return 0;
  }
  mutex_lock(lock);
  if (__atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL) != 0) {
    mutex_unlock(lock);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Wound/wait mutexes.

void ww_mutex_init(ww_mutex *lock, ww_class *) {
  __mutex_init(&lock->base, "ww_mutex", nullptr);
  lock->holder_ctx = nullptr;
}

void ww_acquire_init(ww_acquire_ctx *ctx, ww_class *cls) {
  ctx->task = current;
  ctx->ticket = __atomic_add_fetch(&cls->stamp, 1, __ATOMIC_RELAXED);
  ctx->held_count = 0;
}

int __ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx) {
  if (fastpath_lock(&lock->base)) {
    ww_set_context(lock, ctx);
    return 0;
  }
  return mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

int __ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx) {
  if (fastpath_lock(&lock->base)) {
    ww_set_context(lock, ctx);
    return 0;
  }
  return mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

void ww_mutex_unlock(ww_mutex *lock) {
  if (lock->holder_ctx) {
    if (lock->holder_ctx->held_count > 0) lock->holder_ctx->held_count--;
    lock->holder_ctx = nullptr;
  }
  mutex_unlock(&lock->base);
}
