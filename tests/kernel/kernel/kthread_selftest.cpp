// Kernel threads in the running kernel: creation through kthreadd, names,
// stop and park, kthread workers, and two threads handing a completion back
// and forth (also the switch benchmark).
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/kthread.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/selftest.h>
#include <veska/timer.h>
#include <mips/mipsregs.h>

#include "bench_window.h"

namespace {

struct pingpong {
  completion ping, pong, finished;
  int rounds;
  int a_rounds, b_rounds;
  u32 start_count, end_count;
};

int ping_body(void *arg) {
  pingpong *pp = (pingpong *)arg;
  selftest_bench_begin();
  pp->start_count = read_c0_count();
  for (int i = 0; i < pp->rounds; i++) {
    complete(&pp->ping);
    wait_for_completion(&pp->pong);
    pp->a_rounds++;
  }
  pp->end_count = read_c0_count();
  selftest_bench_end();
  complete(&pp->finished);
  return 0;
}

int pong_body(void *arg) {
  pingpong *pp = (pingpong *)arg;
  for (int i = 0; i < pp->rounds; i++) {
    wait_for_completion(&pp->ping);
    pp->b_rounds++;
    complete(&pp->pong);
  }
  complete(&pp->finished);
  return 0;
}

// Runs `rounds` round trips; returns emulated instructions per round trip
// (Count advances once per two instructions).
u32 run_pingpong(selftest_ctx *__st, int rounds) {
  static pingpong pp;
  init_completion(&pp.ping);
  init_completion(&pp.pong);
  init_completion(&pp.finished);
  pp.rounds = rounds;
  pp.a_rounds = 0;
  pp.b_rounds = 0;
  task_struct *b = kthread_run(pong_body, &pp, "pong");
  task_struct *a = kthread_run(ping_body, &pp, "ping");
  EXPECT_TRUE(!IS_ERR(a) && !IS_ERR(b));
  if (IS_ERR(a) || IS_ERR(b)) return 0;
  wait_for_completion(&pp.finished);
  wait_for_completion(&pp.finished);
  EXPECT_EQ(pp.a_rounds, rounds);
  EXPECT_EQ(pp.b_rounds, rounds);
  return (u32)(((u64)(pp.end_count - pp.start_count) * 2) / (u32)rounds);
}

int body_calls;
int counting_body(void *) {
  body_calls++;
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 42;
}

}  // namespace

SELFTEST(kthread, pingpong_completions) { run_pingpong(__st, 1000); }

SELFTEST(kthread, switch_roundtrip_bench) {
  run_pingpong(__st, 50);  // warm caches and the allocator
  u32 per_round = run_pingpong(__st, 2000);
  printk("kthread_switch_roundtrip %u instructions\n", per_round);
  EXPECT_TRUE(per_round > 0);
}

SELFTEST(kthread, create_name_and_stop) {
  body_calls = 0;
  task_struct *k = kthread_create(counting_body, nullptr, "a-rather-long-name-%d", 12345);
  ASSERT_TRUE(!IS_ERR(k));
  EXPECT_STREQ(k->comm, "a-rather-long-n");
  EXPECT_EQ(k->sched_policy, (unsigned)SCHED_NORMAL);
  EXPECT_TRUE(k->real_parent == kthreadd_task);
  EXPECT_TRUE(k->task_flags & PF_KTHREAD);
  // Stopped before it ever ran its function.
  EXPECT_EQ(kthread_stop(k), -EINTR);
  EXPECT_EQ(body_calls, 0);

  k = kthread_run(counting_body, nullptr, "counter");
  ASSERT_TRUE(!IS_ERR(k));
  schedule_timeout_uninterruptible(1);
  EXPECT_EQ(body_calls, 1);
  EXPECT_EQ(kthread_stop(k), 42);
}

namespace {
struct park_state {
  int self_park_ret = -1;
  bool saw_should_park = false;
  int unparked = 0;
};

int self_parking_body(void *arg) {
  park_state *ps = (park_state *)arg;
  ps->self_park_ret = kthread_park(current);
  ps->saw_should_park = kthread_should_park();
  kthread_parkme();
  ps->unparked++;
  while (!kthread_should_stop()) {
    if (kthread_should_park()) kthread_parkme();
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop() || kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      continue;
    }
    schedule();
  }
  return 7;
}
}  // namespace

SELFTEST(kthread, park_unpark) {
  static park_state ps;
  ps = park_state{};
  task_struct *k = kthread_run(self_parking_body, (void *)&ps, "parker");
  ASSERT_TRUE(!IS_ERR(k));
  schedule_timeout_uninterruptible(1);
  // It parked itself: park on itself returned at once.
  EXPECT_EQ(ps.self_park_ret, 0);
  EXPECT_TRUE(ps.saw_should_park);
  EXPECT_EQ(k->run_state, (long)TASK_PARKED);
  EXPECT_EQ(ps.unparked, 0);
  // Already parked: nothing to wait for.
  EXPECT_EQ(kthread_park(k), 0);
  kthread_unpark(k);
  schedule_timeout_uninterruptible(1);
  EXPECT_EQ(ps.unparked, 1);
  // Parked from outside, then stopped while parked.
  EXPECT_EQ(kthread_park(k), 0);
  EXPECT_EQ(k->run_state, (long)TASK_PARKED);
  EXPECT_EQ(kthread_stop(k), 7);

  // Not a kernel thread made through kthreadd.
  EXPECT_EQ(kthread_park(current), -ENOSYS);
}

SELFTEST(kthread, per_cpu_thread_starts_parked) {
  body_calls = 0;
  task_struct *k = kthread_create_for_cpu(counting_body, nullptr, 0, "percpu/%u");
  ASSERT_TRUE(!IS_ERR(k));
  EXPECT_STREQ(k->comm, "percpu/0");
  EXPECT_EQ(k->run_state, (long)TASK_PARKED);
  EXPECT_TRUE(k->task_flags & PF_NO_SETAFFINITY);
  kthread_unpark(k);
  schedule_timeout_uninterruptible(1);
  EXPECT_EQ(body_calls, 1);
  EXPECT_EQ(kthread_stop(k), 42);
}

namespace {
struct counted_work {
  kthread_work work;
  int runs;
};
void count_work(kthread_work *w) { container_of(w, counted_work, work)->runs++; }
}  // namespace

SELFTEST(kthread, worker_queue_and_flush) {
  static kthread_worker worker;
  init_kthread_worker(&worker);
  static counted_work a, b, never;
  init_kthread_work(&a.work, count_work);
  init_kthread_work(&b.work, count_work);
  init_kthread_work(&never.work, count_work);
  a.runs = b.runs = never.runs = 0;

  // Never queued: flushing returns at once.
  flush_kthread_work(&never.work);

  task_struct *k = kthread_run(kthread_worker_fn, &worker, "kworker-test");
  ASSERT_TRUE(!IS_ERR(k));
  EXPECT_TRUE(queue_kthread_work(&worker, &a.work));
  EXPECT_FALSE(queue_kthread_work(&worker, &a.work));  // already queued
  EXPECT_TRUE(queue_kthread_work(&worker, &b.work));
  flush_kthread_work(&a.work);
  EXPECT_EQ(a.runs, 1);
  flush_kthread_worker(&worker);
  EXPECT_EQ(b.runs, 1);
  // An item queued while the worker is idle wakes it.
  EXPECT_TRUE(queue_kthread_work(&worker, &a.work));
  schedule_timeout_uninterruptible(1);
  EXPECT_EQ(a.runs, 2);
  EXPECT_EQ(kthread_stop(k), 0);
  EXPECT_TRUE(worker.thread == nullptr);
}

SELFTEST(kthread, first_threads) {
  // pid 1 is the init thread (running these tests), pid 2 the daemon.
  task_struct *init = task_find_by_pid_ns(1, &init_pid_ns);
  task_struct *daemon = task_find_by_pid_ns(2, &init_pid_ns);
  EXPECT_TRUE(init == current);
  ASSERT_TRUE(daemon != nullptr);
  EXPECT_TRUE(daemon == kthreadd_task);
  EXPECT_STREQ(daemon->comm, "kthreadd");
  EXPECT_TRUE(init->real_parent == &init_task && daemon->real_parent == &init_task);
  EXPECT_TRUE(init_pid_ns.child_reaper == init);
  EXPECT_TRUE(init->signal->flags & SIGNAL_UNKILLABLE);
  EXPECT_EQ(init_task.pid, 0);
  EXPECT_TRUE(runqueue.idle_task == &init_task);
}

SELFTEST(kthread, boot_to_idle_bench) {
  // The idle loop has been entered by now: this thread slept in earlier
  // cases, and the ones before it in start-up.
  schedule_timeout_uninterruptible(1);
  ASSERT_TRUE(idle_loop_entries > 0);
  printk("boot_to_idle %llu instructions\n", (unsigned long long)idle_first_entry_count * 2);
}
