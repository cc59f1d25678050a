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
#include <veska/sched/rq.h>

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

static inline task_struct *task_of(fair_entity *fe) { return container_of(fe, task_struct, fair_entity); }
static inline bool vruntime_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
static inline u64 max_vruntime(u64 a, u64 b) { return vruntime_before(a, b) ? b : a; }
static inline u64 min_vruntime(u64 a, u64 b) { return vruntime_before(a, b) ? a : b; }

// delta * weight / lw->weight through the cached 32-bit inverse and a
// normalising shift: no 64-bit division.
static u64 weighted_delta(u64 delta, unsigned long weight, load_weight *lw) {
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

static u64 fair_virtual_delta(u64 delta, fair_entity *fe) {
  if (fe->weight.weight == NICE_0_LOAD) return delta;
  return weighted_delta(delta, NICE_0_LOAD, &fe->weight);
}

// ---------------------------------------------------------------------------
// The tree.

static void tree_insert(fair_queue *fq, fair_entity *fe) {
  rb_node **link = &fq->entity_tree.top_node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    fair_entity *entry = rb_entry(parent, fair_entity, run_node);
    // Equal keys go to the right: FIFO among equals.
    if (vruntime_before(fe->virtual_runtime, entry->virtual_runtime)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) fq->leftmost = &fe->run_node;
  rb_link_node(&fe->run_node, parent, link);
  rb_insert_color(&fe->run_node, &fq->entity_tree);
}

static void tree_remove(fair_queue *fq, fair_entity *fe) {
  if (fq->leftmost == &fe->run_node) fq->leftmost = rb_next(&fe->run_node);
  rb_erase(&fe->run_node, &fq->entity_tree);
  RB_CLEAR_NODE(&fe->run_node);
}

static fair_entity *leftmost_entity(fair_queue *fq) {
  return fq->leftmost ? rb_entry(fq->leftmost, fair_entity, run_node) : nullptr;
}

static fair_entity *next_entity(fair_entity *fe) {
  rb_node *next = rb_next(&fe->run_node);
  return next ? rb_entry(next, fair_entity, run_node) : nullptr;
}

// ---------------------------------------------------------------------------
// Floor, charging, slices.

static void update_virtual_floor(fair_queue *fq) {
  fair_entity *curr = fq->current_entity;
  fair_entity *left = leftmost_entity(fq);
  u64 v = fq->virtual_floor;
  if (curr) v = curr->virtual_runtime;
  if (left) v = curr ? min_vruntime(v, left->virtual_runtime) : left->virtual_runtime;
  fq->virtual_floor = max_vruntime(fq->virtual_floor, v);
  fq->virtual_floor_copy = fq->virtual_floor;
}

void fair_charge_current(run_queue *rq) {
  fair_queue *fq = &rq->fair;
  fair_entity *curr = fq->current_entity;
  if (!curr) return;
  s64 delta = (s64)(rq->task_clock - curr->run_start);
  if (delta <= 0) return;
  curr->run_start = rq->task_clock;
  curr->total_runtime += delta;
  curr->virtual_runtime += fair_virtual_delta(delta, curr);
  update_virtual_floor(fq);
  account_group_exec_runtime(task_of(curr), delta);
}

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
  u64 v = fq->virtual_floor;
  if (initial)
    v += sched_vslice(fq, fe);  // a new task pays one slice first
  else
    v -= sysctl_sched_latency / 2;  // gentle credit for a sleeper
  fe->virtual_runtime = max_vruntime(fe->virtual_runtime, v);
}

// -1: candidate is not behind; 1: behind by more than the granularity.
static int fair_wakeup_test(fair_entity *running, fair_entity *candidate) {
  s64 vdiff = (s64)(running->virtual_runtime - candidate->virtual_runtime);
  if (vdiff <= 0) return -1;
  if (vdiff > (s64)fair_virtual_delta(sysctl_sched_wakeup_granularity, candidate)) return 1;
  return 0;
}

static void clear_buddies(fair_queue *fq, fair_entity *fe) {
  if (fq->last_buddy == fe) fq->last_buddy = nullptr;
  if (fq->next_buddy == fe) fq->next_buddy = nullptr;
  if (fq->skip_buddy == fe) fq->skip_buddy = nullptr;
}

// ---------------------------------------------------------------------------
// The class operations.

static void sched_fair_enqueue(run_queue *rq, task_struct *p, int flags) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  if (!fe->queued) {
    if (!(flags & ENQUEUE_WAKEUP)) fe->virtual_runtime += fq->virtual_floor;
    fair_charge_current(rq);
    fq->load.weight += fe->weight.weight;
    fq->load.inv_weight = 0;
    fq->queued_tasks++;
    if (flags & ENQUEUE_WAKEUP) fair_place(fq, fe, false);
    if (fe != fq->current_entity) tree_insert(fq, fe);
    fe->queued = 1;
  }
  fq->fair_task_count++;
  rq->queued_tasks++;
}

static void sched_fair_dequeue(run_queue *rq, task_struct *p, int flags) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  fair_charge_current(rq);
  clear_buddies(fq, fe);
  if (fe != fq->current_entity) tree_remove(fq, fe);
  fe->queued = 0;
  fq->load.weight -= fe->weight.weight;
  fq->load.inv_weight = 0;
  fq->queued_tasks--;
  if (!(flags & DEQUEUE_SLEEP)) fe->virtual_runtime -= fq->virtual_floor;
  update_virtual_floor(fq);
  fq->fair_task_count--;
  rq->queued_tasks--;
}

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

static void sched_fair_check_preempt(run_queue *rq, task_struct *p, int) {
  fair_queue *fq = &rq->fair;
  task_struct *curr = rq->running_task;
  if (p == curr || test_tsk_need_resched(curr)) return;
  if (curr->sched_policy == SCHED_IDLE && p->sched_policy != SCHED_IDLE) goto preempt;
  // Batch and idle tasks never preempt on wake-up.
  if (p->sched_policy != SCHED_NORMAL) return;
  fair_charge_current(rq);
  if (fair_wakeup_test(&curr->fair_entity, &p->fair_entity) == 1) {
    if (p->sched_policy != SCHED_IDLE) fq->next_buddy = &p->fair_entity;
    goto preempt;
  }
  return;
preempt:
  sched_resched_current();
  if (curr->fair_entity.queued && curr != rq->idle_task && curr->sched_policy != SCHED_IDLE &&
      fq->queued_tasks >= sched_nr_latency)
    fq->last_buddy = &curr->fair_entity;
}

static task_struct *sched_fair_pick_next(run_queue *rq, task_struct *prev) {
  fair_queue *fq = &rq->fair;
  if (!fq->queued_tasks) return nullptr;
  prev->sched_class->put_prev(rq, prev);

  fair_entity *left = leftmost_entity(fq);
  fair_entity *chosen = left;
  if (chosen == fq->skip_buddy) {
    fair_entity *second = next_entity(left);
    if (second && fair_wakeup_test(second, left) < 1) chosen = second;
  }
  if (fq->last_buddy && fair_wakeup_test(fq->last_buddy, left) < 1) chosen = fq->last_buddy;
  if (fq->next_buddy && fair_wakeup_test(fq->next_buddy, left) < 1) chosen = fq->next_buddy;
  clear_buddies(fq, chosen);

  if (chosen->queued) tree_remove(fq, chosen);
  chosen->run_start = rq->task_clock;
  fq->current_entity = chosen;
  chosen->runtime_at_pick = chosen->total_runtime;
  return task_of(chosen);
}

static void sched_fair_put_prev(run_queue *rq, task_struct *p) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  if (fe->queued) {
    fair_charge_current(rq);
    tree_insert(fq, fe);
  }
  fq->current_entity = nullptr;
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
    .update_curr = fair_charge_current,
};
