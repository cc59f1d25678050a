// Wait queues: the meeting point between tasks that sleep until a condition
// holds and the code that makes it true.
//
// A sleeper puts an entry (usually on its own stack) on the queue, sets its
// task state, re-checks its condition and calls schedule(); a waker walks the
// queue and calls each entry's wake function. Exclusive entries (at the tail)
// are woken one at a time, the others all together.
//
// Locking: the queue's lock is the disabling of interrupts and takes no
// space; every list change and walk happens with interrupts off, so wake-ups
// may come from interrupt handlers. The sleeper queues its entry before it
// sets its state and checks its condition, so a wake-up between the check and
// schedule() only makes it running again: no wake-up is lost.
//
//   wait_event(q, done);           // sleeps until `done` holds
//   done = true; wake_up(&q);      // in the waker
#pragma once
#include <veska/compiler.h>
#include <veska/list.h>
#include <veska/spinlock.h>
#include <veska/types.h>

struct task_struct;
struct wait_queue_entry;

// entry_flags
#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02

// Returns non-zero when it woke the task.
typedef int (*wait_queue_func_t)(wait_queue_entry *entry, unsigned mode, int wake_flags, void *key);

struct wait_queue_entry {
  unsigned int entry_flags;
  task_struct *sleeper;
  wait_queue_func_t wake_fn;
  // Points at itself while the entry is on no queue; poisoned after
  // remove_wait_queue.
  list_head link;
};

struct waitqueue_head {
  [[no_unique_address]] spinlock_t lock;
  list_head task_list;
};

#define __WAITQUEUE_HEAD_INITIALIZER(name) {{}, LIST_HEAD_INIT((name).task_list)}
#define DECLARE_WAIT_QUEUE_HEAD(name) waitqueue_head name = __WAITQUEUE_HEAD_INITIALIZER(name)

static inline void __init_waitqueue_head(waitqueue_head *q, const char *name, void *key) {
  (void)name;
  (void)key;
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)

// Whether anybody waits. The caller orders this read after its change of
// the condition (a waker that skips an empty queue must not miss a sleeper
// that queued just before).
static inline bool waitqueue_active(const waitqueue_head *q) { return !list_empty(&q->task_list); }

int default_wake_function(wait_queue_entry *entry, unsigned mode, int wake_flags, void *key);
int autoremove_wake_function(wait_queue_entry *entry, unsigned mode, int wake_flags, void *key);
int woken_wake_function(wait_queue_entry *entry, unsigned mode, int wake_flags, void *key);

static inline void init_waitqueue_func_entry(wait_queue_entry *e, wait_queue_func_t fn) {
  e->entry_flags = 0;
  e->sleeper = nullptr;
  e->wake_fn = fn;
  INIT_LIST_HEAD(&e->link);
}
static inline void init_waitqueue_entry(wait_queue_entry *e, task_struct *t) {
  init_waitqueue_func_entry(e, default_wake_function);
  e->sleeper = t;
}

// An entry for the current task that leaves the queue when it is woken.
#define DEFINE_WAIT_FUNC(name, fn) \
  wait_queue_entry name = {0, current, fn, LIST_HEAD_INIT((name).link)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DECLARE_WAITQUEUE(name, tsk) \
  wait_queue_entry name = {0, tsk, default_wake_function, LIST_HEAD_INIT((name).link)}

// The list primitives, for callers that already have interrupts off.
static inline void __add_wait_queue(waitqueue_head *q, wait_queue_entry *e) { list_add(&e->link, &q->task_list); }
static inline void __add_wait_queue_tail(waitqueue_head *q, wait_queue_entry *e) {
  list_add_tail(&e->link, &q->task_list);
}
static inline void __add_wait_queue_exclusive(waitqueue_head *q, wait_queue_entry *e) {
  e->entry_flags |= WQ_FLAG_EXCLUSIVE;
  __add_wait_queue(q, e);
}
static inline void __add_wait_queue_tail_exclusive(waitqueue_head *q, wait_queue_entry *e) {
  e->entry_flags |= WQ_FLAG_EXCLUSIVE;
  __add_wait_queue_tail(q, e);
}
static inline void __remove_wait_queue(waitqueue_head *, wait_queue_entry *e) { list_del(&e->link); }

void add_wait_queue(waitqueue_head *q, wait_queue_entry *e);
void add_wait_queue_exclusive(waitqueue_head *q, wait_queue_entry *e);
void remove_wait_queue(waitqueue_head *q, wait_queue_entry *e);

void prepare_to_wait(waitqueue_head *q, wait_queue_entry *e, long state);
void prepare_to_wait_exclusive(waitqueue_head *q, wait_queue_entry *e, long state);
// 0, or -ERESTARTSYS without queueing when a signal is pending for `state`.
long prepare_to_wait_event(waitqueue_head *q, wait_queue_entry *e, long state);
void finish_wait(waitqueue_head *q, wait_queue_entry *e);
void abort_exclusive_wait(waitqueue_head *q, wait_queue_entry *e, unsigned mode, void *key);
// Sleeps until woken_wake_function ran for the entry or the timeout passed;
// returns the remaining timeout.
long wait_woken(wait_queue_entry *e, unsigned mode, long timeout);

// nr_exclusive 0 wakes every waiter.
void __wake_up(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key);
void __wake_up_locked(waitqueue_head *q, unsigned mode, int nr);
void __wake_up_locked_key(waitqueue_head *q, unsigned mode, void *key);
void __wake_up_sync_key(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key);
void __wake_up_sync(waitqueue_head *q, unsigned mode, int nr_exclusive);

// Modes of the wake-ups (task-state masks).
#define WAKE_NORMAL 3u
#define WAKE_INTERRUPTIBLE 1u

#define wake_up(q) __wake_up(q, WAKE_NORMAL, 1, nullptr)
#define wake_up_nr(q, nr) __wake_up(q, WAKE_NORMAL, nr, nullptr)
#define wake_up_all(q) __wake_up(q, WAKE_NORMAL, 0, nullptr)
#define wake_up_locked(q) __wake_up_locked((q), WAKE_NORMAL, 1)
#define wake_up_all_locked(q) __wake_up_locked((q), WAKE_NORMAL, 0)
#define wake_up_interruptible(q) __wake_up(q, WAKE_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(q, nr) __wake_up(q, WAKE_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(q) __wake_up(q, WAKE_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(q) __wake_up_sync((q), WAKE_INTERRUPTIBLE, 1)
#define wake_up_poll(q, m) __wake_up(q, WAKE_NORMAL, 1, (void *)(uintptr_t)(m))
#define wake_up_locked_poll(q, m) __wake_up_locked_key((q), WAKE_NORMAL, (void *)(uintptr_t)(m))
#define wake_up_interruptible_poll(q, m) __wake_up(q, WAKE_INTERRUPTIBLE, 1, (void *)(uintptr_t)(m))
#define wake_up_interruptible_sync_poll(q, m) __wake_up_sync_key((q), WAKE_INTERRUPTIBLE, 1, (void *)(uintptr_t)(m))

// ---------------------------------------------------------------------------
// Sleeping until a condition holds. Each form re-checks the condition after
// every wake-up; the interruptible and killable forms give -ERESTARTSYS when
// a signal ends the wait, the timed forms the ticks left (at least 1 when the
// condition became true) or 0 on timeout.

long schedule_timeout(long timeout);

#define ___wait_is_interruptible(state) \
  (__builtin_constant_p(state) ? ((state) & 0x81) != 0 : true)

#define ___wait_cond_timeout(condition)      \
  ({                                         \
    bool __cond = (condition);               \
    if (__cond && !__ret) __ret = 1;         \
    __cond || !__ret;                        \
  })

#define ___wait_event(q, condition, state, exclusive, ret, cmd)                  \
  ({                                                                             \
    wait_queue_entry __we;                                                       \
    init_waitqueue_func_entry(&__we, autoremove_wake_function);                  \
    __we.sleeper = current;                                                      \
    if (exclusive) __we.entry_flags = WQ_FLAG_EXCLUSIVE;                         \
    long __ret = ret;                                                            \
    bool __aborted = false;                                                      \
    for (;;) {                                                                   \
      long __intr = prepare_to_wait_event(&(q), &__we, state);                   \
      if (condition) break;                                                      \
      if (___wait_is_interruptible(state) && __intr) {                           \
        __ret = __intr;                                                          \
        if (exclusive) {                                                         \
          abort_exclusive_wait(&(q), &__we, state, nullptr);                     \
          __aborted = true;                                                      \
        }                                                                        \
        break;                                                                   \
      }                                                                          \
      cmd;                                                                       \
    }                                                                            \
    if (!__aborted) finish_wait(&(q), &__we);                                    \
    __ret;                                                                       \
  })

#define wait_event(q, condition)                                                    \
  do {                                                                              \
    if (condition) break;                                                           \
    (void)___wait_event(q, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule());      \
  } while (0)

#define wait_event_timeout(q, condition, timeout)                                        \
  ({                                                                                     \
    long __ret = timeout;                                                                \
    if (!___wait_cond_timeout(condition))                                                \
      __ret = ___wait_event(q, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, 0, \
                            timeout, __ret = schedule_timeout(__ret));                   \
    __ret;                                                                               \
  })

#define wait_event_interruptible(q, condition)                                               \
  ({                                                                                         \
    int __ret = 0;                                                                           \
    if (!(condition)) __ret = (int)___wait_event(q, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()); \
    __ret;                                                                                   \
  })

#define wait_event_interruptible_timeout(q, condition, timeout)                        \
  ({                                                                                   \
    long __ret = timeout;                                                              \
    if (!___wait_cond_timeout(condition))                                              \
      __ret = ___wait_event(q, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, \
                            timeout, __ret = schedule_timeout(__ret));                 \
    __ret;                                                                             \
  })

#define wait_event_interruptible_exclusive(q, condition)                                    \
  ({                                                                                        \
    int __ret = 0;                                                                          \
    if (!(condition)) __ret = (int)___wait_event(q, condition, TASK_INTERRUPTIBLE, 1, 0, schedule()); \
    __ret;                                                                                  \
  })

#define wait_event_killable(q, condition)                                                \
  ({                                                                                     \
    int __ret = 0;                                                                       \
    if (!(condition)) __ret = (int)___wait_event(q, condition, TASK_KILLABLE, 0, 0, schedule()); \
    __ret;                                                                               \
  })

#define wait_event_killable_timeout(q, condition, timeout)                        \
  ({                                                                              \
    long __ret = timeout;                                                         \
    if (!___wait_cond_timeout(condition))                                         \
      __ret = ___wait_event(q, ___wait_cond_timeout(condition), TASK_KILLABLE, 0, \
                            timeout, __ret = schedule_timeout(__ret));            \
    __ret;                                                                        \
  })

// ---------------------------------------------------------------------------
// Bit waits: sleeping until a bit of some word clears, or taking a bit as a
// lock, on queues shared through a hash of the word's address. A bit number
// of -1 names a counter instead (wait_on_atomic_t).

struct wait_bit_key {
  void *word;
  int bit;                // -1 for a counter
  unsigned long timeout;  // absolute tick count, for the timed actions
};

struct wait_bit_record {
  wait_bit_key key;
  wait_queue_entry wait;
};

typedef int (*wait_bit_action_f)(wait_bit_key *key, unsigned mode);

waitqueue_head *bit_waitqueue(void *word, int bit);
int wake_bit_function(wait_queue_entry *e, unsigned mode, int sync, void *key);
int wake_atomic_counter_fn(wait_queue_entry *e, unsigned mode, int sync, void *key);

int __wait_on_bit(waitqueue_head *q, wait_bit_record *r, wait_bit_action_f action, unsigned mode);
int __wait_on_bit_lock(waitqueue_head *q, wait_bit_record *r, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_atomic_t(int *counter, int (*action)(int *counter), unsigned mode);

void __wake_up_bit(waitqueue_head *q, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(int *counter);

int bit_wait(wait_bit_key *key, unsigned mode);
int bit_wait_io(wait_bit_key *key, unsigned mode);
int bit_wait_timeout(wait_bit_key *key, unsigned mode);
int bit_wait_io_timeout(wait_bit_key *key, unsigned mode);

static inline bool wait_bit_test(const void *word, int bit) {
  return (__atomic_load_n((const unsigned long *)word, __ATOMIC_ACQUIRE) >> bit) & 1;
}

// Sleep until the bit is clear; 0, or the action's error (-EINTR).
static inline int wait_on_bit(unsigned long *word, int bit, unsigned mode) {
  if (!wait_bit_test(word, bit)) return 0;
  return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned mode) {
  if (!wait_bit_test(word, bit)) return 0;
  return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}
static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned mode, unsigned long timeout) {
  if (!wait_bit_test(word, bit)) return 0;
  return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}
static inline int wait_on_bit_action(unsigned long *word, int bit, wait_bit_action_f action, unsigned mode) {
  if (!wait_bit_test(word, bit)) return 0;
  return out_of_line_wait_on_bit(word, bit, action, mode);
}
// Take the bit as a lock: set it when clear, else sleep until it clears.
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned mode) {
  if (!(__atomic_fetch_or(word, 1ul << bit, __ATOMIC_ACQUIRE) & (1ul << bit))) return 0;
  return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned mode) {
  if (!(__atomic_fetch_or(word, 1ul << bit, __ATOMIC_ACQUIRE) & (1ul << bit))) return 0;
  return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}
static inline int wait_on_bit_lock_action(unsigned long *word, int bit, wait_bit_action_f action, unsigned mode) {
  if (!(__atomic_fetch_or(word, 1ul << bit, __ATOMIC_ACQUIRE) & (1ul << bit))) return 0;
  return out_of_line_wait_on_bit_lock(word, bit, action, mode);
}
// Sleep until the counter is 0.
static inline int wait_on_atomic_t(int *counter, int (*action)(int *), unsigned mode) {
  if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) == 0) return 0;
  return out_of_line_wait_on_atomic_t(counter, action, mode);
}

// The sleeping forms above expand to the scheduler's calls.
#if !defined(VESKA_HOST)
#include <veska/sched.h>
#endif
