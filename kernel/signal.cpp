// Signals: pending sets and queues, the send path with its thread choice,
// dequeueing, forced signals, process and process-group addressing.
//
// Locking: every queue, set, action and job-control change happens under
// the handler table's lock with interrupts off; there is one processor.
#include <veska/signal.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/cmdline.h>
#include <veska/pid.h>
#include <veska/posix-timers.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/task_work.h>
#include <mips/irqflags.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

int print_fatal_signals;

namespace {

kmem_cache *sigqueue_cachep;

constexpr u32 SIG_STOP_OR_IGNORE_MASK = SIG_KERNEL_STOP_MASK | SIG_KERNEL_IGNORE_MASK;

bool in_class(int sig, u32 mask) { return sig >= 1 && sig < SIGRTMIN && ((mask >> (sig - 1)) & 1); }
bool sig_kernel_only(int sig) { return in_class(sig, SIG_KERNEL_ONLY_MASK); }
bool sig_kernel_stop(int sig) { return in_class(sig, SIG_KERNEL_STOP_MASK); }
bool sig_kernel_ignore(int sig) { return in_class(sig, SIG_KERNEL_IGNORE_MASK); }
bool sig_kernel_coredump(int sig) { return in_class(sig, SIG_KERNEL_COREDUMP_MASK); }

k_sigaction *action_of(task_struct *t, int sig) { return &t->sighand->action[sig - 1]; }

bool sig_handler_ignored(u32 handler, int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

bool sig_fatal(task_struct *t, int sig) {
  return !in_class(sig, SIG_STOP_OR_IGNORE_MASK) && action_of(t, sig)->sa_handler == SIG_DFL;
}

bool sigset_any(const sigset_t *s) { return s->sig[0] | s->sig[1] | s->sig[2] | s->sig[3]; }
bool sigset_and_any(const sigset_t *a, const sigset_t *b) {
  for (int i = 0; i < _NSIG_WORDS; i++)
    if (a->sig[i] & b->sig[i]) return true;
  return false;
}

bool task_wants_recalc(task_struct *t) {
  if (t->jobctl & JOBCTL_PENDING_MASK) return true;
  // Whether an unblocked signal waits in either queue, both at once and
  // without branches: this runs on every mask change and every dequeue,
  // and an early exit costs more than the words.
  static_assert(_NSIG_WORDS == 4);
  const u32 *p = t->pending.signal.sig, *g = t->signal->shared_pending.signal.sig, *b = t->blocked.sig;
  return (((p[0] | g[0]) & ~b[0]) | ((p[1] | g[1]) & ~b[1]) | ((p[2] | g[2]) & ~b[2]) | ((p[3] | g[3]) & ~b[3])) != 0;
}

void sigpending_flag_set(task_struct *t) { thread_flag_set(task_thread_info(t), TIF_SIGPENDING); }

// The same for callers with interrupts off: on the one processor nothing
// can come between the load and the store of the flag word, so a plain
// update serves where the atomic one costs a retry loop.
void sigpending_flag_set_irqs_off(task_struct *t) { task_thread_info(t)->flags |= 1u << TIF_SIGPENDING; }
void sigpending_flag_clear_irqs_off(task_struct *t) { task_thread_info(t)->flags &= ~(1u << TIF_SIGPENDING); }

// The size of a record as it is copied: whole for codes below 0.
u32 siginfo_copy_size(const siginfo *info) { return info->si_code < 0 ? sizeof(siginfo) : 32; }

// The short form of a record is copied and cleared inline: a call to the
// general routines costs several times its eight words.
void siginfo_copy(siginfo *to, const siginfo *from) {
  if (siginfo_copy_size(from) == 32) __builtin_memcpy(to, from, 32);
  else memcpy(to, from, sizeof *to);
}
void siginfo_clear_short(siginfo *info) { __builtin_memset(info, 0, 32); }

// A counter raised or lowered with interrupts off: on the one processor
// nothing comes between its load and its store.
__always_inline int add_irqs_off(int *v, int d) {
  int n = __atomic_load_n(v, __ATOMIC_RELAXED) + d;
  __atomic_store_n(v, n, __ATOMIC_RELAXED);
  return n;
}

__always_inline sigqueue *sigqueue_alloc(int sig, task_struct *t, gfp_t gfp, bool override) {
  const cred *c = t->real_cred;
  uid_record *user = c->user;
  int pending;
  if (gfp == GFP_ATOMIC) {
    // The send paths: the handler lock is held.
    add_irqs_off(&user->count, 1);
    pending = add_irqs_off(&user->sigpending, 1);
  } else {
    get_uid(user);
    pending = __atomic_add_fetch(&user->sigpending, 1, __ATOMIC_RELAXED);
  }
  sigqueue *q = nullptr;
  if (override || (unsigned long)pending <= t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur) {
    q = (sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp);
  } else if (print_fatal_signals) {
    static DEFINE_RATELIMIT_WINDOW(rs, 500, 10);
    if (___ratelimit(&rs, "print_dropped_signal"))
      printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
             task_pid_nr(current), sig);
  }
  if (!q) {
    __atomic_sub_fetch(&user->sigpending, 1, __ATOMIC_RELAXED);
    uid_record_put(user);
    return nullptr;
  }
  INIT_LIST_HEAD(&q->list);
  q->flags = 0;
  q->user = user;
  return q;
}

void sigqueue_free(sigqueue *q) {
  if (q->flags & SIGQUEUE_PREALLOC) return;
  __atomic_sub_fetch(&q->user->sigpending, 1, __ATOMIC_RELAXED);
  uid_record_put(q->user);
  kmem_cache_free(sigqueue_cachep, q);
}

// The same with the handler lock held (interrupts off): the counts change
// with plain loads and stores, and a reference that is not the user
// record's last is dropped here; the last one goes through the record's
// release, which unhashes it.
void sigqueue_free_locked(sigqueue *q) {
  if (q->flags & SIGQUEUE_PREALLOC) return;
  uid_record *user = q->user;
  add_irqs_off(&user->sigpending, -1);
  if (__atomic_load_n(&user->count, __ATOMIC_RELAXED) > 1)
    add_irqs_off(&user->count, -1);
  else
    uid_record_put(user);
  kmem_cache_free(sigqueue_cachep, q);
}

// Removes the signals of `mask` from the queue; whether any was there.
bool sigqueue_flush_mask(const sigset_t *mask, sigpending *p) {
  if (!sigset_and_any(&p->signal, mask)) return false;
  for (int i = 0; i < _NSIG_WORDS; i++) p->signal.sig[i] &= ~mask->sig[i];
  sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &p->list, list) {
    if (sigismember(mask, q->info.si_signo)) {
      list_del_init(&q->list);
      sigqueue_free(q);
    }
  }
  return true;
}

// Removes `mask` from the shared queue and every thread's own.
void flush_from_all(task_struct *t, const sigset_t *mask) {
  sigqueue_flush_mask(mask, &t->signal->shared_pending);
  task_struct *th;
  for_each_thread_of(t->group_leader, th) sigqueue_flush_mask(mask, &th->pending);
}

void jobctl_clear_pending(task_struct *t, unsigned long mask) {
  if (mask & JOBCTL_STOP_PENDING) mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
  t->jobctl &= ~mask;
}

bool sig_task_ignored(task_struct *t, int sig, bool force) {
  u32 handler = action_of(t, sig)->sa_handler;
  if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force) return true;
  return sig_handler_ignored(handler, sig);
}

bool sig_ignored(task_struct *t, int sig, bool force) {
  // A blocked signal is never ignored: the handler may change meanwhile.
  if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig)) return false;
  if (!sig_task_ignored(t, sig, force)) return false;
  return !t->ptrace;
}

// A stop signal takes any SIGCONT away, and SIGCONT the stops (and wakes
// the stopped threads). Out of line: the common send has neither.
noinline void prepare_stop_or_cont(int sig, task_struct *p) {
  signal_group *sg = p->signal;
  if (sig_kernel_stop(sig)) {
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    flush_from_all(p, &cont);
  } else if (sig == SIGCONT) {
    sigset_t stops;
    sigemptyset(&stops);
    stops.sig[0] = SIG_KERNEL_STOP_MASK;
    flush_from_all(p, &stops);
    task_struct *t;
    for_each_thread_of(p->group_leader, t) {
      jobctl_clear_pending(t, JOBCTL_STOP_PENDING);
      wake_up_state(t, __TASK_STOPPED);
    }
    if (sg->flags & SIGNAL_STOP_STOPPED) {
      sg->flags = SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED;
      sg->group_stop_count = 0;
      sg->group_exit_code = 0;
    } else if (sg->group_stop_count) {
      sg->flags = SIGNAL_STOP_CONTINUED | SIGNAL_CLD_STOPPED;
      sg->group_stop_count = 0;
      sg->group_exit_code = 0;
    }
  }
}

// The job-control side effects of a send; whether the signal is kept.
__always_inline bool signal_prepare(int sig, task_struct *p, bool force) {
  signal_group *sg = p->signal;
  if (sg->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
    if (!(sg->flags & SIGNAL_GROUP_EXIT)) return sig == SIGKILL;
  } else if (in_class(sig, SIG_KERNEL_STOP_MASK) || sig == SIGCONT) {
    prepare_stop_or_cont(sig, p);
  }
  return !sig_ignored(p, sig, force);
}

// Whether thread p can take sig now.
bool wants_signal(int sig, task_struct *p) {
  if (sigismember(&p->blocked, sig)) return false;
  if (p->task_flags & PF_EXITING) return false;
  if (sig == SIGKILL) return true;
  if (p->run_state & (__TASK_STOPPED | __TASK_TRACED)) return false;
  return p == current || !signal_pending(p);
}

// Another thread of the group to take sig, from the current target on;
// nullptr when none wants it now. Out of line: the addressed one mostly does.
noinline task_struct *complete_find_thread(int sig, task_struct *p) {
  signal_group *sg = p->signal;
  task_struct *t = sg->curr_target ? sg->curr_target : p;
  task_struct *start = t;
  while (!wants_signal(sig, t)) {
    t = next_thread(t);
    if (t == start) return nullptr;
  }
  sg->curr_target = t;
  return t;
}

// The whole process dies: every thread gets SIGKILL at once.
noinline void complete_group_exit(int sig, task_struct *p) {
  signal_group *sg = p->signal;
  sg->flags = SIGNAL_GROUP_EXIT;
  sg->group_exit_code = sig;
  sg->group_stop_count = 0;
  task_struct *th;
  for_each_thread_of(p->group_leader, th) {
    jobctl_clear_pending(th, JOBCTL_PENDING_MASK);
    sigaddset(&th->pending.signal, SIGKILL);
    signal_wake_task(th, TASK_WAKEKILL);
  }
}

__always_inline void signal_complete(int sig, task_struct *p, bool group) {
  signal_group *sg = p->signal;
  task_struct *t;
  if (wants_signal(sig, p)) {
    t = p;
  } else if (!group || thread_group_empty(p)) {
    return;
  } else {
    t = complete_find_thread(sig, p);
    if (!t) return;
  }
  if (sig_fatal(p, sig) && !(sg->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
      !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace) && !sig_kernel_coredump(sig)) {
    complete_group_exit(sig, p);
    return;
  }
  signal_wake_task(t, sig == SIGKILL ? TASK_WAKEKILL : 0);
}

// The sender's uid as the target sees it; one user namespace here.
u32 sender_uid() { return current_uid_val(); }

// The handler table of t locked, or nullptr when it has exited.
sighand *task_sighand_lock(task_struct *t, unsigned long *flags) {
  *flags = arch_local_irq_save();
  sighand *sh = t->sighand;
  if (!sh) arch_local_irq_restore(*flags);
  return sh;
}
void task_sighand_unlock(unsigned long flags) { arch_local_irq_restore(flags); }

int next_pick(const sigpending *p, const sigset_t *mask) {
  u32 w0 = p->signal.sig[0] & ~mask->sig[0];
  if (w0) {
    u32 sync = w0 & SIG_SYNCHRONOUS_MASK;
    if (sync) w0 = sync;
    return __builtin_ctz(w0) + 1;
  }
  for (int i = 1; i < _NSIG_WORDS; i++) {
    u32 w = p->signal.sig[i] & ~mask->sig[i];
    if (w) return i * 32 + __builtin_ctz(w) + 1;
  }
  return 0;
}

__always_inline void signal_collect(int sig, sigpending *list, siginfo *info) {
  sigqueue *first = nullptr;
  bool second = false;
  sigqueue *q;
  list_for_each_entry(q, &list->list, list) {
    if (q->info.si_signo == sig) {
      if (first) {
        second = true;
        break;
      }
      first = q;
    }
  }
  if (!second) sigdelset(&list->signal, sig);
  if (first) {
    list_del_init(&first->list);
    siginfo_copy(info, &first->info);
    sigqueue_free_locked(first);
  } else {
    siginfo_clear_short(info);
    info->si_signo = sig;
    info->si_code = SI_USER;
  }
}

__always_inline int dequeue_from(sigpending *p, const sigset_t *mask, siginfo *info) {
  int sig = next_pick(p, mask);
  if (sig) signal_collect(sig, p, info);
  return sig;
}

void retarget_shared(task_struct *tsk, sigset_t *which) {
  sigset_t retarget;
  for (int i = 0; i < _NSIG_WORDS; i++) retarget.sig[i] = which->sig[i] & tsk->signal->shared_pending.signal.sig[i];
  if (!sigset_any(&retarget)) return;
  for (task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t)) {
    if (t->task_flags & PF_EXITING) continue;
    bool blocks_all = true;
    for (int i = 0; i < _NSIG_WORDS; i++)
      if (retarget.sig[i] & ~t->blocked.sig[i]) blocks_all = false;
    if (blocks_all) continue;
    for (int i = 0; i < _NSIG_WORDS; i++) retarget.sig[i] &= t->blocked.sig[i];
    if (!signal_pending(t)) signal_wake_task(t, 0);
    if (!sigset_any(&retarget)) break;
  }
}

bool is_user_origin(const siginfo *info) {
  return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

}  // namespace

void sigqueue_flush(sigpending *p) {
  sigemptyset(&p->signal);
  while (!list_empty(&p->list)) {
    sigqueue *q = list_first_entry(&p->list, sigqueue, list);
    list_del_init(&q->list);
    sigqueue_free(q);
  }
}

void __init signals_setup() {
  sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 4, SLAB_PANIC, nullptr);
}

int __init print_fatal_signals_setup(char *value) {
  get_option(&value, &print_fatal_signals);
  return 1;
}

void task_recalc_sigpending(task_struct *t) {
  if (task_wants_recalc(t)) sigpending_flag_set(t);
}

// Every caller holds the handler lock (interrupts off).
void recalc_sigpending() {
  if (task_wants_recalc(current))
    sigpending_flag_set_irqs_off(current);
  else
    sigpending_flag_clear_irqs_off(current);
}

void signal_wake_task(task_struct *t, unsigned int state) {
  sigpending_flag_set(t);
  // One processor: a task that is not asleep sees the flag on its way back
  // to user mode, and one in none of these states is not woken, so the
  // call is left out for it.
  if (READ_ONCE(t->run_state) & (state | TASK_INTERRUPTIBLE)) (void)task_try_wake(t, state | TASK_INTERRUPTIBLE, 0);
}

void signal_recalc_and_wake(task_struct *t) {
  if (task_wants_recalc(t)) signal_wake_task(t, 0);
}

namespace {

// Whether a send can take the common path below: a classic signal other
// than the stop signals and SIGCONT, whose action is a handler (so it is
// neither ignored nor fatal whatever the masks), to a group that neither
// exits nor dumps core. For it the general send has no job-control work,
// no ignore test that can hold, no limit on the queue entry (a classic
// signal's entry is always allowed) and no group exit.
__always_inline bool send_is_common(int sig, task_struct *t) {
  if ((unsigned)(sig - 1) >= SIGRTMIN - 1) return false;
  if (((SIG_KERNEL_STOP_MASK | (1u << (SIGCONT - 1))) >> (sig - 1)) & 1) return false;
  if (t->signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) return false;
  return action_of(t, sig)->sa_handler > SIG_IGN;
}

noinline void signalfd_wake(task_struct *t) { wake_up_interruptible(&t->sighand->signalfd_wqh); }

// The thread choice when the addressed thread cannot take the signal now.
noinline void complete_elsewhere(int sig, task_struct *t, bool group) { signal_complete(sig, t, group); }

// The common send, with the handler lock held: the entry (when it can be
// had), the pending bit and the wake-up of the addressed thread, the calls
// of the rare cases out of line. `fill` writes the entry's record.
template <typename Fill>
__always_inline void send_common(int sig, task_struct *t, bool group, Fill fill) {
  sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
  const u32 bit = 1u << (sig - 1);
  if (pending->signal.sig[0] & bit) return;
  sigqueue *q = sigqueue_alloc(sig, t, GFP_ATOMIC, true);
  if (q) {
    list_add_tail(&q->list, &pending->list);
    fill(&q->info);
  }
  if (unlikely(waitqueue_active(&t->sighand->signalfd_wqh))) signalfd_wake(t);
  pending->signal.sig[0] |= bit;
  // wants_signal for a signal below SIGKILL's class; a handled signal is
  // never fatal, so the wake-up is all that is left.
  if (likely(!(t->blocked.sig[0] & bit) && !(t->task_flags & PF_EXITING) &&
             !(READ_ONCE(t->run_state) & (__TASK_STOPPED | __TASK_TRACED)) &&
             (t == current || !signal_pending(t)))) {
    sigpending_flag_set_irqs_off(t);
    if (READ_ONCE(t->run_state) & TASK_INTERRUPTIBLE) (void)task_try_wake(t, TASK_INTERRUPTIBLE, 0);
  } else {
    complete_elsewhere(sig, t, group);
  }
}

noinline int send_general(int sig, siginfo *info, task_struct *t, bool group) {
  if (!signal_prepare(sig, t, info == SEND_SIG_FORCED)) return 0;
  sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
  if (sig < SIGRTMIN && sigismember(&pending->signal, sig)) return 0;
  if (info != SEND_SIG_FORCED) {
    bool override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
    sigqueue *q = sigqueue_alloc(sig, t, GFP_ATOMIC, override);
    if (q) {
      list_add_tail(&q->list, &pending->list);
      // A record with a code of 0 or above is only ever read as its first
      // 32 bytes, so only those are filled.
      if (info == SEND_SIG_NOINFO) {
        siginfo_clear_short(&q->info);
        q->info.si_signo = sig;
        q->info.si_code = SI_USER;
        q->info.f[0] = (u32)task_tgid_nr_ns(current, task_active_pid_ns(t));
        q->info.f[1] = sender_uid();
      } else if (info == SEND_SIG_PRIV) {
        siginfo_clear_short(&q->info);
        q->info.si_signo = sig;
        q->info.si_code = SI_KERNEL;
      } else {
        siginfo_copy(&q->info, info);
      }
    } else if (sig >= SIGRTMIN && !is_si_special(info) && info->si_code != SI_USER) {
      return -EAGAIN;
    }
  }
  // Interrupts are off, so an empty queue stays empty until the wake-up.
  if (waitqueue_active(&t->sighand->signalfd_wqh)) wake_up_interruptible(&t->sighand->signalfd_wqh);
  sigaddset(&pending->signal, sig);
  signal_complete(sig, t, group);
  return 0;
}

}  // namespace

int signal_send_locked(int sig, siginfo *info, task_struct *t, bool group) {
  if (likely(!is_si_special(info) && info->si_code >= 0 && send_is_common(sig, t))) {
    // A record of code 0 or above is only ever read as its first 32 bytes.
    send_common(sig, t, group, [info](siginfo *to) { __builtin_memcpy(to, info, 32); });
    return 0;
  }
  return send_general(sig, info, t, group);
}

int signal_kill_own_process(int nr, int sig) {
  task_struct *me = current;
  // The number is the caller's own process's when the caller's namespace
  // gives its group leader's pid that number: the record the hash holds
  // for it, found without the walk.
  struct pid *mine = task_pid(me);
  struct pid *tg = task_pid(me->group_leader);
  if (unlikely(!mine || !tg)) return 1;
  pid_ns_record *ns = mine->numbers[mine->level].ns;
  if (ns->level > tg->level || tg->numbers[ns->level].ns != ns || tg->numbers[ns->level].nr != nr) return 1;
  hlist_node *first = rcu_dereference(tg->tasks[PIDTYPE_PID].first);
  if (!first) return 1;
  task_struct *t = pid_link_task(first, PIDTYPE_PID);
  // The same thread group, so the permission check passes.
  if (t->tgid != me->tgid) return 1;
  const u32 uid = rcu_dereference(me->cred)->uid;
  unsigned long flags = arch_local_irq_save();
  if (likely(t->sighand && send_is_common(sig, t))) {
    send_common(sig, t, true, [sig, nr, uid](siginfo *to) {
      siginfo_clear_short(to);
      to->si_signo = sig;
      to->si_code = SI_USER;
      to->f[0] = (u32)nr;
      to->f[1] = uid;
    });
    arch_local_irq_restore(flags);
    return 0;
  }
  arch_local_irq_restore(flags);
  return 1;
}

int signal_send_group_locked(int sig, siginfo *info, task_struct *t) { return signal_send_locked(sig, info, t, true); }

int signal_send_info(int sig, siginfo *info, task_struct *t, bool group) {
  unsigned long flags;
  if (!task_sighand_lock(t, &flags)) return -ESRCH;
  int r = signal_send_locked(sig, info, t, group);
  task_sighand_unlock(flags);
  return r;
}

int send_sig_info(int sig, siginfo *info, task_struct *t) {
  if (sig < 0 || sig > _NSIG) return -EINVAL;
  return signal_send_info(sig, info, t, false);
}

int send_sig(int sig, task_struct *t, int priv) { return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, t); }

int signal_force_info(int sig, siginfo *info, task_struct *t) {
  unsigned long flags;
  if (!task_sighand_lock(t, &flags)) return -ESRCH;
  k_sigaction *a = action_of(t, sig);
  bool blocked = sigismember(&t->blocked, sig);
  if (a->sa_handler == SIG_IGN || blocked) {
    a->sa_handler = SIG_DFL;
    if (blocked) {
      sigdelset(&t->blocked, sig);
      signal_recalc_and_wake(t);
    }
  }
  if (a->sa_handler == SIG_DFL) t->signal->flags &= ~SIGNAL_UNKILLABLE;
  int r = signal_send_locked(sig, info, t, false);
  task_sighand_unlock(flags);
  return r;
}

void force_sig(int sig, task_struct *t) { (void)signal_force_info(sig, SEND_SIG_PRIV, t); }

int signal_force_segv(int sig, task_struct *t) {
  if (sig == SIGSEGV) {
    irq_save_guard g;
    if (t->sighand) action_of(t, SIGSEGV)->sa_handler = SIG_DFL;
  }
  force_sig(SIGSEGV, t);
  return 0;
}

int signal_permission_check(int sig, siginfo *info, task_struct *t) {
  if (sig < 0 || sig > _NSIG) return -EINVAL;
  if (!is_user_origin(info)) return 0;
  if (t->tgid == current->tgid) return 0;
  const cred *me = current_cred();
  const cred *tc = t->real_cred;
  if (me->euid == tc->suid || me->euid == tc->uid || me->uid == tc->suid || me->uid == tc->uid) return 0;
  if (capable(CAP_KILL)) return 0;
  if (sig == SIGCONT) {
    struct pid *sess = t->group_leader->pids[PIDTYPE_SID].pid;
    if (!sess || sess == current->group_leader->pids[PIDTYPE_SID].pid) return 0;
  }
  return -EPERM;
}

int signal_send_group_checked(int sig, siginfo *info, task_struct *t) {
  int r = signal_permission_check(sig, info, t);
  if (!r && sig) r = signal_send_info(sig, info, t, true);
  return r;
}

int signal_send_pgrp(int sig, siginfo *info, struct pid *pgrp) {
  bool success = false;
  int retval = -ESRCH;
  task_struct *p;
  do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    int err = signal_send_group_checked(sig, info, p);
    success |= !err;
    retval = err;
  }
  while_each_pid_task(pgrp, PIDTYPE_PGID, p);
  return success ? 0 : retval;
}

int kill_pgrp(struct pid *pgrp, int sig, int priv) {
  irq_save_guard g;
  return signal_send_pgrp(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pgrp);
}

int signal_kill_pid_info(int sig, siginfo *info, struct pid *pid) {
  for (;;) {
    task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (!p) return -ESRCH;
    int r = signal_send_group_checked(sig, info, p);
    if (r != -ESRCH || pid_task(pid, PIDTYPE_PID) == p) return r;
  }
}

int kill_pid(struct pid *pid, int sig, int priv) {
  return signal_kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int kill_pid_info_as_cred(int sig, siginfo *info, struct pid *pid, const cred *c) {
  if (sig < 0 || sig > _NSIG) return -EINVAL;
  unsigned long flags;
  flags = arch_local_irq_save();
  int r = 0;
  task_struct *p = pid_task(pid, PIDTYPE_PID);
  if (!p) {
    r = -ESRCH;
  } else if (is_user_origin(info)) {
    const cred *tc = p->real_cred;
    if (c->euid != tc->suid && c->euid != tc->uid && c->uid != tc->suid && c->uid != tc->uid) r = -EPERM;
  }
  if (!r && sig) r = p->sighand ? signal_send_locked(sig, info, p, true) : -ESRCH;
  arch_local_irq_restore(flags);
  return r;
}

int signal_send_pid_nr(int sig, siginfo *info, int nr) {
  struct pid *pid = find_vpid(nr);
  if (!pid) return -ESRCH;
  return signal_kill_pid_info(sig, info, pid);
}

// Preallocated entries: the timer code's own, queued at most once at a time.
sigqueue *sigqueue_alloc_preallocated() {
  sigqueue *q = sigqueue_alloc(-1, current, GFP_KERNEL, false);
  if (q) q->flags |= SIGQUEUE_PREALLOC;
  return q;
}

void sigqueue_free_preallocated(sigqueue *q) {
  irq_save_guard g;
  q->flags &= ~SIGQUEUE_PREALLOC;
  // A queued expiry stays with its record until it is taken or flushed:
  // unlinking it here would leave its bit pending without the record.
  if (list_empty(&q->list)) sigqueue_free(q);
}

int sigqueue_send(sigqueue *q, task_struct *t, bool group) {
  irq_save_guard g;
  if (!t->sighand) return -1;
  int sig = q->info.si_signo;
  if (!signal_prepare(sig, t, false)) return 1;
  if (!list_empty(&q->list)) {
    // Still queued from the last expiry: counted as an overrun instead.
    q->info.f[1]++;
    return 0;
  }
  q->info.f[1] = 0;
  sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
  list_add_tail(&q->list, &pending->list);
  sigaddset(&pending->signal, sig);
  signal_complete(sig, t, group);
  return 0;
}

namespace {

// A periodic ITIMER_REAL runs again once its SIGALRM is taken.
noinline void real_timer_taken(signal_group *sg) {
  if (!hrtimer_is_queued(&sg->real_timer) && sg->it_real_incr) {
    hrtimer_forward(&sg->real_timer, sg->real_timer.base->get_time(), (ktime_t)sg->it_real_incr);
    hrtimer_start_range_ns(&sg->real_timer, hrtimer_get_softexpires(&sg->real_timer), 0, HRTIMER_MODE_ABS);
  }
}

}  // namespace

int dequeue_signal(task_struct *t, const sigset_t *mask, siginfo *info) {
  // The private queue first when an unblocked signal waits there, which
  // its four words tell without a search, else the shared one: one pick
  // serves both.
  const u32 *p = t->pending.signal.sig, *m = mask->sig;
  const bool own = ((p[0] & ~m[0]) | (p[1] & ~m[1]) | (p[2] & ~m[2]) | (p[3] & ~m[3])) != 0;
  signal_group *sg = t->signal;
  int sig = dequeue_from(own ? &t->pending : &sg->shared_pending, mask, info);
  if (unlikely(sig == SIGALRM) && !own) real_timer_taken(sg);
  recalc_sigpending();
  if (sig && sig_kernel_stop(sig)) t->jobctl |= JOBCTL_STOP_DEQUEUED;
  // A periodic timer's signal: the timer runs again now that it was taken.
  if (__builtin_expect(sig && (info->si_code & 0xffff0000) == __SI_TIMER, 0) && info->f[3]) posix_timer_rearm(info);
  return sig;
}

// Puts a signal taken with dequeue_signal back at the head of t's own
// queue, for a taker that could not hand it on: it stays pending instead of
// being lost. A classic signal already pending again stays single.
void signal_requeue_front(task_struct *t, const siginfo *info) {
  int sig = info->si_signo;
  irq_save_guard g;
  if (sig < SIGRTMIN && sigismember(&t->pending.signal, sig)) return;
  sigqueue *q = sigqueue_alloc(sig, t, GFP_ATOMIC, true);
  if (q) {
    memcpy(&q->info, info, sizeof(siginfo));
    list_add(&q->list, &t->pending.list);
  }
  // Without a record the signal is still pending, with a plain one.
  sigaddset(&t->pending.signal, sig);
  if (t == current)
    recalc_sigpending();
  else
    task_recalc_sigpending(t);
}

void flush_signals(task_struct *t) {
  irq_save_guard g;
  thread_flag_clear(task_thread_info(t), TIF_SIGPENDING);
  sigqueue_flush(&t->pending);
  sigqueue_flush(&t->signal->shared_pending);
}

namespace {

// Drops the POSIX-timer entries of a queue. Signals that only other
// entries, or no entry at all (coalesced), stand for stay pending.
void flush_timer_entries(sigpending *p) {
  constexpr int timer_code = (int)(__SI_TIMER | (SI_TIMER & 0xffff));
  sigset_t keep, dropped;
  sigemptyset(&keep);
  sigemptyset(&dropped);
  sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &p->list, list) {
    if (q->info.si_code == timer_code) {
      sigaddset(&dropped, q->info.si_signo);
      list_del_init(&q->list);
      sigqueue_free(q);
    } else {
      sigaddset(&keep, q->info.si_signo);
    }
  }
  for (int i = 0; i < _NSIG_WORDS; i++) p->signal.sig[i] = (p->signal.sig[i] & ~dropped.sig[i]) | keep.sig[i];
}

}  // namespace

void signals_flush_current() {
  task_struct *t = current;
  irq_save_guard g;
  flush_timer_entries(&t->pending);
  flush_timer_entries(&t->signal->shared_pending);
  recalc_sigpending();
}

void kernel_sigaction(int sig, u32 handler) {
  task_struct *t = current;
  irq_save_guard g;
  action_of(t, sig)->sa_handler = handler;
  if (handler == SIG_IGN) {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, sig);
    sigqueue_flush_mask(&m, &t->signal->shared_pending);
    sigqueue_flush_mask(&m, &t->pending);
    recalc_sigpending();
  }
}

void signals_ignore_all(task_struct *t) {
  {
    irq_save_guard g;
    for (int i = 0; i < _NSIG; i++) t->sighand->action[i].sa_handler = SIG_IGN;
  }
  flush_signals(t);
}

void signal_handlers_reset(task_struct *t, bool force) {
  for (int i = 0; i < _NSIG; i++) {
    k_sigaction *ka = &t->sighand->action[i];
    if (force || ka->sa_handler != SIG_IGN) ka->sa_handler = SIG_DFL;
    ka->sa_flags = 0;
    sigemptyset(&ka->sa_mask);
  }
}

void signal_retarget_shared(task_struct *t, sigset_t *which) { retarget_shared(t, which); }

namespace {

// Signals that become blocked and are pending for the whole group go to
// another thread that can take them. Rare: out of line.
noinline void retarget_newly_blocked(task_struct *t, u32 w0, u32 w1, u32 w2, u32 w3) {
  const u32 w[_NSIG_WORDS] = {w0, w1, w2, w3};
  sigset_t newly;
  for (int i = 0; i < _NSIG_WORDS; i++) newly.sig[i] = w[i] & ~t->blocked.sig[i];
  retarget_shared(t, &newly);
}

// The mask's store and the pending flag's update, with the new mask's four
// words in registers: they are stored and tested from the registers they
// were built in. ti is t's thread record.
__always_inline void store_blocked_words(task_struct *t, thread_info *ti, u32 w0, u32 w1, u32 w2, u32 w3,
                                         bool is_current) {
  static_assert(_NSIG_WORDS == 4);
  t->blocked.sig[0] = w0;
  t->blocked.sig[1] = w1;
  t->blocked.sig[2] = w2;
  t->blocked.sig[3] = w3;
  const u32 *p = t->pending.signal.sig, *g = t->signal->shared_pending.signal.sig;
  bool wants = (t->jobctl & JOBCTL_PENDING_MASK) ||
               (((p[0] | g[0]) & ~w0) | ((p[1] | g[1]) & ~w1) | ((p[2] | g[2]) & ~w2) | ((p[3] | g[3]) & ~w3));
  if (wants)
    ti->flags |= 1u << TIF_SIGPENDING;
  else if (is_current)
    ti->flags &= ~(1u << TIF_SIGPENDING);
}

// With a signal pending and other threads in the group, the shared signals
// that become blocked are handed on first; the whole change is out of line
// then, so the common one keeps no values across a call.
noinline void set_blocked_retarget(task_struct *t, thread_info *ti, u32 w0, u32 w1, u32 w2, u32 w3, bool is_current) {
  retarget_newly_blocked(t, w0, w1, w2, w3);
  store_blocked_words(t, ti, w0, w1, w2, w3, is_current);
}

// Inline in the callers on the delivery and return paths of every handled
// signal.
__always_inline void set_blocked_words(task_struct *t, thread_info *ti, u32 w0, u32 w1, u32 w2, u32 w3,
                                       bool is_current) {
  if (unlikely(ti->flags & (1u << TIF_SIGPENDING)) && !thread_group_empty(t))
    set_blocked_retarget(t, ti, w0, w1, w2, w3, is_current);
  else
    store_blocked_words(t, ti, w0, w1, w2, w3, is_current);
}

__always_inline void set_blocked(task_struct *t, const sigset_t *set, bool is_current) {
  set_blocked_words(t, is_current ? current_thread_info() : task_thread_info(t), set->sig[0], set->sig[1],
                    set->sig[2], set->sig[3], is_current);
}

constexpr u32 SIG_UNBLOCKABLE_MASK = (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1));

// The handler's mask, under the guard the caller holds: blocked ∪ mask,
// with sig when with_sig, without SIGKILL and SIGSTOP. Its bit goes into
// the word it belongs to, so the set stays in registers.
__always_inline void block_for_handler(task_struct *t, thread_info *ti, const sigset_t *mask, int sig, bool with_sig) {
  u32 w0 = t->blocked.sig[0] | mask->sig[0], w1 = t->blocked.sig[1] | mask->sig[1],
      w2 = t->blocked.sig[2] | mask->sig[2], w3 = t->blocked.sig[3] | mask->sig[3];
  if (with_sig) {
    const u32 bit = 1u << ((sig - 1) & 31);
    if (likely(sig <= 32))
      w0 |= bit;
    else if (sig <= 64)
      w1 |= bit;
    else if (sig <= 96)
      w2 |= bit;
    else
      w3 |= bit;
  }
  set_blocked_words(t, ti, w0 & ~SIG_UNBLOCKABLE_MASK, w1, w2, w3, true);
}

}  // namespace

void task_set_blocked(task_struct *t, const sigset_t *set) { set_blocked(t, set, t == current); }

void signal_set_current_blocked_raw(const sigset_t *set) {
  irq_save_guard g;
  set_blocked(current, set, true);
}

void signal_set_current_blocked(sigset_t *set) {
  const u32 w0 = set->sig[0] & ~SIG_UNBLOCKABLE_MASK;
  set->sig[0] = w0;
  irq_save_guard g;
  set_blocked_words(current, current_thread_info(), w0, set->sig[1], set->sig[2], set->sig[3], true);
}

void signal_set_current_blocked_words(u32 w0, u32 w1, u32 w2, u32 w3) {
  irq_save_guard g;
  set_blocked_words(current, current_thread_info(), w0 & ~SIG_UNBLOCKABLE_MASK, w1, w2, w3, true);
}

void signal_block_for_handler(const sigset_t *mask, int sig, bool with_sig) {
  irq_save_guard g;
  block_for_handler(current, current_thread_info(), mask, sig, with_sig);
}

void signal_setup_finish(bool failed, signal_delivery *d, bool) {
  if (failed) {
    signal_force_segv(d->sig, current);
    return;
  }
  // The restore-mask flag and the mask change under one guard: on the one
  // processor nothing comes between the flag word's load and its store.
  irq_save_guard g;
  thread_info *ti = current_thread_info();
  ti->flags &= ~(1u << TIF_RESTORE_SIGMASK);
  block_for_handler(current, ti, &d->ka.sa_mask, d->sig, !(d->ka.sa_flags & SA_NODEFER));
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  task_struct *t = current;
  if (old) *old = t->blocked;
  sigset_t n = t->blocked;
  switch (how) {
    case SIG_BLOCK:
      for (int i = 0; i < _NSIG_WORDS; i++) n.sig[i] |= set->sig[i];
      break;
    case SIG_UNBLOCK:
      for (int i = 0; i < _NSIG_WORDS; i++) n.sig[i] &= ~set->sig[i];
      break;
    case SIG_SETMASK:
      n = *set;
      break;
    default:
      return -EINVAL;
  }
  signal_set_current_blocked_raw(&n);
  return 0;
}

bool signal_is_unhandled(task_struct *t, int sig) {
  if (t->tgid == 1) return true;
  u32 h = action_of(t, sig)->sa_handler;
  return (h == SIG_DFL || h == SIG_IGN) && !t->ptrace;
}

int signal_zap_other_threads(task_struct *p) {
  int count = 0;
  p->signal->group_stop_count = 0;
  for (task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
    jobctl_clear_pending(t, JOBCTL_PENDING_MASK);
    count++;
    if (t->exit_state) continue;
    sigaddset(&t->pending.signal, SIGKILL);
    signal_wake_task(t, TASK_WAKEKILL);
  }
  return count;
}

int signal_do_sigaction(int sig, const k_sigaction *act, k_sigaction *oact) {
  task_struct *t = current;
  if (sig < 1 || sig > _NSIG || (act && sig_kernel_only(sig))) return -EINVAL;
  irq_save_guard g;
  k_sigaction *k = action_of(t, sig);
  if (oact) *oact = *k;
  if (act) {
    *k = *act;
    sigdelset(&k->sa_mask, SIGKILL);
    sigdelset(&k->sa_mask, SIGSTOP);
    if (sig_handler_ignored(k->sa_handler, sig)) {
      sigset_t m;
      sigemptyset(&m);
      sigaddset(&m, sig);
      flush_from_all(t, &m);
    }
  }
  return 0;
}

int siginfo_copy_to_user(u32 to, const siginfo *from) {
  if (!access_ok(to, sizeof(siginfo))) return -EFAULT;
  if (from->si_code < 0) return copy_to_user(to, from, sizeof(siginfo)) ? -EFAULT : 0;
  int err = 0;
  int code = (int)(s16)(from->si_code & 0xffff);
  err |= __put_user_u32((u32)from->si_signo, to);
  err |= __put_user_u32((u32)from->si_errno, to + 8);
  err |= __put_user_u32((u32)code, to + 4);
  u32 words = 2;
  switch (from->si_code & 0xffff0000) {
    case __SI_KILL: words = 2; break;
    case __SI_TIMER: words = 3; break;
    case __SI_POLL: words = 2; break;
    case __SI_FAULT:
      words = 1;
      if (from->si_signo == SIGBUS && (code == 4 || code == 5)) err |= __put_user_u16(from->f[1] & 0xffff, to + 16);
      if (from->si_signo == SIGSEGV && code == 3) words = 4;
      break;
    case __SI_CHLD: words = 5; break;
    case __SI_RT:
    case __SI_MESGQ: words = 3; break;
    case __SI_SYS: words = 3; break;
    default: words = 2; break;
  }
  for (u32 i = 0; i < words; i++) {
    if (i == 1 && (from->si_code & 0xffff0000) == __SI_FAULT && words == 4) continue;
    err |= __put_user_u32(from->f[i], to + 12 + 4 * i);
  }
  return err ? -EFAULT : 0;
}

bool signal_on_altstack(u32 sp) {
  task_struct *t = current;
  return t->sas_ss_size && t->sas_ss_sp < sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

int signal_save_altstack(u32 uss, u32 sp) {
  task_struct *t = current;
  u32 flags = !t->sas_ss_size ? SS_DISABLE : signal_on_altstack(sp) ? SS_ONSTACK : 0;
  int err = __put_user_u32(t->sas_ss_sp, uss);
  err |= __put_user_u32(t->sas_ss_size, uss + 4);
  err |= __put_user_u32(flags, uss + 8);
  return err ? -EFAULT : 0;
}

long do_no_restart_syscall(restart_block *) { return -EINTR; }
