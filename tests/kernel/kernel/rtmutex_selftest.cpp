// Real-time mutexes: a real-time waiter boosts the owner until the unlock,
// along a chain of two locks; a futex-mode lock that closes a cycle or runs
// past "max_lock_depth" fails with EDEADLK (the depth message once per
// limit) and leaves the other waiters alone; timed locks time out; trylock's rules, softirq context included;
// an unlocked lock waits for its top waiter unless a more urgent task asks.
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/interrupt.h>
#include <veska/bottom_half.h>
#include <veska/rtmutex.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

#include "log_search.h"
#include "thread_helpers.h"

namespace {

DEFINE_RT_MUTEX(lock_a);
DEFINE_RT_MUTEX(lock_b);
rt_mutex chain[4];

test_thread threads[5];

bool has_waiters(const rt_mutex *l) {
  irq_save_guard g;
  return !RB_EMPTY_ROOT(&l->waiter_tree);
}

bool blocked_on(task_struct *t, rt_mutex *l) {
  irq_save_guard g;
  return t->pi_waiting_on && t->pi_waiting_on->blocked_lock == l;
}

void become_fifo(int prio) {
  sched_param p = {prio};
  (void)sched_setscheduler_nocheck(current, SCHED_FIFO, &p);
}

// Puts the runner back to its normal policy when a case changed it.
struct [[nodiscard]] runner_policy_guard {
  ~runner_policy_guard() {
    sched_param p = {0};
    (void)sched_setscheduler_nocheck(current, SCHED_NORMAL, &p);
  }
};

int fifo10_takes_a(void *) {
  become_fifo(10);
  rt_mutex_lock(&lock_a);
  rt_mutex_unlock(&lock_a);
  return 0;
}

// Holds b, then waits for a.
int holds_b_takes_a(void *) {
  rt_mutex_lock(&lock_b);
  rt_mutex_lock(&lock_a);
  rt_mutex_unlock(&lock_a);
  rt_mutex_unlock(&lock_b);
  return 0;
}

int fifo10_takes_b(void *) {
  become_fifo(10);
  rt_mutex_lock(&lock_b);
  rt_mutex_unlock(&lock_b);
  return 0;
}

int timed_take_a(void *) {
  hrtimer_sleeper to;
  hrtimer_init(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  hrtimer_init_sleeper(&to, current);
  hrtimer_set_expires_range_ns(&to.timer, ktime_get() + 20 * NSEC_PER_MSEC, 0);
  int r = rt_mutex_timed_lock(&lock_a, &to);
  if (!r) rt_mutex_unlock(&lock_a);
  return r;
}

// Holds chain[i] and waits for chain[i + 1].
int chain_link(void *arg) {
  int i = (int)(uintptr_t)arg;
  rt_mutex_lock(&chain[i]);
  rt_mutex_lock(&chain[i + 1]);
  rt_mutex_unlock(&chain[i + 1]);
  rt_mutex_unlock(&chain[i]);
  return 0;
}

int futex_lock_chain0(void *) {
  int r = rt_mutex_futex_lock_timed(&chain[0], nullptr);
  if (!r) rt_mutex_unlock(&chain[0]);
  return r;
}

int takes_a(void *) {
  rt_mutex_lock(&lock_a);
  rt_mutex_unlock(&lock_a);
  return 0;
}

int softirq_trylock_result = -1;
void trylock_in_softirq(unsigned long) { softirq_trylock_result = rt_mutex_trylock(&lock_b); }

}  // namespace

SELFTEST(rtmutex, fifo_waiter_boosts_owner_until_unlock) {
  int base = current->base_prio;
  ASSERT_TRUE(base >= MAX_RT_PRIO);
  rt_mutex_lock(&lock_a);
  EXPECT_EQ(current->eff_prio, base);
  bool started = test_thread_start(&threads[0], fifo10_takes_a, nullptr, "rt-waiter");
  EXPECT_TRUE(started);
  EXPECT_TRUE(started && test_wait_until(blocked_on(threads[0].task, &lock_a), 50));
  // FIFO priority 10 is effective priority 89.
  EXPECT_EQ(current->eff_prio, 89);
  EXPECT_TRUE(rt_task(current));
  rt_mutex_unlock(&lock_a);
  EXPECT_EQ(current->eff_prio, base);
  EXPECT_FALSE(rt_task(current));
  if (started) EXPECT_TRUE(test_thread_join(&threads[0], 100));
  EXPECT_FALSE(rt_mutex_is_locked(&lock_a));
  EXPECT_EQ(lock_a.owner_word, 0ul);
}

SELFTEST(rtmutex, chain_of_two_locks_boosts_the_last_owner) {
  int base = current->base_prio;
  rt_mutex_lock(&lock_a);
  bool b_started = test_thread_start(&threads[0], holds_b_takes_a, nullptr, "rt-middle");
  EXPECT_TRUE(b_started && test_wait_until(blocked_on(threads[0].task, &lock_a), 50));
  bool a_started = b_started && test_thread_start(&threads[1], fifo10_takes_b, nullptr, "rt-top");
  EXPECT_TRUE(a_started && test_wait_until(blocked_on(threads[1].task, &lock_b), 50));
  if (a_started) {
    EXPECT_EQ(threads[0].task->eff_prio, 89);
    EXPECT_EQ(current->eff_prio, 89);
  }
  rt_mutex_unlock(&lock_a);
  EXPECT_EQ(current->eff_prio, base);
  if (b_started) EXPECT_TRUE(test_thread_join(&threads[0], 100));
  if (a_started) EXPECT_TRUE(test_thread_join(&threads[1], 100));
  EXPECT_FALSE(rt_mutex_is_locked(&lock_a));
  EXPECT_FALSE(rt_mutex_is_locked(&lock_b));
}

SELFTEST(rtmutex, futex_lock_closing_a_cycle_is_edeadlk) {
  rt_mutex_lock(&lock_a);
  bool started = test_thread_start(&threads[0], holds_b_takes_a, nullptr, "rt-cycle");
  EXPECT_TRUE(started && test_wait_until(blocked_on(threads[0].task, &lock_a), 50));
  if (started) {
    // This task holds a; the other holds b and waits for a.
    EXPECT_EQ(rt_mutex_futex_lock_timed(&lock_b, nullptr), -EDEADLK);
    EXPECT_EQ(current->pi_waiting_on, (rt_mutex_waiter *)nullptr);
    EXPECT_FALSE(has_waiters(&lock_b));
    EXPECT_EQ(lock_b.owner_word, (unsigned long)threads[0].task);
    EXPECT_TRUE(blocked_on(threads[0].task, &lock_a));
  }
  rt_mutex_unlock(&lock_a);
  if (started) EXPECT_TRUE(test_thread_join(&threads[0], 100));
  EXPECT_FALSE(rt_mutex_is_locked(&lock_b));
}

SELFTEST(rtmutex, chain_past_max_lock_depth_is_edeadlk) {
  for (rt_mutex &m : chain) rt_mutex_init(&m);
  int saved = max_lock_depth;
  rt_mutex_lock(&chain[3]);
  // chain[i]'s owner waits for chain[i + 1]: three blocked owners, then
  // this task.
  int started = 0;
  for (int i = 2; i >= 0; i--) {
    if (!test_thread_start(&threads[started], chain_link, (void *)(uintptr_t)i, "rt-chain")) break;
    EXPECT_TRUE(test_wait_until(blocked_on(threads[started].task, &chain[i + 1]), 50));
    started++;
  }
  EXPECT_EQ(started, 3);
  // The message comes once per configured limit: twice at 2 gives one,
  // then 1 gives another.
  u64 seq = log_seq_now();
  const int limits[] = {2, 2, 1};
  for (int limit : limits) {
    max_lock_depth = limit;
    bool req = started == 3 && test_thread_start(&threads[3], futex_lock_chain0, nullptr, "rt-request");
    EXPECT_TRUE(req && test_thread_join(&threads[3], 50));
    if (req) EXPECT_EQ(threads[3].ret, -EDEADLK);
  }
  max_lock_depth = saved;
  EXPECT_EQ(logged_since(seq, "Maximum lock depth 2 reached task: rt-request ("), 1);
  EXPECT_EQ(logged_since(seq, "Maximum lock depth 1 reached task: rt-request ("), 1);
  rt_mutex_unlock(&chain[3]);
  for (int i = 0; i < started; i++) EXPECT_TRUE(test_thread_join(&threads[i], 100));
  for (rt_mutex &m : chain) EXPECT_FALSE(rt_mutex_is_locked(&m));
}

SELFTEST(rtmutex, timed_lock_times_out_and_leaves_no_waiter) {
  rt_mutex_lock(&lock_a);
  bool started = test_thread_start(&threads[0], timed_take_a, nullptr, "rt-timed");
  EXPECT_TRUE(started && test_thread_join(&threads[0], 100));
  if (started) EXPECT_EQ(threads[0].ret, -ETIMEDOUT);
  EXPECT_FALSE(has_waiters(&lock_a));
  // No stale waiters flag: the unlock is the fast one.
  EXPECT_EQ(lock_a.owner_word, (unsigned long)current);
  rt_mutex_unlock(&lock_a);
  EXPECT_EQ(lock_a.owner_word, 0ul);
}

SELFTEST(rtmutex, trylock_rules) {
  EXPECT_EQ(rt_mutex_trylock(&lock_b), 1);
  EXPECT_EQ(rt_mutex_owner(&lock_b), current);
  rt_mutex_unlock(&lock_b);
  // From softirq context it refuses (with a warning), even a free lock.
  tasklet t;
  tasklet_init(&t, trylock_in_softirq, 0);
  softirq_trylock_result = -1;
  local_bh_disable();
  tasklet_schedule(&t);
  local_bh_enable();
  EXPECT_TRUE(test_wait_until(READ_ONCE(softirq_trylock_result) != -1, 10));
  EXPECT_EQ(softirq_trylock_result, 0);
  EXPECT_FALSE(rt_mutex_is_locked(&lock_b));
}

SELFTEST(rtmutex, unlocked_lock_waits_for_its_top_waiter) {
  runner_policy_guard restore;
  rt_mutex_lock(&lock_a);
  bool started = test_thread_start(&threads[0], takes_a, nullptr, "rt-next");
  EXPECT_TRUE(started && test_wait_until(blocked_on(threads[0].task, &lock_a), 50));
  if (started) {
    rt_mutex_unlock(&lock_a);
    // Released but not handed over: no owner until the waiter runs.
    EXPECT_EQ(lock_a.owner_word, RT_MUTEX_HAS_WAITERS);
    EXPECT_EQ(rt_mutex_trylock(&lock_a), 0);
    // A more urgent task may go first.
    become_fifo(1);
    EXPECT_EQ(rt_mutex_trylock(&lock_a), 1);
    EXPECT_EQ(rt_mutex_owner(&lock_a), current);
    // The waiter is this task's booster now, but a less urgent one: the
    // priority stays the task's own.
    EXPECT_EQ(rt_mutex_top_booster(current), threads[0].task);
    EXPECT_EQ(current->eff_prio, 98);
  }
  rt_mutex_unlock(&lock_a);
  if (started) EXPECT_TRUE(test_thread_join(&threads[0], 100));
  EXPECT_EQ(lock_a.owner_word, 0ul);
}
