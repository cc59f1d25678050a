// The deadline class: tasks with a reservation of runtime every period,
// earliest absolute deadline first. Each task is its own constant-bandwidth
// server: it spends its budget while it runs; once the budget is gone it
// is taken off the queue (throttled) until a timer at its current deadline
// hands it a new budget and pushes the deadline one period further. The
// admission test in the policy code keeps the reservations within the
// configured share of the processor, so every admitted task meets its
// deadlines.
//
// All queue changes run with interrupts off; the replenishment timer runs
// in interrupt context and holds a reference on its task while armed.
#include <veska/rtmutex.h>
#include <veska/bug.h>
#include <veska/printk.h>
#include <veska/sched/rq.h>

dl_bandwidth def_dl_bandwidth;

static inline task_struct *dl_task_of(dl_entity *de) { return container_of(de, task_struct, dl_entity); }
static inline dl_entity *dl_entity_of(rb_node *n) { return container_of(n, dl_entity, tree_node); }
static inline bool dl_queued(const dl_entity *de) { return !RB_EMPTY_NODE(&de->tree_node); }
static inline bool dl_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

void dl_bandwidth_init(dl_bandwidth *b, u64 period, u64 runtime) {
  b->res_period = period;
  b->res_runtime = runtime;
}

void dl_queue_init(dl_queue *q) {
  q->tree = RB_ROOT;
  q->leftmost = nullptr;
  q->dl_queued_count = 0;
  if (sysctl_sched_rt_runtime < 0)
    q->dl_limit = ~0ull;
  else
    q->dl_limit = sched_bw_ratio((u64)sysctl_sched_rt_period * 1000, (u64)sysctl_sched_rt_runtime * 1000);
  q->dl_allocated = 0;
}

void dl_timer_init(dl_entity *de) {
  hrtimer_init(&de->replenish_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  de->replenish_timer.function = dl_replenish_timer_fn;
}

void sched_dl_clear_params(task_struct *p) {
  dl_entity *de = &p->dl_entity;
  de->res_runtime = 0;
  de->res_deadline = 0;
  de->res_period = 0;
  de->dl_flags = 0;
  de->dl_utilisation = 0;
  de->budget_exhausted = 0;
  de->not_started = 1;
  de->budget_yielded = 0;
}

// ---------------------------------------------------------------------------
// The tree.

static void dl_tree_insert(run_queue *rq, dl_entity *de) {
  dl_queue *q = &rq->dl;
  rb_node **link = &q->tree.top_node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    // Equal deadlines go to the right: the earlier-queued entity stays first.
    if (dl_before(de->abs_deadline, dl_entity_of(parent)->abs_deadline)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) q->leftmost = &de->tree_node;
  rb_link_node(&de->tree_node, parent, link);
  rb_insert_color(&de->tree_node, &q->tree);
  task_struct *p = dl_task_of(de);
  WARN_ONCE(!dl_prio(p->eff_prio), "kernel/sched/deadline: queueing %s/%d with priority %d\n", p->comm,
            p->pid, p->eff_prio);
  q->dl_queued_count++;
  rq->queued_tasks++;
}

static void dl_tree_remove(run_queue *rq, dl_entity *de) {
  dl_queue *q = &rq->dl;
  if (!dl_queued(de)) return;
  if (q->leftmost == &de->tree_node) q->leftmost = rb_next(&de->tree_node);
  rb_erase(&de->tree_node, &q->tree);
  RB_CLEAR_NODE(&de->tree_node);
  task_struct *p = dl_task_of(de);
  WARN_ONCE(!dl_prio(p->eff_prio), "kernel/sched/deadline: dequeueing %s/%d with priority %d\n", p->comm,
            p->pid, p->eff_prio);
  if (!WARN_ONCE(!q->dl_queued_count, "kernel/sched/deadline: dequeue from an empty queue\n")) {
    q->dl_queued_count--;
    rq->queued_tasks--;
  }
}

// ---------------------------------------------------------------------------
// Instances and budgets.

// The entity whose parameters a task runs with: its own, or those of the
// deadline task waiting on a lock it holds.
static dl_entity *dl_param_entity(task_struct *p) {
  if (p->dl_entity.pi_boosted) {
    task_struct *booster = rt_mutex_top_booster(p);
    if (booster && dl_prio(normal_prio_of(booster))) return &booster->dl_entity;
  }
  return nullptr;
}

static void dl_new_instance(run_queue *rq, dl_entity *de, const dl_entity *pi) {
  de->abs_deadline = rq->queue_clock + pi->res_deadline;
  de->budget_left = (s64)pi->res_runtime;
}

// Whether the budget left, spent from now to the deadline, would use more
// than the reserved bandwidth. In microseconds, so the products stay
// within 64 bits.
static bool dl_overflows(const dl_entity *de, const dl_entity *pi, u64 now) {
  u64 left = (pi->res_period >> 10) * ((u64)de->budget_left >> 10);
  u64 right = ((de->abs_deadline - now) >> 10) * (pi->res_runtime >> 10);
  return dl_before(right, left);
}

static void dl_replenish(run_queue *rq, dl_entity *de, const dl_entity *pi) {
  BUG_ON(!pi->res_runtime);
  // A boosted task without parameters of its own starts an instance now.
  if (!de->res_deadline) dl_new_instance(rq, de, pi);
  // An overrun is paid back from the following instances.
  while (de->budget_left <= 0) {
    de->abs_deadline += pi->res_period;
    de->budget_left += (s64)pi->res_runtime;
  }
  if (dl_before(de->abs_deadline, rq->queue_clock)) {
    static bool reported;
    if (!reported) {
      reported = true;
      printk_defer("sched: DL replenish lagged to much\n");
    }
    dl_new_instance(rq, de, pi);
  }
  de->budget_yielded = 0;
  de->budget_exhausted = 0;
}

static void dl_enqueue_entity(run_queue *rq, dl_entity *de, const dl_entity *pi, int flags) {
  BUG_ON(dl_queued(de));
  if (de->not_started) {
    WARN_ONCE(de->budget_exhausted, "kernel/sched/deadline: new entity of %s/%d is throttled\n",
              dl_task_of(de)->comm, dl_task_of(de)->pid);
    dl_new_instance(rq, de, pi);
    de->not_started = 0;
  } else if (flags & ENQUEUE_WAKEUP) {
    // A sleeper whose deadline passed, or whose budget would now exceed
    // its bandwidth, starts a fresh instance.
    if (dl_before(de->abs_deadline, rq->queue_clock) || dl_overflows(de, pi, rq->queue_clock))
      dl_new_instance(rq, de, pi);
  } else if (flags & ENQUEUE_REPLENISH) {
    dl_replenish(rq, de, pi);
  }
  dl_tree_insert(rq, de);
}

static void sched_dl_enqueue(run_queue *rq, task_struct *p, int flags) {
  dl_entity *pi = dl_param_entity(p);
  if (!pi) {
    if (!dl_prio(normal_prio_of(p))) {
      // A boosted task losing its boost ran out of budget on the way: it
      // is about to return to its own class, so there is nothing to queue.
      BUG_ON(!p->dl_entity.pi_boosted || flags != ENQUEUE_REPLENISH);
      return;
    }
    pi = &p->dl_entity;
  }
  if (p->dl_entity.budget_exhausted && !(flags & ENQUEUE_REPLENISH)) return;
  dl_enqueue_entity(rq, &p->dl_entity, pi, flags);
}

// Starts the replenishment timer at the entity's deadline. Returns 0 when
// that is already past, so the caller replenishes at once.
static int dl_arm_replenish(run_queue *rq, task_struct *p) {
  dl_entity *de = &p->dl_entity;
  hrtimer *t = &de->replenish_timer;
  ktime_t now = t->base->get_time();
  ktime_t expiry = (ktime_t)(de->abs_deadline + ((u64)now - rq->queue_clock));
  if ((expiry - now) / 1000 < 0) return 0;
  if (!hrtimer_is_queued(t)) {
    get_task_struct(p);
    hrtimer_start(t, expiry, HRTIMER_MODE_ABS);
  }
  return 1;
}

static void sched_dl_update_curr(run_queue *rq) {
  task_struct *curr = rq->running_task;
  dl_entity *de = &curr->dl_entity;
  if (!dl_prio(curr->eff_prio) || !dl_queued(de)) return;
  fair_entity *fe = &curr->fair_entity;
  s64 delta = (s64)(rq->task_clock - fe->run_start);
  if (delta <= 0) return;
  fe->total_runtime += delta;
  if (curr->sighand) account_group_exec_runtime(curr, delta);
  fe->run_start = rq->task_clock;
  if (!de->budget_yielded) de->budget_left -= delta;
  if (de->budget_left <= 0) {
    de->budget_exhausted = 1;
    dl_tree_remove(rq, de);
    if (de->pi_boosted || !dl_arm_replenish(rq, curr)) sched_dl_enqueue(rq, curr, ENQUEUE_REPLENISH);
    if (rq->dl.leftmost != &de->tree_node) sched_resched_current();
  }
  // Deadline time counts against the real-time budget.
  if (sysctl_sched_rt_runtime >= 0 && rt_budget_accounting_on(&rq->rt)) rq->rt.rt_used += delta;
}

static void sched_dl_dequeue(run_queue *rq, task_struct *p, int) {
  sched_dl_update_curr(rq);
  dl_tree_remove(rq, &p->dl_entity);
}

static void sched_dl_yield(run_queue *rq) {
  task_struct *p = rq->running_task;
  dl_entity *de = &p->dl_entity;
  // The rest of the budget is given up: throttled until the deadline.
  if (de->budget_left > 0) {
    de->budget_yielded = 1;
    de->budget_left = 0;
  }
  update_rq_clock(rq);
  sched_dl_update_curr(rq);
  // The switch that follows has just read the clock.
  rq->clock_skip_flags |= RQCF_REQ_SKIP;
}

static void sched_dl_check_preempt(run_queue *rq, task_struct *p, int) {
  if (dl_before(p->dl_entity.abs_deadline, rq->running_task->dl_entity.abs_deadline)) sched_resched_current();
}

static task_struct *sched_dl_pick_next(run_queue *rq, task_struct *prev) {
  dl_queue *q = &rq->dl;
  if (dl_prio(prev->eff_prio) && prev->sched_class == &dl_sched_class) sched_dl_update_curr(rq);
  if (!q->dl_queued_count) return nullptr;
  prev->sched_class->put_prev(rq, prev);
  BUG_ON(!q->leftmost);
  task_struct *p = dl_task_of(dl_entity_of(q->leftmost));
  p->fair_entity.run_start = rq->task_clock;
  return p;
}

static void sched_dl_put_prev(run_queue *rq, task_struct *) { sched_dl_update_curr(rq); }

static void sched_dl_set_curr(run_queue *rq) { rq->running_task->fair_entity.run_start = rq->task_clock; }

static void sched_dl_tick(run_queue *rq, task_struct *, int) { sched_dl_update_curr(rq); }

// A deadline task cannot fork: the core refuses the child.
static void sched_dl_fork(task_struct *) {}

static void sched_dl_dead(task_struct *p) {
  rq_lock_guard g;
  runqueue.dl.dl_allocated -= p->dl_entity.dl_utilisation;
}

static void sched_dl_switched_from(run_queue *rq, task_struct *p) {
  // The reservation ends at the current deadline, when the timer clears it.
  if (!dl_arm_replenish(rq, p)) sched_dl_clear_params(p);
}

static void sched_dl_switched_to(run_queue *rq, task_struct *p) {
  if (!task_queued(p) || task_current(rq, p)) return;
  if (dl_prio(rq->running_task->eff_prio))
    sched_dl_check_preempt(rq, p, 0);
  else
    sched_resched_current();
}

static void sched_dl_prio_changed(run_queue *rq, task_struct *p, int) {
  if (task_queued(p) || task_current(rq, p)) sched_resched_current();
}

hrtimer_restart dl_replenish_timer_fn(hrtimer *timer) {
  dl_entity *de = container_of(timer, dl_entity, replenish_timer);
  task_struct *p = dl_task_of(de);
  run_queue *rq = &runqueue;
  {
    rq_lock_guard g;
    if (!dl_prio(p->eff_prio)) {
      // It left the class: its reservation ends here.
      sched_dl_clear_params(p);
    } else if (!de->not_started && !de->pi_boosted && de->budget_exhausted) {
      update_rq_clock(rq);
      if (!task_queued(p)) {
        // Its wake-up queues it.
        dl_replenish(rq, de, de);
      } else {
        sched_dl_enqueue(rq, p, ENQUEUE_REPLENISH);
        if (dl_prio(rq->running_task->eff_prio))
          sched_dl_check_preempt(rq, p, 0);
        else
          sched_resched_current();
      }
    }
  }
  put_task_struct(p);
  return HRTIMER_NORESTART;
}

constinit const sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue = sched_dl_enqueue,
    .dequeue = sched_dl_dequeue,
    .yield = sched_dl_yield,
    .yield_to = nullptr,
    .check_preempt = sched_dl_check_preempt,
    .pick_next = sched_dl_pick_next,
    .put_prev = sched_dl_put_prev,
    .set_curr = sched_dl_set_curr,
    .tick = sched_dl_tick,
    .fork = sched_dl_fork,
    .dead = sched_dl_dead,
    .switched_from = sched_dl_switched_from,
    .switched_to = sched_dl_switched_to,
    .prio_changed = sched_dl_prio_changed,
    .rr_interval = nullptr,
    .update_curr = sched_dl_update_curr,
};
