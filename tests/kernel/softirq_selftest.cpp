// Softirqs and tasklets: where pending softirqs run, the bound on one pass
// of the handler loop, the context handlers see, and the tasklet rules.
#include <veska/bottom_half.h>
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/preempt.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include "tick_wait.h"

namespace {

// Borrows a softirq number nothing in the image has claimed.
constexpr unsigned int TEST_SOFTIRQ = NET_TX_SOFTIRQ;

int runs;
bool reraise;
unsigned int seen_count;
bool seen_irqs_on;
bool leak;

void test_action(softirq_action *) {
  runs++;
  seen_count = preempt_count();
  seen_irqs_on = !irqs_disabled();
  if (reraise) softirq_raise(TEST_SOFTIRQ);
  if (leak) preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
}

struct [[nodiscard]] borrowed_softirq {
  borrowed_softirq() {
    runs = 0;
    reraise = leak = false;
    softirq_set_handler(TEST_SOFTIRQ, test_action);
  }
  ~borrowed_softirq() {
    // Drain before giving the number back.
    reraise = false;
    local_bh_disable();
    local_bh_enable();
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

// Raised from a task, a softirq stays pending (there is no softirq thread)
// until the next interrupt exit runs it: with interrupts on, bottom halves
// off only by the handler loop itself, outside hard-interrupt context.
SELFTEST(softirq, raised_in_task_runs_at_interrupt_exit) {
  borrowed_softirq b;
  local_irq_disable();
  softirq_raise(TEST_SOFTIRQ);
  EXPECT_TRUE(local_softirq_pending() & (1u << TEST_SOFTIRQ));
  EXPECT_EQ(runs, 0);
  unsigned long j = jiffies;
  while (!READ_ONCE(runs) && time_before(jiffies, j + 10)) selftest_idle_once();
  local_irq_disable();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen_count, SOFTIRQ_OFFSET);
  EXPECT_TRUE(seen_irqs_on);
  EXPECT_FALSE(local_softirq_pending() & (1u << TEST_SOFTIRQ));
  EXPECT_TRUE(softirq_run_count[TEST_SOFTIRQ] > 0);
  local_irq_enable();
}

// Enabling bottom halves runs what is pending before it returns; a softirq
// that keeps raising itself runs ten rounds and is left pending.
SELFTEST(softirq, bh_enable_runs_pending_with_bound) {
  borrowed_softirq b;
  local_irq_enable();
  wait_tick_edge();
  // A pending reschedule would end the pass after one round.
  _cond_resched();
  local_bh_disable();
  reraise = true;
  softirq_raise(TEST_SOFTIRQ);
  EXPECT_EQ(runs, 0);
  local_bh_enable();
  EXPECT_EQ(runs, 10);
  EXPECT_TRUE(local_softirq_pending() & (1u << TEST_SOFTIRQ));
  EXPECT_EQ(preempt_count(), 0u);
  reraise = false;
  local_bh_disable();
  local_bh_enable();
  EXPECT_EQ(runs, 11);
  EXPECT_FALSE(local_softirq_pending() & (1u << TEST_SOFTIRQ));
}

// A handler that leaves the count changed is reported and the count put back.
SELFTEST(softirq, leaked_count_repaired) {
  borrowed_softirq b;
  local_irq_enable();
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
  tasklet_enable(&b);
  local_bh_disable();
  local_bh_enable();
  EXPECT_EQ(nr_order, 2);
  EXPECT_EQ(order[1], 2);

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
