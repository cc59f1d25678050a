// Work items and workqueues: queueing and the pending rule, running an item
// again while it runs, delayed items, cancelling and flushing, the active
// limit, flush colours, draining, worker names, and the rescuer that runs a
// memory-reclaim workqueue's items when no worker can be created.
#include <veska/completion.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/workqueue.h>

#include "../../kernel/workqueue_internal.h"
#include "thread_helpers.h"

namespace {

unsigned list_length(list_head *h) {
  irq_save_guard g;
  unsigned n = 0;
  for (list_head *p = h->next; p != h; p = p->next) n++;
  return n;
}

// An item that counts its runs, notes where it ran, and (when asked)
// blocks until released.
struct probe_item {
  work_item item;
  int runs;
  int running;      // instances running now
  int max_running;  // the most ever at once
  unsigned long ran_at;
  task_struct *ran_on[4];
  char comm[TASK_COMM_LEN];
  bool block;
  completion *release;
  completion started;
};

void probe_fn(work_item *w) {
  probe_item *p = container_of(w, probe_item, item);
  p->running++;
  if (p->running > p->max_running) p->max_running = p->running;
  if (p->runs < 4) p->ran_on[p->runs] = current;
  p->ran_at = jiffies;
  strscpy(p->comm, current->comm, sizeof p->comm);
  complete(&p->started);
  if (p->block) wait_for_completion(p->release);
  p->running--;
  p->runs++;
}

void probe_init(probe_item *p, completion *release = nullptr) {
  memset(p, 0, sizeof *p);
  INIT_WORK(&p->item, probe_fn);
  init_completion(&p->started);
  p->release = release;
  p->block = release != nullptr;
}

struct delayed_probe {
  delayed_work_item dwork;
  int runs;
  unsigned long ran_at;
};

void delayed_probe_fn(work_item *w) {
  delayed_probe *p = container_of(to_delayed_work(w), delayed_probe, dwork);
  p->runs++;
  p->ran_at = jiffies;
}

}  // namespace

// Every case needs new workers (and their stacks) on the way. On a board
// with less than 4 MiB for the allocator they cannot be made, and the items
// would wait for them for ever, as the pool's manager keeps retrying.
#define WORKQUEUE_NEEDS_WORKERS()                                                                  \
  do {                                                                                             \
    if (totalram_pages < 1024) SELFTEST_SKIP("needs 4 MiB of free memory for workers");           \
  } while (0)

SELFTEST(workqueue, pending_item_is_queued_once) {
  WORKQUEUE_NEEDS_WORKERS();
  workqueue *wq = alloc_workqueue("wqtest", 0, 0);
  ASSERT_TRUE(wq != nullptr);
  probe_item p;
  probe_init(&p);
  EXPECT_FALSE(flush_work(&p.item));
  EXPECT_EQ(p.item.state, (unsigned long)WORK_STATE_INIT);
  EXPECT_TRUE(queue_work(wq, &p.item));
  EXPECT_FALSE(queue_work(wq, &p.item));
  EXPECT_TRUE(work_pending(&p.item));
  EXPECT_TRUE(flush_work(&p.item));
  EXPECT_EQ(p.runs, 1);
  EXPECT_FALSE(work_pending(&p.item));
  EXPECT_EQ(work_busy(&p.item), 0u);
  EXPECT_TRUE(strncmp(p.comm, "kworker/0:", 10) == 0);
  destroy_workqueue(wq);
}

SELFTEST(workqueue, item_queued_while_running_runs_after_on_the_same_worker) {
  WORKQUEUE_NEEDS_WORKERS();
  DECLARE_COMPLETION_ONSTACK(release);
  probe_item p;
  probe_init(&p, &release);
  EXPECT_TRUE(schedule_work(&p.item));
  wait_for_completion(&p.started);
  EXPECT_EQ(work_busy(&p.item), WORK_BUSY_RUNNING);
  // The boot scenario reads the dump of the busy pool.
  printk("# worker pid %d\n", task_pid_nr(p.ran_on[0]));
  workqueue_show_state();
  // Pending again while it runs: a second worker takes the pool over while
  // the first one sleeps, finds the item running and hands it back.
  EXPECT_TRUE(schedule_work(&p.item));
  EXPECT_EQ(work_busy(&p.item), WORK_BUSY_RUNNING | WORK_BUSY_PENDING);
  // The pool is not stuck behind the sleeping item: another one runs.
  probe_item other;
  probe_init(&other);
  EXPECT_TRUE(schedule_work(&other.item));
  EXPECT_TRUE(flush_work(&other.item));
  EXPECT_EQ(other.runs, 1);
  EXPECT_TRUE(other.ran_on[0] != p.ran_on[0]);
  EXPECT_EQ(p.runs, 0);
  p.block = false;
  complete(&release);
  EXPECT_TRUE(flush_work(&p.item));
  EXPECT_EQ(p.runs, 2);
  EXPECT_EQ(p.max_running, 1);
  EXPECT_TRUE(p.ran_on[0] == p.ran_on[1]);
}

// Two items queued together: when the first one's worker sleeps, the pool
// has no running worker left and an item waiting, so the scheduler wakes an
// idle worker in its place, which runs the second item while the first
// still sleeps. The first round leaves the pool with idle workers to hand
// over to; the second starts from them.
SELFTEST(workqueue, sleeping_worker_hands_the_pool_on) {
  WORKQUEUE_NEEDS_WORKERS();
  for (int round = 0; round < 2; round++) {
    DECLARE_COMPLETION_ONSTACK(release);
    probe_item blocked, next;
    probe_init(&blocked, &release);
    probe_init(&next);
    EXPECT_TRUE(schedule_work(&blocked.item));
    EXPECT_TRUE(schedule_work(&next.item));
    EXPECT_TRUE(flush_work(&next.item));
    EXPECT_EQ(next.runs, 1);
    EXPECT_EQ(blocked.running, 1);
    EXPECT_EQ(blocked.runs, 0);
    EXPECT_TRUE(next.ran_on[0] != blocked.ran_on[0]);
    complete(&release);
    EXPECT_TRUE(flush_work(&blocked.item));
    EXPECT_EQ(blocked.runs, 1);
    test_sleep(1);
  }
}

SELFTEST(workqueue, delayed_items) {
  WORKQUEUE_NEEDS_WORKERS();
  delayed_probe d = {};
  INIT_DELAYED_WORK(&d.dwork, delayed_probe_fn);

  // A delay of 0 queues at once without the timer.
  EXPECT_TRUE(queue_delayed_work(system_wq, &d.dwork, 0));
  EXPECT_FALSE(timer_pending(&d.dwork.timer));
  EXPECT_TRUE(flush_delayed_work(&d.dwork));
  EXPECT_EQ(d.runs, 1);

  unsigned long start = jiffies;
  EXPECT_TRUE(queue_delayed_work(system_wq, &d.dwork, 5));
  EXPECT_TRUE(timer_pending(&d.dwork.timer));
  EXPECT_FALSE(queue_delayed_work(system_wq, &d.dwork, 1));
  ASSERT_TRUE(test_wait_until(d.runs == 2, 50));
  EXPECT_TRUE(time_after_eq(d.ran_at, start + 5));

  // Re-arming: an idle item is queued (false), a pending one gets the new
  // delay (true).
  start = jiffies;
  EXPECT_FALSE(mod_delayed_work(system_wq, &d.dwork, 500));
  EXPECT_TRUE(mod_delayed_work(system_wq, &d.dwork, 2));
  ASSERT_TRUE(test_wait_until(d.runs == 3, 50));
  EXPECT_TRUE(time_before(d.ran_at, start + 100));

  // Cancelled before its timer fires: it never runs.
  EXPECT_TRUE(queue_delayed_work(system_wq, &d.dwork, 3));
  EXPECT_TRUE(cancel_delayed_work(&d.dwork));
  EXPECT_FALSE(cancel_delayed_work(&d.dwork));
  test_sleep(6);
  EXPECT_EQ(d.runs, 3);
  EXPECT_FALSE(work_pending(&d.dwork.item));

  // Flushing a pending delayed item runs it now.
  EXPECT_TRUE(queue_delayed_work(system_wq, &d.dwork, 1000));
  EXPECT_TRUE(flush_delayed_work(&d.dwork));
  EXPECT_EQ(d.runs, 4);
  EXPECT_FALSE(timer_pending(&d.dwork.timer));
  EXPECT_FALSE(cancel_delayed_work_sync(&d.dwork));
}

namespace {

probe_item cancel_target;
test_thread canceller;
int cancel_returned;

int cancel_target_sync(void *) {
  bool pending = cancel_work_sync(&cancel_target.item);
  WRITE_ONCE(cancel_returned, 1);
  return pending;
}

}  // namespace

SELFTEST(workqueue, cancel_work_sync_waits_and_drops_pending) {
  WORKQUEUE_NEEDS_WORKERS();
  workqueue *wq = alloc_ordered_workqueue("wqtest-ordered", 0);
  ASSERT_TRUE(wq != nullptr);
  DECLARE_COMPLETION_ONSTACK(release);
  probe_item first, second;
  probe_init(&first, &release);
  probe_init(&second);
  EXPECT_TRUE(queue_work(wq, &first.item));
  EXPECT_TRUE(queue_work(wq, &second.item));
  wait_for_completion(&first.started);
  // Still pending behind the running one: cancelled, never runs.
  EXPECT_TRUE(cancel_work_sync(&second.item));
  EXPECT_EQ(second.item.state, (unsigned long)WORK_STATE_INIT);

  complete(&release);
  flush_workqueue(wq);

  // Running: the cancel waits for it to finish.
  cancel_returned = 0;

  DECLARE_COMPLETION_ONSTACK(release2);
  probe_init(&cancel_target, &release2);
  EXPECT_TRUE(queue_work(wq, &cancel_target.item));
  wait_for_completion(&cancel_target.started);
  ASSERT_TRUE(test_thread_start(&canceller, cancel_target_sync, nullptr, "wq-cancel"));
  test_sleep(3);
  EXPECT_EQ(READ_ONCE(cancel_returned), 0);
  complete(&release2);
  EXPECT_TRUE(test_thread_join(&canceller, 50));
  EXPECT_EQ(canceller.ret, 0);
  EXPECT_EQ(cancel_target.runs, 1);
  EXPECT_EQ(second.runs, 0);
  destroy_workqueue(wq);
}

SELFTEST(workqueue, active_limit_holds_items_back) {
  WORKQUEUE_NEEDS_WORKERS();
  workqueue *wq = alloc_workqueue("wqtest-limit", 0, 1);
  ASSERT_TRUE(wq != nullptr);
  DECLARE_COMPLETION_ONSTACK(release);
  probe_item first, second;
  probe_init(&first, &release);
  probe_init(&second);
  EXPECT_TRUE(queue_work(wq, &first.item));
  EXPECT_TRUE(queue_work(wq, &second.item));
  EXPECT_TRUE(second.item.state & WORK_STATE_DELAYED);
  EXPECT_TRUE(workqueue_congested(WORK_ANY_CPU, wq));
  wait_for_completion(&first.started);
  test_sleep(2);
  EXPECT_EQ(second.runs, 0);
  complete(&release);
  flush_workqueue(wq);
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(second.runs, 1);
  EXPECT_FALSE(workqueue_congested(WORK_ANY_CPU, wq));

  struct {
    int requested, result;
  } limits[] = {{0, 256}, {600, 512}, {-5, 1}, {7, 7}};
  for (auto &l : limits) {
    workqueue *t = alloc_workqueue("wqtest-clamp", 0, l.requested);
    ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(t->max_active, l.result);
    EXPECT_EQ(t->cpu_link->limit, l.result);
    destroy_workqueue(t);
  }
  destroy_workqueue(wq);
}

namespace {

constexpr int FLUSHERS = 16;
test_thread flushers[FLUSHERS];
workqueue *flush_wq;

int flush_test_wq(void *) {
  flush_workqueue(flush_wq);
  return 1;
}

}  // namespace

SELFTEST(workqueue, concurrent_flushers_share_fifteen_colours) {
  WORKQUEUE_NEEDS_WORKERS();
  flush_wq = alloc_workqueue("wqtest-flush", 0, 0);
  ASSERT_TRUE(flush_wq != nullptr);
  flush_workqueue(flush_wq);  // nothing queued: at once

  DECLARE_COMPLETION_ONSTACK(release);
  probe_item blocker;
  probe_init(&blocker, &release);
  EXPECT_TRUE(queue_work(flush_wq, &blocker.item));
  wait_for_completion(&blocker.started);
  for (int i = 0; i < FLUSHERS; i++) {
    ASSERT_TRUE(test_thread_start(&flushers[i], flush_test_wq, nullptr, "wq-flusher"));
    ASSERT_TRUE(test_wait_until(list_length(&flush_wq->waiting_flushers) + list_length(&flush_wq->overflow_flushers) +
                                        (flush_wq->lead_flusher ? 1 : 0) ==
                                    (unsigned)i + 1,
                                50));
  }
  // One leads, thirteen more hold colours, the rest overflowed.
  EXPECT_TRUE(flush_wq->lead_flusher != nullptr);
  EXPECT_EQ(list_length(&flush_wq->waiting_flushers), 13u);
  EXPECT_EQ(list_length(&flush_wq->overflow_flushers), (unsigned)FLUSHERS - 14);
  test_sleep(2);
  for (auto &f : flushers) EXPECT_FALSE(completion_done(&f.done));

  complete(&release);
  for (auto &f : flushers) EXPECT_TRUE(test_thread_join(&f, 100));
  EXPECT_TRUE(flush_wq->lead_flusher == nullptr);
  EXPECT_EQ(flush_wq->flushing_colour, flush_wq->queue_colour);
  destroy_workqueue(flush_wq);
}

namespace {

struct chain_item {
  work_item item;
  workqueue *wq;
  int left;
  int runs;
};

void chain_fn(work_item *w) {
  chain_item *c = container_of(w, chain_item, item);
  c->runs++;
  // A draining workqueue accepts items queued by its own items.
  if (--c->left > 0) queue_work(c->wq, &c->item);
}

}  // namespace

SELFTEST(workqueue, drain_waits_for_chained_items) {
  WORKQUEUE_NEEDS_WORKERS();
  workqueue *wq = alloc_workqueue("wqtest-drain", WQF_UNBOUND, 0);
  ASSERT_TRUE(wq != nullptr);
  chain_item c = {};
  INIT_WORK(&c.item, chain_fn);
  c.wq = wq;
  c.left = 20;
  EXPECT_TRUE(queue_work(wq, &c.item));
  drain_workqueue(wq);
  EXPECT_EQ(c.runs, 20);
  EXPECT_FALSE(wq->flags & WQF_DRAINING);
  destroy_workqueue(wq);
}

SELFTEST(workqueue, worker_names_follow_their_pool) {
  WORKQUEUE_NEEDS_WORKERS();
  struct {
    workqueue *wq;
    const char *prefix;
    bool high;
  } cases[] = {
      {system_wq, "kworker/0:", false},
      {system_highpri_wq, "kworker/0:", true},
      {system_unbound_wq, "kworker/u", false},
  };
  for (auto &c : cases) {
    probe_item p;
    probe_init(&p);
    EXPECT_TRUE(queue_work(c.wq, &p.item));
    EXPECT_TRUE(flush_work(&p.item));
    EXPECT_TRUE(strncmp(p.comm, c.prefix, strlen(c.prefix)) == 0);
    size_t n = strlen(p.comm);
    EXPECT_EQ(p.comm[n - 1] == 'H', c.high);
  }
  EXPECT_EQ(cpu_worker_pools[0].id, 0);
  EXPECT_EQ(cpu_worker_pools[1].id, 1);
  // The unbound pool of the system workqueues was the first one made.
  EXPECT_EQ(system_unbound_wq->default_link->pool->id, 2);
}

namespace {

constexpr int BLOCKERS = 8;
probe_item blockers[BLOCKERS];
bool creation_blocked;

bool fail_bound_pool_creation(worker_pool *pool) { return creation_blocked && pool == &cpu_worker_pools[0]; }

struct rescue_probe {
  work_item item;
  completion done;
  bool by_rescuer;
  char comm[TASK_COMM_LEN];
};

void rescue_fn(work_item *w) {
  rescue_probe *r = container_of(w, rescue_probe, item);
  r->by_rescuer = workqueue_current_is_rescuer();
  strscpy(r->comm, current->comm, sizeof r->comm);
  complete(&r->done);
}

}  // namespace

SELFTEST(workqueue, rescuer_runs_items_when_workers_cannot_be_made) {
  WORKQUEUE_NEEDS_WORKERS();
  workqueue *wq = alloc_workqueue("wqtest-reclaim", WQF_MEM_RECLAIM, 0);
  ASSERT_TRUE(wq != nullptr);
  ASSERT_TRUE(wq->rescue_worker != nullptr);
  worker_pool *pool = &cpu_worker_pools[0];

  // Occupy every worker of the pool while no new one can be made: the
  // blocker that finds no idle worker left stays queued, its worker
  // managing the pool and failing to create another.
  creation_blocked = true;
  worker_create_fault_hook = fail_bound_pool_creation;
  DECLARE_COMPLETION_ONSTACK(release);
  int used = 0;
  while (used < BLOCKERS) {
    probe_init(&blockers[used], &release);
    EXPECT_TRUE(schedule_work(&blockers[used].item));
    if (!wait_for_completion_timeout(&blockers[used++].started, 5)) break;
  }
  ASSERT_TRUE(test_wait_until(pool->workers_idle == 0 && pool->manager != nullptr, 20));
  EXPECT_EQ(blockers[used - 1].runs + (int)completion_done(&blockers[used - 1].started), 0);

  rescue_probe r = {};
  INIT_WORK(&r.item, rescue_fn);
  init_completion(&r.done);
  EXPECT_TRUE(queue_work(wq, &r.item));
  // The help timer sends the rescuer after 2 ticks, again every 10.
  EXPECT_TRUE(wait_for_completion_timeout(&r.done, 100) != 0);
  EXPECT_TRUE(r.by_rescuer);
  EXPECT_STREQ(r.comm, "wqtest-reclaim");
  for (int i = 0; i < used; i++) EXPECT_EQ(blockers[i].runs, 0);

  creation_blocked = false;
  worker_create_fault_hook = nullptr;
  complete_all(&release);
  flush_scheduled_work();
  for (int i = 0; i < used; i++) EXPECT_EQ(blockers[i].runs, 1);
  // The manager tries again after its one-second pause and then stops.
  EXPECT_TRUE(test_wait_until(pool->manager == nullptr, 200));
  destroy_workqueue(wq);
}

SELFTEST(workqueue, surplus_idle_workers_retire_after_five_minutes) {
  WORKQUEUE_NEEDS_WORKERS();
  worker_pool *pool = &cpu_worker_pools[0];
  // Enough blocked items at once that the pool needs four workers.
  DECLARE_COMPLETION_ONSTACK(release);
  for (int i = 0; i < 4; i++) {
    probe_init(&blockers[i], &release);
    EXPECT_TRUE(schedule_work(&blockers[i].item));
    EXPECT_TRUE(wait_for_completion_timeout(&blockers[i].started, 200) != 0);
  }
  complete_all(&release);
  flush_scheduled_work();
  ASSERT_TRUE(test_wait_until(pool->workers_idle == pool->workers_total, 10));
  ASSERT_TRUE(pool->workers_total >= 4);
  // Three idle and none busy is already too many: the retire timer runs.
  EXPECT_TRUE(timer_pending(&pool->retire_timer));

  unsigned long idle_from = jiffies;
  test_sleep(30000 - 100);
  EXPECT_TRUE(pool->workers_total >= 4);
  EXPECT_TRUE(test_wait_until(pool->workers_total == 2, 300));
  EXPECT_TRUE(time_after_eq(jiffies, idle_from + 30000 - 10));
  EXPECT_EQ(pool->workers_idle, 2);
}
