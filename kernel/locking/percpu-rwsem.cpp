// Per-CPU reader-writer semaphores.
//
// While the grace-period switch is idle, readers only count themselves on
// their CPU. A writer enters the switch, so new readers take the slow path
// through slow_lock and slow_readers, and after one grace period no reader
// can still be on the fast path: it then folds the fast count into
// slow_readers and waits for that to drain. The fast path reopens one grace
// period after the last writer left.
#include <veska/errno.h>
#include <veska/percpu-rwsem.h>
#include <veska/percpu.h>
#include <veska/sched.h>

namespace {

// A reader on the fast path runs between two reschedule points, so it is
// never switched out between this test and its count.
bool update_fast_count(percpu_rwsem *sem, int delta) {
  if (!gp_switch_idle(&sem->rss)) return false;
  *this_cpu_ptr(sem->fast_readers) += (unsigned int)delta;
  return true;
}

unsigned int clear_fast_count(percpu_rwsem *sem) {
  unsigned int *c = per_cpu_ptr(sem->fast_readers, 0);
  unsigned int sum = *c;
  *c = 0;
  return sum;
}

}  // namespace

int __percpu_init_rwsem(percpu_rwsem *sem, const char *name, void *key) {
  sem->fast_readers = (unsigned int *)__alloc_percpu(sizeof(unsigned int), alignof(unsigned int));
  if (!sem->fast_readers) return -ENOMEM;
  __init_rwsem(&sem->slow_lock, name, key);
  gp_switch_init(&sem->rss, GP_FLAVOUR_SCHED);
  sem->slow_readers = 0;
  __init_waitqueue_head(&sem->write_waitq, "&brw->write_waitq", nullptr);
  return 0;
}

void percpu_rwsem_destroy(percpu_rwsem *sem) {
  if (!sem->fast_readers) return;
  gp_switch_teardown(&sem->rss);
  free_percpu(sem->fast_readers);
  sem->fast_readers = nullptr;
}

void percpu_down_read(percpu_rwsem *sem) {
  if (update_fast_count(sem, 1)) return;
  // Sleeps behind a writer; releasing at once lets the writer see us in
  // slow_readers.
  down_read(&sem->slow_lock);
  __atomic_fetch_add(&sem->slow_readers, 1, __ATOMIC_RELAXED);
  up_read(&sem->slow_lock);
}

int percpu_rwsem_down_read_trylock(percpu_rwsem *sem) {
  if (update_fast_count(sem, 1)) return 1;
  if (!down_read_trylock(&sem->slow_lock)) return 0;
  __atomic_fetch_add(&sem->slow_readers, 1, __ATOMIC_RELAXED);
  up_read(&sem->slow_lock);
  return 1;
}

void percpu_up_read(percpu_rwsem *sem) {
  if (update_fast_count(sem, -1)) return;
  // A fast-path reader that leaves after a writer folded the fast count
  // comes here too: its unit was moved into slow_readers.
  if (__atomic_sub_fetch(&sem->slow_readers, 1, __ATOMIC_ACQ_REL) == 0) wake_up_all(&sem->write_waitq);
}

void percpu_down_write(percpu_rwsem *sem) {
  gp_switch_enter(&sem->rss);
  down_write(&sem->slow_lock);
  __atomic_fetch_add(&sem->slow_readers, (int)clear_fast_count(sem), __ATOMIC_RELAXED);
  wait_event(sem->write_waitq, __atomic_load_n(&sem->slow_readers, __ATOMIC_ACQUIRE) == 0);
}

void percpu_up_write(percpu_rwsem *sem) {
  up_write(&sem->slow_lock);
  gp_switch_exit(&sem->rss);
}
