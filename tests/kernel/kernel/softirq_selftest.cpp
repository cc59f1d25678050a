// Softirqs and tasklets: where pending softirqs run (interrupt exit,
// bottom-half enable, the softirq thread), the bound on one pass of the
// handler loop, the context handlers see, and the tasklet rules.
#include <veska/bottom_half.h>
#include <veska/hardirq.h>
#include <veska/interrupt.h>
#include <veska/irq_work.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/preempt.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include "thread_helpers.h"
#include "tick_wait.h"

namespace {

// Borrows a softirq number nothing in the image has claimed: a claimed one
// (the network core's transmit number, say) would be left without its
// handler for every later case.
constexpr unsigned int TEST_SOFTIRQ = SCHED_SOFTIRQ;

int runs;
int thread_runs;  // of them, in the softirq thread
int reraise;      // times the handler raises itself again
unsigned int seen_count;
bool seen_irqs_on;
task_struct *seen_task;
bool leak;

void test_action(softirq_action *) {
  runs++;
  seen_count = preempt_count();
  seen_irqs_on = !irqs_disabled();
  seen_task = current;
  if (current == ksoftirqd[0]) thread_runs++;
  if (reraise > 0) {
    reraise--;
    softirq_raise(TEST_SOFTIRQ);
  }
  if (leak) preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
}

bool ksoftirqd_runnable() { return READ_ONCE(ksoftirqd[0]->run_state) == TASK_RUNNING; }

// Lets the softirq thread finish what it was handed and sleep again, so a
// case finds interrupt exits and bottom-half enables running softirqs
// themselves.
bool ksoftirqd_settle() { return test_wait_until(!ksoftirqd_runnable() && !local_softirq_pending(), 10); }

struct [[nodiscard]] borrowed_softirq {
  borrowed_softirq() {
    runs = thread_runs = reraise = 0;
    leak = false;
    seen_task = nullptr;
    local_irq_enable();
    ksoftirqd_settle();
    softirq_set_handler(TEST_SOFTIRQ, test_action);
  }
  ~borrowed_softirq() {
    // Drain before giving the number back.
    reraise = 0;
    local_irq_enable();
    ksoftirqd_settle();
    softirq_set_handler(TEST_SOFTIRQ, nullptr);
  }
  borrowed_softirq(const borrowed_softirq &) = delete;
  borrowed_softirq &operator=(const borrowed_softirq &) = delete;
};

void wait_tick_edge() {
  unsigned long j = jiffies;
  while (jiffies == j) selftest_idle_once();
}

}  // namespace

// The thread of CPU 0 exists from the pre-SMP initcalls on, by its name.
// Raised from a task, a softirq wakes it at once, and the thread runs it:
// with interrupts on, bottom halves off only by the handler loop itself,
// outside hard-interrupt context.
SELFTEST(softirq, raised_in_task_wakes_thread) {
  ASSERT_TRUE(ksoftirqd[0] != nullptr);
  EXPECT_STREQ(ksoftirqd[0]->comm, "ksoftirqd/0");
  EXPECT_TRUE(ksoftirqd[0]->task_flags & PF_KTHREAD);
  borrowed_softirq b;
  local_irq_disable();
  EXPECT_FALSE(ksoftirqd_runnable());
  softirq_raise(TEST_SOFTIRQ);
  EXPECT_TRUE(local_softirq_pending() & (1u << TEST_SOFTIRQ));
  EXPECT_TRUE(ksoftirqd_runnable());
  EXPECT_EQ(runs, 0);
  local_irq_enable();
  EXPECT_TRUE(test_wait_until(READ_ONCE(runs) == 1, 10));
  EXPECT_EQ(thread_runs, 1);
  EXPECT_EQ(seen_count, SOFTIRQ_OFFSET);
  EXPECT_TRUE(seen_irqs_on);
  EXPECT_FALSE(local_softirq_pending() & (1u << TEST_SOFTIRQ));
  EXPECT_TRUE(softirq_run_count[TEST_SOFTIRQ] > 0);
}

namespace {

bool raised_in_irq;
void raise_from_irq(irq_work *) {
  raised_in_irq = in_irq();
  softirq_raise(TEST_SOFTIRQ);
}

}  // namespace

// Raised from a hard interrupt, it runs on the way out of that interrupt,
// in whatever task the interrupt hit, and the thread is left asleep.
SELFTEST(softirq, raised_in_interrupt_runs_at_exit) {
  borrowed_softirq b;
  static irq_work w;
  init_irq_work(&w, raise_from_irq);
  raised_in_irq = false;
  EXPECT_TRUE(irq_work_queue(&w));
  selftest_idle_until([] { return READ_ONCE(runs) != 0; }, 10);
  EXPECT_TRUE(raised_in_irq);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(thread_runs, 0);
  EXPECT_TRUE(seen_task != ksoftirqd[0]);
  EXPECT_EQ(seen_count, SOFTIRQ_OFFSET);
  EXPECT_FALSE(ksoftirqd_runnable());
}

// Enabling bottom halves runs what is pending before it returns. A softirq
// that keeps raising itself runs ten rounds there; the rest goes to the
// thread, which runs it in task context, and until it has, bottom-half
// enables leave it alone.
SELFTEST(softirq, bound_hands_rest_to_thread) {
  borrowed_softirq b;
  wait_tick_edge();
  // A pending reschedule would end the pass after one round.
  _cond_resched();
  local_bh_disable();
  reraise = 14;
  softirq_raise(TEST_SOFTIRQ);
  EXPECT_FALSE(ksoftirqd_runnable());
  EXPECT_EQ(runs, 0);
  local_bh_enable();
  EXPECT_EQ(runs, 10);
  EXPECT_EQ(thread_runs, 0);
  EXPECT_TRUE(local_softirq_pending() & (1u << TEST_SOFTIRQ));
  EXPECT_TRUE(ksoftirqd_runnable());
  EXPECT_EQ(preempt_count(), 0u);
  local_bh_disable();
  local_bh_enable();
  EXPECT_EQ(runs, 10);
  EXPECT_TRUE(test_wait_until(READ_ONCE(runs) == 15, 10));
  EXPECT_EQ(thread_runs, 5);
  EXPECT_TRUE(seen_task == ksoftirqd[0]);
  EXPECT_EQ(seen_count, SOFTIRQ_OFFSET);
  EXPECT_TRUE(seen_irqs_on);
  EXPECT_FALSE(local_softirq_pending() & (1u << TEST_SOFTIRQ));
}

// A handler that leaves the count changed is reported and the count put back.
SELFTEST(softirq, leaked_count_repaired) {
  borrowed_softirq b;
  leak = true;
  local_bh_disable();
  softirq_raise(TEST_SOFTIRQ);
  local_bh_enable();
  leak = false;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(preempt_count(), 0u);
}

// The hard-interrupt level is counted around interrupts, and interrupt
// context is any softirq, bottom-half or hard-interrupt count.
SELFTEST(softirq, context_bits) {
  local_irq_disable();
  EXPECT_FALSE(in_interrupt());
  irq_context_enter();
  EXPECT_EQ(preempt_count(), HARDIRQ_OFFSET);
  EXPECT_TRUE(in_irq() && in_interrupt());
  irq_context_exit();
  EXPECT_EQ(preempt_count(), 0u);
  local_bh_disable();
  EXPECT_TRUE(in_softirq() && in_interrupt() && !in_serving_softirq());
  _local_bh_enable();
  EXPECT_EQ(preempt_count(), 0u);
  local_irq_enable();
}

namespace {

int order[8], nr_order;
void note(unsigned long id) {
  if (nr_order < 8) order[nr_order++] = (int)id;
}

}  // namespace

// Scheduled twice before it runs, a tasklet runs once; a disabled one stays
// queued until enabled; the head of the high-priority list goes first; kill
// waits for a scheduled run instead of dropping it.
SELFTEST(softirq, tasklet_rules) {
  local_irq_enable();
  ksoftirqd_settle();
  tasklet a, b, c;
  tasklet_init(&a, note, 1);
  tasklet_init(&b, note, 2);
  tasklet_init(&c, note, 3);

  nr_order = 0;
  local_bh_disable();
  tasklet_schedule(&a);
  tasklet_schedule(&a);
  local_bh_enable();
  EXPECT_EQ(nr_order, 1);
  EXPECT_EQ(a.state, 0ul);

  nr_order = 0;
  tasklet_disable(&b);
  local_bh_disable();
  tasklet_schedule(&b);
  tasklet_schedule(&a);
  local_bh_enable();
  EXPECT_EQ(nr_order, 1);
  EXPECT_EQ(order[0], 1);
  EXPECT_TRUE(b.state & (1ul << TASKLET_STATE_SCHED));
  // Re-queued every round, it used up the pass, so the thread has it now.
  EXPECT_TRUE(ksoftirqd_runnable());
  tasklet_enable(&b);
  EXPECT_TRUE(test_wait_until(READ_ONCE(nr_order) == 2, 10));
  EXPECT_EQ(order[1], 2);
  ksoftirqd_settle();

  nr_order = 0;
  local_bh_disable();
  tasklet_hi_schedule(&a);
  tasklet_hi_schedule(&b);
  {
    irq_save_guard g;
    tasklet_test_and_set_scheduled(&c);
    __tasklet_hi_schedule_first(&c);
  }
  local_bh_enable();
  EXPECT_EQ(nr_order, 3);
  EXPECT_EQ(order[0], 3);
  EXPECT_EQ(order[1], 1);
  EXPECT_EQ(order[2], 2);

  nr_order = 0;
  local_irq_disable();
  tasklet_schedule(&c);
  local_irq_enable();
  tasklet_kill(&c);
  EXPECT_EQ(nr_order, 1);
  EXPECT_EQ(c.state, 0ul);
}
