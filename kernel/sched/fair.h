// The fair class's operations on the paths of every wake-up and switch.
// They are inline so that the core's fair-only fast paths run them without
// a call through the class table; fair.cpp puts the same functions into
// the table and holds the rest of the class.
//
// All of this runs with interrupts off (the run-queue lock). The compiler
// must assume that any store may change any field (no strict aliasing), so
// values that are read more than once are kept in locals.
#pragma once
#include <veska/sched/rq.h>

static inline task_struct *fair_task_of(fair_entity *fe) {
  return container_of(fe, task_struct, fair_entity);
}
static inline bool vruntime_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
static inline u64 max_vruntime(u64 a, u64 b) { return vruntime_before(a, b) ? b : a; }
static inline u64 min_vruntime(u64 a, u64 b) { return vruntime_before(a, b) ? a : b; }

// delta * weight / lw->weight through the cached 32-bit inverse (fair.cpp).
u64 weighted_delta(u64 delta, unsigned long weight, load_weight *lw);

static inline u64 fair_virtual_delta(u64 delta, fair_entity *fe) {
  if (likely(fe->weight.weight == NICE_0_LOAD)) return delta;
  return weighted_delta(delta, NICE_0_LOAD, &fe->weight);
}

static inline fair_entity *leftmost_entity(fair_queue *fq) {
  rb_node *left = fq->leftmost;
  return left ? rb_entry(left, fair_entity, run_node) : nullptr;
}

// The floor follows the smaller of the running entity and the leftmost
// waiting one, and never goes back. `running`: there is a running entity,
// and its virtual run time is `curr_vruntime` (a charge has it in hand).
// Returns the new floor.
// `left` and `floor` are the leftmost entity and the floor, read by the
// caller.
static __always_inline u64 virtual_floor_from(fair_queue *fq, fair_entity *left, u64 floor, bool running,
                                              u64 curr_vruntime) {
  u64 v = running ? curr_vruntime : floor;
  if (left) {
    u64 lv = left->virtual_runtime;
    // The smaller of the two (the same value either way on a tie), taken
    // in place so that both ways meet with it in one register.
    if (!running || vruntime_before(lv, v)) v = lv;
  }
  floor = max_vruntime(floor, v);
  fq->virtual_floor = floor;
  fq->virtual_floor_copy = floor;
  return floor;
}

static __always_inline u64 __update_virtual_floor(fair_queue *fq, bool running, u64 curr_vruntime) {
  return virtual_floor_from(fq, leftmost_entity(fq), fq->virtual_floor, running, curr_vruntime);
}

static inline void update_virtual_floor(fair_queue *fq) {
  fair_entity *curr = fq->current_entity;
  __update_virtual_floor(fq, curr != nullptr, curr ? curr->virtual_runtime : 0);
}

// The rest of a charge when the weight is not the nice-0 weight or the
// thread group's CPU timer runs (fair.cpp): out of line, so the common case
// keeps nothing live across a call.
void fair_charge_slow(fair_entity *curr, u64 delta);

static __always_inline bool fair_charge_is_plain(fair_entity *curr) {
  signal_group *sig = fair_task_of(curr)->signal;
  return curr->weight.weight == NICE_0_LOAD && !(sig && READ_ONCE(sig->cputimer.running));
}

// Returns whether it charged (and so brought the floor up to date).
// `Plain`: the caller has found fair_charge_is_plain() true for the running
// entity, so the slow form's call is left out.
// `now` is the task clock, which a caller that has just updated it has in
// hand; after a charge, *floor_out (when given) is the floor it stored.
// `curr` is the running entity, not null (a fast path has tested it).
template <bool Plain = false>
static __always_inline bool __fair_charge_entity(run_queue *rq, fair_entity *curr, u64 now,
                                                 u64 *floor_out = nullptr) {
  fair_queue *fq = &rq->fair;
  s64 delta = (s64)(now - curr->run_start);
  u64 vruntime;
  if (Plain && likely((u64)delta >> 32 == 0)) {
    // A run of under 2^32 ns: the nice-0 weight makes the virtual delta
    // the real one, and each sum takes the one word with its carry.
    u32 d = (u32)delta;
    if (unlikely(d == 0)) return false;
    // The floor's words are read before the entity's stores (which change
    // neither), which the compiler must assume alias them: one of those
    // stores then fills the leftmost test's delay slot.
    fair_entity *left = leftmost_entity(fq);
    u64 floor_before = fq->virtual_floor;
    // Through a register: the compiler would otherwise add the high word
    // it knows to be zero.
    __asm__("" : "+r"(d));
    curr->run_start = now;
    curr->total_runtime += d;
    vruntime = curr->virtual_runtime + d;
    curr->virtual_runtime = vruntime;
    u64 floor = virtual_floor_from(fq, left, floor_before, true, vruntime);
    if (floor_out) *floor_out = floor;
    return true;
  }
  if (delta <= 0) return false;
  curr->run_start = now;
  curr->total_runtime += (u64)delta;
  if (Plain || likely(fair_charge_is_plain(curr))) {
    vruntime = curr->virtual_runtime + (u64)delta;
    curr->virtual_runtime = vruntime;
  } else {
    // Nothing looks at the floor or the group sum in between, so the
    // group may be charged before the floor moves.
    fair_charge_slow(curr, (u64)delta);
    vruntime = curr->virtual_runtime;
  }
  u64 floor = __update_virtual_floor(fq, true, vruntime);
  if (floor_out) *floor_out = floor;
  return true;
}

template <bool Plain = false>
static __always_inline bool __fair_charge_current(run_queue *rq) {
  fair_entity *curr = rq->fair.current_entity;
  if (!curr) return false;
  return __fair_charge_entity<Plain>(rq, curr, rq->task_clock);
}

// ---------------------------------------------------------------------------
// The tree.

// Links the entity into the tree by its key and returns the parent it got
// (null at the top). The colouring is the caller's.
static __always_inline rb_node *tree_link(fair_queue *fq, fair_entity *fe) {
  rb_node **link = &fq->entity_tree.top_node, *parent = nullptr;
  u64 key = fe->virtual_runtime;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    fair_entity *entry = rb_entry(parent, fair_entity, run_node);
    // Equal keys go to the right: FIFO among equals.
    if (vruntime_before(key, entry->virtual_runtime)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) fq->leftmost = &fe->run_node;
  rb_link_node(&fe->run_node, parent, link);
  return parent;
}

static inline void tree_insert(fair_queue *fq, fair_entity *fe) {
  rb_node *parent = tree_link(fq, fe);
  rb_insert_color(&fe->run_node, parent, &fq->entity_tree);
}

// The colouring of a link that needs no rebalancing (at the top, or below a
// black parent), done in place; false when the general rebalancing is due.
static __always_inline bool tree_colour_in_place(fair_entity *fe, rb_node *parent) {
  if (!parent) {
    fe->run_node.parent_and_colour = RB_BLACK;
    return true;
  }
  return rb_is_black(parent);
}

// The leftmost pointer moved off the entity when it is the leftmost.
static __always_inline void tree_unlink_leftmost(fair_queue *fq, fair_entity *fe) {
  rb_node *node = &fe->run_node;
  if (fq->leftmost == node) {
    // The in-order successor of the leftmost node: the leftmost of its
    // right subtree, or else its parent (it has no left child).
    rb_node *next = node->right;
    if (next) {
      while (next->left) next = next->left;
    } else {
      next = rb_parent(node);
    }
    fq->leftmost = next;
  }
}

static inline void tree_remove(fair_queue *fq, fair_entity *fe) {
  tree_unlink_leftmost(fq, fe);
  rb_erase(&fe->run_node, &fq->entity_tree);
  RB_CLEAR_NODE(&fe->run_node);
}

// ---------------------------------------------------------------------------
// Operations.

static inline void clear_buddies(fair_queue *fq, fair_entity *fe) {
  if (fq->last_buddy == fe) fq->last_buddy = nullptr;
  if (fq->next_buddy == fe) fq->next_buddy = nullptr;
  if (fq->skip_buddy == fe) fq->skip_buddy = nullptr;
}

// The wake-up granularity in the candidate's virtual time when its weight
// is not the nice-0 weight (fair.cpp).
u64 fair_wakeup_gran_weighted(fair_entity *candidate);

// -1: candidate is not behind; 1: behind by more than the granularity.
// `Nice0`: the caller knows the candidate has the nice-0 weight.
template <bool Nice0 = false>
static inline int fair_wakeup_test(fair_entity *running, fair_entity *candidate) {
  s64 vdiff = (s64)(running->virtual_runtime - candidate->virtual_runtime);
  if (vdiff <= 0) return -1;
  u64 gran = sysctl_sched_wakeup_granularity;
  if (!Nice0 && unlikely(candidate->weight.weight != NICE_0_LOAD)) {
    gran = fair_wakeup_gran_weighted(candidate);
    // Read again rather than kept across the call: nothing changed it.
    vdiff = (s64)(running->virtual_runtime - candidate->virtual_runtime);
  }
  return vdiff > (s64)gran ? 1 : 0;
}

// A waking task is placed at most half a latency behind the floor (the
// gentle credit for a sleeper), and never goes back.
static inline void fair_place_waking_at(fair_entity *fe, u64 floor) {
  u64 v = floor - sysctl_sched_latency / 2;
  fe->virtual_runtime = max_vruntime(fe->virtual_runtime, v);
}

static inline void fair_place_waking(fair_queue *fq, fair_entity *fe) {
  fair_place_waking_at(fe, fq->virtual_floor);
}

// Returns true when it brought the running entity's charge up to the task
// clock: until the clock moves, charging again (as the preemption check
// does) changes nothing.
static __always_inline bool fair_enqueue_task(run_queue *rq, task_struct *p, int flags) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  bool charged = false;
  if (!fe->queued) {
    if (!(flags & ENQUEUE_WAKEUP)) fe->virtual_runtime += fq->virtual_floor;
    __fair_charge_current(rq);
    charged = true;
    fq->load.weight += fe->weight.weight;
    fq->load.inv_weight = 0;
    fq->queued_tasks++;
    if (flags & ENQUEUE_WAKEUP) fair_place_waking(fq, fe);
    if (fe != fq->current_entity) tree_insert(fq, fe);
    fe->queued = 1;
  }
  fq->fair_task_count++;
  rq->queued_tasks++;
  return charged;
}

static inline void sched_fair_enqueue(run_queue *rq, task_struct *p, int flags) {
  fair_enqueue_task(rq, p, flags);
}

static __always_inline void sched_fair_dequeue(run_queue *rq, task_struct *p, int flags) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  bool charged = __fair_charge_current(rq);
  clear_buddies(fq, fe);
  bool running = fe == fq->current_entity;
  if (!running) tree_remove(fq, fe);
  fe->queued = 0;
  fq->load.weight -= fe->weight.weight;
  fq->load.inv_weight = 0;
  fq->queued_tasks--;
  if (!(flags & DEQUEUE_SLEEP)) fe->virtual_runtime -= fq->virtual_floor;
  // The running task going to sleep changes neither its own virtual run
  // time nor the tree, so after a charge the floor is already up to date.
  if (!(charged && running && (flags & DEQUEUE_SLEEP))) update_virtual_floor(fq);
  fq->fair_task_count--;
  rq->queued_tasks--;
}

// Interrupts are off: nothing else can change the thread's flags meanwhile,
// so a plain update is atomic.
static __always_inline void resched_flag_set_irqs_off(task_struct *t) {
  task_thread_info(t)->flags |= 1u << TIF_NEED_RESCHED;
}

// What the wake-up preemption test saw of the running task's
// need-reschedule flag.
enum class resched_seen {
  clear,       // clear, and left clear
  set,         // set, or set by the test
  not_looked,  // p is the running task
};

// `charged`: the running entity has just been charged up to the task clock.
// `Nice0`: p is known to have the nice-0 weight. `Waking`: p was not queued
// before this wake-up, so it is not the running task (which is always
// queued). `Normal`: both p and the running task are of the normal policy.
// `Running`: the running entity is curr's, so curr is queued (the running
// entity always is, outside the core's pass) and not the idle task (which
// is of the idle class). `curr` is the running task.
template <bool Nice0 = false, bool Waking = false, bool Normal = false, bool Running = false>
static __always_inline resched_seen fair_check_preempt_of(run_queue *rq, task_struct *curr, task_struct *p,
                                                          bool charged) {
  fair_queue *fq = &rq->fair;
  if (!Waking && p == curr) return resched_seen::not_looked;
  if (test_tsk_need_resched(curr)) return resched_seen::set;
  unsigned int curr_policy = Normal ? SCHED_NORMAL : curr->sched_policy;
  unsigned int p_policy = Normal ? SCHED_NORMAL : p->sched_policy;
  if (curr_policy == SCHED_IDLE && p_policy != SCHED_IDLE) goto preempt;
  // Batch and idle tasks never preempt on wake-up.
  if (p_policy != SCHED_NORMAL) return resched_seen::clear;
  if (!charged) __fair_charge_current(rq);
  if (fair_wakeup_test<Nice0>(&curr->fair_entity, &p->fair_entity) == 1) {
    fq->next_buddy = &p->fair_entity;  // p is of the normal policy here
    goto preempt;
  }
  return resched_seen::clear;
preempt:
  // The flag was clear above and nothing can set it with interrupts off.
  resched_flag_set_irqs_off(curr);
  if ((Running || (curr->fair_entity.queued && curr != rq->idle_task)) && curr_policy != SCHED_IDLE &&
      fq->queued_tasks >= sched_nr_latency)
    fq->last_buddy = &curr->fair_entity;
  return resched_seen::set;
}

template <bool Nice0 = false>
static __always_inline resched_seen fair_check_preempt(run_queue *rq, task_struct *p, bool charged) {
  return fair_check_preempt_of<Nice0>(rq, rq->running_task, p, charged);
}

static inline void sched_fair_check_preempt(run_queue *rq, task_struct *p, int) {
  fair_check_preempt(rq, p, false);
}

static __always_inline void sched_fair_put_prev(run_queue *rq, task_struct *p) {
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  if (fe->queued) {
    __fair_charge_current(rq);
    tree_insert(fq, fe);
  }
  fq->current_entity = nullptr;
}

// Picks from a queue that is not empty; the previous task has been put back.
static __always_inline task_struct *fair_pick_queued(run_queue *rq) {
  fair_queue *fq = &rq->fair;
  fair_entity *left = leftmost_entity(fq);
  fair_entity *chosen = left;
  // Read once: nothing below changes them before they are cleared.
  fair_entity *skip = fq->skip_buddy, *last = fq->last_buddy, *next = fq->next_buddy;
  if (unlikely(chosen == skip)) {
    rb_node *second_node = rb_next(&left->run_node);
    fair_entity *second = second_node ? rb_entry(second_node, fair_entity, run_node) : nullptr;
    if (second && fair_wakeup_test(second, left) < 1) chosen = second;
  }
  if (last && fair_wakeup_test(last, left) < 1) chosen = last;
  if (next && fair_wakeup_test(next, left) < 1) chosen = next;
  if (last == chosen) fq->last_buddy = nullptr;
  if (next == chosen) fq->next_buddy = nullptr;
  if (skip == chosen) fq->skip_buddy = nullptr;

  if (chosen->queued) tree_remove(fq, chosen);
  chosen->run_start = rq->task_clock;
  fq->current_entity = chosen;
  chosen->runtime_at_pick = chosen->total_runtime;
  return fair_task_of(chosen);
}

static inline task_struct *sched_fair_pick_next(run_queue *rq, task_struct *prev) {
  if (!rq->fair.queued_tasks) return nullptr;
  prev->sched_class->put_prev(rq, prev);
  return fair_pick_queued(rq);
}
