// Work items and workqueues: function calls that some code wants run later
// in process context, by the worker threads ("kworker/%s") of the worker
// pools. The caller embeds a work_item in its own object, initialises it in
// place and queues it; a queued item is never queued twice (queueing a
// pending item does nothing and reports false). A delayed_work_item adds a
// timer that queues the item after a number of ticks.
//
// Workqueues add ordering and throttling on top of the shared pools: each
// has a limit of its items active at once, further items wait on its own
// list; an ordered workqueue runs its items one at a time in queueing order.
//
//   static void flush_fn(work_item *w);
//   static DECLARE_WORK(flush_item, flush_fn);
//   schedule_work(&flush_item);
//
// Lifetime: an item must stay allocated while it is pending or running;
// cancel_work_sync() leaves it idle. Queueing may be done from any context;
// flushing and cancelling (but cancel_delayed_work) sleep.
#pragma once
#include <veska/compiler.h>
#include <veska/kernel.h>
#include <veska/list.h>
#include <veska/timer.h>
#include <veska/types.h>

struct work_item;
struct workqueue;
typedef void (*work_func_t)(work_item *work);

// The state word of an item. While it is queued (WORK_STATE_PWQ set) bits
// 8-31 hold its pool_workqueue (256-byte aligned) and bits 4-7 its flush
// colour; otherwise bits 5-31 hold the number of the pool that last ran it
// and bit 4 marks a cancel in progress.
enum : unsigned long {
  WORK_STATE_PENDING = 1ul << 0,
  WORK_STATE_DELAYED = 1ul << 1,
  WORK_STATE_PWQ = 1ul << 2,
  WORK_STATE_LINKED = 1ul << 3,
  WORK_STATE_COLOUR_SHIFT = 4,
  WORK_STATE_FLAG_BITS = 8,
  WORK_STATE_OFFQ_CANCELLING = 1ul << 4,
  WORK_STATE_OFFQ_POOL_SHIFT = 5,
  WORK_STATE_OFFQ_POOL_NONE = 0x7ffffff,
  // Never queued, or cancelled.
  WORK_STATE_INIT = WORK_STATE_OFFQ_POOL_NONE << WORK_STATE_OFFQ_POOL_SHIFT,
};
static_assert(WORK_STATE_INIT == 0xffffffe0);

// Flush colours 0-14; 15 marks an item that no flush waits for.
#define WORK_NR_COLOURS 15
#define WORK_NO_COLOUR 15

// The CPU arguments of the queueing calls: the one CPU, or no preference.
#define WORK_CPU_THIS 0
#define WORK_ANY_CPU 1

struct work_item {
  unsigned long state;
  // On a pool's work list, a pool link's held list or a worker's list of
  // next items while queued; pointing at itself otherwise.
  list_head list_link;
  work_func_t fn;
};

struct delayed_work_item {
  work_item item;
  wheel_timer timer;  // runs delayed_work_timer_fn with the item as data
  workqueue *target_wq;
  int target_cpu;
};

// For execute_in_process_context.
struct execute_work {
  work_item item;
};

void delayed_work_timer_fn(unsigned long data);

#define __WORK_INITIALIZER(n, f) {WORK_STATE_INIT, LIST_HEAD_INIT((n).list_link), (f)}
#define __DELAYED_WORK_INITIALIZER(n, f, tflags)                                                    \
  {__WORK_INITIALIZER((n).item, (f)),                                                               \
   {{nullptr, nullptr}, 0, delayed_work_timer_fn, (unsigned long)&(n), (tflags) | TIMER_IRQSAFE, -1}, \
   nullptr, 0}
#define DECLARE_WORK(n, f) work_item n = __WORK_INITIALIZER(n, f)
#define DECLARE_DELAYED_WORK(n, f) delayed_work_item n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f) delayed_work_item n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_DEFERRABLE)

static inline void INIT_WORK(work_item *w, work_func_t fn) {
  w->state = WORK_STATE_INIT;
  INIT_LIST_HEAD(&w->list_link);
  w->fn = fn;
}
void __init_delayed_work(delayed_work_item *dw, work_func_t fn, u32 timer_flags);
static inline void INIT_DELAYED_WORK(delayed_work_item *dw, work_func_t fn) { __init_delayed_work(dw, fn, TIMER_IRQSAFE); }
static inline void INIT_DEFERRABLE_WORK(delayed_work_item *dw, work_func_t fn) {
  __init_delayed_work(dw, fn, TIMER_IRQSAFE | TIMER_DEFERRABLE);
}

static inline delayed_work_item *to_delayed_work(work_item *w) { return container_of(w, delayed_work_item, item); }
static inline bool work_pending(const work_item *w) { return __atomic_load_n(&w->state, __ATOMIC_RELAXED) & WORK_STATE_PENDING; }
static inline bool delayed_work_pending(const delayed_work_item *dw) { return work_pending(&dw->item); }

// Workqueue flags. Callers pass any but WQF_DRAINING.
enum : unsigned int {
  WQF_UNBOUND = 0x2,
  WQF_FREEZABLE = 0x4,
  WQF_MEM_RECLAIM = 0x8,  // gets a rescuer thread
  WQF_HIGHPRI = 0x10,
  WQF_CPU_INTENSIVE = 0x20,
  WQF_SYSFS = 0x40,
  WQF_POWER_EFFICIENT = 0x80,  // unbound with "workqueue.power_efficient"
  WQF_DRAINING = 0x10000,
  WQF_ORDERED = 0x20000,
};

#define WQ_MAX_ACTIVE 512
#define WQ_DFL_ACTIVE 256

// The system workqueues, created at start-up.
extern workqueue *system_wq;                            // "events"
extern workqueue *system_highpri_wq;                    // "events_highpri"
extern workqueue *system_long_wq;                       // "events_long"
extern workqueue *system_unbound_wq;                    // "events_unbound"
extern workqueue *system_freezable_wq;                  // "events_freezable"
extern workqueue *system_power_efficient_wq;            // "events_power_efficient"
extern workqueue *system_freezable_power_efficient_wq;  // "events_freezable_power_efficient"

// Creation: a printf-style name (at most 23 characters), the flags and the
// active limit (0 means 256; clamped to 1..512). None on failure.
__printf(1, 6) workqueue *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, void *key,
                                                const char *lock_name, ...);
#define alloc_workqueue(fmt, flags, max_active, ...) \
  __alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...) \
  alloc_workqueue(fmt, WQF_UNBOUND | WQF_ORDERED | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", WQF_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", WQF_MEM_RECLAIM, name)
void destroy_workqueue(workqueue *wq);
void workqueue_set_max_active(workqueue *wq, int max_active);

bool queue_work_on(int cpu, workqueue *wq, work_item *work);
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay);
static inline bool queue_work(workqueue *wq, work_item *work) { return queue_work_on(WORK_ANY_CPU, wq, work); }
static inline bool queue_delayed_work(workqueue *wq, delayed_work_item *dw, unsigned long delay) {
  return queue_delayed_work_on(WORK_ANY_CPU, wq, dw, delay);
}
static inline bool mod_delayed_work(workqueue *wq, delayed_work_item *dw, unsigned long delay) {
  return mod_delayed_work_on(WORK_ANY_CPU, wq, dw, delay);
}
static inline bool schedule_work(work_item *work) { return queue_work(system_wq, work); }
static inline bool schedule_work_on(int cpu, work_item *work) { return queue_work_on(cpu, system_wq, work); }
static inline bool schedule_delayed_work(delayed_work_item *dw, unsigned long delay) {
  return queue_delayed_work(system_wq, dw, delay);
}

bool cancel_work_sync(work_item *work);
bool cancel_delayed_work(delayed_work_item *dwork);
bool cancel_delayed_work_sync(delayed_work_item *dwork);
bool flush_work(work_item *work);
bool flush_delayed_work(delayed_work_item *dwork);
void flush_workqueue(workqueue *wq);
void drain_workqueue(workqueue *wq);
static inline void flush_scheduled_work() { flush_workqueue(system_wq); }

// Calls fn at once outside interrupt context (0); inside, queues it on
// system_wq (1).
int execute_in_process_context(work_func_t fn, execute_work *holder);

bool workqueue_congested(int cpu, workqueue *wq);
// Bit 0 pending, bit 1 running. Advisory only.
#define WORK_BUSY_PENDING 1u
#define WORK_BUSY_RUNNING 2u
unsigned int work_busy(work_item *work);

// Worker threads and the scheduler.
void workqueue_worker_waking(struct task_struct *task, int cpu);
struct task_struct *workqueue_worker_sleeping(struct task_struct *task, int cpu);
bool workqueue_current_is_rescuer();
// A short text the running item gives its worker, shown in task dumps.
__printf(1, 2) void worker_set_description(const char *fmt, ...);
void worker_print_info(const char *log_lvl, struct task_struct *task);
void workqueue_show_state();

// Start-up, before the initcall levels: the pools, their first workers and
// the system workqueues.
int workqueues_init();
