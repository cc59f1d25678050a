// Sleepable RCU: domains whose readers may sleep. A reader counts itself in
// the domain's counters for one of two indexes; a grace period flips the
// index new readers use and waits until the old index has drained, twice, so
// a reader that entered across the flip is caught. Callbacks run from the
// domain's work item on the power-efficient system workqueue.
//
//   int idx = srcu_read_lock(&sp); ... srcu_read_unlock(&sp, idx);
//
// Locking: the batches and `busy` change with interrupts off; whoever holds
// `busy` (the work item, or a synchronising caller) owns the batches' advance.
#pragma once
#include <veska/compiler.h>
#include <veska/rcupdate.h>
#include <veska/types.h>
#include <veska/workqueue.h>

// The per-CPU counters: readers inside, and read-lock events, per index.
struct srcu_reader_counts {
  unsigned long inside[2];
  unsigned long entered[2];
};
static_assert(sizeof(srcu_reader_counts) == 4 * sizeof(unsigned long));

struct srcu_batch {
  deferred_callback *head;
  deferred_callback **tail;  // the last link
};

struct srcu_struct {
  unsigned long gp_counter;  // the low bit selects the readers' index
  srcu_reader_counts *reader_counts;
  bool busy;  // the work item (or a synchronising caller) owns the batches
  srcu_batch new_batch;           // just queued
  srcu_batch first_check_batch;   // waiting for the first reader check
  srcu_batch second_check_batch;  // waiting for the second
  srcu_batch ready_batch;         // grace period over, to be run
  delayed_work_item gp_work;      // runs process_srcu
};

// 0 or -ENOMEM.
[[nodiscard]] int init_srcu_struct(srcu_struct *sp);
// Warns and keeps the counters when readers are still inside.
void cleanup_srcu_struct(srcu_struct *sp);

int __srcu_read_lock(srcu_struct *sp);
void __srcu_read_unlock(srcu_struct *sp, int idx);
[[nodiscard]] static inline int srcu_read_lock(srcu_struct *sp) { return __srcu_read_lock(sp); }
static inline void srcu_read_unlock(srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }

struct [[nodiscard]] srcu_read_guard {
  srcu_struct *sp;
  int idx;
  explicit srcu_read_guard(srcu_struct *s) : sp(s), idx(__srcu_read_lock(s)) {}
  ~srcu_read_guard() { __srcu_read_unlock(sp, idx); }
  srcu_read_guard(const srcu_read_guard &) = delete;
  srcu_read_guard &operator=(const srcu_read_guard &) = delete;
};

unsigned long srcu_batches_completed(srcu_struct *sp);
void call_srcu(srcu_struct *sp, deferred_callback *record, rcu_callback_t function);
void synchronize_srcu(srcu_struct *sp);
void synchronize_srcu_expedited(srcu_struct *sp);
void srcu_barrier(srcu_struct *sp);
// The work function of a domain's gp_work.
void process_srcu(work_item *work);
