// The run queue and the scheduling-class table: what the scheduler core
// and its classes share. Everything here is guarded by interrupts off (the
// run-queue lock of this uniprocessor kernel).
#pragma once
#include <veska/hrtimer.h>
#include <veska/sched.h>

// ---------------------------------------------------------------------------
// The fair queue: one flat tree of tasks ordered by virtual run time.
struct fair_queue {
  load_weight load;  // total weight of queued entities; inverse 0 = stale
  unsigned int queued_tasks;
  unsigned int fair_task_count;
  u64 virtual_floor;  // never decreases
  u64 virtual_floor_copy;
  rb_root entity_tree;
  rb_node *leftmost;
  fair_entity *current_entity;  // running, not in the tree
  fair_entity *next_buddy;
  fair_entity *last_buddy;
  fair_entity *skip_buddy;
};

// The real-time queue: one FIFO per level, a bitmap of non-empty levels.
#define RT_LEVELS MAX_RT_PRIO
struct rt_prio_array {
  u32 bitmap[4];  // bit 100 is always set as a search delimiter
  list_head queue[RT_LEVELS];
};

struct rt_queue {
  rt_prio_array active;
  unsigned int rt_queued_count;
  int rt_counted;  // counted in the run queue's queued_tasks
  int rt_blocked;  // budget of this period used up
  u64 rt_used;
  u64 rt_budget;  // ns per period; ~0 = unlimited
};

// The deadline queue: the queued entities by absolute deadline, and the
// bandwidth record of admission control.
struct dl_queue {
  rb_root tree;
  rb_node *leftmost;  // earliest deadline, null when empty
  unsigned int dl_queued_count;
  u64 dl_limit;      // admissible utilisation, 20-bit fixed point; ~0 = unlimited
  u64 dl_allocated;  // sum of the admitted tasks' utilisations
};

// The parameters of the scheduler clock's copy that its sequence count
// selected when the queue clock last read it (the scheduler core keeps them
// for its reads).
struct rq_clock_params {
  // The sequence count these belong to, always even; odd when there are
  // none. An odd count is only seen inside an update, which runs with
  // interrupts off as every reader does, so it never matches. Every update
  // sets it odd before it starts (sched_clock_copies_changing): while it
  // is even, it is the current count.
  u32 seq = 1;
  u32 epoch_cyc = 0;
  u64 epoch_ns = 0;
  u32 mult = 0;
  u32 shift = 0;       // below 32
  u32 high_shift = 0;  // 31 - shift
};

// clock_skip_flags bits.
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02

struct run_queue {
  unsigned int queued_tasks;  // in any class, the running one included
  u64 switch_count;
  fair_queue fair;
  rt_queue rt;
  dl_queue dl;
  long uninterruptible_count;
  task_struct *running_task;
  task_struct *idle_task;
  task_struct *stop_task;  // never created: stays empty
  mm_struct *lazy_mm_to_drop;
  unsigned int clock_skip_flags;
  u64 queue_clock;
  u64 task_clock;
  rq_clock_params kept_clock;  // beside the rest: the fast paths reach it from the run queue
  int iowait_count;  // atomic
  unsigned long load_fold_due;
  long load_fold_active;
};

extern run_queue runqueue;

// Ticks between two folds of the active count into the load averages.
#define LOAD_FREQ 501

// ---------------------------------------------------------------------------
// The class table: 17 words, the next lower class first.
struct sched_class {
  const sched_class *next;
  void (*enqueue)(run_queue *rq, task_struct *p, int flags);
  void (*dequeue)(run_queue *rq, task_struct *p, int flags);
  void (*yield)(run_queue *rq);
  bool (*yield_to)(run_queue *rq, task_struct *p, bool preempt);
  void (*check_preempt)(run_queue *rq, task_struct *p, int wake_flags);
  // The task to run, null when the class has none, or RETRY_TASK.
  task_struct *(*pick_next)(run_queue *rq, task_struct *prev);
  void (*put_prev)(run_queue *rq, task_struct *p);
  void (*set_curr)(run_queue *rq);
  void (*tick)(run_queue *rq, task_struct *p, int queued);
  void (*fork)(task_struct *p);
  void (*dead)(task_struct *p);
  void (*switched_from)(run_queue *rq, task_struct *p);
  void (*switched_to)(run_queue *rq, task_struct *p);
  void (*prio_changed)(run_queue *rq, task_struct *p, int oldprio);
  unsigned int (*rr_interval)(run_queue *rq, task_struct *p);
  void (*update_curr)(run_queue *rq);
};
static_assert(sizeof(sched_class) == 17 * sizeof(void *));

#define RETRY_TASK ((task_struct *)-1)

// The classes from the highest to the lowest.
extern const sched_class stop_sched_class;
extern const sched_class dl_sched_class;
extern const sched_class rt_sched_class;
extern const sched_class fair_sched_class;
extern const sched_class idle_sched_class;
#define sched_class_highest (&stop_sched_class)
#define for_each_class(class) for (class = sched_class_highest; class; class = class->next)

// ---------------------------------------------------------------------------
// Core services the classes call.

void update_rq_clock(run_queue *rq);
// Sets p->fast_class from its class, policy and weight; called after every
// change of any of them.
void sched_refresh_fast_class(task_struct *p);
void sched_activate_task(run_queue *rq, task_struct *p, int flags);
void sched_deactivate_task(run_queue *rq, task_struct *p, int flags);
static inline bool task_current(const run_queue *rq, const task_struct *p) { return rq->running_task == p; }
// `queued` is only ever 0 or 1: a test against zero is one instruction less.
static inline bool task_queued(const task_struct *p) { return p->queued != 0; }

// The weight table indexed by nice + 20, and its inverses.
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 0x55555555u

// Fair-class tunables, in ns; re-derived at sched_late_init.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sched_nr_latency;
extern unsigned int sysctl_sched_child_runs_first;
void fair_queue_init(fair_queue *fq);
void fair_update_tunables();
// Charges the running fair entity up to the task clock.
void fair_charge_current(run_queue *rq);

// Real-time bandwidth and the round-robin slice.
struct rt_bandwidth {
  u64 rt_period_len;  // ns
  u64 rt_budget;      // ns; ~0 = unlimited
  hrtimer rt_period_timer;
  int timer_active;
};
#define RUNTIME_INF (~0ull)
extern rt_bandwidth def_rt_bandwidth;
extern int sysctl_sched_rt_period;   // us
extern int sysctl_sched_rt_runtime;  // us; negative = unlimited
extern int sched_rr_timeslice;       // ticks
#define RR_TIMESLICE 10
void rt_bandwidth_init(rt_bandwidth *b, u64 period, u64 runtime);
void rt_queue_init(rt_queue *q);
bool rt_budget_accounting_on(rt_queue *q);
// The bandwidth timer's callback, run once per period while real-time
// tasks run or have recently run.
hrtimer_restart rt_period_timer_fn(hrtimer *timer);

// Deadline bandwidth: the default record follows the real-time sysctls.
struct dl_bandwidth {
  u64 res_period;   // ns
  u64 res_runtime;  // ns; ~0 = unlimited
};
extern dl_bandwidth def_dl_bandwidth;
void dl_bandwidth_init(dl_bandwidth *b, u64 period, u64 runtime);
void dl_queue_init(dl_queue *q);
// Prepares the replenishment timer of a new task's deadline entity.
void dl_timer_init(dl_entity *de);
hrtimer_restart dl_replenish_timer_fn(hrtimer *timer);
// Forgets a task's reservation: it is a new entity without bandwidth.
void sched_dl_clear_params(task_struct *p);

// Charges `delta` ns of run time to the thread group's process CPU timer
// when it runs (rarely: only a process CPU-time limit or timer starts it).
void __account_group_exec_runtime(task_struct *p, u64 delta);
static inline void account_group_exec_runtime(task_struct *p, u64 delta) {
  if (unlikely(p->signal && READ_ONCE(p->signal->cputimer.running))) __account_group_exec_runtime(p, delta);
}

// The scheduler clock, 0 until sched_clock_start().
extern int sched_clock_started;
unsigned long long sched_clock();
static inline u64 sched_clock_gated(int) { return READ_ONCE(sched_clock_started) ? sched_clock() : 0; }
void sched_clock_start();
u64 cpu_clock(int cpu);

// Set once the scheduler is initialised.
extern bool scheduler_running;

// The "scheduling while atomic" report of a task that called the scheduler
// with preemption disabled.
void sched_report_atomic_schedule(task_struct *prev);

// The load averages.
void loadavg_init(unsigned long now);
void loadavg_tick();
void loadavg_calc_global();
void loadavg_get(unsigned long *loads, unsigned long offset, int shift);
extern unsigned long avenrun[3];
extern long load_active_tasks;
extern unsigned long loadavg_calc_due;

// Passes through the idle loop since boot.
extern unsigned long idle_loop_entries;
// CP0 Count at the first entry of the idle loop.
extern u32 idle_first_entry_count;

// CPU-time accounting.
extern u64 cpu_tick_stats[10];
enum cpu_tick_stat {
  CPUTIME_USER,
  CPUTIME_NICE,
  CPUTIME_SYSTEM,
  CPUTIME_SOFTIRQ,
  CPUTIME_IRQ,
  CPUTIME_IDLE,
  CPUTIME_IOWAIT,
  CPUTIME_STEAL,
  CPUTIME_GUEST,
  CPUTIME_GUEST_NICE,
};
void cputime_account_tick(task_struct *p, int user_tick);
void cputime_user_charge(task_struct *p, u64 cputime, u64 scaled);
void cputime_idle_charge(u64 cputime);
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_scaled(task_struct *p, u64 *ut, u64 *st);
struct task_cputime {
  u64 utime;
  u64 stime;
  u64 sum_exec_runtime;
};
void thread_group_cputime_sum(task_struct *p, task_cputime *times);
void cputime_split_scale(u64 utime, u64 stime, u64 rtime, task_cputime_snapshot *prev, u64 *ut, u64 *st);

// Kernel-internal priority changes (no permission checks).
struct sched_param {
  int sched_priority;
};
[[nodiscard]] int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);
// The same with the caller's permission checks.
[[nodiscard]] int sched_setscheduler(task_struct *p, int policy, const sched_param *param);
// The user-space attribute record, in kernel byte order.
struct sched_attributes {
  u32 size;
  u32 sched_policy;
  u64 sched_flags;
  s32 sched_nice;
  u32 sched_priority;
  u64 sched_runtime;
  u64 sched_deadline;
  u64 sched_period;
};
static_assert(sizeof(sched_attributes) == 48);
[[nodiscard]] int sched_setattr(task_struct *p, const sched_attributes *attr);
bool sched_can_nice(task_struct *p, int nice);
[[nodiscard]] int sched_affinity_set(int pid, const cpumask_t *mask);
[[nodiscard]] int sched_affinity_get(int pid, cpumask_t *mask);
// pid 0 is the caller; others are looked up in its pid namespace (under
// RCU, no reference taken).
task_struct *sched_find_process_by_pid(int pid);
// Whether the caller's effective user owns the task (its effective or real
// user).
bool sched_check_same_owner(task_struct *p);
// The setparam/setscheduler calls for a pid and a user parameter record.
long sched_do_setscheduler(int pid, int policy, u32 param);
// Every user thread back to the normal policy, negative nice values to 0.
void sched_normalize_rt_tasks();
struct sysctl_table;
int sched_rt_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sched_rr_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
// Shared with the priority code of the core.
int normal_prio_of(const task_struct *p);
const sched_class *class_for_prio(int prio);
void class_change_notify(run_queue *rq, task_struct *p, const sched_class *prev_class, int oldprio);
u64 sched_bw_ratio(u64 period, u64 runtime);
void set_user_nice(task_struct *p, long nice);

// Guards the run queue for a scope: interrupts off.
struct [[nodiscard]] rq_lock_guard {
  unsigned long flags;
  rq_lock_guard() { local_irq_save(flags); }
  ~rq_lock_guard() { local_irq_restore(flags); }
  rq_lock_guard(const rq_lock_guard &) = delete;
  rq_lock_guard &operator=(const rq_lock_guard &) = delete;
};
