// Wait queues, bit waits and completions: who a wake-up reaches and in
// which order, timeouts, the bit-wait key filter and the exclusive hand-on,
// and a stress run of many threads sleeping and waking on shared queues.
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/timer.h>
#include <veska/wait.h>

#include "thread_helpers.h"

namespace {

unsigned queue_length(waitqueue_head *q) {
  irq_save_guard g;
  unsigned n = 0;
  for (list_head *p = q->task_list.next; p != &q->task_list; p = p->next) n++;
  return n;
}

// Entries whose wake function records the call instead of waking a task.
struct recording_entry {
  wait_queue_entry e;
  int id;
  int result;
};
int wake_order[8], wake_flags_seen[8], nwoken;

int recording_wake(wait_queue_entry *e, unsigned, int wake_flags, void *) {
  recording_entry *r = container_of(e, recording_entry, e);
  if (nwoken < 8) {
    wake_order[nwoken] = r->id;
    wake_flags_seen[nwoken] = wake_flags;
    nwoken++;
  }
  return r->result;
}

void init_recording(recording_entry *r, int id, int result) {
  init_waitqueue_func_entry(&r->e, recording_wake);
  r->id = id;
  r->result = result;
}

}  // namespace

SELFTEST(wait, completion_counts_and_timeouts) {
  DECLARE_COMPLETION_ONSTACK(c);
  // Two signals before anyone waits: two waits pass, the third would sleep.
  complete(&c);
  complete(&c);
  EXPECT_TRUE(completion_done(&c));
  wait_for_completion(&c);
  wait_for_completion(&c);
  EXPECT_FALSE(completion_done(&c));
  EXPECT_FALSE(try_wait_for_completion(&c));

  unsigned long start = jiffies;
  EXPECT_EQ(wait_for_completion_timeout(&c, 3), 0ul);
  EXPECT_TRUE(time_after_eq(jiffies, start + 3));

  // Signalled with no ticks left still reports success as 1.
  complete(&c);
  EXPECT_EQ(wait_for_completion_timeout(&c, 0), 1ul);
  complete(&c);
  EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 7), 7);

  // A pending signal ends an interruptible or killable wait before it
  // sleeps, and consumes nothing; an uninterruptible wait ignores it.
  set_thread_flag(TIF_SIGPENDING);
  int r = wait_for_completion_interruptible(&c);
  long rt = wait_for_completion_interruptible_timeout(&c, 5);
  complete(&c);
  wait_for_completion(&c);
  clear_thread_flag(TIF_SIGPENDING);
  EXPECT_EQ(r, -ERESTARTSYS);
  EXPECT_EQ(rt, -ERESTARTSYS);
  EXPECT_FALSE(completion_done(&c));

  complete_all(&c);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(try_wait_for_completion(&c));
  EXPECT_EQ(c.done_count, 0x7fffffffu - 5);
  EXPECT_EQ(wait_for_completion_killable(&c), 0);
}

SELFTEST(wait, wake_up_reaches_exclusive_waiters_in_order) {
  DECLARE_WAIT_QUEUE_HEAD(q);
  recording_entry n1, n2, e1, e2;
  init_recording(&n1, 1, 1);
  init_recording(&n2, 2, 1);
  init_recording(&e1, 3, 1);
  init_recording(&e2, 4, 1);
  // Non-exclusive entries go to the head, exclusive ones to the tail.
  add_wait_queue(&q, &n2.e);
  add_wait_queue(&q, &n1.e);
  add_wait_queue_exclusive(&q, &e1.e);
  add_wait_queue_exclusive(&q, &e2.e);

  struct {
    int nr;
    bool sync;
    int woken;
    int flags;
  } cases[] = {
      {1, false, 3, 0},        // the non-exclusive ones and the first exclusive one
      {0, false, 4, 0},        // everybody
      {2, true, 4, 0},         // synchronous with two: no hint
      {1, true, 3, WF_SYNC},   // synchronous with one: the hint
  };
  for (auto &c : cases) {
    nwoken = 0;
    if (c.sync)
      __wake_up_sync(&q, WAKE_NORMAL, c.nr);
    else
      __wake_up(&q, WAKE_NORMAL, c.nr, nullptr);
    EXPECT_EQ(nwoken, c.woken);
    for (int i = 0; i < nwoken; i++) {
      EXPECT_EQ(wake_order[i], i + 1);
      EXPECT_EQ(wake_flags_seen[i], c.flags);
    }
  }

  // An exclusive entry that woke nobody does not use up the count.
  e1.result = 0;
  nwoken = 0;
  __wake_up(&q, WAKE_NORMAL, 1, nullptr);
  EXPECT_EQ(nwoken, 4);

  __wake_up_sync_key(nullptr, WAKE_NORMAL, 1, nullptr);
  remove_wait_queue(&q, &e2.e);
  EXPECT_TRUE(e2.e.link.next == LIST_POISON1);
  EXPECT_EQ(queue_length(&q), 3u);
}

namespace {

DECLARE_WAIT_QUEUE_HEAD(event_q);
bool event_flag;
test_thread event_waiter;

int wait_for_event_flag(void *) { return (int)wait_event_timeout(event_q, READ_ONCE(event_flag), 500); }

}  // namespace

SELFTEST(wait, wait_event_forms) {
  event_flag = false;
  unsigned long start = jiffies;
  EXPECT_EQ(wait_event_timeout(event_q, READ_ONCE(event_flag), 2), 0);
  EXPECT_TRUE(time_after_eq(jiffies, start + 2));
  EXPECT_EQ(queue_length(&event_q), 0u);

  ASSERT_TRUE(test_thread_start(&event_waiter, wait_for_event_flag, nullptr, "wait-event"));
  ASSERT_TRUE(test_wait_until(queue_length(&event_q) == 1, 50));
  WRITE_ONCE(event_flag, true);
  wake_up(&event_q);
  ASSERT_TRUE(test_thread_join(&event_waiter, 100));
  EXPECT_TRUE(event_waiter.ret > 0);
  EXPECT_EQ(queue_length(&event_q), 0u);
  EXPECT_EQ(wait_event_interruptible(event_q, READ_ONCE(event_flag)), 0);
}

// ---------------------------------------------------------------------------
// Bit waits on one shared queue, as a hashed bucket would be shared.

namespace {

DECLARE_WAIT_QUEUE_HEAD(bit_q);
unsigned long bit_word;
test_thread bit_waiters[2];
bool bit_waiter_done[2];

struct bit_waiter_arg {
  int bit;
  int slot;
};
bit_waiter_arg bit_args[2] = {{3, 0}, {4, 1}};

int wait_for_bit_on_shared_queue(void *p) {
  bit_waiter_arg *a = (bit_waiter_arg *)p;
  wait_bit_record r = {{&bit_word, a->bit, 0}, {0, current, wake_bit_function, LIST_HEAD_INIT(r.wait.link)}};
  int ret = __wait_on_bit(&bit_q, &r, bit_wait, TASK_UNINTERRUPTIBLE);
  WRITE_ONCE(bit_waiter_done[a->slot], true);
  return ret;
}

void clear_word_bit(int bit) { __atomic_fetch_and(&bit_word, ~(1ul << bit), __ATOMIC_RELEASE); }

}  // namespace

SELFTEST(wait, bit_wake_up_matches_word_and_bit) {
  bit_word = (1ul << 3) | (1ul << 4);
  bit_waiter_done[0] = bit_waiter_done[1] = false;
  ASSERT_TRUE(test_thread_start(&bit_waiters[0], wait_for_bit_on_shared_queue, &bit_args[0], "bitwait3"));
  ASSERT_TRUE(test_thread_start(&bit_waiters[1], wait_for_bit_on_shared_queue, &bit_args[1], "bitwait4"));
  ASSERT_TRUE(test_wait_until(queue_length(&bit_q) == 2, 50));

  // Bit 3 still set: nobody may go.
  __wake_up_bit(&bit_q, &bit_word, 3);
  test_sleep(2);
  EXPECT_FALSE(READ_ONCE(bit_waiter_done[0]));
  EXPECT_FALSE(READ_ONCE(bit_waiter_done[1]));

  // Bit 3 clear: only its waiter, not the bit-4 waiter on the same queue.
  clear_word_bit(3);
  __wake_up_bit(&bit_q, &bit_word, 3);
  EXPECT_TRUE(test_thread_join(&bit_waiters[0], 50));
  test_sleep(2);
  EXPECT_FALSE(READ_ONCE(bit_waiter_done[1]));
  EXPECT_EQ(queue_length(&bit_q), 1u);

  clear_word_bit(4);
  __wake_up_bit(&bit_q, &bit_word, 4);
  EXPECT_TRUE(test_thread_join(&bit_waiters[1], 50));
  EXPECT_EQ(bit_waiters[0].ret, 0);
  EXPECT_EQ(bit_waiters[1].ret, 0);
}

namespace {

test_thread lockers[2];
int locker_woken;

// Gives up as a signal would, once it has been woken.
int sleep_then_give_up(wait_bit_key *, unsigned) {
  schedule();
  locker_woken++;
  return -EINTR;
}

struct locker_arg {
  wait_bit_action_f action;
};
locker_arg locker_args[2] = {{sleep_then_give_up}, {bit_wait}};

int take_bit_lock(void *p) {
  locker_arg *a = (locker_arg *)p;
  wait_bit_record r = {{&bit_word, 0, 0}, {0, current, wake_bit_function, LIST_HEAD_INIT(r.wait.link)}};
  return __wait_on_bit_lock(&bit_q, &r, a->action, TASK_UNINTERRUPTIBLE);
}

}  // namespace

SELFTEST(wait, abandoned_bit_lock_wake_up_goes_to_the_next) {
  bit_word = 1;  // held by the test
  locker_woken = 0;
  ASSERT_TRUE(test_thread_start(&lockers[0], take_bit_lock, &locker_args[0], "bitlock0"));
  ASSERT_TRUE(test_wait_until(queue_length(&bit_q) == 1, 50));
  ASSERT_TRUE(test_thread_start(&lockers[1], take_bit_lock, &locker_args[1], "bitlock1"));
  ASSERT_TRUE(test_wait_until(queue_length(&bit_q) == 2, 50));

  // One exclusive wake-up: the first waiter takes it and gives up, which
  // must pass it to the second rather than lose it.
  clear_word_bit(0);
  __wake_up_bit(&bit_q, &bit_word, 0);
  EXPECT_TRUE(test_thread_join(&lockers[0], 50));
  EXPECT_TRUE(test_thread_join(&lockers[1], 50));
  EXPECT_EQ(lockers[0].ret, -EINTR);
  EXPECT_EQ(lockers[1].ret, 0);
  EXPECT_EQ(locker_woken, 1);
  EXPECT_EQ(bit_word, 1ul);  // now held by the second waiter
  EXPECT_EQ(queue_length(&bit_q), 0u);
}

namespace {

unsigned long hashed_word;
int hashed_counter;
test_thread hashed_waiters[2];

int wait_hashed_bit(void *) { return wait_on_bit(&hashed_word, 5, TASK_UNINTERRUPTIBLE); }

int counter_sleep(int *) {
  schedule();
  return 0;
}
int wait_hashed_counter(void *) { return wait_on_atomic_t(&hashed_counter, counter_sleep, TASK_UNINTERRUPTIBLE); }

}  // namespace

SELFTEST(wait, hashed_bit_and_counter_waits) {
  hashed_word = 1ul << 5;
  hashed_counter = 2;
  ASSERT_TRUE(test_thread_start(&hashed_waiters[0], wait_hashed_bit, nullptr, "hashbit"));
  ASSERT_TRUE(test_thread_start(&hashed_waiters[1], wait_hashed_counter, nullptr, "hashcount"));
  waitqueue_head *bq = bit_waitqueue(&hashed_word, 5);
  waitqueue_head *cq = bit_waitqueue(&hashed_counter, -1);
  ASSERT_TRUE(test_wait_until(queue_length(bq) >= 1 && queue_length(cq) >= 1, 50));

  __atomic_fetch_sub(&hashed_counter, 1, __ATOMIC_RELEASE);
  wake_up_atomic_t(&hashed_counter);
  test_sleep(2);
  EXPECT_FALSE(completion_done(&hashed_waiters[1].done));

  __atomic_fetch_and(&hashed_word, ~(1ul << 5), __ATOMIC_RELEASE);
  wake_up_bit(&hashed_word, 5);
  __atomic_fetch_sub(&hashed_counter, 1, __ATOMIC_RELEASE);
  wake_up_atomic_t(&hashed_counter);
  EXPECT_TRUE(test_thread_join(&hashed_waiters[0], 50));
  EXPECT_TRUE(test_thread_join(&hashed_waiters[1], 50));
  EXPECT_EQ(hashed_waiters[0].ret, 0);
  EXPECT_EQ(hashed_waiters[1].ret, 0);
}

// ---------------------------------------------------------------------------
// Stress: producers and consumers of tokens on one queue (exclusive and
// plain waiters mixed), a timer producing from interrupt context, and
// completion ping-pong pairs, for a bounded amount of work. A lost wake-up
// leaves a thread asleep and fails the join.

namespace {

constexpr int PRODUCERS = 4, CONSUMERS = 4, TOKENS_EACH = 60, TIMER_TOKENS = 40;
constexpr int PAIRS = 2, ROUNDS = 150;
constexpr int TOTAL_TOKENS = PRODUCERS * TOKENS_EACH + TIMER_TOKENS;

DECLARE_WAIT_QUEUE_HEAD(token_q);
// Locking: interrupts off.
int tokens, produced, consumed;
bool consumers_stop;
int consumed_by[CONSUMERS];

test_thread producer_threads[PRODUCERS], consumer_threads[CONSUMERS], ping_threads[2 * PAIRS];
wheel_timer token_timer;
int timer_tokens_left;

void put_token() {
  {
    irq_save_guard g;
    tokens++;
    produced++;
  }
  wake_up(&token_q);
}

bool take_token() {
  irq_save_guard g;
  if (!tokens) return false;
  tokens--;
  consumed++;
  return true;
}

bool tokens_or_stop() {
  irq_save_guard g;
  return tokens > 0 || consumers_stop;
}

void token_timer_fn(unsigned long) {
  put_token();
  if (--timer_tokens_left > 0) mod_timer(&token_timer, jiffies + 1);
}

int producer(void *p) {
  int id = (int)(uintptr_t)p;
  for (int i = 0; i < TOKENS_EACH; i++) {
    put_token();
    if ((i + id) % 7 == 0) test_sleep(1);
    else if ((i + id) % 3 == 0) cond_resched();
  }
  return 0;
}

int consumer(void *p) {
  int id = (int)(uintptr_t)p;
  bool exclusive = id & 1;
  for (;;) {
    if (exclusive) {
      DEFINE_WAIT(w);
      for (;;) {
        prepare_to_wait_exclusive(&token_q, &w, TASK_UNINTERRUPTIBLE);
        if (tokens_or_stop()) break;
        schedule();
      }
      finish_wait(&token_q, &w);
    } else {
      wait_event(token_q, tokens_or_stop());
    }
    while (take_token()) {
      consumed_by[id]++;
      if (READ_ONCE(consumed) == TOTAL_TOKENS) {
        WRITE_ONCE(consumers_stop, true);
        wake_up_all(&token_q);
      }
    }
    if (READ_ONCE(consumers_stop)) return 0;
  }
}

struct ping_pair {
  completion ping, pong;
  int pings, pongs;
};
ping_pair pairs[PAIRS];

int pinger(void *p) {
  ping_pair *pp = (ping_pair *)p;
  for (int i = 0; i < ROUNDS; i++) {
    complete(&pp->ping);
    wait_for_completion(&pp->pong);
    pp->pings++;
  }
  return 0;
}

int ponger(void *p) {
  ping_pair *pp = (ping_pair *)p;
  for (int i = 0; i < ROUNDS; i++) {
    if (i % 5 == 0) test_sleep(1);
    wait_for_completion(&pp->ping);
    pp->pongs++;
    complete(&pp->pong);
  }
  return 0;
}

}  // namespace

SELFTEST(wait, stress_no_lost_wake_up) {
  tokens = produced = consumed = 0;
  consumers_stop = false;
  for (int &c : consumed_by) c = 0;
  for (int i = 0; i < CONSUMERS; i++)
    ASSERT_TRUE(test_thread_start(&consumer_threads[i], consumer, (void *)(uintptr_t)i, "consumer"));
  for (int i = 0; i < PAIRS; i++) {
    init_completion(&pairs[i].ping);
    init_completion(&pairs[i].pong);
    pairs[i].pings = pairs[i].pongs = 0;
    ASSERT_TRUE(test_thread_start(&ping_threads[2 * i], pinger, &pairs[i], "pinger"));
    ASSERT_TRUE(test_thread_start(&ping_threads[2 * i + 1], ponger, &pairs[i], "ponger"));
  }
  timer_tokens_left = TIMER_TOKENS;
  setup_timer(&token_timer, token_timer_fn, 0);
  mod_timer(&token_timer, jiffies + 1);
  for (int i = 0; i < PRODUCERS; i++)
    ASSERT_TRUE(test_thread_start(&producer_threads[i], producer, (void *)(uintptr_t)i, "producer"));

  bool all_done = true;
  for (auto &t : producer_threads) all_done &= test_thread_join(&t, 2000);
  for (auto &t : consumer_threads) all_done &= test_thread_join(&t, 2000);
  for (auto &t : ping_threads) all_done &= test_thread_join(&t, 2000);
  EXPECT_TRUE(all_done);
  del_timer_sync(&token_timer);

  EXPECT_EQ(produced, TOTAL_TOKENS);
  EXPECT_EQ(consumed, TOTAL_TOKENS);
  EXPECT_EQ(tokens, 0);
  int sum = 0;
  for (int c : consumed_by) sum += c;
  EXPECT_EQ(sum, TOTAL_TOKENS);
  for (auto &pp : pairs) {
    EXPECT_EQ(pp.pings, ROUNDS);
    EXPECT_EQ(pp.pongs, ROUNDS);
    EXPECT_FALSE(completion_done(&pp.ping));
    EXPECT_FALSE(completion_done(&pp.pong));
  }
  EXPECT_EQ(queue_length(&token_q), 0u);
}
