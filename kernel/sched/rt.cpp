// The real-time class: FIFO and round-robin tasks (priorities 0-99, lower
// is more urgent). The first task of the most urgent non-empty level runs;
// round-robin tasks rotate within their level every slice.
//
// A bandwidth limit keeps real-time tasks from starving everything else:
// by default they may use 950 ms of every second. Beyond that the whole
// queue is throttled (taken out of the run queue's count, so the pick walk
// passes it) until the period timer hands the budget back.
//
// All queue changes run with interrupts off; the period timer's callback
// runs in interrupt context and takes the same protection.
#include <veska/bug.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/sched/rq.h>

// Tasks sit in one list per priority level, with a bitmap marking the occupied levels so that a
// pick finds the most urgent one by bit search. Clock time spent by the running task is charged to
// it and, while the limit is on, to the queue's rt_used. Exceeding rt_budget sets rt_blocked and
// removes the tasks from the run queue's count without unlinking them. The period timer, started
// by an enqueue, pays rt_used back and counts the tasks again. Changes to the number of queued
// tasks must sit between rt_uncount and rt_count, so that both see matching totals.
rt_bandwidth def_rt_bandwidth;
int sysctl_sched_rt_period = 1000000;
// A negative value turns the limit off: run time is still charged to tasks, but no longer to the
// queue.
int sysctl_sched_rt_runtime = 950000;
int sched_rr_timeslice = RR_TIMESLICE;

static inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
static inline task_struct *rt_task_of(rt_entity *re) { return container_of(re, task_struct, rt_entity); }

// ---------------------------------------------------------------------------
// Counting the queue in the run queue.

static void rt_uncount(run_queue *rq) {
  rt_queue *rt = &rq->rt;
  if (!rt->rt_counted) return;
  // Subtracts the present rt_queued_count, so this must run before that number changes. With 3
  // tasks counted, an enqueue takes 3 off, raises the number to 4, and rt_count adds 4.
  rq->queued_tasks -= rt->rt_queued_count;
  rt->rt_counted = 0;
}

static void rt_count(run_queue *rq) {
  rt_queue *rt = &rq->rt;
  // A throttled queue stays out of the count even when tasks are added to it; the period step
  // counts them all once rt_blocked clears.
  if (rt->rt_counted || rt->rt_blocked || !rt->rt_queued_count) return;
  rq->queued_tasks += rt->rt_queued_count;
  rt->rt_counted = 1;
}

// ---------------------------------------------------------------------------
// Bandwidth.

void rt_bandwidth_init(rt_bandwidth *b, u64 period, u64 runtime) {
  b->rt_period_len = period;
  b->rt_budget = runtime;
  hrtimer_init(&b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  b->rt_period_timer.function = rt_period_timer_fn;
  // The timer is only prepared here; the first enqueue under an active limit starts it.
  b->timer_active = 0;
}

static void start_rt_bandwidth(rt_bandwidth *b) {
  if (!rt_bandwidth_enabled() || b->rt_budget == RUNTIME_INF) return;
  if (b->timer_active) return;
  b->timer_active = 1;
  // Moves the expiry by whole periods until it lies in the future, which is why the start below
  // uses absolute mode.
  hrtimer_forward_now(&b->rt_period_timer, (ktime_t)b->rt_period_len);
  hrtimer_start(&b->rt_period_timer, hrtimer_get_expires(&b->rt_period_timer), HRTIMER_MODE_ABS);
}

bool rt_budget_accounting_on(rt_queue *q) {
  return def_rt_bandwidth.timer_active || q->rt_used < def_rt_bandwidth.rt_budget;
}

// One period step; returns whether the timer is no longer needed.
static bool rt_period_step(rt_bandwidth *b, u64 overrun) {
  run_queue *rq = &runqueue;
  rt_queue *rt = &rq->rt;
  bool idle = true, enqueue = false;
  rq_lock_guard g;
  if (rt->rt_used) {
    u64 runtime = rt->rt_budget;
    // Each elapsed period pays back one budget, and the payback is capped at rt_used because the
    // values are unsigned. With a budget of 950 ms, 2000 ms used and 2 periods elapsed, 1900 ms
    // are paid back and 100 ms remain, which lifts the throttle.
    u64 give = overrun * runtime;
    rt->rt_used -= rt->rt_used < give ? rt->rt_used : give;
    if (rt->rt_blocked && rt->rt_used < runtime) {
      rt->rt_blocked = 0;
      enqueue = true;
      // The idle task may be sleeping with the skip still requested.
      if (rt->rt_queued_count && rq->running_task == rq->idle_task) rq->clock_skip_flags &= ~RQCF_REQ_SKIP;
    }
    if (rt->rt_used || rt->rt_queued_count) idle = false;
  } else if (rt->rt_queued_count) {
    // Queued tasks keep the timer running even if none has used any time yet.
    idle = false;
    if (!rt->rt_blocked) enqueue = true;
  }
  bool throttled = rt->rt_blocked;
  if (enqueue) {
    // Counting comes before the reschedule request, since a pick returns nothing while rt_counted
    // is 0.
    rt_count(rq);
    if (rt->rt_queued_count) sched_resched_current();
  }
  // With the limit switched off the timer may stop, but not while the queue is still throttled:
  // only a later period step would release it.
  if (!throttled && (!rt_bandwidth_enabled() || b->rt_budget == RUNTIME_INF)) return true;
  return idle;
}

hrtimer_restart rt_period_timer_fn(hrtimer *timer) {
  rt_bandwidth *b = container_of(timer, rt_bandwidth, rt_period_timer);
  bool idle = false;
  for (;;) {
    // Returns how many periods have passed and moves the expiry beyond now. The loop repeats in
    // case another period ended during the step, and leaves once the result is 0.
    u64 overrun = hrtimer_forward(timer, timer->base->get_time(), (ktime_t)b->rt_period_len);
    if (!overrun) break;
    idle = rt_period_step(b, overrun);
  }
  // Clearing the flag lets the next enqueue start the timer again.
  if (idle) b->timer_active = 0;
  return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

static bool rt_runtime_exceeded(run_queue *rq) {
  rt_queue *rt = &rq->rt;
  if (rt->rt_blocked) return true;
  // A budget as long as the period or longer can't be exceeded in a meaningful way, so it counts
  // as no limit.
  if (rt->rt_budget >= def_rt_bandwidth.rt_period_len) return false;
  if (rt->rt_used > rt->rt_budget) {
    if (def_rt_bandwidth.rt_budget) {
      static bool once;
      rt->rt_blocked = 1;
      if (!once) {
        once = true;
        printk("sched: RT throttling activated\n");
      }
    } else {
      // A zero default budget would throttle for ever.
      rt->rt_used = 0;
    }
    if (rt->rt_blocked) {
      BUG_ON(!rq->queued_tasks);
      // The tasks stay linked in their levels; leaving the count is enough to make
      // sched_rt_pick_next return nullptr.
      rt_uncount(rq);
      return true;
    }
  }
  return false;
}

static void sched_rt_update_curr(run_queue *rq) {
  task_struct *curr = rq->running_task;
  // Dequeue calls this for whatever task is running, which may belong to another class.
  if (curr->sched_class != &rt_sched_class) return;
  fair_entity *fe = &curr->fair_entity;
  s64 delta = (s64)(rq->task_clock - fe->run_start);
  if (delta <= 0) return;
  fe->total_runtime += delta;
  account_group_exec_runtime(curr, delta);
  // Restarting the span here keeps a second call at the same clock value from charging it twice:
  // its delta is 0.
  fe->run_start = rq->task_clock;
  if (!rt_bandwidth_enabled() || rq->rt.rt_budget == RUNTIME_INF) return;
  rq->rt.rt_used += delta;
  if (rt_runtime_exceeded(rq)) sched_resched_current();
}

// ---------------------------------------------------------------------------
// The priority array.

static void level_set(rt_prio_array *a, int idx) { a->bitmap[idx / 32] |= 1u << (idx % 32); }
static void level_clear(rt_prio_array *a, int idx) { a->bitmap[idx / 32] &= ~(1u << (idx % 32)); }

// The lowest set bit is the most urgent level. If word 0 is empty and word 1 has bit 8 set, the
// result is 40. Testing the word first matters because __builtin_ctz is undefined for 0.
static int first_level(const rt_prio_array *a) {
  for (int w = 0; w < 4; w++)
    if (a->bitmap[w]) return w * 32 + __builtin_ctz(a->bitmap[w]);
  return 128;
}

void rt_queue_init(rt_queue *q) {
  for (list_head &l : q->active.queue) INIT_LIST_HEAD(&l);
  for (u32 &w : q->active.bitmap) w = 0;
  level_set(&q->active, MAX_RT_PRIO);  // delimiter for the search
  q->rt_queued_count = 0;
  q->rt_counted = 0;
  q->rt_blocked = 0;
  q->rt_used = 0;
  q->rt_budget = 0;
}

static void sched_rt_enqueue(run_queue *rq, task_struct *p, int flags) {
  rt_queue *rt = &rq->rt;
  rt_entity *re = &p->rt_entity;
  // Only a wake-up restarts the watchdog's tick count; other enqueues keep it.
  if (flags & ENQUEUE_WAKEUP) re->rt_ticks_run = 0;
  rt_uncount(rq);
  int prio = p->eff_prio;
  if (!WARN_ONCE(prio < 0 || prio >= MAX_RT_PRIO, "kernel/sched/rt: priority %d out of range\n", prio)) {
    list_head *q = &rt->active.queue[prio];
    if (flags & ENQUEUE_HEAD)
      list_add(&re->level_link, q);
    else
      list_add_tail(&re->level_link, q);
    level_set(&rt->active, prio);
    rt->rt_queued_count++;
    start_rt_bandwidth(&def_rt_bandwidth);
  }
  rt_count(rq);
}

static void sched_rt_dequeue(run_queue *rq, task_struct *p, int) {
  rt_queue *rt = &rq->rt;
  rt_entity *re = &p->rt_entity;
  // Charges the running task while the queue is still counted. If that throttles the queue, the
  // rt_uncount below does nothing and rt_count leaves the queue out.
  sched_rt_update_curr(rq);
  rt_uncount(rq);
  if (!list_empty(&re->level_link)) {
    // The level is looked up again from eff_prio, so the priority must not change while the task
    // is linked; otherwise the old level's bit could stay set over an empty list.
    int prio = p->eff_prio;
    list_del_init(&re->level_link);
    WARN_ONCE(prio < 0 || prio >= MAX_RT_PRIO, "kernel/sched/rt: priority %d out of range\n", prio);
    if (prio >= 0 && prio < MAX_RT_PRIO && list_empty(&rt->active.queue[prio])) level_clear(&rt->active, prio);
    if (!WARN_ONCE(!rt->rt_queued_count, "kernel/sched/rt: dequeue from an empty queue\n")) rt->rt_queued_count--;
  }
  rt_count(rq);
}

// Moving within a level changes neither the number of tasks nor the bitmap, so no recount is
// needed.
static void requeue_tail(run_queue *rq, task_struct *p) {
  rt_entity *re = &p->rt_entity;
  if (!list_empty(&re->level_link)) list_move_tail(&re->level_link, &rq->rt.active.queue[p->eff_prio]);
}

static void sched_rt_yield(run_queue *rq) { requeue_tail(rq, rq->running_task); }

static void sched_rt_check_preempt(run_queue *rq, task_struct *p, int) {
  if (p->eff_prio < rq->running_task->eff_prio) sched_resched_current();
}

static task_struct *sched_rt_pick_next(run_queue *rq, task_struct *prev) {
  rt_queue *rt = &rq->rt;
  // Charging first may throttle the queue, and the rt_counted test must see that.
  if (prev->sched_class == &rt_sched_class) sched_rt_update_curr(rq);
  if (!rt->rt_counted) return nullptr;
  // Done only once a task is certain to be returned; after nullptr, prev has not been put.
  prev->sched_class->put_prev(rq, prev);
  int idx = first_level(&rt->active);
  BUG_ON(idx >= MAX_RT_PRIO);
  // The chosen task stays on its list while it runs, so it remains first until it is rotated,
  // dequeued or joined by a head insertion.
  rt_entity *re = list_first_entry(&rt->active.queue[idx], rt_entity, level_link);
  task_struct *p = rt_task_of(re);
  p->fair_entity.run_start = rq->task_clock;
  return p;
}

static void sched_rt_put_prev(run_queue *rq, task_struct *) { sched_rt_update_curr(rq); }

static void sched_rt_set_curr(run_queue *rq) { rq->running_task->fair_entity.run_start = rq->task_clock; }

// Arms the task's CPU-time timer once it has run longer than its real-time
// run-time limit (microseconds) since it last woke.
static void rt_watchdog(task_struct *p) {
  if (!p->signal) return;
  const rlimit &lim = p->signal->rlim[RLIMIT_RTTIME];
  unsigned long soft = READ_ONCE(lim.rlim_cur), hard = READ_ONCE(lim.rlim_max);
  if (soft == RLIM_INFINITY) return;
  rt_entity *re = &p->rt_entity;
  // Counts at most one tick per jiffy, even if called more often.
  if (re->rt_tick_stamp != jiffies) {
    re->rt_ticks_run++;
    re->rt_tick_stamp = jiffies;
  }
  unsigned long limit = soft < hard ? soft : hard;
  // Rounded up in 64 bits: a limit near 2^32 must not wrap to a few ticks.
  u64 max_ticks = ((u64)limit + 9999) / 10000;
  // A limit of 25000 rounds up to 3 ticks, so the timer is armed on the fourth.
  if (re->rt_ticks_run > max_ticks) p->cputime_expires_sched = p->fair_entity.total_runtime;
}

static void sched_rt_tick(run_queue *rq, task_struct *p, int) {
  sched_rt_update_curr(rq);
  rt_watchdog(p);
  if (p->sched_policy != SCHED_RR) return;
  // The slice is refilled even for a task alone on its level, which then simply runs on.
  if (--p->rt_entity.rr_ticks_left) return;
  p->rt_entity.rr_ticks_left = sched_rr_timeslice;
  // Rotate only when someone else shares the level.
  list_head *link = &p->rt_entity.level_link;
  // In a circular list a lone entry has the list head on both sides, so equal neighbours mean
  // there is no one to rotate with.
  if (link->prev != link->next) {
    requeue_tail(rq, p);
    sched_resched_current();
  }
}

static void sched_rt_switched_to(run_queue *rq, task_struct *p) {
  if (task_queued(p) && !task_current(rq, p) && p->eff_prio < rq->running_task->eff_prio) sched_resched_current();
}

static void sched_rt_prio_changed(run_queue *rq, task_struct *p, int oldprio) {
  if (!task_queued(p)) return;
  if (task_current(rq, p)) {
    // A larger number is less urgent: after a drop from 10 to 20, a waiting task at 15 should run
    // instead.
    if (oldprio < p->eff_prio) sched_resched_current();
  } else if (p->eff_prio < rq->running_task->eff_prio) {
    sched_resched_current();
  }
}

static unsigned int sched_rt_rr_interval(run_queue *, task_struct *p) {
  return p->sched_policy == SCHED_RR ? sched_rr_timeslice : 0;
}

// When pick_next returns nullptr the walk follows .next to the fair class, which is how ordinary
// tasks get to run during a throttle.
constinit const sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue = sched_rt_enqueue,
    .dequeue = sched_rt_dequeue,
    .yield = sched_rt_yield,
    .yield_to = nullptr,
    .check_preempt = sched_rt_check_preempt,
    .pick_next = sched_rt_pick_next,
    .put_prev = sched_rt_put_prev,
    .set_curr = sched_rt_set_curr,
    .tick = sched_rt_tick,
    .fork = nullptr,
    .dead = nullptr,
    .switched_from = nullptr,
    .switched_to = sched_rt_switched_to,
    .prio_changed = sched_rt_prio_changed,
    .rr_interval = sched_rt_rr_interval,
    .update_curr = sched_rt_update_curr,
};
