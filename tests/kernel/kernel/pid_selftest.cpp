// Process identifiers and task work: number allocation, wrap and
// exhaustion in a namespace of the test's own, lookups, and the order in
// which queued task work runs.
#include <veska/bitops.h>
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/kthread.h>
#include <veska/pid.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/task_work.h>
#include <veska/timer.h>

namespace {

// A namespace of its own, so the test can drive its bitmap to the edges
// without touching the numbers of real tasks.
pid_ns_record *test_ns_create() {
  pid_ns_record *ns = (pid_ns_record *)kzalloc(sizeof *ns, GFP_KERNEL);
  if (!ns) return nullptr;
  ns->count = 1;
  for (pidmap &m : ns->pidmap) m.nr_free = BITS_PER_PAGE;
  ns->nr_hashed = PIDNS_HASH_ADDING;
  ns->pid_cachep = init_pid_ns.pid_cachep;
  return ns;
}

void test_ns_destroy(pid_ns_record *ns) {
  for (pidmap &m : ns->pidmap) kfree(m.page);
  kfree(ns);
}

}  // namespace

SELFTEST(pid, wrap_to_reserved_and_exhaustion) {
  pid_ns_record *ns = test_ns_create();
  ASSERT_TRUE(ns != nullptr);

  // Fresh: numbers from 1 (0 stays free here, unlike the real namespace).
  struct pid *p1 = pid_alloc(ns);
  ASSERT_TRUE(!IS_ERR(p1));
  EXPECT_EQ(pid_nr_ns(p1, ns), 1);
  EXPECT_TRUE(find_pid_ns(1, ns) == p1);

  // After the last number the search starts again at 300.
  ns->last_pid = 32766;
  struct pid *top = pid_alloc(ns);
  struct pid *wrapped = pid_alloc(ns);
  ASSERT_TRUE(!IS_ERR(top) && !IS_ERR(wrapped));
  EXPECT_EQ(pid_nr_ns(top, ns), 32767);
  EXPECT_EQ(pid_nr_ns(wrapped, ns), 300);

  // A used number is skipped: 301 taken by hand, the next is 302.
  set_bit(301, ns->pidmap[0].page);
  ns->pidmap[0].nr_free--;
  struct pid *skip = pid_alloc(ns);
  ASSERT_TRUE(!IS_ERR(skip));
  EXPECT_EQ(pid_nr_ns(skip, ns), 302);

  // With 300-32767 all in use nothing is left, even though 2-299 are free.
  for (int nr = 300; nr < 32768; nr++) set_bit(nr, ns->pidmap[0].page);
  ns->pidmap[0].nr_free = BITS_PER_PAGE - (32768 - 300) - 1;
  struct pid *none = pid_alloc(ns);
  EXPECT_TRUE(IS_ERR(none) && PTR_ERR(none) == -EAGAIN);

  // Freed numbers are unhashed and can be found no more.
  pid_free(p1);
  EXPECT_TRUE(find_pid_ns(1, ns) == nullptr);
  EXPECT_FALSE(test_bit(1, ns->pidmap[0].page));
  pid_free(top);
  pid_free(wrapped);
  pid_free(skip);
  // The records go after a grace period; wait for it before the cache
  // memory is reused.
  rcu_barrier();
  test_ns_destroy(ns);
}

SELFTEST(pid, lookups) {
  EXPECT_EQ(pid_nr_ns(nullptr, &init_pid_ns), 0);
  EXPECT_EQ(pid_nr(nullptr), 0);
  // A number nobody has: pid_max - 1 is free this early.
  EXPECT_TRUE(find_vpid(pid_max - 1) == nullptr);
  EXPECT_TRUE(task_find_by_vpid(pid_max - 1) == nullptr);
  EXPECT_TRUE(task_find_by_vpid(task_pid_vnr(current)) == current);
  struct pid *mine = get_task_pid(current, PIDTYPE_PID);
  EXPECT_EQ(pid_vnr(mine), current->pid);
  EXPECT_TRUE(get_pid_task(mine, PIDTYPE_PID) == current);
  put_task_struct(current);
  put_pid(mine);
  // pidmap_next_set walks the real bitmap: 1 follows 0.
  EXPECT_EQ(pidmap_next_set(&init_pid_ns, 0), 1);
  EXPECT_EQ(pidmap_next_set(&init_pid_ns, 32768), -1);
  EXPECT_TRUE(pid_find_next_ge(1, &init_pid_ns) == task_pid(current));
}

namespace {
struct tw_entry {
  deferred_callback cb;
  char tag;
};
char tw_log[8];
int tw_len;
int tw_late_queue_result = -1;
tw_entry tw_late = {{nullptr, nullptr}, 'C'};

void tw_record(deferred_callback *cb) {
  tw_log[tw_len++] = container_of(cb, tw_entry, cb)->tag;
  tw_log[tw_len] = 0;
}
void tw_record_and_queue(deferred_callback *cb) {
  tw_record(cb);
  // Queued while the list runs: runs in the same call.
  tw_late.cb.function = tw_record;
  tw_late_queue_result = task_work_queue(current, &tw_late.cb, false);
}
}  // namespace

SELFTEST(pid, task_work_order) {
  tw_len = 0;
  tw_log[0] = 0;
  tw_entry a = {{nullptr, tw_record_and_queue}, 'A'};
  tw_entry b = {{nullptr, tw_record}, 'B'};
  tw_entry c = {{nullptr, tw_record}, 'X'};
  ASSERT_TRUE(task_work_queue(current, &a.cb, false) == 0);
  ASSERT_TRUE(task_work_queue(current, &b.cb, false) == 0);
  ASSERT_TRUE(task_work_queue(current, &c.cb, false) == 0);
  // Cancel takes the first entry with the function, from the head.
  EXPECT_TRUE(task_work_cancel_func(current, tw_record) == &c.cb);
  task_works_run();
  EXPECT_STREQ(tw_log, "BAC");
  EXPECT_EQ(tw_late_queue_result, 0);
  EXPECT_TRUE(current->task_works == nullptr);
  EXPECT_TRUE(task_work_cancel_func(current, tw_record) == nullptr);
}

namespace {
int quick_exit(void *) { return 0; }
}  // namespace

SELFTEST(pid, task_work_on_exited_task) {
  task_struct *k = kthread_create(quick_exit, nullptr, "tw-exit");
  ASSERT_TRUE(!IS_ERR(k));
  get_task_struct(k);
  wake_up_process(k);
  schedule_timeout_uninterruptible(1);
  // Already gone: stopping it only reads the exit code.
  EXPECT_EQ(kthread_stop(k), 0);
  // Gone: its list was closed on the way out.
  tw_entry e = {{nullptr, tw_record}, 'E'};
  EXPECT_EQ(task_work_queue(k, &e.cb, false), -ESRCH);
  EXPECT_FALSE(pid_alive(k));
  put_task_struct(k);
}
