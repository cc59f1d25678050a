// The fair class: normal, batch and idle-policy tasks share the processor
// by virtual run time, real run time scaled by the inverse of the task's
// weight. The queue is one flat tree of tasks ordered by virtual run time;
// the leftmost runs, unless a buddy hint (next, last, skip) overrides that
// within one wake-up granularity.
//
// A dequeued task that is not sleeping, a new child and a task leaving the
// class keep their virtual run time relative to the queue's floor, so they
// come back at the same distance from the pack wherever the floor has gone.
//
// All operations run with interrupts off (the run-queue lock).
#include <veska/bug.h>

#include "fair.h"

unsigned int sysctl_sched_latency = 6000000;
static const unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
static const unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
static const unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
unsigned int sched_nr_latency = 8;
unsigned int sysctl_sched_child_runs_first;

// One processor: the scaling factor is 1.
void fair_update_tunables() {
  const unsigned int factor = 1;
  sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
  sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
  sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

// delta * weight / lw->weight through the cached 32-bit inverse and a
// normalising shift: no 64-bit division.
u64 weighted_delta(u64 delta, unsigned long weight, load_weight *lw) {
  if (!lw->inv_weight) lw->inv_weight = lw->weight ? 0xffffffffu / (u32)lw->weight : 0xffffffffu;
  u64 fact = (u64)weight * lw->inv_weight;
  int shift = 32;
  while (fact >> 32) {
    fact >>= 1;
    shift--;
  }
  u64 lo = (u32)delta, hi = delta >> 32;
  return ((lo * fact) >> shift) + ((hi * fact) << (32 - shift));
}

void fair_charge_slow(fair_entity *curr, u64 delta) {
  curr->virtual_runtime += fair_virtual_delta(delta, curr);
  account_group_exec_runtime(fair_task_of(curr), delta);
}

u64 fair_wakeup_gran_weighted(fair_entity *candidate) {
  return weighted_delta(sysctl_sched_wakeup_granularity, NICE_0_LOAD, &candidate->weight);
}

// Out of line: the class's slower paths share this one copy.
noinline void fair_charge_current(run_queue *rq) { __fair_charge_current(rq); }

// The update_curr slot: a reader of the run time charges it first.
static void sched_fair_update_curr(run_queue *rq) { fair_charge_current(rq); }

static u64 sched_period(unsigned long nr) {
  if (nr > sched_nr_latency) return (u64)nr * sysctl_sched_min_granularity;
  return sysctl_sched_latency;
}

// The entity's share of a period, in proportion to its weight.
static u64 sched_slice(fair_queue *fq, fair_entity *fe) {
  u64 slice = sched_period(fq->queued_tasks + !fe->queued);
  load_weight lw = fq->load;
  if (!fe->queued) {
    lw.weight += fe->weight.weight;
    lw.inv_weight = 0;
  }
  return weighted_delta(slice, fe->weight.weight, &lw);
}

static u64 sched_vslice(fair_queue *fq, fair_entity *fe) { return fair_virtual_delta(sched_slice(fq, fe), fe); }

static void fair_place(fair_queue *fq, fair_entity *fe, bool initial) {
  if (!initial) {
    fair_place_waking(fq, fe);
    return;
  }
  // A new task pays one slice first, and never goes back either.
  u64 v = fq->virtual_floor + sched_vslice(fq, fe);
  fe->virtual_runtime = max_vruntime(fe->virtual_runtime, v);
}

// ---------------------------------------------------------------------------
// The class operations.

static void sched_fair_yield(run_queue *rq) {
  fair_queue *fq = &rq->fair;
  task_struct *curr = rq->running_task;
  if (rq->queued_tasks == 1) return;
  clear_buddies(fq, &curr->fair_entity);
  if (curr->sched_policy != SCHED_BATCH) {
    update_rq_clock(rq);
    fair_charge_current(rq);
    // The switch that follows need not read the clock again.
    rq->clock_skip_flags |= RQCF_REQ_SKIP;
  }
  fq->skip_buddy = &curr->fair_entity;
}

static bool sched_fair_yield_to(run_queue *rq, task_struct *p, bool) {
  if (!p->fair_entity.queued) return false;
  if (p->sched_policy != SCHED_IDLE) rq->fair.next_buddy = &p->fair_entity;
  sched_fair_yield(rq);
  return true;
}

static void sched_fair_set_curr(run_queue *rq) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &rq->running_task->fair_entity;
  if (fe->queued) tree_remove(fq, fe);
  fe->run_start = rq->task_clock;
  fq->current_entity = fe;
  fe->runtime_at_pick = fe->total_runtime;
}

static void sched_fair_tick(run_queue *rq, task_struct *curr, int) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &curr->fair_entity;
  fair_charge_current(rq);
  if (fq->queued_tasks <= 1) return;

  unsigned long ideal = (unsigned long)sched_slice(fq, fe);
  unsigned long ran = (unsigned long)(fe->total_runtime - fe->runtime_at_pick);
  if (ran > ideal) {
    sched_resched_current();
    clear_buddies(fq, fe);
    return;
  }
  if (ran < sysctl_sched_min_granularity) return;
  fair_entity *left = leftmost_entity(fq);
  if (!left) return;
  s64 delta = (s64)(fe->virtual_runtime - left->virtual_runtime);
  if (delta > (s64)ideal) sched_resched_current();
}

static void sched_fair_fork(task_struct *p) {
  run_queue *rq = &runqueue;
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  rq_lock_guard g;
  update_rq_clock(rq);
  fair_charge_current(rq);
  fair_entity *curr = fq->current_entity;
  if (curr) fe->virtual_runtime = curr->virtual_runtime;
  fair_place(fq, fe, true);
  if (sysctl_sched_child_runs_first && curr && vruntime_before(curr->virtual_runtime, fe->virtual_runtime)) {
    u64 t = curr->virtual_runtime;
    curr->virtual_runtime = fe->virtual_runtime;
    fe->virtual_runtime = t;
    sched_resched_current();
  }
  fe->virtual_runtime -= fq->virtual_floor;
}

// Whether the entity's virtual run time is already relative to the floor.
static bool vruntime_normalized(const task_struct *p) {
  if (p->queued) return true;
  return !p->fair_entity.total_runtime || p->run_state == TASK_WAKING;
}

static void sched_fair_switched_from(run_queue *rq, task_struct *p) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  if (!vruntime_normalized(p)) {
    fair_place(fq, fe, false);
    fe->virtual_runtime -= fq->virtual_floor;
  }
}

static void sched_fair_switched_to(run_queue *rq, task_struct *p) {
  if (!vruntime_normalized(p)) p->fair_entity.virtual_runtime += rq->fair.virtual_floor;
  if (task_queued(p)) {
    if (task_current(rq, p))
      sched_resched_current();
    else
      sched_check_preempt_curr(p, 0);
  }
}

static void sched_fair_prio_changed(run_queue *rq, task_struct *p, int oldprio) {
  if (!task_queued(p)) return;
  if (task_current(rq, p)) {
    if (p->eff_prio > oldprio) sched_resched_current();
  } else {
    sched_check_preempt_curr(p, 0);
  }
}

static unsigned int sched_fair_rr_interval(run_queue *rq, task_struct *p) {
  if (!rq->fair.load.weight) return 0;
  return (unsigned int)(sched_slice(&rq->fair, &p->fair_entity) / 10000000u);
}

void fair_queue_init(fair_queue *fq) {
  fq->load.weight = 0;
  fq->load.inv_weight = 0;
  fq->queued_tasks = 0;
  fq->fair_task_count = 0;
  fq->virtual_floor = (u64)-(1ll << 20);
  fq->virtual_floor_copy = fq->virtual_floor;
  fq->entity_tree = RB_ROOT;
  fq->leftmost = nullptr;
  fq->current_entity = nullptr;
  fq->next_buddy = fq->last_buddy = fq->skip_buddy = nullptr;
}

constinit const sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue = sched_fair_enqueue,
    .dequeue = sched_fair_dequeue,
    .yield = sched_fair_yield,
    .yield_to = sched_fair_yield_to,
    .check_preempt = sched_fair_check_preempt,
    .pick_next = sched_fair_pick_next,
    .put_prev = sched_fair_put_prev,
    .set_curr = sched_fair_set_curr,
    .tick = sched_fair_tick,
    .fork = sched_fair_fork,
    .dead = nullptr,
    .switched_from = sched_fair_switched_from,
    .switched_to = sched_fair_switched_to,
    .prio_changed = sched_fair_prio_changed,
    .rr_interval = sched_fair_rr_interval,
    .update_curr = sched_fair_update_curr,
};
