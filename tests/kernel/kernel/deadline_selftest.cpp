// The deadline class from inside: the queue's order by absolute deadline,
// the instance rules of a wake-up and a replenishment, throttling at the end
// of a budget with the deadline moving one period per replenishment, and a
// fresh instance after a long sleep.
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "thread_helpers.h"

namespace {

constexpr u64 MS = 1000000;

// Task records that only the queue sees: they never run.
struct fake_dl_tasks {
  task_struct *t[4] = {};
  fake_dl_tasks() {
    for (task_struct *&p : t) {
      p = (task_struct *)kzalloc(sizeof(task_struct), GFP_KERNEL);
      if (!p) continue;
      p->eff_prio = p->base_prio = MAX_DL_PRIO - 1;
      p->sched_policy = SCHED_DEADLINE;
      strcpy(p->comm, "dl_fake");
      RB_CLEAR_NODE(&p->dl_entity.tree_node);
      p->dl_entity.not_started = 1;
    }
  }
  ~fake_dl_tasks() {
    for (task_struct *p : t) kfree(p);
  }
  bool ok() const { return t[0] && t[1] && t[2] && t[3]; }
};

void reserve(task_struct *p, u64 runtime, u64 deadline, u64 period) {
  p->dl_entity.res_runtime = runtime;
  p->dl_entity.res_deadline = deadline;
  p->dl_entity.res_period = period;
}

task_struct *dl_task_at(rb_node *n) { return container_of(n, task_struct, dl_entity.tree_node); }

}  // namespace

SELFTEST(deadline, queue_order) {
  fake_dl_tasks f;
  ASSERT_TRUE(f.ok());
  task_struct *a = f.t[0], *b = f.t[1], *c = f.t[2], *d = f.t[3];
  reserve(a, 5 * MS, 30 * MS, 100 * MS);
  reserve(b, 5 * MS, 10 * MS, 100 * MS);
  reserve(c, 5 * MS, 20 * MS, 100 * MS);
  reserve(d, 5 * MS, 10 * MS, 100 * MS);  // the same deadline as b, queued after it
  run_queue *rq = &runqueue;
  rq_lock_guard g;  // nothing runs, and the queue clock stands still
  unsigned before = rq->queued_tasks, count = rq->dl.dl_queued_count;
  for (task_struct *p : f.t) dl_sched_class.enqueue(rq, p, ENQUEUE_WAKEUP);
  EXPECT_EQ(rq->dl.dl_queued_count, count + 4);
  EXPECT_EQ(rq->queued_tasks, before + 4);
  EXPECT_EQ(a->dl_entity.abs_deadline, rq->queue_clock + 30 * MS);
  EXPECT_EQ(b->dl_entity.budget_left, (s64)(5 * MS));
  EXPECT_EQ(a->dl_entity.not_started, 0);
  task_struct *want[] = {b, d, c, a};
  rb_node *n = rq->dl.leftmost;
  EXPECT_TRUE(n == rb_first(&rq->dl.tree));
  for (task_struct *p : want) {
    EXPECT_TRUE(n && dl_task_at(n) == p);
    if (n) n = rb_next(n);
  }
  // Taking the leftmost out advances the cache; the middle leaves it.
  dl_sched_class.dequeue(rq, b, 0);
  EXPECT_TRUE(rq->dl.leftmost == &d->dl_entity.tree_node);
  EXPECT_TRUE(RB_EMPTY_NODE(&b->dl_entity.tree_node));
  dl_sched_class.dequeue(rq, c, 0);
  EXPECT_TRUE(rq->dl.leftmost == &d->dl_entity.tree_node);
  dl_sched_class.dequeue(rq, d, 0);
  EXPECT_TRUE(rq->dl.leftmost == &a->dl_entity.tree_node);
  dl_sched_class.dequeue(rq, a, 0);
  EXPECT_EQ(rq->dl.dl_queued_count, count);
  EXPECT_EQ(rq->queued_tasks, before);
}

// The instance a queued entity carries, for a wake-up or a replenishment,
// with 10 ms every 100 ms due 30 ms into the period.
SELFTEST(deadline, instance_rules) {
  fake_dl_tasks f;
  ASSERT_TRUE(f.ok());
  task_struct *p = f.t[0];
  reserve(p, 10 * MS, 30 * MS, 100 * MS);
  run_queue *rq = &runqueue;
  rq_lock_guard g;
  const u64 now = rq->queue_clock;
  struct row {
    const char *what;
    int flags;
    s64 deadline_from_now, budget;   // before
    s64 want_deadline, want_budget;  // after, deadline from now
  };
  const row rows[] = {
      // 5 ms in 80 ms is within 10 %: the instance goes on.
      {"wake-up within the bandwidth", ENQUEUE_WAKEUP, 80 * MS, 5 * MS, 80 * MS, 5 * MS},
      // 5 ms in 20 ms would be 25 %: a fresh instance.
      {"wake-up beyond the bandwidth", ENQUEUE_WAKEUP, 20 * MS, 5 * MS, 30 * MS, 10 * MS},
      {"wake-up after the deadline", ENQUEUE_WAKEUP, -1 * (s64)MS, 5 * MS, 30 * MS, 10 * MS},
      // An overrun of 25 ms is paid back over three periods.
      {"replenishment after an overrun", ENQUEUE_REPLENISH, 10 * MS, -25 * (s64)MS, 310 * MS, 5 * MS},
      {"replenishment of a used-up budget", ENQUEUE_REPLENISH, 0, 0, 100 * MS, 10 * MS},
      // Still behind the clock after paying back: restarted from now.
      {"replenishment lagging behind", ENQUEUE_REPLENISH, -500 * (s64)MS, -1, 30 * MS, 10 * MS},
  };
  for (const row &r : rows) {
    dl_entity *de = &p->dl_entity;
    de->not_started = 0;
    de->abs_deadline = now + r.deadline_from_now;
    de->budget_left = r.budget;
    de->budget_exhausted = r.flags == ENQUEUE_REPLENISH;
    de->budget_yielded = r.flags == ENQUEUE_REPLENISH;
    dl_sched_class.enqueue(rq, p, r.flags);
    bool queued = !RB_EMPTY_NODE(&de->tree_node);
    s64 got_deadline = (s64)(de->abs_deadline - now);
    if (!queued || got_deadline != r.want_deadline || de->budget_left != r.want_budget)
      printk("# case %s: queued %d, deadline %lld, budget %lld\n", r.what, queued, got_deadline,
             de->budget_left);
    EXPECT_TRUE(queued);
    EXPECT_EQ(got_deadline, r.want_deadline);
    EXPECT_EQ(de->budget_left, r.want_budget);
    EXPECT_EQ(de->budget_exhausted, 0);
    EXPECT_EQ(de->budget_yielded, 0);
    dl_sched_class.dequeue(rq, p, 0);
  }
  // A throttled entity is not queued by its wake-up.
  p->dl_entity.budget_exhausted = 1;
  dl_sched_class.enqueue(rq, p, ENQUEUE_WAKEUP);
  EXPECT_TRUE(RB_EMPTY_NODE(&p->dl_entity.tree_node));
}

namespace {

sched_attributes dl_attr(u64 runtime, u64 deadline, u64 period) {
  sched_attributes a = {};
  a.size = sizeof a;
  a.sched_policy = SCHED_DEADLINE;
  a.sched_runtime = runtime;
  a.sched_deadline = deadline;
  a.sched_period = period;
  return a;
}

void back_to_normal() {
  sched_param sp = {0};
  (void)sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp);
}

// What the spinning deadline thread saw: each new absolute deadline.
struct spin_record {
  u64 deadlines[8];
  int count;
  u64 runtime;
};
spin_record spin;
test_thread spinner;

int dl_spinner(void *) {
  sched_attributes a = dl_attr(10 * MS, 30 * MS, 100 * MS);
  int rc = sched_setattr(current, &a);
  if (rc) return rc;
  u64 run0 = task_sched_runtime_ns(current);
  unsigned long end = jiffies + 36;
  u64 last = 0;
  while (time_before(jiffies, end)) {
    u64 d = READ_ONCE(current->dl_entity.abs_deadline);
    if (d != last && spin.count < 8) spin.deadlines[spin.count++] = d;
    last = d;
    cond_resched();  // kernel code is switched only where it allows it
  }
  spin.runtime = task_sched_runtime_ns(current) - run0;
  back_to_normal();
  return 0;
}

struct sleep_record {
  u64 before, woke, deadline;
  s64 budget;
};
sleep_record sleeper_rec;
test_thread sleeper;

int dl_sleeper(void *) {
  sched_attributes a = dl_attr(10 * MS, 30 * MS, 100 * MS);
  int rc = sched_setattr(current, &a);
  if (rc) return rc;
  sleeper_rec.before = sched_clock();
  test_sleep(20);
  sleeper_rec.woke = sched_clock();
  sleeper_rec.deadline = current->dl_entity.abs_deadline;
  sleeper_rec.budget = current->dl_entity.budget_left;
  back_to_normal();
  return 0;
}

}  // namespace

// 10 ms every 100 ms, spinning for 360 ms: it is throttled after each
// budget, and each replenishment moves its deadline exactly one period.
SELFTEST(deadline, throttle_and_replenish) {
  memset(&spin, 0, sizeof spin);
  ASSERT_TRUE(test_thread_start(&spinner, dl_spinner, nullptr, "dl_spin"));
  ASSERT_TRUE(test_thread_join(&spinner, 200));
  EXPECT_EQ(spinner.ret, 0);
  printk("# %d deadlines, %llu us run\n", spin.count, spin.runtime / 1000);
  EXPECT_TRUE(spin.count >= 3);
  for (int i = 1; i < spin.count; i++) EXPECT_EQ(spin.deadlines[i] - spin.deadlines[i - 1], 100 * MS);
  // About 10 ms of each of four periods (charged by the tick).
  EXPECT_TRUE(spin.runtime >= 30 * MS && spin.runtime <= 80 * MS);
}

// A deadline task woken after a sleep longer than its period starts a
// fresh instance: deadline 30 ms after the wake-up, the full budget.
SELFTEST(deadline, fresh_instance_after_sleep) {
  memset(&sleeper_rec, 0, sizeof sleeper_rec);
  ASSERT_TRUE(test_thread_start(&sleeper, dl_sleeper, nullptr, "dl_sleep"));
  ASSERT_TRUE(test_thread_join(&sleeper, 100));
  EXPECT_EQ(sleeper.ret, 0);
  u64 started = sleeper_rec.deadline - 30 * MS;
  EXPECT_TRUE(started >= sleeper_rec.before + 190 * MS);
  EXPECT_TRUE(started <= sleeper_rec.woke);
  EXPECT_TRUE(sleeper_rec.budget > (s64)(9 * MS));
}
