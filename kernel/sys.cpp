// Process identity, process groups and sessions, priorities, resource limits
// and usage, the system's names, prctl and sysinfo.
//
// Identity changes follow the credential rule: prepare a copy, edit it, let
// the capability rules adjust it, commit it; any error aborts the copy, so a
// failed call changes nothing.
#include <veska/swapfile.h>
#include <veska/tty.h>
#include <veska/binfmts.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/posix-timers.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/sysctl.h>
#include <veska/timekeeping.h>

#include "sys_uaccess.h"

int overflowuid = 65534;
int overflowgid = 65534;
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

// The address space's dump mode and mapping flags belong to the memory
// manager; tasks without an address space have neither.

namespace {

constexpr u32 NO_ID = (u32)-1;
// atomic_flags bit 0: the task and its children never gain privileges by exec.
constexpr unsigned TASK_NO_NEW_PRIVS = 1u << 0;

// ---------------------------------------------------------------------------
// Identity.

bool any_of3(u32 id, u32 a, u32 b, u32 c) { return id == a || id == b || id == c; }

// A real uid change moves the credentials to that user's record and flags
// the task when that user already runs as many processes as it may.
int cred_set_user(cred *c, u32 uid) {
  uid_record *u = uid_record_alloc(uid);
  if (!u) return -EAGAIN;
  if (uid_processes(u) >= current->signal->rlim[RLIMIT_NPROC].rlim_cur && u != &root_user)
    current->task_flags |= PF_NPROC_EXCEEDED;
  else
    current->task_flags &= ~PF_NPROC_EXCEEDED;
  uid_record_put(c->user);
  c->user = u;
  return 0;
}

long commit_or_abort(cred *c, long err) {
  if (err) {
    abort_creds(c);
    return err;
  }
  return commit_creds(c);
}

long put_three(u32 a, u32 b, u32 c, u32 pa, u32 pb, u32 pc) {
  if (put_user_u32(a, pa) || put_user_u32(b, pb) || put_user_u32(c, pc)) return -EFAULT;
  return 0;
}

// ---------------------------------------------------------------------------
// Process groups and sessions.

struct pid *task_pgrp(task_struct *t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
struct pid *task_session(task_struct *t) { return t->group_leader->pids[PIDTYPE_SID].pid; }

// A task found by a pid number of the caller's namespace, 0 meaning the
// caller; under RCU or with interrupts off.
task_struct *task_by_nr_or_self(int nr) { return nr ? task_find_by_vpid(nr) : current; }

// ---------------------------------------------------------------------------
// Priorities.

enum : int { PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2 };

int prio_set_one(task_struct *p, int niceval, int error) {
  const cred *c = current_cred();
  const cred *pc = rcu_dereference(p->real_cred);
  if (pc->uid != c->euid && pc->euid != c->euid && !ns_capable(pc->user_ns, CAP_SYS_NICE)) return -EPERM;
  if (niceval < task_nice(p) && !sched_can_nice(p, niceval)) return -EACCES;
  int no_nice = cap_task_nice_check(p);
  if (no_nice) return no_nice;
  if (error == -ESRCH) error = 0;
  set_user_nice(p, niceval);
  return error;
}

// Calls fn on every task the (which, who) pair names; returns whether any
// matched. Interrupts stay off for the walk, as for the task-list lock.
template <typename Fn> bool for_each_prio_target(int which, int who, Fn fn) {
  bool found = false;
  task_struct *p;
  switch (which) {
    case PRIO_PROCESS:
      p = who ? task_find_by_vpid(who) : current;
      if (p && task_pid_vnr(p)) {
        found = true;
        fn(p);
      }
      break;
    case PRIO_PGRP: {
      struct pid *pg = who ? find_vpid(who) : task_pgrp(current);
      // The idle task shares group 0 with the boot's threads but is no
      // process of anyone's.
      do_each_pid_task(pg, PIDTYPE_PGID, p) {
        if (!task_pid_vnr(p)) continue;
        found = true;
        fn(p);
      }
      while_each_pid_task(pg, PIDTYPE_PGID, p);
      break;
    }
    case PRIO_USER: {
      u32 uid = who ? (u32)who : current_cred()->uid;
      task_struct *g;
      for_each_process(g) {
        for_each_thread_of(g, p) {
          if (rcu_dereference(p->real_cred)->uid == uid && task_pid_vnr(p)) {
            found = true;
            fn(p);
          }
        }
      }
      break;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Usage.

void thread_usage(task_struct *t, rusage_k *r) {
  r->minflt += t->min_flt;
  r->majflt += t->maj_flt;
  r->nvcsw += t->voluntary_switches;
  r->nivcsw += t->involuntary_switches;
}

u32 ticks_to_usec_part(u64 t) { return (u32)(t % HZ) * (USEC_PER_SEC / HZ); }

// ---------------------------------------------------------------------------
// Names.

int uname_release_26(char *out, unsigned len) {
  // A release of the form "x.y.z-rest" becomes "2.6.64-rest": the rest is
  // what follows the third dot, or the first character that is neither a
  // digit nor a dot.
  const char *rest = utsname()->release;
  int dots = 0;
  for (; *rest; rest++) {
    if (*rest == '.' && ++dots == 3) {
      rest++;
      break;
    }
    if (*rest != '.' && (*rest < '0' || *rest > '9')) break;
  }
  return scnprintf(out, len, "2.6.%u%s", 64u, rest);
}

constexpr unsigned PER_UNAME26 = 0x20000;

int override_release(u32 release, unsigned len) {
  if (!(current->personality & PER_UNAME26)) return 0;
  char buf[UTS_FIELD_LEN];
  unsigned n = (unsigned)uname_release_26(buf, len < sizeof buf ? len : sizeof buf) + 1;
  if (n > len) n = len;
  if (n < 1) n = 1;
  buf[n - 1] = 0;
  return sys_copy_to_user(release, buf, n);
}

long set_uts_field(char *field, u32 name, int len) {
  if (!ns_capable(nullptr, CAP_SYS_ADMIN)) return -EPERM;
  if (len < 0 || len > UTS_FIELD_LEN - 1) return -EINVAL;
  char tmp[UTS_FIELD_LEN] = {};
  if (sys_copy_from_user(tmp, name, (u32)len)) return -EFAULT;
  rwsem_write_guard g(&uts_sem);
  memcpy(field, tmp, UTS_FIELD_LEN);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity calls.

long sys_getpid() { return task_tgid_vnr(current); }
long sys_gettid() { return task_pid_vnr(current); }

long sys_getppid() {
  task_struct *me = current;
  task_struct *parent = rcu_dereference(me->real_parent);
  // A caller in the initial pid namespace sees the parent's own number: the
  // common case, without the namespace walk.
  if (likely(task_pid(me)->level == 0)) return READ_ONCE(parent->tgid);
  rcu_read_guard g;
  return task_tgid_vnr(parent);
}

long sys_getuid() { return current_cred()->uid; }
long sys_geteuid() { return current_cred()->euid; }
long sys_getgid() { return current_cred()->gid; }
long sys_getegid() { return current_cred()->egid; }

long sys_getresuid(u32 ruid, u32 euid, u32 suid) {
  const cred *c = current_cred();
  return put_three(c->uid, c->euid, c->suid, ruid, euid, suid);
}

long sys_getresgid(u32 rgid, u32 egid, u32 sgid) {
  const cred *c = current_cred();
  return put_three(c->gid, c->egid, c->sgid, rgid, egid, sgid);
}

long sys_setuid(u32 uid) {
  if (uid == NO_ID) return -EINVAL;
  const cred *old = current_cred();
  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  long err = 0;
  if (ns_capable(old->user_ns, CAP_SETUID)) {
    c->suid = c->uid = uid;
    if (uid != old->uid) err = cred_set_user(c, uid);
  } else if (uid != old->uid && uid != old->suid) {
    err = -EPERM;
  }
  if (!err) {
    c->fsuid = c->euid = uid;
    err = cap_uid_change_fixup(c, old, LSM_SETID_ID);
  }
  return commit_or_abort(c, err);
}

long sys_setgid(u32 gid) {
  if (gid == NO_ID) return -EINVAL;
  const cred *old = current_cred();
  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  long err = 0;
  if (ns_capable(old->user_ns, CAP_SETGID))
    c->gid = c->egid = c->sgid = c->fsgid = gid;
  else if (gid == old->gid || gid == old->sgid)
    c->egid = c->fsgid = gid;
  else
    err = -EPERM;
  return commit_or_abort(c, err);
}

long sys_setreuid(u32 ruid, u32 euid) {
  const cred *old = current_cred();
  bool priv = ns_capable(old->user_ns, CAP_SETUID);
  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  long err = 0;
  if (ruid != NO_ID) {
    c->uid = ruid;
    if (old->uid != ruid && old->euid != ruid && !priv) err = -EPERM;
  }
  if (!err && euid != NO_ID) {
    c->euid = euid;
    if (!any_of3(euid, old->uid, old->euid, old->suid) && !priv) err = -EPERM;
  }
  if (!err && c->uid != old->uid) err = cred_set_user(c, c->uid);
  if (!err) {
    if (ruid != NO_ID || (euid != NO_ID && euid != old->uid)) c->suid = c->euid;
    c->fsuid = c->euid;
    err = cap_uid_change_fixup(c, old, LSM_SETID_RE);
  }
  return commit_or_abort(c, err);
}

long sys_setregid(u32 rgid, u32 egid) {
  const cred *old = current_cred();
  bool priv = ns_capable(old->user_ns, CAP_SETGID);
  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  long err = 0;
  if (rgid != NO_ID) {
    c->gid = rgid;
    if (old->gid != rgid && old->egid != rgid && !priv) err = -EPERM;
  }
  if (!err && egid != NO_ID) {
    c->egid = egid;
    if (!any_of3(egid, old->gid, old->egid, old->sgid) && !priv) err = -EPERM;
  }
  if (!err) {
    if (rgid != NO_ID || (egid != NO_ID && egid != old->gid)) c->sgid = c->egid;
    c->fsgid = c->egid;
  }
  return commit_or_abort(c, err);
}

long sys_setresuid(u32 ruid, u32 euid, u32 suid) {
  const cred *old = current_cred();
  if (!ns_capable(old->user_ns, CAP_SETUID)) {
    const u32 ids[3] = {ruid, euid, suid};
    for (u32 id : ids)
      if (id != NO_ID && !any_of3(id, old->uid, old->euid, old->suid)) return -EPERM;
  }
  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  long err = 0;
  if (ruid != NO_ID) {
    c->uid = ruid;
    if (ruid != old->uid) err = cred_set_user(c, ruid);
  }
  if (!err) {
    if (euid != NO_ID) c->euid = euid;
    if (suid != NO_ID) c->suid = suid;
    c->fsuid = c->euid;
    err = cap_uid_change_fixup(c, old, LSM_SETID_RES);
  }
  return commit_or_abort(c, err);
}

long sys_setresgid(u32 rgid, u32 egid, u32 sgid) {
  const cred *old = current_cred();
  if (!ns_capable(old->user_ns, CAP_SETGID)) {
    const u32 ids[3] = {rgid, egid, sgid};
    for (u32 id : ids)
      if (id != NO_ID && !any_of3(id, old->gid, old->egid, old->sgid)) return -EPERM;
  }
  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  if (rgid != NO_ID) c->gid = rgid;
  if (egid != NO_ID) c->egid = egid;
  if (sgid != NO_ID) c->sgid = sgid;
  c->fsgid = c->egid;
  return commit_creds(c);
}

long sys_setfsuid(u32 uid) {
  const cred *old = current_cred();
  long old_fsuid = old->fsuid;
  if (uid == NO_ID || uid == old->fsuid) return old_fsuid;
  if (!any_of3(uid, old->uid, old->euid, old->suid) && uid != old->fsuid && !ns_capable(old->user_ns, CAP_SETUID))
    return old_fsuid;
  cred *c = prepare_creds();
  if (!c) return old_fsuid;
  c->fsuid = uid;
  if (cap_uid_change_fixup(c, old, LSM_SETID_FS) == 0) {
    (void)commit_creds(c);
  } else {
    abort_creds(c);
  }
  return old_fsuid;
}

long sys_setfsgid(u32 gid) {
  const cred *old = current_cred();
  long old_fsgid = old->fsgid;
  if (gid == NO_ID || gid == old->fsgid) return old_fsgid;
  if (!any_of3(gid, old->gid, old->egid, old->sgid) && !ns_capable(old->user_ns, CAP_SETGID)) return old_fsgid;
  cred *c = prepare_creds();
  if (!c) return old_fsgid;
  c->fsgid = gid;
  (void)commit_creds(c);
  return old_fsgid;
}

// ---------------------------------------------------------------------------
// Process groups and sessions.

long sys_setpgid(int pid, int pgid) {
  task_struct *group_leader = current->group_leader;
  if (!pid) pid = task_pid_vnr(group_leader);
  if (!pgid) pgid = pid;
  if (pgid < 0) return -EINVAL;

  irq_save_guard g;  // the task-list lock
  task_struct *p = task_find_by_vpid(pid);
  if (!p) return -ESRCH;
  if (!thread_group_leader(p)) return -EINVAL;
  if (p->real_parent->tgid == group_leader->tgid) {
    if (task_session(p) != task_session(group_leader)) return -EPERM;
    if (!(p->task_flags & PF_FORKNOEXEC)) return -EACCES;
  } else if (p != group_leader) {
    return -ESRCH;
  }
  if (task_session(p) == task_pid(p)) return -EPERM;  // a session leader stays where it is
  struct pid *pgrp = task_pid(p);
  if (pgid != pid) {
    pgrp = find_vpid(pgid);
    task_struct *member = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
    if (!member || task_session(member) != task_session(group_leader)) return -EPERM;
  }
  if (task_pgrp(p) != pgrp) pid_change_link(p, PIDTYPE_PGID, pgrp);
  return 0;
}

long sys_getpgid(int pid) {
  rcu_read_guard g;
  task_struct *p = task_by_nr_or_self(pid);
  if (!p) return -ESRCH;
  struct pid *grp = task_pgrp(p);
  return grp ? pid_vnr(grp) : -ESRCH;
}

long sys_getpgrp() { return sys_getpgid(0); }

long sys_getsid(int pid) {
  rcu_read_guard g;
  task_struct *p = task_by_nr_or_self(pid);
  if (!p) return -ESRCH;
  struct pid *sid = task_session(p);
  return sid ? pid_vnr(sid) : -ESRCH;
}

long sys_setsid() {
  task_struct *leader = current->group_leader;
  struct pid *sid = task_pid(leader);
  irq_save_guard g;
  if (task_session(leader) == sid) return -EPERM;
  // A process group with our number would end up in two sessions.
  if (pid_task(sid, PIDTYPE_PGID)) return -EPERM;
  pid_change_link(leader, PIDTYPE_SID, sid);
  pid_change_link(leader, PIDTYPE_PGID, sid);
  // A new session has no controlling terminal yet.
  leader->signal->leader = 1;
  tty_clear_task_ctty(leader);
  return pid_vnr(sid);
}

// ---------------------------------------------------------------------------
// Priorities.

long sys_setpriority(int which, int who, int niceval) {
  if (which < PRIO_PROCESS || which > PRIO_USER) return -EINVAL;
  if (niceval < -20) niceval = -20;
  if (niceval > 19) niceval = 19;
  int error = -ESRCH;
  irq_save_guard g;
  for_each_prio_target(which, who, [&](task_struct *p) { error = prio_set_one(p, niceval, error); });
  return error;
}

long sys_getpriority(int which, int who) {
  if (which < PRIO_PROCESS || which > PRIO_USER) return -EINVAL;
  long best = -ESRCH;
  irq_save_guard g;
  for_each_prio_target(which, who, [&](task_struct *p) {
    long v = 20 - task_nice(p);
    if (v > best) best = v;
  });
  return best;
}

// ---------------------------------------------------------------------------
// Limits.

int rlimit_change(task_struct *task, unsigned int resource, const rlimit *new_rlim, rlimit *old_rlim) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  rlimit nl = {};
  if (new_rlim) {
    if (new_rlim->rlim_cur > new_rlim->rlim_max) return -EINVAL;
    if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > (unsigned long)sysctl_nr_open) return -EPERM;
    nl = *new_rlim;
  }
  if (!task->sighand) return -ESRCH;
  {
    irq_save_guard g;  // the group leader's alloc lock
    rlimit *r = &task->signal->rlim[resource];
    if (new_rlim) {
      if (nl.rlim_max > r->rlim_max && !capable(CAP_SYS_RESOURCE)) return -EPERM;
      // A current CPU limit of 0 would read as "never set".
      if (resource == RLIMIT_CPU && nl.rlim_cur == 0) nl.rlim_cur = 1;
    }
    if (old_rlim) *old_rlim = *r;
    if (new_rlim) *r = nl;
  }
  // A CPU limit is checked against the process CPU timer from now on.
  if (new_rlim && resource == RLIMIT_CPU && nl.rlim_cur != RLIM_INFINITY) posix_cpu_rlimit_update(task, nl.rlim_cur);
  return 0;
}

long sys_getrlimit(unsigned int resource, u32 rlim) {
  rlimit r;
  int err = rlimit_change(current, resource, nullptr, &r);
  if (err) return err;
  u32 words[2] = {(u32)r.rlim_cur, (u32)r.rlim_max};
  return sys_copy_to_user(rlim, words, 8);
}

long sys_setrlimit(unsigned int resource, u32 rlim) {
  u32 words[2];
  if (sys_copy_from_user(words, rlim, 8)) return -EFAULT;
  rlimit r = {words[0], words[1]};
  return rlimit_change(current, resource, &r, nullptr);
}

long sys_prlimit64(int pid, unsigned int resource, u32 new_rlim, u32 old_rlim) {
  rlimit nl;
  if (new_rlim) {
    u32 w[4];
    if (sys_copy_from_user(w, new_rlim, 16)) return -EFAULT;
    u64 cur = (u64)w[0] << 32 | w[1], max = (u64)w[2] << 32 | w[3];
    nl.rlim_cur = cur >= 0xffffffffull ? RLIM_INFINITY : (unsigned long)cur;
    nl.rlim_max = max >= 0xffffffffull ? RLIM_INFINITY : (unsigned long)max;
  }
  task_struct *tsk;
  {
    rcu_read_guard g;
    tsk = task_by_nr_or_self(pid);
    if (!tsk) return -ESRCH;
    if (tsk != current) {
      const cred *c = current_cred(), *tc = rcu_dereference(tsk->real_cred);
      bool same = c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
                  c->gid == tc->sgid && c->gid == tc->gid;
      if (!same && !ns_capable(tc->user_ns, CAP_SYS_RESOURCE)) return -EPERM;
    }
    get_task_struct(tsk);
  }
  rlimit ol;
  int err = rlimit_change(tsk, resource, new_rlim ? &nl : nullptr, old_rlim ? &ol : nullptr);
  put_task_struct(tsk);
  if (!err && old_rlim) {
    auto widen = [](unsigned long v) { return v == RLIM_INFINITY ? ~0ull : (u64)v; };
    u64 cur = widen(ol.rlim_cur), max = widen(ol.rlim_max);
    u32 w[4] = {(u32)(cur >> 32), (u32)cur, (u32)(max >> 32), (u32)max};
    if (sys_copy_to_user(old_rlim, w, 16)) return -EFAULT;
  }
  return err;
}

// ---------------------------------------------------------------------------
// Usage.

void rusage_collect(task_struct *p, int who, rusage_k *r) {
  *r = {};
  signal_group *sig = p->signal;
  irq_save_guard g;
  if (who == RUSAGE_THREAD) {
    task_cputime_adjusted(p, &r->utime, &r->stime);
    thread_usage(p, r);
    r->maxrss = sig->maxrss;
  } else {
    if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
      r->utime = sig->cuser_ticks;
      r->stime = sig->csystem_ticks;
      r->minflt = sig->cmin_flt;
      r->majflt = sig->cmaj_flt;
      r->inblock = sig->cinblock;
      r->oublock = sig->coublock;
      r->nvcsw = sig->cnvcsw;
      r->nivcsw = sig->cnivcsw;
      r->maxrss = sig->cmaxrss;
    }
    if (who != RUSAGE_CHILDREN) {
      u64 ut, st;
      thread_group_cputime_scaled(p, &ut, &st);
      r->utime += ut;
      r->stime += st;
      r->minflt += sig->min_flt;
      r->majflt += sig->maj_flt;
      r->inblock += sig->inblock;
      r->oublock += sig->oublock;
      r->nvcsw += sig->nvcsw;
      r->nivcsw += sig->nivcsw;
      task_struct *t;
      list_for_each_entry(t, &sig->thread_head, thread_node) thread_usage(t, r);
      if (sig->maxrss > r->maxrss) r->maxrss = sig->maxrss;
    }
  }
  // Except for the children alone, the live address space counts too.
  if (who != RUSAGE_CHILDREN && p->mm) {
    unsigned long hiwater = get_mm_hiwater_rss(p->mm);
    if (hiwater > r->maxrss) r->maxrss = hiwater;
  }
}

int rusage_to_user(const rusage_k *r, u32 addr) {
  u32 w[18] = {};
  w[0] = (u32)(r->utime / HZ);
  w[1] = ticks_to_usec_part(r->utime);
  w[2] = (u32)(r->stime / HZ);
  w[3] = ticks_to_usec_part(r->stime);
  w[4] = (u32)(r->maxrss * (PAGE_SIZE / 1024));
  w[8] = (u32)r->minflt;
  w[9] = (u32)r->majflt;
  w[11] = (u32)r->inblock;
  w[12] = (u32)r->oublock;
  w[16] = (u32)r->nvcsw;
  w[17] = (u32)r->nivcsw;
  return sys_copy_to_user(addr, w, sizeof w);
}

long sys_getrusage(int who, u32 ru) {
  if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD) return -EINVAL;
  rusage_k r;
  rusage_collect(current, who, &r);
  return rusage_to_user(&r, ru);
}

long sys_times(u32 tbuf, int *is_value) {
  if (tbuf) {
    u64 ut, st;
    thread_group_cputime_scaled(current, &ut, &st);
    signal_group *sig = current->signal;
    u32 w[4] = {(u32)jiffies_64_to_clock_t(ut), (u32)jiffies_64_to_clock_t(st),
                (u32)jiffies_64_to_clock_t(sig->cuser_ticks), (u32)jiffies_64_to_clock_t(sig->csystem_ticks)};
    if (sys_copy_to_user(tbuf, w, sizeof w)) return -EFAULT;
  }
  // The count starts 300 s short of its 32-bit wrap and takes every value
  // on the way, those that look like error numbers too.
  *is_value = 1;
  return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

long sys_umask(int mask) {
  fs_struct *fs = current->fs;
  return __atomic_exchange_n(&fs->umask, mask & 0777, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Names.

long sys_newuname(u32 name) {
  if (!name) return -EFAULT;
  new_utsname tmp;
  {
    rwsem_read_guard g(&uts_sem);
    tmp = *utsname();
  }
  if (sys_copy_to_user(name, &tmp, sizeof tmp)) return -EFAULT;
  return override_release(name + offsetof(new_utsname, release), UTS_FIELD_LEN);
}

long sys_uname(u32 name) {
  if (!name) return -EFAULT;
  new_utsname tmp;
  {
    rwsem_read_guard g(&uts_sem);
    tmp = *utsname();
  }
  if (sys_copy_to_user(name, &tmp, 5 * UTS_FIELD_LEN)) return -EFAULT;
  return override_release(name + offsetof(new_utsname, release), UTS_FIELD_LEN);
}

long sys_olduname(u32 name) {
  if (!name) return -EFAULT;
  new_utsname tmp;
  {
    rwsem_read_guard g(&uts_sem);
    tmp = *utsname();
  }
  const char *fields[5] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine};
  for (unsigned i = 0; i < 5; i++) {
    char out[9] = {};
    memcpy(out, fields[i], 8);
    if (sys_copy_to_user(name + 9 * i, out, 9)) return -EFAULT;
  }
  return override_release(name + 18, 9);
}

long sys_sethostname(u32 name, int len) {
  long r = set_uts_field(utsname()->nodename, name, len);
  if (!r) uts_sysctl_notify(3);
  return r;
}
long sys_setdomainname(u32 name, int len) {
  long r = set_uts_field(utsname()->domainname, name, len);
  if (!r) uts_sysctl_notify(4);
  return r;
}

// ---------------------------------------------------------------------------
// prctl.

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  long error = cap_prctl(option, arg2, arg3, arg4, arg5);
  if (error != -ENOSYS) return error;
  task_struct *me = current;
  switch (option) {
    case 1:  // SET_PDEATHSIG
      if (arg2 > _NSIG) return -EINVAL;
      me->pdeath_signal = (int)arg2;
      return 0;
    case 2:  // GET_PDEATHSIG
      return put_user_u32((u32)me->pdeath_signal, (u32)arg2);
    case 3:  // GET_DUMPABLE
      if (!me->mm) return -EINVAL;
      return mm_get_dumpable(me->mm);
    case 4:  // SET_DUMPABLE
      if (arg2 > 1) return -EINVAL;
      if (!me->mm) return -EINVAL;
      mm_set_dumpable(me->mm, (int)arg2);
      return 0;
    case 13:  // GET_TIMING: statistical
      return 0;
    case 14:  // SET_TIMING
      return arg2 ? -EINVAL : 0;
    case 15: {  // SET_NAME
      char comm[TASK_COMM_LEN];
      u32 i = 0;
      for (; i < TASK_COMM_LEN - 1; i++) {
        u32 v;
        if (!access_ok((u32)arg2 + i, 1) || __get_user_u8(v, (u32)arg2 + i)) return -EFAULT;
        comm[i] = (char)v;
        if (!v) break;
      }
      comm[i < TASK_COMM_LEN - 1 ? i : TASK_COMM_LEN - 1] = 0;
      set_task_comm(me, comm);
      return 0;
    }
    case 16: {  // GET_NAME
      char comm[TASK_COMM_LEN];
      get_task_comm(comm, me);
      return sys_copy_to_user((u32)arg2, comm, sizeof comm);
    }
    case 29:  // SET_TIMERSLACK
      me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
      return 0;
    case 30:  // GET_TIMERSLACK
      return (long)me->timer_slack_ns;
    case 33:  // MCE_KILL
      if (arg4 || arg5) return -EINVAL;
      if (arg2 == 0) {
        if (arg3) return -EINVAL;
        me->task_flags &= ~PF_MCE_PROCESS;
        return 0;
      }
      if (arg2 != 1) return -EINVAL;
      if (arg3 == 1) {
        me->task_flags |= PF_MCE_PROCESS | PF_MCE_EARLY;
      } else if (arg3 == 0) {
        me->task_flags |= PF_MCE_PROCESS;
        me->task_flags &= ~PF_MCE_EARLY;
      } else if (arg3 == 2) {
        me->task_flags &= ~(PF_MCE_PROCESS | PF_MCE_EARLY);
      } else {
        return -EINVAL;
      }
      return 0;
    case 34:  // MCE_KILL_GET
      if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
      if (me->task_flags & PF_MCE_PROCESS) return (me->task_flags & PF_MCE_EARLY) ? 1 : 0;
      return 2;
    case 36:  // SET_CHILD_SUBREAPER
      me->signal->is_child_subreaper = arg2 != 0;
      return 0;
    case 37:  // GET_CHILD_SUBREAPER
      return put_user_u32(me->signal->is_child_subreaper, (u32)arg2);
    case 38:  // SET_NO_NEW_PRIVS
      if (arg2 != 1 || arg3 || arg4 || arg5) return -EINVAL;
      me->atomic_flags |= TASK_NO_NEW_PRIVS;
      return 0;
    case 39:  // GET_NO_NEW_PRIVS
      if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
      return (me->atomic_flags & TASK_NO_NEW_PRIVS) ? 1 : 0;
    case 45:  // SET_FP_MODE: no FPU, one mode
    case 46:  // GET_FP_MODE
      return option == 46 ? 0 : (arg2 ? -EOPNOTSUPP : 0);
    default:
      // SET_MM and the THP options edit the address space, which belongs to
      // the memory manager; a task without one has nothing to change.
      return -EINVAL;
  }
}

// ---------------------------------------------------------------------------
// getcpu and sysinfo.

long sys_getcpu(u32 cpu, u32 node, u32) {
  if (cpu && put_user_u32(0, cpu)) return -EFAULT;
  if (node && put_user_u32(0, node)) return -EFAULT;
  return 0;
}

long sys_sysinfo(u32 info) {
  u32 w[16] = {};
  timespec64 up = ns_to_timespec64((s64)ktime_get_boottime());
  w[0] = (u32)(up.tv_sec + (up.tv_nsec ? 1 : 0));
  unsigned long loads[3];
  loadavg_get(loads, 0, 16 - 11);
  w[1] = (u32)loads[0];
  w[2] = (u32)loads[1];
  w[3] = (u32)loads[2];
  sysinfo_mem mem;
  si_meminfo(&mem);
  swap_fill_sysinfo(&mem);
  u32 totalswap = (u32)mem.totalswap, freeswap = (u32)mem.freeswap;
  u32 mem_unit = mem.mem_unit;
  u32 figures[8] = {(u32)mem.totalram, (u32)mem.freeram, (u32)mem.sharedram, (u32)mem.bufferram,
                    totalswap,         freeswap,         (u32)mem.totalhigh, (u32)mem.freehigh};
  // Report bytes when the totals fit in 32 bits.
  u32 sum = figures[0] + figures[4];
  if (sum >= figures[0] && sum >= figures[4]) {
    int bits = 0;
    while (mem_unit > 1) {
      mem_unit >>= 1;
      u32 doubled = sum << 1;
      if (doubled < sum) break;
      bits++;
      sum = doubled;
    }
    if (mem_unit <= 1) {
      for (u32 &f : figures) f <<= bits;
      mem_unit = 1;
    } else {
      mem_unit = mem.mem_unit;
    }
  }
  for (int i = 0; i < 6; i++) w[4 + i] = figures[i];
  w[10] = (u32)nr_threads << 16;  // the 16-bit count, then 2 bytes of padding
  w[11] = figures[6];
  w[12] = figures[7];
  w[13] = mem_unit;
  return sys_copy_to_user(info, w, 64);
}
