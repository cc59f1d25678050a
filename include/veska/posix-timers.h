// The clock ids of the POSIX clock calls and their operations table.
#pragma once
#include <veska/ktime.h>
#include <veska/types.h>

#include <veska/hrtimer.h>
#include <veska/list.h>
#include <veska/rcupdate.h>

struct timex;
struct restart_block;
struct itimerspec64 {
  timespec64 it_interval;
  timespec64 it_value;
};
struct signal_group;
struct sigqueue;
struct siginfo;
struct pid;
struct posix_timer;
struct task_struct;
struct task_cputime;

#define MAX_CLOCKS 16

#define TIMER_ABSTIME 0x01

// One clock's operations; an empty slot is an operation the clock does not
// offer. A slot without getres is an unknown clock.
struct posix_clock_ops {
  int (*getres)(int clock_id, timespec64 *ts);
  int (*set)(int clock_id, const timespec64 *ts);
  int (*get)(int clock_id, timespec64 *ts);
  int (*adjust)(int clock_id, timex *tx);
  int (*timer_create)(posix_timer *timer);
  int (*nanosleep)(int clock_id, int flags, const timespec64 *req, u32 rmtp);
  long (*nanosleep_restart)(restart_block *restart);
  int (*timer_set)(posix_timer *timer, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
  int (*timer_delete)(posix_timer *timer);
  void (*timer_get)(posix_timer *timer, itimerspec64 *cur);
};

// Notification kinds of a timer's sigevent.
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

// One timer of timer_create, owned by a process. Its state is guarded by
// interrupts off (one processor); lookups run under RCU, and the record
// outlives its deletion by a grace period with no owner.
struct posix_timer {
  list_head list;  // in the owner's posix_timers
  hlist_node hash;
  int clock_id;
  int id;
  int overrun;       // since the pending signal was queued; -1 none counted
  int last_overrun;  // reported with the last delivered signal
  int requeue;       // generation; bit 0: a re-arm is pending
  int notify;        // the sigevent's kind
  signal_group *owner;
  struct pid *target;
  sigqueue *sigq;
  struct {
    hrtimer timer;
    ktime_t interval;
  } real;
  // CPU-time clocks: the place in the measured task's or process's sorted
  // list, the absolute expiry and interval in samples (0: disarmed,
  // one-shot), the measured task, 1 while on a firing list (-1: reset
  // meanwhile), and the task a sleep wakes.
  struct {
    list_head entry;
    u64 expires, incr;
    task_struct *task;
    int firing;
    task_struct *sleeper;
  } cpu;
  deferred_callback rcu;
};

void posix_timers_register_clock(int clock_id, const posix_clock_ops *ops);
const posix_clock_ops *posix_clock_ops_get(int clock_id);

// The timer operations of the high-resolution clocks.
int posix_hr_timer_create(posix_timer *timer);
int posix_hr_timer_set(posix_timer *timer, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
int posix_hr_timer_del(posix_timer *timer);
void posix_hr_timer_get(posix_timer *timer, itimerspec64 *cur);
hrtimer_restart posix_hr_timer_fire(hrtimer *timer);

// CPU-time clocks: the operations of the negative ids, the re-arm of a
// periodic CPU timer whose signal was taken, the per-tick check (interrupts
// off), the process interval timers (which: 0 ITIMER_PROF's samples, 1
// ITIMER_VIRTUAL's, in ticks) and RLIMIT_CPU.
extern const posix_clock_ops posix_cpu_clock_ops;
void cpu_timer_rearm(posix_timer *timer);
// The process's CPU times by its CPU timer, which this starts if need be.
void group_cputimer_read(task_struct *task, struct task_cputime *out);
void cpu_timers_tick_check(task_struct *task);
void cpu_itimer_set_process(task_struct *task, int which, u64 *new_value, u64 *old_value);
void posix_cpu_rlimit_update(task_struct *task, unsigned long seconds);
void posix_cpu_timers_thread_exit(task_struct *task);
void posix_cpu_timers_group_exit(task_struct *task);

// Queues the timer's signal; 1 when it was not queued because it is ignored.
int posix_timer_event(posix_timer *timer, int private_word);
// Re-arms a periodic timer whose signal was just taken (interrupts off).
void posix_timer_rearm(siginfo *info);
// Deletes every timer of a process: at exit and at exec.
void posix_timers_delete_all(signal_group *sig);

extern "C" {
long sys_clock_settime(int clock_id, u32 tp);
long sys_clock_gettime(int clock_id, u32 tp);
long sys_clock_getres(int clock_id, u32 tp);
long sys_clock_nanosleep(int clock_id, int flags, u32 rqtp, u32 rmtp);
long sys_clock_adjtime(int clock_id, u32 utx);
long sys_timer_create(int clock_id, u32 sigevent, u32 created_id);
long sys_timer_settime(int id, int flags, u32 new_setting, u32 old_setting);
long sys_timer_gettime(int id, u32 setting);
long sys_timer_getoverrun(int id);
long sys_timer_delete(int id);
}
