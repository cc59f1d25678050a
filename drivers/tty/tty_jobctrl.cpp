// Controlling terminals, sessions and job control: which session owns a
// terminal, which of its process groups is in the foreground, and what a
// background process gets when it touches the terminal.
//
// A terminal's session and foreground group change under its control lock,
// a task's controlling terminal under its signal lock; on this
// uniprocessor both are interrupts off, which also stands for the
// task-list lock the session walks need.
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/irqflags.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/signal.h>
#include <veska/tty.h>
#include <mips/uaccess.h>

namespace {

constexpr unsigned TIOCNOTTY = 0x5471, TIOCSCTTY = 0x5480, TIOCGPGRP = 0x40047477, TIOCSPGRP = 0x80047476,
                   TIOCGSID = 0x7416;

struct pid *task_pgrp(task_struct *t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
struct pid *task_session(task_struct *t) { return t->group_leader->pids[PIDTYPE_SID].pid; }

bool is_ignored(int sig) {
  return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa_handler == SIG_IGN;
}

bool tty_is_pty(const tty *t) { return t->driver && t->driver->type == 4; }
bool tty_is_master(const tty *t) { return tty_is_pty(t) && t->driver->subtype == 1; }

void proc_clear_tty(task_struct *p) {
  tty *t;
  {
    irq_save_guard g;
    t = p->signal->tty;
    p->signal->tty = nullptr;
  }
  tty_kref_put(t);
}

// Under the terminal lock.
int tiocsctty(tty *t, file *f, unsigned long arg) {
  irq_save_guard g;
  signal_group *sig = current->signal;
  if (sig->leader && task_session(current) == t->session) return 0;
  if (!sig->leader || sig->tty) return -EPERM;
  if (t->session) {
    // Taking a terminal another session owns is for the administrator,
    // and only when asked for.
    if (arg != 1 || !capable(CAP_SYS_ADMIN)) return -EPERM;
    session_clear_tty(t->session);
  }
  if (!(f->f_mode & FMODE_READ) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  __proc_set_tty(t);
  return 0;
}

long tiocgpgrp(tty *t, tty *rt, unsigned long arg) {
  if (t == rt && current->signal->tty != rt) return -ENOTTY;
  struct pid *pgrp = tty_get_pgrp(rt);
  int nr;
  {
    rcu_read_guard g;
    nr = pgrp ? pid_vnr(pgrp) : 0;
  }
  put_pid(pgrp);
  return put_user_u32((u32)nr, (u32)arg) ? -EFAULT : 0;
}

struct pid *session_of_pgrp(struct pid *pgrp) {
  task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
  if (!p) p = pid_task(pgrp, PIDTYPE_PID);
  return p ? task_session(p) : nullptr;
}

long tiocspgrp(tty *rt, unsigned long arg) {
  int ret = tty_check_change(rt);
  if (ret == -EIO) return -ENOTTY;
  if (ret) return ret;
  if (!current->signal->tty || current->signal->tty != rt || rt->session != task_session(current)) return -ENOTTY;
  u32 nr;
  if (get_user_u32(nr, (u32)arg)) return -EFAULT;
  if ((int)nr < 0) return -EINVAL;
  rcu_read_guard rg;
  struct pid *pgrp = find_vpid((int)nr);
  if (!pgrp) return -ESRCH;
  struct pid *sess = session_of_pgrp(pgrp);
  if (!sess) return -ESRCH;
  if (sess != task_session(current)) return -EPERM;
  irq_save_guard g;
  put_pid(rt->pgrp);
  rt->pgrp = get_pid(pgrp);
  return 0;
}

long tiocgsid(tty *t, tty *rt, unsigned long arg) {
  if (t == rt && current->signal->tty != rt) return -ENOTTY;
  int nr;
  {
    irq_save_guard g;
    if (!rt->session) return -ENOTTY;
    nr = pid_vnr(rt->session);
  }
  return put_user_u32((u32)nr, (u32)arg) ? -EFAULT : 0;
}

}  // namespace

// The background check: a process of another group than the foreground
// one, touching its own controlling terminal, is stopped by `sig` unless
// it would never be continued (orphaned) or has opted out.
int __tty_check_change(tty *t, int sig) {
  if (current->signal->tty != t) return 0;
  struct pid *pgrp;
  {
    rcu_read_guard g;
    pgrp = task_pgrp(current);
  }
  struct pid *tty_pgrp = tty_get_pgrp(t);
  int ret = 0;
  if (!tty_pgrp) {
    printk(KERN_WARNING "%s: tty_check_change: sig=%d, tty->pgrp == NULL!\n", tty_name(t), sig);
  } else if (pgrp != tty_pgrp) {
    if (is_ignored(sig)) {
      if (sig == SIGTTIN) ret = -EIO;
    } else if (current_pgrp_is_orphaned()) {
      ret = -EIO;
    } else {
      (void)kill_pgrp(pgrp, sig, 1);
      set_thread_flag(TIF_SIGPENDING);
      ret = -ERESTARTSYS;
    }
  }
  put_pid(tty_pgrp);
  return ret;
}

int tty_check_change(tty *t) { return __tty_check_change(t, SIGTTOU); }

struct pid *tty_get_pgrp(tty *t) {
  irq_save_guard g;
  return get_pid(t->pgrp);
}

tty *get_current_tty() {
  irq_save_guard g;
  return tty_kref_get(current->signal->tty);
}

void tty_signal_pgrp(tty *t, int sig) {
  struct pid *p = tty_get_pgrp(t);
  if (p) {
    (void)kill_pgrp(p, sig, 1);
    put_pid(p);
  }
}

// Interrupts are off (the caller's signal lock).
void __proc_set_tty(tty *t) {
  signal_group *sig = current->signal;
  put_pid(t->session);
  put_pid(t->pgrp);
  t->pgrp = get_pid(task_pgrp(current));
  t->session = get_pid(task_session(current));
  if (sig->tty) {
    printk(KERN_DEBUG "%s: %s: current tty %s not NULL!!\n", "__proc_set_tty", t->name, sig->tty->name);
    tty_kref_put(sig->tty);
  }
  put_pid(sig->tty_old_pgrp);
  sig->tty_old_pgrp = nullptr;
  sig->tty = tty_kref_get(t);
}

void tty_clear_task_ctty(task_struct *p) { proc_clear_tty(p); }

// Every task of the session loses its controlling terminal. Interrupts
// are off.
void session_clear_tty(struct pid *session) {
  if (!session) return;
  task_struct *p;
  do_each_pid_task(session, PIDTYPE_SID, p) { tty_clear_task_ctty(p); }
  while_each_pid_task(session, PIDTYPE_SID, p);
}

// A session leader exits (on_exit 1) or gives its terminal up (0): the
// foreground group learns of it, and nobody in the session keeps the
// terminal.
void tty_drop_controlling_terminal(int on_exit) {
  if (!current->signal->leader) return;
  tty *t = get_current_tty();
  if (t) {
    if (on_exit && !tty_is_pty(t)) {
      tty_vhangup_session(t);
    } else {
      struct pid *p = tty_get_pgrp(t);
      if (p) {
        (void)kill_pgrp(p, SIGHUP, on_exit);
        if (!on_exit) (void)kill_pgrp(p, SIGCONT, on_exit);
        put_pid(p);
      }
    }
    tty_kref_put(t);
  } else if (on_exit) {
    struct pid *old;
    {
      irq_save_guard g;
      old = current->signal->tty_old_pgrp;
      current->signal->tty_old_pgrp = nullptr;
    }
    if (old) {
      (void)kill_pgrp(old, SIGHUP, on_exit);
      (void)kill_pgrp(old, SIGCONT, on_exit);
      put_pid(old);
    }
    return;
  }
  {
    irq_save_guard g;
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;
    t = tty_kref_get(current->signal->tty);
    if (t) {
      put_pid(t->session);
      put_pid(t->pgrp);
      t->session = nullptr;
      t->pgrp = nullptr;
    }
  }
  if (t) tty_kref_put(t);
  else printk(KERN_DEBUG "tty_drop_controlling_terminal: no current tty\n");
  irq_save_guard g;
  session_clear_tty(task_session(current));
}

void tty_hangup_current_ctty() {
  tty *t = get_current_tty();
  if (!t) return;
  tty_vhangup(t);
  tty_kref_put(t);
}

long tty_jobctrl_ioctl(tty *t, tty *rt, file *f, unsigned cmd, unsigned long arg) {
  switch (cmd) {
    case TIOCNOTTY:
      if (current->signal->tty != t) return -ENOTTY;
      if (current->signal->leader) tty_drop_controlling_terminal(0);
      proc_clear_tty(current);
      return 0;
    case TIOCSCTTY: {
      tty_lock(rt);
      int ret = tiocsctty(rt, f, arg);
      tty_unlock(rt);
      return ret;
    }
    case TIOCGPGRP:
      return tiocgpgrp(t, rt, arg);
    case TIOCSPGRP:
      return tiocspgrp(rt, arg);
    case TIOCGSID:
      return tiocgsid(t, rt, arg);
    default:
      return -ENOIOCTLCMD;
  }
}

// The open of a session leader without a terminal makes the terminal its
// own, unless asked not to; a master never becomes one.
void tty_open_proc_set_tty(file *f, tty *t) {
  irq_save_guard g;
  if (current->signal->leader && !current->signal->tty && !t->session && (f->f_mode & FMODE_READ) &&
      !tty_is_master(t))
    __proc_set_tty(t);
}
