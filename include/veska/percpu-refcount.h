// Per-CPU reference counts: cheap to take and drop while the object is live
// (each CPU counts in its own counter, no shared atomic), and an ordinary
// atomic count once the owner kills the reference, so that the last put is
// seen and calls the release.
//
// The low two bits of percpu_count_ptr are the mode: bit 0 atomic, bit 1
// dead. In per-CPU mode the shared count carries a bias of 2^31 so that it
// cannot reach zero; the true value is the shared count plus the per-CPU
// counters minus the bias. Mode switches are serialised by the owner and by
// confirm_switch; the per-CPU counters are summed only after an RCU-sched
// grace period, when nobody can still be on the per-CPU path.
#pragma once
#include <veska/gfp.h>
#include <veska/irqflags.h>
#include <veska/percpu.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(percpu_ref *);

constexpr unsigned long __PERCPU_REF_ATOMIC = 1ul << 0;
constexpr unsigned long __PERCPU_REF_DEAD = 1ul << 1;
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned int __PERCPU_REF_FLAG_BITS = 2;

// percpu_ref_init flags.
constexpr unsigned int PERCPU_REF_INIT_ATOMIC = 1u << 0;  // start (and stay) in atomic mode
constexpr unsigned int PERCPU_REF_INIT_DEAD = 1u << 1;    // start killed, with no reference

struct percpu_ref {
  long count;                         // atomic
  unsigned long percpu_count_ptr;     // counter address | mode bits
  percpu_ref_func_t *release;         // when the count reaches zero in atomic mode
  percpu_ref_func_t *confirm_switch;  // set while a switch to atomic mode is in progress
  bool force_atomic;                  // stay atomic even after reinitialisation
  deferred_callback rcu;
};

[[nodiscard]] int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref *ref);
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_reinit(percpu_ref *ref);
void percpu_ref_back_to_percpu(percpu_ref *ref);

static inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-CPU counter, when the reference is in per-CPU mode.
static __always_inline bool __ref_is_percpu(percpu_ref *ref, unsigned long **percpu_countp) {
  unsigned long p = __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED);
  if (__builtin_expect(p & __PERCPU_REF_ATOMIC_DEAD, 0)) return false;
  *percpu_countp = (unsigned long *)p;
  return true;
}

static __always_inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr) {
  unsigned long *percpu_count;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &percpu_count)) {
    unsigned long flags;
    local_irq_save(flags);
    *this_cpu_ptr(percpu_count) += nr;
    local_irq_restore(flags);
  } else {
    __atomic_fetch_add(&ref->count, (long)nr, __ATOMIC_RELAXED);
  }
  rcu_read_unlock_sched();
}

static __always_inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr) {
  unsigned long *percpu_count;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &percpu_count)) {
    unsigned long flags;
    local_irq_save(flags);
    *this_cpu_ptr(percpu_count) -= nr;
    local_irq_restore(flags);
  } else if (__builtin_expect(__atomic_sub_fetch(&ref->count, (long)nr, __ATOMIC_SEQ_CST) == 0, 0)) {
    ref->release(ref);
  }
  rcu_read_unlock_sched();
}

static __always_inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }
static __always_inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }
