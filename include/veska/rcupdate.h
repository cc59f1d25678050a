// Read-copy-update: readers walk shared data without locks, updaters publish
// new versions with release ordering and free old ones only after every
// reader that might still see them has finished (a grace period).
//
// On this non-preemptible uniprocessor a reader is never switched out inside
// its read section, so readers cost nothing: a context switch, or a tick
// taken in user mode, is a quiescent state, and a grace period has passed as
// soon as the processor went through one. Two flavours keep callback lists:
// RCU-sched (plain RCU is the same here) and RCU-bh, whose readers run with
// bottom halves disabled and which also ends when softirqs have run. Callbacks
// run from the RCU softirq with bottom halves disabled.
#pragma once
#include <veska/compiler.h>
#include <veska/types.h>
#include <stddef.h>

// The record embedded in objects freed after a grace period. A `function`
// value below 0x1000 is not a function but the offset of the record inside
// an object to be kfree()d at (record address - offset).
struct deferred_callback {
  deferred_callback *next;
  void (*function)(deferred_callback *record);
};
static_assert(sizeof(deferred_callback) == 2 * sizeof(void *));

typedef void (*rcu_callback_t)(deferred_callback *record);

// Readers: nothing can run between these on this processor except interrupt
// handlers, which never free what a reader holds; only the compiler has to be
// kept from moving loads out of the section.
static inline void rcu_read_lock() { barrier(); }
static inline void rcu_read_unlock() { barrier(); }
static inline void rcu_read_lock_sched() { barrier(); }
static inline void rcu_read_unlock_sched() { barrier(); }

struct [[nodiscard]] rcu_read_guard {
  rcu_read_guard() { rcu_read_lock(); }
  ~rcu_read_guard() { rcu_read_unlock(); }
  rcu_read_guard(const rcu_read_guard &) = delete;
  rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};

// Loads a pointer published with rcu_assign_pointer; dependent loads through
// it see the initialised object.
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_bh(p) rcu_dereference(p)
#define rcu_dereference_sched(p) rcu_dereference(p)
// For the updater, which holds the lock that serialises changes.
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
// Publishes v: every store that initialised *v is visible before the pointer.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
// For values readers cannot yet reach, or NULL.
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// Queue `record` to have `function` called with it after a grace period of
// the flavour. Any context; from the idle task it asks for a reschedule so
// the idle loop passes a quiescent state.
void call_rcu_sched(deferred_callback *record, rcu_callback_t function);
void call_rcu_bh(deferred_callback *record, rcu_callback_t function);
static inline void call_rcu(deferred_callback *record, rcu_callback_t function) { call_rcu_sched(record, function); }

static inline void __kfree_rcu(deferred_callback *record, size_t offset) {
  call_rcu_sched(record, (rcu_callback_t)(uintptr_t)offset);
}
// kfree(ptr) after a grace period; `field` is ptr's embedded deferred_callback.
#define kfree_rcu(ptr, field) __kfree_rcu(&(ptr)->field, offsetof(__typeof__(*(ptr)), field))

// Wait until every reader that began before the call has finished. Process
// context; on this processor a reschedule point.
void synchronize_sched();
static inline void synchronize_rcu() { synchronize_sched(); }
static inline void synchronize_rcu_bh() { synchronize_sched(); }
static inline void synchronize_rcu_expedited() { synchronize_sched(); }
static inline void synchronize_sched_expedited() { synchronize_sched(); }

// Wait until every callback queued before the call has run. Process context.
void rcu_barrier_sched();
void rcu_barrier();
void rcu_barrier_bh();

// Queues records[i] through calls[i] and waits for each; with check_tiny,
// calls that the caller's own quiescent state already satisfies are skipped.
typedef void (*call_rcu_func_t)(deferred_callback *record, rcu_callback_t function);
struct rcu_waiter;
void __wait_rcu_gp(bool check_tiny, int n, call_rcu_func_t *calls, rcu_waiter *records);
// The callback of a waiting record: completes the completion after it.
void wakeme_after_rcu(deferred_callback *record);

// Quiescent states. The scheduler's core pass reports each context switch;
// the tick reports whether it interrupted user mode; the softirq loop
// reports that it ran the pending softirqs (RCU-bh only).
void rcu_note_context_switch();
void rcu_tick_check(int user);

// Each flavour's callback list: `done_end` marks the link after the last
// callback whose grace period has ended. The scheduler tests inline whether
// a switch has anything to note, before it calls rcu_note_context_switch.
struct rcu_cb_list {
  deferred_callback *first_cb;
  deferred_callback **done_end;
  deferred_callback **list_end;
};
struct rcu_flavour_lists {
  rcu_cb_list sched;
  rcu_cb_list bh;
};
extern rcu_flavour_lists rcu_lists;
// Whether a callback was queued since the last quiescent state. A callback
// that an interrupt queues just after the test waits for the next one.
// Both pairs are compared at once, with one branch for the caller.
static __always_inline bool rcu_context_switch_pending() {
  return (((uintptr_t)READ_ONCE(rcu_lists.sched.list_end) ^ (uintptr_t)READ_ONCE(rcu_lists.sched.done_end)) |
          ((uintptr_t)READ_ONCE(rcu_lists.bh.list_end) ^ (uintptr_t)READ_ONCE(rcu_lists.bh.done_end))) != 0;
}
void rcu_bh_qs();

// "rcupdate.rcu_expedited" and /sys/kernel/rcu_expedited.
extern int rcu_expedited;

// Start-up: installs the RCU softirq.
void rcu_core_init();
