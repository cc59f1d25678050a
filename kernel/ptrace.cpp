// Process tracing: the access check for one task reaching into another,
// attaching and detaching tracers, and the requests every architecture
// shares. The stops themselves are in the signal delivery loop.
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/mm_struct.h>
#include <veska/ptrace.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/mmap.h>
#include <veska/mutex.h>
#include <mips/irqflags.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

namespace {

constexpr int SUID_DUMP_USER = 1;

bool has_cap_ptrace(user_namespace *ns, unsigned int mode) {
  return (mode & PTRACE_MODE_NOAUDIT) ? ns_capable_noaudit(ns, CAP_SYS_PTRACE)
                                      : ns_capable(ns, CAP_SYS_PTRACE);
}

int ptrace_access_check(task_struct *task, unsigned int mode) {
  bool fs = mode & PTRACE_MODE_FSCREDS, real = mode & PTRACE_MODE_REALCREDS;
  if (fs == real) {
    WARN_ONCE(true, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
    return -EPERM;
  }
  if (task->tgid == current->tgid) return 0;
  const cred *me = current_cred();
  u32 uid = fs ? me->fsuid : me->uid, gid = fs ? me->fsgid : me->gid;
  const cred *tcred = task->real_cred;
  bool same_ids = uid == tcred->uid && uid == tcred->euid && uid == tcred->suid && gid == tcred->gid &&
                  gid == tcred->egid && gid == tcred->sgid;
  if (!same_ids && !has_cap_ptrace(tcred->user_ns, mode)) return -EPERM;
  // A program that changed identity keeps its address space unreadable by
  // the user it runs for unless the caller may trace anyone. Address spaces
  // are all owned by the initial user namespace here.
  mm_struct *mm = task->mm;
  if (mm && mm_get_dumpable(mm) != SUID_DUMP_USER && !has_cap_ptrace(tcred->user_ns, mode)) return -EPERM;
  // The target's privileges must be within the caller's.
  kernel_cap_t caller_caps = fs ? me->cap_effective : me->cap_permitted;
  if (me->user_ns == tcred->user_ns && cap_issubset(tcred->cap_permitted, caller_caps)) return 0;
  if (ns_capable(tcred->user_ns, CAP_SYS_PTRACE)) return 0;
  return -EPERM;
}

}  // namespace

bool ptrace_access_allowed(task_struct *task, unsigned int mode) {
  irq_save_guard g;  // the task's alloc lock on this processor
  return ptrace_access_check(task, mode) == 0;
}

// ---------------------------------------------------------------------------
// Links between tracer and tracee, with interrupts off (the task-list lock).

bool ptrace_event_enabled(const task_struct *t, int event) {
  return event >= 1 && event <= 7 && (t->ptrace & (1u << (event + PT_OPT_FLAG_SHIFT)));
}

void ptrace_link_tracer(task_struct *child, task_struct *tracer) {
  list_add(&child->ptrace_entry, &tracer->ptraced);
  child->parent = tracer;
  child->ptracer_cred = get_cred(tracer->cred);
}

void ptrace_unlink_tracee(task_struct *child) {
  child->ptrace = 0;
  child->parent = child->real_parent;
  list_del_init(&child->ptrace_entry);
  const cred *c = child->ptracer_cred;
  child->ptracer_cred = nullptr;
  if (c) put_cred(c);
  if (!child->sighand) return;
  child->jobctl &= ~(JOBCTL_TRAP_MASK | JOBCTL_TRAPPING | JOBCTL_LISTENING);
  // A tracee that left a group stop to its tracer takes part in it again.
  signal_group *sg = child->signal;
  if (!(child->task_flags & PF_EXITING) && ((sg->flags & SIGNAL_STOP_STOPPED) || sg->group_stop_count)) {
    child->jobctl |= JOBCTL_STOP_PENDING;
    if (!(child->jobctl & JOBCTL_STOP_SIGMASK)) child->jobctl |= SIGSTOP;
  }
  if ((child->jobctl & JOBCTL_STOP_PENDING) || (child->run_state & __TASK_TRACED))
    signal_wake_task(child, __TASK_TRACED);
}

bool ptrace_detach_release(task_struct *tracer, task_struct *child) {
  ptrace_unlink_tracee(child);
  if (child->exit_state != EXIT_ZOMBIE) return false;
  bool dead = !thread_group_leader(child);
  if (!dead && thread_group_empty(child)) {
    if (child->real_parent->group_leader != tracer->group_leader) {
      dead = signal_notify_parent(child, child->exit_signal);
    } else {
      const k_sigaction &a = tracer->sighand->action[SIGCHLD - 1];
      if (a.sa_handler == SIG_IGN || (a.sa_flags & SA_NOCLDWAIT)) {
        signal_wake_up_parent(child, tracer);
        dead = true;
      }
    }
  }
  if (dead) child->exit_state = EXIT_DEAD;
  return dead;
}

void ptrace_exit_tracer(task_struct *tracer, list_head *dead) {
  task_struct *p, *n;
  list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
    if (p->ptrace & (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)) signal_send_locked(SIGKILL, SEND_SIG_FORCED, p, false);
    if (ptrace_detach_release(tracer, p)) list_add(&p->ptrace_entry, dead);
  }
}

// ---------------------------------------------------------------------------
// Events of the tracee.

void ptrace_event(int event, unsigned long message) {
  task_struct *t = current;
  if (ptrace_event_enabled(t, event)) {
    t->ptrace_message = message;
    ptrace_report_trap((event << 8) | SIGTRAP);
  } else if (event == PTRACE_EVENT_EXEC && (t->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
    send_sig(SIGTRAP, t, 0);
  }
}

int ptrace_fork_event(unsigned long clone_flags, int exit_signal) {
  if (clone_flags & CLONE_UNTRACED) return 0;
  int event = (clone_flags & CLONE_VFORK) ? PTRACE_EVENT_VFORK
              : exit_signal != SIGCHLD    ? PTRACE_EVENT_CLONE
                                          : PTRACE_EVENT_FORK;
  return ptrace_event_enabled(current, event) ? event : 0;
}

void ptrace_init_child(task_struct *child) {
  // Interrupts are off; the child is not running yet.
  task_struct *tracer = current->parent;
  child->ptrace = current->ptrace;
  ptrace_link_tracer(child, tracer);
  if (child->ptrace & PT_SEIZED) {
    child->jobctl |= JOBCTL_TRAP_STOP;
  } else {
    sigaddset(&child->pending.signal, SIGSTOP);
  }
  thread_flag_set(task_thread_info(child), TIF_SIGPENDING);
}

// ---------------------------------------------------------------------------
// Attaching.

namespace {

constexpr unsigned int SIGNAL_LIMIT = 128;

// The handler lock of t (interrupts off), or null when t has exited.
sighand *task_sighand_lock(task_struct *t, unsigned long *flags) {
  *flags = arch_local_irq_save();
  sighand *sh = t->sighand;
  if (!sh) arch_local_irq_restore(*flags);
  return sh;
}
void task_sighand_unlock(unsigned long flags) { arch_local_irq_restore(flags); }

bool may_be_traced_by_parent() {
  // The parent may trace this task when its permitted capabilities cover
  // this task's, or when it may trace anyone.
  task_struct *parent = current->real_parent;
  const cred *pc = parent->real_cred, *me = current_cred();
  if (pc->user_ns == me->user_ns && cap_issubset(me->cap_permitted, pc->cap_permitted)) return true;
  return task_has_capability(parent, me->user_ns, CAP_SYS_PTRACE);
}

int ptrace_traceme() {
  task_struct *t = current;
  irq_save_guard g;
  if (t->ptrace) return -EPERM;
  if (!may_be_traced_by_parent()) return -EPERM;
  if (t->real_parent->task_flags & PF_EXITING) return -EPERM;
  t->ptrace = PT_PTRACED;
  ptrace_link_tracer(t, t->real_parent);
  return 0;
}

int ptrace_attach_task(task_struct *task, long request, u32 addr, u32 flags) {
  bool seize = request == PTRACE_SEIZE;
  unsigned int word = PT_PTRACED;
  if (seize) {
    if (addr != 0 || (flags & ~(PTRACE_O_MASK | PTRACE_O_SUSPEND_SECCOMP))) return -EIO;
    word = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
  }
  if (task->task_flags & PF_KTHREAD) return -EPERM;
  if (task->tgid == current->tgid) return -EPERM;
  mutex *guard = &task->signal->cred_guard_mutex;
  if (mutex_lock_interruptible(guard)) return -ERESTARTNOINTR;
  int ret = -EPERM;
  if (ptrace_access_allowed(task, PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)) {
    irq_save_guard g;
    if (!task->exit_state && !(task->task_flags & PF_EXITING) && !task->ptrace) {
      task->ptrace = word;
      ptrace_link_tracer(task, current);
      if (!seize) signal_send_locked(SIGSTOP, SEND_SIG_FORCED, task, false);
      // A task already stopped reports the stop to its new tracer.
      if ((task->run_state & __TASK_STOPPED) && task->sighand) {
        task->jobctl |= JOBCTL_TRAP_STOP | JOBCTL_TRAPPING;
        signal_wake_task(task, __TASK_STOPPED);
      }
      ret = 0;
    }
  }
  mutex_unlock(guard);
  if (ret) return ret;
  // Until the stopped target has moved into the traced state, a request
  // would find it in neither.
  while (task->jobctl & JOBCTL_TRAPPING) {
    if (fatal_signal_pending(current)) break;
    schedule_timeout_killable(1);
  }
  return 0;
}

// Whether the caller traces child and child is frozen for it: 0, or -ESRCH.
int ptrace_check_stopped(task_struct *child, bool ignore_state) {
  irq_save_guard g;
  if (!child->ptrace || child->parent != current) return -ESRCH;
  if (ignore_state) return 0;
  if (child->jobctl & JOBCTL_LISTENING) return -ESRCH;
  if (child->run_state != TASK_TRACED || sigismember(&child->pending.signal, SIGKILL)) {
    WARN_ONCE(child->run_state == __TASK_TRACED, "kernel/ptrace: tracee already frozen\n");
    return -ESRCH;
  }
  // No wake-kill while the request works on it.
  child->run_state = __TASK_TRACED;
  return 0;
}

void ptrace_unfreeze(task_struct *child) {
  irq_save_guard g;
  if (child->run_state != __TASK_TRACED) return;
  WARN_ONCE(!child->ptrace || child->parent != current, "kernel/ptrace: unfreezing a task not traced by us\n");
  if (sigismember(&child->pending.signal, SIGKILL))
    wake_up_state(child, __TASK_TRACED);
  else
    child->run_state = TASK_TRACED;
}

int ptrace_resume_child(task_struct *child, long request, u32 data) {
  if (data > SIGNAL_LIMIT) return -EIO;
  if (request == PTRACE_SINGLESTEP) return -EIO;
  if (request == PTRACE_SYSCALL)
    thread_flag_set(task_thread_info(child), TIF_SYSCALL_TRACE);
  else
    thread_flag_clear(task_thread_info(child), TIF_SYSCALL_TRACE);
  irq_save_guard g;
  child->exit_code = (int)data;
  wake_up_state(child, __TASK_TRACED);
  return 0;
}

int ptrace_detach(task_struct *child, u32 data) {
  if (data > SIGNAL_LIMIT) return -EIO;
  mips_ptrace_stop_watch(child);
  thread_flag_clear(task_thread_info(child), TIF_SYSCALL_TRACE);
  LIST_HEAD(dead);
  bool release;
  {
    irq_save_guard g;
    WARN_ONCE(!child->ptrace || child->exit_state, "kernel/ptrace: detaching a task not traced\n");
    child->exit_code = (int)data;
    release = ptrace_detach_release(current, child);
  }
  if (release) task_release(child);
  return 0;
}

// The queued signal at position pos of the chosen queue, copied into info.
bool queued_siginfo_at(task_struct *child, bool shared, u32 pos, siginfo *info) {
  unsigned long flags;
  sighand *sh = task_sighand_lock(child, &flags);
  if (!sh) return false;
  sigpending *q = shared ? &child->signal->shared_pending : &child->pending;
  bool found = false;
  sigqueue *e;
  list_for_each_entry(e, &q->list, list) {
    if (pos-- == 0) {
      *info = e->info;
      found = true;
      break;
    }
  }
  task_sighand_unlock(flags);
  return found;
}

long ptrace_peek_siginfo_queue(task_struct *child, u32 addr, u32 data) {
  struct {
    u64 off;
    u32 flags;
    s32 nr;
  } arg;
  static_assert(sizeof arg == 16);
  if (copy_from_user(&arg, addr, sizeof arg)) return -EFAULT;
  if ((arg.flags & ~1u) || arg.nr < 0) return -EINVAL;
  long done = 0, err = 0;
  for (s32 i = 0; i < arg.nr; i++) {
    siginfo info;
    if (!queued_siginfo_at(child, arg.flags & 1, (u32)arg.off + (u32)i, &info)) break;
    u32 to = data + 128 * (u32)i;
    if (siginfo_copy_to_user(to, &info) || put_user_u32((u32)info.si_code, to + 4)) {
      err = -EFAULT;
      break;
    }
    done++;
    if (signal_pending(current)) break;
    cond_resched();
  }
  return done ? done : err;
}

long ptrace_regset(task_struct *child, long request, u32 type, u32 data) {
  u32 iov[2];
  if (copy_from_user(iov, data, sizeof iov)) return -EFAULT;
  const user_regset_view *view = task_user_regset_view(child);
  const user_regset *rs = nullptr;
  for (unsigned i = 0; i < view->n; i++)
    if (view->regsets[i].core_note_type == type) rs = &view->regsets[i];
  if (!rs) return -EINVAL;
  u32 len = iov[1];
  if (len % rs->size) return -EINVAL;
  if (len > rs->n * rs->size) len = rs->n * rs->size;
  bool get = request == PTRACE_GETREGSET;
  if (get ? !rs->get : !rs->set) return -EOPNOTSUPP;
  if (!access_ok(iov[0], len)) return -EFAULT;
  int r = get ? rs->get(child, rs, 0, len, nullptr, iov[0]) : rs->set(child, rs, 0, len, nullptr, iov[0]);
  if (r) return r;
  return put_user_u32(len, data + 4) ? -EFAULT : 0;
}

}  // namespace

int ptrace_peek_word(task_struct *child, u32 addr, u32 data) {
  u32 word;
  if (task_access_vm(child, addr, &word, 4, 0) != 4) return -EIO;
  return put_user_u32(word, data) ? -EFAULT : 0;
}

int ptrace_poke_word(task_struct *child, u32 addr, u32 data) {
  return task_access_vm(child, addr, &data, 4, 1) == 4 ? 0 : -EIO;
}

long ptrace_generic_request(task_struct *child, long request, u32 addr, u32 data) {
  switch (request) {
  case PTRACE_PEEKTEXT:
  case PTRACE_PEEKDATA:
    return ptrace_peek_word(child, addr, data);
  case PTRACE_POKETEXT:
  case PTRACE_POKEDATA:
    return ptrace_poke_word(child, addr, data);
  case PTRACE_CONT:
  case PTRACE_SYSCALL:
  case PTRACE_SINGLESTEP:
    return ptrace_resume_child(child, request, data);
  case PTRACE_KILL:
    if (child->exit_state) return 0;
    return ptrace_resume_child(child, request, SIGKILL);
  case PTRACE_DETACH:
    return ptrace_detach(child, data);
  case PTRACE_OLDSETOPTIONS:
  case PTRACE_SETOPTIONS: {
    if (data & ~PTRACE_O_MASK) return -EINVAL;
    irq_save_guard g;
    child->ptrace = (child->ptrace & ((1u << PT_OPT_FLAG_SHIFT) - 1)) | (child->ptrace & PT_SEIZED) |
                    (data << PT_OPT_FLAG_SHIFT);
    return 0;
  }
  case PTRACE_GETEVENTMSG:
    return put_user_u32((u32)child->ptrace_message, data) ? -EFAULT : 0;
  case PTRACE_GETSIGINFO: {
    siginfo info;
    {
      unsigned long flags;
      if (!task_sighand_lock(child, &flags)) return -ESRCH;
      bool have = child->last_siginfo != nullptr;
      if (have) info = *child->last_siginfo;
      task_sighand_unlock(flags);
      if (!have) return -EINVAL;
    }
    return siginfo_copy_to_user(data, &info) ? -EFAULT : 0;
  }
  case PTRACE_SETSIGINFO: {
    siginfo info;
    if (copy_from_user(&info, data, sizeof info)) return -EFAULT;
    unsigned long flags;
    if (!task_sighand_lock(child, &flags)) return -ESRCH;
    bool have = child->last_siginfo != nullptr;
    if (have) *child->last_siginfo = info;
    task_sighand_unlock(flags);
    return have ? 0 : -EINVAL;
  }
  case PTRACE_GETSIGMASK:
    if (addr != sizeof(sigset_t)) return -EINVAL;
    return copy_to_user(data, &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;
  case PTRACE_SETSIGMASK: {
    if (addr != sizeof(sigset_t)) return -EINVAL;
    sigset_t set;
    if (copy_from_user(&set, data, sizeof set)) return -EFAULT;
    sigdelset(&set, SIGKILL);
    sigdelset(&set, SIGSTOP);
    irq_save_guard g;
    child->blocked = set;
    return 0;
  }
  case PTRACE_INTERRUPT: {
    if (!(child->ptrace & PT_SEIZED)) return -EIO;
    unsigned long flags;
    if (!task_sighand_lock(child, &flags)) return -EIO;
    if (!(child->jobctl & JOBCTL_TRAP_STOP)) {
      child->jobctl |= JOBCTL_TRAP_STOP;
      signal_wake_task(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
    }
    task_sighand_unlock(flags);
    return 0;
  }
  case PTRACE_LISTEN: {
    if (!(child->ptrace & PT_SEIZED)) return -EIO;
    unsigned long flags;
    if (!task_sighand_lock(child, &flags)) return -EIO;
    siginfo *si = child->last_siginfo;
    long r = -EIO;
    if (si && (si->si_code >> 8) == PTRACE_EVENT_STOP) {
      child->jobctl |= JOBCTL_LISTENING;
      if (child->jobctl & JOBCTL_TRAP_NOTIFY) signal_wake_task(child, __TASK_TRACED);
      r = 0;
    }
    task_sighand_unlock(flags);
    return r;
  }
  case PTRACE_PEEKSIGINFO:
    return ptrace_peek_siginfo_queue(child, addr, data);
  case PTRACE_GETREGSET:
  case PTRACE_SETREGSET:
    return ptrace_regset(child, request, addr, data);
  case PTRACE_SECCOMP_GET_FILTER:
    return -EINVAL;
  default:
    return -EIO;
  }
}

extern "C" long sys_ptrace(long request, long pid, u32 addr, u32 data) {
  if (request == PTRACE_TRACEME) return ptrace_traceme();
  task_struct *child;
  {
    irq_save_guard g;
    child = task_find_by_vpid((int)pid);
    if (child) get_task_struct(child);
  }
  if (!child) return -ESRCH;
  long ret;
  if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
    ret = ptrace_attach_task(child, request, addr, data);
  } else {
    ret = ptrace_check_stopped(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
    if (!ret) {
      bool frozen = request != PTRACE_KILL && request != PTRACE_INTERRUPT;
      ret = mips_ptrace_arch_request(child, request, addr, data);
      if (frozen && !(request == PTRACE_DETACH && ret == 0)) ptrace_unfreeze(child);
    }
  }
  put_task_struct(child);
  return ret;
}
