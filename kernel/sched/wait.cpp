// Wait queues: queueing sleepers and waking them.
//
// Every change of a queue happens with interrupts off: wake-ups come from
// interrupt handlers too. The walk itself is in wake_up_common.h.
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kthread.h>
#include <veska/sched.h>
#include <veska/wait.h>

#include "wake_up_common.h"

void add_wait_queue(waitqueue_head *q, wait_queue_entry *e) {
  e->entry_flags &= ~WQ_FLAG_EXCLUSIVE;
  irq_save_guard g;
  __add_wait_queue(q, e);
}

void add_wait_queue_exclusive(waitqueue_head *q, wait_queue_entry *e) {
  e->entry_flags |= WQ_FLAG_EXCLUSIVE;
  irq_save_guard g;
  __add_wait_queue_tail(q, e);
}

void remove_wait_queue(waitqueue_head *q, wait_queue_entry *e) {
  irq_save_guard g;
  __remove_wait_queue(q, e);
}

namespace {

noinline void wake_up_walk(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key) {
  __wake_up_common<true>(q, mode, nr_exclusive, 0, key);
}

noinline void wake_up_sync_walk(waitqueue_head *q, unsigned mode, int nr_exclusive, int wake_flags, void *key) {
  __wake_up_common(q, mode, nr_exclusive, wake_flags, key);
}

}  // namespace

void __wake_up(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key) {
  irq_save_guard g;
  __wake_up_single_or<true>(q, mode, key, [&] { wake_up_walk(q, mode, nr_exclusive, key); });
}

void __wake_up_locked(waitqueue_head *q, unsigned mode, int nr) { __wake_up_common(q, mode, nr, 0, nullptr); }

void __wake_up_locked_key(waitqueue_head *q, unsigned mode, void *key) { __wake_up_common(q, mode, 1, 0, key); }

void __wake_up_sync_key(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key) {
  if (!q) return;
  // Only a single wake-up can promise that the waker sleeps next: with more
  // woken tasks the hint would let one of them wait behind the others.
  int wake_flags = nr_exclusive == 1 ? WF_SYNC : 0;
  irq_save_guard g;
  // One sleeper (a pipe's partner) is woken here; longer queues walk.
  list_head *first = q->task_list.next;
  if (first == &q->task_list) return;
  if (first->next == &q->task_list)
    (void)wake_entry(list_entry(first, wait_queue_entry, link), mode, wake_flags, key);
  else
    wake_up_sync_walk(q, mode, nr_exclusive, wake_flags, key);
}

void __wake_up_sync(waitqueue_head *q, unsigned mode, int nr_exclusive) { __wake_up_sync_key(q, mode, nr_exclusive, nullptr); }

// ---------------------------------------------------------------------------
// Sleeping.

void prepare_to_wait(waitqueue_head *q, wait_queue_entry *e, long state) {
  e->entry_flags &= ~WQ_FLAG_EXCLUSIVE;
  irq_save_guard g;
  if (list_empty(&e->link)) __add_wait_queue(q, e);
  set_current_state(state);
}

void prepare_to_wait_exclusive(waitqueue_head *q, wait_queue_entry *e, long state) {
  e->entry_flags |= WQ_FLAG_EXCLUSIVE;
  irq_save_guard g;
  if (list_empty(&e->link)) __add_wait_queue_tail(q, e);
  set_current_state(state);
}

long prepare_to_wait_event(waitqueue_head *q, wait_queue_entry *e, long state) {
  if (signal_pending_state(state, current)) return -ERESTARTSYS;
  e->sleeper = current;
  e->wake_fn = autoremove_wake_function;
  irq_save_guard g;
  if (list_empty(&e->link)) {
    if (e->entry_flags & WQ_FLAG_EXCLUSIVE)
      __add_wait_queue_tail(q, e);
    else
      __add_wait_queue(q, e);
  }
  set_current_state(state);
  return 0;
}

void finish_wait(waitqueue_head *, wait_queue_entry *e) {
  __set_current_state(TASK_RUNNING);
  // An entry the waker already unlinked points at itself again.
  if (!list_empty(&e->link)) {
    irq_save_guard g;
    list_del_init(&e->link);
  }
}

void abort_exclusive_wait(waitqueue_head *q, wait_queue_entry *e, unsigned mode, void *key) {
  __set_current_state(TASK_RUNNING);
  irq_save_guard g;
  if (!list_empty(&e->link))
    list_del_init(&e->link);
  else if (waitqueue_active(q))
    // We were woken as the one exclusive waiter but give up: pass the
    // wake-up on, or it is lost for the others.
    __wake_up_locked_key(q, mode, key);
}

// ---------------------------------------------------------------------------
// Wake functions.

int default_wake_function(wait_queue_entry *e, unsigned mode, int wake_flags, void *) {
  return task_try_wake(e->sleeper, mode, wake_flags);
}

int autoremove_wake_function(wait_queue_entry *e, unsigned mode, int wake_flags, void *key) {
  int ret = default_wake_function(e, mode, wake_flags, key);
  if (ret) list_del_init(&e->link);
  return ret;
}

int woken_wake_function(wait_queue_entry *e, unsigned mode, int wake_flags, void *key) {
  // The flag must be visible before the sleeper can run and test it.
  __atomic_fetch_or(&e->entry_flags, WQ_FLAG_WOKEN, __ATOMIC_RELEASE);
  return default_wake_function(e, mode, wake_flags, key);
}

long wait_woken(wait_queue_entry *e, unsigned mode, long timeout) {
  set_current_state(mode);
  bool stopping = (current->task_flags & PF_KTHREAD) && kthread_should_stop();
  if (!(__atomic_load_n(&e->entry_flags, __ATOMIC_ACQUIRE) & WQ_FLAG_WOKEN) && !stopping)
    timeout = schedule_timeout(timeout);
  __set_current_state(TASK_RUNNING);
  __atomic_fetch_and(&e->entry_flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
  return timeout;
}
