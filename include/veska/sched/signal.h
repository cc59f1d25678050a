// The records the threads of one process share: the signal-handler table
// (`sighand`) and the process-wide record (`signal_group`), plus the signal
// sets and pending queues they and the task record embed.
#pragma once
#include <veska/hrtimer.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/signum.h>
#include <veska/spinlock.h>
#include <veska/types.h>
#include <veska/wait.h>

#define _NSIG 128
#define _NSIG_WORDS 4

#define SIG_DFL ((u32)0)
#define SIG_IGN ((u32)1)

#define SA_NOCLDWAIT 0x00010000

// Bit n-1 of the set stands for signal n.
struct sigset_t {
  u32 sig[_NSIG_WORDS];
};

static inline void sigemptyset(sigset_t *s) {
  for (u32 &w : s->sig) w = 0;
}
// Signal numbers start at 1, so the bit index is taken unsigned: a shift
// and a mask instead of a signed division.
static inline void sigaddset(sigset_t *s, int sig) {
  unsigned b = (unsigned)sig - 1;
  s->sig[b / 32] |= 1u << (b % 32);
}
static inline void sigdelset(sigset_t *s, int sig) {
  unsigned b = (unsigned)sig - 1;
  s->sig[b / 32] &= ~(1u << (b % 32));
}
static inline bool sigismember(const sigset_t *s, int sig) {
  unsigned b = (unsigned)sig - 1;
  return (s->sig[b / 32] >> (b % 32)) & 1;
}

struct sigpending {
  list_head list;
  sigset_t signal;
};

static inline void init_sigpending(sigpending *p) {
  INIT_LIST_HEAD(&p->list);
  sigemptyset(&p->signal);
}

struct k_sigaction {
  u32 sa_flags;
  u32 sa_handler;  // user address, or SIG_DFL / SIG_IGN
  sigset_t sa_mask;
};

// Shared by the threads that share handlers. Lifetime: counted; the last
// sighand_put wakes signalfd pollers and frees it. Its cache reuses objects
// only after an RCU grace period, so a reader that found the table under
// RCU may lock it and recheck that it still belongs to the task.
struct sighand {
  int count;  // atomic
  k_sigaction action[_NSIG];
  // Guards every thread's pending signals and the actions above.
  [[no_unique_address]] spinlock_t siglock;
  waitqueue_head signalfd_wqh;
};

// Resource limits in the MIPS order.
#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_NOFILE 5
#define RLIMIT_AS 6
#define RLIMIT_RSS 7
#define RLIMIT_NPROC 8
#define RLIMIT_MEMLOCK 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16
#define RLIM_INFINITY 0x7fffffffUL

struct rlimit {
  unsigned long rlim_cur;
  unsigned long rlim_max;
};

// signal_group flags.
#define SIGNAL_STOP_STOPPED 0x00000001
#define SIGNAL_STOP_CONTINUED 0x00000002
#define SIGNAL_GROUP_EXIT 0x00000004
#define SIGNAL_GROUP_COREDUMP 0x00000008
#define SIGNAL_CLD_STOPPED 0x00000010
#define SIGNAL_CLD_CONTINUED 0x00000020
#define SIGNAL_UNKILLABLE 0x00000040

struct task_struct;
struct pid;

struct task_cputime_snapshot {
  u64 user_ticks;
  u64 system_ticks;
};
struct tty;

// The process CPU timer of a thread group: run-time sums the timer code
// compares against the expiry values.
struct thread_group_cputimer {
  u64 utime;
  u64 stime;
  u64 sum_exec_runtime;  // atomic 64-bit add
  int running;
  int checking_timer;  // one thread is running the group's tick check
};

// ITIMER_PROF or ITIMER_VIRTUAL: expiry and interval in ticks, with the
// part of the interval below a tick carried as an error in nanoseconds.
struct cpu_itimer {
  u64 expires, incr;
  u32 error, incr_error;
};

// One per process, shared by all its threads. Lifetime: counted (one per
// thread and per other holder); the last reference frees it to
// "signal_cache". Locking: the thread lists and exit fields change with
// interrupts off (the task-list lock); the dead-thread totals under
// stats_seq.
struct signal_group {
  int sigcnt;  // atomic references
  int live;    // atomic live threads
  int nr_threads;
  list_head thread_head;
  waitqueue_head wait_chldexit;
  task_struct *curr_target;
  sigpending shared_pending;
  int group_exit_code;
  int notify_count;
  task_struct *group_exit_task;
  int group_stop_count;
  unsigned int flags;
  unsigned int is_child_subreaper : 1;
  unsigned int has_child_subreaper : 1;
  list_head posix_timers;
  int next_posix_timer_id;
  // ITIMER_REAL: the timer that sends SIGALRM and its interval (ns; 0 for
  // a one-shot timer).
  hrtimer real_timer;
  u64 it_real_incr;
  struct pid *leader_pid;
  thread_group_cputimer cputimer;
  u64 cputime_expires_prof, cputime_expires_virt, cputime_expires_sched;
  list_head cpu_timers[3];
  cpu_itimer it[2];  // ITIMER_PROF, ITIMER_VIRTUAL
  // The controlling terminal (counted) and the foreground group a session
  // leader kept when its terminal went away (counted); under the sighand
  // lock.
  struct tty *tty;
  struct pid *tty_old_pgrp;
  int leader;  // a session leader
  // Totals of dead threads and of reaped children, under stats_seq.
  u32 stats_seq;
  u64 user_ticks, system_ticks, cuser_ticks, csystem_ticks, guest_ticks, cguest_ticks;
  unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
  unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
  unsigned long inblock, oublock, cinblock, coublock;
  unsigned long maxrss, cmaxrss;
  u64 dead_threads_runtime;
  task_cputime_snapshot reported_split;
  rlimit rlim[RLIM_NLIMITS];
  s16 oom_score_adj;
  s16 oom_score_adj_min;
  // Held by exec while the process's credentials change, and by those
  // that must see a stable identity and address space of the process.
  mutex cred_guard_mutex;
};

void sighand_put(sighand *sh);
// A new table with count 1 holding a copy of from's actions; null when no
// memory is left.
[[nodiscard]] sighand *sighand_dup(const sighand *from);
