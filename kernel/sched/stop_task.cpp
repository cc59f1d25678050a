// The stop class: the highest class, for a task that must preempt every
// other. This kernel never creates a stop task, so the class is always
// empty and the pick walk passes through it; its operations are complete
// so that the table holds for one.
#include <veska/bug.h>
#include <veska/sched/rq.h>

static void sched_stop_enqueue(run_queue *rq, task_struct *, int) { rq->queued_tasks++; }
static void sched_stop_dequeue(run_queue *rq, task_struct *, int) { rq->queued_tasks--; }
static void sched_stop_check_preempt(run_queue *, task_struct *, int) {}

static task_struct *sched_stop_pick_next(run_queue *rq, task_struct *prev) {
  task_struct *stop = rq->stop_task;
  if (!stop || !task_queued(stop)) return nullptr;
  prev->sched_class->put_prev(rq, prev);
  stop->fair_entity.run_start = rq->task_clock;
  return stop;
}

static void sched_stop_put_prev(run_queue *rq, task_struct *p) {
  fair_entity *fe = &p->fair_entity;
  s64 delta = (s64)(rq->task_clock - fe->run_start);
  if (delta < 0) delta = 0;
  fe->total_runtime += delta;
  account_group_exec_runtime(p, delta);
  fe->run_start = rq->task_clock;
}

static void sched_stop_set_curr(run_queue *rq) { rq->stop_task->fair_entity.run_start = rq->task_clock; }
static void sched_stop_tick(run_queue *, task_struct *, int) {}
static void sched_stop_update_curr(run_queue *) {}
static unsigned int sched_stop_rr_interval(run_queue *, task_struct *) { return 0; }
static void sched_stop_yield(run_queue *) { BUG(); }
static void sched_stop_switched_to(run_queue *, task_struct *) { BUG(); }
static void sched_stop_prio_changed(run_queue *, task_struct *, int) { BUG(); }

constinit const sched_class stop_sched_class = {
    .next = &dl_sched_class,
    .enqueue = sched_stop_enqueue,
    .dequeue = sched_stop_dequeue,
    .yield = sched_stop_yield,
    .yield_to = nullptr,
    .check_preempt = sched_stop_check_preempt,
    .pick_next = sched_stop_pick_next,
    .put_prev = sched_stop_put_prev,
    .set_curr = sched_stop_set_curr,
    .tick = sched_stop_tick,
    .fork = nullptr,
    .dead = nullptr,
    .switched_from = nullptr,
    .switched_to = sched_stop_switched_to,
    .prio_changed = sched_stop_prio_changed,
    .rr_interval = sched_stop_rr_interval,
    .update_curr = sched_stop_update_curr,
};
