// Soft interrupts and tasklets, the bottom-half count, the per-CPU softirq
// thread, and the bookkeeping around every hard interrupt.
//
// What a pass of the handler loop leaves pending (after its 10 rounds or
// its one tick), and what is raised from process context, goes to the
// thread "ksoftirqd/0", which competes with the other tasks. While the
// thread is runnable, interrupt exits and bottom-half enables leave the
// work to it, so a flood of softirqs is carried by a schedulable task
// rather than by whichever task the interrupts happen to hit.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/clockchips.h>
#include <veska/hardirq.h>
#include <veska/hrtimer.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/smpboot.h>

const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",           "TIMER",   "NET_TX", "NET_RX",  "BLOCK",
                                                  "BLOCK_IOPOLL", "TASKLET", "SCHED",  "HRTIMER", "RCU"};

irq_cpustat irq_stat;
u32 softirq_run_count[NR_SOFTIRQS];
task_struct *ksoftirqd[NR_CPUS];

namespace {

// Runnable: woken and not yet asleep again, so it will look at the pending
// mask before it sleeps.
bool ksoftirqd_running() {
  task_struct *t = ksoftirqd[0];
  return t && READ_ONCE(t->run_state) == TASK_RUNNING;
}

void ksoftirqd_wakeup() {
  task_struct *t = ksoftirqd[0];
  if (t && READ_ONCE(t->run_state) != TASK_RUNNING) wake_up_process(t);
}

softirq_action softirq_vec[NR_SOFTIRQS];

// Rounds of one pass of the handler loop before the rest is left behind.
constexpr int softirq_max_rounds = 10;

// `pending`: the bits of the round still to run, the leaking handler's the
// lowest.
[[gnu::cold]] noinline void softirq_count_leaked(u32 pending, unsigned int before) {
  unsigned int nr = (unsigned int)__builtin_ctz(pending);
  pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
         softirq_to_name[nr], (void *)softirq_vec[nr].action, before, preempt_count());
  preempt_count_set(before);
}

// Runs the handler of the lowest bit of `pending` (not empty), which every
// handler starts from the count `before` and must leave it at.
__always_inline void softirq_run_lowest(u32 pending, unsigned int before) {
  unsigned int nr = 31u ^ (unsigned int)__builtin_clz(pending & -pending);
  softirq_action *h = &softirq_vec[nr];
  softirq_run_count[nr]++;
  if (h->action) h->action(h);
  if (unlikely(preempt_count() != before)) softirq_count_leaked(pending, before);
}

// The rest of a round that had more than one bit, lowest first.
noinline void softirq_run_bits(u32 pending, unsigned int before) {
  do {
    softirq_run_lowest(pending, before);
    pending &= pending - 1;
  } while (pending);
}

// One round: the pending bits taken and cleared with interrupts off (on the
// one processor nothing can raise a bit between the read and the clear),
// their handlers run with interrupts on, the bottom-half quiescent state.
// Entered and left with interrupts off; `pending`, the bits as read with
// interrupts already off, is not empty. The usual round has one bit, and
// runs it here without a loop.
__always_inline void softirq_round(unsigned int before, u32 pending) {
  WRITE_ONCE(irq_stat.softirq_pending, 0u);
  local_irq_enable();
  softirq_run_lowest(pending, before);
  pending &= pending - 1;
  if (unlikely(pending)) softirq_run_bits(pending, before);
  rcu_bh_qs();
  local_irq_disable();
}

// The rounds after the first, while bits are raised meanwhile, up to the
// pass's bound by rounds and time; what is left goes to the thread.
noinline void softirq_more_rounds(unsigned long end, unsigned int before) {
  int rounds = softirq_max_rounds;
  do {
    if (!(time_before(jiffies, end) && !need_resched() && --rounds)) {
      ksoftirqd_wakeup();
      return;
    }
    softirq_round(before, READ_ONCE(irq_stat.softirq_pending));
  } while (local_softirq_pending());
}

// One pass of the handler loop. Entered with interrupts off, outside
// interrupt context, with a bit pending (every caller has looked) and the
// count already raised by the softirq unit to `before`; handlers run with
// interrupts on and bottom halves off, so softirqs never nest. The pass is
// bounded by rounds and by one tick so a flood of softirqs cannot starve the
// interrupted task. Left with interrupts off and the count at `before`.
// `pending` is the caller's reading of the bits, made with interrupts off.
__always_inline void softirq_pass(unsigned int before, u32 pending) {
  unsigned long end = jiffies + 1;
  softirq_round(before, pending);
  if (unlikely(local_softirq_pending())) softirq_more_rounds(end, before);
}

// A task that may use the allocator's reserves keeps that right, but its
// handlers must not dip into them on its behalf.
[[gnu::cold]] noinline void softirq_pass_memalloc(unsigned int before) {
  current->task_flags &= ~PF_MEMALLOC;
  softirq_pass(before, READ_ONCE(irq_stat.softirq_pending));
  current->task_flags |= PF_MEMALLOC;
}

// Built into the two callers that run it most (the bottom-half enable, and
// the interrupt exit's call below).
__always_inline void softirq_handle_pending(unsigned int before, u32 pending) {
  if (unlikely(current->task_flags & PF_MEMALLOC)) return softirq_pass_memalloc(before);
  softirq_pass(before, pending);
  // A handler's reserve flag does not stay with the task it interrupted.
  current->task_flags &= ~PF_MEMALLOC;
}

// The count leaves as it came: every handler's leak is repaired on the way.
noinline void softirq_run_handlers() {
  unsigned int before = preempt_count() + SOFTIRQ_OFFSET;
  preempt_count_set(before);
  softirq_handle_pending(before, READ_ONCE(irq_stat.softirq_pending));
  preempt_count_set(before - SOFTIRQ_OFFSET);
}

}  // namespace

void softirq_set_handler(unsigned int nr, void (*handler)(softirq_action *)) {
  softirq_vec[nr].action = handler;
}

// Raised in interrupt context, it runs when that context ends; raised in a
// task, nothing else would run it soon, so the thread is woken.
void softirq_raise_irqoff(unsigned int nr) {
  softirq_mark_pending(nr);
  if (!in_interrupt()) ksoftirqd_wakeup();
}

void softirq_raise(unsigned int nr) {
  irq_save_guard g;
  softirq_raise_irqoff(nr);
}

void softirq_run_pending() {
  if (in_interrupt()) return;
  irq_save_guard g;
  if (local_softirq_pending() && !ksoftirqd_running()) softirq_run_handlers();
}

namespace {

// The caller has seen interrupts on and the count leave interrupt context.
// With interrupts off nothing sees the count until the handlers run: it is
// set once, to the section's left and one unit kept (so the handlers below
// still see preemption off until they are done; the unit is not part of
// interrupt context) with the softirq unit on top, and once on the way out.
// The pass is built in, so a transmit's section that ends with a softirq
// pending runs it in this one frame.
// `left` is the count the caller read less the section's units: an
// interrupt since then has left the count as it found it.
noinline void bh_enable_run(unsigned long, unsigned int left) {
  local_irq_disable();
  // An interrupt since the caller's look may have run the bits already.
  // With interrupts off this reading is the round's.
  u32 pending = READ_ONCE(irq_stat.softirq_pending);
  if (pending && !ksoftirqd_running()) {
    unsigned int before = left + 1 + SOFTIRQ_OFFSET;
    preempt_count_set(before);
    softirq_handle_pending(before, pending);
  }
  preempt_count_set(left);
  local_irq_enable();
}

noinline void bh_enable_misused(unsigned long, unsigned int cnt) {
  WARN_ON_ONCE(true);
  preempt_count_sub(cnt - 1);
  if (unlikely(!in_interrupt() && local_softirq_pending())) softirq_run_pending();
  preempt_count_sub(1);
}

}  // namespace

// The usual case in one pass and without a frame: the count alone changes
// when the drop leaves the caller in interrupt context (a softirq handler's
// own section) or nothing is pending.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) {
  unsigned int c = preempt_count();
  if (unlikely((c & HARDIRQ_MASK) || irqs_disabled())) [[clang::musttail]] return bh_enable_misused(ip, cnt);
  unsigned int after = c - cnt;
  if (likely((after & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK)) || !local_softirq_pending())) {
    preempt_count_set(after);
    return;
  }
  [[clang::musttail]] return bh_enable_run(ip, after);
}

void bh_enable_count(unsigned int cnt) {
  WARN_ON_ONCE(!irqs_disabled());
  preempt_count_sub(cnt);
}

void _local_bh_enable() {
  WARN_ON_ONCE(in_irq());
  bh_enable_count(SOFTIRQ_DISABLE_OFFSET);
}

void irq_context_exit_softirqs() {
  if (ksoftirqd_running()) return;
  // Threaded interrupts keep softirqs out of interrupt exits too.
  if (force_irqthreads) [[clang::musttail]] return ksoftirqd_wakeup();
  [[clang::musttail]] return softirq_run_handlers();
}

// The softirq thread.

namespace {

int ksoftirqd_should_run(unsigned int) { return local_softirq_pending() != 0; }

void ksoftirqd_run(unsigned int) {
  local_irq_disable();
  if (local_softirq_pending()) {
    softirq_run_handlers();
    local_irq_enable();
    cond_resched();
    return;
  }
  local_irq_enable();
}

constinit percpu_thread_desc softirq_threads = {
    .thread_slot = ksoftirqd,
    .list_link = {nullptr, nullptr},
    .should_run = ksoftirqd_should_run,
    .work = ksoftirqd_run,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .cpumask = {{0}},
    .self_parking = false,
    .name_format = "ksoftirqd/%u",
};

int __init softirq_threads_spawn() {
  BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
  return 0;
}
early_initcall(softirq_threads_spawn);

}  // namespace

// Tasklets.

namespace {

struct tasklet_list {
  tasklet *head;
  tasklet **tail;  // the last next field, for appending
};

// Locking: changed with interrupts off.
constinit tasklet_list tasklet_normal = {nullptr, &tasklet_normal.head};
constinit tasklet_list tasklet_high = {nullptr, &tasklet_high.head};

void tasklet_list_reset(tasklet_list *list) {
  list->head = nullptr;
  list->tail = &list->head;
}

void tasklet_append(tasklet_list *list, tasklet *t) {
  t->next = nullptr;
  *list->tail = t;
  list->tail = &t->next;
}

void tasklet_run_list(tasklet_list *list, unsigned int nr) {
  tasklet *t;
  {
    irq_save_guard g;
    t = list->head;
    tasklet_list_reset(list);
  }
  while (t) {
    tasklet *next = t->next;
    if (__atomic_load_n(&t->disable_count, __ATOMIC_SEQ_CST) == 0) {
      unsigned long old = __atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_SEQ_CST);
      // Only scheduling puts a tasklet on a list, and it sets the bit first.
      BUG_ON(!(old & (1ul << TASKLET_STATE_SCHED)));
      t->fn(t->data);
    } else {
      irq_save_guard g;
      tasklet_append(list, t);
      softirq_mark_pending(nr);
    }
    t = next;
  }
}

void tasklet_action(softirq_action *) { tasklet_run_list(&tasklet_normal, TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_action *) { tasklet_run_list(&tasklet_high, HI_SOFTIRQ); }

}  // namespace

void tasklet_init(tasklet *t, void (*fn)(unsigned long), unsigned long data) {
  t->next = nullptr;
  t->state = 0;
  t->disable_count = 0;
  t->fn = fn;
  t->data = data;
}

void __tasklet_schedule(tasklet *t) {
  irq_save_guard g;
  tasklet_append(&tasklet_normal, t);
  softirq_raise_irqoff(TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(tasklet *t) {
  irq_save_guard g;
  tasklet_append(&tasklet_high, t);
  softirq_raise_irqoff(HI_SOFTIRQ);
}

void __tasklet_hi_schedule_first(tasklet *t) {
  BUG_ON(!irqs_disabled());
  t->next = tasklet_high.head;
  if (!t->next) tasklet_high.tail = &t->next;
  tasklet_high.head = t;
  softirq_mark_pending(HI_SOFTIRQ);
}

void tasklet_kill(tasklet *t) {
  if (in_interrupt()) pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
  while (tasklet_test_and_set_scheduled(t)) {
    // A run that is already scheduled is waited for, not dropped: the
    // softirq thread or an interrupt exit runs it meanwhile.
    do {
      yield();
    } while (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) & (1ul << TASKLET_STATE_SCHED));
  }
  __atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_SEQ_CST);
}

// The tasklet-driven high-resolution timer: the timer fires in hard-interrupt
// context and hands over to the high-priority tasklet.

namespace {

hrtimer_restart tasklet_hrtimer_fire(hrtimer *timer) {
  tasklet_hrtimer *tt = container_of(timer, tasklet_hrtimer, timer);
  tasklet_hi_schedule(&tt->tasklet);
  return HRTIMER_NORESTART;
}

void tasklet_hrtimer_run(unsigned long data) {
  tasklet_hrtimer *tt = (tasklet_hrtimer *)data;
  if (tt->fn(&tt->timer) != HRTIMER_NORESTART) {
    hrtimer *timer = &tt->timer;
    hrtimer_start_range_ns(timer, timer->softexpires,
                           (unsigned long)(timer->node.expires - timer->softexpires), HRTIMER_MODE_ABS);
  }
}

}  // namespace

void tasklet_hrtimer_init(tasklet_hrtimer *tt, hrtimer_restart (*fn)(hrtimer *), int clock_id,
                          hrtimer_mode mode) {
  hrtimer_init(&tt->timer, clock_id, mode);
  tt->timer.function = tasklet_hrtimer_fire;
  tasklet_init(&tt->tasklet, tasklet_hrtimer_run, (unsigned long)tt);
  tt->fn = fn;
}

void softirq_vectors_init() {
  tasklet_list_reset(&tasklet_normal);
  tasklet_list_reset(&tasklet_high);
  softirq_set_handler(TASKLET_SOFTIRQ, tasklet_action);
  softirq_set_handler(HI_SOFTIRQ, tasklet_hi_action);
}

// The interrupt core's default for where dynamic descriptor allocation may
// begin: wherever the caller asked. An architecture with numbers it keeps
// for itself would answer higher.
unsigned int irq_dyn_lower_bound(unsigned int from) { return from; }
