// Exit and wait. A thread ends by do_exit: it releases its resources in a
// fixed order, hands its children to a new parent, notifies its own parent
// and becomes a zombie or is released at once, and switches away for the
// last time. Parents collect zombies and stop/continue events with wait4,
// waitpid and waitid.
//
// Locking: task lists, parents and exit states change with interrupts off
// (the task-list lock of this uniprocessor kernel). A reaper claims a
// zombie by changing its exit state before it lets go of the lock, so two
// waiters never reap the same child. The final release of a task record is
// deferred by RCU, so readers that found the task under RCU may still use it.
#include <veska/iocontext.h>
#include <veska/pipe.h>
#include <veska/oom.h>
#include <veska/tty.h>
#include <veska/bug.h>
#include <veska/completion.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/ipc.h>
#include <veska/irqflags.h>
#include <veska/panic.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/sys.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/posix-timers.h>
#include <veska/ptrace.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/futex.h>
#include <veska/slab.h>
#include <veska/sched/mm.h>
#include <veska/mmap.h>
#include <veska/sched/rq.h>
#include <veska/task_work.h>
#include <veska/coredump.h>
#include <veska/wait.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000

#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

#define P_ALL 0
#define P_PID 1
#define P_PGID 2

// ---------------------------------------------------------------------------
// Notifying the parent.

static void wake_up_parent(task_struct *p, task_struct *parent) {
  __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

// Tells the parent that `tsk` died with `sig`; true when the parent does
// not want to reap it (it ignores SIGCHLD or asked not to wait), so the
// child is released at once. Interrupts are off.
static bool notify_parent_of_exit(task_struct *tsk, int sig) { return signal_notify_parent(tsk, sig); }

void signal_wake_up_parent(task_struct *child, task_struct *parent) { wake_up_parent(child, parent); }

// ---------------------------------------------------------------------------
// Orphaned process groups.

static struct pid *task_pgrp(task_struct *t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
static struct pid *task_session(task_struct *t) { return t->group_leader->pids[PIDTYPE_SID].pid; }

static bool will_become_orphaned_pgrp(struct pid *pgrp, task_struct *ignored) {
  task_struct *p;
  do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    if (p == ignored || (p->exit_state && thread_group_empty(p)) || p->real_parent->pid == 1) continue;
    if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p)) return false;
  }
  while_each_pid_task(pgrp, PIDTYPE_PGID, p);
  return true;
}

bool current_pgrp_is_orphaned() {
  irq_save_guard g;
  return will_become_orphaned_pgrp(task_pgrp(current), nullptr);
}

static bool has_stopped_jobs(struct pid *pgrp) {
  task_struct *p;
  do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    if (p->signal->flags & SIGNAL_STOP_STOPPED) return true;
  }
  while_each_pid_task(pgrp, PIDTYPE_PGID, p);
  return false;
}

// A group that is now orphaned and has a stopped member gets SIGHUP and
// SIGCONT, so it is not left stopped with nobody to continue it.
static void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent) {
  struct pid *pgrp = task_pgrp(tsk);
  task_struct *ignored_task = tsk;
  if (!parent)
    parent = tsk->real_parent;
  else
    ignored_task = nullptr;
  if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
      will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
    // Only the signal core stops groups, so it is there when this holds.
    {
      kill_pgrp(pgrp, SIGHUP, 1);
      kill_pgrp(pgrp, SIGCONT, 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Release.

static void delayed_put_task_struct(deferred_callback *rcu) {
  put_task_struct(container_of(rcu, task_struct, rcu));
}

static void unhash_process(task_struct *p, bool group_dead) {
  nr_threads--;
  pid_detach(p, PIDTYPE_PID);
  if (group_dead) {
    pid_detach(p, PIDTYPE_PGID);
    pid_detach(p, PIDTYPE_SID);
    list_del_rcu(&p->tasks);
    list_del_init(&p->sibling);
    process_count_dec();
  }
  list_del_rcu(&p->thread_group);
  list_del_rcu(&p->thread_node);
}

// Interrupts are off.
static void exit_signal_group(task_struct *tsk) {
  signal_group *sig = tsk->signal;
  bool group_dead = thread_group_leader(tsk);
  sighand *sh = tsk->sighand;
  if (group_dead) {
    tty_kref_put(sig->tty);
    sig->tty = nullptr;
  } else {
    // An old leader released by an exec from another thread: the process
    // CPU timers are aimed at it and must not outlive its signal tables.
    if (tsk->pids[PIDTYPE_PID].pid == sig->leader_pid) posix_cpu_timers_group_exit(tsk);
    if (sig->notify_count > 0 && !--sig->notify_count) wake_up_process(sig->group_exit_task);
    if (tsk == sig->curr_target) sig->curr_target = next_thread(tsk);
  }
  sig->stats_seq++;
  sig->user_ticks += tsk->user_ticks;
  sig->system_ticks += tsk->system_ticks;
  sig->guest_ticks += tsk->guest_ticks;
  sig->min_flt += tsk->min_flt;
  sig->maj_flt += tsk->maj_flt;
  sig->nvcsw += tsk->voluntary_switches;
  sig->nivcsw += tsk->involuntary_switches;
  sig->dead_threads_runtime += tsk->fair_entity.total_runtime;
  sig->stats_seq++;
  sig->nr_threads--;
  unhash_process(tsk, group_dead);
  init_sigpending(&tsk->pending);
  tsk->sighand = nullptr;
  sighand_put(sh);
  thread_flag_clear(task_thread_info(tsk), TIF_SIGPENDING);
  if (group_dead) init_sigpending(&sig->shared_pending);
}

void task_release(task_struct *p) {
  for (;;) {
    __atomic_fetch_sub(&p->real_cred->user->processes, 1, __ATOMIC_RELAXED);
    proc_task_dentries_flush(p);
    task_struct *leader;
    bool zap_leader = false;
    {
      irq_save_guard g;
      if (p->ptrace) ptrace_unlink_tracee(p);
      BUG_ON(!list_empty(&p->ptraced) || !list_empty(&p->ptrace_entry));
      exit_signal_group(p);
      // The last thread of a group whose leader is a zombie reports the
      // leader to its parent.
      leader = p->group_leader;
      if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        zap_leader = notify_parent_of_exit(leader, leader->exit_signal);
        if (zap_leader) leader->exit_state = EXIT_DEAD;
      }
    }
    call_rcu(&p->rcu, delayed_put_task_struct);
    if (!zap_leader) return;
    p = leader;
  }
}

// ---------------------------------------------------------------------------
// Reparenting.

static task_struct *find_alive_thread(task_struct *p) {
  task_struct *t;
  for_each_thread_of(p, t) {
    if (!(t->task_flags & PF_EXITING)) return t;
  }
  return nullptr;
}

// Interrupts are off; they come back on before the panic.
static task_struct *find_child_reaper(task_struct *father) {
  pid_ns_record *ns = task_active_pid_ns(father);
  task_struct *reaper = ns->child_reaper;
  if (reaper != father) return reaper;
  reaper = find_alive_thread(father);
  if (reaper) {
    ns->child_reaper = reaper;
    return reaper;
  }
  local_irq_enable();
  if (ns == &init_pid_ns) {
    int code = father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code;
    panic("Attempted to kill init! exitcode=0x%08x\n", code);
  }
  BUG();  // there are no other pid namespaces
}

static task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper) {
  task_struct *thread = find_alive_thread(father);
  if (thread) return thread;
  if (father->signal->has_child_subreaper) {
    for (task_struct *reaper = father->real_parent; reaper != &init_task && reaper != child_reaper;
         reaper = reaper->real_parent) {
      if (reaper->group_leader == child_reaper->group_leader) break;
      if (!reaper->signal->is_child_subreaper) continue;
      thread = find_alive_thread(reaper);
      if (thread) return thread;
    }
  }
  return child_reaper;
}

static void reparent_leader(task_struct *father, task_struct *p, list_head *dead) {
  if (p->exit_state == EXIT_DEAD) return;
  p->exit_signal = SIGCHLD;
  if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
    if (notify_parent_of_exit(p, p->exit_signal)) {
      p->exit_state = EXIT_DEAD;
      list_add(&p->ptrace_entry, dead);
    }
  }
  kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(task_struct *father, list_head *dead) {
  task_struct *reaper = find_child_reaper(father);
  if (list_empty(&father->children)) return;
  reaper = find_new_reaper(father, reaper);
  task_struct *p;
  list_for_each_entry(p, &father->children, sibling) {
    task_struct *t;
    for_each_thread_of(p, t) {
      t->real_parent = reaper;
      if (t->parent == father) {
        BUG_ON(t->ptrace);
        t->parent = t->real_parent;
      }
      if (t->pdeath_signal) send_sig(t->pdeath_signal, t, 0);
    }
    if (reaper->group_leader != father->group_leader) reparent_leader(father, p, dead);
  }
  list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(task_struct *tsk, bool group_dead) {
  LIST_HEAD(dead);
  {
    irq_save_guard g;
    ptrace_exit_tracer(tsk, &dead);
    forget_original_parent(tsk, &dead);
    if (group_dead) kill_orphaned_pgrp(tsk->group_leader, nullptr);
    bool autoreap;
    if (tsk->ptrace) {
      // The tracer reaps a traced task; its real parent hears of it after.
      bool own = thread_group_leader(tsk) && thread_group_empty(tsk) && tsk->parent == tsk->real_parent;
      notify_parent_of_exit(tsk, own ? tsk->exit_signal : SIGCHLD);
      autoreap = false;
    } else if (thread_group_leader(tsk)) {
      autoreap = thread_group_empty(tsk) && notify_parent_of_exit(tsk, tsk->exit_signal);
    } else {
      autoreap = true;  // a thread is never waited for
    }
    tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
    if (tsk->exit_state == EXIT_DEAD) list_add(&tsk->ptrace_entry, &dead);
    if (tsk->signal->notify_count < 0) wake_up_process(tsk->signal->group_exit_task);
  }
  task_struct *p, *n;
  list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
    list_del_init(&p->ptrace_entry);
    task_release(p);
  }
}

// ---------------------------------------------------------------------------
// Exit.

static void complete_vfork_done(task_struct *tsk) {
  completion *vfork;
  {
    irq_save_guard g;
    vfork = tsk->vfork_done;
    tsk->vfork_done = nullptr;
  }
  if (vfork) complete(vfork);
}

void mm_release_task(task_struct *tsk, mm_struct *mm) {
  if (tsk->robust_list) {
    fx_exit_robust_list(tsk);
    tsk->robust_list = 0;
  }
  if (!list_empty(&tsk->pi_state_list)) fx_exit_pi_list(tsk);
  if (tsk->clear_child_tid) {
    // Writing the word needs a user address space shared with others; a
    // thread waiting for this one to end sleeps on it.
    if (mm && !(tsk->signal->flags & SIGNAL_GROUP_COREDUMP) && !put_user_u32(0, tsk->clear_child_tid))
      (void)sys_futex(tsk->clear_child_tid, FUTEX_WAKE, 1, 0, 0, 0);
    tsk->clear_child_tid = 0;
  }
  if (tsk->vfork_done) complete_vfork_done(tsk);
}

// The task lets go of its address space; the record stays referenced as
// the active one until the task's last switch away.
static void exit_mm(task_struct *tsk) {
  mm_struct *mm = tsk->mm;
  if (!mm) return;
  // A core dump of this address space waits for its users to stop here.
  coredump_exit_wait(tsk);
  mmgrab(mm);
  {
    irq_save_guard g;
    tsk->mm = nullptr;
  }
  mmput(mm);
  // Its memory is back: the next out-of-memory request may choose again.
  if (thread_flag_test(task_thread_info(tsk), TIF_MEMDIE)) oom_clear_victim();
}

__noreturn void do_exit(long code) {
  task_struct *tsk = current;
  WARN_ONCE(tsk->plug, "kernel/exit: exiting with queued block requests\n");
  if (in_interrupt()) panic("Aiee, killing interrupt handler!");
  if (!tsk->pid) panic("Attempted to kill the idle task!");
  set_addr_limit(USER_ADDR_LIMIT);
  ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);

  if (tsk->task_flags & PF_EXITING) {
    // A fault during exit: stop here rather than fault again.
    printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
    tsk->task_flags |= PF_EXITPIDONE;
    set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) schedule();
  }
  signal_exit_thread(tsk);

  if (preempt_count()) {
    printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
    preempt_count_set(0);
  }

  bool group_dead = __atomic_sub_fetch(&tsk->signal->live, 1, __ATOMIC_ACQ_REL) == 0;
  posix_cpu_timers_thread_exit(tsk);
  if (group_dead) {
    hrtimer_cancel(&tsk->signal->real_timer);
    posix_timers_delete_all(tsk->signal);
    posix_cpu_timers_group_exit(tsk);
  }
  tsk->exit_code = (int)code;
  mm_release_task(tsk, tsk->mm);
  exit_mm(tsk);
  sem_undo_exit(tsk);
  shm_exit(tsk);
  task_files_exit(tsk);
  task_fs_exit(tsk);
  if (group_dead) tty_drop_controlling_terminal(1);
  if (tsk->io_context) task_io_context_exit(tsk);
  task_works_run();
  nsproxy_exit(tsk);
  mips_thread_exit_hook();
  exit_notify(tsk, group_dead);

  tsk->task_flags |= PF_EXITPIDONE;
  kfree(tsk->pi_state_cache);
  tsk->pi_state_cache = nullptr;
  if (tsk->splice_pipe) {
    pipe_info_free(tsk->splice_pipe);
    tsk->splice_pipe = nullptr;
  }
  tsk->task_frag_page = nullptr;

  local_irq_disable();
  tsk->run_state = TASK_DEAD;
  tsk->task_flags |= PF_NOFREEZE;
  schedule();
  BUG();
}

__noreturn void complete_and_exit(completion *comp, long code) {
  if (comp) complete(comp);
  do_exit(code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

__noreturn void group_exit_all(int exit_code) {
  BUG_ON(exit_code & 0x80);  // core dumps are signalled, never asked for
  signal_group *sig = current->signal;
  // A core dump in progress counts as a group exit: its code is the dump's.
  if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
    exit_code = sig->group_exit_code;
  } else if (!thread_group_empty(current)) {
    irq_save_guard g;
    if (sig->flags & SIGNAL_GROUP_EXIT) {
      exit_code = sig->group_exit_code;
    } else {
      sig->group_exit_code = exit_code;
      sig->flags = SIGNAL_GROUP_EXIT;
      // The other threads die of SIGKILL on their way back to user mode.
      signal_zap_other_threads(current);
    }
  }
  do_exit(exit_code);
}

long sys_exit_group(int error_code) { group_exit_all((error_code & 0xff) << 8); }

// ---------------------------------------------------------------------------
// Wait.

struct wait_request {
  pid_type wo_type;  // PIDTYPE_MAX: any child
  int wo_flags;
  struct pid *wo_pid;
  u32 wo_info;    // user siginfo, or 0
  u32 wo_stat;    // user status word, or 0
  u32 wo_rusage;  // user rusage, or 0
  wait_queue_entry child_wait;
  int notask_error;
};

static struct pid *task_pid_type(task_struct *task, pid_type type) {
  if (type != PIDTYPE_PID) task = task->group_leader;
  return task->pids[type].pid;
}

static bool eligible_pid(wait_request *wo, task_struct *p) {
  return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int child_wait_wake(wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  wait_request *wo = container_of(wait, wait_request, child_wait);
  task_struct *p = (task_struct *)key;
  if (!eligible_pid(wo, p)) return 0;
  if ((wo->wo_flags & __WNOTHREAD) && wait->sleeper != p->parent) return 0;
  return default_wake_function(wait, mode, sync, key);
}

// Whether the child is one this wait asks about: 0 no, 1 yes, 2 yes but
// hidden from this (natural) parent.
static int eligible_child(wait_request *wo, bool ptrace, task_struct *p) {
  if (!eligible_pid(wo, p)) return 0;
  if (ptrace || (wo->wo_flags & __WALL)) return 1;
  if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) return 0;
  return 1;
}

// The resource-usage record of a reaped child: its own and its reaped
// children's usage.
static int put_rusage(u32 addr, task_struct *p) {
  rusage_k r;
  rusage_collect(p, RUSAGE_BOTH, &r);
  return rusage_to_user(&r, addr);
}

// Writes the siginfo fields in order, stopping at the first fault.
static int put_wait_siginfo(u32 info, int code, int status, int pid, u32 uid) {
  const u32 fields[6] = {SIGCHLD, 0, (u32)code, (u32)pid, uid, (u32)status};
  static const u32 offsets[6] = {0, 8, 4, 12, 16, 20};
  for (unsigned i = 0; i < 6; i++)
    if (put_user_u32(fields[i], info + offsets[i])) return -EFAULT;
  return 0;
}

static u32 reported_uid(task_struct *p) {
  u32 uid = p->real_cred->uid;
  return uid == INVALID_UID ? 65534 : uid;
}

// The usage, status word and record of a dead child to the waiter: its pid,
// or -EFAULT.
static int put_exit_report(wait_request *wo, task_struct *p, int status, int pid, u32 uid) {
  int retval = wo->wo_rusage ? put_rusage(wo->wo_rusage, p) : 0;
  if (!retval && wo->wo_stat) retval = put_user_u32((u32)status, wo->wo_stat);
  if (!retval && wo->wo_info) {
    int why = (status & 0x7f) ? ((status & 0x80) ? CLD_DUMPED : CLD_KILLED) : CLD_EXITED;
    int st = why == CLD_EXITED ? (status >> 8) & 0xff : status & 0x7f;
    retval = put_wait_siginfo(wo->wo_info, why, st, pid, uid);
  }
  return retval ? retval : pid;
}

static int wait_task_zombie(wait_request *wo, task_struct *p) {
  int pid = task_pid_vnr(p);
  u32 uid = reported_uid(p);
  if (!(wo->wo_flags & WEXITED)) return 0;
  if (wo->wo_flags & WNOWAIT) {
    int status = p->exit_code;
    get_task_struct(p);
    local_irq_enable();
    int why = (status & 0x7f) ? ((status & 0x80) ? CLD_DUMPED : CLD_KILLED) : CLD_EXITED;
    int st = why == CLD_EXITED ? (status >> 8) & 0xff : status & 0x7f;
    int ret = pid;
    if (wo->wo_rusage && put_rusage(wo->wo_rusage, p)) ret = -EFAULT;
    put_task_struct(p);
    if (wo->wo_info && ret > 0 && put_wait_siginfo(wo->wo_info, why, st, pid, uid)) ret = -EFAULT;
    return ret;
  }
  // Claim it: only the first waiter to move the state goes on.
  int expected = EXIT_ZOMBIE;
  if (!__atomic_compare_exchange_n(&p->exit_state, &expected, EXIT_DEAD, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return 0;
  if (thread_group_leader(p)) {
    signal_group *psig = current->signal, *sig = p->signal;
    u64 ut, st;
    thread_group_cputime_scaled(p, &ut, &st);
    psig->cuser_ticks += ut + sig->cuser_ticks;
    psig->csystem_ticks += st + sig->csystem_ticks;
    psig->cguest_ticks += sig->guest_ticks + sig->cguest_ticks;
    psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
    psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
    psig->cnvcsw += p->voluntary_switches + sig->nvcsw + sig->cnvcsw;
    psig->cnivcsw += p->involuntary_switches + sig->nivcsw + sig->cnivcsw;
    psig->cinblock += sig->inblock + sig->cinblock;
    psig->coublock += sig->oublock + sig->coublock;
    unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
    if (psig->cmaxrss < maxrss) psig->cmaxrss = maxrss;
  }
  local_irq_enable();
  int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
  int retval = put_exit_report(wo, p, status, pid, uid);
  task_release(p);
  return retval;
}

// A tracer that is not the real parent collects a traced zombie's status;
// the tracee goes back to its real parent, which reaps it.
static int wait_traced_zombie(wait_request *wo, task_struct *p) {
  if (!(wo->wo_flags & WEXITED)) return 0;
  int expected = EXIT_ZOMBIE;
  if (!__atomic_compare_exchange_n(&p->exit_state, &expected, EXIT_TRACE, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return 0;
  int pid = task_pid_vnr(p);
  u32 uid = reported_uid(p);
  int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
  get_task_struct(p);
  bool release;
  {
    // Interrupts are off here.
    p->exit_state = EXIT_ZOMBIE;
    release = ptrace_detach_release(current, p);
  }
  local_irq_enable();
  int retval = put_exit_report(wo, p, status, pid, uid);
  put_task_struct(p);
  if (release) task_release(p);
  return retval;
}

static int wait_task_stopped(wait_request *wo, bool ptrace, task_struct *p) {
  if (!ptrace && !(wo->wo_flags & WUNTRACED)) return 0;
  // A tracer sees the tracee's own stop code, a parent the group's.
  int *code = nullptr;
  if (ptrace) {
    if ((p->run_state & __TASK_TRACED) && !(p->jobctl & JOBCTL_LISTENING)) code = &p->exit_code;
  } else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
    code = &p->signal->group_exit_code;
  }
  int exit_code = code ? *code : 0;
  if (!exit_code) return 0;
  if (!(wo->wo_flags & WNOWAIT)) *code = 0;
  int pid = task_pid_vnr(p);
  u32 uid = reported_uid(p);
  get_task_struct(p);
  local_irq_enable();
  int retval = wo->wo_rusage ? put_rusage(wo->wo_rusage, p) : 0;
  if (!retval && wo->wo_stat) retval = put_user_u32((u32)((exit_code << 8) | 0x7f), wo->wo_stat);
  if (!retval && wo->wo_info)
    retval = put_wait_siginfo(wo->wo_info, ptrace ? CLD_TRAPPED : CLD_STOPPED, exit_code, pid, uid);
  if (!retval) retval = pid;
  put_task_struct(p);
  return retval;
}

static int wait_task_continued(wait_request *wo, task_struct *p) {
  if (!(wo->wo_flags & WCONTINUED)) return 0;
  if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) return 0;
  if (!(wo->wo_flags & WNOWAIT)) p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
  int pid = task_pid_vnr(p);
  u32 uid = reported_uid(p);
  get_task_struct(p);
  local_irq_enable();
  int retval;
  if (!wo->wo_info) {
    retval = wo->wo_rusage ? put_rusage(wo->wo_rusage, p) : 0;
    if (!retval && wo->wo_stat) retval = put_user_u32(0xffff, wo->wo_stat);
    if (!retval) retval = pid;
  } else {
    retval = put_wait_siginfo(wo->wo_info, CLD_CONTINUED, SIGCONT, pid, uid);
    if (!retval) retval = pid;
  }
  put_task_struct(p);
  return retval;
}

// Interrupts are off on entry; a non-zero result returns with them on.
static int wait_consider_task(wait_request *wo, bool ptrace, task_struct *p) {
  if (p->exit_state == EXIT_DEAD) return 0;
  int ret = eligible_child(wo, ptrace, p);
  if (!ret) return 0;
  // A real parent that is also the tracer waits for it as the tracer.
  if (!ptrace && p->ptrace && p->parent == p->real_parent) ptrace = true;
  if (p->exit_state == EXIT_TRACE) {
    if (!ptrace) wo->notask_error = 0;
    return 0;
  }
  if (p->exit_state == EXIT_ZOMBIE) {
    // A leader with live threads is reported by its last thread.
    bool delay_group_leader = thread_group_leader(p) && !thread_group_empty(p);
    if (!delay_group_leader && (ptrace || !p->ptrace)) {
      if (ptrace && p->real_parent->group_leader != current->group_leader) return wait_traced_zombie(wo, p);
      return wait_task_zombie(wo, p);
    }
    if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED))) wo->notask_error = 0;
  } else {
    wo->notask_error = 0;
  }
  ret = wait_task_stopped(wo, ptrace, p);
  if (ret) return ret;
  return wait_task_continued(wo, p);
}

static int do_wait_thread(wait_request *wo, task_struct *tsk) {
  task_struct *p;
  list_for_each_entry(p, &tsk->children, sibling) {
    int ret = wait_consider_task(wo, false, p);
    if (ret) return ret;
  }
  list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
    int ret = wait_consider_task(wo, true, p);
    if (ret) return ret;
  }
  return 0;
}

static long do_wait(wait_request *wo) {
  long retval;
  init_waitqueue_func_entry(&wo->child_wait, child_wait_wake);
  wo->child_wait.sleeper = current;
  add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
  wo->notask_error = -ECHILD;
  if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type]))) goto notask;
  set_current_state(TASK_INTERRUPTIBLE);
  local_irq_disable();
  {
    task_struct *tsk = current;
    do {
      retval = do_wait_thread(wo, tsk);
      if (retval) goto end;  // interrupts came back on with the result
      if (wo->wo_flags & __WNOTHREAD) break;
      tsk = next_thread(tsk);
    } while (tsk != current);
  }
  local_irq_enable();
notask:
  retval = wo->notask_error;
  if (!retval && !(wo->wo_flags & WNOHANG)) {
    retval = -ERESTARTSYS;
    if (!signal_pending(current)) {
      schedule();
      goto repeat;
    }
  }
end:
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
  return retval;
}

long kernel_wait4(int upid, u32 stat_addr, int options, u32 ru_addr) {
  if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)) return -EINVAL;
  wait_request wo = {};
  struct pid *pid = nullptr;
  pid_type type;
  if (upid == -1) {
    type = PIDTYPE_MAX;
  } else if (upid < 0) {
    type = PIDTYPE_PGID;
    pid = find_get_pid(-upid);
  } else if (upid == 0) {
    type = PIDTYPE_PGID;
    pid = get_task_pid(current, PIDTYPE_PGID);
  } else {
    type = PIDTYPE_PID;
    pid = find_get_pid(upid);
  }
  wo.wo_type = type;
  wo.wo_pid = pid;
  wo.wo_flags = options | WEXITED;
  wo.wo_stat = stat_addr;
  wo.wo_rusage = ru_addr;
  long ret = do_wait(&wo);
  put_pid(pid);
  return ret;
}

long sys_wait4(int upid, u32 stat_addr, int options, u32 ru_addr) {
  return kernel_wait4(upid, stat_addr, options, ru_addr);
}

long sys_waitpid(int upid, u32 stat_addr, int options) { return kernel_wait4(upid, stat_addr, options, 0); }

long sys_waitid(int which, int upid, u32 infop, int options, u32 ru_addr) {
  if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED)) return -EINVAL;
  if (!(options & (WEXITED | WSTOPPED | WCONTINUED))) return -EINVAL;
  pid_type type;
  struct pid *pid = nullptr;
  switch (which) {
    case P_ALL:
      type = PIDTYPE_MAX;
      break;
    case P_PID:
      type = PIDTYPE_PID;
      if (upid <= 0) return -EINVAL;
      break;
    case P_PGID:
      type = PIDTYPE_PGID;
      if (upid <= 0) return -EINVAL;
      break;
    default:
      return -EINVAL;
  }
  if (type < PIDTYPE_MAX) pid = find_get_pid(upid);
  wait_request wo = {};
  wo.wo_type = type;
  wo.wo_pid = pid;
  wo.wo_flags = options;
  wo.wo_info = infop;
  wo.wo_rusage = ru_addr;
  long ret = do_wait(&wo);
  if (ret > 0) {
    ret = 0;
  } else if (ret == 0 && infop) {
    // Nothing to report: clear the record the caller may test.
    static const u32 offsets[6] = {0, 8, 4, 12, 16, 20};
    for (u32 off : offsets)
      if (put_user_u32(0, infop + off)) {
        ret = -EFAULT;
        break;
      }
  }
  put_pid(pid);
  return ret;
}
