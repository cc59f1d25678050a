// Mode switches of per-CPU reference counts. A switch to atomic mode takes
// a reference of its own, so the object cannot be released before the
// per-CPU counts have been folded into the shared count after a grace
// period and the confirmation has run.
#if !defined(VESKA_HOST)
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/percpu-refcount.h>
#include <veska/wait.h>

namespace {

constexpr unsigned long PERCPU_COUNT_BIAS = 1ul << 31;

DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

unsigned long *percpu_count_ptr(percpu_ref *ref) {
  return (unsigned long *)(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

long count_read(percpu_ref *ref) { return __atomic_load_n(&ref->count, __ATOMIC_RELAXED); }

void call_confirm_rcu(deferred_callback *rcu) {
  percpu_ref *ref = container_of(rcu, percpu_ref, rcu);
  ref->confirm_switch(ref);
  ref->confirm_switch = nullptr;
  wake_up_all(&percpu_ref_switch_waitq);
  // The reference the switch took.
  percpu_ref_put(ref);
}

void switch_to_atomic_rcu(deferred_callback *rcu) {
  percpu_ref *ref = container_of(rcu, percpu_ref, rcu);
  unsigned long *percpu_count = percpu_count_ptr(ref);
  unsigned long count = *per_cpu_ptr(percpu_count, 0);
  __atomic_fetch_add(&ref->count, (long)(count - PERCPU_COUNT_BIAS), __ATOMIC_RELAXED);
  WARN_ONCE_AT(count_read(ref) <= 0, "lib/percpu-refcount", 151,
               "percpu ref (%pf) <= 0 (%ld) after switching to atomic", (void *)ref->release,
               count_read(ref));
  call_confirm_rcu(rcu);
}

void noop_confirm_switch(percpu_ref *) {}

void switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch) {
  if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC)) {
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
    WARN_ON_ONCE_AT(ref->confirm_switch, "lib/percpu-refcount", 172);
    ref->confirm_switch = confirm_switch ? confirm_switch : noop_confirm_switch;
    percpu_ref_get(ref);  // dropped after the confirmation
    call_rcu_sched(&ref->rcu, switch_to_atomic_rcu);
  } else if (confirm_switch) {
    // Already atomic: the confirmation still waits for a grace period, as
    // the caller may rely on nobody being on the per-CPU path anymore.
    wait_event(percpu_ref_switch_waitq, !ref->confirm_switch);
    ref->confirm_switch = confirm_switch;
    percpu_ref_get(ref);
    call_rcu_sched(&ref->rcu, call_confirm_rcu);
  }
}

void switch_to_percpu(percpu_ref *ref) {
  unsigned long *percpu_count = percpu_count_ptr(ref);
  if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC)) return;
  // An exited reference has no counter to go back to.
  if (WARN_ON_ONCE(!percpu_count)) return;
  wait_event(percpu_ref_switch_waitq, !ref->confirm_switch);
  __atomic_fetch_add(&ref->count, (long)PERCPU_COUNT_BIAS, __ATOMIC_RELAXED);
  *per_cpu_ptr(percpu_count, 0) = 0;
  __atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
}

}  // namespace

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp) {
  size_t align = max((size_t)1 << __PERCPU_REF_FLAG_BITS, __alignof__(unsigned long));
  unsigned long *counter = (unsigned long *)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
  if (!counter) return -ENOMEM;
  *per_cpu_ptr(counter, 0) = 0;
  ref->percpu_count_ptr = (unsigned long)counter;
  unsigned long start_count = 0;
  ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
  if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
  else
    start_count += PERCPU_COUNT_BIAS;
  if (flags & PERCPU_REF_INIT_DEAD)
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
  else
    start_count++;
  __atomic_store_n(&ref->count, (long)start_count, __ATOMIC_RELAXED);
  ref->release = release;
  ref->confirm_switch = nullptr;
  return 0;
}

void percpu_ref_exit(percpu_ref *ref) {
  unsigned long *percpu_count = percpu_count_ptr(ref);
  if (!percpu_count) return;
  free_percpu(percpu_count);
  ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill) {
  // The initial reference went with the first kill; a second one has
  // nothing of its own to drop.
  if (WARN_ONCE_AT(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "lib/percpu-refcount", 303,
                   "%s called more than once on %pf!", "percpu_ref_kill_and_confirm", (void *)ref->release))
    return;
  ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
  switch_to_atomic(ref, confirm_kill);
  percpu_ref_put(ref);
}

void percpu_ref_reinit(percpu_ref *ref) {
  WARN_ON_ONCE_AT(count_read(ref) != 0 || !(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC),
                  "lib/percpu-refcount", 324);
  ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
  percpu_ref_get(ref);
  if (!ref->force_atomic) switch_to_percpu(ref);
}

void percpu_ref_back_to_percpu(percpu_ref *ref) {
  ref->force_atomic = false;
  if (!(ref->percpu_count_ptr & __PERCPU_REF_DEAD)) switch_to_percpu(ref);
}
#endif
