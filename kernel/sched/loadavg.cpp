// Load averages: three exponentially decaying averages of the number of
// active tasks (runnable plus uninterruptible), in fixed point with 11
// fractional bits. The run queue folds its active count into the global
// count every LOAD_FREQ ticks; the timekeeping tick computes the averages
// from it ten ticks later, so every fold is in before the computation.
#include <veska/jiffies.h>
#include <veska/sched/rq.h>

#define FSHIFT 11
#define FIXED_1 (1ul << FSHIFT)
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

unsigned long avenrun[3];
long load_active_tasks;  // atomic
unsigned long loadavg_calc_due;  // when the next computation is due

void loadavg_init(unsigned long now) {
  runqueue.load_fold_due = now + LOAD_FREQ;
  loadavg_calc_due = now + LOAD_FREQ;
}

void loadavg_tick() {
  run_queue *rq = &runqueue;
  if ((long)(jiffies - rq->load_fold_due) < 0) return;
  long active = (long)rq->queued_tasks + rq->uninterruptible_count;
  if (active != rq->load_fold_active) {
    __atomic_fetch_add(&load_active_tasks, active - rq->load_fold_active, __ATOMIC_RELAXED);
    rq->load_fold_active = active;
  }
  rq->load_fold_due += LOAD_FREQ;
}

static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active) {
  unsigned long newload = load * exp + active * (FIXED_1 - exp);
  // Round up while rising, so a constant load reaches its value exactly.
  if (active >= load) newload += FIXED_1 - 1;
  return newload / FIXED_1;
}

void loadavg_calc_global() {
  if ((long)(jiffies - (loadavg_calc_due + 10)) < 0) return;
  long active = __atomic_load_n(&load_active_tasks, __ATOMIC_RELAXED);
  unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
  avenrun[0] = calc_load(avenrun[0], EXP_1, a);
  avenrun[1] = calc_load(avenrun[1], EXP_5, a);
  avenrun[2] = calc_load(avenrun[2], EXP_15, a);
  loadavg_calc_due += LOAD_FREQ;
}

void loadavg_get(unsigned long *loads, unsigned long offset, int shift) {
  for (int i = 0; i < 3; i++) loads[i] = (avenrun[i] + offset) << shift;
}
