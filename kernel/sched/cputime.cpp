// CPU-time accounting. Two measures coexist: the precise run time of each
// task in nanoseconds, charged by the classes at every switch and tick, and
// the user/system split sampled in ticks by the timer tick. Reports scale
// the sampled split to the precise total and never let either figure go
// backwards.
#include <veska/div64.h>
#include <veska/irqflags.h>
#include <veska/preempt.h>
#include <veska/sched/rq.h>
#include <veska/sched_clock.h>

#define NSEC_PER_TICK 10000000u

int sched_clock_started;
u64 cpu_tick_stats[10];

u64 cpu_clock(int) { return sched_clock(); }
void sched_clock_start() { WRITE_ONCE(sched_clock_started, 1); }

// The group's process CPU timer sees run time only while it runs. 64-bit
// adds are not atomic on this processor, so interrupts go off around them.
void __account_group_exec_runtime(task_struct *p, u64 delta) {
  signal_group *sig = p->signal;
  if (!sig || !p->sighand || !READ_ONCE(sig->cputimer.running)) return;
  irq_save_guard g;
  sig->cputimer.sum_exec_runtime += delta;
}

static void account_group_ticks(task_struct *p, u64 thread_group_cputimer::*field, u64 ticks) {
  signal_group *sig = p->signal;
  if (!sig || !p->sighand || !READ_ONCE(sig->cputimer.running)) return;
  irq_save_guard g;
  sig->cputimer.*field += ticks;
}

void cputime_user_charge(task_struct *p, u64 cputime, u64 scaled) {
  p->user_ticks += cputime;
  p->user_ticks_scaled += scaled;
  account_group_ticks(p, &thread_group_cputimer::utime, cputime);
  cpu_tick_stats[task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER] += cputime;
}

static void cputime_system_charge(task_struct *p, int hardirq_offset, u64 cputime) {
  cpu_tick_stat category;
  if ((preempt_count() & HARDIRQ_MASK) - hardirq_offset)
    category = CPUTIME_IRQ;
  else if (in_serving_softirq())
    category = CPUTIME_SOFTIRQ;
  else
    category = CPUTIME_SYSTEM;
  p->system_ticks += cputime;
  p->system_ticks_scaled += cputime;
  account_group_ticks(p, &thread_group_cputimer::stime, cputime);
  cpu_tick_stats[category] += cputime;
}

void cputime_idle_charge(u64 cputime) {
  if (__atomic_load_n(&runqueue.iowait_count, __ATOMIC_RELAXED) > 0)
    cpu_tick_stats[CPUTIME_IOWAIT] += cputime;
  else
    cpu_tick_stats[CPUTIME_IDLE] += cputime;
}

void cputime_account_tick(task_struct *p, int user_tick) {
  if (user_tick) {
    cputime_user_charge(p, 1, 1);
    return;
  }
  unsigned int irq_count = preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK);
  // The tick itself is one hard-interrupt level; anything more was
  // interrupted work, even on the idle task.
  if (p != runqueue.idle_task || irq_count != HARDIRQ_OFFSET)
    cputime_system_charge(p, HARDIRQ_OFFSET, 1);
  else
    cputime_idle_charge(1);
}

void cputime_split_scale(u64 utime, u64 stime, u64 rtime, task_cputime_snapshot *prev, u64 *ut, u64 *st) {
  irq_save_guard g;
  u64 total = div_u64(rtime, NSEC_PER_TICK);
  if (prev->user_ticks + prev->system_ticks >= total) {
    *ut = prev->user_ticks;
    *st = prev->system_ticks;
    return;
  }
  u64 s;
  if (utime == 0)
    s = total;
  else if (stime == 0)
    s = 0;
  else
    s = div64_u64(stime * total, stime + utime);
  if (s < prev->system_ticks) s = prev->system_ticks;
  u64 u = total - s;
  if (u < prev->user_ticks) {
    u = prev->user_ticks;
    s = total - u;
  }
  prev->user_ticks = u;
  prev->system_ticks = s;
  *ut = u;
  *st = s;
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st) {
  cputime_split_scale(p->user_ticks, p->system_ticks, p->fair_entity.total_runtime, &p->reported_split, ut, st);
}

void thread_group_cputime_sum(task_struct *tsk, task_cputime *times) {
  signal_group *sig = tsk->signal;
  // Threads come and go and their totals move with interrupts off, so one
  // pass with interrupts off sees a consistent set.
  irq_save_guard g;
  times->utime = sig->user_ticks;
  times->stime = sig->system_ticks;
  times->sum_exec_runtime = sig->dead_threads_runtime;
  task_struct *t;
  list_for_each_entry(t, &sig->thread_head, thread_node) {
    times->utime += t->user_ticks;
    times->stime += t->system_ticks;
    times->sum_exec_runtime += task_sched_runtime_ns(t);
  }
}

void thread_group_cputime_scaled(task_struct *p, u64 *ut, u64 *st) {
  task_cputime sum;
  thread_group_cputime_sum(p, &sum);
  cputime_split_scale(sum.utime, sum.stime, sum.sum_exec_runtime, &p->signal->reported_split, ut, st);
}
