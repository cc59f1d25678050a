// RCU and SRCU: callbacks wait for a quiescent state (not just for the next
// softirq), the two flavours end their grace periods apart, kfree records
// free their object, and SRCU grace periods wait for sleeping readers.
#include <veska/bottom_half.h>
#include <veska/interrupt.h>
#include <veska/jiffies.h>
#include <veska/preempt.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/srcu.h>

#include "thread_helpers.h"

namespace {

struct cb_record {
  deferred_callback head;
  bool ran;
  bool in_softirq;
  bool in_worker;
};
cb_record rec_a, rec_b, rec_bh, rec_srcu;

void note_callback(deferred_callback *d) {
  cb_record *r = container_of(d, cb_record, head);
  r->ran = true;
  r->in_softirq = in_serving_softirq();
  r->in_worker = current->task_flags & PF_WQ_WORKER;
}

// With interrupts on, until the tick has moved on: every interrupt on the
// way ran the pending softirqs at its exit.
void spin_for_a_tick() {
  unsigned long start = jiffies;
  while (READ_ONCE(jiffies) == start) barrier();
}

}  // namespace

SELFTEST(rcu, callback_needs_a_quiescent_state) {
  rec_a = {};
  rec_b = {};
  call_rcu_sched(&rec_a.head, note_callback);
  // A context switch ends a grace period for what was queued before it.
  test_sleep(1);

  // Queued inside a read section, a callback must survive interrupts and
  // softirq runs until the section is over and the processor passes
  // another quiescent state.
  rcu_read_lock();
  call_rcu_sched(&rec_b.head, note_callback);
  softirq_raise(RCU_SOFTIRQ);
  spin_for_a_tick();
  EXPECT_TRUE(rec_a.ran);
  EXPECT_FALSE(rec_b.ran);
  rcu_read_unlock();

  rcu_barrier_sched();
  EXPECT_TRUE(rec_b.ran);
  EXPECT_TRUE(rec_a.in_softirq);
  EXPECT_TRUE(rec_b.in_softirq);
}

SELFTEST(rcu, bh_quiescent_state_ends_only_the_bh_flavour) {
  rec_a = {};
  rec_bh = {};
  call_rcu_sched(&rec_a.head, note_callback);
  call_rcu_bh(&rec_bh.head, note_callback);
  // What the softirq loop reports after running softirqs, in interrupt
  // context as there (from a task it would hand the softirq to the softirq
  // thread); enabling bottom halves then runs the RCU softirq here, without
  // any switch.
  {
    bh_guard g;
    rcu_bh_qs();
  }
  EXPECT_TRUE(rec_bh.ran);
  EXPECT_FALSE(rec_a.ran);
  rcu_barrier();
  EXPECT_TRUE(rec_a.ran);
  rcu_barrier_bh();
}

namespace {

struct freed_object {
  u32 payload[6];
  deferred_callback rcu;
};

}  // namespace

SELFTEST(rcu, kfree_record_frees_its_object) {
  kmem_cache *cache = kmem_cache_create("rcu_selftest", sizeof(freed_object), 0, 0, nullptr);
  ASSERT_TRUE(cache != nullptr);
  freed_object *o = (freed_object *)kmem_cache_alloc(cache, GFP_KERNEL);
  ASSERT_TRUE(o != nullptr);
  // The record's function is the offset: nothing is called, the object
  // goes back to its cache, whose next object is then that one again.
  kfree_rcu(o, rcu);
  EXPECT_EQ((uintptr_t)o->rcu.function, offsetof(freed_object, rcu));
  rcu_barrier();
  freed_object *again = (freed_object *)kmem_cache_alloc(cache, GFP_KERNEL);
  EXPECT_TRUE(again == o);
  kmem_cache_free(cache, again);
  kmem_cache_destroy(cache);
}

namespace {

srcu_struct test_srcu;
test_thread srcu_syncer;

int synchronize_test_srcu(void *) {
  synchronize_srcu(&test_srcu);
  return 1;
}

}  // namespace

SELFTEST(rcu, srcu_grace_periods_wait_for_readers) {
  ASSERT_TRUE(init_srcu_struct(&test_srcu) == 0);

  // A reader inside index 0: the synchronizer sleeps until it leaves, and
  // the domain's work item, retrying each tick, finishes the grace period.
  int idx = srcu_read_lock(&test_srcu);
  EXPECT_EQ(idx, 0);
  ASSERT_TRUE(test_thread_start(&srcu_syncer, synchronize_test_srcu, nullptr, "srcu-sync"));
  test_sleep(3);
  EXPECT_FALSE(completion_done(&srcu_syncer.done));
  EXPECT_TRUE(test_srcu.busy);
  srcu_read_unlock(&test_srcu, idx);
  EXPECT_TRUE(test_thread_join(&srcu_syncer, 50));
  ASSERT_TRUE(test_wait_until(!READ_ONCE(test_srcu.busy), 10));

  // With no readers and an idle domain, the caller does it all itself.
  unsigned long before = srcu_batches_completed(&test_srcu);
  synchronize_srcu(&test_srcu);
  EXPECT_FALSE(test_srcu.busy);
  EXPECT_FALSE(delayed_work_pending(&test_srcu.gp_work));
  EXPECT_EQ(srcu_batches_completed(&test_srcu), before + 1);

  // Callbacks run from the domain's work item once readers are gone.
  rec_srcu = {};
  idx = srcu_read_lock(&test_srcu);
  call_srcu(&test_srcu, &rec_srcu.head, note_callback);
  test_sleep(3);
  EXPECT_FALSE(rec_srcu.ran);
  srcu_read_unlock(&test_srcu, idx);
  EXPECT_TRUE(test_wait_until(READ_ONCE(rec_srcu.ran), 20));
  EXPECT_TRUE(rec_srcu.in_worker);
  srcu_barrier(&test_srcu);

  // Cleaning up with a reader inside keeps the counters.
  idx = srcu_read_lock(&test_srcu);
  cleanup_srcu_struct(&test_srcu);
  EXPECT_TRUE(test_srcu.reader_counts != nullptr);
  srcu_read_unlock(&test_srcu, idx);
  ASSERT_TRUE(test_wait_until(!READ_ONCE(test_srcu.busy), 10));
  cleanup_srcu_struct(&test_srcu);
  EXPECT_TRUE(test_srcu.reader_counts == nullptr);
}

namespace {

bool reader_done;

int rcu_reader(void *) {
  rcu_read_guard g;
  WRITE_ONCE(reader_done, true);
  return 0;
}

}  // namespace

// Readers never sleep inside a section, so synchronize_sched is a
// reschedule point: a task that is ready to run, a reader among them, gets
// the processor before it returns.
SELFTEST(rcu, synchronize_sched_is_a_reschedule_point) {
  reader_done = false;
  task_struct *t = kthread_create(rcu_reader, nullptr, "rcu-reader");
  ASSERT_TRUE(!IS_ERR(t));
  sched_param sp = {.sched_priority = 10};
  ASSERT_TRUE(sched_setscheduler_nocheck(t, SCHED_FIFO, &sp) == 0);
  wake_up_process(t);
  EXPECT_FALSE(READ_ONCE(reader_done));
  synchronize_sched();
  EXPECT_TRUE(READ_ONCE(reader_done));
}
