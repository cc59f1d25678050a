// Sleeping locks: the order in which waiters get a mutex, a semaphore and
// a reader-writer semaphore, the hand-over rules that decide who may take a
// freed lock, wound/wait back-off, and the per-CPU reader-writer
// semaphore's fast and slow paths across a grace period.
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/mutex.h>
#include <veska/percpu-rwsem.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/semaphore.h>

#include "thread_helpers.h"

namespace {

unsigned list_length(list_head *h) {
  irq_save_guard g;
  unsigned n = 0;
  for (list_head *p = h->next; p != h; p = p->next) n++;
  return n;
}

// The order in which threads got the lock under test.
int got_order[8];
int ngot;
void record_got(int id) { got_order[ngot++] = id; }

test_thread waiters[4];

DEFINE_MUTEX(test_mutex);

int take_mutex(void *p) {
  mutex_lock(&test_mutex);
  record_got((int)(uintptr_t)p);
  mutex_unlock(&test_mutex);
  return 0;
}

}  // namespace

SELFTEST(locking, mutex_waiters_in_arrival_order) {
  ngot = 0;
  mutex_lock(&test_mutex);
  EXPECT_TRUE(mutex_is_locked(&test_mutex));
  EXPECT_EQ(mutex_trylock(&test_mutex), 0);
  // A waiter that cannot be started ends the case only after the lock is
  // given back and the started ones are gone, so later cases can take it.
  int started = 0;
  for (; started < 3; started++) {
    if (!test_thread_start(&waiters[started], take_mutex, (void *)(uintptr_t)(started + 1), "mutex-waiter"))
      break;
    EXPECT_TRUE(test_wait_until(list_length(&test_mutex.waiter_list) == (unsigned)started + 1, 50));
  }
  EXPECT_EQ(started, 3);
  EXPECT_TRUE(test_mutex.lock_count < 0);
  mutex_unlock(&test_mutex);
  for (int i = 0; i < started; i++) EXPECT_TRUE(test_thread_join(&waiters[i], 100));
  EXPECT_EQ(ngot, 3);
  for (int i = 0; i < ngot; i++) EXPECT_EQ(got_order[i], i + 1);
  // The last one out left no waiters: the fast path is open again.
  EXPECT_EQ(test_mutex.lock_count, 1);
}

SELFTEST(locking, mutex_woken_waiter_can_be_overtaken) {
  ngot = 0;
  mutex_lock(&test_mutex);
  if (!test_thread_start(&waiters[0], take_mutex, (void *)1, "mutex-waiter")) {
    mutex_unlock(&test_mutex);
    ASSERT_TRUE(false && "waiter started");
  }
  ASSERT_TRUE(test_wait_until(list_length(&test_mutex.waiter_list) == 1, 50));
  // The waiter is woken but not given the lock; it has not run yet when
  // this task asks again, so this task gets it.
  mutex_unlock(&test_mutex);
  EXPECT_EQ(mutex_trylock(&test_mutex), 1);
  test_sleep(2);
  EXPECT_EQ(ngot, 0);
  EXPECT_EQ(list_length(&test_mutex.waiter_list), 1u);
  mutex_unlock(&test_mutex);
  EXPECT_TRUE(test_thread_join(&waiters[0], 100));
  EXPECT_EQ(ngot, 1);
}

SELFTEST(locking, atomic_dec_and_mutex_lock) {
  struct {
    int start, ret, after;
  } cases[] = {{3, 0, 2}, {2, 0, 1}, {1, 1, 0}};
  for (auto &c : cases) {
    int counter = c.start;
    EXPECT_EQ(atomic_dec_and_mutex_lock(&counter, &test_mutex), c.ret);
    EXPECT_EQ(counter, c.after);
    EXPECT_EQ(mutex_is_locked(&test_mutex), c.ret == 1);
    if (c.ret) mutex_unlock(&test_mutex);
  }
}

namespace {

DEFINE_WW_CLASS(test_ww_class);
ww_mutex ww_a, ww_b;
ww_acquire_ctx older_ctx;
test_thread ww_thread;

// The older context holds `a` and asks for `b`, held by a younger one: it
// waits rather than backing off.
int older_takes_both(void *) {
  int r = ww_mutex_lock(&ww_a, &older_ctx);
  if (r) return r;
  r = ww_mutex_lock(&ww_b, &older_ctx);
  if (r) return r;
  int held = (int)older_ctx.held_count;
  ww_mutex_unlock(&ww_b);
  ww_mutex_unlock(&ww_a);
  return held;
}

}  // namespace

SELFTEST(locking, ww_mutex_older_context_wins) {
  ww_mutex_init(&ww_a, &test_ww_class);
  ww_mutex_init(&ww_b, &test_ww_class);
  ww_acquire_ctx ctx;
  ww_acquire_init(&older_ctx, &test_ww_class);
  ww_acquire_init(&ctx, &test_ww_class);
  EXPECT_TRUE(ctx.ticket > older_ctx.ticket);

  EXPECT_EQ(ww_mutex_lock(&ww_b, &ctx), 0);
  EXPECT_EQ(ww_mutex_lock(&ww_b, &ctx), -EALREADY);
  if (!test_thread_start(&ww_thread, older_takes_both, nullptr, "ww-older")) {
    ww_mutex_unlock(&ww_b);
    ASSERT_TRUE(false && "older context started");
  }
  EXPECT_TRUE(test_wait_until(list_length(&ww_b.base.waiter_list) == 1, 50));
  // The younger context, holding b, must back off from a.
  EXPECT_EQ(ww_mutex_lock(&ww_a, &ctx), -EDEADLK);
  EXPECT_EQ(ctx.held_count, 1u);
  ww_mutex_unlock(&ww_b);
  EXPECT_EQ(ctx.held_count, 0u);
  ASSERT_TRUE(test_thread_join(&ww_thread, 100));
  EXPECT_EQ(ww_thread.ret, 2);
  EXPECT_FALSE(ww_mutex_is_locked(&ww_a));
  EXPECT_FALSE(ww_mutex_is_locked(&ww_b));
}

// ---------------------------------------------------------------------------
// Semaphores.

namespace {

semaphore test_sem;

int take_sem(void *p) {
  down(&test_sem);
  record_got((int)(uintptr_t)p);
  return 0;
}

}  // namespace

SELFTEST(locking, semaphore_hands_units_over_in_order) {
  sema_init(&test_sem, 0);
  EXPECT_EQ(down_trylock(&test_sem), 1);
  EXPECT_EQ(test_sem.units, 0u);
  unsigned long start = jiffies;
  EXPECT_EQ(down_timeout(&test_sem, 5), -ETIME);
  EXPECT_TRUE(time_after_eq(jiffies, start + 5));

  ngot = 0;
  int started = 0;
  for (; started < 3; started++) {
    if (!test_thread_start(&waiters[started], take_sem, (void *)(uintptr_t)(started + 1), "sem-waiter")) break;
    EXPECT_TRUE(test_wait_until(list_length(&test_sem.waiter_list) == (unsigned)started + 1, 50));
  }
  if (started < 3) {
    // A waiter could not be started: let the others go before giving up,
    // so no thread is left waiting on the semaphore.
    for (int i = 0; i < started; i++) up(&test_sem);
    for (int i = 0; i < started; i++) (void)test_thread_join(&waiters[i], 100);
    ASSERT_TRUE(started == 3);
  }
  // The unit goes to the first waiter directly: nothing is left to take.
  up(&test_sem);
  EXPECT_EQ(test_sem.units, 0u);
  EXPECT_EQ(down_trylock(&test_sem), 1);
  up(&test_sem);
  up(&test_sem);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(test_thread_join(&waiters[i], 100));
  EXPECT_EQ(ngot, 3);
  for (int i = 0; i < ngot; i++) EXPECT_EQ(got_order[i], i + 1);
  up(&test_sem);
  EXPECT_EQ(test_sem.units, 1u);
  EXPECT_EQ(down_trylock(&test_sem), 0);
}

// ---------------------------------------------------------------------------
// Reader-writer semaphores.

namespace {

DECLARE_RWSEM(test_rwsem);
completion rwsem_release;

struct rw_arg {
  int id;
  bool writer;
};
rw_arg rw_args[4] = {{1, false}, {2, false}, {3, true}, {4, false}};

int take_rwsem(void *p) {
  rw_arg *a = (rw_arg *)p;
  if (a->writer)
    down_write(&test_rwsem);
  else
    down_read(&test_rwsem);
  record_got(a->id);
  // Hold until the test lets go, so it can look at who is in.
  wait_for_completion(&rwsem_release);
  if (a->writer)
    up_write(&test_rwsem);
  else
    up_read(&test_rwsem);
  return 0;
}

}  // namespace

SELFTEST(locking, rwsem_admits_reader_runs_then_writers) {
  ngot = 0;
  init_completion(&rwsem_release);
  down_write(&test_rwsem);
  EXPECT_EQ(test_rwsem.holders, -1);
  // Queued as R1 R2 W R3.
  int started = 0;
  for (; started < 4; started++) {
    if (!test_thread_start(&waiters[started], take_rwsem, &rw_args[started], "rwsem-waiter")) break;
    EXPECT_TRUE(test_wait_until(list_length(&test_rwsem.waiter_list) == (unsigned)started + 1, 50));
  }
  if (started < 4) {
    // Give the lock back and let the started waiters through first.
    up_write(&test_rwsem);
    complete_all(&rwsem_release);
    for (int i = 0; i < started; i++) (void)test_thread_join(&waiters[i], 100);
    ASSERT_TRUE(started == 4);
  }
  up_write(&test_rwsem);
  // R1 and R2 are counted in before they even run; W and R3 wait.
  EXPECT_EQ(test_rwsem.holders, 2);
  EXPECT_EQ(list_length(&test_rwsem.waiter_list), 2u);
  ASSERT_TRUE(test_wait_until(ngot == 2, 50));
  test_sleep(2);
  EXPECT_EQ(ngot, 2);
  EXPECT_EQ(down_read_trylock(&test_rwsem), 0);  // queued behind the writer

  // Letting everyone go: W after both readers, then R3 alone.
  complete_all(&rwsem_release);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(test_thread_join(&waiters[i], 100));
  EXPECT_EQ(ngot, 4);
  EXPECT_EQ(got_order[0] + got_order[1], 3);
  EXPECT_EQ(got_order[2], 3);
  EXPECT_EQ(got_order[3], 4);
  EXPECT_EQ(test_rwsem.holders, 0);
}

SELFTEST(locking, rwsem_downgrade_admits_readers_only) {
  ngot = 0;
  init_completion(&rwsem_release);
  rw_arg reader = {1, false}, writer = {2, true};
  down_write(&test_rwsem);
  bool reader_started = test_thread_start(&waiters[0], take_rwsem, &reader, "rwsem-reader");
  if (reader_started) EXPECT_TRUE(test_wait_until(list_length(&test_rwsem.waiter_list) == 1, 50));
  bool writer_started = reader_started && test_thread_start(&waiters[1], take_rwsem, &writer, "rwsem-writer");
  if (!writer_started) {
    up_write(&test_rwsem);
    complete_all(&rwsem_release);
    if (reader_started) (void)test_thread_join(&waiters[0], 100);
    ASSERT_TRUE(writer_started);
  }
  EXPECT_TRUE(test_wait_until(list_length(&test_rwsem.waiter_list) == 2, 50));
  downgrade_write(&test_rwsem);
  EXPECT_EQ(test_rwsem.holders, 2);
  EXPECT_EQ(list_length(&test_rwsem.waiter_list), 1u);
  up_read(&test_rwsem);
  complete_all(&rwsem_release);
  EXPECT_TRUE(test_thread_join(&waiters[0], 100));
  EXPECT_TRUE(test_thread_join(&waiters[1], 100));
  EXPECT_EQ(ngot, 2);
  EXPECT_EQ(got_order[0], 1);
  EXPECT_EQ(got_order[1], 2);
}

// ---------------------------------------------------------------------------
// The per-CPU reader-writer semaphore.

SELFTEST(locking, percpu_rwsem_paths_across_grace_periods) {
  percpu_rwsem sem;
  ASSERT_TRUE(percpu_init_rwsem(&sem) == 0);

  percpu_down_read(&sem);
  EXPECT_EQ(*sem.fast_readers, 1u);
  EXPECT_EQ(sem.slow_readers, 0);
  percpu_up_read(&sem);
  EXPECT_EQ(*sem.fast_readers, 0u);

  percpu_down_write(&sem);
  EXPECT_EQ(percpu_rwsem_down_read_trylock(&sem), 0);
  percpu_up_write(&sem);

  // Until a grace period has passed, readers stay on the slow path.
  percpu_down_read(&sem);
  EXPECT_EQ(*sem.fast_readers, 0u);
  EXPECT_EQ(sem.slow_readers, 1);
  percpu_up_read(&sem);
  EXPECT_EQ(sem.slow_readers, 0);

  // A writer entering again before that grace period reuses the one
  // already waited for; the callback that comes while it is inside is
  // dropped, so readers stay slow until a grace period after it leaves.
  percpu_down_write(&sem);
  EXPECT_EQ(sem.rss.gp_phase, 2);
  EXPECT_EQ(sem.rss.callback_phase, 1);
  rcu_barrier_sched();
  EXPECT_EQ(sem.rss.callback_phase, 0);
  EXPECT_FALSE(gp_switch_idle(&sem.rss));
  percpu_up_write(&sem);
  EXPECT_EQ(sem.rss.callback_phase, 1);
  rcu_barrier_sched();
  EXPECT_TRUE(gp_switch_idle(&sem.rss));
  EXPECT_EQ(sem.rss.callback_phase, 0);

  percpu_down_read(&sem);
  EXPECT_EQ(*sem.fast_readers, 1u);
  percpu_up_read(&sem);
  percpu_rwsem_destroy(&sem);
  EXPECT_TRUE(sem.fast_readers == nullptr);
}
