// Host stand-ins for the deferred work, mutexes, bottom-half enabling and
// virtual allocations that library code uses. Queued work items wait until
// a test runs them with host_run_work(), so a test decides when a deferred
// resize happens. Test support only.
#include "host_shim.h"

#include <cstdlib>
#include <deque>

// Last: the library's headers rename C library names on the host.
#include <veska/bottom_half.h>
#include <veska/mutex.h>
#include <veska/workqueue.h>

namespace {
std::deque<work_item *> &pending() {
  static std::deque<work_item *> q;
  return q;
}
workqueue *const fake_system_wq = reinterpret_cast<workqueue *>(0x1000);
}  // namespace

workqueue *system_wq = fake_system_wq;

void __mutex_init(mutex *lock, const char *, void *) {
  lock->lock_count = 1;
  INIT_LIST_HEAD(&lock->waiter_list);
}
void mutex_lock(mutex *lock) { lock->lock_count = 0; }
void mutex_unlock(mutex *lock) { lock->lock_count = 1; }

bool queue_work_on(int, workqueue *, work_item *work) {
  if (work->state & WORK_STATE_PENDING) return false;
  work->state |= WORK_STATE_PENDING;
  pending().push_back(work);
  return true;
}

bool cancel_work_sync(work_item *work) {
  auto &q = pending();
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (*it == work) {
      q.erase(it);
      work->state &= ~WORK_STATE_PENDING;
      return true;
    }
  }
  return false;
}

unsigned long host_run_work() {
  unsigned long ran = 0;
  auto &q = pending();
  while (!q.empty()) {
    work_item *w = q.front();
    q.pop_front();
    w->state &= ~WORK_STATE_PENDING;
    w->fn(w);
    ran++;
  }
  return ran;
}

void __local_bh_enable_ip(unsigned long, unsigned int cnt) { preempt_count_sub(cnt); }

void *vzalloc(unsigned long size) { return kzalloc(size, 0); }
void kvfree(const void *p) { kfree(p); }
