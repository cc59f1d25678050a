// Threaded interrupt handlers on a software-only line: the handler thread's
// name and priority, the one-shot line kept masked until the thread has
// run, synchronize_irq waiting for the thread, forced threading with its
// secondary thread, and the request rules (sharing, one-shot bits, a
// thread-only handler without one-shot).
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/hardirq.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/preempt.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "thread_helpers.h"

namespace {

int fake_masks, fake_unmasks;
void fake_mask(irq_data *) { fake_masks++; }
void fake_unmask(irq_data *) { fake_unmasks++; }
constinit const irq_chip fake_chip = {.name = "selftest", .irq_mask = fake_mask, .irq_unmask = fake_unmask};

// A free line with the fake controller and the level flow handler, given
// back at the end of the scope.
struct [[nodiscard]] fake_line {
  int irq;
  fake_line() : irq(__irq_alloc_descs(-1, 16, 1, -1, nullptr)) {
    if (irq >= 0) irq_set_chip_and_handler((unsigned)irq, &fake_chip, handle_level_irq);
    fake_masks = fake_unmasks = 0;
  }
  ~fake_line() {
    if (irq >= 0) irq_free_descs((unsigned)irq, 1);
  }
  fake_line(const fake_line &) = delete;
  fake_line &operator=(const fake_line &) = delete;
};

// As the architecture's dispatcher delivers an interrupt.
void fire(int irq) {
  irq_save_guard g;
  irq_context_enter();
  generic_handle_irq((unsigned)irq);
  irq_context_exit();
}

int dev_a, dev_b;
int primary_runs, thread_runs;
task_struct *thread_ran_on;
bool thread_saw_bh_off;
bool line_masked_in_thread;
completion *thread_gate;

irq_return_t primary_wakes_thread(int, void *) {
  primary_runs++;
  return IRQ_WAKE_THREAD;
}

irq_return_t plain_handler(int, void *) {
  primary_runs++;
  thread_ran_on = current;
  thread_saw_bh_off = in_softirq();
  return IRQ_RET_HANDLED;
}

irq_return_t thread_fn(int irq, void *) {
  thread_runs++;
  thread_ran_on = current;
  line_masked_in_thread = irq_to_desc((unsigned)irq)->state & IRQ_DATA_MASKED;
  if (thread_gate) wait_for_completion(thread_gate);
  return IRQ_RET_HANDLED;
}

void reset_counts() {
  primary_runs = thread_runs = 0;
  thread_ran_on = nullptr;
  thread_gate = nullptr;
}

irq_action *first_action(int irq) { return irq_to_desc((unsigned)irq)->action; }

}  // namespace

SELFTEST(irq_thread, one_shot_line_waits_for_its_thread) {
  fake_line line;
  ASSERT_TRUE(line.irq >= 0);
  reset_counts();
  ASSERT_TRUE(request_threaded_irq(line.irq, primary_wakes_thread, thread_fn, IRQ_REQ_ONESHOT, "selftest", &dev_a) == 0);
  irq_action *act = first_action(line.irq);
  ASSERT_TRUE(act && act->thread);
  char want[16];
  snprintf(want, sizeof want, "irq/%d-selftest", line.irq);
  EXPECT_STREQ(act->thread->comm, want);
  EXPECT_EQ(act->thread->sched_policy, (unsigned)SCHED_FIFO);
  EXPECT_EQ(act->thread->user_rt_prio, 50u);
  EXPECT_TRUE(irq_to_desc((unsigned)line.irq)->istate & IRQS_ONESHOT_LINE);

  // The handled count outlives the line's earlier users (a freed descriptor
  // keeps it), so only this case's own runs are counted.
  const int handled_before = irq_to_desc((unsigned)line.irq)->threads_handled;
  DECLARE_COMPLETION_ONSTACK(gate);
  thread_gate = &gate;
  fire(line.irq);
  EXPECT_EQ(primary_runs, 1);
  // The flow handler masked the line and left it masked for the thread.
  EXPECT_EQ(fake_masks, 1);
  EXPECT_EQ(fake_unmasks, 1);  // the start-up unmask
  ASSERT_TRUE(test_wait_until(thread_runs == 1, 20));
  EXPECT_TRUE(thread_ran_on == act->thread);
  EXPECT_TRUE(line_masked_in_thread);
  EXPECT_EQ(irq_to_desc((unsigned)line.irq)->threads_active, 1);

  complete(&gate);
  synchronize_irq((unsigned)line.irq);
  EXPECT_EQ(irq_to_desc((unsigned)line.irq)->threads_active, 0);
  EXPECT_EQ(fake_unmasks, 2);
  EXPECT_EQ(irq_to_desc((unsigned)line.irq)->threads_handled - handled_before, 1);

  // The next interrupt runs the thread again.
  thread_gate = nullptr;
  fire(line.irq);
  synchronize_irq((unsigned)line.irq);
  EXPECT_EQ(thread_runs, 2);
  free_irq((unsigned)line.irq, &dev_a);
  EXPECT_TRUE(first_action(line.irq) == nullptr);
  EXPECT_TRUE(irq_to_desc((unsigned)line.irq)->state & IRQ_DATA_DISABLED);
}

SELFTEST(irq_thread, forced_threading_moves_handlers_into_threads) {
  fake_line line;
  ASSERT_TRUE(line.irq >= 0);
  reset_counts();
  force_irqthreads = true;
  int r1 = request_irq((unsigned)line.irq, plain_handler, IRQ_REQ_SHARED, "selftest", &dev_a);
  int r2 = request_threaded_irq((unsigned)line.irq, primary_wakes_thread, thread_fn, IRQ_REQ_SHARED, "selftest", &dev_b);
  force_irqthreads = false;
  ASSERT_TRUE(r1 == 0 && r2 == 0);

  irq_action *plain = first_action(line.irq);
  irq_action *split = plain->next;
  ASSERT_TRUE(plain->thread && split->thread && split->secondary && split->secondary->thread);
  EXPECT_TRUE(plain->flags & IRQ_REQ_ONESHOT);
  EXPECT_NE(plain->thread_mask, split->thread_mask);
  char want[16];
  snprintf(want, sizeof want, "irq/%d-s-selftest", line.irq);
  EXPECT_STREQ(split->secondary->thread->comm, want);
  EXPECT_EQ(split->secondary->thread->user_rt_prio, 49u);

  // The plain handler runs in its thread with bottom halves off; the
  // split one's primary part runs there too and hands on to the secondary.
  fire(line.irq);
  EXPECT_EQ(primary_runs, 0);
  ASSERT_TRUE(test_wait_until(primary_runs == 2 && thread_runs == 1, 20));
  EXPECT_TRUE(thread_saw_bh_off);
  EXPECT_TRUE(thread_ran_on == split->secondary->thread);
  synchronize_irq((unsigned)line.irq);
  EXPECT_EQ(irq_to_desc((unsigned)line.irq)->threads_oneshot, 0ul);
  free_irq((unsigned)line.irq, &dev_b);
  free_irq((unsigned)line.irq, &dev_a);
}

SELFTEST(irq_thread, request_rules) {
  fake_line line;
  ASSERT_TRUE(line.irq >= 0);
  unsigned irq = (unsigned)line.irq;
  // Nothing to run, and a thread-only handler on a line that would fire
  // again before its thread ran.
  EXPECT_EQ(request_threaded_irq(irq, nullptr, nullptr, 0, "selftest", &dev_a), -EINVAL);
  EXPECT_EQ(request_threaded_irq(irq, nullptr, thread_fn, 0, "selftest", &dev_a), -EINVAL);
  EXPECT_EQ(request_irq(irq, plain_handler, IRQ_REQ_SHARED, "selftest", nullptr), -EINVAL);

  // A line whose first action does not share refuses a second one.
  ASSERT_TRUE(request_irq(irq, plain_handler, 0, "selftest", &dev_a) == 0);
  EXPECT_EQ(request_irq(irq, plain_handler, IRQ_REQ_SHARED, "selftest", &dev_b), -EBUSY);
  EXPECT_EQ(request_irq(irq, plain_handler, IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED, "selftest", &dev_b), -EBUSY);
  free_irq(irq, &dev_b);  // not installed: a warning only
  free_irq(irq, &dev_a);

  // One one-shot bit per sharer: the 33rd finds none left.
  static int devs[33];
  int ok = 0;
  for (int i = 0; i < 32; i++) ok += request_irq(irq, plain_handler, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "selftest", &devs[i]) == 0;
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(request_irq(irq, plain_handler, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "selftest", &devs[32]), -EBUSY);
  for (int i = 0; i < 32; i++) free_irq(irq, &devs[i]);
  EXPECT_TRUE(first_action(line.irq) == nullptr);
}
