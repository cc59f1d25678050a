// Signal numbers, the siginfo record user space sees, the queue entries
// and the operations that generate, route, dequeue and deliver signals.
#pragma once
#include <veska/sched.h>
#include <veska/signum.h>
#include <veska/types.h>

struct task_struct;
struct pid;
struct cred;
struct uid_record;
struct trap_frame;

// The classes over signals 1-31 (bit n-1 for signal n).
#define SIG_KERNEL_ONLY_MASK 0x00400100u
#define SIG_KERNEL_STOP_MASK 0x06c00000u
#define SIG_KERNEL_IGNORE_MASK 0x011a0000u
#define SIG_KERNEL_COREDUMP_MASK 0x60000efcu
#define SIG_SYNCHRONOUS_MASK 0x00000e98u

#define SA_NOCLDSTOP 0x00000001u
#define SA_SIGINFO 0x00000008u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u

#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048

// Codes: the class in the high half inside the kernel, the code below it.
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
#define __SI_SYS (7 << 16)
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE (-1)
#define SI_TIMER (-3)
#define SI_MESGQ (-4)
#define SI_TKILL (-6)
#define CLD_EXITED_CODE (__SI_CHLD | 1)
#define CLD_TRAPPED_CODE (__SI_CHLD | 4)
#define CLD_STOPPED_CODE (__SI_CHLD | 5)
#define CLD_CONTINUED_CODE (__SI_CHLD | 6)
#define SEGV_ACCERR_CODE 2
#define TRAP_HWBKPT 4

// The user-visible record, 128 bytes; the words after the first three are
// the union chosen by the code's class.
struct siginfo {
  int si_signo;
  int si_code;
  int si_errno;
  u32 f[29];  // f[0] is at offset 12
};
static_assert(sizeof(siginfo) == 128);

// The markers the kernel's senders pass instead of a record.
#define SEND_SIG_NOINFO ((siginfo *)0)
#define SEND_SIG_PRIV ((siginfo *)1)
#define SEND_SIG_FORCED ((siginfo *)2)
static inline bool is_si_special(const siginfo *info) { return (uintptr_t)info <= 2; }

// One queued signal, charged to the target's user until freed.
struct sigqueue {
  list_head list;
  u32 flags;  // SIGQUEUE_PREALLOC
  siginfo info;
  uid_record *user;
};
#define SIGQUEUE_PREALLOC 1u

// Filled by the delivery loop for the architecture's frame builder.
struct signal_delivery {
  k_sigaction ka;
  siginfo info;
  int sig;
};

// Job-control bits of task_struct::jobctl.
#define JOBCTL_STOP_SIGMASK 0xffffu
#define JOBCTL_STOP_DEQUEUED (1u << 16)
#define JOBCTL_STOP_PENDING (1u << 17)
#define JOBCTL_STOP_CONSUME (1u << 18)
#define JOBCTL_TRAP_STOP (1u << 19)
#define JOBCTL_TRAP_NOTIFY (1u << 20)
#define JOBCTL_TRAPPING (1u << 21)
#define JOBCTL_LISTENING (1u << 22)
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)

void signals_setup();
int print_fatal_signals_setup(char *value);

// With interrupts off (the handler lock), as every caller of it is.
void recalc_sigpending();
void task_recalc_sigpending(task_struct *t);
void signal_recalc_and_wake(task_struct *t);
void signal_wake_task(task_struct *t, unsigned int state);
int signal_send_locked(int sig, siginfo *info, task_struct *t, bool group);
int signal_send_group_locked(int sig, siginfo *info, task_struct *t);
int signal_send_info(int sig, siginfo *info, task_struct *t, bool group);
int send_sig_info(int sig, siginfo *info, task_struct *t);
int send_sig(int sig, task_struct *t, int priv);
int signal_force_info(int sig, siginfo *info, task_struct *t);
void force_sig(int sig, task_struct *t);
int signal_force_segv(int sig, task_struct *t);
int signal_permission_check(int sig, siginfo *info, task_struct *t);
int signal_send_group_checked(int sig, siginfo *info, task_struct *t);
int signal_send_pgrp(int sig, siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pgrp, int sig, int priv);
int signal_kill_pid_info(int sig, siginfo *info, struct pid *pid);
// For senders acting with saved credentials (asynchronous completions).
int kill_pid_info_as_cred(int sig, siginfo *info, struct pid *pid, const cred *c);
// Drops the current task's queued POSIX-timer signals.
void signals_flush_current();
// A kernel thread's own handler for sig; ignoring it flushes it.
void kernel_sigaction(int sig, u32 handler);
int kill_pid(struct pid *pid, int sig, int priv);
int signal_send_pid_nr(int sig, siginfo *info, int nr);
// kill(nr, sig) with nr > 0, when nr is the caller's own process and the
// send is a common one: 0 when sent, 1 when the caller is to take the
// general path (nothing was done).
int signal_kill_own_process(int nr, int sig);
sigqueue *sigqueue_alloc_preallocated();
void sigqueue_free_preallocated(sigqueue *q);
// Queues a preallocated entry to t (its process with group): 0 queued or
// counted as an overrun, 1 ignored, -1 when t has exited.
int sigqueue_send(sigqueue *q, task_struct *t, bool group);
int dequeue_signal(task_struct *t, const sigset_t *mask, siginfo *info);
void signal_requeue_front(task_struct *t, const siginfo *info);
void flush_signals(task_struct *t);
// Clears the queue's set and frees (uncharges) every entry in it.
void sigqueue_flush(sigpending *p);
void signals_ignore_all(task_struct *t);
void signal_handlers_reset(task_struct *t, bool force);
void task_set_blocked(task_struct *t, const sigset_t *set);
// Hands the shared signals of `which` that t has pending to other threads.
void signal_retarget_shared(task_struct *t, sigset_t *which);
void signal_set_current_blocked(sigset_t *set);
void signal_set_current_blocked_raw(const sigset_t *set);
// signal_set_current_blocked for a set given as its four words.
void signal_set_current_blocked_words(u32 w0, u32 w1, u32 w2, u32 w3);
// The blocked set while a handler runs: the current one with `mask` and,
// when `with_sig`, `sig` added; SIGKILL and SIGSTOP stay unblocked.
void signal_block_for_handler(const sigset_t *mask, int sig, bool with_sig);
int sigprocmask(int how, const sigset_t *set, sigset_t *old);
bool signal_is_unhandled(task_struct *t, int sig);
int signal_zap_other_threads(task_struct *t);
int signal_do_sigaction(int sig, const k_sigaction *act, k_sigaction *oact);

bool signal_get_next(signal_delivery *d);
void signal_setup_finish(bool failed, signal_delivery *d, bool stepping);
bool signal_group_stop(int signr);
bool signal_notify_parent(task_struct *t, int sig);
void signal_notify_parent_stop(task_struct *t, bool for_tracer, int why);
void signal_exit_thread(task_struct *t);

int siginfo_copy_to_user(u32 to, const siginfo *from);
// The three alternate-stack words for a frame whose user sp is sp.
int signal_save_altstack(u32 uss, u32 sp);
int signal_restore_altstack(u32 uss, u32 sp);
bool signal_on_altstack(u32 sp);
long do_no_restart_syscall(restart_block *rb);

extern int print_fatal_signals;

extern "C" long sys_rt_sigsuspend(u32 uset, u32 size);
// The architecture's delivery of one signal on the way back to user mode.
void mips_signal_handle(trap_frame *regs);
