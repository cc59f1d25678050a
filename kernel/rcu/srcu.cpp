// Sleepable RCU domains.
//
// A grace period flips the index that new readers count themselves under
// and waits until the other index has drained. A callback passes two such
// checks (first_check_batch, then second_check_batch) before it is ready,
// so a reader that read the index just before a flip and counted itself
// just after it is still waited for. The check reads `entered` before and
// after `inside`: a reader that came and went during the check changes it.
//
// Locking: the batches and `busy` change with interrupts off. Whoever set
// `busy` (the domain's work item, or a synchronising caller that found the
// domain idle) advances the batches; the others only append to new_batch.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/percpu.h>
#include <veska/rcupdate_wait.h>
#include <veska/sched.h>
#include <veska/srcu.h>

namespace {

// Microseconds between two checks of the readers.
constexpr unsigned long SRCU_RETRY_CHECK_DELAY = 5;
// Callbacks run per pass of the work item.
constexpr int SRCU_CALLBACK_BATCH = 10;
// Ticks before the work item tries again.
constexpr unsigned long SRCU_INTERVAL = 1;

void batch_init(srcu_batch *b) {
  b->head = nullptr;
  b->tail = &b->head;
}

bool batch_empty(const srcu_batch *b) { return b->tail == &b->head; }

void batch_queue(srcu_batch *b, deferred_callback *head) {
  *b->tail = head;
  b->tail = &head->next;
}

deferred_callback *batch_dequeue(srcu_batch *b) {
  deferred_callback *head = b->head;
  if (!head) return nullptr;
  b->head = head->next;
  if (b->tail == &head->next) batch_init(b);
  return head;
}

// Appends everything of `from` to `to` and empties `from`.
void batch_move(srcu_batch *to, srcu_batch *from) {
  if (batch_empty(from)) return;
  *to->tail = from->head;
  to->tail = from->tail;
  batch_init(from);
}

srcu_reader_counts *counts(srcu_struct *sp) { return this_cpu_ptr(sp->reader_counts); }

unsigned long readers_inside(srcu_struct *sp, int idx) {
  return READ_ONCE(per_cpu_ptr(sp->reader_counts, 0)->inside[idx]);
}

unsigned long readers_entered(srcu_struct *sp, int idx) {
  return READ_ONCE(per_cpu_ptr(sp->reader_counts, 0)->entered[idx]);
}

bool readers_active(srcu_struct *sp) { return readers_inside(sp, 0) + readers_inside(sp, 1) != 0; }

bool readers_idx_drained(srcu_struct *sp, int idx) {
  unsigned long seq = readers_entered(sp, idx);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (readers_inside(sp, idx) != 0) return false;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return readers_entered(sp, idx) == seq;
}

bool try_check_zero(srcu_struct *sp, int idx, int trycount) {
  for (;;) {
    if (readers_idx_drained(sp, idx)) return true;
    if (--trycount <= 0) return false;
    udelay(SRCU_RETRY_CHECK_DELAY);
  }
}

void srcu_flip(srcu_struct *sp) { WRITE_ONCE(sp->gp_counter, sp->gp_counter + 1); }

// Called by the owner of the batches (busy set).
void srcu_advance_batches(srcu_struct *sp, int trycount) {
  int idx = 1 ^ (int)(sp->gp_counter & 1);
  if (batch_empty(&sp->first_check_batch) && batch_empty(&sp->second_check_batch)) return;
  // Readers of the index no new reader uses: the second check of
  // second_check_batch, or the first of a batch after a flip.
  if (!try_check_zero(sp, idx, trycount)) return;
  batch_move(&sp->ready_batch, &sp->second_check_batch);
  if (batch_empty(&sp->first_check_batch)) return;

  srcu_flip(sp);
  batch_move(&sp->second_check_batch, &sp->first_check_batch);
  // Readers usually leave quickly: worth a few tries before a tick's delay.
  if (trycount < 2) trycount = 2;
  if (!try_check_zero(sp, idx ^ 1, trycount)) return;
  batch_move(&sp->ready_batch, &sp->second_check_batch);
}

void srcu_invoke_callbacks(srcu_struct *sp) {
  for (int i = 0; i < SRCU_CALLBACK_BATCH && !batch_empty(&sp->ready_batch); i++) {
    deferred_callback *head = batch_dequeue(&sp->ready_batch);
    bh_guard g;
    head->function(head);
  }
}

bool all_batches_empty(srcu_struct *sp) {
  return batch_empty(&sp->ready_batch) && batch_empty(&sp->second_check_batch) &&
         batch_empty(&sp->first_check_batch) && batch_empty(&sp->new_batch);
}

// Hands the domain to its work item, or marks it idle when nothing is left.
void srcu_reschedule(srcu_struct *sp) {
  bool pending = true;
  if (all_batches_empty(sp)) {
    irq_save_guard g;
    if (all_batches_empty(sp)) {
      sp->busy = false;
      pending = false;
    }
  }
  if (pending) queue_delayed_work(system_power_efficient_wq, &sp->gp_work, SRCU_INTERVAL);
}

void srcu_wait_gp(srcu_struct *sp, int trycount) {
  rcu_waiter w;
  init_completion(&w.done);
  w.head.next = nullptr;
  w.head.function = wakeme_after_rcu;
  bool done = false;

  local_irq_disable();
  if (!sp->busy) {
    // Idle: do the grace period here instead of waiting for the work item.
    sp->busy = true;
    batch_queue(&sp->first_check_batch, &w.head);
    local_irq_enable();
    srcu_advance_batches(sp, trycount);
    if (!batch_empty(&sp->ready_batch)) {
      BUG_ON(sp->ready_batch.head != &w.head);
      batch_dequeue(&sp->ready_batch);
      done = true;
    }
    srcu_reschedule(sp);
  } else {
    batch_queue(&sp->new_batch, &w.head);
    local_irq_enable();
  }
  if (!done) wait_for_completion(&w.done);
}

}  // namespace

int init_srcu_struct(srcu_struct *sp) {
  sp->gp_counter = 0;
  sp->busy = false;
  batch_init(&sp->new_batch);
  batch_init(&sp->first_check_batch);
  batch_init(&sp->second_check_batch);
  batch_init(&sp->ready_batch);
  INIT_DELAYED_WORK(&sp->gp_work, process_srcu);
  sp->reader_counts = (srcu_reader_counts *)__alloc_percpu(sizeof(srcu_reader_counts), alignof(unsigned long));
  return sp->reader_counts ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(srcu_struct *sp) {
  if (WARN_ON(readers_active(sp))) return;
  free_percpu(sp->reader_counts);
  sp->reader_counts = nullptr;
}

int __srcu_read_lock(srcu_struct *sp) {
  int idx = (int)(READ_ONCE(sp->gp_counter) & 1);
  srcu_reader_counts *c = counts(sp);
  WRITE_ONCE(c->inside[idx], c->inside[idx] + 1);
  // The grace period's check reads entered around inside.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  WRITE_ONCE(c->entered[idx], c->entered[idx] + 1);
  return idx;
}

void __srcu_read_unlock(srcu_struct *sp, int idx) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  irq_save_guard g;
  srcu_reader_counts *c = counts(sp);
  WRITE_ONCE(c->inside[idx], c->inside[idx] - 1);
}

unsigned long srcu_batches_completed(srcu_struct *sp) { return READ_ONCE(sp->gp_counter); }

void call_srcu(srcu_struct *sp, deferred_callback *head, rcu_callback_t function) {
  head->next = nullptr;
  head->function = function;
  irq_save_guard g;
  batch_queue(&sp->new_batch, head);
  if (!sp->busy) {
    sp->busy = true;
    queue_delayed_work(system_power_efficient_wq, &sp->gp_work, 0);
  }
}

void synchronize_srcu(srcu_struct *sp) { srcu_wait_gp(sp, 2); }

void synchronize_srcu_expedited(srcu_struct *sp) { srcu_wait_gp(sp, 12); }

void srcu_barrier(srcu_struct *sp) { synchronize_srcu(sp); }

void process_srcu(work_item *work) {
  srcu_struct *sp = container_of(to_delayed_work(work), srcu_struct, gp_work);
  {
    irq_save_guard g;
    batch_move(&sp->first_check_batch, &sp->new_batch);
  }
  srcu_advance_batches(sp, 1);
  srcu_invoke_callbacks(sp);
  srcu_reschedule(sp);
}
