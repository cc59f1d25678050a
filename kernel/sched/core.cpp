// The scheduler core: the one run queue, sleeping and waking, the core
// scheduling pass, the fork hooks, the per-tick entry and start-up. Which
// task runs next is the classes' business (stop, deadline, real-time,
// fair, idle), asked in that order.
//
// Locking: the run queue and every task's scheduling fields are guarded by
// interrupts off. Wake-ups may come from interrupt handlers; the core pass
// keeps interrupts off from before the sleep decision until the switch has
// completed, so a wake-up can never fall between the two.
#include <veska/rtmutex.h>
#include <veska/mmap.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/panic.h>
#include <veska/pid.h>
#include <veska/preempt.h>
#include <veska/module.h>
#include <veska/printk.h>
#include <veska/sched/rq.h>
#include <veska/sched_clock.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <mips/cevt-r4k.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/traps.h>
#include <mips/uaccess.h>
#include <mips/watch.h>

#include <veska/rcupdate.h>
#include <veska/workqueue.h>
#include <veska/blkdev.h>

#include "fair.h"
#include "wake_up_common.h"

// Tells the block layer to submit a sleeper's plugged requests.

constinit run_queue runqueue{};
bool scheduler_running;

// The run queue through a register: on the hot paths the compiler would
// otherwise rebuild its constant address before most of the accesses.
static __always_inline run_queue *this_rq() {
  run_queue *rq = &runqueue;
  // Volatile, so that two of them are never merged into one value that a
  // call would then have to keep.
  __asm__ __volatile__("" : "+r"(rq));
  return rq;
}

// Weights by nice + 20: nice 0 is 1024, each step about 1.25 times.
const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,   335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// 2^32 / weight, so divisions by a weight become multiplications.
const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// ---------------------------------------------------------------------------
// Clock and queueing.

// The queue clock moves only forwards. A wake-up preemption that is
// followed at once by the switch has just read it.
//
// The clock is sched_clock() computed in place. With the processor's
// counter as its source (every board has it) and a shift below 32, the
// copy that the sequence count selects is kept in the run queue, as the
// read uses it:
// while the count stays the same (the epoch moves every few seconds), a
// read is the counter, one multiplication and two word shifts, with no
// call. Anything else (before the clock starts, another counter, a new
// sequence count) takes the general read, out of line, so the common read
// keeps nothing live across a call.
namespace {

noinline u64 rq_sched_clock_slow() {
  if (!READ_ONCE(sched_clock_started)) return 0;
  u32 seq = READ_ONCE(sched_clock_rd.seq);
  barrier();
  const sched_clock_copy *k = &sched_clock_rd.copies[seq & 1];
  if (!(seq & 1) && k->read == mips_c0_sched_read && k->mask == 0xffffffffu && k->shift < 32) {
    // Interrupts are off wherever the queue clock is read.
    rq_clock_params *c = &runqueue.kept_clock;
    c->epoch_cyc = (u32)k->epoch_cyc;
    c->epoch_ns = k->epoch_ns;
    c->mult = k->mult;
    c->shift = k->shift;
    c->high_shift = 31 - k->shift;
    barrier();
    // Only a copy that did not change while it was taken is kept.
    c->seq = READ_ONCE(sched_clock_rd.seq) == seq ? seq : 1;
  }
  return sched_clock();
}

}  // namespace

// The counter scaled with the kept parameters.
static __always_inline u64 rq_clock_scaled(const rq_clock_params *c) {
  // That counter is 32 bits wide: the masked difference is one word.
  u32 cyc = read_c0_count() - c->epoch_cyc;
  u64 prod = (u64)cyc * c->mult;
  u32 lo = (u32)prod, hi = (u32)(prod >> 32);
  // The product shifted as two words; the high word goes up by one first
  // so that its second shift stays within 0 to 31 (a shift of 0 too).
  u32 res_lo = (lo >> c->shift) | ((hi << 1) << c->high_shift);
  u32 res_hi = hi >> c->shift;
  return c->epoch_ns + (((u64)res_hi << 32) | res_lo);
}

static __always_inline u64 rq_sched_clock() {
  // Through a register: the compiler would rebuild the address per field.
  const rq_clock_params *c = &runqueue.kept_clock;
  __asm__("" : "+r"(c));
  u32 seq = READ_ONCE(sched_clock_rd.seq);
  if (unlikely(seq != c->seq)) return rq_sched_clock_slow();
  barrier();
  u64 value = rq_clock_scaled(c);
  barrier();
  if (unlikely(READ_ONCE(sched_clock_rd.seq) != seq)) return rq_sched_clock_slow();
  return value;
}

void sched_clock_copies_changing() { runqueue.kept_clock.seq = 1; }

// Nonzero when the kept parameters may not be those of the current copy:
// an update of the copies sets the kept count odd first. The fast paths
// test this first, with interrupts off, and read the clock later in the
// same stretch: every update of the copies runs with interrupts off on
// this one processor, so the count cannot move in between and the read
// needs neither its first nor its second look.
static __always_inline u32 clock_kept_stale(const run_queue *rq) { return rq->kept_clock.seq & 1; }

// Zero exactly when the two are the same: the fast paths' tests are or-ed
// together and branched on once.
static __always_inline unsigned long words_differ(const void *a, const void *b) {
  return (uintptr_t)a ^ (uintptr_t)b;
}

// The running task's thread group's CPU timer runs (the charge then has
// more to do). A task that runs has its group: the boot's own and every
// forked task's are set before it first runs, and the pointer is never
// cleared.
static __always_inline unsigned long group_timer_running(const task_struct *running) {
  return READ_ONCE(running->signal->cputimer.running);
}

// The clock update of a fast path that has found the kept parameters
// current; unless `skip`, the clock moves. Returns the task clock, which
// the charge and the pick that follow read.
static __always_inline u64 update_rq_clock_kept(run_queue *rq, bool skip) {
  if (unlikely(skip)) return rq->task_clock;
  u64 now = rq_clock_scaled(&rq->kept_clock);
  if (unlikely((s64)(now - rq->queue_clock) < 0)) return rq->task_clock;
  rq->queue_clock = now;
  rq->task_clock = now;
  return now;
}

static __always_inline void __update_rq_clock(run_queue *rq) {
  if (rq->clock_skip_flags & RQCF_ACT_SKIP) return;
  u64 now = rq_sched_clock();
  if (unlikely((s64)(now - rq->queue_clock) < 0)) return;
  rq->queue_clock = now;
  rq->task_clock = now;
}

void update_rq_clock(run_queue *rq) { __update_rq_clock(rq); }

// Uninterruptible, not frozen and without the no-load bit; computed
// without branches, as one word that is zero exactly then.
static __always_inline bool state_contributes_to_load(long state, unsigned int task_flags) {
  return ((((unsigned long)state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)) ^ TASK_UNINTERRUPTIBLE) |
          (task_flags & PF_FROZEN)) == 0;
}
static bool task_contributes_to_load(long state, const task_struct *p) {
  return state_contributes_to_load(state, p->task_flags);
}

// On the hot paths the fair class is asked directly, the others through
// their tables.
static __always_inline void class_dequeue(run_queue *rq, task_struct *p, int flags) {
  const sched_class *cls = p->sched_class;
  if (likely(cls == &fair_sched_class))
    sched_fair_dequeue(rq, p, flags);
  else
    cls->dequeue(rq, p, flags);
}

static __always_inline void __deactivate_task(run_queue *rq, task_struct *p, int flags) {
  if (task_contributes_to_load(p->run_state, p)) rq->uninterruptible_count++;
  __update_rq_clock(rq);
  class_dequeue(rq, p, flags);
}

// The out-of-line forms, for the paths that are not hot: through the
// class table, without a second copy of the fair class.
void sched_activate_task(run_queue *rq, task_struct *p, int flags) {
  if (task_contributes_to_load(p->run_state, p)) rq->uninterruptible_count--;
  update_rq_clock(rq);
  p->sched_class->enqueue(rq, p, flags);
}

void sched_deactivate_task(run_queue *rq, task_struct *p, int flags) {
  if (task_contributes_to_load(p->run_state, p)) rq->uninterruptible_count++;
  update_rq_clock(rq);
  p->sched_class->dequeue(rq, p, flags);
}

void sched_refresh_fast_class(task_struct *p) {
  bool fast = p->sched_class == &fair_sched_class && p->sched_policy == SCHED_NORMAL &&
              p->fair_entity.weight.weight == NICE_0_LOAD;
  p->fast_class = fast ? &fair_sched_class : nullptr;
}

void sched_set_load_weight(task_struct *p) {
  load_weight *w = &p->fair_entity.weight;
  if (p->sched_policy == SCHED_IDLE) {
    w->weight = WEIGHT_IDLEPRIO;
    w->inv_weight = WMULT_IDLEPRIO;
  } else {
    int idx = p->nice_prio - MAX_RT_PRIO;
    if (idx < 0) idx = 0;
    if (idx > 39) idx = 39;
    w->weight = sched_prio_to_weight[idx];
    w->inv_weight = sched_prio_to_wmult[idx];
  }
  sched_refresh_fast_class(p);
}

// ---------------------------------------------------------------------------
// Reschedule requests and preemption checks.

void sched_resched_current() {
  task_struct *curr = runqueue.running_task;
  if (test_tsk_need_resched(curr)) return;
  set_tsk_need_resched(curr);
}

void sched_resched_cpu(int) {
  rq_lock_guard g;
  sched_resched_current();
}

// p is of another class than the running task: it preempts exactly when
// its class comes first in the class order.
static void check_preempt_by_class_order(const sched_class *curr_class, task_struct *p) {
  for (const sched_class *c = sched_class_highest; c; c = c->next) {
    if (c == curr_class) break;
    if (c == p->sched_class) {
      sched_resched_current();
      break;
    }
  }
}

// The switch that follows a wake-up preemption reads the clock itself.
static __always_inline void skip_clock_if_switching(run_queue *rq, task_struct *curr) {
  if (task_queued(curr) && test_tsk_need_resched(curr)) rq->clock_skip_flags |= RQCF_REQ_SKIP;
}

void sched_check_preempt_curr(task_struct *p, int wake_flags) {
  run_queue *rq = &runqueue;
  task_struct *curr = rq->running_task;
  if (p->sched_class == curr->sched_class)
    curr->sched_class->check_preempt(rq, p, wake_flags);
  else
    check_preempt_by_class_order(curr->sched_class, p);
  skip_clock_if_switching(rq, curr);
}

// The same for the wake-up path, with the fair class asked directly.
// `p_class` is p's class, already in hand. `fair_charged`: p is fair and
// the running fair entity (if any) has just been charged by p's enqueue,
// with no clock update since.
static __always_inline void __check_preempt_curr(run_queue *rq, task_struct *p, const sched_class *p_class,
                                                 bool fair_charged) {
  task_struct *curr = rq->running_task;
  const sched_class *curr_class = curr->sched_class;
  if (p_class == curr_class) {
    if (likely(curr_class == &fair_sched_class)) {
      // When the fair check saw the running task's flag clear and left it
      // so, there is nothing to skip.
      if (fair_check_preempt(rq, p, fair_charged) == resched_seen::clear) return;
    } else {
      curr_class->check_preempt(rq, p, 0);
    }
  } else {
    check_preempt_by_class_order(curr_class, p);
  }
  skip_clock_if_switching(rq, curr);
}

// ---------------------------------------------------------------------------
// Waking.

// Queues a sleeping task and marks it running. Interrupts are off. This is
// the general form, for every class and case; the wake-up's fast path below
// does the common case without a call.
static __always_inline void wake_activate(run_queue *rq, task_struct *p) {
  if (task_contributes_to_load(p->run_state, p)) rq->uninterruptible_count--;
  __update_rq_clock(rq);
  bool fair_charged = false;
  const sched_class *cls = p->sched_class;
  if (likely(cls == &fair_sched_class))
    fair_charged = fair_enqueue_task(rq, p, ENQUEUE_WAKEUP);
  else
    cls->enqueue(rq, p, ENQUEUE_WAKEUP);
  p->queued = 1;
  if (unlikely(p->task_flags & PF_WQ_WORKER)) {
    workqueue_worker_waking(p, 0);
    fair_charged = false;
  }
  __check_preempt_curr(rq, p, cls, fair_charged);
  WRITE_ONCE(p->run_state, TASK_RUNNING);
}

namespace {

// The rests return p's queued flag, 1 now: a constant result would be kept
// in a register across their calls.
noinline int wake_activate_general(run_queue *rq, task_struct *p) {
  wake_activate(rq, p);
  return (int)p->queued;
}

// The wake-up's own rests take its parameters, so that each is its last
// act as a jump and the wake-up keeps no frame.

// The general form from the start.
noinline int wake_general(task_struct *p, unsigned int, int) { return wake_activate_general(&runqueue, p); }

// It set its sleep state but has not switched out yet: it only has to find
// itself running when it calls schedule().
noinline int wake_queued(task_struct *p, unsigned int, int wake_flags) {
  sched_check_preempt_curr(p, wake_flags);
  WRITE_ONCE(p->run_state, TASK_RUNNING);
  return (int)p->queued;
}

// p is not asleep in a state that the caller wakes (`sleeping` is 0), or
// it is and still queued.
noinline int wake_not_sleeping(task_struct *p, unsigned int sleeping, int wake_flags) {
  if (!sleeping) return 0;
  [[clang::musttail]] return wake_queued(p, sleeping, wake_flags);
}

// The last steps of a fast wake-up that needs a call: the tree's general
// rebalancing after the link (`colour_due`), and a workqueue worker's count
// of running workers (which nothing of the wake-up before it reads or
// changes).
noinline int wake_finish_rare(task_struct *p, unsigned int colour_due, int) {
  WRITE_ONCE(p->run_state, TASK_RUNNING);
  if (colour_due) __rb_insert_color(&p->fair_entity.run_node, &runqueue.fair.entity_tree);
  if (p->task_flags & PF_WQ_WORKER) workqueue_worker_waking(p, 0);
  return (int)p->queued;
}

}  // namespace

// The common wake-up makes no call before its end: a fair task of the
// nice-0 weight and the normal policy (its fast class) woken while another
// such task runs, with the queue clock's kept parameters current and a
// plainly charged running entity. All of that is decided before anything changes,
// with interrupts off, and nothing on the way changes it; anything else
// takes the general form from the start. The steps are those of the general
// form, in its order, but for three that nothing in between looks at: the
// tree's rebalancing, when its link needs more than a colour, and a
// workqueue worker's count come last, and p is marked running at the very
// end (nothing after the state test reads the state: the preemption test
// reads only the classes, policies and virtual run times). p was
// not queued, so it is neither the running task nor its entity the running
// one (the running task is always queued).
int task_try_wake_locked(task_struct *p, unsigned int state_mask, int wake_flags) {
  long state = READ_ONCE(p->run_state);
  // Not asleep in a state the caller wakes, or asleep but still queued: one
  // test for both.
  unsigned int sleeping = (unsigned int)state & state_mask;
  if (unlikely((sleeping == 0) | (p->queued != 0)))
    [[clang::musttail]] return wake_not_sleeping(p, sleeping, wake_flags);
  run_queue *rq = this_rq();
  fair_queue *fq = &rq->fair;
  fair_entity *fe = &p->fair_entity;
  fair_entity *ce = fq->current_entity;
  task_struct *curr = rq->running_task;
  // Every test at once: each term is zero exactly when its case is common.
  // (The running entity is the running task's, so its weight is covered
  // by the task's fast class.) A clock skip is in force only inside the
  // scheduler's own pass, which wakes through the general form: a wake-up
  // that meets one takes the general form too, and the common one reads
  // the clock without a test.
  unsigned long odd = words_differ(p->fast_class, &fair_sched_class) |
                      words_differ(curr->fast_class, &fair_sched_class) | fe->queued |
                      words_differ(ce, &curr->fair_entity) | clock_kept_stale(rq) |
                      (rq->clock_skip_flags & RQCF_ACT_SKIP);
  if (unlikely(odd | group_timer_running(curr))) [[clang::musttail]] return wake_general(p, state_mask, wake_flags);

  // The task's flags are read once (nothing on the way changes them), and
  // the load test's words before the clock's stores, which the compiler
  // must assume alias them: one of those stores then fills the test's
  // delay slot.
  unsigned int task_flags = p->task_flags;
  bool counted = state_contributes_to_load(state, task_flags);
  u64 now = update_rq_clock_kept(rq, false);
  if (counted) rq->uninterruptible_count--;
  // The fair class's enqueue of a waking entity.
  u64 floor;
  if (!__fair_charge_entity<true>(rq, ce, now, &floor)) floor = fq->virtual_floor;
  fq->load.weight += NICE_0_LOAD;
  fq->load.inv_weight = 0;
  fq->queued_tasks++;
  fair_place_waking_at(fe, floor);
  // p was not queued, so its entity is not the running one: it goes into
  // the tree.
  bool colour_due = !tree_colour_in_place(fe, tree_link(fq, fe));
  fe->queued = 1;
  fq->fair_task_count++;
  rq->queued_tasks++;
  p->queued = 1;
  resched_seen seen = fair_check_preempt_of<true, true, true, true>(rq, curr, p, true);
  // The switch that follows a preemption reads the clock itself (curr, the
  // running entity's task, is queued).
  if (seen == resched_seen::set) {
    rq->clock_skip_flags |= RQCF_REQ_SKIP;
  } else if (unlikely(seen == resched_seen::not_looked)) {
    skip_clock_if_switching(rq, curr);
  }
  if (unlikely(colour_due | (bool)(task_flags & PF_WQ_WORKER)))
    [[clang::musttail]] return wake_finish_rare(p, colour_due, wake_flags);
  WRITE_ONCE(p->run_state, TASK_RUNNING);
  return 1;
}

int task_try_wake(task_struct *p, unsigned int state_mask, int wake_flags) {
  rq_lock_guard g;
  return task_try_wake_locked(p, state_mask, wake_flags);
}

int wake_up_process(task_struct *p) { return task_try_wake(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct *p, unsigned int state) { return task_try_wake(p, state, 0); }

void wake_queue_add(wake_queue *q, task_struct *p) {
  task_struct *expected = nullptr;
  // Claiming the link keeps a task on at most one wake queue.
  if (!__atomic_compare_exchange_n(&p->wake_link, &expected, WAKE_Q_TAIL, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_RELAXED))
    return;
  get_task_struct(p);
  *q->lastp = p;
  q->lastp = &p->wake_link;
}

void wake_queue_run(wake_queue *q) {
  task_struct *p = q->first;
  while (p != WAKE_Q_TAIL) {
    task_struct *next = p->wake_link;
    WRITE_ONCE(p->wake_link, nullptr);
    wake_up_process(p);
    put_task_struct(p);
    p = next;
  }
  q->first = WAKE_Q_TAIL;
  q->lastp = &q->first;
}

// ---------------------------------------------------------------------------
// The core pass.

void sched_report_atomic_schedule(task_struct *prev) {
  if (oops_in_progress) return;
  printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
  print_loaded_modules();
  dump_stack();
  add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

static noinline task_struct *pick_next_task_walk(run_queue *rq, task_struct *prev) {
again:
  for (const sched_class *c = sched_class_highest; c; c = c->next) {
    task_struct *p = c->pick_next(rq, prev);
    if (p == RETRY_TASK) goto again;
    if (p) return p;
  }
  BUG();  // the idle class always answers
}

static __always_inline task_struct *pick_next_task(run_queue *rq, task_struct *prev) {
  // Fast path: nothing but fair tasks queued.
  if (likely(prev->sched_class == &fair_sched_class && rq->queued_tasks == rq->fair.fair_task_count)) {
    if (likely(rq->fair.queued_tasks)) {
      sched_fair_put_prev(rq, prev);
      return fair_pick_queued(rq);
    }
    return idle_sched_class.pick_next(rq, prev);
  }
  return pick_next_task_walk(rq, prev);
}

static task_struct *task_of_thread_state(mips_thread_state *t) {
  return container_of(t, task_struct, thread);
}

// The running thread's record as gp holds it now: the register is read
// again after every call (a switch changes it), so a pass that keeps
// nothing across its calls holds no copy of it.
static __always_inline thread_info *thread_info_now() { return current_thread_info(); }

// The steps after the switch, on the new stack: `mm` is the address space
// the previous task left to drop, `prev_state` its state read with
// interrupts still off (a dead task is never woken again).
static __always_inline void finish_switch_steps(task_struct *prev, mm_struct *mm, long prev_state) {
  if (WARN_ONCE(preempt_count() != 0, "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid,
                preempt_count()))
    preempt_count_set(0);
  local_irq_enable();
  if (mm) mmdrop(mm);
  if (unlikely(prev_state == TASK_DEAD)) {
    if (prev->sched_class->dead) prev->sched_class->dead(prev);
    // The scheduler's reference: the task never runs again.
    put_task_struct(prev);
  }
}

void sched_finish_task_switch(task_struct *prev) {
  run_queue *rq = this_rq();
  mm_struct *mm = rq->lazy_mm_to_drop;
  long prev_state = prev->run_state;
  rq->lazy_mm_to_drop = nullptr;
  finish_switch_steps(prev, mm, prev_state);
}

namespace {

// The switch's steps after it when any of them has work; the address space
// to drop is taken off the run queue here (without one, its word is
// already null).
noinline void finish_switch_rare(task_struct *prev, mm_struct *mm, long prev_state) {
  this_rq()->lazy_mm_to_drop = nullptr;
  finish_switch_steps(prev, mm, prev_state);
}

// The switch's address-space steps for every case but the two common ones.
noinline void switch_mm_general(run_queue *rq, task_struct *prev, task_struct *next) {
  mm_struct *oldmm = prev->active_mm;
  if (!next->mm) {
    // A kernel thread runs on whatever address space was active.
    next->active_mm = oldmm;
    if (oldmm) mmgrab(oldmm);
  } else {
    // Interrupts are off: the address-space switch needs no guard.
    mips_switch_context_irqs_off(oldmm ? &oldmm->context : mips_active_context, &next->mm->context);
  }
  if (!prev->mm) {
    prev->active_mm = nullptr;
    rq->lazy_mm_to_drop = oldmm;
  }
}

noinline void watch_registers_load(task_struct *next) { mips_watch_registers_load(next); }

}  // namespace

// The switch from prev, the running task, to next, and the steps after it.
// Nothing is kept across a call: after one, prev and next are read again
// (gp's task and the run queue's), so the scheduler's frame holds only its
// return address.
static __always_inline void context_switch(task_struct *prev, task_struct *next) {
  run_queue *rq = this_rq();
  mm_struct *oldmm = prev->active_mm;
  if (likely(!next->mm && !prev->mm && !oldmm)) {
    // Kernel thread to kernel thread with no borrowed address space. prev's
    // active one is null (tested), and so is the run queue's address space
    // to drop: only the general switch sets it, and the steps after every
    // switch (or a new task's first) take it off again.
    next->active_mm = nullptr;
  } else {
    if (likely(next->mm && prev->mm && oldmm && !mips_context_asid_stale(&next->mm->context)))
      mips_switch_context_irqs_off(&oldmm->context, &next->mm->context);
    else
      switch_mm_general(rq, prev, next);
    rq = this_rq();
    prev = thread_info_now()->task;
    next = READ_ONCE(rq->running_task);
  }
  // A traced task's hardware watch points come back with it.
  if (unlikely(task_thread_info(next)->flags & (1u << TIF_LOAD_WATCH))) {
    watch_registers_load(next);
    prev = thread_info_now()->task;
    next = READ_ONCE(this_rq()->running_task);
  }
  mips_thread_state *from = mips_switch_context(&prev->thread, &next->thread, task_thread_info(next));
  // Now on next's stack; `from` is the task that ran before it here.
  prev = task_of_thread_state(from);
  rq = this_rq();
  mm_struct *mm = rq->lazy_mm_to_drop;
  long prev_state = prev->run_state;
  // Without an address space to drop the run queue's word is null already:
  // the rest clears it.
  if (unlikely((thread_info_now()->preempt_count | (uintptr_t)mm) != 0 || prev_state == TASK_DEAD)) {
    finish_switch_rare(prev, mm, prev_state);
    return;
  }
  local_irq_enable();
}

// A workqueue worker goes to sleep: the workqueue code may name another
// worker, which is woken in place (the run queue is already held, and the
// caller is about to switch anyway).
static noinline void worker_sleeping(run_queue *rq, task_struct *prev) {
  task_struct *to_wake = workqueue_worker_sleeping(prev, 0);
  if (to_wake && !WARN_ONCE(to_wake == prev, "workqueue asked to wake the sleeping worker itself\n") &&
      (to_wake->run_state & TASK_NORMAL) && !task_queued(to_wake))
    wake_activate_general(rq, to_wake);
}

// The pass's last steps once next is chosen: step 7's flag and skip clears,
// and the counts of a switch.
static __always_inline task_struct *sched_pass_done(run_queue *rq, task_struct *prev, task_struct *next,
                                                   bool voluntary) {
  // Interrupts are off, so nothing can change the flags in between: a
  // plain update is atomic here. prev is the running task: its thread
  // record is the current one.
  thread_info_now()->flags &= ~(1u << TIF_NEED_RESCHED);
  rq->clock_skip_flags = 0;
  if (likely(prev != next)) {
    rq->switch_count++;
    rq->running_task = next;
    // The two counts are adjacent: the one to count is addressed without
    // a choice between two addresses.
    static_assert(offsetof(task_struct, involuntary_switches) ==
                  offsetof(task_struct, voluntary_switches) + sizeof(unsigned long));
    ++(&prev->involuntary_switches)[-(long)voluntary];
  }
  return next;
}

namespace {

// The pass from the skip flags' shift to the chosen task, in its general
// form: every class and case.
noinline task_struct *sched_pass_general(bool preempted) {
  run_queue *rq = this_rq();
  task_struct *prev = rq->running_task;
  // With interrupts off nothing else can change the state now.
  long state = prev->run_state;
  bool prev_queued = true;  // as far as this pass knows
  bool voluntary = false;
  if (!preempted && state) {
    if (signal_pending_state(state, prev)) {
      prev->run_state = TASK_RUNNING;
    } else {
      __deactivate_task(rq, prev, DEQUEUE_SLEEP);
      prev->queued = 0;
      prev_queued = false;
      if (unlikely(prev->task_flags & PF_WQ_WORKER)) {
        worker_sleeping(rq, prev);
        prev_queued = true;  // read it again below
      }
    }
    voluntary = true;
  }

  if (prev_queued && task_queued(prev)) __update_rq_clock(rq);
  return sched_pass_done(rq, prev, pick_next_task(rq, prev), voluntary);
}

// The rests of the fast pass: each goes on from where the fast pass handed
// over.
noinline void sched_pass_entry_rare() {
  if (rcu_context_switch_pending()) rcu_note_context_switch();
  if (unlikely(preempt_count() != 0)) {
    sched_report_atomic_schedule(runqueue.running_task);
    preempt_count_set(0);
  }
}

// A workqueue worker has been dequeued: the workqueue code may name another
// worker to wake, and the general pick follows.
noinline task_struct *sched_pick_after_worker(task_struct *prev) {
  run_queue *rq = this_rq();
  worker_sleeping(rq, prev);
  // The queued flag read again, as the general pass does after it.
  if (task_queued(prev)) __update_rq_clock(rq);
  return sched_pass_done(rq, prev, pick_next_task(rq, prev), true);
}

// No fair task is queued: the idle class answers.
noinline task_struct *sched_pick_idle(task_struct *prev, bool voluntary) {
  run_queue *rq = this_rq();
  return sched_pass_done(rq, prev, idle_sched_class.pick_next(rq, prev), voluntary);
}

// The previous task has been put back (`recolour`: its link still needs the
// general rebalancing); the general pick.
noinline task_struct *sched_pick_rest(task_struct *prev, bool voluntary, fair_entity *recolour) {
  run_queue *rq = this_rq();
  if (recolour) __rb_insert_color(&recolour->run_node, &rq->fair.entity_tree);
  return sched_pass_done(rq, prev, fair_pick_queued(rq), voluntary);
}

// The chosen entity's unlinking needs the general rebalancing; then the
// pass's last steps (nothing of them reads the tree).
noinline task_struct *sched_pick_erase(fair_entity *chosen, task_struct *prev, bool voluntary) {
  run_queue *rq = this_rq();
  __rb_erase(&chosen->run_node, &rq->fair.entity_tree);
  RB_CLEAR_NODE(&chosen->run_node);
  return sched_pass_done(rq, prev, fair_task_of(chosen), voluntary);
}

}  // namespace

// A rest's result, with the running task read again after its call (into
// *prev_out): nothing is kept across it.
static __always_inline task_struct *after_rest(task_struct *next, task_struct **prev_out) {
  *prev_out = thread_info_now()->task;
  return next;
}

// The pass up to the chosen task. The common pass makes no call: the
// running task is of the fair class, the normal policy and the nice-0
// weight (its fast class), only fair tasks are queued, the queue clock's
// kept parameters are current and the running entity is charged plainly. That is decided with interrupts off before anything
// changes, and nothing in the pass changes it; otherwise the general pass
// runs from the start. Inside the pass, a case that needs a call (a
// workqueue worker gone to sleep, no fair task left, a link or an
// unlinking that needs the tree's general rebalancing, the skip buddy at
// the left, a buddy test against a weight other than nice 0) hands what it
// has done to the rest above that goes on from there. The running task
// comes back in *prev_out: as the pass read it, or read again after a rest.
static __always_inline task_struct *sched_pass(bool preempted, task_struct **prev_out) {
  if (unlikely((int)rcu_context_switch_pending() | (int)(thread_info_now()->preempt_count != 0))) sched_pass_entry_rare();

  run_queue *rq = this_rq();
  local_irq_disable();
  rq->clock_skip_flags <<= 1;
  task_struct *prev = rq->running_task;
  fair_queue *fq = &rq->fair;
  fair_entity *pe = &prev->fair_entity;
  // With interrupts off nothing else can change the state now.
  long state = prev->run_state;
  bool voluntary = !preempted && state;
  bool clock_skip = rq->clock_skip_flags & RQCF_ACT_SKIP;
  // Every test at once: each term is zero exactly when its case is common
  // (a workqueue worker takes the general pass whether it sleeps or not).
  unsigned long odd = words_differ(prev->fast_class, &fair_sched_class) |
                      (rq->queued_tasks ^ fq->fair_task_count) | words_differ(fq->current_entity, pe) |
                      clock_kept_stale(rq);
  if (unlikely(odd | group_timer_running(prev))) return after_rest(sched_pass_general(preempted), prev_out);

  if (voluntary && signal_pending_state(state, prev)) {
    prev->run_state = TASK_RUNNING;
    state = 0;
  }
  // The task clock, for the charges and the pick.
  u64 now;
  // The fair queue's count as the dequeue left it (its stores would
  // otherwise make it a reload).
  unsigned int fair_queued;
  // The buddies, for the pick: nothing in between but the dequeue's clear
  // changes them, and the stores in between would otherwise make them
  // reloads.
  fair_entity *skip, *last, *next_buddy;
  if (voluntary && state) {
    // The flags are read before the clock's and the dequeue's stores, for
    // the worker test after them and the load test, whose last step then
    // fills the clock-skip test's delay slot; the count follows the clock.
    unsigned int task_flags = prev->task_flags;
    unsigned int worker = task_flags & PF_WQ_WORKER;
    bool counted = state_contributes_to_load(state, task_flags);
    now = update_rq_clock_kept(rq, clock_skip);
    if (counted) rq->uninterruptible_count++;
    // The fair class's dequeue of the running entity, going to sleep: it
    // is not in the tree, and a charge leaves the floor up to date.
    bool charged = __fair_charge_entity<true>(rq, pe, now);
    pe->queued = 0;
    fq->load.weight -= NICE_0_LOAD;
    fq->load.inv_weight = 0;
    fair_queued = fq->queued_tasks - 1;
    fq->queued_tasks = fair_queued;
    // pe is still the running entity here.
    if (!charged) __update_virtual_floor(fq, true, pe->virtual_runtime);
    // Every buddy that points at the entity is cleared, the values kept for
    // the pick (read after the floor, which does not read them, and before
    // the stores of the counts and the queued flag, the last of which then
    // fills the first test's delay slot).
    last = fq->last_buddy;
    next_buddy = fq->next_buddy;
    skip = fq->skip_buddy;
    fq->fair_task_count--;
    rq->queued_tasks--;
    prev->queued = 0;
    if (last == pe) fq->last_buddy = last = nullptr;
    if (next_buddy == pe) fq->next_buddy = next_buddy = nullptr;
    if (skip == pe) fq->skip_buddy = skip = nullptr;
    // Both counts fell by one: only fair tasks are queued.
    if (unlikely(worker | (fair_queued == 0))) {
      if (worker) return after_rest(sched_pick_after_worker(prev), prev_out);
      return after_rest(sched_pick_idle(prev, voluntary), prev_out);
    }
    fq->current_entity = nullptr;
  } else {
    now = task_queued(prev) ? update_rq_clock_kept(rq, clock_skip) : rq->task_clock;
    fair_queued = fq->queued_tasks;
    // Neither count moved: only fair tasks are queued.
    if (unlikely(!fair_queued)) return after_rest(sched_pick_idle(prev, voluntary), prev_out);
    // The previous task put back.
    bool colour_due = false;
    if (pe->queued) {
      // Still the running entity: nothing since the test changed it.
      __fair_charge_entity<true>(rq, pe, now);
      colour_due = !tree_colour_in_place(pe, tree_link(fq, pe));
    }
    fq->current_entity = nullptr;
    if (unlikely(colour_due)) return after_rest(sched_pick_rest(prev, voluntary, pe), prev_out);
    last = fq->last_buddy;
    next_buddy = fq->next_buddy;
    skip = fq->skip_buddy;
  }

  // The pick: the leftmost unless a buddy wins (the buddies as read above:
  // nothing below changes them before they are cleared).
  // The queue is not empty and holds no running entity now: every queued
  // entity is in the tree, so there is a leftmost one.
  fair_entity *left = rb_entry(fq->leftmost, fair_entity, run_node);
  if (unlikely(left == skip || ((last || next_buddy) && left->weight.weight != NICE_0_LOAD)))
    return after_rest(sched_pick_rest(prev, voluntary, nullptr), prev_out);
  fair_entity *chosen = left;
  // Without a last or next buddy the leftmost is chosen, and it is not the
  // skip buddy (tested above): no buddy equals it, none is cleared.
  if (last || next_buddy) {
    if (last && fair_wakeup_test<true>(last, left) < 1) chosen = last;
    if (next_buddy && fair_wakeup_test<true>(next_buddy, left) < 1) chosen = next_buddy;
    if (last == chosen) fq->last_buddy = nullptr;
    if (next_buddy == chosen) fq->next_buddy = nullptr;
    if (skip == chosen) fq->skip_buddy = nullptr;
  }
  bool erase_due = false;
  if (chosen->queued) {
    tree_unlink_leftmost(fq, chosen);
    if (likely(rb_erase_in_place<true>(&chosen->run_node, &fq->entity_tree)))
      RB_CLEAR_NODE(&chosen->run_node);
    else
      erase_due = true;
  }
  chosen->run_start = now;
  fq->current_entity = chosen;
  chosen->runtime_at_pick = chosen->total_runtime;
  // Nothing after the pick reads the tree: its rebalancing may wait for the
  // rest.
  if (unlikely(erase_due)) return after_rest(sched_pick_erase(chosen, prev, voluntary), prev_out);
  // The running task as the pass read it: the pass's test of a switch and
  // the switch's own are then one test.
  *prev_out = prev;
  return sched_pass_done(rq, prev, fair_task_of(chosen), voluntary);
}

// Inline in its callers, so a switched-out task's saved sp is the frame of
// the scheduler function itself: the wait channel is read from there.
static __always_inline void sched_switch_core(bool preempted) {
  task_struct *prev;
  task_struct *next = sched_pass(preempted, &prev);
  if (likely(prev != next))
    context_switch(prev, next);
  else
    local_irq_enable();
}

static __always_inline bool need_resched_now() { return thread_info_now()->flags & (1u << TIF_NEED_RESCHED); }

namespace {

// A task that holds a plug and is going to sleep submits it first.
noinline void sched_flush_plug(task_struct *tsk) { blk_schedule_flush_plug(tsk); }

// Passes while the flag is set: the preemption points' (`preempted`), and
// the scheduler's after its first pass. One copy serves both. The task runs
// by then (it was picked), so it is never switched out asleep here and no
// wait channel is read from this frame.
noinline void switch_while_flagged(bool preempted) {
  do {
    sched_switch_core(preempted);
  } while (need_resched_now());
}

}  // namespace

void schedule() {
  task_struct *tsk = thread_info_now()->task;
  // The plug is tested first: a task rarely holds one.
  if (unlikely(tsk->plug) && tsk->run_state && !tsk->pi_waiting_on) sched_flush_plug(tsk);
  // The first pass stands outside the loop: inside it, the compiler would
  // set up the loop's constants before every pass and keep them across the
  // switch.
  sched_switch_core(false);
  if (unlikely(need_resched_now())) switch_while_flagged(false);
}

void schedule_with_preempt_disabled() { schedule(); }

static void preempt_switch() { switch_while_flagged(true); }

int _cond_resched() {
  if (preempt_count() == 0 && need_resched() && scheduler_running) {
    preempt_switch();
    return 1;
  }
  return 0;
}

// The lock is taken by masking interrupts or not at all on this processor,
// so there is nothing to drop around the switch.
int __cond_resched_lock(spinlock_t *) { return _cond_resched(); }

int __cond_resched_softirq() {
  BUG_ON(!in_softirq());
  if (preempt_count() == SOFTIRQ_DISABLE_OFFSET && need_resched() && scheduler_running) {
    local_bh_enable();
    preempt_switch();
    local_bh_disable();
    return 1;
  }
  return 0;
}

long io_schedule_timeout(long timeout) {
  task_struct *p = current;
  unsigned int old = p->in_io_wait;
  p->in_io_wait = 1;
  if (p->plug) blk_schedule_flush_plug(p);
  __atomic_fetch_add(&runqueue.iowait_count, 1, __ATOMIC_RELAXED);
  long ret = schedule_timeout(timeout);
  __atomic_fetch_sub(&runqueue.iowait_count, 1, __ATOMIC_RELAXED);
  p->in_io_wait = old;
  return ret;
}

void io_schedule() { io_schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

long sys_sched_yield() {
  {
    rq_lock_guard g;
    current->sched_class->yield(&runqueue);
  }
  schedule();
  return 0;
}

void yield() {
  __set_current_state(TASK_RUNNING);
  sys_sched_yield();
}

int yield_to(task_struct *p, bool preempt) {
  run_queue *rq = &runqueue;
  task_struct *curr = current;
  int yielded = 0;
  {
    rq_lock_guard g;
    if (rq->queued_tasks == 1) return -ESRCH;
    if (!curr->sched_class->yield_to || curr->sched_class != p->sched_class) return 0;
    if (task_current(rq, p) || p->run_state != TASK_RUNNING) return 0;
    yielded = curr->sched_class->yield_to(rq, p, preempt);
    // Preempting the target only means something with more CPUs.
  }
  if (yielded > 0) schedule();
  return yielded;
}

// ---------------------------------------------------------------------------
// Statistics.

bool single_task_running() { return runqueue.queued_tasks == 1; }
unsigned long sched_nr_running() { return runqueue.queued_tasks; }
u64 sched_nr_switches() { return runqueue.switch_count; }
unsigned long sched_nr_iowait() { return (unsigned long)__atomic_load_n(&runqueue.iowait_count, __ATOMIC_RELAXED); }

u64 task_sched_runtime_ns(task_struct *p) {
  rq_lock_guard g;
  run_queue *rq = &runqueue;
  if (task_current(rq, p) && task_queued(p)) {
    update_rq_clock(rq);
    p->sched_class->update_curr(rq);
  }
  return p->fair_entity.total_runtime;
}

// ---------------------------------------------------------------------------
// Fork.

// Resets the scheduling entities of a new (or idle) task.
static void sched_fork_reset(task_struct *p) {
  fair_entity *fe = &p->fair_entity;
  fe->queued = 0;
  fe->run_start = 0;
  fe->total_runtime = 0;
  fe->runtime_at_pick = 0;
  fe->migration_count = 0;
  fe->virtual_runtime = 0;
  RB_CLEAR_NODE(&fe->run_node);
  INIT_LIST_HEAD(&fe->group_node);
  // No reservation and no boost is inherited; the copied timer is not
  // the child's.
  memset(&p->dl_entity, 0, sizeof p->dl_entity);
  RB_CLEAR_NODE(&p->dl_entity.tree_node);
  p->dl_entity.not_started = 1;
  dl_timer_init(&p->dl_entity);
  INIT_LIST_HEAD(&p->rt_entity.level_link);
  p->rt_entity.dequeue_link = nullptr;
}

int sched_fork_setup(unsigned long, task_struct *p) {
  sched_fork_reset(p);
  p->queued = 0;
  p->run_state = TASK_RUNNING;
  // An inherited boost must not leak into the child.
  p->eff_prio = current->base_prio;

  if (unlikely(p->reset_on_fork)) {
    if (dl_prio(p->eff_prio) || rt_prio(p->eff_prio) || p->sched_policy == SCHED_DEADLINE ||
        p->sched_policy == SCHED_FIFO || p->sched_policy == SCHED_RR) {
      p->sched_policy = SCHED_NORMAL;
      p->nice_prio = DEFAULT_PRIO;
      p->user_rt_prio = 0;
    } else if (task_nice(p) < 0) {
      p->nice_prio = DEFAULT_PRIO;
    }
    p->eff_prio = p->base_prio = p->nice_prio;
    sched_set_load_weight(p);
    p->reset_on_fork = 0;
  }

  if (dl_prio(p->eff_prio)) return -EAGAIN;
  p->sched_class = rt_prio(p->eff_prio) ? &rt_sched_class : &fair_sched_class;
  sched_refresh_fast_class(p);
  if (p->sched_class->fork) p->sched_class->fork(p);
  task_thread_info(p)->preempt_count = 0;
  return 0;
}

void sched_wake_up_new_task(task_struct *p) {
  rq_lock_guard g;
  sched_activate_task(&runqueue, p, 0);
  p->queued = 1;
  sched_check_preempt_curr(p, WF_FORK);
}

extern "C" void sched_finish_fork_switch(task_struct *prev) {
  sched_finish_task_switch(prev);
  task_struct *p = current;
  if (p->set_child_tid) {
    // A fault only means the child did not get its id; it runs regardless.
    u32 addr = p->set_child_tid;
    if (!(addr & get_addr_limit()) && !((addr + 3) & get_addr_limit()) && addr + 3 >= addr)
      (void)put_user_u32((u32)task_pid_vnr(p), addr);
  }
}

// ---------------------------------------------------------------------------
// Priorities (the kernel's own changes; no permission checks).

int normal_prio_of(const task_struct *p) {
  if (p->sched_policy == SCHED_DEADLINE) return MAX_DL_PRIO - 1;
  if (p->sched_policy == SCHED_FIFO || p->sched_policy == SCHED_RR) return MAX_RT_PRIO - 1 - (int)p->user_rt_prio;
  return p->nice_prio;
}

const sched_class *class_for_prio(int prio) {
  if (dl_prio(prio)) return &dl_sched_class;
  return rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
}

void class_change_notify(run_queue *rq, task_struct *p, const sched_class *prev_class, int oldprio) {
  if (prev_class != p->sched_class) {
    if (prev_class->switched_from) prev_class->switched_from(rq, p);
    p->sched_class->switched_to(rq, p);
  } else if (oldprio != p->eff_prio || dl_prio(p->eff_prio)) {
    p->sched_class->prio_changed(rq, p, oldprio);
  }
}

void set_user_nice(task_struct *p, long nice) {
  if (nice < -20 || nice > 19 || task_nice(p) == nice) return;
  run_queue *rq = &runqueue;
  rq_lock_guard g;
  if (p->sched_policy == SCHED_FIFO || p->sched_policy == SCHED_RR || p->sched_policy == SCHED_DEADLINE) {
    p->nice_prio = NICE_TO_PRIO(nice);
    return;
  }
  bool queued = task_queued(p), running = task_current(rq, p);
  if (queued) {
    update_rq_clock(rq);
    p->sched_class->dequeue(rq, p, DEQUEUE_SAVE);
  }
  if (running) p->sched_class->put_prev(rq, p);
  p->nice_prio = NICE_TO_PRIO(nice);
  sched_set_load_weight(p);
  int old_prio = p->eff_prio;
  p->base_prio = normal_prio_of(p);
  if (!rt_prio(p->eff_prio)) p->eff_prio = p->base_prio;
  int delta = p->eff_prio - old_prio;
  if (running) p->sched_class->set_curr(rq);
  if (queued) {
    p->sched_class->enqueue(rq, p, ENQUEUE_RESTORE);
    if (delta < 0 || (delta > 0 && running)) sched_resched_current();
  }
}

void sched_rt_mutex_setprio(task_struct *p, int prio) {
  if (prio > MAX_PRIO) BUG();
  run_queue *rq = &runqueue;
  rq_lock_guard g;
  // The idle task never sleeps on a lock; boosting it would make it a
  // runnable task of another class.
  if (p == rq->idle_task) {
    WARN_ON(p != rq->running_task);
    WARN_ON(p->pi_waiting_on);
    return;
  }
  int oldprio = p->eff_prio;
  const sched_class *prev_class = p->sched_class;
  bool queued = task_queued(p), running = task_current(rq, p);
  if (queued) {
    update_rq_clock(rq);
    p->sched_class->dequeue(rq, p, DEQUEUE_SAVE);
  }
  if (running) p->sched_class->put_prev(rq, p);
  int flags = ENQUEUE_RESTORE;
  if (dl_prio(prio)) {
    // A deadline task keeps its own parameters unless a waiter's instance
    // ends earlier; anyone else runs on the booster's budget.
    task_struct *booster = rt_mutex_top_booster(p);
    if (!dl_prio(p->base_prio) ||
        (booster && (s64)(booster->dl_entity.abs_deadline - p->dl_entity.abs_deadline) < 0)) {
      p->dl_entity.pi_boosted = 1;
      flags |= ENQUEUE_REPLENISH;
    } else {
      p->dl_entity.pi_boosted = 0;
    }
  } else if (rt_prio(prio)) {
    p->dl_entity.pi_boosted = 0;
    if (oldprio < prio) flags |= ENQUEUE_HEAD;
  } else {
    p->dl_entity.pi_boosted = 0;
    // Back in the fair class: the real-time watchdog starts over.
    if (oldprio < MAX_RT_PRIO) p->rt_entity.rt_ticks_run = 0;
  }
  p->eff_prio = prio;
  p->sched_class = class_for_prio(prio);
  sched_refresh_fast_class(p);
  if (running) p->sched_class->set_curr(rq);
  if (queued) p->sched_class->enqueue(rq, p, flags);
  class_change_notify(rq, p, prev_class, oldprio);
}

// ---------------------------------------------------------------------------
// Start-up and the tick.

u64 sched_bw_ratio(u64 period, u64 runtime) {
  if (runtime == ~0ull) return 1ull << 20;
  if (period == 0) return 0;
  return (runtime << 20) / period;
}

static u64 global_rt_runtime() {
  if (sysctl_sched_rt_runtime < 0) return ~0ull;
  return (u64)sysctl_sched_rt_runtime * 1000;
}

void sched_init_idle(task_struct *idle) {
  run_queue *rq = &runqueue;
  rq_lock_guard g;
  sched_fork_reset(idle);
  idle->run_state = TASK_RUNNING;
  idle->fair_entity.run_start = sched_clock_gated(0);
  rq->running_task = rq->idle_task = idle;
  idle->queued = 1;
  task_thread_info(idle)->preempt_count = 0;
  idle->sched_class = &idle_sched_class;
  sched_refresh_fast_class(idle);
}

void sched_core_init() {
  run_queue *rq = &runqueue;
  u64 period = (u64)sysctl_sched_rt_period * 1000;
  rt_bandwidth_init(&def_rt_bandwidth, period, global_rt_runtime());
  dl_bandwidth_init(&def_dl_bandwidth, period, global_rt_runtime());
  rq->load_fold_due = jiffies + LOAD_FREQ;
  fair_queue_init(&rq->fair);
  rt_queue_init(&rq->rt);
  dl_queue_init(&rq->dl);
  rq->rt.rt_budget = def_rt_bandwidth.rt_budget;
  rq->queued_tasks = 0;
  rq->iowait_count = 0;
  sched_set_load_weight(&init_task);
  if (init_task.active_mm) mmgrab(init_task.active_mm);
  sched_init_idle(current);
  loadavg_init(jiffies);
  scheduler_running = true;
}

void sched_late_init() { fair_update_tunables(); }

void sched_tick() {
  run_queue *rq = &runqueue;
  task_struct *curr = rq->running_task;
  {
    rq_lock_guard g;
    update_rq_clock(rq);
    curr->sched_class->tick(rq, curr, 0);
  }
  loadavg_tick();
}

// ---------------------------------------------------------------------------
// Task dumps.

void sched_dump_task(task_struct *p) {
  unsigned long state = p->run_state;
  unsigned idx = state ? __builtin_ctzl(state) + 1 : 0;
  char letter = idx < sizeof(TASK_STATE_LETTERS) - 1 ? TASK_STATE_LETTERS[idx] : '?';
  printk(KERN_INFO "%-15.15s %c", p->comm, letter);
  if (state == TASK_RUNNING)
    printk(KERN_CONT " running  ");
  else
    printk(KERN_CONT " %08lx ", (unsigned long)p->thread.reg31);
  int ppid = 0;
  {
    rcu_read_guard g;
    if (pid_alive(p)) ppid = task_pid_nr(READ_ONCE(p->real_parent));
  }
  printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0ul, task_pid_nr(p), ppid,
         (unsigned long)task_thread_info(p)->flags);
  worker_print_info(KERN_INFO, p);
  mips_show_task_stack(p, 0);
}

void sched_show_tasks(unsigned long state_filter) {
  printk(KERN_INFO "  task                PC stack   pid father\n");
  rcu_read_guard g;
  task_struct *leader;
  for_each_process(leader) {
    task_struct *t;
    for_each_thread_of(leader, t) {
      if (!state_filter || (t->run_state & state_filter)) sched_dump_task(t);
    }
  }
}
