// Read-copy-update: readers walk shared data without locks, updaters publish
// new versions with release ordering and free old ones only after every
// reader that might still see them has finished (a grace period).
//
// INTERIM (see docs/interim-services.md): on this non-preemptible
// uniprocessor a read section is a compiler barrier, but the grace-period
// machinery that runs queued callbacks does not exist yet. call_rcu_sched()
// and friends queue their record on one list that nothing drains on its own:
// objects handed to them stay allocated (never freed early) until
// rcu_barrier_interim_run() is called. The grace-period core replaces the
// out-of-line half in lib/up_interim.cpp and keeps these declarations.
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

// Readers: nothing can run between these on this processor except interrupt
// handlers, which never free what a reader holds; only the compiler has to be
// kept from moving loads out of the section.
static inline void rcu_read_lock() { barrier(); }
static inline void rcu_read_unlock() { barrier(); }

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
// For the updater, which holds the lock that serialises changes.
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
// Publishes v: every store that initialised *v is visible before the pointer.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
// For values readers cannot yet reach, or NULL.
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// Queue `record` to have `function` called with it after a grace period
// (the RCU and RCU-sched flavours are one here).
void call_rcu_sched(deferred_callback *record, void (*function)(deferred_callback *record));
void call_rcu_bh(deferred_callback *record, void (*function)(deferred_callback *record));

static inline void __kfree_rcu(deferred_callback *record, size_t offset) {
  call_rcu_sched(record, (void (*)(deferred_callback *))(uintptr_t)offset);
}
// kfree(ptr) after a grace period; `field` is ptr's embedded deferred_callback.
#define kfree_rcu(ptr, field) __kfree_rcu(&(ptr)->field, offsetof(__typeof__(*(ptr)), field))

// INTERIM: runs every queued callback (and those they queue) now. Only for
// callers that know no reader can still hold the objects: tests, and the
// idle loop until the grace-period core exists. Returns how many ran.
unsigned long rcu_barrier_interim_run();
