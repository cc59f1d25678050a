// Process copy and the task record's life cycle: the process caches, the
// thread limit, fork/clone/kernel threads, and the release of a task
// record when its last reference goes.
//
// task_copy_process builds the child by copying or sharing each resource
// of the caller in a fixed order, and on failure unwinds exactly what it
// built, in reverse. The file table, file-system context, namespaces,
// System V semaphore undo lists and I/O contexts have no owner code in
// this kernel yet, so no task carries one; the copy asserts that instead
// of sharing records nothing could release.
#include <veska/iocontext.h>
#include <veska/signalfd.h>
#include <veska/tty.h>
#include <veska/bug.h>
#include <veska/completion.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/init.h>
#include <veska/ipc.h>
#include <veska/irqflags.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/panic.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/itimer.h>
#include <veska/ptrace.h>
#include <veska/sched.h>
#include <veska/sched/mm.h>
#include <veska/sched/rq.h>
#include <veska/slab.h>
#include <veska/sysctl.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

int nr_threads = 1;  // the idle task
unsigned long total_forks;
int max_threads;
static int nr_processes_count;
// Default core-dump filter bits of new address spaces.
// Filter bits 0, 1 and 5 (anonymous private and shared memory, private
// huge pages), already shifted into the address-space flags.
unsigned long default_dump_filter = ((1 << 0) | (1 << 1) | (1 << 5)) << 2;

static kmem_cache *task_struct_cachep;
static kmem_cache *sighand_cachep;
static kmem_cache *signal_cachep;

#define MIN_THREADS 20
#define MAX_THREADS 0x3fffffff  // the largest thread id the futex owner field holds

int process_count_get() { return __atomic_load_n(&nr_processes_count, __ATOMIC_RELAXED); }
void process_count_dec() { __atomic_fetch_sub(&nr_processes_count, 1, __ATOMIC_RELAXED); }

// ---------------------------------------------------------------------------
// Limits and start-up.

void max_threads_set(unsigned int suggested) {
  // The 8 KiB stacks of all threads stay within one eighth of memory.
  u64 threads = (u64)totalram_pages * 4096 / (8 * THREAD_SIZE);
  if (threads > MAX_THREADS) threads = MAX_THREADS;
  if (threads > suggested) threads = suggested;
  if (threads < MIN_THREADS) threads = MIN_THREADS;
  max_threads = (int)threads;
}

// /proc/sys/kernel/threads-max: the limit through the bounded integer
// handler on a copy; a written value can only lower it below the memory
// bound.
int threads_max_sysctl(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int threads = max_threads;
  int min = MIN_THREADS, max = MAX_THREADS;
  sysctl_table copy = *t;
  copy.data = &threads;
  copy.extra1 = &min;
  copy.extra2 = &max;
  int ret = proc_dointvec_minmax(&copy, write, ubuf, lenp, ppos);
  if (ret || !write) return ret;
  max_threads_set((unsigned)threads);
  return 0;
}

void __init fork_setup() {
  task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 8, SLAB_PANIC, nullptr);
  max_threads_set(MAX_THREADS);
  signal_group *sig = init_task.signal;
  sig->rlim[RLIMIT_NPROC].rlim_cur = sig->rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
  sig->rlim[RLIMIT_SIGPENDING] = sig->rlim[RLIMIT_NPROC];
  itimer_real_init(sig);
}

static void sighand_cache_ctor(void *data) {
  sighand *sh = (sighand *)data;
  init_waitqueue_head(&sh->signalfd_wqh);
}

void __init process_caches_setup() {
  sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_cache_ctor);
  signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_group), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  mm_cache_setup();
  nsproxy_cache_init();
  files_table_cache_init();
  fs_struct_cache_init();
}

int __init coredump_filter_setup(char *value) {
  if (!value) return 0;
  default_dump_filter = (simple_strtoul(value, nullptr, 0) << 2) & 0x7fc;
  return 1;
}

// ---------------------------------------------------------------------------
// The task record.

void task_stack_end_mark(task_struct *p) { *end_of_stack(p) = STACK_END_MAGIC; }

void set_task_comm(task_struct *p, const char *name) {
  irq_save_guard g;
  strscpy(p->comm, name, sizeof p->comm);
}

char *get_task_comm(char *buf, const task_struct *p) {
  irq_save_guard g;
  strscpy(buf, p->comm, TASK_COMM_LEN);
  return buf;
}

static void free_task(task_struct *tsk) {
  kernel_stack_account(tsk->stack, -1);
  free_pages((unsigned long)tsk->stack, 1);
  kmem_cache_free(task_struct_cachep, tsk);
}

static void free_signal_group(signal_group *sig) {
  tty_kref_put(sig->tty);
  put_pid(sig->tty_old_pgrp);
  kmem_cache_free(signal_cachep, sig);
}

void sighand_put(sighand *sh) {
  if (__atomic_sub_fetch(&sh->count, 1, __ATOMIC_ACQ_REL) == 0) {
    // Pollers of a signalfd learn that the table is gone.
    signalfd_sighand_release(sh);
    kmem_cache_free(sighand_cachep, sh);
  }
}

void __put_task_struct(task_struct *tsk) {
  WARN_ON(!tsk->exit_state);
  WARN_ON(__atomic_load_n(&tsk->usage_count, __ATOMIC_RELAXED));
  WARN_ON(tsk == current);
  task_creds_exit(tsk);
  if (tsk->signal && __atomic_sub_fetch(&tsk->signal->sigcnt, 1, __ATOMIC_ACQ_REL) == 0)
    free_signal_group(tsk->signal);
  free_task(tsk);
}

// The record and the kernel stack of a copy of `orig`.
static task_struct *dup_task_struct(task_struct *orig) {
  task_struct *tsk = (task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
  if (!tsk) return nullptr;
  void *stack = (void *)__get_free_pages(GFP_KERNEL, 1);
  if (!stack) {
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
  }
  if (mips_task_dup(tsk, orig)) {
    free_pages((unsigned long)stack, 1);
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
  }
  tsk->stack = stack;
  kernel_stack_account(stack, 1);
  thread_info *ti = task_thread_info(tsk);
  *ti = *task_thread_info(orig);
  ti->task = tsk;
  clear_tsk_need_resched(tsk);
  task_stack_end_mark(tsk);
  tsk->stack_canary = prandom_u32();
  tsk->usage_count = 2;  // itself, and its parent's reaping
  tsk->splice_pipe = nullptr;
  tsk->task_frag_page = nullptr;
  tsk->wake_link = nullptr;
  return tsk;
}

// The descriptor table: shared with CLONE_FILES, else copied.
static int copy_files(unsigned long clone_flags, task_struct *tsk) {
  files_table *oldf = current->files;
  if (!oldf) return 0;
  if (clone_flags & CLONE_FILES) {
    __atomic_fetch_add(&oldf->count, 1, __ATOMIC_RELAXED);
    tsk->files = oldf;
    return 0;
  }
  int error;
  files_table *newf = files_table_dup(oldf, &error);
  if (!newf) return error;
  tsk->files = newf;
  return 0;
}

// Root, working directory and umask: shared with CLONE_FS, else copied.
static int copy_fs(unsigned long clone_flags, task_struct *tsk) {
  fs_struct *fs = current->fs;
  if (!fs) return 0;
  if (clone_flags & CLONE_FS) {
    spin_lock_guard g(&fs->lock);
    fs->users++;
    tsk->fs = fs;
    return 0;
  }
  tsk->fs = fs_struct_copy(fs);
  return tsk->fs ? 0 : -ENOMEM;
}

sighand *sighand_dup(const sighand *from) {
  sighand *sh = (sighand *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
  if (!sh) return nullptr;
  sh->count = 1;
  {
    // Under the table's lock: a sigaction by another sharer is copied whole.
    irq_save_guard g;
    memcpy(sh->action, from->action, sizeof sh->action);
  }
  return sh;
}

static int copy_sighand(unsigned long clone_flags, task_struct *tsk) {
  if (clone_flags & CLONE_SIGHAND) {
    __atomic_fetch_add(&current->sighand->count, 1, __ATOMIC_RELAXED);
    return 0;
  }
  tsk->sighand = sighand_dup(current->sighand);
  return tsk->sighand ? 0 : -ENOMEM;
}

static int copy_signal(unsigned long clone_flags, task_struct *tsk) {
  if (clone_flags & CLONE_THREAD) return 0;
  signal_group *sig = (signal_group *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
  tsk->signal = sig;
  if (!sig) return -ENOMEM;
  signal_group *cur = current->signal;
  sig->sigcnt = 1;
  sig->live = 1;
  sig->nr_threads = 1;
  INIT_LIST_HEAD(&sig->thread_head);
  list_add_tail(&tsk->thread_node, &sig->thread_head);
  init_waitqueue_head(&sig->wait_chldexit);
  sig->curr_target = tsk;
  init_sigpending(&sig->shared_pending);
  INIT_LIST_HEAD(&sig->posix_timers);
  itimer_real_init(sig);
  {
    irq_save_guard g;
    memcpy(sig->rlim, cur->rlim, sizeof sig->rlim);
  }
  unsigned long cpu_limit = sig->rlim[RLIMIT_CPU].rlim_cur;
  if (cpu_limit != RLIM_INFINITY) {
    sig->cputime_expires_prof = (u64)cpu_limit * 100;
    sig->cputimer.running = 1;
  }
  for (list_head &l : sig->cpu_timers) INIT_LIST_HEAD(&l);
  sig->oom_score_adj = cur->oom_score_adj;
  mutex_init(&sig->cred_guard_mutex);
  sig->oom_score_adj_min = cur->oom_score_adj_min;
  sig->has_child_subreaper = cur->has_child_subreaper || cur->is_child_subreaper;
  return 0;
}

// Whether the caller may go over its process limit.
static bool may_exceed_nproc() { return capable(CAP_SYS_RESOURCE) || capable(CAP_SYS_ADMIN); }

task_struct *task_copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                               u32 child_tidptr, int trace, unsigned long tls) {
  (void)tls;
  int retval;
  task_struct *p;
  pid_ns_record *ns = task_active_pid_ns(current);

  if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE)) return ERR_PTR(-EINVAL);
  if ((clone_flags & CLONE_THREAD) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID))) return ERR_PTR(-EINVAL);

  p = dup_task_struct(current);
  if (!p) return ERR_PTR(-ENOMEM);
  p->boosting_waiters = RB_ROOT;
  p->boosting_leftmost = nullptr;
  p->pi_waiting_on = nullptr;

  retval = -EAGAIN;
  if (uid_processes(p->real_cred->user) >= p->signal->rlim[RLIMIT_NPROC].rlim_cur) {
    if (p->real_cred->user != &root_user && !may_exceed_nproc()) goto bad_fork_free;
  }
  current->task_flags &= ~PF_NPROC_EXCEEDED;

  retval = cred_copy_for_task(p, clone_flags);
  if (retval < 0) goto bad_fork_free;

  retval = -EAGAIN;
  if (nr_threads >= max_threads) goto bad_fork_cleanup_count;

  p->task_flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
  p->task_flags |= PF_FORKNOEXEC;
  INIT_LIST_HEAD(&p->children);
  INIT_LIST_HEAD(&p->sibling);
  p->vfork_done = nullptr;
  init_sigpending(&p->pending);
  p->user_ticks = p->system_ticks = p->guest_ticks = 0;
  p->user_ticks_scaled = p->system_ticks_scaled = 0;
  p->reported_split = {0, 0};
  p->default_timer_slack_ns = current->timer_slack_ns;
  p->cputime_expires_prof = p->cputime_expires_virt = p->cputime_expires_sched = 0;
  for (list_head &l : p->cpu_timers) INIT_LIST_HEAD(&l);
  p->start_time = (u64)ktime_get();
  p->real_start_time = (u64)ktime_get_boottime();
  p->io_context = nullptr;
  p->bio_list = nullptr;
  p->pagefault_disabled = 0;

  retval = sched_fork_setup(clone_flags, p);
  if (retval) goto bad_fork_cleanup_count;

  INIT_LIST_HEAD(&p->sysvshm_list);
  // CLONE_IO shares the parent's I/O context; otherwise the child makes
  // its own at its first submission.
  if ((clone_flags & CLONE_IO) && current->io_context) {
    io_context *ioc = current->io_context;
    get_io_context(ioc);
    __atomic_fetch_add(&ioc->active_ref, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&ioc->nr_tasks, 1, __ATOMIC_RELAXED);
    p->io_context = ioc;
  }
  p->files = nullptr;
  p->fs = nullptr;

  retval = sem_undo_share(clone_flags, p);
  if (retval) goto bad_fork_cleanup_count;
  retval = copy_files(clone_flags, p);
  if (retval) goto bad_fork_cleanup_semundo;
  retval = copy_fs(clone_flags, p);
  if (retval) goto bad_fork_cleanup_files;
  retval = copy_sighand(clone_flags, p);
  if (retval) goto bad_fork_cleanup_fs;
  retval = copy_signal(clone_flags, p);
  if (retval) goto bad_fork_cleanup_sighand;
  retval = nsproxy_copy_for_task(clone_flags, p);
  if (retval) goto bad_fork_cleanup_signal;

  p->min_flt = p->maj_flt = 0;
  p->voluntary_switches = p->involuntary_switches = 0;
  p->mm = nullptr;
  p->active_mm = nullptr;
  p->vmacache_seqnum = 0;
  memset(p->vmacache, 0, sizeof p->vmacache);
  if (current->mm) {
    // Threads share the address space; a new process gets a copy.
    if (clone_flags & CLONE_VM) {
      mmget(current->mm);
      p->mm = current->mm;
    } else {
      p->mm = dup_mm(p);
      retval = -ENOMEM;
      if (!p->mm) goto bad_fork_cleanup_namespaces;
    }
    p->active_mm = p->mm;
  }

  retval = mips_thread_setup_child(clone_flags, stack_start, stack_size, p);
  if (retval) goto bad_fork_cleanup_mm;

  {
    struct pid *pid = pid_alloc(ns);
    if (IS_ERR(pid)) {
      retval = (int)PTR_ERR(pid);
      goto bad_fork_cleanup_mm;
    }
    p->pids[PIDTYPE_PID].pid = pid;
  }

  p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : 0;
  p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : 0;
  p->plug = nullptr;
  p->robust_list = 0;
  INIT_LIST_HEAD(&p->pi_state_list);
  p->pi_state_cache = nullptr;
  if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) p->sas_ss_sp = p->sas_ss_size = 0;
  thread_flag_clear(task_thread_info(p), TIF_SYSCALL_TRACE);

  p->pid = pid_nr(p->pids[PIDTYPE_PID].pid);
  if (clone_flags & CLONE_THREAD) {
    p->exit_signal = -1;
    p->group_leader = current->group_leader;
    p->tgid = current->tgid;
  } else {
    p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
                                                  : (int)(clone_flags & CSIGNAL);
    p->group_leader = p;
    p->tgid = p->pid;
  }
  p->nr_dirtied = 0;
  p->nr_dirtied_pause = 32;
  p->dirty_paused_when = 0;
  p->pdeath_signal = 0;
  INIT_LIST_HEAD(&p->thread_group);
  p->task_works = nullptr;
  p->exit_state = 0;
  p->exit_code = 0;

  {
    irq_save_guard g;
    if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
      p->real_parent = current->real_parent;
      p->parent_exec_id = current->parent_exec_id;
    } else {
      p->real_parent = current;
      p->parent_exec_id = current->self_exec_id;
    }
    if (signal_pending(current)) {
      // The system call restarts once the signal has been handled.
      retval = -ERESTARTNOINTR;
      goto bad_fork_free_pid_locked;
    }
    if (p->pid) {
      p->ptrace = 0;
      INIT_LIST_HEAD(&p->ptraced);
      INIT_LIST_HEAD(&p->ptrace_entry);
      p->jobctl = 0;
      p->parent = p->real_parent;
      p->last_siginfo = nullptr;
      p->ptracer_cred = nullptr;
      p->ptrace_message = 0;
      thread_flag_clear(task_thread_info(p), TIF_SYSCALL_TRACE);
      // A tracer that asked for this kind of child traces it too.
      if ((trace || (clone_flags & CLONE_PTRACE)) && current->ptrace) ptrace_init_child(p);
      pid_attach(p, PIDTYPE_PID);
      if (thread_group_leader(p)) {
        p->pids[PIDTYPE_PGID].pid = current->group_leader->pids[PIDTYPE_PGID].pid;
        p->pids[PIDTYPE_SID].pid = current->group_leader->pids[PIDTYPE_SID].pid;
        if (is_child_reaper(p->pids[PIDTYPE_PID].pid)) {
          ns->child_reaper = p;
          p->signal->flags |= SIGNAL_UNKILLABLE;
        }
        p->signal->leader_pid = p->pids[PIDTYPE_PID].pid;
        p->signal->leader = 0;
        p->signal->tty = tty_kref_get(current->signal->tty);
        list_add_tail(&p->sibling, &p->real_parent->children);
        list_add_tail_rcu(&p->tasks, &init_task.tasks);
        pid_attach(p, PIDTYPE_PGID);
        pid_attach(p, PIDTYPE_SID);
        __atomic_fetch_add(&nr_processes_count, 1, __ATOMIC_RELAXED);
      } else {
        signal_group *sig = current->signal;
        sig->nr_threads++;
        __atomic_fetch_add(&sig->live, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&sig->sigcnt, 1, __ATOMIC_RELAXED);
        list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
        list_add_tail_rcu(&p->thread_node, &sig->thread_head);
      }
      nr_threads++;
    }
    total_forks++;
  }
  return p;

bad_fork_free_pid_locked:
  // Interrupts are still off here; pid_free takes them off itself.
  pid_free(p->pids[PIDTYPE_PID].pid);
  goto bad_fork_cleanup_mm;
bad_fork_cleanup_mm:
  if (p->mm) mmput(p->mm);
bad_fork_cleanup_namespaces:
  if (p->nsproxy) put_nsproxy(p->nsproxy);
bad_fork_cleanup_signal:
  if (!(clone_flags & CLONE_THREAD)) free_signal_group(p->signal);
bad_fork_cleanup_sighand:
  sighand_put(p->sighand);
bad_fork_cleanup_fs:
  task_fs_exit(p);
bad_fork_cleanup_files:
  task_files_exit(p);
bad_fork_cleanup_semundo:
  sem_undo_exit(p);
  if (p->io_context) task_io_context_exit(p);
bad_fork_cleanup_count:
  __atomic_fetch_sub(&p->real_cred->user->processes, 1, __ATOMIC_RELAXED);
  task_creds_exit(p);
bad_fork_free:
  free_task(p);
  return ERR_PTR(retval);
}

long fork_task(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, u32 parent_tidptr,
               u32 child_tidptr, unsigned long tls) {
  if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS)) return -EINVAL;
  if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS)) return -EINVAL;
  if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND)) return -EINVAL;
  if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM)) return -EINVAL;

  int trace = ptrace_fork_event(clone_flags, (int)(clone_flags & CSIGNAL));
  task_struct *p = task_copy_process(clone_flags, stack_start, stack_size, child_tidptr, trace, tls);
  if (IS_ERR(p)) return PTR_ERR(p);

  struct pid *pid = get_task_pid(p, PIDTYPE_PID);
  long nr = pid_vnr(pid);
  if (clone_flags & CLONE_PARENT_SETTID) (void)put_user_u32((u32)nr, parent_tidptr);

  completion vfork;
  if (clone_flags & CLONE_VFORK) {
    p->vfork_done = &vfork;
    init_completion(&vfork);
    get_task_struct(p);
  }
  sched_wake_up_new_task(p);
  if (trace) ptrace_event(trace, (unsigned long)nr);
  if (clone_flags & CLONE_VFORK) {
    if (wait_for_completion_killable(&vfork)) {
      // Killed while waiting: the child runs on and must not complete a
      // completion that is gone with this stack.
      irq_save_guard g;
      p->vfork_done = nullptr;
    } else if (trace) {
      ptrace_event(PTRACE_EVENT_VFORK_DONE, (unsigned long)nr);
    }
    put_task_struct(p);
  }
  put_pid(pid);
  return nr;
}

long kernel_thread_start(int (*fn)(void *), void *arg, unsigned long flags) {
  return fork_task(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn, (unsigned long)arg, 0, 0, 0);
}

long sys_fork() { return fork_task(SIGCHLD, 0, 0, 0, 0, 0); }

long sys_clone(unsigned long clone_flags, unsigned long newsp, u32 parent_tidptr, unsigned long tls,
               u32 child_tidptr) {
  return fork_task(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

int files_unshare_prepare(unsigned long unshare_flags, files_table **new_fdp) {
  files_table *fd = current->files;
  if (!(unshare_flags & CLONE_FILES) || !fd || __atomic_load_n(&fd->count, __ATOMIC_ACQUIRE) <= 1) return 0;
  int error;
  files_table *copy = files_table_dup(fd, &error);
  if (!copy) return error;
  *new_fdp = copy;
  return 0;
}

int files_unshare_current(files_table **displaced) {
  *displaced = nullptr;
  files_table *copy = nullptr;
  int error = files_unshare_prepare(CLONE_FILES, &copy);
  if (error || !copy) return error;
  spin_lock_guard g(&current->alloc_lock);
  *displaced = current->files;
  current->files = copy;
  return 0;
}

long sys_unshare(unsigned long unshare_flags) {
  constexpr unsigned long UNSHARE_ALLOWED = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
                                            CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC |
                                            CLONE_NEWNET | CLONE_NEWUSER | CLONE_NEWPID;
  // Unsharing one thing can mean unsharing what it depends on.
  if (unshare_flags & CLONE_NEWUSER) unshare_flags |= CLONE_THREAD | CLONE_FS;
  if (unshare_flags & CLONE_VM) unshare_flags |= CLONE_SIGHAND;
  if (unshare_flags & CLONE_SIGHAND) unshare_flags |= CLONE_THREAD;
  if (unshare_flags & CLONE_NEWNS) unshare_flags |= CLONE_FS;
  if (unshare_flags & ~UNSHARE_ALLOWED) return -EINVAL;

  // Threads, handlers and the address space cannot be taken from the
  // others who share them; asking is only valid when nobody does.
  task_struct *me = current;
  if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && !thread_group_empty(me)) return -EINVAL;
  if ((unshare_flags & (CLONE_SIGHAND | CLONE_VM)) && __atomic_load_n(&me->sighand->count, __ATOMIC_ACQUIRE) > 1)
    return -EINVAL;
  if ((unshare_flags & CLONE_VM) && me->mm && __atomic_load_n(&me->mm->mm_users, __ATOMIC_ACQUIRE) > 1)
    return -EINVAL;

  fs_struct *new_fs = nullptr;
  files_table *new_fd = nullptr;
  nsproxy *new_ns = nullptr;
  int err = 0;
  if ((unshare_flags & CLONE_FS) && me->fs && me->fs->users > 1) {
    new_fs = fs_struct_copy(me->fs);
    if (!new_fs) return -ENOMEM;
  }
  err = files_unshare_prepare(unshare_flags, &new_fd);
  // There are no user namespaces to make.
  if (!err && (unshare_flags & CLONE_NEWUSER)) err = -EINVAL;
  // A new mount namespace is copied; any other new kind is refused
  // (-EPERM without CAP_SYS_ADMIN, else -EINVAL).
  if (!err) err = nsproxy_unshare(unshare_flags, &new_ns, nullptr, new_fs ? new_fs : me->fs);
  if (!err && (new_fs || new_fd || new_ns || (unshare_flags & (CLONE_NEWIPC | CLONE_SYSVSEM)))) {
    // The task stops sharing its semaphore undo records: they are
    // applied now, as at exit.
    if (unshare_flags & CLONE_SYSVSEM) sem_undo_exit(me);
    if (new_ns) nsproxy_switch(me, new_ns);
    spin_lock_guard g(&me->alloc_lock);
    if (new_fs) {
      fs_struct *old = me->fs;
      spin_lock_guard g2(&old->lock);
      me->fs = new_fs;
      // The displaced record is freed below only when this was its last user.
      new_fs = --old->users ? nullptr : old;
    }
    if (new_fd) {
      files_table *old = me->files;
      me->files = new_fd;
      new_fd = old;
    }
  }
  if (new_fd) files_table_put(new_fd);
  if (new_fs) fs_struct_free(new_fs);
  return err;
}

long sys_set_tid_address(u32 tidptr) {
  current->clear_child_tid = tidptr;
  return task_pid_vnr(current);
}

long sys_personality(unsigned int personality) {
  unsigned int old = current->personality;
  if (personality != 0xffffffff) current->personality = personality;
  return old;
}
