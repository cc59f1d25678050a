// Bit waits: sleeping until a bit of a word clears, taking a bit as a lock,
// and sleeping until a counter reaches 0, on wait queues shared through a
// hash of the word's address (the tables of the memory zone holding it).
//
// A shared queue holds waiters for many words and bits, so every wake-up
// carries its word and bit as the key and each waiter's wake function only
// accepts its own, and only once the bit is clear (the counter 0).
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/sched.h>
#include <veska/timer.h>
#include <veska/wait.h>

namespace {

// The multiplier is odd, so multiplying modulo 2^32 maps distinct inputs to distinct products;
// collisions come only from keeping the top bits.
constexpr u32 golden_ratio_prime_32 = 0x9e370001u;

bool key_bit_set(const wait_bit_key *key) { return wait_bit_test(key->word, key->bit); }

// Returns whether the bit was already set, so false means the caller has just taken it. Acquire
// ordering keeps the accesses that follow from moving ahead of the lock.
bool test_and_set_key_bit(wait_bit_key *key) {
  unsigned long mask = 1ul << key->bit;
  return __atomic_fetch_or((unsigned long *)key->word, mask, __ATOMIC_ACQUIRE) & mask;
}

int counter_read(const int *counter) { return __atomic_load_n(counter, __ATOMIC_ACQUIRE); }

// The link starts out pointing at itself, which prepare_to_wait reads as not queued. The record
// lives on the sleeper's stack, so it must be off the queue before the function returns.
#define DEFINE_WAIT_BIT_RECORD(name, w, b, fn) \
  wait_bit_record name = {{(w), (b), 0}, {0, current, (fn), LIST_HEAD_INIT((name).wait.link)}}

}  // namespace

waitqueue_head *bit_waitqueue(void *word, int bit) {
  const zone *z = page_zone(virt_to_page(word));
  // Waiter and waker must pass the same word and bit to reach the same queue. Address 0x1000 with
  // bit 3 gives 0x20003; with 8 table bits, the product is shifted right by 24 for an index from 0
  // to 255.
  u32 val = (u32)(uintptr_t)word << 5 | (u32)bit;
  return &z->wait_table[(val * golden_ratio_prime_32) >> (32 - z->wait_table_bits)];
}

// The argument is dereferenced without a test, so wake-ups on these queues must carry a
// wait_bit_key. Returning 0 leaves the entry queued and does not use up the walk's exclusive
// wake-up.
int wake_bit_function(wait_queue_entry *e, unsigned mode, int sync, void *arg) {
  wait_bit_key *key = (wait_bit_key *)arg;
  wait_bit_record *r = container_of(e, wait_bit_record, wait);
  if (r->key.word != key->word || r->key.bit != key->bit || key_bit_set(key)) return 0;
  return autoremove_wake_function(e, mode, sync, key);
}

int wake_atomic_counter_fn(wait_queue_entry *e, unsigned mode, int sync, void *arg) {
  wait_bit_key *key = (wait_bit_key *)arg;
  wait_bit_record *r = container_of(e, wait_bit_record, wait);
  // Bit -1 in the key separates counter waiters from bit waiters on the same address.
  if (r->key.word != key->word || r->key.bit != key->bit || counter_read((const int *)key->word) != 0) return 0;
  return autoremove_wake_function(e, mode, sync, key);
}

int __wait_on_bit(waitqueue_head *q, wait_bit_record *r, wait_bit_action_f action, unsigned mode) {
  int ret = 0;
  do {
    // Queueing and setting the state come before the bit is tested, so a wake-up arriving between
    // test and sleep is not lost. Each pass repeats this because a successful wake-up unlinks the
    // entry.
    prepare_to_wait(q, &r->wait, mode);
    if (key_bit_set(&r->key)) ret = action(&r->key, mode);
  } while (key_bit_set(&r->key) && !ret);
  finish_wait(q, &r->wait);
  return ret;
}

int __wait_on_bit_lock(waitqueue_head *q, wait_bit_record *r, wait_bit_action_f action, unsigned mode) {
  do {
    prepare_to_wait_exclusive(q, &r->wait, mode);
    // In a do-while loop, continue jumps to the condition, so this goes straight to the attempt to
    // take the bit. If another task wins it, the loop queues again.
    if (!key_bit_set(&r->key)) continue;
    int ret = action(&r->key, mode);
    if (!ret) continue;
    // Giving up may come after this waiter received the only exclusive wake-up; the abort then
    // hands it to another waiter for the same key.
    abort_exclusive_wait(q, &r->wait, mode, &r->key);
    return ret;
  } while (test_and_set_key_bit(&r->key));
  finish_wait(q, &r->wait);
  return 0;
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned mode) {
  DEFINE_WAIT_BIT_RECORD(r, word, bit, wake_bit_function);
  return __wait_on_bit(bit_waitqueue(word, bit), &r, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout) {
  DEFINE_WAIT_BIT_RECORD(r, word, bit, wake_bit_function);
  // The deadline is absolute, so repeated sleeps in the loop do not extend the total wait.
  r.key.timeout = jiffies + timeout;
  return __wait_on_bit(bit_waitqueue(word, bit), &r, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned mode) {
  DEFINE_WAIT_BIT_RECORD(r, word, bit, wake_bit_function);
  return __wait_on_bit_lock(bit_waitqueue(word, bit), &r, action, mode);
}

void __wake_up_bit(waitqueue_head *q, void *word, int bit) {
  wait_bit_key key = {word, bit, 0};
  // The queue is tested without protection, so the caller must have made the cleared bit or zero
  // counter visible first. The count of 1 limits exclusive waiters only; matching non-exclusive
  // ones met before the walk stops are woken too.
  if (waitqueue_active(q)) __wake_up(q, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

int out_of_line_wait_on_atomic_t(int *counter, int (*action)(int *), unsigned mode) {
  waitqueue_head *q = bit_waitqueue(counter, -1);
  DEFINE_WAIT_BIT_RECORD(r, counter, -1, wake_atomic_counter_fn);
  int ret = 0;
  do {
    prepare_to_wait(q, &r.wait, mode);
    // Leaves with ret still 0 when the counter reached 0 before the action had to sleep.
    if (counter_read(counter) == 0) break;
    ret = action(counter);
  } while (!ret && counter_read(counter) != 0);
  finish_wait(q, &r.wait);
  return ret;
}

void wake_up_atomic_t(int *counter) { __wake_up_bit(bit_waitqueue(counter, -1), counter, -1); }

// ---------------------------------------------------------------------------
// Actions: how a waiter sleeps, and whether a signal ends the wait.

namespace {

int signal_result(unsigned mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

}  // namespace

// A result of 0 only means that no signal ends the wait; the calling loop must test the bit again.
int bit_wait(wait_bit_key *, unsigned mode) {
  schedule();
  return signal_result(mode);
}

int bit_wait_io(wait_bit_key *, unsigned mode) {
  io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
  return signal_result(mode);
}

int bit_wait_timeout(wait_bit_key *key, unsigned mode) {
  unsigned long now = READ_ONCE(jiffies);
  if (time_after_eq(now, key->timeout)) return -EAGAIN;
  // Sleeps just for the remainder: with a deadline of 500 and now at 480, at most 20 jiffies. The
  // unsigned subtraction stays correct when jiffies wraps.
  schedule_timeout((long)(key->timeout - now));
  return signal_result(mode);
}

int bit_wait_io_timeout(wait_bit_key *key, unsigned mode) {
  unsigned long now = READ_ONCE(jiffies);
  // A deadline already reached gives -EAGAIN without sleeping, and the wait loop passes that to
  // its caller.
  if (time_after_eq(now, key->timeout)) return -EAGAIN;
  io_schedule_timeout((long)(key->timeout - now));
  return signal_result(mode);
}
