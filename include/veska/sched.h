// Tasks and the scheduler: the task record, the running task (`current`),
// task states, sleeping and waking.
//
// The kernel is not preemptible. A task gives up the processor only by
// calling schedule() (directly or through a sleeping primitive), at the
// explicit reschedule points (_cond_resched), or on the way back to user
// mode with its need-reschedule flag set. Interrupt handlers only set that
// flag. All run-queue state is guarded by masking interrupts.
//
// The sleeping pattern every blocking primitive follows:
//   set_current_state(TASK_UNINTERRUPTIBLE);
//   if (!condition) schedule();
//   __set_current_state(TASK_RUNNING);
// A wake-up between the state change and schedule() finds the task still
// queued and only sets it running again, so it is never lost.
#pragma once
#include <veska/compiler.h>
#include <veska/list.h>
#include <veska/rbtree.h>
#include <veska/rcupdate.h>
#include <veska/types.h>
#include <veska/cpumask.h>
#include <veska/hrtimer.h>
#include <veska/sched/signal.h>
#include <mips/thread_info.h>

struct mm_struct;
struct cred;
struct siginfo;
struct pid;
struct nsproxy;
struct fs_struct;
struct files_table;
struct completion;
struct vm_area_struct;
struct blk_plug;
struct bio_list;
struct io_context;
struct backing_dev;
struct pipe_info;
struct page;
struct rt_mutex_waiter;
struct rt_mutex;
struct semundo_list;
struct sched_class;
struct run_queue;

// ---------------------------------------------------------------------------
// Task states (`run_state`). 0 is running; the rest are bits.
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)
#define TASK_DEAD 0x0040
#define TASK_WAKEKILL 0x0080
#define TASK_WAKING 0x0100
#define TASK_PARKED 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_STATE_MAX 0x0800

#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
// What a normal wake-up matches.
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// One letter per state bit for task dumps, bit 0 first; "R" is running.
#define TASK_STATE_LETTERS "RSDTtXZxKWPN"

// Task flags (`task_flags`).
#define PF_EXITING 0x00000004
#define PF_EXITPIDONE 0x00000008
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_MCE_PROCESS 0x00000080
#define PF_SUPERPRIV 0x00000100
#define PF_SIGNALED 0x00000400
#define PF_MEMALLOC 0x00000800
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_DUMPCORE 0x00000200
#define PF_USED_MATH 0x00002000
#define PF_USED_ASYNC 0x00004000
#define PF_NOFREEZE 0x00008000
#define PF_FROZEN 0x00010000
#define PF_KSWAPD 0x00040000        // the background reclaim thread
#define PF_MEMALLOC_NOIO 0x00080000  // allocations must not start I/O
#define PF_LESS_THROTTLE 0x00100000  // writes for others; throttled less
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000
#define PF_SWAPWRITE 0x00800000  // may write pages to swap
#define PF_NO_SETAFFINITY 0x04000000
#define PF_MCE_EARLY 0x08000000

// Scheduling policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

// Priority scale: -1 deadline, 0-99 real-time (0 most urgent), 100-139
// normal (120 + nice).
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define DEFAULT_PRIO (MAX_RT_PRIO + 20)
#define MAX_DL_PRIO 0
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio)-DEFAULT_PRIO)
#define NICE_0_LOAD 1024

// Wake flags.
#define WF_SYNC 0x01  // the waker is about to sleep
#define WF_FORK 0x02  // the child of a fork

// Enqueue and dequeue flags of the class operations.
#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_HEAD 0x02
#define ENQUEUE_REPLENISH 0x08
#define ENQUEUE_RESTORE 0x10
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02

// Clone flags of the process copy.
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_DETACHED 0x00400000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_IO 0x80000000

#define TASK_COMM_LEN 16

// The end-of-stack marker written just above the thread record.
#define STACK_END_MAGIC 0x57ac6e9d

// Pid link types.
enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

// ---------------------------------------------------------------------------
// Scheduling entities.

struct load_weight {
  unsigned long weight;
  u32 inv_weight;
};

// A task as the fair class sees it.
struct fair_entity {
  load_weight weight;
  rb_node run_node;
  list_head group_node;
  unsigned int queued;  // in the fair queue: in the tree, or running
  u64 run_start;        // task clock when it last started running
  u64 total_runtime;
  u64 virtual_runtime;
  u64 runtime_at_pick;  // total_runtime when last picked
  u64 migration_count;  // one processor: stays 0
};

// A task as the real-time class sees it.
struct rt_entity {
  list_head level_link;  // empty when not queued
  unsigned long rt_ticks_run;
  unsigned long rt_tick_stamp;
  unsigned int rr_ticks_left;
  rt_entity *dequeue_link;
};

// A task as the deadline class sees it: a reservation of `res_runtime` ns
// every `res_period` ns, to be used before `res_deadline` ns into each
// period, and the current instance of it.
struct dl_entity {
  rb_node tree_node;  // pointing at itself when not queued
  u64 res_runtime;
  u64 res_deadline;
  u64 res_period;
  u64 dl_utilisation;  // res_runtime / res_period, 20-bit fixed point
  s64 budget_left;     // ns left in the current instance
  u64 abs_deadline;    // of the current instance, on the queue clock
  unsigned int dl_flags;
  int budget_exhausted;  // waiting for the replenishment timer
  int not_started;       // parameters set, no instance started yet
  int pi_boosted;        // running with a lock waiter's parameters
  int budget_yielded;    // gave up the rest of its budget
  hrtimer replenish_timer;
};

// One of a task's three pid links.
struct pid_link {
  hlist_node node;
  struct pid *pid;
};

// The system-call restart record.
struct restart_block {
  long (*fn)(restart_block *);
  union {
    struct {
      u32 uaddr;
      u32 val;
      u32 flags;
      u32 bitset;
      u64 time;
      u32 uaddr2;
    } futex;
    struct {
      u32 arg0, arg1, arg2, arg3;
    } generic;
    struct {
      int clockid;
      u32 rmtp;     // user address of the time left, 0 for none
      u64 expires;  // absolute, on clockid
    } nanosleep;
    struct {
      u32 ufds;
      u32 nfds;
      int has_timeout;
      s32 tv_sec;  // absolute monotonic deadline
      s32 tv_nsec;
    } poll;
  };
};

// ---------------------------------------------------------------------------
// The task record, one per thread. Lifetime: created by the process copy
// with usage_count 2 (itself and its parent's reaping); reaping and the
// RCU-deferred release each drop one; the last runs __put_task_struct.
//
// Locking: scheduling fields are guarded by interrupts off (the run-queue
// lock); task lists, parents and exit state likewise (the task-list lock);
// the credentials are replaced only by the task itself and read under RCU.
struct task_struct {
  // Run state.
  volatile long run_state;
  void *stack;  // the 8 KiB block holding the thread record and kernel stack
  int usage_count;  // atomic
  unsigned int task_flags;
  unsigned int ptrace;

  // Scheduling.
  int queued;  // 1 from wake-up (or fork) until it goes to sleep
  int eff_prio, nice_prio, base_prio;
  unsigned int user_rt_prio;
  const sched_class *sched_class;
  // The fair class while the common wake-up and switch paths serve the task
  // (the fair class, the normal policy, the nice-0 weight), else null: every
  // change of the three sets it anew (sched_refresh_fast_class).
  const struct sched_class *fast_class;
  fair_entity fair_entity;
  rt_entity rt_entity;
  dl_entity dl_entity;
  unsigned int sched_policy;
  int allowed_cpu_count;
  cpumask_t allowed_cpus;
  unsigned int reset_on_fork : 1;
  unsigned int in_io_wait : 1;
  unsigned long voluntary_switches;
  unsigned long involuntary_switches;
  rt_mutex_waiter *pi_waiting_on;
  task_struct *wake_link;  // null when on no wake queue; 1 ends a queue

  // Task lists.
  list_head tasks;  // all tasks, head in init_task

  // Memory.
  mm_struct *mm;         // none for kernel threads
  mm_struct *active_mm;  // borrowed while a kernel thread runs
  u32 vmacache_seqnum;
  vm_area_struct *vmacache[4];

  // Exit.
  int exit_state;
  int exit_code;
  int exit_signal;  // sent to the parent at death; -1 for a non-leader thread
  int pdeath_signal;
  unsigned long jobctl;
  unsigned int personality;

  // Bit flags: bit 31 resets the scheduling policy at fork (kept in
  // reset_on_fork above, which the scheduler reads).
  unsigned int atomic_flags;

  restart_block restart_block;

  // Identity.
  int pid;   // pid number in the initial namespace
  int tgid;  // the thread-group leader's pid number
  unsigned long stack_canary;

  // Family.
  task_struct *real_parent;
  task_struct *parent;  // the tracer while traced, else real_parent
  list_head children;
  list_head sibling;
  task_struct *group_leader;
  list_head ptraced;
  list_head ptrace_entry;

  pid_link pids[PIDTYPE_MAX];

  // Thread group.
  list_head thread_group;
  list_head thread_node;

  // Fork and threads.
  completion *vfork_done;
  u32 set_child_tid;    // user address
  u32 clear_child_tid;  // user address

  // Accounting (ticks unless stated).
  u64 user_ticks, system_ticks, user_ticks_scaled, system_ticks_scaled, guest_ticks;
  task_cputime_snapshot reported_split;  // the last split reported
  u64 start_time;           // monotonic ns
  u64 real_start_time;      // boot-based ns
  unsigned long min_flt, maj_flt;
  u64 cputime_expires_prof, cputime_expires_virt, cputime_expires_sched;
  list_head cpu_timers[3];

  // Credentials.
  const cred *real_cred;  // objective
  const cred *cred;       // subjective

  char comm[TASK_COMM_LEN];

  // IPC.
  semundo_list *sysvsem_undo;
  list_head sysvshm_list;

  // Files.
  fs_struct *fs;
  files_table *files;
  nsproxy *nsproxy;
  signal_group *signal;
  sighand *sighand;

  // Signals.
  sigset_t blocked, real_blocked, saved_sigmask;
  sigpending pending;
  u32 sas_ss_sp;
  u32 sas_ss_size;

  deferred_callback *task_works;

  // The device a buffered file write is filling, for as long as it runs:
  // reclaim does not brake a writer on behalf of others whose own device
  // is not congested.
  backing_dev *backing_dev_info;

  u32 parent_exec_id;
  u32 self_exec_id;

  // The task's own alloc lock (interrupts off on this processor).
  [[no_unique_address]] spinlock_t alloc_lock;
  [[no_unique_address]] spinlock_t pi_lock;

  // Priority inheritance: the top waiter of every lock the task owns,
  // ordered like a lock's waiters, with the leftmost cached.
  rb_root boosting_waiters;
  rb_node *boosting_leftmost;

  // Block layer.
  blk_plug *plug;
  io_context *io_context;
  // Bios a make-request function submitted, handled after it returns.
  bio_list *bio_list;

  unsigned long ptrace_message;
  siginfo *last_siginfo;      // while stopped for the tracer
  const struct cred *ptracer_cred;  // the tracer's, held while traced

  // Futexes.
  u32 robust_list;  // user address
  list_head pi_state_list;
  void *pi_state_cache;

  deferred_callback rcu;

  // Pipes and page fragments.
  pipe_info *splice_pipe;  // private pipe of in-kernel file-to-file copies
  page *task_frag_page;
  u32 task_frag_offset;
  u32 task_frag_size;

  // Write-back.
  int nr_dirtied;
  int nr_dirtied_pause;
  unsigned long dirty_paused_when;

  u64 timer_slack_ns;
  u64 default_timer_slack_ns;

  int pagefault_disabled;
  // The innermost path walk of this task (walks nest through file-system
  // operations), or null.
  struct walk_context *walk_ctx;

  // Scheduler statistics the queue clock and load average read.
  u64 last_arrival;

  mips_thread_state thread;
};

// The initial task: pid 0, the boot task that becomes the idle task.
extern task_struct init_task;

static __always_inline task_struct *get_current() { return current_thread_info()->task; }
#define current get_current()

static inline thread_info *task_thread_info(const task_struct *t) { return (thread_info *)t->stack; }

// A section in which the task's allocations may reclaim but never start
// I/O or enter a file system: for code that serves I/O itself, whose
// reclaim would otherwise queue pages behind the very requests it is
// serving and wait for them. Sections nest; each restores what it found.
class noio_section {
 public:
  noio_section() : had_(current->task_flags & PF_MEMALLOC_NOIO) { current->task_flags |= PF_MEMALLOC_NOIO; }
  ~noio_section() { current->task_flags = (current->task_flags & ~PF_MEMALLOC_NOIO) | had_; }
  noio_section(const noio_section &) = delete;
  noio_section &operator=(const noio_section &) = delete;

 private:
  unsigned int had_;
};

// ---------------------------------------------------------------------------
// Sleeping and rescheduling.

void schedule();
// Plain schedule(): for callers that would run with preemption disabled on
// a preemptible kernel (the idle loop, the start-up thread, lock slow paths).
void schedule_with_preempt_disabled();
// A reschedule point: switches when a reschedule is pending and the
// preemption count is zero; returns 1 when it switched.
int _cond_resched();
#define cond_resched() _cond_resched()
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_softirq();
#define cond_resched_lock(lock) __cond_resched_lock(lock)
#define cond_resched_softirq() __cond_resched_softirq()
long io_schedule_timeout(long timeout);
void io_schedule();
void yield();
int yield_to(task_struct *p, bool preempt);

// Timed sleeps (the timer-wheel based forms live with the timers).
long schedule_timeout(long timeout);

#define __set_current_state(state) WRITE_ONCE(current->run_state, (state))
// Stores the state with a full barrier, so the check of the sleep condition
// that follows cannot be moved before it.
#define set_current_state(state)                                    \
  do {                                                              \
    WRITE_ONCE(current->run_state, (state));                        \
    __asm__ __volatile__("sync" ::: "memory");                      \
  } while (0)
#define set_task_state(tsk, state)                                  \
  do {                                                              \
    WRITE_ONCE((tsk)->run_state, (state));                          \
    __asm__ __volatile__("sync" ::: "memory");                      \
  } while (0)

// ---------------------------------------------------------------------------
// Waking.

// The one wake-up routine: wakes `p` if its state has a bit of
// `state_mask`; returns 1 when it did. Callable from interrupt context.
int task_try_wake(task_struct *p, unsigned int state_mask, int wake_flags);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);

// Tasks to wake once a lock has been dropped.
struct wake_queue {
  task_struct *first;
  task_struct **lastp;
};
#define WAKE_Q_TAIL ((task_struct *)1)
#define WAKE_Q(name) wake_queue name = {WAKE_Q_TAIL, &name.first}
void wake_queue_add(wake_queue *q, task_struct *p);
void wake_queue_run(wake_queue *q);

void sched_resched_current();
void sched_resched_cpu(int cpu);
void sched_check_preempt_curr(task_struct *p, int wake_flags);

static inline bool need_resched() { return test_thread_flag(TIF_NEED_RESCHED); }
static inline bool test_tsk_need_resched(const task_struct *p) {
  return thread_flag_test(task_thread_info(p), TIF_NEED_RESCHED);
}
static inline void set_tsk_need_resched(task_struct *p) { thread_flag_set(task_thread_info(p), TIF_NEED_RESCHED); }
static inline void clear_tsk_need_resched(task_struct *p) { thread_flag_clear(task_thread_info(p), TIF_NEED_RESCHED); }
static inline bool signal_pending(const task_struct *p) {
  return thread_flag_test(task_thread_info(p), TIF_SIGPENDING);
}
static inline bool fatal_signal_pending(const task_struct *p) {
  return signal_pending(p) && sigismember(&p->pending.signal, SIGKILL);
}
// Whether a sleep in `state` would be interrupted by a pending signal.
static inline bool signal_pending_state(long state, const task_struct *p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return false;
  if (!signal_pending(p)) return false;
  return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

// ---------------------------------------------------------------------------
// Queries and statistics.

bool single_task_running();
unsigned long sched_nr_running();
u64 sched_nr_switches();
unsigned long sched_nr_iowait();
u64 task_sched_runtime_ns(task_struct *p);
static inline int task_priority_value(const task_struct *p) { return p->eff_prio - MAX_RT_PRIO; }
static inline int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->nice_prio); }
static inline bool is_idle_task(const task_struct *p) { return p->pid == 0; }
static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
static inline bool rt_task(const task_struct *p) { return rt_prio(p->eff_prio); }

// Sets the load weight of `p` from its policy and nice value.
void sched_set_load_weight(task_struct *p);

// ---------------------------------------------------------------------------
// Life-cycle hooks of the process copy, the context switch and start-up.

[[nodiscard]] int sched_fork_setup(unsigned long clone_flags, task_struct *p);
void sched_wake_up_new_task(task_struct *p);
extern "C" void sched_finish_fork_switch(task_struct *prev);
void sched_init_idle(task_struct *idle);
void idle_task_boot_init(task_struct *idle);
void sched_core_init();
// Re-derives the class tunables before the initcalls.
void sched_late_init();
// The per-tick entry of the timer tick.
void sched_tick();
// The idle loop the boot task runs for ever once start-up is done.
__noreturn void cpu_idle_loop();

void sched_show_tasks(unsigned long state_filter);
void sched_dump_task(task_struct *p);

// ---------------------------------------------------------------------------
// Task references.

void __put_task_struct(task_struct *t);
static inline void get_task_struct(task_struct *t) { __atomic_fetch_add(&t->usage_count, 1, __ATOMIC_RELAXED); }
static inline void put_task_struct(task_struct *t) {
  if (__atomic_sub_fetch(&t->usage_count, 1, __ATOMIC_ACQ_REL) == 0) __put_task_struct(t);
}

// Holds a task reference for a scope.
struct [[nodiscard]] task_ref_guard {
  task_struct *task;
  explicit task_ref_guard(task_struct *t) : task(t) { get_task_struct(task); }
  ~task_ref_guard() { put_task_struct(task); }
  task_ref_guard(const task_ref_guard &) = delete;
  task_ref_guard &operator=(const task_ref_guard &) = delete;
};

// ---------------------------------------------------------------------------
// Task lists. Walked with interrupts off or under RCU.

#define next_task(p) list_entry((p)->tasks.next, task_struct, tasks)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)
#define next_thread(p) list_entry((p)->thread_group.next, task_struct, thread_group)
#define for_each_thread_of(leader, t) \
  for (t = (leader); t; t = (next_thread(t) == (leader) ? nullptr : next_thread(t)))

static inline bool thread_group_leader(const task_struct *p) { return p->exit_signal >= 0; }
static inline bool thread_group_empty(const task_struct *p) { return list_empty(&p->thread_group); }
static inline int task_pid_nr(const task_struct *p) { return p->pid; }
static inline int task_tgid_nr(const task_struct *p) { return p->tgid; }

extern int nr_threads;
extern unsigned long total_forks;
extern int max_threads;
int process_count_get();
void process_count_dec();

// Process copy, exit and wait.
long fork_task(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, u32 parent_tidptr,
               u32 child_tidptr, unsigned long tls);
task_struct *task_copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                               u32 child_tidptr, int trace, unsigned long tls);
// Starts fn(arg) in a new kernel thread; returns its pid or an error.
long kernel_thread_start(int (*fn)(void *), void *arg, unsigned long flags);
__noreturn void do_exit(long code);
__noreturn void complete_and_exit(completion *comp, long code);
__noreturn void group_exit_all(int exit_code);
void task_release(task_struct *p);
long kernel_wait4(int upid, u32 stat_addr, int options, u32 ru_addr);
bool current_pgrp_is_orphaned();
void signal_wake_up_parent(task_struct *child, task_struct *parent);
void max_threads_set(unsigned int suggested);
// kernel.threads-max (fork.cpp).
struct sysctl_table;
int threads_max_sysctl(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
void fork_setup();
void process_caches_setup();
int coredump_filter_setup(char *value);
extern unsigned long default_dump_filter;

// Copies at most TASK_COMM_LEN - 1 bytes of `name` into the command name.
void set_task_comm(task_struct *p, const char *name);
char *get_task_comm(char *buf, const task_struct *p);

// A task's stack end marker and whether it still holds.
void task_stack_end_mark(task_struct *p);
static inline u32 *end_of_stack(const task_struct *p) { return (u32 *)((char *)p->stack + sizeof(thread_info)); }
static inline bool task_stack_end_corrupted(const task_struct *p) { return *end_of_stack(p) != STACK_END_MAGIC; }

// Applies the priority priority inheritance gives the task (its class may
// change with it). Interrupts may be on or off.
void sched_rt_mutex_setprio(task_struct *p, int prio);

// ---------------------------------------------------------------------------
// The system calls of the task code, with the names the call table uses.
extern "C" {
long sys_fork();
long sys_clone(unsigned long clone_flags, unsigned long newsp, u32 parent_tidptr, unsigned long tls,
               u32 child_tidptr);
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long sys_wait4(int upid, u32 stat_addr, int options, u32 ru_addr);
long sys_waitpid(int upid, u32 stat_addr, int options);
long sys_waitid(int which, int upid, u32 infop, int options, u32 ru_addr);
long sys_set_tid_address(u32 tidptr);
long sys_unshare(unsigned long unshare_flags);
struct files_table;
// With CLONE_FILES in flags and a shared descriptor table, a private copy
// of the current table in *new_fdp (left alone otherwise); 0 or the copy's
// error.
[[nodiscard]] int files_unshare_prepare(unsigned long unshare_flags, files_table **new_fdp);
// Gives the current task a private descriptor table when its table is
// shared; the displaced table (none when nothing changed) goes to
// *displaced for the caller to drop.
[[nodiscard]] int files_unshare_current(files_table **displaced);
long sys_personality(unsigned int personality);
long sys_sched_yield();
long sys_nice(int increment);
long sys_sched_setscheduler(int pid, int policy, u32 param);
long sys_sched_setparam(int pid, u32 param);
long sys_sched_getscheduler(int pid);
long sys_sched_getparam(int pid, u32 param);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(int pid, u32 interval);
long sys_sched_setaffinity(int pid, unsigned int len, u32 user_mask);
long sys_sched_getaffinity(int pid, unsigned int len, u32 user_mask);
long sys_sched_setattr(int pid, u32 uattr, unsigned int flags);
long sys_sched_getattr(int pid, u32 uattr, unsigned int size, unsigned int flags);
long sys_membarrier(int cmd, int flags);
long sys_getgroups(int gidsetsize, u32 grouplist);
long sys_setgroups(int gidsetsize, u32 grouplist);
}
