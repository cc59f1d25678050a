// The idle class and the idle loop. The idle task is the boot task; it is
// never queued or dequeued and runs only when no other class has a task.
#include <veska/bug.h>
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/sched/rq.h>
#include <mips/idle.h>
#include <mips/mipsregs.h>

static void sched_idle_check_preempt(run_queue *, task_struct *, int) {
  // Anything runnable is better than idling.
  sched_resched_current();
}

static task_struct *sched_idle_pick_next(run_queue *rq, task_struct *prev) {
  prev->sched_class->put_prev(rq, prev);
  return rq->idle_task;
}

static void sched_idle_dequeue(run_queue *, task_struct *, int) {
  local_irq_enable();
  printk(KERN_ERR "bad: scheduling from the idle thread!\n");
  dump_stack();
  local_irq_disable();
}

static void sched_idle_put_prev(run_queue *, task_struct *) {}
static void sched_idle_set_curr(run_queue *) {}
static void sched_idle_tick(run_queue *, task_struct *, int) {}
static void sched_idle_update_curr(run_queue *) {}
static unsigned int sched_idle_rr_interval(run_queue *, task_struct *) { return 0; }
// No task can enter the idle class or change priority in it.
static void sched_idle_switched_to(run_queue *, task_struct *) { BUG(); }
static void sched_idle_prio_changed(run_queue *, task_struct *, int) { BUG(); }

constinit const sched_class idle_sched_class = {
    .next = nullptr,
    .enqueue = nullptr,
    .dequeue = sched_idle_dequeue,
    .yield = nullptr,
    .yield_to = nullptr,
    .check_preempt = sched_idle_check_preempt,
    .pick_next = sched_idle_pick_next,
    .put_prev = sched_idle_put_prev,
    .set_curr = sched_idle_set_curr,
    .tick = sched_idle_tick,
    .fork = nullptr,
    .dead = nullptr,
    .switched_from = nullptr,
    .switched_to = sched_idle_switched_to,
    .prio_changed = sched_idle_prio_changed,
    .rr_interval = sched_idle_rr_interval,
    .update_curr = sched_idle_update_curr,
};

void idle_task_boot_init(task_struct *idle) {
  idle->sched_class = &idle_sched_class;
  sched_refresh_fast_class(idle);
}

// Benchmarks and tests watch for the first pass through the loop: CP0
// Count then (one count per two instructions since reset).
unsigned long idle_loop_entries;
u32 idle_first_entry_count;

void cpu_idle_loop() {
  idle_first_entry_count = read_c0_count();
  for (;;) {
    __atomic_fetch_add(&idle_loop_entries, 1, __ATOMIC_RELAXED);
    while (!need_resched()) {
      local_irq_disable();
      if (need_resched()) {
        local_irq_enable();
        break;
      }
      // Returns with interrupts on; an interrupt that wakes a task sets
      // the flag, and the wait routine does not sleep once it is set.
      mips_idle_wait();
      if (WARN_ONCE(irqs_disabled(), "kernel/sched/idle: idle wait returned with interrupts off\n"))
        local_irq_enable();
    }
    schedule_with_preempt_disabled();
  }
}
