// What a driver installs on an interrupt line: an action with its handler,
// and the values handlers return.
#pragma once
#include <veska/cpumask.h>
#include <veska/types.h>

// Handler results; a chain's result is the OR of its handlers'.
enum irq_return_t : int {
  IRQ_RET_NONE = 0,     // not from this device
  IRQ_RET_HANDLED = 1,
  IRQ_WAKE_THREAD = 2,  // wake the action's thread
};

using irq_handler_t = irq_return_t (*)(int irq, void *dev_id);

// Request flags of an action.
inline constexpr u32 IRQ_REQ_TRIGGER_MASK = 0x0f;
inline constexpr u32 IRQ_REQ_SHARED = 0x80;
inline constexpr u32 IRQ_REQ_PROBE_SHARED = 0x100;
inline constexpr u32 IRQ_REQ_TIMER = 0x200;
inline constexpr u32 IRQ_REQ_PERCPU = 0x400;
inline constexpr u32 IRQ_REQ_NOBALANCE = 0x800;
inline constexpr u32 IRQ_REQ_POLL = 0x1000;
inline constexpr u32 IRQ_REQ_ONESHOT = 0x2000;
inline constexpr u32 IRQ_REQ_NO_SUSPEND = 0x4000;
inline constexpr u32 IRQ_REQ_NO_THREAD = 0x10000;
inline constexpr u32 IRQ_REQ_COND_SUSPEND = 0x40000;

// Bits of an action's thread_flags.
inline constexpr u32 IRQ_THREAD_RUN = 0x1;
inline constexpr u32 IRQ_THREAD_WARNED = 0x2;
inline constexpr u32 IRQ_THREAD_AFFINITY = 0x4;
inline constexpr u32 IRQ_THREAD_FORCED = 0x8;

struct task_struct;

struct irq_action {
  irq_handler_t handler;
  void *dev_id;
  void *percpu_dev_id;
  irq_action *next;
  irq_handler_t thread_fn;
  task_struct *thread;
  irq_action *secondary;
  u32 irq;
  u32 flags;
  u32 thread_flags;
  u32 thread_mask;
  const char *name;
  void *dir;
};

// Installs a caller-made action on line `irq`: 0, -EINVAL without a
// descriptor, -ENOSYS on a line without a controller, -EBUSY when the line
// cannot be shared with it.
int setup_irq(unsigned int irq, irq_action *act);
void remove_irq(unsigned int irq, irq_action *act);

// Allocates and installs an action; a thread function gets its own thread
// "irq/%d-%s". 0, -EINVAL, -ENOMEM, -EBUSY, -ENOSYS or a thread error.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, u32 flags,
                         const char *name, void *dev_id);
static inline int request_irq(unsigned int irq, irq_handler_t handler, u32 flags, const char *name, void *dev_id) {
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}
// 1 when the line is nested and the handler runs in a thread, else 0.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, u32 flags, const char *name, void *dev_id);
// Removes the action of `dev_id`, waits for its handlers and stops its
// threads.
void free_irq(unsigned int irq, void *dev_id);
// Managed forms: the interrupt is freed when the device loses its driver.
struct device;
int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              u32 irqflags, const char *devname, void *dev_id);
int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, u32 irqflags,
                                 const char *devname, void *dev_id);
void devm_free_irq(device *dev, unsigned int irq, void *dev_id);
// The primary handler of an action that has only a thread function.
irq_return_t irq_wake_primary_handler(int irq, void *dev_id);
irq_return_t no_action(int irq, void *dev_id);
// "threadirqs": every handler that allows it runs in a thread.
extern bool force_irqthreads;
int threadirqs_option(char *value);
// "noirqdebug", "irqfixup" and "irqpoll" (kernel/irq/spurious.cpp).
int noirqdebug_option(char *value);
int irqfixup_option(char *value);
int irqpoll_option(char *value);

// Softirqs: ten numbered deferred handlers that run with interrupts enabled
// but outside any task, on the way out of the outermost interrupt or when
// bottom halves are enabled again. Lower numbers run first.
enum : unsigned {
  HI_SOFTIRQ = 0,  // high-priority tasklets
  TIMER_SOFTIRQ = 1,
  NET_TX_SOFTIRQ = 2,
  NET_RX_SOFTIRQ = 3,
  BLOCK_SOFTIRQ = 4,
  BLOCK_IOPOLL_SOFTIRQ = 5,
  TASKLET_SOFTIRQ = 6,
  SCHED_SOFTIRQ = 7,
  HRTIMER_SOFTIRQ = 8,
  RCU_SOFTIRQ = 9,
  NR_SOFTIRQS = 10,
};

extern const char *const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
  void (*action)(softirq_action *slot);
};

// The processor's interrupt statistics; the pending mask comes first.
struct irq_cpustat {
  u32 softirq_pending;  // bit n: softirq n is pending
};
extern irq_cpustat irq_stat;
// Runs of each handler, counted before the call.
extern u32 softirq_run_count[NR_SOFTIRQS];

// The softirq thread "ksoftirqd/%u" of each CPU, or none before the pre-SMP
// initcalls create it.
extern task_struct *ksoftirqd[NR_CPUS];

static inline u32 local_softirq_pending() { return __atomic_load_n(&irq_stat.softirq_pending, __ATOMIC_RELAXED); }

// Installs a handler at start-up.
void softirq_set_handler(unsigned int nr, void (*handler)(softirq_action *slot));
// Marks nr pending, waking the softirq thread when raised outside interrupt
// context; safe from any context.
void softirq_raise(unsigned int nr);
// The same with interrupts already off.
void softirq_raise_irqoff(unsigned int nr);
// Sets the pending bit only (interrupts off). With interrupts off on the one
// processor nothing runs between the read and the write, so the update needs
// no atomic sequence; each access is still one whole word for the readers.
static inline void softirq_mark_pending(unsigned int nr) {
  __atomic_store_n(&irq_stat.softirq_pending,
                   __atomic_load_n(&irq_stat.softirq_pending, __ATOMIC_RELAXED) | (1u << nr), __ATOMIC_RELAXED);
}
// Runs pending softirqs now unless in interrupt context.
void softirq_run_pending();

// The hard-interrupt bookkeeping around every interrupt number,
// irq_context_enter and irq_context_exit, is in <veska/hardirq.h>.

// Start-up, before interrupts are first enabled: the tasklet softirqs.
void softirq_vectors_init();

// A tasklet: a deferred function run once from its softirq however often it
// was scheduled before it ran, and never concurrently with itself.
enum : unsigned {
  TASKLET_STATE_SCHED = 0,  // on a list, not yet run
  TASKLET_STATE_RUN = 1,    // running (unused on one processor)
};

struct tasklet {
  tasklet *next;
  unsigned long state;
  int disable_count;  // atomic; while non-zero the tasklet stays queued unrun
  void (*fn)(unsigned long data);
  unsigned long data;
};

void tasklet_init(tasklet *t, void (*fn)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet *t);
void __tasklet_hi_schedule(tasklet *t);
// At the head of the high-priority list; interrupts must already be off.
void __tasklet_hi_schedule_first(tasklet *t);
// Waits until the tasklet is neither queued nor running. Process context.
void tasklet_kill(tasklet *t);

static inline bool tasklet_test_and_set_scheduled(tasklet *t) {
  return __atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_SEQ_CST) & (1ul << TASKLET_STATE_SCHED);
}
static inline void tasklet_schedule(tasklet *t) {
  if (!tasklet_test_and_set_scheduled(t)) __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(tasklet *t) {
  if (!tasklet_test_and_set_scheduled(t)) __tasklet_hi_schedule(t);
}
static inline void tasklet_disable_nosync(tasklet *t) { __atomic_fetch_add(&t->disable_count, 1, __ATOMIC_SEQ_CST); }
// One processor: a tasklet cannot be running while its disabler runs.
static inline void tasklet_disable(tasklet *t) { tasklet_disable_nosync(t); }
static inline void tasklet_enable(tasklet *t) { __atomic_fetch_sub(&t->disable_count, 1, __ATOMIC_SEQ_CST); }

// One line of /proc/interrupts (kernel/irq/proc.cpp).
struct seq_file;
int show_interrupts(seq_file *p, void *v);
